/*
 * Reads installer texts of any length through one two-call pattern. ReadText makes a first call
 * with a small buffer or none to learn the length, then a second call with exactly enough room;
 * each exported function only chooses the start size and wraps its installer call in a lambda.
 */
#include "msiwrappers.h"

#include "msiquery.h"
#include "winmsierror.h"

#include <new>
#include <vector>

namespace {

// One shape for the family: ask with a small buffer, then with the reported
// length plus one when the text fits or needs more room.
template <typename Call>
UINT ReadText(DWORD startLength, QString& out, Call call)
{
    // A start length of 0 asks for the length only.
    std::vector<WCHAR> small(size_t(startLength) + 1, 0);
    DWORD length = startLength;
    // Example: a property "abc" asked with start length 1 gives ERROR_MORE_DATA and length 3; the
    // second call gets a four-character buffer.
    UINT result = call(startLength ? small.data() : nullptr, &length);
    if (result != winmsi_error::ERROR_SUCCESS && result != winmsi_error::ERROR_MORE_DATA)
        return result;
    std::vector<WCHAR> buffer;
    try {
        // A very large reported length would throw here, so it is turned into the installer's
        // out-of-memory code.
        buffer.assign(size_t(length) + 1, 0);
    } catch (const std::bad_alloc&) {
        return winmsi_error::ERROR_OUTOFMEMORY;
    }
    // The second call always runs, even when the first one fitted, so the text is read only from
    // the full-size buffer.
    DWORD size = length + 1;
    result = call(buffer.data(), &size);
    if (result == winmsi_error::ERROR_SUCCESS)
        out = QString::fromUtf16(buffer.data(), qsizetype(size));
    return result;
}

} // namespace

UINT GetMsiProperty(const QString& name, MSIHANDLE handle, QString& out)
{
    return ReadText(1, out, [&](LPWSTR buffer, DWORD* length) {
        return MsiGetPropertyW(handle, Wide(name), buffer, length);
    });
}

UINT GetMsiTargetPath(const QString& directory, MSIHANDLE handle, QString& out)
{
    // A start length of 0 passes no buffer, so the first call only reports the length.
    return ReadText(0, out, [&](LPWSTR buffer, DWORD* length) {
        return MsiGetTargetPathW(handle, Wide(directory), buffer, length);
    });
}

UINT RecordGetString(UINT field, MSIHANDLE record, QString& out)
{
    return ReadText(0, out, [&](LPWSTR buffer, DWORD* length) {
        return MsiRecordGetStringW(record, field, buffer, length);
    });
}

UINT FormatMsiRecord(MSIHANDLE record, MSIHANDLE handle, QString& out)
{
    return ReadText(1, out, [&](LPWSTR buffer, DWORD* length) {
        return MsiFormatRecordW(handle, record, buffer, length);
    });
}

UINT GetProductVersionString(const QString& productCode, QString& out)
{
    return ReadText(1, out, [&](LPWSTR buffer, DWORD* length) {
        return MsiGetProductInfoW(Wide(productCode), INSTALLPROPERTY_VERSIONSTRING, buffer, length);
    });
}
