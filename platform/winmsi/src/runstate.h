#ifndef WINMSI_RUNSTATE_H
#define WINMSI_RUNSTATE_H

#include <QList>
#include <QString>

#include <memory>

namespace winmsi {

// One run at a time on a sandbox root: an exclusive flock(2) on the root
// folder itself (no lock file is left in the sandbox), held from the opening
// of a package to the closing of its session. A run killed frees it with its
// descriptors.
class RootLock {
public:
    // Null when another run holds the root (*busy set) or the root cannot be
    // opened (*why says why).
    static std::unique_ptr<RootLock> acquire(bool *busy, QString *why);
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    explicit RootLock(int descriptor) : fd(descriptor) {}
    int fd = -1;
};

// One change a run made below the root, written to its journal before it is
// made, so that whatever point a run stops at, undoing the journal in reverse
// brings back what was there:
//  Created  `host` did not exist: removed when present;
//  Replaced `host` moved (or copied) to `backup`: when the backup is there, the
//           new `host` is removed and the backup takes its place;
//  Removed  `host` moved to `backup`: moved back when the backup is there;
//  Folder   `host` made: removed when present and empty;
//  FolderRemoved `host` (an empty folder) removed: made again.
// Each step is safe to do again (an undo cut short is done once more).
struct JournalOp {
    enum Kind { Created, Replaced, Removed, Folder, FolderRemoved };
    Kind kind = Created;
    QString host;
    QString backup;
};

// The on-disk record of a run in progress: "journal" in the run's rollback
// folder ($ROOT/C/Config.Msi/<run>), one line per change (paths relative to
// the root), and "commit" once the run's records are written. A run that
// finds a folder whose journal has no "commit" undoes it before anything else.
class RollbackJournal {
public:
    ~RollbackJournal();
    // Creates the journal in `folder` (made before), with a first line naming
    // the run; false with the reason.
    bool begin(const QString &folder, const QString &title, QString *why);
    bool add(const JournalOp &op, QString *why);
    bool commit(QString *why);
    // The journal file is gone with its folder; nothing more is written.
    void close();
    bool isOpen() const { return fd >= 0; }

    // Undoes `ops` in reverse; `step` hears of each step (the op, whether it
    // was done, the reason when not). True when every change but a folder's
    // was undone.
    template<typename Step>
    static bool undo(const QList<JournalOp> &ops, Step step);
    // Completes the rollback of every run on the root that was cut short and
    // removes what such runs left in the rollback folder; false with the
    // reason when a change could not be undone (its folder and journal stay).
    static bool recoverInterrupted(QString *why);

    static QString journalName() { return QStringLiteral("journal"); }

private:
    bool write(const QByteArray &line, QString *why);
    int fd = -1;
};

// A step of an undo: false with the reason when it was refused.
bool undoStep(const JournalOp &op, QString *why);

template<typename Step>
bool RollbackJournal::undo(const QList<JournalOp> &ops, Step step)
{
    bool whole = true;
    for (int i = ops.size() - 1; i >= 0; --i) {
        QString why;
        const bool done = undoStep(ops[i], &why);
        if (!done && ops[i].kind != JournalOp::Folder)
            whole = false;
        step(ops[i], done, why);
    }
    return whole;
}

} // namespace winmsi

#endif
