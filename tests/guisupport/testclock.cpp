/*
 * Implements TestClock's timers. Each Timer keeps a due moment on the clock's own time, and
 * AdvanceTo fires the earliest active one due by the target, moving now to its due moment first,
 * so a handler reading Now() sees the firing time. Timers are tracked through QPointer, so deleted
 * ones drop out. The destructor restores the previous clock and detaches the survivors.
 */
#include "testclock.h"

#include <QCoreApplication>

namespace guitest {

class TestClock::Timer : public ClockTimer
{
public:
    Timer(TestClock* clock, QObject* parent) : ClockTimer(parent), clock(clock) {}

    void start() override
    {
        if (!clock)
            return;  // the clock is gone: never fires again
        active = true;
        // A zero interval is due at the current moment, so even Advance(0) fires it.
        due = clock->now.addMSecs(qMax(0, intervalMs));
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }

    void Fire()
    {
        // Changed before timeout() is emitted so that a handler's own start() or stop() is what
        // stands.
        if (singleShot)
            active = false;
        else
            due = due.addMSecs(qMax(1, intervalMs));
        emit timeout();
    }

    TestClock* clock;
    bool active = false;
    QDateTime due;
};

QDateTime TestClock::DefaultStart()
{
    return QDateTime(QDate(2026, 3, 4), QTime(12, 0));  // a Wednesday
}

TestClock::TestClock() : TestClock(DefaultStart())
{
}

TestClock::TestClock(const QDateTime& start) : now(start)
{
    previous = Clock::SetCurrent(this);
}

TestClock::~TestClock()
{
    Clock::SetCurrent(previous);
    // Timers outliving the clock never fire again.
    for (const QPointer<Timer>& timer : timers) {
        if (timer) {
            timer->active = false;
            timer->clock = nullptr;
        }
    }
}

ClockTimer* TestClock::NewTimer(QObject* parent)
{
    auto* timer = new Timer(this, parent);
    timers.append(timer);
    return timer;
}

int TestClock::ActiveTimers() const
{
    int count = 0;
    for (const QPointer<Timer>& timer : timers)
        count += timer && timer->active ? 1 : 0;
    return count;
}

void TestClock::Advance(qint64 ms)
{
    AdvanceTo(now.addMSecs(ms));
}

void TestClock::AdvanceTo(const QDateTime& moment)
{
    if (moment < now)
        return;
    for (;;) {
        // The earliest timer due by the target moment; ties in creation order.
        Timer* next = nullptr;
        for (const QPointer<Timer>& timer : timers) {
            // Strict < keeps the first found among equal due moments, which is creation order.
            if (timer && timer->active && timer->due <= moment && (!next || timer->due < next->due))
                next = timer;
        }
        if (!next)
            break;
        // A timer left behind by Set() moving time forward fires without moving time back.
        if (next->due > now)
            now = next->due;
        next->Fire();
        // Queued calls and deleteLater from this firing are delivered before the next timer is
        // chosen.
        QCoreApplication::sendPostedEvents();
    }
    now = moment;
    timers.removeAll(QPointer<Timer>());
    QCoreApplication::sendPostedEvents();
}

} // namespace guitest
