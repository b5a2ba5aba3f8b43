/*
 * Unpacks an update archive into named entries in two passes: UnpackData first walks the whole
 * index, checking each record's length, name and blob bounds and charging each blob's announced
 * uncompressed size against the entry and total budgets, and only then inflates the blobs through
 * Inflate. Unpack reads the file, held to the same archive cap, and hands the bytes to UnpackData.
 * A failure goes through Fail, which stores the message for LastError and returns an empty list,
 * so a caller is never given part of an archive.
 */
#include "archiver.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

// Assembles the bytes as little-endian whatever the host order; a set top bit comes back negative,
// e.g. FF FF FF FF gives -1, which the callers refuse.
qint32 ReadInt32LE(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const quint32 v = quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
    return static_cast<qint32>(v);
}

// Big-endian and unsigned, as qCompress writes its length prefix; widened to qint64 by the
// callers, a length up to 4 GiB stays positive.
quint32 ReadUInt32BE(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

void WriteToStandardError(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

} // namespace

Archiver::Archiver(QObject* parent)
    : QObject(parent)
{
}

void Archiver::SetLimits(const ArchiveLimits& newLimits)
{
    limits = newLimits;
}

ArchiveLimits Archiver::Limits() const
{
    return limits;
}

QString Archiver::LastError() const
{
    return lastError;
}

bool Archiver::IsBareName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Any ".." anywhere is refused, so "a..b" fails too, not only a parent reference.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QLatin1String("..")))
        return false;
    for (const QChar c : name) {
        // Control characters below 0x20 and DEL are refused; other Unicode passes.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QList<ArchiveEntry> Archiver::Fail(const QString& error)
{
    lastError = error;
    return {};
}

QList<ArchiveEntry> Archiver::Unpack(QString path)
{
    lastError.clear();
    if (!QFileInfo::exists(path)) {
        WriteToStandardError("Archive file not exists");
        return Fail(QStringLiteral("Archive file not exists"));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        WriteToStandardError("Error while opening archive file");
        return Fail(QStringLiteral("Error while opening archive file"));
    }
    // Checked on the open file, so an oversized archive is never read into memory.
    if (file.size() > limits.maxArchiveBytes)
        return Fail(QStringLiteral("Archive is larger than %1 bytes").arg(limits.maxArchiveBytes));
    // One byte past the cap tells a file that grew while being read.
    const QByteArray bytes = file.read(limits.maxArchiveBytes + 1);
    file.close();
    // An empty file ends here as well as a read error; both give the reading message.
    if (bytes.isEmpty()) {
        WriteToStandardError("Error while reading archive file");
        return Fail(QStringLiteral("Error while reading archive file"));
    }
    return UnpackData(bytes);
}

QList<ArchiveEntry> Archiver::UnpackData(const QByteArray& archive)
{
    lastError.clear();
    const qint64 size = archive.size();
    const char* data = archive.constData();

    if (size == 0)
        return Fail(QStringLiteral("Archive is empty"));
    // Catches the one byte past the cap read by Unpack, as well as oversized data passed in
    // directly.
    if (size > limits.maxArchiveBytes)
        return Fail(QStringLiteral("Archive is larger than %1 bytes").arg(limits.maxArchiveBytes));
    if (size < 4)
        return Fail(QStringLiteral("Archive is too short for its index length"));

    // Kept in a qint64 so 4 + indexLength cannot overflow; a value with the top bit set reads
    // negative and is refused below.
    const qint64 indexLength = ReadInt32LE(data);
    if (indexLength <= 0)
        return Fail(QStringLiteral("Archive index length %1 is not positive").arg(indexLength));
    // Blobs start right after the index: L = 20 puts the first blob at offset 24.
    const qint64 indexEnd = 4 + indexLength;
    if (indexEnd > size)
        return Fail(QStringLiteral("Archive index (%1 bytes) runs past the end of the archive").arg(indexLength));

    // First the whole index, with every entry's announced size held against
    // the budgets: nothing is inflated before the archive as a whole fits.
    struct Blob
    {
        QString name;
        qint64 offset = 0;
        qint64 size = 0;
        qint64 expected = 0;
    };
    QList<Blob> blobs;
    qint64 recordOffset = 4;
    qint64 blobOffset = indexEnd;
    qint64 total = 0;
    while (recordOffset < indexEnd) {
        const int number = int(blobs.size()) + 1;
        // Checked before a record is parsed, so at most maxEntries records are accepted.
        if (blobs.size() >= limits.maxEntries)
            return Fail(QStringLiteral("Archive holds more than %1 entries").arg(limits.maxEntries));

        // The length byte counts itself, the name field and the 4-byte size: R = 12 gives a 7-byte
        // name field at recordOffset + 1 and the size at recordOffset + 8. Below 5 there is no
        // room for the size.
        const qint64 recordLength = static_cast<unsigned char>(data[recordOffset]);
        if (recordLength < 5)
            return Fail(QStringLiteral("Entry %1: record length %2 is below 5").arg(number).arg(recordLength));
        if (recordOffset + recordLength > indexEnd)
            return Fail(QStringLiteral("Entry %1: record runs past the end of the index").arg(number));

        const char* nameStart = data + recordOffset + 1;
        const qint64 nameField = recordLength - 5;
        // A zero inside the field ends the name early; without one the whole field is the name.
        const void* zero = std::memchr(nameStart, 0, size_t(nameField));
        const qint64 nameLength = zero ? static_cast<const char*>(zero) - nameStart : nameField;
        const QString name = QString::fromUtf8(nameStart, nameLength);
        if (!IsBareName(name))
            return Fail(QStringLiteral("Entry %1: name \"%2\" is not a bare file name").arg(number).arg(EscapedName(name)));

        const qint64 blobSize = ReadInt32LE(data + recordOffset + recordLength - 4);
        if (blobSize < 0)
            return Fail(QStringLiteral("Entry %1 (%2): blob size %3 is negative").arg(number).arg(name).arg(blobSize));
        if (blobOffset + blobSize > size)
            return Fail(QStringLiteral("Entry %1 (%2): blob of %3 bytes runs past the end of the archive")
                            .arg(number).arg(name).arg(blobSize));
        // Together with the bounds check above, this keeps the four-byte length prefix read next
        // inside the archive.
        if (blobSize < 4)
            return Fail(QStringLiteral("Entry %1 (%2): blob of %3 bytes is too short").arg(number).arg(name).arg(blobSize));
        const qint64 expected = ReadUInt32BE(data + blobOffset);
        // The smaller of the per-entry cap and what the total still allows: with the defaults,
        // after 100 MB announced, the next entry may claim at most 28 MB. Since each accepted
        // entry fits the remainder, the remainder never goes negative.
        const qint64 budget = qMin(limits.maxEntryBytes, limits.maxTotalBytes - total);
        if (expected > budget)
            return Fail(QStringLiteral("Entry %1 (%2): uncompressed size %3 exceeds the limit of %4 bytes")
                            .arg(number).arg(name).arg(expected).arg(budget));
        total += expected;

        blobs.append(Blob{name, blobOffset, blobSize, expected});
        blobOffset += blobSize;
        recordOffset += recordLength;
    }

    QList<ArchiveEntry> entries;
    entries.reserve(blobs.size());
    // Second pass: each blob's announced size, already charged to the budget, is passed to Inflate
    // as its budget, so no entry produces more than was accepted.
    for (const Blob& blob : std::as_const(blobs)) {
        QByteArray content;
        QString error;
        if (!Inflate(data + blob.offset, blob.size, blob.expected, &content, &error))
            return Fail(QStringLiteral("Entry %1 (%2): %3").arg(entries.size() + 1).arg(blob.name, error));
        entries.append(ArchiveEntry{blob.name, content});
    }
    return entries;
}

QString Archiver::EscapedName(const QString& name)
{
    QString escaped;
    for (const QChar c : name) {
        // Backslashes are doubled so that a "\x" sequence written below cannot be mistaken for one
        // that was already in the name.
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

// Qt's qUncompress trusts the length prefix and keeps doubling its buffer while
// zlib asks for more, so a small blob can claim any amount of memory. This
// reads the same format with a hard budget and demands the exact length.
bool Archiver::Inflate(const char* blob, qint64 size, qint64 budget, QByteArray* out, QString* error) const
{
    if (size < 4) {
        *error = QStringLiteral("blob of %1 bytes is too short").arg(size);
        return false;
    }
    // Read again so Inflate checks on its own; when called from UnpackData this equals the budget.
    const qint64 expected = ReadUInt32BE(blob);
    if (expected > budget) {
        *error = QStringLiteral("uncompressed size %1 exceeds the limit of %2 bytes").arg(expected).arg(budget);
        return false;
    }
    out->clear();
    // qCompress writes an empty content as the bare length 0.
    if (size == 4) {
        if (expected == 0)
            return true;
        *error = QStringLiteral("blob holds no compressed data");
        return false;
    }

    z_stream stream;
    // Zeroed so zalloc, zfree and opaque are null, which makes zlib use its default allocator.
    std::memset(&stream, 0, sizeof(stream));
    if (inflateInit(&stream) != Z_OK) {
        *error = QStringLiteral("zlib could not start");
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob + 4));
    stream.avail_in = uInt(size - 4); // the format caps blobs at 2 GiB

    // The buffer grows with what zlib really produces, so a blob that merely
    // announces a large size costs nothing until it delivers.
    qint64 capacity = qMin(expected, qMax<qint64>(64 * 1024, 4 * (size - 4)));
    // Starts at the smaller of the announced length and the larger of 64 KiB and four times the
    // compressed bytes: a 1 KiB stream announcing 10 MB begins with 64 KiB.
    out->resize(capacity);
    int result = Z_OK;
    bool tooLong = false;
    for (;;) {
        // Output resumes at total_out in the possibly moved buffer, since each resize may
        // reallocate it.
        stream.next_out = reinterpret_cast<Bytef*>(out->data()) + stream.total_out;
        stream.avail_out = uInt(capacity - qint64(stream.total_out));
        result = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress could be made and is treated like Z_OK; any other
        // error stops the loop.
        if (result == Z_STREAM_END || (result != Z_OK && result != Z_BUF_ERROR))
            break;
        if (stream.avail_out > 0)
            break; // input exhausted before the stream ended
        // Doubling, capped at the announced length: 64 KiB, 128 KiB and so on up to expected.
        if (capacity < expected) {
            capacity = qMin(expected, capacity * 2);
            out->resize(capacity);
            continue;
        }
        // Full at the announced length: one byte more must not come out.
        unsigned char extra;
        stream.next_out = &extra;
        stream.avail_out = 1;
        result = inflate(&stream, Z_NO_FLUSH);
        // If the extra byte was written, the stream holds more than it announced.
        tooLong = stream.avail_out == 0;
        break;
    }
    const qint64 produced = qint64(stream.total_out);
    const bool allInput = stream.avail_in == 0;
    inflateEnd(&stream);

    if (tooLong) {
        out->clear();
        *error = QStringLiteral("content is longer than its announced %1 bytes").arg(expected);
        return false;
    }
    // Covers both data errors and a stream whose input ran out before its end.
    if (result != Z_STREAM_END) {
        out->clear();
        *error = QStringLiteral("compressed data is corrupt or cut short");
        return false;
    }
    if (produced != expected) {
        out->clear();
        *error = QStringLiteral("content has %1 bytes, %2 announced").arg(produced).arg(expected);
        return false;
    }
    // Bytes left after the zlib stream ended are refused as well.
    if (!allInput) {
        out->clear();
        *error = QStringLiteral("blob has bytes after its compressed data");
        return false;
    }
    return true;
}

#include "moc_archiver.cpp"
