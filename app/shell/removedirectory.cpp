/*
 * Thin wrapper handing every folder-tree removal to OwnRemoval::Folder.
 */
#include "removedirectory.h"

#include "common/ownremoval.h"

bool RemoveDirectoryTree(const QString& path)
{
    return OwnRemoval::Folder(path);
}
