#ifndef KESTRUM_PROGRAMFILE_H
#define KESTRUM_PROGRAMFILE_H

#include <QByteArray>
#include <QString>

// What makes a file the program: an executable of this platform (ELF of the
// class, byte order and machine of the running program; of type executable,
// or a position-independent executable naming its program interpreter; with
// program headers and an entry point) whose read-only data
// (".rodata", or a ".rodata.*" section) carries the version text
// (Updater::ProgramVersionMarker), where the program itself keeps it
// (AppVersion::Current). A text, a shared library, or an executable of
// another machine that merely contains the text is not the program.
namespace ProgramFile {

// Empty when `file` is such a program carrying `marker`; otherwise why not
// (English, for the log).
QString Problem(const QByteArray& file, const QByteArray& marker);

} // namespace ProgramFile

#endif // KESTRUM_PROGRAMFILE_H
