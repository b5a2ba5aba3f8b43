#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

#include "updateinstaller.h"
#include "updatetestsupport.h"

using namespace UpdateTest;

namespace {

QStringList Texts(const QList<LogEntryContainer>& log)
{
    QStringList texts;
    for (const LogEntryContainer& entry : log)
        texts << entry.text;
    return texts;
}

// The key the updates of the tests are signed with.
const TestKey& Key()
{
    static const TestKey key = TestKey::Ed25519();
    return key;
}

// A program folder as installed: the program, both plug-ins, a driver, a
// ".bak" left by an earlier update, a setting file, the update key.
void Install(const QString& dir)
{
    QVERIFY(WriteFile(dir + "/update_public.pem", Key().PublicPem(), 0644));
    QVERIFY(WriteFile(dir + "/KestrumGUI", "old program", 0755));
    QVERIFY(WriteFile(dir + "/libTavCore.so", "old core", 0755));
    QVERIFY(WriteFile(dir + "/libKylCore.so", "old wallet", 0755));
    QVERIFY(WriteFile(dir + "/readme.txt", "old readme", 0640));
    QVERIFY(WriteFile(dir + "/readme.txt.bak", "older readme", 0600));
    QVERIFY(QDir(dir).mkdir("drivers"));
    QVERIFY(WriteFile(dir + "/drivers/driver.printer.Star.so", "old driver", 0755));
}

QList<ArchiveEntry> FullUpdate()
{
    return {
        {"db_script", QByteArray("ALTER TABLE [Payments] ADD [Note] TEXT;\0garbage", 48)},
        {"driver.printer.Star.so", "new driver"},
        {"driver.printer.New.so", "added driver"},
        {"libTavCore.so", "new core"},
        {"KestrumGUI", "new program"},
        {"libKylCore.so", "new wallet"},
        {"readme.txt", "new readme"},
    };
}

// The entries applied as the signed update to 5.25 they came in.
bool ApplySigned(UpdateInstaller& installer, const QList<ArchiveEntry>& entries)
{
    SignFor(installer, Key(), entries);
    return installer.Apply(entries);
}

bool PrepareSigned(UpdateInstaller& installer, const QList<ArchiveEntry>& entries)
{
    SignFor(installer, Key(), entries);
    return installer.Prepare(entries);
}

} // namespace

class TestUpdateInstaller : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void kinds_data();
    void kinds();
    void targetPaths();
    void appliesEverythingAndKeepsBackups();
    void newProgramIsExecutable();
    void createsDriversFolder();
    void injectedFailureRestoresEverything_data();
    void injectedFailureRestoresEverything();
    void failedScriptRestoresFiles();
    void scriptWithoutRunnerIsNotRun();
    void refusesBeforeTouchingAnything_data();
    void refusesBeforeTouchingAnything();
    void unusableDriversFolderChangesNothing();
    void replacesLinkNotItsTarget();
    void cutAtEveryStepThenStartAgain_data();
    void cutAtEveryStepThenStartAgain();
    void pendingScriptThatFailsRollsBack();
    void databaseCopyGoesWithItsLog_data();
    void databaseCopyGoesWithItsLog();
    void cutScriptOfAnEarlierProgramSettledByTheDatabase_data();
    void cutScriptOfAnEarlierProgramSettledByTheDatabase();
    void cutWhileRollingBackThenStartAgain_data();
    void cutWhileRollingBackThenStartAgain();
    void startWithoutJournalRemovesLeftovers();
    void refusesWhileAnUpdateIsUnfinished();
    void discardLeavesNothing();
    void oneInstallerAtATime();
    void staleLockTakeOverIsRemoved();
    void systemErrorsInRussian();
    void linkAtTheTrialFolderChangesNothingOutside_data();
    void linkAtTheTrialFolderChangesNothingOutside();
    void stagedFileReplacedBeforeTheSwapIsRefused_data();
    void stagedFileReplacedBeforeTheSwapIsRefused();
    void keptScriptsListed();
    void newProgramStartsBeforeItReplacesTheOld();
    void firstStartInPlaceThatFailsRollsBack();
    void fullDiskToldAsWhatItIs();
};

void TestUpdateInstaller::initTestCase()
{
    qRegisterMetaType<LogEntryContainer>();
}

void TestUpdateInstaller::kinds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    using K = UpdateInstaller::Kind;
    QTest::newRow("script") << "db_script" << int(K::DatabaseScript);
    QTest::newRow("script prefix is a file") << "db_script.sql" << int(K::OtherFile);
    QTest::newRow("driver") << "driver.printer.Star.so" << int(K::Driver);
    QTest::newRow("drivers prefix") << "drivers" << int(K::Driver);
    QTest::newRow("driver case") << "Driver.printer.x.so" << int(K::OtherFile);
    QTest::newRow("core linux") << "libTavCore.so" << int(K::Core);
    QTest::newRow("core bare") << "TavCore" << int(K::Core);
    QTest::newRow("program") << "KestrumGUI" << int(K::Application);
    QTest::newRow("program prefix") << "KestrumGUI.sh" << int(K::Application);
    QTest::newRow("wallet plug-in") << "libKylCore.so" << int(K::OtherFile);
    QTest::newRow("other") << "update_public.pem" << int(K::OtherFile);
}

void TestUpdateInstaller::kinds()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QCOMPARE(int(UpdateInstaller::KindOf(name)), kind);
}

void TestUpdateInstaller::targetPaths()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UpdateInstaller installer(dir.path());
    QCOMPARE(installer.TargetPath("driver.printer.A.so"), dir.path() + "/drivers/driver.printer.A.so");
    QCOMPARE(installer.TargetPath("drivers"), dir.path() + "/drivers/drivers");
    QCOMPARE(installer.TargetPath("libTavCore.so"), dir.path() + "/libTavCore.so");
    QCOMPARE(installer.TargetPath("KestrumGUI"), dir.path() + "/KestrumGUI");
    QVERIFY(installer.TargetPath("db_script").isEmpty());
    QVERIFY(installer.TargetPath("../KestrumGUI").isEmpty());
    QVERIFY(installer.TargetPath("driver/../../x").isEmpty());
}

