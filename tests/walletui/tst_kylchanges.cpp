// Requests that change something, through the wallet cabinet, against a
// wallet server that acts on them (pays, moves the money, changes the
// password, saves the template) and then answers what the test chooses:
// only the codes that say nothing was done are told as refusals, each read
// by the table of the part of the reply that carries it (the envelope's or
// the document's), every other answer as one that may have been made (the
// balance asked again); a success the answer does not prove (an id an
// earlier answer gave, of any session or before a restart; a form the
// server's documentation does not write) is never told as success; a retry
// never pays twice without the customer having been told; a change on its
// way is never sent a second time; a sign-in whose success is not one answer
// with one accounts list creates nothing; "<<" asks the balance after every
// outcome; a read's answer naming accounts the customer does not hold is not
// shown as theirs.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>
#include <QRegularExpression>
#include <QTest>

#include "fastpaymentwidget.h"
#include "ikylcore.h"
#include "kylaccountswidget.h"
#include "kylauthwindow.h"
#include "kyloperationswidget.h"
#include "kylchangeanswer.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "kylsettingswidget.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "providerslistwidget.h"
#include "walletbench.h"
#include "walletserver.h"
#include "walletshell.h"

using wallettest::Bench;

namespace {

// The customer's sign-in data as init adds it. The server stores only a digest of the password, so
// Made("password") decides whether a change happened by comparing the stored digest with the
// digest of kNewPassword.
const QString kLogin = QStringLiteral("9001234567");
const QString kPassword = QStringLiteral("1234");
const QString kNewPassword = QStringLiteral("5678");
const int kAccount = 700;  // the first account the server opens
// The single service id. init registers it both with the server and in the wallet's dictionary, so
// the providers tree that Prepare opens has exactly this service under its first group.
const int kService = 42;

// Texts the cabinet shows, compared through Told and IndexOf. Each change has a text for done, a
// text for "may have been made" and a text for refused. Tests compare a whole text, or with
// startsWith its beginning.
const QString kPaid = QStringLiteral("Платеж успешно принят");
const QString kPaymentMayBeMade =
    QStringLiteral("Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций");
const QString kMemoMayBeSaved = QStringLiteral(
    "Ответ сервера на сохранение шаблона не получен: шаблон может быть сохранен, он появится в списке шаблонов "
    "при следующем входе в кошелек");
const QString kMemoSaved = QStringLiteral("Шаблон успешно создан");
const QString kMemoFailed = QStringLiteral("Ошибка при создании шаблона");
const QString kPinChanged = QStringLiteral("Пароль успешно изменен");
const QString kWrongPassword = QStringLiteral("Неверный пароль");

// findChild searches all descendants recursively by default. A widget inside a page can therefore
// be found from the cabinet or from the auth window by its object name alone.
template <typename T>
T* Child(QObject* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// The codes of the server's table, some it does not hold, and answers that
// carry no code of their own.
const QList<int> kCodes{100, 200, 201, 202, 203, 204, 206, 212, 213, 300, 700, 701, 702, 703, 706,
                        707, 708, 709, 710, 711, 712, 713, 714, 715, 716, 717, 718, 719, 720, 721,
                        722, 723, 724, 725, 726, 727, 728, 729, 730, 0, 205, 555, 9999};
// The envelope's own codes (its header "Corv-Error"): those it documents,
// some of the document's refusals, and codes it does not document.
const QList<int> kEnvelopeCodes{200, 201, 202, 203, 204, 205, 206, 212, 213, 300,
                                555, 701, 709, 710, 714, 716, 728, 730};
// A body of digits alone, in an envelope that says 100.
const QList<int> kDigitBodies{100, 201, 701, 709, 728};

// Maps a row's change column to the request kind. Any string other than the first three,
// "password" included, gives Password, so only these four names are passed here.
KylChange::Request RequestOf(const QString& change)
{
    if (change == QLatin1String("payment"))
        return KylChange::Request::Payment;
    if (change == QLatin1String("transfer"))
        return KylChange::Request::Transfer;
    if (change == QLatin1String("template"))
        return KylChange::Request::SaveTemplate;
    return KylChange::Request::Password;
}

} // namespace

// A data-driven QtTest suite. QtTest runs initTestCase once, then init, one test row and cleanup
// for every row of each test's _data table. Every row therefore gets a fresh bench, server,
// customer and cabinet, and starts with no earlier payments, memos or notices.
class KylChangesSuite : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase starts the peer and the second host for the whole run. init and cleanup rebuild
    // everything else around each row.
    void initTestCase();
    void init();
    void cleanup();

    // Each _data slot fills the table that QtTest runs the slot of the same name with, once per
    // row.
    void onlyNothingDoneCodesAreRefusals_data();
    void onlyNothingDoneCodesAreRefusals();
    void successNotProvedIsUnknown_data();
    void successNotProvedIsUnknown();
    void secondPressDuringAChangeIsRefused_data();
    void secondPressDuringAChangeIsRefused();
    void signInWithoutAccountsListCreatesNothing_data();
    void signInWithoutAccountsListCreatesNothing();
    void undocumentedSuccessIsUnknown_data();
    void undocumentedSuccessIsUnknown();
    void idGivenEarlierProvesNothing_data();
    void idGivenEarlierProvesNothing();
    void readNamingAnotherCustomersAccountsIsNotShown_data();
    void readNamingAnotherCustomersAccountsIsNotShown();

private:
    // The customer's cabinet, signed in on the server.
    void OpenCabinet();
    // Gets the change of a row ready (its window, its fields).
    void Prepare(const QString& change);
    // Presses the change's button.
    void Press(const QString& change);
    // Prepares and presses; waits for the answer to be read.
    void Change(const QString& change);
    // Waits until more than `sent` requests were made and every reply read.
    bool AllAnswered(int sent);
    // What the server holds of the changes made.
    int Made(const QString& change) const;
    // Counts every request with the given operation that the peer has received in this row. Tests
    // take a count before a change and compare it afterwards, so earlier requests of the same
    // operation do not count.
    int ReceivedOf(const QString& operation) const;
    // Told and IndexOf search the text of every dialog shown so far in the row. IndexOf gives the
    // first position, or -1 if the text was never shown. Tests use this to tell a first attempt
    // from a retry.
    bool Told(const QString& text) { return bench.Dialogs().Texts().contains(text); }
    int IndexOf(const QString& text) { return bench.Dialogs().Texts().indexOf(text); }
    // Builds a failure message from every notice with its level, plus the operations the server
    // has answered.
    QString Snapshot() const;
    // The wallet's own text for a code, the same text the cabinet tells the customer when it
    // refuses with that code. Description(-1) is the text of an answer that cannot be read.
    QString Description(int code) const { return bench.wallet->GetErrorDescription(code); }

    Bench bench;
    // The wallet server's behaviour on bench.peer. init creates it and cleanup deletes it, so the
    // scripts set by ActThenReply last only one row.
    peer::WalletServer* server = nullptr;
    // A second host of the wallet server group (127.0.0.3, the same port).
    peer::TestPeer otherHost;
};

void KylChangesSuite::initTestCase()
{
    QString error;
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
    peer::Config other = peer::Config::WalletServer(bench.pki, QStringLiteral("127.0.0.3"),
                                                    bench.peer.Port(QStringLiteral("wallet")));
    QVERIFY2(otherHost.Start(other, &error), qPrintable(error));
}

