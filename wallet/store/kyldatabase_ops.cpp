// The wallet database's operations: one statement each (UpdateService and
// GetServiceTaxes two), and the one-transaction store of a dictionary update.
#include "kyldatabase.h"

#include <QSqlError>
#include <QSqlQuery>

#include "sqlcipherdriver.h"

// Carries the operation to the connection's thread when called from another.
#define KYL_STORE_CARRY(failure, call)                                       \
    do {                                                                     \
        if (!carrier.IsOwnerThread())                                        \
            return Carried(failure, __func__, [&]() { return call; });       \
    } while (false)

namespace {

// Column order matters twice: placeholders are paired with these columns by position in
// kServiceValues, and GetServiceByID reads the result by index 0 ([ServiceID]) to 17
// ([PayCostAppend]).
const char kServiceColumns[] =
    "[ServiceID], [Disabled], [Title], [Group], [HasNoCommissionGate], [CheckPayData], [PaymentFields], "
    "[MinAmount], [MaxAmount], [RoundAmount], [MinTax], [MinTaxPercents], [FixedTax], [MaxTax], [DefaultTax], "
    "[PayCost], [PayCostPercents], [PayCostAppend]";

// Position i names the value for column i of kServiceColumns; the names are those BindService
// binds.
const char kServiceValues[] =
    ":serviceID, :disabled, :title, :group, :hasNoCommissionGate, :checkPayData, :paymentFields, :minAmount, "
    ":maxAmount, :roundAmount, :minTax, :minTaxPercents, :fixedTax, :maxTax, :defaultTax, :payCost, "
    ":payCostPercents, :payCostAppend";

// [ServiceID] is assigned from the same :serviceID the WHERE clause matches, so an updated row
// keeps its id.
const char kServiceAssignments[] =
    "[ServiceID]=:serviceID, [Disabled]=:disabled, [Title]=:title, [Group]=:group, "
    "[HasNoCommissionGate]=:hasNoCommissionGate, [CheckPayData]=:checkPayData, [PaymentFields]=:paymentFields, "
    "[MinAmount]=:minAmount, [MaxAmount]=:maxAmount, [RoundAmount]=:roundAmount, [MinTax]=:minTax, "
    "[MinTaxPercents]=:minTaxPercents, [FixedTax]=:fixedTax, [MaxTax]=:maxTax, [DefaultTax]=:defaultTax, "
    "[PayCost]=:payCost, [PayCostPercents]=:payCostPercents, [PayCostAppend]=:payCostAppend";

// Shared by InsertService and by StoreOn's insert.
QString InsertServiceStatement()
{
    return QStringLiteral("INSERT INTO [Services] (%1)VALUES (%2);")
        .arg(QLatin1String(kServiceColumns), QLatin1String(kServiceValues));
}

// The row must be [ServiceID], [Threshold], [Type], [Value] in that order. ReadFlag is a private
// member, so the caller passes it in as a pointer, because this free function cannot name it.
TaxForService ReadTax(const QSqlQuery& query, bool (*readFlag)(const QVariant&))
{
    TaxForService tax;
    tax.ServiceID = query.value(0).toInt();
    tax.Threshold = query.value(1).toFloat();
    tax.Type = readFlag(query.value(2));
    tax.Value = query.value(3).toFloat();
    return tax;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operation pattern

bool KylDatabase::CheckOpen(const char* name, bool plainClosedText)
{
    // plainClosedText leaves the operation name out of the text; GetAllServicesTaxes and
    // UpdateTaxForService ask for it.
    if (IsOpen())
        return true;
    Report(2, plainClosedText ? QStringLiteral("Unable to perform query, database closed")
                              : QStringLiteral("Unable to perform query at [KylCore::%1], database closed")
                                    .arg(QLatin1String(name)));
    return false;
}

bool KylDatabase::Exec(QSqlQuery& query, const char* name)
{
    // A failed statement is reported under the operation's name with the driver's error text, and
    // false goes back so the caller returns its empty value.
    if (query.exec())
        return true;
    Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                  .arg(QLatin1String(name), query.lastError().text()));
    return false;
}

bool KylDatabase::Prepare(QSqlQuery& query, const QString& statement, const char* name)
{
    if (query.prepare(statement))
        return true;
    Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                  .arg(QLatin1String(name), query.lastError().text()));
    return false;
}

