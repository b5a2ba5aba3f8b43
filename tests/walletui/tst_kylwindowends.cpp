// Every wallet window and dialog that starts a scan, an SMS code exchange or a
// payment, ended in every way it can end, by the keys and buttons a customer
// presses: afterwards no scan runs, none of its dialogs is left, and a finger
// put on the scanner or a code typed afterwards sends nothing to the wallet
// server. The scanner is our library playing an attached scanner (a finger
// is a file put into its folder), the server the wallet test peer.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QTest>

#include "fastpaymentwidget.h"
#include "halvaron.h"
#include "halvaronhandler.h"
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
#include "protocolhandler.h"
#include "providerslistwidget.h"
#include "walletbench.h"
#include "walletshell.h"
#include "common/workinhand.h"

using wallettest::Bench;

namespace {

const QString kLogin = QStringLiteral("9001234567");
const QString kOtherLogin = QStringLiteral("9007654321");
const QString kPhoneField = QStringLiteral("0\t0\t0\tНомер телефона\t[0-9]{10}\t\t");

template <typename T>
T* Child(QObject* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// How many requests of an operation the peer has received.
int ReceivedOf(const peer::TestPeer& peer, const QString& operation)
{
    int count = 0;
    for (const peer::Received& received : peer.ReceivedRequests())
        count += received.operation == operation ? 1 : 0;
    return count;
}

// A question Escape asks, as the dialogs service records it.
QString EscapeQuestion(const QString& text)
{
    return KylDialog::kEscapeTitle + QStringLiteral(": ") + text;
}

Service PhoneService()
{
    Service s;
    s.ServiceID = 42;
    s.Title = QStringLiteral("Связь");
    s.Group = 1;
    s.MinAmount = 100;
    s.MaxAmount = 1500000;
    s.MaxTax = 100;
    s.PaymentFields = kPhoneField;
    return s;
}

} // namespace

class KylWindowEndsSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyEndStopsWhatTheWindowStarted_data();
    void everyEndStopsWhatTheWindowStarted();

    void lateReplyReachesNobody_data();
    void lateReplyReachesNobody();
    void replyOnTimeStillActs_data();
    void replyOnTimeStillActs();

    void refusedAmountIsToldAndNotPaid_data();
    void refusedAmountIsToldAndNotPaid();
    void refusedEntryIsToldBesideItsBox_data();
    void refusedEntryIsToldBesideItsBox();
    void secondApplySaysThePaymentIsOnItsWay();
    void secondPressWhileOnItsWaySendsNothing_data();
    void secondPressWhileOnItsWaySendsNothing();
    void confirmationSendsWhatWasShown_data();
    void confirmationSendsWhatWasShown();
    void signInTakesTheLoginItSent_data();
    void signInTakesTheLoginItSent();
    void olderAccountsReplyNeverReplacesNewer();
    void olderHistoryReplyNeverCoversNewer();
    void lateReplyLeavesThePageTheCustomerWentTo_data();
    void lateReplyLeavesThePageTheCustomerWentTo();
    void leavingAPaymentOnItsWaySaysItMayBeMade();
    void leavingAChangeOnItsWaySaysItMayBeMade_data();
    void leavingAChangeOnItsWaySaysItMayBeMade();
    void replacedReplyIsDroppedAsReplaced();
    void paymentGivenUpInTheQueueNeverReachesThePeer();
    void stuckServerTellsTheNextCustomerAtTheDeadline();
    void stoppedEnrolmentIsNoScannerError_data();
    void stoppedEnrolmentIsNoScannerError();
    void sentButUnansweredIsNeverSentAgain_data();
    void sentButUnansweredIsNeverSentAgain();
    void secondSignInWaitsForTheOpenCabinet();
    void scannerFailureEndsThePaymentInFlight();
    void templateInPaymentIsNotRemoved();
    void templateRemovalOutlivesItsWindow();
    void settingsReplyStoresWhatWasSent();
    void choiceDuringPaymentLeavesItsOutcomeToItsReply_data();
    void choiceDuringPaymentLeavesItsOutcomeToItsReply();
    void replyNamingAnotherPaymentIsNeverSuccess_data();
    void replyNamingAnotherPaymentIsNeverSuccess();
    void replyNamingAnotherAccountIsNeverSuccess_data();
    void replyNamingAnotherAccountIsNeverSuccess();
    void noStaleWordUnderTheOutcome_data();
    void noStaleWordUnderTheOutcome();
    void readingRequestsFailOverOnAHang_data();
    void readingRequestsFailOverOnAHang();
    void failedRequestIsOneLineAtTheDefaultLevel_data();
    void failedRequestIsOneLineAtTheDefaultLevel();
    void signedInCabinetHoldsTheUpdate();

private:
    // Asks what a row asks, its reply held by the peer until released.
    void AskHeld(const QString& request);
    // The customer ends the asker, or it asks again, or another customer
    // signs in.
    void EndAsker(const QString& request, const QString& end);
    // The asker of a row asks once more (its reply held too).
    void AskHeldAgain(const QString& request);
    // Whether the reply of a row, come on time, did what it does.
    bool Acted(const QString& request);
    bool Told(const QString& text) const;
    // A sign-in by login and password typed into a fresh sign-in window,
    // answered at once with a session (accounts, offer accepted).
    void SignInOnTime(const QString& login);
    // A fresh sign-in window in login mode with a login and password typed.
    void TypeSignIn(const QString& login);
    // A cabinet whose six requests the server holds: every connection to it
    // is taken, the next request waits on the workstation.
    void HoldEveryConnection();
    void LeaveCabinet();
    // What a customer could see or the server could get: the visible
    // windows, the messages and questions, the session, the cabinets opened,
    // the cabinet's page and the requests made.
    QString Snapshot();
    // Starts what the window does: a scan, a code exchange or a payment.
    void Start(const QString& window);
    // Ends it the given way.
    void End(const QString& window, const QString& end);
    // The wallet cabinet of a signed-in customer (1 fingerprint, 2 login).
    void OpenCabinet(int authKind);
    // The payment window for service 42, empty.
    void OpenPayment();
    // The payment window for service 42, filled and applied.
    void Pay();
    void StartEnrolment(bool finance);
    // The SMS code dialog the window asked its code with.
    KylTpinDialog* CodeDialog(const QString& window) const;
    QToolButton* ToolButton(const char* name) { return Child<QToolButton>(bench.cabinet.get(), name); }
    // Escape, and "Да" to what it asks first: a window holding typed work or
    // a change on its way asks (KylDialog::EscapeQuestion).
    void EscapeSayingYes(QWidget* window)
    {
        bench.Dialogs().answer = true;
        QTest::keyClick(window, Qt::Key_Escape);
        bench.Dialogs().answer = false;
    }
    QString FingerPath() const { return scannerDir.filePath(QStringLiteral("finger")); }
    void PutFinger(const QByteArray& bytes);
    bool ScanRuns();

    Bench bench;
    // A second host of the wallet server group (127.0.0.3, the same port).
    peer::TestPeer otherHost;
    QTemporaryDir scannerDir;
    int heldCode = 0;  // what a held reply answers instead of its row's usual code
    // Run just before the held request is asked (AskHeld).
    std::function<void()> beforeHeld;
    // The held request's answer is this fault instead ("reset": the
    // connection closed unanswered; "stalled": a reply begun and never
    // finished); empty: held.
    QString heldFault;
    KylAuthWindow* auth = nullptr;
};

void KylWindowEndsSuite::initTestCase()
{
    QString error;
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
    peer::Config other = peer::Config::WalletServer(bench.pki, QStringLiteral("127.0.0.3"),
                                                    bench.peer.Port(QStringLiteral("wallet")));
    QVERIFY2(otherHost.Start(other, &error), qPrintable(error));
    QVERIFY(scannerDir.isValid());
    // No scripted scans: the library waits for a finger in this folder.
    qputenv("HLVAPI_SCANNER_DIR", QFile::encodeName(scannerDir.path()));
}

void KylWindowEndsSuite::init()
{
    QString error;
    QVERIFY2(bench.Open(&error), qPrintable(error));
    QFile::remove(FingerPath());
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    QVERIFY(QDir().mkpath(bench.DataPath() + QStringLiteral("/images/providers")));
    KylDictionaryUpdate update;
    update.hasServices = true;
    update.services = {PhoneService()};
    QVERIFY(bench.wallet->StoreDictionaryUpdate(update));

    // The cabinet over the stored services, the scanner's signals connected
    // to it as the main window connects them.
    bench.cabinet = std::make_unique<KylMainWindow>();
    KylMainWindow* cabinet = bench.cabinet.get();
    bench.shell->kylMainWindow = cabinet;
    IKylCore* wallet = bench.wallet.get();
    QVERIFY(wallet->ConnectIdentifyTemplate(cabinet, "1OnIdentifyTemplateReceived(QByteArray)"));
    QVERIFY(wallet->ConnectEnrollTemplate(cabinet, "1OnEnrollTemplateReceived(QByteArray)"));
    QVERIFY(wallet->ConnectFirstFingerTouchRequested(cabinet, "1OnFirstFingerTouchRequested()"));
    QVERIFY(wallet->ConnectAnotherFingerTouchRequested(cabinet, "1OnAnotherFingerTouchRequested()"));
    QVERIFY(wallet->ConnectRemoveFingerRequested(cabinet, "1OnRemoveFingerRequested()"));
    QVERIFY(wallet->ConnectFingerprintBitmapReceived(cabinet, "1OnFingerprintBitmapReceived()"));
    // The sign-in window initialises the scanner in the program.
    QVERIFY(wallet->InitScanner());

    auth = new KylAuthWindow(bench.shell.get());
    bench.shell->kylAuthWindow = auth;
}

void KylWindowEndsSuite::cleanup()
{
    heldCode = 0;
    beforeHeld = nullptr;
    heldFault.clear();
    otherHost.ClearScripts();
    otherHost.ClearReceived();
    bench.shell->kylAuthWindow = nullptr;
    auth = nullptr;
    bench.Close();
    QFile::remove(FingerPath());
}

void KylWindowEndsSuite::PutFinger(const QByteArray& bytes)
{
    QFile file(FingerPath() + QStringLiteral(".part"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QVERIFY(QFile::rename(file.fileName(), FingerPath()));
}

bool KylWindowEndsSuite::ScanRuns()
{
    return bench.hlv->EnrollsRunning() > 0 || bench.wallet->ScannerHandler()->IsScanRunning();
}

void KylWindowEndsSuite::OpenCabinet(int authKind)
{
    AuthResponse session;
    session.error = 100;
    session.authKind = authKind;
    session.login = kLogin;
    session.sid = QStringLiteral("SID-77");
    session.password = authKind == 2 ? QStringLiteral("sign-in-password") : QString();
    bench.shell->walletSession = session;
    bench.cabinet->ShowSession();
    QVERIFY(QTest::qWaitForWindowExposed(bench.cabinet.get()));
}

void KylWindowEndsSuite::OpenPayment()
{
    KylMainWindow* cabinet = bench.cabinet.get();
    QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
    QVERIFY(tree->topLevelItemCount() > 0 && tree->topLevelItem(0)->childCount() > 0);
    emit tree->itemActivated(tree->topLevelItem(0)->child(0), 0);
    QVERIFY(QTest::qWaitForWindowExposed(cabinet->PaymentWindow()));
}

void KylWindowEndsSuite::Pay()
{
    OpenPayment();
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QTest::keyClicks(payment->Fields().first()->Input(), kLogin);
    QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
    if (payment->Form().passwordBox->isVisibleTo(payment))
        QTest::keyClicks(payment->Form().passwordBox, QStringLiteral("1234"));
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
}

void KylWindowEndsSuite::StartEnrolment(bool finance)
{
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    KylSettingsWidget* settings = bench.cabinet->SettingsPage();
    QVERIFY(settings->isVisible());
    auto* kind = Child<QRadioButton>(settings, finance ? "financeTemplateBox" : "authTemplateBox");
    QTest::mouseClick(kind, Qt::LeftButton, Qt::NoModifier, QPoint(6, kind->height() / 2));
    QVERIFY(kind->isChecked());
    QTest::keyClicks(Child<QLineEdit>(settings, "changeTplPinBox"), QStringLiteral("1234"));
    QTest::mouseClick(Child<QPushButton>(settings, "changeTemplateButton"), Qt::LeftButton);
    QVERIFY(settings->EnrollActive());
    QVERIFY(Bench::WaitFor([&] { return bench.hlv->EnrollsRunning() == 1; }));
}

KylTpinDialog* KylWindowEndsSuite::CodeDialog(const QString& window) const
{
    if (window.startsWith(QLatin1String("sign-in")))
        return auth->TpinDialog();
    if (window.startsWith(QLatin1String("payment")))
        return bench.cabinet->PaymentWindow()->TpinDialog();
    return bench.cabinet->SettingsPage()->TpinDialog();
}

void KylWindowEndsSuite::Start(const QString& window)
{
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    int replies = bench.wallet->repliesRead;
    if (window == QLatin1String("sign-in scan")) {
        auth->StartAuthorization();
        QVERIFY(auth->isVisible());
        QVERIFY(auth->IsScanning());
        QVERIFY(Bench::WaitFor([&] { return bench.hlv->EnrollsRunning() == 1; }));
    } else if (window.startsWith(QLatin1String("sign-in code"))) {
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        // On the button's circle: the rest of its row is not the button.
        auto* loginMode = Child<QRadioButton>(auth, "authByLoginBox");
        QTest::mouseClick(loginMode, Qt::LeftButton, Qt::NoModifier, QPoint(6, loginMode->height() / 2));
        QVERIFY(!auth->IsScanning());
        QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), kLogin);
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
        bench.Answer(QStringLiteral("authbylogin"), 714, wallettest::AuthInner(QString(), QStringLiteral("3")));
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1));
        QVERIFY(auth->TpinDialog()->isVisible());
    } else if (window == QLatin1String("sign-in account")) {
        // Signed in, the main account still to be made: the server holds its
        // answer back until long after the window has ended.
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        auto* loginMode = Child<QRadioButton>(auth, "authByLoginBox");
        QTest::mouseClick(loginMode, Qt::LeftButton, Qt::NoModifier, QPoint(6, loginMode->height() / 2));
        QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), kLogin);
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
        bench.Answer(QStringLiteral("authbylogin"), 100,
                     wallettest::AuthInner(QStringLiteral("2020-01-01 10:00:00"), QString(), 0));
        bench.AnswerHeld(QStringLiteral("accountcreate"), 100);
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
        QVERIFY(Bench::WaitFor(
            [&] { return bench.wallet->Operations().contains(QStringLiteral("accountcreate")); }));
        // It has reached the server (one given up before it leaves is never
        // sent: paymentGivenUpInTheQueueNeverReachesThePeer).
        QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
        QVERIFY(!bench.shell->walletSession.sid.isEmpty());
    } else if (window == QLatin1String("payment scan")) {
        OpenCabinet(1);
        Pay();
        QVERIFY(payment->Scanning());
        QVERIFY(bench.cabinet->identifyForPayment);
        QVERIFY(Bench::WaitFor([&] { return bench.hlv->EnrollsRunning() == 1; }));
        // The scanner asks for the finger in the cabinet's prompt.
        QMetaObject::invokeMethod(bench.cabinet.get(), "OnFirstFingerTouchRequested");
        QVERIFY(bench.cabinet->PromptBox().isVisible());
    } else if (window.startsWith(QLatin1String("payment code"))) {
        OpenCabinet(2);
        bench.Answer(QStringLiteral("payment"), 714, QStringLiteral("<auth><pincount>3</pincount></auth>"));
        Pay();
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(payment->TpinDialog()->isVisible());
        QVERIFY(payment->PaymentInFlight());
    } else if (window == QLatin1String("settings enrolment")) {
        OpenCabinet(2);
        StartEnrolment(false);
    } else if (window.startsWith(QLatin1String("settings code"))) {
        OpenCabinet(2);
        StartEnrolment(true);
        // The financial fingerprint goes to the server, which asks for a code.
        bench.Answer(QStringLiteral("changetemplatefinance"), 714, QStringLiteral("<auth><pincount>3</pincount></auth>"));
        PutFinger(QByteArrayLiteral("financial finger"));
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(bench.wallet->LastDocument(QStringLiteral("changetemplatefinance"))
                    .contains(QString::fromLatin1(QByteArrayLiteral("financial finger").toBase64())));
        QVERIFY(CodeDialog(window)->isVisible());
        QVERIFY(!bench.cabinet->SettingsPage()->EnrollActive());
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown window ") + window));
    }
}