void TestUpdateInstaller::appliesEverythingAndKeepsBackups()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);

    UpdateInstaller installer(p);
    QStringList scripts;
    QStringList filesWhenScriptRan;
    const auto runner = [&](const QString& script) {
        scripts << script;
        filesWhenScriptRan << QString::fromUtf8(ReadFile(p + "/libTavCore.so"));
        return true;
    };
    installer.SetScriptRunner(runner);
    QSignalSpy log(&installer, &UpdateInstaller::LoggingNeeded);
    QVERIFY(ApplySigned(installer, FullUpdate()));
    // Handed to the new program's first start: the files in place, the
    // script not run yet, and what an undo needs kept (the journal, the
    // ".bak" of an earlier update set aside).
    QVERIFY(scripts.isEmpty());
    QCOMPARE(ReadFile(p + "/KestrumGUI"), QByteArray("new program"));
    QVERIFY(QFile::exists(installer.JournalPath()));
    QCOMPARE(ReadFile(p + "/.kestrum-aside-readme.txt"), QByteArray("older readme"));

    UpdateInstaller start(p);
    start.SetScriptRunner(runner);
    QSignalSpy startLog(&start, &UpdateInstaller::LoggingNeeded);
    QCOMPARE(FirstStart(start).action, UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(scripts, QStringList{"ALTER TABLE [Payments] ADD [Note] TEXT;"});
    QCOMPARE(filesWhenScriptRan, QStringList{"new core"}); // the script runs once the files are in place

    QCOMPARE(ReadFile(p + "/KestrumGUI"), QByteArray("new program"));
    QCOMPARE(ReadFile(p + "/KestrumGUI.bak"), QByteArray("old program"));
    QCOMPARE(ModeOf(p + "/KestrumGUI"), 0755u);
    QCOMPARE(ModeOf(p + "/KestrumGUI.bak"), 0755u);
    QCOMPARE(ReadFile(p + "/libTavCore.so"), QByteArray("new core"));
    QCOMPARE(ReadFile(p + "/libTavCore.so.bak"), QByteArray("old core"));
    QCOMPARE(ModeOf(p + "/libTavCore.so"), 0755u);
    QCOMPARE(ReadFile(p + "/libKylCore.so"), QByteArray("new wallet"));
    QCOMPARE(ReadFile(p + "/libKylCore.so.bak"), QByteArray("old wallet"));
    QCOMPARE(ReadFile(p + "/readme.txt"), QByteArray("new readme"));
    QCOMPARE(ModeOf(p + "/readme.txt"), 0640u);
    QCOMPARE(ReadFile(p + "/readme.txt.bak"), QByteArray("old readme")); // the older copy gave way
    QCOMPARE(ReadFile(p + "/drivers/driver.printer.Star.so"), QByteArray("new driver"));
    QCOMPARE(ReadFile(p + "/drivers/driver.printer.Star.so.bak"), QByteArray("old driver"));
    QCOMPARE(ReadFile(p + "/drivers/driver.printer.New.so"), QByteArray("added driver"));
    QCOMPARE(ModeOf(p + "/drivers/driver.printer.New.so"), 0644u);
    QVERIFY(!QFile::exists(p + "/drivers/driver.printer.New.so.bak"));
    QVERIFY(!QFile::exists(p + "/db_script"));

    // No staging or held file is left; the script is kept beside the program
    // for the other data folders, with its record.
    const QStringList top = QDir(p).entryList(QDir::Files | QDir::Hidden);
    const QStringList drivers = QDir(p + "/drivers").entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(top.filter(".kestrum-"), QStringList{".kestrum-script-5.25"});
    QCOMPARE(drivers.filter(".kestrum-"), QStringList());
    QCOMPARE(top.size(), 10); // four files, each with its ".bak", the key and the script
    // The script is kept as the signed archive it came in.
    const QString script = QStringLiteral("ALTER TABLE [Payments] ADD [Note] TEXT;");
    QCOMPARE(ReadFile(p + "/.kestrum-script-5.25"), KeptFile(Key(), FullUpdate(), "5.25"));
    QCOMPARE(UpdateInstaller::KeptScripts(p, "5.25").size(), 1);
    const UpdateInstaller::KeptScript kept = installer.ReadKeptScript(UpdateInstaller::KeptScripts(p, "5.25").first().path);
    QCOMPARE(kept.problem, QString());
    QCOMPARE(kept.script, script);
    QCOMPARE(kept.update, UpdateInstaller::UpdateId("5.25", script));
    QCOMPARE(drivers.size(), 3);

    QList<LogEntryContainer> entries;
    for (const QList<QVariant>& args : log)
        entries << args.at(0).value<LogEntryContainer>();
    QCOMPARE(Texts(entries), (QStringList{
                                 "Driver driver.printer.Star.so updated/added successfuly",
                                 "Driver driver.printer.New.so updated/added successfuly",
                                 "Core updated successfuly",
                                 "Application executable updated successfuly",
                                 "File libKylCore.so added/updated successfuly",
                                 "File readme.txt added/updated successfuly",
                                 "Update 5.25 is in place; it is done once the new program's first start reaches its "
                                 "sign-in window, which runs its database script",
                             }));
    for (const LogEntryContainer& entry : entries.mid(0, entries.size() - 1))
        QCOMPARE(entry.level, 0);
    QList<LogEntryContainer> started;
    for (const QList<QVariant>& args : startLog)
        started << args.at(0).value<LogEntryContainer>();
    QCOMPARE(Texts(started).filter("successfuly"), QStringList{"Database updated successfuly"});
}

void TestUpdateInstaller::newProgramIsExecutable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UpdateInstaller installer(dir.path());
    QVERIFY(installer.Apply({{"KestrumGUI", "#!/bin/sh\nexit 0\n"}, {"notes.txt", "n"}}));
    QCOMPARE(ModeOf(dir.filePath("KestrumGUI")), 0755u);
    QCOMPARE(ModeOf(dir.filePath("notes.txt")), 0644u);
    QVERIFY(!QFile::exists(dir.filePath("KestrumGUI.bak")));
}

void TestUpdateInstaller::createsDriversFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UpdateInstaller installer(dir.path());
    QVERIFY(installer.Apply({{"driver.acceptor.Cash.so", "acceptor"}}));
    QCOMPARE(ReadFile(dir.filePath("drivers/driver.acceptor.Cash.so")), QByteArray("acceptor"));
}

void TestUpdateInstaller::injectedFailureRestoresEverything_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("failureText");
    using S = UpdateInstaller::Step;
    // Indexes are archive positions: 0 is the script, 1..6 the files.
    const QStringList texts = {
        QString(),
        "Error while updating/adding driver driver.printer.Star.so. Will try to replace file after restart",
        "Error while updating/adding driver driver.printer.New.so. Will try to replace file after restart",
        "Error while updating core",
        "Error while updating application executable",
        "Error while adding/updating file libKylCore.so",
        "Error while adding/updating file readme.txt",
    };
    for (int index = 1; index <= 6; ++index) {
        QTest::addRow("staging entry %d", index) << int(S::Stage) << index << texts.at(index);
        QTest::addRow("swapping entry %d", index) << int(S::Swap) << index << texts.at(index);
    }
}

void TestUpdateInstaller::injectedFailureRestoresEverything()
{
    QFETCH(int, step);
    QFETCH(int, index);
    QFETCH(QString, failureText);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);

    UpdateInstaller installer(p);
    int scriptRuns = 0;
    installer.SetScriptRunner([&](const QString&) {
        ++scriptRuns;
        return true;
    });
    installer.SetFaultInjector([&](UpdateInstaller::Step s, int i) { return int(s) == step && i == index; });
    QSignalSpy log(&installer, &UpdateInstaller::LoggingNeeded);
    QVERIFY(!ApplySigned(installer, FullUpdate()));

    QCOMPARE(scriptRuns, 0);
    const auto after = Snapshot(p);
    QCOMPARE(after.keys(), before.keys());
    for (const QString& name : before.keys())
        QVERIFY2(after.value(name) == before.value(name), qPrintable(name));

    QStringList texts;
    for (const QList<QVariant>& args : log)
        texts << args.at(0).value<LogEntryContainer>().text;
    QCOMPARE(texts.first(), failureText);
    QCOMPARE(texts.last(), QStringLiteral("Update was not applied; the previous files were restored"));
    QVERIFY(texts.filter("successfuly").isEmpty());
}

