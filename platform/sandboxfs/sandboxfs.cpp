#include "sandboxfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace sandboxfs {

namespace {

std::atomic<RaceHook> g_hook{nullptr};
std::atomic<bool> g_kernelWanted{true};
std::atomic<bool> g_kernelLacks{false};
std::atomic<bool> g_birthTimes{true};
std::atomic<bool> g_tokens{true};

// The birth time of what `statx` found, or 0 where none is kept.
qint64 BirthOf(const struct statx& sx)
{
    if (!g_birthTimes.load() || !(sx.stx_mask & STATX_BTIME))
        return 0;
    return qint64(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

// The identity statx gives of `name` in the folder `dir` (with
// AT_EMPTY_PATH and "": of `dir` itself), its token not read.
bool StatxIdentity(int dir, const char* name, int flags, Identity* id)
{
    *id = Identity();
    struct statx sx;
    if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    id->inode = quint64(sx.stx_ino);
    id->size = qint64(sx.stx_size);
    id->links = qint64(sx.stx_nlink);
    id->regular = S_ISREG(sx.stx_mode);
    id->born = BirthOf(sx);
    return true;
}

// The extended attribute that holds a run token.
constexpr char kTokenName[] = "user.kestrum.winmsi.run";
constexpr int kTokenLimit = 128;

// Folders nested deeper than this below a tree being removed are refused.
constexpr int kMaxTreeDepth = 256;

// A descriptor, closed with its holder (errno survives the close).
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            const int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString Refusal(const QString& path, int error)
{
    if (error == ELOOP || error == ENOTDIR)
        return QStringLiteral("%1 is a link or lies behind one; nothing is read or written through a link").arg(path);
    return QStringLiteral("%1: %2").arg(path, ErrnoText(error));
}

// What stands at a path that is no regular file, in words.
QString NotRegular(const QString& path, mode_t mode)
{
    const char* kind = S_ISFIFO(mode) ? "a named pipe (FIFO)"
        : S_ISCHR(mode)               ? "a character device"
        : S_ISBLK(mode)               ? "a block device"
        : S_ISSOCK(mode)              ? "a socket"
        : S_ISDIR(mode)               ? "a folder"
        : S_ISLNK(mode)               ? "a link"
                                      : "no regular file";
    return QStringLiteral("%1 is %2, not a regular file; only regular files are read or written here")
        .arg(path, QLatin1String(kind));
}

// A file that has another name (a hard link), which a write would reach.
QString SharedName(const QString& path)
{
    return QStringLiteral("%1 has another name (a hard link); nothing is written into a file that another name "
                          "shares")
        .arg(path);
}

// Opens `name` in the folder `dir` (its path `path` for the reasons) as a
// regular file only: what stands there is looked at first, the open itself
// never waits (a FIFO without a writer, a device) and what was opened is
// looked at again. A file opened for writing must have no other name (a hard
// link): what is written into it would land in the file that name shares; it
// is truncated (O_TRUNC) only once that is known. -1 with the reason and an
// error otherwise (EACCES for anything but a regular file, ELOOP for a link,
// EMLINK for a file with another name).
int OpenRegular(int dir, const QByteArray& name, const QString& path, int flags, QString* reason, int* error)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        *error = S_ISLNK(st.st_mode) ? ELOOP : EACCES;
        *reason = S_ISLNK(st.st_mode) ? Refusal(path, ELOOP) : NotRegular(path, st.st_mode);
        return -1;
    }
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    Fd fd(::openat(dir, name.constData(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid()) {
        *error = errno == ENXIO ? EACCES : errno; // ENXIO: a FIFO with no reader
        *reason = errno == ENXIO ? NotRegular(path, S_IFIFO) : Refusal(path, *error);
        return -1;
    }
    if (::fstat(fd.get(), &st) != 0) {
        *error = errno;
        *reason = Refusal(path, *error);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = EACCES;
        *reason = NotRegular(path, st.st_mode);
        return -1;
    }
    if (writes && st.st_nlink != 1) {
        *error = EMLINK;
        *reason = SharedName(path);
        return -1;
    }
    if (truncate && ::ftruncate(fd.get(), 0) != 0) {
        *error = errno;
        *reason = Refusal(path, *error);
        return -1;
    }
    // (O_NONBLOCK stays: it changes nothing for a regular file.)
    return fd.release();
}

QString Replaced(const QString& path)
{
    return QStringLiteral("%1 was replaced during the change (a link or another folder stands there now); "
                          "nothing is written through a link")
        .arg(path);
}

void Hook(Act act, const QString& path, const QString& to = QString())
{
    const RaceHook hook = g_hook.load();
    if (hook)
        hook(act, QFile::encodeName(path).constData(), QFile::encodeName(to).constData());
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path below the root, split into its components.
struct Below {
    QString root; // cleaned
    QStringList parts;

    QString path(int count) const
    {
        QString out = root;
        for (int i = 0; i < count; ++i)
            out += QLatin1Char('/') + parts[i];
        return out;
    }
    QString full() const { return path(int(parts.size())); }
};

// The components of `path` below `root`; false when it is not below it.
bool Split(const QString& root, const QString& path, Below* out, QString* why)
{
    const QString r = QDir::cleanPath(root);
    const QString p = QDir::cleanPath(path);
    out->root = r;
    out->parts.clear();
    if (r.isEmpty() || !QDir::isAbsolutePath(r)) {
        *why = QStringLiteral("there is no sandbox root");
        return false;
    }
    if (p == r)
        return true;
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (!p.startsWith(prefix)) {
        *why = QStringLiteral("%1 is outside the sandbox root %2").arg(path, root);
        return false;
    }
    out->parts = p.mid(prefix.size()).split(QLatin1Char('/'));
    for (const QString& c : std::as_const(out->parts)) {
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

bool KernelResolution()
{
    return g_kernelWanted.load() && !g_kernelLacks.load();
}

// Opens `relative` below `dir` in one call that refuses any link and any
// escape from `dir`. Returns 1 with *out set, 0 with errno, or -1 when the
// kernel cannot do it (the caller walks the components itself).
int ResolveBeneath(int dir, const QByteArray& relative, Fd* out)
{
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir, relative.constData(), &how, sizeof how);
        if (fd >= 0) {
            out->reset(int(fd));
            return 1;
        }
        if (errno == EAGAIN || errno == EINTR)
            continue; // a rename raced the lookup: ask again
        if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
            g_kernelLacks = true;
            return -1;
        }
        return 0;
    }
    return -1;
#else
    Q_UNUSED(dir);
    Q_UNUSED(relative);
    Q_UNUSED(out);
    g_kernelLacks = true;
    return -1;
#endif
}

// The root a holder pinned (PinRoot): its path and the folder it opened.
struct PinnedRoot {
    QString path;
    std::shared_ptr<Fd> fd;
};
std::mutex g_pinnedMutex;
QList<PinnedRoot> g_pinned;

std::shared_ptr<Fd> Pinned(const QString& root)
{
    std::lock_guard<std::mutex> lock(g_pinnedMutex);
    for (const PinnedRoot& p : std::as_const(g_pinned))
        if (p.path == root)
            return p.fd;
    return nullptr;
}

// Opens the folder made of the first `count` components, making missing ones
// with `create` (their paths appended to *made). On failure the reason goes to
// *why and the errno to *error. The walk starts at the root's folder: the one
// its holder pinned, or the one its path names now.
Fd Walk(const Below& below, int count, bool create, QStringList* made, QString* why, int* error)
{
    const std::shared_ptr<Fd> pinned = Pinned(below.root);
    Fd opened;
    if (!pinned) {
        opened.reset(::open(QFile::encodeName(below.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) {
            *error = errno;
            *why = QStringLiteral("the sandbox root %1 cannot be opened: %2").arg(below.root, ErrnoText(errno));
            return Fd();
        }
    }
    const int rootFd = pinned ? pinned->get() : opened.get();
    if (count > 0 && KernelResolution()) {
        Fd out;
        const int r = ResolveBeneath(rootFd, QFile::encodeName(below.parts.mid(0, count).join(QLatin1Char('/'))),
                                     &out);
        if (r == 1)
            return out;
        if (r == 0 && !(errno == ENOENT && create)) {
            *error = errno;
            *why = Refusal(below.path(count), errno);
            return Fd();
        }
        // Missing folders to make, or no such call: one component at a time.
    }
    Fd fd(pinned ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0) : opened.release());
    if (!fd.valid()) {
        *error = errno;
        *why = QStringLiteral("the sandbox root %1 cannot be opened: %2").arg(below.root, ErrnoText(errno));
        return Fd();
    }
    for (int i = 0; i < count; ++i) {
        const QByteArray name = QFile::encodeName(below.parts[i]);
        Fd next(OpenChild(fd.get(), name));
        if (!next.valid() && errno == ENOENT && create) {
            Hook(Act::MakeFolder, below.path(i + 1));
            if (::mkdirat(fd.get(), name.constData(), 0755) == 0) {
                if (made)
                    made->append(below.path(i + 1));
            } else if (errno != EEXIST) {
                *error = errno;
                *why = Refusal(below.path(i + 1), errno);
                return Fd();
            }
            next.reset(OpenChild(fd.get(), name));
        }
        if (!next.valid()) {
            *error = errno;
            *why = Refusal(below.path(i + 1), errno);
            return Fd();
        }
        fd = std::move(next);
    }
    return fd;
}

// After an act in `dir`: whether the first `count` components still lead to
// that very folder. When they do not, the act stayed in the folder that was
// there, and the path now names something else.
bool Confirm(const Below& below, int count, const Fd& dir, QString* why)
{
    struct stat acted;
    struct stat now;
    QString reason;
    int error = 0;
    const Fd again = Walk(below, count, false, nullptr, &reason, &error);
    if (::fstat(dir.get(), &acted) != 0 || !again.valid() || ::fstat(again.get(), &now) != 0
        || !SameFile(acted, now)) {
        *why = Replaced(below.path(count));
        return false;
    }
    return true;
}

// The folder of a path below the root, opened, with the path's last name.
struct Parent {
    Below below;
    Fd dir;
    QByteArray name;
    QString path;

    int folderCount() const { return int(below.parts.size()) - 1; }
    bool confirm(QString* why) const { return Confirm(below, folderCount(), dir, why); }
    // lstat of the name; false with errno.
    bool stat(struct stat* st) const { return ::fstatat(dir.get(), name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0; }
};

bool OpenParent(const QString& root, const QString& path, bool create, Parent* p, QString* why, int* error)
{
    *error = 0;
    if (!Split(root, path, &p->below, why))
        return false;
    if (p->below.parts.isEmpty()) {
        *why = QStringLiteral("%1 is not a file below the sandbox root").arg(path);
        return false;
    }
    p->path = p->below.full();
    p->name = QFile::encodeName(p->below.parts.last());
    p->dir = Walk(p->below, p->folderCount(), create, nullptr, why, error);
    return p->dir.valid();
}

void SetWhy(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
}

// Opens the folder of `path` and looks at its last name without following a
// link: 1 with *st filled, 0 when nothing is there (nor its folder), -1
// refused with the reason.
int OpenExisting(const QString& root, const QString& path, Parent* p, struct stat* st, QString* why)
{
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, false, p, &reason, &error)) {
        if (error == ENOENT)
            return 0;
        SetWhy(why, reason);
        return -1;
    }
    if (!p->stat(st)) {
        if (errno == ENOENT)
            return 0;
        SetWhy(why, Refusal(p->path, errno));
        return -1;
    }
    return 1;
}

// After the act: the folder acted in must still be the one at its path.
bool Confirmed(const Parent& p, QString* why)
{
    QString reason;
    if (p.confirm(&reason))
        return true;
    SetWhy(why, reason);
    return false;
}

// Removes everything inside the open folder `dir` (at `path`), folders first
// emptied through their own descriptors. Entries are listed before any is
// removed; a link is removed as a link. Goes on past a failure, keeping the
// first reason.
bool Empty(const Fd& dir, const QString& path, int depth, QString* why)
{
    if (depth > kMaxTreeDepth) {
        *why = QStringLiteral("%1 is nested too deep to be removed").arg(path);
        return false;
    }
    QList<QByteArray> names;
    {
        const int copy = ::dup(dir.get());
        DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
        if (!d) {
            if (copy >= 0)
                ::close(copy);
            *why = QStringLiteral("%1: %2").arg(path, ErrnoText(errno));
            return false;
        }
        ::rewinddir(d);
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.append(QByteArray(e->d_name));
        }
        ::closedir(d);
    }
    bool ok = true;
    const auto failed = [&](const QString& reason) {
        if (ok)
            *why = reason;
        ok = false;
    };
    for (const QByteArray& name : std::as_const(names)) {
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failed(Refusal(child, errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const Fd sub(OpenChild(dir.get(), name));
            if (sub.valid()) {
                QString reason;
                if (!Empty(sub, child, depth + 1, &reason))
                    failed(reason);
                Hook(Act::RemoveFolder, child);
                if (::unlinkat(dir.get(), name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                    continue;
                if (errno != ENOTDIR) {
                    failed(Refusal(child, errno));
                    continue;
                }
            } else if (errno != ELOOP && errno != ENOTDIR) {
                if (errno != ENOENT)
                    failed(Refusal(child, errno));
                continue;
            }
            // A link (or a file) stands there now: removed as such, not followed.
        }
        Hook(Act::Remove, child);
        if (::unlinkat(dir.get(), name.constData(), 0) != 0 && errno != ENOENT)
            failed(Refusal(child, errno));
    }
    return ok;
}

// renameat2(RENAME_NOREPLACE): the name is taken only when nothing stands
// there (EEXIST otherwise), in one step. Where the file system cannot do it,
// a file is given the new name by a link (which fails the same way) and then
// loses the old one. 0, or -1 with errno.
int RenameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to)
{
#if defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, fromDir, from.constData(), toDir, to.constData(), 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    struct stat st;
    if (::fstatat(fromDir, from.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) != 0)
        return -1;
    if (::unlinkat(fromDir, from.constData(), 0) != 0) {
        const int saved = errno;
        ::unlinkat(toDir, to.constData(), 0);
        errno = saved;
        return -1;
    }
    return 0;
}

} // namespace

bool WriteAll(int fd, const char* data, qint64 size, qint64 at)
{
    while (size > 0) {
        const ssize_t n = at < 0 ? ::write(fd, data, size_t(size)) : ::pwrite(fd, data, size_t(size), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
        if (at >= 0)
            at += n;
    }
    return true;
}

RaceHook SetRaceHook(RaceHook hook)
{
    return g_hook.exchange(hook);
}

bool UseKernelResolution(bool use)
{
    const bool was = KernelResolution();
    g_kernelWanted = use;
    return was;
}

bool Check(const QString& root, const QString& path, QString* why)
{
    QString reason;
    Below below;
    if (!Split(root, path, &below, &reason)) {
        SetWhy(why, reason);
        return false;
    }
    // Every existing component, down to the path itself, must not be a link.
    int error = 0;
    Fd dir = Walk(below, 0, false, nullptr, &reason, &error);
    if (!dir.valid()) {
        SetWhy(why, reason);
        return false;
    }
    for (int i = 0; i < below.parts.size(); ++i) {
        const QString current = below.path(i + 1);
        const QByteArray name = QFile::encodeName(below.parts[i]);
        struct stat st;
        if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return true; // the rest is still to be made
            SetWhy(why, Refusal(current, errno));
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            SetWhy(why, Refusal(current, ELOOP));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A file may end the path; anything after it cannot exist.
            if (i == below.parts.size() - 1)
                return true;
            SetWhy(why, Refusal(current, ENOTDIR));
            return false;
        }
        Fd next(OpenChild(dir.get(), name));
        if (!next.valid()) {
            SetWhy(why, Refusal(current, errno));
            return false;
        }
        dir = std::move(next);
    }
    return true;
}

int Probe(const QString& root, const QString& path, QString* why)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found > 0 && S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(p.path, ELOOP));
        return -1;
    }
    return found;
}

