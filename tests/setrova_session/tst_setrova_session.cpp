// The installer session on packages built for each test, each in its own
// sandbox root: the user-interface sequence, the product information, the
// folders and features, and the error type's texts.
#include <QDir>
#include <QTest>

#include "installersession.h"
#include "msiexception.h"
#include "msiquery.h"
#include "msiwrappers.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsierror.h"

namespace {

// A custom action that only sets RAN_<name>, so a test sees whether it ran.
TestPackage::CustomAction Marker(const QString& action)
{
    // Type 51 is the installer's set-property custom action, so running this marker only writes
    // "1" into RAN_ plus the name with dashes removed; for example, "A-B" sets RAN_AB.
    return {action, 51, QStringLiteral("RAN_") + QString(action).remove(QLatin1Char('-')), QStringLiteral("1")};
}

// Collects the INFO lines "Action ended ..." of a session.
struct ActionLog
{
    QStringList ended;
    // Used as an external UI record handler, with the ActionLog passed as context. For a line such
    // as "Action ended 12:00:00: CostFinalize. Return value 1.", it keeps the text after the first
    // ": " up to the first dot, here "CostFinalize".
    static int Handler(LPVOID context, UINT type, MSIHANDLE record)
    {
        // The top byte of the type holds the message kind, so masking it off separates INFO
        // messages from the log-mode flags in the lower bits; a null record has nothing to format.
        if ((type & 0xFF000000u) == INSTALLMESSAGE_INFO && record) {
            QString text;
            if (FormatMsiRecord(record, 0, text) == 0 && text.startsWith(QLatin1String("Action ended")))
                static_cast<ActionLog*>(context)->ended.append(text.section(QLatin1String(": "), 1).section(
                    QLatin1Char('.'), 0, 0));
        }
        // Returning 0 tells the installer the message was not handled here, so its own handling
        // still goes on.
        return 0;
    }
};

} // namespace

// Each test function gets a fresh sandbox in init and builds its own package through Open. cleanup
// undoes what a test may leave behind: the UI handler, the open package handle and the sandbox.
class TestSetrovaSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void uiSequenceSkipsAndRuns();
    void findRelatedProductsOnlyWhenNotInstalled_data();
    void findRelatedProductsOnlyWhenNotInstalled();
    void uiSequenceEnds_data();
    void uiSequenceEnds();
    void uiSequenceWithoutTable();

    void productInfoFeatures_data();
    void productInfoFeatures();
    void productInfoStandard();
    void productInfoOptionalProperties();
    void productInfoOlderVersion();
    void licenceBytes_data();
    void licenceBytes();
    void setInstallLocation_data();
    void setInstallLocation();
    void startMenuAndOldPaths();
    void featureSelection();

    void exceptionTexts();
    void wrappersReadLongTexts();

private:
    MSIHANDLE Open(const TestPackage& package);
    QString Property(const QString& name);

    // Created anew in init and deleted in cleanup, so each test function builds into its own root.
    TestSandbox* m_sandbox = nullptr;
    // The one open package that Property and the session use. Open overwrites it, so tests that
    // open a second package close and zero it first.
    MSIHANDLE m_handle = 0;
    // Never reset, so package file names keep counting across test functions (p1.msi, p2.msi, …)
    // and a rebuilt package never reuses an earlier name.
    int m_serial = 0;
};

void TestSetrovaSession::init()
{
    m_sandbox = new TestSandbox;
    // A failed check here fails the test function before it runs.
    QVERIFY(m_sandbox->isValid());
}

void TestSetrovaSession::cleanup()
{
    // findRelatedProductsOnlyWhenNotInstalled registers a handler whose context is a local
    // ActionLog. Removing it here keeps a later session from calling back into an object that no
    // longer exists.
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    if (m_handle)
        MsiCloseHandle(m_handle);
    m_handle = 0;
    delete m_sandbox;
    m_sandbox = nullptr;
}

