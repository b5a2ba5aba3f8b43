// Scan sessions against our own scanner library: initialisation once, scans
// on pool threads with their signals queued to the GUI thread, stopping, one
// scan at a time, destruction during a scan, and many scans stopped at random.

#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QTest>

#include <memory>

#include "halvaron.h"
#include "halvaronhandler.h"
#include "hlvcontrol.h"
#include "scannerwindow.h"

// Runs HalvaronHandler sessions whose scans run on pool threads and reach a ScannerWindow through
// connections made by member name. Results arrive asynchronously, so the tests wait with QTRY
// loops or WaitForCallback.
class TestScanSessions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void initScannerRetriedThenCached();
    void maxModelsForTheNextInitialisation();
    void startBeforeInitialisation_data();
    void startBeforeInitialisation();
    void signalsQueuedToGuiThread();
    void stopScan_data();
    void stopScan();
    void templateOfAStoppedScanGoesToNobody_data();
    void templateOfAStoppedScanGoesToNobody();
    void oneScanAtATime();
    void destructionDuringScan();
    void manyScansStoppedAtRandom();

private:
    static bool ConnectWindow(HalvaronHandler* handler, ScannerWindow* window);
    static std::unique_ptr<ScannerWindow> MakeWindow(HalvaronHandler* handler);
    bool WaitForCallback(int count);

    std::unique_ptr<HlvControl> m_hlv;
};

void TestScanSessions::initTestCase()
{
    m_hlv = std::make_unique<HlvControl>();
    QVERIFY2(m_hlv->IsLoaded(), qPrintable(m_hlv->ErrorString()));
}

void TestScanSessions::cleanupTestCase()
{
    // The pool's threads end before the process does.
    QThreadPool::globalInstance()->waitForDone();
}

void TestScanSessions::init()
{
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    m_hlv->Reset();
}

void TestScanSessions::cleanup()
{
    Halvaron::SetDriverPath(QString());
}

bool TestScanSessions::ConnectWindow(HalvaronHandler* handler, ScannerWindow* window)
{
    // As the main program connects them at start.
    const QList<QByteArray> m = ScannerWindow::Members();
    // The chain stops at the first connection that fails, so false means some slot was left
    // unconnected. m holds the eight names in the order these calls take them.
    return handler->ConnectScanError(window, m[0]) && handler->ConnectLog(window, m[1])
           && handler->ConnectIdentifyTemplate(window, m[2]) && handler->ConnectEnrollTemplate(window, m[3])
           && handler->ConnectFirstFingerTouchRequested(window, m[4])
           && handler->ConnectAnotherFingerTouchRequested(window, m[5])
           && handler->ConnectRemoveFingerRequested(window, m[6])
           && handler->ConnectFingerprintBitmapReceived(window, m[7]);
}

std::unique_ptr<ScannerWindow> TestScanSessions::MakeWindow(HalvaronHandler* handler)
{
    // The window reads frames through the handler pointer, so each test here destroys the window
    // before its handler.
    return std::make_unique<ScannerWindow>([handler] { return handler->GetImageBuffer(); });
}

bool TestScanSessions::WaitForCallback(int count)
{
    QElapsedTimer timer;
    timer.start();
    // Polls the call log every millisecond for enough callback lines and gives up after ten
    // seconds. It sleeps without processing events, so queued signals wait for a later
    // processEvents or QTRY loop.
    while (m_hlv->CallLines().filter(QStringLiteral("callback(")).size() < count) {
        if (timer.elapsed() > 10000)
            return false;
        QThread::msleep(1);
    }
    return true;
}

