/*
 * Maps folder keys to paths. Each key names one node that holds either a path of its own (parent
 * -1) or a name under a parent node. value rebuilds a path from these nodes.
 */
#include "folderpaths.h"

#include <QVarLengthArray>

namespace winmsi {

void FolderPaths::clear()
{
    nodes.clear();
    index.clear();
}

// Replaces an existing key's node in place, so indices that children hold stay valid.
void FolderPaths::set(const QString &key, const Node &node)
{
    const auto it = index.constFind(key);
    if (it != index.constEnd()) {
        nodes[*it] = node;
        return;
    }
    index.insert(key, int(nodes.size()));
    nodes.append(node);
}

void FolderPaths::setPath(const QString &key, const QString &path)
{
    set(key, Node{-1, path});
}

void FolderPaths::setChild(const QString &key, const QString &parentKey, const QString &name)
{
    set(key, Node{index.value(parentKey, -1), name});
}

QString FolderPaths::value(const QString &key, const QString &fallback) const
{
    const auto it = index.constFind(key);
    if (it == index.constEnd())
        return fallback;
    // Up to the folder with a path of its own, then the names down from it.
    QVarLengthArray<int, 16> below;
    int at = *it;
    // The size bound stops a parent cycle from looping forever.
    while (nodes[at].parent >= 0 && below.size() <= nodes.size()) {
        below.append(at);
        at = nodes[at].parent;
    }
    QString path = nodes[at].text;
    // The names are appended from the top down, each followed by a backslash. Example: parent
    // "C:\X\" and child "Sub" give "C:\X\Sub\".
    for (int i = int(below.size()) - 1; i >= 0; --i) {
        const QString &name = nodes[below[i]].text;
        if (!name.isEmpty())
            path += name + QLatin1Char('\\');
    }
    return path;
}

} // namespace winmsi
