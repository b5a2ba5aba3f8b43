#ifndef DEVICESETTINGS_H
#define DEVICESETTINGS_H

#include <QString>

// The line settings of a serial device. Parity and stop bits use the codes of
// the printer configuration (parity 0 none, 1 odd, 2 even, 3 mark, 4 space;
// stop bits 1 one, 2 one and a half, 3 two); ports are always opened with
// 8 data bits, no parity and one stop bit whatever these say.
struct DeviceSettings
{
    QString portName;
    int baudRate = 0;
    int parity = 0;
    int dataBits = 8;
    int stopBits = 0;

    DeviceSettings() = default;
    DeviceSettings(const QString& portName, int baudRate, int parity = 0, int dataBits = 8, int stopBits = 0)
        : portName(portName), baudRate(baudRate), parity(parity), dataBits(dataBits), stopBits(stopBits)
    {
    }
};

#endif // DEVICESETTINGS_H
