/*
 * Holds the printer layer's drivers folder and configuration path, and reports as log entries
 * through the LoggingNeeded signal, which the constructor connects to the receiver's slot when one
 * is given. Init reads the device configuration as XML and takes the driver name from its printer
 * element. Whether or not the configuration can be read, Init leaves the state Failed and logs a
 * level-2 entry that names the cause.
 */
#include "printsystem.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

PrintSystem::PrintSystem(QString driversFolder, QString configPath, QObject* logReceiver)
    : QObject(nullptr), driversFolder(driversFolder), configPath(configPath), logReceiver(logReceiver)
{
    if (logReceiver)
        connect(this, SIGNAL(LoggingNeeded(LogEntryContainer)), logReceiver, SLOT(LoggingNeeded(LogEntryContainer)));
}

void PrintSystem::Init()
{
    QFile file(configPath);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file)) {
        state = Failed;
        emit LoggingNeeded(LogEntryContainer(2, QStringLiteral("Error while loading driver: %1")
                                                    .arg(QStringLiteral("device configuration unreadable"))));
        return;
    }
    const QString driver =
        document.documentElement().firstChildElement(QStringLiteral("printer")).firstChildElement(QStringLiteral("driver")).text();
    // Printer driver plug-ins come with the devices subsystem; until one is
    // loaded no printer is ready.
    state = Failed;
    emit LoggingNeeded(LogEntryContainer(2, QStringLiteral("Error while loading driver: %1")
                                                .arg(driver.isEmpty() ? QStringLiteral("no driver configured") : driver)));
}

void PrintSystem::DeviceLoggingNeeded(QString text)
{
    // Each device message is passed on as a level-0 entry.
    emit LoggingNeeded(LogEntryContainer(0, text));
}
