#ifndef KESTRUM_UPDATEINSTALLER_H
#define KESTRUM_UPDATEINSTALLER_H

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "archiveentry.h"
#include "common/logentry.h"
#include "updatetrust.h"

// Applies the entries of a verified update archive to the program folder, all
// or nothing, in two stages:
//   Prepare: every name is checked and mapped to its place (a bad or
//     repeated name refuses the whole update before anything is touched),
//     then every file entry is written in full to a staging file beside its
//     target (same folder, so the swap is a rename) with the target's
//     permissions. Nothing the program uses is touched yet.
//     When a program trial is set (SetProgramTrial), the new program is
//     then started with its self-check from a trial folder that holds the
//     program folder as it will be (hard links of the staged files under
//     their names and of the files they leave in place): a program that
//     does not start there on this machine (its interpreter or a library
//     missing, a plug-in that does not load) refuses the update, nothing
//     replaced.
//     Every file the update brings is read again there and proven to hold
//     the signed archive's bytes right before the start, and the program
//     started is the file proven, by its descriptor.
//   Commit: a journal of the swap (JournalPath()) is written and synced
//     before the first file is touched. The database script, if any, is then
//     kept beside the program (ScriptPath()) as the signed archive it came
//     in with its signature (SetSignedArchive, UpdateTrust::KeptContent),
//     before any file is swapped: every workstation that finds the new
//     program finds its script too, proves it with the update key, and runs
//     it once on its own database before using it (KeptScripts()). Then,
//     file by file, an older ".bak" is set aside, the current file is kept as
//     name + ".bak" by a hard link (a copy where the file system has none),
//     the staged file is proven again to hold the archive's bytes and
//     replaces the name in one rename, so every name exists at every moment.
//     The new program then starts in its place with its self-check (its
//     files proven again first): one that does not is rolled back with
//     everything else, the database not touched. Then the update is handed
//     to the new program's first start as a workstation (the journal says
//     so): the previous files stay until that start has reached its sign-in
//     window. That start, marked in the journal as the update's
//     (LeaveToThisStart), keeps a copy of its database before anything of
//     the new program opens it (KeepDatabaseCopy), runs the script, read
//     back from its kept file and proven by its signature at that moment, in
//     one database transaction that also records which update it belongs to
//     (UpdateId(): a version's script is never run again;
//     FinishPendingScript), and once its sign-in window is up records the
//     update as done and drops the copy and the previous files
//     (ConfirmStart). Any failure before that record puts every file back
//     as it was, and the database copy with them.
// One installer at a time works on a program folder: it holds the update lock
// (LockPath(), a WorkOwnerLock naming its workstation and process, let go by
// the system when the process ends) from the first file staged to the last
// one swapped, and while it recovers. A second program meanwhile neither
// stages nor recovers; a lock another workstation left is never taken here.
// The journal names its owner too (WorkOwner): an update is finished or
// rolled back only by its own program, or by another one once WorkOwner::Of
// says its program has ended on this workstation, never while it lives (its
// lock file removed or replaced meanwhile) and never from another
// workstation. An installer whose lock file is removed or replaced under it
// stops before its next step and undoes what it did.
// A process killed half-way leaves the journal: Recover(), called at the next
// start before anything else, rolls the update back whole while it was being
// swapped, or when the first start it was handed to has ended before its
// sign-in window (the database copy put back too), finishes it once its done
// record is written, and removes every staging file. An update handed to a
// start not begun yet is answered ScriptPending: that start takes it. A
// journal an earlier program left when a kill cut its script (it does not say
// the update was handed over) leaves the outcome to the database alone:
// FinishPendingScript() runs the kept script, which commits or is found
// recorded (the update is finished forward) or fails without a trace (the
// files are rolled back); nothing puts the previous program back before.
// Entry names and where they go (first match wins, case-sensitive):
//   "db_script"            the database script (UTF-8 up to the first zero byte)
//   "driver..."            programDir/drivers/NAME (device driver plug-ins)
//   "Tav..." / "libTav..."  programDir/NAME (the core plug-in, libTavCore.so)
//   "KestrumGUI..."        programDir/NAME (the program; kept executable)
//   anything else          programDir/NAME (libKylCore.so and other files)
class WorkOwnerLock;

