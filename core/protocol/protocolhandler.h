#pragma once

// ProtocolHandler: the client of the processing server (and of the wallet
// server, in the wallet plug-in). One class carries
//   - the request envelope: KOI8-R text, length-prefixed zlib, triple DES
//     under a fresh session code, the code wrapped with the agent's RSA key,
//     SHA-1 signature; and the reply decoder with every check;
//   - the two key loaders and the agent key generation;
//   - the HTTP/HTTPS transport with host failover, the key upload and the
//     image requests, over libcurl driven from the event loop (CurlTransport).
// Both plug-ins link the same code; a Flavour picks the wallet's few
// differences (texts, no message box, a reply without "Corv-Error").
//
// Source layout (all files are picked up by core/protocol/CMakeLists.txt):
//   protocolhandler.cpp           construction, Init, logging, notifier, host
//   protocolhandler_envelope.cpp  PrepareRequest, DecodeResponse and helpers
//   protocolhandler_keys.cpp      key loaders, GenerateKeys, EscapeXml
//   protocolhandler_transport.cpp SendRequest, readers, slots, LoadKeyToServer,
//                                 RequestImage

#include <QByteArray>
#include "common/secretmemory.h"
#include <QList>
#include <QMap>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <functional>

#include <openssl/types.h>

#include "common/records.h"

#include "backuprequest.h"

class QNetworkAccessManager;
class CurlTransport;
class QTextCodec;

class ProtocolHandler : public QObject
{
    Q_OBJECT

public:
    // Which plug-in this transport serves.
    enum Flavour {
        CoreFlavour = 0,   // TavCore, processing server
        WalletFlavour = 1  // KylCore, wallet server
    };
    Q_ENUM(Flavour)

    // Shows a server error to the operator. The GUI installs one that opens a
    // modal critical box (no parent, the given title, the text, one OK
    // button); without one the error is only logged. Tests install a
    // recorder.
    using ErrorNotifier = std::function<void(const QString &title, const QString &text)>;

    // One piece of data to sign or verify; borrows the caller's bytes.
    struct Chunk
    {
        const unsigned char *data = nullptr;
        int length = 0;
        Chunk() = default;
        Chunk(const unsigned char *d, int l) : data(d), length(l) {}
        explicit Chunk(const QByteArray &bytes)
            : data(reinterpret_cast<const unsigned char *>(bytes.constData())),
              length(int(bytes.size())) {}
    };

    // Envelope constants.
    static constexpr int kCipherKeyLength = 24;              // triple DES, three keys
    static constexpr int kCryptoCodeLength = kCipherKeyLength + 1;
    static constexpr int kCompressionLevel = 8;
    static constexpr int kCodeDrawRetries = 5;               // redraws after a short code
    // Largest length an uncompressed reply may declare; a larger prefix is
    // refused rather than allocated. The largest reply of a first load, all
    // dictionaries at once, is about 12 MB.
    static constexpr qint64 kMaxUncompressedLength = 32 * 1024 * 1024;
    // Largest encrypted body read: a body sent without compression holds at
    // most kMaxUncompressedLength bytes, a compressed one the length prefix
    // and a stream of that much that would not shrink (zlib adds a few bytes
    // per 16 KB); both padded to the cipher's block.
    static constexpr qint64 kMaxBodyLength = kMaxUncompressedLength + kMaxUncompressedLength / 1024 + 1024;
    // The refusal of a body beyond either cap, as logged.
    static QString BodyTooLargeMessage();

    // What a reply is, for the bound on its bytes (see MaxReplyBytes).
    enum ReplyKind {
        EnvelopeKind = 0,   // processing or wallet envelope, by the flavour
        KeyUploadKind = 1,  // the plain XML answer to a key upload
        ImageKind = 2       // a provider or news picture
    };
    // Most bytes a reply of this kind may bring; a reply that declares or
    // sends more is aborted while it arrives and takes the failover road
    // like any network failure. Envelope replies: the largest document the
    // flavour's readers accept (one KOI8-R byte per character) sent as it is,
    // with the room zlib, the length prefix and the cipher's padding can add.
    static qint64 MaxReplyBytes(Flavour flavour, ReplyKind kind);
    // The picture bound: provider logos are a few kilobytes, news pictures
    // a few hundred.
    static constexpr qint64 kMaxImageBytes = 4 * 1024 * 1024;

