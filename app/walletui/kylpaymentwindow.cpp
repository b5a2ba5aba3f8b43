#include "kylpaymentwindow.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "commission.h"
#include "ikylcore.h"
#include "kylmainwindow.h"
#include "kylpaymentrules.h"
#include "kyltpindialog.h"
#include "operatordialogs.h"
#include "paymentfield.h"
#include "paymentfieldvalidator.h"
#include "shellservices.h"
#include "walletshell.h"
#include "windowfit.h"

namespace {

const QString kPayment = QStringLiteral("Payment");
const QString kPaymentOnItsWay = QStringLiteral("Платеж уже проводится, дождитесь ответа сервера");
const QString kFinishPayment = QStringLiteral("Сначала завершите текущий платеж или отмените его");
const QString kMemoSaving = QStringLiteral("CreateMemoRecord");
const QString kMemoRemoving = QStringLiteral("DeleteMemoRecord");

const QString kPaymentMayBeMade =
    QStringLiteral("Ответ сервера на платеж не получен: платеж может быть проведен, проверьте историю операций");
const QString kMemoOnItsWay = QStringLiteral("Шаблон уже сохраняется, дождитесь ответа сервера");
const QString kMemoMayBeSaved = QStringLiteral(
    "Ответ сервера на сохранение шаблона не получен: шаблон может быть сохранен, он появится в списке шаблонов "
    "при следующем входе в кошелек");
const QString kMemoMayBeRemoved = QStringLiteral(
    "Ответ сервера на удаление шаблона не получен: шаблон может быть удален, список шаблонов будет показан "
    "по данным сервера при следующем входе в кошелек");
const QString kMemoInPayment =
    QStringLiteral("Шаблон нельзя удалить, пока по нему проводится платеж, дождитесь ответа сервера");
const QString kMemoRemovalOnItsWay = QStringLiteral("Шаблон уже удаляется, дождитесь ответа сервера");
const QString kNotFromMemo = QStringLiteral("Платеж создан не из шаблона, удаление невозможно");

const QString kSendFailed = QStringLiteral("Ошибка при отправке платежа");
const QString kScanFailed =
    QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка, платеж не проведен");
const QString kCreateFailed = QStringLiteral("Ошибка при создании шаблона");
const QString kDeleteFailed = QStringLiteral("Ошибка при удалении шаблона");

QString BadField(const QString& caption)
{
    return QStringLiteral("Поле [%1] заполнено некорректно").arg(caption);
}

// The amount boxes' rule: the amount pattern, whose "." stands for any
// character, held to digits with one point or comma, and to what 32-bit
// kopecks can carry.
class AmountValidator : public PaymentFieldValidator
{
public:
    explicit AmountValidator(QObject* parent) : PaymentFieldValidator(CommissionCalculator::kAmountPattern, parent) {}

    State validate(QString& input, int& pos) const override
    {
        if (!KylPaymentRules::AmountCanStand(input))
            return Invalid;
        return PaymentFieldValidator::validate(input, pos);
    }
};

QPushButton* MakeButton(const char* name, const QString& text, const char* icon, int minimumWidth, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setIcon(QIcon(QLatin1String(icon)));
    button->setMinimumSize(minimumWidth, 31);
    return button;
}

} // namespace

const QString KylPaymentWindow::kMemoRemovalTitle = QStringLiteral("Удаление шаблона");
const QString KylPaymentWindow::kMemoRemovalQuestion = QStringLiteral("Удалить шаблон «%1»?");

KylPaymentWindow::KylPaymentWindow(QWidget* parent) : KylDialog(parent), ui(new Ui)
{
    BuildForm();

    tpinDialog = new KylTpinDialog(this);
    memoId = -1;

    connect(ui->toTemplatesButton, &QPushButton::clicked, this, &KylPaymentWindow::OnAddToTemplatesButtonClicked);
    connect(ui->fromTemplatesButton, &QPushButton::clicked, this,
            &KylPaymentWindow::OnRemoveFromTemplatesButtonClicked);
    connect(ui->clearFieldsButton, &QPushButton::clicked, this, &KylPaymentWindow::OnClearFieldsButtonClicked);
    connect(ui->applyPaymentButton, &QPushButton::clicked, this, &KylPaymentWindow::OnApplyPaymentButtonClicked);
    connect(ui->cancelPaymentButton, &QPushButton::clicked, this, &KylPaymentWindow::OnCancelButtonClicked);
    connect(ui->enteredAmountBox, &QLineEdit::textEdited, this, &KylPaymentWindow::OnEnteredAmountChanged);
    connect(ui->accountedAmountBox, &QLineEdit::textEdited, this, &KylPaymentWindow::OnAccountedAmountChanged);
    connect(tpinDialog, &KylTpinDialog::PinEntered, this, &KylPaymentWindow::OnTpinEntered);
    connect(tpinDialog, &KylTpinDialog::PinEnterRejected, this, &KylPaymentWindow::OnTpinRejected);
    const auto amountRefusal = [this](const QString& wouldBe) {
        return KylPaymentRules::AmountRefusal(wouldBe, service);
    };
    walletui::ExplainRefusals(ui->enteredAmountBox, ui->enteredAmountLabel->text(), amountRefusal);
    walletui::ExplainRefusals(ui->accountedAmountBox, ui->accountedAmountLabel->text(), amountRefusal);
    WindowFit::Fit(this, QSize(473, 404));
}

