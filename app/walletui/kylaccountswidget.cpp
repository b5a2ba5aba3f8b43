#include "kylaccountswidget.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QNetworkReply>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "ikylcore.h"
#include "operatordialogs.h"
#include "shellservices.h"
#include "walletshell.h"

using walletui::Notify;
using walletui::Roubles;

const QString KylAccountsWidget::kTransferTitle = QStringLiteral("Перевод средств");
const QString KylAccountsWidget::kTransferQuestion =
    QStringLiteral("Перевести средства из состояния в ожидании в доступный баланс?");
const QString KylAccountsWidget::kTransferFailed = QStringLiteral("Ошибка при переводе суммы в ожидании");
const QString KylAccountsWidget::kTransferOnItsWay = QStringLiteral("Перевод уже выполняется, дождитесь ответа сервера");
const QString KylAccountsWidget::kTransferMayBeMade = QStringLiteral(
    "Ответ сервера на перевод не получен: сумма в ожидании может быть переведена, проверьте историю операций");

namespace {

const QString kTransfer = QStringLiteral("TransferWaitToBalance");

} // namespace

KylAccountsWidget::KylAccountsWidget(QWidget* parent) : QWidget(parent), ui(new Ui)
{
    setObjectName(QStringLiteral("KylAccountsWidget"));
    resize(669, 555);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setWindowTitle(QStringLiteral("Form"));
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet));
    ui->verticalLayout_4 = new QVBoxLayout(this);
    ui->verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    ui->accountsGroupBox = new QGroupBox(QStringLiteral("Счета"), this);
    ui->accountsGroupBox->setObjectName(QStringLiteral("accountsGroupBox"));
    ui->gridLayout = new QGridLayout(ui->accountsGroupBox);
    ui->gridLayout->setObjectName(QStringLiteral("gridLayout"));
    QMargins margins = ui->gridLayout->contentsMargins();
    margins.setTop(15);
    ui->gridLayout->setContentsMargins(margins);
    ui->accountsView = new QTextBrowser(ui->accountsGroupBox);
    ui->accountsView->setObjectName(QStringLiteral("accountsView"));
    ui->accountsView->setReadOnly(true);
    ui->accountsView->setOpenLinks(false);
    // Lines break between words only: a column is never narrower than its
    // longest amount or number (the view scrolls instead).
    ui->accountsView->setWordWrapMode(QTextOption::WordWrap);
    ui->gridLayout->addWidget(ui->accountsView, 0, 0);
    ui->verticalLayout_4->addWidget(ui->accountsGroupBox);

    connect(ui->accountsView, &QTextBrowser::anchorClicked, this, &KylAccountsWidget::OnTrasferWaitLinkClicked);
}

KylAccountsWidget::~KylAccountsWidget()
{
    delete ui;
}

QString KylAccountsWidget::AccountsHtml(const QList<Account>& accounts)
{
    QString rows;
    for (const Account& account : accounts) {
        const QString link = tr("<a href=\"%1\">&lt;&lt;</a>").arg(account.id);
        rows += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td align=\"center\">%4</td><td>%5</td>"
                               "<td>%6</td><td>%7</td><td>%8</td></tr>")
                    .arg(account.number.toHtmlEscaped(), account.bank.toHtmlEscaped(), Roubles(account.available),
                         link, Roubles(account.wait), Roubles(account.processing), Roubles(account.turnoverDay),
                         Roubles(account.turnoverMonth));
    }
    const QString table =
        QStringLiteral("<table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
                       "<td>Номер счета</td><td>Кредитная организация</td><td>Доступно</td><td>Перевести</td>"
                       "<td>В ожидании</td><td>В обработке</td><td>Оборот за день</td><td>Оборот за месяц</td></tr>%1"
                       "</table>")
            .arg(rows);
    return QStringLiteral("<html><body>%1</body></html>").arg(table);
}

void KylAccountsWidget::ShowAccounts()
{
    ui->accountsView->setHtml(AccountsHtml(walletui::Session().accounts));
}

void KylAccountsWidget::OnTrasferWaitLinkClicked(QUrl link)
{
    // The server moves the funds on the first transfer: a second one asked
    // before it is answered would only be refused for want of funds.
    if (requests.Waiting(kTransfer)) {
        Notify(1, kTransferOnItsWay);
        return;
    }
    ShellServices* shell = Shell();
    if (!shell || !shell->Dialogs()->AskDefaultNo(kTransferTitle, kTransferQuestion))
        return;
    const int accountId = link.toString().toInt();
    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    if (!wallet
        || !requests.AskChange(
            kTransfer, kTransferMayBeMade,
            [&](QObject* receiver, const char* member) {
                return wallet->TransferWaitToBalance(session.login, session.sid, accountId, receiver, member);
            },
            [this, accountId](QNetworkReply* reply) { OnTransferWaitResponseReceived(reply, accountId); }))
        Notify(2, kTransferFailed);
}

void KylAccountsWidget::EndSession()
{
    // One that has left is told as one that may be made (AskChange).
    requests.GiveUp(kTransfer);
}

void KylAccountsWidget::OnTransferWaitResponseReceived(QNetworkReply* finished, int accountId)
{
    // "Перевод уже выполняется" no longer holds: its answer is here.
    walletui::Withdraw(kTransferOnItsWay);
    // The answer must name the account this request moved.
    KylChange::Sent sent;
    sent.account = accountId;
    const walletui::ChangeAnswer answer = walletui::ReadChangeAnswer(finished, KylChange::Request::Transfer, sent);
    switch (answer.meaning) {
    case walletui::ChangeAnswer::Meaning::NotSent:
        Notify(2, QStringLiteral("Ошибка при переводе суммы в ожидании, нет связи с сервером"));
        break;
    case walletui::ChangeAnswer::Meaning::Unknown:
        // Neither made nor failed as far as anyone here knows: never sent
        // again by the program; the history tells.
        Notify(2, kTransferMayBeMade);
        break;
    case walletui::ChangeAnswer::Meaning::Done: {
        const TransferResponse reply = walletui::Wallet()->ParseTransferWaitToBalanceResponse(answer.text);
        Notify(1, tr("Переведенная сумма: %1").arg(Roubles(reply.transferwait)));
        break;
    }
    case walletui::ChangeAnswer::Meaning::Refused:
        // Nothing was moved.
        if (answer.code == 730) {
            emit SessionClosed();
            return;
        }
        Notify(0, tr("%1").arg(walletui::ErrorDescription(answer.code), 0, QLatin1Char(' ')));
        break;
    }
    // Whatever the outcome, the accounts and the balance are the server's
    // own again: what the page shows was read before the transfer.
    emit BalanceChanged();
}

#include "moc_kylaccountswidget.cpp"