bool KylDatabase::ReadFlag(const QVariant& value)
{
    // Example: "true" gives true, 1 gives true, "0" and "false" both convert to 0 and give false,
    // and a null value gives false.
    const QString text = value.toString();
    return text == QLatin1String("true") || value.toInt() != 0;
}

void KylDatabase::BindService(QSqlQuery& query, const Service& s)
{
    // Each name must match a placeholder in kServiceValues and kServiceAssignments, and the three
    // flags go through Flag as 0 or 1.
    query.bindValue(QStringLiteral(":serviceID"), s.ServiceID);
    query.bindValue(QStringLiteral(":disabled"), Flag(s.Disabled));
    query.bindValue(QStringLiteral(":title"), s.Title);
    query.bindValue(QStringLiteral(":group"), s.Group);
    query.bindValue(QStringLiteral(":hasNoCommissionGate"), Flag(s.HasNoCommissionGate));
    query.bindValue(QStringLiteral(":checkPayData"), Flag(s.CheckPayData));
    query.bindValue(QStringLiteral(":paymentFields"), s.PaymentFields);
    query.bindValue(QStringLiteral(":minAmount"), s.MinAmount);
    query.bindValue(QStringLiteral(":maxAmount"), s.MaxAmount);
    query.bindValue(QStringLiteral(":roundAmount"), s.RoundAmount);
    query.bindValue(QStringLiteral(":minTax"), s.MinTax);
    query.bindValue(QStringLiteral(":minTaxPercents"), s.MinTaxPercents);
    query.bindValue(QStringLiteral(":fixedTax"), s.FixedTax);
    query.bindValue(QStringLiteral(":maxTax"), s.MaxTax);
    query.bindValue(QStringLiteral(":defaultTax"), s.DefaultTax);
    query.bindValue(QStringLiteral(":payCost"), s.PayCost);
    query.bindValue(QStringLiteral(":payCostPercents"), s.PayCostPercents);
    query.bindValue(QStringLiteral(":payCostAppend"), s.PayCostAppend);
}

// ---------------------------------------------------------------------------
// Dictionary versions

QList<DictionaryVersion> KylDatabase::GetDictionariesVersions()
{
    // Off the connection's thread this returns the carried call's result; the empty list is
    // returned when that thread has stopped.
    KYL_STORE_CARRY(QList<DictionaryVersion>(), GetDictionariesVersions());
    // Spelled as the report texts name the operation.
    const char name[] = "GetDictionariesVersions()";
    QList<DictionaryVersion> result;
    if (!CheckOpen(name))
        return result;
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("SELECT [ID], [Name], [Version] FROM [DictionariesVersions]"), name)
        || !Exec(query, name))
        return result;
    while (query.next())
        result.append(DictionaryVersion(query.value(0).toInt(), query.value(1).toString(), query.value(2).toInt()));
    return result;
}

DictionaryVersion KylDatabase::GetDictionaryVersion(const QString& versionName)
{
    KYL_STORE_CARRY(DictionaryVersion(), GetDictionaryVersion(versionName));
    const char name[] = "GetDictionaryVersion";
    if (!CheckOpen(name))
        return DictionaryVersion();
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("SELECT [ID], [Name], [Version] FROM [DictionariesVersions] WHERE [Name]=:name"),
                 name))
        return DictionaryVersion();
    query.bindValue(QStringLiteral(":name"), versionName);
    // When no row has the name, the default DictionaryVersion is returned without any report, just
    // as after a failure.
    if (!Exec(query, name) || !query.next())
        return DictionaryVersion();
    return DictionaryVersion(query.value(0).toInt(), query.value(1).toString(), query.value(2).toInt());
}

bool KylDatabase::AddDictionaryVersion(const DictionaryVersion& version)
{
    KYL_STORE_CARRY(false, AddDictionaryVersion(version));
    const char name[] = "AddDictionaryVersion";
    if (!CheckOpen(name))
        return false;
    QSqlQuery query = NewQuery();
    // [ID] is not bound; the database assigns it.
    if (!Prepare(query, QStringLiteral("INSERT INTO [DictionariesVersions] ([Name], [Version]) VALUES (:name, :version);"),
                 name))
        return false;
    query.bindValue(QStringLiteral(":name"), version.Name);
    query.bindValue(QStringLiteral(":version"), version.Version);
    return Exec(query, name);
}

