/*
 * Stores payment outcomes, which are state updates and abandonments, through a writer of their own
 * on a worker thread. It falls back to the window's connection through ITavCore when no writer can
 * be had or it cannot open. Keep records each outcome in a mutex-guarded map keyed by
 * StoreOutcome::Key with a rising serial, so only the newest outcome per key is written. Persist
 * mirrors that map to the kept file until entries are stored, and ReadKept loads it at the next
 * start. Jobs queue for a batched Drain on the worker or retry via TryHere, reporting held or
 * stored through their callbacks.
 */
#include "apartwriter.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <limits>

#include "AtomicFile.h"
#include "itavcore.h"
#include "shellservices.h"

namespace {

// The kept file holds a few numbers an outcome: anything larger is not it.
constexpr qint64 kKeptMaxBytes = 16 * 1024 * 1024;
// How often the worker looks whether the log wants taking in.
constexpr int kCheckpointLookMs = 2000;

void Log(int level, const QString& text)
{
    shell::Log(level, text);
}

// Abandon records carry only kind and transId. State records write every field FromJson reads
// back; an invalid next time becomes empty text.
QJsonObject ToJson(const StoreOutcome& outcome)
{
    QJsonObject object;
    if (outcome.kind == StoreOutcome::Kind::Abandon) {
        object.insert(QStringLiteral("kind"), QStringLiteral("abandon"));
        object.insert(QStringLiteral("transId"), outcome.transId);
        return object;
    }
    const PaymentState& state = outcome.state;
    object.insert(QStringLiteral("kind"), QStringLiteral("state"));
    object.insert(QStringLiteral("id"), state.ID);
    object.insert(QStringLiteral("stateCode"), state.StateCode);
    object.insert(QStringLiteral("status"), state.Status);
    object.insert(QStringLiteral("corvaneId"), state.CorvaneID);
    object.insert(QStringLiteral("next"), state.NextProcessingTime.toString(Qt::ISODate));
    object.insert(QStringLiteral("times"), state.TimesProcessed);
    return object;
}

// False for anything that is not an outcome this program writes.
bool FromJson(const QJsonValue& value, StoreOutcome* outcome)
{
    const QJsonObject object = value.toObject();
    const QString kind = object.value(QStringLiteral("kind")).toString();
    // Accepts only JSON numbers that are whole and fit in int: 3.5 and 3e10 are refused, and 42 is
    // stored as 42.
    const auto number = [&object](const char* name, int* into) {
        const QJsonValue field = object.value(QLatin1String(name));
        if (!field.isDouble())
            return false;
        const double read = field.toDouble();
        if (read != double(qint64(read)) || read < std::numeric_limits<int>::min()
            || read > std::numeric_limits<int>::max())
            return false;
        *into = int(read);
        return true;
    };
    if (kind == QLatin1String("abandon")) {
        outcome->kind = StoreOutcome::Kind::Abandon;
        // Transaction ids and payment ids must be positive; zero or a negative value makes the
        // entry unreadable.
        return number("transId", &outcome->transId) && outcome->transId > 0;
    }
    if (kind != QLatin1String("state"))
        return false;
    outcome->kind = StoreOutcome::Kind::State;
    PaymentState& state = outcome->state;
    const QString next = object.value(QStringLiteral("next")).toString();
    // Empty text means no next time; non-empty text must parse, which the last term of the check
    // below tests.
    state.NextProcessingTime = next.isEmpty() ? QDateTime() : QDateTime::fromString(next, Qt::ISODate);
    return number("id", &state.ID) && state.ID > 0 && number("stateCode", &state.StateCode)
           && number("status", &state.Status) && number("corvaneId", &state.CorvaneID)
           && number("times", &state.TimesProcessed) && (next.isEmpty() || state.NextProcessingTime.isValid());
}

} // namespace

StoreOutcome StoreOutcome::Of(const PaymentState& state)
{
    StoreOutcome outcome;
    outcome.kind = Kind::State;
    outcome.state = state;
    return outcome;
}

StoreOutcome StoreOutcome::Abandon(int transId)
{
    StoreOutcome outcome;
    outcome.kind = Kind::Abandon;
    outcome.transId = transId;
    return outcome;
}

