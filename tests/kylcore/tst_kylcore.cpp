// The wallet plug-in object: the plug-in entry, Init, the keys and the
// transport against the local test peer, the wallet log (format, levels,
// masking, two writers), the records and the result texts.

#include <QDateTime>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPluginLoader>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <memory>

#include "kylcore.h"
#include "kyldatabase.h"
#include "peerpki.h"
#include "peerroute.h"
#include "protocolhandler.h"
#include "testpeer.h"

using namespace peer;

namespace {

// Timeout in milliseconds for each QTRY wait on a network reply or on the peer's received count.
constexpr int kLongWait = 30000;
// Database key passed to every Init here; initWithMissingDatabaseFolder checks that these bytes
// never appear in the log.
const char kDatabaseKey[] = "abcdefg";

// Returns an empty array when the file cannot be opened, so a missing log compares equal to an
// empty one instead of aborting the test.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The log's lines, each with its CR LF cut off; a last piece without CR LF is
// kept as it is, so a torn line shows.
QStringList LogLines(const QString& path)
{
    // A log ending in CR LF splits into one trailing empty piece, which the next step removes:
    // "a\r\nb\r\n" gives ["a","b",""], then ["a","b"]. An empty file gives [""], then an empty
    // list.
    QStringList lines = QString::fromUtf8(ReadAll(path)).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

}  // namespace

// Receives wallet replies and reads them through the plug-in.
class ReplySink : public QObject
{
    Q_OBJECT

public:
    // Keeps the wallet pointer without owning it, so the wallet must outlive every reply that can
    // still reach OnReply.
    explicit ReplySink(IKylCore* wallet) : wallet(wallet) {}
    QStringList texts;

public slots:
    // sender() is the QNetworkReply whose signal was connected to this slot. Each finished reply
    // appends exactly one text, which is why the tests wait on texts.size().
    void OnReply() { texts.append(wallet->ReadResponse(qobject_cast<QNetworkReply*>(sender()))); }

private:
    IKylCore* wallet;
};

// Counts envelope attempts and can make the first ones come out incomplete.
class ProbeCore : public KylCore
{
public:
    using KylCore::SendWalletRequest;
    // The number of leading PrepareRequest calls that return an envelope with its sign cleared; 0
    // leaves every call intact.
    int incompleteFirst = 0;
    int prepared = 0;
    int sent = 0;
    // Counts every call. While the running count is at most incompleteFirst, it returns the base
    // envelope with an empty sign. With incompleteFirst 2, calls 1 and 2 are partial and call 3 is
    // complete, so prepared ends at 3.
    SignedRequest PrepareRequest(QString point, QString xml) override
    {
        ++prepared;
        if (prepared <= incompleteFirst) {
            SignedRequest partial = KylCore::PrepareRequest(point, xml);
            partial.sign.clear();
            return partial;
        }
        return KylCore::PrepareRequest(point, xml);
    }
    // Counts the call, then forwards the job unchanged. sent shows whether SendWalletRequest got
    // as far as the transport.
    bool SendRequest(RequestJob job) override
    {
        ++sent;
        return KylCore::SendRequest(job);
    }
};

// Qt Test runs initTestCase once, then init and cleanup around every test function and every data
// row. The PKI is therefore built once and shared, while each run gets a fresh directory, so its
// log and database start empty.
class KylCoreSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pluginLoadsByAbsolutePath();
    void initWithMissingDatabaseFolder();
    void initCreatesDatabase();
    void closeDatabaseTwice();
    void loadKeys_data();
    void loadKeys();
    void generateKeysRefuses();
    void requestRoundTripThroughPeer_data();
    void requestRoundTripThroughPeer();
    void sendWalletRequest_data();
    void sendWalletRequest();
    void hostsChosenAfterInit();
    void keyUploadGoesToFirstHost_data();
    void keyUploadGoesToFirstHost();
    void envelopeStepFailureLoggedAtEveryLevel_data();
    void envelopeStepFailureLoggedAtEveryLevel();
    void lineFormat_data();
    void lineFormat();
    void unknownLevelWritesNothing();
    void dayLogFollowsTheClock();
    void unwritableLogIsDropped();
    void twoWritersKeepLinesWhole();
    void logEntryCrossesThreads();
    void errorDescription_data();
    void errorDescription();
    void recordsDefaults();
    void authResponseCopiesAreIndependent();

private:
    // Calls Init with two hosts, point id "11", the given pass phrase and kDatabaseKey, with the
    // log and the "kyl" database inside the per-test directory. It returns the core even when Init
    // fails; initResult, if given, receives Init's result.
    std::unique_ptr<KylCore> MakeCore(int logLevel, const QString& passphrase, bool* initResult = nullptr);
    // The peer with the wallet's keys answering `path` with `reply` on its
    // TLS listener, whose port the environment variable then names.
    // The peer's TLS listener ("key") serves `path`; `service` is routed to it.
    bool StartTlsPeer(TestPeer* server, const QByteArray& path, const Reply& reply, ServerEndpoints::Service service,
                      Route* route, QString* error);
    // The log sits in the per-test directory, so every test reads only the lines it caused.
    QString LogPath() const { return dir->filePath(QStringLiteral("kyl.log")); }

    // Holds the key files MakePki writes; the paths stored in pki point into it for the whole
    // suite.
    QTemporaryDir pkiDir;
    Pki pki;
    // Recreated by init and destroyed by cleanup, hence a pointer rather than a plain member.
    std::unique_ptr<QTemporaryDir> dir;
};

