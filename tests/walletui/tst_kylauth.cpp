// The wallet sign-in window, the public offer and the SMS code dialog,
// against the wallet listener of the local test peer and our scanner
// library.

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTimer>
#include <QTest>

#include <functional>

#include "halvaron.h"
#include "kylagreementwidget.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kyltpindialog.h"
#include "operatordialogs.h"
#include "walletbench.h"

using namespace wallettest;
using Answer = OperatorDialogs::Answer;

namespace {

// Drives the wallet sign-in window, its SMS code dialog, the public-offer dialog and the explicit
// yes/no question against a bench. The bench runs a local peer that answers each wallet operation
// with a scripted reply, records every document sent and every notice shown, and scripts the
// fingerprint scanner. The peer starts once for the suite, while init opens a fresh bench and
// sign-in window for every test and data row, and cleanup closes them, so scripted answers,
// documents, notices and counters never carry from one test to the next. A typical test scripts
// the reply with bench.Answer before pressing the button that sends the request. It then waits on
// the reply count or the notice list and checks four things: the document sent, the session stored
// on the shell, the notice texts with their levels, and whether the cabinet opened. Data-driven
// tests pair a _data method that builds named rows with a body that fetches them.
const QString kLogin = QStringLiteral("9001234567");
// The tests search sent documents, the stored session and the wallet log for this exact text, so
// it must be a string that occurs nowhere else in them.
const QString kPassword = QStringLiteral("Пароль-1");
// A real, non-zero date in the agree field; the offerShownByDate rows show that such a value
// counts as an accepted offer, so sign-ins using it skip the offer dialog.
const QString kOfferDate = QStringLiteral("2021-03-04 05:06:07");

// Looks a widget up by object name among all descendants of parent; callers dereference the result
// at once, so every name they pass must exist in the form with that type.
template <typename T>
T* Child(QObject* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// Runs `act` on the first modal window once it shows (polling, so the
// action happens inside the window's own event loop).
void WhenModalShows(std::function<void(QWidget*)> act)
{
    // The timer has no parent and frees itself with deleteLater from inside its own slot once a
    // modal is found.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // Polling is needed because the caller goes on to block in a modal exec; that nested event
        // loop still delivers this timer's timeouts, so the action runs while the window is up.
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped before act so a second timeout cannot fire while act runs its own nested loop;
        // deleteLater defers the deletion until control returns to the event loop, so the captured
        // act stays alive through the call.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

void PressEscape(QWidget* window)
{
    // QDialog and QMessageBox both take Escape as a reject.
    QTest::keyClick(window, Qt::Key_Escape);
}

} // namespace


// QtTest runs the private slots in declaration order: initTestCase once, and init before and
// cleanup after every test function and every data row.
class KylAuthSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginChecks_data();
    void loginChecks();
    void validatorRefusesTyping_data();
    void validatorRefusesTyping();
    void signedInByLogin();
    void loginReplies_data();
    void loginReplies();
    void codeEnteredAndRejected();
    void failedReplies_data();
    void failedReplies();
    void registration();
    void registrationCodeTheServerCannotRead();
    void nothingCutAtTheFormSizes();
    void enterSignsIn_data();
    void enterSignsIn();
    void offerShownByDate_data();
    void offerShownByDate();
    void offerDeclined_data();
    void offerDeclined();
    void offerMissing();
    void cabinetWithAndWithoutAccounts();
    void accountCreationRefused();
    void fingerprintSignIn();
    void fingerprintSignInLeadsToAnAccountOnlyByOneEmptyList_data();
    void fingerprintSignInLeadsToAnAccountOnlyByOneEmptyList();
    void refusedTemplateRestartsIdentification();
    void passwordReset_data();
    void passwordReset();
    void tpinDialog();
    void agreementDialogAnswers_data();
    void agreementDialogAnswers();
    void explicitQuestion_data();
    void explicitQuestion();

private:
    KylAuthWindow* Window() { return window.get(); }
    // Both boxes are looked up afresh on each call, so they always refer to the window that init
    // made for this test.
    QLineEdit* LoginBox() { return Child<QLineEdit>(window.get(), "loginBox"); }
    QLineEdit* PinBox() { return Child<QLineEdit>(window.get(), "pinBox"); }
    // Opens the window in login mode (no scanner) with the fields filled.
    void StartInLoginMode(const QString& login = kLogin, const QString& password = kPassword);
    // Signs in by login with a scripted reply and waits for it to be handled.
    void SignInWith(int code, const QString& inner);
    // Waits until at least count notices have been recorded in total, not count new ones, so
    // callers clear the recorder first when earlier notices would count.
    bool WaitForNotices(int count) { return Bench::WaitFor([&] { return bench.Dialogs().notices.size() >= count; }); }
    QStringList Texts() { return bench.Dialogs().Texts(); }

    // Lives for the whole suite; Open and Close in init and cleanup renew what it holds for each
    // test, while the peer started in initTestCase stays.
    Bench bench;
    // Reset first in cleanup, so the window goes away before the bench closes the shell it was
    // built with.
    std::unique_ptr<KylAuthWindow> window;
};

void KylAuthSuite::initTestCase()
{
    QString error;
    // A failure here aborts the whole suite, with the bench's error text as the message.
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
}

void KylAuthSuite::init()
{
    QString error;
    QVERIFY2(bench.Open(&error), qPrintable(error));
    // Registered on the shell so that code reaching the sign-in window through the shell finds
    // this test's window.
    window = std::make_unique<KylAuthWindow>(bench.shell.get());
    bench.shell->kylAuthWindow = window.get();
}

void KylAuthSuite::cleanup()
{
    window.reset();
    bench.Close();
}

void KylAuthSuite::StartInLoginMode(const QString& login, const QString& password)
{
    // With no scanner driver path set, starting falls back to login mode; the two checks below
    // confirm it. A failed check inside this helper returns only from the helper, and the calling
    // test goes on, already marked failed.
    Window()->StartAuthorization();
    QVERIFY(Child<QRadioButton>(Window(), "authByLoginBox")->isChecked());
    QVERIFY(!Window()->IsScanning());
    // setText does not pass through the box's validator, so invalid logins such as nine digits
    // reach the button's own checks; typed text is filtered, as validatorRefusesTyping shows.
    LoginBox()->setText(login);
    PinBox()->setText(password);
    // Drops any notices raised while starting, so tests compare only what their own actions
    // produce.
    bench.Dialogs().Clear();
}

void KylAuthSuite::SignInWith(int code, const QString& inner)
{
    // The reply must be scripted before the click, because the request goes out on the click;
    // counting from the current repliesRead lets the helper wait for exactly one more reply,
    // whatever came before.
    bench.Answer(QStringLiteral("authbylogin"), code, inner);
    const int before = bench.wallet->repliesRead;
    Child<QPushButton>(Window(), "identifyButton")->click();
    QVERIFY(bench.WaitForReplies(before + 1));
}

void KylAuthSuite::loginChecks_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("fingerprintMode");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    const QString sign = QStringLiteral("identifyButton"), reg = QStringLiteral("registerButton");
    // Rows are checked in one order: in login mode the login is checked before the password, so
    // with both empty the message is kNoLogin; nine digits give kBadLogin; and the register button
    // in fingerprint mode gives kRegisterByLogin whatever the fields hold.
    QTest::newRow("fingerprint mode") << sign << true << kLogin << kPassword << KylAuthWindow::kFollowScannerHints;
    QTest::newRow("both empty: the login first") << sign << false << "" << "" << KylAuthWindow::kNoLogin;
    QTest::newRow("nine digits") << sign << false << "900123456" << kPassword << KylAuthWindow::kBadLogin;
    QTest::newRow("no password") << sign << false << kLogin << "" << KylAuthWindow::kNoPassword;
    QTest::newRow("register in fingerprint mode") << reg << true << kLogin << "" << KylAuthWindow::kRegisterByLogin;
    QTest::newRow("register without login") << reg << false << "" << "" << KylAuthWindow::kNoLogin;
    QTest::newRow("register with nine digits") << reg << false << "900123456" << "" << KylAuthWindow::kBadLogin;
}

