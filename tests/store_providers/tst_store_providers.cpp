// Providers, provider order and favourites; commission thresholds and payment
// margins; dictionary replacements that must be whole.

#include "core/store/dbmanager.h"

#include <QFuture>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtConcurrentRun>
#include <QTest>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

namespace {

// The key handed to every OpenDatabase call in the file. The stores in
// batchWritesAcrossReopenAndStores reopen file "a" with this same text, so reopening depends on it
// staying constant.
const char kKey[] = "testkey";
// The exact text that each operation on a closed store is expected to log and to leave as
// LastEntry. closedDatabase and fillProvidersCacheClosedOrWithoutCache compare whole strings, so a
// change to the store's wording must be copied here.
const char kClosed[] = "Unable to perform query, database closed";

// Collects the store's log entries in arrival order. A pointer to it goes to OpenDatabase, and
// tests read entries after their calls. An empty list therefore means nothing was logged since the
// last manual clear.
class LogReceiver : public QObject
{
    Q_OBJECT
public:
    // Never trimmed by the receiver itself. Open and closedDatabase clear it by hand so that later
    // size checks count only the entries of the calls under test.
    QList<LogEntryContainer> entries;
public Q_SLOTS:
    // Appends by value, so first() is the oldest entry since the last clear, and size() counts
    // every error logged in between.
    void LoggingNeeded(LogEntryContainer entry) { entries.append(entry); }
};

// Test-only access to the store's own connection (inspection and setup of
// rows no operation writes).
bool Sql(DBManager& store, const QString& statement, QVariantList* firstColumn = nullptr)
{
    // The connection is fetched by the store's name with open set to false. After CloseDatabase,
    // exec therefore fails instead of silently reopening the file, and the helper reports false.
    QSqlQuery query(QSqlDatabase::database(store.ConnectionName(), false));
    // Only the boolean is reported: the driver's error text is dropped, and the list is left
    // untouched on failure.
    if (!query.exec(statement))
        return false;
    // Only column 0 of each row is collected, appended after anything already in the list. With a
    // null list the rows are never stepped through, which is all that INSERT and DROP callers
    // need.
    while (firstColumn && query.next())
        firstColumn->append(query.value(0));
    return true;
}

// A failed statement and a query with no rows both give an empty list here. Count relies on that
// to map failure to -1.
QVariantList Column(DBManager& store, const QString& statement)
{
    QVariantList values;
    Sql(store, statement, &values);
    return values;
}

// Each value becomes its text form. For the flag columns stored as text this yields "true" or
// "false", which lets the tests check the stored representation directly.
QStringList Strings(const QVariantList& values)
{
    QStringList result;
    for (const QVariant& v : values)
        result.append(v.toString());
    return result;
}

// The table name is pasted into the statement unescaped, so callers pass it already bracketed, for
// example "[Providers]".
int Count(DBManager& store, const QString& table)
{
    const QVariantList v = Column(store, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
    // Returns -1 when the query failed, for example on a dropped table. A result of 0 therefore
    // means the table exists and is empty.
    return v.isEmpty() ? -1 : v.first().toInt();
}

// Builds a provider whose fields all hold distinct non-default values, so CompareProviders catches
// any column that is not written or read back. The float fields (1.5, 9.75, 2.5, and 0.25 below)
// are exact in binary, which lets QCOMPARE test them for equality after a round trip.
Provider MakeProvider(int providerID, const QString& name, int group, bool deleted = false)
{
    Provider p(0, providerID, name, group, 3, QStringLiteral("+7 800 000-00-00"),
               QStringLiteral("message %1").arg(providerID), QStringLiteral("receipt"), 1000,
               1500000, 1, 500, 1.5f, 300, 90000, 9.75f, 2.5f,
               QStringLiteral("Телефон:phone:\\d{10}"), deleted);
    // The pay-cost fields and flags are set after construction because the constructor call above
    // does not take them. providerRoundTrip's second record flips each flag, so both states of
    // every flag are covered.
    p.PayCost = 100;
    p.PayCostPercents = 0.25f;
    p.PayCostAppend = 2;
    p.CheckPayData = true;
    p.HasNoCommissionGate = false;
    p.Abandon = true;
    return p;
}

// Sets only ProviderID and SortOrder. ID keeps its default, which the store is expected to replace
// with its own row id.
ProviderOrder Order(int providerID, int sortOrder)
{
    ProviderOrder o;
    o.ProviderID = providerID;
    o.SortOrder = sortOrder;
    return o;
}

// The percent argument lands in Type. taxWrites checks that the store writes it as the text "true"
// or "false", and taxesFallback uses it to tell global rows from local ones.
Tax MakeTax(int providerID, int threshold, bool percent, float value)
{
    Tax t;
    t.ProviderID = providerID;
    t.Threshold = threshold;
    t.Type = percent;
    t.Value = value;
    return t;
}

// Keeps the list order, unlike the two overloads below. The choosers' favourites and ordered lists
// are compared in the order the store returns them, so sorting here would hide an ordering error.
QList<int> Ids(const QList<ProvidersCacheEntry>& entries)
{
    QList<int> ids;
    for (const ProvidersCacheEntry& e : entries)
        ids.append(e.ProviderID);
    return ids;
}

// Sorted so that comparisons do not depend on the row order in which the store returns order or
// favourite rows.
QList<int> Ids(const QList<ProviderOrder>& entries)
{
    QList<int> ids;
    for (const ProviderOrder& e : entries)
        ids.append(e.ProviderID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Sorted for the same reason: GetProviders is compared as a set of provider ids, not as a
// sequence.
QList<int> Ids(const QList<Provider>& providers)
{
    QList<int> ids;
    for (const Provider& p : providers)
        ids.append(p.ProviderID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ID is not compared because the read copy carries the store's row id while a built record does
// not. A failing QCOMPARE returns only from this helper; the calling test goes on, but the failure
// is still recorded.
void CompareProviders(const Provider& a, const Provider& b)
{
    QCOMPARE(a.ProviderID, b.ProviderID);
    QCOMPARE(a.Name, b.Name);
    QCOMPARE(a.Group, b.Group);
    QCOMPARE(a.ImageVersion, b.ImageVersion);
    QCOMPARE(a.SupportPhone, b.SupportPhone);
    QCOMPARE(a.Message, b.Message);
    QCOMPARE(a.ReceiptMessage, b.ReceiptMessage);
    QCOMPARE(a.MinAmount, b.MinAmount);
    QCOMPARE(a.MaxAmount, b.MaxAmount);
    QCOMPARE(a.RoundAmount, b.RoundAmount);
    QCOMPARE(a.MinTax, b.MinTax);
    QCOMPARE(a.MinTaxPercents, b.MinTaxPercents);
    QCOMPARE(a.FixedTax, b.FixedTax);
    QCOMPARE(a.MaxTax, b.MaxTax);
    QCOMPARE(a.MaxTaxPercents, b.MaxTaxPercents);
    QCOMPARE(a.DefaultTax, b.DefaultTax);
    QCOMPARE(a.PayCost, b.PayCost);
    QCOMPARE(a.PayCostPercents, b.PayCostPercents);
    QCOMPARE(a.PayCostAppend, b.PayCostAppend);
    QCOMPARE(a.PaymentFields, b.PaymentFields);
    QCOMPARE(a.CheckPayData, b.CheckPayData);
    QCOMPARE(a.HasNoCommissionGate, b.HasNoCommissionGate);
    QCOMPARE(a.Deleted, b.Deleted);
    QCOMPARE(a.Abandon, b.Abandon);
}

// The entries of "others", grouped as the query orders them: by ascending
// group; within a group the database's order is kept, so ids are compared
// sorted per group.
QList<QPair<int, int>> GroupedIds(const QList<ProvidersCacheEntry>& entries)
{
    // Each entry becomes a (group, provider) pair. For example, entries in groups and ids (2,5),
    // (1,3), (2,2) become (1,3), (2,2), (2,5). The database's order within a group is thrown away,
    // so GroupsAscending checks the real order separately.
    QList<QPair<int, int>> result;
    for (const ProvidersCacheEntry& e : entries)
        result.append(qMakePair(e.Group, e.ProviderID));
    // Pairs compare by group first, then by provider id. Sorting whole pairs gives a single
    // canonical order whatever order equal groups arrived in.
    std::stable_sort(result.begin(), result.end());
    return result;
}

// Runs of equal groups are allowed, and an empty or one-element list passes. Only a group that is
// smaller than the one before it fails.
bool GroupsAscending(const QList<ProvidersCacheEntry>& entries)
{
    for (int i = 1; i < entries.size(); ++i) {
        if (entries[i - 1].Group > entries[i].Group)
            return false;
    }
    return true;
}

using GroupedList = QList<QPair<int, int>>;

// Statement makes one store call fail half-way through a replacement; BodyFalse makes the body
// return false without any failing call. The two differ in whether an error is logged.
enum class Failure { Statement, BodyFalse };
// The five tables that ReplaceDictionary can rewrite, one data row pair each in
// failedReplacementKeepsDictionary_data.
enum class Dictionary { Providers, Order, Favorites, Thresholds, Margins };

}  // namespace

// Registering the enums lets QTest::addColumn and QFETCH carry them as data columns.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(Dictionary)

class TestStoreProviders : public QObject
{
    Q_OBJECT

private:
    // Created in init and deleted in cleanup, which QTest runs around each test function and each
    // data row. Every store file therefore starts in a fresh empty directory.
    QTemporaryDir* dir = nullptr;
    // Handed by address to every OpenDatabase call. As a member it outlives each store opened in a
    // test, so the pointer stays valid for the store's whole life.
    int level = 2;
    // The file name is fixed inside the per-test directory, so two stores opened through this
    // helper in one test would share one file. batchWritesAcrossReopenAndStores opens its stores
    // directly for that reason.
    bool Open(DBManager& store, LogReceiver& log)
    {
        const bool ok = store.OpenDatabase(&log, &level, dir->filePath(QStringLiteral("tavo5")),
                                           QString::fromLatin1(kKey));
        log.entries.clear();  // the opening's own information entries
        return ok;
    }
    // The arrangement the choosers' tests read (see fillProvidersCache).
    void SeedChoosers(DBManager& store);

private Q_SLOTS:
    void init();
    void cleanup();

    // providers
    void providerRoundTrip();
    void updateProviderInsertsOrOverwrites();
    void addProviderDuplicateFails();
    void softDelete();
    void exclusionsOutsideTheLists();

    // the choosers' lists
    void fillProvidersCache_data();
    void fillProvidersCache();
    void fillProvidersCacheFailures_data();
    void fillProvidersCacheFailures();
    void fillProvidersCacheClosedOrWithoutCache();
    void fillProvidersCacheFromWorker();

    // order and favourites
    void orderAndFavorites_data();
    void orderAndFavorites();
    void clearsLeaveLocalTables();

    // thresholds
    void taxesFallback_data();
    void taxesFallback();
    void thresholdCutTowardZero_data();
    void thresholdCutTowardZero();
    void taxWrites();
    void taxQueriesUseProviderIndex_data();
    void taxQueriesUseProviderIndex();

    // margins
    void marginTimes_data();
    void marginTimes();
    void marginUnparsableTimes_data();
    void marginUnparsableTimes();
    void marginWrites();
    void missingMargin();

    // failures
    void closedDatabase_data();
    void closedDatabase();
    void failedReplacementKeepsDictionary_data();
    void failedReplacementKeepsDictionary();
    void failedReplacementFromWorker();
    void wholeReplacementCommits();
    void batchWritesAcrossReopenAndStores();
};

// Runs before each test function and each data row, so no store file survives from an earlier row.
void TestStoreProviders::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
}

// Deleting the QTemporaryDir removes the directory and the store files in it.
void TestStoreProviders::cleanup()
{
    delete dir;
    dir = nullptr;
}

// ---------------------------------------------------------------------------
// Providers

void TestStoreProviders::providerRoundTrip()
{
    // Each test opens its own store on the fresh file; nothing is shared between tests except the
    // level member.
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));

    Provider p = MakeProvider(1001, QStringLiteral("МТС"), 1);
    // Kopecks beyond 2^24 must not pass through single precision.
    p.MaxAmount = 100000000001.0;
    // 16777217 is 2^24 + 1, the first integer a float cannot hold; a float would round it to
    // 16777216. An equal read-back therefore shows the amounts travel at double precision or
    // better.
    p.MinAmount = 16777217.0;
    QVERIFY(store.AddProvider(p));
    // A successful write logs nothing, so any entry here would be an error.
    QVERIFY(log.entries.isEmpty());

    const Provider read = store.GetProviderByID(1001);
    // The store assigns its own positive row id on insert; the id passed in was 0.
    QVERIFY(read.ID > 0);
    CompareProviders(read, p);

    // Every flag in both states.
    Provider q = MakeProvider(1002, QStringLiteral("Билайн"), 2);
    q.CheckPayData = false;
    q.HasNoCommissionGate = true;
    q.Abandon = false;
    QVERIFY(store.AddProvider(q));
    // The second provider has every flag opposite to the first, so each flag is read back in both
    // states.
    CompareProviders(store.GetProviderByID(1002), q);
    // Concatenating the four flag columns shows their stored text: the flags are kept as
    // "true"/"false" strings, in this order: CheckPayData, Deleted, HasNoCommissionGate, Abandon.
    QCOMPARE(Strings(Column(store, QStringLiteral(
                 "SELECT [CheckPayData] || [Deleted] || [HasNoCommissionGate] || [Abandon] "
                 "FROM [Providers] WHERE [ProviderID]=1002"))),
             QStringList{QStringLiteral("falsefalsetruefalse")});

    // GetProviders returns both stored, non-deleted providers; Ids sorts them, so the read order
    // does not matter.
    QCOMPARE(Ids(store.GetProviders()), (QList<int>{1001, 1002}));

    // An id that is not stored: a default record, and no entry.
    const Provider none = store.GetProviderByID(4242);
    QVERIFY(none.Name.isEmpty());
    QCOMPARE(none.ProviderID, 0);
    QVERIFY(log.entries.isEmpty());
}

void TestStoreProviders::updateProviderInsertsOrOverwrites()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));

    Provider p = MakeProvider(7, QStringLiteral("Ростелеком"), 2);
    QVERIFY(store.UpdateProvider(p));  // not stored yet: inserted
    QCOMPARE(Count(store, QStringLiteral("[Providers]")), 1);
    // The insert path must store every field the same way AddProvider does.
    CompareProviders(store.GetProviderByID(7), p);

    // Same ProviderID 7, but every other field differs from the first record, so an update that
    // rewrote only some columns would show in the comparison.
    Provider changed(0, 7, QStringLiteral("Ростелеком ЮГ"), 3, 9, QString(), QStringLiteral("m"),
                     QStringLiteral("r"), 10, 20, 2, 1, 0.5f, 2, 3, 4.25f, 1.125f,
                     QStringLiteral("f"), false);
    QVERIFY(store.UpdateProvider(changed));
    // Still one row: an existing ProviderID is overwritten in place, not added a second time.
    QCOMPARE(Count(store, QStringLiteral("[Providers]")), 1);
    CompareProviders(store.GetProviderByID(7), changed);
    QVERIFY(log.entries.isEmpty());

    // The insert path of an update reports under AddProvider.
    Provider bad = MakeProvider(8, QString(), 1);  // no name: the column is required
    QVERIFY(!store.UpdateProvider(bad));
    // LastEntry holds the most recent log entry. Its prefix names AddProvider, not UpdateProvider,
    // and is followed by the driver's details.
    QVERIFY(store.LastEntry().text.startsWith(
        QLatin1String("Error while performing query at {AddProvider}. Details: ")));
    // Errors from the store are logged at level 2 throughout this file.
    QCOMPARE(store.LastEntry().level, 2);
}

