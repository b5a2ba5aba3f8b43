#include "xmltree.h"

#include <QtNumeric>

#include "common/boundedxml.h"
#include "common/replylimits.h"

XmlLimits KylXmlTree::Limits()
{
    // The most any wallet reply uses: two attributes (the dictionary versions
    // on the document element) and six levels (a sign-in reply's turnover
    // limits, a dictionary item's amount limits); list items may stand a
    // little deeper. An element's text holds the text of everything below it,
    // so the depth bound also keeps reading every element's text linear in
    // the reply. The characters and elements: ReplyLimits::kWalletMaxChars.
    XmlLimits limits;
    limits.maxChars = ReplyLimits::kWalletMaxChars;
    limits.maxDepth = 12;
    limits.maxAttributes = 2;
    limits.maxElements = ReplyLimits::kWalletMaxElements;
    return limits;
}

bool KylXmlTree::Parse(const QString& source, QString* errorMessage,
                       const std::function<bool(int depth, QStringView name)>& skip)
{
    nodes.clear();
    attributeSets.clear();
    text.clear();
    text.reserve(qMin(source.size(), Limits().maxChars) / 4);

    BoundedXmlReader reader(source, Limits());
    QVector<int> open;  // indexes of the open elements
    while (!reader.atEnd()) {
        switch (reader.Next()) {
        case QXmlStreamReader::StartElement: {
            if (skip && !open.isEmpty() && skip(int(open.size()), reader.name())) {
                reader.SkipCurrentElement();
                break;
            }
            Node node;
            node.name = reader.name().toString();
            node.textBegin = int(text.size());
            // Replies carry attributes on their top two levels only (the
            // versions, the result code); deeper ones are not kept.
            const QXmlStreamAttributes attributes = reader.attributes();
            node.attributeCount = int(attributes.size());
            if (open.size() < 2 && !attributes.isEmpty()) {
                node.attributes = int(attributeSets.size());
                attributeSets.append(attributes);
            }
            open.append(int(nodes.size()));
            nodes.append(node);
            break;
        }
        case QXmlStreamReader::EndElement: {
            if (open.isEmpty())
                break;
            Node& node = nodes[open.takeLast()];
            node.end = int(nodes.size());
            node.textEnd = int(text.size());
            break;
        }
        case QXmlStreamReader::Characters:
            // Blanks are text too: an element holding " " reads " ".
            if (!open.isEmpty())
                text.append(reader.text());
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        if (errorMessage)
            *errorMessage = reader.errorString();
        nodes.clear();
        attributeSets.clear();
        text.clear();
        return false;
    }
    return true;
}

int KylXmlTree::FirstChild(int node, QLatin1String name) const
{
    if (node < 0 || node >= nodes.size())
        return kNone;
    const int end = nodes.at(node).end;
    for (int child = node + 1; child < end; child = nodes.at(child).end) {
        if (nodes.at(child).name == name)
            return child;
    }
    return kNone;
}

QList<int> KylXmlTree::Descendants(int node, QLatin1String name) const
{
    QList<int> found;
    if (node < 0 || node >= nodes.size())
        return found;
    const int end = nodes.at(node).end;
    for (int i = node + 1; i < end; ++i) {
        if (nodes.at(i).name == name)
            found.append(i);
    }
    return found;
}

QString KylXmlTree::Text(int node) const
{
    // An absent element reads as an empty text, never a null one: the
    // database takes a null text for a missing value and refuses it.
    if (node < 0 || node >= nodes.size())
        return QLatin1String("");
    const Node& n = nodes.at(node);
    if (n.textEnd == n.textBegin)
        return QLatin1String("");
    return text.mid(n.textBegin, n.textEnd - n.textBegin);
}

QString KylXmlTree::Name(int node) const
{
    if (node < 0 || node >= nodes.size())
        return QString();
    return nodes.at(node).name;
}

QList<int> KylXmlTree::Children(int node) const
{
    QList<int> children;
    if (node < 0 || node >= nodes.size())
        return children;
    const int end = nodes.at(node).end;
    for (int child = node + 1; child < end; child = nodes.at(child).end)
        children.append(child);
    return children;
}

QString KylXmlTree::OwnText(int node) const
{
    if (node < 0 || node >= nodes.size())
        return QString();
    // The element's text with its children's texts cut out.
    QString own;
    int at = nodes.at(node).textBegin;
    for (int child : Children(node)) {
        own += QStringView(text).mid(at, nodes.at(child).textBegin - at);
        at = nodes.at(child).textEnd;
    }
    own += QStringView(text).mid(at, nodes.at(node).textEnd - at);
    return own;
}

int KylXmlTree::AttributeCount(int node) const
{
    return node < 0 || node >= nodes.size() ? 0 : nodes.at(node).attributeCount;
}

bool KylXmlTree::HasAttribute(int node, QLatin1String name) const
{
    if (node < 0 || node >= nodes.size() || nodes.at(node).attributes < 0)
        return false;
    return attributeSets.at(nodes.at(node).attributes).hasAttribute(name);
}

QString KylXmlTree::Attribute(int node, QLatin1String name) const
{
    if (!HasAttribute(node, name))
        return QString();
    return attributeSets.at(nodes.at(node).attributes).value(name).toString();
}

QString KylXmlTree::ChildText(int node, QLatin1String name) const
{
    return Text(FirstChild(node, name));
}

int KylXmlTree::ToInt(const QString& value)
{
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    return ok ? number : 0;
}

double KylXmlTree::ToDouble(const QString& value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok && qIsFinite(number) ? number : 0.0;
}
