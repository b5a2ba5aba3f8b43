#include "paymentcounter.h"

#include <QElapsedTimer>

PaymentCounter::PaymentCounter(CountFn count, QObject* parent) : QObject(parent), count(std::move(count))
{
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
    QElapsedTimer turn;
    turn.start();
    bool first = true;
    while (!jobs.isEmpty()) {
        std::shared_ptr<Job> job = jobs.first();
        if (!job->receiver) {
            jobs.removeFirst();
            continue;
        }
        // At least one stretch a turn, more while the turn lasts.
        if (!first && turn.elapsed() >= turnMs)
            break;
        first = false;
        bool counted = true;
        if (!job->slices.Done()) {
            QElapsedTimer piece;
            piece.start();
            PaymentCounts part;
            counted = count && count(job->slices.From(), job->slices.To(), &part);
            job->slices.Advance(part.all, piece.elapsed());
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
