#include "core/store/dbmanager.h"
#include "common/sqlcipherkey.h"
#include "core/store/storeupgrade.h"
#include "core/store/scriptrun.h"
#include "common/importidentity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtConcurrentRun>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <functional>

namespace {

const char kKey[] = "qwertyu";

// Stands in for the core plug-in object: receives the store's entries.
class LogReceiver : public QObject
{
    Q_OBJECT
public:
    QList<LogEntryContainer> entries;
    QStringList texts() const
    {
        QStringList result;
        for (const LogEntryContainer& e : entries)
            result.append(e.text);
        return result;
    }
public Q_SLOTS:
    void LoggingNeeded(LogEntryContainer entry) { entries.append(entry); }
};

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Runs one statement on the store's own connection (test inspection only).
QVariantList Column(DBManager& store, const QString& sql, int column = 0)
{
    QVariantList result;
    QSqlQuery query(QSqlDatabase::database(store.ConnectionName(), false));
    if (!query.exec(sql))
        return result;
    while (query.next())
        result.append(query.value(column));
    return result;
}

// The version a file upgraded through every step ends at.
int LastVersion()
{
    return DBManager().SchemaVersion();
}

int UserVersion(DBManager& store)
{
    const QVariantList v = Column(store, QStringLiteral("PRAGMA user_version"));
    return v.isEmpty() ? -1 : v.first().toInt();
}

QStringList Strings(const QVariantList& values)
{
    QStringList result;
    for (const QVariant& v : values)
        result.append(v.toString());
    return result;
}

// Runs a script through the sqlcipher command line; returns its exit code and output.
int RunSqlCipher(const QString& path, const QString& script, QString* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/sqlcipher"), {QStringLiteral("-batch"), path});
    if (!process.waitForStarted(5000))
        return -1;
    process.write(script.toUtf8());
    process.closeWriteChannel();
    process.waitForFinished(10000);
    *output = QString::fromUtf8(process.readAll());
    return process.exitCode();
}


// Changes the file as a maintainer's tool would, past the rules update
// scripts are held to (a PRAGMA included): every statement on the store's
// connection, in one transaction.
bool RunRaw(DBManager& store, const QString& script)
{
    QSqlDatabase db = QSqlDatabase::database(store.ConnectionName(), false);
    if (!db.transaction())
        return false;
    for (const QString& statement : DBManager::SplitScript(script)) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            db.rollback();
            return false;
        }
    }
    return db.commit();
}

// Turns a new file into what the previous version of the program made: the
// same tables, the period index on the creation date alone, neither the
// awaiting nor the abandoned payments' index nor the payments' period index,
// version 1. (The file's SQLite cannot drop a column: the payments' period
// column stays, as in a file whose upgrade stopped after adding it.)
bool MakeVersion1(DBManager& store)
{
    return RunRaw(store, QStringLiteral(
        "DROP INDEX [IX_Payments_EncashmentID];"
        "DROP INDEX [IX_Payments_DateCreated];"
        "CREATE INDEX [IX_Payments_DateCreated] ON [Payments] ([DateCreated]);"
        "DROP INDEX [IX_Payments_Awaiting];"
        "DROP INDEX [IX_Payments_Cancelled];"
        "PRAGMA user_version = 1;"));
}

// Three rows in every table, each column given a value of its declared type.
bool FillEveryTable(DBManager& store)
{
    QSqlDatabase db = QSqlDatabase::database(store.ConnectionName(), false);
    const QVariantList tables = Column(store, QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const QVariant& table : tables) {
        QSqlQuery info(db);
        if (!info.exec(QStringLiteral("PRAGMA table_info([%1])").arg(table.toString())))
            return false;
        QStringList names, values;
        QList<QString> types;
        while (info.next()) {
            if (info.value(5).toInt() != 0)
                continue;  // the key is the database's
            names.append(QStringLiteral("[%1]").arg(info.value(1).toString()));
            types.append(info.value(2).toString().toUpper());
        }
        for (int row = 0; row < 3; ++row) {
            QStringList literals;
            for (const QString& type : types) {
                if (type.startsWith(QLatin1String("INT")))
                    literals.append(QString::number(7000 + row * 13 + literals.size()));
                else if (type == QLatin1String("FLOAT"))
                    literals.append(QString::number(12.5 + row));
                else if (type == QLatin1String("BOOL"))
                    literals.append(row % 2 ? QStringLiteral("'true'") : QStringLiteral("'false'"));
                else if (type == QLatin1String("DATETIME"))
                    literals.append(QStringLiteral("'2024-03-%1T10:00:00'").arg(10 + row));
                else
                    literals.append(QStringLiteral("'текст %1 %2'").arg(row).arg(literals.size()));
            }
            QSqlQuery insert(db);
            if (!insert.exec(QStringLiteral("INSERT INTO [%1] (%2) VALUES (%3)")
                                 .arg(table.toString(), names.join(QLatin1Char(',')), literals.join(QLatin1Char(','))))) {
                qWarning() << table << insert.lastError().text();
                return false;
            }
        }
    }
    return true;
}

// Every row of every table as text, table by table in rowid order; but what
// the upgrade of the import's records makes anew (importIdentitiesGivenOnUpgrade
// and sentIdentitiesAndEarlierPaymentsOnUpgrade check it): the records'
// identities, the run that keeps the payments stored before the import's
// records were kept, its records, and the counters of their keys.
QStringList EveryRow(DBManager& store)
{
    QStringList rows;
    QSqlDatabase db = QSqlDatabase::database(store.ConnectionName(), false);
    const QVariantList tables = Column(store, QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
    const QString earlier = QStringLiteral("(SELECT [ID] FROM [ImportRuns] WHERE [Owner]='%1')")
                                .arg(QLatin1String(ImportRun::kEarlierPayments));
    for (const QVariant& table : tables) {
        const QString name = table.toString();
        QString select = QStringLiteral("SELECT * FROM [%1]").arg(name);
        if (name == QLatin1String("ImportRuns"))
            select += QStringLiteral(" WHERE [ID] NOT IN ") + earlier;
        else if (name == QLatin1String("ImportRecords"))
            select += QStringLiteral(" WHERE [RunID] NOT IN ") + earlier;
        else if (name == QLatin1String("sqlite_sequence"))
            select += QStringLiteral(" WHERE [name] NOT IN ('ImportRuns', 'ImportRecords')");
        QSqlQuery query(db);
        if (!query.exec(select + QStringLiteral(" ORDER BY rowid")))
            return {QStringLiteral("unreadable ") + name};
        while (query.next()) {
            QStringList values;
            for (int i = 0; i < query.record().count(); ++i) {
                if (name == QLatin1String("ImportRecords") && query.record().fieldName(i) == QLatin1String("Identity"))
                    continue;
                values.append(query.value(i).toString());
            }
            rows.append(name + QLatin1Char('|') + values.join(QLatin1Char('|')));
        }
    }
    return rows;
}

QString IndexSql(DBManager& store, const QString& name)
{
    return Column(store, QStringLiteral("SELECT sql FROM sqlite_master WHERE type='index' AND name='%1'").arg(name))
        .value(0)
        .toString();
}

// The version a file says it has, read without upgrading it.
int StoredVersion(const QString& path)
{
    QString output;
    if (RunSqlCipher(path, QStringLiteral("PRAGMA key='%1';\nPRAGMA user_version;\n").arg(QLatin1String(kKey)), &output)
        != 0)
        return -1;
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    bool ok = false;
    const int version = lines.isEmpty() ? -1 : lines.last().trimmed().toInt(&ok);
    return ok ? version : -1;
}

// What StoreUpgrade told: each step's place, number of steps and version.
using StepNews = QList<QList<int>>;

// The child run of killedUpgradeResumes: upgrades the file and, before the
// step bringing version `hold`, says so on its standard output and waits to
// be killed.
int RunUpgradeChild(const QString& path, int hold, bool inside)
{
    StoreUpgrade upgrade(path, QString::fromLatin1(kKey));
    if (inside) {
        // Held in the middle of the first step that tells its progress, its
        // transaction open: a kill leaves the change half made.
        QObject::connect(
            &upgrade, &StoreUpgrade::StepProgress, &upgrade,
            [](qint64, qint64) {
                std::printf("inside\n");
                std::fflush(stdout);
                for (;;)
                    QThread::sleep(60);
            },
            Qt::DirectConnection);
    }
    upgrade.SetStepGate([hold](int version) {
        if (version != hold)
            return;
        std::printf("holding %d\n", version);
        std::fflush(stdout);
        for (;;)
            QThread::sleep(60);
    });
    return upgrade.Run() ? 0 : 1;
}

}  // namespace

class TestDBManager : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir* dir = nullptr;
    QString NewPath(const QString& name = QStringLiteral("tavo5")) const
    {
        return dir->filePath(name);
    }
    bool Open(DBManager& store, LogReceiver& log, const QString& path, const QString& key = kKey)
    {
        return store.OpenDatabase(&log, &level, path, key);
    }
    int level = 2;
    // A file of version 1 at `path` with three rows in every table, changed
    // further by `script` when given; its rows.
    QStringList MakeFilledVersion1(const QString& path, const QString& script = QString())
    {
        DBManager store;
        LogReceiver log;
        if (!Open(store, log, path) || !MakeVersion1(store) || !FillEveryTable(store))
            return {};
        if (!script.isEmpty() && !store.ExecuteUpdateScript(script))
            return {};
        const QStringList rows = EveryRow(store);
        store.CloseDatabase();
        return rows;
    }

    // After an upgrade: the file opens with nothing more to take, at the
    // current version, whole, with `rows`.
    void CheckUpgraded(const QString& path, const QStringList& rows)
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(!log.texts().join(QLatin1Char('\n')).contains(QLatin1String("Update database")));
        QCOMPARE(UserVersion(store), store.SchemaVersion());
        QCOMPARE(EveryRow(store), rows);
        QCOMPARE(Column(store, QStringLiteral("PRAGMA integrity_check")).value(0).toString(), QStringLiteral("ok"));
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void recordDefaults();
    void recordConstructors();
    void storageConventions();
    void splitScript_data();
    void splitScript();

    void newDatabaseContents();
    void newDatabaseEncryptedAtRest();
    void wrongKeyRefusedAndNothingOverwritten();
    void derivedKeyTriedFirst_data();
    void derivedKeyTriedFirst();
    void emptyKeyRefused();
    void missingFolder();
    void failedCreationLeavesNoFile_data();
    void failedCreationLeavesNoFile();
    void emptyFileIsBuiltAfresh();
    void upgradeFromVersion0();
    void version0WithMaxTaxAlready();
    void failedUpgradeStepKeepsTheFile();
    void newerVersionRefused();
    void indexesAddedToExistingFile();
    void upgradeFromVersion1KeepsEveryRow();
    void importIdentitiesGivenOnUpgrade();
    void sentIdentitiesAndEarlierPaymentsOnUpgrade();
    void failedUpgradeStepLeavesFileAsItWas();
    void upgradeRunsApartFromTheCallingThread();
    void handedOverUpgradeEndsAsInPlace_data();
    void handedOverUpgradeEndsAsInPlace();
    void longStepToldInPieces();
    void twoUpgradesAtOnce();
    void upgradeHeldWhileAnotherTakesTheSteps();
    void killedUpgradeResumes_data();
    void killedUpgradeResumes();
    void killedInsideStepUndoneApart();
    void reopenConnectsSignalOnce();

    void executeUpdateScript();
    void executeUpdateScriptOnce();
    void deniedStatementRefusesScriptWhole_data();
    void deniedStatementRefusesScriptWhole();
    void statementsAsSqliteReadsThem();
    void versionScriptRunsOnce();
    void checkTellsScriptFromWorkstation();
    void copiesHoldWhatTheLogHolds_data();
    void copiesHoldWhatTheLogHolds();
    void functionsAllowedByName_data();
    void functionsAllowedByName();
    void endlessScriptStoppedWhileCallerRuns();
    void olderProgramRefusesWhatANewerOneChanged();
    void dictionaryVersions();
    void closedDatabaseTexts_data();
    void closedDatabaseTexts();

    void runInTransaction();
    void bracketFromWorkerKeepsOtherWrites();
    void abandonedBracketRolledBack();
    void nestedBeginFails();

    void callsFromWorkerRunOnOwnerThread();
    void ownerThreadFinishedReleasesCaller();
    void quitWhileWorkerWaits();
};

void TestDBManager::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
}

void TestDBManager::cleanup()
{
    delete dir;
    dir = nullptr;
}

// ---------------------------------------------------------------------------
// Records

void TestDBManager::recordDefaults()
{
    QCOMPARE(Payment().ID, -1);
    QVERIFY(Payment().NextProcessingTime.isNull());
    QCOMPARE(Encashment().ID, -1);
    QVERIFY(Encashment().EndDate.isNull());
    QCOMPARE(User().RoleID, 0);
    QVERIFY(PaymentMargin().StartTime.isNull());
    QCOMPARE(LogEntryContainer().level, 0);
    QVERIFY(LogEntryContainer().text.isEmpty());
    QVERIFY(DictionaryVersion().Name.isEmpty());
    QCOMPARE(SignedRequest().bodyLength, 0);
    QCOMPARE(RequestJob().receiver, nullptr);
}

