// The sandbox file layer: every act goes through the folder's descriptor, so a
// link planted before the walk is refused and one swapped in after the walk is
// never followed; the act then fails with its reason, and nothing outside the
// root changes. Each case runs with the kernel's beneath-resolution and with
// the walk one component at a time.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "sandboxfs.h"
#include "testsandbox.h"

namespace {

bool Write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The one swap the race hook makes: at the first act of `act` whose path (or
// new path) lies below `watch`, the folder `swap` is moved aside inside the
// root and a link to `outside` takes its place.
struct Race {
    sandboxfs::Act act = sandboxfs::Act::Remove;
    QString watch;
    QString swap;
    QString aside;
    QString outside;
    int fired = 0;
};
Race* g_race = nullptr;
// The hook is called by each thread that acts (several remove at once).
std::mutex g_hookCalls;

void SwapOnce(sandboxfs::Act act, const char* path, const char* to)
{
    const std::lock_guard<std::mutex> lock(g_hookCalls);
    Race* race = g_race;
    if (!race || race->fired || act != race->act)
        return;
    const QString p = QFile::decodeName(path);
    const QString t = QFile::decodeName(to);
    if (!p.startsWith(race->watch) && !t.startsWith(race->watch))
        return;
    ++race->fired;
    if (::rename(QFile::encodeName(race->swap).constData(), QFile::encodeName(race->aside).constData()) != 0
        || ::symlink(QFile::encodeName(race->outside).constData(), QFile::encodeName(race->swap).constData()) != 0)
        qWarning("the race could not swap %s", qPrintable(race->swap));
}

} // namespace

class TestSandboxFs : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void linkSwappedInAfterTheWalk_data();
    void linkSwappedInAfterTheWalk();
    void heldFolderProvenAfterEachAct_data();
    void heldFolderProvenAfterEachAct();
    void linkPlantedBeforeTheWalk_data();
    void linkPlantedBeforeTheWalk();
    void removeTreeRemovesLinksAsLinks_data();
    void removeTreeRemovesLinksAsLinks();
    void removeTreeRemovesTheRecordLast_data();
    void removeTreeRemovesTheRecordLast();
    void linkPutBackIsMovedAsALink();
    void heldFolderMovedBetweenActsIsTold();
    void appendRefusesAFileWithAnotherName_data();
    void appendRefusesAFileWithAnotherName();
    void specialFilesAreRefused_data();
    void specialFilesAreRefused();
    void readIsBounded();
    void overlongFileRefusedBeforeItIsRead();
    void writeRefusesAFileWithAnotherName_data();
    void writeRefusesAFileWithAnotherName();
    void replacementGivenAnotherNameIsRefused();
    void renameWithoutReplacingLeavesWhatIsThere_data();
    void renameWithoutReplacingLeavesWhatIsThere();
    void identityAndSyncs();
    void tokensAndBirthTimes();
    void pinnedRootIsWhereWalksStart();
    void manyFilesSyncedByTheirFoldersRefuseALink_data();
    void manyFilesSyncedByTheirFoldersRefuseALink();
    void folderMovedOutLosesNothingMore_data();
    void folderMovedOutLosesNothingMore();
    void removeFilesTakesOnlyWhatItIsGiven();
    void removersAreHeardOnTheirThreads();

private:
    QTemporaryDir* m_dir = nullptr;
    QString m_root;    // the sandbox root
    QString m_outside; // a folder beside it, with files named like the root's
    QMap<QString, QByteArray> m_outsideBefore;
};

using Operation = std::function<bool(const QString& root, QString* why)>;
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(sandboxfs::Act)

void TestSandboxFs::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path() + QStringLiteral("/root");
    m_outside = m_dir->path() + QStringLiteral("/outside");
    // The root: a folder with files and a tree, and a rollback-like folder.
    for (const char* name : {"/app/a.txt", "/app/b.txt", "/app/sub/c.txt", "/back/1.rbf", "/back/stage/0", "/log"})
        QVERIFY(Write(m_root + QLatin1String(name), QByteArray("root ") + name));
    // Outside: the same names with other bytes, which an act through a link would touch.
    for (const char* name : {"/a.txt", "/b.txt", "/new.txt", "/sub/c.txt", "/1.rbf", "/stage/0", "/keep"})
        QVERIFY(Write(m_outside + QLatin1String(name), QByteArray("outside ") + name));
    m_outsideBefore = TestSandbox::snapshot(m_outside);
}

void TestSandboxFs::cleanup()
{
    sandboxfs::SetRaceHook(nullptr);
    sandboxfs::UseKernelResolution(true);
    sandboxfs::SimulateFileSystem(true, true);
    g_race = nullptr;
    delete m_dir;
    m_dir = nullptr;
}

