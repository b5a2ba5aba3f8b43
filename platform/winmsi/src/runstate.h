#ifndef WINMSI_RUNSTATE_H
#define WINMSI_RUNSTATE_H

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

namespace sandboxfs {
class HeldFolders;
struct Identity;
}

namespace winmsi {

// One run at a time on a sandbox root: an exclusive flock(2) on the root
// folder itself (no lock file is left in the sandbox), held from the opening
// of a package to the closing of its session. A run killed frees it with its
// descriptors. While it is held, every act below the root starts at the
// folder it locked (sandboxfs::PinRoot).
class RootLock {
public:
    // Null when another run holds the root (*busy set) or the root cannot be
    // opened (*why says why).
    static std::unique_ptr<RootLock> acquire(bool *busy, QString *why);
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    RootLock(int descriptor, const QString &root) : fd(descriptor), path(root) {}
    int fd = -1;
    QString path;
};

// What an undo holds a file against before it deletes or restores it: what
// the run found at a path, or left there. A file the run moves (a package's
// file, a staged file it places) keeps its identity: inode, birth time and
// size, which survive renames and a restart. A record the run writes or
// copies (the registry, a product's record, the restart list) is known by
// its bytes: size and SHA-256.
// A file the run made itself (`own`: a file it placed, a record it wrote) is
// one a later file could be taken for where the file system reuses inode
// numbers and keeps no birth time (or a later record holds the same bytes):
// it also carries the run's token (sandboxfs::SetToken) where the file
// system keeps one (an unpacked file only where the file system keeps no
// birth time: its inode and birth time tell it). A later start takes such a
// file for the run's only on proof: a birth time or a token that matches;
// without either it is not proven the run's, and is kept.
struct FileMark {
    enum Kind { None, Identity, Content };
    Kind kind = None;
    quint64 inode = 0;
    qint64 born = 0; // 0 where the file system keeps no birth time
    qint64 size = 0;
    QByteArray digest; // Content: SHA-256
    bool own = false;
    QByteArray token; // own: the run's token the file carries (empty: none kept)

    static FileMark ofBytes(const QByteArray &bytes);
    // The mark of a file by its identity (`own`: one the run made).
    static FileMark ofIdentity(const sandboxfs::Identity &id, bool own = false);
    // The identity of what stands at `host` (below the root; not a link); a
    // mark of kind None with the reason when there is nothing, or a link.
    // *found: 1 something there, 0 nothing, -1 refused. With `held`, its
    // folder is looked in where a batch keeps it open.
    static FileMark ofFile(const QString &host, QString *why, int *found = nullptr,
                           sandboxfs::HeldFolders *held = nullptr);
    // ofFile() for a file the run made and is about to place: one that has
    // been given another name (a hard link) since is refused with the reason,
    // so that no name outside the run shares what it places. The mark is
    // `own`, with the token the file carries (unless `token` is false: then
    // none is read).
    static FileMark ofOwnFile(const QString &host, QString *why, bool token = true,
                              sandboxfs::HeldFolders *held = nullptr);
    // "i<inode>:<born>:<size>", "h<size>:<hex>" (a file or record the run
    // found), "o..." and "w..." for the run's own (their token is the run's,
    // named once in the journal's header), or "-".
    QByteArray text() const;
    static bool parse(const QByteArray &text, FileMark *mark);
    bool isSet() const { return kind != None; }
};

// What stands at a path, held against a mark: Absent, Match, or Other
// (something else; *why says what), Blocked (a link, or what is no folder,
// stands at the path or on its way: nothing of the run's is reached through
// it; *why), Refused (unreadable: *why), or Unproven (the run's own mark,
// where nothing but the inode and size tell: a later file could be the same;
// see FileMark). A run that holds the root since it made the file (`live`)
// takes an unproven file for its own.
enum class MarkCheck { Absent, Match, Other, Blocked, Refused, Unproven };
MarkCheck checkMark(const QString &host, const FileMark &mark, QString *why, bool live = false);

// One change a run made below the root, written to its journal before it is
// made, so that whatever point a run stops at, undoing the journal in reverse
// brings back what was there:
//  Created  `host` did not exist; `after` is what the run puts there: removed
//           when it is that (anything else there is left);
//  Replaced `host` (`before`) moved, or copied, to `backup`, and `after` put
//           in its place (none for a record that is removed): when the
//           backup is there, `host` (`after`, or `before` for a copy) is
//           removed and the backup takes its place;
//  Removed  `host` (`before`) moved to `backup`: moved back when the backup
//           is there and nothing stands at `host`;
//  (where a link stands at `host` or on its way, nothing is put back through
//  it: the copy stays in the run's folder, which is kept aside)
//  Folder   `host` made: removed when present and empty;
//  FolderRemoved `host` (an empty folder) removed: made again.
// Each step is safe to do again (an undo cut short is done once more), and
// never deletes or overwrites a file the run did not leave there.
struct JournalOp {
    enum Kind { Created, Replaced, Removed, Folder, FolderRemoved };
    Kind kind = Created;
    QString host;
    QString backup;
    FileMark before;
    FileMark after;
};

} // namespace winmsi

