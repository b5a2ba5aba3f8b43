#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "benchfigures.h"

#include <time.h>
#include <unistd.h>

namespace bench {

// The processor time the calling thread has used, in nanoseconds: unlike the
// wall time, a machine busy with other work does not make it grow.
inline qint64 ThreadCpuNs()
{
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0;
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The longest time the thread it lives on did not run its events while it
// watched: a timer every 5 ms, and the longest gap between two ticks. Beside
// the wall time of each gap, the thread's own processor time in it: the
// longest block in processor time is the program's, however busy the
// machine; a long wall block with little processor time is the machine's.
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
        longestCpu = 0;
        cpuOfLongest = 0;
        clock.start();
        last = 0;
        cpuStart = cpuLast = ThreadCpuNs();
        timer.start();
    }
    // The longest gap in milliseconds, the time from Start to now included.
    double Stop()
    {
        Tick();
        timer.stop();
        cpuTotal = cpuLast - cpuStart;
        return longest / 1e6;
    }
    // After Stop: the most processor time the thread used in one gap, the
    // processor time it used in the longest gap (wall), and in all.
    double LongestCpuMs() const { return longestCpu / 1e6; }
    double CpuOfLongestMs() const { return cpuOfLongest / 1e6; }
    double CpuMs() const { return cpuTotal / 1e6; }

private:
    void Tick()
    {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = ThreadCpuNs();
        if (now - last > longest) {
            longest = now - last;
            cpuOfLongest = cpu - cpuLast;
        }
        longestCpu = qMax(longestCpu, cpu - cpuLast);
        last = now;
        cpuLast = cpu;
    }

    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    qint64 cpuStart = 0;
    qint64 cpuLast = 0;
    qint64 longestCpu = 0;
    qint64 cpuOfLongest = 0;
    qint64 cpuTotal = 0;
};

// Prints the processor figures of a watch stopped: NAME_blocked_cpu_ms (the
// most processor time the window's thread spent in one block) and
// NAME_cpu_ms (its processor time in all).
inline void PrintBlockCpu(const char* name, const WindowBlock& block)
{
    char figure[160];
    std::snprintf(figure, sizeof figure, "%s_blocked_cpu_ms", name);
    PrintFigure(figure, block.LongestCpuMs(), 1);
    std::snprintf(figure, sizeof figure, "%s_cpu_ms", name);
    PrintFigure(figure, block.CpuMs(), 1);
}

// A fixed piece of work timed on the calling thread (sorting the same two
// million numbers): its processor and wall time in milliseconds. Printed in
// the run whose figures it stands beside, it tells a slow machine from a slow
// program (a block of twice the reference is twice the reference on any
// machine) and a busy machine from either (wall time far over processor time).
struct CpuReference
{
    double cpuMs = 0;
    double wallMs = 0;
};

inline CpuReference MeasureCpuReference()
{
    std::mt19937_64 numbers(20261216);
    std::vector<quint64> values(2000000);
    for (quint64& value : values)
        value = numbers();
    CpuReference reference;
    QElapsedTimer wall;
    wall.start();
    const qint64 cpu = ThreadCpuNs();
    std::sort(values.begin(), values.end());
    reference.cpuMs = (ThreadCpuNs() - cpu) / 1e6;
    reference.wallMs = wall.nsecsElapsed() / 1e6;
    // The result is used, so the sort is not left out.
    if (values.front() > values.back())
        std::printf("warning: the reference sort failed\n");
    return reference;
}

// Prints the reference as NAME_ms (processor time) and NAME_wall_ms.
inline void PrintCpuReference(const char* name)
{
    const CpuReference reference = MeasureCpuReference();
    char figure[160];
    std::snprintf(figure, sizeof figure, "%s_ms", name);
    PrintFigure(figure, reference.cpuMs, 1);
    std::snprintf(figure, sizeof figure, "%s_wall_ms", name);
    PrintFigure(figure, reference.wallMs, 1);
}

// Runs the calling thread's events until some have come, or 5 ms have
// passed, without spinning: processEvents with a time given does not wait
// for events, and a loop of it keeps the thread busy, which would count as
// the window's own processor time.
inline void RunEventsAwhile()
{
    QTimer beat;
    beat.setSingleShot(true);
    beat.start(5);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs an act and lets the window's thread run its events until `done`
// says the act is over; prints NAME_s, its time, NAME_blocked_ms, the
// longest the thread did not answer meanwhile, and the processor figures
// beside it (PrintBlockCpu). Gives the time in seconds.
inline double TimeWindowAct(const char* name, const std::function<void()>& act, const std::function<bool()>& done)
{
    WindowBlock block;
    block.Start();
    QElapsedTimer timer;
    timer.start();
    act();
    while (!done())
        RunEventsAwhile();
    QCoreApplication::processEvents();  // the views lay the rows out and paint
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double blocked = block.Stop();
    char figure[128];
    std::snprintf(figure, sizeof figure, "%s_s", name);
    PrintFigure(figure, seconds, 3);
    std::snprintf(figure, sizeof figure, "%s_blocked_ms", name);
    PrintFigure(figure, blocked, 1);
    PrintBlockCpu(name, block);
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
