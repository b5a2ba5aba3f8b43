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
    return Limits(12 * 1024 * 1024, 800000);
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