// Returns 0 when building or opening fails, so a QVERIFY around the call stops the test. On
// success the handle is also kept in m_handle for cleanup and Property.
MSIHANDLE TestSetrovaSession::Open(const TestPackage& package)
{
    const QString path = m_sandbox->packagePath(QStringLiteral("p%1.msi").arg(++m_serial));
    QString error;
    if (!package.build(path, &error)) {
        qWarning() << "package not built:" << error;
        return 0;
    }
    MSIHANDLE handle = 0;
    if (MsiOpenPackageW(Wide(path), &handle) != 0)
        return 0;
    m_handle = handle;
    return handle;
}

// The installer's return code is ignored, so an unset property and a failed read both come back as
// an empty string.
QString TestSetrovaSession::Property(const QString& name)
{
    QString value;
    GetMsiProperty(name, m_handle, value);
    return value;
}

// Each name gets a marker action, so every RAN_ property below shows whether that row of the UI
// sequence ran. NotAnAction has no custom action behind it and is expected not to stop the walk.
void TestSetrovaSession::uiSequenceSkipsAndRuns()
{
    TestPackage package = TestPackage::standard();
    const QStringList names = {QStringLiteral("XDlg"), QStringLiteral("Dlg"), QStringLiteral("DlgX"),
                               QStringLiteral("ADlgBDlg"), QStringLiteral("Negative"), QStringLiteral("NoCondition"),
                               QStringLiteral("FalseCondition"), QStringLiteral("TrueCondition"),
                               QStringLiteral("AfterExecute")};
    for (const QString& name : names)
        package.customActions.append(Marker(name));
    package.uiSequence = {
        {QStringLiteral("XDlg"), 10, QString()},
        {QStringLiteral("Dlg"), 11, QString()},
        {QStringLiteral("DlgX"), 12, QString()},
        {QStringLiteral("ADlgBDlg"), 13, QString()},
        {QStringLiteral("Negative"), -1, QString()},
        {QStringLiteral("NoCondition"), 14, QString()},
        {QStringLiteral("FalseCondition"), 15, QStringLiteral("ProductName = \"nothing\"")},
        {QStringLiteral("TrueCondition"), 16, QStringLiteral("NOT Installed")},
        {QStringLiteral("NotAnAction"), 17, QString()},  // 1626, accepted
        {QStringLiteral("CostInitialize"), 800, QString()},
        {QStringLiteral("FileCost"), 900, QString()},
        {QStringLiteral("CostFinalize"), 1000, QString()},
        {QStringLiteral("ExecuteAction"), 1300, QString()},
        {QStringLiteral("AfterExecute"), 1400, QString()},
    };
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    session.RunUiSequence();
    // XDlg and Dlg are expected to be passed over, while DlgX and ADlgBDlg run.
    QCOMPARE(Property(QStringLiteral("RAN_XDlg")), QString());
    QCOMPARE(Property(QStringLiteral("RAN_Dlg")), QString());
    QCOMPARE(Property(QStringLiteral("RAN_DlgX")), QStringLiteral("1"));
    QCOMPARE(Property(QStringLiteral("RAN_ADlgBDlg")), QStringLiteral("1"));
    // A row with a negative sequence number is not run.
    QCOMPARE(Property(QStringLiteral("RAN_Negative")), QString());
    QCOMPARE(Property(QStringLiteral("RAN_NoCondition")), QStringLiteral("1"));
    // The false condition skips its row, and "NOT Installed" is true on a fresh package.
    QCOMPARE(Property(QStringLiteral("RAN_FalseCondition")), QString());
    QCOMPARE(Property(QStringLiteral("RAN_TrueCondition")), QStringLiteral("1"));
    // AfterExecute, sequenced after ExecuteAction, is expected never to run.
    QCOMPARE(Property(QStringLiteral("RAN_AfterExecute")), QString());
    // InstallValidate ran after the walk: the costs are known.
    QVERIFY(!Property(QStringLiteral("PrimaryVolumeSpaceRequired")).isEmpty());
    QCOMPARE(Property(QStringLiteral("CostingComplete")), QStringLiteral("1"));
}

