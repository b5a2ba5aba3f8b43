// WinMsiProbe: reads a package through the package library in a process of
// its own, for the engine (libWinMsi.so, which starts it from its own
// folder): a package that makes the library crash ends this program, not the
// installer. Started as "WinMsiProbe <package> <engine's process id>"; it
// writes its report (see libraryprobe.h) to its standard output.
// Tests hold it before it reads (a line "wait" in the sandbox's
// control/probe), so that they can kill, stop or continue it from outside.
#include "libraryprobe.h"

#include <csignal>
#include <cstdlib>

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
    winmsi::holdWhileTestsSay();
    return winmsi::probeWithLibrary(argv[1], STDOUT_FILENO);
}
