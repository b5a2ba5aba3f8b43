// The ground the payment road stands on: the peer's payment replies through
// the real envelope, windows and the request queue over a fake shell, the
// test clock, and customer payment data kept out of the log.
#include <QTest>

#include <QDomDocument>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTreeWidget>

#include "clock.h"
#include "fakeshell.h"
#include "paymentstation.h"
#include "providerslistwidget.h"
#include "protocolhandler.h"
#include "requestsmanager.h"
#include "testclock.h"

using namespace roadtest;

namespace {

// Receives replies as the program's reply slots do and reads them through
// the core.
class Sink : public QObject
{
    Q_OBJECT
public:
    explicit Sink(ITavCore* core) : core(core) {}
    QStringList texts;

public slots:
    void OnReply()
    {
        texts.append(core->ReadResponse(qobject_cast<QNetworkReply*>(sender())));
    }

private:
    ITavCore* core;
};

// Posts one document through the request queue (prepared, signed and
// encrypted by the core) and returns the decoded reply text.
QString Exchange(PaymentStation& station, RequestsManager& queue, const QString& document)
{
    Sink sink(station.core.get());
    queue.AddRequest(ServerRequest(document.toUtf8(), &sink, "1OnReply()"));
    queue.OnRequestsProcessingNeeded();
    if (!QTest::qWaitFor([&]() { return !sink.texts.isEmpty(); }, 20000))
        return QStringLiteral("(no reply)");
    return sink.texts.first();
}

QString PaymentElement(int localId, int provider, int accepted, const QString& payData)
{
    return QStringLiteral("<payment><localid>%1</localid><providerid>%2</providerid><accepted>%3</accepted>"
                          "<accounted>%3</accounted><paydata>%4</paydata></payment>")
        .arg(localId)
        .arg(provider)
        .arg(accepted)
        .arg(payData);
}

QString Payments(const QString& elements)
{
    return QStringLiteral("<corvane>%1</corvane>").arg(elements);
}

// The (code, transaction id) of each "payment" answer of a reply.
QList<QPair<int, int>> PaymentResults(const QString& reply)
{
    QList<QPair<int, int>> results;
    QDomDocument document;
    if (!document.setContent(reply))
        return results;
    const QDomNodeList payments = document.elementsByTagName(QStringLiteral("payment"));
    for (int i = 0; i < payments.size(); ++i) {
        const QDomElement payment = payments.at(i).toElement();
        results.append(qMakePair(payment.attribute(QStringLiteral("error")).toInt(),
                                 payment.firstChildElement(QStringLiteral("paymentid")).text().toInt()));
    }
    return results;
}

QString ChildText(const QString& reply, const QString& element, const QString& child)
{
    QDomDocument document;
    document.setContent(reply);
    const QDomElement found = document.documentElement().firstChildElement(element);
    return child.isEmpty() ? found.attribute(QStringLiteral("error")) : found.firstChildElement(child).text();
}

} // namespace

class PaymentRoadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void peerPaymentReplies();
    void peerOtherReplies();
    void windowOnFakeShell();
    void queueTimersRunOnTestClock();
    void testClockFiresInTimeOrder();
    void paymentDataMaskedInLog_data();
    void paymentDataMaskedInLog();
};

void PaymentRoadTest::initTestCase()
{
    QString error;
    QVERIFY2(SharedPki(&error), qPrintable(error));
}

