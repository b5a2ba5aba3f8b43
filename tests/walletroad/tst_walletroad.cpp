// The wallet end to end: sign-in, the offer, the first account, the
// dictionaries, payments confirmed by password and SMS code or by
// fingerprint, a session taken over, a new start of the program, the log
// level after a first run and the whole cabinet by keyboard, with the real
// main window, the built wallet plug-in, our scanner library and the test
// peer's wallet server over HTTPS.

#include <QTest>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "fastpaymentwidget.h"
#include "keyboard.h"
#include "kylaccountswidget.h"
#include "kylauthwindow.h"
#include "kyldialog.h"
#include "kylmainwindow.h"
#include "kylmemostablewidget.h"
#include "kyloperationswidget.h"
#include "kylpaymentwindow.h"
#include "kylsettingswidget.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "providerslistwidget.h"
#include "walletroad.h"
#include "windowfit.h"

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
    void firstRunGoesOnAtTheConfiguredLevel();
    void cabinetByKeyboard();
    void tabGoesRoundEveryCabinetPage();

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

// The first run starts the wallet at level 0 with the core; once the wizard
// has configured the level, the wallet's requests in the same session are
// logged at that level: no request or reply dump, no envelope step, and
// nothing of the customer.
void WalletRoadSuite::firstRunGoesOnAtTheConfiguredLevel()
{
    m_road.reset();
    Road road(m_keys);
    road.firstRunLevel = 2;  // the default level, as the wizard saves it
    QString error;
    QVERIFY2(road.Prepare(&error), qPrintable(error));
    QVERIFY(road.StartFirstRun());
    QCOMPARE(road.Window()->settings.LoggingLevel, 2);
    road.server->AddCustomer(ReadyCustomer());
    road.ScriptIdleScan();
    road.PressWalletButton();
    QVERIFY(road.AuthWindow()->isVisible());
    road.SignInByLogin(kLogin, kPassword);
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));
    QVERIFY(road.ActivateService(1));
    road.FillPayment({QStringLiteral("9031112233")}, QStringLiteral("25"), kPassword);
    road.Apply();
    QVERIFY(WaitFor([&] { return road.dialogs.Texts().contains(QStringLiteral("Платеж успешно принят")); }));

    const QString log = road.WalletLog();
    for (const QString& verbose : {QStringLiteral("AuthByLogin request:"), QStringLiteral("Payment request:"),
                                   QStringLiteral("/*** New request ***/"), QStringLiteral("/*** Server response ***/"),
                                   QStringLiteral("Data compressed successfuly")})
        QVERIFY2(!log.contains(verbose), qPrintable(verbose));
    for (const QString& secret : {kLogin, kPassword, road.server->Customer(kLogin).sid,
                                  peer::WalletServer::PinDigest(kPassword), QStringLiteral("Петров")})
        QVERIFY2(!log.contains(secret), qPrintable(secret));
    road.CloseCabinet();
}

namespace {

// Where a window lies against the one it opens over: empty when over its
// middle (as far as the screen's available area lets it), else why not.
// The frame allowance is WindowFit's, as the placing counts it.
QString OffCentre(const QWidget* window, const QWidget* over)
{
    const QRect frame = window->frameGeometry();
    QSize outer = frame.size();
    if (outer == window->size())
        outer += QSize(WindowFit::kFrameWidth, WindowFit::kFrameHeight);
    const QRect area = window->screen()->availableGeometry();
    const QPoint middle = over->frameGeometry().center();
    const int x = qMax(area.left(), qMin(middle.x() - outer.width() / 2, area.right() + 1 - outer.width()));
    const int y = qMax(area.top(), qMin(middle.y() - outer.height() / 2, area.bottom() + 1 - outer.height()));
    if (qAbs(frame.x() - x) <= 2 && qAbs(frame.y() - y) <= 2)
        return QString();
    return QStringLiteral("%1 at %2,%3 (%4x%5), over %6 at %7,%8 (%9x%10): expected at %11,%12")
        .arg(window->objectName())
        .arg(frame.x())
        .arg(frame.y())
        .arg(outer.width())
        .arg(outer.height())
        .arg(over->objectName())
        .arg(over->frameGeometry().x())
        .arg(over->frameGeometry().y())
        .arg(over->frameGeometry().width())
        .arg(over->frameGeometry().height())
        .arg(x)
        .arg(y);
}

} // namespace

