// The wallet payment window: the commission estimate worked out by hand, the
// service texts, templates put into the fields, the apply checks in their
// order, the payment data the wallet test peer decodes, every reply, the SMS
// code and fingerprint confirmations (with our scanner library), and making
// and removing templates.

#include <QCryptographicHash>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QToolTip>
#include <QTest>

#include <functional>
#include <memory>

#include "fakeshell.h"
#include "hlvcontrol.h"
#include "halvaron.h"
#include "halvaronhandler.h"
#include "kylcore.h"
#include "kylmainwindow.h"
#include "kylpaymentrules.h"
#include "kylpaymentwindow.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "peerpki.h"
#include "resultcodes.h"
#include "peerroute.h"
#include "testpeer.h"

using namespace peer;

namespace {

// Every session that Open builds carries this login and session id, and each expected wallet
// document below has them in its auth block.
const QString kLogin = QStringLiteral("9001234567");
const QString kSid = QStringLiteral("SID-77");
// Only a login session (kind 2) keeps this sign-in password. The expected documents carry the MD5
// of the password typed in the window instead.
const QString kSignInPassword = QStringLiteral("sign-in-password");

// Field definitions: parts 3 and 4 are the caption and the expression, part 6
// the prefix and whether it goes in front of the value.
const QString kPhoneField = QStringLiteral("0\t0\t0\tНомер телефона\t[0-9]{10}\t\t");
// The comment field allows no digit, so "abc1" fails. "a\tb" still matches this expression, so the
// refusal of that row comes from the tab itself.
const QString kCommentField = QStringLiteral("0\t0\t0\tКомментарий\t[^0-9]*\t\t");
// The account field takes digits, with the prefix "77" put in front when sent. Typed "123" travels
// as "77123", and SetMemo takes two characters off again.
const QString kAccountField = QStringLiteral("0\t0\t0\tЛицевой счет\t[0-9]+\t\t77;1");
// Roubles with an optional comma and one or two decimals, as "5,00". For service 262,
// applyRefusals compares this field with the amount to credit.
const QString kFineField = QStringLiteral("0\t0\t0\tСумма штрафа\t[0-9]+(,[0-9]{1,2})?\t\t");

// The worked example: 1.5 % but not less than 10 kopecks, maximum 100 %.
Service ExampleService()
{
    // Amounts are in kopecks. MaxAmount 100000000 is shown as 1000000 roubles, PayCost 10 is the
    // least cost of 0.10, and PayCostPercents 1.5 becomes 150 per 10000 in the worked comments
    // below.
    Service s;
    s.ID = 1;
    s.ServiceID = 42;
    s.Title = QStringLiteral("Связь");
    s.MinAmount = 0;
    s.MaxAmount = 100000000;
    s.MaxTax = 100;
    s.PayCostPercents = 1.5f;
    s.PayCost = 10;
    return s;
}

// Copies the worked example and applies only the change a row needs, so each row differs from
// ExampleService in the fields its lambda names.
Service With(std::function<void(Service&)> change)
{
    Service s = ExampleService();
    change(s);
    return s;
}

// Types a text one key at a time, as a person does (any character, not only
// those of the ASCII keyboard).
void Type(QWidget* widget, const QString& text)
{
    // Each character is sent as the event's text with Qt::Key_unknown, so validators and the
    // KOI8-R check see Cyrillic and other non-ASCII characters one key at a time. QTest::keyClicks
    // is kept for digits and Latin text.
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

QString Md5(const QString& text)
{
    // Hex digest of the text's UTF-8 bytes. Every expected <pin> is built with it from the
    // password typed in the window.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString PaymentReply(int code, int pincount = -2)
{
    // The default -2 leaves out the <auth> block entirely. That is how the "without attempts" rows
    // differ from a pincount of 0.
    QString inner = pincount == -2 ? QString()
                                   : QStringLiteral("<auth><pincount>%1</pincount></auth>").arg(pincount);
    // A success names the payment the server made.
    if (code == 100)
        inner += QStringLiteral("<payment><id>5001</id></payment>");
    // The code goes into the error attribute and the optional blocks go inside. Callers wrap the
    // result with Reply::Envelope, or compare it to pick the 701/2 row in replies.
    return QStringLiteral("<corvane><payment error=\"%1\">%2</payment></corvane>").arg(code).arg(inner);
}

} // namespace

// A Qt Test suite that builds a fresh core, shell, cabinet and payment window for every test. The
// window talks over TLS to a local test peer and to a scripted fingerprint library, and each _data
// function feeds rows to the test of the same name.
class KylPaymentSuite : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once for the whole run. init and cleanup run around every test function
    // and every data row.
    void initTestCase();
    void init();
    void cleanup();

    // The first three pairs test the static rules with no window shown; operatorCost and
    // serviceTexts also check that the window agrees.
    void operatorCost_data();
    void operatorCost();
    void estimates_data();
    void estimates();
    void serviceTexts_data();
    void serviceTexts();

    void form();
    void setMemo_data();
    void setMemo();
    void estimateInTheWindow();
    void applyRefusals_data();
    void applyRefusals();
    void paymentData();
    void replies_data();
    void replies();
    void smsCodeResendCarriesTheTypedPin();
    void smsCodeRejected();
    void fingerprintRoad();
    void fingerprintScannerFails();
    void closingStopsTheScan();
    void createTemplates();
    void removeTemplates();
    void enterPaysNeverMakesATemplate_data();
    void enterPaysNeverMakesATemplate();
    void unsendableTextRefusedWhereTyped_data();
    void unsendableTextRefusedWhereTyped();

private:
    // A window for a service in a session of the given kind (1 fingerprint,
    // 2 login and password), shown as the cabinet shows it.
    void Open(const Service& service, int authKind = 2);
    void TypeAmount(const QString& text);
    void SetFields(const QStringList& texts);
    // Waits for the peer to have received `count` wallet requests.
    bool WaitForRequests(int count);
    // The decoded text of the last document the peer received. Tests compare it whole, or search
    // it, against XML built from the constants above.
    QString LastDocument() const { return m_peer.LastReceived().decodedText; }
    QString LogText() const;

    // The PKI is made once and kept for the whole run, because the peer uses its files from
    // initTestCase on and every core made in init uses them too.
    QTemporaryDir m_pkiDir;
    Pki m_pki;
    TestPeer m_peer;
    Route m_route;
    std::unique_ptr<HlvControl> m_hlv;

    // A per-test directory for the core's log and data. It is replaced in init, so LogText never
    // counts lines written by an earlier test.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<KylCore> m_core;
    std::unique_ptr<guitest::FakeShell> m_shell;
    // Created in init with the shell as their argument. The shell is given the cabinet, and the
    // payment window is the window under test.
    KylMainWindow* m_cabinet = nullptr;
    KylPaymentWindow* m_window = nullptr;
};

void KylPaymentSuite::initTestCase()
{
    // Registration comes first, before any data function adds a Service column or a spy sees a
    // wallet signal.
    RegisterWalletMetaTypes();
    QVERIFY(m_pkiDir.isValid());
    QString error;
    QVERIFY2(MakePki(m_pkiDir.path(), &m_pki, &error), qPrintable(error));
    // The test CA goes into the process-wide default TLS configuration, so the core's connections
    // accept the certificate the peer presents.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(m_pki.caCertificate));
    QSslConfiguration::setDefaultConfiguration(tls);

    Config config = Config::Wallet();
    config.address = QHostAddress(QStringLiteral("127.0.0.2"));
    config.tlsCertificatePath = m_pki.tlsCertificate;
    config.tlsPrivateKeyPath = m_pki.tlsPrivateKey;
    config.walletAgentPublicKeyPath = m_pki.agentPublicKey;
    config.walletServerPrivateKeyPath = m_pki.serverPrivateKey;
    QVERIFY2(m_peer.Start(config, &error), qPrintable(error));
    m_route.To(m_peer);

    // The driver path is set before HlvControl is made. A library that fails to load ends the run
    // with its own error text.
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    m_hlv = std::make_unique<HlvControl>();
    QVERIFY2(m_hlv->IsLoaded(), qPrintable(m_hlv->ErrorString()));
}

void KylPaymentSuite::init()
{
    // The scanner script, the scripted replies and the received list are reset, so no reply or
    // count leaks from one test into the next.
    m_hlv->Reset();
    m_peer.ClearScripts();
    m_peer.ClearReceived();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());

    m_core = std::make_unique<KylCore>();
    QVERIFY(m_core->Init(2, m_dir->filePath(QStringLiteral("kyl.log")), m_dir->filePath(QStringLiteral("kyl")),
                         {QStringLiteral("127.0.0.2")}, QStringLiteral("11"), QString::fromUtf8(m_pki.agentPassphrase),
                         QStringLiteral("abcdefg")));
    QVERIFY(m_core->LoadKeys(m_pki.agentPrivateKey, m_pki.serverPublicKey));

    // The shell is filled with the core, the data path and the cabinet before the payment window
    // is made from it.
    m_shell = std::make_unique<guitest::FakeShell>();
    m_shell->wallet = m_core.get();
    m_shell->dataPath = m_dir->path();
    m_cabinet = new KylMainWindow(m_shell.get());
    m_shell->kylMainWindow = m_cabinet;
    m_window = new KylPaymentWindow(m_shell.get());
}

void KylPaymentSuite::cleanup()
{
    // The window pointers are only cleared here, never deleted. The shell holds m_core's pointer,
    // so it is reset before the core, and both go before the directory that holds their log and
    // data.
    m_window = nullptr;
    m_cabinet = nullptr;
    m_shell.reset();
    m_core.reset();
    m_dir.reset();
}

