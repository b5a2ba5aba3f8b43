// A program file for the update tests: a real executable of this platform
// that keeps its version text in its read-only data, as KestrumGUI does. The
// tests write copies of it with the version in that text changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>
#include <unistd.h>

extern const char kProgramVersion[];
const char kProgramVersion[] = "KESTRUM-PROGRAM-VERSION=5.25;";

namespace {

// A file "self-check-delay-ms" beside the program makes its self-check take
// that many milliseconds, as a program loading large plug-ins on a slow disk.
void DelaySelfCheck()
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    std::string path(self, size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + "self-check-delay-ms";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return;
    long ms = 0;
    if (std::fscanf(file, "%ld", &ms) != 1)
        ms = 0;
    std::fclose(file);
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Asked by an update whether it starts, it answers as the program does.
    if (argc >= 2 && std::strcmp(argv[1], "--self-check") == 0) {
        DelaySelfCheck();
        std::printf("KESTRUM-SELF-CHECK %.4s ok\n", kProgramVersion + 24);
        return 0;
    }
    // "started 5.25": the version this copy carries.
    std::printf("started %.4s\n", kProgramVersion + 24);
    return 0;
}
