/*
 * Runs a scriptable HTTP and HTTPS server on 127.0.0.x for tests. Each Listener accepts
 * connections, and each Connection reads exactly one request (header, then a Content-Length body)
 * and passes it to TestPeer::Handle. Handle decodes requests on envelope paths with the keys for
 * that path, records them and emits RequestReceived, then picks a reply: a queued or default reply
 * for the operation, then the path's queue, handler and default reply, then the built-in answers.
 * Build turns the reply, with any faults, into status, headers and body; it is then sent at once,
 * after a delay, or held until ReleaseHeld. Streamed replies go through Connection::Stream and
 * Feed, which count filler bytes in m_streamed.
 */
#include "testpeer.h"
#include "peerpki.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QXmlStreamReader>

namespace peer {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool IsPeerAddress(const QHostAddress &address)
{
    bool ipv4 = false;
    const quint32 v4 = address.toIPv4Address(&ipv4);
    return ipv4 && address.protocol() == QAbstractSocket::IPv4Protocol && (v4 >> 8) == 0x7f0000u;
}

QByteArray Received::Header(const QByteArray &name) const
{
    // Case-insensitive, and the first match wins, so later duplicates are never seen. A missing
    // header and an empty one both give an empty array; HasHeader tells them apart.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

bool Received::HasHeader(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

Reply Reply::Envelope(const QString &text, bool compress)
{
    // Whether the text is sent encrypted depends only on the path, which Build checks; on a path
    // that is not an envelope path the text goes out as plain KOI8-R.
    Reply r;
    r.text = text;
    r.compress = compress;
    return r;
}

Reply Reply::ServerError(int corvError)
{
    // Only the error code is set and the text stays empty, so on an envelope path Build sends the
    // Corv-Error header but no key, no signature and no body, unless the code is "100".
    Reply r;
    r.corvError = QByteArray::number(corvError);
    return r;
}

Reply Reply::Raw(const QByteArray &body, int status, const QByteArray &contentType)
{
    // raw makes Build skip the envelope even on an envelope path.
    Reply r;
    r.raw = true;
    r.rawBody = body;
    r.status = status;
    r.contentType = contentType;
    return r;
}

Reply Reply::WithFault(Faults faults, const QString &text)
{
    Reply r;
    r.text = text;
    r.faults = faults;
    return r;
}

QString OperationOf(const QString &document)
{
    // Gives the name of the first element at depth 2, that is, the first child of the root:
    // "<a><b/><c/></a>" gives "b". A document with no such element, or malformed before reaching
    // one, gives an empty string.
    QXmlStreamReader reader(document);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth == 2)
                return reader.name().toString();
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return QString();
}

Config Config::Wallet(quint16 walletPort)
{
    Config c;
    // One TLS listener named "wallet"; a port of 0 lets the system pick one, which Port reports
    // afterwards.
    c.listeners = {{QStringLiteral("wallet"), walletPort, true}};
    return c;
}

Config Config::WalletServer(const Pki &pki, const QString &address, quint16 walletPort)
{
    // The keys go in the wallet fields, not in the default ones. Start registers them for /kylxmld
    // through SetEnvelopeKeys, so /fcgixmld still has no keys unless UseKeys is called.
    Config c = Wallet(walletPort);
    c.address = QHostAddress(address);
    c.tlsCertificatePath = pki.tlsCertificate;
    c.tlsPrivateKeyPath = pki.tlsPrivateKey;
    c.walletAgentPublicKeyPath = pki.agentPublicKey;
    c.walletServerPrivateKeyPath = pki.serverPrivateKey;
    return c;
}

Config Config::Standard(quint16 processingPort, quint16 keyPort, quint16 imagePort,
                        quint16 updatePort)
{
    Config c;
    // Only the "key" listener uses TLS, so Start needs the TLS certificate and key paths whenever
    // this configuration is used.
    c.listeners = {{QStringLiteral("processing"), processingPort, false},
                   {QStringLiteral("key"), keyPort, true},
                   {QStringLiteral("image"), imagePort, false},
                   {QStringLiteral("update"), updatePort, false}};
    return c;
}

void Config::UseKeys(const Pki &pki)
{
    // Default keys, used for every envelope path without keys of its own.
    agentPublicKeyPath = pki.agentPublicKey;
    serverPrivateKeyPath = pki.serverPrivateKey;
    tlsCertificatePath = pki.tlsCertificate;
    tlsPrivateKeyPath = pki.tlsPrivateKey;
}

namespace {

const char *ReasonPhrase(int status)
{
    // Any status not listed still gets a well-formed status line, with the phrase "Status".
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// A header that has not ended within 64 KiB, or a Content-Length above 256 MiB, is answered with
// 400 instead of being buffered.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr qsizetype kMaxBodyBytes = 256 * 1024 * 1024;

} // namespace

// ---------------------------------------------------------------------------
// Listener and connection
// ---------------------------------------------------------------------------

class Listener : public QTcpServer
{
public:
    Listener(TestPeer *peer, const ListenerConfig &config, QObject *parent)
        : QTcpServer(parent), m_peer(peer), m_config(config) {}

    bool SetTls(const QString &certificatePath, const QString &keyPath, QString *error);
    const ListenerConfig &Settings() const { return m_config; }

protected:
    // Overridden so that each accepted descriptor becomes a plain or TLS socket with its own
    // Connection; the pending-connection queue of QTcpServer is not used.
    void incomingConnection(qintptr descriptor) override;

private:
    TestPeer *m_peer;
    ListenerConfig m_config;
    // Loaded once by SetTls and handed to every TLS connection this listener accepts.
    QSslCertificate m_certificate;
    QSslKey m_key;
};

// The socket is the QObject parent, so a Connection is deleted together with its socket once that
// socket is deleted after disconnecting.
class Connection : public QObject
{
public:
    Connection(TestPeer *peer, Listener *listener, QTcpSocket *socket)
        : QObject(socket), m_peer(peer), m_listener(listener), m_socket(socket)
    {
        connect(socket, &QTcpSocket::readyRead, this, [this] { OnReadyRead(); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    // With abortConnection the socket is dropped without sending anything. Otherwise the bytes are
    // queued, and disconnectFromHost closes only after the queued data has been written.
    void Answer(const QByteArray &bytes, bool closeAfter, bool abortConnection)
    {
        if (!m_socket)
            return;
        if (abortConnection) {
            m_socket->abort();
            m_socket->deleteLater();
            return;
        }
        m_socket->write(bytes);
        m_socket->flush();
        if (closeAfter)
            m_socket->disconnectFromHost();
        m_answered = true;
    }

    // Writes the head, then `more` filler bytes a piece at a time as the
    // socket drains (or a byte every trickleMs), framed in chunks of
    // chunkSize when chunkSize > 0, then closes.
    void Stream(const QByteArray &head, qint64 more, qint64 chunkSize = 0, int trickleMs = 0,
                bool bytePerWrite = false)
    {
        if (!m_socket)
            return;
        // Marked answered first, so data the client sends meanwhile is ignored by OnReadyRead.
        m_answered = true;
        m_streamLeft = more;
        m_chunkSize = chunkSize;
        if (bytePerWrite) {
            // Each byte its own segment on the wire, as a server writing a
            // byte at a time sends them, rather than gathered by the kernel
            // while an acknowledgement is awaited.
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // A zero-interval timer fires on every turn of the event loop; each turn sends up to
            // 256 single bytes, each flushed on its own.
            auto *timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] {
                for (int i = 0; i < 256 && m_socket && m_streamLeft > 0; ++i) {
                    Feed(1);
                    if (m_socket)
                        m_socket->flush();
                }
            });
            timer->start(0);
        } else if (trickleMs > 0) {
            auto *timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] { Feed(1); });
            timer->start(trickleMs);
        } else {
            // Feeds more as the socket drains. A TLS socket also reports encrypted bytes written,
            // since its plain queue empties before the encrypted one does.
            connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { Feed(); });
            if (auto *ssl = qobject_cast<QSslSocket *>(m_socket.data()))
                connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { Feed(); });
        }
        m_socket->write(head);
        // In the drain-driven mode the first Feed happens at once, because bytesWritten only fires
        // after something has been written; the timer modes wait for their first tick.
        if (trickleMs <= 0 && !bytePerWrite)
            Feed();
    }

