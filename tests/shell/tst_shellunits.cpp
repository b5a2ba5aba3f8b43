// Parts of the shell that need no plug-in: request bodies, rights, folder
// removal, the envelope post and the message titles.
#include <QTest>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QAbstractProxyModel>
#include <QMessageBox>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <memory>

#include <cmath>
#include <limits>
#include <unistd.h>

#include "appversion.h"
#include "databaseupgradewindow.h"
#include "infowidget.h"
#include "operatordialogs.h"
#include "paymentcounter.h"
#include "periodcounter.h"
#include "permissions.h"
#include "removedirectory.h"
#include "requestbodies.h"
#include "requestsmanager.h"

namespace {

// The message boxes on screen: their number; the first one's text goes to
// `shown` and it is closed.
// The message boxes on screen now.
QList<QMessageBox*> OpenBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

int CloseFirstOpenBox(QString* shown)
{
    const QList<QMessageBox*> boxes = OpenBoxes();
    if (!boxes.isEmpty()) {
        *shown = boxes.first()->text();
        boxes.first()->done(QDialog::Accepted);
    }
    return int(boxes.size());
}

Payment MakePayment(int stateCode, int status)
{
    Payment payment;
    payment.StateCode = stateCode;
    payment.Status = status;
    return payment;
}

// Counts like the store: whole seconds, both ends included.
struct StretchCounts
{
    QList<Payment> payments;
    QList<QPair<QDateTime, QDateTime>> stretches;
    // Whether the event loop turned since the last stretch.
    bool turned = true;
    int stretchesWithoutTurn = 0;
    QObject context;

    PaymentCounts Whole(const QDateTime& from, const QDateTime& to) const
    {
        QList<Payment> in;
        for (const Payment& payment : payments) {
            const QDateTime second = PeriodSlices::WholeSecond(payment.DateCreated);
            if (second >= PeriodSlices::WholeSecond(from) && second <= PeriodSlices::WholeSecond(to))
                in.append(payment);
        }
        return RequestBodies::CountPayments(in);
    }
    PaymentCounter::CountFn Fn()
    {
        return [this](const QDateTime& from, const QDateTime& to, PaymentCounts* counts) {
            stretches.append({from, to});
            if (!turned)
                ++stretchesWithoutTurn;
            turned = false;
            QTimer::singleShot(0, &context, [this]() { turned = true; });
            *counts = Whole(from, to);
            return true;
        };
    }
};

bool WriteFile(const QString& path, const QByteArray& data = QByteArrayLiteral("x"))
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Shows a notice through `show`, closing the box it opens as soon as it is
// the active modal window; the text the box showed.
QString ShownAndClosed(const std::function<void()>& show)
{
    QString shown;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&]() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->done(QDialog::Accepted);
        }
    });
    probe.start(10);
    show();
    return shown;
}

} // namespace

class ShellUnitTest : public QObject
{
    Q_OBJECT

private slots:
    void upgradeWindowStaysUntilTheStepsEnd()
    {
        // Neither closing nor Escape takes the window away while the steps
        // run; it goes when they are over.
        DatabaseUpgradeWindow window;
        // First an interrupted step undone, of no known length.
        window.ShowStep(0, 0);
        window.show();
        QCOMPARE(window.StepText(), DatabaseUpgradeWindow::kUndoing);
        auto* bar = window.findChild<QProgressBar*>(QStringLiteral("upgradeProgressBar"));
        QVERIFY(bar);
        QCOMPARE(bar->maximum(), 0);
        window.ShowStep(2, 3, 500);
        QCOMPARE(window.StepText(), QStringLiteral("Шаг 2 из 3"));
        QCOMPARE(bar->value() * 3.0 / bar->maximum(), 1.5);  // one step and a half of three
        window.close();
        QVERIFY(window.isVisible());
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(window.isVisible());
        window.Finish();
        QVERIFY(!window.isVisible());
        QCOMPARE(bar->value(), bar->maximum());
    }

