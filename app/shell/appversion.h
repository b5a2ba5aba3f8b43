#ifndef APPVERSION_H
#define APPVERSION_H

#include <QString>

// The program's version, shown in titles, sent in the statistics message and
// naming the update archive.
struct AppVersion
{
    int major = 5;
    int minor = 24;

    AppVersion() = default;
    AppVersion(int major, int minor) : major(major), minor(minor) {}

    // "%1.%2", e.g. "5.24".
    QString ToString() const { return QStringLiteral("%1.%2").arg(major).arg(minor); }
};

#endif // APPVERSION_H
