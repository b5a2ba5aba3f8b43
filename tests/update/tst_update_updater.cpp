#include <QCoreApplication>
#include <QRegularExpression>
#include <QDate>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <csignal>
#include <cstring>
#include <elf.h>

#include "programfile.h"
#include "updater.h"
#include "updatetrust.h"
#include "updatetestsupport.h"

using namespace UpdateTest;

namespace {

QStringList Texts(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& args : spy)
        texts << args.at(0).value<LogEntryContainer>().text;
    return texts;
}

const QString InvalidText = QStringLiteral("Error while uncompressing update or invalid update archive supplied");

// The program folder of an installed workstation with its update key.
void InstallProgram(const QString& dir, const TestKey& key)
{
    // The program on disk is the version running (5.24).
    QVERIFY(WriteFile(dir + "/KestrumGUI", ProgramContent("old", "5.24"), 0755));
    QVERIFY(WriteFile(dir + "/libTavCore.so", "old core", 0755));
    QVERIFY(WriteFile(dir + "/update_public.pem", key.PublicPem(), 0644));
}

QByteArray FullArchive()
{
    return Pack({{"db_script", "UPDATE [Settings] SET [Value] = 1;"},
                 {"driver.printer.Star.so", "new driver"},
                 {"libTavCore.so", "new core"},
                 {"KestrumGUI", ProgramContent("#!/bin/sh\necho started new\n")},
                 {"notes.txt", "release notes"}});
}

UpdaterConfig ConfigFor(const QString& dir)
{
    UpdaterConfig config;
    config.programDir = dir;
    return config;
}

// The operator starts the new program the update was handed to, which gets
// to its sign-in window: its script runs through `runner`.
UpdateInstaller::Recovery StartNewProgram(const QString& dir,
                                          const UpdateInstaller::ScriptRunner& runner = [](const QString&) { return true; })
{
    UpdateInstaller installer(dir);
    installer.SetScriptRunner(runner);
    return FirstStart(installer);
}

} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void addressAndNames();
    void emptyHostListSendsNothing();
    void appliesSignedArchive_data();
    void appliesSignedArchive();
    void signingToolSignsForTheName_data();
    void signingToolSignsForTheName();
    void secondUpdateSameDayReplacesCopy();
    void keyPathComesFromSetting();
    void refusesUnauthenticArchive_data();
    void refusesUnauthenticArchive();
    void refusesMalformedSignedArchive_data();
    void refusesMalformedSignedArchive();
    void refusesTraversalInSignedArchive();
    void failureMidApplyKeepsProgramRunnable();
    void quitRequestEndsEventLoop();
    void refusesArchiveWithoutProgramAtVersion_data();
    void refusesArchiveWithoutProgramAtVersion();
    void failureAfterNoticeIsTold_data();
    void failureAfterNoticeIsTold();
    void waitsWhileOperatorWorks();
    void workBegunDuringTheTrialsHoldsTheUpdate();
    void secondWorkstationOnOneFolderInstallsNothing();
    void realProgramIsTheProgram();
    void startableProgramOnly_data();
    void startableProgramOnly();
    void scriptJudgedBeforeTheNotice_data();
    void scriptJudgedBeforeTheNotice();
    void realProgramMustStartBeforeTheSwap_data();
    void realProgramMustStartBeforeTheSwap();
    void firstStartThatFailsIsRolledBackAndTold();
    void selfChecksLeaveTheWindowFree();
    void stoppedSelfCheckIsNotTheProgramsFault_data();
    void stoppedSelfCheckIsNotTheProgramsFault();
    void selfCheckCutByTheMachineIsTriedAgain_data();
    void selfCheckCutByTheMachineIsTriedAgain();
    void selfCheckCutByTheMachineIsBounded();
    void selfCheckFloodingItsOutputRefused();
};

void TestUpdater::initTestCase()
{
    qRegisterMetaType<LogEntryContainer>();
}

void TestUpdater::addressAndNames()
{
    QCOMPARE(Updater::NextVersion(5, 24), QStringLiteral("5.25"));
    QCOMPARE(Updater::NextVersion(5, 99), QStringLiteral("5.100"));
    QCOMPARE(Updater::ArchiveFileName(QDate(2026, 12, 13)), QStringLiteral("update.13.12.2026.z"));

    UpdaterConfig config = ConfigFor("/opt/kestrum");
    Updater updater(config);
    QCOMPARE(updater.UpdateUrl("10.20.30.40"), QUrl("http://10.20.30.40:6722/update.5.25.tavo-win.z"));
    QCOMPARE(updater.PublicKeyPath(), QStringLiteral("/opt/kestrum/update_public.pem"));

    config.port = 16722;
    config.versionMinor = 30;
    Updater moved(config);
    QCOMPARE(moved.UpdateUrl("127.0.0.2"), QUrl("http://127.0.0.2:16722/update.5.31.tavo-win.z"));
}

void TestUpdater::emptyHostListSendsNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Updater updater(ConfigFor(dir.path()));
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QVERIFY(!updater.CheckForUpdates());
    QCOMPARE(log.size(), 0);
    QCOMPARE(updater.LastOutcome(), Updater::Outcome::None);
}

void TestUpdater::appliesSignedArchive_data()
{
    QTest::addColumn<QString>("keyType");
    QTest::newRow("Ed25519") << "ed25519";
    QTest::newRow("RSA-PSS 2048") << "rsa2048";
}

