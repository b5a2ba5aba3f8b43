/*
 * Loads driver plug-ins from the drivers folder with QPluginLoader and ties each one to a serial
 * port, either by model name or by probing ports and rates. LoadDriver and AutodetectDevice both
 * go through TakeDriver, which skips any file whose root object is already in the process-wide
 * handed-out list. Each driver found is then either handed out (added to that list, with its log
 * signal relayed through LoggingNeeded) or passed to Release, which destroys the root object and
 * unloads the plug-in. The list holds QPointers, so a driver its caller has destroyed drops out by
 * itself and its file can be handed out again.
 */
#include "devicesmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QPluginLoader>
#include <QPointer>
#include <QSerialPort>

// Rates tried in a search, slowest first: each port is probed at 2400, then 4800, and so on up to
// 115200.
const int DevicesManager::kBaudrates[7] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

namespace {

// Drivers handed out and still alive, process-wide: a plug-in's root object is
// shared by every loader of its file, so a later load of the same file must
// not attach or destroy the driver in use.
QList<QPointer<QObject>>& HandedOut()
{
    // A function-local static: one list for every manager in the process, created on first use.
    static QList<QPointer<QObject>> drivers;
    return drivers;
}

bool IsHandedOut(QObject* object)
{
    QList<QPointer<QObject>>& drivers = HandedOut();
    // Null pointers left by drivers destroyed elsewhere are pruned on each check, so the list does
    // not grow.
    drivers.removeAll(QPointer<QObject>());
    for (const QPointer<QObject>& driver : drivers)
        if (driver == object)
            return true;
    return false;
}

const char* KindPrefix(int kind)
{
    // An unknown kind gives null, which LoadDriver and AutodetectDevice take as nothing to load.
    switch (kind) {
    case DevicesManager::Printer:
        return "driver.printer.";
    case DevicesManager::BillAcceptor:
        return "driver.acceptor.";
    case DevicesManager::Dispenser:
        return "driver.dispenser.";
    default:
        return nullptr;
    }
}

// Models a search passes over.
bool PassedOverInSearch(int kind, const QString& model)
{
    // These models are never probed in a search. LoadDriver still loads them by name.
    if (kind == DevicesManager::Printer)
        return model == QLatin1String("PrinterEmulator");
    if (kind == DevicesManager::BillAcceptor)
        return model == QLatin1String("BillAcceptorEmulator") || model == QLatin1String("ICTPulse");
    return false;
}

// Closes and deletes a port that is still the caller's after AttachPort answered false.
void ClosePort(QSerialPort* port)
{
    if (!port)
        return;
    port->close();
    delete port;
}

} // namespace

DevicesManager::DevicesManager() : QObject(nullptr)
{
}

void DevicesManager::SetDriversFolder(const QString& folder)
{
    driversFolder = folder;
}

QString DevicesManager::DriversFolder() const
{
    // Never the working folder: a relative name is taken inside the program's
    // folder, an empty one means its "drivers" folder.
    const QString programDir = QCoreApplication::applicationDirPath();
    // An empty name gives "<program folder>/drivers", and "plugins/x" gives "<program
    // folder>/plugins/x". An absolute name is kept as it is, only cleaned.
    if (driversFolder.isEmpty())
        return QDir(programDir).absoluteFilePath(QStringLiteral("drivers"));
    return QDir::cleanPath(QDir(programDir).absoluteFilePath(driversFolder));
}

bool DevicesManager::IsEmulator(int kind, const QString& model)
{
    return (kind == Printer && model == QLatin1String("PrinterEmulator"))
        || (kind == BillAcceptor && model == QLatin1String("BillAcceptorEmulator"));
}

QStringList DevicesManager::DriverFiles(const QString& pattern) const
{
    const QDir folder(DriversFolder());
    QStringList files;
    // Symbolic links are skipped. Files come in file-system order, so when several match, the
    // first one found that works is used.
    const QFileInfoList entries = folder.entryInfoList(QStringList{pattern}, QDir::Files | QDir::NoSymLinks,
                                                       QDir::Unsorted);
    for (const QFileInfo& entry : entries)
        files.append(entry.absoluteFilePath());
    return files;
}

void DevicesManager::Release(QPluginLoader& loader)
{
    // The root object is destroyed only when no caller holds it as a driver. For a handed-out
    // driver, only this loader's reference to the library is dropped.
    QObject* root = loader.isLoaded() ? loader.instance() : nullptr;
    if (root && !IsHandedOut(root))
        delete root;
    loader.unload();
}

IPOSDeviceDriver* DevicesManager::TakeDriver(QPluginLoader& loader)
{
    // instance() loads the file; a file that fails to load, or has no root object, gives null.
    QObject* root = loader.instance();
    if (!root) {
        loader.unload();
        return nullptr;
    }
    // unload here only drops this loader's reference; the object in use is neither deleted nor
    // attached again.
    if (IsHandedOut(root)) {
        // The file's driver is already attached elsewhere: leave it alone.
        loader.unload();
        return nullptr;
    }
    // A root object that is not a device driver is destroyed along with its plug-in.
    auto* driver = qobject_cast<IPOSDeviceDriver*>(root);
    if (!driver) {
        Release(loader);
        return nullptr;
    }
    return driver;
}

