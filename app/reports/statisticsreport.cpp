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
        anyCost = anyCost || row.Cost != 0;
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
    // Whole kopecks (nearly every amount) are written from the integer: the
    // quotient's double lies within a thousandth of a kopeck of the exact
    // value below 10^15 kopecks, so the C format gives these same digits. A
    // negative zero keeps the C format's own "-0.00".
    if (std::fabs(kopecks) < 1e15 && kopecks == std::trunc(kopecks) && !(kopecks == 0 && std::signbit(kopecks))) {
        long long whole = static_cast<long long>(kopecks);
        char* at = text;
        if (whole < 0) {
            *at++ = '-';
            whole = -whole;
        }
        at = std::to_chars(at, text + 40, whole / 100).ptr;
        *at++ = '.';
        *at++ = char('0' + whole % 100 / 10);
        *at++ = char('0' + whole % 10);
        return int(at - text);
    }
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
    int year = 0;
    int month = 0;
    int day = 0;
    dateTime.date().getDate(&year, &month, &day);
    const QTime time = dateTime.time();
    if (year < 0 || year > 9999)
        return -1;
    const auto two = [&](int at, int value) {
        text[at] = char('0' + value / 10);
        text[at + 1] = char('0' + value % 10);
    };
    two(0, day);
    text[2] = '.';
    two(3, month);
    text[5] = '.';
    two(6, year / 100);
    two(8, year % 100);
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

// Every value of the export goes into the file through here, as UTF-8
// without a byte-order mark, at `to` (room for three bytes a character);
// the end of what was written. Characters of the basic plane are encoded
// here directly (a report is mostly ASCII, with Cyrillic names); a value
// holding a surrogate goes through Qt's encoder whole, so a pair or a lone
// half is written exactly as Qt writes it.
char* PutCell(char* to, QStringView value)
{
    char* const begin = to;
    for (const QChar ch : value) {
        const char16_t c = ch.unicode();
        if (c < 0x80) {
            *to++ = char(c);
        } else if (c < 0x800) {
            *to++ = char(0xC0 | (c >> 6));
            *to++ = char(0x80 | (c & 0x3F));
        } else if (c < 0xD800 || c > 0xDFFF) {
            *to++ = char(0xE0 | (c >> 12));
            *to++ = char(0x80 | ((c >> 6) & 0x3F));
            *to++ = char(0x80 | (c & 0x3F));
        } else {
            QStringEncoder utf8(QStringConverter::Utf8);
            return utf8.appendToBuffer(begin, value);
        }
    }
    return to;
}

void AppendCell(QByteArray* out, QStringView value)
{
    const qsizetype at = out->size();
    out->resize(at + value.size() * 3);
    out->resize(PutCell(out->data() + at, value) - out->constData());
}

// The program's own ASCII values (amounts, dates, ids, the accounted sum
// with its cost): they are their own UTF-8.
char* PutAscii(char* to, const char* text, qsizetype length)
{
    std::memcpy(to, text, size_t(length));
    return to + length;
}

// Room enough for one amount, a date or a number written by the program.
constexpr qsizetype kRoomForMoney = 64;

char* PutMoney(char* to, double kopecks)
{
    const int length = MoneyChars(to, kopecks);
    if (length > 0)
        return to + length;
    // Beyond the room of a row: written by the caller's fallback.
    return nullptr;
}

template <typename Int>
char* PutNumber(char* to, Int value)
{
    return std::to_chars(to, to + 24, value).ptr;
}

// The status texts as the file has them, encoded once.
const QByteArray& StatusBytes(int status)
{
    static const QHash<int, QByteArray> bytes = []() {
        QHash<int, QByteArray> encoded;
        for (auto it = StatusTexts().cbegin(); it != StatusTexts().cend(); ++it)
            encoded.insert(it.key(), it.value().toUtf8());
        encoded.insert(-1, kUnknownStatus.toUtf8());
        return encoded;
    }();
    const auto known = bytes.constFind(status);
    return known != bytes.cend() ? known.value() : bytes.find(-1).value();
}

// A value that came from outside the program (a provider's name, payment
// data, the operator's login): written as CsvCellText makes it safe; most
// values need nothing and are written without a copy. Room: three bytes a
// character, and three more for the apostrophe.
char* PutOutsideCell(char* to, QStringView value)
{
    if (CsvCellIsPlain(value))
        return PutCell(to, value);
    return PutCell(to, CsvCellText(value.toString()));
}

void AppendOutsideCell(QByteArray* out, QStringView value)
{
    const qsizetype at = out->size();
    out->resize(at + value.size() * 3 + 3);
    out->resize(PutOutsideCell(out->data() + at, value) - out->constData());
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
    // Each line is written straight into the bytes, with room made for it
    // beforehand: outside values at most three bytes a character (and an
    // apostrophe), the program's own values within their fixed room.
    for (int i = from; i < to; ++i) {
        const PaymentStatisticsRow& row = rows.at(i);
        const qsizetype at = out->size();
        const qsizetype room = (row.ProviderName.size() + row.PaymentData.size()) * 3 + 6 + 5 * kRoomForMoney
                               + 2 * 24 + 64 + 16;
        out->resize(at + room);
        char* const begin = out->data() + at;
        char* put = PutOutsideCell(begin, row.ProviderName);
        *put++ = ';';
        char* const amounts = put;
        put = PutMoney(put, row.AcceptedAmount);
        if (put) {
            *put++ = ';';
            if (!grouped && row.Cost != 0) {
                put = PutMoney(put, row.AccountedAmount);
                put = put ? PutMoney(PutAscii(put, "/[-", 3), double(row.Cost)) : nullptr;
                if (put)
                    *put++ = ']';
            } else {
                put = PutMoney(put, row.AccountedAmount);
            }
        }
        if (put) {
            *put++ = ';';
            put = PutMoney(put, row.Difference);
        }
        if (!put) {
            // An amount beyond any till's: written as the screen shows it.
            out->resize(amounts - out->constData());
            out->append(StatisticsReport::Money(row.AcceptedAmount).toLatin1()).append(';');
            out->append(StatisticsReport::Money(row.AccountedAmount).toLatin1());
            if (!grouped && row.Cost != 0)
                out->append("/[-").append(StatisticsReport::Money(double(row.Cost)).toLatin1()).append(']');
            out->append(';').append(StatisticsReport::Money(row.Difference).toLatin1());
            const qsizetype done = out->size();
            out->resize(done + room);
            put = out->data() + done;
        }
        if (!grouped) {
            *put++ = ';';
            char date[16];
            const int length = DateChars(date, row.DateCreated);
            if (length >= 0)
                put = PutAscii(put, date, length);
            else
                put = PutCell(put, StatisticsReport::DateText(row.DateCreated));
            *put++ = ';';
            const QByteArray& status = StatusBytes(row.Status);  // no mark for a cancelled payment in the file
            put = PutAscii(put, status.constData(), status.size());
            *put++ = ';';
            put = PutNumber(put, row.ID);
            *put++ = ';';
            put = PutNumber(put, row.CorvaneID);
            *put++ = ';';
            put = PutOutsideCell(put, row.PaymentData);
        }
        *put++ = '\r';
        *put++ = '\n';
        out->resize(put - out->constData());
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
