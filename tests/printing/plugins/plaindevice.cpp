// A device driver that is no printer driver: it answers the device interface
// only, and takes any opened port.
#include <QObject>
#include <QSerialPort>

#include "devicedrivers.h"

class PlainDevice : public QObject, public IPOSDeviceDriver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IPOSDeviceDriver_iid)
    Q_INTERFACES(IPOSDeviceDriver)

public:
    ~PlainDevice() override { delete port; }
    bool AttachPort(QSerialPort* given) override
    {
        if (!given || !given->isOpen())
            return false;
        delete port;
        port = given;
        return true;
    }
    QString Name() override { return QStringLiteral("PlainDevice"); }

signals:
    void LoggingNeeded(QString text);

private:
    QSerialPort* port = nullptr;
};

#include "plaindevice.moc"
