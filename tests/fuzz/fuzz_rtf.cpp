// libFuzzer target for the licence RTF reader: any byte string must give a
// result bounded by its size, with no crash, overread or runaway nesting.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtfreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const RtfText text = ReadRtf(bytes);
    qsizetype shown = 0;
    for (const RtfParagraph& paragraph : text.paragraphs)
        shown += paragraph.Text().size();
    // Every character shown comes from at least one byte of input.
    if (shown > qsizetype(size))
        std::abort();
    if (!text.isRtf && !text.paragraphs.isEmpty())
        std::abort();
    return 0;
}