void KylCoreSuite::initTestCase()
{
    QVERIFY(pkiDir.isValid());
    QString error;
    QVERIFY2(MakePki(pkiDir.path(), &pki, &error), qPrintable(error));
}

void KylCoreSuite::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void KylCoreSuite::cleanup()
{
    // Deletes the directory with its log and database before the next test's init runs.
    dir.reset();
}

std::unique_ptr<KylCore> KylCoreSuite::MakeCore(int logLevel, const QString& passphrase, bool* initResult)
{
    auto core = std::make_unique<KylCore>();
    // Init's result is not checked here; callers that need it pass initResult.
    const bool ok = core->Init(logLevel, LogPath(), dir->filePath(QStringLiteral("kyl")),
                               {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")},
                               QStringLiteral("11"), passphrase, QString::fromLatin1(kDatabaseKey));
    if (initResult)
        *initResult = ok;
    return core;
}

bool KylCoreSuite::StartTlsPeer(TestPeer* server, const QByteArray& path, const Reply& reply,
                                ServerEndpoints::Service service, Route* route, QString* error)
{
    // The peer is given the same PKI as the wallet, so it can decode what the wallet signs and
    // encrypts.
    Config config = Config::Standard();
    config.UseKeys(pki);
    // On failure, error is filled by Start and no reply or route is set up.
    if (!server->Start(config, error))
        return false;
    server->SetDefaultReply(path, reply);
    // Through the caller's Route, points the given service at the port of the peer's listener
    // named "key"; the caller keeps the Route alive for the whole test.
    route->To(service, server->Port(QStringLiteral("key")));
    return true;
}

// ---------------------------------------------------------------------------
// Plug-in entry

void KylCoreSuite::pluginLoadsByAbsolutePath()
{
    // The path comes from a build-time macro; the next check rejects a relative path.
    const QString path = QStringLiteral(KYLCORE_PLUGIN_PATH);
    QVERIFY(QFileInfo(path).isAbsolute());
    QPluginLoader loader(path);
    QObject* instance = loader.instance();
    QVERIFY2(instance, qPrintable(loader.errorString()));
    QCOMPARE(loader.metaData().value(QStringLiteral("IID")).toString(), QStringLiteral("Pellix.IKylCore/1.0"));

    IKylCore* wallet = qobject_cast<IKylCore*>(instance);
    QVERIFY(wallet);
    // For the interface IID, qt_metacast returns the interface-adjusted pointer, which can differ
    // from the QObject address. It is therefore compared with the qobject_cast result, while class
    // names compare with instance and an unknown name yields null.
    QCOMPARE(instance->qt_metacast("Pellix.IKylCore/1.0"), static_cast<void*>(wallet));
    QCOMPARE(instance->qt_metacast("KylCore"), static_cast<void*>(instance));
    QCOMPARE(instance->qt_metacast("QObject"), static_cast<void*>(instance));
    QCOMPARE(instance->qt_metacast("ITavCore/other"), nullptr);

    // One object per process while it lives.
    QCOMPARE(loader.instance(), instance);
    QPluginLoader second(path);
    // A second loader on the same file hands back the same root object.
    QCOMPARE(second.instance(), instance);

    // The slot by which signals reach the log is part of the meta-object.
    QVERIFY(instance->metaObject()->indexOfSlot("WriteLogEntry(LogEntry)") >= 0);
    // The result text works straight after loading, before any Init.
    QCOMPARE(wallet->GetErrorDescription(100), QStringLiteral("Операция выполнена успешно"));
}

// ---------------------------------------------------------------------------
// Init, database, keys

void KylCoreSuite::initWithMissingDatabaseFolder()
{
    KylCore core;
    const QString dbPath = dir->filePath(QStringLiteral("missing/db/kyl"));
    const QStringList hosts{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")};
    // Init returns false because the database file cannot be created inside folders that do not
    // exist.
    QVERIFY(!core.Init(2, LogPath(), dbPath, hosts, QStringLiteral("11"), QStringLiteral("pass"),
                       QString::fromLatin1(kDatabaseKey)));

    const QStringList lines = LogLines(LogPath());
    // Only the part up to "Error: [" is fixed; the rest of that line depends on the database
    // driver's message.
    const QString created = QStringLiteral("Unable to create database file [%1]. Error: [").arg(dbPath);
    int createdAt = -1;
    int protocolAt = -1;
    // Each index keeps the last matching line. The later check requires the create failure to be
    // logged before the protocol line, which shows Init went on after the failure.
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).contains(QStringLiteral("[Error] - ") + created))
            createdAt = i;
        if (lines.at(i).endsWith(QStringLiteral("[Information] - Protocol successfuly initialized")))
            protocolAt = i;
    }
    QVERIFY2(createdAt >= 0, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(protocolAt > createdAt);
    // The failed attempt leaves no file behind, and no parent folders are made for it.
    QVERIFY(!QFileInfo::exists(dbPath));

    // Every step ran all the same.
    QCOMPARE(core.Hosts(), hosts);
    QCOMPARE(core.PointId(), QStringLiteral("11"));
    QCOMPARE(core.LogLevel(), 2);
    QCOMPARE(core.LogFilePath(), LogPath());
    QCOMPARE(core.LastResult().text, QStringLiteral("Protocol successfuly initialized"));
    // The pass phrase and the database key never reach the log.
    const QByteArray log = ReadAll(LogPath());
    QVERIFY(!log.contains(kDatabaseKey));
    QVERIFY(!log.contains("pass\r"));
}

