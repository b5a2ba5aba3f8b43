#include "boundedxml.h"

namespace {

// The kinds of markup, told by their first characters.
enum class Markup { Comment, Cdata, Instruction, EndTag, Declaration, StartTag, Unknown };

Markup KindAt(QStringView text, qsizetype at)
{
    const QStringView rest = text.sliced(at);
    if (rest.startsWith(u"<!--"))
        return Markup::Comment;
    if (rest.startsWith(u"<![CDATA["))
        return Markup::Cdata;
    if (rest.startsWith(u"<!"))
        return Markup::Declaration;
    if (rest.startsWith(u"<?"))
        return Markup::Instruction;
    if (rest.startsWith(u"</"))
        return Markup::EndTag;
    return rest.size() < 2 ? Markup::Unknown : Markup::StartTag;
}

// One past the end of the markup of `kind` at `at`, or -1 when the text ends
// first. A start tag is looked at within its first `window` characters only
// (-1 when it runs on past them); a '>' in a quoted value does not end it.
qsizetype MarkupEnd(QStringView text, qsizetype at, Markup kind, qsizetype window)
{
    const auto after = [text](QStringView close, qsizetype from) {
        const qsizetype found = text.indexOf(close, from);
        return found < 0 ? -1 : found + close.size();
    };
    switch (kind) {
    case Markup::Comment:
        return after(u"-->", at + 4);
    case Markup::Cdata:
        return after(u"]]>", at + 9);
    case Markup::Instruction:
        return after(u"?>", at + 2);
    case Markup::EndTag:
        return after(u">", at + 2);
    case Markup::StartTag: {
        const QStringView tag = text.sliced(at, qMin(window, text.size() - at));
        for (qsizetype i = 1; i < tag.size(); ++i) {
            const QChar c = tag.at(i);
            if (c == QLatin1Char('>'))
                return at + i + 1;
            if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                i = tag.indexOf(c, i + 1);
                if (i < 0)
                    return -1;
            }
        }
        return -1;
    }
    default:
        return -1;
    }
}

// The element name of the start tag at `at`, as far as it can be told.
QString TagName(QStringView text, qsizetype at)
{
    qsizetype end = at + 1;
    while (end < text.size() && end <= at + 64 && !text.at(end).isSpace() && text.at(end) != QLatin1Char('/')
           && text.at(end) != QLatin1Char('>'))
        ++end;
    return text.sliced(at + 1, end - at - 1).toString();
}

} // namespace

BoundedXmlReader::BoundedXmlReader(const QString& text, const XmlLimits& limits, qsizetype pieceChars)
    : m_text(text), m_limits(limits), m_pieceChars(qMax<qsizetype>(1, pieceChars))
{
    setNamespaceProcessing(false);
    // One byte order mark is passed over; a second one is text before the
    // document element, which the stream reader refuses only when it sees
    // both, so then the text is fed as it is.
    if (m_text.startsWith(QChar(0xFEFF)) && !(m_text.size() > 1 && m_text.at(1) == QChar(0xFEFF)))
        m_base = 1;
    m_fed = m_base;
    m_scanned = m_base;
    m_stop = m_text.size();
}

QString BoundedXmlReader::TooLongMessage(qsizetype maxChars)
{
    return QStringLiteral("the text is longer than %1 characters").arg(maxChars);
}

QString BoundedXmlReader::TooDeepMessage(int maxDepth)
{
    return QStringLiteral("elements nested deeper than %1 levels").arg(maxDepth);
}

QString BoundedXmlReader::TooManyElementsMessage(qsizetype maxElements)
{
    return QStringLiteral("the text holds more than %1 elements").arg(maxElements);
}

QString BoundedXmlReader::TooManyAttributesMessage(const QString& element, qsizetype count, int maxAttributes)
{
    return QStringLiteral("element <%1> has %2 attributes (at most %3)").arg(element).arg(count).arg(maxAttributes);
}

QString BoundedXmlReader::LongTagMessage(const QString& element)
{
    return QStringLiteral("the start tag of <%1> runs on past %2 characters").arg(element).arg(kMaxTagChars);
}

