// The settings window over a fake shell: which tabs the rights and the
// console marker leave, the processing settings with their clamps and a real
// "config.xml", the font, the dictionaries' full reload and the console
// against the test peer, and the registration reset in a temporary folder.
#include <QTest>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTreeWidget>

#include "AppPaths.h"
#include "ConfigFile.h"
#include "applicationsettingswindow.h"
#include "fakeshell.h"
#include "paymentstation.h"
#include "requestsmanager.h"
#include "settingsform.h"
#include "settingsrules.h"

using guitest::FakeShell;

namespace {

const QString kSaved = QStringLiteral(
    "Конфигурация успешно сохранена, для вступления всех изменений в силу необходимо перезапустить приложение");

// Collects each page's objectName in tab order, so comparing the result to a list checks both
// which pages the window kept and the order they come in.
QStringList TabNames(const QTabWidget& window)
{
    QStringList names;
    for (int i = 0; i < window.count(); ++i)
        names.append(window.widget(i)->objectName());
    return names;
}

// The file is opened write-only, which creates it or truncates it. The result is true only if the
// open succeeded and every byte was written. The default "x" gives a non-empty file, which the
// existence and first-run checks below can see.
bool WriteFile(const QString& path, const QByteArray& bytes = QByteArray("x"))
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A port nothing listens on.
quint16 ClosedPort()
{
    // With no port given, listen() binds a port the system picks on localhost. The number is read
    // before close(), so after close() nothing of this process listens there.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace

// Each private slot is one Qt Test case. A slot whose name ends in _data fills the rows for the
// slot of the same name, which reads them with QFETCH.
class TestSettingsWindow : public QObject
{
    Q_OBJECT

private slots:
    // The rights levels used are 3 (full), 2 (read-only: pages present but disabled) and 0 (no
    // access: the pages are removed). In "no printing, marker", printing is 0, so the printing and
    // register pages go and only the first four pages plus the console stay. The console page is
    // enabled only when "Settings" is 3 and the marker exists.
    void rightsAndMarker_data()
    {
        QTest::addColumn<int>("settings");
        QTest::addColumn<int>("printing");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<QStringList>("tabs");
        // Enabled: processing, printing, fiscal register, console.
        QTest::addColumn<QList<bool>>("enabled");
        // The order of this list is the expected tab order, and it is checked exactly by TabNames.
        const QStringList six{"processingSettingsTab", "dataAndCryptographyTab", "usersRolesTab",
                              "usersManagementTab", "printSettingsTab", "iskraSettingsTab"};
        const QStringList seven = QStringList(six) << "consoleTab";
        // The first four pages are the ones governed by "Settings"; "Printing" governs only the
        // print and register pages.
        const QStringList four = six.mid(0, 4);
        QTest::newRow("full, marker") << 3 << 3 << true << seven << QList<bool>{true, true, true, true};
        QTest::newRow("full, no marker") << 3 << 3 << false << six << QList<bool>{true, true, true, false};
        QTest::newRow("no printing, marker") << 3 << 0 << true << (QStringList(four) << "consoleTab")
                                             << QList<bool>{true, true, true, true};
        // The marker keeps the console page present, but read-only settings leave it disabled,
        // together with the first four pages.
        QTest::newRow("settings read-only, marker")
            << 2 << 3 << true << seven << QList<bool>{false, true, true, false};
        // With printing at 2, the print page and the register page are both disabled, even though
        // the register device is switched on.
        QTest::newRow("printing read-only keeps the register page off")
            << 3 << 2 << false << six << QList<bool>{true, false, false, false};
        QTest::newRow("both read-only, marker") << 2 << 2 << true << seven << QList<bool>{false, false, false, false};
        QTest::newRow("settings read-only, no printing") << 2 << 0 << false << four
                                                         << QList<bool>{false, true, true, false};
    }
    // Builds a fake shell with the row's two rights and an optional console marker, opens the
    // window, and checks the pages, the starting page, the title and which pages are enabled.
    void rightsAndMarker()
    {
        QFETCH(int, settings);
        QFETCH(int, printing);
        QFETCH(bool, marker);
        QFETCH(QStringList, tabs);
        QFETCH(QList<bool>, enabled);
        // The temporary folder is removed when the test ends. Pointing dataPath at it means the
        // marker check looks into a fresh, empty folder.
        QTemporaryDir dir;
        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", settings}, {"Printing", printing}});
        // The fiscal register in use: a writer of "Printing" gets its page.
        shell.settings.UseSystemPrinting = false;
        shell.settings.UseIskraDevice = true;
        // Here the marker is a folder named "console". The console test uses a plain file of that
        // name, and the page still appears there.
        if (marker)
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("console")));

        ApplicationSettingsWindow window(&shell);
        QCOMPARE(TabNames(window), tabs);
        // Whatever rights are set, the window opens on the processing page at index 0.
        QCOMPARE(window.currentIndex(), 0);
        QCOMPARE(window.currentWidget(), window.processingSettingsTab);
        QCOMPARE(window.windowTitle(), QStringLiteral("Параметры системы"));
        QCOMPARE(window.processingSettingsTab->isEnabled(), enabled.at(0));
        QCOMPARE(window.dataAndCryptographyTab->isEnabled(), enabled.at(0));
        QCOMPARE(window.usersRolesTab->isEnabled(), enabled.at(0));
        QCOMPARE(window.usersManagementTab->isEnabled(), enabled.at(0));
        QCOMPARE(window.printSettingsTab->isEnabled(), enabled.at(1));
        QCOMPARE(window.iskraSettingsTab->isEnabled(), enabled.at(2));
        // The console page may be absent from the row. The && then gives false without relying on
        // the state of a page that is not in the window, and false is what such rows expect.
        QCOMPARE(tabs.contains("consoleTab") && window.consoleTab->isEnabled(), enabled.at(3));

        // The register box cannot bring a read-only register page back.
        if (printing == 2) {
            // Unticking and ticking the register box again would run the box's handler. With
            // read-only printing, the register page must still stay disabled afterwards.
            window.Form().useIskraDeviceBox->setChecked(false);
            window.Form().useIskraDeviceBox->setChecked(true);
            QVERIFY(!window.iskraSettingsTab->isEnabled());
        }
    }

