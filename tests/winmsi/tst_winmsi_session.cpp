// Sandbox, target folders, features and disk space, products, the user
// interface actions and the external handler of the engine stand-in.
#include "msitestutil.h"
#include "testpackage.h"
#include "testsandbox.h"

#include <winmsisandbox.h>

#include <QStorageInfo>
#include <QDir>
#include <QTest>

#include <thread>

using namespace winmsi_error;

namespace {
const QString installDir = QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\");
// Each cost term is rounded up to whole 512-byte units, the unit the feature costs and the
// PrimaryVolumeSpace properties are compared in. For example, 3000 bytes gives (3000 + 511) / 512
// = 6, because 5 units hold only 2560 bytes.
qint64 units(qint64 bytes)
{
    return (bytes + 511) / 512;
}
} // namespace

// Each test slot gets a fresh sandbox and a fresh copy of the standard package from init. Cleanup
// resets the process-wide message handler and logging, and closes any open package, so no test
// sees another test's state.
class TestWinMsiSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void targetPathsFollowTheSandbox();
    void setTargetPath_data();
    void setTargetPath();
    void featureStatesAndCosts();
    void spaceFollowsSelectionsAndFolder();
    void verifyDiskSpaceOnSmallVolume();
    void productStateAndInfo();
    void findRelatedProductsFillsOlderFound();
    void findRelatedProductsComparesThreeFields_data();
    void findRelatedProductsComparesThreeFields();
    void appSearchReadsTheRegistry();
    void launchConditionStopsWithError();
    void launchConditionThatIsAnError_data();
    void launchConditionThatIsAnError();
    void uiActionsSendTheirMessages();
    void handlerCancelComesBack();
    void handlerFilterAndLog();

private:
    // Owned here: it is created in init and deleted in cleanup. Registered products and control
    // files therefore never outlive one test.
    TestSandbox *sandbox = nullptr;
    // Zero means no package is open. Cleanup closes the handle only when it is non-zero, and tests
    // that close it early set it back to 0.
    MSIHANDLE package = 0;
    // Tests edit this description before calling open(), so the edits go into the built package.
    // An edit after opening takes effect only after closing and reopening.
    TestPackage sample;
    // Reset in init. A test calls install() on it only when it wants to receive the engine's
    // messages.
    MessageRecorder recorder;

    // Builds sample into driver.msi inside the sandbox and stores the handle in package without
    // closing the old one, so callers that reopen close the previous handle first.
    MSIHANDLE open();
    // Reads a property as a number. An absent or non-numeric value gives 0 through toLongLong.
    qint64 prop(const QString &name) { return msiProperty(package, name).toLongLong(); }
};

void TestWinMsiSession::init()
{
    sandbox = new TestSandbox;
    QVERIFY(sandbox->isValid());
    sample = TestPackage::standard();
    recorder = MessageRecorder();
}

void TestWinMsiSession::cleanup()
{
    // The handler and logging are global to the process, so they are reset here before the next
    // test can use them.
    MessageRecorder::uninstall();
    MsiEnableLogW(0, nullptr, 0);
    if (package)
        MsiCloseHandle(package);
    package = 0;
    // The sandbox goes only after the package handle has been closed.
    delete sandbox;
    sandbox = nullptr;
}

MSIHANDLE TestWinMsiSession::open()
{
    package = buildAndOpen(sample, sandbox->packagePath(QStringLiteral("driver.msi")));
    return package;
}

