// The transport against the local test peer (loopback only): failover to the
// next host on every kind of network failure, per-request backups, time-outs,
// TLS verification, the key upload, image requests, reply readers and the
// masking of secrets in dumps.

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QTest>

#include <memory>

#include "common/curltransport.h"
#include "common/replycap.h"
#include "common/requestroads.h"
#include "peerpki.h"
#include "peerroute.h"
#include "processmemory.h"
#include "requestframing.h"
#include "protocolhandler.h"
#include "testpeer.h"
#include "testresolver.h"

using namespace peer;

// A reply head line one byte longer than the whole head may be.
int HeaderLineBound()
{
    return int(CurlTransport::kMaxHeadBytes) + 1;
}

namespace {

constexpr int kLongWait = 30000;

// Lets the tests look at the bookkeeping the transport keeps per request.
class ProbeHandler : public ProtocolHandler
{
public:
    using ProtocolHandler::ProtocolHandler;
    int Pending() const { return int(m_pendingRequests.size()); }
    int TrackedReceivers() const { return int(m_receivers.size()); }
    int OpenReplies() const
    {
        return m_manager ? int(m_manager->findChildren<QNetworkReply *>().size()) : 0;
    }
    // Replies not finished yet (a finished one may wait for its deletion).
    int RepliesOut() const
    {
        int n = 0;
        if (m_manager) {
            for (const QNetworkReply *reply : m_manager->findChildren<QNetworkReply *>())
                n += reply->isFinished() ? 0 : 1;
        }
        return n;
    }
    // Replies in flight whose bytes have all left.
    int SentReplies() const
    {
        int n = 0;
        for (const InFlight &entry : m_inFlight)
            n += entry.reply && entry.reply->property("requestSent").toBool() ? 1 : 0;
        return n;
    }
};

struct Result
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QUrl url;
    QString text;
    QByteArray raw;
    QThread *thread = nullptr;
};

// The job marked as a request that only reads (it may ride a kept connection).
RequestJob Reading(RequestJob job)
{
    RequestRoads::Mark(job.request, RequestRoad::OnlyReads);
    return job;
}

bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

bool AnyContains(const QList<LogEntryContainer> &entries, const QString &needle)
{
    for (const LogEntryContainer &e : entries)
        if (e.text.contains(needle))
            return true;
    return false;
}

int CountEqual(const QList<LogEntryContainer> &entries, int level, const QString &text)
{
    int n = 0;
    for (const LogEntryContainer &e : entries)
        if (e.level == level && e.text == text)
            ++n;
    return n;
}

// The entries written at the default level (2) that start with `start`.
QStringList DefaultLines(const QList<LogEntryContainer> &entries, const QString &start)
{
    QStringList lines;
    for (const LogEntryContainer &e : entries)
        if (e.level == 2 && e.text.startsWith(start))
            lines << e.text;
    return lines;
}

} // namespace

// Reads each reply it is handed, as the program's reply slots do.
class Receiver : public QObject
{
    Q_OBJECT

public:
    explicit Receiver(ProtocolHandler *handler, bool raw = false)
        : m_handler(handler), m_raw(raw) {}
    QList<Result> results;

public slots:
    void OnReply()
    {
        auto *reply = qobject_cast<QNetworkReply *>(sender());
        Result r;
        if (reply) {
            r.error = reply->error();
            r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            r.url = reply->url();
            r.thread = reply->thread();
        }
        if (m_handler) {
            if (m_raw)
                r.raw = m_handler->ReadRawResponse(reply);
            else
                r.text = m_handler->ReadResponse(reply);
        }
        results.append(r);
    }

private:
    QPointer<ProtocolHandler> m_handler;
    bool m_raw;
};

class TransportSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void failoverToNextHost();
    void failoverEnds_data();
    void failoverEnds();
    void failureIsOneLineAtTheDefaultLevel_data();
    void failureIsOneLineAtTheDefaultLevel();
    void httpErrorFailsOver_data();
    void httpErrorFailsOver();
    void untrustedCertificateFailsOver();
    void sentRequestGoesAgainOnlyWhenRepeatSafe_data();
    void sentRequestGoesAgainOnlyWhenRepeatSafe();
    void silentPeerTimesOut();
    void thousandSendsKeepOwnBackups();
    void hostNamedTwiceDoesNotLoop();
    void hostListIgnoresCase();
    void deletedReceiverGetsNoResend();
    void replyWithoutReceiverIsReleased();
    void requestShape();
    void redirectIsNotFollowed();
    void postWithoutBodyIsRefused();
    void readersWithoutReply_data();
    void readersWithoutReply();
    void keyUpload_data();
    void keyUpload();
    void keyUploadWithoutFile();
    void imageRequest_data();
    void imageRequest();
    void imageRequestFromWorkerThread();
    void picturesAskedAFewAtATime();
    void replyPastItsCap_data();
    void replyPastItsCap();
    void replyAtItsCap_data();
    void replyAtItsCap();
    void replyFraming_data();
    void replyFraming();
    void plainRequestThroughHttpProxy_data();
    void plainRequestThroughHttpProxy();
    void abandonStopsWhatHasNotLeft();
    void trickleEndsAtDeadline_data();
    void trickleEndsAtDeadline();
    void walletDumpsMaskSecrets();
    void maskSecrets_data();
    void maskSecrets();
    void maskSecretsOfUnclosedFloods();
    void dumpsOfBodies();
    void deleteWithRequestsInFlight();
    void rawReplies_data();
    void rawReplies();
    void connectionsAreReused();
    void resendOnReusedConnectionIsRefused_data();
    void resendOnReusedConnectionIsRefused();
    void waitingBytesNeverAnswer_data();
    void waitingBytesNeverAnswer();
    void headShapesWithinTheirBound_data();
    void headShapesWithinTheirBound();
    void tricklingHeadKeepsItsTransfer_data();
    void tricklingHeadKeepsItsTransfer();
    void giveUpNeverWaitsForTheResolver_data();
    void giveUpNeverWaitsForTheResolver();
    void environmentNeverRoutes_data();
    void environmentNeverRoutes();
    void tlsSecretsNeverWrittenOut();
    void certificateFailuresSayWhatFailed_data();
    void certificateFailuresSayWhatFailed();
    void proxyRefusalSaysSo();
    void failuresLoggedWithWhatFailed_data();
    void failuresLoggedWithWhatFailed();

private:
    std::unique_ptr<ProbeHandler> MakeHandler(const QStringList &hosts,
                                              ProtocolHandler::Flavour flavour
                                              = ProtocolHandler::CoreFlavour);
    // Starts a peer on the address; ports taken from `like` when given so
    // that failover (which keeps the port) reaches it.
    // With `like`, the peer listens on the same ports as `like` does, as a
    // second host of one group.
    bool StartPeer(TestPeer *peer, const QString &address, TestPeer *like = nullptr,
                   const Pki *pki = nullptr);
    // `repeatSafe`: marked as the processing road marks its payment
    // batches, which may go to the next host even after they were sent.
    RequestJob EnvelopeJob(ProtocolHandler *handler, const QString &url, const QString &xml,
                           QObject *receiver, bool repeatSafe = false);
    QString ProcessingUrl(const QString &host, const TestPeer &peer) const;
    // An envelope job to `path` on the peer's processing port at `host`.
    RequestJob PathJob(ProtocolHandler *handler, const TestPeer &peer, const QString &host,
                       const QByteArray &path, QObject *receiver, bool repeatSafe = false);

    QTemporaryDir m_pkiDir;
    QTemporaryDir m_otherPkiDir;
    Pki m_pki;
    Pki m_otherPki;   // a CA the tests do not trust
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_level = 2;
    QList<LogEntryContainer> m_log;
};

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

void TransportSuite::initTestCase()
{
    QVERIFY(m_pkiDir.isValid());
    QVERIFY(m_otherPkiDir.isValid());
    QString error;
    QVERIFY2(MakePki(m_pkiDir.path(), &m_pki, &error), qPrintable(error));
    QVERIFY2(MakePki(m_otherPkiDir.path(), &m_otherPki, &error), qPrintable(error));

    // Trust the test CA in this process, as the installation trusts its own.
    QFile ca(m_pki.caCertificate);
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
    QVERIFY(!certificates.isEmpty());
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void TransportSuite::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The transport's lines of each host and its failover are written at the
    // verbose levels, which most cases read; the default level's one line a
    // failed request is the case of failureIsOneLineAtTheDefaultLevel.
    m_level = 1;
    m_log.clear();
}

void TransportSuite::cleanup()
{
    m_dir.reset();
}

std::unique_ptr<ProbeHandler> TransportSuite::MakeHandler(const QStringList &hosts,
                                                          ProtocolHandler::Flavour flavour)
{
    auto handler = std::make_unique<ProbeHandler>(flavour);
    connect(handler.get(), &ProtocolHandler::OnLoggingNeeded, this,
            [this](LogEntryContainer entry) { m_log.append(entry); });
    if (!handler->Init(nullptr, &m_level, hosts, QString::fromUtf8(m_pki.agentPassphrase))
        || !handler->LoadAgentPrivateKey(m_pki.agentPrivateKey)
        || !handler->LoadServerPublicKey(m_pki.serverPublicKey))
        return nullptr;
    if (!hosts.isEmpty())
        handler->SetServerHost(hosts.first());
    return handler;
}

bool TransportSuite::StartPeer(TestPeer *peer, const QString &address, TestPeer *like,
                               const Pki *pki)
{
    const Pki &keys = pki ? *pki : m_pki;
    QString error;
    // A port `like` got on its address may be taken on this one by another
    // process running at the same time: then both start again on new ports.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Config config = like ? Config::Standard(like->Port(QStringLiteral("processing")),
                                                like->Port(QStringLiteral("key")),
                                                like->Port(QStringLiteral("image")),
                                                like->Port(QStringLiteral("update")))
                             : Config::Standard();
        config.address = QHostAddress(address);
        config.agentPublicKeyPath = m_pki.agentPublicKey;
        config.serverPrivateKeyPath = m_pki.serverPrivateKey;
        config.tlsCertificatePath = keys.tlsCertificate;
        config.tlsPrivateKeyPath = keys.tlsPrivateKey;
        if (peer->Start(config, &error))
            return true;
        if (!like || !error.contains(QStringLiteral("in use")))
            break;
        QString restartError;
        if (!like->Restart(&restartError)) {
            error = restartError;
            break;
        }
    }
    qWarning("%s", qPrintable(error));
    return false;
}

QString TransportSuite::ProcessingUrl(const QString &host, const TestPeer &peer) const
{
    return QStringLiteral("http://%1:%2/fcgixmld").arg(host).arg(peer.Port(QStringLiteral("processing")));
}

RequestJob TransportSuite::PathJob(ProtocolHandler *handler, const TestPeer &peer, const QString &host,
                                   const QByteArray &path, QObject *receiver, bool repeatSafe)
{
    return EnvelopeJob(handler,
                       QStringLiteral("http://%1:%2%3")
                           .arg(host)
                           .arg(peer.Port(QStringLiteral("processing")))
                           .arg(QString::fromLatin1(path)),
                       QStringLiteral("<corvane><result/></corvane>"), receiver, repeatSafe);
}

RequestJob TransportSuite::EnvelopeJob(ProtocolHandler *handler, const QString &url,
                                       const QString &xml, QObject *receiver, bool repeatSafe)
{
    // Callers prepare again when a draw of the session code came up short,
    // as the request queue does.
    SignedRequest s;
    for (int attempt = 0; attempt < 6 && s.body.isEmpty(); ++attempt)
        s = handler->PrepareRequest(QStringLiteral("7001"), xml);
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    request.setRawHeader("Corv-Point", s.point.toLatin1());
    request.setRawHeader("Corv-Sign", s.sign.toLatin1());
    request.setRawHeader("Corv-Kod", s.code.toLatin1());
    if (repeatSafe)
        RequestRoads::Mark(request, RequestRoad::ChangesRepeatSafe);
    RequestJob job;
    job.receiver = receiver;
    job.member = SLOT(OnReply());
    job.method = 1;
    job.request = request;
    job.body = s.body;
    return job;
}

// ---------------------------------------------------------------------------
// Failover
// ---------------------------------------------------------------------------

void TransportSuite::failoverToNextHost()
{
    TestPeer peerB;
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.1")));
    // Nothing listens on 127.0.0.2; the third host is never needed.
    auto handler = MakeHandler({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1"),
                                QStringLiteral("127.0.0.3")});
    QVERIFY(handler);
    peerB.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });

    Receiver receiver(handler.get());
    const QString xml = QStringLiteral("<corvane><balance/></corvane>");
    RequestJob job = EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.2"), peerB), xml,
                                 &receiver);
    QVERIFY(handler->SendRequest(job));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);

    // The receiver hears only of B's answer, never of the failed attempt.
    const Result &answered = receiver.results.at(0);
    QCOMPARE(answered.error, QNetworkReply::NoError);
    QCOMPARE(answered.text, xml);
    QCOMPARE(answered.url.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(answered.url.port(), peerB.Port(QStringLiteral("processing")));
    QCOMPARE(answered.url.path(), QStringLiteral("/fcgixmld"));

    // B got the very same body, headers and all.
    QCOMPARE(peerB.ReceivedCount(), 1);
    const Received got = peerB.LastReceived();
    QCOMPARE(got.body, job.body);
    QCOMPARE(got.Header("Corv-Kod"), job.request.rawHeader("Corv-Kod"));
    QVERIFY(got.decoded);

    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.2] was failed, trying to resend request to another host")), 1);
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.1]")), 1);
    // Nobody read the failed reply: it was released by the transport.
    QCOMPARE(CountEqual(m_log, 2, QStringLiteral("No connection to network")), 0);
    QTRY_COMPARE(handler->Pending(), 0);
    QCOMPARE(handler->TrackedReceivers(), 0);
    QTRY_COMPARE(handler->OpenReplies(), 0);
    QTest::qWait(100);
    QCOMPARE(receiver.results.size(), 1);
}

void TransportSuite::failoverEnds_data()
{
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("entry");
    QTest::addRow("last host") << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}
                               << QStringLiteral("127.0.0.2")
                               << QStringLiteral("No backup hosts left, resending request is impossible");
    QTest::addRow("only host") << QStringList{QStringLiteral("127.0.0.2")} << QStringLiteral("127.0.0.2")
                               << QStringLiteral("No backup hosts left, resending request is impossible");
    QTest::addRow("host not in list")
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.3")} << QStringLiteral("127.0.0.2")
        << QStringLiteral("Unable to find current host at hosts list, resending request is impossible");
}

void TransportSuite::failoverEnds()
{
    QFETCH(QStringList, hosts);
    QFETCH(QString, target);
    QFETCH(QString, entry);

    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    auto handler = MakeHandler(hosts);
    QVERIFY(handler);
    Receiver receiver(handler.get());
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(target, peer),
                                             QStringLiteral("<corvane/>"), &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QVERIFY(receiver.results.at(0).text.isEmpty());
    QCOMPARE(CountEqual(m_log, 2, entry), 1);
    QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
    QCOMPARE(handler->Pending(), 0);
    // Nothing comes after.
    QTest::qWait(100);
    QCOMPARE(receiver.results.size(), 1);
    QCOMPARE(peer.ReceivedCount(), 0);
}