void TestDBManager::recordConstructors()
{
    Provider p(1, 2, QStringLiteral("n"), 3, 4, QStringLiteral("ph"), QStringLiteral("m"),
               QStringLiteral("r"), 100.0, 200.0, 1, 5, 1.5f, 6, 7, 2.5f, 3.5f,
               QStringLiteral("fields"), true);
    QCOMPARE(p.PayCost, 0);
    QCOMPARE(p.PayCostPercents, 0.0f);
    QCOMPARE(p.PayCostAppend, 0);
    QVERIFY(!p.CheckPayData && !p.HasNoCommissionGate && !p.Abandon);
    QVERIFY(p.Deleted);
    p.CheckPayData = p.HasNoCommissionGate = p.Abandon = true;
    p.PayCost = 9;
    const Provider copy = p;
    QVERIFY(copy.CheckPayData && copy.HasNoCommissionGate && copy.Deleted && copy.Abandon);
    QCOMPARE(copy.PayCost, 9);
    QCOMPARE(copy.MaxTax, 7);
    QCOMPARE(copy.PaymentFields, QStringLiteral("fields"));

    const Payment pay(5, 6, 7, QStringLiteral("prov"), 1000, 990, QStringLiteral("d"), -1, 0,
                      QDateTime::currentDateTime(), QDateTime(), false);
    QVERIFY(pay.NextProcessingTime.isNull());
    QCOMPARE(pay.Cost, 0);
    QCOMPARE(pay.TimesProcessed, 0);

    // Kopecks beyond single precision's exact range stay exact.
    Encashment e(1, QDateTime(), QDateTime(), 16777217.0, 1.0);
    e.Amount += 1;
    QCOMPARE(e.Amount, 16777218.0);

    const LogEntryContainer fromBytes(2, "текст");
    QCOMPARE(fromBytes.text, QStringLiteral("текст"));
}

void TestDBManager::storageConventions()
{
    QCOMPARE(DBManager::BoolValue(true).toString(), QStringLiteral("true"));
    QCOMPARE(DBManager::BoolValue(false).toString(), QStringLiteral("false"));
    QVERIFY(!DBManager::ReadBool(QVariant(QStringLiteral("false"))));
    QVERIFY(!DBManager::ReadBool(QVariant(QStringLiteral("0"))));
    QVERIFY(!DBManager::ReadBool(QVariant(QString(""))));
    QVERIFY(!DBManager::ReadBool(QVariant(0)));
    QVERIFY(!DBManager::ReadBool(QVariant()));
    QVERIFY(DBManager::ReadBool(QVariant(QStringLiteral("true"))));
    QVERIFY(DBManager::ReadBool(QVariant(1)));
    QVERIFY(DBManager::ReadBool(QVariant(qlonglong(1))));

    const QDateTime dt(QDate(2024, 2, 29), QTime(23, 5, 7, 123));
    QCOMPARE(DBManager::DateTimeValue(dt).toString(), QStringLiteral("2024-02-29T23:05:07"));
    QVERIFY(DBManager::DateTimeValue(QDateTime()).isNull());
    QCOMPARE(DBManager::ReadDateTime(QVariant(QStringLiteral("2024-02-29T23:05:07"))),
             QDateTime(QDate(2024, 2, 29), QTime(23, 5, 7)));
    QVERIFY(DBManager::ReadDateTime(QVariant()).isNull());
    QVERIFY(DBManager::ReadDateTime(QVariant(QStringLiteral("garbage"))).isNull());

    QCOMPARE(DBManager::TimeValue(QTime(7, 8, 9)).toString(), QStringLiteral("07:08:09"));
    QCOMPARE(DBManager::ReadTime(QVariant(QStringLiteral("22:00:00"))), QTime(22, 0, 0));
    QVERIFY(DBManager::ReadTime(QVariant(QStringLiteral("25:99"))).isNull());
}

void TestDBManager::splitScript_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("statements");
    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("blank pieces only") << QStringLiteral(" \r\n ;  ;\t;\r\n") << QStringList();
    QTest::newRow("two with trailing line break")
        << QStringLiteral("CREATE TABLE a (x);\r\nINSERT INTO a VALUES (1);\r\n")
        << QStringList{QStringLiteral("CREATE TABLE a (x)"), QStringLiteral("\r\nINSERT INTO a VALUES (1)")};
    QTest::newRow("leading line break kept unchanged")
        << QStringLiteral("\r\nSELECT 1;") << QStringList{QStringLiteral("\r\nSELECT 1")};
    QTest::newRow("no final semicolon")
        << QStringLiteral("SELECT 1; SELECT 2") << QStringList{QStringLiteral("SELECT 1"), QStringLiteral(" SELECT 2")};
    QTest::newRow("empty pieces between")
        << QStringLiteral("SELECT 1;;;SELECT 2;") << QStringList{QStringLiteral("SELECT 1"), QStringLiteral("SELECT 2")};
}

void TestDBManager::splitScript()
{
    QFETCH(QString, script);
    QFETCH(QStringList, statements);
    QCOMPARE(DBManager::SplitScript(script), statements);
}

// ---------------------------------------------------------------------------
// Opening and creating

void TestDBManager::newDatabaseContents()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.IsOpen());

    QStringList tables = Strings(Column(store, QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence' ORDER BY rowid")));
    QCOMPARE(tables, (QStringList{"DictionaryVersions", "GlobalFavoriteAccounts", "GlobalFavorites",
                                  "GlobalProvidersOrder", "LocalFavorites", "LocalProvidersOrder",
                                  "GlobalTaxes", "LocalTaxes", "Groups", "News", "PaymentMargins",
                                  "Payments", "Providers", "Roles", "Users", "Permissions",
                                  "AgentInfo", "Cryptokeys", "Encashments", "ImportRuns", "ImportRecords"}));

    QCOMPARE(Strings(Column(store, QStringLiteral("SELECT [Name] FROM [Groups] ORDER BY [ID]"))),
             (QStringList{"Сотовая связь", "Интернет/Телефон", "Кабельное ТВ", "Интернет-кошелек",
                          "Сетевой маркетинг", "Банки", "Игры", "Социальные сети", "Развлечения",
                          "Коммунальные платежи", "Гос. службы", "Прочие", "Товары и услуги",
                          "Банковские услуги"}));
    QCOMPARE(Column(store, QStringLiteral("SELECT MIN([ID]), MAX([ID]) FROM [Groups]"), 1).value(0).toInt(), 14);
    QCOMPARE(Strings(Column(store, QStringLiteral(
                 "SELECT [ObjectName] FROM [Permissions] WHERE [RoleID]=1 AND [PermissionFlags]=3 ORDER BY [ID]"))),
             (QStringList{"Settings", "Payments", "Balance", "Statistics", "Printing", "Encashment"}));
    QCOMPARE(Strings(Column(store, QStringLiteral("SELECT [Name] || '|' || [Description] || '|' || [Deleted] FROM [Roles]"))),
             QStringList{QStringLiteral("Администратор|Администратор системы, обладает всеми правами доступа|false")});
    QCOMPARE(Strings(Column(store, QStringLiteral(
                 "SELECT [ID] || '|' || [Name] || '|' || [Password] || '|' || [Position] || '|' || [RoleID] || '|' || [Deleted] FROM [Users]"))),
             QStringList{QStringLiteral("1|Администратор|||1|false")});

    // Providers keeps MaxTax as its last column.
    QStringList providerColumns = Strings(Column(store, QStringLiteral("PRAGMA table_info([Providers])"), 1));
    QCOMPARE(providerColumns.size(), 25);
    QCOMPARE(providerColumns.last(), QStringLiteral("MaxTax"));

    const QStringList indexes = Strings(Column(store, QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'IX_%' ORDER BY name")));
    QCOMPARE(indexes, (QStringList{"IX_GlobalFavoriteAccounts_ProviderID", "IX_GlobalTaxes_ProviderID",
                                   "IX_ImportRecords_Identity", "IX_ImportRuns_Ended", "IX_LocalTaxes_ProviderID", "IX_Payments_Awaiting", "IX_Payments_Cancelled", "IX_Payments_CorvaneID",
                                   "IX_Payments_DateCreated", "IX_Payments_EncashmentID", "IX_Payments_FiscalSale",
                                   "IX_Payments_PaymentData",
                                   "IX_Payments_StateCode", "IX_Payments_Status"}));

    QCOMPARE(UserVersion(store), store.SchemaVersion());
    // In the write-ahead log: a program that reads the file never holds back
    // the store's writes.
    QCOMPARE(Column(store, QStringLiteral("PRAGMA journal_mode")).value(0).toString(), QStringLiteral("wal"));
    QCOMPARE(store.LastEntry().text, QStringLiteral("Database journal mode set to the write-ahead log"));
    QCOMPARE(store.LastEntry().level, 0);
    QCOMPARE(log.texts(), (QStringList{"Encryption to database set: 1",
                                       "Database file created successfuly. Creating structure",
                                       "Database structure successfuly created",
                                       QStringLiteral("Set user version database [%1]").arg(store.SchemaVersion()),
                                       "Database journal mode set to the write-ahead log"}));
    for (const LogEntryContainer& e : log.entries)
        QVERIFY2(!e.text.contains(QLatin1String(kKey)), qPrintable(e.text));
}

void TestDBManager::newDatabaseEncryptedAtRest()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 42)));
        store.CloseDatabase();
    }
    const QByteArray bytes = FileBytes(path);
    QVERIFY(bytes.size() > 1024);
    QVERIFY(!bytes.startsWith(QByteArray("SQLite format 3")));
    QVERIFY(!bytes.contains(QByteArray("DictionaryVersions")));
    QVERIFY(!bytes.contains(QStringLiteral("Администратор").toUtf8()));

    if (!QFile::exists(QStringLiteral("/usr/bin/sqlcipher")))
        QSKIP("the sqlcipher command line is not installed");
    QString output;
    RunSqlCipher(path, QStringLiteral("SELECT [Version] FROM [DictionaryVersions];\n"), &output);
    QVERIFY2(!output.contains(QLatin1String("42")), qPrintable(output));
    QVERIFY2(output.contains(QLatin1String("not a database")) || output.contains(QLatin1String("encrypted")),
             qPrintable(output));

    const int rc = RunSqlCipher(path,
                                QStringLiteral("PRAGMA key='%1';\nSELECT [Version] FROM [DictionaryVersions];\n"
                                               "SELECT COUNT(*) FROM [Groups];\n")
                                    .arg(QLatin1String(kKey)),
                                &output);
    QCOMPARE(rc, 0);
    QCOMPARE(output.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             (QStringList{QStringLiteral("42"), QStringLiteral("14")}));
}

void TestDBManager::wrongKeyRefusedAndNothingOverwritten()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 7)));
        store.CloseDatabase();
    }
    const QByteArray before = FileBytes(path);

    {
        DBManager store;
        LogReceiver log;
        QVERIFY(!Open(store, log, path, QStringLiteral("wrongky")));
        const QStringList texts = log.texts();
        QCOMPARE(texts.size(), 5);
        QCOMPARE(texts.at(0), QStringLiteral("Encryption to database set: 1"));
        QCOMPARE(texts.at(1), QStringLiteral("Database opened successfuly"));
        QCOMPARE(texts.at(2), QStringLiteral("Update database from user version [0]"));
        QVERIFY2(texts.at(3).contains(QLatin1String("ALTER TABLE [Providers] ADD COLUMN [MaxTax]")), qPrintable(texts.at(3)));
        QCOMPARE(log.entries.at(3).level, 2);
        QCOMPARE(texts.at(4), QStringLiteral("Error on save user version database"));
        QCOMPARE(log.entries.at(4).level, 2);
        // Whatever the caller tries next, nothing of the file is readable.
        QVERIFY(store.GetDictionariesVersions().isEmpty());
        QVERIFY(!store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("x"), 1)));
        store.CloseDatabase();
    }
    QCOMPARE(FileBytes(path), before);

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("news")).Version, 7);
}

void TestDBManager::derivedKeyTriedFirst_data()
{
    // The derived key handed over: the file's own, another pass phrase's,
    // another file's, none; and whether the key itself is the right one.
    QTest::addColumn<QString>("derived");
    QTest::addColumn<bool>("rightKey");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("derivedTaken");
    QTest::newRow("its own") << "own" << true << true << true;
    QTest::newRow("another pass phrase's") << "phrase" << true << true << false;
    QTest::newRow("another file's") << "file" << true << true << false;
    QTest::newRow("not a key") << "junk" << true << true << false;
    QTest::newRow("none") << "" << true << true << false;
    QTest::newRow("none, and a wrong key") << "" << false << false << false;
    QTest::newRow("another's, and a wrong key") << "phrase" << false << false << false;
}

