#include "mainwindow.h"
#include "programplugins.h"
#include "windowfit.h"

#include "clock.h"
#include "common/ownremoval.h"
#include "common/logfilewriter.h"
#include "common/secretmemory.h"
#include "common/serverendpoints.h"
#include "common/sqlcipherkey.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFutureWatcher>
#include <QNetworkProxy>
#include <QStatusBar>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <system_error>

#include <unistd.h>

#include "ConfigFile.h"
#include "DataFolderLock.h"
#include "authorizationwidget.h"
#include "databaseupgradewindow.h"
#include "common/metatypes.h"
#include "firstrunwizard.h"
#include "ikylcore.h"
#include "itavcore.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "localidmark.h"
#include "operatordialogs.h"
#include "permissions.h"
#include "printsystem.h"
#include "iskrawindriver.h"
#include "keyboardreturn.h"
#include "removedirectory.h"
#include "periodslices.h"
#include "picturewriter.h"
#include "requestsmanager.h"
#include "updateinstaller.h"

MainWindow* g_mainWindow = nullptr;

// At global scope: the resource initialiser must not be declared inside a
// namespace.
static void InitIconResources()
{
    Q_INIT_RESOURCE(kestrum_icons);
}

const QString MainWindow::kCorePluginFile = ProgramPlugins::CoreFile();
const QString MainWindow::kWalletPluginFile = ProgramPlugins::WalletFile();
const QString MainWindow::kCoreLoadFailed =
    QStringLiteral("Критическая ошибка при загрузке ядра приложения, обратитесь в службу технической поддержки");
const QString MainWindow::kWalletLoadFailed = QStringLiteral("Ошибка при загрузке плагина для работы с кошельком Kyl");
const QString MainWindow::kDataFolderFailed = QStringLiteral(
    "Критическая ошибка приложения, невозможно создать рабочую директорию, обратитесь в службу технической поддержки");
const QString MainWindow::kConfigFailed = QStringLiteral(
    "Критическая ошибка при загрузке конфигурации приложения, обратитесь в службу технической поддержки");
const QString MainWindow::kInstallSettingsFailed = QStringLiteral(
    "Программа не может начать работу: %1. Исправьте это и запустите программу снова.");
const QString MainWindow::kProgramKeysUnreadable = QStringLiteral(
    "Программа не может начать работу: папка ключей %1 недоступна учетной записи, от имени которой запущена "
    "программа, и ключи сервера и кошелька из нее не прочитать. Сделайте эту учетную запись владельцем папки "
    "(chown -R) и запустите программу снова.");
const QString MainWindow::kCoreInitFailed =
    QStringLiteral("Критическая ошибка при инициализации приложения, обратитесь в службу технической поддержки");
const QString MainWindow::kKeysFailed = QStringLiteral("Ошибка при загрузке криптографических ключей");
const QString MainWindow::kDictionariesFailed =
    QStringLiteral("Критическая ошибка при загрузке справочников, обратитесь в службу технической поддержки");
const QString MainWindow::kWalletInitFailed =
    QStringLiteral("Ошибка при инициализации плагина для работы с кошельком Kyl");
const QString MainWindow::kWalletKeysFailed =
    QStringLiteral("Ошибка при загрузке криптографических ключей в плагине кошелька Kyl");
const QString MainWindow::kWalletNotSetUp =
    QStringLiteral("Кошелек Kyl не настроен на этом рабочем месте: нет ключей кошелька");
const QString MainWindow::kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");
const QString MainWindow::kNoFunds = QStringLiteral("На балансе агента недостаточно средств для приема платежей");
const QString MainWindow::kPaymentWindowNotOpened = QStringLiteral("Окно платежа не открыто. %1");
const QString MainWindow::kDataFolderBusy = QStringLiteral(
    "С папкой данных %1 работает (или работала последней) программа на рабочем месте %2 (процесс %3). С одной "
    "папкой данных одновременно работает только одна программа: две провели бы одни и те же продажи и платежи "
    "дважды. Эта программа будет закрыта. Чтобы освободить папку, запустите программу на рабочем месте %2 и "
    "закройте ее. Если это невозможно (рабочее место неисправно), убедитесь, что программа на нем не запущена, "
    "удалите файл %4 и запустите программу здесь.");
const QString MainWindow::kDataFolderBusyHere = QStringLiteral(
    "С папкой данных %1 уже работает программа на этом рабочем месте (процесс %2). С одной папкой данных "
    "одновременно работает только одна программа: две провели бы одни и те же продажи и платежи дважды. Эта "
    "программа будет закрыта. Работайте в уже запущенной программе или закройте ее и запустите программу снова.");
const QString MainWindow::kDataFolderLockDamaged = QStringLiteral(
    "Файл блокировки папки данных %1 поврежден: %2. По нему нельзя узнать, не работает ли с папкой данных другая "
    "программа, поэтому эта программа будет закрыта. Убедитесь, что программа не запущена ни на этом, ни на других "
    "рабочих местах, работающих с этой папкой данных, затем удалите %1 и запустите программу снова.");
const QString MainWindow::kDataFolderReadOnly = QStringLiteral(
    "Папка данных %1 доступна только для чтения (%2): программа не может записывать в нее платежи и будет закрыта. "
    "Дайте программе право записи в папку данных (или подключите ее диск для записи) и запустите программу снова.");