// At the default level a request that fails is one line: which request (its
// asker's name for it, else its slot), the last host tried, why, and whether
// it reached the server; nothing of each host and of the failover. A request
// whose asker tells its failures itself (a payment batch) writes none here.
void TransportSuite::failureIsOneLineAtTheDefaultLevel_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("askerTells");
    QTest::addColumn<QString>("line");
    QTest::addRow("named by its asker") << "balance" << false
                                       << "Request balance to [127.0.0.3] failed: %1; the last host of the group tried; "
                                          "it did not reach the server";
    QTest::addRow("named by its slot") << QString() << false
                                      << "Request OnReply to [127.0.0.3] failed: %1; the last host of the group tried; "
                                         "it did not reach the server";
    QTest::addRow("its asker tells it") << "payment" << true << QString();
}

void TransportSuite::failureIsOneLineAtTheDefaultLevel()
{
    QFETCH(QString, name);
    QFETCH(bool, askerTells);
    QFETCH(QString, line);
    // Three hosts, none listening at the peer's port (it listens on
    // 127.0.0.1 only).
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    auto handler = MakeHandler({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.3")});
    QVERIFY(handler);
    m_level = 2;
    m_log.clear();
    Receiver receiver(handler.get());
    RequestJob job = EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.2"), peer),
                                 QStringLiteral("<corvane><balance/></corvane>"), &receiver);
    if (!name.isEmpty())
        job.request.setAttribute(kRequestNameAttribute, name);
    if (askerTells)
        job.request.setAttribute(kAskerLogsFailuresAttribute, true);
    QVERIFY(handler->SendRequest(job));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QTest::qWait(50);
    QStringList written;
    for (const LogEntryContainer &entry : m_log)
        written << entry.text;
    if (line.isEmpty()) {
        QCOMPARE(written, QStringList());
        return;
    }
    QCOMPARE(written.size(), 1);
    QCOMPARE(m_log.first().level, 2);
    const QString reason = written.first().section(QStringLiteral(" failed: "), 1).section(QLatin1Char(';'), 0, 0);
    QVERIFY(!reason.isEmpty());
    QCOMPARE(written.first(), line.arg(reason));
}

void TransportSuite::httpErrorFailsOver_data()
{
    QTest::addColumn<int>("flavour");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("statusEntry");
    // A payment batch of the processing road may go again after its server
    // answered with an error; a wallet request, which the server may have
    // acted on before it failed, never does.
    QTest::addColumn<bool>("repeatSafe");
    QTest::addRow("core payment, level 0") << int(ProtocolHandler::CoreFlavour) << 0 << false << true;
    QTest::addRow("core payment, level 2") << int(ProtocolHandler::CoreFlavour) << 2 << false << true;
    QTest::addRow("core other, level 2") << int(ProtocolHandler::CoreFlavour) << 2 << false << false;
    QTest::addRow("wallet, level 0") << int(ProtocolHandler::WalletFlavour) << 0 << true << false;
    QTest::addRow("wallet, level 2") << int(ProtocolHandler::WalletFlavour) << 2 << false << false;
}

void TransportSuite::httpErrorFailsOver()
{
    QFETCH(int, flavour);
    QFETCH(int, level);
    QFETCH(bool, statusEntry);
    QFETCH(bool, repeatSafe);

    TestPeer peerA;
    TestPeer peerB;
    QVERIFY(StartPeer(&peerA, QStringLiteral("127.0.0.1")));
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.4"), &peerA));
    peerA.Enqueue("/fcgixmld", Reply::WithFault(Fault::Http500));
    peerB.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });

    auto handler = MakeHandler({QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.4")},
                               ProtocolHandler::Flavour(flavour));
    QVERIFY(handler);
    m_level = level;
    Receiver receiver(handler.get());
    const QString xml = QStringLiteral("<corvane><statistics/></corvane>");
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peerA),
                                             xml, &receiver, repeatSafe)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);

    QCOMPARE(peerA.ReceivedCount(), 1);
    QVERIFY(!AnyContains(m_log, QStringLiteral("No connection to network")));
    // Each host's and the failover's lines at the verbose levels; at every
    // level one line for the request that failed for good.
    const bool verbose = level <= 1;
    if (repeatSafe) {
        QCOMPARE(receiver.results.at(0).status, 200);
        QCOMPARE(receiver.results.at(0).text, xml);
        QCOMPARE(peerB.ReceivedCount(), 1);
        QCOMPARE(peerA.LastReceived().body, peerB.LastReceived().body);
        QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.4]")), verbose ? 1 : 0);
        QCOMPARE(DefaultLines(m_log, QStringLiteral("Request ")), QStringList());
    } else {
        // The failure after sending is the outcome: it reaches the receiver.
        QCOMPARE(receiver.results.at(0).status, 500);
        QVERIFY(receiver.results.at(0).text.isEmpty());
        QTest::qWait(100);
        QCOMPARE(peerB.ReceivedCount(), 0);
        QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
        QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.1] failed after it was sent, the server "
                                                     "may have it: it is not resent to another host")),
                 verbose ? 1 : 0);
        QCOMPARE(DefaultLines(m_log, QStringLiteral("Request ")),
                 QStringList{QStringLiteral("Request OnReply to [127.0.0.1] failed: Internal Server Error; it was sent, "
                                            "the server may have it: not sent to another host")});
        QCOMPARE(receiver.results.size(), 1);
    }

    // With no host left the failed reply is the outcome and reaches the
    // receiver, whose reader tells of the status as the flavour does.
    m_log.clear();
    peerB.Enqueue("/fcgixmld", Reply::WithFault(Fault::Http500));
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.4"), peerA),
                                             xml, &receiver, true)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 2, kLongWait);
    QCOMPARE(receiver.results.at(1).status, 500);
    QVERIFY(receiver.results.at(1).text.isEmpty());
    QCOMPARE(CountEqual(m_log, 2, QStringLiteral("No backup hosts left, resending request is impossible")),
             verbose ? 1 : 0);
    QCOMPARE(DefaultLines(m_log, QStringLiteral("Request ")),
             QStringList{QStringLiteral("Request OnReply to [127.0.0.4] failed: Internal Server Error; the last host of "
                                        "the group tried")});
    QCOMPARE(CountEqual(m_log, 2, QStringLiteral("Response HTTP code: [500]")), statusEntry ? 1 : 0);
    QVERIFY(!AnyContains(m_log, QStringLiteral("No connection to network")));
}

void TransportSuite::untrustedCertificateFailsOver()
{
    // A: a key server whose certificate comes from a CA nobody trusts.
    TestPeer peerB;
    TestPeer peerA;
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.1")));
    QVERIFY(StartPeer(&peerA, QStringLiteral("127.0.0.5"), &peerB, &m_otherPki));
    const Route route(peerB);

    auto handler = MakeHandler({QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    const QString keyFile = m_dir->filePath(QStringLiteral("agent_public.pem"));
    QVERIFY(QFile::copy(m_pki.agentPublicKey, keyFile));

    Receiver receiver(handler.get(), true);
    QVERIFY(handler->LoadKeyToServer(keyFile, QStringLiteral("7001"), QStringLiteral("agent"),
                                     QStringLiteral("R3G-CODE"), &receiver, SLOT(OnReply())));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);

    QCOMPARE(receiver.results.at(0).error, QNetworkReply::NoError);
    QVERIFY(receiver.results.at(0).raw.contains("<error>0</error>"));
    QCOMPARE(receiver.results.at(0).url.scheme(), QStringLiteral("https"));
    QCOMPARE(receiver.results.at(0).url.host(), QStringLiteral("127.0.0.1"));

    QCOMPARE(peerA.ReceivedCount(), 0);   // the handshake failed, nothing was sent
    QCOMPARE(peerB.ReceivedCount(), 1);
    QVERIFY(AnyContains(m_log, QStringLiteral("SSL error on request to [127.0.0.5]")));
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.5] was failed, trying to resend request to another host")), 1);
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.1]")), 1);
    QCOMPARE(CountEqual(m_log, 2, QStringLiteral("No connection to network")), 0);
}

void TransportSuite::sentRequestGoesAgainOnlyWhenRepeatSafe_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("flavour");
    QTest::addColumn<bool>("repeatSafe");
    QTest::addColumn<bool>("resent");
    const QStringList ways{QStringLiteral("idle time-out"), QStringLiteral("deadline"), QStringLiteral("reset"),
                           QStringLiteral("cut reply"), QStringLiteral("refused")};
    for (const QString &how : ways) {
        const bool sent = how != QLatin1String("refused");
        QTest::addRow("%s, wallet", qPrintable(how)) << how << int(ProtocolHandler::WalletFlavour) << false << !sent;
        QTest::addRow("%s, processing, not a payment", qPrintable(how))
            << how << int(ProtocolHandler::CoreFlavour) << false << !sent;
        QTest::addRow("%s, processing payment", qPrintable(how))
            << how << int(ProtocolHandler::CoreFlavour) << true << true;
    }
}

// A request handed to its connection may have been acted on whatever ended
// it: the next host gets it only when its road's server takes a repeat once.
// One that never left (the connection refused) goes to the next host on
// every road.
void TransportSuite::sentRequestGoesAgainOnlyWhenRepeatSafe()
{
    QFETCH(QString, how);
    QFETCH(int, flavour);
    QFETCH(bool, repeatSafe);
    QFETCH(bool, resent);

    TestPeer peerA;
    TestPeer peerB;
    QVERIFY(StartPeer(&peerA, QStringLiteral("127.0.0.1")));
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.7"), &peerA));
    peerB.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    // Nothing listens on 127.0.0.8: its connection is refused.
    const QString first = how == QLatin1String("refused") ? QStringLiteral("127.0.0.8") : QStringLiteral("127.0.0.1");

    auto handler = MakeHandler({first, QStringLiteral("127.0.0.7")}, ProtocolHandler::Flavour(flavour));
    QVERIFY(handler);
    Reply answer = Reply::Envelope(QStringLiteral("<corvane><late/></corvane>"));
    if (how == QLatin1String("idle time-out")) {
        answer.delayMs = TestPeer::kMaxDelayMs;
        handler->SetTransferTimeout(300);
    } else if (how == QLatin1String("deadline")) {
        answer.hold = true;
        handler->SetTransferDeadline(ProtocolHandler::EnvelopeKind, 500);
    } else if (how == QLatin1String("reset")) {
        answer = Reply::WithFault(Fault::CloseSocket);
    } else if (how == QLatin1String("cut reply")) {
        // One chunk that declares more than is ever sent, then the close.
        answer = Reply::Raw("<corvane>", 200, "corvane/xml");
        answer.streamBytes = 1000;
        answer.chunked = true;
        answer.chunkSize = 1 << 20;
    }
    peerA.SetDefaultReply("/fcgixmld", answer);

    Receiver receiver(handler.get());
    const QString xml = QStringLiteral("<corvane><payment>70.00</payment></corvane>");
    QVERIFY(handler->SendRequest(
        EnvelopeJob(handler.get(), ProcessingUrl(first, peerA), xml, &receiver, repeatSafe)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    const Result &r = receiver.results.at(0);
    if (resent) {
        QCOMPARE(r.error, QNetworkReply::NoError);
        QCOMPARE(r.text, xml);
        QCOMPARE(r.url.host(), QStringLiteral("127.0.0.7"));
        QCOMPARE(peerB.ReceivedCount(), 1);
        QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.7]")), 1);
    } else {
        QVERIFY(r.error != QNetworkReply::NoError);
        QVERIFY(r.text.isEmpty());
        QCOMPARE(r.url.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(peerA.ReceivedCount(), 1);
        QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
        QVERIFY(AnyContains(m_log, QStringLiteral("Request to [127.0.0.1] failed after it was sent")));
        // Released late, the first host's answer reaches nobody either.
        peerA.ReleaseHeld();
        QTest::qWait(200);
        QCOMPARE(peerB.ReceivedCount(), 0);
        QCOMPARE(receiver.results.size(), 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(handler->Pending(), 0, kLongWait);
    QTRY_COMPARE_WITH_TIMEOUT(handler->OpenReplies(), 0, kLongWait);
}

void TransportSuite::silentPeerTimesOut()
{
    TestPeer peerA;
    TestPeer peerB;
    QVERIFY(StartPeer(&peerA, QStringLiteral("127.0.0.1")));
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.6"), &peerA));
    Reply silent = Reply::Envelope(QStringLiteral("<corvane/>"));
    silent.delayMs = TestPeer::kMaxDelayMs;   // far longer than the time-out
    peerA.SetDefaultReply("/fcgixmld", silent);
    peerB.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });

    auto handler = MakeHandler({QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.6")});
    QVERIFY(handler);
    QCOMPARE(handler->GetTransferTimeout(), ProtocolHandler::kDefaultTransferTimeout);
    handler->SetTransferTimeout(300);
    QCOMPARE(handler->GetTransferTimeout(), 300);

    Receiver receiver(handler.get());
    const QString xml = QStringLiteral("<corvane><n>1</n></corvane>");
    // A payment batch: it may go to the next host after it was sent.
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peerA),
                                             xml, &receiver, true)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);

    // The time-out took the failover road; the receiver hears only of B.
    QCOMPARE(receiver.results.at(0).text, xml);
    QCOMPARE(receiver.results.at(0).url.host(), QStringLiteral("127.0.0.6"));
    QCOMPARE(peerA.ReceivedCount(), 1);
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.1] was failed, trying to resend request to another host")), 1);
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.6]")), 1);

    // On the last host a time-out is the outcome: no HTTP answer at all.
    m_log.clear();
    peerB.Enqueue("/fcgixmld", silent);
    QVERIFY(handler->SendRequest(
        EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.6"), peerA), xml, &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 2, kLongWait);
    // Qt ends a timed-out transfer as cancelled (newer versions as timed out).
    const QNetworkReply::NetworkError error = receiver.results.at(1).error;
    QVERIFY2(error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError,
             qPrintable(QString::number(int(error))));
    QCOMPARE(receiver.results.at(1).status, 0);
    QVERIFY(receiver.results.at(1).text.isEmpty());
    QCOMPARE(CountEqual(m_log, 2, QStringLiteral("No connection to network")), 1);

    // Values below 1 restore the default.
    handler->SetTransferTimeout(0);
    QCOMPARE(handler->GetTransferTimeout(), ProtocolHandler::kDefaultTransferTimeout);
}

void TransportSuite::thousandSendsKeepOwnBackups()
{
    constexpr int kCount = 1000;
    TestPeer peerB;
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.1")));
    peerB.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    auto handler = MakeHandler({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")});
    QVERIFY(handler);

    // Envelopes first, so that the sends themselves fall within one second.
    std::vector<std::unique_ptr<Receiver>> receivers;
    QList<RequestJob> jobs;
    const QString url = ProcessingUrl(QStringLiteral("127.0.0.2"), peerB);
    for (int i = 0; i < kCount; ++i) {
        receivers.push_back(std::make_unique<Receiver>(handler.get()));
        jobs.append(EnvelopeJob(handler.get(), url, QStringLiteral("<corvane><n>%1</n></corvane>").arg(i),
                                receivers.back().get()));
        QVERIFY(!jobs.last().body.isEmpty());
    }
    for (const RequestJob &job : std::as_const(jobs))
        QVERIFY(handler->SendRequest(job));
    QCOMPARE(handler->Pending(), kCount);

    auto allDone = [&] {
        for (const auto &r : receivers)
            if (r->results.size() < 1)
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allDone(), 120000);

    // Each reply reached its own receiver with its own body, exactly once.
    QTRY_COMPARE(handler->OpenReplies(), 0);
    QSet<QString> seen;
    for (int i = 0; i < kCount; ++i) {
        const Receiver &r = *receivers[size_t(i)];
        QCOMPARE(r.results.size(), 1);
        QCOMPARE(r.results.at(0).text, QStringLiteral("<corvane><n>%1</n></corvane>").arg(i));
    }
    const QList<Received> received = peerB.ReceivedRequests();
    QCOMPARE(received.size(), kCount);
    for (const Received &r : received) {
        QVERIFY(r.decoded);
        seen.insert(r.decodedText);
    }
    QCOMPARE(seen.size(), kCount);
    QTRY_COMPARE(handler->Pending(), 0);
    QCOMPARE(handler->TrackedReceivers(), 0);
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.1]")), kCount);
}

void TransportSuite::hostNamedTwiceDoesNotLoop()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    peer.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });

    {
        // The dead host twice, then the peer: two failures, then the answer.
        auto handler = MakeHandler({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.2"),
                                    QStringLiteral("127.0.0.1")});
        QVERIFY(handler);
        Receiver receiver(handler.get());
        QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.2"), peer),
                                                 QStringLiteral("<corvane/>"), &receiver)));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
        QCOMPARE(receiver.results.at(0).text, QStringLiteral("<corvane/>"));
        QCOMPARE(peer.ReceivedCount(), 1);
        QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.2]")), 1);
        QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.1]")), 1);
    }
    {
        // Only the dead host, twice: one resend, then the end of the list.
        m_log.clear();
        auto handler = MakeHandler({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.2")});
        QVERIFY(handler);
        Receiver receiver(handler.get());
        QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.2"), peer),
                                                 QStringLiteral("<corvane/>"), &receiver)));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
        QTRY_COMPARE(CountEqual(m_log, 2, QStringLiteral("No backup hosts left, resending request is impossible")), 1);
        QVERIFY(receiver.results.at(0).text.isEmpty());
        QCOMPARE(receiver.results.at(0).error, QNetworkReply::ConnectionRefusedError);
        QTest::qWait(200);
        QCOMPARE(receiver.results.size(), 1);
        QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.2]")), 1);
    }
}

