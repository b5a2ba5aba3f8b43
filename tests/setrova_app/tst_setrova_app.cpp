// Setrova's install flow: the command line, the silent decisions, interactive
// outcomes through scripted pages, the reboot offer and the sandbox left by
// silent installs, repairs and removals of built packages.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <functional>

#include <unistd.h>

#include "apptestutil.h"
#include "componentpanel.h"
#include "customproductdlg.h"
#include "installfolderpanel.h"
#include "dialogtemplate.h"
#include "finishdlg.h"
#include "licenseagreementdlg.h"
#include "progressdlg.h"
#include "setuptypedlg.h"
#include "extraction.h"
#include "installercommandline.h"
#include "installersession.h"
#include "msiexception.h"
#include "msiquery.h"
#include "msiwrappers.h"
#include "recordingservices.h"
#include "scriptedpages.h"
#include "services.h"
#include "setrovaapp.h"
#include "unpackprogressdlg.h"

namespace {

// The driver's place below the sandbox root, where drive C: is the folder C, so the package's
// C:\Program Files\... lands here; tests check this file to tell whether an install, repair or
// rollback took effect.
const QString kDriverFile = QStringLiteral("C/Program Files/Kestrum/Scanner/HLVAPI.dll");

// Returns a copy of the package with one custom action row (type 1, source WinMsi, the given
// target) and an execute sequence reset to the standard one plus this action at 6500; the tests
// vary the target, e.g. "Fail <message>" or "ScheduleReboot".
TestPackage WithExecuteAction(TestPackage package, const QString& action, const QString& target)
{
    package.customActions.append({action, 1, QStringLiteral("WinMsi"), target});
    package.executeSequence = TestPackage::standardExecuteSequence();
    package.executeSequence.append({action, 6500, QString()});
    return package;
}

// The installer log of the last run in the private temporary folder.
QString NewestLogIn(const QString& folder)
{
    // QDir::Time sorts newest first, so the first entry is the last run's log; the result is empty
    // when there is no log or it cannot be opened.
    const QFileInfoList logs = QDir(folder).entryInfoList({QStringLiteral("Setrova_*.log")}, QDir::Files, QDir::Time);
    if (logs.isEmpty())
        return QString();
    QFile log(logs.first().filePath());
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QStringList Args(const QString& line)
{
    // An empty line gives no arguments, where splitting an empty string would give one empty
    // argument; arguments are cut at each single space, so no value can hold a space.
    return line.isEmpty() ? QStringList() : line.split(QLatin1Char(' '));
}

} // namespace

// init gives each test a fresh sandbox, carried package with its private TMPDIR, scripted pages
// and recorded message boxes; most tests run the installer in this process through Run and read
// what these recorded, while the RunProgram tests start the real program and read its exit code
// and log.
class TestSetrovaApp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parsing_data();
    void parsing();
    void checkDialogResult();

    void silentTable_data();
    void silentTable();
    void silentRunsExitCodes_data();
    void silentRunsExitCodes();
    void silentInstallRepairRemove();
    void maintenanceWithAnotherPackageRefused_data();
    void maintenanceWithAnotherPackageRefused();

    void interactiveInstall_data();
    void interactiveInstall();
    void interactiveSimpleInstall();
    void interactiveMaintenance_data();
    void interactiveMaintenance();
    void interactiveUpdate();
    void cancelDuringExtraction();
    void pageEnds_data();
    void pageEnds();
    void executeActionFails();
    void writeErrorCancelled();
    void silentFilesInUseNeedRestart_data();
    void silentFilesInUseNeedRestart();
    void logStaysAfterRun();
    void linksInTheSandboxAreNotWrittenThrough_data();
    void linksInTheSandboxAreNotWrittenThrough();
    void specialFilesInTheSandboxAreRefused_data();
    void specialFilesInTheSandboxAreRefused();
    void rebootOffer_data();
    void rebootOffer();
    void errorBox_data();
    void errorBox();
    void programRunsSilently();
    void driveLinkEndsAsAFailedRun();
    void secondRunOnRootEnds1618_data();
    void secondRunOnRootEnds1618();
    void twoStartsAtOnce();
    void missingInstallFolderNamed();
    void realPagesInstall();
    void realPagesCustomInstall();
    void damagedPackageEnds1620_data();
    void damagedPackageEnds1620();
    void displayUse_data();
    void displayUse();
    void programNeedsNoDisplay();
    void runLogIsNoSpecialFile_data();
    void runLogIsNoSpecialFile();

private:
    // Runs the installer in this process and returns InitInstance's code in full (e.g. 1626), not
    // the low byte a shell sees.
    int Run(const QString& line);
    // Runs the real program with the carried package and this test's sandbox
    // and temporary folder; its exit code, or -1 when it did not end normally.
    int RunProgram(const QString& line, const QString& program = QStringLiteral(SETROVA_PROGRAM));
    // Runs `line` while playing the user at the real pages: every window that
    // shows is answered once by `answer`, which returns the name noted in
    // `seen` (empty: not one of the installer's windows).
    int RunAnsweringPages(const QString& line, const std::function<QString(QWidget*)>& answer, QStringList* seen);
    bool Carry(const TestPackage& package);
    // True only when the run ends 0 and the driver file exists, so a run returning 0 without
    // placing files still fails the caller.
    bool InstallSilently(const TestPackage& package);
    // The text of the newest installer log in the private temporary folder.
    QString NewestLog() const;

    // Owned between init and cleanup; a test that wants the real pages sets m_pages to null, and
    // cleanup's delete then does nothing.
    TestSandbox* m_sandbox = nullptr;
    CarriedPackage* m_carried = nullptr;
    ScriptedPages* m_pages = nullptr;
    wintest::RecordingMessageBoxes* m_boxes = nullptr;
};

void TestSetrovaApp::init()
{
    // Made in this order and deleted in the reverse: the scripted pages take the page runner and
    // give back the one before it, so what was taken last must be given back first.
    m_sandbox = new TestSandbox;
    QVERIFY(m_sandbox->isValid());
    // A new carried package points TMPDIR at a new folder, so each test's logs and extracted
    // packages start from an empty folder; the single-log count in logStaysAfterRun depends on it.
    m_carried = new CarriedPackage;
    m_pages = new ScriptedPages;
    m_boxes = new wintest::RecordingMessageBoxes;
}

void TestSetrovaApp::cleanup()
{
    // The carried package goes before the sandbox: its destructor clears the test program name and
    // restores TMPDIR.
    delete m_boxes;
    delete m_pages;
    delete m_carried;
    delete m_sandbox;
    m_boxes = nullptr;
    m_pages = nullptr;
    m_carried = nullptr;
    m_sandbox = nullptr;
}

int TestSetrovaApp::Run(const QString& line)
{
    // A fresh application object for every run; what carries from one run to the next lies in the
    // sandbox and the temporary folder.
    CSetrovaApp app;
    return app.InitInstance(Args(line));
}

int TestSetrovaApp::RunProgram(const QString& line, const QString& program)
{
    QProcess setrova;
    // The child inherits this process's environment, SETROVA_ROOT included; TMPDIR points at the
    // test's folder so its logs can be read afterwards, and the offscreen platform spares it a
    // display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_carried->TempFolder());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    setrova.setProcessEnvironment(environment);
    setrova.start(program, Args(line));
    // A run still going after 60 s and one ended by a signal both give -1, which no exit code can
    // be, since the shell sees 0 to 255.
    if (!setrova.waitForFinished(60000) || setrova.exitStatus() != QProcess::NormalExit)
        return -1;
    return setrova.exitCode();
}

bool TestSetrovaApp::Carry(const TestPackage& package)
{
    QString error;
    // The reason is printed here because the callers' QVERIFY shows only false.
    const bool ok = m_carried->Carry(package, *m_sandbox, &error);
    if (!ok)
        qWarning() << "package not carried:" << error;
    return ok;
}

bool TestSetrovaApp::InstallSilently(const TestPackage& package)
{
    if (!Carry(package))
        return false;
    return Run(QStringLiteral("-silentinstall")) == 0 && QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile);
}

void TestSetrovaApp::parsing_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");  // msi|out|name|dsc|ver|pack|valid|silent|install|remove|repair
    QTest::newRow("empty") << QString() << QStringLiteral("|||||0|0|0|0|0|0");
    // silent is 1 whenever any of the three silent switches is given, beside that switch's own
    // flag.
    QTest::newRow("silentinstall") << QStringLiteral("-silentinstall") << QStringLiteral("|||||0|0|1|1|0|0");
    QTest::newRow("silentremove") << QStringLiteral("-silentremove") << QStringLiteral("|||||0|0|1|0|1|0");
    QTest::newRow("silentrepair") << QStringLiteral("-silentrepair") << QStringLiteral("|||||0|0|1|0|0|1");
    QTest::newRow("all silent") << QStringLiteral("-silentrepair -silentinstall -silentremove")
                                << QStringLiteral("|||||0|0|1|1|1|1");
    QTest::newRow("pack complete") << QStringLiteral("-pack -msi a.msi -out b -prname P -filedsc D -ver 1.2")
                                   << QStringLiteral("a.msi|b|P|D|1.2|1|1|0|0|0|0");
    // All five values given with -pack make packValid 1; here -msi has nothing after it, so the
    // path stays empty and packValid is 0.
    QTest::newRow("msi last") << QStringLiteral("-pack -out b -msi") << QStringLiteral("|b||||1|0|0|0|0|0");
    // A switch takes the next argument whatever it is: -msi takes "-out" as its path, and x, no
    // longer after -out, is ignored.
    QTest::newRow("msi -out x") << QStringLiteral("-msi -out x") << QStringLiteral("-out|x||||0|0|0|0|0|0");
    // Switches are matched with their exact case, so none of these sets anything.
    QTest::newRow("capitals ignored") << QStringLiteral("-SilentInstall -MSI a -Pack -silentRemove")
                                      << QStringLiteral("|||||0|0|0|0|0|0");
    // A repeated switch overwrites its value, leaving 2 and b; without -pack, pack and valid stay
    // 0.
    QTest::newRow("later value wins") << QStringLiteral("-ver 1 -ver 2 -msi a -msi b")
                                      << QStringLiteral("b||||2|0|0|0|0|0|0");
    // Unknown arguments such as /quiet and stray words are skipped without ending the parse.
    QTest::newRow("others ignored") << QStringLiteral("/quiet x -silentinstall y") << QStringLiteral("|||||0|0|1|1|0|0");
}