void KylPaymentSuite::Open(const Service& service, int authKind)
{
    // The successful reply documents in this suite also carry error 100. Only kind 2 gets the
    // sign-in password, so a fingerprint session has none.
    AuthResponse session;
    session.error = 100;
    session.authKind = authKind;
    session.login = kLogin;
    session.sid = kSid;
    session.password = authKind == 2 ? kSignInPassword : QString();
    // Assigning replaces the whole session, memos included. That is why tests that need templates
    // set them after Open.
    m_shell->walletSession = session;
    m_window->SetService(service);
    m_window->setWindowTitle(QStringLiteral("Новый платеж - %1").arg(service.Title));
    m_window->show();
}

void KylPaymentSuite::TypeAmount(const QString& text)
{
    // The box is cleared, then filled key by key, so the validator and the estimate run on every
    // character, as they do for a person typing.
    QLineEdit* box = m_window->Form().enteredAmountBox;
    box->clear();
    QTest::keyClicks(box, text);
}

void KylPaymentSuite::SetFields(const QStringList& texts)
{
    // The loop stops at the shorter of the two lists, so extra texts are dropped. SetText fills a
    // field without key events or its validator.
    for (int i = 0; i < texts.size() && i < m_window->Fields().size(); ++i)
        m_window->Fields().at(i)->SetText(texts.at(i));
}

bool KylPaymentSuite::WaitForRequests(int count)
{
    // Polls every 10 ms for at most 15 s, then reads the count once more, so a request that lands
    // at the deadline still counts.
    QElapsedTimer timer;
    timer.start();
    while (m_peer.ReceivedCount() < count && timer.elapsed() < 15000)
        QTest::qWait(10);
    return m_peer.ReceivedCount() >= count;
}

