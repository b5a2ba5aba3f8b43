#include "sandboxfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QVarLengthArray>

#include <atomic>
#include <functional>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace sandboxfs {

namespace {

std::atomic<RaceHook> g_hook{nullptr};
// How many times a race hook was told of an act: the hook runs between a
// holder's look at its watches and the act, so a look made before it does
// not stand for one made after it (see HeldFolders::Impl::lookedSinceAct).
std::atomic<quint64> g_hooked{0};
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
    // What stands at the name, refused with what it is.
    const auto refuseWhatIsThere = [&](const struct stat& st) {
        *error = S_ISLNK(st.st_mode) ? ELOOP : EACCES;
        *reason = S_ISLNK(st.st_mode) ? Refusal(path, ELOOP) : NotRegular(path, st.st_mode);
        return -1;
    };
    // A file made new (O_CREAT with O_EXCL) is a regular file with this one
    // name: the open fails on anything standing there, a link included, and
    // never waits on it; what stood there is looked at only then, to say
    // what it is.
    const bool madeNew = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    struct stat st;
    if (!madeNew && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return refuseWhatIsThere(st);
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    Fd fd(::openat(dir, name.constData(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid()) {
        const int failed = errno;
        if (madeNew && failed == EEXIST && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && !S_ISREG(st.st_mode))
            return refuseWhatIsThere(st);
        *error = failed == ENXIO ? EACCES : failed; // ENXIO: a FIFO with no reader
        *reason = failed == ENXIO ? NotRegular(path, S_IFIFO) : Refusal(path, *error);
        return -1;
    }
    if (madeNew)
        return fd.release();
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
    if (hook) {
        g_hooked.fetch_add(1, std::memory_order_relaxed);
        hook(act, QFile::encodeName(path).constData(), QFile::encodeName(to).constData());
    }
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path below the root: the root (cleaned) and the path below it, with the
// end of each of its components.
struct Below {
    QString root; // cleaned
    QString rel;  // below the root, plain components joined by '/'; empty for the root
    QVarLengthArray<int, 16> ends;

    int count() const { return int(ends.size()); }
    QStringView part(int i) const
    {
        const int from = i == 0 ? 0 : ends[i - 1] + 1;
        return QStringView(rel).mid(from, ends[i] - from);
    }
    QByteArray partBytes(int i) const { return QFile::encodeName(part(i).toString()); }
    // The first `count` components below the root, joined.
    QStringView relative(int count) const { return count <= 0 ? QStringView() : QStringView(rel).left(ends[count - 1]); }
    QString path(int count) const
    {
        if (count <= 0)
            return root;
        const QStringView below = relative(count);
        QString out;
        out.reserve(root.size() + 1 + below.size());
        out.append(root).append(QLatin1Char('/')).append(below);
        return out;
    }
    QString full() const { return path(count()); }
};

// The ends of the components of `rel` (a path below the root) in *ends;
// false when one is empty, "." or "..".
bool PlainComponents(QStringView rel, QVarLengthArray<int, 16>* ends)
{
    ends->clear();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= rel.size(); ++i) {
        if (i < rel.size() && rel[i] != u'/')
            continue;
        const QStringView c = rel.mid(start, i - start);
        if (c.isEmpty() || c == u"." || c == u"..")
            return false;
        ends->append(int(i));
        start = i + 1;
    }
    return true;
}

// The root as given, cleaned, or empty where it is no absolute path (the
// same root is given again and again: the last one is kept).
QString CleanedRoot(const QString& root)
{
    thread_local QString given;
    thread_local QString cleaned;
    if (!root.isSharedWith(given) || root.isNull()) {
        given = root;
        cleaned = QDir::cleanPath(root);
        if (!QDir::isAbsolutePath(cleaned))
            cleaned.clear();
    }
    return cleaned;
}

// The components of `path` below `root`; false when it is not below it. A
// path that is not plain (an empty, "." or ".." component, a '/' at its end)
// is cleaned first, as QDir::cleanPath does.
bool Split(const QString& root, const QString& path, Below* out, QString* why)
{
    const QString r = CleanedRoot(root);
    out->root = r;
    out->rel.clear();
    out->ends.clear();
    if (r.isEmpty()) {
        *why = QStringLiteral("there is no sandbox root");
        return false;
    }
    const qsizetype prefix = r.endsWith(QLatin1Char('/')) ? r.size() : r.size() + 1;
    const auto below = [&](const QString& p) {
        return p.size() > prefix && p.startsWith(r) && p[prefix - 1] == QLatin1Char('/');
    };
    // Most paths are plain already: taken as they are.
    if (below(path) && PlainComponents(QStringView(path).mid(prefix), &out->ends)) {
        out->rel = path.mid(prefix);
        return true;
    }
    const QString p = QDir::cleanPath(path);
    if (p == r) {
        out->ends.clear();
        return true;
    }
    if (!below(p)) {
        *why = QStringLiteral("%1 is outside the sandbox root %2").arg(path, root);
        return false;
    }
    if (!PlainComponents(QStringView(p).mid(prefix), &out->ends)) {
        *why = QStringLiteral("%1 is not a plain path").arg(path);
        return false;
    }
    out->rel = p.mid(prefix);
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

// Opens the folder `relative` below `dir` in one call that refuses any link
// (the last component's too) and any escape from `dir`; `pathOnly` for a
// descriptor that only tells where it leads (O_PATH: looked at, not read).
// Returns 1 with *out set, 0 with errno, or -1 when the kernel cannot do it
// (the caller walks the components itself).
int ResolveBeneath(int dir, const QByteArray& relative, bool pathOnly, Fd* out)
{
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = (pathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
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
    Q_UNUSED(pathOnly);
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
// its holder pinned, or the one its path names now. `pathOnly`: the folder is
// only looked at (see ResolveBeneath).
Fd Walk(const Below& below, int count, bool create, QStringList* made, QString* why, int* error,
        bool pathOnly = false, const QByteArray* relative = nullptr)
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
        const int r = ResolveBeneath(rootFd, relative ? *relative : QFile::encodeName(below.relative(count).toString()),
                                     pathOnly && !create, &out);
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
        const QByteArray name = below.partBytes(i);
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

} // namespace

// A folder a holder keeps open (HeldFolders): its descriptor and what it is.
struct HeldFolder {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    QByteArray relative; // its path below the root, as the kernel resolves it
    // Whether the holder's watches stand for the walk after each act: every
    // folder on its way is watched, and no change of a name on its way has
    // been seen since it was found there (see Watch). They are placed after
    // the first act in the folder (a folder only looked in needs none).
    bool watched = false;
    bool watchTried = false;
    ~HeldFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// After an act in the folder `dir`: whether the first `count` components
// still lead to that very folder (`known`: what a holder recorded of it as it
// was opened). When they do not, the act stayed in the folder that was there,
// and the path now names something else.
bool Confirm(const Below& below, int count, int dir, const HeldFolder* known, QString* why)
{
    struct stat acted;
    struct stat now;
    QString reason;
    int error = 0;
    const Fd again = Walk(below, count, false, nullptr, &reason, &error, true, known ? &known->relative : nullptr);
    bool same = again.valid() && ::fstat(again.get(), &now) == 0;
    if (same && known)
        same = known->dev == now.st_dev && known->ino == now.st_ino;
    else if (same)
        same = ::fstat(dir, &acted) == 0 && SameFile(acted, now);
    if (!same) {
        *why = Replaced(below.path(count));
        return false;
    }
    return true;
}

} // namespace

struct HeldFolders::Impl {
    QString root; // cleaned
    QHash<QString, std::shared_ptr<HeldFolder>> folders;
    int walks = 0;
    // The watches on the folders on the way to those held (inotify), placed
    // from the pinned root; -1 while there are none (each act's folder is
    // then walked to again after it, as without a holder).
    int notify = -1;
    bool notifyRefused = false;     // the kernel gave no watches: walks only
    std::shared_ptr<const void> pinned; // the pinned root the watches start at
    QHash<int, QByteArray> watched; // watch -> its folder below the root ("" the root)
    QSet<QByteArray> watchedPaths;  // the folders watched, by their paths below the root
    // Whether the watches were read after the last act made through the
    // holder (and no race hook ran since): that look stands for the one
    // before the next act, as nothing of the holder's was done in between.
    // Each act's own look after it is still made.
    bool lookedSinceAct = false;
    quint64 lookedHooked = 0;
    ~Impl() { forgetWatches(); }
    void forgetWatches()
    {
        if (notify >= 0)
            ::close(notify);
        notify = -1;
        pinned.reset();
        watched.clear();
        watchedPaths.clear();
        for (const std::shared_ptr<HeldFolder>& f : std::as_const(folders))
            f->watched = false;
    }
};

struct HeldAccess {
    static HeldFolders::Impl* of(HeldFolders* held) { return held ? held->d.get() : nullptr; }
};

namespace {

// Folders deeper than this are walked to after each act (one call however
// deep) rather than watched (a folder opened for each on the way).
constexpr int kMaxWatchedDepth = 32;

// A holder keeps at most this many folders open (a descriptor each): acts in
// a folder beyond them walk to it, as without a holder, so that a batch over
// thousands of folders stays well within a process's descriptors.
constexpr int kMaxHeldFolders = 256;

// What a watch reports: a name in a watched folder moved away, moved over or
// removed. Nothing else can change where a path leads (a name is made only
// where none was, which its removal reported first).
constexpr uint32_t kWatchedChanges = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

// The folder `changed` (below the root) was moved, removed or replaced:
// each folder held at or below it is walked to after its acts from now on,
// and the watches found there are placed anew when a folder below is held.
void Changed(HeldFolders::Impl* h, const QByteArray& changed)
{
    const auto under = [&changed](const QByteArray& path) {
        return changed.isEmpty() || path == changed
            || (path.size() > changed.size() && path.startsWith(changed) && path[changed.size()] == '/');
    };
    for (const std::shared_ptr<HeldFolder>& f : std::as_const(h->folders))
        if (f->watched && under(f->relative))
            f->watched = false;
    for (auto it = h->watchedPaths.begin(); it != h->watchedPaths.end();)
        it = under(*it) ? h->watchedPaths.erase(it) : std::next(it);
}

// Reads what the watches saw since they were last read. A report that cannot
// be placed (an overflow, a watch gone) counts as a change of everything.
void Drain(HeldFolders::Impl* h)
{
    if (h->notify < 0)
        return;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(h->notify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN)
                Changed(h, QByteArray());
            h->lookedSinceAct = true;
            h->lookedHooked = g_hooked.load(std::memory_order_relaxed);
            return;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += ssize_t(sizeof(struct inotify_event)) + e->len;
            const auto folder = h->watched.constFind(e->wd);
            if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) || folder == h->watched.constEnd()
                || e->len == 0) {
                Changed(h, QByteArray());
                continue;
            }
            const QByteArray name(e->name, qsizetype(::strnlen(e->name, e->len)));
            Changed(h, folder->isEmpty() ? name : *folder + '/' + name);
        }
    }
}

// Watches each folder on the way to `kept` (the first `count` components of
// `below`), from the pinned root down, each opened in the one above it after
// that one's watch was placed: from then on any change of a name on the way
// is reported, and `kept` is proven at its path once more at the end. Where
// the root is not pinned, the kernel gives no watch or `kept` lies deeper
// than kMaxWatchedDepth, nothing is watched and the holder walks after each
// act.
void Watch(HeldFolders::Impl* h, const Below& below, int count, HeldFolder* kept)
{
    kept->watched = false;
    const std::shared_ptr<Fd> pinned = Pinned(below.root);
    if (!pinned || count <= 0 || count > kMaxWatchedDepth || h->notifyRefused)
        return;
    if (h->notify >= 0 && h->pinned != pinned)
        h->forgetWatches(); // the root was pinned anew: everything is found again
    if (h->notify < 0) {
        h->notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (h->notify < 0) {
            h->notifyRefused = true;
            return;
        }
        h->pinned = pinned;
    }
    Drain(h);
    Fd dir(::fcntl(pinned->get(), F_DUPFD_CLOEXEC, 0));
    for (int i = 0; dir.valid() && i < count; ++i) {
        if (i > 0)
            dir.reset(OpenChild(dir.get(), below.partBytes(i - 1)));
        if (!dir.valid())
            return;
        const QByteArray path = QFile::encodeName(below.relative(i).toString());
        if (h->watchedPaths.contains(path))
            continue;
        char proc[48];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir.get());
        const int wd = ::inotify_add_watch(h->notify, proc, kWatchedChanges);
        if (wd < 0)
            return;
        const auto known = h->watched.constFind(wd);
        if (known != h->watched.constEnd() && *known != path) {
            Changed(h, *known); // the same folder seen at another path now
            return;
        }
        h->watched.insert(wd, path);
        h->watchedPaths.insert(path);
    }
    struct stat there;
    if (!dir.valid() || ::fstatat(dir.get(), below.partBytes(count - 1).constData(), &there, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(there.st_mode) || there.st_dev != kept->dev || there.st_ino != kept->ino)
        return;
    kept->watched = true;
    Drain(h); // a change made while the watches were placed
}

// Whether `kept` is still at its path as far as the watches tell (without a
// walk): true only while it is watched and nothing on its way changed (what
// the watches saw is read first unless `read` is false: the caller just did).
bool StillWatched(HeldFolders::Impl* h, HeldFolder* kept, bool read)
{
    if (!kept->watched)
        return false;
    if (Pinned(h->root) != h->pinned) {
        h->forgetWatches();
        return false;
    }
    if (read)
        Drain(h);
    return kept->watched;
}

// The folder of a path below the root, opened (or kept open by a holder),
// with the path's last name.
struct Parent {
    Below below;
    Fd dir;                          // the folder, opened for this act
    std::shared_ptr<HeldFolder> kept; // or the one a holder keeps
    HeldFolders::Impl* holder = nullptr;
    QByteArray name;
    QString path;

    int fd() const { return kept ? kept->fd : dir.get(); }
    int folderCount() const { return below.count() - 1; }
    bool confirm(QString* why, bool readWatches = true) const
    {
        if (kept && holder) {
            if (!kept->watchTried) {
                // The first act here: the watches are placed, and the folder
                // proven at its path as they stand.
                kept->watchTried = true;
                Watch(holder, below, folderCount(), kept.get());
                if (kept->watched)
                    return true;
            } else if (StillWatched(holder, kept.get(), readWatches)) {
                return true;
            }
        }
        if (Confirm(below, folderCount(), fd(), kept.get(), why))
            return true;
        // The holder lets go of a folder that is no longer at its path.
        if (holder) {
            const QString folder = below.path(folderCount());
            if (holder->folders.value(folder) == kept)
                holder->folders.remove(folder);
        }
        return false;
    }
    // lstat of the name; false with errno.
    bool stat(struct stat* st) const { return ::fstatat(fd(), name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0; }
};

bool OpenParent(const QString& root, const QString& path, bool create, Parent* p, QString* why, int* error,
                HeldFolders* held = nullptr)
{
    *error = 0;
    if (!Split(root, path, &p->below, why))
        return false;
    if (p->below.count() == 0) {
        *why = QStringLiteral("%1 is not a file below the sandbox root").arg(path);
        return false;
    }
    p->path = p->below.full();
    p->name = p->below.partBytes(p->below.count() - 1);
    HeldFolders::Impl* holder = HeldAccess::of(held);
    const QString folder = holder && holder->root == p->below.root ? p->below.path(p->folderCount()) : QString();
    if (!folder.isNull() && (holder->folders.size() < kMaxHeldFolders || holder->folders.contains(folder))) {
        // Walked to once, and kept with what it is.
        std::shared_ptr<HeldFolder>& kept = holder->folders[folder];
        if (!kept) {
            Fd fd = Walk(p->below, p->folderCount(), create, nullptr, why, error);
            struct stat st;
            if (fd.valid() && ::fstat(fd.get(), &st) != 0) {
                *error = errno;
                *why = Refusal(folder, errno);
                fd.reset();
            }
            if (!fd.valid()) {
                holder->folders.remove(folder);
                return false;
            }
            kept = std::make_shared<HeldFolder>();
            kept->fd = fd.release();
            kept->dev = st.st_dev;
            kept->ino = st.st_ino;
            kept->relative = QFile::encodeName(p->below.relative(p->folderCount()).toString());
            ++holder->walks;
        }
        p->kept = kept;
        p->holder = holder;
        return true;
    }
    p->dir = Walk(p->below, p->folderCount(), create, nullptr, why, error);
    return p->dir.valid();
}

void SetWhy(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
}

// A refusal: the reason to *why and its errno left for the caller; -1.
int Refuse(QString* why, const QString& reason, int error)
{
    SetWhy(why, reason);
    errno = error;
    return -1;
}

// Opens the folder of `path` and looks at its last name without following a
// link: 1 with *st filled, 0 when nothing is there (nor its folder), -1
// refused with the reason.
int OpenExisting(const QString& root, const QString& path, Parent* p, struct stat* st, QString* why,
                 HeldFolders* held = nullptr)
{
    // A refusal leaves its errno (see Identify).
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, false, p, &reason, &error, held)) {
        if (error == ENOENT)
            return 0;
        SetWhy(why, reason);
        errno = error ? error : EACCES;
        return -1;
    }
    if (!p->stat(st)) {
        error = errno;
        if (error == ENOENT)
            return 0;
        SetWhy(why, Refusal(p->path, error));
        errno = error;
        return -1;
    }
    return 1;
}

// After the act: the folder acted in must still be the one at its path.
bool Confirmed(const Parent& p, QString* why, bool readWatches = true)
{
    QString reason;
    if (p.confirm(&reason, readWatches))
        return true;
    SetWhy(why, reason);
    return false;
}

// Before an act in a folder a holder keeps open (walked to at an earlier
// act): the folder must still be the one at its path, so that nothing is
// made or removed in a folder moved away since (a folder walked to for this
// act alone was proven by that walk).
bool BeforeHeldAct(const Parent& p, QString* why, bool readWatches = true)
{
    if (!p.kept)
        return true;
    HeldFolders::Impl* h = p.holder;
    const bool lookedJustNow =
        h && h->lookedSinceAct && h->lookedHooked == g_hooked.load(std::memory_order_relaxed);
    if (!Confirmed(p, why, readWatches && !lookedJustNow))
        return false;
    // The act follows: the next one looks again.
    if (h)
        h->lookedSinceAct = false;
    return true;
}

// Whether a folder opened for a run of acts (`dir`, at the first `count`
// components of `below`) is still the one at its path, asked before each act
// by whichever thread makes it. Below a pinned root the folders on its way
// are watched (as a holder watches them) and each question reads what the
// watches saw; elsewhere each question walks the path again. Once the folder
// is found gone from its path, every later question is answered no.
class FolderProof {
public:
    FolderProof(const Below& below, int count, int dir)
        : m_below(below), m_count(count), m_kept(std::make_shared<HeldFolder>())
    {
        m_watches.root = below.root;
        struct stat st;
        if (::fstat(dir, &st) == 0) {
            m_kept->dev = st.st_dev;
            m_kept->ino = st.st_ino;
        }
        m_kept->fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        m_kept->relative = QFile::encodeName(below.relative(count).toString());
        // Held as a holder holds its folders, so that a change on its way
        // reported by the watches reaches it.
        m_watches.folders.insert(path(), m_kept);
        Watch(&m_watches, below, count, m_kept.get());
    }
    FolderProof(const FolderProof&) = delete;
    FolderProof& operator=(const FolderProof&) = delete;