void TestUpdateInstaller::failedScriptRestoresFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);

    UpdateInstaller installer(p);
    QVERIFY(ApplySigned(installer, FullUpdate()));
    UpdateInstaller start(p);
    start.SetScriptRunner([](const QString&) { return false; });
    QSignalSpy log(&start, &UpdateInstaller::LoggingNeeded);
    const UpdateInstaller::Recovery recovery = FirstStart(start);
    QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::RolledBack);
    QVERIFY(recovery.scriptFailed);
    QCOMPARE(Snapshot(p), before);
    QList<LogEntryContainer> entries;
    for (const QList<QVariant>& args : log)
        entries << args.at(0).value<LogEntryContainer>();
    const int failed = int(Texts(entries).indexOf(QStringLiteral("Error while updating database")));
    QVERIFY2(failed >= 0, qPrintable(Texts(entries).join('\n')));
    QCOMPARE(entries.at(failed).level, 2);
}

// A script is run only by a start that can run it: without the database
// the update stays as it is, left to the next start.
void TestUpdateInstaller::scriptWithoutRunnerIsNotRun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Install(dir.path());
    UpdateInstaller installer(dir.path());
    QVERIFY(ApplySigned(installer, FullUpdate()));
    const auto handed = Snapshot(dir.path());
    UpdateInstaller start(dir.path());
    QCOMPARE(FirstStart(start).action, UpdateInstaller::Recovery::Action::ScriptPending);
    // A start that stops for a reason of its own gives the update back.
    start.ReleaseThisStart();
    QVERIFY(QFile::exists(start.JournalPath()));
    QCOMPARE(Snapshot(dir.path()).keys(), handed.keys());
    UpdateInstaller next(dir.path());
    int runs = 0;
    next.SetScriptRunner([&](const QString&) { return ++runs > 0; });
    QCOMPARE(FirstStart(next).action, UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(runs, 1);
}

void TestUpdateInstaller::refusesBeforeTouchingAnything_data()
{
    QTest::addColumn<QString>("badName");
    QTest::addColumn<QString>("logFragment");
    QTest::newRow("parent folder") << "../libTavCore.so" << "not a bare file name";
    QTest::newRow("driver escaping") << "driver/../../../evil.so" << "not a bare file name";
    QTest::newRow("absolute") << "/tmp/evil" << "not a bare file name";
    QTest::newRow("backslash") << "..\\evil" << "not a bare file name";
    QTest::newRow("empty") << "" << "not a bare file name";
    QTest::newRow("repeated name") << "readme.txt" << "appears twice";
    QTest::newRow("folder in the way") << "drivers" << "is a folder";
}

void TestUpdateInstaller::refusesBeforeTouchingAnything()
{
    QFETCH(QString, badName);
    QFETCH(QString, logFragment);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    QVERIFY(QDir(p + "/drivers").mkdir("drivers")); // a folder where the entry "drivers" would go
    const auto before = Snapshot(p);

    QList<ArchiveEntry> entries = FullUpdate();
    entries.insert(3, ArchiveEntry{badName, "payload"});
    UpdateInstaller installer(p);
    int scriptRuns = 0;
    installer.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QSignalSpy log(&installer, &UpdateInstaller::LoggingNeeded);
    QVERIFY(!ApplySigned(installer, entries));
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(log.size(), 1);
    QVERIFY2(log.at(0).at(0).value<LogEntryContainer>().text.contains(logFragment),
             qPrintable(log.at(0).at(0).value<LogEntryContainer>().text));
    QVERIFY(!QFile::exists(QDir::cleanPath(p + "/../libTavCore.so")));
}

void TestUpdateInstaller::unusableDriversFolderChangesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    QVERIFY(WriteFile(p + "/KestrumGUI", "old program", 0755));
    QVERIFY(WriteFile(p + "/drivers", "a file where the folder should be", 0644));
    const auto before = Snapshot(p);

    UpdateInstaller installer(p);
    QSignalSpy log(&installer, &UpdateInstaller::LoggingNeeded);
    QVERIFY(!installer.Apply({{"KestrumGUI", "new"}, {"driver.printer.X.so", "x"}}));
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(log.at(0).at(0).value<LogEntryContainer>().text,
             QStringLiteral("Error while updating/adding driver driver.printer.X.so. Will try to replace file after restart"));
}

void TestUpdateInstaller::replacesLinkNotItsTarget()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(dir.isValid() && outside.isValid());
    const QString victim = outside.filePath("victim");
    QVERIFY(WriteFile(victim, "must stay", 0644));
    QVERIFY(QFile::link(victim, dir.filePath("notes.txt")));

    UpdateInstaller installer(dir.path());
    QVERIFY(installer.Apply({{"notes.txt", "new notes"}}));
    QCOMPARE(ReadFile(victim), QByteArray("must stay"));
    QCOMPARE(ReadFile(dir.filePath("notes.txt")), QByteArray("new notes"));
    QVERIFY(QFileInfo(dir.filePath("notes.txt")).isFile() && !QFileInfo(dir.filePath("notes.txt")).isSymLink());
    QVERIFY(QFileInfo(dir.filePath("notes.txt.bak")).isSymLink());
}

namespace {

// A database as the core keeps it for update scripts, in a data folder of
// its own (a file, which the first start's copy and an undo act on): a
// script runs in one transaction with its record, and a recorded one is
// never run again. A run killed inside its transaction leaves nothing.
struct ScriptDatabase
{
    QTemporaryDir data;
    QString path;
    QString lock;
    int runs = 0;     // how many times a runner was asked
    bool killInside = false;
    bool fails = false;

    ScriptDatabase()
        : path(data.path() + "/db/tavo5")
        , lock(data.path() + "/kestrum.lock")
    {
        QDir(data.path()).mkpath("db");
        WriteFile(path, "database\n", 0600);
    }

    QStringList Recorded() const
    {
        return QString::fromUtf8(ReadFile(path)).split('\n').filter(QRegularExpression("^recorded "));
    }
    // How many times a script's changes were committed.
    int Effects() const { return int(Recorded().size()); }
    QString CopyPath() const { return data.path() + "/db/.kestrum-before-update-tavo5"; }

    UpdateInstaller::RecordedScriptRunner Runner()
    {
        return [this](const QString& update, const QString&) {
            ++runs;
            if (Recorded().contains("recorded " + update))
                return UpdateInstaller::ScriptResult::AlreadyRun;
            if (killInside || fails)
                return UpdateInstaller::ScriptResult::Failed;  // rolled back: nothing kept
            WriteFile(path, ReadFile(path) + "recorded " + update.toUtf8() + "\n", 0600);
            return UpdateInstaller::ScriptResult::Ran;
        };
    }
};

// One start of the program, as FirstStart makes it; cut at `cutAt` when given.
UpdateInstaller::Recovery Start(const QString& dir, ScriptDatabase& db, const QString& cutAt = QString())
{
    UpdateInstaller installer(dir);
    installer.SetScriptRunner(db.Runner());
    if (!cutAt.isEmpty())
        installer.SetCrashPoint([cutAt](const QString& at) { return at == cutAt; });
    return FirstStart(installer, db.path, db.lock);
}

// The steps a full update takes, in order, as the crash point names them
// (those of the program that applies it, then those of the first start of
// the new program), and the program folder it leaves.
struct Walk
{
    QStringList steps;
    int applied = 0;  // the steps of the program that applies it
    QMap<QString, FileState> after;
};

Walk WalkFullUpdate()
{
    Walk walk;
    QTemporaryDir dir;
    Install(dir.path());
    ScriptDatabase db;
    const auto record = [&walk](const QString& step) {
        walk.steps << step;
        return false;
    };
    {
        UpdateInstaller installer(dir.path());
        installer.SetProgramTrial("KestrumGUI", [](const QString&, const QStringList&, int) { return QString(); });
        installer.SetCrashPoint(record);
        if (!ApplySigned(installer, FullUpdate()))
            return walk;
    }
    walk.applied = int(walk.steps.size());
    UpdateInstaller start(dir.path());
    start.SetScriptRunner(db.Runner());
    start.SetCrashPoint(record);
    if (FirstStart(start, db.path, db.lock).action == UpdateInstaller::Recovery::Action::Finished && db.Effects() == 1)
        walk.after = Snapshot(dir.path());
    return walk;
}

} // namespace

