/*
 * Turns the reference, balance and statistics replies into records. Each dictionary parser goes
 * through ReadDictionary, TakeDictionary and TakePart into ReferenceCache::Take, so ReplyReader
 * reads a reply once per thread and each parser gets only its own part. The shared checks then
 * report any failure through ReportError, using that part's row of kPartMessages. Balance and
 * statistics replies go through TakeChildEntry and ReadChildEntry instead. The value enums are
 * positions into the schemas' path lists, and Part indexes Layouts, kPartMessages and the reply's
 * dictionaries alike. The last reported entry is the only shared state, and m_lastEntryLock guards
 * it.
 */
#include "replyparsers.h"

#include <QMutexLocker>

#include <cmath>

#include "referencecache.h"
#include "replyreader.h"
#include "replyvalues.h"

using ReplyReader::EntrySchema;
using ReplyReader::EntryValues;
using namespace ReplyValues;

namespace
{

// The parts of the reference reply, in the order of Layouts().
enum Part {
    // Each Part value is also a ReferenceCache part bit, so every value here must stay below
    // VersionsPart (31) or it would share a bit with the versions part.
    ProvidersPart,
    OrderPart,
    FavoritesPart,
    TaxesPart,
    MarginsPart,
    AccountsPart,
    NewsPart,
    AgentPart,
    // PartCount (8) sizes Layouts and kPartMessages, and it is passed to ReferenceCache::Take as
    // the number of dictionary parts to wait for.
    PartCount
};

// Value positions of each schema, in the order of its paths.
enum ProviderValue {
    // Each enumerator must sit where its path sits in ProviderSchema. For example, PvFields is 7,
    // matching "fields" as the eighth path, and PvMinAmount is 8, matching "payment/min". If a
    // path moves without its enumerator, the wrong value is read.
    PvId, PvName, PvGroup, PvImageVersion, PvPhone, PvMessage, PvReceiptMessage, PvFields,
    PvMinAmount, PvMaxAmount, PvRound,
    PvMinTax, PvMinTaxPercents, PvFixedTax, PvMaxTax, PvMaxTaxPercents, PvDefaultTax,
    PvPayCost, PvPayCostPercents, PvPayCostAppend,
    PvCheckPayData, PvNoCommissionGate, PvDeleted, PvAbandon
};
// These enums follow the path order of TaxSchema, MarginSchema, AccountSchema, NewsSchema and
// AgentSchema in the same way.
enum TaxValue { TxProvider, TxThreshold, TxType, TxValue };
enum MarginValue { MgProvider, MgNightMode, MgNightValue, MgStart, MgEnd, MgHolidayMode, MgHolidayValue };
enum AccountValue { AcProvider, AcAccount };
enum NewsValue { NwId, NwCreated, NwType, NwBig, NwDeleted, NwTitle, NwText, NwImageVersion };
enum AgentValue { AgTitle, AgAddress, AgInn, AgPhone, AgTime };

const EntrySchema &ProviderSchema()
{
    // A function-local static is built once, on first use, with initialization that is thread-safe
    // in C++11. Layouts keeps its address, so the schema must outlive every layout.
    static const EntrySchema schema({
        QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("group"),
        QStringLiteral("image_version"), QStringLiteral("phonets"), QStringLiteral("message"),
        QStringLiteral("tocheck"), QStringLiteral("fields"),
        QStringLiteral("payment/min"), QStringLiteral("payment/max"), QStringLiteral("payment/round"),
        QStringLiteral("commission/min"), QStringLiteral("commission/min_p"),
        QStringLiteral("commission/fix"), QStringLiteral("commission/max"),
        QStringLiteral("commission/max_p"), QStringLiteral("commission/default_p"),
        QStringLiteral("paymentcost/costforpayer"), QStringLiteral("paymentcost/costforpayer_p"),
        QStringLiteral("paymentcost/costforpayer_append"),
        QStringLiteral("checkpaydata"), QStringLiteral("hasnocommissiongate"),
        QStringLiteral("deleted"), QStringLiteral("abandon")});
    return schema;
}

const EntrySchema &OrderSchema()
{
    // The firstprov and fastprov parts share this schema, and ToOrder turns both into records.
    static const EntrySchema schema({QStringLiteral("provider")});
    return schema;
}

const EntrySchema &TaxSchema()
{
    static const EntrySchema schema({QStringLiteral("provider"), QStringLiteral("threshold"),
                                     QStringLiteral("type"), QStringLiteral("value")});
    return schema;
}

const EntrySchema &MarginSchema()
{
    static const EntrySchema schema({
        QStringLiteral("provider"), QStringLiteral("night/enable"), QStringLiteral("night/value"),
        QStringLiteral("night/time/begin"), QStringLiteral("night/time/end"),
        QStringLiteral("holiday/enable"), QStringLiteral("holiday/value")});
    return schema;
}

const EntrySchema &AccountSchema()
{
    static const EntrySchema schema({QStringLiteral("provider"), QStringLiteral("account")});
    return schema;
}

const EntrySchema &NewsSchema()
{
    static const EntrySchema schema({
        QStringLiteral("id"), QStringLiteral("created"), QStringLiteral("type"),
        QStringLiteral("big"), QStringLiteral("deleted"), QStringLiteral("title"),
        QStringLiteral("text"), QStringLiteral("image_version")});
    return schema;
}

const EntrySchema &AgentSchema()
{
    static const EntrySchema schema({
        QStringLiteral("title"), QStringLiteral("address"), QStringLiteral("inn"),
        QStringLiteral("support/phone"), QStringLiteral("support/time")});
    return schema;
}

const EntrySchema &BalanceSchema()
{
    // ParseBalance reads these two paths at positions 0 and 1.
    static const EntrySchema schema({QStringLiteral("value"), QStringLiteral("overdraft")});
    return schema;
}

const EntrySchema &StatisticsSchema()
{
    static const EntrySchema schema({QStringLiteral("hasmoney")});
    return schema;
}

const QList<ReplyReader::DictionaryLayout> &Layouts()
{
    // The list is first made with PartCount empty layouts and then filled by Part index, so its
    // order follows the enum and not the order of these statements.
    static const QList<ReplyReader::DictionaryLayout> layouts = [] {
        const QString item = QStringLiteral("item");
        QList<ReplyReader::DictionaryLayout> list(PartCount);
        list[ProvidersPart] = {QStringLiteral("providers"), item, &ProviderSchema()};
        list[OrderPart] = {QStringLiteral("firstprov"), item, &OrderSchema()};
        list[FavoritesPart] = {QStringLiteral("fastprov"), item, &OrderSchema()};
        list[TaxesPart] = {QStringLiteral("commission"), item, &TaxSchema()};
        list[MarginsPart] = {QStringLiteral("margin"), item, &MarginSchema()};
        list[AccountsPart] = {QStringLiteral("mynumber"), item, &AccountSchema()};
        list[NewsPart] = {QStringLiteral("news"), item, &NewsSchema()};
        list[AgentPart] = {QStringLiteral("userinfo"), QString(), &AgentSchema()};
        return list;
    }();
    return layouts;
}

const QStringList &VersionNames()
{
    // This order is the order of the result of ParseDictionariesVersions. It is independent of
    // Part and differs from it.
    static const QStringList names = {
        QStringLiteral("providers"), QStringLiteral("news"), QStringLiteral("commission"),
        QStringLiteral("fastprov"), QStringLiteral("firstprov"), QStringLiteral("margin"),
        QStringLiteral("mynumber"), QStringLiteral("userinfo")};
    return names;
}

ReplyReader::ReferenceReply TakePart(const QString &xml, int part)
{
    // The loader runs only when this thread has no usable reading. Every part uses the same names
    // and layouts, so one reading serves all eight dictionaries and the versions.
    return ReferenceCache::Take(xml, part, PartCount, [](const QString &text) {
        return ReplyReader::ReadReferenceReply(text, VersionNames(), Layouts());
    });
}

// The three messages of each reference-reply part, in the order of Part.
const char *const kPartMessages[PartCount][3] = {
    {"Error while parsing providers dictionary: %1",
     "Error while parsing providers dictionary, document is empty",
     "Error while parsing providers dictionary, server returned document error: %1"},
    {"Error while parsing providers order dictionary: %1",
     "Error while parsing providers order dictionary, document is empty",
     "Error while parsing providers order dictionary, server returned document error: %1"},
    {"Error while parsing favorite providers dictionary: %1",
     "Error while parsing favorites providers dictionary, document is empty",
     "Error while parsing favorite providers dictionary, server returned document error: %1"},
    {"Error while parsing taxes dictionary: %1",
     "Error while parsing taxes dictionary, document is empty",
     "Error while parsing taxes dictionary, server returned document error: %1"},
    {"Error while parsing payment margins dictionary: %1",
     "Error while parsing payment margins dictionary, document is empty",
     "Error while parsing payment margins dictionary, server returned document error: %1"},
    {"Error while parsing favorite accounts dictionary: %1",
     "Error while parsing favorite accounts dictionary, document is empty",
     "Error while parsing favorite account dictionary, server returned document error: %1"},
    {"Error while parsing news dictionary: %1",
     "Error while parsing news dictionary, document is empty",
     "Error while parsing news dictionary, server returned document error: %1"},
    {"Error while parsing agent info: %1",
     "Error while parsing agent info, document is empty",
     "Error while parsing agent info, server returned document error: %1"},
};

// One record per entry shape; `position` is the entry's place in its list.

Provider ToProvider(const EntryValues &v, int)
{
    // The arguments follow the Provider constructor's order, not the schema's; PvFields, for
    // instance, comes near the end. The position parameter is unused.
    Provider p(0, ToInteger(v.at(PvId)), v.at(PvName), ToInteger(v.at(PvGroup)),
               ToInteger(v.at(PvImageVersion)), v.at(PvPhone), v.at(PvMessage),
               v.at(PvReceiptMessage), ToNumber(v.at(PvMinAmount)),
               ToNumber(v.at(PvMaxAmount)), ToInteger(v.at(PvRound)),
               ToInteger(v.at(PvMinTax)), ToFloatNumber(v.at(PvMinTaxPercents)),
               ToInteger(v.at(PvFixedTax)), ToInteger(v.at(PvMaxTax)),
               ToFloatNumber(v.at(PvMaxTaxPercents)), ToFloatNumber(v.at(PvDefaultTax)),
               v.at(PvFields), IsOne(v.at(PvDeleted)));
    // The pay cost values and three flags are assigned after construction, each read at its schema
    // position.
    p.PayCost = ToInteger(v.at(PvPayCost));
    p.PayCostPercents = ToFloatNumber(v.at(PvPayCostPercents));
    p.PayCostAppend = ToInteger(v.at(PvPayCostAppend));
    p.CheckPayData = IsOne(v.at(PvCheckPayData));
    p.HasNoCommissionGate = IsOne(v.at(PvNoCommissionGate));
    p.Abandon = IsOne(v.at(PvAbandon));
    return p;
}

ProviderOrder ToOrder(const EntryValues &v, int position)
{
    ProviderOrder order;
    // Position 0 holds OrderSchema's single path, "provider".
    order.ProviderID = ToInteger(v.at(0));
    // The position is the entry's index in the reply, so the third item gets SortOrder 2.
    order.SortOrder = position;
    return order;
}

Tax ToTax(const EntryValues &v, int)
{
    Tax tax;
    tax.ProviderID = ToInteger(v.at(TxProvider));
    tax.Threshold = ToInteger(v.at(TxThreshold));
    tax.Type = IsOne(v.at(TxType));
    tax.Value = ToFloatNumber(v.at(TxValue));
    return tax;
}

PaymentMargin ToMargin(const EntryValues &v, int)
{
    return PaymentMargin(0, ToInteger(v.at(MgProvider)), IsOne(v.at(MgNightMode)),
                         ToFloatNumber(v.at(MgNightValue)), ToTime(v.at(MgStart)), ToTime(v.at(MgEnd)),
                         IsOne(v.at(MgHolidayMode)), ToFloatNumber(v.at(MgHolidayValue)));
}

FavoriteAccount ToAccount(const EntryValues &v, int)
{
    return FavoriteAccount(0, ToInteger(v.at(AcProvider)), v.at(AcAccount));
}

NewsArticle ToNews(const EntryValues &v, int)
{
    // The news flags go through IsNotZero, while the other parsers use IsOne. The deleted flag is
    // passed last although it is fifth in the schema.
    return NewsArticle(0, ToInteger(v.at(NwId)), ToDateTime(v.at(NwCreated)), IsNotZero(v.at(NwType)),
                       IsNotZero(v.at(NwBig)), v.at(NwTitle), v.at(NwText), ToInteger(v.at(NwImageVersion)),
                       IsNotZero(v.at(NwDeleted)));
}

} // namespace

