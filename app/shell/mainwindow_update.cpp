// The self-update, asked for once after sign-in.
#include "mainwindow.h"

#include <QApplication>

#include "DataFolderLock.h"
#include "common/serverendpoints.h"
#include "common/workinhand.h"
#include "databaseupgradewindow.h"
#include "itavcore.h"
#include "updater.h"

// Every window and run with work in hand takes a WorkInHand guard; a
// question or any other modal window is work in hand too.
bool MainWindow::OperatorAtWork()
{
    return QApplication::activeModalWidget() || WorkInHand::Any();
}

namespace {

UpdateInstaller::RecordedScriptRunner CoreScriptRunner(ITavCore* core)
{
    return [core](const QString& update, const QString& script) {
        const int ran = core ? core->ExecuteUpdateScriptOnce(update, script) : -1;
        return ran > 0 ? UpdateInstaller::ScriptResult::Ran
                       : ran == 0 ? UpdateInstaller::ScriptResult::AlreadyRun : UpdateInstaller::ScriptResult::Failed;
    };
}

Updater::ScriptCheck CoreScriptCheck(ITavCore* core)
{
    return [core](const QString& update, const QString& script) {
        using Kind = Updater::ScriptVerdict::Kind;
        Updater::ScriptVerdict verdict;
        const int judged = core ? core->CheckUpdateScript(update, script, &verdict.reason) : -2;
        verdict.kind = judged > 0 ? Kind::Runs : judged == 0 ? Kind::Recorded : judged == -1 ? Kind::Refused : Kind::CannotRun;
        return verdict;
    };
}

} // namespace

const QString MainWindow::kUpdateRolledBack = QStringLiteral(
    "Обновление программы было прервано и отменено: восстановлена прежняя версия программы");
const QString MainWindow::kUpdateStartFailed = QStringLiteral(
    "Новая версия программы не смогла начать работу на этом рабочем месте: обновление отменено, восстановлена "
    "прежняя версия программы");
const QString MainWindow::kUpdateNotFinished = QStringLiteral(
    "Обновление программы не завершено: %1. Восстановлена прежняя версия программы");
const QString MainWindow::kUpdateFinished = QStringLiteral("Прерванное обновление программы завершено");
const QString MainWindow::kDatabaseNotUpdated = QStringLiteral(
    "База данных рабочего места не обновлена для версии %1 программы, и работать с ней в этой версии нельзя. "
    "Обратитесь в службу технической поддержки (причина записана в журнал)");
const QString MainWindow::kProgramFolderUpdating = QStringLiteral(
    "Программа в папке %1 сейчас обновляется. Запустите её снова, когда обновление завершится");
const QString MainWindow::kProgramFolderUpdateOfAnother = QStringLiteral(
    "Программа не может начать работу: %1. Запустите её снова, когда обновление будет завершено или отменено");
const QString MainWindow::kDatabaseOfNewerProgram = QStringLiteral(
    "База данных рабочего места изменена версией %1 программы, а запущена версия %2: работать с ней в этой "
    "версии нельзя. Запустите программу версии %1 или новее либо обратитесь в службу технической поддержки");
const QString MainWindow::kDatabaseOfNewerSchema = QStringLiteral(
    "База данных рабочего места создана или изменена более новой версией программы, чем запущенная (%1): "
    "работать с ней в этой версии нельзя. Запустите более новую версию программы либо обратитесь в службу "
    "технической поддержки");

void MainWindow::TellRecoveredUpdate()
{
    const QString recovered = ProcessEnvironment::Take(ProcessEnvironment::Variable::UpdateRecovered);
    if (recovered.isEmpty())
        return;
    if (recovered == "rolled-back") {
        Log(2, QStringLiteral("An interrupted update was rolled back at start: the previous files were restored"));
        TellOperator(1, kUpdateRolledBack);
    } else if (recovered == "start-failed") {
        Log(2, QStringLiteral("An update was rolled back at start: its new program did not get through its start"));
        TellOperator(2, kUpdateStartFailed);
    } else if (recovered == "finished") {
        Log(1, QStringLiteral("An interrupted update was finished at start"));
        TellOperator(0, kUpdateFinished);
    }
}

bool MainWindow::ProgramFolderNotInAnotherUpdate()
{
    UpdateInstaller installer(paths.ProgramDir());
    connect(&installer, &UpdateInstaller::LoggingNeeded,
            [](const LogEntryContainer& entry) { qWarning("%s", qPrintable(entry.text)); });
    if (!installer.UpdateOfAnotherProgram())
        return true;
    TellOperator(2, kProgramFolderUpdateOfAnother.arg(installer.LastError()));
    startup = Startup::Terminated;
    return false;
}