    explicit ProtocolHandler(Flavour flavour = CoreFlavour, QObject *parent = nullptr);
    ~ProtocolHandler() override;

    Flavour GetFlavour() const { return m_flavour; }

    // ---- start-up and shared settings (protocolhandler.cpp) ----

    // Keeps the hosts and the key pass phrase, connects OnLoggingNeeded to the
    // core object's LoggingNeeded(LogEntryContainer) (when core is given),
    // keeps the level pointer and chooses the cipher and the digest.
    bool Init(QObject *core, int *logLevel, QStringList hosts, QString keyPassphrase);

    // The plug-in object shares one int by pointer; a change is seen at once.
    // Before a pointer is given the level is 2.
    void SetLogLevel(int *logLevel);
    int GetLogLevel() const;

    void SetServerHost(QString host);
    QString GetServerHost() const;
    QStringList GetHosts() const;
    void SetHosts(QStringList hosts);

    // Pass phrase that opens the agent's private key file; never logged.
    void SetKeyPassphrase(QString passphrase);

    // Where GenerateKeys takes the processing server's public key from (an
    // installation-provided PEM file); it is copied as "server_public.pem"
    // beside the agent's public key. Empty or missing: nothing is copied.
    void SetServerPublicKeySource(QString path);
    QString GetServerPublicKeySource() const;

    // The notifier of this object; when none is set the process-wide default
    // (if any) is used.
    void SetErrorNotifier(ErrorNotifier notifier);
    static void SetDefaultErrorNotifier(ErrorNotifier notifier);

    LogEntryContainer GetLastEntry() const { return m_lastEntry; }

    // ---- request envelope (protocolhandler_envelope.cpp) ----

    // Builds the envelope of one request; the empty record on failure.
    SignedRequest PrepareRequest(QString point, QString xml);

    // Checks and decodes one reply; empty on failure, the "Corv-Error" text on
    // a server error. Does not release the reply.
    QString DecodeResponse(QNetworkReply *reply);

    // ---- key files (protocolhandler_keys.cpp) ----

    bool LoadAgentPrivateKey(QString path);
    bool LoadServerPublicKey(QString path);
    bool HasAgentKey() const { return m_agentKey != nullptr; }
    bool HasServerKey() const { return m_serverKey != nullptr; }

