#ifndef KESTRUM_SCRIPTSTATEMENTS_H
#define KESTRUM_SCRIPTSTATEMENTS_H

#include <QString>
#include <QStringList>

#include <atomic>

struct sqlite3;

// The statements of an update's database script as SQLite itself reads them:
// each is prepared in turn (the parser finds where it ends, whatever its
// comments, case or spacing) under an authorizer that allows only what a
// migration of this database needs, then run. Allowed are SQLite's actions
// on the main database's tables, indexes, views and triggers (create, drop,
// alter, read, insert, update, delete, reindex, analyze), SELECT, recursive
// queries, and the functions named in AllowedFunctions(): those the
// program's own statements use and the plain text, number and date
// functions of SQLite's core a migration needs. Everything else is denied:
// any other function (sqlcipher_export, which copies the database under
// another key, load_extension, and whatever a later SQLite adds), transaction control and
// savepoints (they would end the script's own transaction and keep half of
// it), ATTACH and DETACH (other files), PRAGMA (the connection's key and
// settings), virtual tables, and objects in the temporary database (they
// outlive the script on the program's connection, and a temporary table
// named like one of the program's hides it). A statement SQLite reports no
// action at all for (VACUUM, in this SQLite) is denied too: nothing known
// safe.
namespace ScriptStatements {

struct Result
{
    bool ok = false;
    // A statement the authorizer refused: the script itself is at fault.
    bool denied = false;
    // The failure comes from this workstation's state (a full disk, a locked
    // or read-only file, no memory), not from the script: another try may work.
    bool stateFault = false;
    // The script was still running when its time was up (or it was
    // stopped): the script's fault, as one that never ends is.
    bool timedOut = false;
    // Why it failed (English, for the log).
    QString error;
};

// How long a script may run, and a flag that stops it at once.
struct Limits
{
    // 0: no limit.
    qint64 timeLimitMs = 0;
    // Set from another thread to stop the script (the program is closing).
    const std::atomic<bool>* stop = nullptr;
};

// The functions a script may call, by SQLite's name for them (lower case).
const QStringList& AllowedFunctions();

// Runs every statement of `script` on `connection`, each judged before it
// runs; stops at the first one denied or failing, or once its time is up
// (SQLite's progress handler interrupts the statement running). The caller
// holds the transaction that makes the script whole: what ran before a
// refusal is undone by its rollback. The authorizer and the progress
// handler are set only while the script runs.
Result Run(sqlite3* connection, const QString& script, const Limits& limits = Limits());

} // namespace ScriptStatements

#endif // KESTRUM_SCRIPTSTATEMENTS_H