// Has no open check of its own: UpdateDictionaryVersion checks first, and StoreOn runs its own
// statement instead.
bool KylDatabase::SetDictionaryVersion(const DictionaryVersion& version)
{
    const char name[] = "UpdateDictionaryVersion";
    QSqlQuery query = NewQuery();
    // Matches by name; a name without a row changes nothing and still returns true.
    if (!Prepare(query, QStringLiteral("UPDATE [DictionariesVersions] SET [Version]=:version WHERE [Name]=:name"), name))
        return false;
    query.bindValue(QStringLiteral(":name"), version.Name);
    query.bindValue(QStringLiteral(":version"), version.Version);
    return Exec(query, name);
}

bool KylDatabase::UpdateDictionaryVersion(const DictionaryVersion& version)
{
    KYL_STORE_CARRY(false, UpdateDictionaryVersion(version));
    if (!CheckOpen("UpdateDictionaryVersion"))
        return false;
    return SetDictionaryVersion(version);
}

bool KylDatabase::DeleteDictionaryVersion(const QString& versionName)
{
    KYL_STORE_CARRY(false, DeleteDictionaryVersion(versionName));
    const char name[] = "DeleteDictionaryVersion";
    if (!CheckOpen(name))
        return false;
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("DELETE FROM [DictionariesVersions] WHERE [Name]=:name"), name))
        return false;
    query.bindValue(QStringLiteral(":name"), versionName);
    return Exec(query, name);
}

// ---------------------------------------------------------------------------
// Services

QList<ServiceSummary> KylDatabase::GetServicesSummary()
{
    KYL_STORE_CARRY(QList<ServiceSummary>(), GetServicesSummary());
    const char name[] = "GetServicesSummary()";
    QList<ServiceSummary> result;
    if (!CheckOpen(name))
        return result;
    QSqlQuery query = NewQuery();
    // The rows are read once, in order, so the query need not keep earlier rows.
    query.setForwardOnly(true);
    // The INNER JOIN leaves out any service whose group has no [Groups] row; disabled services are
    // skipped, and the rest are ordered by group id.
    if (!Prepare(query,
                 QStringLiteral("SELECT [Services].[ServiceID], [Services].[Title], [Services].[Group], [Groups].[Name] "
                                "FROM [Services] INNER JOIN [Groups] ON [Services].[Group]=[Groups].[ID] "
                                "WHERE [Services].[Disabled]=0 ORDER BY [Services].[Group] ASC"),
                 name)
        || !Exec(query, name))
        return result;
    while (query.next()) {
        ServiceSummary summary;
        summary.ServiceID = query.value(0).toInt();
        summary.Title = query.value(1).toString();
        summary.Group = query.value(2).toInt();
        summary.GroupName = query.value(3).toString();
        result.append(summary);
    }
    return result;
}

QString KylDatabase::GetServiceName(int serviceID)
{
    KYL_STORE_CARRY(QString(), GetServiceName(serviceID));
    const char name[] = "GetServiceName(int id)";
    if (!CheckOpen(name))
        return QString();
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("SELECT [Title] FROM [Services] WHERE [ServiceID]=:id"), name))
        return QString();
    query.bindValue(QStringLiteral(":id"), serviceID);
    // An unknown id gives an empty string, as a failure does.
    if (!Exec(query, name) || !query.next())
        return QString();
    return query.value(0).toString();
}

Service KylDatabase::GetServiceByID(int serviceID)
{
    KYL_STORE_CARRY(Service(), GetServiceByID(serviceID));
    const char name[] = "GetServiceByID(int id)";
    if (!CheckOpen(name))
        return Service();
    QSqlQuery query = NewQuery();
    // The columns come in kServiceColumns order, which is what indexes 0 to 17 below rely on.
    if (!Prepare(query,
                 QStringLiteral("SELECT %1 FROM [Services] WHERE [ServiceID]=:id").arg(QLatin1String(kServiceColumns)),
                 name))
        return Service();
    query.bindValue(QStringLiteral(":id"), serviceID);
    if (!Exec(query, name) || !query.next())
        return Service();
    Service s;
    s.ServiceID = query.value(0).toInt();
    s.Disabled = ReadFlag(query.value(1));
    s.Title = query.value(2).toString();
    s.Group = query.value(3).toInt();
    s.HasNoCommissionGate = ReadFlag(query.value(4));
    s.CheckPayData = ReadFlag(query.value(5));
    s.PaymentFields = query.value(6).toString();
    // Amounts and fixed costs are read as integers; the percent and the maximum and default tax
    // fields are read as floats.
    s.MinAmount = query.value(7).toInt();
    s.MaxAmount = query.value(8).toInt();
    s.RoundAmount = query.value(9).toInt();
    s.MinTax = query.value(10).toInt();
    s.MinTaxPercents = query.value(11).toFloat();
    s.FixedTax = query.value(12).toInt();
    s.MaxTax = query.value(13).toFloat();
    s.DefaultTax = query.value(14).toFloat();
    s.PayCost = query.value(15).toInt();
    s.PayCostPercents = query.value(16).toFloat();
    s.PayCostAppend = query.value(17).toInt();
    return s;
}