namespace {

QString ProgramDirFor(const MainWindowOptions& options)
{
    return options.programDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.programDir;
}

// Request timers never spin: a period of 0 from a damaged configuration
// becomes one second.
int PeriodMs(int seconds)
{
    return qMax(1, seconds) * 1000;
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : MainWindow(MainWindowOptions(), parent)
{
}

MainWindow::MainWindow(const MainWindowOptions& options, QWidget* parent)
    : QMainWindow(parent)
    , paths(ProgramDirFor(options), ProcessEnvironment::Value(ProcessEnvironment::Variable::DataFolder))
    , options(options)
{
    InitIconResources();
    RegisterCommonMetaTypes();
    qRegisterMetaType<LogEntry>("LogEntry");
    SetDialogs(options.dialogs);
    pictureWriter = new PictureWriter(this);
    Start();
    // Stopped for a reason that is not the new program's (its data folder
    // held, its settings): the update left to this start (here, or by
    // `main` before the window) is the next start's to settle.
    if (startup == Startup::Stopped || startup == Startup::Terminated) {
        updateLeftToStart = false;
        UpdateInstaller installer(paths.ProgramDir());
        connect(&installer, &UpdateInstaller::LoggingNeeded,
                [](const LogEntryContainer& entry) { qWarning("%s", qPrintable(entry.text)); });
        installer.ReleaseThisStart();
    }
}

MainWindow::~MainWindow()
{
    if (Shell() == this)
        SetShell(nullptr);
    delete ui;
    ui = nullptr;
    // The request queue before the core: a dictionary update it is parsing
    // still uses the core.
    delete requestsManager;
    requestsManager = nullptr;
    // The devices go before the core plug-in, which writes their last log lines.
    delete printSystem;
    printSystem = nullptr;
    delete iskraDriver;
    iskraDriver = nullptr;
    // The core plug-in object goes through the interface's virtual destructor.
    delete core;
    core = nullptr;
    // The wallet windows before the wallet plug-in object, which their
    // dictionary worker and scanner sessions use; then the object itself,
    // while the SQL module is still loaded: left to the end of the process
    // its database would close after the SQL module's own data is gone.
    delete kylAuthWindow;
    kylAuthWindow = nullptr;
    delete kylMainWindow;
    kylMainWindow = nullptr;
    if (wallet)
        wallet->StopScan();
    delete wallet;
    wallet = nullptr;
    // Pictures still to be written are dropped (asked for again at the next
    // start); the one being written is finished, and no outcome is told.
    delete pictureWriter;
    pictureWriter = nullptr;
}

void MainWindow::Start()
{
    appVersion = AppVersion::Current();

    // One program a data folder: taken before anything is loaded or read (a
    // first run takes it once it has made the folder).
    dataPath = paths.DataDir();
    if (QFileInfo(dataPath).isDir() && !LockDataFolder())
        return;
    // Nor is a program folder that another program is updating used.
    if (!ProgramFolderNotInAnotherUpdate())
        return;

    // The server groups come with the installation settings, which a first
    // run completes with a generated database key.
    firstRun = paths.IsFirstRun();
    QString reason;
    // A file the operator's account may write in a program folder it may not
    // gets its generated keys written in place, kept meanwhile in the data
    // folder (which is the account's).
    installSettings.SetRewriteJournal(paths.SettingsJournalPath());
    installSettingsLoaded = installSettings.Load(paths.InstallSettingsPath(), firstRun, &reason);
    if (!installSettingsLoaded)
        qWarning("%s", qPrintable(reason));
    UseServerPorts();
    // The database key worked out for its file meanwhile.
    if (installSettingsLoaded && !firstRun)
        DeriveDatabaseKeyApart();
    serverGroupKeys = installSettings.ServerGroupNames();
    serverGroupHosts = installSettings.ServerGroupHosts();
    while (serverGroupHosts.size() < serverGroupKeys.size())
        serverGroupHosts.append(QString());

    g_mainWindow = this;
    SetShell(this);
    iskraDriver = nullptr;
    wallet = nullptr;
    authResponse.error = -1;

    ui = new Ui::MainWindow;
    ui->setupUi(this);
    paymentWindow = nullptr;
    keyboardReturn = new KeyboardReturn(this, [this]() { return firstField.data(); });
    setWindowTitle(tr("Kestrum, версия: %1").arg(appVersion.ToString()));

    // An update cut while its script ran is this start's to settle: should
    // the new program fail before it does, the update is rolled back.
    {
        UpdateInstaller installer(paths.ProgramDir());
        connect(&installer, &UpdateInstaller::LoggingNeeded,
                [](const LogEntryContainer& entry) { qWarning("%s", qPrintable(entry.text)); });
        updateLeftToStart = installer.LeaveToThisStart();
    }
    if (!KeepDatabaseCopyForUpdate())
        return;
    if (!LoadCorePlugin()) {
        if (RollBackUpdateOfFailedStart())
            return;
        TellOperator(2, kCoreLoadFailed);
        startup = Startup::Terminated;
        return;
    }

    dataPath = paths.DataDir();
    hasMoney = true;

    // Nothing can be done without the installation settings: the operator
    // is told what is wrong and in which file, and the program ends.
    if (!installSettingsLoaded) {
        TellOperator(2, kInstallSettingsFailed.arg(installSettings.Problem()));
        startup = Startup::Terminated;
        return;
    }

    if (firstRun) {
        // A first run that cannot make its data folder, its configuration
        // or its database has told why: the program ends, no empty window
        // is left.
        if (!PrepareFirstRun()) {
            if (startup != Startup::Restart)
                startup = Startup::Terminated;
            return;
        }
    } else {
        // Up to the core's keys now; its dictionaries and devices in a turn
        // of their own after the sign-in window shows.
        const bool coreUp = InitCore(true);
        // Restart: an update's files were rolled back; Stopped: the database
        // cannot be brought to this version (RunKeptUpdateScripts).
        if (startup != Startup::SignIn)
            return;
        if (coreUp)
            StartLater([this]() { ReadDictionariesAndDevices(); });
    }

    // The wallet in turns of its own after the sign-in window shows: the
    // operator types the password meanwhile.
    const bool walletFirstRun = firstRun;
    StartLater([this, walletFirstRun]() {
        if (!LoadWalletPlugin())
            TellOperator(2, kWalletLoadFailed);
        else
            InitWallet(walletFirstRun);
    });
    StartLater([this]() { MakeWalletAuthWindow(); });
    StartLater([this]() { MakeWalletMainWindow(); });

    ApplyFont();
    ShowSignIn();
}

void MainWindow::StartLater(std::function<void()> step)
{
    startLater.append(std::move(step));
    // Each in a turn of its own, after the events and timers already due
    // (the sign-in window's first paint, a key typed): a call of zero delay
    // would run the first at once, in the same turn as the start itself.
    if (startLater.size() == 1)
        QTimer::singleShot(1, Qt::PreciseTimer, this, &MainWindow::RunStartLater);
}

void MainWindow::RunStartLater()
{
    if (startLater.isEmpty())
        return;
    const std::function<void()> step = startLater.takeFirst();
    step();
    // The next one after this one has ended (a notice it showed included).
    if (!startLater.isEmpty())
        QTimer::singleShot(1, Qt::PreciseTimer, this, &MainWindow::RunStartLater);
}

void MainWindow::ShowForOperator()
{
    showMaximized();
    // Shown before this window, the sign-in window would lose the keyboard to
    // it: what the operator types at the start is the password.
    if (authorizationWidget && authorizationWidget->isVisible())
        WindowFit::Present(authorizationWidget, this);
}

void MainWindow::FinishStart()
{
    while (!startLater.isEmpty())
        startLater.takeFirst()();
}

bool MainWindow::PrepareFirstRun()
{
    // The first run copies the processing server's key (and the wallet's)
    // from the program's "keys" folder: a folder this account cannot read
    // stops it before anything is made, naming the folder.
    const QString keys = paths.ProgramDir() + QStringLiteral("/keys");
    const QByteArray keysPath = QFile::encodeName(keys);
    if (QFileInfo(keys).isDir() && ::access(keysPath.constData(), R_OK | X_OK) != 0) {
        qWarning("The keys folder %s cannot be read by this account", qPrintable(keys));
        TellOperator(2, kProgramKeysUnreadable.arg(QDir::toNativeSeparators(keys)));
        startup = Startup::Terminated;
        return false;
    }
    QString reason;
    if (!paths.CreateFirstRunFolders(&reason)) {
        qWarning("%s", qPrintable(reason));
        TellOperator(2, WithDataFolderCause(kDataFolderFailed));
        return false;
    }
    if (!LockDataFolder())
        return false;
    if (!LoadConfig(true)) {
        TellOperator(2, kConfigFailed);
        return false;
    }
    // Everything is logged while the workstation is being set up.
    return StartCore(0);
}

bool MainWindow::LockDataFolder()
{
    if (dataFolderLock && dataFolderLock->IsHeld())
        return true;
    dataFolderLock = std::make_unique<DataFolderLock>(dataPath);
    const DataFolderLock::Result taken = dataFolderLock->Take();
    if (taken == DataFolderLock::Result::Taken) {
        // Given back when the event loop ends: the program's window is never
        // deleted.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this]() { dataFolderLock.reset(); });
        return true;
    }
    const QString folder = QDir::toNativeSeparators(dataPath);
    const QString lockFile = QDir::toNativeSeparators(dataFolderLock->Path());
    const WorkOwner& holder = dataFolderLock->Holder();
    switch (taken) {
    case DataFolderLock::Result::HeldElsewhere:
        qWarning("The data folder %s is held by process %lld on %s", qPrintable(folder), holder.process,
                 qPrintable(holder.workstation));
        TellOperator(2, kDataFolderBusy.arg(folder, holder.WorkstationText()).arg(holder.process).arg(lockFile));
        break;
    case DataFolderLock::Result::HeldHere:
        qWarning("The data folder %s is held by process %lld of this workstation", qPrintable(folder), holder.process);
        TellOperator(2, kDataFolderBusyHere.arg(folder, holder.IsKnown() ? QString::number(holder.process)
                                                                         : QStringLiteral("не указан")));
        break;
    case DataFolderLock::Result::Damaged:
        qWarning("The lock file %s of the data folder is damaged: %s", qPrintable(lockFile),
                 qPrintable(dataFolderLock->Problem()));
        TellOperator(2, kDataFolderLockDamaged.arg(lockFile, dataFolderLock->Problem()));
        break;
    case DataFolderLock::Result::ReadOnly:
        qWarning("The data folder %s cannot be written: %s", qPrintable(folder), qPrintable(dataFolderLock->Problem()));
        TellOperator(2, kDataFolderReadOnly.arg(folder, dataFolderLock->Problem()));
        break;
    case DataFolderLock::Result::Taken:
    case DataFolderLock::Result::Failed:
        qWarning("The data folder %s cannot be locked: %s", qPrintable(folder), qPrintable(dataFolderLock->Problem()));
        TellOperator(2, kDataFolderFailed + QStringLiteral(" (%1)").arg(dataFolderLock->Problem()));
        break;
    }
    dataFolderLock.reset();
    startup = Startup::Terminated;
    return false;
}

bool MainWindow::LoadCorePlugin()
{
    // By absolute path only: a library of that name anywhere else, the
    // working folder included, is never loaded.
    const QString file = paths.ProgramDir() + QLatin1Char('/') + kCorePluginFile;
    QString error;
    ITavCore* loaded = ProgramPlugins::LoadCore(coreLoader, file, &error);
    if (!loaded) {
        ReportPluginFailure(file, error);
        return false;
    }
    core = loaded;
    // The log follows the program's clock from day to day.
    core->SetClock([]() { return Clock::Current().Now(); });
    // Server errors the core meets while reading a reply reach the operator
    // through the same dialog service as every other message; a burst of
    // them, whatever their codes, is one box that counts each.
    core->SetErrorNotifier([this](const QString& title, const QString& text) {
        Dialogs()->NotifyGathered(2, title, text);
    });
    return true;
}

bool MainWindow::LoadWalletPlugin()
{
    const QString file = paths.ProgramDir() + QLatin1Char('/') + kWalletPluginFile;
    QString error;
    IKylCore* loaded = ProgramPlugins::LoadWallet(walletLoader, file, &error);
    if (!loaded) {
        ReportPluginFailure(file, error);
        return false;
    }
    wallet = loaded;
    wallet->SetClock([]() { return Clock::Current().Now(); });
    return true;
}

void MainWindow::ReportPluginFailure(const QString& file, const QString& reason)
{
    // The operator's message names no reason: the maintainer finds it on
    // standard error, and in the log once the core has opened one.
    const QString text = QStringLiteral("Error while loading plugin %1: %2").arg(file, reason);
    qWarning("%s", qPrintable(text));
    // Into the core's log: at once when it is open (the wallet is loaded
    // after the core), else once it is.
    if (coreInitialised)
        Log(2, text);
    else
        pluginFailures.append(text);
}

QString MainWindow::LogPath() const
{
    // A day log: the core follows the clock from day to day.
    return QStringLiteral("%1/logs/%2.log")
        .arg(dataPath, Clock::Current().Now().date().toString(QStringLiteral("dd-MM-yyyy")));
}

QString MainWindow::ServerKeySource() const
{
    // The processing server's public key is provisioned beside the program.
    return paths.ProgramDir() + QStringLiteral("/keys/server_public.pem");
}

QString MainWindow::DatabasePath() const
{
    return dataPath + QStringLiteral("/db/tavo5");
}

QString MainWindow::AgentText() const
{
    return tr("Агент: %1 | ИНН: %2 | Тех. поддержка: %3, %4")
        .arg(agentInfo.Name, agentInfo.TaxCode, agentInfo.Phone, agentInfo.PhoneTime);
}

QString MainWindow::WorkingTitle() const
{
    return tr("Kestrum, версия: %1. № точки - %2").arg(appVersion.ToString(), settings.PointID);
}

void MainWindow::DeriveDatabaseKeyApart()
{
    try {
        derivedDatabaseKey =
            std::async(std::launch::async, [path = DatabasePath(), key = installSettings.DatabaseKey()]() mutable {
                QString derived = SqlCipherKey::DeriveForFile(path, key);
                SecretMemory::Wipe(key);
                return derived;
            });
    } catch (const std::system_error&) {
        // No thread for it: the core works the key out itself.
        derivedDatabaseKey = std::future<QString>();
    }
}

bool MainWindow::StartCore(int logLevel)
{
    CoreSettings coreSettings;
    coreSettings.logToFile = 1;
    coreSettings.logLevel = logLevel;
    coreSettings.logFilePath = LogPath();
    coreSettings.dbPath = DatabasePath();
    coreSettings.dbKey = installSettings.DatabaseKey();
    if (derivedDatabaseKey.valid())
        coreSettings.dbDerivedKey = derivedDatabaseKey.get();
    coreSettings.hosts = settings.HostList;
    coreSettings.serverPublicKeySource = ServerKeySource();
    coreSettings.programVersion = appVersion.ToString();
    coreSettings.ports = ServerEndpoints::InForce();
    // A file of an older version is upgraded apart from this thread, which
    // shows the progress meanwhile.
    core->SetUpgradeNotifier([this](int step, int steps, int permille, bool finished) {
        ShowUpgradeProgress(step, steps, permille, finished);
    });
    // An update's database script runs apart from this thread too, within
    // its time limit, while this thread shows it.
    if (options.scriptTimeLimitMs > 0)
        core->SetScriptTimeLimit(options.scriptTimeLimitMs);
    core->SetScriptNotifier([this](bool keep, qint64 elapsedMs, qint64 limitMs, bool finished) {
        ShowScriptProgress(keep, elapsedMs, limitMs, finished);
    });
    bool coreStarted = core->Init(coreSettings);
    // A file another program holds is waited for, the window answering and
    // saying so; the start goes on once it is free.
    bool gaveUp = false;
    if (!coreStarted && core->DatabaseHeld())
        coreStarted = WaitForHeldDatabase(coreSettings, &gaveUp);
    // Handed over: the core keeps what it needs in the secure heap.
    SecretMemory::Wipe(coreSettings.dbKey);
    SecretMemory::Wipe(coreSettings.dbDerivedKey);
    if (!coreStarted && gaveUp) {
        startup = Startup::Terminated;
        return false;
    }
    if (!coreStarted) {
        // A database a newer program changed is refused as it is, and says so.
        QString newer;
        if (core->DatabaseOfNewerProgram(&newer))
            TellOperator(2, newer.isEmpty() ? kDatabaseOfNewerSchema.arg(appVersion.ToString())
                                            : kDatabaseOfNewerProgram.arg(newer, appVersion.ToString()));
        else if (!RollBackUpdateOfFailedStart())
            TellOperator(2, WithDataFolderCause(kCoreInitFailed));
        return false;
    }
    coreInitialised = true;
    TellRecoveredUpdate();
    if (!FinishInterruptedUpdate())
        return false;
    if (!RunKeptUpdateScripts())
        return false;
    for (const QString& failure : std::as_const(pluginFailures))
        Log(2, failure);
    pluginFailures.clear();
    // The day logs are kept within their bound now and every hour after, so
    // a kiosk that runs for weeks never fills its disk with them.
    TrimDayLogs();
    if (!logsTrim) {
        logsTrim = Clock::Current().NewTimer(this);
        logsTrim->setInterval(60 * 60 * 1000);
        connect(logsTrim, &ClockTimer::timeout, this, &MainWindow::TrimDayLogs);
        logsTrim->start();
    }
    return true;
}

bool MainWindow::WaitForHeldDatabase(const CoreSettings& coreSettings, bool* gaveUp)
{
    qWarning("The database file %s is held by another program: the start waits for it",
             qPrintable(DatabasePath()));
    auto* window = new DatabaseUpgradeWindow(this);
    window->ShowHeldFile(QDir::toNativeSeparators(DatabasePath()));
    window->show();
    QEventLoop loop;
    bool started = false;
    QTimer again;
    again.setInterval(options.heldDatabaseRetryMs > 0 ? options.heldDatabaseRetryMs : kHeldDatabaseRetryMs);
    // Each try fails at once while the file is held: the window's thread
    // never waits on it.
    connect(&again, &QTimer::timeout, &loop, [&]() {
        started = core->Init(coreSettings);
        if (started || !core->DatabaseHeld())
            loop.quit();
    });
    connect(window, &DatabaseUpgradeWindow::QuitAsked, &loop, [&]() {
        *gaveUp = true;
        loop.quit();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, &loop, [&]() {
        *gaveUp = true;
        loop.quit();
    });
    again.start();
    loop.exec();
    window->Finish();
    delete window;
    if (started)
        qWarning("The database file is free again: the start goes on");
    return started;
}

void MainWindow::TrimDayLogs()
{
    // "Today" is the day of the clock the logs follow: the files written now
    // are today's, and the trim keeps today's files whole. Removing day logs
    // of hundreds of megabytes keeps the system busy freeing their blocks
    // for a while: it is done apart (a start's window goes on), and what was
    // removed is logged here once it is done.
    auto* trim = new QFutureWatcher<QStringList>(this);
    connect(trim, &QFutureWatcherBase::finished, this, [this, trim]() {
        trim->deleteLater();
        const QStringList removed = trim->future().result();
        if (!removed.isEmpty())
            Log(0, QStringLiteral("Day logs past their bound removed: %1").arg(removed.join(QStringLiteral(", "))));
    });
    trim->setFuture(QtConcurrent::run(&LogFileWriter::TrimDayLogs, dataPath + QStringLiteral("/logs"),
                                      qint64(installSettings.LogsMaxMegabytes()) * 1024 * 1024,
                                      installSettings.LogsMaxDays(), Clock::Current().Now().date()));
}

void MainWindow::ShowUpgradeProgress(int step, int steps, int permille, bool finished)
{
    if (finished) {
        if (upgradeWindow) {
            upgradeWindow->Finish();
            delete upgradeWindow;
        }
        return;
    }
    if (!upgradeWindow)
        upgradeWindow = new DatabaseUpgradeWindow(this);
    upgradeWindow->ShowStep(step, steps, permille);
    upgradeWindow->show();
    // Painted at once: the news of the next steps may already wait behind it.
    upgradeWindow->repaint();
}

void MainWindow::ShowScriptProgress(bool keep, qint64 elapsedMs, qint64 limitMs, bool finished)
{
    if (finished) {
        if (scriptWindow) {
            scriptWindow->Finish();
            delete scriptWindow;
        }
        return;
    }
    if (!scriptWindow)
        scriptWindow = new DatabaseUpgradeWindow(this);
    scriptWindow->ShowScript(keep, elapsedMs, limitMs);
    scriptWindow->show();
}

bool MainWindow::InitCore(bool dictionariesLater)
{
    if (!LoadConfig(false)) {
        TellOperator(2, kConfigFailed);
        return false;
    }

    if (!settings.ProxyAddress.isEmpty()) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::ProxyType(settings.ProxyKind),
                                                         settings.ProxyAddress, quint16(settings.ProxyPort),
                                                         settings.ProxyLogin, settings.ProxyPassword));
    }

