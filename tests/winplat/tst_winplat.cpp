/*
 * Tests a Windows-style platform layer on a POSIX system. It covers the errno-to-error-code table
 * and the per-thread last error, error texts, resources stored in a program file, version blocks,
 * the string table, a private temp folder, reboot recording, and replaceable message box and
 * folder services. Resource tests follow the order BeginUpdateResource, UpdateResource,
 * EndUpdateResource, and each test works in its own QTemporaryDir. Failures are checked through
 * GetLastError right after the failing call. Tests that set TMPDIR or SETROVA_ROOT unset them at
 * the end, because GetTempPath and ExitWindowsEx read them and would otherwise affect later slots.
 */
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>

#include <sys/stat.h>

#include <cerrno>

#include "lasterror.h"
#include "recordingservices.h"
#include "resources.h"
#include "testfiles.h"
#include "services.h"
#include "stringtable.h"
#include "tempfolder.h"
#include "versioninfo.h"

using namespace winplat;
using wintest::Bytes;
using wintest::ReadFile;
using wintest::WriteFile;

namespace {

QByteArray SampleVersionBlock(int room)
{
    FixedFileInfo fixed;
    // The high and low 16-bit halves of the MS and LS words give 1, 2, 3 and 4.
    fixed.fileVersionMS = 0x00010002;
    fixed.fileVersionLS = 0x00030004;
    // 0x0419 and 1251 (0x04E3) come back in query paths as the key "041904e3".
    return BuildVersionBlock(fixed, 0x0419, 1251,
                             {{QStringLiteral("FileDescription"), QStringLiteral("Demo Setup")},
                              {QStringLiteral("ProductName"), QStringLiteral("Demo")}},
                             room);
}

} // namespace

// Each *_data slot feeds rows to the slot of the same name without the suffix.
class TestWinplat : public QObject
{
    Q_OBJECT

private slots:
    void errnoTable_data();
    void errnoTable();
    void lastErrorIsPerThread();
    void errorTexts();

    void resourcesRoundTrip();
    void resourcesUpdateKeepsOthersAndDiscardChangesNothing();
    void resourcesDeleteExistingAndLanguages();
    void resourceFromFile_data();
    void resourceFromFile();
    void resourcesRefuseDamagedContainer_data();
    void resourcesRefuseDamagedContainer();
    void copyFileOverwritesAndKeepsMode();

    void versionBlockQueries();
    void versionBlockRefusesDamage();

    void stringTable();
    void tempFolderIsPrivate();
    void tempFolderRefusesForeignRights();
    void rebootOnlyRecordsInSandbox();
    void messageBoxServiceIsReplaceable();
};

// Several errnos share one code: EACCES, EPERM and EISDIR all give ERROR_ACCESS_DENIED, and ENOSPC
// and EDQUOT both give ERROR_DISK_FULL. 0 gives ERROR_SUCCESS, and the unmapped 4095 falls back to
// ERROR_GEN_FAILURE.
void TestWinplat::errnoTable_data()
{
    QTest::addColumn<int>("errnoValue");
    QTest::addColumn<uint>("code");
    QTest::newRow("none") << 0 << uint(ERROR_SUCCESS);
    QTest::newRow("ENOENT") << ENOENT << uint(ERROR_FILE_NOT_FOUND);
    QTest::newRow("ENOTDIR") << ENOTDIR << uint(ERROR_PATH_NOT_FOUND);
    QTest::newRow("EACCES") << EACCES << uint(ERROR_ACCESS_DENIED);
    QTest::newRow("EPERM") << EPERM << uint(ERROR_ACCESS_DENIED);
    QTest::newRow("EISDIR") << EISDIR << uint(ERROR_ACCESS_DENIED);
    QTest::newRow("EBADF") << EBADF << uint(ERROR_INVALID_HANDLE);
    QTest::newRow("ENOMEM") << ENOMEM << uint(ERROR_NOT_ENOUGH_MEMORY);
    QTest::newRow("EINVAL") << EINVAL << uint(ERROR_INVALID_PARAMETER);
    QTest::newRow("EEXIST") << EEXIST << uint(ERROR_FILE_EXISTS);
    QTest::newRow("EMFILE") << EMFILE << uint(ERROR_TOO_MANY_OPEN_FILES);
    QTest::newRow("ENOSPC") << ENOSPC << uint(ERROR_DISK_FULL);
    QTest::newRow("EDQUOT") << EDQUOT << uint(ERROR_DISK_FULL);
    QTest::newRow("EROFS") << EROFS << uint(ERROR_WRITE_PROTECT);
    QTest::newRow("ETXTBSY") << ETXTBSY << uint(ERROR_SHARING_VIOLATION);
    QTest::newRow("EBUSY") << EBUSY << uint(ERROR_BUSY);
    QTest::newRow("EXDEV") << EXDEV << uint(ERROR_NOT_SAME_DEVICE);
    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << uint(ERROR_FILENAME_EXCED_RANGE);
    QTest::newRow("EFBIG") << EFBIG << uint(ERROR_FILE_TOO_LARGE);
    QTest::newRow("ENOTEMPTY") << ENOTEMPTY << uint(ERROR_DIR_NOT_EMPTY);
    QTest::newRow("EIO") << EIO << uint(ERROR_IO_DEVICE);
    QTest::newRow("ELOOP") << ELOOP << uint(ERROR_CANT_RESOLVE_FILENAME);
    QTest::newRow("ENOSYS") << ENOSYS << uint(ERROR_NOT_SUPPORTED);
    QTest::newRow("EPIPE") << EPIPE << uint(ERROR_BROKEN_PIPE);
    QTest::newRow("unknown") << 4095 << uint(ERROR_GEN_FAILURE);
}

