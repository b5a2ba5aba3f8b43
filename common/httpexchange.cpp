/*
 * Runs one HTTP/1.1 exchange over a socket of its own and presents it as a QNetworkReply, while
 * HttpExchangeQueue bounds how many exchanges run at once for each scheme, host and port. Start
 * connects, directly or to an HTTP proxy for plain requests; SendRequest writes the head and body
 * once connected; OnReadyRead then walks a stage machine through the head, the body or chunk
 * lines, chunk data, chunk ends and trailers. Body bytes are kept as pieces that readData hands
 * out. Fail and Complete both pass through Close, so an exchange finishes at most once, and the
 * queue starts the next waiting exchange whenever one finishes or is destroyed.
 */
#include "httpexchange.h"

#include <QMetaObject>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// Headers the exchange writes itself.
bool OwnHeader(const QByteArray &name)
{
    // Names are compared lower-case, as header names are case-insensitive; SendRequest writes
    // these four from the URL, the body and its own Connection line, so a caller's copy would
    // conflict.
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection"
           || lower == "transfer-encoding";
}

// The error Qt gives a reply of this HTTP status.
QNetworkReply::NetworkError StatusError(int status)
{
    // Statuses without their own code fall into ranges: 502 gives UnknownServerError, 422
    // UnknownContentError, and anything under 400, redirects included, NoError.
    switch (status) {
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: break;
    }
    if (status >= 500)
        return QNetworkReply::UnknownServerError;
    if (status >= 400)
        return QNetworkReply::UnknownContentError;
    return QNetworkReply::NoError;
}

QNetworkReply::NetworkError SocketError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::NetworkError: return QNetworkReply::TemporaryNetworkFailureError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

int DefaultPort(const QUrl &url)
{
    // Any scheme but https gets 80; the queue's key uses this for every scheme, and Start refuses
    // all but http and https.
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

} // namespace

// ---------------------------------------------------------------------------
// HttpExchange
// ---------------------------------------------------------------------------

HttpExchange::HttpExchange(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                           const QByteArray &body, QObject *parent)
    : QNetworkReply(parent), m_body(body)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    // Unbuffered: reads go straight to readData instead of through QIODevice's own buffer, so the
    // pieces hold the body.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

HttpExchange::~HttpExchange()
{
    // Disconnected first so that signals the abort raises reach no slot of an exchange being
    // destroyed.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void HttpExchange::Start()
{
    // Runs once; an exchange aborted while it waited in the queue is already finished and never
    // connects.
    if (m_started || isFinished())
        return;
    m_started = true;
    const QUrl address = url();
    const QString scheme = address.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if (!tls && scheme != QLatin1String("http")) {
        // Never finished within the call that started it: the asker's
        // connections may not be made yet.
        QMetaObject::invokeMethod(this, [this]() {
            Fail(QNetworkReply::ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(url().scheme()));
        }, Qt::QueuedConnection);
        return;
    }

    // The idle timer restarts in Touch, which runs when the socket reports bytes written, when the
    // request is handed over and for each body piece; a timeout of 0 or less leaves the exchange
    // without one.
    const int idle = request().transferTimeout();
    if (idle > 0) {
        m_idle = new QTimer(this);
        m_idle->setSingleShot(true);
        m_idle->setInterval(idle);
        connect(m_idle, &QTimer::timeout, this,
                [this]() { Fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled")); });
    }

    QTcpSocket *socket = nullptr;
    if (tls) {
        auto *ssl = new QSslSocket(this);
        // The request's configuration, verification of the peer included:
        // an error is never ignored, the handshake fails.
        ssl->setSslConfiguration(request().sslConfiguration());
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) { emit sslErrors(errors); });
        // Over TLS the request waits for encrypted, not connected, so nothing is written before
        // the handshake succeeds.
        connect(ssl, &QSslSocket::encrypted, this, &HttpExchange::SendRequest);
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &HttpExchange::Touch);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &HttpExchange::SendRequest);
    }
    // The socket stops reading from the system once a piece waits unread.
    socket->setReadBufferSize(kPiece);
    connect(socket, &QTcpSocket::readyRead, this, &HttpExchange::OnReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &HttpExchange::OnDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &HttpExchange::OnSocketError);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpExchange::Touch);
    m_socket = socket;
    // Connecting is the only stage SendRequest accepts, so a second connected or encrypted signal
    // writes nothing.
    m_stage = Stage::Connecting;
    Touch();
    // The URL's own port when it names one, 443 or 80 by scheme otherwise.
    const quint16 port = quint16(address.port(DefaultPort(address)));
    if (tls) {
        // Through an HTTP proxy the socket tunnels (CONNECT); a SOCKS proxy
        // is the socket's own business.
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(address.host(), port);
        return;
    }
    // A plain request through an HTTP proxy is sent to the proxy itself with
    // the whole address as its target, as Qt's client does (many proxies
    // refuse to tunnel to other ports than 443).
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(address));
    if (!proxies.isEmpty() && proxies.first().type() == QNetworkProxy::HttpProxy) {
        // Kept so that SendRequest writes the absolute target and the proxy's credentials.
        m_proxy = proxies.first();
        // The socket itself connects straight to the proxy's address instead of going through any
        // proxy.
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(m_proxy.hostName(), m_proxy.port());
        return;
    }
    socket->connectToHost(address.host(), port);
}

