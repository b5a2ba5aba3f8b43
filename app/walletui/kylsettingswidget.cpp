/*
 * Builds and runs the cabinet's settings page, which covers the SMS-confirmation flags, the
 * password change and the enrolment of a sign-in or financial fingerprint. Each apply button
 * checks its boxes and asks whether `requests` is already waiting under that change's key. It then
 * calls AskChange with two lambdas: one sends the request through IKylCore, and the other receives
 * the network reply. Every reply handler starts with ReadAnswer and touches the session or clears
 * boxes only when the change is done. A fingerprint change is a chain of calls: the button starts
 * an enrolment, OnEnrollTemplateReceived gets the template and sends it, and a financial template
 * may loop through KylTpinDialog for an SMS code, with `enrollActive` and `financeTemplate`
 * carrying the state between these calls.
 */
#include "kylsettingswidget.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ikylcore.h"
#include "kyltpindialog.h"
#include "walletshell.h"

using walletui::Notify;
using walletui::Session;
using walletui::Wallet;

// The MayBeChanged texts are handed to AskChange and ReadAnswer, which show them when a change was
// sent but its outcome is unknown. The OnItsWay texts are shown when a button is pressed while a
// change of its kind is still waiting.
const QString KylSettingsWidget::kSettingsMayBeChanged = QStringLiteral(
    "Ответ сервера на смену настроек не получен, настройки SMS-подтверждения могли быть изменены: "
    "действующие настройки будут показаны при следующем входе в кабинет");
const QString KylSettingsWidget::kPinMayBeChanged = QStringLiteral(
    "Ответ сервера на смену пароля не получен, пароль мог быть изменен: для следующего платежа или смены "
    "настроек укажите новый пароль, а если он не подойдет — прежний");
const QString KylSettingsWidget::kPinMayBeChangedSignIn = QStringLiteral(
    "Ответ сервера на смену пароля не получен, пароль мог быть изменен: войдите с новым паролем, "
    "а если он не подходит — со старым");
const QString KylSettingsWidget::kSettingsOnItsWay =
    QStringLiteral("Смена настроек уже выполняется, дождитесь ответа сервера");
const QString KylSettingsWidget::kPinOnItsWay = QStringLiteral("Смена пароля уже выполняется, дождитесь ответа сервера");
const QString KylSettingsWidget::kTemplateOnItsWay =
    QStringLiteral("Смена отпечатка уже выполняется, дождитесь ответа сервера");
const QString KylSettingsWidget::kTemplateMayBeChanged = QStringLiteral(
    "Ответ сервера на смену отпечатка не получен, отпечаток мог быть изменен: для входа приложите новый "
    "отпечаток, а если он не подходит — прежний");
const QString KylSettingsWidget::kFinanceTemplateMayBeChanged = QStringLiteral(
    "Ответ сервера на смену финансового отпечатка не получен, финансовый отпечаток мог быть изменен: "
    "для подтверждения платежа приложите новый отпечаток, а если он не подходит — прежний");

namespace {

const QString kFinishEnrolment = QStringLiteral("Завершите смену отпечатка пальца");
// Keys under which `requests` tracks each kind of change. Waiting and AskChange must be given the
// same key. The two fingerprint keys are checked together, so the template button is refused while
// either one is waiting.
const QString kChangeSettings = QStringLiteral("ChangeSettings");
const QString kChangePin = QStringLiteral("ChangePin");
const QString kChangeTemplate = QStringLiteral("ChangeFingerTemplate");
const QString kChangeFinanceTemplate = QStringLiteral("ChangeFingerFinanceTemplate");

} // namespace

