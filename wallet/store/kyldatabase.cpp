/*
 * Opens, creates and closes the wallet's encrypted store through a single Qt SQL connection whose
 * name is unique in the process. Open drops any earlier connection, registers the SQLCipher
 * driver, then either keys and probes an existing file or hands over to Create, which builds the
 * structure in one transaction and deletes the file and its side files on any failure. Only after
 * a successful open or create does Publish record the path and key under a mutex. Stores running
 * on other threads read that record. Open, Close and ExecuteSqlScript run on the owner thread;
 * calls from other threads are carried there.
 */
#include "kyldatabase.h"

#include <QAtomicInt>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include "sqlcipherdriver.h"
#include "common/ownremoval.h"

namespace {

// Shared by every KylDatabase in the process; fetchAndAddOrdered gives each constructor a distinct
// number, even when two are built on different threads at once.
QAtomicInt g_storeCounter;

}  // namespace

// Resources of a static library must be registered by name, outside any namespace.
static void InitKylSchemaResource()
{
    Q_INIT_RESOURCE(kyl_schema);
}

KylDatabase::KylDatabase(Reporter reporter, QObject* parent)
    : QObject(parent), reporter(std::move(reporter)), carrier(this)
{
    // Runs in every constructor, so the resources are registered before any Open can reach Create.
    InitKylSchemaResource();
    const int n = g_storeCounter.fetchAndAddOrdered(1);
    // Counter value 0 gives "kyl", 1 gives "kyl-2", 2 gives "kyl-3". Two stores therefore never
    // share a Qt connection name, which addDatabase would otherwise replace.
    connectionName = n == 0 ? QStringLiteral("kyl") : QStringLiteral("kyl-%1").arg(n + 1);
}

KylDatabase::~KylDatabase()
{
    // Unpublishes the file and removes the named connection, so no store on another thread starts
    // on it after destruction.
    DropConnection();
}

void KylDatabase::Report(int level, const QString& text) const
{
    // With no reporter set, every level and text is silently dropped.
    if (reporter)
        reporter(level, text);
}

QStringList KylDatabase::SplitScript(const QString& script)
{
    QStringList statements;
    // Example: "a;\n;b;" splits into "a", "\n", "b" and "", and only "a" and "b" survive the blank
    // check below.
    const QStringList pieces = script.split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        if (!piece.trimmed().isEmpty())
            statements.append(piece);
    }
    return statements;
}

void KylDatabase::Publish(bool open)
{
    // Taken so that StoreOnCallingThread reads the open flag, path and key as one consistent
    // snapshot; on close the key copy is replaced by an empty SecretText.
    QMutexLocker lock(&targetMutex);
    targetOpen = open;
    targetPath = open ? db.databaseName() : QString();
    targetKey = open ? databaseKey : SecretText();
}

void KylDatabase::DropConnection()
{
    Publish(false);
    if (db.isValid()) {
        if (db.isOpen())
            db.close();
        // The member's handle is released first, because QSqlDatabase::removeDatabase expects no
        // QSqlDatabase object to still refer to the connection.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
    }
}

bool KylDatabase::IsOpen() const
{
    // isValid is false until Open has added a connection under connectionName.
    return db.isValid() && db.isOpen();
}

void KylDatabase::Close()
{
    carrier.Run([this]() {
        // Unpublished before closing, so an off-thread store that starts after this sees the file
        // closed; the connection stays registered until the next Open or destruction drops it.
        Publish(false);
        if (IsOpen())
            db.close();
    });
}

bool KylDatabase::KeyConnection(QSqlDatabase& connection, const SecretText& key)
{
    // Straight to SQLCipher, never in a statement; never logged.
    sqlite3* const handle =
        connection.driver() ? static_cast<sqlite3*>(connection.driver()->handle().value<void*>()) : nullptr;
    // handle is null when the connection has no driver; the key's plain text lives in this copy
    // only until the wipe below.
    QString text = key.Text();
    bool ok = KestrumSqlCipher::applyKey(handle, text) == 0;  // SQLITE_OK
    SecretMemory::Wipe(text);
    if (ok) {
        // Only SQLCipher knows this pragma; any other SQLite would leave the
        // file in the clear.
        QSqlQuery version(connection);
        ok = version.exec(QStringLiteral("PRAGMA cipher_version;")) && version.next()
             && !version.value(0).toString().isEmpty();
    }
    if (ok) {
        // A store on another connection may hold the file for a moment:
        // wait for it instead of failing.
        QSqlQuery busy(connection);
        // 10000 milliseconds, that is up to ten seconds of waiting; the result of this statement
        // does not change the value returned.
        busy.exec(QStringLiteral("PRAGMA busy_timeout = 10000;"));
    }
    return ok;
}

bool KylDatabase::ApplyKey(const QString& key)
{
    SecretText secret(key);
    const bool ok = KeyConnection(db, secret);
    // databaseKey keeps only a key that was accepted, and Publish later copies it for off-thread
    // stores. The report shows 1 or 0, never the key.
    if (ok)
        databaseKey = std::move(secret);
    Report(0, QStringLiteral("Encryption to database set: %1").arg(ok ? 1 : 0));
    return ok;
}

