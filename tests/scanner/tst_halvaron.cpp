// The scanner binding against our own scanner library: initialisation steps
// and their failures, the callback's signals and answers, templates.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "halvaron.h"
#include "hlvcontrol.h"
#include "scannerevents.h"

// Drives a Halvaron object on the test thread against the scriptable test library. Each scan's
// callbacks, frames and template come from a script queued with AddScan before Identify or Enroll.
// The recorded call lines and the emitted signals are then compared.
class TestHalvaron : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialisationCallsAndLog();
    void initialisationFailures_data();
    void initialisationFailures();
    void missingOrBrokenLibrary_data();
    void missingOrBrokenLibrary();
    void libraryWithoutGetParam();
    void maxModels_data();
    void maxModels();

    void touchPrompts();
    void frameInverted();
    void oddFrameSkipped();
    void signalCodes();
    void stoppedScan_data();
    void stoppedScan();
    void templates_data();
    void templates();
    void templateCapacityEveryScan();
    void failedScan_data();
    void failedScan();
    void scanBeforeInitialisation_data();
    void scanBeforeInitialisation();
    void enrolmentProgress();
    void oneScanAtATime();
    void destructionTerminates();

private:
    // Loaded once for the whole run; init() calls Reset on it before every test function, so no
    // test sees the scripts or call log of another.
    std::unique_ptr<HlvControl> m_hlv;
};

void TestHalvaron::initTestCase()
{
    m_hlv = std::make_unique<HlvControl>();
    // If the control library fails to load here, the whole run stops with the loader's message
    // instead of every later test failing separately.
    QVERIFY2(m_hlv->IsLoaded(), qPrintable(m_hlv->ErrorString()));
}

void TestHalvaron::init()
{
    // Every test points Halvaron at the test library; cleanup clears the path again, so a test
    // that changes it cannot leak into the next.
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    m_hlv->Reset();
}

void TestHalvaron::cleanup()
{
    Halvaron::SetDriverPath(QString());
}

void TestHalvaron::initialisationCallsAndLog()
{
    Halvaron scanner;
    ScannerEvents events(&scanner);
    QVERIFY(scanner.Initialize());
    QVERIFY(scanner.IsInitialized());
    // The exact order of library calls: initialise, set four parameters, read the template size,
    // and register the callback last. The 10,9 pair is the default MaxModels of 9, as maxModels
    // shows.
    QCOMPARE(m_hlv->CallLines(), QStringList({"HLVInitialize()", "HLVSetParam(4,1)", "HLVSetParam(13,166)",
                                               "HLVSetParam(9,0)", "HLVSetParam(10,9)", "HLVGetParam(6)",
                                               "HLVSetParam(5,callback)"}));
    // Eleven level-0 lines. The template size the library reports is quoted in brackets, and the
    // two allocations are logged after the callback is set.
    QCOMPARE(events.Logs(),
             QStringList({"0:Halvaron driver lib successfuly loaded", "0:Halvaron driver inited",
                          "0:Frame source to halvaron driver set",
                          "0:HLV_PARAM_MAX_FARN_REQUESTED value to halvaron driver set",
                          "0:HLV_PARAM_FAKE_DETECT value to halvaron driver set",
                          "0:HLV_PARAM_MAX_MODELS value to halvaron driver set",
                          "0:HLV_PARAM_MAX_TEMPLATE_SIZE value received from halvaron driver: [2048]",
                          "0:Finger scan callback set to halvaron driver",
                          "0:Memory for fingerprint template allocated", "0:Memory for image buffer allocated",
                          "0:Halvaron driver successfuly initialized"}));
    QCOMPARE(scanner.LastEntry().text, QStringLiteral("Halvaron driver successfuly initialized"));
    // Initialisation only logs; it emits no scanner signal.
    QVERIFY(events.Signals().isEmpty());
    QCOMPARE(m_hlv->ParamValue(HLV_PARAM_FRAME_SOURCE), 1);
    QCOMPARE(m_hlv->ParamValue(HLV_PARAM_MAX_FARN_REQUESTED), 166);
    QCOMPARE(m_hlv->ParamValue(HLV_PARAM_FAKE_DETECT), 0);
    // The frame buffer exists from now on.
    QVERIFY(scanner.GetImageBuffer() != nullptr);
}

