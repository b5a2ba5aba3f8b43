// The fourteen scanner operations of the wallet plug-in, called through its
// interface as the main program and the wallet windows call them.

#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "halvaron.h"
#include "halvaronhandler.h"
#include "hlvcontrol.h"
#include "kylcore.h"
#include "scannerwindow.h"

// Test suite for the scanner operations, run against HlvControl, which scripts the driver's events
// and records every call the plug-in makes to it; each test gets a fresh temporary directory and a
// reset driver.
class KylScannerSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void beforeInit_data();
    void beforeInit();
    void connectionsAsTheMainProgramMakesThem();
    void initScannerRetriedThenCached();
    void enrolmentThroughTheInterface();
    void identificationStoppedThroughTheInterface();
    void pluginObjectEndsARunningScan();

private:
    std::unique_ptr<KylCore> MakeCore();
    static bool ConnectAll(IKylCore* wallet, ScannerWindow* window);

    // Loaded once in initTestCase and shared by every test; its call log is how tests tell whether
    // the plug-in reached the driver at all.
    std::unique_ptr<HlvControl> hlv;
    std::unique_ptr<QTemporaryDir> dir;
};

void KylScannerSuite::initTestCase()
{
    hlv = std::make_unique<HlvControl>();
    // If the control library fails to load, the suite stops here and reports its error string.
    QVERIFY2(hlv->IsLoaded(), qPrintable(hlv->ErrorString()));
}

void KylScannerSuite::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // Each test starts with Halvaron pointed at the control library; tests that point it elsewhere
    // rely on cleanup to clear the path.
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    // Clears the scripted events and the call log left by the previous test, so
    // CallLog().isEmpty() checks only see this test's calls.
    hlv->Reset();
}

void KylScannerSuite::cleanup()
{
    Halvaron::SetDriverPath(QString());
    dir.reset();
}

std::unique_ptr<KylCore> KylScannerSuite::MakeCore()
{
    // Returned even if Init fails, since the scanner handler is created regardless.
    auto core = std::make_unique<KylCore>();
    // The database and keys do not matter to the scanner: the handler comes
    // with Init whatever else fails.
    core->Init(2, dir->filePath(QStringLiteral("kyl.log")), dir->filePath(QStringLiteral("kyl")),
               {QStringLiteral("127.0.0.2")}, QStringLiteral("11"), QStringLiteral("pass"),
               QStringLiteral("abcdefg"));
    return core;
}

bool KylScannerSuite::ConnectAll(IKylCore* wallet, ScannerWindow* window)
{
    // Members() gives the window's eight receiver signatures; indexes 0 to 7 go to the eight
    // Connect calls below, in that order.
    const QList<QByteArray> m = ScannerWindow::Members();
    // The && chain stops at the first refusal, so a false result can leave later signals
    // unconnected.
    return wallet->ConnectScanError(window, m[0]) && wallet->ConnectLog(window, m[1])
           && wallet->ConnectIdentifyTemplate(window, m[2]) && wallet->ConnectEnrollTemplate(window, m[3])
           && wallet->ConnectFirstFingerTouchRequested(window, m[4])
           && wallet->ConnectAnotherFingerTouchRequested(window, m[5])
           && wallet->ConnectRemoveFingerRequested(window, m[6])
           && wallet->ConnectFingerprintBitmapReceived(window, m[7]);
}

