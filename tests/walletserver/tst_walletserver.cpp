// The test peer's wallet server: every request made by the real wallet
// plug-in's request operations, every answer read by the plug-in's own reply
// parsers; and one road over HTTPS with the real envelope.

#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "kylcore.h"
#include "peerpki.h"
#include "processmemory.h"
#include "protocolhandler.h"
#include "peerroute.h"
#include "testpeer.h"
#include "walletserver.h"

using namespace peer;

namespace {

// The demo customer added by `AddDemoData`; the tests show this pair signs in with code 100.
const QString kLogin = QStringLiteral("9001234567");
const QString kPassword = QStringLiteral("1234");

// The plug-in with its envelope cut off: the request operations build their
// documents, which are handed to the server's Answer instead of the network.
class CaptureCore : public KylCore
{
public:
    // Holds the last document a request operation built; `Ask` clears it before each call.
    QString document;
    // Returning an empty signed request keeps the request off the network, while the XML stays
    // here for `Answer`.
    SignedRequest PrepareRequest(QString point, QString xml) override
    {
        Q_UNUSED(point);
        document = xml;
        return SignedRequest();
    }
};

// The reply slots of a wallet window, for the road over the network.
class Sink : public QObject
{
    Q_OBJECT

public:
    explicit Sink(IKylCore* wallet) : wallet(wallet) {}
    QStringList texts;

public slots:
    // Texts are appended in the order replies arrive, and the tests index into them by that count.
    void OnReply() { texts << wallet->ReadResponse(qobject_cast<QNetworkReply*>(sender())); }

private:
    IKylCore* wallet;
};

// A receiver for the requests whose replies nobody reads here.
QObject* Rx()
{
    // One static receiver serves every captured request; it lives until the program ends.
    static QObject receiver;
    return &receiver;
}

} // namespace

class WalletServerSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signInByLogin();
    void wrongPasswordCostsAttemptsAndLocks();
    void signInWithSmsCode();
    void registration();
    void signInByFingerprint();
    void sessionsAndTakeover();
    void payments_data();
    void payments();
    void paymentWithSmsCode();
    void accountsMemosReportsTransfer();
    void settingsPasswordAndFingerprints();
    void dictionaries();
    void roadOverHttps();
    void actsThenAnswersAsChosen();
    void floodedReplyIsRefused();
    void idsOutliveTheServer();

private:
    // Runs a request operation of the plug-in and answers its document.
    QString Ask(const std::function<void(IKylCore*)>& request);
    AuthResponse SignIn(const QString& login = kLogin, const QString& password = kPassword);
    // The peer's wallet server over HTTPS on 127.0.0.2 with the test CA
    // trusted, and a wallet plug-in made to speak to it (log "wire.log").
    bool StartOverHttps(KylCore* wallet);

    // The key set is made once per run in `initTestCase`; the folder, core and peer below are
    // rebuilt by `init` for each test.
    QTemporaryDir m_pkiDir;
    Pki m_pki;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CaptureCore> m_core;
    std::unique_ptr<TestPeer> m_peer;
    Route m_route;
    // This is recreated together with `m_peer` in `init` and in `idsOutliveTheServer`.
    WalletServer* m_server = nullptr;
};

void WalletServerSuite::initTestCase()
{
    QString error;
    QVERIFY(m_pkiDir.isValid());
    QVERIFY2(MakePki(m_pkiDir.path(), &m_pki, &error), qPrintable(error));
}

void WalletServerSuite::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_core = std::make_unique<CaptureCore>();
    // These are the same arguments `StartOverHttps` passes, except for the log and data paths.
    QVERIFY(m_core->Init(2, m_dir->filePath(QStringLiteral("kyl.log")), m_dir->filePath(QStringLiteral("kyl")),
                         {QStringLiteral("127.0.0.2")}, QStringLiteral("11"), QString::fromUtf8(m_pki.agentPassphrase),
                         QStringLiteral("abcdefg")));
    m_peer = std::make_unique<TestPeer>();
    m_server = new WalletServer(m_peer.get());
    // Every test starts from the same demo customers, balances and ids.
    m_server->AddDemoData();
}

void WalletServerSuite::cleanup()
{
    // The peer goes first, then the core, then the folder the core logs into.
    m_peer.reset();
    m_core.reset();
    m_dir.reset();
}

QString WalletServerSuite::Ask(const std::function<void(IKylCore*)>& request)
{
    // When the operation builds no document, this returns an empty string without consulting the
    // server.
    m_core->document.clear();
    request(m_core.get());
    if (m_core->document.isEmpty())
        return QString();
    return m_server->Answer(m_core->document);
}

AuthResponse WalletServerSuite::SignIn(const QString& login, const QString& password)
{
    // `this` serves as the receiver, since the captured request never answers through it.
    return m_core->ParseAuthByLoginResponse(
        Ask([&](IKylCore* w) { w->AuthByLogin(login, password, QString(), this, "1f()", true, false); }));
}

