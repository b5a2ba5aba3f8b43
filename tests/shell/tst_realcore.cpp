// The main window with the real core plug-in: start-up to the sign-in, the
// first run through to the workspace, and the exchange with the local test
// peer (connection check, refresh).
#include <QTest>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QLabel>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QToolButton>

#include "authorizationwidget.h"
#include "databasefile.h"
#include "databaseupgradewindow.h"
#include "itavcore.h"
#include "paymentsimportwidget.h"
#include "requestbodies.h"
#include "requestsmanager.h"
#include "shelltestsupport.h"
#include "storeholder.h"
#include "syncwatch.h"
#include "testclock.h"
#include "updateinstaller.h"
#include "updatetestsupport.h"
#include "updatetrust.h"
#include "workownerlock.h"

#ifdef KESTRUM_HAVE_TESTPEER
#include "peerpki.h"
#include "testpeer.h"
#endif

using namespace shelltest;

namespace {

QStringList LogLines(const QString& dataDir)
{
    QStringList lines;
    const QDir logs(dataDir + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }
    return lines;
}

int Containing(const QStringList& lines, const QString& needle)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.contains(needle) ? 1 : 0;
    return n;
}

// Acts as the first-run wizard: registers the point, chooses the server group
// and puts the agent's and the server's keys into the data folder.
std::function<int(QDialog*)> Registration(const QString& agentKey, const QString& serverKey, bool useInfoBlock,
                                          int group = 0)
{
    return [agentKey, serverKey, useInfoBlock, group](QDialog*) {
        MainWindow* window = g_mainWindow;
        window->settings.PointID = QStringLiteral("4242");
        window->settings.Hosts = group;
        window->settings.HostList = window->serverGroupHosts.value(group).split(QLatin1Char(','));
        window->settings.UseInfoBlock = useInfoBlock;
        if (!window->SaveConfig())
            return int(QDialog::Rejected);
        const QString keys = window->GetDataPath() + QStringLiteral("/keys/");
        if (!agentKey.isEmpty() && !QFile::copy(agentKey, keys + QStringLiteral("private.pem")))
            return int(QDialog::Rejected);
        if (!serverKey.isEmpty() && !QFile::copy(serverKey, keys + QStringLiteral("server_public.pem")))
            return int(QDialog::Rejected);
        return int(QDialog::Accepted);
    };
}

// The core's settings for the database of a data folder as a program before
// this one opened it (it records no version of its own).
CoreSettings EarlierSettings(const QString& dataDir)
{
    CoreSettings settings;
    settings.logLevel = 2;
    settings.dbPath = dataDir + QStringLiteral("/db/tavo5");
    settings.dbKey = Station::kDatabaseKey;
    settings.logToFile = 1;
    settings.logFilePath = dataDir + QStringLiteral("/logs/made.log");
    return settings;
}

// A data folder's database as the program before this version made it,
// with a counter the update scripts of the tests move.
bool MakeEarlierDatabase(Station& station, const QString& dataDir)
{
    auto* core = qobject_cast<ITavCore*>(station.Core());
    if (!core || !core->Init(EarlierSettings(dataDir)))
        return false;
    const bool added = core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("kept"), 0));
    core->CloseDatabase();
    return added;
}

// The key the test's updates are signed with, installed in the program folder.
const UpdateTest::TestKey& UpdateKey()
{
    static const UpdateTest::TestKey key = UpdateTest::TestKey::Ed25519();
    return key;
}

bool InstallUpdateKey(Station& station)
{
    return UpdateTest::WriteFile(station.ProgramDir() + QStringLiteral("/update_public.pem"), UpdateKey().PublicPem(), 0644);
}

// What the update to `version` keeps beside the program for its script: the
// signed archive it came in.
QByteArray KeptFile(const QString& version, const QString& script, const UpdateTest::TestKey& key = UpdateKey())
{
    return UpdateTest::KeptFile(key, {{QStringLiteral("db_script"), script.toUtf8()}, {QStringLiteral("KestrumGUI"), "p"}},
                                version);
}

// A database script kept beside the program by the update to `version`
// (under the name `name` when given).
bool Keep(Station& station, const QString& version, const QString& script, const QString& name = QString())
{
    return InstallUpdateKey(station)
           && UpdateTest::WriteFile(station.ProgramDir() + QStringLiteral("/.kestrum-script-")
                                        + (name.isEmpty() ? version : name),
                                    KeptFile(version, script), 0644);
}

// What the database upgrade window showed: its step when it was shown, and
// at each of its paints.
class UpgradeWatch : public QObject
{
public:
    QStringList shown;
    QStringList painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (auto* window = qobject_cast<DatabaseUpgradeWindow*>(watched)) {
            if (event->type() == QEvent::Show)
                shown.append(window->StepText());
            else if (event->type() == QEvent::Paint)
                painted.append(window->StepText());
        }
        return false;
    }
};

} // namespace

class RealCoreTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir pkiDir;
#ifdef KESTRUM_HAVE_TESTPEER
    peer::Pki pki;
#endif
    bool havePki = false;

