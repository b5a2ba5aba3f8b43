// ExecuteAction of the engine stand-in: install, repair, modify, remove and
// update inside a temporary sandbox, all or nothing, with the message stream
// the installer's handler reads.
#include "msitestutil.h"
#include "processmemory.h"
#include "runsupport.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsisandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace winmsi_error;

Q_DECLARE_METATYPE(TestPackage)

namespace {
const QString installDir = QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\");
const QString startMenu = QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kestrum Scanner\\");
const QString desktop = QStringLiteral("C:\\Users\\Public\\Desktop\\");

QString typeName(UINT type)
{
    static const char *const names[] = {"FATALEXIT", "ERROR", "WARNING", "USER", "INFO", "FILESINUSE",
                                        "RESOLVESOURCE", "OUTOFDISKSPACE", "ACTIONSTART", "ACTIONDATA",
                                        "PROGRESS", "COMMONDATA"};
    const UINT t = type >> 24;
    return t < 12 ? QLatin1String(names[t]) : QString::number(t);
}

// One swap made by the engine's sandbox hook: at the first act of its kind
// whose path (or new path) lies below `watch`, the folder `swap` (below the
// root; "<rollback>" for the run's rollback folder) is moved aside inside the
// root and a link to `outside` takes its place.
struct EngineRace {
    int act = 0;
    QString root, watch, swap, outside;
    QString swapped; // the folder replaced
};
EngineRace *engineRace = nullptr;

std::mutex swapCalls;
void swapOnce(int act, const char *path, const char *to)
{
    const std::lock_guard<std::mutex> lock(swapCalls); // called by each thread that acts
    EngineRace *race = engineRace;
    if (!race || !race->swapped.isEmpty() || act != race->act)
        return;
    const QString p = QString::fromUtf8(path), t = QString::fromUtf8(to);
    const QString watch = race->root + QLatin1Char('/') + race->watch;
    if (!p.startsWith(watch) && !t.startsWith(watch))
        return;
    QString folder = race->root + QLatin1Char('/') + race->swap;
    if (race->swap == QLatin1String("<rollback>")) {
        const QString base = race->root + QStringLiteral("/C/Config.Msi/");
        const QString inside = p.startsWith(base) ? p : t;
        folder = base + inside.mid(base.size()).section(QLatin1Char('/'), 0, 0);
    }
    race->swapped = folder;
    const QByteArray aside = QFile::encodeName(race->root + QStringLiteral("/aside"));
    if (::rename(QFile::encodeName(folder).constData(), aside.constData()) != 0
        || ::symlink(QFile::encodeName(race->outside).constData(), QFile::encodeName(folder).constData()) != 0)
        qWarning("the race could not swap %s", qPrintable(folder));
}
// Writes `bytes` to a new file at `path` (its folders made).
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What a test does at an act of the engine (see WinMsiTestSetSandboxHook).
std::function<void(int act, const QString &path, const QString &to)> atAct;
// The engine's makers and removers act on several threads at once: the test's
// calls are taken one at a time.
std::mutex atActCalls;
void callAtAct(int act, const char *path, const char *to)
{
    const std::lock_guard<std::mutex> lock(atActCalls);
    if (atAct)
        atAct(act, QString::fromUtf8(path), QString::fromUtf8(to));
}
} // namespace

class TestWinMsiExecute : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void install_data();
    void install();
    void repairBringsBackDeletedFile();
    void editedPackageInstallsAndRemoves_data();
    void editedPackageInstallsAndRemoves();
    void wixlPackageInstallsAndRemoves_data();
    void wixlPackageInstallsAndRemoves();
    void modifyRemovesAndAddsFeature();
    void removeLeavesOnlySandboxFolders();
    void manyFoldersWithinTheDescriptorLimit();
    void updateReplacesOlderProduct();
    void cancelAtProgressRollsBack_data();
    void cancelAtProgressRollsBack();
    void cancelWhileUnpackingRollsBack_data();
    void cancelWhileUnpackingRollsBack();
    void largeFileUnpackedInPieces_data();
    void largeFileUnpackedInPieces();
    void cabinetBesideThePackage_data();
    void cabinetBesideThePackage();
    void cabinetBesideTheSetupProgram_data();
    void cabinetBesideTheSetupProgram();
    void cabinetBesideThePackageRefused_data();
    void cabinetBesideThePackageRefused();
    void largeCabinetNotHeldByTheOpen_data();
    void largeCabinetNotHeldByTheOpen();
    void writeFailureRollsBack();
    void unpackedFileThatCannotBeWrittenRollsBack_data();
    void unpackedFileThatCannotBeWrittenRollsBack();
    void failedRemovalLeavesProductInstalled();
    void filesInUse_data();
    void filesInUse();
    void messageStreamOfSmallInstall();
    void userMessagesAndScheduledReboot();
    void namesNeverLeaveTheirFolder_data();
    void namesNeverLeaveTheirFolder();
    void linksOutOfTheSandboxAreNotFollowed();
    void refusedFormattingFailsItsAction_data();
    void refusedFormattingFailsItsAction();
    void linkSwappedInBetweenCheckAndAct_data();
    void linkSwappedInBetweenCheckAndAct();
    void unreadableRegistryIsNotNotInstalled_data();
    void unreadableRegistryIsNotNotInstalled();
    void plantedNamesAreNeverWrittenThrough_data();
    void plantedNamesAreNeverWrittenThrough();
    void fileThatAppearedIsKept_data();
    void fileThatAppearedIsKept();
    void stagedFileSwappedIsNotPlaced_data();
    void stagedFileSwappedIsNotPlaced();
    void linkAtATargetRefusedUpFront_data();
    void linkAtATargetRefusedUpFront();
    void folderAtAFilesPathSurvives_data();
    void folderAtAFilesPathSurvives();
    void personsFileThatTakesATargetsNameSurvives();
    void leftoversInTheRollbackFolderDoNotJam_data();
    void leftoversInTheRollbackFolderDoNotJam();
    void linkAppearingMidRunDoesNotJam_data();
    void linkAppearingMidRunDoesNotJam();
    void runFolderSwappedMidCleanUp();
    void folderMovedOutOfTheRootLosesNothingMore_data();
    void folderMovedOutOfTheRootLosesNothingMore();

private:
    TestSandbox *sandbox = nullptr;
    MessageRecorder recorder;

    // Opens the package, runs the costing actions, sets the properties and
    // runs ExecuteAction, as the installer does. Returns its result.
    UINT run(const TestPackage &p, const QMap<QString, QString> &properties = {},
             const QMap<QString, INSTALLSTATE> &features = {}, const QString &name = QStringLiteral("p.msi"));
    UINT runPath(const QString &path, const QMap<QString, QString> &properties = {},
                 const QMap<QString, INSTALLSTATE> &features = {});
    // Called by runPath() as ExecuteAction is about to start.
    std::function<void()> beforeExecute;
    // runPath() that also gives the growth of the peak resident memory over
    // what was held as ExecuteAction started (the package's own open and
    // check are not measured); *growth is -1 when it cannot be measured.
    UINT runMeasured(const QString &path, qint64 *growth, const QMap<QString, INSTALLSTATE> &features = {});
    int productState(const QString &code) { return MsiQueryProductStateW(W(code).c_str()); }
    QStringList files() const { return sandbox->entries(false); }
};

void TestWinMsiExecute::init()
{
    sandbox = new TestSandbox;
    QVERIFY(sandbox->isValid());
    recorder = MessageRecorder();
    recorder.install();
}

void TestWinMsiExecute::cleanup()
{
    WinMsiTestSetSandboxHook(nullptr);
    engineRace = nullptr;
    atAct = nullptr;
    beforeExecute = nullptr;
    MessageRecorder::uninstall();
    delete sandbox;
    sandbox = nullptr;
}

UINT TestWinMsiExecute::run(const TestPackage &p, const QMap<QString, QString> &properties,
                            const QMap<QString, INSTALLSTATE> &features, const QString &name)
{
    const QString path = sandbox->packagePath(name);
    QString error;
    if (!p.build(path, &error)) {
        qWarning() << "build:" << error;
        return UINT(-1);
    }
    return runPath(path, properties, features);
}

UINT TestWinMsiExecute::runPath(const QString &path, const QMap<QString, QString> &properties,
                                const QMap<QString, INSTALLSTATE> &features)
{
    UINT r = 0;
    MSIHANDLE h = openPackage(path, &r);
    if (!h)
        return r;
    for (const char16_t *a : {u"FindRelatedProducts", u"AppSearch", u"CostInitialize", u"FileCost", u"CostFinalize"})
        if ((r = MsiDoActionW(h, a)) != ERROR_SUCCESS) {
            MsiCloseHandle(h);
            return r;
        }
    for (auto it = features.begin(); it != features.end(); ++it)
        MsiSetFeatureStateW(h, W(it.key()).c_str(), it.value());
    for (auto it = properties.begin(); it != properties.end(); ++it)
        msiSetProperty(h, it.key(), it.value());
    msiSetProperty(h, QStringLiteral("CLIENTUILEVEL"), QStringLiteral("0"));
    msiSetProperty(h, QStringLiteral("EXECUTEACTION"), QStringLiteral("INSTALL"));
    if (beforeExecute)
        beforeExecute();
    r = MsiDoActionW(h, u"ExecuteAction");
    MsiCloseHandle(h);
    return r;
}

UINT TestWinMsiExecute::runMeasured(const QString &path, qint64 *growth, const QMap<QString, INSTALLSTATE> &features)
{
    bool reset = false;
    qint64 before = -1;
    beforeExecute = [&] {
        reset = peer::ResetPeakMemory();
        before = peer::ProcessMemory("VmRSS");
    };
    const UINT r = runPath(path, {}, features);
    beforeExecute = nullptr;
    const qint64 peak = peer::ProcessMemory("VmHWM");
    *growth = reset && before > 0 && peak > 0 ? peak - before : -1;
    return r;
}

void TestWinMsiExecute::install_data()
{
    QTest::addColumn<QString>("desktopChoice");
    QTest::addColumn<bool>("desktopShortcut");
    QTest::newRow("with desktop shortcut") << "1" << true;
    QTest::newRow("without desktop shortcut") << "0" << false;
}

void TestWinMsiExecute::install()
{
    QFETCH(QString, desktopChoice);
    QFETCH(bool, desktopShortcut);
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p, {{QStringLiteral("INSTALLDESKTOPSHORTCUT"), desktopChoice}}), UINT(ERROR_SUCCESS));
    for (const TestPackage::File &f : p.files) {
        const QString dir = f.directory == QLatin1String("DriversDir") ? installDir + QStringLiteral("drivers\\")
                                                                       : installDir;
        QCOMPARE(sandbox->readFile(dir + f.name), f.data);
    }
    QVERIFY(sandbox->readFile(startMenu + QStringLiteral("Scanner test.lnk"))
                .contains("Target=" + (installDir + QStringLiteral("scantest.exe")).toUtf8()));
    QCOMPARE(QFileInfo::exists(sandbox->hostPath(desktop + QStringLiteral("Scanner test.lnk"))), desktopShortcut);
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    QString version;
    QCOMPARE(readText([&](char16_t *b, DWORD *l) {
                 return MsiGetProductInfoW(W(p.productCode).c_str(), INSTALLPROPERTY_VERSIONSTRING, b, l);
             }, &version),
             UINT(ERROR_SUCCESS));
    QCOMPARE(version, p.productVersion);
    // Nothing of the transaction is left behind.
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
    // A new session knows the product and where it went.
    MSIHANDLE h = openPackage(sandbox->packagePath(QStringLiteral("p.msi")));
    QVERIFY(h);
    QCOMPARE(msiProperty(h, QStringLiteral("ProductState")), QStringLiteral("5"));
    QCOMPARE(MsiDoActionW(h, u"CostFinalize"), UINT(ERROR_SUCCESS));
    INSTALLSTATE installed = INSTALLSTATE_UNKNOWN, action = INSTALLSTATE_LOCAL;
    QCOMPARE(MsiGetFeatureStateW(h, u"Tools", &installed, &action), UINT(ERROR_SUCCESS));
    QCOMPARE(installed, INSTALLSTATE_LOCAL);
    QCOMPARE(action, INSTALLSTATE_UNKNOWN);
    QCOMPARE(MsiDoActionW(h, u"AppSearch"), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(h, QStringLiteral("OLDSTARTUPPATH")), startMenu); // the package's registry value
    MsiCloseHandle(h);
}