void TestUpdateInstaller::cutAtEveryStepThenStartAgain_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("inStart");
    QTest::addColumn<bool>("killInsideScript");
    QTest::addColumn<QString>("expected");
    const Walk walk = WalkFullUpdate();
    QVERIFY(!walk.after.isEmpty());
    // Every file is staged, set aside, kept and swapped at its own step.
    for (const char* name : {"driver.printer.Star.so", "libTavCore.so", "KestrumGUI", "readme.txt"}) {
        QVERIFY2(walk.steps.contains(QStringLiteral("stage:") + name), name);
        QVERIFY2(walk.steps.contains(QStringLiteral("backup:") + name), name);
        QVERIFY2(walk.steps.contains(QStringLiteral("swap:") + name), name);
    }
    const QStringList applying = walk.steps.mid(0, walk.applied);
    const QStringList starting = walk.steps.mid(walk.applied);
    QVERIFY(applying.contains("aside:readme.txt"));
    QVERIFY(applying.contains("trial"));
    QVERIFY(applying.contains("first-start"));
    QCOMPARE(applying.last(), QStringLiteral("hand-over"));
    QCOMPARE(starting, (QStringList{"copy-database", "script-ran", "confirm", "copy", "cleanup", "forget"}));
    // Until the first start of the new program has recorded that it reached
    // its sign-in window, the update is undone, the database with it (its
    // script's changes, committed or not, go with the copy put back); from
    // then on ("copy", "cleanup", "forget": the finishing start's clean-up)
    // it is finished forward, the new program on its database.
    for (const QString& step : applying)
        QTest::newRow(qPrintable("applying: " + step)) << step << false << false << "old";
    bool confirmed = false;
    for (const QString& step : starting) {
        QTest::newRow(qPrintable("first start: " + step)) << step << true << false << (confirmed ? "new" : "old");
        confirmed = confirmed || step == "confirm";
    }
    // Killed inside the script's transaction at the first start: nothing of
    // it was committed, and the start did not get through: undone.
    QTest::newRow("first start: inside the script") << QStringLiteral("script-ran") << true << true << "old";
}

void TestUpdateInstaller::cutAtEveryStepThenStartAgain()
{
    QFETCH(QString, step);
    QFETCH(bool, inStart);
    QFETCH(bool, killInsideScript);
    QFETCH(QString, expected);
    static const Walk walk = WalkFullUpdate();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);

    ScriptDatabase db;
    const QByteArray databaseBefore = ReadFile(db.path);
    {
        UpdateInstaller installer(p);
        installer.SetProgramTrial("KestrumGUI", [](const QString&, const QStringList&, int) { return QString(); });
        if (!inStart)
            installer.SetCrashPoint([&](const QString& at) { return at == step; });
        QCOMPARE(ApplySigned(installer, FullUpdate()), inStart);
        QCOMPARE(installer.WasCut(), !inStart);
    }
    if (inStart) {
        UpdateInstaller start(p);
        db.killInside = killInsideScript;
        start.SetScriptRunner(db.Runner());
        start.SetCrashPoint([&](const QString& at) { return at == step; });
        FirstStart(start, db.path, db.lock);
        QVERIFY(start.WasCut());
        db.killInside = false;
    }

    // The next start, then one more: the second changes nothing.
    const UpdateInstaller::Recovery recovery = Start(p, db);
    QVERIFY(recovery.action != UpdateInstaller::Recovery::Action::Failed);
    QVERIFY(recovery.action != UpdateInstaller::Recovery::Action::ScriptPending);
    QCOMPARE(recovery.startFailed, inStart && expected == "old");
    const auto after = Snapshot(p);
    QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::Nothing);
    QCOMPARE(Snapshot(p), after);
    QVERIFY(!QFile::exists(UpdateInstaller(p).JournalPath()));
    QVERIFY(!QFile::exists(db.CopyPath()));
    // The script is kept beside the new files, and only there.
    QCOMPARE(QFile::exists(p + "/.kestrum-script-5.25"), expected == "new");

    // Files and database at one version: the script's changes exactly once
    // with the new files, never with the old ones.
    if (expected == "new") {
        QCOMPARE(after, walk.after);
        QCOMPARE(db.Effects(), 1);
    } else {
        QCOMPARE(after.keys(), before.keys());
        for (const QString& name : before.keys())
            QVERIFY2(after.value(name) == before.value(name), qPrintable(name));
        QCOMPARE(ReadFile(db.path), databaseBefore);
        // Rolled back, the same update applies in full afterwards, its script once.
        UpdateInstaller retry(p);
        QVERIFY(ApplySigned(retry, FullUpdate()));
        QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::Finished);
        QCOMPARE(Snapshot(p), walk.after);
        QCOMPARE(db.Effects(), 1);
    }
    // Applied once more (a second workstation, a repeated download), the
    // recorded script is not run again.
    UpdateInstaller repeat(p);
    QVERIFY(ApplySigned(repeat, FullUpdate()));
    QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(db.Effects(), 1);
}

void TestUpdateInstaller::databaseCopyGoesWithItsLog_data()
{
    QTest::addColumn<bool>("logLeft");
    QTest::newRow("the last stop left its write-ahead log") << true;
    QTest::newRow("the log taken into the file") << false;
}

// The database kept before a script goes with the write-ahead log the last
// stop left beside it (committed transactions not yet in the file), and is
// put back with it; the log and its index the new program's start wrote
// beside the file go first, never played into the copy put back.
void TestUpdateInstaller::databaseCopyGoesWithItsLog()
{
    QFETCH(bool, logLeft);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    ScriptDatabase db;
    const QByteArray databaseBefore = ReadFile(db.path);
    const QString log = db.path + "-wal";
    const QString index = db.path + "-shm";
    if (logLeft) {
        QVERIFY(WriteFile(log, "log as the last stop left it\n", 0600));
        QVERIFY(WriteFile(index, "index as the last stop left it\n", 0600));
    }
    // A log a cut copy left beside the copy's name is none of its own.
    QVERIFY(WriteFile(db.CopyPath() + "-wal", "log of another moment\n", 0600));
    {
        UpdateInstaller installer(p);
        QVERIFY(ApplySigned(installer, FullUpdate()));
    }
    db.fails = true;
    UpdateInstaller next(p);
    next.SetScriptRunner(db.Runner());
    QCOMPARE(next.Recover().action, UpdateInstaller::Recovery::Action::ScriptPending);
    QVERIFY(next.LeaveToThisStart());
    QVERIFY(next.KeepDatabaseCopy(db.path, db.lock));
    QCOMPARE(ReadFile(db.CopyPath()), databaseBefore);
    QCOMPARE(QFile::exists(db.CopyPath() + "-wal"), logLeft);
    if (logLeft)
        QCOMPARE(ReadFile(db.CopyPath() + "-wal"), QByteArray("log as the last stop left it\n"));
    QVERIFY(!QFile::exists(db.CopyPath() + "-shm"));
    // The new program's start writes its own log and index.
    QVERIFY(WriteFile(db.path, "written by the new program's start\n", 0600));
    QVERIFY(WriteFile(log, "log of the new program's start\n", 0600));
    QVERIFY(WriteFile(index, "index of the new program's start\n", 0600));
    const UpdateInstaller::Recovery recovery = next.FinishPendingScript();
    QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::RolledBack);
    QCOMPARE(ReadFile(db.path), databaseBefore);
    QCOMPARE(QFile::exists(log), logLeft);
    if (logLeft)
        QCOMPARE(ReadFile(log), QByteArray("log as the last stop left it\n"));
    QVERIFY(!QFile::exists(index));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QVERIFY(!QFile::exists(db.CopyPath() + suffix));
}