ReplyParsers::ReplyParsers(int *logLevel, QObject *parent)
    : QObject(parent)
    , m_logLevel(logLevel)
{
}

void ReplyParsers::SetLogLevel(int *logLevel)
{
    m_logLevel = logLevel;
}

int ReplyParsers::GetLogLevel() const
{
    // With no shared level given, the level counts as 2, so errors are reported.
    return m_logLevel ? *m_logLevel : 2;
}

LogEntryContainer ReplyParsers::GetLastEntry() const
{
    // A copy is made under the lock because the GUI thread and a pool worker may report at the
    // same time.
    QMutexLocker locker(&m_lastEntryLock);
    return m_lastEntry;
}

void ReplyParsers::ReportError(const QString &text)
{
    // At level 3 the entry is neither stored nor emitted, so GetLastEntry keeps the older entry.
    if (GetLogLevel() == 3)
        return;
    const LogEntryContainer entry(2, text);
    {
        QMutexLocker locker(&m_lastEntryLock);
        m_lastEntry = entry;
    }
    // The signal is emitted after the lock is released, so a directly connected slot that calls
    // GetLastEntry does not block on a lock held by its own thread.
    emit OnLoggingNeeded(entry);
}

bool ReplyParsers::TakeDictionary(const QString &xml, int part, QList<QStringList> *entries)
{
    // The part must be a Part value below PartCount, because it indexes kPartMessages directly.
    const Messages messages = {kPartMessages[part][0], kPartMessages[part][1], kPartMessages[part][2]};
    // Empty text fails without a report and does not touch the cache.
    if (xml.isEmpty())
        return false;
    // The status fields are copied into every part, so each parser repeats the same checks on its
    // own copy.
    ReplyReader::ReferenceReply reply = TakePart(xml, part);
    if (!reply.wellFormed) {
        ReportError(QString::fromLatin1(messages.xmlError).arg(reply.xmlError));
        return false;
    }
    // A well-formed reply without a document element fails silently.
    if (!reply.hasDocumentElement)
        return false;
    if (!reply.hasResultElement) {
        ReportError(QString::fromLatin1(messages.noResult));
        return false;
    }
    if (!ReplyReader::IsSuccessCode(reply.resultError)) {
        ReportError(QString::fromLatin1(messages.serverError).arg(reply.resultError));
        return false;
    }
    // A refusal is looked up by part, and a part the reader recorded nothing for counts as None.
    // The refusal text is reported with the XML-error template.
    const ReplyReader::Refusal refused = reply.refused.value(part, ReplyReader::Refusal::None);
    if (refused != ReplyReader::Refusal::None) {
        ReportError(QString::fromLatin1(messages.xmlError).arg(ReplyReader::RefusalMessage(refused)));
        return false;
    }
    *entries = std::move(reply.dictionaries[part]);
    return true;
}

