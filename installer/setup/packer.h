#ifndef SETROVA_PACKER_H
#define SETROVA_PACKER_H

#include <cstdint>

#include "installercommandline.h"

namespace winplat {
class ResourceUpdate;
}

// The largest package that can be packed is one byte less than this.
constexpr std::int64_t kPackageSizeLimit = 0x0FFFFFFF;
// Type and id of the package carried by the installer.
constexpr const char* kPackageResourceType = "MSI";
constexpr int kPackageResourceId = 1027;

// Writes a new installer at outPath: a copy of the running installer that
// carries the package msiPath and announces productName, fileDescription and
// version. False with the last error set; after a failure past the copy the
// out file is a plain copy of the running installer, before it nothing is
// written. The running installer itself is never the out path.
bool PackMsiIntoInstaller(const InstallerCommandLine& commandLine);

// Rewrites the four strings and the version numbers of the version block of
// the file being updated (still the running installer's block) into update.
// A text longer than the room of the value it replaces, or a version part
// above 65535, fails with ERROR_INSUFFICIENT_BUFFER.
bool WriteVersionResource(const InstallerCommandLine& commandLine, winplat::ResourceUpdate* update);

// The four numbers of a version text: parts between dots (runs of dots are one
// separator, leading dots skipped), at most four, each read by its leading
// digits (none gives 0), missing parts 0. False when a part is above 65535.
bool ParseVersionParts(const QString& version, std::uint32_t parts[4]);

#endif // SETROVA_PACKER_H