// The wallet by keyboard alone, as aDayByKeyboard walks the main window: F12,
// the sign-in by password, the offer, a payment confirmed by its SMS code, a
// template saved and paid from, the settings, and Escape out of the cabinet.
// Every wallet window opens over the window it comes from and takes the
// keyboard; no mouse event is made at any point.
void WalletRoadSuite::cabinetByKeyboard()
{
    Road& road = *m_road;
    road.server->AddCustomer(NewCustomer());
    // The services' pictures: a template's tile shows its service's.
    const QString pictures = road.Window()->GetDataPath() + QStringLiteral("/images/providers");
    QVERIFY(QDir().mkpath(pictures));
    QImage tile(48, 48, QImage::Format_RGB32);
    tile.fill(Qt::darkCyan);
    QVERIFY(tile.save(pictures + QStringLiteral("/1.png")));

    guitest::MouseWatch mouse;
    guitest::Keyboard keys;
    QStringList offCentre;
    const auto placed = [&](const QWidget* window, const QWidget* over) {
        const QString off = OffCentre(window, over);
        if (!off.isEmpty())
            offCentre << off;
    };
    MainWindow* main = road.Window();
    main->ShowForOperator();
    main->activateWindow();
    QVERIFY(guitest::ActiveSoon(main));

    // F12: the sign-in over the main window; the scanner waits for a finger,
    // so the keyboard is in the mode box, and an arrow chooses the login.
    road.ScriptIdleScan();
    keys.Press(Qt::Key_F12);
    KylAuthWindow* auth = road.AuthWindow();
    QVERIFY(auth->isVisible());
    QVERIFY(guitest::ActiveSoon(auth));
    placed(auth, main);
    QVERIFY(auth->IsScanning());
    QCOMPARE(QApplication::focusWidget(), auth->findChild<QRadioButton*>(QStringLiteral("authByTemplateBox")));
    keys.Press(Qt::Key_Up);
    QVERIFY(auth->findChild<QRadioButton*>(QStringLiteral("authByLoginBox"))->isChecked());
    QVERIFY(!auth->IsScanning());
    auto* loginBox = auth->findChild<QLineEdit*>(QStringLiteral("loginBox"));
    QVERIFY(QTest::qWaitFor([&] { return QApplication::focusWidget() == loginBox; }, 5000));
    keys.Type(kLogin);
    QVERIFY(keys.TabTo(auth->findChild<QLineEdit*>(QStringLiteral("pinBox"))));
    keys.Type(kPassword);

    // The offer over the sign-in, with the keyboard in its text: Enter
    // presses nothing; Tab to "Принять", Space.
    QString offer;
    road.dialogs.exec = [&](QDialog* dialog) {
        if (dialog->objectName() != QLatin1String("KylAgreementWidget"))
            return int(QDialog::Rejected);
        ++road.offersShown;
        QTimer::singleShot(0, dialog, [&, dialog] {
            QStringList steps;
            if (!guitest::ActiveSoon(dialog))
                steps << QStringLiteral("not active");
            const QString off = OffCentre(dialog, auth);
            if (!off.isEmpty())
                steps << off;
            if (QApplication::focusWidget() != dialog->findChild<QWidget*>(QStringLiteral("agreementView")))
                steps << QStringLiteral("the keyboard is not in the text");
            keys.Press(Qt::Key_Return);
            if (!dialog->isVisible())
                steps << QStringLiteral("Enter answered the offer");
            auto* accept = dialog->findChild<QPushButton*>(QStringLiteral("acceptButton"));
            if (!keys.TabTo(accept))
                steps << QStringLiteral("no Tab to Принять");
            // The button the keyboard is on is framed, the other is not.
            if (!guitest::Framed(accept)
                || guitest::AmberPixels(dialog->findChild<QPushButton*>(QStringLiteral("declineButton"))) != 0)
                steps << QStringLiteral("Принять not framed alone");
            keys.Press(Qt::Key_Space);
            offer = steps.join(QStringLiteral("; "));
        });
        return dialog->exec();
    };
    keys.Press(Qt::Key_Return);
    QVERIFY2(road.WaitForCabinet(), qPrintable(road.Describe()));
    QCOMPARE(road.offersShown, 1);
    QVERIFY2(offer.isEmpty(), qPrintable(offer));
    QVERIFY(!road.server->Customer(kLogin).agree.isEmpty());
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));

    // The cabinet over the main window, the keyboard in the services' search.
    KylMainWindow* cabinet = road.Cabinet();
    // The cabinet has the keyboard (the dictionaries' wait box came and
    // went meanwhile).
    QVERIFY(guitest::ActiveSoon(cabinet));
    placed(cabinet, main);
    ProvidersListWidget* services = cabinet->ServicesDock()->providersListWidget;
    QCOMPARE(cabinet->focusWidget(), services->SearchBox());
    road.server->Update(kLogin, [](peer::WalletCustomer& c) { c.accounts[0].available = 100000; });

    // Back in the cabinet once a window of its closes.
    const auto backInCabinet = [&] {
        QCoreApplication::processEvents();
        if (QApplication::activeWindow() != cabinet)
            cabinet->activateWindow();
        return guitest::ActiveSoon(cabinet);
    };
    // A service chosen by typing a part of its name, then the arrows in the
    // tree and Enter: the payment window over the cabinet, the keyboard in
    // its first field.
    KylPaymentWindow* payment = road.PaymentWindow();
    const auto choose = [&](const QString& part, int serviceId) {
        if (!backInCabinet() || !keys.TabTo(services->SearchBox()))
            return QStringLiteral("no search box");
        services->SearchBox()->selectAll();
        keys.Type(part);
        if (!keys.TabTo(services->Tree()))
            return QStringLiteral("no tree");
        for (int step = 0; step < 20; ++step) {
            auto* item = dynamic_cast<ProvidersListWidgetItem*>(services->Tree()->currentItem());
            if (item && item->id == serviceId)
                break;
            keys.Press(Qt::Key_Down);
        }
        keys.Press(Qt::Key_Return);
        if (!payment->isVisible() || !guitest::ActiveSoon(payment))
            return QStringLiteral("no payment window");
        placed(payment, cabinet);
        if (QApplication::focusWidget() != payment->Fields().value(0)->Input())
            return QStringLiteral("the keyboard is not in the first field");
        return QString();
    };
    // The SMS code the server sent: its dialog over the payment window, the
    // keyboard in its box, Enter.
    const auto confirmByCode = [&] {
        KylTpinDialog* code = payment->TpinDialog();
        if (!WaitFor([&] { return code->isVisible(); }) || !guitest::ActiveSoon(code))
            return QStringLiteral("no code dialog");
        placed(code, payment);
        if (QApplication::focusWidget() != code->findChild<QLineEdit*>(QStringLiteral("tpinBox")))
            return QStringLiteral("the keyboard is not in the code box");
        keys.Type(road.server->LastCode(kLogin, QStringLiteral("payment")));
        // Tab to "Ok": framed, "Отмена" not; Enter sends the code.
        auto* ok = code->findChild<QPushButton*>(QStringLiteral("okButton"));
        if (!keys.TabTo(ok) || !guitest::Framed(ok)
            || guitest::AmberPixels(code->findChild<QPushButton*>(QStringLiteral("cancelButton"))) != 0)
            return QStringLiteral("Ok not framed alone");
        keys.Press(Qt::Key_Return);
        if (!WaitFor([&] { return road.dialogs.Texts().contains(QStringLiteral("Платеж успешно принят")); }))
            return QStringLiteral("not paid: ") + road.Describe();
        return QString();
    };

    // A payment: the number, Tab to the amount, the password, Enter
    // ("Провести"); then its SMS code.
    QString step = choose(QStringLiteral("Волна"), 1);
    QVERIFY2(step.isEmpty(), qPrintable(step));
    keys.Type(QStringLiteral("9031112233"));
    QVERIFY(keys.TabTo(payment->Form().enteredAmountBox));
    keys.Type(QStringLiteral("250"));
    QVERIFY(keys.TabTo(payment->Form().passwordBox));
    keys.Type(kPassword);
    road.dialogs.notices.clear();
    keys.Press(Qt::Key_Return);
    step = confirmByCode();
    QVERIFY2(step.isEmpty(), qPrintable(step));
    QVERIFY(!payment->isVisible());
    QCOMPARE(road.server->Payments().size(), 1);
    QCOMPARE(road.server->Payments().at(0).accepted, qint64(25000));

    // A template: the number typed, Tab to "+", Space. Escape then asks
    // about the typed number ("Нет" keeps it), and "Да" leaves.
    step = choose(QStringLiteral("Волна"), 1);
    QVERIFY2(step.isEmpty(), qPrintable(step));
    keys.Type(QStringLiteral("9035554433"));
    QVERIFY(keys.TabTo(payment->Form().memoCommentBox));
    keys.Type(QStringLiteral("Мама"));
    QVERIFY(keys.TabTo(payment->Form().toTemplatesButton));
    // "+" has the focus frame; "Провести", the default, has not.
    QVERIFY(guitest::Framed(payment->Form().toTemplatesButton));
    QCOMPARE(guitest::AmberPixels(payment->Form().applyPaymentButton), 0);
    road.dialogs.notices.clear();
    keys.Press(Qt::Key_Space);
    QVERIFY(WaitFor([&] { return road.dialogs.Texts().contains(QStringLiteral("Шаблон успешно создан")); }));
    QCOMPARE(road.server->Customer(kLogin).memos.size(), 1);
    road.dialogs.questions.clear();
    road.dialogs.questionDefaultNo.clear();
    keys.Press(Qt::Key_Escape);
    QCOMPARE(road.dialogs.questions,
             QStringList{KylDialog::kEscapeTitle + QStringLiteral(": ") + KylDialog::kTypedWorkLost});
    QCOMPARE(road.dialogs.questionDefaultNo, QList<bool>{true});
    QVERIFY(payment->isVisible());
    road.dialogs.answer = true;
    keys.Press(Qt::Key_Escape);
    road.dialogs.answer = false;
    QVERIFY(!payment->isVisible());

    // The templates page by its tool button; the template's tile and Enter:
    // its details filled, the keyboard in the amount.
    QVERIFY(backInCabinet());
    QVERIFY(keys.TabTo(cabinet->findChild<QToolButton*>(QStringLiteral("templatesToolButton"))));
    // The tool button the keyboard is on is framed as a button is.
    QVERIFY(guitest::Framed(cabinet->findChild<QToolButton*>(QStringLiteral("templatesToolButton"))));
    QCOMPARE(guitest::AmberPixels(cabinet->findChild<QToolButton*>(QStringLiteral("settingsToolButton"))), 0);
    keys.Press(Qt::Key_Space);
    QCOMPARE(cabinet->CurrentPage(), cabinet->MemosPage());
    QVERIFY(keys.TabTo(cabinet->MemosPage()->findChild<QTableWidget*>(QStringLiteral("memosTable"))));
    keys.Press(Qt::Key_Return);
    QVERIFY(payment->isVisible());
    QVERIFY(guitest::ActiveSoon(payment));
    placed(payment, cabinet);
    QCOMPARE(payment->Fields().value(0)->Input()->text(), QStringLiteral("9035554433"));
    QCOMPARE(QApplication::focusWidget(), payment->Form().enteredAmountBox);
    keys.Type(QStringLiteral("100"));
    QVERIFY(keys.TabTo(payment->Form().passwordBox));
    keys.Type(kPassword);
    road.dialogs.notices.clear();
    keys.Press(Qt::Key_Return);
    step = confirmByCode();
    QVERIFY2(step.isEmpty(), qPrintable(step));
    QCOMPARE(road.server->Payments().size(), 2);
    QCOMPARE(road.server->Payments().at(1).paydata, QStringLiteral("9035554433"));

    // The settings: payments no longer confirmed by SMS, by the password.
    QVERIFY(backInCabinet());
    QVERIFY(keys.TabTo(cabinet->findChild<QToolButton*>(QStringLiteral("settingsToolButton"))));
    keys.Press(Qt::Key_Space);
    KylSettingsWidget* settings = cabinet->SettingsPage();
    QCOMPARE(cabinet->CurrentPage(), settings);
    auto* byCode = settings->findChild<QCheckBox*>(QStringLiteral("confirmPaymentBox"));
    QVERIFY(byCode->isChecked());
    QVERIFY(keys.TabTo(byCode));
    keys.Press(Qt::Key_Space);
    QVERIFY(!byCode->isChecked());
    QVERIFY(keys.TabTo(settings->findChild<QLineEdit*>(QStringLiteral("pinBox"))));
    keys.Type(kPassword);
    QVERIFY(keys.TabTo(settings->findChild<QPushButton*>(QStringLiteral("changeConfirmationButton"))));
    QVERIFY(guitest::Framed(settings->findChild<QPushButton*>(QStringLiteral("changeConfirmationButton"))));
    QCOMPARE(guitest::AmberPixels(settings->findChild<QPushButton*>(QStringLiteral("changePassButton"))), 0);
    road.dialogs.notices.clear();
    keys.Press(Qt::Key_Space);
    QVERIFY(WaitFor([&] { return road.dialogs.Texts().contains(QStringLiteral("Настройки успешно изменены")); }));
    QVERIFY(!road.server->Customer(kLogin).useFinTpin);

    // Escape: "Завершение работы", asked; "Нет" by default keeps the
    // cabinet, "Да" ends it.
    road.dialogs.questions.clear();
    road.dialogs.questionDefaultNo.clear();
    keys.Press(Qt::Key_Escape);
    QCOMPARE(road.dialogs.questions,
             QStringList{QStringLiteral("Завершение работы: Вы действительно хотите завершить работу с кошельком?")});
    QCOMPARE(road.dialogs.questionDefaultNo, QList<bool>{true});
    QVERIFY(cabinet->isVisible());
    road.dialogs.answer = true;
    keys.Press(Qt::Key_Escape);
    road.dialogs.answer = false;
    QVERIFY(!cabinet->isVisible());
    QVERIFY(road.Session().sid.isEmpty());

    QVERIFY2(offCentre.isEmpty(), qPrintable(offCentre.join(QLatin1Char('\n'))));
    QCOMPARE(mouse.events, 0);
    qInfo("keyboard path: %s", qPrintable(keys.path.join(QStringLiteral(" > "))));
}

