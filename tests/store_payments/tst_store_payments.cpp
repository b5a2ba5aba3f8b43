// The store's payments table, its local id counters, the journal and the
// statistics report, and the encashment periods.

#include "core/store/dbmanager.h"
#include "core/store/journalreader.h"
#include "core/store/journalrows.h"
#include "core/store/keyedconnection.h"
#include "core/store/readaheadvfs.h"
#include "requestbodies.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtConcurrentRun>
#include <QTest>

#include "common/importidentity.h"
#include "common/paymentdata.h"

#include <QScopeGuard>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <time.h>

#include <sqlcipher/sqlite3.h>

namespace {

const char kKey[] = "testkey";

// One fresh database in its own folder.
struct Store
{
    QTemporaryDir dir;
    int level = 2;
    DBManager db;
    bool opened = false;

    Store() { opened = dir.isValid() && db.OpenDatabase(nullptr, &level, Path(), QLatin1String(kKey)); }
    QString Path() const { return dir.filePath(QStringLiteral("tavo5")); }
};

// A query on a store's own connection, for setting up and inspecting rows
// behind the operations' back.
QSqlQuery Raw(DBManager& db)
{
    return QSqlQuery(QSqlDatabase::database(db.ConnectionName(), false));
}

// The file the store's connection holds, as its readers are given it.
std::shared_ptr<journalrows::StoreFile> StoreFileOf(DBManager& db)
{
    auto file = std::make_shared<journalrows::StoreFile>();
    sqlite3* handle = static_cast<sqlite3*>(
        QSqlDatabase::database(db.ConnectionName(), false).driver()->handle().value<void*>());
    QString error;
    if (!journalrows::ReadHeldFile(handle, &file->file, &error))
        qWarning("%s", qPrintable(error));
    return file;
}

qint64 Count(DBManager& db, const QString& sql)
{
    QSqlQuery query = Raw(db);
    if (!query.exec(sql) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

bool AddProvider(DBManager& db, int providerID, const QString& name)
{
    QSqlQuery query = Raw(db);
    query.prepare(QStringLiteral(
        "INSERT INTO [Providers] ([ProviderID], [Name], [ImageVersion], [MinAmount], [MaxAmount], "
        "[MinTax], [MinTaxPercents], [FixedTax], [MaxTaxPercents], [DefaultTax], [PayCost], "
        "[PayCostPercents], [PayCostAppend], [PaymentFields]) VALUES (:id, :name, 0, 100, "
        "1500000, 0, 0, 0, 0, 0, 0, 0, 0, '')"));
    query.bindValue(QStringLiteral(":id"), providerID);
    query.bindValue(QStringLiteral(":name"), name);
    return query.exec();
}

// Refuses every insertion whose payment data is "refuse".
bool AddRefusingTrigger(DBManager& db)
{
    QSqlQuery query = Raw(db);
    return query.exec(QStringLiteral(
        "CREATE TRIGGER [RefusePayment] BEFORE INSERT ON [Payments] WHEN "
        "NEW.[PaymentData]='refuse' BEGIN SELECT RAISE(ABORT, 'payment refused'); END"));
}

QDateTime At(int day, int hour, int minute = 0, int second = 0)
{
    return QDateTime(QDate(2024, 3, day), QTime(hour, minute, second));
}

Payment MakePayment(int providerID, const QDateTime& created, int stateCode = -1, int status = 0)
{
    Payment payment(-1, 0, providerID, QString(), 10000, 9800, QStringLiteral("9161234567"),
                    stateCode, status, created, QDateTime(), false);
    payment.Cost = 50;
    return payment;
}

QDateTime NowToSecond()
{
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
}

template <typename T>
QList<int> Ids(const QList<T>& rows)
{
    QList<int> ids;
    for (const T& row : rows)
        ids.append(row.ID);
    return ids;
}

// Transaction ids of the rows, ascending.
template <typename T>
QList<int> Corvanes(const QList<T>& rows)
{
    QList<int> ids;
    for (const T& row : rows)
        ids.append(row.CorvaneID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool IsErrorAt(const LogEntryContainer& entry, const QString& operation)
{
    return entry.level == 2
           && entry.text.startsWith(QStringLiteral("Error while performing query at {%1}. Details: ")
                                        .arg(operation));
}

bool IsClosedEntry(const LogEntryContainer& entry)
{
    return entry.level == 2 && entry.text == QLatin1String("Unable to perform query, database closed");
}

// One call of an operation; true when it gave its failure result.
using Probe = std::function<bool(DBManager&)>;

struct EncashmentStep
{
    bool add = true;
    double amount = 0;
    double profit = 0;
};

}  // namespace

Q_DECLARE_METATYPE(Probe)
Q_DECLARE_METATYPE(EncashmentStep)

class TestStorePayments : public QObject
{
    Q_OBJECT

private:
    static void FillProbes(bool onlyStatements);

private Q_SLOTS:
    // Local id counters.
    void freshCounters();
    void setLastPaymentID_data();
    void setLastPaymentID();
    void setLastEncashmentIDTouchesOnlyItsCounter();
    void deletedIdIsNeverReused();

    // Registration.
    void addPaymentRoundTrip_data();
    void addPaymentRoundTrip();
    void addPaymentRefusedStoresNothing_data();
    void addPaymentRefusedStoresNothing();
    void addPaymentBesideAnotherConnection_data();
    void addPaymentBesideAnotherConnection();
    void addPaymentInsideCallersTransaction_data();
    void addPaymentInsideCallersTransaction();
    void concurrentRegistration();

    // Queues and readers.
    void queueTruthTable_data();
    void queueTruthTable();
    void statisticsCountsByDatabase_data();
    void statisticsCountsByDatabase();
    void statisticsCountsByStoredPeriod();
    void fewAmongManyFoundByIndex();
    void paymentsByRangeAndStatus();
    void paymentsWithData();
    void paymentWithoutProviderIsStoredButNotListed();
    void paymentByIdsNotFound();
    void updatePaymentStatus();
    void abandonPayment();
    void fiscalSaleRecorded_data();
    void fiscalSaleRecorded();
    void fiscalSaleBegunOnce();
    void fiscalSaleDatedAsGiven();
    void fillPaymentsCacheRangeAndAppend();
    void textsReadAsFromUtf8Reads_data();
    void textsReadAsFromUtf8Reads();
    void fillPaymentsCacheByIds_data();
    void fillPaymentsCacheByIds();
    void journalReaderRefusesWhatItCannotRead();
    void journalReaderReadsTheStoresFileOnly();
    void journalReaderReadsTheStoresLogOnly();
    void journalReaderReadsEachCommitOfTheStore();
    void readAheadLayerReadsWhatThePlainOneReads_data();
    void readAheadLayerReadsWhatThePlainOneReads();
    void journalTimesAreTheStoredLocalTimes_data();
    void journalTimesAreTheStoredLocalTimes();
    void journalReadsEveryFormOfUpdateTime();
    void periodIdRunsHoldEveryPayment_data();
    void periodIdRunsHoldEveryPayment();
    void fillPaymentsCacheWithoutCache();

    // Statistics.
    void statisticsGrouped();
    void statisticsDetailed();

    // Encashment periods.
    void encashmentWithoutPeriod();
    void encashmentFirstRecordOpensPeriod();
    void encashmentTotals_data();
    void encashmentTotals();
    void encashmentCloseAndReopen();
    void encashmentStartSecondTaken();
    void encashmentOpensWithItsFirstPayment();
    void encashmentRegistrationIsOneStep_data();
    void encashmentRegistrationIsOneStep();
    void encashmentEdges_data();
    void encashmentEdges();
    void encashmentFiguresReadOnlyTheirIndex();
    void encashmentFiguresInStretches_data();
    void encashmentFiguresInStretches();
    void encashmentFiguresReadWhileRowsChange();
    void encashmentRegistrationFromWorkersWithCollections();

    // Import runs.
    void importRecordNotedWithItsPayment();
    void importAnswersOfTheWholeHistory();
    void importAnswersOfPaymentsThatPaidNothing();
    void importIdentitiesFollowTheFields();
    void encashmentUpgradeRecordsPeriods();

    // The operation pattern's failure branches.
    void closedDatabase_data();
    void closedDatabase();
    void failedStatement_data();
    void failedStatement();
};

// ---------------------------------------------------------------------------
// Local id counters

void TestStorePayments::freshCounters()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QCOMPARE(s.db.GetNextPaymentID(), 0);
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 10))), 1);
    QCOMPARE(s.db.GetNextPaymentID(), 1);
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 11))), 2);
    QCOMPARE(s.db.GetNextPaymentID(), 2);
}

void TestStorePayments::setLastPaymentID_data()
{
    QTest::addColumn<int>("highestStored");  // 0: no payment stored before
    QTest::addColumn<int>("setTo");
    QTest::addColumn<int>("expectedNext");

    QTest::newRow("empty table, no counter row") << 0 << 500 << 501;
    QTest::newRow("counter row present") << 3 << 40 << 41;
    QTest::newRow("table holds a higher id") << 700 << 500 << 701;
}

void TestStorePayments::setLastPaymentID()
{
    QFETCH(int, highestStored);
    QFETCH(int, setTo);
    QFETCH(int, expectedNext);

    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    if (highestStored > 0) {
        QVERIFY(s.db.SetLastPaymentID(highestStored - 1));
        QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 9))), highestStored);
    }
    QVERIFY(s.db.SetLastPaymentID(setTo));
    QCOMPARE(s.db.GetNextPaymentID(), setTo);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [sqlite_sequence] WHERE [name]='Payments'")),
             qint64(1));
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 10))), expectedNext);
    QCOMPARE(s.db.GetNextPaymentID(), expectedNext);
    QCOMPARE(s.db.GetPaymentByLocalID(expectedNext).ID, expectedNext);
}

void TestStorePayments::setLastEncashmentIDTouchesOnlyItsCounter()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));

    QVERIFY(s.db.SetLastEncashmentID(40));  // adds the row
    QVERIFY(s.db.SetLastEncashmentID(41));  // updates it
    QCOMPARE(s.db.GetNextPaymentID(), 0);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [sqlite_sequence] WHERE [name]='Payments'")),
             qint64(0));

    QVERIFY(s.db.SetLastPaymentID(9));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT [seq] FROM [sqlite_sequence] WHERE [name]='Encashments'")),
             qint64(41));
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 10))), 10);
    QVERIFY(s.db.AddRecordToEncashmentPeriod(10000, 200));
    QCOMPARE(s.db.GetCurrentEncashmentPeriod().ID, 42);
}

void TestStorePayments::deletedIdIsNeverReused()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 10))), 1);
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 11))), 2);
    QVERIFY(s.db.CancellPayment(2));
    QCOMPARE(s.db.GetPaymentByLocalID(2).ID, -1);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(1));
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 12))), 3);
    QVERIFY(s.db.CancellPayment(999));  // no such row: success, nothing changes
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(2));
}

// ---------------------------------------------------------------------------
// Registration

void TestStorePayments::addPaymentRoundTrip_data()
{
    QTest::addColumn<Payment>("payment");

    // Amounts beyond 2^24 kopecks, where single precision loses whole kopecks,
    // and payment data that would break a statement built by concatenation.
    Payment fresh(-1, 0, 7, QStringLiteral("ignored"), 16777217.0, 16777215.0,
                  QStringLiteral("9161234567&#x9;Иванов И.И.&#x9;'); DELETE FROM [Payments]; --"), -1,
                  0, At(15, 10, 5), QDateTime(), false);
    fresh.Cost = 12345;
    QTest::newRow("never sent") << fresh;

    Payment answered(-1, 778899, 7, QString(), 12345678901.0, 12000000000.0,
                     QStringLiteral("\"quoted\" & <tag>"), 100, 300, At(15, 10, 6),
                     At(15, 10, 30), true);
    answered.Cost = 2147483647;
    answered.NextProcessingTime = At(15, 11, 0);
    answered.TimesProcessed = 3;
    QTest::newRow("every field set") << answered;
}

void TestStorePayments::addPaymentRoundTrip()
{
    QFETCH(Payment, payment);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 7, QStringLiteral("Мобильная связь")));

    const int id = s.db.AddPayment(payment);
    QCOMPARE(id, 1);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(1));

    const Payment read = s.db.GetPaymentByLocalID(id);
    QCOMPARE(read.ID, id);
    QCOMPARE(read.CorvaneID, payment.CorvaneID);
    QCOMPARE(read.ProviderID, payment.ProviderID);
    QCOMPARE(read.ProviderName, QStringLiteral("Мобильная связь"));  // joined, not the record's
    QCOMPARE(read.AcceptedAmount, payment.AcceptedAmount);
    QCOMPARE(read.AccountedAmount, payment.AccountedAmount);
    QCOMPARE(read.Cost, payment.Cost);
    QCOMPARE(read.PaymentData, payment.PaymentData);
    QCOMPARE(read.StateCode, payment.StateCode);
    QCOMPARE(read.Status, payment.Status);
    QCOMPARE(read.DateCreated, payment.DateCreated);
    QCOMPARE(read.DateUpdated, payment.DateUpdated);
    QCOMPARE(read.DateUpdated.isNull(), payment.DateUpdated.isNull());
    QCOMPARE(read.Cancelled, payment.Cancelled);
    QCOMPARE(read.NextProcessingTime, payment.NextProcessingTime);
    QCOMPARE(read.TimesProcessed, payment.TimesProcessed);

    // The stored forms: text date-times, "true"/"false", NULL for a null time.
    QSqlQuery raw = Raw(s.db);
    QVERIFY(raw.exec(QStringLiteral("SELECT [DateCreated], [Cancelled], [DateUpdated] IS NULL FROM [Payments]")));
    QVERIFY(raw.next());
    QCOMPARE(raw.value(0).toString(), payment.DateCreated.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    QCOMPARE(raw.value(1).toString(), payment.Cancelled ? QStringLiteral("true") : QStringLiteral("false"));
    QCOMPARE(raw.value(2).toInt(), payment.DateUpdated.isNull() ? 1 : 0);
}

void TestStorePayments::addPaymentRefusedStoresNothing_data()
{
    QTest::addColumn<Payment>("payment");
    Payment refused = MakePayment(1, At(15, 10));
    refused.PaymentData = QStringLiteral("refuse");
    QTest::newRow("insertion refused") << refused;
    QTest::newRow("no creation time") << MakePayment(1, QDateTime());
}

void TestStorePayments::addPaymentRefusedStoresNothing()
{
    QFETCH(Payment, payment);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QVERIFY(AddRefusingTrigger(s.db));

    QCOMPARE(s.db.AddPayment(payment), -1);
    QVERIFY2(IsErrorAt(s.db.LastEntry(), QStringLiteral("AddPayment")), qPrintable(s.db.LastEntry().text));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(0));
    QCOMPARE(s.db.GetNextPaymentID(), 0);
    QVERIFY(!s.db.InTransaction());

    // The store goes on in its normal state: the next payment is stored and
    // committed at once (another connection sees it).
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 11))), 1);
    DBManager other;
    int level = 2;
    QVERIFY(other.OpenDatabase(nullptr, &level, s.Path(), QLatin1String(kKey)));
    QCOMPARE(other.GetPaymentByLocalID(1).ID, 1);
    QCOMPARE(Count(other, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(1));
}

void TestStorePayments::addPaymentBesideAnotherConnection_data()
{
    QTest::addColumn<bool>("writing");
    QTest::newRow("another connection reads") << false;
    QTest::newRow("another connection writes") << true;
}

// Another connection (another program) reads the file: the payment is stored
// all the same, a reader never holds back a writer. Another one writes it:
// the store's connection of the window's thread does not wait for it, the
// payment fails at once with nothing stored, and the hold is told; once the
// other lets go, it is stored.
void TestStorePayments::addPaymentBesideAnotherConnection()
{
    QFETCH(bool, writing);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));

    DBManager other;
    int level = 2;
    QVERIFY(other.OpenDatabase(nullptr, &level, s.Path(), QLatin1String(kKey)));
    {
        QSqlQuery reader = Raw(other);
        reader.setForwardOnly(true);
        if (writing)
            QVERIFY(other.BeginTransaction());
        QVERIFY(reader.exec(QStringLiteral("SELECT [ID] FROM [Groups]")));
        QVERIFY(reader.next());

        bool held = false;
        int id = -1;
        const bool stored = s.db.ReadWithoutWaiting(
            [&]() {
                id = s.db.AddPayment(MakePayment(1, At(15, 10)));
                return id > 0;
            },
            &held, nullptr);
        QCOMPARE(stored, !writing);
        QCOMPARE(held, writing);
        if (writing) {
            QCOMPARE(id, -1);
            QVERIFY2(IsErrorAt(s.db.LastEntry(), QStringLiteral("AddPayment")), qPrintable(s.db.LastEntry().text));
        } else {
            QCOMPARE(id, 1);
        }
        reader.finish();
        if (writing)
            QVERIFY(other.RollbackTransaction());
    }

    QCOMPARE(Count(other, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), writing ? qint64(0) : qint64(1));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), writing ? qint64(0) : qint64(1));
    QCOMPARE(s.db.AddPayment(MakePayment(1, At(15, 11))), writing ? 1 : 2);
    QCOMPARE(Count(other, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), writing ? qint64(1) : qint64(2));
}

void TestStorePayments::addPaymentInsideCallersTransaction_data()
{
    QTest::addColumn<bool>("commit");
    QTest::newRow("caller commits") << true;
    QTest::newRow("caller rolls back") << false;
}

void TestStorePayments::addPaymentInsideCallersTransaction()
{
    QFETCH(bool, commit);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QVERIFY(AddRefusingTrigger(s.db));

    Payment refused = MakePayment(1, At(15, 10));
    refused.PaymentData = QStringLiteral("refuse");
    QList<int> ids;
    const bool ran = s.db.RunInTransaction([&]() {
        ids.append(s.db.AddPayment(MakePayment(1, At(15, 10))));
        ids.append(s.db.AddPayment(refused));  // undoes only itself
        ids.append(s.db.AddPayment(MakePayment(1, At(15, 11))));
        return commit;
    });
    QCOMPARE(ran, commit);
    QCOMPARE(ids, QList<int>({1, -1, 2}));
    QVERIFY(!s.db.InTransaction());
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(commit ? 2 : 0));
    QCOMPARE(s.db.GetNextPaymentID(), commit ? 2 : 0);
}

void TestStorePayments::concurrentRegistration()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));

    // Workers register payments and add them to the encashment period while
    // the connection's thread runs its event loop: every payment gets its own
    // id and one period holds all of them.
    const int workers = 4;
    const int perWorker = 15;
    QList<QFuture<QList<int>>> futures;
    for (int w = 0; w < workers; ++w) {
        futures.append(QtConcurrent::run([&s, perWorker]() {
            QList<int> ids;
            for (int i = 0; i < perWorker; ++i) {
                ids.append(s.db.AddPayment(MakePayment(1, At(15, 10))));
                if (!s.db.AddRecordToEncashmentPeriod(100, 3))
                    ids.append(-2);
            }
            return ids;
        }));
    }
    QVERIFY(QTest::qWaitFor(
        [&]() {
            return std::all_of(futures.begin(), futures.end(),
                               [](const QFuture<QList<int>>& f) { return f.isFinished(); });
        },
        60000));

    QList<int> ids;
    for (const QFuture<QList<int>>& f : futures)
        ids += f.result();
    std::sort(ids.begin(), ids.end());
    QList<int> expected;
    for (int i = 1; i <= workers * perWorker; ++i)
        expected.append(i);
    QCOMPARE(ids, expected);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), qint64(workers * perWorker));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Encashments] WHERE [EndDate] IS NULL")),
             qint64(1));
    const Encashment open = s.db.GetCurrentEncashmentPeriod();
    QCOMPARE(open.Amount, 100.0 * workers * perWorker);
    QCOMPARE(open.Profit, 3.0 * workers * perWorker);
}

