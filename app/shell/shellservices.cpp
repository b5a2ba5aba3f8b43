#include "shellservices.h"

#include "itavcore.h"

namespace {

ShellServices* g_shell = nullptr;

} // namespace

ShellServices::~ShellServices() = default;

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
