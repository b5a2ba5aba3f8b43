#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QLabel>
#include <QList>
#include <QKeySequence>
#include <QMainWindow>
#include <QMap>
#include <QMessageBox>
#include <QPluginLoader>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <future>
#include <memory>

#include "AppPaths.h"
#include "AppSettings.h"
#include "InstallSettings.h"
#include "appversion.h"
#include "common/processenvironment.h"
#include "common/records.h"
#include "currentuser.h"
#include "kylrecords.h"
#include "shellservices.h"

class AuthorizationWidget;
class DatabaseUpgradeWindow;
class IKylCore;
class ITavCore;
class InfoWidget;
class IskraWinDriver;
class KeyboardReturn;
class KylAuthWindow;
class KylMainWindow;
class OperatorDialogs;
class PaymentWindow;
class PaymentsImportWidget;
class PaymentsTableWidget;
class PrintSystem;
class ClockTimer;
class QTimer;
class PictureWriter;
class QToolButton;
class RequestsManager;
class StatisticsWidget;
class EncashmentWidget;
class Updater;
class UpdateInstaller;

namespace Ui {
class MainWindow;
}

// How a main window is brought up. The program passes nothing; tests give a
// program folder of their own, a recording dialogs service and other ports.
struct MainWindowOptions
{
    // The folder the plug-ins, the drivers and the provisioned key files are
    // taken from; empty: the program's own folder.
    QString programDir;
    // Where messages, questions and dialogs go; not owned. Null: message boxes.
    OperatorDialogs* dialogs = nullptr;
    // The servers' ports in place of the installation settings' (the local
    // test peers); 0 keeps the settings' (or the well-known one).
    // Port of the processing address "http://HOST:888/fcgixmld".
    int processingPort = 0;
    // Port of the update address.
    int updatePort = 0;
    // Ports of the key upload, the pictures and the wallet.
    int keyPort = 0;
    int imagePort = 0;
    int walletPort = 0;
    // Whether the update check runs after sign-in.
    bool checkForUpdates = true;
    // How long an update's database script may run; 0 keeps the core's own.
    qint64 scriptTimeLimitMs = 0;
    // How long the new program of an update may take to show that it starts;
    // 0 keeps the updater's own.
    int selfCheckTimeoutMs = 0;
    // How often a start that finds the database file held by another
    // program tries it again; 0 keeps the window's own.
    int heldDatabaseRetryMs = 0;
    // Ends the event loop (the exit button, a rejected first-run wizard);
    // empty: QCoreApplication::quit.
    std::function<void()> quit;
};

// The main window and the hub of the whole program: it loads the plug-ins,
// prepares the data folder, initialises the core and the wallet, signs the
// operator in and builds the workspace. The windows of payments, receipts,
// reports and settings reach it through its ShellServices (Shell()); the
// start-up windows through g_mainWindow.
class DataFolderLock;

class MainWindow : public QMainWindow, public ShellServices
{
    Q_OBJECT

public:
    // Plug-in file names in the program folder.
    static const QString kCorePluginFile;    // "libTavCore.so"
    static const QString kWalletPluginFile;  // "libKylCore.so"
    // Operator texts of the start-up.
    static const QString kCoreLoadFailed;
    static const QString kWalletLoadFailed;
    static const QString kDataFolderFailed;
    static const QString kConfigFailed;
    // The installation settings cannot be used; %1: what is wrong, and in
    // which file (InstallSettings::Problem).
    static const QString kInstallSettingsFailed;
    // A first run whose program "keys" folder this account cannot read; %1:
    // the folder.
    static const QString kProgramKeysUnreadable;
    static const QString kCoreInitFailed;
    static const QString kKeysFailed;
    static const QString kDictionariesFailed;
    static const QString kWalletInitFailed;
    static const QString kWalletKeysFailed;
    // The wallet tool button's tool tip when no wallet key file was provisioned.
    static const QString kWalletNotSetUp;
    static const QString kNoRights;
    static const QString kNoFunds;
    // The payment window is not offered: %1 why (the payment window's text).
    static const QString kPaymentWindowNotOpened;
    // A program of another workstation holds the data folder (or held it
    // last): %1 the folder, %2 the workstation, %3 the process, %4 the lock
    // file.
    static const QString kDataFolderBusy;
    // A program of this workstation holds it: %1 the folder, %2 the process
    // ("не указан" when the lock file does not say).
    static const QString kDataFolderBusyHere;
    // The lock file cannot be trusted: %1 the lock file, %2 what is wrong.
    static const QString kDataFolderLockDamaged;
    // The data folder cannot be written: %1 the folder, %2 what cannot be.
    static const QString kDataFolderReadOnly;

