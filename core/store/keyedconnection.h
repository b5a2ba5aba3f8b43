#pragma once

#include <QString>

#include "common/secretmemory.h"

#include <functional>

struct sqlite3;

namespace KeyedConnection {

// Opens the store's file on a connection of its own, keyed as the store's
// own connection is (SQLCipher only: a plain SQLite is never given the key)
// and read once, so that a wrong key shows here. The connection belongs to
// the calling thread (no lock around its calls). Null, with `error` set in
// the store's words ("Unable to open database at [...]"), when it cannot.
// The caller closes it (sqlite3_close). Neither the key nor the statement
// that gives it is ever logged. `checkFile`, when given, is asked before the
// key is given or anything read: a text it returns refuses the connection
// with that reason. `busy`, when given, says whether the failure may pass
// (the file held by another connection or program past the busy time-out).
// `vfs`, when given, names the SQLite file system layer the file is opened
// through (the default one when null).
sqlite3* Open(const QString& path, const SecretText& key, bool readOnly, int busyTimeoutMs, QString* error,
              const std::function<QString(sqlite3*)>& checkFile = {}, bool* busy = nullptr,
              const char* vfs = nullptr);

// Copies the database as `source` (an open, keyed connection) reads it, into
// the new file `target`, keyed with `key`: through SQLite's backup, so that
// every committed transaction is in the copy, those still in the
// write-ahead log included (a copy of the main file alone would miss them).
// Files beside `target` that SQLite would take as its journal or log
// (`-journal`, `-wal`, `-shm`, left by an earlier copy cut short) are
// removed first: a copy never carries a log of another moment. The copy is
// synced, its folder too. False with why, nothing left at `target`, when it
// could not be made whole (a `target` already there is refused and left).
bool CopyWhole(sqlite3* source, const QString& target, const SecretText& key, QString* error);

// The files SQLite keeps beside a database file: its rollback journal, its
// write-ahead log and the log's index.
const char* const kSidecars[] = {"-journal", "-wal", "-shm"};

} // namespace KeyedConnection