// Moved in memory as they are (a journal of thousands of changes grows by
// moving, not copying, what it holds).
Q_DECLARE_TYPEINFO(winmsi::FileMark, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(winmsi::JournalOp, Q_RELOCATABLE_TYPE);

namespace winmsi {

// The on-disk record of a run in progress: "journal" in the run's rollback
// folder ($ROOT/C/Config.Msi/<run>), written ahead as a database writes its
// log. Its first line, of fixed length, records how many of the lines after
// it are written and synced (the journal's length) and the check of the last
// of them; then a header line naming the format, the run (its folder), the
// sandbox root and what the run does; then one line per change (paths
// relative to the root, with the marks of the files involved), and "commit"
// once the run's records are written. Every line after the first ends with a
// check: the first 128 bits of SHA-256 over the previous line's check and the
// line itself, so that a line changed, added, moved, taken from another
// journal or cut short is known, and the length record tells a journal cut at
// a line end. Lines after the recorded length were written but never made
// whole on disk: their changes were never made, and they are not obeyed.
// A record is on disk (synced, with the length after it) before the change
// it describes: `add` syncs at once, or, between `holdSync` and `sync`, a
// batch of records is synced as one before any of its changes is made.
// A run's rollback folder is obeyed only while the root's in-progress mark
// ($ROOT/run-in-progress, written before the folder is made) names that run:
// a journal of a run that ended, or one brought from another root, is not.
// A run that finds the folder of the run in progress whose journal has no
// "commit" undoes it before anything else. Such a journal that fails its
// check, names something the engine never records, names a file that is no
// longer what the run left there, or leaves copies in its folder that no
// record names is not obeyed: the run refuses with the reason, and the folder
// stays as it is. A folder no mark names is no interrupted run of this root:
// the clean-up of a run that committed is finished by its journal; anything
// else is told and kept aside (in "Kept"), and the run goes on.
class RollbackJournal {
public:
    ~RollbackJournal();
    // Creates the journal in `folder` (made before, empty), with a header
    // naming the run, the root and the run's token (*token: empty when the
    // file system keeps none), and makes its name reach the disk; false with
    // the reason.
    bool begin(const QString &folder, const QString &title, QByteArray *token, QString *why);
    bool add(const JournalOp &op, QString *why);
    // Records added from here on are synced together by `sync`.
    void holdSync() { held = true; }
    bool sync(QString *why);
    // Makes the entries of the folders the recorded changes touch (and of
    // `more`) reach the disk; each sync does it first for the records before.
    bool syncChangedFolders(const QSet<QString> &more, QString *why);
    bool commit(QString *why);
    // The journal file is gone with its folder; nothing more is written.
    void close();
    bool isOpen() const { return fd >= 0; }

    // Undoes `ops` in reverse; `step` hears of each step (the op, whether it
    // was done, the reason when not or when something was left, whether a
    // file that was not the run's was left where it stands, and whether the
    // copy of a file stays in the run's folder because a link stands where it
    // would go back). True when every change but a folder's was undone, or
    // could not be only because a link stands in its way. `live`: by the run
    // itself (see checkMark).
    template<typename Step>
    static bool undo(const QList<JournalOp> &ops, bool live, Step step);
    // Why `ops` cannot be undone as the run left them (a file that is not
    // what the run found or left, or not proven the run's, as each step of
    // the undo will find it); empty when they can. An undo cut short may
    // have done some steps already: what the journal's own records put back
    // at a path is taken as such.
    static QString mismatch(const QList<JournalOp> &ops);
    // The folders whose entries the changes `ops` (and their undo) touch.
    static QSet<QString> foldersTouched(const QList<JournalOp> &ops);
    // Makes the entries of `folders` reach the disk; false with the reason.
    // `pastLinks` (after an undo): a folder a link stands at, or on the way
    // to, is passed over.
    static bool syncFolders(const QSet<QString> &folders, QString *why, bool pastLinks = false);
    // Completes the rollback of every run on the root that was cut short and
    // removes what such runs left in the rollback folder; false with the
    // reason when a change could not be undone or a journal cannot be
    // trusted (its folder and journal stay, nothing is deleted).
    static bool recoverInterrupted(QString *why);
    // How a run's folder is cleaned up (cleanUp).
    enum class Ended {
        Committed, // the run's change is made: the copies its journal names go
        Undone,    // undone: a copy still there is an original not put back, and stays
        NotBegun,  // its journal has no whole header: the journal and the empty stage go
        Unknown,   // no journal to go by: only the run's empty folders go
    };
    // Removes what a run made in its folder `folder` once its journal `ops`
    // is no longer needed: with the run committed, each copy the journal
    // names (when it is what the record says it holds); the files the run
    // made there and in its stage (those carrying its `token`; by their names
    // where the file system keeps no token); then the journal, once no copy
    // it names is left; then the run's folders, once empty. Nothing else is
    // removed, nothing is followed, no folder is descended into but the
    // run's own; each removal proves its folder still at its path before it
    // acts. True when the folder is gone; false with what is left.
    static bool cleanUp(const QString &folder, const QList<JournalOp> &ops, const QByteArray &token, Ended ended,
                        QString *why);
    // Moves `path` (in the rollback folder: a run's folder, or anything that
    // stands there) as it is into the rollback folder's "Kept", under its own
    // name (a number added when the name is taken): nothing is deleted.
    // *where gets where it went; false with the reason.
    static bool keepAside(const QString &path, QString *where, QString *why);
    static QString keptName() { return QStringLiteral("Kept"); }

    // The root's in-progress mark: written (and synced) before the run's
    // rollback folder is made, removed once the run committed or was undone.
    static bool markInProgress(const QString &run, QString *why);
    static void clearInProgress();
    static QString markPath();

    static QString journalName() { return QStringLiteral("journal"); }
    // Whether a name in a rollback folder is one of the copies the journal's
    // records name ("<n>.rbf").
    static bool isCopyName(const QString &name);

    // What a journal's bytes say, for the folder `folder` (its path below the
    // root): the changes (the run's own marks with the header's token),
    // whether the run committed and whether it has its header line at all
    // (*headed false for a journal cut before its first line was whole);
    // false with the reason when it cannot be trusted.
    static bool parse(const QByteArray &bytes, const QString &folder, QList<JournalOp> *ops, bool *committed,
                      bool *headed, QString *why, QByteArray *token = nullptr);

private:
    bool write(const QByteArray &payload, QString *why);
    bool flush(QString *why);
    bool writeLength(QString *why);
    int fd = -1;
    QString path;
    qint64 end = 0;  // where the lines not yet written go
    QByteArray pending; // lines not yet written
    int lines = 0;   // lines after the length record
    QByteArray chain;
    bool held = false;
    bool dirty = false;
    QSet<QString> changedFolders; // of records synced: their changes may be made
    QSet<QString> batchFolders;   // of records not yet synced
};

// A step of an undo: false with the reason when it was refused. *left is set
// when a file that is not what the run left (or not proven so), or a link,
// was found and left alone; *kept when the copy of a file stays in the run's
// folder because a link stands where it would go back (or on the way there).
bool undoStep(const JournalOp &op, bool live, QString *why, bool *left, bool *kept);

template<typename Step>
bool RollbackJournal::undo(const QList<JournalOp> &ops, bool live, Step step)
{
    bool whole = true;
    for (int i = ops.size() - 1; i >= 0; --i) {
        QString why;
        bool left = false, kept = false;
        const bool done = undoStep(ops[i], live, &why, &left, &kept);
        if (!done && ops[i].kind != JournalOp::Folder)
            whole = false;
        step(ops[i], done, why, left, kept);
    }
    return whole;
}

} // namespace winmsi

#endif
