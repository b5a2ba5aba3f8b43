/*
 * Builds the XML bounds for each kind of processing reply: all share depth and attribute bounds
 * and differ only in characters and elements.
 */
#include "replylimits.h"

namespace ReplyLimits {

namespace {

XmlLimits Limits(qsizetype maxChars, qsizetype maxElements)
{
    return XmlLimits{maxChars, kMaxDepth, kMaxAttributes, maxElements};
}

} // namespace

XmlLimits Reference()
{
    return Limits(16 * 1024 * 1024, 1000000);
}

XmlLimits Batch()
{
    return Limits(kBatchMaxChars, kBatchMaxElements);
}

XmlLimits Single()
{
    return Limits(64 * 1024, 1000);
}

} // namespace ReplyLimits
