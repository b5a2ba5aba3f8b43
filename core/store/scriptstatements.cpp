#include "scriptstatements.h"

#include <QByteArray>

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
    case SQLITE_FUNCTION:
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
    default:
        return QStringLiteral("SQLite action %1").arg(action);
    }
}

struct Judge
{
    int actions = 0;  // authorizer calls for the statement being prepared
    QString denied;   // the first action denied
};

int Authorize(void* context, int action, const char* first, const char* second, const char*, const char*)
{
    auto* judge = static_cast<Judge*>(context);
    ++judge->actions;
    if (Allowed(action))
        return SQLITE_OK;
    if (judge->denied.isEmpty())
        judge->denied = Describe(action, first, second);
    return SQLITE_DENY;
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

Result Run(sqlite3* connection, const QString& script)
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
    sqlite3_set_authorizer(connection, Authorize, &judge);
    // The statement from `at` to `to`, number `number`, failed with `code`:
    // denied by the authorizer (when it was asked, while prepared or prepared
    // again as it ran), or for the reason SQLite gives.
    const auto fail = [&](int number, const char* to, int code) {
        result.ok = false;
        result.denied = !judge.denied.isEmpty();
        result.stateFault = !result.denied && !ScriptsFault(code);
        const QString why = result.denied ? QStringLiteral("%1 is not allowed in an update script").arg(judge.denied)
                                          : Text(sqlite3_errmsg(connection));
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
    sqlite3_set_authorizer(connection, nullptr, nullptr);
    return result;
}

} // namespace ScriptStatements