void TestStoreProviders::addProviderDuplicateFails()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    const Provider p = MakeProvider(5, QStringLiteral("First"), 1);
    QVERIFY(store.AddProvider(p));
    // A second AddProvider with an existing ProviderID is refused by the table's uniqueness rule.
    // It must log exactly one entry whose details carry the driver's "UNIQUE" text.
    QVERIFY(!store.AddProvider(MakeProvider(5, QStringLiteral("Second"), 2)));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().level, 2);
    QVERIFY(log.entries.first().text.startsWith(
        QLatin1String("Error while performing query at {AddProvider}. Details: ")));
    QVERIFY(log.entries.first().text.contains(QLatin1String("UNIQUE")));
    // The refused write leaves the first record untouched: name "First", group 1.
    CompareProviders(store.GetProviderByID(5), p);
}

void TestStoreProviders::softDelete()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    QVERIFY(store.AddProvider(MakeProvider(1, QStringLiteral("Kept"), 1)));
    QVERIFY(store.AddProvider(MakeProvider(2, QStringLiteral("Withdrawn"), 1)));
    // A favourite row and an order row for provider 2 are written before it is withdrawn. This
    // shows that deletion hides the provider from the choosers even while those rows still point
    // at it.
    QVERIFY(store.AddFavoriteProvider(Order(2, 1), false));
    QVERIFY(store.AddProviderOrder(Order(2, 1), false));

    // Deleting only sets the Deleted flag: GetProviders drops the provider, but GetProviderByID
    // still returns it with its name and the flag set.
    QVERIFY(store.DeleteProvider(2));
    QCOMPARE(Count(store, QStringLiteral("[Providers]")), 2);  // the row stays
    QCOMPARE(Ids(store.GetProviders()), QList<int>{1});
    const Provider gone = store.GetProviderByID(2);
    QCOMPARE(gone.Name, QStringLiteral("Withdrawn"));
    QVERIFY(gone.Deleted);

    // Both the exclusive and the non-exclusive fill leave the withdrawn provider out of all three
    // lists, though its favourite and order rows remain.
    for (bool exclusive : {false, true}) {
        ProvidersCache cache;
        QVERIFY(store.FillProvidersCache(&cache, false, exclusive));
        QVERIFY(Ids(cache.favorites).isEmpty());
        QVERIFY(Ids(cache.ordered).isEmpty());
        QCOMPARE(Ids(cache.others), QList<int>{1});
    }

    // An id that is not stored: nothing changes, still a success.
    QVERIFY(store.DeleteProvider(999));
    QVERIFY(log.entries.isEmpty());

    // A refresh that brings the provider back makes it visible again.
    QVERIFY(store.UpdateProvider(MakeProvider(2, QStringLiteral("Withdrawn"), 1, false)));
    QCOMPARE(Ids(store.GetProviders()), (QList<int>{1, 2}));
    QVERIFY(!store.GetProviderByID(2).Deleted);
}

