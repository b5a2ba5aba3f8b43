// The request queue's timers, its statistics message and the dictionary
// updates, against the local test peer and on the test clock.
#include <QTest>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTreeWidget>

#include "paymentstation.h"
#include "peerroute.h"
#include "periodcounter.h"
#include "providerslistwidget.h"
#include "providerstablewidget.h"
#include "referencereply.h"
#include "requestbodies.h"
#include "requestsmanager.h"
#include "testclock.h"
#include "common/replylimits.h"
#include "../hostilexml/hostilexml.h"

using namespace roadtest;

namespace {

Payment Made(int stateCode, int status, const QString& payData)
{
    const QDateTime now = QDateTime::currentDateTime();
    Payment payment(-1, 0, 501, QString(), 1000, 900, payData, stateCode, status, now, now, false);
    payment.NextProcessingTime = now.addDays(1);
    return payment;
}

QStringList Bodies(const RequestsManager& queue)
{
    QStringList bodies;
    for (const ServerRequest& request : queue.PendingRequests())
        bodies << QString::fromUtf8(request.body);
    return bodies;
}

bool StoreVersions(ITavCore* core, const QMap<QString, int>& versions)
{
    for (auto it = versions.constBegin(); it != versions.constEnd(); ++it) {
        if (!core->AddDictionaryVersion(DictionaryVersion(0, it.key(), it.value())))
            return false;
    }
    return true;
}

int Version(ITavCore* core, const QString& name)
{
    return core->GetDictionaryVersion(name).Version;
}

QStringList ProviderNames(ITavCore* core)
{
    QStringList names;
    for (const Provider& provider : core->GetProviders())
        names << provider.Name;
    names.sort();
    return names;
}

// A request queue with its timers stopped, as the station's shell's queue.
// Store hands it a reference reply as the background exchange does and waits
// until the queue reports the dictionaries stored.
struct ReferenceQueue
{
    explicit ReferenceQueue(PaymentStation& station)
        : queue(600000, 600000, 5), updated(&queue, &RequestsManager::OnDictionariesUpdated)
    {
        station.shell.requestQueue = &queue;
        queue.StopTimers();
    }

    bool Store(const QString& text)
    {
        const qsizetype before = updated.size();
        queue.ParseAndSaveDictionaries(text);
        return QTest::qWaitFor([&]() { return updated.size() == before + 1; }, 20000);
    }

    RequestsManager queue;
    QSignalSpy updated;
};

// The dictionaries before an update: provider 501 "Старый" and one threshold of it.
bool StoreOldProviderAndTax(PaymentStation& station)
{
    Tax tax;
    tax.ProviderID = 501;
    tax.Threshold = 1000;
    tax.Type = true;
    tax.Value = 2.5f;
    return station.AddProvider(501, QStringLiteral("Старый")) && station.core->AddTax(tax, false);
}

// The figures of the last statistics message the server received: all, err, new.
QList<int> LastStatisticsFigures(const peer::PaymentServer& server)
{
    const QStringList documents = server.Documents();
    for (auto it = documents.crbegin(); it != documents.crend(); ++it) {
        if (!it->contains(QStringLiteral("<statistics>")))
            continue;
        QList<int> figures;
        for (const QString& name : {QStringLiteral("all"), QStringLiteral("err"), QStringLiteral("new")}) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("<%1>(\\d+)</%1>").arg(name)).match(*it);
            figures << (match.hasMatch() ? match.captured(1).toInt() : -1);
        }
        return figures;
    }
    return {};
}

QList<int> StoreFigures(ITavCore* core, int period)
{
    const EncashmentFigures figures = core->GetEncashmentFigures(period);
    return {figures.total, figures.erroneous, figures.unsent};
}

} // namespace

class RequestQueueTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopTimersLeavesStatistics();
    void statisticsDocument_data();
    void statisticsDocument();
    void statisticsCountsThePeriodStored();
    void statisticsOnceAPassOfReplies();
    void hasMoneySetsPaymentsAllowed_data();
    void hasMoneySetsPaymentsAllowed();
    void referenceRequest_data();
    void referenceRequest();
    void checkDictionaryDocument_data();
    void checkDictionaryDocument();
    void updateThroughTheQueue();
    void referenceWaitIsBounded();
    void failedDictionaryStaysWhole();
    void hostileUpdateStoresNothing_data();
    void hostileUpdateStoresNothing();
    void picturesOnlyWhenNeeded();
    void emptyWholeDictionaryStoresItsVersion_data();
    void emptyWholeDictionaryStoresItsVersion();
};

void RequestQueueTest::initTestCase()
{
    QString error;
    QVERIFY2(SharedPki(&error), qPrintable(error));
}

