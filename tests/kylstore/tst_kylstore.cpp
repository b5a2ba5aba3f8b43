// The wallet's services database through the plug-in object: creation in one
// transaction, encryption, every operation with its statement's results and
// texts, the one-transaction dictionary store and calls from pool threads.

#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrentRun>
#include <QTest>

#include <functional>
#include <memory>

#include "kylcore.h"
#include "kyldatabase.h"

namespace {

// Default key for Open, also given to the sqlcipher tool when reading the file from outside.
const char kKey[] = "abcdefg";

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The texts of the log's lines, in order.
QStringList LogTexts(const QString& path)
{
    QStringList texts;
    // Lines end in CRLF; SkipEmptyParts drops the empty piece after the last line.
    const QStringList lines = QString::fromUtf8(ReadAll(path)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (const QString& line : lines)
        texts.append(line.section(QStringLiteral(" - "), 1));
    return texts;
}

// Fully filled service where only id, group and title vary; a null title gives the default, e.g.
// MakeService(7) is titled "Услуга 7".
Service MakeService(int id, int group = 1, const QString& title = QString())
{
    Service s;
    s.ServiceID = id;
    s.Title = title.isNull() ? QStringLiteral("Услуга %1").arg(id) : title;
    s.Group = group;
    s.MinAmount = 100;
    s.MaxAmount = 1500000;
    s.RoundAmount = 1;
    s.MinTax = 10;
    s.MinTaxPercents = 0.5f;
    s.FixedTax = 0;
    s.MaxTax = 3.5f;
    s.DefaultTax = 1.25f;
    s.PayCost = 5;
    s.PayCostPercents = 0.75f;
    s.PayCostAppend = 2;
    // Tab-separated payment fields stored and read back as one text.
    s.PaymentFields = QStringLiteral("0\t1\t2\tНомер телефона\t[0-9]{10}\t\t");
    return s;
}

TaxForService MakeTax(int service, float threshold, bool type, float value)
{
    TaxForService t;
    t.ServiceID = service;
    t.Threshold = threshold;
    t.Type = type;
    t.Value = value;
    return t;
}

}  // namespace

// Test suite for the services database behind the plug-in object; each test gets a fresh temporary
// directory with a db subdirectory for the encrypted file and a log beside it.
class KylStoreSuite : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void newFileIsEncryptedAndSeeded();
    void existingFileOpensUnchanged();
    void keyWithQuoteAndWrongKey();
    void failedCreationLeavesNoFile_data();
    void failedCreationLeavesNoFile();
    void booleansAreStoredAsIntegers();
    void dictionaryVersions();
    void serviceTaxesFallBack();
    void updateServiceInsertsThenUpdatesEveryColumn();
    void serviceLookups();
    void servicesSummary();
    void taxOperations();
    void executeSqlScript_data();
    void executeSqlScript();
    void closedDatabaseTexts_data();
    void closedDatabaseTexts();
    void storeUpdateIsWhole();
    void storeUpdateFailingHalfWayChangesNothing_data();
    void storeUpdateFailingHalfWayChangesNothing();
    void incompleteServiceItemIsStored_data();
    void incompleteServiceItemIsStored();
    void callsFromPoolThread();
    void poolThreadStoreLeavesTheOwnerFree();
    void ownerThreadGoneReleasesCaller();

private:
    // Open runs Init on paths in the temporary directory; its result goes to *ok only when ok is
    // given, and the core is returned even when Init fails so tests can inspect it.
    std::unique_ptr<KylCore> Open(bool* ok = nullptr, const QString& key = QString::fromLatin1(kKey));
    QString DbPath() const { return dir->filePath(QStringLiteral("db/kyl")); }
    QString LogPath() const { return dir->filePath(QStringLiteral("kyl.log")); }
    // One value read with a connection of its own (the plug-in's is closed first).
    QVariant Scalar(KylCore* core, const QString& sql);

    std::unique_ptr<QTemporaryDir> dir;
};

void KylStoreSuite::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The database file lives in db/, made here before each test.
    QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("db")));
}

void KylStoreSuite::cleanup()
{
    // Removes the directory with the database, journal and log written in it.
    dir.reset();
}

std::unique_ptr<KylCore> KylStoreSuite::Open(bool* ok, const QString& key)
{
    auto core = std::make_unique<KylCore>();
    const bool result = core->Init(2, LogPath(), DbPath(), {QStringLiteral("127.0.0.1")}, QStringLiteral("11"),
                                   QStringLiteral("pass"), key);
    if (ok)
        *ok = result;
    return core;
}

QVariant KylStoreSuite::Scalar(KylCore* core, const QString& sql)
{
    // Queries through the connection registered under the plug-in's connection name, so it sees
    // the plug-in's tables directly.
    QSqlQuery query(QSqlDatabase::database(core->Database()->ConnectionName()));
    // A failed statement or no row gives an invalid QVariant, which reads as 0 through toInt and
    // as empty through toString.
    if (!query.exec(sql) || !query.next())
        return QVariant();
    return query.value(0);
}

// ---------------------------------------------------------------------------
// Creation and opening