void PaymentRoadTest::peerPaymentReplies()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    RequestsManager queue(600000, 600000, 50);
    station.shell.requestQueue = &queue;
    station.server->SetPaymentCodes(501, {300, 301, 100});
    station.server->SetPaymentCodes(502, {303, 517});

    const QString first = PaymentElement(1, 501, 10000, QStringLiteral("9031234567"));
    const QString other = PaymentElement(2, 502, 5000, QStringLiteral("acc&#x9;77"));
    // Codes per attempt, per provider: 300, 301, then accepted; 303 then final.
    QCOMPARE(PaymentResults(Exchange(station, queue, Payments(first + other))),
             (QList<QPair<int, int>>{{300, 0}, {303, 0}}));
    QCOMPARE(PaymentResults(Exchange(station, queue, Payments(first + other))),
             (QList<QPair<int, int>>{{301, 0}, {517, 0}}));
    QCOMPARE(PaymentResults(Exchange(station, queue, Payments(first))), (QList<QPair<int, int>>{{100, 1000}}));
    // An identical resend of a settled payment is answered identically and
    // accepted only once; a final refusal stays final.
    QCOMPARE(PaymentResults(Exchange(station, queue, Payments(first + other))),
             (QList<QPair<int, int>>{{100, 1000}, {517, 0}}));
    // The same local id with another payment is refused with 510.
    const QString reused = PaymentElement(1, 501, 10000, QStringLiteral("9039999999"));
    QCOMPARE(PaymentResults(Exchange(station, queue, Payments(reused))), (QList<QPair<int, int>>{{510, 0}}));

    // A server that reports repeats: an identical resend of a payment it
    // holds is answered 510 without a payment id, its status still told by
    // its local id; a payment still being retried is not a repeat.
    station.server->SetRepeatCode(510);
    QCOMPARE(PaymentResults(Exchange(station, queue, Payments(first))), (QList<QPair<int, int>>{{510, 0}}));
    QCOMPARE(ChildText(Exchange(station, queue, QStringLiteral("<corvane><state><pointid>7001</pointid><localid>1"
                                                               "</localid></state></corvane>")),
                       QStringLiteral("state"), QStringLiteral("state")),
             QStringLiteral("200"));
    station.server->SetRepeatCode(0);

    const peer::ServerPayment held = station.server->Payment(1);
    QCOMPARE(held.acceptedCount, 1);
    QCOMPARE(held.payData, QStringLiteral("9031234567"));
    QCOMPARE(held.attempts, 5);
    QCOMPARE(station.server->Payment(2).payData, QStringLiteral("acc\t77"));
    QCOMPARE(station.server->MaxAcceptedCount(), 1);
    QCOMPARE(station.server->PaymentAnswers().size(), 9);
    // Every request went through the real envelope and was verified.
    for (const peer::Received& received : station.peer.ReceivedRequests())
        QVERIFY(received.decoded && received.signatureValid);
}

