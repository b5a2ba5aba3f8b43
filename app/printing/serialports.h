#ifndef SERIALPORTS_H
#define SERIALPORTS_H

#include <QString>
#include <QStringList>

// The serial ports an operator can choose from: the system's own ports by
// their device paths ("/dev/ttyS0", "/dev/ttyUSB0", ...), in name order.
namespace SerialPorts {

QStringList SystemPortNames();

// The list to offer when `stored` is the configured port: `available` with the
// stored port added at its end when it is not among them, so a configured port
// that is unplugged or named otherwise is shown and kept, never replaced.
QStringList Choices(const QStringList& available, const QString& stored);

} // namespace SerialPorts

#endif // SERIALPORTS_H