// Order matters here: the bench is opened first, the server is attached to its peer, and then the
// customer and their single account are added. AddAccount's returned id is checked against
// kAccount because later code uses that id directly, for example in the transfer's anchor URL.
void KylChangesSuite::init()
{
    QString error;
    QVERIFY2(bench.Open(&error), qPrintable(error));
    server = new peer::WalletServer(&bench.peer);
    peer::WalletCustomer customer;
    customer.login = kLogin;
    customer.pinDigest = peer::WalletServer::PinDigest(kPassword);
    customer.agree = QStringLiteral("2024-05-01 10:00:00");
    customer.name = QStringLiteral("Анна");
    server->AddCustomer(customer);
    QCOMPARE(server->AddAccount(kLogin, 150000, 2500), kAccount);
    peer::WalletServiceItem item;
    item.service = kService;
    item.title = QStringLiteral("Связь");
    item.group = 1;
    // One payment field with a ten-digit pattern. Prepare types "9031112233", which is ten digits,
    // so the field accepts it.
    item.fields = peer::WalletServer::FieldLine(QStringLiteral("Номер телефона"), QStringLiteral("[0-9]{10}"));
    server->SetServices({item});

    // The same service in the wallet's own dictionary, and the cabinet over it.
    Service service;
    service.ServiceID = kService;
    service.Title = item.title;
    service.Group = 1;
    service.MinAmount = 100;
    service.MaxAmount = 1500000;
    service.MaxTax = 100;
    service.PaymentFields = item.fields;
    KylDictionaryUpdate update;
    update.hasServices = true;
    update.services = {service};
    QVERIFY(bench.wallet->StoreDictionaryUpdate(update));
    // A new cabinet is created for each row and registered with the shell, so anything that
    // reaches the main window through the shell gets this row's cabinet.
    bench.cabinet = std::make_unique<KylMainWindow>();
    bench.shell->kylMainWindow = bench.cabinet.get();
    bench.Dialogs().answer = true;  // "Да" to the transfer's question
}

// The shell's pointer to an auth window created in a row is cleared before Close. otherHost
// outlives the rows, so its scripts and received requests are cleared by hand; the server is
// deleted instead.
void KylChangesSuite::cleanup()
{
    bench.shell->kylAuthWindow = nullptr;
    bench.Close();
    delete server;
    server = nullptr;
    otherHost.ClearScripts();
    otherHost.ClearReceived();
}

// Signs the customer in without the sign-in window. It builds an answer with code 100, takes a sid
// from the server's TakeOver, and copies the server's accounts, narrowing available and wait to
// int. The session's accounts then match what the server holds.
void KylChangesSuite::OpenCabinet()
{
    AuthResponse session;
    session.error = 100;
    session.authKind = 2;
    session.login = kLogin;
    session.sid = server->TakeOver(kLogin);
    for (const peer::WalletAccount& account : server->Customer(kLogin).accounts) {
        Account a;
        a.id = account.id;
        a.bank = account.bank;
        a.number = account.number;
        a.available = int(account.available);
        a.wait = int(account.wait);
        session.accounts << a;
    }
    // A new session, as a sign-in begins it.
    walletui::BeginSession(session);
    // The cabinet is shown over the session that was just begun. Waiting for it to be exposed
    // keeps mouse clicks in later steps from reaching an unmapped window.
    bench.cabinet->ShowSession();
    QVERIFY(QTest::qWaitForWindowExposed(bench.cabinet.get()));
}

// Makes one change ready without sending it. Payment and template open the service's payment
// window; only payment fills in the amount and the password. Transfer shows the accounts page
// whose link Press activates. Password fills in the settings page.
void KylChangesSuite::Prepare(const QString& change)
{
    KylMainWindow* cabinet = bench.cabinet.get();
    KylPaymentWindow* payment = cabinet->PaymentWindow();
    if (change == QLatin1String("payment") || change == QLatin1String("template")) {
        // A payment window left open by the first attempt is rejected first, so a retry opens it
        // through the tree in the same way the first attempt did.
        if (payment->isVisible())
            payment->reject();
        QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
        QVERIFY(tree->topLevelItemCount() > 0 && tree->topLevelItem(0)->childCount() > 0);
        // Emitting itemActivated on the first child of the first group picks the one service from
        // init. Nothing is clicked.
        emit tree->itemActivated(tree->topLevelItem(0)->child(0), 0);
        QVERIFY(QTest::qWaitForWindowExposed(payment));
        QTest::keyClicks(payment->Fields().first()->Input(), QStringLiteral("9031112233"));
        if (change == QLatin1String("payment")) {
            QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
            QTest::keyClicks(payment->Form().passwordBox, kPassword);
        }
    } else if (change == QLatin1String("transfer")) {
        cabinet->AccountsPage()->ShowAccounts();
    } else {
        // The settings page opens only through its tool button. If it is not visible, the QVERIFY
        // fails and Change stops before pressing.
        QTest::mouseClick(Child<QToolButton>(cabinet, "settingsToolButton"), Qt::LeftButton);
        KylSettingsWidget* settings = cabinet->SettingsPage();
        QVERIFY(settings->isVisible());
        Child<QLineEdit>(settings, "oldPassBox")->setText(kPassword);
        Child<QLineEdit>(settings, "newPassBox")->setText(kNewPassword);
        Child<QLineEdit>(settings, "confirmPasswordBox")->setText(kNewPassword);
    }
}

// Sends the change prepared by Prepare. A transfer is started by emitting anchorClicked with a URL
// whose text is the account id, as if the account's link were clicked. The transfer's question is
// answered "yes" through Dialogs().answer, which init sets.
void KylChangesSuite::Press(const QString& change)
{
    KylMainWindow* cabinet = bench.cabinet.get();
    KylPaymentWindow* payment = cabinet->PaymentWindow();
    if (change == QLatin1String("payment"))
        QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    else if (change == QLatin1String("template"))
        QTest::mouseClick(payment->Form().toTemplatesButton, Qt::LeftButton);
    else if (change == QLatin1String("transfer"))
        emit Child<QTextBrowser>(cabinet->AccountsPage(), "accountsView")
            ->anchorClicked(QUrl(QString::number(kAccount)));
    else
        QTest::mouseClick(Child<QPushButton>(cabinet->SettingsPage(), "changePassButton"), Qt::LeftButton);
}

// Waits until the wallet holds more than sent documents and has read a reply for each of them, up
// to 20000 ms. With sent = -1 the first condition always holds, so the call only lets earlier
// traffic finish. processEvents lets slots queued by the last reply run before the caller checks
// anything.
bool KylChangesSuite::AllAnswered(int sent)
{
    // Every request the wallet made has had its reply read (a balance asked
    // after a payment included).
    const bool answered = Bench::WaitFor(
        [&] {
            return bench.wallet->documents.size() > sent && bench.wallet->repliesRead >= bench.wallet->documents.size();
        },
        20000);
    QCoreApplication::processEvents();
    return answered;
}

// A failed QVERIFY inside Prepare returns only from Prepare, so the failure is checked here. sent
// is taken after earlier traffic has settled, so the wait after Press needs a request made by this
// press.
void KylChangesSuite::Change(const QString& change)
{
    Prepare(change);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(AllAnswered(-1));
    const int sent = int(bench.wallet->documents.size());
    Press(change);
    QVERIFY2(AllAnswered(sent), qPrintable(Snapshot()));
}

// For payment and template, counts everything the server holds, so a second attempt can give 2.
// For transfer and password the result is at most 1: a transfer counts once the first account's
// wait is 0, and a password change counts once the stored digest is the new one. Retries of those
// two are judged by the texts told.
int KylChangesSuite::Made(const QString& change) const
{
    const peer::WalletCustomer customer = server->Customer(kLogin);
    if (change == QLatin1String("payment"))
        return int(server->Payments().size());
    if (change == QLatin1String("template"))
        return int(customer.memos.size());
    if (change == QLatin1String("transfer"))
        return customer.accounts.first().wait == 0 ? 1 : 0;
    return customer.pinDigest == peer::WalletServer::PinDigest(kNewPassword) ? 1 : 0;
}

int KylChangesSuite::ReceivedOf(const QString& operation) const
{
    int count = 0;
    for (const peer::Received& received : bench.peer.ReceivedRequests())
        count += received.operation == operation ? 1 : 0;
    return count;
}