void TestWinplat::errnoTable()
{
    QFETCH(int, errnoValue);
    QFETCH(uint, code);
    QCOMPARE(uint(ErrorFromErrno(errnoValue)), code);
    // SetLastErrorFromErrno takes no argument and reads the current errno, so the row's value is
    // placed there first.
    errno = errnoValue;
    const DWORD set = SetLastErrorFromErrno();
    // A call that failed without an errno still reports a failure.
    QCOMPARE(uint(set), errnoValue == 0 ? uint(ERROR_GEN_FAILURE) : code);
    // The returned code must also be the one stored as the thread's last error.
    QCOMPARE(GetLastError(), set);
}

// A new thread starts with ERROR_SUCCESS, and its SetLastError must not leak back into the main
// thread's value.
void TestWinplat::lastErrorIsPerThread()
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 12345;
    // Capturing locals by reference works only because wait() returns before they leave scope.
    QThread* other = QThread::create([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    });
    other->start();
    // The 5000 ms bound makes a stuck thread fail the test instead of hanging it. The thread is
    // deleted only after it has finished.
    QVERIFY(other->wait(5000));
    delete other;
    QCOMPARE(seenByOther, DWORD(ERROR_SUCCESS));
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

void TestWinplat::errorTexts()
{
    QCOMPARE(ErrorText(ERROR_FILE_NOT_FOUND), QStringLiteral("The system cannot find the file specified."));
    QCOMPARE(ErrorText(ERROR_ACCESS_DENIED), QStringLiteral("Access is denied."));
    QCOMPARE(ErrorText(ERROR_INSUFFICIENT_BUFFER),
             QStringLiteral("The data area passed to a system call is too small."));
    QCOMPARE(ErrorText(ERROR_INSTALL_USEREXIT), QStringLiteral("User cancelled installation."));
    // A code with no text gives a generated message with the number, not an empty string.
    QCOMPARE(ErrorText(99999), QStringLiteral("Unknown error 99999."));
}