void TransportSuite::hostListIgnoresCase()
{
    // QUrl hands the host back in lower case; the list may say otherwise.
    TestPeer peerA;
    TestPeer peerB;
    QVERIFY(StartPeer(&peerA, QStringLiteral("127.0.0.1")));
    QVERIFY(StartPeer(&peerB, QStringLiteral("127.0.0.7"), &peerA));
    peerA.SetDefaultReply("/fcgixmld", Reply::WithFault(Fault::Http500));
    peerB.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });

    auto handler = MakeHandler({QStringLiteral("LocalHost"), QStringLiteral("127.0.0.7")});
    QVERIFY(handler);
    Receiver receiver(handler.get());
    // A payment batch, which may go again after the server's error answer.
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("LocalHost"), peerA),
                                             QStringLiteral("<corvane/>"), &receiver, true)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).url.host(), QStringLiteral("127.0.0.7"));
    QCOMPARE(receiver.results.at(0).text, QStringLiteral("<corvane/>"));
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.7]")), 1);
}

void TransportSuite::deletedReceiverGetsNoResend()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    auto handler = MakeHandler({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    auto receiver = std::make_unique<Receiver>(handler.get());
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.2"), peer),
                                             QStringLiteral("<corvane/>"), receiver.get())));
    receiver.reset();   // the window closed before the network answered

    // Not sent yet: given up with its receiver, so it neither fails nor is
    // resent.
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.2] was given up before it was sent")), 1);
    QTest::qWait(100);
    QVERIFY(!AnyContains(m_log, QStringLiteral("was failed")));
    QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
    QTRY_COMPARE(handler->OpenReplies(), 0);   // nobody was left to release it
    QCOMPARE(handler->Pending(), 0);
    QCOMPARE(handler->TrackedReceivers(), 0);
    QCOMPARE(peer.ReceivedCount(), 0);
}

void TransportSuite::replyWithoutReceiverIsReleased()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    RequestJob job = EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peer),
                                 QStringLiteral("<corvane/>"), nullptr);
    job.member = nullptr;
    QVERIFY(handler->SendRequest(job));
    QTRY_COMPARE_WITH_TIMEOUT(peer.ReceivedCount(), 1, kLongWait);
    QTRY_COMPARE_WITH_TIMEOUT(handler->OpenReplies(), 0, kLongWait);
    QCOMPARE(handler->Pending(), 0);
}

// ---------------------------------------------------------------------------
// Request shape
// ---------------------------------------------------------------------------

void TransportSuite::requestShape()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    peer.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    Receiver receiver(handler.get());
    // A compressed reply ("Content-Encoding: gzip", the envelope's own form)
    // must reach the decoder untouched by the network layer.
    const QString xml = QStringLiteral("<corvane><text>Проверка связи</text></corvane>");
    QVERIFY(handler->SendRequest(
        EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peer), xml, &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).text, xml);

    const Received got = peer.LastReceived();
    QCOMPARE(got.method, QByteArray("POST"));
    QCOMPARE(got.Header("Accept-Encoding"), QByteArray("gzip"));
    QCOMPARE(got.Header("Content-Type"), QByteArray("corvane/xml"));
    QVERIFY(!got.Header("Corv-Sign").isEmpty());
    QCOMPARE(got.Header("Corv-Point"), QByteArray("7001"));
    QVERIFY(got.decoded);
    QCOMPARE(got.decodedText, xml);
}

void TransportSuite::redirectIsNotFollowed()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    Reply moved = Reply::Raw("moved", 302);
    moved.headers.append({"Location", (peer.BaseUrl(QStringLiteral("image")) + QStringLiteral("/elsewhere")).toLatin1()});
    peer.SetDefaultReply("/image.php", moved);
    const Route route(peer);

    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    Receiver receiver(handler.get(), true);
    QVERIFY(handler->RequestImage(false, &receiver, SLOT(OnReply()), 3));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).status, 302);
    QTest::qWait(100);
    QCOMPARE(peer.ReceivedCount(), 1);
    QCOMPARE(peer.LastReceived().path, QByteArray("/image.php"));
}

void TransportSuite::postWithoutBodyIsRefused()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    m_level = 2;
    Receiver receiver(handler.get());
    RequestJob job;
    job.receiver = &receiver;
    job.member = SLOT(OnReply());
    job.method = 1;
    job.request = QNetworkRequest(QUrl(ProcessingUrl(QStringLiteral("127.0.0.1"), peer)));
    m_log.clear();
    QVERIFY(!handler->SendRequest(job));

    // The same from another thread is refused at once.
    bool fromWorker = true;
    QThread *worker = QThread::create([&] { fromWorker = handler->SendRequest(job); });
    worker->start();
    QVERIFY(worker->wait(10000));
    delete worker;
    QVERIFY(!fromWorker);

    QTest::qWait(100);
    QCOMPARE(handler->Pending(), 0);
    QCOMPARE(handler->OpenReplies(), 0);
    QCOMPARE(peer.ReceivedCount(), 0);
    QVERIFY(receiver.results.isEmpty());
    QVERIFY(m_log.isEmpty());
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

void TransportSuite::readersWithoutReply_data()
{
    QTest::addColumn<int>("flavour");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("entry");
    const QString plain = QStringLiteral("Internal error while reading server response");
    const QString rawText = QStringLiteral("Internal error while reading raw server response");
    QTest::addRow("core read") << int(ProtocolHandler::CoreFlavour) << false << 2 << plain;
    QTest::addRow("core raw read") << int(ProtocolHandler::CoreFlavour) << true << 0 << plain;
    QTest::addRow("core read, level 3") << int(ProtocolHandler::CoreFlavour) << false << 3 << QString();
    QTest::addRow("wallet read") << int(ProtocolHandler::WalletFlavour) << false << 1 << plain;
    QTest::addRow("wallet raw read") << int(ProtocolHandler::WalletFlavour) << true << 2 << rawText;
    QTest::addRow("wallet raw read, level 3") << int(ProtocolHandler::WalletFlavour) << true << 3 << QString();
}

void TransportSuite::readersWithoutReply()
{
    QFETCH(int, flavour);
    QFETCH(bool, raw);
    QFETCH(int, level);
    QFETCH(QString, entry);
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")}, ProtocolHandler::Flavour(flavour));
    QVERIFY(handler);
    m_level = level;
    m_log.clear();
    if (raw)
        QVERIFY(handler->ReadRawResponse(nullptr).isEmpty());
    else
        QVERIFY(handler->ReadResponse(nullptr).isEmpty());
    if (entry.isEmpty()) {
        QVERIFY(m_log.isEmpty());
    } else {
        QCOMPARE(m_log.size(), 1);
        QCOMPARE(m_log.at(0).level, 2);
        QCOMPARE(m_log.at(0).text, entry);
    }
}

// ---------------------------------------------------------------------------
// Key upload
// ---------------------------------------------------------------------------

void TransportSuite::keyUpload_data()
{
    QTest::addColumn<int>("level");
    for (int level : {0, 1, 2, 3})
        QTest::addRow("level %d", level) << level;
}

void TransportSuite::keyUpload()
{
    QFETCH(int, level);
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    m_level = level;

    // A key text with CR LF line ends and every character that needs escaping.
    const QByteArray key = "-----BEGIN RSA PUBLIC KEY-----\r\nMEg<A>&'\"\tB\r\n-----END RSA PUBLIC KEY-----\r\n";
    const QString keyFile = m_dir->filePath(QStringLiteral("agent_public.pem"));
    QVERIFY(WriteFile(keyFile, key));
    const QString password = QStringLiteral("Zq7&<Reg>\"'%1");
    const QString login = QStringLiteral("oper%2<");

    Receiver receiver(handler.get(), true);
    QVERIFY(handler->LoadKeyToServer(keyFile, QStringLiteral("7001"), login, password, &receiver,
                                     SLOT(OnReply())));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).error, QNetworkReply::NoError);
    QCOMPARE(receiver.results.at(0).raw,
             QByteArray("<corvane><error>0</error><text>OK</text><local_id>0</local_id></corvane>"));

    const QString escapedKey = QStringLiteral(
        "-----BEGIN RSA PUBLIC KEY-----\r&#x0A;MEg&lt;A&gt;&amp;&apos;&quot;&#x09;B\r&#x0A;"
        "-----END RSA PUBLIC KEY-----\r&#x0A;");
    const QByteArray expected
        = (QStringLiteral("<corvane><terminal>7001</terminal><login>oper%2&lt;</login>"
                          "<password>Zq7&amp;&lt;Reg&gt;&quot;&apos;%1</password><key>")
           + escapedKey + QStringLiteral("</key></corvane>"))
              .toUtf8();
    QCOMPARE(peer.ReceivedCount(), 1);
    const Received got = peer.LastReceived();
    QCOMPARE(got.listener, QStringLiteral("key"));
    QCOMPARE(got.method, QByteArray("POST"));
    QCOMPARE(got.path, QByteArray("/loadkeyxml"));
    QCOMPARE(got.Header("Content-Type"), QByteArray("corvane/xml"));
    // Read raw: asked for as it is, never compressed.
    QCOMPARE(got.Header("Accept-Encoding"), QByteArray("identity"));
    QCOMPARE(got.body, expected);

    // The registration code appears in no entry, raw or escaped.
    for (const LogEntryContainer &e : std::as_const(m_log)) {
        QVERIFY2(!e.text.contains(QStringLiteral("Zq7")), qPrintable(e.text));
        QVERIFY2(!e.text.contains(QStringLiteral("Reg")), qPrintable(e.text));
    }
    const QString requestLine = QStringLiteral("<corvane><terminal>7001</terminal><login>oper%2&lt;</login>"
                                               "<password></password><key>")
                                + escapedKey + QStringLiteral("</key></corvane>");
    QCOMPARE(CountEqual(m_log, 0, requestLine), level <= 1 ? 1 : 0);
    QCOMPARE(AnyContains(m_log, QStringLiteral("<password>********</password>")), level <= 1);
}

void TransportSuite::keyUploadWithoutFile()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    m_level = 0;
    m_log.clear();
    Receiver receiver(handler.get(), true);
    QVERIFY(!handler->LoadKeyToServer(m_dir->filePath(QStringLiteral("missing.pem")), QStringLiteral("7001"),
                                      QStringLiteral("agent"), QStringLiteral("code"), &receiver,
                                      SLOT(OnReply())));
    QVERIFY(m_log.isEmpty());
    QCOMPARE(handler->Pending(), 0);
    QTest::qWait(50);
    QCOMPARE(peer.ReceivedCount(), 0);
}

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

void TransportSuite::imageRequest_data()
{
    QTest::addColumn<bool>("news");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("query");
    QTest::addRow("provider 17") << false << 17 << QStringLiteral("provider=17");
    QTest::addRow("news 5") << true << 5 << QStringLiteral("news=5");
    QTest::addRow("provider 0") << false << 0 << QStringLiteral("provider=0");
}

void TransportSuite::imageRequest()
{
    QFETCH(bool, news);
    QFETCH(int, id);
    QFETCH(QString, query);
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const quint16 port = peer.Port(QStringLiteral("image"));
    const Route route(peer);
    // Bytes with a zero early on, as in any PNG.
    const QByteArray picture = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(3000, 'x');
    peer.SetImage(news, id, picture);

    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    m_level = 0;   // the raw dump must cope with binary bodies
    Receiver receiver(handler.get(), true);
    QVERIFY(handler->RequestImage(news, &receiver, SLOT(OnReply()), id));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);

    const Result &r = receiver.results.at(0);
    QCOMPARE(r.error, QNetworkReply::NoError);
    QCOMPARE(r.raw, picture);
    QCOMPARE(r.url.toString(),
             QStringLiteral("http://127.0.0.1:%1/image.php?%2").arg(port).arg(query));
    const Received got = peer.LastReceived();
    QCOMPARE(got.method, QByteArray("GET"));
    QCOMPARE(got.path, QByteArray("/image.php"));
    QCOMPARE(got.query, query.toLatin1());
    QCOMPARE(got.Header("Accept-Encoding"), QByteArray("identity"));
    QVERIFY(got.body.isEmpty());
}