void KylWindowEndsSuite::End(const QString& window, const QString& end)
{
    // The window the customer ends: the code dialog itself for the rows
    // that end it, else the sign-in or payment window.
    QDialog* target = window.endsWith(QLatin1String("code dialog")) ? static_cast<QDialog*>(CodeDialog(window))
                      : window.startsWith(QLatin1String("sign-in"))  ? static_cast<QDialog*>(auth)
                                                                      : bench.cabinet->PaymentWindow();
    QPushButton* cancel = target == auth ? Child<QPushButton>(auth, "cancelButton")
                          : target == bench.cabinet->PaymentWindow()
                              ? bench.cabinet->PaymentWindow()->Form().cancelPaymentButton
                              : Child<QPushButton>(target, "cancelButton");
    if (end == QLatin1String("Escape")) {
        EscapeSayingYes(target);
    } else if (end == QStringLiteral("Отмена")) {
        QTest::mouseClick(cancel, Qt::LeftButton);
    } else if (end == QLatin1String("close button")) {
        target->close();
    } else if (end == QLatin1String("exit button")) {
        bench.Dialogs().answer = true;
        QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
    } else if (end == QLatin1String("cabinet closed")) {
        QVERIFY(bench.cabinet->close());
    } else if (end == QLatin1String("session taken over")) {
        const int replies = bench.wallet->repliesRead;
        bench.Answer(QStringLiteral("getaccounts"), 730);
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
    } else if (end == QLatin1String("page left")) {
        QTest::mouseClick(ToolButton("templatesToolButton"), Qt::LeftButton);
    } else if (end == QLatin1String("page shown afresh")) {
        QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown end ") + end));
    }
}

void KylWindowEndsSuite::everyEndStopsWhatTheWindowStarted_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("end");

    const QStringList dialogEnds{QStringLiteral("Escape"), QStringLiteral("Отмена"), QStringLiteral("close button")};
    const QStringList cabinetEnds{QStringLiteral("exit button"), QStringLiteral("cabinet closed"),
                                  QStringLiteral("session taken over")};
    const QList<QPair<QString, QStringList>> windows{
        {QStringLiteral("sign-in scan"), dialogEnds},
        {QStringLiteral("sign-in code"), dialogEnds},
        {QStringLiteral("sign-in code dialog"), dialogEnds},
        {QStringLiteral("sign-in account"), dialogEnds},
        {QStringLiteral("payment scan"), dialogEnds + cabinetEnds},
        {QStringLiteral("payment code"), dialogEnds + cabinetEnds},
        {QStringLiteral("payment code dialog"), dialogEnds},
        {QStringLiteral("settings enrolment"),
         QStringList{QStringLiteral("page left"), QStringLiteral("page shown afresh")} + cabinetEnds},
        {QStringLiteral("settings code"), cabinetEnds},
        {QStringLiteral("settings code dialog"), dialogEnds},
    };
    for (const auto& window : windows) {
        for (const QString& end : window.second)
            QTest::addRow("%s: %s", qPrintable(window.first), qPrintable(end)) << window.first << end;
    }
}

void KylWindowEndsSuite::everyEndStopsWhatTheWindowStarted()
{
    QFETCH(QString, window);
    QFETCH(QString, end);
    Start(window);
    if (QTest::currentTestFailed())
        return;
    // A message the end shows comes after the scan was stopped: nothing
    // goes on behind it.
    QStringList toldWhileScanning;
    bench.Dialogs().onNotice = [&](const guitest::Notice& notice) {
        if (bench.wallet->ScannerHandler()->Scanner()->ScanActive())
            toldWhileScanning << notice.text;
    };
    End(window, end);
    bench.Dialogs().onNotice = nullptr;
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(toldWhileScanning, QStringList());

    KylMainWindow* cabinet = bench.cabinet.get();
    KylPaymentWindow* payment = cabinet->PaymentWindow();
    KylTpinDialog* codeDialog = CodeDialog(window);
    const bool cabinetEnded = end == QLatin1String("exit button") || end == QLatin1String("cabinet closed")
                              || end == QLatin1String("session taken over");
    const bool codeDialogEnded = window.endsWith(QLatin1String("code dialog"));

    // No scan runs.
    QVERIFY2(Bench::WaitFor([&] { return !ScanRuns(); }), "the scan goes on");
    QVERIFY(!auth->IsScanning());
    QVERIFY(!payment->Scanning());
    QVERIFY(!cabinet->SettingsPage()->EnrollActive());

    // No dialog of it is left.
    QVERIFY(!codeDialog->isVisible());
    QVERIFY(!cabinet->PromptBox().isVisible());
    if (window.startsWith(QLatin1String("payment")) && !codeDialogEnded) {
        QVERIFY(!payment->isVisible());
        QVERIFY(!payment->PaymentInFlight());
    }
    if (window.startsWith(QLatin1String("sign-in")) && !codeDialogEnded)
        QVERIFY(!auth->isVisible());
    if (window == QLatin1String("sign-in account")) {
        // The answer that comes afterwards opens no cabinet; no session is left.
        QVERIFY(bench.shell->walletSession.sid.isEmpty());
        QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }));
        QCOMPARE(bench.peer.ReleaseHeld(), 1);
        QVERIFY(Bench::WaitFor([&] {
            return bench.WalletLog().contains(QStringLiteral("CreateAccount reply for KylAuthWindow dropped"));
        }, 15000));
        QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
        QVERIFY(bench.shell->walletSession.sid.isEmpty());
    }
    if (cabinetEnded) {
        QVERIFY(!cabinet->isVisible());
        QVERIFY(bench.shell->walletSession.sid.isEmpty());
    }

    // A finger and a code given afterwards send nothing.
    const int sent = int(bench.wallet->documents.size());
    PutFinger(QByteArrayLiteral("a later finger"));
    QCoreApplication::processEvents();
    QVERIFY2(!ScanRuns(), "a scan started again");
    QVERIFY2(QFile::exists(FingerPath()), "the finger was read");
    auto* codeBox = Child<QLineEdit>(codeDialog, "tpinBox");
    codeBox->setText(QStringLiteral("4321"));
    QTest::keyClick(codeDialog, Qt::Key_Return);
    QTest::keyClick(codeBox, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(bench.wallet->Operations().mid(sent), QStringList());
}


// ---------------------------------------------------------------------------
// Late replies: every request a wallet window or page can have in flight,
// its reply held by the peer until its asker has ended (or asked again, or
// another customer has signed in); the reply then reaches nobody.

namespace {

struct Asked
{
    const char* request;
    const char* operation;  // the request's operation element
    int code;               // what the held reply answers
    bool signIn;            // asked by the sign-in window
    bool dialog;            // asked by the payment window
};

const QList<Asked>& Requests()
{
    static const QList<Asked> list{
        {"sign-in by login", "authbylogin", 100, true, false},
        {"sign-in by finger", "authbytemplate", 100, true, false},
        {"sign-in code", "authbylogin", 100, true, false},
        {"registration", "authbylogin", 714, true, false},
        {"registration code", "authbylogin", 100, true, false},
        {"main account", "accountcreate", 100, true, false},
        {"password reset", "resetpin", 100, true, false},
        {"payment by password", "payment", 100, false, true},
        {"payment code", "payment", 100, false, true},
        {"payment by finger", "payment", 100, false, true},
        {"template saved", "memocreate", 100, false, true},
        {"template removed", "memodelete", 100, false, true},
        {"accounts", "getaccounts", 100, false, false},
        {"transfer", "transferwaittobalance", 100, false, false},
        {"operations", "getreports", 100, false, false},
        {"operations page", "getreports", 100, false, false},
        {"settings", "changesettings", 100, false, false},
        {"password change", "changepin", 100, false, false},
        {"fingerprint change", "changetemplate", 100, false, false},
        {"financial fingerprint change", "changetemplatefinance", 100, false, false},
    };
    return list;
}

// Asked only by the tests that name them.
const QList<Asked>& OtherRequests()
{
    static const QList<Asked> list{
        {"offer accepted", "agree", 100, true, false},
    };
    return list;
}

Asked Find(const QString& request)
{
    for (const QList<Asked>* list : {&Requests(), &OtherRequests()}) {
        for (const Asked& asked : *list) {
            if (request == QLatin1String(asked.request))
                return asked;
        }
    }
    return Asked{"", "", 0, false, false};
}

// A payment's success as the server gives it: a payment id no other payment
// of the session has had.
QString PaidInner()
{
    static int id = 6000;
    return QStringLiteral("<payment><id>%1</id></payment>").arg(++id);
}

QString HeldInner(const Asked& asked)
{
    const QString operation = QLatin1String(asked.operation);
    if (operation == QLatin1String("payment"))
        return PaidInner();
    if (operation.startsWith(QLatin1String("auth")))
        return wallettest::AuthInner(QStringLiteral("2020-01-01 10:00:00"), QStringLiteral("3"));
    if (operation == QLatin1String("getaccounts"))
        return QStringLiteral("<accounts>%1</accounts>")
            .arg(wallettest::AccountXml(500, QStringLiteral("Банк"), QStringLiteral("40810"), 10000, 250, 0, 0, 0));
    if (operation == QLatin1String("getreports"))
        return QStringLiteral("<reports/>");
    if (operation == QLatin1String("memocreate"))
        return QStringLiteral("<memo><id>77</id></memo>");
    if (operation == QLatin1String("transferwaittobalance"))
        return QStringLiteral("<account><id>500</id><transferwait>250</transferwait></account>");
    return QString();
}

} // namespace

QString KylWindowEndsSuite::Snapshot()
{
    QStringList shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            shown << widget->metaObject()->className() + QStringLiteral(":") + widget->windowTitle();
    }
    shown.sort();
    QStringList told;
    for (const guitest::Notice& notice : bench.Dialogs().notices)
        told << QString::number(notice.level) + QStringLiteral(":") + notice.text;
    const AuthResponse& session = bench.shell->walletSession;
    QWidget* page = bench.cabinet->CurrentPage();
    return QStringList{shown.join(QLatin1Char(',')), told.join(QLatin1Char('|')),
                       bench.Dialogs().questions.join(QLatin1Char('|')),
                       session.login + QLatin1Char('/') + session.sid + QLatin1Char('/')
                           + QString::number(walletui::SessionGeneration()),
                       QString::number(bench.shell->showKylMainWindowCalls),
                       page ? page->metaObject()->className() : QString(),
                       bench.wallet->Operations().join(QLatin1Char(',')),
                       QString::number(bench.peer.ReceivedCount())}
        .join(QStringLiteral("\n"));
}

void KylWindowEndsSuite::TypeSignIn(const QString& login)
{
    auth->StartAuthorization();
    QVERIFY(QTest::qWaitForWindowExposed(auth));
    auto* loginMode = Child<QRadioButton>(auth, "authByLoginBox");
    QTest::mouseClick(loginMode, Qt::LeftButton, Qt::NoModifier, QPoint(6, loginMode->height() / 2));
    QVERIFY(Child<QLineEdit>(auth, "loginBox")->text().isEmpty());
    QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), login);
    QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
}

