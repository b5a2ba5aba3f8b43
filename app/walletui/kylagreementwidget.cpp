#include "kylagreementwidget.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "operatordialogs.h"
#include "shellservices.h"
#include "walletshell.h"
#include "windowfit.h"

const QString KylAgreementWidget::kOfferResource = QStringLiteral(":/strings/agreement.html");

static void InitWalletUiResources()
{
    Q_INIT_RESOURCE(kestrum_walletui);
}

KylAgreementWidget::KylAgreementWidget(QWidget* parent) : KylDialog(parent), ui(new Ui)
{
    InitWalletUiResources();
    setObjectName(QStringLiteral("KylAgreementWidget"));
    setWindowTitle(QStringLiteral("Публичная оферта"));
    resize(596, 560);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet));

    auto* layout = new QVBoxLayout(this);
    ui->agreementGroupBox = new QGroupBox(this);
    ui->agreementGroupBox->setObjectName(QStringLiteral("agreementGroupBox"));
    auto* grid = new QGridLayout(ui->agreementGroupBox);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setContentsMargins(5, 5, 5, 5);
    ui->agreementView = new QTextBrowser(ui->agreementGroupBox);
    ui->agreementView->setObjectName(QStringLiteral("agreementView"));
    grid->addWidget(ui->agreementView, 0, 0);
    layout->addWidget(ui->agreementGroupBox);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ui->acceptButton = new QPushButton(QStringLiteral("Принять"), this);
    ui->acceptButton->setObjectName(QStringLiteral("acceptButton"));
    ui->acceptButton->setFixedSize(85, 30);
    ui->declineButton = new QPushButton(QStringLiteral("Отклонить"), this);
    ui->declineButton->setObjectName(QStringLiteral("declineButton"));
    ui->declineButton->setFixedSize(85, 30);
    buttons->addWidget(ui->acceptButton);
    buttons->addWidget(ui->declineButton);
    layout->addLayout(buttons);

    // The offer binds the customer: only a button chosen answers it. Enter
    // presses neither (Space presses the one the keyboard is on), and the
    // keyboard starts in the text, which the arrows scroll; Tab leaves it
    // for the buttons.
    ui->acceptButton->setAutoDefault(false);
    ui->declineButton->setAutoDefault(false);
    ui->agreementView->setTabChangesFocus(true);
    ui->agreementView->setFocus(Qt::OtherFocusReason);

    connect(ui->acceptButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->declineButton, &QPushButton::clicked, this, &QDialog::reject);
    WindowFit::Fit(this, QSize(596, 560));
}

KylAgreementWidget::~KylAgreementWidget()
{
    delete ui;
}

int KylAgreementWidget::LoadAgreement()
{
    QFile file(kOfferResource);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    ui->agreementView->setHtml(QString::fromUtf8(file.readAll()));
    file.close();
    ui->agreementView->setFocus(Qt::OtherFocusReason);
    // Over the sign-in it belongs to (shown: it takes the keyboard).
    WindowFit::CentreOver(this, parentWidget());
    ShellServices* shell = Shell();
    const int result = shell ? shell->Dialogs()->Exec(this) : exec();
    return result == QDialog::Accepted ? 1 : 0;
}

void KylAgreementWidget::showEvent(QShowEvent* event)
{
    KylDialog::showEvent(event);
    // Run modally by the dialogs service: placed again now that its frame
    // may be known, and it takes the keyboard, as every window the program
    // opens does (WindowFit::Present).
    WindowFit::CentreOver(this, parentWidget());
    raise();
    activateWindow();
}

#include "moc_kylagreementwidget.cpp"