// A derived key handed over is tried first on an existing file: the file's
// own opens it (and its journal readers read through it), any other is left
// for the key itself, which opens the file as before; nothing is written by
// a key that does not read the file.
void TestDBManager::derivedKeyTriedFirst()
{
    QFETCH(QString, derived);
    QFETCH(bool, rightKey);
    QFETCH(bool, opens);
    QFETCH(bool, derivedTaken);
    const QString path = NewPath();
    const QString otherFile = NewPath(QStringLiteral("other"));
    for (const QString& file : {path, otherFile}) {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, file));
        QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 7)));
        store.CloseDatabase();
    }
    QString given;
    if (derived == QLatin1String("own"))
        given = SqlCipherKey::DeriveForFile(path, QLatin1String(kKey));
    else if (derived == QLatin1String("phrase"))
        given = SqlCipherKey::DeriveForFile(path, QStringLiteral("another"));
    else if (derived == QLatin1String("file"))
        given = SqlCipherKey::DeriveForFile(otherFile, QLatin1String(kKey));
    else if (derived == QLatin1String("junk"))
        given = QStringLiteral("x'00'; --");
    QCOMPARE(given.isEmpty(), derived.isEmpty());
    const QByteArray before = FileBytes(path);

    DBManager store;
    LogReceiver log;
    QCOMPARE(store.OpenDatabase(&log, &level, path, rightKey ? QString::fromLatin1(kKey) : QStringLiteral("wrongky"), given),
             opens);
    const QString texts = log.texts().join(QLatin1Char('\n'));
    QCOMPARE(texts.contains(QLatin1String("Derived database key not taken")), !given.isEmpty() && !derivedTaken);
    // The key is never in the log.
    if (!given.isEmpty())
        QVERIFY(!texts.contains(given.mid(2, 16)));
    if (!opens) {
        store.CloseDatabase();
        QCOMPARE(FileBytes(path), before);
        return;
    }
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("news")).Version, 7);
    std::unique_ptr<IJournalReader> reader = store.OpenJournalReader();
    QVERIFY(reader);
    QString error;
    QVERIFY2(reader->Open(&error), qPrintable(error));
}

void TestDBManager::emptyKeyRefused()
{
    DBManager store;
    LogReceiver log;
    const QString path = NewPath();
    QVERIFY(!Open(store, log, path, QString()));
    QCOMPARE(store.LastEntry().level, 2);
    QVERIFY(store.LastEntry().text.startsWith(QStringLiteral("Unable to create database file [%1]").arg(path)));
    QVERIFY(!QFile::exists(path));
}

void TestDBManager::missingFolder()
{
    DBManager store;
    LogReceiver log;
    const QString path = dir->filePath(QStringLiteral("no/such/folder/tavo5"));
    QVERIFY(!Open(store, log, path));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().level, 2);
    QVERIFY2(log.entries.first().text.startsWith(QStringLiteral("Unable to create database file [%1]. Error: [").arg(path)),
             qPrintable(log.entries.first().text));
    QVERIFY(!QFile::exists(path));
    QVERIFY(!store.IsOpen());
}

void TestDBManager::failedCreationLeavesNoFile_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("entry");
    QTest::newRow("statement fails part-way")
        << QStringLiteral("INSERT INTO [Roles] ([Name], [Deleted]) VALUES ('a', 'false');\r\n"
                          "INSERT INTO [NoSuchTable] VALUES (1);\r\n")
        << QStringLiteral("Error while creating database structure. Error: [");
    QTest::newRow("script missing") << QString()
                                    << QStringLiteral("Unable to open database structure file, reason: ");
}

void TestDBManager::failedCreationLeavesNoFile()
{
    QFETCH(QString, second);
    QFETCH(QString, entry);
    const QString path = NewPath();
    const QString broken = dir->filePath(QStringLiteral("broken.sql"));
    if (!second.isNull()) {
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(second.toUtf8());
    }
    {
        DBManager store;
        LogReceiver log;
        store.SetStructureScripts({QStringLiteral(":/strings/tavo5.sql"), broken});
        QVERIFY(!Open(store, log, path));
        QCOMPARE(store.LastEntry().level, 2);
        QVERIFY2(store.LastEntry().text.startsWith(entry), qPrintable(store.LastEntry().text));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(path + QLatin1String("-journal")));
    }
    // The next start creates the file afresh.
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM [Roles]")).value(0).toInt(), 1);
    QCOMPARE(UserVersion(store), store.SchemaVersion());
}

void TestDBManager::emptyFileIsBuiltAfresh()
{
    // What a creation interrupted by a crash leaves: a file without a table.
    const QString path = NewPath();
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM [Groups]")).value(0).toInt(), 14);
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QVERIFY(!FileBytes(path).startsWith(QByteArray("SQLite format 3")));
}

void TestDBManager::upgradeFromVersion0()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        // Turn it into the earlier schema: Providers without MaxTax, version 0.
        QVERIFY(RunRaw(store, QStringLiteral(
            "DROP TABLE [Providers];\r\n"
            "CREATE TABLE \"Providers\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
            "\"ProviderID\" INTEGER NOT NULL UNIQUE, \"Name\" TEXT NOT NULL, \"Group\" INTEGER, "
            "\"ImageVersion\" INTEGER NOT NULL, \"SupportPhone\" TEXT, \"Message\" TEXT, \"ReceiptMessage\" TEXT, "
            "\"MinAmount\" FLOAT NOT NULL, \"MaxAmount\" FLOAT NOT NULL, \"RoundAmount\" INTEGER NOT NULL DEFAULT 0, "
            "\"MinTax\" INTEGER NOT NULL, \"MinTaxPercents\" FLOAT NOT NULL, \"FixedTax\" INTEGER NOT NULL, "
            "\"MaxTaxPercents\" FLOAT NOT NULL, \"DefaultTax\" FLOAT NOT NULL, \"PayCost\" INTEGER NOT NULL, "
            "\"PayCostPercents\" FLOAT NOT NULL, \"PayCostAppend\" INTEGER NOT NULL, \"PaymentFields\" TEXT NOT NULL, "
            "\"CheckPayData\" BOOL NOT NULL DEFAULT 0, \"Deleted\" BOOL NOT NULL DEFAULT 0, "
            "\"HasNoCommissionGate\" BOOL NOT NULL DEFAULT 0, \"Abandon\" BOOL NOT NULL DEFAULT 0);\r\n"
            "INSERT INTO [Providers] ([ProviderID], [Name], [ImageVersion], [MinAmount], [MaxAmount], [MinTax], "
            "[MinTaxPercents], [FixedTax], [MaxTaxPercents], [DefaultTax], [PayCost], [PayCostPercents], "
            "[PayCostAppend], [PaymentFields]) VALUES (10, 'p', 0, 100, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 'f');\r\n"
            "PRAGMA user_version = 0;\r\n")));
        store.CloseDatabase();
    }
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QVERIFY(log.texts().contains(QStringLiteral("User version [0]")));
    QVERIFY(log.texts().contains(QStringLiteral("Update database from user version [0]")));
    for (const LogEntryContainer& e : log.entries)
        QCOMPARE(e.level, 0);
    const QStringList columns = Strings(Column(store, QStringLiteral("PRAGMA table_info([Providers])"), 1));
    QCOMPARE(columns.size(), 25);
    QCOMPARE(columns.last(), QStringLiteral("MaxTax"));
    QCOMPARE(Column(store, QStringLiteral("SELECT [MaxTax] FROM [Providers] WHERE [ProviderID]=10")).value(0), QVariant(0));
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QCOMPARE(store.LastEntry().text, QStringLiteral("Set user version database [%1]").arg(store.SchemaVersion()));
}

void TestDBManager::version0WithMaxTaxAlready()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(RunRaw(store, QStringLiteral("PRAGMA user_version = 0;")));
        store.CloseDatabase();
    }
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    bool upgradeError = false;
    for (const LogEntryContainer& e : log.entries)
        upgradeError |= e.level == 2 && e.text.contains(QLatin1String("ALTER TABLE [Providers] ADD COLUMN [MaxTax]"))
                        && e.text.contains(QLatin1String("MaxTax"));
    QVERIFY(upgradeError);
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QCOMPARE(store.LastEntry().text, QStringLiteral("Set user version database [%1]").arg(store.SchemaVersion()));
}

void TestDBManager::failedUpgradeStepKeepsTheFile()
{
    // A file of the version before payments recorded their encashment period,
    // whose step cannot run (its payments table is not there): it is not
    // opened, says why, and keeps its version for the next start.
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(RunRaw(store, QStringLiteral("DROP TABLE [Payments];\r\nPRAGMA user_version = 1;")));
        store.CloseDatabase();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        DBManager store;
        LogReceiver log;
        QVERIFY(!Open(store, log, path));
        QVERIFY(!store.IsOpen());
        QCOMPARE(store.LastEntry().level, 2);
        QVERIFY2(store.LastEntry().text.startsWith(QStringLiteral("Error while updating database to user version [%1]. Error: [")
                                                        .arg(DBManager::kPaymentPeriodsVersion)),
                 qPrintable(store.LastEntry().text));
        QVERIFY2(store.LastEntry().text.contains(QLatin1String("ALTER TABLE [Payments] ADD COLUMN [EncashmentID]")),
                 qPrintable(store.LastEntry().text));
    }
    // Nothing of the step stayed: the file is as it was.
    QString output;
    QCOMPARE(RunSqlCipher(path, QStringLiteral("PRAGMA key='%1';\nPRAGMA user_version;\n").arg(QLatin1String(kKey)), &output), 0);
    QVERIFY2(output.trimmed().endsWith(QLatin1String("1")), qPrintable(output));
}

void TestDBManager::newerVersionRefused()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(RunRaw(store, QStringLiteral("PRAGMA user_version = %1;").arg(store.SchemaVersion() + 1)));
        store.CloseDatabase();
    }
    const QByteArray before = FileBytes(path);
    DBManager store;
    LogReceiver log;
    QVERIFY(!Open(store, log, path));
    QCOMPARE(store.LastEntry().level, 2);
    QCOMPARE(store.LastEntry().text,
             QStringLiteral("Unable to open database at [%1]. Error: [user version %2 is newer than the supported version %3]")
                 .arg(path).arg(store.SchemaVersion() + 1).arg(store.SchemaVersion()));
    QVERIFY(!store.IsOpen());
    QString newer = QStringLiteral("unset");
    QVERIFY(store.DatabaseOfNewerProgram(&newer));
    QCOMPARE(newer, QString());
    QVERIFY(store.GetDictionariesVersions().isEmpty());
    QCOMPARE(store.LastEntry().text, QStringLiteral("Unable to perform query, database closed"));
    QCOMPARE(FileBytes(path), before);
}

void TestDBManager::indexesAddedToExistingFile()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        // An older file has no details index at all.
        QVERIFY(store.ExecuteUpdateScript(QStringLiteral("DROP INDEX [IX_Payments_Status]; DROP INDEX [IX_LocalTaxes_ProviderID]; "
                                                         "DROP INDEX [IX_Payments_PaymentData];")));
        store.CloseDatabase();
    }
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'IX_%'")).value(0).toInt(), 14);
    // The query planner uses them.
    const QString plan = Strings(Column(store, QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT * FROM [Payments] WHERE [Status]=300"), 3)).join(QLatin1Char(' '));
    QVERIFY2(plan.contains(QLatin1String("IX_Payments_Status")), qPrintable(plan));
    const QString detailsPlan = Strings(Column(store, QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT * FROM [Payments] WHERE [PaymentData]='1' AND [DateCreated]>='2024-01-01T00:00:00' "
        "AND [DateCreated]<='2024-01-03T00:00:00'"), 3)).join(QLatin1Char(' '));
    QVERIFY2(detailsPlan.contains(QLatin1String("IX_Payments_PaymentData")), qPrintable(detailsPlan));
}

void TestDBManager::upgradeFromVersion1KeepsEveryRow()
{
    const QString path = NewPath();
    const QStringList before = MakeFilledVersion1(path);
    QVERIFY(!before.isEmpty());
    QVERIFY(before.size() > 3 * 19);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    for (const LogEntryContainer& e : log.entries)
        QVERIFY2(e.level == 0, qPrintable(e.text));
    QVERIFY(log.texts().contains(QStringLiteral("Update database from user version [1]")));
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QCOMPARE(EveryRow(store), before);
    // The file now has what a new file has.
    DBManager fresh;
    LogReceiver freshLog;
    QVERIFY(Open(fresh, freshLog, NewPath(QStringLiteral("fresh"))));
    const QString indexes = QStringLiteral("SELECT name || ':' || sql FROM sqlite_master WHERE type='index' AND sql NOT NULL "
                                           "ORDER BY name");
    QCOMPARE(Strings(Column(store, indexes)), Strings(Column(fresh, indexes)));
    QVERIFY(IndexSql(store, QStringLiteral("IX_Payments_DateCreated")).contains(QLatin1String("[ProviderID]")));
    QCOMPARE(Column(store, QStringLiteral("PRAGMA integrity_check")).value(0).toString(), QStringLiteral("ok"));

    // Opened again: nothing more to take.
    store.CloseDatabase();
    log.entries.clear();
    QVERIFY(Open(store, log, path));
    QVERIFY(!log.texts().join(QLatin1Char('\n')).contains(QLatin1String("Update database")));
    QCOMPARE(EveryRow(store), before);
}

