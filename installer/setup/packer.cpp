#include "packer.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"
#include "resources.h"
#include "versioninfo.h"

using namespace winplat;

namespace {

// Abandons a pending update without losing the error that caused it.
bool Abandon(ResourceUpdate* update)
{
    const DWORD error = GetLastError();
    EndUpdateResource(update, true);
    SetLastError(error);
    return false;
}

// Opens the package for reading and takes its size; its bytes are copied
// into the new installer when the update ends.
bool OpenPackage(QFile* file, qint64* size)
{
    // Opened without waiting (a FIFO or a device is no package) and only as a
    // regular file.
    const int fd = ::open(QFile::encodeName(file->fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    *size = file->size();
    if (*size >= kPackageSizeLimit) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    if (*size == 0) {
        // An empty package would remove the resource instead of replacing it.
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    // A package is a compound file: anything else would make an installer
    // that carries no package.
    static const char signature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (file->peek(8) != QByteArray(signature, 8)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

// Copies text with its terminating zero over the string value at offset, whose
// room is length characters; the rest of the room is cleared.
bool ReplaceString(QByteArray* block, const QString& path, const QString& text)
{
    int offset = 0;
    int length = 0;
    if (!VerQueryValue(*block, path, &offset, &length)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    if (text.size() + 1 > length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    uchar* p = reinterpret_cast<uchar*>(block->data()) + offset;
    for (int i = 0; i < length; ++i)
        qToLittleEndian(quint16(i < text.size() ? text.at(i).unicode() : 0), p + 2 * i);
    return true;
}

} // namespace

bool ParseVersionParts(const QString& version, std::uint32_t parts[4])
{
    for (int i = 0; i < 4; ++i)
        parts[i] = 0;
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (int i = 0; i < 4 && i < pieces.size(); ++i) {
        std::uint64_t value = 0;
        for (QChar c : pieces.at(i)) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                break;
            value = value * 10 + std::uint64_t(c.unicode() - '0');
            if (value > 0xFFFF)
                return false;
        }
        parts[i] = std::uint32_t(value);
    }
    return true;
}

bool WriteVersionResource(const InstallerCommandLine& cmd, ResourceUpdate* update)
{
    QByteArray block;
    if (GetFileVersionInfoSize(cmd.outPath) == 0 || !GetFileVersionInfo(cmd.outPath, &block))
        return false;
    int fixedOffset = 0;
    int fixedLength = 0;
    int translationOffset = 0;
    int translationLength = 0;
    if (!VerQueryValue(block, QStringLiteral("\\"), &fixedOffset, &fixedLength)
        || !VerQueryValue(block, QStringLiteral("\\VarFileInfo\\Translation"), &translationOffset, &translationLength)
        || translationLength < 4) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    const uchar* t = reinterpret_cast<const uchar*>(block.constData()) + translationOffset;
    const quint16 language = qFromLittleEndian<quint16>(t);
    const quint16 codePage = qFromLittleEndian<quint16>(t + 2);
    const QString table = QStringLiteral("\\StringFileInfo\\%1%2\\")
                              .arg(language, 4, 16, QLatin1Char('0'))
                              .arg(codePage, 4, 16, QLatin1Char('0'));
    if (!ReplaceString(&block, table + QStringLiteral("FileDescription"), cmd.fileDescription)
        || !ReplaceString(&block, table + QStringLiteral("ProductName"), cmd.productName)
        || !ReplaceString(&block, table + QStringLiteral("FileVersion"), cmd.version)
        || !ReplaceString(&block, table + QStringLiteral("ProductVersion"), cmd.version))
        return false;

    std::uint32_t parts[4];
    if (!ParseVersionParts(cmd.version, parts)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    FixedFileInfo fixed;
    if (!ReadFixedFileInfo(block, &fixed)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    fixed.fileVersionMS = (parts[0] << 16) | parts[1];
    fixed.fileVersionLS = (parts[2] << 16) | parts[3];
    fixed.productVersionMS = fixed.fileVersionMS;
    fixed.productVersionLS = fixed.fileVersionLS;
    WriteFixedFileInfo(&block, fixed);
    return UpdateResource(update, QString::fromLatin1(RT_VERSION), 1, language, block);
}

bool PackMsiIntoInstaller(const InstallerCommandLine& cmd)
{
    const QString self = GetModuleFileName();
    if (self.isEmpty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // Never overwrite the running installer with its own copy.
    // Nor the package with the installer made from it (the same file under
    // another path or name included).
    if (SameFile(self, cmd.outPath) || SameFile(cmd.msiPath, cmd.outPath)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    // The package is checked before anything is written: a refusal leaves
    // no output behind. It is streamed from its file into the new installer,
    // not read into memory first; the file stays open until the update ends.
    QFile package(cmd.msiPath);
    qint64 size = 0;
    if (!OpenPackage(&package, &size))
        return false;
    if (!CopyFile(self, cmd.outPath, false))
        return false;
    ResourceUpdate* update = BeginUpdateResource(cmd.outPath, false);
    if (!update)
        return false;
    if (!UpdateResourceFromFile(update, QString::fromLatin1(kPackageResourceType), kPackageResourceId, 0, &package,
                                size))
        return Abandon(update);
    if (!WriteVersionResource(cmd, update))
        return Abandon(update);
    return EndUpdateResource(update, false);
}