// ---------------------------------------------------------------------------
// Queues and readers

void TestStorePayments::queueTruthTable_data()
{
    QTest::addColumn<int>("stateCode");
    QTest::addColumn<QString>("queues");

    // Where a payment that is not abandoned belongs, by StateCode (rows) and
    // Status (the letters, for the statuses 0, 100, 200, 201, 300, 400, 500):
    // U the send queue (GetUnprocessedPayments), S the status queue
    // (GetPaymentsWithUnknownStatus), P the journal's processed list
    // (FillPaymentsCache), - none of them. An abandoned payment belongs to
    // none, whatever its codes. A refusal for good is final whatever its
    // status: a payment given up after the send limit (517, status 201)
    // stays in the journal.
    QTest::newRow("state -1, not sent yet") << -1 << "UUUUUUU";
    QTest::newRow("state 300, refused for now") << 300 << "UUUUUUU";
    QTest::newRow("state 301, refused for now") << 301 << "UUUUUUU";
    QTest::newRow("state 303, refused for now") << 303 << "UUUUUUU";
    QTest::newRow("state 100, accepted") << 100 << "SPPPSSP";
    QTest::newRow("state 200, accepted") << 200 << "SPPPSSP";
    QTest::newRow("state 302, refused for good") << 302 << "PPPPPPP";
    QTest::newRow("state 517, send limit") << 517 << "PPPPPPP";
}

void TestStorePayments::queueTruthTable()
{
    QFETCH(int, stateCode);
    QFETCH(QString, queues);
    const int statuses[] = {0, 100, 200, 201, 300, 400, 500};
    QCOMPARE(queues.size(), 7);

    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    // One kept and one abandoned payment per status; the transaction id tells
    // them apart in a failure: 5000 + status for kept, 6000 + status for
    // abandoned ones.
    QList<int> expectedU, expectedS, expectedP, kept, abandoned;
    for (int i = 0; i < 7; ++i) {
        Payment p = MakePayment(1, At(15, 10, i), stateCode, statuses[i]);
        p.CorvaneID = 5000 + statuses[i];
        QVERIFY(s.db.AddPayment(p) > 0);
        kept.append(p.CorvaneID);
        p.CorvaneID = 6000 + statuses[i];
        p.DateCreated = At(15, 11, i);
        QVERIFY(s.db.AddPayment(p) > 0);
        QVERIFY(s.db.AbandonPayment(p.CorvaneID));
        abandoned.append(p.CorvaneID);
        const QChar queue = queues.at(i);
        if (queue == QLatin1Char('U'))
            expectedU.append(5000 + statuses[i]);
        else if (queue == QLatin1Char('S'))
            expectedS.append(5000 + statuses[i]);
        else if (queue == QLatin1Char('P'))
            expectedP.append(5000 + statuses[i]);
        else
            QCOMPARE(queue, QLatin1Char('-'));
    }

    QCOMPARE(Corvanes(s.db.GetUnprocessedPayments()), expectedU);
    QCOMPARE(Corvanes(s.db.GetPaymentsWithUnknownStatus()), expectedS);
    PaymentsCache cache;
    QVERIFY(s.db.FillPaymentsCache(&cache, At(15, 0), At(15, 23, 59, 59)));
    QCOMPARE(Corvanes(cache.processed), expectedP);
    QVERIFY(cache.unsent.isEmpty() && cache.inProcessing.isEmpty());

    // The period's readers split kept and abandoned payments; the statistics
    // list both.
    QCOMPARE(Corvanes(s.db.GetPayments(At(15, 0), At(15, 23, 59, 59), -1)), kept);
    for (int i = 0; i < 7; ++i)
        QCOMPARE(Corvanes(s.db.GetPayments(At(15, 0), At(15, 23, 59, 59), statuses[i])),
                 QList<int>{5000 + statuses[i]});
    QCOMPARE(Corvanes(s.db.GetCancelledPayments(At(15, 0), At(15, 23, 59, 59))), abandoned);
    QCOMPARE(s.db.GetPaymentsStatistics(At(15, 0), At(15, 23, 59, 59), false).size(), 14);
}

void TestStorePayments::statisticsCountsByDatabase_data()
{
    QTest::addColumn<QList<int>>("stateCodes");
    QTest::addColumn<int>("all");
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("fresh");
    // Each state code with every status (0, 100, 200, 201, 300, 400, 500);
    // of the codes -1, 100 and 200 only statuses 200 and 201 are errors.
    QTest::newRow("-1 not sent yet") << QList<int>{-1} << 7 << 2 << 7;
    QTest::newRow("100 accepted") << QList<int>{100} << 7 << 2 << 0;
    QTest::newRow("200 accepted") << QList<int>{200} << 7 << 2 << 0;
    QTest::newRow("300 refused for now") << QList<int>{300} << 7 << 7 << 0;
    QTest::newRow("301 refused for now") << QList<int>{301} << 7 << 7 << 0;
    QTest::newRow("302 refused for good") << QList<int>{302} << 7 << 7 << 0;
    QTest::newRow("303 refused for now") << QList<int>{303} << 7 << 7 << 0;
    QTest::newRow("517 send limit") << QList<int>{517} << 7 << 7 << 0;
    QTest::newRow("0 unknown code") << QList<int>{0} << 7 << 7 << 0;
    QTest::newRow("all of them together") << QList<int>{-1, 100, 200, 300, 301, 302, 303, 517, 0} << 63 << 48 << 7;
    QTest::newRow("no payment") << QList<int>{} << 0 << 0 << 0;
}

void TestStorePayments::statisticsCountsByDatabase()
{
    QFETCH(QList<int>, stateCodes);
    QFETCH(int, all);
    QFETCH(int, err);
    QFETCH(int, fresh);
    const int statuses[] = {0, 100, 200, 201, 300, 400, 500};
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QVERIFY(AddProvider(s.db, 2, QStringLiteral("Beta")));
    const QDateTime from = At(15, 8);
    const QDateTime to = At(15, 20);
    int corvane = 1;
    for (const int stateCode : stateCodes) {
        for (const int status : statuses) {
            // Counted: inside the range, the bounds included.
            for (const QDateTime& created : {from, At(15, 12, corvane % 60), to}) {
                Payment kept = MakePayment(1 + corvane % 2, created, stateCode, status);
                kept.CorvaneID = corvane++;
                QVERIFY(s.db.AddPayment(kept) > 0);
            }
            // Left out: abandoned, outside the range, or of no stored provider.
            Payment abandoned = MakePayment(1, At(15, 13), stateCode, status);
            abandoned.CorvaneID = corvane++;
            QVERIFY(s.db.AddPayment(abandoned) > 0);
            QVERIFY(s.db.AbandonPayment(abandoned.CorvaneID));
            QVERIFY(s.db.AddPayment(MakePayment(1, from.addSecs(-1), stateCode, status)) > 0);
            QVERIFY(s.db.AddPayment(MakePayment(2, to.addSecs(1), stateCode, status)) > 0);
            QVERIFY(s.db.AddPayment(MakePayment(99, At(15, 14), stateCode, status)) > 0);
        }
    }
    // The rule the statistics message applied to the period's rows.
    const PaymentCounts rows = RequestBodies::CountPayments(s.db.GetPayments(from, to, -1));
    const PaymentCounts counted = s.db.CountPayments(from, to);
    QCOMPARE(counted.all, rows.all);
    QCOMPARE(counted.err, rows.err);
    QCOMPARE(counted.fresh, rows.fresh);
    // Three counted payments per state code and status.
    QCOMPARE(counted.all, 3 * all);
    QCOMPARE(counted.err, 3 * err);
    QCOMPARE(counted.fresh, 3 * fresh);

    // An empty or reversed range counts nothing; a closed store gives zeros.
    QCOMPARE(s.db.CountPayments(to, from).all, 0);
    s.db.CloseDatabase();
    QCOMPARE(s.db.CountPayments(from, to).all, 0);
    QCOMPARE(s.db.LastEntry().text, QStringLiteral("Unable to perform query, database closed"));
}

void TestStorePayments::statisticsCountsByStoredPeriod()
{
    // The period's payments are those stored in it, whatever their dates (a
    // clock set back, one set forward), counted over any stretches of local
    // ids: the stretches add up to the whole.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const QDateTime now = NowToSecond();
    // The closed period: one payment dated in the next period's days.
    QVERIFY(s.db.AddPaymentToEncashmentPeriod(MakePayment(1, now, 100, 0)) > 0);
    QVERIFY(s.db.AddPaymentToEncashmentPeriod(MakePayment(1, now.addDays(5), -1, 0)) > 0);
    QVERIFY(s.db.CloseEncashmentPeriod().ID >= 0);
    // The open one: set back days before its start, some refused, one not
    // sent, one abandoned, one of no stored provider.
    QList<int> ids;
    ids << s.db.AddPaymentToEncashmentPeriod(MakePayment(1, now.addSecs(1), 100, 0));
    const Encashment period = s.db.GetCurrentEncashmentPeriod();
    QVERIFY(period.ID >= 0);
    ids << s.db.AddPaymentToEncashmentPeriod(MakePayment(1, now.addDays(-3), -1, 0));
    ids << s.db.AddPaymentToEncashmentPeriod(MakePayment(1, now.addDays(-2), 303, 0));
    ids << s.db.AddPaymentToEncashmentPeriod(MakePayment(1, now.addDays(-1), 100, 201));
    Payment abandoned = MakePayment(1, now.addDays(-1), 100, 0);
    abandoned.CorvaneID = 77;
    ids << s.db.AddPaymentToEncashmentPeriod(abandoned);
    QVERIFY(s.db.AbandonPayment(77));
    ids << s.db.AddPaymentToEncashmentPeriod(MakePayment(99, now, 100, 0));
    for (const int id : ids)
        QVERIFY(id > 0);

    qint64 first = -1;
    qint64 last = -1;
    QVERIFY(s.db.GetPaymentIdBounds(&first, &last));
    QCOMPARE(first, qint64(1));
    QCOMPARE(last, qint64(ids.last()));
    qint64 firstId = -1;
    const PaymentCounts whole = s.db.CountPeriodPayments(period.ID, first, last, &firstId);
    QCOMPARE(whole.all, 4);
    QCOMPARE(whole.err, 2);    // 303/0 and 100/201
    QCOMPARE(whole.fresh, 1);  // -1/0
    QCOMPARE(firstId, qint64(ids.first()));
    // The period's summary counts the same payments (its own rule takes every
    // provider, so the one of no stored provider is the difference).
    QCOMPARE(s.db.GetEncashmentFigures(period.ID).total, whole.all + 1);
    // By the date of its start, the set-back payments were left out.
    QVERIFY(s.db.CountPayments(period.StartDate, now.addDays(1)).all <= 1);

    for (const qint64 span : {qint64(1), qint64(2), qint64(3)}) {
        PaymentCounts sum;
        for (qint64 from = first; from <= last; from += span) {
            const PaymentCounts part = s.db.CountPeriodPayments(period.ID, from, from + span - 1, nullptr);
            sum.all += part.all;
            sum.err += part.err;
            sum.fresh += part.fresh;
        }
        QCOMPARE(sum.all, whole.all);
        QCOMPARE(sum.err, whole.err);
        QCOMPARE(sum.fresh, whole.fresh);
    }
    // A stretch of none of its payments, and a reversed one.
    QCOMPARE(s.db.CountPeriodPayments(period.ID, 1, 2, &firstId).all, 0);
    QCOMPARE(firstId, qint64(0));
    QCOMPARE(s.db.CountPeriodPayments(period.ID, last, first, nullptr).all, 0);

    s.db.CloseDatabase();
    QCOMPARE(s.db.CountPeriodPayments(period.ID, first, last, nullptr).all, 0);
    QVERIFY(!s.db.GetPaymentIdBounds(&first, &last));
}

// A year of payments in the shape of a busy point: nearly all final, a few
// refused for good (status 0, like those still waiting), a few abandoned, a
// few still waiting for their status. The readers of the few find exactly
// them, through an index that holds no more than they need.
void TestStorePayments::fewAmongManyFoundByIndex()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const QDateTime start = At(1, 0);
    QList<int> waiting, cancelledInRange;
    const QDateTime from = start.addDays(100);
    const QDateTime to = start.addDays(300);
    QVERIFY(s.db.BeginTransaction());
    for (int i = 0; i < 4000; ++i) {
        const QDateTime created = start.addSecs(qint64(i) * 8640);  // ten a day, 400 days
        int stateCode = 100;
        int status = 100;
        if (i % 50 == 7) {
            stateCode = 302;  // refused for good
            status = 0;
        } else if (i % 97 == 3) {
            status = i % 2 ? 0 : 300;  // accepted, status still open
        } else if (i % 131 == 5) {
            stateCode = 200;
            status = 400;
        }
        Payment payment = MakePayment(1, created, stateCode, status);
        payment.CorvaneID = 10000 + i;
        const int id = s.db.AddPayment(payment);
        QVERIFY(id > 0);
        const bool cancel = i % 333 == 11;
        if (cancel) {
            QVERIFY(s.db.AbandonPayment(payment.CorvaneID));
            if (created >= from && created <= to)
                cancelledInRange.append(id);
        } else if ((stateCode == 100 || stateCode == 200) && (status == 0 || status == 300 || status == 400)) {
            waiting.append(id);
        }
    }
    QVERIFY(s.db.CommitTransaction());
    QVERIFY(!waiting.isEmpty() && !cancelledInRange.isEmpty());

    QList<int> found = Ids(s.db.GetPaymentsWithUnknownStatus());
    std::sort(found.begin(), found.end());
    QCOMPARE(found, waiting);
    // In creation order.
    QCOMPARE(Ids(s.db.GetCancelledPayments(from, to)), cancelledInRange);

    const auto plan = [&](const QString& sql) {
        QSqlQuery query = Raw(s.db);
        if (!query.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql))
            return QStringLiteral("failed: ") + query.lastError().text();
        QString steps;
        while (query.next())
            steps += query.value(3).toString() + QLatin1Char(';');
        return steps;
    };
    const QString awaiting = plan(QStringLiteral(
        "SELECT * FROM [Payments] INNER JOIN [Providers] ON [Payments].[ProviderID]=[Providers].[ProviderID] "
        "WHERE [Payments].[Status] IN (0, 300, 400) AND [Payments].[StateCode] IN (100, 200) "
        "AND [Payments].[Cancelled]='false'"));
    QVERIFY2(awaiting.contains(QLatin1String("IX_Payments_Awaiting (Status=? AND StateCode=?)")), qPrintable(awaiting));
    const QString cancelled = plan(QStringLiteral(
        "SELECT * FROM [Payments] INNER JOIN [Providers] ON [Payments].[ProviderID]=[Providers].[ProviderID] "
        "WHERE [Payments].[DateCreated]>='2024-01-01T00:00:00' AND "
        "[Payments].[DateCreated]<='2025-01-01T00:00:00' AND [Payments].[Cancelled]='true' "
        "ORDER BY [Payments].[DateCreated], [Payments].[ID]"));
    QVERIFY2(cancelled.contains(QLatin1String("IX_Payments_Cancelled")), qPrintable(cancelled));
    // The counts read the period index alone, never the table.
    const QString counts = plan(QStringLiteral(
        "SELECT COUNT(*), COUNT(CASE WHEN [StateCode] NOT IN (-1, 100, 200) OR [Status] IN (200, 201) THEN 1 END), "
        "COUNT(CASE WHEN [StateCode]=-1 THEN 1 END) FROM [Payments] WHERE [DateCreated]>='2024-01-01T00:00:00' AND "
        "[DateCreated]<='2025-01-01T00:00:00' AND [Cancelled]='false' AND "
        "[ProviderID] IN (SELECT [ProviderID] FROM [Providers])"));
    QVERIFY2(counts.contains(QLatin1String("COVERING INDEX IX_Payments_DateCreated")), qPrintable(counts));
}

void TestStorePayments::paymentsByRangeAndStatus()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const QDateTime from = At(15, 8);
    const QDateTime to = At(15, 20);

    const int before = s.db.AddPayment(MakePayment(1, from.addSecs(-1), 100, 100));
    const int atFrom = s.db.AddPayment(MakePayment(1, from, 100, 100));
    const int middle = s.db.AddPayment(MakePayment(1, At(15, 12), -1, 0));
    const int atTo = s.db.AddPayment(MakePayment(1, to, 100, 0));
    const int after = s.db.AddPayment(MakePayment(1, to.addSecs(1), 100, 0));
    Payment abandoned = MakePayment(1, At(15, 13), 100, 100);
    abandoned.CorvaneID = 61;
    const int abandonedID = s.db.AddPayment(abandoned);
    QVERIFY(before > 0 && after > 0 && abandonedID > 0);
    QVERIFY(s.db.AbandonPayment(61));

    QCOMPARE(Ids(s.db.GetPayments(from, to, -1)), QList<int>({atFrom, middle, atTo}));
    QCOMPARE(Ids(s.db.GetPayments(from, to, 0)), QList<int>({middle, atTo}));
    QCOMPARE(Ids(s.db.GetPayments(from, to, 100)), QList<int>{atFrom});
    QCOMPARE(Ids(s.db.GetPayments(from, to, 500)), QList<int>());
    QCOMPARE(Ids(s.db.GetCancelledPayments(from, to)), QList<int>{abandonedID});
    QCOMPARE(Ids(s.db.GetCancelledPayments(At(15, 14), to)), QList<int>());

    // A range whose start lies after its end holds nothing.
    QCOMPARE(s.db.GetPayments(to, from, -1).size(), 0);
    PaymentsCache cache;
    QVERIFY(s.db.FillPaymentsCache(&cache, to, from));
    QVERIFY(cache.processed.isEmpty());
    QVERIFY(s.db.GetPaymentsStatistics(to, from, true).isEmpty());
}

