/*
 * Loads the core and wallet plug-ins through one template that checks the loaded object's
 * interface, and runs the self-check over them and any further plug-ins named by the caller.
 * SelfCheck gathers every failure before reporting, so one run names each plug-in that failed, and
 * the version line reaches standard output only when the list stays empty.
 */
#include "programplugins.h"

#include "appversion.h"
#include "ikylcore.h"
#include "itavcore.h"
#include "updatetrust.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include <cstdio>

namespace ProgramPlugins {

QString CoreFile()
{
    return QStringLiteral("libTavCore.so");
}

QString WalletFile()
{
    return QStringLiteral("libKylCore.so");
}

namespace {

// Gives null in both failure cases: with the loader's own message when no instance comes, or with
// a fixed English text when the instance is not of Interface; `error` is written on failure, so it
// must point to a string.
template <typename Interface>
Interface* Load(QPluginLoader& loader, const QString& file, const char* what, QString* error)
{
    loader.setFileName(file);
    QObject* instance = loader.instance();
    if (!instance) {
        *error = loader.errorString();
        return nullptr;
    }
    auto* loaded = qobject_cast<Interface*>(instance);
    if (!loaded)
        *error = QStringLiteral("the library is not the %1").arg(QLatin1String(what));
    return loaded;
}

} // namespace

ITavCore* LoadCore(QPluginLoader& loader, const QString& file, QString* error)
{
    return Load<ITavCore>(loader, file, "core plug-in", error);
}

IKylCore* LoadWallet(QPluginLoader& loader, const QString& file, QString* error)
{
    return Load<IKylCore>(loader, file, "wallet plug-in", error);
}

int SelfCheck(const QString& programDir, const QStringList& others)
{
    const QDir dir(programDir);
    QStringList failures;
    QPluginLoader core;
    QString error;
    // The same `error` serves both loads; it is read only right after a load that failed and set
    // it.
    if (!LoadCore(core, dir.filePath(CoreFile()), &error))
        failures << QStringLiteral("%1: %2").arg(dir.filePath(CoreFile()), error);
    QPluginLoader wallet;
    // The wallet is optional: a missing file is no failure, but a file that is present and does
    // not load is one.
    if (QFileInfo::exists(dir.filePath(WalletFile())) && !LoadWallet(wallet, dir.filePath(WalletFile()), &error))
        failures << QStringLiteral("%1: %2").arg(dir.filePath(WalletFile()), error);
    for (const QString& name : others) {
        // Only inside the program's folder.
        const QString file = QDir::cleanPath(dir.filePath(name));
        // Both sides are cleaned before comparing, so "../x" or "sub/../../x" is refused; the
        // trailing slash keeps a sibling folder such as "/opt/app2" from passing for "/opt/app".
        if (QDir::isAbsolutePath(name) || !file.startsWith(QDir::cleanPath(programDir) + QLatin1Char('/'))) {
            failures << QStringLiteral("%1: not a plug-in of the program's folder").arg(name);
            continue;
        }
        QPluginLoader plugin(file);
        // Loaded and read as a plug-in, not made: a device driver's object
        // would look for its device.
        if (!plugin.load() || plugin.metaData().value(QStringLiteral("IID")).toString().isEmpty())
            failures << QStringLiteral("%1: %2").arg(file, plugin.errorString());
    }
    for (const QString& failure : std::as_const(failures))
        std::fprintf(stderr, "Error while loading plugin %s\n", qPrintable(failure));
    if (!failures.isEmpty())
        return 1;
    // Flushed at once so a process reading the output sees the line as soon as it is written.
    std::printf("%s\n", UpdateTrust::SelfCheckLine(AppVersion::Current().ToString()).constData());
    std::fflush(stdout);
    return 0;
}

} // namespace ProgramPlugins
