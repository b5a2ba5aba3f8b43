#ifndef LARGEPAGES_H
#define LARGEPAGES_H

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

// Asks the system to back a large block that the window fills bit by bit
// (room made for a year's rows) with large pages. Each page a program touches
// first costs the system a fault, which on a virtual machine takes tens of
// microseconds: a year's rows in small pages are some fourteen thousand of
// them, in large ones a few dozen. Only the whole large pages inside the
// block are asked for; where the system has none to give, nothing changes.
inline void PreferLargePages(const void* data, std::size_t bytes)
{
    constexpr std::uintptr_t kLarge = std::uintptr_t(2) << 20;
    if (!data || bytes < 2 * kLarge)
        return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

#endif // LARGEPAGES_H
