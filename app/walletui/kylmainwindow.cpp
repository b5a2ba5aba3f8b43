#include "kylmainwindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QDomDocument>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPixmap>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>
#include <QtConcurrent>

#include "buttonstyle.h"
#include "fastpaymentwidget.h"
#include "ikylcore.h"
#include "kylaccountswidget.h"
#include "kylauthwindow.h"
#include "kylmemostablewidget.h"
#include "kyloperationswidget.h"
#include "kylpaymentwindow.h"
#include "kylsettingswidget.h"
#include "operatordialogs.h"
#include "providerslistwidget.h"
#include "shellservices.h"
#include "walletshell.h"
#include "windowfit.h"
#include "xmltree.h"

const QString KylMainWindow::kSessionTakenOver =
    QStringLiteral("Была произведена авторизация на другом устройстве, кабинет будет закрыт");

namespace {

const QString kAccounts = QStringLiteral("GetAccounts");

constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 480;

const QString kTouch = QStringLiteral("Приложите палец к сканеру");
const QString kTouchAgain = QStringLiteral("Приложите палец к сканеру еще раз");
const QString kTakeOff = QStringLiteral("Уберите палец со сканера");

const char kCabinetStyleSheet[] =
    "QWidget#centralWidget, QDialog, QTreeWidget { background-color: #dbd9d9; color: #1b1b1b; }\n"
    "QToolButton { background-color: white; border: 2px solid white; border-radius: 5px; }\n"
    "QTreeView::item:hover { background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #e7effd, "
    "stop: 1 #cbdaf1); border: 1px solid #bfcde4; }\n"
    "QTreeView::item:selected { background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #6ea1f1, "
    "stop: 1 #567dbc); border: 1px solid #567dbc; }\n"
    "QTreeView::branch:has-siblings:!adjoins-item { border-image: url(:/icons/images/vline.png) 0; }\n"
    "QTreeView::branch:has-siblings:adjoins-item { border-image: url(:/icons/images/branch-more.png) 0; }\n"
    "QTreeView::branch:!has-children:!has-siblings:adjoins-item { "
    "border-image: url(:/icons/images/branch-end.png) 0; }\n"
    "QTreeView::branch:has-children:!has-siblings:closed, QTreeView::branch:closed:has-children:has-siblings { "
    "border-image: none; image: url(:/icons/images/branch-closed.png); }\n"
    "QTreeView::branch:open:has-children:!has-siblings, QTreeView::branch:open:has-children:has-siblings { "
    "border-image: none; image: url(:/icons/images/branch-open.png); }\n";

// The tool button the keyboard is on: the frame of the program's buttons.
QString ToolButtonFocusStyle()
{
    return QString::fromLatin1(KESTRUM_FOCUS_BUTTON_STYLE).replace(QLatin1String("QPushButton"),
                                                                   QLatin1String("QToolButton"));
}

// Whether a successful reply carries a dictionary; `problem` gets the line
// to log when the text is no document or the reply was refused.
bool HasDictionary(const QString& name, const QString& xml, QString* problem)
{
    if (xml.isEmpty())
        return false;
    // Read as it streams, within the bounds the wallet's parsers read every
    // reply in: an update may be large, and only its outline is asked for.
    const BoundedXml::Outline outline = BoundedXml::ReadOutline(xml, KylXmlTree::Limits());
    if (!outline.xmlError.isEmpty()) {
        *problem = QStringLiteral("Error while parsing taxes dictionary: %1").arg(outline.xmlError);
        return false;
    }
    if (!outline.hasDocument)
        return false;
    if (!outline.hasResult) {
        *problem = QStringLiteral("Error while checking dictionary, document is empty");
        return false;
    }
    const QString code = outline.resultError;
    if (code.trimmed() != QLatin1String("100")) {
        *problem = QStringLiteral("Error while checking dictionary, server returned document error: %1").arg(code);
        return false;
    }
    return outline.items.contains(name);
}

} // namespace