QString KylPaymentSuite::LogText() const
{
    // An empty string when the log cannot be opened, so a count of any log line is then 0.
    QFile file(m_dir->filePath(QStringLiteral("kyl.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// ---------------------------------------------------------------------------
// Without the window

void KylPaymentSuite::operatorCost_data()
{
    // Amounts and costs are in kopecks. Each row is checked both by the static rule and by the
    // window set to the same service.
    QTest::addColumn<Service>("service");
    QTest::addColumn<qint64>("amount");
    QTest::addColumn<qint64>("cost");

    // 1000 × 150 / 10000 = 15, which is above the least cost of 10, so 15 stands.
    QTest::newRow("1.5 % of 10.00 above the least 0.10") << ExampleService() << qint64(1000) << qint64(15);
    // 100 × 150 / 10000 = 1.5 truncates to 1, which the least cost raises to 10.
    QTest::newRow("1.5 % of 1.00 below the least 0.10") << ExampleService() << qint64(100) << qint64(10);
    // 1099 × 150 / 10000 = 16.485, truncated to 16 rather than rounded.
    QTest::newRow("share truncated: 1.5 % of 10.99") << ExampleService() << qint64(1099) << qint64(16);
    // With no percent and no least cost, only the added 20 remains.
    QTest::newRow("append without percent") << With([](Service& s) { s.PayCostPercents = 0; s.PayCost = 0; s.PayCostAppend = 20; })
                                            << qint64(1000) << qint64(20);
    // The 15 from the percent plus the 20 added gives 35.
    QTest::newRow("append plus percent") << With([](Service& s) { s.PayCost = 0; s.PayCostAppend = 20; })
                                         << qint64(1000) << qint64(35);
    // MaxTax 0 overrides the percent: there is no cost at all on 1000.
    QTest::newRow("MaxTax 0: none") << With([](Service& s) { s.MaxTax = 0; }) << qint64(1000) << qint64(0);
    // Zero and negative amounts give 0, not the least cost of 10.
    QTest::newRow("amount 0") << ExampleService() << qint64(0) << qint64(0);
    QTest::newRow("negative amount") << ExampleService() << qint64(-500) << qint64(0);
    // 2147483647 × 150 overflows 32 bits. Done in 64 bits and divided by 10000 it gives
    // 32212254.705, truncated to 32212254.
    QTest::newRow("largest amount in 64 bits") << ExampleService() << qint64(2147483647) << qint64(32212254);
}

void KylPaymentSuite::operatorCost()
{
    QFETCH(Service, service);
    QFETCH(qint64, amount);
    QFETCH(qint64, cost);
    // Both must agree: the window's OperatorCost gives for its current service what the static
    // rule gives for the same service.
    QCOMPARE(KylPaymentRules::OperatorCost(service, amount), cost);
    m_window->SetService(service);
    QCOMPARE(m_window->OperatorCost(amount), cost);
}

void KylPaymentSuite::estimates_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("accountedText");
    QTest::addColumn<QString>("taxText");
    QTest::addColumn<int>("accounted");
    QTest::addColumn<int>("operatorPart");

    // Refused rows show this bare label, with no amount and an empty text to credit.
    const QString bare = QStringLiteral("Комиссия:");
    auto tax = [](const char* roubles) { return QStringLiteral("Комиссия: %1 руб.").arg(QLatin1String(roubles)); };
    // Rows give the typed text, the outcome, the two texts the window shows, and the credited
    // amount and the operator's part in kopecks.
    const int refused = KylEstimate::Refused, credited = KylEstimate::Credited;

    // a = 1000; cost 1000 x 150 / 10000 = 15 >= 10; x = 1000; 1000 - 15 = 985.
    QTest::newRow("worked example") << ExampleService() << "10" << credited << "9.85" << tax("0.15") << 985 << 15;
    // No maximum: no cost, x = 0, the whole amount.
    QTest::newRow("MaxTax 0") << With([](Service& s) { s.MaxTax = 0; s.MinTax = 300; }) << "10" << credited << "10.00"
                              << tax("0.00") << 1000 << 0;
    // The gate: no operator's part; g = m = 5000; x = 100000; 100000 - 5000.
    QTest::newRow("gate with MinTax 5000")
        << With([](Service& s) { s.HasNoCommissionGate = true; s.MinTax = 5000; }) << "1000" << credited << "950.00"
        << tax("50.00") << 95000 << 0;
    // Cost max(75, 10000) = 10000 takes the 5000 entered.
    QTest::newRow("cost takes the whole amount") << With([](Service& s) { s.PayCost = 10000; }) << "50"
                                                 << int(KylEstimate::CostTakesAll) << "0.00" << tax("50.00") << 0 << 0;
    // Cost 15 below the fixed 50: the operator takes 50.
    QTest::newRow("FixedTax above the cost") << With([](Service& s) { s.FixedTax = 50; }) << "10" << credited << "9.50"
                                             << tax("0.50") << 950 << 50;
    // Cost 15 above the fixed 5: the agent's part -10 makes 5 together.
    QTest::newRow("FixedTax below the cost") << With([](Service& s) { s.FixedTax = 5; }) << "10" << credited << "9.95"
                                             << tax("0.05") << 995 << 15;
    // No cost; m = trunc(2.5 x 1022 / 100 = 25.55) = 25 (rounding would give 26).
    QTest::newRow("minimum percent truncated")
        << With([](Service& s) { s.PayCostPercents = 0; s.PayCost = 0; s.MinTaxPercents = 2.5f; }) << "10.22"
        << credited << "9.97" << tax("0.25") << 997 << 0;
    // Cost 15 below m = 25: the operator's part becomes 25.
    QTest::newRow("minimum percent raises the operator's part")
        << With([](Service& s) { s.MinTaxPercents = 2.5f; }) << "10.22" << credited << "9.97" << tax("0.25") << 997 << 25;
    // MinTax 300 is above the 1.5 % share.
    QTest::newRow("minimum in kopecks") << With([](Service& s) { s.MinTax = 300; }) << "10" << credited << "7.00"
                                        << tax("3.00") << 700 << 300;
    // Cost 100; x = trunc(1030 x 5 / 100 = 51.5) = 51; g = 51 - 100.
    QTest::newRow("maximum percent truncated") << With([](Service& s) { s.PayCost = 100; s.MaxTax = 5; }) << "10.30"
                                               << credited << "9.79" << tax("0.51") << 979 << 100;
    // x = trunc(100 x 0.5 / 100 = 0.5) = 0: no commission at all.
    QTest::newRow("maximum of nothing") << With([](Service& s) { s.MaxTax = 0.5f; }) << "1" << credited << "1.00"
                                        << tax("0.00") << 100 << 0;
    // Gate, m = 2000 capped at x = 1000: nothing left.
    QTest::newRow("commission leaves nothing")
        << With([](Service& s) { s.HasNoCommissionGate = true; s.MinTax = 2000; }) << "10"
        << int(KylEstimate::NothingLeft) << "0.00" << tax("10.00") << 0 << 0;
    // 20 + 15 = 35.
    QTest::newRow("cost with append") << With([](Service& s) { s.PayCostAppend = 20; }) << "10" << credited << "9.65"
                                      << tax("0.35") << 965 << 35;
    // Cost 35 leaves 965: whole roubles 900, the 65 kopecks go to the commission.
    QTest::newRow("RoundAmount 1") << With([](Service& s) { s.PayCost = 35; s.RoundAmount = 1; }) << "10" << credited
                                   << "9" << tax("1") << 900 << 35;
    // Cost max(40, 50) leaves 2650: tens of roubles 2000.
    QTest::newRow("RoundAmount 2") << With([](Service& s) { s.PayCost = 50; s.RoundAmount = 2; }) << "27" << credited
                                   << "20" << tax("7") << 2000 << 50;
    // Only RoundAmount 1 (whole roubles) and 2 (tens) round. With 3, the 965 and its texts stay as
    // if there were no rounding.
    QTest::newRow("RoundAmount 3 rounds nothing") << With([](Service& s) { s.PayCost = 35; s.RoundAmount = 3; }) << "10"
                                                  << credited << "9.65" << tax("0.35") << 965 << 35;
    // 1,5 is 150 kopecks; cost max(2, 10).
    QTest::newRow("1,5 accepted") << ExampleService() << "1,5" << credited << "1.40" << tax("0.10") << 140 << 10;
    // A leading zero refuses the text, in "0.5" as in "05". So do eleven digits, 21474836.48 (one
    // kopeck past 2147483647), a letter, and an empty box. Each gives Refused, zero amounts and
    // the bare label.
    QTest::newRow("0.5 refused") << ExampleService() << "0.5" << refused << "" << bare << 0 << 0;
    QTest::newRow("05 refused") << ExampleService() << "05" << refused << "" << bare << 0 << 0;
    QTest::newRow("99999999999 refused") << ExampleService() << "99999999999" << refused << "" << bare << 0 << 0;
    QTest::newRow("21474836.48 does not fit") << ExampleService() << "21474836.48" << refused << "" << bare << 0 << 0;
    QTest::newRow("1x5 is no number") << ExampleService() << "1x5" << refused << "" << bare << 0 << 0;
    QTest::newRow("empty") << ExampleService() << "" << refused << "" << bare << 0 << 0;
    // Cost 2147483647 x 150 / 10000 = 32212254, computed in 64 bits.
    QTest::newRow("largest amount") << ExampleService() << "21474836.47" << credited << "21152713.93"
                                    << tax("322122.54") << 2115271393 << 32212254;
    // Here MinAmount 1000 is compared with the 999 entered, so 10.00 passes even though only 9.85
    // is credited. applyRefusals then refuses that same 985 by the amount to credit.
    QTest::newRow("below the minimum") << With([](Service& s) { s.MinAmount = 1000; }) << "9.99"
                                       << int(KylEstimate::BelowMinimum) << "" << bare << 0 << 0;
    QTest::newRow("at the minimum") << With([](Service& s) { s.MinAmount = 1000; }) << "10" << credited << "9.85"
                                    << tax("0.15") << 985 << 15;
}

void KylPaymentSuite::estimates()
{
    QFETCH(Service, service);
    QFETCH(QString, text);
    QFETCH(int, outcome);
    QFETCH(QString, accountedText);
    QFETCH(QString, taxText);
    QFETCH(int, accounted);
    QFETCH(int, operatorPart);

    // One call parses the text and computes every amount and text, without a window.
    const KylEstimate estimate = KylPaymentRules::Estimate(service, text);
    QCOMPARE(int(estimate.outcome), outcome);
    QCOMPARE(estimate.accountedText, accountedText);
    QCOMPARE(estimate.taxText, taxText);
    QCOMPARE(estimate.accounted, accounted);
    QCOMPARE(estimate.operatorPart, operatorPart);
    // For credited rows the entered kopecks must equal ParseRoubles of the same text. The
    // commission is entered minus credited, for example 1000 − 985 = 15.
    if (outcome == KylEstimate::Credited) {
        int entered = 0;
        QVERIFY(KylPaymentRules::ParseRoubles(text, &entered));
        QCOMPARE(estimate.entered, entered);
        QCOMPARE(estimate.commission, entered - accounted);
    }
}

void KylPaymentSuite::serviceTexts_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("limits");

    // This suffix ends every operator-cost line. The rows without an operator cost (MaxTax 0
    // alone, the fixed sum, minimum and maximum) lack it.
    const QString ifAgent = QStringLiteral(", если взимается комиссия агента</b><br/>");
    // The example's 0 and 100000000 kopecks, shown in roubles with no decimals.
    const QString limits = QStringLiteral("Минимальная сумма: 0 руб. Максимальная сумма: 1000000 руб.");
    // With MaxTax 0, only the zero maximum is shown, even though FixedTax 100 is set.
    QTest::newRow("MaxTax 0 alone") << With([](Service& s) { s.MaxTax = 0; s.FixedTax = 100; })
                                    << "Максимальная сумма комиссии: 0%<br/>" << limits;
    // Percent 1.5 with the least cost of 10 kopecks is shown as 0.1 roubles, with trailing zeros
    // dropped.
    QTest::newRow("percent, but not less than")
        << ExampleService() << "<b>Комиссия оператора: 1.5%, но не менее 0.1 руб." + ifAgent << limits;
    // Percent 2.5 and an added 150 kopecks shown as 1.5 roubles are joined by a plus when PayCost
    // is 0.
    QTest::newRow("percent plus append")
        << With([](Service& s) { s.PayCostPercents = 2.5f; s.PayCostAppend = 150; s.PayCost = 0; })
        << "<b>Комиссия оператора: 2.5% + 1.5 руб." + ifAgent << limits;
    // With no percent, the larger of append 150 and cost 300 is shown alone: 3 roubles.
    QTest::newRow("append: the larger of append and cost")
        << With([](Service& s) { s.PayCostPercents = 0; s.PayCostAppend = 150; s.PayCost = 300; })
        << "<b>Комиссия оператора: 3 руб." + ifAgent << limits;
    // Cost 50 alone, shown as 0.5 roubles.
    QTest::newRow("cost alone") << With([](Service& s) { s.PayCostPercents = 0; s.PayCost = 50; })
                                << "<b>Комиссия оператора: 0.5 руб." + ifAgent << limits;
    // FixedTax 1000 is shown as 10 roubles and hides the set MinTax and MaxTax.
    QTest::newRow("fixed sum hides the minimum and maximum")
        << With([](Service& s) { s.PayCostPercents = 0; s.PayCost = 0; s.FixedTax = 1000; s.MinTax = 500; s.MaxTax = 5; })
        << "Фиксированная сумма комиссии: 10 руб.<br/>" << limits;
    // Without an operator cost or a fixed sum, the minimum in roubles, the minimum percent and the
    // maximum percent each get their own line.
    QTest::newRow("minimum and maximum")
        << With([](Service& s) { s.PayCostPercents = 0; s.PayCost = 0; s.MinTax = 500; s.MinTaxPercents = 1.5f; s.MaxTax = 5; })
        << "Минимальная сумма комиссии: 5 руб.<br/>Минимальная сумма комиссии: 1.5%<br/>"
           "Максимальная сумма комиссии: 5%<br/>"
        << limits;
    // 1099 and 1500099 kopecks become 10 and 15000: kopecks are dropped, not rounded. RoundAmount
    // 1 and CheckPayData each add a line to the limits.
    QTest::newRow("limits in whole roubles, rounding, check")
        << With([](Service& s) { s.MinAmount = 1099; s.MaxAmount = 1500099; s.RoundAmount = 1; s.CheckPayData = true; })
        << "<b>Комиссия оператора: 1.5%, но не менее 0.1 руб." + ifAgent
        << "Минимальная сумма: 10 руб. Максимальная сумма: 15000 руб.<br/>Сумма платежа будет округлена до "
           "большего целого<br/>Для введенных реквизитов будет произведена дополнительная проверка";
    // RoundAmount 2 adds the tens-of-roubles line to the limits, after the two sums.
    QTest::newRow("tens of roubles") << With([](Service& s) { s.RoundAmount = 2; })
                                     << "<b>Комиссия оператора: 1.5%, но не менее 0.1 руб." + ifAgent
                                     << limits + "<br/>Сумма платежа будет округлена до десятков рублей";
}

void KylPaymentSuite::serviceTexts()
{
    QFETCH(Service, service);
    QFETCH(QString, rules);
    QFETCH(QString, limits);
    QCOMPARE(KylPaymentRules::RulesText(service), rules);
    QCOMPARE(KylPaymentRules::LimitsText(service), limits);
    // SetService alone fills both labels with the same texts the static rules give.
    m_window->SetService(service);
    QCOMPARE(m_window->Form().taxesValuesLabel->text(), rules);
    QCOMPARE(m_window->Form().paymentRangesLabel->text(), limits);
}

// ---------------------------------------------------------------------------
// The window

void KylPaymentSuite::form()
{
    // Defaults before any service is set: no template (MemoId −1) and no service (ServiceID −1).
    const auto& ui = m_window->Form();
    QCOMPARE(m_window->objectName(), QStringLiteral("KylPaymentWindow"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Form"));
    QCOMPARE(m_window->maximumSize(), QSize(1000, 1000));
    QCOMPARE(m_window->MemoId(), -1);
    QCOMPARE(m_window->CurrentService().ServiceID, -1);
    QCOMPARE(ui.providerFieldsGroupBox->title(), QStringLiteral("Реквизиты платежа"));
    QCOMPARE(ui.providerFieldsGroupBox->layout()->contentsMargins(), QMargins(0, 5, 0, 0));
    QCOMPARE(ui.gridLayout->contentsMargins(), QMargins(9, 15, 9, 9));
    QCOMPARE(ui.passwordBox->echoMode(), QLineEdit::Password);
    QCOMPARE(ui.applyPaymentButton->text(), QStringLiteral("Провести"));
    QCOMPARE(ui.cancelPaymentButton->text(), QStringLiteral("Отмена"));
    QCOMPARE(ui.clearFieldsButton->text(), QStringLiteral("Очистить"));
    QVERIFY(ui.toTemplatesButton->text().isEmpty());
    QCOMPARE(m_window->TpinDialog()->parent(), m_window);

    // A login session shows the password; fields follow the description.
    Service service = ExampleService();
    // The description is split at "\r". The empty part between the two separators and the one
    // after the last make no field, so two fields result.
    service.PaymentFields = kPhoneField + "\r\r" + kAccountField + "\r";
    Open(service, 2);
    QVERIFY(ui.passwordBox->isVisible());
    QCOMPARE(m_window->Fields().size(), 2);
    QCOMPARE(m_window->Fields().at(0)->FieldName(), QStringLiteral("Номер телефона"));
    // The sixth part, "77;1", gives the account field its prefix "77".
    QCOMPARE(m_window->Fields().at(1)->Prefix(), QStringLiteral("77"));
    // Open moves focus to the first field's input. QTRY waits, since focus can land after the
    // window is shown.
    QTRY_COMPARE(QApplication::focusWidget(), m_window->Fields().at(0)->Input());

    // The next service replaces the fields and resets the amounts; a
    // fingerprint session has no password.
    TypeAmount(QStringLiteral("10"));
    // 10 roubles give 985 to credit. The value is checked before the next Open must reset it.
    ui.memoCommentBox->setText(QStringLiteral("x"));
    QCOMPARE(m_window->AccountedAmount(), 985);
    // A single description with no separator makes one field.
    service.PaymentFields = kCommentField;
    Open(service, 1);
    QVERIFY(!ui.passwordBox->isVisible());
    QVERIFY(!ui.passwordLabel->isVisible());
    QCOMPARE(m_window->Fields().size(), 1);
    QCOMPARE(m_window->AccountedAmount(), 0);
    QCOMPARE(m_window->PaymentAcceptedAmount(), 0);
    QVERIFY(ui.enteredAmountBox->text().isEmpty());
    QVERIFY(ui.memoCommentBox->text().isEmpty());
    // The next Open empties both amounts, both boxes, the template name and the tax label, and
    // hides the password for kind 1.
    QCOMPARE(ui.taxLabel->text(), QStringLiteral("Комиссия:"));

    // A service without fields has nothing to focus and nothing breaks.
    service.PaymentFields.clear();
    // An empty description gives no fields, and Open must not try to focus one.
    Open(service, 2);
    QVERIFY(m_window->Fields().isEmpty());
}

void KylPaymentSuite::setMemo_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("memoId");

    // Three fields: phone, the prefixed account, then comment.
    const QString three = kPhoneField + "\r" + kAccountField + "\r" + kCommentField;
    // The data splits at tabs into three parts. The account's part loses its first two characters,
    // the length of "77", and MemoId takes the 5 passed in.
    QTest::newRow("three parts, the prefix taken off by its length")
        << three << "9001234567\t77123\tМаме" << QStringList{"9001234567", "123", "Маме"} << 5;
    // "AB" is taken off although it is not "77": only the prefix's length counts.
    QTest::newRow("prefix characters not compared") << three << "9001234567\tAB123\t "
                                                    << QStringList{"9001234567", "123", " "} << 5;
    // Two empty parts after the phone stay empty and still count toward the three.
    QTest::newRow("empty parts kept") << three << "9001234567\t\t" << QStringList{"9001234567", "", ""} << 5;
    // Empty data, or a number of parts other than the number of fields, leaves every field empty
    // and MemoId at −1.
    QTest::newRow("empty data") << three << "" << QStringList{"", "", ""} << -1;
    QTest::newRow("other number of parts") << three << "9001234567\t77123" << QStringList{"", "", ""} << -1;
    // With no tab, the whole data goes into the first field as it is, prefix kept as "77123". The
    // other field stays empty and the id is still taken.
    QTest::newRow("no tab: the whole data to the first field")
        << kAccountField + "\r" + kPhoneField << "77123" << QStringList{"77123", ""} << 5;
}

void KylPaymentSuite::setMemo()
{
    QFETCH(QString, fields);
    QFETCH(QString, data);
    QFETCH(QStringList, texts);
    QFETCH(int, memoId);
    Service service = ExampleService();
    service.PaymentFields = fields;
    Open(service);
    // 5 is the template id MemoId should give back whenever the data was accepted.
    m_window->SetMemo(data, 5);
    QStringList actual;
    for (const PaymentField* field : m_window->Fields())
        actual << field->Text();
    QCOMPARE(actual, texts);
    QCOMPARE(m_window->MemoId(), memoId);
}

void KylPaymentSuite::estimateInTheWindow()
{
    Open(ExampleService());
    const auto& ui = m_window->Form();
    // Typing 10 fills the boxes as in the worked example: 9.85 to credit, 0.15 commission.
    TypeAmount(QStringLiteral("10"));
    QCOMPARE(ui.accountedAmountBox->text(), QStringLiteral("9.85"));
    QCOMPARE(ui.taxLabel->text(), QStringLiteral("Комиссия: 0.15 руб."));
    QCOMPARE(m_window->EnteredAmount(), 1000);
    QCOMPARE(m_window->AccountedAmount(), 985);
    QCOMPARE(m_window->OperatorPart(), 15);
    // Typing pays nothing: the amount of a payment is taken when it is sent.
    QCOMPARE(m_window->PaymentAcceptedAmount(), 0);

    // The box refuses a leading zero as it is typed.
    TypeAmount(QStringLiteral("05"));
    // The 0 is refused as it is typed, leaving 5. 500 kopecks cost max(7, 10) = 10, so 490 is
    // credited.
    QCOMPARE(ui.enteredAmountBox->text(), QStringLiteral("5"));
    QCOMPARE(ui.accountedAmountBox->text(), QStringLiteral("4.90"));
    // Intermediate input clears the amount to credit, keeping the amounts.
    QTest::keyClick(ui.enteredAmountBox, Qt::Key_Comma);
    QCOMPARE(ui.enteredAmountBox->text(), QStringLiteral("5,"));
    QVERIFY(ui.accountedAmountBox->text().isEmpty());
    QCOMPARE(ui.taxLabel->text(), QStringLiteral("Комиссия:"));
    // The comma makes the input intermediate. The box to credit and the label clear, while
    // AccountedAmount keeps the last full result, 490.
    QCOMPARE(m_window->AccountedAmount(), 490);

    // Editing the amount to credit clears the entered amount.
    TypeAmount(QStringLiteral("10"));
    // Backspace turns "9.85" into "9.8". An edit in the box to credit empties the entered amount.
    QTest::keyClick(ui.accountedAmountBox, Qt::Key_Backspace);
    QCOMPARE(ui.accountedAmountBox->text(), QStringLiteral("9.8"));
    QVERIFY(ui.enteredAmountBox->text().isEmpty());

    // The clear button empties everything but the password.
    ui.passwordBox->setText(QStringLiteral("secret"));
    ui.memoCommentBox->setText(QStringLiteral("name"));
    // The clear button empties both amounts, the boxes and the template name. Only the password
    // keeps its text.
    QTest::mouseClick(ui.clearFieldsButton, Qt::LeftButton);
    QCOMPARE(m_window->AccountedAmount(), 0);
    QCOMPARE(m_window->PaymentAcceptedAmount(), 0);
    QVERIFY(ui.accountedAmountBox->text().isEmpty());
    QVERIFY(ui.memoCommentBox->text().isEmpty());
    QCOMPARE(ui.passwordBox->text(), QStringLiteral("secret"));
}

void KylPaymentSuite::applyRefusals_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<int>("authKind");
    QTest::addColumn<QStringList>("fieldTexts");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("refusal");  // empty: the payment is sent

    // Phone then comment. Each row changes a copy of this through the lambda, and the number in
    // its name is its place in the order of checks.
    Service twoFields = ExampleService();
    twoFields.PaymentFields = kPhoneField + "\r" + kCommentField;
    auto service = [&](std::function<void(Service&)> change) {
        Service s = twoFields;
        change(s);
        return s;
    };
    // A valid phone and an empty comment, which passes [^0-9]*.
    const QStringList good{"9001234567", ""};
    const QString p = QStringLiteral("pass");

    // Field tests come first: a six-digit phone is refused though no amount or password is given.
    QTest::newRow("1 a field fails its test, before the amounts")
        << twoFields << 2 << QStringList{"900123", ""} << "" << "" << "Поле [Номер телефона] заполнено некорректно";
    QTest::newRow("1 the second field") << twoFields << 2 << QStringList{"9001234567", "abc1"} << "10" << p
                                        << "Поле [Комментарий] заполнено некорректно";
    // "a\tb" matches the comment's expression, yet a tab in a value is refused. Joined, it would
    // read as a separator, as paymentData shows.
    QTest::newRow("1 a tab in a value") << twoFields << 2 << QStringList{"9001234567", "a\tb"} << "10" << p
                                        << "Поле [Комментарий] заполнено некорректно";
    QTest::newRow("2 no entered amount") << twoFields << 2 << good << "" << p
                                         << "Поле [Внесенная сумма] заполнено некорректно";
    // PayCost 10000 takes all 5000 entered, and 0.00 to credit is refused under the "К зачислению"
    // name.
    QTest::newRow("3 the amount to credit is 0.00") << service([](Service& s) { s.PayCost = 10000; }) << 2 << good
                                                    << "50" << p << "Поле [К зачислению] заполнено некорректно";
    // Cost 35 leaves 965 kopecks. That is not whole roubles, and RoundAmount 3 rounds nothing, so
    // the refusal adds the whole-number reason.
    QTest::newRow("4 not whole roubles")
        << service([](Service& s) { s.PayCost = 35; s.RoundAmount = 3; }) << 2 << good << "10" << p
        << "Поле [К зачислению] заполнено некорректно, для выбранного провайдера сумма должна быть целым числом";
    // MinAmount 1000 is compared with the 985 to credit, not with the 1000 entered.
    QTest::newRow("5 below the minimum") << service([](Service& s) { s.MinAmount = 1000; }) << 2 << good << "10" << p
                                         << "Сумма платежа меньше минимально допустимой";
    // 985 is above MaxAmount 984, so it is refused. At 985 exactly the next row is sent.
    QTest::newRow("6 above the maximum") << service([](Service& s) { s.MaxAmount = 984; }) << 2 << good << "10" << p
                                         << "Сумма платежа превышает максимально допустимую";
    // An empty refusal means the row passes every check and the payment goes out.
    QTest::newRow("6 at the maximum") << service([](Service& s) { s.MaxAmount = 985; }) << 2 << good << "10" << p << "";
    // A negative maximum percentage gives a commission of -0.10.
    QTest::newRow("7 more credited than entered")
        << service([](Service& s) { s.HasNoCommissionGate = true; s.MaxTax = -1; }) << 2 << good << "10" << p
        << "Сумма к зачислению превышает внесенную сумму";
    // With an empty password box, a login session is refused only after all the amount checks
    // pass.
    QTest::newRow("9 login session without password") << twoFields << 2 << good << "10" << "" 
                                                       << "Для проведения платежа необходимо указать пароль для доступа к кошельку";
    // Service 262 with a fine field and the gate. The amount to credit must equal the fine typed
    // in the second field.
    Service fine = ExampleService();
    fine.ServiceID = 262;
    fine.PaymentFields = kPhoneField + "\r" + kFineField;
    fine.HasNoCommissionGate = true;
    Service fineWithTax = fine;
    fineWithTax.MinTax = 1;
    // The gate with MinTax 0 credits all 500, equal to "5,00", so it is sent. With MinTax 1 it
    // credits 499 and is refused.
    QTest::newRow("10 fine 5,00 against 500") << fine << 2 << QStringList{"9001234567", "5,00"} << "5" << p << "";
    QTest::newRow("10 fine 5,00 against 499") << fineWithTax << 2 << QStringList{"9001234567", "5,00"} << "5" << p
                                              << "Сумма к зачислению не равна сумме штрафа";
    QTest::newRow("sent") << twoFields << 2 << good << "10" << p << "";
}

void KylPaymentSuite::applyRefusals()
{
    QFETCH(Service, service);
    QFETCH(int, authKind);
    QFETCH(QStringList, fieldTexts);
    QFETCH(QString, amount);
    QFETCH(QString, password);
    QFETCH(QString, refusal);

    Open(service, authKind);
    SetFields(fieldTexts);
    if (!amount.isEmpty())
        TypeAmount(amount);
    m_window->Form().passwordBox->setText(password);
    // A success reply is set, so rows that pass every check end in the accepted notice.
    m_peer.SetOperationReply(QStringLiteral("payment"), Reply::Envelope(PaymentReply(100)));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);

    // On the passing path, no notice may appear before the request leaves.
    if (refusal.isEmpty()) {
        QVERIFY(m_shell->dialogs.notices.isEmpty());
        QVERIFY(WaitForRequests(1));
        QCOMPARE(m_peer.LastReceived().operation, QStringLiteral("payment"));
        QTRY_COMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно принят")});
        return;
    }
    // A refusal is exactly one notice at level 1. After 50 ms nothing was sent and the window is
    // still open.
    QCOMPARE(m_shell->dialogs.notices.size(), 1);
    QCOMPARE(m_shell->dialogs.notices.first().level, 1);
    QCOMPARE(m_shell->dialogs.notices.first().text, refusal);
    QTest::qWait(50);
    QCOMPARE(m_peer.ReceivedCount(), 0);
    QVERIFY(m_window->isVisible());
}

void KylPaymentSuite::paymentData()
{
    // Two fields, the second empty: a blank stands for it; the prefix goes in
    // front of its field's value.
    Service service = ExampleService();
    // The prefixed account, then a comment left empty.
    service.PaymentFields = kAccountField + "\r" + kCommentField;
    Open(service);
    SetFields({"123", ""});
    TypeAmount(QStringLiteral("10"));
    m_window->Form().passwordBox->setText(QStringLiteral("pass"));
    // The empty comment becomes one blank after the tab, so the data keeps one part per field.
    QCOMPARE(m_window->BuildPaymentData(), QStringLiteral("77123\t "));
    // The server asks for a code: the payment stays in flight.
    m_peer.EnqueueOperation(QStringLiteral("payment"), Reply::Envelope(PaymentReply(714, 3)));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY(WaitForRequests(1));
    QTRY_VERIFY(m_window->TpinDialog()->isVisible());
    // The pin is the MD5 hex of "pass" and the tab travels as &#x09;. <accepted> is the entered
    // 1000, not the 985 to credit.
    QCOMPARE(LastDocument(),
             QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><pin>%3</pin></auth><payment>"
                            "<service>42</service><accepted>1000</accepted><paydata>77123&#x09; </paydata>"
                            "</payment></payment></corvane>")
                 .arg(kLogin, kSid, Md5(QStringLiteral("pass"))));
    QCOMPARE(m_window->PaymentData(), QStringLiteral("77123\t "));
    QCOMPARE(m_window->PaymentService(), 42);
    QCOMPARE(m_window->PaymentAcceptedAmount(), 1000);
    // Applying again needs the amount again.
    QCOMPARE(m_window->AccountedAmount(), 0);
    QCOMPARE(m_window->EnteredAmount(), 0);

    // A tab inside a value is written as the same reference as a separator.
    const QString joined = KylPaymentRules::JoinPaymentData({"a\tb", "", "c"});
    QCOMPARE(joined, QStringLiteral("a\tb\t \tc"));
    // The core is called directly with the joined data for 100 kopecks to service 42. Only the
    // document it sends is checked.
    QVERIFY(m_core->Payment(kLogin, kSid, QStringLiteral("pass"), QString(), QByteArray(), 42, 100, joined, nullptr,
                            nullptr));
    QVERIFY(WaitForRequests(2));
    QVERIFY2(LastDocument().contains(QStringLiteral("<paydata>a&#x09;b&#x09; &#x09;c</paydata>")),
             qPrintable(LastDocument()));
}

