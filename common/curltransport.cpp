#include "curltransport.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include "processenvironment.h"
#include "requestroads.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace {

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL without its configuration file, and SSLKEYLOGFILE gone
        // before libcurl can open it (libcurl writes every TLS secret of
        // every connection to that file; each TLS context is also told to
        // log nothing, OnSslContext). The program did this first thing;
        // another user of the transport has it done here.
        ProcessEnvironment::Prepare();
        // OpenSSL, whatever CURL_SSL_BACKEND says.
        curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// The TLS floor of every connection, whatever a configuration file or the
// system says: TLS 1.2 at least, and OpenSSL's security level 2 (keys of
// 112 bits of strength or more: no RSA or DH key under 2048 bits, no SHA-1 or
// MD5 signature, in the handshake or in the certificates). Ciphers of
// OpenSSL's "HIGH" class only for TLS 1.2, its own suites for TLS 1.3.
constexpr int kTlsSecurityLevel = 2;
constexpr char kTls12Ciphers[] = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:!DES:!PSK:!SRP:@SECLEVEL=2";
constexpr char kTls13Ciphers[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// Whether libcurl runs its TLS on OpenSSL, whose contexts OnSslContext sets.
bool OpenSslBackend()
{
    static const bool openssl = [] {
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version && qstrncmp(info->ssl_version, "OpenSSL/", 8) == 0;
    }();
    return openssl;
}

// The proxy of the installation settings for this address: the application
// proxy the program set from them, for every host but the local machine (as
// Qt's own rules have it). Until one is set Qt asks the system's proxy
// configuration, which is the process environment here: that is never a
// road, so the request then goes direct.
QNetworkProxy SiteProxy(const QUrl &address)
{
    if (QNetworkProxyFactory::usesSystemConfiguration())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(address));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
}

// Address and port of a socket's end (getsockname or getpeername).
bool SocketEnd(curl_socket_t socket, bool peer, QHostAddress *address, int *port)
{
    sockaddr_storage end{};
    socklen_t size = sizeof end;
    auto *raw = reinterpret_cast<sockaddr *>(&end);
    if ((peer ? getpeername(socket, raw, &size) : getsockname(socket, raw, &size)) != 0)
        return false;
    if (end.ss_family == AF_INET)
        *port = ntohs(reinterpret_cast<const sockaddr_in *>(&end)->sin_port);
    else if (end.ss_family == AF_INET6)
        *port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&end)->sin6_port);
    else
        return false;
    *address = QHostAddress(raw);
    return true;
}

// Headers libcurl writes itself from the request.
bool OwnHeader(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection"
           || lower == "transfer-encoding" || lower == "expect";
}