    QPointer<QTcpSocket> Socket() const { return m_socket; }

private:
    void OnReadyRead();
    void Fail(int status);
    void Feed(qint64 limit = -1);

    // Filler bytes still to send; Feed stops when it reaches 0.
    qint64 m_streamLeft = 0;
    qint64 m_chunkSize = 0;   // 0: not chunked
    qint64 m_chunkLeft = 0;   // of the chunk being sent

    TestPeer *m_peer;
    // Guarded because Stop can delete the listener while its connections are still open; the
    // recorded listener name is then empty.
    QPointer<Listener> m_listener;
    QPointer<QTcpSocket> m_socket;
    // Bytes read but not yet parsed; after the header it holds the start of the body.
    QByteArray m_buffer;
    bool m_headerDone = false;
    bool m_answered = false;
    qsizetype m_bodyLength = 0;
    Received m_request;
};

bool Listener::SetTls(const QString &certificatePath, const QString &keyPath, QString *error)
{
    // The key is tried as EC first, then as RSA; either certificate or key failing to load gives
    // false with the listener's name in the message.
    QFile certFile(certificatePath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("TLS listener %1: certificate or key file missing").arg(m_config.name);
        return false;
    }
    m_certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    const QByteArray keyPem = keyFile.readAll();
    m_key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (m_key.isNull())
        m_key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (m_certificate.isNull() || m_key.isNull()) {
        if (error)
            *error = QStringLiteral("TLS listener %1: certificate or key unreadable").arg(m_config.name);
        return false;
    }
    return true;
}