void TestWinplat::resourcesRoundTrip()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    const QByteArray body = Bytes(10001, 1);
    QVERIFY(WriteFile(program, body));
    QByteArray data;
    // Before any update the file has no resources, so the lookup fails at the type level.
    QVERIFY(!LoadResource(program, QStringLiteral("MSI"), 1027, &data));
    QCOMPARE(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));

    ResourceUpdate* update = BeginUpdateResource(program, false);
    QVERIFY(update);
    const QByteArray package = Bytes(70001, 2);
    QVERIFY(UpdateResource(update, QStringLiteral("MSI"), 1027, 0, package));
    QVERIFY(UpdateResource(update, QStringLiteral("PNG"), 1028, 0, Bytes(33, 3)));
    // false keeps the changes; the discard test shows that true drops them.
    QVERIFY(EndUpdateResource(update, false));

    const QByteArray written = ReadFile(program);
    QVERIFY(written.startsWith(body));  // the program itself is untouched
    QVERIFY(LoadResource(program, QStringLiteral("msi"), 1027, &data));  // types compare without case
    QCOMPARE(data, package);
    // The type MSI exists but holds no 1028, so the failure is at the name level, and the output
    // is cleared on failure.
    QVERIFY(!LoadResource(program, QStringLiteral("MSI"), 1028, &data));
    QCOMPARE(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    QVERIFY(data.isEmpty());

    // The running program's own resources, through the module path.
    SetModuleFileNameForTesting(program);
    // An empty path means the running module's file, which is redirected to the test program here.
    QVERIFY(LoadResource(QString(), QStringLiteral("PNG"), 1028, &data));
    QCOMPARE(data, Bytes(33, 3));
    // An empty string removes the override, so the real module path is back.
    SetModuleFileNameForTesting(QString());
    QVERIFY(GetModuleFileName() != program);
}

void TestWinplat::resourcesUpdateKeepsOthersAndDiscardChangesNothing()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    QVERIFY(WriteFile(program, Bytes(5000, 4)));
    ResourceUpdate* update = BeginUpdateResource(program, false);
    QVERIFY(UpdateResource(update, QStringLiteral("MSI"), 1027, 0, Bytes(100, 5)));
    QVERIFY(UpdateResource(update, QStringLiteral("PNG"), 1028, 0, Bytes(200, 6)));
    QVERIFY(EndUpdateResource(update, false));
    const QByteArray before = ReadFile(program);

    // Ending with discard true must leave the file byte for byte as before.
    update = BeginUpdateResource(program, false);
    QVERIFY(UpdateResource(update, QStringLiteral("MSI"), 1027, 0, Bytes(300, 7)));
    QVERIFY(EndUpdateResource(update, true));
    QCOMPARE(ReadFile(program), before);

    update = BeginUpdateResource(program, false);
    QVERIFY(UpdateResource(update, QStringLiteral("MSI"), 1027, 0, Bytes(300, 7)));
    QVERIFY(EndUpdateResource(update, false));
    QByteArray data;
    QVERIFY(LoadResource(program, QStringLiteral("MSI"), 1027, &data));
    QCOMPARE(data, Bytes(300, 7));
    QVERIFY(LoadResource(program, QStringLiteral("PNG"), 1028, &data));
    QCOMPARE(data, Bytes(200, 6));
    QList<ResourceEntry> entries;
    QVERIFY(ListResources(program, &entries));
    // Updating MSI 1027 replaced the entry instead of adding one, so only MSI and PNG remain.
    QCOMPARE(entries.size(), 2);

    // An empty update deletes the entry.
    update = BeginUpdateResource(program, false);
    QVERIFY(UpdateResource(update, QStringLiteral("PNG"), 1028, 0, QByteArray()));
    QVERIFY(EndUpdateResource(update, false));
    QVERIFY(!LoadResource(program, QStringLiteral("PNG"), 1028, &data));
    QVERIFY(ReadFile(program).startsWith(Bytes(5000, 4)));

    // Opening a missing file fails at once with no handle.
    QVERIFY(!BeginUpdateResource(dir.filePath(QStringLiteral("missing")), false));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    QVERIFY(!EndUpdateResource(nullptr, false));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

