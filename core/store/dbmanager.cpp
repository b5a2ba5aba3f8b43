#include "core/store/dbmanager.h"
#include "common/ownremoval.h"
#include "core/store/journalreader.h"
#include "core/store/keyedconnection.h"
#include "core/store/storewriter.h"

#include "core/store/scriptrun.h"
#include "core/store/scriptstatements.h"
#include "platform/sqlcipher/sqlcipherdriver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QVersionNumber>
#include <QSqlQuery>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sqlcipher/sqlite3.h>

static void InitStoreResources()
{
    // The schema scripts live in this static library's resources.
    Q_INIT_RESOURCE(kestrum_store_schema);
}

namespace {

const char kDriverName[] = "SQLITECIPHER";
const char kDateTimeFormat[] = "yyyy-MM-ddTHH:mm:ss";
const char kTimeFormat[] = "hh:mm:ss";

// The update scripts a database holds, by version and the script's digest,
// and the version of the program that made the database ("5.24 created").
const char* const kUpdateScriptsTable = ScriptRun::kRecordsTable;

std::atomic<int> g_connectionCounter{0};

// Indexes for the queries that grow with the data. Created with IF NOT EXISTS
// on every open, so older files gain them too (an index whose columns
// changed is replaced by an upgrade step, see kSchemaSteps).
const char* const kIndexStatements[] = {
    // The range of a period in creation order (then local id, as the table's
    // own order), carrying the columns the statistics counts read, so that
    // counting a year of payments never touches the table itself.
    "CREATE INDEX IF NOT EXISTS [IX_Payments_DateCreated] ON [Payments] ([DateCreated], [ID], [Cancelled], "
    "[StateCode], [Status], [ProviderID])",
    "CREATE INDEX IF NOT EXISTS [IX_Payments_StateCode] ON [Payments] ([StateCode])",
    "CREATE INDEX IF NOT EXISTS [IX_Payments_Status] ON [Payments] ([Status])",
    "CREATE INDEX IF NOT EXISTS [IX_Payments_CorvaneID] ON [Payments] ([CorvaneID])",
    // The duplicate check: the same details within a few days.
    "CREATE INDEX IF NOT EXISTS [IX_Payments_PaymentData] ON [Payments] ([PaymentData], [DateCreated])",
    // The payments whose status is still to be asked: every refusal for good
    // shares status 0 with them, so the state code is part of the key.
    "CREATE INDEX IF NOT EXISTS [IX_Payments_Awaiting] ON [Payments] ([Status], [StateCode]) "
    "WHERE [Cancelled]='false'",
    // The abandoned payments of a range: a handful among all the others.
    "CREATE INDEX IF NOT EXISTS [IX_Payments_Cancelled] ON [Payments] ([DateCreated]) WHERE [Cancelled]='true'",
    // A period's payments: its summary's figures come from this index alone
    // (it covers every column they read).
    "CREATE INDEX IF NOT EXISTS [IX_Payments_EncashmentID] ON [Payments] ([EncashmentID], [Cancelled], [StateCode], "
    "[Status], [AcceptedAmount], [AccountedAmount])",
    "CREATE INDEX IF NOT EXISTS [IX_GlobalTaxes_ProviderID] ON [GlobalTaxes] ([ProviderID])",
    "CREATE INDEX IF NOT EXISTS [IX_LocalTaxes_ProviderID] ON [LocalTaxes] ([ProviderID])",
    "CREATE INDEX IF NOT EXISTS [IX_GlobalFavoriteAccounts_ProviderID] ON [GlobalFavoriteAccounts] ([ProviderID])",
};

// The payments import's runs and records: which records a run registered is
// written in the payment's own transaction. Created with IF NOT EXISTS on
// every open, like the indexes, so older files gain them too.
const char* const kImportStatements[] = {
    "CREATE TABLE IF NOT EXISTS [ImportRuns] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
    "[File] TEXT NOT NULL, [Began] DATETIME NOT NULL, [Owner] TEXT NOT NULL, [Operator] TEXT, "
    "[Records] INTEGER NOT NULL, [Ended] DATETIME)",
    "CREATE TABLE IF NOT EXISTS [ImportRecords] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
    "[RunID] INTEGER NOT NULL, [Line] INTEGER NOT NULL, [Number] INTEGER NOT NULL, [ProviderID] INTEGER NOT NULL, "
    "[PaymentData] TEXT NOT NULL, [Amount] TEXT NOT NULL, [Money] INTEGER NOT NULL, [State] INTEGER NOT NULL "
    "DEFAULT 0, [PaymentID] INTEGER, [Reason] TEXT, [Identity] BLOB, UNIQUE ([RunID], [Line]))",
    "CREATE INDEX IF NOT EXISTS [IX_ImportRuns_Ended] ON [ImportRuns] ([ID]) WHERE [Ended] IS NULL",
};

// Indexes of columns that upgrade steps add, so the steps before them create
// the list without these: the payments whose fiscal sale is owed or was left
// unfinished (a few among all the others, listed at every start; step
// kFiscalSalesVersion), and the import records by identity, which every run
// is compared with before it registers anything (step kImportIdentityVersion):
// then by run, so that a run's own records are passed over within the index;
// nothing in it changes when a record is registered.
const char* const kLaterColumnIndexes[] = {
    "CREATE INDEX IF NOT EXISTS [IX_Payments_FiscalSale] ON [Payments] ([FiscalSale]) WHERE [FiscalSale] IN (1, 2)",
    "CREATE INDEX IF NOT EXISTS [IX_ImportRecords_Identity] ON [ImportRecords] ([Identity], [RunID])",
};

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

namespace KestrumStoreDetail {

// One call carried to the connection's thread. The waiting caller and the
// connection's thread agree through `state`: the call runs only if it is still
// Pending when the connection's thread takes it, so a caller that gave up is
// never touched again.
struct CarriedCall
{
    enum State { Pending, Running, Done, Cancelled, Dropped };
    std::mutex mutex;
    std::condition_variable done;
    State state = Pending;
};

// Owned by the posted event (or the held-calls list) only: when Qt deletes the
// event without running it (store destroyed, thread gone) the waiting caller
// is released.
struct CarriedCallGuard
{
    std::shared_ptr<CarriedCall> call;
    explicit CarriedCallGuard(std::shared_ptr<CarriedCall> c) : call(std::move(c)) {}
    ~CarriedCallGuard()
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        if (call->state == CarriedCall::Pending) {
            call->state = CarriedCall::Dropped;
            call->done.notify_all();
        }
    }
};

}  // namespace KestrumStoreDetail

using KestrumStoreDetail::CarriedCall;
using KestrumStoreDetail::CarriedCallGuard;

DBManager::DBManager()
    : QObject(nullptr),
      connectionName(QStringLiteral("kestrum-core-store-%1").arg(++g_connectionCounter))
{
    InitStoreResources();
    RegisterCommonMetaTypes();
    WatchOwnerThread();
}

