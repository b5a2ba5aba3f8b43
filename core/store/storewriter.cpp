/*
 * Writes to the store from a thread other than the window's, through a DBManager opened on the
 * first call. Open makes it once, keeps a failure so that it is returned from then on, and clears
 * the key after either outcome. Every write passes Ready, which also requires the shared StoreFile
 * to be held, and then Write, which runs the callback in one transaction and notes whether a hold
 * was met. The file's writerCheckpoints flag is set for this writer's lifetime, and CheckpointDue
 * measures log pages against the mark left by this writer's last checkpoint.
 */
#include "core/store/storewriter.h"

#include <utility>

#include "core/store/dbmanager.h"

StoreWriter::StoreWriter(QString path, SecretText key, std::shared_ptr<journalrows::StoreFile> file,
                         QObject* logReceiver, int* logLevel)
    : path(std::move(path)), key(std::move(key)), file(std::move(file)), logReceiver(logReceiver),
      logLevel(logLevel)
{
    // The log is taken in by this writer from now on, on its own thread.
    if (this->file)
        this->file->writerCheckpoints.store(true);
}

StoreWriter::~StoreWriter()
{
    if (file)
        file->writerCheckpoints.store(false);
    store.reset();
}

bool StoreWriter::Open(QString* error)
{
    QString ignored;
    // A null error pointer is pointed at a local, so the assignments below need no checks.
    if (!error)
        error = &ignored;
    if (store)
        return true;
    if (!openError.isEmpty()) {
        *error = openError;
        return false;
    }
    auto opened = std::make_unique<DBManager>();
    QString failed;
    if (!opened->OpenForWriter(logReceiver, logLevel, path, key, file, &failed)) {
        // A file replaced or a wrong key stays so: not tried again.
        openError = failed;
        *error = failed;
        key.Clear();
        return false;
    }
    key.Clear();
    opened->SetWaitLimit(waitLimitMs);
    // A Stop made before the store existed is passed on here, so the new store does not wait
    // either.
    if (stopped.load())
        opened->StopWaiting();
    store = std::move(opened);
    return true;
}

void StoreWriter::SetWaitLimit(qint64 milliseconds)
{
    // Any negative limit is kept as -1, and zero or more as given: -5 becomes -1, 2000 stays 2000.
    waitLimitMs = milliseconds < 0 ? -1 : milliseconds;
    if (store)
        store->SetWaitLimit(waitLimitMs);
}

void StoreWriter::Stop()
{
    stopped.store(true);
    // The store object lives as long as this writer; its flag is atomic.
    if (DBManager* writing = store.get())
        writing->StopWaiting();
}

bool StoreWriter::Ready()
{
    if (!Open(&lastError))
        return false;
    // Without the shared file, or once its held flag is false, nothing is written even though this
    // writer's own store is open.
    if (!file || !file->held.load()) {
        lastError = QStringLiteral("the store has let its file go");
        return false;
    }
    return true;
}

bool StoreWriter::Write(const std::function<bool()>& write)
{
    metHold = false;
    lastError.clear();
    if (!Ready())
        return false;
    const qint64 holds = store->HoldsMet();
    const bool written = store->RunInTransaction(write);
    // A changed count means the transaction met a hold: 4 before and 5 after sets metHold.
    metHold = store->HoldsMet() != holds;
    if (!written)
        lastError = store->LastEntry().text;
    return written;
}

bool StoreWriter::StoreOutcomes(const QList<PaymentState>& states, const QList<int>& abandoned)
{
    return Write([this, &states, &abandoned]() {
        for (const PaymentState& state : states) {
            // The first update that fails makes the whole callback return false, and the abandoned
            // list is then not reached.
            if (!store->UpdatePaymentStatus(state.ID, state.StateCode, state.Status, state.CorvaneID,
                                            state.NextProcessingTime, state.TimesProcessed))
                return false;
        }
        for (int corvaneID : abandoned) {
            if (!store->AbandonPayment(corvaneID))
                return false;
        }
        return true;
    });
}

int StoreWriter::AddPaymentToEncashmentPeriod(const Payment& payment, int runId, int line)
{
    int id = -1;
    const bool written = Write([&]() {
        // A negative runId picks the plain add; otherwise the payment is added as line `line` of
        // import run runId. A negative id fails the write, and -1 is returned.
        id = runId < 0 ? store->AddPaymentToEncashmentPeriod(payment)
                       : store->AddImportedPaymentToEncashmentPeriod(payment, runId, line);
        return id >= 0;
    });
    return written ? id : -1;
}

bool StoreWriter::ReadQueues(QList<Payment>* unsent, QList<Payment>* awaiting)
{
    lastError.clear();
    if (!Ready())
        return false;
    bool held = false;
    // held receives whether the file was held during the read and is not passed on; a failure
    // leaves its text in lastError.
    return store->ReadWithoutWaiting(
        [&]() {
            *unsent = store->GetUnprocessedPayments();
            *awaiting = store->GetPaymentsWithUnknownStatus();
            return true;
        },
        &held, &lastError);
}

bool StoreWriter::CheckpointDue() const
{
    if (!file)
        return false;
    const int pages = file->logPages.load();
    // A log begun anew since the last checkpoint counts from its start.
    const int since = pages >= checkpointedPages ? pages - checkpointedPages : pages;
    return since >= kCheckpointPages;
}

void StoreWriter::Checkpoint()
{
    if (!store || !file)
        return;
    // Pages are read before the checkpoint so those written during it count toward the next one,
    // and the mark moves only when the checkpoint succeeds.
    const int pages = file->logPages.load();
    if (store->Checkpoint())
        checkpointedPages = pages;
}
