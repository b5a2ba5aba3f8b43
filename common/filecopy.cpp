#include "filecopy.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileCopy {

namespace {

// A descriptor closed when it goes.
struct Closing
{
    int fd;
    explicit Closing(int descriptor) : fd(descriptor) {}
    ~Closing()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
};

bool WriteAll(int fd, const char* data, ssize_t size)
{
    for (ssize_t done = 0; done < size;) {
        const ssize_t wrote = ::write(fd, data + done, size_t(size - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

} // namespace

bool Copy(int fromDir, const QByteArray& from, int toDir, const QByteArray& to, mode_t mode)
{
    const Closing in(::openat(fromDir, from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const Closing out(::openat(toDir, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0)
        return false;
    bool kernel = true;
    char buffer[64 * 1024];
    for (;;) {
        if (kernel) {
            const ssize_t got = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t(1) << 30, 0);
            if (got > 0)
                continue;
            if (got == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            // Not here: by reads and writes from where it stopped.
            kernel = false;
            continue;
        }
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!WriteAll(out.fd, buffer, got))
            return false;
    }
    return ::fsync(out.fd) == 0;
}

bool CopyOver(int dir, const QByteArray& from, const QByteArray& to, QString* why)
{
    if (::unlinkat(dir, to.constData(), 0) != 0 && errno != ENOENT) {
        *why = QStringLiteral("%1: %2").arg(QFile::decodeName(to), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (Copy(dir, from, dir, to, 0600))
        return true;
    *why = QStringLiteral("cannot copy %1 to %2: %3")
               .arg(QFile::decodeName(from), QFile::decodeName(to), QString::fromLocal8Bit(std::strerror(errno)));
    ::unlinkat(dir, to.constData(), 0);
    return false;
}

} // namespace FileCopy