void KylAuthSuite::loginChecks()
{
    QFETCH(QString, button);
    QFETCH(bool, fingerprintMode);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, message);
    StartInLoginMode(login, password);
    if (fingerprintMode) {
        // The scanner is missing, so identification does not start.
        Child<QRadioButton>(Window(), "authByTemplateBox")->setChecked(true);
        QCOMPARE(Texts(), QStringList{KylAuthWindow::kScannerFailed});
        QVERIFY(LoginBox()->isHidden());
        bench.Dialogs().Clear();
    }
    window->findChild<QPushButton*>(button)->click();
    QCOMPARE(Texts(), QStringList{message});
    // Every refusal in these rows is reported at level 1, and none sends a document or starts a
    // registration.
    QCOMPARE(bench.Dialogs().notices.first().level, 1);
    QVERIFY(bench.wallet->documents.isEmpty());
    QVERIFY(!Window()->RegistrationStarted());
}

void KylAuthSuite::validatorRefusesTyping_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // A login must start with 9: after the 8 is refused, each following digit is again offered as
    // the first one and refused too, so nothing stays. Letters are dropped, so 12 keys leave the
    // 10 digits 9001234567. An eleventh digit is refused.
    QTest::newRow("first digit 8") << "8001234567" << "";
    QTest::newRow("letters") << "9a0b01234567" << "9001234567";
    QTest::newRow("eleventh digit") << "90012345678" << "9001234567";
    QTest::newRow("ten digits") << "9991234567" << "9991234567";
}

void KylAuthSuite::validatorRefusesTyping()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    StartInLoginMode(QString(), QString());
    // keyClicks sends real key events, so each character goes through the validator, unlike the
    // setText in StartInLoginMode.
    QTest::keyClicks(LoginBox(), typed);
    QCOMPARE(LoginBox()->text(), shown);
}

void KylAuthSuite::signedInByLogin()
{
    StartInLoginMode();
    // The reply carries a person, the usefintpin flag and a memo whose paydata holds a tab, so the
    // checks below can show each reaching the session intact.
    const QString inner =
        AuthInner(kOfferDate, QStringLiteral("3"), 2,
                  QStringLiteral("<person><surname>Иванов</surname><name>Иван</name></person><usefintpin>1</usefintpin>"))
        + QStringLiteral("<memos><memo><id>5</id><provider>42</provider><paydata>a\tb</paydata>"
                         "<comment>Маме</comment></memo></memos>");
    // 100 is the success code in these tests: the session takes it as its error field and the
    // cabinet opens.
    SignInWith(100, inner);

    // The request: login and password digest, no code.
    const QString document = bench.wallet->LastDocument(QStringLiteral("authbylogin"));
    // The pin element follows the login directly, and the password never appears as typed.
    QVERIFY(document.contains(QStringLiteral("<login>9001234567</login><pin>")));
    QVERIFY(!document.contains(QStringLiteral("<tpin>")));
    QVERIFY(!document.contains(kPassword));

    // The session, assigned whole, with the login and password typed.
    const AuthResponse& session = bench.shell->walletSession;
    QCOMPARE(session.error, 100);
    QCOMPARE(session.authKind, 2);
    QCOMPARE(session.login, kLogin);
    // The session keeps no password: no request of it needs one.
    QVERIFY(session.password.isEmpty());
    QCOMPARE(session.sid, QStringLiteral("SID-77"));
    QCOMPARE(session.agree, kOfferDate);
    QCOMPARE(session.surname, QStringLiteral("Иванов"));
    QCOMPARE(session.pincount, 3);
    QVERIFY(session.usefintpin);
    QCOMPARE(session.accounts.size(), 2);
    QCOMPARE(session.accounts.at(1).number, QStringLiteral("40811"));
    QCOMPARE(session.memos.size(), 1);
    QCOMPARE(session.memos.first().paydata, QStringLiteral("a\tb"));

    // The dictionaries are brought up to date with the reply itself, for the cabinet.
    QCOMPARE(bench.wallet->dictionaryCalls.size(), 1);
    QVERIFY(bench.wallet->dictionaryCalls.first().text.contains(QStringLiteral("<sid>SID-77</sid>")));
    QCOMPARE(bench.wallet->dictionaryCalls.first().receiver, static_cast<QObject*>(bench.cabinet.get()));
    QCOMPARE(bench.wallet->dictionaryCalls.first().member, QByteArray("1OnDictionariesUpdateReceived()"));

    // Offer accepted already, accounts present: the cabinet opens at once.
    QCOMPARE(bench.shell->showKylMainWindowCalls, 1);
    QVERIFY(!Window()->isVisible());
    QVERIFY(LoginBox()->text().isEmpty());
    QVERIFY(PinBox()->text().isEmpty());
    QVERIFY(bench.Dialogs().notices.isEmpty());
    // Only the sign-in was sent: an accepted offer and present accounts need no agree or
    // accountcreate request.
    QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbylogin")});
    // The password is in no log line.
    QVERIFY(!bench.WalletLog().contains(kPassword));
}

void KylAuthSuite::loginReplies_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("pincount");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("codeAsked");
    QTest::addColumn<QString>("attemptsLabel");
    // Each row pairs a reply code and pincount with the notices expected and whether the code
    // dialog opens. 700 builds its text from the lock date, 714 only opens the dialog, and 716
    // with 0 attempts left shows the message without the dialog. 716 without pincount opens the
    // dialog with an empty label, as SetAttemptsCount(-1) does in tpinDialog.
    QTest::newRow("700 with the lock date") << 700 << "2" << QStringList{"Кабинет заблокирован до даты: 2030-01-01 10:00:00"}
                                            << false << "";
    QTest::newRow("714 asks for the code") << 714 << "4" << QStringList() << true << "Количество попыток ввода: 4";
    QTest::newRow("716 with 3 left") << 716 << "3" << QStringList{"TPIN не корректный"} << true
                                     << "Количество попыток ввода: 3";
    QTest::newRow("716 with none left") << 716 << "0" << QStringList{"TPIN не корректный"} << false << "";
    QTest::newRow("716 without attempts") << 716 << QString() << QStringList{"TPIN не корректный"} << true << "";
    QTest::newRow("701") << 701 << "2" << QStringList{"Пользователь не авторизован"} << false << "";
}