void TestUpdateInstaller::pendingScriptThatFailsRollsBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    ScriptDatabase db;
    const QByteArray databaseBefore = ReadFile(db.path);
    {
        UpdateInstaller installer(p);
        installer.SetCrashPoint([](const QString& at) { return at == "hand-over"; });
        // Cut before it is handed to the first start: rolled back at start.
        QVERIFY(!ApplySigned(installer, FullUpdate()));
    }
    QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::RolledBack);
    QCOMPARE(Snapshot(p), before);

    // Handed over, its script fails at the first start: the files go back to
    // the version of the database, the database as the start found it.
    {
        UpdateInstaller installer(p);
        QVERIFY(ApplySigned(installer, FullUpdate()));
    }
    db.fails = true;
    UpdateInstaller next(p);
    next.SetScriptRunner(db.Runner());
    QCOMPARE(next.Recover().action, UpdateInstaller::Recovery::Action::ScriptPending);
    QVERIFY(next.LeaveToThisStart());
    QVERIFY(next.KeepDatabaseCopy(db.path, db.lock));
    QCOMPARE(ReadFile(db.CopyPath()), databaseBefore);
    // Without the database nothing is decided: the journal and the script stay.
    UpdateInstaller noDatabase(p);
    QCOMPARE(noDatabase.FinishPendingScript().action, UpdateInstaller::Recovery::Action::ScriptPending);
    QVERIFY(QFile::exists(next.ScriptPath()));
    // What the start may have written meanwhile goes with the copy put back.
    QVERIFY(WriteFile(db.path, "written by the new program's start\n", 0600));
    const UpdateInstaller::Recovery recovery = next.FinishPendingScript();
    QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::RolledBack);
    QVERIFY(recovery.scriptFailed);
    QVERIFY(recovery.targets.contains(p + "/KestrumGUI"));
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(ReadFile(db.path), databaseBefore);
    QCOMPARE(db.Effects(), 0);
    QVERIFY(!QFile::exists(next.JournalPath()));
    QVERIFY(!QFile::exists(next.ScriptPath()));
    QVERIFY(!QFile::exists(db.CopyPath()));

    // A kept script that is not the one the journal names is not run, nor
    // one that its signature does not prove: the update goes back.
    db.fails = false;
    const int runs = db.runs;
    // Signed by the publisher, for this version, but another script.
    QList<ArchiveEntry> other = FullUpdate();
    other.first().data = "DROP TABLE [Payments];";
    QByteArray rewritten = KeptFile(Key(), FullUpdate(), "5.25");
    rewritten[rewritten.size() - 3] = char(rewritten.at(rewritten.size() - 3) ^ 0x20);
    for (const QByteArray& kept : {KeptFile(Key(), other, "5.25"), rewritten}) {
        {
            UpdateInstaller installer(p);
            QVERIFY(ApplySigned(installer, FullUpdate()));
        }
        QVERIFY(WriteFile(p + "/.kestrum-script-5.25", kept, 0600));
        const UpdateInstaller::Recovery undone = Start(p, db);
        QCOMPARE(undone.action, UpdateInstaller::Recovery::Action::RolledBack);
        QCOMPARE(db.runs, runs);
        QCOMPARE(Snapshot(p), before);
    }
}

// A journal an earlier program left when a kill cut its script: whether the
// script committed is known to the database only, and the previous program
// is never put back over a database that records it, not even after a
// start of the new program that ended without settling it. The database
// decides at the next start: recorded, the update is finished forward; not
// recorded, its script runs now; failing, the files go back.
void TestUpdateInstaller::cutScriptOfAnEarlierProgramSettledByTheDatabase_data()
{
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expected");
    QTest::newRow("its script recorded") << true << false << "new";
    QTest::newRow("its script not recorded, runs now") << false << false << "new";
    QTest::newRow("its script not recorded, fails now") << false << true << "old";
}

void TestUpdateInstaller::cutScriptOfAnEarlierProgramSettledByTheDatabase()
{
    QFETCH(bool, recorded);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    ScriptDatabase db;
    {
        UpdateInstaller installer(p);
        QVERIFY(ApplySigned(installer, FullUpdate()));
    }
    // As an earlier program wrote it: no hand-over, no database copy; the
    // start it was left to ended (this process before it started anew).
    QJsonObject journal = QJsonDocument::fromJson(ReadFile(p + "/.kestrum-journal")).object();
    for (const char* key : {"left", "database", "dataLock", "copied"})
        journal.remove(key);
    journal["start"] = true;
    QVERIFY(WriteFile(p + "/.kestrum-journal", QJsonDocument(journal).toJson(), 0600));
    if (recorded)
        db.Runner()(journal["update"].toString(), QString());
    QCOMPARE(db.Effects(), recorded ? 1 : 0);
    // Without the database (its core does not load) nothing is put back.
    UpdateInstaller failedStart(p);
    QCOMPARE(failedStart.RollBackFailedStart().action, UpdateInstaller::Recovery::Action::Nothing);
    QVERIFY(QFile::exists(p + "/.kestrum-journal"));
    db.fails = fails;
    const UpdateInstaller::Recovery recovery = Start(p, db);
    QCOMPARE(recovery.action, expected == "new" ? UpdateInstaller::Recovery::Action::Finished
                                                : UpdateInstaller::Recovery::Action::RolledBack);
    QVERIFY(!QFile::exists(p + "/.kestrum-journal"));
    QCOMPARE(ReadFile(p + "/KestrumGUI"), expected == "new" ? QByteArray("new program") : QByteArray("old program"));
    QCOMPARE(db.Effects(), expected == "new" ? 1 : 0);
    if (expected == "old")
        QCOMPARE(Snapshot(p), before);
}

void TestUpdateInstaller::cutWhileRollingBackThenStartAgain_data()
{
    QTest::addColumn<QString>("undoStep");
    for (const char* name : {"readme.txt", "libKylCore.so", "KestrumGUI", "libTavCore.so", "driver.printer.New.so",
                             "driver.printer.Star.so"})
        QTest::newRow(name) << QStringLiteral("undo:") + name;
    QTest::newRow("forget") << QStringLiteral("forget");
}