void KylCoreSuite::initCreatesDatabase()
{
    bool ok = false;
    auto core = MakeCore(2, QString::fromUtf8(pki.agentPassphrase), &ok);
    QVERIFY(ok);
    QVERIFY(core->Database()->IsOpen());
    const QStringList lines = LogLines(LogPath());
    QStringList texts;
    // section(" - ", 1) drops the "<time> [Level]" prefix and keeps everything after the first
    // separator. A message that itself contains " - " therefore stays whole.
    for (const QString& line : lines)
        texts.append(line.section(QStringLiteral(" - "), 1));
    const QStringList expected{QStringLiteral("Encryption to database set: 1"),
                               QStringLiteral("Database file created successfuly. Creating structure"),
                               QStringLiteral("Database structure successfuly created"),
                               QStringLiteral("Protocol successfuly initialized")};
    // The comparison is exact, so any extra line, missing line or change of order fails it.
    QCOMPARE(texts, expected);
    // Plain SQLite files begin with this header. Its absence shows the file was written under the
    // database key.
    QVERIFY(!ReadAll(dir->filePath(QStringLiteral("kyl"))).startsWith("SQLite format 3"));
}

void KylCoreSuite::closeDatabaseTwice()
{
    auto core = MakeCore(2, QString::fromUtf8(pki.agentPassphrase));
    const QByteArray before = ReadAll(LogPath());
    // Closing twice is accepted, and neither call adds anything to the log, as the byte comparison
    // below shows.
    core->CloseDatabase();
    QVERIFY(!core->Database()->IsOpen());
    core->CloseDatabase();
    QVERIFY(!core->Database()->IsOpen());
    QCOMPARE(ReadAll(LogPath()), before);
}

void KylCoreSuite::loadKeys_data()
{
    QTest::addColumn<bool>("agentExists");
    QTest::addColumn<bool>("rightPassphrase");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("line");
    // Each row gives: whether the agent key file exists, whether the right pass phrase was given,
    // LoadKeys' expected result, and the expected error line. An empty line means nothing may be
    // logged.
    QTest::addRow("missing agent key") << false << true << false
                                       << QStringLiteral("Specified agent private key not found");
    QTest::addRow("wrong pass phrase") << true << false << false
                                       << QStringLiteral("Error while loading RSA private key from agent key file");
    QTest::addRow("both good") << true << true << true << QString();
}

void KylCoreSuite::loadKeys()
{
    QFETCH(bool, agentExists);
    QFETCH(bool, rightPassphrase);
    QFETCH(bool, result);
    QFETCH(QString, line);

    auto core = MakeCore(3, rightPassphrase ? QString::fromUtf8(pki.agentPassphrase)
                                            : QStringLiteral("not the pass phrase"));
    const QByteArray before = ReadAll(LogPath());
    // A path inside the fresh directory that was never created stands for the missing agent key.
    const QString agent = agentExists ? pki.agentPrivateKey : dir->filePath(QStringLiteral("none.key"));
    QCOMPARE(core->LoadKeys(agent, pki.serverPublicKey), result);
    // The server key loads even when the agent key does not.
    QVERIFY(core->Transport()->HasServerKey());
    QCOMPARE(core->Transport()->HasAgentKey(), result);

    // The log only grows, so the bytes past its earlier size are exactly what LoadKeys wrote.
    const QByteArray added = ReadAll(LogPath()).mid(before.size());
    if (line.isEmpty()) {
        QVERIFY2(added.isEmpty(), added.constData());
    } else {
        QVERIFY2(added.contains(("[Error] - " + line + "\r\n").toUtf8()), added.constData());
        // Level 2 is the level written as "[Error]", matching the line checked just above.
        QCOMPARE(core->LastResult().level, 2);
        QCOMPARE(core->LastResult().text, line);
    }
    QVERIFY(!added.contains(pki.agentPassphrase));
}

void KylCoreSuite::generateKeysRefuses()
{
    KylCore core;
    // Both a complete argument set and an all-empty one are refused, and no output file appears.
    QVERIFY(!core.GenerateKeys(dir->filePath(QStringLiteral("a")), dir->filePath(QStringLiteral("b")),
                               QStringLiteral("x"), 512));
    QVERIFY(!core.GenerateKeys(QString(), QString(), QString(), 0));
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("a"))));
}

// ---------------------------------------------------------------------------
// Transport and dumps

void KylCoreSuite::requestRoundTripThroughPeer_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("dumps");
    // Levels 0 and 1 dump request and response bodies into the log; level 2 does not.
    QTest::addRow("level 0") << 0 << true;
    QTest::addRow("level 1") << 1 << true;
    QTest::addRow("level 2") << 2 << false;
}

