#pragma once

#include <QStringList>

// The calls that wait for the disk (fsync, fdatasync, sync_file_range,
// syncfs, sync) made by one thread, counted as they are made: this test
// program defines them over the C library's own, which they call on.
namespace syncwatch {

// From now on the calls of the calling thread are noted (those noted before
// are forgotten).
void Watch();
// Stops noting, and gives what was noted: the file each call was made on.
QStringList Stop();

} // namespace syncwatch