void TestDBManager::importIdentitiesGivenOnUpgrade()
{
    // A file of the version before import records carried their identity:
    // its records get the identity the import compares now (spelling and
    // money alike as it reads them), and the index that finds them.
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(RunRaw(store, QStringLiteral(
            "DROP INDEX [IX_ImportRecords_Identity];"
            "DROP TABLE [ImportRecords];"
            "CREATE TABLE [ImportRecords] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
            "[RunID] INTEGER NOT NULL, [Line] INTEGER NOT NULL, [Number] INTEGER NOT NULL, [ProviderID] INTEGER NOT NULL, "
            "[PaymentData] TEXT NOT NULL, [Amount] TEXT NOT NULL, [Money] INTEGER NOT NULL, [State] INTEGER NOT NULL "
            "DEFAULT 0, [PaymentID] INTEGER, [Reason] TEXT, UNIQUE ([RunID], [Line]));"
            "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], [Money], "
            "[State], [PaymentID]) VALUES (1, 0, 1, 501, '12345|Иванов', '100', 10000, 1, 1);"
            "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], [Money], "
            "[State]) VALUES (1, 1, 2, 501, ' 12345 | ИВАНОВ ', '100.00', 10000, 0);"
            "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], [Money], "
            "[State]) VALUES (1, 2, 3, 501, '12345|Иванов', 'сто', -1, 2);"
            "PRAGMA user_version = 5;")));
        store.CloseDatabase();
    }
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QVERIFY(log.texts().contains(QStringLiteral("Update database from user version [5]")));
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    const QVariantList identities = Column(store, QStringLiteral("SELECT [Identity] FROM [ImportRecords] ORDER BY [Line]"));
    QCOMPARE(identities.size(), 3);
    // (Provider 501 is not stored: its records fill no payment and are taken
    // as written.)
    const QByteArray paid = ImportIdentity::Of(501, {}, QStringLiteral("12345|Иванов"), 10000, QStringLiteral("100"));
    QCOMPARE(identities.at(0).toByteArray(), paid);
    QCOMPARE(identities.at(1).toByteArray(), paid);
    QCOMPARE(identities.at(2).toByteArray(),
             ImportIdentity::Of(501, {}, QStringLiteral("12345|Иванов"), -1, QStringLiteral("сто")));
    QVERIFY(identities.at(2).toByteArray() != paid);
    QVERIFY(!IndexSql(store, QStringLiteral("IX_ImportRecords_Identity")).isEmpty());
    // Found by it: the record left is answered by the one registered of run 1
    // only for another run; within its own run nothing answers.
    bool ok = false;
    QVERIFY(store.GetImportAnswers(1, &ok).isEmpty());
    QVERIFY(ok);
}

void TestDBManager::sentIdentitiesAndEarlierPaymentsOnUpgrade()
{
    // A provider whose field prepends "+7": a payment to "9172000001" sends
    // "+79172000001". Files of earlier versions: (a) one whose import kept no
    // records, (b) one whose records' identities were the details as written.
    // Upgraded, each record is known by the value its payment sent (or would
    // send), and the payments stored before the first one registered from an
    // import record are kept as the records of an ended run of their own, so
    // that the file imported again is known, with or without the prefix.
    const auto provider = []() {
        Provider phone;
        phone.ProviderID = 502;
        phone.Name = QStringLiteral("Мобильная связь");
        phone.PaymentFields = QStringLiteral("1\t2\t3\tТелефон\t\\d{10}\t\t+7;1");
        return phone;
    };
    const auto payment = [](const QString& data, int kopecks) {
        const QDateTime at(QDate(2026, 12, 1), QTime(10, 0));
        return Payment(-1, 0, 502, QString(), kopecks, kopecks - 200, data, 100, 100, at, at, false);
    };
    const auto record = [](const QString& details) {
        ImportRecord made;
        made.Number = 1;
        made.ProviderID = 502;
        made.PaymentData = details;
        made.Amount = QStringLiteral("100");
        made.Money = 10000;
        return made;
    };
    const auto newRun = []() {
        ImportRun run;
        run.File = QStringLiteral("again.csv");
        run.Began = QDateTime::currentDateTime();
        run.Owner = QStringLiteral("station/1///");
        return run;
    };
    for (const bool withRecords : {false, true}) {
        const QString path = NewPath(withRecords ? QStringLiteral("records") : QStringLiteral("norecords"));
        int typed = -1;
        {
            DBManager store;
            LogReceiver log;
            QVERIFY(Open(store, log, path));
            QVERIFY(store.AddProvider(provider()));
            // Paid before: 9172000001 (with its prefix, as sent), 9172000002.
            QVERIFY(store.AddPayment(payment(QStringLiteral("+79172000001"), 10000)) > 0);
            QVERIFY(store.AddPayment(payment(QStringLiteral("+79172000002"), 10000)) > 0);
            if (withRecords) {
                // Then an import of the version that kept records: its record
                // registered, and its identity the details as then written.
                QVERIFY(RunRaw(store, QStringLiteral(
                    "INSERT INTO [ImportRuns] ([File], [Began], [Owner], [Records], [Ended]) VALUES ('day.csv', "
                    "'2026-12-02T10:00:00', 'station/1///', 2, '2026-12-02T10:01:00');"
                    "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], "
                    "[PaymentData], [StateCode], [Status], [DateCreated], [DateUpdated], [Cancelled]) VALUES (0, 502, "
                    "10000, 9800, 0, '+79172000003', 100, 100, '2026-12-02T10:00:00', '2026-12-02T10:00:00', 'false');"
                    "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], "
                    "[Money], [State], [PaymentID], [Identity]) VALUES (1, 0, 1, 502, '9172000003', '100', 10000, 1, 3, "
                    "x'00');"
                    "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], "
                    "[Money], [State], [Identity]) VALUES (1, 1, 2, 502, '9172000004', '100', 10000, 2, x'00');")));
                // A payment typed after it: no import's.
                typed = store.AddPayment(payment(QStringLiteral("+79172000005"), 10000));
                QVERIFY(typed > 0);
                QVERIFY(RunRaw(store, QStringLiteral("PRAGMA user_version = 6;")));
            } else {
                QVERIFY(RunRaw(store, QStringLiteral("DROP INDEX [IX_ImportRecords_Identity]; DROP TABLE [ImportRecords]; "
                                                     "DROP TABLE [ImportRuns]; PRAGMA user_version = 4;")));
            }
            store.CloseDatabase();
        }
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QCOMPARE(UserVersion(store), store.SchemaVersion());
        const QList<PaymentFieldDefinition> fields = PaymentFieldDefinition::Fields(provider().PaymentFields);
        // The run of the earlier payments: ended, its records registered,
        // each known by what its payment sent.
        const QVariantList earlier = Column(store, QStringLiteral("SELECT [ID] FROM [ImportRuns] WHERE [Owner]='%1'")
                                                       .arg(QLatin1String(ImportRun::kEarlierPayments)));
        QCOMPARE(earlier.size(), 1);
        const int earlierRun = earlier.first().toInt();
        QVERIFY(store.GetImportRun(earlierRun).Ended.isValid());
        const QList<ImportRecord> kept = store.GetImportRecords(earlierRun);
        QCOMPARE(kept.size(), 2);
        for (int i = 0; i < kept.size(); ++i) {
            QCOMPARE(kept.at(i).State, ImportRecordState::Registered);
            QCOMPARE(kept.at(i).PaymentID, i + 1);
            QCOMPARE(kept.at(i).PaymentData, QStringLiteral("+7917200000%1").arg(i + 1));
            QCOMPARE(kept.at(i).Money, 10000);
            QCOMPARE(kept.at(i).Identity,
                     ImportIdentity::OfSent(502, QStringLiteral("+7917200000%1").arg(i + 1), 10000));
        }
        if (withRecords) {
            // The records of the import: the registered one known by what its
            // payment sent, the other by what it would send.
            const QList<ImportRecord> day = store.GetImportRecords(1);
            QCOMPARE(day.at(0).Identity, ImportIdentity::OfSent(502, QStringLiteral("+79172000003"), 10000));
            QCOMPARE(day.at(1).Identity, ImportIdentity::Of(day.at(1), fields));
            QCOMPARE(day.at(1).Identity, ImportIdentity::OfSent(502, QStringLiteral("+79172000004"), 10000));
            // The payment typed after the import's records were kept is none.
            QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM [ImportRecords] WHERE [PaymentID]=%1").arg(typed))
                         .value(0)
                         .toInt(),
                     0);
        }
        // The same accounts imported again, with and without the prefix.
        const int run = store.AddImportRun(newRun(), {record(QStringLiteral("9172000001")),
                                                      record(QStringLiteral("+79172000002")),
                                                      record(QStringLiteral("9172000003")),
                                                      record(QStringLiteral("9172000005"))});
        QVERIFY(run > 0);
        bool ok = false;
        const QList<ImportAnswer> answers = store.GetImportAnswers(run, &ok);
        QVERIFY(ok);
        QCOMPARE(answers.size(), withRecords ? 3 : 2);
        QCOMPARE(answers.at(0).Line, 0);
        QVERIFY(answers.at(0).By.Earlier);
        QCOMPARE(answers.at(1).Line, 1);
        QVERIFY(answers.at(1).By.Earlier);
        if (withRecords) {
            QCOMPARE(answers.at(2).Line, 2);
            QVERIFY(!answers.at(2).By.Earlier);
        }
        // Taken again, the step adds nothing and changes nothing.
        const QStringList rows = Strings(Column(store, QStringLiteral("SELECT [RunID] || ':' || [Line] || ':' || "
                                                                      "hex([Identity]) FROM [ImportRecords] ORDER BY [ID]")));
        QVERIFY(RunRaw(store, QStringLiteral("PRAGMA user_version = 6;")));
        store.CloseDatabase();
        QVERIFY(Open(store, log, path));
        QCOMPARE(Strings(Column(store, QStringLiteral("SELECT [RunID] || ':' || [Line] || ':' || hex([Identity]) FROM "
                                                      "[ImportRecords] ORDER BY [ID]"))),
                 rows);
    }
}

void TestDBManager::failedUpgradeStepLeavesFileAsItWas()
{
    const QString path = NewPath();
    QStringList rows;
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(MakeVersion1(store));
        QVERIFY(FillEveryTable(store));
        // A table in the place of one of the new indexes: the step cannot
        // create it, after it has already dropped the period index.
        QVERIFY(store.ExecuteUpdateScript(QStringLiteral("CREATE TABLE [IX_Payments_Cancelled] ([x] INTEGER);")));
        rows = EveryRow(store);
        store.CloseDatabase();
    }
    // The steps before the blocked one are taken; the blocked one leaves the
    // file as they left it, and so does every later start until it can run.
    // (The step after it, which the program needs, is taken all the same;
    // the file keeps the version before the blocked one.)
    const int blockedVersion = DBManager::kFiscalSalesVersion - 1;
    QByteArray bytes;
    for (int attempt = 0; attempt < 2; ++attempt) {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QCOMPARE(store.LastEntry().level, 2);
        QVERIFY2(store.LastEntry().text.startsWith(QStringLiteral("Error while updating database to user version [%1]. Error: [")
                                                       .arg(blockedVersion)),
                 qPrintable(store.LastEntry().text));
        QCOMPARE(UserVersion(store), blockedVersion - 1);
        QCOMPARE(IndexSql(store, QStringLiteral("IX_Payments_DateCreated")),
                 QStringLiteral("CREATE INDEX [IX_Payments_DateCreated] ON [Payments] ([DateCreated])"));
        QCOMPARE(EveryRow(store), rows);
        // The store works on the file as it is.
        QVERIFY(!store.GetDictionariesVersions().isEmpty());
        store.CloseDatabase();
        if (attempt == 0)
            bytes = FileBytes(path);
        else
            QCOMPARE(FileBytes(path), bytes);
    }

    // Once the obstacle is gone, the next start takes the step.
    {
        DBManager store;
        LogReceiver log;
        QVERIFY(Open(store, log, path));
        QVERIFY(store.ExecuteUpdateScript(QStringLiteral("DROP TABLE [IX_Payments_Cancelled];")));
        store.CloseDatabase();
    }
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QVERIFY(!IndexSql(store, QStringLiteral("IX_Payments_Cancelled")).isEmpty());
    rows.removeIf([](const QString& row) { return row.startsWith(QLatin1String("IX_Payments_Cancelled|")); });
    QCOMPARE(EveryRow(store), rows);
}