bool WalletServerSuite::StartOverHttps(KylCore* wallet)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(m_pki.caCertificate));
    QSslConfiguration::setDefaultConfiguration(tls);
    QString error;
    if (!m_peer->Start(Config::WalletServer(m_pki, QStringLiteral("127.0.0.2")), &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    m_route.To(*m_peer);
    return wallet->Init(2, m_dir->filePath(QStringLiteral("wire.log")), m_dir->filePath(QStringLiteral("wire")),
                        {QStringLiteral("127.0.0.2")}, QStringLiteral("11"), QString::fromUtf8(m_pki.agentPassphrase),
                        QStringLiteral("abcdefg"))
           && wallet->LoadKeys(m_pki.agentPrivateKey, m_pki.serverPublicKey);
}

void WalletServerSuite::signInByLogin()
{
    const QString text =
        Ask([](IKylCore* w) { w->AuthByLogin(kLogin, kPassword, QString(), Rx(), "1f()", true, false); });
    const AuthResponse session = m_core->ParseAuthByLoginResponse(text);
    QCOMPARE(session.error, 100);
    // The session id is 24 characters and matches the one the server stored for the customer.
    QCOMPARE(session.sid.size(), 24);
    QCOMPARE(session.sid, m_server->Customer(kLogin).sid);
    QCOMPARE(session.agree, QStringLiteral("2024-03-01 12:00:00"));
    QCOMPARE(session.name, QStringLiteral("Анна"));
    QCOMPARE(session.surname, QStringLiteral("Демина"));
    QVERIFY(session.moderated);
    QCOMPARE(session.pincount, 3);
    // The demo customer's limit of 1500000 and balance of 150000 are the bounds used by
    // `payments_data`.
    QCOMPARE(session.maxPayment, 1500000);
    QCOMPARE(session.accounts.size(), 1);
    QCOMPARE(session.accounts.at(0).id, 701);
    QCOMPARE(session.accounts.at(0).available, 150000);
    QCOMPARE(session.accounts.at(0).wait, 2500);
    QVERIFY(session.accounts.at(0).general);
    QCOMPARE(session.memos.size(), 2);
    // Memo pay data keeps its fields separated by a tab.
    QCOMPARE(session.memos.at(1).paydata, QStringLiteral("77001\tИванов"));
    QCOMPARE(session.memos.at(1).comment, QStringLiteral("Квартплата"));

    // The document element names the dictionary versions.
    const QList<DictionaryVersion> versions = m_core->ParseDictionariesVersions(text);
    // These versions come from the same sign-in reply text, not from a separate request.
    QCOMPARE(versions.size(), 2);
    QCOMPARE(versions.at(0).Name, QStringLiteral("service"));
    QCOMPARE(versions.at(0).Version, 1);
    QCOMPARE(versions.at(1).Version, 1);
    // The server received the digest, never the password.
    const WalletExchange exchange = m_server->Exchanges().constLast();
    // The digest of "1234" must appear, and the bare password between tags must not.
    QVERIFY(exchange.request.contains(WalletServer::PinDigest(kPassword)));
    QVERIFY(!exchange.request.contains(QStringLiteral(">1234<")));

    // An unknown login is answered with 706.
    QCOMPARE(SignIn(QStringLiteral("9000000000")).error, 706);
}

void WalletServerSuite::wrongPasswordCostsAttemptsAndLocks()
{
    // Attempts start at 3; one wrong password gives 701 and leaves 2.
    AuthResponse answer = SignIn(kLogin, QStringLiteral("bad"));
    QCOMPARE(answer.error, 701);
    QCOMPARE(answer.pincount, 2);
    // A right password gives the attempts back.
    QCOMPARE(SignIn().error, 100);
    // After the reset to 3, the count goes 2, 1, and the third wrong password locks the customer
    // with 700 and a lock date.
    QCOMPARE(SignIn(kLogin, QStringLiteral("bad")).pincount, 2);
    QCOMPARE(SignIn(kLogin, QStringLiteral("bad")).pincount, 1);
    answer = SignIn(kLogin, QStringLiteral("bad"));
    QCOMPARE(answer.error, 700);
    QVERIFY(!answer.lockdate.isEmpty());
    // Locked: even the right password is refused.
    QCOMPARE(SignIn().error, 700);
    // A new password by SMS opens the cabinet again.
    QCOMPARE(m_core->ParseResetPasswordResponse(Ask([](IKylCore* w) { w->ResetPassword(kLogin, Rx(), "1f()"); })), 100);
    const QString fresh = m_server->LastCode(kLogin, QStringLiteral("reset"));
    QCOMPARE(fresh.size(), 6);
    QCOMPARE(SignIn().error, 701);
    QCOMPARE(SignIn(kLogin, fresh).error, 100);
}

void WalletServerSuite::signInWithSmsCode()
{
    // With sign-in codes on, the right password alone gets 714, no session, and no attempt spent.
    m_server->Update(kLogin, [](WalletCustomer& c) { c.useAuthTpin = true; });
    AuthResponse answer = SignIn();
    QCOMPARE(answer.error, 714);
    QCOMPARE(answer.pincount, 3);
    QVERIFY(answer.sid.isEmpty());
    const QString code = m_server->LastCode(kLogin, QStringLiteral("signin"));
    QCOMPARE(code.size(), 6);

    auto withCode = [&](const QString& tpin) {
        return m_core->ParseAuthByLoginResponse(
            Ask([&](IKylCore* w) { w->AuthByLogin(kLogin, kPassword, tpin, Rx(), "1f()", true, true); }));
    };
    // The wrong code is chosen so it never equals the real one: "111111" if the code happens to be
    // "000000". It costs an attempt, 3 to 2.
    answer = withCode(QStringLiteral("000000") == code ? QStringLiteral("111111") : QStringLiteral("000000"));
    QCOMPARE(answer.error, 716);
    QCOMPARE(answer.pincount, 2);
    answer = withCode(code);
    QCOMPARE(answer.error, 100);
    QVERIFY(!answer.sid.isEmpty());
    QVERIFY(m_server->Exchanges().constLast().request.contains(QStringLiteral("<tpin>%1</tpin>").arg(code)));
    // A code serves once.
    QCOMPARE(withCode(code).error, 715);
}

void WalletServerSuite::registration()
{
    // This login is not in the demo data.
    const QString login = QStringLiteral("9112223344");
    auto loginAlone = [&] {
        return m_core->ParseAuthByLoginResponse(
            Ask([&](IKylCore* w) { w->AuthByLogin(login, QString(), QString(), Rx(), "1f()", false, false); }));
    };
    auto withCode = [&](const QString& code) {
        return m_core->ParseAuthByLoginResponse(
            Ask([&](IKylCore* w) { w->AuthByLogin(login, QString(), code, Rx(), "1f()", false, true); }));
    };
    // A code sent before any registration request is answered with 718.
    QCOMPARE(withCode(QStringLiteral("123456")).error, 718);
    // A login alone, without a password, starts registration: 714, and a 6-digit code stored under
    // "registration" that later serves as the password.
    QCOMPARE(loginAlone().error, 714);
    const QString password = m_server->LastCode(login, QStringLiteral("registration"));
    QCOMPARE(password.size(), 6);
    QCOMPARE(withCode(password == QStringLiteral("999999") ? QStringLiteral("888888") : QStringLiteral("999999")).error,
             716);
    const AuthResponse session = withCode(password);
    QCOMPARE(session.error, 100);
    QVERIFY(!session.sid.isEmpty());
    // The placeholder stays until the offer is accepted; the accepted date has the same
    // 19-character length.
    QCOMPARE(session.agree, QStringLiteral("0000-00-00 00:00:00"));
    QVERIFY(session.accounts.isEmpty());
    QVERIFY(m_server->HasCustomer(login));
    // A registered login cannot register again.
    QCOMPARE(loginAlone().error, 703);

    // The offer and the first account.
    const AgreeResponse agreed =
        m_core->ParseAcceptAgreementResponse(Ask([&](IKylCore* w) { w->AcceptAgreement(login, session.sid, Rx(), "1f()"); }));
    QCOMPARE(agreed.error, 100);
    QCOMPARE(agreed.agree.size(), 19);
    QCOMPARE(m_core->ParseCreateAccountResponse(
                 Ask([&](IKylCore* w) { w->CreateAccount(login, session.sid, Rx(), "1f()"); })),
             100);
    const AccountsResponse accounts =
        m_core->ParseGetAccountsResponse(Ask([&](IKylCore* w) { w->GetAccounts(login, session.sid, Rx(), "1f()"); }));
    QCOMPARE(accounts.error, 100);
    QCOMPARE(accounts.accounts.size(), 1);
    QVERIFY(accounts.accounts.at(0).general);
    // The first account is the general one and starts at zero.
    QCOMPARE(accounts.accounts.at(0).available, 0);
    // The password received by SMS signs in from now on.
    const AuthResponse again = SignIn(login, password);
    QCOMPARE(again.error, 100);
    QCOMPARE(again.agree, agreed.agree);
    QCOMPARE(again.accounts.size(), 1);
}

void WalletServerSuite::signInByFingerprint()
{
    const QByteArray print = QByteArrayLiteral("AAECAwQFBgcICQ==");
    auto byPrint = [&](const QByteArray& t) {
        return m_core->ParseAuthByTemplateResponse(
            Ask([&](IKylCore* w) { w->AuthByTemplate(t, Rx(), "1f()"); }));
    };
    // Before the customer holds the template, the print is answered with 711.
    QCOMPARE(byPrint(print).error, 711);
    m_server->Update(kLogin, [&](WalletCustomer& c) { c.authTemplate = QString::fromLatin1(print); });
    const AuthResponse session = byPrint(print);
    QCOMPARE(session.error, 100);
    // The fingerprint session names the login itself, since the request carried none.
    QCOMPARE(session.authKind, 1);
    QCOMPARE(session.login, kLogin);
    QCOMPARE(session.sid, m_server->Customer(kLogin).sid);
    QCOMPARE(session.accounts.size(), 1);
}

void WalletServerSuite::sessionsAndTakeover()
{
    const AuthResponse first = SignIn();
    auto accounts = [&](const QString& sid) {
        return m_core->ParseGetAccountsResponse(Ask([&](IKylCore* w) { w->GetAccounts(kLogin, sid, Rx(), "1f()"); })).error;
    };
    QCOMPARE(accounts(first.sid), 100);
    // An unknown session id is answered with 701, while an ended one gives 730.
    QCOMPARE(accounts(QStringLiteral("NOT-A-SESSION")), 701);
    // Signed in elsewhere: the first session ends.
    const QString other = m_server->TakeOver(kLogin);
    QVERIFY(!other.isEmpty() && other != first.sid);
    QCOMPARE(accounts(first.sid), 730);
    QCOMPARE(accounts(other), 100);
    // A new sign-in here ends the other one too.
    const AuthResponse second = SignIn();
    QCOMPARE(accounts(other), 730);
    QCOMPARE(accounts(second.sid), 100);
    // Every session request is refused the same way.
    QCOMPARE(m_core->ParseGetReportResponse(Ask([&](IKylCore* w) { w->GetReport(kLogin, first.sid, 0, Rx(), "1f()"); })).error,
             730);
    // A payment on the ended session is refused with 730 and leaves no recorded payment.
    QCOMPARE(m_core->ParsePaymentResponse(Ask([&](IKylCore* w) {
                 w->Payment(kLogin, first.sid, kPassword, QString(), QByteArray(), 1, 100, QStringLiteral("9031112233"),
                            Rx(), "1f()");
             })).error,
             730);
    QVERIFY(m_server->Payments().isEmpty());
}

void WalletServerSuite::payments_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("financeTemplate");
    QTest::addColumn<int>("service");
    QTest::addColumn<int>("amount");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("confirmedBy");

    // The same bytes the `payments` test stores as the customer's finance template, so only the
    // "by fingerprint" row matches.
    const QByteArray print = QByteArrayLiteral("RklOQU5DRQ==");
    QTest::newRow("by password") << kPassword << QByteArray() << 1 << 10000 << 100 << QStringLiteral("pin");
    QTest::newRow("by fingerprint") << QString() << print << 4 << 5000 << 100 << QStringLiteral("template");
    QTest::newRow("wrong password") << QStringLiteral("4321") << QByteArray() << 1 << 100 << 701 << QString();
    QTest::newRow("wrong fingerprint") << QString() << QByteArrayLiteral("T1RIRVI=") << 1 << 100 << 701 << QString();
    QTest::newRow("unknown service") << kPassword << QByteArray() << 99 << 100 << 707 << QString();
    QTest::newRow("disabled service") << kPassword << QByteArray() << 6 << 100 << 707 << QString();
    // 150001 is the demo balance of 150000 plus one, and 1500001 is the `maxPayment` of 1500000
    // plus one.
    QTest::newRow("more than the balance") << kPassword << QByteArray() << 1 << 150001 << 709 << QString();
    QTest::newRow("above the payment limit") << kPassword << QByteArray() << 1 << 1500001 << 722 << QString();
}

