#ifndef DEVICEDRIVERS_H
#define DEVICEDRIVERS_H

#include <QObject>
#include <QString>
#include <QtPlugin>

#include "fiscalreceiptdata.h"

class QSerialPort;

// The interfaces of device driver plug-ins. A driver plug-in's root object is
// a QObject that answers these identifiers through qobject_cast, and carries
// the signals
//   LoggingNeeded(QString)   a line for the log (every driver);
//   DeviceError()            the device reported an error (printers);
//   DeviceWarning()          the device reported a warning (printers).
// DriverObject() gives the QObject behind an interface pointer, for signal
// connections and destruction.
//
// What became of a printer driver's last operation, beyond its bool result,
// a driver may keep in its object's dynamic property "outcome" (QString):
//   empty           printed, or refused by the device (the result tells which)
//   "unknown"       the command went out but its answer did not come in time:
//                   the document may or may not have been printed
//   "disconnected"  the device's port could not be used (gone, not opened)
// and why, in the property "outcomeReason" (QString): "timeout" (no answer in
// time), "port" (the port failed), "answer" (an answer not understood), or
// empty. DriverOutcome() and DriverOutcomeReason() read them.
//
// Driver files live in the program's "drivers" folder and are named
// "driver.printer.<Name>.so", "driver.acceptor.<Name>.so" or
// "driver.dispenser.<Name>.so", <Name> being the driver's Name().

#define IPOSDeviceDriver_iid "Pellix.Devices.IPOSDeviceDriver/1.0"
#define IPrinterDriver_iid "Pellix.Devices.IPrinterDriver/1.0"

class IPOSDeviceDriver
{
public:
    virtual ~IPOSDeviceDriver() = default;

    // Checks that the device answers on the port at the port's settings. True:
    // the driver keeps the port (it becomes the port's owner and releases it
    // when it is destroyed). False: the port stays the caller's. Emulators get
    // a port that is not opened.
    virtual bool AttachPort(QSerialPort* port) = 0;
    // The model name: equal to the model part of the driver's file name.
    virtual QString Name() = 0;
};

class IPrinterDriver : public IPOSDeviceDriver
{
public:
    // A state report of the device for display.
    virtual QString GetDeviceInfo() = 0;
    // 1 fiscal, 2 non-fiscal.
    virtual void SetPrintMode(int mode) = 0;
    virtual void SetPasswords(int operatorPassword, int administratorPassword) = 0;
    virtual void SetNonFiscalModeAllowed(bool allowed) = 0;
    virtual bool PrintFiscalReceipt(FiscalReceiptData& data) = 0;
    virtual bool PrintXReport() = 0;
    virtual bool PrintZReport(int kind) = 0;
    // Plain text, lines separated by line feeds.
    virtual bool PrintText(QString text) = 0;
};

Q_DECLARE_INTERFACE(IPOSDeviceDriver, IPOSDeviceDriver_iid)
Q_DECLARE_INTERFACE(IPrinterDriver, IPrinterDriver_iid)

// The QObject of a driver (every driver is one); null for null.
inline QObject* DriverObject(IPOSDeviceDriver* driver)
{
    return driver ? dynamic_cast<QObject*>(driver) : nullptr;
}

// The "outcome" property of a driver's last operation (empty for none or null).
inline QString DriverOutcome(IPOSDeviceDriver* driver)
{
    QObject* object = DriverObject(driver);
    return object ? object->property("outcome").toString() : QString();
}

inline QString DriverOutcomeReason(IPOSDeviceDriver* driver)
{
    QObject* object = DriverObject(driver);
    return object ? object->property("outcomeReason").toString() : QString();
}

#endif // DEVICEDRIVERS_H