KylSettingsWidget::KylSettingsWidget(QWidget* parent) : QWidget(parent), ui(new Ui)
{
    BuildForm();
    // BuildForm must run first: every Ui pointer is null until it creates the widgets.
    connect(ui->changeConfirmationButton, &QPushButton::clicked, this,
            &KylSettingsWidget::OnChangeConfirmationButtonClicked);
    connect(ui->changePassButton, &QPushButton::clicked, this, &KylSettingsWidget::OnChangePasswordButtonClicked);
    connect(ui->changeTemplateButton, &QPushButton::clicked, this, &KylSettingsWidget::OnChangeTemplateButtonClicked);
    // The sign-in fingerprint is the default kind. Both radio buttons have the same parent group
    // box, so Qt makes them exclusive.
    ui->authTemplateBox->setChecked(true);
    // The dialog is a child of this widget, so Qt deletes it. Its two signals are the only way an
    // SMS code reaches the financial-fingerprint change.
    tpinDialog = new KylTpinDialog(this);
    connect(tpinDialog, &KylTpinDialog::PinEntered, this, &KylSettingsWidget::OnTpinEntered);
    connect(tpinDialog, &KylTpinDialog::PinEnterRejected, this, &KylSettingsWidget::OnTpinRejected);
    ui->fingerprintImageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    enrollActive = false;
}

KylSettingsWidget::~KylSettingsWidget()
{
    // Only the pointer holder is deleted here; the widgets it points to are children of this
    // widget and are destroyed by Qt.
    delete ui;
}