QString BoundedXmlReader::DocumentTypeMessage()
{
    return QStringLiteral("a document type declaration is not accepted");
}

QString BoundedXmlReader::EntityMessage(const QString& name)
{
    return QStringLiteral("the entity reference &%1; is not accepted").arg(name);
}

bool BoundedXmlReader::Refuse(const QString& reason)
{
    m_refused = true;
    raiseError(reason);
    return false;
}

// Walks the markup from where the last walk ended to `to` at least, never
// into a comment, CDATA section, instruction or tag, and never over the same
// markup twice. On the way it finds the first place the stream reader must
// not read past: the "<!" of a declaration other than a comment or CDATA
// section (a document type; the stream reader would take one in anywhere in
// the text), or the first kMaxTagChars characters of a start tag that runs
// on. Outside comments, CDATA sections and processing instructions every '<'
// starts markup (neither text nor a value may hold one), so where this finds
// markup the stream reader finds the same, up to its first error. Nothing is
// fed past what was walked, so the stop is known before the text reaches it.
void BoundedXmlReader::WalkTo(qsizetype to)
{
    const QStringView text(m_text);
    while (m_scanned < to) {
        const qsizetype at = text.indexOf(QLatin1Char('<'), m_scanned);
        if (at < 0 || at >= to) {
            m_scanned = to;
            return;
        }
        const Markup kind = KindAt(text, at);
        const qsizetype end = kind == Markup::Declaration ? -1 : MarkupEnd(text, at, kind, kMaxTagChars);
        if (end >= 0) {
            m_scanned = end;
            continue;
        }
        // Nothing after this is markup the reader will be given.
        m_scanned = text.size();
        if (kind == Markup::Declaration) {
            m_stop = at + 2;
            m_stopReason = DocumentTypeMessage();
        } else if (kind == Markup::StartTag && text.size() - at > kMaxTagChars) {
            m_stop = at + kMaxTagChars;
            m_stopReason = LongTagMessage(TagName(text, at));
        }
    }
}

// Where the next piece ends: a piece's length on, and at least past the
// next '<' (text runs to it), then moved out of any markup it would cut to
// the markup's end. The stream reader scans a comment, CDATA section,
// instruction or tag it runs out of text in again from its start with every
// piece (and counts its line ends again), so each is fed whole.
qsizetype BoundedXmlReader::PieceEnd()
{
    const QStringView text(m_text);
    const qsizetype next = text.indexOf(QLatin1Char('<'), m_fed);
    qsizetype end = qMin(qMax(m_fed + m_pieceChars, next < 0 ? text.size() : next + 1), text.size());
    // The stream reader refuses "]]>" in text only when it sees it whole (a
    // NUL between is taken for nothing then), and counts a CR LF cut in two
    // as two line ends.
    while (end < text.size()
           && (text.at(end - 1) == QLatin1Char(']') || text.at(end - 1) == QLatin1Char('\r')
               || text.at(end - 1).unicode() == 0))
        ++end;
    WalkTo(end);
    return qMin(qMax(end, m_scanned), m_stop);
}

void BoundedXmlReader::Feed(qsizetype end)
{
    // A surrogate pair is one character.
    if (end < m_text.size() && m_text.at(end - 1).isHighSurrogate())
        ++end;
    // The stream reader converts what it is given at once and keeps no
    // reference to it: the piece is not copied first.
    addData(QString::fromRawData(m_text.constData() + m_fed, end - m_fed));
    m_fed = end;
}

QXmlStreamReader::TokenType BoundedXmlReader::Checked(TokenType token)
{
    switch (token) {
    case DTD:
        Refuse(DocumentTypeMessage());
        return Invalid;
    case EntityReference:
        Refuse(EntityMessage(name().toString()));
        return Invalid;
    case StartElement:
        if (++m_depth > m_limits.maxDepth) {
            Refuse(TooDeepMessage(m_limits.maxDepth));
            return Invalid;
        }
        if (++m_elements > m_limits.maxElements) {
            Refuse(TooManyElementsMessage(m_limits.maxElements));
            return Invalid;
        }
        if (attributes().size() > m_limits.maxAttributes) {
            Refuse(TooManyAttributesMessage(qualifiedName().toString(), attributes().size(),
                                            m_limits.maxAttributes));
            return Invalid;
        }
        break;
    case EndElement:
        // Once the document element is closed the stream reader takes the
        // end of what it was given for the end of the document.
        if (--m_depth == 0)
            m_rootClosed = true;
        break;
    default:
        break;
    }
    return token;
}

