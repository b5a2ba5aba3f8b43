#include "boundedxml.h"

namespace {

// The stream reader is fed this many characters at a time, so that a start
// tag running on without end is seen before it is taken in whole.
constexpr qsizetype kPiece = 4096;

bool StartsWith(QStringView text, QLatin1String prefix)
{
    return text.startsWith(prefix);
}

// True when `text` is a start of `whole` that does not yet tell whether it is
// all of it.
bool CouldStillBe(QStringView text, QLatin1String whole)
{
    return text.size() < whole.size() && QLatin1String(whole.data(), text.size()) == text;
}

} // namespace

BoundedXmlReader::BoundedXmlReader(const QString& text, const XmlLimits& limits)
    : m_text(text), m_limits(limits)
{
    setNamespaceProcessing(false);
    if (m_text.startsWith(QChar(0xFEFF)))
        m_base = 1;
    m_fed = m_base;
    m_pendingFrom = m_base;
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

// Called whenever the stream reader has run out of text inside a token: the
// token it is reading starts at the first '<' after the last token (neither
// text nor a tag can hold a '<'). A declaration other than a comment or CDATA
// is refused at once, and a start tag that has run on too long before its
// attributes are compared.
bool BoundedXmlReader::CheckPending()
{
    const QStringView text(m_text);
    if (m_pendingStart < 0) {
        const qsizetype from = qMax(m_pendingFrom, m_base);
        const qsizetype at = from < m_fed ? text.sliced(from, m_fed - from).indexOf(QLatin1Char('<')) : -1;
        if (at < 0) {
            m_pendingFrom = m_fed;
            return true;
        }
        m_pendingStart = from + at;
    }
    const QStringView token = text.sliced(m_pendingStart, m_fed - m_pendingStart);
    if (token.size() < 2)
        return true;
    const QChar next = token.at(1);
    if (next == QLatin1Char('!')) {
        const QStringView head = token.left(9);
        if (StartsWith(head, QLatin1String("<!--")) || StartsWith(head, QLatin1String("<![CDATA[")))
            return true;
        if (CouldStillBe(head, QLatin1String("<!--")) || CouldStillBe(head, QLatin1String("<![CDATA[")))
            return true;
        return Refuse(DocumentTypeMessage());
    }
    if (next == QLatin1Char('?') || next == QLatin1Char('/'))
        return true;
    if (token.size() > kMaxTagChars) {
        qsizetype end = 1;
        while (end < token.size() && end <= 64 && !token.at(end).isSpace() && token.at(end) != QLatin1Char('/')
               && token.at(end) != QLatin1Char('>'))
            ++end;
        return Refuse(LongTagMessage(token.sliced(1, end - 1).toString()));
    }
    return true;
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
        --m_depth;
        break;
    default:
        break;
    }
    m_pendingStart = -1;
    if (token == StartDocument) {
        // Only a declaration comes before the first token; the reader has
        // looked past it.
        const qsizetype declared = documentVersion().isEmpty() ? -1 : m_text.indexOf(QLatin1String("?>"), m_base);
        m_pendingFrom = declared < 0 ? m_base : declared + 2;
    } else {
        // The reader may have looked one character past the token.
        m_pendingFrom = m_base + characterOffset() - 2;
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
        const TokenType token = readNext();
        if (token == Invalid && error() == PrematureEndOfDocumentError && m_fed < m_text.size()) {
            if (m_fed > m_base && !CheckPending())
                return Invalid;
            qsizetype end = qMin(m_fed + kPiece, m_text.size());
            if (end < m_text.size() && m_text.at(end - 1).isHighSurrogate())
                ++end;  // a surrogate pair stays in one piece
            addData(QStringView(m_text).sliced(m_fed, end - m_fed).toString());
            m_fed = end;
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