    // Where the start-up ended.
    enum class Startup {
        SignIn,       // the sign-in window is open (or was)
        Stopped,      // start-up stopped early; only the empty window is left
        Terminated,   // the start cannot go on (told why): the program must end
        Restart       // an update cut short was rolled back: the program on disk must start anew
    };

    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(const MainWindowOptions& options, QWidget* parent = nullptr);
    ~MainWindow() override;

    // --- ShellServices ---
    AppSettings& Settings() override { return settings; }
    AppVersion Version() const override { return appVersion; }
    const User& CurrentUser() const override { return currentUser.user; }
    AgentInfo& CurrentAgentInfo() override { return agentInfo; }
    ::ProvidersCache& ProvidersCache() override { return providersCache; }
    QMap<int, QString>& CheckPrintTexts() override { return checkTexts; }
    bool PaymentsAllowed() const override { return hasMoney; }
    void SetPaymentsAllowed(bool allowed) override { hasMoney = allowed; }
    QStringList ServerGroupNames() const override { return serverGroupKeys; }
    QStringList ServerGroupHosts() const override { return serverGroupHosts; }
    ITavCore* Core() const override { return core; }
    IKylCore* Wallet() const override { return wallet; }
    RequestsManager* RequestQueue() const override { return requestsManager; }
    PrintSystem* PrintingSystem() const override { return printSystem; }
    IskraWinDriver* IskraDriver() const override { return iskraDriver; }
    QWidget* InfoBlock() const override;
    PaymentWindow* SharedPaymentWindow() const override { return paymentWindow; }
    void SetSharedPaymentWindow(PaymentWindow* window) override { paymentWindow = window; }
    QMessageBox& WaitBox() override { return waitBox; }
    QLabel* BalanceLabel() const override { return balanceLabel; }
    QWidget* Window() override { return this; }

    // The flags of the signed-in operator for a permission object; 0 for none.
    int HasPermission(const QString& objectName) override;
    // Removes a folder tree without following links out of it.
    bool RemoveDirectory(const QString& path) override;
    void Quit() override;
    QString GetDataPath() const override;
    AuthResponse& WalletSession() override { return authResponse; }
    KylMainWindow* GetKylMainWindow() const override;
    KylAuthWindow* GetKylAuthWindow() const override;
    void ShowKylMainWindow() override;
    void RefreshAgentInfo() override;
    void SetupWorkspace();
    // Names the payments a stop kept the operator from seeing the outcome of
    // (UnconfirmedPayments), once: those left noted when the workspace was
    // made, told in a turn of their own.
    void TellUnconfirmedPayments();
    // The main window's first field: where the keyboard is after the
    // sign-in and whenever a window of the program closes over it (null
    // before the workspace).
    QWidget* FirstField() const { return firstField; }
    bool LoadConfig(bool firstRun);
    bool SaveConfig() override;
    void CheckForUpdates();

    // The message, question and dialog service; never null.
    OperatorDialogs* Dialogs() const override;
    // Puts another service in place (not owned); null restores the default.
    void SetDialogs(OperatorDialogs* dialogs);
    // Shows the shared wait box "Ожидание" with a text, not modal.
    void ShowWaitBox(const QString& text);

    // Puts the servers' ports of the installation settings (or the options')
    // in force.
    void UseServerPorts();
    // The processing server's address on a host: "http://HOST:888/fcgixmld".
    QString ProcessingAddress(const QString& host) const override;
    QString ProgramPath() const { return paths.ProgramDir(); }
    const AppPaths& Paths() const { return paths; }
    const InstallSettings& Installation() const override { return installSettings; }

