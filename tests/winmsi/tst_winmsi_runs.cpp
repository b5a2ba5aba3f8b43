// Runs of the engine stand-in on one sandbox root: one at a time (a second
// ends 1618 and leaves the first untouched), and a run killed at any point is
// undone by the next run before it does anything else.
#include "msitestutil.h"
#include "runsupport.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsisandbox.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace winmsi_error;

namespace {

const QString installDir = QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\");

int killAt = 0;

// Kills the child before its rename numbered `killAt` + 1: files placed or
// moved aside up to then, the rest of the run not done. With `killAtSync`, the
// kill comes after those renames at the next sync of the journal, before it:
// the lines of its batch are written, the length that counts them is not, as
// a power cut while they were written leaves them.
int renamesSeen = 0;
bool killAtSync = false;
void killAfterRenames(int act, const char *path, const char *)
{
    if (act == WINMSI_SANDBOX_RENAME && ++renamesSeen > killAt && !killAtSync)
        ::raise(SIGKILL);
    if (killAtSync && renamesSeen >= killAt && act == WINMSI_SANDBOX_SYNCFILE && QByteArray(path).endsWith("/journal"))
        ::raise(SIGKILL);
}

bool runKilledAfterRenames(const QString &path, const QString &kind, int renames, bool atJournalSync = false)
{
    return killed(runForked(path, kind, [&] {
        renamesSeen = 0;
        killAt = renames;
        killAtSync = atJournalSync;
        WinMsiTestSetSandboxHook(&killAfterRenames);
    }));
}

} // namespace

class TestWinMsiRuns : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void secondRunOnRootEnds1618_data();
    void secondRunOnRootEnds1618();
    void killedRunUndoneByNextRun_data();
    void killedRunUndoneByNextRun();
    void killedAmongParallelActs_data();
    void killedAmongParallelActs();
    void unfinishedRollbackRetried();
    void refusedRunMakesNoDrive();
    void refusedOnAFullDiskLeavesNoMark();
    void untrustedJournalNotObeyed_data();
    void untrustedJournalNotObeyed();

private:
    QTemporaryDir packages;
    QString packagePath;
    QString manyPath; // the package with 40 more files, each of its own bytes
    QString parallelPath; // the package with 300 more files: unpacked and removed by several threads
    // A sandbox with drive C and, unless the run installs, the product installed.
    std::unique_ptr<TestSandbox> prepared(const QString &kind);
};

void TestWinMsiRuns::initTestCase()
{
    QVERIFY(packages.isValid());
    packagePath = packages.filePath(QStringLiteral("p.msi"));
    QString error;
    QVERIFY2(TestPackage::standard().build(packagePath, &error), qPrintable(error));
    manyPath = packages.filePath(QStringLiteral("many.msi"));
    QVERIFY2(withFortyFiles().build(manyPath, &error), qPrintable(error));
    parallelPath = packages.filePath(QStringLiteral("parallel.msi"));
    QVERIFY2(withManyFiles(300).build(parallelPath, &error), qPrintable(error));
}

std::unique_ptr<TestSandbox> TestWinMsiRuns::prepared(const QString &kind)
{
    auto sandbox = std::make_unique<TestSandbox>();
    if (!sandbox->isValid() || !QDir(sandbox->root()).mkpath(QStringLiteral("C")))
        return nullptr;
    if (kind != QLatin1String("install") && runKind(packagePath, QStringLiteral("install")) != ERROR_SUCCESS)
        return nullptr;
    // What a repair mends: a file lost, one changed.
    if (kind == QLatin1String("repair")) {
        QFile readme(sandbox->hostPath(installDir + QStringLiteral("readme.txt")));
        if (!QFile::remove(sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll")))
            || !readme.open(QIODevice::WriteOnly) || readme.write("changed") != 7)
            return nullptr;
    }
    return sandbox;
}

void TestWinMsiRuns::secondRunOnRootEnds1618_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    const QStringList kinds = {QStringLiteral("install"), QStringLiteral("repair"), QStringLiteral("remove")};
    for (const QString &first : kinds)
        for (const QString &second : kinds)
            QTest::addRow("%s, then %s", qPrintable(first), qPrintable(second)) << first << second;
}

