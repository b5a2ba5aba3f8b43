// Requests that change something, through the wallet cabinet, against a
// wallet server that acts on them (pays, moves the money, changes the
// password, saves the template) and then answers what the test chooses:
// only the codes that say nothing was done are told as refusals, every other
// answer as one that may have been made (the balance asked again); a success
// the answer does not prove is never told as success; a retry never pays
// twice without the customer having been told; a change on its way is never
// sent a second time; a sign-in whose success carries no accounts list
// creates nothing.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>
#include <QTest>

#include "fastpaymentwidget.h"
#include "kylaccountswidget.h"
#include "kylauthwindow.h"
#include "kylchangeanswer.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "kylsettingswidget.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "providerslistwidget.h"
#include "walletbench.h"
#include "walletserver.h"

using wallettest::Bench;

namespace {

const QString kLogin = QStringLiteral("9001234567");
const QString kPassword = QStringLiteral("1234");
const QString kNewPassword = QStringLiteral("5678");
const int kAccount = 700;  // the first account the server opens
const int kService = 42;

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

class KylChangesSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void onlyNothingDoneCodesAreRefusals_data();
    void onlyNothingDoneCodesAreRefusals();
    void successNotProvedIsUnknown_data();
    void successNotProvedIsUnknown();
    void secondPressDuringAChangeIsRefused_data();
    void secondPressDuringAChangeIsRefused();
    void signInWithoutAccountsListCreatesNothing_data();
    void signInWithoutAccountsListCreatesNothing();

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
    int ReceivedOf(const QString& operation) const;
    bool Told(const QString& text) { return bench.Dialogs().Texts().contains(text); }
    int IndexOf(const QString& text) { return bench.Dialogs().Texts().indexOf(text); }
    QString Snapshot() const;
    QString Description(int code) const { return bench.wallet->GetErrorDescription(code); }

    Bench bench;
    peer::WalletServer* server = nullptr;
};

void KylChangesSuite::initTestCase()
{
    QString error;
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
}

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
    bench.cabinet = std::make_unique<KylMainWindow>();
    bench.shell->kylMainWindow = bench.cabinet.get();
    bench.Dialogs().answer = true;  // "Да" to the transfer's question
}

void KylChangesSuite::cleanup()
{
    bench.shell->kylAuthWindow = nullptr;
    bench.Close();
    delete server;
    server = nullptr;
}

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
        a.available = int(account.available);
        a.wait = int(account.wait);
        session.accounts << a;
    }
    bench.shell->walletSession = session;
    bench.cabinet->ShowSession();
    QVERIFY(QTest::qWaitForWindowExposed(bench.cabinet.get()));
}

void KylChangesSuite::Prepare(const QString& change)
{
    KylMainWindow* cabinet = bench.cabinet.get();
    KylPaymentWindow* payment = cabinet->PaymentWindow();
    if (change == QLatin1String("payment") || change == QLatin1String("template")) {
        if (payment->isVisible())
            payment->reject();
        QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
        QVERIFY(tree->topLevelItemCount() > 0 && tree->topLevelItem(0)->childCount() > 0);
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
        QTest::mouseClick(Child<QToolButton>(cabinet, "settingsToolButton"), Qt::LeftButton);
        KylSettingsWidget* settings = cabinet->SettingsPage();
        QVERIFY(settings->isVisible());
        Child<QLineEdit>(settings, "oldPassBox")->setText(kPassword);
        Child<QLineEdit>(settings, "newPassBox")->setText(kNewPassword);
        Child<QLineEdit>(settings, "confirmPasswordBox")->setText(kNewPassword);
    }
}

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
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("answer");  // "code", "no code", "two answers", "envelope"
    QTest::addColumn<int>("code");
    for (const char* change : {"payment", "transfer", "template", "password"}) {
        for (int code : kCodes)
            QTest::addRow("%s: %d", change, code) << change << "code" << code;
        QTest::addRow("%s: no code", change) << change << "no code" << 0;
        QTest::addRow("%s: two answers", change) << change << "two answers" << 100;
        QTest::addRow("%s: envelope 300", change) << change << "envelope" << 300;
    }
}