class UpdateInstaller : public QObject
{
    Q_OBJECT

public:
    enum class Kind { DatabaseScript, Driver, Core, Application, OtherFile };
    enum class Step { Stage, Swap };

    // What a run of the database script came to.
    enum class ScriptResult {
        Ran,        // committed now, with its record
        AlreadyRun, // the database records this update's script already: nothing done
        Failed      // nothing of it kept
    };
    // Runs the update script on the core database in one transaction that
    // records updateId with it (ITavCore::ExecuteUpdateScriptOnce).
    using RecordedScriptRunner = std::function<ScriptResult(const QString& updateId, const QString& script)>;
    // A runner that only tells whether the script ran whole (true: Ran).
    using ScriptRunner = std::function<bool(const QString& script)>;
    // Test hook: returning true makes the given step of entry `index` fail.
    using FaultInjector = std::function<bool(Step step, int index)>;
    // Starts the program at `program` with its self-check and the plug-ins
    // named (relative to its folder) and tells what came of it (a text is
    // why it does not start; empty, it starts). See UpdateTrust::SelfCheck:
    // the window's thread runs its events while it waits. `programFd`, when
    // not -1, is the program file as it was proven to hold the signed
    // archive's bytes, open: it is what is started (a name replaced since
    // starts nothing of its own).
    using ProgramTrial = std::function<UpdateTrust::StartVerdict(const QString& program, const QStringList& plugins,
                                                                 int programFd)>;
    // Test hook: called with the name of each step before it is taken
    // ("stage:NAME", "journal", "aside:NAME", "backup:NAME", "swap:NAME",
    // "script", "script-ran" (the runner has returned), "done", "cleanup",
    // "undo:NAME", "forget"); returning true stops the
    // installer right there with nothing more done, as a kill would.
    using CrashPoint = std::function<bool(const QString& step)>;

    // Asked under the installer's lock before anything is staged: why the
    // program folder no longer holds the version that is running (empty when
    // it does). A folder another workstation has updated already is left as
    // it is, its backups too.
    using ProgramCheck = std::function<QString()>;

    // What Recover() found and did.
    struct Recovery
    {
        // ScriptPending: the new files are in place and the script's outcome
        // lies in the database: FinishPendingScript() settles it.
        // LeftToOwner: an update is under way, or was cut, that is not this
        // program's to settle (its program lives, or it is another
        // workstation's, or its lock file is damaged): nothing was touched,
        // and LastError() says whose it is and what to do.
        // AwaitsSignIn: the update is this start's (its script, if any, is
        // in the database now): it is done once this start has reached its
        // sign-in window (ConfirmStart), and rolled back, program and
        // database, by the next start if it ends before.
        enum class Action { Nothing, RolledBack, Finished, Failed, ScriptPending, LeftToOwner, AwaitsSignIn };
        Action action = Action::Nothing;
        // Files put back (rolled back) or kept (finished); each a full path.
        QStringList targets;
        // Staging and set-aside files of cut attempts that were removed.
        int leftoversRemoved = 0;
        // Rolled back because its database script failed (FinishPendingScript).
        bool scriptFailed = false;
        // Rolled back because the new program the update was left to
        // (LeaveToThisStart) did not get through its start: it ended without
        // settling the update, or failed here (RollBackFailedStart).
        bool startFailed = false;
    };

    explicit UpdateInstaller(const QString& programDir, QObject* parent = nullptr);
    ~UpdateInstaller() override;

