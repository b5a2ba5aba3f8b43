#pragma once

// HttpExchange: one HTTP/1.1 request and its reply over a socket of its own
// (QTcpSocket, or QSslSocket verified against the request's TLS
// configuration), handed to callers as a QNetworkReply like Qt's.
//
// Why not Qt's own: Qt's HTTP thread reads a chunked body ahead of the
// reply's read buffer, so a bound counted on readyRead lets a server streaming
// chunks make the program hold hundreds of megabytes. Here the socket's
// buffer is one piece, bytes are taken from it only on this thread, the
// framing (length, chunks, close) is undone as they arrive and readyRead is
// emitted for every piece before the next one is read: whoever counts on
// readyRead (ReplyCap) counts where the bytes arrive, and an abort there
// stops the reading at once.
//
// The reply ends as Qt's would: finished() after errorOccurred() on a
// failure (HTTP statuses of 400 and more included, the body still readable),
// the status and reason as attributes, headers as raw headers; redirects are
// never followed, bodies never inflated. requestSent() is emitted once the
// request has been handed to the socket: from then on it may have reached
// the server. At most six exchanges run at once to one host and port
// (HttpExchangeQueue), the others wait in order, as in Qt.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>

class QTcpSocket;
class QTimer;

class HttpExchange : public QNetworkReply
{
    Q_OBJECT

public:
    // Socket buffer and largest piece handed on at once.
    static constexpr qint64 kPiece = 256 * 1024;
    // Longest status line plus headers, and longest chunk-size line.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxChunkLineBytes = 1024;

    // GET when body is null and op is GetOperation, POST otherwise.
    HttpExchange(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                 const QByteArray &body, QObject *parent = nullptr);
    ~HttpExchange() override;

    // Connects and sends; called by the queue when its turn comes.
    void Start();
    bool Started() const { return m_started; }

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    enum class Stage { Waiting, Connecting, Head, Body, ChunkLine, ChunkData, ChunkEnd, Trailer, Done };
    enum class Framing { Length, Chunked, UntilClose, None };

    void SendRequest();
    void OnReadyRead();
    void OnDisconnected();
    void OnSocketError();
    bool ParseHead();             // false when more bytes are needed or it failed
    // A whole line (without its end) once it is in; fails the exchange when
    // it grows past limit.
    bool ReadLine(qsizetype limit, QByteArray *line);
    void TakeBody(qint64 length); // moves bytes from the socket to the body
    // Ends the exchange (the socket closed, the idle time-out stopped);
    // false when it had ended already.
    bool Close();
    void Fail(QNetworkReply::NetworkError code, const QString &text);
    void Complete();
    void Touch();                 // restarts the idle time-out
    qint64 SocketAvailable() const;
    bool Closing() const { return m_stage == Stage::Done; }

    QByteArray m_body;            // the request body
    QNetworkProxy m_proxy;        // an HTTP proxy a plain request goes through
    QPointer<QTcpSocket> m_socket;
    QTimer *m_idle = nullptr;
    Stage m_stage = Stage::Waiting;
    Framing m_framing = Framing::None;
    bool m_started = false;
    QByteArray m_line;            // head or chunk line being gathered
    QList<QByteArray> m_headLines;
    qsizetype m_headBytes = 0;
    qint64 m_left = 0;            // of the body (Length) or of the chunk
    QList<QByteArray> m_pieces;   // reply body bytes not yet read
    qint64 m_available = 0;
};

// Runs at most six exchanges at once per host and port; the others wait in
// the order they came. An exchange aborted while waiting is never started.
class HttpExchangeQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPerHost = 6;
    explicit HttpExchangeQueue(QObject *parent = nullptr) : QObject(parent) {}
    ~HttpExchangeQueue() override;

    // Makes the exchange (a child of this queue) and starts or queues it.
    HttpExchange *Send(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                       const QByteArray &body);

private:
    void Next(const QString &key);

    QHash<QString, int> m_running;
    QSet<HttpExchange *> m_active;   // started and not yet finished
    QHash<QString, QList<QPointer<HttpExchange>>> m_waiting;
};
