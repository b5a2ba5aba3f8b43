// Providers, the providers order and the favourite providers.
//
// The order and the favourites exist twice: the Global tables hold the
// server's dictionary (emptied and refilled by each update), the Local tables
// the workstation's own lists, which no clear operation touches. `local`
// picks the Local table. The table names below are fixed texts chosen by that
// flag; nothing from outside ever reaches the statement text.
//
// A provider is deleted softly: its row stays (stored payments still name it)
// and only the lists leave it out.

#include "core/store/dbmanager.h"
#include "core/store/dbmanager_batchquery.h"

using KestrumStoreBatch::BatchQuery;

namespace {

// The flag alone picks one of two fixed bracketed names, so the result can be placed into
// statement text with arg(); every other value reaches the statements only through bound
// placeholders.
QString OrderTable(bool local)
{
    return local ? QStringLiteral("[LocalProvidersOrder]") : QStringLiteral("[GlobalProvidersOrder]");
}

QString FavoritesTable(bool local)
{
    return local ? QStringLiteral("[LocalFavorites]") : QStringLiteral("[GlobalFavorites]");
}

// The same tables without brackets, for the statements that bracket them
// themselves.
QString OrderName(bool local)
{
    return local ? QStringLiteral("LocalProvidersOrder") : QStringLiteral("GlobalProvidersOrder");
}

QString FavoritesName(bool local)
{
    return local ? QStringLiteral("LocalFavorites") : QStringLiteral("GlobalFavorites");
}

// A Providers row read by position, in the table's column order (MaxTax is
// the last column in new and upgraded files alike). NULL reads as 0 or "".
Provider ReadProvider(const QSqlQuery& query)
{
    // Columns are read by index, so SELECT * callers depend on the physical column order; a column
    // added anywhere but the end would shift every later field.
    Provider p;
    p.ID = query.value(0).toInt();
    p.ProviderID = query.value(1).toInt();
    p.Name = query.value(2).toString();
    p.Group = query.value(3).toInt();
    p.ImageVersion = query.value(4).toInt();
    p.SupportPhone = query.value(5).toString();
    p.Message = query.value(6).toString();
    p.ReceiptMessage = query.value(7).toString();
    // The amount limits are read as double and the percentages as float, the same types
    // BindProvider binds for those fields.
    p.MinAmount = query.value(8).toDouble();
    p.MaxAmount = query.value(9).toDouble();
    p.RoundAmount = query.value(10).toInt();
    p.MinTax = query.value(11).toInt();
    p.MinTaxPercents = query.value(12).toFloat();
    p.FixedTax = query.value(13).toInt();
    p.MaxTaxPercents = query.value(14).toFloat();
    p.DefaultTax = query.value(15).toFloat();
    p.PayCost = query.value(16).toInt();
    p.PayCostPercents = query.value(17).toFloat();
    p.PayCostAppend = query.value(18).toInt();
    p.PaymentFields = query.value(19).toString();
    // The four flags go through ReadBool, the counterpart of BoolValue used when binding, since
    // the column can hold either the text the list queries test against or the number
    // DeleteProvider writes.
    p.CheckPayData = DBManager::ReadBool(query.value(20));
    p.Deleted = DBManager::ReadBool(query.value(21));
    p.HasNoCommissionGate = DBManager::ReadBool(query.value(22));
    p.Abandon = DBManager::ReadBool(query.value(23));
    // MaxTax is read last by index although BindProvider binds it among the tax fields; binding is
    // by name, so only the reads depend on position.
    p.MaxTax = query.value(24).toInt();
    return p;
}

// Binds every field but ID to the placeholder of its name. The amount
// limits are kopecks and keep double precision.
void BindProvider(QSqlQuery& query, const Provider& p)
{
    // ProviderID is bound here as well, and UpdateProvider's WHERE clause uses that same
    // placeholder as its key.
    query.bindValue(QStringLiteral(":providerID"), p.ProviderID);
    query.bindValue(QStringLiteral(":name"), p.Name);
    query.bindValue(QStringLiteral(":group"), p.Group);
    query.bindValue(QStringLiteral(":imageVersion"), p.ImageVersion);
    query.bindValue(QStringLiteral(":supportPhone"), p.SupportPhone);
    query.bindValue(QStringLiteral(":message"), p.Message);
    query.bindValue(QStringLiteral(":receiptMessage"), p.ReceiptMessage);
    query.bindValue(QStringLiteral(":minAmount"), p.MinAmount);
    query.bindValue(QStringLiteral(":maxAmount"), p.MaxAmount);
    query.bindValue(QStringLiteral(":roundAmount"), p.RoundAmount);
    query.bindValue(QStringLiteral(":minTax"), p.MinTax);
    query.bindValue(QStringLiteral(":minTaxPercents"), p.MinTaxPercents);
    query.bindValue(QStringLiteral(":fixedTax"), p.FixedTax);
    query.bindValue(QStringLiteral(":maxTax"), p.MaxTax);
    query.bindValue(QStringLiteral(":maxTaxPercents"), p.MaxTaxPercents);
    query.bindValue(QStringLiteral(":defaultTax"), p.DefaultTax);
    query.bindValue(QStringLiteral(":payCost"), p.PayCost);
    query.bindValue(QStringLiteral(":payCostPercents"), p.PayCostPercents);
    query.bindValue(QStringLiteral(":payCostAppend"), p.PayCostAppend);
    query.bindValue(QStringLiteral(":paymentFields"), p.PaymentFields);
    // Flags are written through BoolValue so that ReadBool can read them back into the bool
    // fields.
    query.bindValue(QStringLiteral(":checkPayData"), DBManager::BoolValue(p.CheckPayData));
    query.bindValue(QStringLiteral(":deleted"), DBManager::BoolValue(p.Deleted));
    query.bindValue(QStringLiteral(":hasNoCommissionGate"),
                    DBManager::BoolValue(p.HasNoCommissionGate));
    query.bindValue(QStringLiteral(":abandon"), DBManager::BoolValue(p.Abandon));
}

ProviderOrder ReadOrder(const QSqlQuery& query)
{
    // Columns 0 to 2 of SELECT * on an order or favourites table: ID, ProviderID, SortOrder.
    ProviderOrder order;
    order.ID = query.value(0).toInt();
    order.ProviderID = query.value(1).toInt();
    order.SortOrder = query.value(2).toInt();
    return order;
}

ProvidersCacheEntry ReadCacheEntry(const QSqlQuery& query, bool withGroupName)
{
    // Column 3 differs by query: SortOrder in the favourites query, the order table's ProviderID
    // in the ordered one, the group's name in the others query; only the last asks for it through
    // withGroupName.
    ProvidersCacheEntry entry;
    entry.ProviderID = query.value(0).toInt();
    entry.Name = query.value(1).toString();
    entry.Group = query.value(2).toInt();
    if (withGroupName)
        entry.GroupName = query.value(3).toString();
    return entry;
}

}  // namespace

