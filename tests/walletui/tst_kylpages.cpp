// The pages of the wallet cabinet: templates, accounts, operations and
// settings, against the wallet listener of the local test peer and our
// scanner library.

#include <QApplication>
#include <QCheckBox>
#include <QResizeEvent>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTest>

#include "halvaron.h"
#include "kylaccountswidget.h"
#include "kylmainwindow.h"
#include "kylmemostablewidget.h"
#include "kyloperationswidget.h"
#include "kylsettingswidget.h"
#include "kyltpindialog.h"
#include "walletbench.h"

using namespace wallettest;

namespace {

// Drives the wallet cabinet's four pages through one Bench, which holds the local peer, the wallet
// core, the shell's session, the dialog recorder and the scanner control. It checks the HTML each
// page renders, the request documents it sends and the notices it raises. Before each test, init
// opens the bench and seeds a signed-in session. Most tests follow one order: queue the peer's
// reply with Answer, AnswerText or AnswerWithFault; trigger the page; wait for the reply or the
// notice; then read Dialogs() texts and levels. EnrolmentRouter passes the scanner's enrolment
// signals from the wallet core to the settings page.
const QString kLogin = QStringLiteral("9001234567");
// Sent in every auth block together with kLogin, so the expected request documents spell out both
// values.
const QString kSid = QStringLiteral("SID-77");
// Returned as the reply's lockdate and expected again at the end of the lock message, so the page
// must copy the date from the reply.
const QString kLock = QStringLiteral("2030-01-01 10:00:00");

// Looks a widget up by its object name. It returns null when no child has that name, and the tests
// dereference the result directly, so the names must match the pages' widgets.
template <typename T>
T* Child(QObject* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// Builds an Account from positional values. The money fields are whole hundredths: AccountsHtml
// shows 123456 as 1234.56 and -300 as -3.00.
Account MakeAccount(int id, const QString& bank, const QString& number, int available, int wait, int processing,
                    int day, int month)
{
    Account account;
    account.id = id;
    account.bank = bank;
    account.number = number;
    account.available = available;
    account.wait = wait;
    account.processing = processing;
    account.turnoverDay = day;
    account.turnoverMonth = month;
    return account;
}

// Builds an Operation. The incoming flag goes into the type field. ReportHtml then picks the
// amount from debit for incoming rows and from accepted for outgoing ones.
Operation MakeOperation(int id, bool incoming, const QString& created, const QString& checked, int account,
                        int debit, int accepted, int service, int state, const QString& paydata)
{
    Operation operation;
    operation.id = id;
    operation.type = incoming;
    operation.created = created;
    operation.checked = checked;
    operation.account = account;
    operation.debit = debit;
    operation.accepted = accepted;
    operation.service = service;
    operation.state = state;
    operation.paydata = paydata;
    return operation;
}

// Stands in for the cabinet's routing of enrolment events to the settings
// page, and records the hint after each prompt.
class EnrolmentRouter : public QObject
{
    Q_OBJECT

public:
    // Keeps the wallet core and the page as plain pointers and owns neither, so both must outlive
    // the router.
    EnrolmentRouter(IKylCore* wallet, KylSettingsWidget* page) : wallet(wallet), page(page) {}
    // Holds the label's text read after each prompt, so tests see the formatting the page adds
    // (bold tags, scans-left suffix) and not the raw hint.
    QStringList hints;

public slots:
    // The slot names here must match the signature strings passed to the wallet's Connect calls,
    // or those connections fail.
    void OnFirstFingerTouchRequested() { Hint(QStringLiteral("Приложите палец к сканеру"), false); }
    void OnAnotherFingerTouchRequested() { Hint(QStringLiteral("Приложите палец к сканеру еще раз"), false); }
    void OnRemoveFingerRequested() { Hint(QStringLiteral("Уберите палец со сканера"), true); }
    // Runs when the core reports a new frame. It reads the frame from the core's shared image
    // buffer.
    void OnFingerprintBitmapReceived()
    {
        // Wraps the core's buffer as a 320×480 image at one byte per pixel, with 320 bytes per
        // line, without copying it. QPixmap::fromImage makes the copy the page keeps, so the
        // buffer only has to stay valid during this call.
        QImage frame(wallet->GetImageBuffer(), 320, 480, 320, QImage::Format_Indexed8);
        page->SetFingerprintImage(QPixmap::fromImage(frame));
    }
    // Hands the enrolled template to the page, which then sends the change request, as it does
    // when tests call this directly.
    void OnEnrollTemplateReceived(QByteArray fingerTemplate) { page->OnEnrollTemplateReceived(fingerTemplate); }

private:
    // Only the remove-finger prompt counts down. A page that starts at 9 scans shows 8 after the
    // first removal and 7 after the second, as enrolmentCountsDown expects.
    void Hint(const QString& text, bool countDown)
    {
        page->SetHint(text);
        if (countDown)
            page->DecrementScansLeft();
        hints << Child<QLabel>(page, "fingerscanHintLabel")->text();
    }

    IKylCore* wallet;
    KylSettingsWidget* page;
};

} // namespace

// Each private slot is a QtTest function, and each _data slot fills the rows for the function of
// the same name. The suite owns one Bench for its whole run.
class KylPagesSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // templates
    void memosFillRowByRow();
    void columnsFollowTheWidth_data();
    void columnsFollowTheWidth();
    void sameColumnCountDoesNotRefill();
    void memoWithoutPictureClosesTheGap();
    void activationGivesTheMemoId();

    // accounts
    void accountsTable();
    void serverTextsShownAsText();
    void transfer_data();
    void transfer();

    // operations
    void operationsTable();
    void pageButtons_data();
    void pageButtons();
    void reportReplies_data();
    void reportReplies();

    // settings
    void resetPage();
    void applyChecks_data();
    void applyChecks();
    void resultCodes_data();
    void resultCodes();
    void failedReplies_data();
    void failedReplies();
    void financeCodeResent();
    void enrolmentCountsDown();
    void buttonsRefusedDuringEnrolment();

private:
    // Writes an 8×8 blue PNG where the templates page looks for provider pictures, at
    // images/providers/<id>.png.
    QString Picture(int provider);
    // Returns the notice texts recorded since the last Clear, oldest first.
    QStringList Texts() { return bench.Dialogs().Texts(); }
    // Runs an action that sends one request and waits until its reply has
    // been handled.
    void SendAndWait(const std::function<void()>& action);
    // Makes the shell's session look logged in, with one account. init calls it before every test.
    void SignedIn();

    // Shared by all tests. The peer starts once, while the wallet side is opened in init and
    // closed in cleanup around each test.
    Bench bench;
};

// Starts the local peer once for the whole suite. On failure QVERIFY2 prints the bench's error
// text.
void KylPagesSuite::initTestCase()
{
    QString error;
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
}

// Runs before each test. Open must succeed before the session can be seeded, and the providers
// directory must exist for Picture's save to succeed.
void KylPagesSuite::init()
{
    QString error;
    QVERIFY2(bench.Open(&error), qPrintable(error));
    // mkpath also succeeds when the directory is left over from an earlier test.
    QVERIFY(QDir().mkpath(bench.DataPath() + QStringLiteral("/images/providers")));
    SignedIn();
}

// Closing after every test keeps queued answers, sent documents and notices from leaking into the
// next one.
void KylPagesSuite::cleanup()
{
    bench.Close();
}

void KylPagesSuite::SignedIn()
{
    AuthResponse& session = bench.shell->walletSession;
    // Error 100 is the code every test treats as success.
    session.error = 100;
    session.login = kLogin;
    session.sid = kSid;
    session.password = QStringLiteral("old-password");
    // Account 500 with number 40810 is what AccountNumber(500) and the operations report resolve
    // it to. The password is checked later to stay "old-password" after every change attempt.
    session.accounts = {MakeAccount(500, QStringLiteral("Банк"), QStringLiteral("40810"), 0, 0, 0, 0, 0)};
}

