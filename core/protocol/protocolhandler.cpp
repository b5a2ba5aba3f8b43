/*
 * Sets up the protocol handler and carries its settings, logging and error reporting. The
 * constructor builds a network access manager, a transport over it and a KOI8-R codec. Init stores
 * the hosts and passphrase, links the log signal to the core, initialises OpenSSL and picks
 * triple-DES and SHA-1, which stay unset until Init succeeds. Every log entry goes through Log,
 * and error notices use the object's own notifier or else a mutex-guarded default shared by all
 * instances. Server error codes map to texts that differ by flavour.
 */
#include "protocolhandler.h"
#include "common/curltransport.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QTextCodec>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace {

// Guards g_defaultNotifier, which any instance on any thread may set or read.
QMutex g_notifierMutex;
ProtocolHandler::ErrorNotifier g_defaultNotifier;

} // namespace

ProtocolHandler::ProtocolHandler(Flavour flavour, QObject *parent)
    : QObject(parent),
      m_flavour(flavour),
      m_manager(new QNetworkAccessManager()),
      m_codec(QTextCodec::codecForName("KOI8-R"))
{
    // The transport receives the manager pointer, which the destructor deletes.
    m_exchanges = new CurlTransport(m_manager);
    // Entries cross threads through queued connections (reply parsers run on
    // workers), so the record must be known to the meta-type system by name.
    qRegisterMetaType<LogEntryContainer>("LogEntryContainer");
}

ProtocolHandler::~ProtocolHandler()
{
    // Deleting the manager aborts and deletes any reply still open; a
    // picture waiting for its turn is not sent then.
    m_waitingImages.clear();
    // Set to null after delete, so the pointer no longer refers to the freed manager.
    delete m_manager;
    m_manager = nullptr;
    // EVP_PKEY_free accepts null, so keys that were never loaded are freed without a check.
    EVP_PKEY_free(m_agentRsaKey);
    EVP_PKEY_free(m_agentKey);
    EVP_PKEY_free(m_serverKey);
}

bool ProtocolHandler::Init(QObject *core, int *logLevel, QStringList hosts, QString keyPassphrase)
{
    m_hosts = hosts;
    m_keyPassphrase = SecretText(keyPassphrase);
    // A second Init must not deliver every entry twice.
    if (core)
        connect(this, SIGNAL(OnLoggingNeeded(LogEntryContainer)),
                core, SLOT(LoggingNeeded(LogEntryContainer)), Qt::UniqueConnection);
    // Stores the pointer, not the value, so changes the owner makes later show in GetLogLevel; the
    // pointee must outlive its use here.
    m_logLevel = logLevel;

    const bool wallet = m_flavour == WalletFlavour;
    // OpenSSL 3 allocates with the C runtime by default; only the library
    // itself needs initialising (idempotent).
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS
                             | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS
                             | OPENSSL_INIT_NO_LOAD_CONFIG,
                         nullptr) != 1) {
        // Both branches return false; the wallet flavour logs one message and the other flavour
        // logs two.
        if (wallet) {
            Log(2, QStringLiteral("Unable to intialize OpenSSL library"));
            return false;
        }
        Log(2, QStringLiteral("Can't init SSL library"));
        Log(2, QStringLiteral("Error while initializing protocol handler"));
        return false;
    }
    m_cipher = EVP_des_ede3();   // three keys, ECB
    m_digest = EVP_sha1();
    // The constructor's lookup may have given null; it is tried again here, and it may still be
    // null afterwards.
    if (!m_codec)
        m_codec = QTextCodec::codecForName("KOI8-R");

    Log(0, wallet ? QStringLiteral("Protocol successfuly initialized")
                  : QStringLiteral("Protocol handler inited successfuly"));
    return true;
}

void ProtocolHandler::SetLogLevel(int *logLevel)
{
    m_logLevel = logLevel;
}

int ProtocolHandler::GetLogLevel() const
{
    // With no level pointer, as before Init or after SetLogLevel(nullptr), this returns 2.
    return m_logLevel ? *m_logLevel : 2;
}

void ProtocolHandler::SetServerHost(QString host)
{
    m_currentHost = host;
}

QString ProtocolHandler::GetServerHost() const
{
    return m_currentHost;
}

QStringList ProtocolHandler::GetHosts() const
{
    return m_hosts;
}

void ProtocolHandler::SetHosts(QStringList hosts)
{
    m_hosts = hosts;
}

void ProtocolHandler::SetKeyPassphrase(QString passphrase)
{
    m_keyPassphrase = SecretText(passphrase);
}

void ProtocolHandler::SetServerPublicKeySource(QString path)
{
    m_serverKeySource = path;
}

QString ProtocolHandler::GetServerPublicKeySource() const
{
    return m_serverKeySource;
}

void ProtocolHandler::SetErrorNotifier(ErrorNotifier notifier)
{
    m_notifier = std::move(notifier);
}

void ProtocolHandler::SetDefaultErrorNotifier(ErrorNotifier notifier)
{
    QMutexLocker lock(&g_notifierMutex);
    g_defaultNotifier = std::move(notifier);
}

void ProtocolHandler::NotifyError(const QString &title, const QString &text)
{
    // A per-object notifier wins, and the shared default is not consulted even when it is set.
    if (m_notifier) {
        m_notifier(title, text);
        return;
    }
    // The default is copied under the lock and called after the lock is released, so a notifier
    // that calls SetDefaultErrorNotifier does not deadlock on the mutex.
    ErrorNotifier fallback;
    {
        QMutexLocker lock(&g_notifierMutex);
        fallback = g_defaultNotifier;
    }
    if (fallback)
        fallback(title, text);
}

void ProtocolHandler::Log(int level, const QString &text)
{
    // A copy is kept in m_lastEntry before the signal is emitted; if Init never connected a core,
    // no receiver in this code gets the entry.
    m_lastEntry = LogEntryContainer(level, text);
    emit OnLoggingNeeded(m_lastEntry);
}

// True for exactly the codes ServerErrorText names; for example 205 gives false, and
// ServerErrorText would then fall to its default text.
bool ProtocolHandler::HasServerErrorText(int code)
{
    switch (code) {
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 206:
    case 300:
        return true;
    default:
        return false;
    }
}

QString ProtocolHandler::ServerErrorText(int code) const
{
    // The wallet texts all begin with "Request error:"; the other flavour uses the short texts
    // below.
    if (m_flavour == WalletFlavour) {
        switch (code) {
        case 200: return QStringLiteral("Request error: server authorization error");
        case 201: return QStringLiteral("Request error: agent point locked");
        case 202: return QStringLiteral("Request error: certificate error");
        case 203: return QStringLiteral("Request error: function error");
        case 204: return QStringLiteral("Request error: data structure error");
        case 206: return QStringLiteral("Request error: invalid data error");
        case 300: return QStringLiteral("Request error: server fault error");
        default: return QStringLiteral("Request error: unknown server error");
        }
    }
    switch (code) {
    case 200: return QStringLiteral("Server authorization error");
    // Code 201 alone is given in Russian in the non-wallet flavour.
    case 201: return QStringLiteral("Точка заблокирована");
    case 202: return QStringLiteral("Certificate error");
    case 203: return QStringLiteral("Function error");
    case 204: return QStringLiteral("Data structure error");
    case 206: return QStringLiteral("Invalid data error");
    case 300: return QStringLiteral("Server fault error");
    // Reached for any code that HasServerErrorText rejects.
    default: return QStringLiteral("Unknown server error");
    }
}

#include "moc_protocolhandler.cpp"