void KylAuthSuite::loginReplies()
{
    QFETCH(int, code);
    QFETCH(QString, pincount);
    QFETCH(QStringList, messages);
    QFETCH(bool, codeAsked);
    QFETCH(QString, attemptsLabel);
    StartInLoginMode();
    SignInWith(code, AuthInner(kOfferDate, pincount));
    // For rows that expect no messages this returns at once; processEvents then lets queued
    // handling finish before the texts are compared.
    QVERIFY(Bench::WaitFor([&] { return Texts().size() >= messages.size(); }));
    QCoreApplication::processEvents();
    QCOMPARE(Texts(), messages);
    // Errors the server reports are all shown at level 0.
    for (const guitest::Notice& notice : bench.Dialogs().notices)
        QCOMPARE(notice.level, 0);
    KylTpinDialog* dialog = Window()->TpinDialog();
    QCOMPARE(dialog->isVisible(), codeAsked);
    if (codeAsked) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Введите TPIN"));
        QCOMPARE(Child<QLabel>(dialog, "pincountInfoLabel")->text(), attemptsLabel);
    }
    // Nothing opens and nothing more is asked of the server.
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    // None of these codes leads on to another request or opens the cabinet; the window stays up
    // for the next try.
    QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbylogin")});
    QVERIFY(Window()->isVisible());
}

void KylAuthSuite::codeEnteredAndRejected()
{
    StartInLoginMode();
    SignInWith(714, AuthInner(kOfferDate, QStringLiteral("3")));
    KylTpinDialog* dialog = Window()->TpinDialog();
    QVERIFY(dialog->isVisible());

    // The code goes with the login and the password.
    bench.Answer(QStringLiteral("authbylogin"), 100, AuthInner(kOfferDate));
    Child<QLineEdit>(dialog, "tpinBox")->setText(QStringLiteral("5555"));
    Child<QPushButton>(dialog, "okButton")->click();
    QVERIFY(!dialog->isVisible());
    QVERIFY(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }));
    const QString document = bench.wallet->LastDocument(QStringLiteral("authbylogin"));
    QVERIFY(document.contains(QStringLiteral("<login>9001234567</login><pin>")));
    QVERIFY(document.contains(QStringLiteral("<tpin>5555</tpin>")));
    // Even with the code step, the session keeps no password.
    QVERIFY(bench.shell->walletSession.password.isEmpty());

    // Cancelling the code dialog ends the sign-in attempt.
    StartInLoginMode();
    SignInWith(714, AuthInner(kOfferDate, QStringLiteral("2")));
    QVERIFY(dialog->isVisible());
    // Snapshot of the documents so far, to show that cancelling sends nothing more.
    const int sent = int(bench.wallet->documents.size());
    Child<QPushButton>(dialog, "cancelButton")->click();
    // Cancelling is a level-1 notice and clears both boxes, so the next attempt starts from the
    // start.
    QCOMPARE(Texts(), QStringList{KylAuthWindow::kCancelled});
    QCOMPARE(bench.Dialogs().notices.first().level, 1);
    QVERIFY(LoginBox()->text().isEmpty());
    QVERIFY(PinBox()->text().isEmpty());
    QCOMPARE(int(bench.wallet->documents.size()), sent);
}

void KylAuthSuite::failedReplies_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("noConnection");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    // Sign-in operations: the peer closing the socket logs a no-connection line, and a reply
    // failing its signature check is treated as an empty reply; both are shown at level 0. The
    // table gives four rows, named by addRow from each entry's name.
    const struct {
        const char* operation;
        const char* name;
        int level;
        const char* noConnection;
        const char* empty;
    } replySlots[] = {
        {"authbytemplate", "AuthByTemplate", 0, "Ошибка авторизации, нет связи с сервером",
         "Ошибка авторизации, неизвестный ответ от сервера"},
        {"authbylogin", "AuthByLogin", 0, "Ошибка авторизации, нет связи с сервером",
         "Ошибка авторизации, неизвестный ответ от сервера"},
    };
    for (const auto& slot : replySlots) {
        QTest::addRow("%s no connection", slot.name)
            << slot.operation << true
            << QStringLiteral("Error while sending %1 request, possible no connection to network").arg(slot.name)
            << slot.level << QString::fromUtf8(slot.noConnection);
        QTest::addRow("%s empty reply", slot.name)
            << slot.operation << false << QStringLiteral("Server returned empty response for %1 request").arg(slot.name)
            << slot.level << QString::fromUtf8(slot.empty);
    }
    // The requests that change something: a connection closed after the
    // request was sent, or a reply that cannot be read, leaves the change
    // unknown, and the customer is told what may have happened.
    const struct {
        const char* operation;
        const char* name;
        QString mayBeMade;
    } changes[] = {
        {"accountcreate", "CreateAccount", KylAuthWindow::kAccountMayBeCreated},
        {"agree", "AcceptAgreement", KylAuthWindow::kAgreementMayBeAccepted},
        {"resetpin", "ResetPassword", KylAuthWindow::kPasswordMayBeSent},
    };
    // For each changing operation both faults log the same unknown-outcome line at level 2 with
    // the "may have happened" text, giving six rows.
    for (const auto& change : changes) {
        for (bool closed : {true, false})
            QTest::addRow("%s %s", change.name, closed ? "connection closed" : "unreadable reply")
                << change.operation << closed
                << QStringLiteral("No readable reply to the sent %1 request, its outcome is unknown").arg(change.name)
                << 2 << change.mayBeMade;
    }
}