void WalletServerSuite::payments()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, financeTemplate);
    QFETCH(int, service);
    QFETCH(int, amount);
    QFETCH(int, code);
    QFETCH(QString, confirmedBy);

    // Set before sign-in on every row, so fingerprint rows compare against this value.
    m_server->Update(kLogin, [](WalletCustomer& c) { c.financeTemplate = QStringLiteral("RklOQU5DRQ=="); });
    const AuthResponse session = SignIn();
    const PaymentResponse answer = m_core->ParsePaymentResponse(Ask([&](IKylCore* w) {
        w->Payment(kLogin, session.sid, password, QString(), financeTemplate, service, amount,
                   QStringLiteral("9031112233\tИванов"), Rx(), "1f()");
    }));
    QCOMPARE(answer.error, code);
    const WalletCustomer customer = m_server->Customer(kLogin);
    // A refused payment records nothing and keeps the balance at 150000; a wrong password costs
    // one attempt, 3 to 2.
    if (code != 100) {
        QVERIFY(m_server->Payments().isEmpty());
        QCOMPARE(customer.accounts.at(0).available, qint64(150000));
        if (code == 701)
            QCOMPARE(answer.pincount, 2);
        return;
    }
    // 5000 is the id the demo data gives the first payment.
    QCOMPARE(answer.id, 5000);
    QCOMPARE(m_server->Payments().size(), 1);
    const WalletPayment payment = m_server->Payments().at(0);
    QCOMPARE(payment.confirmedBy, confirmedBy);
    QCOMPARE(payment.service, service);
    QCOMPARE(payment.accepted, qint64(amount));
    QCOMPARE(payment.paydata, QStringLiteral("9031112233\tИванов"));
    QCOMPARE(payment.sid, session.sid);
    QCOMPARE(payment.account, 701);
    QCOMPARE(payment.pinDigest, password.isEmpty() ? QString() : WalletServer::PinDigest(password));
    QCOMPARE(payment.financeTemplate, QString::fromLatin1(financeTemplate));
    // For the "by password" row: 150000 − 10000 = 140000 available, and a turnover of 10000 for
    // the day.
    QCOMPARE(customer.accounts.at(0).available, qint64(150000 - amount));
    QCOMPARE(customer.accounts.at(0).turnoverDay, qint64(amount));
    // The payment is the newest operation of the report.
    const ReportsResponse report = m_core->ParseGetReportResponse(
        Ask([&](IKylCore* w) { w->GetReport(kLogin, session.sid, 0, Rx(), "1f()"); }));
    QCOMPARE(report.error, 100);
    // The report holds the new payment and the demo data's earlier operation, whose `type` is set.
    QCOMPARE(report.operations.size(), 2);
    QCOMPARE(report.operations.at(0).service, service);
    QCOMPARE(report.operations.at(0).accepted, amount);
    QVERIFY(!report.operations.at(0).type);
    QCOMPARE(report.operations.at(0).paydata, payment.paydata);
    QVERIFY(report.operations.at(1).type);
}