    // A first run initialised the core already (logging everything, level
    // 0); initialising it again would double its connections and log lines.
    // It goes on at the configured level: the first run's level would write
    // every request's head, compression and encryption steps for the rest of
    // the session. So does the wallet, started at level 0 in the first run
    // too: its request and reply dumps would stay for the session.
    if (coreInitialised) {
        core->SetLogLevel(settings.LoggingLevel);
        if (wallet)
            wallet->SetLogLevel(settings.LoggingLevel);
    } else if (!StartCore(settings.LoggingLevel)) {
        return false;
    }

    // The failover list follows the configured group: after the first-run
    // wizard that is the group just chosen, which the core was not started
    // with.
    core->SetServerHosts(settings.HostList);
    // The wallet, started before the wizard too, follows the same group.
    if (wallet && kylAuthWindow)
        wallet->SetServerHosts(settings.HostList);
    core->SetServerHost(settings.HostList.isEmpty() ? QString() : settings.HostList.first());

    if (!core->LoadKeys(dataPath + QStringLiteral("/keys/private.pem"),
                        dataPath + QStringLiteral("/keys/server_public.pem"))) {
        TellOperator(2, kKeysFailed);
        return false;
    }
    // Local ids go on past the highest this workstation ever sent, whatever
    // the store of this data folder says (restored from a backup, or made
    // anew by a first run of the same point).
    QString resumed;
    const bool resumeRead =
        LocalIdMark::Resume(core, LocalIdMark::PathBeside(installSettings.Path()), settings.PointID, &resumed);
    if (!resumed.isEmpty())
        Log(resumeRead ? 1 : 2, resumed);
    if (!dictionariesLater)
        ReadDictionariesAndDevices();
    return true;
}