// Snapshot is const, so the bench is reached through a const_cast to read its notices.
QString KylChangesSuite::Snapshot() const
{
    QStringList lines;
    for (const guitest::Notice& notice : const_cast<Bench&>(bench).Dialogs().notices)
        lines << QStringLiteral("notice %1: %2").arg(notice.level).arg(notice.text);
    lines << QStringLiteral("server answered: ") + server->Operations().join(QLatin1Char(' '));
    return lines.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------------------
// Every code after a payment, a transfer, a template save and a password
// change.

void KylChangesSuite::onlyNothingDoneCodesAreRefusals_data()
{
    // Rows are named like "payment: 730", "transfer: no code" or "template: envelope 201".
    QTest::addColumn<QString>("change");
    // "code" (in the document), "no code", "two answers", "envelope" (the
    // header "Corv-Error"), "digits" (a body of digits alone)
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("code");
    // Each of the four changes gets one row for every code in kCodes written in the document, plus
    // one with no code and one with two answers. The first three changes get all envelope codes
    // and digit bodies; password gets only envelope 201 and 300 and the digit body 701.
    for (const char* change : {"payment", "transfer", "template", "password"}) {
        for (int code : kCodes)
            QTest::addRow("%s: %d", change, code) << change << "code" << code;
        QTest::addRow("%s: no code", change) << change << "no code" << 0;
        QTest::addRow("%s: two answers", change) << change << "two answers" << 100;
        const bool every = qstrcmp(change, "password") != 0;
        for (int code : every ? kEnvelopeCodes : QList<int>{201, 300})
            QTest::addRow("%s: envelope %d", change, code) << change << "envelope" << code;
        for (int code : every ? kDigitBodies : QList<int>{701})
            QTest::addRow("%s: a body of digits %d", change, code) << change << "digits" << code;
    }
}

// The expected outcome comes from the wallet's own tables. A "code" row is a refusal when
// NothingDoneCodes of the request holds the code. An "envelope" row is a refusal when
// EnvelopeRefusalCodes holds it. Only a document code of 100 is success. Every other row must end
// with the server having acted and the cabinet saying "may have been made".
void KylChangesSuite::onlyNothingDoneCodesAreRefusals()
{
    QFETCH(QString, change);
    QFETCH(QString, answer);
    QFETCH(int, code);
    OpenCabinet();
    const KylChange::Request request = RequestOf(change);
    const QString operation = KylChange::Operation(request);
    // Each code by the table of the part that carries it.
    const bool refusal = (answer == QLatin1String("code") && KylChange::NothingDoneCodes(request).contains(code))
                         || (answer == QLatin1String("envelope") && KylChange::EnvelopeRefusalCodes().contains(code));
    // "two answers" also carries 100, but it is not a document answer, so it counts as neither
    // success nor refusal.
    const bool success = answer == QLatin1String("code") && code == 100;
    // What the server may say after it has done the request is never a
    // refusal: a fault of its own, a repeated transaction number, a code it
    // does not document, no code, two answers, a body that is no document,
    // and in the envelope a code only the document's table holds.
    if ((answer != QLatin1String("code") && answer != QLatin1String("envelope")) || code == 300 || code == 710
        || code == 203 || code == 555 || code == 0
        || (answer == QLatin1String("envelope") && (code == 212 || code == 213 || code >= 700)))
        QVERIFY(!refusal);
    // There are three scripts. An envelope refusal is queued on the peer itself, so the server
    // never sees the request. A document refusal goes through bench.Answer and also leaves the
    // server untouched. Any other answer that is not plain success lets the server act first and
    // then replaces its reply. A success has no script, so the server both acts and answers as
    // usual.
    if (refusal && answer == QLatin1String("envelope")) {
        // The envelope refuses: the server does nothing.
        bench.peer.EnqueueOperation(operation, peer::Reply::ServerError(code));
    } else if (refusal) {
        // The server refuses: it does nothing.
        bench.Answer(operation, code);
    } else if (!success) {
        // The server does it, and answers otherwise.
        server->ActThenReply(operation, [&](const QString& usual) {
            // The lambda captures by reference; it runs during the Change call below, while
            // answer, code and operation are still alive.
            if (answer == QLatin1String("envelope"))
                return peer::Reply::ServerError(code);
            if (answer == QLatin1String("digits"))
                return peer::Reply::Envelope(QString::number(code));
            // Adds a second element of the same operation with code 709 just before the closing
            // root. For example "…</payment></corvane>" becomes "…</payment><payment
            // error=\"709\"/></corvane>".
            if (answer == QLatin1String("two answers"))
                return peer::Reply::Envelope(QString(usual).replace(
                    QStringLiteral("</corvane>"), QStringLiteral("<%1 error=\"709\"/></corvane>").arg(operation)));
            if (answer == QLatin1String("no code"))
                return peer::Reply::Envelope(QStringLiteral("<corvane><%1/></corvane>").arg(operation));
            return peer::Reply::Envelope(QStringLiteral("<corvane><%1 error=\"%2\"/></corvane>").arg(operation).arg(code));
        });
    }
    // Counts balance requests before the change, so only balance requests caused by this change
    // are compared below.
    const int balanceAsked = ReceivedOf(QStringLiteral("getaccounts"));
    Change(change);
    if (QTest::currentTestFailed())
        return;
    // The server did what the answer should say.
    QCOMPARE(Made(change), refusal ? 0 : 1);

    // The done text for transfer includes the amount, "25.00". Other tests compare only its
    // beginning with startsWith.
    const QString mayBeMade = change == QLatin1String("payment")    ? kPaymentMayBeMade
                              : change == QLatin1String("transfer") ? KylAccountsWidget::kTransferMayBeMade
                              : change == QLatin1String("template") ? kMemoMayBeSaved
                                                                    : KylSettingsWidget::kPinMayBeChanged;
    const QString done = change == QLatin1String("payment")    ? kPaid
                         : change == QLatin1String("transfer") ? QStringLiteral("Переведенная сумма: 25.00")
                         : change == QLatin1String("template") ? kMemoSaved
                                                               : kPinChanged;
    // Picks the refusal text. Code 730 ends the session for any change. Every template refusal
    // shows the same failure text. Code 701 means a wrong password for everything except the
    // transfer. A payment refused with 714 shows no text, because the TPIN dialog asks for the SMS
    // code. Everything else uses the wallet's description.
    QString refused;
    if (code == 730)
        refused = KylMainWindow::kSessionTakenOver;
    else if (change == QLatin1String("template"))
        refused = kMemoFailed;
    else if (code == 701 && change != QLatin1String("transfer"))
        refused = kWrongPassword;
    else if (!(change == QLatin1String("payment") && code == 714))  // the SMS code is asked for
        refused = Description(code);
    if (refusal) {
        if (!refused.isEmpty())
            QVERIFY2(Told(refused), qPrintable(Snapshot()));
        if (change == QLatin1String("payment") && (code == 714 || code == 716))
            QVERIFY(bench.cabinet->PaymentWindow()->TpinDialog()->isVisible());
    } else {
        QVERIFY2(Told(success ? done : mayBeMade), qPrintable(Snapshot()));
    }
    // Checks both texts in both directions. "May have been made" appears exactly when the row is
    // neither a refusal nor a success, and "done" appears exactly on success. A stray text in
    // either direction fails the row.
    QVERIFY2(Told(mayBeMade) == (!refusal && !success), qPrintable(Snapshot()));
    QVERIFY2(Told(done) == success, qPrintable(Snapshot()));
    // A payment that may have been made, and a transfer whatever its
    // outcome (the session's end excepted), have the balance asked again,
    // and the cabinet shows the server's: its balance and its accounts.
    const bool transfer = change == QLatin1String("transfer");
    // Balance label example: with available 150000 and wait 2500 the label reads "Баланс: 1525.00
    // руб.", that is (150000 + 2500) / 100 with two decimals. The session's wait must also equal
    // the server's, so the cabinet shows the server's numbers and not its own guess.
    if ((!refusal && !success && change == QLatin1String("payment")) || (transfer && !(refusal && code == 730))) {
        QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(QStringLiteral("getaccounts")) > balanceAsked; }, 20000),
                 qPrintable(Snapshot()));
        const peer::WalletAccount account = server->Customer(kLogin).accounts.first();
        const QString balance = QStringLiteral("<b>Баланс: %1 руб.</b>")
                                    .arg(QString::number(double(account.available + account.wait) / 100, 'f', 2));
        QVERIFY2(Bench::WaitFor([&] { return bench.cabinet->BalanceLabel()->text() == balance; }, 20000),
                 qPrintable(bench.cabinet->BalanceLabel()->text()));
        QCOMPARE(qint64(bench.shell->walletSession.accounts.first().wait), account.wait);
    } else if (refusal && change != QLatin1String("template")) {
        QCOMPARE(ReceivedOf(QStringLiteral("getaccounts")), balanceAsked);
    }
    // After 730 the cabinet has ended the session, so a retry is not attempted.
    if (code == 730 && refusal)
        return;  // the cabinet has ended

    // The customer tries again (the server now answers as it does): what is
    // made twice was told as made, or as maybe made, the first time.
    const int toldBefore = int(bench.Dialogs().notices.size());
    Change(change);
    if (QTest::currentTestFailed())
        return;
    // The retry runs without a script, so the server answers as usual. A payment or template is
    // made once after a refusal and twice otherwise. After a refusal, the done text may appear
    // only in the second attempt.
    if (change == QLatin1String("payment") || change == QLatin1String("template")) {
        QCOMPARE(Made(change), refusal ? 1 : 2);
        QVERIFY(IndexOf(done) >= toldBefore || !refusal);
    } else if (change == QLatin1String("transfer")) {
        // Nothing is left to move after the first.
        QVERIFY2(Told(refusal ? done : Description(728)), qPrintable(Snapshot()));
    } else {
        // The old password no longer holds after the first.
        QVERIFY2(IndexOf(refusal ? kPinChanged : kWrongPassword) >= toldBefore, qPrintable(Snapshot()));
    }
    // A change made twice must have been told as "may have been made", or as done during the first
    // attempt. This is the rule that a retry never pays twice without the customer being told.
    if (Made(change) == 2)
        QVERIFY2(IndexOf(mayBeMade) >= 0 || IndexOf(done) < toldBefore, qPrintable(Snapshot()));
}