void TestWinMsiSession::targetPathsFollowTheSandbox()
{
    QVERIFY(open());
    QString path;
    // Resolved on first need, before the costing actions ran.
    QCOMPARE(targetPath(package, QStringLiteral("INSTALLLOCATION"), &path), UINT(ERROR_SUCCESS));
    QCOMPARE(path, installDir);
    // The three costing actions run in this order, and every folder is checked again afterwards to
    // show that costing leaves the resolved paths unchanged.
    QCOMPARE(MsiDoActionW(package, u"CostInitialize"), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiDoActionW(package, u"FileCost"), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    const QList<QPair<QString, QString>> expected = {
        {QStringLiteral("TARGETDIR"), QStringLiteral("C:\\")},
        {QStringLiteral("INSTALLLOCATION"), installDir},
        {QStringLiteral("DriversDir"), installDir + QStringLiteral("drivers\\")},
        {QStringLiteral("PRODUCTSTARTMENUFOLDER"),
         QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kestrum Scanner\\")},
        {QStringLiteral("DesktopFolder"), QStringLiteral("C:\\Users\\Public\\Desktop\\")},
    };
    for (const auto &e : expected) {
        QCOMPARE(targetPath(package, e.first, &path), UINT(ERROR_SUCCESS));
        QCOMPARE(path, e.second);
        QCOMPARE(msiProperty(package, e.first), e.second); // folders are properties too
    }
    // An unknown Directory key is reported as ERROR_DIRECTORY, not as an empty path.
    QCOMPARE(targetPath(package, QStringLiteral("NoSuchFolder"), &path), UINT(ERROR_DIRECTORY));
    // The sandbox's place of a Windows path.
    char host[1024];
    // In and out parameter: on entry it holds the size of host in bytes.
    DWORD len = sizeof host;
    QCOMPARE(WinMsiSandboxPath(W(installDir).c_str(), host, &len), UINT(ERROR_SUCCESS));
    QCOMPARE(QString::fromUtf8(host), sandbox->root() + QStringLiteral("/C/Program Files/Kestrum/Scanner"));
    // Reset to the full buffer size before reuse, since the previous call may have changed it.
    len = sizeof host;
    // Parent steps that climb above the drive root are rejected with ERROR_INVALID_PARAMETER
    // instead of being mapped to a host path.
    QCOMPARE(WinMsiSandboxPath(u"C:\\a\\..\\..\\etc", host, &len), UINT(ERROR_INVALID_PARAMETER));
}

void TestWinMsiSession::setTargetPath_data()
{
    // Each row gives the path passed to MsiSetTargetPathW, the expected return code, and
    // INSTALLLOCATION afterwards. Accepted paths are normalised: a trailing backslash is added and
    // the drive letter is upper-cased. A rejected path leaves installDir in place.
    QTest::addColumn<QString>("path");
    QTest::addColumn<uint>("result");
    QTest::addColumn<QString>("expected"); // INSTALLLOCATION afterwards
    QTest::newRow("trailing backslash") << "C:\\Drivers\\Scanner\\" << uint(ERROR_SUCCESS) << "C:\\Drivers\\Scanner\\";
    QTest::newRow("without backslash") << "C:\\Drivers\\Scanner" << uint(ERROR_SUCCESS) << "C:\\Drivers\\Scanner\\";
    QTest::newRow("drive root") << "C:\\" << uint(ERROR_SUCCESS) << "C:\\";
    QTest::newRow("lower-case drive") << "c:\\x" << uint(ERROR_SUCCESS) << "C:\\x\\";
    // D counts as an existing drive because setTargetPath creates the sandbox's D folder before
    // opening. Q has no folder, so it is an absent drive.
    QTest::newRow("other existing drive") << "D:\\Apps\\" << uint(ERROR_SUCCESS) << "D:\\Apps\\";
    QTest::newRow("absent drive") << "Q:\\Apps\\" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("no drive") << "\\Program Files\\X" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("relative") << "Program Files\\X" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("drive-relative") << "C:Program Files" << uint(ERROR_FUNCTION_FAILED) << installDir;
    // The remaining rows each break one rule of a full local path: a network share, a . or ..
    // component, a forbidden character, a forward slash, an empty component, or no text at all.
    QTest::newRow("network") << "\\\\server\\share\\x" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("parent step") << "C:\\Program Files\\..\\..\\etc" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("dot") << "C:\\.\\x" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("forbidden character") << "C:\\a<b\\" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("slash") << "C:\\a/b" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("empty component") << "C:\\a\\\\b" << uint(ERROR_FUNCTION_FAILED) << installDir;
    QTest::newRow("empty") << "" << uint(ERROR_FUNCTION_FAILED) << installDir;
}

void TestWinMsiSession::setTargetPath()
{
    QFETCH(QString, path);
    QFETCH(uint, result);
    QFETCH(QString, expected);
    // Creates the D folder so that the "D:\\Apps\\" row names a drive that exists.
    QVERIFY(QDir().mkpath(sandbox->root() + QStringLiteral("/D")));
    QVERIFY(open());
    // Costing is finalised first, since Windows Installer changes target paths only after
    // CostFinalize.
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiSetTargetPathW(package, u"INSTALLLOCATION", W(path).c_str()), UINT(result));
    QString now;
    QCOMPARE(targetPath(package, QStringLiteral("INSTALLLOCATION"), &now), UINT(ERROR_SUCCESS));
    QCOMPARE(now, expected);
    // Sub-folders follow their parent; other folders stay.
    QCOMPARE(targetPath(package, QStringLiteral("DriversDir"), &now), UINT(ERROR_SUCCESS));
    QCOMPARE(now, expected + QStringLiteral("drivers\\"));
    // KestrumDir is not under INSTALLLOCATION, so it keeps its default path whether or not the
    // move succeeded.
    QCOMPARE(targetPath(package, QStringLiteral("KestrumDir"), &now), UINT(ERROR_SUCCESS));
    QCOMPARE(now, QStringLiteral("C:\\Program Files\\Kestrum\\"));
    // On failure, field 1 of the last error record carries the same code that MsiSetTargetPathW
    // returned.
    if (result != ERROR_SUCCESS) {
        MSIHANDLE err = MsiGetLastErrorRecord();
        QVERIFY(err);
        QCOMPARE(MsiRecordGetInteger(err, 1), int(result));
        MsiCloseHandle(err);
    }
    // An unknown folder fails with ERROR_DIRECTORY even when the path itself is valid.
    QCOMPARE(MsiSetTargetPathW(package, u"NoSuchFolder", u"C:\\x\\"), UINT(ERROR_DIRECTORY));
    // Nothing is created on disk by choosing a folder.
    QVERIFY(!QFileInfo::exists(sandbox->hostPath(expected) + QStringLiteral("/drivers")));
}

void TestWinMsiSession::featureStatesAndCosts()
{
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"CostInitialize"), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    // Terms are rounded one by one, so the sum can exceed the rounded total. For example, 3000 and
    // 10 bytes give 6 + 1 = 7 units, while 3010 bytes alone is 6.
    const qint64 driverUnits = units(3000) + units(sample.files[1].data.size());
    // Built the same way for Tools, from 1500 bytes plus file 3's data.
    const qint64 toolUnits = units(1500) + units(sample.files[3].data.size());

    INSTALLSTATE installed = INSTALLSTATE_UNKNOWN, action = INSTALLSTATE_UNKNOWN;
    QCOMPARE(MsiGetFeatureStateW(package, u"Driver", &installed, &action), UINT(ERROR_SUCCESS));
    // Nothing is installed yet, so the installed state is absent while the selected action is
    // local.
    QCOMPARE(installed, INSTALLSTATE_ABSENT);
    QCOMPARE(action, INSTALLSTATE_LOCAL);
    int cost = -1;
    QCOMPARE(MsiGetFeatureCostW(package, u"Driver", MSICOSTTREE_SELFONLY, INSTALLSTATE_LOCAL, &cost),
             UINT(ERROR_SUCCESS));
    QCOMPARE(qint64(cost), driverUnits);
    QCOMPARE(MsiGetFeatureCostW(package, u"Tools", MSICOSTTREE_SELFONLY, INSTALLSTATE_LOCAL, &cost),
             UINT(ERROR_SUCCESS));
    QCOMPARE(qint64(cost), toolUnits);
    QCOMPARE(MsiGetFeatureCostW(package, u"Tools", MSICOSTTREE_SELFONLY, INSTALLSTATE_ABSENT, &cost),
             UINT(ERROR_SUCCESS));
    QCOMPARE(cost, 0); // nothing installed, nothing freed

    // Switching Tools off and back on shows that MsiSetFeatureStateW changes the action state
    // directly, without running CostFinalize again.
    QCOMPARE(MsiSetFeatureStateW(package, u"Tools", INSTALLSTATE_ABSENT), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiGetFeatureStateW(package, u"Tools", &installed, &action), UINT(ERROR_SUCCESS));
    QCOMPARE(action, INSTALLSTATE_ABSENT);
    QCOMPARE(MsiSetFeatureStateW(package, u"Tools", INSTALLSTATE_LOCAL), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiGetFeatureStateW(package, u"Tools", &installed, &action), UINT(ERROR_SUCCESS));
    QCOMPARE(action, INSTALLSTATE_LOCAL);

    // Getting, setting and costing an unknown feature all report ERROR_UNKNOWN_FEATURE.
    QCOMPARE(MsiGetFeatureStateW(package, u"NoSuch", &installed, &action), UINT(ERROR_UNKNOWN_FEATURE));
    QCOMPARE(MsiSetFeatureStateW(package, u"NoSuch", INSTALLSTATE_LOCAL), UINT(ERROR_UNKNOWN_FEATURE));
    QCOMPARE(MsiGetFeatureCostW(package, u"NoSuch", MSICOSTTREE_SELFONLY, INSTALLSTATE_LOCAL, &cost),
             UINT(ERROR_UNKNOWN_FEATURE));
    // INSTALLSTATE_BROKEN cannot be requested as an action, so it is rejected as a parameter.
    QCOMPARE(MsiSetFeatureStateW(package, u"Tools", INSTALLSTATE_BROKEN), UINT(ERROR_INVALID_PARAMETER));

    // A feature above the install level is not selected.
    sample.features[1].level = 200;
    // The level is stored in the built package, so the package is closed and rebuilt for the
    // change to apply.
    MsiCloseHandle(package);
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiGetFeatureStateW(package, u"Tools", &installed, &action), UINT(ERROR_SUCCESS));
    // Tools now has no action (UNKNOWN), so the required space on the next line counts Driver
    // alone.
    QCOMPARE(action, INSTALLSTATE_UNKNOWN);
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceRequired")), driverUnits);
}

