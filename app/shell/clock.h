#ifndef CLOCK_H
#define CLOCK_H

#include <QDateTime>
#include <QObject>

// A repeating or single-shot timer of a Clock. Its interface is QTimer's
// subset the program uses; it fires on the thread that created it.
class ClockTimer : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    void setInterval(int milliseconds) { intervalMs = milliseconds; }
    int interval() const { return intervalMs; }
    void setSingleShot(bool single) { singleShot = single; }
    bool isSingleShot() const { return singleShot; }

    // (Re)starts the timer: the first timeout comes one interval from now.
    virtual void start() = 0;
    void start(int milliseconds)
    {
        setInterval(milliseconds);
        start();
    }
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

signals:
    void timeout();

protected:
    int intervalMs = 0;
    bool singleShot = false;
};

// The time of the payment road: the current date and time, and timers.
// The program runs on the system clock; a test puts a TestClock in place
// (tests/guisupport/testclock.h) and moves time on by hand, so delays of
// minutes or hours pass in no time.
class Clock
{
public:
    virtual ~Clock() = default;

    virtual QDateTime Now() const = 0;
    // A stopped timer, child of parent.
    virtual ClockTimer* NewTimer(QObject* parent) = 0;

    // The clock in use: the system clock unless a test replaced it.
    static Clock& Current();
    // Puts a clock in place (not owned); null restores the system clock.
    // Returns the one replaced (null when it was the system clock).
    static Clock* SetCurrent(Clock* clock);
};

#endif // CLOCK_H