void TestSetrovaSession::findRelatedProductsOnlyWhenNotInstalled_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("not installed") << false;
    QTest::newRow("installed") << true;
}

// The "installed" row first runs the costing actions and ExecuteAction on one session, which
// installs the product into the sandbox. The second session then sees the product as installed.
void TestSetrovaSession::findRelatedProductsOnlyWhenNotInstalled()
{
    QFETCH(bool, installed);
    TestPackage package = TestPackage::standard();
    if (installed) {
        QVERIFY(Open(package));
        // 0 is the installer's success code; any failing action fails the row here.
        for (const char16_t* action : {u"CostInitialize", u"FileCost", u"CostFinalize", u"ExecuteAction"})
            QCOMPARE(MsiDoActionW(m_handle, action), 0u);
        // Open would overwrite m_handle, so the first session is closed and zeroed before the
        // second Open.
        MsiCloseHandle(m_handle);
        m_handle = 0;
    }
    QVERIFY(Open(package));
    ActionLog log;
    QCOMPARE(MsiSetExternalUIRecord(&ActionLog::Handler, 0x7FFF, &log, nullptr), 0u);
    InstallerSession session(m_handle);
    // A product never installed reports the unknown state, and an installed one reports the
    // default state.
    QCOMPARE(session.QueryProductState(), installed ? int(INSTALLSTATE_DEFAULT) : int(INSTALLSTATE_UNKNOWN));
    session.RunUiSequence();
    // FindRelatedProducts is expected to run only when the product is not yet installed.
    QCOMPARE(log.ended.contains(QStringLiteral("FindRelatedProducts")), !installed);
    QVERIFY(log.ended.contains(QStringLiteral("CostFinalize")));
    // InstallValidate ends the walk, after all UI sequence rows.
    QCOMPARE(log.ended.last(), QStringLiteral("InstallValidate"));
    QVERIFY(!log.ended.contains(QStringLiteral("WelcomeDlg")));
}

// The Breaker action is a type 1 custom action from the WinMsi binary, with the target as its
// entry text. Row one expects 1603, the installer's install-failure code. Row two has a malformed
// condition and expects 87, the system's invalid-parameter code.
void TestSetrovaSession::uiSequenceEnds_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("code");
    QTest::newRow("action fails") << QString() << QStringLiteral("Fail The driver cannot be installed.") << 1603;
    QTest::newRow("bad condition") << QStringLiteral("ProductName = = \"x\"") << QStringLiteral("Fail never") << 87;
}

void TestSetrovaSession::uiSequenceEnds()
{
    QFETCH(QString, condition);
    QFETCH(QString, target);
    QFETCH(int, code);
    TestPackage package = TestPackage::standard();
    package.customActions = {{QStringLiteral("Breaker"), 1, QStringLiteral("WinMsi"), target},
                             Marker(QStringLiteral("Later"))};
    package.uiSequence = {{QStringLiteral("Breaker"), 10, condition}, {QStringLiteral("Later"), 20, QString()}};
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    try {
        session.RunUiSequence();
        QFAIL("the sequence went on");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), code);
    }
    // The exception ends the walk before sequence 20, so the marker never runs.
    QCOMPARE(Property(QStringLiteral("RAN_Later")), QString());
}

// The package has neither a UI sequence table nor a licence. RunUiSequence then has no rows to
// walk but still runs InstallValidate, and LoadProductInfo yields an empty licence of size 0.
void TestSetrovaSession::uiSequenceWithoutTable()
{
    TestPackage package = TestPackage::standard();
    package.hasUiSequence = false;
    package.uiSequence.clear();
    package.hasLicense = false;
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    session.RunUiSequence();  // no rows, then InstallValidate
    session.LoadProductInfo();
    QVERIFY(session.licenseData.isEmpty());
    QCOMPARE(session.licenseSize, 0);
    // No stale error record from the missing tables reaches a later error.
    QCOMPARE(CMsiException(5).Text(), QStringLiteral("Access is denied."));
}

void TestSetrovaSession::productInfoFeatures_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
}

