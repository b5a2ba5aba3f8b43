// Setrova end to end: the real program, with a built package packed into a
// copy of it by its own pack mode, run as a process in this test's sandbox
// with a HOME and TMPDIR of its own. Its pages are worked through their
// controls by id by the program's test driver (SETROVA_TEST_SCRIPT), which
// writes back what was shown and asked.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "testpackage.h"
#include "testsandbox.h"

namespace {

// The display name that the finish-page text and the registered DisplayName are compared against;
// the message-box captions add " Setup" after it.
const QString kProduct = QStringLiteral("Kestrum Scanner Driver");
// The default install folder in the backslash form with a trailing separator, so `kInstallDir +
// name` gives a full path for readFile and matches the InstallLocation value exactly.
const QString kInstallDir = QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\");
// The Start-menu and desktop folders are in the form that the sandbox's entries() lists: the drive
// is the first folder and the separators are forward slashes. Host() and mkpath can use that form
// below the root as it is.
const QString kStartMenu = QStringLiteral("C/ProgramData/Microsoft/Windows/Start Menu/Programs/");
const QString kDesktop = QStringLiteral("C/Users/Public/Desktop/");
// The prefix of a product's uninstall key; the product code is appended to it, and RegistryKey
// matches the resulting name without regard to case.
const QString kUninstall = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");

// Exit codes as the shell sees them (the low byte).
int Byte(int code)
{
    // A process exit code reaches the parent only as its low eight bits, so wider codes are
    // compared in that form. For example, 1605 & 0xFF = 69, 1626 gives 90, 1603 gives 67, 3010
    // gives 194 and 1602 gives 66.
    return code & 0xFF;
}

// Every file and folder below root (relative paths) with a digest of each
// file's bytes; skip names a first-level entry left out.
QMap<QString, QByteArray> Snapshot(const QString& root, const QString& skip = QString())
{
    // Folders are keyed with a trailing slash and an empty value, so a folder added or removed,
    // even an empty one, makes two snapshots differ. Files are keyed by relative path with a hex
    // SHA-1 of their bytes.
    QMap<QString, QByteArray> tree;
    // Hidden and System are included so that dot files and special entries left by a run are
    // counted too. The iterator does not descend through symbolic links to folders.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        // The skip name is matched as a whole first path component. With the skip name
        // "setrova-1000", both "setrova-1000" and "setrova-1000/x" are skipped, but
        // "setrova-10000" is kept.
        if (!skip.isEmpty() && (relative == skip || relative.startsWith(skip + QLatin1Char('/'))))
            continue;
        const QFileInfo info = it.fileInfo();
        // A symbolic link is not treated as a folder even if it points at one. It falls through to
        // the file branch, where its digest is taken through the link, or it is marked unreadable
        // when opening fails.
        if (info.isDir() && !info.isSymLink()) {
            tree.insert(relative + QLatin1Char('/'), QByteArray());
            continue;
        }
        QFile file(path);
        // An entry that cannot be read still appears, with this marker, so a file that becomes
        // readable or unreadable between snapshots changes the map.
        QByteArray digest = "unreadable";
        if (file.open(QIODevice::ReadOnly))
            digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex();
        tree.insert(relative, digest);
    }
    return tree;
}

// A second package for updates: the same upgrade code, a newer version and
// its own product code; its Upgrade row finds every older version.
TestPackage Newer(const QString& version)
{
    // The package starts from the standard one, so the upgrade code, features and files stay the
    // same. Only the product code, the version and the Upgrade rows differ from the installed
    // package.
    TestPackage package = TestPackage::standard();
    package.productCode = QStringLiteral("{22222222-3333-4444-5555-666666666666}");
    package.productVersion = version;
    package.upgrades = {{package.upgradeCode, QString(), version, 0x100, QStringLiteral("OLDERFOUND")}};
    return package;
}

// The target is appended as a custom-action row, and the action is put at 6500 in a fresh copy of
// the standard execute sequence. Any execute sequence the passed package already had is replaced,
// not extended.
TestPackage WithExecuteAction(TestPackage package, const QString& action, const QString& target)
{
    package.customActions.append({action, 1, QStringLiteral("WinMsi"), target});
    package.executeSequence = TestPackage::standardExecuteSequence();
    package.executeSequence.append({action, 6500, QString()});
    return package;
}

// What the program's test driver wrote.
struct Transcript
{
    // Holds one entry per transcript line, split at tabs. Field 0 is the kind ("window", "text",
    // "box", "error"), and the accessors below read the other fields by position for each kind.
    QList<QStringList> lines;