    // --- start-up ---
    bool LoadCorePlugin();
    bool LoadWalletPlugin();
    // Reads the configuration and starts the core up to its keys (false when
    // a step fails: the operator is told), then reads the providers and the
    // agent's details and sets up the printing devices, unless told to leave
    // that to ReadDictionariesAndDevices.
    bool InitCore(bool dictionariesLater = false);
    void ReadDictionariesAndDevices();
    // Starts the wallet plug-in with its keys, then its two windows.
    void InitWallet(bool firstRun);
    void MakeWalletAuthWindow();
    void MakeWalletMainWindow();
    // The start shows the sign-in window once the core is up; the core's
    // dictionaries and devices and the wallet follow in turns of their own
    // (none holds the window long). A sign-in finishes what is left first.
    bool StartFinished() const { return startLater.isEmpty(); }
    void FinishStart();
    // Shows the window maximized, as the program starts; the sign-in window
    // shown over it keeps the keyboard.
    void ShowForOperator();

    bool IsFirstRun() const { return firstRun; }
    Startup StartupResult() const { return startup; }
    AuthorizationWidget* GetAuthorizationWidget() const { return authorizationWidget; }
    QLabel* AgentLabel() const { return agentLabel; }
    PaymentsTableWidget* PaymentsTable() const { return paymentsTable; }
    // The tool bar's buttons, left to right; empty before the workspace exists.
    QList<QToolButton*> ToolButtons() const { return toolButtons; }
    // The key of each tool-bar command, by the button's object name, in the
    // bar's order: a function key or Ctrl+letter, shown in the button's
    // tooltip. It presses the button while the main window has the keyboard.
    static QList<QPair<QString, QKeySequence>> ToolKeys();
    // What "Обновить данные" tells when payments stay unsent after it: their
    // number, whether the server did not answer, and when the next try is.
    static QString UnsentText(int waiting, bool unanswered, const QDateTime& nextTry);
    bool WorkspaceReady() const { return workspaceReady; }

signals:
    void RequestFinished(bool success);
    // What the key upload's answer means for the pair sent, an
    // AnswerMeaning::Meaning (app/wizard/keyuploadreply.h); just before its
    // RequestFinished.
    void KeyUploadAnswered(int meaning);
    void InitOperationProgress(int minimum, int maximum);
    // A provider picture stored (or none to store): the logos bar moves.
    void UpdateOperationProgress(int value);
    // A provider picture asked for and not stored, with why in the
    // installer's words; the logos bar does not move for it.
    void PictureFailed(const QString& reason);
    void OnTaskStarted(int task);
    void OnOperationsPerformed(int count);

public slots:
    void UserNotifyNeeded(LogEntryContainer entry) override;
    void OnKeySentToServer();
    void OnDictionariesLoaded();
    void OnProviderImageLoaded();
    void OnNewsArticleImageLoaded();
    void ShowPaymentWindow(int providerId);
    void UserAuthorized(bool authorized);
    void AuthorizationCancelled();
    void OnSendPaymentsToolButtonClicked();
    void OnSettingsToolButtonClicked();
    void OnShowStatisticsToolButtonClicked();
    void OnEncashToolButtonClicked();
    void OnImportPaymentsToolButtonClicked();
    void OnCheckConnectionToolButtonClicked();
    void OnExitToolButtonClicked();
    void OnKylAuthButtonClicked();
    void OnUpdatesDownloaded();
    void OnCheckConnectionResponseReceived();

public:
    // Whether the operator is in the middle of work that closing the program
    // would lose (a payment or settings window open, a question waiting):
    // the self-update waits while it holds.
    static bool OperatorAtWork();
    // What the start-up recovery did to an update a kill cut short
    // ("rolled-back", "start-failed", "finished"): set before the program starts anew, told
    // to the operator and logged once, then cleared.
    static constexpr const char* kUpdateRecoveredVariable = ProcessEnvironment::kUpdateRecovered;
    static const QString kUpdateRolledBack;
    static const QString kUpdateFinished;
    void TellRecoveredUpdate();
    // Runs the database script of the update left to this start (or of one
    // a kill cut short), now that the database is open; false when its
    // files were rolled back (Startup::Restart).
    bool FinishInterruptedUpdate();
    // An update is left to the first start of its new program
    // (UpdateInstaller::LeaveToThisStart: marked by `main` before anything
    // of the window starts): the start keeps a copy of the database before
    // its core plug-in opens it (KeepDatabaseCopyForUpdate), and the update
    // is done once the sign-in window is shown (ConfirmUpdatedStart).
    // Should the new program fail before (its core plug-in does not load,
    // or cannot open the database, or its script fails), the update is
    // rolled back, program and database, and told (kUpdateStartFailed), and
    // the previous program starts in its place (Startup::Restart): true
    // then. A start that ends without a word is rolled back by the next
    // start; one that stops for a reason not the new program's gives the
    // update back to the next start.
    bool RollBackUpdateOfFailedStart();
    bool KeepDatabaseCopyForUpdate();
    void ConfirmUpdatedStart();
    // The update's installer as this start settles it: its log, the data
    // folder this start holds, and the core's database closed before a copy
    // is put back.
    void PrepareUpdateInstaller(UpdateInstaller& installer);
    static const QString kUpdateStartFailed;
    static const QString kUpdateNotFinished;
    // Runs, once, the database scripts kept beside the program by the
    // updates up to this version that this data folder's database has not
    // recorded (another workstation on the same program folder installed
    // them), before the database is used. False when one cannot run: the
    // database is closed and the start-up stops (Startup::Stopped).
    bool RunKeptUpdateScripts();
    static const QString kDatabaseNotUpdated;
    static const QString kProgramFolderUpdating;
    // An update of the program folder that is another program's (it runs, or
    // another workstation's, or its lock file is damaged) is not over: the
    // start stops before any plug-in is loaded (Startup::Terminated). %1:
    // whose it is and what to do (UpdateInstaller::LastError()).
    bool ProgramFolderNotInAnotherUpdate();
    static const QString kProgramFolderUpdateOfAnother;
    // The database was changed (or made) by a newer program: %1 its version,
    // %2 this one's; without the version, by its schema alone.
    static const QString kDatabaseOfNewerProgram;
    static const QString kDatabaseOfNewerSchema;
    // Why the data folder cannot be used (in the operator's words), empty
    // when nothing is seen wrong with it: the cause a start-up failure names.
    static QString DataFolderProblem(const QString& folder);
    QString WithDataFolderCause(const QString& text) const;

