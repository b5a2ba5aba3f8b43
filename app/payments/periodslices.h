#ifndef PERIODSLICES_H
#define PERIODSLICES_H

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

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

// A queue of counts taken a stretch at a time between turns of the event
// loop (PaymentCounter, PeriodCounter): the jobs are counted one after
// another in the order they were asked for. `Job` has a `receiver` (a
// QPointer: a job whose receiver has gone is dropped without a call).
template <typename Job>
struct CountQueue
{
    QList<std::shared_ptr<Job>> jobs;
    bool running = false;
    bool scheduled = false;
    std::function<qint64()> now = MonotonicMs();

    // A monotonic clock in milliseconds from any fixed start.
    static std::function<qint64()> MonotonicMs()
    {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        return [clock]() { return clock->elapsed(); };
    }

    // Adds a job; counted at once when nothing else counts or waits.
    template <typename Again>
    void Add(std::shared_ptr<Job> job, Again again)
    {
        jobs.append(std::move(job));
        if (jobs.size() == 1 && !running)
            again();
    }

    // One turn: `step(job, &counted)` counts a stretch of the first job and
    // says whether the job is done (`counted`: false when it could not be
    // counted, which gives the job up); `end(job, counted)` is called for a
    // job done or given up, and may add more jobs, which this turn goes on
    // with. At least one stretch a turn, more while `turnMs` lasts; what is
    // left is asked for at a later turn through `again`.
    template <typename Step, typename End, typename Again>
    void Turn(QObject* context, int turnMs, Step step, End end, Again again)
    {
        scheduled = false;
        running = true;
        const qint64 turnStart = now();
        bool first = true;
        while (!jobs.isEmpty()) {
            std::shared_ptr<Job> job = jobs.first();
            if (!job->receiver) {
                jobs.removeFirst();
                continue;
            }
            if (!first && now() - turnStart >= turnMs)
                break;
            first = false;
            bool counted = true;
            const bool done = step(job.get(), &counted);
            if (!counted || done) {
                jobs.removeFirst();
                end(job.get(), counted);
            }
        }
        running = false;
        if (!jobs.isEmpty() && !scheduled) {
            scheduled = true;
            RunNextTurn(context, std::move(again));
        }
    }
};

#endif // PERIODSLICES_H
