/*
 * Builds the one-time code dialog by hand: an attempts label, a wrapped prompt, a code box that
 * refuses characters a request cannot carry, and Ok and "Отмена" buttons. The owner calls
 * SetAttemptsCount and ClearAndShow. Ok closes the dialog and then emits PinEntered with the typed
 * text, and Cancel closes it and emits PinEnterRejected. The box is emptied before each showing
 * and again in the Ended hook, so a code does not outlive one showing.
 */
#include "kyltpindialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "buttonstyle.h"
#include "walletshell.h"
#include "windowfit.h"

const QString KylTpinDialog::kNoCode = QStringLiteral("Не введен TPIN");

namespace {

// The wallet dialogs' look without the window background.
const char kTpinStyleSheet[] =
    "QLabel { color: #1b1b1b; }\n"
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; padding: 0 8px; background: white; }\n"
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); }\n"
    "QPushButton:pressed { background-color: #696969; }\n"
    "QPushButton:default { border-color: navy; }\n" KESTRUM_FOCUS_BUTTON_STYLE;

} // namespace

// The Ui record only holds pointers. The widgets are children of the dialog and are freed by Qt,
// so the destructor deletes only the record.
KylTpinDialog::KylTpinDialog(QWidget* parent) : KylDialog(parent), ui(new Ui)
{
    setObjectName(QStringLiteral("KylTpinDialog"));
    setWindowTitle(QStringLiteral("Dialog"));
    setFixedSize(325, 120);
    setStyleSheet(QString::fromUtf8(kTpinStyleSheet));

    auto* layout = new QVBoxLayout(this);
    // Tight enough for the wrapped prompt inside the fixed size.
    layout->setContentsMargins(9, 4, 9, 4);
    layout->setSpacing(3);
    ui->pincountInfoLabel = new QLabel(QStringLiteral("<b>pincount</b>"), this);
    ui->pincountInfoLabel->setObjectName(QStringLiteral("pincountInfoLabel"));
    ui->tpinLabel = new QLabel(QStringLiteral("Введите временный код подтверждения операции из SMS"), this);
    ui->tpinLabel->setObjectName(QStringLiteral("tpinLabel"));
    // Wider than the fixed dialog on one line: it wraps.
    ui->tpinLabel->setWordWrap(true);
    ui->tpinBox = new QLineEdit(this);
    ui->tpinBox->setObjectName(QStringLiteral("tpinBox"));
    // Installs a validator plus a watcher that shows, beside the box, why a typed or pasted
    // character was refused.
    walletui::RefuseUnsendableText(ui->tpinBox);
    layout->addWidget(ui->pincountInfoLabel);
    layout->addWidget(ui->tpinLabel);
    layout->addWidget(ui->tpinBox);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ui->okButton = new QPushButton(QStringLiteral("Ok"), this);
    ui->okButton->setObjectName(QStringLiteral("okButton"));
    ui->okButton->setMinimumSize(85, 25);
    ui->cancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    ui->cancelButton->setObjectName(QStringLiteral("cancelButton"));
    ui->cancelButton->setMinimumSize(85, 25);
    // Enter confirms the code.
    ui->okButton->setDefault(true);
    // Without this, Cancel would take over Enter whenever it had focus; this way Enter always
    // means Ok.
    ui->cancelButton->setAutoDefault(false);
    buttons->addWidget(ui->okButton);
    buttons->addWidget(ui->cancelButton);
    layout->addLayout(buttons);

    connect(ui->okButton, &QPushButton::clicked, this, &KylTpinDialog::OnOKButtonClicked);
    connect(ui->cancelButton, &QPushButton::clicked, this, &KylTpinDialog::OnCancellButtonClicked);
}

KylTpinDialog::~KylTpinDialog()
{
    delete ui;
}

void KylTpinDialog::SetAttemptsCount(int attempts)
{
    // -1 is the owner's way of saying there is no count to show. A field width of 0 means no
    // padding, so 3 gives "...: 3".
    if (attempts == -1)
        ui->pincountInfoLabel->clear();
    else
        ui->pincountInfoLabel->setText(tr("Количество попыток ввода: %1").arg(attempts, 0, 10, QLatin1Char(' ')));
}

void KylTpinDialog::ClearAndShow()
{
    ui->tpinBox->clear();
    // Focus is set before presenting, so the keyboard is already in the code box when the dialog
    // appears.
    ui->tpinBox->setFocus(Qt::OtherFocusReason);
    QWidget* owner = parentWidget();
    // Present gets the parent's top-level window, or null when the dialog has no parent.
    WindowFit::Present(this, owner ? owner->window() : nullptr);
}

void KylTpinDialog::Ended()
{
    ui->tpinBox->clear();
}

void KylTpinDialog::OnOKButtonClicked()
{
    // A dialog that has ended takes no code.
    if (!isVisible())
        return;
    const QString code = ui->tpinBox->text();
    if (code.isEmpty()) {
        // Level 1 is a warning. The dialog stays open for another try.
        walletui::Notify(1, kNoCode);
        return;
    }
    // The code was copied before close, so emptying the box when the dialog ends does not change
    // what PinEntered carries.
    close();
    emit PinEntered(code);
}

void KylTpinDialog::OnCancellButtonClicked()
{
    // This button is the only path that emits PinEnterRejected.
    close();
    emit PinEnterRejected();
}

#include "moc_kyltpindialog.cpp"
