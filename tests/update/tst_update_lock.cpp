// The update of a program folder between programs: its lock and its journal
// name their owner, and an update is the program's that began it. A second
// program (here the test, beside a helper process that applies an update and
// stands still at a step) neither takes, rolls back nor finishes the update
// of a program that lives, even with its lock file removed; the update of a
// program killed is settled by the next one on this workstation, never by
// another workstation; a lock file or journal that cannot be trusted is told
// and left as it is.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include "common/workowner.h"
#include "updateinstaller.h"
#include "updatetestsupport.h"

using namespace UpdateTest;

namespace {

const TestKey& Key()
{
    static const TestKey key = TestKey::Ed25519();
    return key;
}

void Install(const QString& dir)
{
    QVERIFY(WriteFile(dir + "/update_public.pem", Key().PublicPem(), 0644));
    QVERIFY(WriteFile(dir + "/KestrumGUI", "old program", 0755));
    QVERIFY(WriteFile(dir + "/libTavCore.so", "old core", 0755));
    QVERIFY(WriteFile(dir + "/libKylCore.so", "old wallet", 0755));
    QVERIFY(WriteFile(dir + "/readme.txt", "old readme", 0640));
    QVERIFY(QDir(dir).mkdir("drivers"));
    QVERIFY(WriteFile(dir + "/drivers/driver.printer.Star.so", "old driver", 0755));
}

QList<ArchiveEntry> FullUpdate()
{
    return {
        {"db_script", "ALTER TABLE [Payments] ADD [Note] TEXT;"},
        {"driver.printer.Star.so", "new driver"},
        {"driver.printer.New.so", "added driver"},
        {"libTavCore.so", "new core"},
        {"KestrumGUI", "new program"},
        {"libKylCore.so", "new wallet"},
        {"readme.txt", "new readme"},
    };
}

bool PrepareSigned(UpdateInstaller& installer)
{
    SignFor(installer, Key(), FullUpdate());
    return installer.Prepare(FullUpdate());
}

// A lock file's text as a program writes it: QLockFile's lines, then the
// start (an earlier program wrote none).
QByteArray LockText(const WorkOwner& owner, const QString& program, bool withStart)
{
    QByteArray text = QByteArray::number(owner.process) + "\n" + program.toUtf8() + "\n" + owner.workstation.toUtf8()
                      + "\n" + QSysInfo::machineUniqueId() + "\n" + owner.boot.toLatin1() + "\n";
    if (withStart)
        text += QByteArray::number(owner.started) + "\n";
    return text;
}

// The journal with its owner named otherwise, or with none (as an earlier
// program wrote it).
bool RewriteJournalOwner(const QString& journal, const QString* owner)
{
    QJsonObject root = QJsonDocument::fromJson(ReadFile(journal)).object();
    if (!root.contains("owner"))
        return false;
    if (owner)
        root.insert("owner", *owner);
    else
        root.remove("owner");
    return WriteFile(journal, QJsonDocument(root).toJson(), 0600);
}

// A program that applies the update to `dir` and stands still at `step`.
class Helper
{
public:
    ~Helper()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool Start(const QString& dir, const QString& step, const QString& files)
    {
        const QByteArray archive = PackEntries(FullUpdate());
        if (!WriteFile(files + "/archive", archive, 0600)
            || !WriteFile(files + "/signature", Key().SignUpdate(archive), 0600))
            return false;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(UPDATE_LOCK_HELPER), {dir, step, files + "/archive", files + "/signature"});
        return process.waitForStarted(10000) && Said("at " + step);
    }
    // Applies the whole update and ends (its update then left to the first
    // start of the new program).
    bool Apply(const QString& dir, const QString& files)
    {
        Start(dir, QStringLiteral("nowhere"), files);
        if (process.state() != QProcess::NotRunning)
            process.waitForFinished(60000);
        output += QString::fromUtf8(process.readAll());
        return output.split('\n').contains(QStringLiteral("applied"));
    }
    // Takes the lock file `lock` over and is killed at `act` of it.
    bool TakeKilledAt(const QString& lock, const QString& act)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(UPDATE_LOCK_HELPER), {QStringLiteral("--take"), lock, act});
        if (!process.waitForStarted(10000))
            return false;
        pid = process.processId();
        const bool ended = process.waitForFinished(60000);
        output += QString::fromUtf8(process.readAll());
        return ended && process.exitStatus() == QProcess::CrashExit;
    }
    // Waits (the event loop running) until the helper has said `line`.
    bool Said(const QString& line, int timeoutMs = 60000)
    {
        return QTest::qWaitFor(
            [&]() {
                output += QString::fromUtf8(process.readAll());
                return output.split('\n').contains(line) || process.state() == QProcess::NotRunning;
            },
            timeoutMs)
            && output.split('\n').contains(line);
    }
    void Kill()
    {
        process.kill();
        process.waitForFinished(10000);
    }
    // Told to go on: what it came to ("applied", "refused: ...").
    QString GoOn()
    {
        process.write("go\n");
        process.waitForFinished(60000);
        output += QString::fromUtf8(process.readAll());
        const QStringList lines = output.trimmed().split('\n');
        return lines.isEmpty() ? QString() : lines.last();
    }

    QProcess process;
    QString output;
    qint64 pid = 0;
};