void TestSetrovaApp::parsing()
{
    QFETCH(QString, line);
    QFETCH(QString, expected);
    InstallerCommandLine c;
    ParseCommandLine(Args(line), &c);
    // The eleven fields joined with | in the order of the expected column, so one string shows
    // which field differs.
    const QString got = QStringList{c.msiPath, c.outPath, c.productName, c.fileDescription, c.version,
                                    QString::number(c.pack), QString::number(c.packValid), QString::number(c.silent),
                                    QString::number(c.silentInstall), QString::number(c.silentRemove),
                                    QString::number(c.silentRepair)}
                            .join(QLatin1Char('|'));
    QCOMPARE(got, expected);
}

void TestSetrovaApp::checkDialogResult()
{
    // IDOK returns normally.
    CheckDialogResult(winplat::IDOK);
    // Each other result throws CMsiException with the code the run ends with: cancel gives 1602,
    // while retry and unknown values, 0 and -1 included, give 1603.
    const QList<QPair<int, int>> cases = {{winplat::IDCANCEL, 1602}, {winplat::IDRETRY, 1603}, {0, 1603}, {-1, 1603}};
    for (const auto& c : cases) {
        try {
            CheckDialogResult(c.first);
            // Reached only when nothing is thrown.
            QFAIL("no exception");
        } catch (const CMsiException& e) {
            QCOMPARE(e.Code(), c.second);
        }
    }
}

void TestSetrovaApp::silentTable_data()
{
    QTest::addColumn<int>("productState");  // 0: from the sandbox
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("older");
    QTest::addColumn<QString>("switches");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("properties");  // REMOVE|REINSTALL|REINSTALLMODE
    // Already installed: -silentinstall is refused with 1626 and stays in mode 1, even when the
    // other switches come with it.
    QTest::newRow("installed, install") << 0 << true << false << "-silentinstall" << 1626 << 1 << "||";
    // Remove sets REMOVE=ALL and mode 4; repair sets REINSTALL=ALL, REINSTALLMODE=ecmus and mode
    // 2.
    QTest::newRow("installed, remove") << 0 << true << false << "-silentremove" << 0 << 4 << "ALL||";
    QTest::newRow("installed, repair") << 0 << true << false << "-silentrepair" << 0 << 2 << "|ALL|ecmus";
    QTest::newRow("installed, all three") << 0 << true << false << "-silentrepair -silentremove -silentinstall"
                                          << 1626 << 1 << "||";
    // With both remove and repair asked, remove is chosen.
    QTest::newRow("installed, remove and repair") << 0 << true << false << "-silentrepair -silentremove" << 0 << 4
                                                  << "ALL||";
    // An installed product and no switch at all ends 1603.
    QTest::newRow("installed, no switch") << 0 << true << false << "" << 1603 << 1 << "||";
    // Remove or repair of a product not installed ends 1605 with no property set.
    QTest::newRow("not installed, remove") << 0 << false << false << "-silentremove" << 1605 << 1 << "||";
    QTest::newRow("not installed, repair") << 0 << false << false << "-silentrepair" << 1605 << 1 << "||";
    QTest::newRow("not installed, install") << 0 << false << false << "-silentinstall" << 0 << 1 << "||";
    // An older product of the same upgrade code makes the mode 5, and the test then checks the
    // install location taken from it.
    QTest::newRow("older found, install") << 0 << false << true << "-silentinstall" << 0 << 5 << "||";
    QTest::newRow("older found, remove") << 0 << false << true << "-silentremove" << 1605 << 1 << "||";
    // The state is passed in instead of queried: values 1 and -2 end 1603 in mode 1.
    QTest::newRow("advertised state") << 1 << false << false << "-silentinstall" << 1603 << 1 << "||";
    QTest::newRow("bad code state") << -2 << false << false << "-silentinstall" << 1603 << 1 << "||";
}

void TestSetrovaApp::silentTable()
{
    QFETCH(int, productState);
    QFETCH(bool, installed);
    QFETCH(bool, older);
    QFETCH(QString, switches);
    QFETCH(int, code);
    QFETCH(int, mode);
    QFETCH(QString, properties);
    // Version 2.0.0 with one Upgrade row for its own upgrade code up to 2.0.0 and the property
    // OLDERFOUND, so an older registered product is reported as olderFound.
    TestPackage package = TestPackage::standard();
    package.productVersion = QStringLiteral("2.0.0");
    package.upgrades = {{package.upgradeCode, QString(), package.productVersion, 0x100, QStringLiteral("OLDERFOUND")}};
    if (installed)
        QVERIFY(InstallSilently(package));
    if (older) {
        QVERIFY(m_sandbox->registerProduct(QStringLiteral("{99999999-2222-3333-4444-555555555555}"),
                                           package.upgradeCode, QStringLiteral("1.0.0"), package.productName,
                                           QStringLiteral("C:\\Old\\")));
        QVERIFY(QDir().mkpath(m_sandbox->hostPath(QStringLiteral("C:\\Old"))));
    }
    // Selection is called directly on a package opened here, not through a run, so the properties
    // it sets can be read back from the same handle.
    const QString path = m_sandbox->packagePath(QStringLiteral("table.msi"));
    QVERIFY(package.build(path));
    MSIHANDLE handle = 0;
    QCOMPARE(MsiOpenPackageW(Wide(path), &handle), 0u);
    InstallerSession session(handle);
    // The UI sequence and the product info come first, as in a run, so olderFound and the product
    // state are known before selection.
    session.RunUiSequence();
    session.LoadProductInfo();
    QCOMPARE(session.olderFound, older);
    // 0 in the row means the product's real state in the sandbox; any other value replaces it.
    const int state = productState ? productState : session.QueryProductState();
    InstallerCommandLine commandLine;
    ParseCommandLine(Args(switches), &commandLine);
    // Silent on both the command line and the application, so no page may be shown, as checked at
    // the end.
    commandLine.silent = true;
    CSetrovaApp app;
    app.m_silent = true;
    int thrown = 0;
    // A refusal comes as CMsiException; thrown stays 0 on success, matching the code column's 0.
    try {
        SelectInstallMode(state, commandLine, app, session, handle);
    } catch (const CMsiException& e) {
        thrown = e.Code();
    }
    QCOMPARE(thrown, code);
    QCOMPARE(app.m_installMode, mode);
    // Read back after selection and joined as REMOVE|REINSTALL|REINSTALLMODE, so "||" means none
    // was set.
    QString remove, reinstall, reinstallMode;
    GetMsiProperty(QStringLiteral("REMOVE"), handle, remove);
    GetMsiProperty(QStringLiteral("REINSTALL"), handle, reinstall);
    GetMsiProperty(QStringLiteral("REINSTALLMODE"), handle, reinstallMode);
    QCOMPARE(QStringList({remove, reinstall, reinstallMode}).join(QLatin1Char('|')), properties);
    if (older && code == 0)
        QCOMPARE(session.installLocation, QStringLiteral("C:\\Old\\"));
    QVERIFY(m_pages->shown.isEmpty());
    MsiCloseHandle(handle);
}

void TestSetrovaApp::silentRunsExitCodes_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("registryLinked");  // the product registry made a link to a copy outside the root
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("installed, install") << true << false << "-silentinstall" << 1626;
    QTest::newRow("not installed, remove") << false << false << "-silentremove" << 1605;
    QTest::newRow("not installed, repair") << false << false << "-silentrepair" << 1605;
    // A registry that cannot be read is a failure with its reason, never "not installed".
    QTest::newRow("registry a link, remove") << true << true << "-silentremove" << 1603;
    QTest::newRow("registry a link, repair") << true << true << "-silentrepair" << 1603;
    QTest::newRow("registry a link, install") << true << true << "-silentinstall" << 1603;
}

void TestSetrovaApp::silentRunsExitCodes()
{
    QFETCH(bool, installed);
    QFETCH(bool, registryLinked);
    QFETCH(QString, line);
    QFETCH(int, exitCode);
    const TestPackage package = TestPackage::standard();
    if (installed)
        QVERIFY(InstallSilently(package));
    else
        QVERIFY(Carry(package));
    QTemporaryDir outside;
    // The registry is moved out of the root and a link left at its name, so reading it means
    // following a link out of the sandbox.
    const QString registry = m_sandbox->root() + QStringLiteral("/registry.json");
    const QString copy = outside.path() + QStringLiteral("/registry.json");
    if (registryLinked) {
        QVERIFY(QFile::rename(registry, copy));
        QVERIFY(QFile::link(copy, registry));
    }
    // Earlier logs are removed first, so the logs read afterwards can only be this run's.
    const QDir temp(GetTempFolder());
    for (const QString& log : temp.entryList({QStringLiteral("Setrova_*.log")}))
        QVERIFY(QFile::remove(temp.filePath(log)));
    // The listing after the run must equal this one: a refused or failed run changes no file.
    const QStringList before = m_sandbox->entries();
    QCOMPARE(Run(line), exitCode);
    QCOMPARE(m_sandbox->entries(), before);  // nothing done
    QVERIFY(m_pages->shown.isEmpty());  // and nothing shown
    QVERIFY(m_boxes->boxes.isEmpty());
    if (registryLinked) {
        // The log says why.
        QByteArray logged;
        for (const QString& log : temp.entryList({QStringLiteral("Setrova_*.log")})) {
            QFile file(temp.filePath(log));
            QVERIFY(file.open(QIODevice::ReadOnly));
            logged += file.readAll();
        }
        // The reason names the registry by the path the run used, and the link is still a link
        // afterwards.
        QVERIFY2(logged.contains("The product registry cannot be read: " + QFile::encodeName(registry)
                                 + " is a link or lies behind one"),
                 logged.right(600).constData());
        QVERIFY(QFileInfo(registry).isSymLink());
    }
}

