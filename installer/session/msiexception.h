#ifndef SETROVA_MSIEXCEPTION_H
#define SETROVA_MSIEXCEPTION_H

#include <QString>

#include "msi.h"

// The installer's error: a Windows or Windows Installer code with its text.
// Thrown by value and caught by reference; every failure of the install run
// travels as one.
class CMsiException
{
public:
    // The text is the installer's last error record, formatted against handle
    // (0 for none); without one, the system's message for the code; empty for
    // a code the system has no message for.
    explicit CMsiException(int code, MSIHANDLE handle = 0);
    // An error whose text is already known.
    CMsiException(int code, const QString& text);

    int Code() const { return m_code; }
    const QString& Text() const { return m_text; }

private:
    int m_code;
    QString m_text;
};

// Drops the installer's last error record of this thread, for a failure the
// caller treats as no error (so it does not end up in a later exception).
void DiscardLastInstallerError();

#endif // SETROVA_MSIEXCEPTION_H
