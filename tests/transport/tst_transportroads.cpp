// What decides a request's road in the transport, whatever the network, the
// server or the launcher do: which connection a request rides (a request that
// changes something never rides a kept one, which may be dead without a
// word), which transfer codings are taken (none but chunks), which ports the
// servers are reached on (the installation's, never the environment's), and
// the TLS floor (the transport's own, whatever an OpenSSL configuration file
// says).
//
// The suite starts as the program does (ProcessEnvironment::Prepare first,
// see main at the end).

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "codings.h"
#include "common/curltransport.h"
#include "common/processenvironment.h"
#include "common/requestroads.h"
#include "common/serverendpoints.h"
#include "peerpki.h"
#include "peerroute.h"
#include "protocolhandler.h"
#include "requestframing.h"
#include "testpeer.h"

using namespace peer;

namespace {

constexpr int kLongWait = 30000;
// The child runs of the TLS floor: "program" starts as the program does,
// "config-loaded" has OpenSSL read OPENSSL_CONF before anything else.
constexpr char kTlsChildVariable[] = "KESTRUM_TLS_FLOOR_CHILD";

// A server that keeps its connections: every request (its head, and its body
// by its length) is recorded with the number of the connection it came on
// (0 for the first), and answered with what `answer` gives, on the same
// connection. A connection named in `closeOnNext` is closed unanswered when
// its next request arrives, as a server closing its idle connection just as
// the request leaves does.
class KeepAliveServer : public QObject
{
public:
    struct Request
    {
        int connection = 0;
        QByteArray head;
        bool answered = false;
    };
    QList<Request> requests;
    std::function<QByteArray(const Request &)> answer;
    QSet<int> closeOnNext;

    bool Listen() { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0); }
    quint16 Port() const { return m_server.serverPort(); }
    int Connections() const { return int(m_sockets.size()); }
    // Whether the connection is closed (by either end).
    bool Closed(int connection) const { return connection < m_sockets.size() && !m_sockets.at(connection); }
    int Answered() const
    {
        return int(std::count_if(requests.cbegin(), requests.cend(), [](const Request &r) { return r.answered; }));
    }

    KeepAliveServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                Serve(socket);
        });
    }

private:
    void Serve(QTcpSocket *socket)
    {
        const int number = int(m_sockets.size());
        m_sockets.append(socket);
        auto gathered = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, gathered, number]() {
            *gathered += socket->readAll();
            QByteArray whole;
            while (TakeRequest(gathered.get(), &whole)) {
                Request request;
                request.connection = number;
                request.head = whole.left(whole.indexOf("\r\n\r\n"));
                if (closeOnNext.remove(number)) {
                    requests.append(request);
                    socket->disconnectFromHost();
                    return;
                }
                request.answered = true;
                requests.append(request);
                socket->write(answer ? answer(request) : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
            }
        });
    }

    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_sockets;
};

// A relay in front of a server, as a NAT or a firewall on the way is: each
// connection made to it is carried to the server. Forget() makes it forget
// every connection it carries: from then on their bytes go nowhere, in
// either direction, and neither end hears of it. Connections made later are
// carried again.
class Relay : public QObject
{
public:
    bool Listen(quint16 upstream)
    {
        m_upstream = upstream;
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                Carry(client);
        });
        return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    }
    quint16 Port() const { return m_server.serverPort(); }
    int Connections() const { return m_connections; }
    void Forget()
    {
        for (const auto &forgotten : std::as_const(m_carried))
            *forgotten = true;
        m_carried.clear();
    }

private:
    void Carry(QTcpSocket *client)
    {
        ++m_connections;
        auto forgotten = std::make_shared<bool>(false);
        m_carried.append(forgotten);
        auto *server = new QTcpSocket(client);
        auto pending = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [client, server, pending, forgotten]() {
            const QByteArray bytes = client->readAll();
            if (*forgotten)
                return;
            if (server->state() == QAbstractSocket::ConnectedState)
                server->write(bytes);
            else
                *pending += bytes;
        });
        connect(server, &QTcpSocket::connected, server, [server, pending]() {
            server->write(*pending);
            pending->clear();
        });
        connect(server, &QTcpSocket::readyRead, client, [client, server, forgotten]() {
            const QByteArray bytes = server->readAll();
            if (!*forgotten)
                client->write(bytes);
        });
        connect(server, &QTcpSocket::disconnected, client, [client, forgotten]() {
            if (!*forgotten)
                client->disconnectFromHost();
        });
        server->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), m_upstream);
    }

    QTcpServer m_server;
    quint16 m_upstream = 0;
    int m_connections = 0;
    QList<std::shared_ptr<bool>> m_carried;
};

