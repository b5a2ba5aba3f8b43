#ifndef LETGO_H
#define LETGO_H

#include <QtConcurrent>

#include <malloc.h>

#include <type_traits>
#include <utility>

// Lets go of a large value (a year's report, a journal's rows) off the
// window's thread: freeing a million rows one by one takes the window a
// third of a second. The heap's free pages are then given back to the
// system, so a closed report's memory is not kept by the process.
template <typename T>
void LetGoOffThread(T&& value)
{
    using Held = std::decay_t<T>;
    QThreadPool::globalInstance()->start([held = Held(std::forward<T>(value))]() mutable {
        { const Held gone = std::move(held); }
        malloc_trim(0);
    });
}

#endif // LETGO_H
