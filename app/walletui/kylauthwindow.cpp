#include "kylauthwindow.h"

#include <QNetworkReply>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include "ikylcore.h"
#include "kylagreementwidget.h"
#include "kylmainwindow.h"
#include "kyltpindialog.h"
#include "operatordialogs.h"
#include "shellservices.h"
#include "walletshell.h"
#include "windowfit.h"

using walletui::Notify;
using walletui::Session;
using walletui::Wallet;

const QString KylAuthWindow::kFollowScannerHints =
    QStringLiteral("Следуйте подсказкам на экране, чтобы авторизоваться через сканер отпечатков пальцев");
const QString KylAuthWindow::kNoLogin = QStringLiteral("Не указан логин для доступа к кошельку");
const QString KylAuthWindow::kBadLogin =
    QStringLiteral("Логин введен некорректно, используйте свой номер телефона в виде 9*********");
const QString KylAuthWindow::kNoPassword = QStringLiteral("Не указан статический пароль для доступа к кошельку");
const QString KylAuthWindow::kScannerFailed =
    QStringLiteral("Сканер не найден, либо в работе сканера отпечатков пальцев возникла ошибка");
const QString KylAuthWindow::kCancelled = QStringLiteral("Авторизация отменена");
const QString KylAuthWindow::kRegisterByLogin = QStringLiteral("Регистрацию кошелька необходимо провести с помощью логина");
const QString KylAuthWindow::kNoResetLogin = QStringLiteral("Не указан логин пользователя");
const QString KylAuthWindow::kResetFailed = QStringLiteral("Ошибка сброса пароля");
const QString KylAuthWindow::kRegistrationCodeSent = QStringLiteral(
    "Постоянный пароль для входа в кабинет отправлен вам в SMS. Введите его в соответствующее поле и нажмите "
    "кнопку \"Регистрация\" снова");
const QString KylAuthWindow::kOfferUnreadable =
    QStringLiteral("Ошибка при отображении договора, обратитесь в службу поддержки");
const QString KylAuthWindow::kRefusalTitle = QStringLiteral("Отказ от договора");
const QString KylAuthWindow::kRefusalQuestion = QStringLiteral(
    "Вы действительно не принимаете условия договора? Без принятия договора работа с кошельком невозможна");
const QString KylAuthWindow::kPasswordSent = QStringLiteral("Новый пароль выслан в SMS-сообщении на указанный номер");
const QString KylAuthWindow::kAccountMayBeCreated = QStringLiteral(
    "Ответ сервера на создание основного счета не получен, счет мог быть создан: войдите в кошелек снова, "
    "счета будут показаны по данным сервера");
const QString KylAuthWindow::kAccountNoConnection =
    QStringLiteral("Ошибка создания основного счета, нет связи с сервером");
const QString KylAuthWindow::kAgreementMayBeAccepted = QStringLiteral(
    "Ответ сервера на принятие договора не получен, договор мог быть принят: если нет, он будет показан "
    "при следующем входе в кошелек");
const QString KylAuthWindow::kAgreementNoConnection = QStringLiteral("Ошибка принятия договора, нет связи с сервером");
const QString KylAuthWindow::kPasswordMayBeSent = QStringLiteral(
    "Ответ сервера на сброс пароля не получен, пароль мог быть сброшен: новый пароль может прийти в "
    "SMS-сообщении на указанный номер");
const QString KylAuthWindow::kRegistrationMayBeDone = QStringLiteral(
    "Ответ сервера на регистрацию не получен, кошелек мог быть зарегистрирован: войдите с постоянным паролем из SMS");
const QString KylAuthWindow::kRegistrationCodeMayBeSent = QStringLiteral(
    "Ответ сервера на регистрацию не получен, постоянный пароль мог быть отправлен в SMS: когда он придет, введите "
    "его в соответствующее поле и нажмите кнопку \"Регистрация\" снова");
