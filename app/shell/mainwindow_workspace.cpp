// The main window's services and its workspace: docks, provider grid, tool
// bar, rights checks, refresh and connection check.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <memory>
#include <utility>

#include "applicationsettingswindow.h"
#include "clock.h"
#include "collectionnotice.h"
#include "encashmentwidget.h"
#include "fastpaymentwidget.h"
#include "ikylcore.h"
#include "infowidget.h"
#include "itavcore.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "operatordialogs.h"
#include "paymentsimportwidget.h"
#include "paymentstablewidget.h"
#include "paymentwindow.h"
#include "periodslices.h"
#include "permissions.h"
#include "providerslistwidget.h"
#include "providerstablewidget.h"
#include "unconfirmedpayments.h"
#include "removedirectory.h"
#include "requestbodies.h"
#include "requestsmanager.h"
#include "statisticswidget.h"
#include "windowfit.h"

QWidget* MainWindow::InfoBlock() const
{
    return infoWidget;
}

void MainWindow::UserNotifyNeeded(LogEntryContainer entry)
{
    Dialogs()->Notify(entry.level, entry.text);
}

int MainWindow::HasPermission(const QString& objectName)
{
    return Permissions::FlagsFor(currentUser.permissions, objectName);
}

bool MainWindow::RemoveDirectory(const QString& path)
{
    return RemoveDirectoryTree(path);
}

KylMainWindow* MainWindow::GetKylMainWindow() const
{
    return kylMainWindow;
}

KylAuthWindow* MainWindow::GetKylAuthWindow() const
{
    return kylAuthWindow;
}

void MainWindow::ShowKylMainWindow()
{
    if (kylMainWindow)
        kylMainWindow->ShowSession();
}

void MainWindow::RefreshAgentInfo()
{
    agentInfo = core->GetAgentInfo();
    if (agentLabel)
        agentLabel->setText(AgentText());
    setWindowTitle(WorkingTitle());
}

void MainWindow::ShowWaitBox(const QString& text)
{
    waitBox.setWindowFlags(Qt::Popup);
    waitBox.setStandardButtons(QMessageBox::Ok);
    waitBox.setIcon(QMessageBox::Information);
    waitBox.setWindowTitle(QStringLiteral("Ожидание"));
    waitBox.setText(text);
    waitBox.show();
}

QList<QPair<QString, QKeySequence>> MainWindow::ToolKeys()
{
    // Function keys, which every keyboard layout types alike (F10 opens a
    // menu on some desktops); Ctrl+Q ends the program as elsewhere.
    return {
        {QStringLiteral("sendPaymentsToolButton"), QKeySequence(Qt::Key_F5)},
        {QStringLiteral("settingsToolButton"), QKeySequence(Qt::Key_F6)},
        {QStringLiteral("statisticsToolButton"), QKeySequence(Qt::Key_F7)},
        {QStringLiteral("encashToolButton"), QKeySequence(Qt::Key_F8)},
        {QStringLiteral("importPaymentsToolButton"), QKeySequence(Qt::Key_F9)},
        {QStringLiteral("checkConnectionToolButton"), QKeySequence(Qt::Key_F11)},
        {QStringLiteral("kylToolButton"), QKeySequence(Qt::Key_F12)},
        {QStringLiteral("exitToolButton"), QKeySequence(Qt::CTRL | Qt::Key_Q)},
    };
}

QString MainWindow::ToolTipWithKey(const QString& toolTip, const char* objectName)
{
    for (const auto& key : ToolKeys()) {
        if (key.first == QLatin1String(objectName))
            return QStringLiteral("%1 (%2)").arg(toolTip, key.second.toString(QKeySequence::NativeText));
    }
    return toolTip;
}

QToolButton* MainWindow::AddToolButton(const QString& icon, const QString& toolTip, const char* objectName)
{
    auto* button = new QToolButton(this);
    button->setObjectName(QLatin1String(objectName));
    button->setIcon(QIcon(icon));
    button->setToolTip(ToolTipWithKey(toolTip, objectName));
    ui->mainToolBar->addWidget(button);
    ui->mainToolBar->addSeparator();
    toolButtons.append(button);
    // The key works wherever the main window has the keyboard, the button
    // shown or in the bar's overflow; a disabled button takes no key.
    for (const auto& key : ToolKeys()) {
        if (key.first != QLatin1String(objectName))
            continue;
        auto* action = new QAction(this);
        action->setObjectName(QLatin1String(objectName) + QStringLiteral("Key"));
        action->setShortcut(key.second);
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
        connect(action, &QAction::triggered, button, &QToolButton::click);
    }
    return button;
}

