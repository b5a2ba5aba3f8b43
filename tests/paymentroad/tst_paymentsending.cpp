// Payment sending and status polling against the local test peer, on the
// test clock: the life of a payment, the schedule and the limits, restarts,
// and replies that never come.
#include <QTest>

#include <QDomDocument>
#include <QDir>
#include <QProcess>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QSignalSpy>

#include <algorithm>
#include <memory>

#include <cstdio>

#include "DataFolderLock.h"
#include "InstallSettings.h"
#include "fiscalsale.h"
#include "localidmark.h"
#include "paymentsjournalmodel.h"
#include "paymentstation.h"
#include "paymentwindow.h"
#include "processinganswer.h"
#include "requestsmanager.h"
#include "testclock.h"
#include "unconfirmedpayments.h"
#include "common/replylimits.h"
#include "../hostilexml/hostilexml.h"

using namespace roadtest;

namespace {

constexpr int kPeriodMs = 30000;
constexpr int kProvider = 501;

Payment NewPayment(int provider, double accepted, const QString& payData)
{
    const QDateTime now = QDateTime::currentDateTime();
    Payment payment(-1, 0, provider, QString(), accepted, accepted - 200, payData, -1, 0, now, now, false);
    payment.Cost = 0;
    return payment;
}

// Stores a payment directly, as an earlier run of the program left it.
int StorePayment(PaymentStation& station, int stateCode, int status, int timesProcessed, int corvaneId = 0,
                 const QString& payData = QStringLiteral("9031234567"))
{
    Payment payment = NewPayment(kProvider, 10000, payData);
    payment.StateCode = stateCode;
    payment.Status = status;
    payment.CorvaneID = corvaneId;
    payment.TimesProcessed = timesProcessed;
    payment.NextProcessingTime = QDateTime(QDate(2026, 1, 1), QTime(0, 0));
    return station.core->AddPayment(payment);
}

// Waits until no batch of the queue is on its way.
bool Settled(RequestsManager& queue)
{
    return QTest::qWaitFor(
        [&]() { return queue.PaymentsInFlight().isEmpty() && queue.StatusQueriesInFlight().isEmpty(); }, 20000);
}

struct Row
{
    int stateCode;
    int status;
    int corvaneId;
    int timesProcessed;
};

// The request documents the server received that carry the given element
// ("<payment>" or "<state>"), and how many of it each carries.
QList<int> EntriesPerDocument(PaymentStation& station, const QString& element)
{
    QList<int> entries;
    for (const QString& document : station.server->Documents()) {
        if (document.contains(element))
            entries << int(document.count(element));
    }
    return entries;
}

Row Stored(PaymentStation& station, int id)
{
    const Payment payment = station.core->GetPaymentByLocalID(id);
    return {payment.StateCode, payment.Status, payment.CorvaneID, payment.TimesProcessed};
}

#define COMPARE_ROW(actual, expected)                                                                          \
    do {                                                                                                       \
        const Row a_ = (actual);                                                                               \
        const Row e_ = (expected);                                                                             \
        QCOMPARE(QList<int>({a_.stateCode, a_.status, a_.corvaneId, a_.timesProcessed}),                       \
                 QList<int>({e_.stateCode, e_.status, e_.corvaneId, e_.timesProcessed}));                      \
    } while (false)

} // namespace

class PaymentSendingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void paymentElement_data();
    void paymentElement();
    void delaySchedule_data();
    void delaySchedule();
    void wholeLifeOfPayment();
    void registrationFailureIsReported();
    void lastAllowedSendAndQuery();
    void statusWithoutStateIsNotFinal();
    void statusAnswerOfZeroIsNotFinal();
    void restartReloadsBothQueues();
    void noAnswerLosesNothing_data();
    void noAnswerLosesNothing();
    void failoverDuplicateIsAcceptedOnce();
    void hostileRepliesLoseNothing_data();
    void hostileRepliesLoseNothing();
    void emptyStatusReplyIsLogged_data();
    void emptyStatusReplyIsLogged();
    void batchesAreBoundedAndNeverOverlap();
    void manyDuePaymentsGoInBoundedDocuments_data();
    void manyDuePaymentsGoInBoundedDocuments();
    void fullDocumentReplyFitsItsBound();
    void waitingLineOncePerChange();
    void outageTriesCountedAndKeptAcrossARestart();
    void outageOneLineAPass_data();
    void outageOneLineAPass();
    void paymentsAddedDuringAnOutage();
    void everyCodeJudged();
    void abandonAnswersJudged_data();
    void abandonAnswersJudged();
    void answeredCodes_data();
    void answeredCodes();
    void oddAnswersAreNoAnswer_data();
    void oddAnswersAreNoAnswer();
    void unknownAnswerIsNoRefusalTowardTheLimit();
    void heldAnswers_data();
    void heldAnswers();
    void heldAsStoredBeforeIsNeitherSentNorAsked();
    void localIdMarkKeepsTheHighestSent();
    void sentIdKeptBeforeTheBatchLeaves();
    void storeResumesPastTheHighestSent();
    void dataFolderNoLongerItsOwn_data();
    void dataFolderNoLongerItsOwn();
    void unconfirmedNamedByWhatTheStoreHolds();
};

void PaymentSendingTest::initTestCase()
{
    QString error;
    QVERIFY2(SharedPki(&error), qPrintable(error));
}

void PaymentSendingTest::paymentElement_data()
{
    QTest::addColumn<double>("accepted");
    QTest::addColumn<QString>("payData");
    QTest::addColumn<QString>("element");
    QTest::newRow("amounts truncated") << 1999.99 << QStringLiteral("123")
                                       << QStringLiteral("<accepted>1999</accepted><accounted>1799</accounted>"
                                                         "<paydata>123</paydata>");
    QTest::newRow("separators stay, values escaped")
        << 500.0 << QStringLiteral("a&b&#x9;<c>&#x9; ")
        << QStringLiteral("<accepted>500</accepted><accounted>300</accounted>"
                          "<paydata>a&amp;b&#x9;&lt;c&gt;&#x9; </paydata>");
    QTest::newRow("tab inside a value") << 100.0 << QStringLiteral("x\ty")
                                        << QStringLiteral("<accepted>100</accepted><accounted>-100</accounted>"
                                                          "<paydata>x&#x9;y</paydata>");
}

void PaymentSendingTest::paymentElement()
{
    QFETCH(double, accepted);
    QFETCH(QString, payData);
    QFETCH(QString, element);
    Payment payment = NewPayment(77, accepted, payData);
    payment.ID = 12;
    QCOMPARE(RequestsManager::PaymentElement(payment),
             QStringLiteral("<payment><localid>12</localid><providerid>77</providerid>%1</payment>").arg(element));
    QCOMPARE(RequestsManager::StatusElement(QStringLiteral("7001"), 12),
             QStringLiteral("<state><pointid>7001</pointid><localid>12</localid></state>"));
}

void PaymentSendingTest::delaySchedule_data()
{
    QTest::addColumn<int>("periodMs");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("seconds");
    QTest::newRow("first") << 30000 << 1 << 30;
    QTest::newRow("second") << 30000 << 2 << 60;
    QTest::newRow("third") << 30000 << 3 << 90;
    QTest::newRow("119th") << 30000 << 119 << 3570;
    QTest::newRow("120th, capped") << 30000 << 120 << 3600;
    QTest::newRow("far beyond") << 30000 << 100000 << 3600;
    QTest::newRow("truncated") << 1500 << 3 << 4;
}

void PaymentSendingTest::delaySchedule()
{
    QFETCH(int, periodMs);
    QFETCH(int, n);
    QFETCH(int, seconds);
    QCOMPARE(RequestsManager::DelaySeconds(periodMs, n), seconds);
}

void PaymentSendingTest::wholeLifeOfPayment()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    station.server->SetPaymentCodes(kProvider, {300, 300, 100});
    station.server->SetStatusStates(kProvider, {300, 400, 201});
    guitest::TestClock clock;
    const QDateTime start = clock.Now();
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QSignalSpy sent(&queue, &RequestsManager::OnPaymentsSent);
    QSignalSpy registered(&queue, &RequestsManager::PaymentRegistered);
    QSignalSpy statusChanged(&queue, &RequestsManager::OnPaymentsStatusChanged);

    // Registered: stored before anything else, and sent at once.
    const int id = queue.RegisterPayment(NewPayment(kProvider, 10000, QStringLiteral("9031234567")));
    QVERIFY(id > 0);
    QCOMPARE(registered.size(), 1);
    QCOMPARE(registered.first().first().toInt(), id);
    COMPARE_ROW(Stored(station, id), (Row{-1, 0, 0, 0}));
    QVERIFY(queue.PaymentsInFlight().contains(id));
    QVERIFY(Settled(queue));
    // 300: stays, next send one period later.
    COMPARE_ROW(Stored(station, id), (Row{300, 0, 0, 1}));
    QCOMPARE(queue.PaymentsToSend().value(id).NextProcessingTime, start.addSecs(30));
    QCOMPARE(sent.size(), 2);

    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{300, 0, 0, 2}));
    QCOMPARE(queue.PaymentsToSend().value(id).NextProcessingTime, start.addSecs(30 + 60));

    // Not due on the next tick: nothing leaves.
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QCOMPARE(station.server->PaymentAnswers().size(), 2);

    // 100: accepted, to the status queue, asked at the next tick.
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 1000, 0}));
    QVERIFY(queue.PaymentsToSend().isEmpty());
    QVERIFY(queue.PaymentsToCheck().contains(id));
    QCOMPARE(statusChanged.size(), 0);

    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QCOMPARE(Stored(station, id).status, 300);
    QCOMPARE(statusChanged.size(), 1);
    clock.Advance(kPeriodMs);   // asked once: due 30 s after
    QVERIFY(Settled(queue));
    QCOMPARE(Stored(station, id).status, 400);
    clock.Advance(kPeriodMs);   // asked twice: due 60 s after
    QVERIFY(Settled(queue));
    QCOMPARE(Stored(station, id).status, 400);
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{100, 201, 1000, 3}));
    QVERIFY(queue.PaymentsToCheck().isEmpty());

    // Final: never sent or asked again.
    clock.Advance(3600 * 1000);
    QVERIFY(Settled(queue));
    QCOMPARE(station.server->StatusQueries(), QList<int>({id, id, id}));
    QCOMPARE(station.server->PaymentAnswers().size(), 3);
    QCOMPARE(station.server->Payment(id).acceptedCount, 1);
}

void PaymentSendingTest::registrationFailureIsReported()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QSignalSpy sent(&queue, &RequestsManager::OnPaymentsSent);
    QSignalSpy registered(&queue, &RequestsManager::PaymentRegistered);
    // A closed database stores nothing: the caller hears -1, nothing is
    // queued, nothing is signalled, nothing is sent.
    station.core->CloseDatabase();
    QCOMPARE(queue.RegisterPayment(NewPayment(kProvider, 100, QStringLiteral("1"))), -1);
    QVERIFY(queue.PaymentsToSend().isEmpty());
    QCOMPARE(sent.size(), 0);
    QCOMPARE(registered.size(), 0);
    clock.Advance(kPeriodMs);
    QTest::qWait(50);
    QCOMPARE(station.peer.ReceivedCount(), 0);
    QVERIFY(station.LogText().contains(QStringLiteral("Error while adding payment to queue, payment not saved in DB")));
}

