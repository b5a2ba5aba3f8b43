#include "core/store/scriptrun.h"

#include "core/store/keyedconnection.h"
#include "core/store/scriptstatements.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVersionNumber>

#include "sandboxfs.h"

#include <QFile>
#include <QFileInfo>

#include <sqlcipher/sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace ScriptRun {

const char kRecordsTable[] =
    "CREATE TABLE IF NOT EXISTS [UpdateScripts] ([Update] TEXT PRIMARY KEY NOT NULL, [Applied] TEXT NOT NULL)";

namespace {

QVersionNumber Version(const QString& text)
{
    qsizetype end = -1;
    const QVersionNumber version = QVersionNumber::fromString(text, &end);
    return end == text.size() ? version : QVersionNumber();
}

bool Exec(sqlite3* connection, const char* sql, QString* error)
{
    if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    *error = QString::fromUtf8(sqlite3_errmsg(connection));
    return false;
}

// The copy a trial runs on, beside the database; gone with this.
class TrialCopy
{
public:
    explicit TrialCopy(const QString& database) : path(TrialCopyPath(database)) {}
    ~TrialCopy() { DropTrialCopy(path); }
    TrialCopy(const TrialCopy&) = delete;
    TrialCopy& operator=(const TrialCopy&) = delete;

    // The database as one read sees it, the write-ahead log's transactions
    // included: copied by SQLite's backup, under a read lock only, for as
    // long as the copy takes (writers of other connections pass meanwhile,
    // never waiting for the trial). False with why.
    bool Make(const Request& request, QString* why) const
    {
        sqlite3* reading = KeyedConnection::Open(request.path, request.key, true, request.busyTimeoutMs, why);
        if (!reading)
            return false;
        // Whatever a trial cut short left under the copy's name goes first.
        DropTrialCopy(path);
        const bool made = KeyedConnection::CopyWhole(reading, path, request.key, why);
        sqlite3_close(reading);
        return made;
    }

    const QString path;
};

// The whole run on the worker's own connection: a trial on a copy of the
// database of its own, so that nothing of the live file is held while it
// runs.
Outcome Work(const Request& request, const std::atomic<bool>* stop)
{
    Outcome outcome;
    std::unique_ptr<TrialCopy> copy;
    if (!request.keep) {
        copy = std::make_unique<TrialCopy>(request.path);
        if (!copy->Make(request, &outcome.reason))
            return outcome;
    }
    sqlite3* connection = KeyedConnection::Open(copy ? copy->path : request.path, request.key, false,
                                                request.busyTimeoutMs, &outcome.reason);
    if (!connection)
        return outcome;
    const auto end = [connection, &outcome](int result, const QString& reason) {
        sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
        outcome.result = result;
        outcome.reason = reason;
    };
    QString error;
    // The write lock from the start: no other connection writes meanwhile,
    // and the check of the record below holds until the commit.
    if (!Exec(connection, "BEGIN IMMEDIATE", &error)) {
        outcome.reason = error;
        sqlite3_close(connection);
        return outcome;
    }
    bool done = false;
    if (!request.update.isEmpty()) {
        QStringList records;
        sqlite3_stmt* statement = nullptr;
        int stepped = SQLITE_ERROR;
        if (Exec(connection, kRecordsTable, &error)
            && sqlite3_prepare_v2(connection, "SELECT [Update] FROM [UpdateScripts]", -1, &statement, nullptr)
                   == SQLITE_OK) {
            while ((stepped = sqlite3_step(statement)) == SQLITE_ROW)
                records << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            if (stepped != SQLITE_DONE)
                error = QString::fromUtf8(sqlite3_errmsg(connection));
        } else if (error.isEmpty()) {
            error = QString::fromUtf8(sqlite3_errmsg(connection));
        }
        sqlite3_finalize(statement);
        if (stepped != SQLITE_DONE) {
            end(-2, error);
            done = true;
        }
        for (const QString& recorded : records) {
            if (!done && Covers(recorded, request.update)) {
                end(0, QStringLiteral("the database records [%1]").arg(recorded));
                done = true;
            }
        }
    }
    if (!done) {
        ScriptStatements::Limits limits;
        limits.timeLimitMs = request.timeLimitMs;
        limits.stop = stop;
        const ScriptStatements::Result ran = ScriptStatements::Run(connection, request.script, limits);
        outcome.timedOut = ran.timedOut;
        if (!ran.ok) {
            end(ran.stateFault ? -2 : -1, ran.error);
        } else if (!request.keep) {
            end(1, QString());
        } else {
            bool recorded = true;
            if (!request.update.isEmpty()) {
                sqlite3_stmt* record = nullptr;
                const QByteArray update = request.update.toUtf8();
                const QByteArray applied = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8();
                recorded = sqlite3_prepare_v2(connection,
                                              "INSERT INTO [UpdateScripts] ([Update], [Applied]) VALUES (?, ?)", -1,
                                              &record, nullptr)
                               == SQLITE_OK
                           && sqlite3_bind_text(record, 1, update.constData(), int(update.size()), SQLITE_TRANSIENT)
                                  == SQLITE_OK
                           && sqlite3_bind_text(record, 2, applied.constData(), int(applied.size()), SQLITE_TRANSIENT)
                                  == SQLITE_OK
                           && sqlite3_step(record) == SQLITE_DONE;
                if (!recorded)
                    error = QString::fromUtf8(sqlite3_errmsg(connection));
                sqlite3_finalize(record);
            }
            if (!recorded || !Exec(connection, "COMMIT", &error))
                end(-2, error);
            else
                outcome.result = 1;
        }
    }
    sqlite3_close(connection);
    return outcome;
}

} // namespace