// Reads each reply it is handed, as the program's reply slots do.
class Receiver : public QObject
{
    Q_OBJECT

public:
    explicit Receiver(ProtocolHandler *handler) : m_handler(handler) {}
    struct Result
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString text;
    };
    QList<Result> results;

public slots:
    void OnReply()
    {
        auto *reply = qobject_cast<QNetworkReply *>(sender());
        Result result;
        result.error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        result.text = m_handler->ReadResponse(reply);
        results.append(result);
    }

private:
    ProtocolHandler *m_handler;
};

bool WriteText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

class TransportRoadsSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void connectionByRoad_data();
    void connectionByRoad();
    void keptConnectionDeadWithoutAWord_data();
    void keptConnectionDeadWithoutAWord();
    void transferCodings_data();
    void transferCodings();
    void environmentNeverMovesAPort_data();
    void environmentNeverMovesAPort();
    void tlsFloorWhateverOpensslConfSays_data();
    void tlsFloorWhateverOpensslConfSays();

private:
    std::unique_ptr<ProtocolHandler> MakeHandler(ProtocolHandler::Flavour flavour, const QStringList &hosts);
    // An envelope request to `url` on the given road (-1: no mark).
    RequestJob EnvelopeJob(ProtocolHandler *handler, const QString &url, int road, QObject *receiver);
    // The envelope answer of a server keeping its connection.
    QByteArray EnvelopeAnswer(const QByteArray &path, const QString &text);
    // The TLS floor as a child run sees it (see tlsFloorWhateverOpensslConfSays).
    void CheckTlsFloor(const QString &mode);

    QTemporaryDir m_pkiDir;
    Pki m_pki;
    int m_level = 2;
    TestPeer m_encoder;
};

void TransportRoadsSuite::initTestCase()
{
    QVERIFY(m_pkiDir.isValid());
    QString error;
    QVERIFY2(MakePki(m_pkiDir.path(), &m_pki, &error), qPrintable(error));
    QVERIFY2(m_encoder.LoadKeys(m_pki.agentPublicKey, m_pki.serverPrivateKey, QByteArray(), &error), qPrintable(error));
}

std::unique_ptr<ProtocolHandler> TransportRoadsSuite::MakeHandler(ProtocolHandler::Flavour flavour,
                                                                  const QStringList &hosts)
{
    auto handler = std::make_unique<ProtocolHandler>(flavour);
    if (!handler->Init(nullptr, &m_level, hosts, QString::fromUtf8(m_pki.agentPassphrase))
        || !handler->LoadAgentPrivateKey(m_pki.agentPrivateKey) || !handler->LoadServerPublicKey(m_pki.serverPublicKey))
        return nullptr;
    handler->SetServerHost(hosts.value(0));
    return handler;
}

RequestJob TransportRoadsSuite::EnvelopeJob(ProtocolHandler *handler, const QString &url, int road, QObject *receiver)
{
    SignedRequest s;
    for (int attempt = 0; attempt < 6 && s.body.isEmpty(); ++attempt)
        s = handler->PrepareRequest(QStringLiteral("7001"), QStringLiteral("<corvane><asked/></corvane>"));
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    request.setRawHeader("Corv-Point", s.point.toLatin1());
    request.setRawHeader("Corv-Sign", s.sign.toLatin1());
    request.setRawHeader("Corv-Kod", s.code.toLatin1());
    if (road >= 0)
        RequestRoads::Mark(request, RequestRoad(road));
    RequestJob job;
    job.receiver = receiver;
    job.member = SLOT(OnReply());
    job.method = 1;
    job.request = request;
    job.body = s.body;
    return job;
}