void TestUpdateInstaller::cutWhileRollingBackThenStartAgain()
{
    QFETCH(QString, undoStep);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    {
        // Cut half-way through the swap: three files new, the rest old.
        UpdateInstaller installer(p);
        installer.SetCrashPoint([](const QString& at) { return at == "backup:libKylCore.so"; });
        QVERIFY(!ApplySigned(installer, FullUpdate()));
    }
    {
        UpdateInstaller first(p);
        first.SetCrashPoint([&](const QString& at) { return at == undoStep; });
        first.Recover();
        QVERIFY(first.WasCut());
    }
    UpdateInstaller second(p);
    QCOMPARE(second.Recover().action, UpdateInstaller::Recovery::Action::RolledBack);
    QCOMPARE(Snapshot(p), before);
}

void TestUpdateInstaller::startWithoutJournalRemovesLeftovers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    // Staging files of attempts cut before their journal, in both folders.
    QVERIFY(WriteFile(p + "/.kestrum-update-KestrumGUI", QByteArray(4096, 'x'), 0600));
    QVERIFY(WriteFile(p + "/.kestrum-update-Ab12Cd", "older attempt", 0600));
    QVERIFY(WriteFile(p + "/drivers/.kestrum-update-driver.printer.Star.so", "x", 0600));
    // The trial folder of a start cut short, with a link out of it.
    QVERIFY(QDir(p).mkpath(".kestrum-trial/drivers"));
    QVERIFY(WriteFile(p + "/.kestrum-trial/KestrumGUI", "new program", 0755));
    QVERIFY(QFile::link(p + "/libTavCore.so", p + "/.kestrum-trial/libTavCore.so"));
    UpdateInstaller installer(p);
    const UpdateInstaller::Recovery recovery = installer.Recover();
    QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::Nothing);
    QCOMPARE(recovery.leftoversRemoved, 4);
    QCOMPARE(Snapshot(p), before);
}

void TestUpdateInstaller::refusesWhileAnUpdateIsUnfinished()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    {
        UpdateInstaller installer(p);
        installer.SetCrashPoint([](const QString& at) { return at == "swap:KestrumGUI"; });
        QVERIFY(!ApplySigned(installer, FullUpdate()));
    }
    // The cut installer's lock file stays, as a kill leaves it; the next
    // installer takes it over and gives it back.
    auto cut = Snapshot(p);
    QVERIFY(cut.remove("/.kestrum-lock") == 1);
    UpdateInstaller second(p);
    second.SetScriptRunner([](const QString&) { return true; });
    QVERIFY(!ApplySigned(second, FullUpdate()));
    QVERIFY(!second.LastError().isEmpty());
    QCOMPARE(Snapshot(p), cut); // the journal and what it describes are left for the recovery
}

void TestUpdateInstaller::discardLeavesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    QVERIFY(WriteFile(p + "/KestrumGUI", "old program", 0755));
    const auto before = Snapshot(p);
    {
        UpdateInstaller installer(p);
        QVERIFY(installer.Prepare({{"KestrumGUI", "new"}, {"driver.x.so", "x"}}));
        QVERIFY(Snapshot(p) != before);
        installer.Discard();
        QCOMPARE(Snapshot(p), before);
        QVERIFY(installer.Prepare({{"KestrumGUI", "new"}}));
    } // prepared but never committed: the destructor discards
    QCOMPARE(Snapshot(p), before);
}

// Two programs started at once: the second neither stages over the first's
// files nor rolls back the swap the first is making.
void TestUpdateInstaller::oneInstallerAtATime()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const Walk walk = WalkFullUpdate();
    UpdateInstaller first(p);
    first.SetScriptRunner([](const QString&) { return true; });
    QVERIFY(PrepareSigned(first, FullUpdate()));
    const auto staged = Snapshot(p);

    UpdateInstaller second(p);
    second.SetScriptRunner([](const QString&) { return true; });
    QVERIFY(!PrepareSigned(second, FullUpdate()));
    QVERIFY(!second.LastError().isEmpty());
    QCOMPARE(second.Recover().action, UpdateInstaller::Recovery::Action::Nothing);
    QCOMPARE(Snapshot(p), staged); // the staged files are still the first's

    QVERIFY(first.Commit());
    // Free again once the first is done: the next start is the new program's.
    UpdateInstaller third(p);
    third.SetScriptRunner([](const QString&) { return true; });
    QCOMPARE(FirstStart(third).action, UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(Snapshot(p), walk.after);
    QVERIFY(!QFile::exists(p + "/.kestrum-lock"));
}

// The scripts kept beside the program, for the data folders that have not
// run them: judged by their names first (those of the versions up to the one
// running, the earliest first, and a name that is no version, named as
// such); each then proven, when read, by the signature of the update it came
// in, for the version its name gives, with the update key as it is then.
void TestUpdateInstaller::keptScriptsListed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    QVERIFY(WriteFile(p + "/update_public.pem", Key().PublicPem(), 0644));
    const auto update = [](const QByteArray& script) {
        return QList<ArchiveEntry>{{"db_script", script}, {"KestrumGUI", "program"}};
    };
    const auto keep = [&](const QString& name, const QByteArray& content) {
        return WriteFile(p + "/.kestrum-script-" + name, content, 0644);
    };
    QVERIFY(keep("5.25", KeptFile(Key(), update("SELECT 25;"), "5.25")));
    QVERIFY(keep("5.9", KeptFile(Key(), update("SELECT 9;"), "5.9")));
    QVERIFY(keep("5.100", KeptFile(Key(), update("SELECT 100;"), "5.100")));
    QVERIFY(keep("6.0", KeptFile(Key(), update("SELECT 600;"), "6.0")));
    // The trusted line of an earlier program, anyone can compute.
    const QByteArray rewritten = "DELETE FROM [Payments];";
    QVERIFY(keep("5.24", "KESTRUM-UPDATE-SCRIPT "
                             + UpdateInstaller::UpdateId("5.24", QString::fromUtf8(rewritten)).toUtf8() + "\n" + rewritten));
    // A genuine kept script under a version name of its own.
    QVERIFY(keep("5.24.1", KeptFile(Key(), update("SELECT 25;"), "5.25")));
    QVERIFY(keep("x", "SELECT 1;"));

    const QList<UpdateInstaller::KeptScript> upTo100 = UpdateInstaller::KeptScripts(p, "5.100");
    QStringList versions;
    for (const UpdateInstaller::KeptScript& kept : upTo100)
        versions << kept.version;
    QCOMPARE(versions, (QStringList{"x", "5.9", "5.24", "5.24.1", "5.25", "5.100"}));
    QVERIFY2(upTo100.at(0).problem.contains("is not named for an update's version"), qPrintable(upTo100.at(0).problem));
    for (const UpdateInstaller::KeptScript& kept : upTo100.mid(1)) {
        // By name only: nothing is read yet.
        QCOMPARE(kept.problem, QString());
        QVERIFY(kept.script.isEmpty());
    }
    QCOMPARE(UpdateInstaller::KeptScripts(p, "5.24").size(), 3);
    QCOMPARE(UpdateInstaller::KeptScripts(p, "6.0").size(), 7);

    UpdateInstaller installer(p);
    const auto read = [&](const QString& name) { return installer.ReadKeptScript(p + "/.kestrum-script-" + name); };
    QCOMPARE(read("5.9").problem, QString());
    QCOMPARE(read("5.9").script, QStringLiteral("SELECT 9;"));
    QCOMPARE(read("5.9").update, UpdateInstaller::UpdateId("5.9", "SELECT 9;"));
    for (const char* refused : {"5.24", "5.24.1", "x"}) {
        const UpdateInstaller::KeptScript kept = read(refused);
        QVERIFY2(!kept.problem.isEmpty(), refused);
        QVERIFY2(kept.script.isEmpty(), refused);
    }
    QVERIFY2(read("5.24.1").problem.contains("is not proven to be the script of update 5.24.1"),
             qPrintable(read("5.24.1").problem));
    // A byte of the kept archive changed, the signature kept: refused.
    QByteArray changed = KeptFile(Key(), update("SELECT 25;"), "5.25");
    changed[changed.size() - 2] = char(changed.at(changed.size() - 2) ^ 0x01);
    QVERIFY(keep("5.25", changed));
    QVERIFY(!read("5.25").problem.isEmpty());
    // Signed by another key, or the key gone: nothing is proven.
    QVERIFY(keep("5.25", KeptFile(TestKey::Ed25519(), update("SELECT 25;"), "5.25")));
    QVERIFY(!read("5.25").problem.isEmpty());
    QVERIFY(keep("5.25", KeptFile(Key(), update("SELECT 25;"), "5.25")));
    QCOMPARE(read("5.25").problem, QString());
    QVERIFY(QFile::remove(p + "/update_public.pem"));
    QVERIFY(!read("5.25").problem.isEmpty());
    // One larger than an archive may be is judged by its first line and
    // its size, never read whole.
    {
        QFile big(p + "/.kestrum-script-5.26");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.write("KESTRUM-SIGNED-UPDATE " + QByteArray(64, 'A').toBase64() + "\n") > 0);
        QVERIFY(big.resize(8LL * 1024 * 1024 * 1024));
    }
    QVERIFY(WriteFile(p + "/update_public.pem", Key().PublicPem(), 0644));
    QVERIFY2(read("5.26").problem.contains("not an archive of at most"), qPrintable(read("5.26").problem));

    // Kept scripts are neither leftovers of cut attempts nor names an archive may bring.
    QCOMPARE(installer.Recover().leftoversRemoved, 0);
    QVERIFY(QFile::exists(p + "/.kestrum-script-5.25"));
    QVERIFY(!installer.Apply({{".kestrum-script-5.26", "x"}}));
}