QString KylPagesSuite::Picture(int provider)
{
    // The path follows the provider id, so memos whose provider has no file here get no picture.
    const QString path = bench.DataPath() + QStringLiteral("/images/providers/%1.png").arg(provider);
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // An empty path tells the caller the save failed; callers wrap this in QVERIFY(!…isEmpty()).
    if (!image.save(path))
        return QString();
    return path;
}

void KylPagesSuite::SendAndWait(const std::function<void()>& action)
{
    // Both counts are taken before the action, so a reply that arrives while the action is still
    // running is still counted.
    const int before = bench.wallet->repliesRead;
    const int sent = int(bench.wallet->documents.size());
    action();
    // Exactly one new document must have been sent. A failed check here returns from this helper
    // only; the test is marked failed but the caller carries on.
    QCOMPARE(int(bench.wallet->documents.size()), sent + 1);
    // Waits until the core has read one more reply than before, so the page has handled it by the
    // time this returns.
    QVERIFY(bench.WaitForReplies(before + 1));
}

// ---- templates --------------------------------------------------------------

void KylPagesSuite::memosFillRowByRow()
{
    // Seven memos with ids 100–106 and providers 40–46, each with a picture, so none is dropped.
    QList<Memo> memos;
    for (int i = 0; i < 7; ++i) {
        QVERIFY(!Picture(40 + i).isEmpty());
        memos << Memo(100 + i, 40 + i, QStringLiteral("pay%1").arg(i), QStringLiteral("memo %1").arg(i));
    }
    // A fresh page starts at three columns before it gets any resize.
    KylMemosTableWidget page(bench.DataPath());
    QCOMPARE(page.ColumnCount(), 3);
    page.LoadMemos(memos);
    MemosTableWidget* table = page.Table();
    QCOMPARE(table->columnCount(), 3);
    // Seven memos in three columns fill ceil(7/3) = 3 rows. Memo i sits at (i/3, i%3), so memo 6
    // is at (2,0) and the last two cells of row 2 stay empty.
    QCOMPARE(table->rowCount(), 3);
    for (int i = 0; i < 7; ++i) {
        auto* tile = dynamic_cast<MemosTableWidgetItem*>(table->item(i / 3, i % 3));
        QVERIFY(tile);
        QCOMPARE(tile->MemoId(), 100 + i);
        QCOMPARE(tile->Provider(), 40 + i);
    }
    QVERIFY(!table->item(2, 1));
    QVERIFY(!table->item(2, 2));
    // Fixed tile geometry: 150-pixel rows, 190-pixel columns and 128×77 icons, with no grid.
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 150);
    QCOMPARE(table->horizontalHeader()->defaultSectionSize(), 190);
    QCOMPARE(table->iconSize(), QSize(128, 77));
    QVERIFY(!table->showGrid());

    // An empty list leaves no rows.
    page.LoadMemos({});
    QCOMPARE(table->rowCount(), 0);
}

void KylPagesSuite::columnsFollowTheWidth_data()
{
    // Each row pairs a width with the column count it must give.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("100") << 100 << 1;
    QTest::newRow("570") << 570 << 3;
    QTest::newRow("760") << 760 << 4;
}

void KylPagesSuite::columnsFollowTheWidth()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    QList<Memo> memos;
    // Five memos, each with a picture. The resize must refill them from the session, not from a
    // LoadMemos list.
    for (int i = 0; i < 5; ++i) {
        QVERIFY(!Picture(60 + i).isEmpty());
        memos << Memo(i + 1, 60 + i, QString(), QString());
    }
    bench.shell->walletSession.memos = memos;
    KylMemosTableWidget page(bench.DataPath());
    // From another column count first, so the width asked for changes it.
    const int start = width == 100 ? 760 : 100;
    // Sending the event does not resize the widget itself, so the count can only come from the
    // event's new size.
    QResizeEvent first(QSize(start, 400), page.size());
    QApplication::sendEvent(&page, &first);
    QVERIFY(page.ColumnCount() != columns);
    QResizeEvent resized(QSize(width, 400), QSize(start, 400));
    QApplication::sendEvent(&page, &resized);
    QCOMPARE(page.ColumnCount(), columns);
    // Refilled from the session's templates.
    QCOMPARE(page.Table()->columnCount(), columns);
    // ceil(5/columns) rows: 5 for one column, 2 for three or four columns.
    QCOMPARE(page.Table()->rowCount(), (5 + columns - 1) / columns);
    // The fifth memo (index 4) must sit last. With 3 columns that is (1,1); with 4 it is (1,0).
    auto* last = dynamic_cast<MemosTableWidgetItem*>(page.Table()->item(4 / columns, 4 % columns));
    QVERIFY(last);
    QCOMPARE(last->MemoId(), 5);
}

void KylPagesSuite::sameColumnCountDoesNotRefill()
{
    QVERIFY(!Picture(70).isEmpty());
    bench.shell->walletSession.memos = {Memo(1, 70, QString(), QString())};
    KylMemosTableWidget page(bench.DataPath());
    // Shown and really resized here, so the page's own resize handling runs; WaitFor polls until
    // the new width has taken effect.
    page.show();
    page.resize(570, 400);
    QVERIFY(Bench::WaitFor([&] { return page.width() == 570 && page.ColumnCount() == 3; }));
    QCOMPARE(page.Table()->rowCount(), 1);

    // The session changes; a width that keeps three columns does not refill.
    bench.shell->walletSession.memos << Memo(2, 70, QString(), QString()) << Memo(3, 70, QString(), QString())
                                     << Memo(4, 70, QString(), QString());
    // 740 still gives three columns. With no refill, the three memos just added to the session
    // must not appear.
    page.resize(740, 400);
    QVERIFY(Bench::WaitFor([&] { return page.width() == 740; }));
    QCOMPARE(page.ColumnCount(), 3);
    QCOMPARE(page.Table()->rowCount(), 1);
    QVERIFY(!page.Table()->item(0, 1));

    // 760 gives four columns, which refills from the session: all four memos fit in one row and
    // cell (0,3) is filled.
    page.resize(760, 400);
    QVERIFY(Bench::WaitFor([&] { return page.ColumnCount() == 4; }));
    QCOMPARE(page.Table()->rowCount(), 1);
    QVERIFY(page.Table()->item(0, 3));
}

void KylPagesSuite::memoWithoutPictureClosesTheGap()
{
    QVERIFY(!Picture(81).isEmpty());
    QVERIFY(!Picture(83).isEmpty());
    // Provider 82 gets no picture, so its memo is left out of the table.
    KylMemosTableWidget page(bench.DataPath());
    page.LoadMemos({Memo(1, 81, QStringLiteral("9001234567\t100"), QStringLiteral("Маме")),
                    Memo(2, 82, QStringLiteral("x"), QStringLiteral("no picture")),
                    Memo(3, 83, QStringLiteral("a\tb\tc"), QStringLiteral("Папе"))});
    MemosTableWidget* table = page.Table();
    // The memo without a picture is dropped, not left as a hole: memo 3 moves up to (0,1), and
    // only two tiles fill the single row.
    QCOMPARE(table->rowCount(), 1);
    auto* first = dynamic_cast<MemosTableWidgetItem*>(table->item(0, 0));
    auto* second = dynamic_cast<MemosTableWidgetItem*>(table->item(0, 1));
    QVERIFY(first && second);
    QVERIFY(!table->item(0, 2));
    QCOMPARE(second->MemoId(), 3);
    // The comment, then the payment data with its tabs as spaces.
    QCOMPARE(first->text(), QStringLiteral("Маме\n9001234567 100"));
    QCOMPARE(second->text(), QStringLiteral("Папе\na b c"));
    QCOMPARE(first->textAlignment(), 36);  // centred, 32 = Qt::AlignTop
    // The tile records the picture file it was built from.
    QCOMPARE(first->IconPath(), bench.DataPath() + QStringLiteral("/images/providers/81.png"));
    QVERIFY(!first->icon().isNull());
}

