// Rollback journals that must not be obeyed as they stand: one cut at any of
// its line ends (its recorded length says so), a genuine one brought from
// another sandbox root, and an old one of this root put back after a later
// run finished. The next start obeys none of them and deletes nothing: one
// that the root's in-progress mark names is refused with 1603 and its reason;
// a folder no mark of this root names is no interrupted run of this root, and
// is kept aside (with a mark that names no run of this root), told, while the
// start goes on. What a later run placed stays whole.
#include "msitestutil.h"
#include "runsupport.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsisandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace winmsi_error;

namespace {

const QString installDir = QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\");

// The child is killed before the first act whose path (or new path) ends
// with g_killAt; with g_copyTo set, the run's rollback folder is copied there
// at that moment instead, and the run goes on.
QByteArray g_killAt;
QString g_root;
QString g_copyTo;

bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(path, target))
            return false;
    }
    return true;
}

void stopAt(int, const char *path, const char *to)
{
    if (!QByteArray(path).endsWith(g_killAt) && !QByteArray(to).endsWith(g_killAt))
        return;
    if (g_copyTo.isEmpty())
        ::raise(SIGKILL);
    const QString folder = runFolder(g_root);
    const QString copy = g_copyTo + QLatin1Char('/') + QFileInfo(folder).fileName();
    if (!folder.isEmpty() && !QFileInfo::exists(copy))
        copyTree(folder, copy);
}

// Runs `kind` in a child process stopped as above (the rollback folder
// copied into the folder `copyTo` under its own name); true when it was
// killed (or, when copying, ran to its end with 0).
bool runStoppedAt(const QString &root, const QString &path, const QString &kind, const QByteArray &at,
                  const QString &copyTo = QString())
{
    const int status = runForked(path, kind, [&] {
        g_killAt = at;
        g_root = root;
        g_copyTo = copyTo;
        WinMsiTestSetSandboxHook(&stopAt);
    });
    return copyTo.isEmpty() ? killed(status) : status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The next start on the root: the opening of any package. Its result, with
// its reason in *why.
UINT nextStart(const QString &path, QString *why)
{
    UINT r = 0;
    const MSIHANDLE h = openPackage(path, &r);
    if (h)
        MsiCloseHandle(h);
    const MSIHANDLE record = MsiGetLastErrorRecord();
    if (record) {
        *why = recordString(record, 2);
        MsiCloseHandle(record);
    }
    return r;
}

// After a start that kept the rollback folder `run` aside: the root is as
// `withJournal` had it, that folder (and a mark that named no run of this
// root) moved whole into C/Config.Msi/Kept, and every file of `finished`
// still there.
void keptAside(const QString &root, const QMap<QString, QByteArray> &withJournal,
               const QMap<QString, QByteArray> &finished, const QString &run)
{
    const QMap<QString, QByteArray> now = sandboxState(root);
    QMap<QString, QByteArray> expected;
    const QString from = QStringLiteral("/C/Config.Msi/") + run;
    for (auto it = withJournal.begin(); it != withJournal.end(); ++it) {
        QString path = it.key();
        if (path == from || path.startsWith(from + QLatin1Char('/')))
            path = QStringLiteral("/C/Config.Msi/Kept/") + run + path.mid(from.size());
        else if (path == QLatin1String("/run-in-progress"))
            path = QStringLiteral("/C/Config.Msi/Kept/run-in-progress");
        expected.insert(path, it.value());
    }
    expected.insert(QStringLiteral("/C/Config.Msi/Kept"), QByteArray("folder"));
    QCOMPARE(now, expected);
    QVERIFY(lostFiles(finished, now).isEmpty());
}

} // namespace

class TestWinMsiJournal : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cutAtEveryLineEnd();
    void journalFromAnotherRoot_data();
    void journalFromAnotherRoot();
    void oldJournalPutBack_data();
    void oldJournalPutBack();
    void unprovenFilesAreKept();

private:
    QTemporaryDir packages;
    QString packagePath; // the standard package with 40 more files, each of its own bytes
    // A sandbox with drive C and, in the install's folder, 40 files of the
    // package's names that were there before (an install moves them aside).
    std::unique_ptr<TestSandbox> withFilesBefore();
};

void TestWinMsiJournal::initTestCase()
{
    QVERIFY(packages.isValid());
    packagePath = packages.filePath(QStringLiteral("many.msi"));
    QString error;
    QVERIFY2(withFortyFiles().build(packagePath, &error), qPrintable(error));
}

std::unique_ptr<TestSandbox> TestWinMsiJournal::withFilesBefore()
{
    auto sandbox = std::make_unique<TestSandbox>();
    if (!sandbox->isValid() || !writeFortyFilesBefore(sandbox->hostPath(installDir)))
        return nullptr;
    return sandbox;
}