void TestDBManager::upgradeRunsApartFromTheCallingThread()
{
    const QString path = NewPath();
    const QStringList before = MakeFilledVersion1(path);
    QVERIFY(!before.isEmpty());

    // Each step waits until this thread has run a timer after hearing of
    // it: the steps go on only while this thread is free.
    QSemaphore proceed;  // outlives the upgrade, which waits for its worker
    LogReceiver log;
    StoreUpgrade upgrade(path, QString::fromLatin1(kKey));
    upgrade.SetLog(&log, &level);
    std::atomic<QThread*> stepThread{nullptr};
    upgrade.SetStepGate([&](int) {
        stepThread = QThread::currentThread();
        proceed.acquire();
    });
    // A failed check leaves no step held (the upgrade's end is waited for).
    const auto releaseAll = qScopeGuard([&]() { proceed.release(10); });
    StepNews news;
    QStringList timers;
    connect(&upgrade, &StoreUpgrade::StepStarted, &upgrade, [&](int step, int steps, int version) {
        news.append({step, steps, version});
        QTimer::singleShot(0, &upgrade, [&, version]() {
            timers.append(QStringLiteral("timer during step to %1").arg(version));
            proceed.release();
        });
    });
    QSignalSpy finished(&upgrade, &StoreUpgrade::Finished);
    upgrade.Start();
    QVERIFY(upgrade.IsRunning());
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY(upgrade.Succeeded());
    StepNews expectedNews;
    QStringList expectedTimers;
    const int steps = LastVersion() - 1;
    for (int version = 2; version <= LastVersion(); ++version) {
        expectedNews.append({version - 1, steps, version});
        expectedTimers.append(QStringLiteral("timer during step to %1").arg(version));
    }
    QCOMPARE(news, expectedNews);
    QCOMPARE(timers, expectedTimers);
    QVERIFY(stepThread.load() && stepThread.load() != QThread::currentThread());
    // The store's entries came to this thread's receiver.
    QVERIFY(log.texts().contains(QStringLiteral("Update database from user version [1]")));
    for (const LogEntryContainer& e : log.entries)
        QVERIFY2(e.level == 0, qPrintable(e.text));

    // The next open finds nothing to do; every row is there.
    CheckUpgraded(path, before);
}

void TestDBManager::handedOverUpgradeEndsAsInPlace_data()
{
    QTest::addColumn<QString>("script");  // turns a new file into an older one
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("version");     // the file's version afterwards
    QTest::newRow("version 1") << QString() << true << LastVersion();
    // An optional step blocked: the file keeps the version before it.
    QTest::newRow("optional step fails") << QStringLiteral("CREATE TABLE [IX_Payments_Cancelled] ([x] INTEGER);") << true
                                         << DBManager::kFiscalSalesVersion - 2;
    // A required step fails: the file stays closed at its version.
    QTest::newRow("required step fails") << QStringLiteral("DROP TABLE [Payments];") << false << 1;
}

void TestDBManager::handedOverUpgradeEndsAsInPlace()
{
    QFETCH(QString, script);
    QFETCH(bool, opens);
    QFETCH(int, version);
    const QString inPlace = NewPath(QStringLiteral("in-place"));
    const QString apart = NewPath(QStringLiteral("apart"));
    QVERIFY(!MakeFilledVersion1(inPlace, script).isEmpty());
    QVERIFY(QFile::copy(inPlace, apart));

    DBManager here;
    LogReceiver hereLog;
    QCOMPARE(Open(here, hereLog, inPlace), opens);

    DBManager handing;
    LogReceiver handingLog;
    int runs = 0;
    QThread* opener = QThread::currentThread();
    handing.SetUpgradeRunner([&](const QString& path, const QString& key) {
        ++runs;
        // The store's own connection is closed while the steps run apart.
        [&]() { QVERIFY(!handing.IsOpen()); }();
        StoreUpgrade upgrade(path, key);
        upgrade.SetLog(&handingLog, &level);
        const bool ok = upgrade.Run();
        [&]() { QCOMPARE(QThread::currentThread(), opener); }();
        return ok;
    });
    QCOMPARE(Open(handing, handingLog, apart), opens);
    QCOMPARE(runs, 1);
    QCOMPARE(handing.IsOpen(), opens);
    QVERIFY(handingLog.texts().contains(QStringLiteral("Update database from user version [1] on a connection of its own")));

    // The same errors are logged, and the files end alike.
    const auto errors = [](const LogReceiver& log) {
        QStringList texts;
        for (const LogEntryContainer& e : log.entries) {
            if (e.level == 2)
                texts.append(e.text);
        }
        return texts;
    };
    QCOMPARE(errors(handingLog), errors(hereLog));
    QCOMPARE(here.IsOpen(), opens);
    if (opens) {
        QCOMPARE(EveryRow(handing), EveryRow(here));
        QCOMPARE(UserVersion(handing), version);
        QCOMPARE(UserVersion(here), version);
    }
    here.CloseDatabase();
    handing.CloseDatabase();
    QCOMPARE(StoredVersion(apart), version);
    QCOMPARE(StoredVersion(inPlace), version);
}

void TestDBManager::longStepToldInPieces()
{
    // More payments than one statement of the periods' step rewrites: the
    // step tells each stretch, and every payment gets its period.
    const int payments = DBManager::kStepRows + 123;
    const QString path = NewPath();
    QVERIFY(!MakeFilledVersion1(path, QStringLiteral(
        "INSERT INTO [Encashments] ([StartDate], [EndDate], [Amount], [Profit]) VALUES ('2020-01-01T00:00:00', NULL, 0, 0);"
        "WITH RECURSIVE [N]([I]) AS (SELECT 1 UNION ALL SELECT [I]+1 FROM [N] WHERE [I]<%1) "
        "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], [PaymentData], "
        "[StateCode], [Status], [DateCreated], [Cancelled], [TimesProcessed]) "
        "SELECT [I], 501, 100, 98, 0, 'x', 200, 100, '2021-05-01T10:00:00', 'false', 1 FROM [N];"
        "UPDATE [Payments] SET [EncashmentID]=NULL;").arg(payments)).isEmpty());

    StoreUpgrade upgrade(path, QString::fromLatin1(kKey));
    int version = 0;
    QMap<int, QList<qint64>> done;   // by step version: the pieces told
    QMap<int, qint64> totals;
    connect(&upgrade, &StoreUpgrade::StepStarted, &upgrade, [&](int, int, int stepVersion) { version = stepVersion; });
    connect(&upgrade, &StoreUpgrade::StepProgress, &upgrade, [&](qint64 piece, qint64 total) {
        done[version].append(piece);
        totals[version] = total;
    });
    QVERIFY(upgrade.Run());
    const qint64 all = payments + 3;  // and the three rows every table was given
    QCOMPARE(totals.value(DBManager::kPaymentPeriodsVersion), all);
    QCOMPARE(done.value(DBManager::kPaymentPeriodsVersion),
             (QList<qint64>{DBManager::kStepRows, all}));
    // The indexes step tells each index built.
    const QList<qint64> indexes = done.value(DBManager::kPaymentPeriodsVersion + 1);
    QVERIFY(indexes.size() > 1);
    QCOMPARE(indexes.last(), totals.value(DBManager::kPaymentPeriodsVersion + 1));

    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, path));
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [ProviderID]=501 AND [EncashmentID]=("
                                          "SELECT [ID] FROM [Encashments] WHERE [EndDate] IS NULL)"))
                 .value(0)
                 .toInt(),
             payments);
}

void TestDBManager::twoUpgradesAtOnce()
{
    // Two starts on the same file at once: each step is a transaction of
    // its own that can be taken again, so both end and the file is whole.
    const QString path = NewPath();
    const QStringList before = MakeFilledVersion1(path);
    QVERIFY(!before.isEmpty());
    StoreUpgrade first(path, QString::fromLatin1(kKey));
    StoreUpgrade second(path, QString::fromLatin1(kKey));
    QSignalSpy firstEnded(&first, &StoreUpgrade::Finished);
    QSignalSpy secondEnded(&second, &StoreUpgrade::Finished);
    first.Start();
    second.Start();
    QTRY_VERIFY_WITH_TIMEOUT(firstEnded.size() == 1 && secondEnded.size() == 1, 60000);
    QVERIFY(first.Succeeded());
    QVERIFY(second.Succeeded());

    CheckUpgraded(path, before);
}

void TestDBManager::upgradeHeldWhileAnotherTakesTheSteps()
{
    // A start held between two steps while another takes them all: going on,
    // it finds them taken and never sets the file's version back.
    const QString path = NewPath();
    const QStringList before = MakeFilledVersion1(path);
    QVERIFY(!before.isEmpty());
    QSemaphore proceed;  // outlives the upgrade, which waits for its worker
    StoreUpgrade held(path, QString::fromLatin1(kKey));
    held.SetStepGate([&](int version) {
        if (version > DBManager::kPaymentPeriodsVersion)
            proceed.acquire();
    });
    // A failed check leaves no step held (the upgrade's end is waited for).
    const auto releaseAll = qScopeGuard([&]() { proceed.release(10); });
    QList<int> heldSteps;
    connect(&held, &StoreUpgrade::StepStarted, &held, [&](int, int, int version) { heldSteps.append(version); });
    QSignalSpy heldEnded(&held, &StoreUpgrade::Finished);
    held.Start();
    QTRY_COMPARE_WITH_TIMEOUT(heldSteps.size(), 2, 60000);  // waiting before the third version's step
    QCOMPARE(StoredVersion(path), DBManager::kPaymentPeriodsVersion);

    StoreUpgrade other(path, QString::fromLatin1(kKey));
    QVERIFY(other.Run());
    QCOMPARE(StoredVersion(path), LastVersion());

    proceed.release();
    QTRY_COMPARE_WITH_TIMEOUT(heldSteps.size(), 3, 60000);  // waiting before the next step
    QCOMPARE(StoredVersion(path), LastVersion());
    proceed.release(LastVersion());
    QVERIFY(heldEnded.wait(60000));
    QVERIFY(held.Succeeded());

    CheckUpgraded(path, before);
}

void TestDBManager::killedUpgradeResumes_data()
{
    QTest::addColumn<int>("hold");  // killed before the step bringing this version
    for (int version = DBManager::kPaymentPeriodsVersion; version <= LastVersion(); ++version)
        QTest::addRow("killed before the step to %d", version) << version;
}

void TestDBManager::killedUpgradeResumes()
{
    QFETCH(int, hold);
    const QString path = NewPath();
    const QStringList before = MakeFilledVersion1(path);
    QVERIFY(!before.isEmpty());

    // A run of this program upgrades the file and is killed between two steps.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRUM_UPGRADE_CHILD"), path);
    environment.insert(QStringLiteral("KESTRUM_UPGRADE_HOLD"), QString::number(hold));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(30000));
    QByteArray said;
    while (!said.contains('\n') && child.waitForReadyRead(60000))
        said += child.readAllStandardOutput();
    QCOMPARE(said.trimmed(), QByteArray("holding ") + QByteArray::number(hold));
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // The file keeps the version of the last step taken.
    QCOMPARE(StoredVersion(path), hold - 1);

    // The next start goes on from there, and tells its steps again.
    StoreUpgrade upgrade(path, QString::fromLatin1(kKey));
    StepNews news;
    connect(&upgrade, &StoreUpgrade::StepStarted, &upgrade,
            [&](int step, int steps, int version) { news.append({step, steps, version}); });
    QVERIFY(upgrade.Run());
    const int left = LastVersion() - hold + 1;
    QCOMPARE(news.size(), left);
    QCOMPARE(news.first(), (QList<int>{1, left, hold}));
    QCOMPARE(news.last(), (QList<int>{left, left, LastVersion()}));

    CheckUpgraded(path, before);
}

void TestDBManager::killedInsideStepUndoneApart()
{
    // Payments enough for the periods' step to tell a stretch done while its
    // transaction is still open.
    const QString path = NewPath();
    const QStringList before = MakeFilledVersion1(path, QStringLiteral(
        "INSERT INTO [Encashments] ([StartDate], [EndDate], [Amount], [Profit]) VALUES ('2020-01-01T00:00:00', NULL, 0, 0);"
        "WITH RECURSIVE [N]([I]) AS (SELECT 1 UNION ALL SELECT [I]+1 FROM [N] WHERE [I]<%1) "
        "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], [PaymentData], "
        "[StateCode], [Status], [DateCreated], [Cancelled], [TimesProcessed]) "
        "SELECT [I], 501, 100, 98, 0, 'x', 200, 100, '2021-05-01T10:00:00', 'false', 1 FROM [N];"
        "UPDATE [Payments] SET [EncashmentID]=NULL;").arg(DBManager::kStepRows + 123));
    QVERIFY(!before.isEmpty());
    // The same file upgraded without a stop: what the killed one must become.
    const QString whole = NewPath(QStringLiteral("whole"));
    QVERIFY(QFile::copy(path, whole));
    StoreUpgrade uninterrupted(whole, QString::fromLatin1(kKey));
    QVERIFY(uninterrupted.Run());

    // A run of this program upgrades the file and is killed in the middle of
    // a step.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRUM_UPGRADE_CHILD"), path);
    environment.insert(QStringLiteral("KESTRUM_UPGRADE_HOLD"), QStringLiteral("-1"));
    environment.insert(QStringLiteral("KESTRUM_UPGRADE_INSIDE"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(30000));
    QByteArray said;
    while (!said.contains('\n') && child.waitForReadyRead(60000))
        said += child.readAllStandardOutput();
    QCOMPARE(said.trimmed(), QByteArray("inside"));
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    QVERIFY(DBManager::InterruptedChangeLeft(path));

    // The next open hands the file over before reading it: the change is
    // undone apart, where the steps then run, not on the opening thread.
    DBManager store;
    LogReceiver log;
    int runs = 0;
    bool leftAtRun = false;
    store.SetUpgradeRunner([&](const QString& file, const QString& key) {
        if (++runs == 1)
            leftAtRun = DBManager::InterruptedChangeLeft(file);
        StoreUpgrade upgrade(file, key);
        return upgrade.Run();
    });
    QVERIFY(Open(store, log, path));
    QCOMPARE(runs, 1);
    QVERIFY(leftAtRun);
    QVERIFY(!DBManager::InterruptedChangeLeft(path));
    QVERIFY(log.texts().contains(
        QStringLiteral("Database holds an interrupted change, undone on a connection of its own")));
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QCOMPARE(Column(store, QStringLiteral("PRAGMA integrity_check")).value(0).toString(), QStringLiteral("ok"));
    DBManager expected;
    LogReceiver expectedLog;
    QVERIFY(Open(expected, expectedLog, whole));
    QCOMPARE(EveryRow(store), EveryRow(expected));
}

void TestDBManager::reopenConnectsSignalOnce()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    store.CloseDatabase();
    QVERIFY(Open(store, log, NewPath()));
    log.entries.clear();
    store.CloseDatabase();
    QVERIFY(store.GetDictionariesVersions().isEmpty());
    QCOMPARE(log.entries.size(), 1);
}

