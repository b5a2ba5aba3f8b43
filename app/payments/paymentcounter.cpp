#include "paymentcounter.h"

PaymentCounter::PaymentCounter(CountFn count, QObject* parent) : QObject(parent), count(std::move(count)) {}

void PaymentCounter::SetTimeSource(std::function<qint64()> msNow)
{
    queue.now = msNow ? std::move(msNow) : CountQueue<Job>::MonotonicMs();
}

void PaymentCounter::Count(const QDateTime& from, const QDateTime& to, QObject* receiver, DoneFn done)
{
    auto job = std::make_shared<Job>();
    job->slices = PeriodSlices(from, to, false);
    job->receiver = receiver;
    job->done = std::move(done);
    // Behind a period still counting it waits for its turn.
    queue.Add(std::move(job), [this]() { Continue(); });
}

void PaymentCounter::Continue()
{
    const auto step = [this](Job* job, bool* counted) {
        if (!job->slices.Done()) {
            const qint64 pieceStart = queue.now();
            PaymentCounts part;
            *counted = count && count(job->slices.From(), job->slices.To(), &part);
            job->slices.Advance(part.all, queue.now() - pieceStart);
            job->sum.all += part.all;
            job->sum.err += part.err;
            job->sum.fresh += part.fresh;
        }
        return job->slices.Done();
    };
    // The receiver may ask for more from its call: that one is counted by
    // the same turn while it lasts.
    const auto end = [](Job* job, bool counted) {
        if (counted && job->receiver && job->done)
            job->done(job->sum);
    };
    queue.Turn(this, turnMs, step, end, [this]() { Continue(); });
}

#include "moc_paymentcounter.cpp"