void TransportSuite::imageRequestFromWorkerThread()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    for (int id : {1, 2, 3})
        peer.SetImage(false, id, QByteArray(100 * id, char('a' + id)));
    peer.SetImage(true, 9, QByteArray("news picture"));

    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    Receiver receiver(handler.get(), true);
    bool handedOver = false;
    QThread *worker = QThread::create([&] {
        handedOver = handler->RequestImage(false, &receiver, SLOT(OnReply()), 1)
                     && handler->RequestImage(false, &receiver, SLOT(OnReply()), 2)
                     && handler->RequestImage(false, &receiver, SLOT(OnReply()), 3)
                     && handler->RequestImage(true, &receiver, SLOT(OnReply()), 9);
    });
    worker->start();
    QVERIFY(worker->wait(10000));
    delete worker;
    QVERIFY(handedOver);

    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 4, kLongWait);
    QSet<QString> queries;
    for (const Result &r : std::as_const(receiver.results)) {
        QCOMPARE(r.error, QNetworkReply::NoError);
        QCOMPARE(r.thread, handler->thread());   // the network stayed on its own thread
        queries.insert(r.url.query());
        const QUrlQuery q(r.url);
        if (q.hasQueryItem(QStringLiteral("news")))
            QCOMPARE(r.raw, QByteArray("news picture"));
        else
            QCOMPARE(r.raw.size(), 100 * q.queryItemValue(QStringLiteral("provider")).toInt());
    }
    QCOMPARE(queries, (QSet<QString>{QStringLiteral("provider=1"), QStringLiteral("provider=2"),
                                     QStringLiteral("provider=3"), QStringLiteral("news=9")}));
    QCOMPARE(peer.ReceivedCount(), 4);   // each image asked for once
}

void TransportSuite::picturesAskedAFewAtATime()
{
    // Thousands of pictures asked at once (a start whose pictures are all
    // missing) leave as a few at a time: only those out have a reply
    // object; the others wait as plain jobs. Each one asked is answered
    // once, failures included (a server that has none); a receiver that
    // goes takes its waiting pictures with it.
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    Reply none = Reply::Raw(QByteArray(), 404, "text/plain");
    none.hold = true;
    peer.SetDefaultReply("/image.php", none);
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    m_level = 2;

    constexpr int kAsked = 40;
    constexpr int kOut = 6;
    Receiver receiver(handler.get(), true);
    auto doomed = std::make_unique<Receiver>(handler.get(), true);
    for (int id = 1; id <= kAsked; ++id)
        QVERIFY(handler->RequestImage(false, &receiver, SLOT(OnReply()), id));
    for (int id = 1001; id <= 1005; ++id)
        QVERIFY(handler->RequestImage(false, doomed.get(), SLOT(OnReply()), id));
    QCOMPARE(handler->RepliesOut(), kOut);
    QTRY_COMPARE_WITH_TIMEOUT(peer.HeldCount(), kOut, kLongWait);
    // Its five were all still waiting: none of them ever leaves.
    QCOMPARE(handler->Abandon(doomed.get()), 5);
    doomed.reset();

    // One answer at a time: each lets the next one out, never more than
    // the few at once, and the loop turns between them.
    int released = 0;
    while (receiver.results.size() < kAsked) {
        QVERIFY(handler->RepliesOut() <= kOut);
        const int before = int(receiver.results.size());
        if (peer.HeldCount() == 0)
            QTRY_VERIFY_WITH_TIMEOUT(peer.HeldCount() > 0, kLongWait);
        released += peer.ReleaseHeld(1);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.results.size() > before, kLongWait);
    }
    QCOMPARE(released, kAsked);
    QCOMPARE(peer.ReceivedCount(), kAsked);
    QSet<QString> answered;
    for (const Result &r : std::as_const(receiver.results)) {
        QCOMPARE(r.status, 404);
        QCOMPARE(r.error, QNetworkReply::ContentNotFoundError);
        answered.insert(r.url.query());
    }
    QCOMPARE(answered.size(), kAsked);
    for (int id = 1; id <= kAsked; ++id)
        QVERIFY(answered.contains(QStringLiteral("provider=%1").arg(id)));
    QTest::qWait(100);
    QCOMPARE(peer.ReceivedCount(), kAsked);   // the receiver gone asked for nothing
    QTRY_COMPARE(handler->OpenReplies(), 0);
}

// ---------------------------------------------------------------------------
// Dumps and masking
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Reply caps
// ---------------------------------------------------------------------------

namespace {

enum CapCase { ProcessingCase, WalletCase, KeyUploadCase, ImageCase };

// Sends the request of one reply kind to the first host; the reply lands in
// the receiver.
bool SendOfKind(ProtocolHandler *handler, int which, const QString &keyFile, Receiver *receiver,
                const std::function<RequestJob()> &envelopeJob)
{
    switch (which) {
    case KeyUploadCase:
        return handler->LoadKeyToServer(keyFile, QStringLiteral("7001"), QStringLiteral("agent"),
                                        QStringLiteral("code"), receiver, SLOT(OnReply()));
    case ImageCase:
        return handler->RequestImage(false, receiver, SLOT(OnReply()), 17);
    default:
        return handler->SendRequest(envelopeJob());
    }
}

} // namespace

void TransportSuite::replyPastItsCap_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("flavour");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("chunkSize");   // 0: not chunked, the end is the close
    QTest::addColumn<bool>("bytePerWrite");
    // The body without a length, in chunks of 64 KiB, and as one chunk that
    // declares far more than any cap.
    const QList<QPair<const char *, qint64>> framings{
        {"", 0}, {", chunked", 64 * 1024}, {", one huge chunk", qint64(1) << 44}, {", 1-byte chunks", 1}};
    for (const auto &framing : framings) {
        QTest::addRow("processing%s", framing.first)
            << int(ProcessingCase) << int(ProtocolHandler::CoreFlavour) << int(ProtocolHandler::EnvelopeKind)
            << QByteArray("/fcgixmld") << QByteArray("\x01\x02envelope") << framing.second << false;
        QTest::addRow("wallet%s", framing.first)
            << int(WalletCase) << int(ProtocolHandler::WalletFlavour) << int(ProtocolHandler::EnvelopeKind)
            << QByteArray("/kylxmld") << QByteArray("\x01\x02envelope") << framing.second << false;
        QTest::addRow("key upload%s", framing.first)
            << int(KeyUploadCase) << int(ProtocolHandler::CoreFlavour) << int(ProtocolHandler::KeyUploadKind)
            << QByteArray("/loadkeyxml") << QByteArray("<corvane><error>0</error><text>") << framing.second << false;
        QTest::addRow("picture%s", framing.first)
            << int(ImageCase) << int(ProtocolHandler::CoreFlavour) << int(ProtocolHandler::ImageKind)
            << QByteArray("/image.php") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << framing.second << false;
    }
    // A byte per write: one system call (over TLS, one record) a byte. The
    // key upload's small cap is run in both framings. The wallet's envelope
    // and a picture are run under their 4 MB caps unframed, and without the
    // failover pass, which the rows above cover: some 8 million writes
    // already. The processing envelope is read as the wallet's is, under a
    // cap four times as large; bench_transport times a byte per write.
    for (const auto &framing : QList<QPair<const char *, qint64>>{{"", 0}, {", 1-byte chunks", 1}}) {
        QTest::addRow("key upload, a byte per write%s", framing.first)
            << int(KeyUploadCase) << int(ProtocolHandler::CoreFlavour) << int(ProtocolHandler::KeyUploadKind)
            << QByteArray("/loadkeyxml") << QByteArray("<corvane><error>0</error><text>") << framing.second << true;
    }
    // These two take most of the suite's time: with TRANSPORT_LONG_ROWS
    // "apart" they are left to runs of their own, named on the command line
    // ("replyPastItsCap:wallet, a byte per write"), so the three runs go side
    // by side.
    if (qEnvironmentVariable("TRANSPORT_LONG_ROWS") == QLatin1String("apart"))
        return;
    QTest::addRow("wallet, a byte per write")
        << int(WalletCase) << int(ProtocolHandler::WalletFlavour) << int(ProtocolHandler::EnvelopeKind)
        << QByteArray("/kylxmld") << QByteArray("\x01\x02envelope") << qint64(0) << true;
    QTest::addRow("picture, a byte per write")
        << int(ImageCase) << int(ProtocolHandler::CoreFlavour) << int(ProtocolHandler::ImageKind)
        << QByteArray("/image.php") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << qint64(0) << true;
}

void TransportSuite::replyPastItsCap()
{
    QFETCH(int, which);
    QFETCH(int, flavour);
    QFETCH(int, kind);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, head);
    QFETCH(qint64, chunkSize);
    QFETCH(bool, bytePerWrite);

    const qint64 cap = ProtocolHandler::MaxReplyBytes(ProtocolHandler::Flavour(flavour),
                                                      ProtocolHandler::ReplyKind(kind));
    const qint64 streamed = cap + 512 * 1024 * 1024;   // what the server would send
    // The reply is counted a piece at a time as it arrives and the socket's
    // buffer is one piece, however the body is framed: what is held is the
    // cap, a piece or two, and what the peer (in this process) had queued
    // (over TLS the socket also decrypts into a buffer of its own). Without
    // the cap the whole stream would be held.
    const bool tls = which == KeyUploadCase;
    const qint64 margin = (tls ? 12 : 8) * 1024 * 1024;

    TestPeer hostile;
    QVERIFY(StartPeer(&hostile, QStringLiteral("127.0.0.1")));
    TestPeer backup;
    QVERIFY(StartPeer(&backup, QStringLiteral("127.0.0.2"), &hostile));
    const Route route(hostile);
    Reply flood = Reply::Raw(head, 200, which == ImageCase ? QByteArray("image/png") : QByteArray("corvane/xml"));
    flood.streamBytes = streamed;
    flood.chunked = chunkSize > 0;
    flood.chunkSize = chunkSize;
    flood.bytePerWrite = bytePerWrite;
    const QByteArray picture = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(300, 'p');
    backup.SetImage(false, 17, picture);
    const QString keyFile = m_dir->filePath(QStringLiteral("agent_public.pem"));
    QVERIFY(WriteFile(keyFile, "-----BEGIN RSA PUBLIC KEY-----\nMEg\n-----END RSA PUBLIC KEY-----\n"));

    // One ordinary exchange of the same kind first, so that what the first
    // connection of its kind costs (TLS set-up) is not counted below.
    {
        auto warm = MakeHandler({QStringLiteral("127.0.0.2")}, ProtocolHandler::Flavour(flavour));
        QVERIFY(warm);
        Receiver receiver(warm.get(), which == KeyUploadCase || which == ImageCase);
        QVERIFY(SendOfKind(warm.get(), which, keyFile, &receiver, [&] {
            return PathJob(warm.get(), backup, QStringLiteral("127.0.0.2"), path, &receiver);
        }));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
        QCOMPARE(receiver.results.at(0).error, QNetworkReply::NoError);
    }

    const bool large = bytePerWrite && cap > 1024 * 1024;
    for (const bool withBackup : {false, true}) {
        if (withBackup && large)
            break;
        hostile.ClearScripts();
        hostile.Enqueue(path, flood);
        hostile.ClearReceived();
        backup.ClearReceived();
        m_log.clear();
        const qint64 streamedBefore = hostile.StreamedBytes();
        QStringList hosts{QStringLiteral("127.0.0.1")};
        if (withBackup)
            hosts.append(QStringLiteral("127.0.0.2"));
        auto handler = MakeHandler(hosts, ProtocolHandler::Flavour(flavour));
        QVERIFY(handler);
        // What is bounded here is memory: a byte per write up to a cap of
        // megabytes may take longer than the kind's deadline on a loaded
        // machine, so the deadline is set far off.
        if (large)
            handler->SetTransferDeadline(ProtocolHandler::ReplyKind(kind), 20 * kLongWait);
        const bool raw = which == KeyUploadCase || which == ImageCase;
        Receiver receiver(handler.get(), raw);
        // The processing envelope stands for a payment batch, which may go
        // again, as may a picture (a GET); a wallet request or a key upload
        // was sent and may have been acted on.
        auto envelopeJob = [&] {
            return PathJob(handler.get(), hostile, QStringLiteral("127.0.0.1"), path, &receiver,
                           which == ProcessingCase);
        };

        const qint64 before = ProcessMemory("VmRSS");
        const bool peakKnown = before > 0 && ResetPeakMemory();
        QVERIFY(SendOfKind(handler.get(), which, keyFile, &receiver, envelopeJob));
        // Some 4 million system calls take their time on a loaded machine.
        const int wait = large ? 10 * kLongWait : kLongWait;
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, wait);
        const qint64 peak = ProcessMemory("VmHWM");

        // Stopped at the bound, not at the end of the stream.
        QVERIFY2(hostile.StreamedBytes() - streamedBefore < streamed,
                 qPrintable(QString::number(hostile.StreamedBytes() - streamedBefore)));
        if (peakKnown)
            qInfo("peak grew by %lld bytes under a cap of %lld (%lld bytes streamed)", peak - before, cap,
                  hostile.StreamedBytes() - streamedBefore);
        if (peakKnown)
            QVERIFY2(peak - before < cap + margin,
                     qPrintable(QStringLiteral("grew by %1 bytes, cap %2, %3 bytes streamed, backup %4")
                                      .arg(peak - before)
                                      .arg(cap)
                                      .arg(hostile.StreamedBytes() - streamedBefore)
                                      .arg(withBackup)));
        else
            qWarning("peak memory not measurable here");
        QVERIFY2(AnyContains(m_log, QStringLiteral("Reply from [127.0.0.1] refused: larger than %1 bytes").arg(cap)),
                 qPrintable(m_log.isEmpty() ? QString() : m_log.last().text));

        const Result &r = receiver.results.at(0);
        // A processing payment batch and a picture (which only reads) may go
        // again once sent; a wallet request or a key upload may not.
        const bool goesAgain = which == ProcessingCase || which == ImageCase;
        if (!withBackup || !goesAgain) {
            QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
            QVERIFY(r.raw.isEmpty());
            QVERIFY(r.text.isEmpty());
            QTest::qWait(50);
            QCOMPARE(backup.ReceivedCount(), 0);
            if (withBackup)
                QVERIFY(AnyContains(m_log, QStringLiteral("failed after it was sent")));
        } else {
            // The refusal failed over like any network failure.
            QTRY_COMPARE_WITH_TIMEOUT(backup.ReceivedCount(), 1, kLongWait);
            QCOMPARE(r.error, QNetworkReply::NoError);
            QCOMPARE(r.url.host(), QStringLiteral("127.0.0.2"));
            QVERIFY(AnyContains(m_log, QStringLiteral("Failed request was resent to [127.0.0.2]")));
            if (which == ImageCase)
                QCOMPARE(r.raw, picture);
            else if (which == KeyUploadCase)
                QVERIFY(r.raw.startsWith("<corvane><error>0</error>"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(handler->Pending(), 0, kLongWait);
    }
}

void TransportSuite::replyAtItsCap_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("declared");
    for (const bool declared : {true, false}) {
        const char *how = declared ? "with length" : "without length";
        QTest::addRow("key upload, %s", how) << int(KeyUploadCase) << int(ProtocolHandler::KeyUploadKind) << declared;
        QTest::addRow("picture, %s", how) << int(ImageCase) << int(ProtocolHandler::ImageKind) << declared;
        QTest::addRow("processing, %s", how) << int(ProcessingCase) << int(ProtocolHandler::EnvelopeKind) << declared;
    }
}