void KylStoreSuite::newFileIsEncryptedAndSeeded()
{
    bool ok = false;
    auto core = Open(&ok);
    QVERIFY(ok);
    // Only the first three log lines are checked; a new file logs them in this order.
    QCOMPARE(LogTexts(LogPath()).mid(0, 3),
             QStringList({QStringLiteral("Encryption to database set: 1"),
                          QStringLiteral("Database file created successfuly. Creating structure"),
                          QStringLiteral("Database structure successfuly created")}));

    // sqlite_master rowid order follows creation, so this pins both the five table names and the
    // order the structure script makes them.
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT group_concat([name], ',') FROM (SELECT [name] FROM "
                                               "[sqlite_master] WHERE [type]='table' AND [name] NOT LIKE "
                                               "'sqlite%' ORDER BY [rowid])"))
                 .toString(),
             QStringLiteral("Services,Taxes,DictionariesVersions,Groups,GivenIds"));
    // Seeding adds two dictionaries, service with ID 1 and commission, both at version 0.
    const QList<DictionaryVersion> versions = core->GetDictionariesVersions();
    QCOMPARE(versions.size(), 2);
    QCOMPARE(versions.at(0).ID, 1);
    QCOMPARE(versions.at(0).Name, QStringLiteral("service"));
    QCOMPARE(versions.at(0).Version, 0);
    QCOMPARE(versions.at(1).Name, QStringLiteral("commission"));
    QCOMPARE(versions.at(1).Version, 0);
    // Fourteen seeded groups; the first and last are checked by name.
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT COUNT(*) FROM [Groups]")).toInt(), 14);
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT [Name] FROM [Groups] WHERE [ID]=1")).toString(),
             QStringLiteral("Сотовая связь"));
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT [Name] FROM [Groups] WHERE [ID]=14")).toString(),
             QStringLiteral("Банковские услуги"));
    // Exactly one index on Taxes whose definition mentions ServiceID.
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT COUNT(*) FROM [sqlite_master] WHERE [type]='index' "
                                               "AND [tbl_name]='Taxes' AND [sql] LIKE '%ServiceID%'"))
                 .toInt(),
             1);

    // A distinctive title to search for in the raw file.
    QVERIFY(core->AddService(MakeService(262, 1, QStringLiteral("marker-title-4711"))));
    // Closed first so the file on disk holds everything before it is read.
    core->CloseDatabase();
    const QByteArray bytes = ReadAll(DbPath());
    // A plain SQLite file starts with this header; its absence, and the marker's, show the pages
    // are encrypted.
    QVERIFY(!bytes.startsWith("SQLite format 3"));
    QVERIFY(!bytes.contains("marker-title-4711"));

    const QString cli = QStandardPaths::findExecutable(QStringLiteral("sqlcipher"));
    // The in-process checks above still count when the tool is absent.
    if (cli.isEmpty())
        QSKIP("the sqlcipher command-line tool is not installed");
    // Feeds input to the tool's stdin and returns its stdout, waiting up to 30 s.
    const auto run = [&](const QString& input) {
        QProcess process;
        process.start(cli, {DbPath()});
        process.waitForStarted();
        process.write(input.toUtf8());
        process.closeWriteChannel();
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    // Without a key the tool cannot read the table, so the title does not appear.
    QVERIFY(!run(QStringLiteral("SELECT [Title] FROM [Services];\n")).contains(QStringLiteral("marker-title-4711")));
    QVERIFY(run(QStringLiteral("PRAGMA key='%1';\nSELECT [Title] FROM [Services];\n").arg(QLatin1String(kKey)))
                .contains(QStringLiteral("marker-title-4711")));
}

void KylStoreSuite::existingFileOpensUnchanged()
{
    {
        // The inner scope destroys the first core, closing the file before its bytes are read.
        auto first = Open();
        QVERIFY(first->AddService(MakeService(1)));
    }
    const QByteArray before = ReadAll(DbPath());
    // With the old log gone, only the second open's lines are in it.
    QFile::remove(LogPath());
    bool ok = false;
    auto core = Open(&ok);
    QVERIFY(ok);
    // No creation lines: an existing file is opened, not rebuilt.
    QCOMPARE(LogTexts(LogPath()),
             QStringList({QStringLiteral("Encryption to database set: 1"), QStringLiteral("Database opened successfuly"),
                          QStringLiteral("Protocol successfuly initialized")}));
    core->CloseDatabase();
    // Byte-for-byte equal after close, so opening and initialising write nothing to the file.
    QCOMPARE(ReadAll(DbPath()), before);
}

void KylStoreSuite::keyWithQuoteAndWrongKey()
{
    // A key with single quotes and a semicolon; the file is created and reopened with it, so the
    // key must reach the database whole.
    const QString key = QStringLiteral("it's'; DROP");
    {
        bool ok = false;
        auto core = Open(&ok, key);
        QVERIFY(ok);
        QVERIFY(core->AddService(MakeService(5)));
    }
    {
        bool ok = false;
        auto core = Open(&ok, key);
        QVERIFY(ok);
        // Reading service 5 back shows the same key opened the file.
        QCOMPARE(core->GetServiceByID(5).ServiceID, 5);
    }
    const QByteArray before = ReadAll(DbPath());
    // A fresh log for the wrong-key open.
    QFile::remove(LogPath());
    bool ok = true;
    auto core = Open(&ok, QStringLiteral("wrongkey"));
    QVERIFY(!ok);
    // A wrong key leaves the database closed.
    QVERIFY(!core->Database()->IsOpen());
    QVERIFY(LogTexts(LogPath()).first().startsWith(QStringLiteral("Encryption to database set: 1")));
    QVERIFY(LogTexts(LogPath()).at(1).startsWith(QStringLiteral("Unable to open database at [%1]. Error: [").arg(DbPath())));
    // Neither the wrong key nor the earlier key's text appears in the log.
    QVERIFY(!ReadAll(LogPath()).contains("wrongkey"));
    QVERIFY(!ReadAll(LogPath()).contains("DROP"));
    core.reset();
    // The failed open leaves the file unchanged.
    QCOMPARE(ReadAll(DbPath()), before);
}

void KylStoreSuite::failedCreationLeavesNoFile_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("line");
    // Table A is created and a row inserted before the third statement fails; the last statement
    // never runs.
    QTest::addRow("statement fails half-way")
        << QByteArray("CREATE TABLE \"A\" (\"x\" INTEGER);\nINSERT INTO [A] VALUES (1);\nTHIS IS NOT SQL;\n"
                      "CREATE TABLE \"B\" (\"y\" INTEGER);")
        << QStringLiteral("Error while creating database structure. Error: [");
    // A null script writes no file, so the structure script path points at nothing.
    QTest::addRow("script missing") << QByteArray() << QStringLiteral("Unable to open database structure file, reason: ");
}

