// Writing the carried package into the private temporary folder, the log's
// name, and the extraction window (offscreen).
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "extraction.h"
#include "lasterror.h"
#include "msiexception.h"
#include "resources.h"
#include "stringtable.h"
#include "unpackprogressdlg.h"

namespace {

// Fills each byte with the low 8 bits of (i * 7919) >> 3, so i = 1 gives 989, stored as 221. This
// makes the content depend on position, so a lost, doubled or shifted chunk changes what is read
// back.
QByteArray Pattern(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 7919) >> 3);
    return data;
}

// A progress thread whose window gets Cancel pressed on the GUI thread (as a
// user would) when the worker reports cancelAt.
class CancellingThread : public CProgressThread
{
public:
    // -1 never matches a percentage, so by default the thread behaves like CProgressThread.
    int cancelAt = -1;
    // Called on the worker thread. The blocking queued call waits until the GUI thread has clicked
    // Cancel, so the cancel is in place before the base class reports this percentage and the
    // worker checks for it.
    int SendPercent(int percent) override
    {
        if (percent == cancelAt) {
            UnpackProgressDlg* dialog = Dialog();
            QMetaObject::invokeMethod(dialog, [dialog] { dialog->CancelButton()->click(); },
                                      Qt::BlockingQueuedConnection);
        }
        return CProgressThread::SendPercent(percent);
    }
};

// Notes the value a progress bar showed each time it was painted.
class PaintWatcher : public QObject
{
public:
    explicit PaintWatcher(QProgressBar* bar)
        : m_bar(bar)
    {
        bar->installEventFilter(this);
    }
    QList<int> painted;
    // True once the bar was painted part way: neither empty nor full.
    bool PaintedPartWay() const
    {
        for (int value : painted)
            if (value > 0 && value < 100)
                return true;
        return false;
    }

protected:
    // Records the bar's value at each paint and returns false, so the bar still paints normally.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_bar && event->type() == QEvent::Paint)
            painted.append(m_bar->value());
        return false;
    }

private:
    QProgressBar* m_bar;
};

} // namespace

class TestSetrovaExtract : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void folderAndNames();
    void percentages_data();
    void percentages();
    void silentShowsNothing();
    void cancelRemovesPackage();
    void largePackageWindowAnswersCancel_data();
    void largePackageWindowAnswersCancel();
    void plantedLinkNotFollowed();
    void existingPackageReplaced();
    void missingResource();
    void unwritableFolder();
    void failedWriteRemovesPackage_data();
    void failedWriteRemovesPackage();
    void packagePathTaken();
    void windowStages();
    void runsNeverShareAnExtraction();
    void logNamesNeverShared();

private:
    void Program(const QByteArray& package, bool withPackage = true);

    QTemporaryDir* m_tmp = nullptr;
    QByteArray m_oldTmp;
    QString m_program;
};

// QtTest runs this before each test. TMPDIR points into a fresh folder, so GetTempFolder creates
// its folder there, and the old value is kept for cleanup.
void TestSetrovaExtract::init()
{
    m_tmp = new QTemporaryDir;
    QVERIFY(m_tmp->isValid());
    m_oldTmp = qgetenv("TMPDIR");
    QDir(m_tmp->path()).mkdir(QStringLiteral("tmp"));
    qputenv("TMPDIR", QFile::encodeName(m_tmp->path() + QStringLiteral("/tmp")));
}

void TestSetrovaExtract::cleanup()
{
    winplat::SetModuleFileNameForTesting(QString());
    qputenv("TMPDIR", m_oldTmp);
    // Deleting the QTemporaryDir removes the whole folder, including any package and run folder a
    // test left behind.
    delete m_tmp;
    m_tmp = nullptr;
}

// A program file "Setrova.bin" carrying package as its resource "MSI" 1027.
void TestSetrovaExtract::Program(const QByteArray& package, bool withPackage)
{
    // The extraction code reads resources from the file set as the module file name, so every test
    // builds its own program here. The picture resource is always present, and the package only
    // when withPackage is true.
    m_program = m_tmp->path() + QStringLiteral("/Setrova.bin");
    QFile file(m_program);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/false\n");
    file.close();
    winplat::ResourceUpdate* update = winplat::BeginUpdateResource(m_program, false);
    QVERIFY(update);
    QVERIFY(winplat::UpdateResource(update, QStringLiteral("PNG"), 1028, 0, QByteArray("picture")));
    if (withPackage)
        QVERIFY(winplat::UpdateResource(update, QStringLiteral("MSI"), 1027, 0, package));
    QVERIFY(winplat::EndUpdateResource(update, false));
    winplat::SetModuleFileNameForTesting(m_program);
}