KylPaymentWindow::~KylPaymentWindow()
{
    delete ui;
}

void KylPaymentWindow::BuildForm()
{
    setObjectName(QStringLiteral("KylPaymentWindow"));
    resize(473, 404);
    setMaximumSize(1000, 1000);
    setWindowTitle(QStringLiteral("Form"));
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet));

    ui->verticalLayout_4 = new QVBoxLayout(this);
    ui->verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));

    ui->providerFieldsGroupBox = new QGroupBox(QStringLiteral("Реквизиты платежа"), this);
    ui->providerFieldsGroupBox->setObjectName(QStringLiteral("providerFieldsGroupBox"));
    auto* fieldsLayout = new QVBoxLayout(ui->providerFieldsGroupBox);
    fieldsLayout->setContentsMargins(0, 5, 0, 0);
    ui->verticalLayout_4->addWidget(ui->providerFieldsGroupBox);

    ui->amountsGroupBox = new QGroupBox(QStringLiteral("Сумма"), this);
    ui->amountsGroupBox->setObjectName(QStringLiteral("amountsGroupBox"));
    ui->gridLayout = new QGridLayout(ui->amountsGroupBox);
    ui->gridLayout->setObjectName(QStringLiteral("gridLayout"));
    ui->gridLayout->setContentsMargins(9, 15, 9, 9);
    ui->enteredAmountLabel = new QLabel(QStringLiteral("Внесенная сумма"), ui->amountsGroupBox);
    ui->enteredAmountLabel->setObjectName(QStringLiteral("enteredAmountLabel"));
    ui->accountedAmountLabel = new QLabel(QStringLiteral("К зачислению"), ui->amountsGroupBox);
    ui->accountedAmountLabel->setObjectName(QStringLiteral("accountedAmountLabel"));
    ui->enteredAmountBox = new QLineEdit(ui->amountsGroupBox);
    ui->enteredAmountBox->setObjectName(QStringLiteral("enteredAmountBox"));
    ui->accountedAmountBox = new QLineEdit(ui->amountsGroupBox);
    ui->accountedAmountBox->setObjectName(QStringLiteral("accountedAmountBox"));
    ui->taxLabel = new QLabel(KylPaymentRules::kBareTaxLabel, ui->amountsGroupBox);
    ui->taxLabel->setObjectName(QStringLiteral("taxLabel"));
    ui->gridLayout->addWidget(ui->enteredAmountLabel, 0, 0);
    ui->gridLayout->addWidget(ui->accountedAmountLabel, 0, 1);
    ui->gridLayout->addWidget(ui->enteredAmountBox, 1, 0);
    ui->gridLayout->addWidget(ui->accountedAmountBox, 1, 1);
    ui->gridLayout->addWidget(ui->taxLabel, 2, 0);
    ui->verticalLayout_4->addWidget(ui->amountsGroupBox);

    ui->taxesTableGroupBox = new QGroupBox(QStringLiteral("Информация о комиссии"), this);
    ui->taxesTableGroupBox->setObjectName(QStringLiteral("taxesTableGroupBox"));
    ui->verticalLayout_2 = new QVBoxLayout(ui->taxesTableGroupBox);
    ui->verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    ui->verticalLayout_2->setSizeConstraint(QLayout::SetMaximumSize);
    QMargins margins = ui->verticalLayout_2->contentsMargins();
    margins.setTop(15);
    ui->verticalLayout_2->setContentsMargins(margins);
    ui->taxesValuesLabel = new QLabel(ui->taxesTableGroupBox);
    ui->taxesValuesLabel->setObjectName(QStringLiteral("taxesValuesLabel"));
    ui->taxesValuesLabel->setTextFormat(Qt::RichText);
    ui->verticalLayout_2->addWidget(ui->taxesValuesLabel);
    ui->verticalLayout_4->addWidget(ui->taxesTableGroupBox);

    ui->paymentRangesLabel = new QLabel(this);
    ui->paymentRangesLabel->setObjectName(QStringLiteral("paymentRangesLabel"));
    ui->verticalLayout_4->addWidget(ui->paymentRangesLabel);

    ui->verticalLayout_3 = new QVBoxLayout;
    ui->verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    ui->passwordLabel = new QLabel(QStringLiteral("Пароль"), this);
    ui->passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    ui->passwordBox = new QLineEdit(this);
    ui->passwordBox->setObjectName(QStringLiteral("passwordBox"));
    ui->passwordBox->setEchoMode(QLineEdit::Password);
    ui->passwordBox->setMaximumWidth(200);
    ui->verticalLayout_3->addWidget(ui->passwordLabel);
    ui->verticalLayout_3->addWidget(ui->passwordBox);
    ui->verticalLayout_4->addLayout(ui->verticalLayout_3);

    ui->verticalLayout = new QVBoxLayout;
    ui->verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    ui->memoNameLabel = new QLabel(QStringLiteral("Имя шаблона (опционально)"), this);
    ui->memoNameLabel->setObjectName(QStringLiteral("memoNameLabel"));
    ui->memoCommentBox = new QLineEdit(this);
    ui->memoCommentBox->setObjectName(QStringLiteral("memoCommentBox"));
    ui->memoCommentBox->setMaximumWidth(200);
    walletui::RefuseUnsendableText(ui->memoCommentBox);
    ui->verticalLayout->addWidget(ui->memoNameLabel);
    ui->verticalLayout->addWidget(ui->memoCommentBox);
    ui->verticalLayout_4->addLayout(ui->verticalLayout);

    ui->horizontalLayout = new QHBoxLayout;
    ui->horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    ui->toTemplatesButton = MakeButton("toTemplatesButton", QString(), ":/icons/images/add.24x24.png", 31, this);
    ui->fromTemplatesButton =
        MakeButton("fromTemplatesButton", QString(), ":/icons/images/remove.24x24.png", 31, this);
    ui->clearFieldsButton =
        MakeButton("clearFieldsButton", QStringLiteral("Очистить"), ":/icons/images/refresh.24x24.png", 105, this);
    ui->applyPaymentButton =
        MakeButton("applyPaymentButton", QStringLiteral("Провести"), ":/icons/images/applyButton.24x24.png", 105, this);
    ui->cancelPaymentButton =
        MakeButton("cancelPaymentButton", QStringLiteral("Отмена"), ":/icons/images/cancelButton.24x24.png", 105, this);
    // Enter pays (after every check, with the password), never makes or
    // removes a template.
    for (QPushButton* button : {ui->toTemplatesButton, ui->fromTemplatesButton, ui->clearFieldsButton,
                                ui->cancelPaymentButton})
        button->setAutoDefault(false);
    ui->applyPaymentButton->setDefault(true);
    ui->horizontalLayout->addWidget(ui->toTemplatesButton);
    ui->horizontalLayout->addWidget(ui->fromTemplatesButton);
    ui->horizontalLayout->addWidget(ui->clearFieldsButton);
    ui->horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui->horizontalLayout->addWidget(ui->applyPaymentButton);
    ui->horizontalLayout->addWidget(ui->cancelPaymentButton);
    ui->verticalLayout_4->addLayout(ui->horizontalLayout);
}