// The first run has opened its package and made its choices; a second run of
// any kind, in another process, starts on the same root: it ends 1618 and
// changes nothing, and the first then ends as it would have alone.
void TestWinMsiRuns::secondRunOnRootEnds1618()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    const std::unique_ptr<TestSandbox> sandbox = prepared(first);
    QVERIFY(sandbox);
    const QMap<QString, QByteArray> before = sandboxState(sandbox->root());

    UINT r = 0;
    const MSIHANDLE h = openAndCost(packagePath, first, &r);
    QVERIFY2(h, qPrintable(QString::number(r)));
    QCOMPARE(inChild([&] { return int(runKind(packagePath, second)); }), int(ERROR_INSTALL_ALREADY_RUNNING));
    QCOMPARE(sandboxState(sandbox->root()), before);

    QCOMPARE(MsiDoActionW(h, u"ExecuteAction"), UINT(ERROR_SUCCESS));
    MsiCloseHandle(h);
    const bool installed = first != QLatin1String("remove");
    QCOMPARE(MsiQueryProductStateW(W(TestPackage::standard().productCode).c_str()),
             installed ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN);
    QCOMPARE(QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"))), installed);
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));

    // Once the first run has closed its package, the root is free again.
    const QString next = installed ? QStringLiteral("remove") : QStringLiteral("install");
    QCOMPARE(inChild([&] { return int(runKind(packagePath, next)); }), int(ERROR_SUCCESS));
}

void TestWinMsiRuns::killedRunUndoneByNextRun_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("install") << "install";
    QTest::newRow("repair") << "repair";
    QTest::newRow("remove") << "remove";
}

// A run killed before each of its acts in turn (its folders, files, backups,
// journal, records and clean-up): the next run on the root first puts back
// what was there (files placed removed, files replaced or removed restored,
// the registry and the product's record as before, no rollback folder), or,
// when the kill came after the run's records were written, keeps the run's
// end; then it does what it was asked.
void TestWinMsiRuns::killedRunUndoneByNextRun()
{
    QFETCH(QString, kind);
    QMap<QString, QByteArray> finished;
    {
        const std::unique_ptr<TestSandbox> sandbox = prepared(kind);
        QVERIFY(sandbox);
        QCOMPARE(runKind(packagePath, kind), UINT(ERROR_SUCCESS));
        finished = sandboxState(sandbox->root());
    }
    int kills = 0, undone = 0;
    for (int at = 1;; ++at) {
        const std::unique_ptr<TestSandbox> sandbox = prepared(kind);
        QVERIFY(sandbox);
        const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
        int code = 0;
        if (!runKilledAt(packagePath, kind, at, &code)) {
            QCOMPARE(code, 0); // ran to its end: every act has had its kill
            break;
        }
        ++kills;
        // The next run: the opening of any package on the root.
        UINT r = 0;
        const MSIHANDLE h = openPackage(packagePath, &r);
        QVERIFY2(h, qPrintable(QStringLiteral("killed before act %1: the next run ended %2").arg(at).arg(r)));
        MsiCloseHandle(h);
        const QMap<QString, QByteArray> after = sandboxState(sandbox->root());
        QVERIFY2(after == before || after == finished,
                 qPrintable(QStringLiteral("killed before act %1: left %2").arg(at).arg(
                     QStringList(after.keys()).join(QLatin1Char(' ')))));
        if (after == before)
            ++undone;
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));

        // Then the run asked for is made whole.
        if (after == before)
            QCOMPARE(runKind(packagePath, kind), UINT(ERROR_SUCCESS));
        QCOMPARE(sandboxState(sandbox->root()), finished);
    }
    // Kills fell before the run's first change, in its middle and after its end.
    QVERIFY(kills > 10);
    QVERIFY(undone > 0 && undone < kills);
}

void TestWinMsiRuns::killedAmongParallelActs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("install, its files unpacked by the makers on their threads") << "install";
    QTest::newRow("remove, its copies removed by the removers on theirs") << "remove";
}