void KylPagesSuite::activationGivesTheMemoId()
{
    QVERIFY(!Picture(90).isEmpty());
    KylMemosTableWidget page(bench.DataPath());
    // OnMemoSelected is a signal of the page; the spy records the memo id it carries.
    QSignalSpy selected(&page, &KylMemosTableWidget::OnMemoSelected);
    page.LoadMemos({Memo(31, 90, QString(), QString()), Memo(32, 90, QString(), QString())});
    // Cell (0,1) holds the second memo, id 32, so activation must report 32 rather than a cell
    // index.
    emit page.Table()->itemActivated(page.Table()->item(0, 1));
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().first().toInt(), 32);
    // Activating no item emits nothing; the count stays at one.
    emit page.Table()->itemActivated(nullptr);
    QCOMPARE(selected.size(), 1);
}

// ---- accounts ---------------------------------------------------------------

void KylPagesSuite::accountsTable()
{
    // Covers negative and large amounts: -5 shows as -0.05, -300 as -3.00, and 100000000 as
    // 1000000.00 with no digit grouping.
    const QList<Account> accounts = {
        MakeAccount(501, QStringLiteral("Банк"), QStringLiteral("40817810000000000001"), 123456, 150, 0, 2500, -300),
        MakeAccount(502, QStringLiteral("Другой"), QStringLiteral("40817810000000000002"), -5, 0, 99, 0, 100000000)};
    // The exact header row. Each account row follows with the transfer link in the fourth column;
    // its href is the account id and its text is an escaped "<<".
    const QString header = QStringLiteral(
        "<html><body><table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
        "<td>Номер счета</td><td>Кредитная организация</td><td>Доступно</td><td>Перевести</td><td>В ожидании</td>"
        "<td>В обработке</td><td>Оборот за день</td><td>Оборот за месяц</td></tr>");
    QCOMPARE(KylAccountsWidget::AccountsHtml(accounts),
             header
                 + QStringLiteral(
                     "<tr><td>40817810000000000001</td><td>Банк</td><td>1234.56</td><td align=\"center\">"
                     "<a href=\"501\">&lt;&lt;</a></td><td>1.50</td><td>0.00</td><td>25.00</td><td>-3.00</td></tr>"
                     "<tr><td>40817810000000000002</td><td>Другой</td><td>-0.05</td><td align=\"center\">"
                     "<a href=\"502\">&lt;&lt;</a></td><td>0.00</td><td>0.99</td><td>0.00</td><td>1000000.00</td></tr>"
                     "</table></body></html>"));
    // No accounts: the header row alone.
    QCOMPARE(KylAccountsWidget::AccountsHtml({}), header + QStringLiteral("</table></body></html>"));

    // ShowAccounts reads the session, so the accounts must be set before it runs.
    bench.shell->walletSession.accounts = accounts;
    KylAccountsWidget page;
    page.ShowAccounts();
    // The plain text of the view shows that the HTML was loaded into the account view, not only
    // built.
    const QString shown = Child<QTextBrowser>(&page, "accountsView")->toPlainText();
    QVERIFY(shown.contains(QStringLiteral("1234.56")));
    QVERIFY(shown.contains(QStringLiteral("-0.05")));
}

void KylPagesSuite::serverTextsShownAsText()
{
    // Bank name and account number hold markup and an ampersand, to check that server texts are
    // escaped.
    bench.shell->walletSession.accounts = {
        MakeAccount(1, QStringLiteral("<b>x</b>"), QStringLiteral("40&<i>"), 0, 0, 0, 0, 0)};
    KylAccountsWidget page;
    page.ShowAccounts();
    auto* view = Child<QTextBrowser>(&page, "accountsView");
    // Raw markup showing up in the plain text means it was escaped; unescaped, the tags would be
    // rendered and disappear.
    QVERIFY(view->toPlainText().contains(QStringLiteral("<b>x</b>")));
    QVERIFY(view->toPlainText().contains(QStringLiteral("40&<i>")));
    // Number first, then bank, with &, < and > escaped.
    QVERIFY(KylAccountsWidget::AccountsHtml(bench.shell->walletSession.accounts)
                .contains(QStringLiteral("<td>40&amp;&lt;i&gt;</td><td>&lt;b&gt;x&lt;/b&gt;</td>")));

    // The same on the operations page: times, payment data, account numbers
    // and service titles.
    Service service;
    // Registering service 42 with the core lets the operations page find the title that is being
    // checked for escaping.
    service.ServiceID = 42;
    service.Title = QStringLiteral("<i>Связь</i>");
    service.Group = 1;
    service.PaymentFields = QStringLiteral("");
    QVERIFY(bench.wallet->AddService(service));
    KylOperationsWidget operations;
    operations.ShowReport({MakeOperation(1, false, QStringLiteral("<b>t1</b>"), QStringLiteral("t&2"), 1, 0, 100,
                                         42, 100, QStringLiteral("<script>x</script>"))});
    const QString text = Child<QTextBrowser>(&operations, "operationsView")->toPlainText();
    // Each server-supplied field must come through as literal text. QVERIFY2 names the field that
    // failed.
    for (const char* raw : {"<b>t1</b>", "t&2", "<i>Связь</i>", "<script>x</script>"})
        QVERIFY2(text.contains(QString::fromUtf8(raw)), raw);
}

void KylPagesSuite::transfer_data()
{
    // The answer given to the confirmation question.
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("reply");  // "fault:close", "fault:empty", "fail", or the inner text and code
    // The result code the peer answers with; used only when the reply column holds the inner text.
    QTest::addColumn<int>("code");
    // Notice level expected, or -1 when no notice may appear.
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    // Whether SessionClosed must be emitted once.
    QTest::addColumn<bool>("closed");
    // The body of a successful transfer reply: account 501 with transferwait 2500.
    const QString moved = QStringLiteral("<account><id>501</id><transferwait>2500</transferwait></account>");
    // Answering no sends nothing and shows nothing.
    QTest::newRow("Нет sends nothing") << false << "" << 0 << -1 << "" << false;
    // 2500 hundredths are reported as 25.00 in a level 1 notice.
    QTest::newRow("moved 2500") << true << moved << 100 << 1 << "Переведенная сумма: 25.00" << false;
    // Code 730 closes the session through the signal and shows no notice.
    QTest::newRow("session taken over") << true << "" << 730 << -1 << "" << true;
    // Code 728 is a refusal, shown at level 0.
    QTest::newRow("refused") << true << "" << 728 << 0 << "Нет средств для перевода" << false;
    // Sent and unanswered, or answered unreadably: the transfer may have
    // been made, and it is told so (never as a plain failure).
    QTest::newRow("closed unanswered") << true << "fault:close" << 0 << 2 << KylAccountsWidget::kTransferMayBeMade
                                       << false;
    QTest::newRow("unreadable reply") << true << "fault:empty" << 0 << 2 << KylAccountsWidget::kTransferMayBeMade
                                      << false;
    // The core refuses to send, so nothing leaves; the user gets a plain error at level 2, unlike
    // the two fault rows.
    QTest::newRow("not sent") << true << "fail" << 0 << 2 << "Ошибка при переводе суммы в ожидании" << false;
}

