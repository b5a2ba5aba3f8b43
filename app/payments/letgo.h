#ifndef LETGO_H
#define LETGO_H

#include <QtConcurrent>

#include <malloc.h>

#include <atomic>
#include <type_traits>
#include <utility>

// Whether the memory of a value let go is given back to the system, or only
// freed for the process to use again.
enum class HeapBack
{
    Give,
    Keep
};

// What gives the heap's free pages back to the system (a test puts its own
// in place), and how many values are still being let go: the pages are
// given back once the last of them is freed, never before it.
namespace letgo
{
inline void TrimHeap()
{
    malloc_trim(0);
}
inline std::atomic<void (*)()> giveBack{&TrimHeap};
inline std::atomic<int> pending{0};
inline std::atomic<bool> asked{false};

inline void GiveBackIfAsked()
{
    if (pending.load() == 0 && asked.exchange(false))
        giveBack.load()();
}
} // namespace letgo

// Lets go of a large value (a year's report, a journal's rows) off the
// window's thread: freeing a million rows one by one takes the window a
// third of a second. The heap's free pages are then given back to the
// system, so a closed report's memory is not kept by the process. Giving
// them back holds the heap of the window's thread while it runs (some
// hundreds of milliseconds after a year's report, during which the window
// waits for any memory it asks for): a value whose memory is about to be
// taken again at once (a read replaced by a newer one) is only freed.
template <typename T>
void LetGoOffThread(T&& value, HeapBack heap = HeapBack::Give)
{
    using Held = std::decay_t<T>;
    ++letgo::pending;
    QThreadPool::globalInstance()->start([held = Held(std::forward<T>(value)), heap]() mutable {
        { const Held gone = std::move(held); }
        if (heap == HeapBack::Give)
            letgo::giveBack.load()();
        --letgo::pending;
        letgo::GiveBackIfAsked();
    });
}

// Gives the heap's free pages back to the system, off the window's thread,
// once every value being let go is freed: once a year's rows are gone and a
// short period is shown in their place, the memory they took is no longer
// kept by the process.
inline void GiveHeapBackOffThread()
{
    letgo::asked = true;
    QThreadPool::globalInstance()->start([]() { letgo::GiveBackIfAsked(); });
}

#endif // LETGO_H