// Keeps the first count features and only the files of the kept features: none for 0, only
// Driver's files for 1, all for 2.
void TestSetrovaSession::productInfoFeatures()
{
    QFETCH(int, count);
    TestPackage package = TestPackage::standard();
    package.shortcuts.clear();
    package.features = package.features.mid(0, count);
    QList<TestPackage::File> files;
    for (const TestPackage::File& file : package.files)
        if (count == 2 || (count == 1 && file.feature == QLatin1String("Driver")))
            files.append(file);
    package.files = files;
    package.registryValues.clear();
    if (count == 0)
        package.omitFeatureTable = false;
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    session.RunUiSequence();
    session.LoadProductInfo();
    QCOMPARE(int(session.features.size()), count);
    for (int i = 0; i < count; ++i) {
        // Features are expected in package order, each not yet installed and requested locally,
        // with a back-pointer to the session.
        const FeatureInfo& f = *session.features[size_t(i)];
        QCOMPARE(f.name, package.features[i].name);
        QCOMPARE(f.title, package.features[i].title);
        QCOMPARE(f.description, package.features[i].description);
        QCOMPARE(f.installedState, int(FeatureInfo::Absent));  // not installed yet
        QCOMPARE(f.requestedState, int(FeatureInfo::Local));
        QCOMPARE(f.session, &session);
    }
    if (count >= 1) {
        // HLVAPI.dll (3000 bytes) and scanner.inf: whole 512-byte units each.
        QCOMPARE(session.features[0]->cost, std::int64_t(3072 + 512));
    }
    if (count == 2)
        QCOMPARE(session.features[1]->cost, std::int64_t(1536 + 512));
}