void PaymentRoadTest::peerOtherReplies()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    RequestsManager queue(600000, 600000, 50);
    station.shell.requestQueue = &queue;
    station.server->SetStatusStates(501, {300, 400, 201});
    station.server->SetVersions({{QStringLiteral("providers"), 7}, {QStringLiteral("news"), 3}});

    Exchange(station, queue, Payments(PaymentElement(5, 501, 100, QStringLiteral("1"))));
    const QString state = QStringLiteral("<corvane><state><pointid>7001</pointid><localid>5</localid></state>"
                                         "<state><pointid>7001</pointid><localid>99</localid></state></corvane>");
    QStringList states;
    for (int i = 0; i < 4; ++i) {
        const QString reply = Exchange(station, queue, state);
        states << ChildText(reply, QStringLiteral("state"), QStringLiteral("state"));
        if (i == 0) {
            // The versions ride on the document element; an unknown payment
            // is answered without a state.
            QCOMPARE(station.core->ParseDictionariesVersions(reply).size(), 2);
            QVERIFY(reply.contains(QStringLiteral("error=\"520\"")));
        }
    }
    QCOMPARE(states, (QStringList{"300", "400", "201", "201"}));

    peer::CheckAnswer check;
    check.error = 100;
    check.state = 200;
    check.comment = QStringLiteral("Абонент <не> найден");
    check.print = QStringLiteral("Договор 5");
    station.server->SetCheckAnswer(501, check);
    const QString checkReply = Exchange(
        station, queue,
        QStringLiteral("<corvane><check><localid>6</localid><providerid>501</providerid>"
                       "<paydata>123&#x9;a&lt;b</paydata></check></corvane>"));
    QCOMPARE(ChildText(checkReply, QStringLiteral("check"), QString()), QStringLiteral("100"));
    QCOMPARE(ChildText(checkReply, QStringLiteral("check"), QStringLiteral("state")), QStringLiteral("200"));
    QCOMPARE(ChildText(checkReply, QStringLiteral("check"), QStringLiteral("comment")), check.comment);
    QCOMPARE(ChildText(checkReply, QStringLiteral("check"), QStringLiteral("print")), check.print);
    QCOMPARE(station.server->Checks(), QStringList{QStringLiteral("123\ta<b")});

    // Abandon: scripted per transaction, then "already cancelled".
    const QString abandon = QStringLiteral(
        "<corvane><abandon><transid>1000</transid><providerid>501</providerid><check>%1</check></abandon></corvane>");
    QCOMPARE(ChildText(Exchange(station, queue, abandon.arg(1)), "abandon", QString()), QStringLiteral("100"));
    QCOMPARE(ChildText(Exchange(station, queue, abandon.arg(0)), "abandon", "transid"), QStringLiteral("1000"));
    QCOMPARE(ChildText(Exchange(station, queue, abandon.arg(0)), "abandon", QString()), QStringLiteral("215"));
    station.server->SetAbandonCode(4242, 214);
    QCOMPARE(ChildText(Exchange(station, queue, QString(abandon).replace("1000", "4242").arg(1)), "abandon",
                       QString()),
             QStringLiteral("214"));
    QVERIFY(station.server->Payment(5).cancelled);

    // Statistics and balance, read by the core's own parsers.
    station.server->SetHasMoney(0);
    const QString stats = Exchange(station, queue, QStringLiteral("<corvane><statistics><stat/></statistics></corvane>"));
    QCOMPARE(station.core->ParseStatisticsResponse(stats), 0);
    station.server->SetBalance(150000, 50000);
    const QString balance = Exchange(station, queue, QStringLiteral("<corvane><balance/></corvane>"));
    QCOMPARE(station.core->ParseBalance(balance), 2000.0);

    const QString collection = QStringLiteral(
        "<corvane><collection><id>3</id><begin>2026-01-01 10:00:00</begin><end>2026-01-02 10:00:00</end>"
        "<balance>98700</balance><nominals>0-0</nominals></collection></corvane>");
    QCOMPARE(ChildText(Exchange(station, queue, collection), "collection", QString()), QStringLiteral("100"));
    QCOMPARE(station.server->Collections(), QStringList{collection});
    QCOMPARE(station.server->StatisticsCount(), 1);
    QCOMPARE(station.server->BalanceCount(), 1);
}

void PaymentRoadTest::windowOnFakeShell()
{
    // No main window anywhere: the provider tree reads the core and fills the
    // shell's providers cache through the shell services.
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QCOMPARE(Shell(), static_cast<ShellServices*>(&station.shell));
    QVERIFY2(station.AddProvider(501, QStringLiteral("МегаСвязь")), qPrintable(station.LogText().right(400)));
    QVERIFY(station.AddProvider(502, QStringLiteral("ТеплоСеть")));

    ProvidersListWidget tree(station.shell.GetDataPath(), &station.shell);
    tree.OnDictionariesUpdated();
    QCOMPARE(station.shell.providersCache.others.size(), 2);
    QStringList names;
    for (QTreeWidgetItemIterator it(tree.Tree()); *it; ++it) {
        if (auto* item = dynamic_cast<ProvidersListWidgetItem*>(*it))
            names << item->name;
    }
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("МегаСвязь"), QStringLiteral("ТеплоСеть")}));
    QVERIFY(station.shell.dialogs.notices.isEmpty());
}

void PaymentRoadTest::queueTimersRunOnTestClock()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    guitest::TestClock clock;
    const QDateTime start = clock.Now();
    // The queue's timers come from the clock in use: a pending request leaves
    // with the first tick of the requests timer, an hour's worth of ticks
    // passes in no time.
    RequestsManager queue(60000, 60000, 50);
    station.shell.requestQueue = &queue;
    Sink sink(station.core.get());
    queue.AddRequest(ServerRequest(QByteArrayLiteral("<corvane><balance/></corvane>"), &sink, "1OnReply()"));
    clock.Advance(59999);
    QCOMPARE(station.peer.ReceivedCount(), 0);
    QElapsedTimer elapsed;
    elapsed.start();
    clock.Advance(3600 * 1000);
    QCOMPARE(clock.Now(), start.addMSecs(59999 + 3600 * 1000));
    QCOMPARE(Clock::Current().Now(), clock.Now());
    QVERIFY(elapsed.elapsed() < 60000);
    QVERIFY(QTest::qWaitFor([&]() { return sink.texts.size() == 1; }, 20000));
    QCOMPARE(station.server->BalanceCount(), 1);
}

