#ifndef WINMSI_LIBRARYPROBE_H
#define WINMSI_LIBRARYPROBE_H

namespace winmsi {

// Reads every table of the package at `path` through the package library
// (libmsi), as the engine's open will, and writes to the file descriptor
// `out` what the library made of it, one line each:
//   "P <message>"              the library's own words on a string pool it
//                              could not load whole (it goes on without the
//                              strings it lost, and says so only in its log)
//   "T <table> <n> <n> ..."    a table it read, and per column how many of
//                              its cells hold a value
//   "F <table>"                a table of the catalogue it cannot read
//   "E <status>"               last, its verdict: the status it exits with
// Returns the exit status for the process that ran it: 0 when the package
// was read, 1 when the library refuses to open it. Runs in a process of its
// own (the probe program, or a forked child): libmsi reads some damaged
// packages through a null pointer, and that must end the probe, not the
// installer. Uses nothing but libmsi, GLib and the C library.
int probeWithLibrary(const char *path, int out);

// Tests hold a probe before it reads (a first line "wait" in the sandbox's
// control/probe), so that they can kill, stop and continue it from outside:
// it waits while that file says so, at most 30 s.
void holdWhileTestsSay();

} // namespace winmsi

#endif
