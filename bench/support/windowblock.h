#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "benchfigures.h"

#include <unistd.h>

namespace bench {

// The longest time the thread it lives on did not run its events while it
// watched: a timer every 5 ms, and the longest gap between two ticks.
class WindowBlock
{
public:
    WindowBlock()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this]() { Tick(); });
    }

    void Start()
    {
        longest = 0;
        clock.start();
        last = 0;
        timer.start();
    }
    // The longest gap in milliseconds, the time from Start to now included.
    double Stop()
    {
        Tick();
        timer.stop();
        return longest / 1e6;
    }

private:
    void Tick()
    {
        const qint64 now = clock.nsecsElapsed();
        longest = qMax(longest, now - last);
        last = now;
    }

    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
};

// Runs an act and lets the window's thread run its events until `done`
// says the act is over; prints NAME_s, its time, and NAME_blocked_ms, the
// longest the thread did not answer meanwhile. Gives the time in seconds.
inline double TimeWindowAct(const char* name, const std::function<void()>& act, const std::function<bool()>& done)
{
    WindowBlock block;
    block.Start();
    QElapsedTimer timer;
    timer.start();
    act();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();  // the views lay the rows out and paint
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double blocked = block.Stop();
    char figure[128];
    std::snprintf(figure, sizeof figure, "%s_s", name);
    PrintFigure(figure, seconds, 3);
    std::snprintf(figure, sizeof figure, "%s_blocked_ms", name);
    PrintFigure(figure, blocked, 1);
    return seconds;
}

// The process's resident memory in bytes.
inline qint64 ResidentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

} // namespace bench