qint64 KylPaymentWindow::OperatorCost(qint64 amount) const
{
    return KylPaymentRules::OperatorCost(service, amount);
}

QString KylPaymentWindow::PaymentOnItsWay() const
{
    if (requests.Waiting(kPayment))
        return kPaymentOnItsWay;
    if (scanning || paymentPending)
        return kFinishPayment;
    return QString();
}

bool KylPaymentWindow::SetService(Service newService)
{
    // Re-set for another choice, the window would give the payment up: its
    // success or its refusal would never be told.
    const QString onItsWay = PaymentOnItsWay();
    if (!onItsWay.isEmpty()) {
        walletui::Log(1, QStringLiteral("Payment window not prepared for another choice: a payment is on its way"));
        walletui::Notify(1, onItsWay);
        return false;
    }
    QLayout* fieldsLayout = ui->providerFieldsGroupBox->layout();
    for (PaymentField* field : fields) {
        fieldsLayout->removeWidget(field);
        delete field;
    }
    fields.clear();

    operatorPart = 0;
    enteredAmount = 0;
    accountedAmount = 0;
    AbandonPayment();
    memoId = -1;
    preparedSession = walletui::SessionGeneration();

    const bool loginSession = walletui::Session().authKind == 2;
    ui->passwordLabel->setVisible(loginSession);
    ui->passwordBox->setVisible(loginSession);

    ui->memoCommentBox->clear();
    ui->enteredAmountBox->clear();
    ui->accountedAmountBox->clear();
    walletui::ForgetRefusal(ui->enteredAmountBox);
    walletui::ForgetRefusal(ui->accountedAmountBox);
    ui->passwordBox->clear();
    ui->taxLabel->setText(KylPaymentRules::kBareTaxLabel);

    service = newService;

    const QStringList parts = service.PaymentFields.split(QLatin1Char('\r'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        auto* field = new PaymentField(part, this);
        field->SetEnabled(true);
        walletui::ExplainRefusals(field->Input(), field->FieldName(), &walletui::LineProblem);
        fields.append(field);
        fieldsLayout->addWidget(field);
    }
    // The keyboard in the first field, the fields in their order before the
    // amounts (they are made after the window's other boxes).
    QWidget* previous = nullptr;
    for (PaymentField* field : std::as_const(fields)) {
        if (previous)
            QWidget::setTabOrder(previous, field->Input());
        previous = field->Input();
    }
    if (previous)
        QWidget::setTabOrder(previous, ui->enteredAmountBox);
    if (!fields.isEmpty())
        fields.first()->FocusInput();
    else
        ui->enteredAmountBox->setFocus(Qt::OtherFocusReason);

    for (QLineEdit* box : {ui->enteredAmountBox, ui->accountedAmountBox}) {
        QValidator* old = const_cast<QValidator*>(box->validator());
        box->setValidator(new AmountValidator(box));
        delete old;
    }

    ui->paymentRangesLabel->setText(KylPaymentRules::LimitsText(service));
    ui->taxesValuesLabel->setText(KylPaymentRules::RulesText(service));
    return true;
}

void KylPaymentWindow::SetMemo(QString data, int id)
{
    if (data.isEmpty() || !PaymentOnItsWay().isEmpty())
        return;
    if (data.contains(QLatin1Char('\t'))) {
        const QStringList parts = data.split(QLatin1Char('\t'));
        if (parts.size() != fields.size())
            return;
        for (int i = 0; i < fields.size(); ++i) {
            const int prefixLength = int(fields.at(i)->Prefix().size());
            // The characters are taken off by count, as the value was made.
            fields.at(i)->SetText(prefixLength > 0 ? parts.at(i).mid(prefixLength) : parts.at(i));
        }
    } else {
        if (fields.isEmpty())
            return;
        fields.first()->SetText(data);
    }
    memoId = id;
    // The details are the template's: the amount is typed next.
    ui->enteredAmountBox->setFocus(Qt::OtherFocusReason);
}

QString KylPaymentWindow::BuildPaymentData() const
{
    QStringList values;
    for (const PaymentField* field : fields)
        values << field->Value();
    return KylPaymentRules::JoinPaymentData(values);
}

void KylPaymentWindow::SetPaymentPending(bool pending)
{
    paymentPending = pending;
    // What the confirmation (code, finger) sends is what was shown when
    // "Провести" was pressed: nothing of it can be edited meanwhile.
    // "Очистить" and "Отмена" stay: they give the payment up.
    ui->providerFieldsGroupBox->setEnabled(!pending);
    ui->amountsGroupBox->setEnabled(!pending);
    ui->passwordBox->setEnabled(!pending);
}

void KylPaymentWindow::ForgetPayment()
{
    SetPaymentPending(false);
    paymentService = 0;
    paymentAccepted = 0;
    paymentData.clear();
    paymentPin.clear();
    paymentTemplate.clear();
}

void KylPaymentWindow::OnEnteredAmountChanged(QString text)
{
    // The amount to credit follows from this one now.
    walletui::ForgetRefusal(ui->accountedAmountBox);
    if (!ui->enteredAmountBox->hasAcceptableInput())
        text.clear();  // not acceptable: the estimate refuses it
    const KylEstimate estimate = KylPaymentRules::Estimate(service, text);
    switch (estimate.outcome) {
    case KylEstimate::Refused:
    case KylEstimate::BelowMinimum:
        ui->accountedAmountBox->clear();
        ui->taxLabel->setText(estimate.taxText);
        return;
    case KylEstimate::CostTakesAll:
    case KylEstimate::NothingLeft:
        ui->accountedAmountBox->setText(estimate.accountedText);
        ui->taxLabel->setText(estimate.taxText);
        return;
    case KylEstimate::Credited:
        break;
    }
    operatorPart = estimate.operatorPart;
    accountedAmount = estimate.accounted;
    enteredAmount = estimate.entered;
    ui->accountedAmountBox->setText(estimate.accountedText);
    ui->taxLabel->setText(estimate.taxText);
}

void KylPaymentWindow::OnAccountedAmountChanged(QString text)
{
    Q_UNUSED(text);
    ui->enteredAmountBox->clear();
    walletui::ForgetRefusal(ui->enteredAmountBox);
}

void KylPaymentWindow::OnClearFieldsButtonClicked()
{
    // What was typed goes only when the customer says so; one Enter keeps
    // it. A payment being confirmed or on its way is given up with the
    // fields, so it asks too.
    if (DetailsTyped() || scanning || paymentPending) {
        const quint64 session = walletui::SessionGeneration();
        ShellServices* shell = Shell();
        if (!shell || !shell->Dialogs()->AskDefaultNo(PaymentField::kClearTitle, PaymentField::kClearQuestion))
            return;
        // The session ended while the question was open: its window was
        // emptied with it, and another customer's form is not his to clear.
        if (session != walletui::SessionGeneration())
            return;
    }
    ClearForm();
}

bool KylPaymentWindow::DetailsTyped() const
{
    return PaymentField::AnyTyped(fields, {ui->enteredAmountBox, ui->accountedAmountBox, ui->memoCommentBox});
}

void KylPaymentWindow::ClearForm()
{
    operatorPart = 0;
    accountedAmount = 0;
    enteredAmount = 0;
    AbandonPayment();
    ui->memoCommentBox->clear();
    ui->enteredAmountBox->clear();
    ui->accountedAmountBox->clear();
    walletui::ForgetRefusal(ui->enteredAmountBox);
    walletui::ForgetRefusal(ui->accountedAmountBox);
    ui->taxLabel->setText(KylPaymentRules::kBareTaxLabel);
    for (PaymentField* field : fields)
        field->Clear();
}

void KylPaymentWindow::StopScanning()
{
    if (scanning) {
        if (IKylCore* wallet = walletui::Wallet())
            wallet->StopScan();
        // The confirmation's finger prompts are the cabinet's box.
        ShellServices* shell = Shell();
        if (KylMainWindow* cabinet = shell ? shell->GetKylMainWindow() : nullptr)
            cabinet->ClosePrompt();
    }
    scanning = false;
}

void KylPaymentWindow::AbandonPayment()
{
    StopScanning();
    // Stopped when it has not left; one already sent may still be paid,
    // and the customer leaving it is told so (AskChange). Its reply, when it
    // comes, finds nobody waiting.
    requests.GiveUp(kPayment);
    // A confirmation left open would re-send a payment the customer walked
    // away from.
    if (tpinDialog)
        tpinDialog->close();
    ForgetPayment();
}

void KylPaymentWindow::OnCancelButtonClicked()
{
    reject();
}

void KylPaymentWindow::Ended()
{
    AbandonPayment();
    // A template saving that has left is told as one that may be saved.
    requests.GiveUpAll();
    operatorPart = 0;
    accountedAmount = 0;
    enteredAmount = 0;
}

void KylPaymentWindow::EndSession()
{
    // Nothing of the customer who leaves stays for the next one: the payment
    // in flight, the fields, the amounts, the password and the template.
    close();
    ClearForm();
    ui->passwordBox->clear();
    memoId = -1;
    // A removal on its way is given up only with its session: one that has
    // left may have been done, and the list the next sign-in brings is the
    // server's word.
    memoRequests.GiveUpAll();
}

void KylPaymentWindow::showEvent(QShowEvent* event)
{
    // As tall as the service's fields need; the cabinet places it over
    // itself (WindowFit::Present).
    adjustSize();
    KylDialog::showEvent(event);
}

QString KylPaymentWindow::EscapeQuestion() const
{
    // A payment or a template on its way: its answer would reach nobody.
    if (requests.Waiting(kPayment) || requests.Waiting(kMemoSaving))
        return kChangeLeftUnseen;
    // A payment being confirmed (its finger or its code awaited), or
    // anything typed: details, amounts, the password, a template's name.
    if (scanning || paymentPending || DetailsTyped() || !ui->passwordBox->text().isEmpty())
        return kTypedWorkLost;
    return QString();
}

void KylPaymentWindow::OnApplyPaymentButtonClicked()
{
    // A second press while the payment is on its way (its finger awaited
    // or its reply not yet in) sends nothing: the amounts were reset for
    // the next payment, and the customer is told why nothing happens.
    if (scanning || requests.Waiting(kPayment)) {
        walletui::Notify(1, kPaymentOnItsWay);
        return;
    }
    // What was typed for one customer's session is never sent under
    // another's: a window prepared in an ended session only closes.
    if (preparedSession != walletui::SessionGeneration()) {
        EndSession();
        return;
    }
    const AuthResponse& session = walletui::Session();
    QString refusal;
    for (const PaymentField* field : fields) {
        if (!field->IsValid()) {
            refusal = BadField(field->FieldName());
            break;
        }
    }
    // What is left in an amount box after a refused keystroke is not what
    // the customer meant: the refusal told beside it stands.
    QString standing = walletui::StandingRefusal(ui->enteredAmountBox);
    if (standing.isEmpty())
        standing = walletui::StandingRefusal(ui->accountedAmountBox);
    if (refusal.isEmpty()) {
        if (!standing.isEmpty())
            refusal = standing;
        else if (!ui->enteredAmountBox->hasAcceptableInput())
            refusal = BadField(QStringLiteral("Внесенная сумма"));
        else if (!ui->accountedAmountBox->hasAcceptableInput())
            refusal = BadField(QStringLiteral("К зачислению"));
        else if (service.RoundAmount != 0 && accountedAmount % 100 != 0)
            refusal = QStringLiteral("Поле [К зачислению] заполнено некорректно, "
                                     "для выбранного провайдера сумма должна быть целым числом");
        else if (accountedAmount < service.MinAmount)
            refusal = QStringLiteral("Сумма платежа меньше минимально допустимой");
        else if (accountedAmount > service.MaxAmount)
            refusal = QStringLiteral("Сумма платежа превышает максимально допустимую");
        else if (accountedAmount > enteredAmount)
            refusal = QStringLiteral("Сумма к зачислению превышает внесенную сумму");
        else if (accountedAmount == 0)
            refusal = QStringLiteral("Сумма к зачислению не может быть нулевой");
        else if (session.authKind == 2 && ui->passwordBox->text().isEmpty())
            refusal = QStringLiteral("Для проведения платежа необходимо указать пароль для доступа к кошельку");
        else if (service.ServiceID == KylPaymentRules::kFineService) {
            // The last field holds the fine in roubles.
            int fine = 0;
            const QString text = fields.isEmpty() ? QString() : fields.last()->Value();
            if (!KylPaymentRules::ParseRoubles(text, &fine) || fine != accountedAmount)
                refusal = QStringLiteral("Сумма к зачислению не равна сумме штрафа");
        }
    }
    if (!refusal.isEmpty()) {
        walletui::Notify(1, refusal);
        return;
    }

    const QString data = BuildPaymentData();
    IKylCore* wallet = walletui::Wallet();
    if (session.authKind == 1) {
        walletui::Notify(0, QStringLiteral("После соответствующего сообщения необходимо приложить палец к сканеру "
                                           "для получения финансового отпечатка"));
        walletui::SetScanRouting(false, true, false);
        scanning = wallet && wallet->StartIdentifySession();
        if (scanning) {
            scanAmounts = {operatorPart, accountedAmount, enteredAmount};
            SetPaymentPending(true);
            paymentService = service.ServiceID;
            paymentAccepted = enteredAmount;
            paymentData = data;
            paymentPin.clear();
            paymentTemplate.clear();
        } else {
            walletui::Notify(2, QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка"));
        }
    } else {
        const QString pin = ui->passwordBox->text();
        paymentService = service.ServiceID;
        paymentAccepted = enteredAmount;
        paymentData = data;
        if (wallet && SendPayment(pin, QString(), QByteArray())) {
            SetPaymentPending(true);
            paymentPin = pin;
            paymentTemplate.clear();
        } else {
            ForgetPayment();
            walletui::Notify(2, kSendFailed);
        }
    }
    // The amounts must be entered again before another apply.
    operatorPart = 0;
    accountedAmount = 0;
    enteredAmount = 0;
}

void KylPaymentWindow::OnIdentifyTemplateReceived(QByteArray financeTemplate)
{
    // A template after the confirmation was given up pays nothing.
    if (!scanning || !paymentPending)
        return;
    StopScanning();
    paymentTemplate = financeTemplate;
    SendPayment(QString(), QString(), financeTemplate);
}

bool KylPaymentWindow::SendPayment(const QString& pin, const QString& code, const QByteArray& templ)
{
    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    return wallet
           && requests.AskChange(
               kPayment, kPaymentMayBeMade,
               [&](QObject* receiver, const char* member) {
                   return wallet->Payment(session.login, session.sid, pin, code, templ, paymentService,
                                          paymentAccepted, paymentData, receiver, member);
               },
               // The reply is held against what this request carried.
               [this, sentService = paymentService, sentAccepted = paymentAccepted](QNetworkReply* reply) {
                   OnPaymentResponseReceived(reply, sentService, sentAccepted);
               });
}

void KylPaymentWindow::OnTpinEntered(QString code)
{
    // A code for a payment given up pays nothing.
    if (!paymentPending)
        return;
    // The same payment again, confirmed as before and by the code.
    SendPayment(paymentPin, code, paymentTemplate);
}

void KylPaymentWindow::OnTpinRejected()
{
    walletui::Notify(1, QStringLiteral("Платеж отменен"));
    ForgetPayment();
}

void KylPaymentWindow::ShowTpinDialog(int attempts)
{
    // The server asks for a code for a payment the customer has given up:
    // nothing is asked.
    if (!paymentPending)
        return;
    tpinDialog->setWindowTitle(QStringLiteral("Введите пароль операции из SMS"));
    tpinDialog->SetAttemptsCount(attempts);
    tpinDialog->ClearAndShow();
}

void KylPaymentWindow::PaymentMayBeMade()
{
    // Neither a failure nor a success: the customer checks the history, the
    // balance is asked for afresh, and nothing is sent again.
    paymentPin.clear();
    paymentTemplate.clear();
    walletui::Notify(2, kPaymentMayBeMade);
    emit PaymentOutcomeUnknown();
    close();
}

void KylPaymentWindow::OnPaymentResponseReceived(QNetworkReply* finished, int sentService, int sentAccepted)
{
    // "Платеж уже проводится" no longer holds: its answer is here.
    walletui::Withdraw(kPaymentOnItsWay);
    // The answer must name this payment back: its service and amount where
    // it names them, and an id the server has given in no earlier answer
    // (ReadChangeAnswer asks the wallet's store).
    KylChange::Sent sent;
    sent.service = sentService;
    sent.accepted = sentAccepted;
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, KylChange::Request::Payment, sent);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::NotSent:
        walletui::Notify(2, QStringLiteral("Ошибка при отправке платежа, нет связи с сервером"));
        close();
        return;
    case walletui::ChangeAnswer::Meaning::Unknown:
        PaymentMayBeMade();
        return;
    case walletui::ChangeAnswer::Meaning::Done:
    case walletui::ChangeAnswer::Meaning::Refused:
        break;
    }
    IKylCore* wallet = walletui::Wallet();
    const PaymentResponse response = wallet->ParsePaymentResponse(answer.text);
    if (answer.meaning == walletui::ChangeAnswer::Meaning::Done) {
        paymentPin.clear();
        paymentTemplate.clear();
        walletui::Notify(0, QStringLiteral("Платеж успешно принят"));
        emit PaymentAccepted();
        close();
        return;
    }
    // A refusal: nothing was paid.
    switch (answer.code) {
    case 701:
        // The payment ends here: the customer may type the password again.
        ForgetPayment();
        if (response.pincount < 0 || response.pincount > 3)
            walletui::Notify(0, QStringLiteral("Неверный пароль"));
        else
            walletui::Notify(0, QStringLiteral("Неверный пароль, количество оставшихся попыток: %1")
                                    .arg(response.pincount));
        return;
    case 714:
        ShowTpinDialog(response.pincount);
        return;
    case 730:
        emit SessionClosed();
        close();
        return;
    case 716:
        if (response.pincount != 0) {
            walletui::Notify(0, tr("%1").arg(wallet->GetErrorDescription(716)));
            ShowTpinDialog(response.pincount);
            return;
        }
        break;
    default:
        // Another of the codes that say nothing was paid: told by its text.
        break;
    }
    walletui::Notify(0, tr("%1").arg(wallet->GetErrorDescription(answer.code)));
    close();
}

