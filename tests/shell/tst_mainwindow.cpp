// The main window with stand-ins for the core and wallet plug-ins: start-up,
// first run, initialisation failures, sign-in, rights, workspace, refresh and
// the request queue.
#include <QTest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "applicationsettingswindow.h"
#include "authorizationwidget.h"
#include "encashmentwidget.h"
#include "keyboard.h"
#include "infowidget.h"
#include "itavcore.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "paymentsimportwidget.h"
#include "paymentstablewidget.h"
#include "paymentwindow.h"
#include "printsystem.h"
#include "providerslistwidget.h"
#include "providerstablewidget.h"
#include "requestsmanager.h"
#include "shelltestsupport.h"
#include "statisticswidget.h"

#ifdef KESTRUM_HAVE_TESTPEER
#include <QBuffer>
#include <QImage>
#include <QTreeWidget>

#include "fakereply.h"
#endif

using namespace shelltest;

namespace {

// The first scripted user; SignIn without an index signs in as this one (signedInUserAndRights
// passes 1 for the second).
const QString kAdmin = QStringLiteral("Администратор");

// Day-month-year, the form the expected core and wallet log file names use.
QString Today()
{
    return QDate::currentDate().toString(QStringLiteral("dd-MM-yyyy"));
}

// Scripts the stand-in core the way most tests want it.
void ScriptCore(QObject* core, const QStringList& permissions = {}, const QString& password = QStringLiteral("secret"))
{
    core->setProperty("users", QStringList{kAdmin, QStringLiteral("Кассир")});
    core->setProperty("password", password);
    core->setProperty("permissions", permissions);
    core->setProperty("agent", QStringList{QStringLiteral("ООО Ромашка"), QStringLiteral("7701234567"),
                                           QStringLiteral("+7 495 000-00-00"), QStringLiteral("9-18")});
    core->setProperty("providers", 4);
}

QList<QVariantMap> Sent(QObject* core)
{
    QList<QVariantMap> sent;
    for (const QVariant& entry : core->property("sent").toList())
        sent.append(entry.toMap());
    return sent;
}

// Collects the debug and information lines written while it lives; other
// messages go on to the handler that was in place.
class DebugLines
{
public:
    // The previous handler is kept and put back by the destructor; both it and the lines are
    // static because a Qt message handler is a plain function with no object.
    DebugLines() { previous = qInstallMessageHandler(&DebugLines::Handle); }
    ~DebugLines() { qInstallMessageHandler(previous); }
    static QStringList lines;

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        // Warnings and worse still reach the earlier handler, so real failures are not swallowed.
        if (type == QtDebugMsg || type == QtInfoMsg)
            lines.append(text);
        else if (previous)
            previous(type, context, text);
    }
    static QtMessageHandler previous;
};
QStringList DebugLines::lines;
QtMessageHandler DebugLines::previous = nullptr;

// Number of lines with the prefix; Starting does the matching.
int CountOf(const QStringList& list, const QString& prefix)
{
    return int(Starting(list, prefix).size());
}

#ifdef KESTRUM_HAVE_TESTPEER
// A picture server's finished reply to the request for provider `id`.
class PictureReply : public peer::FakeReply
{
public:
    // The provider id travels only in the URL's "provider" query item, set both as the request and
    // as the reply's own URL.
    PictureReply(const QByteArray& body, int id) : peer::FakeReply(body)
    {
        const QUrl url(QStringLiteral("http://127.0.0.1:6721/image.php?provider=%1").arg(id));
        setRequest(QNetworkRequest(url));
        setUrl(url);
    }
};
#endif

// Direct children only, so a window counts just when the main window made it as its own child.
template <typename T>
int Windows(QWidget* parent)
{
    return int(parent->findChildren<T*>(QString(), Qt::FindDirectChildrenOnly).size());
}

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    // Tests that change the working folder (missingCoreEndsTheProgram) would leave it changed for
    // the next test without this.
    QString originalFolder;