void TestWinMsiExecute::repairBringsBackDeletedFile()
{
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    const QString dll = installDir + QStringLiteral("HLVAPI.dll");
    QVERIFY(QFile::remove(sandbox->hostPath(dll)));
    QFile readme(sandbox->hostPath(installDir + QStringLiteral("readme.txt")));
    QVERIFY(readme.open(QIODevice::WriteOnly));
    readme.write("damaged");
    readme.close();
    QCOMPARE(run(p, {{QStringLiteral("REINSTALL"), QStringLiteral("ALL")},
                     {QStringLiteral("REINSTALLMODE"), QStringLiteral("ecmus")}}),
             UINT(ERROR_SUCCESS));
    QCOMPARE(sandbox->readFile(dll), p.files[0].data);
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("readme.txt")), p.files[3].data);
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
}

void TestWinMsiExecute::editedPackageInstallsAndRemoves_data()
{
    QTest::addColumn<QStringList>("queries");
    const QString raise = QStringLiteral("UPDATE `Property` SET `Value` = '1.0.1' WHERE `Property` = 'ProductVersion'");
    const QString rename = QStringLiteral("UPDATE `Property` SET `Value` = 'Kestrum Scanner' WHERE `Property` = 'ProductName'");
    const QString drop = QStringLiteral("DELETE FROM `InstallUISequence` WHERE `Action` = 'ValidateProductID'");
    QTest::newRow("version raised") << QStringList{raise};
    QTest::newRow("name changed") << QStringList{rename};
    QTest::newRow("row deleted") << QStringList{drop};
    QTest::newRow("raised, renamed and a row deleted") << QStringList{raise, rename, drop};
    // A table without rows has no stream (wixl keeps such tables): the
    // counts the edits leave are still no damage.
    const QString empty = QStringLiteral("CREATE TABLE `Extra` (`Key` CHAR(72) NOT NULL PRIMARY KEY `Key`)");
    QTest::newRow("version raised beside a table without rows") << QStringList{empty, raise};
    QTest::newRow("row deleted beside a table without rows") << QStringList{empty, drop};
}

// A sound package edited after it was built through the package library's own
// SQL (as msibuild -q does) leaves a replaced string's use count too high;
// that is no damage: it installs and removes.
void TestWinMsiExecute::editedPackageInstallsAndRemoves()
{
    QFETCH(QStringList, queries);
    const TestPackage p = TestPackage::standard();
    const QString path = sandbox->packagePath(QStringLiteral("edited.msi"));
    QString error;
    QVERIFY2(p.build(path, &error), qPrintable(error));
    QVERIFY2(TestPackage::editWithSql(path, queries, &error), qPrintable(error));
    QCOMPARE(runPath(path), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), p.files[0].data);
    QCOMPARE(runPath(path, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"))));
}

void TestWinMsiExecute::wixlPackageInstallsAndRemoves_data()
{
    QTest::addColumn<QStringList>("queries");
    const QString raise = QStringLiteral("UPDATE `Property` SET `Value` = '1.2.4' WHERE `Property` = 'ProductVersion'");
    const QString drop = QStringLiteral("DELETE FROM `Property` WHERE `Property` = 'GREETING'");
    QTest::newRow("as built") << QStringList();
    QTest::newRow("version raised") << QStringList{raise};
    QTest::newRow("row deleted") << QStringList{drop};
    QTest::newRow("version raised and a row deleted") << QStringList{raise, drop};
}

// A sound package built by another writer (wixl: tables without rows, its
// own use counts), as built and edited afterwards, installs and removes.
void TestWinMsiExecute::wixlPackageInstallsAndRemoves()
{
    QFETCH(QStringList, queries);
    const QString fixtures = QStringLiteral(WINMSI_FIXTURES);
    const QString path = sandbox->packagePath(QStringLiteral("wixl.msi"));
    QVERIFY(QFile::copy(fixtures + QStringLiteral("/wixl.msi"), path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    QString error;
    if (!queries.isEmpty())
        QVERIFY2(TestPackage::editWithSql(path, queries, &error), qPrintable(error));
    const QString productCode = QStringLiteral("{6A1B7C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D}");
    QCOMPARE(runPath(path), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(productCode), int(INSTALLSTATE_DEFAULT));
    for (const QString &name : {QStringLiteral("HLVAPI.dll"), QStringLiteral("readme.txt")}) {
        QFile source(fixtures + QLatin1Char('/') + name);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(sandbox->readFile(installDir + name), source.readAll());
    }
    QCOMPARE(runPath(path, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(productCode), int(INSTALLSTATE_UNKNOWN));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"))));
}

void TestWinMsiExecute::modifyRemovesAndAddsFeature()
{
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QCOMPARE(run(p, {}, {{QStringLiteral("Tools"), INSTALLSTATE_ABSENT}}), UINT(ERROR_SUCCESS));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("scantest.exe"))));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("readme.txt"))));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(startMenu + QStringLiteral("Scanner test.lnk"))));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(desktop + QStringLiteral("Scanner test.lnk"))));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), p.files[0].data);
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));

    QCOMPARE(run(p, {}, {{QStringLiteral("Tools"), INSTALLSTATE_LOCAL}}), UINT(ERROR_SUCCESS));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("scantest.exe")), p.files[2].data);
    QVERIFY(QFileInfo::exists(sandbox->hostPath(startMenu + QStringLiteral("Scanner test.lnk"))));
}

void TestWinMsiExecute::removeLeavesOnlySandboxFolders()
{
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QVERIFY(files().size() > 6);
    QCOMPARE(run(p, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_SUCCESS));
    QCOMPARE(files(), QStringList());
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    // Only the standard folders remain, none of the product's own.
    for (const QString &folder : sandbox->entries(true))
        QVERIFY2(!folder.contains(QStringLiteral("Kestrum")), qPrintable(folder));
    QVERIFY(QFileInfo(sandbox->hostPath(QStringLiteral("C:\\Program Files"))).isDir());
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(QStringLiteral("C:\\Program Files\\Kestrum"))));
}

// A package whose files lie in more folders than a process may usually keep
// open (1,024 descriptors, the common default) installs and removes whole.
void TestWinMsiExecute::manyFoldersWithinTheDescriptorLimit()
{
    struct rlimit was;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &was) == 0);
    struct rlimit low = was;
    low.rlim_cur = qMin<rlim_t>(was.rlim_cur, 1024);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &was); });
    TestPackage p = TestPackage::standard();
    p.shortcuts.clear();
    const int folders = 1500;
    for (int d = 0; d < folders; ++d) {
        p.directories.append({QStringLiteral("Many%1").arg(d), QStringLiteral("INSTALLLOCATION"),
                              QStringLiteral("f%1").arg(d)});
        p.files.append({p.files.first().feature, QStringLiteral("Many%1").arg(d), QStringLiteral("in%1.txt").arg(d),
                        QByteArray::number(d), QString()});
    }
    QVERIFY2(run(p) == ERROR_SUCCESS, qPrintable(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'))));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("f1499\\in1499.txt")), QByteArray("1499"));
    QCOMPARE(run(p, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_SUCCESS));
    QCOMPARE(files(), QStringList());
}

void TestWinMsiExecute::updateReplacesOlderProduct()
{
    TestPackage old = TestPackage::standard();
    old.productCode = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    old.productVersion = QStringLiteral("0.9.0");
    old.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("legacy.dll"),
                      QByteArray("old only"), QString()});
    old.files[0].data = QByteArray("old driver");
    old.upgrades.clear();
    QCOMPARE(run(old, {}, {}, QStringLiteral("old.msi")), UINT(ERROR_SUCCESS));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), QByteArray("old driver"));

    const TestPackage p = TestPackage::standard();
    recorder.messages.clear();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(old.productCode), int(INSTALLSTATE_UNKNOWN));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), p.files[0].data);
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("legacy.dll"))));
    QVERIFY(recorder.ofType(INSTALLMESSAGE_ACTIONDATA, 1).contains(old.productCode));
    // The folders the older product made are the newer product's now.
    const QJsonObject record =
        QJsonDocument::fromJson(sandbox->readFile(QStringLiteral("C:\\Windows\\Installer\\") + p.productCode + QStringLiteral(".json")))
            .object();
    const QJsonArray folders = record.value(QStringLiteral("folders")).toArray();
    QVERIFY(folders.contains(installDir));
    QVERIFY(folders.contains(startMenu));
    // Removing the new product now leaves nothing of either, its folders included.
    QCOMPARE(run(p, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_SUCCESS));
    QCOMPARE(files(), QStringList());
    for (const QString &entry : sandbox->entries(true))
        QVERIFY2(!entry.contains(QLatin1String("Kestrum")), qPrintable(entry));
}

void TestWinMsiExecute::cancelAtProgressRollsBack_data()
{
    QTest::addColumn<int>("cancelAt"); // the n-th PROGRESS message gets IDCANCEL
    QTest::newRow("script master reset") << 1;
    QTest::newRow("during script") << 4;
    QTest::newRow("execution master reset") << 12;
    QTest::newRow("after the first file") << 15;
    QTest::newRow("late") << 20;
}

void TestWinMsiExecute::cancelAtProgressRollsBack()
{
    QFETCH(int, cancelAt);
    // An older product that the update would remove first.
    TestPackage old = TestPackage::standard();
    old.productCode = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    old.productVersion = QStringLiteral("0.9.0");
    old.upgrades.clear();
    QCOMPARE(run(old, {}, {}, QStringLiteral("old.msi")), UINT(ERROR_SUCCESS));
    const QStringList before = sandbox->entries(true);
    QFile reg(sandbox->root() + QStringLiteral("/registry.json"));
    QVERIFY(reg.open(QIODevice::ReadOnly));
    const QByteArray registryBefore = reg.readAll();
    reg.close();

    int progressCount = 0;
    recorder.answer = [&](const MessageRecorder::Message &m) {
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_PROGRESS && ++progressCount == cancelAt)
            return int(WINMSI_IDCANCEL);
        return int(WINMSI_IDOK);
    };
    recorder.messages.clear();
    QCOMPARE(run(TestPackage::standard()), UINT(ERROR_INSTALL_USEREXIT));
    QCOMPARE(sandbox->entries(true), before);
    QVERIFY(reg.open(QIODevice::ReadOnly));
    QCOMPARE(reg.readAll(), registryBefore);
    QCOMPARE(productState(old.productCode), int(INSTALLSTATE_DEFAULT));
    QCOMPARE(productState(TestPackage::standard().productCode), int(INSTALLSTATE_UNKNOWN));
    QVERIFY(recorder.ofType(INSTALLMESSAGE_ACTIONSTART, 1).contains(QStringLiteral("Rollback")));
}

namespace {
// The PROGRESS messages of InstallFiles that come before its first file is
// placed: its own "1|0|0", then the unpacking's pieces.
struct UnpackingWatch {
    bool copying = false, placed = false;
    int progress = 0;
    int cancelAt = 0; // the PROGRESS answered IDCANCEL; 0: none
    int seen(const MessageRecorder::Message &m)
    {
        const UINT type = m.type & 0xFF000000u;
        if (type == INSTALLMESSAGE_ACTIONSTART)
            copying = m.fields.value(1) == QLatin1String("InstallFiles");
        if (copying && type == INSTALLMESSAGE_ACTIONDATA)
            placed = true;
        if (copying && !placed && type == INSTALLMESSAGE_PROGRESS && ++progress == cancelAt)
            return int(WINMSI_IDCANCEL);
        return int(WINMSI_IDOK);
    }
};

constexpr qsizetype kLargeFile = 48 * 1024 * 1024;
} // namespace

void TestWinMsiExecute::cancelWhileUnpackingRollsBack_data()
{
    // With N files in the cabinet, InstallFiles reports "1|0|0", then one
    // PROGRESS before each file is unpacked and one after each piece of the
    // large file at the end (each file is written as it is unpacked), all
    // before the first file is placed. The chosen one gets IDCANCEL.
    QTest::addColumn<int>("file");  // before this file's place; -1: the last; -2: within the large file
    QTest::addColumn<int>("piece"); // within the large file: 1 its first piece, 0 a middle one, -1 its last
    QTest::newRow("before the first file is unpacked") << 0 << 0;
    QTest::newRow("before the second file is unpacked") << 1 << 0;
    QTest::newRow("before the first of the 300 KB files is unpacked") << 4 << 0;
    QTest::newRow("before the last file is unpacked") << -1 << 0;
    QTest::newRow("at the first piece of the large file") << -2 << 1;
    QTest::newRow("at a middle piece of the large file") << -2 << 0;
    QTest::newRow("at the last piece of the large file") << -2 << -1;
}

