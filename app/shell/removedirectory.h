#ifndef REMOVEDIRECTORY_H
#define REMOVEDIRECTORY_H

#include <QString>

// Removes the folder tree at `path`: every entry, hidden ones included, with
// sub-folders first, then the folder itself. A symbolic link inside the tree
// is removed as a link, and so is `path` itself when it is a link; whatever a
// link points to is never entered or touched.
// A file that cannot be deleted stops the walk of its folder, which then stays
// with the entries not yet visited (and so do its parents); a sub-folder that
// cannot be removed does not stop its parent's walk. True when the folder is
// gone or never existed.
bool RemoveDirectoryTree(const QString& path);

#endif // REMOVEDIRECTORY_H