void TestSetrovaExtract::folderAndNames()
{
    Program("x");
    const QString folder = GetTempFolder();
    QVERIFY(folder.endsWith(QLatin1Char('/')));
    QVERIFY(folder.startsWith(m_tmp->path() + QStringLiteral("/tmp/setrova-")));
    // 0x0077 selects the group and other permission bits in QFileDevice, so this requires the
    // folder to be owner-only.
    QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    // Each run extracts into a folder of its own.
    QCOMPARE(RunFolderPath(), folder + QStringLiteral("Setrova.%1/").arg(::getpid()));
    QCOMPARE(PackageFilePath(), RunFolderPath() + QStringLiteral("Setrova.msi"));
    const quint32 before = quint32(QDateTime::currentSecsSinceEpoch());
    const QString log = MakeLogFilePath();
    const quint32 after = quint32(QDateTime::currentSecsSinceEpoch());
    QVERIFY(log.startsWith(folder + QStringLiteral("Setrova_")));
    QVERIFY(log.endsWith(QLatin1String(".log")));
    // Skips the 8-character name prefix and drops ".log"; the number left is the seconds since the
    // epoch at creation.
    const quint32 stamp = log.mid(folder.size() + 8).chopped(4).toUInt();
    QVERIFY(stamp >= before && stamp <= after);

    // A temporary folder someone else could reach is refused.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
    try {
        GetTempFolder();
        QFAIL("an open folder was used");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), 5);
    }
    // Owner-only again, so later calls and cleanup can use and remove the folder.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// Data is written in chunks of 65536 bytes, and after each chunk the percentage is bytes written *
// 100 / size, cut down. So 65537 bytes give 65536 * 100 / 65537 = 99.998, reported as 99, then
// 100, and three chunks give 33, 66, 100.
void TestSetrovaExtract::percentages_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("one byte") << qint64(1) << QList<int>{100};
    QTest::newRow("one chunk") << qint64(65536) << QList<int>{100};
    QTest::newRow("one byte more") << qint64(65537) << QList<int>{99, 100};
    QTest::newRow("three chunks") << qint64(3 * 65536) << QList<int>{33, 66, 100};
}

void TestSetrovaExtract::percentages()
{
    QFETCH(qint64, size);
    QFETCH(QList<int>, expected);
    const QByteArray package = Pattern(size);
    Program(package);
    CProgressThread thread;
    // InitInstance creates and shows the progress window, which starts in the extracting stage.
    QVERIFY(thread.InitInstance());
    QVERIFY(thread.Dialog()->isVisible());
    QCOMPARE(thread.Dialog()->StageText()->text(), QStringLiteral("Extracting files..."));
    const QString path = ExtractMsiToTemp(&thread);
    QCOMPARE(path, PackageFilePath());
    QCOMPARE(thread.Dialog()->PercentagesReceived(), expected);
    QCOMPARE(thread.Dialog()->ProgressBar()->value(), 100);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == package);
    QCOMPARE(int(file.permissions() & 0x0077), 0);  // the owner's alone
    // ExitInstance destroys the window, so Dialog() is null afterwards.
    thread.ExitInstance();
    QVERIFY(!thread.Dialog());
}

void TestSetrovaExtract::silentShowsNothing()
{
    const QByteArray package = Pattern(200000);
    Program(package);
    // A null thread means a silent run: no window is created or shown, and the package is still
    // written in full.
    const QString path = ExtractMsiToTemp(nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!w->isVisible());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == package);
}

