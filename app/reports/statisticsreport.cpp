#include "statisticsreport.h"

#include "csvcell.h"

#include <QHash>
#include <QStringEncoder>

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

const QString kUnknownStatus = QStringLiteral("Неизвестно");

const QHash<int, QString>& StatusTexts()
{
    static const QHash<int, QString> texts{
        {100, QStringLiteral("Проведен")},
        {200, QStringLiteral("Отклонен")},
        {201, QStringLiteral("Отменен")},
        {300, QStringLiteral("Обрабатывается")},
        {400, QStringLiteral("Обрабатывается провайдером")},
    };
    return texts;
}

// Adds a floating amount to an integer total and cuts the sum toward zero.
qint64 AddCut(qint64 total, double amount)
{
    return static_cast<qint64>(std::trunc(static_cast<double>(total) + amount));
}

QString Escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

const QString kHeading = QStringLiteral(
    "<p><h2>Отчет по платежам за период: %1 - %2</h2><h2>Автор: %3</h2></p>");
const QString kTotals = QStringLiteral(
    "<p><b>Принято платежей на сумму: %1 руб.</b><br><b>Зачислено платежей на сумму: %2 руб.</b><br>"
    "<b>Комиссия: %3 руб.</b><br><b>Стоимость платежей: %4 руб.</b><br>"
    "<b>Отменено платежей на сумму: %5 руб.</b><br><b>Комиссия отмененных платежей: %6 руб.</b><br></p>");
const QString kGroupedTable = QStringLiteral(
    "<table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
    "<td>Провайдер</td><td>Принято, руб.</td><td>Зачислено, руб.</td><td>Комиссия, руб.</td></tr>");
const QString kPaymentsTable = QStringLiteral(
    "<table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
    "<td>Провайдер</td><td>Принято, руб.</td><td>Зачислено, руб.</td><td>Комиссия, руб.</td>"
    "<td>Дата/время платежа</td><td>Статус</td><td>Локальный ID платежа</td><td>ID платежа в системе</td>"
    "<td>Платежный идентификатор</td></tr>");
const QString kTableEnd = QStringLiteral("</table>");
const QString kGroupedRow = QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td></tr>");
const QString kPaymentRow = QStringLiteral(
    "<tr><td>%1</td><td align=\"right\">%2</td><td align=\"right\">%3</td><td align=\"right\">%4</td>"
    "<td>%5</td><td>%6</td><td><a href=\"%7\">%7</a></td><td>%8</td><td>%9</td></tr>");

const QString kCsvGroupedColumns = QStringLiteral("Провайдер;Принято, руб.;Зачислено, руб.;Комиссия, руб.");
const QString kCsvPaymentColumns = QStringLiteral(
    "Провайдер;Принято, руб.;Зачислено, руб.;Комиссия, руб.;Дата/время платежа;Статус;"
    "Локальный ID платежа;ID платежа в системе;Платежный идентификатор");
const QString kCsvTotals = QStringLiteral(
    "Принято платежей на сумму: %1 руб.\r\nЗачислено платежей на сумму: %2 руб.\r\nКомиссия: %3 руб.\r\n"
    "Стоимость платежей: %4 руб.\r\nОтменено платежей на сумму: %5 руб.\r\n");
const QChar kSeparator = QLatin1Char(';');

} // namespace

StatisticsReport::StatisticsReport(const QDateTime& start, const QDateTime& end, bool grouped,
                                   const QString& author, QList<PaymentStatisticsRow> rows,
                                   const QList<Payment>& cancelled)
    : start(start), end(end), grouped(grouped), author(author), rows(std::move(rows))
{
    for (const PaymentStatisticsRow& row : this->rows) {
        totals.accepted = AddCut(totals.accepted, row.AcceptedAmount);
        totals.accounted = AddCut(totals.accounted, row.AccountedAmount);
        totals.commission = AddCut(totals.commission, row.Difference);
        totals.cost += row.Cost;
    }
    for (const Payment& payment : cancelled) {
        const qint64 accepted = static_cast<qint64>(std::trunc(static_cast<double>(payment.AcceptedAmount)));
        const qint64 accounted = static_cast<qint64>(std::trunc(static_cast<double>(payment.AccountedAmount)));
        totals.cancelledAmount += accepted;
        totals.cancelledCommission += accepted - accounted;
    }
}