void TestStoreProviders::exclusionsOutsideTheLists()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // Provider 43 and group 13 are plain rows here: GetProviders and GetProviderByID return them
    // unchanged. Their exclusion applies only inside FillProvidersCache, as seen in SeedChoosers.
    QVERIFY(store.AddProvider(MakeProvider(43, QStringLiteral("Forty-three"), 1)));
    QVERIFY(store.AddProvider(MakeProvider(50, QStringLiteral("Goods"), 13)));
    // Group 13 and provider 43 are left out of the choosers only.
    QCOMPARE(Ids(store.GetProviders()), (QList<int>{43, 50}));
    QCOMPARE(store.GetProviderByID(43).Name, QStringLiteral("Forty-three"));
    QCOMPARE(store.GetProviderByID(50).Group, 13);
}

// ---------------------------------------------------------------------------
// The choosers' lists

void TestStoreProviders::SeedChoosers(DBManager& store)
{
    // One commit for the whole arrangement keeps the suite quick.
    QVERIFY(store.BeginTransaction());
    // Providers 1–6 in groups 1–3 are the ordinary ones. 7 is in group 13, 43 is excluded by id, 8
    // is withdrawn, and 9 is in group 99, which has no name in the store. Each tests one rule of
    // the choosers' fill.
    const struct
    {
        int id;
        int group;
        bool deleted;
    } providers[] = {
        {1, 1, false}, {2, 2, false}, {3, 1, false}, {4, 3, false}, {5, 2, false},
        {6, 1, false}, {7, 13, false}, {43, 1, false}, {8, 1, true}, {9, 99, false},
    };
    // Every provider gets the name "Provider <id>", which fillProvidersCache checks for each entry
    // it reads back.
    for (const auto& p : providers)
        QVERIFY(store.AddProvider(
            MakeProvider(p.id, QStringLiteral("Provider %1").arg(p.id), p.group, p.deleted)));
    // A provider without a group: written directly, no operation writes NULL.
    QVERIFY(Sql(store, QStringLiteral(
        "INSERT INTO [Providers] ([ProviderID], [Name], [Group], [ImageVersion], [MinAmount], "
        "[MaxAmount], [MinTax], [MinTaxPercents], [FixedTax], [MaxTaxPercents], [DefaultTax], "
        "[PayCost], [PayCostPercents], [PayCostAppend], [PaymentFields], [Deleted]) VALUES "
        "(10, 'No group', NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 'false')")));

    // The server's arrangement.
    for (const ProviderOrder& o : {Order(2, 1), Order(1, 2), Order(9, 3), Order(7, 0),
                                   Order(43, 0), Order(8, 0), Order(10, 0)})
        QVERIFY(store.AddFavoriteProvider(o, false));
    // Global order puts 4, 1, 3, 9 at sort orders 1, 3, 5, 6. Providers 1 and 9 are also global
    // favourites, so the exclusive global fill keeps only 4 and 3. The excluded providers are
    // given sort order 0 in both lists so that they would come first if they leaked through.
    for (const ProviderOrder& o : {Order(4, 1), Order(1, 3), Order(3, 5), Order(9, 6),
                                   Order(7, 0), Order(43, 0), Order(8, 0), Order(10, 0)})
        QVERIFY(store.AddProviderOrder(o, false));
    // The workstation's own arrangement.
    QVERIFY(store.AddFavoriteProvider(Order(5, 1), true));
    // Local order puts 6 (sort order 1) before 1 (sort order 2). The local favourite 5 is in no
    // local order row, so the exclusive local fill keeps both 6 and 1.
    QVERIFY(store.AddProviderOrder(Order(1, 2), true));
    QVERIFY(store.AddProviderOrder(Order(6, 1), true));
    // The whole arrangement commits at once; a failed QVERIFY above would return before this
    // commit.
    QVERIFY(store.CommitTransaction());
}

// Expected lists for each mode are derived by hand from SeedChoosers. Favourites and ordered come
// sorted by ascending sort order. In exclusive mode, "others" also drops every provider already in
// favourites or ordered: global exclusive removes 2, 1, 9, 4 and 3 and leaves (1,6) and (2,5).
void TestStoreProviders::fillProvidersCache_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<QList<int>>("favorites");
    QTest::addColumn<QList<int>>("ordered");
    // (group, provider) pairs
    QTest::addColumn<GroupedList>("others");

    using P = QPair<int, int>;
    const QList<P> everyone{P(1, 1), P(1, 3), P(1, 6), P(2, 2), P(2, 5), P(3, 4)};
    // Provider 9 (no such group) may be a favourite or ordered, never in
    // "others"; 10 (no group) is nowhere; 7 (group 13), 43 and 8 (deleted)
    // are nowhere.
    QTest::newRow("global") << false << false << QList<int>{2, 1, 9} << QList<int>{4, 1, 3, 9}
                            << everyone;
    QTest::newRow("global exclusive") << false << true << QList<int>{2, 1, 9} << QList<int>{4, 3}
                                      << QList<P>{P(1, 6), P(2, 5)};
    // A local fill reads only the local tables. The global favourites 2, 1 and 9 do not appear,
    // while "others" is the same full set as in global mode.
    QTest::newRow("local") << true << false << QList<int>{5} << QList<int>{6, 1} << everyone;
    QTest::newRow("local exclusive") << true << true << QList<int>{5} << QList<int>{6, 1}
                                     << QList<P>{P(1, 3), P(2, 2), P(3, 4)};
}

void TestStoreProviders::fillProvidersCache()
{
    QFETCH(bool, local);
    QFETCH(bool, exclusive);
    QFETCH(QList<int>, favorites);
    QFETCH(QList<int>, ordered);
    QFETCH(GroupedList, others);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedChoosers(store);

    // Stale entries are put in first, so the test also proves the fill replaces the lists instead
    // of appending to them.
    ProvidersCache cache;
    // Whatever the cache held before is replaced.
    cache.favorites.append(ProvidersCacheEntry());
    cache.others.append(ProvidersCacheEntry());
    QVERIFY(store.FillProvidersCache(&cache, local, exclusive));
    QVERIFY(log.entries.isEmpty());

    QCOMPARE(Ids(cache.favorites), favorites);
    QCOMPARE(Ids(cache.ordered), ordered);
    QVERIFY(GroupsAscending(cache.others));
    QCOMPARE(GroupedIds(cache.others), others);

    // Favourites and ordered entries carry the provider's name but no group name; only "others"
    // entries are expected to have one.
    for (const ProvidersCacheEntry& e : cache.favorites + cache.ordered) {
        QCOMPARE(e.Name, QStringLiteral("Provider %1").arg(e.ProviderID));
        QVERIFY(e.GroupName.isEmpty());
    }
    // The test never writes group names, so these come with the freshly opened store's Groups
    // table and must match it exactly.
    const QMap<int, QString> groupNames{{1, QStringLiteral("Сотовая связь")},
                                        {2, QStringLiteral("Интернет/Телефон")},
                                        {3, QStringLiteral("Кабельное ТВ")}};
    for (const ProvidersCacheEntry& e : cache.others) {
        QCOMPARE(e.Name, QStringLiteral("Provider %1").arg(e.ProviderID));
        QCOMPARE(e.GroupName, groupNames.value(e.Group));
    }
    // Provider 9's group is read although the group does not exist.
    if (favorites.contains(9)) {
        QCOMPARE(cache.favorites.at(favorites.indexOf(9)).Group, 99);
    }
}

void TestStoreProviders::fillProvidersCacheFailures_data()
{
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("favorites");
    QTest::addColumn<int>("ordered");

    // Dropping one table makes one of the three queries fail, which reveals their order:
    // favourites, then ordered, then others. With GlobalProvidersOrder dropped, the 3 favourites
    // are already filled; with Groups dropped, 3 favourites and 4 ordered are filled before the
    // failure. The expected prefixes must match the store's wording exactly.
    QTest::newRow("favourites") << "GlobalFavorites"
                                << "Error while performing query at {FillProvidersCache}. Unable "
                                   "to get favorite providers. Details: "
                                << 0 << 0;
    QTest::newRow("ordered") << "GlobalProvidersOrder"
                             << "Error while performing query at {FillProvidersCache}. Unable "
                                "get sorted providers. Details: "
                             << 3 << 0;
    QTest::newRow("others") << "Groups"
                            << "Error while performing query at {FillProvidersCache}. Unable get "
                               "other providers. Details: "
                            << 3 << 4;
}

void TestStoreProviders::fillProvidersCacheFailures()
{
    QFETCH(QString, dropped);
    QFETCH(QString, text);
    QFETCH(int, favorites);
    QFETCH(int, ordered);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedChoosers(store);
    // The drop goes through the store's own connection, so the next fill meets the missing table.
    QVERIFY(Sql(store, QStringLiteral("DROP TABLE [%1]").arg(dropped)));

    ProvidersCache cache;
    QVERIFY(!store.FillProvidersCache(&cache, false, false));
    // The lists before the failing query are filled, the ones after it empty.
    QCOMPARE(cache.favorites.size(), favorites);
    QCOMPARE(cache.ordered.size(), ordered);
    QVERIFY(cache.others.isEmpty());
    // Exactly one entry: the fill stops at the first failing query instead of trying the remaining
    // lists.
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().level, 2);
    QVERIFY2(log.entries.first().text.startsWith(text), qPrintable(log.entries.first().text));
    // The driver's "no such table" message is expected after the prefix as the details.
    QVERIFY(log.entries.first().text.contains(QLatin1String("no such table")));
}