void RequestQueueTest::stopTimersLeavesStatistics()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(501, QStringLiteral("МегаСвязь")));
    Payment due = Made(-1, 0, QStringLiteral("due"));
    QVERIFY(station.core->AddPayment(due) > 0);
    guitest::TestClock clock;
    auto* queue = new RequestsManager(60000, 30000, 5);
    station.shell.requestQueue = queue;
    QCOMPARE(queue->PaymentsToSend().size(), 1);
    queue->AddRequest(ServerRequest(QByteArrayLiteral("<corvane><balance/></corvane>"), &station.shell,
                                    "1OnProviderImageLoaded()"));
    queue->StopTimers();

    // An hour later: no payment batch, no timed pass, but a statistics message
    // every five minutes, waiting (one at a time) behind the stopped pass.
    clock.Advance(3600 * 1000 + 1000);
    QTest::qWait(100);
    QCOMPARE(station.peer.ReceivedCount(), 0);
    const QStringList bodies = Bodies(*queue);
    QCOMPARE(bodies.size(), 2);
    QCOMPARE(bodies.at(0), QStringLiteral("<corvane><balance/></corvane>"));
    QVERIFY(bodies.at(1).startsWith(QStringLiteral("<corvane><statistics><stat><ver>5.24</ver>")));

    // Destroyed with requests pending: nothing more leaves.
    station.shell.requestQueue = nullptr;
    delete queue;
    clock.Advance(3600 * 1000);
    QTest::qWait(200);
    QCOMPARE(station.peer.ReceivedCount(), 0);
}

void RequestQueueTest::statisticsDocument_data()
{
    QTest::addColumn<bool>("openPeriod");
    QTest::addColumn<QString>("pay");
    QTest::newRow("open period") << true
                                 << QStringLiteral("<sum>59.87</sum><cnt>0</cnt><all>5</all><err>3</err><new>2</new>");
    QTest::newRow("no period") << false << QStringLiteral("<sum>0.00</sum><cnt>0</cnt><all>0</all><err>0</err><new>0</new>");
}

void RequestQueueTest::statisticsDocument()
{
    QFETCH(bool, openPeriod);
    QFETCH(QString, pay);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(501, QStringLiteral("МегаСвязь")));
    if (openPeriod)
        QVERIFY(station.core->AddRecordToEncashmentPeriod(987.9, 10));
    QTest::qWait(1100);   // the payments are created inside the period
    // err: 303/0 and 100/201 and -1/200; new: -1/0 and -1/200; 100/0 neither.
    // Stored in the open period when there is one (each adds 10.00 to it).
    for (const Payment& payment : {Made(303, 0, "a"), Made(100, 201, "b"), Made(-1, 0, "c"), Made(-1, 200, "d"),
                                   Made(100, 0, "e")})
        QVERIFY((openPeriod ? station.core->AddPaymentToEncashmentPeriod(payment) : station.core->AddPayment(payment))
                > 0);
    QTest::qWait(1100);   // the message counts up to its own moment
    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    queue.StopTimers();
    queue.OnStatisticsSendingNeeded();
    // Only added: it leaves with the next pass.
    QCOMPARE(station.peer.ReceivedCount(), 0);
    QCOMPARE(Bodies(queue),
             QStringList{QStringLiteral("<corvane><statistics><stat><ver>5.24</ver><dev><acc>1</acc><prn>1</prn>"
                                        "<hdd>1</hdd><ts>1</ts></dev><bct>100</bct><pay>%1</pay></stat><cmd>0</cmd>"
                                        "</statistics></corvane>")
                             .arg(pay)});
    // A second message takes the place of the one still waiting.
    queue.OnStatisticsSendingNeeded();
    QCOMPARE(queue.PendingRequests().size(), 1);
    queue.OnRequestsProcessingNeeded();
    QVERIFY(QTest::qWaitFor([&]() { return station.server->StatisticsCount() == 1; }, 20000));
}

void RequestQueueTest::statisticsCountsThePeriodStored()
{
    // The payments of the open period are those stored in it, whatever their
    // dates: a clock set back before the period's start keeps them in, and a
    // closed period's payments stay out whatever their dates.
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(501, QStringLiteral("МегаСвязь")));
    const QDateTime now = QDateTime::currentDateTime();
    Payment later = Made(100, 0, QStringLiteral("closed, dated later"));
    later.DateCreated = now.addDays(3);
    for (const Payment& payment : {Made(100, 0, QStringLiteral("closed 1")), Made(-1, 0, QStringLiteral("closed 2")),
                                   later})
        QVERIFY(station.core->AddPaymentToEncashmentPeriod(payment) > 0);
    QVERIFY(station.core->CloseEncashmentPeriod().ID >= 0);
    QTest::qWait(1100);  // the next period starts a second later

    QVERIFY(station.core->AddPaymentToEncashmentPeriod(Made(100, 0, QStringLiteral("opens it"))) > 0);
    const Encashment period = station.core->GetCurrentEncashmentPeriod();
    QVERIFY(period.ID >= 0);
    // The clock set back two days, then a day: before the period's start.
    QList<Payment> setBack{Made(-1, 0, QStringLiteral("back 1")), Made(303, 0, QStringLiteral("back 2")),
                           Made(100, 0, QStringLiteral("back 3"))};
    for (int i = 0; i < setBack.size(); ++i) {
        setBack[i].DateCreated = period.StartDate.addDays(i == 0 ? -2 : -1);
        QVERIFY(station.core->AddPaymentToEncashmentPeriod(setBack.at(i)) > 0);
    }
    QVERIFY(station.core->AddPaymentToEncashmentPeriod(Made(100, 201, QStringLiteral("now"))) > 0);
    Payment abandoned = Made(100, 0, QStringLiteral("abandoned"));
    const int abandonedId = station.core->AddPaymentToEncashmentPeriod(abandoned);
    QVERIFY(abandonedId > 0);
    QVERIFY(station.core->CancellPayment(abandonedId));

    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    queue.StopTimers();
    // Counted in stretches of two ids, a turn each.
    queue.Counter()->SetStretchIds(2);
    queue.Counter()->SetTurnMs(0);
    queue.OnStatisticsSendingNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(!queue.Counting(), 20000);
    QVERIFY(queue.Counter()->Turns() > 3);
    const QList<int> expected{5, 2, 1};  // all; err: 303/0, 100/201; new: -1/0
    QCOMPARE(StoreFigures(station.core.get(), period.ID), expected);
    queue.OnRequestsProcessingNeeded();
    QVERIFY(QTest::qWaitFor([&]() { return station.server->StatisticsCount() == 1; }, 20000));
    QCOMPARE(LastStatisticsFigures(*station.server), expected);

    // Counted again (from where the period's payments begin), the same.
    queue.OnStatisticsSendingNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(!queue.Counting(), 20000);
    queue.OnRequestsProcessingNeeded();
    QVERIFY(QTest::qWaitFor([&]() { return station.server->StatisticsCount() == 2; }, 20000));
    QCOMPARE(LastStatisticsFigures(*station.server), expected);
}