    QString path() const { return m_below.path(m_count); }
    bool stillThere(QString* why)
    {
        if (!m_lost.load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            QString reason;
            if (m_kept->fd >= 0
                && (StillWatched(&m_watches, m_kept.get(), true)
                    || Confirm(m_below, m_count, m_kept->fd, m_kept.get(), &reason)))
                return true;
            m_lost.store(true, std::memory_order_release);
        }
        SetWhy(why, Replaced(path()));
        return false;
    }

private:
    const Below m_below;
    const int m_count;
    HeldFolders::Impl m_watches;
    const std::shared_ptr<HeldFolder> m_kept;
    std::mutex m_mutex;
    std::atomic<bool> m_lost{false};
};

// A folder with at least this many files has them removed by several threads
// at once (at most kRemovers): where the file system waits on the disk for
// each file it frees (a discard per file), the waits overlap.
constexpr int kRemoveAtOnce = 256;
constexpr int kRemovers = 8;

// Runs work(k) for each k below `count` on several threads at once when there
// are hundreds (this one among them), each taking the next k; false from
// work stops every thread before its next k. Where no thread can be had,
// what is left is done on this one.
void AtOnce(size_t count, const std::function<bool(size_t)>& work)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto run = [&] {
        for (size_t k = next++; k < count && !stopped.load(std::memory_order_acquire); k = next++)
            if (!work(k))
                stopped.store(true, std::memory_order_release);
    };
    std::vector<std::thread> threads;
    const size_t wanted = count < size_t(kRemoveAtOnce)
        ? 1
        : std::min<size_t>(kRemovers, (count + kRemoveAtOnce / 2 - 1) / (kRemoveAtOnce / 2));
    try {
        while (threads.size() + 1 < wanted)
            threads.emplace_back(run);
    } catch (const std::system_error&) {
        // as many as could be had, and this one
    }
    run();
    for (std::thread& t : threads)
        t.join();
}

