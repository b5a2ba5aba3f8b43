#include <QApplication>
#include <QTextCodec>

#include "mainwindow.h"
#include "operatordialogs.h"

int main(int argc, char* argv[])
{
    // Local 8-bit text (request bodies, messages) is UTF-8 throughout.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    QApplication app(argc, argv);
    // Qt's own dialogs (print, save, font) in Russian, as the program is.
    OperatorDialogs::InstallQtTranslations();

    // Never deleted: the plug-in objects, the request queue and the print
    // system end with the process.
    auto* window = new MainWindow;
    if (window->StartupResult() == MainWindow::Startup::Terminated)
        return 1;
    window->showMaximized();
    return app.exec();
}
