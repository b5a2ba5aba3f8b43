// The self-update, asked for once after sign-in.
#include "mainwindow.h"

#include <QApplication>

#include "applicationsettingswindow.h"
#include "paymentwindow.h"

#include "common/serverendpoints.h"
#include "itavcore.h"
#include "updater.h"

bool MainWindow::OperatorAtWork()
{
    if (QApplication::activeModalWidget())
        return true;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window->isVisible()
            && (qobject_cast<PaymentWindow*>(window) || qobject_cast<ApplicationSettingsWindow*>(window)))
            return true;
    }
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
        if (options.updatePort > 0)
            config.port = options.updatePort;
        else if (ServerEndpoints::Port(ServerEndpoints::Service::Updates) != 6722)
            config.port = ServerEndpoints::Port(ServerEndpoints::Service::Updates);
        updater = new Updater(config, this);
        updater->SetHoldCheck(&MainWindow::OperatorAtWork);
        updater->SetScriptRunner([this](const QString& script) { return core && core->ExecuteUpdateScript(script); });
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
