#ifndef STOREWRITER_H
#define STOREWRITER_H

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "core/interface/istorewriter.h"
#include "common/secretmemory.h"
#include "core/store/heldfile.h"

class DBManager;

// The store's writes made apart from the window (see IStoreWriter): a store
// of its own (DBManager::OpenForWriter) on the thread that first writes,
// whose statements wait for the file another program holds, each write one
// transaction counted among the file's own writers while it holds the
// write lock. It writes the very file the store's connection holds, and
// nothing once the store has let that file go.
class StoreWriter : public IStoreWriter
{
public:
    StoreWriter(QString path, SecretText key, std::shared_ptr<journalrows::StoreFile> file, QObject* logReceiver,
                int* logLevel);
    ~StoreWriter() override;
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    bool Open(QString* error) override;
    void SetWaitLimit(qint64 milliseconds) override;
    void Stop() override;
    bool StoreOutcomes(const QList<PaymentState>& states, const QList<int>& abandoned) override;
    int AddPaymentToEncashmentPeriod(const Payment& payment, int runId, int line) override;
    bool ReadQueues(QList<Payment>* unsent, QList<Payment>* awaiting) override;
    bool MetHold() const override { return metHold; }
    QString LastError() const override { return lastError; }
    bool CheckpointDue() const override;
    void Checkpoint() override;

    // Pages of the log the window's connection may write before it is taken in.
    static constexpr int kCheckpointPages = 1000;

private:
    // Opened, and the store still holds its file: false with why in lastError.
    bool Ready();
    // Runs `write` in one transaction of the writer's store; false with
    // nothing kept.
    bool Write(const std::function<bool()>& write);

    QString path;
    SecretText key;
    std::shared_ptr<journalrows::StoreFile> file;
    QObject* logReceiver = nullptr;
    int* logLevel = nullptr;
    std::unique_ptr<DBManager> store;
    QString openError;
    std::atomic<bool> stopped{false};
    qint64 waitLimitMs = -1;
    bool metHold = false;
    QString lastError;
    int checkpointedPages = 0;
};

#endif // STOREWRITER_H