void KylAuthSuite::failedReplies()
{
    QFETCH(QString, operation);
    QFETCH(bool, noConnection);
    QFETCH(QString, logLine);
    QFETCH(int, level);
    QFETCH(QString, message);
    // The fault is tied to the operation under test, so the requests sent before it in the same
    // row are answered normally.
    bench.AnswerWithFault(operation, noConnection ? peer::Fault::CloseSocket : peer::Fault::CorruptSignature);
    if (operation == QLatin1String("authbytemplate")) {
        // The template comes while the window's identification runs.
        Halvaron::SetDriverPath(HlvControl::LibraryPath());
        bench.hlv->AddScan();
        bench.hlv->Event(HLV_TEST_WAIT);
        Window()->StartAuthorization();
        QVERIFY(Window()->IsScanning());
        bench.Dialogs().Clear();
    } else {
        StartInLoginMode();
    }
    if (operation == QLatin1String("authbytemplate")) {
        // The template is passed straight to the window's slot rather than produced by the
        // scanner.
        Window()->OnIdentifyTemplateReceived(QByteArrayLiteral("VEVNUExBVEU="));
    } else if (operation == QLatin1String("authbylogin")) {
        Child<QPushButton>(Window(), "identifyButton")->click();
    } else if (operation == QLatin1String("accountcreate")) {
        // A successful sign-in with an accepted offer and 0 passed to AuthInner leads on to the
        // account creation, which carries the fault.
        bench.Answer(QStringLiteral("authbylogin"), 100, AuthInner(kOfferDate, QString(), 0));
        Child<QPushButton>(Window(), "identifyButton")->click();
    } else if (operation == QLatin1String("agree")) {
        // An empty agree date leads through the offer to the agree request, which carries the
        // fault.
        bench.Answer(QStringLiteral("authbylogin"), 100, AuthInner(QString()));
        Child<QPushButton>(Window(), "identifyButton")->click();
    } else {
        // The password reset is reached by emitting the label's link with the anchor its handler
        // acts on.
        emit Child<QLabel>(Window(), "resetPassLabel")->linkActivated(QStringLiteral("#reset_pin"));
    }
    // On timeout the message prints the whole wallet log, to show what was logged instead.
    QVERIFY2(Bench::WaitFor([&] { return bench.WalletLog().contains(logLine); }), qPrintable(bench.WalletLog()));
    // The line must be logged at the error level, which the bench writes with this prefix.
    QVERIFY(bench.WalletLog().contains(QStringLiteral("[Error] - ") + logLine));
    QCoreApplication::processEvents();
    // The faulted request is the last one sent, so nothing was retried or sent after it.
    QCOMPARE(bench.wallet->Operations().last(), operation);
    if (level < 0) {
        QVERIFY(Texts().isEmpty());
    } else {
        QCOMPARE(Texts(), QStringList{message});
        QCOMPARE(bench.Dialogs().notices.first().level, level);
    }
}

void KylAuthSuite::registration()
{
    // Registration starts with an empty password box: the first press sends the login alone.
    StartInLoginMode(kLogin, QString());
    // First press: the login alone.
    bench.Answer(QStringLiteral("authbylogin"), 714, AuthInner(QString(), QStringLiteral("3")));
    Child<QPushButton>(Window(), "registerButton")->click();
    QVERIFY(Window()->RegistrationStarted());
    // The whole document is compared, so any extra element in the first request, a pin included,
    // fails the check.
    QCOMPARE(bench.wallet->LastDocument(QStringLiteral("authbylogin")),
             QStringLiteral("<corvane><authbylogin><auth><login>9001234567</login></auth></authbylogin></corvane>"));
    QVERIFY(WaitForNotices(1));
    // A 714 between the presses tells where the password is, no code dialog.
    QCOMPARE(Texts(), QStringList{KylAuthWindow::kRegistrationCodeSent});
    QVERIFY(!Window()->TpinDialog()->isVisible());

    // Second press: the permanent password from the SMS as the code.
    bench.Dialogs().Clear();
    // The password box now holds the permanent password from the SMS; the second press sends it as
    // tpin, with no pin element, and ends the registration state.
    PinBox()->setText(QStringLiteral("314159"));
    bench.Answer(QStringLiteral("authbylogin"), 100, AuthInner(kOfferDate));
    Child<QPushButton>(Window(), "registerButton")->click();
    QVERIFY(!Window()->RegistrationStarted());
    QCOMPARE(bench.wallet->LastDocument(QStringLiteral("authbylogin")),
             QStringLiteral("<corvane><authbylogin><auth><login>9001234567</login><tpin>314159</tpin></auth>"
                            "</authbylogin></corvane>"));
    QVERIFY(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }));
    QVERIFY(bench.shell->walletSession.password.isEmpty());
    QVERIFY(Texts().isEmpty());

    // A failed first request still counts as the first press.
    bench.wallet->failRequests = true;
    StartInLoginMode(kLogin, QString());
    Child<QPushButton>(Window(), "registerButton")->click();
    QVERIFY(Window()->RegistrationStarted());
}