void WalletServerSuite::paymentWithSmsCode()
{
    m_server->Update(kLogin, [](WalletCustomer& c) { c.useFinTpin = true; });
    const AuthResponse session = SignIn();
    // The sign-in reply announces that payments need a code.
    QVERIFY(session.usefintpin);
    auto pay = [&](const QString& tpin) {
        return m_core->ParsePaymentResponse(Ask([&](IKylCore* w) {
            w->Payment(kLogin, session.sid, kPassword, tpin, QByteArray(), 2, 2500, QStringLiteral("9035556677"),
                       Rx(), "1f()");
        }));
    };
    // The first payment without a code gets 714, a new code, and no payment.
    PaymentResponse answer = pay(QString());
    QCOMPARE(answer.error, 714);
    QVERIFY(m_server->Payments().isEmpty());
    const QString code = m_server->LastCode(kLogin, QStringLiteral("payment"));
    QCOMPARE(code.size(), 6);
    const QString wrong = code == QStringLiteral("123123") ? QStringLiteral("321321") : QStringLiteral("123123");
    answer = pay(wrong);
    QCOMPARE(answer.error, 716);
    QCOMPARE(answer.pincount, 2);
    // Each wrong code costs an attempt, 3 to 2 to 1; the right code then pays 2500, leaving
    // 147500.
    QCOMPARE(pay(wrong).pincount, 1);
    answer = pay(code);
    QCOMPARE(answer.error, 100);
    QCOMPARE(m_server->Payments().size(), 1);
    QCOMPARE(m_server->Payments().at(0).confirmedBy, QStringLiteral("pin+tpin"));
    QCOMPARE(m_server->Payments().at(0).tpin, code);
    QCOMPARE(m_server->Customer(kLogin).accounts.at(0).available, qint64(150000 - 2500));

    // Three wrong codes kill the code.
    QCOMPARE(pay(QString()).error, 714);
    const QString next = m_server->LastCode(kLogin, QStringLiteral("payment"));
    const QString bad = next == QStringLiteral("123123") ? QStringLiteral("321321") : QStringLiteral("123123");
    QCOMPARE(pay(bad).error, 716);
    QCOMPARE(pay(bad).error, 716);
    // The third wrong code is answered with 719 instead of 716, and the real code then gets 715.
    QCOMPARE(pay(bad).error, 719);
    QCOMPARE(pay(next).error, 715);
    QCOMPARE(m_server->Payments().size(), 1);
}