QByteArray TransportRoadsSuite::EnvelopeAnswer(const QByteArray &path, const QString &text)
{
    Rendered rendered = m_encoder.Build(path, Reply::Envelope(text));
    rendered.headers.removeIf([](const QPair<QByteArray, QByteArray> &header) {
        return header.first.compare("Connection", Qt::CaseInsensitive) == 0;
    });
    return TestPeer::Serialize(rendered);
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

// The road mark, read in the transport, decides the connection: a request
// that only reads (a GET, a POST marked so) rides the connection an earlier
// read left open; a request that changes something (a POST without a mark,
// a payment batch, anything marked as a change, a mark the program does not
// know) goes on a connection of its own, which the workstation closes once
// its answer is in. The kept connection stays kept.
void TransportRoadsSuite::connectionByRoad_data()
{
    QTest::addColumn<bool>("get");
    QTest::addColumn<int>("road");   // -1: no mark
    QTest::addColumn<bool>("rides");
    QTest::newRow("GET") << true << -1 << true;
    QTest::newRow("POST") << false << -1 << false;
    QTest::newRow("POST that only reads") << false << int(RequestRoad::OnlyReads) << true;
    QTest::newRow("payment batch") << false << int(RequestRoad::ChangesRepeatSafe) << false;
    QTest::newRow("POST that changes") << false << int(RequestRoad::Changes) << false;
    QTest::newRow("GET marked as a change") << true << int(RequestRoad::Changes) << false;
    QTest::newRow("a mark not known") << false << 7 << false;
}

void TransportRoadsSuite::connectionByRoad()
{
    QFETCH(bool, get);
    QFETCH(int, road);
    QFETCH(bool, rides);
    KeepAliveServer server;
    QVERIFY(server.Listen());
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/fcgixmld").arg(server.Port()));
    CurlTransport transport;
    auto send = [&](bool asGet, int mark) {
        QNetworkRequest request(url);
        request.setTransferTimeout(kLongWait);
        if (mark >= 0)
            request.setAttribute(kRequestRoadAttribute, mark);
        CurlReply *reply = transport.Send(asGet ? QNetworkAccessManager::GetOperation
                                                : QNetworkAccessManager::PostOperation,
                                          request, QByteArray("body"));
        const bool finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, kLongWait);
        const QByteArray body = finished && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        delete reply;
        return body;
    };
    // A read leaves its connection open for the next.
    QCOMPARE(send(true, -1), QByteArray("ok"));
    QCOMPARE(server.Connections(), 1);

    QCOMPARE(send(get, road), QByteArray("ok"));
    QCOMPARE(send(get, road), QByteArray("ok"));
    QCOMPARE(server.requests.size(), 3);
    if (rides) {
        QCOMPARE(server.Connections(), 1);
        QCOMPARE(transport.ConnectionsOpened(), 1);
        return;
    }
    QCOMPARE(server.Connections(), 3);
    QCOMPARE(transport.ConnectionsOpened(), 3);
    QCOMPARE(server.requests.at(1).connection, 1);
    QCOMPARE(server.requests.at(2).connection, 2);
    // Each change's connection is closed by the workstation once answered;
    // the read's stays.
    QTRY_VERIFY_WITH_TIMEOUT(server.Closed(1) && server.Closed(2), kLongWait);
    QVERIFY(!server.Closed(0));
}

// A kept connection dead without a word: a relay on the way (a NAT, a
// firewall) forgot it, or the server closes it just as the next request
// leaves. A payment batch and a wallet change never ride it: each goes on a
// new connection and reaches the server once, answered. A balance may ride
// it: when the relay forgot it, the balance ends at its idle time-out having
// reached nobody, as a read that may go again; when the server closes it,
// libcurl sends the balance again on a new connection and it is answered.
void TransportRoadsSuite::keptConnectionDeadWithoutAWord_data()
{
    QTest::addColumn<bool>("relay");   // false: the server closes it as the request leaves
    QTest::addColumn<int>("flavour");
    QTest::addColumn<int>("road");
    const struct
    {
        const char *name;
        int flavour;
        int road;
    } requests[] = {{"payment batch", ProtocolHandler::CoreFlavour, int(RequestRoad::ChangesRepeatSafe)},
                    {"wallet change", ProtocolHandler::WalletFlavour, -1},
                    {"balance", ProtocolHandler::WalletFlavour, int(RequestRoad::OnlyReads)}};
    for (const bool relay : {true, false}) {
        for (const auto &request : requests) {
            QTest::addRow("%s, %s", request.name,
                          relay ? "the relay forgot the connection" : "the server closes it as the request leaves")
                << relay << request.flavour << request.road;
        }
    }
}