const QString KylAuthWindow::kSignInOnItsWay = QStringLiteral("Запрос уже выполняется, дождитесь ответа сервера");
const QString KylAuthWindow::kResetOnItsWay = QStringLiteral("Сброс пароля уже выполняется, дождитесь ответа сервера");

namespace {

const QString kSignIn = QStringLiteral("SignIn");
const QString kRegistration = QStringLiteral("Registration");
const QString kAcceptAgreement = QStringLiteral("AcceptAgreement");
const QString kCreateAccount = QStringLiteral("CreateAccount");
const QString kResetPassword = QStringLiteral("ResetPassword");
const char kDictionariesReplySlot[] = "1OnDictionariesUpdateReceived()";

const QString kNoConnection = QStringLiteral("Ошибка авторизации, нет связи с сервером");
const QString kUnknownReply = QStringLiteral("Ошибка авторизации, неизвестный ответ от сервера");
const QString kResetNoConnection = QStringLiteral("Ошибка сброса пароля, нет связи с сервером");
const QString kNoOfferDate = QStringLiteral("0000-00-00 00:00:00");

// A sign-in's success leads to changes (the main account is made when its
// accounts list is empty, the offer accepted when its date is missing): it
// is taken only where its answer is one answer carrying one session and one
// accounts list (KylChange::Judge, the rule of every answer that leads to a
// change). Otherwise nothing opens and nothing is made.
bool SessionProven(KylChange::Request request, const QString& text)
{
    const KylChange::Answer proof = KylChange::Judge(request, text);
    if (proof.meaning == KylChange::Meaning::Done)
        return true;
    walletui::Log(1, QStringLiteral("%1 reply does not prove its session (%2): nothing is opened or made")
                         .arg(KylChange::Name(request), proof.why));
    return false;
}

} // namespace

KylAuthWindow::KylAuthWindow(QWidget* parent) : KylDialog(parent), ui(new Ui)
{
    BuildForm();
    ui->fingerImageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    ui->loginBox->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^9{1}[0-9]{9}")), ui->loginBox));
    walletui::ExplainRefusals(ui->loginBox, ui->loginLabel->text(), [](const QString& wouldBe) {
        QString problem = walletui::LineProblem(wouldBe);
        if (!problem.isEmpty())
            return problem;
        for (const QChar ch : wouldBe) {
            if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
                return QStringLiteral("логин - номер телефона, только цифры");
        }
        if (!wouldBe.startsWith(QLatin1Char('9')))
            return QStringLiteral("номер телефона начинается с 9");
        return QStringLiteral("в номере телефона 10 цифр");
    });
    agreementWidget = new KylAgreementWidget(this);
    tpinDialog = new KylTpinDialog(this);
    scanning = false;
    registrationStarted = false;

    connect(ui->identifyButton, &QPushButton::clicked, this, &KylAuthWindow::OnIdentifyButtonClicked);
    connect(ui->cancelButton, &QPushButton::clicked, this, &KylAuthWindow::OnCancellButtonClicked);
    connect(ui->registerButton, &QPushButton::clicked, this, &KylAuthWindow::OnRegisterButtonClicked);
    connect(tpinDialog, &KylTpinDialog::PinEntered, this, &KylAuthWindow::OnTpinEntered);
    connect(tpinDialog, &KylTpinDialog::PinEnterRejected, this, &KylAuthWindow::OnTpinRejected);
    connect(ui->resetPassLabel, &QLabel::linkActivated, this, &KylAuthWindow::OnResetPinRequested);
    connect(ui->authByLoginBox, &QRadioButton::toggled, this, &KylAuthWindow::OnAuthByLoginSelected);
    connect(ui->authByTemplateBox, &QRadioButton::toggled, this, &KylAuthWindow::OnAythByTemplateSelected);
}

KylAuthWindow::~KylAuthWindow()
{
    delete ui;
}