void KylPagesSuite::transfer()
{
    QFETCH(bool, yes);
    QFETCH(QString, reply);
    QFETCH(int, code);
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(bool, closed);
    // One account, 501, with 2500 hundredths waiting, matching the link the test clicks.
    bench.shell->walletSession.accounts = {
        MakeAccount(501, QStringLiteral("Банк"), QStringLiteral("40817"), 100, 2500, 0, 0, 0)};
    KylAccountsWidget page;
    page.ShowAccounts();
    auto* view = Child<QTextBrowser>(&page, "accountsView");
    // Kept so the test can show that no outcome rewrites the table.
    const QString before = view->toHtml();
    QSignalSpy sessionClosed(&page, &KylAccountsWidget::SessionClosed);
    // The dialog recorder answers the confirmation with this value, so it must be set before the
    // click.
    bench.Dialogs().answer = yes;
    // The peer's reply is queued before the click. "fault:close" drops the connection after the
    // request, "fault:empty" sends a reply whose signature fails, and "fail" stops the core from
    // sending at all.
    if (reply == QLatin1String("fault:close"))
        bench.AnswerWithFault(QStringLiteral("transferwaittobalance"), peer::Fault::CloseSocket);
    else if (reply == QLatin1String("fault:empty"))
        bench.AnswerWithFault(QStringLiteral("transferwaittobalance"), peer::Fault::CorruptSignature);
    else if (reply == QLatin1String("fail"))
        bench.wallet->failRequests = true;
    else
        bench.Answer(QStringLiteral("transferwaittobalance"), code, reply);

    // Clicks the transfer link; its href is the account id.
    emit view->anchorClicked(QUrl(QStringLiteral("501")));
    // The question is asked once, whatever the answer.
    QCOMPARE(bench.Dialogs().questions,
             QStringList{KylAccountsWidget::kTransferTitle + QStringLiteral(": ") + KylAccountsWidget::kTransferQuestion});
    if (!yes || reply == QLatin1String("fail")) {
        // Both "no" and a refused send leave the core's document list empty.
        QVERIFY(bench.wallet->documents.isEmpty());
    } else {
        // The request carries only the auth block and the account id. The amount is not sent.
        QCOMPARE(bench.wallet->LastDocument(QStringLiteral("transferwaittobalance")),
                 QStringLiteral("<corvane><transferwaittobalance><auth><login>9001234567</login><sid>SID-77</sid>"
                                "</auth><account><id>501</id></account></transferwaittobalance></corvane>"));
        // A closed socket yields no reply for the core to count, so the test waits for the notice
        // instead. The corrupt-signature reply is still read, so WaitForReplies works for it.
        if (reply.startsWith(QLatin1String("fault:close")))
            QVERIFY(Bench::WaitFor([&] { return !Texts().isEmpty(); }));
        else
            QVERIFY(bench.WaitForReplies(1));
    }
    if (level < 0) {
        // No notice, as for "no" and for code 730.
        QVERIFY(Texts().isEmpty());
    } else {
        QCOMPARE(Texts(), QStringList{message});
        QCOMPARE(bench.Dialogs().notices.first().level, level);
    }
    QCOMPARE(sessionClosed.size(), closed ? 1 : 0);
    // Both faults are logged as an unknown outcome, matching the may-be-made notice.
    if (reply.startsWith(QLatin1String("fault:")))
        QVERIFY(bench.WalletLog().contains(
            QStringLiteral("No readable reply to the sent TransferWait request, its outcome is unknown")));
    // The table stays as it was until the next accounts request.
    QCOMPARE(view->toHtml(), before);
}

// ---- operations ---------------------------------------------------------------

void KylPagesSuite::operationsTable()
{
    Service incoming;
    // The incoming service id has its own title, which incoming rows show whatever service id they
    // carry.
    incoming.ServiceID = KylOperationsWidget::kIncomingService;
    incoming.Title = QStringLiteral("Пополнение кошелька");
    incoming.Group = 1;
    incoming.PaymentFields = QStringLiteral("");
    Service mobile;
    mobile.ServiceID = 42;
    mobile.Title = QStringLiteral("Связь <Мега>");
    mobile.Group = 1;
    mobile.PaymentFields = QStringLiteral("");
    QVERIFY(bench.wallet->AddService(incoming));
    QVERIFY(bench.wallet->AddService(mobile));
    // 7001 is incoming, so it shows only the created time, the "+7" form of the session login
    // instead of its payment data, the incoming title instead of service 42, and +100.50 from
    // debit. 7002 is outgoing: it shows both times, the unknown account 999 as a number, escaped
    // title and payment data with the tab kept, and -100.50 from accepted. 7003 has an
    // unregistered service 77 and state 500.
    const QList<Operation> operations = {
        MakeOperation(7001, true, QStringLiteral("2024-01-02 03:04:05"), QStringLiteral("ignored"), 500, 10050, 1, 42,
                      300, QStringLiteral("ignored")),
        MakeOperation(7002, false, QStringLiteral("2024-01-03 10:00:00"), QStringLiteral("2024-01-03 10:00:05"), 999, 0,
                      10050, 42, 100, QStringLiteral("9001234567\t<b>")),
        MakeOperation(7003, false, QStringLiteral("c"), QString(), 500, 0, 0, 77, 500, QString())};
    // The report adds an h2 title and line breaks around the table, unlike the accounts page.
    const QString header = QStringLiteral(
        "<html><body><h2>Список операций</h2><br/><table width=\"100%\" border=\"1\" cellpadding=\"2\" "
        "cellspacing=\"0\"><tr bgcolor=\"gray\"><td>№</td><td>ID</td><td>Дата (создан/проведен)</td><td>Счет</td>"
        "<td>Провайдер</td><td>Реквизиты</td><td>Сумма</td><td>Статус</td></tr>");
    // Rows are numbered from 1. An empty checked time still leaves "c /<br/>", and a zero accepted
    // amount shows as "-0.00".
    QCOMPARE(KylOperationsWidget::ReportHtml(operations),
             header
                 + QStringLiteral(
                     "<tr><td>1</td><td>7001</td><td>2024-01-02 03:04:05</td><td>40810</td><td>Пополнение кошелька</td>"
                     "<td>+79001234567</td><td>100.50</td><td>Проведен</td></tr>"
                     "<tr><td>2</td><td>7002</td><td>2024-01-03 10:00:00 /<br/>2024-01-03 10:00:05</td><td>999</td>"
                     "<td>Связь &lt;Мега&gt;</td><td>9001234567\t&lt;b&gt;</td><td>-100.50</td><td>Проведен</td></tr>"
                     "<tr><td>3</td><td>7003</td><td>c /<br/></td><td>40810</td><td></td><td></td><td>-0.00</td>"
                     "<td>Неизвестно</td></tr>"
                     "</table><br/></body></html>"));
    // An empty list gives the header row alone.
    QCOMPARE(KylOperationsWidget::ReportHtml({}), header + QStringLiteral("</table><br/></body></html>"));

    // Every listed state code maps to a name; 500 and 0 fall back to the unknown name, as any
    // other code would.
    const QList<QPair<int, QString>> states = {{100, "Проведен"},
                                               {200, "Отклонен"},
                                               {201, "Отменен"},
                                               {300, "Обрабатывается"},
                                               {400, "Обрабатывается провайдером"},
                                               {500, "Неизвестно"},
                                               {0, "Неизвестно"}};
    for (const auto& state : states)
        QCOMPARE(KylOperationsWidget::StatusName(state.first), state.second);
    // The session's account 500 maps to its number, while an id with no session account is shown
    // as the id itself.
    QCOMPARE(KylOperationsWidget::AccountNumber(500), QStringLiteral("40810"));
    QCOMPARE(KylOperationsWidget::AccountNumber(12), QStringLiteral("12"));
}

void KylPagesSuite::pageButtons_data()
{
    // Page numbers are zero-based in the request and one-based on the button labels.
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("page");
    QTest::newRow("1") << "firstPageButton" << 0;
    QTest::newRow("2") << "secondPageButton" << 1;
    QTest::newRow("3") << "thirdPageButton" << 2;
    QTest::newRow("4") << "fourthPageButton" << 3;
    QTest::newRow("5") << "fifthPageButton" << 4;
}