void MainWindow::PrepareUpdateInstaller(UpdateInstaller& installer)
{
    if (core)
        connect(&installer, SIGNAL(LoggingNeeded(LogEntryContainer)), core, SLOT(LoggingNeeded(LogEntryContainer)));
    else
        connect(&installer, &UpdateInstaller::LoggingNeeded,
                [](const LogEntryContainer& entry) { qWarning("%s", qPrintable(entry.text)); });
    installer.SetDataFolderHeld(dataFolderLock && dataFolderLock->IsHeld());
    installer.SetDatabaseCloser([this]() {
        if (core)
            core->CloseDatabase();
    });
}

bool MainWindow::KeepDatabaseCopyForUpdate()
{
    // Before the first start of a data folder there is no database yet.
    const bool held = dataFolderLock && dataFolderLock->IsHeld();
    UpdateInstaller installer(paths.ProgramDir());
    PrepareUpdateInstaller(installer);
    if (installer.KeepDatabaseCopy(held ? DatabasePath() : QString(), held ? dataFolderLock->Path() : QString())
        || !updateLeftToStart)
        return true;
    const QString why = installer.LastError();
    const UpdateInstaller::Recovery recovery = installer.RollBackFailedStart();
    updateLeftToStart = false;
    if (recovery.action != UpdateInstaller::Recovery::Action::RolledBack) {
        // Not put back whole: the journal stays, and the next start tries again.
        TellOperator(2, kUpdateNotFinished.arg(why));
        startup = Startup::Terminated;
        return false;
    }
    TellOperator(2, kUpdateNotFinished.arg(why) + tr(". Программа будет перезапущена"));
    startup = Startup::Restart;
    return false;
}

void MainWindow::ConfirmUpdatedStart()
{
    if (!updateLeftToStart)
        return;
    updateLeftToStart = false;
    UpdateInstaller installer(paths.ProgramDir());
    PrepareUpdateInstaller(installer);
    installer.ConfirmStart();
}

bool MainWindow::FinishInterruptedUpdate()
{
    UpdateInstaller installer(paths.ProgramDir());
    installer.SetScriptRunner(CoreScriptRunner(core));
    PrepareUpdateInstaller(installer);
    const UpdateInstaller::Recovery recovery = installer.FinishPendingScript();
    // In the database's hands now, whatever it says; an update handed to
    // this start is done once its sign-in window shows.
    updateLeftToStart = recovery.action == UpdateInstaller::Recovery::Action::AwaitsSignIn;
    if (recovery.action == UpdateInstaller::Recovery::Action::LeftToOwner) {
        // Another program's update, begun since this start looked: the
        // folder is not this program's to work from until it is over.
        TellOperator(2, kProgramFolderUpdateOfAnother.arg(installer.LastError()));
        core->CloseDatabase();
        startup = Startup::Terminated;
        return false;
    }
    if (recovery.action == UpdateInstaller::Recovery::Action::Finished) {
        Log(1, QStringLiteral("An interrupted update was finished at start: its database script is in the database"));
        TellOperator(0, kUpdateFinished);
    }
    if (recovery.action != UpdateInstaller::Recovery::Action::RolledBack)
        return true;
    // Its script failed here; or a kill cut its swap after this start had
    // left it to its program, which has ended since.
    TellOperator(2, recovery.scriptFailed ? tr("Обновление программы, прерванное при обновлении базы данных, не выполнено: "
                                               "восстановлена прежняя версия программы. Программа будет перезапущена")
                                          : kUpdateRolledBack + tr(". Программа будет перезапущена"));
    startup = Startup::Restart;
    return false;
}

bool MainWindow::RollBackUpdateOfFailedStart()
{
    if (!updateLeftToStart)
        return false;
    updateLeftToStart = false;
    UpdateInstaller installer(paths.ProgramDir());
    PrepareUpdateInstaller(installer);
    const UpdateInstaller::Recovery recovery = installer.RollBackFailedStart();
    // Not put back whole: the journal stays, and the next start tries again.
    if (recovery.action != UpdateInstaller::Recovery::Action::RolledBack)
        return false;
    TellOperator(2, kUpdateStartFailed + tr(". Программа будет перезапущена"));
    startup = Startup::Restart;
    return true;
}