void KylStoreSuite::failedCreationLeavesNoFile()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, line);

    const QString scriptPath = dir->filePath(QStringLiteral("bad.sql"));
    // isNull rather than isEmpty: only the row built from QByteArray() skips writing.
    if (!script.isNull()) {
        QFile file(scriptPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(script);
    }
    {
        KylCore core;
        // Replaces the structure script for this core only; the later Open uses the default one.
        core.Database()->SetStructureScript(scriptPath);
        QVERIFY(!core.Init(2, LogPath(), DbPath(), {}, QStringLiteral("11"), QString(), QString::fromLatin1(kKey)));
        // The error text is accepted either as LastResult or anywhere in the log; the log is
        // printed if neither holds it.
        QVERIFY2(core.LastResult().text.startsWith(line) || LogTexts(LogPath()).join('\n').contains(line),
                 qPrintable(LogTexts(LogPath()).join('\n')));
        // The block then ends, destroying the core before the file checks.
        QVERIFY(!core.Database()->IsOpen());
    }
    // Neither the database file nor its journal remains, so a half-built structure is not left
    // behind.
    QVERIFY(!QFileInfo::exists(DbPath()));
    QVERIFY(!QFileInfo::exists(DbPath() + QStringLiteral("-journal")));

    // The next start creates it afresh.
    bool ok = false;
    auto core = Open(&ok);
    QVERIFY(ok);
    // The recreated file carries the normal seed.
    QCOMPARE(core->GetDictionariesVersions().size(), 2);
}

void KylStoreSuite::booleansAreStoredAsIntegers()
{
    auto core = Open();
    Service s = MakeService(7);
    s.CheckPayData = true;
    QVERIFY(core->AddService(s));
    QVERIFY(core->AddTaxForService(MakeTax(7, 100, true, 2)));
    // typeof gives SQLite's storage class: "integer0integer1" means Disabled is integer 0 and
    // CheckPayData integer 1.
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT typeof([Disabled]) || [Disabled] || typeof([CheckPayData]) || "
                                               "[CheckPayData] FROM [Services]"))
                 .toString(),
             QStringLiteral("integer0integer1"));
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT typeof([Type]) || [Type] FROM [Taxes]")).toString(),
             QStringLiteral("integer1"));
    QVERIFY(core->DisableService(7));
    // DisableService stores integer 1.
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT [Disabled] FROM [Services]")).toInt(), 1);
}

// ---------------------------------------------------------------------------
// Operations

void KylStoreSuite::dictionaryVersions()
{
    auto core = Open();
    // Update matches by name; the 0 id is not written, so the row keeps ID 1.
    QVERIFY(core->UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("service"), 12)));
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).Version, 12);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).ID, 1);
    // Case matters; no row: a record with an empty name.
    QVERIFY(core->GetDictionaryVersion(QStringLiteral("Service")).Name.isEmpty());
    // An update that matches no row still succeeds.
    QVERIFY(core->UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("other"), 3)));
    // Add then works for the name the update could not find.
    QVERIFY(core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("other"), 4)));
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("other")).Version, 4);
    // The name is unique.
    QVERIFY(!core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("other"), 5)));
    // A refused query names its operation in the text.
    QVERIFY(core->LastResult().text.startsWith(
        QStringLiteral("Error while performing query at [KylCore::AddDictionaryVersion]. Details: ")));
    QVERIFY(core->DeleteDictionaryVersion(QStringLiteral("other")));
    // After the delete only the two seeded dictionaries remain.
    QCOMPARE(core->GetDictionariesVersions().size(), 2);
}

void KylStoreSuite::serviceTaxesFallBack()
{
    auto core = Open();
    // No rows at all: an empty list, no line.
    QVERIFY(core->GetServiceTaxes(262).isEmpty());

    // Rows with ServiceID 0 form the default scale for any service without rows of its own.
    for (const TaxForService& t : {MakeTax(0, 500, false, 3), MakeTax(0, 0, true, 1.5f), MakeTax(0, 100, false, 2)})
        QVERIFY(core->AddTaxForService(t));
    // Inserted with thresholds 500, 0, 100 and read back sorted as 0, 100, 500.
    QList<TaxForService> scale = core->GetServiceTaxes(262);
    QCOMPARE(scale.size(), 3);
    QCOMPARE(scale.at(0).ServiceID, 0);
    QCOMPARE(scale.at(0).Threshold, 0.0f);
    QCOMPARE(scale.at(0).Type, true);
    QCOMPARE(scale.at(0).Value, 1.5f);
    QCOMPARE(scale.at(1).Threshold, 100.0f);
    QCOMPARE(scale.at(2).Threshold, 500.0f);

    // Once service 262 has rows of its own, only those come back, sorted: 10 then 1000.
    QVERIFY(core->AddTaxForService(MakeTax(262, 1000, true, 4)));
    QVERIFY(core->AddTaxForService(MakeTax(262, 10, false, 7)));
    const QList<TaxForService> own = core->GetServiceTaxes(262);
    QCOMPARE(own.size(), 2);
    QCOMPARE(own.at(0).ServiceID, 262);
    QCOMPARE(own.at(0).Threshold, 10.0f);
    QCOMPARE(own.at(0).Value, 7.0f);
    QCOMPARE(own.at(1).Threshold, 1000.0f);
    // Service 263 has no rows and still gets the three defaults.
    QCOMPARE(core->GetServiceTaxes(263).size(), 3);
}