// ---------------------------------------------------------------------------
// The choosers' lists

bool DBManager::FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive)
{
    KESTRUM_STORE_CARRY(false, FillProvidersCache(cache, local, exclusive));
    // Every caller passes a cache; without one the queries still run (their
    // failures are reported) into a cache of our own that goes with the call.
    ProvidersCache own;
    ProvidersCache* const target = cache ? cache : &own;
    // The lists are emptied before the open check, so a closed database leaves all three empty,
    // and a failing query leaves the lists filled up to the failed step and the rest empty.
    target->favorites.clear();
    target->ordered.clear();
    target->others.clear();
    if (!CheckOpen())
        return false;

    const QString favorites = FavoritesName(local);
    const QString order = OrderName(local);
    // Reports the statement's error and yields false, so each failure point can return its result
    // directly.
    const auto failed = [this](const QSqlQuery& query, const char* what) {
        Report(2, QStringLiteral("Error while performing query at {FillProvidersCache}. %1. "
                                 "Details: %2")
                      .arg(QString::fromLatin1(what), ErrorText(query.lastError())));
        return false;
    };

    QSqlQuery query = NewQuery();
    // Favourites are the providers listed in the favourites table that are not soft-deleted, not
    // in group 13 and not ID 43, in that table's SortOrder; the same three exclusions recur in
    // every query below.
    if (!query.exec(QStringLiteral(
            "SELECT [Providers].[ProviderID], [Providers].[Name], [Providers].[Group], "
            "[%1].[SortOrder] FROM [Providers], [%1] WHERE [Providers].[ProviderID]=[%1].[ProviderID] "
            "AND [Providers].[Deleted]='false' AND [Providers].[Group]<>13 AND "
            "[Providers].[ProviderID]<>43 ORDER BY [%1].[SortOrder]")
                        .arg(favorites)))
        return failed(query, "Unable to get favorite providers");
    while (query.next())
        target->favorites.append(ReadCacheEntry(query, false));
    // finish() drops the result set before the same QSqlQuery object runs the next statement.
    query.finish();

    // With exclusive, a provider appears in at most one list. Example: providers 1, 2, 3,
    // favourites {1}, order {1, 2}: exclusive gives favourites [1], ordered [2], others [3];
    // without it ordered is [1, 2] and others [1, 2, 3].
    const QString orderedStatement =
        exclusive
            ? QStringLiteral(
                  "SELECT [Providers].[ProviderID], [Providers].[Name], [Providers].[Group], "
                  "[%1].[ProviderID], [%1].[SortOrder] FROM [Providers] INNER JOIN [%1] ON "
                  "[Providers].[ProviderID]=[%1].[ProviderID] WHERE [Providers].[Deleted]='false' "
                  "AND [Providers].[Group]<>13 AND [Providers].[ProviderID]<>43 AND "
                  "[Providers].[ProviderID] NOT IN (SELECT [%2].[ProviderID] FROM [%2]) ORDER BY "
                  "[%1].[SortOrder] ASC")
                  .arg(order, favorites)
            : QStringLiteral(
                  "SELECT [Providers].[ProviderID], [Providers].[Name], [Providers].[Group], "
                  "[%1].[ProviderID], [%1].[SortOrder] FROM [Providers] INNER JOIN [%1] ON "
                  "[Providers].[ProviderID]=[%1].[ProviderID] WHERE [Providers].[Deleted]='false' "
                  "AND [Providers].[Group]<>13 AND [Providers].[ProviderID]<>43 ORDER BY "
                  "[%1].[SortOrder] ASC")
                  .arg(order);
    if (!query.exec(orderedStatement))
        return failed(query, "Unable get sorted providers");
    while (query.next())
        target->ordered.append(ReadCacheEntry(query, false));
    query.finish();

    // Others come from an inner join with Groups, so a provider whose Group has no Groups row is
    // left out of this list in both modes; rows sort by group number only, so the order within a
    // group is whatever the database returns.
    const QString othersStatement =
        exclusive
            ? QStringLiteral(
                  "SELECT [Providers].[ProviderID], [Providers].[Name], [Providers].[Group], "
                  "[Groups].[Name] FROM [Providers]INNER JOIN [Groups] ON "
                  "[Providers].[Group]=[Groups].[ID]WHERE [Providers].[Deleted]='false' AND "
                  "[Providers].[Group]<>13 AND [Providers].[ProviderID]<>43 AND [ProviderID] NOT "
                  "IN(SELECT [%1].[ProviderID] FROM [%1]) AND [Providers].[ProviderID] NOT "
                  "IN(SELECT [%2].[ProviderID] FROM [%2]) ORDER BY [Providers].[Group] ASC")
                  .arg(favorites, order)
            : QStringLiteral(
                  "SELECT [Providers].[ProviderID], [Providers].[Name], [Providers].[Group], "
                  "[Groups].[Name] FROM [Providers] INNER JOIN [Groups] ON "
                  "[Providers].[Group]=[Groups].[ID] WHERE [Providers].[Deleted]='false' AND "
                  "[Providers].[Group]<>13 AND [Providers].[ProviderID]<>43 ORDER BY "
                  "[Providers].[Group] ASC");
    if (!query.exec(othersStatement))
        return failed(query, "Unable get other providers");
    while (query.next())
        target->others.append(ReadCacheEntry(query, true));
    // The last result set is released when query is destroyed on return.
    return true;
}