void TestHalvaron::initialisationFailures_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<int>("param");
    QTest::addColumn<int>("templateSize");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("calls");  // library calls made up to the failure

    // calls counts library calls up to and including the failing one, for example one when
    // HLVInitialize fails and seven when the callback registration fails. param is -1 where the
    // function takes no parameter number.
    QTest::newRow("initialize") << "HLVInitialize" << -1 << 2048 << "Failed to initialize halvaron driver" << 1;
    QTest::newRow("frame source") << "HLVSetParam" << 4 << 2048 << "Unable to set frame source to halvaron driver"
                                  << 2;
    QTest::newRow("farn") << "HLVSetParam" << 13 << 2048
                          << "Unable to set HLV_PARAM_MAX_FARN_REQUESTED value to halvaron driver" << 3;
    QTest::newRow("fake detect") << "HLVSetParam" << 9 << 2048
                                 << "Unable to set HLV_PARAM_FAKE_DETECT value to halvaron driver" << 4;
    QTest::newRow("models") << "HLVSetParam" << 10 << 2048
                            << "Unable to set HLV_PARAM_MAX_MODELS value to halvaron driver" << 5;
    QTest::newRow("template size") << "HLVGetParam" << 6 << 2048
                                   << "Unable to get HLV_PARAM_MAX_TEMPLATE_SIZE value from halvaron driver" << 6;
    QTest::newRow("callback") << "HLVSetParam" << 5 << 2048 << "Unable to set finger scan callback to halvaron driver"
                              << 7;
    // With every call succeeding, a template size of 0 or below fails at the allocation that
    // follows all seven calls.
    QTest::newRow("no template size") << "" << -1 << 0 << "Unable to allocate memory for fingerprint template" << 7;
    QTest::newRow("negative template size") << "" << -1 << -5
                                            << "Unable to allocate memory for fingerprint template" << 7;
}

void TestHalvaron::initialisationFailures()
{
    QFETCH(QString, function);
    QFETCH(int, param);
    QFETCH(int, templateSize);
    QFETCH(QString, text);
    QFETCH(int, calls);

    // Makes the named function return HLV_ERROR; for HLVSetParam only the call with the given
    // parameter number fails.
    if (!function.isEmpty())
        m_hlv->SetResult(function.toLatin1().constData(), param, HLV_ERROR);
    m_hlv->SetParamValue(HLV_PARAM_MAX_TEMPLATE_SIZE, templateSize);

    Halvaron scanner;
    ScannerEvents events(&scanner);
    QVERIFY(!scanner.Initialize());
    QVERIFY(!scanner.IsInitialized());
    QCOMPARE(events.Logs().last(), QStringLiteral("2:") + text);
    // Exactly one level-2 line is logged, and it is the last one, so initialisation stops at the
    // first failure.
    QCOMPARE(events.Logs().filter(QRegularExpression("^2:")).size(), 1);
    // No call follows the failing one, not even HLVTerminate; that call comes from the destructor,
    // as destructionTerminates shows.
    QCOMPARE(m_hlv->CallLines().size(), calls);
    QVERIFY(events.Signals().isEmpty());

    // The object stays usable: once the library behaves, a new attempt runs every step.
    if (!function.isEmpty())
        m_hlv->SetResult(function.toLatin1().constData(), param, HLV_OK);
    // Any positive size lets the retry pass the allocation step.
    m_hlv->SetParamValue(HLV_PARAM_MAX_TEMPLATE_SIZE, 64);
    events.Clear();
    QVERIFY(scanner.Initialize());
    // The retry's calls begin right after the failed attempt's and start again with HLVInitialize
    // rather than at the step that failed.
    QCOMPARE(m_hlv->CallLines().mid(calls).first(), QStringLiteral("HLVInitialize()"));
    QCOMPARE(events.Logs().last(), QStringLiteral("0:Halvaron driver successfuly initialized"));
}