void PaymentSendingTest::lastAllowedSendAndQuery()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    station.server->SetPaymentCodes(kProvider, {300});
    station.server->SetStatusStates(kProvider, {400});
    // Left by an earlier run: one send before the limit, the last one, and a
    // status asked 99 times.
    const int beforeLast = StorePayment(station, 300, 0, 98, 0, QStringLiteral("a"));
    const int last = StorePayment(station, 303, 0, 99, 0, QStringLiteral("b"));
    const int asked = StorePayment(station, 100, 400, 99, 4242, QStringLiteral("c"));
    station.server->AddAcceptedPayment(asked, kProvider, 10000, 9800, QStringLiteral("c"), 4242);

    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QCOMPARE(queue.PaymentsToSend().keys(), QList<int>({beforeLast, last}));
    QCOMPARE(queue.PaymentsToCheck().keys(), QList<int>({asked}));

    clock.Advance(kPeriodMs);   // the payments go; no status query on this tick
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, beforeLast), (Row{300, 0, 0, 99}));
    COMPARE_ROW(Stored(station, last), (Row{517, 201, 0, 100}));
    QCOMPARE(queue.PaymentsToSend().keys(), QList<int>({beforeLast}));
    QVERIFY(station.server->StatusQueries().isEmpty());
    QCOMPARE(queue.PaymentsToSend().value(beforeLast).NextProcessingTime, clock.Now().addSecs(2970));

    clock.Advance(kPeriodMs);   // nothing due to send: the status query goes
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, asked), (Row{100, 500, 4242, 100}));
    QVERIFY(queue.PaymentsToCheck().isEmpty());
    QCOMPARE(station.server->StatusQueries(), QList<int>({asked}));
    QVERIFY(station.LogText().contains(
        QStringLiteral("Payment ID=[%1] status not resolved after maximus tries.").arg(asked)));
}

void PaymentSendingTest::statusWithoutStateIsNotFinal()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    const int id = StorePayment(station, 100, 0, 0, 1234);
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    // The server answers valid-looking entries without a readable state, and
    // an entry for a payment this query did not carry.
    station.peer.Enqueue("/fcgixmld", peer::Reply::Envelope(QStringLiteral(
                                          "<corvane><state error=\"100\"><localid>%1</localid></state>"
                                          "<state error=\"100\"><localid>%1</localid><state>abc</state></state>"
                                          "<state error=\"100\"><localid>999</localid><state>201</state></state>"
                                          "</corvane>")
                                          .arg(id)));
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 1234, 0}));
    QVERIFY(queue.PaymentsToCheck().contains(id));
    // The unreadable answer did not count as a query.
    QCOMPARE(queue.PaymentsToCheck().value(id).TimesProcessed, 0);
}

// A status answer of 0 is no status at all, as the store has it: the
// payment stays in the status queue (the store still counts it as awaiting
// its status), is asked again when due, and settles on a real status.
void PaymentSendingTest::statusAnswerOfZeroIsNotFinal()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    station.server->SetStatusStates(kProvider, {0, 0, 100});
    const int id = StorePayment(station, 100, 0, 0, 4343);
    station.server->AddAcceptedPayment(id, kProvider, 10000, 9800, QStringLiteral("9031234567"), 4343);
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    const auto awaiting = [&]() {
        QList<int> ids;
        for (const Payment& payment : station.core->GetPaymentsWithUnknownStatus())
            ids << payment.ID;
        return ids;
    };

    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QCOMPARE(station.server->StatusQueries(), QList<int>({id}));
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 4343, 1}));
    // The queue and the store agree: still awaiting its status.
    QCOMPARE(queue.PaymentsToCheck().keys(), QList<int>({id}));
    QCOMPARE(awaiting(), QList<int>({id}));
    QVERIFY(station.LogText().contains(
        QStringLiteral("Payment ID=[%1] status not resolved, next payment processing queued").arg(id)));

    // Asked again when due (30 s after the first query, 60 s after the second).
    for (int tick = 0; tick < 4; ++tick) {
        clock.Advance(kPeriodMs);
        QVERIFY(Settled(queue));
    }
    QCOMPARE(station.server->StatusQueries(), QList<int>({id, id, id}));
    COMPARE_ROW(Stored(station, id), (Row{100, 100, 4343, 3}));
    QVERIFY(queue.PaymentsToCheck().isEmpty());
    QVERIFY(awaiting().isEmpty());
}

void PaymentSendingTest::restartReloadsBothQueues()
{
    QTemporaryDir folder;
    PaymentStation station(folder.path());
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    QVERIFY(station.AddProvider(502, QStringLiteral("ТеплоСеть")));
    station.server->SetPaymentCodes(502, {301, 301, 100});
    station.server->SetStatusStates(kProvider, {300, 200});
    guitest::TestClock clock;
    int accepted = 0;
    int refused = 0;
    {
        RequestsManager queue(600000, kPeriodMs, 50);
        station.shell.requestQueue = &queue;
        accepted = queue.RegisterPayment(NewPayment(kProvider, 5000, QStringLiteral("one")));
        refused = queue.RegisterPayment(NewPayment(502, 7000, QStringLiteral("two")));
        QVERIFY(Settled(queue));
        QCOMPARE(queue.PaymentsToSend().keys(), QList<int>({refused}));
        QCOMPARE(queue.PaymentsToCheck().keys(), QList<int>({accepted}));
        station.shell.requestQueue = nullptr;
    }
    // The program stops; the next start reads both queues from the database.
    QVERIFY2(station.RestartCore(&error), qPrintable(error));
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QCOMPARE(queue.PaymentsToSend().keys(), QList<int>({refused}));
    QCOMPARE(queue.PaymentsToSend().value(refused).StateCode, 301);
    QCOMPARE(queue.PaymentsToSend().value(refused).TimesProcessed, 1);
    QCOMPARE(queue.PaymentsToCheck().keys(), QList<int>({accepted}));
    QCOMPARE(queue.PaymentsToCheck().value(accepted).CorvaneID, 1000);
    for (int tick = 0; tick < 6; ++tick) {
        clock.Advance(kPeriodMs);
        QVERIFY(Settled(queue));
    }
    QVERIFY(queue.PaymentsToSend().isEmpty());
    QVERIFY(queue.PaymentsToCheck().isEmpty());
    COMPARE_ROW(Stored(station, accepted), (Row{100, 200, 1000, 2}));
    COMPARE_ROW(Stored(station, refused), (Row{100, 200, 1001, 1}));
    QCOMPARE(station.server->Payment(refused).attempts, 3);
    QCOMPARE(station.server->MaxAcceptedCount(), 1);
}

void PaymentSendingTest::noAnswerLosesNothing_data()
{
    QTest::addColumn<int>("faults");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("count");
    // The network layer retries a post once by itself when the connection
    // closes before any answer: both attempts fail.
    QTest::newRow("connection closed") << int(peer::Fault::CloseSocket) << 0 << 2;
    QTest::newRow("HTTP 500") << int(peer::Fault::Http500) << 0 << 1;
    QTest::newRow("time-out") << int(peer::Fault::None) << 3000 << 1;
    QTest::newRow("broken envelope") << int(peer::Fault::CorruptSignature) << 0 << 1;
}

void PaymentSendingTest::noAnswerLosesNothing()
{
    QFETCH(int, faults);
    QFETCH(int, delayMs);
    QFETCH(int, count);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    queue.SetTransferTimeout(500);
    station.shell.requestQueue = &queue;
    QSignalSpy sent(&queue, &RequestsManager::OnPaymentsSent);
    // The server does its work, but its answer never arrives in one piece.
    station.server->FailNextReplies(peer::Faults(peer::Fault(faults)), count, delayMs);
    const int id = queue.RegisterPayment(NewPayment(kProvider, 2500, QStringLiteral("acc")));
    QVERIFY(Settled(queue));
    QCOMPARE(station.server->Payment(id).acceptedCount, 1);
    COMPARE_ROW(Stored(station, id), (Row{-1, 0, 0, 0}));
    QVERIFY(queue.PaymentsToSend().contains(id));
    QCOMPARE(queue.PaymentsToSend().value(id).TimesProcessed, 0);   // not counted
    QCOMPARE(sent.size(), 1);                                        // the registration only

    // A later send is answered as the first was: stored once, accepted once.
    for (int tick = 0; tick < 4 && Stored(station, id).stateCode != 100; ++tick) {
        clock.Advance(kPeriodMs * (tick + 1));
        QVERIFY(Settled(queue));
    }
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 1000, 0}));
    QVERIFY(station.server->Payment(id).attempts >= 2);
    QCOMPARE(station.server->Payment(id).acceptedCount, 1);
    QVERIFY(queue.PaymentsToCheck().contains(id));
    if (delayMs > 0)
        QTest::qWait(delayMs);   // the late answer of the first send finds nobody
    QCOMPARE(Stored(station, id).stateCode, 100);
}

void PaymentSendingTest::failoverDuplicateIsAcceptedOnce()
{
    PaymentStation station;
    station.hosts = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    // The second host is the same server on another address.
    peer::TestPeer second;
    peer::Config config;
    config.address = QHostAddress(QStringLiteral("127.0.0.2"));
    config.listeners = {{QStringLiteral("processing"), station.peer.Port(QStringLiteral("processing")), false}};
    config.agentPublicKeyPath = SharedPki()->agentPublicKey;
    config.serverPrivateKeyPath = SharedPki()->serverPrivateKey;
    if (!second.Start(config, &error))
        QSKIP(qPrintable(QStringLiteral("no second loopback address: %1").arg(error)));
    station.server->Attach(&second);

    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QSignalSpy sent(&queue, &RequestsManager::OnPaymentsSent);
    // The first host accepts the batch but the connection breaks; the
    // transport resends it to the second, which answers as the first did.
    // (One break: the transport never sends a request again to the same
    // host behind the queue's back.)
    station.server->FailNextReplies(peer::Fault::CloseSocket, 1);
    const int id = queue.RegisterPayment(NewPayment(kProvider, 2500, QStringLiteral("acc")));
    QVERIFY(Settled(queue));
    QVERIFY(second.ReceivedCount() >= 1);
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 1000, 0}));
    QVERIFY(station.server->Payment(id).attempts >= 2);
    QCOMPARE(station.server->Payment(id).acceptedCount, 1);
    QCOMPARE(sent.size(), 2);   // registration, then the one reply
    QTest::qWait(200);
    QCOMPARE(sent.size(), 2);
}

void PaymentSendingTest::hostileRepliesLoseNothing_data()
{
    QTest::addColumn<bool>("status");   // the status reply, else the payments reply
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("logged");
    // Sound replies about the first payment, which would settle it.
    const QString payments = QStringLiteral("<corvane><payment error=\"100\"><localid>1</localid>"
                                            "<paymentid>1000</paymentid></payment></corvane>");
    for (const hostilexml::Shape& shape : hostilexml::Shapes(payments, QStringLiteral("<localid>"), ReplyLimits::Batch()))
        QTest::addRow("payments: %s", shape.name) << false << shape.text
                                                  << "Error while parsing processed payments: " + shape.reason;
    const QString statuses = QStringLiteral("<corvane><state error=\"100\"><localid>1</localid><state>200</state>"
                                            "</state></corvane>");
    for (const hostilexml::Shape& shape : hostilexml::Shapes(statuses, QStringLiteral("<localid>"), ReplyLimits::Batch()))
        QTest::addRow("statuses: %s", shape.name) << true << shape.text
                                                  << "Error while parsing payments statuses: " + shape.reason;
}