Outcome RunApart(const Request& request, const std::function<void(qint64 elapsedMs)>& tick)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    // Lives on this thread until the worker has ended: the worker's word
    // that it is over reaches the loop through it (or, when the loop is
    // gone, is dropped with it).
    QObject relay;
    QEventLoop* waiting = nullptr;
    std::thread worker([&]() {
        outcome = Work(request, &stop);
        finished = true;
        QMetaObject::invokeMethod(&relay, [&waiting]() {
            if (waiting)
                waiting->quit();
        }, Qt::QueuedConnection);
    });
    if (!finished) {
        QEventLoop loop;
        QTimer ticker;
        ticker.setInterval(100);
        QObject::connect(&ticker, &QTimer::timeout, &loop, [&]() {
            if (tick && !finished)
                tick(clock.elapsed());
        });
        ticker.start();
        waiting = &loop;
        if (!finished)
            loop.exec();
        waiting = nullptr;
    }
    // Ended from outside (the application quitting): the script stops at
    // its next progress check and is rolled back.
    if (!finished)
        stop = true;
    worker.join();
    return outcome;
}

QString TrialCopyPath(const QString& database)
{
    const QFileInfo file(database);
    return file.path() + QStringLiteral("/.kestrum-trial-of-") + file.fileName();
}

void DropTrialCopy(const QString& copy)
{
    // As every removal of the program: by its folder's descriptor, never
    // through a link.
    const QString folder = QFileInfo(copy).path();
    QString why;
    sandboxfs::RemoveFileOrLink(folder, copy, &why);
    for (const char* sidecar : KeyedConnection::kSidecars)
        sandboxfs::RemoveFileOrLink(folder, copy + QLatin1String(sidecar), &why);
}

QString RecordVersion(const QString& record)
{
    return record.section(QLatin1Char(' '), 0, 0);
}

bool Covers(const QString& recorded, const QString& update)
{
    const QString have = RecordVersion(recorded);
    const QString want = RecordVersion(update);
    if (have == want)
        return true;
    const QVersionNumber haveVersion = Version(have);
    const QVersionNumber wantVersion = Version(want);
    return !haveVersion.isNull() && !wantVersion.isNull() && haveVersion >= wantVersion;
}

QString NewestVersion(const QStringList& records)
{
    QVersionNumber newest;
    QString text;
    for (const QString& record : records) {
        const QString version = RecordVersion(record);
        const QVersionNumber number = Version(version);
        if (!number.isNull() && (newest.isNull() || number > newest)) {
            newest = number;
            text = version;
        }
    }
    return text;
}

} // namespace ScriptRun