// ---------------------------------------------------------------------------
// Providers

QList<Provider> DBManager::GetProviders()
{
    KESTRUM_STORE_CARRY(QList<Provider>(), GetProviders());
    // Soft-deleted providers are left out; an empty list also results when the database is closed
    // or the statement fails, and the caller cannot tell these cases apart.
    QList<Provider> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QStringLiteral("SELECT * FROM [Providers] WHERE [Deleted]='false'"),
                    "GetProviders"))
        return result;
    while (query.next())
        result.append(ReadProvider(query));
    return result;
}

Provider DBManager::GetProviderByID(int providerID)
{
    KESTRUM_STORE_CARRY(Provider(), GetProviderByID(providerID));
    if (!CheckOpen())
        return Provider();
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT * FROM [Providers] WHERE [ProviderID]=:id"));
    query.bindValue(QStringLiteral(":id"), providerID);
    // Deleted providers are returned too: a stored payment still names its provider.
    if (!Exec(query, "GetProviderByID") || !query.next())
        return Provider();
    // If several rows share the ProviderID, only the first row the database returns is used.
    return ReadProvider(query);
}

bool DBManager::AddProvider(const Provider& provider)
{
    KESTRUM_STORE_CARRY(false, AddProvider(provider));
    if (!CheckOpen())
        return false;
    std::optional<QSqlQuery> fresh;
    // The statement names every column but ID, and BindProvider binds each placeholder by name, so
    // the column order here need not match ReadProvider's.
    QSqlQuery& query = BatchQuery(this, fresh, QStringLiteral(
        "INSERT INTO [Providers] ([ProviderID], [Name], [Group], [ImageVersion], [SupportPhone], "
        "[Message], [ReceiptMessage], [MinAmount],[MaxAmount], [RoundAmount], [MinTax], "
        "[MinTaxPercents], [FixedTax], [MaxTax], [MaxTaxPercents], [DefaultTax], [PayCost], "
        "[PayCostPercents], [PayCostAppend], [PaymentFields], [CheckPayData], [Deleted], "
        "[HasNoCommissionGate], [Abandon])VALUES (:providerID, :name, :group, :imageVersion, "
        ":supportPhone, :message, :receiptMessage, :minAmount,:maxAmount, :roundAmount, :minTax, "
        ":minTaxPercents, :fixedTax, :maxTax, :maxTaxPercents, :defaultTax, :payCost, "
        ":payCostPercents, :payCostAppend, :paymentFields, :checkPayData, :deleted, "
        ":hasNoCommissionGate, :abandon);"));
    BindProvider(query, provider);
    const bool ok = Exec(query, "AddProvider");
    // finish() releases the statement whether execution succeeded or not; the outcome is kept in
    // ok first.
    query.finish();
    return ok;
}