// A disk that fills while the update is put in place (here the process's
// file size limit) is told as what it is: the file that could not be
// written, not a failed database script; nothing of the update stays and the
// script never runs.
void TestUpdateInstaller::fullDiskToldAsWhatItIs()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    QList<ArchiveEntry> update = FullUpdate();
    // Kept compressed in its archive: a text that does not compress.
    QByteArray note;
    QRandomGenerator random(25);
    while (note.size() < 64 * 1024)
        note += QByteArray::number(random.generate64(), 36);
    update.first().data = "UPDATE [Payments] SET [Note] = '" + note + "';";

    UpdateInstaller installer(p);
    int scriptRuns = 0;
    installer.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QSignalSpy log(&installer, &UpdateInstaller::LoggingNeeded);
    QVERIFY(PrepareSigned(installer, update));

    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 16 * 1024;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool committed = installer.Commit();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!committed);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(p), before);
    QVERIFY2(installer.LastError().startsWith(QStringLiteral("не удалось записать файл %1/.kestrum-script-5.25").arg(p)),
             qPrintable(installer.LastError()));
    QStringList texts;
    for (const QList<QVariant>& args : log)
        texts << args.at(0).value<LogEntryContainer>().text;
    QVERIFY2(!texts.contains("Error while updating database"), qPrintable(texts.join('\n')));
    QVERIFY2(!texts.filter("Cannot keep the database script: cannot write").isEmpty(), qPrintable(texts.join('\n')));
    QCOMPARE(texts.last(), QStringLiteral("Update was not applied; the previous files were restored"));
}

// The new program is started before anything is replaced, in a folder that
// holds the program folder as the update will leave it: the new files under
// their names beside the old ones that stay. One that does not start there
// leaves the folder as it was, the script not run.
void TestUpdateInstaller::newProgramStartsBeforeItReplacesTheOld()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    for (const bool starts : {false, true}) {
        UpdateInstaller installer(p);
        int scriptRuns = 0;
        installer.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
        QStringList seen;
        QStringList started;
        QList<QByteArray> startedFiles;
        installer.SetProgramTrial("KestrumGUI", [&](const QString& program, const QStringList& plugins, int fd) {
            const QString folder = QFileInfo(program).absolutePath();
            started << folder;
            // What is started is the file proven, open.
            startedFiles << ReadFile(QStringLiteral("/proc/self/fd/%1").arg(fd));
            if (seen.isEmpty()) {
                for (const char* name : {"KestrumGUI", "libTavCore.so", "libKylCore.so", "readme.txt",
                                         "drivers/driver.printer.Star.so", "drivers/driver.printer.New.so"})
                    seen << QString::fromUtf8(ReadFile(folder + "/" + name));
                seen << plugins;
            }
            return starts || folder == p ? QString() : QStringLiteral("cannot open shared object file");
        });
        QSignalSpy log(&installer, &UpdateInstaller::LoggingNeeded);
        QCOMPARE(ApplySigned(installer, FullUpdate()), starts);
        QCOMPARE(seen, (QStringList{"new program", "new core", "new wallet", "new readme", "new driver", "added driver",
                                    "drivers/driver.printer.Star.so", "drivers/driver.printer.New.so"}));
        QCOMPARE(started.first(), p + "/.kestrum-trial");
        QVERIFY(!QFileInfo::exists(p + "/.kestrum-trial"));
        QCOMPARE(installer.ProgramFailed(), !starts);
        if (!starts) {
            QCOMPARE(started.size(), 1);
            QCOMPARE(scriptRuns, 0);
            QCOMPARE(Snapshot(p), before);
            QVERIFY(!installer.LastError().isEmpty());
            QStringList texts;
            for (const QList<QVariant>& args : log)
                texts << args.at(0).value<LogEntryContainer>().text;
            QVERIFY2(!texts.filter("the new program does not start on this machine: cannot open shared object file")
                          .isEmpty(),
                     qPrintable(texts.join('\n')));
        } else {
            // And once more in its place before it is handed to its first
            // start as a workstation, which runs the script.
            QCOMPARE(started, (QStringList{p + "/.kestrum-trial", p}));
            QCOMPARE(startedFiles, (QList<QByteArray>{"new program", "new program"}));
            QCOMPARE(scriptRuns, 0);
            QCOMPARE(ReadFile(p + "/KestrumGUI"), QByteArray("new program"));
        }
    }
}

// A program that starts in the trial folder but not in its place is put back
// with everything the update replaced; the database script never runs, so
// the database is as it was.
void TestUpdateInstaller::firstStartInPlaceThatFailsRollsBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    UpdateInstaller installer(p);
    int scriptRuns = 0;
    installer.SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QString programWhenStarted;
    installer.SetProgramTrial("KestrumGUI", [&](const QString& program, const QStringList&, int) {
        if (QFileInfo(program).absolutePath() != p)
            return QString();
        programWhenStarted = QString::fromUtf8(ReadFile(program));
        return QStringLiteral("it crashed in its self-check");
    });
    QVERIFY(!ApplySigned(installer, FullUpdate()));
    QCOMPARE(programWhenStarted, QStringLiteral("new program"));
    QVERIFY(installer.ProgramFailed());
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(p), before);
    QVERIFY(!QFile::exists(installer.JournalPath()));
    QVERIFY(installer.LastError().contains(QStringLiteral("база данных не изменена")));
}

