#ifndef SETROVA_INSTALLERCOMMANDLINE_H
#define SETROVA_INSTALLERCOMMANDLINE_H

#include <QString>
#include <QStringList>

// The installer's command line, as ParseCommandLine fills it.
struct InstallerCommandLine
{
    QString outPath;          // "-out"
    QString msiPath;          // "-msi"
    bool packValid = false;   // "-pack" with all five values non-empty
    bool pack = false;        // "-pack"
    bool silent = false;      // any of the three silent switches
    bool silentInstall = false;
    bool silentRemove = false;
    bool silentRepair = false;
    QString productName;      // "-prname"
    QString fileDescription;  // "-filedsc"
    QString version;          // "-ver"
};

// Walks the arguments (without the program name) in order. Switches are
// whole, case-sensitive words; a value switch takes the next argument, which
// is itself still examined as a switch; the last switch of the line gets an
// empty value; a later switch overwrites an earlier value; anything else is
// ignored.
void ParseCommandLine(const QStringList& arguments, InstallerCommandLine* commandLine);

#endif // SETROVA_INSTALLERCOMMANDLINE_H
