// The program itself, started as the README's run command starts it.
#include <QTest>

#include <QDir>
#include <QDirIterator>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include "DataFolderLock.h"
#include "common/workowner.h"
#include "shelltestsupport.h"

namespace {

// Starts the program offscreen with its data folder and installation
// settings in dir, as the README's run command does.
bool StartProgram(QProcess& process, const QString& program, const QTemporaryDir& dir,
                  const QProcessEnvironment& extra = QProcessEnvironment())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(extra);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KESTRUM_DATA_DIR"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("KESTRUM_SETTINGS"), dir.filePath(QStringLiteral("kestrum.ini")));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(dir.path());
    process.start(program, QStringList());
    return process.waitForStarted(10000);
}

} // namespace

class ProgramTest : public QObject
{
    Q_OBJECT

private slots:
    // The program starts, and starts OpenSSL without reading a configuration
    // file: one that OPENSSL_CONF names and that would leave OpenSSL with no
    // algorithm at all (a provider section without the default provider)
    // changes nothing; the first run generates its database key as always.
    void programKeepsRunning_data()
    {
        QTest::addColumn<QByteArray>("opensslConf");   // empty: as the environment has it
        QTest::newRow("as it is") << QByteArray();
        QTest::newRow("OPENSSL_CONF with no algorithm")
            << QByteArray("config_diagnostics = 1\nopenssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                          "[provider_sect]\nmissing = missing_sect\n[missing_sect]\n"
                          "module = /nonexistent/kestrum-missing-provider.so\nactivate = 1\n");
    }

    void programKeepsRunning()
    {
        QFETCH(QByteArray, opensslConf);
        const QString program = QStringLiteral(KESTRUM_GUI_PATH);
        if (!QFileInfo::exists(program))
            QSKIP("KestrumGUI has not been built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile settings(dir.filePath(QStringLiteral("kestrum.ini")));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[database]\nkey =\n[wallet]\npoint_id = 11\nkey_pass_phrase =\ndatabase_key =\n[servers]\n"
                       "group0 = 127.0.0.1\ngroup1 = 127.0.0.1\ngroup2 = 127.0.0.1\ngroup3 = 127.0.0.1\n"
                       "group4 = 127.0.0.1\ngroup5 = 127.0.0.1\n[administrator]\nreset_code =\nreset_password =\n");
        settings.close();
        settings.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        QProcessEnvironment extra;
        if (!opensslConf.isEmpty()) {
            QFile conf(dir.filePath(QStringLiteral("openssl.cnf")));
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write(opensslConf);
            conf.close();
            extra.insert(QStringLiteral("OPENSSL_CONF"), conf.fileName());
        }

        QProcess process;
        QVERIFY2(StartProgram(process, program, dir, extra), qPrintable(process.errorString()));
        // The first run's database key, from OpenSSL's random generator.
        const auto keyWritten = [&settings]() {
            if (!settings.open(QIODevice::ReadOnly))
                return false;
            const QString written = QString::fromLatin1(settings.readAll());
            settings.close();
            return QRegularExpression(QStringLiteral("\\nkey = [0-9a-f]{64}\\n")).match(written).hasMatch();
        };
        QTRY_VERIFY_WITH_TIMEOUT(keyWritten(), 30000);
        QTest::qWait(3000);
        QCOMPARE(process.state(), QProcess::Running);
        process.kill();
        QVERIFY(process.waitForFinished(10000));
    }

    // One program a data folder: while the program runs on it, a second
    // program started on the same folder is refused before it reads or
    // writes anything there, and says which workstation and process hold
    // it; a program killed leaves a lock the next start on this machine takes.
    void secondProgramOnTheDataFolderRefused()
    {
        const QString program = QStringLiteral(KESTRUM_GUI_PATH);
        if (!QFileInfo::exists(program))
            QSKIP("KestrumGUI has not been built");
        shelltest::Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.IsValid());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        const QString lockPath = station.DataDir() + QLatin1Char('/') + DataFolderLock::kFileName;

