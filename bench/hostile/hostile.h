#pragma once

#include <QString>

#include <functional>

// The worst inputs each reader still accepts. Every reader is run in a child
// process of its own, so that its peak memory is its own; the parent prints
// `<reader>_worst_s` (the child's own timing of the read) and
// `<reader>_worst_mb` (the child's peak resident memory above that of a child
// that reads nothing).
namespace hostile {

// Builds the reader's worst accepted input (outside the timing) and reads it.
// `time` is called with the reader's run; it times that run alone. Returns
// false, with a reason, when the input was refused or the read failed: the
// figure is then not the worst accepted input and is printed as an error.
using TimedRun = std::function<bool(const std::function<bool()>& read)>;
using Reader = std::function<bool(const TimedRun& time, QString* error)>;

void Add(const char* name, Reader reader);

// Each area registers its readers in a file of its own.
void AddCoreReaders();
void AddWalletReaders();
void AddConfigReaders();
void AddImportReaders();
void AddInstallerReaders();

} // namespace hostile