private slots:
    void initTestCase()
    {
        qunsetenv("KESTRUM_DATA_DIR");
        qunsetenv("KESTRUM_SETTINGS");
        if (!QFileInfo::exists(QStringLiteral(TAVCORE_PLUGIN_PATH)))
            QSKIP("the core plug-in has not been built");
#ifdef KESTRUM_HAVE_TESTPEER
        QString error;
        // The agent key is protected by the installation's database key.
        havePki = peer::MakePki(pkiDir.path(), &pki, &error, Station::kDatabaseKey.toUtf8());
        QVERIFY2(havePki, qPrintable(error));
#endif
    }

    void startsWithRealCoreToSignIn()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        RecordingDialogs dialogs;
        // Why the wallet did not load goes to standard error...
        const QString reason = QStringLiteral("Error while loading plugin %1/libKylCore.so: ").arg(station.ProgramDir());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(reason)));
        auto window = station.Start(&dialogs);
        // No wallet plug-in beside the program: one message, then the sign-in.
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kWalletLoadFailed});
        // ... and into the log, once the core has opened it.
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("[Error] - ") + reason), 1);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->core);
        QVERIFY(window->IsFirstRun());
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        QVERIFY(signIn && signIn->isVisible());
        QVERIFY(window->core->GetUserNames().contains(QStringLiteral("Администратор")));
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/db/tavo5")));
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("Core inited successfuly")), 1);
        // The database key was generated into the installation settings.
        QCOMPARE(Mode(station.ProgramDir() + QStringLiteral("/kestrum.ini")), 0600);
    }

    void firstRunToWorkspaceInitialisesOnce()
    {
        if (!havePki)
            QSKIP("no test keys: the local test peer is not built");
#ifdef KESTRUM_HAVE_TESTPEER
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        RecordingDialogs dialogs;
        dialogs.exec = Registration(pki.agentPrivateKey, pki.serverPublicKey, true);
        auto window = station.Start(&dialogs);
        dialogs.notices.clear();
        QVERIFY(SignIn(window.get(), QString()));
        QCOMPARE(dialogs.dialogs, QStringList{QStringLiteral("FirstRunWizard")});
        QCOMPARE(dialogs.Texts(), QStringList());
        QVERIFY(window->WorkspaceReady());
        QVERIFY(window->AgentLabel());
        QCOMPARE(window->windowTitle(), QStringLiteral("Kestrum, версия: 5.24. № точки - 4242"));
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/firstrun")));
        const QStringList log = LogLines(station.DataDir());
        QCOMPARE(Containing(log, QStringLiteral("Core inited successfuly")), 1);
        QCOMPARE(Containing(log, QStringLiteral("User {Администратор} successfuly authorized")), 1);
#endif
    }

    void importCutShortOpensAtTheNextStart()
    {
        // An import run cut short by a process that is gone: the workspace
        // opens the import window with what is left of it, and names it.
        if (!havePki)
            QSKIP("no test keys: the local test peer is not built");
#ifdef KESTRUM_HAVE_TESTPEER
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        RecordingDialogs dialogs;
        dialogs.exec = Registration(pki.agentPrivateKey, pki.serverPublicKey, true);
        auto window = station.Start(&dialogs);
        QVERIFY(window->core);
        ImportRun run;
        run.File = QStringLiteral("day.csv");
        run.Began = QDateTime::currentDateTime();
        // This machine, a process started at another time: gone.
        run.Owner = WorkOwner{QSysInfo::machineHostName(), QCoreApplication::applicationPid(), 1,
                              WorkOwner::ThisProcess().boot, QString(), WorkOwner::ThisMachine()}
                        .Stored();
        run.Operator = QStringLiteral("Кассир");
        ImportRecord record;
        record.Number = 1;
        record.ProviderID = 501;
        record.PaymentData = QStringLiteral("12345|Иванов");
        record.Amount = QStringLiteral("100");
        record.Money = 10000;
        QVERIFY(window->core->AddImportRun(run, {record, record}) > 0);
        dialogs.notices.clear();
        QVERIFY(SignIn(window.get(), QString()));
        QVERIFY(window->WorkspaceReady());
        PaymentsImportWidget* import = nullptr;
        QTRY_VERIFY((import = window->findChild<PaymentsImportWidget*>()) && import->isVisible());
        // Its summary, not its records.
        QCOMPARE(import->LoadedRunSummary().Records, 2);
        QCOMPARE(import->LoadedRunSummary().Unpaid(), 2);
        QVERIFY(import->Entries().isEmpty());
        QTRY_VERIFY(!dialogs.notices.isEmpty());
        QCOMPARE(dialogs.notices.last().title, PaymentsImportWidget::kCutTitle);
        QVERIFY2(dialogs.notices.last().text.contains(QStringLiteral("day.csv")), qPrintable(dialogs.notices.last().text));
#endif
    }

    void regularStartWithoutKeys()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // The wallet is loaded after the core's start (in a turn of its own).
        QCOMPARE(dialogs.Texts(), (QStringList{MainWindow::kKeysFailed, MainWindow::kWalletLoadFailed}));
        QVERIFY(!window->AgentLabel());
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
    }

    void startUpgradesOlderFileShowingProgress_data()
    {
        QTest::addColumn<int>("version");     // the file's version before the start
        QTest::addColumn<QStringList>("steps");  // the steps the window showed
        // The version the store's last upgrade step brings.
        const int last = 7;
        const auto steps = [last](int from) {
            QStringList shown;
            for (int step = 1; step <= last - from; ++step)
                shown << QStringLiteral("Шаг %1 из %2").arg(step).arg(last - from);
            return shown;
        };
        QTest::newRow("current") << last << QStringList();
        QTest::newRow("version 1") << 1 << steps(1);
        // What a start killed after its first step leaves.
        QTest::newRow("killed after the first step") << 2 << steps(2);
    }
    void startUpgradesOlderFileShowingProgress()
    {
        QFETCH(int, version);
        QFETCH(QStringList, steps);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        // The file of an earlier program: made by the core, a payment in it,
        // then set back to the older version.
        auto* core = qobject_cast<ITavCore*>(station.Core());
        QVERIFY(core);
        CoreSettings settings;
        settings.logLevel = 2;
        settings.dbPath = station.DataDir() + QStringLiteral("/db/tavo5");
        settings.dbKey = Station::kDatabaseKey;
        settings.logToFile = 1;
        settings.logFilePath = station.DataDir() + QStringLiteral("/logs/made.log");
        core->Init(settings);
        Provider provider;
        provider.ProviderID = 501;
        provider.Name = QStringLiteral("Связь");
        provider.PaymentFields = provider.SupportPhone = provider.Message = provider.ReceiptMessage = QString("");
        QVERIFY(core->AddProvider(provider));
        const QDateTime created(QDate(2025, 3, 14), QTime(10, 15));
        const int id = core->AddPayment(Payment(-1, 4242, 501, QStringLiteral("Связь"), 10000, 9850,
                                                QStringLiteral("9001234567"), 100, 3, created, created, false));
        QVERIFY(id > 0);
        core->CloseDatabase();
        QString error;
        QVERIFY2(guitest::ChangeDatabaseFile(
                     settings.dbPath, settings.dbKey,
                     QStringLiteral("DROP INDEX [IX_Payments_Awaiting];\nPRAGMA user_version = %1;").arg(version), &error),
                 qPrintable(error));

        UpgradeWatch watch;
        qApp->installEventFilter(&watch);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        qApp->removeEventFilter(&watch);

        // Shown once, at its first step, and painted at every step from the
        // moment it is on screen (the steps a busy machine takes before the
        // window is first exposed cannot be painted), the last one included.
        QCOMPARE(watch.shown, steps.mid(0, 1));
        QCOMPARE(watch.painted.isEmpty(), steps.isEmpty());
        if (!steps.isEmpty()) {
            const qsizetype first = steps.indexOf(watch.painted.value(0));
            QVERIFY2(first >= 0, qPrintable(watch.painted.join(QStringLiteral(", "))));
            for (const QString& step : steps.mid(first))
                QVERIFY2(watch.painted.contains(step), qPrintable(watch.painted.join(QStringLiteral(", "))));
        }
        QVERIFY(window->findChildren<DatabaseUpgradeWindow*>().isEmpty());
        QVERIFY(!dialogs.Texts().contains(MainWindow::kCoreInitFailed));
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
        // The file was taken to the current version on a connection of its
        // own, and the payment is there.
        const QStringList log = LogLines(station.DataDir());
        QCOMPARE(Containing(log, QStringLiteral("on a connection of its own")), steps.isEmpty() ? 0 : 1);
        const Payment payment = window->core->GetPaymentByLocalID(id);
        QCOMPARE(payment.ID, id);
        QCOMPARE(payment.PaymentData, QStringLiteral("9001234567"));
        QCOMPARE(payment.DateCreated, created);
        QVERIFY(window->core->GetPaymentsOwingFiscalSale().isEmpty());
    }

    void startWithTheFileHeld_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("waits");
        QTest::newRow("its lock bytes held") << int(guitest::StoreHolder::Lock) << true;
        QTest::newRow("an SQLite program writing") << int(guitest::StoreHolder::Write) << false;
        QTest::newRow("an SQLite program reading") << int(guitest::StoreHolder::Read) << false;
    }
    // Another program holds the database file as the program starts. One
    // that holds its lock bytes keeps every reader out: the start waits for
    // it, the window's events running and a window saying why, tries it
    // again and goes on to the sign-in once it is free, never taking it for
    // a broken database. An SQLite program writing or reading it holds back
    // nothing: a start writes nothing, and reads beside them.
    void startWithTheFileHeld()
    {
        QFETCH(int, mode);
        QFETCH(bool, waits);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        const QString path = station.DataDir() + QStringLiteral("/db/tavo5");
        {
            auto* core = qobject_cast<ITavCore*>(station.Core());
            QVERIFY(core);
            CoreSettings settings;
            settings.logLevel = 2;
            settings.dbPath = path;
            settings.dbKey = Station::kDatabaseKey;
            settings.logToFile = 1;
            settings.logFilePath = station.DataDir() + QStringLiteral("/logs/made.log");
            QVERIFY(core->Init(settings));
            core->CloseDatabase();
        }
        guitest::StoreHolder holder;
        QVERIFY2(holder.Hold(guitest::StoreHolder::Mode(mode), path, Station::kDatabaseKey), qPrintable(holder.Error()));
        // Watched while it waits: the window that says why, and the window's
        // own timer ticking; then the file let go.
        bool toldWhy = false;
        int ticks = 0;
        QTimer watch;
        watch.setInterval(20);
        connect(&watch, &QTimer::timeout, this, [&]() {
            ++ticks;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* held = qobject_cast<DatabaseUpgradeWindow*>(widget);
                if (held && held->isVisible() && held->windowTitle() == DatabaseUpgradeWindow::kHeldTitle)
                    toldWhy = true;
            }
            if (toldWhy && ticks > 10)
                holder.Release();
        });
        watch.start();
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        watch.stop();
        QCOMPARE(toldWhy, waits);
        QVERIFY(!dialogs.Texts().contains(MainWindow::kCoreInitFailed));
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
        QVERIFY(window->core->GetUserNames().contains(QStringLiteral("Администратор")));
        if (waits)
            QVERIFY2(ticks > 10, qPrintable(QString::number(ticks)));
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("held by another program")) > 0, waits);
    }

    void startOfAWorkstationThatRanBefore_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("the run before ended") << false;
        QTest::newRow("the run before killed, its lock left") << true;
    }
    // A start of a workstation that ran before, to its sign-in and the turns
    // after it: nothing on the window's thread waits for the disk (what must
    // reach it, the data folder's lock, is synced apart), and nothing is
    // written to the store (no version, no journal mode, no index: the file
    // has them all), also where the run before was killed and left its lock.
    void startOfAWorkstationThatRanBefore()
    {
        QFETCH(bool, killed);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        const QString keys = station.DataDir() + QStringLiteral("/keys/");
#ifdef KESTRUM_HAVE_TESTPEER
        if (havePki) {
            QVERIFY(QFile::copy(pki.agentPrivateKey, keys + QStringLiteral("private.pem")));
            QVERIFY(QFile::copy(pki.serverPublicKey, keys + QStringLiteral("server_public.pem")));
        }
#endif
        const QString path = station.DataDir() + QStringLiteral("/db/tavo5");
        const auto fileHash = [](const QString& file) {
            QFile read(file);
            return read.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(read.readAll(), QCryptographicHash::Sha256)
                                                  : QByteArray();
        };
        QStringList told;
        {
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
            told = dialogs.Texts();
        }
        if (killed) {
            // Left as a killed program leaves it: the file names a program
            // that has ended.
            WorkOwnerLock left(station.DataDir() + QStringLiteral("/kestrum.lock"));
            QCOMPARE(left.Take(), WorkOwnerLock::Result::Taken);
            left.Abandon();
        }
        const QByteArray before = fileHash(path);
        QVERIFY(!before.isEmpty());

        RecordingDialogs dialogs;
        syncwatch::Watch();
        auto window = station.Start(&dialogs);
        const QStringList synced = syncwatch::Stop();
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
        QVERIFY(window->core->GetUserNames().contains(QStringLiteral("Администратор")));
        // The same notices as the first start (the wallet's plug-in is not
        // beside the program), nothing more.
        QCOMPARE(dialogs.Texts(), told);
        QCOMPARE(synced, QStringList());
        QCOMPARE(fileHash(path), before);
        // The store's log, open beside it, holds no page.
        QCOMPARE(QFileInfo(path + QStringLiteral("-wal")).size(), qint64(0));
        if (killed) {
            QFile lock(station.DataDir() + QStringLiteral("/kestrum.lock"));
            QVERIFY(lock.open(QIODevice::ReadOnly));
            QVERIFY(lock.readAll().startsWith(QByteArray::number(QCoreApplication::applicationPid()) + '\n'));
        }
    }

    // A start trims the day logs past their bound (apart from the window's
    // thread): a day older than the days kept goes, today's stays.
    void startTrimsDayLogsPastTheirBound()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        const QDir logs(station.DataDir() + QStringLiteral("/logs"));
        QVERIFY(logs.mkpath(QStringLiteral(".")));
        const QString old = logs.filePath(QDate::currentDate().addYears(-2).toString(QStringLiteral("dd-MM-yyyy")) + QStringLiteral(".log"));
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
        file.close();
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QTRY_VERIFY(!QFileInfo::exists(old));
        QVERIFY(!logs.entryList({QStringLiteral("*.log")}, QDir::Files).isEmpty());
    }

    // Two workstations on one program folder: another one installed the
    // update that brought this version, and kept its database script beside
    // the program. Each data folder's database, made by the program before,
    // runs it once at its first start in this version, before it is used;
    // a database made by this version runs none, nor does any run the
    // script of a later version.
    void keptScriptRunsOnceInEveryDataFolder()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        const QString first = station.DataDir();
        const QString second = station.Path(QStringLiteral("second data"));
        QVERIFY(station.MakeRegularAt(second));
        for (const QString& data : {first, second})
            QVERIFY(MakeEarlierDatabase(station, data));
        const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='kept';");
        QVERIFY(Keep(station, QStringLiteral("5.24"), script));
        QVERIFY(Keep(station, QStringLiteral("5.25"), QStringLiteral("DROP TABLE [Payments];")));

        const auto start = [&station](const QString& data, int* kept, QStringList* texts) {
            if (data == station.DataDir())
                qunsetenv("KESTRUM_DATA_DIR");
            else
                qputenv("KESTRUM_DATA_DIR", QFile::encodeName(data));
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            qunsetenv("KESTRUM_DATA_DIR");
            *texts = dialogs.Texts();
            *kept = window->StartupResult() == MainWindow::Startup::SignIn && window->core
                        ? window->core->GetDictionaryVersion(QStringLiteral("kept")).Version
                        : -1;
            return window->core != nullptr;
        };
        for (const QString& data : {first, second}) {
            for (int startNumber = 1; startNumber <= 2; ++startNumber) {
                int kept = 0;
                QStringList texts;
                QVERIFY2(start(data, &kept, &texts), qPrintable(data));
                // Nothing else is told (the test's workstation has no keys;
                // the wallet is loaded after the core's start).
                QCOMPARE(texts, (QStringList{MainWindow::kKeysFailed, MainWindow::kWalletLoadFailed}));
                QCOMPARE(kept, 1);
            }
            QCOMPARE(Containing(LogLines(data), QStringLiteral("with the script of version 5.24 kept beside the program")), 1);
        }

        // A first run on the same program folder: its database is made at
        // this version, and no script is run on it.
        const QString third = station.Path(QStringLiteral("third data"));
        qputenv("KESTRUM_DATA_DIR", QFile::encodeName(third));
        {
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
            QVERIFY(window->IsFirstRun());
            QVERIFY(window->core->GetUserNames().contains(QStringLiteral("Администратор")));
        }
        qunsetenv("KESTRUM_DATA_DIR");
        QCOMPARE(Containing(LogLines(third), QStringLiteral("kept beside the program")), 0);
    }

    // A kept script runs only when the signature of the update it came in,
    // checked with the update key as the start finds it, proves it is the
    // script the publisher signed for the version its name gives. Every
    // other one, and one the database refuses, stops the start before the
    // database is used, with one box, and runs nothing: on a database made
    // before kept scripts existed (no script record), beside the genuine
    // script of this version or alone.
    void keptScriptThatCannotRunStopsTheStart_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("genuineBeside");  // this version's signed script kept too
        QTest::addColumn<bool>("withKey");
        const QString deleting =
            QStringLiteral("DELETE FROM [Payments];\nUPDATE [DictionaryVersions] SET [Version]=9 WHERE [Name]='kept';");
        const QString refused = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=9;\n/* x */ COMMIT;");
        QTest::newRow("refused by the database") << "5.24" << KeptFile(QStringLiteral("5.24"), refused) << false << true;
        // The first line as the earlier program trusted it: the version and
        // the digest of the text, which anyone can compute.
        QTest::newRow("rewritten, its first line recomputed")
            << "5.24"
            << "KESTRUM-UPDATE-SCRIPT " + UpdateInstaller::UpdateId(QStringLiteral("5.24"), deleting).toUtf8() + "\n"
                   + deleting.toUtf8()
            << false << true;
        QByteArray changed = KeptFile(QStringLiteral("5.24"), deleting);
        changed[changed.size() - 5] = char(changed.at(changed.size() - 5) ^ 0x01);
        QTest::newRow("a byte of the signed archive changed") << "5.24" << changed << false << true;
        QTest::newRow("signed by another key")
            << "5.24" << KeptFile(QStringLiteral("5.24"), deleting, UpdateTest::TestKey::Ed25519()) << false << true;
        QTest::newRow("planted under a new version name beside the genuine one")
            << "5.23.1" << KeptFile(QStringLiteral("5.24"), deleting) << true << true;
        QTest::newRow("planted under a name of no version") << "x" << QByteArray("DELETE FROM [Payments];") << true << true;
        QTest::newRow("no update key") << "5.24" << KeptFile(QStringLiteral("5.24"), deleting) << false << false;
    }
    void keptScriptThatCannotRunStopsTheStart()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, kept);
        QFETCH(bool, genuineBeside);
        QFETCH(bool, withKey);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        if (genuineBeside)
            QVERIFY(Keep(station, QStringLiteral("5.24"),
                         QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='kept';")));
        QVERIFY(InstallUpdateKey(station));
        if (!withKey)
            QVERIFY(QFile::remove(station.ProgramDir() + QStringLiteral("/update_public.pem")));
        QVERIFY(UpdateTest::WriteFile(station.ProgramDir() + QStringLiteral("/.kestrum-script-") + name, kept, 0644));
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
        // The start stops before the wallet would be loaded.
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kDatabaseNotUpdated.arg(name)});
        QVERIFY(!window->GetAuthorizationWidget());
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("The database is not brought to version %1").arg(name)), 1);
        // Nothing of it is in the database, nor of the genuine one: the
        // start stopped at the first it could not prove.
        window.reset();
        auto* core = qobject_cast<ITavCore*>(station.Core());
        QVERIFY(core);
        QVERIFY(core->Init(EarlierSettings(station.DataDir())));
        const int counter = core->GetDictionaryVersion(QStringLiteral("kept")).Version;
        core->CloseDatabase();
        // As a main window does: the object goes while the SQL module is loaded.
        delete core;
        QCOMPARE(counter, 0);
    }

    // Kept files are judged by their names first: one of a version the
    // database records is never read, however large, and the start goes on;
    // one it does not record is judged by its first line and size before
    // the rest is read.
    void largeKeptFilesAreNotRead()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='kept';");
        QVERIFY(Keep(station, QStringLiteral("5.24"), script));
        const auto sparse = [&station](const QString& version) {
            QFile file(station.ProgramDir() + QStringLiteral("/.kestrum-script-") + version);
            return file.open(QIODevice::WriteOnly) && file.write("KESTRUM-SIGNED-UPDATE AAAA\n") > 0
                   && file.resize(4LL * 1024 * 1024 * 1024);
        };
        for (const char* version : {"5.20", "5.21", "5.22", "5.23", "5.23.9"})
            QVERIFY(sparse(QLatin1String(version)));
        // The 5.24 script is recorded by the first start; the older ones are
        // covered by it.
        {
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
            QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kDatabaseNotUpdated.arg(QStringLiteral("5.20"))});
        }
        for (const char* version : {"5.20", "5.21", "5.22", "5.23", "5.23.9"})
            QVERIFY(QFile::remove(station.ProgramDir() + QStringLiteral("/.kestrum-script-") + QLatin1String(version)));
        {
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
            QCOMPARE(window->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 1);
        }
        for (const char* version : {"5.20", "5.21", "5.22", "5.23", "5.23.9"})
            QVERIFY(sparse(QLatin1String(version)));
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QCOMPARE(dialogs.Texts(), (QStringList{MainWindow::kKeysFailed, MainWindow::kWalletLoadFailed}));
        QCOMPARE(window->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 1);
    }

    // A program older than the newest one whose script changed its database
    // refuses the database, as it refuses a newer schema: the operator is
    // told which version changed it, and the database is not touched.
    void olderProgramRefusesDatabaseANewerScriptChanged()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        {
            auto* core = qobject_cast<ITavCore*>(station.Core());
            QVERIFY(core && core->Init(EarlierSettings(station.DataDir())));
            const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=25 WHERE [Name]='kept';");
            QCOMPARE(core->ExecuteUpdateScriptOnce(UpdateInstaller::UpdateId(QStringLiteral("5.25"), script), script), 1);
            core->CloseDatabase();
        }
        const QByteArray before = UpdateTest::ReadFile(station.DataDir() + QStringLiteral("/db/tavo5"));
        for (int startNumber = 1; startNumber <= 2; ++startNumber) {
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(dialogs.Texts().value(0),
                     MainWindow::kDatabaseOfNewerProgram.arg(QStringLiteral("5.25"), QStringLiteral("5.24")));
            // Not opened: nothing is read from it.
            QVERIFY(window->core->GetDictionaryVersion(QStringLiteral("kept")).Name.isEmpty());
        }
        QCOMPARE(UpdateTest::ReadFile(station.DataDir() + QStringLiteral("/db/tavo5")), before);
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("it was changed by program version 5.25")), 2);
    }

    // A kept script that never ends is stopped by its time limit at the
    // start, which stops with the box; the window's thread runs its events
    // all the while, the note of the script shown.
    void endlessKeptScriptIsStoppedByItsLimit()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        QVERIFY(Keep(station, QStringLiteral("5.24"),
                     QStringLiteral("WITH RECURSIVE [n]([x]) AS (SELECT 1 UNION ALL SELECT [x] + 1 FROM [n]) "
                                    "UPDATE [DictionaryVersions] SET [Version]=(SELECT MAX([x]) FROM [n]) WHERE [Name]='kept';")));
        RecordingDialogs dialogs;
        MainWindowOptions options = station.Options(&dialogs);
        const qint64 limit = 3000;
        options.scriptTimeLimitMs = limit;
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&]() {
            ++ticks;
            longest = qMax(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        QStringList noted;
        QTimer watch;
        watch.setInterval(50);
        QObject::connect(&watch, &QTimer::timeout, [&noted]() {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* note = qobject_cast<DatabaseUpgradeWindow*>(widget); note && note->isVisible())
                    noted << note->StepText();
            }
        });
        clock.start();
        ticker.start();
        watch.start();
        auto window = std::make_unique<MainWindow>(options);
        const qint64 took = clock.elapsed();
        ticker.stop();
        watch.stop();
        qInfo("endless kept script: stopped after %lld ms (limit %lld ms); the window's longest block %lld ms, %d ticks",
              took, limit, longest, ticks);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kDatabaseNotUpdated.arg(QStringLiteral("5.24"))});
        QVERIFY(took >= limit);
        // Blocked at no time for as long as the script ran.
        QVERIFY2(longest < limit, qPrintable(QString::number(longest)));
        QVERIFY(ticks > 10);
        QVERIFY(!noted.isEmpty());
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("still running after its time limit of 3 s")), 2);
    }

    // An update an earlier program left when a kill cut its database script
    // (nothing of it committed): the next start runs it on the database,
    // finishes the update forward, and says so once.
    void forwardFinishedUpdateIsTold()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='kept';");
        {
            QVERIFY(InstallUpdateKey(station));
            UpdateInstaller installer(station.ProgramDir());
            const QList<ArchiveEntry> entries{{QStringLiteral("db_script"), script.toUtf8()},
                                              {QStringLiteral("notes.txt"), QByteArray("new notes")}};
            UpdateTest::SignFor(installer, UpdateKey(), entries, QStringLiteral("5.24"));
            QVERIFY(installer.Apply(entries));
            // As the earlier program's journal said it: its script running.
            QJsonObject journal = QJsonDocument::fromJson(UpdateTest::ReadFile(installer.JournalPath())).object();
            journal.remove(QStringLiteral("left"));
            QVERIFY(UpdateTest::WriteFile(installer.JournalPath(), QJsonDocument(journal).toJson(), 0600));
        }
        for (int startNumber = 1; startNumber <= 2; ++startNumber) {
            RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
            QCOMPARE(dialogs.Count(MainWindow::kUpdateFinished), startNumber == 1 ? 1 : 0);
            QCOMPARE(window->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 1);
        }
        QVERIFY(!QFile::exists(UpdateInstaller(station.ProgramDir()).JournalPath()));
        QFile notes(station.ProgramDir() + QStringLiteral("/notes.txt"));
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QCOMPARE(notes.readAll(), QByteArray("new notes"));
    }

    // The first start of the new program an update was left to runs the
    // update's script on the database, after keeping a copy of it. Should
    // that start end before its sign-in window is up (here: the window goes
    // before its event loop ever ran, as a process that ends there), the
    // next start puts the previous program back with the database as it was
    // before the script, which the previous program works; one that gets
    // there finishes the update, its copy gone.
    void firstStartThatEndsBeforeItsSignInIsRolledBackWithItsDatabase()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        QVERIFY(InstallUpdateKey(station));
        const QString database = station.DataDir() + QStringLiteral("/db/tavo5");
        const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='kept';");
        const QList<ArchiveEntry> entries{{QStringLiteral("db_script"), script.toUtf8()},
                                          {QStringLiteral("notes.txt"), QByteArray("new notes")}};
        for (const bool reaches : {false, true}) {
            // As the previous program left it.
            const QByteArray before = UpdateTest::ReadFile(database);
            {
                UpdateInstaller installer(station.ProgramDir());
                UpdateTest::SignFor(installer, UpdateKey(), entries, QStringLiteral("5.24"));
                QVERIFY(installer.Apply(entries));
            }
            {
                RecordingDialogs dialogs;
                auto window = station.Start(&dialogs);
                QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
                // Its script ran on the database, kept beside it as it was.
                QCOMPARE(window->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 1);
                QCOMPARE(UpdateTest::ReadFile(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")),
                         before);
                if (reaches)
                    QTRY_VERIFY(!QFileInfo::exists(UpdateInstaller(station.ProgramDir()).JournalPath()));
            }
            if (reaches)
                break;
            // The next start, as `main` makes it before anything else.
            UpdateInstaller next(station.ProgramDir());
            const UpdateInstaller::Recovery recovery = next.Recover();
            QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::RolledBack);
            QVERIFY(recovery.startFailed);
            QCOMPARE(UpdateTest::ReadFile(database), before);
            QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")));
            QVERIFY(!QFileInfo::exists(station.ProgramDir() + QStringLiteral("/notes.txt")));
            qputenv(MainWindow::kUpdateRecoveredVariable, "start-failed");
            RecordingDialogs dialogs;
            auto previous = station.Start(&dialogs);
            QCOMPARE(previous->StartupResult(), MainWindow::Startup::SignIn);
            QCOMPARE(dialogs.Count(MainWindow::kUpdateStartFailed), 1);
            QCOMPARE(previous->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 0);
            qunsetenv(MainWindow::kUpdateRecoveredVariable);
        }
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")));
        QCOMPARE(UpdateTest::ReadFile(station.ProgramDir() + QStringLiteral("/notes.txt")), QByteArray("new notes"));
        RecordingDialogs dialogs;
        auto after = station.Start(&dialogs);
        QCOMPARE(after->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 1);
    }

    // An update's script is tried on a copy of the database: while the
    // trial runs (here one that never ends, stopped by its limit), the
    // program's own writes go to the database at once, and its note stands
    // beside the work, the window taking clicks and keys.
    void scriptTrialLeavesTheWindowAndTheDatabaseFree()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(MakeEarlierDatabase(station, station.DataDir()));
        RecordingDialogs dialogs;
        MainWindowOptions options = station.Options(&dialogs);
        options.scriptTimeLimitMs = 2000;
        auto window = std::make_unique<MainWindow>(options);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        window->FinishStart();
        const QString endless = QStringLiteral(
            "WITH RECURSIVE [n]([x]) AS (SELECT 1 UNION ALL SELECT [x] + 1 FROM [n]) "
            "UPDATE [DictionaryVersions] SET [Version]=(SELECT MAX([x]) FROM [n]) WHERE [Name]='kept';");
        int writes = 0;
        int written = 0;
        bool noteBeside = true;
        QTimer during;
        during.setInterval(50);
        QObject::connect(&during, &QTimer::timeout, [&]() {
            DatabaseUpgradeWindow* note = nullptr;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* shown = qobject_cast<DatabaseUpgradeWindow*>(widget); shown && shown->isVisible())
                    note = shown;
            }
            if (!note)
                return;
            noteBeside = noteBeside && note->windowModality() == Qt::NonModal && QApplication::activeModalWidget() != note
                         && note->testAttribute(Qt::WA_ShowWithoutActivating);
            ++writes;
            written += window->core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("written %1").arg(writes), writes))
                           ? 1
                           : 0;
        });
        during.start();
        QString reason;
        const int judged = window->core->CheckUpdateScript(QStringLiteral("5.25 x"), endless, &reason);
        during.stop();
        QCOMPARE(judged, -1);
        QVERIFY2(writes > 0, "nothing was written while the trial ran");
        QCOMPARE(written, writes);
        QVERIFY(noteBeside);
        QCOMPARE(window->core->GetDictionaryVersion(QStringLiteral("written 1")).Version, 1);
        // The trial changed nothing of its own, and its copy is gone.
        QCOMPARE(window->core->GetDictionaryVersion(QStringLiteral("kept")).Version, 0);
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/db/.kestrum-trial-of-tavo5")));
    }

