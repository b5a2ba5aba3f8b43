#ifndef STATISTICSREPORT_H
#define STATISTICSREPORT_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "common/records_payments.h"

// The payments report of a period without any window: the rows the core
// gave, their totals, and the report's three forms (the HTML document that is
// printed, the CSV text that is exported, and the cell texts of the table on
// screen).
//
// Totals follow the accountant's rule of the report: accepted, accounted and
// commission are summed in floating point and cut toward zero after every
// addition; the cost is an integer sum. Every row counts, cancelled ones too;
// the cancelled payments are then counted again on their own.
class StatisticsReport
{
public:
    struct Totals
    {
        qint64 accepted = 0;
        qint64 accounted = 0;
        qint64 commission = 0;
        qint64 cost = 0;
        qint64 cancelledAmount = 0;
        qint64 cancelledCommission = 0;
    };

    // The period, the mode and the operator's login, with the rows in the
    // order the core gave them and the payments flagged cancelled.
    StatisticsReport(const QDateTime& start, const QDateTime& end, bool grouped, const QString& author,
                     QList<PaymentStatisticsRow> rows, const QList<Payment>& cancelled);
    StatisticsReport() = default;

    // Kopecks as roubles: "%.2f" of the amount divided by 100.
    static QString Money(double kopecks);
    // The display text of a payment status; "Неизвестно" for any other.
    static QString StatusText(int status);
    // "dd.MM.yyyy hh:mm".
    static QString DateText(const QDateTime& dateTime);

    bool Grouped() const { return grouped; }
    QDateTime Start() const { return start; }
    QDateTime End() const { return end; }
    QString Author() const { return author; }
    const QList<PaymentStatisticsRow>& Rows() const { return rows; }
    const Totals& Sums() const { return totals; }
    // Whether a row has a cost (its accounted sum then takes two lines on
    // screen); found with the totals, so a long report is not walked again.
    bool AnyCost() const { return anyCost; }

    // The column titles of the mode.
    QStringList Columns() const;
    // The column holding the local payment id (the repeat payment's link);
    // -1 in the grouped mode.
    int LinkColumn() const { return grouped ? -1 : 6; }
    // The text of one cell as the operator sees it on screen (the accounted
    // sum with a cost on two lines, a cancelled payment's status marked).
    QString CellText(int row, int column) const;

    // The heading, with its values escaped.
    QString HeadingHtml() const;
    // The six totals.
    QString TotalsHtml() const;
    // The whole report as one HTML document: heading, table, totals. Every
    // value that came from a provider, a customer or an operator is escaped.
    QString Html() const;
    // The export text: heading lines, column line, one line per row and five
    // total lines, ";" between fields, CR LF after every line, nothing quoted;
    // text from outside made safe for the file by CsvCellText.
    QString CsvText() const;
    // The export text encoded for the file: UTF-8 without a byte-order mark.
    QByteArray CsvBytes() const;
    // The same bytes in three parts, so a long export is written a piece at
    // a time: the heading and column lines, the lines of rows [from, to),
    // and the total lines.
    QByteArray CsvHead() const;
    void AppendCsvRows(QByteArray* out, int from, int to) const;
    QByteArray CsvTail() const;

private:
    QString AccountedHtml(const PaymentStatisticsRow& row) const;
    QString StatusHtml(const PaymentStatisticsRow& row) const;

    QDateTime start;
    QDateTime end;
    bool grouped = false;
    QString author;
    QList<PaymentStatisticsRow> rows;
    Totals totals;
    bool anyCost = false;
};

#endif // STATISTICSREPORT_H
