// Every wallet window and dialog that starts a scan, an SMS code exchange or a
// payment, ended in every way it can end, by the keys and buttons a customer
// presses: afterwards no scan runs, none of its dialogs is left, and a finger
// put on the scanner or a code typed afterwards sends nothing to the wallet
// server. The scanner is our library playing an attached scanner (a finger
// is a file put into its folder), the server the wallet test peer.

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include "fastpaymentwidget.h"
#include "halvaron.h"
#include "halvaronhandler.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "kylsettingswidget.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "providerslistwidget.h"
#include "walletbench.h"

using wallettest::Bench;

namespace {

const QString kLogin = QStringLiteral("9001234567");
const QString kPhoneField = QStringLiteral("0\t0\t0\tНомер телефона\t[0-9]{10}\t\t");

template <typename T>
T* Child(QObject* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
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

private:
    // Starts what the window does: a scan, a code exchange or a payment.
    void Start(const QString& window);
    // Ends it the given way.
    void End(const QString& window, const QString& end);
    // The wallet cabinet of a signed-in customer (1 fingerprint, 2 login).
    void OpenCabinet(int authKind);
    // The payment window for service 42, filled and applied.
    void Pay();
    void StartEnrolment(bool finance);
    // The SMS code dialog the window asked its code with.
    KylTpinDialog* CodeDialog(const QString& window) const;
    QToolButton* ToolButton(const char* name) { return Child<QToolButton>(bench.cabinet.get(), name); }
    QString FingerPath() const { return scannerDir.filePath(QStringLiteral("finger")); }
    void PutFinger(const QByteArray& bytes);
    bool ScanRuns();

    Bench bench;
    QTemporaryDir scannerDir;
    KylAuthWindow* auth = nullptr;
};

void KylWindowEndsSuite::initTestCase()
{
    QString error;
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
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

void KylWindowEndsSuite::Pay()
{
    KylMainWindow* cabinet = bench.cabinet.get();
    QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
    QVERIFY(tree->topLevelItemCount() > 0 && tree->topLevelItem(0)->childCount() > 0);
    emit tree->itemActivated(tree->topLevelItem(0)->child(0), 0);
    KylPaymentWindow* payment = cabinet->PaymentWindow();
    QVERIFY(QTest::qWaitForWindowExposed(payment));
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
        QTest::keyClick(target, Qt::Key_Escape);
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

QTEST_MAIN(KylWindowEndsSuite)
#include "tst_kylwindowends.moc"