// An install killed as it was about to save the registry, its last record:
// its journal is cut at each of its line ends in turn (down to nothing). Each
// cut is refused (the journal's recorded length says lines are missing):
// nothing is undone or deleted. The whole journal undoes the install.
void TestWinMsiJournal::cutAtEveryLineEnd()
{
    const std::unique_ptr<TestSandbox> sandbox = withFilesBefore();
    QVERIFY(sandbox);
    const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
    QVERIFY(runStoppedAt(sandbox->root(), packagePath, QStringLiteral("install"), "/registry.json"));
    const QString folder = runFolder(sandbox->root());
    QVERIFY(!folder.isEmpty());
    QFile journal(folder + QStringLiteral("/journal"));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QByteArray whole = journal.readAll();
    journal.close();
    const QMap<QString, QByteArray> killed = sandboxState(sandbox->root());
    QVERIFY(QDir(folder).entryList({QStringLiteral("*.rbf")}, QDir::Files).size() >= 40);

    QList<int> ends = {0};
    for (int at = whole.indexOf('\n'); at >= 0; at = whole.indexOf('\n', at + 1))
        ends << at + 1;
    QVERIFY(ends.size() > 50);
    QVERIFY(ends.takeLast() == whole.size());
    for (const int end : std::as_const(ends)) {
        QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(journal.write(whole.left(end)), qint64(end));
        journal.close();
        QString why;
        QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_INSTALL_FAILURE));
        // (cut before its length line is whole, it has no header to go by)
        QVERIFY2(why.contains(QLatin1String("cannot be trusted"))
                     && why.contains(end == 0 ? QLatin1String("no whole header") : QLatin1String("the journal is cut")),
                 qPrintable(why));
        QMap<QString, QByteArray> now = sandboxState(sandbox->root());
        const QString journalKey = journal.fileName().mid(sandbox->root().size());
        QCOMPARE(now.take(journalKey), whole.left(end));
        QMap<QString, QByteArray> expected = killed;
        expected.remove(journalKey);
        QVERIFY2(now == expected, qPrintable(QStringLiteral("the journal cut at byte %1 changed the root").arg(end)));
    }
    QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
    journal.write(whole);
    journal.close();
    QString why;
    QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_SUCCESS));
    QCOMPARE(sandboxState(sandbox->root()), before);
}

void TestWinMsiJournal::journalFromAnotherRoot_data()
{
    QTest::addColumn<bool>("withMark");
    QTest::newRow("its rollback folder") << false;
    QTest::newRow("its rollback folder and the root's in-progress mark") << true;
}

// An install killed half-way on one root; its rollback folder (and mark) is
// copied into another root where the same package is installed whole. The
// other root's next start refuses it (it names its own root): every file of
// the finished install stays, nothing is deleted.
void TestWinMsiJournal::journalFromAnotherRoot()
{
    QFETCH(bool, withMark);
    const std::unique_ptr<TestSandbox> elsewhere = withFilesBefore();
    QVERIFY(elsewhere);
    QVERIFY(runStoppedAt(elsewhere->root(), packagePath, QStringLiteral("install"), "f20.txt"));
    const QString killedFolder = runFolder(elsewhere->root());
    QVERIFY(!killedFolder.isEmpty());

    TestSandbox here;
    QVERIFY(here.isValid() && QDir(here.root()).mkpath(QStringLiteral("C")));
    QCOMPARE(runKind(packagePath, QStringLiteral("install")), UINT(ERROR_SUCCESS));
    const QMap<QString, QByteArray> finished = sandboxState(here.root());
    const QString brought = here.root() + QStringLiteral("/C/Config.Msi/") + QFileInfo(killedFolder).fileName();
    QVERIFY(copyTree(killedFolder, brought));
    if (withMark)
        QVERIFY(QFile::copy(elsewhere->root() + QStringLiteral("/run-in-progress"),
                            here.root() + QStringLiteral("/run-in-progress")));
    const QMap<QString, QByteArray> withJournal = sandboxState(here.root());

    QString why;
    QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_SUCCESS));
    keptAside(here.root(), withJournal, finished, QFileInfo(killedFolder).fileName());
    QCOMPARE(MsiQueryProductStateW(W(TestPackage::standard().productCode).c_str()), INSTALLSTATE_DEFAULT);
    // The next start finds nothing more to look at.
    const QMap<QString, QByteArray> kept = sandboxState(here.root());
    QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_SUCCESS));
    QCOMPARE(sandboxState(here.root()), kept);
}

void TestWinMsiJournal::oldJournalPutBack_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("withMark");
    QTest::addColumn<bool>("birthTimes");
    QTest::addColumn<QString>("reason");
    const QString notInProgress = QStringLiteral("not the one recorded as in progress");
    const QString notLeft = QStringLiteral("is not what the run found or left there");
    // A copy of the folder of a run killed half-way, put back once the next
    // start undid that run and a later install finished (with the root's
    // mark of that time too: then the files the later install placed are not
    // those the journal names).
    QTest::newRow("killed run's folder") << "killed" << false << true << notInProgress;
    QTest::newRow("killed run's folder and in-progress mark") << "killed" << true << true << notLeft;
    // The same on a file system that keeps no birth times (ext4 with 128-byte
    // inodes), where the later install's files get the inode numbers and
    // sizes of the killed run's (the same sequence of creations): the run's
    // token tells them apart.
    QTest::newRow("killed run's folder and in-progress mark, no birth times") << "killed" << true << false << notLeft;
    QTest::newRow("killed run's folder, no birth times") << "killed" << false << false << notInProgress;
    // A copy taken as a run was about to save the registry (all its records
    // but its commit), put back once that very run finished.
    QTest::newRow("finished run's folder, taken before its commit") << "before commit" << false << true
                                                                     << notInProgress;
}