void TestWinMsiExecute::cancelWhileUnpackingRollsBack()
{
    QFETCH(int, file);
    QFETCH(int, piece);
    // A package whose cabinet is large: the standard files, a few
    // hundred-kilobyte ones of varied bytes (many data blocks each), and a
    // large one at the end.
    TestPackage p = TestPackage::standard();
    p.fileHashes = true;
    QRandomGenerator random(80);
    for (int i = 0; i < 4; ++i) {
        TestPackage::File big = p.files.first();
        big.name = QStringLiteral("big%1.bin").arg(i);
        big.key.clear();
        big.data = QByteArray(300 * 1024, 0);
        for (char &c : big.data)
            c = char(random.bounded(64));
        p.files << big;
    }
    p.files << TestPackage::largeFile(QStringLiteral("large.bin"), kLargeFile);
    const int n = int(p.files.size());
    const QString path = sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(p.build(path));

    UnpackingWatch watch;
    if (file >= -1) {
        watch.cancelAt = 1 + (file < 0 ? n : file + 1);
    } else {
        // How many pieces the unpacking reports: a run cancelled as its
        // first file is placed counts them (and is undone).
        UnpackingWatch counting;
        recorder.answer = [&](const MessageRecorder::Message &m) {
            if (counting.placed)
                return int(WINMSI_IDOK);
            counting.seen(m);
            return counting.placed ? int(WINMSI_IDCANCEL) : int(WINMSI_IDOK);
        };
        QCOMPARE(runPath(path), UINT(ERROR_INSTALL_USEREXIT));
        // "1|0|0", one before each file, then the large file's own pieces:
        // at most 4 MiB each.
        const int pieces = counting.progress - 1 - n;
        QVERIFY2(pieces >= kLargeFile / (4 * 1024 * 1024), qPrintable(QString::number(pieces)));
        watch.cancelAt = 1 + n + (piece > 0 ? piece : piece == 0 ? pieces / 2 : pieces);
    }
    recorder.answer = [&](const MessageRecorder::Message &m) { return watch.seen(m); };
    recorder.messages.clear();
    QCOMPARE(runPath(path), UINT(ERROR_INSTALL_USEREXIT));
    // The Cancel was seen while the cabinet was unpacked, before any file
    // was placed, and the run is undone whole.
    QCOMPARE(watch.progress, watch.cancelAt);
    QVERIFY(!watch.placed);
    QCOMPARE(files(), QStringList());
    QCOMPARE(sandbox->entries(true), QStringList({QStringLiteral("C/")}));
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    QVERIFY(recorder.ofType(INSTALLMESSAGE_ACTIONSTART, 1).contains(QStringLiteral("Rollback")));
}

void TestWinMsiExecute::largeFileUnpackedInPieces_data()
{
    QTest::addColumn<bool>("installed"); // false: its feature is not installed
    QTest::addColumn<bool>("random");    // bytes that do not compress: the cabinet is as large
    QTest::newRow("installed, alone in its cabinet") << true << false;
    QTest::newRow("not installed, before the files that are") << false << false;
    QTest::newRow("installed, of bytes that do not compress") << true << true;
}

void TestWinMsiExecute::largeFileUnpackedInPieces()
{
    QFETCH(bool, installed);
    QFETCH(bool, random);
    // One large file checked against its MD5: the unpacking reports several
    // pieces within it, never holds it (nor its cabinet) whole in memory,
    // and places it byte for byte. Not installed, it is still unpacked on
    // the way to the files after it (a cabinet folder is one stream), in
    // pieces too.
    TestPackage p = TestPackage::standard();
    p.fileHashes = true;
    TestPackage::File large = TestPackage::largeFile(QStringLiteral("large.bin"), kLargeFile);
    if (random) {
        QRandomGenerator bytes(80);
        bytes.fillRange(reinterpret_cast<quint32 *>(large.data.data()), large.data.size() / 4);
    }
    QMap<QString, INSTALLSTATE> features;
    if (installed) {
        p.shortcuts.clear();
        p.files = {large};
    } else {
        large.feature = QStringLiteral("Tools");
        p.files.prepend(large);
        features.insert(QStringLiteral("Tools"), INSTALLSTATE_ABSENT);
    }
    UnpackingWatch watch;
    recorder.answer = [&](const MessageRecorder::Message &m) { return watch.seen(m); };
    const QString path = sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(p.build(path));
    qint64 growth = -1;
    QCOMPARE(runMeasured(path, &growth, features), UINT(ERROR_SUCCESS));
    QVERIFY(growth >= 0);
    // "1|0|0", one before each file, then the large file's pieces: at most
    // 4 MiB each.
    const int pieces = watch.progress - 1 - int(p.files.size());
    QVERIFY2(pieces >= kLargeFile / (4 * 1024 * 1024), qPrintable(QString::number(pieces)));
    QVERIFY2(growth < kLargeFile / 2, qPrintable(QStringLiteral("the run grew by %1 bytes").arg(growth)));
    if (installed) {
        QCOMPARE(sandbox->readFile(installDir + QStringLiteral("large.bin")), large.data);
    } else {
        QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("large.bin"))));
        QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), p.files[1].data);
    }
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
}

void TestWinMsiExecute::cabinetBesideThePackage_data()
{
    QTest::addColumn<bool>("large"); // one large file of random bytes, the cabinet as large
    QTest::newRow("the standard files") << false;
    QTest::newRow("one large file") << true;
}

void TestWinMsiExecute::cabinetBesideThePackage()
{
    QFETCH(bool, large);
    // The package's cabinet moved beside it (Media names "ext.cab"): it is
    // unpacked from its file as it is read, never held whole in memory.
    TestPackage p = TestPackage::standard();
    p.fileHashes = true;
    if (large) {
        p.shortcuts.clear();
        p.files = {TestPackage::largeFile(QStringLiteral("large.bin"), kLargeFile)};
        QRandomGenerator(80).fillRange(reinterpret_cast<quint32 *>(p.files[0].data.data()), kLargeFile / 4);
    }
    p.cabinetBeside = QStringLiteral("ext.cab");
    const QString path = sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(p.build(path));
    QVERIFY(QFileInfo(sandbox->packagePath(QStringLiteral("ext.cab"))).size() > (large ? kLargeFile : 0));
    qint64 growth = -1;
    QCOMPARE(runMeasured(path, &growth), UINT(ERROR_SUCCESS));
    QVERIFY(growth >= 0);
    for (const TestPackage::File &f : p.files) {
        const QString dir = f.directory == QLatin1String("DriversDir") ? installDir + QStringLiteral("drivers\\")
                                                                       : installDir;
        QCOMPARE(sandbox->readFile(dir + f.name), f.data);
    }
    if (large)
        QVERIFY2(growth < kLargeFile / 2, qPrintable(QStringLiteral("the run grew by %1 bytes").arg(growth)));
}

// The setup program unpacks the package it carries into a folder of its run,
// where nobody can have put a cabinet: a cabinet outside the package is found
// beside the setup program (SETUPEXEDIR) when it is not beside the package.
void TestWinMsiExecute::cabinetBesideTheSetupProgram_data()
{
    // The property that names the cabinet's folder, and whether another
    // folder (without it) comes first in it.
    QTest::addColumn<QString>("property");
    QTest::addColumn<bool>("second");
    QTest::newRow("beside the setup program") << "SETUPEXEDIR" << false;
    QTest::newRow("in a folder the program names") << "CABINETPATH" << false;
    QTest::newRow("in the second folder the program names") << "CABINETPATH" << true;
}

void TestWinMsiExecute::cabinetBesideTheSetupProgram()
{
    QFETCH(QString, property);
    QFETCH(bool, second);
    TestPackage p = TestPackage::standard();
    p.fileHashes = true;
    p.cabinetBeside = QStringLiteral("ext.cab");
    const QString built = sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(p.build(built));
    QTemporaryDir run;
    QVERIFY(run.isValid());
    const QString path = run.filePath(QStringLiteral("p.msi"));
    QVERIFY(QFile::copy(built, path));
    QVERIFY(!QFileInfo::exists(run.filePath(QStringLiteral("ext.cab"))));

    // Without the setup program's folder the cabinet is nowhere.
    QCOMPARE(runPath(path), UINT(ERROR_INSTALL_FAILURE));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"))));

    const QString folders = second ? run.path() + QLatin1Char(';') + QFileInfo(built).absolutePath()
                                   : QFileInfo(built).absolutePath();
    QCOMPARE(runPath(path, {{property, folders}}), UINT(ERROR_SUCCESS));
    for (const TestPackage::File &f : p.files) {
        const QString dir = f.directory == QLatin1String("DriversDir") ? installDir + QStringLiteral("drivers\\")
                                                                       : installDir;
        QCOMPARE(sandbox->readFile(dir + f.name), f.data);
    }
}

void TestWinMsiExecute::largeCabinetNotHeldByTheOpen_data()
{
    // Whether the package library refuses the package (an unknown code
    // page): then every stream of the storage is looked at for the reason.
    QTest::addColumn<bool>("refused");
    QTest::newRow("sound package") << false;
    QTest::newRow("package the library refuses") << true;
}

void TestWinMsiExecute::largeCabinetNotHeldByTheOpen()
{
    QFETCH(bool, refused);
    // One file of random bytes: the cabinet inside the package is as large.
    // Opening the package checks its storage, not the cabinet's bytes: the
    // open never holds the cabinet in memory.
    const QString path = sandbox->packagePath(QStringLiteral("p.msi"));
    {
        TestPackage p = TestPackage::standard();
        p.shortcuts.clear();
        p.files = {TestPackage::largeFile(QStringLiteral("large.bin"), kLargeFile)};
        QRandomGenerator(80).fillRange(reinterpret_cast<quint32 *>(p.files[0].data.data()), kLargeFile / 4);
        QVERIFY(p.build(path));
    }
    QVERIFY(TestPackage::streamSize(path, QStringLiteral("cab1.cab")) > kLargeFile);
    if (refused)
        QVERIFY(TestPackage::setCodePage(path, 12345)); // a code page the library does not know
    const bool reset = peer::ResetPeakMemory();
    const qint64 before = peer::ProcessMemory("VmRSS");
    UINT r = 0;
    const MSIHANDLE h = openPackage(path, &r);
    const qint64 peak = peer::ProcessMemory("VmHWM");
    if (h)
        MsiCloseHandle(h);
    QCOMPARE(r, UINT(refused ? ERROR_INSTALL_PACKAGE_INVALID : ERROR_SUCCESS));
    QVERIFY(reset && before > 0 && peak > 0);
    QVERIFY2(peak - before < kLargeFile / 2,
             qPrintable(QStringLiteral("the open grew by %1 bytes").arg(peak - before)));
}

void TestWinMsiExecute::cabinetBesideThePackageRefused_data()
{
    // What stands at the cabinet's name beside the package, and what the
    // run's error says: the message, and the refusal (empty: none).
    QTest::addColumn<QString>("kind"); // "missing", "longer", or a TestSandbox::makeSpecial() kind
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("missing") << "missing" << "is missing" << "";
    QTest::newRow("FIFO") << "fifo" << "cannot be read" << "not a regular file";
    QTest::newRow("link to the real cabinet") << "link" << "cannot be read" << "link";
    QTest::newRow("longer than any cabinet (sparse)") << "longer" << "cannot be read" << "it is not read";
}

void TestWinMsiExecute::cabinetBesideThePackageRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(QString, refusal);
    TestPackage p = TestPackage::standard();
    p.cabinetBeside = QStringLiteral("ext.cab");
    const QString path = sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(p.build(path));
    const QString cabinet = sandbox->packagePath(QStringLiteral("ext.cab"));
    const QString real = sandbox->packagePath(QStringLiteral("real.cab"));
    QVERIFY(QFile::rename(cabinet, real));
    QString error;
    if (kind == QLatin1String("longer")) {
        QFile sparse(cabinet);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize((qint64(1) << 30) + 1));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY2(TestSandbox::makeSpecial(kind, cabinet, &error, real), qPrintable(error));
    }
    QCOMPARE(runPath(path), UINT(ERROR_INSTALL_FAILURE));
    const QList<MessageRecorder::Message> messages = recorder.messages;
    QStringList errors;
    for (const MessageRecorder::Message &m : messages)
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_ERROR)
            errors << m.fields.join(QLatin1Char('|'));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(message) && errors.first().contains(refusal), qPrintable(errors.first()));
    QCOMPARE(files(), QStringList());
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
}

