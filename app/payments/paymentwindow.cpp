/*
 * A modal dialog that takes one payment for one provider and hands it to the request queue.
 * SetProvider builds or reuses the detail fields and reads the provider's rates, and each edit of
 * the entered amount computes the commission into enteredAmount, accountedAmount and operatorCost;
 * Amounts() and the later checks read those values. Pressing "Провести" runs a chain of checks and
 * questions, then either registers at once or sends a details check to the server, whose reply is
 * matched to its ticket through pendingCheck before anything is registered. ValidateAndRegister
 * runs the same chain without questions for imports. While the queue waits for a held database
 * file, storeWaiting keeps the window open and its controls locked.
 */
#include "paymentwindow.h"

#include <QCloseEvent>
#include <QDomDocument>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "buttonstyle.h"
#include "clock.h"
#include "common/replylimits.h"
#include "common/requestroads.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "common/paymentdata.h"
#include "paymentfield.h"
#include "paymentfieldvalidator.h"
#include "requestsmanager.h"
#include "serverrequest.h"
#include "shellservices.h"
#include "unconfirmedpayments.h"
#include "windowfit.h"

using shell::Log;

// Texts told to the operator. StoreRefusal uses kStoreHeld after a failed registration in which
// the queue reported the file as held. ShowStoreWait uses kStoreWait while the queue waits; both
// fill %1 with whole seconds, storeWaitMs / 1000. The rates texts come back through RatesRefusal,
// kDuplicatesUnread is returned when the duplicate check could not read, and SendCheck shows
// kCriticalError.
const QString PaymentWindow::kStoreFailed =
    QStringLiteral("Платеж не сохранен: ошибка при записи в базу данных. Повторите попытку или обратитесь в "
                   "службу технической поддержки");
const QString PaymentWindow::kStoreHeld =
    QStringLiteral("Платеж не сохранен: файл базы данных занят другой программой, и он не освободился за %1 с. "
                   "Деньги за этот платеж не принимайте; повторите платеж, когда другая программа закончит работу "
                   "с базой данных");
const QString PaymentWindow::kStoreWait =
    QStringLiteral("Файл базы данных занят другой программой: платеж будет сохранен, как только файл освободится "
                   "(ожидание не дольше %1 с)...");
const QString PaymentWindow::kRatesHeld =
    QStringLiteral("Комиссия провайдера не прочитана: файл базы данных занят другой программой. Повторите через "
                   "несколько секунд");
const QString PaymentWindow::kRatesFailed =
    QStringLiteral("Комиссия провайдера не прочитана из базы данных. Повторите попытку или обратитесь в службу "
                   "технической поддержки");
const QString PaymentWindow::kDuplicatesUnread =
    QStringLiteral("Платеж не проведен: не удалось проверить повторы платежей, файл базы данных занят другой "
                   "программой или не читается. Повторите через несколько секунд");
const QString PaymentWindow::kCriticalError =
    QStringLiteral("При создании платежа произошла критическая ошибка, рекомендуется перезапустить программу");
const QString PaymentWindow::kEscapeTitle = QStringLiteral("Закрытие окна");
const QString PaymentWindow::kTypedWorkLost = QStringLiteral("Введенные данные будут потеряны. Закрыть окно?");

namespace {

// The dialog's style sheet, set in BuildForm, so it cascades to every child widget. The two macros
// splice more button rules in at the places they stand, between the plain string pieces.
const QString kStyle = QStringLiteral(
    "QLabel { color: #1b1b1b; } "
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; } "
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; padding: 0 8px; background: white; "
    "selection-background-color: darkgray; } "
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); } "
    KESTRUM_DISABLED_BUTTON_STYLE
    "QPushButton:pressed { background: #696969; } QPushButton:default { border-color: navy; } "
    KESTRUM_FOCUS_BUTTON_STYLE);

// HandleCheckReply shows kCheckFailed when the server's reply is empty or cannot be parsed. It
// shows kDetailsRefused when the server refuses the details and gives no comment of its own.
const QString kCheckFailed =
    QStringLiteral("Ошибка при проверке реквизитов платежа, повторите попытку позже или обратитесь в поддержку");
const QString kDetailsRefused =
    QStringLiteral("Введены некорректные реквизиты платежа, проверьте введенные данные и повторите попытку");

// Null when the shell is not there, so every caller tests the result before using it.
ITavCore* Core()
{
    return Shell() ? Shell()->Core() : nullptr;
}

// Converts kopecks to whole rubles and truncates toward zero: 12345 gives "123" and 99 gives "0".
// No rounding and no fractional part appear in the ranges line.
QString Whole(double kopecks)
{
    return QString::number(qint64(kopecks / 100.0));
}

} // namespace

// Carries the ticket of one check, so the reply can be judged against the details and amounts that
// were sent. Parenting to the window ties the receiver's lifetime to it.
PaymentCheckReceiver::PaymentCheckReceiver(PaymentWindow* window, const PaymentCheckTicket& ticket)
    : QObject(window), window(window), ticket(ticket)
{
}

// One receiver serves one reply. When the window is there it takes the reply and handles its
// deletion. Otherwise the reply is deleted here. Either way the receiver deletes itself
// afterwards.
void PaymentCheckReceiver::OnPaymentDataChecked()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (window)
        window->HandleCheckReply(reply, ticket);
    else if (reply)
        reply->deleteLater();
    deleteLater();
}