void TestHalvaron::missingOrBrokenLibrary_data()
{
    QTest::addColumn<QByteArray>("content");  // empty: no file at all
    QTest::addColumn<QString>("text");
    QTest::newRow("missing") << QByteArray() << "2:No halvaron driver lib found";
    QTest::newRow("not a library") << QByteArray("this is no shared object\n")
                                   << "2:Error while loading halvaron driver lib: ";
}

void TestHalvaron::missingOrBrokenLibrary()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("libHLVAPI.so"));
    // Only a non-empty content creates the file; the missing row leaves the path in the fresh
    // temporary directory absent.
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    Halvaron::SetDriverPath(path);
    Halvaron scanner;
    ScannerEvents events(&scanner);
    QVERIFY(!scanner.LoadDriver());
    QVERIFY(!scanner.Initialize());
    // LoadDriver and Initialize each try to load the library and each log one failure, giving two
    // lines; Initialize does not rely on the earlier failed load.
    QCOMPARE(events.Logs().size(), 2);
    QVERIFY2(events.Logs().last().startsWith(text), qPrintable(events.Logs().last()));
    if (!content.isEmpty())  // the loader's reason follows the text
        QVERIFY(events.Logs().last().size() > text.size());
    // The library behind m_hlv is never reached.
    QVERIFY(m_hlv->CallLog().isEmpty());
}

void TestHalvaron::libraryWithoutGetParam()
{
    // A second control object on the library without HLVGetParam, so its own call log can be
    // checked. Reset clears whatever earlier tests left in it.
    HlvControl old(HlvControl::NoGetParamLibraryPath());
    QVERIFY2(old.IsLoaded(), qPrintable(old.ErrorString()));
    old.Reset();
    Halvaron::SetDriverPath(HlvControl::NoGetParamLibraryPath());
    Halvaron scanner;
    ScannerEvents events(&scanner);
    QVERIFY(!scanner.Initialize());
    // Loading succeeds, but resolving the functions stops at HLVGetParam before any library call
    // is made.
    QCOMPARE(events.Logs(), QStringList({"0:Halvaron driver lib successfuly loaded",
                                         "2:Unable to load [HLVGetParam] function from driver"}));
    QVERIFY(old.CallLog().isEmpty());  // HLVInitialize was never called
    QVERIFY(m_hlv->CallLog().isEmpty());
}

void TestHalvaron::maxModels_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("sent");
    // Rows: 0, -1 and 10 are replaced by the default 9, while 1, 5 and 9 are kept as given.
    QTest::newRow("0") << 0 << 9;
    QTest::newRow("10") << 10 << 9;
    QTest::newRow("-1") << -1 << 9;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("5") << 5 << 5;
    QTest::newRow("9") << 9 << 9;
}

void TestHalvaron::maxModels()
{
    QFETCH(int, count);
    QFETCH(int, sent);
    Halvaron scanner;
    // A new object starts at 9.
    QCOMPARE(scanner.MaxModels(), 9);
    scanner.SetMaxModels(count);
    QCOMPARE(scanner.MaxModels(), sent);
    QVERIFY(m_hlv->CallLog().isEmpty());  // used at the next initialisation only
    QVERIFY(scanner.Initialize());
    // The stored value reaches the library as HLVSetParam(10, value) during Initialize.
    QVERIFY(m_hlv->CallLines().contains(QStringLiteral("HLVSetParam(10,%1)").arg(sent)));
    QCOMPARE(m_hlv->ParamValue(HLV_PARAM_MAX_MODELS), sent);
}