    // Writes a new agent key pair: the private key as PKCS#1 PEM encrypted
    // with DES-EDE3-CBC under the pass phrase (mode 0600), the public key as
    // PKCS#1 PEM. Both are written to temporary files and moved into place
    // only when everything succeeded.
    bool GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase, int bits);

    static QString EscapeXml(QString text);

    // ---- transport (protocolhandler_transport.cpp) ----

    // Longest pause without any bytes moving before a request is given up and
    // takes the failover road like any network error (a request already
    // handed to its connection goes to the next host only where a repeat does
    // no harm: see OnRequestErrorOccured). Values below 1 restore
    // the default. A request that carries its own transfer time-out keeps it.
    static constexpr int kDefaultTransferTimeout = 60000;
    void SetTransferTimeout(int milliseconds);
    int GetTransferTimeout() const { return m_transferTimeout; }

    // Longest time a request may take as a whole, from its hand-over (or its
    // resend to the next host) to the last byte of its reply: the idle
    // time-out above never trips on a peer that trickles a byte at a time.
    // Past it the request is aborted, logged (DeadlineMessage) and takes the
    // failover road like any network error. By kind: an envelope of the
    // processing server may carry every dictionary at once, a wallet
    // envelope is one operation, a key answer or a picture is small.
    static constexpr int kDefaultEnvelopeDeadline = 300000;
    static constexpr int kDefaultWalletDeadline = 120000;
    static constexpr int kDefaultKeyUploadDeadline = 60000;
    static constexpr int kDefaultImageDeadline = 60000;
    static int DefaultTransferDeadline(Flavour flavour, ReplyKind kind);
    // Values below 1 restore the kind's default.
    void SetTransferDeadline(ReplyKind kind, int milliseconds);
    int GetTransferDeadline(ReplyKind kind) const;
    // "Request to [host] stopped: no whole reply within N ms", as logged.
    static QString DeadlineMessage(const QString &host, int milliseconds);

    // Gives up every request of this receiver whose bytes have not left yet:
    // still waiting for its turn (at most six run at once to a host), still
    // connecting, or still being carried over from another thread. Each is
    // aborted, never sent later, and its receiver is never called; the count
    // of those is returned. A request already handed to its socket
    // (requestSent) goes on and its reply reaches the receiver as usual
    // (level-1 log line): the server may act on it, so only the asker can
    // drop the answer. The requests of a receiver that is destroyed are given
    // up the same way. Called on this object's thread; -1 from any other
    // thread (nothing is done).
    int Abandon(QObject *receiver);

    // A copy of text with the contents of the secret elements ("pin",
    // "oldpin", "tpin", "sid", "template", "templatefinance", "password")
    // and of the customer's payment data ("paydata", "account") replaced by
    // a fixed mask; request lines and dumps pass through it before they are
    // logged, and so does every line of the core's log. Linear in the text;
    // the names are listed in secretmask.cpp (SecretMask::MaskedElements).
    static QString MaskSecrets(const QString &text);

    // Called on another thread, SendRequest and RequestImage are carried over
    // to this object's thread and return true once handed over (a POST
    // without body is still refused at once); the reply arrives as usual.
    bool SendRequest(RequestJob job);
    QString ReadResponse(QNetworkReply *reply);
    QByteArray ReadRawResponse(QNetworkReply *reply);
    bool LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password,
                         QObject *receiver, const char *member);
    bool RequestImage(bool news, QObject *receiver, const char *member, int id);

    // ---- envelope building blocks (protocolhandler_envelope.cpp) ----
    // Public so that tests and benchmarks can pin them; each logs its own
    // failures (levels 0 and 1 only) like the envelope does.

    // Standard base64 without line breaks.
    QByteArray Base64Encode(const QByteArray &data);
    // Inverse; *ok false (and empty result) on malformed input.
    QByteArray Base64Decode(const QByteArray &text, bool *ok = nullptr);
    // 4-byte little-endian length of data, then the zlib stream.
    QByteArray Compress(const QByteArray &data, int level);
    QByteArray Uncompress(const QByteArray &data);
    // The same, handing the output to sink piece by piece as it is inflated
    // instead of gathering it; false (after the same entries) on failure.
    using ChunkSink = std::function<void(const char *data, qsizetype length)>;
    bool UncompressTo(const QByteArray &data, const ChunkSink &sink, quint32 *declaredLength = nullptr);
    // n random bytes cut before the first zero byte.
    QByteArray GenerateCryptoCode(int n);
    QByteArray CutVector(const QByteArray &code, int n);
    // Triple DES ECB with PKCS#7 padding; key = first 24 bytes of key.
    QByteArray EncryptData(const QByteArray &data, const QByteArray &key, const QByteArray &vector);
    QByteArray DecryptData(const QByteArray &data, const QByteArray &key, const QByteArray &vector);
    // PKCS#1 v1.5 type-1 private-key encryption, piece by piece.
    QByteArray RsaPrivateEncrypt(const QByteArray &data, EVP_PKEY *key);
    // PKCS#1 v1.5 decryption with the private key, block by block.
    QByteArray RsaPrivateDecrypt(const QByteArray &data, EVP_PKEY *key);
    // SHA-1 RSA signature over the chunks in order, base64.
    QByteArray SignChunks(const QList<Chunk> &chunks, EVP_PKEY *key);
    // 0 when the base64 signature is valid, 1 otherwise.
    int VerifyChunks(const QList<Chunk> &chunks, EVP_PKEY *key, const QByteArray &sign);

    EVP_PKEY *AgentKey() const { return m_agentKey; }
    EVP_PKEY *ServerKey() const { return m_serverKey; }

signals:
    void OnLoggingNeeded(LogEntryContainer entry);

public slots:
    void OnSSLErrorOccured(QList<QSslError> errors);
    void OnRequestFinished();
    void OnRequestErrorOccured(QNetworkReply::NetworkError code);

