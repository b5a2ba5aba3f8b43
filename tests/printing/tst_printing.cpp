/*
 * Qt Test suite for the printing stack, covering four areas: the configuration manager's load and
 * save rules for the printer section, the device manager's search for plug-in files and its
 * loading of them, the serial driver's command and answer exchange with a pseudo-terminal device,
 * and the print system that joins them. init gives each test a fresh temporary folder, which
 * cleanup deletes. Plug-ins are copied into its "drivers" subfolder and the configuration is
 * written beside it. Drivers are reached as QObjects through DriverObject and checked through
 * their properties and through the commands the PtyDevice records. OpenDescriptors counts the
 * descriptors this process holds on a port path, which shows whether a released driver closed its
 * port.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "devicedrivers.h"
#include "devicesmanager.h"
#include "printingconfigmanager.h"
#include "printingtestsupport.h"
#include "printoutcome.h"
#include "printsystem.h"
#include "ptydevice.h"
#include "serialports.h"

using Elements = QList<QPair<QString, QString>>;

namespace {

// Plug-ins are planted under names of the form driver.printer.<model>.so; the emulator test plants
// variants with extra parts or other endings and expects them to be passed over.
const QString kEmulatorFile = QStringLiteral("driver.printer.PrinterEmulator.so");
const QString kSerialFile = QStringLiteral("driver.printer.SerialPrinter.so");

// How many of this process's descriptors are open on a path.
int OpenDescriptors(const QString& path)
{
    // Each entry of /proc/self/fd is a link named by a descriptor number; a pseudo-terminal with
    // both the device's end and a driver's port open gives 2, with only the device's end 1.
    int count = 0;
    // System is in the filter so entries that are not plain files are listed as well.
    const QFileInfoList fds = QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo& fd : fds)
        if (fd.symLinkTarget() == path)
            ++count;
    return count;
}

Elements Printer(const QString& driver, const QString& port, const QString& baudrate,
                 const QString& range = QString())
{
    // Eleven elements in a fixed order: index 9 is nonFiscalModeAllowed and index 10 printMode,
    // which later tests change by index or drop with removeLast.
    return {{"driver", driver}, {"port", port}, {"baudrate", baudrate}, {"parity", "None"},
            {"databits", "8"}, {"stopbit", "One"}, {"portsrange", range}, {"operPass", "30"},
            {"adminPass", "31"}, {"nonFiscalModeAllowed", "1"}, {"printMode", "Fiscal"}};
}

QStringList Calls(IPOSDeviceDriver* driver)
{
    // The "calls" property lists the driver's recorded calls, such as "AttachPort open=0"; tests
    // compare it to check the order in which the print system configures a driver.
    return DriverObject(driver)->property("calls").toStringList();
}

} // namespace

class TestPrinting : public QObject
{
    Q_OBJECT

private:
    // Owned by the test object: created in init and deleted in cleanup, so no test sees another's
    // plug-ins or configuration.
    QTemporaryDir* dir = nullptr;
    QString Path(const QString& name) const { return dir->filePath(name); }
    QString Drivers() const { return dir->filePath(QStringLiteral("drivers")); }
    QString Config() const { return dir->filePath(QStringLiteral("devices.config.xml")); }

private slots:
    void init()
    {
        dir = new QTemporaryDir;
        QVERIFY(dir->isValid());
    }
    void cleanup()
    {
        // Deleting the QTemporaryDir removes the folder and everything planted in it.
        delete dir;
        dir = nullptr;
    }

    // --- printer configuration ---

    void defaultConfigurationSearchesThenKeepsWhatWasFound()
    {
        // Owner read and write are set on the copy so Save can rewrite it whatever permissions the
        // source carried.
        QVERIFY(QFile::copy(QStringLiteral(DEVICES_DEFAULT_XML), Config()));
        QFile::setPermissions(Config(), QFile::ReadOwner | QFile::WriteOwner);
        PrintingConfigManager config(Config());
        QVERIFY(config.Load());
        // Status 1 is the "range only" case: the default file names no driver or port but lists
        // ports to search, COM1 to COM10.
        QCOMPARE(config.Status(), 1);
        QStringList com;
        for (int i = 1; i <= 10; ++i)
            com.append(QStringLiteral("COM%1").arg(i));
        QCOMPARE(config.GetPortsRange(), com);
        QCOMPARE(config.GetOperPass(), 30);
        QCOMPARE(config.GetAdminPass(), 30);
        QVERIFY(config.IsNonFiscalModeAllowed());
        QCOMPARE(config.GetPrintMode(), 1);

        config.SetDriver(QStringLiteral("SerialPrinter"));
        config.SetPort(QStringLiteral("COM3"));
        config.SetBaudrate(38400);
        QVERIFY(config.Save());
        // Save writes back the values just set, and the ones not set keep their loaded defaults.
        QCOMPARE(PrinterValue(Config(), "driver"), QStringLiteral("SerialPrinter"));
        QCOMPARE(PrinterValue(Config(), "port"), QStringLiteral("COM3"));
        QCOMPARE(PrinterValue(Config(), "baudrate"), QStringLiteral("38400"));
        QCOMPARE(PrinterValue(Config(), "parity"), QStringLiteral("None"));
        QCOMPARE(PrinterValue(Config(), "databits"), QStringLiteral("8"));
        QCOMPARE(PrinterValue(Config(), "stopbit"), QStringLiteral("One"));
        // The ports range is written with a separator after every name, the last one included,
        // e.g. "COM1;...;COM10;".
        QCOMPARE(PrinterValue(Config(), "portsrange"), com.join(';') + ';');
        QFile saved(Config());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray text = saved.readAll();
        QVERIFY(text.contains("<iskra>"));
        // The printer section is rewritten in place with its original indentation, and the "iskra"
        // section survives the save.
        QVERIFY(text.contains("\n    <printer>\n        <driver>SerialPrinter</driver>"));
        // After the save the file is readable by neither group nor others.
        QCOMPARE(QFile::permissions(Config()) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        PrintingConfigManager again(Config());
        QVERIFY(again.Load());
        // Once driver and port are stored, a fresh manager loading the same file reports status 2.
        QCOMPARE(again.Status(), 2);
        QCOMPARE(again.GetBaudrate(), 38400);
    }

    void loadsValues_data()
    {
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("what");
        QTest::addColumn<QVariant>("expected");
        // The rows give the parsing rules: a rate counts only if it is on the known list and
        // untrimmed; only "0" forbids non-fiscal mode; "NonFiscal" must match case exactly; empty
        // parts of the ports range are skipped; a password that is not a number reads as 0.
        QTest::newRow("known rate") << "baudrate" << "57600" << "baudrate" << QVariant(57600);
        QTest::newRow("rate off the list") << "baudrate" << "14400" << "baudrate" << QVariant(0);
        QTest::newRow("rate with blanks") << "baudrate" << " 9600" << "baudrate" << QVariant(0);
        QTest::newRow("empty permission") << "nonFiscalModeAllowed" << "" << "nonfiscal" << QVariant(true);
        QTest::newRow("permission 0") << "nonFiscalModeAllowed" << "0" << "nonfiscal" << QVariant(false);
        QTest::newRow("permission yes") << "nonFiscalModeAllowed" << "no" << "nonfiscal" << QVariant(true);
        QTest::newRow("non-fiscal") << "printMode" << "NonFiscal" << "mode" << QVariant(2);
        QTest::newRow("mode in other case") << "printMode" << "nonfiscal" << "mode" << QVariant(0);
        QTest::newRow("double separator") << "portsrange" << "COM1;;COM2" << "range" << QVariant(QStringList{"COM1", "COM2"});
        QTest::newRow("password not a number") << "operPass" << "x1" << "operPass" << QVariant(0);
        QTest::newRow("password") << "operPass" << "4217" << "operPass" << QVariant(4217);
    }
    void loadsValues()
    {
        QFETCH(QString, element);
        QFETCH(QString, text);
        QFETCH(QString, what);
        QFETCH(QVariant, expected);
        // The printer section holds just this one element, so every other value is whatever Load
        // uses when its element is absent.
        QVERIFY(WriteBytes(Config(), DevicesXml({{element, text}})));
        PrintingConfigManager config(Config());
        QVERIFY(config.Load());
        QVariant got;
        if (what == "baudrate")
            got = config.GetBaudrate();
        else if (what == "nonfiscal")
            got = config.IsNonFiscalModeAllowed();
        else if (what == "mode")
            got = config.GetPrintMode();
        else if (what == "range")
            got = config.GetPortsRange();
        else
            got = config.GetOperPass();
        QCOMPARE(got, expected);
    }

    void statusFollowsDriverAndPort_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        // Status 2 needs both driver and port; 1 needs neither but at least one port in the range;
        // any other mix, or a range of bare separators, gives 0.
        QTest::newRow("both") << "SerialPrinter" << "COM1" << "" << 2;
        QTest::newRow("range only") << "" << "" << "COM1;COM2" << 1;
        QTest::newRow("driver without port") << "SerialPrinter" << "" << "COM1" << 0;
        QTest::newRow("port without driver") << "" << "COM1" << "COM1" << 0;
        QTest::newRow("nothing to search") << "" << "" << ";;" << 0;
    }
    void statusFollowsDriverAndPort()
    {
        QFETCH(QString, driver);
        QFETCH(QString, port);
        QFETCH(QString, range);
        QFETCH(int, status);
        // The rate is left empty because status depends only on driver, port and range.
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer(driver, port, "", range))));
        PrintingConfigManager config(Config());
        QVERIFY(config.Load());
        QCOMPARE(config.Status(), status);
    }

    void savesOnlyWhatExists()
    {
        // No "printMode" element and a rate off the list.
        Elements elements = Printer("SerialPrinter", "COM2", "14400");
        // Drops printMode, the last of Printer's eleven elements.
        elements.removeLast();
        QVERIFY(WriteBytes(Config(), DevicesXml(elements)));
        PrintingConfigManager config(Config());
        QVERIFY(config.Load());
        QCOMPARE(config.GetBaudrate(), 0);
        // Setting a value whose element is absent does not add that element on Save.
        config.SetPrintMode(2);
        QVERIFY(config.Save());
        QCOMPARE(PrinterValue(Config(), "printMode"), QStringLiteral("<missing>"));
        // Nothing set the rate: the file keeps it as it was written.
        QCOMPARE(PrinterValue(Config(), "baudrate"), QStringLiteral("14400"));
        QCOMPARE(PrinterValue(Config(), "adminPass"), QStringLiteral("31"));
        // Once a rate is set it is written, replacing the value the program could not read.
        config.SetBaudrate(4800);
        QVERIFY(config.Save());
        QCOMPARE(PrinterValue(Config(), "baudrate"), QStringLiteral("4800"));
    }

    void savesOnlyWhatWasChanged_data()
    {
        // One value changed after Load (or none): only it is written, every
        // other value of the section stays as the file holds it, however the
        // program holds it (a password that is no number, a rate off the
        // list, a mode in another case).
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("written");
        QTest::newRow("nothing") << "" << "" << "";
        // Setting the mode to 1 after "Fiscal" loaded as 1 is no change, so nothing is rewritten.
        QTest::newRow("same mode again") << "mode 1" << "" << "";
        QTest::newRow("mode") << "mode 2" << "printMode" << "NonFiscal";
        QTest::newRow("permission") << "permission 0" << "nonFiscalModeAllowed" << "0";
        QTest::newRow("driver") << "driver SerialPrinter" << "driver" << "SerialPrinter";
        QTest::newRow("port") << "port COM7" << "port" << "COM7";
        QTest::newRow("rate") << "rate 38400" << "baudrate" << "38400";
    }
    void savesOnlyWhatWasChanged()
    {
        QFETCH(QString, change);
        QFETCH(QString, element);
        QFETCH(QString, written);
        // Several values here cannot be held as written: the password "0042x", the rate 14400 and
        // the permission "yes". Save must keep their text as it is.
        const Elements elements{{"driver", "PrinterEmulator"}, {"port", "COM2"},     {"baudrate", "14400"},
                                {"operPass", "0042x"},         {"adminPass", "31"},  {"nonFiscalModeAllowed", "yes"},
                                {"printMode", "Fiscal"}};
        QVERIFY(WriteBytes(Config(), DevicesXml(elements)));
        PrintingConfigManager config(Config());
        QVERIFY(config.Load());
        QVERIFY(config.IsLoaded());
        // "mode 2" splits into "mode" and "2"; the empty "nothing" row yields two empty strings,
        // so no setter runs.
        const QString what = change.section(' ', 0, 0);
        const QString value = change.section(' ', 1);
        if (what == "mode")
            config.SetPrintMode(value.toInt());
        else if (what == "permission")
            config.SetNonFiscalModeAllowed(value != "0");
        else if (what == "driver")
            config.SetDriver(value);
        else if (what == "port")
            config.SetPort(value);
        else if (what == "rate")
            config.SetBaudrate(value.toInt());
        QVERIFY(config.Save());
        // Only the changed element reads back as the new value; every other element must still
        // hold its original text.
        for (const auto& [name, text] : elements)
            QCOMPARE(PrinterValue(Config(), name.toLatin1().constData()), name == element ? written : text);
    }

    void unreadableConfigurationChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Each row makes Load fail: no file, XML that does not parse, no printer section, or a
        // printer section with no elements.
        QTest::newRow("no file") << QByteArray();
        QTest::newRow("not xml") << QByteArray("<devices><printer><driver>x</driver>");
        QTest::newRow("no printer section") << QByteArray("<devices><iskra><port>COM1</port></iskra></devices>");
        QTest::newRow("empty printer section") << QByteArray("<devices><printer/><iskra/></devices>");
    }
    void unreadableConfigurationChangesNothing()
    {
        QFETCH(QByteArray, content);
        if (!content.isEmpty())
            QVERIFY(WriteBytes(Config(), content));
        PrintingConfigManager config(Config());
        // Values set before a failed Load must survive it, and Save must then refuse to write
        // anything.
        config.SetDriver(QStringLiteral("Kept"));
        config.SetBaudrate(4800);
        QVERIFY(!config.Load());
        QCOMPARE(config.GetDriver(), QStringLiteral("Kept"));
        QCOMPARE(config.GetBaudrate(), 4800);
        QVERIFY(!config.Save());
        if (content.isEmpty()) {
            // With no file to start from, the refused save creates none.
            QVERIFY(!QFile::exists(Config()));
        } else if (content.contains("iskra")) {
            // The other sections survive a refused save.
            QFile file(Config());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(file.readAll().contains("iskra"));
        }
    }

    void portChoicesKeepTheStoredPort()
    {
        const QStringList system{QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0")};
        // A stored port is added at the end only when the system list lacks it; an empty stored
        // port adds nothing.
        QCOMPARE(SerialPorts::Choices(system, QStringLiteral("/dev/ttyUSB0")), system);
        QCOMPARE(SerialPorts::Choices(system, QStringLiteral("COM3")), system + QStringList{QStringLiteral("COM3")});
        QCOMPARE(SerialPorts::Choices(system, QString()), system);
        // Every name the system reports is a device path under /dev/.
        for (const QString& name : SerialPorts::SystemPortNames())
            QVERIFY2(name.startsWith(QStringLiteral("/dev/")), qPrintable(name));
    }

    // --- device drivers ---

    void emulatorLoadsWithoutPortPastJunk()
    {
        const QString model = QStringLiteral("PrinterEmulator");
        // Neither planted file may be loaded for PrinterEmulator: one is not a device driver at
        // all, and the other reports a different name. Both also carry extra parts in their file
        // names.
        QVERIFY(PlantDrivers(Drivers(), {{WRONGIID_PLUGIN, "driver.printer.PrinterEmulator.alt.so"},
                                         {IMPOSTOR_PLUGIN, "driver.printer.PrinterEmulator.old.so"}}));
        // A ".so.debug" file of junk bytes and a ".txt" file share the model's prefix and must be
        // skipped, not loaded or reported.
        QVERIFY(WriteBytes(Drivers() + "/driver.printer.PrinterEmulator.so.debug", QByteArray(4096, '\x7f')));
        QVERIFY(WriteBytes(Drivers() + "/driver.printer.PrinterEmulator.txt", "not a library"));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        // Only the passed-over files: nothing is found.
        QVERIFY(!manager.LoadDriver(DeviceSettings("/dev/kestrum-none", 9600), DevicesManager::Printer, model));

        QVERIFY(PlantDrivers(Drivers(), {{EMULATOR_PLUGIN, kEmulatorFile}}));
        IPOSDeviceDriver* driver =
            manager.LoadDriver(DeviceSettings("/dev/kestrum-none", 9600), DevicesManager::Printer, model);
        QVERIFY(driver);
        QCOMPARE(driver->Name(), model);
        QVERIFY(qobject_cast<IPrinterDriver*>(DriverObject(driver)));
        // The port path does not exist, so the emulator is attached with a port that is not open
        // and accepts it anyway.
        QCOMPARE(Calls(driver), QStringList{"AttachPort open=0"});
        // Another kind, another model: nothing.
        QVERIFY(!manager.LoadDriver(DeviceSettings(), DevicesManager::BillAcceptor, model));
        QVERIFY(!manager.LoadDriver(DeviceSettings(), DevicesManager::Printer, QStringLiteral("Nobody")));
        // The test owns the loaded driver and ends it by deleting its QObject.
        delete DriverObject(driver);
    }

    void serialDriverAttachesThroughPseudoTerminal()
    {
        // The device end of a pseudo-terminal that answers the driver's commands at 9600 baud and
        // records each command it receives.
        PtyDevice device(9600);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        QSignalSpy logged(&manager, &DevicesManager::LoggingNeeded);
        IPOSDeviceDriver* driver =
            manager.LoadDriver(DeviceSettings(device.PortName(), 9600), DevicesManager::Printer, "SerialPrinter");
        QVERIFY(driver);
        // Loading a serial printer sends exactly one command, "ID", to identify the device.
        QCOMPARE(device.Commands(), QStringList{"ID"});
        QCOMPARE(OpenDescriptors(device.PortName()), 2);  // the device's end and the driver's port
        QVERIFY(!logged.isEmpty());
        auto* printer = qobject_cast<IPrinterDriver*>(DriverObject(driver));
        // The text goes out unchanged after "TEXT ", non-ASCII letters and newlines included.
        QVERIFY(printer->PrintText(QStringLiteral("Строка 1\nСтрока 2\n")));
        QCOMPARE(device.Commands().last(), QStringLiteral("TEXT Строка 1\nСтрока 2\n"));
        // From here the device refuses prints with code 3, and PrintText reports the refusal as
        // false.
        device.SetPrintError(3);
        QVERIFY(!printer->PrintText(QStringLiteral("x")));
        delete DriverObject(driver);
        // Deleting the driver closes its port, leaving only the device's own descriptor.
        QCOMPARE(OpenDescriptors(device.PortName()), 1);
    }

    void serialAnswersEndedByCrLf()
    {
        // A device that ends its answers with CR LF is understood: printed
        // is printed, refused is refused, nothing is "not understood".
        PtyDevice device(9600);
        device.SetCrLf(true);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        QStringList log;
        // The manager's log lines are gathered so that any failure message below can show them.
        connect(&manager, &DevicesManager::LoggingNeeded, this, [&log](const QString& line) { log.append(line); });
        IPOSDeviceDriver* driver =
            manager.LoadDriver(DeviceSettings(device.PortName(), 9600), DevicesManager::Printer, "SerialPrinter");
        QVERIFY2(driver, qPrintable(log.join('\n')));
        auto* printer = qobject_cast<IPrinterDriver*>(DriverObject(driver));
        FiscalReceiptData data;
        data.amount = 100;
        data.receiptText = QStringLiteral("Чек");
        QVERIFY2(printer->PrintFiscalReceipt(data), qPrintable(log.join('\n')));
        QVERIFY(printer->PrintXReport());
        // An empty outcome means the result is known; only unsure results set it to "unknown" or
        // "disconnected".
        QCOMPARE(DriverOutcome(driver), QString());
        device.SetPrintError(3);
        QVERIFY(!printer->PrintText(QStringLiteral("x")));
        // A refusal is a known result too, so the outcome stays empty.
        QCOMPARE(DriverOutcome(driver), QString());
        QVERIFY2(log.filter(QStringLiteral("not understood")).isEmpty(), qPrintable(log.join('\n')));
        delete DriverObject(driver);
    }

    // Each command's result is its own answer: steps "hold WORD" (the device
    // answers that command only after the driver gave up on it), "repeat"
    // (the device sends the previous answer again before each answer),
    // "error N" (printing refused with N, 0 prints), and "OP EXPECTED" with
    // OP text, fiscal, x or z and EXPECTED printed, refused or unknown.
    void serialAnswersBelongToTheirCommands_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("dropped");  // answers the driver dropped and logged
        // Trace of the first row: FISCAL's answer is held, so the receipt times out as unknown.
        // The Z report's command then releases the late FISCAL answer, which the driver drops and
        // logs before reading Z's own refusal with code 3.
        QTest::newRow("late receipt, then a refused Z report")
            << QStringList{"hold FISCAL", "fiscal unknown", "error 3", "z refused"} << 1;
        QTest::newRow("late receipt, then a printed X report")
            << QStringList{"hold FISCAL", "fiscal unknown", "x printed", "text printed"} << 1;
        QTest::newRow("late answers one after the other")
            << QStringList{"hold TEXT", "text unknown", "hold ZREPORT", "error 3", "z unknown", "error 0",
                           "x printed"} << 2;
        // Answers carrying the command's number that are neither "OK" nor
        // "ERR <code>": the device may have printed; the next command is
        // answered as usual.
        QTest::newRow("noise under the command's number")
            << QStringList{"answer ~#x\x7f!", "text unknown", "x printed"} << 0;
        // A reply that repeats the command is not understood, so the Z report is unknown; the next
        // command still gets its own answer.
        QTest::newRow("the command echoed back")
            << QStringList{"answer ZREPORT 0", "z unknown", "fiscal printed"} << 0;
        QTest::newRow("a refusal without its code")
            << QStringList{"answer ERR", "fiscal unknown", "error 3", "text refused"} << 0;
        // After "repeat", each of the three later commands is preceded by a copy of the answer
        // before it, and the driver drops all three copies.
        QTest::newRow("answers to the earlier command repeated")
            << QStringList{"text printed", "repeat", "error 3", "text refused", "error 0", "z printed",
                           "fiscal printed"} << 3;
    }
    void serialAnswersBelongToTheirCommands()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, dropped);
        PtyDevice device(9600);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        QStringList log;
        connect(&manager, &DevicesManager::LoggingNeeded, this, [&log](const QString& line) { log.append(line); });
        IPOSDeviceDriver* driver =
            manager.LoadDriver(DeviceSettings(device.PortName(), 9600), DevicesManager::Printer, "SerialPrinter");
        QVERIFY(driver);
        auto* printer = qobject_cast<IPrinterDriver*>(DriverObject(driver));
        // A short limit: a held answer comes only with the next command, so
        // nothing here races the clock.
        DriverObject(driver)->setProperty("answerTimeoutMs", 250);
        // Counts the print commands sent and numbers each receipt and text so no two are alike.
        int printing = 0;
        bool replaced = false;  // the answer to this command is not the device's own
        for (const QString& step : steps) {
            const QStringList words = step.split(' ');
            if (words.at(0) == QLatin1String("hold")) {
                device.HoldNextAnswer(words.at(1).toLatin1());
                continue;
            }
            if (words.at(0) == QLatin1String("repeat")) {
                device.SetRepeatPreviousAnswer(true);
                continue;
            }
            if (words.at(0) == QLatin1String("answer")) {
                // mid(7) skips "answer " and keeps the rest of the step, spaces included, e.g.
                // "ZREPORT 0".
                device.ReplaceNextAnswer(step.mid(7).toLatin1());
                replaced = true;
                continue;
            }
            if (words.at(0) == QLatin1String("error")) {
                device.SetPrintError(words.at(1).toInt());
                continue;
            }
            bool printed = false;
            FiscalReceiptData data;
            data.amount = 15050;
            data.receiptText = QStringLiteral("Чек %1").arg(printing);
            if (words.at(0) == QLatin1String("text"))
                printed = printer->PrintText(QStringLiteral("Текст %1").arg(printing));
            else if (words.at(0) == QLatin1String("fiscal"))
                printed = printer->PrintFiscalReceipt(data);
            else if (words.at(0) == QLatin1String("x"))
                printed = printer->PrintXReport();
            else
                printed = printer->PrintZReport(0);
            ++printing;
            // A replaced answer applies only to the next print command, so the flag is taken and
            // then cleared.
            const bool answerReplaced = replaced;
            replaced = false;
            const QString expected = words.at(1);
            QVERIFY2(printed == (expected == QLatin1String("printed")), qPrintable(step + '\n' + log.join('\n')));
            // Only an "unknown" expectation leaves the outcome "unknown"; printed and refused both
            // leave it empty.
            QCOMPARE(DriverOutcome(driver), expected == QLatin1String("unknown") ? QStringLiteral("unknown") : QString());
            if (expected == QLatin1String("unknown")) {
                const QString reason = DriverOutcomeReason(driver);
                // A replaced reply gives the reason "answer"; a held reply that never came in time
                // gives "timeout".
                QCOMPARE(reason, answerReplaced ? QStringLiteral("answer") : QStringLiteral("timeout"));
                // The notice for the operator depends on that reason; both full texts are
                // compared.
                QCOMPARE(PrintOutcome::FailureNotice(printer, QStringLiteral("x"), QStringLiteral("чек")).text,
                         reason == QLatin1String("answer")
                             ? QStringLiteral("Неизвестно, напечатан ли чек: ответ принтера не распознан. Проверьте, "
                                              "вышел ли чек из принтера, прежде чем печатать его снова")
                             : QStringLiteral("Неизвестно, напечатан ли чек: принтер не ответил вовремя. Проверьте, "
                                              "вышел ли чек из принтера, прежде чем печатать его снова"));
            }
        }
        // Every print went out once: nothing was retried behind the operator's back.
        QCOMPARE(device.Commands().size(), 1 + printing);
        // Counts log lines that mention a dropped answer; the row gives a minimum, not an exact
        // count.
        int droppedLines = 0;
        for (const QString& line : log)
            droppedLines += line.contains(QLatin1String("dropped"));
        QVERIFY2(droppedLines >= dropped, qPrintable(log.join('\n')));
        // One "not known whether" line per step expecting "unknown"; the leading space in the
        // filter matches only the expectation word of print steps.
        QCOMPARE(log.filter(QStringLiteral("not known whether")).size(), steps.filter(QStringLiteral(" unknown")).size());
        delete DriverObject(driver);
    }

    void serialAnswerTimeFollowsTheCommandsSize_data()
    {
        QTest::addColumn<QString>("section");  // answerTimeout;answerTimePerByte in the printer section, or "-"
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("perByte");
        // Without the elements the driver keeps its own 3000 ms base and 5 ms per byte.
        QTest::newRow("the driver's own") << "-" << 3000 << 5;
        // Times long enough for the start's own commands on a busy machine;
        // the held answer below is waited for 100 ms.
        QTest::newRow("set in the printer section") << "1200;2" << 1200 << 2;
        QTest::newRow("no time per byte") << "1500;0" << 1500 << 0;
        // A base that is not a number and a negative per-byte time both leave the driver's
        // defaults in place.
        QTest::newRow("unreadable values keep the driver's") << "x;-4" << 3000 << 5;
    }
    void serialAnswerTimeFollowsTheCommandsSize()
    {
        // The time allowed is the section's base and so much per byte of the
        // command: shown by the limit a held answer is given up after (the
        // answer comes only with the next command, so nothing races the clock).
        QFETCH(QString, section);
        QFETCH(int, base);
        QFETCH(int, perByte);
        PtyDevice device(9600);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        Elements elements = Printer("SerialPrinter", device.PortName(), "9600");
        if (section != QLatin1String("-")) {
            // The two time elements follow Printer's eleven, taken from the row as "base;perByte".
            elements.append({"answerTimeout", section.section(';', 0, 0)});
            elements.append({"answerTimePerByte", section.section(';', 1, 1)});
        }
        QVERIFY(WriteBytes(Config(), DevicesXml(elements)));
        LogRecorder log;
        // Init loads the configuration, loads the named driver and hands it these times.
        PrintSystem system(Drivers(), Config(), &log);
        QVERIFY(system.Init());
        QObject* object = DriverObject(system.GetPrinter());
        QCOMPARE(object->property("answerTimeoutMs").toInt(), base);
        QCOMPARE(object->property("answerMsPerByte").toInt(), perByte);
        // Every row's base exceeds 1000, so each becomes 100; the "1200;2" row then expects 100 +
        // 2 * 208 = 516 ms.
        if (base > 1000)
            object->setProperty("answerTimeoutMs", base = 100);  // only the time-out below is waited for
        auto* serial = qobject_cast<IPrinterDriver*>(object);
        // The driver's own log signal takes a QString, so it is watched by signature on the driver
        // object.
        QSignalSpy spy(object, SIGNAL(LoggingNeeded(QString)));
        device.HoldNextAnswer("TEXT");
        const QString text(200, QLatin1Char('a'));
        QVERIFY(!serial->PrintText(text));
        // "TEXT 200" is 8 bytes, so the expected byte count is 8 + 200 = 208.
        const int bytes = int(QByteArray("TEXT 200").size()) + 200;
        // The commands are numbered from 1 in the order the device got them.
        QStringList lines;
        for (const QList<QVariant>& call : std::as_const(spy))
            lines << call.first().toString();
        // The held TEXT is the last command the device got, so its number is the device's command
        // count.
        QVERIFY2(lines.join('\n').contains(QStringLiteral("no answer to TEXT #%1 within %2 ms")
                                                .arg(device.Commands().size())
                                                .arg(base + perByte * bytes)),
                 qPrintable(lines.join('\n')));
        QCOMPARE(DriverOutcomeReason(system.GetPrinter()), QStringLiteral("timeout"));
        // The late TEXT answer arrives first and is dropped; the X report then reads its own
        // answer and succeeds.
        QVERIFY(serial->PrintXReport());  // the held answer comes and is dropped
    }

    void serialPortComesBack()
    {
        // The port is a link, as a device node that comes back under its name.
        const QString link = Path("ttyPrinter");
        // Held by a unique_ptr so the device can be destroyed partway through, like an unplugged
        // printer.
        auto first = std::make_unique<PtyDevice>(9600);
        QVERIFY(first->Start());
        QVERIFY(QFile::link(first->PortName(), link));
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        QStringList log;
        connect(&manager, &DevicesManager::LoggingNeeded, this, [&log](const QString& line) { log.append(line); });
        IPOSDeviceDriver* driver = manager.LoadDriver(DeviceSettings(link, 9600), DevicesManager::Printer, "SerialPrinter");
        QVERIFY(driver);
        auto* printer = qobject_cast<IPrinterDriver*>(DriverObject(driver));
        // These settings are remembered by the driver and replayed after it reconnects.
        printer->SetPasswords(30, 31);
        printer->SetNonFiscalModeAllowed(true);
        printer->SetPrintMode(2);
        QVERIFY(printer->PrintText(QStringLiteral("до")));

        // Unplugged: the print fails at once, as a lost connection, and so
        // does the next one while the port is missing.
        first.reset();
        QVERIFY(QFile::remove(link));
        QVERIFY(!printer->PrintText(QStringLiteral("пропало")));
        QCOMPARE(DriverOutcome(driver), QStringLiteral("disconnected"));
        QVERIFY(!printer->PrintText(QStringLiteral("все еще нет")));
        QCOMPARE(DriverOutcome(driver), QStringLiteral("disconnected"));

        // Plugged in again: the next print opens the port, finds the printer
        // and tells it again what it was told, then prints.
        PtyDevice second(9600);
        QVERIFY(second.Start());
        QVERIFY(QFile::link(second.PortName(), link));
        QVERIFY2(printer->PrintText(QStringLiteral("снова")), qPrintable(log.join('\n')));
        QCOMPARE(DriverOutcome(driver), QString());
        // On reconnecting the driver identifies the printer, replays passwords, permission and
        // mode in that order, and only then prints.
        QCOMPARE(second.Commands(), (QStringList{"ID", "AUTH 30 31", "NONFISCAL 1", "MODE 2", "TEXT снова"}));

        // Unplugged after it took a receipt: it may have printed it.
        second.VanishOnNext("FISCAL");
        FiscalReceiptData data;
        data.amount = 100;
        data.receiptText = QStringLiteral("чек");
        QVERIFY(!printer->PrintFiscalReceipt(data));
        QCOMPARE(DriverOutcome(driver), QStringLiteral("unknown"));
        // The failure came from the port, at once: the text says so.
        QCOMPARE(DriverOutcomeReason(driver), QStringLiteral("port"));
        QCOMPARE(PrintOutcome::FailureNotice(printer, QStringLiteral("x"), QStringLiteral("чек")).text,
                 QStringLiteral("Неизвестно, напечатан ли чек: связь с принтером прервалась после отправки. "
                                "Проверьте, вышел ли чек из принтера, прежде чем печатать его снова"));
        // The receipt did reach the device, which is why its result is unknown rather than a
        // failure.
        QCOMPARE(second.Commands().last(), QStringLiteral("FISCAL 100 чек"));
        QVERIFY(QFile::remove(link));
        PtyDevice third(9600);
        QVERIFY(third.Start());
        QVERIFY(QFile::link(third.PortName(), link));
        // A third device behind the same link is opened afresh by the next print, with no reload.
        QVERIFY2(printer->PrintXReport(), qPrintable(log.join('\n')));
        QCOMPARE(third.Commands().last(), QStringLiteral("XREPORT"));
        delete DriverObject(driver);
        // After deletion only the device's own descriptor remains, so the reopened port was closed
        // as well.
        QCOMPARE(OpenDescriptors(third.PortName()), 1);
    }

    void refusedAttachClosesThePort_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("silent");
        // The device runs at 9600, so an attach at 19200 gets no answer; the silent row ignores
        // every command.
        QTest::newRow("wrong rate") << 19200 << false;
        QTest::newRow("silent device") << 9600 << true;
    }
    void refusedAttachClosesThePort()
    {
        QFETCH(int, rate);
        QFETCH(bool, silent);
        PtyDevice device(9600);
        QVERIFY(device.Start());
        device.SetSilent(silent);
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        QVERIFY(!manager.LoadDriver(DeviceSettings(device.PortName(), rate), DevicesManager::Printer, "SerialPrinter"));
        // The refused attach has closed the port it opened.
        QCOMPARE(OpenDescriptors(device.PortName()), 1);
        // The port is free again: the device is reached at its rate.
        device.SetSilent(false);
        IPOSDeviceDriver* driver =
            manager.LoadDriver(DeviceSettings(device.PortName(), 9600), DevicesManager::Printer, "SerialPrinter");
        QVERIFY(driver);
        delete DriverObject(driver);
    }

    void autodetectionFindsTheDeviceAtItsRate()
    {
        PtyDevice device(38400);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{EMULATOR_PLUGIN, kEmulatorFile}, {SERIAL_PLUGIN, kSerialFile},
                                         {WRONGIID_PLUGIN, "driver.printer.Other.so"}}));
        DevicesManager manager;
        manager.SetDriversFolder(Drivers());
        const QString missing = QStringLiteral("/dev/kestrum-no-such-port");
        // The nonexistent port comes first and is skipped; the search goes on to the device.
        IPOSDeviceDriver* driver = manager.AutodetectDevice({missing, device.PortName()}, DevicesManager::Printer);
        QVERIFY(driver);
        QCOMPARE(driver->Name(), QStringLiteral("SerialPrinter"));
        // The manager keeps the settings that reached the device: its port, 38400 baud and 8 data
        // bits.
        QCOMPARE(manager.GetLastDeviceSettings().portName, device.PortName());
        QCOMPARE(manager.GetLastDeviceSettings().baudRate, 38400);
        QCOMPARE(manager.GetLastDeviceSettings().dataBits, 8);
        // Probes at 2400 to 19200 went unanswered, the one at 38400 was heard.
        QCOMPARE(device.Commands(), QStringList{"ID"});
        QCOMPARE(device.LastSeenBaudRate(), 38400);
        delete DriverObject(driver);

        // The emulator is never picked by a search, nor is an empty list searched.
        device.SetSilent(true);
        // With the device silent nothing is found, although the emulator plug-in is planted in the
        // same folder.
        QVERIFY(!manager.AutodetectDevice({device.PortName()}, DevicesManager::Printer));
        QVERIFY(!manager.AutodetectDevice({}, DevicesManager::Printer));
        // The probes of the failed search left no port open.
        QCOMPARE(OpenDescriptors(device.PortName()), 1);
    }

    void pluginsAreNeverTakenFromTheWorkingFolder()
    {
        // A plug-in planted in the working folder, and in a "drivers" folder in it.
        QVERIFY(PlantDrivers(dir->path(), {{EMULATOR_PLUGIN, kEmulatorFile}}));
        QVERIFY(PlantDrivers(Drivers(), {{EMULATOR_PLUGIN, kEmulatorFile}}));
        const QString previous = QDir::currentPath();
        // With the temporary folder as working folder, any lookup relative to it would find the
        // planted copies.
        QVERIFY(QDir::setCurrent(dir->path()));
        const QString programDrivers = QCoreApplication::applicationDirPath() + QStringLiteral("/drivers");
        // The program's own drivers folder must not exist, so nothing can load from it.
        QVERIFY(!QFile::exists(programDrivers));
        DevicesManager manager;
        // The default folder is "drivers" beside the program. Relative names resolve against the
        // program's folder, not the working folder, and "." gives the program's folder itself.
        QCOMPARE(manager.DriversFolder(), programDrivers);
        manager.SetDriversFolder(QStringLiteral("drivers"));
        QCOMPARE(manager.DriversFolder(), programDrivers);
        manager.SetDriversFolder(QStringLiteral("."));
        QCOMPARE(manager.DriversFolder(), QCoreApplication::applicationDirPath());
        for (const QString& folder : {QString(), QStringLiteral("drivers"), QStringLiteral(".")}) {
            manager.SetDriversFolder(folder);
            // Empty, "drivers" and "." all end up outside the working folder, so the planted
            // emulator is never loaded.
            QVERIFY(!manager.LoadDriver(DeviceSettings(), DevicesManager::Printer, "PrinterEmulator"));
        }

        QVERIFY(WriteBytes(Config(), DevicesXml(Printer("PrinterEmulator", "none", "9600"))));
        LogRecorder log;
        PrintSystem system(QStringLiteral("drivers"), Config(), &log);
        // The print system resolves its relative folder the same way, fails with state 4 and logs
        // the model as not found.
        QVERIFY(!system.Init());
        QCOMPARE(system.GetState(), 4);
        QVERIFY(log.Texts().contains("2 Device PrinterEmulator not found"));
        QVERIFY(QDir::setCurrent(previous));
    }

    // --- print system ---

    void printSystemWithoutPrinterSection()
    {
        QVERIFY(WriteBytes(Config(), "<?xml version='1.0'?>\n<devices><iskra/></devices>\n"));
        LogRecorder log;
        PrintSystem system(Drivers(), Config(), &log);
        // State 1 holds before Init and is kept when the configuration cannot be loaded; driver
        // failures give 4 instead.
        QCOMPARE(system.GetState(), 1);
        QVERIFY(!system.Init());
        QCOMPARE(log.Texts(), QStringList{"2 Printing configuration not loaded"});
        QCOMPARE(system.GetState(), 1);
        QCOMPARE(system.LastEntry().text, QStringLiteral("Printing configuration not loaded"));
        QVERIFY(!system.GetPrinter());
    }

    void printSystemAttachesTheConfiguredEmulator()
    {
        QVERIFY(PlantDrivers(Drivers(), {{EMULATOR_PLUGIN, kEmulatorFile}}));
        Elements elements = Printer("PrinterEmulator", "COM1", "");
        // Index 9 is nonFiscalModeAllowed and index 10 printMode, so this forbids non-fiscal mode
        // and selects "NonFiscal".
        elements[9].second = QStringLiteral("0");
        elements[10].second = QStringLiteral("NonFiscal");
        QVERIFY(WriteBytes(Config(), DevicesXml(elements)));
        LogRecorder log;
        PrintSystem system(Drivers(), Config(), &log);
        QVERIFY(system.Init());
        QCOMPARE(system.GetState(), 2);
        IPrinterDriver* printer = system.GetPrinter();
        QVERIFY(printer);
        // The print system attaches first and then applies passwords, permission and mode in that
        // order; password values are not recorded in the call list.
        QCOMPARE(Calls(printer), (QStringList{"AttachPort open=0", "SetPasswords", "SetNonFiscalModeAllowed 0",
                                              "SetPrintMode 2"}));
        QObject* object = DriverObject(printer);
        // The passwords reach the driver as 30 and 31 from the section.
        QCOMPARE(object->property("operPass").toInt(), 30);
        QCOMPARE(object->property("adminPass").toInt(), 31);
        QCOMPARE(system.GetConfiguration()->GetPrintMode(), 2);
        // The driver's own lines reach the log through the event loop.
        QVERIFY(printer->PrintText(QStringLiteral("x")));
        QTRY_VERIFY(log.Texts().contains("0 PrinterEmulator: text printed"));
        QCOMPARE(log.Texts().mid(0, 2), (QStringList{"0 Configuration loaded successfuly, trying to init device",
                                                     "0 Driver successfuly loaded: PrinterEmulator"}));
        // Nothing of the passwords in the log.
        for (const QString& text : log.Texts())
            QVERIFY2(!text.contains("31"), qPrintable(text));

        // A driver error or warning is logged and changes nothing.
        QMetaObject::invokeMethod(object, "RaiseError");
        QMetaObject::invokeMethod(object, "RaiseWarning");
        // The error and warning are logged at levels 2 and 1 through the event loop, hence the
        // waiting check.
        QTRY_VERIFY(log.Texts().contains("1 Warning occured at device [PrinterEmulator], see log for details"));
        QVERIFY(log.Texts().contains("2 Error occured at device [PrinterEmulator], see log for details"));
        // Neither signal detaches the printer or changes the state.
        QCOMPARE(system.GetState(), 2);
        QCOMPARE(system.GetPrinter(), printer);
    }

    void printSystemSearchesAndStoresWhatItFound()
    {
        PtyDevice device(4800);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{EMULATOR_PLUGIN, kEmulatorFile}, {SERIAL_PLUGIN, kSerialFile}}));
        // Empty driver, port and rate make the system search the range, which holds a port that
        // does not exist and then the device.
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer("", "", "", "/dev/kestrum-none;" + device.PortName() + ";"))));
        LogRecorder log;
        PrintSystem system(Drivers(), Config(), &log);
        QVERIFY(system.Init());
        QCOMPARE(system.GetPrinter()->Name(), QStringLiteral("SerialPrinter"));
        // What the search found is written back: driver, port and the device's rate, 4800. The
        // range stays as written.
        QCOMPARE(PrinterValue(Config(), "driver"), QStringLiteral("SerialPrinter"));
        QCOMPARE(PrinterValue(Config(), "port"), device.PortName());
        QCOMPARE(PrinterValue(Config(), "baudrate"), QStringLiteral("4800"));
        QCOMPARE(PrinterValue(Config(), "portsrange"), "/dev/kestrum-none;" + device.PortName() + ";");
        // After identifying the device the system sends Printer's settings: passwords 30 and 31,
        // permission 1, and "Fiscal" as mode 1.
        QCOMPARE(device.Commands(), (QStringList{"ID", "AUTH 30 31", "NONFISCAL 1", "MODE 1"}));
        PrintingConfigManager next(Config());
        QVERIFY(next.Load());
        QCOMPARE(next.Status(), 2);
    }

    void printSystemFailures_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("entry");
        QTest::newRow("model not found") << "Nobody" << "" << "2 Device Nobody not found";
        // The search row logs an empty model name, so two spaces fall between "Device" and "not".
        QTest::newRow("search finds nothing") << "" << "/dev/kestrum-none" << "2 Device  not found";
        // PlainDevice loads as a device driver but offers no printer interface, so it is reported
        // as a loading error.
        QTest::newRow("not a printer") << "PlainDevice" << "" << "2 Error while loading driver: PlainDevice";
    }
    void printSystemFailures()
    {
        QFETCH(QString, driver);
        QFETCH(QString, range);
        QFETCH(QString, entry);
        PtyDevice device(9600);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{EMULATOR_PLUGIN, kEmulatorFile}, {SERIAL_PLUGIN, kSerialFile},
                                         {PLAINDEVICE_PLUGIN, "driver.printer.PlainDevice.so"}}));
        // A port is given only with a named driver; with neither, the system searches the range.
        const QString port = driver.isEmpty() ? QString() : device.PortName();
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer(driver, port, "9600", range))));
        LogRecorder log;
        PrintSystem system(Drivers(), Config(), &log);
        QVERIFY(!system.Init());
        QCOMPARE(system.GetState(), 4);
        QVERIFY(!system.GetPrinter());
        QCOMPARE(log.Texts().last(), entry);
        // Whatever was attached on the way was released with its port.
        QCOMPARE(OpenDescriptors(device.PortName()), 1);
    }

    void unknownBaudRateIsUsedAs19200_data()
    {
        QTest::addColumn<QString>("baudrate");
        QTest::newRow("14400") << "14400";
        // A rate off the list and an empty rate both make the serial driver open the port at
        // 19200.
        QTest::newRow("empty") << "";
    }
    void unknownBaudRateIsUsedAs19200()
    {
        QFETCH(QString, baudrate);
        PtyDevice device(19200);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}}));
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer("SerialPrinter", device.PortName(), baudrate))));
        // The print system is built with no log receiver at all.
        PrintSystem system(Drivers(), Config(), nullptr);
        QVERIFY(system.Init());
        QCOMPARE(device.LastSeenBaudRate(), 19200);
    }

    void repeatedInitReleasesTheAttachedPrinter()
    {
        PtyDevice device(9600);
        QVERIFY(device.Start());
        QVERIFY(PlantDrivers(Drivers(), {{SERIAL_PLUGIN, kSerialFile}, {EMULATOR_PLUGIN, kEmulatorFile}}));
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer("SerialPrinter", device.PortName(), "9600"))));
        LogRecorder log;
        PrintSystem system(Drivers(), Config(), &log);
        // Each Init releases the driver from the round before, so the port is held twice, never
        // more.
        for (int round = 0; round < 3; ++round) {
            QVERIFY2(system.Init(), qPrintable(log.Texts().join('\n')));
            QCOMPARE(system.GetState(), 2);
            QCOMPARE(OpenDescriptors(device.PortName()), 2);
            QVERIFY(system.GetPrinter()->PrintText(QStringLiteral("round %1").arg(round)));
        }
        // The QPointer turns null once the attached driver's object is destroyed, which shows when
        // Init released it.
        QPointer<QObject> attached = DriverObject(system.GetPrinter());

        // A second print system on the same device finds the port taken and
        // fails, without touching the driver in use.
        QVERIFY(WriteBytes(Path("other.xml"), DevicesXml(Printer("", "", "", device.PortName()))));
        PrintSystem other(Drivers(), Path("other.xml"), nullptr);
        // The failed search leaves the first system's driver alive and working.
        QVERIFY(!other.Init());
        QVERIFY(attached);
        QVERIFY(system.GetPrinter()->PrintText(QStringLiteral("still here")));
        QCOMPARE(device.Commands().last(), QStringLiteral("TEXT still here"));

        // The same model cannot be handed out twice while it is in use.
        QVERIFY(WriteBytes(Path("third.xml"), DevicesXml(Printer("SerialPrinter", device.PortName(), "9600"))));
        PrintSystem third(Drivers(), Path("third.xml"), nullptr);
        // The model is already in use by the first system, so this Init fails too.
        QVERIFY(!third.Init());
        QVERIFY(attached);

        // Switching to the emulator releases the serial printer and its port.
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer("PrinterEmulator", "none", "9600"))));
        // Reloading with the emulator destroys the serial driver and closes its port.
        QVERIFY(system.Init());
        QVERIFY(!attached);
        QCOMPARE(OpenDescriptors(device.PortName()), 1);
        QCOMPARE(system.GetPrinter()->Name(), QStringLiteral("PrinterEmulator"));
        // A failed attempt leaves no printer behind.
        QVERIFY(WriteBytes(Config(), DevicesXml(Printer("Nobody", "none", "9600"))));
        // A failed Init leaves no printer attached and sets state 4.
        QVERIFY(!system.Init());
        QVERIFY(!system.GetPrinter());
        QCOMPARE(system.GetState(), 4);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestPrinting)
#include "tst_printing.moc"