void TestUpdater::appliesSignedArchive()
{
    QFETCH(QString, keyType);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    const TestKey key = keyType == "ed25519" ? TestKey::Ed25519() : TestKey::Rsa(2048);
    InstallProgram(p, key);

    Updater updater(ConfigFor(p));
    QStringList scripts;
    updater.SetScriptRunner([&](const QString& script) {
        scripts << script;
        return true;
    });
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);

    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Applied);

    QCOMPARE(quit.size(), 1);
    QCOMPARE(notify.size(), 1);
    const LogEntryContainer message = notify.at(0).at(0).value<LogEntryContainer>();
    QCOMPARE(message.level, 1);
    QCOMPARE(message.text, QStringLiteral("Приложение выполняет автоматическое обновление. "
                                          "После завершения обновления приложение будет закрыто"));
    // The script runs at the first start of the new program.
    QVERIFY(scripts.isEmpty());
    QCOMPARE(StartNewProgram(p, [&](const QString& script) {
                 scripts << script;
                 return true;
             }).action,
             UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(scripts, QStringList{"UPDATE [Settings] SET [Value] = 1;"});
    // The script stays beside the program for every other data folder.
    const UpdateInstaller::KeptScript kept = UpdateInstaller(p).ReadKeptScript(p + "/.kestrum-script-5.25");
    QCOMPARE(kept.problem, QString());
    QCOMPARE(kept.script, QStringLiteral("UPDATE [Settings] SET [Value] = 1;"));
    QCOMPARE(kept.update, UpdateInstaller::UpdateId(QStringLiteral("5.25"), kept.script));
    QCOMPARE(ReadFile(p + "/drivers/driver.printer.Star.so"), QByteArray("new driver"));
    QCOMPARE(ReadFile(p + "/libTavCore.so"), QByteArray("new core"));
    QCOMPARE(ReadFile(p + "/libTavCore.so.bak"), QByteArray("old core"));
    QCOMPARE(ReadFile(p + "/KestrumGUI.bak"), ProgramContent("old", "5.24"));
    QCOMPARE(ReadFile(p + "/notes.txt"), QByteArray("release notes"));
    QCOMPARE(ModeOf(p + "/KestrumGUI"), 0755u);
    QCOMPARE(ReadFile(p + "/" + Updater::ArchiveFileName(QDate::currentDate())), archive);

    const QStringList texts = Texts(log);
    QCOMPARE(texts.first(), QStringLiteral("Application update available, trying to apply it"));
    QCOMPARE(texts.mid(1), (QStringList{"Driver driver.printer.Star.so updated/added successfuly",
                                        "Core updated successfuly",
                                        "Application executable updated successfuly",
                                        "File notes.txt added/updated successfuly",
                                        "Update 5.25 is in place; it is done once the new program's first start "
                                        "reaches its sign-in window, which runs its database script"}));

    // The replaced program still runs.
    {
        QProcess program;
        program.start(p + "/KestrumGUI", {});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.readAllStandardOutput(), QByteArray("started 5.25\n"));
    }
}

void TestUpdater::secondUpdateSameDayReplacesCopy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    Updater updater(ConfigFor(dir.path()));
    const QByteArray first = Pack({{"notes.txt", "first"}, {"KestrumGUI", ProgramContent("p")}});
    const QByteArray second = Pack({{"notes.txt", "second"}, {"KestrumGUI", ProgramContent("p", "5.26")}});
    QCOMPARE(updater.ApplyUpdate(first, key.SignUpdate(first)), Updater::Outcome::Applied);
    QCOMPARE(StartNewProgram(dir.path()).action, UpdateInstaller::Recovery::Action::Finished);
    // The next update of the day comes to the program it installed (5.25).
    UpdaterConfig next = ConfigFor(dir.path());
    next.versionMinor = 25;
    Updater restarted(next);
    QCOMPARE(restarted.ApplyUpdate(second, key.SignUpdate(second, restarted.RequestedFileName())),
             Updater::Outcome::Applied);
    QCOMPARE(ReadFile(dir.filePath(Updater::ArchiveFileName(QDate::currentDate()))), second);
    QCOMPARE(ReadFile(dir.filePath("notes.txt")), QByteArray("second"));
    QCOMPARE(ReadFile(dir.filePath("notes.txt.bak")), QByteArray("first"));
}

void TestUpdater::keyPathComesFromSetting()
{
    QTemporaryDir dir;
    QTemporaryDir keys;
    QVERIFY(dir.isValid() && keys.isValid());
    const TestKey installed = TestKey::Ed25519();
    const TestKey configured = TestKey::Ed25519();
    InstallProgram(dir.path(), installed);
    QVERIFY(WriteFile(keys.filePath("vendor.pem"), configured.PublicPem(), 0644));

    UpdaterConfig config = ConfigFor(dir.path());
    config.publicKeyPath = keys.filePath("vendor.pem");
    Updater updater(config);
    const QByteArray archive = Pack({{"notes.txt", "n"}, {"KestrumGUI", ProgramContent("p")}});
    QCOMPARE(updater.ApplyUpdate(archive, installed.SignUpdate(archive)), Updater::Outcome::Refused);
    QCOMPARE(updater.ApplyUpdate(archive, configured.SignUpdate(archive)), Updater::Outcome::Applied);
}

void TestUpdater::signingToolSignsForTheName_data()
{
    QTest::addColumn<QString>("keyType");
    QTest::newRow("Ed25519") << "ed25519";
    QTest::newRow("RSA-PSS 2048") << "rsa2048";
}

// The project's signing tool makes what the program takes: an archive signed
// under the name asked for is applied, the same archive signed under the
// previous version's name is refused and changes nothing.
void TestUpdater::signingToolSignsForTheName()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("the openssl command is not installed");
    QFETCH(QString, keyType);
    QTemporaryDir dir;
    QTemporaryDir work;
    QVERIFY(dir.isValid() && work.isValid());
    const QString p = dir.path();
    const TestKey key = keyType == "ed25519" ? TestKey::Ed25519() : TestKey::Rsa(2048);
    InstallProgram(p, key);
    const QString keyPath = work.filePath(QStringLiteral("update_private.pem"));
    QVERIFY(WriteFile(keyPath, key.PrivatePem(), 0600));

    Updater updater(ConfigFor(p));
    updater.SetScriptRunner([](const QString&) { return true; });
    const QByteArray archive = FullArchive();
    auto sign = [&](const QString& fileName, const QStringList& extra) {
        const QString path = work.filePath(fileName);
        QFile::remove(path + QStringLiteral(".sig"));
        if (!WriteFile(path, archive, 0644))
            return QByteArray();
        QProcess tool;
        tool.start(QStringLiteral("bash"),
                   QStringList{QStringLiteral(KESTRUM_SOURCE_DIR "/scripts/sign-update.sh"), keyPath, path} + extra);
        if (!tool.waitForFinished(60000) || tool.exitCode() != 0) {
            qWarning("%s", tool.readAllStandardError().constData());
            return QByteArray();
        }
        return ReadFile(path + QStringLiteral(".sig"));
    };

    // Signed as the previous version: refused.
    const QByteArray older = sign(QStringLiteral("update.5.24.tavo-win.z"), {});
    QVERIFY(!older.isEmpty());
    const auto before = Snapshot(p);
    QCOMPARE(updater.ApplyUpdate(archive, older), Updater::Outcome::Refused);
    QCOMPARE(Snapshot(p), before);
    // The name given apart from the file's own.
    QCOMPARE(updater.ApplyUpdate(archive, sign(QStringLiteral("build.z"), {updater.RequestedFileName()})),
             Updater::Outcome::Applied);
}

void TestUpdater::refusesUnauthenticArchive_data()
{
    QTest::addColumn<QString>("variant");
    QTest::newRow("unsigned") << "unsigned";
    QTest::newRow("tampered archive") << "tampered archive";
    QTest::newRow("tampered signature") << "tampered signature";
    QTest::newRow("truncated signature") << "truncated signature";
    QTest::newRow("signed by another key") << "other key";
    QTest::newRow("signature of another archive") << "other archive";
    QTest::newRow("signed for another version") << "other name";
    QTest::newRow("signed for a name with more after it") << "longer name";
    QTest::newRow("signature over the archive alone") << "bytes only";
    QTest::newRow("RSA signature, Ed25519 key") << "rsa signature";
    QTest::newRow("no public key file") << "no key";
    QTest::newRow("key file not PEM") << "garbage key";
    QTest::newRow("private key as public key") << "private key";
    QTest::newRow("RSA key of 1024 bits") << "short rsa";
}

