/*
 * Helpers shared by the API entry points: one recursive lock, UTF-16 to QString conversion,
 * Windows Installer style buffer copying, and a last-error record kept per thread that
 * takeLastError hands out once.
 */
#include "apisupport.h"

#include "uimessages.h"
#include "winmsierror.h"

#include <optional>

using namespace winmsi_error;

namespace winmsi {
namespace api {

namespace {
thread_local std::optional<Record> lastError;
}

std::recursive_mutex &lock()
{
    static std::recursive_mutex m;
    return m;
}

QString fromWide(LPCWSTR s)
{
    return s ? QString::fromUtf16(s) : QString();
}

UINT copyOut(const QString &value, LPWSTR buffer, DWORD *pcch)
{
    if (!pcch)
        return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD length = DWORD(value.size());
    if (!buffer) {
        *pcch = length;
        return ERROR_SUCCESS;
    }
    // Room is needed for the null too: text of 5 characters fits only when *pcch is 6 or more.
    if (*pcch > length) {
        std::copy(value.utf16(), value.utf16() + length, buffer);
        buffer[length] = 0;
        *pcch = length;
        return ERROR_SUCCESS;
    }
    if (*pcch > 0) {
        // Truncates to what fits: with *pcch 3 and 5 characters, 2 are copied plus the null, and
        // *pcch becomes 5.
        const DWORD n = *pcch - 1;
        std::copy(value.utf16(), value.utf16() + n, buffer);
        buffer[n] = 0;
    }
    *pcch = length;
    return ERROR_MORE_DATA;
}

void setLastError(UINT code, const QString &detail, bool logged)
{
    Record r(2);
    r.setText(0, QStringLiteral("Error [1]. [2]"));
    r.setInteger(1, int(code));
    r.setText(2, detail);
    lastError = r;
    if (logged && !detail.isEmpty())
        ui::log(QStringLiteral("Error %1: %2").arg(code).arg(detail));
}

bool takeLastError(Record *record)
{
    if (!lastError)
        return false;
    *record = *lastError;
    // Cleared once taken, so a second call returns false until another error is set.
    lastError.reset();
    return true;
}

} // namespace api
} // namespace winmsi
