#pragma once

// The program's HTTP client: libcurl's multi interface driven from the Qt
// event loop of the thread that owns the transport (socket notifiers and one
// timer), every exchange handed to callers as a QNetworkReply.
//
// CurlTransport holds one multi handle and so one pool of connections: a
// connection is kept for the next request to the same host and port until
// the server closes it, says "Connection: close", or it has idled too long.
// At most six connections run at once to one host; further requests wait in
// the order they came and leave as connections free up. A request given up
// (abort()) before it was handed to its connection is never sent.
//
// A CurlReply ends as Qt's replies do: finished() after errorOccurred() on a
// failure (HTTP statuses of 400 and more included, the body still readable);
// the status and reason as attributes, headers as raw headers; redirects are
// never followed, bodies never decoded (what the server sent is what is
// read); 1xx interim answers are skipped and "101 Switching Protocols" is
// refused, as are heads a strict reader refuses and libcurl would take (a
// length not all digits, two lengths, a length beside a transfer coding, a
// bare CR or a NUL in a line, a blank before a field's colon). requestSent() is emitted once the request is about to be written
// to its connection: from then on the server may have it. A transfer is never
// sent a second time by libcurl itself (a reused connection found closed
// ends the reply as RemoteHostClosedError; the caller's road decides).
//
// Bytes: the body arrives into one buffer, counted where libcurl hands it
// over (its write callback), whatever the framing or the size of the pieces:
// memory is the bytes kept plus a small constant. With a cap set
// (SetCap, see ReplyCap) a declared length past it or one byte past it ends
// the transfer at once. The idle time-out is the request's transferTimeout():
// the clock restarts whenever a byte of head or body moves either way.
//
// TLS is verified against the request's QSslConfiguration: its CA
// certificates (the system's when it names none) and the host name; a
// failure is never ignored. The application proxy (QNetworkProxyFactory) is
// used with its credentials: an HTTP proxy gets plain requests with the whole
// address and tunnels TLS (CONNECT); a SOCKS5 proxy resolves the name itself.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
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

    static size_t OnWrite(char *data, size_t size, size_t count, void *self);
    static size_t OnHeader(char *data, size_t size, size_t count, void *self);
    static int OnPrereq(void *self, char *, char *, int, int);
    static int OnProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

    QPointer<CurlTransport> m_transport;
    CURL *m_easy = nullptr;
    curl_slist *m_headers = nullptr;
    QByteArray m_body;                  // the request body, kept while it is sent
    QByteArray m_caBlob;                // PEM of the CA certificates
    QByteArray m_url;
    QByteArray m_proxy, m_proxyUser, m_proxyPassword;
    QTimer *m_idle = nullptr;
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
    bool m_resendRefused = false;

    QByteArray m_statusLine;            // of the answer being received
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
    // Longest single line of a reply head libcurl accepts.
    static constexpr int kMaxHeaderLine = 100 * 1024;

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

    static int OnSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *socketData);
    static int OnTimer(CURLM *multi, long milliseconds, void *self);
    static curl_socket_t OnOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *address);

    CURLM *m_multi = nullptr;
    QTimer *m_timer = nullptr;
    QHash<curl_socket_t, Watch *> m_watches;
    QList<QPointer<CurlReply>> m_running;   // added to the multi handle
    bool m_driving = false;
    qint64 m_opened = 0;
};
