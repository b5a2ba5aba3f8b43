// The program's HTTP client (CurlTransport) against a client that keeps its
// connection, in the same run, on the same local server (its own thread):
//  - http_100_s, tls_100_s: 100 requests one after another (each sent when
//    the one before has its answer), over plain HTTP and over TLS;
//  - reference_http_100_s, reference_tls_100_s: the same with Qt's own client
//    (QNetworkAccessManager, which keeps its connections);
//  - http_over_reference, tls_over_reference: their ratios (goal: 1.5 or
//    less); *_connections: the connections the program's client opened;
//  - http_changes_100_s, tls_changes_100_s: the same number of requests
//    that change something (POST without a road mark), each on a connection
//    of its own as such a request always is; *_changes_connections: the
//    connections opened for them (one each); no goal, the cost shown;
//  - endless_1byte_chunks_*, byte_per_write_*: a body without end, sent in
//    chunks of one byte and as one byte per write, under a cap (_cap_mb): how
//    much the process grew at its peak (_peak_growth_mb, goal: the cap and a
//    little) and the longest the thread did not run its events while the
//    body came (_blocked_ms, goal: under 200);
//  - head_50000_lines_*, endless_trailers_*: a head of 50,000 lines "a:b"
//    (250 KB) and a chunked body followed by trailers without end, under the
//    same cap: the same two figures (goal: under 200 ms, and the growth a
//    small constant: the head's bound is 64 KiB);
//  - coded_<coding>_*: a reply in the transfer coding gzip, deflate, br and
//    zstd, whose body inflates to twice the update's cap (64 MiB; the coded
//    body is from a few hundred bytes to some 130 KB, _body_kb), under that
//    cap: refused as its head is read, the same two figures (goal: the
//    growth a small constant, well under the cap, and under 200 ms);
//  - resolver_hang_*_blocked_ms: a request whose host name never resolves
//    (a resolver stand-in that hangs 30 s, testresolver.h) given up by abort
//    (_abort), at its whole-transfer deadline (_deadline) and with its
//    transport, as at exit (_exit): the longest the thread did not run its
//    events from the give-up until the reply ended (goal: under 200).
// The number of requests is the first argument (100 by default).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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

#include <cstdio>
#include <functional>

#include "benchfigures.h"
#include "codings.h"
#include "benchsize.h"
#include "common/curltransport.h"
#include "common/replycap.h"
#include "peerpki.h"
#include "testresolver.h"
#include "windowblock.h"

#include <memory>

namespace {


// A keep-alive server: every GET gets its answer on the same connection.
// "/small" is a short body; "/chunks" a body of one-byte chunks without end;
// "/heads" a head of 50,000 lines "a:b"; "/trailers" a chunked body then
// trailers without end; "/bytes" a body without a length, one byte per
// write, without end.
class Server : public QObject
{
public:
    // `coded`: the bodies of "/coded/<coding>", by coding.
    Server(const peer::Pki &pki, bool tls, const QHash<QByteArray, QByteArray> &coded) : m_coded(coded)
    {
        if (tls) {
            auto *server = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            QFile certificate(pki.tlsCertificate);
            QFile key(pki.tlsPrivateKey);
            if (certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
                configuration.setLocalCertificate(QSslCertificate(certificate.readAll()));
                configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
            }
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(configuration);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this]() {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                Serve(socket);
        });
    }
    bool Listen() { return m_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0); }
    quint16 Port() const { return m_server->serverPort(); }

private:
    void Serve(QTcpSocket *socket)
    {
        auto *gathered = new QByteArray;
        connect(socket, &QObject::destroyed, [gathered]() { delete gathered; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, gathered]() {
            *gathered += socket->readAll();
            qsizetype end = 0;
            while ((end = gathered->indexOf("\r\n\r\n")) >= 0) {
                const QByteArray head = gathered->left(end);
                gathered->remove(0, end + 4);
                if (head.startsWith("GET /small") || head.startsWith("POST /small")) {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n");
                    socket->write(QByteArray(64, 'k'));
                } else if (head.startsWith("GET /chunks")) {
                    socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                    Stream(socket, true);
                } else if (head.startsWith("GET /heads")) {
                    QByteArray flood = "HTTP/1.1 200 OK\r\n";
                    for (int i = 0; i < 50000; ++i)
                        flood += "a:b\r\n";
                    socket->write(flood + "Content-Length: 2\r\n\r\nok");
                } else if (head.startsWith("GET /coded/")) {
                    const QByteArray coding = head.mid(11, head.indexOf(' ', 11) - 11);
                    socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\n\r\n");
                    socket->write(m_coded.value(coding));
                    socket->disconnectFromHost();
                } else if (head.startsWith("GET /trailers")) {
                    socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n");
                    Feed(socket, "X-Trailer: 1\r\n");
                } else {
                    socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                    Stream(socket, false);
                }
            }
        });
    }
    // Keeps the socket fed with `unit` over and over until the client goes,
    // in bulk.
    static void Feed(QTcpSocket *socket, const QByteArray &unit)
    {
        QByteArray piece;
        while (piece.size() < 96 * 1024)
            piece += unit;
        auto feed = [socket, piece]() {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024)
                socket->write(piece);
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
    }
    // Keeps the socket fed until the client goes: chunks are queued in
    // bulk, single bytes are written and flushed one at a time.
    void Stream(QTcpSocket *socket, bool chunks)
    {
        if (chunks) {
            Feed(socket, "1\r\nA\r\n");
            return;
        }
        // One byte a write, each sent on its own, as long as the client reads.
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket]() {
            for (int i = 0; i < 64 && socket->state() == QAbstractSocket::ConnectedState; ++i) {
                socket->write("A", 1);
                socket->flush();
            }
        });
        timer->start(0);
    }

    QTcpServer *m_server = nullptr;
    QHash<QByteArray, QByteArray> m_coded;
};