DBManager::~DBManager()
{
    heldCalls.clear();  // releases their waiting callers
    DropConnection();
}

// ---------------------------------------------------------------------------
// Logging and the operation pattern

LogEntryContainer DBManager::LastEntry() const
{
    QMutexLocker locker(&lastEntryMutex);
    return lastEntry;
}

void DBManager::Report(int level, const QString& text)
{
    if (level >= 2)
        failuresReported.fetch_add(1);
    const LogEntryContainer entry(level, text);
    {
        QMutexLocker locker(&lastEntryMutex);
        lastEntry = entry;
    }
    Q_EMIT OnLoggingNeeded(entry);
}

QString DBManager::ErrorText(const QSqlError& error)
{
    return error.databaseText() + QLatin1Char(' ') + error.driverText();
}

void DBManager::ReportQueryError(const char* opName, const QSqlError& error)
{
    NoteHeldError(error);
    Report(2, QStringLiteral("Error while performing query at {%1}. Details: %2")
                  .arg(QString::fromLatin1(opName), ErrorText(error)));
}

bool DBManager::IsOpen() const
{
    return db.isValid() && db.isOpen();
}

bool DBManager::CheckOpen()
{
    // A bracket of another thread must end before this call touches the
    // connection, or its rollback would take this call's writes with it.
    if (IsOpen() && transactionOpen)
        WaitForForeignTransaction();
    if (IsOpen())
        return true;
    Report(2, QStringLiteral("Unable to perform query, database closed"));
    return false;
}

QSqlQuery DBManager::NewQuery() const
{
    return QSqlQuery(db);
}

bool DBManager::Exec(QSqlQuery& query, const char* opName)
{
    if (query.exec())
        return true;
    ReportQueryError(opName, query.lastError());
    return false;
}

bool DBManager::ExecDirect(QSqlQuery& query, const QString& statement, const char* opName)
{
    if (query.exec(statement))
        return true;
    ReportQueryError(opName, query.lastError());
    return false;
}

// ---------------------------------------------------------------------------
// Storage conventions

QVariant DBManager::BoolValue(bool value)
{
    return QVariant(value ? QStringLiteral("true") : QStringLiteral("false"));
}

QVariant DBManager::DateTimeValue(const QDateTime& value)
{
    if (value.isNull() || !value.isValid())
        return QVariant(QMetaType::fromType<QString>());
    return QVariant(value.toLocalTime().toString(QLatin1String(kDateTimeFormat)));
}

QVariant DBManager::TimeValue(const QTime& value)
{
    return QVariant(value.isValid() ? value.toString(QLatin1String(kTimeFormat)) : QString(""));
}

bool DBManager::ReadBool(const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return false;
    switch (value.metaType().id()) {
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString();
        return !(text.isEmpty() || text == QLatin1String("0")
                 || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
    }
    case QMetaType::Bool:
        return value.toBool();
    default:
        return value.toDouble() != 0.0;
    }
}

QDateTime DBManager::ReadDateTime(const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return QDateTime();
    if (value.metaType().id() == QMetaType::QDateTime)
        return value.toDateTime();
    const QString text = value.toString().trimmed();
    // The store's own form, read by hand: a row of the queues has four of
    // them, and Qt's reading of a format costs ten times as much.
    if (text.size() == 19 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')
        && text.at(10) == QLatin1Char('T') && text.at(13) == QLatin1Char(':') && text.at(16) == QLatin1Char(':')) {
        const auto number = [&text](int from, int length) {
            int value = 0;
            for (int i = from; i < from + length; ++i) {
                const QChar c = text.at(i);
                if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                    return -1;
                value = value * 10 + (c.unicode() - '0');
            }
            return value;
        };
        const QDate date(number(0, 4), number(5, 2), number(8, 2));
        const QTime time(number(11, 2), number(14, 2), number(17, 2));
        if (date.isValid() && time.isValid())
            return QDateTime(date, time);
    }
    QDateTime result = QDateTime::fromString(text, QLatin1String(kDateTimeFormat));
    if (!result.isValid())
        result = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!result.isValid())
        result = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return result.isValid() ? result : QDateTime();
}

QTime DBManager::ReadTime(const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return QTime();
    const QTime result = QTime::fromString(value.toString(), QLatin1String(kTimeFormat));
    return result.isValid() ? result : QTime();
}

QStringList DBManager::SplitScript(const QString& script)
{
    QStringList statements;
    const QStringList pieces = script.split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        if (!piece.trimmed().isEmpty())
            statements.append(piece);
    }
    return statements;
}

// ---------------------------------------------------------------------------
// Carrying calls to the connection's thread

void DBManager::WatchOwnerThread()
{
    // Runs on the owner thread (constructor, OpenDatabase): note when that
    // thread stops running events, so that callers waiting on it are released.
    QObject::disconnect(ownerWatch);
    ownerStopped = false;
    QThread* owner = thread();
    QCoreApplication* app = QCoreApplication::instance();
    auto markStopped = [this]() { ownerStopped = true; };
    if (app && owner == app->thread())
        ownerWatch = connect(app, &QCoreApplication::aboutToQuit, this, markStopped,
                             Qt::DirectConnection);
    else if (owner)
        ownerWatch = connect(owner, &QThread::finished, this, markStopped, Qt::DirectConnection);
}

bool DBManager::OwnerThreadStopped(QThread* owner) const
{
    if (!owner || owner->isFinished() || ownerStopped.load())
        return true;
    if (!QCoreApplication::instance() || QCoreApplication::closingDown())
        return true;
    return false;
}


bool DBManager::CarryToOwnerThread(const char* opName, const std::function<void()>& body)
{
    QThread* owner = thread();
    QThread* caller = QThread::currentThread();
    const auto reportStopped = [this, opName]() {
        Report(2, QStringLiteral("Unable to perform query at {%1}, database thread has stopped")
                      .arg(QString::fromLatin1(opName)));
    };
    if (OwnerThreadStopped(owner)) {
        reportStopped();
        return false;
    }

    auto call = std::make_shared<CarriedCall>();
    auto guard = std::make_shared<CarriedCallGuard>(call);
    const std::function<void()>* bodyPtr = &body;
    const bool posted = QMetaObject::invokeMethod(
        this, [this, guard, bodyPtr, caller]() { RunCarried(guard, bodyPtr, caller); },
        Qt::QueuedConnection);
    guard.reset();  // the posted event now owns the only reference
    if (!posted) {
        reportStopped();
        return false;
    }

    // Wait in short slices: between them, check that the owner thread still
    // runs events. A call it has already started is always waited for.
    std::unique_lock<std::mutex> lock(call->mutex);
    for (;;) {
        if (call->state == CarriedCall::Done)
            return true;
        if (call->state == CarriedCall::Dropped)
            return false;  // the store itself is going away: do not touch it
        call->done.wait_for(lock, std::chrono::milliseconds(50));
        if (call->state == CarriedCall::Pending && OwnerThreadStopped(owner)) {
            call->state = CarriedCall::Cancelled;
            lock.unlock();
            reportStopped();
            return false;
        }
    }
}