    // With system printing the device buttons do nothing: they are disabled
    // and look it (the window's style sheet gives its buttons one face and
    // text colour, which would otherwise stay the same when disabled).
    void deviceButtonsLookDisabledWithSystemPrinting()
    {
        // This test needs a real exposed window, because it compares rendered pixels rather than
        // widget state.
        QTemporaryDir dir;
        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", 3}, {"Printing", 3}});
        shell.settings.UseSystemPrinting = true;
        shell.settings.UseIskraDevice = false;
        ApplicationSettingsWindow window(&shell);
        // Making the widget a top-level window lets it be shown and exposed on its own, so grab()
        // renders it.
        window.setWindowFlags(Qt::Window);  // as the main window opens it
        window.setCurrentWidget(window.printSettingsTab);
        window.show();
        // grab() gives a usable picture only once the window is on screen. qWaitForWindowExposed
        // returns false if that does not happen within its timeout.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const SettingsForm& f = window.Form();
        // For each button, a picture is taken while disabled and another while enabled. The button
        // is then disabled again, so the later checks see the state the window set. The two
        // pictures must differ.
        for (QPushButton* button : {f.testFiscalPrinterButton, f.xReportButton, f.zReportButton}) {
            QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
            const QImage disabled = button->grab().toImage();
            button->setEnabled(true);
            const QImage enabled = button->grab().toImage();
            button->setEnabled(false);
            QVERIFY2(disabled != enabled, qPrintable(button->text()));
        }
        // Unticking system printing offers the search; the buttons that work
        // on a printer wait for one to be loaded.
        f.useSystemPrintingCheckBox->setChecked(false);
        // Search is enabled as soon as system printing is off, while the report buttons stay
        // disabled until a printer is loaded.
        QVERIFY(f.searchDeviceButton->isEnabled());
        QVERIFY(!f.xReportButton->isEnabled());
    }

