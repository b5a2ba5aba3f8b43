#pragma once

#include "common/boundedxml.h"

// What each reply of the processing server is read within (see
// BoundedXmlReader), chosen from what the real replies hold with room to
// spare. No reply nests deeper than seven levels or carries more than eight
// attributes on one element (the reference reply's dictionary versions); the
// attribute bound leaves room for a few the readers do not ask for.
namespace ReplyLimits {

constexpr int kMaxDepth = 64;
constexpr int kMaxAttributes = 16;

// The reference reply: the largest real one (a first load: 10 000 providers,
// as many order entries and 50 000 commission thresholds) is about 12 million
// characters and 550 000 elements; the bound leaves a third again for a
// larger catalogue, since a refused first load leaves the workstation without
// dictionaries. Read by the core's dictionary parsers, the dictionary check
// and the dictionary update.
XmlLimits Reference();

// The payments and statuses replies: one element with two or three values per
// payment of the batch document (a hundred or so characters each). The
// payment queue cuts its documents so that the reply to a full one stays far
// inside these bounds, and its build checks that it does.
constexpr qsizetype kBatchMaxChars = 256 * 1024;
constexpr qsizetype kBatchMaxElements = 10000;
XmlLimits Batch();

// A reply about one thing: the balance, the statistics, the online check
// (its receipt text included), a payment's abandon, the key upload.
XmlLimits Single();

// The wallet server's replies, all read by the wallet's reply tree
// (KylXmlTree::Limits) and capped on the wire by the same count
// (ProtocolHandler::MaxReplyBytes). The largest real one is the services
// dictionary: 5,000 services and 20,000 thresholds are about 5 million
// characters (4.6 to 5.2 million, by the length of the titles and fields)
// and 230,000 elements. The bounds leave the room the reference reply's
// leave over its largest (16 Mi characters over 12 million, 1.4 times), so
// that a larger catalogue is not refused: a refused dictionary leaves the
// wallet without its services.
constexpr qsizetype kWalletMaxChars = 7 * 1024 * 1024;
constexpr qsizetype kWalletMaxElements = 400000;

} // namespace ReplyLimits