void RequestQueueTest::statisticsOnceAPassOfReplies()
{
    // 2,000 payments awaiting their status, as many to a document as its
    // bound takes (whatever "PaymentsInRequest" says for payments): a pass of
    // status queries brings four replies. The period is counted once a pass,
    // after the last reply, with at most one count running and one asked
    // after it however often the message is asked for meanwhile; one message
    // a pass leaves, with the store's figures as the replies left them.
    // Thousands of rows written one by one, each synced: in memory when the
    // system has a memory file system, so the test stays quick.
    QTemporaryDir memory(QStringLiteral("/dev/shm/kestrum-statistics-XXXXXX"));
    PaymentStation station(memory.isValid() ? memory.path() : QString());
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(station.AddProvider(501, QStringLiteral("МегаСвязь")));
    QVERIFY(station.AddProvider(502, QStringLiteral("Медленная")));
    // Provider 501's payments are settled at the second query, 502's at the
    // fourth (400: still processing before that).
    station.server->SetStatusStates(501, {400, 200});
    station.server->SetStatusStates(502, {400, 400, 400, 200});
    guitest::TestClock clock(QDateTime::currentDateTime());
    constexpr int kAwaiting = 2000;
    for (int i = 0; i < kAwaiting; ++i) {
        const int provider = i % 3 == 0 ? 502 : 501;
        Payment payment(-1, 0, provider, QString(), 1000, 900, QStringLiteral("a%1").arg(i), 100, 0,
                        clock.Now().addSecs(-600), clock.Now().addSecs(-600), false);
        payment.NextProcessingTime = clock.Now().addSecs(-60);
        const int id = station.core->AddPaymentToEncashmentPeriod(payment);
        QVERIFY(id > 0);
        station.server->AddAcceptedPayment(id, provider, 1000, 900, payment.PaymentData);
    }
    const Encashment period = station.core->GetCurrentEncashmentPeriod();
    QVERIFY(period.ID >= 0);

    RequestsManager queue(600000, 30000, 5);
    station.shell.requestQueue = &queue;
    queue.StopTimers();
    QCOMPARE(queue.PaymentsToCheck().size(), kAwaiting);
    // Stretches of 50 ids, one a turn: a count spans many replies.
    queue.Counter()->SetStretchIds(50);
    queue.Counter()->SetTurnMs(0);
    int mostAsked = 0;
    int mostWaiting = 0;
    int replies = 0;
    connect(&queue, &RequestsManager::OnPaymentsStatusChanged, this, [&]() {
        // The five-minute message and the sign-in's ask in the middle of it.
        ++replies;
        queue.OnStatisticsSendingNeeded();
        mostAsked = qMax(mostAsked, queue.StatisticsCountsAsked());
        mostWaiting = qMax(mostWaiting, queue.Counter()->Waiting());
    });

    for (int pass = 1; pass <= 4 && !queue.PaymentsToCheck().isEmpty(); ++pass) {
        const int messagesBefore = station.server->StatisticsCount();
        const int repliesBefore = replies;
        const int documents = (int(queue.PaymentsToCheck().size()) + RequestsManager::kMaxEntriesPerDocument - 1)
                              / RequestsManager::kMaxEntriesPerDocument;
        queue.OnPaymentsProcessingNeeded();
        QVERIFY2(!queue.StatusQueriesInFlight().isEmpty(), qPrintable(QStringLiteral("pass %1").arg(pass)));
        QVERIFY2(QTest::qWaitFor([&]() { return queue.StatusQueriesInFlight().isEmpty(); }, 120000),
                 qPrintable(QStringLiteral("pass %1: replies still out").arg(pass)));
        QVERIFY(replies - repliesBefore >= documents);
        // The count ends.
        QVERIFY2(QTest::qWaitFor([&]() { return !queue.Counting() && queue.StatisticsCountsAsked() == 0; }, 60000),
                 qPrintable(QStringLiteral("pass %1: still counting").arg(pass)));
        QCOMPARE(queue.Counter()->Waiting(), 0);
        // No message left during the pass; one waits now and leaves with the
        // next pass of the pending list.
        QCOMPARE(station.server->StatisticsCount(), messagesBefore);
        int waiting = 0;
        for (const QString& body : Bodies(queue))
            waiting += body.contains(QStringLiteral("<statistics>")) ? 1 : 0;
        QCOMPARE(waiting, 1);
        queue.OnRequestsProcessingNeeded();
        QVERIFY(QTest::qWaitFor([&]() { return station.server->StatisticsCount() == messagesBefore + 1; }, 20000));
        QTest::qWait(50);
        QCOMPARE(station.server->StatisticsCount(), messagesBefore + 1);
        QCOMPARE(LastStatisticsFigures(*station.server), StoreFigures(station.core.get(), period.ID));
        // The next pass is due.
        clock.Set(clock.Now().addSecs(3600));
    }
    QVERIFY(queue.PaymentsToCheck().isEmpty());
    QCOMPARE(StoreFigures(station.core.get(), period.ID), (QList<int>{kAwaiting, kAwaiting, 0}));
    QVERIFY2(mostAsked <= 2, qPrintable(QString::number(mostAsked)));
    QVERIFY2(mostWaiting <= 1, qPrintable(QString::number(mostWaiting)));
    QVERIFY(queue.StatisticsCountsBegun() >= 4);
}

