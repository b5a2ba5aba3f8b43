#pragma once

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

// Prints one figure as "name: value" with the given decimals and flushes, so
// whoever reads the output sees each figure as soon as it is measured.
inline void PrintFigure(const char* name, double value, int decimals)
{
    std::printf("%s: %.*f\n", name, decimals, value);
    std::fflush(stdout);
}

// The median of some figures (the upper one of the middle two for an even
// count).
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `run` `runs` times and gives the median time of one run in
// nanoseconds.
template <typename F>
double MedianNs(int runs, F run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(static_cast<double>(timer.nsecsElapsed()));
    }
    return Median(times);
}

} // namespace bench