void KylWindowEndsSuite::SignInOnTime(const QString& login)
{
    TypeSignIn(login);
    bench.Answer(QStringLiteral("authbylogin"), 100, wallettest::AuthInner(QStringLiteral("2020-01-01 10:00:00")));
    const int shown = bench.shell->showKylMainWindowCalls;
    QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    QVERIFY(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == shown + 1; }, 15000));
}

void KylWindowEndsSuite::AskHeld(const QString& request)
{
    const Asked asked = Find(request);
    QVERIFY2(asked.operation[0], qPrintable(QStringLiteral("unknown request ") + request));
    const QString operation = QLatin1String(asked.operation);
    const int before = int(bench.wallet->documents.size());
    const int replies = bench.wallet->repliesRead;
    auto held = [&] {
        if (beforeHeld)
            beforeHeld();
        if (heldFault == QLatin1String("reset")) {
            bench.peer.EnqueueOperation(operation, peer::Reply::WithFault(peer::Fault::CloseSocket));
        } else if (heldFault == QLatin1String("stalled")) {
            peer::Reply stalled = peer::Reply::Raw("<", 200, "corvane/xml");
            stalled.streamBytes = qint64(1) << 40;
            stalled.trickleMs = 20;
            bench.peer.EnqueueOperation(operation, stalled);
        } else {
            bench.AnswerHeld(operation, heldCode ? heldCode : asked.code, HeldInner(asked));
        }
    };
    auto loginMode = [&] {
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        auto* mode = Child<QRadioButton>(auth, "authByLoginBox");
        QTest::mouseClick(mode, Qt::LeftButton, Qt::NoModifier, QPoint(6, mode->height() / 2));
        QTest::keyClicks(Child<QLineEdit>(auth, "loginBox"), kLogin);
    };
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    if (request == QLatin1String("sign-in by login")) {
        loginMode();
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
        held();
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    } else if (request == QLatin1String("sign-in by finger")) {
        auth->StartAuthorization();
        QVERIFY(auth->IsScanning());
        held();
        PutFinger(QByteArrayLiteral("sign-in finger"));
    } else if (request == QLatin1String("sign-in code")) {
        loginMode();
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
        bench.Answer(QStringLiteral("authbylogin"), 714, wallettest::AuthInner(QString(), QStringLiteral("3")));
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(auth->TpinDialog()->isVisible());
        held();
        Child<QLineEdit>(auth->TpinDialog(), "tpinBox")->setText(QStringLiteral("5555"));
        QTest::mouseClick(Child<QPushButton>(auth->TpinDialog(), "okButton"), Qt::LeftButton);
    } else if (request == QLatin1String("registration")) {
        loginMode();
        held();
        QTest::mouseClick(Child<QPushButton>(auth, "registerButton"), Qt::LeftButton);
    } else if (request == QLatin1String("registration code")) {
        loginMode();
        bench.Answer(QStringLiteral("authbylogin"), 714, wallettest::AuthInner(QString(), QStringLiteral("3")));
        QTest::mouseClick(Child<QPushButton>(auth, "registerButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(auth->RegistrationStarted());
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("7777"));
        held();
        QTest::mouseClick(Child<QPushButton>(auth, "registerButton"), Qt::LeftButton);
    } else if (request == QLatin1String("main account")) {
        loginMode();
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
        bench.Answer(QStringLiteral("authbylogin"), 100,
                     wallettest::AuthInner(QStringLiteral("2020-01-01 10:00:00"), QString(), 0));
        held();
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
        QVERIFY(Bench::WaitFor([&] { return bench.wallet->Operations().contains(operation); }, 15000));
    } else if (request == QLatin1String("offer accepted")) {
        // Signed in with the offer still to accept; the customer accepts it.
        loginMode();
        QTest::keyClicks(Child<QLineEdit>(auth, "pinBox"), QStringLiteral("1234"));
        bench.Answer(QStringLiteral("authbylogin"), 100, wallettest::AuthInner(QString()));
        held();
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    } else if (request == QLatin1String("password reset")) {
        loginMode();
        held();
        QMetaObject::invokeMethod(Child<QLabel>(auth, "resetPassLabel"), "linkActivated",
                                  Q_ARG(QString, QStringLiteral("#reset_pin")));
    } else if (request == QLatin1String("payment by password")) {
        OpenCabinet(2);
        held();
        Pay();
    } else if (request == QLatin1String("payment code")) {
        OpenCabinet(2);
        bench.Answer(operation, 714, QStringLiteral("<auth><pincount>3</pincount></auth>"));
        Pay();
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(payment->TpinDialog()->isVisible());
        held();
        Child<QLineEdit>(payment->TpinDialog(), "tpinBox")->setText(QStringLiteral("5555"));
        QTest::mouseClick(Child<QPushButton>(payment->TpinDialog(), "okButton"), Qt::LeftButton);
    } else if (request == QLatin1String("payment by finger")) {
        OpenCabinet(1);
        held();
        Pay();
        QVERIFY(payment->Scanning());
        PutFinger(QByteArrayLiteral("financial finger"));
    } else if (request == QLatin1String("template saved")) {
        OpenCabinet(2);
        OpenPayment();
        QTest::keyClicks(payment->Fields().first()->Input(), kLogin);
        held();
        QTest::mouseClick(payment->Form().toTemplatesButton, Qt::LeftButton);
    } else if (request == QLatin1String("template removed")) {
        OpenCabinet(2);
        bench.shell->walletSession.memos = {Memo(5, 42, kLogin, QStringLiteral("Мой"))};
        QMetaObject::invokeMethod(bench.cabinet.get(), "OnMemoSelected", Q_ARG(int, 5));
        QVERIFY(QTest::qWaitForWindowExposed(payment));
        QCOMPARE(payment->MemoId(), 5);
        // "Да" to "Удаление шаблона".
        bench.Dialogs().answer = true;
        held();
        QTest::mouseClick(payment->Form().fromTemplatesButton, Qt::LeftButton);
    } else if (request == QLatin1String("accounts")) {
        OpenCabinet(2);
        held();
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    } else if (request == QLatin1String("transfer")) {
        OpenCabinet(2);
        bench.Answer(QStringLiteral("getaccounts"), 100, HeldInner(Find(QStringLiteral("accounts"))));
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QCOMPARE(bench.cabinet->CurrentPage(), static_cast<QWidget*>(bench.cabinet->AccountsPage()));
        bench.Dialogs().answer = true;
        held();
        emit Child<QTextBrowser>(bench.cabinet->AccountsPage(), "accountsView")->anchorClicked(QUrl(QStringLiteral("500")));
    } else if (request == QLatin1String("operations")) {
        OpenCabinet(2);
        held();
        QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    } else if (request == QLatin1String("operations page")) {
        OpenCabinet(2);
        bench.Answer(operation, 100, HeldInner(asked));
        QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        held();
        QTest::mouseClick(Child<QPushButton>(bench.cabinet->OperationsPage(), "secondPageButton"), Qt::LeftButton);
    } else if (request == QLatin1String("settings")) {
        OpenCabinet(2);
        QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
        QTest::keyClicks(Child<QLineEdit>(bench.cabinet->SettingsPage(), "pinBox"), QStringLiteral("1234"));
        held();
        QTest::mouseClick(Child<QPushButton>(bench.cabinet->SettingsPage(), "changeConfirmationButton"),
                          Qt::LeftButton);
    } else if (request == QLatin1String("password change")) {
        OpenCabinet(2);
        QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
        KylSettingsWidget* settings = bench.cabinet->SettingsPage();
        QTest::keyClicks(Child<QLineEdit>(settings, "oldPassBox"), QStringLiteral("1234"));
        QTest::keyClicks(Child<QLineEdit>(settings, "newPassBox"), QStringLiteral("5678"));
        QTest::keyClicks(Child<QLineEdit>(settings, "confirmPasswordBox"), QStringLiteral("5678"));
        held();
        QTest::mouseClick(Child<QPushButton>(settings, "changePassButton"), Qt::LeftButton);
    } else if (request == QLatin1String("fingerprint change") || request == QLatin1String("financial fingerprint change")) {
        OpenCabinet(2);
        StartEnrolment(request.startsWith(QLatin1String("financial")));
        held();
        PutFinger(QByteArrayLiteral("new finger"));
    } else {
        QFAIL("no such request");
    }
    if (QTest::currentTestFailed())
        return;
    // The request has reached the server, which holds its reply.
    if (heldFault.isEmpty())
        QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000), qPrintable(Snapshot()));
    else
        QVERIFY2(Bench::WaitFor([&] { return ReceivedOf(bench.peer, operation) == 1; }, 15000), qPrintable(Snapshot()));
    // (An answer already failed may have asked for the balance since.)
    if (heldFault.isEmpty())
        QCOMPARE(bench.wallet->Operations().mid(before).last(), operation);
    else
        QVERIFY(bench.wallet->Operations().mid(before).contains(operation));
}

void KylWindowEndsSuite::EndAsker(const QString& request, const QString& end)
{
    const Asked asked = Find(request);
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QDialog* window = asked.signIn ? static_cast<QDialog*>(auth) : payment;
    if (end == QLatin1String("Escape")) {
        EscapeSayingYes(window);
        QVERIFY(!window->isVisible());
    } else if (end == QLatin1String("close button")) {
        window->close();
        QVERIFY(!window->isVisible());
    } else if (end == QLatin1String("cabinet end")) {
        bench.Dialogs().answer = true;
        QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
        QVERIFY(!bench.cabinet->isVisible());
    } else if (end == QLatin1String("asked again")) {
        // The same asker asks again; that reply is held too and stays so.
        AskHeldAgain(request);
    } else if (end == QLatin1String("another customer")) {
        if (asked.signIn)
            EscapeSayingYes(auth);
        else {
            bench.Dialogs().answer = true;
            QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
        }
        bench.shell->onShowKylMainWindow = [this] { bench.cabinet->ShowSession(); };
        SignInOnTime(kOtherLogin);
        QCOMPARE(bench.shell->walletSession.login, kOtherLogin);
        QVERIFY(bench.cabinet->isVisible());
    } else {
        QFAIL("no such end");
    }
}

void KylWindowEndsSuite::AskHeldAgain(const QString& request)
{
    const Asked asked = Find(request);
    const QString operation = QLatin1String(asked.operation);
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    if (asked.signIn && request != QLatin1String("password reset")) {
        // Another sign-in by login from the same window.
        auto* mode = Child<QRadioButton>(auth, "authByLoginBox");
        if (!mode->isChecked())
            QTest::mouseClick(mode, Qt::LeftButton, Qt::NoModifier, QPoint(6, mode->height() / 2));
        Child<QLineEdit>(auth, "loginBox")->setText(kLogin);
        Child<QLineEdit>(auth, "pinBox")->setText(QStringLiteral("1234"));
        bench.AnswerHeld(QStringLiteral("authbylogin"), 100, HeldInner(asked));
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    } else if (request == QLatin1String("password reset")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        QMetaObject::invokeMethod(Child<QLabel>(auth, "resetPassLabel"), "linkActivated",
                                  Q_ARG(QString, QStringLiteral("#reset_pin")));
    } else if (request.startsWith(QLatin1String("payment"))) {
        // The window left (a payment on its way keeps it otherwise), the
        // service chosen again and a new payment made.
        EscapeSayingYes(payment);
        QVERIFY(!payment->isVisible());
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        Pay();
        if (payment->Scanning())
            PutFinger(QByteArrayLiteral("financial finger again"));
    } else if (request == QLatin1String("template saved")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        QTest::mouseClick(payment->Form().toTemplatesButton, Qt::LeftButton);
    } else if (request == QLatin1String("template removed")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        bench.Dialogs().answer = true;
        QTest::mouseClick(payment->Form().fromTemplatesButton, Qt::LeftButton);
    } else if (request == QLatin1String("accounts")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    } else if (request == QLatin1String("transfer")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        emit Child<QTextBrowser>(bench.cabinet->AccountsPage(), "accountsView")->anchorClicked(QUrl(QStringLiteral("500")));
    } else if (request == QLatin1String("operations")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    } else if (request == QLatin1String("operations page")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        QTest::mouseClick(Child<QPushButton>(bench.cabinet->OperationsPage(), "thirdPageButton"), Qt::LeftButton);
    } else if (request == QLatin1String("password change")) {
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        QTest::mouseClick(Child<QPushButton>(bench.cabinet->SettingsPage(), "changePassButton"), Qt::LeftButton);
    } else if (request.endsWith(QLatin1String("fingerprint change"))) {
        QVERIFY(Bench::WaitFor([&] { return !ScanRuns(); }));
        StartEnrolment(request.startsWith(QLatin1String("financial")));
        bench.AnswerHeld(operation, asked.code, HeldInner(asked));
        PutFinger(QByteArrayLiteral("another new finger"));
    } else {
        QFAIL("no second request for this row");
    }
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 2; }, 15000), qPrintable(Snapshot()));
}

bool KylWindowEndsSuite::Told(const QString& text) const
{
    for (const guitest::Notice& notice : const_cast<Bench&>(bench).Dialogs().notices) {
        if (notice.text.startsWith(text))
            return true;
    }
    return false;
}