int OpenFolder(const QString& root, const QString& path, bool create, QString* why, QStringList* made)
{
    QString reason;
    Below below;
    if (!Split(root, path, &below, &reason)) {
        SetWhy(why, reason);
        return -1;
    }
    QStringList madeHere;
    int error = 0;
    Fd fd = Walk(below, int(below.parts.size()), create, &madeHere, &reason, &error);
    if (made)
        *made += madeHere;
    if (fd.valid() && !madeHere.isEmpty() && !Confirm(below, int(below.parts.size()), fd, &reason))
        fd.reset();
    if (!fd.valid()) {
        SetWhy(why, reason);
        return -1;
    }
    return fd.release();
}

int OpenFile(const QString& root, const QString& path, int flags, bool createFolders, QString* why)
{
    // Each refusal leaves its errno (ENOENT: nothing there) for the caller.
    const auto refuse = [why](const QString& reason, int error) {
        SetWhy(why, reason);
        errno = error;
        return -1;
    };
    Parent p;
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, createFolders, &p, &reason, &error))
        return refuse(reason, error ? error : EACCES);
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    if (writes)
        Hook(Act::CreateFile, p.path);
    Fd fd(OpenRegular(p.dir.get(), p.name, p.path, flags, &reason, &error));
    if (!fd.valid())
        return refuse(reason, error);
    if (writes && !p.confirm(&reason))
        return refuse(reason, ELOOP);
    return fd.release();
}