void MainWindow::ReadDictionariesAndDevices()
{
    providersCache = ::ProvidersCache();
    if (!core->FillProvidersCache(&providersCache, settings.UseLocalDictionaries, false)) {
        TellOperator(2, kDictionariesFailed);
        return;
    }

    agentInfo = core->GetAgentInfo();
    if (!agentLabel) {
        agentLabel = new QLabel(this);
        agentLabel->setObjectName(QStringLiteral("agentLabel"));
        agentLabel->setTextFormat(Qt::PlainText);
        statusBar()->addWidget(agentLabel);
    }
    agentLabel->setText(AgentText());
    setWindowTitle(WorkingTitle());

    if (!printSystem) {
        // The drivers folder is taken by absolute path from the program folder.
        printSystem = new PrintSystem(paths.DriversDir(), dataPath + QStringLiteral("/devices.config.xml"), core);
    }

    if (!settings.UseSystemPrinting) {
        if (settings.UseIskraDevice) {
            if (!iskraDriver) {
                iskraDriver = new IskraWinDriver(this);
                // The register's library is taken from the program's folder only.
                iskraDriver->SetLibraryPath(paths.ProgramDir() + QLatin1Char('/') + IskraWinDriver::kLibraryFile);
                if (core)
                    connect(iskraDriver, SIGNAL(LoggingNeeded(LogEntryContainer)), core,
                            SLOT(LoggingNeeded(LogEntryContainer)));
            }
            if (!iskraDriver->LoadSettings(dataPath))
                Log(2, QStringLiteral("Error while loading iskra driver config, device will be not usable"));
        } else {
            printSystem->Init();
            if (printSystem->GetState() == PrintSystem::Ready)
                Log(0, QStringLiteral("Print system initialized successfuly"));
            else
                Log(2, QStringLiteral("Error while initializing print system"));
            iskraDriver = nullptr;
        }
    }
}