// ---------------------------------------------------------------------------
// Update scripts and dictionary versions

void TestDBManager::executeUpdateScript()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    log.entries.clear();

    QVERIFY(store.ExecuteUpdateScript(QString()));
    QVERIFY(store.ExecuteUpdateScript(QStringLiteral("  \r\n ; ;\r\n")));
    QVERIFY(log.entries.isEmpty());

    QVERIFY(!store.ExecuteUpdateScript(QStringLiteral(
        "INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('first', 1);\r\n"
        "INSERT INTO [NoSuchTable] VALUES (2);\r\n"
        "INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('third', 3);\r\n")));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().level, 2);
    QVERIFY2(log.entries.first().text.startsWith(QLatin1String("Error while executing update script. Error: [")), qPrintable(log.entries.first().text));
    QVERIFY(log.entries.first().text.contains(QLatin1String("NoSuchTable")));
    // A script runs whole or not at all: the statement before the failing one is not kept.
    QVERIFY(store.GetDictionaryVersion(QStringLiteral("first")).Name.isEmpty());
    QVERIFY(store.GetDictionaryVersion(QStringLiteral("third")).Name.isEmpty());
    QVERIFY(store.ExecuteUpdateScript(QStringLiteral("INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('first', 1);")));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("first")).Version, 1);

    // A statement preceded by a line break runs unchanged.
    QVERIFY(store.ExecuteUpdateScript(QStringLiteral("\r\nUPDATE [DictionaryVersions] SET [Version]=5 WHERE [Name]='first';")));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("first")).Version, 5);
}

// An update's script runs once, whole, recorded with the update in the same
// transaction: again it runs nothing; a failure keeps nothing and records
// nothing; a statement that would end the transaction is refused before
// anything runs. The record survives closing and opening the file.
void TestDBManager::executeUpdateScriptOnce()
{
    DBManager store;
    LogReceiver log;
    const QString path = NewPath();
    QVERIFY(Open(store, log, path));
    const QString add = QStringLiteral(
        "INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('counted', 1);\r\n"
        "UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='counted';\r\n");
    const auto counted = [&store]() { return store.GetDictionaryVersion(QStringLiteral("counted")).Version; };

    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 a"), add), 1);
    QCOMPARE(counted(), 2);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 a"), add), 0);
    QCOMPARE(counted(), 2);
    QVERIFY(store.CloseDatabase());
    QVERIFY(Open(store, log, path));
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 a"), add), 0);
    QCOMPARE(counted(), 2);

    // Failing part-way: nothing of it, and not recorded, so it may run later.
    log.entries.clear();
    const QString failing = QStringLiteral(
        "UPDATE [DictionaryVersions] SET [Version]=100 WHERE [Name]='counted';\r\n"
        "INSERT INTO [NoSuchTable] VALUES (2);\r\n");
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.26 b"), failing), -1);
    QCOMPARE(counted(), 2);
    QCOMPARE(log.entries.size(), 1);
    QVERIFY(log.entries.first().text.contains(QLatin1String("NoSuchTable")));
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.26 b"),
                                           QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=7 WHERE [Name]='counted';")),
             1);
    QCOMPARE(counted(), 7);

    // A script that would end its own transaction half-way is refused whole.
    for (const char* control : {"COMMIT", "END TRANSACTION", "BEGIN", "ROLLBACK", "  commit"}) {
        const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=50 WHERE [Name]='counted';\r\n%1;\r\n"
                                              "UPDATE [DictionaryVersions] SET [Version]=60 WHERE [Name]='counted';")
                                   .arg(QLatin1String(control));
        QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.27 c"), script), -1);
        QCOMPARE(counted(), 7);
    }
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.27 c"), QStringLiteral("SELECT 1;")), 1);
}

void TestDBManager::deniedStatementRefusesScriptWhole_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("denied");  // what the log names
    // Each one hidden as a script's author might: behind block and line
    // comments, in odd case and spacing. SQLite's parser finds them all.
    QTest::newRow("commit behind an empty block comment") << "/**/COMMIT" << "transaction control (COMMIT)";
    QTest::newRow("commit behind a note") << "/* note */ COMMIT" << "transaction control (COMMIT)";
    QTest::newRow("commit after line comments") << "-- one\n-- two\ncommit" << "transaction control (COMMIT)";
    QTest::newRow("end in odd case and spacing") << "\t eNd \n  TrAnSaCtIoN " << "transaction control (COMMIT)";
    QTest::newRow("begin with a comment inside") << "BEGIN /* x */ IMMEDIATE" << "transaction control (BEGIN)";
    QTest::newRow("rollback") << "-- undo\n RollBack" << "transaction control (ROLLBACK)";
    QTest::newRow("savepoint") << "/* s */ SaVePoInT [sp]" << "a savepoint (BEGIN sp)";
    QTest::newRow("release") << "release /**/ sp" << "a savepoint (RELEASE sp)";
    QTest::newRow("rollback to a savepoint") << "ROLLBACK TO sp" << "a savepoint (ROLLBACK sp)";
    QTest::newRow("attach") << "/* a */ aTTaCh DATABASE ':memory:' AS [other]" << "ATTACH";
    QTest::newRow("detach") << "-- d\nDeTaCh main" << "DETACH main";
    QTest::newRow("pragma") << "pragma user_version=9" << "PRAGMA user_version";
    QTest::newRow("pragma key") << "PRAGMA\n/* k */ key = 'other'" << "PRAGMA key";
    QTest::newRow("pragma rekey") << "PrAgMa   rekey='other'" << "PRAGMA rekey";
    QTest::newRow("pragma writable schema") << "--w\nPRAGMA writable_schema = 1" << "PRAGMA writable_schema";
    QTest::newRow("vacuum") << "vacuum" << "as for VACUUM";
    QTest::newRow("vacuum behind comments") << "/* c */ -- d\n VaCuUm main" << "as for VACUUM";
    QTest::newRow("temporary table hiding the payments")
        << "CREATE TEMP TABLE [Payments] ([x])" << "a temporary object (Payments)";
    QTest::newRow("temporary view") << "create temporary view [v] as select 1" << "a temporary object (v)";
    QTest::newRow("temporary trigger")
        << "CREATE TEMP TRIGGER [t] AFTER INSERT ON [Payments] BEGIN SELECT 1; END" << "a temporary object (t)";
}

// A statement SQLite's authorizer denies refuses the whole script: the
// statement before it is not kept, the update is not recorded, and the log
// names what was denied. The check says the same and keeps nothing either.
void TestDBManager::deniedStatementRefusesScriptWhole()
{
    QFETCH(QString, statement);
    QFETCH(QString, denied);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("counted"), 1)));
    const auto counted = [&store]() { return store.GetDictionaryVersion(QStringLiteral("counted")).Version; };
    const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=50 WHERE [Name]='counted';\r\n"
                                          "%1;\r\n"
                                          "UPDATE [DictionaryVersions] SET [Version]=60 WHERE [Name]='counted';")
                               .arg(statement);
    const QString update = QStringLiteral("5.25 digest");

    QString reason;
    QCOMPARE(store.CheckUpdateScript(update, script, &reason), -1);
    QVERIFY2(reason.contains(denied) && reason.contains(QLatin1String("update script")), qPrintable(reason));
    QVERIFY2(reason.startsWith(QLatin1String("statement 2 ")), qPrintable(reason));
    QCOMPARE(counted(), 1);

    log.entries.clear();
    QCOMPARE(store.ExecuteUpdateScriptOnce(update, script), -1);
    QCOMPARE(counted(), 1);
    QCOMPARE(log.entries.size(), 1);
    QVERIFY2(log.entries.first().text.contains(denied), qPrintable(log.entries.first().text));
    QVERIFY(!store.ExecuteUpdateScript(script));
    QCOMPARE(counted(), 1);
    // Nothing recorded: the version's sound script runs afterwards.
    QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM [UpdateScripts]")).value(0).toInt(), 0);
    QCOMPARE(UserVersion(store), store.SchemaVersion());
    QCOMPARE(store.ExecuteUpdateScriptOnce(update, QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=2;")), 1);
    QCOMPARE(counted(), 2);
    // Nothing of the script stays on the connection either.
    QCOMPARE(Column(store, QStringLiteral("SELECT COUNT(*) FROM [sqlite_temp_master]")).value(0).toInt(), 0);
    QVERIFY(!Strings(Column(store, QStringLiteral("PRAGMA database_list"), 1)).contains(QStringLiteral("other")));
}

// Where a statement ends is the parser's to say: a ';' inside a trigger's
// body or a text is part of its statement, and a text that reads like a
// statement is only text.
void TestDBManager::statementsAsSqliteReadsThem()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    const QString script = QStringLiteral(
        "-- a migration as its author wrote it\r\n"
        "CREATE TABLE [Notes] ([ID] INTEGER PRIMARY KEY, [Text] TEXT);\r\n"
        "/* every note is counted */\r\n"
        "CREATE TRIGGER [NotesCounted] AFTER INSERT ON [Notes] BEGIN\r\n"
        "  INSERT INTO [DictionaryVersions] ([Name], [Version]) VALUES ('note ' || NEW.[ID], 1);\r\n"
        "  UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='note ' || NEW.[ID];\r\n"
        "END;\r\n"
        "INSERT INTO [Notes] ([ID], [Text]) VALUES (1, 'first; COMMIT; PRAGMA key=''x''');\r\n"
        "ALTER TABLE [Notes] ADD COLUMN [Kept] INTEGER NOT NULL DEFAULT 1;\r\n"
        "CREATE INDEX [IX_Notes_Kept] ON [Notes] ([Kept]);\r\n"
        "WITH RECURSIVE [N]([I]) AS (SELECT 2 UNION ALL SELECT [I]+1 FROM [N] WHERE [I]<3)\r\n"
        "  INSERT INTO [Notes] ([ID], [Text]) SELECT [I], upper('n') FROM [N];\r\n"
        "SELECT COUNT(*) FROM [Notes];;\r\n"
        "-- the end");
    QString reason;
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 d"), script, &reason), 1);
    QVERIFY(Column(store, QStringLiteral("SELECT name FROM sqlite_master WHERE name='Notes'")).isEmpty());
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 d"), script), 1);
    QCOMPARE(Strings(Column(store, QStringLiteral("SELECT [Text] FROM [Notes] ORDER BY [ID]"))),
             (QStringList{QStringLiteral("first; COMMIT; PRAGMA key='x'"), QStringLiteral("N"), QStringLiteral("N")}));
    for (int id = 1; id <= 3; ++id)
        QCOMPARE(store.GetDictionaryVersion(QStringLiteral("note %1").arg(id)).Version, 2);
}