void KylCoreSuite::requestRoundTripThroughPeer()
{
    QFETCH(int, level);
    QFETCH(bool, dumps);

    TestPeer server;
    Config config = Config::Standard();
    config.UseKeys(pki);
    QString error;
    QVERIFY2(server.Start(config, &error), qPrintable(error));
    // The reply carries a sid, so the dump can be checked for masking, and a Cyrillic name, which
    // must come through unmasked.
    const QString answer = QStringLiteral(
        "<kyl><auth error=\"100\"><login>9001234567</login><sid>S1D-SECRET</sid>"
        "<name>Пётр</name></auth></kyl>");
    server.SetDefaultReply("/kylxmld", Reply::Envelope(answer));

    auto core = MakeCore(level, QString::fromUtf8(pki.agentPassphrase));
    QVERIFY(core->LoadKeys(pki.agentPrivateKey, pki.serverPublicKey));

    const QString xml = QStringLiteral(
        "<kyl><auth><login>9001234567</login><pin>PINHASH-1</pin><tpin>SMS-CODE</tpin></auth></kyl>");
    SignedRequest signedRequest;
    // An attempt can come back with an empty body. Up to six tries are made, and the loop stops at
    // the first non-empty body.
    for (int attempt = 0; attempt < 6 && signedRequest.body.isEmpty(); ++attempt)
        signedRequest = core->PrepareRequest(core->PointId(), xml);
    QVERIFY(!signedRequest.body.isEmpty());
    QCOMPARE(signedRequest.point, QStringLiteral("11"));

    // Goes over plain http to the peer's "processing" listener, unlike the https tests below that
    // call TrustTestCa first.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/kylxmld")
                                     .arg(server.Port(QStringLiteral("processing")))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    // The point, sign and code headers are copied from the envelope, the same way the wallet fills
    // them for its own sends.
    request.setRawHeader("Corv-Point", signedRequest.point.toLatin1());
    request.setRawHeader("Corv-Sign", signedRequest.sign.toLatin1());
    request.setRawHeader("Corv-Kod", signedRequest.code.toLatin1());
    ReplySink sink(core.get());
    RequestJob job;
    job.receiver = &sink;
    job.member = SLOT(OnReply());
    job.method = 1;
    job.request = request;
    job.body = signedRequest.body;
    QVERIFY(core->SendRequest(job));
    // QTRY spins the event loop until the reply has been read through the sink or the timeout runs
    // out.
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, kLongWait);
    QCOMPARE(sink.texts.first(), answer);

    // The peer decoded what the wallet sent, under the wallet's point id.
    const Received received = server.LastReceived();
    QVERIFY(received.decoded);
    QCOMPARE(received.decodedText, xml);
    QCOMPARE(received.Header("Corv-Point"), QByteArray("11"));

    const QString log = QString::fromUtf8(ReadAll(LogPath()));
    QCOMPARE(log.contains(QStringLiteral("/*** New request ***/\n")), dumps);
    QCOMPARE(log.contains(QStringLiteral("/*** Server response ***/")), dumps);
    // In a dump the sid is replaced by eight asterisks while neighbouring fields stay as they are.
    QCOMPARE(log.contains(QStringLiteral("<sid>********</sid><name>Пётр</name>")), dumps);
    // The secrets of both the request and the reply must be absent at every level, dump or not.
    for (const char* secret : {"S1D-SECRET", "PINHASH-1", "SMS-CODE"})
        QVERIFY2(!log.contains(QLatin1String(secret)), secret);
}

void KylCoreSuite::sendWalletRequest_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("incompleteFirst");
    QTest::addColumn<int>("prepared");
    QTest::addColumn<bool>("posted");
    // Each row gives: the level, the number of leading incomplete envelopes, the expected
    // PrepareRequest count, and whether anything is posted. With 5 incomplete, calls 1 to 5 fail
    // and the sixth posts. With 6, all six fail and nothing is sent.
    QTest::addRow("complete at once, level 0") << 0 << 0 << 1 << true;
    QTest::addRow("third attempt, level 2") << 2 << 2 << 3 << true;
    QTest::addRow("sixth attempt, level 1") << 1 << 5 << 6 << true;
    QTest::addRow("never complete, level 3") << 3 << 6 << 6 << false;
}