void TestSetrovaSession::productInfoStandard()
{
    TestPackage package = TestPackage::standard();
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    session.RunUiSequence();
    session.LoadProductInfo();
    QCOMPARE(session.productName, package.productName);
    QCOMPARE(session.productVersion, package.productVersion);
    QCOMPARE(session.installLocation, QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\"));
    QVERIFY(session.hasStartMenuFolder);
    QVERIFY(session.startMenuFolder.endsWith(QLatin1String("\\Programs\\Kestrum Scanner\\")));
    QVERIFY(session.hasDesktopShortcut);
    QVERIFY(session.desktopShortcut);
    QVERIFY(!session.olderFound);
    QVERIFY(!session.simpleInstall);
    QVERIFY(session.specialProductName.isEmpty());
    // Free space only has to be positive. The required space is the two feature costs, 3584 + 2048
    // = 5632 bytes, a multiple of 512, and the remaining space is their difference.
    QVERIFY(session.spaceAvailable > 0);
    QCOMPARE(session.spaceRequired % 512, std::int64_t(0));
    QCOMPARE(session.spaceRequired, std::int64_t(3072 + 512 + 1536 + 512));
    QCOMPARE(session.spaceRemaining, session.spaceAvailable - session.spaceRequired);
}

// Only "1" turns the desktop shortcut on. An absent property leaves hasDesktopShortcut false,
// while "0" and "yes" set it but leave the value false.
void TestSetrovaSession::productInfoOptionalProperties()
{
    struct Case
    {
        QString shortcut;
        bool has;
        bool value;
    };
    const QList<Case> cases = {{QString(), false, false}, {QStringLiteral("1"), true, true},
                               {QStringLiteral("0"), true, false}, {QStringLiteral("yes"), true, false}};
    for (const Case& c : cases) {
        TestPackage package = TestPackage::standard();
        package.properties.remove(QStringLiteral("INSTALLDESKTOPSHORTCUT"));
        if (!c.shortcut.isEmpty())
            package.properties.insert(QStringLiteral("INSTALLDESKTOPSHORTCUT"), c.shortcut);
        package.properties.insert(QStringLiteral("SIMPLEINSTALL"), QStringLiteral("1"));
        package.properties.insert(QStringLiteral("SPECIALPRODUCTNAME"), QStringLiteral("Halvaron 5"));
        // Without a start-menu folder the session still loads.
        package.shortcuts.clear();
        package.directories.removeIf([](const TestPackage::Directory& d) {
            return d.key == QLatin1String("PRODUCTSTARTMENUFOLDER");
        });
        QVERIFY(Open(package));
        InstallerSession session(m_handle);
        // Called without RunUiSequence: the optional properties load without costing.
        session.LoadProductInfo();
        QCOMPARE(session.hasDesktopShortcut, c.has);
        QCOMPARE(session.desktopShortcut, c.value);
        QVERIFY(session.simpleInstall);
        QCOMPARE(session.specialProductName, QStringLiteral("Halvaron 5"));
        QVERIFY(!session.hasStartMenuFolder);
        QVERIFY(session.startMenuFolder.isEmpty());
        // Closed each pass, since the next Open overwrites m_handle.
        MsiCloseHandle(m_handle);
        m_handle = 0;
    }
}

void TestSetrovaSession::productInfoOlderVersion()
{
    TestPackage package = TestPackage::standard();
    package.productVersion = QStringLiteral("2.0.0");
    package.upgrades = {{package.upgradeCode, QString(), package.productVersion, 0x100, QStringLiteral("OLDERFOUND")}};
    const QString older = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    // Registers an older product under the same upgrade code with version 1.5.3 and its own
    // install folder. The upgrade row above spans up to the new version.
    QVERIFY(m_sandbox->registerProduct(older, package.upgradeCode, QStringLiteral("1.5.3"), package.productName,
                                       QStringLiteral("C:\\Drivers\\Old\\")));
    QVERIFY(QDir().mkpath(m_sandbox->hostPath(QStringLiteral("C:\\Drivers\\Old"))));  // found only when it exists
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    QCOMPARE(session.QueryProductState(), int(INSTALLSTATE_UNKNOWN));
    session.RunUiSequence();
    session.LoadProductInfo();
    QVERIFY(session.olderFound);
    QCOMPARE(session.olderVersion, QStringLiteral("1.5.3"));
    // ApplyOldPaths moves both the session's installLocation and the installer's INSTALLLOCATION
    // target to the older product's folder.
    session.ApplyOldPaths();
    QCOMPARE(session.installLocation, QStringLiteral("C:\\Drivers\\Old\\"));
    QString target;
    QCOMPARE(GetMsiTargetPath(QStringLiteral("INSTALLLOCATION"), m_handle, target), 0u);
    QCOMPARE(target, QStringLiteral("C:\\Drivers\\Old\\"));
}

void TestSetrovaSession::licenceBytes_data()
{
    QTest::addColumn<QByteArray>("licence");
    QByteArray big;
    // Appends RTF lines until the licence passes 300000 bytes.
    for (int i = 0; big.size() < 300000; ++i)
        big += "{\\rtf1 line " + QByteArray::number(i) + " \\'e0\\'e1 \\par}";
    QByteArray binary(70000, '\0');
    // Since 31 is odd, i * 31 + 7 takes every byte value once per 256 steps, zero included. For
    // example, i = 0 gives 7 and i = 1 gives 38.
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 31 + 7);
    QTest::newRow("short") << QByteArray("{\\rtf1\\ansi Licence.\\par}");
    QTest::newRow("large") << big;
    QTest::newRow("any bytes") << binary;
}

void TestSetrovaSession::licenceBytes()
{
    QFETCH(QByteArray, licence);
    TestPackage package = TestPackage::standard();
    package.license = licence;
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    session.LoadProductInfo();
    // Size and bytes must both match, so a copy cut at a zero byte or at some buffer length fails
    // here.
    QCOMPARE(session.licenseSize, licence.size());
    QVERIFY(session.licenseData == licence);
}

void TestSetrovaSession::setInstallLocation_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("directory");
    QTest::newRow("without backslash") << QStringLiteral("C:\\Drivers\\Scanner")
                                       << QStringLiteral("C:\\Drivers\\Scanner\\");
    QTest::newRow("with backslash") << QStringLiteral("C:\\Drivers\\Scanner\\")
                                    << QStringLiteral("C:\\Drivers\\Scanner\\");
}

