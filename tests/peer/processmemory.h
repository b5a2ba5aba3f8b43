#pragma once

#include <QtGlobal>

// What this process holds, from /proc/self (Linux), for tests that bound
// the memory a hostile peer can make the program take.
namespace peer {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when unknown.
qint64 ProcessMemory(const char *field);

// Starts the peak resident size ("VmHWM") again from what is held now;
// false where the system does not allow it.
bool ResetPeakMemory();

} // namespace peer