void Listener::incomingConnection(qintptr descriptor)
{
    // Sockets are children of the listener, so deleting the listener in Stop also deletes its
    // sockets and their connections.
    QTcpSocket *socket = nullptr;
    if (m_config.tls) {
        auto *ssl = new QSslSocket(this);
        if (!ssl->setSocketDescriptor(descriptor)) {
            delete ssl;
            return;
        }
        ssl->setLocalCertificate(m_certificate);
        ssl->setPrivateKey(m_key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        // The handshake starts at once, and client certificates are not checked.
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
    }
    // No reference is kept; the Connection lives and dies with the socket it is parented to.
    new Connection(m_peer, this, socket);
}

void Connection::Feed(qint64 limit)
{
    // Filler is written in 64 KiB pieces of 'A' while at most 256 KiB is queued, counting both
    // plain and encrypted queues; limit caps the bytes for this call, and -1 means no cap. Chunked
    // example: chunkSize 40000 and 80000 left gives "9c40\r\n", 40000 bytes, "\r\n", the same
    // again, then "0\r\n\r\n" and a close.
    static const QByteArray piece(64 * 1024, 'A');
    constexpr qint64 kQueued = 256 * 1024;
    // After a disconnect this returns at once, so timers that keep firing do nothing.
    if (!m_socket || m_streamLeft <= 0 || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // A TLS socket takes plain bytes at once and queues them encrypted.
    auto *ssl = qobject_cast<QSslSocket *>(m_socket.data());
    auto queued = [this, ssl] { return m_socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0); };
    while (m_streamLeft > 0 && limit != 0 && queued() < kQueued) {
        qint64 n = qMin<qint64>(piece.size(), m_streamLeft);
        if (limit > 0)
            n = qMin(n, limit);
        if (m_chunkSize > 0) {
            if (m_chunkLeft == 0) {
                m_chunkLeft = m_chunkSize;
                m_socket->write(QByteArray::number(m_chunkSize, 16) + "\r\n");
            }
            n = qMin(n, m_chunkLeft);
        }
        m_socket->write(piece.constData(), n);
        m_streamLeft -= n;
        // Counts only filler bytes, not the head or the chunk framing.
        m_peer->m_streamed += n;
        if (limit > 0)
            limit -= n;
        if (m_chunkSize > 0) {
            m_chunkLeft -= n;
            if (m_chunkLeft == 0)
                m_socket->write("\r\n");
        }
    }
    // The closing zero-length chunk is sent only when the last chunk is complete, and the
    // connection is closed when all filler has gone out.
    if (m_streamLeft == 0) {
        if (m_chunkSize > 0 && m_chunkLeft == 0)
            m_socket->write("0\r\n\r\n");
        m_socket->disconnectFromHost();
    }
}

void Connection::Fail(int status)
{
    // An empty body with Connection: close, and the socket is closed after writing.
    const QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status)
                                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    Answer(response, true, false);
}