void KylPaymentWindow::OnAddToTemplatesButtonClicked()
{
    // One template per press: a press while the last one is being saved
    // would make another on the server.
    if (requests.Waiting(kMemoSaving)) {
        walletui::Notify(1, kMemoOnItsWay);
        return;
    }
    for (const PaymentField* field : fields) {
        if (!field->IsValid()) {
            walletui::Notify(1, BadField(field->FieldName()));
            return;
        }
    }
    Memo memo;
    memo.provider = service.ServiceID;
    memo.paydata = BuildPaymentData();
    memo.comment = ui->memoCommentBox->text();
    if (memo.comment.isEmpty() && !fields.isEmpty())
        memo.comment = fields.first()->Value();

    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    if (!wallet
        || !requests.AskChange(
            kMemoSaving, kMemoMayBeSaved,
            [&](QObject* receiver, const char* member) {
                return wallet->CreateMemoRecord(session.login, session.sid, memo, receiver, member);
            },
            [this, memo](QNetworkReply* reply) { OnMemoCreated(reply, memo); }))
        walletui::Notify(2, kCreateFailed);
}

void KylPaymentWindow::OnMemoCreated(QNetworkReply* finished, Memo created)
{
    walletui::Withdraw(kMemoOnItsWay);
    // The answer must give a template id none of the session's templates has.
    KylChange::Sent sent;
    for (const Memo& memo : std::as_const(walletui::Session().memos))
        sent.takenIds.insert(memo.id);
    const walletui::ChangeAnswer answer =
        walletui::ReadChangeAnswer(finished, KylChange::Request::SaveTemplate, sent);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::NotSent:
        walletui::Notify(2, QStringLiteral("Ошибка при создании шаблона, нет связи с сервером"));
        return;
    case walletui::ChangeAnswer::Meaning::Unknown:
        walletui::Notify(2, kMemoMayBeSaved);
        return;
    case walletui::ChangeAnswer::Meaning::Refused:
        if (answer.code == 730) {
            emit SessionClosed();
            close();
            return;
        }
        walletui::Notify(2, kCreateFailed);
        return;
    case walletui::ChangeAnswer::Meaning::Done:
        break;
    }
    created.id = walletui::Wallet()->ParseCreateMemoResponse(answer.text);
    // The data already holds real tabs; a reference left in it is one too.
    created.paydata.replace(QStringLiteral("&#x09;"), QStringLiteral("\t"));
    walletui::Session().memos.append(created);
    walletui::Notify(0, QStringLiteral("Шаблон успешно создан"));
    emit NewMemoCreated();
}

