#ifndef WINMSI_APISUPPORT_H
#define WINMSI_APISUPPORT_H

#include "msi.h"
#include "record.h"

#include <QString>

#include <mutex>

namespace winmsi {
namespace api {

// One lock for every entry point; recursive, since the external handler is
// called inside MsiDoActionW and may call back in on the same thread.
std::recursive_mutex &lock();

QString fromWide(LPCWSTR s);
// Windows Installer's buffer rules: with no buffer, the length only; a buffer
// too small for the text and its terminating null gets what fits and
// ERROR_MORE_DATA; *pcch is always the text's length in characters.
UINT copyOut(const QString &value, LPWSTR buffer, DWORD *pcch);

// The calling thread's last error record (MsiGetLastErrorRecord).
void setLastError(UINT code, const QString &detail);
bool takeLastError(Record *record);

} // namespace api
} // namespace winmsi

#endif