#ifdef KESTRUM_HAVE_TESTPEER
private:
    // A workstation registered through the first run and signed in, talking
    // to `testPeer`.
    std::unique_ptr<MainWindow> Registered(Station& station, RecordingDialogs& dialogs, peer::TestPeer& testPeer,
                                           bool useInfoBlock, bool checkForUpdates = false, int group = 0,
                                           const QStringList& groupHosts = {})
    {
        if (!station.WriteInstallSettings(groupHosts))
            return nullptr;
        peer::Config config = peer::Config::Standard();
        config.agentPublicKeyPath = pki.agentPublicKey;
        config.serverPrivateKeyPath = pki.serverPrivateKey;
        config.tlsCertificatePath = pki.tlsCertificate;
        config.tlsPrivateKeyPath = pki.tlsPrivateKey;
        QString error;
        if (!testPeer.Start(config, &error)) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
        dialogs.exec = Registration(pki.agentPrivateKey, pki.serverPublicKey, useInfoBlock, group);
        MainWindowOptions options = station.Options(&dialogs, testPeer.Port(QStringLiteral("processing")));
        options.checkForUpdates = checkForUpdates;
        options.updatePort = testPeer.Port(QStringLiteral("update"));
        auto window = std::make_unique<MainWindow>(options);
        if (!SignIn(window.get(), QString()) || !window->WorkspaceReady())
            return nullptr;
        // The statistics message queued at sign-in leaves and is answered
        // before the test's own requests.
        if (window->requestsManager && !window->requestsManager->PendingRequests().isEmpty()) {
            bool answered = false;
            auto connection = QObject::connect(&testPeer, &peer::TestPeer::ReplySent,
                                               [&answered]() { answered = true; });
            window->requestsManager->OnRequestsProcessingNeeded();
            QTest::qWaitFor([&answered]() { return answered; }, 20000);
            QObject::disconnect(connection);
            QTest::qWait(50);
        }
        dialogs.notices.clear();
        if (!checkForUpdates)
            testPeer.ClearReceived();
        return window;
    }

