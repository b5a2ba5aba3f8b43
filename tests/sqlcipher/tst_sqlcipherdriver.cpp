// Tests of the "SQLITECIPHER" Qt SQL driver: bindings and types, row
// iteration, error texts, transactions, and that what it writes is really
// encrypted (checked with the sqlcipher command-line tool).
#include "sqlcipherdriver.h"
#include "common/sqlcipherkey.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlIndex>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>
#include <QTest>

#include <limits>
#include <memory>

namespace {

// Pass phrase that openKeyed falls back to when a test passes no key; tests that only need a
// working encrypted file all share it, so any of them can reopen another's file.
const char DefaultKey[] = "qwertyu";

QString keyStatement(const QString &key)
{
    QString quoted = key;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("PRAGMA key = '%1';").arg(quoted);
}

// qEnvironmentVariableIntValue yields 0 when the variable is unset or not a number, so only an
// explicit 1 turns this mode on. In that mode init skips every test function except
// refusesPlainSqlite.
bool plainSqliteMode()
{
    return qEnvironmentVariableIntValue("KESTRUM_TEST_PLAIN_SQLITE") == 1;
}

// One named connection that is closed and removed when it goes out of scope.
class Connection
{
public:
    // Each instance takes the next value of the shared counter, so two connections alive in one
    // test (reader and writer, or a second connection on the same file) never replace each other
    // in QSqlDatabase's registry of named connections.
    Connection()
        : m_name(QStringLiteral("tst_sqlcipher_%1").arg(++s_counter))
    {
        // Relies on initTestCase having registered the driver name; an unregistered name would
        // give an invalid handle, which registration checks for.
        m_db = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), m_name);
    }
    // Order matters: the member handle is dropped by assigning an empty QSqlDatabase before
    // removeDatabase, because removeDatabase warns while a handle to the connection is still held.
    // QSqlQuery objects declared after a Connection in a test are destroyed first, so they are
    // gone by now.
    ~Connection()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Copying would give two objects with one connection name, and the second destructor would
    // remove a connection that no longer exists.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Opens without keying, for tests that must see the bare open result or send the key statement
    // themselves.
    bool open(const QString &path)
    {
        m_db.setDatabaseName(path);
        return m_db.open();
    }
    // Opens and keys the file the way the program's database layer does.
    bool openKeyed(const QString &path, const QString &key = QLatin1String(DefaultKey))
    {
        if (!open(path))
            return false;
        QSqlQuery query(m_db);
        return query.exec(keyStatement(key));
    }
    // Returned by reference so tests can set connect options before opening, close the connection,
    // or reach its driver.
    QSqlDatabase &db() { return m_db; }

private:
    // Shared by every Connection in the process and never reset, so names stay unique across test
    // functions and data rows.
    static int s_counter;
    QString m_name;
    QSqlDatabase m_db;
};

int Connection::s_counter = 0;