void TestWinplat::resourcesDeleteExistingAndLanguages()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    QVERIFY(WriteFile(program, Bytes(64, 8)));
    ResourceUpdate* update = BeginUpdateResource(program, false);
    // The same type and name are stored twice, under 0x0409 and under the neutral 0, as two
    // separate entries.
    QVERIFY(UpdateResource(update, QString::fromLatin1(RT_VERSION), 1, 0x0409, QByteArray("english")));
    QVERIFY(UpdateResource(update, QString::fromLatin1(RT_VERSION), 1, 0, QByteArray("neutral")));
    QVERIFY(UpdateResource(update, QStringLiteral("X"), 7, 0, QByteArray("x")));
    QVERIFY(EndUpdateResource(update, false));

    QByteArray data;
    QVERIFY(LoadResource(program, QString::fromLatin1(RT_VERSION), 1, &data));
    QCOMPARE(data, QByteArray("neutral"));  // neutral first when any language will do
    QVERIFY(LoadResource(program, QString::fromLatin1(RT_VERSION), 1, &data, 0x0409));
    QCOMPARE(data, QByteArray("english"));
    // No entry exists for 0x0419, so the failure is at the language level.
    QVERIFY(!LoadResource(program, QString::fromLatin1(RT_VERSION), 1, &data, 0x0419));
    QCOMPARE(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));

    // true deletes all existing resources: only Y remains, while the 64 program bytes are kept.
    update = BeginUpdateResource(program, true);
    QVERIFY(UpdateResource(update, QStringLiteral("Y"), 1, 0, QByteArray("y")));
    QVERIFY(EndUpdateResource(update, false));
    QList<ResourceEntry> entries;
    QVERIFY(ListResources(program, &entries));
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().type, QStringLiteral("Y"));
    QCOMPARE(ReadFile(program).left(64), Bytes(64, 8));
}

void TestWinplat::resourcesRefuseDamagedContainer_data()
{
    // at counts back from the last byte: 4 overwrites file[size - 4], and 32 + 2 = 34 overwrites
    // file[size - 34].
    QTest::addColumn<int>("at");     // offset from the end of the file
    QTest::addColumn<char>("value");
    QTest::newRow("base beyond directory") << 17 << char(0x7f);
    QTest::newRow("directory beyond file") << 15 << char(0x7f);
    QTest::newRow("directory size") << 8 << char(0x7f);
    QTest::newRow("entry count") << 4 << char(0x50);
    QTest::newRow("entry size in directory") << 32 + 2 << char(0x7f);
}

void TestWinplat::resourcesRefuseDamagedContainer()
{
    QFETCH(int, at);
    QFETCH(char, value);
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    QVERIFY(WriteFile(program, Bytes(300, 9)));
    ResourceUpdate* update = BeginUpdateResource(program, false);
    QVERIFY(UpdateResource(update, QStringLiteral("MSI"), 1027, 0, Bytes(50, 10)));
    QVERIFY(EndUpdateResource(update, false));
    QByteArray file = ReadFile(program);
    // Exactly one byte of the written container is changed.
    file[file.size() - at] = value;
    QVERIFY(WriteFile(program, file));

    QByteArray data;
    // A damaged container is refused both for reading and for a new update, the output stays
    // empty, and the file is left unchanged.
    QVERIFY(!LoadResource(program, QStringLiteral("MSI"), 1027, &data));
    QVERIFY(data.isEmpty());
    QVERIFY(!BeginUpdateResource(program, false));
    QCOMPARE(ReadFile(program), file);
}

void TestWinplat::resourceFromFile_data()
{
    // 70000 is far below the source's length of 3 MiB + 17 = 3145745 bytes.
    QTest::addColumn<qint64>("shrinkTo");  // -1: the file stays whole
    QTest::newRow("whole file") << qint64(-1);
    QTest::newRow("file shrank before the end") << qint64(70000);
}

// A resource whose bytes come from another file are copied from it when the
// update ends; a file that lost bytes by then fails the end and leaves the
// program as it was.
void TestWinplat::resourceFromFile()
{
    QFETCH(qint64, shrinkTo);
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    const QString source = dir.filePath(QStringLiteral("package.msi"));
    QVERIFY(WriteFile(program, Bytes(5000, 4)));
    const QByteArray package = Bytes(3 * 1024 * 1024 + 17, 8);  // several copy chunks
    QVERIFY(WriteFile(source, package));
    const QByteArray before = ReadFile(program);

    ResourceUpdate* update = BeginUpdateResource(program, false);
    QVERIFY(update);
    QFile file(source);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The length is given up front, and the bytes are read from the file only at
    // EndUpdateResource.
    QVERIFY(UpdateResourceFromFile(update, QStringLiteral("MSI"), 1027, 0, &file, package.size()));
    QVERIFY(UpdateResource(update, QStringLiteral("PNG"), 1028, 0, Bytes(33, 3)));
    // Shrinking after the update is registered but before it ends makes the copy run out of bytes.
    if (shrinkTo >= 0)
        QVERIFY(QFile::resize(source, shrinkTo));
    const bool ended = EndUpdateResource(update, false);
    QByteArray data;
    if (shrinkTo >= 0) {
        QVERIFY(!ended);
        // The short read is reported as end of file, and the program keeps its old bytes.
        QCOMPARE(GetLastError(), DWORD(ERROR_HANDLE_EOF));
        QCOMPARE(ReadFile(program), before);
        return;
    }
    QVERIFY(ended);
    QVERIFY(LoadResource(program, QStringLiteral("MSI"), 1027, &data));
    QVERIFY(data == package);
    QVERIFY(LoadResource(program, QStringLiteral("PNG"), 1028, &data));
    QCOMPARE(data, Bytes(33, 3));
    QVERIFY(ReadFile(program).startsWith(Bytes(5000, 4)));

    // A file that is not open is refused at once.
    QFile closed(source);
    // closed was never opened, so the call fails before anything is queued. The update is then
    // ended with discard.
    update = BeginUpdateResource(program, false);
    QVERIFY(!UpdateResourceFromFile(update, QStringLiteral("MSI"), 1027, 0, &closed, 10));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    QVERIFY(EndUpdateResource(update, true));
}