// A run of 300 files more, killed at acts spread over its whole length and
// over the acts its makers (unpacking on a thread for each stage folder) or
// its removers (removing the copies of a remove, several threads at once)
// make as in production: the next start finds the product as it was before
// the run, or as the run finished it, and no rollback folder; a run undone
// is then made whole.
void TestWinMsiRuns::killedAmongParallelActs()
{
    QFETCH(QString, kind);
    const auto preparedMany = [&]() -> std::unique_ptr<TestSandbox> {
        auto sandbox = std::make_unique<TestSandbox>();
        if (!sandbox->isValid() || !QDir(sandbox->root()).mkpath(QStringLiteral("C")))
            return nullptr;
        if (kind == QLatin1String("remove") && runKind(parallelPath, QStringLiteral("install")) != ERROR_SUCCESS)
            return nullptr;
        return sandbox;
    };
    // The run's acts, seen once in this process: those of the makers or
    // removers come from several threads.
    QList<ActRecord::Act> acts;
    QMap<QString, QByteArray> finished;
    {
        const std::unique_ptr<TestSandbox> sandbox = preparedMany();
        QVERIFY(sandbox);
        UINT r = 0;
        acts = ActRecord::of([&] { r = runKind(parallelPath, kind); });
        QCOMPARE(r, UINT(ERROR_SUCCESS));
        finished = sandboxState(sandbox->root());
    }
    const bool install = kind == QLatin1String("install");
    const int act = install ? WINMSI_SANDBOX_CREATEFILE : WINMSI_SANDBOX_REMOVE;
    const QString within = install ? QStringLiteral("/stage/") : QStringLiteral(".rbf");
    const int threads = ActRecord::threads(acts, act, within);
    QVERIFY2(threads > 1, qPrintable(QStringLiteral("%1 thread(s)").arg(threads)));
    int first = -1, last = -1;
    for (int i = 0; i < acts.size(); ++i)
        if (acts[i].act == act && acts[i].path.contains(within)) {
            if (first < 0)
                first = i + 1;
            last = i + 1;
        }
    QList<int> points;
    for (int at = 1; at <= acts.size() + 1; at += 61)
        points << at;
    for (int k = 0; k <= 12; ++k)
        points << first + (last - first) * k / 12;
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    int kills = 0, undone = 0;
    for (const int at : std::as_const(points)) {
        const std::unique_ptr<TestSandbox> sandbox = preparedMany();
        QVERIFY(sandbox);
        const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
        int code = 0;
        if (!runKilledAt(parallelPath, kind, at, &code)) {
            QCOMPARE(code, 0);
            QCOMPARE(sandboxState(sandbox->root()), finished);
            continue;
        }
        ++kills;
        UINT r = 0;
        const MSIHANDLE h = openPackage(parallelPath, &r);
        QVERIFY2(h, qPrintable(QStringLiteral("killed before act %1: the next start ended %2").arg(at).arg(r)));
        MsiCloseHandle(h);
        const QMap<QString, QByteArray> after = sandboxState(sandbox->root());
        QVERIFY2(after == before || after == finished,
                 qPrintable(QStringLiteral("killed before act %1: neither as before nor finished").arg(at)));
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
        if (after == before) {
            ++undone;
            QCOMPARE(runKind(parallelPath, kind), UINT(ERROR_SUCCESS));
            QCOMPARE(sandboxState(sandbox->root()), finished);
        }
    }
    QVERIFY(kills > 10);
    QVERIFY(undone > 0);
}

