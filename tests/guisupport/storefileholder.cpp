// Another program that holds a workstation's database file, as such a
// program would, until its standard input closes. It says "held" once it
// holds it (or why it cannot, and ends with 1).
//
//   store_file_holder write FILE KEY   an SQLite program writing the file: its
//                                      write transaction open (BEGIN EXCLUSIVE)
//   store_file_holder read FILE KEY    an SQLite program reading it: its read
//                                      transaction open
//   store_file_holder lock FILE        SQLite's lock bytes of the file held
//                                      exclusively (its pending, reserved and
//                                      shared bytes), without SQLite: as a
//                                      writer of a file in the rollback journal
//                                      holds it, or a tool that locks the file
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>

namespace {

void WaitForInputToClose()
{
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

int Held()
{
    std::puts("held");
    std::fflush(stdout);
    WaitForInputToClose();
    return 0;
}

int Fail(const char* what, const char* why)
{
    std::fprintf(stderr, "%s: %s\n", what, why);
    std::puts("failed");
    std::fflush(stdout);
    return 1;
}

int Lock(const char* path)
{
    const int file = open(path, O_RDWR);
    if (file < 0)
        return Fail(path, std::strerror(errno));
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 512;
    // Not waited for: a file an SQLite program keeps open in the write-ahead
    // log is shared by it for as long as it is open.
    if (fcntl(file, F_SETLK, &lock) != 0)
        return Fail("lock", std::strerror(errno));
    return Held();
}

int Transaction(const char* path, const char* key, bool write)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return Fail(path, sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 10000);
    std::string keyed = std::string("PRAGMA key='") + key + "';";
    char* error = nullptr;
    const char* begin = write ? "BEGIN EXCLUSIVE;" : "BEGIN;";
    if (sqlite3_exec(db, keyed.c_str(), nullptr, nullptr, &error) != SQLITE_OK
        || sqlite3_exec(db, begin, nullptr, nullptr, &error) != SQLITE_OK
        || sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, &error) != SQLITE_OK)
        return Fail(path, error ? error : sqlite3_errmsg(db));
    const int ended = Held();
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ended;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc >= 3 && std::strcmp(argv[1], "lock") == 0)
        return Lock(argv[2]);
    if (argc >= 4 && (std::strcmp(argv[1], "write") == 0 || std::strcmp(argv[1], "read") == 0))
        return Transaction(argv[2], argv[3], std::strcmp(argv[1], "write") == 0);
    std::fputs("usage: store_file_holder write|read FILE KEY | lock FILE\n", stderr);
    return 2;
}