void RequestQueueTest::hasMoneySetsPaymentsAllowed_data()
{
    QTest::addColumn<int>("hasMoney");
    QTest::addColumn<bool>("before");
    QTest::addColumn<bool>("after");
    QTest::newRow("0 clears") << 0 << true << false;
    QTest::newRow("1 sets") << 1 << false << true;
    QTest::newRow("2 leaves it (true)") << 2 << true << true;
    QTest::newRow("2 leaves it (false)") << 2 << false << false;
}

void RequestQueueTest::hasMoneySetsPaymentsAllowed()
{
    QFETCH(int, hasMoney);
    QFETCH(bool, before);
    QFETCH(bool, after);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    station.shell.paymentsAllowed = before;
    station.server->SetHasMoney(hasMoney);
    bool answered = false;
    connect(&station.peer, &peer::TestPeer::ReplySent, this, [&]() { answered = true; });
    queue.OnStatisticsSendingNeeded();
    queue.OnRequestsProcessingNeeded();
    QVERIFY(QTest::qWaitFor([&]() { return answered; }, 20000));
    QTRY_COMPARE_WITH_TIMEOUT(station.shell.paymentsAllowed, after, 5000);
    QTest::qWait(100);
    QCOMPARE(station.shell.paymentsAllowed, after);
}

void RequestQueueTest::referenceRequest_data()
{
    QTest::addColumn<bool>("useInfoBlock");
    QTest::addColumn<QString>("serverVersions");
    QTest::addColumn<QString>("expected");
    const QString differing = QStringLiteral("providers=\"6\" news=\"4\" commission=\"2\" fastprov=\"9\" margin=\"1\"");
    QTest::newRow("info block on")
        << true << differing
        << QStringLiteral("<corvane><reference><providers full=\"1\">5</providers><news full=\"1\">3</news>"
                          "</reference></corvane>");
    QTest::newRow("info block off: no news")
        << false << differing
        << QStringLiteral("<corvane><reference><providers full=\"1\">5</providers></reference></corvane>");
    QTest::newRow("server order kept")
        << true << QStringLiteral("margin=\"7\" providers=\"6\"")
        << QStringLiteral("<corvane><reference><providers full=\"1\">5</providers><margin full=\"1\">1</margin>"
                          "</reference></corvane>");
    QTest::newRow("all equal") << true << QStringLiteral("providers=\"5\" news=\"3\" commission=\"2\"") << QString();
}

void RequestQueueTest::referenceRequest()
{
    QFETCH(bool, useInfoBlock);
    QFETCH(QString, serverVersions);
    QFETCH(QString, expected);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    station.shell.settings.UseInfoBlock = useInfoBlock;
    QVERIFY(StoreVersions(station.core.get(), {{QStringLiteral("providers"), 5},
                                               {QStringLiteral("news"), 3},
                                               {QStringLiteral("commission"), 2},
                                               {QStringLiteral("margin"), 1}}));
    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    queue.StopTimers();
    const QString reply = QStringLiteral("<corvane %1><payment error=\"100\"/></corvane>").arg(serverVersions);
    queue.RequestDictionaryUpdates(reply);
    queue.RequestDictionaryUpdates(reply);   // one dictionary request waits at most
    QCOMPARE(Bodies(queue), expected.isEmpty() ? QStringList() : QStringList{expected});
    if (!expected.isEmpty()) {
        QCOMPARE(queue.PendingRequests().first().receiver, static_cast<QObject*>(&queue));
        QCOMPARE(QByteArray(queue.PendingRequests().first().member), QByteArray("1OnDictionariesUpdatesReceived()"));
    }
}