// A run killed once it moved a file aside, then a link takes the place of
// that file's folder before the next start: the next start puts nothing back
// through the link and reads nothing through it; it undoes the rest of the
// run, keeps the original it could not put back aside (told) and goes on.
// The next run refuses the link up front, as it refuses one found before any
// run; with the folder back in its place, a repair makes the product whole,
// and the original is still kept.
void TestWinMsiRuns::unfinishedRollbackRetried()
{
    const std::unique_ptr<TestSandbox> sandbox = prepared(QStringLiteral("repair"));
    QVERIFY(sandbox);
    // A repair killed once it has moved the changed file aside.
    int code = 0;
    QVERIFY(runKilledAt(packagePath, QStringLiteral("repair"), 0, &code, "readme.txt"));
    const QString readme = sandbox->hostPath(installDir + QStringLiteral("readme.txt"));
    QVERIFY(!QFileInfo::exists(readme));
    QCOMPARE(QDir(sandbox->root() + QStringLiteral("/C/Config.Msi")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
             1);
    // The file's folder is replaced by a link to a folder outside.
    const QString folder = QFileInfo(readme).absolutePath();
    QTemporaryDir elsewhere;
    QVERIFY(QDir().rename(folder, folder + QStringLiteral(".aside")));
    QVERIFY(QFile::link(elsewhere.path(), folder));
    UINT r = 0;
    const MSIHANDLE h = openPackage(packagePath, &r);
    QVERIFY2(h, qPrintable(QString::number(r)));
    MsiCloseHandle(h);
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/run-in-progress")));
    // The original waits, whole, in the kept rollback folder.
    const auto keptOriginal = [&] {
        for (const QString &entry : sandbox->entries()) {
            QFile copy(sandbox->root() + QLatin1Char('/') + entry);
            if (entry.startsWith(QLatin1String("C/Config.Msi/Kept/")) && copy.open(QIODevice::ReadOnly)
                && copy.readAll() == "changed")
                return true;
        }
        return false;
    };
    QVERIFY(keptOriginal());
    QCOMPARE(MsiQueryProductStateW(W(TestPackage::standard().productCode).c_str()), INSTALLSTATE_DEFAULT);
    // The next run meets the link before it changes anything.
    const QMap<QString, QByteArray> withLink = sandboxState(sandbox->root());
    QCOMPARE(runKind(packagePath, QStringLiteral("repair")), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandboxState(sandbox->root()), withLink);
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // The folder back, a repair makes the product whole.
    QVERIFY(QFile::remove(folder));
    QVERIFY(QDir().rename(folder + QStringLiteral(".aside"), folder));
    QCOMPARE(runKind(packagePath, QStringLiteral("repair")), UINT(ERROR_SUCCESS));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("readme.txt")), TestPackage::standard().files[3].data);
    QVERIFY(keptOriginal());
}

// A run refused because another holds the root makes nothing on it, not
// even the drive folder.
void TestWinMsiRuns::refusedRunMakesNoDrive()
{
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid());
    UINT r = 0;
    const MSIHANDLE h = openPackage(packagePath, &r);
    QVERIFY2(h, qPrintable(QString::number(r)));
    // The first run made the drive as it opened; it is taken away again.
    QVERIFY(QDir(sandbox.root()).rmdir(QStringLiteral("C")));
    QCOMPARE(inChild([&] {
                 UINT second = 0;
                 openPackage(packagePath, &second);
                 return int(second);
             }),
             int(ERROR_INSTALL_ALREADY_RUNNING));
    QVERIFY(!QFileInfo::exists(sandbox.root() + QStringLiteral("/C")));
    MsiCloseHandle(h);
}

// A run refused on a disk that takes no more bytes (every write to a file
// fails, as on a full disk) leaves no in-progress mark, not even an empty
// one: the mark is written whole under another name, synced, and only then
// named. The next run finds the root as it was.
void TestWinMsiRuns::refusedOnAFullDiskLeavesNoMark()
{
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid() && QDir(sandbox.root()).mkpath(QStringLiteral("C")));
    const QMap<QString, QByteArray> before = sandboxState(sandbox.root());
    const int r = inChild([&] {
        // A limit of no bytes on the files this process writes: each write
        // fails (EFBIG) as it would on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit none = {0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0)
            return -3;
        return int(runKind(packagePath, QStringLiteral("install")));
    });
    QCOMPARE(r, int(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandboxState(sandbox.root()), before);
    QCOMPARE(runKind(packagePath, QStringLiteral("install")), UINT(ERROR_SUCCESS));
}

void TestWinMsiRuns::untrustedJournalNotObeyed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("damage");
    for (const char *kind : {"remove", "install"})
        for (const char *damage : {"cut at a line", "cut mid-line", "emptied", "deleted", "CRLF",
                                   "forged line naming the registry", "commit appended", "copy no record names",
                                   "last record torn"})
            QTest::addRow("%s, journal %s", kind, damage) << QString::fromLatin1(kind) << QString::fromLatin1(damage);
}