void TestSandboxFs::linkSwappedInAfterTheWalk_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<sandboxfs::Act>("act");
    QTest::addColumn<QString>("watch"); // below the root
    QTest::addColumn<QString>("swap");  // the folder replaced by a link
    QTest::addColumn<Operation>("operation");
    // Else the folder is found replaced inside a tree being removed: nothing
    // more is removed in it (where it went), the link at its name is removed
    // as a link, and the removal fails with the reason.
    QTest::addColumn<bool>("refused");
    using sandboxfs::Act;
    const QList<std::tuple<const char*, Act, QString, QString, Operation, bool>> cases = {
        {"make a folder", Act::MakeFolder, "/app/new", "/app",
         [](const QString& r, QString* why) {
             const int fd = sandboxfs::OpenFolder(r, r + "/app/new/deeper", true, why);
             return fd >= 0 && ::close(fd) == 0;
         },
         true},
        {"create a file", Act::CreateFile, "/app/new.txt", "/app",
         [](const QString& r, QString* why) {
             const int fd = sandboxfs::OpenFile(r, r + "/app/new.txt", O_WRONLY | O_CREAT, false, why);
             const bool ok = fd >= 0 && ::write(fd, "x", 1) == 1;
             if (fd >= 0)
                 ::close(fd);
             return ok;
         },
         true},
        {"replace a file", Act::ReplaceFile, "/app/a.txt", "/app",
         [](const QString& r, QString* why) { return sandboxfs::WriteFile(r, r + "/app/a.txt", "new", why); }, true},
        {"append to a file", Act::AppendToFile, "/app/a.txt", "/app",
         [](const QString& r, QString* why) { return sandboxfs::AppendFile(r, r + "/app/a.txt", "more", why); }, true},
        {"rename out of a folder", Act::Rename, "/app/a.txt", "/app",
         [](const QString& r, QString* why) { return sandboxfs::Rename(r, r + "/app/a.txt", r + "/back/2.rbf", why); },
         true},
        {"rename into a folder", Act::Rename, "/back/2.rbf", "/back",
         [](const QString& r, QString* why) { return sandboxfs::Rename(r, r + "/app/a.txt", r + "/back/2.rbf", why); },
         true},
        {"remove a file", Act::Remove, "/app/a.txt", "/app",
         [](const QString& r, QString* why) { return sandboxfs::Remove(r, r + "/app/a.txt", why); }, true},
        {"remove an empty folder", Act::RemoveFolder, "/app/sub", "/app",
         [](const QString& r, QString* why) {
             return sandboxfs::Remove(r, r + "/app/sub/c.txt", why) && sandboxfs::RemoveFolder(r, r + "/app/sub", why);
         },
         true},
        {"remove a tree: its folder", Act::Remove, "/back/1.rbf", "/back",
         [](const QString& r, QString* why) { return sandboxfs::RemoveTree(r, r + "/back", why); }, true},
        {"remove a tree: a folder in it", Act::Remove, "/back/stage/0", "/back/stage",
         [](const QString& r, QString* why) { return sandboxfs::RemoveTree(r, r + "/back", why); }, false},
        // (its files removed by several threads at once: the folder is
        // swapped at whichever goes first)
        {"remove a tree of many files: its folder", Act::Remove, "/back/", "/back",
         [](const QString& r, QString* why) {
             for (int i = 2; i < 600; ++i)
                 if (!Write(r + QStringLiteral("/back/%1.rbf").arg(i), "copy"))
                     return false;
             return sandboxfs::RemoveTree(r, r + "/back", why);
         },
         true},
    };
    for (const bool kernel : {true, false}) {
        for (const auto& [name, act, watch, swap, operation, refused] : cases) {
            QTest::addRow("%s, %s", name, kernel ? "beneath" : "per component")
                << kernel << act << watch << swap << operation << refused;
        }
    }
}

void TestSandboxFs::linkSwappedInAfterTheWalk()
{
    QFETCH(bool, kernel);
    QFETCH(sandboxfs::Act, act);
    QFETCH(QString, watch);
    QFETCH(QString, swap);
    QFETCH(Operation, operation);
    QFETCH(bool, refused);
    sandboxfs::UseKernelResolution(kernel);
    Race race{act, m_root + watch, m_root + swap, m_root + QStringLiteral("/aside"), m_outside};
    g_race = &race;
    sandboxfs::SetRaceHook(&SwapOnce);

    QString why;
    const bool done = operation(m_root, &why);
    sandboxfs::SetRaceHook(nullptr);
    QCOMPARE(race.fired, 1);
    // Nothing outside changed; the act failed with its reason and the link stands.
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    if (refused) {
        QVERIFY(!done);
        QVERIFY2(why.contains(QLatin1String("link")), qPrintable(why));
        QVERIFY(QFileInfo(m_root + swap).isSymLink());
    } else {
        QVERIFY(!done);
        QVERIFY2(why.contains(QLatin1String("was replaced during the change")), qPrintable(why));
        QVERIFY(!QFileInfo::exists(m_root + swap) && !QFileInfo(m_root + swap).isSymLink());
        QVERIFY(QFileInfo::exists(m_root + QStringLiteral("/aside/0")));
    }
}

// A folder kept open for a batch of acts is walked to once, and still proven
// at its path before and after each act: replaced by a link meanwhile (the
// folder itself or one on its way), the act is not made and fails with the
// reason, the holder lets go of it, and the next act meets the link. Below a pinned root the holder proves
// it by watching the folders on the way instead of walking after each act;
// the outcome is the same.
void TestSandboxFs::heldFolderProvenAfterEachAct_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("swapped"); // below the root: the folder replaced by a link
    for (const bool pinned : {false, true})
        for (const bool kernel : {true, false})
            for (const char* swapped : {"/app/sub", "/app"})
                QTest::addRow("%s replaced, %s, %s", swapped, kernel ? "beneath" : "per component",
                              pinned ? "pinned root" : "root by its path")
                    << kernel << pinned << QString::fromLatin1(swapped);
}

void TestSandboxFs::heldFolderProvenAfterEachAct()
{
    QFETCH(bool, kernel);
    QFETCH(bool, pinned);
    QFETCH(QString, swapped);
    sandboxfs::UseKernelResolution(kernel);
    if (pinned) {
        const int fd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        sandboxfs::PinRoot(m_root, fd);
        ::close(fd);
    }
    const auto unpin = qScopeGuard([&] {
        if (pinned)
            sandboxfs::UnpinRoot(m_root);
    });
    const QString folder = m_root + QStringLiteral("/app/sub");
    QVERIFY(Write(folder + QStringLiteral("/d.txt"), "d"));
    sandboxfs::HeldFolders held(m_root);
    QString why;
    sandboxfs::Identity id;
    QCOMPARE(sandboxfs::Identify(m_root, folder + "/c.txt", &id, &why, false, &held), 1);
    QVERIFY2(sandboxfs::Rename(m_root, folder + "/c.txt", folder + "/c2.txt", &why, false, nullptr, &held),
             qPrintable(why));
    // A change beside the way (a name in a folder on it, not the way's) is no
    // reason to refuse.
    QVERIFY(QFile::rename(m_root + QStringLiteral("/log"), m_root + QStringLiteral("/log2")));
    QVERIFY(QFile::rename(m_root + QStringLiteral("/app/a.txt"), m_root + QStringLiteral("/app/a2.txt")));
    QVERIFY2(sandboxfs::Rename(m_root, folder + "/c2.txt", folder + "/c3.txt", &why, false, nullptr, &held),
             qPrintable(why));
    QCOMPARE(held.walks(), 1);

    const QString outside = swapped == QLatin1String("/app") ? m_outside : m_outside + QStringLiteral("/sub");
    Race race{sandboxfs::Act::Remove, folder + "/d.txt", m_root + swapped, m_root + QStringLiteral("/aside"), outside};
    g_race = &race;
    sandboxfs::SetRaceHook(&SwapOnce);
    const bool removed = sandboxfs::Remove(m_root, folder + "/d.txt", &why, &held);
    sandboxfs::SetRaceHook(nullptr);
    QCOMPARE(race.fired, 1);
    QVERIFY(!removed);
    QVERIFY2(why.contains(QLatin1String("link")), qPrintable(why));

    why.clear();
    QVERIFY(!sandboxfs::Remove(m_root, folder + "/c3.txt", &why, &held));
    QVERIFY2(why.contains(QLatin1String("link")), qPrintable(why));
    QCOMPARE(held.walks(), 1);
    const QString movedFolder = m_root + QStringLiteral("/aside") + (swapped == QLatin1String("/app") ? "/sub" : "");
    QVERIFY(QFile::exists(movedFolder + QStringLiteral("/c3.txt")));
    // Proven before the act as well: nothing is removed where the folder went.
    QVERIFY(QFile::exists(movedFolder + QStringLiteral("/d.txt")));
    QVERIFY(QFileInfo(m_root + swapped).isSymLink());
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
}