void TestWinplat::copyFileOverwritesAndKeepsMode()
{
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("from"));
    const QString to = dir.filePath(QStringLiteral("to"));
    // 4096 * 3 + 5 = 12293 bytes, which is not a whole number of 4096-byte blocks.
    QVERIFY(WriteFile(from, Bytes(4096 * 3 + 5, 11)));
    // The mode is rwxr-x---. The copy must carry it over to the target, replacing the target's own
    // mode.
    QVERIFY(QFile::setPermissions(from, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                            | QFile::ExeGroup));
    QVERIFY(WriteFile(to, QByteArray("old content that is replaced")));
    // With true, an existing target makes the copy fail.
    QVERIFY(!CopyFile(from, to, true));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    QVERIFY(CopyFile(from, to, false));
    QCOMPARE(ReadFile(to), ReadFile(from));
    QCOMPARE(QFile::permissions(to), QFile::permissions(from));
    QVERIFY(SameFile(to, to));
    QVERIFY(!SameFile(from, to));
    QVERIFY(!CopyFile(dir.filePath(QStringLiteral("none")), to, false));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // A missing parent folder for the target is also reported as ERROR_FILE_NOT_FOUND.
    QVERIFY(!CopyFile(from, dir.filePath(QStringLiteral("no/such/folder/x")), false));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

