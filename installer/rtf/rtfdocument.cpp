/*
 * Turns the reader's paragraphs of styled runs into a Qt text document. Each paragraph becomes one
 * text block with its alignment, and each run becomes a span with its weight, italics, underline
 * and point size. ShowRtf reads the bytes, then shows either the refusal reason as plain text or
 * the filled document, and scrolls back to the start.
 */
#include "rtfdocument.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// Left, and any value not listed, gives left alignment.
Qt::Alignment ToQt(RtfParagraph::Alignment alignment)
{
    switch (alignment) {
    case RtfParagraph::Centre: return Qt::AlignHCenter;
    case RtfParagraph::Right: return Qt::AlignRight;
    case RtfParagraph::Justify: return Qt::AlignJustify;
    default: return Qt::AlignLeft;
    }
}

} // namespace

void FillTextDocument(const RtfText& text, QTextDocument* document)
{
    document->clear();
    // A text that is only shown needs no undo history.
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    bool first = true;
    for (const RtfParagraph& paragraph : text.paragraphs) {
        QTextBlockFormat blockFormat;
        blockFormat.setAlignment(ToQt(paragraph.alignment));
        // A cleared document already holds one empty block, so the first paragraph takes over that
        // block's format instead of inserting another, which would leave a blank line on top.
        if (first)
            cursor.setBlockFormat(blockFormat);
        else
            cursor.insertBlock(blockFormat);
        first = false;
        for (const RtfRun& run : paragraph.runs) {
            QTextCharFormat format;
            format.setFontWeight(run.bold ? QFont::Bold : QFont::Normal);
            format.setFontItalic(run.italic);
            format.setFontUnderline(run.underline);
            // \fs is in half points: a size of 24 gives 12 pt.
            format.setFontPointSize(run.halfPoints / 2.0);
            cursor.insertText(run.text, format);
        }
    }
    cursor.endEditBlock();
}

void ShowRtf(QTextEdit* edit, const QByteArray& bytes)
{
    edit->setReadOnly(true);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    // Bytes that are not RTF give no error and no paragraphs, so the control is left empty.
    const RtfText text = ReadRtf(bytes);
    if (!text.error.isEmpty())
        edit->setPlainText(text.error);  // refused: the reason instead of the text
    else
        FillTextDocument(text, edit->document());
    edit->moveCursor(QTextCursor::Start);
}