void RequestQueueTest::checkDictionaryDocument_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("carried");
    QTest::newRow("carried") << QStringLiteral("<corvane><reference error=\" 100 \"><commission/></reference></corvane>")
                             << true;
    QTest::newRow("other dictionary") << QStringLiteral("<corvane><reference error=\"100\"><margin/></reference></corvane>")
                                      << false;
    QTest::newRow("error") << QStringLiteral("<corvane><reference error=\"204\"><commission/></reference></corvane>")
                           << false;
    QTest::newRow("no result element") << QStringLiteral("<corvane/>") << false;
    QTest::newRow("not xml") << QStringLiteral("<corvane>") << false;
    QTest::newRow("empty") << QString() << false;
    const QString carried = QStringLiteral("<corvane><reference error=\"100\"><commission>1</commission></reference></corvane>");
    for (const hostilexml::Shape& shape : hostilexml::Shapes(carried, QStringLiteral("<commission>"), ReplyLimits::Reference()))
        QTest::addRow("%s", shape.name) << shape.text << false;
}

void RequestQueueTest::checkDictionaryDocument()
{
    QFETCH(QString, text);
    QFETCH(bool, carried);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    RequestsManager queue(600000, 600000, 5);
    QCOMPARE(queue.CheckDictionaryDocument(QStringLiteral("commission"), text), carried);
}

void RequestQueueTest::updateThroughTheQueue()
{
    // A statistics reply shows newer versions; the reference request goes
    // with the next pass; its reply is parsed on a worker and stored on this
    // thread; the provider tree and grid show the new providers.
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    station.shell.settings.UseInfoBlock = false;
    QVERIFY(station.AddProvider(501, QStringLiteral("Старый")));
    AgentInfo agent;
    agent.Name = QStringLiteral("Агент");
    agent.Address = agent.TaxCode = agent.Phone = agent.PhoneTime = QStringLiteral("");
    QVERIFY(station.core->AddAgentInfo(agent));
    QVERIFY(StoreVersions(station.core.get(), {{QStringLiteral("providers"), 1},
                                               {QStringLiteral("commission"), 1},
                                               {QStringLiteral("news"), 1},
                                               {QStringLiteral("userinfo"), 1}}));
    station.server->SetVersions({{QStringLiteral("providers"), 2}, {QStringLiteral("commission"), 1},
                                 {QStringLiteral("news"), 2}, {QStringLiteral("userinfo"), 2}});
    ReferenceBuilder builder;
    builder.Add(QStringLiteral("providers"), 2,
                ReferenceBuilder::ProviderItem(501, QStringLiteral("Новый")) +
                    ReferenceBuilder::ProviderItem(502, QStringLiteral("Второй")));
    builder.Add(QStringLiteral("news"), 2, ReferenceBuilder::NewsItem(7, QStringLiteral("Новость")));
    builder.AddRaw(QStringLiteral("userinfo"), 2, ReferenceBuilder::Agent(QStringLiteral("Агент Плюс")));
    QString asked;
    station.server->SetReferenceReply([&](const QString& request) {
        asked = request;
        return builder.Text();
    });

    // The grid shows the providers that have a picture.
    for (int id : {501, 502}) {
        QFile picture(station.shell.GetDataPath() + QStringLiteral("/images/providers/%1.png").arg(id));
        QVERIFY(picture.open(QIODevice::WriteOnly));
    }

    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    ProvidersListWidget tree(station.shell.GetDataPath(), &station.shell);
    ProvidersTableWidget grid(station.shell.GetDataPath(), &station.shell);
    connect(&queue, &RequestsManager::OnDictionariesUpdated, &tree, &ProvidersListWidget::OnDictionariesUpdated);
    connect(&queue, &RequestsManager::OnDictionariesUpdated, &grid, &ProvidersTableWidget::OnDictionariesUpdated);
    QSignalSpy updated(&queue, &RequestsManager::OnDictionariesUpdated);
    station.shell.waitBox.show();   // left open by a refresh

    queue.OnStatisticsSendingNeeded();
    queue.OnRequestsProcessingNeeded();
    QVERIFY(QTest::qWaitFor([&]() { return !queue.PendingRequests().isEmpty(); }, 20000));
    QCOMPARE(Bodies(queue), QStringList{QStringLiteral("<corvane><reference><providers full=\"1\">1</providers>"
                                                       "<userinfo full=\"1\">1</userinfo></reference></corvane>")});
    queue.OnRequestsProcessingNeeded();
    // Replies that come while the reference request is on its way (or its
    // update is being stored) show the same newer versions: nothing more is
    // asked, so the update is fetched once.
    const QString announcing = QStringLiteral("<corvane providers=\"2\" userinfo=\"2\"><payment error=\"100\"/></corvane>");
    queue.RequestDictionaryUpdates(announcing);
    QCOMPARE(Bodies(queue), QStringList());
    QVERIFY(QTest::qWaitFor([&]() { return updated.size() == 1; }, 20000));
    queue.RequestDictionaryUpdates(announcing);
    QCOMPARE(Bodies(queue), QStringList());
    QCOMPARE(station.server->ReferenceCount(), 1);
    QVERIFY(asked.contains(QStringLiteral("<providers full=\"1\">1</providers>")));
    QVERIFY(!station.shell.waitBox.isVisible());
    QVERIFY(!queue.UpdateWaitBox().isVisible());

    // Parsed on a worker, stored here.
    QVERIFY(queue.LastParseThread() != nullptr);
    QVERIFY(queue.LastParseThread() != QThread::currentThread());
    QCOMPARE(queue.LastApplyThread(), QThread::currentThread());
    QCOMPARE(ProviderNames(station.core.get()), (QStringList{"Второй", "Новый"}));
    QCOMPARE(Version(station.core.get(), QStringLiteral("providers")), 2);
    QCOMPARE(Version(station.core.get(), QStringLiteral("userinfo")), 2);
    // News are neither parsed nor stored while the info block is off.
    QVERIFY(station.core->GetNews(-1).isEmpty());
    QCOMPARE(Version(station.core.get(), QStringLiteral("news")), 1);
    QCOMPARE(station.shell.agentInfo.Name, QStringLiteral("Агент Плюс"));
    QCOMPARE(station.shell.refreshAgentInfoCalls, 1);

    QStringList treeNames;
    for (QTreeWidgetItemIterator it(tree.Tree()); *it; ++it) {
        if (auto* item = dynamic_cast<ProvidersListWidgetItem*>(*it))
            treeNames << item->name;
    }
    treeNames.sort();
    QCOMPARE(treeNames, (QStringList{"Второй", "Новый"}));
    QStringList gridNames;
    for (int r = 0; r < grid.Table()->rowCount(); ++r) {
        for (int c = 0; c < grid.Table()->columnCount(); ++c) {
            if (auto* item = dynamic_cast<ProvidersTableWidgetItem*>(grid.Table()->item(r, c)))
                gridNames << item->name;
        }
    }
    gridNames.sort();
    QCOMPARE(gridNames, (QStringList{"Второй", "Новый"}));
    QCOMPARE(updated.size(), 1);
}