void KylPaymentSuite::replies_data()
{
    // Columns are the reply, the notices as "level:text", whether the window stays open, the
    // PaymentAccepted and SessionClosed counts, the attempts shown in the SMS dialog (−2 for
    // none), and a log line that must appear once.
    QTest::addColumn<QString>("reply");  // "fault:close", "fault:empty" or a reply document
    QTest::addColumn<QStringList>("notices");  // "level:text"
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<int>("sessionClosed");
    QTest::addColumn<int>("smsAttempts");  // -2: no SMS dialog
    QTest::addColumn<QString>("logLine");

    // Codes without a text of their own show the description from KylResultCodes at level 0.
    auto describe = [](int code) { return QStringLiteral("0:") + KylResultCodes::Describe(code); };
    // 100 closes the window with the accepted notice and one PaymentAccepted.
    QTest::newRow("100") << PaymentReply(100) << QStringList{"0:Платеж успешно принят"} << false << 1 << 0 << -2 << "";
    // 701 keeps the window open. The remaining attempts are named for 2 and 0.
    QTest::newRow("701 with 2 attempts") << PaymentReply(701, 2)
                                         << QStringList{"0:Неверный пароль, количество оставшихся попыток: 2"} << true << 0
                                         << 0 << -2 << "";
    QTest::newRow("701 with 0 attempts") << PaymentReply(701, 0)
                                         << QStringList{"0:Неверный пароль, количество оставшихся попыток: 0"} << true << 0
                                         << 0 << -2 << "";
    // With 4 attempts, or with no <auth> block, only the bare wrong-password text is shown.
    QTest::newRow("701 with 4 attempts") << PaymentReply(701, 4) << QStringList{"0:Неверный пароль"} << true << 0 << 0
                                         << -2 << "";
    QTest::newRow("701 without attempts") << PaymentReply(701) << QStringList{"0:Неверный пароль"} << true << 0 << 0
                                          << -2 << "";
    // 714 shows no notice, only the dialog naming 3 attempts.
    QTest::newRow("714 with 3") << PaymentReply(714, 3) << QStringList{} << true << 0 << 0 << 3 << "";
    // 716 with 2 attempts shows its description and asks for the code again.
    QTest::newRow("716 with 2") << PaymentReply(716, 2) << QStringList{describe(716)} << true << 0 << 0 << 2 << "";
    // 716 with 0 attempts shows its description and closes, with no dialog.
    QTest::newRow("716 with 0") << PaymentReply(716, 0) << QStringList{describe(716)} << false << 0 << 0 << -2 << "";
    // 730 closes the window with no notice and emits SessionClosed once.
    QTest::newRow("730") << PaymentReply(730) << QStringList{} << false << 0 << 1 << -2 << "";
    // What cannot be read, or never came after the payment was sent, says
    // nothing of the payment: it may have been made.
    QTest::newRow("-1 unreadable") << QStringLiteral("<corvane><other error=\"100\"/></corvane>")
                                   << QStringList{"2:Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций"} << false << 0 << 0 << -2 << "";
    // Another code, such as 702, shows its description and closes.
    QTest::newRow("other code") << PaymentReply(702) << QStringList{describe(702)} << false << 0 << 0 << -2 << "";
    // A closed socket and an empty body give the same level-2 notice as an unreadable reply, and
    // each writes the log line exactly once.
    QTest::newRow("closed unanswered") << QStringLiteral("fault:close") << QStringList{"2:Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций"} << false << 0 << 0 << -2
                                       << "No readable reply to the sent Payment request, its outcome is unknown";
    QTest::newRow("empty reply") << QStringLiteral("fault:empty") << QStringList{"2:Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций"} << false << 0 << 0 << -2
                                 << "No readable reply to the sent Payment request, its outcome is unknown";
}