// Builds the form, then fills it for the given provider, and sizes it to at least 450×390 within
// the screen.
PaymentWindow::PaymentWindow(const Provider& provider, QWidget* parent) : QDialog(parent)
{
    BuildForm();
    SetProvider(provider);
    WindowFit::Fit(this, QSize(450, 390));
}

// No fields and no rates exist until SetProvider is called. ratesRead keeps whatever value it was
// initialised with.
PaymentWindow::PaymentWindow(QWidget* parent) : QDialog(parent)
{
    BuildForm();
    WindowFit::Fit(this, QSize(450, 390));
}

PaymentWindow::~PaymentWindow() = default;

// Creates every widget once. connectSlotsByName at the end wires the on_<objectName>_clicked
// slots, so the button object names must stay equal to the slot names.
void PaymentWindow::BuildForm()
{
    setObjectName(QStringLiteral("PaymentWindow"));
    setModal(true);
    resize(450, 390);
    setMinimumWidth(450);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setStyleSheet(kStyle);

    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    providerMessageLabel = new QLabel(this);
    providerMessageLabel->setObjectName(QStringLiteral("_providerMessageLabel"));
    providerMessageLabel->setWordWrap(true);
    providerMessageLabel->setMaximumWidth(450);
    // The message comes from the server: shown as text, never as markup.
    providerMessageLabel->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(providerMessageLabel);

    providerFieldsGroupBox = new QGroupBox(QStringLiteral("Реквизиты платежа"), this);
    providerFieldsGroupBox->setObjectName(QStringLiteral("providerFieldsGroupBox"));
    // SetProvider puts the PaymentField widgets into this layout, one per definition line.
    fieldsLayout = new QVBoxLayout(providerFieldsGroupBox);
    fieldsLayout->setContentsMargins(0, 5, 0, 0);
    verticalLayout->addWidget(providerFieldsGroupBox);

    auto* amountsGroupBox = new QGroupBox(QStringLiteral("Сумма"), this);
    amountsGroupBox->setObjectName(QStringLiteral("amountsGroupBox"));
    auto* gridLayout = new QGridLayout(amountsGroupBox);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(9, 15, 9, 9);
    auto* enteredAmountLabel = new QLabel(QStringLiteral("Внесенная сумма"), amountsGroupBox);
    enteredAmountLabel->setObjectName(QStringLiteral("enteredAmountLabel"));
    auto* accountedAmountLabel = new QLabel(QStringLiteral("К зачислению"), amountsGroupBox);
    accountedAmountLabel->setObjectName(QStringLiteral("accountedAmountLabel"));
    enteredAmountBox = new QLineEdit(amountsGroupBox);
    enteredAmountBox->setObjectName(QStringLiteral("enteredAmountBox"));
    accountedAmountBox = new QLineEdit(amountsGroupBox);
    accountedAmountBox->setObjectName(QStringLiteral("accountedAmountBox"));
    // Starts as the bare tax label; OnEnteredAmountChanged replaces it whenever a commission is
    // computed, and returns to this bare label when one is not.
    taxLabel = new QLabel(CommissionCalculator::kBareTaxLabel, amountsGroupBox);
    taxLabel->setObjectName(QStringLiteral("taxLabel"));
    gridLayout->addWidget(enteredAmountLabel, 0, 0);
    gridLayout->addWidget(accountedAmountLabel, 0, 1);
    gridLayout->addWidget(enteredAmountBox, 1, 0);
    gridLayout->addWidget(accountedAmountBox, 1, 1);
    gridLayout->addWidget(taxLabel, 2, 0, 1, 2);
    verticalLayout->addWidget(amountsGroupBox);
    // The amount pattern on both boxes; only the computation writes the
    // accounted one.
    enteredAmountBox->setValidator(new PaymentFieldValidator(CommissionCalculator::kAmountPattern, enteredAmountBox));
    accountedAmountBox->setValidator(
        new PaymentFieldValidator(CommissionCalculator::kAmountPattern, accountedAmountBox));
    accountedAmountBox->setReadOnly(true);

    auto* taxesTableGroupBox = new QGroupBox(QStringLiteral("Информация о комиссии"), this);
    taxesTableGroupBox->setObjectName(QStringLiteral("taxesTableGroupBox"));
    auto* verticalLayout_2 = new QVBoxLayout(taxesTableGroupBox);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setContentsMargins(9, 15, 9, 9);
    // A provider may have thousands of threshold rows: the information
    // scrolls inside the window, which stays within the screen with its
    // buttons in reach.
    auto* taxesScrollArea = new QScrollArea(taxesTableGroupBox);
    taxesScrollArea->setObjectName(QStringLiteral("taxesScrollArea"));
    taxesScrollArea->setFrameShape(QFrame::NoFrame);
    taxesScrollArea->setWidgetResizable(true);
    taxesValuesLabel = new QLabel(taxesScrollArea);
    taxesValuesLabel->setObjectName(QStringLiteral("taxesValuesLabel"));
    taxesValuesLabel->setTextFormat(Qt::RichText);
    taxesValuesLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    taxesScrollArea->setWidget(taxesValuesLabel);
    verticalLayout_2->addWidget(taxesScrollArea);
    verticalLayout->addWidget(taxesTableGroupBox);

    paymentRangesLabel = new QLabel(this);
    paymentRangesLabel->setObjectName(QStringLiteral("paymentRangesLabel"));
    paymentRangesLabel->setTextFormat(Qt::RichText);
    verticalLayout->addWidget(paymentRangesLabel);

    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // autoDefault is off on each button, so only the button set as default below answers Enter.
    auto makeButton = [this](const QString& name, const QString& text, const QString& icon) {
        auto* button = new QPushButton(QIcon(icon), text, this);
        button->setObjectName(name);
        button->setMinimumSize(105, 31);
        button->setAutoDefault(false);
        return button;
    };
    clearFieldsButton = makeButton(QStringLiteral("clearFieldsButton"), QStringLiteral("Очистить"),
                                   QStringLiteral(":/icons/images/refresh.24x24.png"));
    applyPaymentButton = makeButton(QStringLiteral("applyPaymentButton"), QStringLiteral("Провести"),
                                    QStringLiteral(":/icons/images/applyButton.24x24.png"));
    cancelPaymentButton = makeButton(QStringLiteral("cancelPaymentButton"), QStringLiteral("Отмена"),
                                     QStringLiteral(":/icons/images/cancelButton.24x24.png"));
    // Enter pays, through every check and question of "Провести"; it never
    // clears the fields or closes the window.
    applyPaymentButton->setDefault(true);
    horizontalLayout->addWidget(clearFieldsButton);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontalLayout->addWidget(applyPaymentButton);
    horizontalLayout->addWidget(cancelPaymentButton);
    storeWaitLabel = new QLabel(this);
    storeWaitLabel->setObjectName(QStringLiteral("storeWaitLabel"));
    storeWaitLabel->setWordWrap(true);
    storeWaitLabel->setTextFormat(Qt::PlainText);
    storeWaitLabel->setStyleSheet(QStringLiteral("QLabel { color: #9c0000; font-weight: bold; }"));
    storeWaitLabel->hide();
    verticalLayout->addWidget(storeWaitLabel);
    verticalLayout->addLayout(horizontalLayout);

    // A button-less popup that SendCheck shows and HandleCheckReply hides once the awaited check's
    // reply arrives.
    waitBox.setWindowFlags(Qt::Popup);
    waitBox.setStandardButtons(QMessageBox::NoButton);
    waitBox.setIcon(QMessageBox::Information);
    waitBox.setWindowTitle(QStringLiteral("Ожидание"));
    waitBox.setText(QStringLiteral("Идет проверка введенных реквизитов..."));

    // textEdited fires only on the operator's edits. SetPaymentData therefore calls
    // OnEnteredAmountChanged itself after setText.
    connect(enteredAmountBox, &QLineEdit::textEdited, this, &PaymentWindow::OnEnteredAmountChanged);
    QMetaObject::connectSlotsByName(this);
}