void TestWinplat::versionBlockQueries()
{
    const QByteArray block = SampleVersionBlock(32);
    int offset = 0;
    int length = 0;
    // The root path "\\" gives the fixed part, which is exactly kFixedFileInfoSize bytes long.
    QVERIFY(VerQueryValue(block, QStringLiteral("\\"), &offset, &length));
    QCOMPARE(length, kFixedFileInfoSize);
    FixedFileInfo fixed;
    QVERIFY(ReadFixedFileInfo(block, &fixed));
    QCOMPARE(fixed.signature, 0xFEEF04BDu);
    QCOMPARE(fixed.fileVersionMS, 0x00010002u);
    QCOMPARE(fixed.fileVersionLS, 0x00030004u);

    QVERIFY(VerQueryValue(block, QStringLiteral("\\VarFileInfo\\Translation"), &offset, &length));
    QCOMPARE(length, 4);
    // The Translation value is little-endian: 0x0419 is stored as 0x19, 0x04, and 1251 (0x04E3)
    // starts with 0xE3.
    QCOMPARE(quint8(block.at(offset)), quint8(0x19));
    QCOMPARE(quint8(block.at(offset + 1)), quint8(0x04));
    QCOMPARE(quint8(block.at(offset + 2)), quint8(1251 & 0xFF));

    QVERIFY(VerQueryValue(block, QStringLiteral("\\StringFileInfo\\041904e3\\ProductName"), &offset, &length));
    QCOMPARE(length, 32);  // the reserved room, not the text's length
    QCOMPARE(ReadVersionString(block, offset, length), QStringLiteral("Demo"));
    // Both the hex key and the value name match without regard to case.
    QVERIFY(VerQueryValue(block, QStringLiteral("\\StringFileInfo\\041904E3\\FILEDESCRIPTION"), &offset, &length));
    QCOMPARE(ReadVersionString(block, offset, length), QStringLiteral("Demo Setup"));
    // A different language key is not found, and neither is a name that was never stored.
    QVERIFY(!VerQueryValue(block, QStringLiteral("\\StringFileInfo\\040904b0\\ProductName"), &offset, &length));
    QVERIFY(!VerQueryValue(block, QStringLiteral("\\StringFileInfo\\041904e3\\Comments"), &offset, &length));

    // A text longer than the room gets room of its own.
    const QByteArray tight = SampleVersionBlock(1);
    QVERIFY(VerQueryValue(tight, QStringLiteral("\\StringFileInfo\\041904e3\\ProductName"), &offset, &length));
    QCOMPARE(length, 5);

    // Written into a file and read back through the resource.
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    QVERIFY(WriteFile(program, Bytes(128, 12)));
    // A file with no version resource reports size 0 and sets ERROR_RESOURCE_TYPE_NOT_FOUND.
    QCOMPARE(GetFileVersionInfoSize(program), 0u);
    QCOMPARE(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    ResourceUpdate* update = BeginUpdateResource(program, false);
    QVERIFY(UpdateResource(update, QString::fromLatin1(RT_VERSION), 1, 0x0419, block));
    QVERIFY(EndUpdateResource(update, false));
    // The block is stored under RT_VERSION, name 1, and comes back unchanged in size and content.
    QCOMPARE(GetFileVersionInfoSize(program), quint32(block.size()));
    QByteArray read;
    QVERIFY(GetFileVersionInfo(program, &read));
    QCOMPARE(read, block);
}

void TestWinplat::versionBlockRefusesDamage()
{
    const QByteArray block = SampleVersionBlock(16);
    int offset = 0;
    int length = 0;
    // Every truncation is refused or answered from inside the bytes left.
    for (int cut = 0; cut < block.size(); ++cut) {
        const QByteArray part = block.left(cut);
        if (VerQueryValue(part, QStringLiteral("\\StringFileInfo\\041904e3\\ProductName"), &offset, &length))
            QVERIFY(offset + 2 * length <= part.size());
    }
    QByteArray bad = block;
    // The bytes 0xff, 0x7f read little-endian give the length 0x7fff = 32767.
    bad[0] = char(0xff);
    bad[1] = char(0x7f);  // a length beyond the block
    QVERIFY(!VerQueryValue(bad, QStringLiteral("\\"), &offset, &length));
    FixedFileInfo fixed;
    QVERIFY(!ReadFixedFileInfo(QByteArray(), &fixed));
}

void TestWinplat::stringTable()
{
    // The strings are held by id. %s placeholders and trailing spaces are part of the stored text.
    QCOMPARE(LoadString(1006), QStringLiteral("%s Setup"));
    QCOMPARE(LoadString(1020), QStringLiteral("Are you sure you want to cancel?"));
    QCOMPARE(LoadString(1058), QStringLiteral("This wizard will install %s.\n\nClick Next to continue."));
    QCOMPARE(LoadString(1005), QStringLiteral("Menu \"Start\""));
    QVERIFY(LoadString(1015).endsWith(QStringLiteral("push \"Browse\" and change location.  ")));
    // Clearing the error first proves that LoadString itself set the code checked below.
    SetLastError(ERROR_SUCCESS);
    // An unknown id gives a null string, not just an empty one.
    QVERIFY(LoadString(1).isNull());
    QCOMPARE(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    // These testing hooks change the table until ResetStringTableForTesting brings back the
    // built-in 1010 and 1020.
    RemoveStringForTesting(1020);
    QVERIFY(!HasString(1020));
    SetStringForTesting(1010, QStringLiteral("KiB"));
    QCOMPARE(LoadString(1010), QStringLiteral("KiB"));
    ResetStringTableForTesting();
    QCOMPARE(LoadString(1010), QStringLiteral("KB"));
    QVERIFY(HasString(1020));
}

void TestWinplat::tempFolderIsPrivate()
{
    QTemporaryDir dir;
    // GetTempPath creates its folder under TMPDIR, so pointing TMPDIR at a fresh directory
    // isolates the test.
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString temp = GetTempPath();
    QVERIFY(temp.endsWith(QLatin1Char('/')));
    QVERIFY(temp.startsWith(dir.path() + QLatin1Char('/')));
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(temp).constData(), &st), 0);
    // The folder must be private to the owner, with no group or other bits.
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QCOMPARE(GetTempPath(), temp);  // the same folder again
    qunsetenv("TMPDIR");
}