// Has no open check; AddService checks first, and UpsertService calls this only on an open
// connection.
bool KylDatabase::InsertService(const Service& service)
{
    const char name[] = "AddService(Service service)";
    QSqlQuery query = NewQuery();
    if (!Prepare(query, InsertServiceStatement(), name))
        return false;
    BindService(query, service);
    return Exec(query, name);
}

bool KylDatabase::AddService(const Service& service)
{
    KYL_STORE_CARRY(false, AddService(service));
    if (!CheckOpen("AddService(Service service)"))
        return false;
    return InsertService(service);
}

// Example: when the count for service 12 is 0 or cannot be read, the service is inserted; when it
// is 1 or more, every column of its row is overwritten.
bool KylDatabase::UpsertService(const Service& service)
{
    const char name[] = "UpdateService(Service service)";
    QSqlQuery count = NewQuery();
    bool exists = false;
    // A failing count is not reported: the service is inserted instead.
    if (count.prepare(QStringLiteral("SELECT COUNT(*) FROM [Services] WHERE [ServiceID]=:id"))) {
        count.bindValue(QStringLiteral(":id"), service.ServiceID);
        exists = count.exec() && count.next() && count.value(0).toInt() >= 1;
    }
    // Releases the count statement before the insert or update runs on the connection.
    count.finish();
    if (!exists)
        return InsertService(service);
    QSqlQuery query = NewQuery();
    if (!Prepare(query,
                 QStringLiteral("UPDATE [Services] SET %1 WHERE [ServiceID]=:serviceID")
                     .arg(QLatin1String(kServiceAssignments)),
                 name))
        return false;
    BindService(query, service);
    return Exec(query, name);
}

bool KylDatabase::UpdateService(const Service& service)
{
    KYL_STORE_CARRY(false, UpdateService(service));
    if (!CheckOpen("UpdateService(Service service)"))
        return false;
    return UpsertService(service);
}

bool KylDatabase::DisableService(int serviceID)
{
    KYL_STORE_CARRY(false, DisableService(serviceID));
    const char name[] = "DisableService(int serviceID)";
    if (!CheckOpen(name))
        return false;
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("UPDATE [Services] SET [Disabled]=:disabled WHERE [ServiceID]=:id"), name))
        return false;
    query.bindValue(QStringLiteral(":id"), serviceID);
    // Binds 1, which GetServicesSummary's [Disabled]=0 filter then excludes.
    query.bindValue(QStringLiteral(":disabled"), Flag(true));
    return Exec(query, name);
}

// ---------------------------------------------------------------------------
// Commission thresholds

QList<TaxForService> KylDatabase::GetAllServicesTaxes()
{
    KYL_STORE_CARRY(QList<TaxForService>(), GetAllServicesTaxes());
    const char name[] = "GetAllServicesTaxes()";
    QList<TaxForService> result;
    // Reports the closed connection with the plain text, without the operation name.
    if (!CheckOpen(name, true))
        return result;
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    if (!Prepare(query, QStringLiteral("SELECT [ServiceID], [Threshold], [Type], [Value] FROM [Taxes]"), name)
        || !Exec(query, name))
        return result;
    while (query.next())
        result.append(ReadTax(query, &KylDatabase::ReadFlag));
    return result;
}