void KylStoreSuite::updateServiceInsertsThenUpdatesEveryColumn()
{
    auto core = Open();
    const Service inserted = MakeService(262, 3, QStringLiteral("МТС"));
    // No row 262 exists yet, so UpdateService inserts it.
    QVERIFY(core->UpdateService(inserted));
    Service read = core->GetServiceByID(262);
    QCOMPARE(read.Title, QStringLiteral("МТС"));
    QCOMPARE(read.Group, 3);
    QCOMPARE(read.PaymentFields, inserted.PaymentFields);

    // Every field differs from MakeService's value, so each column's update is visible.
    Service changed;
    changed.ServiceID = 262;
    changed.Disabled = true;
    changed.Title = QStringLiteral("Билайн");
    changed.Group = 4;
    changed.HasNoCommissionGate = true;
    changed.CheckPayData = true;
    // Tabs and a newline must survive the round trip.
    changed.PaymentFields = QStringLiteral("a\tb\nc\td");
    changed.MinAmount = 1;
    changed.MaxAmount = 2;
    changed.RoundAmount = 2;
    changed.MinTax = 3;
    changed.MinTaxPercents = 4.5f;
    changed.FixedTax = 6;
    changed.MaxTax = 7.25f;
    changed.DefaultTax = 8.5f;
    changed.PayCost = 9;
    changed.PayCostPercents = 10.75f;
    changed.PayCostAppend = 11;
    QVERIFY(core->UpdateService(changed));
    // Still one row: the second call updated rather than inserted.
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT COUNT(*) FROM [Services]")).toInt(), 1);
    read = core->GetServiceByID(262);
    QCOMPARE(read.ServiceID, 262);
    QCOMPARE(read.Disabled, true);
    QCOMPARE(read.Title, changed.Title);
    QCOMPARE(read.Group, 4);
    QCOMPARE(read.HasNoCommissionGate, true);
    QCOMPARE(read.CheckPayData, true);
    QCOMPARE(read.PaymentFields, changed.PaymentFields);
    QCOMPARE(read.MinAmount, 1);
    QCOMPARE(read.MaxAmount, 2);
    QCOMPARE(read.RoundAmount, 2);
    QCOMPARE(read.MinTax, 3);
    QCOMPARE(read.MinTaxPercents, 4.5f);
    QCOMPARE(read.FixedTax, 6);
    QCOMPARE(read.MaxTax, 7.25f);
    QCOMPARE(read.DefaultTax, 8.5f);
    QCOMPARE(read.PayCost, 9);
    QCOMPARE(read.PayCostPercents, 10.75f);
    QCOMPARE(read.PayCostAppend, 11);

    // A second insert of the same service id is refused (unique).
    QVERIFY(!core->AddService(inserted));
    // The text carries the operation's full signature in brackets.
    QVERIFY(core->LastResult().text.startsWith(
        QStringLiteral("Error while performing query at [KylCore::AddService(Service service)]. Details: ")));
}

void KylStoreSuite::serviceLookups()
{
    auto core = Open();
    QVERIFY(core->AddService(MakeService(10, 1, QStringLiteral("Десять"))));
    QCOMPARE(core->GetServiceName(10), QStringLiteral("Десять"));
    // A missing id gives an empty name.
    QCOMPARE(core->GetServiceName(11), QString());
    const Service missing = core->GetServiceByID(11);
    // A missing id gives ServiceID -1 and an empty title rather than an error.
    QCOMPARE(missing.ServiceID, -1);
    QVERIFY(missing.Title.isEmpty());
    // A service whose group does not exist is still found by id.
    QVERIFY(core->AddService(MakeService(12, 99)));
    // Lookup by id needs no matching Groups row.
    QCOMPARE(core->GetServiceByID(12).Group, 99);
}

void KylStoreSuite::servicesSummary()
{
    auto core = Open();
    QVERIFY(core->AddService(MakeService(1, 5, QStringLiteral("e"))));
    QVERIFY(core->AddService(MakeService(2, 2, QStringLiteral("b"))));
    QVERIFY(core->AddService(MakeService(3, 99, QStringLiteral("no group"))));
    Service disabled = MakeService(4, 1, QStringLiteral("disabled"));
    disabled.Disabled = true;
    QVERIFY(core->AddService(disabled));
    QVERIFY(core->AddService(MakeService(5, 1, QStringLiteral("a"))));
    QVERIFY(core->AddService(MakeService(6, 2, QStringLiteral("later disabled"))));
    // Service 6 is disabled after insert, service 4 inserted disabled.
    QVERIFY(core->DisableService(6));

    // The summary leaves out disabled services 4 and 6 and service 3, whose group 99 has no Groups
    // row.
    const QList<ServiceSummary> list = core->GetServicesSummary();
    QStringList seen;
    for (const ServiceSummary& s : list)
        seen.append(QStringLiteral("%1:%2:%3:%4").arg(s.ServiceID).arg(s.Title).arg(s.Group).arg(s.GroupName));
    // Each entry carries its group's name from Groups; titles and group ids both ascend here, so
    // this order does not show which of them sorts the list.
    QCOMPARE(seen, QStringList({QStringLiteral("5:a:1:Сотовая связь"), QStringLiteral("2:b:2:Интернет/Телефон"),
                                QStringLiteral("1:e:5:Сетевой маркетинг")}));
}

void KylStoreSuite::taxOperations()
{
    auto core = Open();
    QVERIFY(core->AddTaxForService(MakeTax(7, 10, false, 1)));
    QVERIFY(core->AddTaxForService(MakeTax(7, 20, false, 2)));
    QVERIFY(core->AddTaxForService(MakeTax(8, 30, false, 3)));
    // Every row of the service takes the new values.
    QVERIFY(core->UpdateTaxForService(MakeTax(7, 50, true, 9)));
    const QList<TaxForService> seven = core->GetServiceTaxes(7);
    QCOMPARE(seven.size(), 2);
    for (const TaxForService& t : seven) {
        QCOMPARE(t.Threshold, 50.0f);
        QCOMPARE(t.Type, true);
        QCOMPARE(t.Value, 9.0f);
    }
    // Two rows of service 7 plus one of service 8.
    QCOMPARE(core->GetAllServicesTaxes().size(), 3);
    QVERIFY(core->DeleteTaxForService(7));
    QCOMPARE(core->GetAllServicesTaxes().size(), 1);
    QCOMPARE(core->GetAllServicesTaxes().first().ServiceID, 8);
    // Clears the rows of every service.
    QVERIFY(core->ClearServicesTaxes());
    QVERIFY(core->GetAllServicesTaxes().isEmpty());
}