void TestWinMsiExecute::writeFailureRollsBack()
{
    const TestPackage p = TestPackage::standard();
    QVERIFY(sandbox->writeControl(QStringLiteral("failwrite"), installDir + QStringLiteral("scantest.exe\n")));
    QCOMPARE(run(p), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(files(), QStringList());
    QCOMPARE(sandbox->entries(true), QStringList({QStringLiteral("C/")}));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    const QStringList errors = recorder.ofType(INSTALLMESSAGE_ERROR, 1);
    QCOMPARE(errors, QStringList{installDir + QStringLiteral("scantest.exe")});

    // Retry after the failure is gone writes the file.
    recorder.answer = [&](const MessageRecorder::Message &m) {
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_ERROR) {
            sandbox->removeControl(QStringLiteral("failwrite"));
            return int(WINMSI_IDRETRY);
        }
        return int(WINMSI_IDOK);
    };
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("scantest.exe")), p.files[2].data);
}

// A file that cannot be written as it is unpacked (here the process's file
// size limit, as a full disk would) stops the run with the reason: nothing
// of it stays, and no run folder is left behind, whichever of the threads
// making the files meets it.
void TestWinMsiExecute::unpackedFileThatCannotBeWrittenRollsBack_data()
{
    QTest::addColumn<int>("file");
    QTest::newRow("the first file") << 0;
    QTest::newRow("the last file (made in another stage folder)") << int(TestPackage::standard().files.size() - 1);
}

void TestWinMsiExecute::unpackedFileThatCannotBeWrittenRollsBack()
{
    QFETCH(int, file);
    TestPackage p = TestPackage::standard();
    p.files[file].data = QByteArray(512 * 1024, 'd');
    struct rlimit was;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &was) == 0);
    struct rlimit low = was;
    low.rlim_cur = 128 * 1024;
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &low) == 0);
    const UINT r = run(p);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, oldHandler);
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    const QString told = recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QLatin1String("/stage/")) && told.contains(QLatin1String("cannot be written")),
             qPrintable(told));
    QCOMPARE(files(), QStringList());
    QCOMPARE(sandbox->entries(true), QStringList({QStringLiteral("C/")}));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
}

void TestWinMsiExecute::failedRemovalLeavesProductInstalled()
{
    TestPackage p = TestPackage::standard();
    p.customActions = {{QStringLiteral("BreakRemoval"), 1, QStringLiteral("WinMsi"),
                        QStringLiteral("Fail Removal of [ProductName] failed")}};
    p.executeSequence = TestPackage::standardExecuteSequence();
    p.executeSequence.append({QStringLiteral("BreakRemoval"), 3550, QStringLiteral("REMOVE=\"ALL\"")});
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    const QStringList installed = files();
    QCOMPARE(run(p, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(files(), installed);
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), p.files[0].data);
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    QVERIFY(recorder.ofType(INSTALLMESSAGE_ERROR, 0).contains(QStringLiteral("Removal of Kestrum Scanner Driver failed")));
}

void TestWinMsiExecute::filesInUse_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<uint>("result");
    QTest::newRow("retry after the lock is gone") << int(WINMSI_IDRETRY) << uint(ERROR_SUCCESS);
    QTest::newRow("continue: replace at restart") << int(WINMSI_IDOK) << uint(ERROR_SUCCESS);
    QTest::newRow("cancel") << int(WINMSI_IDCANCEL) << uint(ERROR_INSTALL_USEREXIT);
}

void TestWinMsiExecute::filesInUse()
{
    QFETCH(int, answer);
    QFETCH(uint, result);
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    // The installed driver was changed since (what the repair mends), and a
    // running application holds it.
    const QString dll = installDir + QStringLiteral("HLVAPI.dll");
    {
        QFile changed(sandbox->hostPath(dll));
        QVERIFY(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(changed.write("running driver"), qint64(14));
    }
    QVERIFY(sandbox->writeControl(QStringLiteral("inuse"), dll + QStringLiteral("\tScanner Monitor\n")));

    int asked = 0;
    recorder.answer = [&](const MessageRecorder::Message &m) {
        if ((m.type & 0xFF000000u) != INSTALLMESSAGE_FILESINUSE)
            return int(WINMSI_IDOK);
        ++asked;
        if (answer == WINMSI_IDRETRY)
            sandbox->removeControl(QStringLiteral("inuse")); // the application was closed
        return answer;
    };
    QCOMPARE(run(p, {{QStringLiteral("REINSTALL"), QStringLiteral("ALL")},
                     {QStringLiteral("REINSTALLMODE"), QStringLiteral("ecmus")}}),
             UINT(result));
    QCOMPARE(asked, 1);
    const MessageRecorder::Message inUse = *std::find_if(recorder.messages.begin(), recorder.messages.end(), [](const auto &m) {
        return (m.type & 0xFF000000u) == INSTALLMESSAGE_FILESINUSE;
    });
    QCOMPARE(inUse.fields.mid(1), QStringList({QStringLiteral("Scanner Monitor"), QStringLiteral("Scanner Monitor")}));
    const QString reboot = sandbox->readControl(QStringLiteral("reboot"));
    if (answer == WINMSI_IDRETRY) {
        QCOMPARE(sandbox->readFile(dll), p.files[0].data);
        QVERIFY(reboot.isEmpty());
    } else if (answer == WINMSI_IDOK) {
        QCOMPARE(sandbox->readFile(dll), QByteArray("running driver")); // still the old one until the restart
        QVERIFY(reboot.startsWith(QStringLiteral("replace\t")));
        QVERIFY(reboot.trimmed().endsWith(sandbox->hostPath(dll)));
        QCOMPARE(sandbox->readFile(installDir + QStringLiteral("readme.txt")), p.files[3].data);
    } else {
        QCOMPARE(sandbox->readFile(dll), QByteArray("running driver"));
        QVERIFY(reboot.isEmpty());
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
    }
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
}

void TestWinMsiExecute::messageStreamOfSmallInstall()
{
    TestPackage p;
    p.productName = QStringLiteral("Small");
    p.directories = {{QStringLiteral("ProgramFilesFolder"), QStringLiteral("TARGETDIR"), QStringLiteral(".")},
                     {QStringLiteral("INSTALLLOCATION"), QStringLiteral("ProgramFilesFolder"), QStringLiteral("Small")}};
    p.features = {{QStringLiteral("Main"), QStringLiteral("Main"), QString(), 1, QString(), 1}};
    p.files = {{QStringLiteral("Main"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("a.txt"), QByteArray("aaaa"), QString()},
               {QStringLiteral("Main"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("b.txt"), QByteArray("bb"), QString()}};
    p.executeSequence = {
        {QStringLiteral("CostInitialize"), 800, QString()},   {QStringLiteral("FileCost"), 900, QString()},
        {QStringLiteral("CostFinalize"), 1000, QString()},    {QStringLiteral("InstallValidate"), 1400, QString()},
        {QStringLiteral("InstallInitialize"), 1500, QString()}, {QStringLiteral("InstallFiles"), 4000, QString()},
        {QStringLiteral("RegisterProduct"), 6100, QString()}, {QStringLiteral("ScheduleReboot"), 6500, QString()},
        {QStringLiteral("InstallFinalize"), 6600, QString()},
    };
    const QString path = sandbox->packagePath(QStringLiteral("small.msi"));
    QVERIFY(p.build(path));
    MSIHANDLE h = openPackage(path);
    QVERIFY(h);
    recorder.messages.clear();
    QCOMPARE(MsiDoActionW(h, u"ExecuteAction"), UINT(ERROR_SUCCESS));
    MsiCloseHandle(h);

    QStringList stream;
    for (const MessageRecorder::Message &m : recorder.messages) {
        QString line = typeName(m.type & 0xFF000000u);
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_INFO)
            line += QStringLiteral(" ") + m.fields.value(0).section(QLatin1Char(':'), -1).trimmed();
        else
            line += QStringLiteral(" ") + m.fields.mid(1).join(QLatin1Char('|'));
        stream << line;
    }
    const QStringList fixture = {
        "COMMONDATA 0|1033|1252",
        "COMMONDATA 1|Small",
        "COMMONDATA 2|1",
        "ACTIONSTART CostInitialize|Computing space requirements|",
        "ACTIONSTART FileCost|Computing space requirements|",
        "ACTIONSTART CostFinalize|Computing space requirements|",
        "ACTIONSTART InstallValidate|Validating install|",
        "ACTIONSTART InstallInitialize||",
        "PROGRESS 0|8|0|1",
        "PROGRESS 1|1|0",
        "PROGRESS 2|1", "PROGRESS 2|1", "PROGRESS 2|1", "PROGRESS 2|1",
        "PROGRESS 2|1", "PROGRESS 2|1", "PROGRESS 2|1", "PROGRESS 2|1",
        "PROGRESS 0|7|0|0",
        "ACTIONSTART InstallFiles|Copying new files|File: [1],  Directory: [9],  Size: [6]",
        "PROGRESS 1|0|0",
        // The unpacking, a piece before each file (each is written as it
        // is unpacked; files this small make no more pieces).
        "PROGRESS 2|0", "PROGRESS 2|0",
        "ACTIONDATA a.txt|||||4|||C:\\Program Files\\Small\\",
        "PROGRESS 2|4",
        "ACTIONDATA b.txt|||||2|||C:\\Program Files\\Small\\",
        "PROGRESS 2|2",
        "ACTIONSTART RegisterProduct|Registering product|[1]",
        "ACTIONDATA Small",
        "PROGRESS 2|1",
        "ACTIONSTART ScheduleReboot|Scheduling reboot operation|",
        "ACTIONSTART InstallFinalize||",
    };
    if (stream != fixture)
        qWarning().noquote() << stream.join(QLatin1Char('\n'));
    QCOMPARE(stream, fixture);
    QVERIFY(sandbox->readControl(QStringLiteral("reboot")).startsWith(QStringLiteral("reboot\t")));
}

void TestWinMsiExecute::userMessagesAndScheduledReboot()
{
    TestPackage p = TestPackage::standard();
    p.customActions = {
        {QStringLiteral("SayDone"), 1, QStringLiteral("WinMsi"), QStringLiteral("User FinalDlgResult|%s is ready: [ProductVersion]")},
        {QStringLiteral("AskReboot"), 1, QStringLiteral("WinMsi"), QStringLiteral("User RebootNeed|1")},
        {QStringLiteral("SetFlag"), 51, QStringLiteral("FLAG"), QStringLiteral("[ProductName]!")},
        {QStringLiteral("DllAction"), 1, QStringLiteral("SomeBinary"), QStringLiteral("DoEvil")},
    };
    p.executeSequence = TestPackage::standardExecuteSequence();
    p.executeSequence.append({QStringLiteral("DllAction"), 6000, QString()});
    p.executeSequence.append({QStringLiteral("SayDone"), 6500, QString()});
    p.executeSequence.append({QStringLiteral("AskReboot"), 6510, QString()});
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QStringList users;
    for (const MessageRecorder::Message &m : recorder.messages)
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_USER)
            users << m.fields.join(QLatin1Char('|'));
    QCOMPARE(users, QStringList({QStringLiteral("%s is ready: 1.0.0|FinalDlgResult"), QStringLiteral("1|RebootNeed")}));

    // A property-setting custom action runs in the UI sequence too; package code never runs.
    const QString path = sandbox->packagePath(QStringLiteral("p.msi"));
    MSIHANDLE h = openPackage(path);
    QCOMPARE(MsiDoActionW(h, u"SetFlag"), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(h, QStringLiteral("FLAG")), QStringLiteral("Kestrum Scanner Driver!"));
    QCOMPARE(MsiDoActionW(h, u"DllAction"), UINT(ERROR_SUCCESS));
    MsiCloseHandle(h);
}

void TestWinMsiExecute::namesNeverLeaveTheirFolder_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("folderName");
    QTest::newRow("file with parent steps") << "..\\..\\..\\escape.txt" << "Scanner";
    QTest::newRow("file with slash") << "../../escape.txt" << "Scanner";
    QTest::newRow("file named ..") << ".." << "Scanner";
    QTest::newRow("folder with parent steps") << "ok.txt" << "..\\..\\..\\..";
    QTest::newRow("folder with slash") << "ok.txt" << "../../../x";
}

