// Packages, records, properties, conditions and formatting of the Windows
// Installer engine stand-in.
#include "msitestutil.h"
#include "testpackage.h"
#include "testsandbox.h"

#include <QTest>

#include <QDirIterator>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <malloc.h>
#include <thread>
#include <unistd.h>

using namespace winmsi_error;

namespace {

// A child process of `parent` (named WinMsiProbe when `named`), as /proc
// lists them; 0 when there is none.
pid_t probeOf(pid_t parent, bool named)
{
    // Finds the process whose parent is `parent` by reading each /proc entry's stat line, which
    // has the form "pid (name) state ppid …". The parent's pid is turned into text once here so
    // that it can be compared with the ppid field of each line. When `named` is set, only a
    // process whose name field is exactly WinMsiProbe counts. The first match found in directory
    // order is returned.
    const QByteArray self = QByteArray::number(qint64(parent));
    // Only directories are listed. Entries of /proc that are not processes have no stat file, so
    // the failed open below skips them.
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + QStringLiteral("/stat"));
        // A process can end between the listing and this open. Its stat file is then gone, and the
        // entry is skipped instead of failing the search.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name can hold spaces or parentheses, so the fields are cut after the last ')'. For
        // example, "4242 (WinMsiProbe) S 4100 …" becomes "S 4100 …", and field 1 is the parent pid
        // "4100".
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // With `named` false, any child of `parent` counts. The forked probe is used when the
        // program is absent, and it has no name of its own to match.
        if (fields.value(1) == self && (!named || line.contains("(WinMsiProbe)")))
            return pid_t(line.left(line.indexOf(' ')).toLongLong());
    }
    // No child (yet) gives 0. Both callers treat 0 as "try again after a short sleep".
    return 0;
}

} // namespace

// Qt Test case for opening packages, properties, record fields, conditions, formatting, views and
// streams, and for how the package probe behaves under damage, signals and a missing probe
// program. Most functions open the standard package through openStandard() into the shared
// members, which init() and cleanup() reset around every function and every data row.
class TestWinMsiPackage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row. It gives every row a fresh sandbox and an
    // unmodified standard package description, so edits to `sample` never carry over.
    void init();
    // Closes the session only when one is open, then deletes the sandbox. Tests that close
    // `package` themselves must set it to 0 first, or it would be closed twice.
    void cleanup();

    void openNeedsSandboxAndPackage();
    void packageAndEngineProperties();
    void propertyRoundTrip_data();
    void propertyRoundTrip();
    void bufferLengths_data();
    void bufferLengths();
    void conditions_data();
    void conditions();
    void formatting_data();
    void formatting();
    void formatWithoutTemplate();
    void formattingTooDeepIsRefused_data();
    void formattingTooDeepIsRefused();
    void licenseStreamInChunks();
    void missingTableAndBadQuery();
    void viewsReadTables();
    void rowsReadAreLetGo();
    void records();
    void internalUiLevel();
    void probeWithoutItsProgram_data();
    void probeWithoutItsProgram();
    void optionalFolderLeavesNoErrorInTheLog();
    void probeVerdictWithSigchldIgnored_data();
    void probeVerdictWithSigchldIgnored();
    void probeInterruptedFromOutside_data();
    void probeInterruptedFromOutside();
    void probeStoppedAndContinued_data();
    void probeStoppedAndContinued();

private:
    // Owned here: created in init() and deleted in cleanup().
    TestSandbox *sandbox = nullptr;
    // The session that openStandard() opened, or 0. cleanup() closes it.
    MSIHANDLE package = 0;
    // Tests change this description before calling openStandard(), and the changes decide what
    // goes into the package that is built.
    TestPackage sample;


    // Builds `sample` into the sandbox as driver.msi and opens it, keeping the handle in `package`
    // so that cleanup() closes it. It returns 0 on failure, after logging the code, so
    // QVERIFY(openStandard()) fails.
    MSIHANDLE openStandard();
};

void TestWinMsiPackage::init()
{
    // The sandbox must be valid before any package is built inside it.
    sandbox = new TestSandbox;
    QVERIFY(sandbox->isValid());
    sample = TestPackage::standard();
}

void TestWinMsiPackage::cleanup()
{
    if (package)
        MsiCloseHandle(package);
    package = 0;
    delete sandbox;
    sandbox = nullptr;
}

// The result code is only used for the warning. Callers see failure only as a 0 handle.
MSIHANDLE TestWinMsiPackage::openStandard()
{
    UINT r = ERROR_SUCCESS;
    package = buildAndOpen(sample, sandbox->packagePath(QStringLiteral("driver.msi")), &r);
    if (r != ERROR_SUCCESS)
        qWarning() << "open:" << r;
    return package;
}

// Walks the failure cases of an open one by one: no root variable, a missing file, a file of junk,
// and a null handle pointer. It then checks that a valid open succeeds and that the handle closes
// exactly once.
void TestWinMsiPackage::openNeedsSandboxAndPackage()
{
    const QString path = sandbox->packagePath(QStringLiteral("driver.msi"));
    QVERIFY(sample.build(path));

    // Without a root the engine opens nothing.
    const QByteArray root = qgetenv("SETROVA_ROOT");
    // The root variable is removed only for the first open. It is put back from the saved copy
    // once the error record has been checked.
    qunsetenv("SETROVA_ROOT");
    UINT r = 0;
    QCOMPARE(openPackage(path, &r), MSIHANDLE(0));
    QCOMPARE(r, UINT(ERROR_INSTALL_PACKAGE_OPEN_FAILED));
    // The failed open leaves an error record whose field 1 repeats the result code. Its formatted
    // text names the missing variable.
    MSIHANDLE err = MsiGetLastErrorRecord();
    QVERIFY(err != 0);
    QCOMPARE(MsiRecordGetInteger(err, 1), int(ERROR_INSTALL_PACKAGE_OPEN_FAILED));
    QVERIFY(formatRecord(0, err).contains(QStringLiteral("SETROVA_ROOT")));
    MsiCloseHandle(err);
    // The last error record is handed out once: a second call finds none.
    QCOMPARE(MsiGetLastErrorRecord(), MSIHANDLE(0)); // taken once
    qputenv("SETROVA_ROOT", root);

    // A missing file and a file that is no package.
    QCOMPARE(openPackage(sandbox->packagePath(QStringLiteral("none.msi")), &r), MSIHANDLE(0));
    QCOMPARE(r, UINT(ERROR_INSTALL_PACKAGE_OPEN_FAILED));
    const QString junk = sandbox->packagePath(QStringLiteral("junk.msi"));
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 4096 bytes of 'x' make a file that exists but is no package. It gives the "invalid" code,
    // not the "open failed" code of the missing file.
    f.write(QByteArray(4096, 'x'));
    f.close();
    QCOMPARE(openPackage(junk, &r), MSIHANDLE(0));
    QCOMPARE(r, UINT(ERROR_INSTALL_PACKAGE_INVALID));

    MSIHANDLE h = openPackage(path, &r);
    QCOMPARE(r, UINT(ERROR_SUCCESS));
    QVERIFY(h != 0);
    QCOMPARE(MsiCloseHandle(h), UINT(ERROR_SUCCESS));
    // A closed handle is unknown to the engine, so closing it again is refused rather than
    // ignored.
    QCOMPARE(MsiCloseHandle(h), UINT(ERROR_INVALID_HANDLE));
    // Opening with no place to put the handle is a parameter error, even for a sound package.
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), nullptr), UINT(ERROR_INVALID_PARAMETER));
}

