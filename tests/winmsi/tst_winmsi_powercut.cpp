// A power cut at every act and every sync of an install, an upgrade and a
// remove, as a journalling file system would leave the root (powercut.h: the
// bytes of each file as last synced, the folders' entries of a moment between
// the last folder sync and the cut). The next start finds the product as it
// was before the run or as the run finished it: never a record without its
// files' bytes, never a file half placed. A cut once the run has ended finds
// it finished.
#include "msitestutil.h"
#include "powercut.h"
#include "runsupport.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsisandbox.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace winmsi_error;

namespace {

PowerCutModel *g_model = nullptr;
PowerCutModel::Moment g_moment = PowerCutModel::Moment::Latest;
int g_calls = 0;
int g_cutAt = 0;

// The power goes before the hook's call numbered g_cutAt. With the folders'
// entries as at their last sync, only the syncs are counted: between two of
// them such a cut leaves the same root. The calls come from the engine's
// threads as they act (its makers and removers several at once): they are
// taken one at a time, and the cut stops every other thread first.
void cutBefore(int act, const char *path, const char *to)
{
    const std::lock_guard<std::mutex> lock(g_model->hookCalls());
    const bool counted = g_moment == PowerCutModel::Moment::Latest || act == PowerCutModel::kSyncFile
        || act == PowerCutModel::kSyncFolder;
    if (counted && ++g_calls == g_cutAt)
        g_model->cutNow(g_moment);
    g_model->before(act, path, to);
}

// Whether this test process takes `kind` (CTest runs the kinds side by side,
// WINMSI_POWERCUT_RUNS naming one each; all of them without it).
bool takes(const QString &kind)
{
    const QString only = qEnvironmentVariable("WINMSI_POWERCUT_RUNS");
    return only.isEmpty() || only == kind;
}

enum class Ended { Cut, RanToItsEnd, Failed };

// Runs `kind` of `path` in a child process with the power cut before the
// hook's call `at`; with `at` 0, once the run has ended (and it ran to its end).
Ended runCutAt(const QString &root, const QString &path, const QString &kind, int at, PowerCutModel::Moment moment)
{
    QTemporaryDir stash;
    if (!stash.isValid())
        return Ended::Failed;
    PowerCutModel model; // the child's own
    const int status = runForked(
        path, kind,
        [&] {
            model.begin(root, stash.path());
            g_model = &model;
            g_moment = moment;
            g_calls = 0;
            g_cutAt = at;
            WinMsiTestSetSandboxHook(&cutBefore);
        },
        [&](UINT r) {
            WinMsiTestSetSandboxHook(nullptr);
            if (r != ERROR_SUCCESS)
                return 1;
            if (at > 0)
                return 0;
            model.cutNow(moment);
        });
    if (killed(status))
        return Ended::Cut;
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::RanToItsEnd : Ended::Failed;
}

} // namespace

class TestWinMsiPowerCut : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cutAtEveryStep_data();
    void cutAtEveryStep();
    void cutAmongParallelActs_data();
    void cutAmongParallelActs();

private:
    QTemporaryDir packages;
    QString packagePath;
    QString olderPath; // an older product the package replaces
    QString parallelPath; // 300 files more: unpacked and removed by several threads
    // A sandbox with drive C and what the run starts from.
    std::unique_ptr<TestSandbox> prepared(const QString &kind);
};

void TestWinMsiPowerCut::initTestCase()
{
    QVERIFY(packages.isValid());
    QString error;
    packagePath = packages.filePath(QStringLiteral("p.msi"));
    QVERIFY2(TestPackage::standard().build(packagePath, &error), qPrintable(error));
    TestPackage older = TestPackage::standard();
    older.productCode = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    older.productVersion = QStringLiteral("0.9.0");
    older.upgrades.clear();
    older.files[0].data = QByteArray("the older driver");
    older.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("legacy.dll"),
                        QByteArray("only the older product has it"), QString()});
    olderPath = packages.filePath(QStringLiteral("older.msi"));
    QVERIFY2(older.build(olderPath, &error), qPrintable(error));
    parallelPath = packages.filePath(QStringLiteral("parallel.msi"));
    QVERIFY2(withManyFiles(300).build(parallelPath, &error), qPrintable(error));
}