void PaymentSendingTest::hostileRepliesLoseNothing()
{
    // A reply no server sends settles nothing: the payment keeps its row and
    // its place in the queue, and the reason is logged.
    QFETCH(bool, status);
    QFETCH(QString, reply);
    QFETCH(QString, logged);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    // A payment waiting for its status is in the queue from its start.
    const int stored = status ? StorePayment(station, 100, 0, 0, 1234) : 0;
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    station.peer.Enqueue("/fcgixmld", peer::Reply::Envelope(reply));
    if (status) {
        const int id = stored;
        QCOMPARE(id, 1);
        clock.Advance(kPeriodMs);
        QVERIFY(Settled(queue));
        COMPARE_ROW(Stored(station, id), (Row{100, 0, 1234, 0}));
        QVERIFY(queue.PaymentsToCheck().contains(id));
    } else {
        const int id = queue.RegisterPayment(NewPayment(kProvider, 2500, QStringLiteral("acc")));
        QCOMPARE(id, 1);
        QVERIFY(Settled(queue));
        COMPARE_ROW(Stored(station, id), (Row{-1, 0, 0, 0}));
        QVERIFY(queue.PaymentsToSend().contains(id));
    }
    QVERIFY2(station.LogText().contains(logged), qPrintable(station.LogText().right(2000)));
}

void PaymentSendingTest::emptyStatusReplyIsLogged_data()
{
    // The answers that never arrive whole, as for the payments.
    noAnswerLosesNothing_data();
    QTest::newRow("envelope without a body") << int(peer::Fault::EmptyBody) << 0 << 1;
}

void PaymentSendingTest::emptyStatusReplyIsLogged()
{
    // Whatever the HTTP status, an empty status reply is logged as such and
    // the payment stays in the status queue.
    QFETCH(int, faults);
    QFETCH(int, delayMs);
    QFETCH(int, count);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    const int id = StorePayment(station, 100, 0, 0, 1234);
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    queue.SetTransferTimeout(500);
    station.shell.requestQueue = &queue;
    QSignalSpy changed(&queue, &RequestsManager::OnPaymentsStatusChanged);
    station.server->FailNextReplies(peer::Faults(peer::Fault(faults)), count, delayMs);
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QVERIFY2(station.LogText().contains(QStringLiteral("Server returned empty response for payment status request")),
             qPrintable(station.LogText()));
    QVERIFY(queue.PaymentsToCheck().contains(id));
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 1234, 0}));
    QCOMPARE(changed.size(), 0);
}

void PaymentSendingTest::batchesAreBoundedAndNeverOverlap()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    QList<int> ids;
    for (int i = 0; i < 7; ++i)
        ids << StorePayment(station, -1, 0, 0, 0, QStringLiteral("p%1").arg(i));
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 3);
    station.shell.requestQueue = &queue;
    // Held back answers: the batches stay in flight for a while.
    station.server->FailNextReplies(peer::Fault::None, 3, 1500);
    queue.OnPaymentsProcessingNeeded();
    QCOMPARE(queue.PaymentsInFlight().size(), 7);
    const auto batchesReceived = [&]() {
        QStringList batches;
        for (const QString& document : station.server->Documents()) {
            if (document.contains(QStringLiteral("<payment>")))
                batches << document;
        }
        return batches;
    };
    QVERIFY(QTest::qWaitFor([&]() { return batchesReceived().size() == 3; }, 10000));
    // Due again an hour later, yet nothing already on its way leaves twice.
    clock.Advance(3600 * 1000);
    queue.OnPaymentsProcessingNeeded();
    QVERIFY(Settled(queue));
    QCOMPARE(batchesReceived().size(), 3);
    QList<int> perBatch;
    for (const QString& document : batchesReceived())
        perBatch << int(document.count(QStringLiteral("<payment>")));
    QCOMPARE(perBatch, QList<int>({3, 3, 1}));
    for (int id : ids)
        QCOMPARE(Stored(station, id).stateCode, 100);
    QCOMPARE(station.server->MaxAcceptedCount(), 1);
}

void PaymentSendingTest::manyDuePaymentsGoInBoundedDocuments_data()
{
    QTest::addColumn<int>("payments");
    QTest::addColumn<int>("paymentsInRequest");
    QTest::addColumn<QList<int>>("documents");   // payments per document, in order
    QTest::addColumn<QList<int>>("statusDocuments");   // status queries per document
    const int most = RequestsManager::kMaxEntriesPerDocument;
    QTest::newRow("setting missing") << 1200 << 0 << QList<int>({most, most, 200}) << QList<int>({most, most, 200});
    QTest::newRow("setting negative") << 1200 << -5 << QList<int>({most, most, 200}) << QList<int>({most, most, 200});
    QTest::newRow("setting beyond the bound")
        << 1200 << 100000 << QList<int>({most, most, 200}) << QList<int>({most, most, 200});
    // The setting cuts the payments only: status queries go as many as the
    // bound takes.
    QTest::newRow("setting within the bound")
        << 1200 << 400 << QList<int>({400, 400, 400}) << QList<int>({most, most, 200});
    // More than one reply could hold: in one document its reply would be
    // refused and the payments resent, and refused, for ever.
    QTest::newRow("beyond one reply") << 3500 << 0 << QList<int>({most, most, most, most, most, most, most})
                                      << QList<int>({most, most, most, most, most, most, most});
}

void PaymentSendingTest::manyDuePaymentsGoInBoundedDocuments()
{
    // Payments left waiting (an import while the line was down, a restart):
    // the first tick sends every one of them, in documents no larger than the
    // cut, and the next tick without payments asks every status the same way.
    QFETCH(int, payments);
    QFETCH(int, paymentsInRequest);
    QFETCH(QList<int>, documents);
    QFETCH(QList<int>, statusDocuments);
    // Thousands of rows written one by one, each synced: in memory when the
    // system has a memory file system, so the test stays quick.
    QTemporaryDir memory(QStringLiteral("/dev/shm/kestrum-sending-XXXXXX"));
    PaymentStation station(memory.isValid() ? memory.path() : QString());
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    QList<int> ids;
    for (int i = 0; i < payments; ++i)
        ids << StorePayment(station, -1, 0, 0, 0, QStringLiteral("9%1").arg(i, 9, 10, QLatin1Char('0')));
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, paymentsInRequest);
    station.shell.requestQueue = &queue;
    QCOMPARE(queue.PaymentsToSend().size(), payments);

    struct Phase
    {
        bool status;
        QString element;
        QString refused;
    };
    const QList<Phase> phases = {
        {false, QStringLiteral("<payment>"), QStringLiteral("Error while parsing processed payments")},
        {true, QStringLiteral("<state>"), QStringLiteral("Error while parsing payments statuses")}};
    for (const Phase& phase : phases) {
        const bool status = phase.status;
        // Answers held back a moment: every document is on its way at once,
        // and later ticks send nothing of it again.
        const QList<int>& expected = status ? statusDocuments : documents;
        station.server->FailNextReplies(peer::Fault::None, int(expected.size()), 300);
        clock.Advance(kPeriodMs);
        QCOMPARE((status ? queue.StatusQueriesInFlight() : queue.PaymentsInFlight()).size(), payments);
        clock.Advance(3600 * 1000);
        QVERIFY(Settled(queue));

        // Every reply read: none refused, none lost.
        const QString log = station.LogText();
        QVERIFY2(!log.contains(phase.refused), qPrintable(log.mid(log.indexOf(phase.refused), 200)));
        QVERIFY(!log.contains(QStringLiteral("Server returned empty response")));
        QCOMPARE(EntriesPerDocument(station, phase.element), expected);
    }

    // Each payment sent once, asked once, and its answers stored.
    // (The documents of one tick travel side by side: their order is the network's.)
    QList<int> sentIds;
    for (const auto& answer : station.server->PaymentAnswers())
        sentIds << answer.first;
    QList<int> askedIds = station.server->StatusQueries();
    std::sort(sentIds.begin(), sentIds.end());
    std::sort(askedIds.begin(), askedIds.end());
    QCOMPARE(sentIds, ids);
    QCOMPARE(askedIds, ids);
    QCOMPARE(station.server->MaxAcceptedCount(), 1);
    for (int id : ids) {
        const Row row = Stored(station, id);
        QVERIFY2(row.stateCode == 100 && row.status == 200 && row.corvaneId >= 1000,
                 qPrintable(QStringLiteral("payment %1: %2 / %3").arg(id).arg(row.stateCode).arg(row.status)));
    }
    QVERIFY(queue.PaymentsToSend().isEmpty());
    QVERIFY(queue.PaymentsToCheck().isEmpty());
}

void PaymentSendingTest::fullDocumentReplyFitsItsBound()
{
    // The server's reply to a full document, every number at its widest, reads
    // within the bound of the batch replies with room to spare: four full
    // documents' worth would still fit.
    const int entries = 4 * RequestsManager::kMaxEntriesPerDocument;
    for (const QString& element : {QStringLiteral("payment"), QStringLiteral("state")}) {
        peer::TestPeer unused;
        peer::PaymentServer server(&unused);
        server.SetDefaultPaymentCodes({-2147483647});
        QString request;
        for (int i = 0; i < entries; ++i) {
            const int localId = -2147483647 + i;
            if (element == QLatin1String("payment")) {
                Payment payment = NewPayment(kProvider, 100, QStringLiteral("1"));
                payment.ID = localId;
                request += RequestsManager::PaymentElement(payment);
            } else {
                server.AddAcceptedPayment(localId, kProvider, 100, 100, QStringLiteral("1"), -2147483647);
                request += RequestsManager::StatusElement(kPointId, localId);
            }
        }
        server.SetDefaultStatusStates({-2147483647});
        const QString reply = server.Answer(QStringLiteral("<corvane>%1</corvane>").arg(request));
        QCOMPARE(int(reply.count(QStringLiteral("<") + element + QStringLiteral(" "))), entries);
        QDomDocument document;
        QString reason;
        QVERIFY2(BoundedXml::ReadDocument(reply, ReplyLimits::Batch(), &document, &reason), qPrintable(reason));
    }
}

