#include "testresolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
std::condition_variable g_released;
// A waiter ends once this differs from the value it saw on entry, which also makes it ignore
// spurious wakeups.
long g_generation = 0;
int g_hanging = 0;
int g_asked = 0;
// Read under the lock as each hang starts, so a new bound only applies to later lookups; 30000
// gives a 30-second hang.
int g_hangBoundMs = 30000;

bool EndsWith(const char *name, const char *suffix)
{
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(suffix);
    // n > s needs at least one character before the suffix, so ".loop.test" alone does not match.
    // The comparison is case-sensitive.
    return n > s && std::strcmp(name + n - s, suffix) == 0;
}

using Resolve = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

Resolve RealResolve()
{
    // A function-local static, so the lookup runs once and thread-safely. RTLD_NEXT skips this
    // definition and finds the C library's.
    static const Resolve real = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

} // namespace

namespace peer::testresolver {

void SetHangBound(int milliseconds)
{
    const std::lock_guard<std::mutex> locker(g_lock);
    g_hangBoundMs = milliseconds;
}

int Hanging()
{
    const std::lock_guard<std::mutex> locker(g_lock);
    return g_hanging;
}

int Asked()
{
    const std::lock_guard<std::mutex> locker(g_lock);
    return g_asked;
}

void Release()
{
    {
        const std::lock_guard<std::mutex> locker(g_lock);
        ++g_generation;
    }
    // The notify comes after the lock is dropped, so woken waiters can take it at once; they see
    // the new generation in their predicate.
    g_released.notify_all();
}

} // namespace peer::testresolver

// The program's own definition comes before the C library's for every
// library the program loads.
extern "C" int getaddrinfo(const char *__restrict name, const char *__restrict service,
                           const struct addrinfo *__restrict hints, struct addrinfo **__restrict result)
{
    const Resolve real = RealResolve();
    if (!real)
        return EAI_SYSTEM;
    if (name && EndsWith(name, ".loop.test")) {
        {
            const std::lock_guard<std::mutex> locker(g_lock);
            ++g_asked;
        }
        // The literal goes through the real resolver with the caller's service and hints, so the
        // result is an ordinary list the caller frees as usual.
        return real("127.0.0.1", service, hints, result);
    }
    if (name && EndsWith(name, ".hang.test")) {
        std::unique_lock<std::mutex> locker(g_lock);
        ++g_asked;
        ++g_hanging;
        const long generation = g_generation;
        // wait_for releases the lock while waiting. Whether the lookup is released or runs out the
        // bound, it ends with EAI_NONAME and leaves result untouched.
        g_released.wait_for(locker, std::chrono::milliseconds(g_hangBoundMs),
                            [generation] { return g_generation != generation; });
        --g_hanging;
        return EAI_NONAME;
    }
    return real(name, service, hints, result);
}
