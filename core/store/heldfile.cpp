#include "core/store/heldfile.h"

#include "core/store/readaheadvfs.h"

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

namespace {

// The file `opened` of a connection whose file system is `vfs`, when it is
// one of SQLite's unix file systems' files.
bool ReadUnixFile(sqlite3_vfs* vfs, sqlite3_file* opened, HeldFile* file, const char** why)
{
    // A file read through the read-ahead layer is the unix layer's below it.
    UnwrapReadAhead(&vfs, &opened);
    if (!vfs || !opened || !opened->pMethods) {
        *why = "the connection holds no database file";
        return false;
    }
    // Only a file of SQLite's unix file systems, whose object begins with
    // the head above: its size covers the head, and the head names the file
    // system the connection opened it with.
    if (!vfs->zName || std::strncmp(vfs->zName, "unix", 4) != 0 || vfs->szOsFile < int(sizeof(UnixFileHead))) {
        *why = "the database file is not one of SQLite's unix file systems";
        return false;
    }
    const auto* head = reinterpret_cast<const UnixFileHead*>(opened);
    struct stat status;
    if (head->vfs != vfs || head->descriptor < 0 || fstat(head->descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = "the database file's descriptor cannot be known";
        return false;
    }
    file->device = quint64(status.st_dev);
    file->inode = quint64(status.st_ino);
    file->descriptor = head->descriptor;
    return true;
}

} // namespace

bool ReadHeldLog(sqlite3* connection, HeldFile* file)
{
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file* opened = nullptr;
    const char* why = nullptr;
    // In the log's mode the connection's journal is its log.
    return connection && file && sqlite3_file_control(connection, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK
           && sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &opened) == SQLITE_OK
           && ReadUnixFile(vfs, opened, file, &why);
}

QString OtherLog(sqlite3* connection, const StoreFile& store)
{
    if (!store.logKnown)
        return QString();
    HeldFile mine;
    if (!ReadHeldLog(connection, &mine) || !mine.SameFile(store.log))
        return QStringLiteral("the write-ahead log at this path is not the one the store reads (it was replaced "
                              "since the store opened it)");
    return QString();
}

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
    const char* why = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK
        || sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &opened) != SQLITE_OK)
        return fail("the connection holds no database file");
    if (!ReadUnixFile(vfs, opened, file, &why))
        return fail(why);
    return true;
}

} // namespace journalrows
