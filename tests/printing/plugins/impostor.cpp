// A printer driver whose name is not the model part of its file name.
#include <QObject>

#include "devicedrivers.h"

// A printer driver plug-in whose print calls all report success and whose Name() answers
// "SomeoneElse" rather than a model its file name could carry. The emulator test plants it as
// "driver.printer.PrinterEmulator.old.so" and expects no PrinterEmulator driver to be found from
// it.
class Impostor : public QObject, public IPrinterDriver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IPrinterDriver_iid)
    Q_INTERFACES(IPOSDeviceDriver IPrinterDriver)

public:
    bool AttachPort(QSerialPort*) override { return true; }
    QString Name() override { return QStringLiteral("SomeoneElse"); }
    QString GetDeviceInfo() override { return QString(); }
    void SetPrintMode(int) override {}
    void SetPasswords(int, int) override {}
    void SetNonFiscalModeAllowed(bool) override {}
    bool PrintFiscalReceipt(FiscalReceiptData&) override { return true; }
    bool PrintXReport() override { return true; }
    bool PrintZReport(int) override { return true; }
    bool PrintText(QString) override { return true; }

signals:
    void LoggingNeeded(QString text);
    void DeviceError();
    void DeviceWarning();
};

#include "impostor.moc"