void TransportRoadsSuite::keptConnectionDeadWithoutAWord()
{
    QFETCH(bool, relay);
    QFETCH(int, flavour);
    QFETCH(int, road);
    const bool wallet = flavour == ProtocolHandler::WalletFlavour;
    const QByteArray path = wallet ? QByteArray("/kylxmld") : QByteArray("/fcgixmld");
    KeepAliveServer server;
    QVERIFY(server.Listen());
    int answered = 0;
    server.answer = [&](const KeepAliveServer::Request &) {
        return EnvelopeAnswer(path, QStringLiteral("<corvane><answer n=\"%1\"/></corvane>").arg(answered++));
    };
    Relay way;
    QVERIFY(way.Listen(server.Port()));
    const QString url = QStringLiteral("http://127.0.0.1:%1%2")
                            .arg(relay ? way.Port() : server.Port())
                            .arg(QString::fromLatin1(path));

    auto handler = MakeHandler(ProtocolHandler::Flavour(flavour), {QStringLiteral("127.0.0.1")});
    QVERIFY(handler);
    constexpr int kIdle = 1500;
    handler->SetTransferTimeout(kIdle);
    Receiver receiver(handler.get());

    // A balance first: its connection is kept.
    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, int(RequestRoad::OnlyReads), &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, kLongWait);
    QCOMPARE(receiver.results.at(0).text, QStringLiteral("<corvane><answer n=\"0\"/></corvane>"));
    QCOMPARE(server.Connections(), 1);

    if (relay)
        way.Forget();
    else
        server.closeOnNext.insert(0);

    QVERIFY(handler->SendRequest(EnvelopeJob(handler.get(), url, road, &receiver)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 2, kLongWait);
    const Receiver::Result &result = receiver.results.at(1);

    if (road != int(RequestRoad::OnlyReads)) {
        // A connection of its own: the server has it once, and answered it.
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.text, QStringLiteral("<corvane><answer n=\"1\"/></corvane>"));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.requests.at(1).connection, 1);
        QVERIFY(server.requests.at(1).answered);
        QCOMPARE(server.Connections(), 2);
        if (relay)
            QCOMPARE(way.Connections(), 2);
        // Closed once answered: nothing else rides it.
        QTRY_VERIFY_WITH_TIMEOUT(server.Closed(1), kLongWait);
        return;
    }
    if (relay) {
        // It rode the forgotten connection and reached nobody.
        QVERIFY(result.error != QNetworkReply::NoError);
        QVERIFY(result.text.isEmpty());
        QCOMPARE(way.Connections(), 1);
        QCOMPARE(server.requests.size(), 1);
        return;
    }
    // The server closed the kept connection on it; libcurl sent it again on
    // a new one, where it was answered.
    QCOMPARE(result.error, QNetworkReply::NoError);
    QCOMPARE(result.text, QStringLiteral("<corvane><answer n=\"1\"/></corvane>"));
    QCOMPARE(server.requests.size(), 3);
    QCOMPARE(server.requests.at(1).connection, 0);
    QVERIFY(!server.requests.at(1).answered);
    QCOMPARE(server.requests.at(2).connection, 1);
    QVERIFY(server.requests.at(2).answered);
}

// ---------------------------------------------------------------------------
// Transfer codings
// ---------------------------------------------------------------------------