// Returns an empty array when the file cannot be opened, so callers that need content check for
// non-empty; tests also compare two reads to prove a file was not rewritten.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Runs the sqlcipher command-line tool on `path` with `script` on its input.
struct CliRun
{
    // Stays -1 unless the tool exited normally, which covers failure to start, a timeout and a
    // crash; tests asserting a non-zero code therefore also pass in those cases.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the tool in batch mode with an empty init file, so no user configuration file changes its
// behaviour. The script goes to standard input, and stdout and stderr are returned decoded as
// UTF-8. It allows 10 s to start and 20 s to finish.
CliRun runCli(const QString &program, const QString &path, const QString &script)
{
    QProcess process;
    process.start(program, {QStringLiteral("-batch"), QStringLiteral("-init"),
                            QStringLiteral("/dev/null"), path});
    CliRun run;
    if (!process.waitForStarted(10000))
        return run;
    process.write(script.toUtf8());
    // Closing standard input is what lets the tool see end of input and exit; without it
    // waitForFinished would run into its timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        // A hung tool is killed and reaped, and the run comes back with exitCode -1 and empty
        // outputs.
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() is only meaningful after a normal exit, so a crash is also reported as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

// Each test function, and each data row, gets its own temporary directory from init. Tests never
// share a database file except through freshPath in the same run.
class tst_SqlCipherDriver : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once before everything; init runs before every test function and before
    // every data row.
    void initTestCase();
    void init();

    void registration();
    void features_data();
    void features();
    void refusesPlainSqlite();
    void noPlainSqliteInProcess();

    void roundTrip_data();
    void roundTrip();
    void floatsKeepTheirDecimalValue_data();
    void floatsKeepTheirDecimalValue();
    void namedBindingDetails();
    void bindingsFollowEachPreparedStatement();
    void parameterMismatch_data();
    void parameterMismatch();
    void nullsCarryColumnType();
    void precisionPolicy_data();
    void precisionPolicy();
    void recordAndSchema();

    void scrollableIteration();
    void forwardOnlyIteration();
    void emptyResult();
    void finishReleasesStatement();

    void newFileIsEncrypted_data();
    void newFileIsEncrypted();
    void wrongKeyFailsAndKeepsFile();
    void derivedKeyOpensItsFileOnly();

    void transactions_data();
    void transactions();
    void transactionErrors();
    void errorTextFormat_data();
    void errorTextFormat();
    void multipleStatementsRefused();
    void openFailure();
    void lastInsertId();
    void numRowsAffected_data();
    void numRowsAffected();
    void closeWithLiveQueries();

private:
    QString freshPath(const QString &name = QStringLiteral("test.db"));
    // Replaced in each init. Reassigning the unique_ptr destroys the previous QTemporaryDir, which
    // deletes its files; the last one is removed when the test object is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SqlCipherDriver::initTestCase()
{
    QVERIFY(KestrumSqlCipher::registerDriver());
}

void tst_SqlCipherDriver::init()
{
    // The QSKIP comes before the temporary directory is made, so skipped tests never touch the
    // disk. refusesPlainSqlite is the only function compared by name.
    if (plainSqliteMode() && QLatin1String(QTest::currentTestFunction()) != QLatin1String("refusesPlainSqlite"))
        QSKIP("this run checks only the refusal of plain SQLite");
    // QTemporaryDir can fail to create its directory; isValid catches this before freshPath hands
    // out a path inside a directory that does not exist.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString tst_SqlCipherDriver::freshPath(const QString &name)
{
    return m_dir->filePath(name);
}

void tst_SqlCipherDriver::registration()
{
    // Idempotent: a second registration keeps the name available.
    QVERIFY(KestrumSqlCipher::registerDriver());
    // Checks the literal name rather than the constant, so a mismatch between DriverName and the
    // name the program asks for also fails here.
    QVERIFY(KestrumSqlCipher::registerDriver());
    QVERIFY(QSqlDatabase::drivers().contains(QLatin1String("SQLITECIPHER")));
    Connection connection;
    QVERIFY(connection.db().isValid());
    // The qobject_cast proves that the connection got this driver's class, not some other driver
    // registered under the same name.
    QVERIFY(qobject_cast<KestrumSqlCipher::SqlCipherDriver *>(connection.db().driver()));
}

// Features are stored as int because the DriverFeature enum is not a type QTest columns accept
// without registration. QuerySize false matches scrollableIteration expecting size() == -1.
// LowPrecisionNumbers true is what precisionPolicy exercises.
void tst_SqlCipherDriver::features_data()
{
    QTest::addColumn<int>("feature");
    QTest::addColumn<bool>("expected");
    QTest::newRow("Transactions") << int(QSqlDriver::Transactions) << true;
    QTest::newRow("QuerySize") << int(QSqlDriver::QuerySize) << false;
    QTest::newRow("BLOB") << int(QSqlDriver::BLOB) << true;
    QTest::newRow("Unicode") << int(QSqlDriver::Unicode) << true;
    QTest::newRow("PreparedQueries") << int(QSqlDriver::PreparedQueries) << true;
    QTest::newRow("NamedPlaceholders") << int(QSqlDriver::NamedPlaceholders) << true;
    QTest::newRow("PositionalPlaceholders") << int(QSqlDriver::PositionalPlaceholders) << true;
    QTest::newRow("LastInsertId") << int(QSqlDriver::LastInsertId) << true;
    QTest::newRow("SimpleLocking") << int(QSqlDriver::SimpleLocking) << false;
    QTest::newRow("LowPrecisionNumbers") << int(QSqlDriver::LowPrecisionNumbers) << true;
    QTest::newRow("MultipleResultSets") << int(QSqlDriver::MultipleResultSets) << false;
}

void tst_SqlCipherDriver::features()
{
    QFETCH(int, feature);
    QFETCH(bool, expected);
    Connection connection;
    // Asked on a connection that was never opened, so the answers cannot depend on an open file.
    QCOMPARE(connection.db().driver()->hasFeature(QSqlDriver::DriverFeature(feature)), expected);
}

void tst_SqlCipherDriver::refusesPlainSqlite()
{
    if (!plainSqliteMode())
        QSKIP("runs only with the plain SQLite library preloaded (ctest tst_sqlcipherdriver_plainsqlite)");
    const QString path = freshPath();
    Connection connection;
    // The open must fail before any file is created, which the check at the end confirms.
    QVERIFY(!connection.open(path));
    const QSqlError error = connection.db().lastError();
    QCOMPARE(error.driverText(),
             QStringLiteral("Linked SQLite library is not SQLCipher; refusing to open an unencrypted database"));
    // ConnectionError, not StatementError, because the refusal happens at open time.
    QCOMPARE(error.type(), QSqlError::ConnectionError);
    QVERIFY(!connection.db().isOpen());
    // No empty file is left for a later open to mistake for a database.
    QVERIFY(!QFileInfo::exists(path));
}

void tst_SqlCipherDriver::noPlainSqliteInProcess()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    auto *driver = qobject_cast<KestrumSqlCipher::SqlCipherDriver *>(connection.db().driver());
    QVERIFY(driver);
    // A non-empty cipher version indicates that the linked library is SQLCipher rather than plain
    // SQLite.
    QVERIFY(!driver->cipherVersion().isEmpty());
    // Qt's own SQLite driver (and with it libsqlite3) must not be in the process.
    const QByteArray maps = readFile(QStringLiteral("/proc/self/maps"));
    QVERIFY(!maps.isEmpty());
    QVERIFY2(!maps.contains("libsqlite3.so"), "plain libsqlite3 is mapped into the process");
    QVERIFY(!maps.contains("libqsqlite.so"));
}

// Each of the rows below runs twice, once with named and once with positional placeholders.
// storedType is what SQLite's typeof() reports, so it shows which storage class the driver picked
// for each bound QVariant. readBack is the exact value and metatype expected from the driver.
void tst_SqlCipherDriver::roundTrip_data()
{
    QTest::addColumn<bool>("named");
    QTest::addColumn<QVariant>("bound");
    QTest::addColumn<QString>("storedType");
    QTest::addColumn<QVariant>("readBack");

    // The 250 ms part is dropped on the way in: the expected text "2024-03-05T07:08:09" has no
    // milliseconds.
    const QDateTime local(QDate(2024, 3, 5), QTime(7, 8, 9, 250));
    // The explicit length 12 keeps the leading zero byte; built from the char pointer alone, the
    // array would end at that first \0.
    const QByteArray bytes("\x00\x01\xfe\xff payload", 12);
    struct Row
    {
        const char *name;
        QVariant bound;
        const char *storedType;
        QVariant readBack;
    };
    // Worked cases: -42 goes in as int and comes back as qlonglong. The unsigned 64-bit maximum
    // does not fit a signed 64-bit integer, so it is stored as the text "18446744073709551615".
    // Bools become the text "true" or "false". A null QString, null QByteArray or null date-time
    // stores NULL, while empty ones store an empty text or blob.
    const QList<Row> rows = {
        {"text", QVariant(QStringLiteral("Привет, мир ✓ 'quoted'")), "text",
         QVariant(QStringLiteral("Привет, мир ✓ 'quoted'"))},
        {"empty text", QVariant(QStringLiteral("")), "text", QVariant(QStringLiteral(""))},
        {"null text", QVariant(QString()), "null", QVariant()},
        {"invalid", QVariant(), "null", QVariant()},
        {"typed null int", QVariant(QMetaType::fromType<int>()), "null", QVariant()},
        {"int", QVariant(-42), "integer", QVariant(qlonglong(-42))},
        {"int64 max", QVariant(std::numeric_limits<qlonglong>::max()), "integer",
         QVariant(std::numeric_limits<qlonglong>::max())},
        {"int64 min", QVariant(std::numeric_limits<qlonglong>::min()), "integer",
         QVariant(std::numeric_limits<qlonglong>::min())},
        {"uint64 big", QVariant(std::numeric_limits<qulonglong>::max()), "text",
         QVariant(QStringLiteral("18446744073709551615"))},
        {"double", QVariant(1234567.890123), "real", QVariant(1234567.890123)},
        {"negative double", QVariant(-0.5), "real", QVariant(-0.5)},
        {"bool true", QVariant(true), "text", QVariant(QStringLiteral("true"))},
        {"bool false", QVariant(false), "text", QVariant(QStringLiteral("false"))},
        {"blob", QVariant(bytes), "blob", QVariant(bytes)},
        {"empty blob", QVariant(QByteArray("")), "blob", QVariant(QByteArray(""))},
        {"null blob", QVariant(QByteArray()), "null", QVariant()},
        {"local date-time", QVariant(local), "text", QVariant(QStringLiteral("2024-03-05T07:08:09"))},
        {"null date-time", QVariant(QDateTime()), "null", QVariant()},
        {"date", QVariant(QDate(2023, 12, 31)), "text", QVariant(QStringLiteral("2023-12-31"))},
        {"time", QVariant(QTime(23, 5, 1)), "text", QVariant(QStringLiteral("23:05:01"))},
    };
    for (const bool named : {true, false}) {
        for (const Row &row : rows) {
            // The data tag combines binding style and row name, e.g. "positional uint64 big", so
            // every tag is unique across the 2 × N rows.
            QTest::addRow("%s %s", named ? "named" : "positional", row.name)
                << named << row.bound << QString::fromLatin1(row.storedType) << row.readBack;
        }
    }
}

void tst_SqlCipherDriver::roundTrip()
{
    QFETCH(bool, named);
    QFETCH(QVariant, bound);
    QFETCH(QString, storedType);
    QFETCH(QVariant, readBack);

    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    // Values is bracket-quoted because VALUES is an SQL keyword. [V] has no declared type, so
    // SQLite gives it no type affinity and keeps whatever storage class the driver binds.
    QVERIFY2(query.exec(QStringLiteral("CREATE TABLE [Values] ([ID] INTEGER PRIMARY KEY, [Tag] TEXT, [V])")),
             qPrintable(query.lastError().text()));

    QVERIFY(query.prepare(named ? QStringLiteral("INSERT INTO [Values] ([Tag], [V]) VALUES (:tag, :v)")
                                : QStringLiteral("INSERT INTO [Values] ([Tag], [V]) VALUES (?, ?)")));
    if (named) {
        // Bound in another order than they stand in the text.
        query.bindValue(QStringLiteral(":v"), bound);
        query.bindValue(QStringLiteral(":tag"), QStringLiteral("row"));
    } else {
        query.addBindValue(QStringLiteral("row"));
        query.addBindValue(bound);
    }
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    // Exactly one row inserted; this also guards against the exec silently doing nothing.
    QCOMPARE(query.numRowsAffected(), 1);

    QVERIFY(query.exec(QStringLiteral("SELECT typeof([V]), [V] FROM [Values] WHERE [Tag] = 'row'")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), storedType);
    const QVariant value = query.value(1);
    // An invalid readBack marks the NULL cases. Otherwise the metatype is compared as well as the
    // value, so an int where qlonglong is expected fails even though the two compare equal.
    if (!readBack.isValid()) {
        QVERIFY(query.isNull(1));
        QVERIFY(value.isNull());
    } else {
        QVERIFY(!query.isNull(1));
        QCOMPARE(value.metaType(), readBack.metaType());
        QCOMPARE(value, readBack);
    }
    // Exactly one row exists, so a second next() must fail.
    QVERIFY(!query.next());
}

// A plain widening of 0.1f to double gives 0.10000000149011612. The expected CAST text "0.1"
// therefore needs the stored REAL to be the double nearest the float's shortest decimal form.
void tst_SqlCipherDriver::floatsKeepTheirDecimalValue_data()
{
    QTest::addColumn<float>("amount");
    QTest::addColumn<QString>("asText");
    QTest::newRow("0.1") << 0.1f << QStringLiteral("0.1");
    QTest::newRow("123.45") << 123.45f << QStringLiteral("123.45");
    QTest::newRow("-99999.99") << -99999.99f << QStringLiteral("-99999.99");
    // SQLite's CAST of a REAL with no fraction to TEXT keeps the ".0", hence "500.0".
    QTest::newRow("integral") << 500.0f << QStringLiteral("500.0");
    // One of the rare floats whose shortest decimal rounds to a neighbour
    // once widened: it must still read back as itself.
    QTest::newRow("rounding boundary") << 7.038531e-26f << QString();
}

void tst_SqlCipherDriver::floatsKeepTheirDecimalValue()
{
    QFETCH(float, amount);
    QFETCH(QString, asText);
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE [Sums] ([Amount] FLOAT NOT NULL)")));
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO [Sums] ([Amount]) VALUES (:amount)")));
    query.bindValue(QStringLiteral(":amount"), amount);
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    QVERIFY(query.exec(QStringLiteral("SELECT [Amount], CAST([Amount] AS TEXT) FROM [Sums]")));
    QVERIFY(query.next());
    // Read back as double, because a FLOAT column gives REAL values; comparing after toFloat then
    // checks that the trip ends on the same float.
    QCOMPARE(query.value(0).metaType(), QMetaType::fromType<double>());
    QCOMPARE(query.value(0).toFloat(), amount);
    // An empty asText, as in the boundary row, means only the value comparison is made.
    if (!asText.isEmpty())
        QCOMPARE(query.value(1).toString(), asText);
}

void tst_SqlCipherDriver::namedBindingDetails()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (a INTEGER, b TEXT, c INTEGER)")));

    // One name used twice in the text is bound once.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (a, b, c) VALUES (:n, :text, :n)")));
    // Both occurrences of :n receive this one value, which the SELECT below confirms with a = c =
    // 7.
    query.bindValue(QStringLiteral(":n"), 7);
    // Colons and quotes inside a bound value are plain data and must not be taken as placeholders.
    query.bindValue(QStringLiteral(":text"), QStringLiteral("x:y ':notaname'"));
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));

    // Named placeholders bound by position, in the order they stand in the text.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (a, b, c) VALUES (:first, :second, :third)")));
    // Indexes follow the order in which the names first appear in the text: 0 is :first, 1 is
    // :second, 2 is :third.
    query.bindValue(0, 1);
    query.bindValue(1, QStringLiteral("by position"));
    query.bindValue(2, 3);
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));

    // A placeholder name inside a literal is text, not a placeholder.
    QVERIFY(query.prepare(QStringLiteral("SELECT a, b, c FROM t WHERE b <> ':text' AND a = :a ORDER BY a")));
    query.bindValue(QStringLiteral(":a"), 7);
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 7);
    QCOMPARE(query.value(1).toString(), QStringLiteral("x:y ':notaname'"));
    QCOMPARE(query.value(2).toInt(), 7);
    QVERIFY(!query.next());

    // Re-executing a prepared statement with new values.
    query.bindValue(QStringLiteral(":a"), 1);
    QVERIFY(query.exec());
    QVERIFY(query.next());
    QCOMPARE(query.value(1).toString(), QStringLiteral("by position"));
    QCOMPARE(query.value(2).toInt(), 3);

    // Batch execution through Qt's emulation.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (a, b) VALUES (?, ?)")));
    // One list per placeholder, and row i takes element i of each list, giving three inserts. The
    // QVariant() in the second list makes b NULL for the row with a = 12.
    query.addBindValue(QVariantList{10, 11, 12});
    query.addBindValue(QVariantList{QStringLiteral("x"), QStringLiteral("y"), QVariant()});
    QVERIFY2(query.execBatch(), qPrintable(query.lastError().text()));
    QVERIFY(query.exec(QStringLiteral("SELECT COUNT(*), SUM(a), COUNT(b) FROM t WHERE a >= 10")));
    QVERIFY(query.next());
    // COUNT(*) is 3, SUM(a) is 10 + 11 + 12 = 33, and COUNT(b) is 2 because the NULL is not
    // counted.
    QCOMPARE(query.value(0).toInt(), 3);
    QCOMPARE(query.value(1).toInt(), 33);
    QCOMPARE(query.value(2).toInt(), 2);
}

