// The printing and fiscal register tabs of the settings window.

#include "applicationsettingswindow.h"

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "devicedrivers.h"
#include "iskrawindriver.h"
#include "itavcore.h"
#include "printingconfigmanager.h"
#include "printoutcome.h"
#include "printsystem.h"
#include "operatordialogs.h"
#include "serialports.h"
#include "shellservices.h"

namespace {

// Shown in the device name box whenever the print system holds no printer, both when the tab is
// filled and after a search that found nothing.
const QString kNoDevice = QStringLiteral("Устройство не найдено");
const QString kDone = QStringLiteral("Операция успешно выполнена");
const QString kZReportQuestion = QStringLiteral(
    "Z-отчет закроет фискальную смену на принтере, после него продажи пойдут в новую смену. Снять Z-отчет?");
// The %1 takes the path from DevicesPath(); shown after a save when the device file reported an
// error.
const QString kDevicesUnreadable =
    QStringLiteral("Не удалось прочитать файл конфигурации устройств %1, изменения в нем не сохранены");
const QString kNonFiscalTitle = QStringLiteral("Нефискальные чеки");
// Shown on the register tab when it is filled, but only while the driver reports a settings read
// error.
const QString kDevicesNotLoaded =
    QStringLiteral("Не удалось прочитать файл конфигурации устройств %1: параметры ККМ не загружены и не могут быть "
                   "сохранены");

// Builds the device file's path only for messages. Without a shell the data path is empty, so the
// result is just the file name behind a leading separator.
QString DevicesPath()
{
    ShellServices* main = Shell();
    return QDir::toNativeSeparators((main ? main->GetDataPath() : QString()) + QStringLiteral("/devices.config.xml"));
}

// Every printing handler here goes through this and treats a null result as "no print system".
PrintSystem* PrintSystemOf()
{
    ShellServices* main = Shell();
    return main ? main->PrintingSystem() : nullptr;
}

// Selects the item with exactly this text; a stored value the list does not
// offer is added and selected, so applying without touching the box keeps it.
// An empty value selects nothing: the box stays empty until the operator
// picks an item, and applying without touching it stores the empty value.
void SelectOrKeep(QComboBox* box, const QString& value)
{
    // An index of -1 clears the selection, so currentText() reads back empty and an apply stores
    // the empty value.
    if (value.isEmpty()) {
        box->setCurrentIndex(-1);
        return;
    }
    // Exact and case-sensitive: a stored "COM3" does not match an offered "com3", so a second item
    // "COM3" is appended and selected.
    int index = box->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        box->addItem(QIcon(), value);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

} // namespace

// ----------------------------------------------------------------- printing

QList<QWidget*> ApplicationSettingsWindow::DeviceControls() const
{
    // The nine controls that system printing or the register switch off together;
    // SetDeviceControlsEnabled is their only switch here.
    const SettingsForm& f = *form;
    return {f.deviceNameBox,     f.searchDeviceButton, f.deviceInfoBox,      f.queryDeviceButton,
            f.testFiscalPrinterButton, f.xReportButton, f.zReportButton, f.fiscalModeCheckBox,
            f.nonFiscalModeAllowedCheckBox};
}

void ApplicationSettingsWindow::SetDeviceControlsEnabled(bool enabled)
{
    // What works on the loaded printer ("Опросить", "Тест", "X-Отчет",
    // "Z-Отчет") is offered only while the print system holds one ready;
    // "Поиск" loads it.
    PrintSystem* printing = PrintSystemOf();
    // A printer counts as loaded only in the Ready state; a printer object held in any other state
    // still leaves the four printer buttons off.
    const bool loaded = printing && printing->GetState() == PrintSystem::Ready && printing->GetPrinter();
    const SettingsForm& f = *form;
    for (QWidget* control : DeviceControls()) {
        const bool needsPrinter = control == f.queryDeviceButton || control == f.testFiscalPrinterButton
                                  || control == f.xReportButton || control == f.zReportButton;
        // With enabled true and nothing loaded, the name and info boxes, "Поиск" and both mode
        // boxes turn on, while query, test, X and Z stay off. With enabled false all nine turn
        // off.
        control->setEnabled(enabled && (loaded || !needsPrinter));
    }
}

void ApplicationSettingsWindow::SetIskraPageEnabled(bool enabled)
{
    // A read-only printing setup keeps the register tab disabled whatever the caller asks.
    iskraSettingsTab->setEnabled(enabled && !printingReadOnly);
}

void ApplicationSettingsWindow::InitPrintingTab()
{
    SettingsForm& f = *form;
    // The handlers are connected before the boxes are filled, so the setChecked calls below
    // already run the stateChanged handlers and set the enabled states they imply.
    connect(f.searchDeviceButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnSearchDeviceButtonClicked);
    connect(f.queryDeviceButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnQueryDeviceButtonClicked);
    connect(f.testFiscalPrinterButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnTestDeviceButtonClicked);
    connect(f.xReportButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::GetXReportButtonClicked);
    connect(f.zReportButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::GetZReportButtonClicked);
    connect(f.printingTabApplyButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnPrintSettingsTabApplyButtonClicked);
    connect(f.printingTabCancelButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnPrintSettingsTabCancelButtonClicked);
    connect(f.useSystemPrintingCheckBox, &QCheckBox::stateChanged, this,
            &ApplicationSettingsWindow::OnUseSystemPrintingOptionChanged);
    connect(f.useIskraDeviceBox, &QCheckBox::stateChanged, this, &ApplicationSettingsWindow::OnUseIskraDeviceOptionChanged);

    PrintSystem* printing = PrintSystemOf();
    IPrinterDriver* printer = printing ? printing->GetPrinter() : nullptr;
    f.deviceNameBox->setText(printer ? printer->Name() : kNoDevice);
    f.deviceInfoBox->clear();

    // The printer's section is read even when the printer is not in use (the
    // register or system printing at start): the boxes show what the file
    // holds, and what is not changed here is kept.
    PrintingConfigManager* config = printing ? printing->GetConfiguration() : nullptr;
    // Loads the device configuration once; a manager already loaded keeps what it holds.
    if (config && !config->IsLoaded())
        config->Load();
    ShowPrinterConfiguration();
    ShellServices* main = Shell();
    const AppSettings settings = main ? main->Settings() : AppSettings();
    // When this changes the box to ticked, OnUseIskraDeviceOptionChanged runs at once and disables
    // the system printing box and the device controls; the branches below then settle the final
    // state.
    f.useIskraDeviceBox->setChecked(settings.UseIskraDevice);

    // System printing wins over the register: with both on, the register box and tab are off and
    // only the system printing box stays usable.
    if (settings.UseSystemPrinting) {
        f.useSystemPrintingCheckBox->setChecked(true);
        // Ticking the register box above has just disabled this one; with
        // both settings on, the operator must still be able to leave system
        // printing.
        f.useSystemPrintingCheckBox->setEnabled(true);
        SetDeviceControlsEnabled(false);
        f.useIskraDeviceBox->setEnabled(false);
        SetIskraPageEnabled(false);
    } else if (settings.UseIskraDevice) {
        f.useIskraDeviceBox->setEnabled(true);
        SetDeviceControlsEnabled(false);
        f.useSystemPrintingCheckBox->setEnabled(false);
        SetIskraPageEnabled(true);
    } else {
        // Unticking from a ticked state runs OnUseSystemPrintingOptionChanged, which re-enables
        // the same controls the lines below set.
        f.useSystemPrintingCheckBox->setChecked(false);
        SetDeviceControlsEnabled(true);
        f.useIskraDeviceBox->setEnabled(true);
        SetIskraPageEnabled(false);
    }
}

void ApplicationSettingsWindow::OnUseSystemPrintingOptionChanged(int state)
{
    // Qt's stateChanged passes 0 for unchecked, so unticking system printing gives back the
    // printer controls, the register box and the register tab.
    const bool enable = state == 0;
    SetDeviceControlsEnabled(enable);
    form->useIskraDeviceBox->setEnabled(enable);
    SetIskraPageEnabled(enable);
}

void ApplicationSettingsWindow::OnUseIskraDeviceOptionChanged(int state)
{
    // Any nonzero state, ticked or partly ticked, counts as the register being on.
    const bool iskra = state != 0;
    SetDeviceControlsEnabled(!iskra);
    form->useSystemPrintingCheckBox->setEnabled(!iskra);
    SetIskraPageEnabled(iskra);
}

void ApplicationSettingsWindow::OnSearchDeviceButtonClicked()
{
    PrintSystem* printing = PrintSystemOf();
    if (!printing)
        return;
    SettingsForm& f = *form;
    // Re-initializes the print system, which is what finds and loads a printer; the result is read
    // back right after.
    printing->Init();
    f.deviceInfoBox->clear();
    if (IPrinterDriver* printer = printing->GetPrinter()) {
        f.deviceNameBox->setText(printer->Name());
        f.deviceInfoBox->appendPlainText(printer->GetDeviceInfo());
    } else {
        f.deviceNameBox->setText(kNoDevice);
    }
    // The controls of the printer follow what the search found.
    if (f.searchDeviceButton->isEnabled())
        SetDeviceControlsEnabled(true);
    ShowPrinterConfiguration();
}

// Records what the mode boxes showed, so the apply can tell an untouched box from a changed one
// and write only the changes.
void ApplicationSettingsWindow::ShowPrinterConfiguration()
{
    PrintSystem* printing = PrintSystemOf();
    PrintingConfigManager* config = printing ? printing->GetConfiguration() : nullptr;
    if (!config)
        return;
    SettingsForm& f = *form;
    f.fiscalModeCheckBox->setChecked(config->GetPrintMode() == PrintingConfigManager::Fiscal);
    f.nonFiscalModeAllowedCheckBox->setChecked(config->IsNonFiscalModeAllowed());
    // Read back from the boxes rather than the configuration, so the stored values match exactly
    // what the operator sees.
    shownFiscalMode = f.fiscalModeCheckBox->isChecked();
    shownNonFiscalAllowed = f.nonFiscalModeAllowedCheckBox->isChecked();
}

IPrinterDriver* ApplicationSettingsWindow::ReadyPrinter()
{
    PrintSystem* printing = PrintSystemOf();
    // A printer held while the system is not Ready is treated as absent and reported with a level
    // 2 notice.
    IPrinterDriver* printer = printing && printing->GetState() == PrintSystem::Ready ? printing->GetPrinter() : nullptr;
    if (!printer)
        Notify(2, QStringLiteral("Система печати не настроена или остановлена из-за ошибки"));
    return printer;
}

void ApplicationSettingsWindow::OnQueryDeviceButtonClicked()
{
    IPrinterDriver* printer = ReadyPrinter();
    if (!printer)
        return;
    form->deviceInfoBox->clear();
    form->deviceInfoBox->appendPlainText(printer->GetDeviceInfo());
}

void ApplicationSettingsWindow::OnTestDeviceButtonClicked()
{
    IPrinterDriver* printer = ReadyPrinter();
    if (!printer)
        return;
    // A true result from PrintText is the only success; anything else becomes a notice built by
    // PrintOutcome from the printer's state.
    if (printer->PrintText(QStringLiteral("Если Вы видите этот текст, значит система печати настроена и корректно работает"))) {
        Notify(0, kDone);
        return;
    }
    const LogEntryContainer notice = PrintOutcome::FailureNotice(
        printer, QStringLiteral("Ошибка при выполнении тестовой печати"), QStringLiteral("тестовый текст"));
    Notify(notice.level, notice.text);
}

void ApplicationSettingsWindow::PrintReport(bool z)
{
    IPrinterDriver* printer = ReadyPrinter();
    if (!printer)
        return;
    // ReadyPrinter returned a printer, so PrintSystemOf() is not null here.
    PrintingConfigManager* config = PrintSystemOf()->GetConfiguration();
    if (!config || config->GetPrintMode() != 1) {
        Notify(1, QStringLiteral("Данная функция недоступна в нефискальном режиме"));
        return;
    }
    // A Z report closes the fiscal shift: one click is not enough, one Enter
    // says "Нет", and the question says how many sales are still owed.
    if (z) {
        ShellServices* main = Shell();
        ITavCore* core = main ? main->Core() : nullptr;
        // Without a core the count is 0 and the plain question is asked.
        const int owed = core ? core->CountPaymentsOwingFiscalSale() : 0;
        QString question = kZReportQuestion;
        // With 3 sales owed, the question gains a sentence carrying the number 3 and where to find
        // those sales.
        if (owed > 0)
            question += QStringLiteral(" Фискальных продаж не проведено или не завершено: %1 (список «Продажи» в "
                                       "журнале платежей); проведенные после Z-отчета, они войдут в новую смену.")
                            .arg(owed);
        // A missing shell counts as a "no": no Z report is printed without an explicit yes.
        if (!(main && main->Dialogs()->AskDefaultNo(QStringLiteral("Z-Отчет"), question)))
            return;
    }
    const bool done = z ? printer->PrintZReport(0) : printer->PrintXReport();
    if (done) {
        Notify(0, kDone);
        return;
    }
    const LogEntryContainer notice = PrintOutcome::FailureNotice(
        printer, z ? QStringLiteral("Ошибка при запросе Z-Отчета") : QStringLiteral("Ошибка при запросе X-Отчета"),
        z ? QStringLiteral("Z-отчет") : QStringLiteral("X-отчет"));
    Notify(notice.level, notice.text);
}

void ApplicationSettingsWindow::GetXReportButtonClicked()
{
    PrintReport(false);
}

void ApplicationSettingsWindow::GetZReportButtonClicked()
{
    PrintReport(true);
}

bool ApplicationSettingsWindow::NonFiscalReceiptsConfirmed(bool useSystemPrinting, bool useIskra, int printModeBefore,
                                                           int printModeAfter)
{
    // Receipts are fiscal on the register's road and on the printer's unless
    // its mode is the non-fiscal one (as the receipt road is chosen).
    const AppSettings& settings = Shell()->Settings();
    // Example: system printing off, register off, mode Fiscal gives true; turning system printing
    // on gives false whatever the mode.
    const auto fiscal = [](bool system, bool iskra, int mode) {
        return !system && (iskra || mode != PrintingConfigManager::NonFiscal);
    };
    // The "before" state comes from the stored settings, while the mode before comes from the
    // caller (the configuration's current mode).
    const bool receiptsBefore = fiscal(settings.UseSystemPrinting, settings.UseIskraDevice, printModeBefore);
    const bool receiptsAfter = fiscal(useSystemPrinting, useIskra, printModeAfter);
    const bool printerToNonFiscal =
        printModeBefore != PrintingConfigManager::NonFiscal && printModeAfter == PrintingConfigManager::NonFiscal;
    QString question;
    // Register on both before and after, printer mode Fiscal to NonFiscal: receipts stay fiscal,
    // so the first question is skipped and the second one is asked about receipts that go through
    // the printer.
    if (receiptsBefore && !receiptsAfter)
        question = QStringLiteral("После сохранения чеки будут печататься %1, без фискальной регистрации: продажи не "
                                  "будут учтены ни фискальным регистратором, ни фискальным принтером. Сохранить "
                                  "настройки?")
                       .arg(useSystemPrinting ? QStringLiteral("системной печатью")
                                              : QStringLiteral("принтером в нефискальном режиме"));
    else if (printerToNonFiscal)
        question = QStringLiteral("Принтер будет печатать чеки в нефискальном режиме, без фискальной регистрации: "
                                  "продажи, чеки которых пойдут через принтер, не будут учтены. Сохранить настройки?");
    if (question.isEmpty())
        return true;
    // An Enter keeps the receipts fiscal.
    if (Shell()->Dialogs()->AskDefaultNo(kNonFiscalTitle, question))
        return true;
    // Refusing leaves every setting as it was; the caller stops before writing anything.
    Log(1, QStringLiteral("Printing settings not saved: the operator kept fiscal receipts"));
    return false;
}

void ApplicationSettingsWindow::OnPrintSettingsTabApplyButtonClicked()
{
    ShellServices* main = Shell();
    if (!main)
        return;
    SettingsForm& f = *form;
    PrintSystem* printing = main->PrintingSystem();
    PrintingConfigManager* config = printing ? printing->GetConfiguration() : nullptr;
    // Only what the operator changed on the tab reaches the printer's
    // section; the rest (driver, port, passwords, a mode not touched) stays.
    const int modeBefore = config ? config->GetPrintMode() : 0;
    int modeAfter = modeBefore;
    // The mode moves only when the box differs from what ShowPrinterConfiguration showed; an
    // untouched box keeps a mode the box cannot represent.
    if (f.fiscalModeCheckBox->isChecked() != shownFiscalMode)
        modeAfter = f.fiscalModeCheckBox->isChecked() ? PrintingConfigManager::Fiscal : PrintingConfigManager::NonFiscal;
    const bool useSystemPrinting = f.useSystemPrintingCheckBox->isChecked();
    const bool useIskra = f.useIskraDeviceBox->isChecked();
    // Checked before any setting is written, so a "no" leaves both the settings and the device
    // configuration untouched.
    if (!NonFiscalReceiptsConfirmed(useSystemPrinting, useIskra, modeBefore, modeAfter))
        return;
    main->Settings().UseSystemPrinting = useSystemPrinting;
    main->Settings().UseIskraDevice = useIskra;
    if (config) {
        if (f.nonFiscalModeAllowedCheckBox->isChecked() != shownNonFiscalAllowed)
            config->SetNonFiscalModeAllowed(f.nonFiscalModeAllowedCheckBox->isChecked());
        // Written even when unchanged, with the mode read above, so the value stays the same.
        config->SetPrintMode(modeAfter);
    }
    // Both saves are attempted; without a configuration devicesSaved is false and the apply
    // reports a failure even if the main settings were saved.
    const bool configSaved = main->SaveConfig();
    const bool devicesSaved = config && config->Save();
    // After a save the boxes and the recorded shown values reflect what was stored, so a second
    // apply compares against them.
    if (devicesSaved)
        ShowPrinterConfiguration();
    // A set LastError after a successful settings save means the device file could not be read,
    // which is reported separately from a plain save failure.
    if (configSaved && devicesSaved)
        Notify(0, kConfigSaved);
    else if (configSaved && config && !config->LastError().isEmpty())
        Notify(2, kDevicesUnreadable.arg(DevicesPath()));
    else
        Notify(2, kConfigNotSaved);
}

void ApplicationSettingsWindow::OnPrintSettingsTabCancelButtonClicked()
{
    // Cancel saves nothing: it closes the window, asking first only if some page holds edits not
    // applied.
    CloseAskingAboutEdits();
}

// ----------------------------------------------------------- fiscal register

void ApplicationSettingsWindow::InitIskraTab()
{
    SettingsForm& f = *form;
    ShellServices* main = Shell();
    IskraWinDriver* driver = main ? main->IskraDriver() : nullptr;
    // The machine's serial ports, and a stored port they lack (unplugged, or
    // named as on an older site) kept at the end.
    const QString storedPort = driver ? driver->port : QString();
    // The port box is filled before SelectOrKeep so that a stored port already offered is selected
    // rather than appended again.
    for (const QString& port : SerialPorts::Choices(SerialPorts::SystemPortNames(), storedPort))
        f.iskraDevicePortBox->addItem(QIcon(), port);
    // The baud box offers only these rates; a stored rate outside them is appended by SelectOrKeep
    // below.
    for (const char* rate : {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600"})
        f.iskraDevicePortBaudBox->addItem(QIcon(), QLatin1String(rate));
    connect(f.iskraTabApplyButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnIskraSettingsTabApplyButtonClicked);
    connect(f.iskraTabCancelButton, &QPushButton::clicked, this,
            &ApplicationSettingsWindow::OnIskraSettingsTabCancelButtonClicked);

    SelectOrKeep(f.iskraDevicePortBox, storedPort);
    // Without a driver both boxes receive empty values and are left with nothing selected.
    SelectOrKeep(f.iskraDevicePortBaudBox, driver ? driver->baudrate : QString());
    if (driver) {
        f.iskraOperBox->setText(driver->oper);
        f.iskraOperPassBox->setText(driver->operPass);
        f.roomIdBox->setText(driver->roomId);
        f.placeIdBox->setText(driver->placeId);
        f.accountNumberBox->setText(driver->accountId);
        f.sectionBox->setText(driver->sectionId);
        // The tab is empty when the file could not be read: say why.
        f.iskraConfigErrorLabel->setText(kDevicesNotLoaded.arg(DevicesPath()));
        f.iskraConfigErrorLabel->setVisible(!driver->SettingsReadError().isEmpty());
    }
    // Unlike SetIskraPageEnabled, this ignores printingReadOnly; it only disables the tab when the
    // register is off or there is no shell.
    if (!main || !main->Settings().UseIskraDevice)
        iskraSettingsTab->setEnabled(false);
}

QString ApplicationSettingsWindow::DriverNotLoadedText(const AppSettings& settings)
{
    QString reason;
    // System printing is checked first: with it on, the message names it even if the register is
    // also on.
    if (settings.UseSystemPrinting)
        reason = QStringLiteral("в параметрах печати выбрана системная печать");
    else if (!settings.UseIskraDevice)
        reason = QStringLiteral("работа с фискальным регистратором выключена в параметрах печати");
    else
        reason = QStringLiteral("работа с фискальным регистратором включена после запуска программы");
    return QStringLiteral("Настройки регистратора сохранены. Драйвер устройства не загружен: %1; настройки "
                          "вступят в силу после перезапуска программы с включенным регистратором")
        .arg(reason);
}

void ApplicationSettingsWindow::OnIskraSettingsTabApplyButtonClicked()
{
    ShellServices* main = Shell();
    if (!main)
        return;
    IskraWinDriver* driver = main->IskraDriver();
    // Without a loaded driver (the register was turned on after the start,
    // or printing goes through the system) what was typed is stored all the
    // same, for the driver the next start loads; the operator is told why
    // it is not in use now.
    std::unique_ptr<IskraWinDriver> unloaded;
    if (!driver) {
        // A driver made only for this apply; the unique_ptr deletes it on every return, so it
        // never becomes the shell's driver.
        unloaded = std::make_unique<IskraWinDriver>();
        driver = unloaded.get();
        // Settings are loaded first so the fields not on this tab keep the file's values when the
        // file is written back.
        if (!driver->LoadSettings(main->GetDataPath())) {
            form->iskraConfigErrorLabel->setVisible(!driver->SettingsReadError().isEmpty());
            Notify(2, !driver->SettingsReadError().isEmpty() ? kDevicesUnreadable.arg(DevicesPath()) : kConfigNotSaved);
            return;
        }
    }
    SettingsForm& f = *form;
    // Every field is overwritten from the boxes, including an empty port or rate when nothing is
    // selected.
    driver->port = f.iskraDevicePortBox->currentText();
    driver->baudrate = f.iskraDevicePortBaudBox->currentText();
    driver->oper = f.iskraOperBox->text();
    driver->operPass = f.iskraOperPassBox->text();
    driver->roomId = f.roomIdBox->text();
    driver->placeId = f.placeIdBox->text();
    driver->accountId = f.accountNumberBox->text();
    driver->sectionId = f.sectionBox->text();
    const bool saved = driver->SaveSettings(main->GetDataPath());
    // The read error is checked after the save, so the label shows the state the last file access
    // left.
    const bool unreadable = !driver->SettingsReadError().isEmpty();
    f.iskraConfigErrorLabel->setVisible(unreadable);
    // With a temporary driver, a successful save also explains why the settings are not in use
    // until a restart.
    if (saved && unloaded)
        Notify(0, DriverNotLoadedText(main->Settings()));
    else if (saved)
        Notify(0, kConfigSaved);
    else if (unreadable)
        Notify(2, kDevicesUnreadable.arg(DevicesPath()));
    else
        Notify(2, kConfigNotSaved);
}

void ApplicationSettingsWindow::OnIskraSettingsTabCancelButtonClicked()
{
    // Like the printing tab, cancel only closes the window, asking before dropping edits not
    // applied.
    CloseAskingAboutEdits();
}
