#pragma once

#include <QDateTime>
#include <QList>
#include <QPointer>

#include "clock.h"

namespace guitest {

// A clock that stands still until the test moves it. While it exists it is
// the process's clock (Clock::Current); its destructor puts the previous one
// back. Timers made from it fire only inside Advance, in time order, each as
// many times as its interval fits into the time passed; events posted by a
// firing (queued calls, deleteLater) are delivered before the next one.
//
//   guitest::TestClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
//   queue.RegisterPayment(payment);
//   clock.Advance(3600 * 1000);     // an hour, in a few milliseconds
class TestClock : public Clock
{
public:
    // The moment a clock starts at unless a test names another: a weekday
    // noon, far from either edge of the day, so no test depends on the time
    // of day it runs at. A test of the day's edge starts near it on purpose.
    static QDateTime DefaultStart();

    // Starts at DefaultStart(), or at a given moment.
    TestClock();
    explicit TestClock(const QDateTime& start);
    ~TestClock() override;

    QDateTime Now() const override { return now; }
    ClockTimer* NewTimer(QObject* parent) override;

    // Moves time on by ms, firing every timer that falls due on the way.
    void Advance(qint64 ms);
    // Moves time to a moment (never backwards: an earlier one is ignored).
    void AdvanceTo(const QDateTime& moment);
    // Sets the time without firing anything (may go backwards).
    void Set(const QDateTime& moment) { now = moment; }

    // The active timers and when each fires next.
    int ActiveTimers() const;

private:
    class Timer;
    friend class Timer;

    QDateTime now;
    QList<QPointer<Timer>> timers;
    Clock* previous = nullptr;
};

} // namespace guitest