void Connection::OnReadyRead()
{
    // Each connection serves one request: once answered, any further input is ignored.
    if (!m_socket || m_answered)
        return;
    m_buffer.append(m_socket->readAll());
    if (!m_headerDone) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > kMaxHeaderBytes)
                Fail(400);
            return;
        }
        // Header lines are split on '\n' and a trailing '\r' is removed from each; the blank line
        // and its four bytes are removed from the buffer, leaving any body bytes.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        // Must be exactly three parts split on single spaces, as in "POST /fcgixmld HTTP/1.1"; a
        // double space makes an empty part and so a 400.
        if (requestLine.size() != 3) {
            Fail(400);
            return;
        }
        m_request.listener = m_listener ? m_listener->Settings().name : QString();
        m_request.port = m_socket->localPort();
        m_request.method = requestLine[0];
        m_request.target = requestLine[1];
        const qsizetype q = m_request.target.indexOf('?');
        m_request.path = q < 0 ? m_request.target : m_request.target.left(q);
        m_request.query = q < 0 ? QByteArray() : m_request.target.mid(q + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon, or starting with one, are skipped instead of being refused.
            if (colon <= 0)
                continue;
            m_request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Any Transfer-Encoding value at all is refused, so chunked request bodies are never read.
        if (!m_request.Header("Transfer-Encoding").isEmpty()) {
            Fail(400);   // the workstation always sends a length
            return;
        }
        bool ok = true;
        const QByteArray lengthText = m_request.Header("Content-Length");
        // A missing length means no body. A value that is not a number, such as "12x", fails
        // toLongLong and gets 400.
        m_bodyLength = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
        if (!ok || m_bodyLength < 0 || m_bodyLength > kMaxBodyBytes) {
            Fail(400);
            return;
        }
        m_headerDone = true;
    }
    // Waits for more data until the whole body is there; bytes beyond the stated length are
    // dropped with the buffer.
    if (m_buffer.size() < m_bodyLength)
        return;
    m_request.body = m_buffer.left(m_bodyLength);
    m_buffer.clear();
    m_answered = true;   // one request per connection
    m_peer->Handle(this, m_request);
}

// ---------------------------------------------------------------------------
// TestPeer
// ---------------------------------------------------------------------------

TestPeer::TestPeer(QObject *parent) : QObject(parent)
{
    // Registered so Received can be carried by queued signal connections.
    qRegisterMetaType<peer::Received>("peer::Received");
    // These two paths are decoded as envelopes by default; AddEnvelopePath and SetEnvelopeKeys add
    // more.
    m_envelopePaths = {QByteArrayLiteral("/fcgixmld"), QByteArrayLiteral("/kylxmld")};
}

TestPeer::~TestPeer()
{
    Stop();
}

bool TestPeer::Start(const Config &config, QString *error)
{
    // Stopping first lets Start replace a running peer. m_config is set before the keys load, so
    // Restart retries the same configuration even after a failed start. Per-path keys from earlier
    // calls are not cleared.
    Stop();
    if (!IsPeerAddress(config.address)) {
        if (error)
            *error = QStringLiteral("the test peer listens on 127.0.0.x only, not %1")
                         .arg(config.address.toString());
        return false;
    }
    m_config = config;
    if (!LoadKeys(config.agentPublicKeyPath, config.serverPrivateKeyPath, config.serverKeyPassphrase,
                  error))
        return false;
    // Giving either wallet path requires both, because SetEnvelopeKeys fails when either key
    // cannot be loaded.
    if (!config.walletAgentPublicKeyPath.isEmpty() || !config.walletServerPrivateKeyPath.isEmpty()) {
        if (!SetEnvelopeKeys(QByteArrayLiteral("/kylxmld"), config.walletAgentPublicKeyPath,
                             config.walletServerPrivateKeyPath, config.walletServerKeyPassphrase)) {
            if (error)
                *error = QStringLiteral("cannot read the wallet keys %1, %2")
                             .arg(config.walletAgentPublicKeyPath, config.walletServerPrivateKeyPath);
            return false;
        }
    }
    for (const ListenerConfig &lc : config.listeners) {
        auto *listener = new Listener(this, lc, this);
        if (lc.tls && !listener->SetTls(config.tlsCertificatePath, config.tlsPrivateKeyPath, error)) {
            delete listener;
            // A failing listener stops those already started, so the peer is either fully up or
            // not listening at all.
            Stop();
            return false;
        }
        // Port 0 lets the system choose a free port; Port and BaseUrl then report it.
        if (!listener->listen(config.address, lc.port)) {
            if (error)
                *error = QStringLiteral("listener %1 cannot listen on %2:%3: %4")
                             .arg(lc.name, config.address.toString())
                             .arg(lc.port)
                             .arg(listener->errorString());
            delete listener;
            Stop();
            return false;
        }
        m_listeners.append(listener);
    }
    return true;
}

