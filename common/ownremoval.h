#pragma once

#include <QString>

// Every removal the program makes of what it made (its day logs, its marks,
// a cut download, a key pair given up, a database whose making failed, the
// data folder of a first run given up, the update's own files) goes through
// the sandbox layer's acts (platform/sandboxfs): by the descriptor of the
// folder that holds it, never through a link, a link at the name removed as a
// link, a folder emptied by its descriptors. The folder that holds it is
// trusted as given (the data folder may be reached through a link its owner
// made); the update's files are walked to from the program folder.
namespace OwnRemoval {

// The file at `path` (or a link there, as a link); a folder there is refused
// and left. True when nothing is there afterwards; `why` says why not.
bool File(const QString& path, QString* why = nullptr);

// The folder at `path` with everything in it (or a link there, as a link);
// anything else there is refused and left. True when nothing is there
// afterwards; `why` says why not.
bool Folder(const QString& path, QString* why = nullptr);

} // namespace OwnRemoval