// Clears only the computed amounts and the remembered favourite account; the boxes keep their
// text. After this call RegisterCheckedPayment sees zero amounts and registers nothing.
void PaymentWindow::ResetAmounts()
{
    enteredAmount = 0;
    accountedAmount = 0;
    operatorCost = 0;
    favouriteAccount.clear();
}

// Resets the amounts and boxes, and sets pendingCheck to 0 so a reply still in flight is ignored.
// It then lays out the fields, writes the limits text and reads the commission scale and margin
// for the new provider.
void PaymentWindow::SetProvider(Provider newProvider)
{
    ResetAmounts();
    pendingCheck = 0;
    enteredAmountBox->clear();
    accountedAmountBox->clear();
    taxLabel->setText(CommissionCalculator::kBareTaxLabel);
    provider = newProvider;

    // Fields defined alike are only emptied (an import takes provider after
    // provider with the same fields); any other definition builds them anew.
    const QStringList lines = PaymentFieldDefinition::Lines(provider.PaymentFields);
    // Definitions match when both the count and each line agree in order. Three lines against
    // three fields whose Definition().line equals them reuse the widgets; a fourth line, or any
    // line that differs, rebuilds them all.
    bool same = lines.size() == fields.size();
    for (int i = 0; same && i < lines.size(); ++i)
        same = fields.at(i)->Definition().line == lines.at(i);
    if (same) {
        for (PaymentField* field : std::as_const(fields)) {
            field->Clear();
            field->SetEnabled(true);
        }
    } else {
        // Deleting the widgets also removes them from fieldsLayout before the new ones are added.
        qDeleteAll(fields);
        fields.clear();
        for (const QString& line : lines) {
            auto* field = new PaymentField(line, this);
            field->SetEnabled(true);
            fields.append(field);
            fieldsLayout->addWidget(field);
        }
    }
    if (!fields.isEmpty())
        fields.first()->FocusInput();

    providerMessageLabel->setText(provider.Message);
    QString ranges = QStringLiteral("Минимальная сумма: %1 руб. Максимальная сумма: %2 руб.")
                         .arg(Whole(provider.MinAmount), Whole(provider.MaxAmount));
    // Only RoundAmount values 1 and 2 add a note about rounding; any other value adds nothing.
    if (provider.RoundAmount == 1)
        ranges += QStringLiteral("<br/>Сумма платежа будет округлена до большего целого");
    else if (provider.RoundAmount == 2)
        ranges += QStringLiteral("<br/>Сумма платежа будет округлена до десятков рублей");
    if (provider.CheckPayData)
        ranges += QStringLiteral("<br/>Для введенных реквизитов будет произведена дополнительная проверка");
    paymentRangesLabel->setText(ranges);

    QList<Tax> scale;
    // A ProviderID of -1 marks "no margin found", which is the value tested after the read.
    PaymentMargin margin(0, -1, false, 0, QTime(), QTime(), false, 0);
    // Read at once (the window's connection never waits for the file): a
    // scale that could not be read is never taken for an empty one, and the
    // window is not offered on it (RatesRead).
    ratesRead = true;
    ratesHeld = false;
    // With no core nothing is read, ratesRead stays true, and the calculator gets the empty scale
    // and the default margin.
    if (ITavCore* core = Core()) {
        ratesRead = core->ReadWithoutWaiting(
            [&]() {
                scale = core->GetTaxesForProvider(provider.ProviderID, Shell()->Settings().UseLocalDictionaries);
                margin = core->GetPaymentMarginForProvider(provider.ProviderID);
                // A provider without a margin of its own falls back to the margin stored under
                // provider 0.
                if (margin.ProviderID == -1)
                    margin = core->GetPaymentMarginForProvider(0);
                return true;
            },
            &ratesHeld, nullptr);
    }
    // Rates are set even after a failed read. ratesRead being false is what stops a payment from
    // being made on them.
    calculator.SetRates(provider, scale, margin);
    taxesValuesLabel->setText(calculator.Information(Clock::Current().Now()));
}