void TestSandboxFs::linkPlantedBeforeTheWalk_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<QString>("link"); // below the root, made a link to outside before the act
    QTest::addColumn<Operation>("operation");
    const QList<std::tuple<const char*, QString, Operation>> cases = {
        {"folder above a new folder", "/app",
         [](const QString& r, QString* why) {
             const int fd = sandboxfs::OpenFolder(r, r + "/app/new", true, why);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"folder above a written file", "/app",
         [](const QString& r, QString* why) { return sandboxfs::WriteFile(r, r + "/app/new.txt", "new", why); }},
        {"written file itself", "/log",
         [](const QString& r, QString* why) { return sandboxfs::WriteFile(r, r + "/log", "new", why); }},
        {"appended file itself", "/log",
         [](const QString& r, QString* why) { return sandboxfs::AppendFile(r, r + "/log", "more", why); }},
        {"renamed file", "/log",
         [](const QString& r, QString* why) { return sandboxfs::Rename(r, r + "/log", r + "/back/log", why); }},
        {"rename's new folder", "/back",
         [](const QString& r, QString* why) { return sandboxfs::Rename(r, r + "/app/a.txt", r + "/back/a.txt", why); }},
        {"removed file", "/log", [](const QString& r, QString* why) { return sandboxfs::Remove(r, r + "/log", why); }},
        {"folder above a removed file", "/app",
         [](const QString& r, QString* why) { return sandboxfs::Remove(r, r + "/app/a.txt", why); }},
        {"removed tree", "/back",
         [](const QString& r, QString* why) { return sandboxfs::RemoveTree(r, r + "/back", why); }},
        {"removed empty folder", "/back",
         [](const QString& r, QString* why) { return sandboxfs::RemoveFolder(r, r + "/back", why); }},
        {"probed path", "/app",
         [](const QString& r, QString* why) { return sandboxfs::Probe(r, r + "/app/a.txt", why) >= 0; }},
    };
    for (const bool kernel : {true, false})
        for (const auto& [name, link, operation] : cases)
            QTest::addRow("%s, %s", name, kernel ? "beneath" : "per component") << kernel << link << operation;
}

void TestSandboxFs::linkPlantedBeforeTheWalk()
{
    QFETCH(bool, kernel);
    QFETCH(QString, link);
    QFETCH(Operation, operation);
    sandboxfs::UseKernelResolution(kernel);
    const QString at = m_root + link;
    QVERIFY(QFile::rename(at, m_root + QStringLiteral("/aside")));
    const QString target = QFileInfo(m_root + QStringLiteral("/aside")).isDir() ? m_outside : m_outside + "/keep";
    QVERIFY(QFile::link(target, at));
    QString why;
    QVERIFY(!operation(m_root, &why));
    QVERIFY2(why.contains(QLatin1String("is a link or lies behind one")), qPrintable(why));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    QVERIFY(QFileInfo(at).isSymLink());
}

void TestSandboxFs::removeTreeRemovesLinksAsLinks_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::newRow("beneath") << true;
    QTest::newRow("per component") << false;
}

void TestSandboxFs::removeTreeRemovesLinksAsLinks()
{
    QFETCH(bool, kernel);
    sandboxfs::UseKernelResolution(kernel);
    // Links inside the tree, to a folder and to a file outside, and one deep down.
    QVERIFY(QFile::link(m_outside, m_root + QStringLiteral("/back/to-folder")));
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep"), m_root + QStringLiteral("/back/stage/to-file")));
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/back/x/y/z")));
    QVERIFY(QFile::link(m_outside + QStringLiteral("/sub"), m_root + QStringLiteral("/back/x/y/z/to-sub")));
    QString why;
    QVERIFY2(sandboxfs::RemoveTree(m_root, m_root + QStringLiteral("/back"), &why), qPrintable(why));
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/back")));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    // Nothing there is no failure.
    QVERIFY(sandboxfs::RemoveTree(m_root, m_root + QStringLiteral("/back"), &why));
    QVERIFY(sandboxfs::RemoveTree(m_root, m_root + QStringLiteral("/none/at/all"), &why));
}

namespace {
QStringList g_removed;
void RecordRemoval(sandboxfs::Act act, const char* path, const char*)
{
    const std::lock_guard<std::mutex> lock(g_hookCalls);
    if (act == sandboxfs::Act::Remove || act == sandboxfs::Act::RemoveFolder)
        g_removed << QFile::decodeName(path);
}
} // namespace

// A folder removed with a record that must outlive what it names: the record
// goes after every other entry (files, links, folders with their contents),
// then the folder.
void TestSandboxFs::removeTreeRemovesTheRecordLast_data()
{
    QTest::addColumn<int>("copies");
    QTest::newRow("a few copies, one at a time") << 38;
    QTest::newRow("many copies, removed by several threads at once") << 1000;
}

void TestSandboxFs::removeTreeRemovesTheRecordLast()
{
    QFETCH(int, copies);
    const QString back = m_root + QStringLiteral("/back");
    for (int i = 2; i < 2 + copies; ++i)
        QVERIFY(Write(back + QStringLiteral("/%1.rbf").arg(i), "copy"));
    QVERIFY(Write(back + QStringLiteral("/journal"), "record"));
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep"), back + QStringLiteral("/zz-link")));
    g_removed.clear();
    sandboxfs::SetRaceHook(&RecordRemoval);
    QString why;
    const bool removed = sandboxfs::RemoveTree(m_root, back, &why, "journal");
    sandboxfs::SetRaceHook(nullptr);
    QVERIFY2(removed, qPrintable(why));
    QVERIFY(!QFileInfo::exists(back));
    QCOMPARE(g_removed.size(), copies + 1 /* 1.rbf */ + 2 /* stage/0, stage */ + 1 /* link */ + 1 /* journal */ + 1);
    QCOMPARE(g_removed.removeDuplicates(), 0); // each act's hook called once
    QCOMPARE(g_removed.at(g_removed.size() - 2), back + QStringLiteral("/journal"));
    QCOMPARE(g_removed.last(), back);
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
}