    // A trial (the script tried on a copy, the new program started from its
    // trial folder) stands beside the work: neither modal nor taking the
    // keyboard; what holds the program (a script's run, the program's start
    // in its place, the upgrade steps) is modal. Shown once and the other
    // way next, the same window changes with it.
    void upgradeWindowBesideTheWorkDuringATrial()
    {
        DatabaseUpgradeWindow window;
        QCOMPARE(window.windowModality(), Qt::ApplicationModal);
        window.ShowProgramCheck(false, 0, 60000);
        window.show();
        QCOMPARE(window.windowModality(), Qt::NonModal);
        QVERIFY(window.testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(window.isVisible());
        window.ShowProgramCheck(true, 0, 60000);
        QCOMPARE(window.windowModality(), Qt::ApplicationModal);
        QVERIFY(!window.testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(window.isVisible());
        window.ShowScript(false, 100, 600000);
        QCOMPARE(window.windowModality(), Qt::NonModal);
        window.ShowScript(true, 100, 600000);
        QCOMPARE(window.windowModality(), Qt::ApplicationModal);
        window.Finish();
    }

    void appVersionText()
    {
        QCOMPARE(AppVersion().ToString(), QStringLiteral("5.24"));
        QCOMPARE(AppVersion(6, 3).ToString(), QStringLiteral("6.3"));
    }

    void balanceBody()
    {
        QCOMPARE(RequestBodies::Balance(), QStringLiteral("<corvane><balance/></corvane>"));
    }

    void referenceBody_data()
    {
        QTest::addColumn<QStringList>("versions");
        QTest::addColumn<bool>("useInfoBlock");
        QTest::addColumn<QString>("expected");
        const QString wrap = QStringLiteral("<corvane><reference>%1</reference></corvane>");
        QTest::newRow("no versions") << QStringList() << true << QString();
        QTest::newRow("only news, block off") << QStringList{QStringLiteral("news=3")} << false << QString();
        QTest::newRow("news kept with block on")
            << QStringList{QStringLiteral("providers=5"), QStringLiteral("news=3")} << true
            << wrap.arg(QStringLiteral("<providers full=\"1\">5</providers><news full=\"1\">3</news>"));
        QTest::newRow("news left out with block off")
            << QStringList{QStringLiteral("providers=5"), QStringLiteral("news=3"), QStringLiteral("margin=0")} << false
            << wrap.arg(QStringLiteral("<providers full=\"1\">5</providers><margin full=\"1\">0</margin>"));
        QTest::newRow("order as stored")
            << QStringList{QStringLiteral("userinfo=2"), QStringLiteral("commission=11"), QStringLiteral("fastprov=1")}
            << true
            << wrap.arg(QStringLiteral("<userinfo full=\"1\">2</userinfo><commission full=\"1\">11</commission>"
                                       "<fastprov full=\"1\">1</fastprov>"));
        QTest::newRow("a stored name that is no element name cannot change the document")
            << QStringList{QStringLiteral("bad><balance/><x=1"), QStringLiteral("margin=4")} << true
            << wrap.arg(QStringLiteral("<margin full=\"1\">4</margin>"));
    }
    void referenceBody()
    {
        QFETCH(QStringList, versions);
        QFETCH(bool, useInfoBlock);
        QFETCH(QString, expected);
        QList<DictionaryVersion> list;
        int id = 1;
        for (const QString& entry : versions) {
            const int split = int(entry.lastIndexOf(QLatin1Char('=')));
            list.append(DictionaryVersion(id++, entry.left(split), entry.mid(split + 1).toInt()));
        }
        QCOMPARE(RequestBodies::Reference(list, useInfoBlock), expected);
    }

    void paymentCounts_data()
    {
        QTest::addColumn<int>("stateCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("fresh");
        QTest::newRow("not yet sent") << -1 << 0 << 0 << 1;
        QTest::newRow("accepted 100") << 100 << 0 << 0 << 0;
        QTest::newRow("accepted 200 in processing") << 200 << 300 << 0 << 0;
        QTest::newRow("accepted with status 201") << 100 << 201 << 1 << 0;
        QTest::newRow("accepted with status 200") << 200 << 200 << 1 << 0;
        QTest::newRow("unsent with status 200 counts twice") << -1 << 200 << 1 << 1;
        QTest::newRow("refused for now") << 300 << 0 << 1 << 0;
        QTest::newRow("send limit reached") << 517 << 201 << 1 << 0;
    }
    void paymentCounts()
    {
        QFETCH(int, stateCode);
        QFETCH(int, status);
        QFETCH(int, err);
        QFETCH(int, fresh);
        const RequestBodies::PaymentCounts counts = RequestBodies::CountPayments({MakePayment(stateCode, status)});
        QCOMPARE(counts.all, 1);
        QCOMPARE(counts.err, err);
        QCOMPARE(counts.fresh, fresh);
    }

    void encashmentSum_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<double>("amount");
        QTest::addColumn<qint64>("sum");
        QTest::newRow("no period") << -1 << 5000.0 << qint64(0);
        QTest::newRow("open period, whole") << 3 << 123456.0 << qint64(123456);
        QTest::newRow("fraction cut, not rounded") << 0 << 99.99 << qint64(99);
        QTest::newRow("beyond 32 bits") << 1 << 5000000000.0 << qint64(5000000000LL);
        QTest::newRow("not a number") << 1 << std::numeric_limits<double>::quiet_NaN() << qint64(0);
        QTest::newRow("infinite") << 1 << std::numeric_limits<double>::infinity() << qint64(0);
    }
    void encashmentSum()
    {
        QFETCH(int, id);
        QFETCH(double, amount);
        QFETCH(qint64, sum);
        Encashment period;
        period.ID = id;
        period.Amount = amount;
        QCOMPARE(RequestBodies::EncashmentSum(period), sum);
    }

    void connectionCheckBody()
    {
        Encashment period;
        period.ID = 2;
        period.Amount = 150075.5;
        const QList<Payment> payments{MakePayment(-1, 0), MakePayment(100, 201), MakePayment(-1, 200),
                                      MakePayment(200, 0)};
        QCOMPARE(RequestBodies::ConnectionCheck(AppVersion(), period, RequestBodies::CountPayments(payments)),
                 QStringLiteral("<corvane><statistics><stat><ver>5.24</ver><dev><acc>1</acc><prn>1</prn><hdd>1</hdd>"
                                "<ts>1</ts></dev><bct>100</bct><pay><sum>150075</sum><cnt>0</cnt><all>4</all>"
                                "<err>2</err><new>2</new></pay></stat><cmd>0</cmd></statistics></corvane>"));
        QCOMPARE(RequestBodies::ConnectionCheck(AppVersion(), Encashment(), RequestBodies::PaymentCounts()),
                 QStringLiteral("<corvane><statistics><stat><ver>5.24</ver><dev><acc>1</acc><prn>1</prn><hdd>1</hdd>"
                                "<ts>1</ts></dev><bct>100</bct><pay><sum>0</sum><cnt>0</cnt><all>0</all>"
                                "<err>0</err><new>0</new></pay></stat><cmd>0</cmd></statistics></corvane>"));
    }

    // The statistics message and "Проверка связи" count a long period in
    // stretches: the same document as one count over the whole period.
    void paymentsCountedInStretches_data()
    {
        QTest::addColumn<QList<Payment>>("payments");
        const QDateTime from(QDate(2026, 3, 1), QTime(10, 0, 0, 400));
        const QDateTime to = from.addDays(12).addMSecs(300);
        QTest::newRow("empty period") << QList<Payment>();
        // Each stretch doubles from an hour up to a day while it finds few
        // payments: one payment on the first and the last second of each,
        // and one just outside the period on either side.
        QList<Payment> edges;
        QDateTime start = PeriodSlices::WholeSecond(from);
        const QList<std::pair<int, int>> states{{-1, 0}, {100, 201}, {200, 100}, {300, 0}};
        int n = 0;
        for (qint64 seconds = 3600; start <= to; seconds = qMin<qint64>(seconds * 2, 86400)) {
            const QDateTime end = start.addSecs(seconds - 1);
            for (const QDateTime& at : {start, end}) {
                Payment payment = MakePayment(states.at(n % 4).first, states.at(n % 4).second);
                payment.DateCreated = at.addMSecs(n % 3 * 300);
                edges.append(payment);
                ++n;
            }
            start = end.addSecs(1);
        }
        Payment before = MakePayment(-1, 0);
        before.DateCreated = from.addSecs(-1);
        Payment after = MakePayment(-1, 0);
        after.DateCreated = to.addSecs(1);
        edges << before << after;
        QTest::newRow("one payment at each stretch edge second") << edges;
        QList<Payment> states2;
        const QList<std::pair<int, int>> all{{-1, 0},   {-1, 200}, {100, 0},  {100, 201}, {100, 300},
                                             {200, 100}, {200, 200}, {200, 300}, {300, 0},   {512, 0},
                                             {517, 201}, {-1, 201}};
        for (int i = 0; i < all.size(); ++i) {
            Payment payment = MakePayment(all.at(i).first, all.at(i).second);
            payment.DateCreated = from.addSecs(i * 86400 + 1234);
            states2.append(payment);
        }
        QTest::newRow("payments in every state") << states2;
    }
    void paymentsCountedInStretches()
    {
        QFETCH(QList<Payment>, payments);
        const QDateTime from(QDate(2026, 3, 1), QTime(10, 0, 0, 400));
        const QDateTime to = from.addDays(12).addMSecs(300);
        StretchCounts store;
        store.payments = payments;
        PaymentCounter counter(store.Fn());
        // One stretch a turn: the event loop turns between any two.
        counter.SetTurnMs(0);
        QObject receiver;
        bool done = false;
        PaymentCounts counted;
        counter.Count(from, to, &receiver, [&](const PaymentCounts& counts) {
            QVERIFY(!done);
            done = true;
            counted = counts;
        });
        QCOMPARE(store.stretches.size(), 1);
        QVERIFY(!done);
        QVERIFY(counter.Busy());
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(!counter.Busy());
        QCOMPARE(store.stretchesWithoutTurn, 0);
        QVERIFY(store.stretches.size() > 5);
        // The stretches cover the period second by second, once.
        QCOMPARE(store.stretches.first().first, PeriodSlices::WholeSecond(from));
        QCOMPARE(store.stretches.last().second, PeriodSlices::WholeSecond(to));
        for (int i = 1; i < store.stretches.size(); ++i)
            QCOMPARE(store.stretches.at(i).first, store.stretches.at(i - 1).second.addSecs(1));
        Encashment period;
        period.ID = 4;
        period.StartDate = from;
        period.Amount = 1234567;
        const PaymentCounts whole = store.Whole(from, to);
        QCOMPARE(RequestBodies::Statistics(AppVersion(), period, counted),
                 RequestBodies::Statistics(AppVersion(), period, whole));
        QCOMPARE(RequestBodies::ConnectionCheck(AppVersion(), period, counted),
                 RequestBodies::ConnectionCheck(AppVersion(), period, whole));
        QCOMPARE(counted.all > 0, !payments.isEmpty());
    }

    // A store that answers every stretch slowly, whatever its length (a busy
    // machine, another thread holding the file), with a payment every few
    // hours: a year's count still ends, in a bounded number of stretches,
    // with the count of the whole period. Each stretch costs the store's
    // time; the counter reads that time from the test's own clock.
    void paymentCountUnderASlowStore_data()
    {
        QTest::addColumn<int>("slowMs");
        QTest::addColumn<int>("days");
        QTest::newRow("just over the stretch's goal, 400 days") << 26 << 400;
        QTest::newRow("far over it, 400 days") << 400 << 400;
        QTest::newRow("far over it, 3 years") << 400 << 3 * 365;
        QTest::newRow("far over it, a day") << 400 << 1;
    }
    void paymentCountUnderASlowStore()
    {
        QFETCH(int, slowMs);
        QFETCH(int, days);
        const QDateTime to(QDate(2026, 3, 1), QTime(10, 0, 0, 400));
        const QDateTime from = to.addDays(-days);
        StretchCounts store;
        // The payments in the order of their whole seconds, so a stretch is
        // counted by two searches.
        QList<qint64> seconds;
        for (QDateTime at = from.addSecs(1234); at <= to; at = at.addSecs(5 * 3600 + 17)) {
            Payment payment = MakePayment(at.time().hour() % 2 ? 100 : -1, 0);
            payment.DateCreated = at;
            store.payments.append(payment);
            seconds.append(PeriodSlices::WholeSecond(at).toSecsSinceEpoch());
        }
        qint64 clock = 0;
        QList<QPair<QDateTime, QDateTime>> stretches;
        PaymentCounter counter([&](const QDateTime& a, const QDateTime& b, PaymentCounts* counts) {
            clock += slowMs;
            stretches.append({a, b});
            // A count that never ends is cut off for the test to tell.
            if (stretches.size() > 2000)
                return false;
            const auto first = std::lower_bound(seconds.begin(), seconds.end(),
                                                PeriodSlices::WholeSecond(a).toSecsSinceEpoch());
            const auto last = std::upper_bound(seconds.begin(), seconds.end(),
                                               PeriodSlices::WholeSecond(b).toSecsSinceEpoch());
            *counts = RequestBodies::CountPayments(
                store.payments.mid(first - seconds.begin(), last - first));
            return true;
        });
        counter.SetTimeSource([&clock]() { return clock; });
        // Turns as long as the store needs (by the test's clock): the count
        // runs within the call, so the test takes no time of its own.
        counter.SetTurnMs(1000000000);
        QObject receiver;
        bool done = false;
        PaymentCounts sum;
        counter.Count(from, to, &receiver, [&](const PaymentCounts& counts) {
            done = true;
            sum = counts;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done || !counter.Busy(), 120000);
        QVERIFY2(done, qPrintable(QStringLiteral("given up after %1 stretches").arg(stretches.size())));
        QVERIFY2(stretches.size() <= 1100, qPrintable(QString::number(stretches.size())));
        const PaymentCounts whole = store.Whole(from, to);
        QVERIFY(whole.all > 0);
        QCOMPARE(sum.all, whole.all);
        QCOMPARE(sum.err, whole.err);
        QCOMPARE(sum.fresh, whole.fresh);
        QCOMPARE(stretches.first().first, PeriodSlices::WholeSecond(from));
        QCOMPARE(stretches.last().second, PeriodSlices::WholeSecond(to));
        for (int i = 1; i < stretches.size(); ++i)
            QCOMPARE(stretches.at(i).first, stretches.at(i - 1).second.addSecs(1));
    }

    // Counts wait for the ones asked before; a short period is counted within
    // the call; a receiver that goes away is never called.
    void paymentCounterOrderAndReceivers()
    {
        const QDateTime now(QDate(2026, 3, 1), QTime(10, 0, 0, 400));
        StretchCounts store;
        Payment one = MakePayment(-1, 0);
        one.DateCreated = now.addSecs(-60);
        store.payments = {one};
        PaymentCounter counter(store.Fn());
        counter.SetTurnMs(0);
        QStringList order;
        QObject keeps;
        counter.Count(now.addSecs(-1800), now, &keeps, [&](const PaymentCounts& counts) {
            order << QStringLiteral("short %1").arg(counts.all);
        });
        QCOMPARE(order, QStringList{QStringLiteral("short 1")});
        QVERIFY(!counter.Busy());
        auto* goes = new QObject;
        counter.Count(now.addDays(-30), now, goes, [&](const PaymentCounts&) { order << QStringLiteral("gone"); });
        counter.Count(now.addDays(-20), now, &keeps, [&](const PaymentCounts& counts) {
            order << QStringLiteral("long %1").arg(counts.all);
        });
        counter.Count(now, now, &keeps, [&](const PaymentCounts& counts) {
            order << QStringLiteral("now %1").arg(counts.all);
        });
        QCOMPARE(order.size(), 1);
        delete goes;
        QTRY_VERIFY_WITH_TIMEOUT(!counter.Busy(), 20000);
        QCOMPARE(order, (QStringList{QStringLiteral("short 1"), QStringLiteral("long 1"), QStringLiteral("now 0")}));
    }

    // A period is counted by stretches of local ids that neither overlap nor
    // leave gaps, from where its payments begin once that is known; counts
    // wait for those asked before; one whose receiver went is dropped.
    void periodCounterStretches()
    {
        // Local ids 11..130; period 2 holds 41..130 (every third not sent).
        QList<int> periodOf;
        for (int id = 11; id <= 130; ++id)
            periodOf.append(id <= 40 ? 1 : 2);
        QList<QPair<qint64, qint64>> stretches;
        PeriodCounter counter(
            [&](int period, qint64 from, qint64 to, PaymentCounts* counts, qint64* firstId) {
                stretches.append({from, to});
                *firstId = 0;
                for (qint64 id = qMax<qint64>(from, 11); id <= qMin<qint64>(to, 130); ++id) {
                    if (periodOf.at(int(id - 11)) != period)
                        continue;
                    if (*firstId == 0)
                        *firstId = id;
                    counts->all += 1;
                    counts->fresh += id % 3 == 0 ? 1 : 0;
                }
                return true;
            },
            [](qint64* first, qint64* last) {
                *first = 11;
                *last = 130;
                return true;
            });
        counter.SetStretchIds(7);
        counter.SetTurnMs(0);
        QObject receiver;
        QList<PaymentCounts> done;
        counter.Count(2, &receiver, [&](const PaymentCounts& counts) { done.append(counts); });
        QVERIFY(counter.Busy());
        auto* goes = new QObject;
        counter.Count(2, goes, [&](const PaymentCounts&) { done.append(PaymentCounts()); });
        QCOMPARE(counter.Waiting(), 2);
        delete goes;
        QTRY_VERIFY_WITH_TIMEOUT(!counter.Busy(), 20000);
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.at(0).all, 90);
        QCOMPARE(done.at(0).fresh, 30);
        QCOMPARE(stretches.first().first, qint64(11));
        QCOMPARE(stretches.last().second, qint64(130));
        for (int i = 1; i < stretches.size(); ++i)
            QCOMPARE(stretches.at(i).first, stretches.at(i - 1).second + 1);

        // Counted again: from the period's first payment on.
        stretches.clear();
        counter.Count(2, &receiver, [&](const PaymentCounts& counts) { done.append(counts); });
        QTRY_VERIFY_WITH_TIMEOUT(!counter.Busy(), 20000);
        QCOMPARE(done.size(), 2);
        QCOMPARE(done.at(1).all, 90);
        QCOMPARE(stretches.first().first, qint64(41));
    }

    void permissionFlags_data()
    {
        QTest::addColumn<QStringList>("permissions");
        QTest::addColumn<QString>("object");
        QTest::addColumn<int>("flags");
        QTest::newRow("none at all") << QStringList() << QStringLiteral("Payments") << 0;
        QTest::newRow("full") << QStringList{QStringLiteral("Payments=3")} << QStringLiteral("Payments") << 3;
        QTest::newRow("read only") << QStringList{QStringLiteral("Settings=2")} << QStringLiteral("Settings") << 2;
        QTest::newRow("other object") << QStringList{QStringLiteral("Settings=3")} << QStringLiteral("Payments") << 0;
        QTest::newRow("case matters") << QStringList{QStringLiteral("payments=3")} << QStringLiteral("Payments") << 0;
        QTest::newRow("first of two decides")
            << QStringList{QStringLiteral("Payments=0"), QStringLiteral("Payments=3")} << QStringLiteral("Payments")
            << 0;
        QTest::newRow("first of two decides, other way")
            << QStringList{QStringLiteral("Balance=2"), QStringLiteral("Payments=3"), QStringLiteral("Payments=0")}
            << QStringLiteral("Payments") << 3;
    }
    void permissionFlags()
    {
        QFETCH(QStringList, permissions);
        QFETCH(QString, object);
        QFETCH(int, flags);
        QList<Permission> list;
        for (const QString& entry : permissions) {
            const QStringList parts = entry.split(QLatin1Char('='));
            list.append(Permission(0, 1, parts.value(0), parts.value(1).toInt()));
        }
        QCOMPARE(Permissions::FlagsFor(list, object), flags);
    }

    void removeMissingFolder()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("missing"));
        QVERIFY(RemoveDirectoryTree(missing));
        QVERIFY(!QFileInfo::exists(missing));
        // A file is not a folder: left alone.
        QVERIFY(WriteFile(dir.filePath(QStringLiteral("plain"))));
        QVERIFY(!RemoveDirectoryTree(dir.filePath(QStringLiteral("plain"))));
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("plain"))));
    }

    void removeTreeWithHiddenEntries()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral(".tavo5"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/images/providers")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/.hidden/deeper")));
        QVERIFY(WriteFile(root + QStringLiteral("/firstrun")));
        QVERIFY(WriteFile(root + QStringLiteral("/.secret")));
        QVERIFY(WriteFile(root + QStringLiteral("/images/providers/7.png")));
        QVERIFY(WriteFile(root + QStringLiteral("/.hidden/deeper/.x")));
        QVERIFY(RemoveDirectoryTree(root));
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(QFileInfo::exists(dir.path()));
    }

    void removeNeverFollowsLinksOut()
    {
        QTemporaryDir dir;
        const QString outside = dir.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/inner")));
        QVERIFY(WriteFile(outside + QStringLiteral("/precious.txt"), "keep me"));
        QVERIFY(WriteFile(outside + QStringLiteral("/inner/also.txt"), "keep me too"));
        const QString lonely = dir.filePath(QStringLiteral("lonely.txt"));
        QVERIFY(WriteFile(lonely, "keep"));

        const QString root = dir.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/images")));
        QVERIFY(WriteFile(root + QStringLiteral("/config.xml")));
        // Links to a folder and to a file outside, one of them hidden, one
        // inside a sub-folder, and a dangling one.
        QVERIFY(QFile::link(outside, root + QStringLiteral("/linked")));
        QVERIFY(QFile::link(outside, root + QStringLiteral("/images/.also-linked")));
        QVERIFY(QFile::link(lonely, root + QStringLiteral("/file-link")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), root + QStringLiteral("/dangling")));

        QVERIFY(RemoveDirectoryTree(root));
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(QFileInfo(outside + QStringLiteral("/precious.txt")).isFile());
        QVERIFY(QFileInfo(outside + QStringLiteral("/inner/also.txt")).isFile());
        QVERIFY(QFileInfo(lonely).isFile());

        // A folder named by a link: the link goes, what it points to stays.
        const QString linkedRoot = dir.filePath(QStringLiteral("keys"));
        QVERIFY(QFile::link(outside, linkedRoot));
        QVERIFY(RemoveDirectoryTree(linkedRoot));
        QVERIFY(!QFileInfo(linkedRoot).isSymLink());
        QVERIFY(QFileInfo(outside + QStringLiteral("/precious.txt")).isFile());
        QVERIFY(QFileInfo(outside + QStringLiteral("/inner/also.txt")).isFile());
    }

    void removeStopsAtFileThatStays()
    {
        if (::geteuid() == 0)
            QSKIP("running as root: no file can be made undeletable by permissions");
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/locked")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/after")));
        QVERIFY(WriteFile(root + QStringLiteral("/locked/a")));
        QVERIFY(WriteFile(root + QStringLiteral("/locked/b")));
        QVERIFY(WriteFile(root + QStringLiteral("/zz")));
        // Files of a folder without write permission cannot be deleted.
        QFile::setPermissions(root + QStringLiteral("/locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QVERIFY(!RemoveDirectoryTree(root));
        QFile::setPermissions(root + QStringLiteral("/locked"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/locked/a")));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/locked/b")));
        // The walk of the parent goes on past the folder that stayed.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/after")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/zz")));
    }

    void envelopePost()
    {
        SignedRequest prepared;
        prepared.point = QStringLiteral("4242");
        prepared.sign = QStringLiteral("U0lHTg==");
        prepared.code = QStringLiteral("S09E");
        prepared.body = QByteArray(40, 'b');
        prepared.bodyLength = 40;
        const QNetworkRequest request =
            RequestsManager::BuildEnvelopeRequest(QUrl(QStringLiteral("http://127.0.0.1:888/fcgixmld")), prepared);
        QCOMPARE(request.url(), QUrl(QStringLiteral("http://127.0.0.1:888/fcgixmld")));
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toByteArray(), QByteArrayLiteral("corvane/xml"));
        QCOMPARE(request.rawHeader("Accept-Encoding"), QByteArrayLiteral("gzip"));
        QCOMPARE(request.rawHeader("Content-Encoding"), QByteArrayLiteral("gzip"));
        QCOMPARE(request.rawHeader("Corv-Point"), QByteArrayLiteral("4242"));
        QCOMPARE(request.rawHeader("Corv-Sign"), QByteArrayLiteral("U0lHTg=="));
        QCOMPARE(request.rawHeader("Corv-Kod"), QByteArrayLiteral("S09E"));
        QCOMPARE(request.header(QNetworkRequest::ContentLengthHeader).toInt(), 40);
        QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                 int(QNetworkRequest::ManualRedirectPolicy));
        QVERIFY(request.transferTimeout() > 0);
    }

    void preparedRequestUsable_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<QString>("sign");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("usable");
        QTest::newRow("complete") << "1" << "s" << "c" << QByteArray("b") << true;
        QTest::newRow("no point") << "" << "s" << "c" << QByteArray("b") << false;
        QTest::newRow("no signature") << "1" << "" << "c" << QByteArray("b") << false;
        QTest::newRow("no code") << "1" << "s" << "" << QByteArray("b") << false;
        QTest::newRow("no body") << "1" << "s" << "c" << QByteArray() << false;
    }
    void preparedRequestUsable()
    {
        QFETCH(QString, point);
        QFETCH(QString, sign);
        QFETCH(QString, code);
        QFETCH(QByteArray, body);
        QFETCH(bool, usable);
        SignedRequest prepared;
        prepared.point = point;
        prepared.sign = sign;
        prepared.code = code;
        prepared.body = body;
        prepared.bodyLength = int(body.size());
        QCOMPARE(RequestsManager::IsUsable(prepared), usable);
    }

    void messageTitles()
    {
        QCOMPARE(OperatorDialogs::TitleForLevel(0), QStringLiteral("Сообщение"));
        QCOMPARE(OperatorDialogs::TitleForLevel(1), QStringLiteral("Предупреждение"));
        QCOMPARE(OperatorDialogs::TitleForLevel(2), QStringLiteral("Ошибка приложения"));
    }

    // The dialogs service shows every text as plain text, whatever it holds:
    // a server's comment or a field caption of "<h1>...<img ...>" is shown
    // as those characters, never rendered.
    void dialogsShowPlainText_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("icon");
        QTest::newRow("Notify") << "Notify" << int(QMessageBox::Information);
        QTest::newRow("NotifyTitled") << "NotifyTitled" << int(QMessageBox::Critical);
        QTest::newRow("Ask") << "Ask" << int(QMessageBox::Question);
        QTest::newRow("AskInformation") << "AskInformation" << int(QMessageBox::Information);
        QTest::newRow("AskExplicitly") << "AskExplicitly" << int(QMessageBox::Question);
        QTest::newRow("Exec of a window's box") << "Exec" << int(QMessageBox::Information);
    }
    void dialogsShowPlainText()
    {
        QFETCH(QString, call);
        QFETCH(int, icon);
        const QString rich = QStringLiteral("<h1>Счет</h1><img src=\"file:///etc/hostname\"> & <b>все</b>");
        OperatorDialogs dialogs;
        int format = -1;
        int shownIcon = -1;
        QString shownText;
        bool seen = false;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || seen)
                return;
            seen = true;
            format = int(box->textFormat());
            shownIcon = int(box->icon());
            shownText = box->text();
            box->done(QDialog::Rejected);
        });
        probe.start(10);
        if (call == QLatin1String("Notify")) {
            dialogs.Notify(0, rich);
        } else if (call == QLatin1String("NotifyTitled")) {
            dialogs.NotifyTitled(2, QStringLiteral("Ошибка"), rich);
        } else if (call == QLatin1String("Ask")) {
            QVERIFY(!dialogs.Ask(QStringLiteral("Вопрос"), rich, OperatorDialogs::Default::No));
        } else if (call == QLatin1String("AskInformation")) {
            QVERIFY(!dialogs.AskInformation(QStringLiteral("Вопрос"), rich, OperatorDialogs::Default::No));
        } else if (call == QLatin1String("AskExplicitly")) {
            QCOMPARE(int(dialogs.AskExplicitly(QStringLiteral("Вопрос"), rich, OperatorDialogs::Default::No)),
                     int(OperatorDialogs::Answer::Dismissed));
        } else {
            QMessageBox box(QMessageBox::Information, QStringLiteral("Сообщение"), rich);
            dialogs.Exec(&box);
        }
        probe.stop();
        QVERIFY(seen);
        QCOMPARE(format, int(Qt::PlainText));
        QCOMPARE(shownIcon, icon);
        QCOMPARE(shownText, rich);
    }

    // Twenty replies of one server failure within two seconds, each reaching
    // the operator while the first box is still open (from its own event
    // loop, as network replies do): one box, counting the repeats; the
    // later calls return at once. Once closed, the next one opens anew.
    // A burst of server errors of mixed codes, each reaching the operator
    // while the first box is open: one box for the burst, each text with
    // the number of times it came; the later calls return at once. A notice
    // of another title opens a box of its own.
    void mixedBurstIsOneBox()
    {
        OperatorDialogs dialogs;
        const QString title = QStringLiteral("ERROR");
        const QStringList burst{QStringLiteral("Server fault error"), QStringLiteral("Точка заблокирована"),
                                QStringLiteral("Server fault error"), QStringLiteral("Unknown server error (Corv-Error: 777)"),
                                QStringLiteral("Server fault error"), QStringLiteral("Точка заблокирована")};
        int arrived = 1;
        int returned = 0;
        int mostBoxes = 0;
        QString shown;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&]() {
            if (arrived < burst.size()) {
                dialogs.NotifyGathered(2, title, burst.at(arrived++));
                ++returned;
                return;
            }
            timer.stop();
            mostBoxes = CloseFirstOpenBox(&shown);
        });
        timer.start(50);
        dialogs.NotifyGathered(2, title, burst.first());
        QCOMPARE(returned, int(burst.size()) - 1);
        QCOMPARE(mostBoxes, 1);
        QCOMPARE(shown, QStringLiteral("Server fault error — 3 раза\nТочка заблокирована — 2 раза\n"
                                       "Unknown server error (Corv-Error: 777) — 1 раз"));
        // One code only reads as the repeated notice does.
        QCOMPARE(OperatorDialogs::GatheredText({qMakePair(QStringLiteral("Точка заблокирована"), 21)}),
                 QStringLiteral("Точка заблокирована\n\n(повторилось 20 раз)"));
    }

    void repeatedNoticeCountedInItsOpenBox()
    {
        OperatorDialogs dialogs;
        const QString title = QStringLiteral("ERROR");
        const QString text = QStringLiteral("Точка заблокирована");
        int arrived = 1;
        int returned = 0;
        int mostBoxes = 0;
        QString shown;
        QTimer burst;
        connect(&burst, &QTimer::timeout, [&]() {
            if (arrived < 20) {
                ++arrived;
                dialogs.NotifyTitled(2, title, text);
                ++returned;
                return;
            }
            burst.stop();
            mostBoxes = CloseFirstOpenBox(&shown);
        });
        burst.start(100);
        dialogs.NotifyTitled(2, title, text);
        QCOMPARE(arrived, 20);
        QCOMPARE(returned, 19);
        QCOMPARE(mostBoxes, 1);
        QCOMPARE(shown, text + QStringLiteral("\n\n(повторилось 19 раз)"));

        // Closed: the same failure is a new notice, without the old count.
        QCOMPARE(ShownAndClosed([&] { dialogs.NotifyTitled(2, title, text); }), text);
    }

    // A notice that told the operator to wait is withdrawn when the answer
    // comes, from the notice's own event loop: its box leaves the screen and
    // the answer's box is the only one shown; the call that showed it returns
    // once the answer's box is closed.
    void withdrawnNoticeLeavesTheScreen()
    {
        OperatorDialogs dialogs;
        const QString wait = QStringLiteral("Платеж уже проводится, дождитесь ответа сервера");
        const QString answer = QStringLiteral("Платеж успешно принят");
        QStringList visibleUnderAnswer;
        // The answer arrives while the waiting box is open...
        QTimer arrival;
        arrival.setSingleShot(true);
        connect(&arrival, &QTimer::timeout, [&]() {
            dialogs.Withdraw(wait);
            dialogs.Notify(0, answer);
        });
        // ...and the operator looks at the screen, then closes the answer.
        QTimer look;
        connect(&look, &QTimer::timeout, [&]() {
            auto* active = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!active || active->text() != answer)
                return;
            look.stop();
            for (const QMessageBox* box : OpenBoxes())
                visibleUnderAnswer << box->text();
            active->done(QDialog::Accepted);
        });
        arrival.start(50);
        look.start(20);
        dialogs.Notify(1, wait);
        QVERIFY(!look.isActive());
        QCOMPARE(visibleUnderAnswer, QStringList{answer});

        // Withdrawn, the same text is a new notice; withdrawing one not shown
        // does nothing.
        dialogs.Withdraw(answer);
        QCOMPARE(ShownAndClosed([&] { dialogs.Notify(1, wait); }), wait);
    }

    void repeatedText_data()
    {
        QTest::addColumn<int>("repeats");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("none") << 0 << QString();
        QTest::newRow("1") << 1 << QStringLiteral("\n\n(повторилось 1 раз)");
        QTest::newRow("3") << 3 << QStringLiteral("\n\n(повторилось 3 раза)");
        QTest::newRow("12") << 12 << QStringLiteral("\n\n(повторилось 12 раз)");
        QTest::newRow("22") << 22 << QStringLiteral("\n\n(повторилось 22 раза)");
        QTest::newRow("615") << 615 << QStringLiteral("\n\n(повторилось 615 раз)");
    }
    void repeatedText()
    {
        QFETCH(int, repeats);
        QFETCH(QString, suffix);
        QCOMPARE(OperatorDialogs::RepeatedText(QStringLiteral("Сбой"), repeats), QStringLiteral("Сбой") + suffix);
    }

    // The real box of a question whose "Да" cannot be undone: "Нет" is its
    // default and escape button, so Enter (and Escape) answer "Нет"; a plain
    // question keeps "Да" as its default.
    // Every form of question, on the real box offscreen: one Enter (or
    // keypad Enter) answers what the question names as its default, and
    // Escape says no (an explicit-only question: nothing). A message box a
    // window hands to Exec without naming a default takes "Нет" for Enter.
    void questionsAnswerTheirDefaultToEnter_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("defaultText");
        QTest::addColumn<int>("expected");
        using Answer = OperatorDialogs::Answer;
        const int enter = Qt::Key_Return;
        QTest::newRow("AskDefaultNo, Enter") << "AskDefaultNo" << enter << "Нет" << int(Answer::No);
        QTest::newRow("AskDefaultNo, keypad Enter") << "AskDefaultNo" << int(Qt::Key_Enter) << "Нет" << int(Answer::No);
        QTest::newRow("AskDefaultNo, Escape") << "AskDefaultNo" << int(Qt::Key_Escape) << "Нет" << int(Answer::No);
        QTest::newRow("Ask, default no") << "Ask no" << enter << "Нет" << int(Answer::No);
        QTest::newRow("Ask, default yes") << "Ask yes" << enter << "Да" << int(Answer::Yes);
        QTest::newRow("AskInformation, default no") << "AskInformation no" << enter << "Нет" << int(Answer::No);
        QTest::newRow("AskExplicitly, default no") << "AskExplicitly no" << enter << "Нет" << int(Answer::No);
        QTest::newRow("AskExplicitly, Escape") << "AskExplicitly no" << int(Qt::Key_Escape) << "Нет"
                                               << int(Answer::Dismissed);
        QTest::newRow("AskExplicitly, no default") << "AskExplicitly none" << enter << "" << int(Answer::Dismissed);
        QTest::newRow("own buttons, default no") << "Отмена|ОК" << enter << "Отмена" << int(Answer::No);
        QTest::newRow("Exec of a box without a default") << "Exec" << enter << "Нет" << int(Answer::No);
    }
    void questionsAnswerTheirDefaultToEnter()
    {
        QFETCH(QString, form);
        QFETCH(int, key);
        QFETCH(QString, defaultText);
        QFETCH(int, expected);
        using Default = OperatorDialogs::Default;
        OperatorDialogs dialogs;
        QString shownDefault;
        bool seen = false;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || seen)
                return;
            seen = true;
            shownDefault = box->defaultButton() ? box->defaultButton()->text() : QString();
            // Where the keyboard is, as a real key press goes.
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : box;
            QTest::keyClick(target, Qt::Key(key));
            // A key that answered nothing must not leave the test waiting.
            QTimer::singleShot(2000, box, [box]() { box->done(QDialog::Rejected); });
        });
        probe.start(10);
        const QString title = QStringLiteral("Вопрос");
        const QString text = QStringLiteral("Продолжить?");
        int answer = -2;
        if (form == QLatin1String("AskDefaultNo")) {
            answer = dialogs.AskDefaultNo(title, text) ? 1 : 0;
        } else if (form == QLatin1String("Ask no")) {
            answer = dialogs.Ask(title, text, Default::No) ? 1 : 0;
        } else if (form == QLatin1String("Ask yes")) {
            answer = dialogs.Ask(title, text, Default::Yes) ? 1 : 0;
        } else if (form == QLatin1String("AskInformation no")) {
            answer = dialogs.AskInformation(title, text, Default::No) ? 1 : 0;
        } else if (form == QLatin1String("AskExplicitly no")) {
            answer = int(dialogs.AskExplicitly(title, text, Default::No));
        } else if (form == QLatin1String("AskExplicitly none")) {
            answer = int(dialogs.AskExplicitly(title, text, Default::None));
        } else if (form == QLatin1String("Exec")) {
            QMessageBox box(QMessageBox::Question, title, text);
            box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
            box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
            QVERIFY(OperatorDialogs::HasImplicitDefault(box));
            dialogs.Exec(&box);
            answer = box.clickedButton() && box.clickedButton()->text() == QLatin1String("Да") ? 1 : 0;
        } else {
            OperatorDialogs::Question question(title, text, Default::No);
            question.noText = form.section(QLatin1Char('|'), 0, 0);
            question.yesText = form.section(QLatin1Char('|'), 1, 1);
            answer = int(dialogs.AskQuestion(question));
        }
        probe.stop();
        QVERIFY(seen);
        QCOMPARE(shownDefault, defaultText);
        QCOMPARE(answer, expected);
    }

    // Qt's own dialogs speak Russian once the distribution's translations
    // are loaded, as the program loads them at start; a file chooser opens
    // in the documents folder, then where the last file was chosen.
    void qtDialogsInRussian()
    {
        QTranslator* translator = OperatorDialogs::InstallQtTranslations();
        QVERIFY2(translator, "qtbase_ru.qm is missing: install qt6-translations-l10n (scripts/deps.sh)");
        struct Remove
        {
            QTranslator* translator;
            ~Remove()
            {
                QCoreApplication::removeTranslator(translator);
                delete translator;
            }
        } remove{translator};

        // The buttons of whatever modal dialog comes up; `finish` ends it.
        QStringList buttons;
        QString folder;
        std::function<void(QDialog*)> finish;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !buttons.isEmpty())
                return;
            for (QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->isVisible())
                    buttons << button->text().remove(QLatin1Char('&'));
            if (auto* files = qobject_cast<QFileDialog*>(dialog))
                folder = files->directory().absolutePath();
            finish(dialog);
        });
        probe.start(10);
        auto reject = [](QDialog* dialog) { dialog->reject(); };

        OperatorDialogs dialogs;
        QPrinter printer;
        finish = reject;
        QVERIFY(!dialogs.ChoosePrinter(&printer, nullptr));
        QVERIFY2(buttons.contains(QStringLiteral("Печать")) && buttons.contains(QStringLiteral("Отмена")),
                 qPrintable(buttons.join(QLatin1Char(','))));

        buttons.clear();
        QVERIFY(dialogs.GetSaveFileName(nullptr, QString(), QString(), QStringLiteral("CSV (*.csv)")).isEmpty());
        QVERIFY2(buttons.contains(QStringLiteral("Сохранить")) && buttons.contains(QStringLiteral("Отмена")),
                 qPrintable(buttons.join(QLatin1Char(','))));
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QCOMPARE(folder, QFileInfo(documents).isDir() ? QDir(documents).absolutePath() : QDir::homePath());
        QVERIFY(folder != QDir::currentPath() || folder == QDir::homePath());

        // A file chosen in another folder: the next chooser opens there.
        QTemporaryDir other;
        QVERIFY(other.isValid());
        const QString file = other.filePath(QStringLiteral("day.csv"));
        buttons.clear();
        finish = [&](QDialog* dialog) {
            auto* files = qobject_cast<QFileDialog*>(dialog);
            files->selectFile(file);
            QMetaObject::invokeMethod(files, "accept");
        };
        QCOMPARE(dialogs.GetSaveFileName(nullptr, QString(), QString(), QStringLiteral("CSV (*.csv)")), file);
        buttons.clear();
        finish = reject;
        QVERIFY(dialogs.GetOpenFileName(nullptr, QString(), QString(), QStringLiteral("CSV (*.csv)")).isEmpty());
        QCOMPARE(folder, QDir(other.path()).absolutePath());
        QVERIFY2(buttons.contains(QStringLiteral("Открыть")), qPrintable(buttons.join(QLatin1Char(','))));
        probe.stop();

        // The chooser's dates are Russian whatever the machine's language
        // (Qt writes "16 Dec 2026" under the C locale): a file changed in
        // December reads "дек".
        QFile day(file);
        QVERIFY(day.open(QIODevice::WriteOnly));
        day.write("1");
        QVERIFY(day.flush());
        QVERIFY(day.setFileTime(QDateTime(QDate(2026, 12, 16), QTime(9, 30)), QFileDevice::FileModificationTime));
        day.close();
        const std::unique_ptr<QFileDialog> chooser(
            OperatorDialogs::BuildFileDialog(nullptr, false, QString(), other.path(), QStringLiteral("CSV (*.csv)")));
        QAbstractItemModel* listed = chooser->proxyModel();
        QVERIFY(listed);
        auto* files = qobject_cast<QFileSystemModel*>(chooser->proxyModel()->sourceModel());
        QVERIFY(files);
        QTRY_VERIFY(files->index(file).isValid() && !files->lastModified(files->index(file)).isNull());
        const QModelIndex date = chooser->proxyModel()->mapFromSource(files->index(file)).siblingAtColumn(3);
        QCOMPARE(listed->data(date).toString(), QStringLiteral("16 дек. 2026 09:30"));
    }

    void balanceText()
    {
        const QDateTime when(QDate(2024, 3, 9), QTime(7, 5));
        QCOMPARE(InfoWidget::BalanceText(1234.5, when),
                 QStringLiteral("Баланс агента: <1234.50> | Обновлен: <09.03.2024 07:05>"));
        QCOMPARE(InfoWidget::BalanceText(-1, when), QStringLiteral("Баланс агента: <-1.00> | Обновлен: <09.03.2024 07:05>"));
    }
};

int RunShellUnitTests(int argc, char** argv)
{
    ShellUnitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shellunits.moc"