QList<TaxForService> KylDatabase::GetServiceTaxes(int serviceID)
{
    KYL_STORE_CARRY(QList<TaxForService>(), GetServiceTaxes(serviceID));
    const char name[] = "GetServiceTaxes(int serviceID)";
    QList<TaxForService> result;
    if (!CheckOpen(name))
        return result;
    // A service without thresholds of its own takes the default scale (0).
    int scale = 0;
    {
        // Example: service 42 with three rows of its own returns those three; service 7 with none
        // returns the rows of ServiceID 0. A count that cannot be read also falls back to 0,
        // without a report.
        QSqlQuery count = NewQuery();
        if (count.prepare(QStringLiteral("SELECT COUNT(*) FROM [Taxes] WHERE [ServiceID]=:serviceID"))) {
            count.bindValue(QStringLiteral(":serviceID"), serviceID);
            if (count.exec() && count.next() && count.value(0).toInt() >= 1)
                scale = serviceID;
        }
    }
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    if (!Prepare(query,
                 QStringLiteral("SELECT [ServiceID], [Threshold], [Type], [Value] FROM [Taxes] "
                                "WHERE [ServiceID]=:serviceID ORDER BY [Threshold] ASC"),
                 name))
        return result;
    // Binds the chosen scale, not necessarily the id that was asked for.
    query.bindValue(QStringLiteral(":serviceID"), scale);
    if (!Exec(query, name))
        return result;
    while (query.next())
        result.append(ReadTax(query, &KylDatabase::ReadFlag));
    return result;
}

// name is taken as a parameter so the report texts name the operation that called this.
bool KylDatabase::InsertTax(const TaxForService& tax, const char* name)
{
    QSqlQuery query = NewQuery();
    if (!Prepare(query,
                 QStringLiteral("INSERT INTO [Taxes] ([ServiceID], [Threshold], [Type], [Value]) "
                                "VALUES (:serviceID, :threshold, :type, :value);"),
                 name))
        return false;
    query.bindValue(QStringLiteral(":serviceID"), tax.ServiceID);
    query.bindValue(QStringLiteral(":threshold"), tax.Threshold);
    // The type is stored as 0 or 1 and read back through ReadFlag.
    query.bindValue(QStringLiteral(":type"), Flag(tax.Type));
    query.bindValue(QStringLiteral(":value"), tax.Value);
    return Exec(query, name);
}

bool KylDatabase::AddTaxForService(const TaxForService& tax)
{
    KYL_STORE_CARRY(false, AddTaxForService(tax));
    const char name[] = "AddTaxForService(TaxForService tax)";
    if (!CheckOpen(name))
        return false;
    return InsertTax(tax, name);
}

bool KylDatabase::UpdateTaxForService(const TaxForService& tax)
{
    KYL_STORE_CARRY(false, UpdateTaxForService(tax));
    const char name[] = "UpdateTaxForService(TaxForService tax)";
    if (!CheckOpen(name, true))
        return false;
    QSqlQuery query = NewQuery();
    // Matches on [ServiceID] only, so every threshold row of that service receives the same
    // threshold, type and value.
    if (!Prepare(query,
                 QStringLiteral("UPDATE [Taxes] SET [Threshold]=:threshold, [Type]=:type, [Value]=:value "
                                "WHERE [ServiceID]=:serviceID"),
                 name))
        return false;
    query.bindValue(QStringLiteral(":serviceID"), tax.ServiceID);
    query.bindValue(QStringLiteral(":threshold"), tax.Threshold);
    query.bindValue(QStringLiteral(":type"), Flag(tax.Type));
    query.bindValue(QStringLiteral(":value"), tax.Value);
    return Exec(query, name);
}

bool KylDatabase::DeleteTaxForService(int serviceID)
{
    KYL_STORE_CARRY(false, DeleteTaxForService(serviceID));
    const char name[] = "DeleteTaxForService(int serviceID)";
    if (!CheckOpen(name))
        return false;
    QSqlQuery query = NewQuery();
    // Removes every threshold row of the service; afterwards GetServiceTaxes for it falls back to
    // the rows of ServiceID 0.
    if (!Prepare(query, QStringLiteral("DELETE FROM [Taxes] WHERE [ServiceID]=:serviceID"), name))
        return false;
    query.bindValue(QStringLiteral(":serviceID"), serviceID);
    return Exec(query, name);
}

bool KylDatabase::ClearServicesTaxes()
{
    KYL_STORE_CARRY(false, ClearServicesTaxes());
    const char name[] = "ClearServicesTaxes()";
    if (!CheckOpen(name))
        return false;
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("DELETE FROM [Taxes]"), name))
        return false;
    return Exec(query, name);
}