void TestWinMsiExecute::namesNeverLeaveTheirFolder()
{
    QFETCH(QString, fileName);
    QFETCH(QString, folderName);
    TestPackage p = TestPackage::standard();
    p.directories[2].name = folderName;
    p.files[0].name = fileName;
    QVERIFY(run(p) != ERROR_SUCCESS);
    QCOMPARE(files(), QStringList());
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/escape.txt")));
    QVERIFY(!QFileInfo::exists(QFileInfo(sandbox->root()).absolutePath() + QStringLiteral("/escape.txt")));
}

void TestWinMsiExecute::linksOutOfTheSandboxAreNotFollowed()
{
    // A product folder that is a link to a place outside the root.
    QTemporaryDir outside;
    QVERIFY(QDir().mkpath(sandbox->hostPath(QStringLiteral("C:\\Program Files"))));
    QVERIFY(QFile::link(outside.path(), sandbox->hostPath(QStringLiteral("C:\\Program Files\\Kestrum"))));
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(startMenu + QStringLiteral("Scanner test.lnk"))));
}

void TestWinMsiExecute::linkSwappedInBetweenCheckAndAct_data()
{
    // Each act of a run, with a folder it changes swapped for a link to a
    // folder outside the root between the walk that checked the path and the
    // act: the outside folder holds files named like those the act touches.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("act");
    QTest::addColumn<QString>("watch"); // below the root
    QTest::addColumn<QString>("swap");  // below the root, or "<rollback>"
    QTest::addColumn<uint>("result");
    const QString program = QStringLiteral("C/Program Files/Kestrum/Scanner");
    const QString rollback = QStringLiteral("<rollback>");
    const QString config = QStringLiteral("C/Config.Msi/");
    QTest::newRow("making a folder") << "install" << int(WINMSI_SANDBOX_MAKEFOLDER) << program + "/" << program
                                     << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("staging from the cabinet") << "install" << int(WINMSI_SANDBOX_REPLACEFILE) << config << rollback
                                              << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("placing a file") << "install" << int(WINMSI_SANDBOX_RENAME) << program + "/" << program
                                    << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("placing a shortcut")
        << "install" << int(WINMSI_SANDBOX_RENAME)
        << "C/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrum Scanner/"
        << "C/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrum Scanner" << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("writing the product record") << "install" << int(WINMSI_SANDBOX_RENAME)
                                                << "C/Windows/Installer/" << "C/Windows/Installer"
                                                << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("recording the restart") << "install with restart" << int(WINMSI_SANDBOX_RENAME) << "control/"
                                           << "control" << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("backing up a replaced file") << "repair" << int(WINMSI_SANDBOX_RENAME) << program + "/" << rollback
                                                << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("removing a file") << "remove" << int(WINMSI_SANDBOX_RENAME) << program + "/" << program
                                     << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("rollback of placed files") << "failing install" << int(WINMSI_SANDBOX_REMOVE) << program + "/"
                                              << program << uint(ERROR_INSTALL_FAILURE);
    QTest::newRow("clean-up after a rollback") << "failing install" << int(WINMSI_SANDBOX_REMOVEFOLDER) << config
                                               << rollback << uint(ERROR_INSTALL_FAILURE);
    // The change is made when the clean-up starts: it is told, and undoes nothing.
    QTest::newRow("clean-up after the change") << "install" << int(WINMSI_SANDBOX_REMOVEFOLDER) << config << rollback
                                               << uint(ERROR_SUCCESS);
}

void TestWinMsiExecute::linkSwappedInBetweenCheckAndAct()
{
    QFETCH(QString, scenario);
    QFETCH(int, act);
    QFETCH(QString, watch);
    QFETCH(QString, swap);
    QFETCH(uint, result);
    TestPackage p = TestPackage::standard();
    p.executeSequence = TestPackage::standardExecuteSequence();
    if (scenario == QLatin1String("failing install")) {
        p.customActions = {{QStringLiteral("BreakInstall"), 1, QStringLiteral("WinMsi"),
                            QStringLiteral("Fail Installation of [ProductName] failed")}};
        p.executeSequence.append({QStringLiteral("BreakInstall"), 6200, QString()});
    } else if (scenario == QLatin1String("install with restart")) {
        p.executeSequence.append({QStringLiteral("ScheduleReboot"), 6500, QString()});
    }
    const QMap<QString, QString> properties = propertiesOf(scenario);
    if (scenario == QLatin1String("repair") || scenario == QLatin1String("remove"))
        QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    const int stateBefore = productState(p.productCode);

    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString outside = outsideDir.path();
    for (const char *name : {"HLVAPI.dll", "readme.txt", "scantest.exe", "drivers/scanner.inf", "Scanner test.lnk",
                             "1.rbf", "2.rbf", "stage/0", "stage/1", "shortcut0", "reboot", "keep",
                             "{11111111-2222-3333-4444-555555555555}.JSON"}) {
        const QString path = outside + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("outside ") + name);
    }
    const QMap<QString, QByteArray> outsideBefore = TestSandbox::snapshot(outside);

    EngineRace race{act, sandbox->root(), watch, swap, outside, QString()};
    engineRace = &race;
    WinMsiTestSetSandboxHook(&swapOnce);
    recorder.messages.clear();
    QCOMPARE(run(p, properties), UINT(result));
    WinMsiTestSetSandboxHook(nullptr);

    QVERIFY2(!race.swapped.isEmpty(), "the act was never reached");
    // Nothing outside the root changed; the link is left as it was.
    QCOMPARE(TestSandbox::snapshot(outside), outsideBefore);
    QVERIFY(QFileInfo(race.swapped).isSymLink());
    // The run tells why.
    QStringList texts;
    for (const MessageRecorder::Message &m : recorder.messages)
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_ERROR || (m.type & 0xFF000000u) == INSTALLMESSAGE_INFO)
            texts << m.fields.join(QLatin1Char(' '));
    const QString told = texts.join(QLatin1Char('\n'));
    // (the folder acted in is the one replaced, or one below it)
    QVERIFY2(told.contains(race.swapped)
                 && (told.contains(QLatin1String(" was replaced during the change"))
                     || told.contains(QLatin1String(" is a link or lies behind one"))),
             qPrintable(told));
    // A failed run leaves the product as it was.
    QCOMPARE(productState(p.productCode), result == ERROR_SUCCESS ? int(INSTALLSTATE_DEFAULT) : stateBefore);
}

void TestWinMsiExecute::unreadableRegistryIsNotNotInstalled_data()
{
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a link to a registry outside") << true << "is a link or lies behind one";
    QTest::newRow("a damaged file") << false << "is not a registry";
}

void TestWinMsiExecute::unreadableRegistryIsNotNotInstalled()
{
    QFETCH(bool, link);
    QFETCH(QString, reason);
    const TestPackage p = TestPackage::standard();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    const QStringList installed = files();
    const QString registry = sandbox->root() + QStringLiteral("/registry.json");
    QTemporaryDir outside;
    const QString copy = outside.path() + QStringLiteral("/registry.json");
    if (link) {
        // Read through the link, the registry would say the product is there.
        QVERIFY(QFile::rename(registry, copy));
        QVERIFY(QFile::link(copy, registry));
    } else {
        QFile file(registry);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"hklm\\software");
    }
    QFile original(link ? copy : registry);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray registryBefore = original.readAll();
    original.close();

    recorder.messages.clear();
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_BADCONFIG));
    QString version;
    QCOMPARE(readText([&](char16_t *b, DWORD *l) {
                 return MsiGetProductInfoW(W(p.productCode).c_str(), INSTALLPROPERTY_VERSIONSTRING, b, l);
             }, &version),
             UINT(ERROR_BAD_CONFIGURATION));
    const QStringList errors = recorder.ofType(INSTALLMESSAGE_ERROR, 1);
    QVERIFY(!errors.isEmpty());
    for (const QString &e : errors)
        QVERIFY2(e.contains(registry) && e.contains(reason), qPrintable(e));
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ERROR, 0).first(),
             QStringLiteral("The product registry cannot be read: [1]"));

    // A removal fails with the reason and changes nothing.
    recorder.messages.clear();
    QCOMPARE(run(p, {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}}), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(files(), installed);
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(original.readAll(), registryBefore);
    QVERIFY(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n')).contains(reason));
}

void TestWinMsiExecute::refusedFormattingFailsItsAction_data()
{
    // Text nested deeper than the formatter's bound, in each place an action formats.
    const QString deep = QString(120, QLatin1Char('[')) + QStringLiteral("ProductName") + QString(120, QLatin1Char(']'));
    const QString braces = QString(120, QLatin1Char('{')) + QStringLiteral("[ProductName]") + QString(120, QLatin1Char('}'));
    QTest::addColumn<TestPackage>("package");
    QTest::addColumn<QString>("action");
    TestPackage p = TestPackage::standard();
    p.registryValues.first().value = deep;
    QTest::newRow("registry value") << p << "InstallInitialize";
    p = TestPackage::standard();
    p.registryValues.first().key = QStringLiteral("Software\\") + braces;
    QTest::newRow("registry key") << p << "InstallInitialize";
    p = TestPackage::standard();
    p.registryValues.first().name = deep;
    QTest::newRow("registry name") << p << "InstallInitialize";
    p = TestPackage::standard();
    p.shortcuts.first().target = deep;
    QTest::newRow("shortcut target") << p << "InstallInitialize";
    p = TestPackage::standard();
    p.registrySearches.last().key = deep;
    QTest::newRow("registry search key") << p << "AppSearch";
    p = TestPackage::standard();
    p.registrySearches.last().name = braces;
    QTest::newRow("registry search name") << p << "AppSearch";
    p = TestPackage::standard();
    p.customActions = {{QStringLiteral("SetFromText"), 51, QStringLiteral("FROMTEXT"), deep}};
    p.executeSequence = TestPackage::standardExecuteSequence();
    p.executeSequence.append({QStringLiteral("SetFromText"), 1450, QString()});
    QTest::newRow("property set from text") << p << "SetFromText";
}

void TestWinMsiExecute::refusedFormattingFailsItsAction()
{
    QFETCH(TestPackage, package);
    QFETCH(QString, action);
    QCOMPARE(run(package), UINT(ERROR_INSTALL_FAILURE));
    // The action says why, and nothing of the product is left.
    const QStringList errors = recorder.ofType(INSTALLMESSAGE_ERROR, 0);
    bool said = false;
    for (const MessageRecorder::Message &m : recorder.messages)
        if ((m.type & 0xFF000000u) == INSTALLMESSAGE_ERROR && m.fields.value(1) == action
            && m.fields.value(2).contains(QLatin1String("deeper than")))
            said = true;
    QVERIFY2(said, qPrintable(errors.join(QLatin1Char('|'))));
    QCOMPARE(productState(package.productCode), int(INSTALLSTATE_UNKNOWN));
    for (const QString &entry : files())
        QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/")) && !entry.endsWith(QLatin1String(".lnk")),
                 qPrintable(entry));
    QFile registry(sandbox->root() + QStringLiteral("/registry.json"));
    if (registry.open(QIODevice::ReadOnly))
        QVERIFY(!registry.readAll().contains("StartMenuFolder"));
}

void TestWinMsiExecute::plantedNamesAreNeverWrittenThrough_data()
{
    // Where names are planted while a run works (hard links to files outside
    // the root, or symbolic links), and what the refusal says.
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("the run's folder, made with a journal in it just before the run makes it")
        << "run folder" << "a run's folder is made new";
    QTest::newRow("the stage folder, made with every stage file's name in it just before the run makes it")
        << "stage folder" << "a run's folder is made new";
    QTest::newRow("every stage file's name, before the cabinet is unpacked") << "stage" << "is there already";
    QTest::newRow("a symbolic link at every stage file's name, before the cabinet is unpacked")
        << "stage symlinks" << "is a link";
    // (found where the first is placed, and put back: the run is undone)
    QTest::newRow("a second name of every unpacked file, before it is placed")
        << "unpacked" << "is not what the run planned to place there";
    QTest::newRow("the run's journal, once the run has begun") << "journal" << "has another name (a hard link)";
}

