// Every question of the program, reached by its road and shown as the
// operator sees it (the dialogs service's own box, offscreen), answered by one
// Enter where the keyboard is: it says "Нет", or nothing where only a button
// may answer, never "Да". A question added later to any of these roads is
// walked too; one built outside the dialogs service fails the source check,
// and the service has no question without a default.
#include <QTest>

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTreeView>
#include <QTreeWidget>

#include <memory>

#include "applicationsettingswindow.h"
#include "encashmentdetailswidget.h"
#include "encashmentwidget.h"
#include "firstrunwizard.h"
#include "fiscalsale.h"
#include "kylaccountswidget.h"
#include "kylauthwindow.h"
#include "kyldialog.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "owedsaleswindow.h"
#include "paymentchecks.h"
#include "paymentfield.h"
#include "paymentsimportwidget.h"
#include "paymentsjournalmodel.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "paymentwindow.h"
#include "printsystem.h"
#include "receiptprinting.h"
#include "requestsmanager.h"
#include "settingsform.h"
#include "testclock.h"
#include "typing.h"
#include "walletbench.h"

using namespace roadtest;
using guitest::EnterWalker;
using guitest::WalkedQuestion;
using Answer = OperatorDialogs::Answer;

namespace walk {

constexpr int kProvider = 501;

// A payment field's line of the provider dictionary.
QString FieldLine(const QString& caption, const QString& expression)
{
    return QStringList{"1", "2", "3", caption, expression}.join(QLatin1Char('\t'));
}

// A workstation without a main window whose questions go to a walker.
struct Road
{
    PaymentStation station;
    EnterWalker walker;
    std::unique_ptr<RequestsManager> queue;
    std::unique_ptr<PrintSystem> printing;
    QTemporaryDir folder;

    bool Start(QString* error)
    {
        if (!station.Start(error))
            return false;
        station.shell.dialogsService = &walker;
        station.shell.SetPermissions({{QStringLiteral("Payments"), 3},
                                      {QStringLiteral("Settings"), 3},
                                      {QStringLiteral("Printing"), 3},
                                      {QStringLiteral("Encashment"), 3}});
        station.shell.user.Name = QStringLiteral("kassir");
        queue = std::make_unique<RequestsManager>(3600000, 3600000, 10);
        station.shell.requestQueue = queue.get();
        if (!station.AddProvider(kProvider, QStringLiteral("Связь")))
            return false;
        Provider provider = station.core->GetProviderByID(kProvider);
        provider.PaymentFields = FieldLine(QStringLiteral("Номер счета"), QStringLiteral("\\d{5}")) + QLatin1Char('\r')
                                 + FieldLine(QStringLiteral("ФИО"), QStringLiteral(".*"));
        provider.MinAmount = 100;
        provider.MaxAmount = 1500000;
        provider.MaxTaxPercents = 100;
        provider.DefaultTax = 2;
        provider.Abandon = true;
        return station.core->UpdateProvider(provider);
    }

    Provider WithCheck(bool check)
    {
        Provider provider = station.core->GetProviderByID(kProvider);
        provider.CheckPayData = check;
        station.core->UpdateProvider(provider);
        return station.core->GetProviderByID(kProvider);
    }

    // A stored payment of the provider; its local id.
    int Store(int stateCode, int status, int corvaneId, SaleState sale = SaleState::None)
    {
        const QDateTime now = Clock::Current().Now();
        Payment payment(0, corvaneId, kProvider, QString(), 10000, 9800, QStringLiteral("12345&#x9;Иванов"),
                        stateCode, status, now.addSecs(-60), now.addSecs(-60), false);
        payment.Cost = 0;
        payment.FiscalSale = sale;
        return station.core->AddPayment(payment);
    }