void PaymentRoadTest::testClockFiresInTimeOrder()
{
    QDateTime before = Clock::Current().Now();
    {
        guitest::TestClock clock(QDateTime(QDate(2026, 3, 1), QTime(23, 30)));
        QObject owner;
        ClockTimer* often = clock.NewTimer(&owner);
        ClockTimer* rarely = clock.NewTimer(&owner);
        ClockTimer* once = clock.NewTimer(&owner);
        QStringList fired;
        QObject::connect(often, &ClockTimer::timeout, [&]() {
            fired << QStringLiteral("30s@%1").arg(clock.Now().toString(QStringLiteral("hh:mm:ss")));
        });
        QObject::connect(rarely, &ClockTimer::timeout, [&]() {
            fired << QStringLiteral("45s@%1").arg(clock.Now().toString(QStringLiteral("hh:mm:ss")));
            if (fired.size() > 3)
                often->stop();
        });
        QObject::connect(once, &ClockTimer::timeout, [&]() { fired << QStringLiteral("once"); });
        often->start(30000);
        rarely->start(45000);
        once->setSingleShot(true);
        once->start(40000);
        clock.Advance(100000);
        QCOMPARE(fired, (QStringList{"30s@23:30:30", "once", "45s@23:30:45", "30s@23:31:00", "30s@23:31:30", "45s@23:31:30"}));
        QVERIFY(!once->isActive() && !often->isActive() && rarely->isActive());
        // The night margin boundary: time crosses midnight.
        clock.Advance(30 * 60 * 1000);
        QCOMPARE(clock.Now(), QDateTime(QDate(2026, 3, 2), QTime(0, 1, 40)));
    }
    // The system clock is back once the test clock is gone.
    QVERIFY(Clock::Current().Now() >= before);
    QVERIFY(qAbs(Clock::Current().Now().msecsTo(QDateTime::currentDateTime())) < 1000);
}

void PaymentRoadTest::paymentDataMaskedInLog_data()
{
    QTest::addColumn<int>("level");
    QTest::newRow("level 0") << 0;
    QTest::newRow("level 1") << 1;
}

void PaymentRoadTest::paymentDataMaskedInLog()
{
    QFETCH(int, level);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error, level), qPrintable(error));
    RequestsManager queue(600000, 600000, 50);
    station.shell.requestQueue = &queue;
    const QString account = QStringLiteral("40817810099910004312");
    const QString document = Payments(PaymentElement(9, 501, 2500, account + QStringLiteral("&#x9;Иванов")));
    // The queue's own dump of the document, then the exchange with the
    // transport's request and reply dumps, then a dictionary reply with a
    // favourite account.
    station.shell.Log(0, document);
    const QString reply = Exchange(station, queue, document);
    QCOMPARE(PaymentResults(reply).value(0).first, 100);
    station.shell.Log(2, QStringLiteral("<corvane><mynumber error=\"100\"><item><provider>501</provider>"
                                        "<account>%1</account></item></mynumber></corvane>")
                             .arg(account));
    station.shell.Log(2, QStringLiteral("<check><paydata>%1</paydata></check>").arg(account));

    const QString log = station.LogText();
    QVERIFY2(!log.isEmpty(), "nothing was logged");
    QVERIFY2(!log.contains(account), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("Иванов")));
    QVERIFY(log.contains(QStringLiteral("<paydata>********</paydata>")));
    QVERIFY(log.contains(QStringLiteral("<account>********</account>")));
    // The rest of the document stays readable.
    if (level == 0)
        QVERIFY(log.contains(QStringLiteral("<providerid>501</providerid>")));
    QCOMPARE(ProtocolHandler::MaskSecrets(QStringLiteral("<paydata></paydata>")), QStringLiteral("<paydata></paydata>"));
}

QTEST_MAIN(PaymentRoadTest)
#include "tst_paymentroad.moc"