bool TestPeer::LoadKeys(const QString &agentPublicKeyPath, const QString &serverPrivateKeyPath,
                        const QByteArray &serverKeyPassphrase, QString *error)
{
    // An empty path leaves that key null, and the defaults are replaced only when every given key
    // loads. A null agent key makes envelope requests record "no agent public key"; a null server
    // key makes EncodeFor give an empty reply.
    EnvelopeKeys keys;
    if (!agentPublicKeyPath.isEmpty()) {
        keys.agentPublic = LoadPublicKey(agentPublicKeyPath);
        if (!keys.agentPublic) {
            if (error)
                *error = QStringLiteral("cannot read agent public key %1").arg(agentPublicKeyPath);
            return false;
        }
    }
    if (!serverPrivateKeyPath.isEmpty()) {
        keys.serverPrivate = LoadPrivateKey(serverPrivateKeyPath, serverKeyPassphrase);
        if (!keys.serverPrivate) {
            if (error)
                *error = QStringLiteral("cannot read server private key %1").arg(serverPrivateKeyPath);
            return false;
        }
    }
    m_defaultKeys = keys;
    return true;
}

void TestPeer::Stop()
{
    // Deletion is deferred, so listeners and their open connections go when control returns to the
    // event loop. Scripts, images, received requests and held replies are all kept.
    for (Listener *l : std::as_const(m_listeners)) {
        l->close();
        l->deleteLater();
    }
    m_listeners.clear();
}

bool TestPeer::Restart(QString *error)
{
    // The copy keeps Start's argument apart from the m_config that Start assigns.
    const Config config = m_config;
    return Start(config, error);
}

bool TestPeer::IsRunning() const
{
    return !m_listeners.isEmpty();
}

quint16 TestPeer::Port(const QString &listener) const
{
    // Gives 0 when no listener has that name, including after Stop; with duplicate names the first
    // one wins.
    for (const Listener *l : m_listeners)
        if (l->Settings().name == listener)
            return l->serverPort();
    return 0;
}

QString TestPeer::BaseUrl(const QString &listener) const
{
    for (const Listener *l : m_listeners)
        if (l->Settings().name == listener)
            return QStringLiteral("%1://%2:%3")
                .arg(l->Settings().tls ? QStringLiteral("https") : QStringLiteral("http"),
                     m_config.address.toString())
                .arg(l->serverPort());
    return QString();
}

void TestPeer::AddEnvelopePath(const QByteArray &path)
{
    m_envelopePaths.insert(path);
}

bool TestPeer::SetEnvelopeKeys(const QByteArray &path, const QString &agentPublicKeyPath,
                               const QString &serverPrivateKeyPath,
                               const QByteArray &serverKeyPassphrase)
{
    // Both keys are required. On success the path also becomes an envelope path, and any keys set
    // earlier for it are replaced.
    EnvelopeKeys keys;
    keys.agentPublic = LoadPublicKey(agentPublicKeyPath);
    keys.serverPrivate = LoadPrivateKey(serverPrivateKeyPath, serverKeyPassphrase);
    if (!keys.agentPublic || !keys.serverPrivate)
        return false;
    m_pathKeys.insert(path, keys);
    m_envelopePaths.insert(path);
    return true;
}

void TestPeer::EnqueueOperation(const QString &operation, const Reply &reply)
{
    // Each queued reply answers one request for that operation, in the order given, ahead of the
    // operation's default.
    m_operationQueues[operation].append(reply);
}

void TestPeer::SetOperationReply(const QString &operation, const Reply &reply)
{
    m_operationDefaults.insert(operation, reply);
}

int TestPeer::QueuedOperation(const QString &operation) const
{
    return int(m_operationQueues.value(operation).size());
}

void TestPeer::Enqueue(const QByteArray &path, const Reply &reply)
{
    m_queues[path].append(reply);
}

void TestPeer::SetHandler(const QByteArray &path, std::function<Reply(const Received &)> handler)
{
    m_handlers.insert(path, std::move(handler));
}

void TestPeer::SetDefaultReply(const QByteArray &path, const Reply &reply)
{
    m_defaults.insert(path, reply);
}

void TestPeer::ClearScripts()
{
    // Only the reply scripts are cleared; images, update files, keys, envelope paths, received
    // requests and held replies remain.
    m_queues.clear();
    m_handlers.clear();
    m_defaults.clear();
    m_operationQueues.clear();
    m_operationDefaults.clear();
}

int TestPeer::Queued(const QByteArray &path) const
{
    return int(m_queues.value(path).size());
}