// A link a rename moved where its caller planned a file goes back as a link
// when asked (its name moves; what it leads to is not touched); otherwise a
// link is never moved.
void TestSandboxFs::linkPutBackIsMovedAsALink()
{
    const QString link = m_root + QStringLiteral("/app/placed.dll");
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep"), link));
    QString why;
    QVERIFY(!sandboxfs::Rename(m_root, link, m_root + QStringLiteral("/back/1.dll"), &why, false));
    QVERIFY2(why.contains(QLatin1String("is a link or lies behind one")), qPrintable(why));
    QVERIFY2(sandboxfs::Rename(m_root, link, m_root + QStringLiteral("/back/1.dll"), &why, false, nullptr, nullptr, true),
             qPrintable(why));
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(m_root + QStringLiteral("/back/1.dll")).symLinkTarget(), m_outside + QStringLiteral("/keep"));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);

    // A caller told what arrived (nothing replaced) hears of a link as what
    // arrived: moved as a link, what it leads to untouched; one that would
    // replace is refused first.
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep"), link));
    QVERIFY(QFile::copy(m_root + QStringLiteral("/app/a.txt"), m_root + QStringLiteral("/back/3.dll")));
    sandboxfs::Identity arrived;
    QVERIFY(!sandboxfs::Rename(m_root, link, m_root + QStringLiteral("/back/3.dll"), &why, true, &arrived));
    QVERIFY2(why.contains(QLatin1String("is a link or lies behind one")), qPrintable(why));
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY2(sandboxfs::Rename(m_root, link, m_root + QStringLiteral("/back/2.dll"), &why, false, &arrived),
             qPrintable(why));
    QVERIFY(!arrived.regular);
    QVERIFY(arrived.inode != 0);
    QCOMPARE(QFileInfo(m_root + QStringLiteral("/back/2.dll")).symLinkTarget(), m_outside + QStringLiteral("/keep"));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    // Nothing at the name: told by the name that is missing.
    QVERIFY(!sandboxfs::Rename(m_root, link, m_root + QStringLiteral("/back/4.dll"), &why, false, &arrived));
    QVERIFY2(why.contains(link), qPrintable(why));
}

// A folder on the way to the folders a holder keeps, moved by another program
// between two of its acts (no hook runs: nothing tells the holder but its
// watches), is told by the next act, and nothing is made in the folder that
// stands at the path now.
void TestSandboxFs::heldFolderMovedBetweenActsIsTold()
{
    const int fd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    sandboxfs::PinRoot(m_root, fd);
    ::close(fd);
    const auto unpin = qScopeGuard([&] { sandboxfs::UnpinRoot(m_root); });
    const QString folder = m_root + QStringLiteral("/app/sub");
    QVERIFY(Write(folder + QStringLiteral("/d.txt"), "d"));
    sandboxfs::HeldFolders held(m_root);
    QString why;
    QVERIFY2(sandboxfs::Rename(m_root, folder + "/c.txt", folder + "/c2.txt", &why, false, nullptr, &held),
             qPrintable(why));
    QVERIFY2(sandboxfs::Rename(m_root, folder + "/c2.txt", folder + "/c3.txt", &why, false, nullptr, &held),
             qPrintable(why));
    QVERIFY(QDir().rename(m_root + QStringLiteral("/app"), m_root + QStringLiteral("/aside")));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(!sandboxfs::Rename(m_root, folder + "/c3.txt", folder + "/c4.txt", &why, false, nullptr, &held));
    QVERIFY2(!why.isEmpty(), "refused without a reason");
    QVERIFY(QDir(folder).isEmpty());
    // The holder let go of the folder moved away: the next act walks to the
    // one at the path now (which holds no such file).
    QVERIFY2(sandboxfs::Remove(m_root, folder + "/d.txt", &why, &held), qPrintable(why));
    QVERIFY(QFileInfo::exists(m_root + QStringLiteral("/aside/sub/d.txt")));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
}

void TestSandboxFs::appendRefusesAFileWithAnotherName_data()
{
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("plain file") << false;
    QTest::newRow("hard link to a file outside") << true;
}

void TestSandboxFs::appendRefusesAFileWithAnotherName()
{
    QFETCH(bool, hardLink);
    const QString log = m_root + QStringLiteral("/log");
    if (hardLink) {
        QVERIFY(QFile::remove(log));
        QCOMPARE(::link(QFile::encodeName(m_outside + QStringLiteral("/keep")).constData(),
                        QFile::encodeName(log).constData()),
                 0);
    }
    QString why;
    errno = 0;
    QCOMPARE(sandboxfs::AppendFile(m_root, log, "line\n", &why), !hardLink);
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    if (hardLink) {
        QCOMPARE(errno, EMLINK);
        QVERIFY2(why.contains(QLatin1String("another name")), qPrintable(why));
    } else {
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("root /logline\n"));
    }
    // A new file is made and appended to.
    QVERIFY(sandboxfs::AppendFile(m_root, m_root + QStringLiteral("/new/record"), "one\n", &why));
    QVERIFY(sandboxfs::AppendFile(m_root, m_root + QStringLiteral("/new/record"), "two\n", &why));
    QFile record(m_root + QStringLiteral("/new/record"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll(), QByteArray("one\ntwo\n"));
}

// Only regular files are opened, read or appended to: a FIFO (with no one at
// its other end), a character device, a socket or a link is refused with what
// it is, and nothing waits on it (the alarm is a watchdog that ends a run
// that would wait for ever, not a measure).
void TestSandboxFs::specialFilesAreRefused_data()
{
    QTest::addColumn<QString>("act");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("kernel");
    for (const bool kernel : {true, false})
        for (const char* act : {"read", "open to read", "open to write", "append"})
            for (const char* kind : {"fifo", "device", "socket", "link"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2%3").arg(QLatin1String(act), QLatin1String(kind),
                                                                        kernel ? QString() : QStringLiteral(", walk"))))
                    << QString::fromLatin1(act) << QString::fromLatin1(kind) << kernel;
}