void RequestQueueTest::referenceWaitIsBounded()
{
    // A reference request whose reply does not come holds the next requests
    // back for a while only; a reply that comes, even a refusal, ends the wait.
    guitest::TestClock clock;
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    QVERIFY(StoreVersions(station.core.get(), {{QStringLiteral("providers"), 1}}));
    peer::Reply late = peer::Reply::Envelope(QStringLiteral("<corvane><reference error=\"204\"/></corvane>"));
    late.delayMs = 3000;
    station.peer.EnqueueOperation(QStringLiteral("reference"), late);
    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    queue.StopTimers();
    QSignalSpy updated(&queue, &RequestsManager::OnDictionariesUpdated);
    const QString announcing = QStringLiteral("<corvane providers=\"2\"><payment error=\"100\"/></corvane>");
    // The statistics timer runs on while the clock moves: only the reference
    // requests waiting count here.
    auto References = [](const RequestsManager& waiting) {
        QStringList references;
        for (const QString& body : Bodies(waiting))
            if (body.contains(QLatin1String("<reference>")))
                references << body;
        return references;
    };
    const QStringList asking{QStringLiteral("<corvane><reference><providers full=\"1\">1</providers></reference></corvane>")};

    queue.RequestDictionaryUpdates(announcing);
    QCOMPARE(References(queue), asking);
    queue.OnRequestsProcessingNeeded();
    QCOMPARE(References(queue), QStringList());
    clock.Advance(RequestsManager::kReferenceWaitMs - 1);
    queue.RequestDictionaryUpdates(announcing);
    QCOMPARE(References(queue), QStringList());
    clock.Advance(1);
    queue.RequestDictionaryUpdates(announcing);
    QCOMPARE(References(queue), asking);

    // The refusal lands (and its empty update is done): the versions still
    // differ, so the request waiting goes and, once answered, the next reply
    // asks again.
    QVERIFY(QTest::qWaitFor([&]() { return updated.size() == 1; }, 20000));
    queue.OnRequestsProcessingNeeded();
    QCOMPARE(References(queue), QStringList());
    QVERIFY(QTest::qWaitFor([&]() { return updated.size() == 2; }, 20000));
    queue.RequestDictionaryUpdates(announcing);
    QCOMPARE(References(queue), asking);
    QCOMPARE(Version(station.core.get(), QStringLiteral("providers")), 1);
}

