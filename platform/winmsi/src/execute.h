#ifndef WINMSI_EXECUTE_H
#define WINMSI_EXECUTE_H

#include "record.h"
#include "registry.h"
#include "runstate.h"
#include "sandboxfs.h"

#include <functional>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace winmsi {

class Session;

// One ExecuteAction: walks the package's InstallExecuteSequence and changes the
// sandbox as one transaction. Every folder made and file written, replaced or
// removed is journalled before it is done, in memory and in the run's journal
// on disk (old files move to C:\Config.Msi); a failure or a cancel undoes the
// journal in reverse and leaves the registry and the product's record as they
// were; success commits them last. A run killed on the way is undone from its
// journal by the next run (RollbackJournal::recoverInterrupted).
class Executor {
public:
    explicit Executor(Session &session);
    unsigned run();

private:
    using Op = JournalOp;
    struct InstallItem {
        int file = -1;        // index into Session::files
        QString target;       // Windows path
        bool atReboot = false;
    };
    struct RemoveItem {
        QString target; // Windows path
        bool atReboot = false;
    };
    struct ShortcutItem {
        QString component, name, target, path;
    };
    struct RegistryItem {
        QString component, key, name, value;
    };

    Session &s;
    SandboxRegistry registry;
    QString rollbackDir;
    int backupCounter = 0;
    QList<Op> journal;
    RollbackJournal record; // the journal on disk
    QByteArray token;       // the run's token, carried by every file it makes (empty: none kept)
    QStringList rebootLines;
    QString error;
    QString refused; // why the last path was not written (a link, outside the root)
    bool prepared = false;
    bool cancelled = false;
    bool removing = false; // nothing stays installed

    // The plan, made once before the first change.
    QList<InstallItem> installs;
    QHash<QString, QList<RemoveItem>> ownRemovals;   // component -> files and shortcuts
    QStringList olderProducts;
    QHash<QString, QJsonObject> olderManifests;
    QList<ShortcutItem> shortcuts;
    QList<RegistryItem> registryWrites;
    QSet<QString> installedComponentsAfter;
    QStringList createdFolders;
    QSet<QString> stageFolders; // the run's own folders its files were unpacked into
    QStringList olderFolders;
    QSet<QString> heldAtReboot; // lower-case Windows paths the user let wait for a restart
    qint64 totalTicks = 0;

    unsigned prepare();
    // Every path the plan writes or removes, and the folders above them, is
    // looked at before anything changes: a link there refuses the run.
    unsigned checkPlannedPaths();
    unsigned checkFilesInUse();
    unsigned runAction(const QString &action);
    unsigned removeExistingProducts();
    unsigned removeOwn(const QString &action);
    // Removes `count` files (Windows paths from `target`; those `atReboot`
    // are left for the next restart), telling each when `tellEach`.
    unsigned removeInBatches(int count, const std::function<QString(int)> &target,
                             const std::function<bool(int)> &atReboot, bool tellEach);
    unsigned installFiles();
    unsigned createShortcuts();
    unsigned writeRegistryValues();
    unsigned commit();
    void rollback();

    bool send(unsigned type, const Record &record);
    bool progress(qint64 ticks);
    bool actionStart(const QString &action);
    bool actionData(const QString &a1, const QString &a9 = QString(), const QString &a6 = QString(),
                    const QString &a2 = QString(), const QString &a3 = QString());
    // A change whose record is written (in a batch synced before any of its
    // changes is made) and which is then made: a file moved aside to its copy
    // (`backup`), a file moved into place from `from` (its folder made first).
    struct Planned {
        QString windowsFolder; // made before `from` is moved; empty for none
        QString host;
        QString backup;        // the original moved here first; empty for none
        QString from;          // moved to `host`; empty for a removal
        FileMark placed;       // what `from` held when the change was planned
        FileMark found;        // what `host` held when the change was planned (moved to `backup`)
    };
    // Records at most this many changes before they are synced and made (each
    // sync also syncs the folders the changes before it touched: fewer, larger
    // batches keep a large run from waiting on the disk thousands of times,
    // and the first batch is planned while the unpacked files reach it).
    static constexpr int kBatch = 16384;
    // The folders a batch of changes keeps open (the stage, the folders files
    // go to, the rollback folder): each walked to once, and proven still at
    // its path after each change in it (sandboxfs::HeldFolders); null
    // outside a batch.
    sandboxfs::HeldFolders *batch = nullptr;
    QSet<QString> foldersJournalled; // folders recorded as made by this run
    // Folders found missing as the changes now planned were planned, none
    // made since: nothing can be found in them yet (no file is looked up).
    QSet<QString> foldersStillMissing;
    QSet<QString> foldersPresent;    // folders found there as the run planned (local paths)
    QSet<QString> foldersReady;      // folders made or found there as changes were made (Windows paths)

    bool makeFolder(const QString &windowsFolder, bool journal = true);
    bool placeFile(const QString &staged, const QString &target);
    bool moveToBackup(const QString &host); // journalled; true when nothing is there
    // The mark of a file the run made and is about to place (an unpacked
    // file: `made` is what was made under that name): still that file, with
    // one name, carrying the run's token; unset (the reason in `refused`)
    // otherwise.
    FileMark stagedMark(const QString &staged, const sandboxfs::Identity *made = nullptr);
    // After a file was moved into place: what its name now leads to
    // (`arrived`) is what was planned (inode, birth time, size, one name).
    // When it is not, it is moved back to where it came from and false says
    // why (in `refused`).
    bool placedAsPlanned(const QString &from, const QString &host, const FileMark &planned,
                         const sandboxfs::Identity &arrived);
    // After a file was moved aside to its copy `backup`: what arrived there
    // (`arrived`) is the file planned (`planned`: a regular file, its inode,
    // birth time and size). When it is not, it is moved back to `host` and
    // false says why (in `refused`).
    bool movedAsidePlanned(const QString &host, const QString &backup, const FileMark &planned,
                           const sandboxfs::Identity &arrived);
    // Moves what stands at `at` back to `to`, only when it is what a rename of
    // the run brought there (`brought`): anything that took the name since is
    // put back where it was found, and told.
    void moveBack(const QString &at, const QString &to, const sandboxfs::Identity &brought);
    // The record of a placement or a removal (nothing is changed yet);
    // *planned false when a removal finds nothing there.
    bool planPlace(const QString &from, const QString &target, Planned *p, const sandboxfs::Identity *made = nullptr);
    bool planRemove(const QString &host, Planned *p, bool *planned);
    bool makePlanned(const Planned &p);
    // Writes a change to the journal before it is made; false (with the
    // reason in `refused`) when it cannot be recorded: the change is not made.
    bool journalled(const Op &op);
    // Journals the replacement of one of the run's records (the product's
    // record, the registry, the restart list) by `after` (null: its removal):
    // *old gets the record's bytes and *existed whether there was one, to be
    // kept as the copy *backup (none when there was nothing).
    bool journalRecordFile(const QString &host, const QByteArray *after, QByteArray *old, bool *existed,
                           QString *backup);
    // Journals the folders missing on the way to a local folder (before they
    // are made).
    bool journalMissingFolders(const QString &hostFolder);
    // Replaces one of the run's records with `bytes` (removes it when null):
    // journalled, written in the rollback folder and renamed into place.
    bool replaceRecord(const QString &host, const QByteArray *bytes);
    void note(const QString &text, const QString &reason); // a line for the log and the handler
    unsigned fail(const QString &message, const QString &detail);
    QString nextBackup();
    QJsonObject newManifest() const;
};

} // namespace winmsi

#endif