namespace {

// Kopecks as roubles, "%.2f" of the amount divided by 100, into `text` (64
// characters); its length, or 0 when it does not fit.
int MoneyChars(char* text, double kopecks)
{
    // The C format's own digits whatever the operator's locale says: the
    // decimal separator is always a point, and a half kopeck rounds as the
    // C library rounds the exact value.
    const auto result = std::to_chars(text, text + 64, kopecks / 100.0, std::chars_format::fixed, 2);
    return result.ec == std::errc() ? int(result.ptr - text) : 0;
}

// "dd.MM.yyyy hh:mm" into `text` (16 characters); its length, 0 for no
// date, -1 for a year out of four digits.
int DateChars(char* text, const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return 0;
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    if (date.year() < 0 || date.year() > 9999)
        return -1;
    const auto two = [&](int at, int value) {
        text[at] = char('0' + value / 10);
        text[at + 1] = char('0' + value % 10);
    };
    two(0, date.day());
    text[2] = '.';
    two(3, date.month());
    text[5] = '.';
    two(6, date.year() / 100);
    two(8, date.year() % 100);
    text[10] = ' ';
    two(11, time.hour());
    text[13] = ':';
    two(14, time.minute());
    return 16;
}

} // namespace

QString StatisticsReport::Money(double kopecks)
{
    char text[64];
    const int length = MoneyChars(text, kopecks);
    if (length <= 0)
        return QString::asprintf("%.2f", kopecks / 100.0);
    return QString::fromLatin1(text, length);
}

QString StatisticsReport::StatusText(int status)
{
    return StatusTexts().value(status, kUnknownStatus);
}

QString StatisticsReport::DateText(const QDateTime& dateTime)
{
    // Formatted by hand: a report of a hundred thousand rows spends most of
    // its time here with QDateTime::toString.
    char text[16];
    const int length = DateChars(text, dateTime);
    if (length < 0)
        return dateTime.toString(QStringLiteral("dd.MM.yyyy hh:mm"));
    return QString::fromLatin1(text, length);
}

QStringList StatisticsReport::Columns() const
{
    return (grouped ? kCsvGroupedColumns : kCsvPaymentColumns).split(kSeparator);
}

QString StatisticsReport::CellText(int rowIndex, int column) const
{
    if (rowIndex < 0 || rowIndex >= rows.size())
        return QString();
    const PaymentStatisticsRow& row = rows.at(rowIndex);
    switch (column) {
    case 0:
        return row.ProviderName;
    case 1:
        return Money(row.AcceptedAmount);
    case 2:
        if (!grouped && row.Cost != 0)
            return Money(row.AccountedAmount) + QStringLiteral("\n-") + Money(double(row.Cost));
        return Money(row.AccountedAmount);
    case 3:
        return Money(row.Difference);
    default:
        break;
    }
    if (grouped)
        return QString();
    switch (column) {
    case 4:
        return DateText(row.DateCreated);
    case 5:
        return row.Cancelled ? QStringLiteral("%1/Возврат").arg(StatusText(row.Status)) : StatusText(row.Status);
    case 6:
        return QString::number(row.ID);
    case 7:
        return QString::number(row.CorvaneID);
    case 8:
        return row.PaymentData;
    default:
        return QString();
    }
}

QString StatisticsReport::HeadingHtml() const
{
    return kHeading.arg(DateText(start), DateText(end), Escaped(author));
}

QString StatisticsReport::TotalsHtml() const
{
    return kTotals.arg(Money(double(totals.accepted)), Money(double(totals.accounted)),
                       Money(double(totals.commission)), Money(double(totals.cost)),
                       Money(double(totals.cancelledAmount)), Money(double(totals.cancelledCommission)));
}

QString StatisticsReport::AccountedHtml(const PaymentStatisticsRow& row) const
{
    if (row.Cost == 0)
        return Money(row.AccountedAmount);
    return QStringLiteral("%1<br/>-%2").arg(Money(row.AccountedAmount), Money(double(row.Cost)));
}

QString StatisticsReport::StatusHtml(const PaymentStatisticsRow& row) const
{
    const QString status = StatusText(row.Status);
    return row.Cancelled ? QStringLiteral("%1/Возврат").arg(status) : status;
}

QString StatisticsReport::Html() const
{
    // Each template is filled in one pass (QString's several-argument arg),
    // so a value holding "%1" is printed as it was typed.
    QString table = grouped ? kGroupedTable : kPaymentsTable;
    table.reserve(table.size() + rows.size() * (grouped ? 120 : 300));
    for (const PaymentStatisticsRow& row : rows) {
        if (grouped) {
            table += kGroupedRow.arg(Escaped(row.ProviderName), Money(row.AcceptedAmount),
                                     Money(row.AccountedAmount), Money(row.Difference));
        } else {
            table += kPaymentRow.arg(Escaped(row.ProviderName), Money(row.AcceptedAmount), AccountedHtml(row),
                                     Money(row.Difference), DateText(row.DateCreated), StatusHtml(row),
                                     QString::number(row.ID), QString::number(row.CorvaneID),
                                     Escaped(row.PaymentData));
        }
    }
    table += kTableEnd;
    return QStringLiteral("<html><body>") + HeadingHtml() + table + TotalsHtml()
           + QStringLiteral("</body></html>");
}