private slots:
    void initTestCase()
    {
        // Either variable would move the data folder or the settings away from each station's own
        // folders.
        qunsetenv("KESTRUM_DATA_DIR");
        qunsetenv("KESTRUM_SETTINGS");
        // Taken once, before any test changes the working folder.
        originalFolder = QDir::currentPath();
    }

    void cleanup()
    {
        // Runs after every test, also after a failed one.
        QDir::setCurrent(originalFolder);
    }

    void firstRunDetection_data()
    {
        // Layout 0 has no data folder; 1 is the folder MakeRegular writes; 2 adds the "firstrun"
        // marker to it.
        QTest::addColumn<int>("layout");  // 0 no folder, 1 folder, 2 folder with marker
        QTest::addColumn<bool>("firstRun");
        QTest::newRow("no data folder") << 0 << true;
        QTest::newRow("data folder without marker") << 1 << false;
        QTest::newRow("data folder with marker") << 2 << true;
    }
    void firstRunDetection()
    {
        QFETCH(int, layout);
        QFETCH(bool, firstRun);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        // A folder without the marker counts as a regular station; rows 0 and 2 are first runs.
        if (layout >= 1)
            QVERIFY(station.MakeRegular());
        // A file in the db folder, to show that a first run with the marker keeps what the folder
        // already holds.
        const QString leftover = station.DataDir() + QStringLiteral("/db/leftover");
        if (layout == 2) {
            QFile marker(station.DataDir() + QStringLiteral("/firstrun"));
            QVERIFY(marker.open(QIODevice::WriteOnly));
            QFile keep(leftover);
            QVERIFY(keep.open(QIODevice::WriteOnly));
        }
        QObject* core = station.Core();
        QVERIFY(core);
        ScriptCore(core);

        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(window->IsFirstRun(), firstRun);
        // The window sets the global g_mainWindow to itself.
        QCOMPARE(g_mainWindow, window.get());
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->GetAuthorizationWidget());
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
        QCOMPARE(window->GetAuthorizationWidget()->IsFirstRun(), firstRun);
        QCOMPARE(window->GetAuthorizationWidget()->windowTitle(), QStringLiteral("Авторизация"));
        // The marker is there after start exactly on a first run: made when the folder is new,
        // left when it was there; accepting the wizard removes it.
        QCOMPARE(QFileInfo::exists(station.DataDir() + QStringLiteral("/firstrun")), firstRun);

        const QStringList calls = Calls(core);
        // The core is started exactly once whichever layout.
        QCOMPARE(CountOf(calls, QStringLiteral("Init ")), 1);
        const QString db = station.DataDir() + QStringLiteral("/db/tavo5");
        const QString log = station.DataDir() + QStringLiteral("/logs/") + Today() + QStringLiteral(".log");
        // A first run logs everything and gives the core no hosts yet.
        const QString init = firstRun
            ? QStringLiteral("Init level=0 file=1 log=%1 db=%2 key=set hosts=").arg(log, db)
            : QStringLiteral("Init level=2 file=1 log=%1 db=%2 key=set hosts=127.0.0.1").arg(log, db);
        QCOMPARE(Starting(calls, QStringLiteral("Init ")).value(0), init);
        // No server keys are loaded on a first run, one load on a regular start.
        QCOMPARE(CountOf(calls, QStringLiteral("LoadKeys")), firstRun ? 0 : 1);
        QCOMPARE(core->property("serverKeySource").toString(),
                 station.ProgramDir() + QStringLiteral("/keys/server_public.pem"));

        // Every layout ends with all of these folders.
        for (const char* folder : {"", "/db", "/keys", "/logs", "/images", "/images/news", "/images/providers"})
            QVERIFY2(QFileInfo(station.DataDir() + QLatin1String(folder)).isDir(), folder);
        // Only checked when the program made the folder itself.
        if (layout == 0)
            QCOMPARE(Mode(station.DataDir()), 0700);
        if (layout == 2)
            QVERIFY(QFileInfo::exists(leftover));
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/config.xml")));
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/devices.config.xml")));
        QCOMPARE(dialogs.notices.size(), 0);
        // A first run has no point number yet, so the title has none.
        QCOMPARE(window->windowTitle(), firstRun ? QStringLiteral("Kestrum, версия: 5.24")
                                                 : QStringLiteral("Kestrum, версия: 5.24. № точки - 4242"));
    }

    void firstRunAcceptedInitialisesCoreOnce()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings(QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2,127.0.0.1")}));
        QObject* core = station.Core();
        // Empty password, so SignIn with an empty string passes.
        ScriptCore(core, {QStringLiteral("Payments=3")}, QString());
        RecordingDialogs dialogs;
        // Stands for the wizard: registers the point and saves the settings.
        dialogs.exec = [](QDialog*) {
            g_mainWindow->settings.PointID = QStringLiteral("5151");
            g_mainWindow->settings.Hosts = 1;
            g_mainWindow->settings.HostList = QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")};
            return g_mainWindow->SaveConfig() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        auto window = station.Start(&dialogs);
        QVERIFY(window->IsFirstRun());
        // The wizard runs after the sign-in, so the checks below see its effect.
        QVERIFY(SignIn(window.get(), QString()));

        QCOMPARE(dialogs.dialogs, QStringList{QStringLiteral("FirstRunWizard")});
        QCOMPARE(dialogs.notices.size(), 0);
        const QStringList calls = Calls(core);
        QCOMPARE(CountOf(calls, QStringLiteral("Init ")), 1);
        QCOMPARE(CountOf(calls, QStringLiteral("LoadKeys ")), 1);
        // The core was started before the wizard chose the group: it gets
        // the chosen hosts once the wizard is accepted.
        QCOMPARE(CountOf(calls, QStringLiteral("SetServerHosts 127.0.0.2,127.0.0.1")), 1);
        // Position of the first Init line, matched by pattern since its text holds paths.
        const qsizetype init = calls.indexOf(QRegularExpression(QStringLiteral("Init .*")));
        QVERIFY(init >= 0);
        QVERIFY(calls.indexOf(QStringLiteral("SetServerHosts 127.0.0.2,127.0.0.1")) > init);
        // The core's single host is the first of the chosen list.
        QCOMPARE(CountOf(calls, QStringLiteral("SetServerHost 127.0.0.2")), 1);
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/firstrun")));
        QCOMPARE(window->windowTitle(), QStringLiteral("Kestrum, версия: 5.24. № точки - 5151"));
        QVERIFY(window->requestsManager);
        QVERIFY(window->WorkspaceReady());
        QCOMPARE(window->currentUser.user.Name, kAdmin);
        QVERIFY(Calls(core, "log").contains(QStringLiteral("0|User {%1} successfuly authorized").arg(kAdmin)));
        // The next start is a regular one.
        QVERIFY(!AppPaths(station.ProgramDir()).IsFirstRun());
    }

    // The wallet, started at level 0 in the first run as the core is, goes
    // on at the level the wizard configured, and with its server group.
    void firstRunLeavesTheWalletAtTheConfiguredLevel()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings(QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}));
        QVERIFY(station.WriteWalletKeys());
        QObject* core = station.Core();
        ScriptCore(core, {QStringLiteral("Payments=3")}, QString());
        QObject* wallet = station.Wallet();
        QVERIFY(wallet);
        RecordingDialogs dialogs;
        dialogs.exec = [](QDialog*) {
            g_mainWindow->settings.PointID = QStringLiteral("5151");
            g_mainWindow->settings.Hosts = 1;
            g_mainWindow->settings.HostList = QStringList{QStringLiteral("127.0.0.2")};
            // The wizard sets logging level 1, which the wallet must get after its level-0 start.
            g_mainWindow->settings.LoggingLevel = 1;
            return g_mainWindow->SaveConfig() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        auto window = station.Start(&dialogs);
        QVERIFY(window->IsFirstRun());
        QVERIFY(SignIn(window.get(), QString()));
        QVERIFY(window->WorkspaceReady());

        const QStringList calls = Calls(wallet);
        // The wallet starts at level 0 once, then gets the level and hosts after it.
        const qsizetype init = calls.indexOf(QRegularExpression(QStringLiteral("Init level=0 .*")));
        QVERIFY2(init >= 0, qPrintable(calls.join(QLatin1Char('\n'))));
        QCOMPARE(Starting(calls, QStringLiteral("Init ")).size(), 1);
        QCOMPARE(Starting(calls, QStringLiteral("SetLogLevel ")), QStringList{QStringLiteral("SetLogLevel 1")});
        QVERIFY(calls.indexOf(QStringLiteral("SetLogLevel 1")) > init);
        QVERIFY(calls.indexOf(QStringLiteral("SetServerHosts 127.0.0.2")) > init);
    }

    void firstRunRejectedEmptiesDataFolder()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.WriteWalletKeys());
        QObject* core = station.Core();
        ScriptCore(core, {}, QString());
        QObject* wallet = station.Wallet();
        QVERIFY(wallet);
        RecordingDialogs dialogs;
        // The wizard is rejected, so the first run is given up.
        dialogs.exec = [](QDialog*) { return int(QDialog::Rejected); };
        auto window = station.Start(&dialogs);
        // The wallet keys are copied into the data folder already at start, before the wizard.
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/keys/kyl_priv.key")));
        QVERIFY(SignIn(window.get(), QString()));

        // Both databases are closed before the folder is emptied.
        QVERIFY(Calls(core).contains(QStringLiteral("CloseDatabase")));
        QVERIFY(Calls(wallet).contains(QStringLiteral("CloseDatabase")));
        // Emptied; the folder itself stays (its owner may have made it).
        QVERIFY(QFileInfo(station.DataDir()).isDir());
        QVERIFY(QDir(station.DataDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        // Only the data folder is emptied; the install settings and the program's own key stay.
        QVERIFY(QFileInfo::exists(station.ProgramDir() + QStringLiteral("/kestrum.ini")));
        QVERIFY(QFileInfo::exists(station.ProgramDir() + QStringLiteral("/keys/kyl_priv.key")));
        // Rejecting counts one quit and leaves no workspace.
        QCOMPARE(station.quits, 1);
        QVERIFY(!window->requestsManager);
        QVERIFY(!window->WorkspaceReady());
    }

    // Each row makes one scripted call fail and lists call prefixes that must then not appear,
    // showing where initialisation stops; point id "0" fails the configuration before the core
    // starts.
    void initCoreFailures_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("pointId");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("notCalled");
        QTest::newRow("configuration without point number")
            << QString() << QStringLiteral("0") << MainWindow::kConfigFailed
            << QStringList{QStringLiteral("Init "), QStringLiteral("LoadKeys"), QStringLiteral("FillProvidersCache")};
        QTest::newRow("core start") << QStringLiteral("Init") << QStringLiteral("4242") << MainWindow::kCoreInitFailed
                                    << QStringList{QStringLiteral("SetServerHost"), QStringLiteral("LoadKeys")};
        QTest::newRow("keys") << QStringLiteral("LoadKeys") << QStringLiteral("4242") << MainWindow::kKeysFailed
                              << QStringList{QStringLiteral("FillProvidersCache")};
        QTest::newRow("dictionaries") << QStringLiteral("FillProvidersCache") << QStringLiteral("4242")
                                      << MainWindow::kDictionariesFailed << QStringList();
        QTest::newRow("nothing fails") << QString() << QStringLiteral("4242") << QString() << QStringList();
    }
    void initCoreFailures()
    {
        QFETCH(QString, failing);
        QFETCH(QString, pointId);
        QFETCH(QString, message);
        QFETCH(QStringList, notCalled);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular(pointId));
        QObject* core = station.Core();
        ScriptCore(core);
        if (!failing.isEmpty())
            core->setProperty("fail", QStringList{failing});

        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        const QStringList calls = Calls(core);
        // An empty message means the row where nothing fails.
        if (message.isEmpty()) {
            QCOMPARE(dialogs.notices.size(), 0);
            QVERIFY(window->AgentLabel());
            QCOMPARE(window->AgentLabel()->text(),
                     QStringLiteral("Агент: ООО Ромашка | ИНН: 7701234567 | Тех. поддержка: +7 495 000-00-00, 9-18"));
            QCOMPARE(window->windowTitle(), QStringLiteral("Kestrum, версия: 5.24. № точки - 4242"));
            QVERIFY(window->printSystem);
            QCOMPARE(window->printSystem->DriversFolder(), station.ProgramDir() + QStringLiteral("/drivers"));
            QVERIFY(Calls(core).contains(QStringLiteral("FillProvidersCache local=0 exclusive=0")));
            // Matches the four providers ScriptCore gives.
            QCOMPARE(window->providersCache.others.size(), 4);
        } else {
            QCOMPARE(dialogs.notices.size(), 1);
            QCOMPARE(dialogs.notices.first().level, 2);
            QCOMPARE(dialogs.notices.first().title, QStringLiteral("Ошибка приложения"));
            QCOMPARE(dialogs.notices.first().text, message);
            // What the initialisation would have set keeps its start value.
            QVERIFY(!window->AgentLabel());
            QVERIFY(!window->printSystem);
            QCOMPARE(window->windowTitle(), QStringLiteral("Kestrum, версия: 5.24"));
        }
        for (const QString& prefix : notCalled)
            QVERIFY2(Starting(calls, prefix).isEmpty(), qPrintable(prefix));
        // Start-up goes on to the sign-in either way.
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
    }

    void missingConfigurationIsRestoredButReported()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        // The data folder exists, so the start is regular; only config.xml is gone.
        QVERIFY(QFile::remove(station.DataDir() + QStringLiteral("/config.xml")));
        ScriptCore(station.Core());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // It is written again, and still reported once.
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kConfigFailed});
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/config.xml")));
    }

    void missingInstallationSettingsStopStartup()
    {
        // No WriteInstallSettings: kestrum.ini is missing.
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // What is missing and where; the program ends.
        const QString settings = station.ProgramDir() + QStringLiteral("/kestrum.ini");
        QCOMPARE(dialogs.Texts(),
                 QStringList{MainWindow::kInstallSettingsFailed.arg(
                     QStringLiteral("нет файла параметров установки %1: скопируйте в него kestrum.ini.example из "
                                    "папки программы и заполните его")
                         .arg(settings))});
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
        QVERIFY(!window->GetAuthorizationWidget());
        // The core is never started.
        QVERIFY(Starting(Calls(core), QStringLiteral("Init ")).isEmpty());
    }

    void dataFolderThatCannotBeMade()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        // A file where the data folder should be.
        QFile blocker(station.DataDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // The message names the cause.
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kDataFolderFailed
                                              + QStringLiteral("\nПричина: на месте папки данных %1 лежит файл.")
                                                    .arg(QFileInfo(station.DataDir()).absoluteFilePath())});
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
        QVERIFY(!window->GetAuthorizationWidget());
        QVERIFY(Starting(Calls(core), QStringLiteral("Init ")).isEmpty());
    }

    // No MakeRegular, so this is a first run; unlike a regular start with a failing Init, it ends
    // instead of going on to the sign-in.
    void firstRunCoreStartFailureStops()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QObject* core = station.Core();
        ScriptCore(core);
        core->setProperty("fail", QStringList{QStringLiteral("Init")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kCoreInitFailed});
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
        QVERIFY(!window->GetAuthorizationWidget());
    }

    void missingCoreEndsTheProgram()
    {
        // An empty core path puts no core into the program folder.
        Station station{QString()};
        QVERIFY(station.WriteInstallSettings());
        // A core library planted in the working folder is never loaded.
        const QString planted = station.Path(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(planted));
        // Linked under both platform names in the working folder, which becomes current below; the
        // test expects neither to be loaded.
        QVERIFY(QFile::link(QStringLiteral(FAKECORE_PLUGIN_PATH), planted + QStringLiteral("/libTavCore.so")));
        QVERIFY(QFile::link(QStringLiteral(FAKECORE_PLUGIN_PATH), planted + QStringLiteral("/TavCore.dll")));
        QVERIFY(QDir::setCurrent(planted));

        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(dialogs.notices.size(), 1);
        QCOMPARE(dialogs.notices.first().level, 2);
        QCOMPARE(dialogs.notices.first().text,
                 QStringLiteral("Критическая ошибка при загрузке ядра приложения, обратитесь в службу технической поддержки"));
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
        // No core object, no sign-in, no data folder made: the core is looked for before the data
        // folder is created.
        QVERIFY(!window->core);
        QVERIFY(!window->GetAuthorizationWidget());
        QVERIFY(!QFileInfo::exists(station.DataDir()));
    }

    void libraryWithoutTheInterfaceIsNoCore()
    {
        // The wallet stand-in is a plug-in, but not a core.
        Station station{QString()};
        // The wallet plug-in under the core's file name: it loads but lacks the core interface.
        QVERIFY(QFile::link(QStringLiteral(FAKEWALLET_PLUGIN_PATH), station.ProgramDir() + QStringLiteral("/libTavCore.so")));
        QVERIFY(station.WriteInstallSettings());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kCoreLoadFailed});
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
    }

    void missingWalletGoesOn()
    {
        // Empty wallet path: only the core plug-in is there.
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH), QString());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(dialogs.notices.size(), 1);
        QCOMPARE(dialogs.notices.first().level, 2);
        QCOMPARE(dialogs.notices.first().text, QStringLiteral("Ошибка при загрузке плагина для работы с кошельком Kyl"));
        // No wallet and no wallet windows, while the sign-in still shows.
        QVERIFY(!window->wallet);
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
        QVERIFY(!window->GetKylAuthWindow());
        QVERIFY(!window->GetKylMainWindow());

        // The one message above came first; now the sign-in works normally.
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QVERIFY(window->WorkspaceReady());
        dialogs.notices.clear();
        // After the sign-in the wallet button only reports that the plug-in is missing.
        window->findChild<QToolButton*>(QStringLiteral("kylToolButton"))->click();
        QCOMPARE(dialogs.Texts(), QStringList{QStringLiteral("Плагин не загружен, работа с кошельком Kyl невозможна")});
        QCOMPARE(dialogs.notices.first().level, 2);
    }

    // The start shows the sign-in window with the core up to its keys; the
    // core's dictionaries and devices and the wallet follow, each in a turn
    // of its own after it, so none holds the window long. A sign-in that
    // comes sooner finishes them first.
    void startInTurns_data()
    {
        QTest::addColumn<bool>("signInAtOnce");
        QTest::newRow("turns run") << false;
        QTest::newRow("signed in before them") << true;
    }
    void startInTurns()
    {
        QFETCH(bool, signInAtOnce);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(station.WriteWalletKeys());
        QObject* core = station.Core();
        ScriptCore(core);
        QObject* wallet = station.Wallet();
        QVERIFY(wallet);
        RecordingDialogs dialogs;
        // Built from Options directly, so the checks below see the window as its constructor left
        // it.
        auto window = std::make_unique<MainWindow>(station.Options(&dialogs));
        QVERIFY(window->GetAuthorizationWidget()->isVisible());
        // The keys are loaded before the window shows; the dictionaries and the wallet are not
        // yet.
        QCOMPARE(CountOf(Calls(core), QStringLiteral("LoadKeys")), 1);
        QVERIFY(!window->StartFinished());
        QVERIFY(Starting(Calls(core), QStringLiteral("FillProvidersCache")).isEmpty());
        QVERIFY(!window->wallet);
        QVERIFY(!window->GetKylAuthWindow());
        if (signInAtOnce) {
            QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        } else {
            // One step a turn: the dictionaries, the wallet, its two windows.
            QCoreApplication::sendPostedEvents();
            QTRY_VERIFY(Calls(core).contains(QStringLiteral("FillProvidersCache local=0 exclusive=0")));
            QTRY_VERIFY(window->StartFinished());
        }
        QVERIFY(window->StartFinished());
        // One dictionaries read either way: the queued turns do not repeat steps the sign-in
        // already finished.
        QCOMPARE(CountOf(Calls(core), QStringLiteral("FillProvidersCache local=0 exclusive=0")), 1);
        QVERIFY(window->AgentLabel());
        QVERIFY(window->printSystem);
        QVERIFY(window->wallet);
        QCOMPARE(Starting(Calls(wallet), QStringLiteral("Init ")).size(), 1);
        QVERIFY(window->GetKylAuthWindow());
        QVERIFY(window->GetKylMainWindow());
        QCOMPARE(dialogs.notices.size(), 0);
        if (signInAtOnce)
            QVERIFY(window->WorkspaceReady());
    }

    void walletInitialisation_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("provisioned");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("windows");
        // Keys provisioned and nothing failing: no box, wallet windows made.
        QTest::newRow("all well") << QString() << true << QStringList() << true;
        QTest::newRow("wallet start fails") << QStringLiteral("Init") << true
                                            << QStringList{MainWindow::kWalletInitFailed} << false;
        // A key failure is reported, but the windows are still made, since the wallet started.
        QTest::newRow("wallet keys fail") << QStringLiteral("LoadKeys") << true
                                          << QStringList{MainWindow::kWalletKeysFailed} << true;
        // Without any wallet key file the wallet is not started at all: see walletNotSetUp.
    }
    void walletInitialisation()
    {
        QFETCH(QString, failing);
        QFETCH(bool, provisioned);
        QFETCH(QStringList, messages);
        QFETCH(bool, windows);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        if (provisioned)
            QVERIFY(station.WriteWalletKeys());
        QObject* core = station.Core();
        ScriptCore(core);
        QObject* wallet = station.Wallet();
        QVERIFY(wallet);
        if (!failing.isEmpty())
            wallet->setProperty("fail", QStringList{failing});

        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(dialogs.Texts(), messages);
        QVERIFY(window->wallet);

        const QString keys = station.DataDir() + QStringLiteral("/keys/");
        const QStringList log = Calls(core, "log");
        // 1 when provisioned keys were copied, 0 otherwise.
        QVERIFY(log.contains(QStringLiteral("0|Kyl private key copied: %1").arg(provisioned ? 1 : 0)));
        QVERIFY(log.contains(QStringLiteral("0|Kyl public key copied: %1").arg(provisioned ? 1 : 0)));
        if (provisioned) {
            // The copies are the owner's only, whatever the originals were.
            QCOMPARE(Mode(keys + QStringLiteral("kyl_priv.key")), 0600);
            QCOMPARE(Mode(keys + QStringLiteral("kyl_pub.pem")), 0600);
            QFile copied(keys + QStringLiteral("kyl_priv.key"));
            QVERIFY(copied.open(QIODevice::ReadOnly));
            QCOMPARE(copied.readAll(), QByteArrayLiteral("wallet private key\n"));
        } else {
            QVERIFY(!QFileInfo::exists(keys + QStringLiteral("kyl_priv.key")));
        }

        const QStringList calls = Calls(wallet);
        // The only wallet start line: level 2 of a regular station, its log and database in the
        // data folder, hosts of group 0.
        QCOMPARE(Starting(calls, QStringLiteral("Init ")),
                 QStringList{QStringLiteral("Init level=2 log=%1/logs/kyl_%2.log db=%1/db/kyl hosts=127.0.0.1 point=11 "
                                            "pass=set dbkey=set")
                                 .arg(station.DataDir(), Today())});
        // Logged whenever the wallet's Init succeeds.
        QCOMPARE(log.contains(QStringLiteral("0|Kyl plugin inited: 1")), failing != QLatin1String("Init"));
        QCOMPARE(bool(window->GetKylAuthWindow()), windows);
        QCOMPARE(bool(window->GetKylMainWindow()), windows);
        if (windows) {
            // Keys are loaded from the data folder copies.
            QCOMPARE(Starting(calls, QStringLiteral("LoadKeys ")),
                     QStringList{QStringLiteral("LoadKeys %1kyl_priv.key %1kyl_pub.pem").arg(keys)});
            QCOMPARE(window->GetKylAuthWindow()->windowTitle(), QStringLiteral("Авторизация пользователя Kyl"));
            const QStringList connections = Starting(calls, QStringLiteral("Connect"));
            // Eight scanner hookups, each given as signal name then the SLOT-macro form with its
            // leading 1, all reported "ok".
            QCOMPARE(connections,
                     (QStringList{QStringLiteral("ConnectScanError 1ScanErrorOccured() ok"),
                                  QStringLiteral("ConnectLog 1ScannerLoggingNeeded(LogEntry) ok"),
                                  QStringLiteral("ConnectIdentifyTemplate 1OnIdentifyTemplateReceived(QByteArray) ok"),
                                  QStringLiteral("ConnectEnrollTemplate 1OnEnrollTemplateReceived(QByteArray) ok"),
                                  QStringLiteral("ConnectFirstFingerTouchRequested 1OnFirstFingerTouchRequested() ok"),
                                  QStringLiteral("ConnectAnotherFingerTouchRequested 1OnAnotherFingerTouchRequested() ok"),
                                  QStringLiteral("ConnectRemoveFingerRequested 1OnRemoveFingerRequested() ok"),
                                  QStringLiteral("ConnectFingerprintBitmapReceived 1OnFingerprintBitmapReceived() ok")}));
        } else {
            QVERIFY(Starting(calls, QStringLiteral("LoadKeys")).isEmpty());
            QVERIFY(Starting(calls, QStringLiteral("Connect")).isEmpty());
        }
        QVERIFY(window->GetAuthorizationWidget()->isVisible());

        // The wallet button after sign-in.
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        dialogs.notices.clear();
        // A scanner failure at the button's click: with windows it is reported and the wallet
        // sign-in is still shown; without them only the missing plug-in is reported.
        wallet->setProperty("fail", QStringList{QStringLiteral("InitScanner")});
        window->findChild<QToolButton*>(QStringLiteral("kylToolButton"))->click();
        if (windows) {
            QCOMPARE(dialogs.Texts(), QStringList{QStringLiteral("Ошибка при инициализации сканера отпечатков пальцев, "
                                                                 "работа с соответствующими функциями будет невозможна")});
            QVERIFY(window->GetKylAuthWindow()->isVisible());
        } else {
            QCOMPARE(dialogs.Texts(), QStringList{QStringLiteral("Плагин не загружен, работа с кошельком Kyl невозможна")});
        }
    }

    // No WriteWalletKeys here, unlike walletInitialisation.
    void walletNotSetUp()
    {
        // A site that has not provisioned the wallet: no wallet key file beside
        // the program nor in the data folder.
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        QObject* wallet = station.Wallet();
        QVERIFY(wallet);

        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // No box at start, and the wallet is neither initialised nor given windows.
        QCOMPARE(dialogs.Texts(), QStringList());
        QVERIFY(window->wallet);
        // The plug-in is loaded but neither started nor given keys.
        QVERIFY(Starting(Calls(wallet), QStringLiteral("Init ")).isEmpty());
        QVERIFY(Starting(Calls(wallet), QStringLiteral("LoadKeys")).isEmpty());
        QVERIFY(!window->GetKylAuthWindow());
        QVERIFY(!window->GetKylMainWindow());
        // One log line says why.
        const QStringList why = Starting(Calls(core, "log"), QStringLiteral("1|Kyl wallet is not set up"));
        QCOMPARE(why.size(), 1);
        // The log line names the missing key file.
        QVERIFY2(why.first().contains(QStringLiteral("kyl_priv.key")), qPrintable(why.first()));

        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QVERIFY(window->WorkspaceReady());
        auto* button = window->findChild<QToolButton*>(QStringLiteral("kylToolButton"));
        QVERIFY(button);
        // The button is disabled and its tooltip says why.
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->toolTip(), MainWindow::kWalletNotSetUp);
        QCOMPARE(button->toolTip(), QStringLiteral("Кошелек Kyl не настроен на этом рабочем месте: нет ключей кошелька"));
        // The operator's click on it does nothing, and shows no box.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(dialogs.Texts(), QStringList());
        QVERIFY(Starting(Calls(wallet), QStringLiteral("InitScanner")).isEmpty());
        // The other tool buttons work as before.
        QVERIFY(window->findChild<QToolButton*>(QStringLiteral("settingsToolButton"))->isEnabled());
    }

    void walletFirstRunAndExistingKeys()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.WriteWalletKeys());
        // A first run whose data folder already holds the wallet's private key.
        QVERIFY(QDir().mkpath(station.DataDir() + QStringLiteral("/keys")));
        QFile marker(station.DataDir() + QStringLiteral("/firstrun"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        QFile existing(station.DataDir() + QStringLiteral("/keys/kyl_priv.key"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("already here");
        existing.close();
        QObject* core = station.Core();
        ScriptCore(core);
        QObject* wallet = station.Wallet();
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(window->IsFirstRun());
        // The wallet is started once at level 0, as on any first run.
        QCOMPARE(Starting(Calls(wallet), QStringLiteral("Init level=0 ")).size(), 1);
        QVERIFY(existing.open(QIODevice::ReadOnly));
        // The existing private key is not overwritten.
        QCOMPARE(existing.readAll(), QByteArrayLiteral("already here"));
        const QStringList log = Calls(core, "log");
        // No private-key line at all, while the public key, absent, is copied.
        QVERIFY(Starting(log, QStringLiteral("0|Kyl private key copied")).isEmpty());
        QVERIFY(log.contains(QStringLiteral("0|Kyl public key copied: 1")));
    }

    void signInOutcomes()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core, {QStringLiteral("Payments=3")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // Shown, so the lockout below can be seen hiding it.
        window->show();

        // The empty password is refused without counting as a wrong one: after the two wrong ones
        // below the count is 2.
        QVERIFY(SignIn(window.get(), QString()));
        QCOMPARE(dialogs.Texts(), QStringList{QStringLiteral("Использование пустого пароля запрещено")});
        QVERIFY(SignIn(window.get(), QStringLiteral("wrong")));
        QVERIFY(SignIn(window.get(), QStringLiteral("wrong again")));
        QCOMPARE(window->GetAuthorizationWidget()->WrongPasswords(), 2);
        QVERIFY(window->isVisible());
        // The third wrong password gives only the limit message: notices are empty-password,
        // wrong, wrong, limit, four in all.
        QVERIFY(SignIn(window.get(), QStringLiteral("still wrong")));
        QCOMPARE(dialogs.notices.size(), 4);
        QCOMPARE(dialogs.notices.at(1).text, QStringLiteral("Пароль указан неверно"));
        QCOMPARE(dialogs.notices.at(1).title, QStringLiteral("Предупреждение"));
        QCOMPARE(dialogs.notices.at(3).text, QStringLiteral("Превышено допустимое количество попыток ввода пароля"));
        QCOMPARE(dialogs.notices.at(3).title, QStringLiteral("Ошибка"));
        QCOMPARE(dialogs.notices.at(3).level, 2);
        QVERIFY(Calls(core, "log").contains(QStringLiteral("2|User authorization failed, wrong password entered 3 times")));
        // The lockout hides the window and leaves no workspace.
        QVERIFY(!window->isVisible());
        QVERIFY(!window->WorkspaceReady());
        // Closing the finished sign-in reports nothing more.
        QVERIFY(Starting(Calls(core, "log"), QStringLiteral("0|Authorization was cancelled")).isEmpty());
    }

    void signInCancelled()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        window->show();
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        // Counts the cancellation signal, to show it comes once.
        QSignalSpy cancelled(signIn, &AuthorizationWidget::OnAuthorizationCancelled);
        signIn->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        QCOMPARE(cancelled.size(), 1);
        // Rejecting after the cancel button does not signal or log a second time.
        signIn->reject();
        QCOMPARE(cancelled.size(), 1);
        QCOMPARE(Starting(Calls(core, "log"), QStringLiteral("0|Authorization was cancelled by user")).size(), 1);
        QVERIFY(!window->isVisible());
        QVERIFY(!window->WorkspaceReady());
    }

    void signedInUserAndRights()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        // Payments appears twice, 3 then 0; all three lines are kept and HasPermission still
        // answers 3.
        ScriptCore(core, {QStringLiteral("Payments=3"), QStringLiteral("Settings=2"), QStringLiteral("Payments=0")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // The last argument picks the second user.
        QVERIFY(SignIn(window.get(), QStringLiteral("secret"), 1));
        QCOMPARE(window->currentUser.user.Name, QStringLiteral("Кассир"));
        QCOMPARE(window->currentUser.role.ID, 3);
        QCOMPARE(window->currentUser.permissions.size(), 3);
        QCOMPARE(window->HasPermission(QStringLiteral("Payments")), 3);
        QCOMPARE(window->HasPermission(QStringLiteral("Settings")), 2);
        QCOMPARE(window->HasPermission(QStringLiteral("Balance")), 0);
        // The user's role is looked up, and its id, 3, is used to ask for the permissions.
        QVERIFY(Calls(core).contains(QStringLiteral("GetUserRole 7")));
        QVERIFY(Calls(core).contains(QStringLiteral("GetPermissions 3")));
    }

    void workspace()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        // A site with the wallet set up (see walletNotSetUp for one without).
        QVERIFY(station.WriteWalletKeys());
        QObject* core = station.Core();
        ScriptCore(core, {QStringLiteral("Payments=3")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // No tool buttons before the sign-in.
        QVERIFY(window->ToolButtons().isEmpty());
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QVERIFY(window->WorkspaceReady());

        const QList<QToolButton*> buttons = window->ToolButtons();
        QStringList tips;
        for (QToolButton* button : buttons)
            tips.append(button->toolTip());
        // Tooltips in tool-bar order, each with its key.
        QCOMPARE(tips, (QStringList{QStringLiteral("Обновить данные (F5)"), QStringLiteral("Настройки (F6)"),
                                    QStringLiteral("Статистика (F7)"), QStringLiteral("Инкассация (F8)"),
                                    QStringLiteral("Импорт платежей (F9)"),
                                    QStringLiteral("Проверка связи с сервером (F11)"),
                                    QStringLiteral("Кошелек Kyl (F12)"), QStringLiteral("Выход (Ctrl+Q)")}));
        // The wallet button is the seventh.
        QCOMPARE(buttons.at(6)->objectName(), QStringLiteral("kylToolButton"));
        for (QToolButton* button : buttons)
            QVERIFY(!button->icon().isNull());
        QVERIFY(window->balanceLabel);
        QCOMPARE(window->balanceLabel->text(), QStringLiteral("Баланс агента: нет данных"));
        // No "Balance" right: the label is kept, but hidden.
        QVERIFY(!BalanceShown(window.get()));
        QVERIFY(window->infoWidget);
        QVERIFY(window->PaymentsTable());
        QCOMPARE(window->dockWidgetArea(window->PaymentsTable()), Qt::BottomDockWidgetArea);
        QCOMPARE(window->dockWidgetArea(window->infoWidget), Qt::RightDockWidgetArea);
        // The tree and the grid are filled in turns of their own after the
        // sign-in's.
        QTRY_VERIFY(Calls(core).contains(QStringLiteral("FillProvidersCache local=0 exclusive=1")));
        QVERIFY(!window->windowIcon().isNull());
    }

    // The sign-in fills the "Быстрый платеж" tree and the grid with the
    // providers read at the start, each in a turn of its own after the
    // sign-in's; a dictionaries update then reads them again for the tree.
    void providersFilledAfterSignIn()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        core->setProperty("providers", 6);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QVERIFY(window->WorkspaceReady());
        auto* list = window->findChild<ProvidersListWidget*>();
        QVERIFY(list);
        // One "group/provider" line per provider, in tree order.
        const auto rows = [list]() {
            QStringList texts;
            for (int i = 0; i < list->Tree()->topLevelItemCount(); ++i) {
                QTreeWidgetItem* group = list->Tree()->topLevelItem(i);
                for (int j = 0; j < group->childCount(); ++j)
                    texts.append(group->text(0) + QLatin1Char('/') + group->child(j)->text(0));
            }
            return texts;
        };
        // Provider i lands in group i mod 3 plus 1: provider 1 in group 2, provider 3 in group 1.
        const QStringList six{QStringLiteral("Group 2/Provider 1"), QStringLiteral("Group 3/Provider 2"),
                              QStringLiteral("Group 1/Provider 3"), QStringLiteral("Group 2/Provider 4"),
                              QStringLiteral("Group 3/Provider 5"), QStringLiteral("Group 1/Provider 6")};
        // QTRY because the tree is filled in a later turn.
        QTRY_COMPARE(rows(), six);
        QTRY_VERIFY(Calls(core).contains(QStringLiteral("FillProvidersCache local=0 exclusive=1")));
        // Read once at the start for the tree, once for the grid.
        QCOMPARE(CountOf(Calls(core), QStringLiteral("FillProvidersCache")), 2);
        // Later turns must not change the tree again.
        QTest::qWait(20);
        QCOMPARE(rows(), six);

        // Seven providers now; provider 7 falls in group 2 (7 mod 3 plus 1).
        core->setProperty("providers", 7);
        emit window->requestsManager->OnDictionariesUpdated();
        // The update rebuilds the tree at once, without a turn of the event loop.
        QCOMPARE(rows(), six + QStringList{QStringLiteral("Group 2/Provider 7")});
    }

    void balanceLabelShownWithRight()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        // The second argument turns the info block off.
        QVERIFY(station.MakeRegular(QStringLiteral("4242"), false));
        // A Balance right shows the label.
        ScriptCore(station.Core(), {QStringLiteral("Balance=2")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QVERIFY(BalanceShown(window.get()));
        // Without the info block the dock exists but is neither docked nor shown.
        QVERIFY(window->infoWidget);
        QCOMPARE(window->dockWidgetArea(window->infoWidget), Qt::NoDockWidgetArea);
        QVERIFY(!window->infoWidget->isVisibleTo(window.get()));
    }

    void toolButtonRights_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("permissions");
        QTest::addColumn<bool>("refused");
        // A button is refused when its right is 0 or absent; a read right (2) is enough to open;
        // import and connection check need no right.
        QTest::newRow("settings, none") << "settingsToolButton" << QStringList{"Settings=0"} << true;
        QTest::newRow("settings, read") << "settingsToolButton" << QStringList{"Settings=2"} << false;
        QTest::newRow("settings, full") << "settingsToolButton" << QStringList{"Settings=3"} << false;
        QTest::newRow("statistics, none") << "statisticsToolButton" << QStringList{"Payments=3"} << true;
        QTest::newRow("statistics, read") << "statisticsToolButton" << QStringList{"Statistics=2"} << false;
        QTest::newRow("encashment, none") << "encashToolButton" << QStringList{"Encashment=0"} << true;
        QTest::newRow("encashment, full") << "encashToolButton" << QStringList{"Encashment=3"} << false;
        QTest::newRow("import asks for no right") << "importPaymentsToolButton" << QStringList() << false;
        QTest::newRow("refresh, none") << "sendPaymentsToolButton" << QStringList{"Settings=3"} << true;
        QTest::newRow("refresh, full") << "sendPaymentsToolButton" << QStringList{"Payments=3"} << false;
        QTest::newRow("connection check asks for no right") << "checkConnectionToolButton" << QStringList() << false;
    }
    void toolButtonRights()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, permissions);
        QFETCH(bool, refused);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core, permissions);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        // The statistics message queued at sign-in leaves first.
        window->requestsManager->OnRequestsProcessingNeeded();
        dialogs.notices.clear();
        // Cleared so only the button's own request is seen.
        core->setProperty("sent", QVariantList());

        auto* tool = window->findChild<QToolButton*>(button);
        QVERIFY(tool);
        // Counted before the click, so a refused click is shown to add no window.
        const int settingsBefore = Windows<ApplicationSettingsWindow>(window.get());
        tool->click();
        if (refused) {
            QCOMPARE(dialogs.notices.size(), 1);
            QCOMPARE(dialogs.notices.first().level, 1);
            QCOMPARE(dialogs.notices.first().text, QStringLiteral("У Вас отсутствуют права доступа к данной операции"));
            // A refused command shows no wait box and sends nothing.
            QVERIFY(!window->waitBox.isVisible());
            QCOMPARE(Windows<ApplicationSettingsWindow>(window.get()), settingsBefore);
            QCOMPARE(Windows<StatisticsWidget>(window.get()), 0);
            QCOMPARE(Windows<EncashmentWidget>(window.get()), 0);
            QVERIFY(Sent(core).isEmpty());
            return;
        }
        QCOMPARE(dialogs.notices.size(), 0);
        if (button == QLatin1String("settingsToolButton")) {
            auto* settings = window->findChild<ApplicationSettingsWindow*>();
            QVERIFY(settings);
            QVERIFY(settings->isVisible());
            // Opened as a tool window.
            QCOMPARE(settings->windowType(), Qt::Tool);
            // A new window on every click.
            tool->click();
            // The second click adds a second settings window instead of raising the first.
            QCOMPARE(Windows<ApplicationSettingsWindow>(window.get()), 2);
        } else if (button == QLatin1String("statisticsToolButton")) {
            auto* statistics = window->findChild<StatisticsWidget*>();
            QVERIFY(statistics && statistics->isVisible());
            QCOMPARE(statistics->windowTitle(), QStringLiteral("Отчет по платежам"));
            QCOMPARE(statistics->windowType(), Qt::Window);
        } else if (button == QLatin1String("encashToolButton")) {
            auto* encashment = window->findChild<EncashmentWidget*>();
            QVERIFY(encashment && encashment->isVisible());
            QCOMPARE(encashment->windowTitle(), QStringLiteral("Инкассация платежной точки 4242"));
        } else if (button == QLatin1String("importPaymentsToolButton")) {
            auto* import = window->findChild<PaymentsImportWidget*>();
            QVERIFY(import && import->isVisible());
            QCOMPARE(import->windowTitle(), QStringLiteral("Импорт платежей из CSV-файла"));
            QCOMPARE(import->windowType(), Qt::Window);
        } else if (button == QLatin1String("sendPaymentsToolButton")) {
            QVERIFY(window->waitBox.isVisible());
            QCOMPARE(window->waitBox.windowTitle(), QStringLiteral("Ожидание"));
            QCOMPARE(window->waitBox.text(), QStringLiteral("Обмен данными с сервером..."));
        } else if (button == QLatin1String("checkConnectionToolButton")) {
            QVERIFY(window->waitBox.isVisible());
            QCOMPARE(window->waitBox.text(), QStringLiteral("Идет установка связи с сервером..."));
            // One request, answered to the window's connection-check slot, its body a statistics
            // message with the program version.
            const QList<QVariantMap> sent = Sent(core);
            QCOMPARE(sent.size(), 1);
            QCOMPARE(sent.first().value("member").toString(), QStringLiteral("1OnCheckConnectionResponseReceived()"));
            QVERIFY(sent.first().value("body").toString().startsWith(QStringLiteral("<corvane><statistics><stat><ver>5.24")));
            // The counts come from the database's count, not from the payments' rows.
            QVERIFY(Calls(core).contains(QStringLiteral("CountPayments")));
            QVERIFY(!Calls(core).contains(QStringLiteral("GetPayments -1")));
        }
        // Closed so a shown wait box does not outlive the test.
        window->waitBox.close();
    }

    // The report, encashment and import windows: one at a time (asked for
    // again, the open one comes to the front), deleted when closed, so what
    // they hold is given back; asked for after that, a new one.
    void keptWindows_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("type");
        QTest::newRow("statistics") << "statisticsToolButton" << "StatisticsWidget";
        QTest::newRow("encashment") << "encashToolButton" << "EncashmentWidget";
        QTest::newRow("import") << "importPaymentsToolButton" << "PaymentsImportWidget";
    }
    void keptWindows()
    {
        QFETCH(QString, button);
        QFETCH(QString, type);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core(), {QStringLiteral("Statistics=3"), QStringLiteral("Encashment=3")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        // Direct children whose class inherits the row's type, by name.
        auto open = [&]() {
            QList<QWidget*> found;
            for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (child->inherits(qPrintable(type)))
                    found.append(child);
            }
            return found;
        };
        auto* tool = window->findChild<QToolButton*>(button);
        QVERIFY(tool);
        tool->click();
        QCOMPARE(open().size(), 1);
        QPointer<QWidget> first = open().first();
        QVERIFY(first->isVisible());
        // A second click brings the open window forward without a new one.
        tool->click();
        QCOMPARE(open().size(), 1);
        QCOMPARE(open().first(), first.data());
        QVERIFY(first->close());
        // QTRY because the closed window is deleted in a later turn.
        QTRY_VERIFY(!first);
        QCOMPARE(open().size(), 0);
        tool->click();
        QCOMPARE(open().size(), 1);
        QPointer<QWidget> second = open().first();
        QVERIFY(second->isVisible());
        // Closed and asked for again before the event loop runs: the same
        // window stays, shown.
        QVERIFY(second->close());
        tool->click();
        QTest::qWait(50);
        QVERIFY(second);
        QVERIFY(second->isVisible());
        QCOMPARE(open().size(), 1);
        QCOMPARE(dialogs.notices.size(), 0);
    }

    void settingsWindowTabsFollowRights_data()
    {
        QTest::addColumn<QStringList>("permissions");
        QTest::addColumn<bool>("console");
        QTest::addColumn<QStringList>("tabs");
        QTest::addColumn<bool>("settingsEnabled");
        QTest::addColumn<bool>("printingEnabled");
        // All six tabs; the console marker adds consoleTab at the end; with no Printing right the
        // last two go; read rights keep the tabs but disable them.
        const QStringList all{"processingSettingsTab", "dataAndCryptographyTab", "usersRolesTab",
                              "usersManagementTab", "printSettingsTab", "iskraSettingsTab"};
        QTest::newRow("full, no console") << QStringList{"Settings=3", "Printing=3"} << false << all << true << true;
        QTest::newRow("full, console marker")
            << QStringList{"Settings=3", "Printing=3"} << true << (QStringList(all) << "consoleTab") << true << true;
        QTest::newRow("printing none") << QStringList{"Settings=3"} << false << all.mid(0, 4) << true << true;
        QTest::newRow("read only") << QStringList{"Settings=2", "Printing=2"} << false << all << false << false;
    }
    void settingsWindowTabsFollowRights()
    {
        QFETCH(QStringList, permissions);
        QFETCH(bool, console);
        QFETCH(QStringList, tabs);
        QFETCH(bool, settingsEnabled);
        QFETCH(bool, printingEnabled);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        if (console) {
            // The marker file in the data folder makes the console tab appear.
            QFile marker(station.DataDir() + QStringLiteral("/console"));
            QVERIFY(marker.open(QIODevice::WriteOnly));
        }
        ScriptCore(station.Core(), permissions);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        window->findChild<QToolButton*>(QStringLiteral("settingsToolButton"))->click();
        auto* settings = window->findChild<ApplicationSettingsWindow*>();
        QVERIFY(settings);
        QStringList shown;
        // Tab pages in order, by object name.
        for (int i = 0; i < settings->count(); ++i)
            shown.append(settings->widget(i)->objectName());
        QCOMPARE(shown, tabs);
        QCOMPARE(settings->processingSettingsTab->isEnabled(), settingsEnabled);
        QCOMPARE(settings->printSettingsTab->isEnabled(), printingEnabled);
    }

    void paymentWindow()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core(), {QStringLiteral("Payments=2")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        dialogs.notices.clear();

        // Without money the warning comes at level 1, but the window still opens.
        window->hasMoney = false;
        DebugLines::lines.clear();
        // Made after clearing the lines, and kept to the end of the test, so every debug or info
        // line from the two opens is caught.
        const auto debugLines = std::make_unique<DebugLines>();
        window->ShowPaymentWindow(5);
        QCOMPARE(dialogs.Texts(), QStringList{QStringLiteral("На балансе агента недостаточно средств для приема платежей")});
        QCOMPARE(dialogs.notices.first().level, 1);
        PaymentWindow* payment = window->paymentWindow;
        QVERIFY(payment);
        QVERIFY(payment->isVisible());
        QCOMPARE(payment->windowTitle(), QStringLiteral("Новый платеж - Provider 5"));
        QCOMPARE(payment->CurrentProvider().ProviderID, 5);

        window->hasMoney = true;
        window->ShowPaymentWindow(9);
        // The same window is reused for another provider.
        QCOMPARE(window->paymentWindow, payment);
        QCOMPARE(payment->windowTitle(), QStringLiteral("Новый платеж - Provider 9"));
        QCOMPARE(payment->CurrentProvider().ProviderID, 9);
        // No new warning once there is money.
        QCOMPARE(dialogs.notices.size(), 1);
        // Nothing on standard error in normal use.
        QCOMPARE(DebugLines::lines, QStringList());
    }

    // Another program holds the store's file as a provider is chosen: the
    // provider and its rates are not read, and the window is not offered on
    // them; the operator is told why at once. Once the file is free it opens.
    void paymentWindowNotOfferedWhileFileHeld()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core(), {QStringLiteral("Payments=2")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        dialogs.notices.clear();

        station.Core()->setProperty("held", true);
        window->ShowPaymentWindow(5);
        // The general failure text carries the rates reason, at level 2.
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kPaymentWindowNotOpened.arg(PaymentWindow::kRatesHeld)});
        QCOMPARE(dialogs.notices.first().level, 2);
        // Either no window was made or it is hidden.
        QVERIFY(!window->paymentWindow || !window->paymentWindow->isVisible());

        // Freed, the same provider opens without a new box.
        station.Core()->setProperty("held", false);
        window->ShowPaymentWindow(5);
        QVERIFY(window->paymentWindow && window->paymentWindow->isVisible());
        QCOMPARE(dialogs.notices.size(), 1);
    }

    // The self-update waits while any window with work in hand is shown: a
    // payment, the settings, the encashment, the wallet's payment window, a
    // signed-in customer's wallet cabinet.
    void operatorAtWorkHoldsTheUpdate()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(station.WriteWalletKeys());
        ScriptCore(station.Core(), {QStringLiteral("Payments=2"), QStringLiteral("Settings=2"),
                                    QStringLiteral("Encashment=3")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        // OperatorAtWork is static and looks at whatever windows are shown.
        QVERIFY(!MainWindow::OperatorAtWork());

        window->ShowPaymentWindow(5);
        QVERIFY(window->paymentWindow && window->paymentWindow->isVisible());
        QVERIFY(MainWindow::OperatorAtWork());
        // Hidden, no longer counted.
        window->paymentWindow->hide();
        QVERIFY(!MainWindow::OperatorAtWork());

        window->findChild<QToolButton*>(QStringLiteral("settingsToolButton"))->click();
        auto* settings = window->findChild<ApplicationSettingsWindow*>();
        QVERIFY(settings && settings->isVisible());
        QVERIFY(MainWindow::OperatorAtWork());
        settings->close();
        // QTRY with a long wait because a closed settings window goes away in a later turn.
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow::OperatorAtWork(), 10000);

        window->findChild<QToolButton*>(QStringLiteral("encashToolButton"))->click();
        auto* encashment = window->findChild<EncashmentWidget*>();
        QVERIFY(encashment && encashment->isVisible());
        QVERIFY(MainWindow::OperatorAtWork());
        encashment->close();
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow::OperatorAtWork(), 10000);

        // The wallet's payment window, with an amount typed in.
        auto* walletPayment = new KylPaymentWindow(window.get());
        // Deleted on close, like the tool bar's windows.
        walletPayment->setAttribute(Qt::WA_DeleteOnClose);
        walletPayment->show();
        QVERIFY(MainWindow::OperatorAtWork());
        walletPayment->close();
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow::OperatorAtWork(), 10000);

        // The wallet's cabinet of a customer signed in, no payment window open.
        KylMainWindow* cabinet = window->GetKylMainWindow();
        QVERIFY(cabinet);
        // A signed-in customer is given by writing the session directly.
        AuthResponse session;
        session.error = 100;
        session.authKind = 2;
        session.login = QStringLiteral("9001234567");
        session.sid = QStringLiteral("SID-1");
        window->WalletSession() = session;
        window->ShowKylMainWindow();
        QVERIFY(cabinet->isVisible());
        // The cabinet alone, with its payment window hidden, still holds the update.
        QVERIFY(!cabinet->PaymentWindow()->isVisible());
        QVERIFY(MainWindow::OperatorAtWork());
        // The customer leaves: the update may go on.
        cabinet->close();
        // Closing the cabinet clears the session id.
        QVERIFY(window->WalletSession().sid.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow::OperatorAtWork(), 10000);
    }

    // An update rolled back (or finished) at start is logged and told to the
    // operator once, by the program that starts after the recovery.
    void recoveredUpdateToldOnce()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        // As a recovery would leave it; the start reads and clears it.
        qputenv(MainWindow::kUpdateRecoveredVariable, "rolled-back");
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(dialogs.Count(MainWindow::kUpdateRolledBack), 1);
        // Cleared, so the next start says nothing.
        QVERIFY(qgetenv(MainWindow::kUpdateRecoveredVariable).isEmpty());
        window.reset();
        RecordingDialogs again;
        auto next = station.Start(&again);
        QCOMPARE(again.Count(MainWindow::kUpdateRolledBack), 0);
    }

    // An update is left to the first start of its new program, which keeps
    // a copy of its database before its core opens it. That program failing
    // before its sign-in window (its core plug-in does not load, or cannot
    // open the database, here after it wrote to it) rolls the update back,
    // program and database, tells it and starts the previous program in its
    // place; a start that stops for a reason of its own (its settings
    // unreadable) gives the update back to the next start. A start that
    // ended without a word (a crash) is rolled back by the next one and told
    // there. An earlier program's journal of a script a kill cut is never
    // put back before the database says it may: a start that cannot open it
    // leaves it as it is.
    void updateLeftToAStartThatFails_data()
    {
        // What fails: no core plug-in, the core's Init, or unreadable install settings; handed
        // says whether the journal holds "left": true, handing the update to this start.
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("handed");
        QTest::newRow("its core does not load") << "load" << true;
        QTest::newRow("its core cannot open the database") << "Init" << true;
        QTest::newRow("its settings cannot be read") << "settings" << true;
        QTest::newRow("an earlier program's cut script, its core does not load") << "load" << false;
    }
    void updateLeftToAStartThatFails()
    {
        QFETCH(QString, failing);
        QFETCH(bool, handed);
        // The "load" rows get no core plug-in at all.
        Station station(failing == QLatin1String("load") ? QString() : QStringLiteral(FAKECORE_PLUGIN_PATH));
        // The "settings" row has no install settings.
        if (failing != QLatin1String("settings"))
            QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        if (QObject* core = failing == QLatin1String("load") ? nullptr : station.Core()) {
            ScriptCore(core);
            core->setProperty("writes", QByteArray("written by the new program\n"));
            if (failing == QLatin1String("Init"))
                core->setProperty("fail", QStringList{QStringLiteral("Init")});
        }
        const QString folder = station.ProgramDir();
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        };
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QString database = station.DataDir() + QStringLiteral("/db/tavo5");
        // The content every rollback must bring back.
        QVERIFY(write(database, "the database of 5.24\n"));
        // The new file in place, the previous one kept beside it; the script
        // kept too; the journal hands the update to the new program's start
        // (or, an earlier program's, says its script was running).
        QVERIFY(write(folder + QStringLiteral("/readme.txt"), "new readme"));
        QVERIFY(write(folder + QStringLiteral("/readme.txt.bak"), "old readme"));
        QVERIFY(write(folder + QStringLiteral("/.kestrum-script-5.25"), "kept"));
        const QString journal = folder + QStringLiteral("/.kestrum-journal");
        // One file, readme.txt, with an original; the "left" key is present only when handed.
        QVERIFY(write(journal, QByteArray("{\"phase\": \"script\", \"updateName\": \"5.25\", \"update\": \"5.25-abc\", ")
                                   + (handed ? "\"left\": true, " : "")
                                   + "\"keptScript\": true, \"hadKeptScript\": false, \"files\": ["
                                     "{\"name\": \"readme.txt\", \"driver\": false, \"hadOriginal\": true, "
                                     "\"hadBackup\": false}]}"));

        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        if (failing == QLatin1String("settings")) {
            // Not the new program's fault: the start ends, the update is as
            // it was, its database copy kept for the next start.
            QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
            // Not blamed on the update: no restart message.
            QCOMPARE(dialogs.Count(MainWindow::kUpdateStartFailed + QStringLiteral(". Программа будет перезапущена")), 0);
            QCOMPARE(read(folder + QStringLiteral("/readme.txt")), QByteArray("new readme"));
            QVERIFY(read(journal).contains("\"phase\": \"script\""));
            // The journal records that the start did not get through and that the database copy
            // was made.
            QVERIFY(read(journal).contains("\"start\": false"));
            QVERIFY(read(journal).contains("\"copied\": true"));
            // The copy beside the database keeps the content from before this start.
            QCOMPARE(read(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")),
                     QByteArray("the database of 5.24\n"));
            return;
        }
        if (!handed) {
            // Whether the earlier program's script is in the database is
            // not known: nothing is put back.
            QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
            QCOMPARE(read(folder + QStringLiteral("/readme.txt")), QByteArray("new readme"));
            QVERIFY(QFileInfo::exists(journal));
            return;
        }
        // Rolled back, the previous program is to start in its place.
        QCOMPARE(window->StartupResult(), MainWindow::Startup::Restart);
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kUpdateStartFailed + QStringLiteral(". Программа будет перезапущена")});
        QVERIFY(!window->GetAuthorizationWidget());
        // The old file is back and the backup, the kept script and the journal are gone.
        QCOMPARE(read(folder + QStringLiteral("/readme.txt")), QByteArray("old readme"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/readme.txt.bak")));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.kestrum-script-5.25")));
        QVERIFY(!QFileInfo::exists(journal));
        // The database as the start found it, its copy gone.
        QCOMPARE(read(database), QByteArray("the database of 5.24\n"));
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")));

        // A start that ended without a word is rolled back by the next one,
        // which tells it once.
        window.reset();
        // As if the last start crashed after a rollback; only the Init row can start again, since
        // the load rows have no core.
        qputenv(MainWindow::kUpdateRecoveredVariable, "start-failed");
        if (failing == QLatin1String("Init"))
            station.Core()->setProperty("fail", QStringList());
        RecordingDialogs next;
        if (failing == QLatin1String("Init")) {
            auto after = station.Start(&next);
            QCOMPARE(next.Count(MainWindow::kUpdateStartFailed), 1);
            QVERIFY(qgetenv(MainWindow::kUpdateRecoveredVariable).isEmpty());
        }
        // Cleared for the tests that follow, whichever row ran.
        qunsetenv(MainWindow::kUpdateRecoveredVariable);
    }

    // The new program's first start that reaches its sign-in window ends
    // the update: its journal, the database copy and the previous files go.
    void updateDoneOnceTheSignInWindowShows()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core());
        const QString folder = station.ProgramDir();
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        };
        QVERIFY(write(station.DataDir() + QStringLiteral("/db/tavo5"), "the database\n"));
        QVERIFY(write(folder + QStringLiteral("/readme.txt"), "new readme"));
        QVERIFY(write(folder + QStringLiteral("/readme.txt.bak"), "old readme"));
        // The journal hands the update to this start ("left": true).
        QVERIFY(write(folder + QStringLiteral("/.kestrum-journal"),
                      "{\"phase\": \"script\", \"updateName\": \"5.25\", \"left\": true, \"files\": ["
                      "{\"name\": \"readme.txt\", \"driver\": false, \"hadOriginal\": true, \"hadBackup\": false}]}"));
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(window->StartupResult(), MainWindow::Startup::SignIn);
        QVERIFY(window->GetAuthorizationWidget());
        // Before the window is up, the update is still this start's.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/.kestrum-journal")));
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")));
        // Removed once the sign-in window is up, in a later turn.
        QTRY_VERIFY(!QFileInfo::exists(folder + QStringLiteral("/.kestrum-journal")));
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/db/.kestrum-before-update-tavo5")));
        QCOMPARE(dialogs.Texts(), QStringList());
    }

    // A start-up failure names what is wrong with the data folder.
    void dataFolderProblemNamed()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral(".tavo5"));
        // A missing folder whose parent exists, and an existing one, are no problem.
        QCOMPARE(MainWindow::DataFolderProblem(folder), QString());
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(MainWindow::DataFolderProblem(folder), QString());
        // A missing parent is named.
        QCOMPARE(MainWindow::DataFolderProblem(dir.filePath(QStringLiteral("gone/.tavo5"))),
                 QStringLiteral("папка %1 не найдена").arg(dir.filePath(QStringLiteral("gone"))));
        const QString file = dir.filePath(QStringLiteral("file"));
        QFile placeholder(file);
        QVERIFY(placeholder.open(QIODevice::WriteOnly));
        placeholder.close();
        QCOMPARE(MainWindow::DataFolderProblem(file), QStringLiteral("на месте папки данных %1 лежит файл").arg(file));
        // Skipped for root, who can write to a read-only folder anyway.
        if (::geteuid() != 0) {
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            QCOMPARE(MainWindow::DataFolderProblem(folder),
                     QStringLiteral("папка данных %1 доступна только для чтения").arg(folder));
            // Write access back, so the temporary folder can be removed.
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
    }

    void paymentWindowRefused()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        // A Statistics right only, no Payments: the payment window is refused and never made.
        ScriptCore(station.Core(), {QStringLiteral("Statistics=3")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        window->ShowPaymentWindow(5);
        QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kNoRights});
        QVERIFY(!window->paymentWindow);
    }

    void refreshRequests_data()
    {
        QTest::addColumn<bool>("useInfoBlock");
        QTest::addColumn<QStringList>("versions");
        QTest::addColumn<QStringList>("members");
        QTest::addColumn<QStringList>("bodies");
        const QStringList versions{QStringLiteral("providers=5"), QStringLiteral("news=3"), QStringLiteral("margin=1")};
        // With the info block, a balance request goes first and the reference asks for news;
        // without it, no balance and no news; with no local versions nothing is sent.
        QTest::newRow("info block on")
            << true << versions << QStringList{"1OnBalanceReceived()", "1OnDictionariesUpdatesReceived()"}
            << QStringList{"<corvane><balance/></corvane>",
                           "<corvane><reference><providers full=\"1\">5</providers><news full=\"1\">3</news>"
                           "<margin full=\"1\">1</margin></reference></corvane>"};
        QTest::newRow("info block off: no balance, no news")
            << false << versions << QStringList{"1OnDictionariesUpdatesReceived()"}
            << QStringList{"<corvane><reference><providers full=\"1\">5</providers><margin full=\"1\">1</margin>"
                           "</reference></corvane>"};
        QTest::newRow("no local versions") << false << QStringList() << QStringList() << QStringList();
    }
    void refreshRequests()
    {
        QFETCH(bool, useInfoBlock);
        QFETCH(QStringList, versions);
        QFETCH(QStringList, members);
        QFETCH(QStringList, bodies);
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular(QStringLiteral("4242"), useInfoBlock));
        QObject* core = station.Core();
        ScriptCore(core, {QStringLiteral("Payments=3")});
        core->setProperty("versions", versions);
        RecordingDialogs dialogs;
        // Port 18888 for processing, which the request URLs must use.
        auto window = station.Start(&dialogs, 18888);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        // The statistics message queued at sign-in leaves first.
        window->requestsManager->OnRequestsProcessingNeeded();
        core->setProperty("sent", QVariantList());
        // The refresh command itself, without its button.
        window->OnSendPaymentsToolButtonClicked();

        const QList<QVariantMap> sent = Sent(core);
        QStringList sentMembers;
        QStringList sentBodies;
        for (const QVariantMap& request : sent) {
            sentMembers.append(request.value("member").toString());
            sentBodies.append(request.value("body").toString());
            QCOMPARE(request.value("url").toString(), QStringLiteral("http://127.0.0.1:18888/fcgixmld"));
            QCOMPARE(request.value("method").toInt(), 1);
            const QVariantMap headers = request.value("headers").toMap();
            QCOMPARE(headers.value("Accept-Encoding").toString(), QStringLiteral("gzip"));
            // Each request carries the point id as a header.
            QCOMPARE(headers.value("Corv-Point").toString(), QStringLiteral("4242"));
        }
        QCOMPARE(sentMembers, members);
        QCOMPARE(sentBodies, bodies);
        if (useInfoBlock)
            QCOMPARE(sent.first().value("receiver").toString(), QStringLiteral("InfoWidget"));
        QVERIFY(window->requestsManager->PendingRequests().isEmpty());
        window->waitBox.close();
    }

    void requestQueuePass()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        // One server group with two hosts; requests go to the first.
        QVERIFY(station.WriteInstallSettings(QStringLiteral("127.0.0.3,127.0.0.4")));
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        // The statistics message queued at sign-in leaves first.
        window->requestsManager->OnRequestsProcessingNeeded();
        RequestsManager* queue = window->requestsManager;
        QVERIFY(queue);
        core->setProperty("sent", QVariantList());
        core->setProperty("calls", QStringList());
        core->setProperty("unprepared", QStringList{QStringLiteral("<second/>")});

        // Deleted after being queued, so its request has no receiver when the pass runs.
        auto* gone = new QObject;
        queue->AddRequest(ServerRequest(QByteArrayLiteral("<first/>"), window.get(), "1OnCheckConnectionResponseReceived()"));
        queue->AddRequest(ServerRequest(QByteArrayLiteral("<second/>"), window.get(), "1OnCheckConnectionResponseReceived()"));
        // An empty body, dropped without being prepared.
        queue->AddRequest(ServerRequest(QByteArray(), window.get(), "1OnCheckConnectionResponseReceived()"));
        ServerRequest own(QByteArrayLiteral("<own/>"), window.get(), "1OnCheckConnectionResponseReceived()");
        // A request with its own URL keeps it; others get the group host.
        own.url = QUrl(QStringLiteral("http://127.0.0.9:4000/console"));
        queue->AddRequest(own);
        queue->AddRequest(ServerRequest(QByteArrayLiteral("<orphan/>"), gone, "1deleteLater()"));
        queue->AddRequest(ServerRequest(QByteArrayLiteral("<third/>"), window.get(), "1OnCheckConnectionResponseReceived()"));
        QCOMPARE(queue->PendingRequests().size(), 6);
        // Six queued; of them only first, own and third can leave.
        delete gone;
        // Nothing leaves before the pass.
        QVERIFY(Sent(core).isEmpty());

        queue->OnRequestsProcessingNeeded();
        QList<QVariantMap> sent = Sent(core);
        QStringList bodies;
        QStringList urls;
        for (const QVariantMap& request : sent) {
            bodies.append(request.value("body").toString());
            urls.append(request.value("url").toString());
        }
        QCOMPARE(bodies, (QStringList{"<first/>", "<own/>", "<third/>"}));
        // Default requests go to the first host on port 888; the own URL is kept.
        QCOMPARE(urls, (QStringList{"http://127.0.0.3:888/fcgixmld", "http://127.0.0.9:4000/console",
                                    "http://127.0.0.3:888/fcgixmld"}));
        // Six attempts for the request that cannot be prepared, none for the
        // empty one or the one whose receiver is gone.
        const QStringList prepared = Starting(Calls(core), QStringLiteral("PrepareRequest "));
        QCOMPARE(prepared.count(QStringLiteral("PrepareRequest 4242 <second/>")), RequestsManager::kPrepareAttempts);
        // First, own and third prepared once each; the second kPrepareAttempts times; the empty
        // and the orphan never.
        QCOMPARE(prepared.size(), 3 + RequestsManager::kPrepareAttempts);
        // Only the unprepared one stays for the next pass.
        QCOMPARE(queue->PendingRequests().size(), 1);
        QCOMPARE(queue->PendingRequests().first().body, QByteArrayLiteral("<second/>"));

        // The request that stayed leaves with the next pass.
        core->setProperty("unprepared", QStringList());
        core->setProperty("sent", QVariantList());
        queue->OnRequestsProcessingNeeded();
        sent = Sent(core);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("body").toString(), QStringLiteral("<second/>"));
        QVERIFY(queue->PendingRequests().isEmpty());
        // An empty pass does nothing at all.
        core->setProperty("calls", QStringList());
        // With the queue empty, a pass prepares nothing.
        queue->OnRequestsProcessingNeeded();
        QVERIFY(Starting(Calls(core), QStringLiteral("PrepareRequest")).isEmpty());
    }

    void unpreparableRequestIsDroppedAfterBound()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings(QStringLiteral("127.0.0.3")));
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        RequestsManager* queue = window->requestsManager;
        // The sign-in's statistics message leaves first, so the queue starts empty.
        queue->OnRequestsProcessingNeeded();
        core->setProperty("sent", QVariantList());
        core->setProperty("calls", QStringList());
        core->setProperty("unprepared", QStringList{QStringLiteral("<never/>")});

        queue->AddRequest(ServerRequest(QByteArrayLiteral("<never/>"), window.get(), "1OnCheckConnectionResponseReceived()"));
        // Passes 1 up to kMaxPreparePasses minus 1 keep the request.
        for (int pass = 1; pass < RequestsManager::kMaxPreparePasses; ++pass) {
            queue->OnRequestsProcessingNeeded();
            QCOMPARE(queue->PendingRequests().size(), 1);
        }
        QCOMPARE(Starting(Calls(core, "log"), QStringLiteral("2|Request dropped")).size(), 0);
        // The last allowed pass drops it, with a log line; nothing was sent.
        queue->OnRequestsProcessingNeeded();
        QVERIFY(queue->PendingRequests().isEmpty());
        // The log line names 10 passes.
        QCOMPARE(Starting(Calls(core, "log"), QStringLiteral("2|Request dropped after 10 passes")).size(), 1);
        // Every pass tried kPrepareAttempts times: passes times attempts in all.
        QCOMPARE(Starting(Calls(core), QStringLiteral("PrepareRequest 4242 <never/>")).size(),
                 RequestsManager::kMaxPreparePasses * RequestsManager::kPrepareAttempts);
        QVERIFY(Sent(core).isEmpty());
    }

    void refusedSendIsDroppedAnyway()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        core->setProperty("fail", QStringList{QStringLiteral("SendRequest")});
        window->requestsManager->AddRequest(ServerRequest(QByteArrayLiteral("<x/>"), window.get(), "1OnCheckConnectionResponseReceived()"));
        window->requestsManager->OnRequestsProcessingNeeded();
        QVERIFY(window->requestsManager->PendingRequests().isEmpty());
    }

    // Every tool-bar command has its key: pressed while the main window has
    // the keyboard, it presses that button and no other.
    void toolBarKeys()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QVERIFY(station.WriteWalletKeys());
        ScriptCore(station.Core());
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        const QList<QToolButton*> buttons = window->ToolButtons();
        // Button object names paired with key sequences, in the tool bar's order.
        const auto keys = MainWindow::ToolKeys();
        QCOMPARE(keys.size(), buttons.size());
        // A click never reaches the commands: only which button was pressed counts.
        QList<int> presses(buttons.size(), 0);
        for (int i = 0; i < buttons.size(); ++i) {
            QVERIFY(buttons.at(i)->isEnabled());
            // Cut from the window, so a press runs no command and only increments its counter.
            buttons.at(i)->disconnect(window.get());
            connect(buttons.at(i), &QToolButton::clicked, [&presses, i]() { ++presses[i]; });
        }
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        for (int i = 0; i < keys.size(); ++i) {
            QCOMPARE(buttons.at(i)->objectName(), keys.at(i).first);
            // The first combination of the button's sequence.
            const QKeyCombination combination = keys.at(i).second[0];
            // Wherever the keyboard is in the main window.
            QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(window.get()));
            QWidget* focus = QApplication::focusWidget();
            // Sent to the focused widget if it is in the main window, else to the window.
            QWidget* target = focus && focus->window() == window.get() ? focus : window.get();
            QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
            QList<int> expected(buttons.size(), 0);
            // Buttons 0 up to i each pressed once, the rest never.
            for (int j = 0; j <= i; ++j)
                expected[j] = 1;
            QCOMPARE(presses, expected);
        }
    }

    // The keyboard where the operator looks: after the sign-in, and after
    // every window the tool bar opens is closed by Escape, it is in the main
    // window's first field (the filter), which shows the amber frame;
    // nothing here activates a window. A wait box that comes and goes leaves
    // it there too.
    void keyboardBackInTheFirstField()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core(), {QStringLiteral("Payments=3"), QStringLiteral("Settings=3"),
                                    QStringLiteral("Statistics=2"), QStringLiteral("Encashment=3")});
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        // Shown the way the operator gets it, before the sign-in.
        window->ShowForOperator();
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QWidget* field = window->FirstField();
        QVERIFY(field);
        // Waits up to five seconds for the main window to be active with the field focused, then
        // checks the frame.
        const auto inTheFirstField = [&]() {
            return QTest::qWaitFor([&]() {
                       return QApplication::activeWindow() == window.get() && QApplication::focusWidget() == field;
                   },
                   5000)
                   && guitest::Framed(field);
        };
        QVERIFY(inTheFirstField());
        // F6 to F9 each open one window, which must become the active one.
        const QList<QPair<Qt::Key, QString>> windows{{Qt::Key_F6, QStringLiteral("ApplicationSettingsWindow")},
                                                     {Qt::Key_F7, QStringLiteral("StatisticsWidget")},
                                                     {Qt::Key_F8, QStringLiteral("EncashmentWidget")},
                                                     {Qt::Key_F9, QStringLiteral("PaymentsImportWidget")}};
        for (const auto& [key, name] : windows) {
            guitest::Keyboard::Press(key);
            QVERIFY2(QTest::qWaitFor([&]() {
                         QWidget* active = QApplication::activeWindow();
                         return active && active != window.get() && active->inherits(qPrintable(name));
                     },
                     5000),
                     qPrintable(name + QLatin1Char(' ') + dialogs.Texts().join(QLatin1Char('|'))));
            // Escape closes it, and the keyboard must return to the first field.
            guitest::Keyboard::Press(Qt::Key_Escape);
            QVERIFY2(inTheFirstField(), qPrintable(name));
        }
        // A wait box shown and closed must not move the keyboard either.
        window->ShowWaitBox(QStringLiteral("Обмен данными с сервером..."));
        QTest::qWait(50);
        window->WaitBox().close();
        QVERIFY(inTheFirstField());
        QVERIFY(dialogs.Texts().isEmpty());
    }

    void exitAsksFirst()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        ScriptCore(station.Core());
        // The question shown as the operator sees it: one Enter says "Нет".
        guitest::EnterWalker dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        auto* exit = window->findChild<QToolButton*>(QStringLiteral("exitToolButton"));
        dialogs.answer = false;
        exit->click();
        QCOMPARE(dialogs.questions,
                 QStringList{QStringLiteral("Завершение работы: Вы действительно хотите выйти из приложения?")});
        QCOMPARE(dialogs.walked.size(), 1);
        // The Enter press answered No.
        QCOMPARE(int(dialogs.walked.first().enter), int(OperatorDialogs::Answer::No));
        // No quit after No; one after Yes.
        QCOMPARE(station.quits, 0);
        dialogs.answer = true;
        exit->click();
        QCOMPARE(station.quits, 1);
    }

