#ifndef SETROVA_PACKMODE_H
#define SETROVA_PACKMODE_H

#include <QString>

#include "installercommandline.h"

// The text of the box shown when "-pack" lacks a value.
QString PackUsageText();
// The caption of the installer's own boxes: the program's file name without
// its extension.
QString ProgramBoxCaption();

// Packing mode: the usage box when a value is missing, otherwise the packing,
// with an error box when it fails; nothing is shown on success. Returns the
// process's exit code: 0 packed, 87 incomplete command line, 1603 failed.
int RunPackMode(const InstallerCommandLine& commandLine);

#endif // SETROVA_PACKMODE_H