// A remove killed half-way (files moved aside), or an install killed half-way
// over files that were there before (they moved aside too); then the run's
// journal is damaged. The next run does not obey it: it ends 1603 with the
// reason, changes nothing and deletes nothing (every file the sandbox had is
// still there, at its place or as a copy in the kept rollback folder). With
// the journal put back as the killed run left it, the next run undoes the
// killed one whole.
void TestWinMsiRuns::untrustedJournalNotObeyed()
{
    QFETCH(QString, kind);
    QFETCH(QString, damage);
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid() && QDir(sandbox.root()).mkpath(QStringLiteral("C")));
    if (kind == QLatin1String("remove")) {
        QCOMPARE(runKind(manyPath, QStringLiteral("install")), UINT(ERROR_SUCCESS));
    } else {
        QVERIFY(writeFortyFilesBefore(sandbox.hostPath(installDir)));
    }
    const QMap<QString, QByteArray> before = sandboxState(sandbox.root());
    // 30 renames: 30 files moved aside by the remove, a dozen replaced by the
    // install (a rename aside and one into place each). A record torn is one
    // whose batch was not yet counted in the journal's length.
    QVERIFY(runKilledAfterRenames(manyPath, kind, 30, damage == QLatin1String("last record torn")));
    const QString folder = runFolder(sandbox.root());
    QVERIFY(!folder.isEmpty());
    QFile journal(folder + QStringLiteral("/journal"));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QByteArray original = journal.readAll();
    journal.close();
    const QList<QByteArray> lines = original.split('\n');
    QVERIFY(lines.size() > 30);
    QVERIFY(QDir(folder).entryList({QStringLiteral("*.rbf")}, QDir::Files).size() >= 8);

    QByteArray damaged;
    if (damage == QLatin1String("cut at a line"))
        damaged = QList<QByteArray>(lines.mid(0, 4)).join('\n') + '\n';
    else if (damage == QLatin1String("cut mid-line"))
        damaged = QList<QByteArray>(lines.mid(0, 4)).join('\n') + '\n' + lines[4].left(lines[4].size() / 2);
    else if (damage == QLatin1String("CRLF"))
        damaged = QByteArray(original).replace("\n", "\r\n");
    else if (damage == QLatin1String("forged line naming the registry"))
        damaged = original + "C\tregistry.json\t" + QByteArray(32, 'a') + '\n';
    else if (damage == QLatin1String("commit appended"))
        damaged = original + "commit\n";
    else if (damage == QLatin1String("last record torn"))
        damaged = original.left(original.size() - 1 - lines[lines.size() - 2].size() / 2);
    else if (damage != QLatin1String("emptied"))
        damaged = original;
    if (damage == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(journal.fileName()));
    } else {
        QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(journal.write(damaged), qint64(damaged.size()));
        journal.close();
    }
    if (damage == QLatin1String("copy no record names")) {
        QFile planted(folder + QStringLiteral("/999.rbf"));
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.write("a copy no record names");
    }
    const QMap<QString, QByteArray> damagedState = sandboxState(sandbox.root());
    if (damage == QLatin1String("last record torn")) {
        // As a power cut leaves it while the last record was written: that
        // record's change was not made (records and the length that counts
        // them are synced before their changes), so the journal is whole up
        // to its recorded length and is obeyed.
        UINT r = 0;
        const MSIHANDLE h = openPackage(manyPath, &r);
        QVERIFY2(h, qPrintable(QString::number(r)));
        MsiCloseHandle(h);
        QCOMPARE(sandboxState(sandbox.root()), before);
        return;
    }

    // The next run refuses, with its reason, and changes nothing.
    UINT r = 0;
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("refused.log"));
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(log).c_str(), 0), UINT(ERROR_SUCCESS));
    QCOMPARE(openPackage(manyPath, &r), MSIHANDLE(0));
    MsiEnableLogW(0, nullptr, 0);
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(logFile.readAll());
    QVERIFY2(text.contains(QLatin1String("cannot be trusted")) && text.contains(QLatin1String("kept for a person")),
             qPrintable(text.right(1500)));
    QCOMPARE(sandboxState(sandbox.root()), damagedState);
    const QStringList lost = lostFiles(before, damagedState);
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QLatin1Char(' '))));

    // A person puts the journal back (and takes the planted copy away): the
    // killed run is undone whole.
    QFile::remove(folder + QStringLiteral("/999.rbf"));
    QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
    journal.write(original);
    journal.close();
    const MSIHANDLE h = openPackage(manyPath, &r);
    QVERIFY2(h, qPrintable(QString::number(r)));
    MsiCloseHandle(h);
    QCOMPARE(sandboxState(sandbox.root()), before);
}

QTEST_GUILESS_MAIN(TestWinMsiRuns)
#include "tst_winmsi_runs.moc"