void TestWinplat::tempFolderRefusesForeignRights()
{
    QTemporaryDir dir;
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString temp = GetTempPath();
    QVERIFY(!temp.isEmpty());
    // After the folder is widened to 0777, the next call refuses it instead of using it.
    QVERIFY(::chmod(QFile::encodeName(temp).constData(), 0777) == 0);
    QVERIFY(GetTempPath().isEmpty());
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // A link planted in its place is not followed.
    QVERIFY(QDir(temp).removeRecursively());
    QTemporaryDir elsewhere;
    // chopped(1) drops the trailing slash, so the link takes the folder's own name.
    QVERIFY(QFile::link(elsewhere.path(), temp.chopped(1)));
    QVERIFY(GetTempPath().isEmpty());
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    qunsetenv("TMPDIR");
}

void TestWinplat::rebootOnlyRecordsInSandbox()
{
    QTemporaryDir root;
    // With no sandbox root set, the request is refused with a privilege error.
    qunsetenv("SETROVA_ROOT");
    QVERIFY(!ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_FLAG_PLANNED));
    QCOMPARE(GetLastError(), DWORD(ERROR_PRIVILEGE_NOT_HELD));

    qputenv("SETROVA_ROOT", QFile::encodeName(root.path()));
    // With a root set, each call only appends a line to the reboot record and reports success.
    QVERIFY(ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_FLAG_PLANNED));
    QVERIFY(ExitWindowsEx(EWX_REBOOT, 0));
    const QList<QByteArray> lines = ReadFile(RebootRecordPath()).split('\n');
    // Two records followed by a trailing newline split into three parts, the last of them empty.
    QCOMPARE(lines.size(), 3);
    // flags=0x2 is EWX_REBOOT, and reason 0x80040000 is SHTDN_REASON_FLAG_PLANNED (0x80000000) OR
    // SHTDN_REASON_MAJOR_APPLICATION (0x00040000).
    QVERIFY(lines.at(0).endsWith("reboot flags=0x2 reason=0x80040000"));
    QVERIFY(lines.at(1).endsWith("reboot flags=0x2 reason=0x00000000"));
    qunsetenv("SETROVA_ROOT");
}

void TestWinplat::messageBoxServiceIsReplaceable()
{
    {
        // The recording services take the place of the real ones only while they are in scope.
        // Once the block ends, the real message box is used again.
        wintest::RecordingMessageBoxes boxes;
        // answers is used up in order; when it is empty, defaultAnswer is returned.
        boxes.answers = {IDNO};
        boxes.defaultAnswer = IDYES;
        QCOMPARE(MessageBox(nullptr, QStringLiteral("Sure?"), QStringLiteral("Cap"), MB_YESNO | MB_ICONWARNING), IDNO);
        QCOMPARE(MessageBox(nullptr, QStringLiteral("Again?"), QStringLiteral("Cap"), MB_YESNO), IDYES);
        QCOMPARE(boxes.Texts(), (QStringList{QStringLiteral("Sure?"), QStringLiteral("Again?")}));
        QCOMPARE(boxes.boxes.first().type, unsigned(MB_YESNO | MB_ICONWARNING));

        wintest::RecordingFolderBrowser browser;
        browser.answer = QStringLiteral("/opt/x");
        QCOMPARE(BrowseForFolder(nullptr, QStringLiteral("Pick"), QStringLiteral("/opt")), QStringLiteral("/opt/x"));
        QCOMPARE(browser.startFolders, QStringList{QStringLiteral("/opt")});
    }
    // The default box, answered by pressing its preselected button.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
                box->defaultButton()->click();
            }
        }
    });
    QCOMPARE(MessageBox(nullptr, QStringLiteral("Sure?"), QStringLiteral("Cap"), MB_YESNO | MB_DEFBUTTON2), IDNO);
}

// QTEST_MAIN creates a QApplication, which the real message box needs.
QTEST_MAIN(TestWinplat)
#include "tst_winplat.moc"
