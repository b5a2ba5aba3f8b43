#include "paymentsimport.h"

#include <QFile>
#include <QTextCodec>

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
    QTextCodec* codec = QTextCodec::codecForName(encoding.toLatin1());
    if (!codec)
        codec = QTextCodec::codecForName("UTF-8");
    QByteArray data = bytes;
    const bool utf8 = codec->mibEnum() == 106;
    if (utf8 && data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    // A NUL byte never occurs in a text file; in UTF-8 a broken sequence
    // means the file is not UTF-8 text either.
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString text = codec->toUnicode(data.constData(), int(data.size()), &state);
    if (data.contains('\0') || state.invalidChars > 0) {
        result.failure = QStringLiteral("Файл импорта не является текстовым файлом в кодировке %1, он не загружен")
                             .arg(QString::fromLatin1(codec->name()));
        return result;
    }

    QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    // The line end after the last line closes it; it does not start another.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).size() > kMaxLineLength) {
            result.failure = QStringLiteral("Строка %1 файла импорта длиннее %2 символов, файл не загружен")
                                 .arg(i + 1)
                                 .arg(kMaxLineLength);
            return result;
        }
    }
    const QString separator = delimiter.isEmpty() ? QStringLiteral(";") : delimiter;
    for (int i = 0; i < lines.size(); ++i) {
        const QStringList fields = lines.at(i).split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
        if (fields.size() != 4) {
            result.badLines.append(i + 1);
            continue;
        }
        PaymentsImportEntry entry;
        entry.Number = fields.at(0).toInt();
        entry.ProviderID = fields.at(1).toInt();
        entry.PaymentData = fields.at(2);
        entry.Amount = fields.at(3);
        result.entries.append(entry);
        result.rows.append(fields);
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