void KylCoreSuite::sendWalletRequest()
{
    QFETCH(int, level);
    QFETCH(int, incompleteFirst);
    QFETCH(int, prepared);
    QFETCH(bool, posted);

    // The wallet address is https on the peer's TLS listener, whose test CA
    // this process trusts.
    TrustTestCa(pki);

    TestPeer server;
    Route route;
    QString error;
    QVERIFY2(StartTlsPeer(&server, "/kylxmld", Reply::Envelope(QStringLiteral("<kyl><help error=\"100\"/></kyl>")),
                          ServerEndpoints::Service::Wallet, &route, &error),
             qPrintable(error));

    ProbeCore core;
    core.Init(level, LogPath(), dir->filePath(QStringLiteral("kyl")), {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")},
              QStringLiteral("11"), QString::fromUtf8(pki.agentPassphrase), QString::fromLatin1(kDatabaseKey));
    QVERIFY(core.LoadKeys(pki.agentPrivateKey, pki.serverPublicKey));
    core.incompleteFirst = incompleteFirst;
    const QByteArray before = ReadAll(LogPath());

    ReplySink sink(&core);
    const QString document = QStringLiteral("<corvane><getreports><auth><login>9001234567</login><sid>SID-77</sid>"
                                            "</auth><page>1</page></getreports></corvane>");
    // "GetReport" is the name used in both the request's log line and its failure line.
    const bool result = core.SendWalletRequest(QStringLiteral("GetReport"), document, &sink, SLOT(OnReply()));
    QCOMPARE(result, posted);
    QCOMPARE(core.prepared, prepared);
    QCOMPARE(core.sent, posted ? 1 : 0);

    const QString added = QString::fromUtf8(ReadAll(LogPath()).mid(before.size()));
    // The request is logged with login and sid masked, and only at levels 0 and 1; the line ends
    // with the body's own newline before CR LF.
    const QString line = QStringLiteral("[Information] - GetReport request: \n<corvane><getreports><auth><login>********"
                                        "</login><sid>********</sid></auth><page>1</page></getreports></corvane>\n\r\n");
    QCOMPARE(added.contains(line), level <= 1);
    QVERIFY(!added.contains(QStringLiteral("SID-77")));
    QVERIFY(!added.contains(QStringLiteral("9001234567")));
    // The failure line appears exactly when all attempts stayed incomplete.
    QCOMPARE(added.contains(QStringLiteral("[Error] - GetReport request failed, unable to create Corvane request\r\n")),
             !posted);
    if (!posted) {
        // On failure the peer must not have received anything.
        QCOMPARE(server.ReceivedCount(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, kLongWait);
    QCOMPARE(sink.texts.first(), QStringLiteral("<kyl><help error=\"100\"/></kyl>"));
    const Received received = server.LastReceived();
    QCOMPARE(received.listener, QStringLiteral("key"));
    QCOMPARE(received.path, QByteArray("/kylxmld"));
    QVERIFY(received.decoded);
    QCOMPARE(received.decodedText, document);   // the real values are sent
    QCOMPARE(received.Header("Content-Type"), QByteArray("corvane/xml"));
    QCOMPARE(received.Header("Corv-Point"), QByteArray("11"));
    // The body goes out gzip-compressed, so the peer's decodedText above is the result after
    // unpacking and decoding.
    QCOMPARE(received.Header("Content-Encoding"), QByteArray("gzip"));
}

// A workstation's first run starts the wallet before the server group is
// chosen: the hosts given afterwards are where its requests go.
void KylCoreSuite::hostsChosenAfterInit()
{
    TrustTestCa(pki);

    TestPeer server;
    Route route;
    QString error;
    QVERIFY2(StartTlsPeer(&server, "/kylxmld", Reply::Envelope(QStringLiteral("<kyl><help error=\"100\"/></kyl>")),
                          ServerEndpoints::Service::Wallet, &route, &error),
             qPrintable(error));

    ProbeCore core;
    // Init gets no hosts, like a first run before a server group is picked.
    core.Init(2, LogPath(), dir->filePath(QStringLiteral("kyl")), {}, QStringLiteral("11"),
              QString::fromUtf8(pki.agentPassphrase), QString::fromLatin1(kDatabaseKey));
    QVERIFY(core.LoadKeys(pki.agentPrivateKey, pki.serverPublicKey));
    ReplySink sink(&core);
    const QString document = QStringLiteral("<corvane><help/></corvane>");
    // With no host, SendWalletRequest returns false and nothing reaches the peer.
    QVERIFY(!core.SendWalletRequest(QStringLiteral("Help"), document, &sink, SLOT(OnReply())));
    QCOMPARE(server.ReceivedCount(), 0);

    // SetServerHosts replaces the host list, and the next send uses the new one.
    core.SetServerHosts({QStringLiteral("127.0.0.1")});
    QCOMPARE(core.Hosts(), QStringList{QStringLiteral("127.0.0.1")});
    const bool sent = core.SendWalletRequest(QStringLiteral("Help"), document, &sink, SLOT(OnReply()));
    QVERIFY(sent);
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, kLongWait);
    QCOMPARE(server.LastReceived().decodedText, document);
}

void KylCoreSuite::keyUploadGoesToFirstHost_data()
{
    QTest::addColumn<QStringList>("initHosts");
    QTest::addColumn<QStringList>("chosenHosts");  // empty: none chosen after Init
    QTest::addColumn<bool>("sent");
    const QStringList two = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
    // Each row gives: the hosts passed to Init, the hosts set afterwards, and whether the upload
    // is sent. The upload is sent when either list names a host.
    QTest::addRow("hosts given at start") << two << QStringList() << true;
    QTest::addRow("hosts chosen after start") << QStringList() << two << true;
    QTest::addRow("no host") << QStringList() << QStringList() << false;
}

void KylCoreSuite::keyUploadGoesToFirstHost()
{
    QFETCH(QStringList, initHosts);
    QFETCH(QStringList, chosenHosts);
    QFETCH(bool, sent);
    TrustTestCa(pki);

    TestPeer server;
    Route route;
    QString error;
    // The key upload reply is a raw body, not an envelope.
    QVERIFY2(StartTlsPeer(&server, "/loadkeyxml", Reply::Raw(QByteArrayLiteral("<response><error>0</error></response>")),
                          ServerEndpoints::Service::Keys, &route, &error),
             qPrintable(error));

    KylCore core;
    core.Init(2, LogPath(), dir->filePath(QStringLiteral("kyl")), initHosts, QStringLiteral("11"),
              QString::fromUtf8(pki.agentPassphrase), QString::fromLatin1(kDatabaseKey));
    if (!chosenHosts.isEmpty())
        core.SetServerHosts(chosenHosts);
    ReplySink sink(&core);
    const bool result = core.LoadKeyToServer(pki.agentPublicKey, QStringLiteral("7001"), QStringLiteral("agent"),
                                             QStringLiteral("code-XYZ"), &sink, SLOT(OnReply()));
    QCOMPARE(result, sent);
    if (!sent) {
        // With no host at all, the refusal is reported through LastResult and no connection is
        // made.
        QCOMPARE(core.LastResult().text,
                 QStringLiteral("LoadKeyToServer request failed, no wallet server host specified"));
        QCOMPARE(server.ReceivedCount(), 0);
        return;
    }
    // Waits on the peer's count rather than the sink, since only the uploaded body is checked.
    QTRY_COMPARE_WITH_TIMEOUT(server.ReceivedCount(), 1, kLongWait);
    const Received received = server.LastReceived();
    QCOMPARE(received.listener, QStringLiteral("key"));
    QCOMPARE(received.path, QByteArray("/loadkeyxml"));
    // The body arrives undecoded and opens with the terminal and login values passed to
    // LoadKeyToServer.
    QVERIFY(received.body.startsWith("<corvane><terminal>7001</terminal><login>agent</login>"));
}

void KylCoreSuite::envelopeStepFailureLoggedAtEveryLevel_data()
{
    QTest::addColumn<int>("level");
    // One row per level, 0 to 3.
    for (int level = 0; level <= 3; ++level)
        QTest::addRow("level %d", level) << level;
}

void KylCoreSuite::envelopeStepFailureLoggedAtEveryLevel()
{
    // Without the agent key the code cannot be wrapped: the wallet log tells
    // the failing step and the request's own line, whatever the level.
    QFETCH(int, level);
    // LoadKeys is never called, so no agent key is loaded.
    auto core = MakeCore(level, QString::fromUtf8(pki.agentPassphrase));
    const QByteArray before = ReadAll(LogPath());
    const SignedRequest request = core->PrepareRequest(core->PointId(), QStringLiteral("<corvane><help/></corvane>"));
    // An empty body is how PrepareRequest reports that the envelope could not be built.
    QVERIFY(request.body.isEmpty());
    const QString added = QString::fromUtf8(ReadAll(LogPath()).mid(before.size()));
    const QString step = QStringLiteral("[Error] - Error at RSA_private_encrypt\r\n");
    const QString total = QStringLiteral("[Error] - Error while encrypting cryptocode for request\r\n");
    QVERIFY2(added.contains(step), qPrintable(added));
    QVERIFY2(added.contains(total), qPrintable(added));
    // The failing step's line comes before the line for the whole request.
    QVERIFY(added.indexOf(step) < added.indexOf(total));
}

// ---------------------------------------------------------------------------
// The wallet log

void KylCoreSuite::lineFormat_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::addRow("information") << 0 << QStringLiteral("x") << QStringLiteral("Information");
    QTest::addRow("warning") << 1 << QStringLiteral("x") << QStringLiteral("Warning");
    QTest::addRow("error, Cyrillic") << 2 << QStringLiteral("Ошибка: кошелёк") << QStringLiteral("Error");
    // The row's text holds a newline and "%1 %2", showing the text is written as it is: not split
    // into two entries and not filled in as a template.
    QTest::addRow("two lines kept") << 0 << QStringLiteral("a\nb %1 %2") << QStringLiteral("Information");
}

void KylCoreSuite::lineFormat()
{
    QFETCH(int, level);
    QFETCH(QString, text);
    QFETCH(QString, kind);

    KylCore core;
    // Init gets only the log path. The file is then removed so that it holds nothing but the one
    // entry below.
    core.Init(2, LogPath(), QString(), {}, QString(), QString(), QString());
    QFile::remove(LogPath());
    core.WriteLogEntry(LogEntry(level, text));

    const QByteArray bytes = ReadAll(LogPath());
    // UTF-8, the process's 8-bit encoding.
    const QString line = QString::fromUtf8(bytes);
    // The \A and \z anchors require exactly one "<time> [Kind] - text" line ending in CR LF.
    // Escaping the text makes the newline and percent signs match literally.
    const QRegularExpression pattern(QStringLiteral("\\A<([^>]+)> \\[%1\\] - %2\\r\\n\\z")
                                         .arg(kind, QRegularExpression::escape(text)));
    const QRegularExpressionMatch match = pattern.match(line);
    QVERIFY2(match.hasMatch(), bytes.constData());
    // The bracketed time must parse in Qt::TextDate form and lie within two minutes of now.
    const QDateTime when = QDateTime::fromString(match.captured(1), Qt::TextDate);
    QVERIFY(when.isValid());
    QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) < 120);
    // The file's bytes equal the UTF-8 encoding of what was read back, so no other encoding was
    // used.
    QCOMPARE(bytes, line.toUtf8());
}

