#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

// A cheap single pass over an XML text before Qt's readers see it. Their cost
// grows faster than the input in two shapes no real document of ours has: many
// attributes on one element, and elements nested very deep (the DOM also
// recurses on them when it writes). A reader names the most its own forms use
// and refuses anything beyond with the reason this gives.
struct XmlBounds {
    int maxAttributes = 16; // attributes on one element
    int maxDepth = 64;      // elements open at once
};

// Empty when the text keeps within the bounds, else the reason, such as
// "element <item> has 17 attributes (at most 16)" or "elements nested deeper
// than 64 levels". Text that is not well-formed is left to the real parser.
QString XmlBoundsError(QStringView text, const XmlBounds &bounds);
QString XmlBoundsError(QByteArrayView text, const XmlBounds &bounds);
