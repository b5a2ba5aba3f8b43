// A program file for the update tests: a real executable of this platform
// that keeps its version text in its read-only data, as KestrumGUI does. The
// tests write copies of it with the version in that text changed.
#include <cstdio>
#include <cstring>

extern const char kProgramVersion[];
const char kProgramVersion[] = "KESTRUM-PROGRAM-VERSION=5.25;";

int main(int argc, char* argv[])
{
    // Asked by an update whether it starts, it answers as the program does.
    if (argc >= 2 && std::strcmp(argv[1], "--self-check") == 0) {
        std::printf("KESTRUM-SELF-CHECK %.4s ok\n", kProgramVersion + 24);
        return 0;
    }
    // "started 5.25": the version this copy carries.
    std::printf("started %.4s\n", kProgramVersion + 24);
    return 0;
}