void WalletServerSuite::accountsMemosReportsTransfer()
{
    const AuthResponse session = SignIn();
    const QString sid = session.sid;
    // Memos.
    const int id = m_core->ParseCreateMemoResponse(Ask([&](IKylCore* w) {
        w->CreateMemoRecord(kLogin, sid, Memo(0, 3, QStringLiteral("12345"), QStringLiteral("Интернет <дома>")),
                            Rx(), "1f()");
    }));
    QCOMPARE(id, 303);
    // This second sign-in ends the first session, so later requests use the server's current
    // session id.
    QCOMPARE(SignIn().memos.constLast().comment, QStringLiteral("Интернет <дома>"));
    const QString sid2 = m_server->Customer(kLogin).sid;
    QCOMPARE(m_core->ParseDeleteMemoResponse(Ask([&](IKylCore* w) { w->DeleteMemoRecord(kLogin, sid2, id, Rx(), "1f()"); })),
             100);
    // Deleting the same memo again gives 713, and the demo's two memos remain.
    QCOMPARE(m_core->ParseDeleteMemoResponse(Ask([&](IKylCore* w) { w->DeleteMemoRecord(kLogin, sid2, id, Rx(), "1f()"); })),
             713);
    QCOMPARE(m_server->Customer(kLogin).memos.size(), 2);

    // Waiting funds.
    auto transfer = [&](int account) {
        return m_core->ParseTransferWaitToBalanceResponse(
            Ask([&](IKylCore* w) { w->TransferWaitToBalance(kLogin, sid2, account, Rx(), "1f()"); }));
    };
    // The demo's waiting 2500 moves to the balance: 150000 + 2500 = 152500. A second transfer gets
    // 728, and an unknown account gets 712.
    TransferResponse moved = transfer(701);
    QCOMPARE(moved.error, 100);
    QCOMPARE(moved.account, 701);
    QCOMPARE(moved.transferwait, 2500);
    QCOMPARE(m_server->Customer(kLogin).accounts.at(0).available, qint64(152500));
    QCOMPARE(transfer(701).error, 728);
    QCOMPARE(transfer(1).error, 712);

    // Report pages: ten operations a page, newest first.
    m_server->Update(kLogin, [](WalletCustomer& c) {
        // Ids 100 to 122 are appended after the demo refill and the transfer above.
        for (int i = 0; i < 23; ++i) {
            WalletOperation o;
            o.id = 100 + i;
            o.account = 701;
            o.service = 1;
            o.accepted = i;
            c.operations.append(o);
        }
    });
    auto page = [&](int n) {
        return m_core->ParseGetReportResponse(Ask([&](IKylCore* w) { w->GetReport(kLogin, sid2, n, Rx(), "1f()"); }));
    };
    // 1 refill + 1 transfer + 23 = 25.
    QCOMPARE(page(0).operations.size(), 10);
    QCOMPARE(page(0).operations.at(0).id, 122);
    QCOMPARE(page(1).operations.at(0).id, 112);
    QCOMPARE(page(2).operations.size(), 5);
    QCOMPARE(page(2).operations.constLast().id, 9001);
    // A page past the end is still answered with 100, just empty.
    const ReportsResponse empty = page(3);
    QCOMPARE(empty.error, 100);
    QVERIFY(empty.operations.isEmpty());
}

