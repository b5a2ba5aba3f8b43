#pragma once

// Reading a text token by token, as lines to compare: through Qt's stream
// reader given the whole text, or through the bounded reader in pieces of a
// given size. Used by the suites and the fuzz target that check the bounded
// reader reads a text as Qt's reader does, wherever it is cut.

#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include "common/boundedxml.h"

namespace hostilexml {

// What reading a text gives: one line per token, then the error.
struct Reading {
    QStringList tokens;
    QString error;
    bool refused = false;
};

inline QString TokenLine(const QXmlStreamReader& reader)
{
    QString line = reader.tokenString();
    switch (reader.tokenType()) {
    case QXmlStreamReader::StartDocument:
        line += QStringLiteral(" %1 %2 %3")
                    .arg(reader.documentVersion(), reader.documentEncoding())
                    .arg(reader.isStandaloneDocument());
        break;
    case QXmlStreamReader::StartElement:
        line += QLatin1Char(' ') + reader.qualifiedName().toString();
        for (const QXmlStreamAttribute& attribute : reader.attributes())
            line += QStringLiteral(" %1=[%2]").arg(attribute.qualifiedName(), attribute.value());
        break;
    case QXmlStreamReader::EndElement:
    case QXmlStreamReader::EntityReference:
        line += QLatin1Char(' ') + reader.qualifiedName().toString();
        break;
    case QXmlStreamReader::Characters:
        line += reader.isCDATA() ? QStringLiteral(" cdata") : reader.isWhitespace() ? QStringLiteral(" space") : "";
        line += QStringLiteral(" [%1]").arg(reader.text());
        break;
    case QXmlStreamReader::ProcessingInstruction:
        line += QStringLiteral(" %1 [%2]")
                    .arg(reader.processingInstructionTarget(), reader.processingInstructionData());
        break;
    default:
        line += QStringLiteral(" [%1]").arg(reader.text());
        break;
    }
    return line;
}

inline QString ErrorLine(const QXmlStreamReader& reader)
{
    return reader.hasError() ? QStringLiteral("%1 (%2) at %3:%4")
                                   .arg(reader.errorString())
                                   .arg(int(reader.error()))
                                   .arg(reader.lineNumber())
                                   .arg(reader.columnNumber())
                             : QString();
}

// Qt's stream reader given the whole text at once.
inline Reading ReadWhole(const QString& text)
{
    QXmlStreamReader reader;
    reader.setNamespaceProcessing(false);
    reader.addData(text);
    Reading reading;
    while (!reader.atEnd()) {
        reader.readNext();
        reading.tokens.append(TokenLine(reader));
    }
    reading.error = ErrorLine(reader);
    return reading;
}

inline Reading ReadBounded(const QString& text, const XmlLimits& limits, qsizetype pieceChars)
{
    BoundedXmlReader reader(text, limits, pieceChars);
    Reading reading;
    while (!reader.atEnd()) {
        reader.Next();
        reading.tokens.append(TokenLine(reader));
    }
    reading.refused = reader.Refused();
    reading.error = reading.refused ? reader.errorString() : ErrorLine(reader);
    return reading;
}

// The first difference between two readings, or nothing.
inline QString Difference(const Reading& got, const Reading& expected)
{
    for (qsizetype i = 0; i < qMax(got.tokens.size(), expected.tokens.size()); ++i) {
        const QString a = got.tokens.value(i, QStringLiteral("(none)"));
        const QString b = expected.tokens.value(i, QStringLiteral("(none)"));
        if (a != b)
            return QStringLiteral("token %1: %2, expected %3").arg(i).arg(a.left(200), b.left(200));
    }
    if (got.error != expected.error || got.refused != expected.refused)
        return QStringLiteral("error %1%2, expected %3%4")
            .arg(got.error, got.refused ? " (refused)" : "", expected.error, expected.refused ? " (refused)" : "");
    return QString();
}

// Empty when a reading of the bounded reader is Qt's reading of the whole
// text, or its start and then a refusal; else what differs.
inline QString AgainstWhole(const Reading& bounded, const Reading& whole)
{
    if (!bounded.refused)
        return Difference(bounded, whole);
    Reading start = whole;
    start.tokens = whole.tokens.mid(0, bounded.tokens.size() - 1);  // the last is the refusal
    start.tokens.append(bounded.tokens.last());
    start.error = bounded.error;
    start.refused = true;
    return Difference(bounded, start);
}

} // namespace hostilexml