void KylPagesSuite::pageButtons()
{
    QFETCH(QString, button);
    QFETCH(int, page);
    KylOperationsWidget operations;
    auto* pressed = operations.findChild<QPushButton*>(button);
    // The button's label is its one-based page number.
    QCOMPARE(pressed->text(), QString::number(page + 1));
    // The reply carries one incoming operation, so the view must show the login in "+7" form.
    bench.Answer(QStringLiteral("getreports"), 100,
                 QStringLiteral("<reports><operation><id>9</id><type>1</type><debit>100</debit></operation></reports>"));
    SendAndWait([&] { pressed->click(); });
    // The request carries the zero-based page after the auth block.
    QCOMPARE(bench.wallet->LastDocument(QStringLiteral("getreports")),
             QStringLiteral("<corvane><getreports><auth><login>9001234567</login><sid>SID-77</sid></auth>"
                            "<page>%1</page></getreports></corvane>")
                 .arg(page));
    QVERIFY(Child<QTextBrowser>(&operations, "operationsView")->toPlainText().contains(QStringLiteral("+79001234567")));
    // A successful report raises no notice.
    QVERIFY(Texts().isEmpty());

    // A request that cannot be sent.
    bench.wallet->failRequests = true;
    // With sending refused, the click sends nothing and raises kSendFailed at level 2.
    pressed->click();
    QCOMPARE(Texts(), QStringList{KylOperationsWidget::kSendFailed});
    QCOMPARE(bench.Dialogs().notices.first().level, 2);
}

void KylPagesSuite::reportReplies_data()
{
    // Raw reply text that the peer sends as is, or a fault keyword.
    QTest::addColumn<QString>("document");  // or "fault:close", "fault:empty"
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    // Whether the previously shown report must survive unchanged.
    QTest::addColumn<bool>("tableKept");
    QTest::addColumn<bool>("closed");
    // An empty reports list replaces the table with an empty one and adds a level 1 notice.
    QTest::newRow("empty report")
        << "<corvane><getreports error=\"100\"><reports/></getreports></corvane>" << 1 << "Данные отсутствуют" << false
        << false;
    // Code 730 closes the session silently and leaves the table alone.
    QTest::newRow("session taken over") << "<corvane><getreports error=\"730\"/></corvane>" << -1 << "" << true << true;
    QTest::newRow("refused") << "<corvane><getreports error=\"702\"/></corvane>" << 0
                             << "Нет прав на выполнение операции" << true << false;
    // Success without a reports element counts as an unknown reply, as does a cut-off document.
    QTest::newRow("success without the list") << "<corvane><getreports error=\"100\"/></corvane>" << 0
                                              << "Внутренняя ошибка, неизвестный ответ от сервера" << true << false;
    QTest::newRow("not a document") << "<corvane><getreports" << 0 << "Внутренняя ошибка, неизвестный ответ от сервера"
                                    << true << false;
    // The two faults give level 2 notices that tell "no connection" apart from "incorrect reply".
    QTest::newRow("no connection") << "fault:close" << 2 << "Ошибка при запросе истории операций, нет связи с сервером"
                                   << true << false;
    QTest::newRow("empty reply") << "fault:empty" << 2
                                 << "Ошибка при запросе истории операций, некорректный ответ от сервера" << true << false;
}

void KylPagesSuite::reportReplies()
{
    QFETCH(QString, document);
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(bool, tableKept);
    QFETCH(bool, closed);
    KylOperationsWidget operations;
    QSignalSpy sessionClosed(&operations, &KylOperationsWidget::SessionClosed);
    auto* view = Child<QTextBrowser>(&operations, "operationsView");
    // An earlier report, marked by "earlier" in its time cell, lets the test tell a kept table
    // from a replaced one.
    operations.ShowReport({MakeOperation(5, true, QStringLiteral("earlier"), QString(), 500, 700, 0, 0, 0, QString())});
    const QString before = view->toHtml();

    if (document == QLatin1String("fault:close"))
        bench.AnswerWithFault(QStringLiteral("getreports"), peer::Fault::CloseSocket);
    else if (document == QLatin1String("fault:empty"))
        bench.AnswerWithFault(QStringLiteral("getreports"), peer::Fault::CorruptSignature);
    else
        bench.AnswerText(QStringLiteral("getreports"), document);
    // The page's first button sends the request.
    Child<QPushButton>(&operations, "firstPageButton")->click();
    // As in transfer, a closed socket leaves no reply to count, so the test waits for the notice.
    if (document == QLatin1String("fault:close"))
        QVERIFY(Bench::WaitFor([&] { return !Texts().isEmpty(); }));
    else
        QVERIFY(bench.WaitForReplies(1));

    if (level < 0) {
        QVERIFY(Texts().isEmpty());
    } else {
        QCOMPARE(Texts(), QStringList{message});
        QCOMPARE(bench.Dialogs().notices.first().level, level);
    }
    QCOMPARE(sessionClosed.size(), closed ? 1 : 0);
    // A kept table must match byte for byte. A replaced one must lose the earlier row but still
    // show the header's "Статус" column.
    if (tableKept) {
        QCOMPARE(view->toHtml(), before);
    } else {
        QVERIFY(!view->toPlainText().contains(QStringLiteral("earlier")));
        QVERIFY(view->toPlainText().contains(QStringLiteral("Статус")));
    }
}

// ---- settings -------------------------------------------------------------------

void KylPagesSuite::resetPage()
{
    KylSettingsWidget page;
    // The flags are set after the page is built, so ResetPage, not the constructor, must read
    // them.
    bench.shell->walletSession.useauthtpin = true;
    bench.shell->walletSession.usefintpin = false;
    // All five secret boxes hide their input.
    for (const char* box : {"pinBox", "oldPassBox", "newPassBox", "confirmPasswordBox", "changeTplPinBox"}) {
        Child<QLineEdit>(&page, box)->setText(QStringLiteral("x"));
        QCOMPARE(Child<QLineEdit>(&page, box)->echoMode(), QLineEdit::Password);
    }
    page.SetHint(QStringLiteral("hint"));
    // One decrement from the starting 9 leaves 8, so the reset below has something to restore.
    page.DecrementScansLeft();
    QCOMPARE(page.ScansLeft(), 8);
    // Reset takes the checkboxes from the session flags, clears all boxes and the hint, restores 9
    // scans and selects the auth template choice.
    page.ResetPage();
    QVERIFY(Child<QCheckBox>(&page, "confirmLoginBox")->isChecked());
    QVERIFY(!Child<QCheckBox>(&page, "confirmPaymentBox")->isChecked());
    for (const char* box : {"pinBox", "oldPassBox", "newPassBox", "confirmPasswordBox", "changeTplPinBox"})
        QVERIFY(Child<QLineEdit>(&page, box)->text().isEmpty());
    QVERIFY(Child<QLabel>(&page, "fingerscanHintLabel")->text().isEmpty());
    QCOMPARE(page.ScansLeft(), 9);
    QVERIFY(Child<QRadioButton>(&page, "authTemplateBox")->isChecked());
}

void KylPagesSuite::applyChecks_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("fields");  // pin, old, new, confirm, template pin
    QTest::addColumn<QString>("message");
    // Expected only when no message is expected: the one request type that must be sent.
    QTest::addColumn<QString>("operation");   // sent when no message
    const QString apply = QStringLiteral("changeConfirmationButton"), pass = QStringLiteral("changePassButton"),
                  tpl = QStringLiteral("changeTemplateButton");
    // Applying settings needs the password in pinBox.
    QTest::newRow("settings without password") << apply << QStringList{"", "", "", "", ""}
                                               << "Введите пароль для смены настроек" << "";
    QTest::newRow("settings sent") << apply << QStringList{"p", "", "", "", ""} << "" << "changesettings";
    // The password checks run in this order: current, new, confirmation, then match. "no new
    // password" has a confirmation filled in yet still reports the missing new one.
    QTest::newRow("no current password") << pass << QStringList{"", "", "1", "1", ""} << "Не указан текущий пароль" << "";
    QTest::newRow("no new password") << pass << QStringList{"", "0", "", "1", ""} << "Не указан новый пароль" << "";
    QTest::newRow("no confirmation") << pass << QStringList{"", "0", "1", "", ""} << "Повторите новый пароль" << "";
    QTest::newRow("mismatch") << pass << QStringList{"", "0", "12", "13", ""} << "Введенные пароли не совпадают" << "";
    // Letters are accepted, not only digits.
    QTest::newRow("letters sent as typed") << pass << QStringList{"", "0", "abc", "abc", ""} << "" << "changepin";
    // Changing the fingerprint needs the fifth box, changeTplPinBox.
    QTest::newRow("fingerprint without password") << tpl << QStringList{"", "", "", "", ""}
                                                  << "Для смены отпечатка необходимо ввести пароль" << "";
    // This test never initialises the scanner, so starting the scan fails with a scanner notice
    // and nothing is sent.
    QTest::newRow("fingerprint without scanner") << tpl << QStringList{"", "", "", "", "p"}
                                                 << "Ошибка при запуске идентификации, проверьте сканер отпечатков" << "";
}