void DevicesManager::ConnectLogging(IPOSDeviceDriver* driver)
{
    // UniqueConnection keeps a driver that is connected a second time from logging each line
    // twice.
    connect(DriverObject(driver), SIGNAL(LoggingNeeded(QString)), this, SLOT(OnLoggingNeeded(QString)),
            Qt::UniqueConnection);
}

void DevicesManager::HandOut(IPOSDeviceDriver* driver)
{
    // Held through QPointer, so the entry clears itself when the caller deletes the driver.
    HandedOut().append(QPointer<QObject>(DriverObject(driver)));
}

QSerialPort* DevicesManager::OpenSerialPort(const DeviceSettings& settings)
{
    // The port is created unopened. If it cannot be opened it is deleted, so the caller only ever
    // owns an opened port.
    auto* port = new QSerialPort(settings.portName);
    if (!port->open(QIODevice::ReadWrite)) {
        delete port;
        return nullptr;
    }
    // The configured parity, data bits and stop bits are not used: devices
    // are always spoken to at 8N1.
    port->setBaudRate(settings.baudRate);
    port->setFlowControl(QSerialPort::NoFlowControl);
    port->setParity(QSerialPort::NoParity);
    port->setDataBits(QSerialPort::Data8);
    port->setStopBits(QSerialPort::OneStop);
    return port;
}

IPOSDeviceDriver* DevicesManager::LoadDriver(const DeviceSettings& settings, int kind, const QString& model)
{
    const char* prefix = KindPrefix(kind);
    if (!prefix || model.isEmpty())
        return nullptr;
    // The pattern "<prefix><model>.*" matches the model's file with any extension, e.g.
    // "driver.printer.X1.so" for model "X1". Each file's Name() must still equal the model.
    const QStringList files = DriverFiles(QLatin1String(prefix) + model + QStringLiteral(".*"));
    for (const QString& file : files) {
        QPluginLoader loader(file);
        IPOSDeviceDriver* driver = TakeDriver(loader);
        if (!driver)
            continue;
        if (driver->Name() != model) {
            Release(loader);
            continue;
        }
        // An emulator gets an unopened port and is handed out whatever AttachPort answers.
        if (IsEmulator(kind, model)) {
            ConnectLogging(driver);
            auto* port = new QSerialPort(settings.portName);
            // An emulator's answer does not matter; a port it did not take is
            // released here.
            if (!driver->AttachPort(port))
                delete port;
            HandOut(driver);
            return driver;
        }
        // If the port cannot be opened the load ends there: no later file is tried.
        QSerialPort* port = OpenSerialPort(settings);
        if (!port) {
            Release(loader);
            return nullptr;
        }
        ConnectLogging(driver);
        // True hands the port to the driver. False leaves the port to be closed here and the
        // driver to be released.
        if (driver->AttachPort(port)) {
            HandOut(driver);
            return driver;
        }
        ClosePort(port);
        Release(loader);
        return nullptr;
    }
    return nullptr;
}

IPOSDeviceDriver* DevicesManager::AutodetectDevice(const QStringList& ports, int kind)
{
    const char* prefix = KindPrefix(kind);
    if (ports.isEmpty() || !prefix)
        return nullptr;
    // Only ".so" files are searched.
    const QStringList files = DriverFiles(QLatin1String(prefix) + QStringLiteral("*.so"));
    for (const QString& file : files) {
        QPluginLoader loader(file);
        IPOSDeviceDriver* driver = TakeDriver(loader);
        if (!driver)
            continue;
        // Name() is asked before any port is opened, so passed-over models never touch a port.
        if (PassedOverInSearch(kind, driver->Name())) {
            Release(loader);
            continue;
        }
        ConnectLogging(driver);
        for (const QString& portName : ports) {
            for (int rate : kBaudrates) {
                const DeviceSettings settings(portName, rate, 0, 8, 0);
                QSerialPort* port = OpenSerialPort(settings);
                // A port that cannot be opened at one rate is not tried at the remaining rates.
                if (!port)
                    break;  // the port is missing or in use: the next port
                if (driver->AttachPort(port)) {
                    // Kept for GetLastDeviceSettings; the parity and stop-bit codes stay 0, since
                    // ports are always opened at 8N1.
                    lastSettings = settings;
                    HandOut(driver);
                    return driver;
                }
                ClosePort(port);
            }
        }
        // Once every port and rate has failed, this driver is released before the next file is
        // tried.
        Release(loader);
    }
    return nullptr;
}

// Relays each driver's log line through the manager's own signal, so callers connect only once.
void DevicesManager::OnLoggingNeeded(QString text)
{
    emit LoggingNeeded(text);
}

#include "moc_devicesmanager.cpp"