// Checks properties from the package's own table alongside those the engine supplies: folders, the
// root drive, the engine version, and the product state (-1 while not installed, with Installed
// unset).
void TestWinMsiPackage::packageAndEngineProperties()
{
    QVERIFY(openStandard());
    QCOMPARE(msiProperty(package, QStringLiteral("ProductName")), sample.productName);
    QCOMPARE(msiProperty(package, QStringLiteral("ProductCode")), sample.productCode);
    QCOMPARE(msiProperty(package, QStringLiteral("ProductVersion")), sample.productVersion);
    QCOMPARE(msiProperty(package, QStringLiteral("INSTALLDESKTOPSHORTCUT")), QStringLiteral("1"));
    QCOMPARE(msiProperty(package, QStringLiteral("ProgramFilesFolder")), QStringLiteral("C:\\Program Files\\"));
    QCOMPARE(msiProperty(package, QStringLiteral("ROOTDRIVE")), QStringLiteral("C:\\"));
    QCOMPARE(msiProperty(package, QStringLiteral("VersionMsi")), QStringLiteral("5.00"));
    QCOMPARE(msiProperty(package, QStringLiteral("ProductState")), QStringLiteral("-1"));
    QVERIFY(msiProperty(package, QStringLiteral("Installed")).isEmpty());
    // An unknown property reads as "" with success.
    QString v = QStringLiteral("x");
    // `v` starts as "x" so that the check proves the call wrote an empty value and did not just
    // leave it alone.
    QCOMPARE(getProperty(package, QStringLiteral("NoSuchProperty"), &v), UINT(ERROR_SUCCESS));
    QVERIFY(v.isEmpty());
    // package + 1000 is a handle that was never given out, so it reads as invalid.
    QCOMPARE(MsiGetPropertyW(package + 1000, u"ProductName", nullptr, nullptr), UINT(ERROR_INVALID_HANDLE));
}

// Each row sets a property and reads it back. Rows cover non-ASCII text, a value longer than usual
// buffers, and overwriting a value the package supplies. An empty value reads back as empty. A
// lower-case name is a separate property from the package's ProductName.
void TestWinMsiPackage::propertyRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "MYPROP" << "value";
    QTest::newRow("cyrillic") << "SPECIALPRODUCTNAME" << QStringLiteral("Драйвер сканера");
    QTest::newRow("path") << "OLDINSTALLPATH" << "C:\\Program Files\\Old\\";
    QTest::newRow("overwrites package value") << "ProductName" << "Another name";
    QTest::newRow("long") << "LONGVALUE" << QString(5000, QLatin1Char('z'));
    QTest::newRow("empty removes") << "INSTALLDESKTOPSHORTCUT" << "";
    QTest::newRow("case matters") << "productname" << "lower";
}

void TestWinMsiPackage::propertyRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QVERIFY(openStandard());
    // Setting and reading both go through the helpers, which pass the whole value.
    QCOMPARE(msiSetProperty(package, name, value), UINT(ERROR_SUCCESS));
    // Starts as "unread" so that an empty round trip is told apart from no write at all.
    QString back = QStringLiteral("unread");
    QCOMPARE(getProperty(package, name, &back), UINT(ERROR_SUCCESS));
    QCOMPARE(back, value);
    // Only for the lower-case row: the package's ProductName must be untouched, which shows that
    // names are case-sensitive.
    if (name == QLatin1String("productname"))
        QCOMPARE(msiProperty(package, QStringLiteral("ProductName")), sample.productName);
    // A missing name is refused.
    QCOMPARE(MsiSetPropertyW(package, u"", u"x"), UINT(ERROR_INVALID_PARAMETER));
    // An empty name and a null name are both refused, whatever the row set.
    QCOMPARE(MsiSetPropertyW(package, nullptr, u"x"), UINT(ERROR_INVALID_PARAMETER));
}

// One value is read through buffers of many sizes. The length counts the terminator, so "abcdef"
// (6 characters) needs 7. With 6, five characters and a terminator are written ("abcde") with
// ERROR_MORE_DATA. With 1, only the terminator is written. With 0, nothing is written. Six
// Cyrillic letters are six UTF-16 units, so 7 fits them.
void TestWinMsiPackage::bufferLengths_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("bufferLength"); // -1: no buffer
    QTest::addColumn<uint>("result");
    QTest::addColumn<QString>("text");
    // No buffer at all is a size query: success, with the length reported.
    QTest::newRow("no buffer") << "abcdef" << -1 << uint(ERROR_SUCCESS) << QString();
    QTest::newRow("length 0") << "abcdef" << 0 << uint(ERROR_MORE_DATA) << "untouched";
    QTest::newRow("length 1") << "abcdef" << 1 << uint(ERROR_MORE_DATA) << "";
    QTest::newRow("one short") << "abcdef" << 6 << uint(ERROR_MORE_DATA) << "abcde";
    QTest::newRow("exact") << "abcdef" << 7 << uint(ERROR_SUCCESS) << "abcdef";
    QTest::newRow("larger") << "abcdef" << 100 << uint(ERROR_SUCCESS) << "abcdef";
    QTest::newRow("empty, length 0") << "" << 0 << uint(ERROR_MORE_DATA) << "untouched";
    QTest::newRow("empty, length 1") << "" << 1 << uint(ERROR_SUCCESS) << "";
    QTest::newRow("wide characters") << QStringLiteral("пароль") << 7 << uint(ERROR_SUCCESS)
                                     << QStringLiteral("пароль");
}

// The same table of lengths is applied to three calls that return text: a property, a record
// field, and a formatted record.
void TestWinMsiPackage::bufferLengths()
{
    QFETCH(QString, value);
    QFETCH(int, bufferLength);
    QFETCH(uint, result);
    QFETCH(QString, text);
    QVERIFY(openStandard());
    QCOMPARE(msiSetProperty(package, QStringLiteral("BUF"), value), UINT(ERROR_SUCCESS));
    // Field 0 holds the value too, so formatting the record uses the value as its template. No
    // row's value holds brackets, so the formatted text is the value itself.
    MSIHANDLE rec = MsiCreateRecord(1);
    QCOMPARE(MsiRecordSetStringW(rec, 0, W(value).c_str()), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiRecordSetStringW(rec, 1, W(value).c_str()), UINT(ERROR_SUCCESS));

    // The same rules for properties, record fields and formatted records.
    const auto calls = {
        std::function<UINT(char16_t *, DWORD *)>(
            [&](char16_t *b, DWORD *l) { return MsiGetPropertyW(package, u"BUF", b, l); }),
        std::function<UINT(char16_t *, DWORD *)>(
            [&](char16_t *b, DWORD *l) { return MsiRecordGetStringW(rec, 1, b, l); }),
        std::function<UINT(char16_t *, DWORD *)>(
            [&](char16_t *b, DWORD *l) { return MsiFormatRecordW(package, rec, b, l); }),
    };
    for (const auto &call : calls) {
        // The buffer begins "untouched", then a terminator, then '#' fill. A row that expects
        // "untouched" thus proves the call wrote nothing.
        std::vector<char16_t> buf(110, u'#');
        const std::u16string untouched = u"untouched";
        std::copy(untouched.begin(), untouched.end(), buf.begin());
        buf[untouched.size()] = 0;
        // Without a buffer the length passed in is 0. After each call `len` holds what the engine
        // reports.
        DWORD len = bufferLength < 0 ? 0 : DWORD(bufferLength);
        QCOMPARE(call(bufferLength < 0 ? nullptr : buf.data(), &len), UINT(result));
        // Success or not, the length comes back as the whole value in UTF-16 units without the
        // terminator: 6 for both "abcdef" and the Cyrillic value.
        QCOMPARE(len, DWORD(value.size())); // always the whole length, in characters
        if (bufferLength >= 0)
            QCOMPARE(QString::fromUtf16(buf.data()), text);
        // A buffer without a length is a parameter error.
        QCOMPARE(call(buf.data(), nullptr), UINT(ERROR_INVALID_PARAMETER));
    }
    MsiCloseHandle(rec);
}