void KylPagesSuite::applyChecks()
{
    QFETCH(QString, button);
    QFETCH(QStringList, fields);
    QFETCH(QString, message);
    QFETCH(QString, operation);
    KylSettingsWidget page;
    // The same order as the fields column.
    const char* boxes[] = {"pinBox", "oldPassBox", "newPassBox", "confirmPasswordBox", "changeTplPinBox"};
    for (int i = 0; i < 5; ++i)
        Child<QLineEdit>(&page, boxes[i])->setText(fields.at(i));
    page.findChild<QPushButton*>(button)->click();
    if (message.isEmpty()) {
        QVERIFY(Texts().isEmpty());
        // Exactly one request was sent, and it was the expected one.
        QCOMPARE(bench.wallet->Operations(), QStringList{operation});
    } else {
        QCOMPARE(Texts(), QStringList{message});
        QVERIFY(bench.wallet->documents.isEmpty());
    }
    if (button == QLatin1String("changeTemplateButton") && !fields.at(4).isEmpty()) {
        // The routing stays set for enrolment even when the scan did not start.
        QCOMPARE(bench.Dialogs().notices.first().level, 2);
        // The click routes scanner results to settings enrolment and not to sign-in
        // identification, yet no enrolment is running.
        QVERIFY(bench.cabinet->enrollForSettings);
        QVERIFY(!bench.cabinet->identifyForAuth);
        QVERIFY(!page.EnrollActive());
    }
    // The password change carries a pin element in its document.
    if (operation == QLatin1String("changepin"))
        QVERIFY(bench.wallet->documents.first().contains(QStringLiteral("<pin>")));
}

void KylPagesSuite::resultCodes_data()
{
    QTest::addColumn<QString>("reply");  // settings, password, template, finance
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("level");      // -1: no message
    QTest::addColumn<QString>("message");
    // Whether the page must open its code dialog for this reply.
    QTest::addColumn<bool>("codeAsked");
    // The count comes from the pincount of 2 in the reply that resultCodes sends.
    const QString attempts = QStringLiteral("Неверный пароль, количество оставшихся попыток: 2");
    const QString lock = QStringLiteral("Кабинет заблокирован до даты: ") + kLock;
    const QString d702 = QStringLiteral("Нет прав на выполнение операции");
    const QString d714 = QStringLiteral("TPIN выслан, ожидается подтверждение операции");
    struct Row
    {
        const char* reply;
        int code;
        int level;
        QString message;
        bool asked;
    };
    // The pages differ in places: for the password, 700 gives a fixed lock text and 716 a
    // wrong-code text, both at level 0. Only the finance template opens the code dialog, for 714
    // and for 716.
    const QList<Row> rows = {
        {"settings", 100, 0, QStringLiteral("Настройки успешно изменены"), false},
        {"settings", 700, 2, lock, false},
        {"settings", 701, 0, attempts, false},
        {"settings", 714, 0, d714, false},
        {"settings", 716, 2, attempts, false},
        {"settings", 730, -1, QString(), false},
        // An answer that cannot be read says nothing of the change.
        {"settings", -1, 2, KylSettingsWidget::kSettingsMayBeChanged, false},
        {"settings", 702, 0, d702, false},
        {"password", 100, 0, QStringLiteral("Пароль успешно изменен"), false},
        {"password", 700, 0, QStringLiteral("Кабинет временно заблокирован"), false},
        {"password", 701, 0, QStringLiteral("Неверный пароль"), false},
        {"password", 714, 0, d714, false},
        {"password", 716, 0, QStringLiteral("TPIN не корректный"), false},
        {"password", 730, -1, QString(), false},
        {"password", -1, 2, KylSettingsWidget::kPinMayBeChanged, false},
        {"password", 702, 0, d702, false},
        {"template", 100, 0, QStringLiteral("Отпечаток успешно изменен"), false},
        {"template", 700, 2, lock, false},
        {"template", 701, 0, attempts, false},
        {"template", 714, 0, d714, false},
        {"template", 716, 2, attempts, false},
        {"template", 730, -1, QString(), false},
        {"template", -1, 2, KylSettingsWidget::kTemplateMayBeChanged, false},
        {"template", 702, 0, d702, false},
        {"finance", 100, 0, QStringLiteral("Финансовый отпечаток успешно изменен"), false},
        {"finance", 700, 2, lock, false},
        {"finance", 701, 0, attempts, false},
        {"finance", 714, 0, QStringLiteral("Пароль подтверждения операции отправлен вам в SMS"), true},
        {"finance", 716, 2, attempts, true},
        {"finance", 730, -1, QString(), false},
        {"finance", -1, 2, KylSettingsWidget::kFinanceTemplateMayBeChanged, false},
        {"finance", 702, 0, d702, false},
    };
    // Row names such as "settings 100" combine the page and the code.
    for (const Row& row : rows)
        QTest::addRow("%s %d", row.reply, row.code) << QString::fromLatin1(row.reply) << row.code << row.level
                                                    << row.message << row.asked;
}

void KylPagesSuite::resultCodes()
{
    QFETCH(QString, reply);
    QFETCH(int, code);
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(bool, codeAsked);
    // Maps the page to the request type it sends and that the peer answers.
    const QString operation = reply == QLatin1String("settings")   ? QStringLiteral("changesettings")
                              : reply == QLatin1String("password") ? QStringLiteral("changepin")
                              : reply == QLatin1String("template") ? QStringLiteral("changetemplate")
                                                                   : QStringLiteral("changetemplatefinance");
    if (code == -1) {
        // A well-formed reply for another element, standing for a reply the page cannot use.
        bench.AnswerText(operation, QStringLiteral("<corvane><other error=\"100\"/></corvane>"));
    } else {
        // Every coded reply carries pincount 2 and the lock date, so any message that quotes them
        // can be checked.
        bench.Answer(operation, code,
                     QStringLiteral("<auth><pincount>2</pincount><lockdate>%1</lockdate></auth>").arg(kLock));
    }
    KylSettingsWidget page;
    // Starting from a reset page puts its boxes and choices in a known state.
    page.ResetPage();
    QSignalSpy sessionClosed(&page, &KylSettingsWidget::SessionClosed);
    // Passed as-is as the scanned template, so the change is sent without a scanner.
    const QByteArray scanned = QByteArrayLiteral("VEVNUExBVEU=");
    auto* pin = Child<QLineEdit>(&page, "pinBox");
    auto* tplPin = Child<QLineEdit>(&page, "changeTplPinBox");
    auto* hint = Child<QLabel>(&page, "fingerscanHintLabel");
    SendAndWait([&] {
        if (reply == QLatin1String("settings")) {
            pin->setText(QStringLiteral("p"));
            // Both boxes ticked, so success must turn both session flags on.
            Child<QCheckBox>(&page, "confirmLoginBox")->setChecked(true);
            Child<QCheckBox>(&page, "confirmPaymentBox")->setChecked(true);
            Child<QPushButton>(&page, "changeConfirmationButton")->click();
        } else if (reply == QLatin1String("password")) {
            Child<QLineEdit>(&page, "oldPassBox")->setText(QStringLiteral("old-password"));
            Child<QLineEdit>(&page, "newPassBox")->setText(QStringLiteral("new-password"));
            Child<QLineEdit>(&page, "confirmPasswordBox")->setText(QStringLiteral("new-password"));
            Child<QPushButton>(&page, "changePassButton")->click();
        } else {
            tplPin->setText(QStringLiteral("p"));
            Child<QRadioButton>(&page, reply == QLatin1String("template") ? "authTemplateBox" : "financeTemplateBox")
                ->setChecked(true);
            // Feeding the template directly sends the template change. The hint then announces the
            // finished scan.
            page.OnEnrollTemplateReceived(scanned);
            QCOMPARE(hint->text(), QStringLiteral("<b>Сканирование завершено</b>"));
        }
    });
    if (level < 0) {
        QVERIFY(Texts().isEmpty());
    } else {
        QCOMPARE(Texts(), QStringList{message});
        QCOMPARE(bench.Dialogs().notices.first().level, level);
    }
    QCOMPARE(sessionClosed.size(), code == 730 ? 1 : 0);
    KylTpinDialog* dialog = page.TpinDialog();
    // The code dialog is shown only for the rows marked codeAsked, and it carries the attempt
    // count from the reply.
    QCOMPARE(dialog->isVisible(), codeAsked);
    if (codeAsked) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Введите динамический пароль"));
        QCOMPARE(Child<QLabel>(dialog, "pincountInfoLabel")->text(), QStringLiteral("Количество попыток ввода: 2"));
    }
    if (reply == QLatin1String("template") || reply == QLatin1String("finance"))
        QVERIFY(hint->text().isEmpty());

    // The session changes only on success.
    const AuthResponse& session = bench.shell->walletSession;
    if (reply == QLatin1String("settings")) {
        // The flags, ticked above, become true only on 100. The password box is cleared only on
        // success too.
        QCOMPARE(session.useauthtpin, code == 100);
        QCOMPARE(session.usefintpin, code == 100);
        QCOMPARE(pin->text().isEmpty(), code == 100);
    } else if (reply == QLatin1String("password")) {
        // The session keeps no password, the new one included.
        QCOMPARE(session.password, QStringLiteral("old-password"));
        // The old password box is cleared only on success.
        QCOMPARE(Child<QLineEdit>(&page, "oldPassBox")->text().isEmpty(), code == 100);
        // The new password never reaches the wallet log.
        QVERIFY(!bench.WalletLog().contains(QStringLiteral("new-password")));
    } else {
        // The template pin box is cleared only on success.
        QCOMPARE(tplPin->text().isEmpty(), code == 100);
    }
}