bool KylWindowEndsSuite::Acted(const QString& request)
{
    const Asked asked = Find(request);
    KylMainWindow* cabinet = bench.cabinet.get();
    if (QLatin1String(asked.operation).startsWith(QLatin1String("auth")) || request == QLatin1String("main account")) {
        if (request == QLatin1String("registration"))
            return Told(KylAuthWindow::kRegistrationCodeSent);
        return bench.shell->showKylMainWindowCalls == 1 && !bench.shell->walletSession.sid.isEmpty();
    }
    if (request == QLatin1String("password reset"))
        return Told(KylAuthWindow::kPasswordSent);
    if (request.startsWith(QLatin1String("payment")))
        return Told(QStringLiteral("Платеж успешно принят")) && !cabinet->PaymentWindow()->isVisible();
    if (request == QLatin1String("template saved"))
        return Told(QStringLiteral("Шаблон успешно создан"));
    if (request == QLatin1String("template removed"))
        return Told(QStringLiteral("Шаблон успешно удален"));
    if (request == QLatin1String("accounts"))
        return cabinet->CurrentPage() == cabinet->AccountsPage();
    if (request == QLatin1String("transfer"))
        return Told(QStringLiteral("Переведенная сумма"));
    if (request == QLatin1String("operations"))
        return cabinet->CurrentPage() == cabinet->OperationsPage();
    if (request == QLatin1String("operations page"))
        return Told(KylOperationsWidget::kNoData);
    if (request == QLatin1String("settings"))
        return Told(QStringLiteral("Настройки успешно изменены"));
    if (request == QLatin1String("password change"))
        return Told(QStringLiteral("Пароль успешно изменен"));
    if (request == QLatin1String("fingerprint change"))
        return Told(QStringLiteral("Отпечаток успешно изменен"));
    if (request == QLatin1String("financial fingerprint change"))
        return Told(QStringLiteral("Финансовый отпечаток успешно изменен"));
    return false;
}

void KylWindowEndsSuite::lateReplyReachesNobody_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("code");
    // A late "taken over on another device" ends no session but its own.
    for (const char* request : {"payment by password", "template saved", "accounts", "transfer", "operations page",
                                "settings", "financial fingerprint change"}) {
        for (const char* end : {"cabinet end", "another customer"})
            QTest::addRow("%s: %s, answered 730", request, end) << request << end << 730;
    }
    for (const Asked& asked : Requests()) {
        QStringList ends;
        // A template removal outlives its window (only the session's end
        // gives it up): templateRemovalOutlivesItsWindow.
        if ((asked.signIn || asked.dialog) && QLatin1String(asked.request) != QLatin1String("template removed"))
            ends << QStringLiteral("Escape") << QStringLiteral("close button");
        if (!asked.signIn)
            ends << QStringLiteral("cabinet end");
        // The main account is asked once per sign-in: nothing asks it again.
        // A transfer, a template or the SMS settings are not asked again
        // while they are on their way (secondPressWhileOnItsWaySendsNothing,
        // settingsReplyStoresWhatWasSent).
        // Nor is any other change (secondPressWhileOnItsWaySendsNothing).
        if (!QStringList{QStringLiteral("main account"), QStringLiteral("transfer"), QStringLiteral("template saved"),
                         QStringLiteral("template removed"), QStringLiteral("settings"),
                         QStringLiteral("password change"), QStringLiteral("password reset"),
                         QStringLiteral("fingerprint change"), QStringLiteral("financial fingerprint change"),
                         QStringLiteral("registration"), QStringLiteral("registration code")}
                 .contains(QLatin1String(asked.request)))
            ends << QStringLiteral("asked again");
        ends << QStringLiteral("another customer");
        for (const QString& end : ends)
            QTest::addRow("%s: %s", asked.request, qPrintable(end)) << QString::fromLatin1(asked.request) << end << 0;
    }
}

void KylWindowEndsSuite::lateReplyReachesNobody()
{
    QFETCH(QString, request);
    QFETCH(QString, end);
    QFETCH(int, code);
    heldCode = code;
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    EndAsker(request, end);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(Bench::WaitFor([&] { return !ScanRuns(); }));
    QCoreApplication::processEvents();
    const QString before = Snapshot();
    const int dropped = int(bench.WalletLog().count(QStringLiteral(" dropped: ")));
    const int read = bench.wallet->repliesRead;

    // The first request's reply comes now: it reaches nobody, and says so
    // in the wallet log (at level 1, with nothing of its content).
    QCOMPARE(bench.peer.ReleaseHeld(1), 1);
    QVERIFY(Bench::WaitFor(
        [&] {
            return bench.WalletLog().count(QStringLiteral(" dropped: ")) == dropped + 1
                   || bench.wallet->repliesRead > read;
        },
        15000));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(Snapshot(), before);
    QCOMPARE(bench.wallet->repliesRead, read);
    const QString log = bench.WalletLog();
    const QString line = log.mid(log.lastIndexOf(QStringLiteral(" dropped: ")) - 120, 200);
    QVERIFY2(line.contains(QStringLiteral("[Warning]")), qPrintable(line));
    QVERIFY2(!line.contains(QStringLiteral("SID-77")) && !line.contains(QStringLiteral("1234")), qPrintable(line));
}

void KylWindowEndsSuite::replyOnTimeStillActs_data()
{
    QTest::addColumn<QString>("request");
    for (const Asked& asked : Requests())
        QTest::addRow("%s", asked.request) << QString::fromLatin1(asked.request);
}

void KylWindowEndsSuite::replyOnTimeStillActs()
{
    QFETCH(QString, request);
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!Acted(request));
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Acted(request); }, 15000), qPrintable(Snapshot()));
    QVERIFY(!bench.WalletLog().contains(QStringLiteral(" dropped: ")));
}

// ---------------------------------------------------------------------------
// What a box refuses is told beside it; an amount refused is not paid.

namespace {

// Types a text key by key, or pastes it whole ("paste").
void Put(QLineEdit* box, const QString& text, bool paste)
{
    box->setFocus();
    if (paste) {
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    } else {
        QTest::keyClicks(box, text);
    }
}

} // namespace

void KylWindowEndsSuite::refusedAmountIsToldAndNotPaid_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("paste");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("reason");
    const QString box = QStringLiteral("Поле [Внесенная сумма]: ");
    QTest::addRow("0.5") << "0.5" << false << "5" << box + "сумма не может начинаться с нуля";
    QTest::addRow("-5") << "-5" << false << "5" << box + "сумма не может быть отрицательной";
    QTest::addRow("1.5.5") << "1.5.5" << false << "1.55" << box + "в сумме может быть только одна точка";
    QTest::addRow("10.555") << "10.555" << false << "10.55" << box + "копеек не может быть больше двух знаков";
    QTest::addRow("1e3") << "1e3" << false << "13" << box + "сумма пишется цифрами, копейки отделяются точкой";
    QTest::addRow("99999999999") << "99999999999" << false << "9999999"
                                 << box + "сумма превышает максимально допустимую (15000.00 руб.)";
    QTest::addRow("pasted 1\\n00") << "1\n00" << true << "" << box + "перевод строки в сумме недопустим";
    QTest::addRow("pasted 1 00") << "1 00" << true << "" << box + "пробел в сумме недопустим";
}

void KylWindowEndsSuite::refusedAmountIsToldAndNotPaid()
{
    QFETCH(QString, typed);
    QFETCH(bool, paste);
    QFETCH(QString, left);
    QFETCH(QString, reason);
    OpenCabinet(2);
    OpenPayment();
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QTest::keyClicks(payment->Fields().first()->Input(), kLogin);
    QTest::keyClicks(payment->Form().passwordBox, QStringLiteral("1234"));
    QLineEdit* amount = payment->Form().enteredAmountBox;
    Put(amount, typed, paste);
    QCOMPARE(amount->text(), left);
    // Told beside the box as it was refused.
    QVERIFY2(QToolTip::text().startsWith(QStringLiteral("Поле [Внесенная сумма]: ")), qPrintable(QToolTip::text()));
    QCOMPARE(walletui::StandingRefusal(amount), reason);

    // What is left is not paid: the refusal is told again.
    bench.Dialogs().notices.clear();
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QCOMPARE(bench.Dialogs().notices.size(), 1);
    QCOMPARE(bench.Dialogs().notices.first().text, reason);
    QVERIFY(!bench.wallet->Operations().contains(QStringLiteral("payment")));

    // Typed afresh, the amount is paid as typed.
    amount->selectAll();
    QTest::keyClicks(amount, QStringLiteral("100"));
    QVERIFY(walletui::StandingRefusal(amount).isEmpty());
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY(bench.wallet->LastDocument(QStringLiteral("payment")).contains(QStringLiteral("<accepted>10000</accepted>")));
}

void KylWindowEndsSuite::refusedEntryIsToldBesideItsBox_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("paste");
    QTest::addColumn<QString>("reason");
    QTest::addRow("login, pasted with a line break") << "login" << "9001234567\n" << true
                                                    << "Поле [Логин]: перевод строки недопустим";
    QTest::addRow("login, a letter") << "login" << "9a" << false << "Поле [Логин]: логин - номер телефона, только цифры";
    QTest::addRow("login, not 9") << "login" << "8" << false << "Поле [Логин]: номер телефона начинается с 9";
    QTest::addRow("login, eleven digits") << "login" << "90012345678" << false
                                          << "Поле [Логин]: в номере телефона 10 цифр";
    QTest::addRow("payment field, pasted with a line break") << "field" << "9001234567\n" << true
                                                             << "Поле [Номер телефона]: перевод строки недопустим";
    QTest::addRow("payment field, a letter") << "field" << "90x" << false
                                             << "Поле [Номер телефона]: значение не подходит для этого поля";
    QTest::addRow("amount to credit") << "credited" << "-1" << false
                                      << "Поле [К зачислению]: сумма не может быть отрицательной";
    QTest::addRow("template name") << "template" << "Дом №5" << true << "Символ \"№\" не может быть передан на сервер";
}

void KylWindowEndsSuite::refusedEntryIsToldBesideItsBox()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(bool, paste);
    QFETCH(QString, reason);
    QLineEdit* edit = nullptr;
    if (box == QLatin1String("login")) {
        auth->StartAuthorization();
        QVERIFY(QTest::qWaitForWindowExposed(auth));
        auto* mode = Child<QRadioButton>(auth, "authByLoginBox");
        QTest::mouseClick(mode, Qt::LeftButton, Qt::NoModifier, QPoint(6, mode->height() / 2));
        edit = Child<QLineEdit>(auth, "loginBox");
    } else {
        OpenCabinet(2);
        OpenPayment();
        KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
        edit = box == QLatin1String("field")      ? payment->Fields().first()->Input()
               : box == QLatin1String("credited") ? payment->Form().accountedAmountBox
                                                  : payment->Form().memoCommentBox;
    }
    QToolTip::hideText();
    Put(edit, typed, paste);
    QCOMPARE(QToolTip::text(), reason);
    QVERIFY(!edit->text().contains(QLatin1Char('\n')));
}

void KylWindowEndsSuite::secondApplySaysThePaymentIsOnItsWay()
{
    OpenCabinet(2);
    bench.AnswerHeld(QStringLiteral("payment"), 100, PaidInner());
    Pay();
    QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
    bench.Dialogs().notices.clear();
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QCOMPARE(bench.Dialogs().notices.size(), 1);
    QCOMPARE(bench.Dialogs().notices.first().text, QStringLiteral("Платеж уже проводится, дождитесь ответа сервера"));
    QCOMPARE(bench.wallet->Operations().count(QStringLiteral("payment")), 1);
    // The first payment's answer still closes the window with its success.
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY(Bench::WaitFor([&] { return Told(QStringLiteral("Платеж успешно принят")); }, 15000));
    QVERIFY(!payment->isVisible());
}

void KylWindowEndsSuite::stoppedEnrolmentIsNoScannerError_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("page left") << "page left";
    QTest::newRow("page shown afresh") << "page shown afresh";
    QTest::newRow("cabinet closed") << "cabinet closed";
}