#ifdef KESTRUM_HAVE_TESTPEER
    // Provider pictures stored after the sign-in show in the grid (only
    // providers with a picture, in order) and the tree without the providers
    // being read again: with thousands of them a read and a rebuild every
    // half second held the window. A dictionaries update still reads them.
    void picturesArriveWithoutReadingProviders()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QObject* core = station.Core();
        ScriptCore(core);
        core->setProperty("providers", 6);
        // An 8 by 8 PNG, the picture the replies bring.
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
        const QString folder = station.DataDir() + QStringLiteral("/images/providers/");
        QVERIFY(QDir().mkpath(folder));
        // Only provider 3 has a stored picture at start, so the grid shows only it.
        QVERIFY(image.save(folder + QStringLiteral("3.png")));
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QVERIFY(SignIn(window.get(), QStringLiteral("secret")));
        QVERIFY(window->WorkspaceReady());
        auto* grid = window->findChild<ProvidersTableWidget*>(QStringLiteral("providersTableWidget"));
        auto* list = window->findChild<ProvidersListWidget*>();
        QVERIFY(grid && list);
        const auto shown = [grid]() {
            QList<int> ids;
            QTableWidget* table = grid->Table();
            // Every cell row by row; empty cells are skipped.
            for (int cell = 0; cell < table->rowCount() * table->columnCount(); ++cell) {
                if (auto* item = static_cast<ProvidersTableWidgetItem*>(
                        table->item(cell / table->columnCount(), cell % table->columnCount())))
                    ids.append(item->id);
            }
            return ids;
        };
        const auto withIcons = [list]() {
            QList<int> ids;
            for (QTreeWidgetItemIterator it(list->Tree()); *it; ++it) {
                auto* row = dynamic_cast<ProvidersListWidgetItem*>(*it);
                if (row && !row->icon(0).isNull())
                    ids.append(row->id);
            }
            // Sorted, as the tree's order is by group.
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        QTRY_COMPARE(shown(), QList<int>{3});
        QCOMPARE(withIcons(), QList<int>{3});
        // Reads so far, which the pictures must not raise.
        const int reads = CountOf(Calls(core), QStringLiteral("FillProvidersCache"));

        // One emission for each stored picture.
        QSignalSpy stored(window.get(), &MainWindow::UpdateOperationProgress);
        for (const int id : {5, 1}) {
            auto* reply = new PictureReply(png, id);
            // The slot is named by string, so the reply's finished signal is connected with SIGNAL
            // and SLOT; Finish then emits it.
            connect(reply, SIGNAL(finished()), window.get(), SLOT(OnProviderImageLoaded()));
            reply->Finish();
        }
        QTRY_COMPARE(stored.count(), 2);
        // Grid order follows the provider ids: 1, 3, 5.
        QTRY_COMPARE(shown(), (QList<int>{1, 3, 5}));
        QTRY_COMPARE(withIcons(), (QList<int>{1, 3, 5}));
        QCOMPARE(CountOf(Calls(core), QStringLiteral("FillProvidersCache")), reads);

        // A dictionaries update reads the providers again, for both.
        emit window->requestsManager->OnDictionariesUpdated();
        // Two reads, one for the tree and one for the grid.
        QCOMPARE(CountOf(Calls(core), QStringLiteral("FillProvidersCache")), reads + 2);
        QCOMPARE(shown(), (QList<int>{1, 3, 5}));
        QCOMPARE(withIcons(), (QList<int>{1, 3, 5}));
    }