void TestUpdater::refusesUnauthenticArchive()
{
    QFETCH(QString, variant);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);

    QByteArray archive = FullArchive();
    QByteArray signature = key.SignUpdate(archive);
    if (variant == "unsigned") {
        signature.clear();
    } else if (variant == "tampered archive") {
        archive[archive.size() / 2] = char(archive.at(archive.size() / 2) ^ 0x01);
    } else if (variant == "tampered signature") {
        signature[5] = char(signature.at(5) ^ 0x80);
    } else if (variant == "truncated signature") {
        signature.chop(1);
    } else if (variant == "other key") {
        signature = TestKey::Ed25519().SignUpdate(archive);
    } else if (variant == "other archive") {
        signature = key.SignUpdate(Pack({{"notes.txt", "harmless"}}));
    } else if (variant == "other name") {
        // A genuine archive of 5.24 served when 5.25 is asked for.
        signature = key.SignUpdate(archive, QStringLiteral("update.5.24.tavo-win.z"));
    } else if (variant == "longer name") {
        signature = key.SignUpdate(archive, TestKey::DefaultArchiveName() + QStringLiteral("\n"));
    } else if (variant == "bytes only") {
        signature = key.Sign(archive);
    } else if (variant == "rsa signature") {
        signature = TestKey::Rsa(2048).SignUpdate(archive);
    } else if (variant == "no key") {
        QVERIFY(QFile::remove(p + "/update_public.pem"));
    } else if (variant == "garbage key") {
        QVERIFY(WriteFile(p + "/update_public.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 0644));
    } else if (variant == "private key") {
        QVERIFY(WriteFile(p + "/update_public.pem", key.PrivatePem(), 0600));
    } else if (variant == "short rsa") {
        key = TestKey::Rsa(1024);
        QVERIFY(WriteFile(p + "/update_public.pem", key.PublicPem(), 0644));
        signature = key.SignUpdate(archive);
    }
    const auto before = Snapshot(p);

    Updater updater(ConfigFor(p));
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QCOMPARE(updater.ApplyUpdate(archive, signature), Updater::Outcome::Refused);

    QCOMPARE(quit.size(), 0);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(p), before);
    const QStringList texts = Texts(log);
    QVERIFY2(texts.at(1).startsWith("Update refused, authenticity not proven: "), qPrintable(texts.at(1)));
    QCOMPARE(texts.at(2), InvalidText);
    // A key missing or unusable is this workstation's to mend: the operator
    // is told, and the update is tried again (nothing remembered against it).
    const bool keyProblem = QStringList{"no key", "garbage key", "private key", "short rsa"}.contains(variant);
    QCOMPARE(texts.size(), keyProblem ? 4 : 3);
    QCOMPARE(notify.size(), keyProblem ? 1 : 0);
    if (keyProblem) {
        QVERIFY2(texts.at(3).contains("is tried again at the next check"), qPrintable(texts.at(3)));
        const QString told = notify.at(0).at(0).value<LogEntryContainer>().text;
        QVERIFY2(told.contains(variant == "no key" ? QStringLiteral("нет ключа проверки обновлений")
                                                   : QStringLiteral("ключ проверки обновлений")),
                 qPrintable(told));
    }
}

void TestUpdater::refusesMalformedSignedArchive_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("errorFragment");
    for (const MalformedCase& c : MalformedArchives()) {
        if (!c.archive.isEmpty())
            QTest::newRow(c.tag) << c.archive << c.errorFragment;
    }
}

void TestUpdater::refusesMalformedSignedArchive()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, errorFragment);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    const auto before = Snapshot(dir.path());

    UpdaterConfig config = ConfigFor(dir.path());
    config.limits = SmallLimits();
    Updater updater(config);
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Invalid);

    QCOMPARE(quit.size(), 0);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(dir.path()), before);
    const QStringList texts = Texts(log);
    QCOMPARE(texts.size(), 3);
    QVERIFY2(texts.at(1).startsWith("Update archive rejected: ") && texts.at(1).contains(errorFragment),
             qPrintable(texts.at(1)));
    QCOMPARE(texts.at(2), InvalidText);
}

void TestUpdater::refusesTraversalInSignedArchive()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString p = root.filePath("program");
    QVERIFY(QDir().mkpath(p + "/drivers"));
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    const auto before = Snapshot(root.path());

    Updater updater(ConfigFor(p));
    for (const QByteArray& name : {QByteArray("../escaped"), QByteArray("driver/../../escaped"),
                                   QByteArray("..\\escaped"), QByteArray("/tmp/escaped")}) {
        const QByteArray archive = Pack({{"notes.txt", "fine"}, {name, "payload"}});
        QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Invalid);
    }
    QCOMPARE(Snapshot(root.path()), before);
}

void TestUpdater::failureMidApplyKeepsProgramRunnable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    QVERIFY(WriteFile(p + "/libTavCore.so.bak", "older core", 0755));
    const auto before = Snapshot(p);

    Updater updater(ConfigFor(p));
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    // The core plug-in (entry 2) and the program (entry 3) are swapped in; notes.txt (entry 4) fails.
    updater.SetFaultInjector([](UpdateInstaller::Step step, int index) {
        return step == UpdateInstaller::Step::Swap && index == 4;
    });
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::NotApplied);

    QCOMPARE(quit.size(), 0);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(p), before); // originals byte-identical, modes too; no archive copy
    const QStringList texts = Texts(log);
    QVERIFY(texts.contains("Error while adding/updating file notes.txt"));
    QCOMPARE(texts.last(), QStringLiteral("Update was not applied; the previous files were restored"));

    {
        QProcess program;
        program.start(p + "/KestrumGUI", {});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.readAllStandardOutput(), QByteArray("started 5.24\n"));
    }
}

void TestUpdater::quitRequestEndsEventLoop()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    Updater updater(ConfigFor(dir.path()));
    // As the main window wires it.
    connect(&updater, &Updater::QuitRequested, qApp, &QCoreApplication::quit);

    const QByteArray archive = Pack({{"notes.txt", "n"}, {"KestrumGUI", ProgramContent("p")}});
    const QByteArray signature = key.SignUpdate(archive);
    Updater::Outcome outcome = Updater::Outcome::None;
    QTimer::singleShot(0, &updater, [&]() { outcome = updater.ApplyUpdate(archive, signature); });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, []() { QCoreApplication::exit(7); });
    guard.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(outcome, Updater::Outcome::Applied);
}