// A statement executed many times takes each execution's values; preparing
// another statement on the same query binds by that statement's names; a
// value slot added after the first execution is refused.
void tst_SqlCipherDriver::bindingsFollowEachPreparedStatement()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (a INTEGER, b TEXT, c INTEGER)")));

    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (a, b, c) VALUES (:a, :b, :c)")));
    for (int row = 1; row <= 3; ++row) {
        // Bound in a different order each time than they stand in the text; each exec must use the
        // values current at that call, giving rows (1, "row 1", 100) to (3, "row 3", 300).
        query.bindValue(QStringLiteral(":c"), row * 100);
        query.bindValue(QStringLiteral(":a"), row);
        query.bindValue(QStringLiteral(":b"), QStringLiteral("row %1").arg(row));
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }
    // One name twice: three value slots, two parameters.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (a, b, c) SELECT :n, :text, :n * 100")));
    // Inserts a = 4 and c = 4 * 100 = 400, matching the pattern the final check expects.
    query.bindValue(QStringLiteral(":n"), 4);
    query.bindValue(QStringLiteral(":text"), QStringLiteral("row 4"));
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));

    // Three slots again, three parameters.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (a, b, c) VALUES (?, ?, ?)")));
    query.bindValue(0, 5);
    query.bindValue(1, QStringLiteral("row 5"));
    query.bindValue(2, 500);
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    // Index 3 adds a fourth value to a statement with three placeholders. The exec is refused, and
    // the final check proves no sixth row was written.
    query.bindValue(3, 6);
    QVERIFY(!query.exec());
    QCOMPARE(query.lastError().driverText(), QStringLiteral("Parameter count mismatch"));

    // Rows 1 to 5 in order, with b "row N" and c N × 100, and nothing more.
    QVERIFY(query.exec(QStringLiteral("SELECT a, b, c FROM t ORDER BY a")));
    for (int row = 1; row <= 5; ++row) {
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), row);
        QCOMPARE(query.value(1).toString(), QStringLiteral("row %1").arg(row));
        QCOMPARE(query.value(2).toInt(), row * 100);
    }
    QVERIFY(!query.next());
}

