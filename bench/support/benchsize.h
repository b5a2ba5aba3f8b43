#pragma once

#include <QtGlobal>

namespace bench {

// Benchmarks measure at their full size. With KESTRUM_BENCH_SMALL set they run
// once at a small one: the test command's check that every benchmark still
// runs and prints its figures (never of what the figures are).
inline bool Small()
{
    return qEnvironmentVariableIsSet("KESTRUM_BENCH_SMALL");
}

// `full` normally, `small` in the small run.
template <typename T>
T Sized(T full, T small)
{
    return Small() ? small : full;
}

} // namespace bench
