#ifndef PERIODCOUNTER_H
#define PERIODCOUNTER_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "common/records.h"
#include "periodslices.h"

// Counts the payments stored in an encashment period (by the period recorded
// on each payment, never by its date: a clock set back leaves a payment in
// the period that stored it) in stretches of local ids between turns of the
// event loop, so that a period of a year counts without holding the window.
// Local ids never change and each stretch begins after the last, so every
// payment is counted once, in the state it had when its stretch was read.
//
// A count covers the ids stored when it began (payments stored later belong
// to the next count). Periods are counted one after another in the order
// they were asked for; one that fits in a turn is counted within the call.
// The smallest id found in a period is kept, so later counts of it start
// there: its later payments all have larger ids.
class PeriodCounter : public QObject
{
    Q_OBJECT

public:
    // Counts the payments of `period` whose ids lie in fromId..toId (both
    // included) into `counts`, and the smallest id counted into `firstId` (0
    // for none); false when it cannot be counted now (no core): the count is
    // then given up.
    using CountFn = std::function<bool(int period, qint64 fromId, qint64 toId, PaymentCounts* counts, qint64* firstId)>;
    // The smallest and largest id stored (0 and 0 when none).
    using BoundsFn = std::function<bool(qint64* first, qint64* last)>;
    using DoneFn = std::function<void(const PaymentCounts& counts)>;

    PeriodCounter(CountFn count, BoundsFn bounds, QObject* parent = nullptr);

    // Counts period `period` and calls `done` with the sum, unless `receiver`
    // has gone by then (the count is dropped without a call).
    void Count(int period, QObject* receiver, DoneFn done);
    // Counts running or waiting for their turn.
    int Waiting() const { return int(queue.jobs.size()); }
    bool Busy() const { return !queue.jobs.isEmpty(); }
    // The longest a turn goes on counting (0: one stretch a turn).
    void SetTurnMs(int milliseconds) { turnMs = qMax(0, milliseconds); }
    // Ids per stretch, fixed (tests); 0: as many as about 10 ms of reading.
    void SetStretchIds(qint64 ids) { fixedIds = qMax<qint64>(0, ids); }
    // Where the counter reads the time in milliseconds from any fixed start
    // (a monotonic clock by default).
    void SetTimeSource(std::function<qint64()> msNow);
    // Turns taken by the counts so far (tests).
    int Turns() const { return turns; }

private:
    struct Job
    {
        int period = -1;
        bool started = false;
        qint64 next = 0;  // the first id not counted
        qint64 last = 0;  // the last id to count
        qint64 firstFound = 0;
        PaymentCounts sum;
        QPointer<QObject> receiver;
        DoneFn done;
    };

    void Continue();
    // Reads one stretch of the job; false when the store could not count.
    bool Step(Job* job);

    CountFn count;
    BoundsFn bounds;
    CountQueue<Job> queue;
    QHash<int, qint64> periodStarts;
    int turnMs = 25;
    qint64 fixedIds = 0;
    qint64 ids = 4096;
    int turns = 0;
};

#endif // PERIODCOUNTER_H