// Through an outage the server answers nothing: each payment's first send is
// a line of its own, every later try one line for the pass that sends them
// all again, and no waiting line each. The tries and the waits they set
// outlive a restart, so the waits go on growing instead of starting again
// from the shortest; the answer at last is one line per payment.
void PaymentSendingTest::outageTriesCountedAndKeptAcrossARestart()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    guitest::TestClock clock;
    constexpr int kPayments = 5;
    constexpr int kTries = 4;
    station.server->FailNextReplies(peer::Fault::Http500, 1000);
    auto queue = std::make_unique<RequestsManager>(600000, kPeriodMs, 50);
    station.shell.requestQueue = queue.get();
    QList<int> ids;
    for (int i = 0; i < kPayments; ++i) {
        ids << queue->RegisterPayment(
            NewPayment(kProvider, 1000 + i, QStringLiteral("90312345%1").arg(i, 2, 10, QLatin1Char('0'))));
        QVERIFY(ids.last() > 0);
        QVERIFY(Settled(*queue));
    }
    // Each try waits longer than the one before; passes between tries send nothing.
    for (int tick = 0; tick < 200 && queue->UnansweredSends(ids.first()) < kTries; ++tick) {
        clock.Advance(kPeriodMs);
        QVERIFY(Settled(*queue));
    }
    for (int id : ids)
        QCOMPARE(queue->UnansweredSends(id), kTries);
    const auto count = [&station](const QString& part) {
        int n = 0;
        for (const QString& line : station.LogText().split(QStringLiteral("\r\n")))
            n += line.contains(part) ? 1 : 0;
        return n;
    };
    for (int id : ids) {
        QCOMPARE(count(QStringLiteral("Preparing to process payment ID=[%1]").arg(id)), 1);
        QVERIFY(count(QStringLiteral("skip ID=[%1]").arg(id)) <= 1);
    }
    const int againLines = count(QStringLiteral("again for "));
    QVERIFY2(againLines >= kTries - 1 && againLines <= (kTries - 1) * kPayments,
             qPrintable(QString::number(againLines)));
    const int received = station.peer.ReceivedCount();

    // A restart: the tries and the waits are read back, nothing leaves before
    // its time.
    QMap<int, QDateTime> waits;
    for (int id : ids)
        waits.insert(id, queue->PaymentsToSend().value(id).NextProcessingTime);
    station.shell.requestQueue = nullptr;
    queue.reset();
    QVERIFY(QFileInfo::exists(RequestsManager::WaitsPath(station.shell.dataPath)));
    queue = std::make_unique<RequestsManager>(600000, kPeriodMs, 50);
    station.shell.requestQueue = queue.get();
    for (int id : ids) {
        QCOMPARE(queue->UnansweredSends(id), kTries);
        QCOMPARE(queue->PaymentsToSend().value(id).NextProcessingTime, waits.value(id));
    }
    queue->OnPaymentsProcessingNeeded();
    QVERIFY(Settled(*queue));
    QCOMPARE(station.peer.ReceivedCount(), received);

    // Sent again once due, its next wait longer still; then answered.
    QDateTime last;
    for (int id : ids)
        last = qMax(last, waits.value(id));
    clock.AdvanceTo(last);
    queue->OnPaymentsProcessingNeeded();
    QVERIFY(Settled(*queue));
    QVERIFY(station.peer.ReceivedCount() > received);
    for (int id : ids) {
        QCOMPARE(queue->UnansweredSends(id), kTries + 1);
        QVERIFY(queue->PaymentsToSend().value(id).NextProcessingTime.secsTo(last)
                <= -RequestsManager::DelaySeconds(kPeriodMs, kTries));
    }
    station.server->FailNextReplies(peer::Faults(), 0);
    for (int tick = 0; tick < 200 && !queue->PaymentsToSend().isEmpty(); ++tick) {
        clock.Advance(kPeriodMs);
        QVERIFY(Settled(*queue));
    }
    QVERIFY(queue->PaymentsToSend().isEmpty());
    for (int id : ids) {
        QCOMPARE(count(QStringLiteral("Payment ID=[%1] answered after %2 tries without an answer")
                           .arg(id)
                           .arg(kTries + 1)),
                 1);
        QCOMPARE(queue->UnansweredSends(id), 0);
    }
    QTRY_VERIFY(!QFileInfo::exists(RequestsManager::WaitsPath(station.shell.dataPath)));
}

void PaymentSendingTest::outageOneLineAPass_data()
{
    QTest::addColumn<int>("logLevel");
    QTest::newRow("default level") << 2;
    QTest::newRow("verbose level") << 0;
}

// An outage at the default log level writes one line a pass of the payments
// timer, whatever the number of payments waiting, of documents and of hosts
// tried: what was not sent, why, the tries, and when the next try is. The
// transport's lines of each document and host and the queue's own of each
// document are written at the verbose levels. Prints the log bytes a waiting
// payment costs a pass.
void PaymentSendingTest::outageOneLineAPass()
{
    QFETCH(int, logLevel);
    constexpr int kPayments = 120;
    constexpr int kPasses = 4;
    PaymentStation station;
    // Two hosts, neither answering: every document fails over once.
    station.hosts = {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")};
    QString error;
    QVERIFY2(station.StartWithoutPeer(DeadPort(), &error, logLevel), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    guitest::TestClock clock;
    for (int i = 0; i < kPayments; ++i)
        QVERIFY(StorePayment(station, -1, 0, 0, 0, QStringLiteral("9031%1").arg(i, 6, 10, QLatin1Char('0'))) > 0);
    // Ten payments a document: twelve documents a pass.
    RequestsManager queue(600000, kPeriodMs, 10);
    station.shell.requestQueue = &queue;
    QCOMPARE(queue.PaymentsToSend().size(), kPayments);
    // The first pass sends each payment for the first time (a line each, as
    // a new payment always has).
    queue.OnPaymentsProcessingNeeded();
    QVERIFY(Settled(queue));
    QVERIFY(queue.UnansweredSends(queue.PaymentsToSend().firstKey()) == 1);

    QList<qsizetype> bytes;
    QList<int> lines;
    for (int pass = 0; pass < kPasses; ++pass) {
        const QString before = station.LogText();
        const int passes = queue.PassesBegun();
        // The payments timer ticks until the waiting payments go again.
        for (int tick = 0; tick < 200 && queue.PassesBegun() == passes; ++tick)
            clock.Advance(kPeriodMs);
        QVERIFY(Settled(queue));
        QCOMPARE(queue.PassesBegun(), passes + 1);
        const QString written = station.LogText().mid(before.size());
        bytes << written.toUtf8().size();
        lines << int(written.count(QStringLiteral("\r\n")));
        if (logLevel == 2) {
            QCOMPARE(lines.last(), 1);
            QVERIFY2(written.contains(QStringLiteral("Payments not sent: %1 payments in 12 requests got no answer (")
                                          .arg(kPayments)),
                     qPrintable(written));
            QVERIFY2(written.contains(QStringLiteral("127.0.0.3: ")), qPrintable(written));
            QVERIFY2(written.contains(QStringLiteral("tries without one; next try at [")), qPrintable(written));
        } else {
            // The details are there at the verbose level.
            QVERIFY(written.contains(QStringLiteral("Request to [127.0.0.2] was failed, trying to resend")));
            QVERIFY(written.contains(QStringLiteral("No backup hosts left")));
            QVERIFY(written.contains(QStringLiteral("Payments not sent: ")));
        }
    }
    for (int id : queue.PaymentsToSend().keys())
        QCOMPARE(queue.UnansweredSends(id), kPasses + 1);
    qsizetype total = 0;
    for (qsizetype passBytes : bytes)
        total += passBytes;
    const double perPayment = double(total) / kPasses / kPayments;
    qInfo("log_bytes_per_waiting_payment_per_pass (level %d, %d payments, %d documents a pass, 2 hosts): %.2f "
          "(%d lines a pass)",
          logLevel, kPayments, 12, perPayment, lines.last());
    // One line, whatever the number of payments: a few hundred bytes a pass.
    if (logLevel == 2) {
        for (qsizetype passBytes : bytes)
            QVERIFY2(passBytes < 512, qPrintable(QString::number(passBytes)));
    }
}




// Payments registered while the server does not answer: each is sent at
// once, in a pass of its own. The outage is told once, by the first pass
// that got no answer; a registration's pass after it adds no line at the
// default level, and the next pass of the timer tells them all in its line.
void PaymentSendingTest::paymentsAddedDuringAnOutage()
{
    PaymentStation station;
    station.hosts = {QStringLiteral("127.0.0.2")};
    QString error;
    QVERIFY2(station.StartWithoutPeer(DeadPort(), &error, 2), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 10);
    station.shell.requestQueue = &queue;
    const auto passLines = [&station](qsizetype from) {
        return int(station.LogText().mid(from).count(QStringLiteral("Payments not sent: ")));
    };

    const qsizetype start = station.LogText().size();
    QVERIFY(queue.RegisterPayment(NewPayment(kProvider, 10000, QStringLiteral("9031000000"))) > 0);
    QVERIFY(Settled(queue));
    QCOMPARE(passLines(start), 1);
    const qsizetype told = station.LogText().size();
    for (int i = 1; i <= 5; ++i) {
        QVERIFY(queue.RegisterPayment(NewPayment(kProvider, 10000, QStringLiteral("903100000%1").arg(i))) > 0);
        QVERIFY(Settled(queue));
    }
    const QString added = station.LogText().mid(told);
    QCOMPARE(passLines(told), 0);
    // Each payment is recorded as registered and sent (its lines at every
    // level, as a new payment always has); no failure is written again.
    QCOMPARE(int(added.count(QStringLiteral("] registered. Processing time="))), 5);
    QVERIFY2(!added.contains(QStringLiteral("[Error]")) && !added.contains(QStringLiteral("[Warning]")),
             qPrintable(added));

    // The timer's next pass tells the outage again, with every payment.
    const int passes = queue.PassesBegun();
    for (int tick = 0; tick < 200 && queue.PassesBegun() == passes; ++tick)
        clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    const QString next = station.LogText().mid(told + added.size());
    QCOMPARE(passLines(told + added.size()), 1);
    QVERIFY2(next.contains(QStringLiteral("Payments not sent: 6 payments in 1 requests got no answer (")),
             qPrintable(next));
}

// A payment waiting for its time is written to the log once per change of
// that time, not on every pass of the queue: a server down for an hour left
// one line per waiting payment per pass, most of a day log.
void PaymentSendingTest::waitingLineOncePerChange()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    station.server->SetPaymentCodes(kProvider, {300, 300, 100});
    station.server->SetStatusStates(kProvider, {300, 300, 201});
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    const int id = queue.RegisterPayment(NewPayment(kProvider, 10000, QStringLiteral("9031234567")));
    QVERIFY(id > 0);
    QVERIFY(Settled(queue));

    const auto lines = [&](const QString& head) {
        int n = 0;
        const QString tail = QStringLiteral("skip ID=[%1]").arg(id);
        for (const QString& line : station.LogText().split(QStringLiteral("\r\n")))
            n += line.contains(head) && line.contains(tail) ? 1 : 0;
        return n;
    };
    const QString sendHead = QStringLiteral("Payment processing time will be at [");
    const QString statusHead = QStringLiteral("Status quering time will be reached at [");
    const auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            queue.OnPaymentsProcessingNeeded();
            if (!Settled(queue))
                return false;
        }
        return true;
    };

    // Sent once, waiting 30 s: ten passes, one line.
    QVERIFY(passes(10));
    QCOMPARE(lines(sendHead), 1);
    // Sent again (due 60 s later): one more line for its new time, however
    // many passes go by.
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QCOMPARE(queue.PaymentsToSend().value(id).TimesProcessed, 2);
    QVERIFY(passes(10));
    QCOMPARE(lines(sendHead), 2);
    clock.Advance(kPeriodMs);  // not yet due
    QVERIFY(passes(5));
    QCOMPARE(lines(sendHead), 2);

    // Accepted, then asked once: the status query's wait is written once.
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QVERIFY(queue.PaymentsToCheck().contains(id));
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    QVERIFY(passes(1));
    const int statusLines = lines(statusHead);
    QVERIFY(statusLines >= 1);
    QVERIFY(passes(10));
    QCOMPARE(lines(statusHead), statusLines);
    QCOMPARE(lines(sendHead), 2);
}