// Stacks three group boxes vertically: SMS settings, password change and fingerprint change. Each
// box has its own vertical layout that ends in a right-aligned button, and every created widget is
// stored in its Ui field.
void KylSettingsWidget::BuildForm()
{
    setObjectName(QStringLiteral("KylSettingsWidget"));
    setWindowTitle(QStringLiteral("Form"));
    resize(572, 672);
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet));

    // Gives a widget the object name of its Ui field and returns the same pointer, so creation,
    // naming and assignment fit in one expression.
    auto named = [](auto* widget, const char* name) {
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    };
    // All password fields share masked echo, a minimum height of 20 and a maximum width of 200.
    auto passwordBox = [&](const char* name, QWidget* parent) {
        auto* box = named(new QLineEdit(parent), name);
        box->setEchoMode(QLineEdit::Password);
        box->setMinimumHeight(20);
        box->setMaximumWidth(200);
        return box;
    };
    auto applyButton = [&](const char* name, const QString& text, QWidget* parent) {
        auto* button = named(new QPushButton(text, parent), name);
        button->setFixedSize(85, 30);
        return button;
    };
    // Putting the stretch before the widget pushes the widget to the right edge. The new row
    // becomes owned by whichever layout it is added to.
    auto rightAligned = [](QWidget* widget) {
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(widget);
        return row;
    };

    auto* layout = new QVBoxLayout(this);

    ui->smsSettingsBox = named(new QGroupBox(QStringLiteral("SMS-подтверждение"), this), "smsSettingsBox");
    auto* sms = new QVBoxLayout(ui->smsSettingsBox);
    sms->setContentsMargins(9, 15, 9, 9);
    auto* flags = new QHBoxLayout;
    ui->confirmLoginBox = named(new QCheckBox(QStringLiteral("При входе в кабинет"), ui->smsSettingsBox), "confirmLoginBox");
    ui->confirmPaymentBox =
        named(new QCheckBox(QStringLiteral("При совершении операций"), ui->smsSettingsBox), "confirmPaymentBox");
    flags->addWidget(ui->confirmLoginBox);
    flags->addWidget(ui->confirmPaymentBox);
    flags->addStretch();
    sms->addLayout(flags);
    ui->pinLabel = named(new QLabel(QStringLiteral("Пароль"), ui->smsSettingsBox), "pinLabel");
    ui->pinBox = passwordBox("pinBox", ui->smsSettingsBox);
    sms->addWidget(ui->pinLabel);
    sms->addWidget(ui->pinBox);
    ui->changeConfirmationButton =
        applyButton("changeConfirmationButton", QStringLiteral("Применить"), ui->smsSettingsBox);
    sms->addLayout(rightAligned(ui->changeConfirmationButton));
    layout->addWidget(ui->smsSettingsBox);

    ui->changePassGroupBox = named(new QGroupBox(QStringLiteral("Смена пароля"), this), "changePassGroupBox");
    auto* password = new QVBoxLayout(ui->changePassGroupBox);
    password->setContentsMargins(9, 20, 9, 9);
    ui->oldPassLabel = named(new QLabel(QStringLiteral("Текущий пароль"), ui->changePassGroupBox), "oldPassLabel");
    ui->oldPassBox = passwordBox("oldPassBox", ui->changePassGroupBox);
    ui->newPassLabel =
        named(new QLabel(QStringLiteral("Новый пароль (только цифры)"), ui->changePassGroupBox), "newPassLabel");
    ui->newPassBox = passwordBox("newPassBox", ui->changePassGroupBox);
    ui->confirmNewPassLabel =
        named(new QLabel(QStringLiteral("Подтверждение пароля"), ui->changePassGroupBox), "confirmNewPassLabel");
    ui->confirmPasswordBox = passwordBox("confirmPasswordBox", ui->changePassGroupBox);
    // The casts give the braced list a single element type; a mix of QLabel* and QLineEdit* could
    // not be deduced.
    for (QWidget* widget : {static_cast<QWidget*>(ui->oldPassLabel), static_cast<QWidget*>(ui->oldPassBox),
                            static_cast<QWidget*>(ui->newPassLabel), static_cast<QWidget*>(ui->newPassBox),
                            static_cast<QWidget*>(ui->confirmNewPassLabel),
                            static_cast<QWidget*>(ui->confirmPasswordBox)})
        password->addWidget(widget);
    ui->changePassButton = applyButton("changePassButton", QStringLiteral("Применить"), ui->changePassGroupBox);
    password->addLayout(rightAligned(ui->changePassButton));
    layout->addWidget(ui->changePassGroupBox);

    ui->changeTemplateGroupBox =
        named(new QGroupBox(QStringLiteral("Смена отпечатков пальцев"), this), "changeTemplateGroupBox");
    auto* fingerprint = new QVBoxLayout(ui->changeTemplateGroupBox);
    fingerprint->setContentsMargins(9, 15, 9, 9);
    auto* kinds = new QHBoxLayout;
    ui->authTemplateBox =
        named(new QRadioButton(QStringLiteral("Отпечаток для авторизации"), ui->changeTemplateGroupBox),
              "authTemplateBox");
    ui->financeTemplateBox =
        named(new QRadioButton(QStringLiteral("Финансовый отпечаток"), ui->changeTemplateGroupBox),
              "financeTemplateBox");
    kinds->addWidget(ui->authTemplateBox);
    kinds->addWidget(ui->financeTemplateBox);
    kinds->addStretch();
    fingerprint->addLayout(kinds);
    ui->changeTplPinLabel = named(new QLabel(QStringLiteral("Пароль"), ui->changeTemplateGroupBox), "changeTplPinLabel");
    ui->changeTplPinBox = passwordBox("changeTplPinBox", ui->changeTemplateGroupBox);
    ui->fingerscanHintLabel = named(new QLabel(ui->changeTemplateGroupBox), "fingerscanHintLabel");
    ui->fingerprintImageLabel = named(new QLabel(ui->changeTemplateGroupBox), "fingerprintImageLabel");
    ui->fingerprintImageLabel->setMinimumSize(80, 120);
    ui->fingerprintImageLabel->setMaximumHeight(120);
    fingerprint->addWidget(ui->changeTplPinLabel);
    fingerprint->addWidget(ui->changeTplPinBox);
    fingerprint->addWidget(ui->fingerscanHintLabel);
    fingerprint->addWidget(ui->fingerprintImageLabel);
    ui->changeTemplateButton =
        applyButton("changeTemplateButton", QStringLiteral("Выполнить"), ui->changeTemplateGroupBox);
    fingerprint->addLayout(rightAligned(ui->changeTemplateButton));
    layout->addWidget(ui->changeTemplateGroupBox);
    // The trailing stretch keeps the boxes at the top when the window is taller than its content.
    layout->addStretch();
}