protected:
    // Stores the entry as the last one, then emits it.
    void Log(int level, const QString &text);
    // Levels 0 and 1: step-by-step entries, helper failures, dumps.
    bool Verbose() const { return GetLogLevel() <= 1; }
    // The failure of a step that builds a request: the wallet writes it at
    // every level, so a request that cannot be made always says why.
    bool StepFailureLogged() const { return Verbose() || m_flavour == WalletFlavour; }
    // Every level but 3: error entries of readers, sender and decoder.
    bool NotSilent() const { return GetLogLevel() != 3; }
    // Whether the request of a reply carries kAskerLogsFailuresAttribute.
    static bool AskerTellsFailures(const QNetworkReply *reply);
    // Whether this reply's failure is written here: NotSilent, and for a
    // request whose asker tells its failures itself only at the verbose
    // levels.
    bool FailureTold(const QNetworkReply *reply) const;
    void NotifyError(const QString &title, const QString &text);

    // Shared by the envelope and the transport.
    QString ServerErrorText(int code) const;
    // Whether a code has a text of its own (not "Unknown server error").
    static bool HasServerErrorText(int code);

    Flavour m_flavour;
    QNetworkAccessManager *m_manager = nullptr;   // created in the constructor, no parent
    // Sends every request (CurlTransport, one pool of connections); a child
    // of the manager, so that deleting the manager still aborts and deletes
    // every reply.
    CurlTransport *m_exchanges = nullptr;
    QString m_currentHost;
    QStringList m_hosts;
    LogEntryContainer m_lastEntry;
    int *m_logLevel = nullptr;
    QMap<int, BackupRequest> m_pendingRequests;
    EVP_PKEY *m_agentRsaKey = nullptr;   // set aside/replaced by GenerateKeys
    EVP_PKEY *m_agentKey = nullptr;      // signs requests, unwraps reply codes
    EVP_PKEY *m_serverKey = nullptr;     // verifies reply signatures
    SecretText m_keyPassphrase;  // unlocks the agent key; never logged
    QString m_serverKeySource;
    const EVP_CIPHER *m_cipher = nullptr;
    const EVP_MD *m_digest = nullptr;
    QTextCodec *m_codec = nullptr;
    ErrorNotifier m_notifier;
    int m_transferTimeout = kDefaultTransferTimeout;
    // Receivers of the requests in flight, by request id, from the send to the
    // reply's finished(): a receiver destroyed meanwhile is neither handed a
    // resend nor left holding the reply.
    QHash<int, QPointer<QObject>> m_receivers;

    // Every reply in flight by request id, with the receiver it was sent for
    // (kept as a plain address: it is matched also while being destroyed).
    struct InFlight
    {
        QPointer<QNetworkReply> reply;
        QObject *receiver = nullptr;
        const char *member = nullptr;
    };
    QHash<int, InFlight> m_inFlight;
    // Receivers whose destruction gives up their requests.
    QSet<QObject *> m_watchedReceivers;
    // Sends asked for on another thread and not yet carried over, by token,
    // with their receivers; Abandon takes them out so they never run.
    QMutex m_handOverLock;
    QHash<quint64, QObject *> m_handOvers;
    quint64 m_nextHandOver = 0;
    int m_deadlines[3] = {0, 0, 0};

    // Picture requests: at most kImagesInFlight are out at once (a first
    // load or a start may ask for thousands); the others wait here, in the
    // order asked, as plain ids, so that asking costs next to nothing, no
    // reply object or deadline exists for a request still waiting, and the
    // answers (failures above all, when the server has none) come at the
    // pace of the few out, never all in one burst on this thread.
    static constexpr int kImagesInFlight = 6;
    struct WaitingImage
    {
        bool news = false;
        QObject *receiver = nullptr;
        const char *member = nullptr;
        int id = 0;
    };
    QList<WaitingImage> m_waitingImages;
    int m_imagesOut = 0;
    // The reply holds one of the picture slots until it finishes (a resend
    // to the next host takes its slot over).
    void HoldImageSlot(QNetworkReply *reply);
    void SendWaitingImages();
    // Sends a picture request now; the reply, or null when refused.
    QNetworkReply *DispatchImage(const WaitingImage &image);

    // Registers a send being carried over; TakeHandOver tells (once) whether
    // it may still run.
    quint64 RegisterHandOver(QObject *receiver);
    bool TakeHandOver(quint64 token);
    void WatchReceiver(QObject *receiver);
    // Abandon's work; `dying` when the receiver is being destroyed (its
    // connections go with it).
    int AbandonOf(QObject *receiver, bool dying);

    // Sends one job on this object's thread; the reply, or null when refused.
    QNetworkReply *Dispatch(const RequestJob &job);

    // Request ids: unique per process (a counter), never random.
    static int NextRequestId();

private:
    Q_DISABLE_COPY(ProtocolHandler)
};
