#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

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