bool MainWindow::CopyProvisionedKey(const QString& name, const QString& target)
{
    // Wallet key files are provisioned beside the program, never built in.
    const QString source = paths.ProgramDir() + QStringLiteral("/keys/") + name;
    OwnRemoval::File(target + QStringLiteral(".part"));
    if (!QFile::copy(source, target + QStringLiteral(".part")))
        return false;
    QFile copied(target + QStringLiteral(".part"));
    // Owner read and write only: the file is a key.
    if (!copied.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !copied.rename(target)) {
        OwnRemoval::File(target + QStringLiteral(".part"));
        return false;
    }
    return true;
}

void MainWindow::InitWallet(bool firstRun)
{
    const QString walletDatabase = dataPath + QStringLiteral("/db/kyl");
    const QString walletLog = tr("%1/logs/kyl_%2.log")
                                  .arg(dataPath, Clock::Current().Now().date().toString(QStringLiteral("dd-MM-yyyy")));

    QString pointId = installSettings.WalletPointId();
    if (pointId.isEmpty())
        pointId = QStringLiteral("11");
    // Taken from the secure heap only to be handed over (see below).
    struct HandedOver
    {
        QString passPhrase;
        QString databaseKey;
        ~HandedOver()
        {
            SecretMemory::Wipe(passPhrase);
            SecretMemory::Wipe(databaseKey);
        }
    } secrets{installSettings.WalletKeyPassPhrase(), installSettings.WalletDatabaseKey()};

    const QString privateKey = dataPath + QStringLiteral("/keys/kyl_priv.key");
    const QString publicKey = dataPath + QStringLiteral("/keys/kyl_pub.pem");
    // A site that has not provisioned the wallet has no wallet key file, here
    // or beside the program: the workstation runs without the wallet. One key
    // file of the two is a provisioning gone wrong, which the key load reports.
    const QString provisioned = paths.ProgramDir() + QStringLiteral("/keys/");
    if (!QFileInfo::exists(privateKey) && !QFileInfo::exists(publicKey)
        && !QFileInfo::exists(provisioned + QStringLiteral("kyl_priv.key"))
        && !QFileInfo::exists(provisioned + QStringLiteral("kyl_pub.pem"))) {
        walletNotSetUp = true;
        Log(1, QStringLiteral("Kyl wallet is not set up on this workstation (no wallet key files kyl_priv.key, "
                              "kyl_pub.pem in %1), the wallet is off")
                   .arg(QDir::toNativeSeparators(provisioned)));
        return;
    }

    if (!QFileInfo::exists(privateKey)) {
        const bool copied = CopyProvisionedKey(QStringLiteral("kyl_priv.key"), privateKey);
        Log(0, QStringLiteral("Kyl private key copied: %1").arg(copied ? 1 : 0));
    }
    if (!QFileInfo::exists(publicKey)) {
        const bool copied = CopyProvisionedKey(QStringLiteral("kyl_pub.pem"), publicKey);
        Log(0, QStringLiteral("Kyl public key copied: %1").arg(copied ? 1 : 0));
    }

    wallet->SetServerPorts(ServerEndpoints::InForce());
    if (!wallet->Init(firstRun ? 0 : settings.LoggingLevel, walletLog, walletDatabase, settings.HostList, pointId,
                      secrets.passPhrase, secrets.databaseKey)) {
        TellOperator(2, kWalletInitFailed);
        return;
    }
    Log(0, QStringLiteral("Kyl plugin inited: %1").arg(1));

    if (!wallet->LoadKeys(privateKey, publicKey))
        TellOperator(2, kWalletKeysFailed);
    walletStarted = true;
}