KylMainWindow::KylMainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui)
{
    BuildForm();
    setDockNestingEnabled(false);
    setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::TopRightCorner, Qt::RightDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    BuildToolBar();

    ShellServices* shell = Shell();
    const QString dataPath = shell ? shell->GetDataPath() : QString();
    servicesDock = new FastPaymentWidget(dataPath, this);
    addDockWidget(Qt::LeftDockWidgetArea, servicesDock);
    connect(servicesDock->providersListWidget, &ProvidersListWidget::OnProviderSelected, this,
            &KylMainWindow::OnServiceSelected);

    if (IKylCore* wallet = walletui::Wallet())
        services = wallet->GetServicesSummary();

    memosWidget = new KylMemosTableWidget(dataPath, this);
    connect(memosWidget, &KylMemosTableWidget::OnMemoSelected, this, &KylMainWindow::OnMemoSelected);
    ui->mainGrid->addWidget(memosWidget);
    currentPage = memosWidget;

    accountsWidget = new KylAccountsWidget(this);
    connect(accountsWidget, &KylAccountsWidget::SessionClosed, this, &KylMainWindow::OnSessionClosed);
    connect(accountsWidget, &KylAccountsWidget::BalanceChanged, this, &KylMainWindow::OnPaymentAccepted);
    accountsWidget->hide();
    operationsWidget = new KylOperationsWidget(this);
    connect(operationsWidget, &KylOperationsWidget::SessionClosed, this, &KylMainWindow::OnSessionClosed);
    // The history is one data whoever asks for it: the newer request
    // replaces the older (a late page never covers a newer one).
    connect(operationsWidget, &KylOperationsWidget::ReportAsked, this, [this] { requests.GiveUp(walletui::kReportRequest); });
    operationsWidget->hide();

    paymentWindow = new KylPaymentWindow(this);
    connect(paymentWindow, &KylPaymentWindow::NewMemoCreated, this, &KylMainWindow::OnNewMemoCreated);
    connect(paymentWindow, &KylPaymentWindow::SessionClosed, this, &KylMainWindow::OnSessionClosed);
    connect(paymentWindow, &KylPaymentWindow::PaymentAccepted, this, &KylMainWindow::OnPaymentAccepted);
    // A payment that may have been made: the balance is asked afresh too.
    connect(paymentWindow, &KylPaymentWindow::PaymentOutcomeUnknown, this, &KylMainWindow::OnPaymentAccepted);
    connect(paymentWindow, &KylPaymentWindow::MemoDeleted, this, &KylMainWindow::OnMemoDeleted);

    settingsWidget = new KylSettingsWidget(this);
    connect(settingsWidget, &KylSettingsWidget::SessionClosed, this, &KylMainWindow::OnSessionClosed);
    settingsWidget->hide();

    promptBox.setStandardButtons(QMessageBox::Ok);
    promptBox.setIcon(QMessageBox::Information);
    promptBox.setWindowTitle(QStringLiteral("Сообщение"));
    promptBox.setWindowModality(Qt::NonModal);

    // Emitted on the worker's thread, delivered on this window's.
    connect(this, &KylMainWindow::DictionariesUpdateFinished, this, &KylMainWindow::OnDictionariesUpdateFinished);
    // The cabinet's pages use whatever room the screen has; on a small
    // screen it is never taller than the screen (its buttons stay on it).
    WindowFit::Fit(this, QSize(800, 800), WindowFit::kRoomyShare);
}

KylMainWindow::~KylMainWindow()
{
    // A worker still storing an update must not outlive the window it
    // reports to.
    for (QFuture<void>& worker : workers)
        worker.waitForFinished();
    delete ui;
}

void KylMainWindow::BuildForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("KylMainWindow"));
    resize(800, 800);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/kyl.24x24.png")));
    setStyleSheet(QString::fromUtf8(kCabinetStyleSheet) + ToolButtonFocusStyle());
    ui->centralWidget = new QWidget(this);
    ui->centralWidget->setObjectName(QStringLiteral("centralWidget"));
    ui->centralWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    ui->mainLayout = new QGridLayout(ui->centralWidget);
    ui->mainLayout->setObjectName(QStringLiteral("mainLayout"));
    ui->mainLayout->setContentsMargins(0, 0, 0, 0);
    ui->mainGrid = new QGridLayout;
    ui->mainGrid->setObjectName(QStringLiteral("mainGrid"));
    ui->mainGrid->setSpacing(6);
    ui->mainLayout->addLayout(ui->mainGrid, 0, 0);
    setCentralWidget(ui->centralWidget);
    ui->mainToolbar = new QToolBar(this);
    ui->mainToolbar->setObjectName(QStringLiteral("mainToolbar"));
    addToolBar(Qt::TopToolBarArea, ui->mainToolbar);
    setWindowTitle(QStringLiteral("Онлайн-кошелек VESKO"));
    ui->mainToolbar->setWindowTitle(QStringLiteral("toolBar"));
}