std::unique_ptr<TestSandbox> TestWinMsiPowerCut::prepared(const QString &kind)
{
    auto sandbox = std::make_unique<TestSandbox>();
    if (!sandbox->isValid() || !QDir(sandbox->root()).mkpath(QStringLiteral("C")))
        return nullptr;
    const QString first = kind == QLatin1String("upgrade") ? olderPath
        : kind == QLatin1String("remove")                 ? packagePath
                                                          : QString();
    if (!first.isEmpty() && runKind(first, QStringLiteral("install")) != ERROR_SUCCESS)
        return nullptr;
    return sandbox;
}

void TestWinMsiPowerCut::cutAtEveryStep_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("latest");
    for (const char *kind : {"install", "upgrade", "remove"}) {
        QTest::addRow("%s, names as at the last folder sync", kind) << QString::fromLatin1(kind) << false;
        QTest::addRow("%s, names as at the cut", kind) << QString::fromLatin1(kind) << true;
    }
}

void TestWinMsiPowerCut::cutAtEveryStep()
{
    QFETCH(QString, kind);
    QFETCH(bool, latest);
    if (!takes(kind))
        QSKIP("another test process takes this kind of run");
    const PowerCutModel::Moment moment = latest ? PowerCutModel::Moment::Latest
                                                : PowerCutModel::Moment::LastFolderSync;
    const QString run = kind == QLatin1String("remove") ? QStringLiteral("remove") : QStringLiteral("install");
    QMap<QString, QByteArray> finished;
    {
        const std::unique_ptr<TestSandbox> sandbox = prepared(kind);
        QVERIFY(sandbox);
        QCOMPARE(runKind(packagePath, run), UINT(ERROR_SUCCESS));
        finished = sandboxState(sandbox->root());
    }
    int cuts = 0, undone = 0, done = 0;
    for (int at = 1;; ++at) {
        std::unique_ptr<TestSandbox> sandbox = prepared(kind);
        QVERIFY(sandbox);
        QMap<QString, QByteArray> before = sandboxState(sandbox->root());
        Ended ended = runCutAt(sandbox->root(), packagePath, run, at, moment);
        const bool atTheEnd = ended == Ended::RanToItsEnd;
        if (atTheEnd) { // every step has had its cut: now one once the run has ended
            sandbox.reset(); // (each sandbox gives SETROVA_ROOT back as it goes)
            sandbox = prepared(kind);
            QVERIFY(sandbox);
            before = sandboxState(sandbox->root());
            ended = runCutAt(sandbox->root(), packagePath, run, 0, moment);
        }
        QVERIFY2(ended == Ended::Cut, qPrintable(QStringLiteral("cut before step %1: the run failed").arg(at)));
        ++cuts;
        // The next start: the opening of any package on the root.
        UINT r = 0;
        const MSIHANDLE h = openPackage(packagePath, &r);
        QString why;
        if (const MSIHANDLE record = MsiGetLastErrorRecord()) {
            why = recordString(record, 2);
            MsiCloseHandle(record);
        }
        QVERIFY2(h, qPrintable(QStringLiteral("cut before step %1: the next start ended %2: %3").arg(at).arg(r).arg(why)));
        MsiCloseHandle(h);
        const QMap<QString, QByteArray> after = sandboxState(sandbox->root());
        QStringList differs;
        for (auto it = after.begin(); it != after.end(); ++it)
            if (finished.value(it.key()) != it.value() && before.value(it.key()) != it.value())
                differs << it.key();
        QVERIFY2(after == before || after == finished,
                 qPrintable(QStringLiteral("cut before step %1: neither as before nor finished: %2")
                                .arg(at)
                                .arg(differs.join(QLatin1Char(' ')))));
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
        if (after == before && after != finished)
            ++undone;
        else
            ++done;
        if (atTheEnd) {
            QCOMPARE(after, finished);
            break;
        }
    }
    // Cuts fell before the run's commit, and after it.
    QVERIFY2(undone > 0 && done > 0, qPrintable(QStringLiteral("%1 cuts, %2 undone").arg(cuts).arg(undone)));
}

void TestWinMsiPowerCut::cutAmongParallelActs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("latest");
    for (const char *kind : {"install", "remove"}) {
        QTest::addRow("%s, names as at the last folder sync", kind) << QString::fromLatin1(kind) << false;
        QTest::addRow("%s, names as at the cut", kind) << QString::fromLatin1(kind) << true;
    }
}