void MainWindow::MakeWalletAuthWindow()
{
    if (!walletStarted || kylAuthWindow)
        return;
    kylAuthWindow = new KylAuthWindow(this);
    kylAuthWindow->setWindowTitle(QStringLiteral("Авторизация пользователя Kyl"));
}

void MainWindow::MakeWalletMainWindow()
{
    if (!walletStarted || !kylAuthWindow || kylMainWindow)
        return;
    kylMainWindow = new KylMainWindow(this);

    wallet->ConnectScanError(kylMainWindow, "1ScanErrorOccured()");
    wallet->ConnectLog(kylMainWindow, "1ScannerLoggingNeeded(LogEntry)");
    wallet->ConnectIdentifyTemplate(kylMainWindow, "1OnIdentifyTemplateReceived(QByteArray)");
    wallet->ConnectEnrollTemplate(kylMainWindow, "1OnEnrollTemplateReceived(QByteArray)");
    wallet->ConnectFirstFingerTouchRequested(kylMainWindow, "1OnFirstFingerTouchRequested()");
    wallet->ConnectAnotherFingerTouchRequested(kylMainWindow, "1OnAnotherFingerTouchRequested()");
    wallet->ConnectRemoveFingerRequested(kylMainWindow, "1OnRemoveFingerRequested()");
    wallet->ConnectFingerprintBitmapReceived(kylMainWindow, "1OnFingerprintBitmapReceived()");
}