bool KylDatabase::Open(const QString& path, const QString& key)
{
    // Off the owner thread this re-enters Open on it; Carried yields false when that thread no
    // longer runs events.
    if (!carrier.IsOwnerThread())
        return Carried(false, "Open", [&]() { return Open(path, key); });

    // The old connection is removed before a new one is added under the same name.
    DropConnection();
    KestrumSqlCipher::registerDriver();
    db = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), connectionName);
    db.setDatabaseName(path);

    if (QFileInfo::exists(path)) {
        // Closes the connection but leaves it registered and the file untouched, so a failed Open
        // never deletes an existing store.
        const auto fail = [this, &path](const QString& reason) {
            Report(2, QStringLiteral("Unable to open database at [%1]. Error: [%2]").arg(path, reason));
            if (db.isOpen())
                db.close();
            return false;
        };
        // An empty key would leave the file unencrypted: refused.
        if (key.isEmpty())
            return fail(QStringLiteral("no database key given"));
        if (!db.open())
            return fail(db.lastError().text());
        if (!ApplyKey(key))
            return fail(QStringLiteral("the database key was not accepted"));
        // A wrong key shows only on the first read.
        QSqlQuery probe(db);
        // Under SQLCipher a wrong key is accepted by the key statement and only shows up as a
        // failing read, such as this one.
        if (!probe.exec(QStringLiteral("SELECT COUNT(*) FROM [sqlite_master]")))
            return fail(probe.lastError().text());
        // Releases the probe's statement before the next one runs on the connection.
        probe.finish();
        // A file of an earlier version has no table of given ids yet; without
        // it every success that gives an id reads as unknown.
        QSqlQuery given(db);
        // A failure here is only reported; the open still succeeds.
        if (!given.exec(GivenIdsTable()))
            Report(2, QStringLiteral("Error while performing query at [KylCore::Open]. Details: %1")
                          .arg(given.lastError().text()));
        given.finish();
        Report(0, QStringLiteral("Database opened successfuly"));
        // Published only after every check has passed, so off-thread stores never see a file that
        // failed to open.
        Publish(true);
        return true;
    }
    return Create(path, key);
}

bool KylDatabase::Create(const QString& path, const QString& key)
{
    const auto removeFile = [&path]() {
        // Example: for "w.db" this deletes "w.db", "w.db-journal", "w.db-wal" and "w.db-shm".
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            OwnRemoval::File(path + QLatin1String(suffix));
    };
    const auto failCreate = [&](const QString& reason, bool remove) {
        Report(2, QStringLiteral("Unable to create database file [%1]. Error: [%2]").arg(path, reason));
        if (db.isOpen())
            db.close();
        if (remove)
            removeFile();
        return false;
    };
    // An empty key would leave the file unencrypted: refused.
    if (key.isEmpty())
        return failCreate(QStringLiteral("no database key given"), false);
    // On this failure failCreate is told not to remove anything, and only a zero-size file at the
    // path is deleted, so a non-empty file there is left alone.
    if (!db.open()) {
        // The driver may have left an empty file behind.
        if (QFileInfo(path).isFile() && QFileInfo(path).size() == 0)
            OwnRemoval::File(path);
        return failCreate(db.lastError().text(), false);
    }
    // The open above has now made the file, so a refused key removes it together with its side
    // files.
    if (!ApplyKey(key))
        return failCreate(QStringLiteral("the database key was not accepted"), true);
    Report(0, QStringLiteral("Database file created successfuly. Creating structure"));

    // ":/rc/kyl.sql" unless SetStructureScript pointed it elsewhere.
    QFile script(structureScript);
    if (!script.open(QIODevice::ReadOnly)) {
        Report(2, QStringLiteral("Unable to open database structure file, reason: %1").arg(script.errorString()));
        db.close();
        removeFile();
        return false;
    }
    QString text = QString::fromUtf8(script.readAll());
    // Drops a leading byte-order mark, which would otherwise begin the first statement.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);

    // One transaction: a creation that fails leaves no half-built file, and
    // the next start creates it again.
    QString error;
    // created chains the steps: the first failure skips the rest and its error text is the one
    // reported.
    bool created = db.transaction();
    if (!created)
        error = db.lastError().text();
    if (created) {
        for (const QString& statement : SplitScript(text)) {
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                error = query.lastError().text();
                created = false;
                break;
            }
        }
    }
    if (created) {
        // Thresholds are looked up by service.
        QSqlQuery index(db);
        if (!index.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS [IX_Taxes_ServiceID] ON [Taxes] ([ServiceID])"))) {
            error = index.lastError().text();
            created = false;
        }
    }
    if (created) {
        QSqlQuery given(db);
        if (!given.exec(GivenIdsTable())) {
            error = given.lastError().text();
            created = false;
        }
    }
    if (created && !db.commit()) {
        error = db.lastError().text();
        created = false;
    }
    if (!created) {
        // Rolled back, closed and then deleted, so the next start finds no file and runs Create
        // again.
        db.rollback();
        Report(2, QStringLiteral("Error while creating database structure. Error: [%1]").arg(error));
        db.close();
        removeFile();
        return false;
    }
    Report(0, QStringLiteral("Database structure successfuly created"));
    Publish(true);
    return true;
}

QString KylDatabase::GivenIdsTable()
{
    // The composite primary key makes each (Kind, ID) pair unique, which KeepGivenIds relies on
    // for INSERT OR IGNORE.
    return QStringLiteral("CREATE TABLE IF NOT EXISTS [GivenIds] ([Kind] TEXT NOT NULL, [ID] INTEGER NOT NULL, "
                          "PRIMARY KEY ([Kind], [ID]))");
}

bool KylDatabase::ExecuteSqlScript(const QString& script)
{
    if (!carrier.IsOwnerThread())
        return Carried(false, "ExecuteSqlScript", [&]() { return ExecuteSqlScript(script); });
    if (!IsOpen()) {
        Report(2, QStringLiteral("Unable to execute sql-script, database closed"));
        return false;
    }
    // There is no transaction here: statements before a failing one stay applied.
    for (const QString& statement : SplitScript(script)) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            Report(2, QStringLiteral("Error while executing sql-script. Error: [%1]").arg(query.lastError().text()));
            return false;
        }
    }
    return true;
}

#include "moc_kyldatabase.cpp"
