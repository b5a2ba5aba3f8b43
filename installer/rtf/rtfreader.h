#ifndef SETROVA_RTFREADER_H
#define SETROVA_RTFREADER_H

#include <QByteArray>
#include <QList>
#include <QString>

// What the reader makes of RTF bytes: paragraphs of runs of text with the
// character styles the licence page shows.
struct RtfRun
{
    QString text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 24;  // font size in half points (\fs)

    bool SameStyle(const RtfRun& other) const
    {
        return bold == other.bold && italic == other.italic && underline == other.underline
               && halfPoints == other.halfPoints;
    }
};

struct RtfParagraph
{
    enum Alignment { Left, Centre, Right, Justify };
    Alignment alignment = Left;
    QList<RtfRun> runs;
    QString Text() const;
};

struct RtfText
{
    bool isRtf = false;      // the bytes began as RTF ("{\rtf")
    bool complete = false;   // every group was closed within the bytes and the limits
    QString error;           // why the text was refused (beyond a limit); no paragraphs then
    QList<RtfParagraph> paragraphs;
    QString PlainText() const;  // paragraphs joined with "\n"
};

// What a licence needs, and no more: a text beyond the paragraph or run
// limits is refused (a hostile file of short paragraphs or style changes
// would otherwise cost a document block or fragment each).
struct RtfLimits
{
    int maxDepth = 100;                    // deeper groups are read as skipped
    qsizetype maxBytes = 4 * 1024 * 1024;  // bytes past this are not read
    int maxParagraphs = 10000;             // more is refused
    int maxRuns = 50000;                   // runs of one style, all paragraphs together; more is refused
};

// Reads RTF: groups, paragraphs (\par, \pard, \ql \qc \qr \qj), line breaks and
// tabs, bold, italic, underline, font sizes (\fs), "\'hh" in the document's
// code page (\ansicpg, 1252 when not given; \pc, \pca, \mac), "\uN" with its
// fallback skipped (\uc), the escapes and a few symbol words; the
// destinations fonttbl, colortbl, stylesheet, info, pictures, headers and
// footers and every "\*" group are skipped. Bytes that are not RTF give no
// text. Never reads outside the bytes given; nesting and size are bounded;
// a file that ends early gives what was read up to there; a text with more
// paragraphs or runs than the limits is refused with the reason in `error`.
RtfText ReadRtf(const QByteArray& bytes, const RtfLimits& limits = RtfLimits());

#endif // SETROVA_RTFREADER_H
