#ifndef DATAFOLDERLOCK_H
#define DATAFOLDERLOCK_H

#include <QString>

#include "common/workownerlock.h"

// One program works a data folder at a time: the lock file "kestrum.lock" in
// the folder, a WorkOwnerLock held for the program's life (see there: what it
// names, when a lock left behind is taken over, when it is damaged).
//
// A second program on the same folder is refused and told who holds it.
//
// A program whose lock file is removed or replaced while it runs no longer
// knows that it is the folder's one program: Lost() says so, and the work that
// must not be done twice (sales on the register, import runs) stops.
class DataFolderLock
{
public:
    static const QString kFileName;  // "kestrum.lock"
    static constexpr int kMaxBytes = WorkOwnerLock::kMaxBytes;
    using Result = WorkOwnerLock::Result;

    explicit DataFolderLock(const QString& dataDir);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Takes the lock (at once, never waiting).
    Result Take();
    bool IsHeld() const { return lock.IsHeld(); }
    const WorkOwner& Holder() const { return lock.Holder(); }
    QString HolderWorkstation() const { return lock.Holder().workstation; }
    qint64 HolderProcess() const { return lock.Holder().process; }
    QString Problem() const { return lock.Problem(); }
    QString Path() const { return lock.Path(); }
    QString LostReason() const { return lock.LostReason(); }

    // Whether this process holds the lock of a data folder.
    static bool HeldByThisProcess();
    // Why a lock this process holds is no longer its own; empty while every
    // one still is (and when it holds none).
    static QString Lost();

private:
    WorkOwnerLock lock;
};

#endif // DATAFOLDERLOCK_H
