/*
 * Keeps a process-wide set of the DataFolderLock objects whose Take succeeded, guarded by one
 * mutex, so the static queries can answer for every lock this process holds. An object leaves the
 * set when destroyed, before its lock is released.
 */
#include "DataFolderLock.h"

#include <QDir>
#include <QMutex>
#include <QSet>

const QString DataFolderLock::kFileName = QStringLiteral("kestrum.lock");

namespace {

// The locks this process holds (a process may start the program's window
// more than once: its tests do).
QMutex g_heldMutex;
QSet<const DataFolderLock*> g_held;

} // namespace

DataFolderLock::DataFolderLock(const QString& dataDir) : lock(QDir(dataDir).absoluteFilePath(kFileName))
{
}

DataFolderLock::~DataFolderLock()
{
    {
        QMutexLocker locked(&g_heldMutex);
        g_held.remove(this);
    }
    lock.Release();
}

DataFolderLock::Result DataFolderLock::Take()
{
    const Result result = lock.Take();
    if (result == Result::Taken) {
        QMutexLocker locked(&g_heldMutex);
        g_held.insert(this);
    }
    return result;
}

bool DataFolderLock::HeldByThisProcess()
{
    QMutexLocker locked(&g_heldMutex);
    return !g_held.isEmpty();
}

QString DataFolderLock::Lost()
{
    QMutexLocker locked(&g_heldMutex);
    // Returns the first non-empty reason found. QSet order is unspecified, so when several locks
    // are lost, which reason comes back is not fixed.
    for (const DataFolderLock* held : std::as_const(g_held)) {
        const QString reason = held->LostReason();
        if (!reason.isEmpty())
            return reason;
    }
    return QString();
}
