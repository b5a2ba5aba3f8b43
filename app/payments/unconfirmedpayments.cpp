/*
 * Keeps a JSON list in the data folder of payments noted just before they are registered, and at
 * the next start turns what is left into one notice for the operator. Note reads the whole list
 * through Left, gives the new entry a token one above the highest, and rewrites the file through
 * Write. Seen and Forget also read the list, drop entries by token, and rewrite only when
 * something was dropped. Write removes the file when the list becomes empty, so a missing file and
 * an empty list mean the same. Notice is static and only reads: it looks each entry up through the
 * core to tell registered payments from unregistered ones.
 */
#include "unconfirmedpayments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "AtomicFile.h"
#include "JsonFile.h"
#include "failwith.h"
#include "itavcore.h"
#include "processinganswer.h"
#include "requestsmanager.h"

const QString UnconfirmedPayments::kFileName = QStringLiteral("unconfirmed.json");
const QString UnconfirmedPayments::kNotice = QStringLiteral(
    "Программа была остановлена, когда оператор еще не видел, чем закончились эти платежи:\n%1\nДеньги за "
    "зарегистрированные платежи учтены: не принимайте их у клиента повторно и не проводите эти платежи снова. Их "
    "состояние видно в журнале платежей.");
const QString UnconfirmedPayments::kRegistered = QStringLiteral("— платеж %1 зарегистрирован в %2, %3;");
const QString UnconfirmedPayments::kNotRegistered = QStringLiteral(
    "— платеж (%1), начатый в %2, не зарегистрирован: деньги за него не учтены; если они приняты у клиента, "
    "проведите платеж снова или верните их;");

namespace {

// Format of the times shown in the notice: day first, with seconds.
const char kTime[] = "dd.MM.yyyy hh:mm:ss";

QJsonObject ToJson(const UnconfirmedPayments::Entry& entry)
{
    // Token and amount are stored as JSON doubles, which hold integers exactly up to 2^53, so
    // FromJson casts them back unchanged within that range. The noted time keeps its milliseconds
    // in ISO form so FromJson can parse it back.
    return QJsonObject{{QStringLiteral("token"), double(entry.token)},
                       {QStringLiteral("expected_id"), entry.expectedId},
                       {QStringLiteral("provider_id"), entry.providerId},
                       {QStringLiteral("provider"), entry.providerName},
                       {QStringLiteral("data"), entry.paymentData},
                       {QStringLiteral("amount"), double(entry.amount)},
                       {QStringLiteral("noted"), entry.noted.toString(Qt::ISODateWithMs)}};
}

UnconfirmedPayments::Entry FromJson(const QJsonObject& object)
{
    UnconfirmedPayments::Entry entry;
    // A missing or non-numeric field reads as 0 or empty. A missing or unparsable "noted" gives an
    // invalid QDateTime, which Left rejects, as it does a token of 0.
    entry.token = qint64(object.value(QStringLiteral("token")).toDouble());
    entry.expectedId = object.value(QStringLiteral("expected_id")).toInt();
    entry.providerId = object.value(QStringLiteral("provider_id")).toInt();
    entry.providerName = object.value(QStringLiteral("provider")).toString();
    entry.paymentData = object.value(QStringLiteral("data")).toString();
    entry.amount = qint64(object.value(QStringLiteral("amount")).toDouble());
    entry.noted = QDateTime::fromString(object.value(QStringLiteral("noted")).toString(), Qt::ISODateWithMs);
    return entry;
}

bool Matches(const Payment& payment, const UnconfirmedPayments::Entry& entry)
{
    return payment.ID > 0 && payment.ProviderID == entry.providerId && qint64(payment.AcceptedAmount) == entry.amount
           && payment.PaymentData == entry.paymentData;
}

QString StateOf(const Payment& payment)
{
    // Accepted counts only when the code is not also read as refused, so a code read as both gives
    // the refusal line. A code that is none of accepted, refused or held for another reads as
    // still waiting.
    if (ProcessingAnswer::Accepted(payment.StateCode) && !ProcessingAnswer::Refused(payment.StateCode, payment.Status))
        return QStringLiteral("принят сервером");
    if (ProcessingAnswer::Refused(payment.StateCode, payment.Status))
        return QStringLiteral("отклонен сервером, деньги получателю не зачислены");
    if (ProcessingAnswer::HeldForAnother(payment.StateCode, payment.Status))
        return QStringLiteral("не подтвержден сервером");
    return QStringLiteral("ждет ответа сервера");
}

} // namespace

// With no data folder the path stays empty. Note then returns 0 and Forget returns true without
// touching any file.
UnconfirmedPayments::UnconfirmedPayments(const QString& dataPath)
    : path(dataPath.isEmpty() ? QString() : QDir(dataPath).filePath(kFileName))
{
}

bool UnconfirmedPayments::Left(QList<Entry>* entries, QString* error) const
{
    // Cleared first, so a caller never sees stale entries after a failure or an empty file.
    entries->clear();
    QJsonDocument document;
    if (!ReadJsonFile(path, kMaxBytes, &document, error))
        return false;
    // A null document means nothing is noted, not damage.
    if (document.isNull())
        return true;
    if (!document.isArray())
        return FailWith(error, QStringLiteral("%1 is damaged: it holds no list").arg(path));
    for (const QJsonValue& value : document.array()) {
        const Entry entry = FromJson(value.toObject());
        // One incomplete entry fails the whole read, so the list is never used in part. Note then
        // adds nothing beside it, and Forget leaves the file as it is.
        if (entry.token <= 0 || !entry.noted.isValid())
            return FailWith(error, QStringLiteral("%1 is damaged: an entry is incomplete").arg(path));
        entries->append(entry);
    }
    return true;
}

