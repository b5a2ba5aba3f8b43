#include "journalreadahead.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QWaitCondition>

#include <atomic>
#include <list>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

struct JournalReadAhead::Shared
{
    Shared(IdTextWalk walk, QDateTime from, QDateTime to, std::function<void()> ready)
        : from(std::move(from)),
          to(std::move(to)),
          descending(walk.Descending()),
          ready(std::move(ready)),
          walk(std::move(walk))
    {
    }

    const QDateTime from;
    const QDateTime to;
    const bool descending;
    const std::function<void()> ready;
    // Set once the window has let go: no piece more is begun, and `ready` is
    // not called again (it is called under readyMutex only).
    std::atomic<bool> stopping{false};
    QMutex readyMutex;
    mutable QMutex mutex;
    // Under the mutex: the walk, the pieces handed out and taken, those read
    // and not taken, whether the window waits for the next one, the names,
    // and the readers (opening, with their connection open, threads running).
    IdTextWalk walk;
    int issued = 0;
    int taken = 0;
    std::map<int, Piece> read;
    bool waiting = false;
    QStringList names;
    QHash<QString, int> nameIndex;
    int open = 0;
    int running = 0;
    bool held = false;
    QWaitCondition released;
    // Why the first reader that could not open its connection could not.
    QString openError;

    // Whether the window held the reading: true once it lets it go on,
    // false when it was not held or stops.
    bool WaitWhileHeld()
    {
        QMutexLocker lock(&mutex);
        if (!held)
            return false;
        while (held && !stopping.load())
            released.wait(&mutex);
        return !stopping.load();
    }

    void Stop()
    {
        stopping.store(true);
        QMutexLocker lock(&mutex);
        released.wakeAll();
    }

    void Wake()
    {
        QMutexLocker lock(&readyMutex);
        if (!stopping.load() && ready)
            ready();
    }
};

namespace {

// Every reading thread the program started, with what it reads: the threads
// that ended are joined as new ones start, and all of them at the end of
// the program, whose libraries they use.
class ReadingThreads
{
public:
    static ReadingThreads& Instance()
    {
        static ReadingThreads threads;
        return threads;
    }

    ~ReadingThreads() { StopAll(); }

    // False when no thread could be started (none left to the process).
    bool Start(const std::shared_ptr<JournalReadAhead::Shared>& shared, std::function<void()> body)
    {
        QMutexLocker lock(&mutex);
        RemoveEnded();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        try {
            threads.push_back({std::thread([body = std::move(body), ended]() {
                                   body();
                                   ended->store(true);
                               }),
                               shared, ended});
        } catch (const std::system_error&) {
            return false;
        }
        if (!postRoutineAdded && QCoreApplication::instance()) {
            postRoutineAdded = true;
            qAddPostRoutine(&JournalReadAhead::StopAll);
        }
        return true;
    }

    void StopAll()
    {
        std::list<Entry> all;
        {
            QMutexLocker lock(&mutex);
            all.swap(threads);
        }
        for (Entry& entry : all) {
            if (const std::shared_ptr<JournalReadAhead::Shared> shared = entry.shared.lock())
                shared->Stop();
        }
        for (Entry& entry : all) {
            if (entry.thread.joinable())
                entry.thread.join();
        }
    }