void TestWinMsiSession::spaceFollowsSelectionsAndFolder()
{
    // Each line of the volumes control file is a drive letter and a size in bytes. C gets 10485760
    // bytes; D gets 51200 bytes, which is 51200 / 512 = 100 units.
    QVERIFY(sandbox->writeControl(QStringLiteral("volumes"), QStringLiteral("C 10485760\nD 51200\n")));
    QVERIFY(QDir().mkpath(sandbox->root() + QStringLiteral("/D")));
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    const qint64 driverUnits = units(3000) + units(sample.files[1].data.size());
    const qint64 toolUnits = units(1500) + units(sample.files[3].data.size());
    // 10485760 / 512 = 20480 units available on C.
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceAvailable")), 10485760 / 512);
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceRequired")), driverUnits + toolUnits);
    // Remaining space is available minus required, with both features selected.
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceRemaining")), 10485760 / 512 - driverUnits - toolUnits);
    QCOMPARE(msiProperty(package, QStringLiteral("PrimaryVolumePath")), QStringLiteral("C:"));

    // Deselecting a feature recomputes the space properties at once.
    QCOMPARE(MsiSetFeatureStateW(package, u"Tools", INSTALLSTATE_ABSENT), UINT(ERROR_SUCCESS));
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceRequired")), driverUnits);
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceRemaining")), 10485760 / 512 - driverUnits);

    // Moving INSTALLLOCATION to D also moves the primary volume, so available space becomes D's
    // 100 units and remaining becomes 100 minus Driver's units.
    QCOMPARE(MsiSetTargetPathW(package, u"INSTALLLOCATION", u"D:\\Scanner"), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(package, QStringLiteral("PrimaryVolumePath")), QStringLiteral("D:"));
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceAvailable")), 100);
    QCOMPARE(prop(QStringLiteral("PrimaryVolumeSpaceRemaining")), 100 - driverUnits);

    // Without a control file the sandbox's own free space counts.
    QVERIFY(sandbox->removeControl(QStringLiteral("volumes")));
    QCOMPARE(MsiSetTargetPathW(package, u"INSTALLLOCATION", u"C:\\Scanner"), UINT(ERROR_SUCCESS));
    // Free space on the host can change between the two reads, so the check allows 1 percent plus
    // 2048 units (1 MiB) of difference.
    const qint64 real = QStorageInfo(sandbox->root()).bytesAvailable() / 512;
    QVERIFY(qAbs(prop(QStringLiteral("PrimaryVolumeSpaceAvailable")) - real) < real / 100 + 2048);
}

