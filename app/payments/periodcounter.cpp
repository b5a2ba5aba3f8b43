/*
 * Counts one period's payments a stretch of local ids at a time between event-loop turns. Count
 * queues a job, Continue runs a turn of the shared CountQueue, and each Step either reads the
 * store's id bounds (its first call) or counts the next stretch and retunes the stretch length
 * toward kStretchMs. When a job finishes, its smallest id found is kept in periodStarts so that
 * later counts of that period begin there, and done gets the sum if the receiver still exists.
 */
#include "periodcounter.h"

#include "periodslices.h"

namespace {

// About this long a stretch, whatever the machine and the rows' size.
constexpr qint64 kStretchMs = 10;
constexpr qint64 kFewestIds = 64;
constexpr qint64 kMostIds = qint64(1) << 22;

} // namespace

PeriodCounter::PeriodCounter(CountFn count, BoundsFn bounds, QObject* parent)
    : QObject(parent), count(std::move(count)), bounds(std::move(bounds))
{
}

void PeriodCounter::SetTimeSource(std::function<qint64()> msNow)
{
    // A null source falls back to a fresh monotonic clock, so queue.now is never left empty.
    queue.now = msNow ? std::move(msNow) : CountQueue<Job>::MonotonicMs();
}

void PeriodCounter::Count(int period, QObject* receiver, DoneFn done)
{
    auto job = std::make_shared<Job>();
    job->period = period;
    job->receiver = receiver;
    job->done = std::move(done);
    // Behind a count still running it waits for its turn.
    queue.Add(std::move(job), [this]() { Continue(); });
}

bool PeriodCounter::Step(Job* job)
{
    if (!job->started) {
        job->started = true;
        qint64 first = 0;
        qint64 last = 0;
        if (!bounds || !bounds(&first, &last))
            return false;
        // Starts at the period's known first id when it lies above the store's first; a period not
        // seen before starts at first.
        job->next = qMax(first, periodStarts.value(job->period, first));
        job->last = last;
        // Setting next past last makes the step lambda report the job done on this same call, with
        // an empty sum.
        if (last <= 0 || job->next > last)
            job->next = last + 1;  // nothing to count
        return true;
    }
    const qint64 span = fixedIds > 0 ? fixedIds : ids;
    const qint64 to = qMin(job->last, job->next + span - 1);
    const qint64 start = queue.now();
    PaymentCounts part;
    qint64 firstId = 0;
    if (!count || !count(job->period, job->next, to, &part, &firstId))
        return false;
    const qint64 ms = queue.now() - start;
    // Example: a 2 ms stretch doubles ids from 4096 to 8192, up to kMostIds; a 40 ms one scales it
    // by 10/40, from 4096 to 1024, but not below kFewestIds. The ms > 20 test keeps the division
    // off zero.
    if (ms < kStretchMs / 2)
        ids = qMin(ids * 2, kMostIds);
    else if (ms > kStretchMs * 2)
        ids = qMax(kFewestIds, ids * kStretchMs / ms);
    job->sum.all += part.all;
    job->sum.err += part.err;
    job->sum.fresh += part.fresh;
    if (firstId > 0 && (job->firstFound == 0 || firstId < job->firstFound))
        job->firstFound = firstId;
    job->next = to + 1;
    return true;
}

void PeriodCounter::Continue()
{
    ++turns;
    const auto step = [this](Job* job, bool* counted) {
        *counted = Step(job);
        return job->started && job->next > job->last;
    };
    // The receiver may ask for more from its call: that one is counted by
    // the same turn while it lasts.
    const auto end = [this](Job* job, bool counted) {
        // Only a finished count records its start and calls done; a count given up leaves
        // periodStarts unchanged and calls nothing.
        if (counted && job->firstFound > 0) {
            const qint64 known = periodStarts.value(job->period, 0);
            if (known == 0 || job->firstFound < known)
                periodStarts.insert(job->period, job->firstFound);
        }
        if (counted && job->receiver && job->done)
            job->done(job->sum);
    };
    queue.Turn(this, turnMs, step, end, [this]() { Continue(); });
}

#include "moc_periodcounter.cpp"