void MainWindow::ApplyFont()
{
    QFont font = QApplication::font();
    if (!settings.FontFamily.isEmpty())
        font.setFamily(settings.FontFamily);
    if (settings.FontSize > 0)
        font.setPointSize(settings.FontSize);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    QApplication::setFont(font);
}

void MainWindow::ShowSignIn()
{
    authorizationWidget = new AuthorizationWidget(firstRun, this);
    connect(authorizationWidget, &AuthorizationWidget::OnUserAuthorized, this, &MainWindow::UserAuthorized);
    connect(authorizationWidget, &AuthorizationWidget::OnAuthorizationCancelled, this,
            &MainWindow::AuthorizationCancelled);
    authorizationWidget->setWindowTitle(QStringLiteral("Авторизация"));
    // The window itself takes no focus: its password box has it.
    authorizationWidget->show();
    startup = Startup::SignIn;
    // The new program an update was left to has got this far: once the
    // window is up, the update is done.
    if (updateLeftToStart)
        QTimer::singleShot(0, this, &MainWindow::ConfirmUpdatedStart);
}

void MainWindow::UserAuthorized(bool authorized)
{
    // What the start left for later is done before anything else.
    FinishStart();
    if (!authorized) {
        Log(2, QStringLiteral("User authorization failed, wrong password entered 3 times"));
        close();
        return;
    }
    if (authorizationWidget)
        currentUser = authorizationWidget->AuthorizedUser();
    Log(0, QStringLiteral("User {%1} successfuly authorized").arg(currentUser.user.Name));

    if (authorizationWidget && authorizationWidget->IsFirstRun()) {
        // The first-run marker records the steps done, so a run cut short resumes.
        auto* wizard = new FirstRunWizard(this, paths.FirstRunMarkerPath());
        const int result = Dialogs()->Exec(wizard);
        wizard->deleteLater();
        if (result != QDialog::Accepted) {
            core->CloseDatabase();
            if (wallet)
                wallet->CloseDatabase();
            EmptyDataFolder(dataPath);
            Quit();
            return;
        }
        paths.RemoveFirstRunMarker();
        firstRun = false;
        firstRunDone = true;
        InitCore(false);
    }

    if (!requestsManager) {
        // Its payments read apart: thousands awaiting their status are no
        // part of the sign-in's turn.
        requestsManager = new RequestsManager(PeriodMs(settings.RequestsSendingPeriod),
                                              PeriodMs(settings.PaymentsSendingPeriod), settings.PaymentsInRequest,
                                              this, true);
    }
    // Counted from the next turn on (the period may hold a year of
    // payments): the sign-in's own turn holds the workspace.
    RunNextTurn(requestsManager, [queue = requestsManager]() { queue->OnStatisticsSendingNeeded(); });
    SetupWorkspace();
    // The operator types at once: into the first field, marked.
    keyboardReturn->ToFirstField();
    if (options.checkForUpdates)
        CheckForUpdates();
}