QString KylPaymentWindow::MemoRemovalRefusal() const
{
    if (memoId == -1)
        return kNotFromMemo;
    if (memoRequests.Waiting(kMemoRemoving))
        return kMemoRemovalOnItsWay;
    // The payment on its way was made from this window's template: its
    // removal would end the window and the payment with it.
    if (paymentPending || scanning || requests.Waiting(kPayment))
        return kMemoInPayment;
    return QString();
}

QString KylPaymentWindow::MemoName(int id)
{
    // As its tile in the templates shows it: its name, or its details
    // when it has none.
    for (const Memo& memo : std::as_const(walletui::Session().memos)) {
        if (memo.id != id)
            continue;
        if (!memo.comment.trimmed().isEmpty())
            return memo.comment;
        QString details = memo.paydata;
        return details.replace(QLatin1Char('\t'), QLatin1Char(' ')).trimmed();
    }
    return QString();
}

void KylPaymentWindow::OnRemoveFromTemplatesButtonClicked()
{
    QString refusal = MemoRemovalRefusal();
    if (!refusal.isEmpty()) {
        walletui::Notify(refusal == kNotFromMemo ? 2 : 1, refusal);
        return;
    }
    const int id = memoId;
    const quint64 generation = walletui::SessionGeneration();
    const bool shown = isVisible();
    // The removal cannot be taken back: one key never does it.
    ShellServices* shell = Shell();
    const QString name = MemoName(id);
    if (!shell
        || !shell->Dialogs()->AskDefaultNo(kMemoRemovalTitle,
                                           kMemoRemovalQuestion.arg(name.isEmpty() ? service.Title : name)))
        return;
    // The question waited for the customer while replies came: the session
    // or the window may have ended, another template been put in, a
    // payment been started.
    if (generation != walletui::SessionGeneration() || (shown && !isVisible()) || memoId != id)
        return;
    refusal = MemoRemovalRefusal();
    if (!refusal.isEmpty()) {
        walletui::Notify(1, refusal);
        return;
    }
    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    // Asked apart from the window's other requests: closing the window does
    // not give it up, so its answer still updates the templates; only the
    // session's end does (EndSession).
    if (!wallet
        || !memoRequests.AskChange(
            kMemoRemoving, kMemoMayBeRemoved,
            [&](QObject* receiver, const char* member) {
                return wallet->DeleteMemoRecord(session.login, session.sid, id, receiver, member);
            },
            [this, id](QNetworkReply* reply) { OnMemoDeleted(reply, id); }))
        walletui::Notify(2, kDeleteFailed);
}