// Conditions and their results: true, false, none (an empty or blank condition) or error. A
// property compared with "603" is true because property values are text, while the integer literal
// 603 never equals a string. An unset property equals "" but not 0. 6 >< 2 tests shared bits: 6 &
// 2 is 2, so true. "1 OR 1 AND 0" is 1 OR (1 AND 0), which is true.
void TestWinMsiPackage::conditions_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("expected");
    const int F = MSICONDITION_FALSE, T = MSICONDITION_TRUE, N = MSICONDITION_NONE, E = MSICONDITION_ERROR;
    QTest::newRow("empty") << "" << N;
    QTest::newRow("blank") << "   " << N;
    QTest::newRow("property set") << "ProductName" << T;
    QTest::newRow("property unset") << "NOSUCH" << F;
    QTest::newRow("NOT unset") << "NOT NOSUCH" << T;
    QTest::newRow("not lower case") << "not Installed" << T;
    QTest::newRow("string equal") << "ProductName = \"Kestrum Scanner Driver\"" << T;
    QTest::newRow("string case") << "ProductName = \"kestrum scanner driver\"" << F;
    QTest::newRow("string ~=") << "ProductName ~= \"kestrum scanner driver\"" << T;
    QTest::newRow("not equal") << "ProductName <> \"x\"" << T;
    QTest::newRow("integer property") << "VersionNT >= 600" << T;
    QTest::newRow("integer less") << "VersionNT < 600" << F;
    QTest::newRow("integer literal") << "1" << T;
    QTest::newRow("zero literal") << "0" << F;
    QTest::newRow("negative") << "-1 < 0" << T;
    QTest::newRow("property vs text") << "VersionNT = \"603\"" << T;
    QTest::newRow("integer vs text") << "603 = \"603\"" << F;
    QTest::newRow("integer vs text <>") << "603 <> \"603\"" << T;
    QTest::newRow("unset vs integer") << "NOSUCH = 0" << F;
    QTest::newRow("quoted one") << "INSTALLDESKTOPSHORTCUT=\"1\"" << T;
    QTest::newRow("unset equals empty") << "NOSUCH = \"\"" << T;
    QTest::newRow("contains") << "ProductName >< \"Scanner\"" << T;
    QTest::newRow("starts") << "ProductName << \"Kestrum\"" << T;
    QTest::newRow("ends") << "ProductName >> \"Driver\"" << T;
    QTest::newRow("ends no case") << "ProductName ~>> \"DRIVER\"" << T;
    QTest::newRow("bits") << "6 >< 2" << T;
    QTest::newRow("AND") << "ProductName AND VersionNT" << T;
    QTest::newRow("AND false") << "ProductName AND NOSUCH" << F;
    QTest::newRow("OR") << "NOSUCH OR ProductName" << T;
    QTest::newRow("XOR") << "1 XOR 1" << F;
    QTest::newRow("XOR differs") << "1 XOR 0" << T;
    QTest::newRow("EQV") << "0 EQV 0" << T;
    QTest::newRow("IMP false premise") << "0 IMP 0" << T;
    QTest::newRow("IMP") << "1 IMP 0" << F;
    QTest::newRow("AND binds before OR") << "1 OR 1 AND 0" << T;
    QTest::newRow("parentheses") << "(1 OR 1) AND 0" << F;
    QTest::newRow("nested") << "NOT (NOSUCH OR (VersionNT > 700))" << T;
    QTest::newRow("environment") << "%WINMSI_TEST_ENV = \"on\"" << T;
    // &Driver is the feature's requested state and !Driver its installed state. In the Windows
    // Installer they read 3 (local) and 2 (absent) for a feature about to be installed.
    QTest::newRow("feature action") << "&Driver = 3" << T;
    QTest::newRow("feature installed") << "!Driver = 2" << T;
    QTest::newRow("unbalanced") << "(1 AND 0" << E;
    QTest::newRow("extra close") << "1)" << E;
    QTest::newRow("dangling AND") << "ProductName AND" << E;
    QTest::newRow("missing operand") << "ProductName =" << E;
    QTest::newRow("unterminated string") << "ProductName = \"abc" << E;
    QTest::newRow("two values") << "1 2" << E;
    QTest::newRow("bad character") << "ProductName # 1" << E;
    QTest::newRow("lone operator") << "= 1" << E;
    // Nesting: a hundred levels are read, hostile depths are an error (not a crash).
    QTest::newRow("100 nested parentheses") << QString(100, QLatin1Char('(')) + "1" + QString(100, QLatin1Char(')')) << T;
    QTest::newRow("10,000 nested parentheses")
        << QString(10000, QLatin1Char('(')) + "1" + QString(10000, QLatin1Char(')')) << E;
    QTest::newRow("10,000 NOTs") << QString("NOT ").repeated(10000) + "1" << E;
}

// The variable is set before the open, so %WINMSI_TEST_ENV conditions see "on".
void TestWinMsiPackage::conditions()
{
    QFETCH(QString, condition);
    QFETCH(int, expected);
    qputenv("WINMSI_TEST_ENV", "on");
    QVERIFY(openStandard());
    // CostFinalize runs before every row so that feature states exist for the & and ! rows.
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    QCOMPARE(int(MsiEvaluateConditionW(package, W(condition).c_str())), expected);
}

// Templates formatted against a record whose fields hold "first", 42 and "ProductName". [[3]]
// first becomes [ProductName], then that property's value. [\[], [\]] and [\\] give a literal '[',
// ']' and '\', and [~] gives a NUL character. A {group} is kept only when every reference in it
// resolves; otherwise it is dropped whole, spaces included.
void TestWinMsiPackage::formatting_data()
{
    QTest::addColumn<QString>("templ");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fields") << "[1] and [2]" << "first and 42";
    QTest::newRow("property") << "Setup of [ProductName]" << "Setup of Kestrum Scanner Driver";
    QTest::newRow("unknown property") << "<[NOSUCH]>" << "<>";
    QTest::newRow("missing field") << "<[7]>" << "<>";
    QTest::newRow("escapes") << "[\\[]1[\\]] [\\\\]" << "[1] \\";
    QTest::newRow("null character") << "a[~]b" << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    QTest::newRow("environment") << "[%WINMSI_TEST_ENV]" << "on";
    QTest::newRow("nested") << "[[3]]" << "Kestrum Scanner Driver";
    QTest::newRow("group kept") << "{v[ProductVersion]}" << "v1.0.0";
    QTest::newRow("group dropped") << "a{ [NOSUCH] }b" << "ab";
    QTest::newRow("unmatched bracket") << "50% [done" << "50% [done";
    QTest::newRow("no brackets") << "plain text" << "plain text";
    // [#key] and [$component] resolve to install paths, which are known only after costing.
    QTest::newRow("file path") << "[#F1]" << "C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll";
    QTest::newRow("component folder") << "[$C_Driver_DriversDir]" << "C:\\Program Files\\Kestrum\\Scanner\\drivers\\";
}

