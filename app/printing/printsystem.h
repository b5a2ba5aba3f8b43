#ifndef PRINTSYSTEM_H
#define PRINTSYSTEM_H

#include <QObject>
#include <QString>

#include "common/logentry.h"

class DevicesManager;
class IPrinterDriver;
class PrintingConfigManager;

// The workstation's one access point to a receipt printer driven through a
// printer driver plug-in: reads the printer configuration, gets the driver
// from the device manager (the configured model on its port, or a search over
// the port range) and hands it the passwords and the print mode. Everything it
// has to say goes out on LoggingNeeded.
class PrintSystem : public QObject
{
    Q_OBJECT

public:
    enum State { Initial = 1, Ready = 2, Failed = 4 };

    // `driversFolder` is where driver files are searched (resolved against the
    // program's folder when relative); `configPath` the device configuration
    // file; `logReceiver` (may be null) gets every entry at its slot
    // LoggingNeeded(LogEntryContainer). Reads nothing yet.
    PrintSystem(QString driversFolder, QString configPath, QObject* logReceiver);
    ~PrintSystem() override;

    // Attaches a printer driver; true when one is attached and the state is
    // Ready. A printer attached by an earlier call is released first, with
    // its port, so the same device can be found again.
    bool Init();
    int GetState() const { return state; }
    IPrinterDriver* GetPrinter() const { return printer; }
    PrintingConfigManager* GetConfiguration() const { return configuration; }
    QString DriversFolder() const { return driversFolder; }
    QString ConfigPath() const;
    LogEntryContainer LastEntry() const { return lastEntry; }

signals:
    void LoggingNeeded(LogEntryContainer entry);

public slots:
    void OnPrinterError();
    void OnPrinterWarning();
    void DeviceLoggingNeeded(QString text);

private:
    void Emit(int level, const QString& text);
    void ReleasePrinter();
    QString PrinterName() const;

    IPrinterDriver* printer = nullptr;
    PrintingConfigManager* configuration = nullptr;
    QObject* logReceiver = nullptr;
    DevicesManager* devicesManager = nullptr;
    LogEntryContainer lastEntry;
    int state = Initial;
    QString driversFolder;
};

#endif // PRINTSYSTEM_H