// The duplicate check's read: the payments of the range with exactly these
// details, not abandoned, through the details index.
void TestStorePayments::paymentsWithData()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QVERIFY(AddProvider(s.db, 2, QStringLiteral("Beta")));
    const QDateTime from = At(15, 8);
    const QDateTime to = At(15, 20);
    const QString details = QStringLiteral("9161234567&#x9;Иванов");
    const auto add = [&](int providerID, const QDateTime& created, const QString& data, int corvaneID = 0) {
        Payment payment = MakePayment(providerID, created, 100, 100);
        payment.PaymentData = data;
        payment.CorvaneID = corvaneID;
        return s.db.AddPayment(payment);
    };
    const int before = add(1, from.addSecs(-1), details);
    const int atFrom = add(1, from, details);
    const int otherProvider = add(2, At(15, 11), details);
    const int otherDetails = add(1, At(15, 12), QStringLiteral("9161234567"));
    const int longer = add(1, At(15, 12), details + QStringLiteral(" "));
    const int abandoned = add(1, At(15, 13), details, 61);
    const int atTo = add(1, to, details);
    const int after = add(1, to.addSecs(1), details);
    const int orphan = add(99, At(15, 14), details);
    QVERIFY(before > 0 && otherDetails > 0 && longer > 0 && after > 0 && orphan > 0);
    QVERIFY(s.db.AbandonPayment(61));
    QVERIFY(abandoned > 0);

    QList<int> found = Ids(s.db.GetPaymentsWithData(from, to, details));
    std::sort(found.begin(), found.end());
    QCOMPARE(found, QList<int>({atFrom, otherProvider, atTo}));
    // The same rows as the period's payments that carry these details.
    QList<int> filtered;
    for (const Payment& payment : s.db.GetPayments(from, to, -1)) {
        if (payment.PaymentData == details)
            filtered.append(payment.ID);
    }
    std::sort(filtered.begin(), filtered.end());
    QCOMPARE(found, filtered);
    QCOMPARE(s.db.GetPaymentsWithData(from, to, QStringLiteral("nothing")).size(), 0);
    QCOMPARE(s.db.GetPaymentsWithData(to, from, details).size(), 0);

    // The details index bounds the read.
    QSqlQuery plan = Raw(s.db);
    QVERIFY(plan.exec(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT [ID] FROM [Payments] WHERE [PaymentData]='x' AND "
        "[DateCreated]>='2024-03-15T08:00:00' AND [DateCreated]<='2024-03-15T20:00:00' AND [Cancelled]='false'")));
    QString steps;
    while (plan.next())
        steps += plan.value(3).toString() + QLatin1Char(' ');
    QVERIFY2(steps.contains(QLatin1String("IX_Payments_PaymentData")), qPrintable(steps));
}

void TestStorePayments::paymentWithoutProviderIsStoredButNotListed()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    Payment orphan = MakePayment(99, At(15, 10));
    orphan.CorvaneID = 42;
    const int id = s.db.AddPayment(orphan);
    QCOMPARE(id, 1);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [ProviderID]=99")), qint64(1));
    QCOMPARE(s.db.GetPaymentByLocalID(id).ID, -1);
    QCOMPARE(s.db.GetPaymentByTransID(42).ID, -1);
    QVERIFY(s.db.GetUnprocessedPayments().isEmpty());
    QVERIFY(s.db.GetPayments(At(15, 0), At(15, 23), -1).isEmpty());
    QVERIFY(s.db.GetPaymentsStatistics(At(15, 0), At(15, 23), true).isEmpty());
    QVERIFY(s.db.GetPaymentsStatistics(At(15, 0), At(15, 23), false).isEmpty());
}

void TestStorePayments::paymentByIdsNotFound()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    Payment first = MakePayment(1, At(15, 10), 100, 0);
    first.CorvaneID = 700;
    Payment second = MakePayment(1, At(15, 11), 100, 0);
    second.CorvaneID = 701;
    QCOMPARE(s.db.AddPayment(first), 1);
    QCOMPARE(s.db.AddPayment(second), 2);
    const LogEntryContainer lastBefore = s.db.LastEntry();

    QCOMPARE(s.db.GetPaymentByTransID(701).ID, 2);
    QCOMPARE(s.db.GetPaymentByTransID(701).ProviderName, QStringLiteral("Alpha"));
    QCOMPARE(s.db.GetPaymentByLocalID(1).CorvaneID, 700);

    const Payment missingLocal = s.db.GetPaymentByLocalID(3);
    const Payment missingTrans = s.db.GetPaymentByTransID(702);
    QCOMPARE(missingLocal.ID, -1);
    QCOMPARE(missingTrans.ID, -1);
    QVERIFY(missingLocal.ProviderName.isEmpty());
    QCOMPARE(missingLocal.AcceptedAmount, 0.0);
    // Not finding a row is no error.
    QCOMPARE(s.db.LastEntry().text, lastBefore.text);
}

void TestStorePayments::updatePaymentStatus()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const int id = s.db.AddPayment(MakePayment(1, At(15, 10)));
    const int other = s.db.AddPayment(MakePayment(1, At(15, 11)));
    QVERIFY(id > 0 && other > 0);

    const QDateTime before = NowToSecond();
    QVERIFY(s.db.UpdatePaymentStatus(id, 100, 300, 4242, At(15, 10, 5), 2));
    const QDateTime after = NowToSecond();
    Payment read = s.db.GetPaymentByLocalID(id);
    QCOMPARE(read.CorvaneID, 4242);
    QCOMPARE(read.StateCode, 100);
    QCOMPARE(read.Status, 300);
    QCOMPARE(read.NextProcessingTime, At(15, 10, 5));
    QCOMPARE(read.TimesProcessed, 2);
    QVERIFY2(read.DateUpdated >= before && read.DateUpdated <= after,
             qPrintable(read.DateUpdated.toString(Qt::ISODate)));
    // Untouched: the other columns and the other payment.
    QCOMPARE(read.DateCreated, At(15, 10));
    QCOMPARE(read.AcceptedAmount, 10000.0);
    QCOMPARE(s.db.GetPaymentByLocalID(other).StateCode, -1);
    QVERIFY(s.db.GetPaymentByLocalID(other).DateUpdated.isNull());

    // Nothing due any more: the time is stored as NULL.
    QVERIFY(s.db.UpdatePaymentStatus(id, 100, 100, 4242, QDateTime(), 3));
    read = s.db.GetPaymentByLocalID(id);
    QVERIFY(read.NextProcessingTime.isNull());
    QCOMPARE(read.Status, 100);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [NextProcessingTime] IS NULL")),
             qint64(2));

    // An id without a row: success, nothing changes.
    QVERIFY(s.db.UpdatePaymentStatus(999, 302, 0, 1, QDateTime(), 1));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [StateCode]=302")), qint64(0));
}

void TestStorePayments::abandonPayment()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const int unsentA = s.db.AddPayment(MakePayment(1, At(15, 9)));
    const int unsentB = s.db.AddPayment(MakePayment(1, At(15, 9, 30)));
    Payment shared = MakePayment(1, At(15, 10), 100, 100);
    shared.CorvaneID = 77;
    const int firstShared = s.db.AddPayment(shared);
    const int secondShared = s.db.AddPayment(shared);
    shared.CorvaneID = 78;
    const int otherID = s.db.AddPayment(shared);

    QVERIFY(s.db.AbandonPayment(77));
    QVERIFY(s.db.GetPaymentByLocalID(firstShared).Cancelled);
    QVERIFY(s.db.GetPaymentByLocalID(secondShared).Cancelled);
    QVERIFY(!s.db.GetPaymentByLocalID(otherID).Cancelled);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [Cancelled]='true'")), qint64(2));

    // No row with that transaction id: success, nothing changes.
    QVERIFY(s.db.AbandonPayment(12345));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [Cancelled]='true'")), qint64(2));

    // Payments the server never accepted have no transaction id (0): they are
    // never taken out of the send queue this way.
    QVERIFY(!s.db.AbandonPayment(0));
    QVERIFY(IsErrorAt(s.db.LastEntry(), QStringLiteral("AbandonPayment")));
    QVERIFY(!s.db.AbandonPayment(-1));
    QCOMPARE(Ids(s.db.GetUnprocessedPayments()), QList<int>({unsentA, unsentB}));
}

void TestStorePayments::fiscalSaleRecorded_data()
{
    // A payment stored in a state, then one move asked for: whether it moves,
    // and whether the payment is then listed as owing its sale.
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<bool>("owing");
    const auto row = [](const char* name, SaleState stored, SaleState from, SaleState to, bool moved, bool owing) {
        QTest::newRow(name) << int(stored) << int(from) << int(to) << moved << owing;
    };
    row("owed, begun", SaleState::Owed, SaleState::Owed, SaleState::Started, true, true);
    row("owed, nothing asked", SaleState::Owed, SaleState::None, SaleState::None, false, true);
    row("begun, made", SaleState::Started, SaleState::Started, SaleState::Made, true, false);
    row("begun, back to owed", SaleState::Started, SaleState::Started, SaleState::Owed, true, true);
    row("made, begun again", SaleState::Made, SaleState::Made, SaleState::Started, true, true);
    row("made, begun as if owed", SaleState::Made, SaleState::Owed, SaleState::Started, false, false);
    row("none due, begun", SaleState::None, SaleState::None, SaleState::Started, true, true);
    row("none due, begun as if owed", SaleState::None, SaleState::Owed, SaleState::Started, false, false);
}

void TestStorePayments::fiscalSaleRecorded()
{
    QFETCH(int, stored);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, moved);
    QFETCH(bool, owing);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    Payment payment = MakePayment(1, At(15, 9));
    payment.FiscalSale = SaleState(stored);
    payment.FiscalSaleDate = At(1, 1);  // not the store's to write
    const int other = s.db.AddPaymentToEncashmentPeriod(MakePayment(1, At(15, 8)));
    const int id = s.db.AddPaymentToEncashmentPeriod(payment);
    QVERIFY(other > 0 && id > 0);
    QCOMPARE(s.db.GetPaymentByLocalID(id).FiscalSale, SaleState(stored));
    QVERIFY(s.db.GetPaymentByLocalID(id).FiscalSaleDate.isNull());

    const QDateTime before = NowToSecond();
    QCOMPARE(s.db.ChangeFiscalSale(id, SaleState(from), SaleState(to)), moved);
    const Payment read = s.db.GetPaymentByLocalID(id);
    QCOMPARE(read.FiscalSale, moved ? SaleState(to) : SaleState(stored));
    if (moved)
        QVERIFY(read.FiscalSaleDate >= before && read.FiscalSaleDate <= NowToSecond());
    // The move names the program that made it (a begun sale, who began it).
    QCOMPARE(read.FiscalSaleOwner, moved ? WorkOwner::ThisProcess() : WorkOwner());
    QCOMPARE(s.db.GetPaymentsOwingFiscalSale().value(0).FiscalSaleOwner, owing && moved ? WorkOwner::ThisProcess() : WorkOwner());
    QCOMPARE(Ids(s.db.GetPaymentsOwingFiscalSale()), owing ? QList<int>{id} : QList<int>());
    // The other payment is untouched; an abandoned one owes nothing.
    QCOMPARE(s.db.GetPaymentByLocalID(other).FiscalSale, SaleState::None);
    QVERIFY(s.db.UpdatePaymentStatus(id, 100, 0, 55, QDateTime(), 1));
    QVERIFY(s.db.AbandonPayment(55));
    QVERIFY(s.db.GetPaymentsOwingFiscalSale().isEmpty());
    QVERIFY(!s.db.ChangeFiscalSale(9999, SaleState::None, SaleState::Started));
}

void TestStorePayments::fiscalSaleDatedAsGiven()
{
    // A repeated sale back to made keeps the date of the first sale; a
    // compare-and-set like the undated move.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    Payment payment = MakePayment(1, At(15, 9));
    payment.FiscalSale = SaleState::Started;
    const int id = s.db.AddPayment(payment);
    QVERIFY(id > 0);
    QVERIFY(!s.db.ChangeFiscalSaleDated(id, SaleState::Owed, SaleState::Made, At(14, 18)));
    QVERIFY(s.db.ChangeFiscalSaleDated(id, SaleState::Started, SaleState::Made, At(14, 18)));
    const Payment read = s.db.GetPaymentByLocalID(id);
    QCOMPARE(read.FiscalSale, SaleState::Made);
    QCOMPARE(read.FiscalSaleDate, At(14, 18));
}

void TestStorePayments::fiscalSaleBegunOnce()
{
    // Two workers begin the same owed sale at once: exactly one of them
    // gets it; the owed list is read from its own small index.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    Payment payment = MakePayment(1, At(15, 9));
    payment.FiscalSale = SaleState::Owed;
    const int id = s.db.AddPayment(payment);
    QVERIFY(id > 0);
    QList<QFuture<bool>> futures;
    for (int i = 0; i < 8; ++i)
        futures.append(QtConcurrent::run([&s, id]() { return s.db.ChangeFiscalSale(id, SaleState::Owed, SaleState::Started); }));
    QVERIFY(QTest::qWaitFor(
        [&]() { return std::all_of(futures.begin(), futures.end(), [](const QFuture<bool>& f) { return f.isFinished(); }); },
        60000));
    int begun = 0;
    for (const QFuture<bool>& f : futures)
        begun += f.result() ? 1 : 0;
    QCOMPARE(begun, 1);
    QCOMPARE(s.db.GetPaymentByLocalID(id).FiscalSale, SaleState::Started);
    QSqlQuery query = Raw(s.db);
    QVERIFY(query.exec(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT * FROM [Payments] WHERE [FiscalSale] IN (1, 2) AND [Cancelled]='false'")));
    QString plan;
    while (query.next())
        plan += query.value(3).toString() + QLatin1Char(' ');
    QVERIFY2(plan.contains(QLatin1String("IX_Payments_FiscalSale")), qPrintable(plan));
}

void TestStorePayments::fillPaymentsCacheRangeAndAppend()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);

    QVERIFY(s.db.AddPayment(MakePayment(3, from.addSecs(-1), 100, 100)) > 0);
    Payment first = MakePayment(3, from, 100, 100);
    first.CorvaneID = 9001;
    first.AcceptedAmount = 33554433.0;  // 2^25 + 1
    first.AccountedAmount = 33554431.0;
    first.Cost = 77;
    first.PaymentData = QStringLiteral("a&#x9;b");
    const int firstID = s.db.AddPayment(first);
    QVERIFY(s.db.UpdatePaymentStatus(firstID, 100, 100, 9001, QDateTime(), 4));
    const QDateTime updated = s.db.GetPaymentByLocalID(firstID).DateUpdated;
    const int lastID = s.db.AddPayment(MakePayment(3, to, 510, 0));
    QVERIFY(s.db.AddPayment(MakePayment(3, to.addSecs(1), 100, 100)) > 0);

    PaymentsCache cache;
    PaymentsCacheEntry sentinel;
    sentinel.ID = -7;
    cache.unsent.append(sentinel);
    cache.inProcessing.append(sentinel);
    cache.processed.append(sentinel);
    QVERIFY(s.db.FillPaymentsCache(&cache, from, to));

    QCOMPARE(Ids(cache.processed), QList<int>({-7, firstID, lastID}));
    QCOMPARE(Ids(cache.unsent), QList<int>{-7});
    QCOMPARE(Ids(cache.inProcessing), QList<int>{-7});
    const PaymentsCacheEntry& entry = cache.processed.at(1);
    QCOMPARE(entry.CorvaneID, 9001);
    QCOMPARE(entry.ProviderID, 3);
    QCOMPARE(entry.ProviderName, QStringLiteral("Gamma"));
    QCOMPARE(entry.PaymentData, QStringLiteral("a&#x9;b"));  // the journal keeps the stored form
    QCOMPARE(entry.AcceptedAmount, 33554433.0);
    QCOMPARE(entry.AccountedAmount, 33554431.0);
    QCOMPARE(entry.Cost, 77);
    QCOMPARE(entry.StateCode, 100);
    QCOMPARE(entry.Status, 100);
    QCOMPARE(entry.DateUpdated, updated);
    QVERIFY(cache.processed.at(2).DateUpdated.isNull());

    // A second fill appends again: the caller decides when to empty the list.
    QVERIFY(s.db.FillPaymentsCache(&cache, from, to));
    QCOMPARE(cache.processed.size(), 5);
}

void TestStorePayments::journalTimesAreTheStoredLocalTimes_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("Moscow") << QByteArray("Europe/Moscow");
    // Its clocks go forward on 10 March 2024 (2:00 to 3:00) and back on
    // 3 November (2:00 to 1:00).
    QTest::newRow("New York") << QByteArray("America/New_York");
}