void TestHalvaron::touchPrompts()
{
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    // Two scans are queued, each a touch, take-off, touch, touch and then a template.
    for (int scan = 0; scan < 2; ++scan) {
        m_hlv->AddScan();
        m_hlv->Event(HLV_TEST_TOUCH);
        m_hlv->Event(HLV_TEST_TAKE_OFF);
        m_hlv->Event(HLV_TEST_TOUCH);
        m_hlv->Event(HLV_TEST_TOUCH);
        m_hlv->Template("T");
    }
    // Marks the scan active before the calls. Identify and Enroll return only after their script's
    // template has been emitted, so the signals can be compared right away.
    scanner.SetScanActive();
    scanner.Identify();
    scanner.Enroll();  // a new scan starts again with the first prompt
    // Traced: the first touch gives first, the take-off gives remove, each later touch gives
    // another, and the template gives the result.
    QCOMPARE(events.Signals(), QStringList({"first", "remove", "another", "another", "identify:VA==", "first",
                                            "remove", "another", "another", "enroll:VA=="}));
    // Every callback was answered "go on".
    for (const QString& line : m_hlv->CallLines().filter(QStringLiteral("callback(")))
        QVERIFY2(line.endsWith(QLatin1String("=2")), qPrintable(line));
}

void TestHalvaron::frameInverted()
{
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    // The first frame starts with the bytes 0x00, 0xff, 0x07 and 0x80, and its last byte is set to
    // 0x01, so both ends of the buffer can be checked after inversion.
    QByteArray frame = HlvControl::MakeFrame(QByteArray("\x00\xff\x07\x80", 4));
    frame[Halvaron::kImageSize - 1] = char(0x01);
    m_hlv->AddScan();
    m_hlv->Frame(frame);
    // Carries HLV_SIGNAL_TOUCH, so one callback delivers both a bitmap and the first prompt.
    m_hlv->Frame(HlvControl::MakeFrame(QByteArray("\x10", 1)), HLV_SIGNAL_TOUCH);
    m_hlv->Template("x");
    scanner.SetScanActive();

    // The second frame arrives with the touch prompt in the same callback.
    QByteArray seenFirst;
    // The direct connection copies the buffer inside the emit, before the second frame overwrites
    // it; only the first bitmap is kept.
    QObject::connect(&scanner, &Halvaron::FingerprintBitmapReceived, &scanner,
                     [&] {
                         if (seenFirst.isEmpty())
                             seenFirst = QByteArray(reinterpret_cast<const char*>(scanner.GetImageBuffer()),
                                                    Halvaron::kImageSize);
                     },
                     Qt::DirectConnection);
    scanner.Identify();
    // Within one callback the frame is handed on before the prompt, so the two bitmaps come before
    // first.
    QCOMPARE(events.Signals(), QStringList({"bitmap", "bitmap", "first", "identify:eA=="}));
    QCOMPARE(seenFirst.size(), Halvaron::kImageSize);
    // Each byte is inverted: 0x00 becomes 255, 0xff becomes 0, 0x07 becomes 248 and 0x80 becomes
    // 127. The last byte, 0x01, becomes 254.
    QCOMPARE(quint8(seenFirst.at(0)), quint8(255));
    QCOMPARE(quint8(seenFirst.at(1)), quint8(0));
    QCOMPARE(quint8(seenFirst.at(2)), quint8(248));
    QCOMPARE(quint8(seenFirst.at(3)), quint8(127));
    QCOMPARE(quint8(seenFirst.at(Halvaron::kImageSize - 1)), quint8(254));
    const uchar* latest = scanner.GetImageBuffer();
    // Afterwards the buffer holds the second frame, with its 0x10 inverted to 0xef at both ends.
    QCOMPARE(int(latest[0]), 0xef);
    QCOMPARE(int(latest[Halvaron::kImageSize - 1]), 0xef);
}

