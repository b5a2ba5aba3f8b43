// The wallet end to end: sign-in, the offer, the first account, the
// dictionaries, payments confirmed by password and SMS code or by
// fingerprint, a session taken over, and a new start of the program, with
// the real main window, the built wallet plug-in, our scanner library and
// the test peer's wallet server over HTTPS.

#include <QTest>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>

#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "kyltpindialog.h"
#include "walletroad.h"

using namespace walletroad;

namespace {

const QString kLogin = QStringLiteral("9161234567");
const QString kPassword = QStringLiteral("2468");
const QString kTakenOver = QStringLiteral("Была произведена авторизация на другом устройстве, кабинет будет закрыт");

// Counts a widget's show events (the wait box may be shown and hidden
// between two looks at it).
class ShowCounter : public QObject
{
public:
    int shown = 0;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shown;
        return QObject::eventFilter(watched, event);
    }
};

peer::WalletCustomer NewCustomer()
{
    // Registered, but with no offer accepted and no account yet; payments
    // are confirmed by SMS.
    peer::WalletCustomer c;
    c.login = kLogin;
    c.pinDigest = peer::WalletServer::PinDigest(kPassword);
    c.name = QStringLiteral("Игорь");
    c.surname = QStringLiteral("Петров");
    c.patronymic = QStringLiteral("Ильич");
    c.useFinTpin = true;
    return c;
}

peer::WalletCustomer ReadyCustomer()
{
    peer::WalletCustomer c = NewCustomer();
    c.useFinTpin = false;
    c.agree = QStringLiteral("2024-05-01 10:00:00");
    peer::WalletAccount account;
    account.id = 801;
    account.bank = QStringLiteral("ВЕСКО Банк");
    account.number = QStringLiteral("40914810000000000801");
    account.general = true;
    account.available = 50000;
    c.accounts = {account};
    return c;
}

const QStringList kTree{QStringLiteral("Сотовая связь/Мобильная связь \"Волна\""),
                        QStringLiteral("Сотовая связь/Мобильная связь \"Пульс\""),
                        QStringLiteral("Интернет/Телефон/Домашний интернет \"Сеть\""),
                        QStringLiteral("Коммунальные платежи/Квартплата \"ЖКХ-Сервис\""),
                        QStringLiteral("Коммунальные платежи/Водоканал")};

} // namespace

class WalletRoadSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signInOfferAccountDictionariesAndPaymentWithCode();
    void fingerprintSignInAndPayment();
    void attachedScannerWaitsForTheDemoFinger();
    void dictionariesOnlyWhenVersionsDiffer();
    void takeoverClosesTheCabinet();
    void walletButtonBringsTheOpenCabinetForward();
    void restartShowsStoredServicesAndBrokenReplyKeepsThem();

private:
    // Opens the wallet from the workspace and signs in by login; the cabinet
    // is shown when this returns true.
    bool OpenCabinet(const QString& login = kLogin, const QString& password = kPassword);

    Keys m_keys;
    std::unique_ptr<Road> m_road;
};

void WalletRoadSuite::initTestCase()
{
    qunsetenv("KESTRUM_DATA_DIR");
    qunsetenv("KESTRUM_SETTINGS");
    QString error;
    QVERIFY2(m_keys.Make(&error), qPrintable(error));
}

void WalletRoadSuite::init()
{
    m_road = std::make_unique<Road>(m_keys);
    QString error;
    QVERIFY2(m_road->Prepare(&error), qPrintable(error));
    QVERIFY(m_road->Start());
    QVERIFY(m_road->Wallet());
    QVERIFY(m_road->AuthWindow());
    QVERIFY(m_road->Cabinet());
}

void WalletRoadSuite::cleanup()
{
    m_road.reset();
}

bool WalletRoadSuite::OpenCabinet(const QString& login, const QString& password)
{
    m_road->ScriptIdleScan();
    m_road->PressWalletButton();
    if (!m_road->AuthWindow()->isVisible())
        return false;
    m_road->SignInByLogin(login, password);
    if (m_road->WaitForCabinet())
        return true;
    qWarning("%s", qPrintable(m_road->Describe()));
    return false;
}