void TestSetrovaApp::silentInstallRepairRemove()
{
    const TestPackage package = TestPackage::standard();
    QVERIFY(Carry(package));
    // The entries left by this install are the reference for the repair check below.
    QCOMPARE(Run(QStringLiteral("-silentinstall")), 0);
    const QStringList installed = m_sandbox->entries();
    for (const QString& file : {kDriverFile, QStringLiteral("C/Program Files/Kestrum/Scanner/drivers/scanner.inf"),
                                QStringLiteral("C/Program Files/Kestrum/Scanner/scantest.exe"),
                                QStringLiteral("C/Program Files/Kestrum/Scanner/readme.txt"),
                                QStringLiteral("C/Users/Public/Desktop/Scanner test.lnk")})
        QVERIFY2(installed.contains(file), qPrintable(file));
    // The driver holds the package's 3000 bytes of 'd', so its content, not only its name, came
    // from the package.
    QCOMPARE(m_sandbox->readFile(QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll")),
             QByteArray(3000, 'd'));
    QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)), INSTALLSTATE_DEFAULT);
    // The package and the log stay in the private temporary folder.
    QVERIFY(QFile::exists(PackageFilePath()));
    QVERIFY(!QDir(GetTempFolder()).entryList({QStringLiteral("Setrova_*.log")}).isEmpty());

    // The driver is deleted, and the repair must bring back exactly the installed entries, no more
    // and no fewer.
    QVERIFY(QFile::remove(m_sandbox->root() + QLatin1Char('/') + kDriverFile));
    QCOMPARE(Run(QStringLiteral("-silentrepair")), 0);
    QCOMPARE(m_sandbox->entries(), installed);

    // After the remove, no entry under the product folder and no shortcut may remain; other
    // entries of the sandbox are not checked.
    QCOMPARE(Run(QStringLiteral("-silentremove")), 0);
    for (const QString& entry : m_sandbox->entries())
        QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/Kestrum")) && !entry.endsWith(QLatin1String(".lnk")),
                 qPrintable(entry));
    QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)), INSTALLSTATE_UNKNOWN);
    QVERIFY(m_pages->shown.isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());
    // A silent run leaves no window showing.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!w->isVisible());
}

void TestSetrovaApp::maintenanceWithAnotherPackageRefused_data()
{
    // What the package differs in from the one the product was installed
    // from, and how the maintenance is asked for: silently, or through the
    // maintenance page (its choice: 2 repair, 4 remove).
    QTest::addColumn<QString>("differs");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("exitCode");
    for (const char* differs : {"another build", "another version", "a feature the product does not know",
                                "a component the product does not know"}) {
        // Each kind of difference gets four rows; another version ends 1638, every other
        // difference 1316.
        const int code = QByteArray(differs) == "another version" ? 1638 : 1316;
        QTest::addRow("%s, -silentrepair", differs) << QString::fromLatin1(differs) << "-silentrepair" << 0 << code;
        QTest::addRow("%s, -silentremove", differs) << QString::fromLatin1(differs) << "-silentremove" << 0 << code;
        QTest::addRow("%s, repair on the page", differs) << QString::fromLatin1(differs) << "" << 2 << code;
        QTest::addRow("%s, remove on the page", differs) << QString::fromLatin1(differs) << "" << 4 << code;
    }
}

// A package with the installed product's ProductCode that is not the package
// it was installed from is refused as it is opened, before any choice is
// offered on it (as Windows Installer refuses it), and changes nothing: the
// product stays installed with its record, its uninstall key and its files;
// the package it came from then removes it.
void TestSetrovaApp::maintenanceWithAnotherPackageRefused()
{
    QFETCH(QString, differs);
    QFETCH(QString, line);
    QFETCH(int, choice);
    QFETCH(int, exitCode);
    TestPackage installed = TestPackage::standard();
    // A fixed package code for the installed package, so the other build can differ from it in
    // package code and in its first file's bytes.
    installed.packageCode = QStringLiteral("{0C0C0C0C-1111-4222-8333-444444444444}");
    TestPackage other = installed;
    if (differs == QLatin1String("another build")) {
        other.packageCode = QStringLiteral("{0D0D0D0D-1111-4222-8333-444444444444}");
        // The first file's bytes become 'b', so the other build differs in content as well.
        other.files[0].data = QByteArray(3000, 'b');
    } else if (differs == QLatin1String("another version")) {
        other.productVersion = QStringLiteral("1.0.1");
    } else if (differs == QLatin1String("a feature the product does not know")) {
        // (the same package code: the record tells it all the same)
        other.features.append({QStringLiteral("Extras"), QStringLiteral("Extras"), QString(), 1, QString(), 1});
        other.files.append({QStringLiteral("Extras"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("extra.dll"),
                            QByteArray("extra"), QString()});
    } else {
        // A file of the known feature Driver in ProgramMenuFolder: a component the installed
        // product has no record of.
        other.files.append({QStringLiteral("Driver"), QStringLiteral("ProgramMenuFolder"),
                            QStringLiteral("driver.ini"), QByteArray("a new place"), QString()});
    }
    QVERIFY(InstallSilently(installed));
    // Every file below the root with its bytes; the refused run must leave this equal.
    const QMap<QString, QByteArray> before = TestSandbox::snapshot(m_sandbox->root());

    QVERIFY(Carry(other));
    // Matters only for the page rows; a silent row never reaches the maintenance page.
    m_pages->maintenanceChoice = choice;
    QCOMPARE(Run(line), exitCode);
    QCOMPARE(TestSandbox::snapshot(m_sandbox->root()), before);
    QCOMPARE(MsiQueryProductStateW(Wide(installed.productCode)), INSTALLSTATE_DEFAULT);
    QStringList texts;
    for (const wintest::ShownBox& box : m_boxes->boxes)
        texts << box.text;
    // No page is shown: the maintenance page's choices are never offered.
    QVERIFY(m_pages->shown.isEmpty());
    // The text expected in the box or log follows the code: 1638 speaks of another version, 1316
    // of a package that is not the installed product's.
    const QString said = exitCode == 1638 ? QStringLiteral("Another version of this product")
                                          : QStringLiteral("is not the one the installed product");
    // An empty line is an interactive run, whose refusal shows in a box; a silent run shows none
    // and writes it in the log.
    if (line.isEmpty()) {
        // Told in a box, with the engine's reason.
        QVERIFY2(texts.join(QLatin1Char('\n')).contains(said), qPrintable(texts.join(QLatin1Char('\n'))));
    } else {
        QVERIFY(m_boxes->boxes.isEmpty());
        const QString log = NewestLogIn(GetTempFolder());
        QVERIFY2(log.contains(QLatin1String("The package is refused")) && log.contains(said), qPrintable(log.right(800)));
    }

    // The package the product came from still removes it.
    QVERIFY(Carry(installed));
    QCOMPARE(Run(QStringLiteral("-silentremove")), 0);
    QCOMPARE(MsiQueryProductStateW(Wide(installed.productCode)), INSTALLSTATE_UNKNOWN);
    QVERIFY(!QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile));
}

void TestSetrovaApp::interactiveInstall_data()
{
    QTest::addColumn<int>("setupType");
    QTest::addColumn<int>("customResult");
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<int>("exitCode");
    // setupType 0 goes from SetupType straight to Finish; 1 passes through Custom, where result 2
    // cancels with 1602 and finish outcome 2.
    QTest::newRow("install now") << 0 << 1 << QStringList{"License", "SetupType", "Finish"} << 0;
    QTest::newRow("custom") << 1 << 1 << QStringList{"License", "SetupType", "Custom", "Finish"} << 0;
    QTest::newRow("custom cancelled") << 1 << 2 << QStringList{"License", "SetupType", "Custom", "Finish"} << 1602;
}

void TestSetrovaApp::interactiveInstall()
{
    QFETCH(int, setupType);
    QFETCH(int, customResult);
    QFETCH(QStringList, pages);
    QFETCH(int, exitCode);
    const TestPackage package = TestPackage::standard();
    QVERIFY(Carry(package));
    m_pages->setupType = setupType;
    // Custom's scripted result, unused when that page is not shown.
    m_pages->results.insert(QStringLiteral("Custom"), customResult);
    QCOMPARE(Run(QString()), exitCode);
    QCOMPARE(m_pages->shown, pages);
    // The first caption and detail belong to the licence page: the package's setup caption, and
    // the licence text after the page name.
    QCOMPARE(m_pages->captions.first(), QStringLiteral("Kestrum Scanner Driver Setup"));
    QCOMPARE(m_pages->details.first(), QStringLiteral("License ") + QString::fromLatin1(package.license));
    // Finish mode 1 is an install; outcome 1 is success and 2 a cancel.
    QCOMPARE(m_pages->finishMode, 1);
    QCOMPARE(m_pages->finishName, package.productName);
    QCOMPARE(m_pages->finishOutcome, exitCode == 0 ? 1 : 2);
    // The driver exists exactly when the run ended 0: a cancelled custom page installs nothing.
    QCOMPARE(QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile), exitCode == 0);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSetrovaApp::interactiveSimpleInstall()
{
    // SIMPLEINSTALL=1 shows the welcome page in place of the licence and setup type pages, and the
    // welcome page gets SPECIALPRODUCTNAME rather than the product name.
    TestPackage package = TestPackage::standard();
    package.properties.insert(QStringLiteral("SIMPLEINSTALL"), QStringLiteral("1"));
    package.properties.insert(QStringLiteral("SPECIALPRODUCTNAME"), QStringLiteral("Halvaron H5"));
    QVERIFY(Carry(package));
    QCOMPARE(Run(QString()), 0);
    QCOMPARE(m_pages->shown, (QStringList{"Welcome", "Finish"}));
    QCOMPARE(m_pages->details.first(), QStringLiteral("Welcome Halvaron H5"));
}

