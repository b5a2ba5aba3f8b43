/*
 * Reads memory figures for this process from /proc/self, and resets its peak resident size.
 */
#include "processmemory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace peer {

qint64 ProcessMemory(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix)) {
            bool ok = false;
            // Example: the line "VmRSS:   2048 kB" gives 2048, returned as 2097152 bytes; a value
            // that is not a number gives -1.
            const qint64 kb = line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong(&ok);
            return ok ? kb * 1024 : -1;
        }
    }
    return -1;
}

bool ResetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // The kernel takes this write as resetting VmHWM; gives false when the file cannot be opened
    // for writing.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace peer
