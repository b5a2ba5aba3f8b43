#include "kylcore.h"

#include <QDebug>
#include <QMutexLocker>

#include "common/logfilewriter.h"
#include "common/metatypes.h"
#include "common/serverendpoints.h"
#include "kyldatabase.h"
#include "protocolhandler.h"

KylCore::KylCore()
    : parsers([this](int level, const QString& text) { Report(level, text); })
{
    RegisterCommonMetaTypes();
    RegisterWalletMetaTypes();

    database = new KylDatabase([this](int level, const QString& text) { Report(level, text); }, this);

    transport = new ProtocolHandler(ProtocolHandler::WalletFlavour, this);
    transport->SetLogLevel(&logLevel);
    // The transport's entries become the wallet's last result and reach the
    // log on the thread that made them (the writer keeps lines whole).
    connect(transport, &ProtocolHandler::OnLoggingNeeded, this,
            [this](LogEntryContainer entry) { Report(entry.level, entry.text); },
            Qt::DirectConnection);
}

KylCore::~KylCore()
{
    // The children (database, transport, scanner handler) go with the object:
    // the database closes, the transport aborts its replies and frees its keys.
    delete database;
    database = nullptr;
    delete transport;
    transport = nullptr;
}

// ---------------------------------------------------------------------------
// Last result and log

LogEntry KylCore::LastResult() const
{
    QMutexLocker lock(&lastResultMutex);
    return lastResult;
}

void KylCore::Report(int level, const QString& text)
{
    const LogEntry entry(level, text);
    {
        QMutexLocker lock(&lastResultMutex);
        lastResult = entry;
    }
    // Through the interface, so that a replaced writer sees every line.
    static_cast<IKylCore*>(this)->WriteLogEntry(entry);
}

void KylCore::WriteLogEntry(LogEntry entry)
{
    // Opened, written and closed per line; a level outside 0..2 writes
    // nothing but still touches the file.
    if (!log.Append(LogEntryContainer(entry.level, entry.text)))
        qDebug("Unable to open log file at KylCore::WriteLogEntry");
}

void KylCore::SetClock(std::function<QDateTime()> now)
{
    log.SetClock(std::move(now));
}

void KylCore::SetServerPorts(ServerEndpoints::Ports ports)
{
    ServerEndpoints::Use(ports);
}

void KylCore::SetLogLevel(int level)
{
    // Shared by pointer with the transport: its next line follows it.
    logLevel = level;
}

// ---------------------------------------------------------------------------
// Start-up and keys

bool KylCore::Init(int level, QString logPath, QString dbPath, QStringList hostList, QString point,
                   QString passphrase, QString databaseKey)
{
    log.SetPath(logPath);
    logLevel = level;

    const bool databaseOpened = database->Open(dbPath, databaseKey);
    const bool protocolStarted = transport->Init(nullptr, &logLevel, hostList, passphrase);

    SetServerHosts(hostList);
    CreateScannerHandler();
    pointId = point;
    transport->SetKeyPassphrase(passphrase);

    return databaseOpened && protocolStarted;
}

void KylCore::CloseDatabase()
{
    database->Close();
}

bool KylCore::LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath)
{
    // Both loaders run; each writes its own line when it fails.
    const bool agent = transport->LoadAgentPrivateKey(agentPrivateKeyPath);
    const bool server = transport->LoadServerPublicKey(serverPublicKeyPath);
    return agent && server;
}

bool KylCore::GenerateKeys(QString, QString, QString, int)
{
    // The wallet's agent key is provisioned, never generated here.
    return false;
}

void KylCore::SetServerHosts(QStringList hostList)
{
    hosts = hostList;
    transport->SetHosts(hostList);
}

#include "moc_kylcore.cpp"
