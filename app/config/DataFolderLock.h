#ifndef DATAFOLDERLOCK_H
#define DATAFOLDERLOCK_H

#include <QString>

#include "common/workowner.h"

// One program works a data folder at a time: the lock file "kestrum.lock" in
// the folder, held open for the program's life with a native lock (flock)
// that the system lets go when the program ends, however it ends. The file
// names the program that holds it (its workstation and process, in QLockFile's
// form, and the process's start).
//
// A second program on the same folder is refused and told who holds it. A lock
// file whose native lock is free was left by a program that ended and is taken
// over, unless it names another workstation (whether that program still runs
// cannot be told from here; only that workstation or a person releases it) or
// a program of this workstation that still runs (the file was replaced under
// it). A lock file that cannot be trusted (empty, unreadable, too large, a
// link, a folder, anything but a plain file) is never taken: the program says
// it is damaged and how to remove it safely.
//
// A program whose lock file is removed or replaced while it runs no longer
// knows that it is the folder's one program: Lost() says so, and the work that
// must not be done twice (sales on the register, import runs) stops.
class DataFolderLock
{
public:
    static const QString kFileName;  // "kestrum.lock"
    // The most a lock file holds: a longer one is damaged, and no more of it
    // is ever read.
    static constexpr int kMaxBytes = 1024;

    explicit DataFolderLock(const QString& dataDir);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    enum class Result {
        Taken,
        HeldHere,       // a program of this workstation holds it (Holder)
        HeldElsewhere,  // a program of another workstation holds it, or held it last (Holder)
        Damaged,        // the lock file cannot be trusted (Problem)
        ReadOnly,       // the folder (or the lock file) cannot be written (Problem: which)
        Failed,         // Problem: why
    };
    // Takes the lock (at once, never waiting).
    Result Take();
    bool IsHeld() const { return fd >= 0; }
    // Who holds the lock when Take found it held (not known when the file
    // does not say).
    const WorkOwner& Holder() const { return holder; }
    QString HolderWorkstation() const { return holder.workstation; }
    qint64 HolderProcess() const { return holder.process; }
    // What is wrong with the lock file, or why it could not be taken.
    QString Problem() const { return problem; }
    QString Path() const { return path; }

    // Why this lock, held, is no longer this program's own (its file removed
    // or replaced); empty while it is.
    QString LostReason() const;

    // Whether this process holds the lock of a data folder.
    static bool HeldByThisProcess();
    // Why a lock this process holds is no longer its own; empty while every
    // one still is (and when it holds none).
    static QString Lost();

private:
    enum class Made { Taken, Exists, CannotCreate, Failed };
    Made TakeNew();
    Result TakeExisting(bool readOnlyFolder, bool* retry);
    QString ReadOnlyFolder() const;
    bool WriteOwner();
    void Release();

    QString path;
    int fd = -1;
    quint64 device = 0;
    quint64 inode = 0;
    WorkOwner holder;
    QString problem;
    int createError = 0;  // why no file could be made in the folder
};

#endif // DATAFOLDERLOCK_H
