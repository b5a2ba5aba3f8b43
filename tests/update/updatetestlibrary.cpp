// A shared library for the update tests, carrying the program's version text
// in its read-only data as the program does: named like the program in an
// archive, it must still be refused, since it cannot be started.
extern "C" {
extern const char kProgramVersion[];
const char kProgramVersion[] = "KESTRUM-PROGRAM-VERSION=5.25;";

int KestrumTestLibraryVersionByte()
{
    return kProgramVersion[24];
}
}
