#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QString>

#include "common/boundedxml.h"

// Reading and writing the workstation's configuration files ("config.xml",
// "devices.config.xml") as whole documents.
//
// A file is read through the code page its declaration names (UTF-8 when it
// names none; a file copied from an older site may say "windows-1251"), and
// only when every byte decodes: a document that was not decoded whole is
// never handed on, so no section of it can be written back damaged. The text
// is read through the bounded reader: a document type, nesting deeper, more
// elements or elements with more attributes than the files' forms ever use
// are refused before any document is built (Qt's DOM recurses on depth when
// it writes a document back). A file refused for any reason is left as it is.
namespace ConfigDocument {

// The most the files' forms use, with room to spare: a root, its sections,
// their settings (depth 3), no setting with attributes of its own, a few
// hundred elements and a few kilobytes of text.
XmlLimits Limits();

// The largest file read: the files hold a few kilobytes of settings, and
// Qt's DOM takes about 35 times a file's size in memory.
constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;

// Reads the file at `path` into `document`. False, with the reason in
// `error`, when the file cannot be opened, is larger than kMaxBytes, names an unknown code page, does
// not decode whole, exceeds the bounds or is no well-formed document.
bool Read(const QString& path, QDomDocument* document, QString* error);

// Decodes bytes as Read does, without parsing them: false, with the reason,
// for more than kMaxBytes, an unknown code page, bytes that do not decode whole, or text beyond
// the limits. `what` names the bytes in the reason.
bool Decode(const QByteArray& bytes, const QString& what, QString* text, QString* error);

// Builds the document of text Decode gave, through the bounded reader: false,
// with the parser's message and place, when it is no well-formed document.
bool Parse(const QString& text, QDomDocument* document, QString* error = nullptr, int* line = nullptr,
           int* column = nullptr);

// The bytes to write back: UTF-8, with a declaration that says so (a
// declaration naming another code page is rewritten, every text kept).
QByteArray Bytes(QDomDocument document, int indent = 4);

} // namespace ConfigDocument