void TestSetrovaExtract::cancelRemovesPackage()
{
    // Ten chunks report 10, 20, … 100; Cancel is pressed while 20 is being reported.
    Program(Pattern(10 * 65536));
    CancellingThread thread;
    thread.cancelAt = 20;
    QVERIFY(thread.InitInstance());
    try {
        ExtractMsiToTemp(&thread);
        QFAIL("a cancelled extraction returned a package");
    } catch (const CMsiException& e) {
        // 1602 is what a cancelled extraction throws, and the half-written package is deleted
        // before the throw.
        QCOMPARE(e.Code(), 1602);
    }
    QVERIFY(!QFile::exists(PackageFilePath()));
    // Stopped at the chunk where Cancel was seen; the button went grey at once.
    QCOMPARE(thread.Dialog()->PercentagesReceived(), (QList<int>{10, 20}));
    QVERIFY(!thread.Dialog()->CancelButton()->isEnabled());
    QVERIFY(thread.Dialog()->isVisible());  // it closes only when its thread ends
}

void TestSetrovaExtract::largePackageWindowAnswersCancel_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel clicked") << false;
    QTest::newRow("Escape pressed") << true;
}

// A package of 240 MB: while it is written the window keeps being repainted,
// shows the percentage in steps and answers the user's Cancel; the run ends
// with the cancel result and leaves nothing in the temporary folder.
void TestSetrovaExtract::largePackageWindowAnswersCancel()
{
    QFETCH(bool, escape);
    // 240 MB is written in many chunks, long enough for the window to repaint and take a user's
    // cancel while the worker runs.
    Program(QByteArray(240 * 1024 * 1024, 'K'));
    CProgressThread thread;
    QVERIFY(thread.InitInstance());
    UnpackProgressDlg* dialog = thread.Dialog();
    PaintWatcher watcher(dialog->ProgressBar());
    QList<int> beforeCancel;
    bool pressed = false;
    // Runs on the GUI thread for each percentage received. Values are collected only until the
    // cancel, and Cancel is pressed only after the bar has been painted part way, proving the
    // window stayed live during the writes.
    connect(dialog, &UnpackProgressDlg::percentReceived, dialog, [&](int percent) {
        if (pressed)
            return;
        beforeCancel.append(percent);
        // The user presses Cancel once the window shows the work going on.
        if (!watcher.PaintedPartWay())
            return;
        pressed = true;
        if (escape)
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
    });
    // Stays 0 if no exception is thrown, and the 1602 comparison then fails.
    int code = 0;
    try {
        ExtractMsiToTemp(&thread);
    } catch (const CMsiException& e) {
        code = e.Code();
    }
    QVERIFY2(pressed, "the window was never repainted while the package was written");
    QCOMPARE(code, 1602);
    QVERIFY(dialog->IsCancelled());
    QVERIFY(!dialog->CancelButton()->isEnabled());
    QVERIFY(dialog->isVisible());
    // No half-written package, nor anything else, is left behind.
    QVERIFY(!QFile::exists(PackageFilePath()));
    // The temporary folder must be empty, so the run folder is removed along with the partial
    // package.
    QCOMPARE(QDir(GetTempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    // The percentage arrived in steps, rising, each new value once (not once
    // per chunk), and the run stopped short of the end.
    QVERIFY(beforeCancel.size() > 1);
    QVERIFY(std::is_sorted(beforeCancel.cbegin(), beforeCancel.cend()));
    // adjacent_find finds no two equal neighbours, so each percentage was sent once.
    QVERIFY(std::adjacent_find(beforeCancel.cbegin(), beforeCancel.cend()) == beforeCancel.cend());
    QVERIFY(beforeCancel.first() < beforeCancel.last());
    QVERIFY(dialog->PercentagesReceived().last() < 100);
    QVERIFY(dialog->ProgressBar()->value() < 100);
}

void TestSetrovaExtract::plantedLinkNotFollowed()
{
    const QByteArray package = Pattern(70000);
    Program(package);
    const QString victim = m_tmp->path() + QStringLiteral("/victim.txt");
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly));
    v.write("keep me");
    v.close();
    // The run folder doesn't exist before the first extraction, so mkdir must succeed. A symlink
    // is then placed where the package will go.
    QCOMPARE(::mkdir(QFile::encodeName(RunFolderPath()).constData(), 0700), 0);
    QVERIFY(QFile::link(victim, PackageFilePath()));
    const QString path = ExtractMsiToTemp(nullptr);
    // The link is replaced by a regular file holding the package, and the file the link pointed to
    // keeps its content.
    QVERIFY(!QFileInfo(path).isSymLink());
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll() == package);
    QVERIFY(v.open(QIODevice::ReadOnly));
    QCOMPARE(v.readAll(), QByteArray("keep me"));
}