void KylPaymentWindow::OnMemoDeleted(QNetworkReply* finished, int id)
{
    walletui::Withdraw(kMemoRemovalOnItsWay);
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, KylChange::Request::RemoveTemplate);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::NotSent:
        walletui::Notify(2, QStringLiteral("Ошибка при удалении шаблона, нет связи с сервером"));
        return;
    case walletui::ChangeAnswer::Meaning::Unknown:
        walletui::Notify(2, kMemoMayBeRemoved);
        return;
    case walletui::ChangeAnswer::Meaning::Refused:
        if (answer.code == 730) {
            emit SessionClosed();
            close();
            return;
        }
        walletui::Notify(2, kDeleteFailed);
        return;
    case walletui::ChangeAnswer::Meaning::Done:
        break;
    }
    QList<Memo>& memos = walletui::Session().memos;
    for (int i = 0; i < memos.size(); ++i) {
        if (memos.at(i).id == id) {
            memos.removeAt(i);
            break;
        }
    }
    walletui::Notify(0, QStringLiteral("Шаблон успешно удален"));
    emit MemoDeleted();
    // The window closes when it still shows the removed template and no
    // payment of its is on its way (that one ends by its own answer).
    if (memoId != id)
        return;
    memoId = -1;
    if (!paymentPending && !scanning && !requests.Waiting(kPayment))
        close();
}

void KylPaymentWindow::OnScanFailed()
{
    // The confirmation ends with the scanner: nothing is on its way, the
    // customer is told why, and what was typed stays for another try.
    if (!scanning)
        return;
    StopScanning();
    ForgetPayment();
    operatorPart = scanAmounts.operatorPart;
    accountedAmount = scanAmounts.accounted;
    enteredAmount = scanAmounts.entered;
    walletui::Notify(2, kScanFailed);
}

#include "moc_kylpaymentwindow.cpp"
