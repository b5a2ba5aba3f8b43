// The self-update, asked for once after sign-in.
#include "mainwindow.h"

#include <QApplication>

#include "common/serverendpoints.h"
#include "common/workinhand.h"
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

} // namespace

const QString MainWindow::kUpdateRolledBack = QStringLiteral(
    "Обновление программы было прервано и отменено: восстановлена прежняя версия программы");
const QString MainWindow::kUpdateFinished = QStringLiteral("Прерванное обновление программы завершено");

void MainWindow::TellRecoveredUpdate()
{
    const QByteArray recovered = qgetenv(kUpdateRecoveredVariable);
    if (recovered.isEmpty())
        return;
    qunsetenv(kUpdateRecoveredVariable);
    if (recovered == "rolled-back") {
        Log(2, QStringLiteral("An interrupted update was rolled back at start: the previous files were restored"));
        TellOperator(1, kUpdateRolledBack);
    } else if (recovered == "finished") {
        Log(1, QStringLiteral("An interrupted update was finished at start"));
        TellOperator(0, kUpdateFinished);
    }
}

bool MainWindow::FinishInterruptedUpdate()
{
    UpdateInstaller installer(paths.ProgramDir());
    installer.SetScriptRunner(CoreScriptRunner(core));
    if (core)
        connect(&installer, SIGNAL(LoggingNeeded(LogEntryContainer)), core, SLOT(LoggingNeeded(LogEntryContainer)));
    const UpdateInstaller::Recovery recovery = installer.FinishPendingScript();
    if (recovery.action != UpdateInstaller::Recovery::Action::RolledBack)
        return true;
    TellOperator(2, tr("Обновление программы, прерванное при обновлении базы данных, не выполнено: "
                       "восстановлена прежняя версия программы. Программа будет перезапущена"));
    startup = Startup::Restart;
    return false;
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
        if (options.updatePort > 0)
            config.port = options.updatePort;
        else if (ServerEndpoints::Port(ServerEndpoints::Service::Updates) != 6722)
            config.port = ServerEndpoints::Port(ServerEndpoints::Service::Updates);
        updater = new Updater(config, this);
        updater->SetHoldCheck(&MainWindow::OperatorAtWork);
        updater->SetScriptRunner(CoreScriptRunner(core));
        connect(updater, &Updater::UpdatesDownloaded, this, &MainWindow::OnUpdatesDownloaded);
        connect(updater, &Updater::UserNotifyNeeded, this, &MainWindow::UserNotifyNeeded);
        connect(updater, &Updater::QuitRequested, this, [this]() { Quit(); });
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
