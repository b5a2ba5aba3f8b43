#ifndef APPVERSION_H
#define APPVERSION_H

#include <QByteArray>
#include <QList>
#include <QString>

// The program's version, shown in titles, sent in the statistics message and
// naming the update archive.
#define KESTRUM_VERSION_MAJOR 5
#define KESTRUM_VERSION_MINOR 24
#define KESTRUM_VERSION_TEXT2(x) #x
#define KESTRUM_VERSION_TEXT(x) KESTRUM_VERSION_TEXT2(x)

struct AppVersion
{
    int major = KESTRUM_VERSION_MAJOR;
    int minor = KESTRUM_VERSION_MINOR;

    AppVersion() = default;
    AppVersion(int major, int minor) : major(major), minor(minor) {}

    // "%1.%2", e.g. "5.24".
    QString ToString() const { return QStringLiteral("%1.%2").arg(major).arg(minor); }

    // The version this program was built as, read from the text that its
    // file carries (Updater::ProgramVersionMarker): an update archive is
    // applied only when its program file carries the version asked for.
    static AppVersion Current()
    {
        static const char marker[] = "KESTRUM-PROGRAM-VERSION=" KESTRUM_VERSION_TEXT(
            KESTRUM_VERSION_MAJOR) "." KESTRUM_VERSION_TEXT(KESTRUM_VERSION_MINOR) ";";
        // Read at run time, so the text stays in the program file.
        const QList<QByteArray> parts = QByteArray(marker).split('=').value(1).chopped(1).split('.');
        return AppVersion(parts.value(0).toInt(), parts.value(1).toInt());
    }
};

#endif // APPVERSION_H
