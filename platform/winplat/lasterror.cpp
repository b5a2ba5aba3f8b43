/*
 * Keeps a per-thread last-error code in the manner of the Windows API, turns C library errno
 * values into those codes, and supplies the English text for each code. A failing call stores a
 * code with SetLastError or SetLastErrorFromErrno, and the caller reads it back with GetLastError
 * on the same thread. ErrorText holds all the wording; SystemMessage is built on it and turns
 * ErrorText's fallback wording into an empty string.
 */
#include "lasterror.h"

#include <cerrno>

namespace winplat {

namespace {

// Each thread starts at ERROR_SUCCESS and sees only the codes it set itself, so one thread's
// failure never overwrites another thread's code.
thread_local DWORD t_lastError = ERROR_SUCCESS;

struct ErrnoCode
{
    int errnoValue;
    DWORD code;
};

// ErrorFromErrno searches this table from the front, so only the first row for an errno counts.
// Several errnos share one code: ENFILE and EMFILE both give ERROR_TOO_MANY_OPEN_FILES, and ENOSPC
// and EDQUOT both give ERROR_DISK_FULL. An errno missing here, such as ETIMEDOUT, falls through to
// ERROR_GEN_FAILURE.
const ErrnoCode kErrnoTable[] = {
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_NOT_FOUND},
    {EINTR, ERROR_GEN_FAILURE},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_INVALID_PARAMETER},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EOVERFLOW, ERROR_FILE_TOO_LARGE},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EDQUOT, ERROR_DISK_FULL},
};

} // namespace

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

DWORD ErrorFromErrno(int errnoValue)
{
    // Zero means no error, so it maps to success rather than to the generic failure at the end.
    if (errnoValue == 0)
        return ERROR_SUCCESS;
    for (const ErrnoCode& entry : kErrnoTable) {
        if (entry.errnoValue == errnoValue)
            return entry.code;
    }
    return ERROR_GEN_FAILURE;
}

DWORD SetLastErrorFromErrno()
{
    const DWORD code = ErrorFromErrno(errno);
    // On its own, errno 0 would map to ERROR_SUCCESS; here it is stored as ERROR_GEN_FAILURE
    // instead, so this function never leaves a success code behind. Example: errno ENOENT stores
    // 2, and errno 0 stores 31.
    SetLastError(code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code);
    return GetLastError();
}

QString SystemMessage(DWORD code)
{
    const QString text = ErrorText(code);
    // A code counts as unknown exactly when ErrorText gives its default wording, so this stays in
    // step with the switch without a second list. Code 1168 gives "Element not found.", and an
    // undeclared code such as 9999 gives an empty string.
    return text == QStringLiteral("Unknown error %1.").arg(code) ? QString() : text;
}

QString ErrorText(DWORD code)
{
    // The texts are fixed English strings that do not depend on the locale. Every code declared in
    // the header has a case here.
    switch (code) {
    case ERROR_SUCCESS: return QStringLiteral("The operation completed successfully.");
    case ERROR_INVALID_FUNCTION: return QStringLiteral("Incorrect function.");
    case ERROR_FILE_NOT_FOUND: return QStringLiteral("The system cannot find the file specified.");
    case ERROR_PATH_NOT_FOUND: return QStringLiteral("The system cannot find the path specified.");
    case ERROR_TOO_MANY_OPEN_FILES: return QStringLiteral("The system cannot open the file.");
    case ERROR_ACCESS_DENIED: return QStringLiteral("Access is denied.");
    case ERROR_INVALID_HANDLE: return QStringLiteral("The handle is invalid.");
    case ERROR_NOT_ENOUGH_MEMORY:
        return QStringLiteral("Not enough memory resources are available to process this command.");
    case ERROR_INVALID_DATA: return QStringLiteral("The data is invalid.");
    case ERROR_OUTOFMEMORY:
        return QStringLiteral("Not enough memory resources are available to complete this operation.");
    case ERROR_NOT_SAME_DEVICE: return QStringLiteral("The system cannot move the file to a different disk drive.");
    case ERROR_WRITE_PROTECT: return QStringLiteral("The media is write protected.");
    case ERROR_GEN_FAILURE: return QStringLiteral("A device attached to the system is not functioning.");
    case ERROR_SHARING_VIOLATION:
        return QStringLiteral("The process cannot access the file because it is being used by another process.");
    case ERROR_HANDLE_EOF: return QStringLiteral("Reached the end of the file.");
    case ERROR_NOT_SUPPORTED: return QStringLiteral("The request is not supported.");
    case ERROR_FILE_EXISTS: return QStringLiteral("The file exists.");
    case ERROR_INVALID_PARAMETER: return QStringLiteral("The parameter is incorrect.");
    case ERROR_BROKEN_PIPE: return QStringLiteral("The pipe has been ended.");
    case ERROR_DISK_FULL: return QStringLiteral("There is not enough space on the disk.");
    case ERROR_INSUFFICIENT_BUFFER: return QStringLiteral("The data area passed to a system call is too small.");
    case ERROR_DIR_NOT_EMPTY: return QStringLiteral("The directory is not empty.");
    case ERROR_BUSY: return QStringLiteral("The requested resource is in use.");
    case ERROR_ALREADY_EXISTS: return QStringLiteral("Cannot create a file when that file already exists.");
    case ERROR_FILENAME_EXCED_RANGE: return QStringLiteral("The filename or extension is too long.");
    case ERROR_FILE_TOO_LARGE: return QStringLiteral("The file size exceeds the limit allowed and cannot be saved.");
    case ERROR_DIRECTORY: return QStringLiteral("The directory name is invalid.");
    case ERROR_IO_DEVICE: return QStringLiteral("The request could not be performed because of an I/O device error.");
    case ERROR_NOT_FOUND: return QStringLiteral("Element not found.");
    case ERROR_PRIVILEGE_NOT_HELD: return QStringLiteral("A required privilege is not held by the client.");
    case ERROR_RESOURCE_DATA_NOT_FOUND:
        return QStringLiteral("The specified image file did not contain a resource section.");
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
        return QStringLiteral("The specified resource type cannot be found in the image file.");
    case ERROR_RESOURCE_NAME_NOT_FOUND:
        return QStringLiteral("The specified resource name cannot be found in the image file.");
    case ERROR_RESOURCE_LANG_NOT_FOUND:
        return QStringLiteral("The specified resource language ID cannot be found in the image file.");
    case ERROR_CANT_RESOLVE_FILENAME: return QStringLiteral("The name of the file cannot be resolved by the system.");
    case ERROR_INSTALL_SERVICE_FAILURE:
        return QStringLiteral("The Windows Installer Service could not be accessed. This can occur if the Windows "
                              "Installer is not correctly installed. Contact your support personnel for assistance.");
    case ERROR_INSTALL_USEREXIT: return QStringLiteral("User cancelled installation.");
    case ERROR_INSTALL_FAILURE: return QStringLiteral("Fatal error during installation.");
    case ERROR_UNKNOWN_PRODUCT:
        return QStringLiteral("This action is only valid for products that are currently installed.");
    case ERROR_FUNCTION_NOT_CALLED: return QStringLiteral("Function could not be executed.");
    case ERROR_SUCCESS_REBOOT_REQUIRED:
        return QStringLiteral("The requested operation is successful. Changes will not be effective until the system is rebooted.");
    // SystemMessage compares against this exact wording, so the two must change together. The code
    // is printed in decimal.
    default: return QStringLiteral("Unknown error %1.").arg(code);
    }
}

} // namespace winplat