    // The printer emulator as the fiscal printer, in fiscal mode.
    bool PlantPrinter()
    {
        const QString drivers = folder.filePath(QStringLiteral("drivers"));
        QDir().mkpath(drivers);
        QFile::copy(QStringLiteral(EMULATOR_PLUGIN), drivers + QStringLiteral("/driver.printer.PrinterEmulator.so"));
        const QString config = folder.filePath(QStringLiteral("devices.config.xml"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("<?xml version='1.0' encoding='UTF-8'?>\n<devices><printer><driver>PrinterEmulator</driver>"
                   "<port>none</port><baudrate>9600</baudrate><printMode>Fiscal</printMode></printer></devices>\n");
        file.close();
        printing = std::make_unique<PrintSystem>(drivers, config, nullptr);
        printing->Init();
        station.shell.printSystem = printing.get();
        station.shell.settings.UseSystemPrinting = false;
        station.shell.settings.UseIskraDevice = false;
        return printing->GetState() == PrintSystem::Ready;
    }

    int Walked(const QString& title) const
    {
        int n = 0;
        for (const WalkedQuestion& question : walker.walked)
            n += question.title == title ? 1 : 0;
        return n;
    }

    ~Road()
    {
        station.shell.requestQueue = nullptr;
        station.shell.printSystem = nullptr;
        station.shell.dialogsService = &station.shell.dialogs;
    }
};

} // namespace walk

using walk::Road;

class QuestionsWalk : public QObject
{
    Q_OBJECT

    // Every question walked, road after road.
    QList<WalkedQuestion> all;
    QStringList roads;

    void Keep(const QString& road, const EnterWalker& walker)
    {
        roads << road;
        all += walker.walked;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(SharedPki(&error), qPrintable(error));
    }

    // The payment window: the confirmation, the threshold, a payment with the
    // same details, the server's comment on the checked details ("Отмена" /
    // "ОК") and the check that got no answer ("Продолжить оплату?").
    void paymentWindow()
    {
        guitest::TestClock clock(QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()));
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        AppSettings& settings = road.station.shell.settings;
        settings.ConfirmPayments = true;
        settings.UseSoftTreshold = true;
        settings.SoftTreshold = 100;
        settings.UseHardTreshold = false;
        settings.PaymentCheckType = 1;
        settings.PaymentCheckPeriod = 0;
        settings.DiscardDuplicatePayments = false;
        QVERIFY(road.Store(100, 100, 7001) > 0);
        const auto pay = [&road](const Provider& provider) {
            auto* window = new PaymentWindow(provider, &road.station.shell);
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->show();
            guitest::Type(window->Fields()[0]->Input(), QStringLiteral("12345"));
            guitest::Type(window->Fields()[1]->Input(), QStringLiteral("Иванов"));
            guitest::Type(window->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox")), QStringLiteral("100"));
            window->findChild<QPushButton*>(QStringLiteral("applyPaymentButton"))->click();
            return window;
        };
        // "Да" to each, to reach the next.
        road.walker.answer = true;
        pay(road.WithCheck(false));
        QCOMPARE(road.Walked(PaymentChecks::kQuestionTitle), 3);

        settings.ConfirmPayments = false;
        settings.UseSoftTreshold = false;
        settings.PaymentCheckType = 0;
        road.walker.answer = false;
        road.station.server->SetCheckAnswer(walk::kProvider, peer::CheckAnswer{100, 100, QStringLiteral("Проверьте ФИО"),
                                                                         QString()});
        QPointer<PaymentWindow> checked = pay(road.WithCheck(true));
        QTRY_COMPARE_WITH_TIMEOUT(road.Walked(QStringLiteral("Сообщение")), 1, 20000);
        delete checked;

        // Nobody listens on the processing address: the check gets no answer.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        road.station.shell.processingAddressFormat = QStringLiteral("http://%1:") + QString::number(port) + "/fcgixmld";
        QPointer<PaymentWindow> unanswered = pay(road.WithCheck(true));
        QTRY_COMPARE_WITH_TIMEOUT(road.Walked(QStringLiteral("Проверка реквизитов")), 1, 20000);
        delete unanswered;

        // "Очистить" over typed details: one Enter keeps them, "Да" empties
        // the form; an empty form is emptied without a question.
        {
            PaymentWindow window(road.WithCheck(false), &road.station.shell);
            window.show();
            guitest::Type(window.Fields()[0]->Input(), QStringLiteral("12345"));
            auto* amount = window.findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"));
            guitest::Type(amount, QStringLiteral("100"));
            QPushButton* clear = window.findChild<QPushButton*>(QStringLiteral("clearFieldsButton"));
            road.walker.answer = false;
            clear->click();
            QCOMPARE(road.Walked(PaymentField::kClearTitle), 1);
            QCOMPARE(window.Fields()[0]->Text(), QStringLiteral("12345"));
            QCOMPARE(amount->text(), QStringLiteral("100"));
            road.walker.answer = true;
            clear->click();
            QCOMPARE(road.Walked(PaymentField::kClearTitle), 2);
            QVERIFY(window.Fields()[0]->Text().isEmpty());
            QVERIFY(amount->text().isEmpty());
            clear->click();
            QCOMPARE(road.Walked(PaymentField::kClearTitle), 2);
        }
        // Escape over typed details, as "Очистить": one Enter keeps the
        // window and what was typed, "Да" closes it; an empty form closes
        // without a question.
        {
            PaymentWindow window(road.WithCheck(false), &road.station.shell);
            window.show();
            guitest::Type(window.Fields()[0]->Input(), QStringLiteral("12345"));
            road.walker.answer = false;
            QTest::keyClick(&window, Qt::Key_Escape);
            QCOMPARE(road.Walked(PaymentWindow::kEscapeTitle), 1);
            QVERIFY(window.isVisible());
            QCOMPARE(window.Fields()[0]->Text(), QStringLiteral("12345"));
            road.walker.answer = true;
            QTest::keyClick(&window, Qt::Key_Escape);
            QCOMPARE(road.Walked(PaymentWindow::kEscapeTitle), 2);
            QVERIFY(!window.isVisible());
            window.show();
            window.Fields()[0]->Clear();
            QTest::keyClick(&window, Qt::Key_Escape);
            QCOMPARE(road.Walked(PaymentWindow::kEscapeTitle), 2);
            QVERIFY(!window.isVisible());
        }
        Keep(QStringLiteral("payment window"), road.walker);
    }