private slots:
    void connectionCheck_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<bool>("hasMoneyBefore");
        QTest::addColumn<bool>("hasMoneyAfter");
        QTest::addColumn<QString>("message");
        const QString ok = QStringLiteral("Связь с сервером успешно установлена");
        const QString none = QStringLiteral("Связь с сервером отсутствует");
        const QString stat = QStringLiteral("<corvane><statistics error=\"%1\"><hasmoney>%2</hasmoney></statistics></corvane>");
        QTest::newRow("funds") << stat.arg(100).arg(1) << false << false << true << ok;
        QTest::newRow("no funds") << stat.arg(100).arg(0) << false << true << false << ok;
        QTest::newRow("other value keeps the flag") << stat.arg(100).arg(7) << false << false << false << ok;
        QTest::newRow("server error keeps the flag") << stat.arg(200).arg(0) << false << true << true << ok;
        QTest::newRow("no answer") << QString() << true << false << false << none;
    }

    void serverErrorReachesTheOperator()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, true);
        QVERIFY(window);
        testPeer.Enqueue(QByteArrayLiteral("/fcgixmld"), peer::Reply::ServerError(201));
        window->findChild<QToolButton*>(QStringLiteral("checkConnectionToolButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.notices.size(), 2, 20000);
        QCOMPARE(dialogs.notices.at(0).level, 2);
        QCOMPARE(dialogs.notices.at(0).title, QStringLiteral("ERROR"));
        QCOMPARE(dialogs.notices.at(0).text, QStringLiteral("Точка заблокирована"));
    }
    // A burst of one server failure: twenty replies with the same
    // "Corv-Error" while the first notice is still on screen are one notice
    // counting its repeats, not twenty boxes.
    // Twenty Corv-Error replies from the real core while the first box is
    // open: one box for the burst, whether the codes are one or mixed, each
    // counted.
    void serverErrorBurstIsOneNotice_data()
    {
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QString>("text");
        QTest::newRow("one code") << QList<int>{201} << QStringLiteral("Точка заблокирована");
        QTest::newRow("mixed codes") << QList<int>{201, 300, 300, 777, 201}
                                     << QStringLiteral("Точка заблокирована — 8 раз\nServer fault error — 8 раз\n"
                                                       "Unknown server error (Corv-Error: 777) — 4 раза");
    }
    void serverErrorBurstIsOneNotice()
    {
        QFETCH(QList<int>, codes);
        QFETCH(QString, text);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, true);
        QVERIFY(window);
        int served = 0;
        testPeer.SetHandler(QByteArrayLiteral("/fcgixmld"), [&codes, &served](const peer::Received&) {
            return peer::Reply::ServerError(codes.at(served++ % codes.size()));
        });
        dialogs.holdNotices = true;
        for (int i = 0; i < 20; ++i)
            window->OnCheckConnectionToolButtonClicked();
        QTRY_COMPARE_WITH_TIMEOUT(testPeer.ReceivedCount(), 20, 20000);
        const auto errorRepeats = [&dialogs]() {
            for (const guitest::Notice& notice : dialogs.notices)
                if (notice.title == QLatin1String("ERROR"))
                    return notice.repeats;
            return -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(errorRepeats(), 19, 20000);
        int errors = 0;
        for (const guitest::Notice& notice : dialogs.notices)
            errors += notice.title == QLatin1String("ERROR") ? 1 : 0;
        QCOMPARE(errors, 1);
        // The replies are read in the order they end: the lines are compared
        // whatever their order.
        QStringList shown;
        for (const guitest::Notice& notice : dialogs.notices)
            if (notice.title == QLatin1String("ERROR"))
                shown = notice.text.split(QLatin1Char('\n'));
        QStringList expected = text.split(QLatin1Char('\n'));
        shown.sort();
        expected.sort();
        QCOMPARE(shown, expected);
    }
    void connectionCheck()
    {
        QFETCH(QString, reply);
        QFETCH(bool, fail);
        QFETCH(bool, hasMoneyBefore);
        QFETCH(bool, hasMoneyAfter);
        QFETCH(QString, message);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, true);
        QVERIFY(window);
        if (fail)
            testPeer.Enqueue(QByteArrayLiteral("/fcgixmld"), peer::Reply::WithFault(peer::Fault::Http500));
        else
            testPeer.Enqueue(QByteArrayLiteral("/fcgixmld"), peer::Reply::Envelope(reply));
        window->hasMoney = hasMoneyBefore;

        window->findChild<QToolButton*>(QStringLiteral("checkConnectionToolButton"))->click();
        QVERIFY(window->waitBox.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.notices.size(), 1, 20000);
        QCOMPARE(dialogs.notices.first().text, message);
        QCOMPARE(dialogs.notices.first().level, fail ? 1 : 0);
        QCOMPARE(window->hasMoney, hasMoneyAfter);
        QVERIFY(!window->waitBox.isVisible());

        QCOMPARE(testPeer.ReceivedCount(), 1);
        const peer::Received received = testPeer.LastReceived();
        QCOMPARE(received.path, QByteArrayLiteral("/fcgixmld"));
        QCOMPARE(received.method, QByteArrayLiteral("POST"));
        QCOMPARE(received.Header("Accept-Encoding"), QByteArrayLiteral("gzip"));
        QCOMPARE(received.Header("Corv-Point"), QByteArrayLiteral("4242"));
        QVERIFY2(received.decoded, qPrintable(received.decodeError));
        QCOMPARE(received.decodedText, RequestBodies::ConnectionCheck(AppVersion(), Encashment(), RequestBodies::PaymentCounts()));
    }

    void firstSessionFailsOverToChosenHosts()
    {
        // The wizard chooses a group whose first host is down; the same
        // session, without a restart, fails over to the next one, and the
        // operator hears once, of the success.
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        // The core starts with group 0 before the wizard, which picks group 1.
        auto window = Registered(station, dialogs, testPeer, true, false, 1,
                                 {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2,127.0.0.1")});
        QVERIFY(window);
        // What the statistics message of the sign-in left in the log.
        const QStringList before = LogLines(station.DataDir());
        const int failedBefore = Containing(before, QStringLiteral("Request to [127.0.0.2] was failed"));
        const int resentBefore = Containing(before, QStringLiteral("Failed request was resent to [127.0.0.1]"));
        testPeer.Enqueue(QByteArrayLiteral("/fcgixmld"),
                         peer::Reply::Envelope(QStringLiteral("<corvane><statistics error=\"100\"><hasmoney>1</hasmoney>"
                                                              "</statistics></corvane>")));
        window->findChild<QToolButton*>(QStringLiteral("checkConnectionToolButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(testPeer.ReceivedCount(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.notices.size(), 1, 20000);
        QTest::qWait(200);
        QCOMPARE(dialogs.Texts(), QStringList{QStringLiteral("Связь с сервером успешно установлена")});
        QCOMPARE(dialogs.notices.first().level, 0);
        QVERIFY(!window->waitBox.isVisible());
        // A failover that ends in an answer writes nothing at the default
        // level (each host's lines are the verbose levels').
        const QStringList log = LogLines(station.DataDir());
        QCOMPARE(Containing(log, QStringLiteral("Request to [127.0.0.2] was failed")) - failedBefore, 0);
        QCOMPARE(Containing(log, QStringLiteral("Failed request was resent to [127.0.0.1]")) - resentBefore, 0);
        QCOMPARE(Containing(log, QStringLiteral("resending request is impossible")), 0);
        QCOMPARE(Containing(log, QStringLiteral("] failed: ")), 0);
    }

    // At the default log level each request that fails is one line,
    // whatever road it takes (F5's balance and dictionaries, the statistics
    // message); a sign-in with no update published writes no warning.
    void oneLineARequestAtTheDefaultLevel()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH));
        QVERIFY(station.WriteWalletKeys());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, true);
        QVERIFY(window);
        QVERIFY(window->core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 1)));
        const User admin(1, QStringLiteral("Администратор"), QStringLiteral("admin pass"), QString(), QString(),
                         QString(), QString(), 1, QString(), false);
        QCOMPARE(window->core->UpdateUser(admin), 0);
        window.reset();

        // A sign-in with the update check: the peer has no update published.
        testPeer.Enqueue(QByteArrayLiteral("/fcgixmld"),
                         peer::Reply::Envelope(QStringLiteral("<corvane><statistics error=\"100\"><hasmoney>1</hasmoney>"
                                                              "</statistics></corvane>")));
        const int before = LogLines(station.DataDir()).size();
        MainWindowOptions options = station.Options(&dialogs, testPeer.Port(QStringLiteral("processing")));
        options.checkForUpdates = true;
        options.updatePort = testPeer.Port(QStringLiteral("update"));
        window = std::make_unique<MainWindow>(options);
        QVERIFY(SignIn(window.get(), QStringLiteral("admin pass")));
        QVERIFY(window->WorkspaceReady());
        QCOMPARE(window->settings.LoggingLevel, 2);
        auto asked = [&testPeer](const QByteArray& path) {
            int n = 0;
            for (const peer::Received& received : testPeer.ReceivedRequests())
                n += received.path == path ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(asked("/update.5.25.tavo-win.z"), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(asked("/fcgixmld"), 1, 20000);  // the statistics message, answered
        QTest::qWait(300);
        for (const QString& line : LogLines(station.DataDir()).mid(before))
            QVERIFY2(!line.contains(QStringLiteral("[Warning]")) && !line.contains(QStringLiteral("[Error]")),
                     qPrintable(line));

        // The server fails every request: F5's balance and dictionaries, then
        // the statistics message, one line each.
        testPeer.SetDefaultReply(QByteArrayLiteral("/fcgixmld"), peer::Reply::WithFault(peer::Fault::Http500));
        const int mark = LogLines(station.DataDir()).size();
        window->findChild<QToolButton*>(QStringLiteral("sendPaymentsToolButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(asked("/fcgixmld"), 3, 20000);
        window->requestsManager->OnStatisticsSendingNeeded();
        QTRY_COMPARE_WITH_TIMEOUT(asked("/fcgixmld"), 4, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(Containing(LogLines(station.DataDir()).mid(mark), QStringLiteral("Request statistics")),
                                  1, 20000);
        QTest::qWait(300);
        QStringList told;
        for (const QString& line : LogLines(station.DataDir()).mid(mark)) {
            if (line.contains(QStringLiteral("[Warning]")) || line.contains(QStringLiteral("[Error]")))
                told << line.section(QStringLiteral("] - "), 1);
        }
        const QString failed = QStringLiteral("Request %1 to [127.0.0.1] failed: Internal Server Error; it was sent, the "
                                              "server may have it: not sent to another host");
        told.sort();
        QCOMPARE(told, (QStringList{failed.arg(QStringLiteral("balance")), failed.arg(QStringLiteral("reference")),
                                    failed.arg(QStringLiteral("statistics"))}));
    }

    void updateCheckAfterSignIn()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, true, true);
        QVERIFY(window);
        // The next version is asked of the first host; the peer has none.
        auto asked = [&testPeer]() {
            for (const peer::Received& received : testPeer.ReceivedRequests()) {
                if (received.listener == QLatin1String("update") && received.path == "/update.5.25.tavo-win.z")
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(asked(), 20000);
    }

    // A signed update whose database script never ends: its trial after
    // the sign-in runs apart from the window's thread, which keeps running
    // its events with the note of the trial on screen, until the limit stops
    // it; the update is refused and remembered as the archive's refusal, the
    // program folder and the database as they were.
    void endlessScriptOfAnUpdateIsRefusedAndRemembered()
    {
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        QVERIFY(InstallUpdateKey(station));
        const QByteArray archive = UpdateTest::Pack(
            {{"db_script", "INSERT INTO [DictionaryVersions] ([Name], [Version]) "
                           "WITH RECURSIVE [n]([x]) AS (SELECT 1 UNION ALL SELECT [x] + 1 FROM [n]) "
                           "SELECT 'endless', MAX([x]) FROM [n];"},
             {"KestrumGUI", UpdateTest::ProgramContent("new")}});
        testPeer.SetUpdateFile(QStringLiteral("update.5.25.tavo-win.z"), archive);
        testPeer.SetUpdateFile(QStringLiteral("update.5.25.tavo-win.z.sig"), UpdateKey().SignUpdate(archive));
        auto* core = qobject_cast<ITavCore*>(station.Core());
        QVERIFY(core);
        const qint64 limit = 3000;
        core->SetScriptTimeLimit(limit);
        const auto program = UpdateTest::Snapshot(station.ProgramDir() + QStringLiteral("/"));
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        bool noted = false;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&]() {
            longest = qMax(longest, clock.elapsed() - last);
            last = clock.elapsed();
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* note = qobject_cast<DatabaseUpgradeWindow*>(widget); note && note->isVisible())
                    noted = true;
            }
        });
        // Watched from the start on: the trial may come as soon as the
        // workspace opens.
        clock.start();
        ticker.start();
        auto window = Registered(station, dialogs, testPeer, true, true);
        QVERIFY(window);
        const QString refusals = station.DataDir() + QStringLiteral("/update.refused");
        QTRY_VERIFY2_WITH_TIMEOUT(UpdateTest::ReadFile(refusals).contains(" content\n"),
                                  qPrintable(LogLines(station.DataDir()).filter(QStringLiteral("pdate")).join('\n')), 60000);
        ticker.stop();
        qInfo("endless update script: the window's longest block %lld ms while it was tried (limit %lld ms)", longest,
              limit);
        QVERIFY2(longest < limit, qPrintable(QString::number(longest)));
        QVERIFY(noted);
        QVERIFY(dialogs.Texts().isEmpty());
        QCOMPARE(Containing(LogLines(station.DataDir()), QStringLiteral("Update refused: its database script would not run: ")), 1);
        // Nothing of the update in the program folder but the files the test made.
        auto after = UpdateTest::Snapshot(station.ProgramDir() + QStringLiteral("/"));
        for (auto it = after.begin(); it != after.end();) {
            it = it.key().startsWith(QStringLiteral(".tavo5")) ? after.erase(it) : std::next(it);
        }
        for (auto it = program.begin(); it != program.end(); ++it) {
            if (!it.key().startsWith(QStringLiteral(".tavo5")))
                QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        QVERIFY(!after.contains(QStringLiteral(".kestrum-script-5.25")));
        core->SetScriptTimeLimit(10 * 60 * 1000);
    }

    void balanceReply_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<QString>("shown");    // empty: the label keeps its text
        QTest::addColumn<QString>("logged");
        QTest::newRow("balance and overdraft")
            << QStringLiteral("<corvane><balance error=\"100\"><value>150000</value><overdraft>2550</overdraft>"
                              "</balance></corvane>")
            << false << QStringLiteral("1525.50") << QString();
        // Exactly minus one rouble is a real balance, shown like any other.
        QTest::newRow("minus one rouble is shown")
            << QStringLiteral("<corvane><balance error=\"100\"><value>-100</value></balance></corvane>")
            << false << QStringLiteral("-1.00") << QString();
        QTest::newRow("sum beyond double range keeps the label")
            << QStringLiteral("<corvane><balance error=\"100\"><value>1e308</value><overdraft>1e308</overdraft>"
                              "</balance></corvane>")
            << false << QString() << QStringLiteral("Balance reply could not be read, the balance shown was kept");
        // Not shown as a fresh balance of -1.00: the last one read stays.
        QTest::newRow("server error keeps the label")
            << QStringLiteral("<corvane><balance error=\"300\"/></corvane>") << false << QString()
            << QStringLiteral("Balance reply could not be read, the balance shown was kept");
        QTest::newRow("broken document keeps the label")
            << QStringLiteral("<corvane><balance error=\"100\"><value>1") << false << QString()
            << QStringLiteral("Balance reply could not be read, the balance shown was kept");
        QTest::newRow("no answer keeps the label")
            << QString() << true << QString()
            << QStringLiteral("Request balance to [127.0.0.1] failed: Internal Server Error; it was sent, the server may "
                              "have it: not sent to another host");
    }
    void balanceReply()
    {
        QFETCH(QString, reply);
        QFETCH(bool, fail);
        QFETCH(QString, shown);
        QFETCH(QString, logged);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, true);
        QVERIFY(window);
        testPeer.SetHandler(QByteArrayLiteral("/fcgixmld"), [reply, fail](const peer::Received& request) {
            if (!request.decodedText.contains(QStringLiteral("<balance/>")))
                return peer::Reply::Envelope(QStringLiteral("<corvane/>"));
            return fail ? peer::Reply::WithFault(peer::Fault::Http500) : peer::Reply::Envelope(reply);
        });
        const QString before = window->balanceLabel->text();
        window->OnSendPaymentsToolButtonClicked();
        if (shown.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(Containing(LogLines(station.DataDir()), logged) == 1, 20000);
            QCOMPARE(window->balanceLabel->text(), before);
        } else {
            const QString prefix = QStringLiteral("Баланс агента: <%1> | Обновлен: <").arg(shown);
            QTRY_VERIFY_WITH_TIMEOUT(window->balanceLabel->text().startsWith(prefix), 20000);
            const QDateTime updated = QDateTime::fromString(window->balanceLabel->text().mid(prefix.size(), 16),
                                                            QStringLiteral("dd.MM.yyyy hh:mm"));
            QVERIFY(updated.isValid());
            QVERIFY(qAbs(updated.secsTo(QDateTime::currentDateTime())) < 120);
        }
        QCOMPARE(dialogs.notices.size(), 0);
    }

    void refreshAsThePeerReceivesIt_data()
    {
        QTest::addColumn<bool>("useInfoBlock");
        QTest::newRow("info block on") << true;
        QTest::newRow("info block off") << false;
    }
    void refreshAsThePeerReceivesIt()
    {
        QFETCH(bool, useInfoBlock);
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, useInfoBlock);
        QVERIFY(window);
        // Local dictionary versions, "news" among them.
        ITavCore* core = window->core;
        for (const char* name : {"providers", "news", "margin"}) {
            if (core->GetDictionaryVersion(QLatin1String(name)).Name.isEmpty())
                QVERIFY(core->AddDictionaryVersion(DictionaryVersion(0, QLatin1String(name), 3)));
        }
        const QString reference = RequestBodies::Reference(core->GetDictionariesVersions(), useInfoBlock);
        QVERIFY(!reference.isEmpty());
        QCOMPARE(reference.contains(QStringLiteral("<news full=\"1\">")), useInfoBlock);
        testPeer.SetHandler(QByteArrayLiteral("/fcgixmld"), [](const peer::Received& request) {
            if (request.decodedText.contains(QStringLiteral("<balance/>"))) {
                return peer::Reply::Envelope(QStringLiteral("<corvane><balance error=\"100\"><value>150000</value>"
                                                            "<overdraft>2550</overdraft></balance></corvane>"));
            }
            return peer::Reply::Envelope(QStringLiteral("<corvane/>"));
        });

        window->findChild<QToolButton*>(QStringLiteral("sendPaymentsToolButton"))->click();
        const int expected = useInfoBlock ? 2 : 1;
        QTRY_COMPARE_WITH_TIMEOUT(testPeer.ReceivedCount(), expected, 20000);
        QStringList texts;
        for (const peer::Received& received : testPeer.ReceivedRequests()) {
            QVERIFY2(received.decoded, qPrintable(received.decodeError));
            QCOMPARE(received.Header("Accept-Encoding"), QByteArrayLiteral("gzip"));
            texts.append(received.decodedText);
        }
        texts.sort();
        QStringList wanted{reference};
        if (useInfoBlock)
            wanted.append(RequestBodies::Balance());
        wanted.sort();
        QCOMPARE(texts, wanted);
        if (useInfoBlock) {
            QTRY_VERIFY_WITH_TIMEOUT(window->balanceLabel->text().startsWith(QStringLiteral("Баланс агента: <1525.50> | Обновлен: <")), 20000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!window->waitBox.isVisible(), 20000);
        QCOMPARE(dialogs.notices.size(), 0);
    }

    // "Обновить данные" during an outage says what stays unsent and when the
    // next try is: at once when the payments still wait out their pause
    // (nothing is sent for them), and when its own send got no answer.
    void refreshDuringAnOutage()
    {
        guitest::TestClock clock;
        Station station(QStringLiteral(TAVCORE_PLUGIN_PATH), QString());
        RecordingDialogs dialogs;
        peer::TestPeer testPeer;
        auto window = Registered(station, dialogs, testPeer, false);
        QVERIFY(window);
        testPeer.SetHandler(QByteArrayLiteral("/fcgixmld"), [](const peer::Received& request) {
            if (request.decodedText.contains(QStringLiteral("<payment>")))
                return peer::Reply::WithFault(peer::Fault::CloseSocket);
            return peer::Reply::Envelope(QStringLiteral("<corvane/>"));
        });
        ITavCore* core = window->core;
        Provider provider;
        provider.ProviderID = 501;
        provider.Name = QStringLiteral("Связь");
        provider.Group = 1;
        provider.PaymentFields = QStringLiteral("Номер счета");
        provider.MinAmount = 100;
        provider.MaxAmount = 1500000;
        QVERIFY(core->UpdateProvider(provider));
        RequestsManager* queue = window->requestsManager;
        const QDateTime now = clock.Now();
        const int id = queue->RegisterPayment(Payment(-1, 0, 501, QStringLiteral("Связь"), 10000, 9850,
                                                      QStringLiteral("9031234567"), -1, 0, now, now, false));
        QVERIFY(id > 0);
        QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
        QCOMPARE(queue->UnansweredSends(id), 1);
        dialogs.notices.clear();

        // Waiting out its pause: told at once.
        window->OnSendPaymentsToolButtonClicked();
        QCOMPARE(dialogs.notices.size(), 1);
        QCOMPARE(dialogs.notices.first().level, 1);
        const QDateTime next = queue->NextSendTry();
        QVERIFY(next.isValid() && next > now);
        QCOMPARE(dialogs.notices.first().text, MainWindow::UnsentText(1, true, next));
        QVERIFY(dialogs.notices.first().text.contains(QStringLiteral("Неотправленных платежей: 1.")));
        QVERIFY(dialogs.notices.first().text.contains(
            QStringLiteral("Следующая попытка отправки — в %1").arg(next.toString(QStringLiteral("hh:mm:ss")))));

        // Due now (the timer not yet come): the press sends it, and tells when
        // its send gets no answer.
        dialogs.notices.clear();
        const int sent = testPeer.ReceivedCount();
        clock.Set(queue->PaymentsToSend().value(id).NextProcessingTime);
        window->OnSendPaymentsToolButtonClicked();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.notices.size(), 1, 20000);
        QVERIFY(testPeer.ReceivedCount() > sent);
        QVERIFY2(dialogs.notices.first().text.startsWith(QStringLiteral("Платежи не отправлены: сервер не ответил")),
                 qPrintable(dialogs.notices.first().text));
        QCOMPARE(queue->UnansweredSends(id), 2);
    }
#endif
};

int RunRealCoreTests(int argc, char** argv)
{
    RealCoreTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realcore.moc"
