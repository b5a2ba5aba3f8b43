#ifndef LETGO_H
#define LETGO_H

#include <QtConcurrent>

#include <malloc.h>

#include <type_traits>
#include <utility>

// Whether the memory of a value let go is given back to the system, or only
// freed for the process to use again.
enum class HeapBack
{
    Give,
    Keep
};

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
    QThreadPool::globalInstance()->start([held = Held(std::forward<T>(value)), heap]() mutable {
        { const Held gone = std::move(held); }
        if (heap == HeapBack::Give)
            malloc_trim(0);
    });
}

#endif // LETGO_H
