#pragma once

#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "AppPaths.h"
#include "AtomicFile.h"
#include "ConfigFile.h"
#include "itavcore.h"

namespace bench {

// A registered workstation in `programDir`: the core plug-in linked in from
// `corePlugin`, the installation settings (the database key, every server
// group "127.0.0.1"), the data folder beside it with its configuration (point
// 4242, server group 0) and the agent's and the server's keys. The database
// is not made here (StartCore makes it). False with the reason in `error`.
inline bool PrepareWorkstation(const QString& programDir, const QString& corePlugin, const QString& databaseKey,
                               const QString& agentPrivateKey, const QString& serverPublicKey, QString* error)
{
    const AppPaths paths(programDir);
    if (!QDir().mkpath(programDir) || !QFile::link(corePlugin, programDir + QStringLiteral("/libTavCore.so"))) {
        *error = QStringLiteral("cannot set up the program folder");
        return false;
    }
    QString ini = QStringLiteral("[database]\nkey = %1\n[wallet]\npoint_id = 11\nkey_pass_phrase = x\n"
                                 "database_key = bench-wallet-key\n[servers]\n")
                      .arg(databaseKey);
    for (int i = 0; i < 6; ++i)
        ini += QStringLiteral("group%1 = 127.0.0.1\n").arg(i);
    ini += QStringLiteral("[administrator]\nreset_code =\nreset_password =\n");
    if (!AtomicFile::Write(paths.InstallSettingsPath(), ini.toUtf8(), AtomicFile::kOwnerOnly, error))
        return false;
    if (!paths.CreateDataFolders(error) || !ConfigFile::CreateDefaults(paths.DataDir(), true, error))
        return false;
    ConfigFile config(paths.DataDir(), QStringList(6, QStringLiteral("127.0.0.1")));
    AppSettings settings;
    if (!config.Read(&settings, error))
        return false;
    settings.PointID = QStringLiteral("4242");
    settings.Hosts = 0;
    if (!config.SaveConfig(settings)) {
        *error = QStringLiteral("cannot write the configuration");
        return false;
    }
    if (!QFile::copy(agentPrivateKey, paths.PrivateKeyPath())
        || !QFile::copy(serverPublicKey, paths.ServerPublicKeyPath())) {
        *error = QStringLiteral("cannot install the keys");
        return false;
    }
    return true;
}

// The workstation's core plug-in, started on its database (made when there
// is none) for filling it; null with the reason in `error`. The caller
// closes the database and deletes the core when done.
inline ITavCore* StartCore(QPluginLoader& loader, const QString& programDir, const QString& databaseKey,
                           QString* error)
{
    const AppPaths paths(programDir);
    loader.setFileName(programDir + QStringLiteral("/libTavCore.so"));
    ITavCore* core = qobject_cast<ITavCore*>(loader.instance());
    if (!core) {
        *error = QStringLiteral("cannot load the core: %1").arg(loader.errorString());
        return nullptr;
    }
    CoreSettings coreSettings;
    coreSettings.logToFile = 1;
    coreSettings.logLevel = 2;
    coreSettings.logFilePath = paths.LogFilePath();
    coreSettings.dbPath = paths.DatabasePath();
    coreSettings.dbKey = databaseKey;
    coreSettings.hosts = QStringList{QStringLiteral("127.0.0.1")};
    if (!core->Init(coreSettings)) {
        *error = QStringLiteral("the core did not start");
        delete core;
        return nullptr;
    }
    return core;
}

// The wallet as a site provisions it: the wallet plug-in linked in beside
// the core from `walletPlugin`, and the wallet's key files beside the
// program (the program copies them into its data folder at its first start;
// the agent key opens with the installation settings' pass phrase "x"). The
// program then loads and starts the wallet at every start. False with the
// reason in `error`.
inline bool ProvisionWallet(const QString& programDir, const QString& walletPlugin, const QString& agentPrivateKey,
                            const QString& serverPublicKey, QString* error)
{
    const QString keys = programDir + QStringLiteral("/keys");
    if (!QFile::link(walletPlugin, programDir + QStringLiteral("/libKylCore.so")) || !QDir().mkpath(keys)
        || !QFile::copy(agentPrivateKey, keys + QStringLiteral("/kyl_priv.key"))
        || !QFile::copy(serverPublicKey, keys + QStringLiteral("/kyl_pub.pem"))) {
        *error = QStringLiteral("cannot provision the wallet");
        return false;
    }
    return true;
}

// A child run of a bench program: offscreen, with none of the caller's data
// folder or installation settings, its error stream passed on.
inline void PrepareChild(QProcess& child)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("KESTRUM_DATA_DIR"));
    environment.remove(QStringLiteral("KESTRUM_SETTINGS"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

} // namespace bench