void KylStoreSuite::executeSqlScript_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("groups");
    // The script is split on ';' and the empty piece between ";;" is skipped: 14 seeded groups
    // plus 2 gives 16.
    QTest::addRow("empty piece skipped")
        << QStringLiteral("INSERT INTO [Groups] VALUES (20, 'x');;INSERT INTO [Groups] VALUES (21, 'y');") << true << 16;
    // Only blank pieces: nothing runs and the result is still true.
    QTest::addRow("blank script") << QStringLiteral(" ;\n; ") << true << 14;
    // The first insert stays (15); the failing second stops the script, so the third never runs.
    QTest::addRow("second fails, first stays")
        << QStringLiteral("INSERT INTO [Groups] VALUES (20, 'x');INSERT INTO [Nowhere] VALUES (1);"
                          "INSERT INTO [Groups] VALUES (22, 'z');")
        << false << 15;
}

void KylStoreSuite::executeSqlScript()
{
    QFETCH(QString, script);
    QFETCH(bool, result);
    QFETCH(int, groups);
    auto core = Open();
    QCOMPARE(core->ExecuteSqlScript(script), result);
    QCOMPARE(Scalar(core.get(), QStringLiteral("SELECT COUNT(*) FROM [Groups]")).toInt(), groups);
    if (!result)
        QVERIFY(core->LastResult().text.startsWith(QStringLiteral("Error while executing sql-script. Error: [")));
}

void KylStoreSuite::closedDatabaseTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("emptyResult");
    // Builds the text that names the operation in brackets, e.g. at("GetServiceName(int id)")
    // gives "Unable to perform query at [KylCore::GetServiceName(int id)], database closed".
    const auto at = [](const char* name) {
        return QStringLiteral("Unable to perform query at [KylCore::%1], database closed").arg(QLatin1String(name));
    };
    // Two operations report this text without naming themselves.
    const QString plain = QStringLiteral("Unable to perform query, database closed");
    // ExecuteSqlScript has a text of its own.
    QTest::addRow("ExecuteSqlScript") << "ExecuteSqlScript" << QStringLiteral("Unable to execute sql-script, database closed") << true;
    QTest::addRow("GetDictionariesVersions") << "GetDictionariesVersions" << at("GetDictionariesVersions()") << true;
    QTest::addRow("GetDictionaryVersion") << "GetDictionaryVersion" << at("GetDictionaryVersion") << true;
    QTest::addRow("AddDictionaryVersion") << "AddDictionaryVersion" << at("AddDictionaryVersion") << true;
    QTest::addRow("UpdateDictionaryVersion") << "UpdateDictionaryVersion" << at("UpdateDictionaryVersion") << true;
    QTest::addRow("DeleteDictionaryVersion") << "DeleteDictionaryVersion" << at("DeleteDictionaryVersion") << true;
    QTest::addRow("GetServicesSummary") << "GetServicesSummary" << at("GetServicesSummary()") << true;
    QTest::addRow("GetServiceName") << "GetServiceName" << at("GetServiceName(int id)") << true;
    QTest::addRow("GetServiceByID") << "GetServiceByID" << at("GetServiceByID(int id)") << true;
    QTest::addRow("AddService") << "AddService" << at("AddService(Service service)") << true;
    QTest::addRow("UpdateService") << "UpdateService" << at("UpdateService(Service service)") << true;
    QTest::addRow("DisableService") << "DisableService" << at("DisableService(int serviceID)") << true;
    QTest::addRow("GetAllServicesTaxes") << "GetAllServicesTaxes" << plain << true;
    QTest::addRow("GetServiceTaxes") << "GetServiceTaxes" << at("GetServiceTaxes(int serviceID)") << true;
    QTest::addRow("AddTaxForService") << "AddTaxForService" << at("AddTaxForService(TaxForService tax)") << true;
    QTest::addRow("UpdateTaxForService") << "UpdateTaxForService" << plain << true;
    QTest::addRow("DeleteTaxForService") << "DeleteTaxForService" << at("DeleteTaxForService(int serviceID)") << true;
    QTest::addRow("ClearServicesTaxes") << "ClearServicesTaxes" << at("ClearServicesTaxes()") << true;
    QTest::addRow("StoreDictionaryUpdate")
        << "StoreDictionaryUpdate" << at("StoreDictionaryUpdate(KylDictionaryUpdate update)") << true;
}