int OpenFileInItsFolder(const QString& path, int flags, QString* why)
{
    const QFileInfo info(path);
    return OpenFile(info.absolutePath(), info.absoluteFilePath(), flags, false, why);
}

int ReadFile(const QString& root, const QString& path, qint64 limit, QByteArray* bytes, QString* why)
{
    bytes->clear();
    QString reason;
    const int fd = OpenFile(root, path, O_RDONLY, false, &reason);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        SetWhy(why, reason);
        return -1;
    }
    Fd file(fd);
    // A file longer than the limit is refused by its size, before a byte of
    // it is read (a sparse file of gigabytes would take seconds and memory).
    struct stat st;
    if (::fstat(file.get(), &st) == 0 && st.st_size > limit) {
        SetWhy(why, QStringLiteral("%1 is longer than %2 bytes; it is not read").arg(path).arg(limit));
        return -1;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetWhy(why, Refusal(path, errno));
            return -1;
        }
        if (n == 0)
            return 1;
        if (bytes->size() + n > limit) {
            SetWhy(why, QStringLiteral("%1 is longer than %2 bytes; it is not read").arg(path).arg(limit));
            bytes->clear();
            return -1;
        }
        bytes->append(buffer, qsizetype(n));
    }
}

bool WriteFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why,
               const QByteArray& token)
{
    Parent p;
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, true, &p, &reason, &error)) {
        SetWhy(why, reason);
        return false;
    }
    struct stat st;
    if (p.stat(&st) && S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(p.path, ELOOP));
        return false;
    }
    Hook(Act::CreateFile, p.path);
    QByteArray temp;
    Fd fd;
    for (int attempt = 0; !fd.valid() && attempt < 100; ++attempt) {
        temp = "." + p.name + ".new" + QByteArray::number(::getpid()) + "-" + QByteArray::number(attempt);
        fd.reset(::openat(p.dir.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid()) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    // The bytes are on disk before the name: a power cut leaves the old file
    // or the whole new one, never an empty file under the name. The new file
    // must still have no other name when it takes the name.
    const QString tempPath = p.path.left(p.path.size() - int(p.below.parts.last().size())) + QFile::decodeName(temp);
    bool ok = WriteAll(fd.get(), bytes.constData(), bytes.size());
    int saved = errno;
    if (ok && !token.isEmpty() && SetToken(fd.get(), token) != 1) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        Hook(Act::SyncFile, tempPath);
        ok = ::fdatasync(fd.get()) == 0;
        saved = errno;
    }
    struct stat written;
    if (ok && (::fstat(fd.get(), &written) != 0 || written.st_nlink != 1)) {
        ::close(fd.release());
        ::unlinkat(p.dir.get(), temp.constData(), 0);
        SetWhy(why, SharedName(p.path));
        errno = EMLINK;
        return false;
    }
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        Hook(Act::ReplaceFile, p.path);
        ok = ::renameat(p.dir.get(), temp.constData(), p.dir.get(), p.name.constData()) == 0;
        saved = errno;
    }
    if (!ok) {
        ::unlinkat(p.dir.get(), temp.constData(), 0);
        SetWhy(why, Refusal(p.path, saved));
        return false;
    }
    return Confirmed(p, why);
}