void KylMainWindow::BuildToolBar()
{
    QToolBar* bar = ui->mainToolbar;
    auto addButton = [&](const char* name, const char* icon, const QString& tip, void (KylMainWindow::*slot)()) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QLatin1String(name));
        button->setIcon(QIcon(QLatin1String(icon)));
        button->setToolTip(tip);
        connect(button, &QToolButton::clicked, this, slot);
        bar->addWidget(button);
    };
    addButton("myAccountsToolButton", ":/icons/images/kyl.myAccs.png", QStringLiteral("Мои счета"),
              &KylMainWindow::OnMyAccountsToolButtonClicked);
    bar->addSeparator();
    addButton("reportsToolButton", ":/icons/images/kyl.reports.png", QStringLiteral("История операций"),
              &KylMainWindow::OnReportsToolButtonClicked);
    bar->addSeparator();
    addButton("templatesToolButton", ":/icons/images/kyl.templates.png", QStringLiteral("Шаблоны"),
              &KylMainWindow::OnTemplatesToolButtonClicked);
    bar->addSeparator();
    addButton("settingsToolButton", ":/icons/images/kyl.settings.png", QStringLiteral("Настройки"),
              &KylMainWindow::OnSettingsToolButtonClicked);
    bar->addSeparator();
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    bar->addWidget(spacer);
    balanceLabel = new QLabel(QStringLiteral("<b>Баланс: ...</b>"), bar);
    balanceLabel->setObjectName(QStringLiteral("balanceLabel"));
    balanceLabel->setTextFormat(Qt::RichText);
    bar->addWidget(balanceLabel);
    bar->addSeparator();
    userLabel = new QLabel(QStringLiteral("<b>Анонимно</b>"), bar);
    userLabel->setObjectName(QStringLiteral("userLabel"));
    userLabel->setTextFormat(Qt::RichText);
    bar->addWidget(userLabel);
    bar->addSeparator();
    addButton("exitToolButton", ":/icons/images/kyl.exit.png", QStringLiteral("Завершение работы"),
              &KylMainWindow::OnExitToolButtonClicked);
}

// ---------------------------------------------------------------------------
// Session

QString KylMainWindow::BalanceText(const QList<Account>& accounts)
{
    if (accounts.isEmpty())
        return QStringLiteral("<b>Баланс: 0.00 руб.</b>");
    qint64 total = 0;
    for (const Account& account : accounts) {
        if (!account.disabled)
            total += qint64(account.available) + qint64(account.wait);
    }
    return tr("<b>Баланс: %1 руб.</b>").arg(walletui::Roubles(total));
}

QString KylMainWindow::CustomerText(const AuthResponse& session)
{
    if (!session.name.isEmpty())
        return tr("%1 %2 %3 (+7%4)")
            .arg(session.surname.toHtmlEscaped(), session.name.toHtmlEscaped(), session.patronymic.toHtmlEscaped(),
                 session.login.toHtmlEscaped());
    return tr("<b>Анонимно (+7%1)</b>").arg(session.login.toHtmlEscaped());
}

void KylMainWindow::ShowBalance()
{
    balanceLabel->setText(BalanceText(walletui::Session().accounts));
}

void KylMainWindow::ShowSession()
{
    const AuthResponse& session = walletui::Session();
    // What the customer holds is what the sign-in said; reads only show it.
    walletui::HoldAccounts(session.accounts);
    memosWidget->LoadMemos(session.memos);
    userLabel->setText(CustomerText(session));
    ShowBalance();
    servicesDock->providersListWidget->SetServices(services);
    SwitchPage(memosWidget);
    // Over the main window, with the keyboard in the services' search box:
    // what the customer types first chooses a service.
    servicesDock->providersListWidget->SearchBox()->setFocus(Qt::OtherFocusReason);
    WindowFit::Present(this, parentWidget());
}