    void SetScriptRunner(ScriptRunner runner);
    void SetScriptRunner(RecordedScriptRunner runner);
    // The check of what runs: the update key (by default programDir +
    // "/update_public.pem") and the archive limits.
    void SetTrust(const UpdateTrust& trust);
    const UpdateTrust& Trust() const;
    // The signed archive the entries came from, with its detached signature:
    // an update with a database script keeps them as its script's proof.
    void SetSignedArchive(const QByteArray& archive, const QByteArray& signature);
    // The program (named `programFileName` in the program folder) and its
    // plug-ins start before they replace the old ones and once in place;
    // unset, nothing is started.
    void SetProgramTrial(const QString& programFileName, ProgramTrial trial);
    // True when the last Prepare() or Commit() failed because the new
    // program did not start (everything was put back).
    bool ProgramFailed() const;
    // True when the last Prepare() or Commit() failed because the new
    // program's self-check was stopped from outside before it ended (the
    // application quitting): nothing is known of the program, and
    // everything was put back.
    bool ProgramCheckStopped() const;
    // True when the last Prepare() or Commit() failed because this machine
    // cut the new program's self-check (a signal ended it, or its time ran
    // out): that says nothing of the program, and everything was put back.
    bool ProgramCheckCut() const;
    // The name of the update being applied (its version, e.g. "5.25"), part
    // of the UpdateId() its script is recorded under.
    void SetUpdateName(const QString& name);
    // What the database records the script under: the update's name and the
    // SHA-256 of the script's text.
    static QString UpdateId(const QString& updateName, const QString& script);
    void SetFaultInjector(FaultInjector injector);
    void SetCrashPoint(CrashPoint crashPoint);
    void SetRunningProgramCheck(ProgramCheck check);
    // True when the last Prepare() was refused by the ProgramCheck.
    bool ProgramChanged() const;

    static Kind KindOf(const QString& name);
    QString DriversDir() const;
    // Where a file entry goes; empty for the script or a name that is not bare.
    QString TargetPath(const QString& name) const;
    // The swap's journal in the program folder.
    QString JournalPath() const;
    // The update lock in the program folder.
    QString LockPath() const;
    // Whether a name is one of the installer's own files (the journal,
    // staging and set-aside files); no entry may carry such a name.
    static bool IsInstallerFile(const QString& name);

    // Prepare() and Commit() together.
    bool Apply(const QList<ArchiveEntry>& entries);
    // Checks the names and stages every file; false (and nothing left behind)
    // when a name is refused or a file cannot be written in full.
    bool Prepare(const QList<ArchiveEntry>& entries);
    // Swaps the staged files in, starts the new program in place, and hands
    // the update (its script with it) to the new program's first start. True
    // when everything is in place; false when nothing was changed (or, if
    // even restoring failed, after logging what is left where).
    bool Commit();
    // Removes what Prepare() staged, when Commit() is not to follow.
    void Discard();

    // Finishes or rolls back an update that a kill cut short, then removes
    // the leftovers of cut attempts. To be called at start-up before the
    // program folder's files are used.
    Recovery Recover();
    // After Recover() answered ScriptPending and the database is open: runs
    // the kept script once through the runner. An update Commit() handed to
    // its first start then awaits this start's sign-in window
    // (AwaitsSignIn); one whose script a kill cut in an earlier program is
    // finished when it ran now or was recorded before. A script that fails
    // rolls the files back (RolledBack: the program on disk is the previous
    // one again), and the database with them where a copy was kept.
    Recovery FinishPendingScript();
    // The start an update was handed to keeps a copy of its database before
    // anything of the new program opens it: `database` (its file, and a
    // rollback journal beside it, copied whole and synced) into the same
    // folder, `dataLock` naming the data folder's lock that guards it; both
    // recorded in the update's journal first. A start that does not reach
    // its sign-in window puts it back with the previous program. True when
    // the update may go on (the copy is kept, or none is needed: no update
    // left to this start, no database yet); false with LastError() when it
    // cannot be kept (then the update is to be rolled back). With no update
    // under way, a copy an earlier one left goes.
    bool KeepDatabaseCopy(const QString& database, const QString& dataLock);
    // The start the update was handed to has reached its sign-in window: the
    // update is done (recorded first), the database copy and the previous
    // files go. Finished; Nothing when no update awaits this start.
    Recovery ConfirmStart();
    // The caller holds the lock of the data folder whose database an undo
    // puts back (this process works it); otherwise the undo takes it.
    void SetDataFolderHeld(bool held);
    // Called right before a database copy is put back: whatever this process
    // has open of the database closes it.
    void SetDatabaseCloser(std::function<void()> close);
    // The update whose script a kill cut short (Recover() answered
    // ScriptPending) is left to this start of its new program: the journal
    // names this process as that start before anything of the new program
    // runs. A start that ends without settling it (FinishPendingScript) is
    // one that failed: the next start rolls the update back
    // (Recovery::startFailed). False when no such update is under way here,
    // or the journal cannot be written (the update then stays as it was).
    bool LeaveToThisStart();
    // The start the update was handed to failed here before its sign-in
    // window (its core plug-in does not load, or cannot open the database):
    // every file goes back, and the database copy with them, and the
    // journal goes. RolledBack with startFailed; Failed when not all could
    // be put back (the journal stays for the next start). An update whose
    // script an earlier program's kill cut is not put back here: the
    // database may record it (Nothing).
    Recovery RollBackFailedStart();
    // The start the update was left to stopped for a reason that is not the
    // new program's (its settings, its data folder): the journal no longer
    // names it, and the next start settles the update as before.
    void ReleaseThisStart();
    // The kept script of the update being applied or recovered (of its
    // version, SetUpdateName()).
    QString ScriptPath() const;