// The update times of the journal's rows and the creation times of the
// report's are the local times stored, read as the same instants, dates and
// times as the store's general reader gives, the hours of clock changes
// among them.
void TestStorePayments::journalTimesAreTheStoredLocalTimes()
{
    QFETCH(QByteArray, zone);
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const auto restore = qScopeGuard([&]() {
        if (before.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        tzset();
    });
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    const QStringList stored{QStringLiteral("2024-03-10T01:59:59"), QStringLiteral("2024-03-10T02:30:00"),
                             QStringLiteral("2024-03-10T03:00:00"), QStringLiteral("2024-11-03T00:59:59"),
                             QStringLiteral("2024-11-03T01:30:00"), QStringLiteral("2024-11-03T02:00:01"),
                             QStringLiteral("2024-06-15T12:34:56"), QStringLiteral("2024-12-31T23:59:59"),
                             QStringLiteral("2024-02-29T00:00:00")};
    for (const QString& text : stored) {
        Payment payment = MakePayment(3, At(15, 12), 100, 100);
        const int id = s.db.AddPayment(payment);
        QVERIFY(id > 0);
        QSqlQuery query = Raw(s.db);
        query.prepare(QStringLiteral("UPDATE [Payments] SET [DateUpdated]=:updated, [DateCreated]=:updated WHERE [ID]=:id"));
        query.bindValue(QStringLiteral(":updated"), text);
        query.bindValue(QStringLiteral(":id"), id);
        QVERIFY(query.exec());
    }
    const QDateTime from(QDate(2024, 1, 1), QTime(0, 0));
    const QDateTime to(QDate(2025, 1, 1), QTime(0, 0));
    PaymentsCache cache;
    QVERIFY(s.db.FillPaymentsCache(&cache, from, to));
    const QList<PaymentStatisticsRow> report = s.db.GetPaymentsStatistics(from, to, false);
    QCOMPARE(cache.processed.size(), stored.size());
    QCOMPARE(report.size(), stored.size());
    for (const PaymentsCacheEntry& entry : std::as_const(cache.processed)) {
        // (A time the clocks skipped is none, read either way; one they
        // passed twice is either instant, as the system's clock library
        // takes it.)
        const QString text = stored.at(entry.ID - 1);
        const QDateTime expected = DBManager::ReadDateTime(text);
        QCOMPARE(entry.DateUpdated.isValid(), expected.isValid());
        if (text != QLatin1String("2024-11-03T01:30:00") || zone != "America/New_York")
            QCOMPARE(entry.DateUpdated, expected);
        QCOMPARE(entry.DateUpdated.date(), expected.date());
        QCOMPARE(entry.DateUpdated.time(), expected.time());
    }
    // Read as the journal reads them, the minutes of the same local times
    // (the hours of clock changes among them), no date-time made.
    PaymentsCache minutes;
    minutes.minutesOnly = true;
    QVERIFY(s.db.FillPaymentsCache(&minutes, from, to));
    QCOMPARE(minutes.processed.size(), stored.size());
    for (const PaymentsCacheEntry& entry : std::as_const(minutes.processed)) {
        const QString text = stored.at(entry.ID - 1);
        QCOMPARE(entry.UpdatedMinutes, PackedMinutes(DBManager::ReadDateTime(text)));
        QVERIFY(entry.DateUpdated.isNull());
    }
    for (const PaymentStatisticsRow& row : report) {
        const QString text = stored.at(row.ID - 1);
        const QDateTime expected = DBManager::ReadDateTime(text);
        if (text != QLatin1String("2024-11-03T01:30:00") || zone != "America/New_York")
            QCOMPARE(row.DateCreated, expected);
        QCOMPARE(row.DateCreated.date(), expected.date());
        QCOMPARE(row.DateCreated.time(), expected.time());
    }
}

// An update time stored in another form than the store's own (as an older
// program or a script wrote it), or none, is read by the journal as the
// store's general reader reads it, by dates and by ids alike, and the other
// columns of the row come through as stored.
void TestStorePayments::journalReadsEveryFormOfUpdateTime()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    const QList<QVariant> stored{QStringLiteral("2024-03-15T10:20:30"), QStringLiteral("2024-03-15 10:20:30"),
                                 QStringLiteral("2024-03-15T10:20:30.250"), QString(""), QStringLiteral("x"),
                                 QVariant(QMetaType::fromType<QString>()), QStringLiteral("2024-13-15T10:20:30")};
    QList<int> ids;
    for (qsizetype i = 0; i < stored.size(); ++i) {
        Payment payment = MakePayment(3, At(15, 12, int(i)), 100, 100);
        payment.PaymentData = QStringLiteral("916&#x9;Абонент %1").arg(i);
        payment.AcceptedAmount = 10000 + i;
        payment.AccountedAmount = 9000.5 + i;
        payment.Cost = int(i);
        ids << s.db.AddPayment(payment);
        QVERIFY(ids.last() > 0);
        QSqlQuery query = Raw(s.db);
        query.prepare(QStringLiteral("UPDATE [Payments] SET [DateUpdated]=:updated WHERE [ID]=:id"));
        query.bindValue(QStringLiteral(":updated"), stored.at(i));
        query.bindValue(QStringLiteral(":id"), ids.last());
        QVERIFY(query.exec());
    }
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);
    PaymentsCache byDates;
    QVERIFY(s.db.FillPaymentsCache(&byDates, from, to));
    PaymentsCache byIds;
    QVERIFY(s.db.FillPaymentsCacheByIds(&byIds, from, to, {{ids.first(), ids.at(2)}, {ids.at(3), ids.last()}}));
    for (const PaymentsCache* cache : {&byDates, &byIds}) {
        QCOMPARE(Ids(cache->processed), ids);
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const PaymentsCacheEntry& entry = cache->processed.at(i);
            QCOMPARE(entry.DateUpdated, DBManager::ReadDateTime(stored.at(i)));
            QCOMPARE(entry.PaymentData, QStringLiteral("916&#x9;Абонент %1").arg(i));
            QCOMPARE(entry.ProviderID, 3);
            QCOMPARE(entry.ProviderName, QStringLiteral("Gamma"));
            QCOMPARE(entry.AcceptedAmount, 10000.0 + i);
            QCOMPARE(entry.AccountedAmount, 9000.5 + i);
            QCOMPARE(entry.Cost, int(i));
            QCOMPARE(entry.StateCode, 100);
            QCOMPARE(entry.Status, 100);
        }
    }
    QVERIFY(byDates.processed.first().DateUpdated.isValid());
    QVERIFY(byDates.processed.at(1).DateUpdated.isValid());
    QVERIFY(!byDates.processed.at(5).DateUpdated.isValid());
    // Read as the journal reads them (the update times as minutes only),
    // the minutes of those date-times and every other column the same.
    for (const bool piecesByIds : {false, true}) {
        PaymentsCache minutes;
        minutes.minutesOnly = true;
        QVERIFY(piecesByIds ? s.db.FillPaymentsCacheByIds(&minutes, from, to, {{ids.first(), ids.last()}})
                            : s.db.FillPaymentsCache(&minutes, from, to));
        QCOMPARE(Ids(minutes.processed), ids);
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const PaymentsCacheEntry& entry = minutes.processed.at(i);
            const PaymentsCacheEntry& full = byDates.processed.at(i);
            QCOMPARE(entry.UpdatedMinutes, PackedMinutes(full.DateUpdated));
            QVERIFY(entry.DateUpdated.isNull());
            QCOMPARE(entry.PaymentData, full.PaymentData);
            QCOMPARE(entry.ProviderName, full.ProviderName);
            QCOMPARE(entry.AccountedAmount, full.AccountedAmount);
            QCOMPARE(entry.Cost, full.Cost);
        }
    }
    QCOMPARE(PackedMinutes(byDates.processed.first().DateUpdated), Q_INT64_C(202403151020));
    QCOMPARE(PackedMinutes(byDates.processed.at(5).DateUpdated), Q_INT64_C(-1));
}

void TestStorePayments::textsReadAsFromUtf8Reads_data()
{
    QTest::addColumn<QByteArray>("utf8");
    // Read into a string of the length it needs.
    QTest::addColumn<bool>("tight");
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("digits") << QByteArray("79161234567&#x9;1") << true;
    QTest::newRow("cyrillic") << QStringLiteral("79161234567&#x9;Иванов И.И.").toUtf8() << true;
    QTest::newRow("three bytes") << QStringLiteral("€ № ∑").toUtf8() << true;
    QTest::newRow("four bytes") << QString::fromUcs4(U"a\U0001F600b\U0010FFFD").toUtf8() << true;
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF" "abc") << false;
    QTest::newRow("noncharacters") << QByteArray("\xEF\xBF\xBE \xEF\xBF\xBF \xEF\xB7\x90 \xF0\x9F\xBF\xBF \xF4\x8F\xBF\xBF") << false;
    QTest::newRow("overlong") << QByteArray("a\xC0\xAF" "b\xE0\x80\xAF") << false;
    QTest::newRow("surrogate") << QByteArray("a\xED\xA0\x80" "b") << false;
    QTest::newRow("cut short") << QByteArray("ab\xE2\x82") << false;
    QTest::newRow("lone continuation") << QByteArray("\x80" "a\xBF") << false;
    QTest::newRow("beyond the last") << QByteArray("\xF4\x90\x80\x80 \xF5\x80\x80\x80 \xFF") << false;
    QTest::newRow("nul inside") << QByteArray("a\0b", 3) << false;
}

// Texts read from the store's rows are the strings QString::fromUtf8
// makes of them, whatever the bytes; well-formed ones take the memory
// their characters need.
void TestStorePayments::textsReadAsFromUtf8Reads()
{
    QFETCH(QByteArray, utf8);
    QFETCH(bool, tight);
    const QString read = journalrows::TextOfUtf8(utf8.constData(), utf8.size());
    const QString expected = QString::fromUtf8(utf8.constData(), utf8.size());
    QCOMPARE(read, expected);
    QCOMPARE(read.isNull(), expected.isNull());
    if (tight)
        QCOMPARE(read.capacity(), read.size());
}

// The journal's rows read by ranges of local ids are those of the period
// read by its dates that fall in the ranges.
void TestStorePayments::fillPaymentsCacheByIds_data()
{
    QTest::addColumn<bool>("ownConnection");
    QTest::newRow("the store's connection") << false;
    QTest::newRow("a reader's own connection, on another thread") << true;
}

// The rows of ranges of local ids, read through the store's connection or a
// reader's own (on a thread of its own, while the store's connection
// changes the providers between reads): the rows a read by dates gives, with
// the providers' names as they stand at each read.
void TestStorePayments::fillPaymentsCacheByIds()
{
    QFETCH(bool, ownConnection);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);
    QList<int> ids;
    for (int i = 0; i < 30; ++i) {
        // Before, in and after the period; final, refused for good and
        // waiting; one abandoned.
        const QDateTime created = i < 3 ? from.addSecs(-1 - i) : i >= 27 ? to.addSecs(i) : from.addSecs(i * 600);
        Payment payment = MakePayment(3, created, i % 5 == 1 ? -1 : i % 5 == 2 ? 512 : 100, i % 5 == 3 ? 300 : 100);
        payment.Cancelled = i == 14;
        ids << s.db.AddPayment(payment);
        QVERIFY(ids.last() > 0);
    }
    PaymentsCache whole;
    QVERIFY(s.db.FillPaymentsCache(&whole, from, to));
    QVERIFY(whole.processed.size() > 10);

    std::unique_ptr<IJournalReader> reader = s.db.OpenJournalReader();
    QVERIFY(reader);
    QThread thread;
    QObject onThread;
    onThread.moveToThread(&thread);
    thread.start();
    const auto threadEnds = qScopeGuard([&]() {
        // The reader goes on the thread it read on.
        QMetaObject::invokeMethod(&onThread, [&]() { reader.reset(); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    });
    const auto readOnce = [&](PaymentsCache* cache, const QVector<QPair<int, int>>& ranges) {
        if (!ownConnection)
            return s.db.FillPaymentsCacheByIds(cache, from, to, ranges);
        bool ok = false;
        QString error;
        QMetaObject::invokeMethod(
            &onThread, [&]() { ok = reader->FillPaymentsCacheByIds(cache, from, to, ranges, &error); },
            Qt::BlockingQueuedConnection);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    };
    // Each read also with the names kept apart: the same rows, each with
    // its own name or (left null) the one the cache's table has for it.
    const auto read = [&](PaymentsCache* cache, const QVector<QPair<int, int>>& ranges) {
        if (!readOnce(cache, ranges))
            return false;
        PaymentsCache apart;
        apart.namesApart = true;
        if (!readOnce(&apart, ranges) || Ids(apart.processed) != Ids(cache->processed))
            return false;
        for (qsizetype i = 0; i < apart.processed.size(); ++i) {
            const PaymentsCacheEntry& entry = apart.processed.at(i);
            const QString name = entry.ProviderName.isNull() ? apart.names.value(entry.ProviderID)
                                                             : entry.ProviderName;
            if (name != cache->processed.at(i).ProviderName || entry.ProviderID != cache->processed.at(i).ProviderID
                || entry.PaymentData != cache->processed.at(i).PaymentData)
                return false;
        }
        // The reader's own connection reads the names from their table.
        return !ownConnection || apart.processed.isEmpty()
               || (apart.processed.first().ProviderName.isNull() && apart.names.contains(3));
    };

    const QVector<QPair<int, int>> ranges{{ids.at(0), ids.at(5)}, {ids.at(9), ids.at(9)}, {ids.at(12), ids.at(29)}};
    PaymentsCache byIds;
    QVERIFY(read(&byIds, ranges));
    QList<int> expected;
    for (const PaymentsCacheEntry& entry : std::as_const(whole.processed)) {
        for (const auto& range : ranges) {
            if (entry.ID >= range.first && entry.ID <= range.second)
                expected << entry.ID;
        }
    }
    QCOMPARE(Ids(byIds.processed), expected);
    QCOMPARE(byIds.processed.last().ProviderName, QStringLiteral("Gamma"));
    // The providers' names as they stand at each read: a name changed, a
    // provider whose row is gone (its payments left out, as one read by the
    // dates leaves them out), one added again.
    for (const QString& change : {QStringLiteral("UPDATE [Providers] SET [Name]='Delta' WHERE [ProviderID]=3"),
                                  QStringLiteral("DELETE FROM [Providers] WHERE [ProviderID]=3")}) {
        QSqlQuery query = Raw(s.db);
        QVERIFY(query.exec(change));
        PaymentsCache again;
        QVERIFY(read(&again, ranges));
        PaymentsCache byDates;
        QVERIFY(s.db.FillPaymentsCache(&byDates, from, to));
        QCOMPARE(again.processed.size(), byDates.processed.size() == 0 ? 0 : expected.size());
        if (!again.processed.isEmpty())
            QCOMPARE(again.processed.last().ProviderName, QStringLiteral("Delta"));
    }
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Epsilon")));
    PaymentsCache back;
    QVERIFY(read(&back, ranges));
    QCOMPARE(Ids(back.processed), expected);
    QCOMPARE(back.processed.last().ProviderName, QStringLiteral("Epsilon"));
    // Read while the store's connection is in the middle of a change of its
    // own: the rows as they were before it.
    QVERIFY(s.db.BeginTransaction());
    QVERIFY(s.db.CancellPayment(ids.at(20)));
    PaymentsCache during;
    QVERIFY(read(&during, ranges));
    QVERIFY(s.db.RollbackTransaction());
    QList<int> withoutAbandoned = expected;
    QVERIFY(withoutAbandoned.removeAll(ids.at(20)) == 1);
    QCOMPARE(Ids(during.processed), ownConnection ? expected : withoutAbandoned);
    PaymentsCache none;
    QVERIFY(read(&none, {}));
    QVERIFY(none.processed.isEmpty());

    QVERIFY(!s.db.FillPaymentsCacheByIds(nullptr, from, to, ranges));
}

// A reader of its own that cannot read says why and reads nothing: a wrong
// key (which never shows in what it says), a file that is not there, a store
// that is closed.
void TestStorePayments::journalReaderRefusesWhatItCannotRead()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    QVERIFY(s.db.AddPayment(MakePayment(3, At(15, 10), 100, 100)) > 0);
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);
    struct Case
    {
        QString path;
        QString key;
    };
    const Case cases[] = {{s.Path(), QStringLiteral("the-wrong-key'; --")},
                          {s.dir.filePath(QStringLiteral("missing")), QLatin1String(kKey)},
                          {s.Path(), QString()}};
    for (const Case& c : cases) {
        JournalReader reader(c.path, SecretText(c.key), StoreFileOf(s.db));
        for (int attempt = 0; attempt < 2; ++attempt) {
            PaymentsCache cache;
            QString error;
            QVERIFY(!reader.FillPaymentsCacheByIds(&cache, from, to, {{1, 100}}, &error));
            QVERIFY2(error.startsWith(QStringLiteral("Unable to open database")), qPrintable(error));
            QVERIFY(!error.contains(QStringLiteral("wrong-key")));
            QVERIFY(cache.processed.isEmpty());
        }
    }
    // The file missing is not made by a reader.
    QVERIFY(!QFileInfo::exists(s.dir.filePath(QStringLiteral("missing"))));
    PaymentsCache cache;
    QString error;
    QVERIFY(!JournalReader(s.Path(), SecretText(QLatin1String(kKey)), StoreFileOf(s.db))
                 .FillPaymentsCacheByIds(nullptr, from, to, {{1, 100}}, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(JournalReader(s.Path(), SecretText(QLatin1String(kKey)), StoreFileOf(s.db))
                .FillPaymentsCacheByIds(&cache, from, to, {{1, 100}}, nullptr));
    QCOMPARE(cache.processed.size(), 1);
    QVERIFY(s.db.CloseDatabase());
    QVERIFY(!s.db.OpenJournalReader());
}

// A reader of its own reads the very file the store's connection holds: a
// file put at the path under the running program (a copy of an hour ago
// brought back, or renamed onto it) is neither keyed nor read, by a reader
// made before or after; a reader that opened the store's file before keeps
// reading it, the store's own rows; none reads once the store is closed.
void TestStorePayments::journalReaderReadsTheStoresFileOnly()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    QVERIFY(s.db.AddPayment(MakePayment(3, At(15, 10), 100, 100)) > 0);
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);
    std::unique_ptr<IJournalReader> before = s.db.OpenJournalReader();
    std::unique_ptr<IJournalReader> notOpened = s.db.OpenJournalReader();
    QVERIFY(before && notOpened);
    QString error;
    QVERIFY2(before->Open(&error), qPrintable(error));
    // The copy of now, put back over the file once the store has moved on.
    const QString copy = s.dir.filePath(QStringLiteral("tavo5.copy"));
    QVERIFY(QFile::copy(s.Path(), copy));
    QVERIFY(s.db.AddPayment(MakePayment(3, At(15, 11), 100, 100)) > 0);
    QVERIFY(s.db.AddPayment(MakePayment(3, At(15, 12), 200, 100)) > 0);
    QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(s.Path()).constData()) == 0);

    PaymentsCache store;
    QVERIFY(s.db.FillPaymentsCache(&store, from, to));
    QCOMPARE(store.processed.size(), 3);
    const std::unique_ptr<IJournalReader> after = s.db.OpenJournalReader();
    QVERIFY(after);
    for (IJournalReader* refused : {notOpened.get(), after.get()}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(!refused->Open(&error));
            QVERIFY2(error.contains(QStringLiteral("not the one the store holds")), qPrintable(error));
            PaymentsCache cache;
            QVERIFY(!refused->FillPaymentsCacheByIds(&cache, from, to, {{1, 100}}, &error));
            QVERIFY(cache.processed.isEmpty());
        }
    }
    // Opened on the store's file before: the store's rows.
    PaymentsCache kept;
    QVERIFY2(before->FillPaymentsCacheByIds(&kept, from, to, {{1, 100}}, &error), qPrintable(error));
    QCOMPARE(Ids(kept.processed), Ids(store.processed));
    QVERIFY(s.db.CloseDatabase());
    PaymentsCache closed;
    QVERIFY(!before->FillPaymentsCacheByIds(&closed, from, to, {{1, 100}}, &error));
    QVERIFY2(error.contains(QStringLiteral("closed")), qPrintable(error));
}

// The same for the write-ahead log: a log put at its path under the running
// program (an older copy's) is another file's transactions; a reader that
// would read it is refused, before it reads a row, and says why.
void TestStorePayments::journalReaderReadsTheStoresLogOnly()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    QVERIFY(s.db.AddPayment(MakePayment(3, At(15, 10), 100, 100)) > 0);
    const QString log = s.Path() + QStringLiteral("-wal");
    QVERIFY(QFileInfo(log).size() > 0);
    std::unique_ptr<IJournalReader> before = s.db.OpenJournalReader();
    QVERIFY(before);
    QString error;
    QVERIFY2(before->Open(&error), qPrintable(error));
    const QString copy = s.dir.filePath(QStringLiteral("tavo5-wal.copy"));
    QVERIFY(QFile::copy(log, copy));
    QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(log).constData()) == 0);
    const std::unique_ptr<IJournalReader> after = s.db.OpenJournalReader();
    QVERIFY(after);
    QVERIFY(!after->Open(&error));
    QVERIFY2(error.contains(QStringLiteral("write-ahead log at this path is not the one the store reads")),
             qPrintable(error));
    PaymentsCache cache;
    QVERIFY(!after->FillPaymentsCacheByIds(&cache, At(15, 0), At(15, 23, 59, 59), {{1, 100}}, &error));
    QVERIFY(cache.processed.isEmpty());
    // Opened before: the store's own log.
    PaymentsCache kept;
    QVERIFY2(before->FillPaymentsCacheByIds(&kept, At(15, 0), At(15, 23, 59, 59), {{1, 100}}, &error),
             qPrintable(error));
    QCOMPARE(kept.processed.size(), 1);
}

// Every column of every row a statement gives, as text, one line a row.
QStringList RowsOf(sqlite3* connection, const char* sql)
{
    QStringList rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK) {
        rows << QStringLiteral("not prepared: %1").arg(QString::fromUtf8(sqlite3_errmsg(connection)));
        return rows;
    }
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        QStringList columns;
        for (int column = 0; column < sqlite3_column_count(statement); ++column)
            columns << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        rows << columns.join(QLatin1Char('|'));
    }
    if (stepped != SQLITE_DONE)
        rows << QStringLiteral("failed: %1").arg(QString::fromUtf8(sqlite3_errstr(stepped)));
    sqlite3_finalize(statement);
    return rows;
}

// The journal's rows as they show: id, state, status, data, time, name.
QStringList JournalLines(const PaymentsCache& cache)
{
    QStringList lines;
    for (const PaymentsCacheEntry& entry : cache.processed)
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6")
                     .arg(entry.ID)
                     .arg(entry.StateCode)
                     .arg(entry.Status)
                     .arg(entry.PaymentData, entry.DateUpdated.toString(Qt::ISODate), entry.ProviderName);
    return lines;
}