bool DBManager::UpdateProvider(const Provider& provider)
{
    KESTRUM_STORE_CARRY(false, UpdateProvider(provider));
    if (!CheckOpen())
        return false;
    // This is an upsert keyed by ProviderID: a count of zero, or a count that cannot be read,
    // sends the provider to AddProvider.
    std::optional<QSqlQuery> freshCount;
    QSqlQuery& count = BatchQuery(
        this, freshCount, QStringLiteral("SELECT COUNT(*) FROM [Providers] WHERE [ProviderID]=:id"));
    count.bindValue(QStringLiteral(":id"), provider.ProviderID);
    // A count that fails is not reported: the insert below then reports
    // whatever is wrong under AddProvider.
    const bool stored = count.exec() && count.next() && count.value(0).toLongLong() != 0;
    // The count statement is finished before the insert or update below runs.
    count.finish();
    if (!stored)
        return AddProvider(provider);

    std::optional<QSqlQuery> fresh;
    // Every field is overwritten, Deleted included, so updating a soft-deleted provider with
    // Deleted false brings it back into the lists; every row with that ProviderID is changed.
    QSqlQuery& query = BatchQuery(this, fresh, QStringLiteral(
        "UPDATE [Providers] SET [Name]=:name, [Group]=:group, [ImageVersion]=:imageVersion, "
        "[SupportPhone]=:supportPhone, [Message]=:message, [ReceiptMessage]=:receiptMessage, "
        "[MinAmount]=:minAmount, [MaxAmount]=:maxAmount, [RoundAmount]=:roundAmount, "
        "[MinTax]=:minTax, [MinTaxPercents]=:minTaxPercents, [FixedTax]=:fixedTax, "
        "[MaxTax]=:maxTax, [MaxTaxPercents]=:maxTaxPercents,  [DefaultTax]=:defaultTax, "
        "[PayCost]=:payCost, [PayCostPercents]=:payCostPercents, [PayCostAppend]=:payCostAppend, "
        "[PaymentFields]=:paymentFields, [CheckPayData]=:checkPayData, [Deleted]=:deleted, "
        "[HasNoCommissionGate]=:hasNoCommissionGate, [Abandon]=:abandon WHERE "
        "[ProviderID]=:providerID"));
    BindProvider(query, provider);
    const bool ok = Exec(query, "UpdateProvider");
    query.finish();
    return ok;
}

