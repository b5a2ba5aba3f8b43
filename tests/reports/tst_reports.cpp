// The news and balance block and the encashment windows against the local
// test peer: the real core over a database of its own, a fake shell, the
// peer's payment server.
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeWidget>

#include "collectionnotice.h"
#include "encashmentdetailswidget.h"
#include "encashmentsummary.h"
#include "encashmentwidget.h"
#include "infowidget.h"
#include "keyboard.h"
#include "newsarticleview.h"
#include "paymentstation.h"
#include "requestsmanager.h"
#include "serverrequest.h"
#include "testclock.h"

using namespace roadtest;

namespace {

const int kProvider = 501;

QDateTime NowToSecond()
{
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
}

// Stores a payment created at `created` with its amounts in the open period,
// as the registration does; cancels it when asked. Its local id, or -1.
int Register(TavCore& core, double accepted, double accounted, int stateCode, int status, const QDateTime& created,
             bool cancel = false)
{
    // Abandoned payments (the cancelled ones) carry the server's transaction id.
    static int transaction = 7000;
    const int corvaneId = cancel ? ++transaction : 0;
    Payment payment(-1, corvaneId, kProvider, QString(), accepted, accounted, QStringLiteral("9031234567"),
                    stateCode, status, created, created, false);
    payment.Cost = 0;
    const int id = core.AddPaymentToEncashmentPeriod(payment);
    if (id < 0)
        return -1;
    if (cancel && !core.AbandonPayment(corvaneId))
        return -1;
    return id;
}

template <typename T>
QList<T*> Windows(QWidget* parent)
{
    return parent->findChildren<T*>();
}

} // namespace

class ReportsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(SharedPki(&error), qPrintable(error));
    }

    void newsListsTheNewest()
    {
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        const QDateTime base(QDate(2026, 3, 1), QTime(9, 0));
        for (int i = 1; i <= 60; ++i) {
            // Created in the order of their ids; the server's texts hold markup.
            QVERIFY(station.core->AddNewsArticle(NewsArticle(i, 1000 + i, base.addDays(i), false, false,
                                                             QStringLiteral("Новость %1 <b>&amp;</b>").arg(i),
                                                             QStringLiteral("Текст <script>x</script> %1").arg(i),
                                                             i == 60 ? 1 : 0, false)));
        }
        InfoWidget info(&station.shell);
        const QList<NewsArticle>& articles = info.Articles();
        QCOMPARE(articles.size(), 50);
        QCOMPARE(articles.first().ID, 60);
        QCOMPARE(articles.last().ID, 11);
        for (int i = 1; i < articles.size(); ++i)
            QVERIFY(articles.at(i - 1).Created > articles.at(i).Created);
        // The newest has a picture, named after its server id, at its head.
        QCOMPARE(articles.first().Body,
                 QStringLiteral("<img align=\"center\" src=\"%1/images/news/1060.png\"><br>")
                         .arg(station.shell.dataPath)
                     + QStringLiteral("Текст &lt;script&gt;x&lt;/script&gt; 60"));
        QCOMPARE(articles.at(1).Body, QStringLiteral("Текст &lt;script&gt;x&lt;/script&gt; 59"));
        // Titles are shown as the text they are.
        auto* view = info.findChild<QTextBrowser*>(QStringLiteral("newsView"));
        QVERIFY(view);
        QVERIFY(view->toPlainText().contains(QStringLiteral("Новость 60 <b>&amp;</b>")));
        QVERIFY(view->toPlainText().contains(QStringLiteral("30.04.2026")));   // the 60th day's date
        QVERIFY(!view->toPlainText().contains(QStringLiteral("Новость 10 ")));

        // A link opens the article in a view of its own, titled and centred.
        emit view->anchorClicked(QUrl(QStringLiteral("59")));
        const QList<NewsArticleView*> views = Windows<NewsArticleView>(&station.shell);
        QCOMPARE(views.size(), 1);
        QCOMPARE(views.first()->windowTitle(), QStringLiteral("Просмотр новости"));
        auto* body = views.first()->findChild<QTextEdit*>(QStringLiteral("articleBodyBox"));
        QVERIFY(body);
        QVERIFY(body->toPlainText().startsWith(QStringLiteral("Новость 59 <b>&amp;</b>")));
        QVERIFY(body->toPlainText().contains(QStringLiteral("Текст <script>x</script> 59")));
        // No number, or none listed: nothing, or an empty view.
        emit view->anchorClicked(QUrl(QStringLiteral("x")));
        QCOMPARE(Windows<NewsArticleView>(&station.shell).size(), 1);

        // A negative count lists them all.
        info.LoadContent(-1);
        QCOMPARE(info.Articles().size(), 60);
    }

    void balanceLabel()
    {
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        guitest::TestClock clock(QDateTime(QDate(2026, 5, 4), QTime(13, 7, 30)));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        QLabel label(QStringLiteral("Баланс агента: <...> | Обновлен: <...>"));
        station.shell.balanceLabel = &label;
        InfoWidget info(&station.shell);
        station.shell.infoBlock = &info;
        station.shell.waitBox.show();

        auto ask = [&] {
            queue.AddRequest(ServerRequest(QByteArrayLiteral("<corvane><balance/></corvane>"), &info,
                                           "1OnBalanceReceived()"));
            queue.OnRequestsProcessingNeeded();
        };
        station.server->SetBalance(150000, 2550);
        ask();
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), QStringLiteral("Баланс агента: <1525.50> | Обновлен: <04.05.2026 13:07>"),
                                  20000);
        QVERIFY(!station.shell.waitBox.isVisible());

        // An error code, a broken document, no answer: the last balance and
        // its time stay, and the failure is logged.
        // An hour on, without the queue's own timers firing meanwhile.
        clock.Set(clock.Now().addSecs(3600));
        station.peer.Enqueue("/fcgixmld", peer::Reply::Envelope(QStringLiteral("<corvane><balance error=\"300\"/></corvane>")));
        ask();
        QTRY_VERIFY2_WITH_TIMEOUT(station.LogText().contains(QStringLiteral("Balance reply could not be read")),
                                  qPrintable(station.LogText().right(2500)), 20000);
        station.peer.Enqueue("/fcgixmld", peer::Reply::Envelope(QStringLiteral("<corvane><balance error=\"100\"><val")));
        ask();
        QTRY_COMPARE_WITH_TIMEOUT(station.LogText().count(QStringLiteral("Balance reply could not be read")), 2, 20000);
        station.server->FailNextReplies(peer::Fault::Http500, 1);
        ask();
        QTRY_VERIFY_WITH_TIMEOUT(station.LogText().contains(QStringLiteral("Request balance to [127.0.0.1] failed: "
                                                                           "Internal Server Error")),
                                 20000);
        QVERIFY(!station.LogText().contains(QStringLiteral("Server returned empty response for balance request")));
        QCOMPARE(label.text(), QStringLiteral("Баланс агента: <1525.50> | Обновлен: <04.05.2026 13:07>"));

        // A negative balance is shown as it is.
        station.server->SetBalance(-50075, 0);
        ask();
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), QStringLiteral("Баланс агента: <-500.75> | Обновлен: <04.05.2026 14:07>"),
                                  20000);
        // Exactly minus one rouble is a balance like any other, not a failure.
        clock.Set(clock.Now().addSecs(60));
        station.server->SetBalance(-100, 0);
        ask();
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), QStringLiteral("Баланс агента: <-1.00> | Обновлен: <04.05.2026 14:08>"),
                                  20000);
        QCOMPARE(station.LogText().count(QStringLiteral("Balance reply could not be read")), 2);
        QCOMPARE(station.shell.dialogs.notices.size(), 0);
    }

    void summaryText_data()
    {
        QTest::addColumn<int>("stretchRows");
        QTest::newRow("a short period read within the click") << 0;
        // A payment or two a turn: the window says it counts, answers
        // between the stretches, and shows the same summary at the end.
        QTest::newRow("two payments a turn") << 2;
        QTest::newRow("one payment a turn") << 1;
    }

    void summaryText()
    {
        QFETCH(int, stretchRows);
        EncashmentSummary::SetStretchRows(stretchRows);
        const auto restore = qScopeGuard([]() { EncashmentSummary::SetStretchRows(0); });
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        QVERIFY(station.AddProvider(kProvider, QStringLiteral("Связь")));
        const QDateTime now = NowToSecond();
        TavCore& core = *station.core;
        // First payment 100 s ago opens the period; its start is that moment.
        QVERIFY(Register(core, 10000, 9800, 100, 0, now.addSecs(-100)) > 0);     // accepted
        QVERIFY(Register(core, 5050, 5000, -1, 0, now.addSecs(-90)) > 0);        // unsent
        QVERIFY(Register(core, 2000, 1990, 300, 0, now.addSecs(-80)) > 0);       // refused for now: erroneous
        QVERIFY(Register(core, 3000, 2950, -1, 201, now.addSecs(-70)) > 0);      // unsent and erroneous
        QVERIFY(Register(core, 1000, 980, 200, 201, now.addSecs(-60)) > 0);      // status 201: erroneous
        QVERIFY(Register(core, 777.9, 700.2, 100, 200, now.addSecs(-50), true) > 0);  // cancelled
        QVERIFY(Register(core, 100.5, 90.9, -1, 0, now.addSecs(-40), true) > 0);      // cancelled

        guitest::TestClock clock(now.addSecs(30));
        EncashmentWidget journal(&station.shell);
        journal.findChild<QPushButton*>(QStringLiteral("encashButton"))->click();
        const QList<EncashmentDetailsWidget*> summaries = Windows<EncashmentDetailsWidget>(&journal);
        QCOMPARE(summaries.size(), 1);
        EncashmentDetailsWidget* summary = summaries.first();
        QCOMPARE(summary->windowTitle(), QStringLiteral("Параметры инкассации"));
        QVERIFY(summary->isVisible());
        if (stretchRows > 0) {
            QCOMPARE(summary->findChild<QTextEdit*>(QStringLiteral("EncashmentDetailsView"))->toPlainText(),
                     EncashmentDetailsWidget::kCounting);
            QVERIFY(!summary->Counted());
            // The event loop turns while the payments are counted.
            int turns = 0;
            QTimer ticker;
            QObject::connect(&ticker, &QTimer::timeout, [&]() { ++turns; });
            ticker.start(0);
            QSignalSpy shown(summary, &EncashmentDetailsWidget::SummaryShown);
            QVERIFY(shown.wait(20000));
            QVERIFY(turns > 0);
        }
        QVERIFY(summary->Counted());
        const QString start = now.addSecs(-100).toString(QStringLiteral("dd.MM.yyyy hh:mm"));
        const QString end = now.addSecs(30).toString(QStringLiteral("dd.MM.yyyy hh:mm"));
        // Amount and profit as stored, cancelled payments included (21928.4
        // and 417.3 kopecks); returns 777+100; their commission (777-700)+(100-90).
        QCOMPARE(summary->findChild<QTextEdit*>(QStringLiteral("EncashmentDetailsView"))->toPlainText(),
                 QStringLiteral("Период инкассации: %1 - %2\n"
                                "Количество платежей за период: 5\n"
                                "Ошибочных платежей: 3\n"
                                "Неотправленых платежей: 2\n"
                                "Отмененных платежей: 2\n"
                                "Сумма инкассации: 219.28 руб.\n"
                                "Сумма возвратов: 8.77 руб.\n"
                                "Сумма комиссии отмененных платежей: 0.87 руб.\n"
                                "Доход: 4.17 руб.")
                     .arg(start, end));

        // Cancel only closes it.
        summary->findChild<QPushButton*>(QStringLiteral("cancelEncashmentButton"))->click();
        QVERIFY(!summary->isVisible());
        QCOMPARE(core.GetCurrentEncashmentPeriod().ID, 1);
        QVERIFY(station.server->Collections().isEmpty());
    }

    void summaryAnswersTheKeyboard()
    {
        // Escape is the ✗. Enter (either key) on the summary's text presses
        // nothing; on the ✓ it asks, "Нет" the default, naming the period and
        // its sum, so one Enter never closes a period. Only "Да" closes it.
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        QVERIFY(station.AddProvider(kProvider, QStringLiteral("Связь")));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        station.shell.SetPermissions({{QStringLiteral("Encashment"), 3}});
        guitest::EnterWalker walker;
        station.shell.dialogsService = &walker;
        const auto restore = qScopeGuard([&station]() { station.shell.dialogsService = &station.shell.dialogs; });
        TavCore& core = *station.core;
        QVERIFY(Register(core, 12345, 12000, 100, 0, NowToSecond().addSecs(-10)) > 0);
        const Encashment open = core.GetCurrentEncashmentPeriod();
        QVERIFY(open.ID > 0);
        EncashmentWidget journal(&station.shell);
        auto* encash = journal.findChild<QPushButton*>(QStringLiteral("encashButton"));
        // A window of its own as the main window's journal is; the summary
        // opens over it and takes the keyboard.
        journal.setWindowFlags(Qt::Window);
        journal.show();
        const auto summaryOpened = [&]() {
            encash->click();
            EncashmentDetailsWidget* summary = Windows<EncashmentDetailsWidget>(&journal).last();
            if (QTest::qWaitForWindowActive(summary))
                summary->findChild<QTextEdit*>(QStringLiteral("EncashmentDetailsView"))->setFocus();
            return summary;
        };

        EncashmentDetailsWidget* summary = summaryOpened();
        QCOMPARE(QApplication::activeWindow(), static_cast<QWidget*>(summary));
        QSignalSpy cancelled(summary, &EncashmentDetailsWidget::OnEncashmentCancelled);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!summary->isVisible());
        QCOMPARE(cancelled.count(), 1);

        summary = summaryOpened();
        QSignalSpy performed(summary, &EncashmentDetailsWidget::OnPerformEncashmentNeeded);
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
            QTest::keyClick(QApplication::focusWidget(), key);
        QVERIFY(summary->isVisible());
        QVERIFY(walker.walked.isEmpty());

        // Tab to the ✓, Enter: the question; its Enter says "Нет".
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* perform = summary->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"));
        QCOMPARE(QApplication::focusWidget(), perform);
        // The button the keyboard is on is seen: a wide amber frame around
        // it, none around the ✗ beside it.
        {
            auto* cancel = summary->findChild<QPushButton*>(QStringLiteral("cancelEncashmentButton"));
            qInfo("focus frame: %d amber pixels of %d", guitest::AmberPixels(perform),
                  perform->width() * perform->height());
            QVERIFY(guitest::Framed(perform));
            QCOMPARE(guitest::AmberPixels(cancel), 0);
        }
        walker.answer = false;
        QTest::keyClick(perform, Qt::Key_Return);
        QCOMPARE(walker.walked.size(), 1);
        const guitest::WalkedQuestion asked = walker.walked.first();
        QCOMPARE(asked.title, EncashmentDetailsWidget::kCloseTitle);
        QCOMPARE(asked.enter, OperatorDialogs::Answer::No);
        QVERIFY2(asked.text.contains(QStringLiteral("№ %1 с %2").arg(open.ID).arg(open.StartDate.toString(
                     QStringLiteral("dd.MM.yyyy hh:mm")))),
                 qPrintable(asked.text));
        QVERIFY2(asked.text.contains(QStringLiteral("сумма инкассации 123.45 руб.")), qPrintable(asked.text));
        QVERIFY(summary->isVisible());
        QCOMPARE(performed.count(), 0);
        QCOMPARE(core.GetCurrentEncashmentPeriod().ID, open.ID);
        QVERIFY(core.GetEncashments().isEmpty());

        // "Да" (a button chosen, not one Enter) closes it.
        walker.answer = true;
        QTest::keyClick(perform, Qt::Key_Return);
        QCOMPARE(performed.count(), 1);
        QVERIFY(!summary->isVisible());
        QCOMPARE(core.GetEncashments().size(), 1);
        QCOMPARE(core.GetCurrentEncashmentPeriod().ID, -1);
    }

    void collectionSentOnceAndKept()
    {
        guitest::TestClock clock(NowToSecond());
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        QVERIFY(station.AddProvider(kProvider, QStringLiteral("Связь")));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        station.shell.SetPermissions({{QStringLiteral("Encashment"), 3}});
        // "Да" to the question before each close.
        station.shell.dialogs.answer = true;
        const QDateTime now = NowToSecond();
        TavCore& core = *station.core;
        QVERIFY(Register(core, 10000, 9800, 100, 200, now.addSecs(-20)) > 0);
        QVERIFY(Register(core, 2500.7, 2400.2, 100, 200, now.addSecs(-10), true) > 0);

        EncashmentWidget journal(&station.shell);
        QCOMPARE(journal.View()->topLevelItemCount(), 0);
        auto* encash = journal.findChild<QPushButton*>(QStringLiteral("encashButton"));
        encash->click();
        encash->click();   // a second summary of the same period
        const QList<EncashmentDetailsWidget*> summaries = Windows<EncashmentDetailsWidget>(&journal);
        QCOMPARE(summaries.size(), 2);

        // The first server answer is lost: the notice is kept and goes again
        // once its wait is over.
        station.server->FailNextReplies(peer::Fault::Http500, 1);
        summaries.at(0)->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"))->click();
        QCOMPARE(station.shell.dialogs.Texts(), QStringList{EncashmentWidget::kClosed});
        const QList<Encashment> closed = core.GetEncashments();
        QCOMPARE(closed.size(), 1);
        const Encashment period = closed.first();
        const QString pending = CollectionNotice::PendingPath(station.shell.dataPath, period.ID);
        QVERIFY(QFileInfo::exists(pending));
        // The journal says which notice waits for the server.
        QCOMPARE(journal.PendingLabel()->text(), EncashmentWidget::PendingText({period.ID}));
        QTRY_VERIFY2_WITH_TIMEOUT(station.LogText().contains(QStringLiteral("Request collection to [127.0.0.1] failed: ")),
                                  qPrintable(station.LogText().right(3000)), 20000);
        QVERIFY(QFileInfo::exists(pending));
        QVERIFY(queue.PendingRequests().isEmpty());
        clock.Advance(CollectionNotice::kFirstRetrySeconds * 1000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(pending), 20000);
        QVERIFY(journal.PendingLabel()->isHidden());

        // Exactly what the server received: amount less returns, truncated.
        const QString expected = QStringLiteral("<corvane><collection><id>%1</id><begin>%2</begin><end>%3</end>"
                                                "<balance>10000</balance><nominals>0-0</nominals></collection>"
                                                "</corvane>")
                                     .arg(period.ID)
                                     .arg(period.StartDate.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                                          period.EndDate.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        QCOMPARE(station.server->Collections().size(), 2);   // the lost answer, then the one heard
        QCOMPARE(station.server->Collections().at(0), expected);
        QCOMPARE(station.server->Collections().at(1), expected);

        // The journal shows the net row.
        QCOMPARE(journal.View()->topLevelItemCount(), 1);
        QTreeWidgetItem* row = journal.View()->topLevelItem(0);
        QCOMPARE(row->text(0), QString::number(period.ID));
        // 10000 + 2500.7 less the truncated return 2500, and 200 + 100.5 less 100.
        QCOMPARE(row->text(3), QStringLiteral("100.01 руб."));
        QCOMPARE(row->text(4), QStringLiteral("2.00 руб."));

        // The second summary finds no open period: an error, nothing sent.
        station.shell.dialogs.Clear();
        summaries.at(1)->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"))->click();
        QCOMPARE(station.shell.dialogs.Texts(), QStringList{QStringLiteral("При инкассации платежной точки произошла ошибка")});
        QTest::qWait(200);
        QCOMPARE(station.server->Collections().size(), 2);
        QCOMPARE(journal.View()->topLevelItemCount(), 1);

        // Reopened, the journal shows the stored gross values.
        EncashmentWidget again(&station.shell);
        QCOMPARE(again.View()->topLevelItemCount(), 1);
        QCOMPARE(again.View()->topLevelItem(0)->text(3), QStringLiteral("125.01 руб."));
        // No open period: the warning, no summary.
        station.shell.dialogs.Clear();
        again.findChild<QPushButton*>(QStringLiteral("encashButton"))->click();
        QCOMPARE(station.shell.dialogs.Texts(), QStringList{QStringLiteral("Невозможно произвести инкассацию, период инкассации не открыт (с момента "
                                                     "прошлой инкассации не было проведено ни одного платежа)")});
        QCOMPARE(Windows<EncashmentDetailsWidget>(&again).size(), 0);
    }

    // A notice is delivered only by an answer whose "collection" carries
    // error 100. Every Corv-Error code, another error, an answer that cannot
    // be read and no answer at all keep it (its file stays, nothing is told
    // delivered); it goes again after its wait and is delivered once the
    // server takes it.
    void noticeKeptUntilTheServerTakesIt_data()
    {
        QTest::addColumn<int>("corvError");   // 0: the scripted reply below instead
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("logged");
        // No answer shows the notice taken but error 100; none refuses it:
        // each is told as what it is, and the notice waits to go again.
        const auto kept = [](const char* why) {
            return QStringLiteral("does not show it taken (%1): the notice stays queued").arg(QLatin1String(why));
        };
        for (int code : {200, 201, 202, 203, 204, 205, 206, 300, 301, 500, 999})
            QTest::addRow("Corv-Error %d", code)
                << code << QString() << 0
                << QStringLiteral("does not show it taken (the server answered error %1): the notice stays queued")
                       .arg(code);
        QTest::newRow("collection error 300") << 0 << "<corvane><collection error=\"300\"/></corvane>" << 0
                                              << kept("the code 300 does not say the notice was taken");
        QTest::newRow("collection without error") << 0 << "<corvane><collection/></corvane>" << 0
                                                  << kept("its result code is absent or not a number");
        QTest::newRow("collection error not a number") << 0 << "<corvane><collection error=\"1OO\"/></corvane>" << 0
                                                       << kept("its result code is absent or not a number");
        QTest::newRow("another element") << 0 << "<corvane><statistics error=\"100\"/></corvane>" << 0
                                         << kept("it carries no answer");
        QTest::newRow("not a document") << 0 << "accepted" << 0 << kept("the answer cannot be read");
        // A request that failed is told by the transport, in its one line.
        const QString failed = QStringLiteral("Request collection to [127.0.0.1] failed: ");
        QTest::newRow("HTTP 500") << 0 << QString() << int(peer::Fault::Http500) << failed;
        QTest::newRow("connection closed") << 0 << QString() << int(peer::Fault::CloseSocket) << failed;
    }
    void noticeKeptUntilTheServerTakesIt()
    {
        QFETCH(int, corvError);
        QFETCH(QString, document);
        QFETCH(int, fault);
        QFETCH(QString, logged);
        guitest::TestClock clock(NowToSecond());
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        if (corvError != 0)
            station.peer.Enqueue("/fcgixmld", peer::Reply::ServerError(corvError));
        else if (!document.isEmpty())
            station.peer.Enqueue("/fcgixmld", peer::Reply::Envelope(document));
        else
            station.server->FailNextReplies(peer::Faults(fault), 1);

        const QByteArray body = "<corvane><collection><id>9</id><begin>2026-01-01 10:00:00</begin>"
                                "<end>2026-01-02 10:00:00</end><balance>500</balance><nominals>0-0</nominals>"
                                "</collection></corvane>";
        QVERIFY(CollectionNotice::Send(9, body));
        const QString path = CollectionNotice::PendingPath(station.shell.dataPath, 9);
        QTRY_VERIFY2_WITH_TIMEOUT(station.LogText().contains(logged), qPrintable(station.LogText().right(3000)),
                                  20000);
        QCOMPARE(station.peer.ReceivedCount(), 1);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(!station.LogText().contains(QStringLiteral("delivered")));
        QCOMPARE(CollectionNotice::PendingPeriods(station.shell.dataPath), QList<int>{9});

        // Nothing goes before its wait is over; then the server takes it.
        clock.Advance(CollectionNotice::kFirstRetrySeconds * 1000 - 1000);
        QTest::qWait(100);
        QCOMPARE(station.peer.ReceivedCount(), 1);
        clock.Advance(1000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path), 20000);
        QCOMPARE(station.peer.ReceivedCount(), 2);
        // A reply lost on the wire was taken by the server, and the notice
        // went again: the server takes a period's notice by its id.
        QCOMPARE(station.server->Collections(),
                 QStringList(fault != 0 ? 2 : 1, QString::fromUtf8(body)));
        QVERIFY(station.LogText().contains(QStringLiteral("Collection notice of period 9 delivered")));
        QVERIFY(CollectionNotice::PendingPeriods(station.shell.dataPath).isEmpty());
        QTest::qWait(100);
        QCOMPARE(station.peer.ReceivedCount(), 2);
    }

    // What each answer says, read without a network; and the wait between
    // posts doubles up to an hour. Only error 100 shows the notice taken; no
    // code refuses it (the server gives none that says it was not taken):
    // every other answer is unknown, and the notice is sent again.
    void collectionOutcomes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("done");
        QTest::addColumn<int>("code");
        QTest::newRow("accepted") << "<corvane><collection error=\"100\"/></corvane>" << true << 100;
        QTest::newRow("accepted, spaced") << "<corvane v=\"1\">\n <collection error=\" 100 \"/></corvane>" << true
                                          << 100;
        QTest::newRow("Corv-Error") << "201" << false << 201;
        QTest::newRow("Corv-Error 100 as text") << "100" << false << 100;
        QTest::newRow("another code") << "<corvane><collection error=\"214\"/></corvane>" << false << 214;
        QTest::newRow("empty") << "" << false << -1;
        QTest::newRow("no collection") << "<corvane/>" << false << -1;
        QTest::newRow("nested deeper") << "<corvane><x><collection error=\"100\"/></x></corvane>" << false << -1;
        QTest::newRow("no error") << "<corvane><collection/></corvane>" << false << -1;
        QTest::newRow("signed code") << "<corvane><collection error=\"+100\"/></corvane>" << false << -1;
        QTest::newRow("broken") << "<corvane><collection error=\"100\">" << false << -1;
        QTest::newRow("word") << "OK" << false << -1;
    }
    void collectionOutcomes()
    {
        QFETCH(QString, text);
        QFETCH(bool, done);
        QFETCH(int, code);
        const ProcessingAnswer::Answer answer = CollectionNotice::ReadAnswer(text);
        QCOMPARE(answer.meaning, done ? ProcessingAnswer::Meaning::Done : ProcessingAnswer::Meaning::Unknown);
        QCOMPARE(answer.code, code);
        QCOMPARE(answer.why.isEmpty(), done);
        QCOMPARE(CollectionNotice::RetrySeconds(1), 30);
        QCOMPARE(CollectionNotice::RetrySeconds(2), 60);
        QCOMPARE(CollectionNotice::RetrySeconds(8), 3600);
        QCOMPARE(CollectionNotice::RetrySeconds(1000), 3600);
    }

    void closingNeedsTheWriteRight()
    {
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        QVERIFY(station.AddProvider(kProvider, QStringLiteral("Связь")));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        station.shell.SetPermissions({{QStringLiteral("Encashment"), 2}});
        QVERIFY(Register(*station.core, 10000, 9800, 100, 200, NowToSecond().addSecs(-5)) > 0);
        EncashmentWidget journal(&station.shell);
        journal.findChild<QPushButton*>(QStringLiteral("encashButton"))->click();
        // Reading the summary is allowed; closing is not.
        EncashmentDetailsWidget* summary = Windows<EncashmentDetailsWidget>(&journal).value(0);
        QVERIFY(summary);
        summary->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"))->click();
        QCOMPARE(station.shell.dialogs.Texts(), QStringList{QStringLiteral("У Вас отсутствуют права доступа к данной операции")});
        // Refused before anything is asked.
        QVERIFY(station.shell.dialogs.questions.isEmpty());
        QCOMPARE(station.core->GetCurrentEncashmentPeriod().ID, 1);
        QTest::qWait(200);
        QVERIFY(station.server->Collections().isEmpty());
    }

    void largePeriodSumsExactly()
    {
        // Over 167,772.16 roubles (2^24 kopecks) a single-precision sum
        // loses kopecks.
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        QVERIFY(station.AddProvider(kProvider, QStringLiteral("Связь")));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        station.shell.SetPermissions({{QStringLiteral("Encashment"), 3}});
        // "Да" to the question before each close.
        station.shell.dialogs.answer = true;
        const QDateTime now = NowToSecond();
        TavCore& core = *station.core;
        for (int i = 0; i < 3; ++i)
            QVERIFY(Register(core, 9999999, 9999000, 100, 200, now.addSecs(-30 + i)) > 0);
        QVERIFY(Register(core, 1, 0, 100, 200, now.addSecs(-20)) > 0);
        QVERIFY(Register(core, 3333333, 3333000, 100, 200, now.addSecs(-10), true) > 0);

        const EncashmentSummary summary = EncashmentSummary::Read(&core, core.GetCurrentEncashmentPeriod(),
                                                                  now.addSecs(30));
        QVERIFY(summary.Text().contains(QStringLiteral("Сумма инкассации: 333333.31 руб.\n")));
        QVERIFY(summary.Text().contains(QStringLiteral("Сумма возвратов: 33333.33 руб.\n")));
        QVERIFY(summary.Text().contains(QStringLiteral("Доход: 33.31 руб.")));
        QCOMPARE(summary.Balance(), qint64(29999998));

        EncashmentWidget journal(&station.shell);
        journal.findChild<QPushButton*>(QStringLiteral("encashButton"))->click();
        Windows<EncashmentDetailsWidget>(&journal)
            .value(0)
            ->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"))
            ->click();
        QTRY_COMPARE_WITH_TIMEOUT(station.server->Collections().size(), 1, 20000);
        QVERIFY(station.server->Collections().first().contains(QStringLiteral("<balance>29999998</balance>")));
        QCOMPARE(journal.View()->topLevelItem(0)->text(3), QStringLiteral("299999.98 руб."));
    }

    void pendingNoticeSentAfterRestart()
    {
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        RequestsManager queue(600000, 600000, 50);
        station.shell.requestQueue = &queue;
        // Left by a session that ended before the server answered.
        const QString path = CollectionNotice::PendingPath(station.shell.dataPath, 7);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QByteArray body = "<corvane><collection><id>7</id><begin>2026-01-01 10:00:00</begin>"
                                "<end>2026-01-02 10:00:00</end><balance>500</balance><nominals>0-0</nominals>"
                                "</collection></corvane>";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
        file.close();
        QCOMPARE(CollectionNotice::ResendPending(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path), 20000);
        QCOMPARE(station.server->Collections(), QStringList{QString::fromUtf8(body)});
        QCOMPARE(CollectionNotice::ResendPending(), 0);
    }
};

QTEST_MAIN(ReportsTest)
#include "tst_reports.moc"