void TestStoreProviders::fillProvidersCacheClosedOrWithoutCache()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedChoosers(store);

    // Without a cache the queries still run; nothing is kept.
    QVERIFY(store.FillProvidersCache(nullptr, false, true));

    ProvidersCache cache;
    // A full fill first, so the closed case below starts with all three lists non-empty.
    QVERIFY(store.FillProvidersCache(&cache, false, false));
    QVERIFY(!cache.favorites.isEmpty() && !cache.ordered.isEmpty() && !cache.others.isEmpty());

    QVERIFY(store.CloseDatabase());
    // On a closed store the fill fails and still empties all three lists, so callers never keep
    // stale entries after a failure.
    QVERIFY(!store.FillProvidersCache(&cache, false, false));
    QVERIFY(cache.favorites.isEmpty());
    QVERIFY(cache.ordered.isEmpty());
    QVERIFY(cache.others.isEmpty());
    QCOMPARE(store.LastEntry().text, QString::fromLatin1(kClosed));
    // Without a cache the closed store still reports failure.
    QVERIFY(!store.FillProvidersCache(nullptr, false, false));
}

void TestStoreProviders::fillProvidersCacheFromWorker()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedChoosers(store);
    ProvidersCache cache;
    // The fill runs on a thread-pool thread, not the one that opened the store. Store and cache
    // are captured by reference and only read after the future finishes. The expected lists are
    // the local exclusive ones from fillProvidersCache_data.
    QFuture<bool> future = QtConcurrent::run([&] { return store.FillProvidersCache(&cache, true, true); });
    // QTRY_VERIFY polls with the event loop running, up to its default timeout, until the worker
    // finishes.
    QTRY_VERIFY(future.isFinished());
    QVERIFY(future.result());
    QCOMPARE(Ids(cache.favorites), QList<int>{5});
    QCOMPARE(Ids(cache.ordered), (QList<int>{6, 1}));
}

// ---------------------------------------------------------------------------
// Order and favourites

namespace {

// One family of operations (order or favourites) as test steps.
struct ListOps
{
    // Each function takes the store and a local flag choosing the global or the local table. clear
    // takes no flag because the clears touch only the global tables, as clearsLeaveLocalTables
    // shows.
    std::function<QList<ProviderOrder>(DBManager&, bool)> get;
    std::function<bool(DBManager&, const ProviderOrder&, bool)> add;
    std::function<bool(DBManager&, const ProviderOrder&, bool)> update;
    std::function<bool(DBManager&, int, bool)> remove;
    std::function<bool(DBManager&)> clear;
};

// The lambdas forward to the matching store methods, so orderAndFavorites runs identical steps
// over provider order and favourites.
ListOps OpsFor(bool favorites)
{
    if (favorites)
        return {[](DBManager& s, bool l) { return s.GetFavoriteProviders(l); },
                [](DBManager& s, const ProviderOrder& o, bool l) { return s.AddFavoriteProvider(o, l); },
                [](DBManager& s, const ProviderOrder& o, bool l) { return s.UpdateFavoriteProvider(o, l); },
                [](DBManager& s, int id, bool l) { return s.DeleteFavoriteProvider(id, l); },
                [](DBManager& s) { return s.ClearFavoriteProviders(); }};
    return {[](DBManager& s, bool l) { return s.GetProvidersOrder(l); },
            [](DBManager& s, const ProviderOrder& o, bool l) { return s.AddProviderOrder(o, l); },
            [](DBManager& s, const ProviderOrder& o, bool l) { return s.UpdateProviderOrder(o, l); },
            [](DBManager& s, int id, bool l) { return s.DeleteProviderOrder(id, l); },
            [](DBManager& s) { return s.ClearProvidersOrders(); }};
}

}  // namespace

void TestStoreProviders::orderAndFavorites_data()
{
    // The table names are bracketed because Count pastes them into SQL unquoted. addName is the
    // operation name expected in the duplicate's error prefix.
    QTest::addColumn<bool>("favorites");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("otherTable");  // the same list's other copy
    QTest::addColumn<QString>("addName");

    QTest::newRow("order global") << false << false << "[GlobalProvidersOrder]"
                                  << "[LocalProvidersOrder]" << "AddProviderOrder";
    QTest::newRow("order local") << false << true << "[LocalProvidersOrder]"
                                 << "[GlobalProvidersOrder]" << "AddProviderOrder";
    QTest::newRow("favourites global") << true << false << "[GlobalFavorites]"
                                       << "[LocalFavorites]" << "AddFavoriteProvider";
    QTest::newRow("favourites local") << true << true << "[LocalFavorites]" << "[GlobalFavorites]"
                                      << "AddFavoriteProvider";
}

void TestStoreProviders::orderAndFavorites()
{
    QFETCH(bool, favorites);
    QFETCH(bool, local);
    QFETCH(QString, table);
    QFETCH(QString, otherTable);
    QFETCH(QString, addName);
    // The same script runs for all four combinations of list family and table copy.
    const ListOps ops = OpsFor(favorites);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));

    ProviderOrder first = Order(11, 3);
    first.ID = 777;  // never written
    QVERIFY(ops.add(store, first, local));
    QVERIFY(ops.add(store, Order(12, 1), local));
    QVERIFY(log.entries.isEmpty());
    // Both rows went to the chosen table, and nothing reached the other copy of the same list.
    QCOMPARE(Count(store, table), 2);
    QCOMPARE(Count(store, otherTable), 0);

    const QList<ProviderOrder> rows = ops.get(store, local);
    QCOMPARE(Ids(rows), (QList<int>{11, 12}));
    for (const ProviderOrder& o : rows) {
        // The read rows carry ids assigned by the store: positive, and never the 777 set on the
        // input.
        QVERIFY(o.ID > 0 && o.ID != 777);
        // Sort orders read back as written: provider 11 at 3, provider 12 at 1.
        QCOMPARE(o.SortOrder, o.ProviderID == 11 ? 3 : 1);
    }
    QVERIFY(ops.get(store, !local).isEmpty());

    // The same provider twice in one table.
    QVERIFY(!ops.add(store, Order(11, 9), local));
    // The rejected duplicate logs exactly one entry, prefixed with the name of the add operation.
    QCOMPARE(log.entries.size(), 1);
    QVERIFY(log.entries.first().text.startsWith(
        QStringLiteral("Error while performing query at {%1}. Details: ").arg(addName)));
    // ... but once in each copy is fine.
    QVERIFY(ops.add(store, Order(11, 9), !local));

    // The update changes the sort order of provider 11 only in the chosen table; the other copy
    // keeps its 9.
    QVERIFY(ops.update(store, Order(11, 8), local));
    QVERIFY(ops.update(store, Order(99, 8), local));  // not in the table: nothing added
    // Still two rows: the update of absent provider 99 added nothing.
    QCOMPARE(Count(store, table), 2);
    for (const ProviderOrder& o : ops.get(store, local))
        QCOMPARE(o.SortOrder, o.ProviderID == 11 ? 8 : 1);
    for (const ProviderOrder& o : ops.get(store, !local))
        QCOMPARE(o.SortOrder, 9);  // the other copy kept its own

    // Removal is by provider id and affects only the chosen copy; the other copy still holds
    // provider 11.
    QVERIFY(ops.remove(store, 11, local));
    QVERIFY(ops.remove(store, 11, local));  // already gone: still a success
    QCOMPARE(Ids(ops.get(store, local)), QList<int>{12});
    QCOMPARE(Ids(ops.get(store, !local)), QList<int>{11});
    // Still just the duplicate's entry: the updates and removes, including the no-op ones, logged
    // nothing.
    QCOMPARE(log.entries.size(), 1);
}

void TestStoreProviders::clearsLeaveLocalTables()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // One order row, one favourite row and two tax rows (provider 1 and provider 0) are written
    // into both the global and the local copy.
    for (bool local : {false, true}) {
        QVERIFY(store.AddProviderOrder(Order(1, 1), local));
        QVERIFY(store.AddFavoriteProvider(Order(1, 1), local));
        QVERIFY(store.AddTax(MakeTax(1, 100, true, 2), local));
        QVERIFY(store.AddTax(MakeTax(0, 100, true, 3), local));
    }
    QVERIFY(store.ClearProvidersOrders());
    QVERIFY(store.ClearFavoriteProviders());
    QVERIFY(store.ClearTaxes());
    // After the clears the global copies are empty, while each local copy keeps what was written
    // to it.
    QVERIFY(store.GetProvidersOrder(false).isEmpty());
    QVERIFY(store.GetFavoriteProviders(false).isEmpty());
    QVERIFY(store.GetAllTaxes().isEmpty());
    QCOMPARE(store.GetProvidersOrder(true).size(), 1);
    QCOMPARE(store.GetFavoriteProviders(true).size(), 1);
    // Two local tax rows survive; there is no reader for all local taxes, so they are counted
    // directly.
    QCOMPARE(Count(store, QStringLiteral("[LocalTaxes]")), 2);
    QVERIFY(log.entries.isEmpty());
}