bool DBManager::DeleteProvider(int providerID)
{
    KESTRUM_STORE_CARRY(false, DeleteProvider(providerID));
    if (!CheckOpen())
        return false;
    // Only the Providers row is marked; its order and favourites rows stay, and GetProvidersOrder
    // and GetFavoriteProviders still return them, while FillProvidersCache drops them through its
    // Deleted test.
    QSqlQuery query = NewQuery();
    // The number 1 reads back as true and fails every [Deleted]='false' test.
    query.prepare(QStringLiteral("UPDATE [Providers] SET [Deleted]=1 WHERE [ProviderID]=:providerID"));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    return Exec(query, "DeleteProvider");
}

// ---------------------------------------------------------------------------
// Providers order and favourite providers

namespace {

// The statements shared by the order and the favourites; %1 is the table.
const char kListSelect[] = "SELECT * FROM %1";
// ID is not named, and the order and favourites tables share the columns ProviderID and SortOrder,
// so one text serves all four tables.
const char kListInsert[] =
    "INSERT INTO %1 ([ProviderID], [SortOrder]) VALUES (:providerID, :sortOrder);";
// Keyed by ProviderID, not ID: every row of that provider in the table gets the new SortOrder.
const char kListUpdate[] = "UPDATE %1 SET [SortOrder]=:sortOrder WHERE [ProviderID]=:providerID";
const char kListDelete[] = "DELETE FROM %1 WHERE [ProviderID]=:providerID";

QString ListStatement(const char* statement, const QString& table)
{
    // arg() replaces %1 with the fixed table name; the statements are plain ASCII, so fromLatin1
    // keeps them unchanged.
    return QString::fromLatin1(statement).arg(table);
}

// The row inserts of the lists, made once per table: a dictionary stores one
// row per provider, and the statement is not formatted again for each.
const QString& OrderInsert(bool local)
{
    // Function-local statics are initialised once, on first call, and that initialisation is
    // thread-safe in C++; the returned references stay valid for the rest of the program.
    static const QString global = ListStatement(kListInsert, OrderTable(false));
    static const QString localTable = ListStatement(kListInsert, OrderTable(true));
    return local ? localTable : global;
}

const QString& FavoritesInsert(bool local)
{
    static const QString global = ListStatement(kListInsert, FavoritesTable(false));
    static const QString localTable = ListStatement(kListInsert, FavoritesTable(true));
    return local ? localTable : global;
}

}  // namespace

QList<ProviderOrder> DBManager::GetProvidersOrder(bool local)
{
    KESTRUM_STORE_CARRY(QList<ProviderOrder>(), GetProvidersOrder(local));
    QList<ProviderOrder> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    // There is no ORDER BY: rows come in the database's order, so callers that need the display
    // order must sort by SortOrder themselves.
    if (!ExecDirect(query, ListStatement(kListSelect, OrderTable(local)), "GetProvidersOrder"))
        return result;
    while (query.next())
        result.append(ReadOrder(query));
    return result;
}

QList<ProviderOrder> DBManager::GetFavoriteProviders(bool local)
{
    KESTRUM_STORE_CARRY(QList<ProviderOrder>(), GetFavoriteProviders(local));
    QList<ProviderOrder> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    // The favourites table is read with the same three columns as the order, through ReadOrder,
    // and likewise without ordering.
    if (!ExecDirect(query, ListStatement(kListSelect, FavoritesTable(local)),
                    "GetFavoriteProviders"))
        return result;
    while (query.next())
        result.append(ReadOrder(query));
    return result;
}

