#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A whole copy of a file by descriptors: the update's copies of the
// database (the start it is left to keeps one to put back; a trial of a
// script runs on one) and the installer's copies where a file system keeps
// no second name.
namespace FileCopy {

// Copies the regular file `from` in the open folder `fromDir` to the new file
// `to` in `toDir` (made with `mode`; nothing may stand there), its bytes
// synced; neither name is followed when it is a link. Within the kernel where
// it can (a large database need not pass through the process), by reads and
// writes otherwise. False with errno.
bool Copy(int fromDir, const QByteArray& from, int toDir, const QByteArray& to, mode_t mode);

// Copy into the same folder, mode 0600, over a file an earlier copy cut short
// left at `to` (a link or a file there loses its name first). False with why.
bool CopyOver(int dir, const QByteArray& from, const QByteArray& to, QString* why);

} // namespace FileCopy