void KylSettingsWidget::ResetPage()
{
    // A settings change on its way keeps showing what it sent.
    if (!requests.Waiting(kChangeSettings)) {
        // The flags are reloaded from the session, so the boxes show the server's current values
        // whenever no settings change is waiting.
        const AuthResponse& session = Session();
        ui->confirmLoginBox->setChecked(session.useauthtpin);
        ui->confirmPaymentBox->setChecked(session.usefintpin);
        ui->pinBox->clear();
    }
    ui->oldPassBox->clear();
    ui->newPassBox->clear();
    ui->confirmPasswordBox->clear();
    ui->changeTplPinBox->clear();
    ui->fingerprintImageLabel->clear();
    ui->fingerscanHintLabel->clear();
    // The next enrolment counts down from kEnrollScans, which is 9.
    scansLeft = kEnrollScans;
    // The scanner is stopped only if an enrolment was running.
    EndEnrolment();
}

// Returns the previous flag, so hideEvent tells the customer only when an enrolment was actually
// cut short. A second call finds the flag false and does nothing.
bool KylSettingsWidget::EndEnrolment()
{
    const bool wasActive = enrollActive;
    enrollActive = false;
    if (wasActive)
        StopScan();
    return wasActive;
}

// The boxes are unlocked again by the settings reply callback, or by EndSession when the request
// is given up.
void KylSettingsWidget::SetSettingsPending(bool pending)
{
    // What the page shows is what the change sent until it is answered.
    for (QWidget* widget : {static_cast<QWidget*>(ui->confirmLoginBox), static_cast<QWidget*>(ui->confirmPaymentBox),
                            static_cast<QWidget*>(ui->pinBox), static_cast<QWidget*>(ui->changeConfirmationButton)})
        widget->setEnabled(!pending);
}

void KylSettingsWidget::EndSession()
{
    EndEnrolment();
    // A change that has left is given up with its session: its answer will
    // reach nobody, so the customer is told now that it may have been made
    // (AskChange).
    requests.GiveUpAll();
    // The request is given up above, so its reply callback never runs and cannot unlock the boxes;
    // the unlock is done here instead.
    SetSettingsPending(false);
    // Closing the dialog and then clearing the template means a code entered late finds
    // `financeTemplate` empty and sends nothing.
    tpinDialog->close();
    financeTemplate.clear();
    for (QLineEdit* box : {ui->pinBox, ui->oldPassBox, ui->newPassBox, ui->confirmPasswordBox, ui->changeTplPinBox})
        box->clear();
    ui->fingerprintImageLabel->clear();
    ui->fingerscanHintLabel->clear();
}

void KylSettingsWidget::SetHint(const QString& text)
{
    // A field width of 0 adds no padding, so "X" becomes "<b>X</b>".
    ui->fingerscanHintLabel->setText(tr("<b>%1</b>").arg(text, 0, QLatin1Char(' ')));
}

