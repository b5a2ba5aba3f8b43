/*
 * Supplies the system clock behind Clock::Current. SystemTimer forwards a QTimer's timeouts as
 * ClockTimer::timeout and applies the stored single-shot flag and interval only when started.
 * SetCurrent swaps a global override pointer, which Current prefers over the built-in system
 * clock.
 */
#include "clock.h"

#include <QTimer>

namespace {

class SystemTimer : public ClockTimer
{
public:
    explicit SystemTimer(QObject* parent) : ClockTimer(parent)
    {
        connect(&timer, &QTimer::timeout, this, &ClockTimer::timeout);
    }

    void start() override
    {
        timer.setSingleShot(singleShot);
        timer.start(intervalMs);
    }
    void stop() override { timer.stop(); }
    bool isActive() const override { return timer.isActive(); }

private:
    QTimer timer;
};

class SystemClock : public Clock
{
public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
    ClockTimer* NewTimer(QObject* parent) override { return new SystemTimer(parent); }
};

SystemClock g_systemClock;
Clock* g_clock = nullptr;

} // namespace

Clock& Clock::Current()
{
    return g_clock ? *g_clock : static_cast<Clock&>(g_systemClock);
}

Clock* Clock::SetCurrent(Clock* clock)
{
    Clock* previous = g_clock;
    g_clock = clock;
    return previous;
}

#include "moc_clock.cpp"