void TestUpdater::refusesArchiveWithoutProgramAtVersion_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::newRow("core plug-in only") << Pack({{"libTavCore.so", "new core"}, {"db_script", "UPDATE [X] SET [Y] = 1;"}});
    QTest::newRow("program at the running version")
        << Pack({{"libTavCore.so", "new core"}, {"KestrumGUI", ProgramContent("program", "5.24")}});
    QTest::newRow("program without a version") << Pack({{"KestrumGUI", "#!/bin/sh\necho new\n"}});
    QTest::newRow("program under another name") << Pack({{"KestrumGUI.new", ProgramContent("program")}});
    QTest::newRow("site's settings")
        << Pack({{"KestrumGUI", ProgramContent("program")}, {"kestrum.ini", "[Hosts]\nGroup1=evil\n"}});
    QTest::newRow("update key") << Pack({{"KestrumGUI", ProgramContent("program")}, {"update_public.pem", "key"}});
    // Carrying the version text is not enough: the program is an executable
    // of this platform keeping it in its read-only data.
    const QByteArray text = "#!/bin/sh\n# KESTRUM-PROGRAM-VERSION=5.25;\nexit 0\n";
    QTest::newRow("text named like the program") << Pack({{"KestrumGUI", text}});
    QByteArray otherMachine = ProgramContent("program");
    otherMachine[18] = char(otherMachine[18] ^ 0x7f);  // e_machine
    QTest::newRow("executable of another machine") << Pack({{"KestrumGUI", otherMachine}});
    // The same executable marked for another architecture (AArch64, or
    // x86-64 where this is AArch64), carrying the text where the program does.
    QByteArray otherArchitecture = ProgramContent("program");
    const quint16 aarch64 = 183;
    const quint16 x8664 = 62;
    const quint16 machine = quint8(otherArchitecture[18]) | quint16(quint8(otherArchitecture[19]) << 8);
    const quint16 other = machine == aarch64 ? x8664 : aarch64;
    otherArchitecture[18] = char(other & 0xff);
    otherArchitecture[19] = char(other >> 8);
    QTest::newRow("executable for another architecture") << Pack({{"KestrumGUI", otherArchitecture}});
    // A shared library carrying the text in its read-only data (no program
    // interpreter, nothing to start): installed, it would end every start.
    QVERIFY(!LibraryContent().isEmpty());
    QTest::newRow("shared library carrying the text") << Pack({{"KestrumGUI", LibraryContent()}});
    QByteArray otherClass = ProgramContent("program");
    otherClass[4] = char(otherClass[4] == 2 ? 1 : 2);  // EI_CLASS
    QTest::newRow("executable of another class") << Pack({{"KestrumGUI", otherClass}});
    QTest::newRow("version text after the executable")
        << Pack({{"KestrumGUI", ProgramContent("KESTRUM-PROGRAM-VERSION=5.25;", "5.99")}});
    QByteArray cut = ProgramContent("program");
    cut.truncate(cut.size() / 2);
    QTest::newRow("executable cut short") << Pack({{"KestrumGUI", cut}});
}

// A verified archive that does not carry the program at the version asked for
// would be applied at every sign-in, each pass throwing the held ".bak" away.
void TestUpdater::refusesArchiveWithoutProgramAtVersion()
{
    QFETCH(QByteArray, archive);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    QVERIFY(WriteFile(dir.filePath("kestrum.ini"), "[Hosts]\n", 0600));
    const auto before = Snapshot(dir.path());

    Updater updater(ConfigFor(dir.path()));
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Mismatch);
    QCOMPARE(Snapshot(dir.path()), before);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(notify.size(), 0);
    QCOMPARE(quit.size(), 0);
    QVERIFY(Texts(log).filter("Update refused: ").size() == 1);
}

void TestUpdater::failureAfterNoticeIsTold_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("scriptFails");
    QTest::addColumn<QString>("reason"); // empty: nobody is told anything
    using S = UpdateInstaller::Step;
    // Staging fails (a full disk, a read-only folder) before the notice:
    // nobody was told the program would close; the operator is told that
    // this workstation cannot take the update, and why.
    QTest::newRow("staging the program") << int(S::Stage) << 3 << false << QStringLiteral("не удалось записать файл");
    QTest::newRow("program swap") << int(S::Swap) << 3 << false << QStringLiteral("не удалось заменить файл");
    // The script runs at the new program's first start: failing there, it
    // takes the update back whole (the notice said the program would close).
    QTest::newRow("database script") << int(S::Swap) << -1 << true << QString();
}

void TestUpdater::failureAfterNoticeIsTold()
{
    QFETCH(int, step);
    QFETCH(int, index);
    QFETCH(bool, scriptFails);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    const auto before = Snapshot(dir.path());
    Updater updater(ConfigFor(dir.path()));
    updater.SetScriptRunner([&](const QString&) { return !scriptFails; });
    updater.SetFaultInjector(
        [&](UpdateInstaller::Step at, int entry) { return int(at) == step && entry == index; });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    const QByteArray archive = FullArchive();
    if (scriptFails) {
        QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Applied);
        const UpdateInstaller::Recovery start = StartNewProgram(dir.path(), [](const QString&) { return false; });
        QCOMPARE(start.action, UpdateInstaller::Recovery::Action::RolledBack);
        QVERIFY(start.scriptFailed);
        QStringList kept = before.keys() << "/" + Updater::ArchiveFileName(QDate::currentDate());
        kept.sort();
        QCOMPARE(Snapshot(dir.path()).keys(), kept);
        return;
    }
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::NotApplied);
    QCOMPARE(quit.size(), 0);
    QCOMPARE(Snapshot(dir.path()), before);
    if (step == int(UpdateInstaller::Step::Stage)) {
        QCOMPARE(notify.size(), 1);
        const LogEntryContainer told = notify.at(0).at(0).value<LogEntryContainer>();
        QCOMPARE(told.level, 1);
        QVERIFY2(told.text.startsWith(QStringLiteral("Обновление программы до версии 5.25 не может быть установлено "
                                                     "на этом рабочем месте: ")),
                 qPrintable(told.text));
        QVERIFY2(told.text.contains(reason), qPrintable(told.text));
        return;
    }
    QCOMPARE(notify.size(), 2);
    QCOMPARE(notify.at(0).at(0).value<LogEntryContainer>().level, 1);
    const LogEntryContainer told = notify.at(1).at(0).value<LogEntryContainer>();
    QCOMPARE(told.level, 2);
    QVERIFY2(told.text.startsWith("Обновление программы не выполнено: "), qPrintable(told.text));
    QVERIFY2(told.text.contains(reason), qPrintable(told.text));
    QVERIFY(told.text.endsWith("Программа продолжает работу в прежней версии"));
}