void KylSettingsWidget::SetFingerprintImage(const QPixmap& frame)
{
    // The frame is stretched to exactly 80 x 120, ignoring its aspect ratio, which matches the
    // label's minimum size and maximum height.
    ui->fingerprintImageLabel->setPixmap(frame.scaled(80, 120, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

void KylSettingsWidget::DecrementScansLeft()
{
    --scansLeft;
    // Appends to whatever hint is showing: after SetHint, going from 9 to 8 adds one bold suffix
    // ending in 8. Further calls without a new SetHint keep adding suffixes.
    ui->fingerscanHintLabel->setText(ui->fingerscanHintLabel->text()
                                     + tr("<b>. Осталось сканирований: %1</b>").arg(scansLeft, 0, 10, QLatin1Char(' ')));
}

void KylSettingsWidget::StopScan()
{
    // Without a wallet there is no scanner to stop, and the call does nothing.
    if (IKylCore* wallet = Wallet())
        wallet->StopScan();
}

bool KylSettingsWidget::FingerprintChangeOnItsWay() const
{
    return requests.Waiting(kChangeTemplate) || requests.Waiting(kChangeFinanceTemplate);
}

// Only reads the waiting state and tells the customer; it never gives up or resends the earlier
// change.
bool KylSettingsWidget::ChangeOnItsWay(const QString& kind, const QString& word)
{
    if (!requests.Waiting(kind))
        return false;
    Notify(1, word);
    return true;
}

void KylSettingsWidget::OnChangeConfirmationButtonClicked()
{
    // The checks run in order: a waiting change first, then a running enrolment, then an empty
    // password. The first one that fails is the only one the customer is told.
    if (ChangeOnItsWay(kChangeSettings, kSettingsOnItsWay))
        return;
    if (enrollActive) {
        Notify(1, kFinishEnrolment);
        return;
    }
    if (ui->pinBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Введите пароль для смены настроек"));
        return;
    }
    // The sender lambda captures these locals by reference. The reply lambda copies the two flags,
    // so it records what was sent.
    const AuthResponse& session = Session();
    IKylCore* wallet = Wallet();
    const QString pin = ui->pinBox->text();
    const bool authCode = ui->confirmLoginBox->isChecked();
    const bool paymentCode = ui->confirmPaymentBox->isChecked();
    // The boxes are locked only when AskChange accepts the request. With no wallet or a refused
    // send, nothing is pending and the boxes stay usable.
    if (!wallet
        || !requests.AskChange(
            kChangeSettings, kSettingsMayBeChanged,
            [&](QObject* receiver, const char* member) {
                return wallet->ChangeSettings(session.login, session.sid, pin, authCode, paymentCode, receiver,
                                              member);
            },
            // The reply stores what this request sent, not what the boxes
            // hold when it comes.
            [this, authCode, paymentCode](QNetworkReply* reply) {
                // The boxes are unlocked before the answer is handled, so they are usable again
                // whatever the answer says.
                SetSettingsPending(false);
                OnChangeSettingsResponseReceived(reply, authCode, paymentCode);
            }))
        Notify(2, QStringLiteral("Ошибка при отправке запроса на смену настроек"));
    else
        SetSettingsPending(true);
}

void KylSettingsWidget::OnChangePasswordButtonClicked()
{
    // A second change while the first is on its way would carry the
    // password the first may already have replaced.
    if (ChangeOnItsWay(kChangePin, kPinOnItsWay))
        return;
    if (enrollActive) {
        Notify(1, kFinishEnrolment);
        return;
    }
    if (ui->oldPassBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Не указан текущий пароль"));
        return;
    }
    if (ui->newPassBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Не указан новый пароль"));
        return;
    }
    if (ui->confirmPasswordBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Повторите новый пароль"));
        return;
    }
    // All three fields are checked for emptiness first, so this comparison sees two non-empty
    // texts; for example, "1234" and "1243" are refused here.
    if (ui->newPassBox->text() != ui->confirmPasswordBox->text()) {
        Notify(1, QStringLiteral("Введенные пароли не совпадают"));
        return;
    }
    const AuthResponse& session = Session();
    IKylCore* wallet = Wallet();
    const QString oldPin = ui->oldPassBox->text();
    const QString pin = ui->newPassBox->text();
    if (!wallet
        || !requests.AskChange(
            kChangePin, kPinMayBeChangedSignIn,
            [&](QObject* receiver, const char* member) {
                return wallet->ChangePin(session.login, session.sid, oldPin, pin, receiver, member);
            },
            [this](QNetworkReply* reply) { OnChangePasswordResponseReceived(reply); }))
        Notify(2, QStringLiteral("Ошибка при смене пароля"));
}

void KylSettingsWidget::OnChangeTemplateButtonClicked()
{
    // Both fingerprint kinds are checked, whichever radio button is selected, because either
    // kind's change uses the scanner and the shared template state.
    if (FingerprintChangeOnItsWay()) {
        Notify(1, kTemplateOnItsWay);
        return;
    }
    if (enrollActive) {
        Notify(1, QStringLiteral("Завершите текущую смену отпечатка"));
        return;
    }
    if (ui->changeTplPinBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Для смены отпечатка необходимо ввести пароль"));
        return;
    }
    // The scan limit is set before the session starts, so the scanner and the hint's countdown
    // both begin at kEnrollScans.
    IKylCore* wallet = Wallet();
    if (wallet)
        wallet->SetMaxModels(kEnrollScans);
    scansLeft = kEnrollScans;
    walletui::SetScanRouting(false, false, true);
    // This is true only when a wallet exists and the enrolment started. Otherwise the other
    // buttons stay usable and the customer is told that the scanner failed.
    enrollActive = wallet && wallet->StartEnrollSession();
    if (!enrollActive)
        Notify(2, QStringLiteral("Ошибка при запуске идентификации, проверьте сканер отпечатков"));
}

void KylSettingsWidget::OnEnrollTemplateReceived(QByteArray fingerTemplate)
{
    // The scanner is stopped and the flag cleared before anything is sent, so the password and SMS
    // buttons are no longer refused for a running enrolment.
    StopScan();
    enrollActive = false;
    ui->fingerscanHintLabel->setText(QStringLiteral("<b>Сканирование завершено</b>"));
    const AuthResponse& session = Session();
    IKylCore* wallet = Wallet();
    bool sent = false;
    // The password is read now, when the template arrives, not when the scan started. The kind is
    // also taken from the radio buttons at this moment.
    const QString pin = ui->changeTplPinBox->text();
    if (wallet && ui->authTemplateBox->isChecked()) {
        sent = requests.AskChange(
            kChangeTemplate, kTemplateMayBeChanged,
            [&](QObject* receiver, const char* member) {
                return wallet->ChangeFingerTemplate(session.login, session.sid, pin, fingerTemplate, receiver,
                                                    member);
            },
            [this](QNetworkReply* reply) { OnChangeTemplateResponseReceived(reply); });
    } else if (wallet && ui->financeTemplateBox->isChecked()) {
        // The template is kept in a member because it may need to be sent a second time with an
        // SMS code through OnTpinEntered.
        financeTemplate = fingerTemplate;
        // The first send carries an empty code; a reply asking for a code opens the dialog through
        // AskForCode.
        sent = SendFinanceTemplate(QString());
        // Clearing the template when the send fails makes any later code from the dialog a no-op.
        if (!sent)
            financeTemplate.clear();
    }
    if (!sent)
        Notify(2, QStringLiteral("Ошибка при смене отпечатка"));
}

void KylSettingsWidget::OnTpinEntered(QString code)
{
    // A code after the change was given up goes nowhere.
    if (financeTemplate.isEmpty())
        return;
    SendFinanceTemplate(code);
}

// Used for both the first send, with no code, and the resend with a code. Both go under the same
// key and read the template from `financeTemplate`. Returns false without a wallet or when
// AskChange does not take the request.
bool KylSettingsWidget::SendFinanceTemplate(const QString& code)
{
    const AuthResponse& session = Session();
    IKylCore* wallet = Wallet();
    // The password is re-read from the box on each send, so a resend uses whatever the box holds
    // when the code is entered.
    const QString pin = ui->changeTplPinBox->text();
    return wallet
           && requests.AskChange(
               kChangeFinanceTemplate, kFinanceTemplateMayBeChanged,
               [&](QObject* receiver, const char* member) {
                   return wallet->ChangeFingerFinanceTemplate(session.login, session.sid, pin, code, financeTemplate,
                                                              receiver, member);
               },
               [this](QNetworkReply* reply) { OnChangeFinanceTemplateResponseReceived(reply); });
}

// Dropping the template and password ends the financial change; nothing is sent again until the
// customer scans anew.
void KylSettingsWidget::OnTpinRejected()
{
    financeTemplate.clear();
    Notify(1, QStringLiteral("Смена финансового отпечатка отменена"));
    ui->changeTplPinBox->clear();
}

void KylSettingsWidget::hideEvent(QHideEvent* event)
{
    // The base handler runs first, so the widget is already hidden when the enrolment is ended.
    QWidget::hideEvent(event);
    // Stopped before it is told: a finger put down while the message is
    // shown changes nothing.
    if (EndEnrolment())
        Notify(1, QStringLiteral("Смена отпечатка отменена"));
}

// The customer's answer comes back through the PinEntered or PinEnterRejected signal connected in
// the constructor.
void KylSettingsWidget::AskForCode(int attempts)
{
    tpinDialog->setWindowTitle(QStringLiteral("Введите динамический пароль"));
    tpinDialog->SetAttemptsCount(attempts);
    tpinDialog->ClearAndShow();
}

namespace {

// A field width of 0 in base 10 prints the count as is, so 3 becomes "...: 3".
QString AttemptsText(int attempts)
{
    return KylSettingsWidget::tr("Неверный пароль, количество оставшихся попыток: %1")
        .arg(attempts, 0, 10, QLatin1Char(' '));
}

QString LockText(const QString& date)
{
    return KylSettingsWidget::tr("Кабинет заблокирован до даты: %1").arg(date, 0, QLatin1Char(' '));
}

} // namespace

// The start every reply of the page shares: true for a done answer (the
// reply's text in `text`); a refusal is told here (TellRefusal) and a change
// the answer does not settle as one that may have been made.
bool KylSettingsWidget::ReadAnswer(QObject* finished, KylChange::Request request, const QString& noConnection,
                                   const QString& mayBeMade, const RefusalWords& words, QString* text)
{
    // ReadChangeAnswer is told the request kind, so it can judge the reply for that kind of
    // change.
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, request);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::Done:
        *text = answer.text;
        return true;
    case walletui::ChangeAnswer::Meaning::NotSent:
        Notify(2, noConnection);
        return false;
    case walletui::ChangeAnswer::Meaning::Unknown:
        Notify(2, mayBeMade);
        return false;
    case walletui::ChangeAnswer::Meaning::Refused:
        break;
    }
    // Nothing was changed: the code says why.
    PinStateResponse state;
    // For a password refusal only `error` is filled, which is why its refusal words use the code
    // alone.
    state.error = answer.code;
    // For the other kinds the parsed response replaces the whole state, so the attempts count and
    // lock date come from the reply body.
    if (request != KylChange::Request::Password) {
        IKylCore* wallet = Wallet();
        state = request == KylChange::Request::Settings      ? wallet->ParseChangeSettingsResponse(answer.text)
                : request == KylChange::Request::Fingerprint ? wallet->ParseChangeTemplateResponse(answer.text)
                                                             : wallet->ParseChangeFinanceTemplateResponse(answer.text);
    }
    // The caller's words decide what the customer is told; ReadAnswer itself shows nothing for a
    // refusal.
    words(state);
    return false;
}

void KylSettingsWidget::OnChangeSettingsResponseReceived(QNetworkReply* finished, bool authCode, bool paymentCode)
{
    QString text;
    if (!ReadAnswer(finished, KylChange::Request::Settings,
                    QStringLiteral("Ошибка при смене настроек, нет связи с сервером"), kSettingsMayBeChanged,
                    [this](const PinStateResponse& reply) {
                        switch (reply.error) {
                        // Each refusal code tells the customer something different: 700 shows the
                        // lock date, 716 the attempts left, and any other code goes to
                        // TellRefusal.
                        case 700:
                            Notify(2, LockText(reply.lockdate));
                            break;
                        case 716:
                            // The request carries no SMS code and the page's code dialog
                            // belongs to the financial fingerprint: the attempts are told,
                            // nothing is asked.
                            Notify(2, AttemptsText(reply.pincount));
                            break;
                        default:
                            TellRefusal(reply);
                            break;
                        }
                    },
                    &text))
        return;
    Notify(0, QStringLiteral("Настройки успешно изменены"));
    // The session is changed through a reference, so the next ResetPage shows the flags this
    // request sent.
    AuthResponse& session = Session();
    session.useauthtpin = authCode;
    session.usefintpin = paymentCode;
    ui->pinBox->clear();
}

// Shared by every reply except the password one: 701 shows `pincount`, 730 emits SessionClosed,
// and any other code shows its description.
void KylSettingsWidget::TellRefusal(const PinStateResponse& reply)
{
    switch (reply.error) {
    case 701:
        Notify(0, AttemptsText(reply.pincount));
        break;
    case 730:
        emit SessionClosed();
        break;
    default:
        // Another of the codes that say nothing was changed.
        Notify(0, walletui::ErrorDescription(reply.error));
        break;
    }
}

void KylSettingsWidget::OnChangePasswordResponseReceived(QNetworkReply* finished)
{
    QString text;
    if (!ReadAnswer(finished, KylChange::Request::Password,
                    QStringLiteral("Ошибка при смене пароля, нет связи с сервером"), kPinMayBeChanged,
                    [this](const PinStateResponse& reply) {
                        switch (reply.error) {
                        // Code 701 gets a plain message here because a password refusal carries no
                        // parsed attempts count.
                        case 701:
                            Notify(0, QStringLiteral("Неверный пароль"));
                            break;
                        case 730:
                            emit SessionClosed();
                            break;
                        default:
                            // Another of the codes that say nothing was changed.
                            Notify(0, walletui::ErrorDescription(reply.error));
                            break;
                        }
                    },
                    &text))
        return;
    // The three boxes are cleared only on success. On any other answer they keep their text, so
    // the customer can correct it.
    Notify(0, QStringLiteral("Пароль успешно изменен"));
    ui->oldPassBox->clear();
    ui->newPassBox->clear();
    ui->confirmPasswordBox->clear();
}

void KylSettingsWidget::OnChangeTemplateResponseReceived(QNetworkReply* finished)
{
    // The hint and frame are cleared before the answer is read, so they are gone whatever the
    // outcome.
    ui->fingerscanHintLabel->clear();
    ui->fingerprintImageLabel->clear();
    QString text;
    if (!ReadAnswer(finished, KylChange::Request::Fingerprint,
                    QStringLiteral("Ошибка при смене отпечатка, нет связи с сервером"), kTemplateMayBeChanged,
                    [this](const PinStateResponse& reply) {
                        switch (reply.error) {
                        case 700:
                            Notify(2, LockText(reply.lockdate));
                            // Code 700 also stops the scanner; the other refusal codes leave it
                            // alone.
                            StopScan();
                            break;
                        case 716:
                            // No SMS code belongs to this change: the attempts are told only.
                            Notify(2, AttemptsText(reply.pincount));
                            break;
                        default:
                            TellRefusal(reply);
                            break;
                        }
                    },
                    &text))
        return;
    Notify(0, QStringLiteral("Отпечаток успешно изменен"));
    // The scanner is stopped on success as well, and the password box is cleared.
    StopScan();
    ui->changeTplPinBox->clear();
}

void KylSettingsWidget::OnChangeFinanceTemplateResponseReceived(QNetworkReply* finished)
{
    ui->fingerscanHintLabel->clear();
    ui->fingerprintImageLabel->clear();
    QString text;
    if (!ReadAnswer(finished, KylChange::Request::FinanceFingerprint,
                    QStringLiteral("Ошибка при смене финансового отпечатка, нет связи с сервером"),
                    kFinanceTemplateMayBeChanged,
                    [this](const PinStateResponse& reply) {
                        switch (reply.error) {
                        case 700:
                            Notify(2, LockText(reply.lockdate));
                            break;
                        // Both 714 and 716 open the code dialog with `pincount`. The template
                        // stays in `financeTemplate`, so the entered code goes back through
                        // OnTpinEntered and SendFinanceTemplate.
                        case 714:
                            Notify(0, QStringLiteral("Пароль подтверждения операции отправлен вам в SMS"));
                            AskForCode(reply.pincount);
                            break;
                        case 716:
                            Notify(2, AttemptsText(reply.pincount));
                            AskForCode(reply.pincount);
                            break;
                        // These two codes go to TellRefusal without stopping the scanner, unlike
                        // the default case.
                        case 701:
                        case 730:
                            TellRefusal(reply);
                            break;
                        default:
                            // A refusal of its own ends the fingerprint scan.
                            TellRefusal(reply);
                            StopScan();
                            break;
                        }
                    },
                    &text))
        return;
    // Success stops the scanner and clears the password box, the same as the sign-in template
    // reply.
    Notify(0, QStringLiteral("Финансовый отпечаток успешно изменен"));
    StopScan();
    ui->changeTplPinBox->clear();
}

#include "moc_kylsettingswidget.cpp"