// ---------------------------------------------------------------------------
// Successes that prove nothing.

void KylChangesSuite::successNotProvedIsUnknown_data()
{
    QTest::addColumn<QString>("change");
    // "inner" replaces the content of the element of code 100. An empty string leaves the element
    // empty, and "USUAL" keeps the server's content and changes only how the code is written.
    QTest::addColumn<QString>("inner");   // inside the answer of code 100; "USUAL": the server's own
    QTest::addColumn<QString>("error");   // the code as written
    QTest::addColumn<bool>("twice");      // a second answer after it
    const QString payment = QStringLiteral("payment");
    QTest::newRow("payment: nothing inside") << payment << "" << "100" << false;
    QTest::newRow("payment: no payment id") << payment << "<auth><pincount>3</pincount></auth><payment/>" << "100"
                                            << false;
    QTest::newRow("payment: id 0") << payment << "<payment><id>0</id></payment>" << "100" << false;
    QTest::newRow("payment: an id already answered") << payment << "<payment><id>4999</id></payment>" << "100"
                                                     << false;
    QTest::newRow("payment: service and amount named twice, right first")
        << payment
        << "<payment><id>5001</id><service>42</service><accepted>10000</accepted><service>43</service>"
           "<accepted>99</accepted></payment>"
        << "100" << false;
    QTest::newRow("payment: two inner payments, the second another's")
        << payment
        << "<payment><id>5001</id><service>42</service><accepted>10000</accepted></payment>"
           "<payment><id>5002</id><service>43</service><accepted>500</accepted></payment>"
        << "100" << false;
    QTest::newRow("payment: a success followed by a refusal") << payment << "USUAL" << "100" << true;
    QTest::newRow("payment: another login and account, a failed state")
        << payment
        << "<payment><id>5001</id></payment><auth><login>9007654321</login></auth><account><id>999</id></account>"
           "<state>failed</state>"
        << "100" << false;
    // The code is written with blanks around it. The answer is otherwise the server's own.
    QTest::newRow("payment: code with blanks") << payment << "USUAL" << " 100 " << false;
    QTest::newRow("transfer: no account") << "transfer" << "" << "100" << false;
    QTest::newRow("transfer: another account") << "transfer"
        << "<account><id>702</id><transferwait>2500</transferwait></account>" << "100" << false;
    QTest::newRow("template: no template id") << "template" << "" << "100" << false;
    QTest::newRow("template: code with blanks") << "template" << "USUAL" << " 100" << false;
    QTest::newRow("password: another element") << "password" << "<state>failed</state>" << "100" << false;
    QTest::newRow("password: a success followed by a refusal") << "password" << "USUAL" << "100" << true;
    QTest::newRow("settings: code with blanks") << "settings" << "USUAL" << "100 " << false;
    QTest::newRow("settings: another element") << "settings" << "<change><useauthtpin>0</useauthtpin></change>"
                                               << "100" << false;
    // The rows named "account", "offer" and "password reset" run through the sign-in window; every
    // other row runs in the cabinet.
    QTest::newRow("account: two answers") << "account" << "USUAL" << "100" << true;
    QTest::newRow("account: an account named") << "account" << "<account><id>1</id></account>" << "100" << false;
    QTest::newRow("offer: no date") << "offer" << "" << "100" << false;
    QTest::newRow("offer: code with blanks") << "offer" << "USUAL" << "100\t" << false;
    QTest::newRow("password reset: another element") << "password reset" << "<pin>1</pin>" << "100" << false;
    QTest::newRow("password reset: two answers") << "password reset" << "USUAL" << "100" << true;
}