    // A database script an update kept beside the program.
    struct KeptScript
    {
        QString version;  // of the update that brought it, e.g. "5.25"
        QString path;
        QString update;   // its record: the version and the script's digest (UpdateId())
        QString script;
        // Why it cannot be run (a name that is no version, unreadable, or not
        // proven by the update's signature); empty when sound.
        QString problem;
    };
    // The scripts kept in `programDir` of the versions up to `upToVersion`
    // (a file whose name gives no version among them, with its problem), the
    // earliest first, judged by their names alone: nothing is read. Each
    // data folder's database runs those it has not recorded before it is
    // used (ITavCore::ExecuteUpdateScriptOnce), each read and proven first
    // (ReadKeptScript).
    static QList<KeptScript> KeptScripts(const QString& programDir, const QString& upToVersion);
    // A kept script read and proven now with the update key (Trust()) for
    // the version its name gives.
    KeptScript ReadKeptScript(const QString& path) const;
    // The script of a "db_script" entry: its UTF-8 text up to the first zero byte.
    static QString ScriptText(const QByteArray& entry);
    // True while a journal says an update of the program folder is not over.
    bool UpdateInFlight() const;
    // True when a journal says an update of the program folder is not over
    // and it is not this program's to settle (its lock or its journal names
    // a program that lives, or another workstation, or the lock file is
    // damaged): LastError() says whose it is and what to do. Changes nothing.
    bool UpdateOfAnotherProgram();

    // A system error (errno) in the operator's words: the C library's own
    // text ("Input/output error") is English.
    static QString SystemErrorText(int code);

    // Why the last Prepare/Commit failed, in the operator's words (Russian).
    QString LastError() const;
    // True after a CrashPoint stopped the installer.
    bool WasCut() const;

Q_SIGNALS:
    void LoggingNeeded(LogEntryContainer entry);

private:
    struct FileJob
    {
        int index = 0;
        Kind kind = Kind::OtherFile;
        QString name;
        QString folder;
        QString target;
        QString staging;    // the new content, until it is swapped in
        QString aside;      // where an older target.bak waits during the swap
        QByteArray digest;  // SHA-256 of the signed archive's bytes (empty: read from a journal)
        bool hadOriginal = false;  // the target existed before the swap
        bool hadBackup = false;    // target.bak existed before the swap
    };
    enum class Phase { Swap, Script, Done };
    // The database copy of the start an update is handed to, and its
    // rollback journal's copy (DatabaseCopyPath() + "-journal").
    QString DatabaseCopyPath() const;
    bool CopyDatabase();
    // Puts the database copy back (when one was kept): false, with nothing
    // of the files touched after it, when it cannot be.
    bool RestoreDatabase();
    void RemoveDatabaseCopy();
    // The update is over forward: the database copy, the set-aside files
    // and the journal go.
    bool FinishForward(Recovery* result);