void KylPaymentSuite::replies()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, notices);
    QFETCH(bool, open);
    QFETCH(int, accepted);
    QFETCH(int, sessionClosed);
    QFETCH(int, smsAttempts);
    QFETCH(QString, logLine);

    // "fault:" rows script a transport fault, and the others are sent as documents.
    // SetOperationReply answers every payment request, including the second one the 701/2 row
    // sends.
    if (reply == QLatin1String("fault:close"))
        m_peer.SetOperationReply(QStringLiteral("payment"), Reply::WithFault(Fault::CloseSocket));
    else if (reply == QLatin1String("fault:empty"))
        m_peer.SetOperationReply(QStringLiteral("payment"), Reply::WithFault(Fault::EmptyBody));
    else
        m_peer.SetOperationReply(QStringLiteral("payment"), Reply::Envelope(reply));

    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service);
    // The spies are made after Open, so they count only this payment's signals.
    QSignalSpy acceptedSpy(m_window, &KylPaymentWindow::PaymentAccepted);
    QSignalSpy closedSpy(m_window, &KylPaymentWindow::SessionClosed);
    SetFields({"9001234567"});
    TypeAmount(QStringLiteral("10"));
    m_window->Form().passwordBox->setText(QStringLiteral("pass"));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY(WaitForRequests(1));

    // The reply is handled when the window closes, the dialog shows or a
    // notice comes.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible() || m_window->TpinDialog()->isVisible()
                                 || !m_shell->dialogs.notices.isEmpty(),
                             15000);
    // After the first sign, 50 ms more lets a later notice or a close arrive before anything is
    // compared.
    QTest::qWait(50);
    QStringList shown;
    for (const guitest::Notice& notice : m_shell->dialogs.notices)
        shown << QStringLiteral("%1:%2").arg(notice.level).arg(notice.text);
    QCOMPARE(shown, notices);
    QCOMPARE(m_window->isVisible(), open);
    QCOMPARE(acceptedSpy.count(), accepted);
    QCOMPARE(closedSpy.count(), sessionClosed);
    // The dialog is open only on rows with attempts, and its label must contain their number.
    QCOMPARE(m_window->TpinDialog()->isVisible(), smsAttempts != -2);
    if (smsAttempts != -2) {
        QCOMPARE(m_window->TpinDialog()->windowTitle(), QStringLiteral("Введите пароль операции из SMS"));
        QVERIFY(m_window->TpinDialog()->findChild<QLabel*>(QStringLiteral("pincountInfoLabel"))
                    ->text()
                    .contains(QString::number(smsAttempts)));
    }
    // Counting exactly one catches a log line written twice as well as one missing.
    if (!logLine.isEmpty())
        QCOMPARE(LogText().count(logLine), 1);

    // Only the 701 row with 2 attempts goes on, checking what the emptied amounts do.
    if (reply == PaymentReply(701, 2)) {
        // Applying again without editing the amount is refused.
        m_shell->dialogs.notices.clear();
        // The amounts were emptied when the payment was sent, so the same click is refused with
        // the zero text, not sent.
        QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
        QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Сумма к зачислению не может быть нулевой")});
        // A minimum of 100 kopecks is set and the service reopened. The second payment draws 701
        // again, whose notice follows the zero refusal, making two.
        service.MinAmount = 100;
        Open(service);
        SetFields({"9001234567"});
        TypeAmount(QStringLiteral("10"));
        m_window->Form().passwordBox->setText(QStringLiteral("pass"));
        QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
        QVERIFY(WaitForRequests(2));
        QTRY_COMPARE(m_shell->dialogs.notices.size(), 2);
        // On the amounts emptied again, the next click is refused with the minimum text rather
        // than the zero one.
        QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
        QCOMPARE(m_shell->dialogs.Texts().last(), QStringLiteral("Сумма платежа меньше минимально допустимой"));
    }
}