void KylAuthWindow::BuildForm()
{
    setObjectName(QStringLiteral("KylAuthWindow"));
    setWindowModality(Qt::ApplicationModal);
    resize(408, 283);
    setMinimumSize(408, 280);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/kyl.24x24.png")));
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet)
                  + QStringLiteral("QGroupBox#identifyGroupBox { background-color: white; }\n"));

    auto named = [](QWidget* widget, const char* name) {
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    };

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    ui->logoLabel = new QLabel(this);
    named(ui->logoLabel, "logoLabel");
    ui->logoLabel->setFixedSize(128, 128);
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/icons/images/logo.png")));
    ui->logoLabel->setScaledContents(true);
    top->addWidget(ui->logoLabel);

    ui->identifyGroupBox = new QGroupBox(QStringLiteral("Идентификация"), this);
    named(ui->identifyGroupBox, "identifyGroupBox");
    auto* identify = new QVBoxLayout(ui->identifyGroupBox);
    identify->setContentsMargins(9, 15, 9, 9);
    ui->fingerImageLabel = new QLabel(ui->identifyGroupBox);
    named(ui->fingerImageLabel, "fingerImageLabel");
    ui->loginLabel = new QLabel(QStringLiteral("Логин"), ui->identifyGroupBox);
    named(ui->loginLabel, "loginLabel");
    ui->loginBox = new QLineEdit(ui->identifyGroupBox);
    named(ui->loginBox, "loginBox");
    ui->loginBox->setMinimumWidth(234);
    ui->pinLabel = new QLabel(QStringLiteral("Пароль"), ui->identifyGroupBox);
    named(ui->pinLabel, "pinLabel");
    ui->pinBox = new QLineEdit(ui->identifyGroupBox);
    named(ui->pinBox, "pinBox");
    ui->pinBox->setEchoMode(QLineEdit::Password);
    identify->addWidget(ui->fingerImageLabel);
    identify->addWidget(ui->loginLabel);
    identify->addWidget(ui->loginBox);
    identify->addWidget(ui->pinLabel);
    identify->addWidget(ui->pinBox);
    top->addWidget(ui->identifyGroupBox);
    layout->addLayout(top);

    // The two modes one under the other: side by side their texts are wider
    // than the window.
    auto* modes = new QVBoxLayout;
    modes->setSpacing(2);
    ui->authByLoginBox = new QRadioButton(QStringLiteral("Авторизация по логину"), this);
    named(ui->authByLoginBox, "authByLoginBox");
    ui->authByTemplateBox = new QRadioButton(QStringLiteral("Авторизация по отпечатку пальца"), this);
    named(ui->authByTemplateBox, "authByTemplateBox");
    modes->addWidget(ui->authByLoginBox);
    modes->addWidget(ui->authByTemplateBox);
    layout->addLayout(modes);

    ui->hintLabel = new QLabel(this);
    named(ui->hintLabel, "hintLabel");
    ui->hintLabel->setFixedHeight(13);
    layout->addWidget(ui->hintLabel);

    auto* reset = new QHBoxLayout;
    ui->resetPassLabel = new QLabel(QStringLiteral("<a href=\"#reset_pin\">Забыли пароль?</a>"), this);
    named(ui->resetPassLabel, "resetPassLabel");
    ui->resetPassLabel->setTextFormat(Qt::RichText);
    ui->resetPassLabel->setFixedHeight(13);
    reset->addWidget(ui->resetPassLabel);
    reset->addStretch();
    layout->addLayout(reset);

    auto* buttons = new QHBoxLayout;
    ui->registerButton = new QPushButton(QStringLiteral("Регистрация"), this);
    named(ui->registerButton, "registerButton");
    ui->identifyButton = new QPushButton(QStringLiteral("Войти"), this);
    named(ui->identifyButton, "identifyButton");
    ui->identifyButton->setFixedHeight(30);
    ui->cancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    named(ui->cancelButton, "cancelButton");
    // Enter signs in, never registers.
    ui->identifyButton->setDefault(true);
    ui->registerButton->setAutoDefault(false);
    ui->cancelButton->setAutoDefault(false);
    buttons->addWidget(ui->registerButton);
    buttons->addStretch();
    buttons->addWidget(ui->identifyButton);
    buttons->addWidget(ui->cancelButton);
    layout->addLayout(buttons);
}

