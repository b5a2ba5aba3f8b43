#include "tavcore.h"

#include <QDebug>

#include "core/store/dbmanager.h"
#include "common/metatypes.h"
#include "logfilewriter.h"
#include "protocolhandler.h"
#include "replyparsers.h"

TavCore::TavCore()
    : transport(new ProtocolHandler())
    , parsers(new ReplyParsers())
    , database(new DBManager())
{
    RegisterCommonMetaTypes();
    parsers->SetLogLevel(&logLevel);
    // Parsers run on the dictionary worker too; their entries reach the log
    // file through the queued delivery of this connection.
    connect(parsers, &ReplyParsers::OnLoggingNeeded, this, &TavCore::LoggingNeeded);
}

TavCore::~TavCore()
{
    delete transport;
    delete parsers;
    delete database;
}

bool TavCore::Init(CoreSettings settings)
{
    if (settings.logToFile == 1)
        logFilePath = settings.logFilePath;
    logLevel = settings.logLevel;

    // Init runs again after the first-run wizard: drop the connections the
    // previous run made, so each entry is written once.
    disconnect(transport, nullptr, this, nullptr);
    disconnect(database, nullptr, this, nullptr);
    if (database->IsOpen())
        database->CloseDatabase();

    transport->SetServerPublicKeySource(settings.serverPublicKeySource);
    const bool transportReady = transport->Init(this, &logLevel, settings.hosts, settings.dbKey);
    const bool databaseReady = database->OpenDatabase(this, &logLevel, settings.dbPath, settings.dbKey);

    if (transportReady && databaseReady) {
        if (logLevel != 3) {
            lastEntry = LogEntryContainer(0, QStringLiteral("Core inited successfuly"));
            LoggingNeeded(lastEntry);
        }
        return true;
    }
    if (logLevel != 3) {
        lastEntry = LogEntryContainer(2, QStringLiteral("Error while core initialization"));
        LoggingNeeded(lastEntry);
    }
    return false;
}

bool TavCore::CloseDatabase()
{
    database->CloseDatabase();
    return true;
}

void TavCore::SetServerHost(QString host)
{
    transport->SetServerHost(host);
}

bool TavCore::LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath)
{
    const bool agentKey = transport->LoadAgentPrivateKey(agentPrivateKeyPath);
    const bool serverKey = transport->LoadServerPublicKey(serverPublicKeyPath);
    return agentKey && serverKey;
}

void TavCore::SetErrorNotifier(std::function<void(const QString& title, const QString& text)> notifier)
{
    transport->SetErrorNotifier(std::move(notifier));
}

void TavCore::LoggingNeeded(LogEntryContainer entry)
{
    if (!LogFileWriter::Append(logFilePath, entry))
        qDebug() << "TavCore: log file" << logFilePath << "cannot be written; entry dropped";
}