void TestWinMsiSession::verifyDiskSpaceOnSmallVolume()
{
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    // Without a volumes file the selection fits. With C limited to 4096 bytes, which is 8 units,
    // the same selection no longer fits and remaining space goes negative.
    QCOMPARE(MsiVerifyDiskSpace(package), UINT(ERROR_SUCCESS));
    QVERIFY(sandbox->writeControl(QStringLiteral("volumes"), QStringLiteral("C 4096\n")));
    QCOMPARE(MsiVerifyDiskSpace(package), UINT(ERROR_DISK_FULL));
    QVERIFY(prop(QStringLiteral("PrimaryVolumeSpaceRemaining")) < 0);
    // Deselecting enough makes it fit again.
    QCOMPARE(MsiSetFeatureStateW(package, u"Driver", INSTALLSTATE_ABSENT), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiSetFeatureStateW(package, u"Tools", INSTALLSTATE_ABSENT), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiVerifyDiskSpace(package), UINT(ERROR_SUCCESS));
    // A handle that is not an open package gives ERROR_INVALID_HANDLE.
    QCOMPARE(MsiVerifyDiskSpace(package + 1000), UINT(ERROR_INVALID_HANDLE));
}

void TestWinMsiSession::productStateAndInfo()
{
    const QString older = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    // The product is unknown before it is registered. Once registered it is DEFAULT, and the GUID
    // also matches in lower case.
    QCOMPARE(MsiQueryProductStateW(W(older).c_str()), INSTALLSTATE_UNKNOWN);
    QVERIFY(sandbox->registerProduct(older, sample.upgradeCode, QStringLiteral("0.9.1"), QStringLiteral("Old driver")));
    QCOMPARE(MsiQueryProductStateW(W(older).c_str()), INSTALLSTATE_DEFAULT);
    QCOMPARE(MsiQueryProductStateW(W(older.toLower()).c_str()), INSTALLSTATE_DEFAULT);
    // Text that is not a GUID is an invalid argument, not an unknown product.
    QCOMPARE(MsiQueryProductStateW(u"not a guid"), INSTALLSTATE_INVALIDARG);

    QString version;
    // The version read back is the one registerProduct stored.
    QCOMPARE(readText([&](char16_t *b, DWORD *l) {
                 return MsiGetProductInfoW(W(older).c_str(), INSTALLPROPERTY_VERSIONSTRING, b, l);
             }, &version),
             UINT(ERROR_SUCCESS));
    QCOMPARE(version, QStringLiteral("0.9.1"));
    DWORD len = 0;
    // The package's own product code was never registered, so the query reports an unknown
    // product.
    QCOMPARE(MsiGetProductInfoW(W(sample.productCode).c_str(), INSTALLPROPERTY_VERSIONSTRING, nullptr, &len),
             UINT(ERROR_UNKNOWN_PRODUCT));
    // A known product with an attribute name that does not exist gives ERROR_UNKNOWN_PROPERTY
    // instead.
    QCOMPARE(MsiGetProductInfoW(W(older).c_str(), u"NoSuchAttribute", nullptr, &len), UINT(ERROR_UNKNOWN_PROPERTY));

    // Without a root nothing is installed.
    const QByteArray root = qgetenv("SETROVA_ROOT");
    qunsetenv("SETROVA_ROOT");
    QCOMPARE(MsiQueryProductStateW(W(older).c_str()), INSTALLSTATE_UNKNOWN);
    qputenv("SETROVA_ROOT", root);
}

