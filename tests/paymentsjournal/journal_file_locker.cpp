// Another program that holds a SQLite database file as one writing it holds
// it: the exclusive lock (its pending, reserved and shared bytes, as SQLite
// places them), taken as soon as no reader holds the file and kept until its
// standard input closes. It says "locked" once it holds it.
//
//   journal_file_locker FILE
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fputs("usage: journal_file_locker FILE\n", stderr);
        return 2;
    }
    const int file = open(argv[1], O_RDWR);
    if (file < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // SQLite's lock bytes: the pending byte at 1 GiB, the reserved byte
    // after it, then the 510 shared bytes.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 512;
    if (fcntl(file, F_SETLKW, &lock) != 0) {
        std::perror("lock");
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