void KylAuthSuite::registrationCodeTheServerCannotRead()
{
    // The second press sends the password box as the code, as it is: text
    // KOI8-R cannot carry is refused with the reason, and nothing is sent.
    StartInLoginMode(kLogin, QString());
    bench.Answer(QStringLiteral("authbylogin"), 714, AuthInner(QString(), QStringLiteral("3")));
    Child<QPushButton>(Window(), "registerButton")->click();
    QVERIFY(WaitForNotices(1));
    bench.Dialogs().Clear();
    const int sent = int(bench.wallet->documents.size());
    // Each character is sent as key text with Key_unknown, so characters that have no key code of
    // their own still reach the box.
    for (const QChar ch : QStringLiteral("31№4"))
        QTest::sendKeyEvent(QTest::Click, PinBox(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
    Child<QPushButton>(Window(), "registerButton")->click();
    // The refused character is named in a level-1 notice; RegistrationStarted stays set, so
    // pressing again after correcting the text is still the second press.
    QCOMPARE(Texts(), QStringList{QStringLiteral("Символ \"№\" не может быть передан на сервер")});
    QCOMPARE(bench.Dialogs().notices.first().level, 1);
    QCOMPARE(int(bench.wallet->documents.size()), sent);
    QVERIFY(Window()->RegistrationStarted());
}

void KylAuthSuite::nothingCutAtTheFormSizes()
{
    // Every text of the sign-in window and the SMS code dialog is shown
    // whole at the forms' own sizes.
    Window()->StartAuthorization();
    QVERIFY(QTest::qWaitForWindowExposed(Window()));
    // The form's size (408x283), or what its layout needs where that is more.
    const QSize needs = Window()->layout()->minimumSize();
    // The window may exceed the form's own 408x283 only as far as its layout needs: if the layout
    // needs 420 in width, a width up to 420 passes, and anything wider fails.
    QVERIFY2(Window()->width() <= qMax(408, needs.width()) && Window()->height() <= qMax(283, needs.height()),
             qPrintable(QStringLiteral("%1x%2, the layout needs %3x%4")
                            .arg(Window()->width())
                            .arg(Window()->height())
                            .arg(needs.width())
                            .arg(needs.height())));
    QVERIFY(Window()->width() >= needs.width());
    // The rows fit the window's height too: nothing is squeezed.
    QVERIFY2(Window()->layout()->minimumSize().height() <= Window()->height(),
             qPrintable(QString::number(Window()->layout()->minimumSize().height())));
    // Each radio button must get at least its size hint and lie wholly inside the window, or its
    // caption would be clipped.
    for (const char* name : {"authByLoginBox", "authByTemplateBox"}) {
        auto* radio = Child<QRadioButton>(Window(), name);
        QVERIFY2(radio->width() >= radio->sizeHint().width(),
                 qPrintable(QStringLiteral("%1: %2 < %3").arg(radio->text()).arg(radio->width()).arg(radio->sizeHint().width())));
        QVERIFY(radio->height() >= radio->sizeHint().height());
        QVERIFY(Window()->rect().contains(QRect(radio->mapTo(Window(), QPoint(0, 0)), radio->size())));
    }

    KylTpinDialog* dialog = Window()->TpinDialog();
    // The attempts label is filled, so the check measures it with text in it.
    dialog->SetAttemptsCount(3);
    dialog->ClearAndShow();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The code dialog must keep its exact form size of 325x120.
    QCOMPARE(dialog->size(), QSize(325, 120));
    for (const char* name : {"pincountInfoLabel", "tpinLabel"}) {
        auto* label = Child<QLabel>(dialog, name);
        // A wrapped label needs the height its text takes at its current width; an unwrapped one
        // needs a line's height and its hinted width.
        const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                             : label->fontMetrics().height();
        QVERIFY2(label->height() >= needed, qPrintable(QStringLiteral("%1: %2 < %3").arg(label->text()).arg(label->height()).arg(needed)));
        if (!label->wordWrap())
            QVERIFY(label->width() >= label->sizeHint().width());
    }
    for (const char* name : {"tpinBox", "okButton", "cancelButton"}) {
        auto* child = Child<QWidget>(dialog, name);
        QVERIFY2(child->height() >= child->sizeHint().height(), name);
    }
    // Every visible descendant's geometry must fall inside the dialog's rectangle.
    for (QWidget* child : dialog->findChildren<QWidget*>()) {
        if (child->isVisible())
            QVERIFY2(dialog->rect().contains(child->geometry()), qPrintable(child->objectName()));
    }
}

void KylAuthSuite::enterSignsIn_data()
{
    QTest::addColumn<QString>("box");  // where Enter is pressed
    QTest::addColumn<int>("key");
    // Return and the keypad's Enter are both checked in the password box, and Return in the login
    // box as well.
    QTest::addRow("Enter in the password box") << "pinBox" << int(Qt::Key_Return);
    QTest::addRow("keypad Enter in the password box") << "pinBox" << int(Qt::Key_Enter);
    QTest::addRow("Enter in the login box") << "loginBox" << int(Qt::Key_Return);
}

void KylAuthSuite::enterSignsIn()
{
    // Enter is "Войти": a sign-in with the password, never a registration,
    // so a code the server then asks for opens the code dialog.
    QFETCH(QString, box);
    QFETCH(int, key);
    Window()->StartAuthorization();
    QVERIFY(Child<QRadioButton>(Window(), "authByLoginBox")->isChecked());
    QTest::keyClicks(LoginBox(), kLogin);
    QTest::keyClicks(PinBox(), QStringLiteral("1234"));
    bench.Dialogs().Clear();
    bench.Answer(QStringLiteral("authbylogin"), 714, AuthInner(kOfferDate, QStringLiteral("3")));
    // The box name from the row is passed as a Latin-1 C string, as Child expects.
    QLineEdit* target = Child<QLineEdit>(Window(), box.toLatin1().constData());
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key));
    // The bench is fresh for each row, so one reply read means exactly this request.
    QVERIFY(bench.WaitForReplies(1));

    QVERIFY(!Window()->RegistrationStarted());
    const QString document = bench.wallet->LastDocument(QStringLiteral("authbylogin"));
    QVERIFY2(document.contains(QStringLiteral("<login>9001234567</login><pin>")), qPrintable(document));
    QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbylogin")});
    QVERIFY(Bench::WaitFor([&] { return Window()->TpinDialog()->isVisible(); }));
    // The code dialog opens and the registration notice does not appear, which shows that Enter
    // led to a sign-in.
    QVERIFY(!Texts().contains(KylAuthWindow::kRegistrationCodeSent));

    // Enter in the code dialog sends the code with the login and password.
    bench.Answer(QStringLiteral("authbylogin"), 100, AuthInner(kOfferDate));
    QLineEdit* code = Child<QLineEdit>(Window()->TpinDialog(), "tpinBox");
    QTest::keyClicks(code, QStringLiteral("5555"));
    // The same key in the code dialog confirms the code, like OK, and sends it with the login and
    // password.
    QTest::keyClick(code, Qt::Key(key));
    QVERIFY(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }));
    QVERIFY(bench.wallet->LastDocument(QStringLiteral("authbylogin")).contains(QStringLiteral("<tpin>5555</tpin>")));
}

void KylAuthSuite::offerShownByDate_data()
{
    QTest::addColumn<QString>("agree");
    QTest::addColumn<bool>("shown");
    // An empty agree value or the all-zero date brings up the offer; a real date, or any other
    // text, counts as accepted.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("zero date") << "0000-00-00 00:00:00" << true;
    QTest::newRow("a date") << "2021-03-04 05:06:07" << false;
    QTest::newRow("any other text") << "согласен" << false;
}

void KylAuthSuite::offerShownByDate()
{
    QFETCH(QString, agree);
    QFETCH(bool, shown);
    // The recorder returns this result instead of running the offer, and records the dialog's
    // class name in dialogs.
    bench.Dialogs().execResult = QDialog::Accepted;  // "Принять"
    StartInLoginMode();
    // Scripted in every row but used only where the offer is shown.
    bench.Answer(QStringLiteral("agree"), 100, QStringLiteral("<auth><agree>2024-05-06 07:08:09</agree></auth>"));
    SignInWith(100, AuthInner(agree));
    QCOMPARE(bench.Dialogs().dialogs, shown ? QStringList{QStringLiteral("KylAgreementWidget")} : QStringList());
    // The cabinet opens once in both cases; when the offer is shown, it opens after acceptance.
    QCOMPARE(bench.shell->showKylMainWindowCalls, 1);
    if (!shown) {
        QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbylogin")});
        return;
    }
    QCOMPARE(bench.wallet->Operations(), (QStringList{QStringLiteral("authbylogin"), QStringLiteral("agree")}));
    QVERIFY(bench.wallet->LastDocument(QStringLiteral("agree"))
                .contains(QStringLiteral("<login>9001234567</login><sid>SID-77</sid>")));
    // The acceptance reply only stores its date.
    QVERIFY(Bench::WaitFor([&] { return bench.shell->walletSession.agree == QLatin1String("2024-05-06 07:08:09"); }));
    QVERIFY(Texts().isEmpty());
}

void KylAuthSuite::offerDeclined_data()
{
    QTest::addColumn<QList<int>>("offerResults");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<bool>("accepted");
    // Traces: when the offer is declined, the refusal question follows. Yes confirms the refusal.
    // No sends the acceptance without showing the offer again. Dismissing the question shows the
    // offer again, so {0, 1} with one dismissal ends accepted, and {0, 0, 0} with two dismissals
    // and then Yes ends refused after three showings.
    QTest::newRow("declined, then Да") << QList<int>{0} << QList<Answer>{Answer::Yes} << false;
    QTest::newRow("declined, then Нет") << QList<int>{0} << QList<Answer>{Answer::No} << true;
    QTest::newRow("declined, question closed, accepted")
        << QList<int>{0, 1} << QList<Answer>{Answer::Dismissed} << true;
    QTest::newRow("declined, closed twice, then Да")
        << QList<int>{0, 0, 0} << QList<Answer>{Answer::Dismissed, Answer::Dismissed, Answer::Yes} << false;
}