void TestWinMsiSession::findRelatedProductsFillsOlderFound()
{
    const QString older = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    const QString newer = QStringLiteral("{88888888-2222-3333-4444-555555555555}");
    const QString other = QStringLiteral("{77777777-2222-3333-4444-555555555555}");
    // older and newer share the package's upgrade code, while other has a different one. Only
    // older can land in OLDERFOUND: 2.0.0 is not below the package's version, and other is never
    // matched.
    QVERIFY(sandbox->registerProduct(older, sample.upgradeCode, QStringLiteral("0.9.1"), QStringLiteral("Old")));
    QVERIFY(sandbox->registerProduct(newer, sample.upgradeCode, QStringLiteral("2.0.0"), QStringLiteral("New")));
    QVERIFY(sandbox->registerProduct(other, QStringLiteral("{00000000-0000-0000-0000-000000000001}"),
                                     QStringLiteral("0.5"), QStringLiteral("Other")));
    QVERIFY(open());
    QVERIFY(msiProperty(package, QStringLiteral("OLDERFOUND")).isEmpty());
    QCOMPARE(MsiDoActionW(package, u"FindRelatedProducts"), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(package, QStringLiteral("OLDERFOUND")), older);
    // The package's own product (the same version installed) is not "older".
    MsiCloseHandle(package);
    package = 0;
    // A second sandbox, whose root gets a C folder, exists while the package installs itself
    // through the four actions below.
    TestSandbox fresh;
    QVERIFY(QDir(fresh.root()).mkpath(QStringLiteral("C")));
    QVERIFY(open());
    // Runs the costing actions and then ExecuteAction in order, so the package's own product ends
    // up installed.
    for (const char16_t *action : {u"CostInitialize", u"FileCost", u"CostFinalize", u"ExecuteAction"})
        QCOMPARE(MsiDoActionW(package, action), UINT(ERROR_SUCCESS));
    MsiCloseHandle(package);
    package = 0;
    QVERIFY(open());
    // Reopening finds its own product at the same version. OLDERFOUND stays empty, ProductState is
    // INSTALLSTATE_DEFAULT's value 5, and Installed is set.
    QCOMPARE(MsiDoActionW(package, u"FindRelatedProducts"), UINT(ERROR_SUCCESS));
    QVERIFY(msiProperty(package, QStringLiteral("OLDERFOUND")).isEmpty());
    QCOMPARE(msiProperty(package, QStringLiteral("ProductState")), QStringLiteral("5"));
    QVERIFY(!msiProperty(package, QStringLiteral("Installed")).isEmpty());
}