void TestWinMsiPackage::formatting()
{
    QFETCH(QString, templ);
    QFETCH(QString, expected);
    qputenv("WINMSI_TEST_ENV", "on");
    QVERIFY(openStandard());
    // Costing is needed before the file and component folder rows can resolve.
    QCOMPARE(MsiDoActionW(package, u"CostFinalize"), UINT(ERROR_SUCCESS));
    // Field 0 is the template; fields 1 to 3 are what the rows refer to.
    MSIHANDLE rec = MsiCreateRecord(3);
    MsiRecordSetStringW(rec, 0, W(templ).c_str());
    MsiRecordSetStringW(rec, 1, u"first");
    MsiRecordSetInteger(rec, 2, 42);
    MsiRecordSetStringW(rec, 3, u"ProductName");
    QCOMPARE(formatRecord(package, rec), expected);
    MsiCloseHandle(rec);
}

// Each row gives a template and the text it must format to. An empty expected text means the
// engine must refuse the template. A brace group with no reference inside is plain text and comes
// back exactly as written.
void TestWinMsiPackage::formattingTooDeepIsRefused_data()
{
    QTest::addColumn<QString>("templ");
    QTest::addColumn<QString>("expected");  // empty: refused
    // A group without references directly inside stays as written.
    const QString hundred = QString(100, QLatin1Char('{')) + "x" + QString(100, QLatin1Char('}'));
    QTest::newRow("100 nested groups") << hundred << hundred;
    QTest::newRow("10,000 nested brackets") << QString(10000, QLatin1Char('[')) + "1" + QString(10000, QLatin1Char(']'))
                                            << QString();
    QTest::newRow("10,000 nested groups") << QString(10000, QLatin1Char('{')) + "[1]" + QString(10000, QLatin1Char('}'))
                                          << QString();
    // 20,000 "{[" pairs nest braces and brackets alternately, 40,000 levels in all.
    QTest::newRow("40,000 mixed levels") << QString("{[").repeated(20000) + "1" + QString("]}").repeated(20000)
                                         << QString();
}

void TestWinMsiPackage::formattingTooDeepIsRefused()
{
    QFETCH(QString, templ);
    QFETCH(QString, expected);
    QVERIFY(openStandard());
    MSIHANDLE rec = MsiCreateRecord(1);
    MsiRecordSetStringW(rec, 0, W(templ).c_str());
    MsiRecordSetStringW(rec, 1, u"first");
    QString out;
    // readText sizes the buffer from the reported length and reads the text into `out`, returning
    // the call's result.
    const UINT r = readText([&](char16_t *b, DWORD *l) { return MsiFormatRecordW(package, rec, b, l); }, &out);
    MsiCloseHandle(rec);
    if (!expected.isEmpty()) {
        QCOMPARE(r, UINT(ERROR_SUCCESS));
        QCOMPARE(out, expected);
        return;
    }
    // A refused template gives a parameter error, and the last error record carries error 87 with
    // the 100-level limit.
    QCOMPARE(r, UINT(ERROR_INVALID_PARAMETER));
    const MSIHANDLE err = MsiGetLastErrorRecord();
    QVERIFY(err);
    QCOMPARE(formatRecord(0, err),
             QStringLiteral("Error 87. The text nests brackets or groups deeper than 100 levels"));
    MsiCloseHandle(err);
}

// With field 0 null, the formatted text lists each non-null field as "n: value " with its trailing
// space. Null field 2 is left out, which gives "1: 1603 3: third ".
void TestWinMsiPackage::formatWithoutTemplate()
{
    QVERIFY(openStandard());
    MSIHANDLE rec = MsiCreateRecord(3);
    MsiRecordSetInteger(rec, 1, 1603);
    MsiRecordSetStringW(rec, 3, u"third");
    QCOMPARE(formatRecord(package, rec), QStringLiteral("1: 1603 3: third "));
    // Without a session, properties are not looked up.
    MsiRecordSetStringW(rec, 0, u"[1] [ProductName]");
    // Session 0 means no properties, so [ProductName] formats as empty and only "1603 " remains.
    QCOMPARE(formatRecord(0, rec), QStringLiteral("1603 "));
    // An invalid record handle is refused before any buffer is needed.
    QCOMPARE(MsiFormatRecordW(package, rec + 1000, nullptr, nullptr), UINT(ERROR_INVALID_HANDLE));
    MsiCloseHandle(rec);
}

// A 4000-byte licence, the alphabet repeated, is read in 333-byte chunks. That is twelve full
// reads (3996 bytes), one read of 4, then a read of 0 that ends the loop.
void TestWinMsiPackage::licenseStreamInChunks()
{
    sample.license.clear();
    for (int i = 0; i < 4000; ++i)
        sample.license += char('a' + i % 26);
    QVERIFY(openStandard());
    MSIHANDLE db = MsiGetActiveDatabase(package);
    QVERIFY(db);
    MSIHANDLE view = 0;
    QCOMPARE(MsiDatabaseOpenViewW(db, u"SELECT `Name`, `Data` FROM `Binary` WHERE `Binary`.`Name`='License'", &view),
             UINT(ERROR_SUCCESS));
    QCOMPARE(MsiViewExecute(view, 0), UINT(ERROR_SUCCESS));
    MSIHANDLE rec = 0;
    QCOMPARE(MsiViewFetch(view, &rec), UINT(ERROR_SUCCESS));
    QCOMPARE(recordString(rec, 1), QStringLiteral("License"));
    // For a stream field the data size is its byte count.
    QCOMPARE(MsiRecordDataSize(rec, 2), UINT(sample.license.size()));

    QByteArray read;
    char chunk[333];
    for (;;) {
        DWORD n = sizeof chunk;
        QCOMPARE(MsiRecordReadStream(rec, 2, chunk, &n), UINT(ERROR_SUCCESS));
        if (n == 0)
            break;
        read.append(chunk, int(n));
    }
    QCOMPARE(read, sample.license);
    // The remaining length is 0 at the end; a text field is no stream.
    DWORD left = 99;
    QCOMPARE(MsiRecordReadStream(rec, 2, nullptr, &left), UINT(ERROR_SUCCESS));
    QCOMPARE(left, DWORD(0));
    DWORD n = sizeof chunk;
    // Field 1 holds text, and a stream read on it gives a type error.
    QCOMPARE(MsiRecordReadStream(rec, 1, chunk, &n), UINT(ERROR_INVALID_DATATYPE));
    MSIHANDLE none = 0;
    // The query has one row. A further fetch ends with no more items and leaves the handle at 0.
    QCOMPARE(MsiViewFetch(view, &none), UINT(ERROR_NO_MORE_ITEMS));
    QCOMPARE(none, MSIHANDLE(0));
    MsiCloseHandle(rec);
    MsiCloseHandle(view);

    // The installer's own loop: ask for the full size, repeat while a read is full.
    QCOMPARE(MsiDatabaseOpenViewW(db, u"SELECT `Name`, `Data` FROM `Binary` WHERE `Binary`.`Name`='License'", &view),
             UINT(ERROR_SUCCESS));
    QCOMPARE(MsiViewExecute(view, 0), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiViewFetch(view, &rec), UINT(ERROR_SUCCESS));
    const DWORD size = MsiRecordDataSize(rec, 2);
    QByteArray block(int(size), 0);
    DWORD got = size;
    QCOMPARE(MsiRecordReadStream(rec, 2, block.data(), &got), UINT(ERROR_SUCCESS));
    QCOMPARE(got, size);
    got = size;
    QCOMPARE(MsiRecordReadStream(rec, 2, block.data(), &got), UINT(ERROR_SUCCESS));
    QCOMPARE(got, DWORD(0));
    MsiCloseHandle(rec);
    MsiCloseHandle(view);
    MsiCloseHandle(db);
}

