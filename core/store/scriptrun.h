#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

#include "common/secretmemory.h"

// Runs an update's database script on a thread and a connection of its own
// to the store's file, so that the calling thread (the window's) goes on
// running its events while the script runs: the script (ScriptStatements,
// under its authorizer and time limit), the check that the database does
// not record its version already, and the record of the update, all in one
// transaction taken at once (BEGIN IMMEDIATE). A trial (`keep` false) runs
// on a copy of the database made for it (TrialCopyPath(), the live file read
// only while it is copied) and is rolled back whatever it did; the copy goes
// with it.
//
// The calling thread waits in an event loop of its own, told `tick` about
// every 100 ms. When that loop is ended from outside (the application
// quitting), the script is stopped and rolled back (-2: it may be tried
// again), as it is when `stop` is set.
namespace ScriptRun {

struct Outcome
{
    // 1 ran (or, for a trial, runs whole), 0 the database records that
    // version or a later one (nothing run), -1 the script's fault (denied,
    // failing on this database, or past its time limit), -2 this
    // workstation's state (the file closed, locked, full, read-only; the
    // run stopped from outside).
    int result = -2;
    bool timedOut = false;
    QString reason;  // why not (English, for the log)
};

struct Request
{
    QString path;
    SecretText key;
    // "<version> <digest of the script>"; empty: no record is read or written.
    QString update;
    QString script;
    bool keep = false;
    qint64 timeLimitMs = 0;
    int busyTimeoutMs = 5000;
};

Outcome RunApart(const Request& request, const std::function<void(qint64 elapsedMs)>& tick);

// Where a trial's copy of `database` lies (beside it), and its removal (a
// trial a kill cut short leaves it: the store drops it when it opens).
QString TrialCopyPath(const QString& database);
void DropTrialCopy(const QString& copy);

// The version an update is recorded under: the first word of its record
// ("5.25" of "5.25 <digest>", "5.24" of "5.24 created").
QString RecordVersion(const QString& record);
// Whether the record `recorded` stands for the script of `update`: the same
// version (whatever the script's digest: a version's script runs once), or a
// later one (a database brought to, or made by, a later version needs no
// script of an earlier one).
bool Covers(const QString& recorded, const QString& update);
// The newest program version among the records, empty when none names one.
QString NewestVersion(const QStringList& records);

// The table of the records.
extern const char kRecordsTable[];

} // namespace ScriptRun