QList<DictionaryVersion> ReplyParsers::ParseDictionariesVersions(QString xml)
{
    QList<DictionaryVersion> list;
    if (xml.isEmpty())
        return list;
    // The versions come from the same kept reading as the dictionaries and take the VersionsPart
    // bit. Only a reply that is not well-formed is reported; every other state yields whatever
    // attributes were read.
    const ReplyReader::ReferenceReply reply = TakePart(xml, ReferenceCache::VersionsPart);
    if (!reply.wellFormed) {
        ReportError(QStringLiteral("Error while parsing dictionaries versions: %1").arg(reply.xmlError));
        return list;
    }
    for (const auto &attribute : reply.versionAttributes)
        list.append(DictionaryVersion(0, attribute.first, ToInteger(attribute.second)));
    return list;
}

template <typename Record>
QList<Record> ReplyParsers::ReadDictionary(const QString &xml, int part,
                                           Record (*toRecord)(const QStringList &, int))
{
    QList<Record> list;
    QList<EntryValues> entries;
    // On failure the list stays empty, so only the report tells a failure apart from an empty
    // dictionary.
    if (!TakeDictionary(xml, part, &entries))
        return list;
    list.reserve(entries.size());
    // Reading list.size() before append gives the positions 0, 1, 2 and so on. std::as_const keeps
    // the loop from detaching the shared list.
    for (const EntryValues &values : std::as_const(entries))
        list.append(toRecord(values, int(list.size())));
    return list;
}

