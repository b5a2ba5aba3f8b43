// An operator's day end to end, as the operator uses the program: the real
// main window and core plug-in (offscreen), the local test peer answering
// the whole payment road, the printer emulator and the fiscal register
// stand-in, on the test clock. A first run through the wizard, then a day of
// payments with their receipts, the journal, a dictionary update and a
// second operator with fewer rights; and the log files of that day checked
// for secrets.
#include <QTest>
#include <QSignalSpy>

#include <QApplication>
#include <QPointer>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLibrary>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeView>
#include <QTreeWidget>
#include <QWizard>

#include <memory>

#include <signal.h>

#include "AppPaths.h"
#include "AppSettings.h"
#include "ConfigFile.h"
#include "devicedrivers.h"
#include "firstrunfixture.h"
#include "applicationsettingswindow.h"
#include "authorizationwidget.h"
#include "encashmentdetailswidget.h"
#include "encashmentwidget.h"
#include "firstrunwizard.h"
#include "generatekeyspage.h"
#include "keyboard.h"
#include "localidmark.h"
#include "fiscalsale.h"
#include "processinganswer.h"
#include "itavcore.h"
#include "loaddictionariespage.h"
#include "paymentchecks.h"
#include "paymentfield.h"
#include "paymentsimportwidget.h"
#include "paymentsjournalmodel.h"
#include "paymentstablewidget.h"
#include "paymentserver.h"
#include "paymentwindow.h"
#include "printsystem.h"
#include "providerslistwidget.h"
#include "providerstablewidget.h"
#include "requestsmanager.h"
#include "statisticswidget.h"
#include "testclock.h"
#include "typing.h"
#include "unconfirmedpayments.h"
#include "usersettingspage.h"

using namespace firstrun;

