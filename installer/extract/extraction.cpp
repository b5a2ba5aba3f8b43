#include "extraction.h"

#include <QCoreApplication>
#include <QDir>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>

#include "lasterror.h"
#include "msiexception.h"
#include "resources.h"
#include "tempfolder.h"
#include "unpackprogressdlg.h"

namespace {

constexpr int kPackageResourceId = 1027;
constexpr int kMaxLogsPerSecond = 1000;

// Removes the package and the folder of a run that ended (its process is
// gone); a folder of a live run, or anything else, is left alone.
void RemoveEndedRunFolders()
{
    const QString temp = GetTempFolder();
    const QString prefix = ProgramBaseName() + QLatin1Char('.');
    const QStringList names = QDir(temp).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot
                                                                                    | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 pid = name.mid(prefix.size()).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == ::getpid() || pid > std::numeric_limits<pid_t>::max())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        const QString folder = temp + name;
        ::unlink(QFile::encodeName(folder + QLatin1Char('/') + ProgramBaseName() + QStringLiteral(".msi")).constData());
        ::rmdir(QFile::encodeName(folder).constData());
    }
}

// Removes the run's package and its folder once empty.
void RemovePackage(const QByteArray& native, const QString& folder)
{
    ::unlink(native.constData());
    ::rmdir(QFile::encodeName(folder).constData());
}

bool WriteAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Reads exactly size bytes at offset; false with the error code when the
// file ends early or the read fails.
bool ReadAt(int fd, char* data, qint64 size, qint64 offset, winplat::DWORD* error)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *error = got == 0 ? winplat::ERROR_HANDLE_EOF : winplat::ErrorFromErrno(errno);
            return false;
        }
        data += got;
        size -= got;
        offset += got;
    }
    return true;
}

// What the extraction work ended with.
struct ExtractionResult
{
    bool cancelled = false;
    winplat::DWORD error = winplat::ERROR_SUCCESS;
};

// Copies the package's bytes from the program file (in) to the package file
// (out) in chunks, reporting each chunk's percentage. Runs on the worker when
// there is a window, else on the caller's thread. Closes out.
ExtractionResult WritePackage(int in, qint64 offset, qint64 total, int out, CProgressThread* progress)
{
    ExtractionResult result;
    QByteArray buffer(kExtractionChunk, Qt::Uninitialized);
    qint64 remaining = total;
    while (remaining > 0) {
        const qint64 chunk = qMin<qint64>(remaining, kExtractionChunk);
        if (!ReadAt(in, buffer.data(), chunk, offset + (total - remaining), &result.error)) {
            ::close(out);
            return result;
        }
        if (!WriteAll(out, buffer.constData(), chunk)) {
            result.error = winplat::ErrorFromErrno(errno);
            ::close(out);
            return result;
        }
        remaining -= chunk;
        if (progress) {
            const int percent = int(double(total - remaining) * 100.0 / double(total));
            if (progress->SendPercent(percent) == 0) {
                ::close(out);
                result.cancelled = true;
                return result;
            }
        }
    }
    if (::close(out) != 0)
        result.error = winplat::ErrorFromErrno(errno);
    return result;
}

} // namespace

QString GetTempFolder()
{
    const QString folder = winplat::GetTempPath();
    if (folder.isEmpty())
        throw CMsiException(int(winplat::GetLastError()), 0);
    return folder;
}

QString ProgramBaseName()
{
    return QFileInfo(winplat::GetModuleFileName()).completeBaseName();
}

QString MakeLogFilePath()
{
    const quint32 seconds = quint32(quint64(QDateTime::currentSecsSinceEpoch()) & 0xFFFFFFFFu);
    const QString stem = GetTempFolder() + ProgramBaseName() + QStringLiteral("_%1").arg(seconds);
    for (int n = 1; n <= kMaxLogsPerSecond; ++n) {
        const QString path = stem + (n == 1 ? QString() : QStringLiteral("_%1").arg(n)) + QStringLiteral(".log");
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            throw CMsiException(int(winplat::SetLastErrorFromErrno()), 0);
    }
    winplat::SetLastError(winplat::ERROR_FILE_EXISTS);
    throw CMsiException(int(winplat::ERROR_FILE_EXISTS), 0);
}

QString RunFolderPath()
{
    return GetTempFolder() + ProgramBaseName() + QStringLiteral(".%1/").arg(::getpid());
}

QString PackageFilePath()
{
    return RunFolderPath() + ProgramBaseName() + QStringLiteral(".msi");
}

bool LoadPackageResource(PackageResource* resource)
{
    resource->file.close();
    resource->file.setFileName(winplat::GetModuleFileName());
    resource->offset = 0;
    resource->size = 0;
    errno = 0;
    if (!resource->file.open(QIODevice::ReadOnly)) {
        winplat::SetLastError(errno ? winplat::ErrorFromErrno(errno) : winplat::ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!winplat::FindResource(resource->file, QStringLiteral("MSI"), kPackageResourceId, &resource->offset,
                               &resource->size)) {
        resource->file.close();
        return false;
    }
    return true;
}

QString ExtractMsiToTemp(CProgressThread* progressThread)
{
    RemoveEndedRunFolders();
    const QString folder = RunFolderPath();
    if (!winplat::MakePrivateFolder(folder.chopped(1)))
        throw CMsiException(int(winplat::GetLastError()), 0);
    const QString path = PackageFilePath();
    const QByteArray native = QFile::encodeName(path);
    // Anything already there (an old package, or a planted link) is removed,
    // not followed; the new file is ours alone.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        throw CMsiException(int(winplat::SetLastErrorFromErrno()), 0);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw CMsiException(int(winplat::SetLastErrorFromErrno()), 0);

    // Only the directory of the program's resources is read here; the
    // package's bytes are read by whoever writes them.
    PackageResource resource;
    if (!LoadPackageResource(&resource)) {
        const winplat::DWORD code = winplat::GetLastError();
        ::close(fd);
        RemovePackage(native, folder);
        winplat::SetLastError(code);
        throw CMsiException(int(code), 0);
    }
    const int in = resource.file.handle();

    ExtractionResult result;
    if (progressThread && progressThread->Started()) {
        // The window is painted, and a Cancel already pressed counts, before
        // the first chunk.
        QCoreApplication::processEvents();
        QEventLoop loop;
        std::thread worker([&] {
            result = WritePackage(in, resource.offset, resource.size, fd, progressThread);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        worker.join();
        // The last percentages were queued before the quit: deliver them.
        QCoreApplication::processEvents();
    } else {
        result = WritePackage(in, resource.offset, resource.size, fd, nullptr);
    }

    if (result.cancelled || result.error != winplat::ERROR_SUCCESS) {
        RemovePackage(native, folder);
        if (result.cancelled)
            throw CMsiException(int(winplat::ERROR_INSTALL_USEREXIT), 0);
        winplat::SetLastError(result.error);
        throw CMsiException(int(result.error), 0);
    }
    return path;
}