void TestSetrovaExtract::existingPackageReplaced()
{
    Program(Pattern(100));
    QCOMPARE(::mkdir(QFile::encodeName(RunFolderPath()).constData(), 0700), 0);
    QFile old(PackageFilePath());
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The old file is far larger than the new package, so reading back exactly Pattern(100) shows
    // the file was truncated, not overwritten in place with the old tail left.
    old.write(QByteArray(500000, 'o'));
    old.close();
    const QString path = ExtractMsiToTemp(nullptr);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == Pattern(100));
}

void TestSetrovaExtract::missingResource()
{
    // The program carries the picture resource but no package.
    Program(QByteArray(), false);
    try {
        ExtractMsiToTemp(nullptr);
        QFAIL("extracted without a package");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), 1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    }
    QVERIFY(!QFile::exists(PackageFilePath()));
}

void TestSetrovaExtract::unwritableFolder()
{
    // Root ignores the permission bits, so removing write access couldn't make the write fail.
    if (::geteuid() == 0)
        QSKIP("root writes anywhere");
    Program(Pattern(1000));
    const QString folder = GetTempFolder();
    // Read and search only: the folder can be entered but nothing can be created in it.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    try {
        ExtractMsiToTemp(nullptr);
        QFAIL("wrote into a read-only folder");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), 5);
        QCOMPARE(e.Text(), QStringLiteral("Access is denied."));
    }
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

void TestSetrovaExtract::failedWriteRemovesPackage_data()
{
    QTest::addColumn<bool>("window");
    QTest::newRow("silent") << false;
    QTest::newRow("with window") << true;
}

void TestSetrovaExtract::failedWriteRemovesPackage()
{
    QFETCH(bool, window);
    Program(Pattern(5 * 65536));
    CProgressThread thread;
    if (window)
        QVERIFY(thread.InitInstance());
    // Files may grow to 100,000 bytes only: the second chunk fails.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 100000;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int code = 0;
    try {
        ExtractMsiToTemp(window ? &thread : nullptr);
    } catch (const CMsiException& e) {
        code = e.Code();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    QCOMPARE(code, int(winplat::ErrorFromErrno(EFBIG)));
    // Makes sure the mapped error isn't 0, which would match the "no exception" value of code.
    QVERIFY(code != 0);
    QVERIFY(!QFile::exists(PackageFilePath()));
}

void TestSetrovaExtract::packagePathTaken()
{
    Program(Pattern(1000));
    QCOMPARE(::mkdir(QFile::encodeName(RunFolderPath()).constData(), 0700), 0);
    // A non-empty folder stands at the package path. Opening it for writing fails with EISDIR, and
    // the folder and its contents are left untouched.
    QVERIFY(QDir().mkpath(PackageFilePath() + QStringLiteral("/inside")));
    try {
        ExtractMsiToTemp(nullptr);
        QFAIL("wrote over a folder");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), int(winplat::ErrorFromErrno(EISDIR)));
        QVERIFY(!e.Text().isEmpty());
    }
    QVERIFY(QFileInfo(PackageFilePath() + QStringLiteral("/inside")).isDir());
}