void KylPaymentSuite::smsCodeResendCarriesTheTypedPin()
{
    // Three replies served in order: a code request, a wrong code with 2 attempts left, then
    // success.
    m_peer.EnqueueOperation(QStringLiteral("payment"), Reply::Envelope(PaymentReply(714, 3)));
    m_peer.EnqueueOperation(QStringLiteral("payment"), Reply::Envelope(PaymentReply(716, 2)));
    m_peer.EnqueueOperation(QStringLiteral("payment"), Reply::Envelope(PaymentReply(100)));
    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service);
    QSignalSpy acceptedSpy(m_window, &KylPaymentWindow::PaymentAccepted);
    SetFields({"9001234567"});
    TypeAmount(QStringLiteral("10"));
    // The password typed for this payment, not the one of the sign-in.
    m_window->Form().passwordBox->setText(QStringLiteral("typed-pin"));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY(WaitForRequests(1));
    KylTpinDialog* dialog = m_window->TpinDialog();
    QTRY_VERIFY(dialog->isVisible());

    // Each question must find the code box empty. The code is then typed and OK pressed.
    auto enterCode = [&](const QString& code) {
        auto* box = dialog->findChild<QLineEdit*>(QStringLiteral("tpinBox"));
        QVERIFY(box->text().isEmpty());  // cleared for every question
        box->setText(code);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    };
    // A resend repeats the login, the session id, the MD5 of the password typed for this payment,
    // the service, the amount and the data, adding the code in <tpin>.
    const QString resend = QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><pin>%3</pin>"
                                          "<tpin>%4</tpin></auth><payment><service>42</service><accepted>1000"
                                          "</accepted><paydata>9001234567</paydata></payment></payment></corvane>");
    enterCode(QStringLiteral("4321"));
    QVERIFY(WaitForRequests(2));
    QCOMPARE(LastDocument(), resend.arg(kLogin, kSid, Md5(QStringLiteral("typed-pin")), QStringLiteral("4321")));
    // 716 with attempts left: its text, then the dialog again.
    QTRY_COMPARE(m_shell->dialogs.notices.size(), 1);
    // The 716 notice uses the core's own description of the code.
    QCOMPARE(m_shell->dialogs.notices.first().text, m_core->GetErrorDescription(716));
    QTRY_VERIFY(dialog->isVisible());
    enterCode(QStringLiteral("8765"));
    QVERIFY(WaitForRequests(3));
    QCOMPARE(LastDocument(), resend.arg(kLogin, kSid, Md5(QStringLiteral("typed-pin")), QStringLiteral("8765")));
    QTRY_COMPARE(acceptedSpy.count(), 1);
    QVERIFY(!m_window->isVisible());
    // The typed password appears only as its MD5, in neither the last document nor the log.
    QVERIFY(!LastDocument().contains(QStringLiteral("typed-pin")));
    QVERIFY(!LogText().contains(QStringLiteral("typed-pin")));
}

void KylPaymentSuite::smsCodeRejected()
{
    // SetOperationReply answers every payment request with 714, so a second request would open the
    // dialog again.
    m_peer.SetOperationReply(QStringLiteral("payment"), Reply::Envelope(PaymentReply(714, 3)));
    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service);
    SetFields({"9001234567"});
    TypeAmount(QStringLiteral("10"));
    m_window->Form().passwordBox->setText(QStringLiteral("pass"));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
    KylTpinDialog* dialog = m_window->TpinDialog();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 15000);
    // Cancel gives one level-1 notice and drops the payment in flight, without sending anything
    // more.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    QCOMPARE(m_shell->dialogs.notices.size(), 1);
    QCOMPARE(m_shell->dialogs.notices.first().level, 1);
    QCOMPARE(m_shell->dialogs.notices.first().text, QStringLiteral("Платеж отменен"));
    // Service, amount and data of the payment in flight are all cleared, while the window stays
    // open.
    QCOMPARE(m_window->PaymentService(), 0);
    QCOMPARE(m_window->PaymentAcceptedAmount(), 0);
    QVERIFY(m_window->PaymentData().isEmpty());
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_peer.ReceivedCount(), 1);
}

void KylPaymentSuite::fingerprintRoad()
{
    const QByteArray finger = QByteArrayLiteral("finance-finger");
    // The scanner is initialised, then scripted: one scan, the event HLV_TEST_TOUCH, then this
    // template.
    QVERIFY(m_core->InitScanner());
    m_hlv->AddScan();
    m_hlv->Event(HLV_TEST_TOUCH);
    m_hlv->Template(finger);
    // The cabinet routes templates in the program; here the window takes them
    // straight from the scanner.
    QVERIFY(m_core->ConnectIdentifyTemplate(m_window, "1OnIdentifyTemplateReceived(QByteArray)"));
    m_peer.EnqueueOperation(QStringLiteral("payment"), Reply::Envelope(PaymentReply(714, 3)));
    m_peer.EnqueueOperation(QStringLiteral("payment"), Reply::Envelope(PaymentReply(100)));

    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    // In a kind-1 session there is no password box, and the finance template goes where the pin
    // would.
    Open(service, 1);
    QSignalSpy acceptedSpy(m_window, &KylPaymentWindow::PaymentAccepted);
    // Both flags are set first, to see apply clear them and set identifyForPayment.
    m_cabinet->identifyForAuth = true;
    m_cabinet->enrollForSettings = true;
    SetFields({"9001234567"});
    TypeAmount(QStringLiteral("10"));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
    // The click gives only this instruction at once. The payment waits for the template.
    QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("После соответствующего сообщения необходимо приложить "
                                                                  "палец к сканеру для получения финансового отпечатка")});
    QVERIFY(!m_cabinet->identifyForAuth);
    QVERIFY(m_cabinet->identifyForPayment);
    QVERIFY(!m_cabinet->enrollForSettings);

    QVERIFY(WaitForRequests(1));
    // The template travels as Base64 in <templatefinance>.
    const QString b64 = QString::fromLatin1(finger.toBase64());
    const QString payment = QStringLiteral("<payment><service>42</service><accepted>1000</accepted>"
                                           "<paydata>9001234567</paydata></payment>");
    // The auth block carries the template and no <pin>. The payment part is as in a login session.
    QCOMPARE(LastDocument(), QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><templatefinance>%3"
                                            "</templatefinance></auth>%4</payment></corvane>")
                                 .arg(kLogin, kSid, b64, payment));
    // Scanning is off once the template was used for the request.
    QVERIFY(!m_window->Scanning());

    // 714: the code goes with the same finance template.
    KylTpinDialog* dialog = m_window->TpinDialog();
    QTRY_VERIFY(dialog->isVisible());
    dialog->findChild<QLineEdit*>(QStringLiteral("tpinBox"))->setText(QStringLiteral("1111"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    QVERIFY(WaitForRequests(2));
    // The code resend keeps the same template, after the <tpin>.
    QCOMPARE(LastDocument(), QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><tpin>1111</tpin>"
                                            "<templatefinance>%3</templatefinance></auth>%4</payment></corvane>")
                                 .arg(kLogin, kSid, b64, payment));
    QTRY_COMPARE(acceptedSpy.count(), 1);
    QVERIFY(!m_window->isVisible());
}