void KylWindowEndsSuite::stoppedEnrolmentIsNoScannerError()
{
    QFETCH(QString, end);
    QVERIFY(bench.wallet->ConnectScanError(bench.cabinet.get(), "1ScanErrorOccured()"));
    OpenCabinet(2);
    StartEnrolment(false);
    End(QStringLiteral("settings enrolment"), end);
    QVERIFY(Bench::WaitFor([&] { return !ScanRuns(); }));
    // The stopped enrolment's end reaches the cabinet as a scanner error:
    // it is logged, not told.
    QVERIFY(Bench::WaitFor(
        [&] { return bench.WalletLog().contains(QStringLiteral("Fingerprint scanner error of a stopped scan ignored")); },
        15000));
    QCoreApplication::processEvents();
    QVERIFY(!Told(QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка")));
}

// ---------------------------------------------------------------------------
// A request carries what it sends and what its reply needs: nothing typed,
// pressed or shown afterwards changes either.

void KylWindowEndsSuite::secondPressWhileOnItsWaySendsNothing_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("told");
    QTest::addRow("transfer") << "transfer" << KylAccountsWidget::kTransferOnItsWay;
    QTest::addRow("template saved") << "template saved" << "Шаблон уже сохраняется, дождитесь ответа сервера";
    QTest::addRow("template removed") << "template removed" << "Шаблон уже удаляется, дождитесь ответа сервера";
    QTest::addRow("password change") << "password change" << KylSettingsWidget::kPinOnItsWay;
    QTest::addRow("settings") << "settings" << KylSettingsWidget::kSettingsOnItsWay;
    QTest::addRow("fingerprint change") << "fingerprint change" << KylSettingsWidget::kTemplateOnItsWay;
    QTest::addRow("password reset") << "password reset" << KylAuthWindow::kResetOnItsWay;
    QTest::addRow("registration") << "registration" << KylAuthWindow::kSignInOnItsWay;
    QTest::addRow("registration code") << "registration code" << KylAuthWindow::kSignInOnItsWay;
}

void KylWindowEndsSuite::secondPressWhileOnItsWaySendsNothing()
{
    QFETCH(QString, request);
    QFETCH(QString, told);
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    const int sent = int(bench.wallet->documents.size());
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    bench.Dialogs().notices.clear();
    // Two more quick presses while the first is on its way.
    for (int i = 0; i < 2; ++i) {
        KylSettingsWidget* settings = bench.cabinet->SettingsPage();
        if (request == QLatin1String("transfer"))
            emit Child<QTextBrowser>(bench.cabinet->AccountsPage(), "accountsView")
                ->anchorClicked(QUrl(QStringLiteral("500")));
        else if (request == QLatin1String("template saved"))
            QTest::mouseClick(payment->Form().toTemplatesButton, Qt::LeftButton);
        else if (request == QLatin1String("template removed"))
            QTest::mouseClick(payment->Form().fromTemplatesButton, Qt::LeftButton);
        else if (request == QLatin1String("password change"))
            QTest::mouseClick(Child<QPushButton>(settings, "changePassButton"), Qt::LeftButton);
        else if (request == QLatin1String("settings"))
            // The button is locked while its change is on its way; pressed
            // by a shortcut it still sends nothing.
            QMetaObject::invokeMethod(settings, "OnChangeConfirmationButtonClicked");
        else if (request == QLatin1String("fingerprint change"))
            QTest::mouseClick(Child<QPushButton>(settings, "changeTemplateButton"), Qt::LeftButton);
        else if (request == QLatin1String("password reset"))
            QMetaObject::invokeMethod(Child<QLabel>(auth, "resetPassLabel"), "linkActivated",
                                      Q_ARG(QString, QStringLiteral("#reset_pin")));
        else
            QTest::mouseClick(Child<QPushButton>(auth, i == 0 ? "registerButton" : "identifyButton"),
                              Qt::LeftButton);
    }
    QStringList texts;
    for (const guitest::Notice& notice : bench.Dialogs().notices)
        texts << notice.text;
    QCOMPARE(texts, (QStringList{told, told}));
    // No question is asked again either.
    QCOMPARE(bench.wallet->documents.size(), sent);
    QCOMPARE(bench.peer.HeldCount(), 1);
    // The first still does what it does, once.
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Acted(request); }, 15000), qPrintable(Snapshot()));
    // Nothing else is sent but the balance a transfer's outcome asks for.
    QStringList after = bench.wallet->Operations().mid(sent);
    if (request == QLatin1String("transfer"))
        QVERIFY2(Bench::WaitFor([&] { return bench.wallet->Operations().mid(sent).size() == 1; }, 15000),
                 qPrintable(Snapshot()));
    after = bench.wallet->Operations().mid(sent);
    QCOMPARE(after, request == QLatin1String("transfer") ? QStringList{QStringLiteral("getaccounts")} : QStringList());
    if (request == QLatin1String("template saved"))
        QCOMPARE(bench.shell->walletSession.memos.size(), 1);
}

void KylWindowEndsSuite::confirmationSendsWhatWasShown_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("edit");
    for (const char* step : {"code", "finger"}) {
        for (const char* edit : {"amount typed over", "phone and amount changed", "amount to credit typed"})
            QTest::addRow("%s: %s", step, edit) << step << edit;
    }
}

void KylWindowEndsSuite::confirmationSendsWhatWasShown()
{
    QFETCH(QString, step);
    QFETCH(QString, edit);
    const bool code = step == QLatin1String("code");
    OpenCabinet(code ? 2 : 1);
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    const int replies = bench.wallet->repliesRead;
    if (code)
        bench.Answer(QStringLiteral("payment"), 714, QStringLiteral("<auth><pincount>3</pincount></auth>"));
    Pay();
    if (code) {
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(payment->TpinDialog()->isVisible());
    } else {
        QVERIFY(payment->Scanning());
    }
    const QString shown = payment->Fields().first()->Input()->text() + QLatin1Char('|')
                          + payment->Form().enteredAmountBox->text();
    QCOMPARE(shown, kLogin + QStringLiteral("|100"));

    // The customer edits the window while the code or finger is awaited.
    QLineEdit* amount = payment->Form().enteredAmountBox;
    if (edit == QLatin1String("amount typed over")) {
        amount->setFocus();
        amount->selectAll();
        QTest::keyClicks(amount, QStringLiteral("350"));
    } else if (edit == QLatin1String("phone and amount changed")) {
        QLineEdit* phone = payment->Fields().first()->Input();
        phone->selectAll();
        QTest::keyClicks(phone, kOtherLogin);
        amount->selectAll();
        QTest::keyClicks(amount, QStringLiteral("13"));
    } else {
        QLineEdit* credited = payment->Form().accountedAmountBox;
        credited->selectAll();
        QTest::keyClicks(credited, QStringLiteral("350"));
        amount->selectAll();
        QTest::keyClicks(amount, QStringLiteral("350"));
    }
    // Nothing of what the payment confirms could be edited.
    QCOMPARE(payment->Fields().first()->Input()->text() + QLatin1Char('|') + amount->text(), shown);

    bench.Answer(QStringLiteral("payment"), 100, PaidInner());
    if (code) {
        Child<QLineEdit>(payment->TpinDialog(), "tpinBox")->setText(QStringLiteral("5555"));
        QTest::mouseClick(Child<QPushButton>(payment->TpinDialog(), "okButton"), Qt::LeftButton);
    } else {
        PutFinger(QByteArrayLiteral("financial finger"));
    }
    QVERIFY2(Bench::WaitFor([&] { return Told(QStringLiteral("Платеж успешно принят")); }, 15000),
             qPrintable(Snapshot()));
    // What the peer got confirmed is what "Провести" sent and showed.
    const QString document = bench.wallet->LastDocument(QStringLiteral("payment"));
    QVERIFY2(document.contains(QStringLiteral("<accepted>10000</accepted>")), qPrintable(document));
    QVERIFY2(document.contains(QStringLiteral("<paydata>") + kLogin + QStringLiteral("</paydata>")),
             qPrintable(document));
    QVERIFY(document.contains(code ? QStringLiteral("<tpin>5555</tpin>") : QStringLiteral("<templatefinance>")));
    // Once it has ended the window can be edited again.
    OpenPayment();
    QVERIFY(payment->Form().enteredAmountBox->isEnabled());
    QVERIFY(payment->Fields().first()->Input()->isEnabled());
}

void KylWindowEndsSuite::signInTakesTheLoginItSent_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("sign-in reply") << "reply";
    QTest::newRow("code for the sign-in") << "code";
}

void KylWindowEndsSuite::signInTakesTheLoginItSent()
{
    QFETCH(QString, step);
    TypeSignIn(kLogin);
    auto* loginBox = Child<QLineEdit>(auth, "loginBox");
    auto* pinBox = Child<QLineEdit>(auth, "pinBox");
    const QString session = wallettest::AuthInner(QStringLiteral("2020-01-01 10:00:00"));
    if (step == QLatin1String("reply")) {
        bench.AnswerHeld(QStringLiteral("authbylogin"), 100, session);
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
        QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
        // Another customer's number typed while A's sign-in is on its way.
        loginBox->selectAll();
        QTest::keyClicks(loginBox, kOtherLogin);
        pinBox->selectAll();
        QTest::keyClicks(pinBox, QStringLiteral("9999"));
        QCOMPARE(bench.peer.ReleaseHeld(), 1);
    } else {
        const int replies = bench.wallet->repliesRead;
        bench.Answer(QStringLiteral("authbylogin"), 714, wallettest::AuthInner(QString(), QStringLiteral("3")));
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(replies + 1, 15000));
        QVERIFY(auth->TpinDialog()->isVisible());
        loginBox->setText(kOtherLogin);
        pinBox->setText(QStringLiteral("9999"));
        bench.Answer(QStringLiteral("authbylogin"), 100, session);
        Child<QLineEdit>(auth->TpinDialog(), "tpinBox")->setText(QStringLiteral("5555"));
        QTest::mouseClick(Child<QPushButton>(auth->TpinDialog(), "okButton"), Qt::LeftButton);
        const QString document = bench.wallet->LastDocument(QStringLiteral("authbylogin"));
        QVERIFY2(document.contains(QStringLiteral("<login>") + kLogin + QStringLiteral("</login>")),
                 qPrintable(document));
        QVERIFY(!document.contains(QStringLiteral("9999")));
    }
    QVERIFY2(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }, 15000), qPrintable(Snapshot()));
    // The cabinet is the one of the login the request sent.
    QCOMPARE(bench.shell->walletSession.login, kLogin);
    QCOMPARE(bench.shell->walletSession.sid, QStringLiteral("SID-77"));
    QVERIFY(bench.shell->walletSession.password.isEmpty());
}

void KylWindowEndsSuite::olderAccountsReplyNeverReplacesNewer()
{
    OpenCabinet(2);
    const auto accounts = [](int available) {
        return QStringLiteral("<accounts>%1</accounts>")
            .arg(wallettest::AccountXml(500, QStringLiteral("Банк"), QStringLiteral("40810"), available, 0, 0, 0, 0));
    };
    // "Мои счета" asked before the payment, answered after it.
    bench.AnswerHeld(QStringLiteral("getaccounts"), 100, accounts(10000));
    QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
    bench.Answer(QStringLiteral("payment"), 100, PaidInner());
    bench.Answer(QStringLiteral("getaccounts"), 100, accounts(9000));
    Pay();
    QVERIFY2(Bench::WaitFor([&] { return bench.cabinet->BalanceLabel()->text().contains(QStringLiteral("90.00")); },
                            15000),
             qPrintable(bench.cabinet->BalanceLabel()->text()));
    const int dropped = int(bench.WalletLog().count(QStringLiteral(" dropped: ")));
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY(Bench::WaitFor(
        [&] { return bench.WalletLog().count(QStringLiteral(" dropped: ")) == dropped + 1; }, 15000));
    QCoreApplication::processEvents();
    // The balance after the payment stays; the accounts page the customer
    // asked for is shown with it.
    QVERIFY2(bench.cabinet->BalanceLabel()->text().contains(QStringLiteral("90.00")),
             qPrintable(bench.cabinet->BalanceLabel()->text()));
    QCOMPARE(bench.shell->walletSession.accounts.value(0).available, 9000);
    QCOMPARE(bench.cabinet->CurrentPage(), static_cast<QWidget*>(bench.cabinet->AccountsPage()));
    QVERIFY(bench.WalletLog().contains(QStringLiteral("GetAccounts reply for KylMainWindow dropped: a later request replaced it")));
}

void KylWindowEndsSuite::olderHistoryReplyNeverCoversNewer()
{
    OpenCabinet(2);
    const auto history = [](int id) {
        return QStringLiteral("<reports><operation><id>%1</id><type>1</type><debit>100</debit></operation></reports>")
            .arg(id);
    };
    int read = bench.wallet->repliesRead;
    bench.Answer(QStringLiteral("getreports"), 100, history(1));
    QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    QVERIFY(bench.WaitForReplies(read + 1, 15000));
    // A page of the history asked on the page, answered late...
    bench.AnswerHeld(QStringLiteral("getreports"), 100, history(2002));
    QTest::mouseClick(Child<QPushButton>(bench.cabinet->OperationsPage(), "secondPageButton"), Qt::LeftButton);
    QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
    // ...after the history asked afresh from the tool bar.
    read = bench.wallet->repliesRead;
    bench.Answer(QStringLiteral("getreports"), 100, history(3003));
    QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    QVERIFY(bench.WaitForReplies(read + 1, 15000));
    auto* view = Child<QTextBrowser>(bench.cabinet->OperationsPage(), "operationsView");
    QVERIFY(view->toHtml().contains(QStringLiteral("3003")));
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY(Bench::WaitFor(
        [&] { return bench.WalletLog().contains(QStringLiteral("GetReport reply for KylOperationsWidget dropped")); },
        15000));
    QCoreApplication::processEvents();
    QVERIFY(view->toHtml().contains(QStringLiteral("3003")));
    QVERIFY(!view->toHtml().contains(QStringLiteral("2002")));
}

void KylWindowEndsSuite::lateReplyLeavesThePageTheCustomerWentTo_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("operation");
    QTest::newRow("accounts") << "myAccountsToolButton" << "getaccounts";
    QTest::newRow("operations") << "reportsToolButton" << "getreports";
}

void KylWindowEndsSuite::lateReplyLeavesThePageTheCustomerWentTo()
{
    QFETCH(QString, button);
    QFETCH(QString, operation);
    OpenCabinet(2);
    bench.AnswerHeld(operation, 100, HeldInner(Find(operation == QLatin1String("getaccounts")
                                                        ? QStringLiteral("accounts")
                                                        : QStringLiteral("operations"))));
    QTest::mouseClick(ToolButton(qPrintable(button)), Qt::LeftButton);
    QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
    // The customer goes to the settings meanwhile.
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    QWidget* settings = bench.cabinet->SettingsPage();
    QCOMPARE(bench.cabinet->CurrentPage(), settings);
    const int read = bench.wallet->repliesRead;
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY(bench.WaitForReplies(read + 1, 15000));
    QCOMPARE(bench.cabinet->CurrentPage(), settings);
    QVERIFY(settings->isVisible());
    if (operation == QLatin1String("getaccounts"))
        QCOMPARE(bench.shell->walletSession.accounts.value(0).id, 500);
}

