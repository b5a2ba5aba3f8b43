#include "replylimits.h"

namespace ReplyLimits {

namespace {

XmlLimits Limits(qsizetype maxChars, qsizetype maxElements)
{
    XmlLimits limits;
    limits.maxChars = maxChars;
    limits.maxDepth = kMaxDepth;
    limits.maxAttributes = kMaxAttributes;
    limits.maxElements = maxElements;
    return limits;
}

} // namespace

XmlLimits Reference()
{
    return Limits(12 * 1024 * 1024, 800000);
}

XmlLimits Batch()
{
    return Limits(256 * 1024, 10000);
}

XmlLimits Single()
{
    return Limits(64 * 1024, 1000);
}

} // namespace ReplyLimits
