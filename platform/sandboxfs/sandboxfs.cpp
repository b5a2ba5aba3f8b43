#include "sandboxfs.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandboxfs {

namespace {

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The components of `path` below `root`; false when it is not below it.
bool Components(const QString& root, const QString& path, QStringList* parts, QString* why)
{
    const QString r = QDir::cleanPath(root);
    const QString p = QDir::cleanPath(path);
    if (r.isEmpty() || !QDir::isAbsolutePath(r)) {
        *why = QStringLiteral("there is no sandbox root");
        return false;
    }
    if (p == r) {
        parts->clear();
        return true;
    }
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (!p.startsWith(prefix)) {
        *why = QStringLiteral("%1 is outside the sandbox root %2").arg(path, root);
        return false;
    }
    *parts = p.mid(prefix.size()).split(QLatin1Char('/'));
    for (const QString& c : *parts) {
        if (c.isEmpty() || c == QLatin1String(".") || c == QLatin1String("..")) {
            *why = QStringLiteral("%1 is not a plain path").arg(path);
            return false;
        }
    }
    return true;
}

// Opens one folder below `dir` without following a link; -1 with errno.
int OpenChild(int dir, const QByteArray& name)
{
    return ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

QString Refusal(const QString& path, int error)
{
    if (error == ELOOP || error == ENOTDIR)
        return QStringLiteral("%1 is a link or lies behind one; nothing is written through a link").arg(path);
    return QStringLiteral("%1: %2").arg(path, ErrnoText(error));
}

// Walks the first `count` components, making missing ones with `create`.
int Walk(const QString& root, const QStringList& parts, int count, bool create, QString* why, QStringList* made)
{
    int fd = ::open(QFile::encodeName(QDir::cleanPath(root)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("the sandbox root %1 cannot be opened: %2").arg(root, ErrnoText(errno));
        return -1;
    }
    QString current = QDir::cleanPath(root);
    for (int i = 0; i < count; ++i) {
        current += QLatin1Char('/') + parts[i];
        const QByteArray name = QFile::encodeName(parts[i]);
        int next = OpenChild(fd, name);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.constData(), 0755) == 0) {
                if (made)
                    made->append(current);
            } else if (errno != EEXIST) {
                *why = Refusal(current, errno);
                ::close(fd);
                return -1;
            }
            next = OpenChild(fd, name);
        }
        if (next < 0) {
            *why = Refusal(current, errno);
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

} // namespace

bool Check(const QString& root, const QString& path, QString* why)
{
    QString reason;
    QStringList parts;
    if (!Components(root, path, &parts, &reason)) {
        if (why)
            *why = reason;
        return false;
    }
    // Every existing component, down to the path itself, must not be a link.
    const int fd = Walk(root, parts, 0, false, &reason, nullptr);
    if (fd < 0) {
        if (why)
            *why = reason;
        return false;
    }
    int dir = fd;
    QString current = QDir::cleanPath(root);
    for (int i = 0; i < parts.size(); ++i) {
        const QString& c = parts[i];
        current += QLatin1Char('/') + c;
        const QByteArray name = QFile::encodeName(c);
        struct stat st;
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ::close(dir);
            if (errno == ENOENT)
                return true; // the rest is still to be made
            if (why)
                *why = Refusal(current, errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            ::close(dir);
            if (why)
                *why = Refusal(current, ELOOP);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(dir);
            // A file may end the path; anything after it cannot exist.
            if (i == parts.size() - 1)
                return true;
            if (why)
                *why = Refusal(current, ENOTDIR);
            return false;
        }
        const int next = OpenChild(dir, name);
        ::close(dir);
        if (next < 0) {
            if (why)
                *why = Refusal(current, errno);
            return false;
        }
        dir = next;
    }
    ::close(dir);
    return true;
}

int OpenFolder(const QString& root, const QString& path, bool create, QString* why, QStringList* made)
{
    QString reason;
    QStringList parts;
    int fd = -1;
    if (Components(root, path, &parts, &reason))
        fd = Walk(root, parts, parts.size(), create, &reason, made);
    if (fd < 0 && why)
        *why = reason;
    return fd;
}

int OpenFile(const QString& root, const QString& path, int flags, bool createFolders, QString* why)
{
    QString reason;
    QStringList parts;
    if (!Components(root, path, &parts, &reason) || parts.isEmpty()) {
        if (why)
            *why = reason.isEmpty() ? QStringLiteral("%1 is not a file below the sandbox root").arg(path) : reason;
        return -1;
    }
    const int dir = Walk(root, parts, parts.size() - 1, createFolders, &reason, nullptr);
    if (dir < 0) {
        if (why)
            *why = reason;
        return -1;
    }
    const int fd = ::openat(dir, QFile::encodeName(parts.last()).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int error = errno;
    ::close(dir);
    if (fd < 0 && why)
        *why = Refusal(QDir::cleanPath(path), error);
    return fd;
}

namespace {
bool WriteAll(int fd, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
} // namespace

bool WriteFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why)
{
    QString reason;
    QStringList parts;
    if (!Components(root, path, &parts, &reason) || parts.isEmpty()) {
        if (why)
            *why = reason.isEmpty() ? QStringLiteral("%1 is not a file below the sandbox root").arg(path) : reason;
        return false;
    }
    const int dir = Walk(root, parts, parts.size() - 1, true, &reason, nullptr);
    if (dir < 0) {
        if (why)
            *why = reason;
        return false;
    }
    const QByteArray name = QFile::encodeName(parts.last());
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ::close(dir);
        if (why)
            *why = Refusal(QDir::cleanPath(path), ELOOP);
        return false;
    }
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = "." + name + ".new" + QByteArray::number(::getpid()) + "-" + QByteArray::number(attempt);
        fd = ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        ::close(dir);
        if (why)
            *why = Refusal(QDir::cleanPath(path), error);
        return false;
    }
    bool ok = WriteAll(fd, bytes);
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::renameat(dir, temp.constData(), dir, name.constData()) == 0;
    const int error = errno;
    if (!ok) {
        ::unlinkat(dir, temp.constData(), 0);
        if (why)
            *why = Refusal(QDir::cleanPath(path), error);
    }
    ::close(dir);
    return ok;
}

bool AppendFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why)
{
    const int fd = OpenFile(root, path, O_WRONLY | O_APPEND | O_CREAT, true, why);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, bytes);
    ::close(fd);
    if (!ok && why)
        *why = QStringLiteral("%1: %2").arg(path, ErrnoText(errno));
    return ok;
}

} // namespace sandboxfs
