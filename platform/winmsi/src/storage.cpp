#include "storage.h"

#include <QFile>

#include "sandboxfs.h"

#include <fcntl.h>
#include <unistd.h>

namespace winmsi {

namespace {

constexpr quint32 kEndOfChain = 0xFFFFFFFEu;
constexpr quint32 kLastRegular = 0xFFFFFFFAu; // sector numbers from here on are markers

quint32 le32(const QByteArray &b, qint64 at)
{
    if (at < 0 || at + 4 > b.size())
        return 0xFFFFFFFFu;
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint16 le16(const QByteArray &b, qint64 at)
{
    if (at < 0 || at + 2 > b.size())
        return 0xFFFFu;
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint16(p[0] | p[1] << 8);
}

// Stream names as the package's storage keeps them: characters 0x3800..0x47FF
// carry two characters of "0-9A-Za-z._", 0x4800..0x483F one, 0x4840 marks a
// table ("!").
QString decodeName(const QString &stored)
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
    QString out;
    for (const QChar ch : stored) {
        const ushort c = ch.unicode();
        if (c == 0x4840) {
            out += QLatin1Char('!');
        } else if (c >= 0x3800 && c < 0x4800) {
            out += QLatin1Char(alphabet[(c - 0x3800) & 0x3F]);
            out += QLatin1Char(alphabet[((c - 0x3800) >> 6) & 0x3F]);
        } else if (c >= 0x4800 && c < 0x4840) {
            out += QLatin1Char(alphabet[c - 0x4800]);
        } else {
            out += ch;
        }
    }
    return out;
}

// Follows a chain of `table` from `start`, at most `limit` links; the
// sectors in order. False when a link leaves the table or the chain loops.
bool walk(const QList<quint32> &table, quint32 start, qint64 limit, QList<quint32> *sectors)
{
    sectors->clear();
    quint32 s = start;
    while (s != kEndOfChain && sectors->size() < limit) {
        if (s >= kLastRegular || s >= quint32(table.size()) || sectors->size() >= table.size())
            return false;
        sectors->append(s);
        s = table[int(s)];
    }
    return true;
}

} // namespace

bool PackageStorage::open(const QString &path, QString *why)
{
    // The file is mapped, not read: only the sectors looked at are touched,
    // however large the cabinets it carries.
    // Opened as a regular file only (no link at its name, no FIFO or device
    // to wait on), through the same layer as every other file the engine
    // reads.
    refused = false;
    QString reason;
    const int fd = sandboxfs::OpenFileInItsFolder(path, O_RDONLY, &reason);
    if (fd < 0) {
        refused = true;
        *why = QStringLiteral("the package cannot be read: %1").arg(reason);
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        refused = true;
        *why = QStringLiteral("the package cannot be read");
        return false;
    }
    uchar *mapped = file.size() > 0 ? file.map(0, file.size()) : nullptr;
    if (!mapped) {
        *why = QStringLiteral("the package cannot be read");
        return false;
    }
    bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), qsizetype(file.size()));
    static const uchar signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (bytes.size() < 512 || memcmp(bytes.constData(), signature, sizeof signature) != 0) {
        *why = QStringLiteral("the file is not a package storage");
        return false;
    }
    sectorShift = le16(bytes, 0x1E);
    miniShift = le16(bytes, 0x20);
    if ((sectorShift != 9 && sectorShift != 12) || miniShift != 6) {
        *why = QStringLiteral("the storage's sector sizes are damaged");
        return false;
    }
    miniCutoff = le32(bytes, 0x38);
    const qint64 sectorSize = qint64(1) << sectorShift;
    const qint64 sectorCount = (bytes.size() - 512 + sectorSize - 1) / sectorSize;

    // The allocation table: its sectors from the header's list, then the
    // extension sectors.
    QList<quint32> fatSectors;
    const quint32 fatCount = le32(bytes, 0x2C);
    if (fatCount > quint32(sectorCount)) {
        *why = QStringLiteral("the storage's allocation table is damaged");
        return false;
    }
    for (quint32 i = 0; i < fatCount && i < 109; ++i)
        fatSectors << le32(bytes, 0x4C + 4 * i);
    quint32 dif = le32(bytes, 0x44);
    for (qint64 steps = 0; quint32(fatSectors.size()) < fatCount; ++steps) {
        if (dif >= quint32(sectorCount) || steps > sectorCount) {
            *why = QStringLiteral("the storage's allocation table is damaged");
            return false;
        }
        const qint64 at = 512 + qint64(dif) * sectorSize;
        for (qint64 k = 0; k < sectorSize / 4 - 1 && quint32(fatSectors.size()) < fatCount; ++k)
            fatSectors << le32(bytes, at + 4 * k);
        dif = le32(bytes, at + sectorSize - 4);
    }
    fat.clear();
    for (const quint32 s : fatSectors) {
        if (s >= quint32(sectorCount)) {
            *why = QStringLiteral("the storage's allocation table is damaged");
            return false;
        }
        const qint64 at = 512 + qint64(s) * sectorSize;
        for (qint64 k = 0; k < sectorSize / 4; ++k)
            fat << le32(bytes, at + 4 * k);
    }

    // The directory: its entries, then the tree that links them. Only the
    // tree says which entries belong to the package; an entry the walk
    // reaches twice is a loop, which no reader may follow.
    QList<quint32> dirSectors;
    if (!walk(fat, le32(bytes, 0x30), sectorCount + 1, &dirSectors)) {
        *why = QStringLiteral("the storage's directory is damaged");
        return false;
    }
    QList<qint64> entries;
    for (const quint32 s : dirSectors) {
        const qint64 base = 512 + qint64(s) * sectorSize;
        for (qint64 e = base; e + 128 <= base + sectorSize && e + 128 <= bytes.size(); e += 128)
            entries << e;
    }
    streams.clear();
    storages.clear();
    treeDamage.clear();
    QList<Entry> everyStream; // in the root storage and in the storages below it
    Entry root;
    const bool haveRoot = !entries.isEmpty() && uchar(bytes.at(entries.first() + 66)) == 5;
    if (haveRoot) {
        root.start = le32(bytes, entries.first() + 116);
        root.size = sectorShift == 12 ? (quint64(le32(bytes, entries.first() + 124)) << 32
                                         | le32(bytes, entries.first() + 120))
                                      : le32(bytes, entries.first() + 120);
        QList<bool> seen(entries.size(), false);
        seen[0] = true;
        // (entry, whether it lies directly in the root storage)
        QList<QPair<quint32, bool>> pending = {{le32(bytes, entries.first() + 76), true}};
        while (!pending.isEmpty() && treeDamage.isEmpty()) {
            const auto [id, inRoot] = pending.takeLast();
            if (id == 0xFFFFFFFFu)
                continue;
            if (id >= quint32(entries.size())) {
                treeDamage = QStringLiteral("the storage's directory tree refers to entry %1 of %2")
                                 .arg(id)
                                 .arg(entries.size());
                break;
            }
            if (seen[int(id)]) {
                treeDamage = QStringLiteral("the storage's directory tree loops (entry %1 is reached twice)").arg(id);
                break;
            }
            seen[int(id)] = true;
            const qint64 e = entries[int(id)];
            const int type = uchar(bytes.at(e + 66));
            const int nameBytes = le16(bytes, e + 64);
            if (type != 1 && type != 2) {
                treeDamage = QStringLiteral("the storage's directory entry %1 has the type %2, neither a stream "
                                            "nor a storage")
                                 .arg(id)
                                 .arg(type);
                break;
            }
            if (nameBytes < 4 || nameBytes > 64 || nameBytes % 2 != 0 || le16(bytes, e + nameBytes - 2) != 0) {
                treeDamage = QStringLiteral("the name of the storage's directory entry %1 is damaged (it declares "
                                            "%2 bytes)")
                                 .arg(id)
                                 .arg(nameBytes);
                break;
            }
            pending.append({le32(bytes, e + 68), inRoot});
            pending.append({le32(bytes, e + 72), inRoot});
            if (type == 1)
                pending.append({le32(bytes, e + 76), false});
            Entry entry;
            entry.start = le32(bytes, e + 116);
            entry.size = sectorShift == 12 ? (quint64(le32(bytes, e + 124)) << 32 | le32(bytes, e + 120))
                                           : le32(bytes, e + 120);
            if (type == 2)
                everyStream << entry;
            if (!inRoot)
                continue;
            const QString name = decodeName(QString::fromUtf16(
                reinterpret_cast<const char16_t *>(bytes.constData() + e), nameBytes / 2 - 1));
            if (type == 1) {
                storages << name;
                continue;
            }
            streams.insert(name, entry);
        }
        if (!treeDamage.isEmpty()) {
            *why = treeDamage;
            return false;
        }
    }
    if (!haveRoot) {
        *why = QStringLiteral("the storage has no root entry");
        return false;
    }
    miniStream.clear();
    miniFat.clear();
    QString detail;
    if (root.size > 0 && !chain(root.start, root.size, &miniStream, &detail)) {
        *why = QStringLiteral("the storage's small streams do not read whole: %1").arg(detail);
        return false;
    }
    const quint32 miniFatCount = le32(bytes, 0x40);
    if (miniFatCount > 0) {
        QByteArray table;
        if (miniFatCount > quint32(sectorCount)
            || !chain(le32(bytes, 0x3C), quint64(miniFatCount) * quint64(sectorSize), &table, &detail)) {
            *why = QStringLiteral("the storage's small-stream table is damaged");
            return false;
        }
        for (qint64 k = 0; k + 4 <= table.size(); k += 4)
            miniFat << le32(table, k);
    }

    // Sectors in use that nothing owns. Each chain is followed to its end
    // (a writer may keep more sectors than the length needs).
    const auto mark = [](const QList<quint32> &table, quint32 start, QList<bool> *owned) {
        QList<quint32> sectors;
        walk(table, start, table.size(), &sectors);
        for (const quint32 s : sectors)
            (*owned)[int(s)] = true;
    };
    QList<bool> owned(fat.size(), false);
    mark(fat, le32(bytes, 0x30), &owned);
    if (root.size > 0)
        mark(fat, root.start, &owned);
    if (miniFatCount > 0)
        mark(fat, le32(bytes, 0x3C), &owned);
    QList<bool> miniOwned(miniFat.size(), false);
    for (const Entry &e : everyStream)
        if (e.size >= miniCutoff)
            mark(fat, e.start, &owned);
        else if (e.size > 0)
            mark(miniFat, e.start, &miniOwned);
    unowned = 0;
    for (int s = 0; s < fat.size() && s < sectorCount; ++s)
        if ((fat[s] < kLastRegular || fat[s] == kEndOfChain) && !owned[s])
            ++unowned;
    const qint64 miniSectors = qint64(miniStream.size()) >> miniShift;
    for (int s = 0; s < miniFat.size() && s < miniSectors; ++s)
        if ((miniFat[s] < kLastRegular || miniFat[s] == kEndOfChain) && !miniOwned[s])
            ++unowned;
    return true;
}

