// WinMsiProbe: reads a package through the package library in a process of
// its own, for the engine (libWinMsi.so, which starts it from its own
// folder): a package that makes the library crash ends this program, not the
// installer. Started as "WinMsiProbe <package> <engine's process id>"; it
// writes its report (see libraryprobe.h) to its standard output.
// Tests hold it before it reads (a line "wait" in the sandbox's
// control/probe), so that they can kill or stop it from outside.
#include "libraryprobe.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    // It ends with the engine that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != pid_t(std::strtol(argv[2], nullptr, 10)))
        return 2;
    if (const char *root = std::getenv("SETROVA_ROOT")) {
        const std::string control = std::string(root) + "/control/probe";
        if (FILE *f = std::fopen(control.c_str(), "re")) {
            char line[16] = {};
            const bool wait = std::fgets(line, sizeof line, f) && std::strncmp(line, "wait", 4) == 0;
            std::fclose(f);
            for (int i = 0; wait && i < 120; ++i)
                ::usleep(250000);
        }
    }
    return winmsi::probeWithLibrary(argv[1], STDOUT_FILENO);
}