void DBManager::RunCarried(const std::shared_ptr<CarriedCallGuard>& guard,
                           const std::function<void()>* body, QThread* caller)
{
    CarriedCall& c = *guard->call;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.state != CarriedCall::Pending)
            return;
        // A bracket of another thread is open: hold this call until it ends,
        // so that its rollback cannot take this call's writes with it.
        if (transactionOpen && transactionThread != caller) {
            heldCalls.append([this, guard, body, caller]() { RunCarried(guard, body, caller); });
            return;
        }
        c.state = CarriedCall::Running;
    }
    QThread* const saved = carriedCaller;
    carriedCaller = caller;
    (*body)();
    carriedCaller = saved;
    std::lock_guard<std::mutex> lock(c.mutex);
    c.state = CarriedCall::Done;
    c.done.notify_all();
}

QThread* DBManager::CallerThread() const
{
    return carriedCaller ? carriedCaller : QThread::currentThread();
}

// ---------------------------------------------------------------------------
// Transactions

bool DBManager::InTransaction() const
{
    return transactionOpen;
}

void DBManager::SetTransactionIdleLimit(int milliseconds)
{
    transactionIdleLimit = qMax(1, milliseconds);
}

bool DBManager::WaitForForeignTransaction()
{
    // Runs on the owner thread for a call made there directly while a bracket
    // of a worker is open: keep serving events (the worker's calls among them)
    // until the bracket ends, or until it is abandoned and rolled back.
    QThread* const caller = CallerThread();
    while (transactionOpen && transactionThread != caller) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        CheckTransactionIdle();
    }
    if (transactionOpen && transactionThread == caller)
        transactionActivity = NowMs();
    return true;
}

void DBManager::CheckTransactionIdle()
{
    if (!transactionOpen || transactionThread == thread())
        return;
    if (NowMs() - transactionActivity < transactionIdleLimit)
        return;
    if (db.isOpen())
        db.rollback();
    Report(2, QStringLiteral("Transaction left open by another thread for %1 ms, rolled back")
                  .arg(transactionIdleLimit));
    EndTransaction();
}

void DBManager::EndTransaction()
{
    if (countedWriter && storeFile)
        storeFile->ownWriters.fetch_sub(1);
    countedWriter = false;
    transactionOpen = false;
    transactionThread = nullptr;
    if (transactionTimer)
        transactionTimer->stop();
    // Calls held back during the bracket go on, in their order.
    const QList<std::function<void()>> held = std::exchange(heldCalls, {});
    for (const std::function<void()>& call : held)
        QMetaObject::invokeMethod(this, call, Qt::QueuedConnection);
}

bool DBManager::BeginTransactionOn(QThread* caller)
{
    if (!CheckOpen())
        return false;
    if (transactionOpen) {
        Report(2, QStringLiteral("Error while performing query at {BeginTransaction}. Details: "
                                 "a transaction is already open"));
        return false;
    }
    if (!db.transaction()) {
        ReportQueryError("BeginTransaction", db.lastError());
        return false;
    }
    // A writer holds the file's write lock from here to the end (the
    // transaction begins immediate): the store's own connection waits for it.
    if (writerConnection && storeFile && !countedWriter) {
        storeFile->ownWriters.fetch_add(1);
        countedWriter = true;
    }
    transactionOpen = true;
    transactionThread = caller;
    transactionActivity = NowMs();
    if (caller != thread()) {
        // A worker's bracket: make sure an abandoned one cannot hold the
        // store for ever, even when nobody on this thread is waiting.
        if (!transactionTimer) {
            transactionTimer = new QTimer(this);
            connect(transactionTimer, &QTimer::timeout, this, &DBManager::CheckTransactionIdle);
        }
        transactionTimer->start(qBound(10, transactionIdleLimit / 4, 1000));
    }
    return true;
}

bool DBManager::BeginTransaction()
{
    QThread* const caller = QThread::currentThread();
    KESTRUM_STORE_CARRY(false, BeginTransactionOn(caller));
    return BeginTransactionOn(caller);
}

bool DBManager::CommitTransaction()
{
    KESTRUM_STORE_CARRY(false, CommitTransaction());
    if (!CheckOpen())
        return false;
    if (!transactionOpen || transactionThread != CallerThread()) {
        Report(2, QStringLiteral("Error while performing query at {CommitTransaction}. Details: "
                                 "no transaction is open"));
        return false;
    }
    if (!db.commit()) {
        ReportQueryError("CommitTransaction", db.lastError());
        db.rollback();
        EndTransaction();
        return false;
    }
    EndTransaction();
    return true;
}

bool DBManager::RollbackTransaction()
{
    KESTRUM_STORE_CARRY(false, RollbackTransaction());
    if (!CheckOpen())
        return false;
    if (!transactionOpen || transactionThread != CallerThread()) {
        Report(2, QStringLiteral("Error while performing query at {RollbackTransaction}. Details: "
                                 "no transaction is open"));
        return false;
    }
    const bool ok = db.rollback();
    if (!ok)
        ReportQueryError("RollbackTransaction", db.lastError());
    EndTransaction();
    return ok;
}

bool DBManager::RunInTransaction(const std::function<bool()>& body)
{
    KESTRUM_STORE_CARRY(false, RunInTransaction(body));
    WaitForForeignTransaction();
    // The body runs here, on the owner thread, so its own calls are direct and
    // belong to the bracket; nothing else can run until it returns.
    QThread* const saved = carriedCaller;
    carriedCaller = nullptr;
    bool ok = BeginTransactionOn(thread());
    if (ok) {
        const bool bodyOk = body();
        if (transactionOpen && transactionThread == thread()) {
            if (bodyOk) {
                if (!db.commit()) {
                    ReportQueryError("RunInTransaction", db.lastError());
                    db.rollback();
                    ok = false;
                }
            } else {
                db.rollback();
                ok = false;
            }
            EndTransaction();
        } else {
            ok = false;  // the body closed the bracket or the connection itself
        }
    }
    carriedCaller = saved;
    return ok;
}

// ---------------------------------------------------------------------------
// Opening, creating and upgrading

void DBManager::ReleaseStoreFile()
{
    // A writer's file is the store's: the store says when it lets it go.
    if (storeFile && !writerConnection)
        storeFile->held.store(false);
    storeFile.reset();
}

bool DBManager::OpenConnection()
{
    if (!db.open())
        return false;
    // The driver's busy time-out is replaced by this store's own way of
    // meeting a file held elsewhere.
    sqlite3_busy_handler(Connection(), &DBManager::OnBusy, this);
    return true;
}

