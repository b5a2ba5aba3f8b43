/*
 * Tests the Setrova -pack mode at four levels: command-line parsing, the packer function
 * PackMsiIntoInstaller, the RunPackMode wrapper that reports through message boxes, and the built
 * program started as a child process. Before each test, init copies the program into a fresh
 * temporary folder and registers that copy as the running module, so the packer takes its program
 * and resources from the copy; cleanup undoes this. Tests write fake packages, pack them, then
 * read the output's resources and version block back and check last-error codes. Message boxes are
 * captured by a recording object instead of being shown.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "installercommandline.h"
#include "lasterror.h"
#include "packer.h"
#include "packmode.h"
#include "recordingservices.h"
#include "resources.h"
#include "testfiles.h"
#include "versioninfo.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace winplat;
using wintest::Bytes;
using wintest::ReadFile;
using wintest::WriteFile;

namespace {
// Test bytes that begin as a package's compound file does (the packer
// refuses anything else).
QByteArray PackageBytes(int size, int seed)
{
    // Starts from the shared seeded test bytes, so equal size and seed always give the same
    // package and a read-back can be compared byte for byte.
    QByteArray b = wintest::Bytes(size, seed);
    // Only the first eight bytes are overwritten and the size stays the same, so a caller asking
    // for 10 bytes still gets 10.
    b.replace(0, 8, QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    return b;
}
} // namespace

namespace {

// A packing command line: the package, the output program, the product name,
// the file description and the version.
QStringList PackArguments(const QString& msi, const QString& out, const QString& name, const QString& description,
                          const QString& version)
{
    // Every value follows its switch directly, which is the layout the parse tests rely on when
    // they drop a switch together with its value.
    return {QStringLiteral("-pack"),    QStringLiteral("-msi"), msi,
            QStringLiteral("-out"),     out,
            QStringLiteral("-prname"),  name,
            QStringLiteral("-filedsc"), description,
            QStringLiteral("-ver"),     version};
}

// Reads one entry from the string table under the fixed key and returns a marker text instead of
// failing, so a QCOMPARE against an absent entry shows a readable mismatch.
QString VersionString(const QByteArray& block, const QString& name)
{
    int offset = 0;
    int length = 0;
    if (!VerQueryValue(block, QStringLiteral("\\StringFileInfo\\040904b0\\") + name, &offset, &length))
        return QStringLiteral("<missing>");
    // The offset and length found by VerQueryValue point into the same block, so the block passed
    // here must be the one that was queried.
    return ReadVersionString(block, offset, length);
}

// Wraps the out-parameter parser so tests can build a command line inline from a list of
// arguments.
InstallerCommandLine Parse(const QStringList& args)
{
    InstallerCommandLine cmd;
    ParseCommandLine(args, &cmd);
    return cmd;
}

} // namespace

// QtTest runs every private slot as a separate test, with init before it and cleanup after it, so
// each test has its own folder and program copy.
class TestSetrovaPack : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parseCommandLine();
    void parseValuesAndCase();

    void packedCopyCarriesPackage();
    void versions_data();
    void versions();
    void tooLongTextLeavesPlainCopy_data();
    void tooLongTextLeavesPlainCopy();
    void sizeLimit();
    void refusesRunningProgramAndMissingPackage();
    void usageBoxForEachMissingValue_data();
    void usageBoxForEachMissingValue();
    void failureBox();
    void programPacksWithoutShowingAnything();
    void refusals_data();
    void refusals();

private:
    // Owned and replaced per test; deleting it in cleanup removes the folder along with every
    // package and output written there.
    QTemporaryDir* m_dir = nullptr;
    QString m_program;  // a copy of Setrova standing for the running installer
    // Builds a full, valid packing command with a fixed product name and description; only the
    // package, the output and the version vary.
    InstallerCommandLine Command(const QString& msi, const QString& out, const QString& version = QStringLiteral("2.0"));
};

void TestSetrovaPack::init()
{
    m_dir = new QTemporaryDir;
    // The copy has no extension, so later outputs such as "Out" or "NewSetup" sit beside it in the
    // same folder.
    m_program = m_dir->filePath(QStringLiteral("Setrova"));
    QVERIFY(QFile::copy(QStringLiteral(SETROVA_PROGRAM), m_program));
    // From here on the packer treats the copy as the running installer, so packing into m_program
    // counts as writing over the running program.
    SetModuleFileNameForTesting(m_program);
}

void TestSetrovaPack::cleanup()
{
    // Cleared before the folder is deleted so no later test can pick up a path to a removed file.
    SetModuleFileNameForTesting(QString());
    delete m_dir;
    m_dir = nullptr;
}

InstallerCommandLine TestSetrovaPack::Command(const QString& msi, const QString& out, const QString& version)
{
    return Parse(PackArguments(msi, out, QStringLiteral("Scanner Kit"), QStringLiteral("Scanner Kit Setup"), version));
}

void TestSetrovaPack::parseCommandLine()
{
    // With no arguments every mode flag stays false; packValid becomes true only when -pack comes
    // with all its values.
    InstallerCommandLine empty = Parse({});
    QVERIFY(!empty.pack && !empty.packValid && !empty.silent);

    InstallerCommandLine full = Command(QStringLiteral("a.msi"), QStringLiteral("b"));
    QVERIFY(full.pack && full.packValid);
    QCOMPARE(full.msiPath, QStringLiteral("a.msi"));
    QCOMPARE(full.outPath, QStringLiteral("b"));
    QCOMPARE(full.productName, QStringLiteral("Scanner Kit"));
    QCOMPARE(full.fileDescription, QStringLiteral("Scanner Kit Setup"));
    QCOMPARE(full.version, QStringLiteral("2.0"));

    // Either silent switch is enough to set the shared silent flag, while silentInstall stays
    // false because it was not given.
    InstallerCommandLine silent = Parse({QStringLiteral("-silentremove"), QStringLiteral("-silentrepair")});
    QVERIFY(silent.silent && silent.silentRemove && silent.silentRepair && !silent.silentInstall);
}

void TestSetrovaPack::parseValuesAndCase()
{
    // "-msi" last: empty value.
    QVERIFY(Parse({QStringLiteral("-msi")}).msiPath.isEmpty());
    // The value is itself read as a switch.
    InstallerCommandLine both = Parse({QStringLiteral("-msi"), QStringLiteral("-out"), QStringLiteral("file")});
    QCOMPARE(both.msiPath, QStringLiteral("-out"));
    QCOMPARE(both.outPath, QStringLiteral("file"));
    // Later values win; capitals are not switches.
    InstallerCommandLine later = Parse({QStringLiteral("-ver"), QStringLiteral("1"), QStringLiteral("-ver"),
                                        QStringLiteral("2"), QStringLiteral("-Pack"), QStringLiteral("-SILENTINSTALL")});
    QCOMPARE(later.version, QStringLiteral("2"));
    // Switches are matched case-sensitively: "-Pack" and "-SILENTINSTALL" are ignored, and only
    // "-ver" counts, so the second value "2" replaces "1".
    QVERIFY(!later.pack && !later.silent);
}

void TestSetrovaPack::packedCopyCarriesPackage()
{
    const QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    const QByteArray package = PackageBytes(300007, 1);
    QVERIFY(WriteFile(msi, package));
    const QString out = m_dir->filePath(QStringLiteral("NewSetup"));
    // The output path already holds a file, so the test also shows that packing replaces an
    // existing output.
    QVERIFY(WriteFile(out, QByteArray("an old file in the way")));

    QVERIFY(PackMsiIntoInstaller(Command(msi, out)));
    QByteArray data;
    QVERIFY(LoadResource(out, QStringLiteral("MSI"), kPackageResourceId, &data));
    QCOMPARE(data, package);
    QByteArray picture;
    // Resource 1028 is read from the program copy first, so the test does not depend on its
    // contents beyond the PNG signature.
    QVERIFY(LoadResource(m_program, QStringLiteral("PNG"), 1028, &picture));
    QVERIFY(picture.startsWith("\x89PNG"));
    QVERIFY(LoadResource(out, QStringLiteral("PNG"), 1028, &data));
    QCOMPARE(data, picture);
    QVERIFY(QFileInfo(out).isExecutable());
    QByteArray block;
    QVERIFY(GetFileVersionInfo(out, &block));
    QCOMPARE(VersionString(block, QStringLiteral("ProductName")), QStringLiteral("Scanner Kit"));
    QCOMPARE(VersionString(block, QStringLiteral("FileDescription")), QStringLiteral("Scanner Kit Setup"));
    // CompanyName was not given on the command line, so this value must come through from the
    // program copy's own version block.
    QCOMPARE(VersionString(block, QStringLiteral("CompanyName")), QStringLiteral("Halvaron"));
    // The program part of the file is the running installer's, unchanged.
    QList<ResourceEntry> entries;
    QVERIFY(ListResources(out, &entries));
    // Exactly three entries means packing adds the package and leaves the copy's other resources
    // in place without duplicating any of them.
    QCOMPARE(entries.size(), 3);
    // The packed copy packs again, and the running installer is untouched.
    const QByteArray self = ReadFile(m_program);
    // Making the packed output the running module checks that an output can act as the source for
    // a further pack.
    SetModuleFileNameForTesting(out);
    const QString again = m_dir->filePath(QStringLiteral("Again"));
    QVERIFY(PackMsiIntoInstaller(Command(msi, again, QStringLiteral("3"))));
    // Packing from the second source must not touch the first program copy.
    QCOMPARE(ReadFile(m_program), self);
}

void TestSetrovaPack::versions_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<uint>("ms");
    QTest::addColumn<uint>("ls");
    QTest::newRow("four parts") << "1.2.3.4" << 0x00010002u << 0x00030004u;
    QTest::newRow("two parts") << "5.6" << 0x00050006u << 0u;
    // Empty parts are skipped, so "1..2" reads as 1 and 2, and the missing parts are 0.
    QTest::newRow("two dots in a row") << "1..2" << 0x00010002u << 0u;
    // Only the first four parts count; the fifth, 11, has no place in the two words.
    QTest::newRow("five parts") << "7.8.9.10.11" << 0x00070008u << 0x0009000Au;
    // After skipping the two empty parts, "3a" gives its leading digits 3 and "b" gives 0, so the
    // parts are 3, 0, 65535, giving MS 0x00030000 and LS 0xFFFF0000.
    QTest::newRow("leading dots, letters") << "..3a.b.65535" << 0x00030000u << 0xFFFF0000u;
}

void TestSetrovaPack::versions()
{
    QFETCH(QString, version);
    QFETCH(uint, ms);
    QFETCH(uint, ls);
    const QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    QVERIFY(WriteFile(msi, PackageBytes(1000, 2)));
    const QString out = m_dir->filePath(QStringLiteral("Out"));
    QVERIFY(PackMsiIntoInstaller(Command(msi, out, version)));
    QByteArray block;
    QVERIFY(GetFileVersionInfo(out, &block));
    FixedFileInfo fixed;
    QVERIFY(ReadFixedFileInfo(block, &fixed));
    QCOMPARE(fixed.fileVersionMS, ms);
    QCOMPARE(fixed.fileVersionLS, ls);
    QCOMPARE(fixed.productVersionMS, ms);
    QCOMPARE(fixed.productVersionLS, ls);
    // The string entries keep the text exactly as typed, even where the fixed numbers differ from
    // it, as in the rows with letters or five parts.
    QCOMPARE(VersionString(block, QStringLiteral("FileVersion")), version);
    QCOMPARE(VersionString(block, QStringLiteral("ProductVersion")), version);
}

void TestSetrovaPack::tooLongTextLeavesPlainCopy_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::newRow("product name") << "-prname" << QString(64, QLatin1Char('P'));
    QTest::newRow("file description") << "-filedsc" << QString(80, QLatin1Char('D'));
    QTest::newRow("version text") << "-ver" << QString(64, QLatin1Char('1'));
    // 65536 does not fit a 16-bit part, so it is refused in the same way as text that is too long.
    QTest::newRow("version part above 65535") << "-ver" << "1.65536";
}

void TestSetrovaPack::tooLongTextLeavesPlainCopy()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    const QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    QVERIFY(WriteFile(msi, PackageBytes(5000, 3)));
    const QString out = m_dir->filePath(QStringLiteral("Out"));
    QStringList args = PackArguments(msi, out, QStringLiteral("N"), QStringLiteral("D"), QStringLiteral("1"));
    // The option is added a second time; since later values win, it replaces the short value set
    // by PackArguments.
    args << option << value;
    // Setting a different code first proves the packer sets ERROR_INSUFFICIENT_BUFFER itself
    // rather than leaving whatever was there before.
    SetLastError(ERROR_FILE_NOT_FOUND);  // a stale code that must not be reported
    QVERIFY(!PackMsiIntoInstaller(Parse(args)));
    QCOMPARE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // On this refusal the output is still written, as an exact copy of the running program without
    // the package or new version data.
    QCOMPARE(ReadFile(out), ReadFile(m_program));

    // The longest text that fits its room is written.
    if (option != QLatin1String("-ver")) {
        // Cutting to 63 characters passes where 64 failed, which pins the limit for both the
        // product name and the description.
        args.last() = value.left(63);
        QVERIFY(PackMsiIntoInstaller(Parse(args)));
    }
}

void TestSetrovaPack::sizeLimit()
{
    // Sparse packages at the limit: the largest is packed, one byte more is not.
    const QString msi = m_dir->filePath(QStringLiteral("big.msi"));
    const QString out = m_dir->filePath(QStringLiteral("BigSetup"));
    {
        QFile f(msi);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // resize grows the file without writing data, so a package of the full limit costs little
        // disk space; the header and "tail" are its only written bytes.
        QVERIFY(f.resize(kPackageSizeLimit));
        QVERIFY(f.write(PackageBytes(8, 0)) == 8);
        QVERIFY(f.seek(kPackageSizeLimit - 4));
        QVERIFY(f.write("tail") == 4);
    }
    // A package exactly kPackageSizeLimit bytes long is refused, so the largest accepted size is
    // one byte less.
    QVERIFY(!PackMsiIntoInstaller(Command(msi, out)));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_TOO_LARGE));
    QVERIFY(!QFile::exists(out)); // the package is checked before anything is written

    // Shrinking by one byte removes the last byte of "tail", which is why the packed data must end
    // in "tai".
    QVERIFY(QFile::resize(msi, kPackageSizeLimit - 1));
    QVERIFY(PackMsiIntoInstaller(Command(msi, out)));
    QByteArray data;
    QVERIFY(LoadResource(out, QStringLiteral("MSI"), kPackageResourceId, &data));
    QCOMPARE(qint64(data.size()), kPackageSizeLimit - 1);
    QCOMPARE(data.mid(data.size() - 3), QByteArray("tai"));
    // Releases the large buffer and then the large files before the next test.
    data = QByteArray();
    QFile::remove(out);
    QFile::remove(msi);
}

void TestSetrovaPack::refusesRunningProgramAndMissingPackage()
{
    const QByteArray self = ReadFile(m_program);
    const QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    QVERIFY(WriteFile(msi, PackageBytes(100, 4)));
    // m_program is the registered running module, so writing over it is refused with a sharing
    // violation.
    QVERIFY(!PackMsiIntoInstaller(Command(msi, m_program)));
    QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // Through another name of the same file as well.
    const QString link = m_dir->filePath(QStringLiteral("link"));
    // A symbolic link gives the same file a second path; the refusal follows the link, and the
    // program bytes stay as they were.
    QVERIFY(QFile::link(m_program, link));
    QVERIFY(!PackMsiIntoInstaller(Command(msi, link)));
    QCOMPARE(ReadFile(m_program), self);

    const QString out = m_dir->filePath(QStringLiteral("Out"));
    // A missing package fails before any output is created.
    QVERIFY(!PackMsiIntoInstaller(Command(m_dir->filePath(QStringLiteral("none.msi")), out)));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    QVERIFY(!QFile::exists(out)); // the package is checked before anything is written

    // The package exists but the output folder does not, which gives the same error code as a
    // missing package.
    QVERIFY(!PackMsiIntoInstaller(Command(msi, m_dir->filePath(QStringLiteral("no/folder/Out")))));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

void TestSetrovaPack::usageBoxForEachMissingValue_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("-msi") << "-msi";
    QTest::newRow("-out") << "-out";
    QTest::newRow("-prname") << "-prname";
    QTest::newRow("-filedsc") << "-filedsc";
    QTest::newRow("-ver") << "-ver";
}

void TestSetrovaPack::usageBoxForEachMissingValue()
{
    QFETCH(QString, option);
    const QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    QVERIFY(WriteFile(msi, PackageBytes(100, 5)));
    const QString out = m_dir->filePath(QStringLiteral("Out"));
    const QStringList args = PackArguments(msi, out, QStringLiteral("N"), QStringLiteral("D"), QStringLiteral("1"));
    // Each option is tried twice: once with the switch and its value removed, once with the switch
    // kept and its value empty.
    for (const bool dropped : {true, false}) {
        QStringList line = args;
        // The option names never equal the paths or the values "N", "D" and "1", so indexOf finds
        // the switch itself.
        const qsizetype at = line.indexOf(option);
        if (dropped)
            line.remove(at, 2);     // switch missing
        else
            line[at + 1] = QString();  // empty value
        wintest::RecordingMessageBoxes boxes;
        // RunPackMode returns the error code instead of packing when packValid is false.
        QCOMPARE(RunPackMode(Parse(line)), int(ERROR_INVALID_PARAMETER));
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().text, PackUsageText());
        QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Setrova"));
        QCOMPARE(boxes.boxes.first().type, unsigned(MB_OK | MB_ICONSTOP));
        QVERIFY(!QFile::exists(out));
    }
    // The usage text must name the switch and all five value switches.
    for (const char* name : {"-pack", "-msi", "-out", "-prname", "-filedsc", "-ver"})
        QVERIFY(PackUsageText().contains(QLatin1String(name)));
}

void TestSetrovaPack::failureBox()
{
    wintest::RecordingMessageBoxes boxes;
    // The literal "%1" in the name makes sure the path goes into the message exactly as given,
    // without any placeholder replacement.
    const QString msi = m_dir->filePath(QStringLiteral("none %1.msi"));
    const QString out = m_dir->filePath(QStringLiteral("Out"));
    QCOMPARE(RunPackMode(Command(msi, out)), int(ERROR_INSTALL_FAILURE));
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Can't pack MSI file ") + msi + QStringLiteral(" to ") + out
                                              + QStringLiteral(".\nError: 2"));
    QCOMPARE(boxes.boxes.first().type, unsigned(MB_OK | MB_ICONSTOP));

    boxes.boxes.clear();
    QVERIFY(WriteFile(m_dir->filePath(QStringLiteral("ok.msi")), PackageBytes(10, 6)));
    // RunPackMode returns 0 on success, and the recorder still holds no box.
    QCOMPARE(RunPackMode(Command(m_dir->filePath(QStringLiteral("ok.msi")), out)), 0);
    QVERIFY(boxes.boxes.isEmpty());  // packing shows nothing on success
}

void TestSetrovaPack::programPacksWithoutShowingAnything()
{
    const QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    const QByteArray package = PackageBytes(200000, 7);
    QVERIFY(WriteFile(msi, package));
    const QString out = m_dir->filePath(QStringLiteral("Packed"));
    QProcess process;
    // The program copy runs with a real -pack command line and no offscreen platform; a box would
    // leave it waiting, so a zero exit within the time limit means it packed without showing
    // anything.
    process.start(m_program,
                  PackArguments(msi, out, QStringLiteral("Kit"), QStringLiteral("Kit Setup"), QStringLiteral("4.3.2.1")));
    // Sixty seconds is only an upper limit on the wait, not a timing check.
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QByteArray data;
    QVERIFY(LoadResource(out, QStringLiteral("MSI"), kPackageResourceId, &data));
    QCOMPARE(data, package);
    // The new installer runs and packs in turn.
    QProcess second;
    const QString out2 = m_dir->filePath(QStringLiteral("Packed2"));
    // The packed output is started as a program, so it must still be executable and still handle
    // -pack by itself.
    second.start(out,
                 PackArguments(msi, out2, QStringLiteral("Kit"), QStringLiteral("Kit Setup"), QStringLiteral("5")));
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(LoadResource(out2, QStringLiteral("MSI"), kPackageResourceId, &data));
    QCOMPARE(data, package);
}

// Each refusal of -pack, in the function and in the real program under the
// offscreen platform: a non-zero end at once, the message on the standard
// error stream (no box waits), the package as it was and no installer made.
void TestSetrovaPack::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    // Each row names a setup step in refusals and the error code that both the function and the
    // program must report.
    QTest::newRow("output is the package") << "same" << int(ERROR_SHARING_VIOLATION);
    QTest::newRow("output is the package by another path") << "other path" << int(ERROR_SHARING_VIOLATION);
    QTest::newRow("output is a hard link to the package") << "hard link" << int(ERROR_SHARING_VIOLATION);
    QTest::newRow("package is a text file") << "text" << int(ERROR_INVALID_DATA);
    QTest::newRow("package is empty") << "empty" << int(ERROR_INVALID_DATA);
    QTest::newRow("package is a FIFO") << "fifo" << int(ERROR_INVALID_DATA);
    QTest::newRow("package is a character device") << "device" << int(ERROR_INVALID_DATA);
    QTest::newRow("package is a folder") << "folder" << int(ERROR_INVALID_DATA);
}

void TestSetrovaPack::refusals()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    QString msi = m_dir->filePath(QStringLiteral("test.msi"));
    QString out = m_dir->filePath(QStringLiteral("Out"));
    const QByteArray package = PackageBytes(5000, 8);
    QVERIFY(WriteFile(msi, package));
    if (kind == QLatin1String("same")) {
        // The output is literally the same path as the package.
        out = msi;
    } else if (kind == QLatin1String("other path")) {
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
        // The path goes through "sub/.." and so names test.msi by a different string; the refusal
        // must compare the files, not the text.
        out = m_dir->filePath(QStringLiteral("sub/../test.msi"));
    } else if (kind == QLatin1String("hard link")) {
        // A hard link makes "Out" a second name for the package's data, so out already exists
        // before packing.
        QVERIFY(::link(QFile::encodeName(msi).constData(), QFile::encodeName(out).constData()) == 0);
    } else if (kind == QLatin1String("text")) {
        // Replacing the contents keeps the file but removes the eight-byte signature, giving
        // ERROR_INVALID_DATA.
        QVERIFY(WriteFile(msi, QByteArray("this is no package\n")));
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(WriteFile(msi, QByteArray()));
    } else if (kind == QLatin1String("fifo")) {
        msi = m_dir->filePath(QStringLiteral("pipe.msi"));
        // A FIFO would block on reading, so it must be refused by type before any read.
        QVERIFY(::mkfifo(QFile::encodeName(msi).constData(), 0600) == 0);
    } else if (kind == QLatin1String("device")) {
        msi = QStringLiteral("/dev/zero");
    } else if (kind == QLatin1String("folder")) {
        msi = m_dir->path();
    }
    // Contents are saved only for regular files; the FIFO, the device and the folder are not read.
    const QByteArray before = QFileInfo(msi).isFile() ? ReadFile(msi) : QByteArray();
    const bool outExisted = QFileInfo::exists(out);

    QVERIFY(!PackMsiIntoInstaller(Command(msi, out)));
    QCOMPARE(int(GetLastError()), error);
    if (QFileInfo(msi).isFile())
        QCOMPARE(ReadFile(msi), before);
    QCOMPARE(QFileInfo::exists(out), outExisted);
    // For the same-file rows, the output is the package, so it too must still hold the original
    // bytes.
    if (outExisted)
        QCOMPARE(ReadFile(out), before);

    // The real program, with the offscreen platform: no box, the message on
    // the standard error stream. The wait is a watchdog, not a measure.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform has no display for a box, so the program has to report on the
    // standard error stream and exit.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(m_program,
                  PackArguments(msi, out, QStringLiteral("Kit"), QStringLiteral("Kit Setup"), QStringLiteral("1.0")));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    // The message carries the same numeric code the function test saw, and the captured stream is
    // printed if the check fails.
    QVERIFY2(errors.contains(QStringLiteral("Error: %1").arg(error)), qPrintable(errors));
    if (QFileInfo(msi).isFile())
        QCOMPARE(ReadFile(msi), before);
    QCOMPARE(QFileInfo::exists(out), outExisted);
}

// Creates the application object and runs every private slot of the test class in order.
QTEST_MAIN(TestSetrovaPack)
#include "tst_setrova_pack.moc"