void TestWinMsiSession::findRelatedProductsComparesThreeFields_data()
{
    // The installed product's version, the package's (its Upgrade row takes
    // versions below its own, as the standard package's does), and whether
    // the installed one is found older: versions compare by major, minor and
    // build, as Windows Installer compares them; a fourth field is not looked at.
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("package");
    QTest::addColumn<bool>("older");
    QTest::newRow("2.0.0 under 2.0.0.1") << "2.0.0" << "2.0.0.1" << false;
    QTest::newRow("2.0.0.1 under 2.0.0.7") << "2.0.0.1" << "2.0.0.7" << false;
    // The build field is 0 against 1, so the installed product is older even though its fourth
    // field is higher.
    QTest::newRow("2.0.0.9 under 2.0.1") << "2.0.0.9" << "2.0.1" << true;
    QTest::newRow("1.9.9 under 2.0.0.1") << "1.9.9" << "2.0.0.1" << true;
    // A missing build field compares as equal here, so 2.0 is not older than 2.0.0.1.
    QTest::newRow("2.0 under 2.0.0.1") << "2.0" << "2.0.0.1" << false;
}

void TestWinMsiSession::findRelatedProductsComparesThreeFields()
{
    QFETCH(QString, installed);
    QFETCH(QString, package);
    QFETCH(bool, older);
    const QString code = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    QVERIFY(sandbox->registerProduct(code, sample.upgradeCode, installed, QStringLiteral("Installed")));
    sample.productVersion = package;
    // The single Upgrade row has an empty minimum and the package's own version as its maximum,
    // and it writes matches into OLDERFOUND.
    sample.upgrades = {{sample.upgradeCode, QString(), package, 0x100, QStringLiteral("OLDERFOUND")}};
    QVERIFY(open());
    // this-> is needed because QFETCH declared a local named package that hides the member.
    QCOMPARE(MsiDoActionW(this->package, u"FindRelatedProducts"), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(this->package, QStringLiteral("OLDERFOUND")), older ? code : QString());
}

void TestWinMsiSession::appSearchReadsTheRegistry()
{
    const QString older = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    // The registered product carries an install location whose folder does not exist yet.
    QVERIFY(sandbox->registerProduct(older, sample.upgradeCode, QStringLiteral("0.9"), QStringLiteral("Old"),
                                     QStringLiteral("C:\\Old Scanner\\")));
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"FindRelatedProducts"), UINT(ERROR_SUCCESS));
    // A folder that does not exist is not found.
    QCOMPARE(MsiDoActionW(package, u"AppSearch"), UINT(ERROR_SUCCESS));
    QVERIFY(msiProperty(package, QStringLiteral("OLDINSTALLPATH")).isEmpty());
    // Once the host folder exists, AppSearch finds it and reports the path with a trailing
    // backslash, while OLDSTARTUPPATH is still left empty.
    QVERIFY(QDir().mkpath(sandbox->hostPath(QStringLiteral("C:\\Old Scanner"))));
    QCOMPARE(MsiDoActionW(package, u"AppSearch"), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(package, QStringLiteral("OLDINSTALLPATH")), QStringLiteral("C:\\Old Scanner\\"));
    QVERIFY(msiProperty(package, QStringLiteral("OLDSTARTUPPATH")).isEmpty());
}