// Names are planted in the run's own folder, or given to what the run made
// there: links to files outside the root, or from outside to the run's files.
// The run writes nothing through them and places nothing that another name
// shares: it ends 1603 with the reason, every file outside keeps its bytes,
// and nothing is installed. What was planted before the run made its folder
// is left; the next start changes nothing outside.
void TestWinMsiExecute::plantedNamesAreNeverWrittenThrough()
{
    QFETCH(QString, planted);
    QFETCH(QString, refusal);
    const TestPackage p = TestPackage::standard();
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString outside = outsideDir.path();
    const auto outsideName = [&](int i) { return QFile::encodeName(outside + QStringLiteral("/%1").arg(i)); };
    for (int i = 0; i < 10; ++i) {
        QFile f(QString::fromUtf8(outsideName(i)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("outside file %1").arg(i).toUtf8());
    }
    const QMap<QString, QByteArray> outsideBefore = TestSandbox::snapshot(outside);
    const QRegularExpression runFolder(QStringLiteral("/C/Config\\.Msi/[0-9]+-[0-9]+$"));
    // Names the test gives to the run's own files from outside: not files of
    // the outside folder that the run could have written.
    QStringList given;
    bool done = false;
    atAct = [&](int act, const QString &path, const QString &) {
        if (done)
            return;
        const QByteArray folder = QFile::encodeName(path.left(path.lastIndexOf(QLatin1Char('/'))));
        const QByteArray at = QFile::encodeName(path);
        if (planted == QLatin1String("run folder") && act == WINMSI_SANDBOX_MAKEFOLDER
            && runFolder.match(path).hasMatch()) {
            done = ::mkdir(at.constData(), 0755) == 0
                && ::link(outsideName(0).constData(), (at + "/journal").constData()) == 0;
        } else if (planted == QLatin1String("stage folder") && act == WINMSI_SANDBOX_MAKEFOLDER
                   && path.endsWith(QLatin1String("/stage"))) {
            done = ::mkdir(at.constData(), 0755) == 0;
            for (int i = 0; i < 10; ++i)
                done = done && ::link(outsideName(i).constData(), (at + '/' + QByteArray::number(i)).constData()) == 0;
        } else if (planted.startsWith(QLatin1String("stage")) && act == WINMSI_SANDBOX_MAKEFOLDER
                   && path.endsWith(QLatin1String("/stage/1"))) {
            // Every file's name in the stage's first folder (the file
            // numbered i goes to the folder numbered i % 4), made before any
            // file is unpacked (the stage's folders are made first, one
            // after another; the files then on a thread for each folder).
            done = true;
            const QByteArray stage = folder;
            for (int i = 0; i < 10; i += 4) {
                const QByteArray name = stage + "/0/" + QByteArray::number(i);
                done = done
                    && (planted == QLatin1String("stage") ? ::link(outsideName(i).constData(), name.constData())
                                                          : ::symlink(outsideName(i).constData(), name.constData()))
                        == 0;
            }
        } else if (planted == QLatin1String("unpacked") && act == WINMSI_SANDBOX_SYNCFILE
                   && path.contains(QLatin1String("/stage/"))) {
            // The unpacked files are whole: each gets a name outside.
            done = true;
            for (const QString &name : QDir(QString::fromUtf8(folder)).entryList(QDir::Files)) {
                given << QStringLiteral("/given") + name;
                done = done
                    && ::link((folder + '/' + QFile::encodeName(name)).constData(),
                              QFile::encodeName(outside + given.last()).constData())
                        == 0;
            }
        } else if (planted == QLatin1String("journal") && act == WINMSI_SANDBOX_RENAME
                   && path.contains(QLatin1String("/stage/"))) {
            const QString journal = path.left(path.indexOf(QLatin1String("/stage/"))) + QStringLiteral("/journal");
            given << QStringLiteral("/journal");
            done = ::link(QFile::encodeName(journal).constData(), QFile::encodeName(outside + given.last()).constData())
                == 0;
        }
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    QCOMPARE(run(p), UINT(ERROR_INSTALL_FAILURE));
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(done);
    QVERIFY2(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n')).contains(refusal),
             qPrintable(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'))));
    const auto outsideKept = [&] {
        QMap<QString, QByteArray> after = TestSandbox::snapshot(outside);
        for (const QString &name : std::as_const(given))
            QVERIFY2(after.remove(name) == 1, qPrintable(name));
        QCOMPARE(after, outsideBefore);
    };
    outsideKept();
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    // Nothing of the product is placed; names planted in the run's folder
    // (or a folder planted before the run made it) are left as they were
    // planted: the run removes only what it made.
    const QStringList left = files();
    const bool leftInRunFolder = planted.startsWith(QLatin1String("stage")) || planted == QLatin1String("run folder");
    QCOMPARE(left.size(), planted == QLatin1String("stage folder") ? 10
                              : planted == QLatin1String("run folder") ? 1
                              : leftInRunFolder                        ? 3
                                                                       : 0);
    for (const QString &entry : left)
        QVERIFY2(entry.startsWith(QLatin1String("C/Config.Msi/")), qPrintable(entry));
    if (left.isEmpty())
        return;
    // The next start: a folder no mark names is no interrupted run of this
    // root; it is kept aside whole, told, and the start goes on.
    UINT next = 0;
    recorder.messages.clear();
    if (const MSIHANDLE h = openPackage(sandbox->packagePath(QStringLiteral("p.msi")), &next))
        MsiCloseHandle(h);
    outsideKept();
    QCOMPARE(next, UINT(ERROR_SUCCESS));
    const QStringList kept = files();
    QCOMPARE(kept.size(), left.size());
    for (const QString &entry : kept)
        QVERIFY2(entry.startsWith(QLatin1String("C/Config.Msi/Kept/")), qPrintable(entry));
    QVERIFY2(recorder.ofType(INSTALLMESSAGE_INFO, 1).join(QLatin1Char('\n')).contains(QLatin1String("is kept aside")),
             qPrintable(recorder.ofType(INSTALLMESSAGE_INFO, 1).join(QLatin1Char('\n'))));
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
}

void TestWinMsiExecute::fileThatAppearedIsKept_data()
{
    // The run, the file of the package at whose place a file appears, and
    // the act just before which it appears: the run placing its file there,
    // or moving the file there aside.
    // With `link`, what appears is a second name (a hard link) of a file
    // outside the root.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("link");
    QTest::newRow("install, where a new file is placed") << "install" << "HLVAPI.dll" << false;
    QTest::newRow("install, a file outside linked where a new file is placed") << "install" << "HLVAPI.dll" << true;
    QTest::newRow("repair, where a file was moved aside") << "repair" << "readme.txt" << false;
    QTest::newRow("repair, a file outside linked where a file was moved aside") << "repair" << "readme.txt" << true;
    QTest::newRow("remove, where a file was moved aside") << "remove" << "readme.txt" << false;
}

// A person's file appears at a place the run works on, after the run planned
// it: the run never replaces it. An install or repair stops and undoes
// itself, leaving that file (and the original a repair moved aside, which the
// run cannot put back over it, stays in the rollback folder for the next
// start, which refuses to go on until a person looks); a remove leaves it and
// ends.
void TestWinMsiExecute::fileThatAppearedIsKept()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(bool, link);
    const TestPackage p = TestPackage::standard();
    const QMap<QString, QString> properties = propertiesOf(kind);
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString outside = outsideDir.filePath(QStringLiteral("own"));
    if (kind != QLatin1String("install"))
        QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    const QString target = sandbox->hostPath(installDir + name);
    const QByteArray persons("a person's own file, written during the run");
    bool planted = false, moved = false;
    atAct = [&](int act, const QString &path, const QString &to) {
        if (planted)
            return;
        // Placing the package's file there, or (a remove) the next act after
        // the file there was moved aside.
        const bool placing = act == WINMSI_SANDBOX_RENAME && to == target;
        const bool movedAside = kind == QLatin1String("remove") && moved && !QFileInfo::exists(target);
        moved = moved || (act == WINMSI_SANDBOX_RENAME && path == target);
        if (!placing && !movedAside)
            return;
        QFile f(link ? outside : target);
        planted = f.open(QIODevice::WriteOnly | QIODevice::NewOnly) && f.write(persons) == persons.size();
        f.close();
        if (link)
            planted = planted && ::link(QFile::encodeName(outside).constData(), QFile::encodeName(target).constData()) == 0;
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    const UINT r = run(p, properties);
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(planted);
    QCOMPARE(sandbox->readFile(installDir + name), persons);
    if (link) { // the file outside, with its bytes, still has both names
        QFile own(outside);
        QVERIFY(own.open(QIODevice::ReadOnly));
        QCOMPARE(own.readAll(), persons);
        struct stat a, b;
        QVERIFY(::stat(QFile::encodeName(outside).constData(), &a) == 0
                && ::lstat(QFile::encodeName(target).constData(), &b) == 0);
        QCOMPARE(b.st_ino, a.st_ino);
    }
    if (kind == QLatin1String("remove")) {
        QCOMPARE(r, UINT(ERROR_SUCCESS));
        QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
        QCOMPARE(files(), QStringList{QStringLiteral("C/Program Files/Kestrum/Scanner/readme.txt")});
        return;
    }
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    QVERIFY2(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n')).contains(QLatin1String("is there already")),
             qPrintable(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'))));
    if (kind == QLatin1String("install")) {
        QCOMPARE(files(), QStringList{QStringLiteral("C/Program Files/Kestrum/Scanner/HLVAPI.dll")});
        QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
        QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
        return;
    }
    // The repair: the product's own readme.txt waits in the rollback folder;
    // the next start refuses, and deletes neither.
    bool kept = false;
    for (const QString &entry : sandbox->entries()) {
        QFile copy(sandbox->root() + QLatin1Char('/') + entry);
        if (entry.startsWith(QLatin1String("C/Config.Msi/")) && copy.open(QIODevice::ReadOnly))
            kept = kept || copy.readAll() == p.files[3].data;
    }
    QVERIFY(kept);
    UINT next = 0;
    QCOMPARE(openPackage(sandbox->packagePath(QStringLiteral("p.msi")), &next), MSIHANDLE(0));
    QCOMPARE(next, UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandbox->readFile(installDir + name), persons);
}

void TestWinMsiExecute::stagedFileSwappedIsNotPlaced_data()
{
    // The run, and what someone with write access to the run's folder does to
    // the staged driver library: after the placement was planned (its record
    // synced), just before the file is moved into place, or before the
    // placement was planned at all (as the unpacked files are synced).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("swap");
    for (const char *kind : {"install", "repair"})
        for (const char *swap : {"a hard link to an outside file, after planning",
                                 "a symbolic link to an outside file, after planning",
                                 "given a second name outside, after planning",
                                 "another file of its own, before planning"})
            QTest::addRow("%s, staged file %s", kind, swap) << QString::fromLatin1(kind) << QString::fromLatin1(swap);
}

// The staged file the run is about to place is not the one it unpacked (or
// has another name): it is not left in place; the run stops and undoes
// itself, and the driver library is never the outside file's inode.
void TestWinMsiExecute::stagedFileSwappedIsNotPlaced()
{
    QFETCH(QString, kind);
    QFETCH(QString, swap);
    const TestPackage p = TestPackage::standard();
    const QMap<QString, QString> properties = propertiesOf(kind);
    const QString target = sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"));
    if (kind == QLatin1String("repair")) {
        QCOMPARE(run(p), UINT(ERROR_SUCCESS));
        QFile changed(target); // what the repair mends
        QVERIFY(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
        changed.write("changed since");
    }
    QVERIFY(QDir(sandbox->root()).mkpath(QStringLiteral("C")));
    const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString outside = outsideDir.filePath(QStringLiteral("outside.dll"));
    {
        QFile f(outside);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3000, 'x')); // as long as the package's file
    }
    struct stat outsideStat;
    QVERIFY(::stat(QFile::encodeName(outside).constData(), &outsideStat) == 0);
    // The staged driver library: the one the run moves to the target.
    QString staged;
    bool done = false;
    atAct = [&](int act, const QString &path, const QString &to) {
        if (done)
            return;
        const QByteArray name = QFile::encodeName(path);
        if (swap.endsWith(QLatin1String("after planning"))) {
            if (act != WINMSI_SANDBOX_RENAME || to != target || !path.contains(QLatin1String("/stage/")))
                return;
            done = true;
            staged = path;
            if (swap.startsWith(QLatin1String("a hard link")))
                done = ::unlink(name.constData()) == 0
                    && ::link(QFile::encodeName(outside).constData(), name.constData()) == 0;
            else if (swap.startsWith(QLatin1String("a symbolic link")))
                done = ::unlink(name.constData()) == 0
                    && ::symlink(QFile::encodeName(outside).constData(), name.constData()) == 0;
            else
                done = ::link(name.constData(), QFile::encodeName(outsideDir.filePath(QStringLiteral("second"))).constData()) == 0;
            return;
        }
        // Before planning: as the unpacked files are synced, the library's
        // (the one of 3000 bytes) is replaced by another file, made new.
        if (act != WINMSI_SANDBOX_SYNCFILE || !path.contains(QLatin1String("/stage/")) || QFileInfo(path).size() != 3000)
            return;
        const QString other = path + QStringLiteral(".other");
        QFile f(other);
        done = f.open(QIODevice::WriteOnly) && f.write(QByteArray(3000, 'x')) == 3000;
        f.close();
        done = done && ::rename(QFile::encodeName(other).constData(), name.constData()) == 0;
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    recorder.messages.clear();
    const UINT r = run(p, properties);
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY2(done, "the staged file was not swapped");
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    // Undone whole: the root as before, but for what was put in the run's
    // stage in the place of its file (not the run's: it is not removed, and
    // waits in the rollback folder, for the next start to keep aside).
    QMap<QString, QByteArray> after = sandboxState(sandbox->root());
    QStringList left;
    for (auto it = after.begin(); it != after.end();) {
        if (!it.key().startsWith(QLatin1String("/C/Config.Msi"))) {
            ++it;
            continue;
        }
        if (it.value() != "folder")
            left << it.key();
        it = after.erase(it);
    }
    QCOMPARE(after, before);
    const bool runsOwn = swap.startsWith(QLatin1String("given a second name"));
    QCOMPARE(left.size(), runsOwn ? 0 : 1);
    QCOMPARE(QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")), !runsOwn);
    struct stat now;
    if (::lstat(QFile::encodeName(target).constData(), &now) == 0)
        QVERIFY(now.st_ino != outsideStat.st_ino);
    // The outside file is untouched, with its one name again (or with the
    // second one it was given in the stage).
    QFile f(outside);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray(3000, 'x'));
    QVERIFY(::stat(QFile::encodeName(outside).constData(), &now) == 0);
    QCOMPARE(now.st_nlink, nlink_t(swap.startsWith(QLatin1String("a hard link")) ? 2 : 1));
    QCOMPARE(productState(p.productCode),
             kind == QLatin1String("install") ? int(INSTALLSTATE_UNKNOWN) : int(INSTALLSTATE_DEFAULT));
    const QString told = recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QLatin1String("is not what the run planned to place there"))
                 || told.contains(QLatin1String("is not the file the run unpacked there")),
             qPrintable(told));
    if (runsOwn)
        return;
    // The next start keeps it aside and goes on.
    UINT next = 0;
    const MSIHANDLE h = openPackage(sandbox->packagePath(QStringLiteral("p.msi")), &next);
    QVERIFY2(h, qPrintable(QString::number(next)));
    MsiCloseHandle(h);
    QStringList kept;
    for (const QString &entry : sandbox->entries())
        if (entry.startsWith(QLatin1String("C/Config.Msi/")))
            kept << entry;
    QCOMPARE(kept.size(), 1);
    QVERIFY2(kept.first().startsWith(QLatin1String("C/Config.Msi/Kept/")), qPrintable(kept.first()));
}

void TestWinMsiExecute::linkAtATargetRefusedUpFront_data()
{
    // The run, and what a link (to a file or folder outside the root) stands
    // at before it starts: the driver library or the product's folder.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("folder");
    for (const char *kind : {"install", "upgrade", "repair", "remove"})
        for (const bool folder : {false, true})
            QTest::addRow("%s, a link at the %s", kind, folder ? "product folder" : "driver file")
                << QString::fromLatin1(kind) << folder;
}

// A link at a file the run would write or remove, or at its folder, is
// refused before anything changes: no folder made, no file moved, no mark or
// journal; the run ends 1603 with the reason. Once the link is gone, the run
// is made as if it had never been tried.
void TestWinMsiExecute::linkAtATargetRefusedUpFront()
{
    QFETCH(QString, kind);
    QFETCH(bool, folder);
    const TestPackage p = TestPackage::standard();
    TestPackage older = p;
    older.productCode = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    older.productVersion = QStringLiteral("0.9.0");
    older.upgrades.clear();
    older.files[0].data = QByteArray("the older driver");
    QVERIFY(QDir(sandbox->root()).mkpath(QStringLiteral("C")));
    if (kind == QLatin1String("upgrade"))
        QCOMPARE(run(older, {}, {}, QStringLiteral("older.msi")), UINT(ERROR_SUCCESS));
    else if (kind != QLatin1String("install"))
        QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString outside = outsideDir.filePath(QStringLiteral("target"));
    const QString at = folder ? sandbox->hostPath(installDir) : sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"));
    if (folder) {
        // The product's folder, with what it holds, moved out and linked back.
        QVERIFY(QDir().mkpath(at));
        QVERIFY(QDir().rename(at, outside));
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(at).absolutePath()));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("outside\n");
        file.close();
        QFile::remove(at);
    }
    QVERIFY(QFile::link(outside, at));
    const QMap<QString, QByteArray> before = sandboxState(sandbox->root());
    const QMap<QString, QByteArray> outsideBefore = TestSandbox::snapshot(outsideDir.path());

    recorder.messages.clear();
    QCOMPARE(run(p, propertiesOf(kind)), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandboxState(sandbox->root()), before);
    QCOMPARE(TestSandbox::snapshot(outsideDir.path()), outsideBefore);
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/C/Config.Msi")));
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/run-in-progress")));
    QVERIFY2(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n')).contains(QLatin1String("link")),
             qPrintable(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'))));
    // No rollback was needed: nothing had changed.
    QVERIFY(!recorder.ofType(INSTALLMESSAGE_ACTIONSTART, 1).contains(QStringLiteral("Rollback")));

    // The link gone (the folder back in its place), the run is made.
    QVERIFY(QFile::remove(at));
    if (folder)
        QVERIFY(QDir().rename(outside, at));
    QCOMPARE(run(p, propertiesOf(kind)), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(p.productCode),
             kind == QLatin1String("remove") ? int(INSTALLSTATE_UNKNOWN) : int(INSTALLSTATE_DEFAULT));
}

void TestWinMsiExecute::folderAtAFilesPathSurvives_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("afterPlanning");
    for (const char *kind : {"remove", "upgrade"})
        for (const bool after : {false, true})
            QTest::addRow("%s, the folder there %s", kind, after ? "once the file's removal was planned" : "before the run")
                << QString::fromLatin1(kind) << after;
}

// A person's folder tree stands where a file of the installed product was
// (made there before the run, or swapped in once the run planned the file's
// removal): a remove or an upgrade moves aside only the file it planned,
// never a folder in its place. The run is refused and undone, says why, and
// the tree is whole where it stood; the product stays installed.
void TestWinMsiExecute::folderAtAFilesPathSurvives()
{
    QFETCH(QString, kind);
    QFETCH(bool, afterPlanning);
    const TestPackage p = TestPackage::standard();
    TestPackage older = p;
    older.productCode = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    older.productVersion = QStringLiteral("0.9.0");
    older.upgrades.clear();
    older.files[0].data = QByteArray("the older driver");
    const bool upgrade = kind == QLatin1String("upgrade");
    QVERIFY(QDir(sandbox->root()).mkpath(QStringLiteral("C")));
    if (upgrade)
        QCOMPARE(run(older, {}, {}, QStringLiteral("older.msi")), UINT(ERROR_SUCCESS));
    else
        QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    const QString installed = upgrade ? older.productCode : p.productCode;
    const QString target = sandbox->hostPath(installDir + QStringLiteral("readme.txt"));
    const QString relativeTarget = target.mid(sandbox->root().size());
    QMap<QString, QByteArray> before = sandboxState(sandbox->root());
    before.remove(relativeTarget);
    const auto plant = [&] {
        return QFile::remove(target) && QDir().mkpath(target + QStringLiteral("/notes"))
            && writeBytes(target + QStringLiteral("/notes/today.txt"), "a person's notes")
            && writeBytes(target + QStringLiteral("/list.txt"), "a person's list");
    };
    bool planted = false;
    if (afterPlanning) {
        atAct = [&](int act, const QString &path, const QString &) {
            if (!planted && act == WINMSI_SANDBOX_RENAME && path == target)
                planted = plant();
        };
        WinMsiTestSetSandboxHook(&callAtAct);
    } else {
        planted = plant();
    }
    recorder.messages.clear();
    const UINT r = run(p, propertiesOf(upgrade ? QStringLiteral("install") : QStringLiteral("remove")));
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(planted);
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    // The tree is whole where it stood; everything else as before the run.
    QMap<QString, QByteArray> after = sandboxState(sandbox->root());
    QCOMPARE(after.take(relativeTarget + QStringLiteral("/notes/today.txt")), QByteArray("a person's notes"));
    QCOMPARE(after.take(relativeTarget + QStringLiteral("/list.txt")), QByteArray("a person's list"));
    QCOMPARE(after.take(relativeTarget + QStringLiteral("/notes")), QByteArray("folder"));
    QCOMPARE(after.take(relativeTarget), QByteArray("folder"));
    QCOMPARE(after, before);
    QCOMPARE(productState(installed), int(INSTALLSTATE_DEFAULT));
    if (upgrade)
        QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    const QString told = recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'));
    QVERIFY2(told.contains(afterPlanning ? QLatin1String("is not the file the run planned to remove")
                                         : QLatin1String("is not a file")),
             qPrintable(told));
}

// The staged driver library is replaced after its placement was planned, so
// that the placement brings what was not planned; as the run moves it back,
// a person's file takes the library's name. The run moves back only what its
// rename brought: the person's file stays where it was put, whole.
void TestWinMsiExecute::personsFileThatTakesATargetsNameSurvives()
{
    const TestPackage p = TestPackage::standard();
    const QString target = sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"));
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString outside = outsideDir.filePath(QStringLiteral("outside.dll"));
    QVERIFY(writeBytes(outside, QByteArray(3000, 'x')));
    const QByteArray persons("a person's own file, which took the library's name");
    bool swapped = false, taken = false;
    atAct = [&](int act, const QString &path, const QString &to) {
        if (act != WINMSI_SANDBOX_RENAME)
            return;
        if (!swapped && to == target && path.contains(QLatin1String("/stage/"))) {
            swapped = ::unlink(QFile::encodeName(path).constData()) == 0
                && ::link(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()) == 0;
        } else if (swapped && !taken && path == target && to.contains(QLatin1String("/stage/"))) {
            const QString own = target + QStringLiteral(".person");
            taken = writeBytes(own, persons)
                && ::rename(QFile::encodeName(own).constData(), QFile::encodeName(target).constData()) == 0;
        }
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    recorder.messages.clear();
    const UINT r = run(p);
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(swapped && taken);
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), persons);
    QCOMPARE(files(), QStringList{QStringLiteral("C/Program Files/Kestrum/Scanner/HLVAPI.dll")});
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
    QFile f(outside);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray(3000, 'x'));
    const QString told = recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QLatin1String("is not what the run planned to place there")), qPrintable(told));
}

