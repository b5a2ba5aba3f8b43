#ifndef PRINTSYSTEM_H
#define PRINTSYSTEM_H

#include <QObject>
#include <QString>

#include "common/logentry.h"

// The printer layer: device drivers from the drivers folder and the printer
// part of the device configuration.
class PrintSystem : public QObject
{
    Q_OBJECT

public:
    enum State { Initial = 1, Ready = 2, Failed = 4 };

    // `logReceiver` (may be null) gets every entry at its slot
    // LoggingNeeded(LogEntryContainer). Loads nothing yet.
    PrintSystem(QString driversFolder, QString configPath, QObject* logReceiver);

    // Reads the printer configuration and loads the printer driver.
    void Init();
    int GetState() const { return state; }
    QString DriversFolder() const { return driversFolder; }
    QString ConfigPath() const { return configPath; }

signals:
    void LoggingNeeded(LogEntryContainer entry);

private slots:
    void DeviceLoggingNeeded(QString text);

private:
    int state = Initial;
    QString driversFolder;
    QString configPath;
    QObject* logReceiver = nullptr;
};

#endif // PRINTSYSTEM_H
