#ifndef KESTRUM_ARCHIVEENTRY_H
#define KESTRUM_ARCHIVEENTRY_H

#include <QByteArray>
#include <QList>
#include <QString>

// One entry of an update archive: its bare file name and its uncompressed content.
struct ArchiveEntry
{
    QString name;
    QByteArray data;
};

// Caps that keep a hostile or broken archive from exhausting memory
// (a few bytes of zlib can claim gigabytes). The defaults are far above any
// real update of the program and its plug-ins (the program is about 3 MB),
// and keep an archive at the caps to about a second and under 256 MB held.
struct ArchiveLimits
{
    qint64 maxArchiveBytes = 64LL * 1024 * 1024;  // the archive file itself
    qint64 maxEntryBytes = 64LL * 1024 * 1024;    // one entry, uncompressed
    qint64 maxTotalBytes = 128LL * 1024 * 1024;   // all entries, uncompressed
    int maxEntries = 1024;
};

#endif // KESTRUM_ARCHIVEENTRY_H
