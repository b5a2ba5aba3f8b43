// libFuzzer target for the one reader of outside XML text: whatever the
// bytes, reading them within small limits ends, refuses or builds a document
// no deeper and no wider than the limits, which can be written back; read in
// pieces of the size the first two bytes give, the text reads as it does in
// pieces of the usual size, and as Qt's stream reader reads the whole text
// (or its start, then a refusal).

#include <QDomDocument>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/boundedxml.h"
#include "tests/hostilexml/xmlreading.h"

namespace {

int Depth(const QDomNode& node)
{
    int deepest = 0;
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isElement()) {
            const int depth = 1 + Depth(child);
            deepest = depth > deepest ? depth : deepest;
        }
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype pieceChars = 1 + (qsizetype(data[0]) << 8 | data[1]) % BoundedXmlReader::kPieceChars;
    data += 2;
    size -= 2;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    XmlLimits limits;
    limits.maxChars = 64 * 1024;
    limits.maxDepth = 8;
    limits.maxAttributes = 4;
    limits.maxElements = 256;

    BoundedXmlReader reader(text, limits);
    qsizetype tokens = 0;
    while (!reader.atEnd()) {
        if (reader.Next() == QXmlStreamReader::StartElement && reader.attributes().size() > limits.maxAttributes)
            std::abort();
        if (++tokens > 4 * qsizetype(size) + 16)
            std::abort();  // every token takes at least one character
    }

    QDomDocument document;
    QString error;
    const bool read = BoundedXml::ReadDocument(text, limits, &document, &error);
    if (read != error.isEmpty())
        std::abort();
    if (read) {
        if (Depth(document) > limits.maxDepth)
            std::abort();
        (void)document.toString(4);
    }
    if (reader.Refused() && read)
        std::abort();
    // The outline, read as the text streams, refuses exactly what the
    // document reading refuses.
    if (BoundedXml::ReadOutline(text, limits).xmlError != error)
        std::abort();

    const hostilexml::Reading usual = hostilexml::ReadBounded(text, limits, BoundedXmlReader::kPieceChars);
    const hostilexml::Reading cut = hostilexml::ReadBounded(text, limits, pieceChars);
    if (!hostilexml::Difference(cut, usual).isEmpty())
        std::abort();
    if (!hostilexml::AgainstWhole(usual, hostilexml::ReadWhole(text)).isEmpty())
        std::abort();
    return 0;
}
