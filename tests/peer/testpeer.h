#pragma once

// TestPeer: a local stand-in for the processing server and its siblings. It
// listens on 127.0.0.x only, speaks the real envelope with its own
// cryptography (peercrypto.h), serves scripted replies, injects faults per
// request and records what it received.
//
// Listeners (all optional, each on its own port; port 0 = any free port):
//   "processing"  HTTP,  POST /fcgixmld     envelope requests and replies
//   "key"         HTTPS, POST /loadkeyxml   plain XML key upload
//   "image"       HTTP,  GET  /image.php    provider and news pictures
//   "update"      HTTP,  GET  /<file>       update downloads from a folder/map
//   "wallet"      HTTPS, POST /kylxmld      wallet envelope requests, with the wallet
//                                           server's keys (Config::Wallet)
// Any listener answers any path; what a path does is decided by the path:
// scripted replies first, then the built-in behaviour above.

#include <QByteArray>
#include <QFlags>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

#include "peercrypto.h"

class QTcpServer;
class QTcpSocket;

namespace peer {

class Listener;
class Connection;
struct Pki;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Faults a reply can carry; they combine.
enum class Fault : quint32 {
    None = 0,
    MissingCorvError = 1u << 0,     // no "Corv-Error" header at all
    EmptyCorvError = 1u << 1,       // "Corv-Error" present with an empty value
    MissingKod = 1u << 2,           // no "Corv-Kod"
    MissingSign = 1u << 3,          // no "Corv-Sign"
    MissingContentLength = 1u << 4, // body delimited by closing the connection
    EmptyBody = 1u << 5,            // envelope headers but no body
    SignBodyOnly = 1u << 6,         // signature over the body without "Corv-Kod"
    CorruptSignature = 1u << 7,     // signature bytes altered
    Code25Bytes = 1u << 8,          // 25-byte session code wrapped
    GzipCapitals = 1u << 9,         // "Content-Encoding: GZIP"
    Http500 = 1u << 10,             // status 500, no body
    CloseSocket = 1u << 11,         // connection closed without an answer
    TruncatedBody = 1u << 12,       // body cut to a non-multiple of 8 bytes, then signed
    KodNotBase64 = 1u << 13,        // "Corv-Kod" that is not base64
};
Q_DECLARE_FLAGS(Faults, Fault)

// One scripted answer.
struct Reply
{
    int status = 200;
    // Envelope paths: the reply document, encoded (KOI8-R, compressed unless
    // compress is false, encrypted, signed). Other paths: sent as KOI8-R text
    // when rawBody is empty.
    QString text;
    QByteArray rawBody;     // sent as it is (also on envelope paths when raw)
    bool raw = false;       // envelope path: send rawBody/text without the envelope
    bool compress = true;
    QByteArray corvError = QByteArrayLiteral("100");
    QByteArray contentType = QByteArrayLiteral("corvane/xml");
    HeaderList headers;     // extra headers, appended last
    Faults faults;
    int delayMs = 0;        // held back before answering (bounded, see kMaxDelayMs)
    // After the body, this many more bytes (a filler) sent as the socket
    // drains and never held whole: a server that streams without end. Such a
    // reply has no Content-Length; its end is the connection's close.
    qint64 streamBytes = 0;
    // The streamed reply framed as "Transfer-Encoding: chunked": the body
    // and the filler go in chunks that each declare chunkSize bytes (the
    // last one what is left, then the closing chunk). A chunk size beyond
    // streamBytes makes one chunk that is never completed.
    bool chunked = false;
    qint64 chunkSize = 64 * 1024;
    // The filler sent one byte every trickleMs milliseconds instead of as
    // fast as the socket drains: a peer never idle long enough to time out.
    int trickleMs = 0;
    // The filler written one byte per socket write, each sent on its own, as
    // fast as the peer's loop turns: a reply that arrives a byte at a time.
    bool bytePerWrite = false;
    bool hold = false;      // held back until the test releases it (ReleaseHeld)

