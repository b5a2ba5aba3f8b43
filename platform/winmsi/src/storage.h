#ifndef WINMSI_STORAGE_H
#define WINMSI_STORAGE_H

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>

namespace winmsi {

// The compound file a package is kept in, read on its own (not through
// libmsi), so that the engine can tell a stream that reads whole from one
// that does not: libmsi takes a table stream it cannot read for an empty
// table. Streams are found by their decoded names ("!File" for the table
// File, "cab1.cab" for a plain stream).
class PackageStorage {
public:
    enum Result { Missing, Whole, Damaged };

    // False with the reason when the file is not a compound file whose
    // header, allocation tables and directory read whole.
    bool open(const QString &path, QString *why);
    // The bytes of a stream; Damaged (with the reason) when its sector chain
    // is broken or shorter than the size its directory entry declares.
    // Without `data` only whether it reads whole: none of its bytes are read.
    Result read(const QString &name, QByteArray *data, QString *why) const;
    // Why the first stream that does not read whole fails ("the table File
    // does not read whole: ..."); empty when every stream reads whole. Only
    // the chains are followed: no stream is read or held in memory.
    QString firstDamage() const;
    // Why the directory tree does not hold together (a loop, an entry out of
    // range, an entry of no known type or with a damaged name); empty when it
    // does. open() fails with it too.
    QString directoryDamage() const { return treeDamage; }
    // Whether open() failed because the file could not be opened at all (it
    // is missing, a link, a FIFO, a device...), rather than read.
    bool fileRefused() const { return refused; }
    // The streams and the storages directly in the package's root storage, by
    // decoded name, and the length a stream's entry declares (-1 without it).
    QStringList streamNames() const { return streams.keys(); }
    const QStringList &storageNames() const { return storages; }
    qint64 declaredSize(const QString &name) const;
    // How many sectors (and small-stream sectors) the allocation tables mark
    // as in use that no entry of the directory tree owns: what a stream
    // whose entry is lost leaves behind. Writers free what they delete, and
    // the package library rewrites a package whole on every edit.
    qint64 unownedSectors() const { return unowned; }

private:
    struct Entry {
        quint32 start = 0;
        quint64 size = 0;
    };
    bool chain(quint32 start, quint64 size, QByteArray *out, QString *why) const;
    bool miniChain(quint32 start, quint64 size, QByteArray *out, QString *why) const;

    QFile file;
    // The mapped file, only ever read (at(), constData()): a non-const
    // operator[] would copy the whole file, cabinets and all, into memory.
    QByteArray bytes;
    int sectorShift = 9;
    int miniShift = 6;
    quint32 miniCutoff = 4096;
    QList<quint32> fat;
    QList<quint32> miniFat;
    QByteArray miniStream;
    QHash<QString, Entry> streams;
    QStringList storages;
    QString treeDamage;
    bool refused = false;
    qint64 unowned = 0;
};

} // namespace winmsi

#endif