void KylAuthWindow::StopScan()
{
    if (IKylCore* wallet = Wallet())
        wallet->StopScan();
    scanning = false;
}

void KylAuthWindow::StartIdentification()
{
    IKylCore* wallet = Wallet();
    walletui::SetScanRouting(true, false, false);
    scanning = wallet && wallet->StartIdentifySession();
    if (!scanning)
        Notify(1, kScannerFailed);
}

bool KylAuthWindow::CustomerAtWallet() const
{
    if (isVisible() || sessionPending)
        return true;
    ShellServices* shell = Shell();
    const KylMainWindow* cabinet = shell ? shell->GetKylMainWindow() : nullptr;
    return cabinet && cabinet->isVisible();
}

void KylAuthWindow::StartAuthorization()
{
    // One customer at a time: while a sign-in or a cabinet is open, the
    // button brings it forward and nobody else signs in over it.
    if (CustomerAtWallet()) {
        ShellServices* shell = Shell();
        KylMainWindow* cabinet = shell ? shell->GetKylMainWindow() : nullptr;
        QWidget* open = isVisible() || !cabinet || !cabinet->isVisible() ? static_cast<QWidget*>(this) : cabinet;
        if (open->isVisible())
            WindowFit::Present(open, parentWidget());
        walletui::Log(1, QStringLiteral("Wallet sign-in not started: a customer's sign-in or cabinet is open"));
        return;
    }
    IKylCore* wallet = Wallet();
    const bool ready = wallet && wallet->InitScanner();
    ui->hintLabel->clear();
    ui->fingerImageLabel->clear();
    if (ready) {
        StartIdentification();
        if (scanning)
            ui->authByTemplateBox->setChecked(true);
    } else {
        ui->authByLoginBox->setChecked(true);
    }
    // The form's size, or what its layout needs in this mode where that is
    // more (the program's font may ask for more than the form's).
    WindowFit::Fit(this, QSize(408, 283));
    // The keyboard where the customer starts: the login, or (the finger
    // awaited) the mode, whose arrow keys choose the sign-in by login.
    if (ui->authByLoginBox->isChecked())
        ui->loginBox->setFocus(Qt::OtherFocusReason);
    else
        ui->authByTemplateBox->setFocus(Qt::OtherFocusReason);
    // Over the main window, with the keyboard: what is typed next is the
    // customer's login, not the operator's.
    WindowFit::Present(this, parentWidget());
}

void KylAuthWindow::SetHint(const QString& text)
{
    ui->hintLabel->setText(QStringLiteral("<b>%1</b>").arg(text));
}

