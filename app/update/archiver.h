#ifndef KESTRUM_ARCHIVER_H
#define KESTRUM_ARCHIVER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "archiveentry.h"

// Reader of the update archive:
//   int32 LE index length L | index (records back to back) | blobs in index order
//   record: uint8 R (= name length + 5) | name (UTF-8, cut at the first zero) | int32 LE blob size S
//   blob:   uint32 BE uncompressed length | zlib stream (Qt's qCompress format)
// Everything is checked before anything is returned: an archive with one bad
// record, name or blob yields no entries at all.
class Archiver : public QObject
{
    Q_OBJECT

public:
    explicit Archiver(QObject* parent = nullptr);

    // Reads the file at path and unpacks it; empty when the file is missing,
    // unreadable, empty or invalid.
    QList<ArchiveEntry> Unpack(QString path);

    // Unpacks archive bytes already in memory (the bytes whose signature was
    // checked); empty when they are invalid.
    QList<ArchiveEntry> UnpackData(const QByteArray& archive);

    void SetLimits(const ArchiveLimits& limits);
    ArchiveLimits Limits() const;

    // Why the last Unpack/UnpackData returned nothing (English, for the log).
    QString LastError() const;

    // A name that stays inside its folder: not empty, not "." or "..",
    // no "/", "\" or "..", no control characters.
    static bool IsBareName(const QString& name);

    // The name as it may go into a log line: control characters as \xNN and
    // a backslash doubled, so that a refused name cannot forge log lines.
    static QString EscapedName(const QString& name);

private:
    QList<ArchiveEntry> Fail(const QString& error);
    bool Inflate(const char* blob, qint64 size, qint64 budget, QByteArray* out, QString* error) const;

    ArchiveLimits limits;
    QString lastError;
};

#endif // KESTRUM_ARCHIVER_H