int DBManager::OnBusy(void* store, int count)
{
    auto* self = static_cast<DBManager*>(store);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (count == 0) {
        self->holdsMet.fetch_add(1);
        self->waitFromMs.store(now);
    }
    if (!self->waitsForFile) {
        // The window's connection: this program's own writer is in a
        // transaction of a few moments, waited for that long at most;
        // another program's hold is not waited for at all.
        const journalrows::StoreFile* file = self->storeFile.get();
        if (file && file->ownWriters.load() > 0 && now - self->waitFromMs.load() < kOwnWriterWaitMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return 1;
        }
        return 0;
    }
    const qint64 limit = self->waitLimitMs.load();
    if (self->waitStopped.load() || (limit >= 0 && now - self->waitFromMs.load() >= limit))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(qBound(1, count + 1, 10)));
    return 1;
}

void DBManager::NoteHeldError(const QSqlError& error)
{
    bool numeric = false;
    const int code = error.nativeErrorCode().toInt(&numeric) & 0xff;
    if (numeric && (code == SQLITE_BUSY || code == SQLITE_LOCKED))
        holdsMet.fetch_add(1);
}

void DBManager::SetWaitLimit(qint64 milliseconds)
{
    waitLimitMs.store(milliseconds < 0 ? -1 : milliseconds);
}

int DBManager::OnLogWritten(void* store, sqlite3* connection, const char* database, int pages)
{
    auto* self = static_cast<DBManager*>(store);
    const journalrows::StoreFile* file = self->storeFile.get();
    if (file && file->writerCheckpoints.load()) {
        // Taken in by the writer, on its own thread.
        self->storeFile->logPages.store(pages);
        return SQLITE_OK;
    }
    // What SQLite's own automatic checkpoint does.
    if (pages >= 1000)
        sqlite3_wal_checkpoint(connection, database);
    return SQLITE_OK;
}