void KylAuthWindow::SetFingerprintImage(const QPixmap& frame)
{
    ui->fingerImageLabel->setPixmap(frame.scaled(80, 120, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    ui->fingerImageLabel->show();
}

void KylAuthWindow::OnAuthByLoginSelected(bool selected)
{
    if (!selected)
        return;
    ui->loginLabel->show();
    ui->loginBox->show();
    ui->pinLabel->show();
    ui->pinBox->show();
    ui->hintLabel->clear();
    ui->fingerImageLabel->hide();
    if (scanning)
        StopScan();
    // Chosen on the open window (an arrow key, a click): the login is typed
    // next. After the button has taken the keyboard for its own choice.
    if (isVisible()) {
        QTimer::singleShot(0, this, [this] {
            if (isVisible() && ui->authByLoginBox->isChecked() && ui->authByLoginBox->hasFocus())
                ui->loginBox->setFocus(Qt::OtherFocusReason);
        });
    }
}

void KylAuthWindow::OnAythByTemplateSelected(bool selected)
{
    if (!selected)
        return;
    ui->loginLabel->hide();
    ui->loginBox->hide();
    ui->pinLabel->hide();
    ui->pinBox->hide();
    ui->fingerImageLabel->show();
    if (scanning)
        return;
    StartIdentification();
}

void KylAuthWindow::OnIdentifyTemplateReceived(QByteArray fingerTemplate)
{
    // A finger after the identification was stopped signs nobody in.
    if (!scanning)
        return;
    StopScan();
    IKylCore* wallet = Wallet();
    if (!wallet)
        return;
    requests.Ask(
        kSignIn,
        [&](QObject* receiver, const char* member) {
            return wallet->AuthByTemplate(fingerTemplate, receiver, member);
        },
        [this](QNetworkReply* reply) { OnAuthByTemplateResponseReceived(reply); });
}

void KylAuthWindow::SendAuthByLogin(const QString& login, const QString& pin, const QString& code, bool usePin,
                                   bool useCode)
{
    IKylCore* wallet = Wallet();
    if (!wallet)
        return;
    // The reply is read for the login and password this request sent,
    // whatever the boxes hold when it comes.
    SignIn sent{login, pin, SignIn::Step::SignIn};
    if (!usePin)
        sent.step = useCode ? SignIn::Step::Registration : SignIn::Step::RegistrationStart;
    const auto send = [&](QObject* receiver, const char* member) {
        return wallet->AuthByLogin(sent.login, pin, code, receiver, member, usePin, useCode);
    };
    const auto handle = [this, sent](QNetworkReply* reply) { OnAuthByLoginResponseReceived(reply, sent); };
    // Each step of a registration changes something on the server: the
    // first sends the permanent password by SMS, the last makes the wallet.
    if (sent.step == SignIn::Step::SignIn)
        requests.Ask(kSignIn, send, handle);
    else
        requests.AskChange(kRegistration,
                           sent.step == SignIn::Step::Registration ? kRegistrationMayBeDone : kRegistrationCodeMayBeSent,
                           send, handle);
}

bool KylAuthWindow::RegistrationOnItsWay(bool orSignIn)
{
    // A sign-in asked again replaces the one on its way (its reply then
    // signs nobody in); a registration's step is never left unanswered.
    if (!requests.Waiting(kRegistration) && !(orSignIn && requests.Waiting(kSignIn)))
        return false;
    Notify(1, kSignInOnItsWay);
    return true;
}

void KylAuthWindow::OnIdentifyButtonClicked()
{
    if (RegistrationOnItsWay(false))
        return;
    if (!ui->authByLoginBox->isChecked()) {
        Notify(1, kFollowScannerHints);
        return;
    }
    if (ui->loginBox->text().isEmpty()) {
        Notify(1, kNoLogin);
        return;
    }
    if (!ui->loginBox->hasAcceptableInput()) {
        Notify(1, kBadLogin);
        return;
    }
    if (ui->pinBox->text().isEmpty()) {
        Notify(1, kNoPassword);
        return;
    }
    SendAuthByLogin(ui->loginBox->text(), ui->pinBox->text(), QString(), true, false);
}

void KylAuthWindow::OnTpinEntered(QString code)
{
    // A code after the sign-in was given up goes nowhere.
    if (!codeAsked)
        return;
    codeAsked = false;
    // For the customer the code was asked for, whatever the boxes hold now.
    const SignIn asked = codeFor;
    codeFor = SignIn();
    SendAuthByLogin(asked.login, asked.pin, code, true, true);
}

void KylAuthWindow::OnTpinRejected()
{
    codeAsked = false;
    codeFor = SignIn();
    Notify(1, kCancelled);
    ui->loginBox->clear();
    ui->pinBox->clear();
}

void KylAuthWindow::OnRegisterButtonClicked()
{
    // A second step before the first is answered would send a password
    // the server has not sent yet, or a second one.
    if (RegistrationOnItsWay(true))
        return;
    if (scanning)
        StopScan();
    if (ui->authByTemplateBox->isChecked()) {
        Notify(1, kRegisterByLogin);
        return;
    }
    if (ui->loginBox->text().isEmpty()) {
        Notify(1, kNoLogin);
        return;
    }
    if (!ui->loginBox->hasAcceptableInput()) {
        Notify(1, kBadLogin);
        return;
    }
    if (!registrationStarted) {
        // The login alone: the server sends the permanent password by SMS.
        SendAuthByLogin(ui->loginBox->text(), QString(), QString(), false, false);
        registrationStarted = true;
    } else {
        // The permanent password from the SMS, typed into the password field,
        // goes as it is: it must be text the server can read.
        const QString problem = walletui::UnsendableText(ui->pinBox->text());
        if (!problem.isEmpty()) {
            Notify(1, problem);
            return;
        }
        SendAuthByLogin(ui->loginBox->text(), QString(), ui->pinBox->text(), false, true);
        registrationStarted = false;
    }
}

void KylAuthWindow::OnResetPinRequested(QString link)
{
    Q_UNUSED(link);
    // A second reset would send a second password, and the first one's
    // would then be refused.
    if (requests.Waiting(kResetPassword)) {
        Notify(1, kResetOnItsWay);
        return;
    }
    if (ui->loginBox->text().isEmpty()) {
        Notify(1, kNoResetLogin);
        return;
    }
    IKylCore* wallet = Wallet();
    const QString login = ui->loginBox->text();
    if (!wallet
        || !requests.AskChange(
            kResetPassword, kPasswordMayBeSent,
            [&](QObject* receiver, const char* member) { return wallet->ResetPassword(login, receiver, member); },
            [this](QNetworkReply* reply) { OnPasswordResetted(reply); }))
        Notify(2, kResetFailed);
}

void KylAuthWindow::OnAuthByTemplateResponseReceived(QNetworkReply* finished)
{
    QString text;
    if (!walletui::ReadReply(finished, QStringLiteral("AuthByTemplate"), 0, kNoConnection, kUnknownReply, &text))
        return;
    IKylCore* wallet = Wallet();
    AuthResponse session = wallet->ParseAuthByTemplateResponse(text);
    // A success that does not prove its session is read as an unreadable reply.
    if (session.error == 100 && !SessionProven(KylChange::Request::FingerprintSignIn, text))
        session.error = -1;
    switch (session.error) {
    case 100:
        wallet->UpdateDictionaries(text, Shell()->GetKylMainWindow(), kDictionariesReplySlot);
        OnAuthorized(session);
        return;
    case 700:
        Notify(0, tr("Кабинет заблокирован до даты: %1").arg(session.lockdate, 0, QLatin1Char(' ')));
        return;
    default:
        break;
    }
    ui->hintLabel->clear();
    ui->fingerImageLabel->clear();
    Notify(0, tr("%1").arg(wallet->GetErrorDescription(session.error), 0, QLatin1Char(' ')));
    // Identification starts again for the next try.
    const bool ready = wallet->InitScanner();
    ui->hintLabel->clear();
    ui->fingerImageLabel->clear();
    if (ready)
        StartIdentification();
}

void KylAuthWindow::OnAuthByLoginResponseReceived(QNetworkReply* finished, const SignIn& sent)
{
    QString text;
    if (sent.step != SignIn::Step::SignIn) {
        // A registration's step changes something: only its answer's proof
        // or a code that says nothing was done settles it.
        const KylChange::Request request = sent.step == SignIn::Step::Registration
                                               ? KylChange::Request::Registration
                                               : KylChange::Request::RegistrationStart;
        const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, request);
        switch (answer.meaning) {
        case walletui::ChangeAnswer::Meaning::NotSent:
            Notify(0, kNoConnection);
            return;
        case walletui::ChangeAnswer::Meaning::Unknown:
            Notify(2, request == KylChange::Request::Registration ? kRegistrationMayBeDone
                                                                   : kRegistrationCodeMayBeSent);
            return;
        case walletui::ChangeAnswer::Meaning::Done:
            if (request == KylChange::Request::RegistrationStart) {
                Notify(0, kRegistrationCodeSent);
                return;
            }
            break;
        case walletui::ChangeAnswer::Meaning::Refused:
            break;
        }
        text = answer.text;
    } else if (!walletui::ReadReply(finished, QStringLiteral("AuthByLogin"), 0, kNoConnection, kUnknownReply, &text)) {
        return;
    }
    IKylCore* wallet = Wallet();
    AuthResponse session = wallet->ParseAuthByLoginResponse(text);
    // The session is the customer's this request signed in; the password
    // is not kept (no request of the session needs it).
    session.login = sent.login;
    // A sign-in's success that does not prove its session is read as an
    // unreadable reply (a registration's was judged above).
    if (session.error == 100 && sent.step == SignIn::Step::SignIn
        && !SessionProven(KylChange::Request::SignIn, text))
        session.error = -1;
    switch (session.error) {
    case 100:
        wallet->UpdateDictionaries(text, Shell()->GetKylMainWindow(), kDictionariesReplySlot);
        OnAuthorized(session);
        break;
    case 714:
        if (registrationStarted) {
            Notify(0, kRegistrationCodeSent);
        } else {
            codeFor = sent;
            AskForCode(session.pincount);
        }
        break;
    case 700:
        Notify(0, tr("Кабинет заблокирован до даты: %1").arg(session.lockdate, 0, QLatin1Char(' ')));
        break;
    case 716:
        if (session.pincount != 0) {
            Notify(0, tr("%1").arg(wallet->GetErrorDescription(716), 0, QLatin1Char(' ')));
            codeFor = sent;
            AskForCode(session.pincount);
            break;
        }
        Q_FALLTHROUGH();
    default:
        // A sign-in refused (or not read: a sign-in changes nothing), or a
        // registration step refused.
        Notify(0, tr("%1").arg(wallet->GetErrorDescription(session.error), 0, QLatin1Char(' ')));
        break;
    }
}

void KylAuthWindow::AskForCode(int attempts)
{
    tpinDialog->setWindowTitle(QStringLiteral("Введите TPIN"));
    tpinDialog->SetAttemptsCount(attempts);
    codeAsked = true;
    tpinDialog->ClearAndShow();
}

void KylAuthWindow::OnCreateAccountResponseReceived(QNetworkReply* finished)
{
    // The customer waits for the cabinet: every end of the request is told.
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, KylChange::Request::Account);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::Done:
        Finish();
        return;
    case walletui::ChangeAnswer::Meaning::NotSent:
        Notify(2, kAccountNoConnection);
        return;
    case walletui::ChangeAnswer::Meaning::Unknown:
        Notify(2, kAccountMayBeCreated);
        return;
    case walletui::ChangeAnswer::Meaning::Refused:
        break;
    }
    Notify(0, tr("Ошибка создания основного счета: %1")
                  .arg(walletui::ErrorDescription(answer.code), 0, QLatin1Char(' ')));
}