// ---------------------------------------------------------------------------
// Thresholds

void TestStoreProviders::taxesFallback_data()
{
    // Each list entry adds one row for that provider id to the global or local table; 0 marks the
    // default scale. In "default scale", provider 6 has no own rows, so the three provider-0 rows
    // are returned. "local empty" shows that an empty local table does not fall back to global
    // rows, and "global ignores local" shows the reverse.
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("provider");
    QTest::addColumn<QList<int>>("globalProviders");  // one row per entry
    QTest::addColumn<QList<int>>("localProviders");
    QTest::addColumn<int>("expectedProvider");
    QTest::addColumn<int>("expectedRows");

    QTest::newRow("own scale") << false << 5 << QList<int>{5, 5, 0} << QList<int>{} << 5 << 2;
    QTest::newRow("default scale") << false << 6 << QList<int>{5, 0, 0, 0} << QList<int>{} << 0 << 3;
    QTest::newRow("neither") << false << 6 << QList<int>{5} << QList<int>{} << 0 << 0;
    QTest::newRow("local own") << true << 5 << QList<int>{5} << QList<int>{5, 0} << 5 << 1;
    // The fallback stays in the chosen table.
    QTest::newRow("local default") << true << 5 << QList<int>{5, 5} << QList<int>{0, 0} << 0 << 2;
    QTest::newRow("local empty") << true << 5 << QList<int>{5, 0} << QList<int>{} << 0 << 0;
    QTest::newRow("global ignores local") << false << 5 << QList<int>{0} << QList<int>{5} << 0 << 1;
}

void TestStoreProviders::taxesFallback()
{
    QFETCH(bool, local);
    QFETCH(int, provider);
    QFETCH(QList<int>, globalProviders);
    QFETCH(QList<int>, localProviders);
    QFETCH(int, expectedProvider);
    QFETCH(int, expectedRows);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // Added with falling thresholds: the read must sort them.
    int threshold = 1000;
    for (int id : globalProviders)
        QVERIFY(store.AddTax(MakeTax(id, threshold -= 100, true, 1.5f), false));
    threshold = 1000;
    for (int id : localProviders)
        QVERIFY(store.AddTax(MakeTax(id, threshold -= 100, false, 25), true));

    const QList<Tax> scale = store.GetTaxesForProvider(provider, local);
    QCOMPARE(scale.size(), expectedRows);
    for (int i = 0; i < scale.size(); ++i) {
        QCOMPARE(scale[i].ProviderID, expectedProvider);
        QVERIFY(scale[i].ID > 0);
        // Type is true only for global rows, so this confirms the scale was read from the chosen
        // table.
        QCOMPARE(scale[i].Type, !local);
        QCOMPARE(scale[i].Value, local ? 25.0f : 1.5f);
        // Strictly rising thresholds: the reader must sort them, since the insert order was
        // descending.
        if (i > 0)
            QVERIFY(scale[i - 1].Threshold < scale[i].Threshold);
    }
    QVERIFY(log.entries.isEmpty());
}

void TestStoreProviders::thresholdCutTowardZero_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("threshold");
    // The stored text is pasted into the SQL as a numeric literal. The read must cut toward zero
    // (150.9 gives 150, -2.5 gives -2) and saturate at the int limits rather than wrap for 1e12
    // and -1e12.
    QTest::newRow("150.9") << "150.9" << 150;
    QTest::newRow("99.9") << "99.9" << 99;
    QTest::newRow("-2.5") << "-2.5" << -2;
    QTest::newRow("whole") << "5000" << 5000;
    QTest::newRow("huge") << "1e12" << std::numeric_limits<int>::max();
    QTest::newRow("huge negative") << "-1e12" << std::numeric_limits<int>::min();
}

void TestStoreProviders::thresholdCutTowardZero()
{
    QFETCH(QString, stored);
    QFETCH(int, threshold);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // MakeTax takes an int threshold, so fractional and out-of-range thresholds can only be put in
    // by hand.
    QVERIFY(Sql(store, QStringLiteral("INSERT INTO [GlobalTaxes] ([ProviderID], [Threshold], [Type], "
                                      "[Value]) VALUES (3, %1, 'true', 1.5)")
                           .arg(stored)));
    const QList<Tax> scale = store.GetTaxesForProvider(3, false);
    QCOMPARE(scale.size(), 1);
    QCOMPARE(scale.first().Threshold, threshold);
    // GetAllTaxes must convert the threshold the same way as GetTaxesForProvider.
    QCOMPARE(store.GetAllTaxes().first().Threshold, threshold);
}

void TestStoreProviders::taxWrites()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    for (bool local : {false, true}) {
        // Provider 4 gets thresholds 100, 500 and 1000 with values 1, 5 and 10 in both tables.
        for (int t : {100, 500, 1000})
            QVERIFY(store.AddTax(MakeTax(4, t, true, t / 100.0f), local));
    }
    // The same row twice is stored twice.
    QVERIFY(store.AddTax(MakeTax(9, 100, false, 10), false));
    QVERIFY(store.AddTax(MakeTax(9, 100, false, 10), false));
    // There is no uniqueness on tax rows: the identical pair is kept as two rows.
    QCOMPARE(store.GetTaxesForProvider(9, false).size(), 2);

    // Values keep their decimals; the stored form is the text "true"/"false".
    QCOMPARE(store.GetTaxesForProvider(4, false).at(1).Value, 5.0f);
    QCOMPARE(Strings(Column(store, QStringLiteral("SELECT DISTINCT [Type] FROM [GlobalTaxes] "
                                                  "ORDER BY [Type]"))),
             (QStringList{QStringLiteral("false"), QStringLiteral("true")}));

    // An update rewrites every row of the provider in the chosen table.
    QVERIFY(store.UpdateTax(MakeTax(4, 250, false, 7.5f), false));
    const QList<Tax> updated = store.GetTaxesForProvider(4, false);
    // The update rewrites each of provider 4's three global rows to threshold 250, Type false and
    // value 7.5. It neither merges them nor adds a fourth.
    QCOMPARE(updated.size(), 3);
    for (const Tax& t : updated) {
        QCOMPARE(t.Threshold, 250);
        QCOMPARE(t.Type, false);
        QCOMPARE(t.Value, 7.5f);
    }
    // The local copy keeps its lowest threshold of 100.
    QCOMPARE(store.GetTaxesForProvider(4, true).at(0).Threshold, 100);  // the other table kept
    QVERIFY(store.UpdateTax(MakeTax(77, 1, true, 1), false));  // no rows: none gained
    QVERIFY(store.GetTaxesForProvider(77, false).isEmpty());

    // GetAllTaxes shows the server's rows only.
    QCOMPARE(store.GetAllTaxes().size(), 5);
    for (const Tax& t : store.GetAllTaxes())
        QVERIFY(t.ProviderID == 4 || t.ProviderID == 9);

    // Deleting provider 4's global rows leaves its three local rows.
    QVERIFY(store.DeleteTax(4, false));
    QVERIFY(store.GetTaxesForProvider(4, false).isEmpty());
    QCOMPARE(store.GetTaxesForProvider(4, true).size(), 3);
    QVERIFY(store.DeleteTax(4, false));  // nothing left: still a success
    QVERIFY(log.entries.isEmpty());
}

void TestStoreProviders::taxQueriesUseProviderIndex_data()
{
    QTest::addColumn<QString>("table");
    QTest::newRow("global") << "GlobalTaxes";
    QTest::newRow("local") << "LocalTaxes";
}

void TestStoreProviders::taxQueriesUseProviderIndex()
{
    QFETCH(QString, table);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // The scale read is answered from the provider index, not a table scan.
    for (const QString& statement :
         {QStringLiteral("SELECT COUNT(*) FROM [%1] WHERE [ProviderID]=5"),
          QStringLiteral("SELECT [ID], [ProviderID], [Threshold], [Type], [Value] FROM [%1] "
                         "WHERE [ProviderID]=5 ORDER BY [Threshold] ASC")}) {
        QSqlQuery query(QSqlDatabase::database(store.ConnectionName(), false));
        // In SQLite's EXPLAIN QUERY PLAN output, column 3 holds the readable detail of each step,
        // which names any index used.
        QVERIFY(query.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + statement.arg(table)));
        QStringList plan;
        while (query.next())
            plan.append(query.value(3).toString());
        // The store is expected to provide an index named IX_<table>_ProviderID on each tax table.
        // On failure the whole plan is printed.
        QVERIFY2(plan.join(QLatin1Char('\n')).contains(QStringLiteral("IX_%1_ProviderID").arg(table)),
                 qPrintable(plan.join(QLatin1Char('\n'))));
    }
}

// ---------------------------------------------------------------------------
// Margins