    // Members the other windows read and write through g_mainWindow.
    ITavCore* core = nullptr;
    IKylCore* wallet = nullptr;
    AuthResponse authResponse;
    IskraWinDriver* iskraDriver = nullptr;
    RequestsManager* requestsManager = nullptr;
    PrintSystem* printSystem = nullptr;
    AppSettings settings;
    PaymentWindow* paymentWindow = nullptr;
    ::ProvidersCache providersCache;
    LogEntryContainer lastResult;
    InfoWidget* infoWidget = nullptr;
    QLabel* balanceLabel = nullptr;
    bool hasMoney = true;
    QMessageBox waitBox;
    QMap<int, QString> checkTexts;
    ::CurrentUser currentUser;
    AgentInfo agentInfo;
    AppVersion appVersion;
    QStringList serverGroupKeys;
    QStringList serverGroupHosts;

private:
    void Start();
    // A step of the start for a later turn of the event loop, in order.
    void StartLater(std::function<void()> step);
    void RunStartLater();
    bool PrepareFirstRun();
    // Takes the data folder for this program's life; false, with the
    // operator told who holds it, when another program works it (the
    // program must end).
    bool LockDataFolder();
    // Initialises the core plug-in with the workstation's paths, key and hosts;
    // tells the operator when it fails.
    bool StartCore(int logLevel);
    // The start found the database file held by another program: it tries
    // it again until it is free, showing why and running the window's
    // events; `gaveUp` when the operator chose "Выход" meanwhile.
    bool WaitForHeldDatabase(const CoreSettings& coreSettings, bool* gaveUp);
    static constexpr int kHeldDatabaseRetryMs = 500;
    // The key SQLCipher works out for the database file from the database
    // key, worked out on a thread of its own from the start on, while the
    // window is made (StartCore takes it): not on the window's thread.
    void DeriveDatabaseKeyApart();
    std::future<QString> derivedDatabaseKey;
    void ApplyFont();
    void ShowSignIn();
    void TellOperator(int level, const QString& text);
    // Tells the payments still waiting to be sent after "Обновить данные"
    // (UnsentText); nothing when none waits.
    void TellUnsent(bool unanswered);
    // The core's news of the upgrade steps it takes at the start.
    void ShowUpgradeProgress(int step, int steps, int permille, bool finished);
    // The core's news of an update's database script tried or run.
    void ShowScriptProgress(bool keep, qint64 elapsedMs, qint64 limitMs, bool finished);
    QString LogPath() const;
    // Removes the oldest day logs past the installation's bound.
    void TrimDayLogs();
    ClockTimer* logsTrim = nullptr;
    QString DatabasePath() const;
    QString ServerKeySource() const;
    QString AgentText() const;
    QString WorkingTitle() const;
    bool CopyProvisionedKey(const QString& name, const QString& target);
    // Writes why a plug-in did not load to standard error, and keeps it for
    // the log, which opens with the core.
    void ReportPluginFailure(const QString& file, const QString& reason);
    // Asks again for the pictures the stored providers should have and this
    // workstation lacks (a first run closed before they came, a download
    // that failed); they show as they come.
    void RequestMissingProviderPictures();
    // Asks for the pictures of ids[from..] whose files are missing, a few
    // hundred a turn; `asked` so far.
    void AskMissingPictures(const QList<int>& ids, int from, int asked);
    QToolButton* AddToolButton(const QString& icon, const QString& toolTip, const char* objectName);
    // The tooltip of a tool-bar command with its key.
    static QString ToolTipWithKey(const QString& toolTip, const char* objectName);
    // Shows a window of the tool bar that is kept one at a time: the open one
    // brought to the front, or `make`'s new one, deleted when it is closed so
    // that what it holds (a year's report) is given back.
    template <typename W, typename Make>
    void ShowKeptWindow(QPointer<W>& kept, const QString& title, Make make);

