#include "shellservices.h"

#include "itavcore.h"

namespace {

ShellServices* g_shell = nullptr;

} // namespace

ShellServices::~ShellServices() = default;

bool ShellServices::May(Permissions::Act act)
{
    return Permissions::Allows(HasPermission(Permissions::NeedOf(act).object), act);
}

void ShellServices::Log(int level, const QString& text) const
{
    if (ITavCore* core = Core())
        core->LoggingNeeded(LogEntryContainer(level, text));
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