namespace {
// The hook's calls of a run made in this process: the act, its path and
// whether it was one of the acts made by several threads at once.
struct HookCall {
    int act = 0;
    bool parallel = false;
};
QList<HookCall> g_hookCalls;
std::mutex g_hookCallsLock;
std::set<std::thread::id> g_parallelThreads;
QString g_parallelWithin;
int g_parallelAct = 0;
void recordCall(int act, const char *path, const char *)
{
    const std::lock_guard<std::mutex> lock(g_hookCallsLock);
    const bool parallel = act == g_parallelAct && QByteArray(path).contains(g_parallelWithin.toUtf8());
    if (parallel)
        g_parallelThreads.insert(std::this_thread::get_id());
    g_hookCalls.append({act, parallel});
}
} // namespace

// The power goes at calls of the hook spread over a run of 300 files more,
// and over the acts its makers (an install, unpacking on a thread for each
// stage folder) or its removers (a remove, removing its copies several at
// once) make as in production, each thread stopped where it is: the next
// start finds the product as it was before the run or as the run finished it.
void TestWinMsiPowerCut::cutAmongParallelActs()
{
    QFETCH(QString, kind);
    QFETCH(bool, latest);
    if (!takes(QStringLiteral("parallel")))
        QSKIP("another test process takes the runs among parallel acts");
    const PowerCutModel::Moment moment = latest ? PowerCutModel::Moment::Latest
                                                : PowerCutModel::Moment::LastFolderSync;
    const bool install = kind == QLatin1String("install");
    const auto preparedMany = [&]() -> std::unique_ptr<TestSandbox> {
        auto sandbox = std::make_unique<TestSandbox>();
        if (!sandbox->isValid() || !QDir(sandbox->root()).mkpath(QStringLiteral("C")))
            return nullptr;
        if (!install && runKind(parallelPath, QStringLiteral("install")) != ERROR_SUCCESS)
            return nullptr;
        return sandbox;
    };
    // The run seen once: its hook's calls, as the cut counts them.
    QMap<QString, QByteArray> finished;
    {
        const std::unique_ptr<TestSandbox> sandbox = preparedMany();
        QVERIFY(sandbox);
        g_hookCalls.clear();
        g_parallelThreads.clear();
        g_parallelAct = install ? PowerCutModel::kCreateFile : PowerCutModel::kRemove;
        g_parallelWithin = install ? QStringLiteral("/stage/") : QStringLiteral(".rbf");
        WinMsiTestSetSandboxHook(&recordCall);
        const UINT r = runKind(parallelPath, kind);
        WinMsiTestSetSandboxHook(nullptr);
        QCOMPARE(r, UINT(ERROR_SUCCESS));
        finished = sandboxState(sandbox->root());
    }
    QVERIFY2(g_parallelThreads.size() > 1, qPrintable(QString::number(g_parallelThreads.size())));
    // The counted calls (with the names as at the last folder sync, only the
    // syncs), and where the parallel acts lie among them.
    int counted = 0, first = 0, last = 0;
    for (const HookCall &call : std::as_const(g_hookCalls)) {
        if (latest || call.act == PowerCutModel::kSyncFile || call.act == PowerCutModel::kSyncFolder)
            ++counted;
        if (call.parallel) {
            if (first == 0)
                first = counted + 1;
            last = counted + 1;
        }
    }
    QList<int> points;
    for (int k = 0; k <= 8; ++k)
        points << 1 + (counted - 1) * k / 8;
    for (int k = 0; k <= 6; ++k)
        points << first + (last - first) * k / 6;
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    int cuts = 0;
    for (const int at : std::as_const(points)) {
        const std::unique_ptr<TestSandbox> sandbox = preparedMany();
        QVERIFY(sandbox);
        const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
        const Ended ended = runCutAt(sandbox->root(), parallelPath, kind, at, moment);
        if (ended == Ended::RanToItsEnd)
            continue;
        QVERIFY2(ended == Ended::Cut, qPrintable(QStringLiteral("cut before call %1: the run failed").arg(at)));
        ++cuts;
        UINT r = 0;
        const MSIHANDLE h = openPackage(parallelPath, &r);
        QVERIFY2(h, qPrintable(QStringLiteral("cut before call %1: the next start ended %2").arg(at).arg(r)));
        MsiCloseHandle(h);
        const QMap<QString, QByteArray> after = sandboxState(sandbox->root());
        QVERIFY2(after == before || after == finished,
                 qPrintable(QStringLiteral("cut before call %1: neither as before nor finished").arg(at)));
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
    }
    QVERIFY(cuts > 5);
}

QTEST_GUILESS_MAIN(TestWinMsiPowerCut)
#include "tst_winmsi_powercut.moc"