void KylMainWindow::TakeKeyboardBack()
{
    // The wait box is a popup: while it is up the window system's activation
    // of the cabinet (just opened) is not taken, and once it goes no window
    // may be left with the keyboard. A window of the cabinet's own that has
    // it (the payment window, a code dialog) keeps it.
    if (!isVisible())
        return;
    for (QWidget* active = QApplication::activeWindow(); active; active = active->parentWidget()) {
        if (active == this)
            return;
    }
    raise();
    activateWindow();
    // The window system's activation that came while the popup was up went
    // to the window but not to its widgets (Qt takes no activation in a
    // popup's time): it is made theirs now.
    if (QGuiApplication::focusWindow() && QGuiApplication::focusWindow() == windowHandle()
        && QApplication::activeWindow() != this)
        QApplication::setActiveWindow(this);
}

void KylMainWindow::SwitchPage(QWidget* page)
{
    if (currentPage) {
        ui->mainGrid->removeWidget(currentPage);
        currentPage->hide();
    }
    ui->mainGrid->addWidget(page);
    page->show();
    currentPage = page;
}

void KylMainWindow::OnSessionClosed()
{
    // Everything the cabinet started ends before the customer is told, so
    // nothing goes on behind the message.
    walletui::EndSession();
    close();
    walletui::Notify(2, kSessionTakenOver);
}

void KylMainWindow::keyPressEvent(QKeyEvent* event)
{
    // Escape ends the cabinet as "Завершение работы" does: asked first, "Нет"
    // by default.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        OnExitToolButtonClicked();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void KylMainWindow::closeEvent(QCloseEvent* event)
{
    // Every road out of the cabinet (exit, the window closed, the session
    // closed or taken over) comes here: the payment window, the SMS code
    // dialogs and the fingerprint prompt go with it.
    paymentWindow->EndSession();
    settingsWidget->EndSession();
    accountsWidget->EndSession();
    ClosePrompt();
    requests.GiveUpAll();
    // A reply to anything asked in this session reaches nobody now.
    walletui::EndSession();
    event->accept();
}

// ---------------------------------------------------------------------------
// Tool bar

bool KylMainWindow::AskAccounts(QWidget* askedFrom)
{
    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    return wallet
           && requests.Ask(
               kAccounts,
               [&](QObject* receiver, const char* member) {
                   return wallet->GetAccounts(session.login, session.sid, receiver, member);
               },
               [this, askedFrom](QNetworkReply* reply) { OnAccountsResponseReceived(reply, askedFrom); });
}

void KylMainWindow::OnMyAccountsToolButtonClicked()
{
    if (!AskAccounts(currentPage))
        walletui::Notify(2, QStringLiteral("Ошибка при отправке запроса на получение счетов"));
    else
        accountsPageAskedFrom = currentPage;
}

void KylMainWindow::OnReportsToolButtonClicked()
{
    operationsWidget->GiveUpReport();
    const AuthResponse& session = walletui::Session();
    IKylCore* wallet = walletui::Wallet();
    if (!wallet
        || !requests.Ask(
            walletui::kReportRequest,
            [&](QObject* receiver, const char* member) {
                return wallet->GetReport(session.login, session.sid, 0, receiver, member);
            },
            [this, askedFrom = currentPage](QNetworkReply* reply) { OnGetReportResponseReceived(reply, askedFrom); }))
        walletui::Notify(2, QStringLiteral("Ошибка при отправке запроса на получение истории операций"));
}

void KylMainWindow::OnTemplatesToolButtonClicked()
{
    memosWidget->LoadMemos(walletui::Session().memos);
    SwitchPage(memosWidget);
}

void KylMainWindow::OnSettingsToolButtonClicked()
{
    settingsWidget->ResetPage();
    SwitchPage(settingsWidget);
}

void KylMainWindow::OnExitToolButtonClicked()
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    if (!shell->Dialogs()->AskDefaultNo(QStringLiteral("Завершение работы"),
                                        QStringLiteral("Вы действительно хотите завершить работу с кошельком?")))
        return;
    close();
}

// ---------------------------------------------------------------------------
// Replies