void TestSetrovaSession::setInstallLocation()
{
    QFETCH(QString, path);
    QFETCH(QString, directory);
    QVERIFY(Open(TestPackage::standard()));
    InstallerSession session(m_handle);
    session.RunUiSequence();
    session.LoadProductInfo();
    // installLocation keeps the string as passed, while the installer's target always ends in a
    // backslash. The child folder DriversDir follows as "drivers\".
    QVERIFY(session.SetInstallLocation(path));
    QCOMPARE(session.installLocation, path);
    QString target;
    QCOMPARE(GetMsiTargetPath(QStringLiteral("INSTALLLOCATION"), m_handle, target), 0u);
    QCOMPARE(target, directory);
    QCOMPARE(GetMsiTargetPath(QStringLiteral("DriversDir"), m_handle, target), 0u);
    QCOMPARE(target, directory + QStringLiteral("drivers\\"));

    // A path the installer refuses is reported as refused; nothing moves and
    // no error record is left behind for a later, unrelated error.
    QVERIFY(!session.SetInstallLocation(QStringLiteral("C:\\a\\..\\b")));
    QCOMPARE(session.installLocation, path);
    QCOMPARE(GetMsiTargetPath(QStringLiteral("INSTALLLOCATION"), m_handle, target), 0u);
    QCOMPARE(target, directory);
    QCOMPARE(MsiGetLastErrorRecord(), MSIHANDLE(0));
    try {
        // An empty path is thrown as an error with code 87 rather than returned as false.
        session.SetInstallLocation(QString());
        QFAIL("an empty path was taken");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), 87);
    }
}

void TestSetrovaSession::startMenuAndOldPaths()
{
    TestPackage package = TestPackage::standard();
    package.properties.insert(QStringLiteral("OLDSTARTUPPATH"), QStringLiteral("C:\\Menu\\Old Scanner\\"));
    QVERIFY(Open(package));
    InstallerSession session(m_handle);
    session.LoadProductInfo();
    const QString before = session.installLocation;
    // The OLDSTARTUPPATH property replaces the start-menu folder, and the install location stays
    // untouched.
    session.ApplyOldStartMenuFolder();
    QCOMPARE(session.startMenuFolder, QStringLiteral("C:\\Menu\\Old Scanner\\"));
    QCOMPARE(session.installLocation, before);
    QVERIFY(session.SetStartMenuFolder(QStringLiteral("C:\\Menu\\New\\")));
    QString target;
    QCOMPARE(GetMsiTargetPath(QStringLiteral("PRODUCTSTARTMENUFOLDER"), m_handle, target), 0u);
    QCOMPARE(target, QStringLiteral("C:\\Menu\\New\\"));
}

void TestSetrovaSession::featureSelection()
{
    QVERIFY(Open(TestPackage::standard()));
    InstallerSession session(m_handle);
    session.RunUiSequence();
    session.LoadProductInfo();
    // features[1] is the second feature, whose 2048-byte cost is checked in productInfoFeatures.
    FeatureInfo* tools = session.features[1].get();
    const std::int64_t required = session.spaceRequired;
    // Deselecting zeroes the feature's cost and takes it off spaceRequired, but leaves
    // requestedState for the caller to set. Selecting it again restores both numbers.
    session.DeselectFeature(tools);
    QCOMPARE(tools->cost, std::int64_t(0));
    QCOMPARE(session.spaceRequired, required - 2048);
    QCOMPARE(tools->requestedState, int(FeatureInfo::Local));  // the caller keeps the state fields
    session.SelectFeatureLocal(tools);
    QCOMPARE(tools->cost, std::int64_t(2048));
    QCOMPARE(session.spaceRequired, required);

    FeatureInfo ghost;
    ghost.name = QStringLiteral("NoSuchFeature");
    try {
        // A feature name the package lacks throws with 1606, the installer's unknown-feature code.
        session.SelectFeatureLocal(&ghost);
        QFAIL("an unknown feature was selected");
    } catch (const CMsiException& e) {
        QCOMPARE(e.Code(), 1606);
    }
}