QXmlStreamReader::TokenType BoundedXmlReader::Next()
{
    if (m_refused)
        return Invalid;
    if (!m_started) {
        m_started = true;
        if (m_text.size() - m_base > m_limits.maxChars) {
            Refuse(TooLongMessage(m_limits.maxChars));
            return Invalid;
        }
    }
    for (;;) {
        // After the document element only comments, processing instructions
        // and white space may follow, each read in one pass: all of it is fed.
        if (m_rootClosed && m_fed < m_stop) {
            WalkTo(m_text.size());
            Feed(m_stop);
        }
        const TokenType token = readNext();
        if (token == Invalid && error() == PrematureEndOfDocumentError && m_fed < m_text.size()) {
            if (m_fed >= m_stop) {
                Refuse(m_stopReason);
                return Invalid;
            }
            Feed(PieceEnd());
            continue;
        }
        return Checked(token);
    }
}

void BoundedXmlReader::SkipCurrentElement()
{
    int depth = 1;
    while (depth > 0) {
        const TokenType token = Next();
        if (token == Invalid)
            return;
        if (token == EndElement)
            --depth;
        else if (token == StartElement)
            ++depth;
    }
}

namespace BoundedXml {

QString Check(const QString& text, const XmlLimits& limits, int* line, int* column)
{
    BoundedXmlReader reader(text, limits);
    while (!reader.atEnd())
        reader.Next();
    if (!reader.hasError())
        return QString();
    if (line)
        *line = int(reader.lineNumber());
    if (column)
        *column = int(reader.columnNumber());
    return reader.errorString();
}

QString Refusal(const QString& text, const XmlLimits& limits)
{
    BoundedXmlReader reader(text, limits);
    while (!reader.atEnd())
        reader.Next();
    return reader.Refused() ? reader.errorString() : QString();
}

bool ReadDocument(const QString& text, const XmlLimits& limits, QDomDocument* document, QString* error, int* line,
                  int* column)
{
    const QString refusal = Check(text, limits, line, column);
    if (!refusal.isEmpty()) {
        if (error)
            *error = refusal;
        return false;
    }
    // The text has no document type, so the document holds no more than the
    // text itself, nested no deeper than the limits.
    QDomDocument parsed;
    QString message;
    if (!parsed.setContent(text, &message, line, column)) {
        if (error)
            *error = message;
        return false;
    }
    *document = parsed;
    return true;
}

Outline ReadOutline(const QString& text, const XmlLimits& limits)
{
    Outline outline;
    BoundedXmlReader reader(text, limits);
    int depth = 0;
    bool inResult = false;
    QString part;  // the result's child being read
    int items = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.Next();
        if (token == QXmlStreamReader::EndElement) {
            if (depth == 3 && inResult && !outline.items.contains(part))
                outline.items.insert(part, items);
            if (depth == 2)
                inResult = false;
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        if (depth == 1) {
            outline.hasDocument = true;
        } else if (depth == 2 && !outline.hasResult) {
            outline.hasResult = true;
            inResult = true;
            outline.resultName = reader.qualifiedName().toString();
            outline.resultError = reader.attributes().value(QLatin1String("error")).toString();
        } else if (depth == 3 && inResult) {
            part = reader.qualifiedName().toString();
            items = 0;
        } else if (depth > 3 && inResult && reader.qualifiedName() == QLatin1String("item")) {
            ++items;
        }
    }
    if (reader.hasError()) {
        Outline broken;
        broken.xmlError = reader.errorString();
        return broken;
    }
    return outline;
}

} // namespace BoundedXml
