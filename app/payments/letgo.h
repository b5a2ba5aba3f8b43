#ifndef LETGO_H
#define LETGO_H

#include <QtConcurrent>

#include <QSemaphore>

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// The free top of the heap of the thread that calls it, taken in pieces so
// that giving the heap back reaches it. A heap other than the window's gives
// back its free top only when that top reaches the C library's trim
// threshold, which rises by itself with the large blocks freed (up to
// 64 MB), and malloc_trim shrinks the window's heap's top only (it gives
// back the free blocks between blocks in use, in every heap): after a
// year's rows were freed, the pool's and the reading threads' heaps kept
// some 10 MB each. No setting of the C library is changed: the pieces are
// blocks like any other. Pieces below the least size from which the C
// library maps a block apart (128 KB) come from the thread's own heap: its
// free blocks first, then its top, then the heap grown up to its most
// (64 MB); the taking stops at the first piece of the heap started after
// that (heaps are aligned to that size), or at 512 MB in all. All but the last are freed at once: free
// blocks kept apart from the top by the last, which giving the heap back
// gives back whole. The last is freed after that (Give), and the top it
// joins is no longer resident.
class HeapTop
{
public:
    void Take()
    {
        while (taken < int(pieces.size())) {
            void* piece = malloc(kPiece);
            if (!piece)
                break;
            pieces[size_t(taken++)] = piece;
            // The first piece of a heap started anew, right after one at
            // the end of a full heap: the top before it is taken.
            if (taken > 1 && Offset(piece) < kPiece && Offset(pieces[size_t(taken - 2)]) > kHeapMost - 3 * kPiece)
                break;
        }
        for (int i = 0; i + 1 < taken; ++i)
            free(pieces[size_t(i)]);
    }
    void Give()
    {
        if (taken > 0)
            free(pieces[size_t(taken - 1)]);
        taken = 0;
    }
    ~HeapTop() { Give(); }

private:
    static constexpr size_t kPiece = 120 * 1024;
    static constexpr quintptr kHeapMost = 64 * 1024 * 1024;
    static quintptr Offset(void* piece) { return reinterpret_cast<quintptr>(piece) & (kHeapMost - 1); }
    std::array<void*, 8 * kHeapMost / kPiece> pieces{};
    int taken = 0;
};

// How many threads of their own take the heaps that threads which have
// ended left free (the journal's reading threads, four at most): a thread
// started takes such a heap first.
inline constexpr int kLeftHeaps = 4;

// The free tops of the threads' heaps given back with the heap (giveBack,
// run once): each idle thread of the global pool, and threads of their own
// for the heaps left by threads that ended, take their heap's top (HeapTop)
// while all of them are held together (so that no thread takes two turns),
// then the heap is given back, then each lets its last piece go. A pool
// thread busy at the start is left as it is; one that comes too late (a
// second at most is waited for) takes nothing. The calling thread (the
// pool's) takes its own.
inline void TrimThreadTops()
{
    struct Meeting
    {
        int expected = 0;
        std::mutex mutex;
        std::condition_variable met;
        int arrived = 0;
        bool over = false;
        int going = 0;
        QSemaphore taken;
        QSemaphore given;
        // Waits for the others; false when the heap is being given back
        // already (this thread came too late to take its top).
        bool Meet()
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (++arrived == expected)
                met.notify_all();
            met.wait_for(lock, std::chrono::seconds(1), [this]() { return arrived >= expected || over; });
            if (over)
                return false;
            ++going;
            return true;
        }
        // No thread takes its top from now on: how many did.
        int Close()
        {
            const std::lock_guard<std::mutex> lock(mutex);
            over = true;
            met.notify_all();
            return going;
        }
    };
    QThreadPool* pool = QThreadPool::globalInstance();
    const int poolOthers = qMax(0, pool->maxThreadCount() - pool->activeThreadCount());
    const auto meeting = std::make_shared<Meeting>();
    meeting->expected = poolOthers + kLeftHeaps + 1;
    const auto takeTop = [meeting]() {
        if (!meeting->Meet())
            return;
        HeapTop top;
        top.Take();
        meeting->taken.release();
        meeting->given.tryAcquire(1, 1000);
    };
    for (int i = 0; i < poolOthers; ++i)
        pool->start(takeTop);
    std::vector<std::thread> own;
    for (int i = 0; i < kLeftHeaps; ++i) {
        try {
            own.emplace_back(takeTop);
        } catch (const std::system_error&) {
            break;
        }
    }
    HeapTop top;
    if (meeting->Meet())
        top.Take();
    const int going = meeting->Close() - 1;
    meeting->taken.tryAcquire(going, 1000);
    giveBack.load()();
    meeting->given.release(going);
    top.Give();
    for (std::thread& thread : own)
        thread.join();
}
// Gives back the heap and the threads' heaps' tops (a test puts its own in
// place).
inline std::atomic<void (*)()> giveTopsBack{&TrimThreadTops};

inline void GiveBackIfAsked()
{
    if (pending.load() == 0 && asked.exchange(false))
        giveTopsBack.load()();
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
// once every value being let go is freed, the free tops of the threads'
// heaps included: once a year's rows are gone and a short period is shown
// in their place, the memory they took is no longer kept by the process.
inline void GiveHeapBackOffThread()
{
    letgo::asked = true;
    QThreadPool::globalInstance()->start([]() { letgo::GiveBackIfAsked(); });
}

#endif // LETGO_H