// Gathers `size` bytes of a chain of `table` whose sectors of 2^shift bytes
// lie in `source` from `base` on; `past` says where a sector beyond the
// source lies. Without `out` the chain is only followed and its sectors held
// against the source's end, none of its bytes read: a stream of any size
// (a cabinet) is checked without being touched or copied.
static bool gather(const QList<quint32> &table, const char *source, qint64 sourceSize, qint64 base, int shift,
            quint32 start, quint64 size, const QString &past, QByteArray *out, QString *why)
{
    const qint64 sectorSize = qint64(1) << shift;
    const qint64 needed = qint64((size + quint64(sectorSize) - 1) / quint64(sectorSize));
    if (out)
        out->reserve(qsizetype(size));
    // A broken chain is said before a sector past the end, wherever each is.
    bool beyond = false;
    qint64 count = 0;
    for (quint32 s = start; s != kEndOfChain && count < needed; s = table[int(s)], ++count) {
        if (s >= kLastRegular || s >= quint32(table.size()) || count >= table.size())
            break;
        const qint64 at = base + qint64(s) * sectorSize;
        const qint64 take = qMin<qint64>(sectorSize, qint64(size) - count * sectorSize);
        beyond = beyond || at + take > sourceSize;
        if (out && !beyond)
            out->append(source + at, qsizetype(take));
    }
    if (count < needed) {
        *why = QStringLiteral("its sector chain is broken before %1 bytes").arg(size);
        return false;
    }
    if (beyond) {
        *why = QStringLiteral("its sectors lie past the end of %1").arg(past);
        return false;
    }
    return true;
}

