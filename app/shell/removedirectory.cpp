#include "removedirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileInfoList>

bool RemoveDirectoryTree(const QString& path)
{
    const QFileInfo root(path);
    // A link is removed as a link: whatever it points to stays untouched.
    if (root.isSymLink())
        return QFile::remove(path);
    if (!root.isDir())
        return !root.exists() && !root.isSymLink();

    QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);

    // Real folders first, then everything else; a link to a folder is an entry
    // of its own, not a folder to walk into.
    QFileInfoList folders;
    QFileInfoList others;
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            folders.append(entry);
        else
            others.append(entry);
    }

    for (const QFileInfo& folder : folders)
        RemoveDirectoryTree(folder.absoluteFilePath());

    for (const QFileInfo& entry : others) {
        // QFile::remove on a link removes the link itself.
        if (!QFile::remove(entry.absoluteFilePath()))
            return false;
    }

    return dir.rmdir(dir.absolutePath());
}