// Removes each of `names` from the open folder `dir` (proven at its path by
// `proof` before each removal) by several threads, each name as a name
// (never followed): for each, in the same order, 0 (removed, or gone
// already), the errno of its unlinkat, or -1 when it was not tried (the
// folder was found gone from its path: *why says so, and nothing more is
// removed). The race hook hears of each act on the thread that makes it.
std::vector<int> RemoveAtOnce(int dir, FolderProof* proof, const std::vector<QByteArray>& names, QString* why)
{
    std::vector<int> results(names.size(), -1);
    std::mutex reasonLock;
    AtOnce(names.size(), [&](size_t k) {
        const QByteArray& name = names[k];
        Hook(Act::Remove, proof->path() + QLatin1Char('/') + QFile::decodeName(name));
        QString reason;
        if (!proof->stillThere(&reason)) {
            const std::lock_guard<std::mutex> lock(reasonLock);
            SetWhy(why, reason);
            return false;
        }
        const int result = ::unlinkat(dir, name.constData(), 0) == 0 ? 0 : errno;
        results[k] = result == ENOENT ? 0 : result;
        return true;
    });
    return results;
}

// Removes everything inside the open folder `dir` (at the path `below`
// names), folders first emptied through their own descriptors. Entries are
// listed before any is removed (the entry named `last`, if any, goes after
// all the others); a link is removed as a link. Before each removal the
// folder it is made in is proven still at its path: once it is not, nothing
// more is removed. Goes on past another failure, keeping the first reason.
bool Empty(const Fd& dir, const Below& below, int depth, QString* why, const QByteArray& last = QByteArray())
{
    const QString path = below.full();
    if (depth > kMaxTreeDepth) {
        *why = QStringLiteral("%1 is nested too deep to be removed").arg(path);
        return false;
    }
    // Each entry as the listing tells it: its name and its type (DT_UNKNOWN
    // where the listing does not say).
    struct Entry {
        QByteArray name;
        unsigned char type;
    };
    QList<Entry> entries;
    bool lastThere = false;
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
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            if (!last.isEmpty() && last == e->d_name) {
                lastThere = true;
                continue;
            }
            entries.append({QByteArray(e->d_name), e->d_type});
        }
        ::closedir(d);
    }
    if (lastThere)
        entries.append({last, DT_UNKNOWN});
    bool ok = true;
    const auto failed = [&](const QString& reason) {
        if (ok)
            *why = reason;
        ok = false;
    };
    FolderProof proof(below, below.count(), dir.get());
    // Each act here is told to the hook, then made once the folder is proven
    // still at its path.
    const auto provenAct = [&](Act act, const QString& child) {
        Hook(act, child);
        QString reason;
        if (proof.stillThere(&reason))
            return true;
        failed(reason);
        return false;
    };
    // What the listing says is not a folder loses its name at once (a name
    // is removed, never followed; a folder there now refuses it): many of
    // them together, each result then taken in the listing's order.
    std::vector<int> removed; // per entry: -1 not yet tried, else 0 or errno
    {
        std::vector<qsizetype> files;
        std::vector<QByteArray> names;
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (entries[i].type != DT_DIR && entries[i].type != DT_UNKNOWN) {
                files.push_back(i);
                names.push_back(entries[i].name);
            }
        if (files.size() >= size_t(kRemoveAtOnce)) {
            QString reason;
            const std::vector<int> results = RemoveAtOnce(dir.get(), &proof, names, &reason);
            if (!reason.isEmpty()) {
                failed(reason);
                return false; // the folder is no longer at its path: nothing more is done in it
            }
            removed.assign(size_t(entries.size()), -1);
            for (size_t k = 0; k < files.size(); ++k)
                removed[size_t(files[k])] = results[k];
        }
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QByteArray& name = entries[i].name;
        if (lastThere && i == entries.size() - 1 && !ok)
            break; // what must outlive the others stays while one of them does
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        if (entries[i].type != DT_DIR && entries[i].type != DT_UNKNOWN) {
            int result = removed.empty() ? -1 : removed[size_t(i)];
            if (result < 0) {
                if (!provenAct(Act::Remove, child))
                    return false;
                result = ::unlinkat(dir.get(), name.constData(), 0) == 0 ? 0 : errno;
            }
            if (result == 0 || result == ENOENT)
                continue;
            if (result != EISDIR && result != EPERM) {
                failed(Refusal(child, result));
                continue;
            }
        }
        struct stat st;
        if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failed(Refusal(child, errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const Fd sub(OpenChild(dir.get(), name));
            const int openError = errno;
            Below inner;
            QString reason;
            if (sub.valid() && Split(below.root, child, &inner, &reason)) {
                if (!Empty(sub, inner, depth + 1, &reason))
                    failed(reason);
                if (!provenAct(Act::RemoveFolder, child))
                    return false;
                if (::unlinkat(dir.get(), name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                    continue;
                if (errno != ENOTDIR) {
                    failed(Refusal(child, errno));
                    continue;
                }
            } else if (sub.valid()) {
                failed(reason);
                continue;
            } else if (openError != ELOOP && openError != ENOTDIR) {
                if (openError != ENOENT)
                    failed(Refusal(child, openError));
                continue;
            }
            // A link (or a file) stands there now: removed as such, not followed.
        }
        if (!provenAct(Act::Remove, child))
            return false;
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
    for (int i = 0; i < below.count(); ++i) {
        const QString current = below.path(i + 1);
        const QByteArray name = below.partBytes(i);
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
            if (i == below.count() - 1)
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

int Probe(const QString& root, const QString& path, QString* why, HeldFolders* held)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why, held);
    if (found > 0 && S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(p.path, ELOOP));
        errno = ELOOP;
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
    Fd fd = Walk(below, below.count(), create, &madeHere, &reason, &error);
    if (made)
        *made += madeHere;
    if (fd.valid() && !madeHere.isEmpty() && !Confirm(below, below.count(), fd.get(), nullptr, &reason)) {
        fd.reset();
        error = ELOOP;
    }
    if (!fd.valid()) {
        SetWhy(why, reason);
        errno = error ? error : EACCES;
        return -1;
    }
    return fd.release();
}

int OpenFile(const QString& root, const QString& path, int flags, bool createFolders, QString* why,
             HeldFolders* held)
{
    // Each refusal leaves its errno (ENOENT: nothing there) for the caller.
    const auto refuse = [why](const QString& reason, int error) { return Refuse(why, reason, error); };
    Parent p;
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, createFolders, &p, &reason, &error, held))
        return refuse(reason, error ? error : EACCES);
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    if (writes) {
        Hook(Act::CreateFile, p.path);
        // A folder held since an earlier act is proven still at its path first.
        if (!BeforeHeldAct(p, &reason))
            return refuse(reason, ELOOP);
    }
    Fd fd(OpenRegular(p.fd(), p.name, p.path, flags, &reason, &error));
    if (!fd.valid())
        return refuse(reason, error);
    if (writes && !p.confirm(&reason))
        return refuse(reason, ELOOP);
    return fd.release();
}

namespace {

// Whether the kernel names an unnamed file by its descriptor for this process
// (linkat with AT_EMPTY_PATH); until it refuses once, it is asked first.
std::atomic<bool> g_linkByDescriptor{true};

// Gives the unnamed file `fd` the name `name` in the folder `dir`: by its
// descriptor where the kernel allows it, else through /proc (the file
// itself either way, never a path to it). 0, or -1 with errno.
int LinkUnnamed(int fd, int dir, const char* name)
{
    if (g_linkByDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return -1;
        g_linkByDescriptor.store(false, std::memory_order_relaxed);
    }
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

} // namespace

int MakeFile(const QString& root, const QString& path, const QByteArray& token, QString* why, HeldFolders* held)
{
    const auto refuse = [why](const QString& reason, int error) { return Refuse(why, reason, error); };
    Parent p;
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, false, &p, &reason, &error, held))
        return refuse(reason, error ? error : EACCES);
    Hook(Act::CreateFile, p.path);
    if (!BeforeHeldAct(p, &reason))
        return refuse(reason, ELOOP);
    Fd fd;
    const bool tokened = !token.isEmpty() && g_tokens.load();
    if (tokened) {
        // Unnamed first, given the token, then named: no file of the run
        // stands under a name without it.
        fd.reset(::openat(p.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
        if (fd.valid()) {
            if (SetToken(fd.get(), token) < 0)
                return refuse(QStringLiteral("%1 cannot carry the run's token: %2").arg(p.path, ErrnoText(errno)), errno);
            if (LinkUnnamed(fd.get(), p.fd(), p.name.constData()) != 0) {
                const int failed = errno;
                struct stat st;
                if (failed == EEXIST && p.stat(&st) && !S_ISREG(st.st_mode))
                    return refuse(S_ISLNK(st.st_mode) ? Refusal(p.path, ELOOP) : NotRegular(p.path, st.st_mode),
                                  S_ISLNK(st.st_mode) ? ELOOP : EACCES);
                if (failed == EEXIST || (failed != ENOENT && failed != EPERM && failed != EXDEV))
                    return refuse(Refusal(p.path, failed), failed);
                fd.reset(); // no way to name it here: made by its name below
            }
        }
    }
    if (!fd.valid()) {
        fd.reset(OpenRegular(p.fd(), p.name, p.path, O_WRONLY | O_CREAT | O_EXCL, &reason, &error));
        if (!fd.valid())
            return refuse(reason, error);
        if (tokened && SetToken(fd.get(), token) < 0) {
            const int failed = errno;
            ::unlinkat(p.fd(), p.name.constData(), 0);
            return refuse(QStringLiteral("%1 cannot carry the run's token: %2").arg(p.path, ErrnoText(failed)), failed);
        }
    }
    if (!p.confirm(&reason))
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
        fd.reset(::openat(p.fd(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid()) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    // The bytes are on disk before the name: a power cut leaves the old file
    // or the whole new one, never an empty file under the name. The new file
    // must still have no other name when it takes the name. It carries the
    // token from its first moment (a run cut short leaves none without it).
    const QString tempPath = p.path.left(p.path.size() - p.below.part(p.below.count() - 1).size()) + QFile::decodeName(temp);
    bool ok = token.isEmpty() || SetToken(fd.get(), token) == 1;
    int saved = errno;
    if (ok) {
        ok = WriteAll(fd.get(), bytes.constData(), bytes.size());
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
        ::unlinkat(p.fd(), temp.constData(), 0);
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
        ok = ::renameat(p.fd(), temp.constData(), p.fd(), p.name.constData()) == 0;
        saved = errno;
    }
    if (!ok) {
        ::unlinkat(p.fd(), temp.constData(), 0);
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
    const Fd fd(OpenRegular(p.fd(), p.name, p.path, O_WRONLY | O_APPEND | O_CREAT, &reason, &error));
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
            Identity* arrived, HeldFolders* held, bool linkItself)
{
    Parent source;
    Parent target;
    QString reason;
    int error = 0;
    if (!OpenParent(root, from, false, &source, &reason, &error, held)
        || !OpenParent(root, to, false, &target, &reason, &error, held)) {
        SetWhy(why, reason);
        return false;
    }
    struct stat st;
    // What stands at `from` is looked at first only where nothing tells it
    // after the move: a rename that may replace, or one whose caller is given
    // no identity of what arrived. One given it (and nothing replaced) hears
    // of a link as what arrived (moved as a link, never followed), and puts
    // it back; a link moved as it is needs no look at all.
    const bool lookFirst = !linkItself && (replace || !arrived);
    if (lookFirst && !source.stat(&st)) {
        SetWhy(why, Refusal(source.path, errno));
        return false;
    }
    if (lookFirst && S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(source.path, ELOOP));
        return false;
    }
    // A link at the new name is refused; one that may not be replaced fails
    // the rename anyway, and is told as a link then.
    if (replace && target.stat(&st) && S_ISLNK(st.st_mode)) {
        SetWhy(why, Refusal(target.path, ELOOP));
        return false;
    }
    Hook(Act::Rename, source.path, target.path);
    if (!BeforeHeldAct(source, why) || !BeforeHeldAct(target, why, false))
        return false;
    const int moved = replace
        ? ::renameat(source.fd(), source.name.constData(), target.fd(), target.name.constData())
        : RenameNoReplace(source.fd(), source.name, target.fd(), target.name);
    if (moved != 0) {
        const int failed = errno;
        if (failed == EEXIST && target.stat(&st) && S_ISLNK(st.st_mode))
            SetWhy(why, Refusal(target.path, ELOOP));
        else if (failed == ENOENT && !lookFirst)
            SetWhy(why, Refusal(source.path, ENOENT)); // both folders are open: the name at `from` is missing
        else
            SetWhy(why, failed == EEXIST
                       ? QStringLiteral("%1 is there already (it appeared meanwhile); it is left as it is").arg(target.path)
                       : Refusal(target.path, failed));
        return false;
    }
    // One look at what the watches saw stands for both folders (a holder
    // serves both or neither).
    const bool looked = source.holder != nullptr;
    if (looked)
        Drain(source.holder);
    if (!Confirmed(source, why, !looked) || !Confirmed(target, why, !looked))
        return false;
    if (arrived)
        StatxIdentity(target.fd(), target.name.constData(), AT_SYMLINK_NOFOLLOW, arrived);
    return true;
}

bool Remove(const QString& root, const QString& path, QString* why, HeldFolders* held)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why, held);
    if (found <= 0)
        return found == 0;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
        SetWhy(why, S_ISLNK(st.st_mode) ? Refusal(p.path, ELOOP) : QStringLiteral("%1 is a folder").arg(p.path));
        return false;
    }
    Hook(Act::Remove, p.path);
    if (!BeforeHeldAct(p, why))
        return false;
    if (::unlinkat(p.fd(), p.name.constData(), 0) != 0 && errno != ENOENT) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

namespace {

// What stands at `path` is removed as it stands: a link as a link, a file
// (`folder` false, as Remove removes it) or a folder with everything in it
// (`folder` true, as RemoveTree removes it); anything else is left, with the
// reason. Should it change meanwhile, those refuse what they do not remove.
bool RemoveOwnName(const QString& root, const QString& path, QString* why, bool folder)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found <= 0)
        return found == 0;
    if (!S_ISLNK(st.st_mode)) {
        if (folder == S_ISDIR(st.st_mode))
            return folder ? RemoveTree(root, path, why) : Remove(root, path, why);
        SetWhy(why, (folder ? QStringLiteral("%1 is not a folder") : QStringLiteral("%1 is a folder")).arg(p.path));
        return false;
    }
    Hook(Act::Remove, p.path);
    // A name is removed, never followed: a folder that took it meanwhile refuses.
    if (::unlinkat(p.fd(), p.name.constData(), 0) != 0 && errno != ENOENT) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

} // namespace

bool RemoveFileOrLink(const QString& root, const QString& path, QString* why)
{
    return RemoveOwnName(root, path, why, false);
}

bool RemoveFolderOrLink(const QString& root, const QString& path, QString* why)
{
    return RemoveOwnName(root, path, why, true);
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
    if (::unlinkat(p.fd(), p.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        SetWhy(why, errno == ENOTEMPTY || errno == EEXIST ? QStringLiteral("%1 is not empty").arg(p.path)
                                                          : Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

bool RemoveTree(const QString& root, const QString& path, QString* why, const QByteArray& last)
{
    Parent p;
    struct stat st;
    const int found = OpenExisting(root, path, &p, &st, why);
    if (found <= 0)
        return found == 0;
    const Fd top(OpenChild(p.fd(), p.name));
    if (!top.valid()) {
        if (errno == ENOENT)
            return true;
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    QString reason;
    const bool emptied = Empty(top, p.below, 0, &reason, last);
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
    if (::unlinkat(p.fd(), p.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        SetWhy(why, Refusal(p.path, errno));
        return false;
    }
    return Confirmed(p, why);
}

int List(const QString& root, const QString& folder, QList<QByteArray>* names, QString* why)
{
    names->clear();
    Below below;
    QString reason;
    int error = 0;
    if (!Split(root, folder, &below, &reason)) {
        SetWhy(why, reason);
        return -1;
    }
    Fd dir = Walk(below, below.count(), false, nullptr, &reason, &error);
    if (!dir.valid()) {
        if (error == ENOENT)
            return 0;
        SetWhy(why, reason);
        errno = error;
        return -1;
    }
    DIR* d = ::fdopendir(dir.get());
    if (!d) {
        SetWhy(why, Refusal(below.full(), errno));
        return -1;
    }
    dir.release(); // the listing owns it now
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->append(QByteArray(e->d_name));
    ::closedir(d);
    return 1;
}

bool RemoveFiles(const QString& root, const QString& folder, const QList<QByteArray>& names,
                 const std::function<bool(qsizetype, const Identity&)>& mine, bool token, QList<QByteArray>* left,
                 QString* why)
{
    if (left)
        left->clear();
    Below below;
    QString reason;
    int error = 0;
    if (!Split(root, folder, &below, &reason)) {
        SetWhy(why, reason);
        return false;
    }
    const Fd dir = Walk(below, below.count(), false, nullptr, &reason, &error);
    if (!dir.valid()) {
        if (error == ENOENT)
            return true; // nothing there, nothing to remove
        SetWhy(why, reason);
        return false;
    }
    FolderProof proof(below, below.count(), dir.get());
    // For each name: 0 removed (or gone already), -2 left, -1 not tried, or
    // the errno of its look or its removal.
    std::vector<int> results(size_t(names.size()), -1);
    std::mutex reasonLock;
    const bool readToken = token && g_tokens.load();
    AtOnce(size_t(names.size()), [&](size_t k) {
        const QByteArray& name = names[qsizetype(k)];
        Identity id;
        if (!StatxIdentity(dir.get(), name.constData(), AT_SYMLINK_NOFOLLOW, &id)) {
            results[k] = errno == ENOENT ? 0 : errno;
            return true;
        }
        if (id.regular && readToken) {
            // From the file itself, known to be the one looked at.
            const Fd fd(::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened;
            char value[kTokenLimit];
            const ssize_t n = fd.valid() && ::fstat(fd.get(), &opened) == 0 && quint64(opened.st_ino) == id.inode
                ? ::fgetxattr(fd.get(), kTokenName, value, sizeof value)
                : -1;
            if (n > 0)
                id.token = QByteArray(value, int(n));
        }
        if (!id.regular || !mine(qsizetype(k), id)) {
            results[k] = -2;
            return true;
        }
        Hook(Act::Remove, below.full() + QLatin1Char('/') + QFile::decodeName(name));
        QString gone;
        if (!proof.stillThere(&gone)) {
            const std::lock_guard<std::mutex> lock(reasonLock);
            reason = gone;
            return false;
        }
        const int result = ::unlinkat(dir.get(), name.constData(), 0) == 0 ? 0 : errno;
        results[k] = result == ENOENT ? 0 : result;
        return true;
    });
    // Proven once more now that every removal is made.
    if (reason.isEmpty())
        proof.stillThere(&reason);
    bool ok = reason.isEmpty();
    for (qsizetype k = 0; k < names.size(); ++k) {
        const int result = results[size_t(k)];
        if (result == 0)
            continue;
        if (left)
            left->append(names[k]);
        if (result > 0 && ok) {
            reason = Refusal(below.full() + QLatin1Char('/') + QFile::decodeName(names[k]), result);
            ok = false;
        }
    }
    if (!ok)
        SetWhy(why, reason);
    return ok;
}

int Identify(const QString& root, const QString& path, Identity* id, QString* why, bool token, HeldFolders* held)
{
    *id = Identity();
    // Each refusal leaves its errno (ELOOP or ENOTDIR: a link, or what is no
    // folder, at or above the path).
    const auto refuse = [why](const QString& reason, int error) { return Refuse(why, reason, error); };
    Parent p;
    QString reason;
    int error = 0;
    if (!OpenParent(root, path, false, &p, &reason, &error, held)) {
        if (error == ENOENT)
            return 0;
        return refuse(reason, error ? error : EACCES);
    }
    // One look at the name, not followed: what it is, its inode, size,
    // names and birth time together.
    struct statx sx;
    if (::statx(p.fd(), p.name.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        const int failed = errno;
        if (failed == ENOENT)
            return 0;
        return refuse(Refusal(p.path, failed), failed);
    }
    if (S_ISLNK(sx.stx_mode))
        return refuse(Refusal(p.path, ELOOP), ELOOP);
    id->inode = quint64(sx.stx_ino);
    id->size = qint64(sx.stx_size);
    id->links = qint64(sx.stx_nlink);
    id->regular = S_ISREG(sx.stx_mode);
    id->born = BirthOf(sx);
    if (!token || !id->regular || !g_tokens.load())
        return 1;
    // Read from the file itself, opened without following a link or waiting
    // on it, and known to be the one looked at above.
    const Fd fd(::openat(p.fd(), p.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != sx.stx_ino
        || opened.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor)) {
        return refuse(QStringLiteral("%1 changed while it was looked at").arg(p.path), EAGAIN);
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

HeldFolders::HeldFolders(const QString& root) : d(std::make_unique<Impl>())
{
    d->root = QDir::cleanPath(root);
}

HeldFolders::~HeldFolders() = default;

void HeldFolders::clear()
{
    d->folders.clear();
    d->forgetWatches();
}

int HeldFolders::walks() const
{
    return d->walks;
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

namespace {

// One sync SyncMany makes: of a file system (syncfs), a folder (fsync) or a
// file's bytes (fdatasync), through a descriptor of its own.
struct PendingOne {
    enum Kind { System, Folder, File } kind;
    Fd fd;
    QString path; // for the reason (the root, for a file system)
};

bool MakeSyncs(std::vector<PendingOne>& syncs, QString* why)
{
    for (PendingOne& one : syncs) {
        if (!one.fd.valid())
            continue; // made already
        const int r = one.kind == PendingOne::System ? ::syncfs(one.fd.get())
            : one.kind == PendingOne::Folder         ? ::fsync(one.fd.get())
                                                     : ::fdatasync(one.fd.get());
        if (r != 0) {
            SetWhy(why, one.kind == PendingOne::System
                       ? QStringLiteral("the file system of %1 cannot be saved to disk: %2").arg(one.path, ErrnoText(errno))
                       : QStringLiteral("%1 cannot be saved to disk: %2").arg(one.path, ErrnoText(errno)));
            return false;
        }
        one.fd.reset();
    }
    return true;
}

// What SyncMany does before its syncs: each path walked to (or its folder
// held), looked at and told to the hook; the syncs to make go to *syncs
// (with `now`, a path synced one by one is synced right after it is told).
bool GatherSyncs(const QString& root, const QStringList& paths, Act act, QString* why, HeldFolders* held,
                 std::vector<PendingOne>* syncs, bool now)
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
                if (!OpenParent(root, path, false, p.get(), &reason, &error, held)) {
                    SetWhy(why, reason);
                    return false;
                }
                if (p->kept) {
                    // Files made in a folder a holder keeps lie on its file
                    // system, and each is proven by what its maker checks
                    // when it is placed: the folder's is synced.
                    struct stat dir;
                    if (::fstat(p->fd(), &dir) != 0) {
                        SetWhy(why, Refusal(folder, errno));
                        return false;
                    }
                    if (!systems.count(dir.st_dev))
                        systems.emplace(dir.st_dev, Fd(::fcntl(p->fd(), F_DUPFD_CLOEXEC, 0)));
                }
            } else {
                p->name = QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
                p->path = path;
            }
            if (p->kept) {
                Hook(act, path);
                continue;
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
            Fd fd(::fstat(p->fd(), &dir) == 0 && dir.st_dev == st.st_dev
                      ? ::fcntl(p->fd(), F_DUPFD_CLOEXEC, 0)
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
            fd = Walk(below, below.count(), false, nullptr, &reason, &error);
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
            syncs->push_back({folders ? PendingOne::Folder : PendingOne::File, std::move(fd), path});
            // Made at once unless the caller makes them later.
            if (now && !MakeSyncs(*syncs, why))
                return false;
            continue;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            SetWhy(why, Refusal(path, errno));
            return false;
        }
        systems.emplace(st.st_dev, std::move(fd));
    }
    for (auto& [device, fd] : systems)
        syncs->push_back({PendingOne::System, std::move(fd), root});
    return true;
}

} // namespace

bool SyncMany(const QString& root, const QStringList& paths, Act act, QString* why, HeldFolders* held)
{
    std::vector<PendingOne> syncs;
    return GatherSyncs(root, paths, act, why, held, &syncs, true) && MakeSyncs(syncs, why);
}

struct BackgroundSync::Impl {
    QString why;
    bool made = false;
    std::thread thread;
};

BackgroundSync::BackgroundSync() : d(std::make_unique<Impl>()) {}

BackgroundSync::~BackgroundSync()
{
    wait(nullptr);
}

bool BackgroundSync::wait(QString* why)
{
    if (d->thread.joinable())
        d->thread.join();
    if (!d->made)
        SetWhy(why, d->why);
    return d->made;
}

std::unique_ptr<BackgroundSync> SyncManyInBackground(const QString& root, const QStringList& paths, Act act,
                                                     QString* why, HeldFolders* held)
{
    std::vector<PendingOne> syncs;
    if (!GatherSyncs(root, paths, act, why, held, &syncs, false))
        return nullptr;
    std::unique_ptr<BackgroundSync> pending(new BackgroundSync);
    BackgroundSync::Impl* d = pending->d.get();
    auto shared = std::make_shared<std::vector<PendingOne>>(std::move(syncs));
    try {
        d->thread = std::thread([d, shared] { d->made = MakeSyncs(*shared, &d->why); });
    } catch (const std::system_error&) {
        d->made = MakeSyncs(*shared, &d->why); // no thread to be had: made here
    }
    return pending;
}

bool SyncFolder(const QString& root, const QString& path, QString* why)
{
    return SyncMany(root, {path}, Act::SyncFolder, why);
}

} // namespace sandboxfs