void TestWinMsiExecute::leftoversInTheRollbackFolderDoNotJam_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a folder holding a file, and no journal") << "folder";
    QTest::newRow("a file") << "file";
    QTest::newRow("a link to a folder outside the root") << "link";
}

// Something no mark names stands in the rollback folder: it is no
// interrupted run of this root. The next run keeps it aside whole (in
// C/Config.Msi/Kept; a link as a link), says so, and goes on; so do the runs
// after it.
void TestWinMsiExecute::leftoversInTheRollbackFolderDoNotJam()
{
    QFETCH(QString, what);
    const TestPackage p = TestPackage::standard();
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    QVERIFY(writeBytes(outsideDir.filePath(QStringLiteral("keep")), "outside"));
    const QMap<QString, QByteArray> outsideBefore = TestSandbox::snapshot(outsideDir.path());
    const QString base = sandbox->root() + QStringLiteral("/C/Config.Msi");
    QVERIFY(QDir().mkpath(base));
    const QString foreign = base + QStringLiteral("/12345-67890");
    if (what == QLatin1String("folder"))
        QVERIFY(writeBytes(foreign + QStringLiteral("/notes.txt"), "someone's"));
    else if (what == QLatin1String("file"))
        QVERIFY(writeBytes(foreign, "someone's"));
    else
        QVERIFY(QFile::link(outsideDir.path(), foreign));
    recorder.messages.clear();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    const QString told = recorder.ofType(INSTALLMESSAGE_INFO, 1).join(QLatin1Char('\n'));
    QVERIFY2(told.contains(foreign) && told.contains(QLatin1String("is kept aside")), qPrintable(told));
    const QString kept = base + QStringLiteral("/Kept/12345-67890");
    QVERIFY(!QFileInfo::exists(foreign) && !QFileInfo(foreign).isSymLink());
    if (what == QLatin1String("link")) {
        QCOMPARE(QFileInfo(kept).symLinkTarget(), outsideDir.path());
    } else {
        QFile file(what == QLatin1String("folder") ? kept + QStringLiteral("/notes.txt") : kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("someone's"));
    }
    QCOMPARE(TestSandbox::snapshot(outsideDir.path()), outsideBefore);
    // The runs after it go on; what was kept stays.
    QCOMPARE(run(p, propertiesOf(QStringLiteral("remove"))), UINT(ERROR_SUCCESS));
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QVERIFY(QFileInfo::exists(kept) || QFileInfo(kept).isSymLink());
    QCOMPARE(TestSandbox::snapshot(outsideDir.path()), outsideBefore);
}