void TestSetrovaApp::interactiveMaintenance_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("driverAfter");
    QTest::addColumn<QStringList>("pages");
    // choice is what the maintenance page writes out (2 repair, 3 modify, 4 remove); result is the
    // page's return, where 2 cancels with 1602 and 4 ends 1603.
    QTest::newRow("repair") << 2 << 1 << 0 << true << QStringList{"Maintenance", "Finish"};
    QTest::newRow("modify") << 3 << 1 << 0 << true << QStringList{"Maintenance", "Custom", "Finish"};
    QTest::newRow("remove") << 4 << 1 << 0 << false << QStringList{"Maintenance", "Finish"};
    QTest::newRow("cancelled") << 4 << 2 << 1602 << true << QStringList{"Maintenance", "Finish"};
    // A result other than OK or cancel ends the run 1603, with nothing removed.
    QTest::newRow("other result") << 4 << 4 << 1603 << true << QStringList{"Maintenance", "Finish"};
}

void TestSetrovaApp::interactiveMaintenance()
{
    QFETCH(int, choice);
    QFETCH(int, result);
    QFETCH(int, exitCode);
    QFETCH(bool, driverAfter);
    QFETCH(QStringList, pages);
    const TestPackage package = TestPackage::standard();
    QVERIFY(InstallSilently(package));
    // The driver is deleted first, so that only a repair brings it back; modify, remove and the
    // failing rows leave it missing.
    QVERIFY(QFile::remove(m_sandbox->root() + QLatin1Char('/') + kDriverFile));
    m_pages->maintenanceChoice = choice;
    m_pages->results.insert(QStringLiteral("Maintenance"), result);
    QCOMPARE(Run(QString()), exitCode);
    QCOMPARE(m_pages->shown, pages);
    // hide=0 removeOnly=0: the standard package offers every maintenance choice.
    QCOMPARE(m_pages->details.first(), QStringLiteral("Maintenance hide=0 removeOnly=0"));
    // Modify shows the custom page with flag 1.
    if (choice == 3)
        QCOMPARE(m_pages->details.at(1), QStringLiteral("Custom 1"));
    const bool repaired = exitCode == 0 && choice == 2;
    QCOMPARE(QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile), repaired);
    // After a remove, the readme is gone too, not only the driver deleted before the run.
    if (!driverAfter)
        QVERIFY(!QFile::exists(m_sandbox->root() + QStringLiteral("/C/Program Files/Kestrum/Scanner/readme.txt")));
    // Outcome 1 is success, 2 a cancel (1602) and 3 any other failure; the finish mode is the
    // choice on success and 3 otherwise, so a cancelled remove gives outcome 2 and mode 3.
    QCOMPARE(m_pages->finishOutcome, exitCode == 0 ? 1 : exitCode == 1602 ? 2 : 3);
    QCOMPARE(m_pages->finishMode, exitCode == 0 ? choice : 3);
}

void TestSetrovaApp::interactiveUpdate()
{
    TestPackage older = TestPackage::standard();
    QVERIFY(InstallSilently(older));
    TestPackage newer = TestPackage::standard();
    // A new product code and version 1.5.0, with an Upgrade row up to 1.5.0 for the same upgrade
    // code, so the installed 1.0.0 is found as older.
    newer.productCode = QStringLiteral("{22222222-2222-3333-4444-555555555555}");
    newer.productVersion = QStringLiteral("1.5.0");
    newer.upgrades = {{newer.upgradeCode, QString(), newer.productVersion, 0x100, QStringLiteral("OLDERFOUND")}};
    QVERIFY(Carry(newer));
    // The update page shows both versions and the finish mode is 5; afterwards the older product
    // is gone and the newer one installed.
    QCOMPARE(Run(QString()), 0);
    QCOMPARE(m_pages->shown, (QStringList{"Update", "Finish"}));
    QCOMPARE(m_pages->details.first(), QStringLiteral("Update 1.0.0 -> 1.5.0"));
    QCOMPARE(m_pages->finishMode, 5);
    QCOMPARE(MsiQueryProductStateW(Wide(older.productCode)), INSTALLSTATE_UNKNOWN);
    QCOMPARE(MsiQueryProductStateW(Wide(newer.productCode)), INSTALLSTATE_DEFAULT);
}

void TestSetrovaApp::cancelDuringExtraction()
{
    TestPackage package = TestPackage::standard();
    // Enough bytes that extraction takes many chunks.
    QByteArray noise(8 * 1024 * 1024, Qt::Uninitialized);
    // 8 MiB from a linear congruential sequence seeded with 12345, taking the top byte of each
    // state; quint32 arithmetic wraps modulo 2^32, so the data is the same on every run.
    quint32 x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    package.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("big.bin"), noise,
                          QString()});
    QVERIFY(Carry(package));
    // Clicks cancel the first time the unpack progress dialog shows; fired proves it showed
    // exactly once.
    WhenShown<UnpackProgressDlg> cancel([](UnpackProgressDlg* dialog) { dialog->CancelButton()->click(); });
    QCOMPARE(Run(QString()), 1602);
    QCOMPARE(cancel.fired, 1);
    // Only the finish page follows, with empty caption, name and text, since no package was opened
    // to supply them.
    QCOMPARE(m_pages->shown, QStringList{"Finish"});
    QCOMPARE(m_pages->details.first(), QStringLiteral("Finish outcome=2 mode=1 name= text="));
    QCOMPARE(m_pages->captions.first(), QString());
    // No extracted package is left in the temporary folder.
    QVERIFY(!QFile::exists(PackageFilePath()));
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!w->isVisible());
    // No package was opened, yet the run leaves its lines: the log's own
    // opening and closing and the run's end.
    const QString log = NewestLogIn(GetTempFolder());
    QVERIFY2(log.contains(QLatin1String("logging started")) && log.contains(QLatin1String("Logging stopped"))
                 && log.contains(QLatin1String("the run ended with 1602")),
             qPrintable(log));
}

void TestSetrovaApp::pageEnds_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("outcome");
    // The named page gets the scripted result: 2 cancels with 1602 and outcome 2, 4 ends 1603 and
    // outcome 3; the finish page still shows, in mode 1 and with no text.
    QTest::newRow("licence cancelled") << "License" << 2 << 1602 << 2;
    QTest::newRow("setup type cancelled") << "SetupType" << 2 << 1602 << 2;
    QTest::newRow("licence other result") << "License" << 4 << 1603 << 3;
}

void TestSetrovaApp::pageEnds()
{
    QFETCH(QString, page);
    QFETCH(int, result);
    QFETCH(int, exitCode);
    QFETCH(int, outcome);
    QVERIFY(Carry(TestPackage::standard()));
    m_pages->results.insert(page, result);
    const QStringList before = m_sandbox->entries();
    QCOMPARE(Run(QString()), exitCode);
    QCOMPARE(m_pages->shown.last(), QStringLiteral("Finish"));
    QCOMPARE(m_pages->finishOutcome, outcome);
    QCOMPARE(m_pages->finishMode, 1);
    QCOMPARE(m_pages->finishText, QString());
    QCOMPARE(m_sandbox->entries(), before);  // ExecuteAction never ran
}

void TestSetrovaApp::executeActionFails()
{
    // The target "Fail <message>" makes the execute sequence fail with that message, which one box
    // shows; the run ends 1603 with outcome 3, and the driver is rolled back.
    QVERIFY(Carry(WithExecuteAction(TestPackage::standard(), QStringLiteral("Breaker"),
                                    QStringLiteral("Fail The scanner service cannot start."))));
    QCOMPARE(Run(QString()), 1603);
    QCOMPARE(m_pages->shown.last(), QStringLiteral("Finish"));
    QCOMPARE(m_pages->finishOutcome, 3);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QVERIFY(m_boxes->boxes.first().text.contains(QLatin1String("The scanner service cannot start.")));
    QVERIFY(!QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile));  // rolled back
}

void TestSetrovaApp::writeErrorCancelled()
{
    // The engine cannot write the driver; the user answers its Retry/Cancel box with Cancel.
    const TestPackage package = TestPackage::standard();
    QVERIFY(Carry(package));
    // The control file "failwrite" names the path the engine must fail to write, one path per
    // line.
    QVERIFY(m_sandbox->writeControl(QStringLiteral("failwrite"),
                                    QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll\n")));
    // The first box shown is answered Cancel.
    m_boxes->answers = {winplat::IDCANCEL};
    QCOMPARE(Run(QString()), 1602);
    QCOMPARE(m_boxes->boxes.size(), 1);
    const wintest::ShownBox& box = m_boxes->boxes.first();
    QCOMPARE(box.text, QStringLiteral("Could not write to C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll. Verify "
                                      "that you have access to that folder."));
    // Only the button part of the type is compared, masked with MB_TYPEMASK, so an icon flag does
    // not matter.
    QCOMPARE(box.type & winplat::MB_TYPEMASK, unsigned(winplat::MB_RETRYCANCEL));
    QCOMPARE(m_pages->shown.last(), QStringLiteral("Finish"));
    QCOMPARE(m_pages->finishOutcome, 2);  // cancelled by the user, not interrupted
    QVERIFY(!QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile));  // rolled back
    QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)), INSTALLSTATE_UNKNOWN);
}

void TestSetrovaApp::silentFilesInUseNeedRestart_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("pending");
    // The pending restart operation begins with its verb and a tab: a repair replaces the file in
    // use, a remove deletes it.
    QTest::newRow("repair replaces at restart") << "-silentrepair" << "replace\t";
    QTest::newRow("remove deletes at restart") << "-silentremove" << "delete\t";
}

