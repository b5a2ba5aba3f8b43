#ifndef WINMSI_SANDBOX_H
#define WINMSI_SANDBOX_H

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace sandboxfs {
struct Identity;
class HeldFolders;
}

namespace winmsi {
namespace sandbox {

// The sandbox root from SETROVA_ROOT (absolute, cleaned); empty when the
// variable is unset or names no folder. Without a root nothing is installed.
QString root();

// "C:\Program Files\X\" -> normalised "C:\Program Files\X\" (upper-case drive
// letter, one trailing backslash). Empty for anything else: no drive, a
// relative or network path, empty components, "." or "..", characters Windows
// forbids in names.
QString normaliseWindowsPath(const QString &path);
// A normalised path's place in the sandbox: "$ROOT/C/Program Files/X".
// Empty when there is no root or the path is not well formed.
QString hostPath(const QString &windowsPath);
// Whether the drive of a well-formed path exists in the sandbox ($ROOT/C...).
bool driveExists(const QString &windowsPath);
// Whether a local path may be written: it lies below the root and no existing
// component of it, from below the root down to the path itself, is a link
// (not even one that leads to another place inside the root). The reason for
// a refusal goes to *why.
bool contains(const QString &hostPath, QString *why = nullptr);
// Makes the folder `hostPath` and the missing ones above it below the root,
// never through a link; the folders made are appended to *made in order.
bool makeFolders(const QString &hostPath, QStringList *made, QString *why);
// Replaces the file `hostPath` below the root with `bytes` (its folders are
// made), never through a link; with a `token`, the file carries it (see
// sandboxfs::SetToken).
bool writeFile(const QString &hostPath, const QByteArray &bytes, QString *why, const QByteArray &token = QByteArray());
// Reads the file `hostPath` below the root without following a link, at
// most `limit` bytes; anything but a regular file is refused with what it is
// (nothing waits on a FIFO or a device). A missing file is no failure
// (*exists false, *bytes empty).
constexpr qint64 kRecordLimit = 64 * 1024 * 1024; // the registry, a product's record
constexpr qint64 kControlFileLimit = 1024 * 1024;
bool readFile(const QString &hostPath, QByteArray *bytes, bool *exists, QString *why, qint64 limit = kRecordLimit);
// What stands at a local path below the root: 1 something, 0 nothing, -1 a
// link at or above it (the reason in *why).
int probe(const QString &hostPath, QString *why, sandboxfs::HeldFolders *held = nullptr);
// Renames, removes a file, removes an empty folder: each through the
// descriptor of the folder it changes, never through a link (see
// sandboxfs.h); no folder is removed with what it holds. False with the reason otherwise.
// A rename without `replace` never takes the place of what stands at
// `toHost` (renameat2 with RENAME_NOREPLACE): it fails, leaving it. With
// `held`, the folders are those a batch keeps open (sandboxfs::HeldFolders).
// With `linkItself`, a link at `fromHost` is moved as a link (putting back
// what a placement moved that was not the file planned).
bool rename(const QString &fromHost, const QString &toHost, QString *why, bool replace = true,
            sandboxfs::Identity *arrived = nullptr, sandboxfs::HeldFolders *held = nullptr, bool linkItself = false);
bool remove(const QString &hostPath, QString *why, sandboxfs::HeldFolders *held = nullptr);
bool removeFolder(const QString &hostPath, QString *why);
// Makes the entries of a folder reach the disk (see sandboxfs.h); a folder
// that is not there is no failure.
bool syncFolder(const QString &hostPath, QString *why);
// Joins a folder path and a bare name taken from a package; empty when the
// name could leave the folder.
QString childPath(const QString &folder, const QString &name, bool asFolder);
// Whether a name taken from a package is one path component that cannot
// leave its folder (no separators, no "." or "..", nothing Windows forbids).
bool isBareName(const QString &name);

// Test control files in $ROOT/control.
QString controlPath(const QString &name);
QStringList controlLines(const QString &name);
// Bytes free on a drive: "control/volumes" lines "C 123456" override the
// sandbox file system's own figure.
qint64 freeBytes(const QString &windowsPath);
// Applications holding files, from "control/inuse" lines
// "C:\path\file<TAB>Application": the files (Windows paths) and
// the application holding each, the paths case-folded (QString::toCaseFolded);
// read once for a look at many files.
QHash<QString, QString> applicationsInUse();
// Whether writing a file must fail ("control/failwrite", one path a line).
bool writeMustFail(const QString &windowsPath);
// The files whose writing must fail (Windows paths, case-folded), read once
// for a batch of files.
QSet<QString> filesThatMustFail();
// Appends a line to "control/reboot" (files replaced at the next restart,
// scheduled restarts); false with the reason when it cannot be written.
bool recordReboot(const QString &line, QString *why = nullptr);

} // namespace sandbox
} // namespace winmsi

#endif
