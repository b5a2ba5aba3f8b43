/*
 * Runs the packing mode and reports to the user through boxes captioned with the program's name,
 * turning the outcome into the process's exit code.
 */
#include "packmode.h"

#include <QFileInfo>

#include "lasterror.h"
#include "packer.h"
#include "resources.h"
#include "services.h"

using namespace winplat;

QString PackUsageText()
{
    return QStringLiteral(
        "Usage: %1 -pack -msi <package file> -out <new installer> -prname <product name> "
        "-filedsc <file description> -ver <version>\n\n"
        "Packs the package into a copy of this installer. All five values are required.")
        .arg(ProgramBoxCaption());
}

QString ProgramBoxCaption()
{
    // completeBaseName drops only the last extension, so "setup.x64.exe" becomes "setup.x64".
    return QFileInfo(GetModuleFileName()).completeBaseName();
}

int RunPackMode(const InstallerCommandLine& cmd)
{
    if (!cmd.packValid) {
        MessageBox(nullptr, PackUsageText(), ProgramBoxCaption(), MB_OK | MB_ICONSTOP);
        return int(ERROR_INVALID_PARAMETER);
    }
    if (PackMsiIntoInstaller(cmd))
        return 0;
    // The error is taken before the box is shown, so the number reported belongs to the packing.
    const DWORD error = GetLastError();
    const QString text = QStringLiteral("Can't pack MSI file %1 to %2.\nError: %3")
                             .arg(cmd.msiPath, cmd.outPath, QString::number(error));
    MessageBox(nullptr, text, ProgramBoxCaption(), MB_OK | MB_ICONSTOP);
    return int(ERROR_INSTALL_FAILURE);
}