// A transfer coding other than "chunked", alone and once, is refused as the
// head is read: no byte of the body reaches the reply, and nothing is
// inflated (the bodies are 8 MiB of zeros compressed to a few kilobytes). A
// content coding is never undone: its bytes are read as sent.
void TransportRoadsSuite::transferCodings_data()
{
    QTest::addColumn<QByteArray>("head");      // the fields after the status line
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("refused");      // empty: the body is read
    QTest::addColumn<QByteArray>("read");
    const QByteArray zeros(8 * 1024 * 1024, '\0');
    const auto chunk = [](const QByteArray &bytes) {
        return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n0\r\n\r\n";
    };
    for (const QByteArray &coding : kCompressedCodings) {
        const QByteArray coded = Encoded(coding, zeros);
        QTest::addRow("%s", coding.constData())
            << "Transfer-Encoding: " + coding + "\r\n" << coded << QStringLiteral("Transfer coding refused: ") + coding
            << QByteArray();
        QTest::addRow("%s under the chunks", coding.constData())
            << "Transfer-Encoding: " + coding + ", chunked\r\n" << chunk(coded)
            << QStringLiteral("Transfer coding refused: %1, chunked").arg(QString::fromLatin1(coding)) << QByteArray();
        QTest::addRow("%s on a line of its own", coding.constData())
            << "Transfer-Encoding: chunked\r\nTransfer-Encoding: " + coding + "\r\n" << chunk(coded)
            << QStringLiteral("Transfer coding refused: chunked, %1").arg(QString::fromLatin1(coding)) << QByteArray();
    }
    QTest::newRow("chunks twice") << QByteArray("Transfer-Encoding: chunked, chunked\r\n") << chunk("abc")
                                  << QStringLiteral("Transfer coding refused: chunked, chunked") << QByteArray();
    QTest::newRow("identity") << QByteArray("Transfer-Encoding: identity\r\n") << QByteArray("abc")
                              << QStringLiteral("Transfer coding refused: identity") << QByteArray();
    QTest::newRow("empty") << QByteArray("Transfer-Encoding:\r\n") << QByteArray("abc")
                           << QStringLiteral("Transfer coding refused: ") << QByteArray();
    QTest::newRow("chunked") << QByteArray("Transfer-Encoding: chunked\r\n") << chunk("abc") << QString()
                             << QByteArray("abc");
    QTest::newRow("Chunked") << QByteArray("Transfer-Encoding: Chunked\r\n") << chunk("abc") << QString()
                             << QByteArray("abc");
    const QByteArray gzip = Encoded("gzip", "content coded");
    QTest::newRow("content coding kept as sent")
        << QByteArray("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") << chunk(gzip) << QString() << gzip;
}

void TransportRoadsSuite::transferCodings()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(QString, refused);
    QFETCH(QByteArray, read);
    QVERIFY(!body.isEmpty());
    KeepAliveServer server;
    QVERIFY(server.Listen());
    server.answer = [&](const KeepAliveServer::Request &) { return "HTTP/1.1 200 OK\r\n" + head + "\r\n" + body; };
    CurlTransport transport;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/update.z").arg(server.Port())));
    request.setTransferTimeout(kLongWait);
    CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    qint64 arrived = 0;
    connect(reply, &QNetworkReply::readyRead, this, [&arrived, reply]() { arrived = reply->Received(); });
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
    if (refused.isEmpty()) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), read);
        return;
    }
    QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
    QCOMPARE(reply->errorString(), refused);
    QCOMPARE(reply->Received(), 0);
    QCOMPARE(arrived, 0);
    QCOMPARE(reply->bytesAvailable(), 0);
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

// KESTRUM_PORT_PROCESSING, _KEYS, _IMAGES, _UPDATES and _WALLET, which once
// moved a road's port, move none: with one set to a trap, every road keeps
// the well-known port when the settings name none, and the settings' port
// when they do (a key upload, a picture, an envelope, a wallet request and an
// update request reach the peer there); the trap is never asked.
void TransportRoadsSuite::environmentNeverMovesAPort_data()
{
    QTest::addColumn<QByteArray>("variable");
    for (const char *variable : {"KESTRUM_PORT_PROCESSING", "KESTRUM_PORT_KEYS", "KESTRUM_PORT_IMAGES",
                                 "KESTRUM_PORT_UPDATES", "KESTRUM_PORT_WALLET"})
        QTest::newRow(variable) << QByteArray(variable);
}