// The server acts, then its answer is rewritten to carry a success that proves nothing. The test
// checks that the client says "may have been made" and never says done.
void KylChangesSuite::successNotProvedIsUnknown()
{
    QFETCH(QString, change);
    QFETCH(QString, inner);
    QFETCH(QString, error);
    QFETCH(bool, twice);
    // Every change in the data table is a key of this map.
    const QMap<QString, QString> operations{{"payment", "payment"},      {"transfer", "transferwaittobalance"},
                                            {"template", "memocreate"},  {"password", "changepin"},
                                            {"settings", "changesettings"}, {"account", "accountcreate"},
                                            {"offer", "agree"},          {"password reset", "resetpin"}};
    const QString operation = operations.value(change);
    // Told the first time: an answer of another payment of the session.
    server->ActThenReply(operation, [=](const QString& usual) {
        QString document = usual;
        const int open = document.indexOf(QStringLiteral("<%1 error=").arg(operation));
        const int openEnd = document.indexOf(QLatin1Char('>'), open);
        if (inner != QLatin1String("USUAL")) {
            const int close = document.lastIndexOf(QStringLiteral("</%1>").arg(operation));
            const bool empty = document.at(openEnd - 1) == QLatin1Char('/');
            document = document.left(open) + QStringLiteral("<%1 error=\"%2\">%3</%1>").arg(operation, error, inner)
                       + document.mid(empty ? openEnd + 1 : close + operation.size() + 3);
        } else {
            // For USUAL only the text of the error attribute changes, for example error="100"
            // becomes error=" 100 ".
            document.replace(QStringLiteral("<%1 error=\"100\"").arg(operation),
                             QStringLiteral("<%1 error=\"%2\"").arg(operation, error));
        }
        // twice adds an element with code 709 after the success, so the answer holds two outcomes.
        if (twice)
            document.replace(QStringLiteral("</corvane>"),
                             QStringLiteral("<%1 error=\"709\"/></corvane>").arg(operation));
        return peer::Reply::Envelope(document);
    });

    QString mayBeMade;
    QString done;
    // In the sign-in rows the customer's accounts and agreement date are cleared on the server.
    // Signing in then needs an account to be created and the offer to be accepted, and the
    // password reset starts from the sign-in window.
    if (change == QLatin1String("account") || change == QLatin1String("offer")
        || change == QLatin1String("password reset")) {
        // From the sign-in window: a customer without accounts (the main
        // account is made) whose offer is still to accept.
        auto* auth = new KylAuthWindow(bench.shell.get());
        bench.shell->kylAuthWindow = auth;
        server->Update(kLogin, [](peer::WalletCustomer& c) {
            c.accounts.clear();
            c.agree.clear();
        });
        bench.shell->onShowKylMainWindow = [&] { bench.cabinet->ShowSession(); };
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        QTest::mouseClick(Child<QRadioButton>(auth, "authByLoginBox"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
        QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), kLogin);
        if (change == QLatin1String("password reset")) {
            // The reset starts with linkActivated on the label, carrying the link "#reset_pin", as
            // a click on the label's link would.
            QMetaObject::invokeMethod(Child<QLabel>(auth, "resetPassLabel"), "linkActivated",
                                      Q_ARG(QString, QStringLiteral("#reset_pin")));
            mayBeMade = KylAuthWindow::kPasswordMayBeSent;
            done = KylAuthWindow::kPasswordSent;
        } else {
            QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), kPassword);
            QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
            mayBeMade = change == QLatin1String("account") ? KylAuthWindow::kAccountMayBeCreated
                                                           : KylAuthWindow::kAgreementMayBeAccepted;
            done = QStringLiteral("never told");
        }
        // The login and offer rows both press identify; which request gets the rewritten answer
        // decides the expected text. mayBeMade must appear within 20000 ms.
        QVERIFY2(Bench::WaitFor([&] { return Told(mayBeMade); }, 20000), qPrintable(Snapshot()));
        // The server made it; nothing was sent a second time.
        QCOMPARE(ReceivedOf(operation), 1);
        // The server did create an account, so it holds one, yet the shell was never asked to show
        // the cabinet.
        if (change == QLatin1String("account")) {
            QCOMPARE(server->Customer(kLogin).accounts.size(), 1);
            // The cabinet does not open on an answer that proves nothing.
            QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
        }
        QVERIFY(!Told(done));
        return;
    }
    OpenCabinet();
    // A payment id the server gave an earlier payment of the session.
    if (change == QLatin1String("payment")) {
        // The first payment is answered with id 4999 and is told as paid. Clearing the dialogs
        // leaves only the second payment's texts for the checks below. The row "an id already
        // answered" repeats that id.
        bench.Answer(operation, 100, QStringLiteral("<payment><id>4999</id></payment>"));
        Change(change);
        QVERIFY(Told(kPaid));
        bench.Dialogs().Clear();
    }
    // A settings change: tick confirmPaymentBox, enter the password, press the confirmation
    // button. The server's useFinTpin being set shows it acted. The session's flag staying false
    // shows the cabinet took nothing from the answer.
    if (change == QLatin1String("settings")) {
        QTest::mouseClick(Child<QToolButton>(bench.cabinet.get(), "settingsToolButton"), Qt::LeftButton);
        KylSettingsWidget* settings = bench.cabinet->SettingsPage();
        QTest::mouseClick(Child<QCheckBox>(settings, "confirmPaymentBox"), Qt::LeftButton, Qt::NoModifier,
                          QPoint(6, 6));
        Child<QLineEdit>(settings, "pinBox")->setText(kPassword);
        const int sent = int(bench.wallet->documents.size());
        QTest::mouseClick(Child<QPushButton>(settings, "changeConfirmationButton"), Qt::LeftButton);
        QVERIFY(AllAnswered(sent));
        mayBeMade = KylSettingsWidget::kSettingsMayBeChanged;
        done = QStringLiteral("Настройки успешно изменены");
        QVERIFY(server->Customer(kLogin).useFinTpin);
        // What the session holds is not taken for changed.
        QVERIFY(!bench.shell->walletSession.usefintpin);
    } else {
        const int balanceAsked = ReceivedOf(QStringLiteral("getaccounts"));
        Change(change);
        if (QTest::currentTestFailed())
            return;
        // The server made the change once, whatever its answer said.
        QCOMPARE(Made(change), 1);
        mayBeMade = change == QLatin1String("payment")    ? kPaymentMayBeMade
                    : change == QLatin1String("transfer") ? KylAccountsWidget::kTransferMayBeMade
                    : change == QLatin1String("template") ? kMemoMayBeSaved
                                                          : KylSettingsWidget::kPinMayBeChanged;
        done = change == QLatin1String("payment")    ? kPaid
               : change == QLatin1String("transfer") ? QStringLiteral("Переведенная сумма")
               : change == QLatin1String("template") ? kMemoSaved
                                                     : kPinChanged;
        // A payment or transfer whose outcome is unknown must have the balance asked again.
        if (change == QLatin1String("payment") || change == QLatin1String("transfer"))
            QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(QStringLiteral("getaccounts")) > balanceAsked; }, 20000),
                     qPrintable(Snapshot()));
        // A template answer that proves nothing adds no memo to the session.
        if (change == QLatin1String("template"))
            QVERIFY(bench.shell->walletSession.memos.isEmpty());
    }
    QVERIFY2(Told(mayBeMade), qPrintable(Snapshot()));
    // startsWith covers the transfer's done text, which continues with the amount, so no form of
    // the done text may appear.
    for (const QString& text : bench.Dialogs().Texts())
        QVERIFY2(!text.startsWith(done), qPrintable(Snapshot()));
}

// ---------------------------------------------------------------------------
// A change on its way is never sent again, and its answer is told.

void KylChangesSuite::secondPressDuringAChangeIsRefused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("answered");
    // Each row gives the text of a second press and the text of the first request's answer.
    QTest::newRow("password change") << "password" << KylSettingsWidget::kPinOnItsWay << kPinChanged;
    QTest::newRow("password reset") << "password reset" << KylAuthWindow::kResetOnItsWay
                                    << KylAuthWindow::kPasswordSent;
    QTest::newRow("registration") << "registration" << KylAuthWindow::kSignInOnItsWay
                                  << KylAuthWindow::kRegistrationCodeSent;
}