void KylPagesSuite::failedReplies_data()
{
    QTest::addColumn<QString>("reply");
    // "refused": no connection made, the change never left; "connection
    // closed" after it was sent, or a reply that cannot be read: the server
    // may have made it.
    QTest::addColumn<QString>("how");
    // The exact error line the wallet log must contain.
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("message");
    // Each entry pairs a page with its request name in the log, the phrase for its error notice
    // and its may-be-changed notice.
    const struct
    {
        const char* reply;
        const char* name;
        const char* what;
        QString mayBeMade;
    } pages[] = {{"settings", "ChangeSettings", "смене настроек", KylSettingsWidget::kSettingsMayBeChanged},
                 {"password", "ChangePin", "смене пароля", KylSettingsWidget::kPinMayBeChanged},
                 {"template", "ChangeTemplate", "смене отпечатка", KylSettingsWidget::kTemplateMayBeChanged},
                 {"finance", "ChangeFinanceTemplate", "смене финансового отпечатка",
                  KylSettingsWidget::kFinanceTemplateMayBeChanged}};
    for (const auto& page : pages) {
        // A refused connection means nothing was sent: the log reports a sending error and the
        // notice says there is no connection.
        QTest::addRow("%s refused", page.name)
            << page.reply << "refused"
            << QStringLiteral("Error while sending %1 request, possible no connection to network").arg(page.name)
            << QStringLiteral("Ошибка при %1, нет связи с сервером").arg(QString::fromUtf8(page.what));
        // Both kinds of failure after sending are logged as an unknown outcome and shown as a
        // change that may have happened.
        for (const char* how : {"connection closed", "unreadable reply"})
            QTest::addRow("%s %s", page.name, how)
                << page.reply << how
                << QStringLiteral("No readable reply to the sent %1 request, its outcome is unknown").arg(page.name)
                << page.mayBeMade;
    }
}

void KylPagesSuite::failedReplies()
{
    QFETCH(QString, reply);
    QFETCH(QString, how);
    QFETCH(QString, logLine);
    QFETCH(QString, message);
    const QString operation = reply == QLatin1String("settings")   ? QStringLiteral("changesettings")
                              : reply == QLatin1String("password") ? QStringLiteral("changepin")
                              : reply == QLatin1String("template") ? QStringLiteral("changetemplate")
                                                                   : QStringLiteral("changetemplatefinance");
    if (how == QLatin1String("refused"))
        bench.wallet->SetServerHosts({QStringLiteral("127.0.0.9")});  // nobody listens there
    else
        bench.AnswerWithFault(operation, how == QLatin1String("connection closed") ? peer::Fault::CloseSocket
                                                                                   : peer::Fault::CorruptSignature);
    KylSettingsWidget page;
    if (reply == QLatin1String("settings")) {
        Child<QLineEdit>(&page, "pinBox")->setText(QStringLiteral("p"));
        Child<QPushButton>(&page, "changeConfirmationButton")->click();
    } else if (reply == QLatin1String("password")) {
        // Equal old, new and confirmation values pass the page's checks, so the request is really
        // sent.
        for (const char* box : {"oldPassBox", "newPassBox", "confirmPasswordBox"})
            Child<QLineEdit>(&page, box)->setText(QStringLiteral("1"));
        Child<QPushButton>(&page, "changePassButton")->click();
    } else {
        Child<QLineEdit>(&page, "changeTplPinBox")->setText(QStringLiteral("p"));
        Child<QRadioButton>(&page, reply == QLatin1String("template") ? "authTemplateBox" : "financeTemplateBox")
            ->setChecked(true);
        // Sends the template change without a scanner.
        page.OnEnrollTemplateReceived(QByteArrayLiteral("VA=="));
    }
    // No reply is counted in these cases, so the test waits for the notice instead.
    QVERIFY(Bench::WaitFor([&] { return !Texts().isEmpty(); }));
    QCOMPARE(Texts(), QStringList{message});
    QCOMPARE(bench.Dialogs().notices.first().level, 2);
    // The line must be logged at error level with this prefix.
    QVERIFY(bench.WalletLog().contains(QStringLiteral("[Error] - ") + logLine));
    // No failure may change the session's password.
    QCOMPARE(bench.shell->walletSession.password, QStringLiteral("old-password"));
}

void KylPagesSuite::financeCodeResent()
{
    KylSettingsWidget page;
    auto* tplPin = Child<QLineEdit>(&page, "changeTplPinBox");
    tplPin->setText(QStringLiteral("p"));
    Child<QRadioButton>(&page, "financeTemplateBox")->setChecked(true);
    const QByteArray scanned = QByteArrayLiteral("RklOQU5DRQ==");
    // Code 714 with pincount 3 makes the page ask for a confirmation code.
    bench.Answer(QStringLiteral("changetemplatefinance"), 714, QStringLiteral("<auth><pincount>3</pincount></auth>"));
    SendAndWait([&] { page.OnEnrollTemplateReceived(scanned); });
    KylTpinDialog* dialog = page.TpinDialog();
    QVERIFY(dialog->isVisible());
    // The first send carries no tpin element.
    QVERIFY(!bench.wallet->documents.last().contains(QStringLiteral("<tpin>")));

    // The code goes with the same template.
    bench.Answer(QStringLiteral("changetemplatefinance"), 100);
    // Typing the code and pressing OK sends the request again.
    Child<QLineEdit>(dialog, "tpinBox")->setText(QStringLiteral("777"));
    SendAndWait([&] { Child<QPushButton>(dialog, "okButton")->click(); });
    const QString document = bench.wallet->documents.last();
    QVERIFY(document.contains(QStringLiteral("<tpin>777</tpin>")));
    // The second request must carry both the code and the template from the first scan.
    QVERIFY(document.contains(QString::fromLatin1(scanned)));
    QCOMPARE(Texts().last(), QStringLiteral("Финансовый отпечаток успешно изменен"));

    // Cancelling the code dialog.
    bench.Dialogs().Clear();
    // Refilled, since the earlier success cleared the box.
    tplPin->setText(QStringLiteral("p"));
    bench.Answer(QStringLiteral("changetemplatefinance"), 714);
    SendAndWait([&] { page.OnEnrollTemplateReceived(scanned); });
    // Cleared again so that only the cancel notice is left to check.
    bench.Dialogs().Clear();
    const int sent = int(bench.wallet->documents.size());
    // Cancelling sends nothing, shows the cancel notice and clears the template pin box.
    Child<QPushButton>(dialog, "cancelButton")->click();
    QCOMPARE(Texts(), QStringList{QStringLiteral("Смена финансового отпечатка отменена")});
    QVERIFY(tplPin->text().isEmpty());
    QCOMPARE(int(bench.wallet->documents.size()), sent);
}