    // Returns the page classes in the order they were shown, with repeats kept, so a QCOMPARE
    // against a list checks the exact sequence of pages.
    QStringList Windows() const
    {
        QStringList classes;
        for (const QStringList& line : lines)
            if (line.value(0) == QLatin1String("window"))
                classes << line.value(1);
        return classes;
    }
    // Field 1 is parsed as a number, so a line whose id is not numeric counts as id 0. Every text
    // recorded for the id is returned in transcript order.
    QStringList Texts(int id) const
    {
        QStringList texts;
        for (const QStringList& line : lines)
            if (line.value(0) == QLatin1String("text") && line.value(1).toInt() == id)
                texts << line.value(2);
        return texts;
    }
    // Returns an empty string when no text was recorded for the id, so the comparison then fails
    // with a visible difference instead of crashing.
    QString Text(int id) const { return Texts(id).value(0); }
    // "CAPTION|TEXT|ANSWER" of every message box.
    QStringList Boxes() const
    {
        // Field 3 is left out, so a box is compared only by its caption, its text and the answer
        // given in field 4.
        QStringList boxes;
        for (const QStringList& line : lines)
            if (line.value(0) == QLatin1String("box"))
                boxes << line.value(1) + QLatin1Char('|') + line.value(2) + QLatin1Char('|') + line.value(4);
        return boxes;
    }
    // The whole line is joined with spaces, so tab-separated fields read as one message in the
    // warning and failure output.
    QStringList Errors() const
    {
        QStringList errors;
        for (const QStringList& line : lines)
            if (line.value(0) == QLatin1String("error"))
                errors << line.join(QLatin1Char(' '));
        return errors;
    }
};

// The pages of a first install up to the finish page, "Install now".
const char kInstallNow[] = "window CLicenseAgreementDlg\n"
                           "check 1001 on\n"
                           "click 1\n"
                           "window CSetupTypeDlg\n"
                           "click 1003\n";
// The finish page: its text noted, then Finish.
const char kFinish[] = "window CFinishDlg\n"
                       "text 1026\n"
                       "click 1027\n";

} // namespace

// Each test function, and each data row, gets a fresh sandbox and work folder from init(), and
// cleanup() destroys them. m_transcript always holds what the most recent Run() read back.
class TestSetrovaE2e : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every test function and data row, so one test's installs never
    // reach the next.
    void init();
    // QtTest runs this after each test function even when a check failed. It deletes the work
    // folder with every package, program copy and transcript in it.
    void cleanup();

    void interactiveInstallNow();
    void interactiveCustomInstall();
    void interactiveMaintenance_data();
    void interactiveMaintenance();
    void updateOverOlder();
    void silentRuns();
    void externalCabinetBesideTheProgram();
    void externalCabinetWhereItWasBefore_data();
    void externalCabinetWhereItWasBefore();
    void reboot_data();
    void reboot();
    void cancelDuringExecution();

private:
    // Packs the package into a copy of the real program in folder (under
    // this test's work folder), with the engine beside it.
    bool Pack(const TestPackage& package, const QString& folder);
    // Runs the packed program of folder with the arguments and the driver
    // script; the exit code the shell sees, -1 when it did not end by itself.
    // Checks that nothing changed outside the sandbox and the private
    // temporary folder.
    int Run(const QString& folder, const QStringList& arguments, const QString& script = QString());
    // Takes a sandbox path in the slash form with the drive as the first folder ("C/Program
    // Files/..."), not the backslash form that readFile accepts.
    QString Host(const QString& relative) const { return m_sandbox->root() + QLatin1Char('/') + relative; }
    QJsonObject RegistryKey(const QString& key) const;
    QString Registered(const QString& productCode, const QString& name) const;
    bool InstallSilently(const TestPackage& package, const QString& folder = QStringLiteral("prog"));

    // Both objects are owned by the test object: they are created in init() and deleted in
    // cleanup().
    TestSandbox* m_sandbox = nullptr;
    QTemporaryDir* m_work = nullptr;
    Transcript m_transcript;
};

