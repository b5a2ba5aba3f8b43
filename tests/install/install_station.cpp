// install_station: the first start of an installed program folder, walked as
// its operator walks it, under whatever account it is started as. Given the
// program folder (and the environment the site gives the program: its
// KESTRUM_DATA_DIR), it opens the real main window on that folder
// (offscreen), with every message recorded instead of shown; on a first run
// it signs in as "Администратор" with the empty password and waits for the
// first-run wizard, which it then cancels.
//
// Prints one line per message the program showed ("message: TEXT"), then
// "wizard: GROUPS" when the wizard came (its server groups, as listed), and
// ends 0 when the wizard came, 1 otherwise.
#include <QApplication>
#include <QComboBox>
#include <QTextStream>

#include <memory>

#include "firstrunwizard.h"
#include "mainwindow.h"
#include "recordingdialogs.h"
#include "authorizationwidget.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    if (argc < 2) {
        out << "usage: install_station PROGRAM_FOLDER\n";
        return 2;
    }
    guitest::RecordingDialogs dialogs;
    QStringList groups;
    bool wizardCame = false;
    dialogs.exec = [&](QDialog* dialog) {
        if (auto* wizard = qobject_cast<FirstRunWizard*>(dialog)) {
            wizardCame = true;
            dialog->show();
            if (auto* box = wizard->findChild<QComboBox*>(QStringLiteral("processingUrlBox"))) {
                for (int i = 0; i < box->count(); ++i)
                    groups << box->itemText(i);
            }
        }
        return int(QDialog::Rejected);
    };
    MainWindowOptions options;
    options.programDir = QString::fromLocal8Bit(argv[1]);
    options.dialogs = &dialogs;
    options.checkForUpdates = false;
    options.quit = []() {};
    auto window = std::make_unique<MainWindow>(options);
    const auto report = [&]() {
        for (const QString& text : dialogs.Texts())
            out << "message: " << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')) << '\n';
    };
    if (window->StartupResult() != MainWindow::Startup::SignIn) {
        report();
        out << "start: ended before the sign-in\n";
        return 1;
    }
    window->ShowForOperator();
    AuthorizationWidget* signIn = window->GetAuthorizationWidget();
    if (!signIn || !signIn->IsFirstRun()) {
        report();
        out << "start: not a first run\n";
        return 1;
    }
    guitest::SignIn(window.get(), QString());
    report();
    if (!wizardCame)
        return 1;
    out << "wizard: " << groups.join(QStringLiteral(" | ")) << '\n';
    return 0;
}
