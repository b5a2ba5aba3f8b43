#include "workownerlock.h"

#include <system_error>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What the lock file says of the program holding it: QLockFile's lines (the
// process id, the program's name, the host, the machine and the boot), then
// the process's start, so a later process that got the same id is not taken
// for it.
QByteArray Contents()
{
    const WorkOwner me = WorkOwner::ThisProcess();
    return QByteArray::number(me.process) + '\n' + me.program.toUtf8() + '\n' + me.workstation.toUtf8() + '\n'
           + me.machine.toLatin1() + '\n' + me.boot.toLatin1() + '\n' + QByteArray::number(me.started) + '\n';
}

// The program a lock file names; not known when the bytes name none.
WorkOwner ReadOwner(const QByteArray& bytes)
{
    WorkOwner owner;
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 3)
        return owner;
    bool ok = false;
    const qint64 pid = lines.at(0).trimmed().toLongLong(&ok);
    const QString host = QString::fromUtf8(lines.at(2)).trimmed();
    if (!ok || pid <= 0 || host.isEmpty() || host.contains(QChar::ReplacementCharacter))
        return owner;
    owner.workstation = host;
    owner.process = pid;
    owner.program = QString::fromUtf8(lines.at(1)).trimmed();
    owner.machine = QString::fromLatin1(lines.value(3)).trimmed().toLower();
    owner.boot = QString::fromLatin1(lines.value(4)).trimmed();
    const qint64 started = lines.value(5).trimmed().toLongLong(&ok);
    owner.started = ok && started > 0 ? started : 0;
    return owner;
}

// At most the lock's few bytes, one more to tell a longer file.
QByteArray ReadFew(int fd)
{
    QByteArray bytes(WorkOwnerLock::kMaxBytes + 1, '\0');
    qsizetype have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + have, size_t(bytes.size() - have), off_t(have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += got;
    }
    bytes.truncate(have);
    return bytes;
}

bool WriteAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

bool CannotWrite(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

WorkOwnerLock::ActHook g_actHook = nullptr;

// A new lock file at `staging` (one a process that had this id before left
// there is never in use), held and holding this process's lines, synced:
// its descriptor, or -1 with errno (`created`: whether the file was made).
int NewLockFile(const QByteArray& staging, struct stat* made, bool* created = nullptr)
{
    ::unlink(staging.constData());
    const int file = ::open(staging.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created)
        *created = file >= 0;
    if (file < 0)
        return -1;
    if (g_actHook)
        g_actHook("write");
    // Its sync waits for the disk (long just after a large file was
    // written): it is made apart once the file is in its place
    // (WorkOwnerLock::SyncApart). A power cut before it can leave the lock
    // empty or as it was, which names nobody alive and is taken over.
    const bool whole = ::flock(file, LOCK_EX | LOCK_NB) == 0 && WriteAll(file, Contents()) && ::fstat(file, made) == 0;
    if (whole)
        return file;
    const int error = errno;
    ::unlink(staging.constData());
    ::close(file);
    errno = error;
    return -1;
}

} // namespace

void WorkOwnerLock::SetActHook(ActHook hook)
{
    g_actHook = hook;
}

void WorkOwnerLock::Act(const char* act)
{
    if (g_actHook)
        g_actHook(act);
}

QByteArray WorkOwnerLock::StagingName() const
{
    return QFile::encodeName(QStringLiteral("%1.%2.new").arg(path).arg(QCoreApplication::applicationPid()));
}

WorkOwnerLock::WorkOwnerLock(const QString& lockPath) : path(QDir(lockPath).absolutePath())
{
}

WorkOwnerLock::~WorkOwnerLock()
{
    Release();
}

void WorkOwnerLock::Release()
{
    if (fd < 0)
        return;
    // Removed while still held, and only while it is the file this program
    // holds: a program that finds it gone makes its own.
    if (LostReason().isEmpty())
        ::unlink(QFile::encodeName(path).constData());
    ::close(fd);
    fd = -1;
}

void WorkOwnerLock::Abandon()
{
    if (fd < 0)
        return;
    ::close(fd);
    fd = -1;
}

WorkOwnerLock::Result WorkOwnerLock::Take()
{
    if (fd >= 0)
        return Result::Taken;
    holder = WorkOwner();
    previous = WorkOwner();
    problem.clear();
    // A file that comes and goes meanwhile (another program starting or
    // ending) is looked at again, a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Made made = TakeNew();
        if (made == Made::Failed)
            return Result::Failed;
        bool retry = false;
        const bool readOnlyFolder = made == Made::CannotCreate;
        const Result result = made == Made::Taken ? Result::Taken : TakeExisting(readOnlyFolder, &retry);
        if (result == Result::Taken) {
            // What the file says now is this holder: a file that names
            // another later was taken over in place (LostReason).
            own = ReadOwner(ReadFew(fd));
        }
        if (retry) {
            // Gone meanwhile; in a folder where none can be made, it stays gone.
            if (readOnlyFolder && !QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
                problem = ReadOnlyFolder();
                return Result::ReadOnly;
            }
            continue;
        }
        return result;
    }
    problem = QStringLiteral("файл %1 то появляется, то исчезает: с папкой %2 одновременно начинают работать другие "
                             "программы")
                  .arg(Native(path), Native(QFileInfo(path).absolutePath()));
    return Result::Failed;
}

