#ifndef WINMSI_WINMSIERROR_H
#define WINMSI_WINMSIERROR_H

/* The Windows and Windows Installer result codes the engine returns, under
 * their Windows names, in a namespace of their own so they sit beside any
 * other table of Windows codes. */

#include "msi.h"

#ifdef __cplusplus
namespace winmsi_error {
enum : UINT {
#else
enum {
#endif
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_WRITE_FAULT = 29,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_DISK_FULL = 112,
    ERROR_MORE_DATA = 234,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_DIRECTORY = 267,
    ERROR_USER_EXISTS = 1316, /* maintenance with another build of the installed product's package */
    ERROR_INVALID_HANDLE_STATE = 1609,
    ERROR_BAD_CONFIGURATION = 1610,
    ERROR_INSTALL_USEREXIT = 1602,
    ERROR_INSTALL_FAILURE = 1603,
    ERROR_UNKNOWN_PRODUCT = 1605,
    ERROR_UNKNOWN_FEATURE = 1606,
    ERROR_UNKNOWN_PROPERTY = 1608,
    ERROR_INSTALL_ALREADY_RUNNING = 1618,
    ERROR_BAD_QUERY_SYNTAX = 1615,
    ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619,
    ERROR_INSTALL_PACKAGE_INVALID = 1620,
    ERROR_FUNCTION_NOT_CALLED = 1626,
    ERROR_FUNCTION_FAILED = 1627,
    ERROR_PRODUCT_VERSION = 1638, /* another version of the product is installed */
    ERROR_INVALID_TABLE = 1628,
    ERROR_DATATYPE_MISMATCH = 1629,
    ERROR_INVALID_DATATYPE = 1804,
    ERROR_SUCCESS_REBOOT_REQUIRED = 3010
};
#ifdef __cplusplus
}
#endif

#endif /* WINMSI_WINMSIERROR_H */