void KylCoreSuite::unknownLevelWritesNothing()
{
    KylCore core;
    core.Init(2, LogPath(), QString(), {}, QString(), QString(), QString());
    QFile::remove(LogPath());
    // Levels outside the three known ones write nothing. The file is still created, as it exists
    // afterwards with size 0.
    core.WriteLogEntry(LogEntry(5, QStringLiteral("never")));
    core.WriteLogEntry(LogEntry(-1, "never"));
    QVERIFY(QFileInfo::exists(LogPath()));
    QCOMPARE(QFileInfo(LogPath()).size(), 0);
}

// The wallet's day log follows the clock the program sets: after midnight
// its lines go to the new day's "kyl_" file.
void KylCoreSuite::dayLogFollowsTheClock()
{
    // The injected clock starts one second before midnight, and the log path carries that day in
    // the "kyl_" file name.
    QDateTime now(QDate(2026, 12, 22), QTime(23, 59, 59));
    KylCore core;
    // The clock is set before Init, so every timestamp and file choice below reads now rather than
    // the system time.
    core.SetClock([&now]() { return now; });
    core.Init(2, dir->filePath(QStringLiteral("kyl_22-12-2026.log")), QString(), {}, QString(), QString(), QString());
    core.WriteLogEntry(LogEntry(0, QStringLiteral("the evening")));
    // Two seconds later the clock is past midnight, so this entry goes to the next day's file.
    now = now.addSecs(2);
    core.WriteLogEntry(LogEntry(0, QStringLiteral("the night")));
    const QString evening = QString::fromUtf8(ReadAll(dir->filePath(QStringLiteral("kyl_22-12-2026.log"))));
    const QString night = QString::fromUtf8(ReadAll(dir->filePath(QStringLiteral("kyl_23-12-2026.log"))));
    QVERIFY(evening.contains(QStringLiteral("the evening")) && !evening.contains(QStringLiteral("the night")));
    // The new file holds exactly this one line, stamped with the injected time.
    QCOMPARE(night, QStringLiteral("<%1> [Information] - the night\r\n").arg(now.toString(Qt::TextDate)));
}

