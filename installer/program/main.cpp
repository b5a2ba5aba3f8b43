// Setrova, the scanner driver installer: packs a package into a copy of itself
// ("-pack"), or installs the package it carries, with its pages or silently.
#include <QApplication>
#include <QCoreApplication>

#include "installercommandline.h"
#include "services.h"
#include "setrovaapp.h"
#include "testdriver.h"

int main(int argc, char* argv[])
{
    // What the run shows decides whether it needs a display at all.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    InstallerCommandLine commandLine;
    ParseCommandLine(arguments, &commandLine);
    const DisplayUse use = ChooseDisplayUse(commandLine, DisplayAvailable());
    if (use == DisplayUse::Console) {
        QCoreApplication app(argc, argv);
        StandardErrorBoxes boxes;
        winplat::SetMessageBoxService(&boxes);
        CSetrovaApp setrova;
        const int code = setrova.InitInstance(QCoreApplication::arguments().mid(1));
        winplat::SetMessageBoxService(nullptr);
        return code;
    }
    if (use == DisplayUse::Offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The run has no main window: it ends when the install flow returns.
    QApplication::setQuitOnLastWindowClosed(false);
    // Only the end-to-end tests ask for it (SETROVA_TEST_SCRIPT).
    const auto driver = TestDriver::FromEnvironment();
    // A silent run is a command-line act too: a message it has goes to the
    // standard error stream, never to a box nobody sees.
    StandardErrorBoxes boxes;
    if (use == DisplayUse::Offscreen)
        winplat::SetMessageBoxService(&boxes);
    CSetrovaApp setrova;
    const int code = setrova.InitInstance(QApplication::arguments().mid(1));
    winplat::SetMessageBoxService(nullptr);
    return code;
}