bool MainWindow::RunKeptUpdateScripts()
{
    // Judged by their names first: nothing of a file is read while the
    // database records its version.
    const QList<UpdateInstaller::KeptScript> kept =
        UpdateInstaller::KeptScripts(paths.ProgramDir(), appVersion.ToString());
    const UpdateInstaller installer(paths.ProgramDir());
    for (const UpdateInstaller::KeptScript& named : kept) {
        QString problem = named.problem;
        if (problem.isEmpty()) {
            // A version the database records (or one it was made at or past)
            // has nothing to run; asking that runs nothing.
            const int recorded = core->CheckUpdateScript(named.version + QStringLiteral(" recorded"), QString(), &problem);
            if (recorded == 0)
                continue;
            if (recorded > 0)
                problem.clear();
            else if (problem.isEmpty())
                problem = QStringLiteral("the database cannot tell whether it records the version");
        }
        if (problem.isEmpty() && installer.UpdateInFlight()) {
            // Another workstation is in the middle of an update of the folder:
            // what it will leave is not known yet.
            Log(2, QStringLiteral("The database script of version %1 is not run: an update of %2 is not over")
                       .arg(named.version, paths.ProgramDir()));
            TellOperator(2, kProgramFolderUpdating.arg(paths.ProgramDir()));
            core->CloseDatabase();
            startup = Startup::Terminated;
            return false;
        }
        if (problem.isEmpty()) {
            // Proven now by the update's signature, with the update key: the
            // script that runs is the one the publisher signed for that version.
            const UpdateInstaller::KeptScript script = installer.ReadKeptScript(named.path);
            problem = script.problem;
            if (problem.isEmpty()) {
                const int ran = core->ExecuteUpdateScriptOnce(script.update, script.script);
                if (ran >= 0) {
                    if (ran > 0)
                        Log(0, QStringLiteral("Database updated successfuly with the script of version %1 kept beside the program")
                                   .arg(named.version));
                    continue;
                }
                problem = core->LastUpdateScriptError();
                if (problem.isEmpty())
                    problem = QStringLiteral("the script failed");
            }
        }
        // Nothing can be done in the window: the start ends after the box.
        Log(2, QStringLiteral("The database is not brought to version %1: %2").arg(named.version, problem));
        TellOperator(2, kDatabaseNotUpdated.arg(named.version));
        core->CloseDatabase();
        startup = Startup::Terminated;
        return false;
    }
    return true;
}

void MainWindow::CheckForUpdates()
{
    if (!updater) {
        UpdaterConfig config;
        config.programDir = paths.ProgramDir();
        config.hosts = settings.HostList;
        config.versionMajor = appVersion.major;
        config.versionMinor = appVersion.minor;
        // A cut download and the refused archives are remembered in the data folder.
        config.stateDir = dataPath;
        config.port = ServerEndpoints::Port(ServerEndpoints::Service::Updates);
        // Each host's answer in the log at the verbose levels only.
        config.verbose = settings.LoggingLevel == 0 || settings.LoggingLevel == 1;
        if (options.selfCheckTimeoutMs > 0)
            config.selfCheckTimeoutMs = options.selfCheckTimeoutMs;
        updater = new Updater(config, this);
        updater->SetHoldCheck(&MainWindow::OperatorAtWork);
        updater->SetScriptRunner(CoreScriptRunner(core));
        updater->SetScriptCheck(CoreScriptCheck(core));
        connect(updater, &Updater::UpdatesDownloaded, this, &MainWindow::OnUpdatesDownloaded);
        connect(updater, &Updater::UserNotifyNeeded, this, &MainWindow::UserNotifyNeeded);
        connect(updater, &Updater::QuitRequested, this, [this]() { Quit(); });
        // The new program's self-check runs while this thread runs its
        // events; the operator sees it as a script's run is seen.
        connect(updater, &Updater::ProgramCheckProgress, this,
                [this](bool inPlace, qint64 elapsedMs, qint64 limitMs, bool finished) {
                    if (finished) {
                        ShowScriptProgress(false, 0, 0, true);
                        return;
                    }
                    if (!scriptWindow)
                        scriptWindow = new DatabaseUpgradeWindow(this);
                    scriptWindow->ShowProgramCheck(inPlace, elapsedMs, limitMs);
                    scriptWindow->show();
                });
        if (core)
            connect(updater, SIGNAL(LoggingNeeded(LogEntryContainer)), core, SLOT(LoggingNeeded(LogEntryContainer)));
    }
    updater->CheckForUpdates();
}

void MainWindow::OnUpdatesDownloaded()
{
    if (updater)
        updater->OnUpdatesDownloaded();
}
