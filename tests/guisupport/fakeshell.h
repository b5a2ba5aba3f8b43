#pragma once

#include <QLabel>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QPair>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "InstallSettings.h"
#include "common/records_wallet.h"
#include "recordingdialogs.h"
#include "shellservices.h"

namespace guitest {

// A shell for tests of the windows and the request queue without a main
// window. Every member is public: a test sets what the code under test reads
// and checks what it wrote. While it exists it is the process's shell
// (Shell()); its destructor puts the previous one back.
//
//   guitest::FakeShell shell;
//   shell.core = core;                         // the real core, or null
//   shell.dataPath = dir.path();
//   shell.permissions = {{"Payments", 3}};
//   RequestsManager queue(1000, 1000, 10);
//   shell.requestQueue = &queue;
//
// The messages the code shows land in `dialogs` (notices, questions). The
// shell is itself the QWidget returned by Window(): windows can be made its
// children, and it receives the picture replies, recording the URLs asked.
class FakeShell : public QWidget, public ShellServices
{
    Q_OBJECT

public:
    explicit FakeShell(QWidget* parent = nullptr);
    ~FakeShell() override;

    // --- ShellServices ---
    AppSettings& Settings() override { return settings; }
    AppVersion Version() const override { return version; }
    const User& CurrentUser() const override { return user; }
    AgentInfo& CurrentAgentInfo() override { return agentInfo; }
    ::ProvidersCache& ProvidersCache() override { return providersCache; }
    QMap<int, QString>& CheckPrintTexts() override { return checkPrintTexts; }
    bool PaymentsAllowed() const override { return paymentsAllowed; }
    void SetPaymentsAllowed(bool allowed) override { paymentsAllowed = allowed; }
    const InstallSettings& Installation() const override { return installation; }
    QStringList ServerGroupNames() const override { return serverGroupNames; }
    QStringList ServerGroupHosts() const override { return serverGroupHosts; }
    int HasPermission(const QString& objectName) override;
    void UserNotifyNeeded(LogEntryContainer entry) override;
    OperatorDialogs* Dialogs() const override { return dialogsService; }
    QString GetDataPath() const override { return dataPath; }
    QString ProcessingAddress(const QString& host) const override;
    bool SaveConfig() override;
    void RefreshAgentInfo() override;
    bool RemoveDirectory(const QString& path) override;
    void Quit() override { ++quitCalls; }
    ITavCore* Core() const override { return core; }
    IKylCore* Wallet() const override { return wallet; }
    RequestsManager* RequestQueue() const override { return requestQueue; }
    PrintSystem* PrintingSystem() const override { return printSystem; }
    IskraWinDriver* IskraDriver() const override { return iskraDriver; }
    QWidget* InfoBlock() const override { return infoBlock; }
    PaymentWindow* SharedPaymentWindow() const override { return paymentWindow; }
    void SetSharedPaymentWindow(PaymentWindow* window) override { paymentWindow = window; }
    QMessageBox& WaitBox() override { return waitBox; }
    QLabel* BalanceLabel() const override { return balanceLabel; }
    QWidget* Window() override { return this; }
    AuthResponse& WalletSession() override { return walletSession; }
    KylAuthWindow* GetKylAuthWindow() const override { return kylAuthWindow; }
    KylMainWindow* GetKylMainWindow() const override { return kylMainWindow; }
    void ShowKylMainWindow() override;

    // --- what the code under test reads ---
    AppSettings settings;
    AppVersion version;
    User user;
    QList<Permission> permissions;   // HasPermission looks here
    AgentInfo agentInfo;
    ::ProvidersCache providersCache;
    QMap<int, QString> checkPrintTexts;
    bool paymentsAllowed = true;
    InstallSettings installation;   // receipt header texts: SetReceiptHeader
    QStringList serverGroupNames;
    QStringList serverGroupHosts;
    QString dataPath;
    // The processing address; empty: "http://HOST:888/fcgixmld". With %1
    // for the host, e.g. "http://%1:18888/fcgixmld" for a test peer.
    QString processingAddressFormat;
    ITavCore* core = nullptr;
    IKylCore* wallet = nullptr;
    RequestsManager* requestQueue = nullptr;
    PrintSystem* printSystem = nullptr;
    IskraWinDriver* iskraDriver = nullptr;
    QWidget* infoBlock = nullptr;   // an InfoWidget, or any receiver of "OnBalanceReceived()"
    PaymentWindow* paymentWindow = nullptr;   // not owned
    QLabel* balanceLabel = nullptr;
    QMessageBox waitBox;
    AuthResponse walletSession;
    KylAuthWindow* kylAuthWindow = nullptr;   // not owned
    KylMainWindow* kylMainWindow = nullptr;   // not owned
    RecordingDialogs dialogs;
    OperatorDialogs* dialogsService = &dialogs;   // another service may be put here
    bool saveConfigResult = true;
    // What SaveConfig does instead of returning saveConfigResult (e.g. write
    // a real "config.xml").
    std::function<bool()> saveConfig;
    // What RemoveDirectory does instead of removing the tree for real.
    std::function<bool(const QString& path)> removeDirectory;

    // --- what it recorded ---
    int saveConfigCalls = 0;
    int refreshAgentInfoCalls = 0;
    int showKylMainWindowCalls = 0;
    // Runs on each ShowKylMainWindow (a test may show its cabinet here).
    std::function<void()> onShowKylMainWindow;
    int quitCalls = 0;
    QStringList removedDirectories;   // RemoveDirectory's arguments, in order
    QStringList providerImageUrls;   // picture replies received, by URL
    QStringList newsImageUrls;
    // Runs on each picture reply, before it is released.
    std::function<void(bool news, const QString& url)> onImage;

    // Sets the permissions from (object name, flags) pairs.
    void SetPermissions(const QList<QPair<QString, int>>& rights);

public slots:
    void OnProviderImageLoaded();
    void OnNewsArticleImageLoaded();

private:
    void OnImage(bool news);

    ShellServices* previous = nullptr;
};

} // namespace guitest
