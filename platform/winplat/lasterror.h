#ifndef WINPLAT_LASTERROR_H
#define WINPLAT_LASTERROR_H

#include <QString>

#include <cstdint>

// The calling thread's last error, with the Windows error codes the installer
// reports, and their English texts.
namespace winplat {

using DWORD = std::uint32_t;

enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_NOT_SAME_DEVICE = 17,
    ERROR_WRITE_PROTECT = 19,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_FILE_TOO_LARGE = 223,
    ERROR_DIRECTORY = 267,
    ERROR_NOT_FOUND = 1168,
    ERROR_IO_DEVICE = 1117,
    ERROR_PRIVILEGE_NOT_HELD = 1314,
    ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
    ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
    ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
    ERROR_RESOURCE_LANG_NOT_FOUND = 1815,
    ERROR_CANT_RESOLVE_FILENAME = 1921,
    ERROR_INSTALL_SERVICE_FAILURE = 1601,
    ERROR_INSTALL_USEREXIT = 1602,
    ERROR_INSTALL_FAILURE = 1603,
    ERROR_UNKNOWN_PRODUCT = 1605,
    ERROR_FUNCTION_NOT_CALLED = 1626,
    ERROR_SUCCESS_REBOOT_REQUIRED = 3010,
};

DWORD GetLastError();
void SetLastError(DWORD code);

// The Windows code for a C library error number (errno); ERROR_GEN_FAILURE
// for a number the table does not know, ERROR_SUCCESS for 0.
DWORD ErrorFromErrno(int errnoValue);
// Sets the last error from errno as it is now and returns the code.
DWORD SetLastErrorFromErrno();

// The English text of a code, as the system words it; "Unknown error %1."
// for a code without one.
QString ErrorText(DWORD code);
// The system's message for a code, as FormatMessage gives it: empty for a
// code without one.
QString SystemMessage(DWORD code);

} // namespace winplat

#endif // WINPLAT_LASTERROR_H
