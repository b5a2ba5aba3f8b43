#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failwith.h"

namespace {

// The journal's first line names the file it rewrites.
const QByteArray kJournalHead = QByteArrayLiteral("kestrum-rewrite ");

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool SyncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Writes `data` over the regular file at `path` from its first byte, never
// through a link, then cuts it to that length; synced before and after the cut.
bool WriteInPlace(const QString& path, const QByteArray& data, QString* error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return FailWith(error, QStringLiteral("%1 cannot be written: %2").arg(path, SystemError(errno)));
    const auto fail = [fd, error, &path](const QString& what) {
        const int code = errno;
        ::close(fd);
        return FailWith(error, QStringLiteral("%1 %2: %3").arg(path, what, SystemError(code)));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(QStringLiteral("cannot be examined"));
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return FailWith(error, QStringLiteral("%1 is not a regular file").arg(path));
    }
    // The file holds a secret: its owner's only, before a byte of it is written.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(QStringLiteral("cannot be made its owner's only"));
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t written = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(QStringLiteral("cannot be written"));
        done += written;
    }
    if (::fsync(fd) != 0)
        return fail(QStringLiteral("cannot be synced"));
    if (::ftruncate(fd, off_t(data.size())) != 0 || ::fsync(fd) != 0)
        return fail(QStringLiteral("cannot be cut to its length"));
    ::close(fd);
    return true;
}

} // namespace

bool AtomicFile::Write(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                       QString* error, const CommitHook& beforeCommit)
{
    // Renaming over a device, a pipe or a folder would replace it with a file
    // (or fail half-way): only regular files are written this way.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile())
        return FailWith(error, QStringLiteral("%1 is not a regular file").arg(path));
    QSaveFile file(path);
    // Never fall back to writing the target in place: that is exactly the
    // half-written file this class exists to prevent.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return FailWith(error, file.errorString());
    // The temporary file is narrowed before it receives anything, so a secret
    // is never readable by others, not even for a moment.
    if (!file.setPermissions(permissions)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return FailWith(error, reason);
    }
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return FailWith(error, reason);
    }
    if (beforeCommit && !beforeCommit()) {
        file.cancelWriting(); // the temporary file goes with the QSaveFile
        return FailWith(error, QStringLiteral("the write was interrupted"));
    }
    if (!file.commit())
        return FailWith(error, file.errorString());
    return true;
}

bool AtomicFile::Rewrite(const QString& path, const QByteArray& data, const QString& journal, QString* error,
                         const CommitHook& beforeCommit)
{
    const QFileInfo target(path);
    if (target.isSymLink() || !target.isFile())
        return FailWith(error, QStringLiteral("%1 is not a regular file").arg(path));
    QString reason;
    if (!Write(journal, kJournalHead + QFile::encodeName(target.absoluteFilePath()) + '\n' + data, kOwnerOnly, &reason))
        return FailWith(error, QStringLiteral("the new content cannot be kept in %1: %2").arg(journal, reason));
    if (!SyncFolder(QFileInfo(journal).absolutePath()))
        return FailWith(error, QStringLiteral("the folder of %1 cannot be synced").arg(journal));
    if (beforeCommit && !beforeCommit())
        return FailWith(error, QStringLiteral("the write was interrupted"));
    return FinishRewrite(path, journal, error);
}

bool AtomicFile::FinishRewrite(const QString& path, const QString& journal, QString* error)
{
    QFile kept(journal);
    if (!kept.exists() && !QFileInfo(journal).isSymLink())
        return true;
    if (QFileInfo(journal).isSymLink() || !kept.open(QIODevice::ReadOnly))
        return FailWith(error, QStringLiteral("the unfinished rewrite %1 cannot be read").arg(journal));
    const QByteArray whole = kept.readAll();
    kept.close();
    const qsizetype lineEnd = whole.indexOf('\n');
    const QByteArray named = lineEnd > 0 && whole.startsWith(kJournalHead)
                                 ? whole.mid(kJournalHead.size(), lineEnd - kJournalHead.size())
                                 : QByteArray();
    if (named != QFile::encodeName(QFileInfo(path).absoluteFilePath()))
        return FailWith(error, QStringLiteral("the unfinished rewrite %1 is not one of %2: it is left as it is")
                                   .arg(journal, path));
    if (!WriteInPlace(path, whole.mid(lineEnd + 1), error))
        return false;
    if (!QFile::remove(journal))
        return FailWith(error, QStringLiteral("%1 was rewritten, but %2 cannot be removed").arg(path, journal));
    SyncFolder(QFileInfo(journal).absolutePath());
    return true;
}
