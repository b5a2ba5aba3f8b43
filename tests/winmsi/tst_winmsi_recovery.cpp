// The undo of a run cut short is itself cut short: a start that finishes it
// is killed at each of its acts in turn, and the root is started again until
// it is whole. The runs are an upgrade (its journal holds the removal of the
// older product's file and the placement of the new one at the same path), a
// repair and a remove, each killed before it committed: after the first file
// it placed or moved aside, half-way, and as its last record was about to be
// saved. Every chain of starts ends with the root exactly as it was before
// the run (no file left only in a rollback folder), and the run can then be
// made whole.
#include "msitestutil.h"
#include "runsupport.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsisandbox.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace winmsi_error;

namespace {

const QString installDir = QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\");

// The acts of a run made in this process, in order (syncs left out, as the
// kill counts them): the act and its paths.
struct Act {
    int act = 0;
    QString path, to;
};
QList<Act> *g_acts = nullptr;
void recordAct(int act, const char *path, const char *to)
{
    if (g_acts && act != WINMSI_SANDBOX_SYNCFILE && act != WINMSI_SANDBOX_SYNCFOLDER)
        g_acts->append({act, QString::fromUtf8(path), QString::fromUtf8(to)});
}

// What the next start left, in words, for a failure message.
QString startResult(UINT r)
{
    QString why;
    if (const MSIHANDLE record = MsiGetLastErrorRecord()) {
        why = recordString(record, 2);
        MsiCloseHandle(record);
    }
    return QStringLiteral("%1 %2").arg(r).arg(why);
}

} // namespace

class TestWinMsiRecovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup() { WinMsiTestSetFileSystem(1, 1); }
    void recoveryCutAtEachAct_data();
    void recoveryCutAtEachAct();

private:
    QTemporaryDir packages;
    QString packagePath;
    QString olderPath; // an older product the package replaces
    // A sandbox with drive C and what the run of `kind` starts from.
    std::unique_ptr<TestSandbox> prepared(const QString &kind);
    static QString runOf(const QString &kind)
    {
        return kind == QLatin1String("upgrade") ? QStringLiteral("install") : kind;
    }
};

void TestWinMsiRecovery::initTestCase()
{
    QVERIFY(packages.isValid());
    QString error;
    packagePath = packages.filePath(QStringLiteral("p.msi"));
    QVERIFY2(TestPackage::standard().build(packagePath, &error), qPrintable(error));
    TestPackage older = TestPackage::standard();
    older.productCode = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    older.productVersion = QStringLiteral("0.9.0");
    older.upgrades.clear();
    for (TestPackage::File &f : older.files)
        f.data = "the older product's " + f.data;
    older.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("legacy.dll"),
                        QByteArray("only the older product has it"), QString()});
    olderPath = packages.filePath(QStringLiteral("older.msi"));
    QVERIFY2(older.build(olderPath, &error), qPrintable(error));
}

std::unique_ptr<TestSandbox> TestWinMsiRecovery::prepared(const QString &kind)
{
    auto sandbox = std::make_unique<TestSandbox>();
    if (!sandbox->isValid() || !QDir(sandbox->root()).mkpath(QStringLiteral("C")))
        return nullptr;
    const QString first = kind == QLatin1String("upgrade") ? olderPath : packagePath;
    if (runKind(first, QStringLiteral("install")) != ERROR_SUCCESS)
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

void TestWinMsiRecovery::recoveryCutAtEachAct_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("birthTimes");
    // The kinds this test process takes (CTest runs them side by side,
    // WINMSI_RECOVERY_RUNS naming one each); all of them without it.
    const QString only = qEnvironmentVariable("WINMSI_RECOVERY_RUNS");
    for (const char *kind : {"upgrade", "repair", "remove"}) {
        if (!only.isEmpty() && only != QLatin1String(kind))
            continue;
        for (const char *point : {"after the first file", "half-way", "before the last record"})
            QTest::addRow("%s killed %s", kind, point) << QString::fromLatin1(kind) << QString::fromLatin1(point)
                                                       << true;
        // On a file system that keeps no birth times, the run's token proves
        // its files its own.
        QTest::addRow("%s killed before the last record, no birth times", kind)
            << QString::fromLatin1(kind) << QStringLiteral("before the last record") << false;
    }
}