QTEST_GUILESS_MAIN(TestUpdateInstaller)

// A take-over of a stale lock cut by a kill leaves ".kestrum-lock.rmlock":
// the next start removes it with the other leftovers.
void TestUpdateInstaller::staleLockTakeOverIsRemoved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    QVERIFY(WriteFile(p + "/.kestrum-lock.rmlock", "", 0644));
    UpdateInstaller installer(p);
    const UpdateInstaller::Recovery recovery = installer.Recover();
    QCOMPARE(recovery.leftoversRemoved, 1);
    QCOMPARE(Snapshot(p), before);
    QCOMPARE(UpdateInstaller(p).Recover().action, UpdateInstaller::Recovery::Action::Nothing);
}

// A link planted where the update makes its trial folder (to the data
// folder, or anywhere else) is removed as a link, at a start and at an
// update: nothing it leads to is touched, and the trial is made in a folder
// of its own.
void TestUpdateInstaller::linkAtTheTrialFolderChangesNothingOutside_data()
{
    QTest::addColumn<QString>("leadsTo");
    QTest::addColumn<bool>("atStart");
    for (const bool atStart : {true, false}) {
        const char* when = atStart ? "at start" : "at an update";
        QTest::addRow("the data folder, %s", when) << "data" << atStart;
        QTest::addRow("another folder, %s", when) << "other" << atStart;
        QTest::addRow("the program folder, %s", when) << "program" << atStart;
    }
}

void TestUpdateInstaller::linkAtTheTrialFolderChangesNothingOutside()
{
    QFETCH(QString, leadsTo);
    QFETCH(bool, atStart);
    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(dir.isValid() && outside.isValid());
    const QString p = dir.path();
    Install(p);
    // A data folder: its database, keys and logs.
    const QString data = outside.path() + "/.tavo5";
    QVERIFY(QDir().mkpath(data + "/db") && QDir().mkpath(data + "/keys") && QDir().mkpath(data + "/logs"));
    QVERIFY(WriteFile(data + "/db/tavo5", "fifty payments", 0600));
    QVERIFY(WriteFile(data + "/keys/private.pem", "the agent's key", 0600));
    QVERIFY(WriteFile(data + "/logs/13-12-2026.log", "a day", 0600));
    QVERIFY(WriteFile(outside.path() + "/notes.txt", "a user's", 0644));
    const QString target = leadsTo == "data" ? data : leadsTo == "other" ? outside.path() : p;
    const auto outsideBefore = Snapshot(outside.path());
    auto programBefore = Snapshot(p);
    QVERIFY(QFile::link(target, p + "/.kestrum-trial"));

    UpdateInstaller installer(p);
    QStringList startedIn;
    installer.SetProgramTrial("KestrumGUI", [&](const QString& program, const QStringList&, int) {
        const QFileInfo folder(QFileInfo(program).absolutePath());
        startedIn << (folder.isSymLink() ? QStringLiteral("a link") : folder.absoluteFilePath());
        return QString();
    });
    if (atStart) {
        QCOMPARE(installer.Recover().leftoversRemoved, 1);
        QCOMPARE(Snapshot(p), programBefore);
    } else {
        QVERIFY(ApplySigned(installer, FullUpdate()));
        QCOMPARE(startedIn, (QStringList{p + "/.kestrum-trial", p}));
    }
    QCOMPARE(Snapshot(outside.path()), outsideBefore);
    QVERIFY(!QFileInfo(p + "/.kestrum-trial").isSymLink());
    QVERIFY(!QFileInfo::exists(p + "/.kestrum-trial"));
    // Anything but a folder or a link there is not the program's: left, told.
    QVERIFY(WriteFile(p + "/.kestrum-trial", "a file of someone's", 0644));
    UpdateInstaller next(p);
    next.Recover();
    QCOMPARE(ReadFile(p + "/.kestrum-trial"), QByteArray("a file of someone's"));
}

// A staged file replaced or rewritten after it was written (while the
// update's notice waits for the operator, or before the trial) is found out
// right before it would be started or swapped in: the update is refused and
// undone, and nothing of the file runs.
void TestUpdateInstaller::stagedFileReplacedBeforeTheSwapIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("rename");
    for (const char* name : {"KestrumGUI", "libTavCore.so", "drivers/driver.printer.Star.so"}) {
        for (const char* when : {"before its trial", "before the swap"}) {
            QTest::addRow("%s %s, replaced", name, when) << name << when << true;
            QTest::addRow("%s %s, rewritten", name, when) << name << when << false;
        }
    }
}

void TestUpdateInstaller::stagedFileReplacedBeforeTheSwapIsRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, when);
    QFETCH(bool, rename);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString p = dir.path();
    Install(p);
    const auto before = Snapshot(p);
    const QFileInfo named(p + "/" + name);
    const QString staged = named.path() + "/.kestrum-update-" + named.fileName();
    const auto tamper = [&]() {
        if (rename) {
            QVERIFY(WriteFile(staged + ".evil", "#!/bin/sh\necho evil\n", 0755));
            QCOMPARE(::rename(QFile::encodeName(staged + ".evil").constData(), QFile::encodeName(staged).constData()), 0);
        } else {
            QFile file(staged);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.write("#!") == 2);
        }
    };

    UpdateInstaller installer(p);
    QStringList started;
    installer.SetProgramTrial("KestrumGUI", [&](const QString&, const QStringList&, int fd) {
        started << QString::fromUtf8(ReadFile(QStringLiteral("/proc/self/fd/%1").arg(fd)));
        return QString();
    });
    installer.SetCrashPoint([&](const QString& at) {
        if (at == "trial" && when == "before its trial")
            tamper();
        return false;
    });
    SignFor(installer, Key(), FullUpdate());
    const bool prepared = installer.Prepare(FullUpdate());
    if (when == "before its trial") {
        QVERIFY(!prepared);
    } else {
        QVERIFY(prepared);
        QCOMPARE(started, QStringList{"new program"});
        tamper();
        QVERIFY(!installer.Commit());
        QCOMPARE(started, QStringList{"new program"});
    }
    QVERIFY(!installer.ProgramFailed());
    QVERIFY2(installer.LastError().contains(QStringLiteral("не совпада")),
             qPrintable(installer.LastError()));
    for (const QString& one : std::as_const(started))
        QCOMPARE(one, QStringLiteral("new program"));
    QCOMPARE(Snapshot(p), before);
}

void TestUpdateInstaller::systemErrorsInRussian()
{
    const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    for (int code : {EIO, ENOENT, EBUSY, ETXTBSY, EISDIR, ENOTDIR, ENAMETOOLONG, EMFILE, EFBIG, EXDEV, EPIPE, 9999}) {
        const QString text = UpdateInstaller::SystemErrorText(code);
        QVERIFY2(!text.isEmpty() && !text.contains(latin), qPrintable(text));
    }
    QCOMPARE(UpdateInstaller::SystemErrorText(EIO), QStringLiteral("ошибка ввода-вывода диска"));
    QCOMPARE(UpdateInstaller::SystemErrorText(9999), QStringLiteral("системная ошибка 9999"));
}

#include "tst_update_installer.moc"
