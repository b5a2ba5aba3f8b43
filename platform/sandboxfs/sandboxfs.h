#ifndef KESTRUM_SANDBOXFS_H
#define KESTRUM_SANDBOXFS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Paths below a sandbox root, written without following links: every folder
// from the root down is opened with openat(O_NOFOLLOW), so neither a link in
// the path nor a link as the file itself can carry a write elsewhere (not even
// to another place inside the root). The root's own path is trusted as given.
// Each function returns false or -1 with a reason in *why when the path is
// not below the root, passes a link, or cannot be opened or made.
namespace sandboxfs {

// Whether `path` (absolute, '/'-separated) lies below `root` and no existing
// component from below the root down to `path` itself is a link.
bool Check(const QString& root, const QString& path, QString* why);

// Opens the folder `path` below `root` (or the root itself); with `create`,
// missing folders are made and their paths appended to *made in order.
// Returns a descriptor to close, or -1.
int OpenFolder(const QString& root, const QString& path, bool create, QString* why, QStringList* made = nullptr);

// Opens the file `path` below `root` with the open(2) `flags` (O_NOFOLLOW and
// O_CLOEXEC added, mode 0644 on creation); its folder must exist unless
// `createFolders` is set. Returns a descriptor to close, or -1.
int OpenFile(const QString& root, const QString& path, int flags, bool createFolders, QString* why);

// Replaces the file `path` with `bytes`: written to a new file beside it, then
// renamed over it (a rename replaces a name, never what a link points to).
bool WriteFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why);

// Appends `bytes` to the file `path` (made with its folders when missing).
bool AppendFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why);

} // namespace sandboxfs

#endif // KESTRUM_SANDBOXFS_H