void KylAuthSuite::offerDeclined()
{
    QFETCH(QList<int>, offerResults);
    QFETCH(QList<Answer>, answers);
    QFETCH(bool, accepted);
    QList<int> results = offerResults;
    // Each showing of the offer pops the next scripted result; takeFirst on an empty list is
    // invalid, so every row lists exactly as many results as showings, which the check at 639
    // confirms.
    bench.Dialogs().exec = [&results](QDialog*) { return results.takeFirst(); };
    bench.Dialogs().explicitAnswers = answers;
    StartInLoginMode();
    SignInWith(100, AuthInner(QString()));
    QCOMPARE(bench.Dialogs().dialogs.size(), offerResults.size());
    QVERIFY(results.isEmpty());
    QVERIFY(bench.Dialogs().explicitAnswers.isEmpty());
    // Each answer comes from one asking of the refusal question, recorded as title, colon and
    // text.
    const QString question = KylAuthWindow::kRefusalTitle + QStringLiteral(": ") + KylAuthWindow::kRefusalQuestion;
    QCOMPARE(bench.Dialogs().questions, QStringList(answers.size(), question));
    if (accepted) {
        QCOMPARE(bench.wallet->Operations(), (QStringList{QStringLiteral("authbylogin"), QStringLiteral("agree")}));
        QCOMPARE(bench.shell->walletSession.sid, QStringLiteral("SID-77"));
        QCOMPARE(bench.shell->showKylMainWindowCalls, 1);
    } else {
        // The refusal: no request, an empty session, the dialog closed.
        QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbylogin")});
        // A refusal leaves the session empty, with error -1, and closes the sign-in window without
        // opening the cabinet.
        QCOMPARE(bench.shell->walletSession.error, -1);
        QVERIFY(bench.shell->walletSession.sid.isEmpty());
        QVERIFY(bench.shell->walletSession.accounts.isEmpty());
        QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
        QVERIFY(!Window()->isVisible());
    }
}

void KylAuthSuite::offerMissing()
{
    StartInLoginMode();
    // Unregistering the compiled resources makes the offer text unreadable; they are registered
    // again straight after the sign-in, so later checks and tests still have them.
    Q_CLEANUP_RESOURCE(kestrum_walletui);
    SignInWith(100, AuthInner(QString()));
    Q_INIT_RESOURCE(kestrum_walletui);
    QCOMPARE(Texts(), QStringList{KylAuthWindow::kOfferUnreadable});
    // An unreadable offer is a level-2 notice; no dialog is shown, and the sign-in keeps its
    // session while the window stays open.
    QCOMPARE(bench.Dialogs().notices.first().level, 2);
    QVERIFY(bench.Dialogs().dialogs.isEmpty());  // nothing was shown
    // The session stays, the dialog stays open, the cabinet does not open.
    QCOMPARE(bench.shell->walletSession.sid, QStringLiteral("SID-77"));
    QVERIFY(Window()->isVisible());
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbylogin")});
}

void KylAuthSuite::cabinetWithAndWithoutAccounts()
{
    // With accounts: the cabinet opens right after the acceptance request,
    // whose (slow) reply is not awaited.
    StartInLoginMode();
    // The acceptance reply is delayed by 1500 ms; the cabinet still opens at once, and the date
    // arrives in the session later.
    bench.Answer(QStringLiteral("agree"), 100, QStringLiteral("<auth><agree>2024-05-06 07:08:09</agree></auth>"), 1500);
    SignInWith(100, AuthInner(QString()));
    QCOMPARE(bench.shell->showKylMainWindowCalls, 1);
    QVERIFY(bench.shell->walletSession.agree.isEmpty());
    QVERIFY(Bench::WaitFor([&] { return !bench.shell->walletSession.agree.isEmpty(); }));

    // Without accounts: the main account is created first; the cabinet opens
    // when that reply reports 100.
    bench.shell->showKylMainWindowCalls = 0;
    StartInLoginMode();
    // The account creation reply is delayed by 500 ms, so the checks below can see the cabinet
    // still closed and the window still up while it is pending.
    bench.Answer(QStringLiteral("accountcreate"), 100, QString(), 500);
    SignInWith(100, AuthInner(kOfferDate, QString(), 0));
    QCOMPARE(bench.wallet->Operations().last(), QStringLiteral("accountcreate"));
    QVERIFY(bench.wallet->LastDocument(QStringLiteral("accountcreate"))
                .contains(QStringLiteral("<login>9001234567</login><sid>SID-77</sid>")));
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    QVERIFY(Window()->isVisible());
    // The reply reporting 100 opens the cabinet, hides the window and clears the login box.
    QVERIFY(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }));
    QVERIFY(!Window()->isVisible());
    QVERIFY(LoginBox()->text().isEmpty());
}

void KylAuthSuite::accountCreationRefused()
{
    StartInLoginMode();
    // A code that says nothing was made.
    bench.Answer(QStringLiteral("accountcreate"), 720);
    SignInWith(100, AuthInner(kOfferDate, QString(), 0));
    QVERIFY(WaitForNotices(1));
    QCOMPARE(Texts(), QStringList{"Ошибка создания основного счета: Нет согласия с офертой"});
    QCOMPARE(bench.Dialogs().notices.first().level, 0);
    QVERIFY(Window()->isVisible());
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
}

void KylAuthSuite::fingerprintSignIn()
{
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    HlvControl& hlv = *bench.hlv;
    // The explicit length is needed because the data holds a zero byte, which would otherwise end
    // the literal: 1 + 1 + 11 + 1 = 14 bytes.
    const QByteArray scanned("\x01\x00fingerprint\xff", 14);
    // Scripts one scan: touch, a 50 ms delay, one frame, finger lifted, then the template above.
    hlv.AddScan();
    hlv.Event(HLV_TEST_TOUCH);
    hlv.Event(HLV_TEST_DELAY, 50);
    hlv.Frame(HlvControl::MakeFrame(QByteArray("\x10\x20", 2)));
    hlv.Event(HLV_TEST_TAKE_OFF);
    hlv.Template(scanned);
    // The cabinet passes the identify template on; here it goes straight to
    // the sign-in window.
    QVERIFY(bench.wallet->ConnectIdentifyTemplate(Window(), "1OnIdentifyTemplateReceived(QByteArray)"));
    bench.Answer(QStringLiteral("authbytemplate"), 100,
                 AuthInner(kOfferDate, QStringLiteral("3"), 1, QStringLiteral("<login>9007654321</login>")));

    // These cabinet flags are set beforehand to show that starting identification for sign-in
    // clears them and sets identifyForAuth.
    bench.cabinet->identifyForPayment = true;
    bench.cabinet->enrollForSettings = true;
    Window()->StartAuthorization();
    QVERIFY(Window()->IsScanning());
    QVERIFY(Child<QRadioButton>(Window(), "authByTemplateBox")->isChecked());
    QVERIFY(LoginBox()->isHidden());
    QVERIFY(!Child<QLabel>(Window(), "fingerImageLabel")->isHidden());
    QVERIFY(bench.cabinet->identifyForAuth);
    QVERIFY(!bench.cabinet->identifyForPayment);
    QVERIFY(!bench.cabinet->enrollForSettings);

    QVERIFY(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }));
    QVERIFY(!Window()->IsScanning());
    // The request carries only the template, Base64-encoded, and no login.
    QCOMPARE(bench.wallet->LastDocument(QStringLiteral("authbytemplate")),
             QStringLiteral("<corvane><authbytemplate><auth><template>%1</template></auth></authbytemplate></corvane>")
                 .arg(QString::fromLatin1(scanned.toBase64())));
    const AuthResponse& session = bench.shell->walletSession;
    QCOMPARE(session.error, 100);
    QCOMPARE(session.authKind, 1);
    // The login comes from the reply, since none was typed.
    QCOMPARE(session.login, QStringLiteral("9007654321"));
    QCOMPARE(bench.wallet->dictionaryCalls.size(), 1);
    QVERIFY(!Window()->isVisible());
    QVERIFY(Texts().isEmpty());
}