void KylAuthWindow::OnAcceptAgreementResponseReceived(QNetworkReply* finished)
{
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, KylChange::Request::Offer);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::Done:
        Session().agree = Wallet()->ParseAcceptAgreementResponse(answer.text).agree;
        return;
    case walletui::ChangeAnswer::Meaning::NotSent:
        Notify(2, kAgreementNoConnection);
        return;
    case walletui::ChangeAnswer::Meaning::Unknown:
        Notify(2, kAgreementMayBeAccepted);
        return;
    case walletui::ChangeAnswer::Meaning::Refused:
        break;
    }
    Notify(0, tr("Ошибка принятия договора: %1")
                  .arg(walletui::ErrorDescription(answer.code), 0, QLatin1Char(' ')));
}

void KylAuthWindow::OnPasswordResetted(QNetworkReply* finished)
{
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, KylChange::Request::PasswordReset);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::Done:
        Notify(0, kPasswordSent);
        return;
    case walletui::ChangeAnswer::Meaning::NotSent:
        Notify(2, kResetNoConnection);
        return;
    case walletui::ChangeAnswer::Meaning::Unknown:
        Notify(2, kPasswordMayBeSent);
        return;
    case walletui::ChangeAnswer::Meaning::Refused:
        break;
    }
    Notify(0, tr("Ошибка сброса пароля: %1").arg(walletui::ErrorDescription(answer.code), 0, QLatin1Char(' ')));
}

