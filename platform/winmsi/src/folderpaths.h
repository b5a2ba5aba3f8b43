#ifndef WINMSI_FOLDERPATHS_H
#define WINMSI_FOLDERPATHS_H

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace winmsi {

// Resolved target folders kept as a tree: a folder has a path of its own or
// is its parent's path and a name. A path is built only when asked for, so
// resolving a chain of folders costs in proportion to the number of folders,
// not to the sum of their path lengths.
class FolderPaths {
public:
    void clear();
    bool contains(const QString &key) const { return index.contains(key); }
    // The Windows path, ending in "\"; `fallback` for an unknown folder.
    QString value(const QString &key, const QString &fallback = QString()) const;
    // A folder with a path of its own (normalised, ending in "\").
    void setPath(const QString &key, const QString &path);
    // A folder inside a resolved one: its name (a checked bare name), or
    // empty for the parent folder itself.
    void setChild(const QString &key, const QString &parentKey, const QString &name);
    QStringList keys() const { return index.keys(); }

private:
    struct Node {
        int parent = -1; // -1: `text` is the folder's own path
        QString text;
    };
    QList<Node> nodes;
    QHash<QString, int> index;
    void set(const QString &key, const Node &node);
};

} // namespace winmsi

#endif