void KylWindowEndsSuite::leavingAPaymentOnItsWaySaysItMayBeMade()
{
    OpenCabinet(2);
    bench.AnswerHeld(QStringLiteral("payment"), 100, PaidInner());
    Pay();
    QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
    bench.Dialogs().notices.clear();
    bench.Dialogs().questions.clear();
    // Escape asks first, "Нет" by default: the payment keeps its window.
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QTest::keyClick(payment, Qt::Key_Escape);
    QCOMPARE(bench.Dialogs().questions, QStringList{EscapeQuestion(KylDialog::kChangeLeftUnseen)});
    QCOMPARE(bench.Dialogs().questionDefaultNo, QList<bool>{true});
    QVERIFY(payment->isVisible());
    QVERIFY(payment->PaymentInFlight());
    QCOMPARE(bench.Dialogs().notices.size(), 0);
    // "Да": the window goes, and the customer is told what may have happened.
    EscapeSayingYes(payment);
    QVERIFY(!payment->isVisible());
    QCOMPARE(bench.Dialogs().notices.size(), 1);
    QCOMPARE(bench.Dialogs().notices.first().text,
             QStringLiteral("Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций"));
    QVERIFY(bench.WalletLog().contains(
        QStringLiteral("Payment request for KylPaymentWindow already sent, its reply will reach nobody")));
    // A window left with nothing on its way and nothing typed says nothing
    // and asks nothing.
    OpenPayment();
    bench.Dialogs().notices.clear();
    bench.Dialogs().questions.clear();
    QTest::keyClick(payment, Qt::Key_Escape);
    QVERIFY(!payment->isVisible());
    QCOMPARE(bench.Dialogs().notices.size(), 0);
    QCOMPARE(bench.Dialogs().questions.size(), 0);
    // Typed details are asked about: "Нет" keeps them, "Да" leaves.
    OpenPayment();
    QTest::keyClicks(payment->Fields().first()->Input(), kLogin);
    QTest::keyClick(payment, Qt::Key_Escape);
    QCOMPARE(bench.Dialogs().questions, QStringList{EscapeQuestion(KylDialog::kTypedWorkLost)});
    QVERIFY(payment->isVisible());
    QCOMPARE(payment->Fields().first()->Input()->text(), kLogin);
    EscapeSayingYes(payment);
    QVERIFY(!payment->isVisible());
    QCOMPARE(bench.Dialogs().notices.size(), 0);
}

void KylWindowEndsSuite::leavingAChangeOnItsWaySaysItMayBeMade_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("told");
    QTest::addRow("password change") << "password change" << "cabinet end"
                                     << KylSettingsWidget::kPinMayBeChangedSignIn;
    QTest::addRow("settings") << "settings" << "cabinet end" << KylSettingsWidget::kSettingsMayBeChanged;
    QTest::addRow("fingerprint change") << "fingerprint change" << "cabinet end"
                                        << KylSettingsWidget::kTemplateMayBeChanged;
    QTest::addRow("financial fingerprint change") << "financial fingerprint change" << "cabinet end"
                                                  << KylSettingsWidget::kFinanceTemplateMayBeChanged;
    QTest::addRow("main account") << "main account" << "Escape" << KylAuthWindow::kAccountMayBeCreated;
    QTest::addRow("password reset") << "password reset" << "Escape" << KylAuthWindow::kPasswordMayBeSent;
    QTest::addRow("registration") << "registration" << "Escape" << KylAuthWindow::kRegistrationCodeMayBeSent;
    QTest::addRow("registration code") << "registration code" << "close button"
                                       << KylAuthWindow::kRegistrationMayBeDone;
    QTest::addRow("offer accepted") << "offer accepted" << "cabinet end" << KylAuthWindow::kAgreementMayBeAccepted;
    QTest::addRow("transfer") << "transfer" << "cabinet end" << KylAccountsWidget::kTransferMayBeMade;
}

void KylWindowEndsSuite::leavingAChangeOnItsWaySaysItMayBeMade()
{
    QFETCH(QString, request);
    QFETCH(QString, end);
    QFETCH(QString, told);
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    bench.Dialogs().notices.clear();
    bench.Dialogs().questions.clear();
    EndAsker(request, end);
    // Escape asked before it left the change unanswered.
    if (end == QLatin1String("Escape"))
        QCOMPARE(bench.Dialogs().questions, QStringList{EscapeQuestion(KylDialog::kChangeLeftUnseen)});
    QCOMPARE(bench.Dialogs().Count(told), 1);
    QVERIFY(!Told(QStringLiteral("Ошибка")));
    // Its answer, when it comes, reaches nobody and tells nothing more.
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY(Bench::WaitFor([&] { return bench.WalletLog().contains(QStringLiteral(" dropped: ")); }, 15000));
    QCoreApplication::processEvents();
    QCOMPARE(bench.Dialogs().Count(told), 1);
}

void KylWindowEndsSuite::replacedReplyIsDroppedAsReplaced()
{
    OpenCabinet(2);
    const QString inner = HeldInner(Find(QStringLiteral("accounts")));
    bench.AnswerHeld(QStringLiteral("getaccounts"), 100, inner);
    QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    QVERIFY(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000));
    // Asked again and answered at once: the first is replaced, not given up.
    const int read = bench.wallet->repliesRead;
    bench.Answer(QStringLiteral("getaccounts"), 100, inner);
    QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    QVERIFY(bench.WaitForReplies(read + 1, 15000));
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY(Bench::WaitFor([&] { return bench.WalletLog().contains(QStringLiteral(" dropped: ")); }, 15000));
    const QString log = bench.WalletLog();
    QVERIFY2(log.contains(QStringLiteral("GetAccounts reply for KylMainWindow dropped: a later request replaced it")),
             qPrintable(log.right(400)));
}

// ---------------------------------------------------------------------------
// A server that holds its replies: Qt sends at most six requests at once to a
// host, so a seventh waits on the workstation. Given up there, it is never
// sent; and every request ends at its deadline.

void KylWindowEndsSuite::HoldEveryConnection()
{
    OpenCabinet(2);
    // Six "Мои счета" the server holds: every connection to it is taken.
    const QString inner = HeldInner(Find(QStringLiteral("accounts")));
    for (int i = 1; i <= 6; ++i) {
        bench.AnswerHeld(QStringLiteral("getaccounts"), 100, inner);
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
        QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == i; }, 15000), qPrintable(Snapshot()));
    }
}

void KylWindowEndsSuite::LeaveCabinet()
{
    bench.Dialogs().answer = true;
    QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
    QVERIFY(!bench.cabinet->isVisible());
}

void KylWindowEndsSuite::paymentGivenUpInTheQueueNeverReachesThePeer()
{
    HoldEveryConnection();
    if (QTest::currentTestFailed())
        return;
    // A payment the server would accept waits on the workstation.
    bench.Answer(QStringLiteral("payment"), 100, PaidInner());
    Pay();
    QCOMPARE(bench.wallet->Operations().count(QStringLiteral("payment")), 1);
    QVERIFY(bench.cabinet->PaymentWindow()->PaymentInFlight());
    // The customer gives it up and leaves the cabinet.
    bench.Dialogs().notices.clear();
    EscapeSayingYes(bench.cabinet->PaymentWindow());
    QVERIFY2(bench.WalletLog().contains(
                 QStringLiteral("Payment request for KylPaymentWindow stopped before it was sent: its request was given up")),
             qPrintable(bench.WalletLog().right(700)));
    // Never sent, so nothing is said of a payment that may still be made.
    QCOMPARE(bench.Dialogs().notices.size(), 0);
    LeaveCabinet();

    // The queue moves: the held replies come, the next customer signs in.
    QCOMPARE(bench.peer.ReleaseHeld(), 6);
    bench.shell->onShowKylMainWindow = [this] { bench.cabinet->ShowSession(); };
    SignInOnTime(kOtherLogin);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ReceivedOf(bench.peer, QStringLiteral("authbylogin")), 1);
    // The payment given up never reached the server.
    QCOMPARE(ReceivedOf(bench.peer, QStringLiteral("payment")), 0);
    QCOMPARE(bench.peer.QueuedOperation(QStringLiteral("payment")), 1);
}

void KylWindowEndsSuite::stuckServerTellsTheNextCustomerAtTheDeadline()
{
    HoldEveryConnection();
    if (QTest::currentTestFailed())
        return;
    LeaveCabinet();
    // From here on a wallet request may take a moment at most (the six
    // already sent keep theirs: they stay stuck).
    bench.wallet->Transport()->SetTransferDeadline(ProtocolHandler::EnvelopeKind, 300);

    // The next customer's sign-in waits behind them; the stuck server never
    // answers it either.
    bench.AnswerHeld(QStringLiteral("authbylogin"), 100, wallettest::AuthInner(QStringLiteral("2020-01-01 10:00:00")));
    TypeSignIn(kOtherLogin);
    bench.Dialogs().notices.clear();
    QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    // At its deadline the customer is told, as of any network failure.
    QVERIFY2(Bench::WaitFor([&] { return Told(QStringLiteral("Ошибка авторизации, нет связи с сервером")); }, 30000),
             qPrintable(Snapshot()));
    // One line, with the reason; the transport's own line about the
    // deadline is written at the verbose levels only.
    QVERIFY2(bench.WalletLog().contains(
                 QStringLiteral("Error while sending AuthByLogin request, possible no connection to network "
                                "([127.0.0.2]: no whole reply within its deadline)")),
             qPrintable(bench.WalletLog().right(1000)));
    QVERIFY(!bench.WalletLog().contains(ProtocolHandler::DeadlineMessage(QStringLiteral("127.0.0.2"), 300)));
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    QVERIFY(auth->isVisible());
}


// ---------------------------------------------------------------------------
// A request that has reached the server is never sent again by the program,
// whatever ended it: with two hosts in the group the second never gets it,
// and the customer is told it may have been made.

namespace {

const QString kPaymentMayBeMade =
    QStringLiteral("Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций");
const QString kMemoMayBeSaved = QStringLiteral("Ответ сервера на сохранение шаблона не получен: шаблон может быть сохранен");
const QString kMemoMayBeRemoved = QStringLiteral("Ответ сервера на удаление шаблона не получен: шаблон может быть удален");

} // namespace

void KylWindowEndsSuite::sentButUnansweredIsNeverSentAgain_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("told");
    for (const char* how : {"idle time-out", "deadline", "reset", "stalled"})
        QTest::addRow("payment, %s", how) << "payment by password" << how << kPaymentMayBeMade;
    for (const char* how : {"idle time-out", "deadline", "stalled"})
        QTest::addRow("transfer, %s", how) << "transfer" << how << KylAccountsWidget::kTransferMayBeMade;
    for (const char* how : {"idle time-out", "deadline"})
        QTest::addRow("template saved, %s", how) << "template saved" << how << kMemoMayBeSaved;
    // Every change the customer waits for is told what may have happened.
    for (const char* how : {"idle time-out", "deadline"}) {
        QTest::addRow("password change, %s", how) << "password change" << how << KylSettingsWidget::kPinMayBeChanged;
        QTest::addRow("settings, %s", how) << "settings" << how << KylSettingsWidget::kSettingsMayBeChanged;
        QTest::addRow("main account, %s", how) << "main account" << how << KylAuthWindow::kAccountMayBeCreated;
    }
    const QString how = QStringLiteral("idle time-out");
    QTest::addRow("fingerprint change") << "fingerprint change" << how << KylSettingsWidget::kTemplateMayBeChanged;
    QTest::addRow("financial fingerprint change")
        << "financial fingerprint change" << how << KylSettingsWidget::kFinanceTemplateMayBeChanged;
    QTest::addRow("offer accepted") << "offer accepted" << how << KylAuthWindow::kAgreementMayBeAccepted;
    QTest::addRow("password reset") << "password reset" << how << KylAuthWindow::kPasswordMayBeSent;
    QTest::addRow("registration code") << "registration code" << how << KylAuthWindow::kRegistrationMayBeDone;
}

