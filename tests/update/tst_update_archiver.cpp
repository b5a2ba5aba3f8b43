/*
 * Tests Archiver, which turns a packed archive (built here with the helpers Pack and BuildRaw)
 * into an ordered list of named entries, read either from a file path with Unpack or from bytes
 * with UnpackData. Every refusal shows up as an empty list plus a message from LastError, so most
 * tests check both. Caps on entry count, entry bytes, total bytes and archive bytes apply once
 * SetLimits has been called before unpacking. SmallLimits and MalformedArchives come from the
 * shared test support. The static IsBareName decides which entry names are accepted, and a refused
 * name is quoted in the error with its control bytes escaped.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "archiver.h"
#include "updatetestsupport.h"

using namespace UpdateTest;

class TestArchiver : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unpacksEntriesInArchiveOrder();
    void unpacksFromFileAndFromMemoryAlike();
    void cutsNameAtZeroByte();
    void keepsEmptyEntry();
    void acceptsArchiveAtExactCaps();
    void refusesMalformedArchive_data();
    void refusesMalformedArchive();
    void refusesEveryTruncation();
    void reportsFileProblems();
    void bareNames_data();
    void bareNames();
    void refusedNameIsReportedEscaped_data();
    void refusedNameIsReportedEscaped();
};

// Four entries of different kinds (a text script, a 3000-byte binary blob, a short payload and an
// empty one) must come back in packing order with byte-identical data, and a successful unpack
// leaves LastError empty.
void TestArchiver::unpacksEntriesInArchiveOrder()
{
    const QByteArray script("CREATE TABLE [X] ([Id] INTEGER);");
    const QByteArray driver(3000, '\x7f');
    const QByteArray archive =
        Pack({{"db_script", script}, {"driver.printer.Test.so", driver}, {"libTavCore.so", "core"}, {"notes.txt", ""}});
    Archiver archiver;
    const QList<ArchiveEntry> entries = archiver.UnpackData(archive);
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries.at(0).name, QStringLiteral("db_script"));
    QCOMPARE(entries.at(0).data, script);
    QCOMPARE(entries.at(1).name, QStringLiteral("driver.printer.Test.so"));
    QCOMPARE(entries.at(1).data, driver);
    QCOMPARE(entries.at(2).name, QStringLiteral("libTavCore.so"));
    QCOMPARE(entries.at(2).data, QByteArray("core"));
    QCOMPARE(entries.at(3).name, QStringLiteral("notes.txt"));
    QVERIFY(entries.at(3).data.isEmpty());
    QVERIFY(archiver.LastError().isEmpty());
}

// Unpack reads the file and must give exactly what UnpackData gives on the same bytes; the
// non-ASCII text entry shows that its UTF-8 bytes pass through unchanged.
void TestArchiver::unpacksFromFileAndFromMemoryAlike()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray archive = Pack({{"KestrumGUI", QByteArray(10000, 'k')}, {"readme.txt", "Привет"}});
    const QString path = dir.filePath("update.13.12.2026.z");
    QVERIFY(WriteFile(path, archive, 0644));

    Archiver archiver;
    const QList<ArchiveEntry> fromFile = archiver.Unpack(path);
    const QList<ArchiveEntry> fromMemory = archiver.UnpackData(archive);
    QCOMPARE(fromFile.size(), 2);
    QCOMPARE(fromMemory.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(fromFile.at(i).name, fromMemory.at(i).name);
        QCOMPARE(fromFile.at(i).data, fromMemory.at(i).data);
    }
    QCOMPARE(fromFile.at(1).data, QByteArray("Привет"));
}

// The stored name is 13 bytes with a zero byte at index 8; only the 8 bytes before it are kept, so
// the name reads as a C string would.
void TestArchiver::cutsNameAtZeroByte()
{
    Archiver archiver;
    const QList<ArchiveEntry> entries = archiver.UnpackData(Pack({{QByteArray("file.txt\0tail", 13), "x"}}));
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.at(0).name, QStringLiteral("file.txt"));
}

void TestArchiver::keepsEmptyEntry()
{
    // qCompress writes empty content as a bare zero length; a zlib stream of nothing is fine too.
    const QByteArray emptyStream = QByteArray("\0\0\0\0", 4) + QByteArray::fromHex("789c030000000001");
    // BuildRaw takes each entry's stored bytes as given, so both encodings of empty content reach
    // the archiver untouched and each must give an entry with empty data, not a refusal.
    Archiver archiver;
    const QList<ArchiveEntry> entries =
        archiver.UnpackData(BuildRaw({{"a", qCompress(QByteArray())}, {"b", emptyStream}}));
    QCOMPARE(entries.size(), 2);
    QVERIFY(entries.at(0).data.isEmpty());
    QVERIFY(entries.at(1).data.isEmpty());
}

// Builds an archive that meets every cap exactly: entry a has maxEntryBytes, entry b fills the
// rest so the two sum to maxTotalBytes, and empty entries pad the count to maxEntries; acceptance
// shows each cap admits a value equal to it.
void TestArchiver::acceptsArchiveAtExactCaps()
{
    const ArchiveLimits limits = SmallLimits();
    QList<QPair<QByteArray, QByteArray>> items;
    items.append({"a", QByteArray(limits.maxEntryBytes, 'a')});
    items.append({"b", QByteArray(limits.maxTotalBytes - limits.maxEntryBytes, 'b')});
    // Starts at 2 because a and b already count as two entries; with maxEntries 5, for example, it
    // adds e2, e3 and e4.
    for (int i = 2; i < limits.maxEntries; ++i)
        items.append({QByteArray("e") + QByteArray::number(i), QByteArray()});
    Archiver archiver;
    archiver.SetLimits(limits);
    const QList<ArchiveEntry> entries = archiver.UnpackData(Pack(items));
    // On failure the message is LastError, so the cap that was wrongly hit is named.
    QVERIFY2(!entries.isEmpty(), qPrintable(archiver.LastError()));
    QCOMPARE(entries.size(), limits.maxEntries);
}

// One row per case from MalformedArchives, each carrying the bytes and a fragment that its error
// text must contain.
void TestArchiver::refusesMalformedArchive_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("errorFragment");
    for (const MalformedCase& c : MalformedArchives())
        QTest::newRow(c.tag) << c.archive << c.errorFragment;
}

void TestArchiver::refusesMalformedArchive()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, errorFragment);
    Archiver archiver;
    // SmallLimits lets the cases that exceed a cap stay small; a refusal must give both an empty
    // list and an error containing the row's fragment.
    archiver.SetLimits(SmallLimits());
    QVERIFY(archiver.UnpackData(archive).isEmpty());
    QVERIFY2(archiver.LastError().contains(errorFragment),
             qPrintable(QStringLiteral("error \"%1\" lacks \"%2\"").arg(archiver.LastError(), errorFragment)));

    // The same bytes from a file give the same answer.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("bad.z");
    QVERIFY(WriteFile(path, archive, 0644));
    // On the file path only a non-empty error is required, not the same fragment.
    QVERIFY(archiver.Unpack(path).isEmpty());
    QVERIFY(!archiver.LastError().isEmpty());
}

// Every proper prefix of a valid three-entry archive, from zero bytes up to one byte short, must
// be refused with an error; the first check proves the whole archive unpacks, so each refusal
// comes from the cut alone.
void TestArchiver::refusesEveryTruncation()
{
    const QByteArray archive =
        Pack({{"db_script", "UPDATE [X] SET [Y] = 1;"}, {"driver.printer.A.so", QByteArray(700, 'd')}, {"z", "zz"}});
    Archiver archiver;
    QCOMPARE(archiver.UnpackData(archive).size(), 3);
    for (int length = 0; length < archive.size(); ++length) {
        // The prefix length is the failure message, so a prefix that was accepted is identified.
        QVERIFY2(archiver.UnpackData(archive.left(length)).isEmpty(), qPrintable(QString::number(length)));
        QVERIFY(!archiver.LastError().isEmpty());
    }
}

// Each file-level failure has its own fixed message: a missing path, a path that does not open as
// a file, an empty file, and a file above maxArchiveBytes.
void TestArchiver::reportsFileProblems()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Archiver archiver;

    QVERIFY(archiver.Unpack(dir.filePath("missing.z")).isEmpty());
    QCOMPARE(archiver.LastError(), QStringLiteral("Archive file not exists"));

    QVERIFY(archiver.Unpack(dir.path()).isEmpty()); // a folder does not open as a file
    QCOMPARE(archiver.LastError(), QStringLiteral("Error while opening archive file"));

    const QString empty = dir.filePath("empty.z");
    QVERIFY(WriteFile(empty, QByteArray(), 0644));
    QVERIFY(archiver.Unpack(empty).isEmpty());
    QCOMPARE(archiver.LastError(), QStringLiteral("Error while reading archive file"));

    // Default limits with only maxArchiveBytes lowered to 100; the file written is checked against
    // that cap, and the error names the cap's number.
    ArchiveLimits limits;
    limits.maxArchiveBytes = 100;
    archiver.SetLimits(limits);
    const QString big = dir.filePath("big.z");
    QVERIFY(WriteFile(big, Pack({{"a", QByteArray(50000, 'a')}, {"b", QByteArray::number(12345678)}}), 0644));
    QVERIFY(archiver.Unpack(big).isEmpty());
    QVERIFY(archiver.LastError().contains("larger than 100 bytes"));
}

// Accepted: plain names, names with dots, a leading dot and non-ASCII letters. Refused: empty, "."
// and "..", any slash or backslash, ".." anywhere in the name, and control characters such as tab.
void TestArchiver::bareNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("bare");
    QTest::newRow("program") << "KestrumGUI" << true;
    QTest::newRow("core plug-in") << "libTavCore.so" << true;
    QTest::newRow("driver") << "driver.printer.Star.so" << true;
    QTest::newRow("hidden file") << ".profile" << true;
    QTest::newRow("cyrillic") << "отчёт.txt" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("parent") << "../KestrumGUI" << false;
    QTest::newRow("subfolder") << "drivers/x.so" << false;
    QTest::newRow("absolute") << "/usr/bin/KestrumGUI" << false;
    QTest::newRow("backslash") << "..\\TavCore.dll" << false;
    // ".." is refused even in the middle of a name, not only as a whole component.
    QTest::newRow("dot dot inside") << "a..b" << false;
    QTest::newRow("tab") << "a\tb" << false;
}

void TestArchiver::bareNames()
{
    QFETCH(QString, name);
    QFETCH(bool, bare);
    QCOMPARE(Archiver::IsBareName(name), bare);
}

// The refused name is always the second entry, so every expected error starts with Entry 2. Bytes
// below 0x20 and 0x7f appear as \xNN escapes, a backslash is doubled so that no escape can be
// forged, and printable text, non-ASCII letters included, is kept as it is.
void TestArchiver::refusedNameIsReportedEscaped_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("line break") << QByteArray("a\nb") << QStringLiteral("Entry 2: name \"a\\x0ab\" is not a bare file name");
    // Escaped, the carriage return and line feed cannot start a new line wherever the error is
    // written, so the text after them stays inside the one quoted name.
    QTest::newRow("carriage return and a forged line")
        << QByteArray("x\r\n2026-01-01 Update applied") << QStringLiteral("Entry 2: name \"x\\x0d\\x0a2026-01-01 Update applied\" is not a bare file name");
    QTest::newRow("terminal escape") << QByteArray("\x1b[31mred")
                                     << QStringLiteral("Entry 2: name \"\\x1b[31mred\" is not a bare file name");
    QTest::newRow("delete") << QByteArray("a\x7f") << QStringLiteral("Entry 2: name \"a\\x7f\" is not a bare file name");
    // The name is the bytes dot, dot, backslash, x, 0, a; doubling the backslash keeps it from
    // reading like the escaped line break of the first row.
    QTest::newRow("backslash doubled") << QByteArray("..\\x0a")
                                       << QStringLiteral("Entry 2: name \"..\\\\x0a\" is not a bare file name");
    QTest::newRow("printable name as it is") << QByteArray("../отчёт.so")
                                             << QStringLiteral("Entry 2: name \"../отчёт.so\" is not a bare file name");
}

void TestArchiver::refusedNameIsReportedEscaped()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, error);
    Archiver archiver;
    // The valid first entry shows that the refusal concerns the second name alone and drops the
    // whole archive.
    QVERIFY(archiver.UnpackData(Pack({{"fine.txt", "x"}, {name, "y"}})).isEmpty());
    QCOMPARE(archiver.LastError(), error);
    // Scans the whole error, so that no control character or 0x7f survives in any row.
    for (const QChar c : archiver.LastError())
        QVERIFY(c.unicode() >= 0x20 && c.unicode() != 0x7f);
}

QTEST_GUILESS_MAIN(TestArchiver)
#include "tst_update_archiver.moc"