void TestHalvaron::oddFrameSkipped()
{
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    m_hlv->AddScan();
    // The high 16 bits carry 16 and the low bits 8, which the log reports as a 16 x 8 frame; the
    // 128-byte frame that follows is skipped.
    m_hlv->Event(HLV_TEST_FRAME_SIZE, (16 << 16) | 8);
    m_hlv->Frame(QByteArray(128, 'a'));
    m_hlv->Template("x");
    scanner.SetScanActive();
    scanner.Identify();
    // A skipped frame leaves only a level-1 log and no bitmap signal, and the scan still ends with
    // its template.
    QCOMPARE(events.All(), QStringList({"log:1:Unexpected frame from halvaron driver skipped: [16 x 8]",
                                        "identify:eA=="}));
}

void TestHalvaron::signalCodes()
{
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_FAKE);
    m_hlv->Event(HLV_TEST_UNKNOWN, 0);
    m_hlv->Event(HLV_TEST_UNKNOWN, 7);
    m_hlv->Event(HLV_TEST_WAIT, 5);  // callbacks without mask change nothing
    m_hlv->Template("ok");
    scanner.SetScanActive();
    scanner.Identify();
    // A fake gives a level-1 log plus the error signal. Each unknown code, 0 and 7 alike, gives
    // one level-2 log, and the template still arrives.
    QCOMPARE(events.All(), QStringList({"log:1:Fake detected while scanning", "error",
                                        "log:2:Undefined signal detected from scanner",
                                        "log:2:Undefined signal detected from scanner", "identify:b2s="}));
}

void TestHalvaron::stoppedScan_data()
{
    QTest::addColumn<bool>("identify");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("identification ends silently") << true << QStringList({"first"});
    QTest::newRow("enrolment reports an error") << false << QStringList({"first", "error"});
}

void TestHalvaron::stoppedScan()
{
    QFETCH(bool, identify);
    QFETCH(QStringList, expected);
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_TOUCH);
    m_hlv->Event(HLV_TEST_TOUCH);
    m_hlv->Template("never");
    // The customer cancels at the first prompt.
    QObject::connect(&scanner, &Halvaron::FirstFingerTouchRequested, &scanner, [&] { scanner.StopScan(); },
                     Qt::DirectConnection);
    scanner.SetScanActive();
    if (identify)
        scanner.Identify();
    else
        scanner.Enroll();
    QCOMPARE(events.Signals(), expected);
    // The stop shows in the library as the prompt's callback answered 1 and HLVEnroll returning 3.
    // The second scripted touch is never reached.
    QCOMPARE(m_hlv->CallLines().mid(m_hlv->CallLines().size() - 2),
             QStringList({"callback(2,1)=1", "HLVEnroll=3"}));
    // Stopping also clears the active flag.
    QVERIFY(!scanner.ScanActive());
}

void TestHalvaron::templates_data()
{
    QTest::addColumn<bool>("identify");
    QTest::addColumn<QByteArray>("bytes");
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Rows cover zero bytes inside, all 256 byte values, a template as large as the 2048-byte
    // buffer, and a single zero byte.
    QTest::newRow("identify, zero bytes inside") << true << QByteArray("\x01\x00\x02\x00\xff", 5);
    QTest::newRow("enroll, every byte value") << false << all;
    QTest::newRow("identify, whole buffer") << true << QByteArray(2048, '\x5a');
    QTest::newRow("enroll, one byte") << false << QByteArray("\x00", 1);
}

