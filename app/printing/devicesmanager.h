#ifndef DEVICESMANAGER_H
#define DEVICESMANAGER_H

#include <QObject>
#include <QString>
#include <QStringList>

#include "devicedrivers.h"
#include "devicesettings.h"

class QPluginLoader;
class QSerialPort;

// Finds device driver plug-ins in the drivers folder and attaches them to a
// serial port: by kind and model name, or by searching every driver of a kind
// on every port of a list at every baud rate.
//
// Driver files are only ever taken from an absolute folder: an empty or
// relative drivers folder is resolved against the program's folder, never the
// working folder. A driver this class returns belongs to the caller, who
// destroys it with `delete DriverObject(driver)`; its plug-in stays loaded.
// While such a driver is alive it is never handed out again nor destroyed by a
// later load or search (plug-in root objects are shared per file).
class DevicesManager : public QObject
{
    Q_OBJECT

public:
    enum Kind { Printer = 0, BillAcceptor = 1, Dispenser = 2 };

    static const int kBaudrates[7];

    DevicesManager();

    void SetDriversFolder(const QString& folder);
    // The absolute folder the driver files are taken from.
    QString DriversFolder() const;

    // The named model of a kind, attached to a port opened with the settings
    // (emulators get an unopened port); null when no file gives one.
    IPOSDeviceDriver* LoadDriver(const DeviceSettings& settings, int kind, const QString& model);
    // The first driver of the kind whose device answers on one of the ports at
    // one of the rates; null when none does.
    IPOSDeviceDriver* AutodetectDevice(const QStringList& ports, int kind);
    // The port and rate of the last successful search.
    DeviceSettings GetLastDeviceSettings() const { return lastSettings; }

    // An opened port (8 data bits, no parity, one stop bit, no flow control at
    // the settings' rate), or null.
    static QSerialPort* OpenSerialPort(const DeviceSettings& settings);

    // Whether a model names an emulator of a kind (needs no port).
    static bool IsEmulator(int kind, const QString& model);

signals:
    void LoggingNeeded(QString text);

private slots:
    void OnLoggingNeeded(QString text);

private:
    // The files of a folder that match a pattern, regular files only.
    QStringList DriverFiles(const QString& pattern) const;
    // Loads a file and gives its driver, or null (the plug-in is then released).
    IPOSDeviceDriver* TakeDriver(QPluginLoader& loader);
    // Releases a driver that is not handed out, with its plug-in.
    static void Release(QPluginLoader& loader);
    void ConnectLogging(IPOSDeviceDriver* driver);
    static void HandOut(IPOSDeviceDriver* driver);

    QString driversFolder;
    DeviceSettings lastSettings;
};

#endif // DEVICESMANAGER_H