bool DBManager::Checkpoint()
{
    KESTRUM_STORE_CARRY(false, Checkpoint());
    if (!IsOpen())
        return false;
    int log = 0;
    int taken = 0;
    const int done = sqlite3_wal_checkpoint_v2(Connection(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &taken);
    return done == SQLITE_OK;
}

bool DBManager::FinishOpen(const QString& path, qint64 holdsBefore)
{
    // The write-ahead log: a program that only reads the file never holds
    // back the store's writes, nor a writer its reads. The file keeps the
    // mode; an older file takes it at its first open by this program.
    QSqlQuery mode(db);
    QString current;
    if (mode.exec(QStringLiteral("PRAGMA journal_mode")) && mode.next())
        current = mode.value(0).toString().toLower();
    mode.finish();
    // A connection that waits for the file met a hold only where it still
    // failed: the one of the window's thread, wherever it met one.
    const auto heldOut = [this, holdsBefore, &current]() {
        return holdsMet.load() != holdsBefore && (!waitsForFile || current.isEmpty());
    };
    if (current != QLatin1String("wal") && !heldOut()) {
        if (mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && mode.next())
            current = mode.value(0).toString().toLower();
        mode.finish();
        if (current == QLatin1String("wal")) {
            Report(0, QStringLiteral("Database journal mode set to the write-ahead log"));
        } else if (!heldOut()) {
            Report(1, QStringLiteral("Database stays in journal mode [%1]: the write-ahead log cannot be used on "
                                     "this file system, and a program that reads the file holds back the writes")
                          .arg(current));
        }
    }
    if (heldOut()) {
        Report(2, QStringLiteral("Unable to open database at [%1]. Error: [the file is held by another program]")
                      .arg(path));
        openMetHold = true;
        db.close();
        return false;
    }
    if (current == QLatin1String("wal"))
        sqlite3_wal_hook(Connection(), &DBManager::OnLogWritten, this);
    return true;
}

void DBManager::DropConnection()
{
    ReleaseStoreFile();
    if (!db.isValid())
        return;
    if (db.isOpen())
        db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

SecretText DBManager::ApplyDerivedOrKey(const QString& key)
{
    if (!givenDerivedKey.IsEmpty()) {
        ApplyKey(givenDerivedKey);
        QSqlQuery check(db);
        if (check.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && check.next())
            return givenDerivedKey;
        check.finish();
        Report(0, QStringLiteral("Derived database key not taken, the key itself is used"));
        // A connection keyed once is opened again for another key.
        db.close();
        if (!OpenConnection())
            return SecretText(key);
    }
    ApplyKey(key);
    return SecretText(key);
}

void DBManager::ApplyKey(const QString& key)
{
    // Straight to SQLCipher, never in a statement; never logged.
    const bool ok = KestrumSqlCipher::applyKey(Connection(), key) == SQLITE_OK;
    Report(0, QStringLiteral("Encryption to database set: %1").arg(ok ? 1 : 0));
}

void DBManager::ApplyKey(const SecretText& key)
{
    QString text = key.Text();
    ApplyKey(text);
    SecretMemory::Wipe(text);
}

void DBManager::LeaveConnection(QObject* logReceiver, int* level)
{
    QObject::disconnect(logConnection);
    logConnection = QMetaObject::Connection();
    receiverOfLog = logReceiver;
    if (logReceiver)
        logConnection = connect(this, SIGNAL(OnLoggingNeeded(LogEntryContainer)), logReceiver,
                                SLOT(LoggingNeeded(LogEntryContainer)));
    logLevel = level;
    WatchOwnerThread();
    DropConnection();
    if (transactionOpen)
        EndTransaction();
}

bool DBManager::OpenDatabase(QObject* logReceiver, int* level, const QString& path,
                             const QString& key, const QString& derivedKey)
{
    KESTRUM_STORE_CARRY(false, OpenDatabase(logReceiver, level, path, key, derivedKey));

    LeaveConnection(logReceiver, level);
    // The names read belong to the connection they were read on.
    providerNamesRead = false;
    providerNames.clear();
    KestrumSqlCipher::registerDriver();
    db = QSqlDatabase::addDatabase(QLatin1String(kDriverName), connectionName);

    const bool exists = QFileInfo::exists(path);
    db.setDatabaseName(path);
    // A copy an update's trial left when a kill cut it is nobody's now.
    ScriptRun::DropTrialCopy(ScriptRun::TrialCopyPath(path));
    if (key.isEmpty()) {
        // An empty key would leave the file unencrypted: refuse it.
        Report(2, exists ? QStringLiteral("Unable to open database at [%1]. Error: [%2]")
                               .arg(path, QStringLiteral("no database key given"))
                         : QStringLiteral("Unable to create database file [%1]. Error: [%2]")
                               .arg(path, QStringLiteral("no database key given")));
        return false;
    }
    openedKey.Clear();
    newerProgramRefused = false;
    newerProgramVersion.clear();
    writerConnection = false;
    openMetHold = false;
    // The window's connection never waits for the file another program holds.
    QCoreApplication* const app = QCoreApplication::instance();
    waitsForFile = !(app && thread() == app->thread());
    waitStopped.store(false);
    SetWaitLimit(KestrumSqlCipher::DefaultBusyTimeoutMs);
    const qint64 holdsBefore = holdsMet.load();
    // The copies handed over are the caller's to wipe.
    givenDerivedKey = SecretText(derivedKey);
    bool opened = exists ? OpenExisting(path, key) : CreateNew(path, key);
    givenDerivedKey.Clear();
    if (opened)
        opened = FinishOpen(path, holdsBefore);
    else if (holdsMet.load() != holdsBefore)
        openMetHold = true;
    if (!opened) {
        openedKey.Clear();
        return false;
    }
    if (openedKey.IsEmpty())
        openedKey = SecretText(key);
    return true;
}

bool DBManager::InterruptedChangeLeft(const QString& path)
{
    // The rollback journal of a transaction that never ended: the first read
    // of the file plays it back. In the write-ahead log, the log a program
    // left that did not end cleanly is read whole by the first read (what
    // no commit closed is then passed over): past what the checkpoints leave
    // in it, it holds a long change cut short.
    const QFileInfo journal(path + QStringLiteral("-journal"));
    const QFileInfo log(path + QStringLiteral("-wal"));
    return (journal.exists() && journal.size() > 0) || (log.exists() && log.size() > kLogLeftMostBytes);
}

bool DBManager::OpenExisting(const QString& path, const QString& key, bool stepsTaken)
{
    if (!OpenConnection()) {
        Report(2, QStringLiteral("Unable to open database at [%1]. Error: [%2]")
                      .arg(path, db.lastError().text()));
        return false;
    }
    const bool interrupted = !stepsTaken && upgradeRunner && InterruptedChangeLeft(path);
    // A change cut short is undone by the first read, which is left to the
    // upgrade's own connection below: no derived key is tried (read) here.
    if (interrupted)
        ApplyKey(key);
    else
        openedKey = ApplyDerivedOrKey(key);
    Report(0, QStringLiteral("Database opened successfuly"));

    if (interrupted) {
        // A change cut short (a kill in the middle of an upgrade step) is
        // undone by the first read of the file, which takes seconds after a
        // step over a long history: it is read first apart, where the steps
        // run, and the file is opened again once that is over.
        Report(0, QStringLiteral("Database holds an interrupted change, undone on a connection of its own"));
        db.close();
        if (!upgradeRunner(path, key))
            return false;
        return OpenExisting(path, key, true);
    }

    QSqlQuery query(db);
    int stored = 0;
    bool versionRead = false;
    const qint64 holdsBefore = holdsMet.load();
    if (query.exec(QStringLiteral("PRAGMA user_version;")) && query.next()) {
        stored = query.value(0).toInt();
        versionRead = true;
        Report(0, QStringLiteral("User version [%1]").arg(stored));
    } else if (holdsMet.load() != holdsBefore) {
        // Another program holds the file: nothing can be told of it now.
        Report(2, QStringLiteral("Unable to open database at [%1]. Error: [the file is held by another program]")
                      .arg(path));
        db.close();
        return false;
    }
    query.finish();

    if (versionRead && stored > schemaVersion) {
        // Written by a newer program: changing it could destroy what that
        // program relies on, so it is not opened at all.
        Report(2, QStringLiteral("Unable to open database at [%1]. Error: [user version %2 is "
                                 "newer than the supported version %3]")
                      .arg(path)
                      .arg(stored)
                      .arg(schemaVersion));
        newerProgramRefused = true;
        db.close();
        return false;
    }
    if (versionRead && !programVersion.isEmpty()) {
        // Changed by the script of a newer program (or made by one): its
        // tables may have been renamed or dropped under this program, so it
        // is not opened at all, as a newer schema is not.
        const QString newest = NewestProgramRecorded();
        qsizetype end = -1;
        const QVersionNumber running = QVersionNumber::fromString(programVersion, &end);
        if (!newest.isEmpty() && !running.isNull() && QVersionNumber::fromString(newest) > running) {
            Report(2, QStringLiteral("Unable to open database at [%1]. Error: [it was changed by program version %2, "
                                     "newer than this program's %3]")
                          .arg(path, newest, programVersion));
            newerProgramRefused = true;
            newerProgramVersion = newest;
            db.close();
            return false;
        }
    }

    if (versionRead && stored == 0) {
        // A file without a single table is a creation that never committed
        // (the program stopped in the middle): build it now.
        QSqlQuery count(db);
        if (count.exec(QStringLiteral("SELECT COUNT(*) FROM [sqlite_master]")) && count.next()
            && count.value(0).toInt() == 0) {
            count.finish();
            Report(0, QStringLiteral("Database file holds no structure. Creating structure"));
            return CreateStructure();
        }
    }

    if (stored < schemaVersion && versionRead && stepsTaken) {
        // An optional step failed apart: the file keeps the version before
        // it, which the next start tries again, and is opened as it is.
        return true;
    }
    if (stored < schemaVersion && versionRead && upgradeRunner) {
        // The steps may take minutes on a long history: they run apart, and
        // the file is opened again once they are taken.
        Report(0, QStringLiteral("Update database from user version [%1] on a connection of its own").arg(stored));
        db.close();
        if (!upgradeRunner(path, key))
            return false;
        return OpenExisting(path, key, true);
    }

    if (stored < schemaVersion) {
        Report(0, QStringLiteral("Update database from user version [%1]").arg(stored));
        // An optional step that fails does not hold back the steps after it
        // (every step can be taken again): they are taken, but the file keeps
        // the version before the failed one, which the next start tries again.
        bool blocked = false;
        const QList<SchemaStep>& all = SchemaSteps();
        const int steps = int(std::count_if(all.begin(), all.end(),
                                            [stored](const SchemaStep& step) { return step.version > stored; }));
        int place = 0;
        for (const SchemaStep& step : all) {
            if (step.version <= stored)
                continue;
            // A file whose version cannot be read cannot be read at all (a
            // wrong key): only the first step is tried, and its failure shows.
            if (!versionRead) {
                QString ignored;
                (this->*step.run)(&ignored);
                break;
            }
            if (stepObserver && !stepObserver(++place, steps, step.version)) {
                Report(2, QStringLiteral("Database update stopped before user version [%1]").arg(step.version));
                db.close();
                return false;
            }
            if (!RunSchemaStep(step, !blocked)) {
                // Without a required step the program cannot work on the
                // file: it stays closed.
                if (step.required) {
                    db.close();
                    return false;
                }
                blocked = true;
            }
        }
        if (blocked)
            return true;
    }

    if (versionRead) {
        QString error;
        if (!CreateIndexes(&error))
            Report(2, QStringLiteral("Error while creating database indexes. Error: [%1]").arg(error));
    }

    // Written only when it changes: a start of a file at this version
    // writes nothing.
    if (versionRead && stored == schemaVersion)
        return true;
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("PRAGMA user_version = %1;").arg(schemaVersion))) {
        Report(2, QStringLiteral("Error on save user version database"));
        return false;
    }
    Report(0, QStringLiteral("Set user version database [%1]").arg(schemaVersion));
    return true;
}