// A reader of its own, kept open, reads what the store holds at each read:
// rows the store changed in place and took into the file since the last
// read (pages the reader read before, other bytes now), most rows removed
// and the file made smaller, the file grown again, a commit still in the
// log. Its reads go through the layer that reads spans of many pages.
void TestStorePayments::journalReaderReadsEachCommitOfTheStore()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);
    // Enough rows for many spans of the file.
    const QString data(600, QLatin1Char('d'));
    QVERIFY(s.db.BeginTransaction());
    for (int i = 0; i < 1500; ++i) {
        Payment payment = MakePayment(3, from.addSecs(i), 100, 100);
        payment.PaymentData = data + QString::number(i);
        QVERIFY(s.db.AddPayment(payment) > 0);
    }
    QVERIFY(s.db.CommitTransaction());
    std::unique_ptr<IJournalReader> reader = s.db.OpenJournalReader();
    QVERIFY(reader);
    QString error;
    QVERIFY2(reader->Open(&error), qPrintable(error));
    const auto takenIn = [&]() {
        QSqlQuery query = Raw(s.db);
        return query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) && query.next()
               && query.value(0).toInt() == 0;
    };
    const auto sameAsStore = [&](const char* step, int highest = 1 << 30) {
        PaymentsCache mine;
        PaymentsCache store;
        if (!reader->FillPaymentsCacheByIds(&mine, from, to, {{1, highest}}, &error)) {
            qWarning("%s: %s", step, qPrintable(error));
            return false;
        }
        if (!s.db.FillPaymentsCache(&store, from, to) || store.processed.isEmpty())
            return false;
        store.processed.erase(std::remove_if(store.processed.begin(), store.processed.end(),
                                             [highest](const PaymentsCacheEntry& entry) { return entry.ID > highest; }),
                              store.processed.end());
        if (JournalLines(mine) != JournalLines(store)) {
            qWarning("%s: the reader read %lld rows, the store holds %lld", step,
                     qlonglong(mine.processed.size()), qlonglong(store.processed.size()));
            return false;
        }
        return true;
    };
    QVERIFY(sameAsStore("first read"));
    QVERIFY(takenIn());
    QVERIFY(sameAsStore("taken into the file"));
    // The first rows only (the file's first pages, its head among them),
    // then the same rows changed and taken into the file.
    QVERIFY(sameAsStore("first rows", 20));
    {
        QSqlQuery query = Raw(s.db);
        QVERIFY(query.exec(QStringLiteral("UPDATE [Payments] SET [PaymentData]='first '||[ID] WHERE [ID]<=20")));
    }
    QVERIFY(takenIn());
    QVERIFY(sameAsStore("first rows changed", 20));
    {
        QSqlQuery query = Raw(s.db);
        QVERIFY(query.exec(QStringLiteral("UPDATE [Payments] SET [PaymentData]='changed '||[ID], [Status]=[Status]+1, "
                                          "[DateUpdated]='2024-03-16 10:00:00' WHERE [ID]%3=0")));
    }
    QVERIFY(takenIn());
    QVERIFY(sameAsStore("changed in place"));
    const qint64 whole = QFileInfo(s.Path()).size();
    {
        QSqlQuery query = Raw(s.db);
        QVERIFY(query.exec(QStringLiteral("DELETE FROM [Payments] WHERE [ID]>200")));
        QVERIFY(query.exec(QStringLiteral("VACUUM")));
    }
    QVERIFY(takenIn());
    QVERIFY(QFileInfo(s.Path()).size() < whole / 2);
    QVERIFY(sameAsStore("made smaller"));
    QVERIFY(s.db.BeginTransaction());
    for (int i = 0; i < 1500; ++i) {
        Payment payment = MakePayment(3, from.addSecs(2000 + i), 100, 100);
        payment.PaymentData = QString::number(i) + data;
        QVERIFY(s.db.AddPayment(payment) > 0);
    }
    QVERIFY(s.db.CommitTransaction());
    QVERIFY(sameAsStore("grown, in the log"));
    QVERIFY(takenIn());
    QVERIFY(QFileInfo(s.Path()).size() > whole / 2);
    QVERIFY(sameAsStore("grown, taken into the file"));
    QVERIFY(s.db.AddPayment(MakePayment(3, from.addSecs(4000), 100, 100)) > 0);
    QVERIFY(sameAsStore("one more, in the log"));
}

void TestStorePayments::readAheadLayerReadsWhatThePlainOneReads_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("write-ahead log") << QStringLiteral("wal");
    QTest::newRow("rollback journal") << QStringLiteral("delete");
}

// Connections reading through the read-ahead layer and through the default
// one read the same rows, in the order of the table and of an index, and the
// same whole file (its own check reads every page), after each change
// another connection writes: rows changed in place, most removed and the
// file made smaller, the file grown again; in the log's mode and in the
// rollback journal's. The layer's file is the unix layer's file below it.
void TestStorePayments::readAheadLayerReadsWhatThePlainOneReads()
{
    QFETCH(QString, mode);
    QVERIFY(journalrows::ReadAheadVfs());
    QString path;
    QTemporaryDir dir;
    {
        Store s;
        QVERIFY(s.opened);
        QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
        QVERIFY(s.db.BeginTransaction());
        for (int i = 0; i < 1200; ++i) {
            Payment payment = MakePayment(3, At(1 + i % 28, i % 24), 100, 100);
            payment.PaymentData = QString(500 + i % 300, QLatin1Char('a' + i % 26));
            QVERIFY(s.db.AddPayment(payment) > 0);
        }
        QVERIFY(s.db.CommitTransaction());
        QVERIFY(s.db.CloseDatabase());
        path = dir.filePath(QStringLiteral("tavo5"));
        QVERIFY(QFile::copy(s.Path(), path));
    }
    const SecretText key{QString(QLatin1String(kKey))};
    QString error;
    sqlite3* writer = KeyedConnection::Open(path, key, false, 5000, &error);
    QVERIFY2(writer, qPrintable(error));
    sqlite3* plain = nullptr;
    sqlite3* layered = nullptr;
    const auto closeAll = qScopeGuard([&]() {
        sqlite3_close(layered);
        sqlite3_close(plain);
        sqlite3_close(writer);
    });
    QCOMPARE(RowsOf(writer, qPrintable(QStringLiteral("PRAGMA journal_mode=%1").arg(mode))), QStringList{mode});
    plain = KeyedConnection::Open(path, key, true, 5000, &error);
    layered = KeyedConnection::Open(path, key, true, 5000, &error, {}, nullptr, journalrows::ReadAheadVfs());
    QVERIFY2(plain && layered, qPrintable(error));
    sqlite3_vfs* vfs = nullptr;
    QCOMPARE(sqlite3_file_control(layered, "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
    QVERIFY(vfs);
    QCOMPARE(QByteArray(vfs->zName), QByteArray(journalrows::ReadAheadVfs()));
    journalrows::HeldFile plainFile;
    journalrows::HeldFile layeredFile;
    QVERIFY2(journalrows::ReadHeldFile(plain, &plainFile, &error), qPrintable(error));
    QVERIFY2(journalrows::ReadHeldFile(layered, &layeredFile, &error), qPrintable(error));
    QVERIFY(layeredFile.SameFile(plainFile) && layeredFile.descriptor != plainFile.descriptor);

    const char* const queries[] = {"SELECT * FROM [Payments] ORDER BY [ID]",
                                   "SELECT [ID], [DateCreated] FROM [Payments] ORDER BY [DateCreated] DESC, [ID]",
                                   "PRAGMA integrity_check"};
    const char* const changes[] = {
        "",
        "UPDATE [Payments] SET [PaymentData]=[PaymentData]||'z', [Status]=[Status]+1 WHERE [ID]%3=0",
        "DELETE FROM [Payments] WHERE [ID]>100",
        "VACUUM",
        "INSERT INTO [Payments] ([ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], [PaymentData], "
        "[StateCode], [Status], [DateCreated]) SELECT [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], "
        "[PaymentData]||'g', [StateCode], [Status], [DateCreated] FROM [Payments]",
        "INSERT INTO [Payments] ([ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], [PaymentData], "
        "[StateCode], [Status], [DateCreated]) SELECT [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], "
        "[PaymentData]||'h', [StateCode], [Status], [DateCreated] FROM [Payments]"};
    qint64 smallest = -1;
    for (const char* change : changes) {
        QCOMPARE(sqlite3_exec(writer, change, nullptr, nullptr, nullptr), SQLITE_OK);
        // Between two reads of the log's mode the change is taken into the
        // file: pages the readers read before are other bytes now.
        if (mode == QLatin1String("wal"))
            QCOMPARE(RowsOf(writer, "PRAGMA wal_checkpoint(TRUNCATE)").value(0).section(QLatin1Char('|'), 0, 0),
                     QStringLiteral("0"));
        const qint64 size = QFileInfo(path).size();
        smallest = smallest < 0 ? size : qMin(smallest, size);
        for (const char* query : queries) {
            const QStringList expected = RowsOf(writer, query);
            QVERIFY(expected.size() > 1 || QByteArray(query).startsWith("PRAGMA"));
            QCOMPARE(RowsOf(plain, query), expected);
            QCOMPARE(RowsOf(layered, query), expected);
        }
    }
    QCOMPARE(RowsOf(layered, "PRAGMA integrity_check"), QStringList{QStringLiteral("ok")});
    // The file was made smaller and grown again between the reads.
    QVERIFY(smallest < QFileInfo(path).size() / 2);
}

void TestStorePayments::periodIdRunsHoldEveryPayment_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("slices");
    for (const char* layout : {"dates in order", "dates in reverse order", "one out of order at each end",
                               "clock set back in the middle", "clock set back for the last one",
                               "every other one of another day"}) {
        QTest::addRow("%s, whole", layout) << QString::fromLatin1(layout) << 1;
        QTest::addRow("%s, in 7 stretches", layout) << QString::fromLatin1(layout) << 7;
    }
}

// Whatever order the ids and dates of the payments run in, the runs learnt
// from the dates' index hold the id of every payment made in the period
// (final or not), and few others; the journal's rows read through them are
// those of one read by the dates.
void TestStorePayments::periodIdRunsHoldEveryPayment()
{
    QFETCH(QString, layout);
    QFETCH(int, slices);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 3, QStringLiteral("Gamma")));
    const QDateTime from = At(15, 0);
    const QDateTime to = At(15, 23, 59, 59);
    constexpr int kCount = 400;
    // 48 hours around the period, one payment every 432 s.
    const auto created = [&](int i) {
        const QDateTime ordered = At(14, 12).addSecs(i * 432);
        if (layout == QLatin1String("dates in reverse order"))
            return At(16, 12).addSecs(-i * 432);
        if (layout == QLatin1String("one out of order at each end"))
            return i == 0 ? At(15, 23) : i == kCount - 1 ? At(15, 0, 30) : ordered;
        if (layout == QLatin1String("clock set back in the middle"))
            return i < 300 ? ordered : At(15, 6).addSecs((i - 300) * 432);
        if (layout == QLatin1String("clock set back for the last one"))
            return i == kCount - 1 ? At(15, 0, 0, 1) : ordered;
        if (layout == QLatin1String("every other one of another day"))
            return i % 2 ? At(20, 0).addSecs(i) : ordered;
        return ordered;
    };
    QVERIFY(s.db.RunInTransaction([&]() {
        for (int i = 0; i < kCount; ++i) {
            Payment payment =
                MakePayment(3, created(i), i % 7 == 1 ? -1 : i % 7 == 2 ? 512 : 100, i % 7 == 3 ? 300 : 100);
            payment.Cancelled = i % 31 == 5;
            if (s.db.AddPayment(payment) <= 0)
                return false;
        }
        return true;
    }));
    // The payments made in the period, by a plain look at every one.
    QSqlQuery made = Raw(s.db);
    QVERIFY(made.exec(QStringLiteral("SELECT [ID] FROM [Payments] WHERE [DateCreated]>='%1' AND [DateCreated]<='%2'")
                          .arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate))));
    QList<int> inPeriod;
    while (made.next())
        inPeriod << made.value(0).toInt();
    QVERIFY(inPeriod.size() >= 100);

    QVector<QPair<int, int>> runs;
    int payments = 0;
    const qint64 stretch = (from.secsTo(to) + slices) / slices;
    for (int i = 0; i < slices; ++i) {
        const QDateTime first = from.addSecs(i * stretch);
        const QDateTime last = qMin(to, first.addSecs(stretch - 1));
        int counted = -1;
        const qsizetype before = runs.size();
        QVERIFY(s.db.PeriodIdRuns(first, last, &runs, &counted));
        payments += counted;
        for (qsizetype r = before; r < runs.size(); ++r) {
            QVERIFY(runs.at(r).first <= runs.at(r).second);
            QVERIFY(r == before || runs.at(r - 1).second < runs.at(r).first);
        }
    }
    QCOMPARE(payments, int(inPeriod.size()));
    qint64 held = 0;
    for (const auto& run : std::as_const(runs))
        held += run.second - run.first + 1;
    for (int id : std::as_const(inPeriod)) {
        QVERIFY2(std::any_of(runs.cbegin(), runs.cend(),
                             [id](const QPair<int, int>& run) { return run.first <= id && id <= run.second; }),
                 qPrintable(QString::number(id)));
    }
    // Few others: at most a quarter more in each stretch.
    QVERIFY2(held <= inPeriod.size() + inPeriod.size() / 4 + slices, qPrintable(QString::number(held)));

    PaymentsCache whole;
    QVERIFY(s.db.FillPaymentsCache(&whole, from, to));
    PaymentsCache byRuns;
    QVERIFY(s.db.FillPaymentsCacheByIds(&byRuns, from, to, runs));
    QList<int> expected = Ids(whole.processed);
    QList<int> read = Ids(byRuns.processed);
    std::sort(expected.begin(), expected.end());
    std::sort(read.begin(), read.end());
    QCOMPARE(read, expected);

    // Sampled at every id, the part of the ids made in the period is what
    // it is; at a few, about that.
    int lowest = 0;
    int highest = 0;
    double share = 0;
    QVERIFY(s.db.PeriodIdShare(from, to, kCount, &lowest, &highest, &share));
    QCOMPARE(lowest, 1);
    QCOMPARE(highest, kCount);
    QCOMPARE(share, double(inPeriod.size()) / kCount);
    QVERIFY(s.db.PeriodIdShare(from, to, 64, &lowest, &highest, &share));
    QVERIFY2(qAbs(share - double(inPeriod.size()) / kCount) < 0.15, qPrintable(QString::number(share)));
    QVERIFY(s.db.PeriodIdShare(At(25, 0), At(25, 1), 64, &lowest, &highest, &share));
    QCOMPARE(share, 0.0);

    // None in a range without payments; a closed store and no list fail.
    QVector<QPair<int, int>> none;
    QVERIFY(s.db.PeriodIdRuns(At(25, 0), At(25, 1), &none, &payments));
    QVERIFY(none.isEmpty());
    QCOMPARE(payments, 0);
    QVERIFY(!s.db.PeriodIdRuns(from, to, nullptr, &payments));
    QVERIFY(IsErrorAt(s.db.LastEntry(), QStringLiteral("PeriodIdRuns")));
    s.db.CloseDatabase();
    QVERIFY(!s.db.PeriodIdRuns(from, to, &none, &payments));
    QVERIFY(!s.db.PeriodIdShare(from, to, 64, &lowest, &highest, &share));

    // A store without payments: no ids.
    Store empty;
    QVERIFY(empty.opened);
    QVERIFY(empty.db.PeriodIdShare(from, to, 64, &lowest, &highest, &share));
    QVERIFY(lowest > highest);
    QCOMPARE(share, 0.0);
}

void TestStorePayments::fillPaymentsCacheWithoutCache()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(!s.db.FillPaymentsCache(nullptr, At(15, 0), At(16, 0)));
    QVERIFY(IsErrorAt(s.db.LastEntry(), QStringLiteral("FillPaymentsCache")));
}

// ---------------------------------------------------------------------------
// Statistics

void TestStorePayments::statisticsGrouped()
{
    Store s;
    QVERIFY(s.opened);
    // Stored out of order: the report is ordered by provider id.
    QVERIFY(AddProvider(s.db, 20, QStringLiteral("Beta")));
    QVERIFY(AddProvider(s.db, 10, QStringLiteral("Alpha")));
    const QDateTime from = At(1, 0);
    const QDateTime to = At(31, 23, 59, 59);

    const auto add = [&](int provider, const QDateTime& created, double accepted, double accounted,
                         int cost, int stateCode, int status) {
        Payment p = MakePayment(provider, created, stateCode, status);
        p.AcceptedAmount = accepted;
        p.AccountedAmount = accounted;
        p.Cost = cost;
        return s.db.AddPayment(p);
    };
    // Beta: 2^24 + 1 + 1 kopecks, which a single-precision sum gives as 2^24.
    QVERIFY(add(20, At(2, 10), 16777216.0, 16777215.0, 1, 100, 100) > 0);
    QVERIFY(add(20, At(3, 10), 1.0, 0.0, 2, -1, 0) > 0);          // unsent
    QVERIFY(add(20, At(4, 10), 1.0, 0.0, 3, 302, 0) > 0);         // refused
    // Alpha: sums beyond 2^32 kopecks, one payment abandoned.
    QVERIFY(add(10, At(5, 10), 12345678901.0, 12345000000.0, 1000, 100, 100) > 0);
    Payment abandoned = MakePayment(10, At(6, 10), 100, 100);
    abandoned.AcceptedAmount = 12345678901.0;
    abandoned.AccountedAmount = 12345678000.0;
    abandoned.Cost = 2000;
    abandoned.CorvaneID = 31;
    QVERIFY(s.db.AddPayment(abandoned) > 0);
    QVERIFY(s.db.AbandonPayment(31));
    // Outside the range.
    QVERIFY(add(10, from.addSecs(-1), 5.0, 1.0, 7, 100, 100) > 0);
    QVERIFY(add(20, to.addSecs(1), 5.0, 1.0, 7, 100, 100) > 0);

    const QList<PaymentStatisticsRow> rows = s.db.GetPaymentsStatistics(from, to, true);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).ProviderName, QStringLiteral("Alpha"));
    QCOMPARE(rows.at(0).AcceptedAmount, 24691357802.0);
    QCOMPARE(rows.at(0).AccountedAmount, 24690678000.0);
    QCOMPARE(rows.at(0).Difference, 679802.0);
    QCOMPARE(rows.at(0).Cost, 3000);
    QCOMPARE(rows.at(1).ProviderName, QStringLiteral("Beta"));
    QCOMPARE(rows.at(1).AcceptedAmount, 16777218.0);
    QCOMPARE(rows.at(1).AccountedAmount, 16777215.0);
    QCOMPARE(rows.at(1).Difference, 3.0);
    QCOMPARE(rows.at(1).Cost, 6);
    for (const PaymentStatisticsRow& row : rows) {
        QVERIFY(row.DateCreated.isNull());
        QCOMPARE(row.Status, 0);
        QCOMPARE(row.ID, 0);
        QCOMPARE(row.CorvaneID, 0);
        QVERIFY(row.PaymentData.isEmpty());
        QVERIFY(!row.Cancelled);
    }
}