void TestPeer::SetImage(bool news, int id, const QByteArray &bytes)
{
    // Looked up by BuiltIn for "/image.php": news selects between the news and the provider query
    // parameter.
    m_images.insert(qMakePair(news, id), bytes);
}

void TestPeer::SetUpdateFile(const QString &name, const QByteArray &bytes)
{
    m_updateFiles.insert(name, bytes);
}

const TestPeer::EnvelopeKeys *TestPeer::KeysFor(const QByteArray &path) const
{
    // Never returns null: a path without keys of its own falls back to the default keys, which may
    // themselves be null.
    auto it = m_pathKeys.constFind(path);
    return it != m_pathKeys.constEnd() ? &it.value() : &m_defaultKeys;
}

EncodedReply TestPeer::EncodeFor(const QByteArray &path, const QString &text,
                                 const ReplyOptions &options)
{
    const EnvelopeKeys *keys = KeysFor(path);
    // An EncodedReply with ok false and empty fields when either key is missing.
    if (!keys->serverPrivate || !keys->agentPublic)
        return EncodedReply();
    return EncodeReply(keys->serverPrivate.get(), keys->agentPublic.get(), ToKoi8(text), options);
}

void TestPeer::Handle(Connection *connection, Received request)
{
    // Only the path takes part, not the query. Decoding needs only the agent public key; the
    // operation is read only from a request that decoded in full.
    request.envelope = m_envelopePaths.contains(request.path);
    if (request.envelope) {
        const EnvelopeKeys *keys = KeysFor(request.path);
        if (keys->agentPublic) {
            const DecodedRequest d = DecodeRequest(keys->agentPublic.get(), request.Header("Corv-Kod"),
                                                   request.Header("Corv-Sign"), request.body);
            request.decoded = d.ok;
            request.signatureValid = d.signatureValid;
            request.decodeError = d.error;
            request.decodedBytes = d.koi8;
            request.decodedText = d.text;
            if (d.ok)
                request.operation = OperationOf(d.text);
        } else {
            request.decodeError = QStringLiteral("no agent public key");
        }
    }
    // Recorded and announced before a reply is chosen, so a slot connected directly can still
    // queue the reply for this very request.
    m_received.append(request);
    emit RequestReceived(request);

    const Reply reply = Choose(request);
    const Rendered rendered = Build(request.path, reply);
    // Always true: each connection carries one request, and every reply closes it.
    const bool closeAfter = true;
    const bool abortConnection = rendered.abortConnection;
    const QByteArray bytes = abortConnection ? QByteArray() : Serialize(rendered);
    const int status = rendered.status;
    const QByteArray path = request.path;
    QPointer<Connection> target(connection);
    const qint64 stream = abortConnection ? 0 : reply.streamBytes;
    // A chunked reply gets a chunk size of at least 1, so a zero size cannot stall Feed.
    const qint64 chunkSize = reply.chunked ? qMax<qint64>(1, reply.chunkSize) : 0;
    const int trickle = reply.trickleMs;
    const bool bytePerWrite = reply.bytePerWrite;
    // Everything is captured by value, with the connection behind a QPointer, so a held or delayed
    // send to a connection already gone does nothing and emits no ReplySent.
    auto send = [this, target, bytes, closeAfter, abortConnection, path, status, stream, chunkSize, trickle,
                 bytePerWrite] {
        if (!target)
            return;
        if (stream > 0)
            target->Stream(bytes, stream, chunkSize, trickle, bytePerWrite);
        else
            target->Answer(bytes, closeAfter, abortConnection);
        // An aborted connection is reported with status 0.
        emit ReplySent(path, abortConnection ? 0 : status);
    };
    // The delay is clamped to 0..kMaxDelayMs. hold takes priority over delay, and a held reply is
    // sent without delay when released.
    const int delay = qBound(0, reply.delayMs, kMaxDelayMs);
    if (reply.hold)
        m_held.append(send);
    else if (delay > 0)
        QTimer::singleShot(delay, this, send);
    else
        send();
}

int TestPeer::ReleaseHeld(int count)
{
    // Sends held replies in arrival order; a negative count releases all of them. The result
    // counts every send run, including those whose connection was already gone.
    int sent = 0;
    while (!m_held.isEmpty() && (count < 0 || sent < count)) {
        const std::function<void()> send = m_held.takeFirst();
        send();
        ++sent;
    }
    return sent;
}

