#pragma once

#include <QString>

#include "common/boundedxml.h"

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

// A reader whose worst input is built at a `scale` of its bounds (1: the
// worst accepted input, 0.5: half of it). The parent also prints
// `<reader>_half_s`, `<reader>_half_mb` and `<reader>_growth` (the time at
// the worst over the time at half: about 2 when the cost grows linearly). Its
// read is repeated (at least five times and, at full size, for half a
// second) and the fastest read is printed, the one least disturbed by whatever else the
// machine runs; the read must leave what it reads as it found it.
using ScaledReader = std::function<bool(const TimedRun& time, double scale, QString* error)>;
void AddScaled(const char* name, ScaledReader reader);

// The costliest text within `limits` at `scale`: elements nested to the
// deepest level, each with as many attributes as allowed and a short text,
// as many as the element and character bounds let through.
QString WorstText(const XmlLimits& limits, double scale);

// Registers `<reader>_comment`, `<reader>_cdata` and `<reader>_pi`, each a
// scaled reader: `wrap` puts one comment, CDATA section or processing
// instruction into a sound text of the reader, the token as long as
// `maxChars` (the reader's bound on the whole text, at the scale) lets it be;
// `read` reads that text (timing the read alone with `time`) and says
// whether the reader took it.
using LongTokenRead = std::function<bool(const TimedRun& time, const QString& text, QString* error)>;
void AddLongTokens(const char* reader, qsizetype maxChars, const std::function<QString(const QString& token)>& wrap,
                   const LongTokenRead& read);

// Each area registers its readers in a file of its own.
void AddCoreReaders();
void AddWalletReaders();
void AddConfigReaders();
void AddImportReaders();
void AddInstallerReaders();

} // namespace hostile