bool AppendFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why)
{
    // Each refusal leaves its errno for callers that map it to a code of their own.
    const auto refuse = [why](const QString& reason, int error) {
        SetWhy(why, reason);
        errno = error;
        return false;
    };
    Parent p;
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, true, &p, &reason, &error))
        return refuse(reason, error ? error : EACCES);
    Hook(Act::AppendToFile, p.path);
    // A file with another name is refused as it is opened.
    const Fd fd(OpenRegular(p.dir.get(), p.name, p.path, O_WRONLY | O_APPEND | O_CREAT, &reason, &error));
    if (!fd.valid())
        return refuse(reason, error);
    if (!WriteAll(fd.get(), bytes.constData(), bytes.size())) {
        error = errno;
        return refuse(QStringLiteral("%1: %2").arg(p.path, ErrnoText(error)), error);
    }
    if (!p.confirm(&reason))
        return refuse(reason, ELOOP);
    return true;
}

bool Rename(const QString& root, const QString& from, const QString& to, QString* why, bool replace,
            Identity* arrived)
{
    Parent source;
    Parent target;
    QString reason;
    int error = 0;
    if (!OpenParent(root, from, false, &source, &reason, &error)
        || !OpenParent(root, to, false, &target, &reason, &error)) {
        SetWhy(why, reason);
        return false;
    }
    struct stat st;
    if (!source.stat(&st)) {
        SetWhy(why, Refusal(source.path, errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(source.path, ELOOP));
        return false;
    }
    if (target.stat(&st) && S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(target.path, ELOOP));
        return false;
    }
    Hook(Act::Rename, source.path, target.path);
    const int moved = replace
        ? ::renameat(source.dir.get(), source.name.constData(), target.dir.get(), target.name.constData())
        : RenameNoReplace(source.dir.get(), source.name, target.dir.get(), target.name);
    if (moved != 0) {
        SetWhy(why, errno == EEXIST ? QStringLiteral("%1 is there already (it appeared meanwhile); it is left as it is")
                                          .arg(target.path)
                                    : Refusal(target.path, errno));
        return false;
    }
    if (!Confirmed(source, why) || !Confirmed(target, why))
        return false;
    if (arrived)
        StatxIdentity(target.dir.get(), target.name.constData(), AT_SYMLINK_NOFOLLOW, arrived);
    return true;
}