// The first request's reply is held on the peer. Presses made while it is pending must be refused
// with a text and must send nothing, and the held reply must be told once it is released.
void KylChangesSuite::secondPressDuringAChangeIsRefused()
{
    QFETCH(QString, change);
    QFETCH(QString, refused);
    QFETCH(QString, answered);
    const QString operation = change == QLatin1String("password")         ? QStringLiteral("changepin")
                              : change == QLatin1String("password reset") ? QStringLiteral("resetpin")
                                                                          : QStringLiteral("authbylogin");
    // The server makes the first at once and holds its answer.
    server->ActThenReply(operation, [](const QString& usual) {
        peer::Reply reply = peer::Reply::Envelope(usual);
        reply.hold = true;
        return reply;
    });
    std::function<void()> press;
    if (change == QLatin1String("password")) {
        OpenCabinet();
        Prepare(change);
        // The lambda captures change by reference; it is only called within this function.
        press = [&] { Press(change); };
    } else {
        auto* auth = new KylAuthWindow(bench.shell.get());
        bench.shell->kylAuthWindow = auth;
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        QTest::mouseClick(Child<QRadioButton>(auth, "authByLoginBox"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
        // Registration uses a login other than kLogin, which is the only customer init adds.
        const QString login = change == QLatin1String("registration") ? QStringLiteral("9005550000") : kLogin;
        QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), login);
        if (change == QLatin1String("password reset"))
            press = [auth] {
                QMetaObject::invokeMethod(Child<QLabel>(auth, "resetPassLabel"), "linkActivated",
                                          Q_ARG(QString, QStringLiteral("#reset_pin")));
            };
        else
            press = [auth] { QTest::mouseClick(Child<QPushButton>(auth, "registerButton"), Qt::LeftButton); };
    }
    press();
    // Once one reply is held, the first request has reached the server. Only the password change
    // alters the stored digest, so Made("password") is 1 for that row and 0 for the others.
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 20000), qPrintable(Snapshot()));
    QCOMPARE(Made(QStringLiteral("password")), change == QLatin1String("password") ? 1 : 0);
    // Pressed again while the first is on its way: refused with a word.
    bench.Dialogs().Clear();
    press();
    press();
    // Exactly two texts, both the refusal. Neither press may open anything else.
    QCOMPARE(bench.Dialogs().Texts(), (QStringList{refused, refused}));
    QCoreApplication::processEvents();
    // Only one request was sent. The reset and the registration have sent exactly one SMS.
    QCOMPARE(ReceivedOf(operation), 1);
    QCOMPARE(server->Sms().size(), change == QLatin1String("password") ? 0 : 1);
    // The first one's answer is told.
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(answered); }, 20000), qPrintable(Snapshot()));
    QVERIFY(!bench.WalletLog().contains(QStringLiteral("a later request replaced it")));
    // The next change uses 5678 as the old password. It succeeds only if the first change's answer
    // was applied, and two "changed" texts must then be shown. The server's pinCount is read as 3.
    if (change == QLatin1String("password")) {
        // The next change goes with the new password.
        Prepare(change);
        Child<QLineEdit>(bench.cabinet->SettingsPage(), "oldPassBox")->setText(kNewPassword);
        Child<QLineEdit>(bench.cabinet->SettingsPage(), "newPassBox")->setText(QStringLiteral("2468"));
        Child<QLineEdit>(bench.cabinet->SettingsPage(), "confirmPasswordBox")->setText(QStringLiteral("2468"));
        const int sent = int(bench.wallet->documents.size());
        Press(change);
        QVERIFY(AllAnswered(sent));
        QCOMPARE(bench.Dialogs().Count(kPinChanged), 2);
        QCOMPARE(server->Customer(kLogin).pinCount, 3);
    }
}

// ---------------------------------------------------------------------------
// A session's accounts come only from its list.

void KylChangesSuite::signInWithoutAccountsListCreatesNothing_data()
{
    // What stands for the answer's list: "USUAL" the server's own (the
    // customer's one account); the answer's document is then made of it.
    QTest::addColumn<QString>("accounts");
    // twoAnswers appends a copy of the server's whole answer element after the one that was built.
    QTest::addColumn<bool>("twoAnswers");  // a second answer, with the server's own list, after it
    QTest::addColumn<QString>("outcome");  // "created", "opened", "refused"
    // "refused" means no session at all; "created" means the wallet asked for a new account and
    // opened the cabinet; "opened" means the cabinet opened over the customer's one account.
    QTest::newRow("no list") << "" << false << "refused";
    QTest::newRow("an empty list") << "<accounts></accounts>" << false << "created";
    QTest::newRow("an empty list, short form") << "<accounts/>" << false << "created";
    QTest::newRow("one list, the customer's") << "USUAL" << false << "opened";
    QTest::newRow("two lists, the first empty") << "<accounts/>USUAL" << false << "refused";
    QTest::newRow("two lists, the second empty") << "USUAL<accounts/>" << false << "refused";
    QTest::newRow("two empty lists") << "<accounts/><accounts/>" << false << "refused";
    QTest::newRow("two answers, the first with an empty list") << "<accounts/>" << true << "refused";
    QTest::newRow("two answers, both with the customer's list") << "USUAL" << true << "refused";
}

// The server's sign-in answer is rewritten so its accounts list is missing, empty, doubled, or
// followed by a second answer. Only exactly one answer with one list may open a session, and only
// an empty list may lead to creating an account.
void KylChangesSuite::signInWithoutAccountsListCreatesNothing()
{
    QFETCH(QString, accounts);
    QFETCH(bool, twoAnswers);
    QFETCH(QString, outcome);
    // The customer has an account; the answer says otherwise, or nothing,
    // or says it more than once.
    server->ActThenReply(QStringLiteral("authbylogin"), [&](const QString& usual) {
        QString document = usual;
        const int from = document.indexOf(QStringLiteral("<accounts>"));
        const int to = document.indexOf(QStringLiteral("</accounts>")) + int(strlen("</accounts>"));
        const QString own = document.mid(from, to - from);
        document.replace(from, to - from, QString(accounts).replace(QStringLiteral("USUAL"), own));
        // Copies the authbylogin element from the unmodified answer, from "<authbylogin" up to the
        // closing root, and places it before the last "</corvane>" of the new document.
        if (twoAnswers) {
            const int open = usual.indexOf(QStringLiteral("<authbylogin"));
            const int close = usual.lastIndexOf(QStringLiteral("</corvane>"));
            document.replace(document.lastIndexOf(QStringLiteral("</corvane>")), int(strlen("</corvane>")),
                             usual.mid(open, close - open) + QStringLiteral("</corvane>"));
        }
        return peer::Reply::Envelope(document);
    });
    // The auth window is parented to the shell and registered with it. cleanup clears the pointer.
    auto* auth = new KylAuthWindow(bench.shell.get());
    bench.shell->kylAuthWindow = auth;
    bench.shell->onShowKylMainWindow = [&] { bench.cabinet->ShowSession(); };
    auth->StartAuthorization();
    QVERIFY(QTest::qWaitForWindowExposed(auth));
    QTest::mouseClick(Child<QRadioButton>(auth, "authByLoginBox"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), kLogin);
    QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), kPassword);
    QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    // For "created" and "opened", the shell is asked once to show the cabinet. An empty list leads
    // to exactly one accountcreate and two accounts on the server; the customer's own list leads
    // to neither.
    if (outcome != QLatin1String("refused")) {
        QVERIFY2(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }, 20000),
                 qPrintable(Snapshot()));
        const bool created = outcome == QLatin1String("created");
        QCOMPARE(ReceivedOf(QStringLiteral("accountcreate")), created ? 1 : 0);
        QCOMPARE(server->Customer(kLogin).accounts.size(), created ? 2 : 1);
        return;
    }
    // For "refused" the unreadable-answer text is told and nothing follows. No account is created,
    // no cabinet is shown, and the sid stays empty. The log shows which refusal it was: no list at
    // all, or a reply that does not prove its session.
    QVERIFY2(Bench::WaitFor([&] { return Told(Description(-1)); }, 20000), qPrintable(Snapshot()));
    QCoreApplication::processEvents();
    QCOMPARE(ReceivedOf(QStringLiteral("accountcreate")), 0);
    QCOMPARE(server->Customer(kLogin).accounts.size(), 1);
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    QVERIFY(bench.shell->walletSession.sid.isEmpty());
    QVERIFY(!bench.cabinet->isVisible());
    QVERIFY(bench.WalletLog().contains(
        accounts.isEmpty() ? QStringLiteral("Error while parsing AuthByLogin response, no accounts element")
                           : QStringLiteral("AuthByLogin reply does not prove its session")));
}

// ---------------------------------------------------------------------------
// Successes in forms the server's documentation does not write.

