/*
 * Copies a regular file between open folders by descriptor, through copy_file_range in the kernel
 * while it can and by reads and writes from where it stopped otherwise. CopyOver frees the target
 * name first and removes a partial copy on failure; Copy reports failure as false with errno,
 * CopyOver as false with a message.
 */
#include "filecopy.h"

#include "ownfd.h"
#include "sandboxfs.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileCopy {

bool Copy(int fromDir, const QByteArray& from, int toDir, const QByteArray& to, mode_t mode)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
    // refuses anything but a regular file.
    const OwnFd in(::openat(fromDir, from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!in.valid() || ::fstat(in.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // O_EXCL fails with EEXIST on anything at the name, a dangling link included.
    const OwnFd out(::openat(toDir, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid())
        return false;
    bool kernel = true;
    char buffer[64 * 1024];
    for (;;) {
        if (kernel) {
            // Null offsets move both file positions, so the fallback resumes there.
            const ssize_t got = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t(1) << 30, 0);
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
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!sandboxfs::WriteAll(out.get(), buffer, got))
            return false;
    }
    return ::fsync(out.get()) == 0;
}

bool CopyOver(int dir, const QByteArray& from, const QByteArray& to, QString* why)
{
    if (::unlinkat(dir, to.constData(), 0) != 0 && errno != ENOENT) {
        *why = QStringLiteral("%1: %2").arg(QFile::decodeName(to), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // errno goes into the message before the unlink below can change it.
    if (Copy(dir, from, dir, to, 0600))
        return true;
    *why = QStringLiteral("cannot copy %1 to %2: %3")
               .arg(QFile::decodeName(from), QFile::decodeName(to), QString::fromLocal8Bit(std::strerror(errno)));
    ::unlinkat(dir, to.constData(), 0);
    return false;
}

} // namespace FileCopy