QString StoreOutcome::Key() const
{
    // Abandon and state outcomes get different key prefixes, so abandoning transaction 5 and
    // updating payment 5 do not replace each other in the kept map.
    return kind == Kind::Abandon ? QStringLiteral("a%1").arg(transId) : QStringLiteral("s%1").arg(state.ID);
}

// The thread's side: the writer of its own, used on this thread only.
class ApartWriter::Worker : public QObject
{
public:
    explicit Worker(std::unique_ptr<IStoreWriter> writer) : writer(std::move(writer)) {}
    ~Worker() override = default;

    std::unique_ptr<IStoreWriter> writer;
    // Once the writer cannot open (not a hold: the file is not the store's,
    // say), every write is made on the window's connection instead.
    std::atomic<bool> unusable{false};
    QString unusableWhy;

    // Runs on the worker thread, from the timer and after each write; it does nothing once the
    // writer is marked unusable.
    void LookAtCheckpoint()
    {
        if (writer && !unusable.load() && writer->CheckpointDue())
            writer->Checkpoint();
    }
};

ApartWriter::ApartWriter(ITavCore* core, const QString& keptPath, QObject* parent)
    : QObject(parent), core(core), keptPath(keptPath)
{
    // Without a core or a writer, thread and worker stay null, and every path below takes the
    // window's connection.
    std::unique_ptr<IStoreWriter> writer = core ? core->OpenStoreWriter() : nullptr;
    if (!writer) {
        Log(1, QStringLiteral("The server's answers and the payments that find the database file held are "
                              "written on the window's connection: no writer of their own could be had"));
        return;
    }
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("ApartWriter"));
    worker = new Worker(std::move(writer));
    worker->moveToThread(thread);
    // The worker is deleted on its own thread through deleteLater once that thread finishes.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    // The log the window's connection writes is taken into the file here,
    // apart, when it has grown (between the writes, and on a timer).
    QMetaObject::invokeMethod(worker, [w = worker]() {
        // The timer is created on the worker's thread with the worker as parent, so it fires there
        // and is deleted with the worker.
        auto* look = new QTimer(w);
        look->setInterval(kCheckpointLookMs);
        QObject::connect(look, &QTimer::timeout, w, [w]() { w->LookAtCheckpoint(); });
        look->start();
    });
}

