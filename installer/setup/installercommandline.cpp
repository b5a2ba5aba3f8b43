/*
 * Fills the command-line structure in one pass over the arguments; switches only set fields, and
 * whether packing is possible is decided once, after the loop.
 */
#include "installercommandline.h"

void ParseCommandLine(const QStringList& arguments, InstallerCommandLine* cmd)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        // Read before matching, so a value switch in last place gets an empty value; "-out" at the
        // end leaves outPath empty and packValid false.
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        if (arg == QLatin1String("-pack")) {
            cmd->pack = true;
        } else if (arg == QLatin1String("-msi")) {
            cmd->msiPath = next;
        } else if (arg == QLatin1String("-out")) {
            cmd->outPath = next;
        } else if (arg == QLatin1String("-prname")) {
            cmd->productName = next;
        } else if (arg == QLatin1String("-filedsc")) {
            cmd->fileDescription = next;
        } else if (arg == QLatin1String("-ver")) {
            cmd->version = next;
        } else if (arg == QLatin1String("-silentinstall")) {
            cmd->silent = true;
            // The specific flags are not exclusive: "-silentinstall -silentremove" sets both, with
            // silent set.
            cmd->silentInstall = true;
        } else if (arg == QLatin1String("-silentremove")) {
            cmd->silent = true;
            cmd->silentRemove = true;
        } else if (arg == QLatin1String("-silentrepair")) {
            cmd->silent = true;
            cmd->silentRepair = true;
        }
    }
    // Because this runs after the loop, "-pack" may come anywhere, even after all five values.
    cmd->packValid = cmd->pack && !cmd->msiPath.isEmpty() && !cmd->outPath.isEmpty()
                     && !cmd->productName.isEmpty() && !cmd->fileDescription.isEmpty() && !cmd->version.isEmpty();
}