namespace {

// What the journal shows of a payment: its group and the texts of its state
// and status, as the operator reads them.
struct Shown
{
    int group = -1;
    QString state;
    QString status;
};

Shown ShownInJournal(PaymentStation& station, RequestsManager& queue, int id)
{
    PaymentsJournalModel model;
    model.SyncQueued(PaymentsJournalModel::Unsent, queue.PaymentsToSend());
    model.SyncQueued(PaymentsJournalModel::InProcessing, queue.PaymentsToCheck());
    Shown shown;
    int row = -1;
    shown.group = model.FindGroup(id, &row);
    if (shown.group >= 0) {
        shown.state = model.Text(shown.group, row, 6);
        shown.status = model.Text(shown.group, row, 7);
        return shown;
    }
    // Processed: as the store gives it to the journal.
    const Payment payment = station.core->GetPaymentByLocalID(id);
    shown.group = PaymentsJournalModel::Processed;
    shown.state = PaymentsJournalModel::StateText(payment.StateCode);
    shown.status = PaymentsJournalModel::StatusText(payment.Status);
    return shown;
}

// A second address of the station's server, as a failover host; null (and
// `error` set) when the machine has no second loopback address.
std::unique_ptr<peer::TestPeer> SecondHost(PaymentStation& station, QString* error)
{
    auto second = std::make_unique<peer::TestPeer>();
    peer::Config config;
    config.address = QHostAddress(QStringLiteral("127.0.0.2"));
    config.listeners = {{QStringLiteral("processing"), station.peer.Port(QStringLiteral("processing")), false}};
    config.agentPublicKeyPath = SharedPki()->agentPublicKey;
    config.serverPrivateKeyPath = SharedPki()->serverPrivateKey;
    if (!second->Start(config, error))
        return nullptr;
    station.server->Attach(second.get());
    return second;
}

const QList<int> kDocumentedRefusals{302, 511, 512, 513, 514, 516};
const QList<int> kPassingRefusals{300, 301, 303};

} // namespace

// Every code, judged without a network: only the documented refusals refuse
// (naming no server payment id), only 100 and 200 with a server id accept,
// 510 is followed by status, and everything else is unknown.
void PaymentSendingTest::everyCodeJudged()
{
    QCOMPARE(ProcessingAnswer::PaymentRefusalCodes(), kDocumentedRefusals);
    QCOMPARE(ProcessingAnswer::PaymentPassingCodes(), kPassingRefusals);
    using Meaning = ProcessingAnswer::Meaning;
    for (int code = -1100; code <= 1100; ++code) {
        // A refusal in the server's form names the payment id 0.
        const bool refusal = kDocumentedRefusals.contains(code) || kPassingRefusals.contains(code);
        QDomDocument document;
        QVERIFY(document.setContent(QStringLiteral("<corvane><payment error=\"%1\"><localid>7</localid>"
                                                   "<paymentid>%2</paymentid></payment></corvane>")
                                        .arg(code)
                                        .arg(refusal ? 0 : 4242)));
        const QMap<int, ProcessingAnswer::Answer> judged = ProcessingAnswer::JudgePayments(document.documentElement());
        QCOMPARE(judged.keys(), QList<int>({7}));
        const ProcessingAnswer::Answer answer = judged.value(7);
        const QByteArray at = QByteArray::number(code);
        if (code == 100 || code == 200) {
            QVERIFY2(answer.meaning == Meaning::Done, at);
            QCOMPARE(answer.serverId, 4242);
        } else if (kDocumentedRefusals.contains(code) || kPassingRefusals.contains(code)) {
            QVERIFY2(answer.meaning == Meaning::Refused, at);
            QCOMPARE(answer.passes, kPassingRefusals.contains(code));
            // Every refusal is a code of the journal's table, told as the
            // server names it.
            QVERIFY2(PaymentsJournalModel::StateText(code) != QStringLiteral("Неизвестно"), at);
        } else {
            QVERIFY2(answer.meaning == Meaning::Unknown, at);
            QCOMPARE(answer.held, code == 510);
            QVERIFY2(!answer.why.isEmpty(), at);
        }
        QCOMPARE(answer.code, code >= 0 ? code : -1);
    }
}

void PaymentSendingTest::abandonAnswersJudged_data()
{
    // The abandon returns the customer's money: it is done only when the
    // answer proves it, refused only for the codes its table documents.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("meaning");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("transaction");
    using Meaning = ProcessingAnswer::Meaning;
    const QString abandon = QStringLiteral("<abandon error=\"%1\"><transid>%2</transid></abandon>");
    QTest::newRow("done") << abandon.arg(100).arg(7001) << int(Meaning::Done) << 100 << 7001;
    for (int code : {214, 215, 300})
        QTest::addRow("refused %d", code) << abandon.arg(code).arg(7001) << int(Meaning::Refused) << code << 0;
    for (int code : {0, 1, 101, 200, 213, 216, 301, 510, 999})
        QTest::addRow("unknown %d", code) << abandon.arg(code).arg(7001) << int(Meaning::Unknown) << code << 0;
    QTest::newRow("code with blanks") << abandon.arg(QStringLiteral(" 100 ")).arg(7001) << int(Meaning::Unknown) << -1
                                      << 0;
    QTest::newRow("no code") << QStringLiteral("<abandon><transid>7001</transid></abandon>") << int(Meaning::Unknown)
                             << -1 << 0;
    QTest::newRow("done without transaction") << QStringLiteral("<abandon error=\"100\"/>") << int(Meaning::Unknown)
                                              << 100 << 0;
    QTest::newRow("done with transaction 0") << abandon.arg(100).arg(0) << int(Meaning::Unknown) << 100 << 0;
    QTest::newRow("done with transaction -5") << abandon.arg(100).arg(-5) << int(Meaning::Unknown) << 100 << 0;
    QTest::newRow("done with two transactions")
        << QStringLiteral("<abandon error=\"100\"><transid>7001</transid><transid>7002</transid></abandon>")
        << int(Meaning::Unknown) << 100 << 0;
}

void PaymentSendingTest::abandonAnswersJudged()
{
    QFETCH(QString, answer);
    QFETCH(int, meaning);
    QFETCH(int, code);
    QFETCH(int, transaction);
    QCOMPARE(ProcessingAnswer::AbandonRefusalCodes(), QList<int>({214, 215, 300}));
    QDomDocument document;
    QVERIFY(document.setContent(QStringLiteral("<corvane>%1</corvane>").arg(answer)));
    const ProcessingAnswer::Answer judged =
        ProcessingAnswer::JudgeAbandon(document.documentElement().firstChildElement(QStringLiteral("abandon")));
    QCOMPARE(int(judged.meaning), meaning);
    QCOMPARE(judged.code, code);
    QCOMPARE(judged.meaning == ProcessingAnswer::Meaning::Done ? judged.serverId : 0, transaction);
    QCOMPARE(judged.why.isEmpty(), judged.meaning != ProcessingAnswer::Meaning::Unknown);
}

void PaymentSendingTest::answeredCodes_data()
{
    // What one answer of the server does to a payment just registered.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outcome");  // accepted, again, refused, checked, unknown
    const QList<int> stateTable{100, 200, 300, 301, 302, 303, 510, 511, 512, 513, 514, 516, 517};
    for (int code : stateTable) {
        // 510 to a payment's first send: the server holds another payment
        // under its local id, and this one was refused.
        const QString outcome = code == 100 || code == 200 ? QStringLiteral("accepted")
                                : kPassingRefusals.contains(code) ? QStringLiteral("again")
                                : kDocumentedRefusals.contains(code) || code == 510 ? QStringLiteral("refused")
                                                                                    : QStringLiteral("unknown");
        QTest::addRow("%d", code) << code << outcome;
    }
    for (int code : {0, 1, 101, 201, 304, 400, 500, 509, 515, 518, 520, 999, 2147483647})
        QTest::addRow("unknown %d", code) << code << QStringLiteral("unknown");
}

void PaymentSendingTest::answeredCodes()
{
    QFETCH(int, code);
    QFETCH(QString, outcome);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    station.server->SetPaymentCodes(kProvider, {code, 100});
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    const int id = queue.RegisterPayment(NewPayment(kProvider, 10000, QStringLiteral("9031234567")));
    QVERIFY(id > 0);
    QVERIFY(Settled(queue));
    const Payment stored = station.core->GetPaymentByLocalID(id);
    const Shown shown = ShownInJournal(station, queue, id);
    const QString log = station.LogText();
    // Never taken for refused on the register's owed list but for a refusal
    // the server's table documents.
    if (outcome != QLatin1String("refused"))
        QVERIFY(!FiscalSale::RefusedByServer(stored));
    if (outcome == QLatin1String("accepted")) {
        COMPARE_ROW(Stored(station, id), (Row{code, 0, 1000, 0}));
        QVERIFY(queue.PaymentsToCheck().contains(id));
        QCOMPARE(shown.group, int(PaymentsJournalModel::InProcessing));
        QCOMPARE(shown.state, PaymentsJournalModel::StateText(code));
    } else if (outcome == QLatin1String("again")) {
        COMPARE_ROW(Stored(station, id), (Row{code, 0, 0, 1}));
        QVERIFY(queue.PaymentsToSend().contains(id));
        QCOMPARE(queue.UnansweredSends(id), 0);
        QCOMPARE(shown.group, int(PaymentsJournalModel::Unsent));
        QCOMPARE(shown.state, PaymentsJournalModel::StateText(code));
    } else if (outcome == QLatin1String("refused")) {
        COMPARE_ROW(Stored(station, id), (Row{code, 0, 0, 1}));
        QVERIFY(!queue.PaymentsToSend().contains(id) && !queue.PaymentsToCheck().contains(id));
        QCOMPARE(shown.group, int(PaymentsJournalModel::Processed));
        QCOMPARE(shown.state, PaymentsJournalModel::StateText(code));
        QVERIFY(log.contains(QStringLiteral("Payment ID=[%1] was rejected by server").arg(id)));
    } else {
        // No answer: as it was, waiting to go again; the send counts toward
        // nothing but the wait.
        COMPARE_ROW(Stored(station, id), (Row{-1, 0, 0, 0}));
        QVERIFY(queue.PaymentsToSend().contains(id));
        QCOMPARE(queue.PaymentsToSend().value(id).TimesProcessed, 0);
        QCOMPARE(queue.UnansweredSends(id), 1);
        QCOMPARE(shown.group, int(PaymentsJournalModel::Unsent));
        QCOMPARE(shown.state, QStringLiteral("Неизвестно"));
        QVERIFY2(log.contains(QStringLiteral("Payment ID=[%1] answer cannot be taken (the code %2 does not say that "
                                             "nothing was done), the payment is sent again")
                                  .arg(id)
                                  .arg(code)),
                 qPrintable(log.right(2000)));
    }
    QVERIFY(!log.contains(QStringLiteral("was rejected by server")) || outcome == QLatin1String("refused"));
}

