#ifndef KYLDATABASE_H
#define KYLDATABASE_H

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

#include "common/records_wallet.h"
#include "common/secretmemory.h"
#include "common/threadcarrier.h"

// The wallet's encrypted services database: one SQLCipher file, one
// connection (named "kyl"), owned by the thread that opened it. Every outcome
// is handed to the reporter as (level, text); the owner keeps it as its last
// result and writes it to the wallet log.
//
// Every operation follows one course: a closed connection gives the level-2
// line "Unable to perform query at [KylCore::Name], database closed" and the
// empty value; a failed statement gives "Error while performing query at
// [KylCore::Name]. Details: %1" and the empty value. Booleans are bound as the
// integers 0 and 1 by the database itself, whatever the driver does with
// bools.
//
// Threads: an operation called off the connection's thread is carried over
// to it and the caller waits for the result (see ThreadCarrier); when that
// thread no longer runs events the caller gets the empty value.
class KylDatabase : public QObject
{
    Q_OBJECT

public:
    using Reporter = std::function<void(int level, const QString& text)>;

    explicit KylDatabase(Reporter reporter, QObject* parent = nullptr);
    ~KylDatabase() override;

    // Opens the file at `path`, or creates it with the structure script
    // ":/rc/kyl.sql" when it is missing. The key (never logged) is applied
    // as the connection's first statement; a key the driver refuses or that
    // does not open an existing file fails the open. A creation is one
    // transaction: when it fails no file is left.
    bool Open(const QString& path, const QString& key);
    void Close();
    bool IsOpen() const;

    bool ExecuteSqlScript(const QString& script);
    QList<DictionaryVersion> GetDictionariesVersions();
    DictionaryVersion GetDictionaryVersion(const QString& name);
    bool AddDictionaryVersion(const DictionaryVersion& version);
    bool UpdateDictionaryVersion(const DictionaryVersion& version);
    bool DeleteDictionaryVersion(const QString& name);
    QList<ServiceSummary> GetServicesSummary();
    QString GetServiceName(int serviceID);
    Service GetServiceByID(int serviceID);
    bool AddService(const Service& service);
    bool UpdateService(const Service& service);
    bool DisableService(int serviceID);
    QList<TaxForService> GetAllServicesTaxes();
    QList<TaxForService> GetServiceTaxes(int serviceID);
    bool AddTaxForService(const TaxForService& tax);
    bool UpdateTaxForService(const TaxForService& tax);
    bool DeleteTaxForService(int serviceID);
    bool ClearServicesTaxes();
    // Stores a parsed dictionary update in one transaction (see
    // KylDictionaryUpdate); on any failure nothing of it is stored. Called off
    // the connection's thread, it stores through a connection of the
    // calling thread (opened for the call, one store at a time), so a large
    // update never holds up the connection's thread.
    bool StoreDictionaryUpdate(const KylDictionaryUpdate& update);

    // The ids the wallet server gave in its answers, by kind ("payment",
    // "memo"), kept for good: no later answer proves another request with
    // one of them, in this session, a later one or after a restart. Kept in
    // one transaction; false when they could not be kept.
    bool KeepGivenIds(const QString& kind, const QList<qint64>& ids);
    // Whether `id` of `kind` was kept: 1 yes, 0 no, -1 the store cannot tell.
    int IdGiven(const QString& kind, qint64 id);

    // The connection's Qt name ("kyl" for the first store of the process).
    QString ConnectionName() const { return connectionName; }

    // The structure script a new file is built from (tests point it elsewhere).
    void SetStructureScript(const QString& path) { structureScript = path; }

    // Splits a script at every ';' and drops the blank pieces; the others are
    // kept unchanged (untrimmed).
    static QStringList SplitScript(const QString& script);

private:
    void Report(int level, const QString& text) const;

    // Runs fn on the connection's thread; when it cannot run there, reports
    // that and returns `failure`.
    template <typename R, typename F>
    R Carried(R failure, const char* operation, F&& fn)
    {
        bool ran = false;
        R result = carrier.Call(failure, [&]() {
            ran = true;
            return fn();
        });
        if (!ran)
            Report(2, QStringLiteral("Unable to perform query at [KylCore::%1], database thread has stopped")
                          .arg(QLatin1String(operation)));
        return result;
    }
    bool ApplyKey(const QString& key);
    // The key statement on a connection; true when SQLCipher accepted it.
    static bool KeyConnection(QSqlDatabase& connection, const SecretText& key);
    // The one-transaction store on a connection.
    bool StoreOn(QSqlDatabase& connection, const KylDictionaryUpdate& update);
    // The store through a connection of the calling thread.
    bool StoreOnCallingThread(const KylDictionaryUpdate& update);
    bool Create(const QString& path, const QString& key);
    // The table of given ids, made in files of every version (an older file
    // has none); the statement is harmless where it stands.
    static QString GivenIdsTable();
    void DropConnection();

    // The operation pattern. `name` is the operation as the texts spell it.
    bool CheckOpen(const char* name, bool plainClosedText = false);
    bool Exec(QSqlQuery& query, const char* name);
    bool Prepare(QSqlQuery& query, const QString& statement, const char* name);
    QSqlQuery NewQuery() const { return QSqlQuery(db); }

    // Statement bodies without the closed-connection check, shared by the
    // single operations and the one-transaction store.
    bool UpsertService(const Service& service);
    bool InsertService(const Service& service);
    bool InsertTax(const TaxForService& tax, const char* name);
    bool SetDictionaryVersion(const DictionaryVersion& version);

    static void BindService(QSqlQuery& query, const Service& service);
    static QVariant Flag(bool value) { return QVariant(value ? 1 : 0); }
    static bool ReadFlag(const QVariant& value);

    Reporter reporter;
    ThreadCarrier carrier;
    QString connectionName;
    QString structureScript = QStringLiteral(":/rc/kyl.sql");
    QSqlDatabase db;
    // For the stores made off the connection's thread: the key of the open
    // file (in the secure heap, as long as the file is open) and one such
    // store at a time.
    SecretText databaseKey;
    QMutex storeMutex;
    int storeConnections = 0;
    // What a store off the connection's thread needs to know of the file,
    // published by the connection's thread when it opens or closes it.
    void Publish(bool open);
    mutable QMutex targetMutex;
    bool targetOpen = false;
    QString targetPath;
    SecretText targetKey;
};

#endif // KYLDATABASE_H