// The error Qt gives a reply of this HTTP status.
QNetworkReply::NetworkError StatusError(long status)
{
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

// The error Qt's own client gives for the same network failure.
QNetworkReply::NetworkError TransferError(CURLcode code, bool proxied, long connectCode)
{
    if (proxied && connectCode >= 300) {
        return connectCode == 407 ? QNetworkReply::ProxyAuthenticationRequiredError
                                  : QNetworkReply::ProxyConnectionRefusedError;
    }
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return QNetworkReply::ProtocolUnknownError;
    case CURLE_URL_MALFORMAT: return QNetworkReply::ProtocolInvalidOperationError;
    case CURLE_COULDNT_RESOLVE_PROXY: return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_RESOLVE_HOST: return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return proxied ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
    case CURLE_OPERATION_TIMEDOUT: return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::ProtocolFailure;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
        return QNetworkReply::OperationCanceledError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The certificate error of a failed verification (OpenSSL's X509_V_ERR_*);
// 0 is libcurl's own host check.
QSslError CertificateError(long verifyResult)
{
    switch (verifyResult) {
    case 0: return QSslError(QSslError::HostNameMismatch);
    case 2: return QSslError(QSslError::UnableToGetIssuerCertificate);
    case 4: return QSslError(QSslError::UnableToDecryptCertificateSignature);
    case 6: return QSslError(QSslError::UnableToDecodeIssuerPublicKey);
    case 7: return QSslError(QSslError::CertificateSignatureFailed);
    case 9: return QSslError(QSslError::CertificateNotYetValid);
    case 10: return QSslError(QSslError::CertificateExpired);
    case 13: return QSslError(QSslError::InvalidNotBeforeField);
    case 14: return QSslError(QSslError::InvalidNotAfterField);
    case 18: return QSslError(QSslError::SelfSignedCertificate);
    case 19: return QSslError(QSslError::SelfSignedCertificateInChain);
    case 20: return QSslError(QSslError::UnableToGetLocalIssuerCertificate);
    case 21: return QSslError(QSslError::UnableToVerifyFirstCertificate);
    case 23: return QSslError(QSslError::CertificateRevoked);
    case 24: return QSslError(QSslError::InvalidCaCertificate);
    case 25: return QSslError(QSslError::PathLengthExceeded);
    case 26: return QSslError(QSslError::InvalidPurpose);
    case 27: return QSslError(QSslError::CertificateUntrusted);
    case 28: return QSslError(QSslError::CertificateRejected);
    case 29: return QSslError(QSslError::SubjectIssuerMismatch);
    case 31: return QSslError(QSslError::AuthorityIssuerSerialNumberMismatch);
    case 62:   // the host's name
    case 64:   // the host's address
        return QSslError(QSslError::HostNameMismatch);
    default: return QSslError(QSslError::UnspecifiedError);
    }
}

// The system's CA certificates as PEM, read once.
QByteArray SystemCaPem()
{
    static QMutex lock;
    static QByteArray pem;
    static bool read = false;
    const QMutexLocker locker(&lock);
    if (!read) {
        read = true;
        for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates())
            pem += certificate.toPem();
    }
    return pem;
}

} // namespace

// ---------------------------------------------------------------------------
// CurlReply
// ---------------------------------------------------------------------------

CurlReply::CurlReply(CurlTransport *transport, QNetworkAccessManager::Operation op,
                     const QNetworkRequest &request, const QByteArray &body)
    : QNetworkReply(transport), m_transport(transport), m_body(body)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

CurlReply::~CurlReply()
{
    Detach();
}

void CurlReply::SetCap(qint64 cap, const std::function<void(QNetworkReply *, qint64)> &onRefused)
{
    if (m_started || cap <= 0)
        return;
    m_cap = cap;
    m_onRefused = onRefused;
}

bool CurlReply::Configure(QString *error)
{
    const QUrl address = url();
    const QString scheme = address.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if (!tls && scheme != QLatin1String("http")) {
        *error = QStringLiteral("Protocol \"%1\" is unknown").arg(address.scheme());
        return false;
    }
    m_easy = curl_easy_init();
    if (!m_easy) {
        *error = QStringLiteral("No HTTP client");
        return false;
    }
    CURL *easy = m_easy;
    m_url = address.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    curl_easy_setopt(easy, CURLOPT_URL, m_url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlReply::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlReply::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlReply::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlReply::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlTransport::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, m_transport.data());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, m_transport.data());
    // libcurl's own account of a failure (a certificate's fault, a proxy's
    // answer), for the reply's error text.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    // Removing the transfer never waits for a resolver thread still asking
    // for its host name: the thread is left to end by itself.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // The proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // No body is ever decoded: no transfer coding is asked for, and none but
    // "chunked" is taken (HeadDone refuses the others before a body byte
    // comes); no content coding is asked for (no Accept-Encoding of
    // libcurl's own), and libcurl decodes none whatever a reply says.
    curl_easy_setopt(easy, CURLOPT_TRANSFER_ENCODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // No credentials from a .netrc (HOME, CURL_HOME).
    curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
    if (m_cap > 0)
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_cap));

    if (operation() == QNetworkAccessManager::GetOperation) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_body.constData());
    }

    // The request's headers as given; libcurl adds Host and Content-Length.
    // No "Accept" and no "Expect: 100-continue" of its own.
    bool agent = false;
    const QNetworkRequest asked = request();
    const QList<QByteArray> names = asked.rawHeaderList();
    QList<QByteArray> lines{QByteArray("Accept:"), QByteArray("Expect:")};
    for (const QByteArray &name : names) {
        if (OwnHeader(name))
            continue;
        const QByteArray value = asked.rawHeader(name);
        // A line break would start a header (or a request) of its own.
        if (name.contains('\r') || name.contains('\n') || name.contains('\0') || value.contains('\r')
            || value.contains('\n') || value.contains('\0')) {
            *error = QStringLiteral("Request header with a line break");
            return false;
        }
        agent = agent || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        // "Name;" is libcurl's way of sending a header with no value.
        lines.append(value.isEmpty() ? name + ';' : name + ": " + value);
    }
    for (const QByteArray &line : std::as_const(lines))
        m_headers = curl_slist_append(m_headers, line.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers);
    if (!agent)
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mozilla/5.0");   // as Qt's own client says

    // Which connection it rides, by its road (requestroads.h). One that
    // changes something goes on a connection made for it and closed after
    // it: a kept one may be dead without a word (a NAT or a firewall that
    // forgot it, a server that closes it as the request leaves). One that
    // only reads may ride a connection kept from an earlier request, idle
    // for kKeptIdleSeconds at most.
    m_mayRideKept = RequestRoads::MayRideKeptConnection(
        RequestRoads::RoadOf(asked, operation() == QNetworkAccessManager::GetOperation));
    if (m_mayRideKept) {
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(CurlTransport::kKeptIdleSeconds));
    } else {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // TCP keep-alive while a connection idles in the pool or waits for an
    // answer: the path's NAT keeps it, and a peer gone is found out.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, long(CurlTransport::kKeepAliveIdleSeconds));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, long(CurlTransport::kKeepAliveIntervalSeconds));

    // TLS: the request's CA certificates (the system's when it names none),
    // the peer and its name verified; nothing else is trusted.
    if (tls) {
        const QList<QSslCertificate> authorities = asked.sslConfiguration().caCertificates();
        for (const QSslCertificate &certificate : authorities)
            m_caBlob += certificate.toPem();
        if (m_caBlob.isEmpty())
            m_caBlob = SystemCaPem();
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_blob blob{m_caBlob.data(), size_t(m_caBlob.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // The floor, set here and again on the TLS context (OnSslContext).
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
        curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
        // The floor, the host name by the subject alternative names only,
        // and no key log: set on each TLS context (OnSslContext), which
        // OpenSSL's are.
        if (!OpenSslBackend() || curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlReply::OnSslContext) != CURLE_OK) {
            *error = QStringLiteral("TLS needs libcurl on OpenSSL");
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    }

    // The site's proxy, never the environment's: libcurl reads the proxy
    // variables whenever no proxy or no list of exceptions is set, so both
    // always are (an empty list: the site's proxy for every host it is for).
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    const QNetworkProxy proxy = SiteProxy(address);
    if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy
        || proxy.type() == QNetworkProxy::Socks5Proxy) {
        const bool socks = proxy.type() == QNetworkProxy::Socks5Proxy;
        QUrl where;
        where.setScheme(socks ? QStringLiteral("socks5h") : QStringLiteral("http"));
        where.setHost(proxy.hostName());
        where.setPort(proxy.port());
        m_proxy = where.toEncoded();
        curl_easy_setopt(easy, CURLOPT_PROXY, m_proxy.constData());
        if (!proxy.user().isEmpty()) {
            m_proxyUser = proxy.user().toUtf8();
            m_proxyPassword = proxy.password().toUtf8();
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, m_proxyUser.constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
            // Sent with the first request, as Qt's client does.
            if (!socks)
                curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    return true;
}

void CurlReply::Start()
{
    if (m_started || m_closed || !m_transport)
        return;
    m_started = true;
    QString error;
    if (!Configure(&error)) {
        Fail(error.startsWith(QLatin1String("Protocol")) ? QNetworkReply::ProtocolUnknownError
                                                          : QNetworkReply::ProtocolInvalidOperationError,
             error);
        return;
    }
    const int idle = request().transferTimeout();
    if (idle > 0) {
        // One timer for the whole transfer: each byte only notes the time
        // (Touch), and the timer, when it fires early, waits out the rest.
        m_idle = new QTimer(this);
        m_idle->setSingleShot(true);
        m_idle->setInterval(idle);
        connect(m_idle, &QTimer::timeout, this, [this, idle]() {
            const qint64 quiet = m_lastMoved.elapsed();
            if (quiet < idle) {
                m_idle->start(int(idle - quiet));
                return;
            }
            Fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        });
        m_idle->start();
    }
    m_lastMoved.start();
    m_transport->Add(this);
}

void CurlReply::Touch()
{
    if (!m_closed)
        m_lastMoved.start();
}

void CurlReply::Detach()
{
    if (m_added && m_transport)
        m_transport->Remove(this);
    m_added = false;
    if (m_easy) {
        curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }
    if (m_headers) {
        curl_slist_free_all(m_headers);
        m_headers = nullptr;
    }
}

size_t CurlReply::OnWrite(char *data, size_t size, size_t count, void *self)
{
    auto *reply = static_cast<CurlReply *>(self);
    const size_t length = size * count;
    if (reply->m_closed || reply->m_protocolRefused || !reply->m_refusedCoding.isNull())
        return 0;
    if (reply->m_cap > 0 && reply->m_received + qint64(length) > reply->m_cap) {
        // Past the bound: the transfer ends here.
        reply->m_refused = true;
        return 0;
    }
    if (reply->m_readPos > 0 && reply->m_readPos == reply->m_buffer.size()) {
        reply->m_buffer.resize(0);   // all read: the room is used again
        reply->m_readPos = 0;
    }
    if (reply->m_received == 0 && reply->m_cap > 0) {
        // Room for the whole body at once: growing step by step would copy
        // it and hold it twice. Only what is written takes memory.
        curl_off_t declared = -1;
        curl_easy_getinfo(reply->m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        reply->m_buffer.reserve(qsizetype(declared >= 0 && declared < reply->m_cap ? declared : reply->m_cap));
    }
    reply->m_buffer.append(data, qsizetype(length));
    reply->m_received += qint64(length);
    reply->m_bytesNoted = true;
    return length;
}

size_t CurlReply::OnHeader(char *data, size_t size, size_t count, void *self)
{
    auto *reply = static_cast<CurlReply *>(self);
    const size_t length = size * count;
    if (reply->m_closed || reply->m_protocolRefused || reply->m_headRefused || !reply->m_refusedCoding.isNull())
        return 0;
    // Every line of every head of the answer and of its trailers against one
    // bound: past it the transfer ends, so neither the head nor what libcurl
    // keeps of it grows any further.
    reply->m_headBytes += qint64(length);
    ++reply->m_headLines;
    if (reply->m_headBytes > CurlTransport::kMaxHeadBytes || reply->m_headLines > CurlTransport::kMaxHeadLines) {
        reply->m_headRefused = true;
        return 0;
    }
    if (reply->m_headDone)
        return length;   // a trailer: counted, not kept
    return reply->HeadLine(QByteArrayView(data, qsizetype(length))) ? length : 0;
}

bool CurlReply::HeadLine(QByteArrayView line)
{
    // A bare CR or a NUL within a line is refused, not passed on in a value.
    const QByteArrayView content = line.endsWith("\r\n") ? line.chopped(2) : line.endsWith('\n') ? line.chopped(1) : line;
    if (content.contains('\r') || content.contains('\0')) {
        m_protocolRefused = true;
        return false;
    }
    if (m_statusLine.isEmpty()) {
        m_statusLine = content.trimmed().toByteArray();
        return true;
    }
    if (content.isEmpty())
        return HeadDone();
    // A folded line would continue the field before it, which libcurl takes
    // as it stood ("Transfer-Encoding:" alone: no framing); no blank may
    // stand between a field's name and its colon; a field has a colon.
    const qsizetype colon = content.indexOf(':');
    if (content.startsWith(' ') || content.startsWith('\t') || colon <= 0 || content.at(colon - 1) == ' '
        || content.at(colon - 1) == '\t') {
        m_protocolRefused = true;
        return false;
    }
    // Fields of one name are joined in their order, each name found by a
    // look-up: the head costs time in step with its length.
    const QByteArray name = content.first(colon).toByteArray();
    const QByteArray value = content.sliced(colon + 1).trimmed().toByteArray();
    const QByteArray key = name.toLower();
    const auto at = m_fieldIndex.constFind(key);
    if (at == m_fieldIndex.constEnd()) {
        m_fieldIndex.insert(key, int(m_fields.size()));
        m_fields.append({name, value});
    } else {
        QByteArray &joined = m_fields[*at].second;
        joined += ", ";
        joined += value;
    }
    return true;
}

bool CurlReply::HeadDone()
{
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 101) {
        // No protocol switch was asked for: what follows is not HTTP.
        m_protocolRefused = true;
        return false;
    }
    if (status >= 100 && status < 200) {
        // An interim answer: the real one follows. Its lines stay counted.
        m_statusLine.clear();
        m_fields.clear();
        m_fieldIndex.clear();
        return true;
    }
    // Chunks, once, and nothing else (the lines of the field joined): a
    // compressed coding (gzip, deflate, br, zstd, alone or stacked with the
    // chunks) would be inflated by libcurl on this thread, however small the
    // body that brings it. Refused with the head, before a byte of the body.
    const auto coding = m_fieldIndex.constFind(QByteArrayLiteral("transfer-encoding"));
    if (coding != m_fieldIndex.constEnd()
        && m_fields.at(*coding).second.compare("chunked", Qt::CaseInsensitive) != 0) {
        m_refusedCoding = m_fields.at(*coding).second;
        if (m_refusedCoding.isNull())
            m_refusedCoding = "";
        return false;
    }
    m_headDone = true;
    for (const QPair<QByteArray, QByteArray> &field : std::as_const(m_fields))
        setRawHeader(field.first, field.second);
    m_fields = {};
    m_fieldIndex = {};
    // The length as a strict reader takes it: digits only, one value, never
    // beside a transfer coding (libcurl would take "+3", the last of two
    // lengths, or the chunks over the length).
    if (hasRawHeader("Content-Length")) {
        const QByteArray declared = rawHeader("Content-Length");
        const bool digits = !declared.isEmpty()
                            && std::all_of(declared.cbegin(), declared.cend(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || hasRawHeader("Transfer-Encoding")) {
            m_protocolRefused = true;
            return false;
        }
    }
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, int(status));
    // "HTTP/1.1 200 OK": the reason is what follows the code.
    const qsizetype first = m_statusLine.indexOf(' ');
    const qsizetype second = first < 0 ? -1 : m_statusLine.indexOf(' ', first + 1);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                 second < 0 ? QString() : QString::fromLatin1(m_statusLine.mid(second + 1).trimmed()));
    if (status >= 300 && status < 400 && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(rawHeader("Location")));
    m_headNoted = true;
    return true;
}

int CurlReply::OnPrereq(void *self, char *primaryIp, char *localIp, int primaryPort, int localPort)
{
    auto *reply = static_cast<CurlReply *>(self);
    if (reply->m_closed)
        return CURL_PREREQFUNC_ABORT;   // given up: it never leaves
    if (reply->m_sendNoted && !reply->m_mayRideKept) {
        // libcurl would send it again over a new connection after a kept one
        // closed with nothing answered: only a request that changes nothing
        // may go so (and only such a request rides a kept connection). For
        // any other the server may have it, and its road decides.
        reply->m_resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    // Bytes waiting on the connection would be read as this request's
    // answer: it is closed (a transfer ended by its callback takes its
    // connection with it) and the request goes on a new one (Done).
    const bool tls = reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (!reply->m_transport || !reply->m_transport->Quiet(localIp, localPort, primaryIp, primaryPort, tls)) {
        reply->m_staleConnection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    reply->m_sendNoted = true;
    reply->m_touchNoted = true;
    return CURL_PREREQFUNC_OK;
}

CURLcode CurlReply::OnSslContext(CURL *, void *context, void *self)
{
    auto *reply = static_cast<CurlReply *>(self);
    auto *tls = static_cast<SSL_CTX *>(context);
    // No TLS secret is ever written out, whatever libcurl started with.
    SSL_CTX_set_keylog_callback(tls, nullptr);
    // The floor, last: whatever a configuration file loaded anyway (by a
    // library that started OpenSSL before the program could) or libcurl set
    // gave the context, it holds. No legacy renegotiation, no compression.
    if (SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1
        || SSL_CTX_set_cipher_list(tls, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(tls, kTls13Ciphers) != 1)
        return CURLE_SSL_CIPHER;
    SSL_CTX_set_security_level(tls, kTlsSecurityLevel);
    SSL_CTX_clear_options(tls, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION
                                   | SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    SSL_CTX_set_options(tls, SSL_OP_NO_COMPRESSION);
    // The server is named by its certificate's subject alternative names:
    // one with none is refused, never taken by its common name, as current
    // TLS clients do. libcurl's own host check still follows.
    X509_VERIFY_PARAM *verify = SSL_CTX_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const QString host = reply->url().host();
    int named = 0;
    if (!QHostAddress(host).isNull()) {
        named = X509_VERIFY_PARAM_set1_ip_asc(verify, host.toLatin1().constData());
    } else {
        const QByteArray ace = QUrl::toAce(host);
        named = ace.isEmpty() ? 0 : X509_VERIFY_PARAM_set1_host(verify, ace.constData(), size_t(ace.size()));
    }
    return named == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

int CurlReply::OnProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto *reply = static_cast<CurlReply *>(self);
    if (reply->m_closed)
        return 1;
    if (dlnow != reply->m_lastDown || ulnow != reply->m_lastUp) {
        reply->m_lastDown = dlnow;
        reply->m_lastUp = ulnow;
        reply->m_touchNoted = true;
    }
    return 0;
}

void CurlReply::Settle()
{
    if (m_closed)
        return;
    const QPointer<CurlReply> self(this);
    if (m_touchNoted || m_bytesNoted) {
        m_touchNoted = false;
        Touch();
    }
    if (m_sendNoted && !m_sendEmitted) {
        m_sendEmitted = true;
        // Handed to its connection: from now on the server may have it.
        emit requestSent();
        if (!self || m_closed)
            return;
    }
    if (m_headNoted) {
        m_headNoted = false;
        emit metaDataChanged();
        if (!self || m_closed)
            return;
    }
    if (m_bytesNoted) {
        m_bytesNoted = false;
        emit readyRead();
    }
}

void CurlReply::Restart()
{
    m_freshConnection = true;
    m_staleConnection = false;
    if (m_added && m_transport)
        m_transport->Remove(this);
    m_added = false;
    m_errorText[0] = '\0';
    curl_easy_setopt(m_easy, CURLOPT_FRESH_CONNECT, 1L);
    m_transport->Add(this);
}

QString CurlReply::TransferText(int curlCode) const
{
    const QString told = QString::fromLatin1(m_errorText).trimmed();
    return told.isEmpty() ? QString::fromLatin1(curl_easy_strerror(CURLcode(curlCode))) : told;
}

void CurlReply::Done(int curlCode)
{
    if (m_closed)
        return;
    const QPointer<CurlReply> self(this);
    const CURLcode code = CURLcode(curlCode);
    if (m_staleConnection && m_transport && m_easy) {
        // The connection it was given had bytes waiting and is closed;
        // nothing of the request was written on it, so it goes on a new one.
        // One that has bytes waiting as soon as it is made (or when libcurl
        // takes a read to a new one itself) ends the request, unsent there.
        if (!m_freshConnection && !m_sendNoted) {
            Restart();
            return;
        }
        Fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server wrote before it was asked"));
        return;
    }
    long connectCode = 0;
    long verifyResult = 0;
    if (m_easy) {
        curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    }
    Detach();
    if (m_refused || code == CURLE_FILESIZE_EXCEEDED) {
        m_refused = true;
        m_buffer = QByteArray();
        m_readPos = 0;
        Settle();
        if (!self || m_closed)
            return;
        if (m_onRefused)
            m_onRefused(this, m_cap);
        if (!self)
            return;
        Finish(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        return;
    }
    Settle();
    if (!self || m_closed)
        return;
    if (code == CURLE_OK) {
        const long status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = StatusError(status);
        Finish(error, error == QNetworkReply::NoError
                          ? QString()
                          : attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        return;
    }
    if (!m_refusedCoding.isNull()) {
        Finish(QNetworkReply::ProtocolFailure,
               QStringLiteral("Transfer coding refused: %1").arg(QString::fromLatin1(m_refusedCoding.left(64))));
        return;
    }
    if (m_protocolRefused) {
        Finish(QNetworkReply::ProtocolFailure, QStringLiteral("Malformed reply head"));
        return;
    }
    // A line past libcurl's own bound on one line (100 KiB) is past the
    // head's bound too; libcurl says only "Out of memory".
    if (m_headRefused || (!m_headDone && code == CURLE_OUT_OF_MEMORY)) {
        const QString what = m_headDone ? QStringLiteral("Reply trailers past the head's bound:")
                                        : QStringLiteral("Reply head longer than");
        Finish(QNetworkReply::ProtocolFailure,
               m_headLines > CurlTransport::kMaxHeadLines
                   ? QStringLiteral("%1 %2 lines").arg(what).arg(CurlTransport::kMaxHeadLines)
                   : QStringLiteral("%1 %2 bytes").arg(what).arg(CurlTransport::kMaxHeadBytes));
        return;
    }
    if (m_resendRefused) {
        Finish(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
        return;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        emit sslErrors({CertificateError(verifyResult)});
        if (!self || m_closed)
            return;
    }
    Finish(TransferError(code, !m_proxy.isEmpty(), connectCode), TransferText(code));
}

void CurlReply::Fail(QNetworkReply::NetworkError code, const QString &text)
{
    if (m_closed)
        return;
    Detach();
    Finish(code, text);
}

void CurlReply::Finish(QNetworkReply::NetworkError code, const QString &text)
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_idle)
        m_idle->stop();
    m_body = QByteArray();
    const QPointer<CurlReply> self(this);
    setFinished(true);
    if (code != QNetworkReply::NoError) {
        setError(code, text);
        emit errorOccurred(code);
        if (!self)
            return;
    } else {
        emit readChannelFinished();
        if (!self)
            return;
    }
    emit finished();
}

void CurlReply::abort()
{
    Fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 CurlReply::bytesAvailable() const
{
    return (m_buffer.size() - m_readPos) + QNetworkReply::bytesAvailable();
}

QByteArray CurlReply::Take(qint64 maximum)
{
    if (maximum <= 0)
        return QByteArray();
    if (m_readPos == 0 && maximum >= m_buffer.size() && QNetworkReply::bytesAvailable() == 0) {
        // All of it, handed over without a copy.
        QByteArray all = std::move(m_buffer);
        m_buffer = QByteArray();
        return all;
    }
    return read(qMin(maximum, bytesAvailable()));
}

qint64 CurlReply::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, m_buffer.size() - m_readPos);
    if (n > 0) {
        memcpy(data, m_buffer.constData() + m_readPos, size_t(n));
        m_readPos += n;
    }
    if (m_readPos == m_buffer.size()) {
        // All read: the buffer goes (a finished reply holds nothing more).
        if (m_closed)
            m_buffer = QByteArray();
        else
            m_buffer.resize(0);
        m_readPos = 0;
    }
    if (n == 0 && m_closed)
        return -1;
    return n;
}

// ---------------------------------------------------------------------------
// CurlTransport
// ---------------------------------------------------------------------------

struct CurlTransport::Watch
{
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
    QPointer<CurlReply> owner;   // the transfer the socket serves
};

CurlTransport::CurlTransport(QObject *parent) : QObject(parent)
{
    GlobalInit();
    m_multi = curl_multi_init();
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this]() { Drive(CURL_SOCKET_TIMEOUT, 0); });
    if (m_multi) {
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlTransport::OnSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlTransport::OnTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(kPerHost));
    }
}

CurlTransport::~CurlTransport()
{
    // The replies go with the transport; their transfers end first.
    const QList<CurlReply *> replies = findChildren<CurlReply *>(QString(), Qt::FindDirectChildrenOnly);
    for (CurlReply *reply : replies) {
        reply->m_closed = true;
        reply->Detach();
        reply->m_transport.clear();
    }
    m_running.clear();
    if (m_multi)
        curl_multi_cleanup(m_multi);
    m_multi = nullptr;
    for (Watch *watch : std::as_const(m_watches)) {
        delete watch->read;
        delete watch->write;
        delete watch;
    }
    m_watches.clear();
}

CurlReply *CurlTransport::Send(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                               const QByteArray &body)
{
    auto *reply = new CurlReply(this, op, request, body);
    // Started from the event loop, never within the call that asked for it:
    // the caller sets its bound and connects first.
    QMetaObject::invokeMethod(reply, [reply]() { reply->Start(); }, Qt::QueuedConnection);
    return reply;
}

void CurlTransport::Add(CurlReply *reply)
{
    if (!m_multi || !reply->m_easy) {
        reply->Fail(QNetworkReply::UnknownNetworkError, QStringLiteral("No HTTP client"));
        return;
    }
    if (curl_multi_add_handle(m_multi, reply->m_easy) != CURLM_OK) {
        reply->Fail(QNetworkReply::UnknownNetworkError, QStringLiteral("No HTTP client"));
        return;
    }
    reply->m_added = true;
    m_running.append(reply);
}

void CurlTransport::Remove(CurlReply *reply)
{
    if (m_multi && reply->m_easy)
        curl_multi_remove_handle(m_multi, reply->m_easy);
    m_running.removeAll(reply);
    m_running.removeAll(nullptr);
}

void CurlTransport::Drive(curl_socket_t socket, int mask)
{
    if (!m_multi || m_driving)
        return;
    if (mask & CURL_CSELECT_IN) {
        // Bytes came (of a head, a body, a chunk line or trailers, or a
        // part of one): the transfer on this connection is not idle.
        const Watch *watch = m_watches.value(socket);
        if (watch && watch->owner)
            watch->owner->Touch();
    }
    int running = 0;
    m_driving = true;
    curl_multi_socket_action(m_multi, socket, mask, &running);
    m_driving = false;
    Settle();
}

void CurlTransport::Settle()
{
    const QPointer<CurlTransport> self(this);
    // What the callbacks noted, then the transfers that ended.
    const QList<QPointer<CurlReply>> running = m_running;
    for (const QPointer<CurlReply> &reply : running) {
        if (!self)
            return;
        if (reply)
            reply->Settle();
    }
    while (self && m_multi) {
        int left = 0;
        CURLMsg *message = curl_multi_info_read(m_multi, &left);
        if (!message)
            break;
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode code = message->data.result;
        CurlReply *reply = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &reply);
        if (reply)
            reply->Done(int(code));
    }
}

int CurlTransport::OnSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *)
{
    auto *transport = static_cast<CurlTransport *>(self);
    Watch *watch = transport->m_watches.value(socket);
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            transport->m_watches.remove(socket);
            // Possibly within its own signal: gone once the loop turns.
            watch->read->setEnabled(false);
            watch->write->setEnabled(false);
            watch->read->deleteLater();
            watch->write->deleteLater();
            delete watch;
        }
        return 0;
    }
    if (!watch) {
        watch = new Watch;
        watch->read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, transport);
        watch->write = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, transport);
        connect(watch->read, &QSocketNotifier::activated, transport,
                [transport, socket]() { transport->Drive(socket, CURL_CSELECT_IN); });
        connect(watch->write, &QSocketNotifier::activated, transport,
                [transport, socket]() { transport->Drive(socket, CURL_CSELECT_OUT); });
        transport->m_watches.insert(socket, watch);
    }
    CurlReply *owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    watch->owner = owner;
    watch->read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    watch->write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
}