namespace {

// Tab (Shift+Tab) from where the keyboard is until it comes back there: the
// widgets passed, by name; empty when it never came back within `most`
// presses (a control kept the keyboard).
QStringList TabRound(guitest::Keyboard& keys, bool forward, int most = 80)
{
    QWidget* start = QApplication::focusWidget();
    QStringList passed;
    for (int step = 0; step < most; ++step) {
        keys.Press(forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget* now = QApplication::focusWidget();
        if (!now)
            return {};
        if (now == start)
            return passed;
        passed << (now->objectName().isEmpty() ? QString::fromLatin1(now->metaObject()->className())
                                               : now->objectName());
    }
    return {};
}

} // namespace

// Every page of the cabinet, chosen by its tool button: Tab and Shift+Tab
// go round the window and come back, through every tool button, the
// services and the page's own controls; nothing keeps the keyboard (a
// table's tiles, a text's links, a page's buttons). The accounts' "<<" is
// reached by Tab and Enter asks before the funds move, "Нет" by default.
// No mouse event is made.
void WalletRoadSuite::tabGoesRoundEveryCabinetPage()
{
    Road& road = *m_road;
    peer::WalletCustomer customer = ReadyCustomer();
    customer.accounts[0].wait = 30000;
    customer.memos = {{71, 1, QStringLiteral("9035554433"), QStringLiteral("Мама")},
                      {72, 2, QStringLiteral("9037776655"), QStringLiteral("Папа")}};
    peer::WalletOperation operation;
    operation.id = 7007;
    operation.created = QStringLiteral("2024-05-02 11:00:00");
    operation.checked = operation.created;
    operation.account = 801;
    operation.debit = 2500;
    operation.service = 1;
    operation.accepted = 2500;
    operation.accounted = 2500;
    operation.paydata = QStringLiteral("9031112233");
    customer.operations = {operation};
    road.server->AddCustomer(customer);
    QVERIFY(OpenCabinet());
    QVERIFY(WaitFor([&] { return road.Tree() == kTree; }));
    KylMainWindow* cabinet = road.Cabinet();
    if (QApplication::activeWindow() != cabinet)
        cabinet->activateWindow();
    QVERIFY(guitest::ActiveSoon(cabinet));

    guitest::MouseWatch mouse;
    guitest::Keyboard keys;
    const QStringList toolButtons{QStringLiteral("myAccountsToolButton"), QStringLiteral("reportsToolButton"),
                                  QStringLiteral("templatesToolButton"), QStringLiteral("settingsToolButton"),
                                  QStringLiteral("exitToolButton")};
    ProvidersListWidget* services = cabinet->ServicesDock()->providersListWidget;
    const QStringList dock{services->SearchBox()->objectName(), services->Tree()->objectName()};
    QVERIFY(!dock.contains(QString()));
    const struct
    {
        const char* button;
        QWidget* page;
        QStringList stops;  // the page's own controls Tab must reach
        QString shows;      // what the page shows once what it asked for has come
    } pages[] = {
        {"templatesToolButton", cabinet->MemosPage(), {QStringLiteral("memosTable")}, QString()},
        {"myAccountsToolButton", cabinet->AccountsPage(), {QStringLiteral("accountsView")},
         QStringLiteral("40914810000000000801")},
        {"reportsToolButton",
         cabinet->OperationsPage(),
         {QStringLiteral("operationsView"), QStringLiteral("firstPageButton"), QStringLiteral("thirdPageButton"),
          QStringLiteral("fifthPageButton")},
         QStringLiteral("9031112233")},
        {"settingsToolButton",
         cabinet->SettingsPage(),
         {QStringLiteral("confirmPaymentBox"), QStringLiteral("pinBox"), QStringLiteral("changeConfirmationButton"),
          QStringLiteral("changePassButton")},
         QString()},
    };
    const auto pageText = [](QWidget* page) {
        QString text;
        for (const QTextBrowser* view : page->findChildren<QTextBrowser*>())
            text += view->toPlainText();
        return text;
    };
    for (const auto& page : pages) {
        auto* button = cabinet->findChild<QToolButton*>(QLatin1String(page.button));
        QVERIFY2(keys.TabTo(button), page.button);
        keys.Press(Qt::Key_Space);
        // The accounts and the history are shown once their answer has come.
        QVERIFY2(WaitFor([&] {
                     return cabinet->CurrentPage() == page.page && pageText(page.page).contains(page.shows);
                 }),
                 qPrintable(road.Describe()));
        for (const bool forward : {true, false}) {
            const QStringList passed = TabRound(keys, forward);
            const QString where = QStringLiteral("%1, %2: %3")
                                      .arg(QLatin1String(page.button), forward ? QStringLiteral("Tab")
                                                                               : QStringLiteral("Shift+Tab"),
                                           keys.path.join(QStringLiteral(" > ")));
            QVERIFY2(!passed.isEmpty(), qPrintable(QStringLiteral("the keyboard did not come back; ") + where));
            for (const QString& stop : toolButtons + dock + page.stops)
                QVERIFY2(passed.contains(stop) || stop == QLatin1String(page.button),
                         qPrintable(stop + QStringLiteral(" not reached; ") + where));
            QCOMPARE(QApplication::focusWidget(), button);
            keys.path.clear();
        }
    }

    // The accounts' "<<": Tab to the link, Enter asks, "Нет" by default,
    // and "Нет" moves nothing.
    QVERIFY(keys.TabTo(cabinet->findChild<QToolButton*>(QStringLiteral("myAccountsToolButton"))));
    keys.Press(Qt::Key_Space);
    auto* accounts = cabinet->AccountsPage()->findChild<QTextBrowser*>(QStringLiteral("accountsView"));
    QVERIFY(WaitFor([&] {
        return cabinet->CurrentPage() == cabinet->AccountsPage()
               && accounts->toPlainText().contains(QStringLiteral("<<"));
    }));
    QVERIFY(keys.TabTo(accounts));
    for (int step = 0; step < 5 && accounts->textCursor().selectedText() != QLatin1String("<<"); ++step)
        keys.Press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), accounts);
    QCOMPARE(accounts->textCursor().selectedText(), QStringLiteral("<<"));
    road.dialogs.questions.clear();
    road.dialogs.questionDefaultNo.clear();
    road.dialogs.answer = false;
    keys.Press(Qt::Key_Return);
    QCOMPARE(road.dialogs.questions,
             QStringList{KylAccountsWidget::kTransferTitle + QStringLiteral(": ") + KylAccountsWidget::kTransferQuestion});
    QCOMPARE(road.dialogs.questionDefaultNo, QList<bool>{true});
    QTest::qWait(200);
    QVERIFY(!road.server->Operations().contains(QStringLiteral("transferwaittobalance")));
    QCOMPARE(road.server->Customer(kLogin).accounts.at(0).wait, qint64(30000));

    // Escape is "Завершение работы" wherever the keyboard is in the cabinet
    // (no control takes it for its own): asked, "Нет" by default.
    const QString exitQuestion =
        QStringLiteral("Завершение работы: Вы действительно хотите завершить работу с кошельком?");
    QVERIFY(keys.TabTo(cabinet->findChild<QToolButton*>(QStringLiteral("templatesToolButton"))));
    keys.Press(Qt::Key_Space);
    for (QWidget* stop : std::initializer_list<QWidget*>{
             services->SearchBox(), services->Tree(),
             cabinet->MemosPage()->findChild<QTableWidget*>(QStringLiteral("memosTable"))}) {
        QVERIFY2(keys.TabTo(stop), qPrintable(stop->objectName()));
        road.dialogs.questions.clear();
        road.dialogs.questionDefaultNo.clear();
        keys.Press(Qt::Key_Escape);
        QVERIFY2(road.dialogs.questions == QStringList{exitQuestion}, qPrintable(stop->objectName()));
        QCOMPARE(road.dialogs.questionDefaultNo, QList<bool>{true});
        QVERIFY(cabinet->isVisible());
    }

    QCOMPARE(mouse.events, 0);
    road.CloseCabinet();
}

QTEST_MAIN(WalletRoadSuite)
#include "tst_walletroad.moc"