// Exactly at the bound a reply is taken whole; one byte more is refused,
// whether its length was declared or not.
void TransportSuite::replyAtItsCap()
{
    QFETCH(int, which);
    QFETCH(int, kind);
    QFETCH(bool, declared);
    const qint64 cap = ProtocolHandler::MaxReplyBytes(ProtocolHandler::CoreFlavour, ProtocolHandler::ReplyKind(kind));

    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    const QString keyFile = m_dir->filePath(QStringLiteral("agent_public.pem"));
    QVERIFY(WriteFile(keyFile, "-----BEGIN RSA PUBLIC KEY-----\nMEg\n-----END RSA PUBLIC KEY-----\n"));
    const QByteArray path = which == KeyUploadCase ? QByteArray("/loadkeyxml")
                            : which == ImageCase   ? QByteArray("/image.php")
                                                   : QByteArray("/fcgixmld");

    for (const qint64 size : {cap, cap + 1}) {
        m_log.clear();
        Reply reply = Reply::Raw(QByteArray(size, 'b'));
        if (!declared) {
            reply.rawBody = QByteArray("b");
            reply.streamBytes = size - 1;
        }
        peer.Enqueue(path, reply);
        auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
        QVERIFY(handler);
        Receiver receiver(handler.get(), which != ProcessingCase);
        auto envelopeJob = [&] {
            return EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peer),
                               QStringLiteral("<corvane><result/></corvane>"), &receiver);
        };
        QVERIFY(SendOfKind(handler.get(), which, keyFile, &receiver, envelopeJob));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
        const Result &r = receiver.results.at(0);
        if (size == cap) {
            QCOMPARE(r.error, QNetworkReply::NoError);
            if (which != ProcessingCase)
                QCOMPARE(r.raw.size(), size);
        } else {
            QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
            QVERIFY(r.raw.isEmpty());
            QVERIFY(AnyContains(m_log, QStringLiteral("refused: larger than %1 bytes").arg(cap)));
        }
    }
}

void TransportSuite::replyFraming_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("transferEncoding");   // empty: a length is declared
    QTest::addColumn<QByteArray>("extraHeader");
    QTest::addColumn<QByteArray>("read");               // empty: the reply fails
    QTest::addRow("length") << QByteArray("picture") << QByteArray() << QByteArray() << QByteArray("picture");
    QTest::addRow("chunks") << QByteArray("3\r\npic\r\n4;ext=1\r\nture\r\n0\r\nTrailer: x\r\n\r\n")
                            << QByteArray("chunked") << QByteArray() << QByteArray("picture");
    QTest::addRow("chunks in capitals") << QByteArray("A\r\n0123456789\r\n0\r\n\r\n") << QByteArray("Chunked")
                                        << QByteArray() << QByteArray("0123456789");
    QTest::addRow("chunk size not a number") << QByteArray("zz\r\npicture\r\n0\r\n\r\n") << QByteArray("chunked")
                                             << QByteArray() << QByteArray();
    QTest::addRow("chunk size line without end") << QByteArray(5000, '1') << QByteArray("chunked") << QByteArray()
                                                 << QByteArray();
    QTest::addRow("chunk without its line end") << QByteArray("3\r\npicXX0\r\n\r\n") << QByteArray("chunked")
                                                << QByteArray() << QByteArray();
    QTest::addRow("chunks cut short") << QByteArray("7\r\npic") << QByteArray("chunked") << QByteArray()
                                      << QByteArray();
    QTest::addRow("head past its bound") << QByteArray("picture") << QByteArray()
                                         << QByteArray(HeaderLineBound(), 'h') << QByteArray();
}

// However the picture's body is framed it is read as sent; a framing fault
// or a head without end fails like any network failure, with no bytes.
void TransportSuite::replyFraming()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, transferEncoding);
    QFETCH(QByteArray, extraHeader);
    QFETCH(QByteArray, read);
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    Reply reply = Reply::Raw(body, 200, "image/png");
    if (!transferEncoding.isEmpty()) {
        reply.faults = Fault::MissingContentLength;
        reply.headers.append({"Transfer-Encoding", transferEncoding});
    }
    if (!extraHeader.isEmpty())
        reply.headers.append({"X-Filler", extraHeader});
    peer.Enqueue("/image.php", reply);
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    Receiver receiver(handler.get(), true);
    QVERIFY(handler->RequestImage(false, &receiver, SLOT(OnReply()), 5));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    const Result &r = receiver.results.at(0);
    QCOMPARE(r.raw, read);
    if (read.isEmpty())
        QVERIFY(r.error != QNetworkReply::NoError);
    else
        QCOMPARE(r.error, QNetworkReply::NoError);
    QCOMPARE(peer.ReceivedCount(), 1);
}

// A plain request through an HTTP proxy goes to the proxy with the whole
// address as its target (and the proxy's credentials when it has some), as
// Qt's own client sends it; a tunnel would be refused by proxies that only
// tunnel to port 443. (Qt sends nothing for a loopback address through a
// proxy, so the server is named; only the proxy is ever connected to.)
void TransportSuite::plainRequestThroughHttpProxy_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("authorization");
    QTest::newRow("without credentials") << QString() << QByteArray();
    QTest::newRow("with credentials") << QStringLiteral("kassa") << QByteArray("Proxy-Authorization: Basic a2Fzc2E6czNjcmV0");
}

void TransportSuite::plainRequestThroughHttpProxy()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, authorization);
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QByteArray head;
    connect(&proxy, &QTcpServer::newConnection, this, [&]() {
        QTcpSocket *socket = proxy.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [&head, socket]() {
            head += socket->readAll();
            if (head.contains("\r\n\r\nbody")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            }
        });
    });
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.serverPort(), user,
                      QStringLiteral("s3cret")));
    auto restore = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });

    CurlTransport queue;
    QNetworkRequest request(QUrl(QStringLiteral("http://processing.invalid:888/fcgixmld?x=1")));
    CurlReply *reply = queue.Send(QNetworkAccessManager::PostOperation, request, QByteArray("body"));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("ok"));
    QVERIFY2(head.startsWith("POST http://processing.invalid:888/fcgixmld?x=1 HTTP/1.1\r\nHost: processing.invalid:888\r\n"),
             head.constData());
    if (authorization.isEmpty())
        QVERIFY(!head.contains("Proxy-Authorization"));
    else
        QVERIFY2(head.contains(authorization + "\r\n"), head.constData());
}

// ---------------------------------------------------------------------------
// Giving requests up and whole-transfer deadlines
// ---------------------------------------------------------------------------

// Requests still waiting for their turn (six are in flight to the host),
// still being carried over from another thread, or of a receiver that is
// destroyed, are stopped and never sent; requests already sent go on and
// reach their receiver.
void TransportSuite::abandonStopsWhatHasNotLeft()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    TestPeer backup;
    QVERIFY(StartPeer(&backup, QStringLiteral("127.0.0.2"), &peer));
    bool holding = true;
    peer.SetHandler("/fcgixmld", [&holding](const Received &r) {
        Reply reply = Reply::Envelope(r.decodedText);
        reply.hold = holding;
        return reply;
    });
    backup.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    auto handler = MakeHandler({QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")});
    QVERIFY(handler);
    m_level = 1;
    const QString url = ProcessingUrl(QStringLiteral("127.0.0.1"), peer);
    auto xml = [](const char *who, int n) { return QStringLiteral("<corvane><%1>%2</%1></corvane>").arg(QLatin1String(who)).arg(n); };

    Receiver early(handler.get());
    for (int i = 0; i < 6; ++i)
        QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, xml("early", i), &early)));
    QTRY_COMPARE_WITH_TIMEOUT(peer.HeldCount(), 6, kLongWait);
    QTRY_COMPARE_WITH_TIMEOUT(handler->SentReplies(), 6, kLongWait);

    // Behind them: two of one receiver, one of a receiver about to go, one
    // carried over from another thread.
    Receiver late(handler.get());
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, xml("late", 0), &late)));
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, xml("late", 1), &late)));
    auto doomed = std::make_unique<Receiver>(handler.get());
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, xml("doomed", 0), doomed.get())));
    const RequestJob fromWorker = EnvelopeJob(handler.get(), url, xml("late", 2), &late);
    bool handedOver = false;
    QThread *worker = QThread::create([&] { handedOver = handler->SendRequest(fromWorker); });
    worker->start();
    QVERIFY(worker->wait(kLongWait));
    delete worker;
    QVERIFY(handedOver);

    // From another thread nothing is done.
    int offThread = 0;
    worker = QThread::create([&] { offThread = handler->Abandon(&late); });
    worker->start();
    QVERIFY(worker->wait(kLongWait));
    delete worker;
    QCOMPARE(offThread, -1);

    QCOMPARE(handler->Abandon(nullptr), 0);
    QCOMPARE(handler->Abandon(&early), 0);   // all six have left
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.1] has already been sent; its reply is delivered as usual")), 6);
    QCOMPARE(handler->Abandon(&late), 3);
    QCOMPARE(handler->Abandon(&late), 0);    // nothing left to stop
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.1] was given up before it was sent")), 2);
    doomed.reset();
    QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Request to [127.0.0.1] was given up before it was sent")), 3);

    // The six are answered; a request sent now is answered too, after any
    // that would still have been waiting.
    holding = false;
    QCOMPARE(peer.ReleaseHeld(), 6);
    Receiver after(handler.get());
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, xml("after", 0), &after)));
    QTRY_COMPARE_WITH_TIMEOUT(after.results.size(), 1, kLongWait);
    QTRY_COMPARE_WITH_TIMEOUT(early.results.size(), 6, kLongWait);
    for (const Result &r : std::as_const(early.results))
        QCOMPARE(r.error, QNetworkReply::NoError);
    QCOMPARE(after.results.at(0).text, xml("after", 0));
    QTRY_COMPARE_WITH_TIMEOUT(handler->Pending(), 0, kLongWait);
    QTest::qWait(100);
    QVERIFY(late.results.isEmpty());
    QCOMPARE(peer.ReceivedCount(), 7);
    for (const Received &r : peer.ReceivedRequests())
        QVERIFY2(r.decodedText.contains(QLatin1String("early")) || r.decodedText.contains(QLatin1String("after")),
                 qPrintable(r.decodedText));
    QCOMPARE(backup.ReceivedCount(), 0);   // a request given up is not resent
    QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
    QCOMPARE(handler->TrackedReceivers(), 0);
    QTRY_COMPARE(handler->OpenReplies(), 0);
}

void TransportSuite::trickleEndsAtDeadline_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("flavour");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("defaultDeadline");
    QTest::addRow("processing") << int(ProcessingCase) << int(ProtocolHandler::CoreFlavour)
                                << int(ProtocolHandler::EnvelopeKind) << QByteArray("/fcgixmld")
                                << ProtocolHandler::kDefaultEnvelopeDeadline;
    QTest::addRow("wallet") << int(WalletCase) << int(ProtocolHandler::WalletFlavour)
                            << int(ProtocolHandler::EnvelopeKind) << QByteArray("/kylxmld")
                            << ProtocolHandler::kDefaultWalletDeadline;
    QTest::addRow("key upload") << int(KeyUploadCase) << int(ProtocolHandler::CoreFlavour)
                                << int(ProtocolHandler::KeyUploadKind) << QByteArray("/loadkeyxml")
                                << ProtocolHandler::kDefaultKeyUploadDeadline;
    QTest::addRow("picture") << int(ImageCase) << int(ProtocolHandler::CoreFlavour)
                             << int(ProtocolHandler::ImageKind) << QByteArray("/image.php")
                             << ProtocolHandler::kDefaultImageDeadline;
}

// A peer that sends a byte now and then is never idle long enough for the
// idle time-out: each request kind ends at its whole-transfer deadline with
// its log line and takes the failover road; on the last host the failure is
// the outcome.
void TransportSuite::trickleEndsAtDeadline()
{
    QFETCH(int, which);
    QFETCH(int, flavour);
    QFETCH(int, kind);
    QFETCH(QByteArray, path);
    QFETCH(int, defaultDeadline);
    constexpr int kDeadline = 700;

    TestPeer hostile;
    QVERIFY(StartPeer(&hostile, QStringLiteral("127.0.0.1")));
    TestPeer backup;
    QVERIFY(StartPeer(&backup, QStringLiteral("127.0.0.2"), &hostile));
    const Route route(hostile);
    Reply trickle = Reply::Raw("<", 200, which == ImageCase ? QByteArray("image/png") : QByteArray("corvane/xml"));
    trickle.streamBytes = qint64(1) << 40;
    trickle.trickleMs = 20;
    hostile.SetDefaultReply(path, trickle);
    const QByteArray picture = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(300, 'p');
    backup.SetImage(false, 17, picture);
    const QString keyFile = m_dir->filePath(QStringLiteral("agent_public.pem"));
    QVERIFY(WriteFile(keyFile, "-----BEGIN RSA PUBLIC KEY-----\nMEg\n-----END RSA PUBLIC KEY-----\n"));
    const QString deadlineLine = ProtocolHandler::DeadlineMessage(QStringLiteral("127.0.0.1"), kDeadline);
    QCOMPARE(deadlineLine, QStringLiteral("Request to [127.0.0.1] stopped: no whole reply within 700 ms"));

    for (const bool withBackup : {true, false}) {
        m_log.clear();
        hostile.ClearReceived();
        backup.ClearReceived();
        QStringList hosts{QStringLiteral("127.0.0.1")};
        if (withBackup)
            hosts.append(QStringLiteral("127.0.0.2"));
        auto handler = MakeHandler(hosts, ProtocolHandler::Flavour(flavour));
        QVERIFY(handler);
        const auto replyKind = ProtocolHandler::ReplyKind(kind);
        QCOMPARE(handler->GetTransferDeadline(replyKind), defaultDeadline);
        handler->SetTransferDeadline(replyKind, kDeadline);
        QCOMPARE(handler->GetTransferDeadline(replyKind), kDeadline);
        QCOMPARE(handler->GetTransferTimeout(), ProtocolHandler::kDefaultTransferTimeout);
        const bool raw = which == KeyUploadCase || which == ImageCase;
        Receiver receiver(handler.get(), raw);
        // Only the processing envelope (a payment batch) and the picture (a
        // GET, which only reads) may go again once sent.
        auto envelopeJob = [&] {
            return PathJob(handler.get(), hostile, QStringLiteral("127.0.0.1"), path, &receiver,
                           which == ProcessingCase);
        };
        QVERIFY(SendOfKind(handler.get(), which, keyFile, &receiver, envelopeJob));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);

        QCOMPARE(hostile.ReceivedCount(), 1);
        QVERIFY(hostile.StreamedBytes() > 0);   // it was trickling, not silent
        QCOMPARE(CountEqual(m_log, 2, deadlineLine), 1);
        const Result &r = receiver.results.at(0);
        if (withBackup && (which == ProcessingCase || which == ImageCase)) {
            QCOMPARE(r.error, QNetworkReply::NoError);
            QCOMPARE(r.url.host(), QStringLiteral("127.0.0.2"));
            QCOMPARE(backup.ReceivedCount(), 1);
            QCOMPARE(CountEqual(m_log, 1, QStringLiteral("Failed request was resent to [127.0.0.2]")), 1);
            if (which == ImageCase)
                QCOMPARE(r.raw, picture);
        } else {
            QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
            QVERIFY(r.raw.isEmpty());
            QVERIFY(r.text.isEmpty());
            QCOMPARE(backup.ReceivedCount(), 0);
            // Said once, by the deadline's own line.
            QCOMPARE(CountEqual(m_log, 2, QStringLiteral("No connection to network")), 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(handler->Pending(), 0, kLongWait);
        handler->SetTransferDeadline(replyKind, 0);
        QCOMPARE(handler->GetTransferDeadline(replyKind), defaultDeadline);
    }
}

void TransportSuite::walletDumpsMaskSecrets()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const QString answer = QStringLiteral(
        "<kyl><auth error=\"100\"><login>joe</login><sid>S1D-0xDEAD</sid><pincount>3</pincount></auth></kyl>");
    peer.SetDefaultReply("/kylxmld", Reply::Envelope(answer));

    auto handler = MakeHandler({QStringLiteral("127.0.0.1")}, ProtocolHandler::WalletFlavour);
    QVERIFY(handler);
    m_level = 0;
    Receiver receiver(handler.get());
    const QString url = QStringLiteral("http://127.0.0.1:%1/kylxmld").arg(peer.Port(QStringLiteral("processing")));
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url,
                                             QStringLiteral("<kyl><auth><pin>1234</pin></auth></kyl>"),
                                             &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).text, answer);   // the caller gets the session id

    QVERIFY(AnyContains(m_log, QStringLiteral("/*** New request ***/\n")));
    QVERIFY(AnyContains(m_log, QStringLiteral("\n/*** End of request ***/\n")));
    QVERIFY(AnyContains(m_log, QStringLiteral("/*** Server response ***/")));
    QVERIFY(AnyContains(m_log, QStringLiteral("<sid>********</sid><pincount>3</pincount>")));
    QVERIFY(AnyContains(m_log, QStringLiteral("\n/*** End of server response ***/\n")));
    QVERIFY(!AnyContains(m_log, QStringLiteral("S1D-0xDEAD")));
}