namespace {

const QString kAdminPassword = QStringLiteral("day admin 1");
const QString kCashierPassword = QStringLiteral("cashier 2");

using guitest::Type;

bool EditConfig(const Station& station, const std::function<void(AppSettings&)>& change)
{
    ConfigFile config(station.DataDir(), QStringList(6, QStringLiteral("127.0.0.1")));
    AppSettings settings;
    if (!config.Read(&settings))
        return false;
    change(settings);
    return config.SaveConfig(settings);
}

// Points the first server group of the installation settings at `hosts`,
// keeping every other value (the database keys made on the first run).
bool SetFirstGroup(const Station& station, const QString& hosts)
{
    QFile file(station.SettingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QRegularExpression group(QStringLiteral("(?m)^group0 *=.*$"));
    if (!text.contains(group))
        return false;
    text.replace(group, QStringLiteral("group0 = ") + hosts);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) > 0;
}

// Connects the fiscal register: the register section of
// "devices.config.xml" with a port and a rate.
bool UseRegister(const Station& station)
{
    QFile file(station.DataDir() + QStringLiteral("/devices.config.xml"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QString section = QStringLiteral(
        "<iskra><port>/dev/ttyS0</port><baudrate>9600</baudrate><oper>1</oper><operPass>30</operPass>"
        "<roomId></roomId><placeId></placeId><accountId></accountId><sectionId>1</sectionId></iskra>");
    const QRegularExpression existing(QStringLiteral("<iskra>.*</iskra>"),
                                      QRegularExpression::DotMatchesEverythingOption);
    if (text.contains(existing))
        text.replace(existing, section);
    else if (text.contains(QStringLiteral("</devices>")))
        text.replace(QStringLiteral("</devices>"), section + QStringLiteral("</devices>"));
    else
        return false;
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) > 0;
}

// Puts the printer emulator into the printer section of "devices.config.xml".
bool UsePrinterEmulator(const Station& station)
{
    QFile file(station.DataDir() + QStringLiteral("/devices.config.xml"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = file.readAll();
    file.close();
    text.replace("<driver></driver>", "<driver>PrinterEmulator</driver>");
    text.replace("<port></port>", "<port>none</port>");
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QModelIndex JournalRow(PaymentsTableWidget* journal, int localId, int* group = nullptr)
{
    QAbstractItemModel* sorted = journal->SortedModel();
    for (int g = 0; g < sorted->rowCount(); ++g) {
        const QModelIndex parent = sorted->index(g, 0);
        for (int r = 0; r < sorted->rowCount(parent); ++r) {
            const QModelIndex row = sorted->index(r, 0, parent);
            if (PaymentsJournalModel::LocalId(row) == localId) {
                if (group)
                    *group = g;
                return row;
            }
        }
    }
    return QModelIndex();
}

// The journal group a payment is listed in, or -1.
int JournalGroup(PaymentsTableWidget* journal, int localId)
{
    const PaymentsJournalModel* model = journal->Model();
    for (int group : {PaymentsJournalModel::Processed, PaymentsJournalModel::Unsent,
                      PaymentsJournalModel::InProcessing}) {
        for (const PaymentsJournalModel::Row& row : model->Rows(group)) {
            if (row.localId == localId)
                return group;
        }
    }
    return -1;
}

QString JournalStatus(PaymentsTableWidget* journal, int localId)
{
    for (int group : {PaymentsJournalModel::Processed, PaymentsJournalModel::Unsent,
                      PaymentsJournalModel::InProcessing}) {
        for (const PaymentsJournalModel::Row& row : journal->Model()->Rows(group)) {
            if (row.localId == localId)
                return journal->Model()->Text(row, 7);
        }
    }
    return QString();
}

// The helper program of the morning, started on this station.
void StartHelper(QProcess& helper, const Environment& env, Station& station, int payments,
                        const QString& mode)
{
    helper.setProgram(QStringLiteral(HELPER_PATH));
    helper.setArguments({env.ProgramDir(), QString::number(station.peer.Port(QStringLiteral("processing"))),
                         kAdminPassword, QString::number(payments), mode});
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start();
}

// The helper's next line of output (empty when none came).
QString NextLine(QProcess& helper)
{
    if (!WaitFor([&]() { return helper.canReadLine() || helper.state() == QProcess::NotRunning; }, 60000))
        return QString();
    return QString::fromUtf8(helper.readLine()).trimmed();
}

using guitest::ActiveSoon;
using guitest::Keyboard;
using guitest::MouseWatch;

} // namespace

class OperatorDayTest : public QObject
{
    Q_OBJECT

private:
    Environment env;
    // The log text of both days, for the secrets check at the end.
    QStringList dayLogs;
    QStringList typedAccounts;

    // A first run through the wizard against the peer; the station is left
    // registered, with the administrator's password set, and stopped.
    bool FirstRun(Station& station, bool startPeer = true)
    {
        if (!station.WriteSettings())
            return false;
        QString error;
        if (startPeer && !station.StartPeer(&error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        auto window = station.Start();
        station.dialogs.Clear();
        bool finished = false;
        station.dialogs.exec = [&](QDialog* dialog) -> int {
            auto* wizard = qobject_cast<FirstRunWizard*>(dialog);
            if (!wizard || !WalkWizard(wizard, QStringLiteral("4242"), Environment::kRegistrationCode, kAdminPassword))
                return QDialog::Rejected;
            finished = true;
            return wizard->result();
        };
        if (!SignIn(window.get(), QString()) || !finished || !window->WorkspaceReady())
            return false;
        station.dialogs.exec = nullptr;
        window.reset();
        return !QFileInfo::exists(station.DataDir() + QStringLiteral("/firstrun"));
    }

    // A station after its first run, the peer answering the whole payment
    // road from now on with every status final; null when the run failed.
    std::unique_ptr<peer::PaymentServer> Registered(Station& station)
    {
        station.reference = DayReference(false);
        if (!FirstRun(station))
            return nullptr;
        auto server = std::make_unique<peer::PaymentServer>(&station.peer);
        server->SetReferenceReply([&station](const QString&) { return station.reference; });
        server->SetDefaultStatusStates({100});
        return server;
    }

    // A regular start signed in as the user at `userIndex`.
    std::unique_ptr<MainWindow> StartDay(Station& station, const QString& password,
                                         const QString& login = QString())
    {
        auto window = station.Start();
        station.dialogs.Clear();
        int userIndex = 0;
        if (!login.isEmpty()) {
            auto* users = window->GetAuthorizationWidget()->findChild<QComboBox*>(QStringLiteral("userNameBox"));
            userIndex = users ? users->findText(login) : -1;
            if (userIndex < 0)
                return nullptr;
        }
        if (!SignIn(window.get(), password, userIndex) || !WaitFor([&]() { return window->WorkspaceReady(); }))
            return nullptr;
        station.dialogs.Clear();
        return window;
    }

    // Takes a payment in the payment window as the operator does; the local
    // id the queue gave it, or -1.
    int Pay(MainWindow* window, int provider, const QString& account, const QString& amount)
    {
        QSignalSpy registered(window->requestsManager, &RequestsManager::PaymentRegistered);
        window->ShowPaymentWindow(provider);
        PaymentWindow* form = window->paymentWindow;
        if (!form || !form->isVisible() || form->Fields().isEmpty())
            return -1;
        form->Fields()[0]->Clear();
        Type(form->Fields()[0]->Input(), account);
        auto* box = form->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"));
        box->clear();
        Type(box, amount);
        typedAccounts << account;
        form->findChild<QPushButton*>(QStringLiteral("applyPaymentButton"))->click();
        if (!WaitFor([&]() { return registered.count() == 1; }))
            return -1;
        return registered.at(0).at(0).toInt();
    }

    // Runs the payments timer until `done`, each answer handled before the
    // next tick.
    static bool Ticks(MainWindow* window, guitest::TestClock& clock, const std::function<bool()>& done,
                      int maxTicks = 200, int stepMs = 30000)
    {
        RequestsManager* queue = window->requestsManager;
        for (int tick = 0; tick < maxTicks; ++tick) {
            if (!WaitFor([queue]() {
                    return queue->PaymentsInFlight().isEmpty() && queue->StatusQueriesInFlight().isEmpty();
                }))
                return false;
            if (done())
                return true;
            clock.Advance(stepMs);
        }
        return done();
    }

    // Runs the requests timer until `done`: one tick whenever something
    // waits in the queue's pending list.
    static bool RequestTicks(MainWindow* window, guitest::TestClock& clock, const std::function<bool()>& done)
    {
        return WaitFor([&]() {
            if (!done() && !window->requestsManager->PendingRequests().isEmpty())
                clock.Advance(window->settings.RequestsSendingPeriod * 1000);
            return done();
        });
    }

    // Every payment the peer holds stands once in the store with the same
    // amounts and details, and the store holds no other.
    static void SameAtPeerAndInStore(const peer::PaymentServer& server, ITavCore* core, int storedCount)
    {
        const QMap<int, peer::ServerPayment> held = server.Payments();
        QCOMPARE(server.MaxAcceptedCount(), 1);
        QCOMPARE(int(held.size()), storedCount);
        for (const peer::ServerPayment& payment : held) {
            const Payment stored = core->GetPaymentByLocalID(payment.localId);
            QCOMPARE(stored.ID, payment.localId);
            QCOMPARE(stored.ProviderID, payment.providerId);
            QCOMPARE(qint64(stored.AcceptedAmount), payment.accepted);
            QCOMPARE(qint64(stored.AccountedAmount), payment.accounted);
            QCOMPARE(QString(stored.PaymentData).replace(QStringLiteral("&#x9;"), QStringLiteral("\t")),
                     payment.payData);
            if (payment.transactionId != 0)
                QCOMPARE(stored.CorvaneID, payment.transactionId);
        }
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(env.Prepare(QStringLiteral(TAVCORE_PLUGIN_PATH), &error), qPrintable(error));
        // The devices beside the program, as an installation has them.
        QVERIFY(QDir().mkpath(env.ProgramDir() + QStringLiteral("/drivers")));
        QVERIFY(QFile::copy(QStringLiteral(EMULATOR_PLUGIN_PATH),
                            env.ProgramDir() + QStringLiteral("/drivers/driver.printer.PrinterEmulator.so")));
        QVERIFY(QFile::copy(QStringLiteral(AZIMUTH_LIBRARY_PATH), env.ProgramDir() + QStringLiteral("/libAzimuth.so")));
    }

    void aDay()
    {
        Station station(env);
        station.reference = DayReference(false);
        // The day's providers have pictures, as the try-out's peer serves them.
        for (int id = 1; id <= 6; ++id)
            station.peer.SetImage(false, id, PngBytes(48));
        QVERIFY(FirstRun(station));
        // Pictures the first run did not keep (its window closed before they
        // came) are asked again at the next start and show as they come.
        QDir pictures(station.DataDir() + QStringLiteral("/images/providers"));
        for (const QString& file : pictures.entryList(QDir::Files))
            QVERIFY(pictures.remove(file));
        // The peer answers the whole payment road from now on.
        peer::PaymentServer server(&station.peer);
        server.SetReferenceReply([&station](const QString&) { return station.reference; });
        server.SetCheckAnswer(2, peer::CheckAnswer{100, 100, QString(), QStringLiteral("ЧЕК ИНТЕРНЕТ")});
        server.SetPaymentCodes(3, {512});
        server.SetPaymentCodes(4, {300, 301, 300, 100});
        server.SetStatusStates(5, {300});
        server.SetDefaultAbandonCode(100);
        server.SetDefaultStatusStates({100});

        // Logs at level 0, receipts on the printer emulator.
        QVERIFY(EditConfig(station, [](AppSettings& s) {
            s.LoggingLevel = 0;
            s.UseSystemPrinting = false;
            s.UseIskraDevice = false;
        }));
        QVERIFY(UsePrinterEmulator(station));

        guitest::TestClock clock;
        auto window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        QVERIFY(window->printSystem);
        QCOMPARE(window->printSystem->GetState(), 2);

        // The central grid shows the day's providers with their pictures.
        auto* grid = window->findChild<ProvidersTableWidget*>();
        QVERIFY(grid);
        auto tiles = [grid]() {
            QStringList names;
            for (int row = 0; row < grid->Table()->rowCount(); ++row)
                for (int column = 0; column < grid->Table()->columnCount(); ++column)
                    if (QTableWidgetItem* item = grid->Table()->item(row, column); item && !item->icon().isNull())
                        names << item->text();
            return names;
        };
        WaitFor([&]() { return tiles().size() == 5; });
        QCOMPARE(tiles(), (QStringList{QStringLiteral("Связь"), QStringLiteral("Интернет"), QStringLiteral("Вода"),
                                       QStringLiteral("Свет"), QStringLiteral("Газ")}));

        // A dictionary update arrives as the try-out's day peer serves it:
        // every reply announces the newer providers version, the workstation
        // asks for it once (a whole list, as it always asks) and the peer
        // answers with its current list; the "Быстрый платеж" tree shows the
        // new provider and keeps its open group.
        server.SetReferenceReply(DayReferenceAnswer);
        server.SetVersions({{QStringLiteral("providers"), kDayProvidersVersion}});
        auto* tree = window->findChild<ProvidersListWidget*>();
        QVERIFY(tree);
        QTreeWidgetItem* group = tree->Tree()->topLevelItem(1);
        QVERIFY(group && group->childCount() == 5);
        group->setExpanded(true);
        const int referencesBefore = server.ReferenceCount();
        const int statisticsSent = server.StatisticsCount();
        clock.Advance(300000);  // the statistics timer
        QVERIFY(RequestTicks(window.get(), clock, [&]() {
            return window->core->GetProviderByID(6).Name == QStringLiteral("Телевидение");
        }));
        QVERIFY(server.StatisticsCount() > statisticsSent);
        QVERIFY(WaitFor([&]() {
            for (const ProvidersCacheEntry& entry : window->providersCache.ordered + window->providersCache.others)
                if (entry.ProviderID == 6)
                    return true;
            return false;
        }));
        QVERIFY(WaitFor([&]() {
            const QTreeWidgetItem* after = tree->Tree()->topLevelItem(1);
            return after && after->childCount() == 6 && after->child(5)->text(0) == QStringLiteral("Телевидение");
        }));
        QVERIFY(tree->Tree()->topLevelItem(1)->isExpanded());
        // More replies with the same announcement ask nothing more.
        clock.Advance(300000);
        QVERIFY(RequestTicks(window.get(), clock, [&]() { return server.StatisticsCount() > statisticsSent + 1; }));
        QCOMPARE(server.ReferenceCount() - referencesBefore, 1);

        // The payments of the day.
        const int plain = Pay(window.get(), 1, QStringLiteral("9161000001"), QStringLiteral("100"));
        QVERIFY(plain > 0);
        const int checked = Pay(window.get(), 2, QStringLiteral("9161000002"), QStringLiteral("250"));
        QVERIFY(checked > 0);
        QCOMPARE(server.Checks(), QStringList{QStringLiteral("9161000002")});
        QCOMPARE(window->checkTexts.value(checked), QStringLiteral("ЧЕК ИНТЕРНЕТ"));
        const int refused = Pay(window.get(), 3, QStringLiteral("9161000003"), QStringLiteral("300"));
        QVERIFY(refused > 0);
        const int later = Pay(window.get(), 4, QStringLiteral("9161000004"), QStringLiteral("400"));
        QVERIFY(later > 0);
        const int abandoned = Pay(window.get(), 5, QStringLiteral("9161000005"), QStringLiteral("500"));
        QVERIFY(abandoned > 0);
        const int updated = Pay(window.get(), 6, QStringLiteral("9161000006"), QStringLiteral("600"));
        QVERIFY(updated > 0);
        QCOMPARE(station.dialogs.Texts(), QStringList(6, PaymentChecks::kRegistered));
        station.dialogs.Clear();

        // Two payments imported from a CSV file.
        const QString importPath = station.Path(QStringLiteral("import.csv"));
        {
            QFile file(importPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("1;1;9161000007;70\r\n2;4;9161000008;80,50\r\n").toUtf8());
        }
        typedAccounts << QStringLiteral("9161000007") << QStringLiteral("9161000008");
        QSignalSpy imported(window->requestsManager, &RequestsManager::PaymentRegistered);
        window->OnImportPaymentsToolButtonClicked();
        auto* import = window->findChild<PaymentsImportWidget*>();
        QVERIFY(import);
        station.dialogs.fileAnswer = importPath;
        import->findChild<QPushButton*>(QStringLiteral("browseButton"))->click();
        import->findChild<QLineEdit*>(QStringLiteral("delimiterBox"))->setText(QStringLiteral(";"));
        import->findChild<QComboBox*>(QStringLiteral("encodingBox"))->setCurrentIndex(1);  // UTF-8
        import->findChild<QPushButton*>(QStringLiteral("importButton"))->click();
        import->findChild<QPushButton*>(QStringLiteral("applyImportButton"))->click();
        QVERIFY(WaitFor([&]() { return !import->Running() && !station.dialogs.notices.isEmpty(); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{PaymentsImportWidget::kDone.arg(2)});
        station.dialogs.Clear();
        QCOMPARE(imported.count(), 2);
        const int importedFirst = imported.at(0).at(0).toInt();
        const int importedSecond = imported.at(1).at(0).toInt();
        QCOMPARE(window->core->GetPaymentByLocalID(importedSecond).AcceptedAmount, 8050.0);
        delete import;

        // The timer goes on until the "later" payment goes through and every
        // status but the abandoned one's is final.
        QVERIFY(Ticks(window.get(), clock, [&]() {
            return server.Payment(later).acceptedCount == 1 && window->requestsManager->PaymentsToSend().isEmpty()
                   && window->requestsManager->PaymentsToCheck().keys() == QList<int>{abandoned};
        }));
        QCOMPARE(server.Payment(later).attempts, 4);
        QCOMPARE(window->core->GetPaymentByLocalID(refused).StateCode, 512);
        QCOMPARE(server.Payment(refused).attempts, 1);

        // The operator abandons the payment still in processing.
        PaymentsTableWidget* journal = window->PaymentsTable();
        QVERIFY(journal);
        journal->ReloadNow();
        journal->View()->selectionModel()->select(JournalRow(journal, abandoned),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        journal->findChild<QPushButton*>(QStringLiteral("cancelPaymentButton"))->click();
        QVERIFY(WaitFor([&]() { return window->core->GetPaymentByLocalID(abandoned).Cancelled; }));
        QCOMPARE(server.Abandons().size(), 2);  // the check, then the abandon itself
        QVERIFY(server.Payment(abandoned).cancelled);
        // Told once the store has it.
        QVERIFY(WaitFor([&]() { return !station.dialogs.Texts().isEmpty(); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно отменен")});
        station.dialogs.Clear();

        // The journal shows each payment's final state.
        journal->ReloadNow();
        for (int id : {plain, checked, later, updated, importedFirst, importedSecond}) {
            QCOMPARE(JournalGroup(journal, id), int(PaymentsJournalModel::Processed));
            QCOMPARE(JournalStatus(journal, id), QStringLiteral("Проведен"));
        }
        QCOMPARE(JournalGroup(journal, refused), int(PaymentsJournalModel::Processed));
        QVERIFY(JournalGroup(journal, abandoned) != int(PaymentsJournalModel::Processed));

        // A receipt through the printer emulator.
        QObject* printer = DriverObject(window->printSystem->GetPrinter());
        QVERIFY(printer);
        printer->setProperty("calls", QStringList());
        journal->View()->selectionModel()->select(JournalRow(journal, checked),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        journal->findChild<QPushButton*>(QStringLiteral("printReceiptButton"))->click();
        const QStringList calls = printer->property("calls").toStringList();
        QCOMPARE(calls.size(), 1);
        QVERIFY2(calls.first().contains(QStringLiteral("Интернет")), qPrintable(calls.first()));
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Чек успешно отправлен на печать")});

        // Every payment once at the peer and once in the store.
        SameAtPeerAndInStore(server, window->core, 8);
        station.dialogs.Clear();

        // The statistics report of the day and its CSV export.
        window->OnShowStatisticsToolButtonClicked();
        auto* report = window->findChild<StatisticsWidget*>();
        QVERIFY(report);
        report->findChild<QPushButton*>(QStringLiteral("createReportButton"))->click();
        const QString csvPath = station.Path(QStringLiteral("day.csv"));
        station.dialogs.fileAnswer = csvPath;
        report->findChild<QPushButton*>(QStringLiteral("exportReportButton"))->click();
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Экспорт успешно завершен")});
        station.dialogs.Clear();
        QFile csv(csvPath);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QString csvText = QString::fromUtf8(csv.readAll());
        for (const QString& name : {QStringLiteral("Связь"), QStringLiteral("Интернет"), QStringLiteral("Вода"),
                                    QStringLiteral("Свет"), QStringLiteral("Телевидение")})
            QVERIFY2(csvText.contains(name), qPrintable(name));
        for (int id : {plain, checked, later, updated})
            QVERIFY2(csvText.contains(QStringLiteral(";Проведен;%1;").arg(id)), qPrintable(csvText));
        QVERIFY2(csvText.contains(QStringLiteral(";%1;").arg(refused)), qPrintable(csvText));
        delete report;

        // The encashment summary, the period closed and the collection
        // notice the peer receives.
        window->OnEncashToolButtonClicked();
        auto* encashments = window->findChild<EncashmentWidget*>();
        QVERIFY(encashments);
        encashments->findChild<QPushButton*>(QStringLiteral("encashButton"))->click();
        auto* summary = encashments->findChild<EncashmentDetailsWidget*>();
        QVERIFY(summary);
        QVERIFY(!summary->findChild<QTextEdit*>()->toPlainText().isEmpty());
        summary->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"))->click();
        QCOMPARE(station.dialogs.Texts(), QStringList{EncashmentWidget::kClosed});
        station.dialogs.Clear();
        const QList<Encashment> closed = window->core->GetEncashments();
        QCOMPARE(closed.size(), 1);
        QVERIFY(RequestTicks(window.get(), clock, [&]() { return server.Collections().size() == 1; }));
        QVERIFY2(server.Collections().first().startsWith(
                     QStringLiteral("<corvane><collection><id>%1</id>").arg(closed.first().ID)),
                 qPrintable(server.Collections().first()));
        delete encashments;

        // A second operator with fewer rights.
        Role cashier(0, QStringLiteral("Кассир"), QStringLiteral("Только просмотр"), false);
        const int roleId = window->core->AddRole(cashier);
        QVERIFY(roleId > 0);
        QList<Permission> rights;
        for (const QString& object : {QStringLiteral("Settings"), QStringLiteral("Payments"), QStringLiteral("Balance"),
                                      QStringLiteral("Statistics"), QStringLiteral("Printing"),
                                      QStringLiteral("Encashment")})
            rights << Permission(0, roleId, object, object == QLatin1String("Payments") ? 2 : 0);
        QVERIFY(window->core->AddPermissions(rights));
        QVERIFY(window->core->AddUser(User(0, QStringLiteral("kassir"), kCashierPassword, QStringLiteral("Анна"),
                                           QString(), QString(), QString(), roleId, QString(), false)));
        window.reset();
        auto second = StartDay(station, kCashierPassword, QStringLiteral("kassir"));
        QVERIFY(second);
        QCOMPARE(second->currentUser.user.Name, QStringLiteral("kassir"));
        station.dialogs.Clear();
        second->OnSettingsToolButtonClicked();
        second->OnShowStatisticsToolButtonClicked();
        second->OnEncashToolButtonClicked();
        PaymentsTableWidget* theirs = second->PaymentsTable();
        theirs->ReloadNow();
        theirs->View()->selectionModel()->select(JournalRow(theirs, plain),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        theirs->findChild<QPushButton*>(QStringLiteral("cancelPaymentButton"))->click();
        // The read right of "Платежи" lets the cashier abandon: the abandon
        // goes as far as the provider's own rule (this one returns nothing).
        const QString refusal = QStringLiteral("У Вас отсутствуют права доступа к данной операции");
        QCOMPARE(station.dialogs.Texts(), (QStringList{refusal, refusal, refusal, PaymentsTableWidget::kNoAbandon}));
        QVERIFY(!second->findChild<StatisticsWidget*>());
        QVERIFY(!second->findChild<EncashmentWidget*>());
        QCOMPARE(server.Abandons().size(), 2);
        second.reset();
        dayLogs << station.LogText();
    }

    void aDayWithFaults()
    {
        Station station(env);
        const std::unique_ptr<peer::PaymentServer> registered = Registered(station);
        QVERIFY(registered);
        peer::PaymentServer& server = *registered;
        // The first host of the group is dead: nothing listens on 127.0.0.2.
        QVERIFY(SetFirstGroup(station, QStringLiteral("127.0.0.2,127.0.0.1")));
        // Logs at level 0; every payment sold on the fiscal register.
        QVERIFY(EditConfig(station, [](AppSettings& s) {
            s.LoggingLevel = 0;
            s.UseSystemPrinting = false;
            s.UseIskraDevice = true;
        }));
        QVERIFY(UseRegister(station));

        // The morning in another process, killed with SIGKILL while the
        // server's answers to its payments are still on their way.
        server.FailNextRepliesTo(QStringLiteral("payment"), peer::Fault::None, 1000, 30000);
        QProcess morning;
        morning.setProgram(QStringLiteral(HELPER_PATH));
        morning.setArguments({env.ProgramDir(), QString::number(station.peer.Port(QStringLiteral("processing"))),
                              kAdminPassword, QStringLiteral("3")});
        morning.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        morning.start();
        QVERIFY(morning.waitForStarted());
        QVERIFY(WaitFor([&]() { return server.Payments().size() == 3 || morning.state() == QProcess::NotRunning; },
                        60000));
        QVERIFY(WaitFor([&]() { return morning.canReadLine() || morning.state() == QProcess::NotRunning; }));
        QCOMPARE(morning.state(), QProcess::Running);
        QCOMPARE(morning.readLine().trimmed(), QByteArray("registered 3"));
        ::kill(pid_t(morning.processId()), SIGKILL);
        QVERIFY(morning.waitForFinished());
        QCOMPARE(morning.exitStatus(), QProcess::CrashExit);
        server.FailNextRepliesTo(QString(), peer::Fault::None, 0, 0);
        const QList<int> morningIds = server.Payments().keys();
        QCOMPARE(morningIds.size(), 3);
        for (int id : morningIds) {
            QCOMPARE(server.Payment(id).acceptedCount, 1);  // done at the server, never heard of
            typedAccounts << server.Payment(id).payData;
        }

        // Started again: the payments the killed program never heard of are
        // sent again and answered as before, accepted once.
        guitest::TestClock clock;
        auto window = StartDay(station, kAdminPassword);
        QVERIFY2(window, qPrintable(station.dialogs.Texts().join(QStringLiteral("; "))));
        station.dialogs.answer = true;
        for (int id : morningIds)
            QCOMPARE(window->core->GetPaymentByLocalID(id).StateCode, -1);
        QVERIFY(Ticks(window.get(), clock, [&]() {
            for (int id : morningIds)
                if (window->core->GetPaymentByLocalID(id).Status != 100)
                    return false;
            return true;
        }));

        QLibrary azimuth(env.ProgramDir() + QStringLiteral("/libAzimuth.so"));
        QVERIFY(azimuth.load());
        auto closedReceipts = reinterpret_cast<int (*)()>(azimuth.resolve("AzimuthTest_ClosedReceipts"));
        QVERIFY(closedReceipts);
        const int receiptsBefore = closedReceipts();

        // The first host is dead: the payment goes to the second.
        const int failover = Pay(window.get(), 1, QStringLiteral("9162000001"), QStringLiteral("110"));
        QVERIFY(failover > 0);
        QVERIFY(WaitFor([&]() { return window->core->GetPaymentByLocalID(failover).StateCode == 100; }));

        // The peer hangs past the time-out: the payment, done at the server,
        // is sent again later and answered as before.
        window->requestsManager->SetTransferTimeout(1500);
        server.FailNextRepliesTo(QStringLiteral("payment"), peer::Fault::None, 1, 6000);
        const int hung = Pay(window.get(), 3, QStringLiteral("9162000002"), QStringLiteral("120"));
        QVERIFY(hung > 0);
        QVERIFY(WaitFor([&]() { return window->requestsManager->PaymentsInFlight().isEmpty(); }));
        QCOMPARE(window->core->GetPaymentByLocalID(hung).StateCode, -1);
        QCOMPARE(server.Payment(hung).acceptedCount, 1);
        window->requestsManager->SetTransferTimeout(0);  // back to the usual one
        QVERIFY(Ticks(window.get(), clock, [&]() { return window->core->GetPaymentByLocalID(hung).Status == 100; }));

        // A tampered reply is refused; the payment is sent again.
        server.FailNextRepliesTo(QStringLiteral("payment"), peer::Fault::CorruptSignature, 1);
        const int tampered = Pay(window.get(), 4, QStringLiteral("9162000003"), QStringLiteral("130"));
        QVERIFY(tampered > 0);
        QVERIFY(WaitFor([&]() { return window->requestsManager->PaymentsInFlight().isEmpty(); }));
        QCOMPARE(window->core->GetPaymentByLocalID(tampered).StateCode, -1);
        QVERIFY(Ticks(window.get(), clock, [&]() {
            return window->core->GetPaymentByLocalID(tampered).Status == 100;
        }));

        // Each payment of this run was sold on the fiscal register.
        QCOMPARE(closedReceipts() - receiptsBefore, 3);
        QCOMPARE(station.dialogs.Texts(), QStringList(3, PaymentChecks::kRegistered));

        // At the end every payment stands once at the peer and once in the store.
        SameAtPeerAndInStore(server, window->core, 6);
        QVERIFY(server.Payment(hung).attempts >= 2);
        QVERIFY(server.Payment(tampered).attempts >= 2);
        window.reset();
        dayLogs << station.LogText();
    }

    // A workstation left running across midnight. The journal's period,
    // untouched by the operator, is the calendar day: a payment of the day's
    // last minute is listed as processed, and after midnight the new day's
    // payments are. A period the operator set stays as set.
    void aDayAcrossMidnight()
    {
        Station station(env);
        const std::unique_ptr<peer::PaymentServer> registered = Registered(station);
        QVERIFY(registered);
        peer::PaymentServer& server = *registered;
        QVERIFY(EditConfig(station, [](AppSettings& s) {
            s.LoggingLevel = 0;
            s.UseSystemPrinting = false;
            s.UseIskraDevice = false;
            s.PaymentsSendingPeriod = 5;  // statuses asked for within seconds
        }));
        QVERIFY(UsePrinterEmulator(station));
        // Day logs kept one day back: the trim runs every hour of the night.
        {
            QFile settings(station.SettingsPath());
            QVERIFY(settings.open(QIODevice::Append));
            settings.write("\n[logs]\nmax_days = 1\n");
        }

        const QDate evening = guitest::TestClock::DefaultStart().date();
        const QDate night = evening.addDays(1);
        const QString logs = station.DataDir() + QStringLiteral("/logs/");
        const auto dayLog = [&logs](const QDate& day) {
            QFile file(logs + AppPaths::LogFileName(day));
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        guitest::TestClock clock(QDateTime(evening, QTime(23, 58)));
        auto window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        PaymentsTableWidget* journal = window->PaymentsTable();
        QVERIFY(journal);
        QDateTimeEdit* startBox = journal->Filter()->startDateBox;
        QDateTimeEdit* endBox = journal->Filter()->endDateBox;
        QCOMPARE(startBox->dateTime(), QDateTime(evening, QTime(0, 0)));
        QCOMPARE(endBox->dateTime(), QDateTime(evening, QTime(23, 59)));
        auto processed = [&](int id) {
            return window->core->GetPaymentByLocalID(id).Status == 100 && window->requestsManager->PaymentsToCheck().isEmpty()
                   && window->requestsManager->PaymentsToSend().isEmpty();
        };

        const int early = Pay(window.get(), 1, QStringLiteral("9164000001"), QStringLiteral("100"));
        QVERIFY(early > 0);
        QVERIFY(Ticks(window.get(), clock, [&]() { return processed(early); }, 12, 5000));

        // The day's last minute: made at 23:59:20, processed before midnight,
        // listed with the day's processed payments.
        clock.AdvanceTo(QDateTime(evening, QTime(23, 59, 20)));
        const int lastMinute = Pay(window.get(), 1, QStringLiteral("9164000002"), QStringLiteral("110"));
        QVERIFY(lastMinute > 0);
        QVERIFY(Ticks(window.get(), clock, [&]() { return processed(lastMinute); }, 7, 5000));
        QCOMPARE(clock.Now().date(), evening);
        journal->ReloadNow();
        QCOMPARE(JournalGroup(journal, early), int(PaymentsJournalModel::Processed));
        QCOMPARE(JournalGroup(journal, lastMinute), int(PaymentsJournalModel::Processed));
        QCOMPARE(JournalStatus(journal, lastMinute), QStringLiteral("Проведен"));

        // Past midnight the period is the new day, with no reload asked for.
        const int reloads = journal->ReloadCount();
        clock.AdvanceTo(QDateTime(night, QTime(0, 0, 30)));
        QVERIFY(journal->ReloadCount() > reloads);
        QCOMPARE(startBox->dateTime(), QDateTime(night, QTime(0, 0)));
        QCOMPARE(endBox->dateTime(), QDateTime(night, QTime(23, 59)));
        QCOMPARE(JournalGroup(journal, early), -1);
        QCOMPARE(JournalGroup(journal, lastMinute), -1);

        // The night's payment is listed while queued and stays listed once
        // processed.
        const int afterMidnight = Pay(window.get(), 1, QStringLiteral("9164000003"), QStringLiteral("120"));
        QVERIFY(afterMidnight > 0);
        QCOMPARE(window->core->GetPaymentByLocalID(afterMidnight).DateCreated.date(), night);
        // The log follows the clock: the payments of each day in that day's
        // file, the process the same.
        const auto registeredLine = [](int id) { return QStringLiteral("New payment ID=[%1] registered").arg(id); };
        QVERIFY(dayLog(evening).contains(registeredLine(lastMinute)));
        QVERIFY(!dayLog(evening).contains(registeredLine(afterMidnight)));
        QVERIFY(dayLog(night).contains(registeredLine(afterMidnight)));
        QVERIFY(!dayLog(night).contains(registeredLine(lastMinute)));
        QVERIFY(Ticks(window.get(), clock, [&]() { return processed(afterMidnight); }, 12, 5000));
        journal->ReloadNow();
        QCOMPARE(JournalGroup(journal, afterMidnight), int(PaymentsJournalModel::Processed));
        QVERIFY(!journal->PeriodSetByOperator());

        // The operator widens the period to the evening before: it holds all
        // three, and stays as set when the next midnight passes.
        journal->findChild<QPushButton*>(QStringLiteral("showFilterButton"))->click();
        startBox->setFocus();
        startBox->setCurrentSection(QDateTimeEdit::DaySection);
        QTest::keyClick(startBox, Qt::Key_Down);
        QCOMPARE(startBox->dateTime(), QDateTime(evening, QTime(0, 0)));
        QVERIFY(journal->PeriodSetByOperator());
        clock.AdvanceTo(QDateTime(night.addDays(1), QTime(0, 1)));
        // Past the bound the evening's log went with an hourly trim (made
        // apart from the window's thread); the night's, written in, and the
        // file in use were never touched.
        clock.Advance(3600 * 1000);
        QTRY_VERIFY(!QFileInfo::exists(logs + AppPaths::LogFileName(evening)));
        QVERIFY(QFileInfo::exists(logs + AppPaths::LogFileName(night)));
        QTRY_VERIFY2(dayLog(night.addDays(1)).contains(QStringLiteral("Day logs past their bound removed: %1")
                                                        .arg(AppPaths::LogFileName(evening))),
                 qPrintable(dayLog(night.addDays(1))));
        journal->ReloadNow();
        QCOMPARE(startBox->dateTime(), QDateTime(evening, QTime(0, 0)));
        QCOMPARE(endBox->dateTime(), QDateTime(night, QTime(23, 59)));
        for (int id : {early, lastMinute, afterMidnight})
            QCOMPARE(JournalGroup(journal, id), int(PaymentsJournalModel::Processed));
        SameAtPeerAndInStore(server, window->core, 3);
        window.reset();
        dayLogs << station.LogText();
    }

    // An operator's day by keyboard alone: the sign-in, payments chosen in
    // the grid by the first letters of their providers, the journal, "Чек",
    // the abandon, the settings (a role given the read right of "Платежи",
    // and a user in it), the import of a file typed by its path, then the new
    // cashier signed in, paying and abandoning a payment. Every window opened
    // takes the keyboard; no mouse event is made at any point.
    void aDayByKeyboard()
    {
        Station station(env);
        for (int id = 1; id <= 6; ++id)
            station.peer.SetImage(false, id, PngBytes(48));
        const std::unique_ptr<peer::PaymentServer> registered = Registered(station);
        QVERIFY(registered);
        peer::PaymentServer& server = *registered;
        server.SetStatusStates(5, {300});  // "Газ" stays in processing
        server.SetDefaultAbandonCode(100);
        QVERIFY(EditConfig(station, [](AppSettings& s) {
            s.UseSystemPrinting = false;
            s.UseIskraDevice = false;
        }));
        QVERIFY(UsePrinterEmulator(station));
        guitest::TestClock clock;
        MouseWatch mouse;
        Keyboard keys;

        // The program shows its main window and the sign-in over it, which
        // has the keyboard in its password box.
        const auto signInByKeyboard = [&](MainWindow* window, const QString& login, const QString& password) {
            window->ShowForOperator();
            AuthorizationWidget* signIn = window->GetAuthorizationWidget();
            if (!signIn || !ActiveSoon(signIn))
                return false;
            auto* passwordBox = signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
            if (QApplication::focusWidget() != passwordBox)
                return false;
            if (!login.isEmpty()) {
                auto* users = signIn->findChild<QComboBox*>(QStringLiteral("userNameBox"));
                if (!keys.TabTo(users, false))
                    return false;
                keys.Type(login);
                if (users->currentText() != login || !keys.TabTo(passwordBox))
                    return false;
            }
            keys.Type(password);
            keys.Press(Qt::Key_Return);
            return WaitFor([window]() { return window->WorkspaceReady(); }, 60000);
        };
        // The main window has the keyboard (nothing here activates a window:
        // the program gives the keyboard back itself).
        const auto backInMain = [](MainWindow* window) {
            return WaitFor([window]() { return QApplication::activeWindow() == window; }, 5000);
        };
        // After the sign-in and whenever a window closes over the main
        // window, the keyboard is in its first field, the filter, which shows
        // the amber frame.
        const auto atFirstField = [&backInMain](MainWindow* window) {
            QWidget* field = window->FirstField();
            return field && backInMain(window)
                   && WaitFor([field]() { return QApplication::focusWidget() == field; }, 5000)
                   && guitest::Framed(field);
        };
        // A payment: the provider chosen in the grid by its first letters,
        // Enter; the details and the amount typed; Enter ("Провести").
        const auto pay = [&](MainWindow* window, const QString& letters, int provider, const QString& account,
                             const QString& amount) {
            CustomTableWidget* grid = window->findChild<ProvidersTableWidget*>()->Table();
            QSignalSpy registeredSpy(window->requestsManager, &RequestsManager::PaymentRegistered);
            if (!atFirstField(window) || !keys.TabTo(grid))
                return -1;
            QTest::qWait(QApplication::keyboardInputInterval() + 50);  // a new search
            keys.Type(letters);
            auto* chosen = dynamic_cast<ProvidersTableWidgetItem*>(grid->currentItem());
            if (!chosen || chosen->id != provider)
                return -2;
            keys.Press(Qt::Key_Return);
            PaymentWindow* form = window->paymentWindow;
            // The window system's activation of the new window comes as an event.
            QCoreApplication::processEvents();
            if (!form || !ActiveSoon(form) || form->Fields().isEmpty()
                || QApplication::focusWidget() != form->Fields().first()->Input())
                return -3;
            keys.Type(account);
            if (!keys.TabTo(form->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"))))
                return -4;
            keys.Type(amount);
            keys.Press(Qt::Key_Return);
            if (!WaitFor([&]() { return registeredSpy.count() == 1; }))
                return -5;
            typedAccounts << account;
            return registeredSpy.at(0).at(0).toInt();
        };
        // The journal's row of a payment chosen with the arrow keys.
        const auto chooseInJournal = [&](MainWindow* window, int localId) {
            PaymentsTableWidget* journal = window->PaymentsTable();
            if (!backInMain(window) || !keys.TabTo(journal->View()))
                return false;
            keys.Press(Qt::Key_Home);
            for (int step = 0; step < 50 && journal->SelectedLocalId() != localId; ++step)
                keys.Press(Qt::Key_Down);
            return journal->SelectedLocalId() == localId;
        };

        auto window = station.Start();
        station.dialogs.Clear();
        QVERIFY(signInByKeyboard(window.get(), QString(), kAdminPassword));
        station.dialogs.Clear();
        station.dialogs.answer = true;

        const int plain = pay(window.get(), QStringLiteral("Свя"), 1, QStringLiteral("9163000001"), QStringLiteral("100"));
        QVERIFY2(plain > 0, qPrintable(QString::number(plain)));
        const int gas = pay(window.get(), QStringLiteral("Г"), 5, QStringLiteral("9163000005"), QStringLiteral("500"));
        QVERIFY2(gas > 0, qPrintable(QString::number(gas)));
        QCOMPARE(station.dialogs.Texts(), QStringList(2, PaymentChecks::kRegistered));
        station.dialogs.Clear();
        QVERIFY(Ticks(window.get(), clock, [&]() {
            return window->core->GetPaymentByLocalID(plain).Status == 100
                   && window->core->GetPaymentByLocalID(gas).CorvaneID != 0;
        }));
        PaymentsTableWidget* journal = window->PaymentsTable();
        journal->ReloadNow();
        QVERIFY(WaitFor([&]() { return !journal->IsLoading(); }));

        // "Чек" for the processed payment: chosen in the journal, Tab to the
        // button, Space.
        QObject* printer = DriverObject(window->printSystem->GetPrinter());
        QVERIFY(printer);
        printer->setProperty("calls", QStringList());
        QVERIFY(chooseInJournal(window.get(), plain));
        QVERIFY(keys.TabTo(journal->findChild<QPushButton*>(QStringLiteral("printReceiptButton"))));
        keys.Press(Qt::Key_Space);
        QCOMPARE(printer->property("calls").toStringList().size(), 1);
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Чек успешно отправлен на печать")});
        station.dialogs.Clear();

        // The abandon of the payment in processing: back to the rows, the
        // payment chosen, Tab to "Отменить платеж на сервере", Space.
        station.dialogs.questions.clear();
        QVERIFY(chooseInJournal(window.get(), gas));
        QVERIFY(keys.TabTo(journal->findChild<QPushButton*>(QStringLiteral("cancelPaymentButton"))));
        keys.Press(Qt::Key_Space);
        QVERIFY(WaitFor([&]() { return window->core->GetPaymentByLocalID(gas).Cancelled; }));
        QCOMPARE(station.dialogs.questions.size(), 1);
        QVERIFY2(station.dialogs.questions.first().contains(QStringLiteral("на сумму 500.00 руб.")),
                 qPrintable(station.dialogs.questions.first()));
        QVERIFY(WaitFor([&]() { return !station.dialogs.Texts().isEmpty(); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно отменен")});
        station.dialogs.Clear();
        station.dialogs.questions.clear();

        // F6: the settings take the keyboard. A role given the read right of
        // "Платежи", and a user in it.
        QVERIFY(backInMain(window.get()));
        keys.Press(Qt::Key_F6);
        auto* settings = window->findChild<ApplicationSettingsWindow*>();
        QVERIFY(settings);
        QVERIFY(ActiveSoon(settings));
        const SettingsForm& f = settings->Form();
        for (int step = 0; step < 6 && settings->currentWidget() != settings->usersRolesTab; ++step)
            keys.Press(Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(settings->currentWidget(), settings->usersRolesTab);
        QVERIFY(keys.TabTo(f.roleNameBox));
        keys.Type(QStringLiteral("Кассир"));
        QVERIFY(keys.TabTo(f.roleDescriptionBox));
        keys.Type(QStringLiteral("Прием и отмена платежей"));
        QVERIFY(keys.TabTo(f.rolePermissionsView));
        keys.Press(Qt::Key_Home, Qt::ControlModifier);
        keys.Press(Qt::Key_Right);
        keys.Press(Qt::Key_Down);
        keys.Press(Qt::Key_Down);  // "Платежи", "Доступ"
        keys.Press(Qt::Key_Space);
        QVERIFY(keys.TabTo(f.rolesTabApplyButton));
        keys.Press(Qt::Key_Space);
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Роль \"Кассир\" успешно добавлена")});
        station.dialogs.Clear();
        int roleId = -1;
        for (const Role& role : window->core->GetRoles())
            roleId = role.Name == QStringLiteral("Кассир") ? role.ID : roleId;
        QVERIFY(roleId > 1);
        QMap<QString, int> rights;
        for (const Permission& permission : window->core->GetPermissions(roleId))
            rights.insert(permission.ObjectName, permission.PermissionFlags);
        QCOMPARE(rights.value(QStringLiteral("Payments")), 2);
        QCOMPARE(rights.value(QStringLiteral("Settings")), 0);

        keys.Press(Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(settings->currentWidget(), settings->usersManagementTab);
        QVERIFY(keys.TabTo(f.loginBox));
        keys.Type(QStringLiteral("kassa"));
        QVERIFY(keys.TabTo(f.passwordBox));
        keys.Type(kCashierPassword);
        QVERIFY(keys.TabTo(f.confirmPasswordBox));
        keys.Type(kCashierPassword);
        QVERIFY(keys.TabTo(f.userRoleBox));
        keys.Type(QStringLiteral("Кассир"));
        QCOMPARE(f.userRoleBox->currentText(), QStringLiteral("Кассир"));
        QVERIFY(keys.TabTo(f.usersTabApplyButton));
        keys.Press(Qt::Key_Space);
        QVERIFY(WaitFor([&]() { return !settings->IsStoringUser(); }, 60000));
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Пользователь \"kassa\" успешно добавлен")});
        station.dialogs.Clear();
        // Escape closes the window: nothing typed is left unapplied.
        QPointer<ApplicationSettingsWindow> settingsGone(settings);
        keys.Press(Qt::Key_Escape);
        QVERIFY(WaitFor([&]() { return settingsGone.isNull() || !settingsGone->isVisible(); }));
        QVERIFY(station.dialogs.questions.isEmpty());
        QVERIFY(atFirstField(window.get()));

        // F5: the exchange's wait box comes and goes (and the dictionaries'
        // update's, the peer announcing one); the keyboard stays in the main
        // window, where it was.
        keys.Press(Qt::Key_F5);
        QVERIFY(WaitFor([&]() { return !window->WaitBox().isVisible() && !QApplication::activePopupWidget(); },
                        30000));
        QVERIFY(atFirstField(window.get()));
        station.dialogs.Clear();

        // F9: the import of a file typed by its path, Enter loads it, Space on
        // "Выполнить" runs it; Escape closes the window.
        const QString importPath = station.Path(QStringLiteral("keyboard.csv"));
        {
            QFile file(importPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("1;1;9163000007;70\r\n2;4;9163000008;80,50\r\n").toUtf8());
        }
        typedAccounts << QStringLiteral("9163000007") << QStringLiteral("9163000008");
        QVERIFY(backInMain(window.get()));
        keys.Press(Qt::Key_F9);
        auto* import = window->findChild<PaymentsImportWidget*>();
        QVERIFY(import);
        QVERIFY(ActiveSoon(import));
        QVERIFY(keys.TabTo(import->findChild<QLineEdit*>(QStringLiteral("importFilePathBox"))));
        keys.Type(importPath);
        QVERIFY(keys.TabTo(import->findChild<QLineEdit*>(QStringLiteral("delimiterBox"))));
        keys.Type(QStringLiteral(";"));
        keys.Press(Qt::Key_Return);
        QCOMPARE(import->Entries().size(), 2);
        QVERIFY(keys.TabTo(import->findChild<QPushButton*>(QStringLiteral("applyImportButton"))));
        keys.Press(Qt::Key_Space);
        QVERIFY(WaitFor([&]() { return !import->Running() && !station.dialogs.notices.isEmpty(); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{PaymentsImportWidget::kDone.arg(2)});
        station.dialogs.Clear();
        QPointer<PaymentsImportWidget> importGone(import);
        QVERIFY(ActiveSoon(import));
        keys.Press(Qt::Key_Escape);
        QVERIFY(WaitFor([&]() { return importGone.isNull() || !importGone->isVisible(); }));
        QVERIFY(atFirstField(window.get()));

        // The cashier: chosen at the sign-in by typing the login; takes a
        // payment and abandons it (the read right of "Платежи" is enough).
        window.reset();
        auto cashier = station.Start();
        station.dialogs.Clear();
        QVERIFY(signInByKeyboard(cashier.get(), QStringLiteral("kassa"), kCashierPassword));
        QCOMPARE(cashier->currentUser.user.Name, QStringLiteral("kassa"));
        station.dialogs.Clear();
        station.dialogs.answer = true;
        const int theirs = pay(cashier.get(), QStringLiteral("Г"), 5, QStringLiteral("9163000009"), QStringLiteral("90"));
        QVERIFY2(theirs > 0, qPrintable(QString::number(theirs)));
        station.dialogs.Clear();
        QVERIFY(WaitFor([&]() { return cashier->core->GetPaymentByLocalID(theirs).CorvaneID != 0; }));
        const int abandonsBefore = int(server.Abandons().size());
        QVERIFY(chooseInJournal(cashier.get(), theirs));
        QVERIFY(keys.TabTo(cashier->PaymentsTable()->findChild<QPushButton*>(QStringLiteral("cancelPaymentButton"))));
        keys.Press(Qt::Key_Space);
        QVERIFY(WaitFor([&]() { return cashier->core->GetPaymentByLocalID(theirs).Cancelled; }));
        QCOMPARE(int(server.Abandons().size()) - abandonsBefore, 2);
        QVERIFY(WaitFor([&]() { return !station.dialogs.Texts().isEmpty(); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно отменен")});

        QCOMPARE(mouse.events, 0);
        qInfo("keyboard path: %s", qPrintable(keys.path.join(QStringLiteral(" > "))));
        cashier.reset();
        dayLogs << station.LogText();
    }

    // The owner follows the README's "Backing up and restoring": a backup of
    // the data folder and the installation settings taken while the program
    // is closed, more payments taken, the data folder lost and the backup
    // restored. The server holds the payments taken after the backup; no new
    // payment gets one of their local ids, and none is shown done, printed
    // or counted that the server did not take for it. Then the same without
    // the mark of the highest local id sent (lost with the program's
    // folder): a local id given again is refused on its first send, never
    // shown paid. Then a data folder lost with no backup at all and the
    // workstation set up again by a first run of the same point: the key
    // upload's answer says where the server's ids stand.
    void aRestoredWorkstationGivesNoLocalIdAgain()
    {
        Station station(env);
        const std::unique_ptr<peer::PaymentServer> registered = Registered(station);
        QVERIFY(registered);
        peer::PaymentServer& server = *registered;
        // The server answers a key upload with what it holds for the point.
        station.keyAnswer = [&server]() { return server.KeyUploadAnswer(); };
        guitest::TestClock clock;
        const QString folder = station.dir.path();
        const QString mark = LocalIdMark::PathBeside(station.SettingsPath());
        const auto shell = [&folder](const QStringList& arguments) {
            return QProcess::execute(QStringLiteral("tar"), QStringList{QStringLiteral("-C"), folder} + arguments);
        };
        const auto done = [&server](MainWindow* window, int id) {
            return window->core->GetPaymentByLocalID(id).Status == 100 && server.Payment(id).acceptedCount == 1;
        };
        // Every payment the store shows accepted is the one the server took
        // under its local id: the same provider, details and amounts.
        const auto storeAgreesWithServer = [&server](MainWindow* window) {
            qint64 first = 0;
            qint64 last = 0;
            QVERIFY(window->core->GetPaymentIdBounds(&first, &last));
            for (qint64 id = first; id <= last && last > 0; ++id) {
                const Payment stored = window->core->GetPaymentByLocalID(int(id));
                if (stored.ID < 0 || !ProcessingAnswer::Accepted(stored.StateCode))
                    continue;
                const peer::ServerPayment held = server.Payment(int(id));
                QCOMPARE(held.localId, int(id));
                QCOMPARE(QString(stored.PaymentData).replace(QStringLiteral("&#x9;"), QStringLiteral("\t")), held.payData);
                QCOMPARE(qint64(stored.AcceptedAmount), held.accepted);
                QCOMPARE(stored.CorvaneID, held.transactionId);
            }
        };

        // The morning: two payments, then the backup, the program closed.
        auto window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        const int first = Pay(window.get(), 1, QStringLiteral("9190000011"), QStringLiteral("77"));
        const int second = Pay(window.get(), 3, QStringLiteral("9190000012"), QStringLiteral("88"));
        QVERIFY(first > 0 && second == first + 1);
        QVERIFY(Ticks(window.get(), clock, [&]() { return done(window.get(), first) && done(window.get(), second); }));
        window.reset();
        QCOMPARE(shell({QStringLiteral("-czpf"), QStringLiteral("backup.tar.gz"), QStringLiteral("data"),
                        QStringLiteral("kestrum.ini")}),
                 0);

        // One more payment after the backup, accepted by the server.
        window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        const int afterBackup = Pay(window.get(), 1, QStringLiteral("9190000001"), QStringLiteral("333"));
        QCOMPARE(afterBackup, second + 1);
        QVERIFY(Ticks(window.get(), clock, [&]() { return done(window.get(), afterBackup); }));
        window.reset();
        // The highest local id sent is kept beside the installation settings.
        QCOMPARE(LocalIdMark(mark).Highest(QStringLiteral("4242")), qint64(afterBackup));

        // The data folder lost; the backup restored as the README says.
        QVERIFY(QDir(station.DataDir()).removeRecursively());
        QCOMPARE(shell({QStringLiteral("-xzpf"), QStringLiteral("backup.tar.gz")}), 0);
        window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        QCOMPARE(window->core->GetPaymentByLocalID(afterBackup).ID, -1);  // not in the backup
        const int restored = Pay(window.get(), 3, QStringLiteral("9190000002"), QStringLiteral("444"));
        QCOMPARE(restored, afterBackup + 1);
        QVERIFY(Ticks(window.get(), clock, [&]() { return done(window.get(), restored); }));
        QCOMPARE(server.Payment(afterBackup).payData, QStringLiteral("9190000001"));
        QCOMPARE(server.Payment(restored).payData, QStringLiteral("9190000002"));
        storeAgreesWithServer(window.get());
        QVERIFY2(station.LogText().contains(QStringLiteral("Local payment ids go on after %1").arg(afterBackup)),
                 qPrintable(station.LogText().right(3000)));
        window.reset();

        // Restored again, the mark lost too (the program's folder with it):
        // the store gives the backup's next local id, which the server holds
        // for another payment. Refused on its first send, nothing paid.
        QVERIFY(QFile::remove(mark));
        QVERIFY(QDir(station.DataDir()).removeRecursively());
        QCOMPARE(shell({QStringLiteral("-xzpf"), QStringLiteral("backup.tar.gz")}), 0);
        window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        const int given = Pay(window.get(), 3, QStringLiteral("9190000003"), QStringLiteral("555"));
        QCOMPARE(given, afterBackup);
        QVERIFY(Ticks(window.get(), clock, [&]() { return window->core->GetPaymentByLocalID(given).StateCode != -1; }));
        const Payment refused = window->core->GetPaymentByLocalID(given);
        QCOMPARE(refused.StateCode, 510);
        QVERIFY(ProcessingAnswer::Refused(refused.StateCode, refused.Status));
        QVERIFY(FiscalSale::RefusedByServer(refused));  // its receipt only on the operator's word
        QCOMPARE(server.Payment(given).payData, QStringLiteral("9190000001"));
        QVERIFY(!window->requestsManager->PaymentsToSend().contains(given));
        QVERIFY(!window->requestsManager->PaymentsToCheck().contains(given));
        PaymentsTableWidget* journal = window->PaymentsTable();
        journal->ReloadNow();
        QCOMPARE(JournalGroup(journal, given), int(PaymentsJournalModel::Processed));
        QVERIFY(JournalStatus(journal, given) != QStringLiteral("Проведен"));
        QVERIFY(WaitFor([&]() { return !station.dialogs.Texts().filter(QStringLiteral("отклонен сервером")).isEmpty(); }));
        const EncashmentFigures figures = window->core->GetEncashmentFigures(window->core->GetCurrentEncashmentPeriod().ID);
        QCOMPARE(figures.erroneous, 1);
        storeAgreesWithServer(window.get());
        window.reset();

        // No backup at all: the data folder lost, and the mark with it; the
        // workstation set up again by its first run under the same point.
        QVERIFY(QFile::remove(mark));
        QVERIFY(QDir(station.DataDir()).removeRecursively());
        const int heldBefore = server.LastLocalId();
        QCOMPARE(heldBefore, restored);
        QVERIFY(FirstRun(station, false));
        window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        station.dialogs.answer = true;
        const int anew = Pay(window.get(), 1, QStringLiteral("9190000004"), QStringLiteral("66"));
        QCOMPARE(anew, heldBefore + 1);
        QVERIFY(Ticks(window.get(), clock, [&]() { return done(window.get(), anew); }));
        storeAgreesWithServer(window.get());
        QCOMPARE(server.MaxAcceptedCount(), 1);
        window.reset();
    }

    void aDataFolderChangedUnderTheProgram_data()
    {
        QTest::addColumn<QString>("change");
        // The owner's slip: the backup restored while the program still runs,
        // the data folder it worked in moved aside.
        QTest::newRow("data folder moved, the backup restored in its place") << "moved";
        // The database file alone replaced by a copy renamed over it.
        QTest::newRow("database file replaced") << "replaced";
    }

    // The data folder changed under the running program: it takes no more
    // payments and says why and what to do, ends cleanly when asked, and the
    // payments it took are where it said they are.
    void aDataFolderChangedUnderTheProgram()
    {
        QFETCH(QString, change);
        Station station(env);
        const std::unique_ptr<peer::PaymentServer> registered = Registered(station);
        QVERIFY(registered);
        const QString data = station.DataDir();
        const QString backup = station.Path(QStringLiteral("backup"));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), data, backup}), 0);

        QProcess helper;
        StartHelper(helper, env, station, 1, QStringLiteral("commands"));
        QCOMPARE(NextLine(helper), QStringLiteral("registered 1"));
        helper.write("pay 9190000051 70\n");
        const QString paid = NextLine(helper);
        QVERIFY2(paid.startsWith(QStringLiteral("paid ")), qPrintable(paid));
        const int taken = paid.mid(5).toInt();
        QVERIFY(taken > 0);

        const QString moved = data + QStringLiteral(".moved");
        if (change == QLatin1String("moved")) {
            QVERIFY(QDir().rename(data, moved));
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), backup, data}), 0);
        } else {
            QVERIFY(QFile::copy(backup + QStringLiteral("/db/tavo5"), data + QStringLiteral("/db/tavo5.copy")));
            QVERIFY(::rename(QFile::encodeName(data + QStringLiteral("/db/tavo5.copy")).constData(),
                             QFile::encodeName(data + QStringLiteral("/db/tavo5")).constData())
                    == 0);
        }

        // The next payment is refused with the cause and what to do.
        helper.write("pay 9190000052 80\n");
        const QString refused = NextLine(helper);
        QVERIFY2(refused.startsWith(QStringLiteral("refused Прием платежей остановлен: ")), qPrintable(refused));
        QString kept;
        if (change == QLatin1String("moved")) {
            QVERIFY2(refused.contains(QStringLiteral("теперь она лежит в %1/db/tavo5").arg(moved)), qPrintable(refused));
        } else {
            QVERIFY2(refused.contains(QStringLiteral("заменен другим")), qPrintable(refused));
            const QStringList copies = QDir(data + QStringLiteral("/db")).entryList({QStringLiteral("tavo5.kept-*")});
            QCOMPARE(copies.size(), 1);
            kept = data + QStringLiteral("/db/") + copies.first();
            QVERIFY2(refused.contains(QStringLiteral("поставьте файл %1 на место файла %2/db/tavo5").arg(kept, data)),
                     qPrintable(refused));
        }

        // Ctrl+Q: the program ends as it always ends, no crash.
        helper.write("quit\n");
        QCOMPARE(NextLine(helper), QStringLiteral("ended 0"));
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);

        // Done as the message says: every payment it took is there.
        if (change == QLatin1String("moved")) {
            QVERIFY(QDir(data).removeRecursively());
            QVERIFY(QDir().rename(moved, data));
        } else {
            QVERIFY(::rename(QFile::encodeName(kept).constData(),
                             QFile::encodeName(data + QStringLiteral("/db/tavo5")).constData())
                    == 0);
        }
        auto window = StartDay(station, kAdminPassword);
        QVERIFY(window);
        QCOMPARE(window->core->GetPaymentByLocalID(taken).PaymentData, QStringLiteral("9190000051"));
        QCOMPARE(window->core->GetPaymentByLocalID(taken - 1).PaymentData, QStringLiteral("9163000001"));
        QCOMPARE(window->core->GetPaymentByLocalID(taken + 1).ID, -1);
        window.reset();
    }

    // The program killed while the notice of a payment's registration is on
    // screen (right after the operator's "Да"): the next start names the
    // payment, with its id, provider, details and sum, so that no one takes
    // the cash again or pays it twice; once named, it is not named again.
    void aPaymentCutAfterDaIsNamedAtTheNextStart()
    {
        Station station(env);
        const std::unique_ptr<peer::PaymentServer> registered = Registered(station);
        QVERIFY(registered);
        QProcess helper;
        StartHelper(helper, env, station, 2, QStringLiteral("hold-notice"));
        const QString shown = NextLine(helper);
        QVERIFY2(shown.startsWith(QStringLiteral("notice shown ")), qPrintable(shown));
        const int cut = shown.mid(13).toInt();
        QVERIFY(cut > 0);
        ::kill(pid_t(helper.processId()), SIGKILL);
        QVERIFY(helper.waitForFinished());
        QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFileInfo::exists(station.DataDir() + QLatin1Char('/') + UnconfirmedPayments::kFileName));

        auto window = station.Start();
        station.dialogs.Clear();
        QVERIFY(SignIn(window.get(), kAdminPassword));
        QVERIFY(WaitFor([&]() { return window->WorkspaceReady() && !station.dialogs.Texts().isEmpty(); }));
        const QStringList told = station.dialogs.Texts();
        QCOMPARE(told.size(), 1);
        const Payment payment = window->core->GetPaymentByLocalID(cut);
        QCOMPARE(payment.PaymentData, QStringLiteral("9163000002"));
        QVERIFY2(told.first().startsWith(UnconfirmedPayments::kNotice.left(40)), qPrintable(told.first()));
        QVERIFY2(told.first().contains(QStringLiteral("— платеж №%1 (%2, 9163000002, 20.00 руб.) зарегистрирован в ")
                                           .arg(cut)
                                           .arg(payment.ProviderName)),
                 qPrintable(told.first()));
        // Only the payment whose outcome was not seen.
        QVERIFY(!told.first().contains(QStringLiteral("9163000001")));
        window.reset();

        // Named once.
        window = station.Start();
        station.dialogs.Clear();
        QVERIFY(SignIn(window.get(), kAdminPassword));
        QVERIFY(WaitFor([&]() { return window->WorkspaceReady(); }));
        QTest::qWait(100);
        QCOMPARE(station.dialogs.Texts(), QStringList());
        window.reset();
    }

    // Every day logged; no secret and no customer's account number reached
    // a log file.
    void logsHoldNoSecrets()
    {
        QCOMPARE(dayLogs.size(), 4);
        for (const QString& log : qAsConst(dayLogs)) {
            QVERIFY(log.contains(QStringLiteral("[Information]")));
            QVERIFY(!log.contains(Environment::kRegistrationCode));
            QVERIFY(!log.contains(Environment::kDatabaseKey));  // also the agent key's pass phrase
            QVERIFY(!log.contains(kAdminPassword));
            QVERIFY(!log.contains(kCashierPassword));
            for (const QString& account : qAsConst(typedAccounts))
                QVERIFY2(!log.contains(account), qPrintable(account));
        }
    }
};

QTEST_MAIN(OperatorDayTest)
#include "tst_operatorday.moc"
