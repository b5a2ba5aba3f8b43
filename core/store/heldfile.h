#ifndef HELDFILE_H
#define HELDFILE_H

#include <QString>
#include <QtGlobal>

#include <atomic>

struct sqlite3;

namespace journalrows {

// The file a connection reads its database through, as the descriptor it
// holds says (its device and inode), whatever its path names now: a file
// copied back over the path, or renamed onto it, is another file, while the
// connection that opened the first one still reads the first one.
struct HeldFile
{
    quint64 device = 0;
    quint64 inode = 0;
    int descriptor = -1;

    bool SameFile(const HeldFile& other) const { return device == other.device && inode == other.inode; }
};

// The file `connection` holds for its main database. False (with why) when
// it holds none this can vouch for: no file open, or one of a file system
// layer other than SQLite's own for this system (its descriptor cannot be
// known), or a descriptor that is not a regular file's.
bool ReadHeldFile(sqlite3* connection, HeldFile* file, QString* error);
// The write-ahead log `connection` reads its database's last transactions
// from, as its descriptor says. False when it holds none open (a file not in
// the log's mode, or no read made yet) or one this cannot vouch for.
bool ReadHeldLog(sqlite3* connection, HeldFile* file);

// The file the store's connection holds, as the store's other readers must
// find it: each of them reads that file only, and only while the store
// keeps it (`held` goes false when the store closes its connection).
struct StoreFile
{
    HeldFile file;
    // The store's write-ahead log, when it has one open (`logKnown`): each
    // reader and writer must read the same log, not one put at its path.
    HeldFile log;
    bool logKnown = false;
    std::atomic<bool> held{true};
    // This program's own writers (StoreWriter) in a write transaction now:
    // the store's own connection waits for them, briefly, and for no one else.
    std::atomic<int> ownWriters{0};
    // Pages the store's own connection wrote to the write-ahead log since the
    // log was last taken into the file (its writer takes it in).
    std::atomic<int> logPages{0};
    // Whether a writer takes the log in for the store's own connection.
    std::atomic<bool> writerCheckpoints{false};
};

// Why `connection` (keyed and read once) may not read the store's file:
// its write-ahead log is not the one the store's connection holds. Empty
// when it is, or when the store holds none.
QString OtherLog(sqlite3* connection, const StoreFile& store);

} // namespace journalrows

#endif // HELDFILE_H