void TestStorePayments::statisticsDetailed()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QVERIFY(AddProvider(s.db, 2, QStringLiteral("Beta")));

    Payment oldest = MakePayment(2, At(15, 9), 100, 100);
    oldest.PaymentData = QStringLiteral("9161234567&#x9;Иванов&#x9;12");
    oldest.CorvaneID = 501;
    oldest.AcceptedAmount = 16777217.0;
    oldest.AccountedAmount = 16777000.0;
    oldest.Cost = 15;
    const int oldestID = s.db.AddPayment(oldest);
    Payment middle = MakePayment(1, At(15, 11), -1, 0);
    middle.PaymentData = QStringLiteral("upper &#X9; stays");  // the separator is case-sensitive
    const int middleID = s.db.AddPayment(middle);
    Payment newest = MakePayment(1, At(15, 12), 100, 200);
    newest.CorvaneID = 503;
    const int newestID = s.db.AddPayment(newest);
    QVERIFY(s.db.AbandonPayment(503));

    const QList<PaymentStatisticsRow> rows =
        s.db.GetPaymentsStatistics(At(15, 0), At(15, 23, 59, 59), false);
    QCOMPARE(Ids(rows), QList<int>({newestID, middleID, oldestID}));  // newest first

    const PaymentStatisticsRow& first = rows.at(2);
    QCOMPARE(first.ProviderName, QStringLiteral("Beta"));
    QCOMPARE(first.AcceptedAmount, 16777217.0);
    QCOMPARE(first.AccountedAmount, 16777000.0);
    QCOMPARE(first.Difference, 217.0);
    QCOMPARE(first.Cost, 15);
    QCOMPARE(first.DateCreated, At(15, 9));
    QCOMPARE(first.Status, 100);
    QCOMPARE(first.CorvaneID, 501);
    QCOMPARE(first.PaymentData, QStringLiteral("9161234567 | Иванов | 12"));
    QVERIFY(!first.Cancelled);

    QCOMPARE(rows.at(1).PaymentData, QStringLiteral("upper &#X9; stays"));
    QCOMPARE(rows.at(1).Status, 0);
    QVERIFY(rows.at(0).Cancelled);  // abandoned payments are listed, marked
    QCOMPARE(rows.at(0).Status, 200);
}

// ---------------------------------------------------------------------------
// Encashment periods

void TestStorePayments::encashmentWithoutPeriod()
{
    Store s;
    QVERIFY(s.opened);
    const LogEntryContainer lastBefore = s.db.LastEntry();
    QCOMPARE(s.db.GetCurrentEncashmentPeriod().ID, -1);
    QCOMPARE(s.db.CloseEncashmentPeriod().ID, -1);
    QVERIFY(!s.db.RemoveRecordFromEncashmentPeriod(100, 5));
    QVERIFY(s.db.GetEncashments().isEmpty());
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Encashments]")), qint64(0));
    QCOMPARE(s.db.LastEntry().text, lastBefore.text);  // none of these is an error
}

void TestStorePayments::encashmentFirstRecordOpensPeriod()
{
    Store s;
    QVERIFY(s.opened);
    const QDateTime before = NowToSecond();
    QVERIFY(s.db.AddRecordToEncashmentPeriod(150000, 2500));
    const QDateTime afterAdd = NowToSecond();

    const Encashment open = s.db.GetCurrentEncashmentPeriod();
    const QDateTime afterRead = NowToSecond();
    QCOMPARE(open.ID, 1);
    QCOMPARE(open.Amount, 150000.0);
    QCOMPARE(open.Profit, 2500.0);
    QVERIFY(open.StartDate >= before && open.StartDate <= afterAdd);
    // The open period spans its start until the moment of the call.
    QVERIFY(open.EndDate >= open.StartDate && open.EndDate <= afterRead);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Encashments] WHERE [EndDate] IS NULL")),
             qint64(1));
    QVERIFY(s.db.GetEncashments().isEmpty());
}

void TestStorePayments::encashmentTotals_data()
{
    QTest::addColumn<QList<EncashmentStep>>("steps");
    QTest::addColumn<double>("amount");
    QTest::addColumn<double>("profit");

    QTest::newRow("adds")
        << QList<EncashmentStep>{{true, 10000.0, 200.0}, {true, 5050.0, 101.0}, {true, 1.0, 0.0}}
        << 15051.0 << 301.0;
    QTest::newRow("add and remove")
        << QList<EncashmentStep>{{true, 10000.0, 200.0}, {true, 7000.0, 150.0}, {false, 7000.0, 150.0}}
        << 10000.0 << 200.0;
    QTest::newRow("exact beyond 2^24 kopecks")
        << QList<EncashmentStep>{{true, 16777216.0, 16777216.0}, {true, 1.0, 1.0}, {true, 1.0, 1.0}}
        << 16777218.0 << 16777218.0;
    QTest::newRow("large totals")
        << QList<EncashmentStep>{{true, 9999999999.0, 99999999.0}, {true, 9999999999.0, 99999999.0},
                                 {false, 1.0, 1.0}}
        << 19999999997.0 << 199999997.0;
    QTest::newRow("below zero is kept")
        << QList<EncashmentStep>{{true, 100.0, 10.0}, {false, 250.0, 30.0}} << -150.0 << -20.0;
}

void TestStorePayments::encashmentTotals()
{
    QFETCH(QList<EncashmentStep>, steps);
    QFETCH(double, amount);
    QFETCH(double, profit);

    Store s;
    QVERIFY(s.opened);
    for (const EncashmentStep& step : steps) {
        QVERIFY(step.add ? s.db.AddRecordToEncashmentPeriod(step.amount, step.profit)
                         : s.db.RemoveRecordFromEncashmentPeriod(step.amount, step.profit));
    }
    const Encashment open = s.db.GetCurrentEncashmentPeriod();
    QCOMPARE(open.ID, 1);
    QCOMPARE(open.Amount, amount);
    QCOMPARE(open.Profit, profit);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Encashments]")), qint64(1));
}

void TestStorePayments::encashmentCloseAndReopen()
{
    Store s;
    QVERIFY(s.opened);
    QVERIFY(s.db.AddRecordToEncashmentPeriod(10000, 200));
    QVERIFY(s.db.AddRecordToEncashmentPeriod(5000, 100));
    const Encashment open = s.db.GetCurrentEncashmentPeriod();

    const QDateTime before = NowToSecond();
    const Encashment closed = s.db.CloseEncashmentPeriod();
    const QDateTime after = NowToSecond();
    QCOMPARE(closed.ID, open.ID);
    QCOMPARE(closed.StartDate, open.StartDate);
    QCOMPARE(closed.Amount, 15000.0);
    QCOMPARE(closed.Profit, 300.0);
    QVERIFY(closed.EndDate >= before && closed.EndDate <= after);

    const QList<Encashment> list = s.db.GetEncashments();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).ID, closed.ID);
    QCOMPARE(list.at(0).EndDate, closed.EndDate);  // the end returned is the end written
    QCOMPARE(list.at(0).Amount, 15000.0);

    // Nothing open any more.
    QCOMPARE(s.db.CloseEncashmentPeriod().ID, -1);
    QCOMPARE(s.db.GetCurrentEncashmentPeriod().ID, -1);
    QVERIFY(!s.db.RemoveRecordFromEncashmentPeriod(1, 1));
    QCOMPARE(s.db.GetEncashments().at(0).Amount, 15000.0);  // a closed period never changes

    // The next record opens the next period, holding only its own values.
    QVERIFY(s.db.AddRecordToEncashmentPeriod(700, 7));
    const Encashment next = s.db.GetCurrentEncashmentPeriod();
    QCOMPARE(next.ID, closed.ID + 1);
    QCOMPARE(next.Amount, 700.0);
    QCOMPARE(next.Profit, 7.0);
    QVERIFY(next.StartDate >= closed.StartDate);
    QCOMPARE(Ids(s.db.GetEncashments()), QList<int>{closed.ID});
}

void TestStorePayments::encashmentStartSecondTaken()
{
    Store s;
    QVERIFY(s.opened);
    // Periods already started in this second and the next two (a collection
    // and a payment in the same second, or the clock set back): the new
    // period still opens and holds the payment.
    const QDateTime now = NowToSecond();
    for (int i = 0; i < 3; ++i) {
        QSqlQuery insert = Raw(s.db);
        insert.prepare(QStringLiteral("INSERT INTO [Encashments] ([StartDate], [EndDate], [Amount], "
                                      "[Profit]) VALUES (:start, :start, 1, 1)"));
        insert.bindValue(QStringLiteral(":start"), DBManager::DateTimeValue(now.addSecs(i)));
        QVERIFY(insert.exec());
    }
    QVERIFY(s.db.AddRecordToEncashmentPeriod(4200, 42));
    const Encashment open = s.db.GetCurrentEncashmentPeriod();
    QCOMPARE(open.ID, 4);
    QCOMPARE(open.Amount, 4200.0);
    QCOMPARE(open.Profit, 42.0);
    QVERIFY(open.StartDate > now.addSecs(1));
    QCOMPARE(s.db.GetEncashments().size(), 3);
}

void TestStorePayments::encashmentOpensWithItsFirstPayment()
{
    // The payment whose registration opens a period was created a moment
    // before: the period starts with it, so its range of dates holds it, and
    // payments made before the last collection stay out.
    Store s;
    QVERIFY(s.opened);
    const QDateTime now = NowToSecond();
    QVERIFY(s.db.AddPayment(MakePayment(1, now.addSecs(-50))) > 0);
    QVERIFY(s.db.AddRecordToEncashmentPeriod(100, 1));
    QCOMPARE(s.db.GetCurrentEncashmentPeriod().StartDate, now.addSecs(-50));
    QVERIFY(s.db.CloseEncashmentPeriod().ID > 0);

    // A collection 30 s ago; one payment before it, one after.
    QSqlQuery close = Raw(s.db);
    QVERIFY(close.exec(QStringLiteral("DELETE FROM [Encashments]")));
    close.prepare(QStringLiteral("INSERT INTO [Encashments] ([StartDate], [EndDate], [Amount], [Profit]) "
                                 "VALUES (:start, :end, 1, 1)"));
    close.bindValue(QStringLiteral(":start"), DBManager::DateTimeValue(now.addSecs(-100)));
    close.bindValue(QStringLiteral(":end"), DBManager::DateTimeValue(now.addSecs(-30)));
    QVERIFY(close.exec());
    QVERIFY(s.db.AddPayment(MakePayment(1, now.addSecs(-40))) > 0);
    QVERIFY(s.db.AddPayment(MakePayment(1, now.addSecs(-20))) > 0);
    QVERIFY(s.db.AddRecordToEncashmentPeriod(200, 2));
    const Encashment open = s.db.GetCurrentEncashmentPeriod();
    QCOMPARE(open.StartDate, now.addSecs(-20));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [DateCreated]>='%1'")
                             .arg(DBManager::DateTimeValue(open.StartDate).toString())),
             qint64(1));
}

void TestStorePayments::encashmentRegistrationIsOneStep_data()
{
    QTest::addColumn<QString>("refused");  // what the database refuses: nothing, the payment, the period
    QTest::addColumn<bool>("periodOpen");  // a period is open before
    QTest::addColumn<bool>("nested");      // inside the caller's transaction
    for (const bool nested : {false, true}) {
        const QByteArray in = nested ? " in a transaction" : "";
        QTest::newRow("opens the period" + in) << QString() << false << nested;
        QTest::newRow("adds to the period" + in) << QString() << true << nested;
        QTest::newRow("payment refused" + in) << QStringLiteral("payment") << true << nested;
        QTest::newRow("opening refused" + in) << QStringLiteral("period") << false << nested;
        QTest::newRow("adding refused" + in) << QStringLiteral("period") << true << nested;
    }
}

void TestStorePayments::encashmentRegistrationIsOneStep()
{
    QFETCH(QString, refused);
    QFETCH(bool, periodOpen);
    QFETCH(bool, nested);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    if (periodOpen)
        QCOMPARE(s.db.AddPaymentToEncashmentPeriod(MakePayment(1, NowToSecond())), 1);
    const Encashment before = s.db.GetCurrentEncashmentPeriod();
    QSqlQuery setup = Raw(s.db);
    if (refused == QLatin1String("payment"))
        QVERIFY(setup.exec(QStringLiteral("CREATE TRIGGER [Refuse] BEFORE INSERT ON [Payments] BEGIN "
                                          "SELECT RAISE(ABORT, 'payment refused'); END")));
    if (refused == QLatin1String("period")) {
        QVERIFY(setup.exec(QStringLiteral("CREATE TRIGGER [RefuseNew] BEFORE INSERT ON [Encashments] BEGIN "
                                          "SELECT RAISE(ABORT, 'period refused'); END")));
        QVERIFY(setup.exec(QStringLiteral("CREATE TRIGGER [RefuseAdd] BEFORE UPDATE ON [Encashments] BEGIN "
                                          "SELECT RAISE(ABORT, 'period refused'); END")));
    }
    if (nested) {
        QVERIFY(s.db.BeginTransaction());
        QVERIFY(AddProvider(s.db, 2, QStringLiteral("Beta")));  // the caller's own work
    }

    Payment payment = MakePayment(1, NowToSecond());
    payment.AcceptedAmount = 15050.7;
    payment.AccountedAmount = 14800.2;
    const int id = s.db.AddPaymentToEncashmentPeriod(payment);
    if (nested) {
        QVERIFY(s.db.InTransaction());  // the caller's transaction is the caller's to end
        QVERIFY(s.db.CommitTransaction());
        QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Providers] WHERE [ProviderID]=2")), qint64(1));
    }
    QVERIFY(!s.db.InTransaction());
    const Encashment after = s.db.GetCurrentEncashmentPeriod();
    const qint64 payments = Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]"));
    if (!refused.isEmpty()) {
        // Nothing of it: no payment, no period, no change to the open one.
        QCOMPARE(id, -1);
        QCOMPARE(payments, qint64(periodOpen ? 1 : 0));
        QCOMPARE(after.ID, before.ID);
        QCOMPARE(after.Amount, before.Amount);
        QCOMPARE(after.Profit, before.Profit);
        QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Encashments]")), qint64(periodOpen ? 1 : 0));
        return;
    }
    QCOMPARE(id, periodOpen ? 2 : 1);
    QCOMPARE(payments, qint64(id));
    QCOMPARE(after.ID, 1);
    QCOMPARE(after.Amount, before.Amount + 15050.7);
    QCOMPARE(after.Profit, before.Profit + (15050.7 - 14800.2));
    QCOMPARE(Count(s.db, QStringLiteral("SELECT [EncashmentID] FROM [Payments] WHERE [ID]=%1").arg(id)), qint64(1));
    QCOMPARE(s.db.GetEncashmentFigures(1).total, id);
}

void TestStorePayments::encashmentEdges_data()
{
    // Steps: "pay N start|end" registers payment N created in the first or
    // the last second of the period open at that moment (the last second of
    // a closed period is the first of the next one); "close" collects;
    // "cancel N" abandons payment N. Payment N is unsent when N % 3 == 0 and
    // refused for good when N % 3 == 2.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("collection and payments in one second")
        << QStringList{"pay 1 start", "pay 2 end", "close", "pay 3 start", "pay 4 end"};
    QTest::newRow("cancellations at both edges, before and after the collection")
        << QStringList{"pay 1 start", "pay 2 end", "cancel 2", "pay 3 end", "close", "pay 4 start",
                       "cancel 3", "pay 5 start", "cancel 4", "pay 6 end"};
    QTest::newRow("three periods, each one payment at each edge")
        << QStringList{"pay 1 start", "pay 2 end", "close", "pay 3 start", "pay 4 end", "cancel 1",
                       "close", "pay 5 start", "cancel 4", "pay 6 end", "cancel 5"};
    QTest::newRow("every payment cancelled")
        << QStringList{"pay 1 end", "cancel 1", "close", "pay 2 start", "cancel 2"};
}

void TestStorePayments::encashmentEdges()
{
    QFETCH(QStringList, steps);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));

    struct Expected
    {
        EncashmentFigures figures;
        double amount = 0;
        double profit = 0;
    };
    QMap<int, int> periodOf;      // payment -> index of its period (0, 1, ...)
    QMap<int, bool> atEnd;        // payment -> created in the period's last second
    QMap<int, Payment> payments;
    int period = 0;
    bool closed = false;
    for (const QString& step : steps) {
        const QStringList words = step.split(QLatin1Char(' '));
        if (words.at(0) == QLatin1String("close")) {
            QVERIFY(s.db.CloseEncashmentPeriod().ID > 0);
            closed = true;
            continue;
        }
        const int n = words.at(1).toInt();
        if (words.at(0) == QLatin1String("cancel")) {
            QVERIFY(s.db.AbandonPayment(5000 + n));
            payments[n].Cancelled = true;
            continue;
        }
        if (closed) {
            ++period;
            closed = false;
        }
        Payment payment = MakePayment(1, NowToSecond(), n % 3 == 0 ? -1 : (n % 3 == 2 ? 517 : 100));
        payment.CorvaneID = 5000 + n;
        payment.AcceptedAmount = 1000.0 * n + 0.7;
        payment.AccountedAmount = 950.0 * n + 0.2;
        QVERIFY(s.db.AddPaymentToEncashmentPeriod(payment) > 0);
        payments.insert(n, payment);
        periodOf.insert(n, period);
        atEnd.insert(n, words.at(2) == QLatin1String("end"));
    }

    // The periods to the second, each ending in the second the next starts;
    // each payment in the first or the last second of its period.
    const QList<Encashment> periods = s.db.GetEncashments() + QList<Encashment>{s.db.GetCurrentEncashmentPeriod()};
    QList<int> ids;
    for (const Encashment& p : periods)
        if (p.ID > 0)
            ids.append(p.ID);
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids.size(), period + 1);
    const QDateTime base = NowToSecond().addSecs(1000);
    for (int i = 0; i < ids.size(); ++i) {
        QSqlQuery edit = Raw(s.db);
        edit.prepare(QStringLiteral("UPDATE [Encashments] SET [StartDate]=:start, [EndDate]=CASE WHEN [EndDate] "
                                    "IS NULL THEN NULL ELSE :end END WHERE [ID]=:id"));
        edit.bindValue(QStringLiteral(":start"), DBManager::DateTimeValue(base.addSecs(i)));
        edit.bindValue(QStringLiteral(":end"), DBManager::DateTimeValue(base.addSecs(i + 1)));
        edit.bindValue(QStringLiteral(":id"), ids.at(i));
        QVERIFY(edit.exec());
    }
    for (auto it = periodOf.cbegin(); it != periodOf.cend(); ++it) {
        QSqlQuery edit = Raw(s.db);
        edit.prepare(QStringLiteral("UPDATE [Payments] SET [DateCreated]=:created WHERE [CorvaneID]=:corvane"));
        edit.bindValue(QStringLiteral(":created"), DBManager::DateTimeValue(base.addSecs(it.value() + atEnd.value(it.key()))));
        edit.bindValue(QStringLiteral(":corvane"), 5000 + it.key());
        QVERIFY(edit.exec());
    }

    // What each period must hold, from the steps alone.
    QList<Expected> expected(ids.size());
    for (auto it = payments.cbegin(); it != payments.cend(); ++it) {
        const Payment& payment = it.value();
        Expected& e = expected[periodOf.value(it.key())];
        e.amount += payment.AcceptedAmount;
        e.profit += payment.AcceptedAmount - payment.AccountedAmount;
        if (payment.Cancelled) {
            ++e.figures.cancelled;
            e.figures.returns += qint64(payment.AcceptedAmount);
            e.figures.returnedCommission += qint64(payment.AcceptedAmount) - qint64(payment.AccountedAmount);
            continue;
        }
        ++e.figures.total;
        e.figures.unsent += payment.StateCode == -1;
        e.figures.erroneous += payment.StateCode == 517;
    }

    int counted = 0;
    for (int i = 0; i < ids.size(); ++i) {
        const EncashmentFigures figures = s.db.GetEncashmentFigures(ids.at(i));
        const Expected& e = expected.at(i);
        QCOMPARE(figures.total, e.figures.total);
        QCOMPARE(figures.unsent, e.figures.unsent);
        QCOMPARE(figures.erroneous, e.figures.erroneous);
        QCOMPARE(figures.cancelled, e.figures.cancelled);
        QCOMPARE(figures.returns, e.figures.returns);
        QCOMPARE(figures.returnedCommission, e.figures.returnedCommission);
        counted += figures.total + figures.cancelled;
        // The period's cash is the amount of the payments it holds, and
        // only their cancellations are taken back from it.
        Encashment stored;
        for (const Encashment& p : periods)
            if (p.ID == ids.at(i))
                stored = p;
        QCOMPARE(stored.Amount, e.amount);
        QCOMPARE(stored.Profit, e.profit);
    }
    // No payment in two periods, none in none.
    QCOMPARE(counted, payments.size());
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [EncashmentID] IS NULL")), qint64(0));
    // A period nobody knows holds nothing.
    QCOMPARE(s.db.GetEncashmentFigures(ids.last() + 1).total, 0);
}

