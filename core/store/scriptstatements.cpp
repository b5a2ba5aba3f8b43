#include "scriptstatements.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <sqlcipher/sqlite3.h>

namespace ScriptStatements {

namespace {

// The actions a migration of the program's own database may take.
bool Allowed(int action)
{
    switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DELETE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_INSERT:
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_UPDATE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_RECURSIVE:
        return true;
    default:
        return false;
    }
}

QString Text(const char* value)
{
    return value ? QString::fromUtf8(value) : QString();
}

// What a denied action is, in the log's words.
QString Describe(int action, const char* first, const char* second)
{
    switch (action) {
    case SQLITE_TRANSACTION:
        return QStringLiteral("transaction control (%1)").arg(Text(first));
    case SQLITE_SAVEPOINT:
        return QStringLiteral("a savepoint (%1 %2)").arg(Text(first), Text(second));
    case SQLITE_PRAGMA:
        return QStringLiteral("PRAGMA %1").arg(Text(first));
    case SQLITE_ATTACH:
        return QStringLiteral("ATTACH");
    case SQLITE_DETACH:
        return QStringLiteral("DETACH %1").arg(Text(first));
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
        return QStringLiteral("a temporary object (%1)").arg(Text(first));
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
        return QStringLiteral("a virtual table (%1)").arg(Text(first));
    case SQLITE_FUNCTION:
        return QStringLiteral("the function %1()").arg(Text(second));
    default:
        return QStringLiteral("SQLite action %1").arg(action);
    }
}

bool AllowedFunction(const char* name)
{
    return name && AllowedFunctions().contains(QString::fromUtf8(name).toLower());
}

struct Judge
{
    int actions = 0;  // authorizer calls for the statement being prepared
    QString denied;   // the first action denied
    // The script's time.
    QElapsedTimer clock;
    qint64 limitMs = 0;
    const std::atomic<bool>* stop = nullptr;
    bool timedOut = false;
    bool stopped = false;
};

int Authorize(void* context, int action, const char* first, const char* second, const char*, const char*)
{
    auto* judge = static_cast<Judge*>(context);
    ++judge->actions;
    // SQLITE_FUNCTION: `second` is the function's name.
    if (Allowed(action) || (action == SQLITE_FUNCTION && AllowedFunction(second)))
        return SQLITE_OK;
    if (judge->denied.isEmpty())
        judge->denied = Describe(action, first, second);
    return SQLITE_DENY;
}

// Called by SQLite every few hundred steps of a statement: non-zero stops it.
int Progress(void* context)
{
    auto* judge = static_cast<Judge*>(context);
    if (judge->stop && judge->stop->load())
        judge->stopped = true;
    else if (judge->limitMs > 0 && judge->clock.elapsed() > judge->limitMs)
        judge->timedOut = true;
    return judge->timedOut || judge->stopped ? 1 : 0;
}

// Errors that lie in the script itself (its text, or what it asks of this
// database's data); any other comes from the workstation's state.
bool ScriptsFault(int code)
{
    switch (code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_AUTH:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return true;
    default:
        return false;
    }
}

QString Quoted(const char* from, const char* to)
{
    QString text = QString::fromUtf8(from, int(to - from)).simplified();
    if (text.size() > 120)
        text = text.left(117) + QStringLiteral("...");
    return text;
}

} // namespace