void TestWinMsiSession::launchConditionStopsWithError()
{
    // The first condition holds and the second fails while SCANNERPRESENT is unset. Only the
    // failing condition's message is sent, with [ProductName] formatted.
    sample.launchConditions = {{QStringLiteral("VersionNT >= 600"), QStringLiteral("Needs a newer system")},
                             {QStringLiteral("SCANNERPRESENT"), QStringLiteral("[ProductName] needs its scanner")}};
    recorder.install();
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"LaunchConditions"), UINT(ERROR_INSTALL_FAILURE));
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ERROR, 0),
             QStringList{QStringLiteral("Kestrum Scanner Driver needs its scanner")});
    // Setting the property makes every condition pass.
    QCOMPARE(msiSetProperty(package, QStringLiteral("SCANNERPRESENT"), QStringLiteral("1")), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiDoActionW(package, u"LaunchConditions"), UINT(ERROR_SUCCESS));
}

void TestWinMsiSession::launchConditionThatIsAnError_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("reason");
    // Nesting beyond 100 levels is an evaluation error, not a false condition. 10,000 levels of
    // parentheses or NOTs is far past that limit.
    QTest::newRow("10,000 nested parentheses")
        << QString(10000, QLatin1Char('(')) + "VersionNT" + QString(10000, QLatin1Char(')'))
        << "parentheses or NOTs nested deeper than 100 levels";
    QTest::newRow("10,000 NOTs") << QString("NOT ").repeated(10000) + "VersionNT"
                                 << "parentheses or NOTs nested deeper than 100 levels";
    QTest::newRow("unbalanced") << "(VersionNT" << "the condition is not well formed";
}

void TestWinMsiSession::launchConditionThatIsAnError()
{
    QFETCH(QString, condition);
    QFETCH(QString, reason);
    sample.launchConditions = {{condition, QStringLiteral("Needs a newer system")}};
    recorder.install();
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"LaunchConditions"), UINT(ERROR_INSTALL_FAILURE));
    // Field 0 carries the unformatted template, field 1 the condition cut to its first 80
    // characters, and field 2 the reason.
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ERROR, 0),
             QStringList{QStringLiteral("The launch condition [1] cannot be evaluated: [2]")});
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ERROR, 1), QStringList{condition.left(80)});
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ERROR, 2), QStringList{reason});
}

void TestWinMsiSession::uiActionsSendTheirMessages()
{
    recorder.install();
    // Each callback checks whether it runs on the thread that called MsiDoActionW, and answers 1
    // so that no action is stopped.
    const std::thread::id caller = std::this_thread::get_id();
    bool sameThread = true;
    recorder.answer = [&](const MessageRecorder::Message &) {
        sameThread = sameThread && std::this_thread::get_id() == caller;
        return 1;
    };
    QVERIFY(open());
    const char16_t *const actions[] = {u"AppSearch", u"LaunchConditions", u"FindRelatedProducts", u"CostInitialize",
                                       u"FileCost", u"CostFinalize", u"InstallValidate", u"ValidateProductID"};
    for (const char16_t *a : actions)
        QCOMPARE(MsiDoActionW(package, a), UINT(ERROR_SUCCESS));
    // An unknown action and a dialog name both return ERROR_FUNCTION_NOT_CALLED.
    QCOMPARE(MsiDoActionW(package, u"NoSuchAction"), UINT(ERROR_FUNCTION_NOT_CALLED));
    QCOMPARE(MsiDoActionW(package, u"WelcomeDlg"), UINT(ERROR_FUNCTION_NOT_CALLED));
    QVERIFY(sameThread);
    // Field 1 of each ACTIONSTART is the action's name, in calling order. Field 2 is its
    // description.
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ACTIONSTART, 1),
             QStringList({"AppSearch", "LaunchConditions", "FindRelatedProducts", "CostInitialize", "FileCost",
                          "CostFinalize", "InstallValidate", "ValidateProductID"}));
    QCOMPARE(recorder.ofType(INSTALLMESSAGE_ACTIONSTART, 2).at(0), QStringLiteral("Searching for installed applications"));
    const QStringList ends = recorder.ofType(INSTALLMESSAGE_INFO, 0);
    // One INFO message ends each of the eight actions. Index 5 is CostFinalize, and return value 1
    // means it succeeded.
    QCOMPARE(ends.size(), 8);
    QVERIFY(ends.at(5).contains(QStringLiteral(": CostFinalize. Return value 1.")));
}

