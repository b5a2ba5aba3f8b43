#include "core/store/dbmanager.h"

#ifdef KESTRUM_HAVE_SQLCIPHER_DRIVER
#include "platform/sqlcipher/sqlcipherdriver.h"
#endif

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

static void InitStoreResources()
{
    // The schema scripts live in this static library's resources.
    Q_INIT_RESOURCE(kestrum_store_schema);
}

namespace {

const char kDriverName[] = "SQLITECIPHER";
const char kDateTimeFormat[] = "yyyy-MM-ddTHH:mm:ss";
const char kTimeFormat[] = "hh:mm:ss";

std::atomic<int> g_connectionCounter{0};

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

// Owned by the posted event only: when Qt deletes the event without running it
// (receiver destroyed, thread gone) the waiting caller is released.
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

}  // namespace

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
    if (db.isValid()) {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
    }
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
    Report(2, QStringLiteral("Error while performing query at {%1}. Details: %2")
                  .arg(QString::fromLatin1(opName), ErrorText(error)));
}

bool DBManager::IsOpen() const
{
    return db.isValid() && db.isOpen();
}

bool DBManager::CheckOpen()
{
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
        this,
        [guard, bodyPtr]() {
            CarriedCall& c = *guard->call;
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                if (c.state != CarriedCall::Pending)
                    return;
                c.state = CarriedCall::Running;
            }
            (*bodyPtr)();
            std::lock_guard<std::mutex> lock(c.mutex);
            c.state = CarriedCall::Done;
            c.done.notify_all();
        },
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
