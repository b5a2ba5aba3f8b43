#ifndef WINPLAT_TEMPFOLDER_H
#define WINPLAT_TEMPFOLDER_H

#include <QString>

namespace winplat {

// The user's temporary folder, with its trailing "/": a folder of this user
// alone ("setrova-<uid>", mode 0700) inside the system's temporary folder
// (TMPDIR), created when missing. A path that is not a real folder owned by
// this user with no rights for others is refused (empty, last error set), so
// nobody else can plant or read the files the installer leaves there.
QString GetTempPath();

// Makes `folder` (mode 0700) when missing and checks it as GetTempPath checks
// its own: a real folder of this user with no rights for others. False, with
// the last error set, otherwise.
bool MakePrivateFolder(const QString& folder);

} // namespace winplat

#endif // WINPLAT_TEMPFOLDER_H
