/*
 * Runs a database file's upgrade on a worker thread and reports it back through signals. Start
 * builds the thread, whose body opens the file with a DBManager of its own and relays each step
 * and its progress. The thread's finished signal, delivered on this object's thread, records the
 * result and emits Finished. Run wraps Start in a local event loop for a blocking call, and Stop
 * with Wait end the work early, Wait also freeing the thread.
 */
#include "core/store/storeupgrade.h"

#include "core/store/dbmanager.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QThread>

StoreUpgrade::StoreUpgrade(const QString& path, const QString& key, QObject* parent)
    : QObject(parent), path(path), key(key)
{
}

StoreUpgrade::~StoreUpgrade()
{
    // Stop comes before Wait: the step observer refuses the next step once the flag is set, so the
    // wait lasts at most the step running.
    Stop();
    Wait();
}

void StoreUpgrade::SetLog(QObject* receiver, int* level)
{
    logReceiver = receiver;
    logLevel = level;
}

void StoreUpgrade::Start()
{
    // The thread is deleted only by Wait, so a Start after a finished run that was not waited on
    // does nothing.
    if (running || worker)
        return;
    running = true;
    worker = QThread::create([this]() {
        bool ok = false;
        // Only a file that is there is upgraded: a missing one is created by
        // the open that follows.
        if (QFileInfo::exists(path)) {
            DBManager store;  // made here: the connection is this thread's
            store.SetStepObserver([this](int step, int steps, int version) {
                if (stopRequested)
                    return false;
                Q_EMIT StepStarted(step, steps, version);
                if (stepGate)
                    stepGate(version);
                // Checked again after the gate, so a Stop made while the gate held the worker
                // keeps this step from beginning.
                return !stopRequested.load();
            });
            store.SetStepProgress([this](qint64 done, qint64 total) { Q_EMIT StepProgress(done, total); });
            ok = store.OpenDatabase(logReceiver, logLevel, path, key);
            store.CloseDatabase();
        }
        workerResult = ok;
    });
    worker->setObjectName(QStringLiteral("StoreUpgrade"));
    connect(worker, &QThread::finished, this, [this]() {
        // When Wait has already recorded the result and cleared running, Finished is not emitted a
        // second time.
        if (!running)
            return;
        running = false;
        succeeded = workerResult;
        Q_EMIT Finished(succeeded);
    });
    worker->start();
}

bool StoreUpgrade::Run()
{
    QEventLoop loop;
    connect(this, &StoreUpgrade::Finished, &loop, &QEventLoop::quit);
    Start();
    // Start sets running only when it made a thread; with a finished thread not yet waited on, no
    // loop runs and the earlier result is returned.
    if (running)
        loop.exec();
    if (running) {
        // The loop was ended from outside: the step running ends first.
        Stop();
        Wait();
    }
    return succeeded;
}

void StoreUpgrade::Wait()
{
    if (!worker)
        return;
    worker->wait();
    if (running) {
        running = false;
        succeeded = workerResult;
    }
    delete worker;
    worker = nullptr;
}

#include "moc_storeupgrade.cpp"