void WalletRoadSuite::signInOfferAccountDictionariesAndPaymentWithCode()
{
    Road& road = *m_road;
    road.server->AddCustomer(NewCustomer());
    ShowCounter waitBox;
    road.Cabinet()->WaitBox().installEventFilter(&waitBox);
    QCOMPARE(road.LocalVersions(), (QStringList{QStringLiteral("service=0"), QStringLiteral("commission=0")}));

    // Sign-in by login; the offer is accepted, the first account opened.
    road.ScriptIdleScan();
    road.PressWalletButton();
    QVERIFY(road.AuthWindow()->isVisible());
    QVERIFY(road.AuthWindow()->IsScanning());
    road.SignInByLogin(kLogin, kPassword);
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QVERIFY(!road.AuthWindow()->isVisible());
    QCOMPARE(road.offersShown, 1);
    const peer::WalletCustomer customer = road.server->Customer(kLogin);
    QVERIFY(!customer.agree.isEmpty());
    QCOMPARE(customer.accounts.size(), 1);
    QCOMPARE(road.Session().agree, customer.agree);
    QCOMPARE(road.Session().sid, customer.sid);
    // The session keeps no password: no request of it needs one.
    QVERIFY(road.Session().password.isEmpty());

    // The dictionaries: the wait box, the tree, the versions stored.
    WaitFor([&] { return road.Tree() == kTree; });
    QCOMPARE(road.Tree(), kTree);
    QCOMPARE(waitBox.shown, 1);
    QVERIFY(!road.Cabinet()->WaitBox().isVisible());
    QCOMPARE(road.LocalVersions(), (QStringList{QStringLiteral("service=1"), QStringLiteral("commission=1")}));
    QCOMPARE(road.server->DictionaryRequests(),
             (QList<QStringList>{{QStringLiteral("service=0"), QStringLiteral("commission=0")}}));
    QCOMPARE(road.Cabinet()->BalanceLabel()->text(), QStringLiteral("<b>Баланс: 0.00 руб.</b>"));

    // Money arrives on the account; a payment by password.
    road.server->Update(kLogin, [](peer::WalletCustomer& c) { c.accounts[0].available = 100000; });
    QVERIFY(road.ActivateService(1));
    QCOMPARE(road.PaymentWindow()->windowTitle(), QStringLiteral("Новый платеж - Мобильная связь \"Волна\""));
    road.FillPayment({QStringLiteral("9031112233")}, QStringLiteral("250"), kPassword);
    road.dialogs.notices.clear();
    road.Apply();

    // 714: the code the server sent by SMS.
    QVERIFY(WaitFor([&] { return road.PaymentWindow()->TpinDialog()->isVisible(); }));
    QVERIFY(road.server->Payments().isEmpty());
    const QString code = road.server->LastCode(kLogin, QStringLiteral("payment"));
    QCOMPARE(code.size(), 6);
    QVERIFY(road.EnterPaymentCode(code));

    // 100: the window closes, the balance is asked for again.
    QVERIFY(WaitFor([&] { return road.dialogs.Texts().contains(QStringLiteral("Платеж успешно принят")); }));
    QVERIFY(!road.PaymentWindow()->isVisible());
    QVERIFY(WaitFor([&] {
        return road.Cabinet()->BalanceLabel()->text() == QStringLiteral("<b>Баланс: 750.00 руб.</b>");
    }));
    QCOMPARE(road.Session().accounts.at(0).available, 75000);
    QCOMPARE(road.dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно принят")});

    // The server took one payment, confirmed by the password's digest and the code.
    QCOMPARE(road.server->Payments().size(), 1);
    const peer::WalletPayment payment = road.server->Payments().at(0);
    QCOMPARE(payment.confirmedBy, QStringLiteral("pin+tpin"));
    QCOMPARE(payment.pinDigest, peer::WalletServer::PinDigest(kPassword));
    QCOMPARE(payment.tpin, code);
    QCOMPARE(payment.service, 1);
    QCOMPARE(payment.accepted, qint64(25000));
    QCOMPARE(payment.paydata, QStringLiteral("9031112233"));
    QCOMPARE(payment.sid, customer.sid);

    // Each request reached the server once.
    QStringList operations = road.server->Operations();
    std::sort(operations.begin(), operations.end());
    QCOMPARE(operations, (QStringList{QStringLiteral("accountcreate"), QStringLiteral("agree"),
                                      QStringLiteral("authbylogin"), QStringLiteral("getaccounts"),
                                      QStringLiteral("payment"), QStringLiteral("payment"), QStringLiteral("reference")}));
    QStringList documents;
    for (const peer::WalletExchange& exchange : road.server->Exchanges())
        documents << exchange.request;
    QCOMPARE(documents.removeDuplicates(), 0);
    QCOMPARE(road.peer.ReceivedRequests().size() - road.payments->Documents().size(),
             road.server->Exchanges().size());
    const QString first = road.server->Exchanges().at(road.server->Operations().indexOf(QStringLiteral("payment"))).request;
    QVERIFY(first.contains(QStringLiteral("<pin>%1</pin>").arg(payment.pinDigest)));
    QVERIFY(!first.contains(QStringLiteral("<tpin>")));

    // The wallet log at level 0 holds the requests and replies, but no secret
    // and nothing of who the customer is.
    const QString log = road.WalletLog();
    QVERIFY(log.contains(QStringLiteral("Payment request:")));
    QVERIFY(log.contains(QStringLiteral("AuthByLogin request:")));
    QVERIFY(log.contains(QStringLiteral("<login>********</login>")));
    QVERIFY(log.contains(QStringLiteral("<person>********</person>")));
    for (const QString& secret : {payment.pinDigest, code, customer.sid, kPassword, kLogin, customer.name,
                                  customer.surname, customer.patronymic})
        QVERIFY2(!log.contains(secret), qPrintable(secret));
}

void WalletRoadSuite::fingerprintSignInAndPayment()
{
    Road& road = *m_road;
    const QByteArray signInPrint("\x01\x02sign-in finger\xfe", 17);
    const QByteArray financePrint("\x05\x06finance finger\xfd", 17);
    peer::WalletCustomer customer = ReadyCustomer();
    customer.authTemplate = QString::fromLatin1(signInPrint.toBase64());
    customer.financeTemplate = QString::fromLatin1(financePrint.toBase64());
    road.server->AddCustomer(customer);

    // Sign-in: the scanner gives the finger at once.
    road.ScriptScan(signInPrint);
    road.PressWalletButton();
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QCOMPARE(road.Session().authKind, 1);
    QCOMPARE(road.Session().login, kLogin);
    QVERIFY(road.Session().password.isEmpty());
    QCOMPARE(road.server->Exchanges().at(0).operation, QStringLiteral("authbytemplate"));
    QCOMPARE(road.offersShown, 0);
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));
    QCOMPARE(road.Cabinet()->BalanceLabel()->text(), QStringLiteral("<b>Баланс: 500.00 руб.</b>"));

    // A payment: the finance finger is read after the customer's message.
    QVERIFY(road.ActivateService(4));
    QVERIFY(!road.PaymentWindow()->Form().passwordBox->isVisible());
    road.ScriptScan(financePrint);
    road.FillPayment({QStringLiteral("77001"), QStringLiteral("Петров")}, QStringLiteral("120"), QString());
    road.dialogs.notices.clear();
    road.Apply();
    QVERIFY(road.Cabinet()->identifyForPayment);
    QVERIFY(!road.Cabinet()->identifyForAuth);
    QVERIFY(WaitFor([&] { return road.dialogs.Texts().contains(QStringLiteral("Платеж успешно принят")); }));
    QCOMPARE(road.dialogs.notices.at(0).text,
             QStringLiteral("После соответствующего сообщения необходимо приложить палец к сканеру для получения "
                            "финансового отпечатка"));
    QCOMPARE(road.server->Payments().size(), 1);
    const peer::WalletPayment payment = road.server->Payments().at(0);
    QCOMPARE(payment.confirmedBy, QStringLiteral("template"));
    QCOMPARE(payment.financeTemplate, customer.financeTemplate);
    QVERIFY(payment.pinDigest.isEmpty());
    QCOMPARE(payment.service, 4);
    QCOMPARE(payment.paydata, QStringLiteral("77001\tПетров"));
    QVERIFY(WaitFor([&] {
        return road.Cabinet()->BalanceLabel()->text() == QStringLiteral("<b>Баланс: %1 руб.</b>").arg(QStringLiteral("380.00"));
    }));

    // Neither template nor the session id reached the log.
    const QString log = road.WalletLog();
    QVERIFY(log.contains(QStringLiteral("AuthByTemplate request:")));
    QVERIFY(!log.contains(customer.authTemplate));
    QVERIFY(!log.contains(customer.financeTemplate));
    QVERIFY(!log.contains(road.server->Customer(kLogin).sid));
}