namespace {

// Every value of the export goes into the file through here, encoded as
// UTF-8 straight into the file's bytes.
void AppendCell(QByteArray* out, QStringView value)
{
    const qsizetype at = out->size();
    out->resize(at + value.size() * 3);
    QStringEncoder utf8(QStringConverter::Utf8);
    char* const end = utf8.appendToBuffer(out->data() + at, value);
    out->resize(end - out->constData());
}

// A short value of ASCII characters formed on the stack.
class ShortText
{
public:
    void Add(const char* text, int length)
    {
        for (int i = 0; i < length && size < int(sizeof chars / sizeof chars[0]); ++i)
            chars[size++] = char16_t(uchar(text[i]));
    }
    void Add(const char* text) { Add(text, int(std::strlen(text))); }
    void AddMoney(double kopecks)
    {
        char text[64];
        const int length = MoneyChars(text, kopecks);
        if (length > 0)
            Add(text, length);
        else
            Add(StatisticsReport::Money(kopecks).toLatin1().constData());
    }
    template <typename Int>
    void AddNumber(Int value)
    {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        Add(text, int(end - text));
    }
    QStringView View() const { return QStringView(chars, size); }

private:
    char16_t chars[160];
    int size = 0;
};

void AppendMoney(QByteArray* out, double kopecks)
{
    ShortText text;
    text.AddMoney(kopecks);
    AppendCell(out, text.View());
}

template <typename Int>
void AppendNumber(QByteArray* out, Int value)
{
    ShortText text;
    text.AddNumber(value);
    AppendCell(out, text.View());
}

void AppendDate(QByteArray* out, const QDateTime& dateTime)
{
    char chars[16];
    const int length = DateChars(chars, dateTime);
    if (length < 0) {
        AppendCell(out, StatisticsReport::DateText(dateTime));
        return;
    }
    ShortText text;
    text.Add(chars, length);
    AppendCell(out, text.View());
}

// A value that came from outside the program (a provider's name, payment
// data, the operator's login): written as CsvCellText makes it safe; most
// values need nothing and are written without a copy.
void AppendOutsideCell(QByteArray* out, QStringView value)
{
    if (CsvCellIsPlain(value))
        AppendCell(out, value);
    else
        AppendCell(out, CsvCellText(value.toString()));
}

} // namespace

QByteArray StatisticsReport::CsvHead() const
{
    QByteArray out;
    // "Отчет по платежам за период: %1 - %2\r\nАвтор: %3\r\n", each value
    // written as a value.
    out += QStringLiteral("Отчет по платежам за период: ").toUtf8();
    AppendCell(&out, DateText(start));
    out += " - ";
    AppendCell(&out, DateText(end));
    out += "\r\n";
    AppendOutsideCell(&out, QStringLiteral("Автор: ") + author);
    out += "\r\n";
    out += (grouped ? kCsvGroupedColumns : kCsvPaymentColumns).toUtf8();
    out += "\r\n";
    return out;
}

void StatisticsReport::AppendCsvRows(QByteArray* out, int from, int to) const
{
    from = qMax(0, from);
    to = qMin(int(rows.size()), to);
    out->reserve(out->size() + (to - from) * (grouped ? 60 : 200));
    for (int i = from; i < to; ++i) {
        const PaymentStatisticsRow& row = rows.at(i);
        AppendOutsideCell(out, row.ProviderName);
        out->append(';');
        AppendMoney(out, row.AcceptedAmount);
        out->append(';');
        if (!grouped && row.Cost != 0) {
            ShortText accounted;
            accounted.AddMoney(row.AccountedAmount);
            accounted.Add("/[-");
            accounted.AddMoney(double(row.Cost));
            accounted.Add("]");
            AppendCell(out, accounted.View());
        } else {
            AppendMoney(out, row.AccountedAmount);
        }
        out->append(';');
        AppendMoney(out, row.Difference);
        if (!grouped) {
            out->append(';');
            AppendDate(out, row.DateCreated);
            out->append(';');
            AppendCell(out, StatusText(row.Status));  // no mark for a cancelled payment in the file
            out->append(';');
            AppendNumber(out, row.ID);
            out->append(';');
            AppendNumber(out, row.CorvaneID);
            out->append(';');
            AppendOutsideCell(out, row.PaymentData);
        }
        out->append("\r\n");
    }
}

QByteArray StatisticsReport::CsvTail() const
{
    return kCsvTotals
        .arg(Money(double(totals.accepted)), Money(double(totals.accounted)), Money(double(totals.commission)),
             Money(double(totals.cost)), Money(double(totals.cancelledAmount)))
        .toUtf8();
}

QString StatisticsReport::CsvText() const
{
    return QString::fromUtf8(CsvBytes());
}

QByteArray StatisticsReport::CsvBytes() const
{
    // The program's locale encoding on this platform: UTF-8, no byte-order mark.
    QByteArray bytes = CsvHead();
    AppendCsvRows(&bytes, 0, int(rows.size()));
    bytes += CsvTail();
    return bytes;
}