QList<Provider> ReplyParsers::ParseProvidersDictionary(QString xml)
{
    return ReadDictionary(xml, ProvidersPart, ToProvider);
}

QList<ProviderOrder> ReplyParsers::ParseProvidersOrderDictionary(QString xml)
{
    return ReadDictionary(xml, OrderPart, ToOrder);
}

QList<ProviderOrder> ReplyParsers::ParseFavoriteProvidersDictionary(QString xml)
{
    return ReadDictionary(xml, FavoritesPart, ToOrder);
}

QList<Tax> ReplyParsers::ParseTaxesDictionary(QString xml)
{
    return ReadDictionary(xml, TaxesPart, ToTax);
}

QList<PaymentMargin> ReplyParsers::ParsePaymentMarginsDictionary(QString xml)
{
    return ReadDictionary(xml, MarginsPart, ToMargin);
}

QList<FavoriteAccount> ReplyParsers::ParseFavoriteAccountsDictionary(QString xml)
{
    return ReadDictionary(xml, AccountsPart, ToAccount);
}

QList<NewsArticle> ReplyParsers::ParseNewsDictionary(QString xml)
{
    return ReadDictionary(xml, NewsPart, ToNews);
}

AgentInfo ReplyParsers::ParseAgentInfo(QString xml)
{
    QList<EntryValues> entries;
    // Only the first userinfo entry is used, and an empty part yields the default record.
    if (!TakeDictionary(xml, AgentPart, &entries) || entries.isEmpty())
        return AgentInfo();
    const EntryValues &v = entries.first();
    return AgentInfo(0, v.at(AgTitle), v.at(AgAddress), v.at(AgInn), v.at(AgPhone), v.at(AgTime));
}