void TestSandboxFs::specialFilesAreRefused()
{
    QFETCH(QString, act);
    QFETCH(QString, kind);
    QFETCH(bool, kernel);
    if (!sandboxfs::UseKernelResolution(kernel) && kernel)
        QSKIP("the kernel has no beneath-resolution");
    const QString path = m_root + QStringLiteral("/app/special");
    const QByteArray p = QFile::encodeName(path);
    const QMap<QString, QString> says = {
        {QStringLiteral("fifo"), QStringLiteral("is a named pipe (FIFO), not a regular file")},
        {QStringLiteral("device"), QStringLiteral("is a character device, not a regular file")},
        {QStringLiteral("socket"), QStringLiteral("is a socket, not a regular file")},
        {QStringLiteral("link"), QStringLiteral("is a link or lies behind one")},
    };
    const QString said = says.value(kind);
    QString cannot;
    if (!TestSandbox::makeSpecial(kind, path, &cannot))
        QSKIP(qPrintable(cannot));
    QString why;
    ::alarm(60);
    bool refused = false;
    if (act == QLatin1String("read")) {
        QByteArray bytes;
        refused = sandboxfs::ReadFile(m_root, path, 1 << 20, &bytes, &why) == -1 && bytes.isEmpty();
    } else if (act == QLatin1String("append")) {
        refused = !sandboxfs::AppendFile(m_root, path, "line\n", &why);
    } else {
        const int fd = sandboxfs::OpenFile(m_root, path,
                                           act == QLatin1String("open to read") ? O_RDONLY : O_WRONLY | O_CREAT, false,
                                           &why);
        refused = fd < 0;
        if (fd >= 0)
            ::close(fd);
    }
    ::alarm(0);
    sandboxfs::UseKernelResolution(true);
    QVERIFY(refused);
    QVERIFY2(why.contains(said), qPrintable(why));
    QVERIFY2(why.contains(path), qPrintable(why));
    // The special file is left as it was.
    struct stat st;
    QCOMPARE(::lstat(p.constData(), &st), 0);
    QVERIFY(!S_ISREG(st.st_mode));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
}

// A read stops at its bound: a file longer than it is refused, not cut.
void TestSandboxFs::readIsBounded()
{
    const QString path = m_root + QStringLiteral("/app/record");
    QVERIFY(Write(path, QByteArray(100000, 'r')));
    QByteArray bytes;
    QString why;
    QCOMPARE(sandboxfs::ReadFile(m_root, path, 99999, &bytes, &why), -1);
    QVERIFY(bytes.isEmpty());
    QVERIFY2(why.contains(QLatin1String("longer than 99999 bytes")), qPrintable(why));
    QCOMPARE(sandboxfs::ReadFile(m_root, path, 100000, &bytes, &why), 1);
    QCOMPARE(bytes, QByteArray(100000, 'r'));
    QCOMPARE(sandboxfs::ReadFile(m_root, m_root + QStringLiteral("/app/none"), 10, &bytes, &why), 0);
    QVERIFY(bytes.isEmpty());
}

namespace {
// Bytes this process has read through read(2) and the like so far.
qint64 bytesReadSoFar()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}
} // namespace

// A file longer than the bound is refused by its size: not a byte of it is
// read (a sparse file of gigabytes costs nothing).
void TestSandboxFs::overlongFileRefusedBeforeItIsRead()
{
    const QString path = m_root + QStringLiteral("/app/sparse");
    QFile sparse(path);
    QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(qint64(4) << 30));
    sparse.close();
    const qint64 before = bytesReadSoFar();
    if (before < 0)
        QSKIP("no /proc/self/io");
    QByteArray bytes;
    QString why;
    QCOMPARE(sandboxfs::ReadFile(m_root, path, 1 << 20, &bytes, &why), -1);
    const qint64 read = bytesReadSoFar() - before;
    QVERIFY(bytes.isEmpty());
    QVERIFY2(why.contains(QLatin1String("longer than 1048576 bytes")), qPrintable(why));
    QVERIFY2(read < 65536, qPrintable(QString::number(read)));
}

void TestSandboxFs::writeRefusesAFileWithAnotherName_data()
{
    QTest::addColumn<int>("flags");
    QTest::newRow("opened to be written") << int(O_WRONLY);
    QTest::newRow("opened to be truncated") << int(O_WRONLY | O_TRUNC);
    QTest::newRow("opened to be made or written") << int(O_RDWR | O_CREAT);
}

// A file below the root that is a second name of a file outside it (a hard
// link) is refused when it is opened to be written, before a byte changes (a
// truncation included); opened to be read it is read.
void TestSandboxFs::writeRefusesAFileWithAnotherName()
{
    QFETCH(int, flags);
    const QString log = m_root + QStringLiteral("/log");
    QVERIFY(QFile::remove(log));
    QCOMPARE(::link(QFile::encodeName(m_outside + QStringLiteral("/keep")).constData(), QFile::encodeName(log).constData()),
             0);
    QString why;
    errno = 0;
    QCOMPARE(sandboxfs::OpenFile(m_root, log, flags, false, &why), -1);
    QCOMPARE(errno, EMLINK);
    QVERIFY2(why.contains(QLatin1String("has another name (a hard link)")), qPrintable(why));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    const int fd = sandboxfs::OpenFile(m_root, log, O_RDONLY, false, &why);
    QVERIFY2(fd >= 0, qPrintable(why));
    ::close(fd);
}