bool Remove(const QString& root, const QString& path, QString* why)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found <= 0)
        return found == 0;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
        SetWhy(why, S_ISLNK(st.st_mode) ? Refusal(p.path, ELOOP) : QStringLiteral("%1 is a folder").arg(p.path));
        return false;
    }
    Hook(Act::Remove, p.path);
    if (::unlinkat(p.dir.get(), p.name.constData(), 0) != 0 && errno != ENOENT) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

bool RemoveFolder(const QString& root, const QString& path, QString* why)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found <= 0)
        return found == 0;
    if (!S_ISDIR(st.st_mode)) {
        SetWhy(why, Refusal(p.path, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
        return false;
    }
    Hook(Act::RemoveFolder, p.path);
    if (::unlinkat(p.dir.get(), p.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        SetWhy(why, errno == ENOTEMPTY || errno == EEXIST ? QStringLiteral("%1 is not empty").arg(p.path)
                                                          : Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

bool RemoveTree(const QString& root, const QString& path, QString* why)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found <= 0)
        return found == 0;
    const Fd top(OpenChild(p.dir.get(), p.name));
    if (!top.valid()) {
        if (errno == ENOENT)
            return true;
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    QString reason;
    const bool emptied = Empty(top, p.path, 0, &reason);
    // The folder emptied must still be the one at the path before its name goes.
    Hook(Act::RemoveFolder, p.path);
    struct stat mine;
    struct stat there;
    if (::fstat(top.get(), &mine) != 0 || !p.stat(&there) || !SameFile(mine, there)) {
        SetWhy(why, Replaced(p.path));
        return false;
    }
    if (!emptied) {
        SetWhy(why, reason);
        return false;
    }
    if (::unlinkat(p.dir.get(), p.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

int Identify(const QString& root, const QString& path, Identity* id, QString* why, bool token)
{
    *id = Identity();
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found <= 0)
        return found;
    if (S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(p.path, ELOOP));
        return -1;
    }
    id->inode = quint64(st.st_ino);
    id->size = qint64(st.st_size);
    id->links = qint64(st.st_nlink);
    id->regular = S_ISREG(st.st_mode);
    struct statx sx;
    if (::statx(p.dir.get(), p.name.constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &sx) == 0
        && sx.stx_ino == st.st_ino)
        id->born = BirthOf(sx);
    if (!token || !id->regular || !g_tokens.load())
        return 1;
    // Read from the file itself, opened without following a link or waiting
    // on it, and known to be the one looked at above.
    const Fd fd(::openat(p.dir.get(), p.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !SameFile(opened, st)) {
        SetWhy(why, QStringLiteral("%1 changed while it was looked at").arg(p.path));
        return -1;
    }
    char value[kTokenLimit];
    const ssize_t n = ::fgetxattr(fd.get(), kTokenName, value, sizeof value);
    if (n > 0)
        id->token = QByteArray(value, int(n));
    return 1;
}

bool IdentifyDescriptor(int fd, Identity* id)
{
    return StatxIdentity(fd, "", AT_EMPTY_PATH, id);
}

int SetToken(int fd, const QByteArray& token)
{
    if (!g_tokens.load()) {
        errno = ENOTSUP;
        return 0;
    }
    if (::fsetxattr(fd, kTokenName, token.constData(), size_t(token.size()), 0) == 0)
        return 1;
    return errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : -1;
}

void PinRoot(const QString& root, int fd)
{
    const QString path = QDir::cleanPath(root);
    auto held = std::make_shared<Fd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!held->valid())
        return; // walks open the root by its path, as without a pin
    std::lock_guard<std::mutex> lock(g_pinnedMutex);
    g_pinned.append({path, held});
}

void UnpinRoot(const QString& root)
{
    const QString path = QDir::cleanPath(root);
    std::lock_guard<std::mutex> lock(g_pinnedMutex);
    for (int i = int(g_pinned.size()) - 1; i >= 0; --i)
        if (g_pinned[i].path == path) {
            g_pinned.removeAt(i);
            return;
        }
}

void SimulateFileSystem(bool birthTimes, bool tokens)
{
    g_birthTimes = birthTimes;
    g_tokens = tokens;
}

bool SyncDescriptor(int fd, const QString& path, QString* why)
{
    Hook(Act::SyncFile, path);
    if (::fdatasync(fd) == 0)
        return true;
    SetWhy(why, QStringLiteral("%1 cannot be saved to disk: %2").arg(path, ErrnoText(errno)));
    return false;
}

bool SyncFile(const QString& root, const QString& path, QString* why)
{
    return SyncMany(root, {path}, Act::SyncFile, why);
}

bool SyncMany(const QString& root, const QStringList& paths, Act act, QString* why)
{
    // Few are synced one by one; many at once, by their file systems.
    constexpr int kOneByOne = 32;
    const bool folders = act == Act::SyncFolder;
    std::map<dev_t, Fd> systems;
    const bool grouped = !folders && paths.size() >= kOneByOne;
    if (grouped) {
        // Many files: each folder is walked to once, and each file looked at
        // in it (a regular file, not a link) for the file system it lies on.
        QHash<QString, std::shared_ptr<Parent>> parents;
        for (const QString& path : paths) {
            const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
            std::shared_ptr<Parent>& p = parents[folder];
            QString reason;
            int error = 0;
            if (!p) {
                p = std::make_shared<Parent>();
                if (!OpenParent(root, path, false, p.get(), &reason, &error)) {
                    SetWhy(why, reason);
                    return false;
                }
            } else {
                p->name = QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
                p->path = path;
            }
            struct stat st;
            if (!p->stat(&st)) {
                SetWhy(why, Refusal(path, errno));
                return false;
            }
            if (!S_ISREG(st.st_mode)) {
                SetWhy(why, S_ISLNK(st.st_mode) ? Refusal(path, ELOOP) : NotRegular(path, st.st_mode));
                return false;
            }
            Hook(act, path);
            if (systems.count(st.st_dev))
                continue;
            struct stat dir;
            Fd fd(::fstat(p->dir.get(), &dir) == 0 && dir.st_dev == st.st_dev
                      ? ::fcntl(p->dir.get(), F_DUPFD_CLOEXEC, 0)
                      : OpenFile(root, path, O_RDONLY, false, &reason));
            if (!fd.valid()) {
                SetWhy(why, reason.isEmpty() ? Refusal(path, errno) : reason);
                return false;
            }
            systems.emplace(st.st_dev, std::move(fd));
        }
    }
    for (const QString& path : grouped ? QStringList() : paths) {
        QString reason;
        Fd fd;
        if (folders) {
            Below below;
            int error = 0;
            if (!Split(root, path, &below, &reason)) {
                SetWhy(why, reason);
                return false;
            }
            fd = Walk(below, int(below.parts.size()), false, nullptr, &reason, &error);
            if (!fd.valid() && error == ENOENT)
                continue; // nothing there whose entries could be lost
        } else {
            fd.reset(OpenFile(root, path, O_RDONLY, false, &reason));
        }
        if (!fd.valid()) {
            SetWhy(why, reason);
            return false;
        }
        Hook(act, path);
        if (paths.size() < kOneByOne) {
            if ((folders ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
                SetWhy(why, QStringLiteral("%1 cannot be saved to disk: %2").arg(path, ErrnoText(errno)));
                return false;
            }
            continue;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            SetWhy(why, Refusal(path, errno));
            return false;
        }
        systems.emplace(st.st_dev, std::move(fd));
    }
    for (const auto& [device, fd] : systems)
        if (::syncfs(fd.get()) != 0) {
            SetWhy(why, QStringLiteral("the file system of %1 cannot be saved to disk: %2").arg(root, ErrnoText(errno)));
            return false;
        }
    return true;
}

bool SyncFolder(const QString& root, const QString& path, QString* why)
{
    return SyncMany(root, {path}, Act::SyncFolder, why);
}

} // namespace sandboxfs