void WalletServerSuite::settingsPasswordAndFingerprints()
{
    const QString sid = SignIn().sid;
    PinStateResponse state = m_core->ParseChangeSettingsResponse(
        Ask([&](IKylCore* w) { w->ChangeSettings(kLogin, sid, kPassword, true, true, Rx(), "1f()"); }));
    QCOMPARE(state.error, 100);
    QCOMPARE(state.pincount, 3);
    QVERIFY(m_server->Customer(kLogin).useAuthTpin);
    QVERIFY(m_server->Customer(kLogin).useFinTpin);
    state = m_core->ParseChangeSettingsResponse(
        Ask([&](IKylCore* w) { w->ChangeSettings(kLogin, sid, QStringLiteral("x"), false, false, Rx(), "1f()"); }));
    QCOMPARE(state.error, 701);
    QCOMPARE(state.pincount, 2);
    QVERIFY(m_server->Customer(kLogin).useAuthTpin);

    // From here on, "5678" is the customer's password for the template changes and the final
    // sign-in.
    QCOMPARE(m_core->ParseChangePinResponse(
                 Ask([&](IKylCore* w) { w->ChangePin(kLogin, sid, kPassword, QStringLiteral("5678"), Rx(), "1f()"); })),
             100);
    QCOMPARE(m_server->Customer(kLogin).pinDigest, WalletServer::PinDigest(QStringLiteral("5678")));

    const QByteArray print = QByteArrayLiteral("U0lHTklO");
    state = m_core->ParseChangeTemplateResponse(Ask(
        [&](IKylCore* w) { w->ChangeFingerTemplate(kLogin, sid, QStringLiteral("5678"), print, Rx(), "1f()"); }));
    QCOMPARE(state.error, 100);
    QCOMPARE(m_server->Customer(kLogin).authTemplate, QString::fromLatin1(print));

    // The payment fingerprint is confirmed by an SMS code.
    const QByteArray finance = QByteArrayLiteral("RklOQU5DRQ==");
    const QString financeBefore = m_server->Customer(kLogin).financeTemplate;
    QVERIFY(financeBefore != QString::fromLatin1(finance));
    auto changeFinance = [&](const QString& tpin) {
        return m_core->ParseChangeFinanceTemplateResponse(Ask([&](IKylCore* w) {
            w->ChangeFingerFinanceTemplate(kLogin, sid, QStringLiteral("5678"), tpin, finance, Rx(), "1f()");
        }));
    };
    // Without a code the request is answered with 714 and a code stored under "template"; the
    // stored template changes only when that code comes back.
    QCOMPARE(changeFinance(QString()).error, 714);
    QCOMPARE(m_server->Customer(kLogin).financeTemplate, financeBefore);   // unchanged before the code
    QCOMPARE(changeFinance(m_server->LastCode(kLogin, QStringLiteral("template"))).error, 100);
    QCOMPARE(m_server->Customer(kLogin).financeTemplate, QString::fromLatin1(finance));
    // `useAuthTpin` is still on from the settings change above.
    QVERIFY(SignIn(kLogin, QStringLiteral("5678")).error == 714);   // sign-ins now need a code
}

void WalletServerSuite::dictionaries()
{
    m_server->SetVersion(QStringLiteral("service"), 12);
    m_server->SetVersion(QStringLiteral("commission"), 3);
    const QString signIn =
        Ask([](IKylCore* w) { w->AuthByLogin(kLogin, kPassword, QString(), Rx(), "1f()", true, false); });

    // Local versions 0 and 0: both asked for.
    const QString both = Ask([&](IKylCore* w) { w->UpdateDictionaries(signIn, Rx(), "1f()"); });
    // A fresh core holds no dictionaries, so both are asked for at version 0.
    QCOMPARE(m_server->DictionaryRequests().constLast(), (QStringList{QStringLiteral("service=0"), QStringLiteral("commission=0")}));
    const QList<Service> services = m_core->ParseServicesDictionary(both);
    QCOMPARE(services.size(), 6);
    QCOMPARE(services.at(0).ServiceID, 1);
    QCOMPARE(services.at(0).Title, QStringLiteral("Мобильная связь \"Волна\""));
    QCOMPARE(services.at(0).Group, 1);
    QCOMPARE(services.at(0).MinAmount, 100);
    QCOMPARE(services.at(0).MaxAmount, 1500000);
    QVERIFY(services.at(0).PaymentFields.startsWith(QStringLiteral("0\t0\t0\tНомер телефона\t^9[0-9]{9}$")));
    // The fourth service's payment fields contain exactly one carriage return.
    QCOMPARE(services.at(3).PaymentFields.count(QLatin1Char('\r')), 1);
    QCOMPARE(services.at(1).MaxTax, 1.5f);
    QCOMPARE(services.at(2).PayCost, 500);
    QVERIFY(services.at(5).Disabled);
    const QList<TaxForService> taxes = m_core->ParseTaxesDictionary(both);
    QCOMPARE(taxes.size(), 2);
    QCOMPARE(taxes.at(1).ServiceID, 2);
    QCOMPARE(taxes.at(1).Threshold, 100000.0f);
    QCOMPARE(taxes.at(1).Value, 1.0f);
    const QList<DictionaryVersion> versions = m_core->ParseDictionariesVersions(both);
    QCOMPARE(versions.size(), 2);
    QCOMPARE(versions.at(0).Version, 12);
    QCOMPARE(versions.at(1).Version, 3);

    // Only the dictionary asked for comes back.
    const QString only = m_server->DictionaryReply({QStringLiteral("commission")});
    QVERIFY(m_core->ParseServicesDictionary(only).isEmpty());
    QCOMPARE(m_core->ParseTaxesDictionary(only).size(), 2);
    QVERIFY(!only.contains(QStringLiteral("<title>")));
}