void TransportSuite::maskSecrets_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");
    QTest::addRow("nothing secret") << QStringLiteral("<a><name>Связь</name><id>7</id></a>")
                                    << QStringLiteral("<a><name>Связь</name><id>7</id></a>");
    QTest::addRow("who the customer is")
        << QStringLiteral("<auth><login>9001234567</login><person><surname>Иванов</surname><name>Иван</name>"
                          "</person></auth>")
        << QStringLiteral("<auth><login>********</login><person>********</person></auth>");
    QTest::addRow("password") << QStringLiteral("<a><password>x&amp;y</password></a>")
                              << QStringLiteral("<a><password>********</password></a>");
    QTest::addRow("all names")
        << QStringLiteral("<pin>1</pin><oldpin>2</oldpin><tpin>3</tpin><sid>4</sid>"
                          "<template>5</template><templatefinance>6</templatefinance>")
        << QStringLiteral("<pin>********</pin><oldpin>********</oldpin><tpin>********</tpin>"
                          "<sid>********</sid><template>********</template>"
                          "<templatefinance>********</templatefinance>");
    QTest::addRow("attributes kept") << QStringLiteral("<sid kind=\"a\">abc</sid>")
                                     << QStringLiteral("<sid kind=\"a\">********</sid>");
    QTest::addRow("empty element stays empty") << QStringLiteral("<password></password><pin/>")
                                               << QStringLiteral("<password></password><pin/>");
    QTest::addRow("similar names untouched")
        << QStringLiteral("<pincount>3</pincount><sidebar>x</sidebar><templates>y</templates>")
        << QStringLiteral("<pincount>3</pincount><sidebar>x</sidebar><templates>y</templates>");
    QTest::addRow("cdata and lines") << QStringLiteral("<template><![CDATA[a<b]]>\nz</template>")
                                     << QStringLiteral("<template>********</template>");
    QTest::addRow("upper case") << QStringLiteral("<PIN>77</PIN>") << QStringLiteral("<PIN>********</PIN>");
    QTest::addRow("two of one kind") << QStringLiteral("<pin>1</pin>-<pin>2</pin>")
                                     << QStringLiteral("<pin>********</pin>-<pin>********</pin>");
    QTest::addRow("unclosed") << QStringLiteral("<pin>1") << QStringLiteral("<pin>1");
    QTest::addRow("payment data")
        << QStringLiteral("<payment><localid>5</localid><paydata>9031234567&#x9;Иванов</paydata></payment>"
                          "<item><provider>7</provider><account>40817810</account></item>")
        << QStringLiteral("<payment><localid>5</localid><paydata>********</paydata></payment>"
                          "<item><provider>7</provider><account>********</account></item>");
    // The opening tag ends at its first '>', wherever that is.
    QTest::addRow("attribute holding a tag") << QStringLiteral("<pin a=\"<sid>\">1</pin>")
                                             << QStringLiteral("<pin a=\"<sid>********</pin>");
    QTest::addRow("attribute holding a closing bracket") << QStringLiteral("<pin a=\"x>y\">1</pin>")
                                                         << QStringLiteral("<pin a=\"x>********</pin>");
    QTest::addRow("spaces in the closing tag") << QStringLiteral("<sid\n>s</sid \n>")
                                               << QStringLiteral("<sid\n>********</sid \n>");
    QTest::addRow("first closing tag ends it") << QStringLiteral("<pin>1</pin>2</pin>")
                                               << QStringLiteral("<pin>********</pin>2</pin>");
    QTest::addRow("outer element hides inner ones")
        << QStringLiteral("<template>a<pin>b</pin>c</template><pin>d</pin>")
        << QStringLiteral("<template>********</template><pin>********</pin>");
    QTest::addRow("inner element closes first") << QStringLiteral("<sid>x<pin>y</sid>z</pin>")
                                                << QStringLiteral("<sid>********</sid>z</pin>");
    QTest::addRow("closing before opening") << QStringLiteral("</pin><pin>1") << QStringLiteral("</pin><pin>1");
    QTest::addRow("unclosed before closed") << QStringLiteral("<pin>1<sid>2</sid><pin") << QStringLiteral("<pin>1<sid>********</sid><pin");
    QTest::addRow("self-closing and prefixed") << QStringLiteral("<pin/>x</pin><pinx>y</pin>")
                                               << QStringLiteral("<pin/>x</pin><pinx>y</pin>");
    QTest::addRow("account-like names untouched") << QStringLiteral("<accounted>100</accounted><accounts>2</accounts>")
                                                  << QStringLiteral("<accounted>100</accounted><accounts>2</accounts>");
}

void TransportSuite::maskSecrets()
{
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(ProtocolHandler::MaskSecrets(text), masked);
}

void TransportSuite::maskSecretsOfUnclosedFloods()
{
    // Texts that kept the old masking busy for minutes: every opening tag
    // unclosed, or its attributes never ended. A closed element at the very
    // end is still found.
    const QString tail = QStringLiteral("<pin>7</pin>");
    for (const QString &unit : {QStringLiteral("<pin>"), QStringLiteral("<pin a"), QStringLiteral("</pin <sid x=")}) {
        const QString flood = unit.repeated(1024 * 1024 / unit.size());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(ProtocolHandler::MaskSecrets(flood), flood);
        // Far above what a linear pass takes, far below the old minutes.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(unit));
    }
    QCOMPARE(ProtocolHandler::MaskSecrets(QStringLiteral("<pin a").repeated(1000) + QStringLiteral(">1</pin>")),
             QStringLiteral("<pin a").repeated(1000) + QStringLiteral(">********</pin>"));
    QCOMPARE(ProtocolHandler::MaskSecrets(QStringLiteral("<pin>").repeated(1000) + tail),
             QStringLiteral("<pin>********</pin>"));
}

void TransportSuite::dumpsOfBodies()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const Route route(peer);
    peer.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(3000, 'x');
    peer.SetImage(false, 1, png);
    // A megabyte of unclosed tags served as a picture.
    const QByteArray flood = QByteArray("<pin>").repeated(200 * 1024);
    peer.SetImage(false, 2, flood);

    auto handler = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    m_level = 0;
    Receiver receiver(handler.get(), true);
    QVERIFY(handler->RequestImage(false, &receiver, SLOT(OnReply()), 1));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).raw, png);
    // The picture is dumped as its size and type, its headers one a line.
    QVERIFY(AnyContains(m_log, QStringLiteral("Content-Type: image/png\n")));
    QVERIFY(AnyContains(m_log, QStringLiteral("[binary body: %1 bytes, image/png]").arg(png.size())));
    QVERIFY(!AnyContains(m_log, QStringLiteral("IHDR")));

    m_log.clear();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(handler->RequestImage(false, &receiver, SLOT(OnReply()), 2));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 2, kLongWait);
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(receiver.results.at(1).raw, flood);
    QVERIFY(AnyContains(m_log, QString::fromLatin1(flood)));

    // An envelope post: headers one a line, the encrypted body by its size.
    m_log.clear();
    Receiver reader(handler.get());
    RequestJob job = EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peer),
                                 QStringLiteral("<corvane><pin>4321</pin></corvane>"), &reader);
    job.request.setRawHeader("Content-Encoding", "gzip");
    QVERIFY(handler->SendRequest(job));
    QTRY_COMPARE_WITH_TIMEOUT(reader.results.size(), 1, kLongWait);
    QCOMPARE(reader.results.at(0).text, QStringLiteral("<corvane><pin>4321</pin></corvane>"));
    QVERIFY(AnyContains(m_log, QStringLiteral("Corv-Point: 7001\n")));
    QVERIFY(AnyContains(m_log, QStringLiteral("\n[binary body: %1 bytes, corvane/xml]").arg(job.body.size())));
    // The decoded reply is text, masked.
    QVERIFY(AnyContains(m_log, QStringLiteral("<corvane><pin>********</pin></corvane>")));
    QVERIFY(!AnyContains(m_log, QStringLiteral("4321")));
    for (const LogEntryContainer &e : std::as_const(m_log))
        QVERIFY2(!e.text.contains(QLatin1Char('\r')), qPrintable(e.text.left(200)));
}

// ---------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------

void TransportSuite::deleteWithRequestsInFlight()
{
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    Reply slow = Reply::Envelope(QStringLiteral("<corvane/>"));
    slow.delayMs = 5000;
    peer.SetDefaultReply("/fcgixmld", slow);

    auto handler = MakeHandler({QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")});
    QVERIFY(handler);
    Receiver receiver(handler.get());
    for (int i = 0; i < 3; ++i)
        QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), ProcessingUrl(QStringLiteral("127.0.0.1"), peer),
                                                 QStringLiteral("<corvane/>"), &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(peer.ReceivedCount(), 3, kLongWait);
    handler.reset();   // replies still open go with the network manager
    QTest::qWait(100);
    // No resend was attempted from a half-destroyed transport.
    QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
    QCOMPARE(peer.ReceivedCount(), 3);
}

namespace {

// A server of raw HTTP answers on 127.0.0.1 (over TLS with the test CA's
// certificate when asked), for what the test peer never sends: each request
// (its head, and its body by its length) gets the next scripted answer, or
// the fallback, or what the handler writes; the connection stays open unless
// the answer says to close it, so that it can be used again.
class RawServer : public QObject
{
public:
    struct Answer
    {
        QByteArray bytes;
        bool close = true;
        bool drop = false;   // close without an answer
    };
    QList<Answer> answers;
    Answer fallback;
    // When set, answers every request itself: the socket, the request.
    std::function<void(QTcpSocket *, const QByteArray &)> handler;
    int connections = 0;
    QList<QByteArray> requests;
    QList<QPointer<QTcpSocket>> sockets;   // in the order they connected

    bool Listen(const Pki *tls = nullptr)
    {
        if (tls) {
            auto *server = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            QFile certificate(tls->tlsCertificate);
            QFile key(tls->tlsPrivateKey);
            if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
                return false;
            configuration.setLocalCertificate(QSslCertificate(certificate.readAll()));
            configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(configuration);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        m_tls = tls != nullptr;
        if (!m_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
            return false;
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this]() {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                Serve(socket);
        });
        return true;
    }
    QUrl Url(const QString &path = QStringLiteral("/image.php")) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(m_server->serverPort())
                        .arg(path));
    }
    // Writes bytes on the last connection, then waits until they are on
    // their way (and closes it when asked).
    void Unasked(const QByteArray &bytes, bool close)
    {
        QTcpSocket *socket = sockets.isEmpty() ? nullptr : sockets.last().data();
        if (!socket)
            return;
        socket->write(bytes);
        socket->flush();
        const bool written = QTest::qWaitFor([socket]() { return socket->bytesToWrite() == 0; }, kLongWait);
        if (close && written)
            socket->disconnectFromHost();
    }

private:
    void Serve(QTcpSocket *socket)
    {
        ++connections;
        sockets.append(socket);
        auto *gathered = new QByteArray;
        connect(socket, &QObject::destroyed, this, [gathered]() { delete gathered; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, gathered]() {
            *gathered += socket->readAll();
            QByteArray request;
            while (TakeRequest(gathered, &request)) {
                requests.append(request);
                if (handler) {
                    handler(socket, request);
                    continue;
                }
                const Answer answer = answers.isEmpty() ? fallback : answers.takeFirst();
                if (answer.drop) {
                    socket->abort();
                    return;
                }
                socket->write(answer.bytes);
                if (answer.close) {
                    socket->disconnectFromHost();
                    return;
                }
            }
        });
    }

    QTcpServer *m_server = nullptr;
    bool m_tls = false;
};

} // namespace

