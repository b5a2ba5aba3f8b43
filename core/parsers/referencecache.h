#pragma once

#include <functional>

#include "replyreader.h"

// The dictionary update runs the eight reference-reply parsers one after
// another on the same text. Reading a 5 MB reply once costs about as much as
// all the record building, so the first parser reads the whole reply and
// the following ones take their part of that reading.
//
// The reading is kept per thread: no thread ever sees another's, so the
// parsers stay reentrant without locks. Each part is handed out once (moved,
// not copied); a part asked for again is read afresh. The text is compared
// in full, so a different reply can never be served a stale part. Once every
// part is taken, or another reply is read on the same thread, the kept
// reading is dropped.
namespace ReferenceCache
{

// Part index: a dictionary index of the layouts, or VersionsPart.
constexpr int VersionsPart = 31;

using Loader = std::function<ReplyReader::ReferenceReply(const QString &text)>;

// The reading of text with only `part` filled: the part's list of
// dictionary entries (or the version attributes for VersionsPart). partCount
// is the number of dictionary parts the loader fills.
ReplyReader::ReferenceReply Take(const QString &text, int part, int partCount,
                                 const Loader &load);

// Drops this thread's kept reading (tests, and a caller that wants the
// memory back at once).
void Clear();

} // namespace ReferenceCache