void TestUpdater::waitsWhileOperatorWorks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    const auto before = Snapshot(dir.path());
    UpdaterConfig config = ConfigFor(dir.path());
    config.holdRetryMs = 20;
    Updater updater(config);
    updater.SetScriptRunner([](const QString&) { return true; });
    bool paymentWindowOpen = true;
    int checks = 0;
    updater.SetHoldCheck([&]() {
        ++checks;
        return paymentWindowOpen;
    });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Held);
    // Looked at again and again while the window stays open; nothing shown or changed.
    QTRY_VERIFY_WITH_TIMEOUT(checks >= 3, 10000);
    QCOMPARE(updater.LastOutcome(), Updater::Outcome::Held);
    QCOMPARE(notify.size(), 0);
    QCOMPARE(Snapshot(dir.path()), before);
    // The payment is done: the update goes on by itself.
    paymentWindowOpen = false;
    QTRY_COMPARE_WITH_TIMEOUT(quit.size(), 1, 10000);
    QCOMPARE(updater.LastOutcome(), Updater::Outcome::Applied);
    QCOMPARE(notify.size(), 1);
    QCOMPARE(ReadFile(dir.filePath("libTavCore.so")), QByteArray("new core"));
}

// The trials (its script's, its program's) leave the operator working: work
// begun while they ran holds the update before the notice, nothing of it
// swapped in; once the work is done it goes on, its script not tried again.
void TestUpdater::workBegunDuringTheTrialsHoldsTheUpdate()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    const auto before = Snapshot(dir.path());
    UpdaterConfig config = ConfigFor(dir.path());
    config.holdRetryMs = 20;
    Updater updater(config);
    int judged = 0;
    updater.SetScriptCheck([&](const QString&, const QString&) {
        ++judged;
        return Updater::ScriptVerdict();
    });
    bool working = false;
    bool opened = false;
    updater.SetHoldCheck([&]() { return working; });
    // The operator opens a payment window while the new program is tried.
    connect(&updater, &Updater::ProgramCheckProgress, this, [&](bool inPlace, qint64, qint64, bool finished) {
        if (!inPlace && finished && !opened)
            working = opened = true;
    });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Held);
    QCOMPARE(notify.size(), 0);
    QCOMPARE(Snapshot(dir.path()), before);
    working = false;
    QTRY_COMPARE_WITH_TIMEOUT(quit.size(), 1, 20000);
    QCOMPARE(updater.LastOutcome(), Updater::Outcome::Applied);
    QCOMPARE(judged, 1);
    QCOMPARE(ReadFile(dir.filePath("libTavCore.so")), QByteArray("new core"));
}

namespace {

#ifdef TAVCORE_PLUGIN_PATH
QByteArray Built(const char* path)
{
    return ReadFile(QString::fromUtf8(path));
}

// The built program carrying the version `version` instead of its own.
QByteArray RealProgram(const QString& version)
{
    return BuiltProgram(QStringLiteral(KESTRUM_GUI_PATH), version);
}

// The program whose interpreter (the dynamic loader it names) is not there.
QByteArray WithoutInterpreter(QByteArray program)
{
    Elf64_Ehdr header;
    std::memcpy(&header, program.constData(), sizeof(header));
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, program.constData() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof(segment));
        if (segment.p_type == PT_INTERP)
            program[qsizetype(segment.p_offset + segment.p_filesz - 2)] = 'X';
    }
    return program;
}
#endif

} // namespace

// The new program is started from a trial folder holding the program folder
// as the update would leave it, before anything is replaced: the real
// program with its real core plug-in starts and is installed; one whose
// interpreter is missing, one needing a library this machine lacks, and one
// whose core plug-in is cut in half are refused, with the program folder
// and the database (its script never run) as they were, and not fetched
// again under the same signature.
void TestUpdater::realProgramMustStartBeforeTheSwap_data()
{
#ifdef TAVCORE_PLUGIN_PATH
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QByteArray>("core");
    QTest::addColumn<QString>("reason");  // empty: it starts
    const QByteArray program = RealProgram(QStringLiteral("5.25"));
    const QByteArray core = Built(TAVCORE_PLUGIN_PATH);
    QVERIFY(!program.isEmpty() && !core.isEmpty());
    QTest::newRow("the program and its core") << program << core << QString();
    QTest::newRow("its interpreter missing") << WithoutInterpreter(program) << core << "it cannot be started";
    QByteArray missing = program;
    QVERIFY(missing.contains(QByteArray("libQt6Widgets.so.6\0", 19)));
    missing.replace(QByteArray("libQt6Widgets.so.6\0", 19), QByteArray("libQt6Wodgets.so.6\0", 19));
    QTest::newRow("a library the machine lacks") << missing << core << "cannot open shared object file";
    QTest::newRow("its core plug-in cut in half") << program << core.left(core.size() / 2) << "libTavCore.so";
#else
    QSKIP("the program is not built here");
#endif
}

void TestUpdater::realProgramMustStartBeforeTheSwap()
{
#ifdef TAVCORE_PLUGIN_PATH
    QFETCH(QByteArray, program);
    QFETCH(QByteArray, core);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    QVERIFY(WriteFile(p + "/KestrumGUI", RealProgram(QStringLiteral("5.24")), 0755));
    QVERIFY(WriteFile(p + "/libTavCore.so", Built(TAVCORE_PLUGIN_PATH), 0755));
    QVERIFY(WriteFile(p + "/libkestrum_sqlcipher.so", Built(SQLCIPHER_LIBRARY_PATH), 0755));
    QVERIFY(WriteFile(p + "/update_public.pem", key.PublicPem(), 0644));
    const auto before = Snapshot(p);

    UpdaterConfig config = ConfigFor(p);
    config.stateDir = state.path();
    Updater updater(config);
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    const QByteArray archive = Pack({{"db_script", "UPDATE [Settings] SET [Value] = 1;"},
                                     {"libTavCore.so", core},
                                     {"KestrumGUI", program}});
    const Updater::Outcome outcome = updater.ApplyUpdate(archive, key.SignUpdate(archive));
    QVERIFY(!QFileInfo::exists(p + "/.kestrum-trial"));
    if (reason.isEmpty()) {
        QCOMPARE(outcome, Updater::Outcome::Applied);
        // Its script is its first start's.
        QCOMPARE(scriptRuns, 0);
        QCOMPARE(ReadFile(p + "/KestrumGUI"), program);
        QProcess started;
        started.start(p + "/KestrumGUI", {UpdateTrust::kSelfCheckOption});
        QVERIFY(started.waitForFinished(60000));
        QCOMPARE(started.readAllStandardOutput().trimmed(), UpdateTrust::SelfCheckLine(QStringLiteral("5.25")));
        return;
    }
    QCOMPARE(outcome, Updater::Outcome::WontStart);
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(notify.size(), 0);
    const QStringList refused = Texts(log).filter("Update refused: the new program does not start on this machine: ");
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.first().contains(reason), qPrintable(refused.first()));
    QVERIFY(ReadFile(state.filePath("update.refused")).contains(" content\n"));
