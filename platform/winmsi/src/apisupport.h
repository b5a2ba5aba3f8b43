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

// The calling thread's last error record (MsiGetLastErrorRecord), written
// to the log too unless `logged` is false: an answer the caller may expect
// (a folder the package does not have) is the caller's to report.
void setLastError(UINT code, const QString &detail, bool logged = true);
bool takeLastError(Record *record);

} // namespace api
} // namespace winmsi

#endif