void WalletServerSuite::roadOverHttps()
{
    // The real envelope both ways: TLS with the test CA, the wallet's keys.
    KylCore wallet;
    QVERIFY(StartOverHttps(&wallet));
    Sink sink(&wallet);

    // Each reply arrives asynchronously; each `QTRY` waits until the next text is in, for up to 20
    // s.
    QVERIFY(wallet.AuthByLogin(kLogin, kPassword, QString(), &sink, "1OnReply()", true, false));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, 20000);
    const AuthResponse session = wallet.ParseAuthByLoginResponse(sink.texts.at(0));
    QCOMPARE(session.error, 100);

    // The dictionary request is built from the sign-in reply, which carries the server's versions.
    wallet.UpdateDictionaries(sink.texts.at(0), &sink, "1OnReply()");
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 2, 20000);
    QCOMPARE(wallet.ParseServicesDictionary(sink.texts.at(1)).size(), 6);

    QVERIFY(wallet.Payment(kLogin, session.sid, kPassword, QString(), QByteArray(), 3, 12345,
                           QStringLiteral("12345"), &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 3, 20000);
    const PaymentResponse paid = wallet.ParsePaymentResponse(sink.texts.at(2));
    QCOMPARE(paid.error, 100);
    QCOMPARE(paid.id, m_server->Payments().at(0).id);
    QCOMPARE(m_server->Payments().at(0).accepted, qint64(12345));

    // A request the server cannot read is refused in the envelope.
    m_peer->SetEnvelopeKeys("/kylxmld", m_pki.serverPublicKey, m_pki.serverPrivateKey);
    QVERIFY(wallet.GetAccounts(kLogin, session.sid, &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 4, 20000);
    QCOMPARE(sink.texts.at(3), QStringLiteral("200"));
    QCOMPARE(m_server->Operations(),
             (QStringList{QStringLiteral("authbylogin"), QStringLiteral("reference"), QStringLiteral("payment")}));
}

// The server does what it is asked and answers what the test chooses: the
// payment is made, the password changed, the money moved, the template kept,
// whatever the answer says; the choices are used in order, one a request; a
// reply scripted on the peer comes first and does nothing.
void WalletServerSuite::actsThenAnswersAsChosen()
{
    KylCore wallet;
    QVERIFY(StartOverHttps(&wallet));
    Sink sink(&wallet);
    QVERIFY(wallet.AuthByLogin(kLogin, kPassword, QString(), &sink, "1OnReply()", true, false));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, 20000);
    const QString sid = wallet.ParseAuthByLoginResponse(sink.texts.at(0)).sid;
    const qint64 available = m_server->Customer(kLogin).accounts.first().available;

    const QString technical = QStringLiteral("<corvane><payment error=\"300\"/></corvane>");
    // Two choices are queued for "payment", one per request, in order: a fixed technical answer,
    // then the usual answer with its payment element doubled.
    m_server->ActThenAnswer(QStringLiteral("payment"), technical);
    m_server->ActThenReply(QStringLiteral("payment"), [](const QString& usual) {
        // The usual answer, twice.
        return Reply::Envelope(QString(usual).replace(QStringLiteral("</corvane>"),
                                                      usual.mid(usual.indexOf(QStringLiteral("<payment ")))));
    });
    QCOMPARE(m_server->PendingActThenReply(QStringLiteral("payment")), 2);
    for (int i = 0; i < 2; ++i)
        QVERIFY(wallet.Payment(kLogin, sid, kPassword, QString(), QByteArray(), 3, 1000, QStringLiteral("12345"),
                               &sink, "1OnReply()"));
    // The two replies may arrive in either order, so they are compared as a set. Both payments
    // were made whatever was answered: the balance drops by 2 × 1000.
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 3, 20000);
    QCOMPARE(m_server->Payments().size(), 2);
    QCOMPARE(m_server->Customer(kLogin).accounts.first().available, available - 2000);
    QStringList answers{sink.texts.at(1), sink.texts.at(2)};
    QVERIFY(answers.contains(technical));
    answers.removeAll(technical);
    QCOMPARE(answers.first().count(QStringLiteral("<payment error=\"100\">")), 2);
    QCOMPARE(m_server->PendingActThenReply(QStringLiteral("payment")), 0);
    // Every exchange after the sign-in is marked replaced and still records code 100.
    for (const WalletExchange& exchange : m_server->Exchanges().mid(1)) {
        QVERIFY(exchange.replaced);
        QCOMPARE(exchange.code, 100);
    }

    // The envelope's own code after the change.
    m_server->ActThenReply(QStringLiteral("changepin"), [](const QString&) { return Reply::ServerError(300); });
    QVERIFY(wallet.ChangePin(kLogin, sid, kPassword, QStringLiteral("5678"), &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 4, 20000);
    // The wallet reads only the envelope's code, "300", but the password is changed anyway.
    QCOMPARE(sink.texts.at(3), QStringLiteral("300"));
    QCOMPARE(m_server->Customer(kLogin).pinDigest, WalletServer::PinDigest(QStringLiteral("5678")));

    // A reply scripted on the peer answers instead of the server, which does
    // nothing; the choice waits for the next request.
    m_server->ActThenAnswer(QStringLiteral("memocreate"), QStringLiteral("<corvane><memocreate error=\"0\"/></corvane>"));
    // The peer's queued reply answers the first request with 709 while the server does nothing.
    // The server's choice then answers the second, which adds exactly one memo.
    m_peer->EnqueueOperation(QStringLiteral("memocreate"),
                             Reply::Envelope(QStringLiteral("<corvane><memocreate error=\"709\"/></corvane>")));
    const int memos = int(m_server->Customer(kLogin).memos.size());
    for (int i = 0; i < 2; ++i) {
        QVERIFY(wallet.CreateMemoRecord(kLogin, sid, Memo(0, 3, QStringLiteral("12345"), QStringLiteral("Дом")), &sink,
                                        "1OnReply()"));
        QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 5 + i, 20000);
    }
    QVERIFY(sink.texts.at(4).contains(QStringLiteral("error=\"709\"")));
    QVERIFY(sink.texts.at(5).contains(QStringLiteral("error=\"0\"")));
    QCOMPARE(m_server->Customer(kLogin).memos.size(), memos + 1);
}