#else
    QSKIP("the program is not built here");
#endif
}

// A new program that starts from the trial folder but fails its first start
// in its place is rolled back with everything the update replaced, before
// the database script would run (the database stays as it was); the
// operator is told, and the archive is not fetched again.
void TestUpdater::firstStartThatFailsIsRolledBackAndTold()
{
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    const auto before = Snapshot(p);
    UpdaterConfig config = ConfigFor(p);
    config.stateDir = state.path();
    Updater updater(config);
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QStringList started;
    updater.SetProgramTrial([&](const QString& program, const QStringList&, int) {
        started << QFileInfo(program).absolutePath();
        return QFileInfo(program).absolutePath() == p ? QStringLiteral("it crashed in its self-check") : QString();
    });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::WontStart);
    QCOMPARE(started, (QStringList{p + "/.kestrum-trial", p}));
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(quit.size(), 0);
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(notify.size(), 2);
    const LogEntryContainer told = notify.at(1).at(0).value<LogEntryContainer>();
    QCOMPARE(told.level, 2);
    QVERIFY2(told.text.contains(QStringLiteral("восстановлена прежняя версия, база данных не изменена")),
             qPrintable(told.text));
    QVERIFY(ReadFile(state.filePath("update.refused")).contains(" content\n"));
}

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_update_updater.moc"

// Two workstations started from one program folder: the first installs 5.25
// and quits; the second, still 5.24 in memory, gets the same update and
// installs nothing: the new files stay, the backups of 5.24 stay, its script
// does not run, and the operator is told to restart.
void TestUpdater::secondWorkstationOnOneFolderInstallsNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    const QByteArray archive = FullArchive();
    int scriptRuns = 0;

    Updater first(ConfigFor(p));
    Updater second(ConfigFor(p));
    for (Updater* updater : {&first, &second})
        updater->SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QCOMPARE(first.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Applied);
    // Before and after the new program's first start on the first one.
    for (const bool started : {false, true}) {
        if (started)
            QCOMPARE(StartNewProgram(p, [&](const QString&) { return ++scriptRuns > 0; }).action,
                     UpdateInstaller::Recovery::Action::Finished);
        QCOMPARE(scriptRuns, started ? 1 : 0);
        const auto updated = Snapshot(p);
        QCOMPARE(ReadFile(p + "/KestrumGUI.bak"), ProgramContent("old", "5.24"));
        QSignalSpy notify(&second, &Updater::UserNotifyNeeded);
        QSignalSpy quit(&second, &Updater::QuitRequested);
        QSignalSpy log(&second, &Updater::LoggingNeeded);
        QCOMPARE(second.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Superseded);
        QCOMPARE(Snapshot(p), updated);
        QCOMPARE(ReadFile(p + "/KestrumGUI.bak"), ProgramContent("old", "5.24"));
        QCOMPARE(ReadFile(p + "/libTavCore.so.bak"), QByteArray("old core"));
        QCOMPARE(scriptRuns, started ? 1 : 0);
        QCOMPARE(quit.size(), 0);
        QCOMPARE(notify.size(), 1);
        QVERIFY(notify.at(0).at(0).value<LogEntryContainer>().text.contains(QStringLiteral("Перезапустите программу")));
        QVERIFY(!Texts(log).filter("the program on disk is not the version running").isEmpty());
    }

    // A folder whose program cannot be read (gone) is not updated either.
    QVERIFY(QFile::remove(p + "/KestrumGUI"));
    Updater third(ConfigFor(p));
    third.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    const auto without = Snapshot(p);
    QCOMPARE(third.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Superseded);
    QCOMPARE(Snapshot(p), without);
}

// The program as built keeps its version where the check looks for it.
void TestUpdater::realProgramIsTheProgram()
{
#ifdef KESTRUM_GUI_PATH
    QFile file(QStringLiteral(KESTRUM_GUI_PATH));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray program = file.readAll();
    const QByteArray prefix = "KESTRUM-PROGRAM-VERSION=";
    const qsizetype at = program.indexOf(prefix);
    QVERIFY(at >= 0);
    const QByteArray version = program.mid(at + prefix.size(), program.indexOf(';', at) - at - prefix.size());
    QCOMPARE(ProgramFile::Problem(program, Updater::ProgramVersionMarker(QString::fromLatin1(version))), QString());
    QVERIFY(!ProgramFile::Problem(program, Updater::ProgramVersionMarker(QStringLiteral("9.99"))).isEmpty());
#else
    QSKIP("the program is not built here");
#endif
}

void TestUpdater::startableProgramOnly_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("reason");  // empty: the program
    QTest::newRow("the program") << ProgramContent("p") << QString();
    QTest::newRow("shared library") << LibraryContent() << "shared library";
    QByteArray noEntry = ProgramContent("p");
    // e_entry, after the 16 bytes of identification and the type, machine
    // and version fields (2 + 2 + 4 bytes).
    std::memset(noEntry.data() + 24, 0, sizeof(void*));
    QTest::newRow("no entry point") << noEntry << "no entry point";
    QByteArray relocatable = ProgramContent("p");
    relocatable[16] = char(1);  // ET_REL
    relocatable[17] = char(0);
    QTest::newRow("object file") << relocatable << "not an executable";
    QByteArray otherMachine = ProgramContent("p");
    otherMachine[18] = char(otherMachine[18] ^ 0x7f);
    QTest::newRow("another machine") << otherMachine << "another machine";
}

// The ELF header and program headers decide: an executable, or a
// position-independent one naming its interpreter, with an entry point, of
// this machine; all else is refused whatever it carries.
void TestUpdater::startableProgramOnly()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);
    QVERIFY(!file.isEmpty());
    const QString problem = ProgramFile::Problem(file, Updater::ProgramVersionMarker(QStringLiteral("5.25")));
    if (reason.isEmpty())
        QCOMPARE(problem, QString());
    else
        QVERIFY2(problem.contains(reason), qPrintable(problem));
}

void TestUpdater::scriptJudgedBeforeTheNotice_data()
{
    using Kind = Updater::ScriptVerdict::Kind;
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<int>("notices");  // over two tries
    QTest::newRow("refused by the database")
        << int(Kind::Refused) << int(Updater::Outcome::ScriptRefused) << true << 0;
    QTest::newRow("database cannot run it now")
        << int(Kind::CannotRun) << int(Updater::Outcome::NotApplied) << false << 1;
    QTest::newRow("runs") << int(Kind::Runs) << int(Updater::Outcome::Applied) << false << 1;
}