// names is empty in every row here, so its binding loop never runs. A row with both lists empty is
// run with a direct exec, not prepare. The first row gives three positional values to a statement
// with two named placeholders.
void tst_SqlCipherDriver::parameterMismatch_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariantList>("positional");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("named placeholder not in the statement")
        << QStringLiteral("INSERT INTO t (a, b) VALUES (:a, :b)") << QVariantList{1, 2, 3}
        << QStringList();
    QTest::newRow("too few positional values")
        << QStringLiteral("INSERT INTO t (a, b) VALUES (?, ?)") << QVariantList{1} << QStringList();
    QTest::newRow("too many positional values")
        << QStringLiteral("INSERT INTO t (a, b) VALUES (?, ?)") << QVariantList{1, 2, 3}
        << QStringList();
    QTest::newRow("plain statement run with a placeholder")
        << QStringLiteral("INSERT INTO t (a) VALUES (:a)") << QVariantList() << QStringList();
}

void tst_SqlCipherDriver::parameterMismatch()
{
    QFETCH(QString, sql);
    QFETCH(QVariantList, positional);
    QFETCH(QStringList, names);
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (a, b)")));
    bool executed = false;
    // With no values at all, the statement goes straight to exec, as in the row where a
    // placeholder appears in text run without preparing.
    if (positional.isEmpty() && names.isEmpty()) {
        executed = query.exec(sql);
    } else {
        QVERIFY(query.prepare(sql));
        for (const QVariant &value : positional)
            query.addBindValue(value);
        for (const QString &name : names)
            query.bindValue(name, 1);
        executed = query.exec();
    }
    QVERIFY(!executed);
    QCOMPARE(query.lastError().driverText(), QStringLiteral("Parameter count mismatch"));
    // The failed exec must not have written anything: the table is still empty.
    QVERIFY(query.exec(QStringLiteral("SELECT COUNT(*) FROM t")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 0);
}

void tst_SqlCipherDriver::nullsCarryColumnType()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (i INTEGER, f FLOAT, s TEXT, d DATETIME, b BLOB, x BOOL)")));
    // DEFAULT VALUES with no defaults declared makes every column NULL.
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t DEFAULT VALUES")));
    QVERIFY(query.exec(QStringLiteral("SELECT i, f, s, d, b, x FROM t")));
    QVERIFY(query.next());
    // Types follow the declared column types even for NULL: INTEGER is qlonglong, FLOAT is double,
    // TEXT and DATETIME are both QString (not QDateTime), BLOB is QByteArray, and BOOL is bool.
    const QList<QMetaType> expected = {QMetaType::fromType<qlonglong>(), QMetaType::fromType<double>(),
                                       QMetaType::fromType<QString>(), QMetaType::fromType<QString>(),
                                       QMetaType::fromType<QByteArray>(), QMetaType::fromType<bool>()};
    for (int column = 0; column < expected.size(); ++column) {
        QVERIFY(query.isNull(column));
        QVERIFY(query.value(column).isNull());
        QCOMPARE(query.value(column).metaType(), expected.at(column));
    }
    // What the program's readers do with a NULL.
    QCOMPARE(query.value(0).toInt(), 0);
    QCOMPARE(query.value(2).toString(), QString());
    QVERIFY(!query.value(3).toDateTime().isValid());
}

void tst_SqlCipherDriver::precisionPolicy_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<QVariant>("integer");
    QTest::addColumn<QVariant>("real");
    // 9007199254740993 is 2^53 + 1; through a double it would become 2^53, so only a true 64-bit
    // integer read matches.
    const qlonglong big = Q_INT64_C(9007199254740993); // not exact as a double
    // -1 means no policy is set, which must behave like LowPrecisionDouble and HighPrecision:
    // qlonglong for the integer and double for the real.
    QTest::newRow("default") << -1 << QVariant(big) << QVariant(2.75);
    QTest::newRow("LowPrecisionDouble") << int(QSql::LowPrecisionDouble) << QVariant(big) << QVariant(2.75);
    QTest::newRow("HighPrecision") << int(QSql::HighPrecision) << QVariant(big) << QVariant(2.75);
    // With LowPrecisionInt64, 2.75 is read as qlonglong 2, truncated, not rounded to 3.
    QTest::newRow("LowPrecisionInt64") << int(QSql::LowPrecisionInt64) << QVariant(big) << QVariant(qlonglong(2));
    // LowPrecisionInt32 expects the integer as int, equal to what int(big) gives: the low 32 bits
    // of 2^53 + 1, which is 1. 2.75 becomes int 2.
    QTest::newRow("LowPrecisionInt32") << int(QSql::LowPrecisionInt32) << QVariant(int(big)) << QVariant(2);
}

void tst_SqlCipherDriver::precisionPolicy()
{
    QFETCH(int, policy);
    QFETCH(QVariant, integer);
    QFETCH(QVariant, real);
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    // The policy is set on the query before exec, because it governs how values of that execution
    // are converted.
    if (policy >= 0)
        query.setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy(policy));
    // A SELECT of bare literals needs no table and yields one INTEGER and one REAL value.
    QVERIFY(query.exec(QStringLiteral("SELECT 9007199254740993, 2.75")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).metaType(), integer.metaType());
    QCOMPARE(query.value(0), integer);
    QCOMPARE(query.value(1).metaType(), real.metaType());
    QCOMPARE(query.value(1), real);
}

