#ifndef PRINTEREMULATOR_H
#define PRINTEREMULATOR_H

#include <QObject>
#include <QStringList>

#include "devicedrivers.h"

class QSerialPort;

// Driver plug-in "PrinterEmulator": a receipt printer that needs no port and
// records every call it gets, so the printing roads can be followed without a
// device. The record is the dynamic property "calls" (QStringList, one entry a
// call, e.g. "PrintText <text>", "SetPrintMode 2", "PrintFiscalReceipt
// amount=10000 item=<item>\n<receipt text>"); when the environment variable
// KESTRUM_PRINTER_EMULATOR_LOG names a file, every entry is also appended to
// it as one line, its line feeds written as "\n". Passwords are kept in the
// properties "operPass" and "adminPass", never in the record.
//
// Scripting: the property "failPrinting" (bool) makes every printing
// operation refuse and signal a device error, with the outcome (the property
// "outcome", devicedrivers.h) given by the property "failOutcome" ("unknown",
// "disconnected"; empty: refused); the invokable RaiseError() and
// RaiseWarning() emit DeviceError() and DeviceWarning().
class PrinterEmulator : public QObject, public IPrinterDriver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IPrinterDriver_iid)
    Q_INTERFACES(IPOSDeviceDriver IPrinterDriver)

public:
    PrinterEmulator();
    ~PrinterEmulator() override;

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

    Q_INVOKABLE void RaiseError();
    Q_INVOKABLE void RaiseWarning();

signals:
    void LoggingNeeded(QString text);
    void DeviceError();
    void DeviceWarning();

private:
    void Record(const QString& entry);
    bool Printed(const QString& what);

    QSerialPort* port = nullptr;
    int printMode = 0;
    int printed = 0;
};

#endif // PRINTEREMULATOR_H