void HttpExchange::SendRequest()
{
    if (Closing() || !m_socket || m_stage != Stage::Connecting)
        return;
    const QUrl address = url();
    const bool get = operation() == QNetworkAccessManager::GetOperation;
    QByteArray target = address.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (address.hasQuery())
        target += '?' + address.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = address.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (address.port() != -1 && address.port() != DefaultPort(address))
        host += ':' + QByteArray::number(address.port());

    if (m_proxy.type() == QNetworkProxy::HttpProxy)
        target = address.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    QByteArray head = (get ? QByteArray("GET ") : QByteArray("POST ")) + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    // Basic credentials are the base64 of "user:password", written on this one request.
    if (m_proxy.type() == QNetworkProxy::HttpProxy && !m_proxy.user().isEmpty())
        head += "Proxy-Authorization: Basic " + (m_proxy.user() + ':' + m_proxy.password()).toUtf8().toBase64() + "\r\n";
    bool agent = false;
    const QNetworkRequest &asked = request();
    const QList<QByteArray> names = asked.rawHeaderList();
    for (const QByteArray &name : names) {
        if (OwnHeader(name))
            continue;
        const QByteArray value = asked.rawHeader(name);
        // A line break would start a header (or a request) of its own.
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n')) {
            Fail(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("Request header with a line break"));
            return;
        }
        // A caller's User-Agent, in any letter case, suppresses the default below.
        agent = agent || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        head += name + ": " + value + "\r\n";
    }
    if (!agent)
        head += "User-Agent: Mozilla/5.0\r\n";   // as Qt's own client says
    if (!get)
        head += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
    // The server ends the connection after its answer, which is what ends a body framed by the
    // close in OnDisconnected.
    head += "Connection: close\r\n\r\n";

    m_socket->write(head);
    if (!get)
        m_socket->write(m_body);
    // The socket's own buffer holds what is not yet written, so the copy here is dropped.
    m_body = QByteArray();
    m_stage = Stage::Head;
    Touch();
    // Handed to the socket: from now on the server may have it.
    emit requestSent();
    // Bytes that came while the stage was still Connecting found OnReadyRead doing nothing, and no
    // further readyRead may come for them, so they are parsed now.
    if (m_socket && m_socket->bytesAvailable() > 0)
        OnReadyRead();
}

void HttpExchange::Touch()
{
    // Not once the exchange is closing, so an ended exchange never times out afterwards.
    if (m_idle && !Closing())
        m_idle->start();
}

qint64 HttpExchange::SocketAvailable() const
{
    return m_socket ? m_socket->bytesAvailable() : 0;
}

bool HttpExchange::ReadLine(qsizetype limit, QByteArray *line)
{
    // The room lets the gathered part reach limit bytes plus a two-byte line end: limit 100 with
    // 90 bytes gathered leaves 12. Under 2, the gathered part is already past the limit.
    const qint64 room = qint64(limit) - m_line.size() + 2;
    if (room < 2) {
        Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Reply head longer than %1 bytes").arg(kMaxHeadBytes));
        return false;
    }
    // Only up to the line end is taken: what follows stays in the socket.
    const QByteArray part = m_socket->readLine(room);
    // A line may arrive over several readyRead calls; m_line keeps its start until the newline
    // comes.
    m_line += part;
    if (m_line.endsWith('\n')) {
        *line = m_line;
        m_line.clear();
        // CRLF and bare LF endings are both taken and stripped.
        line->chop(line->endsWith("\r\n") ? 2 : 1);
        return true;
    }
    // Without a newline yet, a part past the limit fails; otherwise the exchange waits for more
    // bytes.
    if (m_line.size() > limit)
        Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Reply line longer than %1 bytes").arg(limit));
    return false;
}