void KylMainWindow::OnAccountsResponseReceived(QNetworkReply* finished, QWidget* askedFrom)
{
    // The accounts page was asked for ("Мои счета") by this request or by
    // one it replaced; a balance alone is brought up to date silently.
    accountsPageAskedFrom = nullptr;
    const bool pageAsked = askedFrom != nullptr;
    QString text;
    if (!walletui::ReadReply(finished, QStringLiteral("GetAccounts"), 2,
                             pageAsked ? QStringLiteral("Ошибка при запросе счетов, нет связи с сервером") : QString(),
                             pageAsked ? QStringLiteral("Ошибка при запросе счетов, некорректный ответ от сервера")
                                       : QString(),
                             &text))
        return;
    IKylCore* wallet = walletui::Wallet();
    const AccountsResponse response = wallet->ParseGetAccountsResponse(text);
    if (response.error == 100) {
        if (!walletui::TheCustomersAccounts(QStringLiteral("GetAccounts"), response.accounts)) {
            // Not the customer's: what the cabinet shows stays.
            if (pageAsked)
                walletui::Notify(2, QStringLiteral("Ошибка при запросе счетов, некорректный ответ от сервера"));
            return;
        }
        walletui::Session().accounts = response.accounts;
        accountsWidget->ShowAccounts();
        ShowBalance();
        // The customer is moved to the accounts only from the page he asked
        // them on: one who has gone to another page meanwhile stays there.
        if (pageAsked && currentPage == askedFrom)
            SwitchPage(accountsWidget);
    } else if (response.error == 730) {
        OnSessionClosed();
    } else {
        walletui::Notify(0, tr("%1").arg(wallet->GetErrorDescription(response.error)));
    }
}

void KylMainWindow::OnGetReportResponseReceived(QNetworkReply* finished, QWidget* askedFrom)
{
    QString text;
    if (!walletui::ReadReply(finished, QStringLiteral("GetReport"), 2,
                             QStringLiteral("Ошибка при запросе истории операций, нет связи с сервером"),
                             QStringLiteral("Ошибка при запросе истории операций, некорректный ответ от сервера"), &text))
        return;
    IKylCore* wallet = walletui::Wallet();
    const ReportsResponse response = wallet->ParseGetReportResponse(text);
    if (response.error == 100) {
        if (!walletui::TheCustomersOperations(response.operations)) {
            walletui::Notify(2, KylOperationsWidget::kNotTheCustomers);
            return;
        }
        operationsWidget->ShowReport(response.operations);
        // As with the accounts: never away from a page the customer went to.
        if (currentPage == askedFrom)
            SwitchPage(operationsWidget);
    } else if (response.error == 730) {
        OnSessionClosed();
    } else if (response.error == -1) {
        walletui::Notify(2, QStringLiteral("Ошибка при запросе истории операций"));
    } else {
        walletui::Notify(0, tr("%1").arg(wallet->GetErrorDescription(response.error)));
    }
}

// ---------------------------------------------------------------------------
// Services, templates, payments

bool KylMainWindow::OpenPaymentWindow(const Service& service)
{
    // A payment on its way keeps its window: the choice is refused with a
    // word (SetService tells it), and the payment stays in front.
    const bool prepared = paymentWindow->SetService(service);
    if (prepared)
        paymentWindow->setWindowTitle(tr("Новый платеж - %1").arg(service.Title));
    return prepared;
}

void KylMainWindow::ShowPaymentWindow()
{
    // Over the cabinet, with the keyboard (a window already shown stays
    // where the customer put it).
    WindowFit::Present(paymentWindow, this);
}

void KylMainWindow::OnServiceSelected(int serviceId)
{
    IKylCore* wallet = walletui::Wallet();
    if (!wallet)
        return;
    OpenPaymentWindow(wallet->GetServiceByID(serviceId));
    ShowPaymentWindow();
}

void KylMainWindow::OnMemoSelected(int memoId)
{
    Memo found(0, -1, QString(), QString());
    for (const Memo& memo : walletui::Session().memos) {
        if (memo.id == memoId) {
            found = memo;
            break;
        }
    }
    IKylCore* wallet = walletui::Wallet();
    if (found.provider == -1 || !wallet) {
        walletui::Notify(2, QStringLiteral("Ошибка при подготовке данных шаблона"));
        return;
    }
    if (OpenPaymentWindow(wallet->GetServiceByID(found.provider)))
        paymentWindow->SetMemo(found.paydata, found.id);
    ShowPaymentWindow();
}

void KylMainWindow::OnNewMemoCreated()
{
    memosWidget->LoadMemos(walletui::Session().memos);
}

