#pragma once

#include <QDomDocument>
#include <QHash>
#include <QString>
#include <QXmlStreamReader>

// The one road by which XML text from outside (a server's reply, a file) is
// read. No reply or file of this system has a document type, so a document
// type declaration is refused (and with it every entity but the five
// predefined ones and character references); the text's size, its nesting,
// the attributes on one element and the number of elements are checked token
// by token as Qt's stream reader reads the text, so the cost of reading any
// accepted text grows with its length and no more. A reader names the limits
// its own forms need, with room to spare.
struct XmlLimits {
    qsizetype maxChars = 1024 * 1024;  // characters of the whole text
    int maxDepth = 16;                 // elements open at once
    int maxAttributes = 8;             // attributes on one element
    qsizetype maxElements = 100000;    // elements in the whole text
};

// Qt's stream reader over a whole text, fed a piece at a time, that stops at
// the first thing beyond its limits with the reason as its error string
// (QXmlStreamReader::CustomError). Next and SkipCurrentElement stand for
// readNext and skipCurrentElement. Its tokens and errors are those of the
// stream reader given the whole text at once, wherever the pieces are cut,
// unless it stops at a limit first; the text is never fed past a document
// type declaration or past the first kMaxTagChars characters of a start tag
// that runs on, so neither is taken in. Reading costs time in proportion to
// the text whatever its tokens: no piece ends inside a comment, CDATA
// section, processing instruction or tag (the stream reader would scan it
// again from its start with every piece), and text is fed to its end.
class BoundedXmlReader : public QXmlStreamReader
{
public:
    // A start tag not closed within this many characters is refused before
    // the stream reader takes in its attributes (it compares each with every
    // other one): no real tag comes near it.
    static constexpr qsizetype kMaxTagChars = 4096;
    // The stream reader is fed this many characters at a time.
    static constexpr qsizetype kPieceChars = 4096;

    // `pieceChars` is for tests that cut the text at every place.
    BoundedXmlReader(const QString& text, const XmlLimits& limits, qsizetype pieceChars = kPieceChars);

    TokenType Next();
    void SkipCurrentElement();

    // True when reading stopped at a limit or a document type rather than at
    // a fault of the text.
    bool Refused() const { return m_refused; }

    // The reasons given, for callers and tests that compare them.
    static QString TooLongMessage(qsizetype maxChars);
    static QString TooDeepMessage(int maxDepth);
    static QString TooManyElementsMessage(qsizetype maxElements);
    static QString TooManyAttributesMessage(const QString& element, qsizetype count, int maxAttributes);
    static QString LongTagMessage(const QString& element);
    static QString DocumentTypeMessage();
    static QString EntityMessage(const QString& name);

private:
    bool Refuse(const QString& reason);
    void WalkTo(qsizetype to);
    qsizetype PieceEnd();
    void Feed(qsizetype end);
    TokenType Checked(TokenType token);

    QString m_text;
    XmlLimits m_limits;
    qsizetype m_pieceChars = kPieceChars;
    qsizetype m_base = 0;          // a byte order mark is not fed
    qsizetype m_fed = 0;           // characters handed to the stream reader
    qsizetype m_scanned = 0;       // markup has been walked to here, never into it
    qsizetype m_stop = 0;          // the text is never fed past here...
    QString m_stopReason;          // ...and is refused for this on reaching it
    int m_depth = 0;
    qsizetype m_elements = 0;
    bool m_started = false;
    bool m_rootClosed = false;
    bool m_refused = false;
};

namespace BoundedXml {

// Reads the whole text through a BoundedXmlReader: empty when it is
// well-formed and within the limits, else the reason (the stream reader's
// message for a fault of the text). `line` and `column` get the place of a
// fault when asked for.
QString Check(const QString& text, const XmlLimits& limits, int* line = nullptr, int* column = nullptr);

// The reason the text is refused for (a limit, a document type), or empty
// when it is not: a fault of the text is left to the parser that follows.
QString Refusal(const QString& text, const XmlLimits& limits);

// Checks the text, then builds its document: false, with the reason of Check,
// when the text is refused; no document is built from such a text.
bool ReadDocument(const QString& text, const XmlLimits& limits, QDomDocument* document, QString* error,
                  int* line = nullptr, int* column = nullptr);

// The outline replies of both servers share, read as the text streams,
// without a document: the document element, its first child element (the
// result) with its "error" attribute, and the result's child elements (first
// of each name) with the number of "item" elements below each.
struct Outline {
    QString xmlError;  // the reader's message: not well-formed, or refused
    bool hasDocument = false;
    bool hasResult = false;
    QString resultName;   // the result element's name
    QString resultError;  // the result element's "error", as read
    QHash<QString, int> items;
};
Outline ReadOutline(const QString& text, const XmlLimits& limits);

} // namespace BoundedXml