// One definition per field, in field order. BuildPaymentData and SetPaymentData both depend on
// this order.
QList<PaymentFieldDefinition> PaymentWindow::Definitions() const
{
    QList<PaymentFieldDefinition> definitions;
    definitions.reserve(fields.size());
    for (const PaymentField* field : fields)
        definitions.append(field->Definition());
    return definitions;
}

// The single string of details, built from the field texts in order. The same string is used for
// the duplicate lookup, for the server check's ticket and for the registered payment.
QString PaymentWindow::BuildPaymentData() const
{
    QStringList inputs;
    inputs.reserve(fields.size());
    for (const PaymentField* field : fields)
        inputs << field->Text();
    return PaymentData::OfInputs(Definitions(), inputs);
}

// The first field's text is taken as the account for the favourites lookup. The lookup is done
// only when the amount parses and is at least the provider's minimum. When the calculator does not
// serve the amount, the boxes are emptied and the stored amounts are left unchanged.
void PaymentWindow::OnEnteredAmountChanged(const QString& text)
{
    const QString first = fields.isEmpty() ? QString() : fields.first()->Text();
    int entered = 0;
    const bool reachesFavourites =
        CommissionCalculator::ReadEnteredAmount(text, &entered) && entered >= qint64(provider.MinAmount);
    bool favourite = false;
    if (reachesFavourites) {
        favourite = Core() && Core()->IsAccountInFavorites(provider.ProviderID, first);
        // Remembers the account that the favourite rate was computed for. The apply handler later
        // compares it with the first field.
        favouriteAccount = favourite ? first : QString();
    }
    const CommissionResult result = calculator.Compute(text, favourite, Clock::Current().Now());
    if (!result.served) {
        accountedAmountBox->clear();
        taxLabel->setText(CommissionCalculator::kBareTaxLabel);
        return;
    }
    enteredAmount = result.entered;
    accountedAmount = result.accounted;
    operatorCost = result.operatorCost;
    accountedAmountBox->setText(result.accountedText);
    taxLabel->setText(result.taxText);
}

// Returns the refusal for the first invalid field in field order, with its character problem
// appended after ": " when there is one. It returns an empty string when every field is valid.
QString PaymentWindow::FieldsRefusal() const
{
    for (const PaymentField* field : fields) {
        if (field->IsValid())
            continue;
        QString text = PaymentChecks::kFieldInvalid.arg(field->FieldName());
        const QString problem = field->CharacterProblem();
        if (!problem.isEmpty())
            text += QStringLiteral(": ") + problem;
        return text;
    }
    return QString();
}

// Defaults, with every check off, when the shell is missing. Otherwise the application's settings
// are copied field by field.
PaymentCheckSettings PaymentWindow::CheckSettings() const
{
    PaymentCheckSettings settings;
    if (!Shell())
        return settings;
    const AppSettings& app = Shell()->Settings();
    settings.confirmPayments = app.ConfirmPayments;
    settings.useSoftThreshold = app.UseSoftTreshold;
    settings.softThreshold = app.SoftTreshold;
    settings.useHardThreshold = app.UseHardTreshold;
    settings.hardThreshold = app.HardTreshold;
    settings.checkType = app.PaymentCheckType;
    settings.checkPeriod = app.PaymentCheckPeriod;
    settings.discardDuplicates = app.DiscardDuplicatePayments;
    return settings;
}

// Returns false with *unread false when duplicate checks are off (checkType 0) or there is no
// core. When the read fails, *unread is true and the result is false, so callers must test *unread
// before they trust a false result.
bool PaymentWindow::FindsDuplicate(const QString& paymentData, bool* unread) const
{
    *unread = false;
    const PaymentCheckSettings settings = CheckSettings();
    if (settings.checkType == 0 || !Core())
        return false;
    const QDateTime now = Clock::Current().Now();
    // Only the payments of the period that repeat the details: an indexed
    // read, not every payment of the days looked back. One that could not
    // be read answers nothing: the payment waits for it.
    QList<Payment> recent;
    ITavCore* core = Core();
    *unread = !core->ReadWithoutWaiting(
        [&]() {
            recent = core->GetPaymentsWithData(PaymentChecks::DuplicatesFrom(settings, now), now, paymentData);
            return true;
        },
        nullptr, nullptr);
    // A negative index from FindDuplicate means no earlier payment matches.
    return !*unread && PaymentChecks::FindDuplicate(settings, recent, paymentData, provider, Amounts()) >= 0;
}

