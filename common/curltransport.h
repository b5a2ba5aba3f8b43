#pragma once

// The program's HTTP client: libcurl's multi interface driven from the Qt
// event loop of the thread that owns the transport (socket notifiers and one
// timer), every exchange handed to callers as a QNetworkReply.
//
// Connections, by the request's road (its mark, common/requestroads.h, read
// here for every request whatever sends it):
//  - a request that changes something (a payment batch, a wallet change,
//    the key upload, a collection notice, any POST without a mark) goes on a
//    new connection made for it, closed once its answer is in: never on a
//    kept one, which may be dead without a word (a NAT or a firewall that
//    forgot it, a server closing it just as the request leaves), where it
//    would end unknown although its server never saw it;
//  - a request that only reads (a GET, a request marked OnlyReads) may ride
//    a connection kept from an earlier read to the same host and port, idle
//    kKeptIdleSeconds at most; if that one turns out closed before any
//    answer, libcurl sends it again on a new one (a read may be repeated).
// Every connection has TCP keep-alive. A connection is given a request only
// while nothing waits to be read on it: bytes that came while it idled (an
// answer nobody asked for, a "408" written before a close) would be read as
// the new request's answer. Such a connection is closed and the request goes
// on a new one; nothing of it was written, so that is no resend. The check is
// made just before the request is written: bytes a server writes after it
// (one that writes before it has read the request) are still taken as the
// answer. That race is left: on a new connection such bytes are that
// server's own answer, and only a read rides a kept connection, so a request
// that changes something never meets bytes left from an earlier exchange. At
// most six connections run at once to one host; further requests wait in
// the order they came and leave as connections free up. A request given up
// (abort()) before it was handed to its connection is never sent, and giving
// one up never waits for its host name to be resolved.
//
// A CurlReply ends as Qt's replies do: finished() after errorOccurred() on a
// failure (HTTP statuses of 400 and more included, the body still readable);
// the status and reason as attributes, headers as raw headers; redirects are
// never followed, bodies never decoded (what the server sent is what is
// read: a transfer coding other than "chunked", alone and once, is refused
// as the head is read, before any byte of the body; no content coding is
// ever undone); 1xx interim answers are skipped and "101 Switching Protocols" is
// refused, as are heads a strict reader refuses and libcurl would take (a
// length not all digits, two lengths, a length beside a transfer coding, a
// bare CR or a NUL in a line, a blank before a field's colon, a line without
// a colon, a folded line). requestSent() is emitted once the request is about
// to be written to its connection: from then on the server may have it. A
// request that changes something is never sent a second time by libcurl
// itself (should a connection it was written to close unanswered, the reply
// ends as RemoteHostClosedError; the caller's road decides).
//
// Bytes: the head is read from its lines as they come, its interim answers
// and its trailers counted with it: past kMaxHeadBytes or kMaxHeadLines the
// transfer ends (ProtocolFailure). The body arrives into one buffer, counted
// where libcurl hands it over (its write callback), whatever the framing or
// the size of the pieces: memory is the bytes kept plus a small constant.
// With a cap set (SetCap, see ReplyCap) a declared length past it or one
// byte past it ends the transfer at once. The idle time-out is the request's
// transferTimeout(): the clock restarts whenever bytes arrive on the
// connection (of the head, the body, chunk lines or trailers) or leave it.
//
// TLS is verified against the request's QSslConfiguration: its CA
// certificates (the system's when it names none; never a file or folder an
// environment variable names) and the host name, named by the certificate's
// subject alternative names only (a certificate with none is refused, never
// taken by its common name); a failure is never ignored. Every connection
// has the transport's own floor, whatever an OpenSSL configuration file
// says: TLS 1.2 at least, OpenSSL's security level 2 (no RSA key under 2048
// bits, no SHA-1 or MD5 signature), strong ciphers only. No TLS secret is
// ever written out (SSLKEYLOGFILE is not obeyed).
//
// Only the installation settings route a request: the application proxy the
// program sets from them (QNetworkProxy::setApplicationProxy) is used with
// its credentials: an HTTP proxy gets plain requests with the whole address
// and tunnels TLS (CONNECT); a SOCKS5 proxy resolves the name itself. The
// process environment never routes one: neither libcurl's proxy variables
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY and the rest) nor Qt's
// system proxy configuration, which reads them, is asked; no .netrc gives
// credentials (see common/processenvironment.h for the rest).

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>

#include <functional>

#include <curl/curl.h>

class QSocketNotifier;
class QTimer;
class CurlTransport;

