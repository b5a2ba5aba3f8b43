/*
 * Scans XML text in one pass, counting the attributes of each start tag and how many elements are
 * open at once. Comments, CDATA sections, processing instructions and document types are skipped
 * whole. Both public overloads run the same template, which reads each UTF-16 unit or byte as a
 * char16_t through At. Any construct left unclosed ends the scan with an empty reason, so text
 * that is not well-formed goes on to the real parser.
 */
#include "xmlbounds.h"

namespace {

char16_t At(QStringView text, qsizetype i) { return text[i].unicode(); }
// Bytes are read unsigned, so a byte above 127 becomes 128–255 and never equals an ASCII
// delimiter.
char16_t At(QByteArrayView text, qsizetype i) { return uchar(text[i]); }

// A plain search from `from` that returns -1 when `what` is absent. A start is tried only while
// `what` still fits: with text of size 5 and "-->", i runs from `from` up to 2.
template <typename View>
qsizetype Find(View text, qsizetype from, const char *what)
{
    const qsizetype length = qsizetype(qstrlen(what));
    for (qsizetype i = from; i + length <= text.size(); ++i) {
        qsizetype k = 0;
        while (k < length && At(text, i + k) == char16_t(what[k]))
            ++k;
        if (k == length)
            return i;
    }
    return -1;
}

template <typename View>
bool StartsWith(View text, qsizetype at, const char *what)
{
    const qsizetype length = qsizetype(qstrlen(what));
    if (at + length > text.size())
        return false;
    for (qsizetype k = 0; k < length; ++k) {
        if (At(text, at + k) != char16_t(what[k]))
            return false;
    }
    return true;
}

template <typename View>
bool IsNameChar(View text, qsizetype at)
{
    const char16_t c = At(text, at);
    return !(c == u' ' || c == u'\t' || c == u'\r'
             || c == u'\n' || c == u'>' || c == u'/');
}

// Keeps at most 64 characters of the name, stopping at whitespace, '>' or '/', so the message
// stays short.
template <typename View>
QString ElementName(View text, qsizetype from)
{
    qsizetype end = from;
    while (end < text.size() && end - from < 64 && IsNameChar(text, end))
        ++end;
    QString name;
    for (qsizetype i = from; i < end; ++i)
        name.append(QChar(At(text, i)));
    return name;
}

template <typename View>
QString Scan(View text, const XmlBounds &bounds)
{
    int depth = 0;
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size) {
        if (At(text, i) != char16_t('<')) {
            ++i;
            continue;
        }
        if (StartsWith(text, i, "<!--")) {
            const qsizetype end = Find(text, i + 4, "-->");
            if (end < 0)
                return {};
            i = end + 3;
        } else if (StartsWith(text, i, "<![CDATA[")) {
            const qsizetype end = Find(text, i + 9, "]]>");
            if (end < 0)
                return {};
            i = end + 3;
        } else if (StartsWith(text, i, "<?")) {
            const qsizetype end = Find(text, i + 2, "?>");
            if (end < 0)
                return {};
            i = end + 2;
        } else if (StartsWith(text, i, "<!")) {
            // A document type, with an internal subset in brackets.
            int brackets = 0;
            // Counting brackets lets a '>' inside the internal subset pass. If no closing '>' is
            // found, k reaches size and the scan ends.
            qsizetype k = i + 2;
            for (; k < size; ++k) {
                if (At(text, k) == char16_t('['))
                    ++brackets;
                else if (At(text, k) == char16_t(']'))
                    --brackets;
                else if (At(text, k) == char16_t('>') && brackets <= 0)
                    break;
            }
            i = k + 1;
        } else if (StartsWith(text, i, "</")) {
            // An end tag closes one level; its name is not checked against the open element.
            --depth;
            const qsizetype end = Find(text, i + 2, ">");
            if (end < 0)
                return {};
            i = end + 1;
        } else {
            // A start tag: attribute values are quoted, and each attribute
            // has one '=' outside its quotes.
            int attributes = 0;
            bool selfClosing = false;
            qsizetype k = i + 1;
            char16_t quote = 0;
            // Each '=' outside quotes counts as one attribute: <a x="1=2" y='3'> counts 2. A quote
            // is closed only by the same quote character.
            for (; k < size; ++k) {
                const char16_t c = At(text, k);
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    ++attributes;
                } else if (c == '>') {
                    // A '/' just before '>', as in <br/>, opens no level.
                    selfClosing = k > i + 1 && At(text, k - 1) == char16_t('/');
                    break;
                }
            }
            if (k >= size)
                return {};
            if (attributes > bounds.maxAttributes) {
                return QStringLiteral("element <%1> has %2 attributes (at most %3)")
                    .arg(ElementName(text, i + 1))
                    .arg(attributes)
                    .arg(bounds.maxAttributes);
            }
            // With maxDepth 64, the 65th element open at once is the one reported.
            if (!selfClosing && ++depth > bounds.maxDepth)
                return QStringLiteral("elements nested deeper than %1 levels").arg(bounds.maxDepth);
            i = k + 1;
        }
    }
    return {};
}

} // namespace

QString XmlBoundsError(QStringView text, const XmlBounds &bounds)
{
    return Scan(text, bounds);
}

QString XmlBoundsError(QByteArrayView text, const XmlBounds &bounds)
{
    return Scan(text, bounds);
}