void TestStorePayments::encashmentFiguresReadOnlyTheirIndex()
{
    // The figures' two reads, as the store runs them: each walks the period's
    // entries of one covering index, the counts in index order.
    Store s;
    QVERIFY(s.opened);
    for (const QString& statement :
         {QStringLiteral("SELECT [Cancelled], [StateCode], [Status], COUNT(*) FROM [Payments] WHERE "
                         "[EncashmentID]=1 GROUP BY [Cancelled], [StateCode], [Status]"),
          QStringLiteral("SELECT COUNT(*), COALESCE(SUM(CAST([AcceptedAmount] AS INTEGER)), 0), "
                         "COALESCE(SUM(CAST([AcceptedAmount] AS INTEGER) - CAST([AccountedAmount] AS INTEGER)), 0) "
                         "FROM [Payments] WHERE [EncashmentID]=1 AND [Cancelled]='true'"),
          // A stretch read (ReadEncashmentFigures): the rest of a run of
          // equal keys by local id, then the keys after the last one read,
          // both ranges of the same index in its own order.
          QStringLiteral("SELECT COUNT(*), MAX([ID]) FROM (SELECT [ID] FROM [Payments] WHERE [EncashmentID]=1 "
                         "AND [Cancelled]='false' AND [StateCode]=1 AND [Status]=2 AND [AcceptedAmount]=3 "
                         "AND [AccountedAmount]=4 AND [ID]>5 ORDER BY [ID] LIMIT 100)"),
          QStringLiteral("SELECT [StateCode], [Status], [AcceptedAmount], [AccountedAmount], [ID] FROM [Payments] "
                         "WHERE [EncashmentID]=1 AND [Cancelled]='false' AND ([StateCode], [Status], "
                         "[AcceptedAmount], [AccountedAmount])>(1, 2, 3, 4) ORDER BY [StateCode], [Status], "
                         "[AcceptedAmount], [AccountedAmount], [ID] LIMIT 100")}) {
        QSqlQuery plan = Raw(s.db);
        QVERIFY(plan.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
        QString text;
        while (plan.next())
            text += plan.value(3).toString() + QLatin1Char(' ');
        QVERIFY2(text.contains(QLatin1String("COVERING INDEX IX_Payments_EncashmentID")), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("TEMP B-TREE")), qPrintable(text));
    }
}

namespace {

bool SameFigures(const EncashmentFigures& a, const EncashmentFigures& b)
{
    return a.total == b.total && a.unsent == b.unsent && a.erroneous == b.erroneous && a.cancelled == b.cancelled
           && a.returns == b.returns && a.returnedCommission == b.returnedCommission;
}

QString FiguresText(const EncashmentFigures& f)
{
    return QStringLiteral("total %1 unsent %2 erroneous %3 cancelled %4 returns %5 commission %6")
        .arg(f.total)
        .arg(f.unsent)
        .arg(f.erroneous)
        .arg(f.cancelled)
        .arg(f.returns)
        .arg(f.returnedCommission);
}

// A period of 60 payments of every kind the figures tell apart, many of
// them sharing every key but their local id (the order within such a run
// is the id), a few cancelled; and a second period beside it.
int FillVariedPeriod(DBManager& db)
{
    const int states[] = {-1, 100, 200, 300, 517};
    const int statuses[] = {0, 100, 200, 201};
    for (int i = 0; i < 60; ++i) {
        Payment payment = MakePayment(1, NowToSecond(), states[i % 5], statuses[(i / 5) % 4]);
        payment.CorvaneID = 7000 + i;
        // Runs of equal amounts: ten of each of three amounts, the rest apart.
        payment.AcceptedAmount = i < 30 ? 1000.0 * (1 + i % 3) + 0.7 : 333.3 * i;
        payment.AccountedAmount = payment.AcceptedAmount - 50.4;
        if (db.AddPaymentToEncashmentPeriod(payment) <= 0)
            return -1;
    }
    for (const int cancelled : {7003, 7017, 7040})
        if (!db.AbandonPayment(cancelled))
            return -1;
    const Encashment period = db.CloseEncashmentPeriod();
    Payment next = MakePayment(1, NowToSecond(), 100, 100);
    next.CorvaneID = 7999;
    if (period.ID < 0 || db.AddPaymentToEncashmentPeriod(next) <= 0)
        return -1;
    return period.ID;
}

} // namespace

void TestStorePayments::encashmentFiguresInStretches_data()
{
    QTest::addColumn<int>("rows");
    for (const int rows : {1, 2, 3, 7, 10, 59, 60, 61, 1000})
        QTest::addRow("%d a stretch", rows) << rows;
}

void TestStorePayments::encashmentFiguresInStretches()
{
    // Read a few rows at a time, the figures are those of one read, each
    // payment counted once; the returns alone are the cancelled part.
    QFETCH(int, rows);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const int id = FillVariedPeriod(s.db);
    QVERIFY(id > 0);
    const EncashmentFigures whole = s.db.GetEncashmentFigures(id);
    QCOMPARE(whole.total + whole.cancelled, 60);
    QCOMPARE(whole.cancelled, 3);

    EncashmentFiguresRead read;
    int stretches = 0;
    while (!read.done) {
        QVERIFY(s.db.ReadEncashmentFigures(id, &read, rows));
        QVERIFY(++stretches <= 60 / rows + 2);
    }
    QVERIFY2(SameFigures(read.figures, whole), qPrintable(FiguresText(read.figures) + " / " + FiguresText(whole)));
    QCOMPARE(read.restarts, 0);

    const EncashmentFigures returns = s.db.GetEncashmentReturns(id);
    EncashmentFigures expected;
    expected.cancelled = whole.cancelled;
    expected.returns = whole.returns;
    expected.returnedCommission = whole.returnedCommission;
    QVERIFY2(SameFigures(returns, expected), qPrintable(FiguresText(returns)));
    // A period nobody knows holds nothing, read in stretches too.
    EncashmentFiguresRead none;
    QVERIFY(s.db.ReadEncashmentFigures(id + 100, &none, rows));
    QVERIFY(none.done);
    QVERIFY(SameFigures(none.figures, EncashmentFigures()));
}

void TestStorePayments::encashmentFiguresReadWhileRowsChange()
{
    // Payments answered or cancelled between two stretches move within the
    // period's index, past or before the place the read stopped: the read
    // starts again, and after a few restarts reads the rest in one piece.
    // Whatever happens, the figures are those of the period as it is at the
    // end: no payment twice, none missed.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const int id = FillVariedPeriod(s.db);
    QVERIFY(id > 0);
    const QList<std::function<bool()>> changes = {
        // Unsent, then accepted: its key moves past the read's place.
        [&]() { return s.db.UpdatePaymentStatus(1, 100, 0, 7000, NowToSecond(), 1); },
        // Cancelled: from the counted part into the returns.
        [&]() { return s.db.AbandonPayment(7001); },
        [&]() { return s.db.UpdatePaymentStatus(3, 517, 0, 7002, NowToSecond(), 1); },
        [&]() { return s.db.AbandonPayment(7005); },
        [&]() { return s.db.UpdatePaymentStatus(6, 200, 100, 7006, NowToSecond(), 1); },
    };
    for (int changed = 1; changed <= changes.size(); ++changed) {
        EncashmentFiguresRead read;
        int done = 0;
        while (!read.done) {
            QVERIFY(s.db.ReadEncashmentFigures(id, &read, 4));
            if (done < changed && !read.done)
                QVERIFY(changes.at(done++)());
        }
        // The fourth restart reads the rest in one piece: no fifth.
        QCOMPARE(done, qMin(changed, 4));
        QCOMPARE(read.restarts, qMin(changed, 4));
        const EncashmentFigures whole = s.db.GetEncashmentFigures(id);
        QVERIFY2(SameFigures(read.figures, whole),
                 qPrintable(FiguresText(read.figures) + " / " + FiguresText(whole)));
    }
}

void TestStorePayments::encashmentRegistrationFromWorkersWithCollections()
{
    // Workers register (as the import does) while the connection's thread
    // collects now and then: every payment is in exactly one period, and each
    // period's cash is exactly the amount of the payments it holds.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    const int workers = 4;
    const int perWorker = 25;
    QList<QFuture<int>> futures;
    for (int w = 0; w < workers; ++w) {
        futures.append(QtConcurrent::run([&s, perWorker]() {
            int stored = 0;
            for (int i = 0; i < perWorker; ++i)
                stored += s.db.AddPaymentToEncashmentPeriod(MakePayment(1, NowToSecond())) > 0;
            return stored;
        }));
    }
    int collections = 0;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            if (s.db.CloseEncashmentPeriod().ID > 0)
                ++collections;
            return std::all_of(futures.begin(), futures.end(), [](const QFuture<int>& f) { return f.isFinished(); });
        },
        60000));
    int stored = 0;
    for (const QFuture<int>& f : futures)
        stored += f.result();
    QCOMPARE(stored, workers * perWorker);
    QVERIFY(collections > 0);

    QList<Encashment> periods = s.db.GetEncashments();
    const Encashment open = s.db.GetCurrentEncashmentPeriod();
    if (open.ID > 0)
        periods.append(open);
    QCOMPARE(periods.size(), collections + (open.ID > 0 ? 1 : 0));
    int held = 0;
    for (const Encashment& period : periods) {
        const EncashmentFigures figures = s.db.GetEncashmentFigures(period.ID);
        QVERIFY(figures.total > 0);
        QCOMPARE(period.Amount, 10000.0 * figures.total);
        QCOMPARE(period.Profit, 200.0 * figures.total);
        held += figures.total;
    }
    QCOMPARE(held, stored);
}

void TestStorePayments::encashmentUpgradeRecordsPeriods()
{
    // A file of the version before payments recorded their period: two
    // closed periods sharing the second of the collection, one open period.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tavo5"));
    const QDateTime t = NowToSecond().addDays(-3);
    {
        int level = 2;
        DBManager db;
        QVERIFY(db.OpenDatabase(nullptr, &level, path, QLatin1String(kKey)));
        QVERIFY(AddProvider(db, 1, QStringLiteral("Alpha")));
        QSqlQuery setup = Raw(db);
        QVERIFY(setup.exec(QStringLiteral("DROP TABLE [Payments]")));
        QVERIFY(setup.exec(QStringLiteral(
            "CREATE TABLE \"Payments\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, \"CorvaneID\" INTEGER, "
            "\"ProviderID\" INTEGER NOT NULL, \"AcceptedAmount\" FLOAT NOT NULL, \"AccountedAmount\" FLOAT NOT NULL, "
            "\"Cost\" INTEGER NOT NULL, \"PaymentData\" TEXT NOT NULL, \"StateCode\" INTEGER NOT NULL, "
            "\"Status\" INTEGER NOT NULL, \"DateCreated\" DATETIME NOT NULL, \"DateUpdated\" DATETIME, "
            "\"Cancelled\" BOOL NOT NULL DEFAULT 0, \"NextProcessingTime\" DATETIME, \"TimesProcessed\" INTEGER)")));
        const auto period = [&](int id, const QDateTime& start, const QDateTime& end) {
            QSqlQuery insert = Raw(db);
            insert.prepare(QStringLiteral("INSERT INTO [Encashments] ([ID], [StartDate], [EndDate], [Amount], "
                                          "[Profit]) VALUES (:id, :start, :end, 1, 1)"));
            insert.bindValue(QStringLiteral(":id"), id);
            insert.bindValue(QStringLiteral(":start"), DBManager::DateTimeValue(start));
            insert.bindValue(QStringLiteral(":end"), DBManager::DateTimeValue(end));
            return insert.exec();
        };
        QVERIFY(period(7, t, t.addSecs(100)));
        QVERIFY(period(8, t.addSecs(100), t.addSecs(200)));
        QVERIFY(period(9, t.addSecs(300), QDateTime()));
        // Before every period, at the first edge, inside, at the shared
        // second, at the last closed edge, between periods, in the open one.
        // Stored as that program did (its table has no later column).
        for (const int second : {-5, 0, 50, 100, 200, 250, 300, 400}) {
            QSqlQuery insert = Raw(db);
            insert.prepare(QStringLiteral(
                "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], "
                "[PaymentData], [StateCode], [Status], [DateCreated], [Cancelled]) VALUES (0, 1, 10000, 9800, 50, "
                "'9161234567', -1, 0, :created, 'false')"));
            insert.bindValue(QStringLiteral(":created"), DBManager::DateTimeValue(t.addSecs(second)));
            QVERIFY(insert.exec());
        }
        QVERIFY(Raw(db).exec(QStringLiteral("PRAGMA user_version = 1;")));
        db.CloseDatabase();
    }
    int level = 2;
    DBManager db;
    QVERIFY(db.OpenDatabase(nullptr, &level, path, QLatin1String(kKey)));
    QCOMPARE(Count(db, QStringLiteral("PRAGMA user_version")), qint64(db.SchemaVersion()));
    QSqlQuery rows = Raw(db);
    QVERIFY(rows.exec(QStringLiteral("SELECT [EncashmentID] FROM [Payments] ORDER BY [ID]")));
    QStringList periods;
    while (rows.next())
        periods.append(rows.value(0).isNull() ? QStringLiteral("none") : rows.value(0).toString());
    QCOMPARE(periods, (QStringList{"none", "7", "7", "8", "8", "none", "9", "9"}));
    QCOMPARE(db.GetEncashmentFigures(8).total, 2);
    QCOMPARE(Count(db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE [name]='IX_Payments_EncashmentID'")),
             qint64(1));
    // And registration goes on in the open period.
    QVERIFY(db.AddPaymentToEncashmentPeriod(MakePayment(1, NowToSecond())) > 0);
    QCOMPARE(db.GetEncashmentFigures(9).total, 3);
    // The later step recorded no sale for the payments stored before it:
    // none is owed, and the owed sales have their index.
    QCOMPARE(Count(db, QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [FiscalSale]=0 AND "
                                      "[FiscalSaleDate] IS NULL")),
             qint64(9));
    QVERIFY(db.GetPaymentsOwingFiscalSale().isEmpty());
    QCOMPARE(Count(db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE [name]='IX_Payments_FiscalSale'")),
             qint64(1));
}

// ---------------------------------------------------------------------------
// The operation pattern's failure branches

void TestStorePayments::FillProbes(bool onlyStatements)
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<Probe>("probe");

    const QDateTime from = At(1, 0);
    const QDateTime to = At(31, 0);
    const auto row = [](const char* name, const Probe& probe) {
        QTest::newRow(name) << QString::fromLatin1(name) << probe;
    };
    if (!onlyStatements) {
        // These read and write sqlite_sequence, which cannot be taken away.
        row("GetNextPaymentID", [](DBManager& db) { return db.GetNextPaymentID() == -1; });
        row("SetLastPaymentID", [](DBManager& db) { return !db.SetLastPaymentID(5); });
        row("SetLastEncashmentID", [](DBManager& db) { return !db.SetLastEncashmentID(5); });
    }
    row("AddPayment", [](DBManager& db) { return db.AddPayment(MakePayment(1, At(15, 10))) == -1; });
    // The registration's entry names the step that failed in it.
    QTest::newRow("AddPaymentToEncashmentPeriod")
        << QStringLiteral("AddPayment")
        << Probe([](DBManager& db) { return db.AddPaymentToEncashmentPeriod(MakePayment(1, At(15, 10))) == -1; });
    row("UpdatePaymentStatus",
        [](DBManager& db) { return !db.UpdatePaymentStatus(1, 100, 0, 5, QDateTime(), 1); });
    row("CancellPayment", [](DBManager& db) { return !db.CancellPayment(1); });
    row("ChangeFiscalSale", [](DBManager& db) { return !db.ChangeFiscalSale(1, SaleState::Owed, SaleState::Started); });
    row("GetPaymentsOwingFiscalSale", [](DBManager& db) { return db.GetPaymentsOwingFiscalSale().isEmpty(); });
    row("AbandonPayment", [](DBManager& db) { return !db.AbandonPayment(5); });
    row("GetPaymentByLocalID", [](DBManager& db) { return db.GetPaymentByLocalID(1).ID == -1; });
    row("GetPaymentByTransID", [](DBManager& db) { return db.GetPaymentByTransID(5).ID == -1; });
    row("GetUnprocessedPayments", [](DBManager& db) { return db.GetUnprocessedPayments().isEmpty(); });
    row("GetPaymentsWithUnknownStatus",
        [](DBManager& db) { return db.GetPaymentsWithUnknownStatus().isEmpty(); });
    row("GetPayments", [=](DBManager& db) { return db.GetPayments(from, to, -1).isEmpty(); });
    row("GetCancelledPayments", [=](DBManager& db) { return db.GetCancelledPayments(from, to).isEmpty(); });
    row("GetPaymentsWithData",
        [=](DBManager& db) { return db.GetPaymentsWithData(from, to, QStringLiteral("9161234567")).isEmpty(); });
    row("FillPaymentsCache", [=](DBManager& db) {
        PaymentsCache cache;
        return !db.FillPaymentsCache(&cache, from, to) && cache.processed.isEmpty();
    });
    QTest::newRow("GetPaymentsStatistics grouped")
        << QStringLiteral("GetPaymentsStatistics")
        << Probe([=](DBManager& db) { return db.GetPaymentsStatistics(from, to, true).isEmpty(); });
    QTest::newRow("GetPaymentsStatistics detailed")
        << QStringLiteral("GetPaymentsStatistics")
        << Probe([=](DBManager& db) { return db.GetPaymentsStatistics(from, to, false).isEmpty(); });
    row("InitEncashmentPeriod", [](DBManager& db) { return !db.InitEncashmentPeriod(1, 1); });
    row("AddRecordToEncashmentPeriod",
        [](DBManager& db) { return !db.AddRecordToEncashmentPeriod(1, 1); });
    row("RemoveRecordFromEncashmentPeriod",
        [](DBManager& db) { return !db.RemoveRecordFromEncashmentPeriod(1, 1); });
    row("CloseEncashmentPeriod", [](DBManager& db) { return db.CloseEncashmentPeriod().ID == -1; });
    row("GetCurrentEncashmentPeriod",
        [](DBManager& db) { return db.GetCurrentEncashmentPeriod().ID == -1; });
    row("GetEncashments", [](DBManager& db) { return db.GetEncashments().isEmpty(); });
    row("GetEncashmentFigures", [](DBManager& db) { return db.GetEncashmentFigures(1).total == 0; });
}