int CurlTransport::OnTimer(CURLM *, long milliseconds, void *self)
{
    auto *transport = static_cast<CurlTransport *>(self);
    if (milliseconds < 0)
        transport->m_timer->stop();
    else
        transport->m_timer->start(int(qMin<long>(milliseconds, 24L * 3600 * 1000)));
    return 0;
}

curl_socket_t CurlTransport::OnOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *address)
{
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN && self) {
        auto *transport = static_cast<CurlTransport *>(self);
        ++transport->m_opened;
        transport->m_sockets.insert(socket, false);
    }
    return socket;
}

int CurlTransport::OnCloseSocket(void *self, curl_socket_t socket)
{
    if (self)
        static_cast<CurlTransport *>(self)->m_sockets.remove(socket);
    return ::close(socket);
}

bool CurlTransport::Quiet(const char *localIp, int localPort, const char *primaryIp, int primaryPort, bool tls)
{
    const QHostAddress local(QString::fromLatin1(localIp ? localIp : ""));
    const QHostAddress primary(QString::fromLatin1(primaryIp ? primaryIp : ""));
    for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
        QHostAddress mine, theirs;
        int myPort = 0, theirPort = 0;
        if (!SocketEnd(it.key(), false, &mine, &myPort) || myPort != localPort
            || !SocketEnd(it.key(), true, &theirs, &theirPort) || theirPort != primaryPort
            || !mine.isEqual(local, QHostAddress::TolerantConversion)
            || !theirs.isEqual(primary, QHostAddress::TolerantConversion))
            continue;
        const bool used = it.value();
        it.value() = true;
        // What a new TLS connection's handshake left behind (session
        // tickets, read with the answer) is no answer.
        if (tls && !used)
            return true;
        char byte = 0;
        for (;;) {
            const ssize_t peeked = ::recv(it.key(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked < 0 && errno == EINTR)
                continue;
            return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return false;   // not a connection of this transport's: not known to be quiet
}

#include "moc_curltransport.cpp"