    // The file is real: CreateDefaults writes config.xml into the folder, and the saveConfig hook
    // below writes through ConfigFile into the same folder. The test can therefore read back what
    // the apply button stored.
    void processingRoundTripWithClamps()
    {
        QTemporaryDir dir;
        QVERIFY(ConfigFile::CreateDefaults(dir.path()));
        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", 3}});
        // There are three server groups, with comma-separated host lists. Group 1 has an empty
        // entry between its commas, and group 2 has no hosts at all.
        shell.serverGroupNames = {"0", "1", "2"};
        shell.serverGroupHosts = {"a.example.net,b.example.net", "127.0.0.1,,127.0.0.2", ""};
        // The lambda captures dir and the shell by reference, so it always saves the shell's
        // current settings with the current group hosts.
        shell.saveConfig = [&]() { return ConfigFile(dir.path(), shell.serverGroupHosts).SaveConfig(shell.settings); };
        AppSettings& s = shell.settings;
        s.PointID = QStringLiteral("4242");
        s.Hosts = 0;
        s.HostList = {"a.example.net", "b.example.net"};
        // These three values lie outside the spin boxes' ranges and are clamped when shown. 10
        // becomes 30, 30 becomes 60, and 40 becomes 15. Applying then stores the clamped values.
        s.PaymentsSendingPeriod = 10;
        s.RequestsSendingPeriod = 30;
        s.PaymentsInRequest = 40;
        // A stored proxy kind of 0 is shown as "HTTP". Applying without touching the box writes
        // the kind back as 3. Further down, choosing index 0 stores kind 1.
        s.ProxyKind = 0;
        s.ProxyAddress = QStringLiteral("proxy.local");
        s.ProxyPort = 3128;
        s.ProxyPassword = QStringLiteral("proxy secret");
        s.LoggingLevel = 1;
        s.UseSoftTreshold = true;
        s.SoftTreshold = 500;
        s.UseHardTreshold = false;
        s.HardTreshold = 900;
        // Check type 0 disables the period box and the duplicate box. The period is a combo
        // position: 2 selects the item "3 дня".
        s.PaymentCheckType = 0;
        s.PaymentCheckPeriod = 2;
        s.DiscardDuplicatePayments = true;

        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        QCOMPARE(f.paymentsSendingPeriodBox->value(), 30);
        QCOMPARE(f.requestsSendingPeriodBox->value(), 60);
        QCOMPARE(f.paymentsQuantityBox->value(), 15);
        QCOMPARE(f.proxyTypeBox->currentText(), QStringLiteral("HTTP"));
        QCOMPARE(f.proxyPasswordBox->echoMode(), QLineEdit::Password);
        QCOMPARE(f.loggingLevelBox->currentText(), QStringLiteral("Уровень отладки"));
        QVERIFY(f.softTresholdValueBox->isEnabled());
        QVERIFY(!f.hardTresholdValueBox->isEnabled());
        QVERIFY(!f.checkFieldsPeriodBox->isEnabled());
        QVERIFY(!f.discardDuplicatePaymentsBox->isEnabled());
        QCOMPARE(f.checkFieldsPeriodBox->currentText(), QStringLiteral("3 дня"));

        // The threshold validator: no lone or leading zero.
        f.hardTresholdValueBox->setEnabled(true);
        f.hardTresholdValueBox->clear();
        // A lone "0" is rejected outright. In "x7", the "x" is dropped and the "7" is kept.
        QTest::keyClicks(f.hardTresholdValueBox, QStringLiteral("0"));
        QCOMPARE(f.hardTresholdValueBox->text(), QString());
        QTest::keyClicks(f.hardTresholdValueBox, QStringLiteral("x7"));
        QCOMPARE(f.hardTresholdValueBox->text(), QStringLiteral("7"));
        // The box is left empty, and the apply below stores HardTreshold as 0. An empty threshold
        // therefore saves as zero.
        f.hardTresholdValueBox->clear();
        f.useHardTresholdBox->setChecked(true);
        QVERIFY(f.hardTresholdValueBox->isEnabled());
        // Check type index 2 enables both the period box and the duplicate box; going back to
        // index 0 disables the period box again.
        f.checkFieldsBox->setCurrentIndex(2);
        QVERIFY(f.checkFieldsPeriodBox->isEnabled());
        QVERIFY(f.discardDuplicatePaymentsBox->isEnabled());
        f.checkFieldsBox->setCurrentIndex(0);
        QVERIFY(!f.checkFieldsPeriodBox->isEnabled());

        // A group without hosts is refused and changes nothing.
        f.processingUrlBox->setCurrentIndex(2);
        f.settingsApplyButton->click();
        QCOMPARE(shell.dialogs.notices.size(), 1);
        QCOMPARE(shell.dialogs.notices.last().text, QStringLiteral("Проверьте корректность введенных параметров"));
        QCOMPARE(shell.saveConfigCalls, 0);
        QCOMPARE(s.Hosts, 0);

        f.processingUrlBox->setCurrentIndex(1);
        // A port text that is not a number ("80a") is stored as ProxyPort 0 rather than refusing
        // the apply.
        f.proxyPortBox->setText(QStringLiteral("80a"));
        f.settingsApplyButton->click();
        QCOMPARE(shell.saveConfigCalls, 1);
        // Notice level 0 marks success here; the failed save further down reports level 2.
        QCOMPARE(shell.dialogs.notices.last().level, 0);
        QCOMPARE(shell.dialogs.notices.last().text, kSaved);
        QCOMPARE(s.Hosts, 1);
        // The empty entry in group 1's list is dropped, leaving only the two addresses.
        QCOMPARE(s.HostList, (QStringList{"127.0.0.1", "127.0.0.2"}));
        QCOMPARE(s.PaymentsSendingPeriod, 30);
        QCOMPARE(s.RequestsSendingPeriod, 60);
        QCOMPARE(s.PaymentsInRequest, 15);
        QCOMPARE(s.ProxyKind, 3);
        QCOMPARE(s.ProxyPort, 0);
        QCOMPARE(s.HardTreshold, 0);
        QVERIFY(s.UseHardTreshold);
        QCOMPARE(s.SoftTreshold, 500);
        QCOMPARE(s.PaymentCheckType, 0);
        QCOMPARE(s.PaymentCheckPeriod, 2);
        QVERIFY(s.DiscardDuplicatePayments);
        // No font was chosen in this window, so applying stores the application's current font
        // family.
        QCOMPARE(s.FontFamily, QApplication::font().family());

        // What the file holds now is what the tab stored.
        AppSettings read;
        QString error;
        QVERIFY2(ConfigFile(dir.path(), shell.serverGroupHosts).Read(&read, &error), qPrintable(error));
        QCOMPARE(read.Hosts, 1);
        QCOMPARE(read.HostList, s.HostList);
        QCOMPARE(read.PaymentsSendingPeriod, 30);
        QCOMPARE(read.RequestsSendingPeriod, 60);
        QCOMPARE(read.PaymentsInRequest, 15);
        QCOMPARE(read.ProxyKind, 3);
        QCOMPARE(read.ProxyPassword, QStringLiteral("proxy secret"));
        QCOMPARE(read.LoggingLevel, 1);
        QCOMPARE(read.SoftTreshold, 500);
        QVERIFY(read.UseHardTreshold);
        QCOMPARE(read.PaymentCheckPeriod, 2);
        QVERIFY(read.DiscardDuplicatePayments);
        // Read() returned the proxy password, yet the raw bytes of config.xml do not contain it.
        // The password is therefore stored in a form other than its plain text.
        QFile config(dir.filePath(QStringLiteral("config.xml")));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(!config.readAll().contains("proxy secret"));

        // A failed save says so; the record keeps the values.
        shell.saveConfig = nullptr;
        shell.saveConfigResult = false;
        f.proxyTypeBox->setCurrentIndex(0);
        f.settingsApplyButton->click();
        QCOMPARE(shell.dialogs.notices.last().level, 2);
        QCOMPARE(shell.dialogs.notices.last().text, QStringLiteral("Ошибка при сохранении конфигурации"));
        // The kind from index 0 is already in the settings record even though writing it failed.
        // The values are copied in before the save is tried.
        QCOMPARE(s.ProxyKind, 1);
    }