void TestHalvaron::templates()
{
    QFETCH(bool, identify);
    QFETCH(QByteArray, bytes);
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    QList<QByteArray> identified, enrolled;
    // Default connections on the test thread run at emit time, so both lists are filled by the
    // time Identify or Enroll returns.
    QObject::connect(&scanner, &Halvaron::IdentifyTemplate, &scanner, [&](QByteArray t) { identified << t; });
    QObject::connect(&scanner, &Halvaron::EnrollTemplate, &scanner, [&](QByteArray t) { enrolled << t; });
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_TOUCH);
    m_hlv->Template(bytes);
    scanner.SetScanActive();
    identify ? scanner.Identify() : scanner.Enroll();
    const QList<QByteArray>& got = identify ? identified : enrolled;
    QCOMPARE(got.size(), 1);
    QVERIFY((identify ? enrolled : identified).isEmpty());
    // Strict base64 decoding must give back the exact bytes, so no byte is lost at a zero or cut
    // off at the end.
    QCOMPARE(QByteArray::fromBase64(got.first(), QByteArray::AbortOnBase64DecodingErrors), bytes);
    // Identification passes 2 to HLVEnroll, enrolment passes 3.
    QCOMPARE(m_hlv->CallLines().filter("HLVEnroll(").first(),
             QStringLiteral("HLVEnroll(%1)").arg(identify ? 2 : 3));
}

void TestHalvaron::templateCapacityEveryScan()
{
    // A short template must not shrink the room the next scan gets.
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    m_hlv->AddScan();
    m_hlv->Template("abcd");
    m_hlv->AddScan();
    // The second scan's 1500-byte template is longer than the first scan's 4 bytes. It arrives
    // whole only if the full buffer size is offered again before every scan.
    m_hlv->Template(QByteArray(1500, 'z'));
    scanner.SetScanActive();
    scanner.Identify();
    scanner.Identify();
    const QStringList got = events.Signals();
    QCOMPARE(got.size(), 2);
    QCOMPARE(got.at(0), QStringLiteral("identify:YWJjZA=="));
    QCOMPARE(got.at(1).left(9), QStringLiteral("identify:"));
    // The long second result is checked by decoding its text after the prefix.
    QCOMPARE(QByteArray::fromBase64(got.at(1).mid(9).toLatin1()), QByteArray(1500, 'z'));
}

void TestHalvaron::failedScan_data()
{
    QTest::addColumn<bool>("identify");
    QTest::addColumn<int>("templateBytes");
    QTest::addColumn<int>("result");
    QTest::newRow("identify, library failure") << true << 4 << int(HLV_ERROR);
    QTest::newRow("enroll, library failure") << false << 4 << int(HLV_ERROR);
    // 2049 bytes is one more than the 2048-byte buffer, and the test library itself answers
    // HLV_ERROR_BUFFER.
    QTest::newRow("identify, template larger than the buffer") << true << 2049 << int(HLV_ERROR_BUFFER);
}

void TestHalvaron::failedScan()
{
    QFETCH(bool, identify);
    QFETCH(int, templateBytes);
    QFETCH(int, result);
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    m_hlv->AddScan();
    m_hlv->Template(QByteArray(templateBytes, 't'));
    // Only library failures are scripted; the buffer error comes from the template size alone.
    if (result != HLV_ERROR_BUFFER)
        m_hlv->Event(HLV_TEST_RESULT, result);
    scanner.SetScanActive();
    identify ? scanner.Identify() : scanner.Enroll();
    QCOMPARE(events.Signals(), QStringList({"error"}));
    // Whatever the cause, only the error signal is emitted, and HLVEnroll's return code is the
    // last call recorded.
    QCOMPARE(m_hlv->CallLines().last(), QStringLiteral("HLVEnroll=%1").arg(result));
}

void TestHalvaron::scanBeforeInitialisation_data()
{
    QTest::addColumn<bool>("identify");
    QTest::addColumn<QString>("text");
    QTest::newRow("identify") << true
                              << "2:Unable to create fingerprint template at [Halvaron::Identify()], driver not inited";
    QTest::newRow("enroll") << false
                            << "2:Unable to create fingerprint template at [Halvaron::Enroll()], driver not inited";
}

