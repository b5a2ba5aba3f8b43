#ifndef WINMSI_CABINET_H
#define WINMSI_CABINET_H

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>

#include "sandboxfs.h"

typedef struct _GInputStream GInputStream;

namespace winmsi {

// What one file of a cabinet is written as and must hold.
struct CabinetEntry {
    int number = 0;  // the name it is written under: no name from the cabinet reaches the file system
    qint64 size = 0; // the length the package lists
    QByteArray md5;  // the MD5 the package lists; empty when it lists none
};

// The files a run unpacks lie in a few folders of its stage, so that several
// are made at once: the one numbered n in the folder numbered n % kStageFolders
// (stageFolderNumber). The folders are made (new) before the first cabinet is
// unpacked.
constexpr int kStageFolders = 4;
constexpr int stageFolderNumber(int number)
{
    return number % kStageFolders;
}
QString stageFolderOf(const QString &stage, int number);
QString stagedFile(const QString &stage, int number);

// Extracts the wanted entries of a cabinet (libgcab), read from a seekable
// stream as it is unpacked: entry NAME is written below the sandbox root to
// stagedFile(folder, wanted[NAME].number), a file made new there (a name
// already there is refused, never written through), carrying `token` when one
// is given (sandboxfs::SetToken) from the moment it is made,
// that has no other name when it is done (its bytes already on their way to
// the disk), and the numbers written go to *extracted with the identity of
// the file made under each (what its name must still lead to when it is
// placed). What is written is what the package lists: an entry of another
// length is refused before a byte of it is unpacked, one with another MD5
// once it is unpacked (its file removed); either sets *lies (the cabinet
// holds something other than what the package lists), as does a cabinet that
// does not read at all. False with a reason.
// Each file is unpacked straight into its file, a data block at a time, so
// even a file of gigabytes is never held in memory whole. The unpacking goes
// in pieces: `between` (when given) is asked before each file of the cabinet
// and each time another kUnpackPiece bytes of a file are unpacked (give or
// take one data block of 32 KiB), so the caller can report progress and its
// window answer; false from it stops the unpacking at once (false back, *lies
// not set; what was half written is removed).
// With `held`, the stage's folders are those a batch keeps open (each file
// made in one is followed by the proof that the folder is still at its path).
// The files are made on threads of the unpacking's own while the next bytes
// are unpacked, one thread for each stage folder, each making its folder's
// files in order (a race hook hears of their acts on those threads); `held`
// is used only by the first of them until the call returns.
constexpr qint64 kUnpackPiece = 1024 * 1024;
bool extractCabinet(GInputStream *cabinet, const QHash<QString, CabinetEntry> &wanted, const QString &folder,
                    const QByteArray &token, QHash<int, sandboxfs::Identity> *extracted, QString *error, bool *lies,
                    const std::function<bool()> &between = {}, sandboxfs::HeldFolders *held = nullptr);

// Whether the layout of a cabinet (read from a seekable stream) says other
// than its data holds: a stored folder with compressed blocks, or files whose
// ranges do not lie one after the other across their folder's unpacked data
// (an offset or a length that lies). The reason, or empty; a cabinet that is
// no cabinet at all is left to libgcab.
QString cabinetLayoutLies(GInputStream *cabinet);

// A cabinet file the caller opened (and checked: a regular file, opened
// without following a link) as a seekable stream for extractCabinet; the
// descriptor is taken. Null with the reason.
GInputStream *cabinetFileStream(int fd, QString *why);

} // namespace winmsi

#endif