// ---------------------------------------------------------------------------
// Ids the server gave

bool KylDatabase::KeepGivenIds(const QString& kind, const QList<qint64>& ids)
{
    KYL_STORE_CARRY(false, KeepGivenIds(kind, ids));
    const char name[] = "KeepGivenIds";
    if (!CheckOpen(name))
        return false;
    // An empty list succeeds without opening a transaction.
    if (ids.isEmpty())
        return true;
    // One transaction, so either every id in the list is kept or none is.
    if (!db.transaction()) {
        Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                      .arg(QLatin1String(name), db.lastError().text()));
        return false;
    }
    QSqlQuery query = NewQuery();
    // Ids already kept are skipped without error; for example, kind "memo" with ids 5 and 5 leaves
    // a single row.
    bool kept = Prepare(query, QStringLiteral("INSERT OR IGNORE INTO [GivenIds] ([Kind], [ID]) VALUES (:kind, :id)"),
                        name);
    // The statement is prepared once and rebound for each id; the loop stops at the first failing
    // execution.
    for (int i = 0; kept && i < ids.size(); ++i) {
        query.bindValue(QStringLiteral(":kind"), kind);
        query.bindValue(QStringLiteral(":id"), ids.at(i));
        kept = Exec(query, name);
    }
    // Releases the prepared statement before the commit.
    query.finish();
    if (kept && !db.commit()) {
        Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                      .arg(QLatin1String(name), db.lastError().text()));
        kept = false;
    }
    // Reached on a failed prepare, execution or commit alike; any id inserted earlier in the list
    // is discarded.
    if (!kept)
        db.rollback();
    return kept;
}

int KylDatabase::IdGiven(const QString& kind, qint64 id)
{
    KYL_STORE_CARRY(-1, IdGiven(kind, id));
    const char name[] = "IdGiven";
    if (!CheckOpen(name))
        return -1;
    QSqlQuery query = NewQuery();
    if (!Prepare(query, QStringLiteral("SELECT COUNT(*) FROM [GivenIds] WHERE [Kind]=:kind AND [ID]=:id"), name))
        return -1;
    query.bindValue(QStringLiteral(":kind"), kind);
    query.bindValue(QStringLiteral(":id"), id);
    if (!Exec(query, name) || !query.next())
        return -1;
    // The primary key on (Kind, ID) keeps the count at 0 or 1.
    return query.value(0).toInt() > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// A dictionary update, whole or not at all

bool KylDatabase::StoreDictionaryUpdate(const KylDictionaryUpdate& update)
{
    // Not carried to the connection's thread: off that thread the store opens its own connection,
    // so a large update does not block it.
    if (!carrier.IsOwnerThread())
        return StoreOnCallingThread(update);
    const char name[] = "StoreDictionaryUpdate(KylDictionaryUpdate update)";
    if (!CheckOpen(name))
        return false;
    return StoreOn(db, update);
}

bool KylDatabase::StoreOnCallingThread(const KylDictionaryUpdate& update)
{
    const char name[] = "StoreDictionaryUpdate(KylDictionaryUpdate update)";
    QString path;
    SecretText key;
    {
        // The fields are copied under the lock, so a Close or Open published later cannot change
        // them partway through this store.
        QMutexLocker lock(&targetMutex);
        if (!targetOpen) {
            Report(2, QStringLiteral("Unable to perform query at [KylCore::%1], database closed").arg(QLatin1String(name)));
            return false;
        }
        path = targetPath;
        key = targetKey;
    }

    // Held for the whole store, which allows one off-thread store at a time. The counter makes
    // each connection name new, for example "kyl-store-1" and then "kyl-store-2" for the store
    // named "kyl".
    QMutexLocker lock(&storeMutex);
    const QString storeName = QStringLiteral("%1-store-%2").arg(connectionName).arg(++storeConnections);
    bool stored = false;
    {
        // Made in an inner scope so this object is destroyed before removeDatabase runs.
        QSqlDatabase connection = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), storeName);
        connection.setDatabaseName(path);
        QString problem;
        if (!connection.open()) {
            problem = connection.lastError().text();
        } else if (!KeyConnection(connection, key)) {
            problem = QStringLiteral("the database key was not accepted");
        }
        if (problem.isEmpty())
            stored = StoreOn(connection, update);
        else
            Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                          .arg(QLatin1String(name), problem));
        connection.close();
    }
    // The connection is removed whether or not the store succeeded.
    QSqlDatabase::removeDatabase(storeName);
    return stored;
}