void MainWindow::AuthorizationCancelled()
{
    Log(0, QStringLiteral("Authorization was cancelled by user"));
    close();
}

void MainWindow::Quit()
{
    if (options.quit)
        options.quit();
    else
        QCoreApplication::quit();
}

QString MainWindow::DataFolderProblem(const QString& folder)
{
    const QFileInfo info(folder);
    if (!info.exists()) {
        const QFileInfo parent(info.absolutePath());
        if (!parent.isDir())
            return QStringLiteral("папка %1 не найдена").arg(parent.absoluteFilePath());
        if (!parent.isWritable())
            return QStringLiteral("папка %1 доступна только для чтения, папку данных в ней создать нельзя")
                .arg(parent.absoluteFilePath());
        return {};
    }
    if (!info.isDir())
        return QStringLiteral("на месте папки данных %1 лежит файл").arg(info.absoluteFilePath());
    if (!info.isWritable())
        return QStringLiteral("папка данных %1 доступна только для чтения").arg(info.absoluteFilePath());
    for (const char* sub : {"db", "keys", "logs"}) {
        const QFileInfo inner(info.absoluteFilePath() + QLatin1Char('/') + QLatin1String(sub));
        if (inner.exists() && (!inner.isDir() || !inner.isWritable()))
            return QStringLiteral("папка %1 доступна только для чтения").arg(inner.absoluteFilePath());
    }
    return {};
}

QString MainWindow::WithDataFolderCause(const QString& text) const
{
    const QString problem = DataFolderProblem(paths.DataDir());
    return problem.isEmpty() ? text : text + QStringLiteral("\nПричина: ") + problem + QLatin1Char('.');
}

void MainWindow::TellOperator(int level, const QString& text)
{
    UserNotifyNeeded(LogEntryContainer(level, text));
}

bool MainWindow::LoadConfig(bool firstRun)
{
    ConfigFile config(dataPath, serverGroupHosts, [this](int level, const QString& text) { Log(level, text); });
    return config.LoadConfig(firstRun, &settings);
}

bool MainWindow::SaveConfig()
{
    ConfigFile config(dataPath, serverGroupHosts, [this](int level, const QString& text) { Log(level, text); });
    return config.SaveConfig(settings);
}

QString MainWindow::GetDataPath() const
{
    return dataPath;
}

OperatorDialogs* MainWindow::Dialogs() const
{
    return dialogs;
}

void MainWindow::SetDialogs(OperatorDialogs* replacement)
{
    if (replacement) {
        dialogs = replacement;
    } else {
        if (!defaultDialogs)
            defaultDialogs = std::make_unique<OperatorDialogs>();
        dialogs = defaultDialogs.get();
    }
    // A box that leaves no window to give the keyboard back to gives it to
    // the main window's first field.
    dialogs->SetKeyboardHome([window = QPointer<MainWindow>(this)]() {
        if (window && window->keyboardReturn)
            window->keyboardReturn->ToFirstField();
    });
}

void MainWindow::UseServerPorts()
{
    // The installation's ports, or the ones a test put in their place, and
    // the well-known port of every server they do not name; the plug-ins get
    // the same (StartCore, InitWallet).
    ServerEndpoints::Ports ports = ServerEndpoints::Ports::WellKnown();
    const ServerEndpoints::Ports installed = installSettings.ServerPorts();
    const std::pair<ServerEndpoints::Service, int> given[] = {
        {ServerEndpoints::Service::Processing, options.processingPort},
        {ServerEndpoints::Service::Keys, options.keyPort},
        {ServerEndpoints::Service::Images, options.imagePort},
        {ServerEndpoints::Service::Updates, options.updatePort},
        {ServerEndpoints::Service::Wallet, options.walletPort}};
    for (const auto& [service, port] : given) {
        if (port > 0)
            ports.Set(service, port);
        else if (installed.Of(service) > 0)
            ports.Set(service, installed.Of(service));
    }
    ServerEndpoints::Use(ports);
}

QString MainWindow::ProcessingAddress(const QString& host) const
{
    return ServerEndpoints::ProcessingUrl(host);
}

#include "moc_mainwindow.cpp"