void tst_SqlCipherDriver::recordAndSchema()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral(
        "CREATE TABLE \"Providers\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
        "\"Name\" TEXT NOT NULL, \"MinAmount\" FLOAT NOT NULL, \"Deleted\" BOOL NOT NULL DEFAULT 0)")));
    QVERIFY(query.exec(QStringLiteral("CREATE VIEW [Names] AS SELECT [Name] FROM [Providers]")));
    // 'false' is stored as text in the BOOL column; only the schema record below is checked for
    // this column.
    QVERIFY(query.exec(QStringLiteral("INSERT INTO [Providers] ([Name], [MinAmount], [Deleted]) VALUES ('a', 1.5, 'false')")));

    // The record must carry the aliases Min and N, not the source names. The aggregate makes this
    // a one-row result.
    QVERIFY(query.exec(QStringLiteral("SELECT [ID], [Name], [MinAmount] AS [Min], COUNT(*) AS [N] FROM [Providers]")));
    const QSqlRecord record = query.record();
    QCOMPARE(record.count(), 4);
    QCOMPARE(record.fieldName(0), QStringLiteral("ID"));
    QCOMPARE(record.fieldName(1), QStringLiteral("Name"));
    QCOMPARE(record.fieldName(2), QStringLiteral("Min"));
    QCOMPARE(record.fieldName(3), QStringLiteral("N"));
    // COUNT(*) has no declared type, yet is expected as qlonglong, and the FLOAT column as double.
    QCOMPARE(record.field(0).metaType(), QMetaType::fromType<qlonglong>());
    QCOMPARE(record.field(1).metaType(), QMetaType::fromType<QString>());
    QCOMPARE(record.field(2).metaType(), QMetaType::fromType<double>());
    QCOMPARE(record.field(3).metaType(), QMetaType::fromType<qlonglong>());
    // tableName names the source table of a real column, even though the query used bracket
    // quoting.
    QCOMPARE(record.field(1).tableName(), QStringLiteral("Providers"));
    QCOMPARE(record.indexOf(QStringLiteral("Min")), 2);
    QVERIFY(query.next());
    QCOMPARE(query.value(QStringLiteral("Name")).toString(), QStringLiteral("a"));

    const QStringList tables = connection.db().tables();
    QVERIFY(tables.contains(QStringLiteral("Providers")));
    // sqlite_sequence exists because of AUTOINCREMENT. The default user-table list must leave it
    // out, while SystemTables includes it, and views are listed only under QSql::Views.
    QVERIFY(!tables.contains(QStringLiteral("sqlite_sequence")));
    QCOMPARE(connection.db().tables(QSql::Views), QStringList{QStringLiteral("Names")});
    QVERIFY(connection.db().tables(QSql::SystemTables).contains(QStringLiteral("sqlite_sequence")));

    // The record here comes from the schema, not from a query: BOOL maps to bool, and NOT NULL
    // makes Name Required.
    const QSqlRecord table = connection.db().record(QStringLiteral("Providers"));
    QCOMPARE(table.count(), 4);
    QCOMPARE(table.fieldName(3), QStringLiteral("Deleted"));
    QCOMPARE(table.field(3).metaType(), QMetaType::fromType<bool>());
    QCOMPARE(table.field(1).requiredStatus(), QSqlField::Required);
    const QSqlIndex key = connection.db().primaryIndex(QStringLiteral("Providers"));
    QCOMPARE(key.count(), 1);
    QCOMPARE(key.fieldName(0), QStringLiteral("ID"));
}

void tst_SqlCipherDriver::scrollableIteration()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER)")));
    // The transaction wraps the ten inserts of 0, 10, …, 90 into one commit.
    QVERIFY(connection.db().transaction());
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (n) VALUES (:n)")));
    for (int n = 0; n < 10; ++n) {
        query.bindValue(QStringLiteral(":n"), n * 10);
        QVERIFY(query.exec());
    }
    QVERIFY(connection.db().commit());

    QSqlQuery rows(connection.db());
    // Queries are scrollable by default, so seeking backwards is allowed here.
    QVERIFY(!rows.isForwardOnly());
    QVERIFY(rows.exec(QStringLiteral("SELECT n FROM t ORDER BY n")));
    // -1 because the driver reports no QuerySize feature; the row count is unknown until the rows
    // are read.
    QCOMPARE(rows.size(), -1);
    QCOMPARE(rows.at(), int(QSql::BeforeFirstRow));
    QVERIFY(rows.seek(5));
    QCOMPARE(rows.value(0).toInt(), 50);
    QVERIFY(rows.previous());
    QCOMPARE(rows.value(0).toInt(), 40);
    QVERIFY(rows.first());
    QCOMPARE(rows.value(0).toInt(), 0);
    QVERIFY(rows.last());
    QCOMPARE(rows.at(), 9);
    QCOMPARE(rows.value(0).toInt(), 90);
    QVERIFY(!rows.next());
    QCOMPARE(rows.at(), int(QSql::AfterLastRow));
    // From row 2, a relative seek of 3 lands on row 5, the value 50.
    QVERIFY(rows.seek(2));
    QVERIFY(rows.seek(3, true));
    QCOMPARE(rows.at(), 5);
    QCOMPARE(rows.value(0).toInt(), 50);
    // Rows are 0 to 9, so 10 lies past the end.
    QVERIFY(!rows.seek(10));

    int expected = 0;
    // exec() with no argument reruns the last statement and puts the query back before the first
    // row; ten steps of 10 leave expected at 100.
    QVERIFY(rows.exec());
    while (rows.next()) {
        QCOMPARE(rows.value(0).toInt(), expected);
        expected += 10;
    }
    QCOMPARE(expected, 100);
}

void tst_SqlCipherDriver::forwardOnlyIteration()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER, s TEXT)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')")));

    QSqlQuery rows(connection.db());
    rows.setForwardOnly(true);
    QVERIFY(rows.exec(QStringLiteral("SELECT n, s FROM t ORDER BY n")));
    QStringList seen;
    while (rows.next())
        seen << QStringLiteral("%1%2").arg(rows.value(0).toInt()).arg(rows.value(1).toString());
    QCOMPARE(seen, (QStringList{QStringLiteral("1a"), QStringLiteral("2b"), QStringLiteral("3c"),
                                QStringLiteral("4d")}));

    // After a rerun, a forward seek to index 2 is allowed; first() would go back and is refused
    // with Qt's "forward only" warning, which is marked as expected.
    QVERIFY(rows.exec());
    QVERIFY(rows.seek(2));
    QCOMPARE(rows.value(0).toInt(), 3);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("forward only")));
    QVERIFY(!rows.first());

    QVERIFY(rows.exec());
    // last() only moves forward, so a forward-only query accepts it.
    QVERIFY(rows.last());
    QCOMPARE(rows.value(1).toString(), QStringLiteral("d"));
}

void tst_SqlCipherDriver::emptyResult()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER, s TEXT)")));
    QVERIFY(query.exec(QStringLiteral("SELECT n, s FROM t")));
    QVERIFY(query.isActive());
    QVERIFY(query.isSelect());
    // Column metadata is there even though no row came back.
    QCOMPARE(query.record().count(), 2);
    QVERIFY(!query.next());
    QVERIFY(!query.first());
    QVERIFY(!query.last());
    // Running out of rows is not an error.
    QVERIFY(!query.lastError().isValid());
}

void tst_SqlCipherDriver::finishReleasesStatement()
{
    // A half-read SELECT holds a read lock; finish() must let another
    // connection write again.
    const QString path = freshPath();
    Connection reader;
    QVERIFY(reader.openKeyed(path));
    QSqlQuery query(reader.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (1), (2), (3)")));
    QVERIFY(query.exec(QStringLiteral("SELECT n FROM t")));
    // The statement is stepped once and left unfinished, so it still holds its read lock on the
    // file.
    QVERIFY(query.next());

    Connection writer;
    // A busy timeout of 0 makes the blocked write fail at once with "locked" instead of waiting;
    // the option uses the name of Qt's own SQLite driver.
    writer.db().setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    QVERIFY(writer.openKeyed(path));
    QSqlQuery write(writer.db());
    QVERIFY(!write.exec(QStringLiteral("INSERT INTO t VALUES (4)")));
    QVERIFY2(write.lastError().databaseText().contains(QLatin1String("locked")),
             qPrintable(write.lastError().text()));

    // finish() resets the reading statement and lets go of its lock; the same write query then
    // succeeds on a retry.
    query.finish();
    QVERIFY2(write.exec(QStringLiteral("INSERT INTO t VALUES (4)")), qPrintable(write.lastError().text()));
}

// The quote tests keyStatement's doubling; the non-Latin key tests that the key is not tied to
// Latin-1.
void tst_SqlCipherDriver::newFileIsEncrypted_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("letters") << QStringLiteral("abcdefg");
    QTest::newRow("with a quote") << QStringLiteral("it's a key");
    QTest::newRow("non-latin") << QStringLiteral("ключ-ω");
}