bool DBManager::CreateNew(const QString& path, const QString& key)
{
    if (!OpenConnection()) {
        Report(2, QStringLiteral("Unable to create database file [%1]. Error: [%2]")
                      .arg(path, db.lastError().text()));
        DropConnection();
        // The driver may have left an empty file behind.
        if (QFileInfo(path).isFile() && QFileInfo(path).size() == 0)
            OwnRemoval::File(path);
        return false;
    }
    ApplyKey(key);
    Report(0, QStringLiteral("Database file created successfuly. Creating structure"));
    if (CreateStructure())
        return true;

    // The creation is one transaction and has been rolled back: leave no file
    // behind, so that the next start creates it afresh.
    db.close();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        OwnRemoval::File(path + QLatin1String(suffix));
    return false;
}

bool DBManager::CreateStructure()
{
    QStringList scripts;
    for (const QString& name : std::as_const(structureScripts)) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            Report(2, QStringLiteral("Unable to open database structure file, reason: %1")
                          .arg(file.errorString()));
            return false;
        }
        scripts.append(QString::fromUtf8(file.readAll()));
    }

    const auto fail = [this](const QString& text) {
        Report(2, text);
        if (db.isOpen())
            db.rollback();
        return false;
    };

    if (!db.transaction())
        return fail(QStringLiteral("Error while creating database structure. Error: [%1]")
                        .arg(ErrorText(db.lastError())));
    QString error;
    for (const QString& script : scripts) {
        if (!RunScript(script, &error))
            return fail(QStringLiteral("Error while creating database structure. Error: [%1]")
                            .arg(error));
    }
    if (!CreateIndexes(&error))
        return fail(QStringLiteral("Error while creating database structure. Error: [%1]").arg(error));
    // A database made by this program holds what the update scripts of its
    // version and the earlier ones bring: none of them is run on it.
    if (!programVersion.isEmpty()) {
        QSqlQuery created(db);
        bool recorded = created.exec(QLatin1String(kUpdateScriptsTable));
        if (recorded) {
            created.prepare(QStringLiteral("INSERT INTO [UpdateScripts] ([Update], [Applied]) VALUES (:update, :applied)"));
            created.bindValue(QStringLiteral(":update"), programVersion + QStringLiteral(" created"));
            created.bindValue(QStringLiteral(":applied"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
            recorded = created.exec();
        }
        if (!recorded)
            return fail(QStringLiteral("Error while creating database structure. Error: [%1]")
                            .arg(ErrorText(created.lastError())));
    }
    {
        QSqlQuery version(db);
        if (!version.exec(QStringLiteral("PRAGMA user_version = %1;").arg(schemaVersion)))
            return fail(QStringLiteral("Error on save user version database"));
    }
    if (!db.commit())
        return fail(QStringLiteral("Error while creating database structure. Error: [%1]")
                        .arg(ErrorText(db.lastError())));
    Report(0, QStringLiteral("Database structure successfuly created"));
    Report(0, QStringLiteral("Set user version database [%1]").arg(schemaVersion));
    return true;
}

bool DBManager::RunScript(const QString& script, QString* errorText)
{
    const QStringList statements = SplitScript(script);
    for (const QString& statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            if (errorText)
                *errorText = ErrorText(query.lastError());
            return false;
        }
    }
    return true;
}

bool DBManager::CreateIndexes(QString* errorText, bool withLaterColumns)
{
    QList<const char*> statements(std::begin(kImportStatements), std::end(kImportStatements));
    statements.append(QList<const char*>(std::begin(kIndexStatements), std::end(kIndexStatements)));
    if (withLaterColumns)
        statements.append(QList<const char*>(std::begin(kLaterColumnIndexes), std::end(kLaterColumnIndexes)));
    for (int i = 0; i < statements.size(); ++i) {
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(statements.at(i)))) {
            if (errorText)
                *errorText = ErrorText(query.lastError());
            return false;
        }
        StepPieceDone(i + 1, statements.size());
    }
    return true;
}

bool DBManager::CreateImportTables(QString* errorText)
{
    for (const char* statement : kImportStatements) {
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(statement))) {
            if (errorText)
                *errorText = ErrorText(query.lastError());
            return false;
        }
    }
    return true;
}

void DBManager::StepPieceDone(qint64 done, qint64 total)
{
    if (inSchemaStep && stepProgress)
        stepProgress(done, total);
}

// ---------------------------------------------------------------------------
// Upgrade steps. A file of an older version takes, in order, every step above
// its version, each in a transaction of its own that also writes the step's
// version: a step that fails leaves the file exactly as the step before left
// it. A new file is built at the last version directly (the creation scripts
// and kIndexStatements hold everything the steps add).

const QList<DBManager::SchemaStep>& DBManager::SchemaSteps()
{
    static const QList<SchemaStep> steps{
        {1, &DBManager::UpgradeAddMaxTax, false},
        {kPaymentPeriodsVersion, &DBManager::AddPaymentPeriods, true},
        {3, &DBManager::UpgradePaymentIndexes, false},
        {kFiscalSalesVersion, &DBManager::AddFiscalSales, true},
        {kFiscalSaleOwnerVersion, &DBManager::AddFiscalSaleOwner, true},
        {kImportIdentityVersion, &DBManager::AddImportIdentities, true},
        {kSentIdentityVersion, &DBManager::AddSentIdentities, true},
    };
    return steps;
}

bool DBManager::RunSchemaStep(const SchemaStep& step, bool writeVersion)
{
    const auto fail = [this, &step](const QString& error) {
        if (db.isOpen())
            db.rollback();
        Report(2, QStringLiteral("Error while updating database to user version [%1]. Error: [%2]")
                      .arg(step.version)
                      .arg(error));
        return false;
    };
    // The write lock is taken at once, and the version read again under it:
    // another start on the same file may have taken the step meanwhile. (Two
    // transactions that both read before writing could not both write: one
    // would fail at once instead of waiting for the other.)
    QSqlQuery begin(db);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return fail(ErrorText(begin.lastError()));
    begin.finish();
    QSqlQuery stored(db);
    if (!stored.exec(QStringLiteral("PRAGMA user_version;")) || !stored.next())
        return fail(ErrorText(stored.lastError()));
    const int storedVersion = stored.value(0).toInt();
    stored.finish();
    if (storedVersion >= step.version) {
        db.rollback();
        Report(0, QStringLiteral("User version [%1] already taken").arg(step.version));
        return true;
    }
    QString error;
    inSchemaStep = true;
    const bool taken = (this->*step.run)(&error);
    inSchemaStep = false;
    if (!taken)
        return fail(error);
    QSqlQuery version(db);
    if (writeVersion && !version.exec(QStringLiteral("PRAGMA user_version = %1;").arg(step.version)))
        return fail(ErrorText(version.lastError()));
    version.finish();
    if (!db.commit())
        return fail(ErrorText(db.lastError()));
    return true;
}