void KylChangesSuite::onlyNothingDoneCodesAreRefusals()
{
    QFETCH(QString, change);
    QFETCH(QString, answer);
    QFETCH(int, code);
    OpenCabinet();
    const KylChange::Request request = RequestOf(change);
    const QString operation = KylChange::Operation(request);
    const bool refusal = answer == QLatin1String("code") && KylChange::NothingDoneCodes(request).contains(code);
    const bool success = answer == QLatin1String("code") && code == 100;
    // What the server may say after it has done the request is never a
    // refusal: a fault of its own, a repeated transaction number, a code it
    // does not document, no code or two answers.
    if (answer != QLatin1String("code") || code == 300 || code == 710 || code == 203 || code == 555 || code == 0)
        QVERIFY(!refusal);
    if (refusal) {
        // The server refuses: it does nothing.
        bench.Answer(operation, code);
    } else if (!success) {
        // The server does it, and answers otherwise.
        server->ActThenReply(operation, [&](const QString& usual) {
            if (answer == QLatin1String("envelope"))
                return peer::Reply::ServerError(code);
            if (answer == QLatin1String("two answers"))
                return peer::Reply::Envelope(QString(usual).replace(
                    QStringLiteral("</corvane>"), QStringLiteral("<%1 error=\"709\"/></corvane>").arg(operation)));
            if (answer == QLatin1String("no code"))
                return peer::Reply::Envelope(QStringLiteral("<corvane><%1/></corvane>").arg(operation));
            return peer::Reply::Envelope(QStringLiteral("<corvane><%1 error=\"%2\"/></corvane>").arg(operation).arg(code));
        });
    }
    const int balanceAsked = ReceivedOf(QStringLiteral("getaccounts"));
    Change(change);
    if (QTest::currentTestFailed())
        return;
    // The server did what the answer should say.
    QCOMPARE(Made(change), refusal ? 0 : 1);

    const QString mayBeMade = change == QLatin1String("payment")    ? kPaymentMayBeMade
                              : change == QLatin1String("transfer") ? KylAccountsWidget::kTransferMayBeMade
                              : change == QLatin1String("template") ? kMemoMayBeSaved
                                                                    : KylSettingsWidget::kPinMayBeChanged;
    const QString done = change == QLatin1String("payment")    ? kPaid
                         : change == QLatin1String("transfer") ? QStringLiteral("Переведенная сумма: 25.00")
                         : change == QLatin1String("template") ? kMemoSaved
                                                               : kPinChanged;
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
    QVERIFY2(Told(mayBeMade) == (!refusal && !success), qPrintable(Snapshot()));
    QVERIFY2(Told(done) == success, qPrintable(Snapshot()));
    // A payment or a transfer that may have been made has the balance asked
    // again, and the cabinet shows the server's.
    if (!refusal && !success && (change == QLatin1String("payment") || change == QLatin1String("transfer"))) {
        QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(QStringLiteral("getaccounts")) > balanceAsked; }, 20000),
                 qPrintable(Snapshot()));
        const peer::WalletAccount account = server->Customer(kLogin).accounts.first();
        const QString balance = QStringLiteral("<b>Баланс: %1 руб.</b>")
                                    .arg(QString::number(double(account.available + account.wait) / 100, 'f', 2));
        QVERIFY2(Bench::WaitFor([&] { return bench.cabinet->BalanceLabel()->text() == balance; }, 20000),
                 qPrintable(bench.cabinet->BalanceLabel()->text()));
    } else if (refusal && change != QLatin1String("template")) {
        QCOMPARE(ReceivedOf(QStringLiteral("getaccounts")), balanceAsked);
    }
    if (code == 730 && refusal)
        return;  // the cabinet has ended

    // The customer tries again (the server now answers as it does): what is
    // made twice was told as made, or as maybe made, the first time.
    const int toldBefore = int(bench.Dialogs().notices.size());
    Change(change);
    if (QTest::currentTestFailed())
        return;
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
    if (Made(change) == 2)
        QVERIFY2(IndexOf(mayBeMade) >= 0 || IndexOf(done) < toldBefore, qPrintable(Snapshot()));
}

// ---------------------------------------------------------------------------
// Successes that prove nothing.

void KylChangesSuite::successNotProvedIsUnknown_data()
{
    QTest::addColumn<QString>("change");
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
    QTest::newRow("account: two answers") << "account" << "USUAL" << "100" << true;
    QTest::newRow("account: an account named") << "account" << "<account><id>1</id></account>" << "100" << false;
    QTest::newRow("offer: no date") << "offer" << "" << "100" << false;
    QTest::newRow("offer: code with blanks") << "offer" << "USUAL" << "100\t" << false;
    QTest::newRow("password reset: another element") << "password reset" << "<pin>1</pin>" << "100" << false;
    QTest::newRow("password reset: two answers") << "password reset" << "USUAL" << "100" << true;
}

