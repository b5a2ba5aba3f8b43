#ifndef SETROVA_MSIWRAPPERS_H
#define SETROVA_MSIWRAPPERS_H

#include <QString>

#include "msi.h"

// Texts of any length from Windows Installer. Each returns the installer's
// result code and writes out only on success (0); an allocation failure gives
// ERROR_OUTOFMEMORY (14).
UINT GetMsiProperty(const QString& name, MSIHANDLE handle, QString& out);
UINT GetMsiTargetPath(const QString& directory, MSIHANDLE handle, QString& out);
UINT RecordGetString(UINT field, MSIHANDLE record, QString& out);
UINT FormatMsiRecord(MSIHANDLE record, MSIHANDLE handle, QString& out);
UINT GetProductVersionString(const QString& productCode, QString& out);

// UTF-16 view of a QString for the installer's functions.
inline LPCWSTR Wide(const QString& text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

#endif // SETROVA_MSIWRAPPERS_H
