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

/* For tests: a function called after each walk that checked a sandbox path
 * and before the act on it, with the act (WINMSI_SANDBOX_*), the path and, for
 * a rename, the new path (UTF-8; "" otherwise). A test changes the sandbox
 * there to show that no act follows the change. It is also called before each
 * sync: of a file's bytes (SYNCFILE) and of a folder's entries (SYNCFOLDER),
 * so that a test can tell what a power cut would keep. Null for none. */
enum {
    WINMSI_SANDBOX_MAKEFOLDER = 1,
    WINMSI_SANDBOX_CREATEFILE = 2,
    WINMSI_SANDBOX_REPLACEFILE = 3,
    WINMSI_SANDBOX_APPEND = 4,
    WINMSI_SANDBOX_RENAME = 5,
    WINMSI_SANDBOX_REMOVE = 6,
    WINMSI_SANDBOX_REMOVEFOLDER = 7,
    WINMSI_SANDBOX_SYNCFILE = 8,
    WINMSI_SANDBOX_SYNCFOLDER = 9
};
typedef void (*WinMsiSandboxHook)(int act, const char *path, const char *to);
WINMSI_API void WINAPI WinMsiTestSetSandboxHook(WinMsiSandboxHook hook);

/* For tests: the sandbox's file system as one that keeps no birth times
 * (birthTimes 0) and/or no run tokens with files (tokens 0), as ext4 with
 * 128-byte inodes or a file system without extended attributes; 1 and 1 is
 * the file system as it is. */
WINMSI_API void WINAPI WinMsiTestSetFileSystem(int birthTimes, int tokens);

#ifdef __cplusplus
}
#endif

#endif /* WINMSI_WINMSISANDBOX_H */