void TestWinMsiJournal::oldJournalPutBack()
{
    QFETCH(QString, when);
    QFETCH(bool, withMark);
    QFETCH(bool, birthTimes);
    QFETCH(QString, reason);
    WinMsiTestSetFileSystem(birthTimes, 1);
    const std::unique_ptr<TestSandbox> sandbox = withFilesBefore();
    QVERIFY(sandbox);
    QTemporaryDir aside;
    QVERIFY(aside.isValid());
    const QString runs = aside.filePath(QStringLiteral("runs"));
    const QString mark = sandbox->root() + QStringLiteral("/run-in-progress");
    if (when == QLatin1String("killed")) {
        QVERIFY(runStoppedAt(sandbox->root(), packagePath, QStringLiteral("install"), "f20.txt"));
        const QString folder = runFolder(sandbox->root());
        QVERIFY(copyTree(folder, runs + QLatin1Char('/') + QFileInfo(folder).fileName()));
        QVERIFY(QFile::copy(mark, aside.filePath(QStringLiteral("mark"))));
        QString why;
        QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_SUCCESS)); // undone
        QCOMPARE(runKind(packagePath, QStringLiteral("install")), UINT(ERROR_SUCCESS));
    } else {
        QVERIFY(runStoppedAt(sandbox->root(), packagePath, QStringLiteral("install"), "/registry.json", runs));
    }
    const QStringList taken = QDir(runs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(taken.size(), 1);
    QVERIFY(QFileInfo(runs + QLatin1Char('/') + taken.first() + QStringLiteral("/journal")).isFile());
    const QMap<QString, QByteArray> finished = sandboxState(sandbox->root());
    QVERIFY(!QFileInfo::exists(mark));

    QVERIFY(copyTree(runs + QLatin1Char('/') + taken.first(),
                     sandbox->root() + QStringLiteral("/C/Config.Msi/") + taken.first()));
    if (withMark)
        QVERIFY(QFile::copy(aside.filePath(QStringLiteral("mark")), mark));
    const QMap<QString, QByteArray> withJournal = sandboxState(sandbox->root());

    QString why;
    if (withMark) {
        QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_INSTALL_FAILURE));
        QVERIFY2(why.contains(QLatin1String("cannot be trusted")) && why.contains(reason), qPrintable(why));
        QCOMPARE(sandboxState(sandbox->root()), withJournal);
    } else {
        QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_SUCCESS));
        keptAside(sandbox->root(), withJournal, finished, taken.first());
    }
    QVERIFY(lostFiles(finished, withJournal).isEmpty());
    QCOMPARE(MsiQueryProductStateW(W(TestPackage::standard().productCode).c_str()), INSTALLSTATE_DEFAULT);
    WinMsiTestSetFileSystem(1, 1);
}

// A run killed half-way on a file system that keeps neither birth times nor
// tokens: nothing proves the files it placed its own rather than later ones
// of the same inode numbers and sizes, so the next start keeps every file
// (it refuses with its reason and deletes nothing), while the run itself,
// failing on the way, still undoes what it did.
void TestWinMsiJournal::unprovenFilesAreKept()
{
    WinMsiTestSetFileSystem(0, 0);
    const std::unique_ptr<TestSandbox> sandbox = withFilesBefore();
    QVERIFY(sandbox);
    const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
    QVERIFY(runStoppedAt(sandbox->root(), packagePath, QStringLiteral("install"), "f20.txt"));
    const QMap<QString, QByteArray> killed = sandboxState(sandbox->root());
    QString why;
    QCOMPARE(nextStart(packagePath, &why), UINT(ERROR_INSTALL_FAILURE));
    QVERIFY2(why.contains(QLatin1String("cannot be proven")) && why.contains(QLatin1String("kept for a person")),
             qPrintable(why));
    QCOMPARE(sandboxState(sandbox->root()), killed);
    QVERIFY(lostFiles(before, killed).isEmpty());

    // A run that fails once its files are placed (its desktop shortcut
    // cannot be written) undoes itself: it has held the root since it placed
    // them.
    TestSandbox other;
    QVERIFY(other.isValid() && writeFortyFilesBefore(other.hostPath(installDir)));
    QVERIFY(other.writeControl(QStringLiteral("failwrite"), QStringLiteral("C:\\Users\\Public\\Desktop\\Scanner test.lnk\n")));
    const QMap<QString, QByteArray> otherBefore = sandboxState(other.root());
    QCOMPARE(runKind(packagePath, QStringLiteral("install")), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandboxState(other.root()), otherBefore);
    WinMsiTestSetFileSystem(1, 1);
}

QTEST_GUILESS_MAIN(TestWinMsiJournal)
#include "tst_winmsi_journal.moc"
