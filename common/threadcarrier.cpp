#include "common/threadcarrier.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// One carried call. The caller and the owner's thread agree through `state`:
// the call runs only if it is still Pending when the owner's thread takes it,
// so a caller that gave up is never touched again.
struct CarriedCall
{
    enum State { Pending, Running, Done, Cancelled, Dropped };
    std::mutex mutex;
    std::condition_variable done;
    State state = Pending;
};

// Owned by the posted event: when the event is destroyed without running (the
// owner was deleted first), the waiting caller is released.
struct CarriedCallGuard
{
    explicit CarriedCallGuard(std::shared_ptr<CarriedCall> call) : call(std::move(call)) {}
    ~CarriedCallGuard()
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        if (call->state == CarriedCall::Pending) {
            call->state = CarriedCall::Dropped;
            call->done.notify_all();
        }
    }
    std::shared_ptr<CarriedCall> call;
};

}  // namespace

ThreadCarrier::ThreadCarrier(QObject* owner) : owner(owner)
{
    Watch();
}

ThreadCarrier::~ThreadCarrier()
{
    QObject::disconnect(watch);
}

void ThreadCarrier::Watch()
{
    QObject::disconnect(watch);
    stopped = false;
    QThread* thread = owner->thread();
    QCoreApplication* app = QCoreApplication::instance();
    auto markStopped = [this]() { stopped = true; };
    if (app && thread == app->thread())
        watch = QObject::connect(app, &QCoreApplication::aboutToQuit, owner, markStopped, Qt::DirectConnection);
    else if (thread)
        watch = QObject::connect(thread, &QThread::finished, owner, markStopped, Qt::DirectConnection);
}

bool ThreadCarrier::OwnerStopped() const
{
    QThread* thread = owner->thread();
    if (!thread || thread->isFinished() || stopped.load())
        return true;
    return !QCoreApplication::instance() || QCoreApplication::closingDown();
}

bool ThreadCarrier::Run(const std::function<void()>& body)
{
    if (IsOwnerThread()) {
        body();
        return true;
    }
    if (OwnerStopped())
        return false;

    auto call = std::make_shared<CarriedCall>();
    auto guard = std::make_shared<CarriedCallGuard>(call);
    const std::function<void()>* bodyPtr = &body;
    const bool posted = QMetaObject::invokeMethod(
        owner,
        [guard, bodyPtr]() {
            CarriedCall& c = *guard->call;
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                if (c.state != CarriedCall::Pending)
                    return;
                c.state = CarriedCall::Running;
            }
            (*bodyPtr)();
            std::lock_guard<std::mutex> lock(c.mutex);
            c.state = CarriedCall::Done;
            c.done.notify_all();
        },
        Qt::QueuedConnection);
    guard.reset();  // the posted event now owns the only reference
    if (!posted)
        return false;

    // Wait in short slices; between them, check that the owner's thread still
    // runs events. A call it has already started is always waited for.
    std::unique_lock<std::mutex> lock(call->mutex);
    for (;;) {
        if (call->state == CarriedCall::Done)
            return true;
        if (call->state == CarriedCall::Dropped)
            return false;
        call->done.wait_for(lock, std::chrono::milliseconds(50));
        if (call->state == CarriedCall::Pending && OwnerStopped()) {
            call->state = CarriedCall::Cancelled;
            return false;
        }
    }
}