void TestSetrovaApp::silentFilesInUseNeedRestart()
{
    QFETCH(QString, line);
    QFETCH(QString, pending);
    QVERIFY(InstallSilently(TestPackage::standard()));
    // The "inuse" line names the file and, after a tab, what holds it; the run defers the change
    // to a restart and ends 3010.
    QVERIFY(m_sandbox->writeControl(QStringLiteral("inuse"),
                                    QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll\tScanner Service\n")));
    QCOMPARE(Run(line), 3010);
    const QString reboot = m_sandbox->readControl(QStringLiteral("reboot"));
    QVERIFY2(reboot.startsWith(pending) && reboot.contains(QLatin1String("HLVAPI.dll")), qPrintable(reboot));
    QVERIFY(m_pages->shown.isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());
    QVERIFY(!QFile::exists(winplat::RebootRecordPath()));  // a silent run never restarts
}

void TestSetrovaApp::logStaysAfterRun()
{
    // The real program, run to its end: its installer log is on disk, not an empty file.
    QCOMPARE(RunProgram(QStringLiteral("-silentinstall")), 0);
    // Logs go to setrova-<effective uid> under TMPDIR, which is new for each test, so exactly one
    // log must be there.
    const QDir temp(m_carried->TempFolder() + QStringLiteral("/setrova-%1").arg(::geteuid()));
    const QStringList logs = temp.entryList({QStringLiteral("Setrova_*.log")}, QDir::Files);
    QCOMPARE(logs.size(), 1);
    QFile log(temp.filePath(logs.first()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // From the first action of the package to the last one of the install.
    QVERIFY2(text.contains("CostInitialize") && text.contains("InstallFinalize"), text.left(400).constData());
}

void TestSetrovaApp::linksInTheSandboxAreNotWrittenThrough_data()
{
    // Each place the engine or the platform layer writes below the root, made
    // a link by someone else: to a file or folder outside the root, or to
    // another place inside it; the files appended to also as a hard link to a
    // file outside. The user installs and agrees to the reboot.
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("hard");
    QTest::addColumn<bool>("toFolder");
    QTest::addColumn<bool>("insideRoot");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("boxText");
    // The expected text for a symbolic link; a hard link is told as another name of the file.
    const QString refused = QStringLiteral("is a link or lies behind one");
    const QString shared = QStringLiteral("has another name (a hard link)");
    // toFolder rows point the link at a folder and the others at a file; insideRoot points it at
    // Elsewhere below the root instead of outside.
    QTest::newRow("product registry") << "registry.json" << false << false << false << 1603 << refused;
    QTest::newRow("product records") << "C/Windows/Installer" << false << true << false << 1603 << refused;
    QTest::newRow("Windows folder") << "C/Windows" << false << true << false << 1603 << refused;
    QTest::newRow("rollback and staging") << "C/Config.Msi" << false << true << false << 1603 << refused;
    QTest::newRow("control folder") << "control" << false << true << false << 1603 << refused;
    QTest::newRow("restart record of the engine") << "control/reboot" << false << false << false << 1603 << refused;
    QTest::newRow("program folder") << "C/Program Files" << false << true << false << 1603 << refused;
    QTest::newRow("program folder inside the root") << "C/Program Files/Kestrum" << false << true << true << 1603
                                                    << refused;
    QTest::newRow("driver file") << "C/Program Files/Kestrum/Scanner/HLVAPI.dll" << false << false << false << 1603
                                 << refused;
    QTest::newRow("Start menu") << "C/ProgramData/Microsoft/Windows/Start Menu" << false << true << false << 1603
                                << refused;
    QTest::newRow("desktop") << "C/Users/Public/Desktop" << false << true << true << 1603 << refused;
    // A refused reboot request record ends the run with 5 and the generic error box, not 1603.
    QTest::newRow("reboot request record") << "reboot-requests.log" << false << false << false << 5
                                           << "Error during perform operation. Error number: 5.";
    QTest::newRow("restart record of the engine, hard link") << "control/reboot" << true << false << false << 1603
                                                             << shared;
    QTest::newRow("reboot request record, hard link") << "reboot-requests.log" << true << false << false << 5
                                                      << "Error during perform operation. Error number: 5.";
}

void TestSetrovaApp::linksInTheSandboxAreNotWrittenThrough()
{
    QFETCH(QString, link);
    QFETCH(bool, hard);
    QFETCH(bool, toFolder);
    QFETCH(bool, insideRoot);
    QFETCH(int, exitCode);
    QFETCH(QString, boxText);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    // With the target inside the root, a link leading elsewhere within the sandbox is refused just
    // as one leading out.
    const QString target = insideRoot ? m_sandbox->root() + QStringLiteral("/Elsewhere")
                                      : outside.path() + QStringLiteral("/target");
    if (toFolder) {
        QVERIFY(QDir().mkpath(target));
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // This one line must still be the file's whole content after the run.
        file.write("outside\n");
    }
    const QString at = m_sandbox->root() + QLatin1Char('/') + link;
    // The link's parent folders are made first, since the sandbox may not have them yet.
    QVERIFY(QDir().mkpath(QFileInfo(at).absolutePath()));
    // A hard link needs link(2): QFile::link makes symbolic links only, and a hard link can only
    // name a file here.
    if (hard)
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    else
        QVERIFY(QFile::link(target, at));
    const QStringList outsideBefore = QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const TestPackage package = WithExecuteAction(TestPackage::standard(), QStringLiteral("Reboot"),
                                                  QStringLiteral("ScheduleReboot"));
    QVERIFY(Carry(package));
    m_boxes->defaultAnswer = winplat::IDYES;  // the reboot offer answered Yes, every other box OK
    QCOMPARE(Run(QString()), exitCode);

    // Nothing was written through the link.
    if (toFolder) {
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("outside\n"));
    }
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), outsideBefore);
    // A hard link is a plain file, not a link, so only a symbolic link is checked as one.
    QVERIFY(hard ? QFileInfo(at).isFile() && !QFileInfo(at).isSymLink()
                 : QFileInfo(at).isSymLink());  // and the link itself is left as it was
    // The refusal is told, and the run ends as it should.
    QStringList texts;
    for (const wintest::ShownBox& box : m_boxes->boxes)
        texts << box.text;
    QVERIFY2(texts.join(QLatin1Char('\n')).contains(boxText), qPrintable(texts.join(QLatin1Char('\n'))));
    // A failed run ends with outcome 3; a refused registry leaves the product in the
    // bad-configuration state, every other refusal leaves it unknown.
    if (exitCode == 1603) {
        QCOMPARE(m_pages->finishOutcome, 3);
        // A registry that cannot be read is a damaged configuration, not "not installed".
        QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)),
                 link == QLatin1String("registry.json") ? INSTALLSTATE_BADCONFIG : INSTALLSTATE_UNKNOWN);
    }
}

// Each place below the root that the engine or the platform layer reads or
// writes, taken by a FIFO, a character device or a socket: the run refuses it
// with what it is, waits on nothing and reads nothing without end, and a run
// that fails leaves no product. The alarm is a watchdog that ends a run that
// would wait for ever (the test then fails), not a measure.
void TestSetrovaApp::specialFilesInTheSandboxAreRefused_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("boxText");
    const QList<QPair<QString, QString>> kinds = {
        {QStringLiteral("fifo"), QStringLiteral("is a named pipe (FIFO), not a regular file")},
        {QStringLiteral("device"), QStringLiteral("is a character device, not a regular file")},
        {QStringLiteral("socket"), QStringLiteral("is a socket, not a regular file")},
    };
    // The standard product's record is named by its product code in upper case below
    // C/Windows/Installer.
    const QString record =
        QStringLiteral("C/Windows/Installer/%1.json").arg(TestPackage::standard().productCode.toUpper());
    // Each kind is tried at each of the four places: the reboot request record ends 5 with the
    // generic box, the others 1603 with the kind named.
    for (const auto& kind : kinds) {
        QTest::newRow(qPrintable(QStringLiteral("product registry, ") + kind.first))
            << "registry.json" << kind.first << 1603 << kind.second;
        QTest::newRow(qPrintable(QStringLiteral("product record, ") + kind.first))
            << record << kind.first << 1603 << kind.second;
        QTest::newRow(qPrintable(QStringLiteral("restart record of the engine, ") + kind.first))
            << "control/reboot" << kind.first << 1603 << kind.second;
        QTest::newRow(qPrintable(QStringLiteral("reboot request record, ") + kind.first))
            << "reboot-requests.log" << kind.first << 5 << "Error during perform operation. Error number: 5.";
    }
}

void TestSetrovaApp::specialFilesInTheSandboxAreRefused()
{
    QFETCH(QString, place);
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QString, boxText);
    const QString at = m_sandbox->root() + QLatin1Char('/') + place;
    QVERIFY(QDir().mkpath(QFileInfo(at).absolutePath()));
    QString cannot;
    // A kind the system will not let this process make skips the row, giving the reason.
    if (!TestSandbox::makeSpecial(kind, at, &cannot))
        QSKIP(qPrintable(cannot));
    const TestPackage package = WithExecuteAction(TestPackage::standard(), QStringLiteral("Reboot"),
                                                  QStringLiteral("ScheduleReboot"));
    QVERIFY(Carry(package));
    m_boxes->defaultAnswer = winplat::IDYES;  // the reboot offer answered Yes, every other box OK
    ::alarm(120);
    // The alarm set before this call ends the whole test process after 120 s if the run blocks on
    // the special file; alarm(0) cancels it once the run returns.
    const int code = Run(QString());
    ::alarm(0);
    QCOMPARE(code, exitCode);
    QStringList texts;
    for (const wintest::ShownBox& box : m_boxes->boxes)
        texts << box.text;
    QVERIFY2(texts.join(QLatin1Char('\n')).contains(boxText), qPrintable(texts.join(QLatin1Char('\n'))));
    // The special file is left as it was.
    QFileInfo info(at);
    // Still there and still neither a regular file nor a link: the run neither removed nor
    // replaced it.
    QVERIFY(info.exists() && !info.isFile() && !info.isSymLink());
    // A failed run leaves nothing under Program Files and no installed product.
    if (exitCode == 1603) {
        for (const QString& entry : m_sandbox->entries())
            QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/")), qPrintable(entry));
        QVERIFY(MsiQueryProductStateW(Wide(package.productCode)) != INSTALLSTATE_DEFAULT);
    }
}