void PaymentSendingTest::oddAnswersAreNoAnswer_data()
{
    // Answers about payment 1 that prove nothing: each is taken as no
    // answer, and the payment's next send decides.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("why");
    const QString one = QStringLiteral("<payment%1><localid>1</localid><paymentid>1000</paymentid></payment>");
    QTest::newRow("no code") << one.arg(QString()) << "its result code is absent or not a plain number";
    for (const char* odd : {"", " 100", "100 ", " 100 ", "+100", "0100x", "abc", "100.0", "1e2", "-100", "１００"})
        QTest::addRow("code \"%s\"", odd) << one.arg(QStringLiteral(" error=\"%1\"").arg(QString::fromUtf8(odd)))
                                         << "its result code is absent or not a plain number";
    QTest::newRow("code 99999999999") << one.arg(QStringLiteral(" error=\"99999999999\""))
                                      << "its result code is absent or not a plain number";
    const QString accepted = QStringLiteral("<payment error=\"100\"><localid>1</localid>%1</payment>");
    const char* noId = "its acceptance 100 carries no server payment id above 0";
    QTest::newRow("accepted without id") << accepted.arg(QString()) << noId;
    QTest::newRow("accepted with id 0") << accepted.arg(QStringLiteral("<paymentid>0</paymentid>")) << noId;
    QTest::newRow("accepted with id -5") << accepted.arg(QStringLiteral("<paymentid>-5</paymentid>")) << noId;
    QTest::newRow("accepted with id abc") << accepted.arg(QStringLiteral("<paymentid>abc</paymentid>")) << noId;
    QTest::newRow("accepted with id blank") << accepted.arg(QStringLiteral("<paymentid> 1000</paymentid>")) << noId;
    QTest::newRow("accepted with two ids")
        << accepted.arg(QStringLiteral("<paymentid>1000</paymentid><paymentid>1001</paymentid>")) << noId;
    QTest::newRow("accepted 200 without id")
        << QStringLiteral("<payment error=\"200\"><localid>1</localid></payment>")
        << "its acceptance 200 carries no server payment id above 0";
    QTest::newRow("local id twice") << QStringLiteral("<payment error=\"100\"><localid>1</localid><localid>2</localid>"
                                                      "<paymentid>1000</paymentid></payment>")
                                    << "its local id is not named once in plain digits";
    QTest::newRow("local id with blanks") << QStringLiteral("<payment error=\"100\"><localid> 1 </localid>"
                                                            "<paymentid>1000</paymentid></payment>")
                                          << "its local id is not named once in plain digits";
    const QString answer = QStringLiteral("<payment error=\"%1\"><localid>%2</localid><paymentid>%3</paymentid></payment>");
    QTest::newRow("two acceptances") << answer.arg(100).arg(1).arg(1000) + answer.arg(100).arg(1).arg(1000)
                                     << "2 answers name it";
    QTest::newRow("acceptance, then refusal") << answer.arg(100).arg(1).arg(1000) + answer.arg(512).arg(1).arg(0)
                                              << "2 answers name it";
    QTest::newRow("refusal, then acceptance") << answer.arg(512).arg(1).arg(0) + answer.arg(100).arg(1).arg(1000)
                                              << "2 answers name it";
    QTest::newRow("two refusals") << answer.arg(512).arg(1).arg(0) + answer.arg(512).arg(1).arg(0)
                                  << "2 answers name it";
    QTest::newRow("second answer nested deeper")
        << answer.arg(100).arg(1).arg(1000) + QStringLiteral("<x>") + answer.arg(511).arg(1).arg(0)
               + QStringLiteral("</x>")
        << "2 answers name it";
    QTest::newRow("second answer with blanks")
        << answer.arg(100).arg(1).arg(1000) + answer.arg(512).arg(QStringLiteral(" 1 ")).arg(0)
        << "2 answers name it";
    // A refusal that names a payment the server made for it says no longer
    // that nothing was done (AnswerMeaning::NamesNothingMade).
    QTest::newRow("refusal for good naming a server payment id") << answer.arg(512).arg(1).arg(1000)
                                                                 << "its refusal 512 carries a server payment id";
    QTest::newRow("refusal for the time being naming a server payment id")
        << answer.arg(301).arg(1).arg(1000) << "its refusal 301 carries a server payment id";
    QTest::newRow("refusal naming two payment ids 0")
        << QStringLiteral("<payment error=\"512\"><localid>1</localid><paymentid>0</paymentid>"
                          "<paymentid>0</paymentid></payment>")
        << "its refusal 512 carries a server payment id";
}

void PaymentSendingTest::oddAnswersAreNoAnswer()
{
    QFETCH(QString, answer);
    QFETCH(QString, why);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QSignalSpy sent(&queue, &RequestsManager::OnPaymentsSent);
    station.peer.Enqueue("/fcgixmld", peer::Reply::Envelope(QStringLiteral("<corvane>%1</corvane>").arg(answer)));
    const int id = queue.RegisterPayment(NewPayment(kProvider, 2500, QStringLiteral("acc")));
    QCOMPARE(id, 1);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{-1, 0, 0, 0}));
    QVERIFY(queue.PaymentsToSend().contains(id));
    QCOMPARE(queue.PaymentsToSend().value(id).TimesProcessed, 0);
    QCOMPARE(queue.UnansweredSends(id), 1);
    QCOMPARE(sent.size(), 2);  // the reply was read
    QVERIFY2(station.LogText().contains(
                 QStringLiteral("Payment ID=[1] answer cannot be taken (%1), the payment is sent again").arg(why)),
             qPrintable(station.LogText().right(2000)));
    QVERIFY(!station.LogText().contains(QStringLiteral("was rejected by server")));

    // Sent again after its wait; the server's own answer decides.
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{100, 0, 1000, 0}));
    QCOMPARE(station.server->Payment(id).acceptedCount, 1);
    QVERIFY(queue.PaymentsToCheck().contains(id));
}

// An unknown answer is no refusal: the payment one send before the limit
// stays, and it is given up only after the hundredth refusal answered.
void PaymentSendingTest::unknownAnswerIsNoRefusalTowardTheLimit()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    station.server->SetPaymentCodes(kProvider, {515, 300});
    const int id = StorePayment(station, 300, 0, 99);
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(queue));
    COMPARE_ROW(Stored(station, id), (Row{300, 0, 0, 99}));
    QCOMPARE(queue.PaymentsToSend().value(id).TimesProcessed, 99);
    QCOMPARE(queue.UnansweredSends(id), 1);

    // The peer answers every later send 515 (its first answer was final for
    // it): the payment waits, never given up on answers that say nothing.
    for (int tick = 0; tick < 8; ++tick) {
        clock.Advance(3600 * 1000);
        QVERIFY(Settled(queue));
    }
    COMPARE_ROW(Stored(station, id), (Row{300, 0, 0, 99}));
    QVERIFY(queue.PaymentsToSend().contains(id));
    QVERIFY(queue.UnansweredSends(id) >= 8);
}

void PaymentSendingTest::heldAnswers_data()
{
    // How the payment's sends went before the answer that decides, and what
    // the server holds under its local id.
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("othersHeld");  // the server holds another payment under the id
    QTest::addColumn<QString>("outcome");  // refused, held, accepted
    // Its first send: the payment the server holds is another one.
    QTest::newRow("first send, another held") << "first" << true << "refused";
    // The first host was never reached; the second is the first to see it.
    QTest::newRow("first send after a host that was not reached") << "dead first host" << true << "refused";
    // A send that never left (no server reached): the next one is still its first.
    QTest::newRow("first send after one that never left") << "never left" << true << "refused";
    // A send whose answer was lost came before: the server may hold this one.
    QTest::newRow("after a lost answer, this one held, answered as before") << "lost answer" << false << "accepted";
    QTest::newRow("after a lost answer, this one held, answered 510") << "lost answer, 510" << false << "held";
    QTest::newRow("after a lost answer, another held") << "lost answer" << true << "held";
    // The batch's first try reached the first host unanswered; the second
    // host answers.
    QTest::newRow("failover after the first host took it, answered 510") << "failover, 510" << false << "held";
    QTest::newRow("failover after the first host took it, answered as before") << "failover" << false << "accepted";
}