void RequestQueueTest::failedDictionaryStaysWhole()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    station.shell.settings.UseInfoBlock = true;
    ITavCore* core = station.core.get();
    QVERIFY(StoreOldProviderAndTax(station));
    QVERIFY(StoreVersions(core, {{QStringLiteral("providers"), 1}, {QStringLiteral("commission"), 1},
                                 {QStringLiteral("margin"), 1}, {QStringLiteral("news"), 1}}));
    // The commissions' part holds an entry inside an entry, which the parser
    // refuses for that dictionary alone; the margins are explicitly empty;
    // the providers and news are fine.
    ReferenceBuilder builder;
    builder.Add(QStringLiteral("providers"), 2, ReferenceBuilder::ProviderItem(503, QStringLiteral("Новый")));
    builder.Add(QStringLiteral("commission"), 2,
                ReferenceBuilder::TaxItem(503, 500, 1.0) + ReferenceBuilder::Item(QStringLiteral("<item/>")));
    builder.Add(QStringLiteral("margin"), 2, QString());
    builder.Add(QStringLiteral("news"), 2, ReferenceBuilder::NewsItem(7, QStringLiteral("Новость")));

    ReferenceQueue reference(station);
    RequestsManager& queue = reference.queue;
    QVERIFY(reference.Store(builder.Text()));

    QCOMPARE(ProviderNames(core), (QStringList{"Новый", "Старый"}));
    QCOMPARE(Version(core, QStringLiteral("providers")), 2);
    // The commissions keep their rows and version.
    const QList<Tax> taxes = core->GetAllTaxes();
    QCOMPARE(taxes.size(), 1);
    QCOMPARE(taxes.first().ProviderID, 501);
    QCOMPARE(Version(core, QStringLiteral("commission")), 1);
    // An explicitly empty margin dictionary is stored (cleared) with its version.
    QCOMPARE(Version(core, QStringLiteral("margin")), 2);
    QCOMPARE(core->GetNews(-1).size(), 1);
    QCOMPARE(queue.LastKeptDictionaries(), QStringList{QStringLiteral("commission")});
    QCOMPARE(queue.LastStoredDictionaries(),
             (QStringList{QStringLiteral("providers"), QStringLiteral("margin"), QStringLiteral("news")}));

    // The same news again replaces the article instead of doubling it.
    QVERIFY(reference.Store(builder.Text()));
    QCOMPARE(reference.updated.size(), 2);
    QCOMPARE(core->GetNews(-1).size(), 1);
}

void RequestQueueTest::hostileUpdateStoresNothing_data()
{
    QTest::addColumn<QString>("text");
    ReferenceBuilder builder;
    builder.Add(QStringLiteral("providers"), 2, ReferenceBuilder::ProviderItem(503, QStringLiteral("Новый")));
    builder.Add(QStringLiteral("commission"), 2, ReferenceBuilder::TaxItem(503, 500, 1.0));
    for (const hostilexml::Shape& shape :
         hostilexml::Shapes(builder.Text(), QStringLiteral("<name>"), ReplyLimits::Reference()))
        QTest::addRow("%s", shape.name) << shape.text;
}

void RequestQueueTest::hostileUpdateStoresNothing()
{
    // An update no server sends changes no dictionary and no version, though
    // it would replace both dictionaries were it read.
    QFETCH(QString, text);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    ITavCore* core = station.core.get();
    QVERIFY(StoreOldProviderAndTax(station));
    QVERIFY(StoreVersions(core, {{QStringLiteral("providers"), 1}, {QStringLiteral("commission"), 1}}));
    ReferenceQueue reference(station);
    QVERIFY(reference.Store(text));
    QCOMPARE(ProviderNames(core), QStringList{QStringLiteral("Старый")});
    QCOMPARE(core->GetAllTaxes().size(), 1);
    QCOMPARE(Version(core, QStringLiteral("providers")), 1);
    QCOMPARE(Version(core, QStringLiteral("commission")), 1);
    QCOMPARE(reference.queue.LastStoredDictionaries(), QStringList());
}

void RequestQueueTest::picturesOnlyWhenNeeded()
{
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    const peer::Route route(ServerEndpoints::Service::Images, station.peer.Port(QStringLiteral("image")));
    station.shell.settings.UseInfoBlock = true;
    ITavCore* core = station.core.get();
    // Stored: 601 with picture version 2 and its file; 602 version 2 without
    // a file; 603 version 1.
    for (int id : {601, 602, 603}) {
        Provider provider;
        provider.ProviderID = id;
        provider.Name = QStringLiteral("P%1").arg(id);
        provider.SupportPhone = provider.Message = provider.ReceiptMessage = QStringLiteral("");
        provider.PaymentFields = QStringLiteral("Номер");
        provider.ImageVersion = id == 603 ? 1 : 2;
        QVERIFY(core->UpdateProvider(provider));
    }
    QFile picture(station.shell.GetDataPath() + QStringLiteral("/images/providers/601.png"));
    QVERIFY(picture.open(QIODevice::WriteOnly));
    picture.write("png");
    picture.close();

    ReferenceBuilder builder;
    builder.Add(QStringLiteral("providers"), 2,
                ReferenceBuilder::ProviderItem(601, QStringLiteral("P601"), 2) +
                    ReferenceBuilder::ProviderItem(602, QStringLiteral("P602"), 2) +
                    ReferenceBuilder::ProviderItem(603, QStringLiteral("P603"), 3) +
                    ReferenceBuilder::ProviderItem(604, QStringLiteral("P604"), -1) +
                    ReferenceBuilder::ProviderItem(605, QStringLiteral("P605"), 0));
    builder.Add(QStringLiteral("news"), 2,
                ReferenceBuilder::NewsItem(8, QStringLiteral("С картинкой"), 4) +
                    ReferenceBuilder::NewsItem(9, QStringLiteral("Без"), -1));
    ReferenceQueue reference(station);
    QVERIFY(reference.Store(builder.Text()));
    QVERIFY(QTest::qWaitFor(
        [&]() { return station.shell.providerImageUrls.size() == 3 && station.shell.newsImageUrls.size() == 1; },
        20000));
    QStringList asked;
    for (const QString& url : station.shell.providerImageUrls)
        asked << url.section(QLatin1Char('='), -1);
    asked.sort();
    QCOMPARE(asked, (QStringList{"602", "603", "604"}));
    QVERIFY(station.shell.newsImageUrls.first().endsWith(QStringLiteral("news=8")));
}

