#ifndef KESTRUM_UPDATEINSTALLER_H
#define KESTRUM_UPDATEINSTALLER_H

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

#include "archiveentry.h"
#include "common/logentry.h"

// Applies the entries of a verified update archive to the program folder, all
// or nothing:
//   1. every name is checked and mapped to its place; a bad or repeated name
//      refuses the whole update before anything is touched;
//   2. every file entry is written in full to a staging file beside its target
//      (same folder, so the swap is a rename) with the target's permissions;
//   3. the staged files are swapped in, each previous version kept as
//      name + ".bak" (an older ".bak" is held aside until the end);
//   4. the database script, if any, runs last, since it alone cannot be undone;
//   5. on any failure in 2-4 every swapped file is put back, the older ".bak"
//      copies too, and the staging files are removed.
// Entry names and where they go (first match wins, case-sensitive):
//   "db_script"            the database script (UTF-8 up to the first zero byte)
//   "driver..."            programDir/drivers/NAME (device driver plug-ins)
//   "Tav..." / "libTav..."  programDir/NAME (the core plug-in, libTavCore.so)
//   "KestrumGUI..."        programDir/NAME (the program; kept executable)
//   anything else          programDir/NAME (libKylCore.so and other files)
class UpdateInstaller : public QObject
{
    Q_OBJECT

public:
    enum class Kind { DatabaseScript, Driver, Core, Application, OtherFile };
    enum class Step { Stage, Swap };

    // Runs the update script on the core database (ITavCore::ExecuteUpdateScript).
    using ScriptRunner = std::function<bool(const QString& script)>;
    // Test hook: returning true makes the given step of entry `index` fail.
    using FaultInjector = std::function<bool(Step step, int index)>;

    explicit UpdateInstaller(const QString& programDir, QObject* parent = nullptr);

    void SetScriptRunner(ScriptRunner runner);
    void SetFaultInjector(FaultInjector injector);

    static Kind KindOf(const QString& name);
    QString DriversDir() const;
    // Where a file entry goes; empty for the script or a name that is not bare.
    QString TargetPath(const QString& name) const;

    // True when every entry was applied; false when nothing was changed
    // (or, if even restoring failed, after logging what is left where).
    bool Apply(const QList<ArchiveEntry>& entries);

Q_SIGNALS:
    void LoggingNeeded(LogEntryContainer entry);

private:
    struct FileJob;

    void Log(int level, const QString& text);
    QString SuccessText(Kind kind, const QString& name) const;
    QString FailureText(Kind kind, const QString& name) const;
    bool Stage(FileJob& job, const QByteArray& data);
    bool Swap(FileJob& job);
    bool Restore(QList<FileJob>& jobs);

    QString programDir;
    ScriptRunner scriptRunner;
    FaultInjector faultInjector;
};

#endif // KESTRUM_UPDATEINSTALLER_H
