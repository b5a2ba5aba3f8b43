#ifndef KYLXMLTREE_H
#define KYLXMLTREE_H

#include <QList>
#include <QString>
#include <QStringView>
#include <QVector>
#include <QXmlStreamAttributes>

#include "common/boundedxml.h"

#include <functional>

// A compact read-only element tree of one reply document, built in one pass
// with QXmlStreamReader. Elements are kept in document order, so the
// descendants of an element are the elements after it up to its end. An
// element's text is its text content (every text below it, in order, blanks
// included); an absent element's text is empty, not null. A reply is read
// through the bounded reader within Limits(): one with a document type, more
// attributes on one element, deeper nesting, more elements or more text than
// the wallet's replies use is refused, with the reason.
class KylXmlTree
{
public:
    static constexpr int kNone = -1;

    // Reads the text; false with the reader's message when it is not
    // well-formed. `skip` (optional) is asked for each element below the
    // document element with its depth (1 for the document element's
    // children) and name; an element it answers true for is checked for
    // well-formedness but not kept.
    bool Parse(const QString& text, QString* errorMessage,
               const std::function<bool(int depth, QStringView name)>& skip = nullptr);

    // What a wallet reply is read within.
    static XmlLimits Limits();

    // The document element, or kNone.
    int Root() const { return nodes.isEmpty() ? kNone : 0; }
    // The first child element of `node` with that name, or kNone.
    int FirstChild(int node, QLatin1String name) const;
    // Every element with that name at any depth below `node`, in document order.
    QList<int> Descendants(int node, QLatin1String name) const;
    QString Text(int node) const;
    // The element's name; empty for kNone.
    QString Name(int node) const;
    // The child elements of `node`, in document order.
    QList<int> Children(int node) const;
    // The text directly inside `node`, outside its child elements.
    QString OwnText(int node) const;
    // How many attributes the element carries (at any depth, unlike the
    // attributes themselves).
    int AttributeCount(int node) const;
    // Attributes are kept for the document element and its children only.
    bool HasAttribute(int node, QLatin1String name) const;
    QString Attribute(int node, QLatin1String name) const;

    // Conversions shared by the reply parsers.
    // A decimal integer that fits 32 bits; anything else is 0.
    static int ToInt(const QString& text);
    // A decimal number with a point; anything else is 0.
    static double ToDouble(const QString& text);
    // True exactly for "1".
    static bool ToFlag(const QString& text) { return text == QLatin1String("1"); }

    // Shorthands on a child element (absent: empty text, 0, false).
    QString ChildText(int node, QLatin1String name) const;
    int ChildInt(int node, QLatin1String name) const { return ToInt(ChildText(node, name)); }
    double ChildDouble(int node, QLatin1String name) const { return ToDouble(ChildText(node, name)); }
    bool ChildFlag(int node, QLatin1String name) const { return ToFlag(ChildText(node, name)); }

private:
    struct Node
    {
        QString name;
        int end = 0;        // index after the last descendant
        int textBegin = 0;  // text content: text.mid(textBegin, textEnd - textBegin)
        int textEnd = 0;
        int attributes = -1;  // index into attributeSets, -1 when none
        int attributeCount = 0;
    };
    QVector<Node> nodes;
    QVector<QXmlStreamAttributes> attributeSets;
    QString text;
};

// The reply parsers' shorthand: an absent element, and an element or
// attribute name.
namespace KylXmlText {
constexpr int kNone = KylXmlTree::kNone;
inline QLatin1String L(const char* text)
{
    return QLatin1String(text);
}
}  // namespace KylXmlText

#endif // KYLXMLTREE_H