void TestSetrovaExtract::windowStages()
{
    UnpackProgressDlg dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Halvaron Setup"));
    dialog.show();
    // OnUnpackStage returns 0. OnUnpackPercent returns 1 while the run may go on and 0 once Cancel
    // has been pressed.
    QCOMPARE(dialog.OnUnpackStage(1), 0);
    QCOMPARE(dialog.StageText()->text(), QStringLiteral("Extracting files..."));
    QVERIFY(dialog.CancelButton()->isEnabled());
    QCOMPARE(dialog.ProgressBar()->maximum(), 100);
    QCOMPARE(dialog.ProgressBar()->value(), 0);
    QCOMPARE(dialog.OnUnpackPercent(42), 1);
    QCOMPARE(dialog.ProgressBar()->value(), 42);

    QCOMPARE(dialog.OnUnpackStage(2), 0);
    QCOMPARE(dialog.StageText()->text(), QStringLiteral("Preparing to install..."));
    QVERIFY(!dialog.CancelButton()->isEnabled());
    // A maximum of 0 turns the bar into a busy indicator; Cancel is disabled in this stage.
    QCOMPARE(dialog.ProgressBar()->maximum(), 0);  // running bar
    // Escape in the preparing stage does nothing; the window stays.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.IsCancelled());
    QVERIFY(dialog.isVisible());
    // An unknown stage number leaves the current stage text as it is.
    QCOMPARE(dialog.OnUnpackStage(7), 0);
    QCOMPARE(dialog.StageText()->text(), QStringLiteral("Preparing to install..."));

    // Going back to the extracting stage enables Cancel again, so Escape now cancels.
    QCOMPARE(dialog.OnUnpackStage(1), 0);
    QTest::keyClick(&dialog, Qt::Key_Escape);  // presses Cancel while it is enabled
    QVERIFY(dialog.IsCancelled());
    QVERIFY(!dialog.CancelButton()->isEnabled());
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.OnUnpackPercent(50), 0);
}

// A run started while another is extracting (a double-click) writes its own
// package and leaves the other's alone; the folder of a run that has ended is
// removed by the next one.
void TestSetrovaExtract::runsNeverShareAnExtraction()
{
    const QByteArray package = Pattern(300000);
    Program(package);
    const QString mine = ExtractMsiToTemp(nullptr);
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(mine).constData(), &before), 0);

    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    // The child has a different pid and so its own run folder. It sends the path it wrote back
    // through the pipe and leaves with _exit, so the parent's exit-time cleanup doesn't run in the
    // child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        QByteArray path;
        try {
            // Any exception leaves the path empty instead of escaping the child; the parent's
            // isEmpty check then fails.
            path = QFile::encodeName(ExtractMsiToTemp(nullptr));
        } catch (...) {
        }
        const bool sent = ::write(fds[1], path.constData(), size_t(path.size())) == path.size();
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    QByteArray theirs;
    char buffer[4096];
    // Reads until end of file. That comes once the child exits, because the parent closed its own
    // write end.
    for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        theirs.append(buffer, int(n));
    ::close(fds[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(!theirs.isEmpty());
    QVERIFY(QFile::decodeName(theirs) != mine);
    QVERIFY(QFile::exists(QFile::decodeName(theirs)));

    // Ours is the same file, whole.
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(mine).constData(), &after), 0);
    // The same inode means the child's run didn't replace or rewrite our package.
    QCOMPARE(after.st_ino, before.st_ino);
    QFile file(mine);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == package);

    // The other run has ended: the next extraction takes its folder away.
    QCOMPARE(ExtractMsiToTemp(nullptr), mine);
    QVERIFY(!QFileInfo::exists(QFileInfo(QFile::decodeName(theirs)).absolutePath()));
}

// Two runs started in the same second write two logs: the name is claimed by
// creating the file, and a name taken gets a number.
void TestSetrovaExtract::logNamesNeverShared()
{
    Program("x");
    const QString folder = GetTempFolder();
    // Every name a run could pick during the next minute is taken already.
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    QStringList taken;
    // Sixty files cover every second from now to now + 59, so whichever second MakeLogFilePath
    // picks is already taken.
    for (quint32 s = now; s < now + 60; ++s) {
        QFile log(folder + QStringLiteral("Setrova_%1.log").arg(s));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("another run\n");
        taken << log.fileName();
    }
    const QString first = MakeLogFilePath();
    const QString second = MakeLogFilePath();
    QVERIFY2(!taken.contains(first), qPrintable(first));
    QVERIFY(first != second);
    // A taken name gets a number: the first call claims a name ending in "_2.log". It is created
    // empty and owner-only, and the other runs' logs keep their contents.
    QVERIFY(first.startsWith(folder + QStringLiteral("Setrova_")) && first.endsWith(QLatin1String("_2.log")));
    QCOMPARE(QFileInfo(first).size(), 0);
    QCOMPARE(QFileInfo(first).permissions() & 0x0077, QFileDevice::Permissions());
    for (const QString& name : taken) {
        QFile log(name);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), QByteArray("another run\n"));
    }
}

QTEST_MAIN(TestSetrovaExtract)
#include "tst_setrova_extract.moc"
