#include <QApplication>
#include <QTextCodec>

#include <QFile>

#include <unistd.h>

#include "common/processenvironment.h"
#include "mainwindow.h"
#include "operatordialogs.h"
#include "programplugins.h"
#include "updateinstaller.h"
#include "updatetrust.h"

namespace {

// An update that a kill cut short is finished or rolled back before any file
// of the program folder is used, and so is one whose new program's first
// start ended before its sign-in window. When that put the previous program
// file back, this process is still the other one: it starts again as the
// program now in place. An update left to the first start of its new
// program is this start's from here on: should it end before its sign-in
// window, however it ends, the next start rolls it back.
void RecoverInterruptedUpdate(char* argv[])
{
    UpdateInstaller installer(QCoreApplication::applicationDirPath());
    QObject::connect(&installer, &UpdateInstaller::LoggingNeeded,
                     [](const LogEntryContainer& entry) { qWarning("%s", qPrintable(entry.text)); });
    const UpdateInstaller::Recovery recovery = installer.Recover();
    if (recovery.action == UpdateInstaller::Recovery::Action::ScriptPending)
        installer.LeaveToThisStart();
    // Told to the operator once, by the program that starts now (see MainWindow::kUpdateRecoveredVariable).
    if (recovery.action == UpdateInstaller::Recovery::Action::RolledBack)
        ProcessEnvironment::Set(ProcessEnvironment::Variable::UpdateRecovered,
                                recovery.startFailed ? QStringLiteral("start-failed") : QStringLiteral("rolled-back"));
    else if (recovery.action == UpdateInstaller::Recovery::Action::Finished)
        ProcessEnvironment::Set(ProcessEnvironment::Variable::UpdateRecovered, QStringLiteral("finished"));
    const QString program = QCoreApplication::applicationFilePath();
    if (recovery.action == UpdateInstaller::Recovery::Action::RolledBack && recovery.targets.contains(program)) {
        ::execv(QFile::encodeName(program).constData(), argv);
        qWarning("Cannot start the restored program %s", qPrintable(program));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Before Qt, OpenSSL or libcurl start: no OpenSSL configuration file, and
    // nothing of the environment that would steer a request.
    ProcessEnvironment::Prepare();
    // Before any secret is read: no dump of this process's memory, no other
    // program reading it, and the secure heap that keeps the secrets.
    if (!ProcessEnvironment::KeepOutOfCoreDumps())
        qWarning("The process could not be kept out of core dumps");
    // Local 8-bit text (request bodies, messages) is UTF-8 throughout.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // Started by an update only to show that it starts here with its
    // plug-ins: no window, no data folder, nothing of the program folder
    // touched (an update of it may be under way).
    if (argc >= 2 && QString::fromLocal8Bit(argv[1]) == UpdateTrust::kSelfCheckOption) {
        QCoreApplication check(argc, argv);
        return ProgramPlugins::SelfCheck(QCoreApplication::applicationDirPath(),
                                         QCoreApplication::arguments().mid(2));
    }

    // Before anything of the window starts (its platform, its fonts): a new
    // program that cannot get that far is one whose start began.
    {
        QCoreApplication settling(argc, argv);
        RecoverInterruptedUpdate(argv);
    }
    QApplication app(argc, argv);
    // Qt's own dialogs (print, save, font) in Russian, as the program is.
    OperatorDialogs::InstallQtTranslations();

    // Never deleted: the plug-in objects, the request queue and the print
    // system end with the process.
    auto* window = new MainWindow;
    if (window->StartupResult() == MainWindow::Startup::Terminated)
        return 1;
    if (window->StartupResult() == MainWindow::Startup::Restart) {
        // The program on disk is the previous version again: it starts in our place.
        const QString program = QCoreApplication::applicationFilePath();
        ::execv(QFile::encodeName(program).constData(), argv);
        qWarning("Cannot start the restored program %s", qPrintable(program));
        return 1;
    }
    window->ShowForOperator();
    return app.exec();
}