// Replies the program's client reads as a strict HTTP/1.1 reader does:
// interim 1xx answers are skipped, an unasked-for protocol switch is refused,
// and what a strict reader refuses (a length it cannot take, a length beside
// chunks, a malformed chunk size, status or version, a NUL or a bare CR in
// the head) fails the reply and never becomes a body.
void TransportSuite::rawReplies_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("read");   // null: the reply fails
    QTest::addColumn<int>("status");
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    QTest::newRow("length") << ok + "Content-Length: 3\r\n\r\nabc" << QByteArray("abc") << 200;
    QTest::newRow("no reason") << QByteArray("HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc") << QByteArray("abc") << 200;
    QTest::newRow("100 skipped")
        << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 3\r\n\r\nabc" << QByteArray("abc") << 200;
    QTest::newRow("103 skipped, its headers too")
        << "HTTP/1.1 103 Early Hints\r\nX-Hint: yes\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok
               + "Content-Length: 3\r\n\r\nabc"
        << QByteArray("abc") << 200;
    QTest::newRow("101 refused")
        << "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: upgrade\r\n\r\n" + ok
               + "Content-Length: 3\r\n\r\nabc"
        << QByteArray() << 0;
    QTest::newRow("length with space before colon")
        << ok + "Content-Length : 3\r\n\r\nabcdef" << QByteArray() << 0;
    QTest::newRow("length with plus") << ok + "Content-Length: +3\r\n\r\nabcdef" << QByteArray() << 0;
    QTest::newRow("length with NUL") << ok + QByteArray("Content-Length: 3\0\r\n\r\nabcdef", 29) << QByteArray() << 0;
    QTest::newRow("lengths differ") << ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcdef" << QByteArray() << 0;
    QTest::newRow("chunked, gzip")
        << ok + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n" << QByteArray() << 0;
    QTest::newRow("chunks and a length")
        << ok + "Transfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        << QByteArray() << 0;
    QTest::newRow("chunk size 0x5") << ok + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"
                                    << QByteArray() << 0;
    QTest::newRow("chunk size +5") << ok + "Transfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n"
                                   << QByteArray() << 0;
    QTest::newRow("chunk size after a space") << ok + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n"
                                              << QByteArray() << 0;
    QTest::newRow("chunk size -0") << ok + "Transfer-Encoding: chunked\r\n\r\n-0\r\n\r\n" << QByteArray() << 0;
    // A bare LF may end a line (RFC 9112, 2.2): the chunk is read as sent.
    QTest::newRow("bare LF after chunk data")
        << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n" << QByteArray("hello") << 200;
    QTest::newRow("status +200") << QByteArray("HTTP/1.1 +200 OK\r\nContent-Length: 3\r\n\r\nabc") << QByteArray() << 0;
    QTest::newRow("version HTTP/1.x") << QByteArray("HTTP/1.x 200 OK\r\nContent-Length: 3\r\n\r\nabc") << QByteArray() << 0;
    QTest::newRow("NUL in the head") << ok + QByteArray("X-A: b\0c\r\nContent-Length: 3\r\n\r\nabc", 33)
                                     << QByteArray() << 0;
    QTest::newRow("bare CR in the head") << ok + "X-A: b\rc\r\nContent-Length: 3\r\n\r\nabc" << QByteArray() << 0;
}

void TransportSuite::rawReplies()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, read);
    QFETCH(int, status);
    RawServer server;
    QVERIFY(server.Listen());
    server.fallback.bytes = raw;
    CurlTransport transport;
    QNetworkRequest request(server.Url());
    request.setTransferTimeout(kLongWait);
    CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    const QByteArray body = reply->readAll();
    if (read.isNull()) {
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY2(body.isEmpty() || status == 0, body.constData());
    } else {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(body, read);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QVERIFY(!reply->hasRawHeader("X-Hint"));
    }
    QCOMPARE(server.requests.size(), 1);
}

// Requests to one host go over the connection the last one left open; a
// server that says "Connection: close" (or closes) gets a new one next time.
void TransportSuite::connectionsAreReused()
{
    RawServer server;
    QVERIFY(server.Listen());
    server.fallback.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    server.fallback.close = false;
    CurlTransport transport;
    auto get = [&]() {
        CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, QNetworkRequest(server.Url()),
                                          QByteArray());
        const bool finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, kLongWait);
        const QByteArray body = finished && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        delete reply;
        return body;
    };
    for (int i = 0; i < 5; ++i)
        QCOMPARE(get(), QByteArray("ok"));
    QCOMPARE(server.connections, 1);
    QCOMPARE(transport.ConnectionsOpened(), 1);
    for (const QByteArray &head : std::as_const(server.requests))
        QVERIFY2(!head.toLower().contains("connection: close"), head.constData());

    server.answers.append({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false, false});
    QCOMPARE(get(), QByteArray("ok"));
    QCOMPARE(get(), QByteArray("ok"));
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests.size(), 7);
}

// A connection the server drops without answering ends a request that
// changes something as closed (it rode a connection of its own, never a kept
// one): libcurl does not send it again on a new connection, since the server
// may have had it; whether it is sent again is the caller's road. A read
// that rode a kept connection the server dropped is sent again by libcurl on
// a new one, and answered.
void TransportSuite::resendOnReusedConnectionIsRefused_data()
{
    QTest::addColumn<bool>("change");
    QTest::newRow("a change") << true;
    QTest::newRow("a read") << false;
}

void TransportSuite::resendOnReusedConnectionIsRefused()
{
    QFETCH(bool, change);
    RawServer server;
    QVERIFY(server.Listen());
    server.fallback.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    server.fallback.close = false;
    CurlTransport transport;
    CurlReply *first = transport.Send(QNetworkAccessManager::GetOperation, QNetworkRequest(server.Url()), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), kLongWait);
    QCOMPARE(first->readAll(), QByteArray("ok"));
    server.answers.append({QByteArray(), false, true});
    QNetworkRequest request(server.Url());
    RequestRoads::Mark(request, change ? RequestRoad::Changes : RequestRoad::OnlyReads);
    CurlReply *second = transport.Send(QNetworkAccessManager::PostOperation, request, QByteArray("pay"));
    int sent = 0;
    connect(second, &QNetworkReply::requestSent, this, [&sent]() { ++sent; });
    QTRY_VERIFY_WITH_TIMEOUT(second->isFinished(), kLongWait);
    QCOMPARE(sent, 1);
    if (!change) {
        QCOMPARE(second->error(), QNetworkReply::NoError);
        QCOMPARE(second->readAll(), QByteArray("ok"));
        QCOMPARE(server.requests.size(), 3);
        QCOMPARE(server.connections, 2);
        return;
    }
    QCOMPARE(second->error(), QNetworkReply::RemoteHostClosedError);
    QTest::qWait(100);
    // On a connection of its own, dropped: nothing sent again.
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(server.connections, 2);
}

// Bytes that reach a kept connection while it idles are no answer to the
// next request that may ride it (one that only reads: the wallet's balance,
// the processing road's status query): neither an answer nobody asked for nor
// the "408 Request Timeout" a server writes before it closes an idle
// connection. The next request goes on a new connection and gets its own
// answer; nothing of it went on the old one, so that is no resend.
void TransportSuite::waitingBytesNeverAnswer_data()
{
    QTest::addColumn<int>("flavour");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("closing");
    for (const int flavour : {int(ProtocolHandler::CoreFlavour), int(ProtocolHandler::WalletFlavour)}) {
        for (const bool tls : {false, true}) {
            for (const bool closing : {false, true}) {
                QTest::addRow("%s, %s, %s", flavour == ProtocolHandler::CoreFlavour ? "processing" : "wallet",
                              tls ? "TLS" : "plain", closing ? "a 408 before a close" : "an answer nobody asked for")
                    << flavour << tls << closing;
            }
        }
    }
}

void TransportSuite::waitingBytesNeverAnswer()
{
    QFETCH(int, flavour);
    QFETCH(bool, tls);
    QFETCH(bool, closing);
    const bool wallet = flavour == ProtocolHandler::WalletFlavour;
    const QByteArray path = wallet ? QByteArray("/kylxmld") : QByteArray("/fcgixmld");
    TestPeer encoder;
    QVERIFY(encoder.LoadKeys(m_pki.agentPublicKey, m_pki.serverPrivateKey));
    // The server's envelope answers, on a connection it keeps.
    auto answer = [&](const QString &text) {
        Rendered rendered = encoder.Build(path, Reply::Envelope(text));
        rendered.headers.removeIf([](const QPair<QByteArray, QByteArray> &header) {
            return header.first.compare("Connection", Qt::CaseInsensitive) == 0;
        });
        return TestPeer::Serialize(rendered);
    };
    const QString first = QStringLiteral("<corvane><payment error=\"100\"><id>1</id></payment></corvane>");
    const QString second = QStringLiteral("<corvane><payment error=\"100\"><id>2</id></payment></corvane>");
    const QString unasked = QStringLiteral("<corvane><payment error=\"100\"><id>1</id></payment></corvane>");

    RawServer server;
    QVERIFY(server.Listen(tls ? &m_pki : nullptr));
    server.answers.append({answer(first), false, false});
    server.answers.append({answer(second), false, false});
    auto handler = MakeHandler({QStringLiteral("127.0.0.1")}, ProtocolHandler::Flavour(flavour));
    QVERIFY(handler);
    Receiver receiver(handler.get());
    const QString url = server.Url(QString::fromLatin1(path)).toString();
    QVERIFY(handler->SendRequest(Reading(EnvelopeJob(handler.get(), url, QStringLiteral("<corvane><one/></corvane>"), &receiver))));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).text, first);
    QCOMPARE(server.connections, 1);

    server.Unasked(closing ? QByteArray("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                           : answer(unasked),
                   closing);
    QTest::qWait(100);   // what was written reaches the workstation's end
    QVERIFY(handler->SendRequest(Reading(EnvelopeJob(handler.get(), url, QStringLiteral("<corvane><two/></corvane>"), &receiver))));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 2, kLongWait);
    QCOMPARE(receiver.results.at(1).error, QNetworkReply::NoError);
    QCOMPARE(receiver.results.at(1).text, second);
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(server.connections, 2);
    QVERIFY(!AnyContains(m_log, QStringLiteral("was resent")));
    // The connection the bytes waited on is closed, not kept for later.
    QTRY_VERIFY_WITH_TIMEOUT(!server.sockets.first(), kLongWait);
}

namespace {

// n lines made by `line` from their number, one after the other.
QByteArray Lines(int n, const std::function<QByteArray(int)> &line)
{
    QByteArray lines;
    for (int i = 0; i < n; ++i)
        lines += line(i);
    return lines;
}

} // namespace

// A reply's head is read within 64 KiB and 1,000 lines, its interim
// answers and its trailers counted with it: past either the reply fails
// with a text that says so, whatever the shape (many short lines, many
// names, one long line, trailers without end); a folded line or one without
// a colon is refused. A head at its bound is read.
void TransportSuite::headShapesWithinTheirBound_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("read");    // empty: the reply fails
    QTest::addColumn<QString>("failure");
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray length = "Content-Length: 2\r\n\r\nok";
    const QString tooManyLines = QStringLiteral("Reply head longer than 1000 lines");
    const QString tooLong = QStringLiteral("Reply head longer than 65536 bytes");
    // Status line, 997 fields, the length and the blank line: 1,000 lines.
    QTest::newRow("1,000 lines")
        << ok + Lines(997, [](int) { return QByteArray("a:b\r\n"); }) + length << QByteArray("ok") << QString();
    QTest::newRow("1,001 lines")
        << ok + Lines(998, [](int) { return QByteArray("a:b\r\n"); }) + length << QByteArray() << tooManyLines;
    QTest::newRow("50,000 short lines")
        << ok + Lines(50000, [](int) { return QByteArray("a:b\r\n"); }) + length << QByteArray() << tooManyLines;
    QTest::newRow("30,000 names")
        << ok + Lines(30000, [](int i) { return "a" + QByteArray::number(i) + ":b\r\n"; }) + length << QByteArray()
        << tooManyLines;
    // The status line (17 bytes), "X-F: " and its line end (7), the length
    // (19) and the blank line (2) around the filler: 65,536 in all.
    const QByteArray filler(65536 - 17 - 7 - 19 - 2, 'f');
    QTest::newRow("64 KiB") << ok + "X-F: " + filler + "\r\n" + length << QByteArray("ok") << QString();
    QTest::newRow("a byte more") << ok + "X-F: " + filler + "f\r\n" + length << QByteArray() << tooLong;
    QTest::newRow("a 1 MB line") << ok + "X-F: " + QByteArray(1024 * 1024, 'f') + "\r\n" + length << QByteArray()
                                 << tooLong;
    QTest::newRow("interim answers counted")
        << Lines(3, [](int) { return "HTTP/1.1 103 Early Hints\r\n" + Lines(400, [](int) { return QByteArray("Link: x\r\n"); }) + "\r\n"; })
               + ok + length
        << QByteArray() << tooManyLines;
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    QTest::newRow("trailers") << chunked + "X-T: 1\r\n\r\n" << QByteArray("abc") << QString();
    QTest::newRow("trailers past the bound")
        << chunked + Lines(100000, [](int) { return QByteArray("X-T: 1\r\n"); }) + "\r\n" << QByteArray()
        << QStringLiteral("Reply trailers past the head's bound: 1000 lines");
    QTest::newRow("folded transfer coding")
        << ok + "Transfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" << QByteArray()
        << QStringLiteral("Malformed reply head");
    QTest::newRow("folded field") << ok + "X-A: b\r\n\tc\r\n" + length << QByteArray() << QStringLiteral("Malformed reply head");
    QTest::newRow("line without a colon") << ok + "X-A\r\n" + length << QByteArray() << QStringLiteral("Header without colon");
}

void TransportSuite::headShapesWithinTheirBound()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, read);
    QFETCH(QString, failure);
    RawServer server;
    QVERIFY(server.Listen());
    server.fallback.bytes = raw;
    CurlTransport transport;
    QNetworkRequest request(server.Url());
    request.setTransferTimeout(kLongWait);
    CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    if (failure.isEmpty()) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), read);
    } else {
        QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
        QCOMPARE(reply->errorString(), failure);
        QVERIFY(reply->rawHeaderList().size() <= 2);
    }
}

// Every byte that arrives restarts the idle time-out, whole line or not: a
// head, a chunk extension or trailers trickled a byte at a time, each byte
// well within the time-out but the whole far past it, are read.
void TransportSuite::tricklingHeadKeepsItsTransfer_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("read");
    const QByteArray slow(80, 's');
    QTest::newRow("head") << "HTTP/1.1 200 OK\r\nX-Slow: " + slow + "\r\nContent-Length: 2\r\n\r\nok"
                          << QByteArray("ok");
    QTest::newRow("chunk extension") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + slow
                                            + "\r\nok\r\n0\r\n\r\n"
                                     << QByteArray("ok");
    QTest::newRow("trailers") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Slow: " + slow
                                     + "\r\n\r\n"
                              << QByteArray("ok");
}

void TransportSuite::tricklingHeadKeepsItsTransfer()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, read);
    constexpr int kIdle = 1000;
    constexpr int kByteEvery = 25;   // 100 bytes and more: 2.5 s and more in all
    RawServer server;
    QVERIFY(server.Listen());
    server.handler = [raw](QTcpSocket *socket, const QByteArray &) {
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, raw]() {
            if (*sent == raw.size()) {
                timer->stop();
                return;
            }
            socket->write(raw.constData() + *sent, 1);
            socket->flush();
            ++*sent;
        });
        timer->start(kByteEvery);
    };
    CurlTransport transport;
    QNetworkRequest request(server.Url());
    request.setTransferTimeout(kIdle);
    CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), read);
}

// A request given up while its host name is still being resolved (by a
// resolver that hangs) ends at once, whether it is aborted, reaches its
// deadline or goes with its transport: nothing waits for the resolver,
// which still hangs once the request has ended. Nothing was sent.
void TransportSuite::giveUpNeverWaitsForTheResolver_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("aborted") << 0;
    QTest::newRow("at its deadline") << 1;
    QTest::newRow("with its transport") << 2;
}