Reply TestPeer::Choose(const Received &request)
{
    // Order: the operation's queue, the operation's default, the path's queue, its handler, its
    // default reply, then BuiltIn. Example: when a decoded request's operation has an empty queue
    // but a default, that default wins over anything queued for the path.
    if (!request.operation.isEmpty()) {
        auto byOperation = m_operationQueues.find(request.operation);
        if (byOperation != m_operationQueues.end() && !byOperation->isEmpty())
            return byOperation->takeFirst();
        auto operationDefault = m_operationDefaults.constFind(request.operation);
        if (operationDefault != m_operationDefaults.constEnd())
            return *operationDefault;
    }
    auto queue = m_queues.find(request.path);
    if (queue != m_queues.end() && !queue->isEmpty())
        return queue->takeFirst();
    auto handler = m_handlers.constFind(request.path);
    // An empty std::function is skipped, as if no handler were set.
    if (handler != m_handlers.constEnd() && *handler)
        return (*handler)(request);
    auto fallback = m_defaults.constFind(request.path);
    if (fallback != m_defaults.constEnd())
        return *fallback;
    return BuiltIn(request);
}

Reply TestPeer::BuiltIn(const Received &request)
{
    // The signature is checked before decoding, so a bad signature gives 200 even when decoding
    // failed too.
    if (request.envelope) {
        // What a server says to a request it cannot read.
        if (!request.signatureValid)
            return Reply::ServerError(200);
        if (!request.decoded)
            return Reply::ServerError(204);
        // The wallet path answers with an element named after the operation, with error "100";
        // without an operation it falls through to the generic result element.
        if (request.path == "/kylxmld" && !request.operation.isEmpty())
            return Reply::Envelope(QStringLiteral("<corvane><%1 error=\"100\"/></corvane>").arg(request.operation));
        return Reply::Envelope(QStringLiteral("<corvane><result error=\"100\"/></corvane>"));
    }
    if (request.path == "/loadkeyxml") {
        // raw is set and rawBody left empty, so Build sends this text as plain KOI8-R with no
        // envelope headers.
        Reply r;
        r.text = QStringLiteral("<corvane><error>0</error><text>OK</text><local_id>0</local_id></corvane>");
        r.raw = true;
        r.contentType = "text/xml";
        return r;
    }
    if (request.path == "/image.php" && request.method == "GET") {
        // The news parameter, when present, is used even if provider is also given: "?news=7"
        // looks up (true, 7) and "?provider=3" looks up (false, 3). A missing or non-numeric id
        // gives 404.
        const QUrlQuery query(QString::fromLatin1(request.query));
        const bool news = query.hasQueryItem(QStringLiteral("news"));
        bool ok = false;
        const int id = query.queryItemValue(news ? QStringLiteral("news") : QStringLiteral("provider"))
                           .toInt(&ok);
        const auto it = m_images.constFind(qMakePair(news, id));
        if (ok && it != m_images.constEnd())
            return Reply::Raw(*it, 200, "image/png");
        return Reply::Raw(QByteArray(), 404, "text/plain");
    }
    // Any GET on the update listener: files set with SetUpdateFile come first, then the configured
    // folder.
    if (request.listener == QLatin1String("update") && request.method == "GET") {
        const QString name = QUrl::fromPercentEncoding(request.path.mid(1));
        auto it = m_updateFiles.constFind(name);
        if (it != m_updateFiles.constEnd())
            return Reply::Raw(*it, 200, "application/octet-stream");
        // A name containing ".." or a backslash is refused before any file access.
        if (!m_config.updateFolder.isEmpty() && !name.isEmpty() && !name.contains(QLatin1String(".."))
            && !name.contains(QLatin1Char('\\'))) {
            // Never serve anything outside the folder.
            const QString root = QFileInfo(m_config.updateFolder).canonicalFilePath();
            // canonicalFilePath is empty for a file that does not exist, so such a name fails the
            // prefix test and gets 404. The '/' after root keeps a sibling folder sharing root's
            // prefix out.
            const QString file = QFileInfo(QDir(root).filePath(name)).canonicalFilePath();
            QFile f(file);
            if (!root.isEmpty() && file.startsWith(root + QLatin1Char('/')) && f.open(QIODevice::ReadOnly))
                return Reply::Raw(f.readAll(), 200, "application/octet-stream");
        }
        return Reply::Raw(QByteArray(), 404, "text/plain");
    }
    return Reply::Raw(QByteArray(), 404, "text/plain");
}