// Strips the package to a Property table and queries that cannot run. Each failed query gives 1615
// to the caller. Only the queries that cannot be read, the bad syntax and the unknown column, are
// logged: exactly two "Error 1615" lines, with no "no table" text.
void TestWinMsiPackage::missingTableAndBadQuery()
{
    sample.hasLicense = false;
    // Without a Feature table nothing may name a feature: a package whose
    // components name missing features is damaged and does not open.
    sample.omitFeatureTable = true;
    // Files, shortcuts and registry values name features, and the package has no Feature table.
    // They are cleared so that it still opens.
    sample.files.clear();
    sample.shortcuts.clear();
    sample.registryValues.clear();
    QVERIFY(openStandard());
    MSIHANDLE db = MsiGetActiveDatabase(package);
    QVERIFY(db);
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("views.log"));
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(log).c_str(), 0), UINT(ERROR_SUCCESS));
    // A table the package does not have is said as such, and is the caller's
    // to report (a package without an optional table logs no error); a query
    // the library cannot read is logged with its reason.
    const QList<QPair<const char16_t *, QString>> queries = {
        {u"SELECT `Feature`, `Title`, `Description` FROM `Feature`", QStringLiteral("the package has no table Feature")},
        {u"SELECT * FROM `NoSuchTable`", QStringLiteral("the package has no table NoSuchTable")},
        {u"SELEKT nothing", QString()},
        {u"SELECT `NoColumn` FROM `Property`", QString()},
    };
    for (const auto &[q, missing] : queries) {
        // The view starts at 12345 so the check proves a failed open writes 0.
        MSIHANDLE view = 12345;
        QCOMPARE(MsiDatabaseOpenViewW(db, q, &view), UINT(ERROR_BAD_QUERY_SYNTAX));
        QCOMPARE(view, MSIHANDLE(0));
        MSIHANDLE err = MsiGetLastErrorRecord();
        QVERIFY(err);
        QCOMPARE(MsiRecordGetInteger(err, 1), int(ERROR_BAD_QUERY_SYNTAX));
        const QString text = formatRecord(package, err);
        QVERIFY(text.startsWith(QStringLiteral("Error 1615.")));
        // Rows with no expected text only check the "Error 1615." prefix.
        QVERIFY2(missing.isEmpty() || text.contains(missing), qPrintable(text));
        MsiCloseHandle(err);
    }
    MsiEnableLogW(0, nullptr, 0);
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(logFile.readAll());
    // Only the bad-syntax query and the unknown-column query are logged. Missing tables are for
    // the caller to report.
    QCOMPARE(logged.count(QLatin1String("Error 1615")), 2);
    QVERIFY2(!logged.contains(QLatin1String("no table")), qPrintable(logged));
    // No licence row: the view runs and finds nothing.
    MSIHANDLE view = 0;
    QCOMPARE(MsiDatabaseOpenViewW(db, u"SELECT `Name`, `Data` FROM `Binary` WHERE `Binary`.`Name`='License'", &view),
             UINT(ERROR_SUCCESS));
    QCOMPARE(MsiViewExecute(view, 0), UINT(ERROR_SUCCESS));
    MSIHANDLE rec = 0;
    QCOMPARE(MsiViewFetch(view, &rec), UINT(ERROR_NO_MORE_ITEMS));
    MsiCloseHandle(view);
    // A session handle is no database handle.
    QCOMPARE(MsiDatabaseOpenViewW(package, u"SELECT * FROM `Property`", &view), UINT(ERROR_INVALID_HANDLE));
    MsiCloseHandle(db);
    // Closed here and zeroed, so cleanup() does not close it again.
    MsiCloseHandle(package);
    package = 0;

    // A package without a Binary table: the installer's licence query ends
    // 1615 saying so, and the log holds no error for it.
    const QString bare = sandbox->packagePath(QStringLiteral("bare.msi"));
    QString error;
    // Built from the standard package, not the stripped `sample`, then the Binary table is dropped
    // with SQL.
    QVERIFY2(TestPackage::standard().build(bare, &error)
                 && TestPackage::editWithSql(bare, {QStringLiteral("DROP TABLE `Binary`")}, &error),
             qPrintable(error));
    // Logging starts again on the same file. The third argument 0 asks for no appending, so the
    // file starts afresh. Otherwise the two earlier "Error 1615" lines would fail the check below.
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(log).c_str(), 0), UINT(ERROR_SUCCESS));
    UINT r = 0;
    const MSIHANDLE h = openPackage(bare, &r);
    QVERIFY2(h, qPrintable(QString::number(r)));
    db = MsiGetActiveDatabase(h);
    QCOMPARE(MsiDatabaseOpenViewW(db, u"SELECT `Name`, `Data` FROM `Binary` WHERE `Binary`.`Name`='License'", &view),
             UINT(ERROR_BAD_QUERY_SYNTAX));
    MSIHANDLE err = MsiGetLastErrorRecord();
    QVERIFY(err);
    QVERIFY(formatRecord(h, err).contains(QLatin1String("the package has no table Binary")));
    MsiCloseHandle(err);
    MsiCloseHandle(db);
    MsiCloseHandle(h);
    MsiEnableLogW(0, nullptr, 0);
    logFile.close();
    // Reopened so the read starts from the beginning of the rewritten log.
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString bareLog = QString::fromUtf8(logFile.readAll());
    QVERIFY2(!bareLog.contains(QLatin1String("Error 1615")) && !bareLog.contains(QLatin1String("Binary")),
             qPrintable(bareLog));
}