void PaymentWindow::Notify(int level, const QString& text) const
{
    shell::Notify(level, text);
}

bool PaymentWindow::Ask(const QString& text) const
{
    // Without the shell the question counts as "no", and the payment stops.
    return Shell() && Shell()->Dialogs()->AskDefaultNo(PaymentChecks::kQuestionTitle, text);
}

// Checks run in a fixed order, and each failure notifies and returns: rates read, fields valid,
// box formats, favourite still matching, amounts within the provider's rules, the confirmation
// question, the soft threshold question, the hard threshold, and duplicates. Only then does the
// payment go to the server check or straight to registration.
void PaymentWindow::on_applyPaymentButton_clicked()
{
    if (!ratesRead) {
        Notify(2, RatesRefusal());
        return;
    }
    QString refusal = FieldsRefusal();
    if (!refusal.isEmpty()) {
        Notify(1, refusal);
        return;
    }
    refusal = PaymentChecks::AmountBoxesRefusal(enteredAmountBox->text(), accountedAmountBox->text());
    if (!refusal.isEmpty()) {
        Notify(1, refusal);
        return;
    }
    // The favourite account still true to the details.
    const QString first = fields.isEmpty() ? QString() : fields.first()->Text();
    // With no favourite remembered, it has changed if the account is now a favourite; otherwise it
    // has changed if the first field differs. Example: the amount was computed as favourite for
    // account A and the field now says B, so the press is refused and the amount is recomputed for
    // B.
    const bool changed = favouriteAccount.isEmpty()
                             ? (Core() && Core()->IsAccountInFavorites(provider.ProviderID, first))
                             : favouriteAccount != first;
    if (changed) {
        Notify(1, PaymentChecks::kFavouriteChanged);
        favouriteAccount.clear();
        // Recomputes so the boxes show the rate for the current account before the operator
        // presses again.
        OnEnteredAmountChanged(enteredAmountBox->text());
        return;
    }
    const QString lastValue = fields.isEmpty() ? QString() : fields.last()->Value();
    refusal = PaymentChecks::AmountsRefusal(provider, enteredAmountBox->text(), accountedAmountBox->text(), Amounts(),
                                            lastValue);
    if (!refusal.isEmpty()) {
        Notify(1, refusal);
        return;
    }
    const PaymentCheckSettings settings = CheckSettings();
    // Confirmation is asked before the thresholds, so a refused confirmation never reaches the
    // threshold questions.
    if (settings.confirmPayments && !Ask(PaymentChecks::kConfirm))
        return;
    if (PaymentChecks::AsksSoftThreshold(settings, enteredAmount) && !Ask(PaymentChecks::kSoftThreshold))
        return;
    refusal = PaymentChecks::HardThresholdRefusal(settings, enteredAmount);
    if (!refusal.isEmpty()) {
        Notify(1, refusal);
        return;
    }
    const QString paymentData = BuildPaymentData();
    bool unread = false;
    // unread is tested first, because FindsDuplicate returns false whenever the read failed.
    const bool duplicate = FindsDuplicate(paymentData, &unread);
    if (unread) {
        Notify(2, kDuplicatesUnread);
        return;
    }
    if (duplicate) {
        if (settings.discardDuplicates) {
            Notify(1, PaymentChecks::kDuplicateRefused);
            return;
        }
        if (!Ask(PaymentChecks::kDuplicateQuestion))
            return;
    }
    // Registration then waits for the server's answer in HandleCheckReply; nothing is stored yet.
    if (provider.CheckPayData) {
        SendCheck(paymentData);
        return;
    }
    RegisterAndClose(paymentData);
}

// Stores the payment through the queue and returns its local id, or -1. A negative importRun is an
// ordinary payment; otherwise the import run and line go with it. PaymentWaitsForFile is connected
// only for the duration of this call, so ShowStoreWait can lock the window while the queue waits
// on a held file.
int PaymentWindow::Register(const QString& paymentData, int importRun, int importLine)
{
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    if (!queue) {
        Log(2, QStringLiteral("Payment was not registered: the request queue is not ready"));
        return -1;
    }
    const PaymentAmounts amounts = Amounts();
    const Payment payment = PaymentChecks::MakePayment(provider, amounts, paymentData, Clock::Current().Now());
    // A file held by another program is waited for apart, the window's
    // events running: the window says so and takes no press meanwhile.
    storeHeld = false;
    // Read before registering, so the wait and refusal texts show the same limit the queue
    // applies.
    storeWaitMs = queue->PaymentWaitMs();
    const QMetaObject::Connection told =
        connect(queue, &RequestsManager::PaymentWaitsForFile, this, &PaymentWindow::ShowStoreWait);
    // The payment's amounts reach its encashment period as it is stored.
    const int id =
        importRun < 0 ? queue->RegisterPayment(payment) : queue->RegisterImportedPayment(payment, importRun, importLine);
    disconnect(told);
    // Always unlocks the window afterwards, even if the queue never signalled the end of its wait.
    ShowStoreWait(false);
    if (id < 0) {
        // Kept so that StoreRefusal can tell a held file apart from a failed write.
        storeHeld = queue->LastRegistrationHeld();
        return -1;
    }
    // A registered payment leaves no amounts behind, so a late check reply cannot register it a
    // second time.
    ResetAmounts();
    return id;
}

