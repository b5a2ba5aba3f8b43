#include "DataFolderLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMutex>
#include <QSet>
#include <QSysInfo>

const QString DataFolderLock::kFileName = QStringLiteral("kestrum.lock");

namespace {

// The lock files this process holds (a process may start the program's
// window more than once, its tests do).
QMutex g_heldMutex;
QSet<QString> g_held;

} // namespace

DataFolderLock::DataFolderLock(const QString& dataDir)
    : path(QDir(dataDir).absoluteFilePath(kFileName)), lock(std::make_unique<QLockFile>(path))
{
    // Held for the program's life: never taken over because it is old. A lock
    // whose process ended on this machine is taken over (QLockFile checks
    // the process it names).
    lock->setStaleLockTime(0);
}

DataFolderLock::~DataFolderLock()
{
    if (lock->isLocked()) {
        lock->unlock();
        QMutexLocker locked(&g_heldMutex);
        g_held.remove(path);
    }
}

DataFolderLock::Result DataFolderLock::Take()
{
    holderWorkstation.clear();
    holderProcess = 0;
    error.clear();
    if (lock->isLocked())
        return Result::Taken;
    QMutexLocker locked(&g_heldMutex);
    bool taken = lock->tryLock(0);
    if (!taken && lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        if (lock->getLockInfo(&pid, &host, &application)) {
            holderWorkstation = host;
            holderProcess = pid;
        }
        // A lock naming this very process that no object of it holds was
        // left by the program this process was before it started itself
        // anew (exec keeps the process id).
        if (pid == QCoreApplication::applicationPid() && host == QSysInfo::machineHostName() && !g_held.contains(path)
            && lock->removeStaleLockFile())
            taken = lock->tryLock(0);
        if (!taken)
            return Result::HeldElsewhere;
    }
    if (taken) {
        holderWorkstation.clear();
        holderProcess = 0;
        g_held.insert(path);
        // The data folder's files are the owner's alone.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return Result::Taken;
    }
    error = lock->error() == QLockFile::PermissionError
                ? QStringLiteral("нет прав на создание файла %1").arg(QDir::toNativeSeparators(path))
                : QStringLiteral("файл %1 не может быть создан").arg(QDir::toNativeSeparators(path));
    return Result::Failed;
}

bool DataFolderLock::IsHeld() const
{
    return lock->isLocked();
}

bool DataFolderLock::HeldByThisProcess()
{
    QMutexLocker locked(&g_heldMutex);
    return !g_held.isEmpty();
}