class CurlReply : public QNetworkReply
{
    Q_OBJECT

public:
    ~CurlReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // A bound on the body's bytes (0: none), set before the event loop runs
    // again; onRefused is called once, before the reply ends as cancelled.
    void SetCap(qint64 cap, const std::function<void(QNetworkReply *, qint64)> &onRefused);
    qint64 Cap() const { return m_cap; }
    bool Refused() const { return m_refused; }
    // Up to maximum bytes not yet read; the whole buffer without a copy when
    // it is all asked for.
    QByteArray Take(qint64 maximum);
    // Bytes of body received so far (read or not).
    qint64 Received() const { return m_received; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    friend class CurlTransport;
    CurlReply(CurlTransport *transport, QNetworkAccessManager::Operation op,
              const QNetworkRequest &request, const QByteArray &body);

    void Start();                       // configures the handle and adds it
    bool Configure(QString *error);
    void Detach();                      // out of the multi handle, easy handle freed
    void Fail(QNetworkReply::NetworkError code, const QString &text);
    void Done(int curlCode);            // the transfer ended (CURLMSG_DONE)
    void Finish(QNetworkReply::NetworkError code, const QString &text);
    void Touch();                       // restarts the idle time-out
    void Settle();                      // emits what the callbacks noted

    void Restart();                     // on a new connection, nothing having been sent
    QString TransferText(int curlCode) const;
    bool HeadLine(QByteArrayView line);  // one line of the final answer's head
    bool HeadDone();                    // the head is whole

    static size_t OnWrite(char *data, size_t size, size_t count, void *self);
    static size_t OnHeader(char *data, size_t size, size_t count, void *self);
    static int OnPrereq(void *self, char *primaryIp, char *localIp, int primaryPort, int localPort);
    static CURLcode OnSslContext(CURL *easy, void *context, void *self);
    static int OnProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

    QPointer<CurlTransport> m_transport;
    CURL *m_easy = nullptr;
    curl_slist *m_headers = nullptr;
    QByteArray m_body;                  // the request body, kept while it is sent
    QByteArray m_caBlob;                // PEM of the CA certificates
    QByteArray m_url;
    QByteArray m_proxy, m_proxyUser, m_proxyPassword;
    QTimer *m_idle = nullptr;
    QElapsedTimer m_lastMoved;          // since a byte last moved
    bool m_started = false;
    bool m_added = false;
    bool m_closed = false;              // finished or failed: nothing more happens

    // Noted by the callbacks, emitted by Settle() outside libcurl.
    bool m_sendNoted = false, m_sendEmitted = false;
    bool m_headNoted = false;
    bool m_headDone = false;            // the final answer's head is in
    bool m_touchNoted = false;          // some byte moved
    bool m_bytesNoted = false;
    bool m_protocolRefused = false;     // 101, or a head a strict reader refuses
    bool m_headRefused = false;         // head and trailers past their bound
    bool m_resendRefused = false;
    bool m_staleConnection = false;     // bytes waited on the connection it was given
    bool m_freshConnection = false;     // asked for a new connection once already
    bool m_mayRideKept = false;         // its road only reads (requestroads.h)
    QByteArray m_refusedCoding;         // a transfer coding refused (not null: refused)

    QByteArray m_statusLine;            // of the answer being received
    qint64 m_headBytes = 0;             // head lines (interim answers and trailers too)
    int m_headLines = 0;
    QList<QPair<QByteArray, QByteArray>> m_fields;   // the final head's fields, by first name
    QHash<QByteArray, int> m_fieldIndex;             // lower-case name -> position in m_fields
    char m_errorText[CURL_ERROR_SIZE] = {};
    QByteArray m_buffer;                // body bytes; those before m_readPos are read
    qint64 m_readPos = 0;
    qint64 m_received = 0;
    qint64 m_cap = 0;
    bool m_refused = false;
    std::function<void(QNetworkReply *, qint64)> m_onRefused;
    qint64 m_lastDown = -1, m_lastUp = -1;
};

class CurlTransport : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPerHost = 6;
    // A reply's head, its interim answers and its trailers together: at most
    // so many bytes (line ends included) and lines. The servers send a dozen
    // lines; the bound is what the program's own reader always allowed.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeadLines = 1000;
    // A request that only reads rides a connection kept from an earlier one
    // only while it has idled so long at most: under the idle time-outs of
    // common NATs and firewalls (a minute and more), so that a kept
    // connection is seldom one the path forgot. TCP keep-alive probes every
    // connection after so many seconds of silence, then at the interval.
    static constexpr int kKeptIdleSeconds = 20;
    static constexpr int kKeepAliveIdleSeconds = 10;
    static constexpr int kKeepAliveIntervalSeconds = 5;

    explicit CurlTransport(QObject *parent = nullptr);
    ~CurlTransport() override;

    // Makes the reply (a child of this transport); the transfer starts from
    // the event loop, never within this call. GET when op is GetOperation,
    // POST of body otherwise.
    CurlReply *Send(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                    const QByteArray &body);

    // Connections opened so far (for tests and benchmarks of reuse).
    qint64 ConnectionsOpened() const { return m_opened; }

private:
    friend class CurlReply;
    struct Watch;

    void Add(CurlReply *reply);
    void Remove(CurlReply *reply);
    void Drive(curl_socket_t socket, int mask);   // curl_multi_socket_action and what follows
    void Settle();

    // Whether the connection of these addresses may be given a request:
    // nothing waits to be read on it, or it is a TLS connection never used
    // yet (what its handshake left, session tickets, is no answer).
    bool Quiet(const char *localIp, int localPort, const char *primaryIp, int primaryPort, bool tls);

    static int OnSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *socketData);
    static int OnTimer(CURLM *multi, long milliseconds, void *self);
    static curl_socket_t OnOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *address);
    static int OnCloseSocket(void *self, curl_socket_t socket);

    CURLM *m_multi = nullptr;
    QTimer *m_timer = nullptr;
    QHash<curl_socket_t, Watch *> m_watches;
    QHash<curl_socket_t, bool> m_sockets;   // opened and not closed: whether it was given a request
    QList<QPointer<CurlReply>> m_running;   // added to the multi handle
    bool m_driving = false;
    qint64 m_opened = 0;
};