void KylPagesSuite::enrolmentCountsDown()
{
    // Points the scanner loader at the test control library; this must happen before InitScanner.
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    HlvControl& hlv = *bench.hlv;
    IKylCore* wallet = bench.wallet.get();
    // Without a started scanner, the click would fail as in applyChecks.
    QVERIFY(wallet->InitScanner());
    KylSettingsWidget page;
    EnrolmentRouter router(wallet, &page);
    // The "1" prefix is the code Qt's SLOT macro puts in front of a slot signature.
    QVERIFY(wallet->ConnectFirstFingerTouchRequested(&router, "1OnFirstFingerTouchRequested()"));
    QVERIFY(wallet->ConnectAnotherFingerTouchRequested(&router, "1OnAnotherFingerTouchRequested()"));
    QVERIFY(wallet->ConnectRemoveFingerRequested(&router, "1OnRemoveFingerRequested()"));
    QVERIFY(wallet->ConnectFingerprintBitmapReceived(&router, "1OnFingerprintBitmapReceived()"));
    QVERIFY(wallet->ConnectEnrollTemplate(&router, "1OnEnrollTemplateReceived(QByteArray)"));

    // The length is given because the bytes start with a NUL, which would otherwise end the array
    // at once.
    const QByteArray enrolled("\x00enrolled\x01", 10);
    // Scripts one enrolment for the driver: two touches, each with a frame and a lift, then the
    // template.
    hlv.AddScan();
    for (int finger = 0; finger < 2; ++finger) {
        hlv.Event(HLV_TEST_TOUCH);
        hlv.Frame(HlvControl::MakeFrame(QByteArray("\x00\xff", 2)));
        hlv.Event(HLV_TEST_TAKE_OFF);
    }
    hlv.Template(enrolled);
    // Queued before the click, since the scan may finish and send quickly.
    bench.Answer(QStringLiteral("changetemplate"), 100);

    // Set beforehand so the test can show that starting enrolment turns it off.
    bench.cabinet->identifyForAuth = true;
    Child<QLineEdit>(&page, "changeTplPinBox")->setText(QStringLiteral("p"));
    Child<QPushButton>(&page, "changeTemplateButton")->click();
    QVERIFY(page.EnrollActive());
    // The count starts at 9 and drops only on the remove prompts.
    QCOMPARE(page.ScansLeft(), 9);
    QVERIFY(bench.cabinet->enrollForSettings);
    QVERIFY(!bench.cabinet->identifyForAuth);
    QVERIFY(!bench.cabinet->identifyForPayment);

    // The only request sent is the template change, once the scan completes.
    QVERIFY(bench.WaitForReplies(1));
    // The driver is asked to enrol once.
    QCOMPARE(hlv.CallLines().filter(QStringLiteral("HLVEnroll(")).size(), 1);
    // Prompts arrive as first touch, removal, second touch, removal. The count of scans left
    // appears only on removals.
    QCOMPARE(router.hints,
             (QStringList{QStringLiteral("<b>Приложите палец к сканеру</b>"),
                          QStringLiteral("<b>Уберите палец со сканера</b><b>. Осталось сканирований: 8</b>"),
                          QStringLiteral("<b>Приложите палец к сканеру еще раз</b>"),
                          QStringLiteral("<b>Уберите палец со сканера</b><b>. Осталось сканирований: 7</b>")}));
    QVERIFY(!page.EnrollActive());
    // The pin is sent as the hex MD5 of the typed "p", and the template as the Base64 of the
    // enrolled bytes.
    QCOMPARE(bench.wallet->LastDocument(QStringLiteral("changetemplate")),
             QStringLiteral("<corvane><changetemplate><auth><login>9001234567</login><sid>SID-77</sid><pin>%1</pin>"
                            "</auth><change><template>%2</template></change></changetemplate></corvane>")
                 .arg(QString::fromLatin1(QCryptographicHash::hash("p", QCryptographicHash::Md5).toHex()),
                      QString::fromLatin1(enrolled.toBase64())));
    QCOMPARE(Texts(), QStringList{QStringLiteral("Отпечаток успешно изменен")});
    QVERIFY(Child<QLabel>(&page, "fingerscanHintLabel")->text().isEmpty());
    // The driver has no enrolment left running after the reply.
    QCOMPARE(hlv.EnrollsRunning(), 0);
}

void KylPagesSuite::buttonsRefusedDuringEnrolment()
{
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    HlvControl& hlv = *bench.hlv;
    QVERIFY(bench.wallet->InitScanner());
    hlv.AddScan();
    // The enrolment stays running, so the other buttons can be tried during it.
    hlv.Event(HLV_TEST_WAIT);  // waits for a finger until stopped

    KylSettingsWidget page;
    // Shown, so that hiding it later reaches the page's hide handling.
    page.show();
    // Every box is filled, so the running enrolment is the only thing that can make the buttons
    // refuse.
    for (const char* box : {"pinBox", "oldPassBox", "newPassBox", "confirmPasswordBox", "changeTplPinBox"})
        Child<QLineEdit>(&page, box)->setText(QStringLiteral("1"));
    // Starts the enrolment that the next clicks must run into.
    Child<QPushButton>(&page, "changeTemplateButton")->click();
    QVERIFY(page.EnrollActive());
    // Waits until the driver's enrolment is actually running, not only requested.
    QVERIFY(Bench::WaitFor([&] { return hlv.EnrollsRunning() == 1; }));

    // The settings and password buttons give one text, while the template button gives its own.
    // All three notices are at level 1.
    Child<QPushButton>(&page, "changeConfirmationButton")->click();
    Child<QPushButton>(&page, "changePassButton")->click();
    Child<QPushButton>(&page, "changeTemplateButton")->click();
    QCOMPARE(Texts(), (QStringList{QStringLiteral("Завершите смену отпечатка пальца"),
                                   QStringLiteral("Завершите смену отпечатка пальца"),
                                   QStringLiteral("Завершите текущую смену отпечатка")}));
    for (const guitest::Notice& notice : bench.Dialogs().notices)
        QCOMPARE(notice.level, 1);
    // Nothing is sent, and no second enrolment starts.
    QVERIFY(bench.wallet->documents.isEmpty());
    QCOMPARE(hlv.CallLines().filter(QStringLiteral("HLVEnroll(")).size(), 1);

    // Leaving the page stops the scan.
    bench.Dialogs().Clear();
    // Hiding cancels the running enrolment with a level 1 notice and makes the driver stop.
    page.hide();
    QCOMPARE(Texts(), QStringList{QStringLiteral("Смена отпечатка отменена")});
    QCOMPARE(bench.Dialogs().notices.first().level, 1);
    QVERIFY(!page.EnrollActive());
    QVERIFY(Bench::WaitFor([&] { return hlv.EnrollsRunning() == 0; }));

    // Hiding it when idle says nothing.
    bench.Dialogs().Clear();
    // With no enrolment running, showing and hiding the page raises no notice.
    page.show();
    page.hide();
    QVERIFY(Texts().isEmpty());
}

// Builds the QApplication that the widget pages need and runs every test slot in order.
QTEST_MAIN(KylPagesSuite)
#include "tst_kylpages.moc"
