/*
 * Owns one POSIX file descriptor, with -1 meaning none. Moves hand it over and leave the source at
 * -1, so only one owner closes it.
 */
#pragma once

#include <unistd.h>

// A file descriptor closed when it goes (or handed on by release()).
class OwnFd
{
public:
    explicit OwnFd(int fd = -1) : fd(fd) {}
    ~OwnFd() { reset(); }
    OwnFd(OwnFd&& other) noexcept : fd(other.release()) {}
    OwnFd& operator=(OwnFd&& other) noexcept
    {
        // The self-check stops a self-move from closing the descriptor it keeps.
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    OwnFd(const OwnFd&) = delete;
    OwnFd& operator=(const OwnFd&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};
