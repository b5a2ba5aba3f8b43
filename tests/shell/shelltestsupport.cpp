/*
 * Helpers that lay out a program folder for shell tests. Station links the fake plug-ins under the
 * names the shell loads, writes the install settings file and the data configuration, and supplies
 * wallet key files. It also loads the same plug-in instances the main window will get, so a test
 * can script them and read back their records. The free functions read file modes, check whether
 * the balance label shows on the toolbar, and filter recorded call lines.
 */
#include "shelltestsupport.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>

#include <sys/stat.h>

#include "AppPaths.h"
#include "AppSettings.h"
#include "AtomicFile.h"
#include "ConfigFile.h"
#include "authorizationwidget.h"

namespace shelltest {

const QString Station::kDatabaseKey = QStringLiteral("h6-test-database-key");

// Returns the permission bits, including setuid, setgid and sticky, or -1 if stat fails (for
// instance on a missing file). A file written owner-only reads back as 0600.
int Mode(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

Station::Station(const QString& corePlugin, const QString& walletPlugin)
    : corePlugin(corePlugin), walletPlugin(walletPlugin)
{
    // The folder is made first because a link cannot be created in a missing folder. The link
    // results are not checked.
    QDir().mkpath(ProgramDir());
    if (!corePlugin.isEmpty())
        QFile::link(corePlugin, ProgramDir() + QStringLiteral("/libTavCore.so"));
    if (!walletPlugin.isEmpty()) {
        QFile::link(walletPlugin, ProgramDir() + QStringLiteral("/libKylCore.so"));
        // Loading through the link gives the instance the window gets later in this process.
        // "calls" and "fail" are reset so state left by an earlier test does not carry over.
        if (QObject* wallet = Wallet()) {
            wallet->setProperty("calls", QStringList());
            wallet->setProperty("fail", QStringList());
        }
    }
}

Station::~Station() = default;

bool Station::WriteInstallSettings(const QString& hosts)
{
    // A single host is used for all six server groups.
    return WriteInstallSettings(QStringList(6, hosts));
}

bool Station::WriteInstallSettings(const QStringList& groupHosts)
{
    QString text = QStringLiteral("[database]\nkey = %1\n\n[wallet]\npoint_id = 11\nkey_pass_phrase = "
                                  "0123456789abcdef0123456789abcdef\ndatabase_key = h6-wallet-db-key\n\n[servers]\n")
                       .arg(kDatabaseKey);
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("group%1 = %2\n").arg(i).arg(i < groupHosts.size() ? groupHosts.at(i) : QStringLiteral("127.0.0.1"));
    text += QStringLiteral("\n[administrator]\nreset_code =\nreset_password =\n");
    return AtomicFile::Write(ProgramDir() + QStringLiteral("/kestrum.ini"), text.toUtf8(), AtomicFile::kOwnerOnly);
}

bool Station::MakeRegular(const QString& pointId, bool useInfoBlock, const QString& fontFamily)
{
    return MakeRegularAt(DataDir(), pointId, useInfoBlock, fontFamily);
}

bool Station::MakeRegularAt(const QString& dataDir, const QString& pointId, bool useInfoBlock,
                            const QString& fontFamily)
{
    const AppPaths paths(ProgramDir(), dataDir);
    if (!paths.CreateDataFolders())
        return false;
    // Defaults are written first so that Read below has a file to parse. The settings are then
    // changed and saved back.
    if (!ConfigFile::CreateDefaults(dataDir, true))
        return false;
    QStringList groups;
    for (int i = 0; i < 6; ++i)
        groups.append(QStringLiteral("127.0.0.1"));
    ConfigFile config(dataDir, groups);
    AppSettings settings;
    if (!config.Read(&settings))
        return false;
    settings.PointID = pointId;
    settings.Hosts = 0;
    settings.UseInfoBlock = useInfoBlock;
    settings.FontFamily = fontFamily;
    return config.SaveConfig(settings);
}

bool Station::WriteWalletKeys()
{
    QDir().mkpath(ProgramDir() + QStringLiteral("/keys"));
    QFile priv(ProgramDir() + QStringLiteral("/keys/kyl_priv.key"));
    QFile pub(ProgramDir() + QStringLiteral("/keys/kyl_pub.pem"));
    if (!priv.open(QIODevice::WriteOnly) || !pub.open(QIODevice::WriteOnly))
        return false;
    priv.write("wallet private key\n");
    pub.write("wallet public key\n");
    // Provisioned read-only, as an installation would leave it.
    priv.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
}

QObject* Station::Core()
{
    // Setting the same file each time returns the one shared instance. instance() returns null if
    // the library fails to load.
    coreLoader.setFileName(ProgramDir() + QStringLiteral("/libTavCore.so"));
    return coreLoader.instance();
}

QObject* Station::Wallet()
{
    walletLoader.setFileName(ProgramDir() + QStringLiteral("/libKylCore.so"));
    return walletLoader.instance();
}

MainWindowOptions Station::Options(RecordingDialogs* dialogs, int processingPort)
{
    MainWindowOptions options;
    options.programDir = ProgramDir();
    options.dialogs = dialogs;
    options.processingPort = processingPort;
    options.checkForUpdates = false;
    // A quit is counted instead of ending the process. The lambda holds this, so the Station must
    // outlive the window.
    options.quit = [this]() { ++quits; };
    return options;
}

std::unique_ptr<MainWindow> Station::Start(RecordingDialogs* dialogs, int processingPort)
{
    return std::make_unique<MainWindow>(Options(dialogs, processingPort));
}

bool BalanceShown(MainWindow* window)
{
    auto* bar = window->findChild<QToolBar*>(QStringLiteral("mainToolBar"));
    // Returns false when the toolbar or the label is missing, or when the label is not on the bar.
    // Visibility comes from the toolbar action that hosts the label, not from the label widget.
    if (!bar || !window->balanceLabel)
        return false;
    for (QAction* action : bar->actions()) {
        if (bar->widgetForAction(action) == window->balanceLabel)
            return action->isVisible();
    }
    return false;
}

QStringList Calls(QObject* object, const char* property)
{
    // A null object gives an empty list, so a test can read records from a plug-in that failed to
    // load.
    return object ? object->property(property).toStringList() : QStringList();
}

// Keeps the matching lines in their recorded order.
QStringList Starting(const QStringList& list, const QString& prefix)
{
    QStringList found;
    for (const QString& line : list) {
        if (line.startsWith(prefix))
            found.append(line);
    }
    return found;
}

} // namespace shelltest
