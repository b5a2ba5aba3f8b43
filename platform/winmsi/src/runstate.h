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
// folder ($ROOT/C/Config.Msi/<run>), written ahead as a database writes its
// log. A header line names the format, the run's folder and the run; then one
// line per change (paths relative to the root), and "commit" once the run's
// records are written. Every line ends with a check: the first 128 bits of
// SHA-256 over the previous line's check and the line itself, so that a line
// changed, added, moved, taken from another journal or cut short is known.
// A record is on disk (synced) before the change it describes: `add` syncs at
// once, or, between `holdSync` and `sync`, a batch of records is synced as one
// before any of its changes is made.
// A run that finds a folder whose journal has no "commit" undoes it before
// anything else. A journal that fails its check, names something the engine
// never records, or leaves copies in its folder that no record names is not
// obeyed: the run refuses with the reason, and the folder stays as it is.
class RollbackJournal {
public:
    ~RollbackJournal();
    // Creates the journal in `folder` (made before), with a header naming the
    // run; false with the reason.
    bool begin(const QString &folder, const QString &title, QString *why);
    bool add(const JournalOp &op, QString *why);
    // Records added from here on are synced together by `sync`.
    void holdSync() { held = true; }
    bool sync(QString *why);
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
    // reason when a change could not be undone or a journal cannot be
    // trusted (its folder and journal stay, nothing is deleted).
    static bool recoverInterrupted(QString *why);
    // Removes a run's rollback folder once its journal is no longer needed:
    // everything but the journal first, then the journal, then the folder, so
    // that a kill in between leaves no copy without the record naming it.
    static bool removeFolder(const QString &folder, QString *why);

    static QString journalName() { return QStringLiteral("journal"); }
    // Whether a name in a rollback folder is one of the copies the journal's
    // records name ("<n>.rbf").
    static bool isCopyName(const QString &name);

    // What a journal's bytes say, for the folder `folder` (its path below the
    // root): the changes, whether the run committed and whether it has its
    // header line at all (*headed false for a journal cut before its first
    // line was whole); false with the reason when it cannot be trusted.
    static bool parse(const QByteArray &bytes, const QString &folder, QList<JournalOp> *ops, bool *committed,
                      bool *headed, QString *why);

private:
    bool write(const QByteArray &payload, QString *why);
    int fd = -1;
    QByteArray chain;
    bool held = false;
    bool dirty = false;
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