void KylCoreSuite::unwritableLogIsDropped()
{
    KylCore core;
    const QString path = dir->filePath(QStringLiteral("no/such/folder/kyl.log"));
    core.Init(2, path, QString(), {}, QString(), QString(), QString());
    // Opening fails because the folders do not exist. The debug message is expected, the entry is
    // dropped, and no folders are made.
    QTest::ignoreMessage(QtDebugMsg, "Unable to open log file at KylCore::WriteLogEntry");
    core.WriteLogEntry(LogEntry(0, "x"));
    QVERIFY(!QFileInfo::exists(path));
}

namespace {

class Writer : public QThread
{
public:
    // Each thread writes count entries through the same core, with the level cycling 0, 1, 2.
    Writer(KylCore* core, QChar tag, int count) : core(core), tag(tag), count(count) {}
    void run() override
    {
        for (int i = 0; i < count; ++i)
            core->WriteLogEntry(LogEntry(i % 3, QStringLiteral("%1-%2-%3").arg(tag).arg(i).arg(QString(40, tag))));
    }

private:
    KylCore* core;
    QChar tag;
    int count;
};

}  // namespace

void KylCoreSuite::twoWritersKeepLinesWhole()
{
    KylCore core;
    core.Init(2, LogPath(), QString(), {}, QString(), QString(), QString());
    QFile::remove(LogPath());
    // Ten thousand entries per writer, so the log must end with twenty thousand lines.
    const int count = 10000;
    Writer a(&core, QLatin1Char('a'), count);
    Writer b(&core, QLatin1Char('b'), count);
    a.start();
    b.start();
    QVERIFY(a.wait(120000));
    QVERIFY(b.wait(120000));

    const QStringList lines = LogLines(LogPath());
    // An exact count shows no line was lost, and no two lines were merged into one.
    QCOMPARE(lines.size(), 2 * count);
    const QRegularExpression pattern(
        QStringLiteral("\\A<[^>]+> \\[(Information|Warning|Error)\\] - ([ab])-(\\d+)-(a{40}|b{40})\\z"));
    QSet<QString> seen;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = pattern.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // The leading tag must equal the letter of the forty-character tail; a line torn between
        // the two writers would mix 'a' and 'b'.
        QCOMPARE(match.captured(4).at(0), match.captured(2).at(0));
        // The key is the one-letter tag followed by the index, e.g. "a17", so twenty thousand
        // distinct keys mean every entry was written exactly once.
        seen.insert(match.captured(2) + match.captured(3));
    }
    QCOMPARE(seen.size(), 2 * count);
}

void KylCoreSuite::logEntryCrossesThreads()
{
    // LogEntry must be registered by name for Q_ARG to carry it across threads in a queued call.
    QVERIFY(QMetaType::fromName("LogEntry").isValid());
    QCOMPARE(QMetaType::fromName("LogEntry"), QMetaType::fromType<LogEntry>());

    KylCore core;
    core.Init(2, LogPath(), QString(), {}, QString(), QString(), QString());
    QFile::remove(LogPath());
    // A queued call by name, as a signal from the scanner's thread arrives.
    QThread worker;
    worker.start();
    QObject emitter;
    emitter.moveToThread(&worker);
    // emitter lives in the worker thread, so this lambda runs there. The inner call is queued into
    // core's thread and delivered while QTRY spins the main event loop.
    QMetaObject::invokeMethod(&emitter, [&core]() {
        QMetaObject::invokeMethod(&core, "WriteLogEntry", Qt::QueuedConnection,
                                  Q_ARG(LogEntry, LogEntry(1, QStringLiteral("from the scanner"))));
    });
    QTRY_VERIFY(ReadAll(LogPath()).contains("[Warning] - from the scanner\r\n"));
    // The worker is stopped before the locals are destroyed at the end of the test.
    worker.quit();
    worker.wait();
}

// ---------------------------------------------------------------------------
// Result texts and records

