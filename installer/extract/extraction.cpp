#include "extraction.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "lasterror.h"
#include "msiexception.h"
#include "resources.h"
#include "tempfolder.h"
#include "unpackprogressdlg.h"

namespace {

constexpr int kPackageResourceId = 1027;

struct DigestDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest NewSha256()
{
    Digest digest(EVP_MD_CTX_new());
    if (digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        digest.reset();
    return digest;
}

QByteArray Finish(EVP_MD_CTX* digest)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, value, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(value), int(length));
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

// The SHA-256 of a file as it lies on disk now, read without following a link.
QByteArray FileDigest(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    Digest digest = NewSha256();
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool ok = bool(digest);
    while (ok) {
        const ssize_t got = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        else if (got == 0)
            break;
        else
            ok = EVP_DigestUpdate(digest.get(), buffer.constData(), size_t(got)) == 1;
    }
    ::close(fd);
    return ok ? Finish(digest.get()) : QByteArray();
}

// What the extraction work ended with.
struct ExtractionResult
{
    bool cancelled = false;
    winplat::DWORD error = winplat::ERROR_SUCCESS;
};

// Writes the resource in chunks, reporting each chunk's percentage, then
// compares the file with the resource. Runs on the worker when there is a
// window, else on the caller's thread. Closes fd.
ExtractionResult WritePackage(int fd, const QByteArray& path, const QByteArray& data, CProgressThread* progress)
{
    ExtractionResult result;
    Digest digest = NewSha256();
    if (!digest) {
        ::close(fd);
        result.error = winplat::ERROR_NOT_ENOUGH_MEMORY;
        return result;
    }
    const qint64 total = data.size();
    qint64 remaining = total;
    const char* position = data.constData();
    while (remaining > 0) {
        const qint64 chunk = qMin<qint64>(remaining, kExtractionChunk);
        if (!WriteAll(fd, position, chunk)) {
            result.error = winplat::ErrorFromErrno(errno);
            ::close(fd);
            return result;
        }
        EVP_DigestUpdate(digest.get(), position, size_t(chunk));
        position += chunk;
        remaining -= chunk;
        if (progress) {
            const int percent = int(double(total - remaining) * 100.0 / double(total));
            if (progress->SendPercent(percent) == 0) {
                ::close(fd);
                result.cancelled = true;
                return result;
            }
        }
    }
    if (::close(fd) != 0) {
        result.error = winplat::ErrorFromErrno(errno);
        return result;
    }
    const QByteArray expected = Finish(digest.get());
    if (expected.isEmpty() || FileDigest(path) != expected)
        result.error = winplat::ERROR_INVALID_DATA;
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
    return GetTempFolder() + ProgramBaseName() + QStringLiteral("_%1").arg(seconds) + QStringLiteral(".log");
}

QString PackageFilePath()
{
    return GetTempFolder() + ProgramBaseName() + QStringLiteral(".msi");
}

bool LoadPackageResource(PackageResource* resource)
{
    resource->data.clear();
    resource->size = 0;
    if (!winplat::LoadResource(QString(), QStringLiteral("MSI"), kPackageResourceId, &resource->data))
        return false;
    resource->size = resource->data.size();
    return true;
}

QString ExtractMsiToTemp(CProgressThread* progressThread)
{
    const QString path = PackageFilePath();
    const QByteArray native = QFile::encodeName(path);
    // Anything already there (an old package, or a planted link) is removed,
    // not followed; the new file is ours alone.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        throw CMsiException(int(winplat::SetLastErrorFromErrno()), 0);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw CMsiException(int(winplat::SetLastErrorFromErrno()), 0);

    PackageResource resource;
    if (!LoadPackageResource(&resource)) {
        const winplat::DWORD code = winplat::GetLastError();
        ::close(fd);
        ::unlink(native.constData());
        throw CMsiException(int(code), 0);
    }

    ExtractionResult result;
    if (progressThread && progressThread->Started()) {
        // The window is painted, and a Cancel already pressed counts, before
        // the first chunk.
        QCoreApplication::processEvents();
        QEventLoop loop;
        std::thread worker([&] {
            result = WritePackage(fd, native, resource.data, progressThread);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        worker.join();
        // The last percentages were queued before the quit: deliver them.
        QCoreApplication::processEvents();
    } else {
        result = WritePackage(fd, native, resource.data, nullptr);
    }

    if (result.cancelled || result.error != winplat::ERROR_SUCCESS) {
        ::unlink(native.constData());
        if (result.cancelled)
            throw CMsiException(int(winplat::ERROR_INSTALL_USEREXIT), 0);
        winplat::SetLastError(result.error);
        throw CMsiException(int(result.error), 0);
    }
    return path;
}
