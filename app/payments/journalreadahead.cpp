#include "journalreadahead.h"

#include <QMutexLocker>
#include <QThread>

#include <utility>

JournalReadAhead::JournalReadAhead(IdTextWalk walk, std::vector<std::unique_ptr<IJournalReader>> readers,
                                   QDateTime from, QDateTime to, std::function<void()> ready)
    : from(std::move(from)),
      to(std::move(to)),
      descending(walk.Descending()),
      ready(std::move(ready)),
      walk(std::move(walk))
{
    for (std::unique_ptr<IJournalReader>& reader : readers) {
        if (!reader)
            continue;
        // The reader goes with its thread, and is deleted there: its
        // connection belongs to the thread that read through it.
        std::shared_ptr<IJournalReader> own(reader.release());
        threads.emplace_back(QThread::create([this, own]() mutable {
            Read(own.get());
            own.reset();
        }));
        threads.back()->start();
    }
}

JournalReadAhead::~JournalReadAhead()
{
    {
        QMutexLocker lock(&mutex);
        stopping = true;
    }
    for (const std::unique_ptr<QThread>& thread : threads)
        thread->wait();
}

void JournalReadAhead::Read(IJournalReader* reader)
{
    // The names this thread has seen, by provider, with their index: the
    // rows of a provider are many, its name is looked up once.
    QHash<int, QPair<QString, int>> seen;
    for (;;) {
        Piece piece;
        int index = 0;
        {
            QMutexLocker lock(&mutex);
            if (stopping || walk.Done())
                return;
            piece.ranges = walk.Next();
            piece.progress = walk.Progress();
            index = issued++;
        }
        PaymentsCache cache;
        cache.minutesOnly = true;
        if (!reader->FillPaymentsCacheByIds(&cache, from, to, piece.ranges, &piece.error)) {
            piece.failed = true;
        } else {
            piece.rows.reserve(cache.processed.size());
            for (PaymentsCacheEntry& entry : cache.processed) {
                auto known = seen.constFind(entry.ProviderID);
                // The same text as before (the reader shares one copy of
                // each name), or the same name read again.
                if (known == seen.constEnd()
                    || (known->first.constData() != entry.ProviderName.constData()
                        && known->first != entry.ProviderName)) {
                    QMutexLocker lock(&mutex);
                    auto found = nameIndex.constFind(entry.ProviderName);
                    if (found == nameIndex.constEnd()) {
                        names.append(entry.ProviderName);
                        found = nameIndex.insert(entry.ProviderName, int(names.size() - 1));
                    }
                    known = seen.insert(entry.ProviderID, qMakePair(entry.ProviderName, found.value()));
                }
                const int name = known->second;
                PaymentsJournalModel::Row row = PaymentsJournalModel::MakeUnnamedRow(std::move(entry));
                row.providerName = name;
                piece.rows.append(std::move(row));
            }
            PaymentsJournalModel::SortRows(piece.rows, 0, descending ? Qt::DescendingOrder : Qt::AscendingOrder, {});
            piece.ranges.clear();
        }
        bool wake = false;
        {
            QMutexLocker lock(&mutex);
            read.emplace(index, std::move(piece));
            if (waiting && index == taken) {
                waiting = false;
                wake = true;
            }
        }
        if (wake && ready)
            ready();
    }
}

bool JournalReadAhead::TakeNext(Piece* piece)
{
    QMutexLocker lock(&mutex);
    const auto next = read.find(taken);
    if (next == read.end()) {
        waiting = !(walk.Done() && taken == issued) && !threads.empty();
        return false;
    }
    *piece = std::move(next->second);
    read.erase(next);
    ++taken;
    return true;
}

bool JournalReadAhead::Done() const
{
    QMutexLocker lock(&mutex);
    return threads.empty() || (walk.Done() && taken == issued);
}

QStringList JournalReadAhead::Names(int first) const
{
    QMutexLocker lock(&mutex);
    return first <= 0 ? names : names.mid(first);
}
