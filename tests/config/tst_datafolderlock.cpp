// One program a data folder: the lock file held open with a native lock, what
// it says of its holder, and every way a lock file can be found (held, left,
// damaged, replaced, in a folder that cannot be written).
#include "DataFolderLock.h"
#include "otheraccount.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

// A lock file's text naming a holder: QLockFile's lines, then the start
// (none: as an older program wrote it).
QByteArray LockText(const WorkOwner& owner, bool withStart, const QString& program = QStringLiteral("KestrumGUI"))
{
    QByteArray text = QByteArray::number(owner.process) + "\n" + program.toUtf8() + "\n" + owner.workstation.toUtf8()
                      + "\n" + owner.machine.toLatin1() + "\n" + owner.boot.toLatin1() + "\n";
    if (withStart)
        text += QByteArray::number(owner.started) + "\n";
    return text;
}

} // namespace

class DataFolderLockTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        lockPath = dir->filePath(DataFolderLock::kFileName);
    }

    // Taken, it names this program as QLockFile reads it; a second lock on
    // the folder (here in this same process) is refused, naming it; given
    // back, the file goes, and the next one takes the folder.
    void takenHeldAndGivenBack()
    {
        {
            DataFolderLock lock(dir->path());
            QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
            QVERIFY(lock.IsHeld());
            QVERIFY(DataFolderLock::HeldByThisProcess());
            struct stat mode {};
            QCOMPARE(::stat(QFile::encodeName(lockPath).constData(), &mode), 0);
            QCOMPARE(mode.st_mode & 0777, mode_t(0600));
            qint64 pid = 0;
            QString host;
            QString application;
            QVERIFY(QLockFile(lockPath).getLockInfo(&pid, &host, &application));
            QCOMPARE(pid, QCoreApplication::applicationPid());
            QCOMPARE(host, WorkOwner::ThisWorkstation());
            // Nothing staged is left beside it.
            QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{DataFolderLock::kFileName});

            DataFolderLock second(dir->path());
            QCOMPARE(second.Take(), DataFolderLock::Result::HeldHere);
            QCOMPARE(second.Holder(), WorkOwner::ThisProcess());
            QVERIFY(!second.IsHeld());
            QVERIFY(lock.LostReason().isEmpty());
            QVERIFY(DataFolderLock::Lost().isEmpty());
        }
        QVERIFY(!QFileInfo::exists(lockPath));
        QVERIFY(!DataFolderLock::HeldByThisProcess());
        DataFolderLock next(dir->path());
        QCOMPARE(next.Take(), DataFolderLock::Result::Taken);
    }

    // What stands in a lock file's place and is no plain file (a link, a
    // folder, a pipe) is never taken: each says what is wrong, and is left as
    // it was for a person to look at. A plain file whose native lock is free
    // and that names nobody (empty, as a take-over an earlier program cut
    // left it; not naming a program; larger than a lock) names nobody alive:
    // it is taken over, replaced whole by this program's.
    void damagedLockFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("problem");  // empty: taken over
        QTest::newRow("empty") << "empty" << QString();
        QTest::newRow("garbage") << "garbage" << QString();
        QTest::newRow("binary") << "binary" << QString();
        QTest::newRow("a process and no workstation") << "nohost" << QString();
        QTest::newRow("a dangling link") << "dangling" << "на его месте символическая ссылка, ведущая в никуда";
        QTest::newRow("a link to a lock file") << "link" << "на его месте символическая ссылка";
        QTest::newRow("a folder") << "folder" << "на его месте папка";
        QTest::newRow("a pipe") << "fifo" << "на его месте не обычный файл";
        QTest::newRow("huge") << "huge" << QString();
        QTest::newRow("a few bytes too many") << "long" << QString();
    }
    void damagedLockFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        const QByteArray target = QFile::encodeName(lockPath);
        if (kind == QLatin1String("empty"))
            QVERIFY(Write(lockPath, QByteArray()));
        else if (kind == QLatin1String("garbage"))
            QVERIFY(Write(lockPath, "не блокировка\nсовсем\n"));
        else if (kind == QLatin1String("binary"))
            QVERIFY(Write(lockPath, QByteArray("\x01\xff\xfe\x00\x10", 5)));
        else if (kind == QLatin1String("nohost"))
            QVERIFY(Write(lockPath, "4242\n"));
        else if (kind == QLatin1String("dangling"))
            QVERIFY(QFile::link(dir->filePath(QStringLiteral("nowhere")), lockPath));
        else if (kind == QLatin1String("link")) {
            QVERIFY(Write(dir->filePath(QStringLiteral("other")), LockText(WorkOwner::ThisProcess(), true)));
            QVERIFY(QFile::link(dir->filePath(QStringLiteral("other")), lockPath));
        } else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(lockPath));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(target.constData(), 0600), 0);
        else if (kind == QLatin1String("huge")) {
            // A gigabyte, read not at all (nothing of it is allocated either).
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(qint64(1) << 30));
        } else if (kind == QLatin1String("long"))
            QVERIFY(Write(lockPath, LockText(WorkOwner{QStringLiteral("x"), 1, 0, QString()}, false)
                                        .leftJustified(DataFolderLock::kMaxBytes + 1, ' ')));
        QFileInfo before(lockPath);
        const qint64 size = before.isFile() ? before.size() : -1;
        DataFolderLock lock(dir->path());
        if (problem.isEmpty()) {
            QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
            QVERIFY(lock.LostReason().isEmpty());
            qint64 pid = 0;
            QString host;
            QString application;
            QVERIFY(QLockFile(lockPath).getLockInfo(&pid, &host, &application));
            QCOMPARE(pid, QCoreApplication::applicationPid());
            QVERIFY(QFileInfo(lockPath).size() < DataFolderLock::kMaxBytes);
            return;
        }
        QCOMPARE(lock.Take(), DataFolderLock::Result::Damaged);
        QCOMPARE(lock.Problem(), problem);
        QVERIFY(!lock.IsHeld());
        QVERIFY(QFileInfo::exists(lockPath) || QFileInfo(lockPath).isSymLink());
        if (size >= 0)
            QCOMPARE(QFileInfo(lockPath).size(), size);
    }

    // A lock file whose native lock is free was left by a program that
    // ended: taken over, unless it names another workstation, or a program
    // of this one that still runs (its lock file was replaced under it).
    // A process that took the id of the one that ended is not it.
    void leftLockFiles_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("withStart");
        QTest::addColumn<int>("result");
        using R = DataFolderLock::Result;
        QTest::newRow("an ended process") << "ended" << true << int(R::Taken);
        QTest::newRow("an ended process, older program") << "ended" << false << int(R::Taken);
        QTest::newRow("its id taken by another process") << "reused" << true << int(R::Taken);
        QTest::newRow("its id taken, older program") << "live" << false << int(R::Taken);
        QTest::newRow("an older program that still runs") << "live-older" << false << int(R::HeldHere);
        QTest::newRow("an earlier boot") << "lastboot" << true << int(R::Taken);
        QTest::newRow("this process before it started itself anew") << "self" << true << int(R::Taken);
        QTest::newRow("a program that still runs") << "live" << true << int(R::HeldHere);
        // The workstation is the machine: another one of the same host name
        // (kiosks made from one image) is another workstation, and this one
        // under another host name is this one.
        QTest::newRow("another machine, one host name") << "elsewhere" << true << int(R::HeldElsewhere);
        QTest::newRow("this machine renamed, its program runs") << "renamed" << true << int(R::HeldHere);
        QTest::newRow("this machine renamed, its program ended") << "renamed-ended" << true << int(R::Taken);
        // A file that names no machine shows it is this one's only by this
        // very boot.
        QTest::newRow("no machine named, this boot, ended") << "nomachine-ended" << true << int(R::Taken);
        QTest::newRow("no machine named, an earlier boot") << "nomachine-lastboot" << true << int(R::HeldElsewhere);
    }
    void leftLockFiles()
    {
        QFETCH(QString, named);
        QFETCH(bool, withStart);
        QFETCH(int, result);
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        WorkOwner owner = WorkOwner::ForProcess(sleeper.processId());
        QVERIFY(owner.IsKnown());
        if (named == QLatin1String("ended") || named.endsWith(QLatin1String("-ended"))) {
            QProcess ended;
            ended.start(QStringLiteral("true"), QStringList());
            QVERIFY(ended.waitForStarted());
            owner.process = ended.processId();
            QVERIFY(ended.waitForFinished());
        } else if (named == QLatin1String("reused")) {
            owner.started -= 7;
        } else if (named == QLatin1String("lastboot")) {
            owner.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
        } else if (named == QLatin1String("self")) {
            owner = WorkOwner::ThisProcess();
        } else if (named == QLatin1String("elsewhere")) {
            owner.machine = QStringLiteral("0123456789abcdef0123456789abcdef");
        } else if (named == QLatin1String("nomachine-lastboot")) {
            owner.machine.clear();
            owner.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
        }
        if (named.startsWith(QLatin1String("renamed")))
            owner.workstation = QStringLiteral("KASSA-2");
        if (named == QLatin1String("nomachine-ended"))
            owner.machine.clear();
        // An older program's lock names no start: the program it names is
        // the one the process runs.
        const QString program = named == QLatin1String("live-older") ? owner.program : QStringLiteral("KestrumGUI");
        QVERIFY(Write(lockPath, LockText(owner, withStart, program)));
        DataFolderLock lock(dir->path());
        QCOMPARE(int(lock.Take()), result);
        if (result == int(DataFolderLock::Result::Taken)) {
            qint64 pid = 0;
            QString host;
            QString application;
            QVERIFY(QLockFile(lockPath).getLockInfo(&pid, &host, &application));
            QCOMPARE(pid, QCoreApplication::applicationPid());
        } else {
            QCOMPARE(lock.HolderProcess(), owner.process);
            QCOMPARE(lock.HolderWorkstation(), owner.workstation);
            // Left as it was.
            QCOMPARE(Read(lockPath), LockText(owner, withStart, program));
        }
        sleeper.kill();
        sleeper.waitForFinished();
    }

    // Held by another process (its native lock taken), whatever the file
    // names: refused, naming what it says.
    void heldByAnotherProcess()
    {
        const WorkOwner named{WorkOwner::ThisWorkstation(), 4242, 0, QString(), QString(), WorkOwner::ThisMachine()};
        QVERIFY(Write(lockPath, LockText(named, false)));
        QProcess holder;
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("-x"), lockPath, QStringLiteral("-c"), QStringLiteral("echo held; exec sleep 30")});
        QVERIFY(holder.waitForStarted());
        // Held once it says so.
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("held")
                                     || holder.state() != QProcess::Running,
                                 30000);
        DataFolderLock lock(dir->path());
        QCOMPARE(lock.Take(), DataFolderLock::Result::HeldHere);
        QCOMPARE(lock.HolderProcess(), 4242);
        // Even an empty file, while held, is a program's.
        QVERIFY(Write(lockPath, QByteArray()));
        QCOMPARE(lock.Take(), DataFolderLock::Result::HeldHere);
        QVERIFY(!lock.Holder().IsKnown());
        holder.kill();
        holder.waitForFinished();
    }

    // Removed or replaced while held: the lock is no longer this program's,
    // and it says how; given back then, it leaves the other file alone.
    void lostWhenRemovedOrReplaced()
    {
        auto lock = std::make_unique<DataFolderLock>(dir->path());
        QCOMPARE(lock->Take(), DataFolderLock::Result::Taken);
        QVERIFY(QFile::remove(lockPath));
        QCOMPARE(lock->LostReason(), QStringLiteral("файл блокировки %1 удален").arg(QDir::toNativeSeparators(lockPath)));
        QCOMPARE(DataFolderLock::Lost(), lock->LostReason());
        // Another program takes the folder now.
        DataFolderLock other(dir->path());
        QCOMPARE(other.Take(), DataFolderLock::Result::Taken);
        QCOMPARE(lock->LostReason(),
                 QStringLiteral("файл блокировки %1 заменен другим").arg(QDir::toNativeSeparators(lockPath)));
        QVERIFY(other.LostReason().isEmpty());
        const QByteArray others = Read(lockPath);
        lock.reset();
        QCOMPARE(Read(lockPath), others);
        QVERIFY(DataFolderLock::Lost().isEmpty());
    }

    // Written over in place while held (a program on a share whose native
    // locks do not reach this machine takes the very file): the lock is no
    // longer this program's, whatever the inode says, and given back it
    // leaves the other's file alone.
    void takenOverInPlace_data()
    {
        QTest::addColumn<QString>("written");
        QTest::newRow("another machine's program") << "other";
        QTest::newRow("emptied") << "empty";
        QTest::newRow("garbled") << "garbage";
    }
    void takenOverInPlace()
    {
        QFETCH(QString, written);
        auto lock = std::make_unique<DataFolderLock>(dir->path());
        QCOMPARE(lock->Take(), DataFolderLock::Result::Taken);
        QVERIFY(lock->LostReason().isEmpty());
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(lockPath).constData(), &before), 0);
        WorkOwner other = WorkOwner::ThisProcess();
        other.machine = QStringLiteral("0123456789abcdef0123456789abcdef");
        other.process = 4242;
        const QByteArray bytes = written == QLatin1String("other") ? LockText(other, true)
                                 : written == QLatin1String("empty") ? QByteArray()
                                                                     : QByteArray("не блокировка\n");
        // In place: the same file, rewritten.
        QVERIFY(Write(lockPath, bytes));
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(lockPath).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        const QString native = QDir::toNativeSeparators(lockPath);
        const QString expected =
            written == QLatin1String("other")
                ? QStringLiteral("файл блокировки %1 занят другой программой (рабочее место %2, процесс 4242)")
                      .arg(native, other.WorkstationText())
                : QStringLiteral("файл блокировки %1 изменен: он больше не называет эту программу").arg(native);
        QCOMPARE(lock->LostReason(), expected);
        QCOMPARE(DataFolderLock::Lost(), expected);
        QVERIFY(other.WorkstationText().contains(QStringLiteral("другой компьютер")));
        lock.reset();
        QCOMPARE(Read(lockPath), bytes);
    }

    // A program killed a moment ago whose parent has not collected it yet (a
    // watchdog restarting a kiosk at once): its native lock is free, its
    // process a zombie with its id and start: it has ended, and the folder is
    // taken over.
    void takenRightAfterAKill()
    {
        int pipe[2] = {-1, -1};
        QCOMPARE(::pipe(pipe), 0);
        const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
        const QByteArray folder = QFile::encodeName(dir->path());
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipe[1], STDOUT_FILENO);
            ::close(pipe[0]);
            ::setenv("KESTRUM_TEST_HOLD_FOLDER", folder.constData(), 1);
            const char* argv[] = {program.constData(), "holdTheFolder", "-silent", nullptr};
            ::execv(program.constData(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        QVERIFY(child > 0);
        ::close(pipe[1]);
        QByteArray said;
        char buffer[256];
        ssize_t got = 0;
        while (!said.contains("held ") && (got = ::read(pipe[0], buffer, sizeof buffer)) > 0)
            said.append(buffer, int(got));
        ::close(pipe[0]);
        QVERIFY2(said.contains("held "), said.constData());
        QCOMPARE(::kill(child, SIGKILL), 0);
        const auto state = [child]() {
            const QByteArray stat = Read(QStringLiteral("/proc/%1/stat").arg(child));
            return stat.mid(stat.lastIndexOf(')') + 2, 1);
        };
        for (int i = 0; i < 10000 && state() != "Z"; ++i)
            QThread::msleep(1);
        QCOMPARE(state(), QByteArray("Z"));
        // Its threads gone too, the system has let its native lock go (a few
        // milliseconds after the kill); it is still not collected.
        const auto nativeLockFree = [this]() {
            const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0)
                ::close(fd);
            return free;
        };
        for (int i = 0; i < 10000 && !nativeLockFree(); ++i)
            QThread::msleep(1);
        QVERIFY(nativeLockFree());
        QCOMPARE(state(), QByteArray("Z"));
        DataFolderLock lock(dir->path());
        QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
        QCOMPARE(lock.Holder().IsKnown(), false);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
    }
    // The program of takenRightAfterAKill: holds the folder and says so.
    void holdTheFolder()
    {
        const QByteArray folder = qgetenv("KESTRUM_TEST_HOLD_FOLDER");
        if (folder.isEmpty())
            QSKIP("run by takenRightAfterAKill only");
        DataFolderLock lock(QFile::decodeName(folder));
        if (lock.Take() != DataFolderLock::Result::Taken)
            QFAIL(qPrintable(lock.Problem()));
        std::printf("held %lld\n", static_cast<long long>(QCoreApplication::applicationPid()));
        std::fflush(stdout);
        for (;;)
            ::pause();
    }

    // A data folder that cannot be written is told as such, whether a lock
    // file was left in it or not. (Run as another user than root: root
    // writes everywhere.)
    void readOnlyFolder_data()
    {
        QTest::addColumn<bool>("leftLock");
        QTest::newRow("no lock file") << false;
        QTest::newRow("a lock left by a program that ended") << true;
    }
    void readOnlyFolder()
    {
        QFETCH(bool, leftLock);
        if (::geteuid() == 0) {
            // As nobody, the same case of this suite, with a temporary
            // folder of its own that it can reach and write (this run's
            // TMPDIR, HOME and working folder may be root's only).
            const QString reachable = guitest::FolderOthersReach();
            if (reachable.isEmpty())
                QSKIP("no folder here that another account can reach");
            QTemporaryDir home(reachable + QStringLiteral("/kestrum-lock-XXXXXX"));
            QVERIFY(home.isValid());
            QVERIFY(guitest::GiveToOtherAccount(home.path()));
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            guitest::RunAsOtherAccount(&probe, QCoreApplication::applicationFilePath(),
                                       {QStringLiteral("readOnlyFolder:%1").arg(QString::fromLatin1(QTest::currentDataTag()))},
                                       home.path(), QProcessEnvironment::systemEnvironment());
            probe.start();
            QVERIFY(probe.waitForStarted());
            QVERIFY(probe.waitForFinished(60000));
            const QString said = QString::fromLocal8Bit(probe.readAll());
            if (said.contains(QLatin1String("cannot execute")) || said.contains(QLatin1String("Permission denied")))
                QSKIP("the suite cannot be run as another user here");
            QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, qPrintable(said));
            QVERIFY2(said.contains(QLatin1String("PASS   : DataFolderLockTest::readOnlyFolder")), qPrintable(said));
            return;
        }
        const QString folder = dir->filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkdir(folder));
        const QString path = folder + QLatin1Char('/') + DataFolderLock::kFileName;
        if (leftLock) {
            WorkOwner gone = WorkOwner::ThisProcess();
            gone.started -= 1;
            QVERIFY(Write(path, LockText(gone, true)));
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        DataFolderLock lock(folder);
        QCOMPARE(lock.Take(), DataFolderLock::Result::ReadOnly);
        QCOMPARE(lock.Problem(), QStringLiteral("нет права записи в папку %1").arg(QDir::toNativeSeparators(folder)));
        QVERIFY(!lock.IsHeld());
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString lockPath;
};

QTEST_GUILESS_MAIN(DataFolderLockTest)
#include "tst_datafolderlock.moc"