void KylMainWindow::OnMemoDeleted()
{
    memosWidget->LoadMemos(walletui::Session().memos);
}

void KylMainWindow::OnPaymentAccepted()
{
    const AuthResponse& session = walletui::Session();
    // A payment answered after the cabinet ended has no balance to show.
    if (session.sid.isEmpty())
        return;
    // The same data as "Мои счета": the newer request replaces an older one
    // (whose answer may be older than the payment), and takes over its
    // wish to show the accounts page.
    AskAccounts(requests.Waiting(kAccounts) ? accountsPageAskedFrom : nullptr);
}

// ---------------------------------------------------------------------------
// Scanner

void KylMainWindow::ClosePrompt()
{
    if (promptBox.isVisible())
        promptBox.close();
}

void KylMainWindow::Prompt(const QString& text)
{
    promptBox.setText(text);
    promptBox.show();
}

bool KylMainWindow::ScanWanted() const
{
    ShellServices* shell = Shell();
    const KylAuthWindow* authWindow = shell ? shell->GetKylAuthWindow() : nullptr;
    if (identifyForAuth)
        return authWindow && authWindow->IsScanning();
    if (identifyForPayment)
        return paymentWindow->Scanning();
    if (enrollForSettings)
        return settingsWidget->EnrollActive();
    return false;
}

void KylMainWindow::ScanErrorOccured()
{
    // A scan stopped because the window that started it has ended is no
    // fault of the scanner: nobody is told.
    if (!ScanWanted()) {
        walletui::Log(1, QStringLiteral("Fingerprint scanner error of a stopped scan ignored"));
        return;
    }
    if (identifyForPayment) {
        // The payment's confirmation ends with the scan: its prompt goes,
        // and the window says why and takes edits again.
        paymentWindow->OnScanFailed();
        return;
    }
    walletui::Notify(2, QStringLiteral("В работе сканера отпечатков пальцев возникла ошибка"));
}

void KylMainWindow::ScannerLoggingNeeded(LogEntry entry)
{
    if (IKylCore* wallet = walletui::Wallet())
        wallet->WriteLogEntry(entry);
}

void KylMainWindow::OnIdentifyTemplateReceived(QByteArray fingerTemplate)
{
    ClosePrompt();
    ShellServices* shell = Shell();
    KylAuthWindow* authWindow = shell ? shell->GetKylAuthWindow() : nullptr;
    // A template goes only to the window whose scan still runs: one that has
    // ended its scan (closed, cancelled, the cabinet ended) gets nothing.
    if (identifyForAuth) {
        if (authWindow && authWindow->IsScanning()) {
            authWindow->OnIdentifyTemplateReceived(fingerTemplate);
            authWindow->SetHint(QStringLiteral("Идентификация завершена"));
        }
    } else if (identifyForPayment) {
        paymentWindow->OnIdentifyTemplateReceived(fingerTemplate);
    } else if (enrollForSettings) {
        if (settingsWidget->EnrollActive())
            settingsWidget->OnEnrollTemplateReceived(fingerTemplate);
    }
}

void KylMainWindow::OnEnrollTemplateReceived(QByteArray fingerTemplate)
{
    ClosePrompt();
    if (enrollForSettings && settingsWidget->EnrollActive())
        settingsWidget->OnEnrollTemplateReceived(fingerTemplate);
}

void KylMainWindow::OnFirstFingerTouchRequested()
{
    ClosePrompt();
    ShellServices* shell = Shell();
    KylAuthWindow* authWindow = shell ? shell->GetKylAuthWindow() : nullptr;
    if (identifyForAuth) {
        if (authWindow)
            authWindow->SetHint(kTouch);
    } else if (enrollForSettings) {
        settingsWidget->SetHint(kTouch);
    } else {
        Prompt(kTouch);
    }
}

void KylMainWindow::OnAnotherFingerTouchRequested()
{
    ClosePrompt();
    ShellServices* shell = Shell();
    KylAuthWindow* authWindow = shell ? shell->GetKylAuthWindow() : nullptr;
    if (enrollForSettings) {
        settingsWidget->SetHint(kTouchAgain);
    } else if (identifyForAuth) {
        if (authWindow)
            authWindow->SetHint(kTouchAgain);
    } else {
        Prompt(kTouchAgain);
    }
}

