#ifndef WINMSI_WINMSISANDBOX_H
#define WINMSI_WINMSISANDBOX_H

/* The engine's sandbox, for callers that show or walk the folders the engine
 * installs to: "C:\..." lives at "$SETROVA_ROOT/C/...". */

#include "msi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sandbox path (UTF-8, local file system) of a Windows path, with the
 * buffer rules of the other functions (length in bytes). ERROR_INVALID_PARAMETER
 * for a path that is not a well-formed drive path or when there is no root. */
WINMSI_API UINT WINAPI WinMsiSandboxPath(LPCWSTR szWindowsPath, char *szHostPath, DWORD *pcchHostPath);

#ifdef __cplusplus
}
#endif

#endif /* WINMSI_WINMSISANDBOX_H */
