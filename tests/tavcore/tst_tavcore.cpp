/*
 * Tests the core plugin in two ways: it loads the built plugin through QPluginLoader and checks
 * its casts, then drives a TavCore directly with settings that point into a fresh temporary
 * directory. Most cases read the log file back with LogLines and CountContaining to check which
 * entries are written at which level, how each line is framed, how long or odd text is encoded,
 * which day's file a dated log uses, and that a second Init does not double entries. Each case
 * makes its own QTemporaryDir, so no log or database carries over from one case or data row to the
 * next.
 */
#include <QTest>

#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "itavcore.h"
#include "common/metatypes.h"
#include "tavcore.h"

namespace {

// Returns no lines when the file cannot be opened, so a missing log reads as zero matches. Only CR
// LF splits lines, and the empty piece after the final CR LF is dropped: "a\r\nb\r\n" gives two
// lines, and a bare LF stays inside its line.
QStringList LogLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Counts lines, not occurrences: a line holding the needle twice adds one.
int CountContaining(const QStringList& lines, const QString& needle)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.contains(needle) ? 1 : 0;
    return n;
}

// Logging to file is on unless the caller passes 0; the log, the database and the single host all
// come from here, and the log sits at the directory's "core.log" that the cases read back.
CoreSettings Settings(const QTemporaryDir& dir, int level, int logToFile = 1)
{
    CoreSettings s;
    s.logToFile = logToFile;
    s.logLevel = level;
    s.logFilePath = dir.filePath(QStringLiteral("core.log"));
    s.dbPath = dir.filePath(QStringLiteral("tavo5"));
    s.dbKey = QStringLiteral("testkey");
    s.hosts = QStringList{QStringLiteral("127.0.0.1")};
    return s;
}

} // namespace

class TavCoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { RegisterCommonMetaTypes(); }

    void pluginLoadsByAbsolutePathAndCasts()
    {
        // The plugin is loaded from the path the build puts into TAVCORE_PLUGIN_PATH.
        QPluginLoader loader(QStringLiteral(TAVCORE_PLUGIN_PATH));
        QObject* instance = loader.instance();
        QVERIFY2(instance, qPrintable(loader.errorString()));
        ITavCore* core = qobject_cast<ITavCore*>(instance);
        QVERIFY(core);
        // The interface pointer converts back to the very object the loader handed out, so no
        // adjusting cast is hidden between them.
        QCOMPARE(static_cast<QObject*>(core), instance);
        QVERIFY(instance->inherits("TavCore"));
        // Casting by the interface's IID string and by the class name must both succeed and give
        // the same pointers the C++ casts give.
        QCOMPARE(instance->qt_metacast("Pellix.Core.ITavCore/1.0"), static_cast<void*>(core));
        QCOMPARE(instance->qt_metacast("TavCore"), static_cast<void*>(static_cast<TavCore*>(core)));
        // The loader hands out one object for as long as it lives.
        QCOMPARE(loader.instance(), instance);
    }

    void initLogsByLevel_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("expectSuccessLine");
        QTest::newRow("level 0") << 0 << true;
        QTest::newRow("level 1") << 1 << true;
        QTest::newRow("level 2") << 2 << true;
        // The success line is written at levels 0 to 2; level 3 writes none of it.
        QTest::newRow("level 3 stays quiet") << 3 << false;
    }
    void initLogsByLevel()
    {
        QFETCH(int, level);
        QFETCH(bool, expectSuccessLine);
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, level)));
        const QStringList lines = LogLines(dir.filePath(QStringLiteral("core.log")));
        QCOMPARE(CountContaining(lines, QStringLiteral("Core inited successfuly")), expectSuccessLine ? 1 : 0);
        // The database must close cleanly after a successful Init at every level.
        QVERIFY(core.CloseDatabase());
    }

    void initFailureStillOpensWhatItCan()
    {
        QTemporaryDir dir;
        TavCore core;
        CoreSettings s = Settings(dir, 2);
        // A database in a folder that does not exist cannot be opened.
        s.dbPath = dir.filePath(QStringLiteral("missing/folder/tavo5"));
        QVERIFY(!core.Init(s));
        const QStringList lines = LogLines(s.logFilePath);
        QCOMPARE(CountContaining(lines, QStringLiteral("Error while core initialization")), 1);
        // The last entry kept by the core is the failure, at error level 2.
        QCOMPARE(core.LastEntry().level, 2);

        // The same failure at level 3 leaves no error line in the log.
        QTemporaryDir quiet;
        TavCore silent;
        CoreSettings q = Settings(quiet, 3);
        q.dbPath = quiet.filePath(QStringLiteral("missing/folder/tavo5"));
        QVERIFY(!silent.Init(q));
        QCOMPARE(CountContaining(LogLines(q.logFilePath), QStringLiteral("Error while core initialization")), 0);
    }

    void noLogFileWithoutLogToFile()
    {
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, 0, 0)));
        // With logging to file off the core reports no log path and never creates the file.
        QVERIFY(core.LogFilePath().isEmpty());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("core.log"))));
    }

    void logLineFormat_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("tag");
        QTest::newRow("information") << 0 << QStringLiteral("Information");
        QTest::newRow("warning") << 1 << QStringLiteral("Warning");
        QTest::newRow("error") << 2 << QStringLiteral("Error");
    }
    void logLineFormat()
    {
        QFETCH(int, level);
        QFETCH(QString, tag);
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, 3)));
        const QString path = core.LogFilePath();
        // Removed so that the file afterwards holds only the one entry written below; at level 3
        // Init wrote no success line anyway.
        QFile::remove(path);
        core.LoggingNeeded(LogEntryContainer(level, QStringLiteral("Текст записи")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.endsWith("\r\n"));
        const QString line = QString::fromUtf8(bytes);
        // A line is "<time> [Tag] - text" closed by CR LF; the time is captured so that it can be
        // parsed as Qt::TextDate.
        const QRegularExpression re(QStringLiteral("^<(.+)> \\[%1\\] - Текст записи\\r\\n$").arg(tag));
        const auto match = re.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QVERIFY(QDateTime::fromString(match.captured(1), Qt::TextDate).isValid());
    }

    // A dump of a whole reply is megabytes long: the line holds it byte for
    // byte, in the local 8-bit encoding, whatever stands at any place of it.
    void longEntryIsWrittenWhole_data()
    {
        QTest::addColumn<QString>("text");
        // Ten characters repeated 70,000 times: 700,000 UTF-16 units.
        const QString cyrillic = QStringLiteral("Провайдер ").repeated(70000);
        const QString pair = QString::fromUcs4(U"\U0001F4B3");
        QTest::newRow("cyrillic") << cyrillic;
        // 262,143 'a's put the high half of the pair at the last unit of the first 256 Ki units
        // and its low half at the first unit of the next.
        const QString across = QStringLiteral("a").repeated(256 * 1024 - 1) + pair + cyrillic;
        QTest::newRow("surrogate pair across a piece end") << across;
        // Only the high half of the pair, as the very last unit.
        QTest::newRow("lone high surrogate at the end") << cyrillic + pair.left(1);
        QTest::newRow("lone low surrogate after a piece end")
            << QStringLiteral("a").repeated(256 * 1024) + pair.mid(1) + cyrillic;
    }
    void longEntryIsWrittenWhole()
    {
        QFETCH(QString, text);
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, 3)));
        QFile::remove(core.LogFilePath());
        core.LoggingNeeded(LogEntryContainer(1, text));
        QFile file(core.LogFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The expected bytes come from the same toLocal8Bit conversion, so the case holds whatever
        // that encoding makes of lone surrogates.
        const QByteArray expected = QByteArray("> [Warning] - ") + text.toLocal8Bit() + "\r\n";
        QVERIFY(bytes.startsWith("<"));
        QVERIFY(bytes.endsWith(expected));
        // The first '>' is the one that closes the time, so the text follows the header whole,
        // with nothing lost or added.
        QCOMPARE(bytes.indexOf('>'), bytes.size() - expected.size());
        // One CR LF: the long text was not split into several lines.
        QCOMPARE(bytes.count("\r\n"), 1);
    }

    void unknownLevelCreatesFileButWritesNothing()
    {
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, 3)));
        QFile::remove(core.LogFilePath());
        // Level 5 matches no tag: the file is opened but stays empty.
        core.LoggingNeeded(LogEntryContainer(5, QStringLiteral("dropped")));
        QFileInfo info(core.LogFilePath());
        QVERIFY(info.exists());
        QCOMPARE(info.size(), 0);
    }

    // A day log follows the clock the program sets: a core running across
    // midnight writes the new day's file; "core.log", no day's name, keeps
    // its one file.
    void dayLogFollowsTheClock()
    {
        QTemporaryDir dir;
        // The lambda captures `now` by reference, so assigning `now` later moves the core's clock.
        QDateTime now(QDate(2026, 12, 22), QTime(23, 59, 58));
        TavCore core;
        core.SetClock([&now]() { return now; });
        CoreSettings settings = Settings(dir, 2);
        // A log named after its day; once the clock passes midnight the core switches to the next
        // day's name.
        settings.logFilePath = dir.filePath(QStringLiteral("22-12-2026.log"));
        QVERIFY(core.Init(settings));
        core.LoggingNeeded(LogEntryContainer(0, QStringLiteral("the evening")));
        now = QDateTime(QDate(2026, 12, 23), QTime(0, 0, 1));
        QCOMPARE(core.LogFileNow(), dir.filePath(QStringLiteral("23-12-2026.log")));
        core.LoggingNeeded(LogEntryContainer(0, QStringLiteral("the night")));
        const QStringList evening = LogLines(dir.filePath(QStringLiteral("22-12-2026.log")));
        const QStringList night = LogLines(dir.filePath(QStringLiteral("23-12-2026.log")));
        QCOMPARE(CountContaining(evening, QStringLiteral("the evening")), 1);
        QCOMPARE(CountContaining(evening, QStringLiteral("the night")), 0);
        // Only the night entry went to the new file; the success line of Init stayed in the first
        // one.
        QCOMPARE(night.size(), 1);
        QVERIFY(night.first().startsWith(QStringLiteral("<%1>").arg(now.toString(Qt::TextDate))));

        // A name that is not a day's keeps its one file however far the clock moves.
        QTemporaryDir other;
        TavCore plain;
        plain.SetClock([&now]() { return now; });
        QVERIFY(plain.Init(Settings(other, 2)));
        now = now.addDays(3);
        plain.LoggingNeeded(LogEntryContainer(0, QStringLiteral("days later")));
        QCOMPARE(plain.LogFileNow(), other.filePath(QStringLiteral("core.log")));
        QCOMPARE(CountContaining(LogLines(other.filePath(QStringLiteral("core.log"))), QStringLiteral("days later")), 1);
    }

    void lineBreakInsideEntryIsKept()
    {
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, 3)));
        QFile::remove(core.LogFilePath());
        // An LF inside the text is written as it is; only the line's end is CR LF.
        core.LoggingNeeded(LogEntryContainer(0, QStringLiteral("first\nsecond")));
        QFile file(core.LogFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.contains("first\nsecond\r\n"));
        QCOMPARE(bytes.count("\r\n"), 1);
    }

    void secondInitDoesNotDoubleEntries()
    {
        QTemporaryDir dir;
        TavCore core;
        // Init runs twice on one core; a second hookup of a log source would write each of its
        // entries twice.
        QVERIFY(core.Init(Settings(dir, 0)));
        QVERIFY(core.Init(Settings(dir, 2)));
        const QString path = core.LogFilePath();
        QFile::remove(path);
        // A failing statement makes the store log one error entry.
        QVERIFY(!core.ExecuteUpdateScript(QStringLiteral("THIS IS NOT SQL;")));
        const QStringList lines = LogLines(path);
        QCOMPARE(CountContaining(lines, QStringLiteral("Error while executing update script")), 1);
        // The same holds for the transport's entries.
        QFile::remove(path);
        QVERIFY(!core.LoadKeys(dir.filePath(QStringLiteral("none.pem")), dir.filePath(QStringLiteral("none2.pem"))));
        QStringList keyLines = LogLines(path);
        QVERIFY(!keyLines.isEmpty());
        // No two lines are equal, so no transport entry was written twice.
        QCOMPARE(keyLines.removeDuplicates(), 0);
    }

    void loadKeysTriesBothFiles()
    {
        QTemporaryDir dir;
        TavCore core;
        QVERIFY(core.Init(Settings(dir, 0)));
        QFile::remove(core.LogFilePath());
        // Both files are missing, and both are reported, so a missing private key does not stop
        // the check of the public one.
        QVERIFY(!core.LoadKeys(dir.filePath(QStringLiteral("absent_private.pem")),
                               dir.filePath(QStringLiteral("absent_public.pem"))));
        const QStringList lines = LogLines(core.LogFilePath());
        QCOMPARE(CountContaining(lines, QStringLiteral("Specified agent private key not found")), 1);
        QCOMPARE(CountContaining(lines, QStringLiteral("Specified server public key not found")), 1);
    }

    void closeWithoutOpenIsTrue()
    {
        TavCore core;
        // Closing a database that was never opened counts as success.
        QVERIFY(core.CloseDatabase());
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TavCoreTest)
#include "tst_tavcore.moc"
