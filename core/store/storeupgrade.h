#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QThread;

// Takes the upgrade steps a database file still needs on a thread of its own,
// with a connection of its own: a DBManager made on that thread opens the
// file, so the steps are the store's own, each in its transaction, and the
// calling thread stays free to run its events (a window showing the progress).
//
// The object owns the thread: its destructor, and a Run whose event loop was
// ended from outside (the application quitting), let no further step begin
// and wait for the one running to commit or roll back. A kill is safe as it
// is: the file keeps the version of the last step taken, and the next open
// goes on from there.
class StoreUpgrade : public QObject
{
    Q_OBJECT

public:
    StoreUpgrade(const QString& path, const QString& key, QObject* parent = nullptr);
    ~StoreUpgrade() override;

    // The worker's store entries go to receiver's slot
    // LoggingNeeded(LogEntryContainer), on the receiver's thread.
    void SetLog(QObject* receiver, int* level);
    // Run on the worker before each step, after StepStarted is emitted (tests
    // hold the upgrade between two steps with it).
    void SetStepGate(std::function<void(int version)> gate) { stepGate = std::move(gate); }

    // Starts the worker; Finished tells the end.
    void Start();
    // Starts the worker and runs the calling thread's events until the
    // upgrade ends. True when the file may be opened (see
    // DBManager::SetUpgradeRunner).
    bool Run();
    // No step begins after this; the one running is taken to its end.
    void Stop() { stopRequested = true; }
    bool IsRunning() const { return running; }
    bool Succeeded() const { return succeeded; }

Q_SIGNALS:
    // A step begins: its place among the steps the file needs (from 1),
    // their number and the version it brings.
    void StepStarted(int step, int steps, int version);
    // The step running has done `done` of its `total` pieces.
    void StepProgress(qint64 done, qint64 total);
    void Finished(bool ok);

private:
    void Wait();

    const QString path;
    const QString key;
    QObject* logReceiver = nullptr;
    int* logLevel = nullptr;
    std::function<void(int)> stepGate;
    QThread* worker = nullptr;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> workerResult{false};
    bool running = false;
    bool succeeded = false;
};