    Ui::MainWindow* ui = nullptr;
    AppPaths paths;
    InstallSettings installSettings;
    bool installSettingsLoaded = false;
    QString dataPath;
    std::unique_ptr<DataFolderLock> dataFolderLock;
    AuthorizationWidget* authorizationWidget = nullptr;
    KylAuthWindow* kylAuthWindow = nullptr;
    KylMainWindow* kylMainWindow = nullptr;
    QLabel* agentLabel = nullptr;
    PaymentsTableWidget* paymentsTable = nullptr;
    // The main window's first field (the "Быстрый платеж" filter), where the
    // keyboard goes after the sign-in and when a window closes.
    QPointer<QWidget> firstField;
    KeyboardReturn* keyboardReturn = nullptr;
    // The report, encashment and import windows: one each at a time.
    // Shown while the core upgrades an older database file at the start.
    QPointer<DatabaseUpgradeWindow> upgradeWindow;
    // Shown while an update's database script is tried or run.
    QPointer<DatabaseUpgradeWindow> scriptWindow;
    QPointer<StatisticsWidget> statisticsWindow;
    QPointer<EncashmentWidget> encashmentWindow;
    QPointer<PaymentsImportWidget> importWindow;
    QPluginLoader coreLoader;
    QPluginLoader walletLoader;

    MainWindowOptions options;
    std::unique_ptr<OperatorDialogs> defaultDialogs;
    OperatorDialogs* dialogs = nullptr;
    Updater* updater = nullptr;
    QList<QToolButton*> toolButtons;
    Startup startup = Startup::SignIn;
    // An update is left to this start (see RollBackUpdateOfFailedStart)
    // until the sign-in window shows, or the database settles one a kill cut.
    bool updateLeftToStart = false;
    bool firstRun = false;
    // Set once ITavCore::Init has succeeded in this process: a first run keeps
    // that initialisation after the wizard instead of initialising again.
    bool coreInitialised = false;
    // Plug-in load failures waiting for the core's log.
    QStringList pluginFailures;
    bool workspaceReady = false;
    // The first run's wizard finished in this process (its load asked for
    // every provider picture).
    bool firstRunDone = false;
    // Provider pictures saved after the workspace was built show in the grid
    // and the tree at its next timeout (one rebuild for a burst of them).
    QTimer* picturesRefresh = nullptr;
    // The providers whose pictures were stored since the last refresh.
    QSet<int> picturesStored;
    // Writes the provider and news pictures off the window's thread.
    PictureWriter* pictureWriter = nullptr;
    static constexpr int kPicturesRefreshMs = 500;
    static constexpr int kPictureChecksPerTurn = 250;
    // No wallet key file was provisioned: the wallet stays off.
    bool walletNotSetUp = false;
    // The wallet plug-in started (its windows may follow).
    bool walletStarted = false;
    QList<std::function<void()>> startLater;
};

// The one main window of the process, set in its constructor before any other
// window exists.
extern MainWindow* g_mainWindow;

#endif // MAINWINDOW_H
