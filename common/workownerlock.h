#pragma once

#include <QString>

#include "common/workowner.h"

// A lock file that names the owner of shared work (WorkOwner) and is held
// open for as long as the work goes on with a native lock (flock) that the
// system lets go when the process ends, however it ends: the data folder's
// lock, the program folder's update lock.
//
// The file holds QLockFile's lines (the process id, the program's name, the
// workstation, the machine and the boot), then the process's start, so that
// a later process that got the same id is not taken for the owner.
//
// Take() never waits. A file whose native lock another process holds is that
// process's, whatever it says. A file whose native lock is free was left by a
// program that ended and is taken over, unless WorkOwner::Of says otherwise:
// a program of another machine, whatever its host name, or one the file
// cannot show to be this machine's (whether it still runs cannot be told from
// here; only that machine or a person releases it; a share whose native locks
// do not reach the other machine shows such a file free), or a program of
// this machine that still runs (the file was replaced under it). A plain file
// that names nobody (empty, not naming a program, larger than kMaxBytes)
// names nobody alive, and is taken over too. A lock file is only ever made
// whole beside its place and put there by a link (made new) or a rename
// (taken over): it is never emptied or written in place, so a kill or a cut
// power leaves a whole one. Anything but a plain file there (a link, a
// folder) is never taken: Problem() says what is wrong with it.
//
// A holder whose file is removed or replaced while it holds it, or written
// over with another owner (whatever its inode), no longer knows that it is
// the one owner: LostReason() says so.
class WorkOwnerLock
{
public:
    // The most a lock file holds: a longer one is damaged, and no more of it
    // is ever read.
    static constexpr int kMaxBytes = 1024;

    explicit WorkOwnerLock(const QString& path);
    // Given back (Release).
    ~WorkOwnerLock();
    WorkOwnerLock(const WorkOwnerLock&) = delete;
    WorkOwnerLock& operator=(const WorkOwnerLock&) = delete;

    enum class Result {
        Taken,
        HeldHere,       // a program of this workstation holds it (Holder)
        HeldElsewhere,  // a program of another machine (or one not shown to be this one's) holds it, or held it last (Holder)
        Damaged,        // the lock file cannot be trusted (Problem)
        ReadOnly,       // the folder (or the lock file) cannot be written (Problem: which)
        Failed,         // Problem: why
    };
    Result Take();
    bool IsHeld() const { return fd >= 0; }
    // Who holds the lock when Take found it held (not known when the file
    // does not say).
    const WorkOwner& Holder() const { return holder; }
    // Who the file named when Take took it over from a program that had
    // ended; not known when Take made the file new.
    const WorkOwner& Previous() const { return previous; }
    // What is wrong with the lock file, or why it could not be taken.
    QString Problem() const { return problem; }
    QString Path() const { return path; }

    // Why this lock, held, is no longer this holder's own (its file removed
    // or replaced, or naming another owner now); empty while it is.
    QString LostReason() const;

    // Given back: the file is removed while it is still this holder's, then
    // the native lock is let go.
    void Release();
    // Let go as a killed process lets it go: the native lock is freed and the
    // file stays, naming this process (a later Take in this process takes it
    // over as the lock of a run that ended).
    void Abandon();

    // Tests: called before each act of a take-over of a left lock file
    // ("new", "write", "rename", "sync", "release"), where a test kills the
    // process. Null for none (the default).
    using ActHook = void (*)(const char* act);
    static void SetActHook(ActHook hook);

private:
    static void Act(const char* act);
    // Where a lock file is made whole before it takes its place.
    QByteArray StagingName() const;
    enum class Made { Taken, Exists, CannotCreate, Failed };
    Made TakeNew();
    Result TakeExisting(bool readOnlyFolder, bool* retry);
    QString ReadOnlyFolder() const;
    bool WriteOwner();
    // Syncs the file on a thread of its own, through a descriptor of its own.
    static void SyncApart(int file);

    QString path;
    int fd = -1;
    quint64 device = 0;
    quint64 inode = 0;
    WorkOwner holder;
    WorkOwner previous;
    WorkOwner own;  // what the file named when this holder took it
    QString problem;
    int createError = 0;  // why no file could be made in the folder
};