// The new file a replacement writes is given another name while it is
// written (before its sync): it is refused, and the file it was to replace
// keeps its bytes.
void TestSandboxFs::replacementGivenAnotherNameIsRefused()
{
    static QString shared;
    shared = m_outside + QStringLiteral("/shared");
    sandboxfs::SetRaceHook([](sandboxfs::Act act, const char *path, const char *) {
        if (act == sandboxfs::Act::SyncFile)
            ::link(path, QFile::encodeName(shared).constData());
    });
    QString why;
    QVERIFY(!sandboxfs::WriteFile(m_root, m_root + QStringLiteral("/app/a.txt"), "new bytes", &why));
    sandboxfs::SetRaceHook(nullptr);
    QVERIFY2(why.contains(QLatin1String("has another name")), qPrintable(why));
    QFile file(m_root + QStringLiteral("/app/a.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("root /app/a.txt"));
    QCOMPARE(QDir(m_root + QStringLiteral("/app")).entryList(QDir::Files | QDir::Hidden),
             QStringList({QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
}

void TestSandboxFs::renameWithoutReplacingLeavesWhatIsThere_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::newRow("beneath") << true;
    QTest::newRow("per component") << false;
}

// A rename that may not replace leaves what stands at the new name and says
// so; to a free name it renames.
void TestSandboxFs::renameWithoutReplacingLeavesWhatIsThere()
{
    QFETCH(bool, kernel);
    sandboxfs::UseKernelResolution(kernel);
    QString why;
    QVERIFY(!sandboxfs::Rename(m_root, m_root + QStringLiteral("/app/a.txt"), m_root + QStringLiteral("/app/b.txt"),
                               &why, false));
    QVERIFY2(why.contains(QLatin1String("is there already")), qPrintable(why));
    QMap<QString, QByteArray> root = TestSandbox::snapshot(m_root);
    QCOMPARE(root.value(QStringLiteral("/app/a.txt")), QByteArray("root /app/a.txt"));
    QCOMPARE(root.value(QStringLiteral("/app/b.txt")), QByteArray("root /app/b.txt"));
    QVERIFY2(sandboxfs::Rename(m_root, m_root + QStringLiteral("/app/a.txt"), m_root + QStringLiteral("/back/2.rbf"),
                               &why, false),
             qPrintable(why));
    root = TestSandbox::snapshot(m_root);
    QVERIFY(!root.contains(QStringLiteral("/app/a.txt")));
    QCOMPARE(root.value(QStringLiteral("/back/2.rbf")), QByteArray("root /app/a.txt"));
}

// A file's identity stays with it through a rename and tells it from a copy
// of it; a sync of a folder that is not there is no failure, one behind a
// link is refused.
void TestSandboxFs::identityAndSyncs()
{
    sandboxfs::Identity before, after, copy;
    QString why;
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/app/a.txt"), &before, &why), 1);
    QVERIFY(sandboxfs::Rename(m_root, m_root + QStringLiteral("/app/a.txt"), m_root + QStringLiteral("/back/2.rbf"),
                              &why));
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/back/2.rbf"), &after, &why), 1);
    QVERIFY(QFile::copy(m_root + QStringLiteral("/back/2.rbf"), m_root + QStringLiteral("/app/a.txt")));
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/app/a.txt"), &copy, &why), 1);
    QCOMPARE(after.inode, before.inode);
    QCOMPARE(after.born, before.born);
    QCOMPARE(after.size, qint64(15));
    QCOMPARE(after.links, qint64(1));
    QVERIFY(after.regular);
    QVERIFY(copy.inode != before.inode);
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/app/none"), &copy, &why), 0);

    QVERIFY(sandboxfs::SyncFolder(m_root, m_root + QStringLiteral("/app"), &why));
    QVERIFY(sandboxfs::SyncFolder(m_root, m_root + QStringLiteral("/none/at/all"), &why));
    QVERIFY(sandboxfs::SyncFile(m_root, m_root + QStringLiteral("/app/b.txt"), &why));
    QVERIFY(QFile::rename(m_root + QStringLiteral("/app"), m_root + QStringLiteral("/aside")));
    QVERIFY(QFile::link(m_outside, m_root + QStringLiteral("/app")));
    QVERIFY(!sandboxfs::SyncFolder(m_root, m_root + QStringLiteral("/app"), &why));
    QVERIFY2(why.contains(QLatin1String("is a link or lies behind one")), qPrintable(why));
    QVERIFY(!sandboxfs::SyncFile(m_root, m_root + QStringLiteral("/app/b.txt"), &why));
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/app/b.txt"), &copy, &why), -1);
}

// A token stored with a file goes with it through a rename and is read back
// with its identity; a copy carries none. The identity a rename gives is the
// file's. A file system simulated without birth times or tokens gives 0 and
// keeps none.
void TestSandboxFs::tokensAndBirthTimes()
{
    QString why;
    const QString a = m_root + QStringLiteral("/app/a.txt");
    const QByteArray token = "0123456789abcdef0123456789abcdef";
    {
        const int fd = sandboxfs::OpenFile(m_root, a, O_RDONLY, false, &why);
        QVERIFY2(fd >= 0, qPrintable(why));
        const int stored = sandboxfs::SetToken(fd, token);
        ::close(fd);
        if (stored == 0)
            QSKIP("this file system keeps no extended attributes");
        QCOMPARE(stored, 1);
    }
    sandboxfs::Identity before, arrived, read, copy;
    QCOMPARE(sandboxfs::Identify(m_root, a, &before, &why, true), 1);
    QCOMPARE(before.token, token);
    QVERIFY(sandboxfs::Rename(m_root, a, m_root + QStringLiteral("/back/2.rbf"), &why, false, &arrived));
    QCOMPARE(arrived.inode, before.inode);
    QCOMPARE(arrived.born, before.born);
    QCOMPARE(arrived.links, qint64(1));
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/back/2.rbf"), &read, &why, true), 1);
    QCOMPARE(read.token, token);
    QVERIFY(QFile::copy(m_root + QStringLiteral("/back/2.rbf"), a));
    QCOMPARE(sandboxfs::Identify(m_root, a, &copy, &why, true), 1);
    QVERIFY(copy.token.isEmpty());
    // A token is read only when asked for.
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/back/2.rbf"), &read, &why), 1);
    QVERIFY(read.token.isEmpty());

    sandboxfs::SimulateFileSystem(false, false);
    QCOMPARE(sandboxfs::Identify(m_root, m_root + QStringLiteral("/back/2.rbf"), &read, &why, true), 1);
    QCOMPARE(read.born, qint64(0));
    QVERIFY(read.token.isEmpty());
    const int fd = sandboxfs::OpenFile(m_root, a, O_RDONLY, false, &why);
    QVERIFY(fd >= 0);
    QCOMPARE(sandboxfs::SetToken(fd, token), 0);
    ::close(fd);
    QVERIFY(!sandboxfs::WriteFile(m_root, m_root + QStringLiteral("/app/tokened"), "bytes", &why, token));
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/app/tokened")));
}

// While a holder pins the root, walks start at the folder it pinned: the
// root's path replaced meanwhile by a link to a folder outside leads no act
// there. Unpinned, the root's path is taken as given again (it is trusted).
void TestSandboxFs::pinnedRootIsWhereWalksStart()
{
    const int fd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    sandboxfs::PinRoot(m_root, fd);
    ::close(fd);
    QVERIFY(QFile::rename(m_root, m_root + QStringLiteral(".pinned")));
    QVERIFY(QFile::link(m_outside, m_root));
    QString why;
    QVERIFY2(sandboxfs::WriteFile(m_root, m_root + QStringLiteral("/app/new.txt"), "new", &why), qPrintable(why));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    QFile written(m_root + QStringLiteral(".pinned/app/new.txt"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("new"));
    sandboxfs::UnpinRoot(m_root);
    QVERIFY(sandboxfs::WriteFile(m_root, m_root + QStringLiteral("/app/new.txt"), "through the path", &why));
    QCOMPARE(TestSandbox::snapshot(m_outside).value(QStringLiteral("/app/new.txt")), QByteArray("through the path"));
    QVERIFY(QDir(m_outside + QStringLiteral("/app")).removeRecursively());
    QVERIFY(QFile::remove(m_root));
    QVERIFY(QFile::rename(m_root + QStringLiteral(".pinned"), m_root));
}

// Many files synced at once are looked at in their folders: each must be a
// regular file, and a link among them refuses the sync. In the background,
// the looks and the hook's calls are made before the call returns (a
// refusal then makes no sync at all), and the sync itself is waited for.
void TestSandboxFs::manyFilesSyncedByTheirFoldersRefuseALink_data()
{
    QTest::addColumn<bool>("background");
    QTest::newRow("at once") << false;
    QTest::newRow("in the background") << true;
}

namespace {
int g_syncsTold = 0;
}

void TestSandboxFs::manyFilesSyncedByTheirFoldersRefuseALink()
{
    QFETCH(bool, background);
    QStringList files;
    for (int i = 0; i < 40; ++i) {
        files << m_root + QStringLiteral("/back/stage/many%1").arg(i);
        QVERIFY(Write(files.last(), QByteArray::number(i)));
    }
    sandboxfs::SetRaceHook([](sandboxfs::Act act, const char *, const char *) {
        if (act == sandboxfs::Act::SyncFile)
            ++g_syncsTold;
    });
    const auto sync = [&](QString *why) {
        g_syncsTold = 0;
        if (!background)
            return sandboxfs::SyncMany(m_root, files, sandboxfs::Act::SyncFile, why);
        const std::unique_ptr<sandboxfs::BackgroundSync> pending =
            sandboxfs::SyncManyInBackground(m_root, files, sandboxfs::Act::SyncFile, why);
        if (!pending)
            return false;
        const int told = g_syncsTold;
        return told == files.size() && pending->wait(why);
    };
    QString why;
    QVERIFY2(sync(&why), qPrintable(why));
    QCOMPARE(g_syncsTold, files.size());
    QVERIFY(QFile::remove(files[20]));
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep"), files[20]));
    QVERIFY(!sync(&why));
    QVERIFY2(why.contains(QLatin1String("is a link or lies behind one")), qPrintable(why));
    QVERIFY(QFile::remove(files[20]));
    QVERIFY(!sync(&why));
    sandboxfs::SetRaceHook(nullptr);
}

namespace {
// The folder `watch` is moved out of the root, to `to`, before the act
// numbered `at` of `act` in it (counted from 1) is made.
struct MoveOut {
    sandboxfs::Act act = sandboxfs::Act::Remove;
    QString watch;
    QString to;
    int at = 0;
    int seen = 0;
    bool moved = false;
};
MoveOut* g_moveOut = nullptr;
void MoveOutAt(sandboxfs::Act act, const char* path, const char*)
{
    const std::lock_guard<std::mutex> lock(g_hookCalls);
    MoveOut* m = g_moveOut;
    if (!m || m->moved || act != m->act || !QFile::decodeName(path).startsWith(m->watch + QLatin1Char('/')))
        return;
    if (++m->seen == m->at)
        m->moved = ::rename(QFile::encodeName(m->watch).constData(), QFile::encodeName(m->to).constData()) == 0;
}
} // namespace

// A folder moved out of the root while its files are removed, or made, one
// after another through a descriptor held since the first: each act proves
// the folder still at its path before it is made, so the moved folder loses
// (or gains) nothing after the move, but what the removers (several at once)
// had proven just before it. Below a pinned root, as the engine's runs act.
void TestSandboxFs::folderMovedOutLosesNothingMore_data()
{
    QTest::addColumn<QString>("acts");
    QTest::addColumn<bool>("pinned");
    for (const bool pinned : {true, false})
        for (const char* acts : {"remove a tree", "remove files", "make files in a held folder"})
            QTest::addRow("%s, %s", acts, pinned ? "pinned root" : "root by its path") << QString::fromLatin1(acts)
                                                                                      << pinned;
}

void TestSandboxFs::folderMovedOutLosesNothingMore()
{
    QFETCH(QString, acts);
    QFETCH(bool, pinned);
    if (pinned) {
        const int fd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        sandboxfs::PinRoot(m_root, fd);
        ::close(fd);
    }
    const auto unpin = qScopeGuard([&] {
        if (pinned)
            sandboxfs::UnpinRoot(m_root);
    });
    const QString back = m_root + QStringLiteral("/back");
    const QString moved = m_dir->path() + QStringLiteral("/moved");
    constexpr int kFiles = 600;
    constexpr int kAt = 100;
    QList<QByteArray> names;
    for (int i = 2; i < 2 + kFiles; ++i) {
        names << QByteArray::number(i) + ".rbf";
        if (acts != QLatin1String("make files in a held folder"))
            QVERIFY(Write(back + QLatin1Char('/') + QFile::decodeName(names.last()), "copy"));
    }
    const int before = int(TestSandbox::snapshot(back).size());
    const bool making = acts == QLatin1String("make files in a held folder");
    MoveOut move{making ? sandboxfs::Act::CreateFile : sandboxfs::Act::Remove, back, moved, kAt};
    g_moveOut = &move;
    sandboxfs::SetRaceHook(&MoveOutAt);
    QString why;
    bool done = true;
    int made = 0;
    if (acts == QLatin1String("remove a tree")) {
        done = sandboxfs::RemoveTree(m_root, back, &why);
    } else if (acts == QLatin1String("remove files")) {
        done = sandboxfs::RemoveFiles(m_root, back, names, [](qsizetype, const sandboxfs::Identity&) { return true; },
                                      false, nullptr, &why);
    } else {
        sandboxfs::HeldFolders held(m_root);
        for (const QByteArray& name : std::as_const(names)) {
            QString reason;
            const int fd = sandboxfs::OpenFile(m_root, back + QLatin1Char('/') + QFile::decodeName(name),
                                               O_WRONLY | O_CREAT | O_EXCL, false, &reason, &held);
            if (fd < 0) {
                if (why.isEmpty())
                    why = reason;
                done = false;
                continue;
            }
            ::close(fd);
            ++made;
        }
    }
    sandboxfs::SetRaceHook(nullptr);
    g_moveOut = nullptr;
    QVERIFY(move.moved);
    QVERIFY(!done);
    QVERIFY2(why.contains(QLatin1String("was replaced during the change")) || why.contains(QLatin1String("link")),
             qPrintable(why));
    const QMap<QString, QByteArray> left = TestSandbox::snapshot(moved);
    if (making) {
        // The files made before the move, and none after it.
        QCOMPARE(made, kAt - 1);
        QCOMPARE(int(left.size()), before + kAt - 1);
    } else {
        // What was proven before the move may be removed as it is made (one
        // act in flight on each remover); nothing after.
        QVERIFY2(int(left.size()) >= before - (kAt - 1) - 8,
                 qPrintable(QStringLiteral("%1 of %2 left").arg(left.size()).arg(before)));
    }
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
}

// The files given are removed when they are regular files the caller takes
// for its own by their identity (and token); a folder, a link or a file it
// does not take at one of the names is left, and said to be.
void TestSandboxFs::removeFilesTakesOnlyWhatItIsGiven()
{
    const QString back = m_root + QStringLiteral("/back");
    QVERIFY(Write(back + QStringLiteral("/mine"), "mine"));
    QVERIFY(Write(back + QStringLiteral("/not-mine"), "someone's"));
    QVERIFY(Write(back + QStringLiteral("/folder/inside"), "someone's tree"));
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep"), back + QStringLiteral("/link")));
    QVERIFY(Write(back + QStringLiteral("/tokened"), "made by the run"));
    {
        const int fd = ::open(QFile::encodeName(back + QStringLiteral("/tokened")).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const int set = sandboxfs::SetToken(fd, "the run's token");
        ::close(fd);
        if (set == 0)
            QSKIP("the file system keeps no tokens");
        QCOMPARE(set, 1);
    }
    sandboxfs::Identity mine;
    QString why;
    QCOMPARE(sandboxfs::Identify(m_root, back + QStringLiteral("/mine"), &mine, &why), 1);
    const QList<QByteArray> names = {"mine", "not-mine", "folder", "link", "tokened", "missing"};
    QList<QByteArray> left;
    QVERIFY2(sandboxfs::RemoveFiles(
                 m_root, back, names,
                 [&](qsizetype i, const sandboxfs::Identity& id) {
                     return (names[i] == "mine" && id.inode == mine.inode) || id.token == "the run's token";
                 },
                 true, &left, &why),
             qPrintable(why));
    QCOMPARE(left, (QList<QByteArray>{"not-mine", "folder", "link"}));
    QVERIFY(!QFileInfo::exists(back + QStringLiteral("/mine")));
    QVERIFY(!QFileInfo::exists(back + QStringLiteral("/tokened")));
    QVERIFY(QFileInfo::exists(back + QStringLiteral("/not-mine")));
    QVERIFY(QFileInfo::exists(back + QStringLiteral("/folder/inside")));
    QVERIFY(QFileInfo(back + QStringLiteral("/link")).isSymLink());
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
    // A folder that is not there is no failure; one behind a link is refused.
    QVERIFY(sandboxfs::RemoveFiles(m_root, m_root + QStringLiteral("/none"), names,
                                   [](qsizetype, const sandboxfs::Identity&) { return true; }, false, &left, &why));
    QVERIFY(QFile::link(m_outside, m_root + QStringLiteral("/linked")));
    QVERIFY(!sandboxfs::RemoveFiles(m_root, m_root + QStringLiteral("/linked"), {"keep"},
                                    [](qsizetype, const sandboxfs::Identity&) { return true; }, false, &left, &why));
    QVERIFY2(why.contains(QLatin1String("link")), qPrintable(why));
    QCOMPARE(TestSandbox::snapshot(m_outside), m_outsideBefore);
}

namespace {
std::set<std::thread::id> g_removerThreads;
int g_removalsHeard = 0;
std::atomic<int> g_inFlight{0};
int g_mostInFlight = 0;
void HearRemover(sandboxfs::Act act, const char*, const char*)
{
    if (act != sandboxfs::Act::Remove)
        return;
    const int now = ++g_inFlight;
    {
        const std::lock_guard<std::mutex> lock(g_hookCalls);
        g_removerThreads.insert(std::this_thread::get_id());
        ++g_removalsHeard;
        g_mostInFlight = std::max(g_mostInFlight, now);
    }
    // A moment for the other removers to take theirs.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --g_inFlight;
}
} // namespace

// With a hook set, hundreds of files are still removed by several threads at
// once, as without it: the hook hears each act on the thread that makes it,
// several of them at the same time.
void TestSandboxFs::removersAreHeardOnTheirThreads()
{
    const QString back = m_root + QStringLiteral("/back");
    QList<QByteArray> names;
    for (int i = 2; i < 602; ++i) {
        names << QByteArray::number(i) + ".rbf";
        QVERIFY(Write(back + QLatin1Char('/') + QFile::decodeName(names.last()), "copy"));
    }
    for (const bool tree : {true, false}) {
        if (!tree)
            for (const QByteArray& name : std::as_const(names))
                QVERIFY(Write(back + QLatin1Char('/') + QFile::decodeName(name), "copy"));
        g_removerThreads.clear();
        g_removalsHeard = 0;
        g_mostInFlight = 0;
        sandboxfs::SetRaceHook(&HearRemover);
        QString why;
        const bool removed = tree ? sandboxfs::RemoveTree(m_root, back, &why)
                                  : sandboxfs::RemoveFiles(m_root, back, names,
                                                           [](qsizetype, const sandboxfs::Identity&) { return true; },
                                                           false, nullptr, &why);
        sandboxfs::SetRaceHook(nullptr);
        QVERIFY2(removed, qPrintable(why));
        QVERIFY(g_removalsHeard >= names.size());
        QVERIFY2(g_removerThreads.size() > 1, qPrintable(QString::number(g_removerThreads.size())));
        QVERIFY2(g_mostInFlight > 1, qPrintable(QString::number(g_mostInFlight)));
    }
}

QTEST_GUILESS_MAIN(TestSandboxFs)
#include "tst_sandboxfs.moc"
