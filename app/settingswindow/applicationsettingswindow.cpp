/*
 * A settings window made of tabs that a SettingsForm builds; the rights of the user decide which
 * tabs are disabled or removed, and the console tab exists only when a "console" entry sits in the
 * data folder. The processing tab copies AppSettings into its controls when the window opens, and
 * its apply button writes them back and saves the configuration. The dictionaries tab lists
 * dictionary versions, queues a full reload request and can reset the registration. The console
 * hands a typed request to the request queue, and the reply comes back to
 * OnConsoleTabResponseReceived. Each handler returns early when Shell() gives no shell.
 */
#include "applicationsettingswindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTextCursor>
#include <QTreeWidget>

#include "AppPaths.h"
#include "common/requestroads.h"
#include "itavcore.h"
#include "ikylcore.h"
#include "operatordialogs.h"
#include "permissions.h"
#include "requestsmanager.h"
#include "settingsrules.h"
#include "shellservices.h"
#include "windowfit.h"

const QString ApplicationSettingsWindow::kConfigSaved = QStringLiteral(
    "Конфигурация успешно сохранена, для вступления всех изменений в силу необходимо перезапустить приложение");
const QString ApplicationSettingsWindow::kConfigNotSaved = QStringLiteral("Ошибка при сохранении конфигурации");