void TestSetrovaApp::rebootOffer_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("rebooted");
    // "User RebootNeed|1" and ScheduleReboot ask for a reboot and "|0" does not; Yes writes the
    // reboot record and ends 0, No ends 3010.
    QTest::newRow("RebootNeed, yes") << "User RebootNeed|1" << false << int(winplat::IDYES) << 0 << true;
    QTest::newRow("RebootNeed, no") << "User RebootNeed|1" << false << int(winplat::IDNO) << 3010 << false;
    QTest::newRow("RebootNeed 0") << "User RebootNeed|0" << false << int(winplat::IDYES) << 0 << false;
    QTest::newRow("ScheduleReboot, no") << "ScheduleReboot" << false << int(winplat::IDNO) << 3010 << false;
    // A silent run never asks and never reboots: it ends 3010 whatever the default answer.
    QTest::newRow("silent RebootNeed") << "User RebootNeed|1" << true << int(winplat::IDYES) << 3010 << false;
    QTest::newRow("silent ScheduleReboot") << "ScheduleReboot" << true << int(winplat::IDYES) << 3010 << false;
}

void TestSetrovaApp::rebootOffer()
{
    QFETCH(QString, target);
    QFETCH(bool, silent);
    QFETCH(int, answer);
    QFETCH(int, exitCode);
    QFETCH(bool, rebooted);
    QVERIFY(Carry(WithExecuteAction(TestPackage::standard(), QStringLiteral("Reboot"), target)));
    m_boxes->defaultAnswer = answer;
    QCOMPARE(Run(silent ? QStringLiteral("-silentinstall") : QString()), exitCode);
    // A box is expected only for an interactive run whose action asked for a reboot.
    const bool asked = !silent && target != QLatin1String("User RebootNeed|0");
    QCOMPARE(m_boxes->boxes.size(), asked ? 1 : 0);
    if (asked) {
        const wintest::ShownBox& box = m_boxes->boxes.first();
        QCOMPARE(box.text, QStringLiteral("You should reboot you machine to finish installation. Do you want reboot "
                                          "it now?"));
        QCOMPARE(box.caption, QStringLiteral("Kestrum Scanner Driver Setup"));
        QCOMPARE(box.type, unsigned(winplat::MB_YESNO | winplat::MB_ICONEXCLAMATION));
        // The offer has no owner window and comes after the finish page.
        QVERIFY(!box.hadOwner);
        QCOMPARE(m_pages->shown.last(), QStringLiteral("Finish"));  // asked after the finish page
    }
    QCOMPARE(QFile::exists(winplat::RebootRecordPath()), rebooted);
}

void TestSetrovaApp::errorBox_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("withRoot");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");  // the box ends with it
    // The box ends with the reason; the first rows are bytes that are no package and a missing
    // SETROVA_ROOT.
    const QString notStorage = QStringLiteral("the file is not a package storage (damaged or truncated)");
    QTest::newRow("not a package") << QByteArray("this is no package") << true << 1620 << notStorage;
    // No bytes in this row: errorBox carries the standard package instead, and only the root is
    // missing.
    QTest::newRow("no sandbox root") << QByteArray() << false << 1619
                                     << "No sandbox root: SETROVA_ROOT does not name a folder";
    // A package cut short on its way, as a broken download leaves it.
    QTemporaryDir dir;
    QString error;
    QVERIFY2(TestPackage::standard().build(dir.filePath(QStringLiteral("p.msi")), &error), qPrintable(error));
    QFile built(dir.filePath(QStringLiteral("p.msi")));
    QVERIFY(built.open(QIODevice::ReadOnly));
    const QByteArray whole = built.readAll();
    QTest::newRow("truncated package") << whole.left(whole.size() / 3) << true << 1620 << notStorage;
    // Packages whose column table is cut short: libmsi reads them through a
    // null pointer; the installer reports them instead of crashing.
    for (const quint32 size : {8u, 16u}) {
        // The stream !_Columns cut to 8 and then 16 bytes gives two more rows.
        const QString damaged = dir.filePath(QStringLiteral("cut%1.msi").arg(size));
        QVERIFY(QFile::copy(dir.filePath(QStringLiteral("p.msi")), damaged));
        QVERIFY2(TestPackage::cutStream(damaged, QStringLiteral("!_Columns"), size, &error), qPrintable(error));
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTest::newRow(qPrintable(QStringLiteral("column table cut to %1 bytes").arg(size)))
            << file.readAll() << true << 1620
            << QStringLiteral("its tables cannot be read (the package is damaged)");
    }
}

void TestSetrovaApp::errorBox()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, withRoot);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    if (bytes.isEmpty()) {
        QVERIFY(Carry(TestPackage::standard()));
    } else {
        QVERIFY(m_carried->CarryBytes(bytes));
    }
    // SETROVA_ROOT is unset only for the no-root row and put back right after each run, so later
    // runs and cleanup see the sandbox root.
    const QByteArray root = qgetenv("SETROVA_ROOT");
    if (!withRoot)
        qunsetenv("SETROVA_ROOT");
    const int code = Run(QString());
    qputenv("SETROVA_ROOT", root);
    QCOMPARE(code, exitCode);
    QVERIFY(m_pages->shown.isEmpty());
    QCOMPARE(m_boxes->boxes.size(), 1);
    const wintest::ShownBox& box = m_boxes->boxes.first();
    // For 1620 the box reads "Error during perform operation. Error number: 1620. Error
    // description: " followed by the reason and a blank.
    QVERIFY2(box.text.startsWith(QStringLiteral("Error during perform operation. Error number: %1. Error description: ")
                                     .arg(exitCode)),
             qPrintable(box.text));
    // An empty description would leave two blanks after the prefix.
    QVERIFY(!box.text.endsWith(QLatin1String("description:  ")));
    QVERIFY2(box.text.trimmed().endsWith(reason), qPrintable(box.text));  // the string ends with a blank
    QCOMPARE(box.type, unsigned(winplat::MB_OK | winplat::MB_ICONSTOP));
    // Silent: the same failure reports nothing.
    m_boxes->boxes.clear();
    // The same failure run silently ends with the same code and shows no box.
    if (!withRoot)
        qunsetenv("SETROVA_ROOT");
    QCOMPARE(Run(QStringLiteral("-silentinstall")), exitCode);
    qputenv("SETROVA_ROOT", root);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSetrovaApp::programRunsSilently()
{
    // The real program with the package it carries, in this test's sandbox.
    const auto run = [&](const QString& line) { return RunProgram(line); };
    QCOMPARE(run(QStringLiteral("-silentinstall")), 0);
    const QStringList installed = m_sandbox->entries();
    QVERIFY(installed.contains(QStringLiteral("registry.json")));
    // The shell sees the low byte of the installer's code: 1626 & 0xFF.
    QCOMPARE(run(QStringLiteral("-silentinstall")), 1626 & 0xFF);
    QCOMPARE(run(QStringLiteral("-silentrepair")), 0);
    QCOMPARE(run(QStringLiteral("-silentremove")), 0);
    // The shell sees only the low byte: 1605 is 0x645, giving 69, and 1626 above is 0x65A, giving
    // 90.
    QCOMPARE(run(QStringLiteral("-silentremove")), 1605 & 0xFF);

    // A copy of the program without the engine beside it still starts, and
    // reports that the installer engine is missing.
    const QString alone = m_carried->TempFolder() + QStringLiteral("/alone");
    // The copy sits in a folder without the engine beside it; it must still end normally, with
    // 1601's low byte, 65.
    QVERIFY(QDir().mkpath(alone));
    QVERIFY(QFile::copy(QStringLiteral(SETROVA_PROGRAM), alone + QStringLiteral("/Setrova")));
    // Ends normally (not -1), with the code of a missing engine.
    QCOMPARE(RunProgram(QStringLiteral("-silentinstall"), alone + QStringLiteral("/Setrova")), 1601 & 0xFF);
}

// The sandbox's drive C made a link (to a folder outside the root): the run
// cannot make its drive, writes nothing through the link, and ends as a
// failed run (1603) with the reason in its log, not as a package that
// cannot be opened.
void TestSetrovaApp::driveLinkEndsAsAFailedRun()
{
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    // Drive C is made a link to an empty folder outside; that folder must stay empty and the link
    // stay in place, and the run ends with 1603's low byte, 67.
    const QString drive = m_sandbox->root() + QStringLiteral("/C");
    QVERIFY(QFile::link(outside.path(), drive));
    QCOMPARE(RunProgram(QStringLiteral("-silentinstall")), 1603 & 0xFF);
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QVERIFY(QFileInfo(drive).isSymLink());
    const QString log = NewestLogIn(m_carried->TempFolder() + QStringLiteral("/setrova-%1").arg(::geteuid()));
    QVERIFY2(log.contains(QLatin1String("the run ended with 1603")) && log.contains(QLatin1String("drive C cannot be made")),
             qPrintable(log.right(800)));
}

void TestSetrovaApp::secondRunOnRootEnds1618_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("install") << QStringLiteral("-silentinstall");
    QTest::newRow("repair") << QStringLiteral("-silentrepair");
    QTest::newRow("remove") << QStringLiteral("-silentremove");
}

