// Setrova, the scanner driver installer: packs a package into a copy of itself
// ("-pack"), or installs the package it carries.
#include <QApplication>

#include "installercommandline.h"
#include "lasterror.h"
#include "packmode.h"
#include "services.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    InstallerCommandLine commandLine;
    ParseCommandLine(QApplication::arguments().mid(1), &commandLine);
    if (commandLine.pack)
        return RunPackMode(commandLine);
    winplat::MessageBox(nullptr, QStringLiteral("Installing is not available in this build of the installer."),
                        ProgramBoxCaption(), winplat::MB_OK | winplat::MB_ICONSTOP);
    return int(winplat::ERROR_INSTALL_FAILURE);
}