// A version's script runs once, whatever script comes under its name later;
// a database that records a later version, or was made by one, runs no
// earlier version's script.
void TestDBManager::versionScriptRunsOnce()
{
    const QString add = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=[Version]+1 WHERE [Name]='counted';");
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("counted"), 0)));
    const auto counted = [&store]() { return store.GetDictionaryVersion(QStringLiteral("counted")).Version; };
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 first"), add), 1);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 changed"), add + add), 0);
    QString reason;
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 changed"), add + add, &reason), 0);
    QCOMPARE(counted(), 1);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.26 next"), add), 1);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.24 earlier"), add), 0);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.3 earlier"), add), 0);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.100 later"), add), 1);
    QCOMPARE(counted(), 3);

    // Made by the program of version 5.30: its scripts and the earlier ones
    // are in what it made.
    DBManager made;
    made.SetProgramVersion(QStringLiteral("5.30"));
    const QString madePath = NewPath(QStringLiteral("made"));
    QVERIFY(Open(made, log, madePath));
    QCOMPARE(made.CheckUpdateScript(QStringLiteral("5.30 x"), add, &reason), 0);
    QCOMPARE(made.ExecuteUpdateScriptOnce(QStringLiteral("5.29 x"), add), 0);
    QCOMPARE(made.CheckUpdateScript(QStringLiteral("5.31 x"), QString(), &reason), 1);
    QVERIFY(made.CloseDatabase());
    // Opened again, by a later program, the file still says what made it.
    DBManager later;
    later.SetProgramVersion(QStringLiteral("5.31"));
    QVERIFY(Open(later, log, madePath));
    QCOMPARE(later.CheckUpdateScript(QStringLiteral("5.31 x"), QString(), &reason), 1);
    QCOMPARE(Strings(Column(later, QStringLiteral("SELECT [Update] FROM [UpdateScripts]"))),
             QStringList{QStringLiteral("5.30 created")});
}

void TestDBManager::functionsAllowedByName_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("denied");  // empty: allowed
    // What copies the database under another key, loads code, or reaches
    // past the script's own arguments is denied, however it is written.
    QTest::newRow("sqlcipher_export") << "sqlcipher_export('main')" << "sqlcipher_export";
    QTest::newRow("sqlcipher_export in odd case") << "SqLcIpHeR_ExPoRt /* x */ ('main')" << "sqlcipher_export";
    QTest::newRow("load_extension") << "load_extension('/tmp/x.so')" << "load_extension";
    QTest::newRow("randomblob") << "length(randomblob(1000000000))" << "randomblob";
    QTest::newRow("zeroblob") << "length(zeroblob(1000000000))" << "zeroblob";
    QTest::newRow("sqlite_version") << "sqlite_version()" << "sqlite_version";
    QTest::newRow("fts3_tokenizer") << "fts3_tokenizer('simple')" << "fts3_tokenizer";
    // Those a migration uses, the program's own among them.
    QTest::newRow("count, sum, coalesce") << "coalesce((SELECT sum([Version]) FROM [DictionaryVersions]), count(*))" << "";
    QTest::newRow("strftime") << "strftime('%Y-%m-%dT%H:%M:%S', '2026-12-13', '-1 day')" << "";
    QTest::newRow("text") << "length(replace(upper(trim(' a ')), 'A', 'bb')) || substr('abc', 2)" << "";
    QTest::newRow("numbers") << "round(abs(-2.5)) + ifnull(NULL, 1) + max(1, 2) + min(3, 4)" << "";
}

// Functions too are allowed by name: those the program's own statements use
// and SQLite's plain ones of text, numbers and dates; every other is denied
// before the script runs, the script refused whole.
void TestDBManager::functionsAllowedByName()
{
    QFETCH(QString, call);
    QFETCH(QString, denied);
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("counted"), 1)));
    const QString script = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=50 WHERE [Name]='counted';\n"
                                          "SELECT %1;")
                               .arg(call);
    QString reason;
    const int judged = store.CheckUpdateScript(QStringLiteral("5.25 x"), script, &reason);
    if (denied.isEmpty()) {
        QCOMPARE(judged, 1);
        QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 x"), script), 1);
        QCOMPARE(store.GetDictionaryVersion(QStringLiteral("counted")).Version, 50);
        return;
    }
    QCOMPARE(judged, -1);
    QVERIFY2(reason.contains(QStringLiteral("the function %1() is not allowed in an update script").arg(denied)),
             qPrintable(reason));
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 x"), script), -1);
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("counted")).Version, 1);
}

// A script that never ends is stopped by its time limit, refused as the
// script's fault, nothing of it kept; the calling thread runs its events
// all the while (the longest gap between the ticks of a 5 ms timer is the
// figure), and is told how the script goes.
void TestDBManager::endlessScriptStoppedWhileCallerRuns()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("counted"), 1)));
    const qint64 limit = 2000;
    store.SetScriptTimeLimit(limit);
    QList<bool> told;
    bool finishedTold = false;
    store.SetScriptNotifier([&](bool keep, qint64, qint64 limitMs, bool finished) {
        QCOMPARE(limitMs, limit);
        told << keep;
        finishedTold = finishedTold || finished;
    });
    const QString endless = QStringLiteral(
        "UPDATE [DictionaryVersions] SET [Version]=2 WHERE [Name]='counted';\n"
        "WITH RECURSIVE [n]([x]) AS (SELECT 1 UNION ALL SELECT [x] + 1 FROM [n]) SELECT count(*) FROM [n];");
    for (const bool keep : {false, true}) {
        told.clear();
        finishedTold = false;
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, [&]() {
            longest = qMax(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        clock.start();
        ticker.start();
        QString reason;
        const int result = keep ? store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 x"), endless)
                                : store.CheckUpdateScript(QStringLiteral("5.25 x"), endless, &reason);
        const qint64 took = clock.elapsed();
        ticker.stop();
        qInfo("endless script (%s): stopped after %lld ms, limit %lld ms; the caller's longest block %lld ms",
              keep ? "run" : "trial", took, limit, longest);
        QCOMPARE(result, -1);
        if (!keep)
            QVERIFY2(reason.contains(QLatin1String("still running after its time limit of 2 s")), qPrintable(reason));
        QVERIFY2(store.LastUpdateScriptError().contains(QLatin1String("time limit")), qPrintable(store.LastUpdateScriptError()));
        QVERIFY(took >= limit);
        QVERIFY2(longest < limit, qPrintable(QString::number(longest)));
        QVERIFY(told.size() > 2 && !told.contains(!keep));
        QVERIFY(finishedTold);
        QCOMPARE(store.GetDictionaryVersion(QStringLiteral("counted")).Version, 1);
    }
    // Nothing recorded: a sound script of the version runs.
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 y"), QStringLiteral("SELECT 1;")), 1);
}

// The newest program version the update records name is the version the
// database belongs to: an older program does not open it (as it does not
// open a newer schema), and says which version changed it; the file is left
// as it is. That version and later ones open it.
void TestDBManager::olderProgramRefusesWhatANewerOneChanged()
{
    const QString path = NewPath();
    {
        DBManager store;
        LogReceiver log;
        store.SetProgramVersion(QStringLiteral("5.24"));
        QVERIFY(Open(store, log, path));
        QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 digest"), QStringLiteral("SELECT 1;")), 1);
    }
    const QByteArray before = FileBytes(path);
    for (const char* version : {"5.24", "5.9", "4.99"}) {
        DBManager store;
        LogReceiver log;
        store.SetProgramVersion(QLatin1String(version));
        QVERIFY(!Open(store, log, path));
        QString newer;
        QVERIFY(store.DatabaseOfNewerProgram(&newer));
        QCOMPARE(newer, QStringLiteral("5.25"));
        QCOMPARE(store.LastEntry().text,
                 QStringLiteral("Unable to open database at [%1]. Error: [it was changed by program version 5.25, "
                                "newer than this program's %2]")
                     .arg(path, QLatin1String(version)));
        QVERIFY(!store.IsOpen());
        QCOMPARE(FileBytes(path), before);
    }
    for (const char* version : {"5.25", "5.100", ""}) {
        DBManager store;
        LogReceiver log;
        store.SetProgramVersion(QLatin1String(version));
        QVERIFY2(Open(store, log, path), version);
        QVERIFY(!store.DatabaseOfNewerProgram(nullptr));
    }
}

// What the check says of a script: its own fault (refused, and remembered by
// the update) apart from this workstation's state (tried again).
void TestDBManager::checkTellsScriptFromWorkstation()
{
    DBManager store;
    LogReceiver log;
    const QString path = NewPath();
    QVERIFY(Open(store, log, path));
    QString reason;
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), QStringLiteral("INSERT INTO [NoSuchTable] VALUES (1);"),
                                     &reason),
             -1);
    QVERIFY2(reason.contains(QLatin1String("NoSuchTable")), qPrintable(reason));
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), QStringLiteral("SELEKT 1;"), &reason), -1);

    // Another program holds the file's write lock: the trial, on a copy read
    // under a read lock, is not held by it; the run is, and that is not the
    // script's fault.
    const QString update = QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=1;");
    QVERIFY(QSqlQuery(QSqlDatabase::database(store.ConnectionName(), false)).exec(QStringLiteral("PRAGMA busy_timeout=50")));
    DBManager other;
    LogReceiver otherLog;
    QVERIFY(Open(other, otherLog, path));
    QSqlDatabase otherDb = QSqlDatabase::database(other.ConnectionName(), false);
    QVERIFY(QSqlQuery(otherDb).exec(QStringLiteral("BEGIN IMMEDIATE")));
    QVERIFY(QSqlQuery(otherDb).exec(QStringLiteral("UPDATE [DictionaryVersions] SET [Version]=2")));
    reason.clear();
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), update, &reason), 1);
    QCOMPARE(store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 a"), update), -1);
    QVERIFY(QSqlQuery(otherDb).exec(QStringLiteral("ROLLBACK")));
    // One that keeps even readers out holds the trial too: in the
    // write-ahead log a connection that locks the file for itself, whose
    // try (the store shares the file while it has it open) leaves it
    // holding the lock that keeps new readers out.
    QVERIFY(QSqlQuery(otherDb).exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")));
    QVERIFY(!QSqlQuery(otherDb).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    reason.clear();
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), update, &reason), -2);
    QVERIFY2(reason.contains(QLatin1String("locked")), qPrintable(reason));
    QSqlQuery(otherDb).exec(QStringLiteral("ROLLBACK"));
    QVERIFY(QSqlQuery(otherDb).exec(QStringLiteral("PRAGMA locking_mode=NORMAL")));
    QVERIFY(other.CloseDatabase());
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), update, &reason), 1);

    QVERIFY(store.CloseDatabase());
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), QStringLiteral("SELECT 1;"), &reason), -2);
}

void TestDBManager::copiesHoldWhatTheLogHolds_data()
{
    QTest::addColumn<bool>("derivedKey");
    QTest::newRow("pass phrase") << false;
    QTest::newRow("key derived for the file") << true;
}

// A transaction committed lives in the write-ahead log until the log is
// taken into the file: every copy the store makes holds it (the copy of the
// held file, the file an update's trial runs on), and a log left beside the
// copy's name by another database is never played into the copy.
void TestDBManager::copiesHoldWhatTheLogHolds()
{
    QFETCH(bool, derivedKey);
    const QString path = NewPath();
    {
        DBManager made;
        LogReceiver madeLog;
        QVERIFY(Open(made, madeLog, path));
        QVERIFY(made.CloseDatabase());
    }
    // As the program opens a file: its pass phrase, and the key derived
    // for the file from its salt tried first.
    const auto open = [&](DBManager& store, LogReceiver& log, const QString& file) {
        return store.OpenDatabase(&log, &level, file, QString::fromLatin1(kKey),
                                  derivedKey ? SqlCipherKey::DeriveForFile(file, QLatin1String(kKey)) : QString());
    };
    DBManager store;
    LogReceiver log;
    QVERIFY(open(store, log, path));
    QSqlDatabase db = QSqlDatabase::database(store.ConnectionName(), false);
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE [OnlyInTheLog] ([Value] INTEGER)")));
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("INSERT INTO [OnlyInTheLog] VALUES (42)")));
    QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);
    // The file alone does not have it.
    const QString fileAlone = NewPath(QStringLiteral("file-alone"));
    QVERIFY(QFile::copy(path, fileAlone));
    {
        DBManager alone;
        LogReceiver aloneLog;
        QVERIFY(open(alone, aloneLog, fileAlone));
        QVERIFY(Column(alone, QStringLiteral("SELECT name FROM sqlite_master WHERE name='OnlyInTheLog'")).isEmpty());
        QVERIFY(alone.CloseDatabase());
    }

    // Another database's log beside the copy's name, as a cut copy of it
    // would leave it.
    const QString other = NewPath(QStringLiteral("other"));
    DBManager otherStore;
    LogReceiver otherLog;
    QVERIFY(Open(otherStore, otherLog, other));
    QSqlDatabase otherDb = QSqlDatabase::database(otherStore.ConnectionName(), false);
    QVERIFY(QSqlQuery(otherDb).exec(QStringLiteral("CREATE TABLE [Another] ([Value] INTEGER)")));
    QVERIFY(QFileInfo(other + QStringLiteral("-wal")).size() > 0);
    const QString copy = NewPath(QStringLiteral("tavo5.kept"));
    QVERIFY(QFile::copy(other + QStringLiteral("-wal"), copy + QStringLiteral("-wal")));
    QVERIFY(QFile::copy(other + QStringLiteral("-shm"), copy + QStringLiteral("-shm")));

    QString error;
    QVERIFY2(store.CopyHeldStore(copy, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("-wal")));
    // Not over a file already there.
    QVERIFY(!store.CopyHeldStore(copy, &error));
    {
        if (derivedKey)
            QCOMPARE(SqlCipherKey::DeriveForFile(copy, QLatin1String(kKey)),
                     SqlCipherKey::DeriveForFile(path, QLatin1String(kKey)));
        DBManager copied;
        LogReceiver copiedLog;
        QVERIFY(open(copied, copiedLog, copy));
        QVERIFY(!copiedLog.texts().join(QLatin1Char('\n')).contains(QLatin1String("Derived database key not taken")));
        QCOMPARE(Column(copied, QStringLiteral("SELECT [Value] FROM [OnlyInTheLog]")), QVariantList{42});
        QVERIFY(Column(copied, QStringLiteral("SELECT name FROM sqlite_master WHERE name='Another'")).isEmpty());
        QVERIFY(copied.CloseDatabase());
    }

    // An update's trial runs on a copy holding it: a script that needs the
    // table passes its trial, and the trial's copy is gone after it.
    QFile::remove(ScriptRun::TrialCopyPath(path));
    QVERIFY(QFile::copy(other + QStringLiteral("-wal"), ScriptRun::TrialCopyPath(path) + QStringLiteral("-wal")));
    QString reason;
    QCOMPARE(store.CheckUpdateScript(QStringLiteral("5.25 a"), QStringLiteral("INSERT INTO [OnlyInTheLog] VALUES (7);"),
                                     &reason),
             1);
    QVERIFY2(reason.isEmpty(), qPrintable(reason));
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        QVERIFY(!QFileInfo::exists(ScriptRun::TrialCopyPath(path) + suffix));
    QCOMPARE(Column(store, QStringLiteral("SELECT [Value] FROM [OnlyInTheLog]")), QVariantList{42});
    QVERIFY(otherStore.CloseDatabase());
    QVERIFY(store.CloseDatabase());
}

