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
    return Limits(16 * 1024 * 1024, 1000000);
}

XmlLimits Batch()
{
    return Limits(1024 * 1024, 20000);
}

XmlLimits Single()
{
    return Limits(256 * 1024, 2000);
}

} // namespace ReplyLimits