void TestStoreProviders::marginTimes_data()
{
    // storedStart is the text expected in the StartTime column. readStart and readEnd are what the
    // reader must return.
    QTest::addColumn<QTime>("start");
    QTest::addColumn<QTime>("end");
    QTest::addColumn<QString>("storedStart");
    QTest::addColumn<QTime>("readStart");
    QTest::addColumn<QTime>("readEnd");

    // A window over midnight is kept as it is.
    QTest::newRow("night") << QTime(22, 0) << QTime(6, 0) << "22:00:00" << QTime(22, 0)
                           << QTime(6, 0);
    QTest::newRow("whole day") << QTime(0, 0) << QTime(23, 59, 59) << "00:00:00" << QTime(0, 0)
                               << QTime(23, 59, 59);
    // Times are stored as "HH:mm:ss", so the 789 milliseconds are lost and do not come back on
    // reading.
    QTest::newRow("milliseconds dropped") << QTime(12, 34, 56, 789) << QTime(1, 2, 3) << "12:34:56"
                                          << QTime(12, 34, 56) << QTime(1, 2, 3);
    // A null time is stored as an empty string and read back as a null time.
    QTest::newRow("no window") << QTime() << QTime() << "" << QTime() << QTime();
}

void TestStoreProviders::marginTimes()
{
    QFETCH(QTime, start);
    QFETCH(QTime, end);
    QFETCH(QString, storedStart);
    QFETCH(QTime, readStart);
    QFETCH(QTime, readEnd);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // The arguments here map to the fields checked below: ID 55, provider 12, night mode on with
    // value 2.5, the window, holiday mode off with value 1.25.
    QVERIFY(store.AddPaymentMargin(PaymentMargin(55, 12, true, 2.5f, start, end, false, 1.25f)));
    QCOMPARE(Strings(Column(store, QStringLiteral("SELECT [StartTime] FROM [PaymentMargins]"))),
             QStringList{storedStart});

    PaymentMargin m = store.GetPaymentMarginForProvider(12);
    // The ID passed in, 55, is not written; the store assigns its own row id.
    QVERIFY(m.ID > 0 && m.ID != 55);
    QCOMPARE(m.ProviderID, 12);
    QVERIFY(m.NightMode);
    QCOMPARE(m.NightValue, 2.5f);
    QCOMPARE(m.StartTime, readStart);
    QCOMPARE(m.EndTime, readEnd);
    QVERIFY(!m.HolidayMode);
    QCOMPARE(m.HolidayValue, 1.25f);

    // The update path writes the times in the same form.
    QVERIFY(store.UpdatePaymentMargin(PaymentMargin(0, 12, false, 3, end, start, true, 4)));
    m = store.GetPaymentMarginForProvider(12);
    QCOMPARE(m.StartTime, readEnd);
    QCOMPARE(m.EndTime, readStart);
    QVERIFY(!m.NightMode);
    QVERIFY(m.HolidayMode);
    // Still a single margin: the update rewrote provider 12's row instead of adding one.
    QCOMPARE(store.GetPaymentsMargins().size(), 1);
    QVERIFY(log.entries.isEmpty());
}

void TestStoreProviders::marginUnparsableTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("no seconds") << "22:00";
    QTest::newRow("out of range") << "25:00:00";
    QTest::newRow("with milliseconds") << "22:00:00.000";
    QTest::newRow("words") << "night";
}

void TestStoreProviders::marginUnparsableTimes()
{
    QFETCH(QString, text);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    QSqlQuery query(QSqlDatabase::database(store.ConnectionName(), false));
    // The start text is bound as a plain value, bypassing the store's own time formatting.
    query.prepare(QStringLiteral(
        "INSERT INTO [PaymentMargins] ([ProviderID], [NightMode], [NightValue], [StartTime], "
        "[EndTime], [HolidayMode], [HolidayValue]) VALUES (1, 'true', 1, :start, '06:00:00', "
        "'false', 0)"));
    query.bindValue(QStringLiteral(":start"), text);
    QVERIFY(query.exec());
    const PaymentMargin m = store.GetPaymentMarginForProvider(1);
    QCOMPARE(m.ProviderID, 1);
    // Any text that is not exactly "HH:mm:ss" with valid values reads back as a null start, while
    // the valid end still parses: each field is converted on its own. Examples are "22:00" with no
    // seconds and "25:00:00" out of range.
    QVERIFY(m.StartTime.isNull());
    QCOMPARE(m.EndTime, QTime(6, 0));
}

void TestStoreProviders::marginWrites()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // Provider 0 is an ordinary key for margins and is stored like any other.
    const PaymentMargin first(0, 0, true, 5, QTime(23, 0), QTime(7, 0), true, 3);
    QVERIFY(store.AddPaymentMargin(first));
    // One margin per provider.
    QVERIFY(!store.AddPaymentMargin(PaymentMargin(0, 0, false, 1, QTime(1, 0), QTime(2, 0), false, 1)));
    // The refused second margin logs one entry, prefixed with AddPaymentMargin.
    QCOMPARE(log.entries.size(), 1);
    QVERIFY(log.entries.first().text.startsWith(
        QLatin1String("Error while performing query at {AddPaymentMargin}. Details: ")));
    // The first margin for provider 0 kept its night value of 5.
    QCOMPARE(store.GetPaymentMarginForProvider(0).NightValue, 5.0f);

    // Update inserts a missing margin and rewrites a stored one.
    QVERIFY(store.UpdatePaymentMargin(PaymentMargin(0, 8, true, 1, QTime(20, 0), QTime(8, 0), false, 0)));
    QVERIFY(store.UpdatePaymentMargin(PaymentMargin(0, 0, false, 9, QTime(21, 0), QTime(5, 0), false, 2)));
    // Two margins: provider 8's was added, and provider 0's was overwritten in place.
    QCOMPARE(store.GetPaymentsMargins().size(), 2);
    const PaymentMargin zero = store.GetPaymentMarginForProvider(0);
    QCOMPARE(zero.NightValue, 9.0f);
    QCOMPARE(zero.StartTime, QTime(21, 0));
    QCOMPARE(store.GetPaymentMarginForProvider(8).StartTime, QTime(20, 0));

    QVERIFY(store.DeletePaymentMargin(8));
    QVERIFY(store.DeletePaymentMargin(8));  // none left: still a success
    // A missing margin reads as a default record with ProviderID -1.
    QCOMPARE(store.GetPaymentMarginForProvider(8).ProviderID, -1);
    QVERIFY(store.ClearPaymentMargins());
    QVERIFY(store.GetPaymentsMargins().isEmpty());
    // Only the refused duplicate logged anything.
    QCOMPARE(log.entries.size(), 1);
}

void TestStoreProviders::missingMargin()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    QVERIFY(store.AddPaymentMargin(PaymentMargin(0, 0, true, 5, QTime(23, 0), QTime(7, 0), true, 3)));
    // A margin exists for provider 0, yet provider 17 gets nothing from it. Margins have no
    // provider-0 fallback, unlike the tax scales.
    const PaymentMargin m = store.GetPaymentMarginForProvider(17);
    QCOMPARE(m.ProviderID, -1);
    QVERIFY(m.StartTime.isNull());
    QVERIFY(m.EndTime.isNull());
    QVERIFY(!m.NightMode && !m.HolidayMode);
    QCOMPARE(m.NightValue, 0.0f);
    QVERIFY(log.entries.isEmpty());  // no row is no failure
}

// ---------------------------------------------------------------------------
// Failures