void KylPaymentSuite::fingerprintScannerFails()
{
    // The scanner was never initialised: the session cannot start.
    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service, 1);
    SetFields({"9001234567"});
    TypeAmount(QStringLiteral("10"));
    QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
    // Without InitScanner the scan cannot start. Two notices result, the last being the scanner
    // error at level 2; nothing is scanning, there is no payment in flight and nothing is sent.
    QCOMPARE(m_shell->dialogs.notices.size(), 2);
    QCOMPARE(m_shell->dialogs.notices.last().level, 2);
    QCOMPARE(m_shell->dialogs.notices.last().text, QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка"));
    QVERIFY(!m_window->Scanning());
    QCOMPARE(m_window->PaymentService(), 0);
    QTest::qWait(50);
    QCOMPARE(m_peer.ReceivedCount(), 0);
}

void KylPaymentSuite::closingStopsTheScan()
{
    QVERIFY(m_core->InitScanner());
    QVERIFY(m_core->ConnectIdentifyTemplate(m_window, "1OnIdentifyTemplateReceived(QByteArray)"));
    // Round 0 closes by the title bar, round 1 by Cancel. Both must stop the scan, and a second
    // round must start cleanly after the first.
    for (int round = 0; round < 2; ++round) {
        m_hlv->AddScan();
        // This event leaves the enroll running, as the wait below for one running enroll relies
        // on.
        m_hlv->Event(HLV_TEST_WAIT);
        Service service = ExampleService();
        service.PaymentFields = kPhoneField;
        Open(service, 1);
        SetFields({"9001234567"});
        TypeAmount(QStringLiteral("10"));
        QTest::mouseClick(m_window->Form().applyPaymentButton, Qt::LeftButton);
        QVERIFY(m_window->Scanning());
        // The window waits until the library has the enroll running before it is closed.
        QTRY_VERIFY_WITH_TIMEOUT(m_hlv->EnrollsRunning() == 1, 10000);
        if (round == 0)
            m_window->close();  // the title bar's button
        else
            QTest::mouseClick(m_window->Form().cancelPaymentButton, Qt::LeftButton);
        // Scanning clears at once on closing. The library's enroll and the core's scan end shortly
        // after.
        QVERIFY(!m_window->Scanning());
        QVERIFY(!m_window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(m_hlv->EnrollsRunning() == 0, 10000);
        QTRY_VERIFY(!m_core->ScannerHandler()->IsScanRunning());
    }
    // Exactly two logged enroll calls with this argument: one per round, none started twice.
    QVERIFY(m_hlv->CallLines().filter(QStringLiteral("HLVEnroll=3")).size() == 2);
    // A template arriving after the confirmation was given up pays nothing.
    QMetaObject::invokeMethod(m_window, "OnIdentifyTemplateReceived", Q_ARG(QByteArray, QByteArray("late")));
    QTest::qWait(100);
    QCOMPARE(m_peer.ReceivedCount(), 0);
}

void KylPaymentSuite::createTemplates()
{
    Service service = ExampleService();
    service.PaymentFields = kAccountField + "\r" + kCommentField;
    Open(service);
    // Set after Open, since Open replaces the session. Template 3 is the one already in the list.
    m_shell->walletSession.memos = {Memo(3, 7, QStringLiteral("x"), QStringLiteral("old"))};
    QSignalSpy createdSpy(m_window, &KylPaymentWindow::NewMemoCreated);

    // A field failing its test ends it; amounts are not looked at.
    SetFields({"12a", ""});
    QTest::mouseClick(m_window->Form().toTemplatesButton, Qt::LeftButton);
    QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Поле [Лицевой счет] заполнено некорректно")});
    QCOMPARE(m_shell->dialogs.notices.first().level, 1);

    // Refused by the server: nothing kept.
    m_shell->dialogs.notices.clear();
    // 702 refuses the template: a level-2 error, the list keeps its one template, and no
    // NewMemoCreated.
    m_peer.EnqueueOperation(QStringLiteral("memocreate"),
                            Reply::Envelope(QStringLiteral("<corvane><memocreate error=\"702\"/></corvane>")));
    SetFields({"123", "Маме"});
    QTest::mouseClick(m_window->Form().toTemplatesButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Ошибка при создании шаблона")}, 15000);
    QCOMPARE(m_shell->dialogs.notices.first().level, 2);
    QCOMPARE(m_shell->walletSession.memos.size(), 1);
    QCOMPARE(createdSpy.count(), 0);

    // An answer that says nothing of this template: it may have been saved.
    const QString mayBeSaved = QStringLiteral("Ответ сервера на сохранение шаблона не получен: шаблон может быть "
                                              "сохранен, он появится в списке шаблонов при следующем входе в кошелек");
    // Three replies that do not confirm a new template: success without an id, another root
    // element, and the id 3 the session already has.
    for (const QString& reply : {QStringLiteral("<corvane><memocreate error=\"100\"/></corvane>"),
                                 QStringLiteral("<corvane><other error=\"714\"/></corvane>"),
                                 // The id of a template the session has: that one's answer.
                                 QStringLiteral("<corvane><memocreate error=\"100\"><memo><id>3</id></memo>"
                                                "</memocreate></corvane>")}) {
        m_shell->dialogs.notices.clear();
        m_peer.EnqueueOperation(QStringLiteral("memocreate"), Reply::Envelope(reply));
        QTest::mouseClick(m_window->Form().toTemplatesButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_shell->dialogs.Texts(), QStringList{mayBeSaved}, 15000);
        QCOMPARE(m_shell->dialogs.notices.first().level, 2);
        QCOMPARE(m_shell->walletSession.memos.size(), 1);
        QCOMPARE(createdSpy.count(), 0);
    }

    // An empty name takes the first field's value, its prefix included.
    m_shell->dialogs.notices.clear();
    // The received list is cleared, so WaitForRequests(1) waits for this request alone.
    m_peer.ClearReceived();
    m_peer.EnqueueOperation(QStringLiteral("memocreate"),
                            Reply::Envelope(QStringLiteral("<corvane><memocreate error=\"100\"><memo><id>31</id></memo>"
                                                           "</memocreate></corvane>")));
    SetFields({"123", ""});
    QTest::mouseClick(m_window->Form().toTemplatesButton, Qt::LeftButton);
    QVERIFY(WaitForRequests(1));
    // The empty name became the first field with its prefix, 77123. The paydata carries &#x09; and
    // a blank for the empty comment.
    QCOMPARE(LastDocument(), QStringLiteral("<corvane><memocreate><auth><login>%1</login><sid>%2</sid></auth><memo>"
                                            "<provider>42</provider><paydata>77123&#x09; </paydata><comment>77123"
                                            "</comment></memo></memocreate></corvane>")
                                 .arg(kLogin, kSid));
    QTRY_COMPARE_WITH_TIMEOUT(createdSpy.count(), 1, 15000);
    QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Шаблон успешно создан")});
    QCOMPARE(m_shell->dialogs.notices.first().level, 0);
    // The template is appended with id 31 from the reply, the service id as provider and the data
    // with real tabs, and the window stays open.
    QCOMPARE(m_shell->walletSession.memos.size(), 2);
    const Memo created = m_shell->walletSession.memos.last();
    QCOMPARE(created.id, 31);
    QCOMPARE(created.provider, 42);
    QCOMPARE(created.paydata, QStringLiteral("77123\t "));  // real tabs
    QCOMPARE(created.comment, QStringLiteral("77123"));
    QVERIFY(m_window->isVisible());

    // A name given is the comment.
    m_peer.EnqueueOperation(QStringLiteral("memocreate"),
                            Reply::Envelope(QStringLiteral("<corvane><memocreate error=\"100\"><memo><id>32</id></memo>"
                                                           "</memocreate></corvane>")));
    // A typed name goes as the comment, in place of the first field.
    m_window->Form().memoCommentBox->setText(QStringLiteral("Квартира"));
    QTest::mouseClick(m_window->Form().toTemplatesButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(createdSpy.count(), 2, 15000);
    QCOMPARE(m_shell->walletSession.memos.last().comment, QStringLiteral("Квартира"));
}

void KylPaymentSuite::removeTemplates()
{
    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service);
    QSignalSpy deletedSpy(m_window, &KylPaymentWindow::MemoDeleted);

    // Opened from the services tree: nothing to remove, nothing sent.
    QTest::mouseClick(m_window->Form().fromTemplatesButton, Qt::LeftButton);
    QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Платеж создан не из шаблона, удаление невозможно")});
    QCOMPARE(m_shell->dialogs.notices.first().level, 2);
    QTest::qWait(50);
    QCOMPARE(m_peer.ReceivedCount(), 0);

    // A refused removal keeps the template and the window.
    m_shell->walletSession.memos = {Memo(5, 42, QStringLiteral("9001234567"), QStringLiteral("a")),
                                    Memo(6, 42, QStringLiteral("9001234568"), QStringLiteral("b"))};
    // One field and data without a tab: the text fills it, and MemoId becomes 6.
    m_window->SetMemo(QStringLiteral("9001234568"), 6);
    m_shell->dialogs.notices.clear();
    m_peer.EnqueueOperation(QStringLiteral("memodelete"),
                            Reply::Envelope(QStringLiteral("<corvane><memodelete error=\"702\"/></corvane>")));
    QTest::mouseClick(m_window->Form().fromTemplatesButton, Qt::LeftButton);
    QVERIFY(WaitForRequests(1));
    // Only the template id goes, inside <delete>.
    QCOMPARE(LastDocument(), QStringLiteral("<corvane><memodelete><auth><login>%1</login><sid>%2</sid></auth><delete>"
                                            "<memoid>6</memoid></delete></memodelete></corvane>")
                                 .arg(kLogin, kSid));
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Ошибка при удалении шаблона")}, 15000);
    QCOMPARE(m_shell->dialogs.notices.first().level, 2);
    // The refusal 702 keeps both templates, MemoId 6 and the open window.
    QCOMPARE(m_shell->walletSession.memos.size(), 2);
    QCOMPARE(m_window->MemoId(), 6);
    QVERIFY(m_window->isVisible());
    QCOMPARE(deletedSpy.count(), 0);

    // Accepted: the template leaves the session and the window closes.
    m_shell->dialogs.notices.clear();
    m_peer.EnqueueOperation(QStringLiteral("memodelete"),
                            Reply::Envelope(QStringLiteral("<corvane><memodelete error=\"100\"/></corvane>")));
    QTest::mouseClick(m_window->Form().fromTemplatesButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(deletedSpy.count(), 1, 15000);
    QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Шаблон успешно удален")});
    // Accepted: template 6 leaves the session and 5 stays. MemoId returns to −1, the window closes
    // and MemoDeleted is emitted once.
    QCOMPARE(m_shell->walletSession.memos.size(), 1);
    QCOMPARE(m_shell->walletSession.memos.first().id, 5);
    QCOMPARE(m_window->MemoId(), -1);
    QVERIFY(!m_window->isVisible());

    // Closed unanswered after it was sent: it may have been removed; the
    // template stays until the server's list says otherwise.
    const QList<Memo> left = m_shell->walletSession.memos;
    Open(service);
    // Open replaced the session, memos included, so the remaining list is put back before SetMemo.
    m_shell->walletSession.memos = left;
    m_window->SetMemo(QStringLiteral("9001234567"), 5);
    m_shell->dialogs.notices.clear();
    // The socket is closed on the delete after it was sent, so the outcome is unknown.
    m_peer.SetOperationReply(QStringLiteral("memodelete"), Reply::WithFault(Fault::CloseSocket));
    QTest::mouseClick(m_window->Form().fromTemplatesButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_shell->dialogs.Texts(),
                              QStringList{QStringLiteral("Ответ сервера на удаление шаблона не получен: шаблон может быть "
                                                         "удален, список шаблонов будет показан по данным сервера при "
                                                         "следующем входе в кошелек")},
                              15000);
    // The unknown outcome is logged once. The list keeps template 5 and the window stays open.
    QCOMPARE(LogText().count(QStringLiteral("No readable reply to the sent DeleteMemo request, its outcome is unknown")), 1);
    QCOMPARE(m_shell->walletSession.memos.size(), 1);
    QVERIFY(m_window->isVisible());
}

void KylPaymentSuite::enterPaysNeverMakesATemplate_data()
{
    // The column names the line edit by its object name, or "field" for the first payment field's
    // input.
    QTest::addColumn<QString>("box");  // where Enter is pressed
    QTest::addColumn<int>("key");
    QTest::addRow("Enter in the password box") << "passwordBox" << int(Qt::Key_Return);
    QTest::addRow("keypad Enter in the password box") << "passwordBox" << int(Qt::Key_Enter);
    QTest::addRow("Enter in the template name") << "memoCommentBox" << int(Qt::Key_Return);
    QTest::addRow("Enter in the amount") << "enteredAmountBox" << int(Qt::Key_Return);
    QTest::addRow("Enter in a payment field") << "field" << int(Qt::Key_Return);
}

void KylPaymentSuite::enterPaysNeverMakesATemplate()
{
    QFETCH(QString, box);
    QFETCH(int, key);
    m_peer.SetOperationReply(QStringLiteral("payment"), Reply::Envelope(PaymentReply(100)));
    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service);
    QSignalSpy acceptedSpy(m_window, &KylPaymentWindow::PaymentAccepted);
    // Every box gets text first, so Enter in any of them has both a payment and a template it
    // could make. The Cyrillic name goes through Type.
    QTest::keyClicks(m_window->Fields().first()->Input(), QStringLiteral("9001234567"));
    TypeAmount(QStringLiteral("100"));
    Type(m_window->Form().memoCommentBox, QStringLiteral("Маме"));
    QTest::keyClicks(m_window->Form().passwordBox, QStringLiteral("1234"));

    // Payment fields have no object name to look up, so their input is taken directly.
    QWidget* target = box == QLatin1String("field") ? static_cast<QWidget*>(m_window->Fields().first()->Input())
                                                     : m_window->findChild<QLineEdit*>(box);
    QVERIFY(target);
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key));

    // Enter sends a payment, never a memocreate. The document starts as a payment with the login
    // and carries the MD5 of "1234"; there is one request and no template.
    QVERIFY(WaitForRequests(1));
    QVERIFY2(LastDocument().startsWith(QStringLiteral("<corvane><payment><auth><login>9001234567</login>")),
             qPrintable(LastDocument()));
    QVERIFY(LastDocument().contains(QStringLiteral("<pin>%1</pin>").arg(Md5(QStringLiteral("1234")))));
    QTRY_COMPARE_WITH_TIMEOUT(acceptedSpy.count(), 1, 15000);
    QCOMPARE(m_peer.ReceivedCount(), 1);
    QVERIFY(m_shell->walletSession.memos.isEmpty());
    QCOMPARE(m_shell->dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно принят")});
}

void KylPaymentSuite::unsendableTextRefusedWhereTyped_data()
{
    // Typed one key at a time: what KOI8-R cannot carry is refused, with the
    // reason beside the box, and never reaches the server as "?".
    QTest::addColumn<QString>("box");
    // typed is the whole text sent key by key, kept what the box must hold afterwards, and reason
    // the tooltip's text.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("reason");
    // A character KOI8-R lacks is dropped as it is typed, and the rest stay: "Дом — дача" keeps
    // both spaces around the dropped dash.
    QTest::addRow("template name, number sign")
        << "template" << "Квартира №5" << "Квартира 5" << "Символ \"№\" не может быть передан на сервер";
    QTest::addRow("template name, quotes")
        << "template" << "«Маме»" << "Маме" << "Символ \"»\" не может быть передан на сервер";
    // With two refused characters, the tooltip names the last one typed, as the quotes row shows
    // with "»".
    QTest::addRow("template name, dash") << "template" << "Дом — дача" << "Дом  дача"
                                         << "Символ \"—\" не может быть передан на сервер";
    QTest::addRow("SMS code, number sign") << "code" << "№1234" << "1234"
                                           << "Символ \"№\" не может быть передан на сервер";
    QTest::addRow("SMS code, dash") << "code" << "12—34" << "1234" << "Символ \"—\" не может быть передан на сервер";
}

void KylPaymentSuite::unsendableTextRefusedWhereTyped()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QFETCH(QString, reason);
    Service service = ExampleService();
    service.PaymentFields = kPhoneField;
    Open(service);

    if (box == QLatin1String("template")) {
        m_peer.EnqueueOperation(QStringLiteral("memocreate"),
                                Reply::Envelope(QStringLiteral("<corvane><memocreate error=\"100\"><memo><id>31</id>"
                                                               "</memo></memocreate></corvane>")));
        // The template's success reply is queued first, so the click below sends the kept name.
        QLineEdit* name = m_window->Form().memoCommentBox;
        Type(name, typed);
        QCOMPARE(name->text(), kept);
        // The tooltip shows the reason beside the box right after typing.
        QCOMPARE(QToolTip::text(), reason);
        SetFields({"9001234567"});
        QTest::mouseClick(m_window->Form().toTemplatesButton, Qt::LeftButton);
        QVERIFY(WaitForRequests(1));
        // The comment sent is exactly the kept text.
        QVERIFY2(LastDocument().contains(QStringLiteral("<comment>%1</comment>").arg(kept)), qPrintable(LastDocument()));
    } else {
        KylTpinDialog* dialog = m_window->TpinDialog();
        // ClearAndShow opens the code dialog with no payment in flight, so only the signal is
        // checked.
        dialog->ClearAndShow();
        QSignalSpy entered(dialog, &KylTpinDialog::PinEntered);
        QLineEdit* code = dialog->findChild<QLineEdit*>(QStringLiteral("tpinBox"));
        Type(code, typed);
        QCOMPARE(code->text(), kept);
        QCOMPARE(QToolTip::text(), reason);
        QTest::keyClick(code, Qt::Key_Return);  // Enter confirms the code
        QCOMPARE(entered.count(), 1);
        // PinEntered fires once and carries the kept code without the refused characters.
        QCOMPARE(entered.first().first().toString(), kept);
    }
    // The last document received holds no '?', so no unsendable character was replaced on its way.
    QVERIFY(!LastDocument().contains(QLatin1Char('?')));
}

// QTEST_MAIN provides main and the application object that the widgets, the tooltip and the signal
// spies need.
QTEST_MAIN(KylPaymentSuite)
#include "tst_kylpayment.moc"