// A stop reported by the queue takes precedence. Otherwise, a held file gives the timed text: a
// storeWaitMs of 30000 gives "30" seconds.
QString PaymentWindow::StoreRefusal() const
{
    // A data folder no longer the program's own first: no wait would store it.
    const QString stopped = NotStored();
    if (stopped != kStoreFailed)
        return stopped;
    return storeHeld ? kStoreHeld.arg(storeWaitMs / 1000) : kStoreFailed;
}

// While waiting, the three buttons and the fields are disabled and the amount box is read-only.
// closeEvent, reject and keyPressEvent also refuse to close while storeWaiting is set.
void PaymentWindow::ShowStoreWait(bool waiting)
{
    storeWaiting = waiting;
    storeWaitLabel->setText(kStoreWait.arg(storeWaitMs / 1000));
    storeWaitLabel->setVisible(waiting);
    for (QPushButton* button : {clearFieldsButton, applyPaymentButton, cancelPaymentButton})
        button->setEnabled(!waiting);
    providerFieldsGroupBox->setEnabled(!waiting);
    enteredAmountBox->setReadOnly(waiting);
}

// Covers closing from the title bar; reject below covers Escape and any other call to reject.
void PaymentWindow::closeEvent(QCloseEvent* event)
{
    // Not while a payment waits to be stored: its outcome is told here.
    if (storeWaiting) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void PaymentWindow::reject()
{
    if (storeWaiting)
        return;
    QDialog::reject();
}

// Returns the queue's stop message when it has one. Otherwise it returns kStoreFailed, which
// StoreRefusal compares against to tell the two cases apart.
QString PaymentWindow::NotStored()
{
    // A data folder no longer the program's own is told with its cause and
    // what to do; any other failure of the store as it always was.
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    const QString stopped = queue ? queue->PaymentsStopped() : QString();
    return stopped.isEmpty() ? kStoreFailed : stopped;
}

// The expected id is one past what GetNextPaymentID returns: 41 gives 42, and -1 (no core, or a
// failed read) gives 0. A token of 0 means nothing was noted, and that is logged only when an
// error text came back.
qint64 PaymentWindow::NoteUnconfirmed(const QString& paymentData) const
{
    // Noted before it is registered, let go once its outcome was told: a
    // stop between the two is named at the next start.
    ShellServices* shell = Shell();
    if (!shell)
        return 0;
    UnconfirmedPayments::Entry entry;
    const int last = Core() ? Core()->GetNextPaymentID() : -1;
    entry.expectedId = last >= 0 ? last + 1 : 0;
    entry.providerId = provider.ProviderID;
    entry.providerName = provider.Name;
    entry.paymentData = paymentData;
    entry.amount = enteredAmount;
    entry.noted = Clock::Current().Now();
    QString error;
    const qint64 token = UnconfirmedPayments(shell->GetDataPath()).Note(entry, &error);
    if (token == 0 && !error.isEmpty())
        Log(1, QStringLiteral("A payment about to be registered could not be noted for the next start: %1").arg(error));
    return token;
}

// Tokens of 0 or below were never noted and are skipped.
void PaymentWindow::SeenUnconfirmed(qint64 token) const
{
    if (token > 0 && Shell())
        UnconfirmedPayments(Shell()->GetDataPath()).Seen(token);
}

// The note is made before registering and released only after the outcome has been told, on both
// paths. Returns whether the payment was stored; on failure the window stays open with its input
// intact.
bool PaymentWindow::RegisterAndClose(const QString& paymentData)
{
    const qint64 noted = NoteUnconfirmed(paymentData);
    const int id = Register(paymentData);
    if (id < 0) {
        // Nothing was stored: the window stays as it is for another try.
        Notify(2, StoreRefusal());
        SeenUnconfirmed(noted);
        return false;
    }
    emit OnPaymentAdded();
    Notify(0, PaymentChecks::kRegistered);
    SeenUnconfirmed(noted);
    close();
    return true;
}

// Needs both the core and the queue. The ticket records the details and amounts as sent, and the
// receiver is given the ticket. Raising checkSerial and storing it in pendingCheck makes the
// replies to any earlier check stale.
void PaymentWindow::SendCheck(const QString& paymentData)
{
    ITavCore* core = Core();
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    const int lastId = core ? core->GetNextPaymentID() : -1;
    if (lastId == -1 || !queue) {
        Notify(2, kCriticalError);
        return;
    }
    PaymentCheckTicket ticket;
    ticket.serial = ++checkSerial;
    ticket.providerID = provider.ProviderID;
    ticket.paymentData = paymentData;
    ticket.amounts = Amounts();
    ticket.expectedLocalId = lastId + 1;
    pendingCheck = ticket.serial;

    // ForXml prepares the details string for the paydata element. localid carries the id the
    // payment is expected to get.
    const QString body = QStringLiteral("<corvane><check><localid>%1</localid><providerid>%2</providerid>"
                                        "<paydata>%3</paydata></check></corvane>")
                             .arg(ticket.expectedLocalId)
                             .arg(provider.ProviderID)
                             .arg(PaymentData::ForXml(paymentData));
    auto* receiver = new PaymentCheckReceiver(this, ticket);
    // The "1" prefix on the slot name is the form Qt's SLOT() macro produces; the queue calls the
    // receiver's slot through it.
    queue->AddRequest(ServerRequest(body.toUtf8(), receiver, "1OnPaymentDataChecked()"));
    // Asks the queue to process now rather than wait for its next round.
    queue->OnRequestsProcessingNeeded();
    waitBox.show();
}

// A reply that reaches the window directly carries no ticket, so it cannot be matched to a check;
// it is deleted and logged.
void PaymentWindow::OnPaymentDataChecked()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        reply->deleteLater();
    Log(1, QStringLiteral("Payment data check reply without its check ignored"));
}