void TestWinMsiSession::handlerCancelComesBack()
{
    recorder.install();
    recorder.answer = [](const MessageRecorder::Message &m) {
        // The top byte of a message type is the message kind, and the low bits carry button flags
        // such as OKCANCEL, so the kind is masked out before comparing.
        return (m.type & 0xFF000000u) == INSTALLMESSAGE_WARNING ? WINMSI_IDCANCEL : WINMSI_IDOK;
    };
    QVERIFY(open());
    MSIHANDLE rec = MsiCreateRecord(1);
    MsiRecordSetStringW(rec, 0, u"Disk [1] is slow");
    MsiRecordSetStringW(rec, 1, u"C:");
    QCOMPARE(MsiProcessMessage(package, INSTALLMESSAGE(INSTALLMESSAGE_WARNING | WINMSI_MB_OKCANCEL), rec),
             int(WINMSI_IDCANCEL));
    // An INFO message gets IDOK back.
    QCOMPARE(MsiProcessMessage(package, INSTALLMESSAGE_INFO, rec), int(WINMSI_IDOK));
    // Both calls are recorded. The recorded fields hold field 0's template unformatted, followed
    // by field 1.
    QCOMPARE(recorder.messages.size(), 2);
    QCOMPARE(recorder.messages[0].type, UINT(INSTALLMESSAGE_WARNING | WINMSI_MB_OKCANCEL));
    QCOMPARE(recorder.messages[0].fields, QStringList({"Disk [1] is slow", "C:"}));
    // A handle that is not a record makes MsiProcessMessage return -1.
    QCOMPARE(MsiProcessMessage(package, INSTALLMESSAGE_INFO, rec + 1000), -1);
    MsiCloseHandle(rec);

    // Cancel at an action's start stops that action.
    recorder.answer = [](const MessageRecorder::Message &m) {
        return (m.type & 0xFF000000u) == INSTALLMESSAGE_ACTIONSTART ? WINMSI_IDCANCEL : WINMSI_IDOK;
    };
    // Answering cancel to ACTIONSTART stops CostFinalize with ERROR_INSTALL_USEREXIT.
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_INSTALL_USEREXIT));
}

void TestWinMsiSession::handlerFilterAndLog()
{
    const QString logPath = sandbox->packagePath(QStringLiteral("install.log"));
    // Logs verbose and progress messages to a file in the sandbox, separately from the handler's
    // filter.
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_PROGRESS, W(logPath).c_str(), 0),
             UINT(ERROR_SUCCESS));
    MessageRecorder first;
    // Filter bits are indexed by message kind: the kind's top byte, shifted down by 24, selects
    // the bit.
    first.install(1u << (INSTALLMESSAGE_ACTIONSTART >> 24));
    INSTALLUI_HANDLER_RECORD previous = nullptr;
    MessageRecorder second;
    // Installing second's handler returns the one it replaces. The next call puts first's handler,
    // context and ACTIONSTART filter back, so second never receives anything.
    QCOMPARE(MsiSetExternalUIRecord(&MessageRecorder::handler, 1u << (INSTALLMESSAGE_INFO >> 24), &second, &previous),
             UINT(ERROR_SUCCESS));
    QVERIFY(previous == &MessageRecorder::handler);
    MsiSetExternalUIRecord(previous, 1u << (INSTALLMESSAGE_ACTIONSTART >> 24), &first, nullptr);
    QVERIFY(open());
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    QCOMPARE(first.messages.size(), 1); // the action's start only, not its INFO
    QCOMPARE(first.messages[0].type, UINT(INSTALLMESSAGE_ACTIONSTART));
    QVERIFY(second.messages.isEmpty());
    // Logging is switched off before the file is read.
    MsiEnableLogW(0, nullptr, 0);
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains(QStringLiteral("ACTIONSTART")));
    QVERIFY(text.contains(QStringLiteral("CostFinalize. Return value 1.")));
    // A log file in a folder that does not exist is rejected with ERROR_INVALID_PARAMETER.
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, u"/no/such/folder/x.log", 0), UINT(ERROR_INVALID_PARAMETER));
}

QTEST_GUILESS_MAIN(TestWinMsiSession)
#include "tst_winmsi_session.moc"
