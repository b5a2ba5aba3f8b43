/*
 * Lists the system's serial ports by device path, sorted and without duplicates, and builds the
 * list of choices so that a configured port the system lacks is still offered.
 */
#include "serialports.h"

#include <QSerialPortInfo>

namespace SerialPorts {

QStringList SystemPortNames()
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& port : ports)
        names.append(port.systemLocation());
    names.sort();
    names.removeDuplicates();
    return names;
}

QStringList Choices(const QStringList& available, const QString& stored)
{
    QStringList choices = available;
    if (!stored.isEmpty() && !choices.contains(stored))
        choices.append(stored);
    return choices;
}

} // namespace SerialPorts