void TestSetrovaSession::exceptionTexts()
{
    QVERIFY(Open(TestPackage::standard()));
    // After a failing installer call: its own error record, formatted.
    MSIHANDLE database = MsiGetActiveDatabase(m_handle);
    MSIHANDLE view = 0;
    // Querying a missing table fails with 1615, the installer's bad-query code, and leaves an
    // error record on this thread.
    const UINT result = MsiDatabaseOpenViewW(database, u"SELECT `Nothing` FROM `Missing`", &view);
    QCOMPARE(result, 1615u);
    // Built with the session handle, the exception formats the installer's own record, so its text
    // starts with "Error 1615.".
    const CMsiException installerError(int(result), m_handle);
    QCOMPARE(installerError.Code(), 1615);
    QVERIFY2(installerError.Text().startsWith(QLatin1String("Error 1615.")), qPrintable(installerError.Text()));
    MsiCloseHandle(database);
    // The record was taken: the next error carries the system's message.
    const CMsiException systemError(5);
    QCOMPARE(systemError.Text(), QStringLiteral("Access is denied."));
    QCOMPARE(CMsiException(1602).Text(), QStringLiteral("User cancelled installation."));
    // A code the system has no message for: empty (the box then says "none").
    QCOMPARE(CMsiException(54321).Text(), QString());
    QCOMPARE(CMsiException(54321).Code(), 54321);
}

void TestSetrovaSession::wrappersReadLongTexts()
{
    TestPackage package = TestPackage::standard();
    QVERIFY(Open(package));
    // 5000 copies of one non-Latin character plus "end" make a 5003-character value. It must come
    // back whole, not as a prefix.
    const QString longValue = QString(5000, QChar(0x0416)) + QStringLiteral("end");
    QCOMPARE(MsiSetPropertyW(m_handle, u"LONGVALUE", Wide(longValue)), 0u);
    QString value = QStringLiteral("unchanged");
    QCOMPARE(GetMsiProperty(QStringLiteral("LONGVALUE"), m_handle, value), 0u);
    QCOMPARE(value, longValue);
    // Reading a short value into the string that held the long one must replace it entirely,
    // leaving no tail.
    QCOMPARE(GetMsiProperty(QStringLiteral("ProductName"), m_handle, value), 0u);
    QCOMPARE(value, package.productName);
    // A failure leaves the text as it was.
    value = QStringLiteral("unchanged");
    // 267 is the system's invalid-directory code, and 1605 the installer's unknown-product code.
    // Neither failure touches value.
    QCOMPARE(GetMsiTargetPath(QStringLiteral("NoSuchFolder"), m_handle, value), 267u);
    QCOMPARE(value, QStringLiteral("unchanged"));
    QCOMPARE(GetProductVersionString(package.productCode, value), 1605u);
    QCOMPARE(value, QStringLiteral("unchanged"));
    // Drops the error record these failures left, so it cannot reach a later exception.
    DiscardLastInstallerError();

    MSIHANDLE record = MsiCreateRecord(2);
    // Field 0 is the format template. "[1] and [2]" with the long value and an empty field formats
    // to the long value followed by " and ".
    MsiRecordSetStringW(record, 0, u"[1] and [2]");
    MsiRecordSetStringW(record, 1, Wide(longValue));
    MsiRecordSetStringW(record, 2, u"");
    QCOMPARE(RecordGetString(1, record, value), 0u);
    QCOMPARE(value, longValue);
    QCOMPARE(RecordGetString(2, record, value), 0u);
    QCOMPARE(value, QString());
    QCOMPARE(FormatMsiRecord(record, 0, value), 0u);
    QCOMPARE(value, longValue + QStringLiteral(" and "));
    MsiCloseHandle(record);
}

QTEST_GUILESS_MAIN(TestSetrovaSession)
#include "tst_setrova_session.moc"