// A fake database for the script: counts its runs.
struct Database
{
    int runs = 0;
    UpdateInstaller::RecordedScriptRunner Runner()
    {
        return [this](const QString&, const QString&) {
            ++runs;
            return UpdateInstaller::ScriptResult::Ran;
        };
    }
};

// A start of the program, as FirstStart makes it.
UpdateInstaller::Recovery Start(const QString& dir, Database& db)
{
    UpdateInstaller installer(dir);
    installer.SetScriptRunner(db.Runner());
    return FirstStart(installer);
}

QString BusyHere(const QString& dir, qint64 pid)
{
    return QStringLiteral("обновление программы в папке %1 выполняет другой экземпляр программы на этом рабочем месте "
                          "(процесс %2)")
        .arg(dir)
        .arg(pid);
}

} // namespace

class TestUpdateLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        WorkOwner::SetWorkstationForTests(QString());
        WorkOwner::SetMachineForTests(QString());
    }

    // A program stands at a step of its update, alive. This one refuses to
    // update the folder and leaves everything (the journal, the staged files,
    // the lock) as it is, however it is asked, naming the program and its
    // process. Then either that program is killed, and this one settles the
    // update (rolled back before its script ran, finished after), or its
    // lock file is removed by hand: this one still leaves the update whose
    // journal names a live program, and that program, told to go on, finds
    // its lock gone and undoes its update, unless its script had run.
    void liveUpdateIsItsOwn_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("journal");
        QTest::addColumn<bool>("killed");
        const struct
        {
            const char* name;
            const char* step;
            bool journal;
        } steps[] = {
            {"staging", "stage:libTavCore.so", false},
            {"half swapped", "swap:KestrumGUI", true},
            {"before its first start in place", "first-start", true},
            {"before it hands the update over", "hand-over", true},
        };
        for (const auto& at : steps) {
            QTest::addRow("%s, then killed", at.name) << at.step << at.journal << true;
            QTest::addRow("%s, its lock file removed", at.name) << at.step << at.journal << false;
        }
    }
    void liveUpdateIsItsOwn()
    {
        QFETCH(QString, step);
        QFETCH(bool, journal);
        QFETCH(bool, killed);
        QTemporaryDir dir;
        QTemporaryDir files;
        QVERIFY(dir.isValid() && files.isValid());
        const QString p = dir.path();
        Install(p);
        const auto before = Snapshot(p);

        Helper a;
        QVERIFY2(a.Start(p, step, files.path()), qPrintable(a.output));
        const qint64 pid = a.process.processId();
        const auto held = Snapshot(p);
        QVERIFY(held.contains("/.kestrum-lock"));
        QCOMPARE(QFileInfo::exists(p + "/.kestrum-journal"), journal);
        Database db;
        {
            UpdateInstaller b(p);
            b.SetScriptRunner(db.Runner());
            const auto left = journal ? UpdateInstaller::Recovery::Action::LeftToOwner
                                      : UpdateInstaller::Recovery::Action::Nothing;
            QCOMPARE(b.Recover().action, left);
            QCOMPARE(b.FinishPendingScript().action, left);
            QCOMPARE(b.UpdateOfAnotherProgram(), journal);
            if (journal)
                QCOMPARE(b.LastError(), BusyHere(p, pid));
            QVERIFY(!PrepareSigned(b));
            QCOMPARE(b.LastError(), BusyHere(p, pid));
            QCOMPARE(Snapshot(p), held);
            QCOMPARE(db.runs, 0);
        }

        if (killed) {
            a.Kill();
            const UpdateInstaller::Recovery recovery = Start(p, db);
            QCOMPARE(recovery.action, journal ? UpdateInstaller::Recovery::Action::RolledBack
                                              : UpdateInstaller::Recovery::Action::Nothing);
            QCOMPARE(Snapshot(p), before);
            QCOMPARE(db.runs, 0);
        } else {
            QVERIFY(QFile::remove(p + "/.kestrum-lock"));
            UpdateInstaller b(p);
            b.SetScriptRunner(db.Runner());
            if (journal) {
                // The journal names a program that lives: its own.
                QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::LeftToOwner);
                QCOMPARE(b.LastError(), BusyHere(p, pid));
                QCOMPARE(b.FinishPendingScript().action, UpdateInstaller::Recovery::Action::LeftToOwner);
                QVERIFY(b.UpdateOfAnotherProgram());
                auto withoutLock = held;
                withoutLock.remove("/.kestrum-lock");
                QCOMPARE(Snapshot(p), withoutLock);
            } else {
                // Before its journal nothing says whose the staged files
                // are: they go with the lock's, and the program that staged
                // them finds its lock gone.
                QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::Nothing);
            }
            QCOMPARE(db.runs, 0);
            const QString result = a.GoOn();
            QVERIFY2(result.startsWith(QStringLiteral("refused: файл блокировки %1 удален: обновление остановлено")
                                           .arg(p + "/.kestrum-lock")),
                     qPrintable(a.output));
            QCOMPARE(Snapshot(p), before);
        }
        // Settled: the next start finds nothing to do, and leaves no lock.
        QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::Nothing);
        QVERIFY(!QFileInfo::exists(p + "/.kestrum-lock"));
        QVERIFY(!QFileInfo::exists(p + "/.kestrum-journal"));
    }

    // Left to its program at the start's first look (it still ran), an
    // update whose program has ended since is settled once the database is
    // open, as the start would have settled it.
    void updateLeftAtStartSettledOnceItsProgramEnds()
    {
        QTemporaryDir dir;
        QTemporaryDir files;
        QVERIFY(dir.isValid() && files.isValid());
        const QString p = dir.path();
        Install(p);
        const auto before = Snapshot(p);
        Helper a;
        QVERIFY2(a.Start(p, QStringLiteral("swap:KestrumGUI"), files.path()), qPrintable(a.output));
        Database db;
        UpdateInstaller b(p);
        b.SetScriptRunner(db.Runner());
        QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::LeftToOwner);
        a.Kill();
        const UpdateInstaller::Recovery recovery = b.FinishPendingScript();
        QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::RolledBack);
        QVERIFY(!recovery.scriptFailed);
        QVERIFY(recovery.targets.contains(p + "/KestrumGUI"));
        QCOMPARE(Snapshot(p), before);
        QCOMPARE(db.runs, 0);
    }

    // Applied whole, an update is left to the first start of its new
    // program, which the journal names before the program loads anything. A
    // start that fails here (its core does not load, it cannot open the
    // database) or ends without reaching its sign-in window (a crash) rolls
    // it back, told as a start that failed; a start that gets there settles
    // it; one that stops for another reason gives it back to the next start;
    // one that still runs is left alone.
    void updateLeftToItsNewProgramsStart_data()
    {
        QTest::addColumn<QString>("start");
        QTest::newRow("it fails here") << "fails";
        QTest::newRow("it ended without settling it") << "ended";
        QTest::newRow("it gets through") << "through";
        QTest::newRow("it stopped for another reason") << "released";
        QTest::newRow("it still runs") << "runs";
    }
    void updateLeftToItsNewProgramsStart()
    {
        QFETCH(QString, start);
        QTemporaryDir dir;
        QTemporaryDir files;
        QVERIFY(dir.isValid() && files.isValid());
        const QString p = dir.path();
        Install(p);
        const auto before = Snapshot(p);
        {
            Helper a;
            QVERIFY2(a.Apply(p, files.path()), qPrintable(a.output));
        }
        Database db;
        UpdateInstaller b(p);
        b.SetScriptRunner(db.Runner());
        QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::ScriptPending);
        QVERIFY(b.LeaveToThisStart());
        const QString journal = p + "/.kestrum-journal";
        const QJsonObject left = QJsonDocument::fromJson(ReadFile(journal)).object();
        QCOMPARE(left.value("phase").toString(), QStringLiteral("script"));
        QVERIFY(left.value("left").toBool());
        QVERIFY(left.value("start").toBool());
        QCOMPARE(left.value("owner").toString(), WorkOwner::ThisProcess().Stored());

        // Another process of this workstation, running or ended.
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted());
        const QString other = WorkOwner::ForProcess(sleeper.processId()).Stored();
        QVERIFY(!other.isEmpty());
        const auto rolledBack = [&](const UpdateInstaller::Recovery& recovery) {
            QCOMPARE(recovery.action, UpdateInstaller::Recovery::Action::RolledBack);
            QVERIFY(recovery.startFailed);
            QVERIFY(!recovery.scriptFailed);
            QVERIFY(recovery.targets.contains(p + "/KestrumGUI"));
            QCOMPARE(Snapshot(p), before);
        };
        if (start == QLatin1String("fails")) {
            rolledBack(b.RollBackFailedStart());
        } else if (start == QLatin1String("ended")) {
            sleeper.kill();
            sleeper.waitForFinished();
            QVERIFY(RewriteJournalOwner(journal, &other));
            UpdateInstaller c(p);
            c.SetScriptRunner(db.Runner());
            QVERIFY(!c.UpdateOfAnotherProgram());
            rolledBack(c.Recover());
        } else if (start == QLatin1String("through")) {
            QCOMPARE(b.FinishPendingScript().action, UpdateInstaller::Recovery::Action::AwaitsSignIn);
            QCOMPARE(db.runs, 1);
            QCOMPARE(b.ConfirmStart().action, UpdateInstaller::Recovery::Action::Finished);
            QCOMPARE(ReadFile(p + "/KestrumGUI"), QByteArray("new program"));
        } else if (start == QLatin1String("released")) {
            b.ReleaseThisStart();
            QVERIFY(!QJsonDocument::fromJson(ReadFile(journal)).object().value("start").toBool());
            sleeper.kill();
            sleeper.waitForFinished();
            QVERIFY(RewriteJournalOwner(journal, &other));
            // As it was before the start: the next one is its first.
            UpdateInstaller c(p);
            c.SetScriptRunner(db.Runner());
            QCOMPARE(FirstStart(c).action, UpdateInstaller::Recovery::Action::Finished);
            QCOMPARE(ReadFile(p + "/KestrumGUI"), QByteArray("new program"));
        } else {
            QVERIFY(RewriteJournalOwner(journal, &other));
            const auto running = Snapshot(p);
            UpdateInstaller c(p);
            c.SetScriptRunner(db.Runner());
            QCOMPARE(c.Recover().action, UpdateInstaller::Recovery::Action::LeftToOwner);
            QCOMPARE(c.LastError(), BusyHere(p, sleeper.processId()));
            QVERIFY(c.UpdateOfAnotherProgram());
            QCOMPARE(c.RollBackFailedStart().action, UpdateInstaller::Recovery::Action::LeftToOwner);
            QVERIFY(!c.LeaveToThisStart());
            QCOMPARE(Snapshot(p), running);
            QCOMPARE(db.runs, 0);
            sleeper.kill();
            sleeper.waitForFinished();
            // Once it has ended: a start that did not get through.
            rolledBack(c.Recover());
        }
        sleeper.kill();
        sleeper.waitForFinished();
        QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::Nothing);
        QVERIFY(!QFileInfo::exists(journal));
    }

    // A program of another workstation killed half-way: its lock file and its
    // journal say whose the update is, and it is never taken here, even with
    // its lock file removed; on its own workstation it is rolled back.
    void anotherWorkstationsUpdateNeverTakenHere()
    {
        QTemporaryDir dir;
        QTemporaryDir files;
        QVERIFY(dir.isValid() && files.isValid());
        const QString p = dir.path();
        Install(p);
        const auto before = Snapshot(p);
        Helper a;
        QVERIFY2(a.Start(p, QStringLiteral("swap:KestrumGUI"), files.path()), qPrintable(a.output));
        a.Kill();
        const auto cut = Snapshot(p);
        const QString there = WorkOwner::ThisWorkstation();
        // Another machine (its host name does not matter).
        WorkOwner::SetWorkstationForTests(QStringLiteral("KASSA-2"));
        WorkOwner::SetMachineForTests(QStringLiteral("0123456789abcdef0123456789abcdef"));
        const QString told = QStringLiteral("обновление программы в папке %1 начато на рабочем месте %2 и не завершено: "
                                            "запустите программу на том рабочем месте, она завершит или отменит "
                                            "обновление")
                                 .arg(p, there);
        Database db;
        for (const bool lockRemoved : {false, true}) {
            if (lockRemoved)
                QVERIFY(QFile::remove(p + "/.kestrum-lock"));
            UpdateInstaller b(p);
            b.SetScriptRunner(db.Runner());
            QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::LeftToOwner);
            QCOMPARE(b.LastError(), told);
            QVERIFY(b.UpdateOfAnotherProgram());
            QCOMPARE(b.LastError(), told);
            QVERIFY(!PrepareSigned(b));
            QCOMPARE(b.LastError(), told);
            auto expected = cut;
            if (lockRemoved)
                expected.remove("/.kestrum-lock");
            QCOMPARE(Snapshot(p), expected);
        }
        // On the workstation whose update it is.
        WorkOwner::SetWorkstationForTests(QString());
        WorkOwner::SetMachineForTests(QString());
        QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::RolledBack);
        QCOMPARE(Snapshot(p), before);
        QCOMPARE(db.runs, 0);
    }

    // An update cut half-way, its journal and lock file as they are found:
    // settled only when the program they name is known to have ended here.
    // A process that got the id of the owner later is not the owner (told by
    // its start, or for an earlier program's lock that names none, by its
    // program); an earlier program's journal names no owner, and its lock
    // file does.
    void leftJournalsAndLocks_data()
    {
        QTest::addColumn<QString>("journalOwner");  // "none": not named
        QTest::addColumn<QString>("lock");          // "none": no lock file
        QTest::addColumn<int>("action");
        using A = UpdateInstaller::Recovery::Action;
        QTest::newRow("a program that ended") << "ended" << "none" << int(A::RolledBack);
        QTest::newRow("a program that lives") << "live" << "none" << int(A::LeftToOwner);
        QTest::newRow("its id taken by a later process") << "reused" << "none" << int(A::RolledBack);
        QTest::newRow("an earlier boot") << "lastboot" << "none" << int(A::RolledBack);
        QTest::newRow("another workstation") << "elsewhere" << "none" << int(A::LeftToOwner);
        QTest::newRow("an owner that cannot be read") << "garbage" << "none" << int(A::Failed);
        QTest::newRow("an earlier program's, its lock left by a program that ended")
            << "none" << "ended" << int(A::RolledBack);
        QTest::newRow("an earlier program's, its lock naming an id another program took")
            << "none" << "reused-by-another-program" << int(A::RolledBack);
        QTest::newRow("an earlier program's, its lock naming a program that runs")
            << "none" << "live-same-program" << int(A::LeftToOwner);
        QTest::newRow("an earlier program's, its lock file gone") << "none" << "none" << int(A::RolledBack);
    }
    void leftJournalsAndLocks()
    {
        QFETCH(QString, journalOwner);
        QFETCH(QString, lock);
        QFETCH(int, action);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString p = dir.path();
        Install(p);
        const auto before = Snapshot(p);
        {
            UpdateInstaller cut(p);
            cut.SetScriptRunner([](const QString&) { return true; });
            cut.SetCrashPoint([](const QString& at) { return at == "swap:KestrumGUI"; });
            QVERIFY(!PrepareSigned(cut) || !cut.Commit());
            QVERIFY(cut.WasCut());
        }
        QVERIFY(QFile::remove(p + "/.kestrum-lock"));

        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted());
        const WorkOwner live = WorkOwner::ForProcess(sleeper.processId());
        QVERIFY(live.IsKnown() && live.started > 0);
        WorkOwner ended = live;
        {
            QProcess gone;
            gone.start(QStringLiteral("true"), QStringList());
            QVERIFY(gone.waitForStarted());
            ended.process = gone.processId();
            QVERIFY(gone.waitForFinished());
        }
        const QString journal = p + "/.kestrum-journal";
        QString owner;
        if (journalOwner == "ended") {
            owner = ended.Stored();
        } else if (journalOwner == "live") {
            owner = live.Stored();
        } else if (journalOwner == "reused") {
            WorkOwner earlier = live;
            earlier.started -= 7;
            owner = earlier.Stored();
        } else if (journalOwner == "lastboot") {
            WorkOwner earlier = live;
            earlier.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
            owner = earlier.Stored();
        } else if (journalOwner == "elsewhere") {
            WorkOwner other = live;
            other.workstation = QStringLiteral("KASSA-2");
            owner = other.Stored();
        } else if (journalOwner == "garbage") {
            owner = QStringLiteral("не программа");
        }
        QVERIFY(RewriteJournalOwner(journal, journalOwner == "none" ? nullptr : &owner));
        const QString lockPath = p + "/.kestrum-lock";
        if (lock == "ended")
            QVERIFY(WriteFile(lockPath, LockText(ended, "KestrumGUI", false), 0644));
        else if (lock == "reused-by-another-program")
            QVERIFY(WriteFile(lockPath, LockText(live, "KestrumGUI", false), 0644));
        else if (lock == "live-same-program")
            QVERIFY(WriteFile(lockPath, LockText(live, live.program, false), 0644));
        const auto found = Snapshot(p);

        Database db;
        UpdateInstaller b(p);
        b.SetScriptRunner(db.Runner());
        QCOMPARE(int(b.Recover().action), action);
        if (action == int(UpdateInstaller::Recovery::Action::RolledBack)) {
            QCOMPARE(Snapshot(p), before);
        } else {
            QCOMPARE(Snapshot(p), found);
            QCOMPARE(b.UpdateOfAnotherProgram(), action == int(UpdateInstaller::Recovery::Action::LeftToOwner));
            if (journalOwner == "live" || lock == "live-same-program")
                QCOMPARE(b.LastError(), BusyHere(p, live.process));
            QCOMPARE(Snapshot(p), found);
        }
        QCOMPARE(db.runs, 0);
        sleeper.kill();
        sleeper.waitForFinished();
    }

    // What stands in the lock file's place and cannot be a lock (a link, a
    // folder) is never taken: an update is refused, saying what is wrong with
    // it and how to remove it safely, and a journal beside it is left; it
    // stays as it was.
    void damagedLockFilesTold_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("problem");
        QTest::newRow("a dangling link") << "dangling" << "на его месте символическая ссылка, ведущая в никуда";
        QTest::newRow("a folder") << "folder" << "на его месте папка";
    }
    void damagedLockFilesTold()
    {
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString p = dir.path();
        Install(p);
        const QString lockPath = p + "/.kestrum-lock";
        if (kind == "empty") {
            QVERIFY(WriteFile(lockPath, QByteArray(), 0644));
        } else if (kind == "garbage") {
            QVERIFY(WriteFile(lockPath, "не блокировка\n", 0644));
        } else if (kind == "dangling") {
            QVERIFY(QFile::link(p + "/nowhere", lockPath));
        } else if (kind == "folder") {
            QVERIFY(QDir(p).mkdir(".kestrum-lock"));
        } else {
            QVERIFY(WriteFile(lockPath, QByteArray(2048, '1'), 0644));
        }
        const QString told = QStringLiteral("файл блокировки обновления %1 поврежден (%2): убедитесь, что программа из "
                                            "папки %3 не запущена ни на одном рабочем месте, и удалите этот файл")
                                 .arg(lockPath, problem, p);
        auto before = Snapshot(p);
        UpdateInstaller b(p);
        QVERIFY(!PrepareSigned(b));
        QCOMPARE(b.LastError(), told);
        QCOMPARE(Snapshot(p), before);
        QVERIFY(WriteFile(p + "/.kestrum-journal", "{\"phase\": \"swap\", \"files\": []}", 0600));
        before = Snapshot(p);
        QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::LeftToOwner);
        QCOMPARE(b.LastError(), told);
        QVERIFY(b.UpdateOfAnotherProgram());
        QCOMPARE(b.LastError(), told);
        QCOMPARE(Snapshot(p), before);
    }

    // A kill at any act of a start's take-over of a lock an ended program
    // left (here, as a kill left it beside its cut update; or emptied, as an
    // earlier program's take-over cut in place left it) leaves a whole lock
    // file: the old one, or the new one, never an empty one (a power cut
    // before the new one's sync, made apart, may leave it empty: it names
    // nobody and is taken over). The next start takes it over and settles
    // the cut update; the file the cut take-over made beside goes with the
    // leftovers.
    void lockTakeOverKilledAtEachAct_data()
    {
        QTest::addColumn<QString>("act");
        QTest::addColumn<bool>("emptied");
        for (const char* act : {"new", "write", "rename", "sync", "release"}) {
            QTest::addRow("killed at %s", act) << act << false;
            QTest::addRow("emptied before, killed at %s", act) << act << true;
        }
    }
    void lockTakeOverKilledAtEachAct()
    {
        QFETCH(QString, act);
        QFETCH(bool, emptied);
        QTemporaryDir dir;
        QTemporaryDir files;
        QVERIFY(dir.isValid() && files.isValid());
        const QString p = dir.path();
        Install(p);
        const auto before = Snapshot(p);
        {
            Helper a;
            QVERIFY2(a.Start(p, QStringLiteral("swap:KestrumGUI"), files.path()), qPrintable(a.output));
            a.Kill();
        }
        const QString lockPath = p + "/.kestrum-lock";
        if (emptied)
            QVERIFY(WriteFile(lockPath, QByteArray(), 0600));
        const QByteArray left = ReadFile(lockPath);
        Helper taking;
        QVERIFY2(taking.TakeKilledAt(lockPath, act), qPrintable(taking.output));
        // Whole: what was there, or the taking program's (in its place
        // before its sync, which is made apart).
        const QByteArray found = ReadFile(lockPath);
        if (act == "release" || act == "sync")
            QVERIFY2(found.startsWith(QByteArray::number(taking.pid) + "\n"), found.constData());
        else
            QCOMPARE(found, left);
        Database db;
        QCOMPARE(Start(p, db).action, UpdateInstaller::Recovery::Action::RolledBack);
        QCOMPARE(Snapshot(p), before);
        QVERIFY(QDir(p).entryList({".kestrum-lock*"}, QDir::Files | QDir::Hidden).isEmpty());
    }

    // A lock file whose native lock is free and that names nobody (empty,
    // unreadable as a lock, larger than one) names nobody alive: taken over,
    // it does not keep an update (or a start) from going on.
    void namelessLockFileTakenOver_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("не блокировка\n");
        QTest::newRow("too long") << QByteArray(2048, '1');
    }
    void namelessLockFileTakenOver()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString p = dir.path();
        Install(p);
        QVERIFY(WriteFile(p + "/.kestrum-lock", content, 0644));
        QVERIFY(WriteFile(p + "/.kestrum-journal", "{\"phase\": \"swap\", \"files\": []}", 0600));
        UpdateInstaller b(p);
        QCOMPARE(b.Recover().action, UpdateInstaller::Recovery::Action::RolledBack);
        QVERIFY(!QFileInfo::exists(p + "/.kestrum-journal"));
        QVERIFY(!QFileInfo::exists(p + "/.kestrum-lock"));
        QVERIFY(WriteFile(p + "/.kestrum-lock", content, 0644));
        UpdateInstaller c(p);
        QVERIFY(PrepareSigned(c));
        c.Discard();
    }
};

QTEST_GUILESS_MAIN(TestUpdateLock)
#include "tst_update_lock.moc"
