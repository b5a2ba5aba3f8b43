/*
 * Stores Windows-style resources in a container appended to a file: the payloads follow the
 * program's bytes, then comes a directory, then a fixed 32-byte trailer. Each resource is keyed by
 * a type string, a 16-bit id and a 16-bit language. ReadContainer parses and checks that container
 * for FindResource, LoadResource and ListResources. Changes are staged in a ResourceUpdate:
 * BeginUpdateResource starts one, UpdateResource and UpdateResourceFromFile add, replace or delete
 * entries, and EndUpdateResource rewrites the whole file through QSaveFile and deletes the update.
 * Failures while reading or updating resources are reported through the thread's last error.
 */
#include "resources.h"

#include "lasterror.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QtEndian>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace winplat {

const char* const RT_VERSION = "#16";

namespace {

// The trailer that ends a file carrying resources.
constexpr char kMagic[8] = {'K', 'S', 'R', 'S', 'R', 'C', '0', '1'};
// The trailer is little-endian: the 8 magic bytes, then base (8 bytes at offset 8), the directory
// offset (8 bytes at 16), the directory size (4 bytes at 24) and the entry count (4 bytes at 28).
constexpr qint64 kTrailerSize = 32;
// ReadContainer and PutEntry both use this limit, so a file written here never holds more entries
// than the reader accepts.
constexpr quint32 kMaxEntries = 4096;
constexpr int kMaxTypeLength = 255;
constexpr qint64 kCopyChunk = 1 << 20;

struct DirEntry
{
    QString type;
    quint16 id = 0;
    quint16 language = 0;
    qint64 offset = 0;  // from the start of the file
    qint64 size = 0;
};

struct Container
{
    qint64 base = 0;  // where the container starts: the size of the program itself
    QList<DirEntry> entries;
};

QMutex g_moduleMutex;
QString g_moduleOverride;

// Sets the last error after a failed file call: errno when the call left one,
// otherwise the closest code for Qt's own error kind.
void SetErrorAfter(const QFileDevice& file, int savedErrno)
{
    // errno is used first because it is more precise than Qt's error kinds. Each caller sets errno
    // to 0 before its call, so a value left over from an earlier call is not picked up.
    if (savedErrno != 0) {
        SetLastError(ErrorFromErrno(savedErrno));
        return;
    }
    switch (file.error()) {
    case QFileDevice::OpenError:
        // Qt reports a failed open without giving the reason. A file that exists is taken as
        // access denied, and a missing one as not found.
        SetLastError(QFileInfo::exists(file.fileName()) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        break;
    case QFileDevice::ReadError: SetLastError(ERROR_IO_DEVICE); break;
    case QFileDevice::WriteError: SetLastError(ERROR_DISK_FULL); break;
    case QFileDevice::PermissionsError: SetLastError(ERROR_ACCESS_DENIED); break;
    case QFileDevice::ResourceError: SetLastError(ERROR_NOT_ENOUGH_MEMORY); break;
    default: SetLastError(ERROR_GEN_FAILURE); break;
    }
}

// Opens a file (a QFile or a QSaveFile) in `mode`; the last error tells why
// it could not.
bool Open(QFileDevice& file, QIODevice::OpenMode mode)
{
    errno = 0;
    if (file.open(mode))
        return true;
    SetErrorAfter(file, errno);
    return false;
}

bool OpenForReading(QFile& file)
{
    return Open(file, QIODevice::ReadOnly);
}

bool OpenForWriting(QSaveFile& out)
{
    return Open(out, QIODevice::WriteOnly);
}

// Puts the written file in place; the last error is ERROR_SUCCESS when it is
// there, the failure's otherwise.
bool Commit(QSaveFile& out)
{
    errno = 0;
    if (!out.commit()) {
        SetErrorAfter(out, errno);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool ReadExactly(QFile& file, qint64 at, qint64 size, QByteArray* out)
{
    errno = 0;
    if (!file.seek(at)) {
        SetErrorAfter(file, errno);
        return false;
    }
    out->resize(size);
    qint64 done = 0;
    while (done < size) {
        errno = 0;
        const qint64 n = file.read(out->data() + done, size - done);
        // A read of 0 bytes means the file ended before size bytes were read. That case is
        // reported as ERROR_HANDLE_EOF, since errno stays 0, and out is cleared so it is never
        // left partly filled.
        if (n <= 0) {
            if (n == 0)
                SetLastError(ERROR_HANDLE_EOF);
            else
                SetErrorAfter(file, errno);
            out->clear();
            return false;
        }
        done += n;
    }
    return true;
}

// Reads the directory of the container at the end of an open file. A file
// without the trailer has no resources; a trailer whose numbers do not fit
// the file is a damaged container.
bool ReadContainer(QFile& file, Container* container)
{
    const qint64 fileSize = file.size();
    // Until a valid trailer is found, the whole file counts as the program. A file without
    // resources therefore gets its new container appended after its last byte.
    container->base = fileSize;
    container->entries.clear();
    // A file shorter than the trailer, or one whose last 32 bytes lack the magic, simply has no
    // resources: the call succeeds with no entries.
    if (fileSize < kTrailerSize)
        return true;
    QByteArray trailer;
    if (!ReadExactly(file, fileSize - kTrailerSize, kTrailerSize, &trailer))
        return false;
    if (std::memcmp(trailer.constData(), kMagic, sizeof kMagic) != 0)
        return true;
    const uchar* t = reinterpret_cast<const uchar*>(trailer.constData());
    const quint64 base = qFromLittleEndian<quint64>(t + 8);
    const quint64 dirOffset = qFromLittleEndian<quint64>(t + 16);
    const quint32 dirSize = qFromLittleEndian<quint32>(t + 24);
    const quint32 count = qFromLittleEndian<quint32>(t + 28);
    const quint64 dirEnd = quint64(fileSize - kTrailerSize);
    // The directory may not start before the program's end, and it must end exactly where the
    // trailer begins. A count above kMaxEntries is refused before anything more is read. Example:
    // a 1062-byte file has dirEnd 1030, so with dirOffset 1005 dirSize must be exactly 25.
    if (base > dirOffset || dirOffset > dirEnd || dirEnd - dirOffset != dirSize || count > kMaxEntries) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    QByteArray dir;
    if (!ReadExactly(file, qint64(dirOffset), qint64(dirSize), &dir))
        return false;
    const uchar* p = reinterpret_cast<const uchar*>(dir.constData());
    const uchar* end = p + dir.size();
    // Each entry is a 2-byte type length, the UTF-8 type, then the id, language, offset and size
    // in 2, 2, 8 and 8 bytes. So typeLength + 20 bytes must remain after the length field. The
    // loop stops at the first entry that does not fit, and the check after the loop turns that
    // stop into an error.
    for (quint32 i = 0; i < count; ++i) {
        if (end - p < 2)
            break;
        const quint16 typeLength = qFromLittleEndian<quint16>(p);
        p += 2;
        if (typeLength == 0 || typeLength > kMaxTypeLength || end - p < qint64(typeLength) + 20)
            break;
        DirEntry entry;
        entry.type = QString::fromUtf8(reinterpret_cast<const char*>(p), typeLength);
        p += typeLength;
        entry.id = qFromLittleEndian<quint16>(p);
        entry.language = qFromLittleEndian<quint16>(p + 2);
        const quint64 offset = qFromLittleEndian<quint64>(p + 4);
        const quint64 size = qFromLittleEndian<quint64>(p + 12);
        p += 20;
        // Each payload must lie between the program's end and the directory. The size is compared
        // with the room left, so adding offset and size can never overflow.
        if (offset < base || offset > dirOffset || size > dirOffset - offset)
            break;
        entry.offset = qint64(offset);
        entry.size = qint64(size);
        container->entries.append(entry);
    }
    // Fewer entries than count, or bytes left over after the last entry, mean a damaged directory.
    // The list is cleared so that no partial list is returned.
    if (container->entries.size() != qsizetype(count) || p != end) {
        container->entries.clear();
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    container->base = qint64(base);
    return true;
}

bool SameType(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

void AppendLe16(QByteArray* out, quint16 v)
{
    uchar b[2];
    qToLittleEndian(v, b);
    out->append(reinterpret_cast<const char*>(b), 2);
}

void AppendLe32(QByteArray* out, quint32 v)
{
    uchar b[4];
    qToLittleEndian(v, b);
    out->append(reinterpret_cast<const char*>(b), 4);
}

void AppendLe64(QByteArray* out, quint64 v)
{
    uchar b[8];
    qToLittleEndian(v, b);
    out->append(reinterpret_cast<const char*>(b), 8);
}

bool WriteAll(QSaveFile& out, const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        errno = 0;
        const qint64 n = out.write(data + done, size - done);
        if (n <= 0) {
            SetErrorAfter(out, errno);
            return false;
        }
        done += n;
    }
    return true;
}

bool CopyRange(QFile& in, qint64 at, qint64 size, QSaveFile& out)
{
    errno = 0;
    if (!in.seek(at)) {
        SetErrorAfter(in, errno);
        return false;
    }
    // The buffer is the smaller of the range and kCopyChunk, which keeps the int conversion in
    // range. A size of 0 copies nothing.
    QByteArray chunk(int(qMin(size, kCopyChunk)), Qt::Uninitialized);
    qint64 left = size;
    while (left > 0) {
        errno = 0;
        const qint64 n = in.read(chunk.data(), qMin(left, qint64(chunk.size())));
        if (n <= 0) {
            if (n == 0)
                SetLastError(ERROR_HANDLE_EOF);
            else
                SetErrorAfter(in, errno);
            return false;
        }
        if (!WriteAll(out, chunk.constData(), n))
            return false;
        left -= n;
    }
    return true;
}

} // namespace

class ResourceUpdate
{
public:
    // One entry of the file to be written. Its bytes come from one of three places, which
    // EndUpdateResource checks in this order: source, then fromFile, then data.
    struct Pending
    {
        QString type;
        quint16 id = 0;
        quint16 language = 0;
        bool fromFile = false;  // bytes still in the original file
        // This file is not owned here. It must stay open until EndUpdateResource, which reads from
        // it starting at offset 0.
        QFile* source = nullptr;  // or the first size bytes of another file
        qint64 offset = 0;
        qint64 size = 0;
        QByteArray data;
    };
    QString path;
    Container original;
    // These are in the order they will be written: a replaced entry keeps its place, and new
    // entries go at the end.
    QList<Pending> entries;
};

QString GetModuleFileName()
{
    {
        QMutexLocker lock(&g_moduleMutex);
        if (!g_moduleOverride.isEmpty())
            return g_moduleOverride;
    }
    // With no override set, this is the running program's own file: Qt's application path when a
    // QCoreApplication exists, otherwise the /proc link resolved to a real path.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

void SetModuleFileNameForTesting(const QString& path)
{
    QMutexLocker lock(&g_moduleMutex);
    g_moduleOverride = path;
}

bool FindResource(QFile& file, const QString& type, int id, std::int64_t* offset, std::int64_t* size, int language)
{
    Container container;
    if (!ReadContainer(file, &container))
        return false;
    const DirEntry* found = nullptr;
    bool typeSeen = false;
    bool nameSeen = false;
    for (const DirEntry& entry : container.entries) {
        if (!SameType(entry.type, type))
            continue;
        typeSeen = true;
        if (entry.id != id)
            continue;
        nameSeen = true;
        // A language of 0 or more must match exactly. A negative language accepts any: the first
        // entry with the right type and id is kept, but an entry with language 0 replaces it and
        // ends the search. Example: entries for languages 1033, 0 and 1031 yield the language-0
        // entry.
        if (language >= 0) {
            if (entry.language == language) {
                found = &entry;
                break;
            }
            continue;
        }
        if (!found)
            found = &entry;
        if (entry.language == 0) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        // The error names the deepest level that failed to match: no entry of that type, the type
        // but not that id, or both but not that language.
        SetLastError(!typeSeen  ? ERROR_RESOURCE_TYPE_NOT_FOUND
                     : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                                 : ERROR_RESOURCE_LANG_NOT_FOUND);
        return false;
    }
    *offset = found->offset;
    *size = found->size;
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool LoadResource(const QString& path, const QString& type, int id, QByteArray* data, int language)
{
    data->clear();
    QFile file(path.isEmpty() ? GetModuleFileName() : path);
    if (!OpenForReading(file))
        return false;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    if (!FindResource(file, type, id, &offset, &size, language) || !ReadExactly(file, offset, size, data))
        return false;
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool ListResources(const QString& path, QList<ResourceEntry>* entries)
{
    entries->clear();
    QFile file(path.isEmpty() ? GetModuleFileName() : path);
    if (!OpenForReading(file))
        return false;
    Container container;
    if (!ReadContainer(file, &container))
        return false;
    for (const DirEntry& d : container.entries) {
        ResourceEntry e;
        e.type = d.type;
        e.id = d.id;
        e.language = d.language;
        entries->append(e);
    }
    return true;
}

ResourceUpdate* BeginUpdateResource(const QString& path, bool deleteExisting)
{
    QFile file(path);
    if (!OpenForReading(file))
        return nullptr;
    // The caller owns the returned update until it passes it to EndUpdateResource, which deletes
    // it whether it writes or discards.
    auto* update = new ResourceUpdate;
    update->path = path;
    if (!ReadContainer(file, &update->original)) {
        delete update;
        return nullptr;
    }
    // Keeping the existing resources means carrying them over as entries still read from the
    // original file. With deleteExisting set, the written file holds only what is added later.
    if (!deleteExisting) {
        for (const DirEntry& d : update->original.entries) {
            ResourceUpdate::Pending p;
            p.type = d.type;
            p.id = d.id;
            p.language = d.language;
            p.fromFile = true;
            p.offset = d.offset;
            p.size = d.size;
            update->entries.append(p);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return update;
}

namespace {

// Puts p, as the entry of type, id and language, in place of the entry with
// the same three, or adds it; an empty p deletes that entry.
bool PutEntry(ResourceUpdate* update, const QString& type, int id, int language, ResourceUpdate::Pending p)
{
    if (!update || type.isEmpty() || type.toUtf8().size() > kMaxTypeLength || id < 0 || id > 0xFFFF
        || language < 0 || language > 0xFFFF) {
        // A null update is reported as a bad handle, and any other bad argument as a bad
        // parameter. The id and language must fit the 16-bit fields the directory stores.
        SetLastError(update ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return false;
    }
    p.type = type;
    p.id = quint16(id);
    p.language = quint16(language);
    qsizetype at = -1;
    for (qsizetype i = 0; i < update->entries.size(); ++i) {
        const ResourceUpdate::Pending& e = update->entries.at(i);
        if (SameType(e.type, p.type) && e.id == p.id && e.language == p.language) {
            at = i;
            break;
        }
    }
    // A size of 0 deletes the entry, whether its bytes came from data or from a file. Deleting an
    // entry that is not there still succeeds.
    if (p.size == 0) {
        if (at >= 0)
            update->entries.removeAt(at);
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    if (at < 0 && update->entries.size() >= qsizetype(kMaxEntries)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (at >= 0)
        update->entries[at] = p;
    else
        update->entries.append(p);
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace

bool UpdateResource(ResourceUpdate* update, const QString& type, int id, int language, const QByteArray& data)
{
    ResourceUpdate::Pending p;
    p.data = data;
    p.size = data.size();
    return PutEntry(update, type, id, language, p);
}

bool UpdateResourceFromFile(ResourceUpdate* update, const QString& type, int id, int language, QFile* file,
                            std::int64_t size)
{
    // The file is checked only when an update is given, so a null update still reaches PutEntry
    // and gets ERROR_INVALID_HANDLE.
    if (update && (!file || !file->isOpen() || size < 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ResourceUpdate::Pending p;
    p.source = file;
    p.size = size;
    return PutEntry(update, type, id, language, p);
}

bool EndUpdateResource(ResourceUpdate* update, bool discard)
{
    if (!update) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // From here on the update is deleted on every return, including the discard path.
    QScopedPointer<ResourceUpdate> owner(update);
    if (discard) {
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    QFile in(update->path);
    if (!OpenForReading(in))
        return false;
    // The file must still be the one the update began on.
    Container now;
    if (!ReadContainer(in, &now))
        return false;
    // Everything up to base is copied over as the program. If the program part has changed size
    // since BeginUpdateResource, the stored offsets no longer apply and the update is refused.
    if (now.base != update->original.base) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }

    // QSaveFile writes to a separate file and replaces the path only on commit. So the original
    // stays readable through in while resources are copied from it, and an early return leaves the
    // original untouched.
    QSaveFile out(update->path);
    if (!OpenForWriting(out))
        return false;
    if (!CopyRange(in, 0, update->original.base, out))
        return false;
    QByteArray dir;
    qint64 position = update->original.base;
    static const char zeros[8] = {};
    for (const ResourceUpdate::Pending& p : qAsConst(update->entries)) {
        // Each payload starts on a multiple of 8, counted from the start of the file. Example:
        // after a payload that ends at 1005, pad is (8 - 5) % 8 = 3 zero bytes, and the next
        // payload starts at 1008.
        const qint64 pad = (8 - position % 8) % 8;
        if (pad && !WriteAll(out, zeros, pad))
            return false;
        position += pad;
        const bool written = p.source     ? CopyRange(*p.source, 0, p.size, out)
                             : p.fromFile ? CopyRange(in, p.offset, p.size, out)
                                          : WriteAll(out, p.data.constData(), p.data.size());
        if (!written)
            return false;
        const QByteArray type = p.type.toUtf8();
        AppendLe16(&dir, quint16(type.size()));
        dir.append(type);
        AppendLe16(&dir, p.id);
        AppendLe16(&dir, p.language);
        AppendLe64(&dir, quint64(position));
        AppendLe64(&dir, quint64(p.size));
        position += p.size;
    }
    // After the loop, position is where the directory begins, so it is recorded as the directory
    // offset. The directory follows there directly, then the trailer, which is the layout
    // ReadContainer checks.
    QByteArray trailer(kMagic, sizeof kMagic);
    AppendLe64(&trailer, quint64(update->original.base));
    AppendLe64(&trailer, quint64(position));
    AppendLe32(&trailer, quint32(dir.size()));
    AppendLe32(&trailer, quint32(update->entries.size()));
    if (!WriteAll(out, dir.constData(), dir.size()) || !WriteAll(out, trailer.constData(), trailer.size()))
        return false;
    return Commit(out);
}

bool CopyFile(const QString& from, const QString& to, bool failIfExists)
{
    QFile in(from);
    if (!OpenForReading(in))
        return false;
    // The source is opened first, so a missing source is reported before an existing target is.
    if (failIfExists && QFileInfo::exists(to)) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
    }
    QSaveFile out(to);
    if (!OpenForWriting(out))
        return false;
    out.setPermissions(in.permissions());
    if (!CopyRange(in, 0, in.size(), out))
        return false;
    return Commit(out);
}

bool SameFile(const QString& a, const QString& b)
{
    struct stat sa {};
    struct stat sb {};
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    // stat follows links, so two paths that reach one file through a link count as the same. If
    // either path cannot be stat'ed, the answer is false and the last error is left unchanged.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace winplat