void TestWinMsiPackage::viewsReadTables()
{
    // An empty description is stored as a null column. It reads back as empty text with success,
    // as the "Tools|Tools|" row shows.
    sample.features[1].description.clear(); // a null column
    QVERIFY(openStandard());
    MSIHANDLE db = MsiGetActiveDatabase(package);
    MSIHANDLE view = 0;
    QCOMPARE(MsiDatabaseOpenViewW(db, u"SELECT `Feature`, `Title`, `Description` FROM `Feature`", &view),
             UINT(ERROR_SUCCESS));
    QCOMPARE(MsiViewExecute(view, 0), UINT(ERROR_SUCCESS));
    QStringList rows;
    MSIHANDLE rec = 0;
    // Each fetched row is a record of its own and is closed after use.
    while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
        QCOMPARE(MsiRecordGetFieldCount(rec), UINT(3));
        QString description = QStringLiteral("unread");
        QCOMPARE(readText([&](char16_t *b, DWORD *l) { return MsiRecordGetStringW(rec, 3, b, l); }, &description),
                 UINT(ERROR_SUCCESS));
        rows << recordString(rec, 1) + QLatin1Char('|') + recordString(rec, 2) + QLatin1Char('|') + description;
        MsiCloseHandle(rec);
    }
    QCOMPARE(rows, QStringList({QStringLiteral("Driver|Scanner driver|The fingerprint scanner driver."),
                                QStringLiteral("Tools|Tools|")}));
    MsiCloseHandle(view);

    // Ordered by sequence, integers read as text, parameters bound from a record.
    QCOMPARE(MsiDatabaseOpenViewW(db,
                                  u"SELECT `Action`, `Sequence`, `Condition` FROM `InstallUISequence` "
                                  u"WHERE `Sequence` > ? ORDER BY `Sequence`",
                                  &view),
             UINT(ERROR_SUCCESS));
    // The ? in the query is bound from field 1 of this record, so only sequences above 1000 are
    // returned, in order.
    MSIHANDLE params = MsiCreateRecord(1);
    MsiRecordSetInteger(params, 1, 1000);
    QCOMPARE(MsiViewExecute(view, params), UINT(ERROR_SUCCESS));
    rows.clear();
    while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
        rows << recordString(rec, 1) + QLatin1Char(' ') + recordString(rec, 2) + QLatin1Char(' ')
                + recordString(rec, 3);
        MsiCloseHandle(rec);
    }
    // Sequence integers read back as text, and a null Condition reads as "", which leaves the
    // trailing space in "ExecuteAction 1300 ".
    QCOMPARE(rows, QStringList({QStringLiteral("WelcomeDlg 1230 NOT Installed"),
                                QStringLiteral("MaintenanceWelcomeDlg 1250 Installed"),
                                QStringLiteral("ExecuteAction 1300 ")}));
    MsiCloseHandle(params);
    MsiCloseHandle(view);
    MsiCloseHandle(db);
    // A closed package leaves its database handle usable until it is closed too.
}

// Every row read from a table is let go of once it is copied out: reading a
// large table again and again keeps no more memory than reading it once.
void TestWinMsiPackage::rowsReadAreLetGo()
{
    // 5000 extra properties make the table large enough for any memory kept per row to show.
    for (int i = 0; i < 5000; ++i)
        sample.properties.insert(QStringLiteral("EXTRA%1").arg(i), QStringLiteral("value of property %1").arg(i));
    QVERIFY(openStandard());
    MSIHANDLE db = MsiGetActiveDatabase(package);
    const auto readAll = [&] {
        MSIHANDLE view = 0;
        int rows = 0;
        if (MsiDatabaseOpenViewW(db, u"SELECT `Property`, `Value` FROM `Property`", &view) != ERROR_SUCCESS
            || MsiViewExecute(view, 0) != ERROR_SUCCESS)
            return -1;
        MSIHANDLE rec = 0;
        while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
            ++rows;
            MsiCloseHandle(rec);
        }
        MsiCloseHandle(view);
        return rows;
    };
    // Bytes in use in the heap: ordinary allocations plus blocks obtained by mmap.
    const auto inUse = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return qint64(m.uordblks + m.hblkhd);
    };
    // More than 5000 rows, because the package's own properties are read too.
    QVERIFY(readAll() > 5000);
    // The baseline is taken after one full read, so whatever that first read sets up once is not
    // counted as growth.
    const qint64 afterOne = inUse();
    for (int pass = 0; pass < 10; ++pass)
        QVERIFY(readAll() > 5000);
    const qint64 grown = inUse() - afterOne;
    // Ten more reads may add under 2 MiB in all.
    QVERIFY2(grown < 2 * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes more after ten more reads").arg(grown)));
    MsiCloseHandle(db);
}

void TestWinMsiPackage::records()
{
    // A new record of two fields. Both start null with a data size of 0.
    MSIHANDLE rec = MsiCreateRecord(2);
    QVERIFY(rec);
    QCOMPARE(MsiRecordGetFieldCount(rec), UINT(2));
    QVERIFY(MsiRecordIsNull(rec, 1));
    QCOMPARE(MsiRecordDataSize(rec, 1), UINT(0));
    QCOMPARE(MsiRecordSetStringW(rec, 1, u"héllo"), UINT(ERROR_SUCCESS));
    // A text field's size is its length in characters, so "héllo" is 5.
    QCOMPARE(MsiRecordDataSize(rec, 1), UINT(5));
    QCOMPARE(recordString(rec, 1), QStringLiteral("héllo"));
    QCOMPARE(MsiRecordSetInteger(rec, 2, -7), UINT(ERROR_SUCCESS));
    QCOMPARE(recordString(rec, 2), QStringLiteral("-7"));
    // An integer field's size is sizeof(int), and the integer reads back as text "-7".
    QCOMPARE(MsiRecordDataSize(rec, 2), UINT(sizeof(int)));
    // Reading a text field as an integer gives the null-integer value.
    QCOMPARE(MsiRecordGetInteger(rec, 1), MSI_NULL_INTEGER);
    // Field 3 is beyond the count of 2, so setting it is refused, and reading it gives empty text.
    QCOMPARE(MsiRecordSetStringW(rec, 3, u"x"), UINT(ERROR_INVALID_PARAMETER));
    QCOMPARE(recordString(rec, 3), QString()); // beyond the count: empty
    QCOMPARE(MsiCloseHandle(rec), UINT(ERROR_SUCCESS));
    // On a closed record the count comes back as UINT(-1).
    QCOMPARE(MsiRecordGetFieldCount(rec), UINT(-1));
    QCOMPARE(MsiRecordSetStringW(rec, 1, u"x"), UINT(ERROR_INVALID_HANDLE));
    // Closing handle 0 succeeds and does nothing.
    QCOMPARE(MsiCloseHandle(0), UINT(ERROR_SUCCESS));
}

void TestWinMsiPackage::internalUiLevel()
{
    // Each call returns the level in force before it. NOCHANGE only reports it, and the saved
    // level is put back at the end so later tests see the original.
    const INSTALLUILEVEL saved = MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    QCOMPARE(MsiSetInternalUI(INSTALLUILEVEL_FULL, nullptr), INSTALLUILEVEL_NONE);
    QCOMPARE(MsiSetInternalUI(INSTALLUILEVEL_NOCHANGE, nullptr), INSTALLUILEVEL_FULL);
    QCOMPARE(MsiSetInternalUI(saved, nullptr), INSTALLUILEVEL_FULL);
}


// Rows: a sound package; one whose column table is cut to 8 bytes; and one whose string pool has a
// folder's name emptied. Each row has the result expected and text its reason must contain.
void TestWinMsiPackage::probeWithoutItsProgram_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("reason");
    QTest::newRow("sound package") << QString() << int(ERROR_SUCCESS) << QString();
    // libmsi reads this one through a null pointer: the probe ends, not the engine.
    QTest::newRow("column table cut to 8 bytes") << QStringLiteral("cut") << int(ERROR_INSTALL_PACKAGE_INVALID)
                                                 << QStringLiteral("its tables cannot be read");
    QTest::newRow("a folder name the library cannot load") << QStringLiteral("pool")
                                                           << int(ERROR_INSTALL_PACKAGE_INVALID)
                                                           << QStringLiteral("package library");
}