void KylScannerSuite::beforeInit_data()
{
    QTest::addColumn<QString>("operation");
    // One row per interface operation, fourteen in all, each spelled as it must appear inside the
    // expected error text.
    for (const char* name : {"InitScanner", "StartIdentifySession", "StartEnrollSession", "StopScan",
                             "SetMaxModels", "GetImageBuffer", "ConnectScanError", "ConnectLog",
                             "ConnectIdentifyTemplate", "ConnectEnrollTemplate", "ConnectFirstFingerTouchRequested",
                             "ConnectAnotherFingerTouchRequested", "ConnectRemoveFingerRequested",
                             "ConnectFingerprintBitmapReceived"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void KylScannerSuite::beforeInit()
{
    QFETCH(QString, operation);
    // A KylCore on which Init was never called.
    KylCore core;
    IKylCore* wallet = &core;
    ScannerWindow window(nullptr);
    const QList<QByteArray> m = ScannerWindow::Members();
    // StopScan and SetMaxModels return nothing, so their branches force false and only LastResult
    // and the driver's call log judge them.
    bool result = true;
    if (operation == "InitScanner") result = wallet->InitScanner();
    else if (operation == "StartIdentifySession") result = wallet->StartIdentifySession();
    else if (operation == "StartEnrollSession") result = wallet->StartEnrollSession();
    else if (operation == "StopScan") { wallet->StopScan(); result = false; }
    else if (operation == "SetMaxModels") { wallet->SetMaxModels(3); result = false; }
    else if (operation == "GetImageBuffer") result = wallet->GetImageBuffer() != nullptr;
    else if (operation == "ConnectScanError") result = wallet->ConnectScanError(&window, m[0]);
    else if (operation == "ConnectLog") result = wallet->ConnectLog(&window, m[1]);
    else if (operation == "ConnectIdentifyTemplate") result = wallet->ConnectIdentifyTemplate(&window, m[2]);
    else if (operation == "ConnectEnrollTemplate") result = wallet->ConnectEnrollTemplate(&window, m[3]);
    else if (operation == "ConnectFirstFingerTouchRequested") result = wallet->ConnectFirstFingerTouchRequested(&window, m[4]);
    else if (operation == "ConnectAnotherFingerTouchRequested") result = wallet->ConnectAnotherFingerTouchRequested(&window, m[5]);
    else if (operation == "ConnectRemoveFingerRequested") result = wallet->ConnectRemoveFingerRequested(&window, m[6]);
    else if (operation == "ConnectFingerprintBitmapReceived") result = wallet->ConnectFingerprintBitmapReceived(&window, m[7]);
    QVERIFY(!result);
    QCOMPARE(core.LastResult().level, 2);
    // Every operation names itself in the text, e.g. row "StopScan" expects "Unable to perform
    // [KylCore::StopScan], wallet plug-in not inited".
    QCOMPARE(core.LastResult().text,
             QStringLiteral("Unable to perform [KylCore::%1], wallet plug-in not inited").arg(operation));
    // No operation reaches the driver before Init.
    QVERIFY(hlv->CallLog().isEmpty());
}

void KylScannerSuite::connectionsAsTheMainProgramMakesThem()
{
    auto core = MakeCore();
    IKylCore* wallet = core.get();
    QVERIFY(core->ScannerHandler() != nullptr);
    QVERIFY(hlv->CallLog().isEmpty());  // Init does not touch the scanner
    ScannerWindow window(nullptr);
    QVERIFY(ConnectAll(wallet, &window));
    // Connecting the same receiver a second time is accepted.
    QVERIFY(ConnectAll(wallet, &window));  // a receiver may be connected more than once
    // Connect's own answer for a slot the receiver lacks.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No such slot"));
    // The leading "1" is the code Qt's SLOT macro puts before a slot signature; ignoreMessage also
    // fails the test if Qt's warning is not emitted.
    QVERIFY(!wallet->ConnectScanError(&window, "1NoSuchSlot()"));
}

void KylScannerSuite::initScannerRetriedThenCached()
{
    // A path to a file that was never created, so the driver cannot load.
    Halvaron::SetDriverPath(dir->filePath(QStringLiteral("libHLVAPI.so")));
    auto core = MakeCore();
    IKylCore* wallet = core.get();
    QVERIFY(!wallet->InitScanner());
    // A second failure shows a failed InitScanner is not remembered; each call tries again.
    QVERIFY(!wallet->InitScanner());
    QVERIFY(hlv->CallLog().isEmpty());

    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    // Set before InitScanner: a request of 12 reaches the driver as 9.
    wallet->SetMaxModels(12);
    QVERIFY(wallet->InitScanner());
    QCOMPARE(hlv->ParamValue(HLV_PARAM_MAX_MODELS), 9);
    const QString calls = hlv->CallLog();
    wallet->SetMaxModels(3);
    // After a successful init, InitScanner returns true without a single new driver call, and the
    // SetMaxModels(3) made after it never reaches the driver, which keeps 9.
    QVERIFY(wallet->InitScanner());
    QCOMPARE(hlv->CallLog(), calls);
    QCOMPARE(hlv->ParamValue(HLV_PARAM_MAX_MODELS), 9);
}

void KylScannerSuite::enrolmentThroughTheInterface()
{
    auto core = MakeCore();
    IKylCore* wallet = core.get();
    // The window gets the plug-in's image buffer through this callable.
    ScannerWindow window([wallet] { return wallet->GetImageBuffer(); });
    QVERIFY(ConnectAll(wallet, &window));
    wallet->SetMaxModels(2);
    QVERIFY(wallet->InitScanner());
    QCOMPARE(hlv->ParamValue(HLV_PARAM_MAX_MODELS), 2);
    // Drops logs written during InitScanner so only the enrolment's logs are compared.
    window.logs.clear();

    // The whole scan is scripted before the session starts: one touch, frame and take-off per
    // finger, then the enrolled template.
    hlv->AddScan();
    for (int finger = 0; finger < 2; ++finger) {
        hlv->Event(HLV_TEST_TOUCH);
        hlv->Frame(HlvControl::MakeFrame(QByteArray("\x00\xff\x0f", 3)));
        hlv->Event(HLV_TEST_TAKE_OFF);
    }
    hlv->Template(QByteArray("\x00enrolled\x01", 10));
    QVERIFY(wallet->StartEnrollSession());
    QTRY_VERIFY_WITH_TIMEOUT(!window.events.isEmpty() && window.events.last().startsWith("enroll:"), 10000);
    // The first finger gets "first", the second "another", each followed by bitmap and remove; the
    // template arrives base64-encoded.
    QCOMPARE(window.events, QStringList({"first", "bitmap", "remove", "another", "bitmap", "remove",
                                         "enroll:" + QString::fromLatin1(QByteArray("\x00enrolled\x01", 10).toBase64())}));
    // No signal reached the window off its own thread.
    QVERIFY(!window.offWindowThread);
    // The buffer is kImageSize bytes; each checked byte is 255 minus the one given to MakeFrame:
    // 0x00 to 255, 0xff to 0, 0x0f to 0xf0.
    QCOMPARE(window.firstFrame.size(), Halvaron::kImageSize);
    QCOMPARE(quint8(window.firstFrame.at(0)), quint8(255));
    QCOMPARE(quint8(window.firstFrame.at(1)), quint8(0));
    QCOMPARE(quint8(window.firstFrame.at(2)), quint8(0xf0));
    QStringList logs;
    for (const LogEntry& e : window.logs)
        logs << QStringLiteral("%1:%2").arg(e.level).arg(e.text);
    // One level-0 log per finger, counted against the SetMaxModels(2) total.
    QCOMPARE(logs, QStringList({"0:Enroll 1 of 2", "0:Enroll 2 of 2"}));
    wallet->StopScan();  // as the window does when the template arrives
}

void KylScannerSuite::identificationStoppedThroughTheInterface()
{
    auto core = MakeCore();
    IKylCore* wallet = core.get();
    ScannerWindow window(nullptr);
    QVERIFY(ConnectAll(wallet, &window));
    QVERIFY(!wallet->StartIdentifySession());  // not initialised yet
    QVERIFY(wallet->InitScanner());
    hlv->AddScan();
    hlv->Event(HLV_TEST_TOUCH);
    // The WAIT event keeps the scan running after the touch prompt, so the session is still active
    // for the calls that follow.
    hlv->Event(HLV_TEST_WAIT);
    QVERIFY(wallet->StartIdentifySession());
    QTRY_VERIFY_WITH_TIMEOUT(window.events.contains(QStringLiteral("first")), 10000);
    QVERIFY(!wallet->StartEnrollSession());  // one scan at a time
    wallet->StopScan();
    // Waits until the driver records this HLVEnroll line after StopScan.
    QTRY_VERIFY_WITH_TIMEOUT(hlv->CallLines().contains(QStringLiteral("HLVEnroll=3")), 10000);
    QTRY_VERIFY(!core->ScannerHandler()->IsScanRunning());
    // Flushes anything still queued; the window keeps only "first", so nothing is delivered after
    // the stop.
    QCoreApplication::processEvents();
    QCOMPARE(window.events, QStringList({"first"}));
}

void KylScannerSuite::pluginObjectEndsARunningScan()
{
    auto core = MakeCore();
    QVERIFY(core->InitScanner());
    hlv->AddScan();
    hlv->Event(HLV_TEST_WAIT);
    QVERIFY(core->StartEnrollSession());
    // Waits until the driver's callback has been entered, so a scan is really running when the
    // core is destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(!hlv->CallLines().filter(QStringLiteral("callback(")).isEmpty(), 10000);
    core.reset();
    // Destroying the plug-in object mid-scan leaves no enroll running and ends with HLVTerminate
    // as the driver's last call.
    QCOMPARE(hlv->EnrollsRunning(), 0);
    QCOMPARE(hlv->CallLines().last(), QStringLiteral("HLVTerminate()"));
}

QTEST_GUILESS_MAIN(KylScannerSuite)
#include "tst_kylscanner.moc"
