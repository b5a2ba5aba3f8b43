/*
 * Turns a path into a cleaned absolute one and hands its parent folder and the full path to the
 * sandbox layer, copying the reason out only when asked.
 */
#include "ownremoval.h"

#include <QDir>
#include <QFileInfo>

#include "sandboxfs.h"

namespace OwnRemoval {

namespace {

QString Absolute(const QString& path)
{
    // cleanPath drops trailing slashes and dot parts, so the name removed is the last component.
    return QDir::cleanPath(QDir(path).absolutePath());
}

} // namespace

bool File(const QString& path, QString* why)
{
    const QString file = Absolute(path);
    QString reason;
    const bool removed = sandboxfs::RemoveFileOrLink(QFileInfo(file).path(), file, &reason);
    if (why)
        *why = reason;
    return removed;
}

bool Folder(const QString& path, QString* why)
{
    const QString folder = Absolute(path);
    QString reason;
    const bool removed = sandboxfs::RemoveFolderOrLink(QFileInfo(folder).path(), folder, &reason);
    if (why)
        *why = reason;
    return removed;
}

} // namespace OwnRemoval