// A reply counts only if its serial is the one pending and every detail and amount still equals
// the ticket. Example: if the operator edits the amount after sending, enteredAmount no longer
// equals ticket.amounts.entered and the reply is dropped.
void PaymentWindow::HandleCheckReply(QNetworkReply* reply, PaymentCheckTicket ticket)
{
    // Only the check the window waits for, with the details and amounts it
    // still holds, may register.
    const bool current = pendingCheck != 0 && ticket.serial == pendingCheck && ticket.providerID == provider.ProviderID
                         && ticket.paymentData == BuildPaymentData() && ticket.amounts.entered == enteredAmount
                         && ticket.amounts.accounted == accountedAmount && ticket.amounts.cost == operatorCost;
    if (!current) {
        // The wait box belongs to the check still pending, if there is one.
        if (pendingCheck == 0)
            waitBox.hide();
        if (reply)
            reply->deleteLater();
        Log(1, QStringLiteral("Payment data check reply for a check no longer waited for ignored"));
        return;
    }
    // Cleared before any dialog opens, so a second reply to the same check cannot register again.
    pendingCheck = 0;
    waitBox.hide();

    // A status of 0 means no HTTP answer came back. The operator may still pay, with no print text
    // for the receipt.
    if (!reply || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0) {
        // A request that failed was told by the transport.
        if (!RequestRoads::Failed(reply) || !reply)
            Log(2, QStringLiteral("Error while sending payments, possible no connection to network"));
        if (reply)
            reply->deleteLater();
        // "Да" pays on a doubt: one Enter does not.
        const bool goOn = Shell() && Shell()->Dialogs()->AskDefaultNo(
                                         QStringLiteral("Проверка реквизитов"),
                                         QStringLiteral("Внимание! Проверка номера счета завершилась неудачей, вы "
                                                        "можете продолжить оплату, но существует риск необходимости "
                                                        "обращения в службу поддержки. Продолжить оплату?"));
        if (goOn)
            RegisterCheckedPayment(ticket, QString());
        return;
    }
    const bool failed = RequestRoads::Failed(reply);
    const QString text = Core() ? Core()->ReadResponse(reply) : QString();
    if (!Core())
        reply->deleteLater();
    if (text.isEmpty()) {
        // An empty text after a reported failure was already logged by the transport.
        if (!failed)
            Log(2, QStringLiteral("Server returned empty response for check payment data request"));
        Notify(2, kCheckFailed);
        return;
    }
    QDomDocument document;
    QString parseError;
    // The parse is limited by the size limits for a single reply.
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, &parseError)) {
        Log(2, QStringLiteral("Error while parsing payment data check result: %1").arg(parseError));
        Notify(2, kCheckFailed);
        return;
    }
    const QDomElement root = document.documentElement();
    if (root.isNull())
        return;
    const QDomElement check = root.firstChildElement(QStringLiteral("check"));
    const int error = check.attribute(QStringLiteral("error")).trimmed().toInt();
    const int state = check.firstChildElement(QStringLiteral("state")).text().trimmed().toInt();
    const QString comment = check.firstChildElement(QStringLiteral("comment")).text();
    const QString print = check.firstChildElement(QStringLiteral("print")).text();
    // Both the error attribute and the state must be 100 to go on. The server's comment, when
    // present, is shown as the refusal.
    if (error != 100 || state != 100) {
        Notify(2, comment.isEmpty() ? kDetailsRefused : comment);
        return;
    }
    // A comment on success needs the operator's "ОК"; the default button is "Отмена".
    if (!comment.isEmpty()) {
        // "ОК" pays: one Enter gives "Отмена".
        OperatorDialogs::Question question(QStringLiteral("Сообщение"), comment, OperatorDialogs::Default::No);
        question.icon = QMessageBox::Information;
        question.noText = QStringLiteral("Отмена");
        question.yesText = QStringLiteral("ОК");
        if (!Shell() || Shell()->Dialogs()->AskQuestion(question) != OperatorDialogs::Answer::Yes)
            return;
    }
    RegisterCheckedPayment(ticket, print);
}