// The server answers 510: it holds a payment with this local id. Only where
// no earlier send of the payment may have reached it is that another
// payment, and this one refused; otherwise nothing shows which payment the
// server holds: neither done nor refused, not sent nor asked again, told to
// the operator, counted as nothing paid. A status query (about the local id,
// whichever payment holds it) never settles it.
void PaymentSendingTest::heldAnswers()
{
    QFETCH(QString, road);
    QFETCH(bool, othersHeld);
    QFETCH(QString, outcome);
    QTemporaryDir folder;
    PaymentStation station(folder.path());
    const bool failover = road.startsWith(QLatin1String("failover"));
    if (failover)
        station.hosts = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
    else if (road == QLatin1String("dead first host"))
        station.hosts = {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")};  // nothing listens on .2
    else if (road == QLatin1String("never left"))
        station.hosts = {QStringLiteral("127.0.0.2")};
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    std::unique_ptr<peer::TestPeer> second;
    if (failover) {
        second = SecondHost(station, &error);
        if (!second)
            QSKIP(qPrintable(QStringLiteral("no second loopback address: %1").arg(error)));
    }
    // Another payment the server took earlier under local id 1 (a local id
    // given again: the data folder restored, say).
    if (othersHeld)
        station.server->AddAcceptedPayment(1, kProvider, 77700, 77500, QStringLiteral("9190000001"), 900);
    if (road.endsWith(QLatin1String("510")))
        station.server->SetRepeatCode(510);
    if (road.startsWith(QLatin1String("lost answer")) || failover)
        station.server->FailNextReplies(peer::Fault::CloseSocket, 1);
    station.server->SetDefaultStatusStates({100});

    guitest::TestClock clock;
    auto queue = std::make_unique<RequestsManager>(600000, kPeriodMs, 50);
    station.shell.requestQueue = queue.get();
    const int id = queue->RegisterPayment(NewPayment(kProvider, 44400, QStringLiteral("9190000002")));
    QCOMPARE(id, 1);
    QVERIFY(Settled(*queue));
    if (road.startsWith(QLatin1String("lost answer")) || road == QLatin1String("never left")) {
        // The first answer never came: sent again after its wait (to the
        // server now reached, for the send that never left).
        QCOMPARE(queue->UnansweredSends(id), 1);
        if (road == QLatin1String("never left")) {
            QVERIFY(station.server->PaymentAnswers().isEmpty());
            station.shell.settings.HostList = {QStringLiteral("127.0.0.1")};
            station.core->SetServerHosts(station.shell.settings.HostList);
            station.core->SetServerHost(QStringLiteral("127.0.0.1"));
        }
        clock.Advance(kPeriodMs);
        QVERIFY(Settled(*queue));
    }
    if (failover)
        QVERIFY(second->ReceivedCount() >= 1);
    const Payment stored = station.core->GetPaymentByLocalID(id);
    const Shown shown = ShownInJournal(station, *queue, id);
    const PaymentCounts counts =
        station.core->CountPayments(stored.DateCreated.addDays(-1), stored.DateCreated.addDays(1));
    QCOMPARE(counts.all, 1);

    if (outcome == QLatin1String("accepted")) {
        // The repeat answered as the first send was: this payment, proven.
        QCOMPARE(stored.StateCode, 100);
        QVERIFY(stored.CorvaneID > 0);
        QCOMPARE(stored.CorvaneID, station.server->Payment(id).transactionId);
        QCOMPARE(station.server->Payment(id).acceptedCount, 1);
        QVERIFY(queue->PaymentsToCheck().contains(id));
        QVERIFY(station.shell.dialogs.Texts().isEmpty());
        return;
    }

    // Never sent again, never asked about, whatever time passes.
    QVERIFY(!queue->PaymentsToSend().contains(id) && !queue->PaymentsToCheck().contains(id));
    const int sends = int(station.server->PaymentAnswers().size());
    for (int tick = 0; tick < 4; ++tick) {
        clock.Advance(3600 * 1000);
        QVERIFY(Settled(*queue));
    }
    QCOMPARE(int(station.server->PaymentAnswers().size()), sends);
    QVERIFY(station.server->StatusQueries().isEmpty());
    // Nothing of it is shown, printed or counted as paid.
    QCOMPARE(shown.group, int(PaymentsJournalModel::Processed));
    QCOMPARE(shown.state, QStringLiteral("Повтор идентификатора платежа"));
    QCOMPARE(PaymentsJournalModel::ProcessedColor(stored.StateCode, stored.Status), QColor(255, 0, 0));
    QVERIFY(FiscalSale::RefusedByServer(stored));
    QCOMPARE(counts.err, 1);
    const QString named = QStringLiteral("№1 (МегаСвязь, 9190000002, 444.00 руб.)");
    QCOMPARE(RequestsManager::PaymentNamed(queue->PaymentsToSend().value(id, stored)), named);
    if (outcome == QLatin1String("refused")) {
        // A refusal for good, as the server's table has 510: nothing was paid.
        COMPARE_ROW(Stored(station, id), (Row{510, 0, 0, 1}));
        QVERIFY(ProcessingAnswer::Refused(stored.StateCode, stored.Status));
        QCOMPARE(shown.status, QStringLiteral("Неизвестно"));
        QTRY_COMPARE(station.shell.dialogs.Texts(), QStringList{RequestsManager::kHeldRefused.arg(named).arg(id)});
    } else {
        // Neither done nor refused: the operator settles it with the centre.
        QCOMPARE(stored.StateCode, 510);
        QCOMPARE(stored.Status, ProcessingAnswer::kHeldForAnother);
        QVERIFY(!ProcessingAnswer::Refused(stored.StateCode, stored.Status));
        QVERIFY(!ProcessingAnswer::Accepted(stored.StateCode));
        QVERIFY(ProcessingAnswer::HeldForAnother(stored.StateCode, stored.Status));
        QCOMPARE(shown.status, PaymentsJournalModel::kHeldForAnotherText);
        QTRY_COMPARE(station.shell.dialogs.Texts(), QStringList{RequestsManager::kHeldForAnother.arg(named)});
        // So it stays after a restart.
        station.shell.requestQueue = nullptr;
        queue.reset();
        QVERIFY2(station.RestartCore(&error), qPrintable(error));
        queue = std::make_unique<RequestsManager>(600000, kPeriodMs, 50);
        station.shell.requestQueue = queue.get();
        QVERIFY(!queue->PaymentsToSend().contains(id) && !queue->PaymentsToCheck().contains(id));
        clock.Advance(3600 * 1000);
        QVERIFY(Settled(*queue));
        QCOMPARE(int(station.server->PaymentAnswers().size()), sends);
        QVERIFY(station.server->StatusQueries().isEmpty());
        QCOMPARE(Stored(station, id).status, ProcessingAnswer::kHeldForAnother);
    }
    // What the server holds under the id is left as it was.
    QCOMPARE(station.server->MaxAcceptedCount(), 1);
    if (othersHeld)
        QCOMPARE(station.server->Payment(1).payData, QStringLiteral("9190000001"));
}

// A payment an earlier version stored as answered 510 and asked the status
// of (-1, -510): the status the server tells is about the local id, not
// about this payment, so it is no longer asked; it is kept as held for
// another, and neither sent nor asked.
void PaymentSendingTest::heldAsStoredBeforeIsNeitherSentNorAsked()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    const int id = StorePayment(station, -1, ProcessingAnswer::kHeldForAnother, 0);
    station.server->AddAcceptedPayment(id, kProvider, 55500, 55300, QStringLiteral("9190000003"));
    station.server->SetDefaultStatusStates({100});
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    QVERIFY(!queue.PaymentsToSend().contains(id) && !queue.PaymentsToCheck().contains(id));
    // Stored apart from the window.
    QTRY_COMPARE(Stored(station, id).stateCode, 510);
    COMPARE_ROW(Stored(station, id), (Row{510, ProcessingAnswer::kHeldForAnother, 0, 0}));
    clock.Advance(3600 * 1000);
    QVERIFY(Settled(queue));
    QVERIFY(station.server->StatusQueries().isEmpty());
    QVERIFY(station.server->PaymentAnswers().isEmpty());
    COMPARE_ROW(Stored(station, id), (Row{510, ProcessingAnswer::kHeldForAnother, 0, 0}));
    QCOMPARE(ShownInJournal(station, queue, id).status, PaymentsJournalModel::kHeldForAnotherText);
}

// The mark of the highest local id sent: per point, only ever raised, a
// file that cannot be read counts for nothing and is written anew.
void PaymentSendingTest::localIdMarkKeepsTheHighestSent()
{
    QTemporaryDir folder;
    const QString path = LocalIdMark::PathBeside(folder.filePath(QStringLiteral("kestrum.ini")));
    QCOMPARE(path, folder.filePath(QStringLiteral("kestrum.localids")));
    QCOMPARE(LocalIdMark::PathBeside(QString()), QString());
    LocalIdMark mark(path);
    QCOMPARE(mark.Highest(QStringLiteral("4242")), qint64(0));  // no file yet
    QVERIFY(mark.Raise(QStringLiteral("4242"), 29));
    QVERIFY(mark.Raise(QStringLiteral("7001"), 5));
    QVERIFY(mark.Raise(QStringLiteral("4242"), 12));  // lower: kept as it was
    QCOMPARE(mark.Highest(QStringLiteral("4242")), qint64(29));
    QCOMPARE(mark.Highest(QStringLiteral("7001")), qint64(5));
    QCOMPARE(mark.Highest(QStringLiteral("  ")), qint64(0));
    QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

    // Damaged files: read as nothing, with why; the next raise writes anew.
    for (const QByteArray& damaged : {QByteArray("not json"), QByteArray("{\"4242\": -3}"),
                                      QByteArray("{\"4242\": 1.5}"), QByteArray("{\"4242\": \"29\"}"),
                                      QByteArray("[29]"), QByteArray(LocalIdMark::kMaxBytes + 1, ' ')}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
        file.close();
        QString why;
        QCOMPARE(mark.Highest(QStringLiteral("4242"), &why), qint64(-1));
        QVERIFY2(why.contains(path), qPrintable(why));
        QVERIFY(mark.Raise(QStringLiteral("4242"), 31));
        QCOMPARE(mark.Highest(QStringLiteral("4242")), qint64(31));
    }

    // Something else at its place: refused with why, nothing changed.
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkdir(path));
    QString why;
    QVERIFY(!mark.Raise(QStringLiteral("4242"), 40, &why));
    QVERIFY2(why.contains(path), qPrintable(why));
    QCOMPARE(mark.Highest(QStringLiteral("4242"), &why), qint64(-1));
    QVERIFY(QFileInfo(path).isDir());
}

// Each batch of payments raises the mark beside the installation settings
// before it leaves: when the server has the payment, the mark holds its id.
void PaymentSendingTest::sentIdKeptBeforeTheBatchLeaves()
{
    QTemporaryDir folder;
    PaymentStation station(folder.path());
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    const QString settings = folder.filePath(QStringLiteral("kestrum.ini"));
    {
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QString groups;
        for (int i = 0; i < 6; ++i)
            groups += QStringLiteral("group%1 = 127.0.0.1\n").arg(i);
        file.write(QStringLiteral("[database]\nkey = k\n[wallet]\ndatabase_key = w\n[servers]\n%1").arg(groups).toUtf8());
    }
    QVERIFY2(station.shell.installation.Load(settings, false, &error), qPrintable(error));
    const LocalIdMark mark(LocalIdMark::PathBeside(settings));
    station.server->FailNextReplies(peer::Fault::None, 1, 1500);  // the answer held back
    guitest::TestClock clock;
    RequestsManager queue(600000, kPeriodMs, 50);
    station.shell.requestQueue = &queue;
    const int id = queue.RegisterPayment(NewPayment(kProvider, 2500, QStringLiteral("acc")));
    QVERIFY(QTest::qWaitFor([&]() { return !station.server->PaymentAnswers().isEmpty(); }, 20000));
    QVERIFY(queue.PaymentsInFlight().contains(id));
    QCOMPARE(mark.Highest(station.shell.settings.PointID), qint64(id));
    QVERIFY(Settled(queue));
    const int next = queue.RegisterPayment(NewPayment(kProvider, 2600, QStringLiteral("acc2")));
    QVERIFY(Settled(queue));
    QCOMPARE(mark.Highest(station.shell.settings.PointID), qint64(next));

    // A mark that cannot be written is told in the log; the payment still
    // goes (the server refuses a local id it holds).
    QVERIFY(QFile::remove(mark.Path()));
    QVERIFY(QDir().mkdir(mark.Path()));
    const int blocked = queue.RegisterPayment(NewPayment(kProvider, 2700, QStringLiteral("acc3")));
    QVERIFY(Settled(queue));
    QCOMPARE(Stored(station, blocked).stateCode, 100);
    QVERIFY2(station.LogText().contains(QStringLiteral("The highest local payment id sent (%1) cannot be kept in %2")
                                            .arg(blocked)
                                            .arg(mark.Path())),
             qPrintable(station.LogText().right(2000)));
}

// The start: the store's counter goes on past the highest local id kept,
// never back; a mark that cannot be read changes nothing and says why.
void PaymentSendingTest::storeResumesPastTheHighestSent()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    QTemporaryDir folder;
    const QString path = folder.filePath(LocalIdMark::kFileName);
    QVERIFY(StorePayment(station, 100, 100, 1) == 1);
    QString note;
    // Nothing kept: nothing to say.
    QVERIFY(LocalIdMark::Resume(station.core.get(), path, QStringLiteral("4242"), &note));
    QCOMPARE(note, QString());
    QVERIFY(LocalIdMark(path).Raise(QStringLiteral("4242"), 44));
    QVERIFY(LocalIdMark(path).Raise(QStringLiteral("7001"), 90));
    QVERIFY(LocalIdMark::Resume(station.core.get(), path, QStringLiteral("4242"), &note));
    QVERIFY2(note.startsWith(QStringLiteral("Local payment ids go on after 44")), qPrintable(note));
    QCOMPARE(station.core->GetNextPaymentID(), 44);
    QCOMPARE(StorePayment(station, -1, 0, 0), 45);
    // Never back: a lower mark leaves the counter as it is.
    QVERIFY(LocalIdMark(path).Raise(QStringLiteral("4242"), 44));
    note.clear();
    QVERIFY(LocalIdMark::Resume(station.core.get(), path, QStringLiteral("4242"), &note));
    QCOMPARE(note, QString());
    QCOMPARE(station.core->GetNextPaymentID(), 45);
    // Damaged: said, nothing moved.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"4242\": 1000");
    file.close();
    QVERIFY(!LocalIdMark::Resume(station.core.get(), path, QStringLiteral("4242"), &note));
    QVERIFY2(note.contains(QStringLiteral("cannot be read")), qPrintable(note));
    QCOMPARE(station.core->GetNextPaymentID(), 45);
}

void PaymentSendingTest::dataFolderNoLongerItsOwn_data()
{
    QTest::addColumn<QString>("change");
    // A copy of the database renamed over it while the program runs.
    QTest::newRow("database file replaced") << "replaced";
    // The owner's slip: the data folder moved aside and a backup restored in
    // its place while the program runs.
    QTest::newRow("data folder moved, a backup restored in its place") << "moved and restored";
    QTest::newRow("data folder moved away") << "moved";
    // Only the lock file gone: another program may take the folder.
    QTest::newRow("lock file removed") << "lock removed";
}