    static Reply Envelope(const QString &text, bool compress = true);
    static Reply ServerError(int corvError);
    static Reply Raw(const QByteArray &body, int status = 200,
                     const QByteArray &contentType = QByteArrayLiteral("text/xml"));
    static Reply WithFault(Faults faults, const QString &text = QStringLiteral("<corvane/>"));
};

// What the peer received.
struct Received
{
    QString listener;      // "processing", "key", ...
    quint16 port = 0;
    QByteArray method;     // "POST", "GET"
    QByteArray target;     // path and query as sent
    QByteArray path;       // without the query
    QByteArray query;
    HeaderList headers;    // in order, as sent
    QByteArray body;       // raw body bytes
    bool envelope = false; // the path is an envelope path
    bool decoded = false;  // envelope: signature valid and body decoded
    bool signatureValid = false;
    QString decodeError;
    QByteArray decodedBytes; // envelope: the KOI8-R request text
    QString decodedText;
    // Envelope: the operation element, the first element inside the
    // document element (e.g. "payment"); empty when there is none.
    QString operation;

    QByteArray Header(const QByteArray &name) const;  // case-insensitive, first match
    bool HasHeader(const QByteArray &name) const;
};

// A reply as it goes on the wire (status line aside).
struct Rendered
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    bool abortConnection = false;  // close without answering

    QByteArray Header(const QByteArray &name) const;
};

struct ListenerConfig
{
    QString name;
    quint16 port = 0;
    bool tls = false;
};

struct Config
{
    QHostAddress address = QHostAddress(QStringLiteral("127.0.0.1"));
    QList<ListenerConfig> listeners;
    // Envelope keys: the agent's public key verifies requests and receives
    // the reply codes; the server's private key signs replies.
    QString agentPublicKeyPath;
    QString serverPrivateKeyPath;
    QByteArray serverKeyPassphrase;
    // TLS listeners need these (the test CA's server certificate).
    QString tlsCertificatePath;
    QString tlsPrivateKeyPath;
    // Files served by GET on the "update" listener.
    QString updateFolder;
    // The wallet server's envelope keys for "/kylxmld": the wallet agent's
    // public key and the wallet server's private key (both or neither).
    QString walletAgentPublicKeyPath;
    QString walletServerPrivateKeyPath;
    QByteArray walletServerKeyPassphrase;

    // The four standard listeners on the given ports (0 = any free port).
    static Config Standard(quint16 processingPort = 0, quint16 keyPort = 0, quint16 imagePort = 0,
                           quint16 updatePort = 0);
    // The wallet server alone: the "wallet" HTTPS listener (keys and TLS
    // files still to be filled in).
    static Config Wallet(quint16 walletPort = 0);
    // Takes the processing envelope keys (agent public, server private) and
    // the TLS certificate and key from test keys MakePki made.
    void UseKeys(const Pki &pki);
    // The wallet server alone on `address` (Wallet), with its TLS files and
    // its wallet envelope keys (agent public, server private) from `pki`.
    static Config WalletServer(const Pki &pki, const QString &address, quint16 walletPort = 0);
};