// A new lock file, made whole beside its place and linked into it: a lock
// file is never seen without the program it names.
WorkOwnerLock::Made WorkOwnerLock::TakeNew()
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray staging = StagingName();
    struct stat made {};
    bool created = false;
    int file = NewLockFile(staging, &made, &created);
    if (file < 0) {
        const int error = errno;
        if (!created && CannotWrite(error)) {
            createError = error;
            return Made::CannotCreate;
        }
        problem = created ? QStringLiteral("файл %1 не может быть записан: %2").arg(Native(path), SystemError(error))
                          : QStringLiteral("файл %1 не может быть создан: %2").arg(Native(path), SystemError(error));
        return Made::Failed;
    }
    if (::link(staging.constData(), target.constData()) == 0) {
        ::unlink(staging.constData());
        SyncApart(file);
        fd = file;
        device = quint64(made.st_dev);
        inode = quint64(made.st_ino);
        return Made::Taken;
    }
    const int error = errno;
    ::unlink(staging.constData());
    ::close(file);
    if (error == EEXIST)
        return Made::Exists;
    // A file system without links: the file made in its place, then filled.
    file = ::open(target.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        if (errno == EEXIST)
            return Made::Exists;
        problem = QStringLiteral("файл %1 не может быть создан: %2").arg(Native(path), SystemError(errno));
        return Made::Failed;
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0 || ::fstat(file, &made) != 0) {
        ::close(file);
        return Made::Exists;
    }
    fd = file;
    device = quint64(made.st_dev);
    inode = quint64(made.st_ino);
    if (!WriteOwner()) {
        problem = QStringLiteral("файл %1 не может быть записан: %2").arg(Native(path), SystemError(errno));
        Release();
        return Made::Failed;
    }
    return Made::Taken;
}

QString WorkOwnerLock::ReadOnlyFolder() const
{
    const QString folder = Native(QFileInfo(path).absolutePath());
    return createError == EROFS ? QStringLiteral("папка %1 на диске, подключенном только для чтения").arg(folder)
                                : QStringLiteral("нет права записи в папку %1").arg(folder);
}