void KylCoreSuite::errorDescription_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The text for every code missing from the table below.
    const QString unknown = QStringLiteral("Внутренняя ошибка, неизвестный ответ от сервера");
    const QList<QPair<int, const char*>> known = {
        {100, "Операция выполнена успешно"},
        {200, "Ошибка авторизации"},
        {201, "Точка заблокирована"},
        {202, "Ошибка сертификата"},
        {203, "Ошибка функции"},
        {204, "Ошибка структуры"},
        {206, "Ошибка данных"},
        {212, "Некорректное время на клиенте"},
        {213, "Запрещенный IP адрес клиента"},
        {300, "Технические проблемы"},
        {700, "Кабинет временно заблокирован"},
        {701, "Пользователь не авторизован"},
        {702, "Нет прав на выполнение операции"},
        {703, "Пользователь уже существует"},
        {706, "Пользователь не существует"},
        {707, "Услуга запрещена"},
        {708, "Кабинет отключен"},
        {709, "Нет активного счета с необходимой суммой"},
        {710, "Повтор номера транзакции"},
        {711, "Кабинет не найден"},
        {712, "Счет не найден или заблокирован"},
        {713, "Транзакция не найдена"},
        {714, "TPIN выслан, ожидается подтверждение операции"},
        {715, "TPIN просрочен"},
        {716, "TPIN не корректный"},
        {717, "Не могу отправить TPIN"},
        {718, "Заявка на регистрацию не найдена"},
        {719, "TPIN заблокирован"},
        {720, "Нет согласия с офертой"},
        {721, "Возможность регистрации временно заблокирована"},
        {722, "Сумма больше разрешенной"},
        {723, "Суточный оборот больше разрешенного"},
        {724, "Месячный оборот больше разрешенного"},
        {725, "Баланс больше допустимого"},
        {726, "Кабинет уже идентифицирован"},
        {727, "Данные кабинета ожидают модерации"},
        {728, "Нет средств для перевода"},
        {729, "Сумма для перевода меньше разрешенной"},
    };
    for (const auto& entry : known)
        QTest::addRow("%d", entry.first) << entry.first << QString::fromUtf8(entry.second);
    // Codes in the gaps between known ones and just outside them (-1, 0, 99, 101) all map to the
    // unknown text.
    for (int code : {205, 207, 208, 209, 210, 211, 704, 705, 730, -1, 0, 99, 101})
        QTest::addRow("%d unknown", code) << code << unknown;
}

void KylCoreSuite::errorDescription()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    KylCore core;
    QCOMPARE(core.GetErrorDescription(code), text);
    // Pure: no line, no last result.
    QCOMPARE(core.LastResult().text, QString());
}

void KylCoreSuite::recordsDefaults()
{
    const AuthResponse session;
    // Error, pincount and ServiceID default to -1, while other counters and flags default to zero
    // or false.
    QCOMPARE(session.error, -1);
    QCOMPARE(session.authKind, 0);
    QCOMPARE(session.pincount, -1);
    QVERIFY(session.sid.isEmpty() && session.agree.isEmpty() && session.accounts.isEmpty());
    QVERIFY(!session.moderated && !session.useauthtpin && !session.usefintpin && !session.hasfintemplate);
    // Summing the limits checks in one comparison that they all start at zero.
    QCOMPARE(session.maxBalance + session.maxRefill + session.maxPayment + session.maxTurnoverDay
                 + session.maxTurnoverMonth, 0);
    const Account account;
    QVERIFY(!account.general && !account.disabled);
    QCOMPARE(account.available + account.processing + account.wait + account.turnoverDay + account.turnoverMonth, 0);
    QCOMPARE(PaymentResponse().pincount, -1);
    QCOMPARE(PaymentResponse().id, 0);
    QCOMPARE(PinStateResponse().pincount, -1);
    QCOMPARE(TransferResponse().account + TransferResponse().transferwait, 0);
    QCOMPARE(Service().ServiceID, -1);
    QVERIFY(!Service().Disabled && !Service().CheckPayData && !Service().HasNoCommissionGate);
    const Operation operation;
    QVERIFY(operation.created.isEmpty() && operation.checked.isEmpty() && operation.paydata.isEmpty());
    QCOMPARE(operation.state, 0);

    // The constructor's arguments fill id, provider, paydata and comment, in that order.
    const Memo memo(7, 262, QStringLiteral("9001234567\t100"), QString());
    QCOMPARE(memo.id, 7);
    QCOMPARE(memo.provider, 262);
    QCOMPARE(memo.paydata, QStringLiteral("9001234567\t100"));
    QVERIFY(memo.comment.isEmpty());
}

void KylCoreSuite::authResponseCopiesAreIndependent()
{
    AuthResponse source;
    source.error = 100;
    source.pincount = 300;
    source.sid = QStringLiteral("sid");
    Account first;
    first.id = 1;
    first.available = 12345;
    Account second;
    second.id = 2;
    source.accounts = {first, second};
    source.memos = {Memo(7, 262, QStringLiteral("a\tb"), QStringLiteral("дом"))};

    // The copy carries every field over, including the nested account and memo lists.
    AuthResponse copy = source;
    QCOMPARE(copy.pincount, 300);
    QCOMPARE(copy.accounts.size(), 2);
    QCOMPARE(copy.accounts.at(0).available, 12345);
    QCOMPARE(copy.memos.at(0).comment, QStringLiteral("дом"));

    // Changing the copy must leave the source untouched. Qt's shared lists separate on write, so
    // the source keeps both accounts and its memo.
    copy.accounts[0].available = 1;
    copy.accounts.removeLast();
    copy.memos.clear();
    copy.pincount = -1;
    QCOMPARE(source.accounts.size(), 2);
    QCOMPARE(source.accounts.at(0).available, 12345);
    QCOMPARE(source.memos.size(), 1);
    QCOMPARE(source.pincount, 300);

    AuthResponse assigned;
    assigned = source;
    // Assigning a default record clears the target, while the earlier source keeps its values.
    assigned = AuthResponse();
    QVERIFY(assigned.sid.isEmpty() && assigned.accounts.isEmpty());
    QCOMPARE(source.sid, QStringLiteral("sid"));
}

// Runs the suite under a QCoreApplication with no GUI. The moc include supplies the meta-objects
// for the Q_OBJECT classes defined in this file.
QTEST_GUILESS_MAIN(KylCoreSuite)
#include "tst_kylcore.moc"