void KylChangesSuite::undocumentedSuccessIsUnknown_data()
{
    // Each row names a form of success that the server's documentation does not use.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("form");
    for (const char* form : {"another document element", "code 0100", "code by a character reference",
                             "id in CDATA", "id with a leading zero"})
        QTest::addRow("payment: %s", form) << "payment" << form;
    for (const char* form : {"code 0100", "amount moved with a leading zero", "nothing moved"})
        QTest::addRow("transfer: %s", form) << "transfer" << form;
    for (const char* form : {"another document element", "id in CDATA"})
        QTest::addRow("template: %s", form) << "template" << form;
}

// The server acts and answers 100, but written in a form the documentation does not use. The
// cabinet must say "may have been made", ask the balance again for a payment or transfer, and
// report the server's own answer to a retry as done.
void KylChangesSuite::undocumentedSuccessIsUnknown()
{
    QFETCH(QString, change);
    QFETCH(QString, form);
    OpenCabinet();
    const QString operation = KylChange::Operation(RequestOf(change));
    // The server does it and answers 100 as usual, written otherwise.
    server->ActThenReply(operation, [=](const QString& usual) {
        QString document = usual;
        if (form == QLatin1String("another document element"))
            document.replace(QStringLiteral("<corvane"), QStringLiteral("<answer"))
                .replace(QStringLiteral("</corvane>"), QStringLiteral("</answer>"));
        else if (form == QLatin1String("code 0100"))
            document.replace(QStringLiteral("error=\"100\""), QStringLiteral("error=\"0100\""));
        else if (form == QLatin1String("code by a character reference"))
            document.replace(QStringLiteral("error=\"100\""), QStringLiteral("error=\"10&#48;\""));
        else if (form == QLatin1String("id in CDATA"))
            document.replace(QRegularExpression(QStringLiteral("<id>([0-9]+)</id>")),
                             QStringLiteral("<id><![CDATA[\\1]]></id>"));
        else if (form == QLatin1String("id with a leading zero"))
            document.replace(QRegularExpression(QStringLiteral("<id>([0-9]+)</id>")), QStringLiteral("<id>0\\1</id>"));
        else if (form == QLatin1String("amount moved with a leading zero"))
            document.replace(QRegularExpression(QStringLiteral("<transferwait>([0-9]+)</transferwait>")),
                             QStringLiteral("<transferwait>0\\1</transferwait>"));
        else
            document.replace(QRegularExpression(QStringLiteral("<transferwait>[0-9]+</transferwait>")),
                             QStringLiteral("<transferwait>0</transferwait>"));
        return peer::Reply::Envelope(document);
    });
    const int balanceAsked = ReceivedOf(QStringLiteral("getaccounts"));
    Change(change);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(Made(change), 1);
    const QString mayBeMade = change == QLatin1String("payment")    ? kPaymentMayBeMade
                              : change == QLatin1String("transfer") ? KylAccountsWidget::kTransferMayBeMade
                                                                    : kMemoMayBeSaved;
    const QString done = change == QLatin1String("payment")    ? kPaid
                         : change == QLatin1String("transfer") ? QStringLiteral("Переведенная сумма")
                                                               : kMemoSaved;
    QVERIFY2(Told(mayBeMade), qPrintable(Snapshot()));
    for (const QString& text : bench.Dialogs().Texts())
        QVERIFY2(!text.startsWith(done), qPrintable(Snapshot()));
    if (change != QLatin1String("template")) {
        // The balance and the accounts are the server's again.
        QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(QStringLiteral("getaccounts")) > balanceAsked; }, 20000),
                 qPrintable(Snapshot()));
        // The session's first account must end up with the server's wait, so the figure shown
        // comes from the server.
        QVERIFY(Bench::WaitFor(
            [&] { return bench.shell->walletSession.accounts.first().wait == server->Customer(kLogin).accounts.first().wait; },
            20000));
    } else {
        QVERIFY(bench.shell->walletSession.memos.isEmpty());
    }
    // A transfer leaves nothing to move, so it is not retried.
    if (change == QLatin1String("transfer"))
        return;
    // The customer tries again: the server's own answer is told done, and
    // the first was told as maybe made before.
    Change(change);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(Made(change), 2);
    // "May have been made" must have been told, and before done, which only the retry's own answer
    // may bring.
    QVERIFY2(IndexOf(mayBeMade) < IndexOf(done) && IndexOf(mayBeMade) >= 0, qPrintable(Snapshot()));
}

// ---------------------------------------------------------------------------
// An id the server gave in an earlier answer proves nothing for another
// request: the same session, another session, before a restart.

void KylChangesSuite::idGivenEarlierProvesNothing_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("when");
    for (const char* when : {"the same session", "an earlier session", "before a restart"})
        QTest::addRow("payment: %s", when) << "payment" << when;
    QTest::addRow("template: the same session") << "template" << "the same session";
    QTest::addRow("template: before a restart") << "template" << "before a restart";
}

// The first change is answered with 300, so it is told as "may have been made", yet the wallet
// records its id. The next change's answer is rewritten to name that same id and must not be told
// as done. A third change with the server's own answer must be.
void KylChangesSuite::idGivenEarlierProvesNothing()
{
    QFETCH(QString, change);
    QFETCH(QString, when);
    OpenCabinet();
    const QString operation = KylChange::Operation(RequestOf(change));
    const QString kind = KylChange::IdKind(RequestOf(change));
    const QString mayBeMade = change == QLatin1String("payment") ? kPaymentMayBeMade : kMemoMayBeSaved;
    const QString done = change == QLatin1String("payment") ? kPaid : kMemoSaved;
    // The first is made, and answered with a code that proves nothing; its
    // id is in the answer.
    QString firstId;
    // The lambda stores the id from the server's usual answer in firstId, which it captures by
    // reference. The later lambda reads firstId when it is called, after it has been set.
    server->ActThenReply(operation, [&](const QString& usual) {
        const QRegularExpressionMatch id = QRegularExpression(QStringLiteral("<id>([0-9]+)</id>")).match(usual);
        firstId = id.captured(1);
        return peer::Reply::Envelope(QString(usual).replace(QStringLiteral("error=\"100\""),
                                                            QStringLiteral("error=\"300\"")));
    });
    Change(change);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(Told(mayBeMade), qPrintable(Snapshot()));
    QVERIFY(!firstId.isEmpty());
    // Even an answer told as "may have been made" records its id with the wallet: IdGiven returns
    // 1 for it.
    QCOMPARE(bench.wallet->IdGiven(kind, firstId.toLongLong()), 1);

    // An earlier session ends the current one and signs in again. A restart rebuilds the bench;
    // the shell's cabinet pointer and the dialogs' answer are set again, as init does.
    if (when == QLatin1String("an earlier session")) {
        walletui::EndSession();
        OpenCabinet();
    } else if (when == QLatin1String("before a restart")) {
        QString error;
        QVERIFY2(bench.Restart(&error), qPrintable(error));
        bench.shell->kylMainWindow = bench.cabinet.get();
        bench.Dialogs().answer = true;
        OpenCabinet();
        // The new run knows it from the wallet's store alone.
        QCOMPARE(bench.wallet->IdGiven(kind, firstId.toLongLong()), 1);
        // After the restart the first id is still known, and an id that was never given is not.
        QCOMPARE(bench.wallet->IdGiven(kind, firstId.toLongLong() + 1000), 0);
    }
    bench.Dialogs().Clear();
    // The next is made too, and its answer names the first one's id.
    server->ActThenReply(operation, [&](const QString& usual) {
        return peer::Reply::Envelope(QString(usual).replace(QRegularExpression(QStringLiteral("<id>[0-9]+</id>")),
                                                            QStringLiteral("<id>%1</id>").arg(firstId)));
    });
    Change(change);
    if (QTest::currentTestFailed())
        return;
    // The server made the second change, yet the cabinet says only "may have been made", and the
    // log gives the reason.
    QCOMPARE(Made(change), 2);
    QVERIFY2(Told(mayBeMade), qPrintable(Snapshot()));
    QVERIFY2(!Told(done), qPrintable(Snapshot()));
    QVERIFY(bench.WalletLog().contains(QStringLiteral("its id was given in an earlier answer")));
    // The server's own answer to the next is told as done.
    Change(change);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(Made(change), 3);
    QVERIFY2(Told(done), qPrintable(Snapshot()));
}

