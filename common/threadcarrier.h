#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <utility>

// Carries calls to the thread of one object (a database connection may only
// be used by the thread that opened it). A call made on that thread runs at
// once; a call from any other thread is posted to it and the caller waits for
// the result. When the owner's thread no longer runs events (the application
// is quitting, or its QThread finished) or the owner goes away, a waiting
// caller is released with the failure result and the call does not run.
class ThreadCarrier
{
public:
    // Construct on the owner's thread.
    explicit ThreadCarrier(QObject* owner);
    ~ThreadCarrier();

    bool IsOwnerThread() const { return QThread::currentThread() == owner->thread(); }

    // Runs body on the owner's thread and waits for it; false when it could
    // not run there.
    bool Run(const std::function<void()>& body);

    // The result of fn run on the owner's thread, or `failure`.
    template <typename R, typename F>
    R Call(R failure, F&& fn)
    {
        if (IsOwnerThread())
            return fn();
        R result = failure;
        const std::function<void()> body = [&]() { result = fn(); };
        if (!Run(body))
            return failure;
        return result;
    }

    // Watches the owner's thread again (after the owner moved to another one).
    void Watch();

private:
    bool OwnerStopped() const;

    QObject* owner;
    std::atomic<bool> stopped{false};
    QMetaObject::Connection watch;

    Q_DISABLE_COPY(ThreadCarrier)
};