// A sign-in by finger whose success leads to the main account's creation is
// read by the one-answer rule: the account is made for one explicit empty
// list only.
void KylAuthSuite::fingerprintSignInLeadsToAnAccountOnlyByOneEmptyList_data()
{
    // In each row the whole authbytemplate document is sent as it stands, so the number of answers
    // and account lists can differ.
    QTest::addColumn<QString>("document");
    QTest::addColumn<bool>("created");
    const QString login = QStringLiteral("<login>9007654321</login>");
    const QString empty = AuthInner(kOfferDate, QStringLiteral("3"), 0, login);
    const QString own = AuthInner(kOfferDate, QStringLiteral("3"), 1, login);
    // The account list of the one-account reply, and everything after it, appended to make a reply
    // with two lists.
    const QString ownList = own.mid(own.indexOf(QStringLiteral("<accounts>")));
    const QString answer = QStringLiteral("<authbytemplate error=\"100\">%1</authbytemplate>");
    QTest::newRow("one empty list") << QStringLiteral("<corvane>%1</corvane>").arg(answer.arg(empty)) << true;
    QTest::newRow("two lists, the first empty")
        << QStringLiteral("<corvane>%1</corvane>").arg(answer.arg(empty + ownList)) << false;
    QTest::newRow("two answers, the first with an empty list")
        << QStringLiteral("<corvane>%1%2</corvane>").arg(answer.arg(empty), answer.arg(own)) << false;
}

void KylAuthSuite::fingerprintSignInLeadsToAnAccountOnlyByOneEmptyList()
{
    QFETCH(QString, document);
    QFETCH(bool, created);
    // The template comes while the window's identification runs.
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    bench.hlv->AddScan();
    bench.hlv->Event(HLV_TEST_WAIT);
    // AnswerText sends the document as given, not wrapped by the bench, so the rows decide its
    // exact shape.
    bench.AnswerText(QStringLiteral("authbytemplate"), document);
    // Scripted in every row, but the account creation is requested only for the single empty list.
    bench.Answer(QStringLiteral("accountcreate"), 100);
    Window()->StartAuthorization();
    QVERIFY(Window()->IsScanning());
    bench.Dialogs().Clear();
    Window()->OnIdentifyTemplateReceived(QByteArrayLiteral("VEVNUExBVEU="));
    if (created) {
        QVERIFY2(Bench::WaitFor([&] { return bench.shell->showKylMainWindowCalls == 1; }),
                 qPrintable(Texts().join(QLatin1Char('|'))));
        QCOMPARE(bench.wallet->Operations(), (QStringList{QStringLiteral("authbytemplate"), QStringLiteral("accountcreate")}));
        return;
    }
    QVERIFY(WaitForNotices(1));
    // A reply that is rejected gives one notice with the description of error -1; no account is
    // created, no session is set and no dictionaries are requested, and the log gives the reason.
    QCOMPARE(Texts(), QStringList{bench.wallet->GetErrorDescription(-1)});
    QCoreApplication::processEvents();
    QCOMPARE(bench.wallet->Operations(), QStringList{QStringLiteral("authbytemplate")});
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);
    QVERIFY(bench.shell->walletSession.sid.isEmpty());
    QCOMPARE(bench.wallet->dictionaryCalls.size(), 0);
    QVERIFY(bench.WalletLog().contains(QStringLiteral("AuthByTemplate reply does not prove its session")));
}

void KylAuthSuite::refusedTemplateRestartsIdentification()
{
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    HlvControl& hlv = *bench.hlv;
    // Two scans are scripted: the first gives a template, and the second waits for a finger, so
    // after the refusal a new identification keeps running.
    hlv.AddScan();
    hlv.Event(HLV_TEST_TOUCH);
    hlv.Template(QByteArray("first"));
    hlv.AddScan();
    hlv.Event(HLV_TEST_WAIT);  // the second identification waits for a finger
    QVERIFY(bench.wallet->ConnectIdentifyTemplate(Window(), "1OnIdentifyTemplateReceived(QByteArray)"));
    // 711 is shown as a level-0 notice and, rather than ending the sign-in, restarts
    // identification.
    bench.Answer(QStringLiteral("authbytemplate"), 711);

    Window()->StartAuthorization();
    QVERIFY(Window()->IsScanning());
    QVERIFY(WaitForNotices(1));
    QCOMPARE(Texts(), QStringList{QStringLiteral("Кабинет не найден")});
    QCOMPARE(bench.Dialogs().notices.first().level, 0);
    // A new identification runs for the next try.
    QVERIFY(Window()->IsScanning());
    // The wait ends when both scans are used up and one enroll is running; two HLVEnroll calls
    // show the restart.
    QVERIFY(Bench::WaitFor([&] { return hlv.ScriptsLeft() == 0 && hlv.EnrollsRunning() == 1; }));
    QCOMPARE(hlv.CallLines().filter(QStringLiteral("HLVEnroll(")).size(), 2);
    QCOMPARE(bench.shell->walletSession.error, -1);
    QCOMPARE(bench.shell->showKylMainWindowCalls, 0);

    // Choosing login mode stops it.
    Child<QRadioButton>(Window(), "authByLoginBox")->setChecked(true);
    QVERIFY(!Window()->IsScanning());
    QVERIFY(Bench::WaitFor([&] { return hlv.EnrollsRunning() == 0; }));
}

void KylAuthSuite::passwordReset_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("failRequest");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    // A code of 0 scripts no reply. An empty login is refused at level 1 and sends nothing, a
    // short login is sent as typed, a refusal code gives the prefixed server description, and a
    // request that cannot be sent gives kResetFailed at level 2 and records no document.
    QTest::newRow("empty login") << "" << 0 << false << 1 << KylAuthWindow::kNoResetLogin;
    QTest::newRow("short login sent unchanged") << "900" << 100 << false << 0 << KylAuthWindow::kPasswordSent;
    QTest::newRow("refused") << kLogin << 706 << false << 0 << "Ошибка сброса пароля: Пользователь не существует";
    QTest::newRow("request not sent") << kLogin << 0 << true << 2 << KylAuthWindow::kResetFailed;
}

