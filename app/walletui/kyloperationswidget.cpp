/*
 * Shows the customer's operation history as an HTML table in a read-only browser, one page of the
 * report at a time. Each of the five numbered buttons calls RequestPage with a zero-based page
 * index. RequestPage sends a GetReport request for the session's login and sid through the request
 * helper and emits ReportAsked once it has gone out. The reply handler parses the text, checks
 * that the operations are the customer's and passes them to ReportHtml, which builds one row per
 * operation and looks account numbers up in the session's accounts. Error 730 ends the session
 * through SessionClosed.
 */
#include "kyloperationswidget.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QNetworkReply>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "ikylcore.h"
#include "walletshell.h"

using walletui::Notify;
using walletui::Roubles;

namespace {

} // namespace

const QString KylOperationsWidget::kSendFailed =
    QStringLiteral("Ошибка при отправке запроса на получение истории операций");
const QString KylOperationsWidget::kNoData = QStringLiteral("Данные отсутствуют");
const QString KylOperationsWidget::kNotTheCustomers =
    QStringLiteral("Ошибка при запросе истории операций, некорректный ответ от сервера");

KylOperationsWidget::KylOperationsWidget(QWidget* parent) : QWidget(parent), ui(new Ui)
{
    setObjectName(QStringLiteral("KylOperationsWidget"));
    resize(678, 588);
    setWindowTitle(QStringLiteral("Form"));
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet));
    ui->verticalLayout = new QVBoxLayout(this);
    ui->verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    ui->operationsGroupBox = new QGroupBox(QStringLiteral("Операции"), this);
    ui->operationsGroupBox->setObjectName(QStringLiteral("operationsGroupBox"));
    ui->gridLayout = new QGridLayout(ui->operationsGroupBox);
    ui->gridLayout->setObjectName(QStringLiteral("gridLayout"));
    QMargins margins = ui->gridLayout->contentsMargins();
    margins.setTop(15);
    ui->gridLayout->setContentsMargins(margins);
    ui->operationsView = new QTextBrowser(ui->operationsGroupBox);
    ui->operationsView->setObjectName(QStringLiteral("operationsView"));
    ui->operationsView->setReadOnly(true);
    // Clicking a link in the report does not follow it.
    ui->operationsView->setOpenLinks(false);
    // Lines break between words only: amounts, dates and states stay whole.
    ui->operationsView->setWordWrapMode(QTextOption::WordWrap);
    ui->gridLayout->addWidget(ui->operationsView, 0, 0);
    ui->verticalLayout->addWidget(ui->operationsGroupBox);

    ui->horizontalLayout = new QHBoxLayout;
    ui->horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    ui->horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // Pointers to the Ui fields let one loop create the five buttons, labelled 1 to 5, and store
    // each in its own field; the names array must stay in the same order.
    QPushButton** buttons[] = {&ui->firstPageButton, &ui->secondPageButton, &ui->thirdPageButton,
                               &ui->fourthPageButton, &ui->fifthPageButton};
    const char* names[] = {"firstPageButton", "secondPageButton", "thirdPageButton", "fourthPageButton",
                           "fifthPageButton"};
    for (int i = 0; i < 5; ++i) {
        auto* button = new QPushButton(QString::number(i + 1), this);
        button->setObjectName(QString::fromLatin1(names[i]));
        button->setFixedSize(40, 40);
        ui->horizontalLayout->addWidget(button);
        *buttons[i] = button;
    }
    ui->horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui->verticalLayout->addLayout(ui->horizontalLayout);

    connect(ui->firstPageButton, &QPushButton::clicked, this, &KylOperationsWidget::OnFirstPageReportButtonClicked);
    connect(ui->secondPageButton, &QPushButton::clicked, this, &KylOperationsWidget::OnSecondPageReportButtonClicked);
    connect(ui->thirdPageButton, &QPushButton::clicked, this, &KylOperationsWidget::OnThirdPageReportButtonClicked);
    connect(ui->fourthPageButton, &QPushButton::clicked, this, &KylOperationsWidget::OnFourthPageReportButtonClicked);
    connect(ui->fifthPageButton, &QPushButton::clicked, this, &KylOperationsWidget::OnFifthPageReportButtonClicked);
}

KylOperationsWidget::~KylOperationsWidget()
{
    delete ui;
}

// Button 1 asks for page 0 and button 5 for page 4.
void KylOperationsWidget::OnFirstPageReportButtonClicked() { RequestPage(0); }
void KylOperationsWidget::OnSecondPageReportButtonClicked() { RequestPage(1); }
void KylOperationsWidget::OnThirdPageReportButtonClicked() { RequestPage(2); }
void KylOperationsWidget::OnFourthPageReportButtonClicked() { RequestPage(3); }
void KylOperationsWidget::OnFifthPageReportButtonClicked() { RequestPage(4); }

void KylOperationsWidget::RequestPage(int page)
{
    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    // When there is no wallet, or the helper sends nothing, the customer is told at level 2 and
    // ReportAsked is not emitted.
    if (!wallet
        || !requests.Ask(
            walletui::kReportRequest,
            [&](QObject* receiver, const char* member) {
                // The helper supplies the receiver and slot for the reply, and the reply goes on
                // to OnGetReportResponseReceived.
                return wallet->GetReport(session.login, session.sid, page, receiver, member);
            },
            [this](QNetworkReply* reply) { OnGetReportResponseReceived(reply); }))
        Notify(2, kSendFailed);
    else
        emit ReportAsked();
}