// The database judges the script with the archive's other content, before
// the operator is told the program will close: a script it refuses changes
// nothing, tells nothing and is remembered with the archive's signature; one
// it cannot run now is told once and tried again.
void TestUpdater::scriptJudgedBeforeTheNotice()
{
    QFETCH(int, verdict);
    QFETCH(int, outcome);
    QFETCH(bool, remembered);
    QFETCH(int, notices);
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const TestKey key = TestKey::Ed25519();
    InstallProgram(dir.path(), key);
    const auto before = Snapshot(dir.path());
    UpdaterConfig config = ConfigFor(dir.path());
    config.stateDir = state.path();
    Updater updater(config);
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QStringList judged;
    updater.SetScriptCheck([&](const QString& update, const QString& script) {
        judged << update << script;
        Updater::ScriptVerdict answer;
        answer.kind = Updater::ScriptVerdict::Kind(verdict);
        answer.reason = QStringLiteral("statement 1 \"COMMIT\": transaction control (COMMIT) is not allowed");
        return answer;
    });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    const QByteArray archive = FullArchive();
    const QByteArray signature = key.SignUpdate(archive);
    QCOMPARE(int(updater.ApplyUpdate(archive, signature)), outcome);
    const QString script = QStringLiteral("UPDATE [Settings] SET [Value] = 1;");
    QCOMPARE(judged, (QStringList{UpdateInstaller::UpdateId(QStringLiteral("5.25"), script), script}));
    if (outcome != int(Updater::Outcome::Applied)) {
        QCOMPARE(updater.ApplyUpdate(archive, signature), Updater::Outcome(outcome));
        QCOMPARE(Snapshot(dir.path()), before);
        QCOMPARE(scriptRuns, 0);
    }
    QCOMPARE(notify.size(), notices);
    const QByteArray refusals = ReadFile(state.filePath(QStringLiteral("update.refused")));
    QCOMPARE(refusals.contains(" content\n"), remembered);
    if (remembered)
        QVERIFY(Texts(log).contains("Update refused: its database script would not run: "
                                    "statement 1 \"COMMIT\": transaction control (COMMIT) is not allowed"));
    if (verdict == int(Updater::ScriptVerdict::Kind::CannotRun)) {
        const LogEntryContainer told = notify.at(0).at(0).value<LogEntryContainer>();
        QVERIFY2(told.text.contains(QStringLiteral("не может быть установлено на этом рабочем месте")),
                 qPrintable(told.text));
    }
}

namespace {

// The program folder of a workstation whose program takes `delayMs` to show
// that it starts (the test program reads "self-check-delay-ms" beside it).
void InstallSlowProgram(const QString& dir, const TestKey& key, int delayMs)
{
    InstallProgram(dir, key);
    QVERIFY(WriteFile(dir + "/self-check-delay-ms", QByteArray::number(delayMs), 0644));
}

} // namespace

// The new program's self-checks, from the trial folder and in its place, are
// waited for while the window's thread runs its events (its timers fire, the
// progress is shown); every step keeps its place: the trial before the
// notice and the swap, the first start in place after the swap and before
// the database script.
void TestUpdater::selfChecksLeaveTheWindowFree()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallSlowProgram(p, key, 1000);
    Updater updater(ConfigFor(p));
    QStringList events;
    bool checking = false;
    bool ticked = false;
    updater.SetScriptRunner([&](const QString&) {
        events << "script";
        return true;
    });
    connect(&updater, &Updater::ProgramCheckProgress, this,
            [&](bool inPlace, qint64 elapsedMs, qint64 limitMs, bool finished) {
                QCOMPARE(limitMs, qint64(60000));
                if (finished) {
                    checking = false;
                    events << (inPlace ? "in place done" : "trial done");
                } else if (elapsedMs == 0) {
                    checking = true;
                    ticked = false;
                    events << (inPlace ? "in place" : "trial");
                }
            });
    connect(&updater, &Updater::UserNotifyNeeded, this, [&]() { events << "notice"; });
    // A timer of the window's thread.
    QTimer window;
    window.setInterval(20);
    connect(&window, &QTimer::timeout, this, [&]() {
        if (checking && !ticked)
            events << "tick";
        ticked = ticked || checking;
    });
    window.start();
    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Applied);
    QCOMPARE(events, (QStringList{"trial", "tick", "trial done", "notice", "in place", "tick", "in place done"}));
    // The script is the new program's first start's.
    QCOMPARE(StartNewProgram(p, [&](const QString&) {
                 events << "script";
                 return true;
             }).action,
             UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(events.last(), QStringLiteral("script"));
    QCOMPARE(ReadFile(p + "/libTavCore.so"), QByteArray("new core"));
}

// A self-check stopped from outside (the program closing) says nothing of the
// new program: the update is put back whole, nothing of it is kept, the
// script is not run, the archive is not remembered as refused, and the
// program that was checked is not left running.
void TestUpdater::stoppedSelfCheckIsNotTheProgramsFault_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<int>("notices");
    QTest::newRow("from the trial folder") << false << 0;
    QTest::newRow("in its place") << true << 1;
}

void TestUpdater::stoppedSelfCheckIsNotTheProgramsFault()
{
    QFETCH(bool, inPlace);
    QFETCH(int, notices);
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Destroyed while process")));
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    // The check that is stopped takes long; the other does not.
    const QByteArray slow = "30000";
    const QByteArray quick = "0";
    InstallSlowProgram(p, key, (inPlace ? quick : slow).toInt());
    const auto before = Snapshot(p);
    UpdaterConfig config = ConfigFor(p);
    config.stateDir = state.path();
    Updater updater(config);
    int scriptRuns = 0;
    updater.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    // The program closes while the check runs.
    connect(&updater, &Updater::ProgramCheckProgress, this, [&](bool checked, qint64 elapsedMs, qint64, bool finished) {
        if (checked == inPlace && elapsedMs > 0 && !finished)
            QCoreApplication::quit();
        if (!checked && finished && inPlace)
            QVERIFY(WriteFile(p + "/self-check-delay-ms", slow, 0644));
    });
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    QSignalSpy quit(&updater, &Updater::QuitRequested);
    const QByteArray archive = FullArchive();
    const QByteArray signature = key.SignUpdate(archive);
    Updater::Outcome outcome = Updater::Outcome::None;
    QTimer::singleShot(0, &updater, [&]() { outcome = updater.ApplyUpdate(archive, signature); });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, []() { QCoreApplication::exit(7); });
    guard.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(outcome, Updater::Outcome::NotApplied);
    if (inPlace)
        QVERIFY(WriteFile(p + "/self-check-delay-ms", quick, 0644));
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(quit.size(), 0);
    QCOMPARE(notify.size(), notices);
    QVERIFY(!ReadFile(state.filePath("update.refused")).contains(" content\n"));
}