void TestScanSessions::initScannerRetriedThenCached()
{
    Halvaron::SetDriverPath(QStringLiteral("/nonexistent/libHLVAPI.so"));
    HalvaronHandler handler;
    QList<LogEntry> logged;
    connect(&handler, &HalvaronHandler::LoggingNeeded, this, [&](LogEntry e) { logged << e; });

    QVERIFY(!handler.InitScanner());
    QVERIFY(!handler.InitScanner());  // tried again, fails again
    // A failed initialisation is not cached: each call tries to load again and logs the same
    // level-2 line.
    QCOMPARE(logged.size(), 2);
    for (const LogEntry& e : logged) {
        QCOMPARE(e.level, 2);
        QCOMPARE(e.text, QStringLiteral("No halvaron driver lib found"));
    }
    QVERIFY(m_hlv->CallLog().isEmpty());

    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    QVERIFY(handler.InitScanner());
    // Exactly one HLVInitialize once the path is valid.
    QCOMPARE(m_hlv->CallLines().count(QStringLiteral("HLVInitialize()")), 1);
    const QString calls = m_hlv->CallLog();
    logged.clear();
    QVERIFY(handler.InitScanner());
    QVERIFY(handler.InitScanner());
    // After a success, InitScanner returns true without touching the library or logging anything.
    QCOMPARE(m_hlv->CallLog(), calls);  // cached: the library is not touched again
    QVERIFY(logged.isEmpty());
}

void TestScanSessions::maxModelsForTheNextInitialisation()
{
    HalvaronHandler handler;
    handler.SetMaxModels(12);
    QVERIFY(handler.InitScanner());
    // 12 is replaced by the default 9 before it reaches the library.
    QCOMPARE(m_hlv->ParamValue(HLV_PARAM_MAX_MODELS), 9);
    const QString calls = m_hlv->CallLog();
    // Setting 3 after a successful initialisation changes nothing, because InitScanner does not
    // initialise again.
    handler.SetMaxModels(3);
    QVERIFY(handler.InitScanner());
    QCOMPARE(m_hlv->ParamValue(HLV_PARAM_MAX_MODELS), 9);
    QCOMPARE(m_hlv->CallLog(), calls);
}

void TestScanSessions::startBeforeInitialisation_data()
{
    QTest::addColumn<bool>("identify");
    QTest::addColumn<QString>("text");
    QTest::newRow("identify") << true << "Unable to start identify session, scanner not inited";
    QTest::newRow("enroll") << false << "Unable to start enroll session, scanner not inited";
}

void TestScanSessions::startBeforeInitialisation()
{
    QFETCH(bool, identify);
    QFETCH(QString, text);
    HalvaronHandler handler;
    QList<LogEntry> logged;
    connect(&handler, &HalvaronHandler::LoggingNeeded, this, [&](LogEntry e) { logged << e; });
    // A script is queued so that a wrongly started scan would use it up; ScriptsLeft staying at 1
    // shows none did.
    m_hlv->AddScan();
    QVERIFY(!(identify ? handler.StartIdentifySession() : handler.StartEnrollSession()));
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged.first().level, 2);
    QCOMPARE(logged.first().text, text);
    // A refused start leaves neither the running mark nor the scanner's active flag set.
    QVERIFY(!handler.IsScanRunning());
    QVERIFY(!handler.Scanner()->ScanActive());
    QCOMPARE(m_hlv->ScriptsLeft(), 1);
    QVERIFY(m_hlv->CallLog().isEmpty());
}

