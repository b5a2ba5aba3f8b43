#ifndef SHELLTESTSUPPORT_H
#define SHELLTESTSUPPORT_H

#include <QDialog>
#include <QList>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "mainwindow.h"
#include "operatordialogs.h"
#include "recordingdialogs.h"

namespace shelltest {

using guitest::Notice;
using guitest::RecordingDialogs;
using guitest::SignIn;

// Mode bits of a file or folder (e.g. 0700).
int Mode(const QString& path);

// One workstation in a temporary folder: a program folder holding the chosen
// plug-ins (as links to the built ones) and the installation settings, with
// the data folder ".tavo5" beside them.
class Station
{
public:
    static const QString kDatabaseKey;

    // Empty plug-in paths leave that plug-in out; the wallet stand-in is
    // there unless told otherwise.
    explicit Station(const QString& corePlugin, const QString& walletPlugin = QStringLiteral(FAKEWALLET_PLUGIN_PATH));
    ~Station();

    bool IsValid() const { return dir.isValid(); }
    QString ProgramDir() const { return dir.path() + QStringLiteral("/program"); }
    QString DataDir() const { return ProgramDir() + QStringLiteral("/.tavo5"); }
    QString Path(const QString& relative) const { return dir.path() + QLatin1Char('/') + relative; }

    // The installation settings; every server group holds `hosts`.
    bool WriteInstallSettings(const QString& hosts = QStringLiteral("127.0.0.1"));
    // The same with the hosts of each server group in turn ("a,b" lists);
    // groups not given get "127.0.0.1".
    bool WriteInstallSettings(const QStringList& groupHosts);
    // A data folder of a registered workstation: folders, devices
    // configuration and a valid config.xml (point id, server group 0).
    bool MakeRegular(const QString& pointId = QStringLiteral("4242"), bool useInfoBlock = true,
                     const QString& fontFamily = QString());
    // The same in another data folder (KESTRUM_DATA_DIR), on this program folder.
    bool MakeRegularAt(const QString& dataDir, const QString& pointId = QStringLiteral("4242"),
                       bool useInfoBlock = true, const QString& fontFamily = QString());
    // Provisioned wallet key files in the program folder's "keys".
    bool WriteWalletKeys();

    // The plug-in objects the main window will get, for scripting. The
    // wallet object outlives main windows: its script and records start
    // empty for each station.
    QObject* Core();
    QObject* Wallet();

    // Options of a main window for this station: its program folder, the
    // recording dialogs, quitting counted in `quits`, no update check.
    MainWindowOptions Options(RecordingDialogs* dialogs, int processingPort = 0);
    std::unique_ptr<MainWindow> Start(RecordingDialogs* dialogs, int processingPort = 0);

    int quits = 0;

private:
    QTemporaryDir dir;
    QString corePlugin;
    QString walletPlugin;
    QPluginLoader coreLoader;
    QPluginLoader walletLoader;
};

// Whether the balance label's place in the tool bar is shown.
bool BalanceShown(MainWindow* window);

// Signs in through the open sign-in window; false when there is none.

// A string list property of a plug-in object.
QStringList Calls(QObject* object, const char* property = "calls");
// Lines of `list` starting with `prefix`.
QStringList Starting(const QStringList& list, const QString& prefix);

} // namespace shelltest

#endif // SHELLTESTSUPPORT_H