void TestSetrovaE2e::init()
{
    m_sandbox = new TestSandbox;
    // A failed QVERIFY in init() fails the current test function before its body runs.
    QVERIFY(m_sandbox->isValid());
    m_work = new QTemporaryDir;
    QVERIFY(m_work->isValid());
    // "home" and "tmp" become HOME and TMPDIR of each run, "runtime" becomes XDG_RUNTIME_DIR, and
    // "packages" receives the built .msi files and any cabinet built with them.
    for (const char* folder : {"home", "tmp", "runtime", "packages"})
        QVERIFY(QDir(m_work->path()).mkpath(QString::fromLatin1(folder)));
    // The runtime folder is made owner-only (mode 0700), as the XDG base-directory rules require
    // of a runtime directory.
    QFile::setPermissions(m_work->filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestSetrovaE2e::cleanup()
{
    delete m_work;
    delete m_sandbox;
    m_work = nullptr;
    m_sandbox = nullptr;
    // The transcript is cleared so that a test can never read the lines of a run from the previous
    // test.
    m_transcript = Transcript();
}

bool TestSetrovaE2e::Pack(const TestPackage& package, const QString& folder)
{
    // Each program folder gets its own package file, for example "packages/prog.msi", so several
    // packed programs in one test do not overwrite each other's package.
    const QString msi = m_work->filePath(QStringLiteral("packages/") + folder + QStringLiteral(".msi"));
    QString error;
    if (!package.build(msi, &error)) {
        qWarning() << "package not built:" << error;
        return false;
    }
    const QString programFolder = m_work->filePath(folder);
    if (!QDir().mkpath(programFolder))
        return false;
    // The old copy is removed first because QFile::copy does not overwrite an existing file.
    QFile::remove(programFolder + QStringLiteral("/libWinMsi.so"));
    // WINMSI_LIBRARY and SETROVA_PROGRAM are macros defined at build time. The library copy must
    // sit beside the packed program before it is run.
    if (!QFile::copy(QStringLiteral(WINMSI_LIBRARY), programFolder + QStringLiteral("/libWinMsi.so")))
        return false;
    QProcess setrova;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start its Qt application without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    setrova.setProcessEnvironment(environment);
    setrova.start(QStringLiteral(SETROVA_PROGRAM),
                  {QStringLiteral("-pack"), QStringLiteral("-msi"), msi, QStringLiteral("-out"),
                   programFolder + QStringLiteral("/Setrova"), QStringLiteral("-prname"), package.productName,
                   QStringLiteral("-filedsc"), QStringLiteral("Scanner driver setup"), QStringLiteral("-ver"),
                   package.productVersion + QStringLiteral(".0")});
    // Packing counts as failed on a timeout of 60 s, a crash or a nonzero exit code. The program's
    // stderr is read here only for the warning.
    if (!setrova.waitForFinished(60000) || setrova.exitStatus() != QProcess::NormalExit || setrova.exitCode() != 0) {
        qWarning() << "packing failed:" << setrova.exitCode() << setrova.readAllStandardError();
        return false;
    }
    // Packing also counts as failed if the pack run exits 0 but leaves no executable Setrova in
    // the folder.
    return QFileInfo(programFolder + QStringLiteral("/Setrova")).isExecutable();
}

// The steps run in this order: write the script, snapshot the watched folders, run the program,
// read the transcript, snapshot again, then check the private temp folder. The codes -1, -2 and -3
// are negative, so they never equal a Byte() value in 0..255.
int TestSetrovaE2e::Run(const QString& folder, const QStringList& arguments, const QString& script)
{
    const QString home = m_work->filePath(QStringLiteral("home"));
    const QString tmp = m_work->filePath(QStringLiteral("tmp"));
    // The folder name depends on the user id; for example, uid 1000 gives "setrova-1000". It is
    // left out of the TMPDIR snapshot and must exist after the run.
    const QString privateTmp = QStringLiteral("setrova-%1").arg(getuid());
    const QString scriptPath = m_work->filePath(QStringLiteral("script.txt"));
    const QString transcriptPath = m_work->filePath(QStringLiteral("transcript.txt"));
    // A stale transcript file is removed so that a run that writes none yields an empty
    // m_transcript rather than the previous run's lines.
    QFile::remove(transcriptPath);
    QFile scriptFile(scriptPath);
    // Returns -1 when the script file cannot be written, the same code as a run that never ended
    // by itself.
    if (!scriptFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    // An empty script is still written as an empty file, so silent runs also get a valid
    // SETROVA_TEST_SCRIPT path.
    scriptFile.write(script.toUtf8());
    scriptFile.close();

    // The lambda captures by reference and is called once before the run and once after it. The
    // order of the four snapshots must match the names list used in the report below.
    const auto outside = [&] {
        return QList<QMap<QString, QByteArray>>{Snapshot(home), Snapshot(tmp, privateTmp),
                                                Snapshot(m_work->filePath(folder)),
                                                Snapshot(m_work->filePath(QStringLiteral("packages")))};
    };
    const auto before = outside();

    QProcess setrova;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With these variables removed, the XDG defaults apply; those defaults lie below HOME, which
    // is set to the work folder's "home".
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        environment.remove(QString::fromLatin1(name));
    // The sandbox root is where the registry.json and the C/ tree that the checks read are found.
    environment.insert(QStringLiteral("SETROVA_ROOT"), m_sandbox->root());
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TMPDIR"), tmp);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_work->filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("SETROVA_TEST_SCRIPT"), scriptPath);
    environment.insert(QStringLiteral("SETROVA_TEST_TRANSCRIPT"), transcriptPath);
    setrova.setProcessEnvironment(environment);
    // The program's stderr goes straight to the test output, while its stdout stays in the process
    // buffer and is never read.
    setrova.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    setrova.start(m_work->filePath(folder) + QStringLiteral("/Setrova"), arguments);
    int exitCode = -1;
    // After 120 s the process is killed and the code stays -1. A crash also leaves -1, because
    // only a normal exit takes its exit code.
    if (!setrova.waitForFinished(120000)) {
        setrova.kill();
        setrova.waitForFinished();
    } else if (setrova.exitStatus() == QProcess::NormalExit) {
        exitCode = setrova.exitCode();
    }

    m_transcript = Transcript();
    QFile transcript(transcriptPath);
    if (transcript.open(QIODevice::ReadOnly)) {
        // SkipEmptyParts drops blank lines, including the one after the final newline, so every
        // entry has at least its kind field.
        const QStringList lines = QString::fromUtf8(transcript.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& line : lines)
            m_transcript.lines.append(line.split(QLatin1Char('\t')));
    }
    // Driver errors are printed on every run, even when the test itself does not check Errors().
    if (!m_transcript.Errors().isEmpty())
        qWarning() << "driver:" << m_transcript.Errors();

    const auto after = outside();
    const QStringList names{QStringLiteral("HOME"), QStringLiteral("TMPDIR"), QStringLiteral("program folder"),
                            QStringLiteral("packages")};
    // The first watched folder that changed is reported and makes the result -2. This takes
    // precedence over the exit code, so a run that exited 0 but wrote outside the sandbox still
    // fails a comparison with 0.
    for (int i = 0; i < before.size(); ++i) {
        if (before.at(i) != after.at(i)) {
            // Only key lists are printed, so a change in a file's contents with the same names
            // shows identical lists on both sides.
            qWarning() << names.at(i) << "changed:" << before.at(i).keys() << "->" << after.at(i).keys();
            return -2;
        }
    }
    // Even a successful run returns -3 if the private temporary folder below TMPDIR is not there
    // afterwards.
    if (!QFileInfo(tmp + QLatin1Char('/') + privateTmp).isDir())
        return -3;
    return exitCode;
}

QJsonObject TestSetrovaE2e::RegistryKey(const QString& key) const
{
    // The registry file is read anew on each call, so the result reflects the latest run. A
    // missing file gives an empty object, which the tests take as not registered.
    QFile file(Host(QStringLiteral("registry.json")));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    // Invalid JSON yields an empty object, so every lookup then finds nothing.
    const QJsonObject registry = QJsonDocument::fromJson(file.readAll()).object();
    // Keys are full registry paths compared without regard to case; if two keys differ only in
    // case, the first in the object's order is used.
    for (auto it = registry.begin(); it != registry.end(); ++it)
        if (it.key().compare(key, Qt::CaseInsensitive) == 0)
            return it.value().toObject();
    return QJsonObject();
}

QString TestSetrovaE2e::Registered(const QString& productCode, const QString& name) const
{
    // Each value name is compared without regard to case. A missing key or name, or a value that
    // is not a string, gives an empty QString.
    const QJsonObject values = RegistryKey(kUninstall + productCode);
    for (auto it = values.begin(); it != values.end(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    return QString();
}

bool TestSetrovaE2e::InstallSilently(const TestPackage& package, const QString& folder)
{
    // Short-circuits in order: build and pack, a silent install that exits 0, then a nonempty
    // DisplayName under the product's uninstall key. The run also replaces m_transcript.
    return Pack(package, folder) && Run(folder, {QStringLiteral("-silentinstall")}) == 0
           && !Registered(package.productCode, QStringLiteral("DisplayName")).isEmpty();
}

void TestSetrovaE2e::interactiveInstallNow()
{
    const TestPackage package = TestPackage::standard();
    // Packs the standard package into the work folder "prog".
    QVERIFY(Pack(package, QStringLiteral("prog")));
    // The run must end by itself with 0 and change nothing outside the sandbox, the checks Run()
    // makes before returning the code.
    QCOMPARE(Run(QStringLiteral("prog"), {}, QString::fromLatin1(kInstallNow) + QString::fromLatin1(kFinish)), 0);
    QVERIFY2(m_transcript.Errors().isEmpty(), qPrintable(m_transcript.Errors().join(QLatin1Char('\n'))));
    // UnpackProgressDlg has no step in the script but is still recorded, so it leads every
    // expected page list.
    QCOMPARE(m_transcript.Windows(), (QStringList{"UnpackProgressDlg", "CLicenseAgreementDlg", "CSetupTypeDlg",
                                                  "CProgressDlg", "CFinishDlg"}));
    // This text is the one recorded by the "text 1026" step in kFinish.
    QCOMPARE(m_transcript.Text(1026), kProduct + QStringLiteral(" install successfully"));
    QVERIFY(m_transcript.Boxes().isEmpty());

    // Every feature at its default place, both shortcuts, the registration.
    const QStringList files = m_sandbox->entries();
    for (const QString& path :
         {QStringLiteral("C/Program Files/Kestrum/Scanner/HLVAPI.dll"),
          QStringLiteral("C/Program Files/Kestrum/Scanner/drivers/scanner.inf"),
          QStringLiteral("C/Program Files/Kestrum/Scanner/scantest.exe"),
          QStringLiteral("C/Program Files/Kestrum/Scanner/readme.txt"),
          kStartMenu + QStringLiteral("Kestrum Scanner/Scanner test.lnk"),
          kDesktop + QStringLiteral("Scanner test.lnk")})
        QVERIFY2(files.contains(path), qPrintable(path));
    // The driver's bytes must be exactly the 3000 'd' bytes the standard package is expected to
    // carry.
    QCOMPARE(m_sandbox->readFile(kInstallDir + QStringLiteral("HLVAPI.dll")), QByteArray(3000, 'd'));
    // The link file, read as UTF-8, must name the target in the default install folder.
    QVERIFY(QString::fromUtf8(m_sandbox->readFile(QStringLiteral("C:\\Users\\Public\\Desktop\\Scanner test.lnk")))
                .contains(kInstallDir + QStringLiteral("scantest.exe")));
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayVersion")), QStringLiteral("1.0.0"));
    QCOMPARE(Registered(package.productCode, QStringLiteral("InstallLocation")), kInstallDir);
}

void TestSetrovaE2e::interactiveCustomInstall()
{
    // Three features, the desktop shortcut off by default, and a Start-menu
    // folder already on the machine to put the product's folder in.
    TestPackage package = TestPackage::standard();
    package.properties.insert(QStringLiteral("INSTALLDESKTOPSHORTCUT"), QStringLiteral("0"));
    package.features.append({QStringLiteral("Docs"), QStringLiteral("Documentation"), QStringLiteral("Manuals."), 1,
                             QString(), 1});
    package.files.append({QStringLiteral("Docs"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("manual.txt"),
                          QByteArray("Manual\r\n"), QString()});
    // The package is packed after its property, feature and file have been changed, so the program
    // carries the changed package.
    QVERIFY(Pack(package, QStringLiteral("prog")));
    // The "Hardware" folder must exist before the run so that the "select 1021 Hardware" step can
    // find it.
    QVERIFY(QDir(m_sandbox->root()).mkpath(kStartMenu + QStringLiteral("Hardware")));

    const QString script = QStringLiteral("window CLicenseAgreementDlg\n"
                                          "check 1001 on\n"
                                          "click 1\n"
                                          "window CSetupTypeDlg\n"
                                          "click 1004\n"
                                          "window CCustomProductDlg\n"
                                          "item 1008 Documentation off\n"
                                          "tab 1006 1\n"
                                          "edit 1013 C:\\Drivers\\Scanner\\\n"
                                          "tab 1006 2\n"
                                          "select 1021 Hardware\n"
                                          "edit 1019 Scanner\n"
                                          "check 1022 on\n"
                                          "click 1005\n")
                           + QString::fromLatin1(kFinish);
    // Runs the custom-install script; it must exit 0 without writing outside the sandbox.
    QCOMPARE(Run(QStringLiteral("prog"), {}, script), 0);
    QVERIFY2(m_transcript.Errors().isEmpty(), qPrintable(m_transcript.Errors().join(QLatin1Char('\n'))));
    QCOMPARE(m_transcript.Windows(), (QStringList{"UnpackProgressDlg", "CLicenseAgreementDlg", "CSetupTypeDlg",
                                                  "CCustomProductDlg", "CProgressDlg", "CFinishDlg"}));
    QCOMPARE(m_transcript.Text(1026), kProduct + QStringLiteral(" install successfully"));
    QVERIFY2(m_transcript.Boxes().isEmpty(), qPrintable(m_transcript.Boxes().join(QLatin1Char('\n'))));

    // Exactly the chosen features in the chosen folder, the shortcuts in the
    // chosen Start-menu folder and on the desktop, nothing in the default places.
    const QStringList files = m_sandbox->entries();
    // QCOMPARE on lists is order-sensitive, so these paths are written in the order entries()
    // gives them ("HLVAPI.dll" before "drivers/" because uppercase sorts first). manual.txt is
    // absent because Documentation was turned off.
    const QStringList expected{QStringLiteral("C/Drivers/Scanner/HLVAPI.dll"),
                               QStringLiteral("C/Drivers/Scanner/drivers/scanner.inf"),
                               QStringLiteral("C/Drivers/Scanner/readme.txt"),
                               QStringLiteral("C/Drivers/Scanner/scantest.exe"),
                               kStartMenu + QStringLiteral("Hardware/Scanner/Scanner test.lnk"),
                               kDesktop + QStringLiteral("Scanner test.lnk")};
    // Keeps every path under C/Drivers or C/Program Files and every .lnk anywhere. A file left in
    // the default folder or an extra shortcut would then make the lists differ.
    QStringList product;
    for (const QString& path : files)
        if (path.startsWith(QLatin1String("C/Drivers/")) || path.startsWith(QLatin1String("C/Program Files/"))
            || path.endsWith(QLatin1String(".lnk")))
            product << path;
    QCOMPARE(product, expected);
    QVERIFY(QString::fromUtf8(m_sandbox->readFile(QStringLiteral("C:\\Users\\Public\\Desktop\\Scanner test.lnk")))
                .contains(QStringLiteral("C:\\Drivers\\Scanner\\scantest.exe")));
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    QCOMPARE(Registered(package.productCode, QStringLiteral("InstallLocation")), QStringLiteral("C:\\Drivers\\Scanner\\"));
    // The product's own settings key must record the chosen Start-menu folder as a full backslash
    // path with a trailing separator.
    const QJsonObject settings = RegistryKey(QStringLiteral("HKLM\\Software\\Kestrum\\Scanner"));
    QCOMPARE(settings.value(QStringLiteral("startmenufolder")).toString(),
             QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Hardware\\Scanner\\"));
}

void TestSetrovaE2e::interactiveMaintenance_data()
{
    // The option is the control id clicked on the maintenance page, and finish is a format whose
    // %1 is filled with kProduct.
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("pages");  // after the maintenance page
    QTest::addColumn<QString>("finish");
    QTest::newRow("repair") << 1031 << QString() << QStringLiteral("%1 repair successfully");
    // The modify row adds a custom page on which the Tools feature is turned off before going on.
    QTest::newRow("modify") << 1029
                            << QStringLiteral("window CCustomProductDlg\nitem 1008 Tools off\nclick 1005\n")
                            << QStringLiteral("%1 modify successfully");
    QTest::newRow("remove all") << 1033 << QString() << QStringLiteral("%1 remove successfully");
}

void TestSetrovaE2e::interactiveMaintenance()
{
    QFETCH(int, option);
    QFETCH(QString, pages);
    QFETCH(QString, finish);
    const TestPackage package = TestPackage::standard();
    // Each row installs silently first, so the interactive run below finds the product already
    // installed.
    QVERIFY(InstallSilently(package));
    const QString driver = QStringLiteral("C/Program Files/Kestrum/Scanner/HLVAPI.dll");
    // The driver is deleted so that repair has something to restore; the repair branch then checks
    // its bytes again.
    QVERIFY(QFile::remove(Host(driver)));

    // For the repair row, this gives "window CMaintenaceDlg\nclick 1031\nclick 1\n" followed by
    // kFinish.
    const QString script =
        QStringLiteral("window CMaintenaceDlg\nclick %1\nclick 1\n").arg(option) + pages + QString::fromLatin1(kFinish);
    QCOMPARE(Run(QStringLiteral("prog"), {}, script), 0);
    QVERIFY2(m_transcript.Errors().isEmpty(), qPrintable(m_transcript.Errors().join(QLatin1Char('\n'))));
    QStringList windows{"UnpackProgressDlg", "CMaintenaceDlg", "CProgressDlg", "CFinishDlg"};
    // Index 2 places the custom page right after the maintenance page and before the progress
    // page.
    if (!pages.isEmpty())
        windows.insert(2, QStringLiteral("CCustomProductDlg"));
    QCOMPARE(m_transcript.Windows(), windows);
    QCOMPARE(m_transcript.Text(1026), finish.arg(kProduct));

    const QStringList files = m_sandbox->entries();
    // Each branch checks the effect of one option on the files and the registration.
    if (option == 1031) {
        QCOMPARE(m_sandbox->readFile(kInstallDir + QStringLiteral("HLVAPI.dll")), QByteArray(3000, 'd'));
        QVERIFY(files.contains(kDesktop + QStringLiteral("Scanner test.lnk")));
        QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    } else if (option == 1029) {
        // The driver stays (the deleted file is not this run's business);
        // the tools, their files and shortcuts are gone.
        QVERIFY(files.contains(QStringLiteral("C/Program Files/Kestrum/Scanner/drivers/scanner.inf")));
        for (const QString& path : files)
            QVERIFY2(!path.endsWith(QLatin1String("scantest.exe")) && !path.endsWith(QLatin1String("readme.txt"))
                         && !path.endsWith(QLatin1String(".lnk")),
                     qPrintable(path));
        QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    } else {
        // After remove all, nothing may remain under the vendor folder and no shortcut anywhere,
        // and the uninstall key must be gone.
        for (const QString& path : files)
            QVERIFY2(!path.startsWith(QLatin1String("C/Program Files/Kestrum")) && !path.endsWith(QLatin1String(".lnk")),
                     qPrintable(path));
        QVERIFY(RegistryKey(kUninstall + package.productCode).isEmpty());
    }
}

void TestSetrovaE2e::updateOverOlder()
{
    TestPackage older = TestPackage::standard();
    // The older product is installed from its own program folder "old", which is kept for the
    // final removal run.
    QVERIFY(InstallSilently(older, QStringLiteral("old")));
    const TestPackage newer = Newer(QStringLiteral("2.1.0"));
    QVERIFY(Pack(newer, QStringLiteral("new")));

    // The "text 1044" step records the update page's version line before continuing.
    const QString script = QStringLiteral("window CUpdateProductDlg\ntext 1044\nclick 1\n") + QString::fromLatin1(kFinish);
    QCOMPARE(Run(QStringLiteral("new"), {}, script), 0);
    QVERIFY2(m_transcript.Errors().isEmpty(), qPrintable(m_transcript.Errors().join(QLatin1Char('\n'))));
    QCOMPARE(m_transcript.Windows(), (QStringList{"UnpackProgressDlg", "CUpdateProductDlg", "CProgressDlg", "CFinishDlg"}));
    QCOMPARE(m_transcript.Text(1044), QStringLiteral("Product will be update from version 1.0.0 to version 2.1.0"));
    QCOMPARE(m_transcript.Text(1026), kProduct + QStringLiteral(" update successfully"));

    // The older product is gone: unregistered, its engine record removed;
    // the newer one is installed in the same place.
    QVERIFY(RegistryKey(kUninstall + older.productCode).isEmpty());
    QVERIFY(!QFile::exists(Host(QStringLiteral("C/Windows/Installer/") + older.productCode + QStringLiteral(".json"))));
    // The newer product must be registered with its own product code and version, in the same
    // install folder the older one used.
    QCOMPARE(Registered(newer.productCode, QStringLiteral("DisplayVersion")), QStringLiteral("2.1.0"));
    QCOMPARE(Registered(newer.productCode, QStringLiteral("InstallLocation")), kInstallDir);
    QCOMPARE(m_sandbox->readFile(kInstallDir + QStringLiteral("HLVAPI.dll")), QByteArray(3000, 'd'));

    // The older program now finds nothing of its own to remove.
    QCOMPARE(Run(QStringLiteral("old"), {QStringLiteral("-silentremove")}), Byte(1605));
}

void TestSetrovaE2e::silentRuns()
{
    const TestPackage package = TestPackage::standard();
    QVERIFY(Pack(package, QStringLiteral("prog")));
    const QString prog = QStringLiteral("prog");
    // Silent runs are expected to show no page and no box, so the driver writes no transcript
    // lines.
    const auto showsNothing = [this] { return m_transcript.lines.isEmpty(); };

    // Removing before any install gives Byte(1605) = 69 and leaves no registration.
    QCOMPARE(Run(prog, {QStringLiteral("-silentremove")}), Byte(1605));
    QVERIFY(showsNothing());
    QVERIFY(RegistryKey(kUninstall + package.productCode).isEmpty());

    QCOMPARE(Run(prog, {QStringLiteral("-silentinstall")}), 0);
    QVERIFY(showsNothing());
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    const QStringList installed = m_sandbox->entries();
    QVERIFY(installed.contains(kStartMenu + QStringLiteral("Kestrum Scanner/Scanner test.lnk")));

    // A second silent install gives Byte(1626) = 90 and changes no path in the sandbox; only names
    // are compared here, not file contents.
    QCOMPARE(Run(prog, {QStringLiteral("-silentinstall")}), Byte(1626));
    QVERIFY(showsNothing());
    QCOMPARE(m_sandbox->entries(), installed);

    // readme.txt is deleted so that the silent repair can be seen to restore it with its exact
    // bytes.
    QVERIFY(QFile::remove(Host(QStringLiteral("C/Program Files/Kestrum/Scanner/readme.txt"))));
    QCOMPARE(Run(prog, {QStringLiteral("-silentrepair")}), 0);
    QVERIFY(showsNothing());
    QCOMPARE(m_sandbox->readFile(kInstallDir + QStringLiteral("readme.txt")), QByteArray("Scanner tools\r\n"));

    // After a silent remove, nothing remains under the vendor folder and no shortcut anywhere.
    QCOMPARE(Run(prog, {QStringLiteral("-silentremove")}), 0);
    QVERIFY(showsNothing());
    for (const QString& path : m_sandbox->entries())
        QVERIFY2(!path.startsWith(QLatin1String("C/Program Files/Kestrum")) && !path.endsWith(QLatin1String(".lnk")),
                 qPrintable(path));
    QVERIFY(RegistryKey(kUninstall + package.productCode).isEmpty());

    // Removing a second time gives 69 again, the same as before the install.
    QCOMPARE(Run(prog, {QStringLiteral("-silentremove")}), Byte(1605));
    QVERIFY(showsNothing());
    // After all these runs, no reboot-requests.log file may exist under the sandbox root.
    QVERIFY(!QFile::exists(Host(QStringLiteral("reboot-requests.log"))));
}

// A package whose cabinet lies outside it: the packed program carries the
// package only and unpacks it into a folder of its run; the cabinet, put
// beside the program, is found there.
void TestSetrovaE2e::externalCabinetBesideTheProgram()
{
    // A package whose cabinet is built beside the .msi file rather than inside it.
    TestPackage package = TestPackage::standard();
    package.cabinetBeside = QStringLiteral("ext.cab");
    QVERIFY(Pack(package, QStringLiteral("prog")));
    const QString cabinet = m_work->filePath(QStringLiteral("packages/ext.cab"));
    // Building writes the cabinet next to the package file in "packages", not into the program
    // folder.
    QVERIFY(QFileInfo::exists(cabinet));

    // Nowhere to be found: the run fails and installs nothing.
    QCOMPARE(Run(QStringLiteral("prog"), {QStringLiteral("-silentinstall")}), Byte(1603));
    // The failed run, Byte(1603) = 67, must leave no registration behind.
    QVERIFY(RegistryKey(kUninstall + package.productCode).isEmpty());

    // The cabinet is copied into the program folder before the run, so it is part of the "before"
    // snapshot and must still be unchanged afterwards.
    QVERIFY(QFile::copy(cabinet, m_work->filePath(QStringLiteral("prog/ext.cab"))));
    QCOMPARE(Run(QStringLiteral("prog"), {QStringLiteral("-silentinstall")}), 0);
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    // Only files placed in INSTALLLOCATION are compared, each against its bytes in the package.
    for (const TestPackage::File& f : package.files)
        if (f.directory == QLatin1String("INSTALLLOCATION"))
            QCOMPARE(m_sandbox->readFile(QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\") + f.name), f.data);
}

void TestSetrovaE2e::externalCabinetWhereItWasBefore_data()
{
    QTest::addColumn<QString>("place");
    // Each row names where the cabinet is put before the run.
    QTest::newRow("beside a link to the program, started through it") << "link";
    QTest::newRow("in the temporary folder, where the package was unpacked before") << "temporary";
}

// The cabinet kept outside the package lies where a person put it before
// runs had folders of their own: beside the link they start the program
// through, or in the installer's temporary folder. The run finds it there.
void TestSetrovaE2e::externalCabinetWhereItWasBefore()
{
    QFETCH(QString, place);
    TestPackage package = TestPackage::standard();
    package.cabinetBeside = QStringLiteral("ext.cab");
    // The program is packed in "prog" in both rows.
    QVERIFY(Pack(package, QStringLiteral("prog")));
    const QString cabinet = m_work->filePath(QStringLiteral("packages/ext.cab"));
    QString folder = QStringLiteral("prog");
    // In the link row, the folder "linked" holds a symbolic link to prog/Setrova and a copy of the
    // cabinet. Run() starts linked/Setrova, so it watches "linked" and the cabinet lies only
    // beside the link.
    if (place == QLatin1String("link")) {
        folder = QStringLiteral("linked");
        QVERIFY(QDir(m_work->path()).mkpath(folder));
        QVERIFY(QFile::link(m_work->filePath(QStringLiteral("prog/Setrova")), m_work->filePath(folder + QStringLiteral("/Setrova"))));
        QVERIFY(QFile::copy(cabinet, m_work->filePath(folder + QStringLiteral("/ext.cab"))));
    } else {
        // In the temporary row, the folder is the one Run() leaves out of the TMPDIR snapshot and
        // requires after the run; for uid 1000 it is tmp/setrova-1000.
        const QString temporary = m_work->filePath(QStringLiteral("tmp/setrova-%1").arg(getuid()));
        QVERIFY(QDir().mkpath(temporary));
        // The folder is made owner-only before the cabinet is copied into it.
        QVERIFY(QFile::setPermissions(temporary, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::copy(cabinet, temporary + QStringLiteral("/ext.cab")));
    }
    // The run must end with 0 and find the cabinet in the place set up above.
    QCOMPARE(Run(folder, {QStringLiteral("-silentinstall")}), 0);
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    for (const TestPackage::File& f : package.files)
        if (f.directory == QLatin1String("INSTALLLOCATION"))
            QCOMPARE(m_sandbox->readFile(kInstallDir + f.name), f.data);
}

void TestSetrovaE2e::reboot_data()
{
    QTest::addColumn<bool>("silent");
    // The reboot case is run once interactively and once silently.
    QTest::newRow("interactive") << false;
    QTest::newRow("silent") << true;
}

void TestSetrovaE2e::reboot()
{
    QFETCH(bool, silent);
    // Adds an execute action whose target asks for a reboot.
    const TestPackage package =
        WithExecuteAction(TestPackage::standard(), QStringLiteral("AskReboot"), QStringLiteral("User RebootNeed|1"));
    QVERIFY(Pack(package, QStringLiteral("prog")));
    if (silent) {
        // A silent run that needs a reboot gives Byte(3010) = 194 and writes no transcript lines.
        QCOMPARE(Run(QStringLiteral("prog"), {QStringLiteral("-silentinstall")}), Byte(3010));
        QVERIFY(m_transcript.lines.isEmpty());
    } else {
        // The answer step comes after the finish steps, so the driver answers the box that follows
        // the finish page.
        QCOMPARE(Run(QStringLiteral("prog"), {},
                     QString::fromLatin1(kInstallNow) + QString::fromLatin1(kFinish) + QStringLiteral("answer 7\n")),
                 Byte(3010));
        QVERIFY2(m_transcript.Errors().isEmpty(), qPrintable(m_transcript.Errors().join(QLatin1Char('\n'))));
        QCOMPARE(m_transcript.Text(1026), kProduct + QStringLiteral(" install successfully"));
        // Exactly one box is expected: its caption is the product name plus " Setup", and it
        // carries the answer given by the script.
        QCOMPARE(m_transcript.Boxes(),
                 QStringList{kProduct + QStringLiteral(" Setup|You should reboot you machine to finish installation. "
                                                       "Do you want reboot it now?|7")});
        // The question comes after the finish page.
        QCOMPARE(m_transcript.lines.last().value(0), QStringLiteral("box"));
    }
    // The product stays registered whichever answer was given.
    QCOMPARE(Registered(package.productCode, QStringLiteral("DisplayName")), kProduct);
    // The reboot-requests.log file must not exist under the sandbox root after the run.
    QVERIFY(!QFile::exists(Host(QStringLiteral("reboot-requests.log"))));
}

void TestSetrovaE2e::cancelDuringExecution()
{
    // Enough files that the install is still copying when the close button's
    // question has been answered.
    TestPackage package = TestPackage::standard();
    // Adds 400 files of 2000 bytes each, 800,000 bytes in all. Each is filled with one letter that
    // cycles by i % 26; for example, part27.bin holds 'b'.
    for (int i = 0; i < 400; ++i)
        package.files.append({QStringLiteral("Driver"), QStringLiteral("DriversDir"),
                              QStringLiteral("part%1.bin").arg(i), QByteArray(2000, char('a' + i % 26)), QString()});
    QVERIFY(Pack(package, QStringLiteral("prog")));
    // The machine's drive C (the engine makes it on the first package opened).
    QVERIFY(QDir(m_sandbox->root()).mkpath(QStringLiteral("C")));
    // The snapshot is taken after drive C is made, so that folder is already in "before" and its
    // presence is not counted as a change.
    const QMap<QString, QByteArray> before = Snapshot(m_sandbox->root());

    // After the install pages, the script closes the progress page, answers the question with 6,
    // then notes the finish text and clicks Finish.
    const QString script = QString::fromLatin1(kInstallNow)
                           + QStringLiteral("window CProgressDlg\nclose\nanswer 6\n") + QString::fromLatin1(kFinish);
    // A cancelled run gives Byte(1602) = 66.
    QCOMPARE(Run(QStringLiteral("prog"), {}, script), Byte(1602));
    QVERIFY2(m_transcript.Errors().isEmpty(), qPrintable(m_transcript.Errors().join(QLatin1Char('\n'))));
    QCOMPARE(m_transcript.Boxes(),
             QStringList{kProduct + QStringLiteral(" Setup|Are you sure you want to cancel?|6")});
    QCOMPARE(m_transcript.Text(1026), kProduct + QStringLiteral(" install cancel by user"));

    // Rolled back: the sandbox holds what it held before the run.
    const QMap<QString, QByteArray> after = Snapshot(m_sandbox->root());
    // Keys are compared first so that a failure lists which paths differ; the full map comparison
    // then also checks every file's digest.
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
    QVERIFY(RegistryKey(kUninstall + package.productCode).isEmpty());
}

// The test runs without a GUI application. The program under test gets the offscreen platform from
// the environment that Run() and Pack() set.
QTEST_GUILESS_MAIN(TestSetrovaE2e)
#include "tst_setrova_e2e.moc"
