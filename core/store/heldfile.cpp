#include "core/store/heldfile.h"

#include <sqlcipher/sqlite3.h>

#include <sys/stat.h>

#include <cstring>

namespace journalrows {

namespace {

// The head of the file object of SQLite's unix file systems ("unix" and its
// locking variants): the file's methods, the file system that opened it, the
// record of its inode's locks, and the descriptor. Read only once the file
// system is known to be one of those (see ReadHeldFile).
struct UnixFileHead
{
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int descriptor;
};

} // namespace

bool ReadHeldFile(sqlite3* connection, HeldFile* file, QString* error)
{
    const auto fail = [error](const char* why) {
        if (error)
            *error = QString::fromLatin1(why);
        return false;
    };
    if (!connection || !file)
        return fail("no connection");
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file* opened = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs
        || sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &opened) != SQLITE_OK || !opened
        || !opened->pMethods)
        return fail("the connection holds no database file");
    // Only a file of SQLite's unix file systems, whose object begins with
    // the head above: its size covers the head, and the head names the file
    // system the connection opened it with.
    if (!vfs->zName || std::strncmp(vfs->zName, "unix", 4) != 0 || vfs->szOsFile < int(sizeof(UnixFileHead)))
        return fail("the database file is not one of SQLite's unix file systems");
    const auto* head = reinterpret_cast<const UnixFileHead*>(opened);
    struct stat status;
    if (head->vfs != vfs || head->descriptor < 0 || fstat(head->descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return fail("the database file's descriptor cannot be known");
    file->device = quint64(status.st_dev);
    file->inode = quint64(status.st_ino);
    file->descriptor = head->descriptor;
    return true;
}

} // namespace journalrows
