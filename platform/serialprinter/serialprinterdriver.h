#ifndef SERIALPRINTERDRIVER_H
#define SERIALPRINTERDRIVER_H

#include <QObject>

#include "devicedrivers.h"

class QSerialPort;

// Driver plug-in of the "SerialPrinter" receipt printer (protocol in
// serialprinterprotocol.h). It answers a probe on attach and keeps the port
// only when the printer identified itself.
class SerialPrinterDriver : public QObject, public IPrinterDriver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IPrinterDriver_iid)
    Q_INTERFACES(IPOSDeviceDriver IPrinterDriver)

public:
    SerialPrinterDriver();
    ~SerialPrinterDriver() override;

    bool AttachPort(QSerialPort* port) override;
    QString Name() override;
    QString GetDeviceInfo() override;
    void SetPrintMode(int mode) override;
    void SetPasswords(int operatorPassword, int administratorPassword) override;
    void SetNonFiscalModeAllowed(bool allowed) override;
    bool PrintFiscalReceipt(FiscalReceiptData& data) override;
    bool PrintXReport() override;
    bool PrintZReport(int kind) override;
    bool PrintText(QString text) override;

signals:
    void LoggingNeeded(QString text);
    void DeviceError();
    void DeviceWarning();

private:
    // Sends a command (and its payload) and reads the answer line; false with
    // an empty answer when the device did not answer in time.
    bool Exchange(QSerialPort* port, const QByteArray& command, const QByteArray& payload, int timeoutMs,
                  QByteArray* answer);
    // A command on the attached port; true on "OK". A refusal or silence is
    // logged and signalled as a device error.
    bool Command(const QByteArray& command, const QByteArray& payload = QByteArray(),
                 QByteArray* answer = nullptr);

    QSerialPort* port = nullptr;
};

#endif // SERIALPRINTERDRIVER_H
