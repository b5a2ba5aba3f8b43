// The main window's devices: the print system and the fiscal register driver
// it sets up at start and releases at the end.
#include <QTest>

#include <QDir>
#include <QFile>
#include <QPointer>

#include "AppSettings.h"
#include "ConfigFile.h"
#include "devicedrivers.h"
#include "iskrawindriver.h"
#include "printsystem.h"
#include "shelltestsupport.h"

using namespace shelltest;

namespace {

// Sets the printing roads of a regular station's "config.xml".
bool SetPrinting(Station& station, bool systemPrinting, bool iskra)
{
    // ConfigFile is given six hosts, one per server group. The existing config.xml is read, only
    // the two printing flags are changed, and it is saved again; if the read fails, nothing is
    // written.
    ConfigFile config(station.DataDir(), QStringList(6, QStringLiteral("127.0.0.1")));
    AppSettings settings;
    if (!config.Read(&settings))
        return false;
    settings.UseSystemPrinting = systemPrinting;
    settings.UseIskraDevice = iskra;
    return config.SaveConfig(settings);
}

// Fills the driver and port by replacing the text of the empty elements. Only "<driver></driver>"
// and "<port></port>" as MakeRegular left them are matched, so a second call changes nothing.
// False on a failed read or a short write.
bool SetPrinterSection(Station& station, const QString& driver, const QString& port)
{
    const QString path = station.DataDir() + QStringLiteral("/devices.config.xml");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = file.readAll();
    file.close();
    text.replace("<driver></driver>", "<driver>" + driver.toUtf8() + "</driver>");
    text.replace("<port></port>", "<port>" + port.toUtf8() + "</port>");
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

class DevicesShellTest : public QObject
{
    Q_OBJECT

private slots:
    // With neither system printing nor the register chosen, the print system is started and loads
    // the emulator copied in under the driver name it looks for; its state is 2 here, against 1 in
    // the register test below.
    void printSystemIsInitialisedWhenNoOtherRoadIsChosen()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(SetPrinting(station, false, false));
        QVERIFY(SetPrinterSection(station, QStringLiteral("PrinterEmulator"), QStringLiteral("none")));
        QVERIFY(QDir().mkpath(station.ProgramDir() + QStringLiteral("/drivers")));
        QVERIFY(QFile::copy(QStringLiteral(EMULATOR_PLUGIN_PATH),
                            station.ProgramDir() + QStringLiteral("/drivers/driver.printer.PrinterEmulator.so")));
        QObject* core = station.Core();
        // Cleared so the log lines checked come from this start only.
        core->setProperty("log", QStringList());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(window->printSystem);
        QCOMPARE(window->printSystem->GetState(), 2);
        QVERIFY(!window->iskraDriver);
        // QTRY because the log line may come in a later turn of the event loop.
        QTRY_VERIFY(Calls(core, "log").contains(QStringLiteral("0|Print system initialized successfuly")));
        QVERIFY(Calls(core, "log").contains(QStringLiteral("0|Driver successfuly loaded: PrinterEmulator")));
        // The QPointer turns null when the printer object is destroyed, so the check after reset
        // shows that the window's end destroys it.
        QPointer<QObject> printer = DriverObject(window->printSystem->GetPrinter());
        window.reset();
        QVERIFY(!printer);
    }

    // With the register chosen, its driver is set up from the library copied into the program
    // folder, and it must be destroyed while the core still lives to log its unloading.
    void registerDriverIsReleasedBeforeTheCore()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(SetPrinting(station, false, true));
        QVERIFY(QFile::copy(QStringLiteral(AZIMUTH_LIBRARY_PATH), station.ProgramDir() + QStringLiteral("/libAzimuth.so")));
        QObject* core = station.Core();
        core->setProperty("log", QStringList());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        IskraWinDriver* driver = window->iskraDriver;
        QVERIFY(driver);
        QVERIFY(driver->IsConfigured());
        QCOMPARE(driver->LibraryPath(), station.ProgramDir() + QStringLiteral("/libAzimuth.so"));
        QCOMPARE(window->printSystem->GetState(), 1);  // not initialised on this road
        QVERIFY(driver->Init());
        QVERIFY(Calls(core, "log").contains(QStringLiteral("0|External Iskra driver successfuly loaded")));

        // Watched through a QPointer, so the core's destroyed handler can see whether the driver
        // is already gone.
        QPointer<IskraWinDriver> alive = driver;
        bool driverGoneFirst = false;
        QStringList lastLog;
        // Runs as the core is destroyed: it records whether the driver went first and takes the
        // core's last log, whose final line must be the unload message.
        connect(core, &QObject::destroyed, this, [&]() {
            driverGoneFirst = alive.isNull();
            lastLog = core->property("log").toStringList();
        });
        window.reset();
        QVERIFY(driverGoneFirst);
        QCOMPARE(lastLog.last(), QStringLiteral("0|Unloading Iskra driver"));
    }
};

int RunDevicesShellTests(int argc, char** argv)
{
    DevicesShellTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devicesshell.moc"