bool UnconfirmedPayments::Write(const QList<Entry>& entries, QString* error) const
{
    // An empty list removes the file rather than writing "[]". A file that is already missing
    // counts as removed.
    if (entries.isEmpty()) {
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = QStringLiteral("%1 cannot be removed").arg(path);
        return false;
    }
    QJsonArray array;
    for (const Entry& entry : entries)
        array.append(ToJson(entry));
    // The whole list is written as compact JSON through AtomicFile, with owner-only permissions.
    return AtomicFile::Write(path, QJsonDocument(array).toJson(QJsonDocument::Compact), AtomicFile::kOwnerOnly, error);
}

qint64 UnconfirmedPayments::Note(Entry entry, QString* error)
{
    // 0 is never a token, because tokens start at 1. A caller can therefore read 0 as not noted.
    if (path.isEmpty())
        return 0;
    QList<Entry> entries;
    // A file that cannot be read keeps what it says for the next start: the
    // payment is not noted beside it.
    if (!Left(&entries, error))
        return 0;
    // The new token is one above the highest left, and at least 1. With tokens 3 and 7 noted the
    // new one is 8; with none noted it is 1. A token can come back once the highest entry has been
    // forgotten.
    qint64 token = 1;
    for (const Entry& noted : std::as_const(entries))
        token = qMax(token, noted.token + 1);
    entry.token = token;
    entries.append(entry);
    // If the write fails, 0 is returned and the error says why.
    return Write(entries, error) ? token : 0;
}

void UnconfirmedPayments::Seen(qint64 token)
{
    // Forget matches entries by token alone, so a bare entry carrying only the token is enough.
    // Errors are not reported here.
    Entry seen;
    seen.token = token;
    // A token of 0 or below comes from a failed Note and is never looked up.
    if (token > 0)
        Forget({seen}, nullptr);
}

bool UnconfirmedPayments::Forget(const QList<Entry>& named, QString* error)
{
    QList<Entry> entries;
    // Returns true when there is no path, since nothing is kept. Returns false when the file
    // cannot be read.
    if (path.isEmpty() || !Left(&entries, error))
        return path.isEmpty();
    // Entries are matched by token only. Entries noted after the caller's own Left have other
    // tokens and survive.
    QSet<qint64> tokens;
    for (const Entry& entry : named)
        tokens.insert(entry.token);
    QList<Entry> kept;
    for (const Entry& entry : std::as_const(entries)) {
        if (!tokens.contains(entry.token))
            kept.append(entry);
    }
    // The file is rewritten only when something was dropped. Dropping the last entry removes the
    // file through Write.
    return kept.size() == entries.size() || Write(kept, error);
}

QString UnconfirmedPayments::Notice(ITavCore* core, const QList<Entry>& entries, const QDateTime& now)
{
    // With no entries the result is empty, so the caller can skip the notice.
    if (entries.isEmpty())
        return QString();
    QStringList lines;
    // Local ids already tied to an entry. Two entries with the same provider, details and amount
    // therefore never name the same stored payment.
    QSet<int> named;
    for (const Entry& entry : entries) {
        // The payment stored for it: under the id it was to get, or else the
        // first made since it was noted with the same provider, details and
        // amount and not named for another entry.
        Payment found;
        if (core) {
            // The expected id is tried first. If that payment does not match, or is already named,
            // a search by data follows.
            const Payment expected = core->GetPaymentByLocalID(entry.expectedId);
            if (Matches(expected, entry) && !named.contains(expected.ID)) {
                found = expected;
            } else {
                // The search runs from two seconds before the noted time to a day after now. Among
                // matches the lowest unnamed id wins: if ids 41 and 44 both match, this entry gets
                // 41 and the next identical entry gets 44.
                const QDateTime from = entry.noted.addSecs(-2);
                for (const Payment& payment : core->GetPaymentsWithData(from, now.addDays(1), entry.paymentData)) {
                    if (Matches(payment, entry) && !named.contains(payment.ID)
                        && (found.ID <= 0 || payment.ID < found.ID))
                        found = payment;
                }
            }
        }
        // Without a core nothing is found, so every entry reads as not registered.
        if (found.ID > 0) {
            named.insert(found.ID);
            // A stored payment without a provider name takes the name that was noted.
            if (found.ProviderName.isEmpty())
                found.ProviderName = entry.providerName;
            lines.append(kRegistered.arg(RequestsManager::PaymentNamed(found),
                                         found.DateCreated.toString(QLatin1String(kTime)), StateOf(found)));
        } else {
            // For an unregistered payment, a Payment is built from the noted fields only so that
            // RequestsManager can describe it.
            Payment typed;
            typed.ProviderID = entry.providerId;
            typed.ProviderName = entry.providerName;
            typed.PaymentData = entry.paymentData;
            typed.AcceptedAmount = double(entry.amount);
            lines.append(kNotRegistered.arg(RequestsManager::PaymentDescribed(typed),
                                            entry.noted.toString(QLatin1String(kTime))));
        }
    }
    // The lines, one per entry, fill the single placeholder of kNotice.
    return kNotice.arg(lines.join(QLatin1Char('\n')));
}