bool DBManager::AddProviderOrder(const ProviderOrder& order, bool local)
{
    KESTRUM_STORE_CARRY(false, AddProviderOrder(order, local));
    if (!CheckOpen())
        return false;
    std::optional<QSqlQuery> fresh;
    // Nothing here checks for an existing row of the provider; changing a position goes through
    // UpdateProviderOrder, which matches by ProviderID.
    QSqlQuery& query = BatchQuery(this, fresh, OrderInsert(local));
    query.bindValue(QStringLiteral(":providerID"), order.ProviderID);
    query.bindValue(QStringLiteral(":sortOrder"), order.SortOrder);
    const bool ok = Exec(query, "AddProviderOrder");
    query.finish();
    return ok;
}

bool DBManager::AddFavoriteProvider(const ProviderOrder& order, bool local)
{
    KESTRUM_STORE_CARRY(false, AddFavoriteProvider(order, local));
    if (!CheckOpen())
        return false;
    std::optional<QSqlQuery> fresh;
    // As with the order, a second call for the same provider is not checked against existing rows
    // here.
    QSqlQuery& query = BatchQuery(this, fresh, FavoritesInsert(local));
    query.bindValue(QStringLiteral(":providerID"), order.ProviderID);
    query.bindValue(QStringLiteral(":sortOrder"), order.SortOrder);
    const bool ok = Exec(query, "AddFavoriteProvider");
    query.finish();
    return ok;
}

bool DBManager::UpdateProviderOrder(const ProviderOrder& order, bool local)
{
    KESTRUM_STORE_CARRY(false, UpdateProviderOrder(order, local));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // The update statement is formatted and prepared on each call, unlike the inserts, whose text
    // is built once.
    query.prepare(ListStatement(kListUpdate, OrderTable(local)));
    query.bindValue(QStringLiteral(":sortOrder"), order.SortOrder);
    query.bindValue(QStringLiteral(":providerID"), order.ProviderID);
    return Exec(query, "UpdateProviderOrder");
}

bool DBManager::UpdateFavoriteProvider(const ProviderOrder& order, bool local)
{
    KESTRUM_STORE_CARRY(false, UpdateFavoriteProvider(order, local));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(ListStatement(kListUpdate, FavoritesTable(local)));
    query.bindValue(QStringLiteral(":sortOrder"), order.SortOrder);
    query.bindValue(QStringLiteral(":providerID"), order.ProviderID);
    return Exec(query, "UpdateFavoriteProvider");
}

bool DBManager::DeleteProviderOrder(int providerID, bool local)
{
    KESTRUM_STORE_CARRY(false, DeleteProviderOrder(providerID, local));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Removes every row of the provider from the chosen table; the Providers row itself is not
    // touched.
    query.prepare(ListStatement(kListDelete, OrderTable(local)));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    return Exec(query, "DeleteProviderOrder");
}

bool DBManager::ClearProvidersOrders()
{
    KESTRUM_STORE_CARRY(false, ClearProvidersOrders());
    if (!CheckOpen())
        return false;
    // The server's list only: the workstation's own order stays.
    QSqlQuery query = NewQuery();
    // There is no local counterpart: Local rows leave only through DeleteProviderOrder, one
    // provider at a time.
    return ExecDirect(query, QStringLiteral("DELETE FROM [GlobalProvidersOrder]"),
                      "ClearProvidersOrders");
}

bool DBManager::DeleteFavoriteProvider(int providerID, bool local)
{
    KESTRUM_STORE_CARRY(false, DeleteFavoriteProvider(providerID, local));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Removes every favourites row of the provider from the chosen table, leaving its order rows
    // and Providers row in place.
    query.prepare(ListStatement(kListDelete, FavoritesTable(local)));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    return Exec(query, "DeleteFavoriteProvider");
}

bool DBManager::ClearFavoriteProviders()
{
    KESTRUM_STORE_CARRY(false, ClearFavoriteProviders());
    if (!CheckOpen())
        return false;
    // The server's list only: the workstation's own favourites stay.
    QSqlQuery query = NewQuery();
    // No local flag here: Local favourites leave only through DeleteFavoriteProvider.
    return ExecDirect(query, QStringLiteral("DELETE FROM [GlobalFavorites]"),
                      "ClearFavoriteProviders");
}