const QStringList& AllowedFunctions()
{
    // Those the program's own statements use (count, sum, total, min, max,
    // coalesce, strftime), and SQLite's plain functions of text, numbers and
    // dates: none reads or writes anything but its arguments. Not listed,
    // so denied: what reaches the file, the key or the library
    // (sqlcipher_export and the other sqlcipher_ functions,
    // load_extension, fts3_tokenizer, the sqlite_ functions), random data
    // and blobs made to size (random, randomblob, zeroblob), and JSON.
    static const QStringList names = {
        QStringLiteral("count"),    QStringLiteral("sum"),       QStringLiteral("total"),
        QStringLiteral("min"),      QStringLiteral("max"),       QStringLiteral("avg"),
        QStringLiteral("group_concat"),
        QStringLiteral("coalesce"), QStringLiteral("ifnull"),    QStringLiteral("nullif"),
        QStringLiteral("iif"),      QStringLiteral("typeof"),
        QStringLiteral("abs"),      QStringLiteral("round"),
        QStringLiteral("length"),   QStringLiteral("lower"),     QStringLiteral("upper"),
        QStringLiteral("trim"),     QStringLiteral("ltrim"),     QStringLiteral("rtrim"),
        QStringLiteral("substr"),   QStringLiteral("substring"), QStringLiteral("replace"),
        QStringLiteral("instr"),    QStringLiteral("like"),      QStringLiteral("glob"),
        QStringLiteral("printf"),   QStringLiteral("format"),    QStringLiteral("char"),
        QStringLiteral("unicode"),  QStringLiteral("hex"),
        QStringLiteral("date"),     QStringLiteral("time"),      QStringLiteral("datetime"),
        QStringLiteral("julianday"), QStringLiteral("strftime"), QStringLiteral("unixepoch"),
    };
    return names;
}

Result Run(sqlite3* connection, const QString& script, const Limits& limits)
{
    Result result;
    if (!connection) {
        result.stateFault = true;
        result.error = QStringLiteral("the database is not open");
        return result;
    }
    const QByteArray text = script.toUtf8();
    const char* at = text.constData();
    const char* const end = at + text.size();
    Judge judge;
    judge.limitMs = limits.timeLimitMs;
    judge.stop = limits.stop;
    judge.clock.start();
    sqlite3_set_authorizer(connection, Authorize, &judge);
    // Asked every 1000 virtual machine steps: a statement that never ends
    // (a recursive query without an end) is stopped there.
    sqlite3_progress_handler(connection, 1000, Progress, &judge);
    // The statement from `at` to `to`, number `number`, failed with `code`:
    // denied by the authorizer (when it was asked, while prepared or prepared
    // again as it ran), or for the reason SQLite gives.
    const auto fail = [&](int number, const char* to, int code) {
        result.ok = false;
        result.denied = !judge.denied.isEmpty();
        result.timedOut = !result.denied && judge.timedOut;
        // Stopped from outside (the program closing): another try may end it.
        result.stateFault = !result.denied && !result.timedOut && (judge.stopped || !ScriptsFault(code));
        QString why = Text(sqlite3_errmsg(connection));
        if (result.denied)
            why = QStringLiteral("%1 is not allowed in an update script").arg(judge.denied);
        else if (result.timedOut)
            why = QStringLiteral("still running after its time limit of %1 s").arg(double(limits.timeLimitMs) / 1000.0);
        else if (judge.stopped)
            why = QStringLiteral("stopped before it ended");
        result.error = QStringLiteral("statement %1 \"%2\": %3").arg(number).arg(Quoted(at, to), why);
    };
    int number = 0;
    result.ok = true;
    while (result.ok && at < end) {
        judge.actions = 0;
        judge.denied.clear();
        sqlite3_stmt* statement = nullptr;
        const char* next = nullptr;
        const int prepared = sqlite3_prepare_v2(connection, at, int(end - at), &statement, &next);
        const char* const statementEnd = next && next > at ? next : end;
        if (prepared != SQLITE_OK) {
            fail(number + 1, statementEnd, prepared);
        } else if (!statement) {
            // Only blanks, comments or a lone ';' were there.
            if (statementEnd == at)
                break;
        } else {
            ++number;
            if (judge.actions == 0) {
                judge.denied = QStringLiteral("a statement SQLite reports nothing it would do for (as for VACUUM)");
                fail(number, statementEnd, SQLITE_AUTH);
            } else {
                int stepped = SQLITE_ROW;
                while (stepped == SQLITE_ROW)
                    stepped = sqlite3_step(statement);
                if (stepped != SQLITE_DONE)
                    fail(number, statementEnd, stepped);
            }
        }
        sqlite3_finalize(statement);
        if (result.ok)
            at = statementEnd;
    }
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
    sqlite3_set_authorizer(connection, nullptr, nullptr);
    return result;
}

} // namespace ScriptStatements