void WalletRoadSuite::attachedScannerWaitsForTheDemoFinger()
{
    // Our scanner library as the try-out runs it: an attached scanner with no
    // finger on it, and no test script at all.
    Road& road = *m_road;
    road.server->AddDemoData();
    QTemporaryDir scanner;
    QVERIFY(scanner.isValid());
    qputenv("HLVAPI_SCANNER_DIR", QFile::encodeName(scanner.path()));
    struct Unset
    {
        ~Unset() { qunsetenv("HLVAPI_SCANNER_DIR"); }
    } unset;

    // Opening the wallet, twice: the scan waits for a finger, with no error box.
    road.dialogs.notices.clear();
    for (int opening = 0; opening < 2; ++opening) {
        road.PressWalletButton();
        QVERIFY(road.AuthWindow()->isVisible());
        QVERIFY(WaitFor([&] { return road.hlv.EnrollsRunning() == 1; }));
        QTest::qWait(300);
        QCOMPARE(road.dialogs.Texts(), QStringList());
        QCOMPARE(road.hlv.EnrollsRunning(), 1);
        road.AuthWindow()->close();
        QVERIFY(WaitFor([&] { return road.hlv.EnrollsRunning() == 0; }));
        QCOMPARE(road.dialogs.Texts(), QStringList());
    }

    // The demo customer's finger put on the scanner signs in.
    road.PressWalletButton();
    QVERIFY(WaitFor([&] { return road.hlv.EnrollsRunning() == 1; }));
    QFile finger(scanner.filePath(QStringLiteral("finger")));
    QVERIFY(finger.open(QIODevice::WriteOnly));
    finger.write(peer::WalletServer::DemoFingerprint());
    finger.close();
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QCOMPARE(road.Session().authKind, 1);
    QCOMPARE(road.Session().login, peer::WalletServer::DemoCustomer().login);
    QCOMPARE(road.server->Exchanges().at(0).operation, QStringLiteral("authbytemplate"));
    // The finger was taken off.
    QVERIFY(!finger.exists());
    QVERIFY(!road.dialogs.Texts().contains(QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка")));
}

void WalletRoadSuite::dictionariesOnlyWhenVersionsDiffer()
{
    Road& road = *m_road;
    road.server->AddCustomer(ReadyCustomer());
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));
    QCOMPARE(road.server->DictionaryRequests().size(), 1);
    road.CloseCabinet();
    QVERIFY(road.Session().sid.isEmpty());

    // Equal versions: no dictionary request.
    ShowCounter waitBox;
    road.Cabinet()->WaitBox().installEventFilter(&waitBox);
    QVERIFY(OpenCabinet());
    QTest::qWait(300);
    QCOMPARE(road.server->DictionaryRequests().size(), 1);
    QCOMPARE(road.server->Operations().count(QStringLiteral("reference")), 1);
    QCOMPARE(waitBox.shown, 0);
    QCOMPARE(road.Tree(), kTree);
    road.CloseCabinet();

    // The server's commission dictionary moves on: only that one is asked for.
    road.server->SetVersion(QStringLiteral("commission"), 5);
    road.server->SetThresholds({peer::WalletThreshold{0, QStringLiteral("0"), false, QStringLiteral("2")}});
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.server->DictionaryRequests().size() == 2; }));
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QCOMPARE(road.server->DictionaryRequests().at(1), QStringList{QStringLiteral("commission=1")});
    QVERIFY(WaitFor([&] {
        return road.LocalVersions() == QStringList{QStringLiteral("service=1"), QStringLiteral("commission=5")};
    }));
    QCOMPARE(waitBox.shown, 1);
    QCOMPARE(road.Tree(), kTree);
    QCOMPARE(road.Wallet()->GetAllServicesTaxes().size(), 1);
}

