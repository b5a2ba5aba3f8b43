#include "paymentcounter.h"

#include <QElapsedTimer>

PaymentCounter::PaymentCounter(CountFn count, QObject* parent) : QObject(parent), count(std::move(count))
{
    SetTimeSource({});
}

void PaymentCounter::SetTimeSource(std::function<qint64()> msNow)
{
    if (!msNow) {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        msNow = [clock]() { return clock->elapsed(); };
    }
    now = std::move(msNow);
}

void PaymentCounter::Count(const QDateTime& from, const QDateTime& to, QObject* receiver, DoneFn done)
{
    auto job = std::make_shared<Job>();
    job->slices = PeriodSlices(from, to, false);
    job->receiver = receiver;
    job->done = std::move(done);
    jobs.append(job);
    // Behind a period still counting it waits for its turn.
    if (jobs.size() == 1 && !running)
        Continue();
}

void PaymentCounter::Continue()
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
        // At least one stretch a turn, more while the turn lasts.
        if (!first && now() - turnStart >= turnMs)
            break;
        first = false;
        bool counted = true;
        if (!job->slices.Done()) {
            const qint64 pieceStart = now();
            PaymentCounts part;
            counted = count && count(job->slices.From(), job->slices.To(), &part);
            job->slices.Advance(part.all, now() - pieceStart);
            job->sum.all += part.all;
            job->sum.err += part.err;
            job->sum.fresh += part.fresh;
        }
        if (!counted || job->slices.Done()) {
            jobs.removeFirst();
            // The receiver may ask for more from here: that one is appended
            // and counted by this loop.
            if (counted && job->receiver && job->done)
                job->done(job->sum);
        }
    }
    running = false;
    if (!jobs.isEmpty() && !scheduled) {
        scheduled = true;
        RunNextTurn(this, [this]() { Continue(); });
    }
}