void KylStoreSuite::closedDatabaseTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    auto core = Open();
    // A row exists before the close, so each empty result below comes from the closed database,
    // not from missing data.
    QVERIFY(core->AddService(MakeService(1)));
    core->CloseDatabase();

    // Each lambda returns true when its call gives the empty or failing answer: false, an empty
    // list or name, or ServiceID -1.
    const QHash<QString, std::function<bool(KylCore*)>> calls = {
        {"ExecuteSqlScript", [](KylCore* c) { return !c->ExecuteSqlScript(QStringLiteral("SELECT 1;")); }},
        {"GetDictionariesVersions", [](KylCore* c) { return c->GetDictionariesVersions().isEmpty(); }},
        {"GetDictionaryVersion", [](KylCore* c) { return c->GetDictionaryVersion("service").Name.isEmpty(); }},
        {"AddDictionaryVersion", [](KylCore* c) { return !c->AddDictionaryVersion(DictionaryVersion(0, "x", 1)); }},
        {"UpdateDictionaryVersion", [](KylCore* c) { return !c->UpdateDictionaryVersion(DictionaryVersion(0, "x", 1)); }},
        {"DeleteDictionaryVersion", [](KylCore* c) { return !c->DeleteDictionaryVersion("x"); }},
        {"GetServicesSummary", [](KylCore* c) { return c->GetServicesSummary().isEmpty(); }},
        {"GetServiceName", [](KylCore* c) { return c->GetServiceName(1).isEmpty(); }},
        {"GetServiceByID", [](KylCore* c) { return c->GetServiceByID(1).ServiceID == -1; }},
        {"AddService", [](KylCore* c) { return !c->AddService(MakeService(2)); }},
        {"UpdateService", [](KylCore* c) { return !c->UpdateService(MakeService(1)); }},
        {"DisableService", [](KylCore* c) { return !c->DisableService(1); }},
        {"GetAllServicesTaxes", [](KylCore* c) { return c->GetAllServicesTaxes().isEmpty(); }},
        {"GetServiceTaxes", [](KylCore* c) { return c->GetServiceTaxes(1).isEmpty(); }},
        {"AddTaxForService", [](KylCore* c) { return !c->AddTaxForService(MakeTax(1, 1, false, 1)); }},
        {"UpdateTaxForService", [](KylCore* c) { return !c->UpdateTaxForService(MakeTax(1, 1, false, 1)); }},
        {"DeleteTaxForService", [](KylCore* c) { return !c->DeleteTaxForService(1); }},
        {"ClearServicesTaxes", [](KylCore* c) { return !c->ClearServicesTaxes(); }},
        {"StoreDictionaryUpdate", [](KylCore* c) { return !c->StoreDictionaryUpdate(KylDictionaryUpdate()); }},
    };
    // Guards against a data row with no matching lambda.
    QVERIFY(calls.contains(name));
    QVERIFY(calls.value(name)(core.get()));
    QCOMPARE(core->LastResult().level, 2);
    QCOMPARE(core->LastResult().text, text);
    // The same text is also the log's last line.
    QVERIFY(LogTexts(LogPath()).endsWith(text));
}

// ---------------------------------------------------------------------------
// The one-transaction store

void KylStoreSuite::storeUpdateIsWhole()
{
    auto core = Open();
    // Prior state: service 1 titled "old" with one threshold of its own.
    QVERIFY(core->AddService(MakeService(1, 1, QStringLiteral("old"))));
    QVERIFY(core->AddTaxForService(MakeTax(1, 5, false, 1)));

    KylDictionaryUpdate update;
    update.versions = {DictionaryVersion(0, QStringLiteral("service"), 12),
                       DictionaryVersion(0, QStringLiteral("commission"), 3)};
    update.hasServices = true;
    // Service 1 is overwritten and service 2 is new.
    update.services = {MakeService(1, 2, QStringLiteral("new")), MakeService(2, 3)};
    // Thresholds not part of this update: they and their version stay.
    QVERIFY2(core->StoreDictionaryUpdate(update), qPrintable(core->LastResult().text));
    QCOMPARE(core->GetServiceByID(1).Title, QStringLiteral("new"));
    QCOMPARE(core->GetServiceByID(1).Group, 2);
    QCOMPARE(core->GetServiceByID(2).Group, 3);
    QCOMPARE(core->GetAllServicesTaxes().size(), 1);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).Version, 12);
    // The commission version was passed as 3 yet stays 0, so listed versions only move with their
    // own dictionary.
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("commission")).Version, 0);

    // Thresholds replaced whole, services not named kept.
    KylDictionaryUpdate taxes;
    taxes.versions = update.versions;
    taxes.hasTaxes = true;
    // The thresholds are replaced whole: service 1's own row goes, leaving a default row and one
    // for service 2.
    taxes.taxes = {MakeTax(0, 0, true, 1), MakeTax(2, 100, false, 2)};
    QVERIFY(core->StoreDictionaryUpdate(taxes));
    QCOMPARE(core->GetAllServicesTaxes().size(), 2);
    // Service 1 now falls back to the ServiceID 0 default row.
    QCOMPARE(core->GetServiceTaxes(1).first().ServiceID, 0);
    // Commission version 3 is applied now that thresholds are in the update.
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("commission")).Version, 3);
    // hasServices is false, so both services stay.
    QCOMPARE(core->GetServicesSummary().size(), 2);

    // An empty commission dictionary clears the thresholds.
    KylDictionaryUpdate cleared;
    cleared.hasTaxes = true;
    // No versions given; hasTaxes with an empty list empties the table.
    QVERIFY(core->StoreDictionaryUpdate(cleared));
    QVERIFY(core->GetAllServicesTaxes().isEmpty());
}

void KylStoreSuite::storeUpdateFailingHalfWayChangesNothing_data()
{
    QTest::addColumn<bool>("badService");
    QTest::addRow("a service fails") << true;
    QTest::addRow("a threshold is refused") << false;
}

