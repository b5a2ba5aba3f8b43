// A program file for the update tests: a real executable of this platform
// that keeps its version text in its read-only data, as KestrumGUI does. The
// tests write copies of it with the version in that text changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <time.h>
#include <unistd.h>

extern const char kProgramVersion[];
const char kProgramVersion[] = "KESTRUM-PROGRAM-VERSION=5.25;";

namespace {

// The number a file of this name beside the program holds; 0 without one.
long Beside(const char* name)
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 0;
    std::string path(self, size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + name;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return 0;
    long value = 0;
    if (std::fscanf(file, "%ld", &value) != 1)
        value = 0;
    std::fclose(file);
    return value;
}

// "self-check-delay-ms" makes its self-check take that many milliseconds, as
// a program loading large plug-ins on a slow disk.
void DelaySelfCheck()
{
    const long ms = Beside("self-check-delay-ms");
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Asked by an update whether it starts, it answers as the program does.
    if (argc >= 2 && std::strcmp(argv[1], "--self-check") == 0) {
        // "self-check-signal": the machine ends or stops it as it starts
        // (a kill from outside, the out-of-memory killer, a stop).
        if (const long signal = Beside("self-check-signal"))
            kill(getpid(), int(signal));
        DelaySelfCheck();
        // "self-check-noise": that many bytes printed before its line.
        for (long noise = Beside("self-check-noise"); noise > 0; noise -= 64)
            std::fputs("loading plug-ins ..............................................\n", stdout);
        std::printf("KESTRUM-SELF-CHECK %.4s ok\n", kProgramVersion + 24);
        return 0;
    }
    // "started 5.25": the version this copy carries.
    std::printf("started %.4s\n", kProgramVersion + 24);
    return 0;
}
