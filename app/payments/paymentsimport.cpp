#include "paymentsimport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include "commission.h"

const QString PaymentsImportReader::kOpenFailed = QStringLiteral("Ошибка открытия файла импорта");

namespace {

QString TooLarge()
{
    return QStringLiteral("Файл импорта больше %1 МБ, он не загружен")
        .arg(PaymentsImportReader::kMaxFileSize / (1024 * 1024));
}

} // namespace

QStringList PaymentsImportReader::Encodings()
{
    return QStringLiteral("UTF-8;KOI8-R;Windows-1251").split(QLatin1Char(';'));
}

QString PaymentsImportReader::EncodingForIndex(int index)
{
    switch (index) {
    case 1:
        return QStringLiteral("KOI8-R");
    case 2:
        return QStringLiteral("Windows-1251");
    default:
        return QStringLiteral("UTF-8");
    }
}

PaymentsImportReader::Result PaymentsImportReader::Read(const QByteArray& bytes, const QString& encoding,
                                                        const QString& delimiter)
{
    Result result;
    if (bytes.size() > kMaxFileSize) {
        result.failure = TooLarge();
        return result;
    }
    // The line count first, from the bytes (LF is LF in every code page
    // offered): a file of millions of short lines is refused before anything
    // is built from it.
    const qsizetype lineEnds = bytes.count('\n');
    const qsizetype lines = lineEnds + (bytes.isEmpty() || bytes.endsWith('\n') ? 0 : 1);
    if (lines > kMaxLines) {
        result.failure = QStringLiteral("Файл импорта содержит больше %1 строк, он не загружен").arg(kMaxLines);
        return result;
    }
    QTextCodec* codec = QTextCodec::codecForName(encoding.toLatin1());
    if (!codec)
        codec = QTextCodec::codecForName("UTF-8");
    // A byte-order mark is no part of the first line, whatever the code page
    // chosen (read as KOI8-R or Windows-1251 it would spoil the first number).
    const qsizetype skipped = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    // A NUL byte never occurs in a text file; in UTF-8 a broken sequence, or
    // one cut short by the end of the file, means the file is not UTF-8 text
    // either.
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString text = codec->toUnicode(bytes.constData() + skipped, int(bytes.size() - skipped), &state);
    if (bytes.contains('\0') || state.invalidChars > 0 || state.remainingChars > 0) {
        result.failure = QStringLiteral("Файл импорта не является текстовым файлом в кодировке %1, он не загружен")
                             .arg(QString::fromLatin1(codec->name()));
        return result;
    }

    const QString separator = delimiter.isEmpty() ? QStringLiteral(";") : delimiter;
    const QStringView all(text);
    qsizetype at = 0;
    // The line end after the last line closes it; it does not start another.
    for (int number = 1; at < all.size(); ++number) {
        qsizetype end = all.indexOf(QLatin1Char('\n'), at);
        if (end < 0)
            end = all.size();
        QStringView line = all.mid(at, end - at);
        at = end + 1;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.size() > kMaxLineLength) {
            Result refused;
            refused.failure = QStringLiteral("Строка %1 файла импорта длиннее %2 символов, файл не загружен")
                                  .arg(number)
                                  .arg(kMaxLineLength);
            return refused;
        }
        // Only the kept lines become strings of their own.
        const QList<QStringView> fields = line.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
        if (fields.size() != 4) {
            result.badLines.append(number);
            continue;
        }
        const QStringList row{fields.at(0).toString(), fields.at(1).toString(), fields.at(2).toString(),
                              fields.at(3).toString()};
        PaymentsImportEntry entry;
        entry.Number = row.at(0).toInt();
        entry.ProviderID = row.at(1).toInt();
        entry.PaymentData = row.at(2);
        entry.Amount = row.at(3);
        result.entries.append(entry);
        result.rows.append(row);
    }
    return result;
}

PaymentsImportReader::Result PaymentsImportReader::ReadFile(const QString& path, const QString& encoding,
                                                            const QString& delimiter)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Result result;
        result.failure = kOpenFailed;
        return result;
    }
    // Read at most one byte past the limit: a device that never ends (or a
    // huge file) is refused without being read whole.
    const QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize) {
        Result result;
        result.failure = TooLarge();
        return result;
    }
    return Read(bytes, encoding, delimiter);
}

qint64 PaymentsImportReader::Money(const QString& amount)
{
    int kopecks = 0;
    return CommissionCalculator::ReadEnteredAmount(amount, &kopecks) ? kopecks : -1;
}

QList<ImportRecord> PaymentsImportReader::Records(const QList<PaymentsImportEntry>& entries)
{
    QList<ImportRecord> records;
    records.reserve(entries.size());
    for (int line = 0; line < entries.size(); ++line) {
        const PaymentsImportEntry& entry = entries.at(line);
        ImportRecord record;
        record.Line = line;
        record.Number = entry.Number;
        record.ProviderID = entry.ProviderID;
        record.PaymentData = entry.PaymentData;
        record.Amount = entry.Amount;
        record.Money = Money(entry.Amount);
        records.append(record);
    }
    return records;
}

QString ImportSaleStop(bool registerInUse, const Payment& payment, bool receiptLeftOpen)
{
    if (!registerInUse)
        return QString();
    if (payment.ID < 0)
        return QStringLiteral("платеж не прочитан из базы данных, проведена ли его продажа, неизвестно");
    switch (payment.FiscalSale) {
    case SaleState::Made:
    case SaleState::None:
        return QString();
    case SaleState::Started:
        return QStringLiteral("ответ регистратора потерян, исход продажи неизвестен (сверьте с контрольной лентой)");
    case SaleState::Owed:
        break;
    }
    return receiptLeftOpen ? QStringLiteral("регистратор не открывает новый чек: на нем остался открытым незавершенный "
                                            "чек")
                           : QStringLiteral("регистратор отказал в продаже или недоступен");
}
