#ifndef SETROVA_EXTRACTION_H
#define SETROVA_EXTRACTION_H

#include <QFile>
#include <QString>

#include <cstdint>

class CProgressThread;

// Size of one extraction write.
constexpr int kExtractionChunk = 65536;

// The user's temporary folder with its trailing separator (the installer's
// private folder, see winplat::GetTempPath); throws CMsiException.
QString GetTempFolder();
// The running program's file name without its extension.
QString ProgramBaseName();
// Where the installer's log goes: the temporary folder, the program's name,
// "_" and the low 32 bits of the time in seconds, ".log". The name is claimed
// by creating the (empty) file: a run started in the same second as another
// gets "_2", "_3"... before ".log", so no two runs write one log. Throws
// CMsiException.
QString MakeLogFilePath();
// This run's own folder in the temporary folder: the program's name, "." and
// the process id, "/". Runs started together never share an extraction.
QString RunFolderPath();
// Where the package is written: the run's folder, the program's name, ".msi".
QString PackageFilePath();

// The package the program carries (resource "MSI" 1027): the program file,
// open for reading, and where the package's bytes lie in it. The bytes are
// streamed from there; the package is never held in memory whole.
struct PackageResource
{
    QFile file;
    std::int64_t offset = 0;
    std::int64_t size = 0;
};
// False, with the last error set, when the resource is missing or unreadable.
bool LoadPackageResource(PackageResource* resource);

// Writes the package into the run's own folder (made private; the folders
// left by runs that ended are removed first) and returns its path. With a
// progress thread the reading and writing run on a worker thread while this
// thread keeps its events flowing (the window is repainted and Cancel is
// answered between chunks); every chunk reports its percentage to the
// extraction window, and a Cancel there removes the file and throws
// CMsiException 1602. The file is created anew, never through a link,
// readable by its owner only. Throws CMsiException on every failure (a
// short read of the program file included), leaving no partial package
// behind.
QString ExtractMsiToTemp(CProgressThread* progressThread);

#endif // SETROVA_EXTRACTION_H