// While a run has a package open on the root (here this test, holding any
// package), the real program ends with 1618 whatever it was asked, says so in
// its log and changes nothing; once the first run is over it does its work.
void TestSetrovaApp::secondRunOnRootEnds1618()
{
    QFETCH(QString, line);
    // Repair and remove need the product installed first; the install row starts from none.
    if (line != QLatin1String("-silentinstall"))
        QCOMPARE(RunProgram(QStringLiteral("-silentinstall")), 0);
    const QString path = m_sandbox->packagePath(QStringLiteral("held.msi"));
    QVERIFY(TestPackage::standard().build(path));
    MSIHANDLE held = 0;
    // A package opened here holds the root as a run does; the program started now must end with
    // 1618's low byte, 82, leaving every file as it was.
    QCOMPARE(MsiOpenPackageW(Wide(path), &held), 0u);
    const QMap<QString, QByteArray> before = TestSandbox::snapshot(m_sandbox->root());

    QCOMPARE(RunProgram(line), 1618 & 0xFF);
    QCOMPARE(TestSandbox::snapshot(m_sandbox->root()), before);
    const QString log = NewestLogIn(m_carried->TempFolder() + QStringLiteral("/setrova-%1").arg(::geteuid()));
    QVERIFY2(log.contains(QLatin1String("the run ended with 1618")), qPrintable(log));

    // Once the handle is closed, the same line succeeds.
    MsiCloseHandle(held);
    QCOMPARE(RunProgram(line), 0);
}

// A double-click: two starts of one setup at once, on one root. Each has its
// own extraction and its own log; one installs, the other ends either 1618
// (the first was running) or 1626 (the first had ended: already installed),
// never with a package broken by the other.
void TestSetrovaApp::twoStartsAtOnce()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_carried->TempFolder());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess first, second;
    // Both are started before either is waited on, so their runs can overlap.
    for (QProcess* p : {&first, &second}) {
        p->setProcessEnvironment(environment);
        p->start(QStringLiteral(SETROVA_PROGRAM), {QStringLiteral("-silentinstall")});
    }
    for (QProcess* p : {&first, &second})
        QVERIFY(p->waitForFinished(120000) && p->exitStatus() == QProcess::NormalExit);
    QList<int> codes = {first.exitCode(), second.exitCode()};
    std::sort(codes.begin(), codes.end());
    // Sorted, one code is 0 and the other 82 (1618) or 90 (1626), depending on whether the first
    // run still held the root.
    QVERIFY2(codes == (QList<int>{0, 1618 & 0xFF}) || codes == (QList<int>{0, 1626 & 0xFF}),
             qPrintable(QStringLiteral("%1 %2").arg(codes[0]).arg(codes[1])));
    // No staging folder is left by either run.
    QVERIFY(!QFileInfo::exists(m_sandbox->root() + QStringLiteral("/C/Config.Msi")));
    const QString temp = m_carried->TempFolder() + QStringLiteral("/setrova-%1/").arg(::geteuid());
    const QStringList logs = QDir(temp).entryList({QStringLiteral("Setrova_*.log")}, QDir::Files);
    QCOMPARE(logs.size(), 2);
    QStringList ends;
    for (const QString& name : logs) {
        QFile log(temp + name);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // Each log ends its run exactly once; the codes are compared as text, and after sorting
        // "0" comes first, so one run ended 0.
        QCOMPARE(text.count(QStringLiteral("Setrova: the run ended with")), 1);
        ends << text.section(QStringLiteral("Setrova: the run ended with "), 1).section(QLatin1Char('\n'), 0, 0);
    }
    ends.sort();
    QCOMPARE(ends.first(), QStringLiteral("0"));
}

// A package without the folder INSTALLLOCATION ends with the folder's name,
// not only "The directory name is invalid."
void TestSetrovaApp::missingInstallFolderNamed()
{
    TestPackage package = TestPackage::standard();
    // INSTALLLOCATION is renamed ScannerDir wherever the test package names it: as a directory
    // key, as a parent and as a file's folder.
    for (TestPackage::Directory& d : package.directories) {
        if (d.key == QLatin1String("INSTALLLOCATION"))
            d.key = QStringLiteral("ScannerDir");
        if (d.parent == QLatin1String("INSTALLLOCATION"))
            d.parent = QStringLiteral("ScannerDir");
    }
    for (TestPackage::File& f : package.files)
        if (f.directory == QLatin1String("INSTALLLOCATION"))
            f.directory = QStringLiteral("ScannerDir");
    const QString path = m_sandbox->packagePath(QStringLiteral("nofolder.msi"));
    QString error;
    QVERIFY2(package.build(path, &error), qPrintable(error));
    // The features' Directory_ column is changed afterwards with SQL on the built package, so the
    // Feature table names INSTALLLOCATION no more either.
    QVERIFY2(TestPackage::editWithSql(
                 path, {QStringLiteral("UPDATE `Feature` SET `Directory_` = 'ScannerDir'")}, &error),
             qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(m_carried->CarryBytes(file.readAll()));
    // The run ends 267, its log names the missing folder, and the product is not installed.
    QCOMPARE(Run(QStringLiteral("-silentinstall")), 267);
    const QString log = NewestLogIn(GetTempFolder());
    QVERIFY2(log.contains(QLatin1String("the run ended with 267"))
                 && log.contains(QLatin1String("The package has no folder INSTALLLOCATION in its Directory table")),
             qPrintable(log));
    QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)), INSTALLSTATE_UNKNOWN);
}

int TestSetrovaApp::RunAnsweringPages(const QString& line, const std::function<QString(QWidget*)>& answer,
                                      QStringList* seen)
{
    // A QPointer becomes null when its window is deleted, so a new window at a freed address is
    // not taken for one already answered.
    QList<QPointer<QWidget>> handled;
    QTimer user;
    // Interval 0: the handler runs at each pass of the event loops the flow turns while Run is on
    // the stack.
    user.setInterval(0);
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || handled.contains(w))
                continue;
            // Marked before it is answered: an answer may turn the event
            // loop, and the same window must not be answered twice.
            handled.append(w);
            const QString name = answer(w);
            // A window the answer does not know is unmarked again and offered anew at each later
            // pass.
            if (name.isEmpty())
                handled.removeAll(w);
            else
                seen->append(name);
        }
    });
    user.start();
    const int code = Run(line);
    user.stop();
    return code;
}

void TestSetrovaApp::realPagesInstall()
{
    // The default page runner with the real pages, answered by clicks.
    delete m_pages;
    // Deleting the scripted pages gives the page runner back to the one they replaced, the default
    // with the real dialogs; the null pointer makes cleanup's delete do nothing.
    m_pages = nullptr;
    QVERIFY(Carry(TestPackage::standard()));
    QStringList seen;
    QString finishText;
    const int code = RunAnsweringPages(QString(), [&](QWidget* w) -> QString {
        if (qobject_cast<CLicenseAgreementDlg*>(w)) {
            // Box 1001 is ticked and then button 1 clicked, in that order; the numbers are the
            // dialogs' control ids.
            FindControlAs<QCheckBox>(w, 1001)->click();
            FindControlAs<QPushButton>(w, 1)->click();
            return QStringLiteral("License");
        }
        if (qobject_cast<CSetupTypeDlg*>(w)) {
            // Button 1003 goes on to install without the custom page, as the expected order shows;
            // button 1004 in the custom test leads to the custom page.
            FindControlAs<QPushButton>(w, 1003)->click();
            return QStringLiteral("SetupType");
        }
        if (qobject_cast<CFinishDlg*>(w)) {
            // The finish label is read before its button closes the page.
            finishText = FindControlAs<QLabel>(w, 1026)->text();
            FindControlAs<QPushButton>(w, 1027)->click();
            return QStringLiteral("Finish");
        }
        // Progress and unpack windows are only noted, not clicked, the progress window by its
        // title.
        if (qobject_cast<CProgressDlg*>(w))
            return QStringLiteral("Progress:") + w->windowTitle();
        if (qobject_cast<UnpackProgressDlg*>(w))
            return QStringLiteral("Unpack");
        return QString();
    }, &seen);
    QCOMPARE(code, 0);
    // The windows in the order they first showed.
    QCOMPARE(seen, (QStringList{"Unpack", "License", "SetupType", "Progress:Kestrum Scanner Driver Setup", "Finish"}));
    QCOMPARE(finishText, QStringLiteral("Kestrum Scanner Driver install successfully"));
    QVERIFY(QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile));
    // Every window is hidden after the run; a visible one is named by its class.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY2(!w->isVisible(), w->metaObject()->className());
}

void TestSetrovaApp::realPagesCustomInstall()
{
    // "Custom" on the real pages: the driver alone, in another folder.
    delete m_pages;
    m_pages = nullptr;
    QVERIFY(Carry(TestPackage::standard()));
    QStringList seen;
    const int code = RunAnsweringPages(QString(), [&](QWidget* w) -> QString {
        if (qobject_cast<CLicenseAgreementDlg*>(w)) {
            FindControlAs<QCheckBox>(w, 1001)->click();
            FindControlAs<QPushButton>(w, 1)->click();
            return QStringLiteral("License");
        }
        if (qobject_cast<CSetupTypeDlg*>(w)) {
            FindControlAs<QPushButton>(w, 1004)->click();
            return QStringLiteral("SetupType");
        }
        if (auto* custom = qobject_cast<CCustomProductDlg*>(w)) {
            // The second top-level component is unchecked and the folder set to
            // C:\Drivers\Scanner: the driver lands there, scantest.exe is not installed, and
            // nothing goes to the default folder.
            custom->Components()->List()->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
            custom->InstallFolder()->PathEdit()->setText(QStringLiteral("C:\\Drivers\\Scanner"));
            custom->InstallButton()->click();
            return QStringLiteral("Custom");
        }
        if (qobject_cast<CFinishDlg*>(w)) {
            FindControlAs<QPushButton>(w, 1027)->click();
            return QStringLiteral("Finish");
        }
        return QString();
    }, &seen);
    QCOMPARE(code, 0);
    // Progress and unpack windows get an empty name here, so they are not noted, only offered
    // again.
    QCOMPARE(seen, (QStringList{"License", "SetupType", "Custom", "Finish"}));
    QVERIFY(QFile::exists(m_sandbox->root() + QStringLiteral("/C/Drivers/Scanner/HLVAPI.dll")));
    QVERIFY(!QFile::exists(m_sandbox->root() + QStringLiteral("/C/Drivers/Scanner/scantest.exe")));
    QVERIFY(!QFile::exists(m_sandbox->root() + QLatin1Char('/') + kDriverFile));
    QVERIFY(m_boxes->boxes.isEmpty());
}