// Runs a server on a thread of its own.
class ServerThread
{
public:
    ServerThread(const peer::Pki &pki, bool tls, const QHash<QByteArray, QByteArray> &coded = {})
    {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_anchor,
            [&]() {
                m_server = new Server(pki, tls, coded);
                m_listening = m_server->Listen();
                m_port = m_server->Port();
            },
            Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(&m_anchor, [&]() { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    bool Listening() const { return m_listening; }
    quint16 Port() const { return m_port; }

private:
    QThread m_thread;
    QObject m_anchor;
    Server *m_server = nullptr;
    bool m_listening = false;
    quint16 m_port = 0;
};

bool WaitFor(QNetworkReply *reply)
{
    QElapsedTimer timer;
    timer.start();
    while (!reply->isFinished() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return reply->isFinished();
}

QNetworkRequest Request(const QString &scheme, quint16 port, const char *path, const QSslConfiguration &tls)
{
    QNetworkRequest request(QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port).arg(QLatin1String(path))));
    request.setSslConfiguration(tls);
    request.setTransferTimeout(60000);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

// Seconds for `count` requests one after another; -1 when one failed.
double Sequential(int count, const std::function<QNetworkReply *()> &send)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        QNetworkReply *reply = send();
        if (!WaitFor(reply) || reply->error() != QNetworkReply::NoError || reply->readAll().size() != 64) {
            std::printf("warning: request %d failed: %s\n", i, qPrintable(reply->errorString()));
            delete reply;
            return -1;
        }
        delete reply;
    }
    return timer.nsecsElapsed() / 1e9;
}

qint64 ProcStatus(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

bool ResetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// An endless reply under a cap: the peak over the cap and the longest
// block. A body past the cap is refused by it; a head or trailers past the
// head's bound end as a protocol failure.
void Endless(const char *name, CurlTransport *transport, quint16 port, const char *path, qint64 cap,
             const QSslConfiguration &tls, bool byCap = true)
{
    const qint64 before = ProcStatus("VmRSS:");
    const bool peakKnown = before > 0 && ResetPeak();
    bench::WindowBlock block;
    block.Start();
    QNetworkReply *reply = transport->Send(QNetworkAccessManager::GetOperation,
                                           Request(QStringLiteral("http"), port, path, tls), QByteArray());
    ReplyCap::Apply(reply, cap);
    const bool finished = WaitFor(reply);
    const double blocked = block.Stop();
    const qint64 peak = ProcStatus("VmHWM:");
    if (!finished || (byCap ? !ReplyCap::Refused(reply) : reply->error() != QNetworkReply::ProtocolFailure))
        std::printf("warning: %s was not refused\n", name);
    delete reply;
    char figure[128];
    std::snprintf(figure, sizeof figure, "%s_cap_mb", name);
    bench::PrintFigure(figure, cap / 1048576.0, 1);
    // How much the process grew at its peak while the body came (goal: the
    // cap and a little, never what the server sent).
    std::snprintf(figure, sizeof figure, "%s_peak_growth_mb", name);
    bench::PrintFigure(figure, peakKnown ? qMax<qint64>(0, peak - before) / 1048576.0 : 0.0, 1);
    std::snprintf(figure, sizeof figure, "%s_blocked_ms", name);
    bench::PrintFigure(figure, blocked, 1);
}

// A request to a host whose name never resolves (the resolver hangs 30 s),
// given up in one of three ways: the longest the thread did not run its
// events from the give-up until the reply had ended.
void ResolverHang(const char *how)
{
    peer::testresolver::SetHangBound(30000);
    // No hang of an earlier case is left to count.
    QElapsedTimer released;
    released.start();
    while (peer::testresolver::Hanging() > 0 && released.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const int asked = peer::testresolver::Asked();
    auto transport = std::make_unique<CurlTransport>();
    QNetworkRequest request(QUrl(QStringLiteral("http://pay.hang.test:888/fcgixmld")));
    request.setTransferTimeout(60000);
    const QPointer<CurlReply> reply = transport->Send(QNetworkAccessManager::PostOperation, request, QByteArray("pay"));
    const bool deadline = qstrcmp(how, "deadline") == 0;
    if (deadline)
        ReplyCap::ApplyDeadline(reply, 500);
    QElapsedTimer waited;
    waited.start();
    while (peer::testresolver::Asked() == asked && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    char figure[128];
    std::snprintf(figure, sizeof figure, "resolver_hang_%s_blocked_ms", how);
    if (peer::testresolver::Asked() == asked) {
        std::printf("warning: the resolver stand-in was not asked\n");
        bench::PrintFigure(figure, -1, 1);
        return;
    }
    bench::WindowBlock block;
    block.Start();
    if (qstrcmp(how, "abort") == 0)
        reply->abort();
    else if (!deadline)
        transport.reset();
    while (reply && !reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    bench::PrintFigure(figure, block.Stop(), 1);
    peer::testresolver::Release();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : bench::Sized(100, 20);
    QTemporaryDir dir;
    peer::Pki pki;
    QString error;
    if (!dir.isValid() || !peer::MakePki(dir.path(), &pki, &error)) {
        std::printf("warning: no test keys: %s\n", qPrintable(error));
        return 0;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile ca(pki.caCertificate);
    if (ca.open(QIODevice::ReadOnly))
        tls.setCaCertificates(QSslCertificate::fromData(ca.readAll()));

    // Bodies that inflate to twice the update's cap, made before anything is
    // measured.
    const qint64 updateCap = bench::Sized<qint64>(64 * 1024 * 1024, 4 * 1024 * 1024);
    QHash<QByteArray, QByteArray> coded;
    {
        const QByteArray zeros(2 * updateCap, '\0');
        for (const QByteArray &coding : peer::kCompressedCodings)
            coded.insert(coding, peer::Encoded(coding, zeros));
    }
    ServerThread plain(pki, false, coded);
    ServerThread secure(pki, true);
    if (!plain.Listening() || !secure.Listening()) {
        std::printf("warning: the servers could not listen\n");
        return 0;
    }

    for (const bool encrypted : {false, true}) {
        const QString scheme = encrypted ? QStringLiteral("https") : QStringLiteral("http");
        const quint16 port = encrypted ? secure.Port() : plain.Port();
        CurlTransport transport;
        const double ours = Sequential(count, [&]() {
            return transport.Send(QNetworkAccessManager::GetOperation, Request(scheme, port, "/small", tls), QByteArray());
        });
        QNetworkAccessManager manager;
        const double reference = Sequential(count, [&]() { return manager.get(Request(scheme, port, "/small", tls)); });
        const char *prefix = encrypted ? "tls" : "http";
        char figure[128];
        std::snprintf(figure, sizeof figure, "%s_%d_s", prefix, count);
        bench::PrintFigure(figure, ours, 3);
        std::snprintf(figure, sizeof figure, "reference_%s_%d_s", prefix, count);
        bench::PrintFigure(figure, reference, 3);
        std::snprintf(figure, sizeof figure, "%s_over_reference", prefix);
        bench::PrintFigure(figure, ours > 0 && reference > 0 ? ours / reference : 0.0, 2);
        std::snprintf(figure, sizeof figure, "%s_connections", prefix);
        bench::PrintFigure(figure, double(transport.ConnectionsOpened()), 0);

        // Requests that change something: a connection of their own each.
        CurlTransport changes;
        const double changing = Sequential(count, [&]() {
            return changes.Send(QNetworkAccessManager::PostOperation, Request(scheme, port, "/small", tls), QByteArray());
        });
        std::snprintf(figure, sizeof figure, "%s_changes_%d_s", prefix, count);
        bench::PrintFigure(figure, changing, 3);
        std::snprintf(figure, sizeof figure, "%s_changes_connections", prefix);
        bench::PrintFigure(figure, double(changes.ConnectionsOpened()), 0);
    }

    CurlTransport transport;
    const qint64 cap = bench::Sized<qint64>(16 * 1024 * 1024, 1024 * 1024);
    Endless("endless_1byte_chunks", &transport, plain.Port(), "/chunks", cap, tls);
    Endless("byte_per_write", &transport, plain.Port(), "/bytes", bench::Sized<qint64>(1024 * 1024, 64 * 1024), tls);
    Endless("head_50000_lines", &transport, plain.Port(), "/heads", cap, tls, false);
    Endless("endless_trailers", &transport, plain.Port(), "/trailers", cap, tls, false);
    for (const QByteArray &coding : peer::kCompressedCodings) {
        if (coded.value(coding).isEmpty()) {
            std::printf("warning: no %s coder\n", coding.constData());
            continue;
        }
        const QByteArray name = "coded_" + coding;
        const QByteArray path = "/coded/" + coding;
        Endless(name.constData(), &transport, plain.Port(), path.constData(), updateCap, tls, false);
        bench::PrintFigure((name + "_body_kb").constData(), coded.value(coding).size() / 1024.0, 1);
    }
    for (const char *how : {"abort", "deadline", "exit"})
        ResolverHang(how);
    return 0;
}