void TransportSuite::giveUpNeverWaitsForTheResolver()
{
    QFETCH(int, how);
    testresolver::SetHangBound(60000);
    auto release = qScopeGuard([] { testresolver::Release(); });
    // No hang of an earlier row is left to count.
    QTRY_COMPARE_WITH_TIMEOUT(testresolver::Hanging(), 0, kLongWait);
    const int asked = testresolver::Asked();
    auto transport = std::make_unique<CurlTransport>();
    QNetworkRequest request(QUrl(QStringLiteral("http://pay.hang.test:888/fcgixmld")));
    request.setTransferTimeout(kLongWait);
    QPointer<CurlReply> reply = transport->Send(QNetworkAccessManager::PostOperation, request, QByteArray("pay"));
    bool sent = false;
    connect(reply, &QNetworkReply::requestSent, this, [&sent]() { sent = true; });
    if (how == 1)
        ReplyCap::ApplyDeadline(reply, 300);
    QTRY_VERIFY_WITH_TIMEOUT(testresolver::Asked() > asked, kLongWait);
    QCOMPARE(testresolver::Hanging(), 1);
    switch (how) {
    case 0:
        reply->abort();
        break;
    case 1:
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
        break;
    default:
        transport.reset();
        QVERIFY(!reply);
        break;
    }
    // Ended while the resolver still hangs: nothing waited for it.
    QCOMPARE(testresolver::Hanging(), 1);
    if (reply) {
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    }
    QVERIFY(!sent);
}

namespace {

// A forward proxy on 127.0.0.1, as the site's: a plain request is answered
// "proxy" by the proxy itself; CONNECT opens a tunnel to 127.0.0.1 at the
// port asked for. `asked` keeps the first line of each request.
class ForwardProxy : public QObject
{
public:
    QList<QByteArray> asked;

    bool Listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                Serve(client);
        });
        return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    }
    quint16 Port() const { return m_server.serverPort(); }

private:
    void Serve(QTcpSocket *client)
    {
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        auto gathered = std::make_shared<QByteArray>();
        auto upstream = std::make_shared<QPointer<QTcpSocket>>();
        connect(client, &QTcpSocket::readyRead, this, [this, client, gathered, upstream]() {
            if (*upstream) {
                (*upstream)->write(client->readAll());
                return;
            }
            *gathered += client->readAll();
            const qsizetype end = gathered->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray line = gathered->left(gathered->indexOf("\r\n"));
            asked.append(line);
            if (!line.startsWith("CONNECT ")) {
                client->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
                client->disconnectFromHost();
                return;
            }
            const QByteArray target = line.split(' ').value(1);
            auto *tunnel = new QTcpSocket(client);
            *upstream = tunnel;
            connect(tunnel, &QTcpSocket::connected, client,
                    [client]() { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
            connect(tunnel, &QTcpSocket::readyRead, client, [client, tunnel]() { client->write(tunnel->readAll()); });
            connect(tunnel, &QTcpSocket::disconnected, client, [client]() { client->disconnectFromHost(); });
            tunnel->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")),
                                  target.mid(target.lastIndexOf(':') + 1).toUShort());
        });
    }

    QTcpServer m_server;
};

} // namespace

// Only the installation settings route a request: a proxy variable of the
// process environment never sends one through a proxy the site did not name
// (neither libcurl's reading of it nor Qt's system proxy configuration),
// nor takes the site's proxy away (NO_PROXY). The server is named as a
// host of its own (testresolver.h), since the local machine never goes
// through a proxy.
void TransportSuite::environmentNeverRoutes_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("siteProxy");
    const struct
    {
        const char *name;
        bool tls;
    } variables[] = {{"http_proxy", false}, {"HTTP_PROXY", false}, {"https_proxy", true}, {"HTTPS_PROXY", true},
                     {"ALL_PROXY", false},  {"all_proxy", true},   {"NO_PROXY", false},   {"no_proxy", true}};
    for (const auto &variable : variables) {
        for (const bool site : {false, true})
            QTest::addRow("%s, %s", variable.name, site ? "the site's proxy" : "direct")
                << QByteArray(variable.name) << variable.tls << site;
    }
}

void TransportSuite::environmentNeverRoutes()
{
    QFETCH(QByteArray, variable);
    QFETCH(bool, tls);
    QFETCH(bool, siteProxy);
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const QByteArray picture = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, 'p');
    peer.SetImage(false, 17, picture);
    QTcpServer trap;
    QVERIFY(trap.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    int trapped = 0;
    connect(&trap, &QTcpServer::newConnection, this, [&]() {
        while (QTcpSocket *socket = trap.nextPendingConnection()) {
            ++trapped;
            socket->abort();
            socket->deleteLater();
        }
    });
    ForwardProxy site;
    QVERIFY(site.Listen());

    // A process starts with Qt asking the system's proxy configuration; the
    // site's proxy, once set from the settings, replaces it.
    const bool systemBefore = QNetworkProxyFactory::usesSystemConfiguration();
    const QNetworkProxy applicationBefore = QNetworkProxy::applicationProxy();
    auto restore = qScopeGuard([&]() {
        qunsetenv(variable.constData());
        if (systemBefore)
            QNetworkProxyFactory::setUseSystemConfiguration(true);
        else
            QNetworkProxy::setApplicationProxy(applicationBefore);
    });
    if (siteProxy)
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), site.Port()));
    else
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    qputenv(variable.constData(), variable.toLower() == "no_proxy" ? QByteArray("*")
                                                                  : "http://127.0.0.1:" + QByteArray::number(trap.serverPort()));

    CurlTransport transport;
    const QString listener = tls ? QStringLiteral("key") : QStringLiteral("image");
    QNetworkRequest request(QUrl(QStringLiteral("%1://peer.loop.test:%2/image.php?provider=17")
                                     .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                                     .arg(peer.Port(listener))));
    request.setTransferTimeout(kLongWait);
    CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    QCOMPARE(trapped, 0);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    if (siteProxy && !tls) {
        QCOMPARE(site.asked.size(), 1);
        QVERIFY2(site.asked.first().startsWith("GET http://peer.loop.test:"), site.asked.first().constData());
        QCOMPARE(reply->readAll(), QByteArray("proxy"));
        QCOMPARE(peer.ReceivedCount(), 0);
        return;
    }
    QCOMPARE(reply->readAll(), picture);
    QCOMPARE(peer.ReceivedCount(), 1);
    if (siteProxy) {
        QCOMPARE(site.asked.size(), 1);
        QVERIFY2(site.asked.first().startsWith("CONNECT peer.loop.test:"), site.asked.first().constData());
    } else {
        QCOMPARE(site.asked.size(), 0);
    }
}

// libcurl writes every TLS secret to the file SSLKEYLOGFILE names when the
// process starts with it set. A process started so (this test, run again)
// sends a wallet request and a key upload over TLS, and no such file is
// ever made.
void TransportSuite::tlsSecretsNeverWrittenOut()
{
    const QByteArray child = qgetenv("KESTRUM_KEYLOG_CHILD");
    if (child.isEmpty()) {
        const QString keylog = m_dir->filePath(QStringLiteral("keys.log"));
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSLKEYLOGFILE"), keylog);
        environment.insert(QStringLiteral("KESTRUM_KEYLOG_CHILD"), keylog);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("tlsSecretsNeverWrittenOut")});
        QVERIFY(process.waitForFinished(120000));
        const QByteArray output = process.readAll();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TransportSuite::tlsSecretsNeverWrittenOut()"), output.constData());
        QVERIFY(!QFile::exists(keylog));
        return;
    }

    const QString keylog = QString::fromLocal8Bit(child);
    TestPeer peer;
    QVERIFY(StartPeer(&peer, QStringLiteral("127.0.0.1")));
    const QString answer = QStringLiteral("<kyl><auth error=\"100\"><sid>S1D</sid></auth></kyl>");
    peer.SetDefaultReply("/kylxmld", Reply::Envelope(answer));
    auto wallet = MakeHandler({QStringLiteral("127.0.0.1")}, ProtocolHandler::WalletFlavour);
    QVERIFY(wallet);
    Receiver walletReceiver(wallet.get());
    const QString url = QStringLiteral("https://127.0.0.1:%1/kylxmld").arg(peer.Port(QStringLiteral("key")));
    QVERIFY(wallet->SendRequest(EnvelopeJob(wallet.get(), url, QStringLiteral("<kyl><auth/></kyl>"), &walletReceiver)));
    QTRY_COMPARE_WITH_TIMEOUT(walletReceiver.results.size(), 1, kLongWait);
    QCOMPARE(walletReceiver.results.at(0).text, answer);

    const Route route(peer);
    auto core = MakeHandler({QStringLiteral("127.0.0.1")});
    QVERIFY(core);
    const QString keyFile = m_dir->filePath(QStringLiteral("agent_public.pem"));
    QVERIFY(QFile::copy(m_pki.agentPublicKey, keyFile));
    Receiver keyReceiver(core.get(), true);
    QVERIFY(core->LoadKeyToServer(keyFile, QStringLiteral("7001"), QStringLiteral("agent"), QStringLiteral("R3G"),
                                  &keyReceiver, SLOT(OnReply())));
    QTRY_COMPARE_WITH_TIMEOUT(keyReceiver.results.size(), 1, kLongWait);
    QCOMPARE(keyReceiver.results.at(0).error, QNetworkReply::NoError);
    QCOMPARE(keyReceiver.results.at(0).url.scheme(), QStringLiteral("https"));

    QVERIFY(!QFile::exists(keylog));
}

// A certificate that fails says what failed, in the certificate error and
// in the reply's error text; one without a subject alternative name is
// refused even though its common name is the host's.
void TransportSuite::certificateFailuresSayWhatFailed_data()
{
    QTest::addColumn<QByteArray>("extensions");   // empty: the test CA's usual certificate
    QTest::addColumn<int>("days");
    QTest::addColumn<bool>("otherCa");
    QTest::addColumn<int>("sslError");
    QTest::addColumn<QString>("told");
    const QByteArray server = "basicConstraints = critical,CA:FALSE\n"
                              "keyUsage = critical,digitalSignature,keyAgreement\n"
                              "extendedKeyUsage = serverAuth\n";
    QTest::newRow("no subject alternative name") << server << 3 << false << int(QSslError::HostNameMismatch)
                                                 << QStringLiteral("IP address mismatch");
    QTest::newRow("another host's names") << server + "subjectAltName = DNS:elsewhere.test, IP:127.0.0.99\n" << 3
                                          << false << int(QSslError::HostNameMismatch)
                                          << QStringLiteral("IP address mismatch");
    QTest::newRow("expired") << server + "subjectAltName = IP:127.0.0.1\n" << -1 << false
                             << int(QSslError::CertificateExpired) << QStringLiteral("certificate has expired");
    QTest::newRow("unknown authority") << QByteArray() << 0 << true << int(QSslError::UnableToGetLocalIssuerCertificate)
                                       << QStringLiteral("unable to get local issuer certificate");
}

void TransportSuite::certificateFailuresSayWhatFailed()
{
    QFETCH(QByteArray, extensions);
    QFETCH(int, days);
    QFETCH(bool, otherCa);
    QFETCH(int, sslError);
    QFETCH(QString, told);
    Pki keys = otherCa ? m_otherPki : m_pki;
    if (!extensions.isEmpty()) {
        keys.tlsCertificate = m_dir->filePath(QStringLiteral("server.pem"));
        QString error;
        QVERIFY2(MakeServerCertificate(m_pki, keys.tlsCertificate, extensions, days, &error), qPrintable(error));
    }
    RawServer server;
    QVERIFY(server.Listen(&keys));
    server.fallback.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    CurlTransport transport;
    QNetworkRequest request(server.Url());
    request.setTransferTimeout(kLongWait);
    CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    QList<QSslError> errors;
    connect(reply, &QNetworkReply::sslErrors, this, [&errors](const QList<QSslError> &e) { errors += e; });
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    QVERIFY2(reply->errorString().contains(told), qPrintable(reply->errorString()));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(int(errors.first().error()), sslError);
    QCOMPARE(server.requests.size(), 0);
}

// A proxy that refuses the tunnel says so: its answer's code is in the
// reply's error text.
void TransportSuite::proxyRefusalSaysSo()
{
    RawServer proxy;
    QVERIFY(proxy.Listen());
    proxy.fallback.bytes = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"k\"\r\n"
                           "Content-Length: 0\r\n\r\n";
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                                     quint16(proxy.Url().port())));
    auto restore = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });
    CurlTransport transport;
    QNetworkRequest request(QUrl(QStringLiteral("https://wallet.invalid:444/kylxmld")));
    request.setTransferTimeout(kLongWait);
    CurlReply *reply = transport.Send(QNetworkAccessManager::PostOperation, request, QByteArray("pay"));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    QCOMPARE(reply->error(), QNetworkReply::ProxyAuthenticationRequiredError);
    QVERIFY2(reply->errorString().contains(QLatin1String("407")), qPrintable(reply->errorString()));
    QCOMPARE(proxy.requests.size(), 1);
    QVERIFY(proxy.requests.first().startsWith("CONNECT wallet.invalid:444 "));
}

// A request that fails is logged with what failed, as the transport says
// it: a head line of a megabyte, a proxy that asks for credentials.
void TransportSuite::failuresLoggedWithWhatFailed_data()
{
    QTest::addColumn<bool>("throughProxy");
    QTest::addColumn<QString>("logged");
    QTest::newRow("a 1 MB head line") << false
                                      << QStringLiteral("Request to [127.0.0.1] failed: Reply head longer than 65536 bytes");
    QTest::newRow("407 from the proxy")
        << true << QStringLiteral("Request to [wallet.invalid] failed: CONNECT tunnel failed, response 407");
}

void TransportSuite::failuresLoggedWithWhatFailed()
{
    QFETCH(bool, throughProxy);
    QFETCH(QString, logged);
    RawServer server;
    QVERIFY(server.Listen());
    server.fallback.bytes = throughProxy ? QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                      "Proxy-Authenticate: Basic realm=\"k\"\r\nContent-Length: 0\r\n\r\n")
                                         : "HTTP/1.1 200 OK\r\nX-F: " + QByteArray(1024 * 1024, 'f') + "\r\n\r\n";
    const QString host = throughProxy ? QStringLiteral("wallet.invalid") : QStringLiteral("127.0.0.1");
    const QString url = throughProxy ? QStringLiteral("https://wallet.invalid:444/kylxmld")
                                     : server.Url(QStringLiteral("/kylxmld")).toString();
    if (throughProxy)
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                                         quint16(server.Url().port())));
    auto restore = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });
    auto handler = MakeHandler({host}, ProtocolHandler::WalletFlavour);
    QVERIFY(handler);
    Receiver receiver(handler.get());
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, QStringLiteral("<kyl><auth/></kyl>"), &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QVERIFY(receiver.results.at(0).error != QNetworkReply::NoError);
    QCOMPARE(CountEqual(m_log, 1, logged), 1);
    QVERIFY(!AnyContains(m_log, QStringLiteral("Out of memory")));
    QVERIFY(!AnyContains(m_log, QStringLiteral("Failure when receiving data")));
}

QTEST_GUILESS_MAIN(TransportSuite)
#include "tst_transport.moc"