void TestStoreProviders::closedDatabase_data()
{
    // Each row's function returns true when the call behaved as failed: false from a writer, or an
    // empty or default result from a reader.
    QTest::addColumn<std::function<bool(DBManager&)>>("failed");
    using F = std::function<bool(DBManager&)>;
    const Provider p = MakeProvider(1, QStringLiteral("p"), 1);
    const ProviderOrder o = Order(1, 1);
    const Tax t = MakeTax(1, 1, true, 1);
    const PaymentMargin m(0, 1, true, 1, QTime(1, 0), QTime(2, 0), false, 0);

    QTest::newRow("GetProviders") << F([](DBManager& s) { return s.GetProviders().isEmpty(); });
    QTest::newRow("GetProviderByID") << F([](DBManager& s) { return s.GetProviderByID(1).Name.isEmpty(); });
    QTest::newRow("AddProvider") << F([p](DBManager& s) { return !s.AddProvider(p); });
    QTest::newRow("UpdateProvider") << F([p](DBManager& s) { return !s.UpdateProvider(p); });
    QTest::newRow("DeleteProvider") << F([](DBManager& s) { return !s.DeleteProvider(1); });
    // Each operation taking a local flag gets one row per table copy. addRow builds the row name
    // printf-style from the suffix.
    for (bool local : {false, true}) {
        const char* suffix = local ? " local" : " global";
        QTest::addRow("GetProvidersOrder%s", suffix)
            << F([local](DBManager& s) { return s.GetProvidersOrder(local).isEmpty(); });
        QTest::addRow("GetFavoriteProviders%s", suffix)
            << F([local](DBManager& s) { return s.GetFavoriteProviders(local).isEmpty(); });
        QTest::addRow("AddProviderOrder%s", suffix)
            << F([o, local](DBManager& s) { return !s.AddProviderOrder(o, local); });
        QTest::addRow("AddFavoriteProvider%s", suffix)
            << F([o, local](DBManager& s) { return !s.AddFavoriteProvider(o, local); });
        QTest::addRow("UpdateProviderOrder%s", suffix)
            << F([o, local](DBManager& s) { return !s.UpdateProviderOrder(o, local); });
        QTest::addRow("UpdateFavoriteProvider%s", suffix)
            << F([o, local](DBManager& s) { return !s.UpdateFavoriteProvider(o, local); });
        QTest::addRow("DeleteProviderOrder%s", suffix)
            << F([local](DBManager& s) { return !s.DeleteProviderOrder(1, local); });
        QTest::addRow("DeleteFavoriteProvider%s", suffix)
            << F([local](DBManager& s) { return !s.DeleteFavoriteProvider(1, local); });
        QTest::addRow("GetTaxesForProvider%s", suffix)
            << F([local](DBManager& s) { return s.GetTaxesForProvider(1, local).isEmpty(); });
        QTest::addRow("AddTax%s", suffix) << F([t, local](DBManager& s) { return !s.AddTax(t, local); });
        QTest::addRow("UpdateTax%s", suffix)
            << F([t, local](DBManager& s) { return !s.UpdateTax(t, local); });
        QTest::addRow("DeleteTax%s", suffix)
            << F([local](DBManager& s) { return !s.DeleteTax(1, local); });
    }
    QTest::newRow("ClearProvidersOrders") << F([](DBManager& s) { return !s.ClearProvidersOrders(); });
    QTest::newRow("ClearFavoriteProviders") << F([](DBManager& s) { return !s.ClearFavoriteProviders(); });
    QTest::newRow("GetAllTaxes") << F([](DBManager& s) { return s.GetAllTaxes().isEmpty(); });
    QTest::newRow("ClearTaxes") << F([](DBManager& s) { return !s.ClearTaxes(); });
    QTest::newRow("GetPaymentsMargins") << F([](DBManager& s) { return s.GetPaymentsMargins().isEmpty(); });
    // A closed store yields the same default record as a missing margin: ProviderID -1 and null
    // times.
    QTest::newRow("GetPaymentMarginForProvider") << F([](DBManager& s) {
        const PaymentMargin r = s.GetPaymentMarginForProvider(1);
        return r.ProviderID == -1 && r.StartTime.isNull() && r.EndTime.isNull();
    });
    QTest::newRow("AddPaymentMargin") << F([m](DBManager& s) { return !s.AddPaymentMargin(m); });
    QTest::newRow("UpdatePaymentMargin") << F([m](DBManager& s) { return !s.UpdatePaymentMargin(m); });
    QTest::newRow("DeletePaymentMargin") << F([](DBManager& s) { return !s.DeletePaymentMargin(1); });
    QTest::newRow("ClearPaymentMargins") << F([](DBManager& s) { return !s.ClearPaymentMargins(); });
}

void TestStoreProviders::closedDatabase()
{
    QFETCH(std::function<bool(DBManager&)>, failed);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    // Rows that a broken closed branch would find.
    QVERIFY(store.BeginTransaction());
    QVERIFY(store.AddProvider(MakeProvider(1, QStringLiteral("p"), 1)));
    QVERIFY(store.AddTax(MakeTax(1, 1, true, 1), false));
    QVERIFY(store.AddPaymentMargin(PaymentMargin(0, 1, true, 1, QTime(1, 0), QTime(2, 0), false, 0)));
    QVERIFY(store.CommitTransaction());
    QVERIFY(store.CloseDatabase());
    // Drops entries from the setup and the close, so the next count sees only the call under test.
    log.entries.clear();

    QVERIFY(failed(store));
    // Exactly one entry, at level 2, carrying the closed-database text, and the same text is left
    // in LastEntry.
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().level, 2);
    QCOMPARE(log.entries.first().text, QString::fromLatin1(kClosed));
    QCOMPARE(store.LastEntry().text, QString::fromLatin1(kClosed));
}

namespace {

// Writes the replacement of one dictionary, failing half-way as asked.
// Returns what the body of the transaction returns.
bool ReplaceDictionary(DBManager& store, Dictionary dictionary, Failure failure, int rows)
{
    // For 200 rows the failure comes at row 100. With 0 rows the loops never run, so failAt is
    // never reached and only the clear and the version update happen.
    const int failAt = rows / 2;
    // Passes an earlier failure straight through. At the chosen row it either gives up by
    // returning false or issues one store call that must fail, and that call's result becomes the
    // row's result.
    const auto inject = [&](int i, bool ok) {
        if (!ok)
            return false;
        if (i != failAt)
            return true;
        if (failure == Failure::BodyFalse)
            return false;
        // A statement that fails on its own: the dictionary's own write
        // breaking a constraint of its table.
        switch (dictionary) {
        case Dictionary::Providers: {
            Provider broken = MakeProvider(50000, QString(), 1);  // name is required
            return store.UpdateProvider(broken);
        }
        case Dictionary::Order:
            // Provider 20000 was already added at row 0 of the order loop, so adding it again is a
            // duplicate in the same table.
            return store.AddProviderOrder(Order(20000, 1), false);  // already added
        case Dictionary::Favorites:
            // Provider 20000 is already a favourite from row 0, so this is a duplicate in the
            // favourites table.
            return store.AddFavoriteProvider(Order(20000, 1), false);
        case Dictionary::Thresholds:
            // The failing write goes through ExecuteUpdateScript as raw SQL, naming only the
            // provider column.
            return store.ExecuteUpdateScript(
                QStringLiteral("INSERT INTO [GlobalTaxes] ([ProviderID]) VALUES (1)"));
        case Dictionary::Margins:
            // Provider 30000 received its margin at row 0, so a second one breaks the
            // one-margin-per-provider rule shown in marginWrites.
            return store.AddPaymentMargin(
                PaymentMargin(0, 30000, false, 0, QTime(1, 0), QTime(2, 0), false, 0));
        }
        return false;
    };

    bool ok = true;
    switch (dictionary) {
    case Dictionary::Providers:
        // The server's providers: every stored one withdrawn or rewritten.
        for (int i = 0; ok && i < rows; ++i) {
            // The first half of the rows rewrites provider ids 1 onward, covering all 40 old
            // providers; the second half adds new ids from 20000. The failure row, 100, is the
            // first new id.
            Provider p = MakeProvider(i < rows / 2 ? 1 + i : 20000 + i,
                                      QStringLiteral("New %1").arg(i), 2);
            // DeleteProvider runs only at row 0, just after provider 1 is rewritten, so a
            // completed replacement leaves provider 1 withdrawn.
            ok = inject(i, store.UpdateProvider(p) && (i != 0 || store.DeleteProvider(1)));
        }
        break;
    case Dictionary::Order:
        // Each of the other dictionaries is cleared first and then refilled. The loop condition
        // stops at the first failure, so the rows after it are never written.
        ok = store.ClearProvidersOrders();
        for (int i = 0; ok && i < rows; ++i)
            ok = inject(i, store.AddProviderOrder(Order(20000 + i, i), false));
        break;
    case Dictionary::Favorites:
        ok = store.ClearFavoriteProviders();
        for (int i = 0; ok && i < rows; ++i)
            ok = inject(i, store.AddFavoriteProvider(Order(20000 + i, i), false));
        break;
    case Dictionary::Thresholds:
        ok = store.ClearTaxes();
        for (int i = 0; ok && i < rows; ++i)
            ok = inject(i, store.AddTax(MakeTax(20000 + i, 100, true, 1), false));
        break;
    case Dictionary::Margins:
        ok = store.ClearPaymentMargins();
        for (int i = 0; ok && i < rows; ++i)
            ok = inject(i, store.AddPaymentMargin(PaymentMargin(0, 30000 + i, true, 1, QTime(22, 0),
                                                                QTime(6, 0), false, 0)));
        break;
    }
    // The version goes last, with the dictionary it describes.
    return ok && store.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 2));
}

// The old dictionaries: 40 rows of each.
void SeedOld(DBManager& store)
{
    // One transaction for the whole seed; a failed QVERIFY returns from this helper before the
    // commit.
    QVERIFY(store.BeginTransaction());
    for (int i = 1; i <= 40; ++i) {
        QVERIFY(store.AddProvider(MakeProvider(i, QStringLiteral("Old %1").arg(i), 1)));
        QVERIFY(store.AddProviderOrder(Order(i, i), false));
        // Favourite sort orders run backwards (provider 1 gets 40). Ids sorts the ids, so
        // VerifyOld still sees 1 to 40.
        QVERIFY(store.AddFavoriteProvider(Order(i, 41 - i), false));
        QVERIFY(store.AddTax(MakeTax(i, 100 * i, true, 2), false));
        QVERIFY(store.AddPaymentMargin(PaymentMargin(0, i, true, 1, QTime(23, 0), QTime(7, 0), false, 0)));
    }
    // Version 1 marks the old dictionaries; a completed replacement sets it to 2.
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 1)));
    QVERIFY(store.CommitTransaction());
}