// A dialog ran before this point, during which the window could be cleared, cancelled or refilled.
// Zero amounts, or details that differ from the ticket, stop the registration.
void PaymentWindow::RegisterCheckedPayment(const PaymentCheckTicket& ticket, const QString& printText)
{
    // A window cleared, cancelled or refilled meanwhile registers nothing.
    if (enteredAmount == 0 || accountedAmount == 0)
        return;
    const QString paymentData = BuildPaymentData();
    if (paymentData != ticket.paymentData)
        return;
    const qint64 noted = NoteUnconfirmed(paymentData);
    const int id = Register(paymentData);
    if (id < 0) {
        Notify(2, StoreRefusal());
        SeenUnconfirmed(noted);
        return;
    }
    // The receipt of this payment prints the check's text, under the id the
    // payment really got.
    if (Shell())
        Shell()->CheckPrintTexts()[id] = printText;
    emit OnPaymentAdded();
    Notify(0, PaymentChecks::kRegistered);
    SeenUnconfirmed(noted);
    close();
}

// Splits a stored details string back into field inputs using the current definitions; an empty
// list means it does not fit them. The fields are filled first, then the amount, which is
// recomputed at once.
bool PaymentWindow::SetPaymentData(QString paymentData, QString amount)
{
    if (paymentData.isEmpty() || amount.isEmpty())
        return false;
    if (fields.isEmpty()) {
        Log(1, QStringLiteral("Payment data not put back: provider %1 has no payment fields").arg(provider.ProviderID));
        return false;
    }
    // What the fields get is what makes the payment's string again
    // (BuildPaymentData): the same road as an import record's identity.
    const QStringList inputs = PaymentData::Inputs(Definitions(), paymentData);
    if (inputs.isEmpty())
        return false;
    for (int i = 0; i < inputs.size(); ++i)
        fields[i]->SetText(inputs.at(i));
    enteredAmountBox->setText(amount);
    OnEnteredAmountChanged(amount);
    return true;
}

// The ordinary payment, with no import run or line.
QString PaymentWindow::ValidateAndRegister()
{
    return ValidateAndRegister(-1, -1, nullptr);
}

// The question-free route used for imports. It returns "OK" or the refusal text and asks no
// confirmation, soft threshold or duplicate question. It does not recheck the favourite account or
// send a server check. The amount is recomputed from the box first, so Amounts() matches the text.
QString PaymentWindow::ValidateAndRegister(int importRun, int importLine, int* localId)
{
    if (!ratesRead)
        return RatesRefusal();
    QString refusal = FieldsRefusal();
    if (!refusal.isEmpty())
        return refusal;
    OnEnteredAmountChanged(enteredAmountBox->text());
    const QString lastValue = fields.isEmpty() ? QString() : fields.last()->Value();
    refusal = PaymentChecks::AmountsRefusal(provider, enteredAmountBox->text(), accountedAmountBox->text(), Amounts(),
                                            lastValue);
    // The hard threshold is tested only after the amounts have passed.
    if (refusal.isEmpty())
        refusal = PaymentChecks::HardThresholdRefusal(CheckSettings(), enteredAmount);
    if (!refusal.isEmpty())
        return refusal;
    const QString paymentData = BuildPaymentData();
    // Without the refusal a duplicate is registered all the same: no need to look.
    if (CheckSettings().discardDuplicates) {
        bool unread = false;
        if (FindsDuplicate(paymentData, &unread))
            return PaymentChecks::kDuplicateRefused;
        if (unread)
            return kDuplicatesUnread;
    }
    const int id = Register(paymentData, importRun, importLine);
    if (id < 0)
        return StoreRefusal();
    // The id is written only on success, and only when the caller asked for it.
    if (localId)
        *localId = id;
    return QStringLiteral("OK");
}

// Asks only when something has been typed; the default answer keeps the input. Clearing also drops
// any pending check, so its reply is ignored.
void PaymentWindow::on_clearFieldsButton_clicked()
{
    // What was typed goes only when the operator says so; one Enter keeps it.
    if (PaymentField::AnyTyped(fields, {enteredAmountBox, accountedAmountBox})
        && !(Shell() && Shell()->Dialogs()->AskDefaultNo(PaymentField::kClearTitle, PaymentField::kClearQuestion)))
        return;
    ResetAmounts();
    pendingCheck = 0;
    enteredAmountBox->clear();
    accountedAmountBox->clear();
    taxLabel->setText(CommissionCalculator::kBareTaxLabel);
    for (PaymentField* field : fields)
        field->Clear();
}

// Drops the pending check and the amounts before emitting, so nothing registers after the
// cancellation.
void PaymentWindow::on_cancelPaymentButton_clicked()
{
    ResetAmounts();
    pendingCheck = 0;
    emit OnPaymentCancelled();
    close();
}

// Escape with no modifiers asks before typed work is lost. Any other key, or Escape on an
// untouched form, goes to QDialog, whose reject still refuses while storeWaiting is set.
void PaymentWindow::keyPressEvent(QKeyEvent* event)
{
    // Nothing asked while a payment waits to be stored: the window stays.
    if (storeWaiting && event->key() == Qt::Key_Escape)
        return;
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier
        && PaymentField::AnyTyped(fields, {enteredAmountBox, accountedAmountBox})) {
        ShellServices* shell = Shell();
        if (!shell || !shell->Dialogs()->AskDefaultNo(kEscapeTitle, kTypedWorkLost))
            return;
    }
    QDialog::keyPressEvent(event);
}

// Sizes the dialog to its current fields, then centres it over the parent each time it is shown.
void PaymentWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    adjustSize();
    WindowFit::CentreOver(this, parentWidget());
}

// Keeps the size fitted to the content on every move.
void PaymentWindow::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    adjustSize();
}

#include "moc_paymentwindow.cpp"