// The engine reads each package through the library in its probe program
// first; where that program is not beside the engine, a forked child reads
// it instead, with the same verdicts. A copy of the engine in a folder of its
// own (without the program) is loaded in a child process of the test.
void TestWinMsiPackage::probeWithoutItsProgram()
{
    // The engine is copied alone into a temporary folder, where no WinMsiProbe sits beside it.
    // That copy is loaded in a child process and opens the package, so the verdict comes from its
    // forked probe.
    QFETCH(QString, damage);
    QFETCH(int, expected);
    QFETCH(QString, reason);
    Dl_info info{};
    // dladdr gives the file of the loaded engine, the library that holds MsiOpenPackageW.
    QVERIFY(::dladdr(reinterpret_cast<void *>(&MsiOpenPackageW), &info) && info.dli_fname);
    QTemporaryDir alone;
    QVERIFY(alone.isValid());
    const QString engine = alone.filePath(QStringLiteral("libWinMsi.so"));
    QVERIFY(QFile::copy(QFile::decodeName(info.dli_fname), engine));
    QVERIFY(!QFileInfo::exists(alone.filePath(QStringLiteral("WinMsiProbe"))));

    const QString path = sandbox->packagePath(QStringLiteral("probe.msi"));
    QString error;
    QVERIFY2(sample.build(path, &error), qPrintable(error));
    if (damage == QLatin1String("cut"))
        QVERIFY2(TestPackage::cutStream(path, QStringLiteral("!_Columns"), 8, &error), qPrintable(error));
    if (damage == QLatin1String("pool")) {
        // The pool keeps "Scanner" (a folder's name) with no use: the library
        // reads it as nothing.
        const int index = TestPackage::stringIndex(path, QStringLiteral("Scanner"));
        QVERIFY(index > 0);
        // The pool entry of that string is 4 bytes at 4 × index. Its bytes 2 and 3 are zeroed,
        // which the existing comment says the library reads as nothing.
        QVERIFY2(TestPackage::editStream(path, QStringLiteral("!_StringPool"), [index](QByteArray *d) {
                     (*d)[4 * index + 2] = 0;
                     (*d)[4 * index + 3] = 0;
                 }, &error),
                 qPrintable(error));
    }
    // The child answers its result times 10, plus 1 when the reason says what was expected.
    const int answer = inChild([&] {
        // The copy is loaded with RTLD_LOCAL. If dlopen hands back the handle of the engine
        // already loaded, the copy was not loaded separately, and the answer is -10.
        void *library = ::dlopen(QFile::encodeName(engine).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!library || library == ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD))
            return -10;
        // All three functions come from the copy through dlsym, so the open runs in the engine
        // that has no probe program beside it.
        const auto open = reinterpret_cast<decltype(&MsiOpenPackageW)>(::dlsym(library, "MsiOpenPackageW"));
        const auto lastError =
            reinterpret_cast<decltype(&MsiGetLastErrorRecord)>(::dlsym(library, "MsiGetLastErrorRecord"));
        const auto field = reinterpret_cast<decltype(&MsiRecordGetStringW)>(::dlsym(library, "MsiRecordGetStringW"));
        // A missing symbol gives -20. Like -10, it can never equal the expected answer.
        if (!open || !lastError || !field)
            return -20;
        MSIHANDLE h = 0;
        const UINT r = open(W(path).c_str(), &h);
        QString why;
        if (const MSIHANDLE record = lastError()) {
            char16_t text[4096];
            DWORD size = 4096;
            // Field 2 of the error record is the reason. On success `size` holds its length, which
            // bounds the string built from it.
            if (field(record, 2, reinterpret_cast<LPWSTR>(text), &size) == ERROR_SUCCESS)
                why = QString::fromUtf16(text, qsizetype(size));
        }
        // For example, 1620 with the reason found gives 16201, and 16200 with it missing. The test
        // compares the answer against expected × 10 + 1.
        return int(r) * 10 + (reason.isEmpty() || why.contains(reason) ? 1 : 0);
    });
    QCOMPARE(answer, expected * 10 + 1);
}

// A folder the package does not have (the installer asks for optional ones,
// such as the Start menu folder): the caller gets 267 and the reason in its
// error record, and a successful run's log holds no error line for it.
void TestWinMsiPackage::optionalFolderLeavesNoErrorInTheLog()
{
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("run.log"));
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(log).c_str(), 0), UINT(ERROR_SUCCESS));
    QVERIFY(openStandard());
    QString path;
    QCOMPARE(targetPath(package, QStringLiteral("NOSUCHFOLDER"), &path), UINT(ERROR_DIRECTORY));
    const MSIHANDLE record = MsiGetLastErrorRecord();
    QVERIFY(record);
    QVERIFY(recordString(record, 2).contains(QLatin1String("NOSUCHFOLDER")));
    MsiCloseHandle(record);
    MsiEnableLogW(0, nullptr, 0);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.isEmpty());
    QVERIFY2(!text.contains("Error 267") && !text.contains("NOSUCHFOLDER"), text.constData());
}

void TestWinMsiPackage::probeVerdictWithSigchldIgnored_data()
{
    // The same three packages as probeWithoutItsProgram, and the same expected verdicts.
    probeWithoutItsProgram_data();
}

// A launcher that leaves SIGCHLD ignored (the disposition survives exec)
// makes the system reap the probe by itself: the engine still reads its
// verdict, and every package ends as it does under a usual launcher.
void TestWinMsiPackage::probeVerdictWithSigchldIgnored()
{
    QFETCH(QString, damage);
    QFETCH(int, expected);
    QFETCH(QString, reason);
    const QString path = sandbox->packagePath(QStringLiteral("probe.msi"));
    QString error;
    QVERIFY2(sample.build(path, &error), qPrintable(error));
    if (damage == QLatin1String("cut"))
        QVERIFY2(TestPackage::cutStream(path, QStringLiteral("!_Columns"), 8, &error), qPrintable(error));
    if (damage == QLatin1String("pool")) {
        const int index = TestPackage::stringIndex(path, QStringLiteral("Scanner"));
        QVERIFY(index > 0);
        QVERIFY2(TestPackage::editStream(path, QStringLiteral("!_StringPool"), [index](QByteArray *d) {
                     (*d)[4 * index + 2] = 0;
                     (*d)[4 * index + 3] = 0;
                 }, &error),
                 qPrintable(error));
    }
    // The child answers its result times 10, plus 1 when the reason says what was expected.
    const int answer = inChild([&] {
        ::signal(SIGCHLD, SIG_IGN);
        // SIGCHLD was set to ignored just above, in the child only, so the test process keeps its
        // own disposition. The engine must still get the probe's verdict.
        MSIHANDLE h = 0;
        const UINT r = MsiOpenPackageW(W(path).c_str(), &h);
        QString why;
        if (const MSIHANDLE record = MsiGetLastErrorRecord())
            why = recordString(record, 2);
        if (h)
            MsiCloseHandle(h);
        // Answers in the same form as probeWithoutItsProgram: the result times 10, plus 1 when the
        // reason matches.
        return int(r) * 10 + (reason.isEmpty() || why.contains(reason) ? 1 : 0);
    });
    QCOMPARE(answer, expected * 10 + 1);
}