void KylAuthSuite::passwordReset()
{
    QFETCH(QString, login);
    QFETCH(int, code);
    QFETCH(bool, failRequest);
    QFETCH(int, level);
    QFETCH(QString, message);
    StartInLoginMode(QString(), QString());
    // Without the validator the box holds the row's login as it is, including the three-digit one.
    LoginBox()->setValidator(nullptr);  // the reset does not check the login's form
    LoginBox()->setText(login);
    bench.wallet->failRequests = failRequest;
    if (code)
        bench.Answer(QStringLiteral("resetpin"), code);
    emit Child<QLabel>(Window(), "resetPassLabel")->linkActivated(QStringLiteral("#reset_pin"));
    QVERIFY(WaitForNotices(1));
    QCOMPARE(Texts(), QStringList{message});
    QCOMPARE(bench.Dialogs().notices.first().level, level);
    if (code) {
        // The whole document is compared: the login goes in unchanged, with no password element.
        QCOMPARE(bench.wallet->LastDocument(QStringLiteral("resetpin")),
                 QStringLiteral("<corvane><resetpin><auth><login>%1</login></auth></resetpin></corvane>").arg(login));
    } else {
        QVERIFY(bench.wallet->documents.isEmpty());
    }
}

void KylAuthSuite::tpinDialog()
{
    KylTpinDialog dialog(bench.shell.get());
    QSignalSpy entered(&dialog, &KylTpinDialog::PinEntered);
    QSignalSpy rejected(&dialog, &KylTpinDialog::PinEnterRejected);
    auto* box = Child<QLineEdit>(&dialog, "tpinBox");
    auto* label = Child<QLabel>(&dialog, "pincountInfoLabel");
    // Before any setup the dialog shows its form's defaults: title, placeholder label and a
    // visible, not masked, code.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));
    QCOMPARE(label->text(), QStringLiteral("<b>pincount</b>"));
    QCOMPARE(box->echoMode(), QLineEdit::Normal);
    dialog.SetAttemptsCount(0);
    QCOMPARE(label->text(), QStringLiteral("Количество попыток ввода: 0"));
    // A negative count empties the label; 0 still shows the count.
    dialog.SetAttemptsCount(-1);
    QVERIFY(label->text().isEmpty());

    // OK with nothing typed: a warning, no signal, still open.
    box->setText(QStringLiteral("stale"));
    // ClearAndShow empties text left from before and shows the dialog modeless.
    dialog.ClearAndShow();
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.isModal());
    QVERIFY(box->text().isEmpty());
    Child<QPushButton>(&dialog, "okButton")->click();
    QCOMPARE(Texts(), QStringList{KylTpinDialog::kNoCode});
    QCOMPARE(bench.Dialogs().notices.first().level, 1);
    QVERIFY(dialog.isVisible());
    QCOMPARE(entered.size(), 0);

    // Blanks are a code as typed.
    box->setText(QStringLiteral("   "));
    Child<QPushButton>(&dialog, "okButton")->click();
    QCOMPARE(entered.size(), 1);
    QCOMPARE(entered.first().first().toString(), QStringLiteral("   "));
    QVERIFY(!dialog.isVisible());

    // Escape and the close button only hide it.
    dialog.ClearAndShow();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    dialog.ClearAndShow();
    dialog.close();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(entered.size(), 1);
    QCOMPARE(rejected.size(), 0);

    dialog.ClearAndShow();
    Child<QPushButton>(&dialog, "cancelButton")->click();
    QCOMPARE(rejected.size(), 1);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(entered.size(), 1);
}

void KylAuthSuite::agreementDialogAnswers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("Принять") << "acceptButton" << 1;
    QTest::newRow("Отклонить") << "declineButton" << 0;
    QTest::newRow("Escape") << "escape" << 0;
    QTest::newRow("close button") << "close" << 0;
}

void KylAuthSuite::agreementDialogAnswers()
{
    QFETCH(QString, how);
    QFETCH(int, result);
    // The real dialogs service is installed so the offer runs as a true modal, which
    // WhenModalShows then answers.
    OperatorDialogs realDialogs;
    bench.shell->dialogsService = &realDialogs;
    KylAgreementWidget dialog(bench.shell.get());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Публичная оферта"));
    auto* view = Child<QTextBrowser>(&dialog, "agreementView");
    // Run twice with the view cleared each time, to show that the offer text is loaded again for
    // every showing.
    for (int run = 0; run < 2; ++run) {
        view->clear();
        QString shownText;
        WhenModalShows([&](QWidget* modal) {
            shownText = view->toPlainText();
            if (how == QLatin1String("escape"))
                PressEscape(modal);
            else if (how == QLatin1String("close"))
                modal->close();
            else
                modal->findChild<QPushButton*>(how)->click();
        });
        // Accept returns 1; decline, Escape and close all return 0.
        QCOMPARE(dialog.LoadAgreement(), result);
        // The offer is read afresh for every showing.
        QVERIFY(shownText.contains(QStringLiteral("Публичная оферта")));
        QVERIFY(!dialog.isVisible());
    }

    // Without the resource nothing is shown.
    Q_CLEANUP_RESOURCE(kestrum_walletui);
    bool shown = false;
    // Samples visibility every 5 ms while LoadAgreement runs, to catch even a brief showing.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { shown = shown || dialog.isVisible(); });
    probe.start(5);
    // Without the resource, LoadAgreement returns -1 without showing anything.
    QCOMPARE(dialog.LoadAgreement(), -1);
    Q_INIT_RESOURCE(kestrum_walletui);
    QVERIFY(!shown);
    QVERIFY(!dialog.isVisible());
    // The bench's recording dialogs are put back, so later code on the shell does not use the
    // local service.
    bench.shell->dialogsService = &bench.shell->dialogs;
}

void KylAuthSuite::explicitQuestion_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("answer");
    // Escape and the close button both give Dismissed, not the default No.
    QTest::newRow("Да") << "Да" << int(Answer::Yes);
    QTest::newRow("Нет") << "Нет" << int(Answer::No);
    QTest::newRow("Escape") << "escape" << int(Answer::Dismissed);
    QTest::newRow("close button") << "close" << int(Answer::Dismissed);
}

void KylAuthSuite::explicitQuestion()
{
    QFETCH(QString, how);
    QFETCH(int, answer);
    OperatorDialogs dialogs;
    QString title;
    QString text;
    WhenModalShows([&](QWidget* modal) {
        // The modal is taken to be the question's message box; the button is found by its visible
        // caption.
        auto* box = qobject_cast<QMessageBox*>(modal);
        title = box->windowTitle();
        text = box->text();
        if (how == QLatin1String("escape")) {
            PressEscape(box);
        } else if (how == QLatin1String("close")) {
            box->close();
        } else {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == how)
                    button->click();
            }
        }
    });
    QCOMPARE(int(dialogs.AskExplicitly(QStringLiteral("Вопрос"), QStringLiteral("Точно?"),
                                       OperatorDialogs::Default::No)),
             answer);
    QCOMPARE(title, QStringLiteral("Вопрос"));
    QCOMPARE(text, QStringLiteral("Точно?"));
}

// Creates the QApplication the widgets need and runs the suite; the moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(KylAuthSuite)
#include "tst_kylauth.moc"