bool DBManager::UpgradeAddMaxTax(QString* errorText)
{
    Q_UNUSED(errorText);
    // The earliest files lack the column. A file that has it already (its
    // creation was interrupted before the version was written) only gets
    // the entry: this step never stops the upgrade.
    const QString statement =
        QStringLiteral("ALTER TABLE [Providers] ADD COLUMN [MaxTax] INTEGER NOT NULL DEFAULT 0;");
    QSqlQuery upgrade(db);
    if (!upgrade.exec(statement))
        Report(2, QStringLiteral("Error while updating database. Statement: [%1]. Error: [%2]")
                      .arg(statement, ErrorText(upgrade.lastError())));
    return true;
}

bool DBManager::UpgradePaymentIndexes(QString* errorText)
{
    // The period index now carries the columns the statistics counts read;
    // the others are new. The index list creates what is missing.
    QSqlQuery drop(db);
    if (!drop.exec(QStringLiteral("DROP INDEX IF EXISTS [IX_Payments_DateCreated]"))) {
        *errorText = ErrorText(drop.lastError());
        return false;
    }
    return CreateIndexes(errorText, false);
}

bool DBManager::CloseDatabase()
{
    KESTRUM_STORE_CARRY(false, CloseDatabase());
    ReleaseStoreFile();
    if (db.isValid() && db.isOpen()) {
        if (transactionOpen)
            db.rollback();
        db.close();
    }
    if (transactionOpen)
        EndTransaction();
    openedKey.Clear();
    return true;
}

std::shared_ptr<journalrows::StoreFile> DBManager::KnownStoreFile()
{
    // The file the connection holds, which each reader and writer must find
    // at the path before it reads: known from the connection's own
    // descriptor, or none of them at all.
    if (!storeFile) {
        journalrows::HeldFile held;
        QString why;
        if (!journalrows::ReadHeldFile(Connection(), &held, &why)) {
            if (!storeFileUnknownTold)
                Report(1, QStringLiteral("The store's file is read and written on the store's connection only: "
                                         "the file it holds cannot be known (%1)")
                              .arg(why));
            storeFileUnknownTold = true;
            return nullptr;
        }
        storeFile = std::make_shared<journalrows::StoreFile>();
        storeFile->file = held;
        storeFile->logKnown = journalrows::ReadHeldLog(Connection(), &storeFile->log);
    }
    return storeFile;
}

std::unique_ptr<IJournalReader> DBManager::OpenJournalReader()
{
    // Asked on the connection's own thread, where the file's name and key
    // are known; the reader opens its connection where it first reads.
    if (!IsOwnerThread() || !db.isValid() || !db.isOpen() || openedKey.IsEmpty() || writerConnection)
        return nullptr;
    std::shared_ptr<journalrows::StoreFile> file = KnownStoreFile();
    if (!file)
        return nullptr;
    return std::make_unique<JournalReader>(db.databaseName(), openedKey, file);
}

std::unique_ptr<IStoreWriter> DBManager::OpenStoreWriter()
{
    if (!IsOwnerThread() || !db.isValid() || !db.isOpen() || openedKey.IsEmpty() || writerConnection)
        return nullptr;
    std::shared_ptr<journalrows::StoreFile> file = KnownStoreFile();
    if (!file)
        return nullptr;
    return std::make_unique<StoreWriter>(db.databaseName(), openedKey, file, logConnection ? receiverOfLog : nullptr,
                                         logLevel);
}

bool DBManager::OpenForWriter(QObject* logReceiver, int* level, const QString& path, const SecretText& key,
                              std::shared_ptr<journalrows::StoreFile> file, QString* error)
{
    KESTRUM_STORE_CARRY(false, OpenForWriter(logReceiver, level, path, key, file, error));
    LeaveConnection(logReceiver, level);
    writerConnection = true;
    openMetHold = false;
    QCoreApplication* const app = QCoreApplication::instance();
    waitsForFile = !(app && thread() == app->thread());
    waitStopped.store(false);
    SetWaitLimit(-1);
    const auto fail = [this, &path, error](const QString& why) {
        if (error)
            *error = QStringLiteral("Unable to open database at [%1]. Error: [%2]").arg(path, why);
        DropConnection();
        return false;
    };
    if (!file || !file->held.load())
        return fail(QStringLiteral("the store holds no file"));
    KestrumSqlCipher::registerDriver();
    db = QSqlDatabase::addDatabase(QLatin1String(kDriverName), connectionName);
    db.setDatabaseName(path);
    if (!OpenConnection())
        return fail(db.lastError().text());
    // The very file the store's connection holds, before it is keyed.
    journalrows::HeldFile mine;
    QString unknown;
    if (!journalrows::ReadHeldFile(Connection(), &mine, &unknown))
        return fail(unknown);
    if (!mine.SameFile(file->file) || mine.descriptor == file->file.descriptor)
        return fail(QStringLiteral("the file at this path is not the one the store holds (it was replaced since "
                                   "the store opened it)"));
    ApplyKey(key);
    QSqlQuery check(db);
    if (!check.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !check.next())
        return fail(ErrorText(check.lastError()));
    check.finish();
    const QString otherLog = journalrows::OtherLog(Connection(), *file);
    if (!otherLog.isEmpty())
        return fail(otherLog);
    storeFile = std::move(file);
    return true;
}

StoreFilePlace DBManager::StoreFileAt(QString* path, QString* heldAt)
{
    KESTRUM_STORE_CARRY(StoreFilePlace::Same, StoreFileAt(path, heldAt));
    if (!db.isValid() || !db.isOpen())
        return StoreFilePlace::Same;
    journalrows::HeldFile held;
    if (!journalrows::ReadHeldFile(Connection(), &held, nullptr))
        return StoreFilePlace::Same;
    const QString name = db.databaseName();
    if (path)
        *path = name;
    // As SQLite itself tells a moved file: nothing to be reached at the path
    // is as good as gone.
    struct stat at {};
    const StoreFilePlace place = ::stat(QFile::encodeName(name).constData(), &at) != 0 ? StoreFilePlace::Gone
        : quint64(at.st_dev) == held.device && quint64(at.st_ino) == held.inode         ? StoreFilePlace::Same
                                                                                        : StoreFilePlace::Replaced;
    if (heldAt) {
        // The name the system gives the descriptor's file; a file with no
        // name left is told "(deleted)".
        const QString link = place == StoreFilePlace::Same
            ? name
            : QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(held.descriptor));
        *heldAt = link.endsWith(QLatin1String(" (deleted)")) ? QString() : link;
    }
    return place;
}

