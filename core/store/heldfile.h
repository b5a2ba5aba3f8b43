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

// The file the store's connection holds, as the store's other readers must
// find it: each of them reads that file only, and only while the store
// keeps it (`held` goes false when the store closes its connection).
struct StoreFile
{
    HeldFile file;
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

} // namespace journalrows

#endif // HELDFILE_H