void WalletRoadSuite::takeoverClosesTheCabinet()
{
    Road& road = *m_road;
    road.server->AddCustomer(ReadyCustomer());
    QVERIFY(OpenCabinet());
    const QString sid = road.Session().sid;
    QVERIFY(!sid.isEmpty());
    road.dialogs.notices.clear();

    // Someone signs in on another device; the next request ends the cabinet.
    QVERIFY(!road.server->TakeOver(kLogin).isEmpty());
    QMetaObject::invokeMethod(road.Cabinet(), "OnMyAccountsToolButtonClicked");
    QVERIFY(WaitFor([&] { return !road.Cabinet()->isVisible(); }));
    QCOMPARE(road.dialogs.Texts(), QStringList{kTakenOver});
    QCOMPARE(road.dialogs.notices.at(0).level, 2);
    QCOMPARE(road.server->Exchanges().constLast().code, 730);
    QVERIFY(road.Session().sid.isEmpty());
    QVERIFY(road.Session().login.isEmpty());
    QVERIFY(road.Session().accounts.isEmpty());

    // The same from a payment: the payment window and the cabinet close.
    QVERIFY(OpenCabinet());
    road.dialogs.notices.clear();
    road.server->TakeOver(kLogin);
    QVERIFY(road.ActivateService(1));
    road.FillPayment({QStringLiteral("9031112233")}, QStringLiteral("10"), kPassword);
    road.Apply();
    QVERIFY(WaitFor([&] { return !road.Cabinet()->isVisible(); }));
    QVERIFY(!road.PaymentWindow()->isVisible());
    QCOMPARE(road.dialogs.Texts(), QStringList{kTakenOver});
    QVERIFY(road.Session().sid.isEmpty());
    QVERIFY(road.server->Payments().isEmpty());
}