void KylAuthWindow::SendAcceptance()
{
    const AuthResponse& session = Session();
    IKylCore* wallet = Wallet();
    if (!wallet)
        return;
    sessionRequests.AskChange(
        kAcceptAgreement, kAgreementMayBeAccepted,
        [&](QObject* receiver, const char* member) {
            return wallet->AcceptAgreement(session.login, session.sid, receiver, member);
        },
        [this](QNetworkReply* reply) { OnAcceptAgreementResponseReceived(reply); });
}

void KylAuthWindow::OnAuthorized(AuthResponse session)
{
    walletui::BeginSession(session);
    sessionPending = true;
    const QString agreed = Session().agree;
    if (agreed.isEmpty() || agreed == kNoOfferDate) {
        // Only "Принять", or "Нет" to the refusal question, accepts the
        // offer; closing the question shows the offer again.
        for (;;) {
            const int result = agreementWidget->LoadAgreement();
            if (result == 1) {
                SendAcceptance();
                break;
            }
            if (result != 0) {
                Notify(2, kOfferUnreadable);
                return;
            }
            const OperatorDialogs::Answer answer =
                Shell()->Dialogs()->AskExplicitly(kRefusalTitle, kRefusalQuestion, OperatorDialogs::Default::None);
            if (answer == OperatorDialogs::Answer::Yes) {
                walletui::EndSession();
                sessionPending = false;
                close();
                return;
            }
            if (answer == OperatorDialogs::Answer::No) {
                SendAcceptance();
                break;
            }
        }
    }
    if (Session().accounts.isEmpty()) {
        const AuthResponse& current = Session();
        if (IKylCore* wallet = Wallet())
            requests.AskChange(
                kCreateAccount, kAccountMayBeCreated,
                [&](QObject* receiver, const char* member) {
                    return wallet->CreateAccount(current.login, current.sid, receiver, member);
                },
                [this](QNetworkReply* reply) { OnCreateAccountResponseReceived(reply); });
        return;
    }
    Finish();
}