bool HttpExchange::ParseHead()
{
    QByteArray line;
    while (!Closing() && ReadLine(kMaxHeadBytes - m_headBytes, &line)) {
        // Each line counts two bytes for its end, CRLF or LF, against kMaxHeadBytes.
        m_headBytes += line.size() + 2;
        if (!line.isEmpty()) {
            m_headLines.append(line);
            continue;
        }
        if (m_headLines.isEmpty())
            continue;   // blank lines before the status line are tolerated

        // Taken and cleared before parsing, so an interim answer leaves nothing behind for the
        // head after it; the byte count restarts for each head, and for the trailers after the
        // last.
        const QList<QByteArray> lines = m_headLines;
        m_headLines.clear();
        m_headBytes = 0;
        const QByteArray &statusLine = lines.first();
        // "HTTP/1.1 404 Not Found" gives 404 as its second part; a version other than HTTP/1.x, a
        // non-number, or a status outside 100..999 fails.
        const QList<QByteArray> parts = statusLine.split(' ');
        bool numeric = false;
        const int status = parts.size() >= 2 ? parts.at(1).toInt(&numeric) : 0;
        if (!statusLine.startsWith("HTTP/1.") || !numeric || status < 100 || status > 999) {
            Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed status line"));
            return false;
        }
        // An interim 1xx is dropped with its fields; 101 goes on as a final answer.
        if (status < 200 && status != 101)
            continue;   // an interim answer: the real one follows

        QByteArray lastName;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &header = lines.at(i);
            // A line starting with a blank or a tab continues the field before it after one space,
            // "X: a" then " b" giving "a b"; before any field it is checked as a field of its own.
            if ((header.startsWith(' ') || header.startsWith('\t')) && !lastName.isEmpty()) {
                setRawHeader(lastName, rawHeader(lastName) + ' ' + header.trimmed());
                continue;
            }
            const qsizetype colon = header.indexOf(':');
            // Colon at 0 is an empty name, -1 no colon at all: both fail.
            if (colon <= 0) {
                Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed reply header"));
                return false;
            }
            const QByteArray name = header.left(colon).trimmed();
            const QByteArray value = header.mid(colon + 1).trimmed();
            // A repeated name joins its values with ", ", two lines "a" and "b" giving "a, b".
            setRawHeader(name, hasRawHeader(name) ? rawHeader(name) + ", " + value : value);
            lastName = name;
        }
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        // The reason starts after the second space, so "HTTP/1.1 200 OK fine" gives "OK fine"; a
        // line with no second space gets an empty reason.
        const qsizetype reasonAt = parts.size() > 2 ? statusLine.indexOf(' ', statusLine.indexOf(' ') + 1) : -1;
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                     reasonAt < 0 ? QString() : QString::fromLatin1(statusLine.mid(reasonAt + 1).trimmed()));
        // Recorded only as an attribute: no request follows it.
        if (status >= 300 && status < 400 && hasRawHeader("Location"))
            setAttribute(QNetworkRequest::RedirectionTargetAttribute,
                         QUrl::fromEncoded(rawHeader("Location")));

        const bool chunked = rawHeader("Transfer-Encoding").toLower().contains("chunked");
        bool lengthOk = false;
        const QByteArray lengthText = rawHeader("Content-Length");
        const qint64 length = lengthText.toLongLong(&lengthOk);
        // Framing is chosen in order: 204 and 304 carry no body, chunked comes before any length,
        // then Content-Length, and otherwise the body runs until the server closes.
        if (status == 204 || status == 304) {
            m_framing = Framing::None;
        } else if (chunked) {
            m_framing = Framing::Chunked;
        } else if (!lengthText.isNull()) {
            // "12" gives Length with 12 bytes left; "abc" or "-1" fails.
            if (!lengthOk || length < 0) {
                Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed Content-Length"));
                return false;
            }
            m_framing = Framing::Length;
            m_left = length;
        } else {
            m_framing = Framing::UntilClose;
        }
        m_stage = m_framing == Framing::Chunked ? Stage::ChunkLine : Stage::Body;
        // Whoever bounds the reply sees the declared length first.
        emit metaDataChanged();
        // A listener may have ended the exchange within that signal.
        if (Closing())
            return false;
        // A bodiless answer or a length of 0 completes at once, without waiting for the close.
        if (m_framing == Framing::None || (m_framing == Framing::Length && m_left == 0))
            Complete();
        return true;
    }
    // No whole line yet: the next readyRead resumes from m_line.
    return false;
}