bool PackageStorage::chain(quint32 start, quint64 size, QByteArray *out, QString *why) const
{
    if (out)
        out->clear();
    if (size == 0)
        return true;
    if (size > quint64(bytes.size())) {
        *why = QStringLiteral("it declares %1 bytes in a file of %2").arg(size).arg(bytes.size());
        return false;
    }
    return gather(fat, bytes.constData(), bytes.size(), 512, sectorShift, start, size, QStringLiteral("the file"),
                  out, why);
}

bool PackageStorage::miniChain(quint32 start, quint64 size, QByteArray *out, QString *why) const
{
    if (out)
        out->clear();
    if (size == 0)
        return true;
    return gather(miniFat, miniStream.constData(), miniStream.size(), 0, miniShift, start, size,
                  QStringLiteral("the small streams"), out, why);
}

PackageStorage::Result PackageStorage::read(const QString &name, QByteArray *data, QString *why) const
{
    const auto it = streams.find(name);
    if (it == streams.end())
        return Missing;
    const bool ok = it->size < miniCutoff ? miniChain(it->start, it->size, data, why)
                                          : chain(it->start, it->size, data, why);
    return ok ? Whole : Damaged;
}

qint64 PackageStorage::declaredSize(const QString &name) const
{
    const auto it = streams.find(name);
    return it == streams.end() ? -1 : qint64(it->size);
}

QString PackageStorage::firstDamage() const
{
    QStringList names = streams.keys();
    names.sort();
    for (const QString &name : names) {
        QString why;
        if (read(name, nullptr, &why) == Damaged)
            return name.startsWith(QLatin1Char('!'))
                ? QStringLiteral("the table %1 does not read whole: %2").arg(name.mid(1), why)
                : QStringLiteral("the stream %1 does not read whole: %2").arg(name, why);
    }
    return QString();
}

} // namespace winmsi