namespace {

const QString kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");

// The text of a decimal integer; 0 when it is none.
int DecimalOrZero(const QString& text)
{
    bool ok = false;
    // The text is parsed in base 10 only. For example "1080" gives 1080, while "", "12a", "0x10"
    // and a number too large for int all fail the parse and give 0.
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

// A row with two columns, the name and the description, of the default item type 0. It keeps
// roleId so that a chosen row can be mapped back to its role.
RoleTreeWidgetItem::RoleTreeWidgetItem(int roleId, const QString& name, const QString& description)
    : QTreeWidgetItem(QStringList{name, description}, 0), roleId(roleId)
{
}

// The window owns form and deletes it in the destructor.
ApplicationSettingsWindow::ApplicationSettingsWindow(QWidget* parent) : QTabWidget(parent), form(new SettingsForm)
{
    setObjectName(QStringLiteral("ApplicationSettingsWindow"));
    setWindowTitle(QStringLiteral("Параметры системы"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    resize(712, 703);
    setMinimumHeight(700);

    // Build creates the tabs as children of this window. The pointers are copied out of the form
    // so that the rights checks below can disable or remove those tabs.
    form->Build(this);
    processingSettingsTab = form->processingSettingsTab;
    dataAndCryptographyTab = form->dataAndCryptographyTab;
    usersRolesTab = form->usersRolesTab;
    usersManagementTab = form->usersManagementTab;
    printSettingsTab = form->printSettingsTab;
    iskraSettingsTab = form->iskraSettingsTab;
    consoleTab = form->consoleTab;
    // This wires slots named on_<object>_<signal>, such as on_checkFieldsBox_currentIndexChanged,
    // to the children that Build made. It must run after Build, because otherwise those children
    // do not exist yet.
    QMetaObject::connectSlotsByName(this);

    ShellServices* main = Shell();
    // Without ChangeSettings the four tabs stay visible but cannot be edited.
    if (!shell::May(Permissions::Act::ChangeSettings)) {
        for (QWidget* page : {processingSettingsTab, dataAndCryptographyTab, usersRolesTab, usersManagementTab})
            page->setEnabled(false);
    }
    // Without OpenPrinting both printing tabs leave the tab bar. With OpenPrinting but not
    // ChangePrinting they stay visible, disabled, and printingReadOnly is set.
    if (!shell::May(Permissions::Act::OpenPrinting)) {
        removeTab(indexOf(printSettingsTab));
        removeTab(indexOf(iskraSettingsTab));
    } else if (!shell::May(Permissions::Act::ChangePrinting)) {
        printSettingsTab->setEnabled(false);
        iskraSettingsTab->setEnabled(false);
        printingReadOnly = true;
    }
    // The console posts whatever is typed to the processing server: it
    // needs the full "Settings" right besides the marker.
    const QString marker = (main ? main->GetDataPath() : QString()) + QStringLiteral("/console");
    // exists() follows a link, so a link whose target is gone fails it. isSymLink() still counts
    // such a link as the marker.
    if (!QFileInfo::exists(marker) && !QFileInfo(marker).isSymLink())
        removeTab(indexOf(consoleTab));
    else if (!shell::May(Permissions::Act::UseConsole))
        consoleTab->setEnabled(false);

    // removeTab does not delete a page, so these Init calls still fill and connect the controls of
    // removed tabs.
    InitProcessingTab();
    InitRolesTab();
    InitUsersTab();
    InitDictionariesTab();
    InitPrintingTab();
    InitIskraTab();
    InitConsoleTab();

    // The font starts as the application font, so Apply without a font choice stores the current
    // family and size.
    chosenFont = QApplication::font();
    WatchEdits();
    // Wide enough for every tab caption where the screen has the room.
    WindowFit::Fit(this, QSize(qMax(712, tabBar()->sizeHint().width() + 8), 703));
}

ApplicationSettingsWindow::~ApplicationSettingsWindow()
{
    delete form;
}

void ApplicationSettingsWindow::Notify(int level, const QString& text) const
{
    // applyNoticeLevel keeps the highest level told so far and is raised from a const method. For
    // example, Notify(0) and then Notify(2) leave it at 2.
    applyNoticeLevel = qMax(applyNoticeLevel, level);
    shell::Notify(level, text);
}

void ApplicationSettingsWindow::Log(int level, const QString& text) const
{
    shell::Log(level, text);
}

// ---------------------------------------------------------------- processing

void ApplicationSettingsWindow::InitProcessingTab()
{
    SettingsForm& f = *form;
    connect(f.settingsApplyButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnSettingsTabApplyButtonClicked);
    connect(f.settingsCancelButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnSettingsTabCancelButtonClicked);
    connect(f.useSoftTresholdBox, &QCheckBox::stateChanged, this, &ApplicationSettingsWindow::OnUseSoftTresholdBoxStateChanged);
    connect(f.useHardTresholdBox, &QCheckBox::stateChanged, this, &ApplicationSettingsWindow::OnUseHardTresholdBoxStateChanged);
    connect(f.discardDuplicatePaymentsBox, &QCheckBox::stateChanged, this,
            &ApplicationSettingsWindow::OnDiscardDuplicatePaymentsBoxStateChanged);
    connect(f.fontSelectionButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnFontSelectionButtonClicked);

    // Only digits are accepted, and the first must be nonzero: "15" passes, "0" and "007" do not.
    // An empty box is still possible. Both threshold boxes share this one validator, which the
    // window owns.
    auto* validator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^[1-9]{1}[0-9]*$")), this);
    f.softTresholdValueBox->setValidator(validator);
    f.hardTresholdValueBox->setValidator(validator);

    ShellServices* main = Shell();
    // With no shell the controls keep their defaults and no settings are read.
    if (!main)
        return;
    const AppSettings& s = main->Settings();
    f.paymentsSendingPeriodBox->setValue(s.PaymentsSendingPeriod);
    f.requestsSendingPeriodBox->setValue(s.RequestsSendingPeriod);
    f.paymentsQuantityBox->setValue(s.PaymentsInRequest);

    f.processingUrlBox->clear();
    f.processingUrlBox->addItems(main->ServerGroupNames());
    // A stored group index beyond the list selects nothing (-1). Apply then refuses until a group
    // is chosen.
    f.processingUrlBox->setCurrentIndex(s.Hosts < f.processingUrlBox->count() ? s.Hosts : -1);

    f.proxyAddressBox->setText(s.ProxyAddress);
    f.proxyPortBox->setText(QString::number(s.ProxyPort));
    f.proxyLoginBox->setText(s.ProxyLogin);
    f.proxyPasswordBox->setText(s.ProxyPassword);

    f.proxyTypeBox->addItem(QStringLiteral("SOCKS5"), 0);
    f.proxyTypeBox->addItem(QStringLiteral("HTTP"), 1);
    // SOCKS5 is index 0, and any other stored kind shows as HTTP; Apply maps the index back the
    // same way.
    f.proxyTypeBox->setCurrentIndex(s.ProxyKind == AppSettings::kProxySocks5 ? 0 : 1);

    const QStringList levels{QStringLiteral("Запись всех событий"), QStringLiteral("Уровень отладки"),
                             QStringLiteral("Нормальный"), QStringLiteral("Не вести журнал")};
    // The position in this list is the stored logging level, so reordering it would change what
    // each stored value means.
    for (int i = 0; i < levels.size(); ++i)
        f.loggingLevelBox->addItem(levels.at(i), i);
    f.loggingLevelBox->setCurrentIndex(s.LoggingLevel);

    f.useInfoBlockBox->setChecked(s.UseInfoBlock);
    f.useSoftTresholdBox->setChecked(s.UseSoftTreshold);
    f.softTresholdValueBox->setText(QString::number(s.SoftTreshold));
    f.softTresholdValueBox->setEnabled(s.UseSoftTreshold);
    f.useHardTresholdBox->setChecked(s.UseHardTreshold);
    f.hardTresholdValueBox->setText(QString::number(s.HardTreshold));
    f.hardTresholdValueBox->setEnabled(s.UseHardTreshold);

    f.checkFieldsBox->setCurrentIndex(s.PaymentCheckType);
    f.checkFieldsPeriodBox->setCurrentIndex(s.PaymentCheckPeriod);
    // The disabling is done here directly, because setCurrentIndex emits no change signal when the
    // box already sits at index 0.
    if (s.PaymentCheckType == 0) {
        f.checkFieldsPeriodBox->setEnabled(false);
        f.discardDuplicatePaymentsBox->setEnabled(false);
    }
    f.confirmPaymentBox->setChecked(s.ConfirmPayments);
    f.discardDuplicatePaymentsBox->setChecked(s.DiscardDuplicatePayments);
}

void ApplicationSettingsWindow::OnSettingsTabApplyButtonClicked()
{
    ShellServices* main = Shell();
    if (!main)
        return;
    SettingsForm& f = *form;
    const int group = f.processingUrlBox->currentIndex();
    // value() gives an empty string for an index out of range, including -1. That leaves hosts
    // empty, so the check below catches it.
    const QStringList hosts = SettingsRules::SplitHosts(main->ServerGroupHosts().value(group));
    // A group without hosts would leave the queue without an address.
    if (group < 0 || hosts.isEmpty()) {
        Notify(1, QStringLiteral("Проверьте корректность введенных параметров"));
        return;
    }
    AppSettings& s = main->Settings();
    s.Hosts = group;
    s.HostList = hosts;

    s.ProxyAddress = f.proxyAddressBox->text();
    // A port that cannot be parsed is stored as 0.
    s.ProxyPort = DecimalOrZero(f.proxyPortBox->text());
    s.ProxyLogin = f.proxyLoginBox->text();
    s.ProxyPassword = f.proxyPasswordBox->text();
    s.ProxyKind = f.proxyTypeBox->currentIndex() == 0 ? AppSettings::kProxySocks5 : AppSettings::kProxyHttp;

    s.PaymentsSendingPeriod = f.paymentsSendingPeriodBox->value();
    s.RequestsSendingPeriod = f.requestsSendingPeriodBox->value();
    s.PaymentsInRequest = f.paymentsQuantityBox->value();

    s.LoggingLevel = f.loggingLevelBox->currentIndex();
    s.UseInfoBlock = f.useInfoBlockBox->isChecked();
    s.UseSoftTreshold = f.useSoftTresholdBox->isChecked();
    s.UseHardTreshold = f.useHardTresholdBox->isChecked();
    // The validator rejects 0, but an emptied box still reaches here and is stored as 0.
    s.SoftTreshold = DecimalOrZero(f.softTresholdValueBox->text());
    s.HardTreshold = DecimalOrZero(f.hardTresholdValueBox->text());

    s.PaymentCheckType = f.checkFieldsBox->currentIndex();
    s.PaymentCheckPeriod = f.checkFieldsPeriodBox->currentIndex();
    s.ConfirmPayments = f.confirmPaymentBox->isChecked();
    s.DiscardDuplicatePayments = f.discardDuplicatePaymentsBox->isChecked();

    s.FontFamily = chosenFont.family();
    // pointSize() is -1 for a font sized in pixels, and that is stored as given.
    s.FontSize = chosenFont.pointSize();

    // Both outcomes go through Notify, so the saved or failed level is recorded in
    // applyNoticeLevel.
    if (main->SaveConfig())
        Notify(0, kConfigSaved);
    else
        Notify(2, kConfigNotSaved);
}

void ApplicationSettingsWindow::OnSettingsTabCancelButtonClicked()
{
    CloseAskingAboutEdits();
}

void ApplicationSettingsWindow::OnUseSoftTresholdBoxStateChanged(int)
{
    form->softTresholdValueBox->setEnabled(form->useSoftTresholdBox->isChecked());
}

void ApplicationSettingsWindow::OnUseHardTresholdBoxStateChanged(int)
{
    form->hardTresholdValueBox->setEnabled(form->useHardTresholdBox->isChecked());
}

void ApplicationSettingsWindow::OnDiscardDuplicatePaymentsBoxStateChanged(int)
{
}

// This slot is connected by connectSlotsByName through its name. Check type 0 turns off both the
// period and the duplicate options.
void ApplicationSettingsWindow::on_checkFieldsBox_currentIndexChanged(int index)
{
    form->checkFieldsPeriodBox->setEnabled(index != 0);
    form->discardDuplicatePaymentsBox->setEnabled(index != 0);
}

void ApplicationSettingsWindow::OnFontSelectionButtonClicked()
{
    ShellServices* main = Shell();
    if (!main)
        return;
    QFont font;
    // A cancelled dialog returns false and changes nothing.
    if (!main->Dialogs()->GetFont(&font, QFont(QStringLiteral("Helvetica [Cronyx]"), 10), nullptr, QString()))
        return;
    Notify(0, QStringLiteral("Для корректной смены шрифта перезапустите приложение"));
    chosenFont = font;
    // The font takes effect at once for the application, but it is written to the settings only by
    // the processing tab's Apply.
    QApplication::setFont(font);
    adjustSize();
}

// ------------------------------------------------------------- dictionaries

void ApplicationSettingsWindow::InitDictionariesTab()
{
    SettingsForm& f = *form;
    QTreeWidget* view = f.dictionariesVersionsView;
    view->setColumnCount(2);
    // The two header labels come from splitting the text at ';'.
    view->setHeaderLabels(QStringLiteral("Справочник;Версия").split(QLatin1Char(';')));
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setColumnWidth(0, 250);

    connect(f.cancelRegistrationButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnNullRegistrationButtonClicked);
    connect(f.UpdateDictionariesButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnUpdateDictionariesButtonClicked);
    connect(f.dictionariesTabCancelButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnDictionariesTabCancelButtonClicked);

    ShellServices* main = Shell();
    ITavCore* core = main ? main->Core() : nullptr;
    if (!core)
        return;
    // One row is added per dictionary, holding its display name and its version number.
    for (const DictionaryVersion& version : core->GetDictionariesVersions()) {
        view->addTopLevelItem(new QTreeWidgetItem(
            QStringList{SettingsRules::DictionaryDisplayName(version.Name), QString::number(version.Version)}));
    }
}

void ApplicationSettingsWindow::OnUpdateDictionariesButtonClicked()
{
    ShellServices* main = Shell();
    ITavCore* core = main ? main->Core() : nullptr;
    RequestsManager* queue = main ? main->RequestQueue() : nullptr;
    // A missing core and a request that came out empty are reported with the same message.
    const QString text = core ? SettingsRules::FullReloadRequest(core->GetDictionariesVersions()) : QString();
    if (text.isEmpty() || !queue) {
        Notify(2, QStringLiteral("Ошибка при подготовке запроса на обновление справочников"));
        return;
    }
    // The reply is routed to the queue's OnDictionariesUpdatesReceived. The leading "1" follows
    // Qt's SLOT() string form.
    queue->AddRequest(ServerRequest(text.toLocal8Bit(), queue, "1OnDictionariesUpdatesReceived()"));
    // The queue is asked to process at once, so the request is sent without waiting for a timer.
    queue->OnRequestsProcessingNeeded();
    Notify(0, QStringLiteral("Запрос на обновление справочников успешно добавлен в очередь"));
}

void ApplicationSettingsWindow::OnNullRegistrationButtonClicked()
{
    ShellServices* main = Shell();
    if (!main)
        return;
    // No is the default answer, so pressing Enter does not wipe the data.
    const bool yes = main->Dialogs()->AskDefaultNo(
        QStringLiteral("Сброс регистрации"),
        QStringLiteral("Сброс регистрации приведет к удалению всех данных приложения, вы хотите продолжить? "
                       "После сброса регистрации приложение будет закрыто"));
    if (!yes)
        return;

    // The path is taken and the reset is logged before anything closes. The databases are closed
    // and the queue timers stopped before the folder is emptied, so nothing writes into it while
    // it is cleared.
    const QString dataPath = main->GetDataPath();
    Log(1, QStringLiteral("Registration reset by user {%1}").arg(main->CurrentUser().Name));
    if (ITavCore* core = main->Core())
        core->CloseDatabase();
    if (RequestsManager* queue = main->RequestQueue())
        queue->StopTimers();
    if (IKylCore* wallet = main->Wallet())
        wallet->CloseDatabase();

    main->EmptyDataFolder(dataPath);
    main->Quit();
}

void ApplicationSettingsWindow::OnDictionariesTabCancelButtonClicked()
{
    CloseAskingAboutEdits();
}

// ------------------------------------------------------------------ console

void ApplicationSettingsWindow::InitConsoleTab()
{
    SettingsForm& f = *form;
    connect(f.consoleTabApplyButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnConsoleTabApplyButtonClicked);
    connect(f.consoleTabCancelButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnConsoleTabCancelButtonClicked);
    connect(f.sendRequestFromConsoleButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnConsoleSendRequestButtonClicked);
    f.urlBox->clear();
    f.requestBox->clear();
    f.responseBox->clear();
}

void ApplicationSettingsWindow::OnConsoleTabApplyButtonClicked()
{
    CloseAskingAboutEdits();
}

void ApplicationSettingsWindow::OnConsoleTabCancelButtonClicked()
{
    CloseAskingAboutEdits();
}

void ApplicationSettingsWindow::OnConsoleSendRequestButtonClicked()
{
    // The reply shown belongs to the request before: whether this one is
    // refused, fails or is answered, it must not stand as this one's answer.
    form->responseBox->clear();
    ShellServices* main = Shell();
    if (!main)
        return;
    // The right is checked again when sending, not only through the disabled tab.
    if (!main->May(Permissions::Act::UseConsole)) {
        Notify(1, kNoRights);
        return;
    }
    const QString address = form->urlBox->text();
    const QString request = form->requestBox->toPlainText();
    // An empty address only warns. The request still goes to the queue's default address.
    if (address.isEmpty())
        Notify(1, QStringLiteral("Не указан адрес сервера для запроса, будет использован адрес по умолчанию"));
    if (request.isEmpty()) {
        Notify(1, QStringLiteral("Не указан запрос к серверу"));
        return;
    }
    RequestsManager* queue = main->RequestQueue();
    if (!queue)
        return;

    // The reply is delivered to this window's OnConsoleTabResponseReceived, again in Qt's SLOT()
    // string form.
    ServerRequest entry(request.toLocal8Bit(), this, "1OnConsoleTabResponseReceived()");
    if (!address.isEmpty()) {
        const QUrl url(address);
        // Signed with the agent's key, a console request goes only to the
        // processing servers this workstation is configured for.
        if (!SettingsRules::ConsoleAddressAllowed(url, main->ServerGroupHosts(), main->Settings().HostList)) {
            Log(2, QStringLiteral("Console request by user {%1} refused: %2 is not a processing server")
                       .arg(main->CurrentUser().Name, address));
            Notify(2, QStringLiteral("Адрес не принадлежит серверам процессинга, запрос не отправлен"));
            return;
        }
        // The URL is set only for an address that was given and allowed; otherwise the queue picks
        // the address.
        entry.url = url;
    }
    // The log records who sent what and where, with the full request text.
    Log(1, QStringLiteral("Console request by user {%1} to %2: %3")
               .arg(main->CurrentUser().Name, address.isEmpty() ? QStringLiteral("the default address") : address,
                    request));
    queue->AddRequest(entry);
    queue->OnRequestsProcessingNeeded();
}

void ApplicationSettingsWindow::OnConsoleTabResponseReceived()
{
    // sender() is not a reply when the slot is called directly, and then nothing is done.
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    ShellServices* main = Shell();
    ITavCore* core = main ? main->Core() : nullptr;
    // A status of 0 means no HTTP status arrived, as when the connection failed.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 || !core) {
        // A request that failed was told by the transport.
        if (!core || !RequestRoads::Failed(reply))
            Log(2, QStringLiteral("Error while sending request from console, possible no connection to network"));
        Notify(2, QStringLiteral("Ошибка при отправке запроса, соединение с сервером отсутствует"));
        // On this path the reply is released later through the event loop.
        reply->deleteLater();
        return;
    }
    const bool failed = RequestRoads::Failed(reply);
    const QString text = core->ReadResponse(reply);
    // An empty body is always reported to the user. It is logged only when the transport has not
    // already told of the failure.
    if (text.isEmpty()) {
        if (!failed)
            Log(2, QStringLiteral("Server returned empty response for console request"));
        Notify(2, QStringLiteral("Ошибка при отправке запроса, сервер не вернул ответ"));
        return;
    }
    // The reply replaces the box's text, which was cleared when the request was sent.
    form->responseBox->setPlainText(text);
}

#include "moc_applicationsettingswindow.cpp"