void KylOperationsWidget::GiveUpReport()
{
    // Gives up the report request kept under the same key that RequestPage asked with.
    requests.GiveUp(walletui::kReportRequest);
}

void KylOperationsWidget::OnGetReportResponseReceived(QNetworkReply* finished)
{
    QString text;
    // ReadReply yields the reply's text; when it returns false (no connection or a bad reply, with
    // the two messages given), nothing more happens here.
    if (!walletui::ReadReply(finished, QStringLiteral("GetReport"), 2,
                             QStringLiteral("Ошибка при запросе истории операций, нет связи с сервером"),
                             QStringLiteral("Ошибка при запросе истории операций, некорректный ответ от сервера"),
                             &text))
        return;
    IKylCore* wallet = walletui::Wallet();
    const ReportsResponse reply = wallet->ParseGetReportResponse(text);
    switch (reply.error) {
    case 100:
        // Operations that fail the customer check are not shown, and the previous report stays on
        // screen.
        if (!walletui::TheCustomersOperations(reply.operations)) {
            Notify(2, kNotTheCustomers);
            break;
        }
        // An empty list is still shown, so the view loses its previous rows and keeps only the
        // header row.
        if (reply.operations.isEmpty())
            Notify(1, kNoData);
        ShowReport(reply.operations);
        break;
    case 730:
        emit SessionClosed();
        break;
    default:
        // Any other code shows the wallet's description of that code at level 0.
        Notify(0, tr("%1").arg(wallet->GetErrorDescription(reply.error), 0, QLatin1Char(' ')));
        break;
    }
}

QString KylOperationsWidget::StatusName(int state)
{
    // Incoming operations always pass 100 here; any state not listed reads as unknown.
    switch (state) {
    case 100:
        return QStringLiteral("Проведен");
    case 200:
        return QStringLiteral("Отклонен");
    case 201:
        return QStringLiteral("Отменен");
    case 300:
        return QStringLiteral("Обрабатывается");
    case 400:
        return QStringLiteral("Обрабатывается провайдером");
    default:
        return QStringLiteral("Неизвестно");
    }
}

QString KylOperationsWidget::AccountNumber(int accountId)
{
    for (const Account& account : walletui::Session().accounts) {
        if (account.id == accountId)
            return account.number;
    }
    // An account missing from the session's list falls back to its id as digits, so an id of 42
    // becomes "42".
    return tr("%1").arg(accountId);
}

QString KylOperationsWidget::ReportHtml(const QList<Operation>& operations)
{
    IKylCore* wallet = walletui::Wallet();
    // Without a wallet the provider cell stays empty.
    auto serviceName = [wallet](int service) { return wallet ? wallet->GetServiceName(service) : QString(); };
    const QString login = walletui::Session().login;
    QString rows;
    int number = 1;
    for (const Operation& operation : operations) {
        QString date;
        QString provider;
        QString details;
        QString amount;
        QString status;
        // A nonzero type is shown as incoming: its creation date only, the incoming service's
        // name, the customer's login after +7, the debit as a positive amount and a fixed
        // "Проведен" status.
        if (operation.type) {
            date = operation.created.toHtmlEscaped();
            provider = serviceName(kIncomingService);
            details = tr("+7%1").arg(login.toHtmlEscaped());
            amount = Roubles(operation.debit);
            status = StatusName(100);
        } else {
            // Server texts are escaped piece by piece before markup such as <br/> goes in; the
            // provider and the account are escaped when they are inserted into the row.
            date = tr("%1 /<br/>%2").arg(operation.created.toHtmlEscaped(), operation.checked.toHtmlEscaped());
            provider = serviceName(operation.service);
            details = operation.paydata.toHtmlEscaped();
            amount = QStringLiteral("-") + Roubles(operation.accepted);
            status = StatusName(operation.state);
        }
        // The multi-argument arg fills all eight fields in one pass, so a % sign in server text is
        // not expanded a second time.
        rows += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td>"
                               "<td>%8</td></tr>")
                    .arg(QString::number(number), QString::number(operation.id), date,
                         AccountNumber(operation.account).toHtmlEscaped(), provider.toHtmlEscaped(), details, amount,
                         status);
        // Row numbers run from 1 in list order, separate from the operation id.
        ++number;
    }
    const QString table =
        QStringLiteral("<table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
                       "<td>№</td><td>ID</td><td>Дата (создан/проведен)</td><td>Счет</td><td>Провайдер</td>"
                       "<td>Реквизиты</td><td>Сумма</td><td>Статус</td></tr>%1</table>")
            .arg(rows);
    return QStringLiteral("<html><body>%1</body></html>")
        .arg(QStringLiteral("<h2>Список операций</h2><br/>%1<br/>").arg(table));
}

void KylOperationsWidget::ShowReport(QList<Operation> operations)
{
    // Each report replaces the whole content of the view.
    ui->operationsView->setHtml(ReportHtml(operations));
}

#include "moc_kyloperationswidget.cpp"