void TestWinMsiExecute::linkAppearingMidRunDoesNotJam_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("folder");
    QTest::newRow("install, a link at the driver file's path as the file is placed") << "install" << false;
    QTest::newRow("repair, a link in the place of the product's folder as a file is placed") << "repair" << true;
    QTest::newRow("install, a link in the place of the product's folder as a file is placed") << "install" << true;
}

// A link appears during a run where it places a file: at the file's path, or
// in the place of the product's folder (the folder moved out of the root).
// The run ends, undone as far as nothing goes through the link (an original
// it could not put back is kept aside by the next start, and told); the next
// start goes on, and the next run refuses the link up front as it refuses
// one found before any run, changing nothing. Nothing outside the root
// changes. With the link gone (and the folder back), the run is made.
void TestWinMsiExecute::linkAppearingMidRunDoesNotJam()
{
    QFETCH(QString, kind);
    QFETCH(bool, folder);
    const TestPackage p = TestPackage::standard();
    QVERIFY(QDir(sandbox->root()).mkpath(QStringLiteral("C")));
    if (kind == QLatin1String("repair"))
        QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    QVERIFY(writeBytes(outsideDir.filePath(QStringLiteral("linked/HLVAPI.dll")), "outside"));
    const QString linked = outsideDir.filePath(QStringLiteral("linked"));
    const QString movedOut = outsideDir.filePath(QStringLiteral("moved"));
    const QMap<QString, QByteArray> outsideBefore = TestSandbox::snapshot(linked);
    const QString target = sandbox->hostPath(installDir + QStringLiteral("HLVAPI.dll"));
    const QString productFolder = QFileInfo(target).absolutePath();
    const QString at = folder ? productFolder : target;
    bool linkedThere = false;
    atAct = [&](int act, const QString &path, const QString &to) {
        if (linkedThere || act != WINMSI_SANDBOX_RENAME || to != target || !path.contains(QLatin1String("/stage/")))
            return;
        const QByteArray there = QFile::encodeName(at);
        if (folder)
            linkedThere = ::rename(there.constData(), QFile::encodeName(movedOut).constData()) == 0
                && ::symlink(QFile::encodeName(linked).constData(), there.constData()) == 0;
        else
            linkedThere = ::symlink(QFile::encodeName(linked + QStringLiteral("/HLVAPI.dll")).constData(),
                                    there.constData())
                == 0;
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    recorder.messages.clear();
    QCOMPARE(run(p, propertiesOf(kind)), UINT(ERROR_INSTALL_FAILURE));
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(linkedThere);
    QCOMPARE(TestSandbox::snapshot(linked), outsideBefore);
    QVERIFY(!QFileInfo::exists(sandbox->root() + QStringLiteral("/run-in-progress")));
    QCOMPARE(productState(p.productCode), kind == QLatin1String("repair") ? int(INSTALLSTATE_DEFAULT)
                                                                         : int(INSTALLSTATE_UNKNOWN));

    // The next start goes on.
    UINT next = 0;
    const MSIHANDLE h = openPackage(sandbox->packagePath(QStringLiteral("p.msi")), &next);
    QVERIFY2(h, qPrintable(QString::number(next)));
    MsiCloseHandle(h);
    QCOMPARE(TestSandbox::snapshot(linked), outsideBefore);
    for (const QString &entry : sandbox->entries())
        QVERIFY2(!entry.startsWith(QLatin1String("C/Config.Msi/")) || entry.startsWith(QLatin1String("C/Config.Msi/Kept/")),
                 qPrintable(entry));
    // The next run refuses the link before it changes anything.
    const QMap<QString, QByteArray> withLink = sandboxState(sandbox->root());
    recorder.messages.clear();
    QCOMPARE(run(p, propertiesOf(kind)), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(sandboxState(sandbox->root()), withLink);
    QVERIFY(!recorder.ofType(INSTALLMESSAGE_ACTIONSTART, 1).contains(QStringLiteral("Rollback")));
    QVERIFY2(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n')).contains(QLatin1String("link")),
             qPrintable(recorder.ofType(INSTALLMESSAGE_ERROR, 2).join(QLatin1Char('\n'))));
    QCOMPARE(TestSandbox::snapshot(linked), outsideBefore);

    // The link gone (the folder back), the run is made.
    QVERIFY(QFile::remove(at));
    if (folder)
        QVERIFY(QDir().rename(movedOut, productFolder));
    QCOMPARE(run(p, propertiesOf(kind)), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    QCOMPARE(sandbox->readFile(installDir + QStringLiteral("HLVAPI.dll")), p.files[0].data);
}

// The run's folder is swapped for another folder (holding someone's file)
// as the run cleans it up after its change is made: the run is done, and
// says the folder was left; the next start keeps the folder standing there
// aside, whole, and goes on.
void TestWinMsiExecute::runFolderSwappedMidCleanUp()
{
    const TestPackage p = TestPackage::standard();
    bool markGone = false;
    QString swapped;
    atAct = [&](int act, const QString &path, const QString &) {
        if (act == WINMSI_SANDBOX_REMOVE && path.endsWith(QLatin1String("/run-in-progress"))) {
            markGone = true;
            return;
        }
        const QString base = sandbox->root() + QStringLiteral("/C/Config.Msi/");
        if (!markGone || !swapped.isEmpty() || !path.startsWith(base))
            return;
        const QString folder = base + path.mid(base.size()).section(QLatin1Char('/'), 0, 0);
        if (::rename(QFile::encodeName(folder).constData(), QFile::encodeName(sandbox->root() + QStringLiteral("/aside")).constData())
                == 0
            && writeBytes(folder + QStringLiteral("/someone.txt"), "someone's"))
            swapped = folder;
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    recorder.messages.clear();
    QCOMPARE(run(p), UINT(ERROR_SUCCESS));
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(!swapped.isEmpty());
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_DEFAULT));
    QVERIFY2(recorder.ofType(INSTALLMESSAGE_INFO, 0).join(QLatin1Char('\n')).contains(QLatin1String("The rollback folder was left")),
             qPrintable(recorder.ofType(INSTALLMESSAGE_INFO, 0).join(QLatin1Char('\n'))));
    QFile someone(swapped + QStringLiteral("/someone.txt"));
    QVERIFY(someone.exists());

    // The next start: the folder that no mark names is kept aside; the runs go on.
    UINT next = 0;
    const MSIHANDLE h = openPackage(sandbox->packagePath(QStringLiteral("p.msi")), &next);
    QVERIFY2(h, qPrintable(QString::number(next)));
    MsiCloseHandle(h);
    QFile kept(sandbox->root() + QStringLiteral("/C/Config.Msi/Kept/") + QFileInfo(swapped).fileName()
               + QStringLiteral("/someone.txt"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("someone's"));
    QCOMPARE(run(p, propertiesOf(QStringLiteral("remove"))), UINT(ERROR_SUCCESS));
    QCOMPARE(productState(p.productCode), int(INSTALLSTATE_UNKNOWN));
}

void TestWinMsiExecute::folderMovedOutOfTheRootLosesNothingMore_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the run's folder, as its copies are removed after a remove") << "remove";
    QTest::newRow("the run's folder, as the unpacked files are made") << "install";
}

// The run's folder is moved out of the root as its makers or removers work
// in it through folders they hold: each proves its folder still at its path
// before it acts, so nothing more is made or removed there than what was in
// flight. A remove (its change made) says the folder was left; an install
// stops, undone, with the reason.
void TestWinMsiExecute::folderMovedOutOfTheRootLosesNothingMore()
{
    QFETCH(QString, kind);
    const bool removing = kind == QLatin1String("remove");
    const TestPackage many = withManyFiles(600);
    const QString path = sandbox->packagePath(QStringLiteral("many.msi"));
    QVERIFY(many.build(path));
    if (removing)
        QCOMPARE(runPath(path), UINT(ERROR_SUCCESS));
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString moved = outsideDir.filePath(QStringLiteral("moved"));
    constexpr int kAt = 50;
    int seen = 0;
    bool markGone = !removing;
    QString movedFrom;
    atAct = [&](int act, const QString &at, const QString &) {
            if (act == WINMSI_SANDBOX_REMOVE && at.endsWith(QLatin1String("/run-in-progress")))
            markGone = true;
        const QString base = sandbox->root() + QStringLiteral("/C/Config.Msi/");
        const bool counted = removing ? act == WINMSI_SANDBOX_REMOVE && at.endsWith(QLatin1String(".rbf"))
                                      : act == WINMSI_SANDBOX_CREATEFILE && at.contains(QLatin1String("/stage/1/"));
        if (!markGone || !movedFrom.isEmpty() || !at.startsWith(base) || !counted || ++seen < kAt)
            return;
        const QString folder = base + at.mid(base.size()).section(QLatin1Char('/'), 0, 0);
        if (::rename(QFile::encodeName(folder).constData(), QFile::encodeName(moved).constData()) == 0)
            movedFrom = folder;
    };
    WinMsiTestSetSandboxHook(&callAtAct);
    recorder.messages.clear();
    const UINT r = runPath(path, removing ? propertiesOf(QStringLiteral("remove")) : QMap<QString, QString>());
    WinMsiTestSetSandboxHook(nullptr);
    QVERIFY(!movedFrom.isEmpty());
    const QStringList told = recorder.ofType(INSTALLMESSAGE_INFO, 1) + recorder.ofType(INSTALLMESSAGE_ERROR, 2);
    const QString toldText = told.join(QLatin1Char('\n'));
    // The first maker or remover to meet the move tells it: one that holds
    // its folder finds it replaced; one of the other makers, still to walk to
    // its folder from the root, finds no run's folder on its way.
    const bool replaced = toldText.contains(QLatin1String("was replaced during the change"));
    const bool missing = !removing && toldText.contains(movedFrom + QStringLiteral("/stage/"))
                         && toldText.contains(QLatin1String("No such file or directory"));
    QVERIFY2(replaced || missing, qPrintable(toldText));
    if (removing) {
        QCOMPARE(r, UINT(ERROR_SUCCESS));
        QCOMPARE(productState(many.productCode), int(INSTALLSTATE_UNKNOWN));
        // Of the copies, only those removed before the move (and one in
        // flight on each remover) are gone.
        const int copies = QDir(moved).entryList({QStringLiteral("*.rbf")}, QDir::Files).size();
        QVERIFY2(copies >= many.files.size() - (kAt - 1) - 8, qPrintable(QString::number(copies)));
    } else {
        QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
        QCOMPARE(productState(many.productCode), int(INSTALLSTATE_UNKNOWN));
        // The maker of that folder made nothing after the move.
        QCOMPARE(QDir(moved + QStringLiteral("/stage/1")).entryList(QDir::Files).size(), kAt - 1);
    }
    // The root knows nothing of the moved folder; the next run goes on.
    QCOMPARE(runPath(path, removing ? QMap<QString, QString>() : propertiesOf(QStringLiteral("install"))),
             UINT(ERROR_SUCCESS));
}

QTEST_GUILESS_MAIN(TestWinMsiExecute)
#include "tst_winmsi_execute.moc"
