#include "tavcore.h"

#include <QDebug>

#include "core/store/dbmanager.h"
#include "core/store/storeupgrade.h"
#include "common/metatypes.h"
#include "common/logfilewriter.h"
#include "common/serverendpoints.h"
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
    // The upgrade steps of an older file may take minutes on a long history:
    // they run apart, and this thread shows their progress meanwhile.
    database->SetUpgradeRunner([this](const QString& path, const QString& key) {
        StoreUpgrade upgrade(path, key);
        upgrade.SetLog(this, &logLevel);
        int step = 0;
        int steps = 0;
        // A change cut short is undone before the first step can start (and
        // may take seconds): the window shows from the start, step 0.
        const bool undoing = DBManager::InterruptedChangeLeft(path);
        if (undoing && upgradeNotifier)
            upgradeNotifier(0, 0, 0, false);
        connect(&upgrade, &StoreUpgrade::StepStarted, &upgrade, [this, &step, &steps](int place, int count, int) {
            step = place;
            steps = count;
            if (upgradeNotifier)
                upgradeNotifier(step, steps, 0, false);
        });
        connect(&upgrade, &StoreUpgrade::StepProgress, &upgrade, [this, &step, &steps](qint64 done, qint64 total) {
            if (upgradeNotifier && step > 0 && total > 0)
                upgradeNotifier(step, steps, int(qBound(qint64(0), done * 1000 / total, qint64(1000))), false);
        });
        const bool ok = upgrade.Run();
        if ((steps > 0 || undoing) && upgradeNotifier)
            upgradeNotifier(steps, steps, 1000, true);
        return ok;
    });
}

void TavCore::SetUpgradeNotifier(std::function<void(int step, int steps, int permille, bool finished)> notifier)
{
    upgradeNotifier = std::move(notifier);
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
        log.SetPath(settings.logFilePath);
    logLevel = settings.logLevel;
    // The ports of the installation settings; the environment never moves one.
    ServerEndpoints::Use(settings.ports);

    // Init may run again: the transport and the database each connect their
    // log signal once and reopen cleanly, so no entry is written twice.
    transport->SetServerPublicKeySource(settings.serverPublicKeySource);
    const bool transportReady = transport->Init(this, &logLevel, settings.hosts, settings.dbKey);
    database->SetProgramVersion(settings.programVersion);
    const bool databaseReady =
        database->OpenDatabase(this, &logLevel, settings.dbPath, settings.dbKey, settings.dbDerivedKey);
    // The transport and the store keep the key in the secure heap; the
    // copies handed in share their characters with the caller's, who wipes
    // them once the start is over (it may hand them in again).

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

void TavCore::SetServerHosts(QStringList hosts)
{
    transport->SetHosts(hosts);
}

void TavCore::SetLogLevel(int level)
{
    // Shared by pointer with the transport, the store and the parsers.
    logLevel = level;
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
    // Whatever a component logs (the request queue dumps whole documents), no
    // secret and no customer payment data reaches the file.
    entry.text = ProtocolHandler::MaskSecrets(entry.text);
    if (!log.Append(entry))
        qDebug() << "TavCore: log file" << log.FileNow() << "cannot be written; entry dropped";
}

void TavCore::SetClock(std::function<QDateTime()> now)
{
    log.SetClock(std::move(now));
}

#include "moc_tavcore.cpp"