ApartWriter::~ApartWriter()
{
    // What was not stored stays in the kept file for the next start.
    {
        QMutexLocker locked(&mutex);
        if (!kept.isEmpty())
            keptWritten = true;
    }
    Persist();
    if (worker) {
        // The write under way stops waiting; the writer goes on its own thread.
        worker->writer->Stop();
        Worker* const w = worker;
        // The writer is destroyed on its own thread; this call blocks until that is done, before
        // the thread is asked to quit.
        QMetaObject::invokeMethod(w, [w]() { w->writer.reset(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
        worker = nullptr;  // deleted as its thread finished
    }
}

QString ApartWriter::KeptPath(const QString& dataPath)
{
    // An empty data path gives an empty kept path, which turns ReadKept and Persist into no-ops.
    return dataPath.isEmpty() ? QString() : dataPath + QStringLiteral("/keptoutcomes.json");
}

void ApartWriter::SetPauses(int heldSlice, int afterFailure)
{
    // Zero or negative pauses become 1 ms.
    heldSliceMs = qMax(1, heldSlice);
    afterFailureMs = qMax(1, afterFailure);
}

QList<StoreOutcome> ApartWriter::ReadKept()
{
    QList<StoreOutcome> outcomes;
    if (keptPath.isEmpty())
        return outcomes;
    QFile file(keptPath);
    if (!file.exists())
        return outcomes;
    QString problem;
    QJsonArray array;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else if (file.size() > kKeptMaxBytes) {
        problem = QStringLiteral("it is larger than %1 bytes").arg(kKeptMaxBytes);
    } else {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.read(kKeptMaxBytes), &error);
        if (error.error != QJsonParseError::NoError)
            problem = error.errorString();
        else if (!document.object().value(QStringLiteral("outcomes")).isArray())
            problem = QStringLiteral("it holds no list of outcomes");
        else
            array = document.object().value(QStringLiteral("outcomes")).toArray();
    }
    file.close();
    // One unreadable entry rejects the whole list, so no partial set of outcomes is returned.
    for (const QJsonValue& value : std::as_const(array)) {
        StoreOutcome outcome;
        if (!FromJson(value, &outcome)) {
            problem = QStringLiteral("an outcome in it cannot be read");
            break;
        }
        outcomes.append(outcome);
    }
    if (!problem.isEmpty()) {
        // Nothing of it is taken on a guess, and nothing is lost: the file is
        // set aside as it is, for a person to read.
        const QString aside =
            keptPath + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
        // The timestamp keeps earlier damaged files from being overwritten. If the rename fails,
        // the file stays at keptPath and is read again at the next start.
        const bool moved = QFile::rename(keptPath, aside);
        Log(2, QStringLiteral("The file of the server's answers not yet stored %1 cannot be read (%2): %3; the "
                              "payments it names are asked again")
                   .arg(QDir::toNativeSeparators(keptPath), problem,
                        moved ? QStringLiteral("set aside as %1").arg(QDir::toNativeSeparators(aside))
                              : QStringLiteral("left where it is")));
        return {};
    }
    if (!outcomes.isEmpty())
        Log(1, QStringLiteral("%1 answers of the server not stored when the program last ended are stored now")
                   .arg(outcomes.size()));
    QMutexLocker locked(&mutex);
    // Marks the file as present, so a later Forget or Persist with an empty map removes it instead
    // of leaving old outcomes on disk.
    keptWritten = true;
    return outcomes;
}

bool ApartWriter::ReadQueues(QObject* context,
                             std::function<void(bool ok, QList<Payment> unsent, QList<Payment> awaiting)> read)
{
    // False at once when there is no usable worker, so the caller reads on its own connection.
    // Otherwise the read runs on the worker, and read is called later on context's thread.
    if (!worker || worker->unusable.load())
        return false;
    // If context is destroyed before the answer arrives, read is not called at all.
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(worker, [this, w = worker, guard, read = std::move(read)]() {
        QList<Payment> unsent;
        QList<Payment> awaiting;
        QString failure;
        IStoreWriter* writer = w->writer.get();
        const bool ok = writer && writer->ReadQueues(&unsent, &awaiting);
        if (!ok && writer)
            failure = writer->LastError();
        // The lists are moved through each hop back to this object's thread, not copied.
        QMetaObject::invokeMethod(this, [guard, read, ok, failure, unsent = std::move(unsent),
                                         awaiting = std::move(awaiting)]() mutable {
            if (!ok)
                Log(2, QStringLiteral("The payments of the request queue could not be read apart (%1); they are read "
                                      "on the window's connection")
                           .arg(failure));
            // In a turn of its own, not after whatever else waits now (the
            // sign-in's own work, say).
            QTimer::singleShot(0, guard, [guard, read, ok, unsent = std::move(unsent),
                                          awaiting = std::move(awaiting)]() mutable {
                if (guard)
                    read(ok, std::move(unsent), std::move(awaiting));
            });
        });
    });
    return true;
}

int ApartWriter::Unsaved() const
{
    QMutexLocker locked(&mutex);
    return int(kept.size());
}

void ApartWriter::Keep(const QList<StoreOutcome>& outcomes, QObject* context, std::function<void()> stored,
                       std::function<void(bool fileHeld)> held)
{
    auto job = std::make_shared<Job>();
    job->context = context;
    job->stored = std::move(stored);
    job->held = std::move(held);
    {
        QMutexLocker locked(&mutex);
        for (const StoreOutcome& outcome : outcomes) {
            // Each outcome takes a new serial. Inserting under an existing key replaces the older
            // outcome, so only the latest one per payment stays kept.
            const quint64 serial = nextSerial++;
            kept.insert(outcome.Key(), Kept{outcome, serial});
            job->outcomes.append(outcome);
            job->serials.append(serial);
        }
    }
    // Emitted after the mutex is released, because Unsaved locks it again.
    emit UnsavedChanged(Unsaved());
    // An empty list still calls stored, so the caller gets an answer either way.
    if (job->outcomes.isEmpty()) {
        Stored(job);
        return;
    }
    TryHere(job);
}

// held is cleared first and then set by ReadWithoutWaiting. All outcomes are written in one
// transaction body, and the first failed write makes it return false.
bool ApartWriter::StoreHere(ITavCore* core, const QList<StoreOutcome>& outcomes, bool* held)
{
    *held = false;
    if (!core)
        return false;
    return core->ReadWithoutWaiting(
        [core, &outcomes]() {
            return core->RunInTransaction([core, &outcomes]() {
                for (const StoreOutcome& outcome : outcomes) {
                    const PaymentState& state = outcome.state;
                    const bool written = outcome.kind == StoreOutcome::Kind::Abandon
                                             ? core->AbandonPayment(outcome.transId)
                                             : core->UpdatePaymentStatus(state.ID, state.StateCode, state.Status,
                                                                         state.CorvaneID, state.NextProcessingTime,
                                                                         state.TimesProcessed);
                    if (!written)
                        return false;
                }
                return true;
            });
        },
        held, nullptr);
}

void ApartWriter::TryHere(std::shared_ptr<Job> job)
{
    // The newest outcome of each key is the one written: one given since
    // this job began waiting takes its place.
    {
        QMutexLocker locked(&mutex);
        QList<StoreOutcome> current;
        QList<quint64> serials;
        for (const StoreOutcome& outcome : std::as_const(job->outcomes)) {
            const auto found = kept.constFind(outcome.Key());
            if (found == kept.cend())
                continue;  // stored by a later job already
            current.append(found->outcome);
            serials.append(found->serial);
        }
        // The serials now match the map entries read here; Forget compares them so that a newer
        // Keep under the same key is not erased.
        job->outcomes = current;
        job->serials = serials;
    }
    if (job->outcomes.isEmpty()) {
        Stored(job);
        return;
    }
    if (worker && !worker->unusable.load()) {
        // Handed to the worker, which stores every job waiting when it
        // comes to them in one transaction: a burst of replies is one write
        // of the disk, and one word back.
        QMutexLocker locked(&mutex);
        waiting.append(job);
        // Only one Drain is queued at a time; jobs added before it runs join the same batch.
        if (drainPosted)
            return;
        drainPosted = true;
        locked.unlock();
        // This object outlives every job of the worker: its destructor ends
        // the worker's thread before anything of it goes.
        ApartWriter* const owner = this;
        // The raw owner pointer relies on the destructor above, which ends the worker's thread
        // before this object goes.
        QMetaObject::invokeMethod(worker, [owner, w = worker]() { owner->Drain(w); });
        return;
    }
    // On the window's connection, which never waits: tried again while held.
    bool hold = false;
    if (StoreHere(core, job->outcomes, &hold)) {
        Forget(*job);
        Stored(job);
        return;
    }
    // The map is saved before the retry is scheduled, so the outcomes survive on disk if the
    // program ends while waiting.
    Persist();
    MetHold(job, hold);
    // Retry pause: heldSliceMs after a hold, afterFailureMs after any other failure.
    QTimer::singleShot(hold ? heldSliceMs : afterFailureMs, this, [this, job]() { TryHere(job); });
}

void ApartWriter::Drain(Worker* w)
{
    QList<std::shared_ptr<Job>> jobs;
    {
        QMutexLocker locked(&mutex);
        // Taking all waiting jobs and clearing drainPosted under one lock means a job added after
        // this point posts a new Drain.
        jobs = std::exchange(waiting, {});
        drainPosted = false;
        // The newest outcome of each key, once.
        for (const std::shared_ptr<Job>& job : std::as_const(jobs)) {
            QList<StoreOutcome> current;
            QList<quint64> serials;
            for (const StoreOutcome& outcome : std::as_const(job->outcomes)) {
                const auto found = kept.constFind(outcome.Key());
                if (found == kept.cend())
                    continue;
                current.append(found->outcome);
                serials.append(found->serial);
            }
            job->outcomes = current;
            job->serials = serials;
        }
    }
    IStoreWriter* writer = w->writer.get();
    if (!writer || jobs.isEmpty())
        return;
    QList<PaymentState> states;
    QList<int> abandons;
    // A key in several jobs is written once; each copy is the same newest outcome, since all jobs
    // were refreshed from the map above.
    QSet<QString> keys;
    for (const std::shared_ptr<Job>& job : std::as_const(jobs)) {
        for (const StoreOutcome& outcome : std::as_const(job->outcomes)) {
            if (keys.contains(outcome.Key()))
                continue;
            keys.insert(outcome.Key());
            if (outcome.kind == StoreOutcome::Kind::Abandon)
                abandons.append(outcome.transId);
            else
                states.append(outcome.state);
        }
    }
    QString failure;
    // A failure to open marks the worker unusable for good and sends these jobs back to TryHere,
    // which then writes on the window's connection.
    const bool opened = writer->Open(&failure);
    bool written = false;
    bool hold = false;
    if (opened) {
        // The write waits at most one held slice for the file, so a hold returns quickly and is
        // retried.
        writer->SetWaitLimit(heldSliceMs);
        // When every outcome was already stored by another job, nothing is written and the batch
        // counts as done.
        written = (states.isEmpty() && abandons.isEmpty()) || writer->StoreOutcomes(states, abandons);
        hold = !written && writer->MetHold();
        if (!written)
            failure = writer->LastError();
    } else {
        w->unusable.store(true);
    }
    if (!written) {
        // Persist may run here on the worker thread; its static file mutex keeps it from writing
        // at the same time as a call from another thread.
        Persist();
    } else {
        for (const std::shared_ptr<Job>& job : std::as_const(jobs))
            Forget(*job);
    }
    // The checkpoint is checked right after each write as well as on the timer.
    w->LookAtCheckpoint();
    // Logging, callbacks and retries run back on this object's thread, not on the worker.
    QMetaObject::invokeMethod(this, [this, jobs, written, hold, opened, failure]() {
        if (!opened)
            Log(2, QStringLiteral("The server's answers are written on the window's connection from now on: the "
                                  "writer of their own cannot open the database (%1)")
                       .arg(failure));
        for (const std::shared_ptr<Job>& job : jobs) {
            if (!opened) {
                TryHere(job);
                continue;
            }
            if (written) {
                Stored(job);
                continue;
            }
            MetHold(job, hold);
            if (!hold)
                Log(2, QStringLiteral("The server's answers for %1 payments are not stored yet (%2); they are kept "
                                      "and stored again")
                           .arg(job->outcomes.size())
                           .arg(failure));
            // Held: at once again, behind the writes given meanwhile;
            // failed otherwise: after a pause.
            if (hold)
                TryHere(job);
            else
                QTimer::singleShot(afterFailureMs, this, [this, job]() { TryHere(job); });
        }
    });
}

// The held flag is set only on a hold. The log line and the held callback happen once per job, on
// its first hold or failure, and hold false tells the callback it was a plain failure.
void ApartWriter::MetHold(const std::shared_ptr<Job>& job, bool hold)
{
    if (hold)
        SetHeld(true);
    if (!job->toldHeld) {
        job->toldHeld = true;
        if (hold)
            Log(1, QStringLiteral("The server's answers for %1 payments wait for the database file, which another "
                                  "program holds; they are kept in %2 and stored once it is free")
                       .arg(job->outcomes.size())
                       .arg(QDir::toNativeSeparators(keptPath)));
        // The held callback runs only when the job has both the callback and a context.
        if (job->held && job->context)
            job->held(hold);
    }
}

void ApartWriter::Stored(const std::shared_ptr<Job>& job)
{
    // Any stored job clears the held flag, even while other jobs still wait.
    SetHeld(false);
    emit UnsavedChanged(Unsaved());
    if (job->toldHeld)
        Log(1, QStringLiteral("The server's answers for %1 payments kept until now are stored").arg(job->outcomes.size()));
    if (job->stored && job->context)
        job->stored();
}

void ApartWriter::SetHeld(bool now)
{
    // HeldChanged is emitted only on a real change.
    if (held == now)
        return;
    held = now;
    emit HeldChanged(held);
}

void ApartWriter::Forget(const Job& job)
{
    bool write = false;
    {
        QMutexLocker locked(&mutex);
        for (int i = 0; i < job.outcomes.size(); ++i) {
            const auto found = kept.find(job.outcomes.at(i).Key());
            // An entry is erased only when its serial is the one this job wrote; a newer Keep for
            // the same key stays until its own job stores it.
            if (found != kept.end() && found->serial == job.serials.at(i))
                kept.erase(found);
        }
        // The file is rewritten only when it was written or read before; otherwise there is
        // nothing on disk to update.
        write = keptWritten;
    }
    if (write)
        Persist();
}

void ApartWriter::Persist()
{
    if (keptPath.isEmpty())
        return;
    // One writer of the file at a time; the newest list wins.
    static QMutex fileMutex;
    QMutexLocker file(&fileMutex);
    QJsonArray array;
    {
        QMutexLocker locked(&mutex);
        for (const Kept& one : std::as_const(kept))
            array.append(ToJson(one.outcome));
        // Nothing kept and no file before: the disk is not touched.
        if (array.isEmpty() && !keptWritten)
            return;
        // Records whether the file is to hold outcomes after this call. It is set before writing,
        // and it is true even if the write below fails.
        keptWritten = !array.isEmpty();
    }
    if (array.isEmpty()) {
        // An empty map removes the file instead of leaving an empty list in it.
        QFile::remove(keptPath);
        return;
    }
    QJsonObject document;
    document.insert(QStringLiteral("outcomes"), array);
    QString reason;
    // A failed write is only logged; the outcomes stay in the map and are written at the next
    // Persist.
    if (!AtomicFile::Write(keptPath, QJsonDocument(document).toJson(QJsonDocument::Compact), AtomicFile::kOwnerOnly,
                           &reason))
        Log(2, QStringLiteral("The server's answers not stored yet cannot be kept at %1: %2")
                   .arg(QDir::toNativeSeparators(keptPath), reason));
}

int ApartWriter::RegisterPayment(const Payment& payment, int runId, int line, int waitMs, bool* heldAtEnd,
                                 QString* error)
{
    bool hold = false;
    QString failure;
    int id = -1;
    // The refusal is reported as held, so the caller treats it as a wait for the file.
    if (!worker || worker->unusable.load()) {
        // The window's connection cannot wait: the payment is refused.
        if (heldAtEnd)
            *heldAtEnd = true;
        if (error)
            *error = QStringLiteral("no writer of its own to wait for the file");
        return -1;
    }
    struct Result
    {
        bool done = false;
        int id = -1;
        bool hold = false;
        QString failure;
    };
    // The result is shared between this call and the reply lambda, and QPointer lets the reply
    // skip quitting a loop that is already gone.
    auto result = std::make_shared<Result>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    QMetaObject::invokeMethod(worker, [w = worker, result, waiting, payment, runId, line, waitMs]() {
        IStoreWriter* writer = w->writer.get();
        int stored = -1;
        bool metHold = false;
        QString failed = QStringLiteral("the writer has ended");
        if (writer && writer->Open(&failed)) {
            // A negative waitMs becomes 0.
            writer->SetWaitLimit(qMax(0, waitMs));
            stored = writer->AddPaymentToEncashmentPeriod(payment, runId, line);
            metHold = writer->MetHold();
            if (stored < 0)
                failed = writer->LastError();
        }
        w->LookAtCheckpoint();
        // The reply is queued to the application object, so it runs in the main thread's event
        // loop.
        QMetaObject::invokeMethod(
            qApp,
            [result, waiting, stored, metHold, failed]() {
                result->done = true;
                result->id = stored;
                result->hold = metHold;
                result->failure = failed;
                if (waiting)
                    waiting->quit();
            },
            Qt::QueuedConnection);
    });
    // A nested event loop runs until the reply quits it; other events of this thread are handled
    // while it waits.
    if (!result->done)
        loop.exec();
    id = result->id;
    hold = result->hold;
    failure = result->failure;
    // Held at end only when nothing was stored and the writer met a hold; a payment stored after a
    // wait reports false.
    if (heldAtEnd)
        *heldAtEnd = id < 0 && hold;
    if (error)
        *error = failure;
    return id;
}