void TestHalvaron::scanBeforeInitialisation()
{
    QFETCH(bool, identify);
    QFETCH(QString, text);
    Halvaron scanner;
    ScannerEvents events(&scanner);
    // Without Initialize, neither call reaches the library.
    identify ? scanner.Identify() : scanner.Enroll();
    // The error signal comes before the log line that names the method.
    QCOMPARE(events.All(), QStringList({"error", "log:" + text}));
    QVERIFY(m_hlv->CallLog().isEmpty());
    // The image buffer exists only after a successful initialisation.
    QVERIFY(scanner.GetImageBuffer() == nullptr);
}

void TestHalvaron::enrolmentProgress()
{
    Halvaron scanner;
    // Two models, so the enrolment counts to 2. The value must be set before Initialize to reach
    // the library.
    scanner.SetMaxModels(2);
    QVERIFY(scanner.Initialize());
    ScannerEvents events(&scanner);
    m_hlv->AddScan();
    for (int i = 0; i < 2; ++i) {
        m_hlv->Event(HLV_TEST_TOUCH);
        m_hlv->Event(HLV_TEST_TAKE_OFF);
    }
    m_hlv->Template("e");
    scanner.SetScanActive();
    scanner.Enroll();
    // After each remove prompt, a level-0 line counts the models taken so far out of 2, before the
    // next prompt or the template.
    QCOMPARE(events.All(), QStringList({"first", "remove", "log:0:Enroll 1 of 2", "another", "remove",
                                        "log:0:Enroll 2 of 2", "enroll:ZQ=="}));
}

void TestHalvaron::oneScanAtATime()
{
    Halvaron scanner;
    QVERIFY(scanner.Initialize());
    // BeginScan sets both the active flag and the running mark; a second BeginScan is refused
    // while the mark is set.
    QVERIFY(scanner.BeginScan());
    QVERIFY(scanner.ScanActive());
    QVERIFY(scanner.ScanRunning());
    QVERIFY(!scanner.BeginScan());
    // Leaving the library ends the mark, before the result is handed on.
    bool runningAtResult = true;
    // Records the mark at the moment the template is emitted.
    QObject::connect(&scanner, &Halvaron::IdentifyTemplate, &scanner,
                     [&] { runningAtResult = scanner.ScanRunning(); });
    m_hlv->AddScan();
    m_hlv->Template("r");
    // Runs the scan that BeginScan started; its flag is already set, so no SetScanActive is
    // needed.
    scanner.Identify();
    QVERIFY(!runningAtResult);
    QVERIFY(!scanner.ScanRunning());
    QVERIFY(scanner.ScanActive());  // a scan that ends by itself leaves the flag set
    // With the mark cleared, a new scan can begin even though the active flag stayed set.
    QVERIFY(scanner.BeginScan());
}

void TestHalvaron::destructionTerminates()
{
    {
        Halvaron scanner;
        QVERIFY(scanner.Initialize());
    }
    // A scanner that initialised terminates the library when it is destroyed.
    QCOMPARE(m_hlv->CallLines().last(), QStringLiteral("HLVTerminate()"));

    // A library that came up before a later step failed is terminated too.
    m_hlv->Reset();
    // Fails the fourth call, after HLVInitialize has succeeded.
    m_hlv->SetResult("HLVSetParam", 9, HLV_ERROR);
    {
        Halvaron scanner;
        QVERIFY(!scanner.Initialize());
    }
    QCOMPARE(m_hlv->CallLines().last(), QStringLiteral("HLVTerminate()"));

    // Nothing to terminate when the library never came up.
    m_hlv->Reset();
    m_hlv->SetResult("HLVInitialize", -1, HLV_ERROR);
    {
        Halvaron scanner;
        QVERIFY(!scanner.Initialize());
    }
    // Only the failed HLVInitialize is recorded, with no HLVTerminate after it.
    QCOMPARE(m_hlv->CallLines(), QStringList({"HLVInitialize()"}));
}

QTEST_GUILESS_MAIN(TestHalvaron)
#include "tst_halvaron.moc"
