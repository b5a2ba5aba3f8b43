/*
 * Owns a DevicesManager and a PrintingConfigManager, and holds one printer driver after a
 * successful Init. Init loads the configuration, then either loads the configured driver on its
 * port or searches the port range. It checks that the result is a printer driver, passes it the
 * answer timeouts, passwords and modes, and saves whatever a search found. Every message goes
 * through Emit, which keeps it as LastEntry and sends it on LoggingNeeded. Driver errors and
 * warnings arrive as queued signals and become entries as well.
 */
#include "printsystem.h"

#include "devicedrivers.h"
#include "devicesettings.h"
#include "devicesmanager.h"
#include "printingconfigmanager.h"

PrintSystem::PrintSystem(QString driversFolder, QString configPath, QObject* logReceiver)
    : QObject(nullptr), driversFolder(driversFolder)
{
    qRegisterMetaType<LogEntryContainer>("LogEntryContainer");
    devicesManager = new DevicesManager;
    devicesManager->SetDriversFolder(driversFolder);
    // Queued, so the device manager's messages reach DeviceLoggingNeeded through the event loop
    // and not from inside the call that logs them.
    connect(devicesManager, &DevicesManager::LoggingNeeded, this, &PrintSystem::DeviceLoggingNeeded,
            Qt::QueuedConnection);
    configuration = new PrintingConfigManager(configPath);
    if (logReceiver) {
        this->logReceiver = logReceiver;
        // String-based connect: the receiver's slot is looked up at run time by its signature, so
        // the receiver only needs a slot of that name and type.
        connect(this, SIGNAL(LoggingNeeded(LogEntryContainer)), logReceiver, SLOT(LoggingNeeded(LogEntryContainer)));
    }
}

PrintSystem::~PrintSystem()
{
    ReleasePrinter();
    delete devicesManager;
    delete configuration;
}

QString PrintSystem::ConfigPath() const
{
    return configuration->Path();
}

void PrintSystem::Emit(int level, const QString& text)
{
    lastEntry = LogEntryContainer(level, text);
    emit LoggingNeeded(lastEntry);
}

void PrintSystem::ReleasePrinter()
{
    // The driver owns its port: destroying it closes the port.
    if (printer) {
        delete DriverObject(printer);
        printer = nullptr;
    }
}

QString PrintSystem::PrinterName() const
{
    return printer ? printer->Name() : QString();
}

bool PrintSystem::Init()
{
    // Status 0 means there is neither a driver with a port nor a port range to search, so nothing
    // is tried. Load's own reason, if it gave one, is emitted before the general message.
    if (!configuration->Load() || configuration->Status() == 0) {
        if (!configuration->LastError().isEmpty())
            Emit(2, configuration->LastError());
        Emit(2, QStringLiteral("Printing configuration not loaded"));
        return false;
    }
    Emit(0, QStringLiteral("Configuration loaded successfuly, trying to init device"));

    // A printer attached by an earlier call holds its port: release it before
    // looking again, or the same device could not be opened.
    ReleasePrinter();

    // Status 1 means no driver and no port are configured but there is a range to search. The
    // model then stays empty, so the "not found" message carries no name.
    const bool search = configuration->Status() == 1;
    const QString model = search ? QString() : configuration->GetDriver();
    IPOSDeviceDriver* device = nullptr;
    if (search) {
        device = devicesManager->AutodetectDevice(configuration->GetPortsRange(), DevicesManager::Printer);
    } else {
        const DeviceSettings settings(configuration->GetPort(),
                                      PrintingConfigManager::NormalizedBaudrate(configuration->GetBaudrate()));
        device = devicesManager->LoadDriver(settings, DevicesManager::Printer, model);
    }
    if (!device) {
        Emit(2, QStringLiteral("Device %1 not found").arg(model));
        state = Failed;
        return false;
    }
    QObject* object = DriverObject(device);
    printer = qobject_cast<IPrinterDriver*>(object);
    // A device that loaded but is not a printer driver is deleted here, since nothing else keeps
    // it.
    if (!printer) {
        delete object;
        Emit(2, QStringLiteral("Error while loading driver: %1").arg(model));
        state = Failed;
        return false;
    }
    Emit(0, QStringLiteral("Driver successfuly loaded: %1").arg(printer->Name()));
    // The answer time the section gives, for the drivers that take it.
    if (configuration->GetAnswerTimeout() >= 0)
        object->setProperty("answerTimeoutMs", configuration->GetAnswerTimeout());
    if (configuration->GetAnswerTimePerByte() >= 0)
        object->setProperty("answerMsPerByte", configuration->GetAnswerTimePerByte());
    printer->SetPasswords(configuration->GetOperPass(), configuration->GetAdminPass());
    printer->SetNonFiscalModeAllowed(configuration->IsNonFiscalModeAllowed());
    printer->SetPrintMode(configuration->GetPrintMode());

    // What a search found is written back so that the next Init loads that driver directly. Save
    // writes only the values that actually changed.
    if (search) {
        const DeviceSettings found = devicesManager->GetLastDeviceSettings();
        configuration->SetDriver(printer->Name());
        configuration->SetPort(found.portName);
        configuration->SetBaudrate(PrintingConfigManager::NormalizedBaudrate(found.baudRate));
        configuration->Save();
    }

    // Connected only after a successful attach, so a failed Init leaves no slots wired to a
    // driver.
    connect(object, SIGNAL(DeviceError()), this, SLOT(OnPrinterError()), Qt::QueuedConnection);
    connect(object, SIGNAL(DeviceWarning()), this, SLOT(OnPrinterWarning()), Qt::QueuedConnection);
    state = Ready;
    return true;
}

void PrintSystem::OnPrinterError()
{
    Emit(2, QStringLiteral("Error occured at device [%1], see log for details").arg(PrinterName()));
}

void PrintSystem::OnPrinterWarning()
{
    Emit(1, QStringLiteral("Warning occured at device [%1], see log for details").arg(PrinterName()));
}

void PrintSystem::DeviceLoggingNeeded(QString text)
{
    Emit(0, text);
}

#include "moc_printsystem.cpp"
