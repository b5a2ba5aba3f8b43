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

#include <csignal>
#include <cstdio>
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

private:
    QTemporaryDir packages;
    QString packagePath;
    QString olderPath; // an older product the package replaces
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
    // The kinds of run this test process takes (CTest runs them side by
    // side, WINMSI_POWERCUT_RUNS naming one each); all of them without it.
    const QString only = qEnvironmentVariable("WINMSI_POWERCUT_RUNS");
    for (const char *kind : {"install", "upgrade", "remove"}) {
        if (!only.isEmpty() && only != QLatin1String(kind))
            continue;
        QTest::addRow("%s, names as at the last folder sync", kind) << QString::fromLatin1(kind) << false;
        QTest::addRow("%s, names as at the cut", kind) << QString::fromLatin1(kind) << true;
    }
}

void TestWinMsiPowerCut::cutAtEveryStep()
{
    QFETCH(QString, kind);
    QFETCH(bool, latest);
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

QTEST_GUILESS_MAIN(TestWinMsiPowerCut)
#include "tst_winmsi_powercut.moc"