        // The first program: the real one, on the station's data folder.
        QProcess first;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("KESTRUM_DATA_DIR"), station.DataDir());
        environment.insert(QStringLiteral("KESTRUM_SETTINGS"), station.ProgramDir() + QStringLiteral("/kestrum.ini"));
        first.setProcessEnvironment(environment);
        first.start(program, QStringList());
        QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
        const auto holder = [&]() {
            qint64 pid = 0;
            QString host;
            QString application;
            return QLockFile(lockPath).getLockInfo(&pid, &host, &application) ? pid : qint64(0);
        };
        QTRY_COMPARE_WITH_TIMEOUT(holder(), first.processId(), 30000);

        // The second: refused, told who holds the folder, nothing started.
        const QByteArray before = [&]() {
            QFile config(station.DataDir() + QStringLiteral("/config.xml"));
            return config.open(QIODevice::ReadOnly) ? config.readAll() : QByteArray();
        }();
        {
            shelltest::RecordingDialogs dialogs;
            auto second = station.Start(&dialogs);
            QCOMPARE(second->StartupResult(), MainWindow::Startup::Terminated);
            QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kDataFolderBusyHere.arg(
                                          QDir::toNativeSeparators(station.DataDir()), QString::number(first.processId()))});
            QCOMPARE(dialogs.notices.first().level, 2);
            QVERIFY(!second->GetAuthorizationWidget());
        }
        QCOMPARE(holder(), first.processId());
        QFile config(station.DataDir() + QStringLiteral("/config.xml"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QCOMPARE(config.readAll(), before);
        QCOMPARE(first.state(), QProcess::Running);

        // The first program killed: the next start here takes the folder,
        // and a third one beside it in this process is refused in its turn.
        first.kill();
        QVERIFY(first.waitForFinished(10000));
        QVERIFY(QFileInfo::exists(lockPath));
        shelltest::RecordingDialogs dialogs;
        auto next = station.Start(&dialogs);
        QVERIFY2(next->StartupResult() != MainWindow::Startup::Terminated, qPrintable(dialogs.Texts().join('\n')));
        QCOMPARE(holder(), QCoreApplication::applicationPid());
        QVERIFY(DataFolderLock::HeldByThisProcess());
        {
            shelltest::RecordingDialogs thirdDialogs;
            auto third = station.Start(&thirdDialogs);
            QCOMPARE(third->StartupResult(), MainWindow::Startup::Terminated);
            QVERIFY2(thirdDialogs.Texts().value(0).contains(QStringLiteral("(процесс %1)").arg(QCoreApplication::applicationPid())),
                     qPrintable(thirdDialogs.Texts().join('\n')));
        }
        QCOMPARE(holder(), QCoreApplication::applicationPid());
        next.reset();
        QVERIFY(!QFileInfo::exists(lockPath));
        QVERIFY(!DataFolderLock::HeldByThisProcess());
    }

    // What stands in the data folder lock's place and cannot be a lock (a
    // folder) stops the start with what is wrong with it and how to remove
    // it safely, and is left as it was. A lock file whose native lock is free
    // and that names nobody alive (empty, as a cut take-over of an earlier
    // program left it; unreadable as a lock) does not keep the program down:
    // the start takes it over.
    void damagedLockFileTold()
    {
        shelltest::Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.IsValid());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        const QString lockPath = station.DataDir() + QLatin1Char('/') + DataFolderLock::kFileName;
        QVERIFY(QDir().mkdir(lockPath));
        {
            shelltest::RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
            QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kDataFolderLockDamaged.arg(
                                          QDir::toNativeSeparators(lockPath), QStringLiteral("на его месте папка"))});
            QVERIFY(!window->GetAuthorizationWidget());
            QVERIFY(QFileInfo(lockPath).isDir());
        }
        // Removed as the message says: the next start takes the folder.
        QVERIFY(QDir().rmdir(lockPath));
        for (const QByteArray& nameless : {QByteArray(), QByteArray("0\n\n\n")}) {
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(nameless);
            file.close();
            shelltest::RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QVERIFY2(window->StartupResult() != MainWindow::Startup::Terminated, qPrintable(dialogs.Texts().join('\n')));
            qint64 pid = 0;
            QString host;
            QString application;
            QVERIFY(QLockFile(lockPath).getLockInfo(&pid, &host, &application));
            QCOMPARE(pid, QCoreApplication::applicationPid());
        }
    }

    // A program folder whose update another program has begun and not ended
    // (it runs on this workstation, or it was another workstation's): the
    // start stops before any plug-in is loaded, saying whose the update is;
    // the folder is left as it is. Once that program has ended here, the
    // start goes on.
    void startOnAFolderAnotherProgramUpdatesStops()
    {
        shelltest::Station station(QStringLiteral(FAKECORE_PLUGIN_PATH));
        QVERIFY(station.IsValid());
        QVERIFY(station.WriteInstallSettings());
        QVERIFY(station.MakeRegular());
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted());
        const WorkOwner updating = WorkOwner::ForProcess(sleeper.processId());
        QVERIFY(updating.IsKnown());
        WorkOwner elsewhere = updating;  // another machine's
        elsewhere.workstation = QStringLiteral("KASSA-2");
        elsewhere.machine = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QString journal = station.ProgramDir() + QStringLiteral("/.kestrum-journal");
        const QString dir = QDir::cleanPath(station.ProgramDir());
        const QList<QPair<WorkOwner, QString>> cases{
            {updating, QStringLiteral("обновление программы в папке %1 выполняет другой экземпляр программы на этом "
                                      "рабочем месте (процесс %2)")
                           .arg(dir)
                           .arg(updating.process)},
            {elsewhere, QStringLiteral("обновление программы в папке %1 начато на рабочем месте KASSA-2 и не "
                                       "завершено: запустите программу на том рабочем месте, она завершит или отменит "
                                       "обновление")
                            .arg(dir)}};
        for (const auto& owner : cases) {
            QFile file(journal);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            const QByteArray text =
                "{\"phase\": \"swap\", \"owner\": \"" + owner.first.Stored().toUtf8() + "\", \"files\": []}";
            file.write(text);
            file.close();
            shelltest::RecordingDialogs dialogs;
            auto window = station.Start(&dialogs);
            QCOMPARE(window->StartupResult(), MainWindow::Startup::Terminated);
            QCOMPARE(dialogs.Texts(), QStringList{MainWindow::kProgramFolderUpdateOfAnother.arg(owner.second)});
            QVERIFY(!window->GetAuthorizationWidget());
            QVERIFY(!window->core);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), text);
            file.close();
            QVERIFY(!QFileInfo::exists(station.ProgramDir() + QStringLiteral("/.kestrum-lock")));
        }
        QVERIFY(QFile::remove(journal));
        sleeper.kill();
        sleeper.waitForFinished();
    }

    // A kill left an update half-swapped: the program file already new, the
    // core plug-in not yet. Or it was left to the start of its new program
    // (a kill cut its script), and that start ended without settling it.
    // Started again, the program puts the previous version back whole before
    // anything else, removes the leftovers, and goes on as the previous
    // program file, not as the one it was started as.
    void startRollsBackACutUpdate_data()
    {
        QTest::addColumn<QByteArray>("phase");
        QTest::addColumn<bool>("withDatabase");
        QTest::newRow("half swapped") << QByteArray("\"phase\": \"swap\"") << false;
        QTest::newRow("left to a first start that ended")
            << QByteArray("\"phase\": \"script\", \"left\": true, \"start\": true") << false;
        // That start had kept a copy of its database, then changed it: the
        // database goes back with the program.
        QTest::newRow("left to a first start that ended, its database changed")
            << QByteArray("\"phase\": \"script\", \"left\": true, \"start\": true") << true;
    }
    void startRollsBackACutUpdate()
    {
        QFETCH(QByteArray, phase);
        QFETCH(bool, withDatabase);
        const QString built = QStringLiteral(KESTRUM_GUI_PATH);
        if (!QFileInfo::exists(built))
            QSKIP("KestrumGUI has not been built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/KestrumGUI");
        const auto write = [](const QString& path, const QByteArray& bytes, bool append = false) {
            QFile file(path);
            return file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate)
                && file.write(bytes) == bytes.size();
        };
        // The new program is in place, its previous version kept as ".bak"
        // (marked at its end, which a program file tolerates).
        QVERIFY(QFile::copy(built, program));
        QVERIFY(QFile::copy(built, program + QStringLiteral(".bak")));
        QVERIFY(write(program + QStringLiteral(".bak"), "\nPREVIOUS-PROGRAM\n", true));
        const QByteArray previous = [&]() {
            QFile file(program + QStringLiteral(".bak"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        // The core plug-in still the old one, the new one staged beside it.
        QVERIFY(write(folder + QStringLiteral("/libTavCore.so"), "old core"));
        QVERIFY(write(folder + QStringLiteral("/.kestrum-update-libTavCore.so"), "new core"));
        QVERIFY(write(folder + QStringLiteral("/.kestrum-update-notes.txt"), "an older cut attempt"));
        // The data folder, its database changed by the start that ended
        // and the copy it kept of it before.
        const QString data = dir.filePath(QStringLiteral("data"));
        QByteArray databaseNamed;
        if (withDatabase) {
            QVERIFY(QDir().mkpath(data + QStringLiteral("/db")));
            QVERIFY(write(data + QStringLiteral("/db/tavo5"), "changed by the new program"));
            QVERIFY(write(data + QStringLiteral("/db/tavo5-journal"), "its rollback journal"));
            QVERIFY(write(data + QStringLiteral("/db/.kestrum-before-update-tavo5"), "as the previous program left it"));
            databaseNamed = ", \"database\": \"" + QFile::encodeName(data) + "/db/tavo5\", \"dataLock\": \""
                            + QFile::encodeName(data) + "/kestrum.lock\", \"copied\": true";
        }
        QVERIFY(write(folder + QStringLiteral("/.kestrum-journal"),
                      "{" + phase + databaseNamed + ", \"createdDrivers\": false, \"files\": ["
                      "{\"name\": \"KestrumGUI\", \"driver\": false, \"hadOriginal\": true, \"hadBackup\": false},"
                      "{\"name\": \"libTavCore.so\", \"driver\": false, \"hadOriginal\": true, \"hadBackup\": false}"
                      "]}"));

        QProcess process;
        QVERIFY2(StartProgram(process, program, dir), qPrintable(process.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder + QStringLiteral("/.kestrum-journal")), 30000);
        // The process runs the program file now in place (the one it was
        // started from is gone: its image would read "(deleted)").
        const QString exe = QStringLiteral("/proc/%1/exe").arg(process.processId());
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(exe).symLinkTarget(), program, 30000);
        process.kill();
        QVERIFY(process.waitForFinished(10000));

        QFile restored(program);
        QVERIFY(restored.open(QIODevice::ReadOnly));
        QCOMPARE(restored.readAll(), previous);
        QFile core(folder + QStringLiteral("/libTavCore.so"));
        QVERIFY(core.open(QIODevice::ReadOnly));
        QCOMPARE(core.readAll(), QByteArray("old core"));
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("KestrumGUI"), QStringLiteral("libTavCore.so")}));
        if (withDatabase) {
            QFile database(data + QStringLiteral("/db/tavo5"));
            QVERIFY(database.open(QIODevice::ReadOnly));
            QCOMPARE(database.readAll(), QByteArray("as the previous program left it"));
            QVERIFY(!QFileInfo::exists(data + QStringLiteral("/db/tavo5-journal")));
            QVERIFY(!QFileInfo::exists(data + QStringLiteral("/db/.kestrum-before-update-tavo5")));
        }
    }

    // A link planted where an update makes its trial folder, to the data
    // folder or anywhere else, is removed as a link by the start: nothing it
    // leads to changes (the data folder's database, keys and logs stay).
    void startRemovesALinkAtTheTrialFolderAsALink_data()
    {
        QTest::addColumn<bool>("toTheDataFolder");
        QTest::newRow("to the data folder") << true;
        QTest::newRow("to another folder") << false;
    }
    void startRemovesALinkAtTheTrialFolderAsALink()
    {
        QFETCH(bool, toTheDataFolder);
        const QString built = QStringLiteral(KESTRUM_GUI_PATH);
        if (!QFileInfo::exists(built))
            QSKIP("KestrumGUI has not been built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(built, folder + QStringLiteral("/KestrumGUI")));
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString other = dir.filePath(QStringLiteral("other"));
        for (const QString& made : {data + QStringLiteral("/db"), data + QStringLiteral("/keys"),
                                    data + QStringLiteral("/logs"), other})
            QVERIFY(QDir().mkpath(made));
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        };
        QVERIFY(write(data + QStringLiteral("/db/tavo5"), "fifty payments"));
        QVERIFY(write(data + QStringLiteral("/keys/private.pem"), "the agent's key"));
        QVERIFY(write(data + QStringLiteral("/logs/13-12-2026.log"), "a day"));
        QVERIFY(write(other + QStringLiteral("/notes.txt"), "someone's"));
        const QString target = toTheDataFolder ? data : other;
        const auto listing = [&]() {
            QStringList names;
            QDirIterator it(target, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext())
                names << it.next();
            names.sort();
            return names;
        };
        const QStringList before = listing();
        QVERIFY(QFile::link(target, folder + QStringLiteral("/.kestrum-trial")));

        QProcess process;
        QVERIFY2(StartProgram(process, folder + QStringLiteral("/KestrumGUI"), dir), qPrintable(process.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(folder + QStringLiteral("/.kestrum-trial")).isSymLink(), 30000);
        process.kill();
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.kestrum-trial")));
        const QStringList after = listing();
        // The program may have made its own files in its data folder since;
        // nothing there before went.
        for (const QString& name : before)
            QVERIFY2(after.contains(name), qPrintable(name));
        QFile database(data + QStringLiteral("/db/tavo5"));
        QVERIFY(database.open(QIODevice::ReadOnly));
        QCOMPARE(database.readAll(), QByteArray("fifty payments"));
    }
};

int RunProgramTests(int argc, char** argv)
{
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program.moc"