void KylStoreSuite::storeUpdateFailingHalfWayChangesNothing()
{
    QFETCH(bool, badService);
    auto core = Open();
    QVERIFY(core->AddService(MakeService(1, 1, QStringLiteral("old"))));
    QVERIFY(core->AddTaxForService(MakeTax(1, 5, false, 1)));
    // Version 4 set first so the check can show 12 was not written.
    QVERIFY(core->UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("service"), 4)));

    KylDictionaryUpdate update;
    update.versions = {DictionaryVersion(0, QStringLiteral("service"), 12),
                       DictionaryVersion(0, QStringLiteral("commission"), 3)};
    update.hasServices = true;
    update.services = {MakeService(1, 2, QStringLiteral("new")), MakeService(2, 3)};
    update.hasTaxes = true;
    update.taxes = {MakeTax(0, 0, true, 1)};
    if (badService) {
        Service broken = MakeService(3);
        broken.Title = QString();  // NULL: the table refuses it
        // Placed second, after service 1's replacement in the same batch, so the rollback of an
        // earlier step is checked.
        update.services.insert(1, broken);
    } else {
        // A trigger that refuses new thresholds stands in for a failing disk.
        QSqlQuery trigger(QSqlDatabase::database(core->Database()->ConnectionName()));
        // The trigger aborts only ServiceID 0 rows, which is the single threshold in this update.
        QVERIFY(trigger.exec(QStringLiteral("CREATE TRIGGER [NoTaxes] BEFORE INSERT ON [Taxes] WHEN NEW.[ServiceID]=0 "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    }
    QVERIFY(!core->StoreDictionaryUpdate(update));
    QVERIFY(core->LastResult().text.startsWith(QStringLiteral(
        "Error while performing query at [KylCore::StoreDictionaryUpdate(KylDictionaryUpdate update)]. Details: ")));

    // Every change is rolled back: service 1's old title, no service 2, the one old threshold,
    // versions 4 and 0.
    QCOMPARE(core->GetServiceByID(1).Title, QStringLiteral("old"));
    QCOMPARE(core->GetServiceByID(2).ServiceID, -1);
    QCOMPARE(core->GetAllServicesTaxes().size(), 1);
    QCOMPARE(core->GetAllServicesTaxes().first().ServiceID, 1);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).Version, 4);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("commission")).Version, 0);
    // The connection is usable afterwards (no transaction left open).
    QVERIFY(core->AddService(MakeService(9)));
}

void KylStoreSuite::incompleteServiceItemIsStored_data()
{
    // Each row leaves elements out of the second service item; what is
    // missing reads as an empty text, 0 or false, and the update is stored.
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<int>("maxAmount");
    QTest::addRow("no title")
        << "<item><service>263</service><fields>0\t1\t2\tНомер\t.*\t\t</fields>"
           "<payment><max>5000</max></payment></item>"
        << "" << "0\t1\t2\tНомер\t.*\t\t" << 5000;
    QTest::addRow("no fields")
        << "<item><service>263</service><title>Без реквизитов</title><disabled>true</disabled></item>"
        << "Без реквизитов" << "" << 0;
    QTest::addRow("service id alone") << "<item><service>263</service></item>" << "" << "" << 0;
    QTest::addRow("empty title and fields")
        << "<item><service>263</service><title></title><fields/></item>" << "" << "" << 0;
}

void KylStoreSuite::incompleteServiceItemIsStored()
{
    QFETCH(QString, item);
    QFETCH(QString, title);
    QFETCH(QString, fields);
    QFETCH(int, maxAmount);
    auto core = Open();
    // Versions are root attributes; service 262 is complete, the varied item is service 263, and
    // one commission item belongs to 262.
    const QString reply = QStringLiteral(
        "<kyl service=\"12\" commission=\"3\"><reference error=\"100\"><service>"
        "<item><service>262</service><title>МТС</title><group>1</group>"
        "<fields>0\t1\t2\tНомер\t[0-9]{10}\t\t</fields><payment><min>100</min><max>1500000</max></payment></item>"
        "%1</service><commission><item><service>262</service><threshold>5</threshold><value>1</value></item>"
        "</commission></reference></kyl>").arg(item);

    // As the wallet window stores a dictionary reply.
    KylDictionaryUpdate update;
    // Parsed in three passes over the same reply, as the wallet window does.
    update.versions = core->ParseDictionariesVersions(reply);
    update.services = core->ParseServicesDictionary(reply);
    update.taxes = core->ParseTaxesDictionary(reply);
    update.hasServices = true;
    update.hasTaxes = true;
    // The incomplete item is still parsed as an item.
    QCOMPARE(update.services.size(), 2);
    QVERIFY2(core->StoreDictionaryUpdate(update), qPrintable(core->LastResult().text));

    const Service stored = core->GetServiceByID(263);
    QCOMPARE(stored.ServiceID, 263);
    QCOMPARE(stored.Title, title);
    QCOMPARE(stored.PaymentFields, fields);
    QCOMPARE(stored.MaxAmount, maxAmount);
    // No row gives a group element, so Group reads 0.
    QCOMPARE(stored.Group, 0);
    QVERIFY(!stored.Disabled);
    QCOMPARE(core->GetServiceByID(262).Title, QStringLiteral("МТС"));
    // The single commission item replaces the thresholds.
    QCOMPARE(core->GetAllServicesTaxes().size(), 1);
    // The versions move on, so the next sign-in asks for nothing.
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).Version, 12);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("commission")).Version, 3);
}

