#ifndef APARTWRITER_H
#define APARTWRITER_H

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "istorewriter.h"

class ITavCore;
class QThread;
class QTimer;

// What a server's answer leaves to be recorded: a payment's state (an
// acceptance, a refusal, a status) or an abandon (by the payment's
// transaction id).
struct StoreOutcome
{
    enum class Kind { State, Abandon };
    Kind kind = Kind::State;
    PaymentState state;
    int transId = 0;

    static StoreOutcome Of(const PaymentState& state);
    static StoreOutcome Abandon(int transId);
    // One key a payment's state, one an abandon: a newer outcome of the same
    // key takes the older one's place.
    QString Key() const;
};

// The store's writes that must not wait on the window's thread: the
// outcomes servers gave, and a payment whose registration finds the file
// held by another program. They are made on a thread and a connection of
// their own (ITavCore::OpenStoreWriter), which waits for the file while
// another program holds it; the window's thread only hands them over.
//
// An outcome is kept until the store has it: a write that meets the file
// held, or fails, is made again until it is made, and from that moment the
// outcome is also on disk in the kept file (written whole, synced), so that
// a kill loses none: the next start stores what it finds there before the
// payments it names are sent or asked again. Outcomes of one payment are
// stored in the order they were given.
//
// Without a writer of its own (a store whose file cannot be known) the
// writes are made on the window's connection, which never waits: tried
// again on a timer while the file is held.
class ApartWriter : public QObject
{
    Q_OBJECT

public:
    // `keptPath`: the kept file ("<data folder>/keptoutcomes.json"); empty
    // keeps nothing on disk.
    explicit ApartWriter(ITavCore* core, const QString& keptPath, QObject* parent = nullptr);
    ~ApartWriter() override;

    static QString KeptPath(const QString& dataPath);

    // The outcomes the kept file holds, read once (the start stores them
    // before anything else is done with their payments). A file that cannot
    // be read is set aside whole, never deleted, and told.
    QList<StoreOutcome> ReadKept();

    // Stores `outcomes` in one transaction, apart from the window, and calls
    // `stored` on the window's thread once the store has them (never while
    // `context` is gone); `held` once, when the write first meets the file
    // held by another program (true) or fails otherwise (false), and the
    // outcomes wait.
    void Keep(const QList<StoreOutcome>& outcomes, QObject* context, std::function<void()> stored,
              std::function<void(bool fileHeld)> held = {});

    // Registers a payment whose write found the file held: stored apart,
    // waiting for the file at most `waitMs`, while the window's thread runs
    // its events. The new local id, or -1 with nothing stored; `held`: the
    // file was still held when the wait ended.
    int RegisterPayment(const Payment& payment, int runId, int line, int waitMs, bool* held, QString* error);

    // Reads the payments the request queue starts with apart, and calls
    // `read` with them on the window's thread (`ok` false: they could not be
    // read there); false, calling nothing, without a writer of its own.
    bool ReadQueues(QObject* context, std::function<void(bool ok, QList<Payment> unsent, QList<Payment> awaiting)> read);

    // Outcomes given and not stored yet.
    int Unsaved() const;
    // Whether writes wait for the file another program holds now.
    bool Held() const { return held; }
    // Whether the writes are made apart (a writer of its own could be had).
    bool Apart() const { return static_cast<bool>(worker); }
    // How long a write waits at once before the outcomes it carries go to
    // the end of the line (other writes pass meanwhile), and how long after
    // a failure that is no hold it is tried again (tests shorten them).
    void SetPauses(int heldSliceMs, int afterFailureMs);

signals:
    // The file held by another program (true) or free again (false).
    void HeldChanged(bool held);
    // The number of outcomes not stored yet changed.
    void UnsavedChanged(int unsaved);

private:
    class Worker;
    struct Job
    {
        QList<StoreOutcome> outcomes;
        QList<quint64> serials;
        QPointer<QObject> context;
        std::function<void()> stored;
        std::function<void(bool fileHeld)> held;
        bool toldHeld = false;
    };

    // One try of a job: handed to the worker with the writer, else here.
    void TryHere(std::shared_ptr<Job> job);
    // On the worker: stores every job waiting, in one transaction.
    void Drain(Worker* w);
    void Stored(const std::shared_ptr<Job>& job);
    void MetHold(const std::shared_ptr<Job>& job, bool hold);
    // Drops the job's outcomes from those kept (unless newer ones took
    // their place), and the kept file follows when it was written.
    void Forget(const Job& job);
    // Writes every outcome not stored yet to the kept file (any thread).
    void Persist();
    void SetHeld(bool now);
    static bool StoreHere(ITavCore* core, const QList<StoreOutcome>& outcomes, bool* held);

    ITavCore* core = nullptr;
    QString keptPath;
    QThread* thread = nullptr;
    Worker* worker = nullptr;
    QTimer* checkpoints = nullptr;
    mutable QMutex mutex;
    struct Kept
    {
        StoreOutcome outcome;
        quint64 serial = 0;
    };
    QHash<QString, Kept> kept;  // under mutex
    quint64 nextSerial = 1;     // under mutex
    bool keptWritten = false;   // under mutex: the kept file holds outcomes
    QList<std::shared_ptr<Job>> waiting;  // under mutex: handed to the worker
    bool drainPosted = false;             // under mutex
    bool held = false;
    int heldSliceMs = 250;
    int afterFailureMs = 1000;
};

#endif // APARTWRITER_H