    // Joins the threads that have ended (at once: they have).
    void JoinEnded()
    {
        QMutexLocker lock(&mutex);
        RemoveEnded();
    }

private:
    // What a thread reads is its own (it goes with the thread's end); the
    // list only stops it at the program's end.
    struct Entry
    {
        std::thread thread;
        std::weak_ptr<JournalReadAhead::Shared> shared;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    // Under the mutex.
    void RemoveEnded()
    {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->ended->load()) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    QMutex mutex;
    std::list<Entry> threads;
    bool postRoutineAdded = false;
};

// The calling thread below the window's priority: a nice value higher than
// the one it was started with (the window's), which it never gives back.
void BelowWindow()
{
    const pid_t thread = gettid();
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(thread));
    if (errno == 0)
        setpriority(PRIO_PROCESS, id_t(thread), qMin(19, nice + JournalReadAhead::kNiceAboveWindow));
}

// Reads pieces through `reader` until the walk is read or the window lets go.
void ReadPieces(JournalReadAhead::Shared& shared, IJournalReader* reader)
{
    using Piece = JournalReadAhead::Piece;
    // The names this thread has seen, by provider, with their index: the
    // rows of a provider are many, its name is looked up once.
    QHash<int, QPair<QString, int>> seen;
    // The same for rows whose names the reader keeps apart: the index by
    // provider, for the reader's table of names `seenNames` (a table read
    // anew starts it again).
    QHash<int, QString> seenNames;
    QHash<int, int> seenApart;
    // The same for the ids from 0 to kFlatIds, in a table by id (-1: not
    // looked up yet): a look-up in a hash for each row missed the
    // processor's cache at nearly every row.
    constexpr int kFlatIds = 1 << 20;
    std::vector<int> flatApart;
    // The index of a name in the shared table (added when new).
    const auto nameIndex = [&shared](const QString& name) {
        QMutexLocker lock(&shared.mutex);
        auto found = shared.nameIndex.constFind(name);
        if (found == shared.nameIndex.constEnd()) {
            shared.names.append(name);
            found = shared.nameIndex.insert(name, int(shared.names.size() - 1));
        }
        return found.value();
    };
    // The rows as read, one list for every piece (emptied, its memory kept):
    // a fresh one a piece would be memory touched for the first time at
    // each piece.
    PaymentsCache cache;
    cache.minutesOnly = true;
    cache.namesApart = true;
    for (;;) {
        Piece piece;
        int index = 0;
        {
            QMutexLocker lock(&shared.mutex);
            while (shared.held && !shared.stopping.load())
                shared.released.wait(&shared.mutex);
            if (shared.stopping.load() || shared.walk.Done())
                return;
            piece.ranges = shared.walk.Next();
            piece.progress = shared.walk.Progress();
            index = shared.issued++;
        }
        cache.processed.clear();
        // Room for every id of the piece (its ranges count them; a piece
        // holds about as many as asked, never many more than twice).
        qint64 ids = 0;
        for (const QPair<int, int>& range : std::as_const(piece.ranges))
            ids += qint64(range.second) - range.first + 1;
        cache.processed.reserve(qsizetype(qBound(qint64(0), ids, qint64(1) << 17)));
        if (!reader->FillPaymentsCacheByIds(&cache, shared.from, shared.to, piece.ranges, &piece.error)) {
            piece.failed = true;
        } else {
            if (!cache.names.isSharedWith(seenNames)) {
                seenNames = cache.names;
                seenApart.clear();
                flatApart.clear();
            }
            piece.rows.reserve(cache.processed.size());
            for (PaymentsCacheEntry& entry : cache.processed) {
                int name = 0;
                if (entry.ProviderName.isNull()) {
                    // Kept apart: looked up by provider in the reader's
                    // table (a provider it has no name for has the empty one).
                    const int provider = entry.ProviderID;
                    if (provider >= 0 && provider < kFlatIds) {
                        if (std::size_t(provider) >= flatApart.size())
                            flatApart.resize(std::size_t(provider) + 1, -1);
                        int& known = flatApart[std::size_t(provider)];
                        if (known < 0)
                            known = nameIndex(seenNames.value(provider));
                        name = known;
                    } else {
                        auto known = seenApart.constFind(provider);
                        if (known == seenApart.constEnd())
                            known = seenApart.insert(provider, nameIndex(seenNames.value(provider)));
                        name = known.value();
                    }
                } else {
                    auto known = seen.constFind(entry.ProviderID);
                    // The same text as before (the reader shares one copy of
                    // each name), or the same name read again.
                    if (known == seen.constEnd()
                        || (known->first.constData() != entry.ProviderName.constData()
                            && known->first != entry.ProviderName)) {
                        known = seen.insert(entry.ProviderID,
                                            qMakePair(entry.ProviderName, nameIndex(entry.ProviderName)));
                    }
                    name = known->second;
                }
                PaymentsJournalModel::Row row = PaymentsJournalModel::MakeUnnamedRow(std::move(entry));
                row.providerName = name;
                piece.rows.append(std::move(row));
            }
            PaymentsJournalModel::SortRows(piece.rows, 0, shared.descending ? Qt::DescendingOrder : Qt::AscendingOrder,
                                           {});
            piece.ranges.clear();
        }
        bool wake = false;
        {
            QMutexLocker lock(&shared.mutex);
            shared.read.emplace(index, std::move(piece));
            if (shared.waiting && index == shared.taken) {
                shared.waiting = false;
                wake = true;
            }
        }
        if (wake)
            shared.Wake();
    }
}

} // namespace