void KylStoreSuite::callsFromPoolThread()
{
    auto core = Open();
    QVERIFY(core->AddService(MakeService(1, 1, QStringLiteral("one"))));
    QVERIFY(core->AddTaxForService(MakeTax(0, 0, true, 1)));
    KylCore* c = core.get();

    // Runs fn on the global pool while this thread, which owns the connection, pumps events in 20
    // ms slices until fn ends or 30 s pass; future.result() then waits if the deadline passed
    // first.
    const auto onPool = [](auto fn) {
        auto future = QtConcurrent::run(QThreadPool::globalInstance(), fn);
        // The connection's thread keeps serving events meanwhile.
        QDeadlineTimer deadline(30000);
        while (!future.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return future.result();
    };

    QCOMPARE(onPool([c]() { return c->GetServiceName(1); }), QStringLiteral("one"));
    // Service 1 has no rows of its own, so it gets the one default row.
    QCOMPARE(onPool([c]() { return c->GetServiceTaxes(1).size(); }), 1);
    QVERIFY(onPool([c]() { return c->UpdateService(MakeService(2, 2, QStringLiteral("two"))); }));
    QVERIFY(onPool([c]() {
        KylDictionaryUpdate update;
        update.hasTaxes = true;
        update.taxes = {MakeTax(0, 0, true, 1), MakeTax(0, 100, false, 2)};
        update.versions = {DictionaryVersion(0, QStringLiteral("commission"), 8)};
        return c->StoreDictionaryUpdate(update);
    }));
    QCOMPARE(onPool([c]() { return c->GetServicesSummary().size(); }), 2);
    QCOMPARE(onPool([c]() { return c->GetDictionaryVersion(QStringLiteral("commission")).Version; }), 8);
    QCOMPARE(core->GetServiceName(2), QStringLiteral("two"));
    // Service 5 has no rows, so it gets the two defaults stored by the pool-thread update, which
    // replaced the earlier one.
    QCOMPARE(core->GetServiceTaxes(5).size(), 2);

    // Two workers at once, each many calls: every call gets its own answer.
    auto first = QtConcurrent::run([c]() {
        int found = 0;
        for (int i = 0; i < 100; ++i)
            found += c->GetServiceName(1) == QLatin1String("one");
        return found;
    });
    auto second = QtConcurrent::run([c]() {
        int stored = 0;
        for (int i = 0; i < 100; ++i)
            stored += c->AddTaxForService(MakeTax(3, float(i), false, 1));
        return stored;
    });
    // QTRY keeps this thread's events running while the workers finish, for up to 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(first.isFinished() && second.isFinished(), 60000);
    QCOMPARE(first.result(), 100);
    QCOMPARE(second.result(), 100);
    QCOMPARE(core->GetServiceTaxes(3).size(), 100);
}

void KylStoreSuite::poolThreadStoreLeavesTheOwnerFree()
{
    auto core = Open();
    QVERIFY(core->AddService(MakeService(1, 1, QStringLiteral("one"))));
    QVERIFY(core->AddTaxForService(MakeTax(1, 0, true, 1)));
    KylCore* c = core.get();
    // The connection's thread runs no events while the update is stored from
    // a pool thread: the store goes through a connection of its own.
    KylDictionaryUpdate update;
    update.hasServices = true;
    update.services = {MakeService(1, 1, QStringLiteral("renamed")), MakeService(2, 2, QStringLiteral("two"))};
    update.hasTaxes = true;
    update.taxes = {MakeTax(2, 0, true, 1), MakeTax(2, 100, false, 2)};
    update.versions = {DictionaryVersion(0, QStringLiteral("service"), 6),
                       DictionaryVersion(0, QStringLiteral("commission"), 7)};
    auto stored = QtConcurrent::run([c, update]() { return c->StoreDictionaryUpdate(update); });
    // waitForFinished blocks this thread without running its events.
    stored.waitForFinished();
    QVERIFY2(stored.result(), qPrintable(core->LastResult().text));
    QCOMPARE(core->GetServiceName(1), QStringLiteral("renamed"));
    QCOMPARE(core->GetServicesSummary().size(), 2);
    QCOMPARE(core->GetAllServicesTaxes().size(), 2);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).Version, 6);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("commission")).Version, 7);

    // A failing batch from a pool thread leaves everything as it was.
    KylDictionaryUpdate failing = update;
    Service broken = MakeService(3, 3, QStringLiteral("three"));
    broken.Title = QString();  // NULL: the table refuses it
    failing.services = {MakeService(1, 1, QStringLiteral("again")), broken};
    // hasTaxes stays true from the copy, so a commit would empty the thresholds; two remain
    // afterwards.
    failing.taxes.clear();  // would clear the thresholds
    // Version 9 would show if anything had been committed.
    failing.versions = {DictionaryVersion(0, QStringLiteral("service"), 9)};
    auto refused = QtConcurrent::run([c, failing]() { return c->StoreDictionaryUpdate(failing); });
    refused.waitForFinished();
    QVERIFY(!refused.result());
    QVERIFY(core->LastResult().text.startsWith(
        QStringLiteral("Error while performing query at [KylCore::StoreDictionaryUpdate(KylDictionaryUpdate update)]. ")));
    QCOMPARE(core->GetServiceName(1), QStringLiteral("renamed"));
    QCOMPARE(core->GetServicesSummary().size(), 2);
    QCOMPARE(core->GetAllServicesTaxes().size(), 2);
    QCOMPARE(core->GetDictionaryVersion(QStringLiteral("service")).Version, 6);

    // A closed file is told as from the connection's thread.
    core->CloseDatabase();
    // Run from a pool thread against the closed file; the text must match the owner thread's.
    auto closed = QtConcurrent::run([c, update]() { return c->StoreDictionaryUpdate(update); });
    closed.waitForFinished();
    QVERIFY(!closed.result());
    QCOMPARE(core->LastResult().text,
             QStringLiteral("Unable to perform query at [KylCore::StoreDictionaryUpdate(KylDictionaryUpdate update)], "
                            "database closed"));
}

void KylStoreSuite::ownerThreadGoneReleasesCaller()
{
    // The plug-in object (and so the connection) belongs to a thread that
    // has ended: a call from here returns the empty value instead of waiting.
    std::unique_ptr<KylCore> core;
    // The lambda runs on the new thread, so the core and its connection are created there.
    std::unique_ptr<QThread> owner(QThread::create([&]() {
        core = Open();
        core->AddService(MakeService(1, 1, QStringLiteral("one")));
    }));
    owner->start();
    // The thread has finished while the core stays alive.
    QVERIFY(owner->wait(30000));
    QVERIFY(core);
    // Times the calls below to show they return rather than block.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(core->GetServiceName(1), QString());
    QVERIFY(!core->AddService(MakeService(2)));
    QVERIFY(timer.elapsed() < 10000);
    // The text names AddService without its signature and gives the stopped thread as the reason.
    QCOMPARE(core->LastResult().text,
             QStringLiteral("Unable to perform query at [KylCore::AddService], database thread has stopped"));
}

QTEST_GUILESS_MAIN(KylStoreSuite)
#include "tst_kylstore.moc"