// A program whose data folder is no longer the one it opened takes and sends
// no payments, and says why with what to do; what it holds is not lost.
void PaymentSendingTest::dataFolderNoLongerItsOwn()
{
    QFETCH(QString, change);
    QTemporaryDir folder;
    PaymentStation station(folder.path());
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    const QString data = station.shell.dataPath;
    DataFolderLock lock(data);
    QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
    guitest::TestClock clock;
    auto queue = std::make_unique<RequestsManager>(600000, kPeriodMs, 50);
    station.shell.requestQueue = queue.get();
    const int before = queue->RegisterPayment(NewPayment(kProvider, 11100, QStringLiteral("9190000021")));
    QVERIFY(Settled(*queue));
    QVERIFY(QFile::copy(station.DatabasePath(), folder.filePath(QStringLiteral("tavo5.copy"))));
    QVERIFY(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), data, folder.filePath(QStringLiteral("backup"))})
            == 0);
    // Taken after the copies: only the file the store holds has it.
    const int after = queue->RegisterPayment(NewPayment(kProvider, 22200, QStringLiteral("9190000022")));
    QVERIFY(before > 0 && after > before);
    QVERIFY(Settled(*queue));
    QVERIFY(PaymentWindow::NotStored() == PaymentWindow::kStoreFailed);

    const QString moved = data + QStringLiteral(".moved");
    if (change == QLatin1String("replaced")) {
        QVERIFY(::rename(QFile::encodeName(folder.filePath(QStringLiteral("tavo5.copy"))).constData(),
                         QFile::encodeName(station.DatabasePath()).constData())
                == 0);
    } else if (change.startsWith(QLatin1String("moved"))) {
        QVERIFY(QDir().rename(data, moved));
        if (change.endsWith(QLatin1String("restored")))
            QVERIFY(QDir().rename(folder.filePath(QStringLiteral("backup")), data));
    } else {
        QVERIFY(QFile::remove(data + QLatin1Char('/') + DataFolderLock::kFileName));
    }
    const int sendsBefore = int(station.server->PaymentAnswers().size());
    station.shell.dialogs.Clear();

    // The program finds it at its next pass and tells the operator, once.
    clock.Advance(kPeriodMs);
    QVERIFY(Settled(*queue));
    QTRY_COMPARE(station.shell.dialogs.Texts().size(), 1);
    const QString stopped = station.shell.dialogs.Texts().first();
    // The operator's next payment is refused with the cause and what to do.
    QCOMPARE(queue->RegisterPayment(NewPayment(kProvider, 33300, QStringLiteral("9190000023"))), -1);
    QCOMPARE(queue->PaymentsStopped(), stopped);
    QVERIFY(stopped.startsWith(QStringLiteral("Прием платежей остановлен: ")));
    QCOMPARE(PaymentWindow::NotStored(), stopped);
    const QString file = QDir::toNativeSeparators(station.DatabasePath());
    QString kept;
    if (change == QLatin1String("replaced")) {
        QVERIFY2(stopped.contains(QStringLiteral("файл базы данных %1 заменен другим").arg(file)), qPrintable(stopped));
        const QStringList copies =
            QDir(data + QStringLiteral("/db")).entryList({QStringLiteral("tavo5.kept-*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        kept = data + QStringLiteral("/db/") + copies.first();
        QVERIFY2(stopped.contains(QStringLiteral("поставьте файл %1 на место файла %2")
                                      .arg(QDir::toNativeSeparators(kept), file)),
                 qPrintable(stopped));
    } else if (change.startsWith(QLatin1String("moved"))) {
        QVERIFY2(stopped.contains(QStringLiteral("теперь она лежит в %1")
                                      .arg(QDir::toNativeSeparators(moved + QStringLiteral("/db/tavo5")))),
                 qPrintable(stopped));
        QVERIFY2(stopped.contains(QStringLiteral("верните папку данных")), qPrintable(stopped));
    } else {
        QVERIFY2(stopped.contains(QStringLiteral("файл блокировки")), qPrintable(stopped));
        QVERIFY2(stopped.contains(QStringLiteral("запустите ее снова")), qPrintable(stopped));
    }
    QVERIFY(station.LogText().contains(QStringLiteral("Payments stopped: the data folder")));

    // Nothing is sent or asked any more; the operator is told once.
    queue->RegisterPayment(NewPayment(kProvider, 44400, QStringLiteral("9190000024")));
    for (int tick = 0; tick < 3; ++tick) {
        clock.Advance(3600 * 1000);
        QVERIFY(Settled(*queue));
    }
    QCOMPARE(int(station.server->PaymentAnswers().size()), sendsBefore);
    QTest::qWait(50);
    QCOMPARE(station.shell.dialogs.Texts(), QStringList{stopped});

    // Nothing lost: where the text says the payments are, they are all there.
    station.shell.requestQueue = nullptr;
    queue.reset();
    station.shell.core = nullptr;
    station.core->CloseDatabase();
    if (change == QLatin1String("replaced")) {
        QVERIFY(::rename(QFile::encodeName(kept).constData(), QFile::encodeName(station.DatabasePath()).constData())
                == 0);
    } else if (change.startsWith(QLatin1String("moved"))) {
        if (change.endsWith(QLatin1String("restored")))
            QVERIFY(QDir(data).removeRecursively());
        QVERIFY(QDir().rename(moved, data));
    }
    QVERIFY2(station.RestartCore(&error), qPrintable(error));
    QCOMPARE(station.core->GetPaymentByLocalID(before).PaymentData, QStringLiteral("9190000021"));
    QCOMPARE(station.core->GetPaymentByLocalID(after).PaymentData, QStringLiteral("9190000022"));
    QCOMPARE(station.core->GetPaymentByLocalID(after + 1).ID, -1);
}

// What the start names of payments a stop kept the operator from seeing:
// each noted payment with the payment the store holds for it (under the id
// it was to get, or else by what it is: provider, details and amount, each
// stored payment named once), or as not registered.
void PaymentSendingTest::unconfirmedNamedByWhatTheStoreHolds()
{
    QTemporaryDir folder;
    PaymentStation station(folder.path());
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(kProvider, QStringLiteral("МегаСвязь")));
    const QDateTime noted = QDateTime::currentDateTime().addSecs(-1);
    const auto entry = [&](int expectedId, const QString& data, qint64 amount) {
        UnconfirmedPayments::Entry typed;
        typed.expectedId = expectedId;
        typed.providerId = kProvider;
        typed.providerName = QStringLiteral("МегаСвязь");
        typed.paymentData = data;
        typed.amount = amount;
        typed.noted = noted;
        return typed;
    };
    UnconfirmedPayments unconfirmed(station.shell.dataPath);
    // Stored as typed: 1 under the id it was to get; the second typed for id 1
    // too (a payment registered meanwhile by the import took it) and stored as 3.
    const int first = StorePayment(station, -1, 0, 0, 0, QStringLiteral("9190000041"));
    const int other = StorePayment(station, 100, 100, 1, 1000, QStringLiteral("9190000099"));
    const int moved = StorePayment(station, 512, 0, 1, 0, QStringLiteral("9190000042"));
    // Two payments alike typed one after the other, both stored.
    const int twinA = StorePayment(station, 100, 0, 1, 1001, QStringLiteral("9190000043"));
    const int twinB = StorePayment(station, 100, 0, 1, 1002, QStringLiteral("9190000043"));
    QCOMPARE(QList<int>({first, other, moved, twinA, twinB}), QList<int>({1, 2, 3, 4, 5}));
    for (const UnconfirmedPayments::Entry& typed :
         {entry(1, QStringLiteral("9190000041"), 10000), entry(2, QStringLiteral("9190000042"), 10000),
          entry(4, QStringLiteral("9190000043"), 10000), entry(4, QStringLiteral("9190000043"), 10000),
          entry(4, QStringLiteral("9190000043"), 10000), entry(6, QStringLiteral("9190000044"), 25000)})
        QVERIFY(unconfirmed.Note(typed, &error) > 0);
    QList<UnconfirmedPayments::Entry> left;
    QVERIFY(unconfirmed.Left(&left));
    QCOMPARE(left.size(), 6);
    const QString notice = UnconfirmedPayments::Notice(station.core.get(), left, QDateTime::currentDateTime());
    const auto time = [&station](int id) {
        return station.core->GetPaymentByLocalID(id).DateCreated.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    };
    const QString typedAt = noted.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    const QStringList lines{
        UnconfirmedPayments::kRegistered.arg(QStringLiteral("№1 (МегаСвязь, 9190000041, 100.00 руб.)"), time(1),
                                             QStringLiteral("ждет ответа сервера")),
        UnconfirmedPayments::kRegistered.arg(QStringLiteral("№3 (МегаСвязь, 9190000042, 100.00 руб.)"), time(3),
                                             QStringLiteral("отклонен сервером, деньги получателю не зачислены")),
        UnconfirmedPayments::kRegistered.arg(QStringLiteral("№4 (МегаСвязь, 9190000043, 100.00 руб.)"), time(4),
                                             QStringLiteral("принят сервером")),
        UnconfirmedPayments::kRegistered.arg(QStringLiteral("№5 (МегаСвязь, 9190000043, 100.00 руб.)"), time(5),
                                             QStringLiteral("принят сервером")),
        // The third alike: no payment left for it.
        UnconfirmedPayments::kNotRegistered.arg(QStringLiteral("МегаСвязь, 9190000043, 100.00 руб."), typedAt),
        UnconfirmedPayments::kNotRegistered.arg(QStringLiteral("МегаСвязь, 9190000044, 250.00 руб."), typedAt)};
    QCOMPARE(notice, UnconfirmedPayments::kNotice.arg(lines.join(QLatin1Char('\n'))));
    // Let go one by one as each outcome is told; cleared once named.
    unconfirmed.Seen(left.at(1).token);
    QVERIFY(unconfirmed.Left(&left));
    QCOMPARE(left.size(), 5);
    QVERIFY(unconfirmed.Forget(left.mid(0, 4)));
    QList<UnconfirmedPayments::Entry> rest;
    QVERIFY(unconfirmed.Left(&rest));
    QCOMPARE(rest.size(), 1);
    QCOMPARE(rest.first().token, left.at(4).token);
    QVERIFY(unconfirmed.Forget(rest));
    QVERIFY(unconfirmed.Left(&left));
    QVERIFY(left.isEmpty());
    QVERIFY(!QFileInfo::exists(station.shell.dataPath + QLatin1Char('/') + UnconfirmedPayments::kFileName));
    QCOMPARE(UnconfirmedPayments::Notice(station.core.get(), left, QDateTime::currentDateTime()), QString());

    // A damaged file is not written over: it is told, and noting refuses.
    QFile file(station.shell.dataPath + QLatin1Char('/') + UnconfirmedPayments::kFileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[{\"token\": 1");
    file.close();
    QVERIFY(!unconfirmed.Left(&left, &error));
    QVERIFY2(error.contains(QStringLiteral("damaged")), qPrintable(error));
    QCOMPARE(unconfirmed.Note(entry(7, QStringLiteral("9190000045"), 100), &error), qint64(0));
    QCOMPARE(file.size(), qint64(12));
}

QTEST_MAIN(PaymentSendingTest)
#include "tst_paymentsending.moc"