void TestScanSessions::signalsQueuedToGuiThread()
{
    HalvaronHandler handler;
    auto windowHolder = MakeWindow(&handler);
    ScannerWindow& window = *windowHolder;
    QVERIFY(ConnectWindow(&handler, &window));
    QVERIFY(handler.InitScanner());
    window.logs.clear();  // the initialisation's lines, written on this thread

    // Where the scanner emits from.
    QThread* emittedOn = nullptr;
    // A direct connection runs on the emitting thread and records where the scanner emits, while
    // the window's slots still run on the test thread.
    connect(handler.Scanner(), &Halvaron::IdentifyTemplate, handler.Scanner(),
            [&] { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
    QList<LogEntry> handlerLog;
    connect(&handler, &HalvaronHandler::LoggingNeeded, this, [&](LogEntry e) { handlerLog << e; });

    m_hlv->AddScan();
    // Frame and touch arrive in one callback, then take-off, fake and touch, then a three-byte
    // template.
    m_hlv->Frame(HlvControl::MakeFrame(QByteArray("\x00\x01", 2)), HLV_SIGNAL_TOUCH);
    m_hlv->Event(HLV_TEST_TAKE_OFF);
    m_hlv->Event(HLV_TEST_FAKE);
    m_hlv->Event(HLV_TEST_TOUCH);
    m_hlv->Template(QByteArray("\x01\x02\x03", 3));
    QVERIFY(handler.StartIdentifySession());
    // QTRY loops process events, and that is what delivers the queued signals to the window.
    QTRY_VERIFY_WITH_TIMEOUT(!window.events.isEmpty() && window.events.last().startsWith("identify:"), 10000);
    QTRY_VERIFY(!handler.IsScanRunning());

    // Traced: bitmap and first come from the shared callback, then remove, then error from the
    // fake, then another, then the result.
    QCOMPARE(window.events,
             QStringList({"bitmap", "first", "remove", "error", "another", "identify:AQID"}));
    QVERIFY(!window.offWindowThread);
    QVERIFY(emittedOn != nullptr);
    QVERIFY(emittedOn != QThread::currentThread());
    // During the scan the window receives only the scanner's own log line, the fake warning; the
    // handler's lines go to LoggingNeeded.
    QCOMPARE(window.logs.size(), 1);
    QCOMPARE(window.logs.first().level, 1);
    QCOMPARE(window.logs.first().text, QStringLiteral("Fake detected while scanning"));
    // The window copied the first frame inverted: 0x00 to 255 and 0x01 to 254.
    QCOMPARE(quint8(window.firstFrame.at(0)), quint8(255));
    QCOMPARE(quint8(window.firstFrame.at(1)), quint8(254));

    // The handler's own lines, one per event.
    QStringList texts;
    for (const LogEntry& e : handlerLog)
        texts << QStringLiteral("%1:%2").arg(e.level).arg(e.text);
    // The template length quoted is that of its base64 text: three bytes give four characters.
    QCOMPARE(texts, QStringList({"0:Fingerprint bitmap received, [153600] bytes", "0:Finger touch requested",
                                 "0:Remove finger from scanner requested", "1:Fake detected while scanning",
                                 "2:Fingerprint scanner error occured", "0:Another finger touch requested",
                                 "0:Identify template received, [4] bytes\n"}));
}

void TestScanSessions::stopScan_data()
{
    QTest::addColumn<bool>("identify");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("identification ends silently") << true << QStringList({"first"});
    QTest::newRow("enrolment reports an error") << false << QStringList({"first", "error"});
}

void TestScanSessions::stopScan()
{
    QFETCH(bool, identify);
    QFETCH(QStringList, expected);
    HalvaronHandler handler;
    auto windowHolder = MakeWindow(&handler);
    ScannerWindow& window = *windowHolder;
    QVERIFY(ConnectWindow(&handler, &window));
    QVERIFY(handler.InitScanner());
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_TOUCH);
    m_hlv->Event(HLV_TEST_WAIT);  // waits for a finger until cancelled
    m_hlv->Template("never");
    QVERIFY(identify ? handler.StartIdentifySession() : handler.StartEnrollSession());
    // Three callbacks mean the scan has passed the touch and is inside the scripted wait when the
    // stop comes.
    QVERIFY(WaitForCallback(3));
    QVERIFY(handler.IsScanRunning());
    handler.StopScan();
    QTRY_VERIFY_WITH_TIMEOUT(!handler.IsScanRunning(), 10000);
    // Delivers the signals still queued for the window.
    QCoreApplication::processEvents();
    QCOMPARE(window.events, expected);
    const QStringList calls = m_hlv->CallLines();
    QCOMPARE(calls.last(), QStringLiteral("HLVEnroll=3"));
    QVERIFY(calls.at(calls.size() - 2).endsWith(QLatin1String("=1")));
    // Exactly one callback was answered 1, the one just before HLVEnroll returned 3.
    QCOMPARE(calls.filter(QRegularExpression("^callback.*=1$")).size(), 1);
    // No enrolment is left running inside the library.
    QCOMPARE(m_hlv->EnrollsRunning(), 0);
}

void TestScanSessions::templateOfAStoppedScanGoesToNobody_data()
{
    QTest::addColumn<bool>("identify");
    QTest::newRow("identification") << true;
    QTest::newRow("enrolment") << false;
}

void TestScanSessions::templateOfAStoppedScanGoesToNobody()
{
    // The library asks nothing before it hands the finger back: the stop
    // reaches it too late, and the scan's owner has ended.
    QFETCH(bool, identify);
    HalvaronHandler handler;
    auto windowHolder = MakeWindow(&handler);
    ScannerWindow& window = *windowHolder;
    QVERIFY(ConnectWindow(&handler, &window));
    QStringList logged;
    connect(&handler, &HalvaronHandler::LoggingNeeded, this,
            [&](LogEntry e) { logged << QStringLiteral("%1:%2").arg(e.level).arg(e.text); });
    QVERIFY(handler.InitScanner());
    m_hlv->AddScan();
    // Holds the finger without asking, long enough for the stop to come
    // first however busy the machine is.
    m_hlv->Event(HLV_TEST_DELAY, 1000);
    m_hlv->Template("held");
    QVERIFY(identify ? handler.StartIdentifySession() : handler.StartEnrollSession());
    handler.StopScan();
    QTRY_VERIFY_WITH_TIMEOUT(!handler.IsScanRunning(), 10000);
    QCoreApplication::processEvents();
    // The library finished normally with 0, yet the window received nothing; the handler drops the
    // template of the stopped scan and logs that at level 1.
    QCOMPARE(m_hlv->CallLines().last(), QStringLiteral("HLVEnroll=0"));
    QCOMPARE(window.events, QStringList());
    QVERIFY(logged.contains(QStringLiteral("1:Fingerprint template of a stopped scan dropped")));
}

void TestScanSessions::oneScanAtATime()
{
    HalvaronHandler handler;
    auto windowHolder = MakeWindow(&handler);
    ScannerWindow& window = *windowHolder;
    QVERIFY(ConnectWindow(&handler, &window));
    QList<LogEntry> logged;
    connect(&handler, &HalvaronHandler::LoggingNeeded, this, [&](LogEntry e) {
        if (e.level == 2)
            logged << e;
    });
    QVERIFY(handler.InitScanner());
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_WAIT);
    m_hlv->AddScan();
    m_hlv->Template("second");
    QVERIFY(handler.StartIdentifySession());
    // Once the first callback has arrived, the scan is inside the library and holds the running
    // mark.
    QVERIFY(WaitForCallback(1));
    QVERIFY(!handler.StartIdentifySession());
    QVERIFY(!handler.StartEnrollSession());
    // Each refused start logs its own level-2 line; the level filter keeps other lines out.
    QCOMPARE(logged.size(), 2);
    QCOMPARE(logged.at(0).text, QStringLiteral("Unable to start identify session, another scan is running"));
    QCOMPARE(logged.at(1).text, QStringLiteral("Unable to start enroll session, another scan is running"));
    // Only the first scan reached HLVEnroll, and the second script is still queued.
    QCOMPARE(m_hlv->CallLines().count(QStringLiteral("HLVEnroll(2)")), 1);
    QCOMPARE(m_hlv->ScriptsLeft(), 1);

    handler.StopScan();
    QTRY_VERIFY_WITH_TIMEOUT(!handler.IsScanRunning(), 10000);
    // The new start takes the remaining script and delivers its template.
    QVERIFY(handler.StartIdentifySession());  // the next scan starts once the first has ended
    QTRY_VERIFY_WITH_TIMEOUT(window.events.contains(QStringLiteral("identify:c2Vjb25k")), 10000);
    QTRY_VERIFY(!handler.IsScanRunning());
}

