/*
 * Builds a test workstation in steps that depend on one another. UsePkiFolder or SharedPki
 * supplies the keys, and a key set taken from a folder wins over keys made in this process. Start
 * or StartWithoutPeer then makes the data folders, points the shell at the processing port and
 * starts the core. The core is handed to the shell only once it has opened the database and loaded
 * the keys, and every step that drops the core clears the shell's pointer first.
 */
#include "paymentstation.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include "common/metatypes.h"

namespace roadtest {

namespace {

// Set only by UsePkiFolder; once g_pkiReady is true, SharedPki returns this set and makes no keys
// of its own.
peer::Pki g_pki;
bool g_pkiReady = false;

} // namespace

bool UsePkiFolder(const QString& folder)
{
    const QDir d(folder);
    // Only the four key files below are checked for existence; the certificate and TLS paths are
    // taken as given. A missing key file returns false and leaves any earlier set in place.
    peer::Pki pki;
    pki.dir = folder;
    pki.caCertificate = d.filePath(QStringLiteral("ca.pem"));
    pki.tlsCertificate = d.filePath(QStringLiteral("tls.pem"));
    pki.tlsPrivateKey = d.filePath(QStringLiteral("tls.key"));
    pki.agentPrivateKey = d.filePath(QStringLiteral("agent_private.pem"));
    pki.agentPublicKey = d.filePath(QStringLiteral("agent_public.pem"));
    pki.serverPrivateKey = d.filePath(QStringLiteral("server_private.pem"));
    pki.serverPublicKey = d.filePath(QStringLiteral("server_public.pem"));
    pki.agentPassphrase = kDatabaseKey.toUtf8();
    for (const QString& file : {pki.agentPrivateKey, pki.agentPublicKey, pki.serverPrivateKey, pki.serverPublicKey}) {
        if (!QFile::exists(file))
            return false;
    }
    g_pki = pki;
    g_pkiReady = true;
    return true;
}

const peer::Pki* SharedPki(QString* error)
{
    if (g_pkiReady)
        return &g_pki;
    // Function statics: the keys are made at most once per process. Once a failure message is
    // recorded no second attempt is made, and each later call reports the same message.
    static QTemporaryDir dir;
    static peer::Pki pki;
    static bool made = false;
    static QString failure;
    if (!made && failure.isEmpty()) {
        if (!dir.isValid())
            failure = QStringLiteral("no temporary folder for the test keys");
        else if (peer::MakePki(dir.path(), &pki, &failure, kDatabaseKey.toUtf8()))
            made = true;
    }
    if (!made && error)
        *error = failure;
    return made ? &pki : nullptr;
}

// ownFolder is declared before folder, so the temporary folder already exists when an empty
// argument makes its path the station's folder.
PaymentStation::PaymentStation(const QString& folder) : folder(folder.isEmpty() ? ownFolder.path() : folder)
{
    RegisterCommonMetaTypes();
}

PaymentStation::~PaymentStation()
{
    // The shell's queue pointer and the core go before the peer.
    shell.requestQueue = nullptr;
    // Members are destroyed in reverse declaration order and core is declared first, so without
    // this reset it would outlive the peer and the shell.
    shell.core = nullptr;
    core.reset();
}

QString PaymentStation::ProcessingUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/fcgixmld").arg(peer.Port(QStringLiteral("processing")));
}

bool PaymentStation::Start(QString* error, int level)
{
    logLevel = level;
    const peer::Pki* pki = SharedPki(error);
    if (!pki)
        return false;
    QDir(folder).mkpath(QStringLiteral("data/db"));
    QDir(folder).mkpath(QStringLiteral("data/keys"));
    QDir(folder).mkpath(QStringLiteral("data/images/providers"));
    QDir(folder).mkpath(QStringLiteral("data/images/news"));

    peer::Config config;
    // Port 0 on both listeners lets the system pick free ports; Port() reads the chosen ones back.
    config.listeners = {{QStringLiteral("processing"), 0, false}, {QStringLiteral("image"), 0, false}};
    config.agentPublicKeyPath = pki->agentPublicKey;
    config.serverPrivateKeyPath = pki->serverPrivateKey;
    // A running peer is kept, so a second Start reuses its ports and its state.
    if (!peer.IsRunning() && !peer.Start(config, error))
        return false;
    // Made only once, so repeated starts do not attach a second payment server to the peer.
    if (!server)
        server = new peer::PaymentServer(&peer);
    SetUpShell(peer.Port(QStringLiteral("processing")));
    return StartCore(error);
}

bool PaymentStation::StartWithoutPeer(quint16 port, QString* error, int level)
{
    logLevel = level;
    // The keys are still checked here because StartCore loads them; no peer is started.
    if (!SharedPki(error))
        return false;
    QDir(folder).mkpath(QStringLiteral("data/db"));
    SetUpShell(port);
    return StartCore(error);
}

void PaymentStation::SetUpShell(quint16 port)
{
    shell.dataPath = folder + QStringLiteral("/data");
    shell.settings.PointID = kPointId;
    shell.settings.LoggingLevel = logLevel;
    shell.settings.HostList = hosts;
    shell.processingAddressFormat = QStringLiteral("http://%1:") + QString::number(port) + QStringLiteral("/fcgixmld");
}

bool PaymentStation::StartCore(QString* error)
{
    const peer::Pki* pki = SharedPki(error);
    if (!pki)
        return false;
    core = std::make_unique<TavCore>();
    CoreSettings settings;
    settings.logToFile = 1;
    settings.logLevel = logLevel;
    settings.logFilePath = folder + QStringLiteral("/core.log");
    settings.dbPath = DatabasePath();
    settings.dbKey = kDatabaseKey;
    settings.hosts = hosts;
    settings.serverPublicKeySource = pki->serverPublicKey;
    if (!core->Init(settings)) {
        if (error)
            *error = QStringLiteral("the core did not start");
        return false;
    }
    // An empty hosts list gives an empty host here.
    core->SetServerHost(hosts.value(0));
    if (!core->LoadKeys(pki->agentPrivateKey, pki->serverPublicKey)) {
        if (error)
            *error = QStringLiteral("the core did not load the test keys");
        return false;
    }
    // Reached only after Init and LoadKeys succeed; on failure the object stays in core, but the
    // shell does not receive it.
    shell.core = core.get();
    return true;
}

bool PaymentStation::RestartCore(QString* error)
{
    // The shell's pointer is cleared before the reset, so it never points at a freed core.
    shell.core = nullptr;
    if (core)
        core->CloseDatabase();
    core.reset();
    return StartCore(error);
}

bool PaymentStation::AddProvider(int providerId, const QString& name)
{
    Provider provider;
    provider.ProviderID = providerId;
    provider.Name = name;
    provider.Group = 1;
    provider.SupportPhone = QStringLiteral("8-800-000-00-00");
    provider.Message = QStringLiteral("");
    provider.ReceiptMessage = QStringLiteral("");
    provider.PaymentFields = QStringLiteral("Номер счета");
    provider.MinAmount = 100;
    provider.MaxAmount = 1500000;
    // False when no core has been started.
    return core && core->UpdateProvider(provider);
}

quint16 DeadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    // If listening failed, this is 0. Closing the server leaves nothing listening on the port.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

QString PaymentStation::LogText() const
{
    QFile file(folder + QStringLiteral("/core.log"));
    // An empty string when the log file is missing or cannot be opened.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace roadtest
