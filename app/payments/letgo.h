#ifndef LETGO_H
#define LETGO_H

#include <QList>
#include <QThread>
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

// Letting go of a large value a portion at a time (see LetGoOffThread). A
// type whose memory is mostly a list of rows gives an overload of LetGoShed
// that frees at most `count` rows and tells whether any are left; any other
// value goes at once.
template <typename T>
bool LetGoShed(T& value, qsizetype)
{
    value = T();
    return false;
}

// The rows from the end; a list others still share frees nothing here, so it
// is only dropped.
template <typename E>
bool LetGoShed(QList<E>& list, qsizetype count)
{
    if (list.isEmpty() || !list.isDetached()) {
        list = QList<E>();
        return false;
    }
    if (list.size() <= count) {
        list = QList<E>();
        return false;
    }
    list.resize(list.size() - count);
    return true;
}

// Pieces of rows, the last piece first, `count` rows in all.
template <typename E>
bool LetGoShed(QList<QList<E>>& pieces, qsizetype count)
{
    if (!pieces.isDetached()) {
        pieces = QList<QList<E>>();
        return false;
    }
    qsizetype left = count;
    while (!pieces.isEmpty() && left > 0) {
        QList<E>& last = pieces.last();
        const qsizetype size = last.size();
        if (LetGoShed(last, left)) {
            left = 0;
        } else {
            left -= qMax<qsizetype>(size, 1);
            pieces.removeLast();
        }
    }
    if (pieces.isEmpty()) {
        pieces = QList<QList<E>>();
        return false;
    }
    return true;
}

namespace LetGoDetail {
// Rows freed between two trims of the heap.
constexpr qsizetype kPortionRows = 16384;
}

// Lets go of a large value (a year's report, a journal's rows) off the
// window's thread: freeing a million rows one by one takes the window a
// third of a second. The heap's free pages are then given back to the
// system, so a closed report's memory is not kept by the process.
//
// Giving pages back holds each heap while it is trimmed, and the rows were
// mostly made on the window's thread, so their memory is in the heap the
// window's thread allocates from: trimmed in one piece after a year's rows
// it held the window for most of a second. The rows are therefore freed a
// portion at a time, each followed by a trim, so every trim gives back only
// what the last portion freed and holds the heap a short while. A value
// whose memory is about to be taken again at once (a read replaced by a
// newer one) is only freed.
template <typename T>
void LetGoOffThread(T&& value, HeapBack heap = HeapBack::Give)
{
    using Held = std::decay_t<T>;
    QThreadPool::globalInstance()->start([held = Held(std::forward<T>(value)), heap]() mutable {
        if (heap == HeapBack::Keep) {
            const Held gone = std::move(held);
            return;
        }
        while (LetGoShed(held, LetGoDetail::kPortionRows)) {
            malloc_trim(0);
            // The window's thread takes the heap between two portions.
            QThread::msleep(2);
        }
        malloc_trim(0);
    });
}

#endif // LETGO_H
