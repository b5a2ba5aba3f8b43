#ifndef PAYMENTCOUNTER_H
#define PAYMENTCOUNTER_H

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "common/records.h"
#include "periodslices.h"

// Counts the payments of a period (ITavCore::CountPayments) in stretches of
// whole seconds between turns of the event loop: a period of a year counts
// without holding the window. The store compares whole seconds and the
// stretches neither overlap nor leave gaps, so the counts of the stretches
// add up to the count of the whole period.
//
// Periods are counted one after another in the order they were asked for, so
// the documents built from the counts are queued in that order too. A period
// asked for while nothing counts and that fits in one turn (one stretch at
// least, an hour or less always) is counted within the call.
class PaymentCounter : public QObject
{
    Q_OBJECT

public:
    // Counts one stretch (both ends included) into `counts`; false when it
    // cannot be counted now (no core): the period is then given up.
    using CountFn = std::function<bool(const QDateTime& from, const QDateTime& to, PaymentCounts* counts)>;
    using DoneFn = std::function<void(const PaymentCounts& counts)>;

    explicit PaymentCounter(CountFn count, QObject* parent = nullptr);

    // Counts from..to and calls `done` with the sum, unless `receiver` has
    // gone by then (the period is dropped without a call).
    void Count(const QDateTime& from, const QDateTime& to, QObject* receiver, DoneFn done);
    // A period is being counted or waits for its turn.
    bool Busy() const { return !queue.jobs.isEmpty(); }
    // The longest a turn goes on counting (0: one stretch a turn).
    void SetTurnMs(int milliseconds) { turnMs = qMax(0, milliseconds); }
    // Where the counter reads the time in milliseconds from any fixed start
    // (a monotonic clock by default; tests give a store that is slow by a
    // clock of their own).
    void SetTimeSource(std::function<qint64()> msNow);

private:
    struct Job
    {
        PeriodSlices slices;
        PaymentCounts sum;
        QPointer<QObject> receiver;
        DoneFn done;
    };

    void Continue();

    CountFn count;
    CountQueue<Job> queue;
    int turnMs = 30;
};

#endif // PAYMENTCOUNTER_H