WorkOwnerLock::Result WorkOwnerLock::TakeExisting(bool readOnlyFolder, bool* retry)
{
    *retry = false;
    const QByteArray target = QFile::encodeName(path);
    // Never through a link, never waiting on something that is no file;
    // never written either (a take-over replaces it whole).
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const int file = ::open(target.constData(), O_RDONLY | flags);
    if (file < 0) {
        const int error = errno;
        switch (error) {
        case ENOENT:
            *retry = true;
            return Result::Failed;
        case ELOOP:
            problem = QFileInfo(path).exists() ? QStringLiteral("на его месте символическая ссылка")
                                               : QStringLiteral("на его месте символическая ссылка, ведущая в никуда");
            return Result::Damaged;
        case EISDIR:
            problem = QStringLiteral("на его месте папка");
            return Result::Damaged;
        default:
            problem = QStringLiteral("файл %1 не открывается: %2").arg(Native(path), SystemError(error));
            return CannotWrite(error) ? Result::ReadOnly : Result::Failed;
        }
    }
    struct stat seen {};
    if (::fstat(file, &seen) != 0 || !S_ISREG(seen.st_mode)) {
        ::close(file);
        problem = S_ISDIR(seen.st_mode) ? QStringLiteral("на его месте папка")
                                        : QStringLiteral("на его месте не обычный файл");
        return Result::Damaged;
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            // A program holds it: the file names it, if it says anything.
            holder = seen.st_size <= kMaxBytes ? ReadOwner(ReadFew(file)) : WorkOwner();
            ::close(file);
            const WorkOwner::State state = WorkOwner::Of(holder);
            return state == WorkOwner::State::Elsewhere || state == WorkOwner::State::CannotTell ? Result::HeldElsewhere
                                                                                                 : Result::HeldHere;
        }
        ::close(file);
        problem = QStringLiteral("файл %1 не может быть заблокирован: %2").arg(Native(path), SystemError(error));
        return Result::Failed;
    }
    // Held now: it must still be the file at its place (one removed
    // meanwhile by the program that held it is looked for again).
    struct stat now {};
    if (::lstat(target.constData(), &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        ::close(file);
        *retry = true;
        return Result::Failed;
    }
    // A plain file whose native lock is free and that names nobody (empty,
    // as a take-over cut by an earlier program left it; larger than any lock;
    // not naming a program) names nobody alive: it is taken over.
    WorkOwner named;
    if (seen.st_size > 0 && seen.st_size <= kMaxBytes) {
        const QByteArray bytes = ReadFew(file);
        if (bytes.size() <= kMaxBytes)
            named = ReadOwner(bytes);
    }
    switch (WorkOwner::Of(named)) {
    case WorkOwner::State::Elsewhere:
    case WorkOwner::State::CannotTell:
        // Whether that program still runs cannot be told from here (another
        // machine's, or a file that names no machine and not this boot).
        holder = named;
        ::close(file);
        return Result::HeldElsewhere;
    case WorkOwner::State::Lives:
        // The program it names runs still, though the file is not held: the
        // file was replaced under it, or an older program wrote it, which
        // held no native lock (its file names no start; a process that got
        // its id since runs another program, and WorkOwner tells it ended).
        holder = named;
        ::close(file);
        return Result::HeldHere;
    case WorkOwner::State::ThisProcess:
    case WorkOwner::State::Ended:
    case WorkOwner::State::Unknown:
        break;
    }
    // Left by a program that ended, in a folder this program could not
    // work in.
    if (readOnlyFolder) {
        ::close(file);
        problem = ReadOnlyFolder();
        return Result::ReadOnly;
    }
    // Taken over by a file of this program's, made whole beside its place
    // and renamed over it while the one it replaces is still held: never
    // emptied or written in place, a lock file is whole whatever cuts the
    // take-over (the next program takes it over in turn).
    Act("new");
    const QByteArray staging = StagingName();
    struct stat made {};
    const int taken = NewLockFile(staging, &made);
    if (taken >= 0)
        Act("rename");
    if (taken < 0 || ::rename(staging.constData(), target.constData()) != 0) {
        const int error = errno;
        if (taken >= 0) {
            ::unlink(staging.constData());
            ::close(taken);
        }
        ::close(file);
        problem = QStringLiteral("файл %1 не может быть записан: %2").arg(Native(path), SystemError(error));
        return CannotWrite(error) ? Result::ReadOnly : Result::Failed;
    }
    SyncApart(taken);
    Act("release");
    ::close(file);
    fd = taken;
    device = quint64(made.st_dev);
    inode = quint64(made.st_ino);
    previous = named;
    return Result::Taken;
}

void WorkOwnerLock::SyncApart(int file)
{
    Act("sync");
    // A descriptor of its own to the same file (a copy of this one would
    // share its native lock, and keep it after the lock is let go).
    const QByteArray own = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(file);
    const int copy = ::open(own.constData(), O_RDONLY | O_CLOEXEC);
    if (copy < 0) {
        ::fsync(file);
        return;
    }
    try {
        std::thread([copy]() {
            ::fsync(copy);
            ::close(copy);
        }).detach();
    } catch (const std::system_error&) {
        ::fsync(copy);
        ::close(copy);
    }
}

bool WorkOwnerLock::WriteOwner()
{
    // The lock is its owner's alone.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    // Written over what the file held, then cut to its length: a file taken
    // over is never empty meanwhile (one whose write a power cut lost names
    // the program before, which had ended). Its sync waits for the disk
    // (long just after a large file was written): it is made apart, and the
    // caller goes on.
    const QByteArray bytes = Contents();
    if (!WriteAll(fd, bytes) || ::ftruncate(fd, off_t(bytes.size())) != 0)
        return false;
    SyncApart(fd);
    return true;
}

QString WorkOwnerLock::LostReason() const
{
    if (fd < 0)
        return QString();
    struct stat now {};
    if (::lstat(QFile::encodeName(path).constData(), &now) != 0) {
        const int error = errno;
        return error == ENOENT ? QStringLiteral("файл блокировки %1 удален").arg(Native(path))
                               : QStringLiteral("файл блокировки %1 недоступен: %2").arg(Native(path), SystemError(error));
    }
    if (quint64(now.st_dev) != device || quint64(now.st_ino) != inode)
        return QStringLiteral("файл блокировки %1 заменен другим").arg(Native(path));
    // The very file, written over: another program took it over in place (on
    // a share whose native locks do not reach the other machine, a program
    // there takes a file held here), or it was emptied or damaged.
    const WorkOwner named = ReadOwner(ReadFew(fd));
    if (!own.IsKnown() || named != own) {
        if (!named.IsKnown())
            return QStringLiteral("файл блокировки %1 изменен: он больше не называет эту программу").arg(Native(path));
        return QStringLiteral("файл блокировки %1 занят другой программой (рабочее место %2, процесс %3)")
            .arg(Native(path), named.WorkstationText())
            .arg(named.process);
    }
    return QString();
}
