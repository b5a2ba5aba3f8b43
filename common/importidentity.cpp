#include "importidentity.h"

#include <QCryptographicHash>
#include <QHash>
#include <QStringList>

namespace {

// Characters that show as space or as nothing between words.
bool IsSpace(QChar c)
{
    switch (c.unicode()) {
    case 0x180E:  // Mongolian vowel separator
    case 0x200B:  // zero-width space
    case 0x2060:  // word joiner
    case 0xFEFF:  // zero-width no-break space
        return true;
    default:
        return c.isSpace();
    }
}

// A Cyrillic capital that looks like a Latin one: that Latin capital.
QChar LatinLookAlike(QChar c)
{
    switch (c.unicode()) {
    case 0x0410: return QChar(u'A');
    case 0x0412: return QChar(u'B');
    case 0x0421: return QChar(u'C');
    case 0x0415: return QChar(u'E');
    case 0x041D: return QChar(u'H');
    case 0x04BA: return QChar(u'H');  // Shha (its small letter is h)
    case 0x0406: return QChar(u'I');
    case 0x0408: return QChar(u'J');
    case 0x041A: return QChar(u'K');
    case 0x041C: return QChar(u'M');
    case 0x041E: return QChar(u'O');
    case 0x0420: return QChar(u'P');
    case 0x051A: return QChar(u'Q');
    case 0x0405: return QChar(u'S');
    case 0x0422: return QChar(u'T');
    case 0x051C: return QChar(u'W');
    case 0x0425: return QChar(u'X');
    case 0x0423: return QChar(u'Y');
    case 0x0401: return QChar(0x00CB);  // Yo: E with diaeresis
    case 0x0407: return QChar(0x00CF);  // Yi: I with diaeresis
    default: return c;
    }
}

QString OneValue(const QString& value)
{
    QString text = value.normalized(QString::NormalizationForm_C);
    for (QChar& c : text) {
        if (IsSpace(c))
            c = QLatin1Char(' ');
    }
    // Case is taken out before the look-alikes (a small Cyrillic "в" and a
    // Latin "B" meet as capitals), and once more after them.
    text = text.simplified().toCaseFolded().toUpper();
    for (QChar& c : text)
        c = LatinLookAlike(c);
    return text.toCaseFolded();
}

} // namespace

QString ImportIdentity::Spelling(const QString& text)
{
    QStringList values = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    for (QString& value : values)
        value = OneValue(value);
    return values.join(QLatin1Char('|'));
}

QByteArray ImportIdentity::Of(int providerId, const QString& paymentData, qint64 money, const QString& amount)
{
    // Each part with its length, so no two identities run together alike.
    const QString details = Spelling(paymentData);
    const QString sum = money >= 0 ? QStringLiteral("m%1").arg(money) : QStringLiteral("t") + Spelling(amount);
    const QString key = QStringLiteral("%1\n%2:%3\n%4").arg(providerId).arg(details.size()).arg(details, sum);
    // 16 bytes of SHA-256: the index stays small, and two identities that
    // differ never meet in it.
    return QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).left(16);
}

QByteArray ImportIdentity::Of(const ImportRecord& record)
{
    return Of(record.ProviderID, record.PaymentData, record.Money, record.Amount);
}

QList<ImportAnswer> ImportIdentity::Answer(const QList<ImportRecord>& records, const QList<ImportRecord>& registered)
{
    QList<ImportAnswer> answers;
    if (registered.isEmpty())
        return answers;
    // The registered records of each identity, each answering for one record.
    QHash<QByteArray, QList<int>> left;
    left.reserve(registered.size());
    for (int i = 0; i < registered.size(); ++i)
        left[registered.at(i).Identity].append(i);
    for (const ImportRecord& record : records) {
        auto it = left.find(record.Identity);
        if (it == left.end() || it->isEmpty())
            continue;
        ImportAnswer answer;
        answer.Line = record.Line;
        answer.Number = record.Number;
        answer.PaymentData = record.PaymentData;
        answer.By = registered.at(it->takeFirst());
        answers.append(answer);
    }
    return answers;
}