    void cancelSavesNothingAndFontWaitsForApply()
    {
        // QApplication::setFont is process-wide. The starting font is kept so it can be restored
        // at the end and the later tests see the same font.
        const QFont before = QApplication::font();
        QTemporaryDir dir;
        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", 3}});
        shell.serverGroupNames = {"0"};
        shell.serverGroupHosts = {"127.0.0.1"};
        shell.settings.Hosts = 0;
        shell.settings.FontFamily = QStringLiteral("Stored Family");
        shell.settings.ProxyAddress = QStringLiteral("kept");
        const AppSettings stored = shell.settings;

        // The window is created on the heap with WA_DeleteOnClose. Closing it deletes it, and the
        // QPointer then becomes null, which is how the test observes a close.
        auto* window = new ApplicationSettingsWindow(&shell);
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<ApplicationSettingsWindow> guard(window);
        window->show();
        const SettingsForm& f = window->Form();

        // The font dialog opens on its own preset; cancelling it changes nothing.
        f.fontSelectionButton->click();
        QCOMPARE(shell.dialogs.fontInitials.size(), 1);
        QCOMPARE(shell.dialogs.fontInitials.first().family(), QStringLiteral("Helvetica [Cronyx]"));
        QCOMPARE(shell.dialogs.fontInitials.first().pointSize(), 10);
        QVERIFY(shell.dialogs.notices.isEmpty());
        QCOMPARE(QApplication::font(), before);

        // The chosen font is the current one grown by 3 points, so it is sure to differ from the
        // starting font.
        QFont chosen = before;
        chosen.setPointSize(before.pointSize() + 3);
        shell.dialogs.fontAnswer = true;
        shell.dialogs.fontChoice = chosen;
        f.fontSelectionButton->click();
        QCOMPARE(shell.dialogs.notices.size(), 1);
        QCOMPARE(shell.dialogs.notices.first().text, QStringLiteral("Для корректной смены шрифта перезапустите приложение"));
        // Accepting a font changes the application font at once and makes ChosenFont() return it.
        // FontFamily in the settings is untouched, as the end of the test checks.
        QCOMPARE(QApplication::font().pointSize(), chosen.pointSize());
        QCOMPARE(window->ChosenFont(), chosen);

        f.proxyAddressBox->setText(QStringLiteral("changed"));
        f.paymentsQuantityBox->setValue(2);
        // Edits not applied: ✗ asks first ("Нет" the default); "Нет" keeps
        // the window, "Да" closes it.
        shell.dialogs.answer = false;
        f.settingsCancelButton->click();
        QCOMPARE(shell.dialogs.questions.size(), 1);
        // Exactly one question was asked, and its entry in questionDefaultNo records that "Нет"
        // was the default.
        QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});
        // Pending deferred deletions are run now. If "Нет" had closed the window, the guard would
        // already be null at the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!guard.isNull());
        shell.dialogs.answer = true;
        f.settingsCancelButton->click();
        // QTRY_VERIFY keeps running the event loop until the deferred deletion happens or its
        // timeout ends.
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(shell.saveConfigCalls, 0);
        QCOMPARE(shell.settings.ProxyAddress, stored.ProxyAddress);
        QCOMPARE(shell.settings.PaymentsInRequest, stored.PaymentsInRequest);
        QCOMPARE(shell.settings.FontFamily, QStringLiteral("Stored Family"));
        // Restores the process-wide font changed by the accepted font dialog.
        QApplication::setFont(before);
    }

    // Each dictionary becomes an element named after it, with full="1" and its version as text, in
    // list order. An empty list gives an empty string. A single name that is not a valid XML name
    // makes the whole result empty, rather than skipping that entry.
    void reloadRequestBody()
    {
        // The fields are ID, name and version, in the same order the other tests pass them to
        // DictionaryVersion.
        QList<DictionaryVersion> versions{{1, "providers", 7}, {2, "news", 3}, {3, "odd", 2}};
        QCOMPARE(SettingsRules::FullReloadRequest(versions),
                 QStringLiteral("<corvane><reference><providers full=\"1\">7</providers><news full=\"1\">3</news>"
                                "<odd full=\"1\">2</odd></reference></corvane>"));
        QCOMPARE(SettingsRules::FullReloadRequest({}), QString());
        // A stored name that is no XML name cannot change the document.
        QCOMPARE(SettingsRules::FullReloadRequest({{1, "a><b", 1}}), QString());
        QCOMPARE(SettingsRules::DictionaryDisplayName("firstprov"), QStringLiteral("Очередность провайдеров"));
        // A name that DictionaryDisplayName does not know is shown as "Неизвестный".
        QCOMPARE(SettingsRules::DictionaryDisplayName("odd"), QStringLiteral("Неизвестный"));
    }

    // This test runs against a started PaymentStation: a real core database plus the test peer.
    // The shell's request queue is a real RequestsManager, so the reload request travels the same
    // path a real one would.
    void fullReloadThroughTheQueue()
    {
        roadtest::PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        station.shell.SetPermissions({{"Settings", 3}});
        RequestsManager queue(600000, 600000, 5);
        station.shell.requestQueue = &queue;
        ITavCore* core = station.core.get();
        // Whatever the new database holds, plus one dictionary the window
        // does not know.
        for (const DictionaryVersion& version : core->GetDictionariesVersions())
            QVERIFY(core->UpdateDictionaryVersion(DictionaryVersion(version.ID, version.Name, 4)));
        QVERIFY(core->AddDictionaryVersion(DictionaryVersion(0, "unlisted", 9)));
        const QList<DictionaryVersion> versions = core->GetDictionariesVersions();
        QVERIFY(versions.size() >= 1);

        ApplicationSettingsWindow window(&station.shell);
        QTreeWidget* view = window.Form().dictionariesVersionsView;
        QCOMPARE(view->topLevelItemCount(), versions.size());
        QCOMPARE(view->headerItem()->text(0), QStringLiteral("Справочник"));
        QCOMPARE(view->findItems(QStringLiteral("Неизвестный"), Qt::MatchExactly, 0).size(), 1);
        QCOMPARE(view->findItems(QStringLiteral("Неизвестный"), Qt::MatchExactly, 0).first()->text(1),
                 QStringLiteral("9"));

        // Earlier traffic is cleared so that the first received request is the reload.
        station.peer.ClearReceived();
        window.Form().UpdateDictionariesButton->click();
        QCOMPARE(station.shell.dialogs.notices.size(), 1);
        QCOMPARE(station.shell.dialogs.notices.first().level, 0);
        QCOMPARE(station.shell.dialogs.notices.first().text,
                 QStringLiteral("Запрос на обновление справочников успешно добавлен в очередь"));
        // The success notice appears as soon as the request is queued. Delivery to the peer
        // happens later, so the test waits up to 20 s for it.
        QTRY_VERIFY_WITH_TIMEOUT(station.peer.ReceivedCount() >= 1, 20000);
        const peer::Received received = station.peer.ReceivedRequests().first();
        QVERIFY(received.decoded);
        QString expected;
        // The expected body is built in the order GetDictionariesVersions returns, so the request
        // must keep that order.
        for (const DictionaryVersion& version : versions)
            expected += QStringLiteral("<%1 full=\"1\">%2</%1>").arg(version.Name).arg(version.Version);
        QVERIFY2(received.decodedText.contains(QStringLiteral("<reference>") + expected + QStringLiteral("</reference>")),
                 qPrintable(received.decodedText));
        // A dictionary the window does not know is still requested under its stored name and
        // version.
        QVERIFY(received.decodedText.contains(QStringLiteral("<unlisted full=\"1\">9</unlisted>")));
    }

    // When every dictionary version is deleted, the click ends in an error notice (level 2) and
    // nothing is queued.
    void reloadWithoutVersionsQueuesNothing()
    {
        roadtest::PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        RequestsManager queue(600000, 600000, 5);
        station.shell.requestQueue = &queue;
        ITavCore* core = station.core.get();
        for (const DictionaryVersion& version : core->GetDictionariesVersions())
            QVERIFY(core->DeleteDictionaryVersion(version.Name));
        station.shell.SetPermissions({{"Settings", 3}});
        ApplicationSettingsWindow window(&station.shell);
        window.Form().UpdateDictionariesButton->click();
        QCOMPARE(station.shell.dialogs.notices.size(), 1);
        QCOMPARE(station.shell.dialogs.notices.first().level, 2);
        QCOMPARE(station.shell.dialogs.notices.first().text,
                 QStringLiteral("Ошибка при подготовке запроса на обновление справочников"));
        QVERIFY(queue.PendingRequests().isEmpty());
        // The event loop runs for a while, so a request that had been sent anyway would show up in
        // the peer's count.
        QTest::qWait(100);
        QCOMPARE(station.peer.ReceivedCount(), 0);
    }

    // Builds a data folder whose keys entry, and one entry under logs, are symbolic links to a
    // folder outside it. A confirmed reset must clear the data folder without touching the files
    // the links point to.
    void resetKeepsWhatLiesOutside()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral(".tavo5"));
        const QString outside = dir.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/inner")));
        QVERIFY(WriteFile(outside + QStringLiteral("/precious.pem"), "keep"));
        QVERIFY(WriteFile(outside + QStringLiteral("/inner/also"), "keep"));
        for (const char* folder : {"/images/providers", "/images/news", "/db", "/logs"})
            QVERIFY(QDir().mkpath(data + QLatin1String(folder)));
        QVERIFY(WriteFile(data + QStringLiteral("/images/providers/7.png")));
        QVERIFY(WriteFile(data + QStringLiteral("/db/tavo5")));
        QVERIFY(WriteFile(data + QStringLiteral("/config.xml")));
        // The keys folder is a link to a folder elsewhere, and the logs hold
        // another one.
        QVERIFY(QFile::link(outside, data + QStringLiteral("/keys")));
        QVERIFY(QFile::link(outside, data + QStringLiteral("/logs/.elsewhere")));

        FakeShell shell;
        shell.dataPath = data;
        shell.SetPermissions({{"Settings", 3}});
        ApplicationSettingsWindow window(&shell);

        // "Нет" leaves everything.
        window.Form().cancelRegistrationButton->click();
        QCOMPARE(shell.dialogs.questions.size(), 1);
        QVERIFY(shell.dialogs.questions.first().contains(QStringLiteral("Сброс регистрации приведет к удалению")));
        QCOMPARE(shell.quitCalls, 0);
        QVERIFY(shell.removedDirectories.isEmpty());
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/db/tavo5")));

        shell.dialogs.answer = true;
        window.Form().cancelRegistrationButton->click();
        QCOMPARE(shell.quitCalls, 1);
        // The fake records each removal in order. Both image subfolders come before "images"
        // itself, and the keys link is removed as a directory entry without entering its target.
        QCOMPARE(shell.removedDirectories,
                 (QStringList{data + "/images/providers", data + "/images/news", data + "/images", data + "/keys",
                              data + "/db", data + "/logs"}));
        // The folder stays, empty (its owner may have made it for the
        // program): the next start is a first run.
        QVERIFY(QFileInfo(data).isDir());
        // Hidden and System are included so that dot-entries such as ".elsewhere" and dangling
        // links also count as content.
        QVERIFY(QDir(data).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        // With the data folder empty, AppPaths treats the next start as a first run.
        QVERIFY(AppPaths(dir.path(), data).IsFirstRun());
        QVERIFY(QFileInfo(outside + QStringLiteral("/precious.pem")).isFile());
        QVERIFY(QFileInfo(outside + QStringLiteral("/inner/also")).isFile());
    }

    void resetThatCannotRemoveEverythingLeavesAFirstRun()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral(".tavo5"));
        QVERIFY(QDir().mkpath(data + QStringLiteral("/db")));
        QVERIFY(WriteFile(data + QStringLiteral("/db/tavo5")));
        QVERIFY(WriteFile(data + QStringLiteral("/config.xml")));
        // Before the reset, the database file and config.xml are present, so this is not a first
        // run.
        QVERIFY(!AppPaths(dir.path(), data).IsFirstRun());

        FakeShell shell;
        shell.dataPath = data;
        shell.SetPermissions({{"Settings", 3}});
        shell.dialogs.answer = true;
        // The database folder cannot be removed (a file in use, a read-only
        // mount): it and the data folder stay.
        shell.removeDirectory = [&](const QString& path) {
            return path != data + "/db" && path != data && RemoveDirectoryTreeForTest(path);
        };
        ApplicationSettingsWindow window(&shell);
        window.Form().cancelRegistrationButton->click();
        QCOMPARE(shell.quitCalls, 1);
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/db/tavo5")));
        // Even though the database file remains, the window leaves a "firstrun" entry in the data
        // folder, and AppPaths then reports a first run.
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/firstrun")));
        QVERIFY(AppPaths(dir.path(), data).IsFirstRun());
    }

    void console_data()
    {
        // "PEER", "CLOSED" and "FOREIGN" are placeholders that console() replaces with real
        // addresses. Any other text, including an empty one, is typed into the address field as it
        // is.
        QTest::addColumn<QString>("address");   // "PEER", "CLOSED", "FOREIGN" or a text
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("emptyReply");
        QTest::addColumn<int>("rights");
        QTest::addColumn<QStringList>("notices");
        QTest::addColumn<bool>("reachesPeer");
        QTest::addColumn<bool>("answerShown");
        const QString defaultWarning = QStringLiteral("Не указан адрес сервера для запроса, будет использован адрес по умолчанию");
        const QString noRequest = QStringLiteral("Не указан запрос к серверу");
        const QString balance = QStringLiteral("<corvane><balance/><password>console secret</password></corvane>");
        QTest::newRow("peer") << "PEER" << balance << false << 3 << QStringList() << true << true;
        // With an empty address, the warning is shown and the request still goes out to the
        // default address, which here reaches the peer.
        QTest::newRow("default address") << "" << balance << false << 3 << QStringList{defaultWarning} << true << true;
        // Both warnings appear, in this order, and nothing is sent.
        QTest::newRow("both empty") << "" << "" << false << 3 << QStringList{defaultWarning, noRequest} << false << false;
        QTest::newRow("closed port") << "CLOSED" << balance << false << 3
                                     << QStringList{"Ошибка при отправке запроса, соединение с сервером отсутствует"}
                                     << false << false;
        // The peer receives the request but answers with an empty body, so the error notice
        // appears and no answer is shown.
        QTest::newRow("empty reply") << "PEER" << balance << true << 3
                                     << QStringList{"Ошибка при отправке запроса, сервер не вернул ответ"} << true
                                     << false;
        QTest::newRow("foreign host") << "FOREIGN" << balance << false << 3
                                      << QStringList{"Адрес не принадлежит серверам процессинга, запрос не отправлен"}
                                      << false << false;
        // A non-HTTP URL is refused with the same notice as a host outside the groups.
        QTest::newRow("not a processing address") << "file:///etc/passwd" << balance << false << 3
                                                  << QStringList{"Адрес не принадлежит серверам процессинга, запрос не отправлен"}
                                                  << false << false;
        // With read-only settings, the slot refuses the request itself; the button state alone is
        // not relied on.
        QTest::newRow("read-only settings") << "PEER" << balance << false << 2
                                            << QStringList{"У Вас отсутствуют права доступа к данной операции"} << false
                                            << false;
    }
    void console()
    {
        QFETCH(QString, address);
        QFETCH(QString, request);
        QFETCH(bool, emptyReply);
        QFETCH(int, rights);
        QFETCH(QStringList, notices);
        QFETCH(bool, reachesPeer);
        QFETCH(bool, answerShown);

        roadtest::PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        // This name must appear in the console log line checked at the end.
        station.shell.user.Name = QStringLiteral("admin-console");
        station.shell.SetPermissions({{"Settings", rights}});
        station.shell.serverGroupNames = {"0", "1"};
        station.shell.serverGroupHosts = {"10.0.0.1,10.0.0.2", "127.0.0.1"};
        QVERIFY(QDir(station.shell.dataPath).exists() || QDir().mkpath(station.shell.dataPath));
        // Here the console marker is a plain file; the page must still appear.
        QVERIFY(WriteFile(station.shell.dataPath + QStringLiteral("/console")));
        RequestsManager queue(600000, 600000, 5);
        queue.SetTransferTimeout(5000);
        station.shell.requestQueue = &queue;
        // This row's balance request gets a reply with an empty body.
        if (emptyReply)
            station.peer.EnqueueOperation(QStringLiteral("balance"), peer::Reply::WithFault(peer::Fault::EmptyBody));

        const QString port = QString::number(station.peer.Port(QStringLiteral("processing")));
        if (address == QLatin1String("PEER"))
            address = station.ProcessingUrl();
        else if (address == QLatin1String("CLOSED"))
            address = QStringLiteral("http://127.0.0.1:%1/fcgixmld").arg(ClosedPort());
        else if (address == QLatin1String("FOREIGN"))
            address = QStringLiteral("http://127.0.0.2:%1/fcgixmld").arg(port);

        ApplicationSettingsWindow window(&station.shell);
        QVERIFY(TabNames(window).contains(QStringLiteral("consoleTab")));
        const SettingsForm& f = window.Form();
        // An earlier answer is planted first. Every row that shows no answer must leave this box
        // empty.
        f.responseBox->setPlainText(QStringLiteral("previous answer"));
        f.urlBox->setText(address);
        f.requestBox->setPlainText(request);
        station.peer.ClearReceived();
        // Read-only rights grey the tab out; the slot refuses all the same.
        QCOMPARE(f.sendRequestFromConsoleButton->isEnabled(), rights == 3);
        // The slot is called directly, so a disabled button cannot hide whether the slot itself
        // refuses.
        window.OnConsoleSendRequestButtonClicked();

        auto texts = [&]() {
            QStringList list;
            for (const auto& notice : station.shell.dialogs.notices)
                list.append(notice.text);
            return list;
        };
        // There are three ways to wait. If an answer is expected, wait until it appears. If
        // notices are still missing, wait for them. Otherwise pause briefly, so that a late,
        // unexpected notice would still make the comparison below fail.
        if (answerShown) {
            QTRY_VERIFY_WITH_TIMEOUT(f.responseBox->toPlainText().contains(QStringLiteral("<balance")), 20000);
        } else if (notices.size() > texts().size()) {
            QTRY_VERIFY_WITH_TIMEOUT(texts().size() >= notices.size(), 20000);
        } else {
            QTest::qWait(200);
        }
        QCOMPARE(texts(), notices);
        // A request refused or unanswered leaves no earlier answer under
        // "Ответ сервера".
        if (!answerShown)
            QCOMPARE(f.responseBox->toPlainText(), QString());
        QCOMPARE(station.peer.ReceivedCount() > 0, reachesPeer);
        if (reachesPeer) {
            // The request reaches the peer unmasked, password included, while the log check below
            // requires it masked.
            QVERIFY(station.peer.LastReceived().decodedText.contains(QStringLiteral("console secret")));
        }
        // Whether it is answered, failed or refused, no console request is left waiting in the
        // queue.
        QVERIFY(queue.PendingRequests().isEmpty());

        // Every request that left is in the log with the operator's login,
        // its secrets masked.
        const QString log = station.LogText();
        QVERIFY(!log.contains(QStringLiteral("console secret")));
        // Only a request that was actually allowed and non-empty is required to appear in the log
        // under the user's name.
        if (rights == 3 && !request.isEmpty())
            QVERIFY2(log.contains(QStringLiteral("Console request by user {admin-console}")), qPrintable(log));
    }

    // The first list argument holds the group host strings, comma-separated; the second holds the
    // current host list. A URL passes only if its host equals one of those hosts, whatever the
    // port or case.
    void consoleAddressRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("group host") << "http://10.0.0.2:888/fcgixmld" << true;
        QTest::newRow("case") << "HTTPS://Proc.Example.NET/fcgixmld" << true;
        QTest::newRow("current list") << "http://192.168.5.5/x" << true;
        QTest::newRow("other host") << "http://10.0.0.3:888/fcgixmld" << false;
        // The group host appears here only as the start of a longer host name, which does not
        // count as a match.
        QTest::newRow("look-alike") << "http://10.0.0.1.evil.net/fcgixmld" << false;
        // The group host is in the user-info part, and the real host is the other name, so the URL
        // is refused.
        QTest::newRow("user info trick") << "http://10.0.0.1@evil.net/fcgixmld" << false;
        // ftp is refused, while both http and https pass.
        QTest::newRow("ftp") << "ftp://10.0.0.1/fcgixmld" << false;
        QTest::newRow("no host") << "fcgixmld" << false;
    }
    void consoleAddressRule()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(SettingsRules::ConsoleAddressAllowed(QUrl(url), {"10.0.0.1,10.0.0.2", "proc.example.net"},
                                                      {"192.168.5.5"}),
                 allowed);
    }

private:
    // This private static member forwards to RemoveDirectoryTree, which is declared in the header
    // included after the class. The removal hook in the partial-reset test calls it.
    static bool RemoveDirectoryTreeForTest(const QString& path);
};

#include "removedirectory.h"

bool TestSettingsWindow::RemoveDirectoryTreeForTest(const QString& path)
{
    return RemoveDirectoryTree(path);
}

QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