void KylWindowEndsSuite::sentButUnansweredIsNeverSentAgain()
{
    QFETCH(QString, request);
    QFETCH(QString, how);
    QFETCH(QString, told);
    const QString hosts[] = {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")};
    ProtocolHandler* transport = bench.wallet->Transport();
    transport->SetHosts({hosts[0], hosts[1]});
    if (how == QLatin1String("reset") || how == QLatin1String("stalled"))
        heldFault = how;
    // Short bounds for the request held, taken when it is sent.
    beforeHeld = [&] {
        if (how == QLatin1String("idle time-out"))
            transport->SetTransferTimeout(500);
        else
            transport->SetTransferDeadline(ProtocolHandler::EnvelopeKind, 800);
    };
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    const QString operation = QLatin1String(Find(request).operation);
    // The balance asked afresh after a payment or transfer that may have
    // been made.
    bench.Answer(QStringLiteral("getaccounts"), 100, HeldInner(Find(QStringLiteral("accounts"))));
    QVERIFY2(Bench::WaitFor([&] { return Told(told); }, 30000), qPrintable(Snapshot()));
    // The first host's answer, released now, reaches nobody either.
    bench.peer.ReleaseHeld();
    QTest::qWait(300);
    // (A registration's first step is a request of the same operation.)
    QCOMPARE(ReceivedOf(bench.peer, operation), request == QLatin1String("registration code") ? 2 : 1);
    QCOMPARE(ReceivedOf(otherHost, operation), 0);
    int toldTimes = 0;
    for (const guitest::Notice& notice : bench.Dialogs().notices) {
        toldTimes += notice.text.startsWith(told) ? 1 : 0;
        // Neither a success nor a plain failure is told.
        QVERIFY2(!notice.text.contains(QStringLiteral("успешно")) && !notice.text.startsWith(QStringLiteral("Ошибка")),
                 qPrintable(notice.text));
    }
    QCOMPARE(toldTimes, 1);
    QVERIFY(!bench.cabinet->PaymentWindow()->PaymentInFlight());
}

// "Кошелек Kyl" while a customer's cabinet is open signs nobody else in: the
// cabinet comes forward, with everything the customer typed; and what was
// typed in one session never goes out under another.
void KylWindowEndsSuite::secondSignInWaitsForTheOpenCabinet()
{
    OpenCabinet(2);
    OpenPayment();
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QTest::keyClicks(payment->Fields().first()->Input(), kLogin);
    QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
    QTest::keyClicks(payment->Form().passwordBox, QStringLiteral("first-customer"));
    const int documents = int(bench.wallet->documents.size());

    QVERIFY(auth->CustomerAtWallet());
    auth->StartAuthorization();
    QCoreApplication::processEvents();
    QVERIFY(!auth->isVisible());
    QVERIFY(bench.cabinet->isVisible());
    QVERIFY(payment->isVisible());
    QCOMPARE(payment->Form().passwordBox->text(), QStringLiteral("first-customer"));
    QCOMPARE(bench.shell->walletSession.login, kLogin);
    QCOMPARE(int(bench.wallet->documents.size()), documents);

    // Another session begins behind the window's back: "Провести" sends
    // nothing of the first customer's under it, and the window goes.
    AuthResponse other = bench.shell->walletSession;
    other.login = kOtherLogin;
    other.sid = QStringLiteral("SID-88");
    walletui::BeginSession(other);
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QCOMPARE(int(bench.wallet->documents.size()), documents);
    QVERIFY(!payment->isVisible());
    QVERIFY(payment->Form().passwordBox->text().isEmpty());

    // With the cabinet closed, a sign-in starts; a second press while it is
    // open keeps what the customer typed into it.
    QVERIFY(bench.cabinet->close());
    QVERIFY(!auth->CustomerAtWallet());
    TypeSignIn(kOtherLogin);
    auth->StartAuthorization();
    QVERIFY(auth->isVisible());
    QCOMPARE(Child<QLineEdit>(auth, "loginBox")->text(), kOtherLogin);
    for (const peer::Received& received : bench.peer.ReceivedRequests())
        QVERIFY(!received.decodedText.contains(QStringLiteral("first-customer")));
}

// A scanner failure while the payment's finger is awaited ends the payment
// unsent: the reason is told, the prompt goes, the fields take edits again
// and keep what was typed; "Провести" starts a new confirmation.
void KylWindowEndsSuite::scannerFailureEndsThePaymentInFlight()
{
    Start(QStringLiteral("payment scan"));
    if (QTest::currentTestFailed())
        return;
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QVERIFY(payment->PaymentInFlight());
    bench.Dialogs().notices.clear();
    // As the plug-in reports a scanner failure to the cabinet.
    QVERIFY(QMetaObject::invokeMethod(bench.cabinet.get(), "ScanErrorOccured"));
    QVERIFY(!payment->Scanning());
    QVERIFY(!payment->PaymentInFlight());
    QVERIFY(!bench.cabinet->PromptBox().isVisible());
    QVERIFY(payment->Form().providerFieldsGroupBox->isEnabled());
    QVERIFY(payment->Form().amountsGroupBox->isEnabled());
    QVERIFY(Told(QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка, платеж не проведен")));
    QCOMPARE(payment->Fields().first()->Value(), kLogin);
    QCOMPARE(payment->Form().enteredAmountBox->text(), QStringLiteral("100"));
    QVERIFY(Bench::WaitFor([&] { return !ScanRuns(); }));

    // Another try is a new confirmation, not "already on its way".
    bench.Dialogs().notices.clear();
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY(!Told(QStringLiteral("Платеж уже проводится")));
    QVERIFY2(payment->Scanning(), qPrintable(Snapshot()));
    QCOMPARE(ReceivedOf(bench.peer, QStringLiteral("payment")), 0);
}

// "-" while a payment made from the template is on its way removes nothing
// and leaves the payment to its own answer.
void KylWindowEndsSuite::templateInPaymentIsNotRemoved()
{
    OpenCabinet(2);
    bench.shell->walletSession.memos = {Memo(5, 42, kLogin, QStringLiteral("Мой"))};
    QMetaObject::invokeMethod(bench.cabinet.get(), "OnMemoSelected", Q_ARG(int, 5));
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    QVERIFY(QTest::qWaitForWindowExposed(payment));
    QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
    QTest::keyClicks(payment->Form().passwordBox, QStringLiteral("1234"));
    bench.AnswerHeld(QStringLiteral("payment"), 100, PaidInner());
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000), qPrintable(Snapshot()));

    QTest::mouseClick(payment->Form().fromTemplatesButton, Qt::LeftButton);
    QVERIFY(Told(QStringLiteral("Шаблон нельзя удалить, пока по нему проводится платеж")));
    QVERIFY(!bench.wallet->Operations().contains(QStringLiteral("memodelete")));
    QVERIFY(payment->isVisible());
    QVERIFY(payment->PaymentInFlight());

    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(QStringLiteral("Платеж успешно принят")); }, 15000),
             qPrintable(Snapshot()));
    QVERIFY(!Told(QStringLiteral("Ответ сервера на платеж не получен")));
    QCOMPARE(bench.shell->walletSession.memos.size(), 1);
}

// A removal on its way when its window closes still takes the server's
// answer: the template goes from the list. Given up with its session after
// it left, it is told as possibly done.
void KylWindowEndsSuite::templateRemovalOutlivesItsWindow()
{
    AskHeld(QStringLiteral("template removed"));
    if (QTest::currentTestFailed())
        return;
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    EscapeSayingYes(payment);
    QVERIFY(!payment->isVisible());
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(QStringLiteral("Шаблон успешно удален")); }, 15000),
             qPrintable(Snapshot()));
    QVERIFY(bench.shell->walletSession.memos.isEmpty());
    QVERIFY(!payment->isVisible());

    // The next removal is on its way when the customer leaves the cabinet.
    bench.shell->walletSession.memos = {Memo(6, 42, kLogin, QStringLiteral("Второй"))};
    QMetaObject::invokeMethod(bench.cabinet.get(), "OnMemoSelected", Q_ARG(int, 6));
    QVERIFY(QTest::qWaitForWindowExposed(payment));
    bench.AnswerHeld(QStringLiteral("memodelete"), 100);
    bench.Dialogs().answer = true;
    QTest::mouseClick(payment->Form().fromTemplatesButton, Qt::LeftButton);
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000), qPrintable(Snapshot()));
    QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
    QVERIFY(!bench.cabinet->isVisible());
    QVERIFY(Told(kMemoMayBeRemoved));
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QTest::qWait(200);
    QVERIFY(!Told(QStringLiteral("Ошибка при удалении шаблона")));
}

// The settings reply stores what its request sent, not what the boxes hold
// when it comes.
void KylWindowEndsSuite::settingsReplyStoresWhatWasSent()
{
    OpenCabinet(2);
    bench.shell->walletSession.useauthtpin = false;
    bench.shell->walletSession.usefintpin = false;
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    KylSettingsWidget* settings = bench.cabinet->SettingsPage();
    auto* paymentCode = Child<QCheckBox>(settings, "confirmPaymentBox");
    QVERIFY(paymentCode);
    auto* signInCode = Child<QCheckBox>(settings, "confirmLoginBox");
    auto* pin = Child<QLineEdit>(settings, "pinBox");
    auto* apply = Child<QPushButton>(settings, "changeConfirmationButton");
    paymentCode->setChecked(true);
    QTest::keyClicks(pin, QStringLiteral("1234"));
    bench.AnswerHeld(QStringLiteral("changesettings"), 100);
    QTest::mouseClick(apply, Qt::LeftButton);
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000), qPrintable(Snapshot()));
    QVERIFY(bench.wallet->LastDocument(QStringLiteral("changesettings")).contains(QStringLiteral("<usefintpin>1</usefintpin>")));
    // While it is on its way the boxes show what was sent: they are locked,
    // a click changes nothing, nor does leaving the page and coming back.
    for (QWidget* box : {static_cast<QWidget*>(paymentCode), static_cast<QWidget*>(signInCode),
                         static_cast<QWidget*>(pin), static_cast<QWidget*>(apply)})
        QVERIFY2(!box->isEnabled(), qPrintable(box->objectName()));
    QTest::mouseClick(paymentCode, Qt::LeftButton);
    QTest::mouseClick(signInCode, Qt::LeftButton);
    QTest::mouseClick(ToolButton("templatesToolButton"), Qt::LeftButton);
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    QVERIFY(paymentCode->isChecked());
    QVERIFY(!signInCode->isChecked());
    QVERIFY(!paymentCode->isEnabled());
    QCOMPARE(pin->text(), QStringLiteral("1234"));
    QCOMPARE(bench.wallet->Operations().count(QStringLiteral("changesettings")), 1);

    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(QStringLiteral("Настройки успешно изменены")); }, 15000),
             qPrintable(Snapshot()));
    QVERIFY(bench.shell->walletSession.usefintpin);
    QVERIFY(!bench.shell->walletSession.useauthtpin);
    // Answered, the boxes take changes again.
    for (QWidget* box : {static_cast<QWidget*>(paymentCode), static_cast<QWidget*>(signInCode),
                         static_cast<QWidget*>(pin), static_cast<QWidget*>(apply)})
        QVERIFY2(box->isEnabled(), qPrintable(box->objectName()));
}

// ---------------------------------------------------------------------------
// A payment on its way is left to its own answer, and an answer is taken only
// for what it answers.

namespace {

const QString kPaymentOnItsWay = QStringLiteral("Платеж уже проводится, дождитесь ответа сервера");
const QString kPaid = QStringLiteral("Платеж успешно принят");

} // namespace

void KylWindowEndsSuite::choiceDuringPaymentLeavesItsOutcomeToItsReply_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("told");
    for (const char* choice : {"template tile", "services tree"}) {
        QTest::addRow("%s, paid", choice) << choice << 100 << kPaid;
        QTest::addRow("%s, wrong password", choice)
            << choice << 701 << QStringLiteral("Неверный пароль, количество оставшихся попыток: 2");
    }
}

void KylWindowEndsSuite::choiceDuringPaymentLeavesItsOutcomeToItsReply()
{
    QFETCH(QString, choice);
    QFETCH(int, code);
    QFETCH(QString, told);
    OpenCabinet(2);
    bench.shell->walletSession.memos = {Memo(5, 42, kOtherLogin, QStringLiteral("Мой"))};
    bench.AnswerHeld(QStringLiteral("payment"), code,
                     code == 100 ? QStringLiteral("<payment><id>5000</id></payment>")
                                 : QStringLiteral("<auth><pincount>2</pincount></auth>"));
    Pay();
    QVERIFY2(Bench::WaitFor([&] { return bench.peer.HeldCount() == 1; }, 15000), qPrintable(Snapshot()));
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    const QString title = payment->windowTitle();
    QTreeWidget* tree = bench.cabinet->ServicesDock()->providersListWidget->Tree();
    const auto choose = [&] {
        if (choice == QLatin1String("template tile"))
            emit bench.cabinet->MemosPage()->OnMemoSelected(5);
        else
            emit tree->itemActivated(tree->topLevelItem(0)->child(0), 0);
    };

    // The choice while the payment is on its way is refused with a word; the
    // window still shows the payment, which goes on.
    bench.Dialogs().notices.clear();
    choose();
    QCOMPARE(bench.Dialogs().Texts(), QStringList{kPaymentOnItsWay});
    QVERIFY(payment->isVisible());
    QVERIFY(payment->PaymentInFlight());
    QCOMPARE(payment->windowTitle(), title);
    QCOMPARE(payment->MemoId(), -1);
    QCOMPARE(payment->Fields().first()->Input()->text(), kLogin);
    QCOMPARE(payment->Form().enteredAmountBox->text(), QStringLiteral("100"));

    // Its answer is told, as it is: paid, or refused with the attempt counted.
    QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(told); }, 15000), qPrintable(Snapshot()));
    QVERIFY(!Told(QStringLiteral("Ответ сервера на платеж не получен")));
    QCOMPARE(ReceivedOf(bench.peer, QStringLiteral("payment")), 1);
    QVERIFY(!payment->PaymentInFlight());
    if (code == 100) {
        QVERIFY(!payment->isVisible());
        QVERIFY(Bench::WaitFor([&] { return bench.wallet->Operations().contains(QStringLiteral("getaccounts")); }));
        return;
    }
    // Refused, the window stays for another try; now the choice prepares it.
    QVERIFY(payment->isVisible());
    bench.Dialogs().notices.clear();
    choose();
    QCOMPARE(bench.Dialogs().Texts(), QStringList());
    QVERIFY(payment->isVisible());
    if (choice == QLatin1String("template tile")) {
        QCOMPARE(payment->MemoId(), 5);
        QCOMPARE(payment->Fields().first()->Input()->text(), kOtherLogin);
    } else {
        QVERIFY(payment->Fields().first()->Input()->text().isEmpty());
    }
}

void KylWindowEndsSuite::replyNamingAnotherPaymentIsNeverSuccess_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<bool>("paid");
    QTest::addRow("its own service and amount")
        << 100 << "<payment><id>5001</id><service>42</service><accepted>10000</accepted></payment>" << true;
    QTest::addRow("a new id only") << 100 << "<payment><id>5001</id></payment>" << true;
    QTest::addRow("another service") << 100 << "<payment><id>5001</id><service>43</service></payment>" << false;
    QTest::addRow("another amount") << 100 << "<payment><id>5001</id><accepted>9999</accepted></payment>" << false;
    QTest::addRow("an amount that is no number") << 100 << "<payment><id>5001</id><accepted>x</accepted></payment>"
                                                 << false;
    QTest::addRow("the id of the payment before") << 100 << "<payment><id>5000</id></payment>" << false;
    QTest::addRow("a refusal of another amount")
        << 701 << "<auth><pincount>2</pincount></auth><payment><accepted>500</accepted></payment>" << false;
}