void KylChangesSuite::successNotProvedIsUnknown()
{
    QFETCH(QString, change);
    QFETCH(QString, inner);
    QFETCH(QString, error);
    QFETCH(bool, twice);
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
            document.replace(QStringLiteral("<%1 error=\"100\"").arg(operation),
                             QStringLiteral("<%1 error=\"%2\"").arg(operation, error));
        }
        if (twice)
            document.replace(QStringLiteral("</corvane>"),
                             QStringLiteral("<%1 error=\"709\"/></corvane>").arg(operation));
        return peer::Reply::Envelope(document);
    });

    QString mayBeMade;
    QString done;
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
        QVERIFY2(Bench::WaitFor([&] { return Told(mayBeMade); }, 20000), qPrintable(Snapshot()));
        // The server made it; nothing was sent a second time.
        QCOMPARE(ReceivedOf(operation), 1);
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
        bench.Answer(operation, 100, QStringLiteral("<payment><id>4999</id></payment>"));
        Change(change);
        QVERIFY(Told(kPaid));
        bench.Dialogs().Clear();
    }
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
        QCOMPARE(Made(change), 1);
        mayBeMade = change == QLatin1String("payment")    ? kPaymentMayBeMade
                    : change == QLatin1String("transfer") ? KylAccountsWidget::kTransferMayBeMade
                    : change == QLatin1String("template") ? kMemoMayBeSaved
                                                          : KylSettingsWidget::kPinMayBeChanged;
        done = change == QLatin1String("payment")    ? kPaid
               : change == QLatin1String("transfer") ? QStringLiteral("Переведенная сумма")
               : change == QLatin1String("template") ? kMemoSaved
                                                     : kPinChanged;
        if (change == QLatin1String("payment") || change == QLatin1String("transfer"))
            QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(QStringLiteral("getaccounts")) > balanceAsked; }, 20000),
                     qPrintable(Snapshot()));
        if (change == QLatin1String("template"))
            QVERIFY(bench.shell->walletSession.memos.isEmpty());
    }
    QVERIFY2(Told(mayBeMade), qPrintable(Snapshot()));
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
    QTest::newRow("password change") << "password" << KylSettingsWidget::kPinOnItsWay << kPinChanged;
    QTest::newRow("password reset") << "password reset" << KylAuthWindow::kResetOnItsWay
                                    << KylAuthWindow::kPasswordSent;
    QTest::newRow("registration") << "registration" << KylAuthWindow::kSignInOnItsWay
                                  << KylAuthWindow::kRegistrationCodeSent;
}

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
        press = [&] { Press(change); };
    } else {
        auto* auth = new KylAuthWindow(bench.shell.get());
        bench.shell->kylAuthWindow = auth;
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        QTest::mouseClick(Child<QRadioButton>(auth, "authByLoginBox"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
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
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 20000), qPrintable(Snapshot()));
    QCOMPARE(Made(QStringLiteral("password")), change == QLatin1String("password") ? 1 : 0);
    // Pressed again while the first is on its way: refused with a word.
    bench.Dialogs().Clear();
    press();
    press();
    QCOMPARE(bench.Dialogs().Texts(), (QStringList{refused, refused}));
    QCoreApplication::processEvents();
    QCOMPARE(ReceivedOf(operation), 1);
    QCOMPARE(server->Sms().size(), change == QLatin1String("password") ? 0 : 1);
    // The first one's answer is told.
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(answered); }, 20000), qPrintable(Snapshot()));
    QVERIFY(!bench.WalletLog().contains(QStringLiteral("a later request replaced it")));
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
    QTest::addColumn<QString>("accounts");  // what stands for the list in the answer
    QTest::addColumn<bool>("created");
    QTest::newRow("no list") << "" << false;
    QTest::newRow("an empty list") << "<accounts></accounts>" << true;
    QTest::newRow("an empty list, short form") << "<accounts/>" << true;
}

void KylChangesSuite::signInWithoutAccountsListCreatesNothing()
{
    QFETCH(QString, accounts);
    QFETCH(bool, created);
    // The customer has an account; the answer says otherwise, or nothing.
    server->ActThenReply(QStringLiteral("authbylogin"), [&](const QString& usual) {
        QString document = usual;
        const int from = document.indexOf(QStringLiteral("<accounts>"));
        const int to = document.indexOf(QStringLiteral("</accounts>"));
        document.replace(from, to + int(strlen("</accounts>")) - from, accounts);
        return peer::Reply::Envelope(document);
    });
    auto* auth = new KylAuthWindow(bench.shell.get());
    bench.shell->kylAuthWindow = auth;
    bench.shell->onShowKylMainWindow = [&] { bench.cabinet->ShowSession(); };
    auth->StartAuthorization();
    QVERIFY(QTest::qWaitForWindowExposed(auth));
    QTest::mouseClick(Child<QRadioButton>(auth, "authByLoginBox"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), kLogin);
    QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), kPassword);
    QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    if (created) {
        QVERIFY2(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }, 20000),
                 qPrintable(Snapshot()));
        QCOMPARE(ReceivedOf(QStringLiteral("accountcreate")), 1);
        QCOMPARE(server->Customer(kLogin).accounts.size(), 2);
        return;
    }
    QVERIFY2(Bench::WaitFor([&] { return Told(Description(-1)); }, 20000), qPrintable(Snapshot()));
    QCoreApplication::processEvents();
    QCOMPARE(ReceivedOf(QStringLiteral("accountcreate")), 0);
    QCOMPARE(server->Customer(kLogin).accounts.size(), 1);
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    QVERIFY(bench.shell->walletSession.sid.isEmpty());
    QVERIFY(!bench.cabinet->isVisible());
    QVERIFY(bench.WalletLog().contains(QStringLiteral("Error while parsing AuthByLogin response, no accounts element")));
}

QTEST_MAIN(KylChangesSuite)
#include "tst_kylchanges.moc"
