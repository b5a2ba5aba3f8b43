// Setrova, the scanner driver installer: packs a package into a copy of itself
// ("-pack"), or installs the package it carries, with its pages or silently.
#include <QApplication>

#include "setrovaapp.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The run has no main window: it ends when the install flow returns.
    QApplication::setQuitOnLastWindowClosed(false);
    CSetrovaApp setrova;
    return setrova.InitInstance(QApplication::arguments().mid(1));
}