void TestWinMsiRecovery::recoveryCutAtEachAct()
{
    QFETCH(QString, kind);
    QFETCH(QString, point);
    QFETCH(bool, birthTimes);
    const QString run = runOf(kind);
    WinMsiTestSetFileSystem(birthTimes, 1);

    // The run's acts, seen once in full, give the act it is killed before.
    int killRunAt = 0;
    QMap<QString, QByteArray> finished;
    {
        const std::unique_ptr<TestSandbox> sandbox = prepared(kind);
        QVERIFY(sandbox);
        const QString product = sandbox->hostPath(installDir);
        QList<Act> acts;
        g_acts = &acts;
        WinMsiTestSetSandboxHook(&recordAct);
        const UINT r = runKind(packagePath, run);
        WinMsiTestSetSandboxHook(nullptr);
        g_acts = nullptr;
        QCOMPARE(r, UINT(ERROR_SUCCESS));
        finished = sandboxState(sandbox->root());
        int first = 0, last = 0;
        for (int i = 0; i < acts.size(); ++i) {
            const bool moved = acts[i].act == WINMSI_SANDBOX_RENAME
                && (acts[i].path.startsWith(product) || acts[i].to.startsWith(product));
            if (moved && first == 0)
                first = i + 2; // the kill before the act after it
            // The registry taking its new bytes (or going, when nothing is
            // left in it): the kill before it leaves every record saved but
            // the registry, and no commit.
            const bool registry = (acts[i].act == WINMSI_SANDBOX_RENAME && acts[i].to.endsWith(QLatin1String("/registry.json")))
                || (acts[i].act == WINMSI_SANDBOX_REMOVE && acts[i].path.endsWith(QLatin1String("/registry.json")));
            if (registry && last == 0)
                last = i + 1;
        }
        QVERIFY2(first > 0 && last > first, qPrintable(QStringLiteral("%1 acts").arg(acts.size())));
        killRunAt = point == QLatin1String("after the first file") ? first
            : point == QLatin1String("half-way")                  ? (first + last) / 2
                                                                  : last;
    }

    int cuts = 0;
    for (int at = 1;; ++at) {
        const std::unique_ptr<TestSandbox> sandbox = prepared(kind);
        QVERIFY(sandbox);
        const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
        int code = 0;
        QVERIFY2(runKilledAt(packagePath, run, killRunAt, &code),
                 qPrintable(QStringLiteral("the run was not killed before its act %1 (it ended %2)")
                                .arg(killRunAt)
                                .arg(code)));
        QVERIFY(!runFolder(sandbox->root()).isEmpty());

        // The start that undoes the run, killed before its act `at`; then
        // (when it was) another start killed there too, an undo cut short
        // twice; then starts until one runs to its end.
        UINT r = 0;
        if (!startKilledAt(packagePath, at, &r)) {
            QVERIFY2(r == ERROR_SUCCESS, qPrintable(QStringLiteral("the undo of the run: %1").arg(startResult(r))));
            QCOMPARE(sandboxState(sandbox->root()), before);
            // Every act of the undo has had its kill.
            QVERIFY2(cuts > 3, qPrintable(QString::number(cuts)));
            // The root is free for the run, which is made whole now.
            QCOMPARE(runKind(packagePath, run), UINT(ERROR_SUCCESS));
            QCOMPARE(sandboxState(sandbox->root()), finished);
            break;
        }
        ++cuts;
        startKilledAt(packagePath, at, &r);
        bool whole = false;
        for (int start = 0; start < 3 && !whole; ++start) {
            QVERIFY(!startKilledAt(packagePath, 0, &r));
            whole = r == ERROR_SUCCESS;
        }
        const QMap<QString, QByteArray> after = sandboxState(sandbox->root());
        QStringList differs;
        for (auto it = before.begin(); it != before.end(); ++it)
            if (after.value(it.key()) != it.value())
                differs << it.key();
        for (auto it = after.begin(); it != after.end(); ++it)
            if (!before.contains(it.key()))
                differs << it.key();
        QVERIFY2(whole && after == before,
                 qPrintable(QStringLiteral("the undo killed before its act %1: the next start ended %2; differs: %3")
                                .arg(at)
                                .arg(startResult(r), differs.join(QLatin1Char(' ')))));
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/run-in-progress")));
    }
}

QTEST_GUILESS_MAIN(TestWinMsiRecovery)
#include "tst_winmsi_recovery.moc"