#endif

    void servicesForOtherWindows()
    {
        Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        // Spaces and an empty entry; the host list keeps the three trimmed, non-empty names.
        QVERIFY(station.WriteInstallSettings(QStringLiteral("host-a, 127.0.0.2 ,,127.0.0.3")));
        QVERIFY(station.MakeRegular(QStringLiteral("4242"), true, QStringLiteral("DejaVu Sans")));
        QObject* core = station.Core();
        ScriptCore(core);
        RecordingDialogs dialogs;
        auto window = station.Start(&dialogs);
        QCOMPARE(window->GetDataPath(), station.DataDir());
        QCOMPARE(window->appVersion.ToString(), QStringLiteral("5.24"));
        QCOMPARE(window->authResponse.error, -1);
        QVERIFY(window->hasMoney);
        // Six server group keys, 0 to 5.
        QCOMPARE(window->serverGroupKeys, (QStringList{"0", "1", "2", "3", "4", "5"}));
        QCOMPARE(window->serverGroupHosts.size(), 6);
        QCOMPARE(window->settings.HostList, (QStringList{"host-a", "127.0.0.2", "127.0.0.3"}));
        QCOMPARE(QApplication::font().weight(), QFont::Normal);
        // The application font takes its size from the settings.
        QCOMPARE(QApplication::font().pointSize(), window->settings.FontSize);

        // Level 1 comes out as a notice titled "Предупреждение".
        window->UserNotifyNeeded(LogEntryContainer(1, QStringLiteral("Проверка")));
        QCOMPARE(dialogs.notices.size(), 1);
        QCOMPARE(dialogs.notices.first().title, QStringLiteral("Предупреждение"));

        core->setProperty("agent", QStringList{QStringLiteral("Новый агент"), QStringLiteral("1"), QStringLiteral("2"),
                                               QStringLiteral("3")});
        // The title is rebuilt from the current point id when the agent info is refreshed.
        window->settings.PointID = QStringLiteral("777");
        window->RefreshAgentInfo();
        QCOMPARE(window->AgentLabel()->text(), QStringLiteral("Агент: Новый агент | ИНН: 1 | Тех. поддержка: 2, 3"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Kestrum, версия: 5.24. № точки - 777"));
    }
};

int RunMainWindowTests(int argc, char** argv)
{
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