void KylWindowEndsSuite::replyNamingAnotherPaymentIsNeverSuccess()
{
    QFETCH(int, code);
    QFETCH(QString, inner);
    QFETCH(bool, paid);
    OpenCabinet(2);
    // The balance asked after each payment.
    for (int i = 0; i < 2; ++i)
        bench.Answer(QStringLiteral("getaccounts"), 100, HeldInner(Find(QStringLiteral("accounts"))));
    // A payment of the session, answered with its id.
    bench.Answer(QStringLiteral("payment"), 100, QStringLiteral("<payment><id>5000</id></payment>"));
    Pay();
    QVERIFY2(Bench::WaitFor([&] { return Told(kPaid); }, 15000), qPrintable(Snapshot()));
    QVERIFY(!bench.cabinet->PaymentWindow()->isVisible());

    // The next one (service 42, 100.00) is answered with this reply.
    bench.Dialogs().notices.clear();
    bench.Answer(QStringLiteral("payment"), code, inner);
    Pay();
    QVERIFY2(Bench::WaitFor([&] { return !bench.Dialogs().notices.isEmpty(); }, 15000), qPrintable(Snapshot()));
    QCoreApplication::processEvents();
    if (paid) {
        QCOMPARE(bench.Dialogs().Texts(), QStringList{kPaid});
        return;
    }
    // Neither a success nor a refusal: the customer is told it may have been
    // made, and nothing is sent again.
    QCOMPARE(bench.Dialogs().Texts(), QStringList{kPaymentMayBeMade});
    QVERIFY(!bench.cabinet->PaymentWindow()->isVisible());
    QCOMPARE(ReceivedOf(bench.peer, QStringLiteral("payment")), 2);
    QVERIFY(bench.WalletLog().contains(QStringLiteral("Payment reply does not say what became of the request")));
}

void KylWindowEndsSuite::replyNamingAnotherAccountIsNeverSuccess_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QString>("told");
    QTest::addRow("its own account") << "<account><id>500</id><transferwait>250</transferwait></account>"
                                     << "Переведенная сумма: 2.50";
    QTest::addRow("another account") << "<account><id>501</id><transferwait>250</transferwait></account>"
                                     << KylAccountsWidget::kTransferMayBeMade;
    QTest::addRow("an account without its id") << "<account><transferwait>250</transferwait></account>"
                                                << KylAccountsWidget::kTransferMayBeMade;
}

void KylWindowEndsSuite::replyNamingAnotherAccountIsNeverSuccess()
{
    QFETCH(QString, inner);
    QFETCH(QString, told);
    OpenCabinet(2);
    const int replies = bench.wallet->repliesRead;
    bench.Answer(QStringLiteral("getaccounts"), 100, HeldInner(Find(QStringLiteral("accounts"))));
    QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    QVERIFY(bench.WaitForReplies(replies + 1, 15000));
    bench.Dialogs().answer = true;
    bench.Dialogs().notices.clear();
    // The balance asked afresh after a transfer that may have been made.
    bench.Answer(QStringLiteral("getaccounts"), 100, HeldInner(Find(QStringLiteral("accounts"))));
    bench.Answer(QStringLiteral("transferwaittobalance"), 100, inner);
    emit Child<QTextBrowser>(bench.cabinet->AccountsPage(), "accountsView")->anchorClicked(QUrl(QStringLiteral("500")));
    QVERIFY2(Bench::WaitFor([&] { return !bench.Dialogs().notices.isEmpty(); }, 15000), qPrintable(Snapshot()));
    QCOMPARE(bench.Dialogs().Texts(), QStringList{told});
}

// A word that told the customer to wait is taken off the screen when the
// answer comes: the answer's word never stands over a stale one.
void KylWindowEndsSuite::noStaleWordUnderTheOutcome_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("onItsWay");
    QTest::addColumn<QString>("told");
    QTest::addRow("payment answered") << "payment by password" << "answered" << kPaymentOnItsWay << kPaid;
    QTest::addRow("payment past the idle time-out")
        << "payment by password" << "idle time-out" << kPaymentOnItsWay << kPaymentMayBeMade;
    QTest::addRow("transfer past the idle time-out")
        << "transfer" << "idle time-out" << KylAccountsWidget::kTransferOnItsWay
        << KylAccountsWidget::kTransferMayBeMade;
    QTest::addRow("template saved, answered") << "template saved" << "answered"
                                              << "Шаблон уже сохраняется, дождитесь ответа сервера"
                                              << "Шаблон успешно создан";
}

void KylWindowEndsSuite::noStaleWordUnderTheOutcome()
{
    QFETCH(QString, request);
    QFETCH(QString, end);
    QFETCH(QString, onItsWay);
    QFETCH(QString, told);
    if (end == QLatin1String("idle time-out"))
        beforeHeld = [&] { bench.wallet->Transport()->SetTransferTimeout(500); };
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    // The boxes stay on screen until the customer closes them.
    bench.Dialogs().holdNotices = true;
    bench.Dialogs().notices.clear();
    // A press while it is on its way: its word stays open.
    KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
    auto* accounts = Child<QTextBrowser>(bench.cabinet->AccountsPage(), "accountsView");
    if (request == QLatin1String("transfer"))
        emit accounts->anchorClicked(QUrl(QStringLiteral("500")));
    else if (request == QLatin1String("template saved"))
        QTest::mouseClick(payment->Form().toTemplatesButton, Qt::LeftButton);
    else
        QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QCOMPARE(bench.Dialogs().OpenTexts(), QStringList{onItsWay});

    bench.Answer(QStringLiteral("getaccounts"), 100, HeldInner(Find(QStringLiteral("accounts"))));
    if (end == QLatin1String("answered"))
        QCOMPARE(bench.peer.ReleaseHeld(), 1);
    QVERIFY2(Bench::WaitFor([&] { return Told(told); }, 30000), qPrintable(Snapshot()));
    QCoreApplication::processEvents();
    // Only the answer's word is on screen; the stale one was taken off.
    QCOMPARE(bench.Dialogs().OpenTexts(), QStringList{told});
    QCOMPARE(bench.Dialogs().withdrawn, QStringList{onItsWay});
    bench.Dialogs().holdNotices = false;
    bench.Dialogs().CloseNotices();
}

// Requests that only read fail over to the next host of the group when the
// first one hangs: a repeat changes nothing.
void KylWindowEndsSuite::readingRequestsFailOverOnAHang_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("accounts") << "accounts";
    QTest::newRow("operations") << "operations";
}

void KylWindowEndsSuite::readingRequestsFailOverOnAHang()
{
    QFETCH(QString, request);
    ProtocolHandler* transport = bench.wallet->Transport();
    transport->SetHosts({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")});
    const Asked asked = Find(request);
    const QString operation = QLatin1String(asked.operation);
    const QString answer =
        request == QLatin1String("accounts")
            ? QStringLiteral("<accounts>%1</accounts>")
                  .arg(wallettest::AccountXml(500, QStringLiteral("Банк"), QStringLiteral("40810"), 20000, 0, 0, 0, 0))
            : QStringLiteral("<reports><operation><id>7007</id><type>1</type><debit>100</debit></operation></reports>");
    otherHost.EnqueueOperation(
        operation,
        peer::Reply::Envelope(QStringLiteral("<corvane><%1 error=\"100\">%2</%1></corvane>").arg(operation, answer)));
    // The first host takes the request and never answers it.
    beforeHeld = [&] { transport->SetTransferTimeout(500); };
    AskHeld(request);
    if (QTest::currentTestFailed())
        return;
    KylMainWindow* cabinet = bench.cabinet.get();
    QWidget* page = request == QLatin1String("accounts") ? static_cast<QWidget*>(cabinet->AccountsPage())
                                                         : static_cast<QWidget*>(cabinet->OperationsPage());
    QVERIFY2(Bench::WaitFor([&] { return cabinet->CurrentPage() == page; }, 30000), qPrintable(Snapshot()));
    QCOMPARE(ReceivedOf(bench.peer, operation), 1);
    QCOMPARE(ReceivedOf(otherHost, operation), 1);
    if (request == QLatin1String("accounts"))
        QVERIFY(cabinet->BalanceLabel()->text().contains(QStringLiteral("200.00")));
    else
        QVERIFY(Child<QTextBrowser>(page, "operationsView")->toHtml().contains(QStringLiteral("7007")));
    QCOMPARE(bench.Dialogs().notices.size(), 0);
    // Answered by the second host: nothing failed for the customer, and at
    // the default level nothing is written of it (the failover's lines are
    // the verbose levels': readingRequestFailureIsOneLine).
    QVERIFY(!bench.WalletLog().contains(QStringLiteral("Failed request was resent to [127.0.0.3]")));
}

// An outage: both hosts of the group refuse the connection. A request that
// fails writes one line at the default level (2) and at 3, its asker's,
// naming the request, the last host and the reason; at the verbose levels
// (0, 1) the transport's lines of each host and the failover come with it.
// At no level does a secret, the login or the session id reach the log.
void KylWindowEndsSuite::failedRequestIsOneLineAtTheDefaultLevel_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("line");  // the asker's line, without its reason
    const QString noLink = QStringLiteral("Error while sending %1 request, possible no connection to network");
    const struct {
        const char* request;
        QString line;
    } requests[] = {
        {"balance", noLink.arg(QStringLiteral("GetAccounts"))},
        {"history", noLink.arg(QStringLiteral("GetReport"))},
        {"dictionaries", noLink.arg(QStringLiteral("dictionaries update"))},
        {"sign-in", noLink.arg(QStringLiteral("AuthByLogin"))},
        {"payment", noLink.arg(QStringLiteral("Payment"))},
    };
    for (const auto& request : requests) {
        for (int level = 0; level <= 3; ++level)
            QTest::addRow("%s, level %d", request.request, level) << request.request << level << request.line;
    }
}

void KylWindowEndsSuite::failedRequestIsOneLineAtTheDefaultLevel()
{
    QFETCH(QString, request);
    QFETCH(int, level);
    QFETCH(QString, line);
    // Nobody listens on these two addresses at the wallet's port.
    bench.wallet->SetServerHosts({QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6")});
    bench.wallet->SetLogLevel(level);
    if (request != QLatin1String("sign-in"))
        OpenCabinet(2);
    const qsizetype logged = bench.WalletLog().size();
    if (request == QLatin1String("balance")) {
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    } else if (request == QLatin1String("history")) {
        QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    } else if (request == QLatin1String("dictionaries")) {
        bench.wallet->UpdateDictionaries(
            QStringLiteral("<corvane service=\"5\"><authbylogin error=\"100\"/></corvane>"), bench.cabinet.get(),
            "1OnDictionariesUpdateReceived()");
    } else if (request == QLatin1String("sign-in")) {
        TypeSignIn(kLogin);
        QTest::mouseClick(Child<QPushButton>(auth, "identifyButton"), Qt::LeftButton);
    } else {
        // Another number than the customer's login: the payment's details
        // are in the request's dump at the verbose levels.
        OpenPayment();
        KylPaymentWindow* payment = bench.cabinet->PaymentWindow();
        QTest::keyClicks(payment->Fields().first()->Input(), QStringLiteral("9169998877"));
        QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
        QTest::keyClicks(payment->Form().passwordBox, QStringLiteral("1234"));
        QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    }
    const QString whole = line + QStringLiteral(" ([127.0.0.6]: ");
    QVERIFY2(Bench::WaitFor([&] { return bench.WalletLog().mid(logged).contains(whole); }, 30000),
             qPrintable(bench.WalletLog().mid(logged)));
    QCoreApplication::processEvents();
    const QString added = bench.WalletLog().mid(logged);
    static const QRegularExpression entry(QStringLiteral("(?m)^<[^\r\n>]*> \\[(Information|Warning|Error)\\] - "));
    const int lines = int(added.count(entry));
    qInfo("%s at level %d: %d lines, %lld bytes", qPrintable(request), level, lines, qint64(added.toUtf8().size()));
    QCOMPARE(added.count(line), 1);
    QVERIFY2(added.contains(QStringLiteral("[Error] - ") + whole), qPrintable(added));
    const bool verbose = level <= 1;
    if (!verbose)
        QVERIFY2(lines == 1, qPrintable(added));
    // Each host's failure and the failover at the verbose levels only.
    QCOMPARE(added.contains(
                 QStringLiteral("Request to [127.0.0.5] was failed, trying to resend request to another host")),
             verbose);
    QCOMPARE(added.contains(QStringLiteral("No backup hosts left, resending request is impossible")), verbose);
    const QString pinDigest =
        QString::fromLatin1(QCryptographicHash::hash("1234", QCryptographicHash::Md5).toHex());
    for (const QString& secret : {kLogin, QStringLiteral("SID-77"), pinDigest})
        QVERIFY2(!added.contains(secret), qPrintable(secret));
}

// A signed-in customer's cabinet holds the self-update, as an open payment
// window does: the update never ends the program under them.
void KylWindowEndsSuite::signedInCabinetHoldsTheUpdate()
{
    QVERIFY(!WorkInHand::Any());
    OpenCabinet(2);
    QVERIFY(!bench.cabinet->PaymentWindow()->isVisible());
    QVERIFY(WorkInHand::Any());
    LeaveCabinet();
    QVERIFY(!WorkInHand::Any());
    // Taken over on another device, the cabinet closes and holds nothing.
    OpenCabinet(1);
    QVERIFY(WorkInHand::Any());
    End(QStringLiteral("payment scan"), QStringLiteral("session taken over"));
    QVERIFY(!bench.cabinet->isVisible());
    QVERIFY(!WorkInHand::Any());
}

QTEST_MAIN(KylWindowEndsSuite)
#include "tst_kylwindowends.moc"