void tst_SqlCipherDriver::newFileIsEncrypted()
{
    QFETCH(QString, key);
    const QString path = freshPath();
    {
        Connection connection;
        QVERIFY(connection.openKeyed(path, key));
        QSqlQuery query(connection.db());
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (v TEXT)")));
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO t (v) VALUES (:v)")));
        query.bindValue(QStringLiteral(":v"), QStringLiteral("secret-marker-12345"));
        QVERIFY(query.exec());
    }
    const QByteArray bytes = readFile(path);
    // At least 1024 bytes proves something was written. The plain SQLite header, the inserted
    // value and the schema text must all be absent from the raw bytes.
    QVERIFY(bytes.size() >= 1024);
    QVERIFY(!bytes.startsWith("SQLite format 3"));
    QVERIFY(!bytes.contains("secret-marker-12345"));
    QVERIFY(!bytes.contains("CREATE TABLE"));

    // The same key reopens it through the driver.
    {
        Connection connection;
        QVERIFY(connection.openKeyed(path, key));
        QSqlQuery query(connection.db());
        QVERIFY2(query.exec(QStringLiteral("SELECT v FROM t")), qPrintable(query.lastError().text()));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("secret-marker-12345"));
    }

    // The driver checks above have already run when the tool is missing; only the cross-check with
    // the tool is skipped.
    const QString cli = QStandardPaths::findExecutable(QStringLiteral("sqlcipher"));
    if (cli.isEmpty())
        QSKIP("the sqlcipher command-line tool is not installed");
    // Without a key the tool cannot read the file: it reports "not a database", exits non-zero and
    // prints no data.
    const CliRun withoutKey = runCli(cli, path, QStringLiteral("SELECT v FROM t;\n"));
    QVERIFY(!withoutKey.out.contains(QLatin1String("secret-marker-12345")));
    QVERIFY2(withoutKey.err.contains(QLatin1String("not a database")), qPrintable(withoutKey.err));
    QVERIFY(withoutKey.exitCode != 0);

    // Keyed with the same statement the driver used, the tool must derive the same key and read
    // the value.
    const CliRun withKey = runCli(cli, path, keyStatement(key) + QStringLiteral("\nSELECT v FROM t;\n"));
    QCOMPARE(withKey.exitCode, 0);
    QVERIFY2(withKey.out.contains(QLatin1String("secret-marker-12345")), qPrintable(withKey.err));
    // Reading with the tool, keyed or not, must leave the file byte-for-byte unchanged.
    QVERIFY(readFile(path) == bytes);
}

// The key worked out apart from a pass phrase for a file is the one SQLCipher
// works out itself: keyed with it raw, a connection reads the file; the key
// of another pass phrase, or of another file (its own salt), reads nothing;
// a file that cannot be read, or no pass phrase, gives none.
void tst_SqlCipherDriver::derivedKeyOpensItsFileOnly()
{
    if (plainSqliteMode())
        QSKIP("the plain SQLite library opens nothing");
    const QString path = freshPath();
    const QString other = freshPath(QStringLiteral("other.db"));
    // Both files get the same pass phrase, but each has its own salt, so their derived keys
    // differ.
    for (const QString& file : {path, other}) {
        Connection connection;
        QVERIFY(connection.openKeyed(file, QStringLiteral("pass phrase's")));
        QSqlQuery query(connection.db());
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (v TEXT)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES ('kept')")));
    }
    const QString derived = SqlCipherKey::DeriveForFile(path, QStringLiteral("pass phrase's"));
    QVERIFY(QRegularExpression(QStringLiteral("^x'[0-9A-F]{64}'$")).match(derived).hasMatch());
    // The Connection lives inside the lambda, so every attempt closes its connection before the
    // next one.
    const auto reads = [](const QString& file, const QString& key) {
        Connection connection;
        if (!connection.openKeyed(file, key))
            return false;
        QSqlQuery query(connection.db());
        return query.exec(QStringLiteral("SELECT v FROM t")) && query.next()
               && query.value(0).toString() == QLatin1String("kept");
    };
    QVERIFY(reads(path, derived));
    QVERIFY(!reads(path, SqlCipherKey::DeriveForFile(path, QStringLiteral("another phrase"))));
    // The key derived for path fails on other, because other's salt differs.
    QVERIFY(!reads(other, derived));
    QVERIFY(reads(other, SqlCipherKey::DeriveForFile(other, QStringLiteral("pass phrase's"))));
    // No readable file means no salt, so no key is derived; an empty pass phrase also gives an
    // empty result.
    QVERIFY(SqlCipherKey::DeriveForFile(freshPath(QStringLiteral("missing.db")), QStringLiteral("x")).isEmpty());
    QVERIFY(SqlCipherKey::DeriveForFile(path, QString()).isEmpty());
}

void tst_SqlCipherDriver::wrongKeyFailsAndKeepsFile()
{
    const QString path = freshPath();
    {
        Connection connection;
        QVERIFY(connection.openKeyed(path, QStringLiteral("rightkey")));
        QSqlQuery query(connection.db());
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (v TEXT)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES ('kept')")));
        // Sets a user version so the wrong-key run below has a stored value to read and overwrite.
        QVERIFY(query.exec(QStringLiteral("PRAGMA user_version = 1;")));
    }
    // Snapshot used to prove the wrong-key attempts wrote nothing.
    const QByteArray before = readFile(path);
    QVERIFY(!before.isEmpty());

    {
        Connection connection;
        QVERIFY(connection.open(path));
        QSqlQuery query(connection.db());
        // The key statement itself runs; the wrong key shows on the next one.
        QVERIFY(query.exec(keyStatement(QStringLiteral("wrongkey"))));

        const QStringList statements = {
            QStringLiteral("PRAGMA user_version;"),
            QStringLiteral("SELECT v FROM t"),
            QStringLiteral("ALTER TABLE [t] ADD COLUMN [MaxTax] INTEGER NOT NULL DEFAULT 0;"),
            QStringLiteral("PRAGMA user_version = 1;"),
            QStringLiteral("CREATE TABLE other (x)"),
        };
        for (const QString &sql : statements) {
            QVERIFY2(!query.exec(sql), qPrintable(sql));
            const QSqlError error = query.lastError();
            // SQLCipher's SQLite reports this as "file is encrypted or is not a database".
            QVERIFY2(error.databaseText().contains(QLatin1String("is not a database")),
                     qPrintable(error.text()));
            QVERIFY(error.text().contains(QLatin1String("is not a database")));
        }
        // The same through prepare() and exec(), the way the store runs its queries.
        QVERIFY(!query.prepare(QStringLiteral("INSERT INTO t (v) VALUES (:v)")));
        query.bindValue(QStringLiteral(":v"), QStringLiteral("lost"));
        QVERIFY(!query.exec());
        QVERIFY2(query.lastError().text().contains(QLatin1String("is not a database")),
                 qPrintable(query.lastError().text()));
        QCOMPARE(query.lastError().driverText(), QStringLiteral("Unable to execute statement"));
    }
    QVERIFY(readFile(path) == before);
    // No rollback journal is left beside the file, so no write was ever started.
    QVERIFY(!QFileInfo::exists(path + QStringLiteral("-journal")));

    Connection connection;
    // The right key still works after the failed attempts, and the original row is intact.
    QVERIFY(connection.openKeyed(path, QStringLiteral("rightkey")));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("SELECT v FROM t")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("kept"));
}

