/*
 * Reads and builds the Windows version block. ReadNode decodes one node's header and key, then
 * places its value and children inside an enclosing limit. FindChild walks siblings at 4-byte
 * boundaries, and VerQueryValue chains it along a backslash path from the root. BuildVersionBlock
 * assembles the tree bottom up with MakeNode, which writes each length only after the children are
 * appended. The fixed-part reader and writer find their value through VerQueryValue and copy 13
 * little-endian 32-bit fields.
 */
#include "versioninfo.h"

#include "lasterror.h"
#include "resources.h"

#include <QtEndian>

namespace winplat {

namespace {

// The header is three 16-bit words: length, value length and type.
constexpr int kHeaderSize = 6;

// Holds offsets into the block, not copies of its bytes. end bounds the search for children.
struct Node
{
    int start = 0;
    int end = 0;  // start + wLength
    int valueLength = 0;
    int type = 0;
    QString key;
    int valueOffset = 0;
    int valueBytes = 0;
    int childrenOffset = 0;
};

// Rounds up to a multiple of 4, for example 13 becomes 16 and 16 stays 16.
int Align4(int v)
{
    return (v + 3) & ~3;
}

// The caller must keep at+2 within the block. ReadNode checks this before each call.
quint16 Le16(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(b.constData()) + at);
}

// Reads the node at start, bounded by limit; false for anything that does not fit.
bool ReadNode(const QByteArray& block, int start, int limit, Node* node)
{
    if (start < 0 || limit > block.size() || start + kHeaderSize > limit)
        return false;
    const int length = Le16(block, start);
    // A length below the header size is refused, so FindChild always moves forward. The node must
    // also fit inside its parent.
    if (length < kHeaderSize || start + length > limit)
        return false;
    node->start = start;
    node->end = start + length;
    node->valueLength = Le16(block, start + 2);
    node->type = Le16(block, start + 4);
    int p = start + kHeaderSize;
    QString key;
    // The key runs in UTF-16 units up to a zero unit. Running past the node's end fails.
    for (;;) {
        if (p + 2 > node->end)
            return false;
        const quint16 c = Le16(block, p);
        p += 2;
        if (c == 0)
            break;
        key.append(QChar(c));
    }
    node->key = key;
    node->valueOffset = Align4(p);
    // Type 1 is text, so valueLength counts 16-bit units: "1.0" with its zero gives 4 units, which
    // is 8 bytes.
    node->valueBytes = node->type == 1 ? node->valueLength * 2 : node->valueLength;
    if (node->valueOffset > node->end || node->valueBytes > node->end - node->valueOffset) {
        // An empty value whose padded offset falls past the end is pinned to the end. For example,
        // a key ending at byte 30 of a 30-byte node gives Align4 32, so the offset becomes 30.
        if (node->valueBytes == 0 && node->valueOffset >= node->end) {
            node->valueOffset = node->end;
        } else {
            return false;
        }
    }
    node->childrenOffset = Align4(node->valueOffset + node->valueBytes);
    return true;
}

bool FindChild(const QByteArray& block, const Node& parent, const QString& key, Node* child)
{
    int p = parent.childrenOffset;
    // The walk stops when less than a header is left, so trailing padding ends the scan. One
    // malformed sibling fails the whole search.
    while (p + kHeaderSize <= parent.end) {
        Node n;
        if (!ReadNode(block, p, parent.end, &n))
            return false;
        if (n.key.compare(key, Qt::CaseInsensitive) == 0) {
            *child = n;
            return true;
        }
        p = Align4(n.end);
    }
    return false;
}

// Writes each UTF-16 unit little-endian, then a two-byte zero.
void AppendUtf16z(QByteArray* out, const QString& text)
{
    for (QChar c : text) {
        uchar b[2];
        qToLittleEndian(c.unicode(), b);
        out->append(reinterpret_cast<const char*>(b), 2);
    }
    out->append(2, '\0');
}

void Pad4(QByteArray* out)
{
    while (out->size() % 4)
        out->append('\0');
}

// One node laid out at a 4-byte boundary: header, key, value, children.
QByteArray MakeNode(const QString& key, const QByteArray& value, int valueLength, int type, const QByteArray& children)
{
    QByteArray n(kHeaderSize, '\0');
    AppendUtf16z(&n, key);
    Pad4(&n);
    n.append(value);
    // With no children, no padding is appended, so the length excludes it. AppendPadded pads
    // between siblings instead.
    if (!children.isEmpty()) {
        Pad4(&n);
        n.append(children);
    }
    uchar* h = reinterpret_cast<uchar*>(n.data());
    qToLittleEndian(quint16(n.size()), h);
    qToLittleEndian(quint16(valueLength), h + 2);
    qToLittleEndian(quint16(type), h + 4);
    return n;
}

void AppendPadded(QByteArray* out, const QByteArray& node)
{
    Pad4(out);
    out->append(node);
}

// 13 fields of 4 bytes give kFixedFileInfoSize, which is 52.
QByteArray FixedBytes(const FixedFileInfo& f)
{
    const std::uint32_t fields[13] = {f.signature,        f.strucVersion,    f.fileVersionMS, f.fileVersionLS,
                                      f.productVersionMS, f.productVersionLS, f.fileFlagsMask, f.fileFlags,
                                      f.fileOS,           f.fileType,        f.fileSubtype,   f.fileDateMS,
                                      f.fileDateLS};
    QByteArray out(kFixedFileInfoSize, '\0');
    for (int i = 0; i < 13; ++i)
        qToLittleEndian(fields[i], reinterpret_cast<uchar*>(out.data()) + 4 * i);
    return out;
}

} // namespace