void VerifyOld(DBManager& store)
{
    QList<int> all;
    for (int i = 1; i <= 40; ++i)
        all.append(i);
    const QList<Provider> providers = store.GetProviders();
    QCOMPARE(Ids(providers), all);
    for (const Provider& p : providers) {
        QCOMPARE(p.Name, QStringLiteral("Old %1").arg(p.ProviderID));
        QCOMPARE(p.Group, 1);
    }
    // The raw row count must also be 40, so neither extra withdrawn rows nor rows left behind by a
    // failed replacement go unnoticed behind GetProviders.
    QCOMPARE(Count(store, QStringLiteral("[Providers]")), 40);
    QCOMPARE(Ids(store.GetProvidersOrder(false)), all);
    QCOMPARE(Ids(store.GetFavoriteProviders(false)), all);
    QCOMPARE(store.GetAllTaxes().size(), 40);
    for (int i = 1; i <= 40; ++i) {
        // Each old provider keeps exactly its single threshold of 100 times its id.
        const QList<Tax> scale = store.GetTaxesForProvider(i, false);
        QCOMPARE(scale.size(), 1);
        QCOMPARE(scale.first().Threshold, 100 * i);
    }
    QCOMPARE(store.GetPaymentsMargins().size(), 40);
    // The old version 1 must survive any failed replacement.
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("providers")).Version, 1);
}

}  // namespace

void TestStoreProviders::failedReplacementKeepsDictionary_data()
{
    QTest::addColumn<Dictionary>("dictionary");
    QTest::addColumn<Failure>("failure");
    const struct
    {
        const char* name;
        Dictionary dictionary;
    } dictionaries[] = {{"providers", Dictionary::Providers},
                        {"order", Dictionary::Order},
                        {"favourites", Dictionary::Favorites},
                        {"thresholds", Dictionary::Thresholds},
                        {"margins", Dictionary::Margins}};
    // Two rows per dictionary: one where a statement fails, one where the body gives up.
    for (const auto& d : dictionaries) {
        QTest::addRow("%s, failing statement", d.name) << d.dictionary << Failure::Statement;
        QTest::addRow("%s, body gives up", d.name) << d.dictionary << Failure::BodyFalse;
    }
}

void TestStoreProviders::failedReplacementKeepsDictionary()
{
    QFETCH(Dictionary, dictionary);
    QFETCH(Failure, failure);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedOld(store);
    VerifyOld(store);

    // Entries already logged are counted so that only the replacement's own entries are compared.
    int before = log.entries.size();
    // RunInTransaction returns false when its body does, and must leave the store outside a
    // transaction afterwards.
    QVERIFY(!store.RunInTransaction([&] { return ReplaceDictionary(store, dictionary, failure, 200); }));
    QVERIFY(!store.InTransaction());
    // A failing statement says so; a body that gives up adds no error of ours.
    if (failure == Failure::Statement)
        QVERIFY(log.entries.size() > before);
    else
        QCOMPARE(log.entries.size(), before);
    // Every old row and version 1 are back: nothing written before the failure at row 100
    // survives.
    VerifyOld(store);

    // The store goes on working, and a whole replacement then goes through.
    QVERIFY(store.RunInTransaction([&] { return ReplaceDictionary(store, dictionary, Failure::Statement, 0); }));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("providers")).Version, 2);
}

void TestStoreProviders::failedReplacementFromWorker()
{
    // The dictionary refresh runs on a worker of the global pool.
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedOld(store);
    // The whole transaction runs on a pool thread. The taxes replacement fails at row 100, so &&
    // never starts the providers replacement, and only the tax rows written so far need undoing.
    QFuture<bool> future = QtConcurrent::run([&store] {
        return store.RunInTransaction([&store] {
            return ReplaceDictionary(store, Dictionary::Thresholds, Failure::Statement, 200)
                   && ReplaceDictionary(store, Dictionary::Providers, Failure::Statement, 200);
        });
    });
    QTRY_VERIFY(future.isFinished());
    QVERIFY(!future.result());
    // After the worker's rollback all old dictionaries read back unchanged from the test thread.
    VerifyOld(store);
}

void TestStoreProviders::wholeReplacementCommits()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log));
    SeedOld(store);
    QVERIFY(store.RunInTransaction([&] {
        // Taxes and provider order are replaced in one transaction, followed by the version
        // update. A failure at any step short-circuits the rest and makes the body return false.
        bool ok = store.ClearTaxes();
        for (int i = 0; ok && i < 100; ++i)
            ok = store.AddTax(MakeTax(500 + i, 10, false, 3), false);
        ok = ok && store.ClearProvidersOrders();
        for (int i = 0; ok && i < 100; ++i)
            ok = store.AddProviderOrder(Order(500 + i, i), false);
        return ok && store.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 2));
    }));
    // Exactly the 100 new rows of each table remain; all 40 old rows are gone.
    QCOMPARE(store.GetAllTaxes().size(), 100);
    QCOMPARE(store.GetProvidersOrder(false).size(), 100);
    QCOMPARE(store.GetTaxesForProvider(1, false).size(), 0);  // no own rows, no provider 0 rows
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("providers")).Version, 2);
    QVERIFY(log.entries.isEmpty());
}

void TestStoreProviders::batchWritesAcrossReopenAndStores()
{
    // Inside a transaction the row writers keep their prepared statements;
    // every row must still get its own values, a failed row must not spoil
    // the next, and nothing may leak into another store or a reopened file.
    const QString pathA = dir->filePath(QStringLiteral("a"));
    const QString pathB = dir->filePath(QStringLiteral("b"));
    LogReceiver log;
    auto store = std::make_unique<DBManager>();
    DBManager other;
    QVERIFY(store->OpenDatabase(&log, &level, pathA, QString::fromLatin1(kKey)));
    QVERIFY(other.OpenDatabase(&log, &level, pathB, QString::fromLatin1(kKey)));

    // Two rounds on the same file, with provider ids starting at 0 and then at 100. The file is
    // kept between rounds, so the counts below accumulate.
    for (int round = 0; round < 2; ++round) {
        const int base = round * 100;
        QVERIFY(store->RunInTransaction([&] {
            bool ok = true;
            for (int i = 0; i < 3; ++i) {
                // Each row's threshold, type and value differ by i, so a row written with another
                // row's values would fail the read-back checks below.
                ok = ok && store->AddTax(MakeTax(base + i, 10 * (i + 1), i % 2 == 0, 0.5f + i), false);
                ok = ok && store->AddPaymentMargin(PaymentMargin(0, base + i, i == 1, 1.0f + i,
                                                                 QTime(20 + i, 0), QTime(5 + i, 0),
                                                                 i == 2, 2.0f + i));
                // UpdateProvider inserts here, since these ids are new in each round.
                ok = ok && store->UpdateProvider(MakeProvider(base + i, QStringLiteral("P%1").arg(i), 1 + i));
                ok = ok && store->AddFavoriteProvider(Order(base + i, i), false);
                // The other store, on the same thread, in between.
                ok = ok && other.AddTax(MakeTax(900 + i, 1, true, 9), false);
            }
            // A row that fails, then one that must go through.
            const bool duplicate = store->AddFavoriteProvider(Order(base, 7), false);
            // The favourite written right after the refused one must succeed, showing a failed
            // write does not spoil the next.
            return ok && !duplicate && store->AddFavoriteProvider(Order(base + 3, 3), false);
        }));
        for (int i = 0; i < 3; ++i) {
            const QList<Tax> scale = store->GetTaxesForProvider(base + i, false);
            QCOMPARE(scale.size(), 1);
            QCOMPARE(scale.first().Threshold, 10 * (i + 1));
            QCOMPARE(scale.first().Type, i % 2 == 0);
            QCOMPARE(scale.first().Value, 0.5f + i);
            const PaymentMargin m = store->GetPaymentMarginForProvider(base + i);
            QCOMPARE(m.NightMode, i == 1);
            QCOMPARE(m.NightValue, 1.0f + i);
            QCOMPARE(m.StartTime, QTime(20 + i, 0));
            QCOMPARE(m.EndTime, QTime(5 + i, 0));
            QCOMPARE(m.HolidayMode, i == 2);
            QCOMPARE(m.HolidayValue, 2.0f + i);
            QCOMPARE(store->GetProviderByID(base + i).Group, 1 + i);
        }
        // Four favourites per round (three in the loop plus base + 3), accumulated across the
        // reopen: 4 after round 0, 8 after round 1.
        QCOMPARE(store->GetFavoriteProviders(false).size(), 4 * (round + 1));
        QCOMPARE(store->GetAllTaxes().size(), 3 * (round + 1));
        // The other store received three taxes per round with ids 900 to 902, in its own file.
        QCOMPARE(other.GetAllTaxes().size(), 3 * (round + 1));

        // A new connection (and so a new driver) for the next round.
        QVERIFY(store->CloseDatabase());
        // Reopening the same file for the next round, so the second round starts on a new
        // connection.
        QVERIFY(store->OpenDatabase(&log, &level, pathA, QString::fromLatin1(kKey)));
    }

    // A store made after another was destroyed, perhaps at the same address.
    store.reset();
    store = std::make_unique<DBManager>();
    const QString pathC = dir->filePath(QStringLiteral("c"));
    QVERIFY(store->OpenDatabase(&log, &level, pathC, QString::fromLatin1(kKey)));
    // A single write in a transaction on a new store with a new file.
    QVERIFY(store->RunInTransaction([&] { return store->AddTax(MakeTax(1, 5, true, 1), false); }));
    QCOMPARE(store->GetAllTaxes().size(), 1);
    // The other store still holds exactly its six rows: two rounds of three, with nothing added by
    // the new store.
    QCOMPARE(other.GetAllTaxes().size(), 6);
}

// Creates a QCoreApplication without GUI support and runs every private slot of the test class,
// each data row in turn.
QTEST_GUILESS_MAIN(TestStoreProviders)
#include "tst_store_providers.moc"