QTEST_MAIN(TestSetrovaApp)
// The run's log in the private temporary folder: a FIFO, a device, a socket or
// a link planted at its name is left alone: the run claims a name of its own
// (created, never opened through what is there), waits on nothing and writes
// nothing through the link.
void TestSetrovaApp::runLogIsNoSpecialFile_data()
{
    // kind is what is planted at every log name; said is the wording for that kind.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("FIFO") << "fifo" << "is a named pipe (FIFO)";
    QTest::newRow("character device") << "device" << "is a character device";
    QTest::newRow("socket") << "socket" << "is a socket";
    QTest::newRow("link") << "link" << "is a link or lies behind one";
}

void TestSetrovaApp::runLogIsNoSpecialFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QVERIFY(Carry(TestPackage::standard()));
    // The private folder is made beforehand with owner-only permissions, so the run works in it
    // with the planted names present.
    const QString folder = m_carried->TempFolder() + QStringLiteral("/setrova-%1").arg(::geteuid());
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The target of the planted links; its five bytes must be unchanged after the run.
    const QString decoy = m_carried->TempFolder() + QStringLiteral("/decoy.txt");
    {
        QFile file(decoy);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("decoy") == 5);
    }
    // The log is named by the second the run starts: every name of the next
    // two minutes is taken.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList planted;
    // From two seconds before now to 119 after: 122 names, so whichever second the run starts in,
    // the name it would take first is already taken.
    for (qint64 second = now - 2; second < now + 120; ++second) {
        // Setrova_<seconds since the epoch as a 32-bit unsigned number>.log.
        const QString path = folder + QStringLiteral("/Setrova_%1.log").arg(quint32(second));
        QString cannot;
        if (!TestSandbox::makeSpecial(kind, path, &cannot, decoy))
            QSKIP(qPrintable(cannot));
        planted << path;
    }
    QProcess setrova;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_carried->TempFolder());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    setrova.setProcessEnvironment(environment);
    setrova.start(QStringLiteral(SETROVA_PROGRAM), Args(QStringLiteral("-silentinstall")));
    // A watchdog, not a measure: a run waiting on the log would never end.
    const bool ended = setrova.waitForFinished(60000);
    if (!ended) {
        setrova.kill();
        setrova.waitForFinished();
    }
    QVERIFY2(ended, "the run waited on the special file at its log's name");
    QCOMPARE(setrova.exitStatus(), QProcess::NormalExit);
    QCOMPARE(setrova.exitCode(), 0);
    // The run claims a log name of its own beside the planted ones, and
    // writes its log there.
    QStringList logs = QDir(folder).entryList({QStringLiteral("Setrova_*.log")}, QDir::Files | QDir::System);
    // QDir::System lists FIFOs, devices and sockets too, so exactly one name outside the planted
    // ones may be left, the run's own, ending in _2.log.
    QStringList own;
    for (const QString& name : logs)
        if (!planted.contains(folder + QLatin1Char('/') + name))
            own << name;
    QCOMPARE(own.size(), 1);
    QVERIFY2(own.first().endsWith(QLatin1String("_2.log")), qPrintable(own.first()));
    QFile ownLog(folder + QLatin1Char('/') + own.first());
    QVERIFY(ownLog.open(QIODevice::ReadOnly));
    QVERIFY(ownLog.readAll().contains("Setrova: the run ended with 0"));
    QFile decoyFile(decoy);
    QVERIFY(decoyFile.open(QIODevice::ReadOnly));
    QCOMPARE(decoyFile.readAll(), QByteArray("decoy"));
    // Every planted entry is still a link or a special file, untouched.
    for (const QString& path : planted) {
        const QFileInfo info(path);
        QVERIFY2(info.isSymLink() || (info.exists() && !info.isFile()), qPrintable(path));
    }
}

#include "tst_setrova_app.moc"

void TestSetrovaApp::damagedPackageEnds1620_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QString>("column"); // typed as text instead
    QTest::addColumn<QString>("reason");
    // Both rows edit the stream !File; the data tag decides which edit is made.
    QTest::newRow("File table filled with 0xFF") << "!File" << QString() << "table File";
    QTest::newRow("File table declares 2 GB") << "!File" << QString() << "table File";
    // S72 declares the column as text, and the expected reason names it as table.column.
    QTest::newRow("Sequence typed as text") << QString() << "InstallExecuteSequence.Sequence"
                                            << "InstallExecuteSequence.Sequence";
    QTest::newRow("Feature level typed as text") << QString() << "Feature.Level" << "Feature.Level";
    // Found when the files are placed: the run ends with the engine's 1620 too.
    QTest::newRow("cabinet folder says no compression") << "cab1.cab" << QString() << "says it is not compressed";
}

// A package whose tables do not read whole is never installed in part: the
// run ends with 1620 and the log says which table.
void TestSetrovaApp::damagedPackageEnds1620()
{
    QFETCH(QString, stream);
    QFETCH(QString, column);
    QFETCH(QString, reason);
    TestPackage package = TestPackage::standard();
    if (!column.isEmpty())
        package.columnTypes.insert(column, QStringLiteral("S72"));
    const QString path = m_sandbox->packagePath(QStringLiteral("damaged.msi"));
    QString error;
    QVERIFY2(package.build(path, &error), qPrintable(error));
    // Chosen by data tag: the 2 GB row cuts the stream to 0x80000000 bytes (2^31), the cabinet row
    // sets bytes 42 and 43 to zero, the other stream row fills !File with 0xFF, and the column
    // rows need no edit.
    if (QString(QTest::currentDataTag()).contains(QLatin1String("2 GB")))
        QVERIFY(TestPackage::cutStream(path, stream, 0x80000000u, &error));
    else if (QString(QTest::currentDataTag()).contains(QLatin1String("no compression")))
        QVERIFY(TestPackage::editStream(path, stream, [](QByteArray* d) { (*d)[42] = (*d)[43] = 0; }, &error));
    else if (!stream.isEmpty())
        QVERIFY(TestPackage::editStream(path, stream, [](QByteArray* d) { d->fill(char(0xFF)); }, &error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(m_carried->CarryBytes(file.readAll()));
    // The silent install ends 1620, leaves the product unknown and nothing under Program Files,
    // and the log holds the code and the reason.
    QCOMPARE(Run(QStringLiteral("-silentinstall")), 1620);
    QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)), INSTALLSTATE_UNKNOWN);
    for (const QString& entry : m_sandbox->entries())
        QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/")), qPrintable(entry));
    const QString log = NewestLogIn(GetTempFolder());
    QVERIFY2(log.contains(QLatin1String("1620")) && log.contains(reason), qPrintable(log));
}

void TestSetrovaApp::displayUse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("use");
    // Interactive runs use windows; silent runs use offscreen even where a display exists; packing
    // uses the console with or without one.
    QTest::newRow("pages") << "" << true << int(DisplayUse::Windows);
    QTest::newRow("silent install") << "-silentinstall" << true << int(DisplayUse::Offscreen);
    QTest::newRow("silent remove, no display") << "-silentremove" << false << int(DisplayUse::Offscreen);
    QTest::newRow("silent repair") << "-silentrepair" << false << int(DisplayUse::Offscreen);
    // Packing never waits on a box, display or not.
    QTest::newRow("pack with a display") << "-pack -msi a.msi" << true << int(DisplayUse::Console);
    QTest::newRow("pack without a display") << "-pack -msi a.msi" << false << int(DisplayUse::Console);
}

void TestSetrovaApp::displayUse()
{
    QFETCH(QString, line);
    QFETCH(bool, display);
    QFETCH(int, use);
    InstallerCommandLine commandLine;
    ParseCommandLine(Args(line), &commandLine);
    // Only the choice is tested here; nothing is run.
    QCOMPARE(int(ChooseDisplayUse(commandLine, display)), use);
}

// The real program where no display can be reached: silent runs work, and
// packing says what failed on the standard error stream and ends at once.
void TestSetrovaApp::programNeedsNoDisplay()
{
    QVERIFY(Carry(TestPackage::standard()));
    const auto run = [&](const QString& line, QByteArray* errors) {
        QProcess setrova;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), m_carried->TempFolder());
        // The platform and both display variables are removed, so no display can be reached.
        for (const QString& name : {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("DISPLAY"),
                                    QStringLiteral("WAYLAND_DISPLAY")})
            environment.remove(name);
        setrova.setProcessEnvironment(environment);
        setrova.start(QStringLiteral(SETROVA_PROGRAM), Args(line));
        // A box waiting for a user would never end.
        if (!setrova.waitForFinished(30000)) {
            setrova.kill();
            setrova.waitForFinished();
            // -2 for a run the watchdog ended, -1 for one that ended abnormally, otherwise its
            // exit code.
            return -2;
        }
        *errors = setrova.readAllStandardError();
        return setrova.exitStatus() == QProcess::NormalExit ? setrova.exitCode() : -1;
    };
    QByteArray errors;
    QCOMPARE(run(QStringLiteral("-silentinstall"), &errors), 0);
    QVERIFY2(!errors.contains("could not connect to display"), errors.constData());
    QCOMPARE(run(QStringLiteral("-silentremove"), &errors), 0);
    const QString out = m_carried->TempFolder() + QStringLiteral("/packed");
    // Packing a missing file ends with 1603's low byte, 67, and says why on standard error; -pack
    // alone ends 87 with the usage text.
    QCOMPARE(run(QStringLiteral("-pack -msi %1/missing.msi -out %2 -prname Name -filedsc Description -ver 1.0")
                     .arg(m_carried->TempFolder(), out),
                 &errors),
             1603 & 0xFF);
    QVERIFY2(errors.contains("Can't pack MSI file"), errors.constData());
    QCOMPARE(run(QStringLiteral("-pack"), &errors), 87);
    QVERIFY2(errors.contains("Usage:"), errors.constData());
}