void TestWinMsiPackage::probeInterruptedFromOutside_data()
{
    // Each row is the signal that the outsider thread sends to the probe.
    QTest::addColumn<int>("signal");
    QTest::newRow("killed") << int(SIGKILL);
    QTest::newRow("terminated") << int(SIGTERM);
    QTest::newRow("stopped") << int(SIGSTOP);
}

// The probe of a sound package is killed or stopped by someone else while it
// reads: the open ends 1603 saying that the check was interrupted (not 1620,
// the package is not damaged); a probe stopped and never continued ends it
// after a few seconds. The next open of the same package succeeds.
void TestWinMsiPackage::probeInterruptedFromOutside()
{
    // The probe is told through the control file to wait. A thread looks for it among this
    // process's children by name and sends the row's signal. For SIGKILL and SIGTERM the probe
    // ends. For SIGSTOP the engine gives up on it after a few seconds, as the comment above says.
    QFETCH(int, signal);
    const QString path = sandbox->packagePath(QStringLiteral("sound.msi"));
    QString error;
    QVERIFY2(sample.build(path, &error), qPrintable(error));
    QVERIFY(sandbox->writeControl(QStringLiteral("probe"), QStringLiteral("wait\n")));
    // The probe is this process's child named WinMsiProbe; it waits to be found.
    std::atomic<bool> sent{false};
    std::thread outsider([&] {
        // Up to 3000 attempts 10 ms apart, about 30 seconds, stopping once the signal is sent.
        for (int attempt = 0; attempt < 3000 && !sent; ++attempt) {
            const pid_t probe = probeOf(::getpid(), true);
            // `sent` is true only when a probe was found and the signal was delivered.
            sent = probe > 0 && ::kill(probe, signal) == 0;
            if (!sent)
                ::usleep(10000);
        }
    });
    MSIHANDLE h = 0;
    const UINT r = MsiOpenPackageW(W(path).c_str(), &h);
    // Joined only after the open returns, so the thread runs while the probe waits.
    outsider.join();
    QVERIFY(sent);
    // An interrupted check gives 1603, not the damaged-package code, and the reason must not call
    // the package damaged.
    QCOMPARE(r, UINT(ERROR_INSTALL_FAILURE));
    const MSIHANDLE record = MsiGetLastErrorRecord();
    QVERIFY(record);
    const QString why = recordString(record, 2);
    MsiCloseHandle(record);
    QVERIFY2(why.contains(QLatin1String("the check was interrupted")) && !why.contains(QLatin1String("damaged")),
             qPrintable(why));

    // Without the control file the next probe runs without waiting. A successful open shows the
    // interrupted probe left nothing that blocks a later one.
    QVERIFY(sandbox->removeControl(QStringLiteral("probe")));
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_SUCCESS));
    MsiCloseHandle(h);
}

void TestWinMsiPackage::probeStoppedAndContinued_data()
{
    // false uses the engine as loaded, with its probe program. true uses a copy alone in a scratch
    // folder, which must fall back to a forked probe.
    QTest::addColumn<bool>("forked");
    QTest::newRow("the probe program") << false;
    QTest::newRow("a forked probe (no probe program beside the engine)") << true;
}

// The probe of a sound package is stopped and continued from outside, as job
// control does (SIGSTOP, then SIGCONT a second later): the engine waits for
// it, says so in its log, and the open succeeds. The forked road runs in a
// child process with a copy of the engine alone in a folder.
void TestWinMsiPackage::probeStoppedAndContinued()
{
    QFETCH(bool, forked);
    const QString path = sandbox->packagePath(QStringLiteral("sound.msi"));
    QString error;
    QVERIFY2(sample.build(path, &error), qPrintable(error));
    // The outsider thread removes this file after continuing the probe, so the probe stops waiting
    // and can finish.
    const QString control = sandbox->root() + QStringLiteral("/control/probe");
    QVERIFY(sandbox->writeControl(QStringLiteral("probe"), QStringLiteral("wait\n")));
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString log = scratch.filePath(QStringLiteral("open.log"));
    Dl_info info{};
    QVERIFY(::dladdr(reinterpret_cast<void *>(&MsiOpenPackageW), &info) && info.dli_fname);
    // In the program row dlopen of the loaded engine's own path gives back the engine already in
    // the process.
    const QString engine = forked ? scratch.filePath(QStringLiteral("libWinMsi.so")) : QFile::decodeName(info.dli_fname);
    if (forked)
        QVERIFY(QFile::copy(QFile::decodeName(info.dli_fname), engine));

    // The child answers its result times 10, plus 1 when its probe was stopped and continued.
    const int answer = inChild([&] {
        void *library = ::dlopen(QFile::encodeName(engine).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return -10;
        const auto open = reinterpret_cast<decltype(&MsiOpenPackageW)>(::dlsym(library, "MsiOpenPackageW"));
        const auto close = reinterpret_cast<decltype(&MsiCloseHandle)>(::dlsym(library, "MsiCloseHandle"));
        const auto enableLog = reinterpret_cast<decltype(&MsiEnableLogW)>(::dlsym(library, "MsiEnableLogW"));
        if (!open || !close || !enableLog)
            return -20;
        // The probe: a child of this process (the probe program by its name).
        std::atomic<bool> continued{false};
        std::thread outsider([&] {
            for (int attempt = 0; attempt < 3000; ++attempt) {
                // In the program row only a child named WinMsiProbe counts. The forked probe has
                // no such name, so any child counts.
                const pid_t probe = probeOf(::getpid(), !forked);
                // The probe is stopped, continued one second later, and then given 0.3 s before
                // the control file is removed.
                if (probe > 0 && ::kill(probe, SIGSTOP) == 0) {
                    ::usleep(1000000);
                    continued = ::kill(probe, SIGCONT) == 0;
                    ::usleep(300000);
                    QFile::remove(control);
                    return;
                }
                ::usleep(10000);
            }
        });
        // Logging is on only around the open, so the log holds what the engine wrote while it
        // waited for the probe.
        enableLog(INSTALLLOGMODE_VERBOSE, W(log).c_str(), 0);
        MSIHANDLE h = 0;
        const UINT r = open(W(path).c_str(), &h);
        enableLog(0, nullptr, 0);
        // Joined after the open so that `continued` is final when the answer is built.
        outsider.join();
        if (h)
            close(h);
        QFile logFile(log);
        const QString text = logFile.open(QIODevice::ReadOnly) ? QString::fromUtf8(logFile.readAll()) : QString();
        // Both phrases must be in the log: that the probe was stopped, and that the check went on.
        const bool told = text.contains(QLatin1String("was stopped from outside (SIGSTOP)"))
            && text.contains(QLatin1String("check goes on"));
        return int(r) * 10 + (continued && told ? 1 : 0);
    });
    // Success (0) times 10, plus 1: the answer must be exactly 1.
    QCOMPARE(answer, int(ERROR_SUCCESS) * 10 + 1);
}

// Builds main() for this test without a GUI, so it runs where no display exists.
QTEST_GUILESS_MAIN(TestWinMsiPackage)
#include "tst_winmsi_package.moc"