JournalReadAhead::JournalReadAhead(IdTextWalk walk, std::vector<std::unique_ptr<IJournalReader>> readers,
                                   QDateTime from, QDateTime to, std::function<void()> ready)
    : shared(std::make_shared<Shared>(std::move(walk), std::move(from), std::move(to), std::move(ready)))
{
    for (std::unique_ptr<IJournalReader>& reader : readers) {
        if (!reader)
            continue;
        {
            QMutexLocker lock(&shared->mutex);
            ++shared->running;
        }
        // The reader goes with its thread, and is deleted there: its
        // connection belongs to the thread that read through it.
        std::shared_ptr<IJournalReader> own(reader.release());
        const std::shared_ptr<Shared> state = shared;
        const bool started = ReadingThreads::Instance().Start(state, [state, own]() mutable {
            BelowWindow();
            QString error;
            bool opened = own->Open(&error);
            // Not opened while the window waits for the file another program
            // holds: opened again once it is free.
            while (!opened && state->WaitWhileHeld())
                opened = own->Open(&error);
            if (opened) {
                {
                    QMutexLocker lock(&state->mutex);
                    ++state->open;
                }
                ReadPieces(*state, own.get());
            } else {
                QMutexLocker lock(&state->mutex);
                if (state->openError.isEmpty())
                    state->openError = error;
            }
            own.reset();
            QMutexLocker lock(&state->mutex);
            --state->running;
        });
        if (!started) {
            // No thread for it: the window reads its part. (Deleted here,
            // where it never opened a connection.)
            QMutexLocker lock(&shared->mutex);
            --shared->running;
        }
    }
}

JournalReadAhead::~JournalReadAhead()
{
    {
        QMutexLocker lock(&shared->readyMutex);
        shared->Stop();
    }
    // The threads of earlier reads that have ended since.
    ReadingThreads::Instance().JoinEnded();
}

void JournalReadAhead::Hold(bool held)
{
    QMutexLocker lock(&shared->mutex);
    shared->held = held;
    if (!held)
        shared->released.wakeAll();
}

bool JournalReadAhead::TakeNext(Piece* piece)
{
    QMutexLocker lock(&shared->mutex);
    const auto next = shared->read.find(shared->taken);
    if (next != shared->read.end()) {
        *piece = std::move(next->second);
        shared->read.erase(next);
        ++shared->taken;
        return true;
    }
    if (shared->taken == shared->issued && !shared->walk.Done() && shared->open == 0 && !shared->held) {
        // No reader has its connection open (yet, or at all): the window
        // reads the next piece itself.
        *piece = Piece();
        piece->here = true;
        piece->ranges = shared->walk.Next();
        piece->progress = shared->walk.Progress();
        ++shared->issued;
        ++shared->taken;
        return true;
    }
    shared->waiting = shared->taken < shared->issued || !shared->walk.Done();
    return false;
}

bool JournalReadAhead::Done() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->walk.Done() && shared->taken == shared->issued;
}

QStringList JournalReadAhead::Names(int first) const
{
    QMutexLocker lock(&shared->mutex);
    return first <= 0 ? shared->names : shared->names.mid(first);
}

QString JournalReadAhead::OpenError() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->openError;
}

int JournalReadAhead::ReadersOpen() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->open;
}

int JournalReadAhead::ThreadsRunning() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->running;
}

void JournalReadAhead::StopAll()
{
    ReadingThreads::Instance().StopAll();
}