void tst_SqlCipherDriver::transactions_data()
{
    QTest::addColumn<bool>("commit");
    QTest::addColumn<int>("rowsAfter");
    // commit keeps rows 1, 2 and 3; rollback leaves only row 1, inserted before the transaction
    // began.
    QTest::newRow("commit") << true << 3;
    QTest::newRow("rollback") << false << 1;
}

void tst_SqlCipherDriver::transactions()
{
    QFETCH(bool, commit);
    QFETCH(int, rowsAfter);
    const QString path = freshPath();
    Connection connection;
    QVERIFY(connection.openKeyed(path));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (1)")));

    QVERIFY(connection.db().transaction());
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (2)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (3)")));
    QVERIFY(commit ? connection.db().commit() : connection.db().rollback());

    // Seen the same from a second connection on the file.
    Connection other;
    // A separate connection reads the file itself, so a commit that only showed inside the first
    // connection would be caught.
    QVERIFY(other.openKeyed(path));
    QSqlQuery count(other.db());
    QVERIFY(count.exec(QStringLiteral("SELECT COUNT(*) FROM t")));
    QVERIFY(count.next());
    QCOMPARE(count.value(0).toInt(), rowsAfter);
}

void tst_SqlCipherDriver::transactionErrors()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    // Commit with no open transaction must fail as a TransactionError carrying SQLite's own
    // reason.
    QVERIFY(!connection.db().commit());
    QSqlError error = connection.db().lastError();
    QCOMPARE(error.type(), QSqlError::TransactionError);
    QCOMPARE(error.driverText(), QStringLiteral("Unable to commit transaction"));
    QVERIFY(error.databaseText().contains(QLatin1String("no transaction is active")));
    // The full text is the database text, a space, then the driver text; errorTextFormat checks
    // the same layout.
    QCOMPARE(error.text(), error.databaseText() + QLatin1Char(' ') + error.driverText());

    QVERIFY(!connection.db().rollback());
    QCOMPARE(connection.db().lastError().driverText(), QStringLiteral("Unable to roll back transaction"));

    QVERIFY(connection.db().transaction());
    // A second begin inside an open transaction fails. The rollback after it ends the first one,
    // so the connection closes without an open transaction.
    QVERIFY(!connection.db().transaction());
    error = connection.db().lastError();
    QCOMPARE(error.driverText(), QStringLiteral("Unable to begin transaction"));
    QVERIFY(error.databaseText().contains(QLatin1String("within a transaction")));
    QVERIFY(connection.db().rollback());

    // A transaction on a file keyed wrongly fails as it begins (it takes the
    // write lock at once, reading the file), with the reason.
    const QString path = freshPath(QStringLiteral("other.db"));
    {
        // The scope closes the writer before the wrongly keyed connection opens.
        Connection writer;
        QVERIFY(writer.openKeyed(path, QStringLiteral("one")));
        QSqlQuery query(writer.db());
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n)")));
    }
    Connection wrong;
    QVERIFY(wrong.openKeyed(path, QStringLiteral("two")));
    QVERIFY(!wrong.db().transaction());
    QVERIFY2(wrong.db().lastError().text().contains(QLatin1String("is not a database")),
             qPrintable(wrong.db().lastError().text()));
    QSqlQuery query(wrong.db());
    QVERIFY(!query.exec(QStringLiteral("INSERT INTO t VALUES (1)")));
    QVERIFY(query.lastError().text().contains(QLatin1String("is not a database")));
}

void tst_SqlCipherDriver::errorTextFormat_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("databaseText");
    QTest::newRow("syntax") << QStringLiteral("SELEC 1") << QStringLiteral("near \"SELEC\": syntax error");
    // Setup inserts ('news', 1), so a second 'news' breaks the UNIQUE rule, and leaving out
    // Version breaks NOT NULL.
    QTest::newRow("missing table") << QStringLiteral("SELECT * FROM [Nowhere]")
                                   << QStringLiteral("no such table: Nowhere");
    QTest::newRow("unique constraint") << QStringLiteral("INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('news', 2)")
                                       << QStringLiteral("UNIQUE constraint failed: DictionaryVersions.Name");
    QTest::newRow("not null") << QStringLiteral("INSERT INTO [DictionaryVersions] ([Name]) VALUES ('margin')")
                              << QStringLiteral("NOT NULL constraint failed: DictionaryVersions.Version");
}

void tst_SqlCipherDriver::errorTextFormat()
{
    QFETCH(QString, sql);
    QFETCH(QString, databaseText);
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE \"DictionaryVersions\" (\"ID\" INTEGER PRIMARY KEY "
                                      "AUTOINCREMENT NOT NULL UNIQUE, \"Name\" TEXT NOT NULL UNIQUE, "
                                      "\"Version\" INTEGER NOT NULL)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('news', 1)")));

    // Plain execution.
    QVERIFY(!query.exec(sql));
    QSqlError error = query.lastError();
    QCOMPARE(error.databaseText(), databaseText);
    QVERIFY(!error.driverText().isEmpty());
    QCOMPARE(error.text(), error.databaseText() + QLatin1Char(' ') + error.driverText());
    QCOMPARE(error.type(), QSqlError::StatementError);
    // A native error code must be present alongside the texts.
    QVERIFY(!error.nativeErrorCode().isEmpty());

    // Prepared, whatever preparing said, executing reports the database's reason.
    query.prepare(sql);
    QVERIFY(!query.exec());
    error = query.lastError();
    QCOMPARE(error.databaseText(), databaseText);
    QCOMPARE(error.driverText(), QStringLiteral("Unable to execute statement"));
    QCOMPARE(error.text(), databaseText + QStringLiteral(" Unable to execute statement"));

    // The row that was there is unchanged.
    QVERIFY(query.exec(QStringLiteral("SELECT [Name], [Version] FROM [DictionaryVersions]")));
    QVERIFY(query.next());
    QCOMPARE(query.value(1).toInt(), 1);
    QVERIFY(!query.next());
}

void tst_SqlCipherDriver::multipleStatementsRefused()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    // Two statements in one call are refused as a whole; neither table is created, as the next
    // check confirms.
    QVERIFY(!query.exec(QStringLiteral("CREATE TABLE a (x); CREATE TABLE b (y);")));
    QCOMPARE(query.lastError().driverText(), QStringLiteral("Unable to execute multiple statements at a time"));
    QVERIFY(connection.db().tables().isEmpty());

    // Trailing ';', white space and comments are fine, before and after.
    QVERIFY2(query.exec(QStringLiteral("\r\n  -- schema\r\nCREATE TABLE a (x);\r\n/* end */ ;\n")),
             qPrintable(query.lastError().text()));
    QVERIFY2(query.exec(QStringLiteral(";\nINSERT INTO a VALUES (1);")), qPrintable(query.lastError().text()));
    // A call that holds only a comment runs nothing and still reports success.
    QVERIFY(query.exec(QStringLiteral("-- nothing to run")));
    QCOMPARE(connection.db().tables(), QStringList{QStringLiteral("a")});
}