void KylAuthWindow::Finish()
{
    sessionPending = false;
    ui->loginBox->clear();
    ui->pinBox->clear();
    close();
    if (ShellServices* shell = Shell())
        shell->ShowKylMainWindow();
}

void KylAuthWindow::OnCancellButtonClicked()
{
    reject();
}

QString KylAuthWindow::EscapeQuestion() const
{
    // A login and a password typed are no work to keep: Escape forgets
    // them, as every end of a sign-in does. A change on its way (a
    // registration's step, a password reset, the main account) is the
    // customer's: leaving it unanswered is asked first.
    for (const QString& change : {kRegistration, kResetPassword, kCreateAccount}) {
        if (requests.Waiting(change))
            return kChangeLeftUnseen;
    }
    // The session this sign-in began ends with it, and the offer's
    // acceptance on its way with the session.
    if (sessionPending && sessionRequests.Waiting(kAcceptAgreement))
        return kChangeLeftUnseen;
    return QString();
}

void KylAuthWindow::Ended()
{
    if (scanning)
        StopScan();
    // A reply to what this sign-in asked opens nothing now; a change that
    // has left may still be made, and the customer is told so (AskChange).
    requests.GiveUpAll();
    codeAsked = false;
    codeFor = SignIn();
    registrationStarted = false;
    tpinDialog->close();
    // The next customer finds neither this customer's login nor a password
    // to sign in with, and a sign-in given up before its cabinet opened
    // leaves no session behind.
    ui->loginBox->clear();
    ui->pinBox->clear();
    if (sessionPending) {
        sessionPending = false;
        walletui::EndSession();
    }
}

#include "moc_kylauthwindow.cpp"