void RequestQueueTest::emptyWholeDictionaryStoresItsVersion_data()
{
    // The elements as the server sends them when the agent has none of them.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("elements");
    QTest::newRow("no favourite providers") << QStringList{QStringLiteral("fastprov")} << QStringLiteral("<fastprov/>");
    QTest::newRow("no provider order") << QStringList{QStringLiteral("firstprov")}
                                       << QStringLiteral("<firstprov></firstprov>");
    QTest::newRow("no favourite accounts") << QStringList{QStringLiteral("mynumber")} << QStringLiteral("<mynumber/>");
    QTest::newRow("no news") << QStringList{QStringLiteral("news")} << QStringLiteral("<news/>");
    QTest::newRow("agent without a name")
        << QStringList{QStringLiteral("userinfo")}
        << QStringLiteral("<userinfo><title></title><address></address><inn></inn>"
                          "<support><phone></phone><time></time></support></userinfo>");
    QTest::newRow("all of them at once")
        << QStringList{QStringLiteral("fastprov"), QStringLiteral("firstprov"), QStringLiteral("mynumber"),
                       QStringLiteral("news"), QStringLiteral("userinfo")}
        << QStringLiteral("<fastprov/><firstprov/><mynumber/><news/><userinfo/>");
}

void RequestQueueTest::emptyWholeDictionaryStoresItsVersion()
{
    QFETCH(QStringList, names);
    QFETCH(QString, elements);
    PaymentStation station;
    QString error;
    QVERIFY2(station.Start(&error), qPrintable(error));
    station.shell.settings.UseInfoBlock = true;
    ITavCore* core = station.core.get();
    QVERIFY(station.AddProvider(501, QStringLiteral("Связь")));
    ProviderOrder entry;
    entry.ProviderID = 501;
    entry.SortOrder = 1;
    QVERIFY(core->AddProviderOrder(entry, false));
    QVERIFY(core->AddFavoriteProvider(entry, false));
    QVERIFY(core->AddFavoriteAccount(FavoriteAccount(0, 501, QStringLiteral("9161234567"))));
    NewsArticle article;
    article.ArticleID = 7;
    article.Created = QDateTime::currentDateTime();
    article.Title = QStringLiteral("Новость");
    article.Body = QStringLiteral("Текст");
    QVERIFY(core->AddNewsArticle(article));
    QVERIFY(core->AddAgentInfo(AgentInfo(0, QStringLiteral("Агент"), QString(""), QString(""), QString(""),
                                         QString(""))));
    const QStringList all{QStringLiteral("fastprov"), QStringLiteral("firstprov"), QStringLiteral("mynumber"),
                          QStringLiteral("news"), QStringLiteral("userinfo")};
    QMap<QString, int> local;
    for (const QString& name : all)
        local.insert(name, 1);
    QVERIFY(StoreVersions(core, local));

    // The reference reply: error 100, the named elements empty, version 2.
    ReferenceBuilder builder;
    for (const QString& name : names)
        builder.versions[name] = 2;
    builder.body = elements;
    ReferenceQueue reference(station);
    RequestsManager& queue = reference.queue;
    QVERIFY(reference.Store(builder.Text()));

    for (const QString& name : all)
        QCOMPARE(Version(core, name), names.contains(name) ? 2 : 1);
    // Every row stays.
    QCOMPARE(core->GetProvidersOrder(false).size(), 1);
    QCOMPARE(core->GetFavoriteProviders(false).size(), 1);
    QCOMPARE(core->GetFavoriteAccounts().size(), 1);
    QCOMPARE(core->GetNews(-1).size(), 1);
    QCOMPARE(core->GetAgentInfo().Name, QStringLiteral("Агент"));
    QCOMPARE(queue.LastKeptDictionaries(), QStringList());

    // The next payments, status or statistics reply shows the same versions
    // and asks for nothing.
    QString attributes;
    for (const QString& name : names)
        attributes += QStringLiteral(" %1=\"2\"").arg(name);
    queue.RequestDictionaryUpdates(QStringLiteral("<corvane%1><statistics error=\"100\"/></corvane>").arg(attributes));
    QCOMPARE(Bodies(queue), QStringList());
}

QTEST_MAIN(RequestQueueTest)
#include "tst_requestqueue.moc"
