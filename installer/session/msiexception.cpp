/*
 * Builds the installer's error objects from a code, taking the text from this thread's last
 * installer error record when one exists.
 */
#include "msiexception.h"

#include "lasterror.h"
#include "msiquery.h"
#include "msiwrappers.h"

CMsiException::CMsiException(int code, MSIHANDLE handle)
    : m_code(code)
{
    const MSIHANDLE record = MsiGetLastErrorRecord();
    if (record) {
        FormatMsiRecord(record, handle, m_text);
        // The record is closed once formatted, and the text falls back to the system message.
        MsiCloseHandle(record);
    }
    if (m_text.isEmpty())
        m_text = winplat::SystemMessage(winplat::DWORD(code));
}

CMsiException::CMsiException(int code, const QString& text)
    : m_code(code)
    , m_text(text)
{
}

void DiscardLastInstallerError()
{
    const MSIHANDLE record = MsiGetLastErrorRecord();
    if (record)
        MsiCloseHandle(record);
}