void TestScanSessions::destructionDuringScan()
{
    auto handler = std::make_unique<HalvaronHandler>();
    auto window = MakeWindow(handler.get());
    QVERIFY(ConnectWindow(handler.get(), window.get()));
    QVERIFY(handler->InitScanner());
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_WAIT);
    QVERIFY(handler->StartEnrollSession());
    // Two callbacks mean the scan is inside the library's wait when the handler is destroyed.
    QVERIFY(WaitForCallback(2));
    handler.reset();
    // The scan left the library before the library was terminated.
    QCOMPARE(m_hlv->EnrollsRunning(), 0);
    const QStringList calls = m_hlv->CallLines();
    QCOMPARE(calls.last(), QStringLiteral("HLVTerminate()"));
    QCOMPARE(calls.at(calls.size() - 2), QStringLiteral("HLVEnroll=3"));
    // Delivers whatever the scan queued before the handler went away, while the window is still
    // alive.
    QCoreApplication::processEvents();
}

void TestScanSessions::manyScansStoppedAtRandom()
{
    // Scans of random events, stopped (or the handler destroyed) at random
    // points; run under AddressSanitizer as well.
    QRandomGenerator random(20261214);
    const QByteArray frame = HlvControl::MakeFrame(QByteArray("\x00\x40\x80\xc0", 4));
    auto handler = std::make_unique<HalvaronHandler>();
    auto window = MakeWindow(handler.get());
    QVERIFY(ConnectWindow(handler.get(), window.get()));
    QVERIFY(handler->InitScanner());

    constexpr int kScans = 500;
    int templates = 0;
    for (int scan = 0; scan < kScans; ++scan) {
        m_hlv->AddScan();
        // One to seven scripted events per scan.
        const int events = random.bounded(1, 8);
        for (int i = 0; i < events; ++i) {
            switch (random.bounded(6)) {
            case 0: m_hlv->Event(HLV_TEST_TOUCH); break;
            case 1: m_hlv->Event(HLV_TEST_TAKE_OFF); break;
            case 2: m_hlv->Frame(frame, random.bounded(2) ? HLV_SIGNAL_TOUCH : 0); break;
            case 3: m_hlv->Event(HLV_TEST_DELAY, random.bounded(3)); break;
            case 4: m_hlv->Event(HLV_TEST_WAIT, random.bounded(4)); break;
            default: m_hlv->Event(HLV_TEST_UNKNOWN, 9); break;
            }
        }
        // About one scan in four ends with a wait that only a stop or destruction ends.
        if (random.bounded(4) == 0)
            m_hlv->Event(HLV_TEST_WAIT);  // only a stop ends this one
        // A template of 1 to 63 bytes, filled with a letter that changes from scan to scan.
        m_hlv->Template(QByteArray(random.bounded(1, 64), char('a' + scan % 26)));

        const bool identify = random.bounded(2);
        QVERIFY(identify ? handler->StartIdentifySession() : handler->StartEnrollSession());
        // A pause of 0 to 3999 microseconds, so stops land at different points of the scan.
        const int pause = random.bounded(4000);
        if (pause > 0)
            QThread::usleep(pause);
        // Every fiftieth scan, ten in all, destroys the window and handler mid-scan instead of
        // stopping. The window goes first because it reads frames through the handler.
        if (scan % 50 == 49) {
            // Destroyed in the middle of a scan, as when the program ends.
            window.reset();
            handler.reset();
            QCOMPARE(m_hlv->EnrollsRunning(), 0);
            handler = std::make_unique<HalvaronHandler>();
            window = MakeWindow(handler.get());
            QVERIFY(ConnectWindow(handler.get(), window.get()));
            QVERIFY(handler->InitScanner());
            continue;
        }
        // About two stops in three go through the handler, the rest through the scanner directly.
        if (random.bounded(3) != 0)
            handler->StopScan();
        else
            handler->Scanner()->StopScan();  // from the window's side, the same flag
        // Blocks until the scan's work has ended, so the next start is not refused as overlapping.
        handler->WaitForScans();
        QVERIFY(!handler->IsScanRunning());
        QCoreApplication::processEvents();
        // Stopped scans may deliver no template, so this count is only reported, never checked.
        templates += int(window->events.filter(QRegularExpression("^(identify|enroll):")).size());
        window->events.clear();
        window->logs.clear();
    }
    window.reset();
    handler.reset();
    QCoreApplication::processEvents();
    QCOMPARE(m_hlv->ScriptsLeft(), 0);
    QCOMPARE(m_hlv->EnrollsRunning(), 0);
    // Every scan, identification or enrolment, called HLVEnroll exactly once, including those
    // ended by destruction.
    QCOMPARE(m_hlv->CallLines().count(QStringLiteral("HLVEnroll(2)"))
                 + m_hlv->CallLines().count(QStringLiteral("HLVEnroll(3)")),
             kScans);
    qInfo("scans: %d, templates received: %d", kScans, templates);
}

QTEST_GUILESS_MAIN(TestScanSessions)
#include "tst_scansessions.moc"
