#ifndef REMOVEDIRECTORY_H
#define REMOVEDIRECTORY_H

#include <QString>

// Removes the folder tree at `path` as every removal of the program is made
// (OwnRemoval::Folder): every entry, hidden ones included, by the folder's
// descriptors, never through a link; a link inside the tree is removed as a
// link, and so is `path` itself when it is a link; whatever a link points to
// is never entered or touched. A file that cannot be deleted does not stop
// the others; its folders then stay. True when the folder is gone or never
// existed.
bool RemoveDirectoryTree(const QString& path);

#endif // REMOVEDIRECTORY_H
