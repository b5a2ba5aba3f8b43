#include "importidentity.h"

#include <QCryptographicHash>
#include <QHash>
#include <QStringList>

#include "common/paymentdata.h"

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

// A Latin letter that looks like a Cyrillic one in the case it is written:
// that Cyrillic letter (the workstation's alphabet). Those alike in both cases
// fold in both; B, H, K, M and T only as capitals, since their small letters
// look like no Cyrillic one (a small "t" is no "т", an "h" no "н").
QChar CyrillicLookAlike(QChar c)
{
    switch (c.unicode()) {
    case u'A': return QChar(0x0410);
    case u'a': return QChar(0x0430);
    case u'B': return QChar(0x0412);
    case u'C': return QChar(0x0421);
    case u'c': return QChar(0x0441);
    case u'E': return QChar(0x0415);
    case u'e': return QChar(0x0435);
    case u'H': return QChar(0x041D);
    case u'I': return QChar(0x0406);
    case u'i': return QChar(0x0456);
    case u'J': return QChar(0x0408);
    case u'j': return QChar(0x0458);
    case u'K': return QChar(0x041A);
    case u'M': return QChar(0x041C);
    case u'O': return QChar(0x041E);
    case u'o': return QChar(0x043E);
    case u'P': return QChar(0x0420);
    case u'p': return QChar(0x0440);
    case u'Q': return QChar(0x051A);
    case u'q': return QChar(0x051B);
    case u'S': return QChar(0x0405);
    case u's': return QChar(0x0455);
    case u'T': return QChar(0x0422);
    case u'W': return QChar(0x051C);
    case u'w': return QChar(0x051D);
    case u'X': return QChar(0x0425);
    case u'x': return QChar(0x0445);
    case u'Y': return QChar(0x0423);
    case u'y': return QChar(0x0443);
    case 0x00CB: return QChar(0x0401);  // E with diaeresis: Yo
    case 0x00EB: return QChar(0x0451);
    case 0x00CF: return QChar(0x0407);  // I with diaeresis: Yi
    case 0x00EF: return QChar(0x0457);
    default: return c;
    }
}

// Each part with its length, so no two identities run together alike.
QByteArray Digest(int providerId, QChar form, const QStringList& values, qint64 money, const QString& amount)
{
    QStringList spelt;
    spelt.reserve(values.size());
    for (const QString& value : values)
        spelt << ImportIdentity::Spelling(value);
    const QString details = spelt.join(QLatin1Char('|'));
    const QString sum =
        money >= 0 ? QStringLiteral("m%1").arg(money) : QStringLiteral("t") + ImportIdentity::Spelling(amount);
    const QString key = QStringLiteral("%1\n%2%3:%4\n%5").arg(providerId).arg(form).arg(details.size()).arg(details, sum);
    // 16 bytes of SHA-256: the index stays small, and two identities that
    // differ never meet in it.
    return QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).left(16);
}

} // namespace

QString ImportIdentity::Spelling(const QString& value)
{
    QString text = value.normalized(QString::NormalizationForm_C);
    for (QChar& c : text) {
        if (IsSpace(c))
            c = QLatin1Char(' ');
    }
    // The look-alikes as written, then case taken out.
    text = text.simplified();
    for (QChar& c : text)
        c = CyrillicLookAlike(c);
    return text.toCaseFolded();
}

QByteArray ImportIdentity::OfSent(int providerId, const QString& sentData, qint64 money)
{
    return Digest(providerId, QLatin1Char('s'), sentData.split(PaymentData::kSeparator, Qt::KeepEmptyParts), money,
                  QString());
}

QByteArray ImportIdentity::Of(int providerId, const QList<PaymentFieldDefinition>& fields, const QString& details,
                              qint64 money, const QString& amount)
{
    // The value its payment sends, made as the payment makes it (its values
    // before they are joined: a tab in one, which the fields refuse, is a
    // space around it here, not a separator).
    bool filled = false;
    const QStringList sent = PaymentData::SentFromImport(fields, details, &filled);
    if (filled && money >= 0)
        return Digest(providerId, QLatin1Char('s'), sent, money, QString());
    // No payment comes of it as it is: it is named by what it says.
    return Digest(providerId, QLatin1Char('d'), details.split(QLatin1Char('|'), Qt::KeepEmptyParts), money, amount);
}

QByteArray ImportIdentity::Of(const ImportRecord& record, const QList<PaymentFieldDefinition>& fields)
{
    return Of(record.ProviderID, fields, record.PaymentData, record.Money, record.Amount);
}

QList<ImportAnswer> ImportIdentity::Answer(const QList<ImportRecord>& records, const QList<ImportRecord>& registered,
                                           const ImportPaidNothing& paidNothing)
{
    QList<ImportAnswer> answers;
    if (registered.isEmpty())
        return answers;
    // The registered records of each identity whose payment may have paid,
    // each answering for one record; of those that paid nothing, the latest.
    QHash<QByteArray, QList<int>> left;
    QHash<QByteArray, int> refused;
    left.reserve(registered.size());
    for (int i = 0; i < registered.size(); ++i) {
        const ImportRecord& by = registered.at(i);
        if (paidNothing && paidNothing(by.StateCode, by.Status)) {
            auto it = refused.find(by.Identity);
            if (it == refused.end() || registered.at(*it).Registered <= by.Registered)
                refused.insert(by.Identity, i);
            continue;
        }
        left[by.Identity].append(i);
    }
    for (const ImportRecord& record : records) {
        int by = -1;
        bool nothing = false;
        auto it = left.find(record.Identity);
        if (it != left.end() && !it->isEmpty()) {
            by = it->takeFirst();
        } else if (auto found = refused.constFind(record.Identity); found != refused.constEnd()) {
            by = *found;
            nothing = true;
        }
        if (by < 0)
            continue;
        ImportAnswer answer;
        answer.Line = record.Line;
        answer.Number = record.Number;
        answer.PaymentData = record.PaymentData;
        answer.By = registered.at(by);
        answer.PaidNothing = nothing;
        answers.append(answer);
    }
    return answers;
}