void MainWindow::SetupWorkspace()
{
    if (workspaceReady)
        return;
    workspaceReady = true;

    setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::TopRightCorner, Qt::RightDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);

    auto* fastPayment = new FastPaymentWidget(dataPath, this);
    addDockWidget(Qt::LeftDockWidgetArea, fastPayment);
    ProvidersListWidget* const providersList = fastPayment->providersListWidget;
    firstField = providersList->SearchBox();
    // A dictionary update read before the tree is filled wins over the
    // providers read at the start.
    auto listFilled = std::make_shared<bool>(false);
    connect(requestsManager, &RequestsManager::OnDictionariesUpdated, providersList, [providersList, listFilled]() {
        *listFilled = true;
        providersList->OnDictionariesUpdated();
    });

    auto* providersGrid = new ProvidersTableWidget(dataPath, this);
    providersGrid->setObjectName(QStringLiteral("providersTableWidget"));
    ui->mainGrid->addWidget(providersGrid);
    // The tree and the grid are each filled in a turn of their own after
    // the sign-in's: with thousands of providers each is a good part of a
    // turn's work (the tree looks for every provider's picture). The
    // missing pictures are looked for from the turn after (reading the
    // providers is a turn's work of its own); a first run's own load has
    // just asked for every picture.
    RunNextTurn(providersList, [this, providersList, providersGrid, listFilled]() {
        if (!*listFilled)
            providersList->SetProviders(providersCache);
        *listFilled = true;
        RunNextTurn(providersGrid, [this, providersGrid]() {
            providersGrid->OnDictionariesUpdated();
            if (!firstRunDone)
                RequestMissingProviderPictures();
        });
    });
    connect(requestsManager, &RequestsManager::OnDictionariesUpdated, providersGrid,
            &ProvidersTableWidget::OnDictionariesUpdated);
    // Pictures that arrive later (a first load's, an update's) show as they
    // come: the grid and the tree take the providers whose pictures were
    // stored, a burst of them at once, without reading the providers again.
    picturesRefresh = new QTimer(this);
    picturesRefresh->setSingleShot(true);
    picturesRefresh->setInterval(kPicturesRefreshMs);
    connect(picturesRefresh, &QTimer::timeout, this, [this, providersGrid, list = fastPayment->providersListWidget]() {
        const QSet<int> stored = std::exchange(picturesStored, QSet<int>());
        providersGrid->AddPictures(stored);
        list->AddPictures(stored);
    });

    paymentsTable = new PaymentsTableWidget(this);
    connect(paymentsTable, &PaymentsTableWidget::OnUnsentPaymentDeleted, requestsManager,
            &RequestsManager::OnUnsentPaymentDeleted);
    // Payments registered, sent and answered change their own rows: the
    // journal follows the queue itself. New dictionaries may rename
    // providers: the period is read again.
    connect(requestsManager, &RequestsManager::OnDictionariesUpdated, paymentsTable,
            &PaymentsTableWidget::ReloadPayments);
    addDockWidget(Qt::BottomDockWidgetArea, paymentsTable);
    // Sales a stop or a refusing register left owed are shown at once.
    paymentsTable->ShowOwedSalesIfAny();
    // Payments a stop cut between the operator's "Да" and the notice of
    // their outcome are named before anything is paid again.
    TellUnconfirmedPayments();
    // So is an import cut short (a kill, a register that stopped it): its
    // window opens with what is left of it, ready to go on.
    if (PaymentsImportWidget::CutRunWaiting())
        QTimer::singleShot(0, this, &MainWindow::OnImportPaymentsToolButtonClicked);

    infoWidget = new InfoWidget(this);
    if (settings.UseInfoBlock) {
        addDockWidget(Qt::RightDockWidgetArea, infoWidget);
        connect(requestsManager, &RequestsManager::OnDictionariesUpdated, infoWidget,
                qOverload<>(&InfoWidget::LoadContent));
    } else {
        // Created for the balance reply, but never shown.
        infoWidget->hide();
    }

    connect(AddToolButton(QStringLiteral(":/icons/images/sendPayments.24x24.png"), QStringLiteral("Обновить данные"),
                          "sendPaymentsToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnSendPaymentsToolButtonClicked);
    connect(AddToolButton(QStringLiteral(":/icons/images/gear.24x24.png"), QStringLiteral("Настройки"),
                          "settingsToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnSettingsToolButtonClicked);
    connect(AddToolButton(QStringLiteral(":/icons/images/statistics.24x24.png"), QStringLiteral("Статистика"),
                          "statisticsToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnShowStatisticsToolButtonClicked);
    connect(AddToolButton(QStringLiteral(":/icons/images/encash.24x24.png"), QStringLiteral("Инкассация"),
                          "encashToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnEncashToolButtonClicked);
    connect(AddToolButton(QStringLiteral(":/icons/images/importPayments.24x24.png"),
                          QStringLiteral("Импорт платежей"), "importPaymentsToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnImportPaymentsToolButtonClicked);
    connect(AddToolButton(QStringLiteral(":/icons/images/checkConnection.24x24.png"),
                          QStringLiteral("Проверка связи с сервером"), "checkConnectionToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnCheckConnectionToolButtonClicked);
    QToolButton* kylButton =
        AddToolButton(QStringLiteral(":/icons/images/kyl.24x24.png"), QStringLiteral("Кошелек Kyl"), "kylToolButton");
    connect(kylButton, &QToolButton::clicked, this, &MainWindow::OnKylAuthButtonClicked);
    if (walletNotSetUp) {
        kylButton->setEnabled(false);
        kylButton->setToolTip(kWalletNotSetUp);
    }
    connect(AddToolButton(QStringLiteral(":/icons/images/exitApp.24x24.png"), QStringLiteral("Выход"),
                          "exitToolButton"),
            &QToolButton::clicked, this, &MainWindow::OnExitToolButtonClicked);

    auto* spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    ui->mainToolBar->addWidget(spacer);

    // Until the first answer there is no balance to show: said so, never a
    // sum the server did not give.
    balanceLabel = new QLabel(QStringLiteral("Баланс агента: нет данных"), this);
    balanceLabel->setObjectName(QStringLiteral("balanceLabel"));
    balanceLabel->setTextFormat(Qt::PlainText);
    QAction* balanceAction = ui->mainToolBar->addWidget(balanceLabel);
    if (!May(Permissions::Act::SeeBalance))
        balanceAction->setVisible(false);

    connect(fastPayment->providersListWidget, &ProvidersListWidget::OnProviderSelected, this,
            &MainWindow::ShowPaymentWindow);
    connect(providersGrid, &ProvidersTableWidget::OnProviderSelected, this, &MainWindow::ShowPaymentWindow);

    // Collection notices the server had not answered when the program last ended.
    CollectionNotice::ResendPending();
}

void MainWindow::ShowPaymentWindow(int providerId)
{
    if (!May(Permissions::Act::TakePayment)) {
        TellOperator(1, kNoRights);
        return;
    }
    if (!hasMoney)
        TellOperator(1, kNoFunds);

    // Read at once, as the window's rates are: a file another program holds
    // is not waited for, and the window is not offered on what could not
    // be read: the operator is told why instead.
    Provider provider;
    bool held = false;
    const bool read = core->ReadWithoutWaiting(
        [&]() {
            provider = core->GetProviderByID(providerId);
            return true;
        },
        &held, nullptr);
    if (!read) {
        TellOperator(2, kPaymentWindowNotOpened.arg(held ? PaymentWindow::kRatesHeld : PaymentWindow::kRatesFailed));
        return;
    }

    if (!paymentWindow)
        paymentWindow = new PaymentWindow(provider, this);
    else
        paymentWindow->SetProvider(provider);
    if (!paymentWindow->RatesRead()) {
        TellOperator(2, kPaymentWindowNotOpened.arg(paymentWindow->RatesRefusal()));
        return;
    }
    paymentWindow->setWindowTitle(tr("Новый платеж - %1").arg(provider.Name));
    WindowFit::Present(paymentWindow, this);
}

void MainWindow::OnSendPaymentsToolButtonClicked()
{
    if (!May(Permissions::Act::RefreshData)) {
        TellOperator(1, kNoRights);
        return;
    }
    if (!requestsManager)
        return;
    ShowWaitBox(QStringLiteral("Обмен данными с сервером..."));
    if (settings.UseInfoBlock)
        requestsManager->AddRequest(ServerRequest(RequestBodies::Balance().toUtf8(), infoWidget, "1OnBalanceReceived()"));
    const QString reference = RequestBodies::Reference(core->GetDictionariesVersions(), settings.UseInfoBlock);
    if (!reference.isEmpty()) {
        requestsManager->AddRequest(
            ServerRequest(reference.toUtf8(), requestsManager, "1OnDictionariesUpdatesReceived()"));
    }
    const int passesBefore = requestsManager->PassesBegun();
    requestsManager->OnPaymentsProcessingNeeded();
    requestsManager->OnRequestsProcessingNeeded();
    // The operator hears what became of the payments that wait: those this
    // press sent and got no answer, or those still waiting out their pause
    // (nothing was sent for them).
    if (requestsManager->PassesBegun() == passesBefore) {
        TellUnsent(false);
        return;
    }
    const int pass = requestsManager->PassesBegun();
    auto told = std::make_shared<QMetaObject::Connection>();
    *told = connect(requestsManager, &RequestsManager::PassEnded, this,
                    [this, pass, told](int ended, bool status, int unanswered) {
                        if (ended != pass)
                            return;
                        disconnect(*told);
                        if (!status && unanswered > 0)
                            TellUnsent(true);
                    });
}

QString MainWindow::UnsentText(int waiting, bool unanswered, const QDateTime& nextTry)
{
    QString text = unanswered ? QStringLiteral("Платежи не отправлены: сервер не ответил (нет связи с сервером).\n")
                              : QString();
    text += QStringLiteral("Неотправленных платежей: %1.").arg(waiting);
    if (nextTry.isValid())
        text += QStringLiteral(" Следующая попытка отправки — в %1.").arg(nextTry.toString(QStringLiteral("hh:mm:ss")));
    text += QStringLiteral(" Платежи сохранены и будут отправлены автоматически.");
    return text;
}

void MainWindow::TellUnsent(bool unanswered)
{
    if (!requestsManager)
        return;
    const int waiting = requestsManager->PaymentsWaiting();
    if (waiting == 0)
        return;
    // Payments that wait after sends left without an answer: the server is
    // not answering, whether or not this press sent anything.
    const QList<int> unsent = requestsManager->PaymentsToSend().keys();
    for (int i = 0; i < unsent.size() && !unanswered; ++i)
        unanswered = requestsManager->UnansweredSends(unsent.at(i)) > 0;
    if (waitBox.isVisible())
        waitBox.close();
    TellOperator(1, UnsentText(waiting, unanswered, requestsManager->NextSendTry()));
}

void MainWindow::OnCheckConnectionToolButtonClicked()
{
    if (!requestsManager)
        return;
    const Encashment period = core->GetCurrentEncashmentPeriod();
    ShowWaitBox(QStringLiteral("Идет установка связи с сервером..."));
    // Counted in stretches by the queue, like the statistics message (the
    // period may hold a year of payments); sent as soon as it is counted.
    requestsManager->CountPeriod(period, this, [this, period](const PaymentCounts& counts) {
        if (!requestsManager)
            return;
        const QString body = RequestBodies::ConnectionCheck(appVersion, period, counts);
        requestsManager->AddRequest(ServerRequest(body.toUtf8(), this, "1OnCheckConnectionResponseReceived()"));
        requestsManager->OnRequestsProcessingNeeded();
    });
}

void MainWindow::OnCheckConnectionResponseReceived()
{
    waitBox.close();
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const QString text = reply ? core->ReadResponse(reply) : QString();
    // An empty text is no answer at all; the parser is asked only about one.
    const int result = text.isEmpty() ? -1 : core->ParseStatisticsResponse(text);
    if (result == 0)
        hasMoney = false;
    else if (result == 1)
        hasMoney = true;
    if (!text.isEmpty())
        TellOperator(0, QStringLiteral("Связь с сервером успешно установлена"));
    else
        TellOperator(1, QStringLiteral("Связь с сервером отсутствует"));
}

void MainWindow::OnSettingsToolButtonClicked()
{
    if (!May(Permissions::Act::OpenSettings)) {
        TellOperator(1, kNoRights);
        return;
    }
    auto* window = new ApplicationSettingsWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(Qt::Tool);
    // It takes the keyboard: F6 and then typing goes to the settings, not to
    // the main window under it.
    WindowFit::Present(window, this);
}

template <typename W, typename Make>
void MainWindow::ShowKeptWindow(QPointer<W>& kept, const QString& title, Make make)
{
    if (!kept) {
        kept = make();
        kept->setAttribute(Qt::WA_DeleteOnClose);
        kept->setWindowFlags(Qt::Window);
    } else {
        // Closed and asked for again before the event loop deleted it: it
        // stays (the deletion it waits for is withdrawn).
        QCoreApplication::removePostedEvents(kept, QEvent::DeferredDelete);
    }
    kept->setWindowTitle(title);
    WindowFit::Present(kept, this);
}

void MainWindow::OnShowStatisticsToolButtonClicked()
{
    if (!May(Permissions::Act::OpenStatistics)) {
        TellOperator(1, kNoRights);
        return;
    }
    ShowKeptWindow(statisticsWindow, QStringLiteral("Отчет по платежам"), [this]() { return new StatisticsWidget(this); });
}

void MainWindow::OnEncashToolButtonClicked()
{
    if (!May(Permissions::Act::OpenEncashment)) {
        TellOperator(1, kNoRights);
        return;
    }
    ShowKeptWindow(encashmentWindow, tr("Инкассация платежной точки %1").arg(settings.PointID),
                   [this]() { return new EncashmentWidget(this); });
}

void MainWindow::OnImportPaymentsToolButtonClicked()
{
    ShowKeptWindow(importWindow, QStringLiteral("Импорт платежей из CSV-файла"),
                   [this]() { return new PaymentsImportWidget(this); });
}

void MainWindow::OnKylAuthButtonClicked()
{
    // Without the plug-in, or when it loaded but did not come up (there is no
    // wallet sign-in then), the wallet cannot be used.
    if (!wallet || !kylAuthWindow) {
        TellOperator(2, QStringLiteral("Плагин не загружен, работа с кошельком Kyl невозможна"));
        return;
    }
    // A customer at the wallet (a sign-in or a cabinet open): the button
    // only brings that window forward; the scanner it may be using is left
    // alone.
    if (kylAuthWindow->CustomerAtWallet()) {
        kylAuthWindow->StartAuthorization();
        return;
    }
    if (!wallet->InitScanner()) {
        TellOperator(2, QStringLiteral("Ошибка при инициализации сканера отпечатков пальцев, работа с "
                                       "соответствующими функциями будет невозможна"));
    }
    kylAuthWindow->setFocus(Qt::OtherFocusReason);
    kylAuthWindow->StartAuthorization();
}

void MainWindow::TellUnconfirmedPayments()
{
    // What the last run left, read now: a payment noted by this run is its
    // own to settle.
    QList<UnconfirmedPayments::Entry> left;
    QString error;
    if (!UnconfirmedPayments(dataPath).Left(&left, &error)) {
        Log(2, QStringLiteral("The payments a stop may have kept from the operator cannot be named: %1").arg(error));
        return;
    }
    if (left.isEmpty())
        return;
    QTimer::singleShot(0, this, [this, left]() {
        Log(1, QStringLiteral("%1 payments whose outcome the operator may not have seen before the last stop are named")
                   .arg(left.size()));
        TellOperator(1, UnconfirmedPayments::Notice(core, left, Clock::Current().Now()));
        // Told: the next start does not name them again.
        QString error;
        if (!UnconfirmedPayments(dataPath).Forget(left, &error))
            Log(2, error);
    });
}

void MainWindow::OnExitToolButtonClicked()
{
    if (Dialogs()->AskDefaultNo(QStringLiteral("Завершение работы"),
                                QStringLiteral("Вы действительно хотите выйти из приложения?")))
        Quit();
}