void KylMainWindow::OnRemoveFingerRequested()
{
    ClosePrompt();
    ShellServices* shell = Shell();
    KylAuthWindow* authWindow = shell ? shell->GetKylAuthWindow() : nullptr;
    if (identifyForAuth) {
        if (authWindow)
            authWindow->SetHint(kTakeOff);
    } else if (enrollForSettings) {
        settingsWidget->SetHint(kTakeOff);
        settingsWidget->DecrementScansLeft();
    } else {
        Prompt(kTakeOff);
    }
}

QImage KylMainWindow::FrameImage(const uchar* frame)
{
    if (!frame)
        return QImage();
    // One byte a pixel read as a grey level; copied at once, since the
    // scanner layer reuses its buffer.
    return QImage(frame, kFrameWidth, kFrameHeight, kFrameWidth, QImage::Format_Grayscale8).copy();
}

void KylMainWindow::OnFingerprintBitmapReceived()
{
    IKylCore* wallet = walletui::Wallet();
    if (!wallet)
        return;
    const QImage image = FrameImage(wallet->GetImageBuffer());
    if (image.isNull())
        return;
    const QPixmap frame = QPixmap::fromImage(image);
    if (identifyForAuth) {
        ShellServices* shell = Shell();
        if (KylAuthWindow* authWindow = shell ? shell->GetKylAuthWindow() : nullptr)
            authWindow->SetFingerprintImage(frame);
    } else if (enrollForSettings) {
        settingsWidget->SetFingerprintImage(frame);
    }
}

// ---------------------------------------------------------------------------
// Dictionary update

void KylMainWindow::OnDictionariesUpdateReceived()
{
    QString text;
    if (!walletui::ReadReply(sender(), QStringLiteral("dictionaries update"), 2, QString(), QString(), &text))
        return;
    StartDictionariesUpdate(text);
}

void KylMainWindow::StartDictionariesUpdate(const QString& xml)
{
    waitBox.setWindowFlags(Qt::Popup);
    waitBox.setStandardButtons(QMessageBox::NoButton);
    waitBox.setIcon(QMessageBox::Information);
    waitBox.setWindowTitle(QStringLiteral("Ожидание"));
    waitBox.setText(QStringLiteral("Производится автоматическое обновление справочников..."));
    waitBox.show();

    ++updatesInFlight;
    workers.erase(std::remove_if(workers.begin(), workers.end(), [](const QFuture<void>& f) { return f.isFinished(); }),
                  workers.end());
    workers.append(QtConcurrent::run([this, xml]() { ParseAndSaveDictionaries(xml); }));
}

void KylMainWindow::ParseAndSaveDictionaries(QString xml)
{
    IKylCore* wallet = walletui::Wallet();
    if (wallet) {
        KylDictionaryUpdate update;
        update.versions = wallet->ParseDictionariesVersions(xml);
        update.services = wallet->ParseServicesDictionary(xml);
        update.taxes = wallet->ParseTaxesDictionary(xml);
        QString unused;
        update.hasServices = !update.services.isEmpty() || HasDictionary(QStringLiteral("service"), xml, &unused);
        // The taxes parser has already logged what is wrong with the text.
        update.hasTaxes = !update.taxes.isEmpty() || HasDictionary(QStringLiteral("commission"), xml, &unused);
        // One transaction; the versions go last and only with the
        // dictionaries stored, so a failed update is asked for again.
        if (update.hasServices || update.hasTaxes)
            wallet->StoreDictionaryUpdate(update);
    }
    emit DictionariesUpdateFinished();
}

bool KylMainWindow::CheckDictionaryDocument(QString name, QString xml)
{
    QString problem;
    const bool present = HasDictionary(name, xml, &problem);
    if (!problem.isEmpty())
        walletui::Log(problem);
    return present;
}

void KylMainWindow::OnDictionariesUpdateFinished()
{
    if (updatesInFlight > 0)
        --updatesInFlight;
    if (updatesInFlight == 0 && waitBox.isVisible()) {
        waitBox.hide();
        TakeKeyboardBack();
    }
    if (IKylCore* wallet = walletui::Wallet())
        services = wallet->GetServicesSummary();
    servicesDock->providersListWidget->SetServices(services);
}

#include "moc_kylmainwindow.cpp"