    // The journal: the abandon of a payment the server can cancel.
    void journalAbandon()
    {
        guitest::TestClock clock(QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()));
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        const int id = road.Store(100, 100, 7001);
        QVERIFY(id > 0);
        QMainWindow main;
        main.resize(1000, 800);
        auto* journal = new PaymentsTableWidget(&main);
        QModelIndex row;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&]() {
                QAbstractItemModel* sorted = journal->SortedModel();
                for (int g = 0; g < sorted->rowCount(); ++g) {
                    const QModelIndex group = sorted->index(g, 0);
                    for (int r = 0; r < sorted->rowCount(group); ++r) {
                        if (PaymentsJournalModel::LocalId(sorted->index(r, 0, group)) == id)
                            row = sorted->index(r, 0, group);
                    }
                }
                return row.isValid();
            }(),
            20000);
        journal->View()->selectionModel()->select(row,
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        road.walker.answer = false;
        journal->findChild<QPushButton*>(QStringLiteral("cancelPaymentButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(road.Walked(QStringLiteral("Подтверждение отмены платежа")), 1, 20000);
        QVERIFY(!road.station.core->GetPaymentByLocalID(id).Cancelled);
        Keep(QStringLiteral("journal"), road.walker);
    }

    // The settings window: the registration reset, a role's and a user's
    // deletion, the system user's new login, Escape over edits not applied,
    // the Z report.
    void settingsWindow()
    {
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        ITavCore* core = road.station.core.get();
        const int role = core->AddRole(Role(0, QStringLiteral("Кассир"), QStringLiteral("Касса"), false));
        QVERIFY(role > 1);
        QVERIFY(core->AddUser(User(0, QStringLiteral("kassa"), QString(), QString(), QString(), QString(), QString(),
                                   role, QString(), false)));
        road.walker.answer = false;
        {
            ApplicationSettingsWindow window(&road.station.shell);
            const SettingsForm& f = window.Form();
            // A window of its own, as the main window opens it.
            window.setWindowFlags(Qt::Tool);
            window.show();
            f.cancelRegistrationButton->click();

            const auto choose = [](QTreeWidget* tree, const QString& name) {
                const QList<QTreeWidgetItem*> found = tree->findItems(name, Qt::MatchExactly, 0);
                if (found.isEmpty())
                    return false;
                tree->setCurrentItem(found.first());
                found.first()->setSelected(true);
                return true;
            };
            QVERIFY(choose(f.availableRolesView, QStringLiteral("Кассир")));
            f.deleteRoleButton->click();
            QVERIFY(choose(f.availableUsersView, QStringLiteral("kassa")));
            f.deleteUserButton->click();
            QVERIFY(choose(f.availableUsersView, QStringLiteral("Администратор")));
            f.loginBox->setText(QStringLiteral("Старший"));
            f.passwordBox->setText(QStringLiteral("ключ"));
            f.confirmPasswordBox->setText(QStringLiteral("ключ"));
            f.usersTabApplyButton->click();

            // Typed, not applied: Escape asks, and one Enter stays.
            f.proxyAddressBox->setText(QStringLiteral("proxy.local"));
            QVERIFY(window.HasUnsavedEdits());
            QTest::keyClick(&window, Qt::Key_Escape);
            QVERIFY(window.isVisible());
            // So does ✗, and "Сбросить" over a typed form.
            f.settingsCancelButton->click();
            QVERIFY(window.isVisible());
            f.roleNameBox->setText(QStringLiteral("Новая роль"));
            f.clearPermissionsButton->click();
            QCOMPARE(f.roleNameBox->text(), QStringLiteral("Новая роль"));
        }
        {
            QVERIFY(road.PlantPrinter());
            ApplicationSettingsWindow window(&road.station.shell);
            window.Form().zReportButton->click();
            // Receipts from the fiscal printer to system printing.
            window.Form().useSystemPrintingCheckBox->setChecked(true);
            window.Form().printingTabApplyButton->click();
            QVERIFY(!road.station.shell.settings.UseSystemPrinting);
        }
        for (const QString& title : {QStringLiteral("Сброс регистрации"), QStringLiteral("Удаление роли"),
                                     QStringLiteral("Удаление пользователя"),
                                     QStringLiteral("Изменение системного пользователя"),
                                     QStringLiteral("Z-Отчет"), QStringLiteral("Нефискальные чеки")})
            QVERIFY2(road.Walked(title) == 1, qPrintable(title));
        // Escape, ✗ and "Сбросить" over edits not applied.
        QCOMPARE(road.Walked(ApplicationSettingsWindow::kUnsavedTitle), 3);
        // Nothing was done on "Нет".
        QCOMPARE(core->GetRoles().size(), 2);
        QCOMPARE(core->GetUserByName(QStringLiteral("kassa")).Name, QStringLiteral("kassa"));
        QCOMPARE(core->GetUserByName(QStringLiteral("Администратор")).ID, 1);
        Keep(QStringLiteral("settings window"), road.walker);
    }

    // The encashment: closing the open period.
    void encashmentClose()
    {
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        const QDateTime now = Clock::Current().Now();
        Payment payment(0, 7001, walk::kProvider, QString(), 10000, 9800, QStringLiteral("12345&#x9;Иванов"), 100, 100,
                        now.addSecs(-60), now.addSecs(-60), false);
        QVERIFY(road.station.core->AddPaymentToEncashmentPeriod(payment) > 0);
        const Encashment open = road.station.core->GetCurrentEncashmentPeriod();
        QVERIFY(open.ID > 0);
        road.walker.answer = false;
        EncashmentWidget journal(&road.station.shell);
        journal.findChild<QPushButton*>(QStringLiteral("encashButton"))->click();
        auto* summary = journal.findChild<EncashmentDetailsWidget*>();
        QVERIFY(summary);
        summary->findChild<QPushButton*>(QStringLiteral("performEncashmentButton"))->click();
        QCOMPARE(road.Walked(EncashmentDetailsWidget::kCloseTitle), 1);
        QCOMPARE(road.station.core->GetCurrentEncashmentPeriod().ID, open.ID);
        Keep(QStringLiteral("encashment"), road.walker);
    }

    // Receipts and the owed sales: a fiscal receipt of a refused payment, a
    // fiscal sale made before, a begun sale settled from the control tape
    // (found and not found), one begun by a program that can never be told
    // ended, an owed sale of a refused payment.
    void receiptsAndOwedSales()
    {
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        QVERIFY(road.PlantPrinter());
        road.walker.answer = false;
        const int refused = road.Store(100, 200, 7001);
        ReceiptPrinting::Print(refused, nullptr);
        const int made = road.Store(100, 100, 7002, SaleState::Made);
        ReceiptPrinting::Print(made, nullptr);
        const int begun = road.Store(100, 100, 7003, SaleState::Started);
        const int owedRefused = road.Store(100, 200, 7004, SaleState::Owed);
        const int untold = road.Store(100, 100, 7005, SaleState::Started);
        QVERIFY(road.station.core->ExecuteUpdateScript(
            QStringLiteral("UPDATE [Payments] SET [FiscalSaleOwner]='KASSA-2/4321' WHERE [ID]=%1;").arg(untold)));
        OwedSalesWindow owed(&road.station.shell);
        QVERIFY(owed.Reload() >= 3);
        owed.Settle(true, begun);
        owed.Settle(false, begun);
        owed.Settle(true, untold);
        owed.Settle(false, untold);
        owed.Sell(owedRefused);
        QCOMPARE(road.Walked(FiscalSale::kOwnerCannotBeToldTitle), 2);
        QCOMPARE(road.station.core->GetPaymentByLocalID(untold).FiscalSale, SaleState::Started);
        QCOMPARE(road.Walked(FiscalSale::kRefusedTitle) >= 1, true);
        QCOMPARE(road.Walked(FiscalSale::kRepeatTitle), 1);
        QCOMPARE(road.Walked(QStringLiteral("Сверка с контрольной лентой")), 2);
        QCOMPARE(road.station.core->GetPaymentByLocalID(begun).FiscalSale, SaleState::Started);
        QVERIFY(road.station.core->GetPaymentByLocalID(owedRefused).FiscalSale != SaleState::Made);
        Keep(QStringLiteral("receipts and owed sales"), road.walker);
    }

    // The payments import: the same records loaded again.
    void importAgain()
    {
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        road.station.shell.settings.PaymentCheckType = 0;
        const QString path = road.folder.filePath(QStringLiteral("day.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("1;501;12345|Иванов;100\n2;501;54321|Петров;2.5\n").toUtf8());
        file.close();
        road.walker.fileAnswer = path;
        road.walker.answer = false;
        PaymentsImportWidget widget(&road.station.shell);
        widget.setWindowFlags(Qt::Window);
        widget.show();
        const auto button = [&widget](const char* name) {
            return widget.findChild<QPushButton*>(QLatin1String(name));
        };
        for (int pass = 0; pass < 2; ++pass) {
            button("browseButton")->click();
            widget.findChild<QLineEdit*>(QStringLiteral("delimiterBox"))->setText(QStringLiteral(";"));
            button("importButton")->click();
            button("applyImportButton")->click();
            QTRY_VERIFY_WITH_TIMEOUT(!widget.Running(), 20000);
        }
        QVERIFY(road.Walked(PaymentsImportWidget::kRepeatTitle) == 1);
        QCOMPARE(road.station.core->GetNextPaymentID(), 2);

        // A run cut short: closing it for good is asked.
        QByteArray day;
        for (int line = 0; line < 30; ++line)
            day += QStringLiteral("%1;501;%2|Сидоров;100\n").arg(line + 1).arg(20000 + line).toUtf8();
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(day);
        file.close();
        button("browseButton")->click();
        button("importButton")->click();
        button("applyImportButton")->click();
        QTRY_VERIFY(widget.Processed() >= 1);
        button("cancelImportButton")->click();
        PaymentsImportWidget next(&road.station.shell);
        QVERIFY(next.LoadedRun().ID > 0);
        next.findChild<QPushButton*>(QStringLiteral("cancelImportButton"))->click();
        QCOMPARE(road.Walked(PaymentsImportWidget::kCutTitle), 1);
        QVERIFY(!road.station.core->GetUnendedImportRuns().isEmpty());
        Keep(QStringLiteral("import"), road.walker);
    }

    // The first-run wizard: giving the first run up.
    void firstRunAbort()
    {
        Road road;
        QString error;
        QVERIFY2(road.Start(&error), qPrintable(error));
        road.walker.answer = false;
        FirstRunWizard wizard(&road.station.shell);
        wizard.show();
        wizard.reject();
        QVERIFY(wizard.isVisible());
        QCOMPARE(road.Walked(QStringLiteral("Прервать")), 1);
        Keep(QStringLiteral("first run"), road.walker);
    }

    // The wallet, with its plug-in against the wallet test peer: the refusal
    // of the public offer (either answer binds: Enter answers nothing), a
    // payment window left by Escape and emptied by "Очистить" with typed
    // details, left by Escape with the payment on its way, a template's
    // removal, a transfer of waiting funds, and the end of the cabinet by its
    // button and by Escape.
    void wallet()
    {
        wallettest::Bench bench;
        QString error;
        QVERIFY2(bench.StartPeer(&error), qPrintable(error));
        QVERIFY2(bench.Open(&error), qPrintable(error));
        EnterWalker walker;
        bench.shell->dialogsService = &walker;
        walker.answer = false;
        Service phone;
        phone.ServiceID = 42;
        phone.Title = QStringLiteral("Связь");
        phone.Group = 1;
        phone.MinAmount = 100;
        phone.MaxAmount = 1500000;
        phone.MaxTax = 100;
        phone.PaymentFields = QStringLiteral("0\t0\t0\tНомер телефона\t[0-9]{10}\t\t");
        KylDictionaryUpdate update;
        update.hasServices = true;
        update.services = {phone};
        QVERIFY(bench.wallet->StoreDictionaryUpdate(update));

        // A sign-in whose offer is closed unanswered: the refusal question.
        KylAuthWindow auth(bench.shell.get());
        bench.shell->kylAuthWindow = &auth;
        walker.execResult = QDialog::Rejected;
        walker.explicitAnswers = {Answer::No};  // "Нет": the offer accepted
        bench.Answer(QStringLiteral("authbylogin"), 100, wallettest::AuthInner(QString()));
        bench.Answer(QStringLiteral("agree"), 100, QStringLiteral("<auth><agree>2024-05-01 10:00:00</agree></auth>"));
        auth.StartAuthorization();
        auth.findChild<QRadioButton*>(QStringLiteral("authByLoginBox"))->setChecked(true);
        auth.findChild<QLineEdit*>(QStringLiteral("loginBox"))->setText(QStringLiteral("9001234567"));
        auth.findChild<QLineEdit*>(QStringLiteral("pinBox"))->setText(QStringLiteral("1234"));
        auth.findChild<QPushButton*>(QStringLiteral("identifyButton"))->click();
        QVERIFY(bench.WaitForReplies(2, 20000));
        QVERIFY(!bench.shell->walletSession.sid.isEmpty());
        walker.execResult = QDialog::Accepted;

        // The payment window: Escape over typed details, then over the
        // payment on its way (its answer held by the peer).
        KylMainWindow* cabinet = bench.cabinet.get();
        KylPaymentWindow* payment = cabinet->PaymentWindow();
        QVERIFY(payment->SetService(phone));
        payment->show();
        guitest::Type(payment->Fields().first()->Input(), QStringLiteral("9031112233"));
        QTest::keyClick(payment, Qt::Key_Escape);
        QVERIFY(payment->isVisible());
        payment->Form().clearFieldsButton->click();
        QCOMPARE(payment->Fields().first()->Text(), QStringLiteral("9031112233"));
        guitest::Type(payment->Form().enteredAmountBox, QStringLiteral("100"));
        guitest::Type(payment->Form().passwordBox, QStringLiteral("1234"));
        bench.AnswerHeld(QStringLiteral("payment"), 100, QStringLiteral("<payment><id>6001</id></payment>"));
        payment->Form().applyPaymentButton->click();
        QVERIFY(bench.WaitFor([&] { return bench.peer.HeldCount() == 1; }, 20000));
        QTest::keyClick(payment, Qt::Key_Escape);
        QVERIFY(payment->isVisible());
        QVERIFY(payment->PaymentInFlight());
        QCOMPARE(bench.peer.ReleaseHeld(), 1);
        QVERIFY(bench.WaitFor([&] { return !payment->isVisible(); }, 20000));

        // A template's removal: one Enter sends nothing; "Да" removes it.
        bench.shell->walletSession.memos = {Memo(5, 42, QStringLiteral("9031112233"), QStringLiteral("Мама"))};
        QVERIFY(QMetaObject::invokeMethod(cabinet, "OnMemoSelected", Q_ARG(int, 5)));
        QVERIFY(payment->isVisible());
        QCOMPARE(payment->MemoId(), 5);
        payment->Form().fromTemplatesButton->click();
        QTest::qWait(50);
        QCOMPARE(bench.wallet->Operations().count(QStringLiteral("memodelete")), 0);
        QCOMPARE(bench.shell->walletSession.memos.size(), 1);
        QVERIFY(payment->isVisible());
        bench.Answer(QStringLiteral("memodelete"), 100);
        walker.answer = true;
        payment->Form().fromTemplatesButton->click();
        walker.answer = false;
        QVERIFY(bench.WaitFor([&] { return bench.shell->walletSession.memos.isEmpty(); }, 20000));
        QCOMPARE(bench.wallet->Operations().count(QStringLiteral("memodelete")), 1);
        QVERIFY(!payment->isVisible());

        // A transfer of waiting funds; the end of the cabinet.
        QVERIFY(QMetaObject::invokeMethod(cabinet->AccountsPage(), "OnTrasferWaitLinkClicked",
                                          Q_ARG(QUrl, QUrl(QStringLiteral("500")))));
        cabinet->show();
        QVERIFY(QMetaObject::invokeMethod(cabinet, "OnExitToolButtonClicked"));
        QTest::keyClick(cabinet, Qt::Key_Escape);
        QVERIFY(cabinet->isVisible());

        const auto walked = [&walker](const QString& title, const QString& text = QString()) {
            int n = 0;
            for (const WalkedQuestion& question : walker.walked)
                n += question.title == title && (text.isEmpty() || question.text == text) ? 1 : 0;
            return n;
        };
        QCOMPARE(walked(KylAuthWindow::kRefusalTitle), 1);
        QCOMPARE(walked(KylDialog::kEscapeTitle, KylDialog::kTypedWorkLost), 1);
        QCOMPARE(walked(KylDialog::kEscapeTitle, KylDialog::kChangeLeftUnseen), 1);
        QCOMPARE(walked(PaymentField::kClearTitle, PaymentField::kClearQuestion), 1);
        QCOMPARE(walked(KylPaymentWindow::kMemoRemovalTitle, QStringLiteral("Удалить шаблон «Мама»?")), 2);
        QCOMPARE(walked(KylAccountsWidget::kTransferTitle), 1);
        QCOMPARE(walked(QStringLiteral("Завершение работы")), 2);
        // Nothing was done on "Нет": the offer accepted, the payment paid
        // once and answered, nothing moved, the cabinet open.
        QCOMPARE(bench.wallet->Operations().count(QStringLiteral("payment")), 1);
        QCOMPARE(bench.wallet->Operations().count(QStringLiteral("transferwaittobalance")), 0);
        Keep(QStringLiteral("wallet"), walker);
        cabinet->hide();
        bench.shell->kylAuthWindow = nullptr;
    }

    // One Enter on each question walked: never "Да".
    void everyQuestionAnswersNoToEnter()
    {
        QVERIFY(!all.isEmpty());
        QStringList wrong;
        for (const WalkedQuestion& question : std::as_const(all)) {
            const char* answer = question.enter == Answer::No ? "Нет"
                                 : question.enter == Answer::Yes ? "Да"
                                                                 : "nothing";
            qInfo("%s [%s]: Enter answered %s", qPrintable(question.title), qPrintable(question.buttons), answer);
            // "Нет"; nothing only where the question lets no button take Enter.
            const Answer expected =
                question.byDefault == OperatorDialogs::Default::None ? Answer::Dismissed : Answer::No;
            if (question.enter != expected)
                wrong << QStringLiteral("%1: %2 (Enter answered %3)").arg(question.title, question.text,
                                                                          QString::fromUtf8(answer));
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
        QCOMPARE(roads.size(), 8);
    }

    // Every question goes through the dialogs service, which has no question
    // without a default: no window builds a message box of its own with
    // answer buttons, nor calls Qt's static questions (whose default Qt
    // picks).
    void noQuestionOutsideTheService()
    {
        const QRegularExpression question(QStringLiteral(
            "QMessageBox::(Yes|No|Cancel|Abort|Retry|Ignore|YesRole|NoRole|AcceptRole|RejectRole|question|warning|"
            "information|critical)\\b|QDialogButtonBox::(Yes|No)\\b"));
        QStringList found;
        QDirIterator files(QStringLiteral(KESTRUM_SOURCE_DIR "/app"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                           QDir::Files, QDirIterator::Subdirectories);
        int read = 0;
        while (files.hasNext()) {
            const QString path = files.next();
            if (QFileInfo(path).baseName() == QLatin1String("operatordialogs"))
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            ++read;
            int line = 0;
            while (!file.atEnd()) {
                const QString text = QString::fromUtf8(file.readLine());
                ++line;
                if (question.match(text).hasMatch())
                    found << QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(text.trimmed());
            }
        }
        QVERIFY(read > 50);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(QuestionsWalk)
#include "tst_questions.moc"