void tst_SqlCipherDriver::openFailure()
{
    // The parent folder does not exist, so SQLite cannot create the file.
    const QString path = m_dir->filePath(QStringLiteral("missing-folder/tavo5"));
    Connection connection;
    QVERIFY(!connection.open(path));
    const QSqlError error = connection.db().lastError();
    QCOMPARE(error.type(), QSqlError::ConnectionError);
    QCOMPARE(error.driverText(), QStringLiteral("Error opening database"));
    QCOMPARE(error.databaseText(), QStringLiteral("unable to open database file"));
    QCOMPARE(error.text(), QStringLiteral("unable to open database file Error opening database"));
    QVERIFY(!QFileInfo::exists(path));

    // A query on the failed connection reports, does not crash.
    QSqlQuery query(connection.db());
    // On the closed connection QSqlQuery emits a "database not open" warning, marked here as
    // expected, and exec returns false.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("database not open")));
    QVERIFY(!query.exec(QStringLiteral("SELECT 1")));
}

void tst_SqlCipherDriver::lastInsertId()
{
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE [Payments] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, [Code] INTEGER UNIQUE)")));
    // CREATE TABLE inserts no row, so there is no id.
    QVERIFY(!query.lastInsertId().isValid());

    QVERIFY(query.prepare(QStringLiteral("INSERT INTO [Payments] ([Code]) VALUES (:code)")));
    for (int code = 1; code <= 3; ++code) {
        query.bindValue(QStringLiteral(":code"), code * 100);
        QVERIFY(query.exec());
        // AUTOINCREMENT on an empty table gives ids 1, 2, 3 in turn.
        QCOMPARE(query.lastInsertId(), QVariant(qlonglong(code)));
    }

    // A row id chosen by the statement.
    QVERIFY(query.exec(QStringLiteral("INSERT INTO [Payments] ([ID], [Code]) VALUES (5000000000, 7)")));
    QCOMPARE(query.lastInsertId().toLongLong(), Q_INT64_C(5000000000));

    // Statements that insert nothing have no id of their own.
    QVERIFY(query.exec(QStringLiteral("UPDATE [Payments] SET [Code] = [Code] + 1 WHERE [ID] = 1")));
    QVERIFY(!query.lastInsertId().isValid());
    // Code 7 already exists, so OR IGNORE inserts nothing, and no id is reported.
    QVERIFY(query.exec(QStringLiteral("INSERT OR IGNORE INTO [Payments] ([Code]) VALUES (7)")));
    QVERIFY(!query.lastInsertId().isValid());

    // Each query keeps its own.
    QSqlQuery other(connection.db());
    QVERIFY(query.exec(QStringLiteral("INSERT INTO [Payments] ([Code]) VALUES (8)")));
    QVERIFY(other.exec(QStringLiteral("INSERT INTO [Payments] ([Code]) VALUES (9)")));
    const qlonglong first = query.lastInsertId().toLongLong();
    const qlonglong second = other.lastInsertId().toLongLong();
    // AUTOINCREMENT continues after the largest id used, 5000000000. Each query must keep the id
    // of its own insert, so other's id is exactly one higher.
    QVERIFY(first > Q_INT64_C(5000000000));
    QCOMPARE(second, first + 1);
    QVERIFY(query.exec(QStringLiteral("SELECT [ID] FROM [Payments] WHERE [Code] = 9")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toLongLong(), second);
}

void tst_SqlCipherDriver::numRowsAffected_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("expected");
    // Setup leaves four rows: n 1 to 4, with s 'x', 'x', 'x', 'w'. "insert many" copies all 4,
    // "update some" hits the 3 'x' rows, and "delete some" removes n = 1 and n = 2.
    QTest::newRow("insert one") << QStringLiteral("INSERT INTO t VALUES (10, 'z')") << 1;
    QTest::newRow("insert many") << QStringLiteral("INSERT INTO t SELECT n + 100, s FROM t") << 4;
    QTest::newRow("update some") << QStringLiteral("UPDATE t SET s = 'y' WHERE s = 'x'") << 3;
    QTest::newRow("update none") << QStringLiteral("UPDATE t SET s = 'y' WHERE n > 1000") << 0;
    QTest::newRow("delete some") << QStringLiteral("DELETE FROM t WHERE n <= 2") << 2;
    QTest::newRow("delete all") << QStringLiteral("DELETE FROM t") << 4;
    // After the rows written by the setup, not their count again.
    QTest::newRow("create table") << QStringLiteral("CREATE TABLE u (x)") << 0;
    QTest::newRow("pragma") << QStringLiteral("PRAGMA user_version = 3") << 0;
    // A SELECT changes no rows and is reported as -1, not 0.
    QTest::newRow("select") << QStringLiteral("SELECT * FROM t") << -1;
}

void tst_SqlCipherDriver::numRowsAffected()
{
    QFETCH(QString, sql);
    QFETCH(int, expected);
    Connection connection;
    QVERIFY(connection.openKeyed(freshPath()));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER, s TEXT)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (1, 'x'), (2, 'x'), (3, 'x'), (4, 'w')")));
    // Setup count checked first, so each row's expected value is known to replace it.
    QCOMPARE(query.numRowsAffected(), 4);
    QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
    QCOMPARE(query.numRowsAffected(), expected);
}

void tst_SqlCipherDriver::closeWithLiveQueries()
{
    const QString path = freshPath();
    Connection connection;
    QVERIFY(connection.openKeyed(path));
    QSqlQuery query(connection.db());
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (n INTEGER)")));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (1), (2)")));
    QSqlQuery reading(connection.db());
    QVERIFY(reading.exec(QStringLiteral("SELECT n FROM t")));
    QVERIFY(reading.next());
    QSqlQuery prepared(connection.db());
    QVERIFY(prepared.prepare(QStringLiteral("INSERT INTO t VALUES (:n)")));

    // Closing finalizes the statements first, so the file really closes.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("statements still open")));
    connection.db().close();
    QVERIFY(!connection.db().isOpen());
    // Closing ends the half-read SELECT, and a prepared statement can no longer run.
    QVERIFY(!reading.isActive());
    prepared.bindValue(QStringLiteral(":n"), 3);
    QVERIFY(!prepared.exec());
    QVERIFY(prepared.lastError().isValid());

    // After reopening and keying, the same query object works again.
    QVERIFY(connection.openKeyed(path));
    prepared.bindValue(QStringLiteral(":n"), 3);
    QVERIFY2(prepared.exec(), qPrintable(prepared.lastError().text()));
    QVERIFY(reading.exec(QStringLiteral("SELECT COUNT(*) FROM t")));
    QVERIFY(reading.next());
    // Rows 1 and 2 from setup plus the 3 just inserted; the failed exec while closed added
    // nothing.
    QCOMPARE(reading.value(0).toInt(), 3);
}

// No GUI is needed, so the test runs with a core application.
QTEST_GUILESS_MAIN(tst_SqlCipherDriver)
#include "tst_sqlcipherdriver.moc"