QByteArray BuildVersionBlock(const FixedFileInfo& fixed, std::uint16_t language, std::uint16_t codePage,
                             const QList<QPair<QString, QString>>& strings, int reservedChars)
{
    QByteArray stringNodes;
    for (const auto& s : strings) {
        // With reservedChars 32, "1.2" takes 8 bytes and is followed by 56 zero bytes, for a
        // valueLength of 32. A 40-character text gets 41.
        const int chars = qMax(reservedChars, int(s.second.size()) + 1);
        QByteArray value;
        AppendUtf16z(&value, s.second);
        value.append((chars - int(s.second.size()) - 1) * 2, '\0');
        AppendPadded(&stringNodes, MakeNode(s.first, value, chars, 1, {}));
    }
    // Language 0x0409 with code page 0x04b0 gives "040904b0", four lowercase hex digits each.
    const QString tableKey = QStringLiteral("%1%2").arg(language, 4, 16, QLatin1Char('0')).arg(codePage, 4, 16, QLatin1Char('0'));
    const QByteArray table = MakeNode(tableKey, {}, 0, 1, stringNodes);
    const QByteArray stringFileInfo = MakeNode(QStringLiteral("StringFileInfo"), {}, 0, 1, table);

    QByteArray translation(4, '\0');
    qToLittleEndian(language, reinterpret_cast<uchar*>(translation.data()));
    qToLittleEndian(codePage, reinterpret_cast<uchar*>(translation.data()) + 2);
    // Type 0 marks binary data: 4 bytes holding the language, then the code page.
    const QByteArray var = MakeNode(QStringLiteral("Translation"), translation, 4, 0, {});
    const QByteArray varFileInfo = MakeNode(QStringLiteral("VarFileInfo"), {}, 0, 1, var);

    QByteArray children = stringFileInfo;
    AppendPadded(&children, varFileInfo);
    return MakeNode(QStringLiteral("VS_VERSION_INFO"), FixedBytes(fixed), kFixedFileInfoSize, 0, children);
}

// A block below the header size or above 0xFFFF reports ERROR_RESOURCE_DATA_NOT_FOUND, so 0 always
// means that no block is usable.
std::uint32_t GetFileVersionInfoSize(const QString& path)
{
    QByteArray block;
    if (!LoadResource(path, QString::fromLatin1(RT_VERSION), 1, &block))
        return 0;
    if (block.size() < kHeaderSize || block.size() > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return std::uint32_t(block.size());
}

bool GetFileVersionInfo(const QString& path, QByteArray* block)
{
    if (!LoadResource(path, QString::fromLatin1(RT_VERSION), 1, block))
        return false;
    Node root;
    // Only the root node is checked here. On failure the block is cleared.
    if (!ReadNode(*block, 0, int(block->size()), &root)) {
        block->clear();
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    return true;
}

bool VerQueryValue(const QByteArray& block, const QString& subBlock, int* offset, int* length)
{
    *offset = 0;
    *length = 0;
    if (block.size() > 0xFFFF)
        return false;
    Node node;
    if (!ReadNode(block, 0, int(block.size()), &node))
        return false;
    // SkipEmptyParts makes "\\" select the root itself and treats doubled separators as one.
    const QStringList parts = subBlock.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        Node child;
        if (!FindChild(block, node, part, &child))
            return false;
        node = child;
    }
    // A node without a value, such as StringFileInfo, is not reported.
    if (node.valueLength == 0)
        return false;
    *offset = node.valueOffset;
    *length = node.valueLength;
    return true;
}

bool ReadFixedFileInfo(const QByteArray& block, FixedFileInfo* fixed)
{
    int offset = 0;
    int length = 0;
    // A fixed part shorter than 52 bytes is refused.
    if (!VerQueryValue(block, QStringLiteral("\\"), &offset, &length) || length < kFixedFileInfoSize)
        return false;
    const uchar* p = reinterpret_cast<const uchar*>(block.constData()) + offset;
    std::uint32_t v[13];
    for (int i = 0; i < 13; ++i)
        v[i] = qFromLittleEndian<quint32>(p + 4 * i);
    *fixed = FixedFileInfo{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]};
    return true;
}

bool WriteFixedFileInfo(QByteArray* block, const FixedFileInfo& fixed)
{
    int offset = 0;
    int length = 0;
    if (!VerQueryValue(*block, QStringLiteral("\\"), &offset, &length) || length < kFixedFileInfoSize)
        return false;
    const QByteArray bytes = FixedBytes(fixed);
    // Replaces exactly 52 bytes, so the block's length and the offsets of its other nodes stay
    // unchanged.
    block->replace(offset, bytes.size(), bytes);
    return true;
}

QString ReadVersionString(const QByteArray& block, int offset, int length)
{
    QString text;
    // Stops at length characters, at the first zero, or at the end of the block.
    for (int i = 0; i < length && offset + 2 * i + 2 <= block.size(); ++i) {
        const quint16 c = Le16(block, offset + 2 * i);
        if (c == 0)
            break;
        text.append(QChar(c));
    }
    return text;
}

} // namespace winplat