// A self-check that this machine cuts (still running at its limit, stopped
// there, ended by a signal from outside, killed as it starts, in the trial
// folder or in its place) says nothing of the program: the update is not
// installed, nothing of it stays, the operator is told that it is tried
// again, the archive is not remembered against itself, and at the next
// sign-in it installs. Cut this way a bounded number of times running, it is
// no longer fetched, and that is told.
void TestUpdater::selfCheckCutByTheMachineIsTriedAgain_data()
{
    QTest::addColumn<QString>("knob");   // the file beside the program
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<QString>("logged");
    QTest::newRow("past its limit") << "self-check-delay-ms" << QByteArray("600000") << false
                                    << "it did not end its self-check within 0.5 s";
    QTest::newRow("stopped (SIGSTOP)") << "self-check-signal" << QByteArray::number(SIGSTOP) << false
                                       << "it did not end its self-check within 0.5 s";
    QTest::newRow("killed (SIGKILL)") << "self-check-signal" << QByteArray::number(SIGKILL) << false
                                      << QString("its self-check was ended by signal %1").arg(SIGKILL);
    QTest::newRow("terminated (SIGTERM)") << "self-check-signal" << QByteArray::number(SIGTERM) << false
                                          << QString("its self-check was ended by signal %1").arg(SIGTERM);
    QTest::newRow("killed in its place") << "self-check-signal" << QByteArray::number(SIGKILL) << true
                                         << QString("its self-check was ended by signal %1").arg(SIGKILL);
}

void TestUpdater::selfCheckCutByTheMachineIsTriedAgain()
{
    QFETCH(QString, knob);
    QFETCH(QByteArray, value);
    QFETCH(bool, inPlace);
    QFETCH(QString, logged);
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Destroyed while process")));
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    if (!inPlace)
        QVERIFY(WriteFile(p + "/" + knob, value, 0644));
    const auto before = Snapshot(p);
    UpdaterConfig config = ConfigFor(p);
    config.stateDir = state.path();
    config.selfCheckTimeoutMs = 500;
    Updater updater(config);
    // The trial passes; the machine cuts the start in its place (once).
    bool cutInPlace = inPlace;
    connect(&updater, &Updater::ProgramCheckProgress, this, [&](bool checked, qint64, qint64, bool finished) {
        if (cutInPlace && !checked && finished) {
            QVERIFY(WriteFile(p + "/" + knob, value, 0644));
            cutInPlace = false;
        }
    });
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    const QByteArray archive = FullArchive();
    const QByteArray signature = key.SignUpdate(archive);
    QCOMPARE(updater.ApplyUpdate(archive, signature), Updater::Outcome::NotApplied);
    if (inPlace)
        QVERIFY(QFile::remove(p + "/" + knob));
    else
        QVERIFY(!QFileInfo::exists(p + "/.kestrum-trial"));
    QCOMPARE(Snapshot(p), before);
    QVERIFY2(!Texts(log).filter(logged).isEmpty(), qPrintable(Texts(log).join('\n')));
    QVERIFY(Texts(log).filter("does not start on this machine").isEmpty());
    const QByteArray refusals = ReadFile(state.filePath("update.refused"));
    QVERIFY(!refusals.contains(" content\n"));
    QVERIFY(refusals.contains(" machine\n"));
    QVERIFY(!notify.isEmpty());
    QVERIFY2(Texts(notify).last().contains(QStringLiteral("прервана системой рабочего места")),
             qPrintable(Texts(notify).last()));

    // The next sign-in, on a machine that lets it run: installed.
    if (!inPlace)
        QVERIFY(QFile::remove(p + "/" + knob));
    QCOMPARE(updater.ApplyUpdate(archive, signature), Updater::Outcome::Applied);
    QCOMPARE(ReadFile(p + "/libTavCore.so"), QByteArray("new core"));
}

void TestUpdater::selfCheckCutByTheMachineIsBounded()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Destroyed while process")));
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    QVERIFY(WriteFile(p + "/self-check-signal", QByteArray::number(SIGKILL), 0644));
    UpdaterConfig config = ConfigFor(p);
    config.stateDir = state.path();
    Updater updater(config);
    QSignalSpy notify(&updater, &Updater::UserNotifyNeeded);
    const QByteArray archive = FullArchive();
    const QByteArray signature = key.SignUpdate(archive);
    for (int cut = 1; cut <= Updater::kMachineCutsTried; ++cut) {
        QCOMPARE(updater.ApplyUpdate(archive, signature), Updater::Outcome::NotApplied);
        QCOMPARE(ReadFile(state.filePath("update.refused")).count(" machine\n"), cut);
    }
    QCOMPARE(notify.size(), Updater::kMachineCutsTried);
    QVERIFY2(Texts(notify).last().contains(QStringLiteral("больше не загружается автоматически")),
             qPrintable(Texts(notify).last()));
    for (const QString& told : Texts(notify).mid(0, Updater::kMachineCutsTried - 1))
        QVERIFY2(told.contains(QStringLiteral("будет повторено при следующем входе")), qPrintable(told));
    // A new archive (another signature) starts the count again.
    const QByteArray other = Pack({{"notes.txt", "n"}, {"KestrumGUI", ProgramContent("p")}});
    QCOMPARE(updater.ApplyUpdate(other, key.SignUpdate(other)), Updater::Outcome::NotApplied);
    QVERIFY2(Texts(notify).last().contains(QStringLiteral("будет повторено при следующем входе")),
             qPrintable(Texts(notify).last()));
}

// A self-check that prints more than its limit before its line is refused as
// the program's own doing, fail-closed, and said so; remembered as refused.
void TestUpdater::selfCheckFloodingItsOutputRefused()
{
    QTemporaryDir dir;
    QTemporaryDir state;
    QVERIFY(dir.isValid() && state.isValid());
    const QString p = dir.path();
    const TestKey key = TestKey::Ed25519();
    InstallProgram(p, key);
    QVERIFY(WriteFile(p + "/self-check-noise", QByteArray::number(UpdateTrust::kMaxSelfCheckOutput + 4096), 0644));
    const auto before = Snapshot(p);
    UpdaterConfig config = ConfigFor(p);
    config.stateDir = state.path();
    Updater updater(config);
    QSignalSpy log(&updater, &Updater::LoggingNeeded);
    const QByteArray archive = FullArchive();
    QCOMPARE(updater.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::WontStart);
    QCOMPARE(Snapshot(p), before);
    QVERIFY2(!Texts(log).filter(QStringLiteral("its self-check printed more than %1 bytes without the line of version 5.25")
                                    .arg(UpdateTrust::kMaxSelfCheckOutput))
                  .isEmpty(),
             qPrintable(Texts(log).join('\n')));
    QVERIFY(ReadFile(state.filePath("update.refused")).contains(" content\n"));
    // Under the limit, the same program starts.
    QVERIFY(WriteFile(p + "/self-check-noise", QByteArray::number(UpdateTrust::kMaxSelfCheckOutput - 4096), 0644));
    UpdaterConfig fresh = ConfigFor(p);
    Updater again(fresh);
    QCOMPARE(again.ApplyUpdate(archive, key.SignUpdate(archive)), Updater::Outcome::Applied);
}