bool DBManager::CopyHeldStore(const QString& target, QString* error)
{
    KESTRUM_STORE_CARRY(false, CopyHeldStore(target, error));
    if (!db.isValid() || !db.isOpen() || openedKey.IsEmpty()) {
        if (error)
            *error = QStringLiteral("the store is closed");
        return false;
    }
    // Through the connection itself (whatever the file's name now, its log
    // included: the file alone misses what the write-ahead log holds), on
    // the connection's thread, so no statement of the store changes it
    // meanwhile.
    if (!KeyedConnection::CopyWhole(Connection(), target, openedKey, error))
        return false;
    Report(1, QStringLiteral("The database the store holds was copied to %1").arg(target));
    return true;
}

bool DBManager::ExecuteUpdateScript(const QString& script)
{
    KESTRUM_STORE_CARRY(false, ExecuteUpdateScript(script));
    return RunUpdateScript(QString(), script, true, nullptr) >= 0;
}

int DBManager::ExecuteUpdateScriptOnce(const QString& update, const QString& script)
{
    KESTRUM_STORE_CARRY(-1, ExecuteUpdateScriptOnce(update, script));
    const int result = RunUpdateScript(update, script, true, nullptr);
    return result < 0 ? -1 : result;
}

int DBManager::CheckUpdateScript(const QString& update, const QString& script, QString* reason)
{
    KESTRUM_STORE_CARRY(-2, CheckUpdateScript(update, script, reason));
    return RunUpdateScript(update, script, false, reason);
}

int DBManager::RunUpdateScript(const QString& update, const QString& script, bool keep, QString* reason)
{
    lastScriptError.clear();
    const auto refuse = [this, keep, reason, &update](int result, const QString& error) {
        lastScriptError = error;
        if (reason)
            *reason = error;
        if (keep)
            Report(2, QStringLiteral("Error while executing update script. Error: [%1]").arg(error));
        else
            Report(1, QStringLiteral("Update script of [%1] would not run. Error: [%2]").arg(update, error));
        return result;
    };
    if (!CheckOpen()) {
        lastScriptError = QStringLiteral("the database is not open");
        if (reason)
            *reason = lastScriptError;
        return -2;
    }
    if (scriptRunning)
        return refuse(-2, QStringLiteral("another update script is running"));
    // Whether the database records the version already is read here, at
    // once: the script itself runs only when it does not.
    if (!update.isEmpty()) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT [name] FROM [sqlite_master] WHERE [type]='table' AND [name]='UpdateScripts'")))
            return refuse(-2, ErrorText(query.lastError()));
        const bool table = query.next();
        query.finish();
        if (table) {
            if (!query.exec(QStringLiteral("SELECT [Update] FROM [UpdateScripts]")))
                return refuse(-2, ErrorText(query.lastError()));
            while (query.next()) {
                const QString recorded = query.value(0).toString();
                if (!ScriptRun::Covers(recorded, update))
                    continue;
                query.finish();
                if (keep)
                    Report(1, QStringLiteral("Update script of [%1] is not executed: the database records [%2]")
                                  .arg(update, recorded));
                return 0;
            }
        }
    }
    // Nothing to try: a trial of no statement runs whole.
    if (!keep && script.trimmed().isEmpty())
        return 1;

    ScriptRun::Request request;
    request.path = db.databaseName();
    request.key = openedKey;
    request.update = update;
    request.script = script;
    request.keep = keep;
    request.timeLimitMs = scriptTimeLimitMs;
    // The script's connection, apart from the window's, waits for another
    // writer as long as the busy time-out.
    request.busyTimeoutMs = KestrumSqlCipher::DefaultBusyTimeoutMs;
    scriptRunning = true;
    const ScriptNotifier notifier = scriptNotifier;
    const qint64 limit = scriptTimeLimitMs;
    if (notifier)
        notifier(keep, 0, limit, false);
    const ScriptRun::Outcome outcome = ScriptRun::RunApart(request, [&notifier, keep, limit](qint64 elapsed) {
        if (notifier)
            notifier(keep, elapsed, limit, false);
    });
    if (notifier)
        notifier(keep, limit, limit, true);
    scriptRunning = false;
    request.key.Clear();
    if (outcome.result < 0)
        return refuse(outcome.result, outcome.reason);
    if (outcome.result == 0 && keep)
        Report(1, QStringLiteral("Update script of [%1] is not executed: %2").arg(update, outcome.reason));
    return outcome.result;
}

QString DBManager::NewestProgramRecorded()
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT [name] FROM [sqlite_master] WHERE [type]='table' AND [name]='UpdateScripts'"))
        || !query.next())
        return QString();
    query.finish();
    QStringList records;
    if (query.exec(QStringLiteral("SELECT [Update] FROM [UpdateScripts]"))) {
        while (query.next())
            records << query.value(0).toString();
    }
    return ScriptRun::NewestVersion(records);
}

bool DBManager::DatabaseOfNewerProgram(QString* version) const
{
    if (version)
        *version = newerProgramVersion;
    return newerProgramRefused;
}

// ---------------------------------------------------------------------------
// Dictionary versions

QList<DictionaryVersion> DBManager::GetDictionariesVersions()
{
    KESTRUM_STORE_CARRY(QList<DictionaryVersion>(), GetDictionariesVersions());
    QList<DictionaryVersion> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QStringLiteral("SELECT * FROM [DictionaryVersions]"),
                    "GetDictionariesVersions"))
        return result;
    while (query.next())
        result.append(DictionaryVersion(query.value(0).toInt(), query.value(1).toString(),
                                        query.value(2).toInt()));
    return result;
}

DictionaryVersion DBManager::GetDictionaryVersion(const QString& name)
{
    KESTRUM_STORE_CARRY(DictionaryVersion(), GetDictionaryVersion(name));
    if (!CheckOpen())
        return DictionaryVersion();
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT * FROM [DictionaryVersions] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), name);
    if (!Exec(query, "GetDictionaryVersion") || !query.next())
        return DictionaryVersion();
    return DictionaryVersion(query.value(0).toInt(), query.value(1).toString(),
                             query.value(2).toInt());
}

bool DBManager::AddDictionaryVersion(const DictionaryVersion& version)
{
    KESTRUM_STORE_CARRY(false, AddDictionaryVersion(version));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral(
        "INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES (:name, :version);"));
    query.bindValue(QStringLiteral(":name"), version.Name);
    query.bindValue(QStringLiteral(":version"), version.Version);
    return Exec(query, "AddDictionaryVersion");
}

bool DBManager::UpdateDictionaryVersion(const DictionaryVersion& version)
{
    KESTRUM_STORE_CARRY(false, UpdateDictionaryVersion(version));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(
        QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=:version WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":version"), version.Version);
    query.bindValue(QStringLiteral(":name"), version.Name);
    return Exec(query, "UpdateDictionaryVersion");
}

bool DBManager::DeleteDictionaryVersion(const QString& name)
{
    KESTRUM_STORE_CARRY(false, DeleteDictionaryVersion(name));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("DELETE FROM [DictionaryVersions] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), name);
    return Exec(query, "DeleteDictionaryVersion");
}

#include "moc_dbmanager.cpp"
