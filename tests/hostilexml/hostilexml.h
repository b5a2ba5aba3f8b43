#pragma once

// The shapes of XML text every reader of outside text must refuse, built
// around a real reply or file so that only the shape differs. A suite adds
// one row per shape to its reader's table; the reader gives the answer it
// gives for any text it cannot read.

#include <QList>
#include <QString>

#include "common/boundedxml.h"

namespace hostilexml {

struct Shape {
    const char* name;
    QString text;
    QString reason;  // what the bounded reader says
};

// `document` is a sound text; `marker` a text in it after which the shape's
// content is put (inside an element the reader reads).
inline QList<Shape> Shapes(const QString& document, const QString& marker, const XmlLimits& limits)
{
    const auto after = [&](const QString& content) {
        QString text = document;
        const qsizetype at = text.indexOf(marker);
        return at < 0 ? QString() : text.insert(at + marker.size(), content);
    };
    // A start tag with as many attributes as the text's size lets through,
    // far past the longest tag the reader takes in.
    QString attributes;
    const qsizetype room = qMin<qsizetype>(200000, limits.maxChars - document.size() - 64);
    for (int i = 0; attributes.size() + 12 < room; ++i)
        attributes += QStringLiteral(" a%1=\"1\"").arg(i);
    QString few;
    for (int i = 0; i <= limits.maxAttributes; ++i)
        few += QStringLiteral(" a%1=\"1\"").arg(i);
    const int deep = limits.maxDepth + 5000;
    return {
        {"external document type", QStringLiteral("<!DOCTYPE r SYSTEM \"[\">") + document,
         BoundedXmlReader::DocumentTypeMessage()},
        {"internal entities",
         QStringLiteral("<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>")
             + after(QStringLiteral("&c;")),
         BoundedXmlReader::DocumentTypeMessage()},
        {"undeclared entity", after(QStringLiteral("&c;")), QStringLiteral("Entity 'c' not declared.")},
        {"nested deep", after(QStringLiteral("<x>").repeated(deep) + QStringLiteral("</x>").repeated(deep)),
         BoundedXmlReader::TooDeepMessage(limits.maxDepth)},
        {"attributes over the bound", after(QStringLiteral("<x") + few + QStringLiteral("/>")),
         BoundedXmlReader::TooManyAttributesMessage(QStringLiteral("x"), limits.maxAttributes + 1,
                                                    limits.maxAttributes)},
        {"a start tag of thousands of attributes", after(QStringLiteral("<x") + attributes + QStringLiteral("/>")),
         BoundedXmlReader::LongTagMessage(QStringLiteral("x"))},
        {"elements over the bound", after(QStringLiteral("<x/>").repeated(limits.maxElements)),
         BoundedXmlReader::TooManyElementsMessage(limits.maxElements)},
        {"text over the bound", after(QString(limits.maxChars, QLatin1Char('x'))),
         BoundedXmlReader::TooLongMessage(limits.maxChars)},
    };
}

} // namespace hostilexml