bool ReplyParsers::TakeChildEntry(const QString &xml, const char *childName, const EntrySchema &schema,
                                  const Messages &messages, QStringList *values)
{
    if (xml.isEmpty())
        return false;
    // Balance and statistics replies do not use the cache; each call reads its text anew.
    const ReplyReader::ChildEntryReply reply =
        ReplyReader::ReadChildEntry(xml, QLatin1String(childName), schema);
    if (!reply.wellFormed) {
        ReportError(QString::fromLatin1(messages.xmlError).arg(reply.xmlError));
        return false;
    }
    if (!reply.hasDocumentElement)
        return false;
    if (!reply.found) {
        ReportError(QString::fromLatin1(messages.noResult));
        return false;
    }
    if (!ReplyReader::IsSuccessCode(reply.error)) {
        ReportError(QString::fromLatin1(messages.serverError).arg(reply.error));
        return false;
    }
    if (reply.refused != ReplyReader::Refusal::None) {
        ReportError(QString::fromLatin1(messages.xmlError).arg(ReplyReader::RefusalMessage(reply.refused)));
        return false;
    }
    *values = reply.values;
    return true;
}

double ReplyParsers::ParseBalance(QString xml, bool *ok)
{
    static const Messages messages = {
        "Error while parsing agent balance: %1",
        "Error while parsing agent balance, document is empty",
        "Error while parsing balance, server returned document error: %1"};
    if (ok)
        *ok = false;
    QStringList values;
    if (!TakeChildEntry(xml, "balance", BalanceSchema(), messages, &values))
        return -1;
    // Kopecks to roubles; both parts in double, never single precision.
    const double balance = (ToNumber(values.at(0)) + ToNumber(values.at(1))) / 100.0;
    // An infinite or NaN sum, which very large inputs can produce, is reported with the XML-error
    // template and returns -1.
    if (!std::isfinite(balance)) {
        ReportError(QString::fromLatin1(messages.xmlError).arg(QStringLiteral("the balance is not a finite number")));
        return -1;
    }
    if (ok)
        *ok = true;
    return balance;
}

int ReplyParsers::ParseStatisticsResponse(QString xml)
{
    static const Messages messages = {
        "Error while parsing statistics response: %1",
        "Error while parsing statistics, document is empty",
        "Error while parsing statistics, server returned document error: %1"};
    QStringList values;
    if (!TakeChildEntry(xml, "statistics", StatisticsSchema(), messages, &values))
        return -1;
    // Position 0 is StatisticsSchema's single path, "hasmoney".
    return ToInteger(values.at(0));
}

#include "moc_replyparsers.cpp"
