/*
 * Notes the calls that wait for the disk by defining fsync, fdatasync, sync_file_range, syncfs and
 * sync in the program itself, each forwarding to the next definition that dlsym(RTLD_NEXT) finds.
 * Watch clears the list, records the calling thread and then raises the flag; every wrapper calls
 * Note first, which keeps "call file" only while the flag is up and only for that thread. Stop
 * lowers the flag and returns the list. The list is shared under a mutex; the flag is atomic so
 * the wrappers can test it without the lock.
 */
#include "syncwatch.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Read by wrappers on any thread, so atomic; the list itself stays behind the mutex.
std::atomic<bool> g_watching{false};
// Written by Watch before the flag is raised, so a wrapper that sees the flag up compares against
// this thread.
pthread_t g_thread;
QMutex g_mutex;
QStringList g_noted;

// The file behind a descriptor, as the system names it.
QString FileOf(int fd)
{
    // sync() passes -1 because it covers every file.
    if (fd < 0)
        return QStringLiteral("(all)");
    // /proc/self/fd/N is a link to the open file; an unresolved link gives an empty name.
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
}

void Note(const char* call, int fd)
{
    // Calls from other threads are skipped, so a test sees only the flushes its own thread caused.
    if (!g_watching.load() || !pthread_equal(pthread_self(), g_thread))
        return;
    const QString noted = QStringLiteral("%1 %2").arg(QLatin1String(call), FileOf(fd));
    QMutexLocker lock(&g_mutex);
    g_noted.append(noted);
}

// RTLD_NEXT skips these overrides and finds the next definition, the C library's; a missing symbol
// gives null.
template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace syncwatch {

void Watch()
{
    {
        QMutexLocker lock(&g_mutex);
        g_noted.clear();
    }
    // The thread is stored before the flag, so no call is noted against a stale thread.
    g_thread = pthread_self();
    g_watching.store(true);
}

QStringList Stop()
{
    // Lowered before taking the lock, so calls that come later are not added; the list is returned
    // by value.
    g_watching.store(false);
    QMutexLocker lock(&g_mutex);
    return g_noted;
}

} // namespace syncwatch

// Defined here over the C library's: every library of the process that
// calls them (SQLite's included) calls these, as the program exports them.
extern "C" {

int fsync(int fd)
{
    Note("fsync", fd);
    // Looked up once, on the first call; if the symbol is missing the wrapper returns -1 without
    // syncing.
    static const auto next = Next<int (*)(int)>("fsync");
    return next ? next(fd) : -1;
}

int fdatasync(int fd)
{
    Note("fdatasync", fd);
    static const auto next = Next<int (*)(int)>("fdatasync");
    return next ? next(fd) : -1;
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags)
{
    Note("sync_file_range", fd);
    static const auto next = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    return next ? next(fd, offset, bytes, flags) : -1;
}

int syncfs(int fd)
{
    Note("syncfs", fd);
    static const auto next = Next<int (*)(int)>("syncfs");
    return next ? next(fd) : -1;
}

void sync()
{
    // Noted as "(all)" by FileOf.
    Note("sync", -1);
    static const auto next = Next<void (*)()>("sync");
    if (next)
        next();
}

} // extern "C"