    void Log(int level, const QString& text);
    bool Cut(const QString& step);
    QString SuccessText(Kind kind, const QString& name) const;
    QString FailureText(Kind kind, const QString& name) const;
    bool Stage(FileJob& job, const QByteArray& data);
    bool Swap(FileJob& job);
    bool WriteJournal(Phase phase);
    bool KeepScript();
    bool RunScript(const QString& script);
    // Builds the trial folder and starts the program there; false (the
    // reason logged and in lastError) when it does not start.
    bool TryProgram();
    // The program in its place, after the swap.
    bool ProgramStartsInPlace();
    // What a self-check came to, told and noted (programFailed,
    // programCheckStopped, programCheckCut); true when it starts.
    bool TrialStarted(const UpdateTrust::StartVerdict& verdict, bool inPlace);
    QString TrialDir() const;
    QStringList TrialPlugins() const;
    void RemoveTrialDir();
    // The drivers folder this update made, removed again when it is empty.
    void DropMadeDriversFolder();
    // The update's files where they lie in the folder `base` (the program
    // folder or the trial folder), each proven to hold the signed archive's
    // bytes right now: false, with lastError and the log saying which is
    // not, when one is not. `program` gets the program file's descriptor,
    // open, when the update brings it.
    bool ProveInPlace(const QString& base, int* program);
    void ForgetUpdate();
    bool ReadJournal(Phase* phase);
    bool RollBack();
    // RollBack() for a recovery: false where the recovery stops here, cut
    // or not rolled back in full (then `result` says it failed and the
    // journal is kept for the next start).
    bool RecoveryRolledBack(Recovery* result);
    // ReadJournal() for a recovery: false when the journal cannot be read
    // (then `result` says the recovery failed, and the folder is left).
    bool ReadRecoveryJournal(Phase* phase, Recovery* result);
    bool UndoJob(const FileJob& job);
    void DropSetAside();
    QStringList Leftovers() const;
    int RemoveLeftovers();
    void Fail(const QString& operatorText, int failedIndex);
    // Takes the update lock; false with lastError saying whose it is (or
    // what is wrong with it).
    bool Lock();
    void Unlock();
    // Why the update lock taken is no longer this installer's (its file
    // removed or replaced); empty while it is. Sets lastError when it is not.
    bool LockLost();
    // Whether the journal read under the lock may be settled here: its
    // owner (or, for a journal of an earlier program that names none, the
    // program its lock file named) has ended or is this process. Otherwise
    // false, with lastError and the log saying whose it is.
    bool JournalIsOurs();
    bool PrepareLocked(const QList<ArchiveEntry>& entries);
    bool CommitLocked();
    Recovery RecoverLocked();
    Recovery FinishPendingScriptLocked();

    QString programDir;
    UpdateTrust trust;
    QByteArray signedArchive;
    QByteArray archiveSignature;
    QString programFileName;
    ProgramTrial programTrial;
    bool programFailed = false;
    bool programCheckStopped = false;
    bool programCheckCut = false;
    RecordedScriptRunner scriptRunner;
    QString updateName;
    QString updateId;  // of the script being run or pending
    bool keptScript = false;     // the update keeps a database script (ScriptPath())
    bool hadKeptScript = false;  // ScriptPath() existed before this update
    FaultInjector faultInjector;
    CrashPoint crashPoint;
    ProgramCheck programCheck;
    bool programChanged = false;
    QList<ArchiveEntry> pendingEntries;
    QList<FileJob> jobs;
    int scriptIndex = -1;
    bool createdDrivers = false;
    bool prepared = false;
    bool cut = false;
    QString lastError;
    std::unique_ptr<WorkOwnerLock> lock;
    // The owner the journal read names ("owner"); empty: none named.
    QString journalOwner;
    bool journalNamesOwner = false;
    // The journal says the update was left to its new program's start,
    // whose process its owner is ("start").
    bool leftToStart = false;
    // Commit() handed the update to its new program's first start ("left"):
    // no script of it has run before that start. An earlier program's
    // journal of a script cut by a kill does not say so.
    bool handedToStart = false;
    // The database of that start, the lock of its data folder, and whether
    // its copy is whole ("database", "dataLock", "copied").
    QString database;
    QString dataLock;
    bool databaseCopied = false;
    bool dataFolderHeld = false;
    std::function<void()> databaseCloser;
};

#endif // KESTRUM_UPDATEINSTALLER_H