void TestDBManager::dictionaryVersions()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    log.entries.clear();

    QVERIFY(store.GetDictionariesVersions().isEmpty());
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(99, QStringLiteral("providers"), 3)));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 4)));
    const QList<DictionaryVersion> all = store.GetDictionariesVersions();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(0).Name, QStringLiteral("providers"));
    QCOMPARE(all.at(0).Version, 3);
    QCOMPARE(all.at(0).ID, 1);  // the table assigns the id, the record's is not written
    QCOMPARE(all.at(1).ID, 2);

    QVERIFY(!store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 8)));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().level, 2);
    QVERIFY2(log.entries.first().text.startsWith(QLatin1String("Error while performing query at {AddDictionaryVersion}. Details: ")),
             qPrintable(log.entries.first().text));
    QVERIFY(log.entries.first().text.toLower().contains(QLatin1String("unique")));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("news")).Version, 4);

    log.entries.clear();
    QVERIFY(store.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 9)));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("news")).Version, 9);
    QVERIFY(store.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("margin"), 1)));
    QVERIFY(store.GetDictionaryVersion(QStringLiteral("margin")).Name.isEmpty());
    QVERIFY(store.DeleteDictionaryVersion(QStringLiteral("margin")));
    QVERIFY(store.DeleteDictionaryVersion(QStringLiteral("news")));
    QVERIFY(store.GetDictionaryVersion(QStringLiteral("news")).Name.isEmpty());
    QCOMPARE(store.GetDictionariesVersions().size(), 1);
    QVERIFY(log.entries.isEmpty());

    // Names are bound, never written into the statement.
    const QString hostile = QStringLiteral("x'); DROP TABLE [DictionaryVersions]; --");
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, hostile, 1)));
    QCOMPARE(store.GetDictionaryVersion(hostile).Name, hostile);
    QCOMPARE(store.GetDictionariesVersions().size(), 2);
}

using StoreCall = std::function<bool(DBManager&)>;

void TestDBManager::closedDatabaseTexts_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("everOpened");
    const char* names[] = {"ExecuteUpdateScript", "GetDictionariesVersions", "GetDictionaryVersion",
                           "AddDictionaryVersion", "UpdateDictionaryVersion", "DeleteDictionaryVersion",
                           "BeginTransaction", "CommitTransaction", "RollbackTransaction", "RunInTransaction"};
    for (int i = 0; i < int(std::size(names)); ++i) {
        QTest::addRow("%s after close", names[i]) << i << true;
        QTest::addRow("%s never opened", names[i]) << i << false;
    }
}

void TestDBManager::closedDatabaseTexts()
{
    QFETCH(int, index);
    QFETCH(bool, everOpened);
    // Each call returns true when it gave its failure result.
    const StoreCall calls[] = {
        [](DBManager& s) { return !s.ExecuteUpdateScript(QStringLiteral("SELECT 1;")); },
        [](DBManager& s) { return s.GetDictionariesVersions().isEmpty(); },
        [](DBManager& s) { return s.GetDictionaryVersion(QStringLiteral("news")).Name.isEmpty(); },
        [](DBManager& s) { return !s.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("n"), 1)); },
        [](DBManager& s) { return !s.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("n"), 1)); },
        [](DBManager& s) { return !s.DeleteDictionaryVersion(QStringLiteral("n")); },
        [](DBManager& s) { return !s.BeginTransaction(); },
        [](DBManager& s) { return !s.CommitTransaction(); },
        [](DBManager& s) { return !s.RollbackTransaction(); },
        [](DBManager& s) { return !s.RunInTransaction([] { return true; }); },
    };
    DBManager store;
    LogReceiver log;
    if (everOpened) {
        QVERIFY(Open(store, log, NewPath()));
        QVERIFY(store.CloseDatabase());
    }
    log.entries.clear();
    QVERIFY(calls[index](store));
    QCOMPARE(store.LastEntry().level, 2);
    QCOMPARE(store.LastEntry().text, QStringLiteral("Unable to perform query, database closed"));
    if (everOpened) {
        QCOMPARE(log.entries.size(), 1);
        QCOMPARE(log.entries.first().text, QStringLiteral("Unable to perform query, database closed"));
    }
}

// ---------------------------------------------------------------------------
// Transactions

void TestDBManager::runInTransaction()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 1)));

    // A replacement that fails part-way leaves the old contents whole.
    bool ok = store.RunInTransaction([&] {
        return store.DeleteDictionaryVersion(QStringLiteral("news"))
               && store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 2))
               && store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 3));
    });
    QVERIFY(!ok);
    QCOMPARE(store.GetDictionariesVersions().size(), 1);
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("news")).Version, 1);
    QVERIFY(!store.InTransaction());

    // The same from a worker thread, succeeding.
    QFuture<bool> future = QtConcurrent::run([&store] {
        return store.RunInTransaction([&store] {
            return store.DeleteDictionaryVersion(QStringLiteral("news"))
                   && store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 2));
        });
    });
    QTRY_VERIFY(future.isFinished());
    QVERIFY(future.result());
    QCOMPARE(store.GetDictionariesVersions().size(), 1);
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("providers")).Version, 2);
}

void TestDBManager::bracketFromWorkerKeepsOtherWrites()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));

    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    QFuture<bool> worker = QtConcurrent::run([&] {
        if (!store.BeginTransaction())
            return false;
        store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("worker"), 1));
        inside = true;
        while (!release)
            QThread::msleep(5);
        return store.RollbackTransaction();
    });
    QTRY_VERIFY(inside.load());
    QVERIFY(store.InTransaction());

    // A third thread's call is held back until the bracket ends.
    QFuture<bool> other = QtConcurrent::run([&] {
        return store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("other"), 3));
    });
    QTest::qWait(100);
    QVERIFY(!other.isFinished());

    // A call on the owner thread waits for the bracket as well.
    QTimer::singleShot(100, [&] { release = true; });
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("owner"), 2)));
    QTRY_VERIFY(worker.isFinished());
    QVERIFY(worker.result());
    QTRY_VERIFY(other.isFinished());
    QVERIFY(other.result());

    QVERIFY(store.GetDictionaryVersion(QStringLiteral("worker")).Name.isEmpty());
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("owner")).Version, 2);
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("other")).Version, 3);
}

void TestDBManager::abandonedBracketRolledBack()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    store.SetTransactionIdleLimit(200);

    QFuture<bool> worker = QtConcurrent::run([&] {
        return store.BeginTransaction()
               && store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("lost"), 1));
        // ... and never commits.
    });
    QTRY_VERIFY(worker.isFinished());
    QVERIFY(worker.result());
    QTRY_VERIFY_WITH_TIMEOUT(!store.InTransaction(), 5000);
    bool reported = false;
    for (const LogEntryContainer& e : log.entries)
        reported |= e.level == 2 && e.text.contains(QLatin1String("rolled back"));
    QVERIFY(reported);
    QVERIFY(store.GetDictionaryVersion(QStringLiteral("lost")).Name.isEmpty());
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("after"), 1)));
}

void TestDBManager::nestedBeginFails()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.BeginTransaction());
    QVERIFY(!store.BeginTransaction());
    QCOMPARE(store.LastEntry().level, 2);
    QVERIFY(!store.RunInTransaction([] { return true; }));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("a"), 1)));
    QVERIFY(store.CommitTransaction());
    QVERIFY(!store.CommitTransaction());
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("a")).Version, 1);
}

// ---------------------------------------------------------------------------
// Threads

void TestDBManager::callsFromWorkerRunOnOwnerThread()
{
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 11)));

    QThread* emittedOn = nullptr;
    connect(&store, &DBManager::OnLoggingNeeded, this,
            [&](LogEntryContainer) { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);

    struct Results
    {
        QList<DictionaryVersion> all;
        DictionaryVersion one;
        bool duplicate = true;
        bool added = false;
        QThread* thread = nullptr;
    };
    QFuture<Results> future = QtConcurrent::run([&store] {
        Results r;
        r.thread = QThread::currentThread();
        r.all = store.GetDictionariesVersions();
        r.one = store.GetDictionaryVersion(QStringLiteral("providers"));
        r.duplicate = store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 1));
        r.added = store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 5));
        return r;
    });
    QTRY_VERIFY(future.isFinished());
    const Results r = future.result();
    QVERIFY(r.thread != QThread::currentThread());
    QCOMPARE(r.all.size(), 1);
    QCOMPARE(r.all.first().Version, 11);
    QCOMPARE(r.one.Name, QStringLiteral("providers"));
    QVERIFY(!r.duplicate);
    QVERIFY(r.added);
    // The failing call ran, and reported, on the connection's thread.
    QCOMPARE(emittedOn, QThread::currentThread());
    QVERIFY(store.LastEntry().text.startsWith(QLatin1String("Error while performing query at {AddDictionaryVersion}")));
    QCOMPARE(store.GetDictionaryVersion(QStringLiteral("news")).Version, 5);
}

void TestDBManager::ownerThreadFinishedReleasesCaller()
{
    QThread owner;
    owner.start();
    auto* store = new DBManager;
    store->moveToThread(&owner);
    LogReceiver log;
    // Opened from here, carried to the owner thread.
    QVERIFY(store->OpenDatabase(nullptr, &level, NewPath(), QString::fromLatin1(kKey)));
    QVERIFY(store->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 1)));
    QCOMPARE(store->GetDictionaryVersion(QStringLiteral("news")).Version, 1);

    owner.quit();
    QVERIFY(owner.wait(5000));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(store->GetDictionariesVersions().isEmpty());
    QVERIFY(timer.elapsed() < 30000);
    QCOMPARE(store->LastEntry().level, 2);
    QCOMPARE(store->LastEntry().text,
             QStringLiteral("Unable to perform query at {GetDictionariesVersions}, database thread has stopped"));
    delete store;
}

void TestDBManager::quitWhileWorkerWaits()
{
    // The program's shutdown: the main event loop ends while a worker keeps
    // calling the store, and the main thread then waits for the worker.
    DBManager store;
    LogReceiver log;
    QVERIFY(Open(store, log, NewPath()));
    QVERIFY(store.AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("news"), 1)));

    std::atomic<int> served{0};
    std::atomic<bool> started{false};
    QFuture<int> worker = QtConcurrent::run([&] {
        started = true;
        int failures = 0;
        for (int i = 0; i < 100000 && failures == 0; ++i) {
            if (store.GetDictionariesVersions().size() == 0 && store.LastEntry().level == 2)
                ++failures;
            else
                ++served;
        }
        return failures;
    });
    QTimer::singleShot(300, qApp, &QCoreApplication::quit);
    qApp->exec();  // serves the worker's calls, then quits

    QElapsedTimer timer;
    timer.start();
    worker.waitForFinished();  // no event processing from here on
    QVERIFY2(timer.elapsed() < 5000, "the waiting worker was not released");
    QVERIFY(started.load());
    QVERIFY(served.load() > 0);
    QCOMPARE(worker.result(), 1);
    QVERIFY(store.LastEntry().text.endsWith(QLatin1String("database thread has stopped")));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("KESTRUM_UPGRADE_CHILD"))
        return RunUpgradeChild(qEnvironmentVariable("KESTRUM_UPGRADE_CHILD"),
                               qEnvironmentVariableIntValue("KESTRUM_UPGRADE_HOLD"),
                               qEnvironmentVariableIsSet("KESTRUM_UPGRADE_INSIDE"));
    TestDBManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_dbmanager.moc"