bool KylDatabase::StoreOn(QSqlDatabase& connection, const KylDictionaryUpdate& update)
{
    const char name[] = "StoreDictionaryUpdate(KylDictionaryUpdate update)";
    // Shadows the member NewQuery, so every statement below runs on the given connection, whether
    // that is db or the calling thread's connection.
    const auto NewQuery = [&connection]() { return QSqlQuery(connection); };
    if (!connection.transaction()) {
        Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                      .arg(QLatin1String(name), connection.lastError().text()));
        return false;
    }
    // Returns false so that each failure path can simply return rollback().
    const auto rollback = [&connection]() {
        connection.rollback();
        return false;
    };

    // With hasServices set but an empty list, no service row is touched, yet a "service" version
    // below is still written.
    if (update.hasServices && !update.services.isEmpty()) {
        // Two statements prepared once: update the row of the same service
        // id, insert when there is none.
        QSqlQuery update_ = NewQuery();
        QSqlQuery insert = NewQuery();
        // Both statements are prepared once and rebound for each service.
        if (!Prepare(update_,
                     QStringLiteral("UPDATE [Services] SET %1 WHERE [ServiceID]=:serviceID")
                         .arg(QLatin1String(kServiceAssignments)),
                     name)
            || !Prepare(insert, InsertServiceStatement(), name))
            return rollback();
        for (const Service& service : update.services) {
            BindService(update_, service);
            if (!Exec(update_, name))
                return rollback();
            // Example: updating service 12 when it has no row affects 0 rows, and the insert below
            // adds it; when the row exists, the insert is skipped.
            if (update_.numRowsAffected() > 0)
                continue;
            BindService(insert, service);
            if (!Exec(insert, name))
                return rollback();
        }
    }

    // The whole thresholds table is replaced; hasTaxes with an empty list leaves it empty.
    if (update.hasTaxes) {
        QSqlQuery clear = NewQuery();
        if (!Prepare(clear, QStringLiteral("DELETE FROM [Taxes]"), name) || !Exec(clear, name))
            return rollback();
        if (!update.taxes.isEmpty()) {
            QSqlQuery insert = NewQuery();
            if (!Prepare(insert,
                         QStringLiteral("INSERT INTO [Taxes] ([ServiceID], [Threshold], [Type], [Value]) "
                                        "VALUES (:serviceID, :threshold, :type, :value);"),
                         name))
                return rollback();
            for (const TaxForService& tax : update.taxes) {
                insert.bindValue(QStringLiteral(":serviceID"), tax.ServiceID);
                insert.bindValue(QStringLiteral(":threshold"), tax.Threshold);
                insert.bindValue(QStringLiteral(":type"), Flag(tax.Type));
                insert.bindValue(QStringLiteral(":value"), tax.Value);
                if (!Exec(insert, name))
                    return rollback();
            }
        }
    }

    // Versions last, and only for the dictionaries stored with them.
    for (const DictionaryVersion& version : update.versions) {
        // Example: with versions "service" and "commission" but only hasServices set, only the
        // "service" row is updated; a version with any other name is never written.
        const bool stored = (version.Name == QLatin1String("service") && update.hasServices)
                            || (version.Name == QLatin1String("commission") && update.hasTaxes);
        if (!stored)
            continue;
        QSqlQuery query = NewQuery();
        // As in SetDictionaryVersion, a name without a row changes nothing and does not fail.
        if (!Prepare(query, QStringLiteral("UPDATE [DictionariesVersions] SET [Version]=:version WHERE [Name]=:name"),
                     name))
            return rollback();
        query.bindValue(QStringLiteral(":name"), version.Name);
        query.bindValue(QStringLiteral(":version"), version.Version);
        if (!Exec(query, name))
            return rollback();
    }

    // A failed commit is reported and then rolled back, so nothing of the update is kept.
    if (!connection.commit()) {
        Report(2, QStringLiteral("Error while performing query at [KylCore::%1]. Details: %2")
                      .arg(QLatin1String(name), connection.lastError().text()));
        return rollback();
    }
    return true;
}
