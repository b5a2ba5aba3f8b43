#pragma once

#include <QString>

#include <cstdio>

#include "paymentstation.h"

namespace bench {

// Starts a payment station for a benchmark, the core logging at level 2.
// false, with the reason printed as an "error:" line, when it cannot start:
// the benchmark then ends with no figures.
inline bool StartStation(roadtest::PaymentStation& station)
{
    QString error;
    if (station.Start(&error, 2))
        return true;
    std::printf("error: %s\n", qPrintable(error));
    return false;
}

} // namespace bench
