// Setrova, the scanner driver installer: packs a package into a copy of itself
// ("-pack"), or installs the package it carries, with its pages or silently.
#include <QApplication>

#include "setrovaapp.h"
#include "testdriver.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The run has no main window: it ends when the install flow returns.
    QApplication::setQuitOnLastWindowClosed(false);
    // Only the end-to-end tests ask for it (SETROVA_TEST_SCRIPT).
    const auto driver = TestDriver::FromEnvironment();
    CSetrovaApp setrova;
    return setrova.InitInstance(QApplication::arguments().mid(1));
}
