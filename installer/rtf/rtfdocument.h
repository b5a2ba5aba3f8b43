#ifndef SETROVA_RTFDOCUMENT_H
#define SETROVA_RTFDOCUMENT_H

#include <QByteArray>

#include "rtfreader.h"

class QTextDocument;
class QTextEdit;

// Fills a text document with what the reader made of RTF bytes (cleared
// first; nothing for bytes that are not RTF).
void FillTextDocument(const RtfText& text, QTextDocument* document);
// Shows RTF bytes in a read-only text control that wraps at its own width.
void ShowRtf(QTextEdit* edit, const QByteArray& bytes);

#endif // SETROVA_RTFDOCUMENT_H