// One customer at a time: "Кошелек Kyl" pressed while a customer's cabinet
// (with a payment being typed) is open signs nobody else in; the cabinet and
// what was typed stay, and nothing reaches the server.
void WalletRoadSuite::walletButtonBringsTheOpenCabinetForward()
{
    Road& road = *m_road;
    road.server->AddCustomer(ReadyCustomer());
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));
    QVERIFY(road.ActivateService(1));
    road.FillPayment({QStringLiteral("9031112233")}, QStringLiteral("10"), kPassword);
    const int exchanges = int(road.server->Exchanges().size());

    road.PressWalletButton();
    QCoreApplication::processEvents();
    QVERIFY(!road.AuthWindow()->isVisible());
    QVERIFY(road.Cabinet()->isVisible());
    QVERIFY(road.PaymentWindow()->isVisible());
    QCOMPARE(road.Session().login, kLogin);
    QTest::qWait(100);
    QCOMPARE(int(road.server->Exchanges().size()), exchanges);

    // Once the cabinet is closed the button signs the next customer in.
    road.CloseCabinet();
    QVERIFY(!road.Cabinet()->isVisible());
    QVERIFY(!road.PaymentWindow()->isVisible());
    road.PressWalletButton();
    QVERIFY(road.AuthWindow()->isVisible());
}

void WalletRoadSuite::restartShowsStoredServicesAndBrokenReplyKeepsThem()
{
    Road& road = *m_road;
    road.server->AddCustomer(ReadyCustomer());
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));
    road.CloseCabinet();

    // A new start: the database is opened again with its key, the services are there.
    QVERIFY(road.Start());
    QCOMPARE(road.Cabinet()->Services().size(), kTree.size());
    QCOMPARE(road.LocalVersions(), (QStringList{QStringLiteral("service=1"), QStringLiteral("commission=1")}));
    QVERIFY(OpenCabinet());
    QCOMPARE(road.Tree(), kTree);
    QCOMPARE(road.server->DictionaryRequests().size(), 1);
    road.CloseCabinet();

    // The server's services move on, but the reply breaks half-way.
    road.server->SetVersion(QStringLiteral("service"), 2);
    QList<peer::WalletServiceItem> renamed = peer::WalletServer::DemoServices();
    renamed[0].title = QStringLiteral("Новое имя");
    road.server->SetServices(renamed);
    const QString whole = road.server->DictionaryReply({QStringLiteral("service")});
    road.peer.EnqueueOperation(QStringLiteral("reference"), peer::Reply::Envelope(whole.left(whole.size() / 2)));
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.peer.QueuedOperation(QStringLiteral("reference")) == 0; }));
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QTest::qWait(200);
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QCOMPARE(road.Tree(), kTree);
    QCOMPARE(road.LocalVersions(), (QStringList{QStringLiteral("service=1"), QStringLiteral("commission=1")}));
    QVERIFY(road.WalletLog().contains(QStringLiteral("Error while parsing services dictionary: ")));
    road.CloseCabinet();

    // The next sign-in asks again and gets the whole reply.
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.Tree().value(0) == QStringLiteral("Сотовая связь/Новое имя"); }));
    QVERIFY(WaitFor([&] {
        return road.LocalVersions() == QStringList{QStringLiteral("service=2"), QStringLiteral("commission=1")};
    }));
}

QTEST_MAIN(WalletRoadSuite)
#include "tst_walletroad.moc"