// ---------------------------------------------------------------------------
// A read's answer shows only the customer's own accounts.

void KylChangesSuite::readNamingAnotherCustomersAccountsIsNotShown_data()
{
    // "history page" uses the page's second-page button instead of the tool button.
    QTest::addColumn<QString>("read");   // "accounts", "balance", "history"
    QTest::addColumn<QString>("answer"); // the accounts or operations the answer names
    // With failover, the host list starts with an address nothing answers on, so the read goes on
    // to otherHost.
    QTest::addColumn<bool>("failover");  // the answer comes from the group's second host
    QTest::addColumn<bool>("shown");
    // An account with id 999 that the customer does not hold. "OWN" in a row is replaced by the
    // customer's own account in the test.
    const QString other = wallettest::AccountXml(999, QStringLiteral("Другой банк"), QStringLiteral("40817999"),
                                                 99999900, 0, 0, 0, 0);
    QTest::newRow("accounts: another's account") << "accounts" << other << false << false;
    QTest::newRow("accounts: another's account, after a failover") << "accounts" << other << true << false;
    QTest::newRow("accounts: own and another's") << "accounts" << "OWN" + other << false << false;
    QTest::newRow("accounts: own id, another number")
        << "accounts"
        << wallettest::AccountXml(kAccount, QStringLiteral("Другой банк"), QStringLiteral("40817999"), 99999900, 0, 0,
                                  0, 0)
        << false << false;
    QTest::newRow("accounts: own") << "accounts" << "OWN" << false << true;
    QTest::newRow("accounts: own, after a failover") << "accounts" << "OWN" << true << true;
    QTest::newRow("balance after a payment: another's account") << "balance" << other << false << false;
    QTest::newRow("history: another's account") << "history"
        << "<operation><id>1</id><account>999</account><debit>100</debit></operation>" << false << false;
    QTest::newRow("history: own") << "history"
        << QStringLiteral("<operation><id>1</id><account>%1</account><debit>100</debit></operation>").arg(kAccount)
        << false << true;
    // The history page's own page buttons.
    QTest::newRow("history page 2: another's account") << "history page"
        << "<operation><id>1</id><account>999</account><debit>100</debit></operation>" << false << false;
    QTest::newRow("history page 2: own") << "history page"
        << QStringLiteral("<operation><id>1</id><account>%1</account><debit>100</debit></operation>").arg(kAccount)
        << false << true;
}

// Scripts a read's answer naming the row's accounts or operations and triggers the read. If the
// answer names only the customer's own accounts, its result is shown. Otherwise the cabinet keeps
// what it showed before, tells an error and logs the reason.
void KylChangesSuite::readNamingAnotherCustomersAccountsIsNotShown()
{
    QFETCH(QString, read);
    QFETCH(QString, answer);
    QFETCH(bool, failover);
    QFETCH(bool, shown);
    OpenCabinet();
    KylMainWindow* cabinet = bench.cabinet.get();
    // The customer's own account as the server holds it, written in the same form the rows use.
    const peer::WalletAccount own = server->Customer(kLogin).accounts.first();
    const QString ownXml = wallettest::AccountXml(own.id, own.bank, own.number, int(own.available), int(own.wait),
                                                  0, 0, 0);
    answer.replace(QStringLiteral("OWN"), ownXml);
    const bool history = read.startsWith(QLatin1String("history"));
    const QString operation = history ? QStringLiteral("getreports") : QStringLiteral("getaccounts");
    // Builds the whole document: getreports wraps the operations in reports, and getaccounts wraps
    // the accounts in accounts.
    const QString document = history
                                 ? QStringLiteral("<corvane><getreports error=\"100\"><reports>%1</reports></getreports>"
                                                  "</corvane>")
                                       .arg(answer)
                                 : QStringLiteral("<corvane><getaccounts error=\"100\"><accounts>%1</accounts>"
                                                  "</getaccounts></corvane>")
                                       .arg(answer);
    // The reply is queued only on otherHost, so a shown result proves the read went there.
    if (failover) {
        // The first host is gone; the read goes on to the second.
        bench.wallet->SetServerHosts({QStringLiteral("127.0.0.9"), QStringLiteral("127.0.0.3")});
        otherHost.EnqueueOperation(operation, peer::Reply::Envelope(document));
    } else if (read == QLatin1String("balance")) {
        // The balance asked after a payment.
        bench.AnswerText(operation, document);
    } else {
        bench.AnswerText(operation, document);
    }
    // The balance, accounts and page before the read, to compare with when the answer is not
    // shown.
    const QString balanceBefore = cabinet->BalanceLabel()->text();
    const QList<Account> accountsBefore = bench.shell->walletSession.accounts;
    QWidget* pageBefore = cabinet->CurrentPage();
    const int sent = int(bench.wallet->documents.size());
    if (read == QLatin1String("accounts"))
        QTest::mouseClick(Child<QToolButton>(cabinet, "myAccountsToolButton"), Qt::LeftButton);
    else if (read == QLatin1String("history"))
        QTest::mouseClick(Child<QToolButton>(cabinet, "reportsToolButton"), Qt::LeftButton);
    else if (read == QLatin1String("history page"))
        Child<QPushButton>(cabinet->OperationsPage(), "secondPageButton")->click();
    else
        Change(QStringLiteral("payment"));
    QVERIFY2(AllAnswered(sent), qPrintable(Snapshot()));
    // Waits until either host has received the read.
    QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(operation) + otherHost.ReceivedCount() > 0; }, 20000),
             qPrintable(Snapshot()));
    if (failover)
        QCOMPARE(otherHost.ReceivedCount(), 1);
    // The history page opens only on an answer naming the customer's own account. An error text is
    // told, and a log line is written, exactly when it does not.
    if (history) {
        if (read == QLatin1String("history"))
            QCOMPARE(cabinet->CurrentPage() == cabinet->OperationsPage(), shown);
        QVERIFY2(Told(KylOperationsWidget::kNotTheCustomers) == !shown, qPrintable(Snapshot()));
        QCOMPARE(bench.WalletLog().contains(QStringLiteral("names an account the customer does not hold")), !shown);
        return;
    }
    // The shown answer opens the accounts page with the one account from the answer.
    if (shown) {
        QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->AccountsPage()));
        QCOMPARE(bench.shell->walletSession.accounts.size(), 1);
        QCOMPARE(bench.shell->walletSession.accounts.first().number, own.number);
        return;
    }
    // What the cabinet showed stays: the customer's own accounts and balance.
    QCOMPARE(cabinet->BalanceLabel()->text(), balanceBefore);
    QCOMPARE(bench.shell->walletSession.accounts.size(), accountsBefore.size());
    QCOMPARE(bench.shell->walletSession.accounts.first().id, kAccount);
    QVERIFY(!cabinet->BalanceLabel()->text().contains(QStringLiteral("999")));
    // An accounts read that is not shown leaves the page as it was and tells the request's error
    // text.
    if (read == QLatin1String("accounts")) {
        QCOMPARE(cabinet->CurrentPage(), pageBefore);
        QVERIFY2(Told(QStringLiteral("Ошибка при запросе счетов, некорректный ответ от сервера")),
                 qPrintable(Snapshot()));
    }
    QVERIFY(bench.WalletLog().contains(QStringLiteral("names an account the customer does not hold")));
}

// QTEST_MAIN makes the application and runs the suite. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(KylChangesSuite)
#include "tst_kylchanges.moc"
