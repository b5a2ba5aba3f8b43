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
//   Commit: a journal of the swap (JournalPath()) is written and synced
//     before the first file is touched. The database script, if any, is then
//     kept beside the program (ScriptPath()) as the signed archive it came
//     in with its signature (SetSignedArchive, UpdateTrust::KeptContent),
//     before any file is swapped: every workstation that finds the new
//     program finds its script too, proves it with the update key, and runs
//     it once on its own database before using it (KeptScripts()). Then,
//     file by file, an older ".bak" is set aside, the current file is kept as
//     name + ".bak" by a hard link (a copy where the file system has none),
//     and the staged file replaces the name in one rename, so every name
//     exists at every moment. The new program then starts in its place with
//     its self-check (its first start): one that does not is rolled back
//     with everything else, the database not yet touched. The script runs
//     last on this workstation's database, since it alone cannot be undone:
//     the script read back from its kept file and proven by its signature at
//     that moment; the journal records that it is about to run and when it
//     has run. It runs in one database transaction that also records which
//     update it belongs to (UpdateId()): a version's script is never run
//     again.
// Any failure before the script has committed puts every file back as it was.
// One installer at a time works on a program folder (a lock file beside the
// journal, freed when its process ends): a second program started meanwhile
// neither stages nor recovers.
// A process killed half-way leaves the journal: Recover(), called at the next
// start before anything else, rolls the update back whole when the script had
// not begun, or finishes it when it had ended, and removes every staging file.
// A kill while the script was under way leaves the new files in place and the
// outcome to the database: Recover() answers ScriptPending, and once the
// database is open FinishPendingScript() runs the kept script through the
// runner, which commits it or finds it recorded (the update is finished
// forward) or fails without a trace (the files are rolled back).
// Entry names and where they go (first match wins, case-sensitive):
//   "db_script"            the database script (UTF-8 up to the first zero byte)
//   "driver..."            programDir/drivers/NAME (device driver plug-ins)
//   "Tav..." / "libTav..."  programDir/NAME (the core plug-in, libTavCore.so)
//   "KestrumGUI..."        programDir/NAME (the program; kept executable)
//   anything else          programDir/NAME (libKylCore.so and other files)
class QLockFile;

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
    // named (relative to its folder): empty when it starts, otherwise why
    // not (English, for the log). See UpdateTrust::StartProblem.
    using ProgramTrial = std::function<QString(const QString& program, const QStringList& plugins)>;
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
        enum class Action { Nothing, RolledBack, Finished, Failed, ScriptPending };
        Action action = Action::Nothing;
        // Files put back (rolled back) or kept (finished); each a full path.
        QStringList targets;
        // Staging and set-aside files of cut attempts that were removed.
        int leftoversRemoved = 0;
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
    // Whether a name is one of the installer's own files (the journal,
    // staging and set-aside files); no entry may carry such a name.
    static bool IsInstallerFile(const QString& name);

    // Prepare() and Commit() together.
    bool Apply(const QList<ArchiveEntry>& entries);
    // Checks the names and stages every file; false (and nothing left behind)
    // when a name is refused or a file cannot be written in full.
    bool Prepare(const QList<ArchiveEntry>& entries);
    // Swaps the staged files in and runs the script. True when everything is
    // in place; false when nothing was changed (or, if even restoring failed,
    // after logging what is left where).
    bool Commit();
    // Removes what Prepare() staged, when Commit() is not to follow.
    void Discard();

    // Finishes or rolls back an update that a kill cut short, then removes
    // the leftovers of cut attempts. To be called at start-up before the
    // program folder's files are used.
    Recovery Recover();
    // After Recover() answered ScriptPending and the database is open: runs
    // the kept script once through the runner; finishes the update when it
    // ran now or was recorded before, rolls the files back when it failed
    // (RolledBack: the program on disk is the previous one again).
    Recovery FinishPendingScript();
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
        bool hadOriginal = false;  // the target existed before the swap
        bool hadBackup = false;    // target.bak existed before the swap
    };
    enum class Phase { Swap, Script, Done };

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
    QString TrialDir() const;
    QStringList TrialPlugins() const;
    void RemoveTrialDir();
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
    bool Lock();
    void Unlock();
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
    std::unique_ptr<QLockFile> lock;
    int lockError = 0;  // QLockFile::LockError of the last failed Lock()
};

#endif // KESTRUM_UPDATEINSTALLER_H