Rendered TestPeer::Build(const QByteArray &path, const Reply &reply)
{
    Rendered out;
    out.status = reply.status;
    // CloseSocket wins over every other fault, and Http500 over all but CloseSocket; both return
    // before any body is built.
    if (reply.faults & Fault::CloseSocket) {
        out.abortConnection = true;
        return out;
    }
    if (reply.faults & Fault::Http500) {
        out.status = 500;
        out.headers = {{"Content-Length", "0"}, {"Connection", "close"}};
        return out;
    }

    HeaderList &headers = out.headers;
    QByteArray &body = out.body;
    // A raw reply is never enveloped, even on an envelope path.
    const bool envelope = m_envelopePaths.contains(path) && !reply.raw;
    if (envelope) {
        if (!(reply.faults & Fault::MissingCorvError))
            headers.append({"Corv-Error", (reply.faults & Fault::EmptyCorvError) ? QByteArray()
                                                                                 : reply.corvError});
        // Only an error code of "100", or a missing or empty error fault, counts as success. An
        // error reply with no text carries only Corv-Error: no key, no signature and no body.
        const bool success = reply.corvError == "100" || (reply.faults & Fault::MissingCorvError)
                             || (reply.faults & Fault::EmptyCorvError);
        if (success || !reply.text.isEmpty()) {
            ReplyOptions options;
            options.compress = reply.compress;
            options.keyLength = (reply.faults & Fault::Code25Bytes) ? 25 : 24;
            options.signBodyOnly = bool(reply.faults & Fault::SignBodyOnly);
            options.corruptSignature = bool(reply.faults & Fault::CorruptSignature);
            EncodedReply encoded = EncodeFor(path, reply.text, options);
            const EnvelopeKeys *keys = KeysFor(path);
            // After the key or the body has been changed on purpose, the signature is made again
            // over key then body, so the change stays the only defect; without a server key the
            // old signature stays.
            auto resign = [&] {
                QByteArray signature;
                if (keys->serverPrivate
                    && Sha1Sign(keys->serverPrivate.get(), {encoded.kod, encoded.body}, &signature))
                    encoded.sign = ToBase64(signature);
            };
            if (reply.faults & Fault::KodNotBase64) {
                encoded.kod = "*not*base64*";
                resign();
            }
            if (reply.faults & Fault::TruncatedBody) {
                encoded.body.chop(1);
                resign();
            }
            if (!(reply.faults & Fault::MissingKod))
                headers.append({"Corv-Kod", encoded.kod});
            if (!(reply.faults & Fault::MissingSign))
                headers.append({"Corv-Sign", encoded.sign});
            if (reply.compress)
                headers.append({"Content-Encoding",
                                (reply.faults & Fault::GzipCapitals) ? QByteArray("GZIP")
                                                                     : QByteArray("gzip")});
            if (!(reply.faults & Fault::EmptyBody))
                body = encoded.body;
        }
    } else {
        // rawBody is used when set, otherwise the text in KOI8-R; with neither the body is empty.
        body = !reply.rawBody.isEmpty() ? reply.rawBody : ToKoi8(reply.text);
    }
    if (!reply.contentType.isEmpty())
        headers.prepend({"Content-Type", reply.contentType});
    // Chunked framing applies only when there is filler to stream: a head body becomes the first
    // chunk, such as "5\r\nhello\r\n", and Feed sends the rest. A streamed reply that is not
    // chunked gets no Content-Length, so the closing of the connection marks its end.
    if (reply.chunked && reply.streamBytes > 0) {
        headers.append({QByteArray("Transfer-Encoding"), QByteArray("chunked")});
        if (!body.isEmpty())
            body = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
    } else if (!(reply.faults & Fault::MissingContentLength) && reply.streamBytes <= 0) {
        headers.append({"Content-Length", QByteArray::number(body.size())});
    }
    headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    // The reply's own headers come last, after Connection, so a test can add extra or duplicate
    // headers.
    headers.append(reply.headers);
    return out;
}

QByteArray TestPeer::Serialize(const Rendered &rendered)
{
    // Headers and body are written exactly as built, without checking them, so malformed replies
    // reach the client unchanged.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(rendered.status) + ' '
                     + ReasonPhrase(rendered.status) + "\r\n";
    for (const auto &h : rendered.headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";
    out += rendered.body;
    return out;
}

QByteArray Rendered::Header(const QByteArray &name) const
{
    // Case-insensitive, and the first match wins, as in Received::Header.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

} // namespace peer

#include "moc_testpeer.cpp"