void HttpExchange::TakeBody(qint64 length)
{
    // At most length bytes in pieces of kPiece, so a Length body or a chunk never takes bytes past
    // its end; m_left counts down for both.
    while (length > 0 && !Closing() && m_socket) {
        const QByteArray piece = m_socket->read(qMin(length, kPiece));
        // Empty: the socket holds no more for now.
        if (piece.isEmpty())
            return;
        length -= piece.size();
        if (m_framing == Framing::Length || m_framing == Framing::Chunked)
            m_left -= piece.size();
        m_available += piece.size();
        m_pieces.append(piece);
        Touch();
        // Counted (and maybe refused) before anything more is read.
        emit readyRead();
    }
}

void HttpExchange::OnReadyRead()
{
    // A slot of readyRead, metaDataChanged or finished may delete the exchange; the guarded
    // pointer stops the loop then.
    const QPointer<HttpExchange> self(this);
    // One readyRead may carry bytes for several stages (a chunk size line, its data, the line
    // after), so the loop runs while any stage made progress.
    bool progress = true;
    while (self && progress && !Closing() && m_socket) {
        progress = false;
        QByteArray line;
        switch (m_stage) {
        case Stage::Head:
            progress = ParseHead();
            break;
        case Stage::Body:
            if (SocketAvailable() > 0) {
                const qint64 before = m_available;
                // A body framed by the close takes all the socket holds; a Length body never more
                // than what is left of it.
                TakeBody(m_framing == Framing::Length ? qMin(m_left, SocketAvailable()) : SocketAvailable());
                progress = self && m_available != before;
                // The last declared byte ends the reply with no close needed.
                if (self && !Closing() && m_framing == Framing::Length && m_left == 0)
                    Complete();
            }
            break;
        case Stage::ChunkLine:
            if (ReadLine(kMaxChunkLineBytes, &line)) {
                // Extensions after ';' are ignored and the size is hex: "1a;x=y" gives 26, and "0"
                // moves on to the trailers.
                const qsizetype extension = line.indexOf(';');
                const QByteArray sizeText = (extension < 0 ? line : line.left(extension)).trimmed();
                bool ok = false;
                const qint64 size = sizeText.toLongLong(&ok, 16);
                if (!ok || size < 0 || sizeText.isEmpty()) {
                    Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed chunk size"));
                    break;
                }
                m_left = size;
                m_stage = size == 0 ? Stage::Trailer : Stage::ChunkData;
                progress = true;
            }
            break;
        case Stage::ChunkData:
            if (SocketAvailable() > 0) {
                TakeBody(qMin(m_left, SocketAvailable()));
                // After the chunk's last byte its own line end must follow, checked in ChunkEnd.
                if (self && !Closing() && m_left == 0)
                    m_stage = Stage::ChunkEnd;
                progress = true;
            }
            break;
        case Stage::ChunkEnd:
            if (ReadLine(kMaxChunkLineBytes, &line)) {
                // Anything but an empty line after chunk data fails.
                if (!line.isEmpty()) {
                    Fail(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed chunk end"));
                    break;
                }
                m_stage = Stage::ChunkLine;
                progress = true;
            }
            break;
        case Stage::Trailer:
            // Trailer lines share the head's byte bound and are read and dropped; the blank line
            // completes the reply.
            if (ReadLine(kMaxHeadBytes - m_headBytes, &line)) {
                m_headBytes += line.size() + 2;
                if (line.isEmpty())
                    Complete();
                progress = true;
            }
            break;
        default:
            break;
        }
    }
}

void HttpExchange::OnDisconnected()
{
    if (Closing())
        return;
    const QPointer<HttpExchange> self(this);
    OnReadyRead();   // what the socket still holds
    if (!self || Closing())
        return;
    // Only a body framed by the close ends well here; a close within the head, within a chunk or
    // before a declared length is reached fails.
    if (m_stage == Stage::Body && m_framing == Framing::UntilClose)
        Complete();
    else
        Fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
}

void HttpExchange::OnSocketError()
{
    if (Closing() || !m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;   // the end of the reply: see OnDisconnected
    Fail(SocketError(error), m_socket->errorString());
}

bool HttpExchange::Close()
{
    // Only the first caller gets true, so Fail and Complete between them finish an exchange once.
    if (Closing())
        return false;
    m_stage = Stage::Done;
    if (m_idle)
        m_idle->stop();
    if (m_socket) {
        // Signals are cut before the abort so its own disconnected or error signals do not come
        // back into the exchange.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    return true;
}

void HttpExchange::Fail(QNetworkReply::NetworkError code, const QString &text)
{
    if (!Close())
        return;
    // The error is set before finished, so listeners of finished see it; errorOccurred comes
    // first, as in Qt's replies.
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    emit finished();
}

void HttpExchange::Complete()
{
    if (!Close())
        return;
    // A status of 400 or more still delivers the body but ends with an error whose text is the
    // reason, 404 Not Found giving ContentNotFoundError with "Not Found".
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError code = StatusError(status);
    setFinished(true);
    if (code != QNetworkReply::NoError) {
        setError(code, attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        emit errorOccurred(code);
    }
    emit readChannelFinished();
    emit finished();
}

void HttpExchange::abort()
{
    // Given up while waiting, an exchange only finishes: the queue skips it later, and its done
    // handler finds it not active.
    Fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 HttpExchange::bytesAvailable() const
{
    return m_available + QNetworkReply::bytesAvailable();
}

qint64 HttpExchange::readData(char *data, qint64 maxSize)
{
    // Copies from the front piece, dropping pieces used up and trimming one read in part, so only
    // unread bytes stay in memory.
    qint64 copied = 0;
    while (copied < maxSize && !m_pieces.isEmpty()) {
        QByteArray &front = m_pieces.first();
        const qint64 n = qMin<qint64>(maxSize - copied, front.size());
        memcpy(data + copied, front.constData(), size_t(n));
        copied += n;
        if (n == front.size())
            m_pieces.removeFirst();
        else
            front.remove(0, n);
    }
    m_available -= copied;
    // -1 marks the end only once the exchange is finished and nothing is left; 0 otherwise means
    // more may come.
    if (copied == 0 && isFinished())
        return -1;
    return copied;
}

// ---------------------------------------------------------------------------
// HttpExchangeQueue
// ---------------------------------------------------------------------------

HttpExchangeQueue::~HttpExchangeQueue()
{
    // The exchanges go with the queue; none may start another on its way.
    const QList<HttpExchange *> exchanges = findChildren<HttpExchange *>(QString(), Qt::FindDirectChildrenOnly);
    for (HttpExchange *exchange : exchanges)
        exchange->disconnect(this);
}

HttpExchange *HttpExchangeQueue::Send(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                                      const QByteArray &body)
{
    auto *exchange = new HttpExchange(op, request, body, this);
    const QUrl address = request.url();
    const QString key = address.scheme().toLower() + QLatin1String("://") + address.host().toLower()
                        + QLatin1Char(':') + QString::number(address.port(DefaultPort(address)));
    // Runs on finished and again on destroyed; only the first finds the exchange active, so the
    // running count drops once.
    auto done = [this, key, exchange]() {
        if (!m_active.remove(exchange))
            return;
        --m_running[key];
        Next(key);
    };
    connect(exchange, &QNetworkReply::finished, this, done);
    connect(exchange, &QObject::destroyed, this, done);
    // Held by a guarded pointer, so one deleted while waiting is skipped.
    m_waiting[key].append(exchange);
    // Started from the event loop, never within the call that asked for it.
    QMetaObject::invokeMethod(this, [this, key]() { Next(key); }, Qt::QueuedConnection);
    return exchange;
}

void HttpExchangeQueue::Next(const QString &key)
{
    QList<QPointer<HttpExchange>> &waiting = m_waiting[key];
    // Starts waiting exchanges in the order they came until kPerHost run for the key: with six
    // running, a seventh waits until one finishes and done calls Next.
    while (m_running.value(key) < kPerHost && !waiting.isEmpty()) {
        const QPointer<HttpExchange> exchange = waiting.takeFirst();
        if (!exchange || exchange->isFinished())
            continue;   // given up while it waited
        ++m_running[key];
        m_active.insert(exchange.data());
        exchange->Start();
    }
    // An emptied key leaves m_waiting, so it keeps no entry for hosts nothing waits on.
    if (waiting.isEmpty())
        m_waiting.remove(key);
}