void TestStorePayments::closedDatabase_data()
{
    FillProbes(false);
}

void TestStorePayments::closedDatabase()
{
    QFETCH(Probe, probe);
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 1, QStringLiteral("Alpha")));
    QVERIFY(s.db.AddPayment(MakePayment(1, At(15, 10), 100, 0)) > 0);
    QVERIFY(s.db.AddRecordToEncashmentPeriod(10, 1));
    QVERIFY(s.db.CloseDatabase());

    QVERIFY(probe(s.db));
    QVERIFY2(IsClosedEntry(s.db.LastEntry()), qPrintable(s.db.LastEntry().text));
}

void TestStorePayments::failedStatement_data()
{
    FillProbes(true);
}

void TestStorePayments::failedStatement()
{
    QFETCH(QString, operation);
    QFETCH(Probe, probe);
    Store s;
    QVERIFY(s.opened);
    QSqlQuery sabotage = Raw(s.db);
    QVERIFY(sabotage.exec(QStringLiteral("DROP TABLE [Payments]")));
    QVERIFY(sabotage.exec(QStringLiteral("DROP TABLE [Encashments]")));

    QVERIFY(probe(s.db));
    QVERIFY2(IsErrorAt(s.db.LastEntry(), operation), qPrintable(s.db.LastEntry().text));
    QVERIFY(!s.db.InTransaction());
}

namespace {

QList<ImportRecord> ImportRecords(int count)
{
    QList<ImportRecord> records;
    for (int line = 0; line < count; ++line) {
        ImportRecord record;
        record.Number = line + 1;
        record.ProviderID = 501;
        record.PaymentData = QStringLiteral("%1|Иванов").arg(10000 + line);
        record.Amount = QStringLiteral("100");
        record.Money = 10000;
        records.append(record);
    }
    return records;
}

// A provider of two fields (a number and a name), as an import's records
// name it.
bool AddImportProvider(DBManager& db, int providerID)
{
    if (!AddProvider(db, providerID, QStringLiteral("Связь")))
        return false;
    QSqlQuery query = Raw(db);
    query.prepare(QStringLiteral("UPDATE [Providers] SET [PaymentFields]=:fields WHERE [ProviderID]=:id"));
    query.bindValue(QStringLiteral(":fields"), QStringLiteral("1\t2\t3\tНомер\t\\d+\r1\t2\t3\tФИО\t.*"));
    query.bindValue(QStringLiteral(":id"), providerID);
    return query.exec();
}

// The payment the import makes of a record: its details as its provider's
// fields send them, its amount.
Payment PaymentOf(const ImportRecord& record)
{
    Payment payment = MakePayment(record.ProviderID, QDateTime::currentDateTime());
    payment.PaymentData = PaymentData::FromImportDetails(record.PaymentData, 2);
    payment.AcceptedAmount = double(record.Money);
    return payment;
}

ImportRun NewRun()
{
    ImportRun run;
    run.File = QStringLiteral("day.csv");
    run.Began = QDateTime(QDate(2026, 12, 20), QTime(9, 30));
    run.Owner = QStringLiteral("station 4242 777");
    run.Operator = QStringLiteral("cashier");
    return run;
}

} // namespace

void TestStorePayments::importRecordNotedWithItsPayment()
{
    // The payment and its record's note are one write: a record already
    // registered, or one that is not there, stores no payment and moves no
    // period; a refusal never overwrites a registration.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 501, QStringLiteral("Связь")));
    const int run = s.db.AddImportRun(NewRun(), ImportRecords(3));
    QVERIFY(run > 0);
    QCOMPARE(s.db.GetUnendedImportRuns().size(), 1);
    QCOMPARE(s.db.GetImportRun(run).Records, 3);
    QCOMPARE(s.db.GetImportRun(run).Owner, QStringLiteral("station 4242 777"));
    // Of two processes that take a run cut short, one only has it.
    QVERIFY(!s.db.TakeImportRun(run, QStringLiteral("elsewhere 1 1"), QStringLiteral("here 2 2")));
    QVERIFY(s.db.TakeImportRun(run, QStringLiteral("station 4242 777"), QStringLiteral("here 2 2")));
    QVERIFY(!s.db.TakeImportRun(run, QStringLiteral("station 4242 777"), QStringLiteral("there 3 3")));
    QCOMPARE(s.db.GetImportRun(run).Owner, QStringLiteral("here 2 2"));

    const Payment payment = MakePayment(501, QDateTime::currentDateTime());
    const int id = s.db.AddImportedPaymentToEncashmentPeriod(payment, run, 1);
    QVERIFY(id > 0);
    const double amount = s.db.GetCurrentEncashmentPeriod().Amount;
    QCOMPARE(s.db.AddImportedPaymentToEncashmentPeriod(payment, run, 1), -1);  // registered already
    QCOMPARE(s.db.AddImportedPaymentToEncashmentPeriod(payment, run, 7), -1);  // no such record
    QCOMPARE(s.db.AddImportedPaymentToEncashmentPeriod(payment, run + 1, 0), -1);
    QCOMPARE(Count(s.db, QStringLiteral("SELECT COUNT(*) FROM [Payments]")), 1);
    QCOMPARE(s.db.GetCurrentEncashmentPeriod().Amount, amount);

    QVERIFY(s.db.NoteImportRecord(run, 0, ImportRecordState::Refused, QStringLiteral("Провайдер не найден")));
    QVERIFY(!s.db.NoteImportRecord(run, 1, ImportRecordState::Refused, QStringLiteral("no")));
    QVERIFY(!s.db.NoteImportRecord(run, 2, ImportRecordState::Registered, QString()));
    const QList<ImportRecord> records = s.db.GetImportRecords(run);
    QCOMPARE(records.size(), 3);
    QCOMPARE(records.at(0).State, ImportRecordState::Refused);
    QCOMPARE(records.at(0).Reason, QStringLiteral("Провайдер не найден"));
    QCOMPARE(records.at(1).State, ImportRecordState::Registered);
    QCOMPARE(records.at(1).PaymentID, id);
    QVERIFY(records.at(1).Registered.isValid());
    QCOMPARE(records.at(1).PaymentData, QStringLiteral("10001|Иванов"));
    QCOMPARE(records.at(2).State, ImportRecordState::Waiting);

    QVERIFY(s.db.EndImportRun(run, QDateTime::currentDateTime()));
    QVERIFY(!s.db.EndImportRun(run, QDateTime::currentDateTime()));
    QVERIFY(!s.db.TakeImportRun(run, QStringLiteral("here 2 2"), QStringLiteral("there 3 3")));
    QVERIFY(s.db.GetUnendedImportRuns().isEmpty());
}

void TestStorePayments::importAnswersOfTheWholeHistory()
{
    // A run's records not taken are answered by the registered records of
    // other runs of the same identity, whatever their period: each registered
    // record answers for one, the first in the run's order; a run's own
    // registered records answer for none of it, nor does a payment deleted.
    // The summary counts the same without reading the records.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddImportProvider(s.db, 501));
    const int first = s.db.AddImportRun(NewRun(), ImportRecords(3));
    QVERIFY(first > 0);
    const int paid0 = s.db.AddImportedPaymentToEncashmentPeriod(PaymentOf(ImportRecords(3).at(0)), first, 0);
    QVERIFY(paid0 > 0);
    QVERIFY(s.db.AddImportedPaymentToEncashmentPeriod(PaymentOf(ImportRecords(3).at(1)), first, 1) > 0);
    QVERIFY(s.db.EndImportRun(first, QDateTime::currentDateTime()));
    // Each record carries its identity, as the import computes it.
    const QList<ImportRecord> stored = s.db.GetImportRecords(first);
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(2).Identity, ImportIdentity::Of(ImportRecords(3).at(2), PaymentFieldDefinition::Fields(
                                                             s.db.GetProviderByID(501).PaymentFields)));
    // A registered one's is what its payment sent.
    QCOMPARE(stored.at(0).Identity, ImportIdentity::OfSent(501, QStringLiteral("10000&#x9;Иванов"), 10000));
    QCOMPARE(stored.at(0).Identity, ImportIdentity::Of(ImportRecords(3).at(0), PaymentFieldDefinition::Fields(
                                                             s.db.GetProviderByID(501).PaymentFields)));
    const Encashment collected = s.db.CloseEncashmentPeriod();
    QVERIFY(collected.ID > 0);

    // The same accounts again: the first spelt otherwise, then a new one.
    QList<ImportRecord> again = ImportRecords(3);
    again[0].PaymentData = QStringLiteral(" 10001 | ИВАНОВ ");
    again[1].PaymentData = QStringLiteral("10000|Иванов");
    again[2].PaymentData = QStringLiteral("10009|Иванов");
    const int second = s.db.AddImportRun(NewRun(), again);
    QVERIFY(second > 0);
    bool ok = false;
    QList<ImportAnswer> answers = s.db.GetImportAnswers(second, &ok);
    QVERIFY(ok);
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers.at(0).Line, 0);
    QCOMPARE(answers.at(0).PaymentData, QStringLiteral(" 10001 | ИВАНОВ "));
    QCOMPARE(answers.at(0).By.PaymentData, QStringLiteral("10001|Иванов"));
    QCOMPARE(answers.at(1).Line, 1);
    QCOMPARE(answers.at(1).By.PaymentID, paid0);
    for (const ImportAnswer& answer : answers) {
        QCOMPARE(answer.By.RunID, first);
        QCOMPARE(answer.By.Period, collected.ID);
        QCOMPARE(answer.By.PeriodBegan, collected.StartDate);
        QVERIFY(answer.By.PeriodEnded.isValid());
        QVERIFY(answer.By.Registered.isValid());
    }
    ImportRunSummary summary = s.db.GetImportRunSummary(second);
    QVERIFY(summary.Read);
    QCOMPARE(summary.Records, 3);
    QCOMPARE(summary.Waiting, 3);
    QCOMPARE(summary.Answered, 2);
    QCOMPARE(summary.Unpaid(), 1);
    QCOMPARE(summary.FirstLeft, 1);

    // The second run's own registration answers for none of its records;
    // the first run's record left is answered by it.
    QVERIFY(s.db.AddImportedPaymentToEncashmentPeriod(PaymentOf(again.at(2)), second, 2) > 0);
    QCOMPARE(s.db.GetImportAnswers(second, &ok).size(), 2);
    QCOMPARE(s.db.GetImportRunSummary(second).Unpaid(), 0);
    summary = s.db.GetImportRunSummary(first);
    QCOMPARE(summary.Registered, 2);
    QCOMPARE(summary.Answered, 0);
    QCOMPARE(summary.Unpaid(), 1);

    // A record left out is no longer asked about, nor counted.
    QVERIFY(s.db.NoteImportRecord(second, 0, ImportRecordState::LeftOut, QStringLiteral("уже зарегистрирована")));
    answers = s.db.GetImportAnswers(second, &ok);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().Line, 1);
    summary = s.db.GetImportRunSummary(second);
    QCOMPARE(summary.LeftOut, 1);
    QCOMPARE(summary.Answered, 1);
    QCOMPARE(summary.FirstLeft, 2);
    // Refused records are not taken either: they are answered as well.
    QVERIFY(s.db.NoteImportRecord(second, 1, ImportRecordState::Refused, QStringLiteral("нет")));
    QCOMPARE(s.db.GetImportRunSummary(second).Answered, 1);
    QCOMPARE(s.db.GetImportRunSummary(second).RefusedLines.size(), 1);

    // A payment deleted answers for nothing.
    QVERIFY(s.db.CancellPayment(paid0));
    QVERIFY(s.db.GetImportAnswers(second, &ok).isEmpty());
    QVERIFY(ok);
    QCOMPARE(s.db.GetImportRunSummary(second).Answered, 0);
}

void TestStorePayments::importAnswersOfPaymentsThatPaidNothing()
{
    // A record whose every payment registered before was refused for good
    // (as the judge given says) is answered apart, as one that paid nothing;
    // a payment that may have paid answers for one record, refused ones or
    // not beside it. The summary counts alike.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddImportProvider(s.db, 501));
    const QList<ImportRecord> day = ImportRecords(3);
    const int first = s.db.AddImportRun(NewRun(), day);
    QVERIFY(first > 0);
    // Line 0 refused for good, line 1 accepted, line 2 refused for good and
    // then registered again (accepted).
    QList<int> ids;
    for (int line = 0; line < 3; ++line) {
        ids.append(s.db.AddImportedPaymentToEncashmentPeriod(PaymentOf(day.at(line)), first, line));
        QVERIFY(ids.last() > 0);
    }
    QVERIFY(s.db.EndImportRun(first, QDateTime::currentDateTime()));
    QVERIFY(s.db.UpdatePaymentStatus(ids.at(0), 516, 0, 0, QDateTime(), 1));
    QVERIFY(s.db.UpdatePaymentStatus(ids.at(1), 100, 100, 77, QDateTime(), 1));
    QVERIFY(s.db.UpdatePaymentStatus(ids.at(2), 516, 0, 0, QDateTime(), 1));
    QList<ImportRecord> retry{day.at(2)};
    const int again = s.db.AddImportRun(NewRun(), retry);
    QVERIFY(s.db.AddImportedPaymentToEncashmentPeriod(PaymentOf(day.at(2)), again, 0) > 0);
    QVERIFY(s.db.EndImportRun(again, QDateTime::currentDateTime()));

    // The file again, line 0 twice.
    QList<ImportRecord> file = day;
    file.append(day.at(0));
    const int run = s.db.AddImportRun(NewRun(), file);
    QVERIFY(run > 0);
    const ImportPaidNothing refused = [](int stateCode, int) { return stateCode == 516; };
    bool ok = false;
    const QList<ImportAnswer> answers = s.db.GetImportAnswers(run, &ok, refused);
    QVERIFY(ok);
    QCOMPARE(answers.size(), 4);
    QMap<int, ImportAnswer> byLine;
    for (const ImportAnswer& answer : answers)
        byLine.insert(answer.Line, answer);
    QVERIFY(byLine.value(0).PaidNothing);
    QCOMPARE(byLine.value(0).By.PaymentID, ids.at(0));
    QCOMPARE(byLine.value(0).By.StateCode, 516);
    QVERIFY(!byLine.value(1).PaidNothing);
    QCOMPARE(byLine.value(1).By.StateCode, 100);
    QVERIFY(!byLine.value(2).PaidNothing);
    QCOMPARE(byLine.value(2).By.RunID, again);
    QVERIFY(byLine.value(3).PaidNothing);
    ImportRunSummary summary = s.db.GetImportRunSummary(run, refused);
    QVERIFY(summary.Read);
    QCOMPARE(summary.Answered, 2);
    QCOMPARE(summary.PaidNothing, 2);
    QCOMPARE(summary.Unpaid(), 2);
    // Without a judge every payment may have paid.
    const QList<ImportAnswer> unjudged = s.db.GetImportAnswers(run, &ok);
    QCOMPARE(std::count_if(unjudged.begin(), unjudged.end(), [](const ImportAnswer& a) { return a.PaidNothing; }), 0);
    QCOMPARE(unjudged.size(), 3);
    summary = s.db.GetImportRunSummary(run);
    QCOMPARE(summary.Answered, 3);
    QCOMPARE(summary.PaidNothing, 0);
}

void TestStorePayments::importIdentitiesFollowTheFields()
{
    // A record is known by the value its payment sends: for a field that
    // prepends "+7", "9172000001" and "+79172000001" are one; a record
    // registered is known by what its payment sent, and a run's records are
    // compared as their payments would be made now, after its provider's
    // fields changed.
    Store s;
    QVERIFY(s.opened);
    QVERIFY(AddProvider(s.db, 502, QStringLiteral("Мобильная связь")));
    const auto setFields = [&](const QString& fields) {
        QSqlQuery query = Raw(s.db);
        query.prepare(QStringLiteral("UPDATE [Providers] SET [PaymentFields]=:fields WHERE [ProviderID]=502"));
        query.bindValue(QStringLiteral(":fields"), fields);
        return query.exec();
    };
    QVERIFY(setFields(QStringLiteral("1\t2\t3\tТелефон\t\\d{10}\t\t+7;1")));
    const auto record = [](const QString& details) {
        ImportRecord made;
        made.Number = 1;
        made.ProviderID = 502;
        made.PaymentData = details;
        made.Amount = QStringLiteral("100");
        made.Money = 10000;
        return made;
    };
    const int first = s.db.AddImportRun(NewRun(), {record(QStringLiteral("9172000001"))});
    QVERIFY(first > 0);
    Payment sent = MakePayment(502, QDateTime::currentDateTime());
    sent.PaymentData = QStringLiteral("+79172000001");
    QVERIFY(s.db.AddImportedPaymentToEncashmentPeriod(sent, first, 0) > 0);
    QVERIFY(s.db.EndImportRun(first, QDateTime::currentDateTime()));
    QCOMPARE(s.db.GetImportRecords(first).at(0).Identity, ImportIdentity::OfSent(502, sent.PaymentData, 10000));

    bool ok = false;
    const int prefixed = s.db.AddImportRun(NewRun(), {record(QStringLiteral("+79172000001")),
                                                      record(QStringLiteral("79172000001"))});
    QCOMPARE(s.db.GetImportAnswers(prefixed, &ok).size(), 1);
    QCOMPARE(s.db.GetImportAnswers(prefixed, &ok).at(0).Line, 0);

    // The field no longer prepends its prefix: "9172000001" now sends itself,
    // which no payment sent; the run stored before is compared as it would
    // pay now.
    const int bare = s.db.AddImportRun(NewRun(), {record(QStringLiteral("9172000001"))});
    QCOMPARE(s.db.GetImportAnswers(bare, &ok).size(), 1);
    QVERIFY(setFields(QStringLiteral("1\t2\t3\tТелефон\t\\d{10}")));
    QVERIFY(s.db.GetImportAnswers(bare, &ok).isEmpty());
    QVERIFY(ok);
    QCOMPARE(s.db.GetImportRecords(bare).at(0).Identity,
             ImportIdentity::OfSent(502, QStringLiteral("9172000001"), 10000));
    QCOMPARE(s.db.GetImportRunSummary(bare).Answered, 0);
    // A payment registered from a record sent what it sent, whatever the
    // record said.
    Payment other = MakePayment(502, QDateTime::currentDateTime());
    other.PaymentData = QStringLiteral("+79172000001");
    QVERIFY(s.db.AddImportedPaymentToEncashmentPeriod(other, bare, 0) > 0);
    QCOMPARE(s.db.GetImportRecords(bare).at(0).Identity, ImportIdentity::OfSent(502, other.PaymentData, 10000));
}

QTEST_GUILESS_MAIN(TestStorePayments)
#include "tst_store_payments.moc"