// A wallet server that streams a reply without end, with no length: the
// reply is refused once it passes the wallet's bound, the process holds no
// more than the bound and a margin, the parser is handed nothing, and the
// next request is answered as usual.
void WalletServerSuite::floodedReplyIsRefused()
{
    KylCore wallet;
    QVERIFY(StartOverHttps(&wallet));
    Sink sink(&wallet);
    QVERIFY(wallet.AuthByLogin(kLogin, kPassword, QString(), &sink, "1OnReply()", true, false));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, 20000);
    const AuthResponse session = wallet.ParseAuthByLoginResponse(sink.texts.at(0));
    QCOMPARE(session.error, 100);

    const qint64 cap = ProtocolHandler::MaxReplyBytes(ProtocolHandler::WalletFlavour, ProtocolHandler::EnvelopeKind);
    // The peer offers 512 MiB beyond the bound, far more than the wallet should ever read.
    const qint64 streamed = cap + 512 * 1024 * 1024;
    // Over TLS the socket decrypts into a buffer of its own until the abort
    // reaches Qt's network thread: a few megabytes, some tens at worst.
    const qint64 margin = 48 * 1024 * 1024;
    Reply flood = Reply::Envelope(QStringLiteral("<corvane><getaccounts error=\"100\">"));
    flood.streamBytes = streamed;
    m_peer->EnqueueOperation(QStringLiteral("getaccounts"), flood);

    // The transport's own line about it is written at the verbose levels
    // (at the default level its asker, a wallet window, writes one line).
    wallet.SetLogLevel(1);
    const qint64 before = ProcessMemory("VmRSS");
    // `VmRSS` and `VmHWM` are the Linux resident and peak sizes. The memory check runs only when
    // the first reading worked and the peak could be reset.
    const bool peakKnown = before > 0 && ResetPeakMemory();
    QVERIFY(wallet.GetAccounts(kLogin, session.sid, &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 2, 20000);
    const qint64 peak = ProcessMemory("VmHWM");
    // A refused reply reaches the slot as an empty text, and the peer stops before it has streamed
    // everything.
    QVERIFY(sink.texts.at(1).isEmpty());
    QVERIFY2(m_peer->StreamedBytes() < streamed, qPrintable(QString::number(m_peer->StreamedBytes())));
    if (peakKnown)
        QVERIFY2(peak - before < cap + margin,
                 qPrintable(QStringLiteral("grew by %1 bytes, cap %2").arg(peak - before).arg(cap)));
    QFile log(m_dir->filePath(QStringLiteral("wire.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains(
        QStringLiteral("Reply from [127.0.0.2] refused: larger than %1 bytes").arg(cap).toUtf8()));

    // Nothing of it stays: the next reply is read as usual.
    QVERIFY(wallet.GetAccounts(kLogin, session.sid, &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 3, 20000);
    QVERIFY(sink.texts.at(2).contains(QStringLiteral("error=\"100\"")));
}

// With an ids file, a server started again gives none of the ids it gave
// before: the next payment and template go on from where it stopped.
void WalletServerSuite::idsOutliveTheServer()
{
    const QString ids = m_dir->filePath(QStringLiteral("ids.json"));
    QVERIFY(m_server->SetIdsFile(ids));
    auto payAndSave = [&](int* paymentId, int* memoId) {
        const AuthResponse session = SignIn();
        *paymentId = m_core->ParsePaymentResponse(Ask([&](IKylCore* w) {
                                 w->Payment(kLogin, session.sid, kPassword, QString(), QByteArray(), 1, 10000,
                                            QStringLiteral("9031112233"), Rx(), "1f()");
                             })).id;
        *memoId = m_core->ParseCreateMemoResponse(Ask([&](IKylCore* w) {
            w->CreateMemoRecord(kLogin, session.sid, Memo(0, 1, QStringLiteral("9031112233"), QStringLiteral("x")),
                                Rx(), "1f()");
        }));
    };
    int firstPayment = 0;
    int firstMemo = 0;
    payAndSave(&firstPayment, &firstMemo);
    QVERIFY(firstPayment > 0 && firstMemo > 0);

    // The same server started again over the same file, its customers anew.
    m_peer = std::make_unique<TestPeer>();
    m_server = new WalletServer(m_peer.get());
    QVERIFY(m_server->SetIdsFile(ids));
    m_server->AddDemoData();
    int secondPayment = 0;
    int secondMemo = 0;
    payAndSave(&secondPayment, &secondMemo);
    // Each id continues one past the last one given before the restart.
    QCOMPARE(secondPayment, firstPayment + 1);
    QCOMPARE(secondMemo, firstMemo + 1);

    // A file that cannot be read is refused with its reason.
    QFile broken(m_dir->filePath(QStringLiteral("broken.json")));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not json");
    broken.close();
    QString error;
    TestPeer otherPeer;
    // A server on a peer of its own reads the broken file, and the error names the file.
    QVERIFY(!WalletServer(&otherPeer).SetIdsFile(broken.fileName(), &error));
    QVERIFY(error.contains(QStringLiteral("broken.json")));
}

// Runs the suite under a `QCoreApplication`, without a GUI.
QTEST_GUILESS_MAIN(WalletServerSuite)
#include "tst_walletserver.moc"
