#ifndef PERIODSLICES_H
#define PERIODSLICES_H

#include <QDateTime>
#include <QObject>
#include <QTimer>

// A long period walked in stretches of whole seconds (the store compares
// whole seconds, so no payment falls between two stretches or into two),
// earliest or latest first. Each stretch is as long as about 25 ms of
// reading, judged by how long the last one took and how many rows it held;
// a period is walked in at most about a thousand stretches however slowly
// the store answers.
class PeriodSlices
{
public:
    PeriodSlices() = default;
    PeriodSlices(const QDateTime& start, const QDateTime& end, bool latestFirst);

    static QDateTime WholeSecond(const QDateTime& dateTime);

    bool Done() const { return done; }
    // The stretch to read now, both ends included.
    QDateTime From() const;
    QDateTime To() const;
    // The stretch was read: `rows` rows in `ms` milliseconds.
    void Advance(int rows, qint64 ms);
    // The part of the period read, 0 to 1.
    double Progress() const;

private:
    QDateTime first;
    QDateTime last;
    QDateTime cursor;  // the first second not read, from the side reading starts
    bool latestFirst = false;
    qint64 seconds = 3600;
    qint64 shortest = 1;
    qint64 longest = 24 * 3600;
    bool done = true;
};

// Runs the next stretch of a long job at a later turn of the event loop,
// after the events and timers already due (a posted call of zero delay would
// run the stretches back to back, the window answering only every other
// turn).
template <typename Functor>
void RunNextTurn(QObject* context, Functor next)
{
    QTimer::singleShot(1, Qt::PreciseTimer, context, std::move(next));
}

#endif // PERIODSLICES_H
