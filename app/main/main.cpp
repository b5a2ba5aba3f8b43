#include <QApplication>
#include <QTextCodec>

#include <QFile>

#include <unistd.h>

#include "mainwindow.h"
#include "operatordialogs.h"
#include "updateinstaller.h"

namespace {

// An update that a kill cut short is finished or rolled back before any file
// of the program folder is used. When that put the previous program file
// back, this process is still the other one: it starts again as the program
// now in place.
void RecoverInterruptedUpdate(char* argv[])
{
    UpdateInstaller installer(QCoreApplication::applicationDirPath());
    QObject::connect(&installer, &UpdateInstaller::LoggingNeeded,
                     [](const LogEntryContainer& entry) { qWarning("%s", qPrintable(entry.text)); });
    const UpdateInstaller::Recovery recovery = installer.Recover();
    // Told to the operator once, by the program that starts now (see MainWindow::kUpdateRecoveredVariable).
    if (recovery.action == UpdateInstaller::Recovery::Action::RolledBack)
        qputenv(MainWindow::kUpdateRecoveredVariable, "rolled-back");
    else if (recovery.action == UpdateInstaller::Recovery::Action::Finished)
        qputenv(MainWindow::kUpdateRecoveredVariable, "finished");
    const QString program = QCoreApplication::applicationFilePath();
    if (recovery.action == UpdateInstaller::Recovery::Action::RolledBack && recovery.targets.contains(program)) {
        ::execv(QFile::encodeName(program).constData(), argv);
        qWarning("Cannot start the restored program %s", qPrintable(program));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Local 8-bit text (request bodies, messages) is UTF-8 throughout.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    QApplication app(argc, argv);
    RecoverInterruptedUpdate(argv);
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