void TransportRoadsSuite::environmentNeverMovesAPort()
{
    QFETCH(QByteArray, variable);
    QTcpServer trap;
    QVERIFY(trap.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    qputenv(variable.constData(), QByteArray::number(trap.serverPort()));
    auto unset = qScopeGuard([&]() { qunsetenv(variable.constData()); });

    QCOMPARE(ServerEndpoints::InForce(), ServerEndpoints::Ports::WellKnown());
    const QString host = QStringLiteral("127.0.0.1");
    QCOMPARE(ServerEndpoints::ProcessingUrl(host), QStringLiteral("http://127.0.0.1:888/fcgixmld"));
    QCOMPARE(ServerEndpoints::KeyUploadUrl(host), QStringLiteral("https://127.0.0.1:444/loadkeyxml"));
    QCOMPARE(ServerEndpoints::ImageUrl(host, false, 17), QStringLiteral("http://127.0.0.1:6721/image.php?provider=17"));
    QCOMPARE(ServerEndpoints::WalletUrl(host), QStringLiteral("https://127.0.0.1:444/kylxmld"));
    QCOMPARE(ServerEndpoints::Port(ServerEndpoints::Service::Updates), 6722);

    // The installation's ports: the peer's (its TLS listener serves the wallet too).
    TestPeer peer;
    Config config = Config::Standard();
    config.UseKeys(m_pki);
    QString error;
    QVERIFY2(peer.Start(config, &error), qPrintable(error));
    Route route(peer);
    route.To(ServerEndpoints::Service::Wallet, peer.Port(QStringLiteral("key")));
    peer.SetImage(false, 17, QByteArray("\x89PNG\r\n\x1a\n", 8));
    peer.SetUpdateFile(QStringLiteral("update.5.25.tavo-win.z"), QByteArray("archive"));
    peer.SetHandler("/fcgixmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    peer.SetHandler("/kylxmld", [](const Received &r) { return Reply::Envelope(r.decodedText); });
    TrustTestCa(m_pki);

    auto core = MakeHandler(ProtocolHandler::CoreFlavour, {host});
    auto walletHandler = MakeHandler(ProtocolHandler::WalletFlavour, {host});
    QVERIFY(core && walletHandler);
    Receiver coreReceiver(core.get());
    Receiver walletReceiver(walletHandler.get());
    QVERIFY(core->LoadKeyToServer(m_pki.agentPublicKey, QStringLiteral("7001"), QStringLiteral("agent"),
                                  QStringLiteral("code"), &coreReceiver, SLOT(OnReply())));
    QVERIFY(core->RequestImage(false, &coreReceiver, SLOT(OnReply()), 17));
    QVERIFY(core->SendRequest(EnvelopeJob(core.get(), ServerEndpoints::ProcessingUrl(host), -1, &coreReceiver)));
    QVERIFY(walletHandler->SendRequest(
        EnvelopeJob(walletHandler.get(), ServerEndpoints::WalletUrl(host), -1, &walletReceiver)));
    RequestJob update;
    update.method = 0;
    update.receiver = &coreReceiver;
    update.member = SLOT(OnReply());
    update.request = QNetworkRequest(QUrl(QStringLiteral("http://%1:%2/update.5.25.tavo-win.z")
                                              .arg(host)
                                              .arg(ServerEndpoints::Port(ServerEndpoints::Service::Updates))));
    QVERIFY(core->SendRequest(update));
    QTRY_COMPARE_WITH_TIMEOUT(peer.ReceivedCount(), 5, kLongWait);
    QTRY_COMPARE_WITH_TIMEOUT(coreReceiver.results.size() + walletReceiver.results.size(), 5, kLongWait);
    QStringList reached;
    for (const Received &received : peer.ReceivedRequests())
        reached << received.listener + QString::fromLatin1(received.path);
    reached.sort();
    QCOMPARE(reached, (QStringList{QStringLiteral("image/image.php"), QStringLiteral("key/kylxmld"),
                                   QStringLiteral("key/loadkeyxml"), QStringLiteral("processing/fcgixmld"),
                                   QStringLiteral("update/update.5.25.tavo-win.z")}));
    QVERIFY(!trap.waitForNewConnection(100));
}

// ---------------------------------------------------------------------------
// TLS floor
// ---------------------------------------------------------------------------

// The transport's TLS floor holds whatever OPENSSL_CONF names: a file that
// lowers the floor to TLS 1.0 and security level 0 and activates OpenSSL's
// legacy provider. Two child runs of this suite have it set: one started as
// the program starts, where OpenSSL never reads the file (the legacy
// provider stays off, a TLS context made apart keeps its level); one where
// OpenSSL read it before anything else, as a library that started it first
// would have it (the file is in force for every other context). In both,
// every server below the floor is refused (TLS 1.0, TLS 1.1, a 1024-bit RSA
// key, a 1024-bit RSA CA, a SHA-1 and an MD5 signature) and one above it
// answers.
void TransportRoadsSuite::tlsFloorWhateverOpensslConfSays_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("started as the program") << QStringLiteral("program");
    QTest::newRow("configuration loaded anyway") << QStringLiteral("config-loaded");
}

void TransportRoadsSuite::tlsFloorWhateverOpensslConfSays()
{
    QFETCH(QString, mode);
    const QString child = qEnvironmentVariable(kTlsChildVariable);
    if (!child.isEmpty()) {
        if (child == mode)
            CheckTlsFloor(mode);
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString conf = dir.filePath(QStringLiteral("lowered.cnf"));
    QVERIFY(WriteText(conf, "openssl_conf = openssl_init\n"
                            "[openssl_init]\nproviders = provider_sect\nssl_conf = ssl_sect\n"
                            "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
                            "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n"
                            "[ssl_sect]\nsystem_default = system_default_sect\n"
                            "[system_default_sect]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OPENSSL_CONF"), conf);
    environment.insert(QLatin1String(kTlsChildVariable), mode);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString function = QStringLiteral("tlsFloorWhateverOpensslConfSays:") + QString::fromLatin1(QTest::currentDataTag());
    process.start(QCoreApplication::applicationFilePath(), {function});
    QVERIFY(process.waitForFinished(240000));
    const QByteArray output = process.readAll();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("PASS   : TransportRoadsSuite::tlsFloorWhateverOpensslConfSays(" + QByteArray(QTest::currentDataTag()) + ")"),
             output.constData());
    QVERIFY2(output.contains("TLS floor (" + mode.toLatin1() + "): 6 servers refused, 1 answered"), output.constData());
}

void TransportRoadsSuite::CheckTlsFloor(const QString &mode)
{
    const bool loaded = mode == QLatin1String("config-loaded");
    // Whether OpenSSL read the file: the legacy provider it activates, and
    // the level of a TLS context made apart from the transport.
    QCOMPARE(OSSL_PROVIDER_available(nullptr, "legacy") == 1, loaded);
    SSL_CTX *apart = SSL_CTX_new(TLS_client_method());
    QVERIFY(apart);
    const int apartLevel = SSL_CTX_get_security_level(apart);
    SSL_CTX_free(apart);
    QCOMPARE(apartLevel == 0, loaded);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto path = [&dir](const char *name) { return dir.filePath(QLatin1String(name)); };
    QVERIFY(WriteText(path("server.ext"), "basicConstraints = critical,CA:FALSE\nsubjectAltName = IP:127.0.0.1\n"));
    auto run = [](const QStringList &arguments) {
        QByteArray err;
        const int rc = RunOpenssl(arguments, nullptr, &err);
        if (rc != 0)
            qWarning("openssl %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), err.constData());
        return rc == 0;
    };
    // A CA of RSA 2048 and one of RSA 1024, and server keys of 2048 and 1024 bits.
    for (const auto &[key, bits] : {std::pair<const char *, int>{"ca.key", 2048}, {"weakca.key", 1024},
                                    {"server.key", 2048}, {"weakserver.key", 1024}})
        QVERIFY(run({"genrsa", "-out", path(key), QString::number(bits)}));
    QVERIFY(run({"req", "-x509", "-new", "-key", path("ca.key"), "-subj", "/CN=Floor CA", "-days", "2", "-sha256",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                 "-out", path("ca.pem")}));
    QVERIFY(run({"req", "-x509", "-new", "-key", path("weakca.key"), "-subj", "/CN=Weak CA", "-days", "2", "-sha256",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                 "-out", path("weakca.pem")}));
    struct Certificate
    {
        const char *name;
        const char *key;
        const char *issuer;
        const char *digest;
    };
    const Certificate certificates[] = {{"sound", "server.key", "ca", "-sha256"},
                                        {"sha1", "server.key", "ca", "-sha1"},
                                        {"md5", "server.key", "ca", "-md5"},
                                        {"rsa1024", "weakserver.key", "ca", "-sha256"},
                                        {"byweakca", "server.key", "weakca", "-sha256"}};
    for (const Certificate &c : certificates) {
        const QString csr = path(c.name) + QStringLiteral(".csr");
        QVERIFY(run({"req", "-new", "-key", path(c.key), "-subj", "/CN=127.0.0.1", "-out", csr}));
        QVERIFY(run({"x509", "-req", "-in", csr, "-CA", path(c.issuer) + QStringLiteral(".pem"), "-CAkey",
                     path(c.issuer) + QStringLiteral(".key"), "-set_serial", "7", "-days", "2", c.digest, "-extfile",
                     path("server.ext"), "-out", path(c.name) + QStringLiteral(".pem")}));
    }

    struct Server
    {
        const char *name;
        const char *certificate;
        const char *key;
        const char *trusted;   // the CA the request trusts
        QStringList options;
        bool answers;
    };
    const QStringList weak{QStringLiteral("-cipher"), QStringLiteral("DEFAULT@SECLEVEL=0")};
    const Server servers[] = {
        {"TLS 1.2 and up, RSA 2048, SHA-256", "sound", "server.key", "ca", {}, true},
        {"TLS 1.0", "sound", "server.key", "ca", weak + QStringList{QStringLiteral("-tls1")}, false},
        {"TLS 1.1", "sound", "server.key", "ca", weak + QStringList{QStringLiteral("-tls1_1")}, false},
        {"a 1024-bit RSA key", "rsa1024", "weakserver.key", "ca", weak, false},
        {"a 1024-bit RSA CA", "byweakca", "server.key", "weakca", weak, false},
        {"a SHA-1 signature", "sha1", "server.key", "ca", weak, false},
        {"an MD5 signature", "md5", "server.key", "ca", weak, false},
    };
    int refused = 0;
    int answered = 0;
    for (const Server &s : servers) {
        QProcess tls;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The server keeps to what it is told here, whatever this process has.
        environment.insert(QStringLiteral("OPENSSL_CONF"), QStringLiteral("/dev/null"));
        tls.setProcessEnvironment(environment);
        tls.setProcessChannelMode(QProcess::MergedChannels);
        tls.start(QStringLiteral("openssl"),
                  QStringList{QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                              QStringLiteral("-cert"), path(s.certificate) + QStringLiteral(".pem"),
                              QStringLiteral("-key"), path(s.key), QStringLiteral("-www")}
                      + s.options);
        auto stop = qScopeGuard([&tls]() {
            tls.kill();
            tls.waitForFinished(5000);
        });
        QByteArray said;
        int port = 0;
        QElapsedTimer waited;
        waited.start();
        while (port == 0 && waited.elapsed() < kLongWait && tls.state() != QProcess::NotRunning) {
            tls.waitForReadyRead(100);
            said += tls.readAll();
            const qsizetype at = said.indexOf("ACCEPT 127.0.0.1:");
            const qsizetype end = at < 0 ? -1 : said.indexOf('\n', at);
            if (end > at)
                port = said.mid(at + 17, end - at - 17).trimmed().toInt();
        }
        QVERIFY2(port > 0, said.constData());

        CurlTransport transport;
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port)));
        request.setTransferTimeout(kLongWait);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(path(s.trusted) + QStringLiteral(".pem")));
        request.setSslConfiguration(configuration);
        CurlReply *reply = transport.Send(QNetworkAccessManager::GetOperation, request, QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kLongWait);
        if (s.answers) {
            QVERIFY2(reply->error() == QNetworkReply::NoError, qPrintable(reply->errorString()));
            QVERIFY(reply->readAll().contains("<HTML>"));
            ++answered;
        } else {
            QVERIFY2(reply->error() == QNetworkReply::SslHandshakeFailedError,
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(s.name), reply->errorString())));
            qInfo("%s refused: %s", s.name, qPrintable(reply->errorString()));
            ++refused;
        }
    }
    qInfo("TLS floor (%s): %d servers refused, %d answered", qPrintable(mode), refused, answered);
}

// As the program starts (app/main/main.cpp): before Qt, OpenSSL or libcurl.
// The child run that shows the floor holding with a configuration loaded
// anyway has OpenSSL read it first.
int main(int argc, char **argv)
{
    if (qgetenv(kTlsChildVariable) == "config-loaded")
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ProcessEnvironment::Prepare();
    QCoreApplication app(argc, argv);
    TransportRoadsSuite suite;
    return QTest::qExec(&suite, argc, argv);
}

#include "tst_transportroads.moc"
