/*
 * Holds the process-wide shell pointer behind Shell and SetShell, and the non-virtual helpers
 * built on the virtual members: May asks HasPermission about the object an act needs, Log forwards
 * to the core, and EmptyDataFolder clears the data folder. The free functions in namespace shell
 * check for a null shell first, so they do nothing, or refuse, before SetShell has run.
 */
#include "shellservices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "AppPaths.h"
#include "itavcore.h"

namespace {

ShellServices* g_shell = nullptr;

} // namespace

ShellServices::~ShellServices() = default;

bool ShellServices::May(Permissions::Act act)
{
    // The flags of the act's object, which Permissions::NeedOf names, go to Permissions::Allows to
    // decide for this act.
    return Permissions::Allows(HasPermission(Permissions::NeedOf(act).object), act);
}

void ShellServices::Log(int level, const QString& text) const
{
    if (ITavCore* core = Core())
        core->LoggingNeeded(LogEntryContainer(level, text));
}

void ShellServices::EmptyDataFolder(const QString& dataPath)
{
    const QFileInfo data(dataPath);
    if (dataPath.isEmpty() || !data.isDir())
        return;
    // The subfolders of /images come before /images itself; each result is ignored, because the
    // sweep below takes whatever is left.
    for (const char* folder : {"/images/providers", "/images/news", "/images", "/keys", "/db", "/logs"})
        RemoveDirectory(dataPath + QLatin1String(folder));
    // What else lies there: a folder through RemoveDirectory, a file or a
    // link (never followed) removed as it is.
    const QFileInfoList rest =
        QDir(dataPath).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : rest) {
        if (entry.isDir() && !entry.isSymLink())
            RemoveDirectory(entry.absoluteFilePath());
        else
            QFile::remove(entry.absoluteFilePath());
    }
    // Anything still present after both passes gets the first-run marker.
    if (!QDir(dataPath).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        AppPaths(QString(), dataPath).CreateFirstRunMarker();
}

ShellServices* Shell()
{
    return g_shell;
}

ShellServices* SetShell(ShellServices* shell)
{
    ShellServices* previous = g_shell;
    g_shell = shell;
    return previous;
}

namespace shell {

void Notify(int level, const QString& text)
{
    if (ShellServices* services = Shell())
        services->UserNotifyNeeded(LogEntryContainer(level, text));
}

void Log(int level, const QString& text)
{
    if (ShellServices* services = Shell())
        services->Log(level, text);
}

bool May(Permissions::Act act)
{
    ShellServices* services = Shell();
    return services && services->May(act);
}

} // namespace shell