class TestPeer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxDelayMs = 60000;

    explicit TestPeer(QObject *parent = nullptr);
    ~TestPeer() override;

    // Only 127.0.0.x is accepted. Loads the keys, opens every listener.
    bool Start(const Config &config, QString *error = nullptr);
    void Stop();
    // Starts again with the configuration of the last Start (a listener
    // asked for port 0 gets a new port).
    bool Restart(QString *error = nullptr);
    bool IsRunning() const;

    quint16 Port(const QString &listener) const;
    QHostAddress Address() const { return m_config.address; }
    // "http://127.0.0.1:PORT" / "https://..." for a listener.
    QString BaseUrl(const QString &listener) const;

    // Paths whose bodies are envelopes (default "/fcgixmld" and "/kylxmld").
    void AddEnvelopePath(const QByteArray &path);
    // Other keys for one envelope path (e.g. the wallet server's).
    bool SetEnvelopeKeys(const QByteArray &path, const QString &agentPublicKeyPath,
                         const QString &serverPrivateKeyPath,
                         const QByteArray &serverKeyPassphrase = QByteArray());

    // Scripted replies: those for the request's operation element come
    // first (queued ones in order, then the operation's default), then those
    // for the path: queued ones in order, the handler, the default reply;
    // then the built-in behaviour (an envelope on "/kylxmld" is answered
    // <corvane><OPERATION error="100"/></corvane>).
    void EnqueueOperation(const QString &operation, const Reply &reply);
    void SetOperationReply(const QString &operation, const Reply &reply);
    int QueuedOperation(const QString &operation) const;
    void Enqueue(const QByteArray &path, const Reply &reply);
    void SetHandler(const QByteArray &path, std::function<Reply(const Received &)> handler);
    bool HasHandler(const QByteArray &path) const { return m_handlers.contains(path); }
    void SetDefaultReply(const QByteArray &path, const Reply &reply);
    void ClearScripts();
    int Queued(const QByteArray &path) const;

    // Replies scripted with `hold` wait, in the order their requests came,
    // until released: as a slow server's would, but arriving exactly when
    // the test says. ReleaseHeld sends the oldest `count` (all when
    // negative) and returns how many it sent; DropHeld forgets them unsent.
    int HeldCount() const { return int(m_held.size()); }
    int ReleaseHeld(int count = -1);
    void DropHeld() { m_held.clear(); }

    // Built-in image server: GET /image.php?provider=ID or ?news=ID.
    void SetImage(bool news, int id, const QByteArray &bytes);
    // Every image set is forgotten: each is answered 404 again.
    void ClearImages() { m_images.clear(); }
    // Built-in update server: files by name (beside Config::updateFolder).
    void SetUpdateFile(const QString &name, const QByteArray &bytes);

    // Bytes of streamed filler (Reply::streamBytes) handed to sockets so far.
    qint64 StreamedBytes() const { return m_streamed; }

    QList<Received> ReceivedRequests() const { return m_received; }
    Received LastReceived() const { return m_received.isEmpty() ? Received() : m_received.last(); }
    int ReceivedCount() const { return int(m_received.size()); }
    void ClearReceived() { m_received.clear(); }

    // Loads the default envelope keys without listening (Start does this
    // from its Config), so replies can be built without a connection.
    bool LoadKeys(const QString &agentPublicKeyPath, const QString &serverPrivateKeyPath,
                  const QByteArray &serverKeyPassphrase = QByteArray(), QString *error = nullptr);

    // The reply the peer would send for a document (for tests that build a
    // reply without a connection).
    EncodedReply EncodeFor(const QByteArray &path, const QString &text, const ReplyOptions &options);
    // What the peer would put on the wire for this reply on this path.
    Rendered Build(const QByteArray &path, const Reply &reply);
    // The bytes of a rendered reply, status line first.
    static QByteArray Serialize(const Rendered &rendered);

signals:
    void RequestReceived(const peer::Received &request);
    void ReplySent(const QByteArray &path, int status);

private:
    friend class Connection;
    struct EnvelopeKeys
    {
        Key agentPublic;
        Key serverPrivate;
    };

    void Handle(Connection *connection, Received request);
    Reply Choose(const Received &request);
    Reply BuiltIn(const Received &request);
    const EnvelopeKeys *KeysFor(const QByteArray &path) const;

    Config m_config;
    QList<Listener *> m_listeners;
    QSet<QByteArray> m_envelopePaths;
    EnvelopeKeys m_defaultKeys;
    QHash<QByteArray, EnvelopeKeys> m_pathKeys;
    QHash<QByteArray, QList<Reply>> m_queues;
    QHash<QByteArray, std::function<Reply(const Received &)>> m_handlers;
    QHash<QByteArray, Reply> m_defaults;
    QHash<QString, QList<Reply>> m_operationQueues;
    QHash<QString, Reply> m_operationDefaults;
    QMap<QPair<bool, int>, QByteArray> m_images;
    QHash<QString, QByteArray> m_updateFiles;
    QList<Received> m_received;
    qint64 m_streamed = 0;
    QList<std::function<void()>> m_held;
};

// True for 127.0.0.0/24.
bool IsPeerAddress(const QHostAddress &address);

// The operation element of a request document: the name of the first
// element inside the document element; empty when the text is no document.
QString OperationOf(const QString &document);

} // namespace peer

Q_DECLARE_OPERATORS_FOR_FLAGS(peer::Faults)
Q_DECLARE_METATYPE(peer::Received)
