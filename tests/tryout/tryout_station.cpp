// tryout_station: the workstation of the try-out, driven as its operator
// drives it. scripts/try-with-test-peer.sh runs it in the program's place
// (KESTRUM_TRY_WRAPPER), with the program's path as its argument: it opens
// the real main window on that program folder (offscreen), walks the first
// run or signs in again, takes one payment, has it sent and waits for the
// local peer's answer, then opens the wallet. Exit code 0 when all of that
// went as it should; otherwise the reason on standard error.
//
// With TRYOUT_SCREENSHOTS naming a folder it also saves what the operator
// sees there (scripts/screenshots.sh): the main window with the journal, the
// payment window, and the wallet cabinet after the demo customer's finger.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTableWidget>
#include <QTextCodec>
#include <QTextStream>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

#include <unistd.h>

#include "applicationsettingswindow.h"
#include "fastpaymentwidget.h"
#include "firstrunfixture.h"
#include "firstrunwizard.h"
#include "itavcore.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylmemostablewidget.h"
#include "kylpaymentwindow.h"
#include "operatordialogs.h"
#include "paymentfield.h"
#include "paymentwindow.h"
#include "providerslistwidget.h"
#include "requestsmanager.h"
#include "settingsform.h"
#include "walletserver.h"

using namespace firstrun;

namespace {

const QString kPassword = QStringLiteral("try admin 1");

int Fail(const QString& why, const Recorder& dialogs)
{
    QTextStream(stderr) << "tryout_station: " << why << " (messages: " << dialogs.Texts().join(QStringLiteral(" | "))
                        << ")\n";
    return 1;
}

// The wizard as the try-out's text tells the operator to walk it.
int WalkTheWizard(QDialog* dialog)
{
    auto* wizard = qobject_cast<FirstRunWizard*>(dialog);
    if (!wizard || !WalkWizard(wizard, QStringLiteral("4242"), QStringLiteral("any-code"), kPassword))
        return QDialog::Rejected;
    return wizard->result();
}

// Types the details and the amount into the payment window of a provider.
PaymentWindow* FillPayment(MainWindow* window, int provider, const QString& account, const QString& amount)
{
    window->ShowPaymentWindow(provider);
    PaymentWindow* form = window->paymentWindow;
    if (!form || !form->isVisible() || form->Fields().isEmpty())
        return nullptr;
    form->Fields()[0]->Clear();
    QTest::keyClicks(form->Fields()[0]->Input(), account);
    auto* box = form->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"));
    box->clear();
    QTest::keyClicks(box, amount);
    return form;
}

// What the operator sees of the payment fields: each caption and the pattern
// it takes, and whether the first field takes a number of the wrong form.
void DescribeFields(PaymentWindow* form)
{
    QTextStream out(stdout);
    for (PaymentField* field : form->Fields())
        out << "payment field \"" << field->FieldName() << "\" pattern " << field->Definition().expression << "\n";
    PaymentField* first = form->Fields()[0];
    const QString typed = first->Text();
    first->Clear();
    QTest::keyClicks(first->Input(), QStringLiteral("12345"));
    out << "the first field takes 12345: " << (first->IsValid() ? "yes" : "no") << "\n";
    first->Clear();
    QTest::keyClicks(first->Input(), typed);
}

bool Save(QWidget* widget, const QString& folder, const QString& name)
{
    QTest::qWait(500);
    return widget->grab().save(QDir(folder).filePath(name), "PNG");
}

// Puts the demo customer's finger on the scanner, as the try-out's printed
// command does (the scanner takes it off once read).
bool PutFinger()
{
    // Whole at once: the scanner never reads a finger half written.
    QSaveFile finger(qEnvironmentVariable("HLVAPI_SCANNER_DIR") + QStringLiteral("/finger"));
    return finger.open(QIODevice::WriteOnly) && finger.write(peer::WalletServer::DemoFingerprint()) > 0
           && finger.commit();
}

// Puts the demo customer's finger on the scanner of the open wallet sign-in
// and waits for the cabinet; null when it does not open.
KylMainWindow* OpenCabinet(MainWindow* window)
{
    if (!PutFinger())
        return nullptr;
    KylMainWindow* cabinet = nullptr;
    WaitFor([&]() {
        cabinet = window->GetKylMainWindow();
        return cabinet && cabinet->isVisible();
    }, 30000);
    return cabinet && cabinet->isVisible() ? cabinet : nullptr;
}

// The tiles of the cabinet's templates page.
int TemplateTiles(KylMainWindow* cabinet)
{
    auto* table = cabinet->MemosPage()->findChild<QTableWidget*>(QStringLiteral("memosTable"));
    int tiles = 0;
    for (int row = 0; table && row < table->rowCount(); ++row)
        for (int column = 0; column < table->columnCount(); ++column)
            tiles += table->item(row, column) ? 1 : 0;
    return tiles;
}

// A wallet payment of 100 to the demo customer's first service, confirmed
// by the finger: "Провести", the customer's message, the finger again.
bool PayByFinger(KylMainWindow* cabinet, Recorder& dialogs)
{
    QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
    // The services come with the wallet's dictionaries.
    WaitFor([&]() { return cabinet->UpdatesInFlight() == 0 && tree->topLevelItemCount() > 0; }, 30000);
    KylPaymentWindow* form = nullptr;
    for (int g = 0; g < tree->topLevelItemCount() && !form; ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int i = 0; i < group->childCount() && !form; ++i) {
            if (static_cast<ProvidersListWidgetItem*>(group->child(i))->id == 1) {
                emit tree->itemActivated(group->child(i), 0);
                form = cabinet->PaymentWindow();
            }
        }
    }
    if (!form || !form->isVisible() || form->Fields().isEmpty()) {
        QTextStream(stderr) << "tryout_station: no wallet payment window for service 1 (tree rows: "
                            << tree->topLevelItemCount() << ", window: " << (form ? "hidden" : "none") << ")\n";
        return false;
    }
    form->Fields().at(0)->SetText(QStringLiteral("9031112233"));
    form->Form().enteredAmountBox->clear();
    QTest::keyClicks(form->Form().enteredAmountBox, QStringLiteral("100"));
    dialogs.Clear();
    form->Form().applyPaymentButton->click();
    if (!PutFinger())
        return false;
    const QString accepted = QStringLiteral("Платеж успешно принят");
    WaitFor([&]() { return dialogs.Texts().contains(accepted); }, 30000);
    QTextStream(stdout) << "wallet payment by finger: " << dialogs.Texts().join(QStringLiteral(" | ")) << "\n";
    if (!dialogs.Texts().contains(accepted)) {
        // What the wallet logged, for the reason.
        for (const QFileInfo& log : QDir(qApp->applicationDirPath() + QStringLiteral("/.tavo5/logs"))
                                        .entryInfoList({QStringLiteral("kyl_*.log")}, QDir::Files)) {
            QFile file(log.filePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : file.readAll().split('\n'))
                if (line.contains("[Error]") || line.contains("[Warning]") || line.contains("scan")
                    || line.contains("Scan"))
                    QTextStream(stderr) << "wallet log: " << line.left(300) << "\n";
        }
    }
    return dialogs.Texts().contains(accepted);
}

// The receipt printer of the try-out: in the settings' printing tab, system
// printing off, "Поиск" finds the printer emulator the script named, and
// "X-Отчет" prints on it.
bool PrintXReport(MainWindow* window, Recorder& dialogs)
{
    window->OnSettingsToolButtonClicked();
    auto* settings = window->findChild<ApplicationSettingsWindow*>();
    if (!settings)
        return false;
    const SettingsForm& f = settings->Form();
    const bool disabledFirst = !f.xReportButton->isEnabled();
    f.useSystemPrintingCheckBox->setChecked(false);
    f.searchDeviceButton->click();
    dialogs.Clear();
    f.xReportButton->click();
    QTextStream(stdout) << "printer: " << f.deviceNameBox->text() << ", X report button disabled with system printing: "
                        << (disabledFirst ? "yes" : "no") << ", X report: " << dialogs.Texts().join(QStringLiteral(" | "))
                        << "\n";
    const bool found = f.deviceNameBox->text() == QLatin1String("PrinterEmulator");
    settings->close();
    delete settings;
    return found;
}

// The operator's three windows, from this try-out's own data.
int Screenshots(MainWindow* window, Recorder& dialogs, int provider, const QString& folder)
{
    if (!QDir().mkpath(folder))
        return Fail(QStringLiteral("cannot make %1").arg(folder), dialogs);
    window->resize(1100, 700);
    window->show();
    // The journal shows the accepted payment once its status was asked.
    window->findChild<QToolButton*>(QStringLiteral("sendPaymentsToolButton"))->click();
    QTest::qWait(3000);
    if (!Save(window, folder, QStringLiteral("main-window.png")))
        return Fail(QStringLiteral("cannot save the main window"), dialogs);

    PaymentWindow* form = FillPayment(window, provider, QStringLiteral("9161234567"), QStringLiteral("250"));
    if (!form)
        return Fail(QStringLiteral("no payment window"), dialogs);
    if (!Save(form, folder, QStringLiteral("payment-window.png")))
        return Fail(QStringLiteral("cannot save the payment window"), dialogs);
    form->close();

    // The wallet: the demo customer's finger on the scanner.
    window->findChild<QToolButton*>(QStringLiteral("kylToolButton"))->click();
    QTest::qWait(500);
    KylMainWindow* cabinet = OpenCabinet(window);
    if (!cabinet)
        return Fail(QStringLiteral("the wallet cabinet did not open"), dialogs);
    QTest::qWait(3000);
    if (!Save(cabinet, folder, QStringLiteral("wallet-cabinet.png")))
        return Fail(QStringLiteral("cannot save the wallet cabinet"), dialogs);
    cabinet->close();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The program's folder is where it runs from (its vendor libraries are
    // loaded from there): this station runs as a copy in that folder.
    if (argc >= 2) {
        const QString programDir = QFileInfo(QString::fromLocal8Bit(argv[1])).absolutePath();
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        if (QFileInfo(self).absolutePath() != programDir) {
            const QString copy = programDir + QStringLiteral("/tryout_station");
            QFile::remove(copy);
            if (!QFile::copy(self, copy)) {
                QTextStream(stderr) << "tryout_station: cannot copy itself into " << programDir << "\n";
                return 1;
            }
            const QByteArray path = QFile::encodeName(copy);
            argv[0] = const_cast<char*>(path.constData());
            ::execv(path.constData(), argv);
            QTextStream(stderr) << "tryout_station: cannot start " << copy << "\n";
            return 1;
        }
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QApplication app(argc, argv);
    // Qt's own dialogs in Russian, as the program has them.
    OperatorDialogs::InstallQtTranslations();
    Recorder dialogs;
    if (argc < 2)
        return Fail(QStringLiteral("no program given"), dialogs);
    const QString programDir = QFileInfo(QString::fromLocal8Bit(argv[1])).absolutePath();

    // Where the script could not make its private trust store, the test CA is
    // trusted here, as the tests trust it.
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(programDir + QStringLiteral("/../pki/ca.pem"), QSsl::Pem);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(ssl);

    MainWindowOptions options;
    options.programDir = programDir;
    options.dialogs = &dialogs;
    options.checkForUpdates = false;
    dialogs.answer = true;  // "Да" to every question
    auto window = std::make_unique<MainWindow>(options);
    // The whole start, its later turns included, before its messages are looked at.
    window->FinishStart();
    if (window->StartupResult() != MainWindow::Startup::SignIn)
        return Fail(QStringLiteral("the program did not reach its sign-in"), dialogs);
    if (!dialogs.Texts().isEmpty())
        return Fail(QStringLiteral("a message at start"), dialogs);

    const bool firstRun = window->IsFirstRun();
    if (firstRun)
        dialogs.exec = WalkTheWizard;
    if (!SignIn(window.get(), firstRun ? QString() : kPassword)
        || !WaitFor([&]() { return window->WorkspaceReady(); }, 120000))
        return Fail(QStringLiteral("the workspace was not reached"), dialogs);
    dialogs.exec = nullptr;
    dialogs.Clear();

    // A payment to the first provider of the grid.
    const ::ProvidersCache& providers = window->providersCache;
    int provider = 0;
    for (const auto* list : {&providers.favorites, &providers.ordered, &providers.others})
        if (provider == 0 && !list->isEmpty())
            provider = list->first().ProviderID;
    if (provider == 0)
        return Fail(QStringLiteral("no provider in the grid"), dialogs);
    QSignalSpy registered(window->requestsManager, &RequestsManager::PaymentRegistered);
    PaymentWindow* form = FillPayment(window.get(), provider, QStringLiteral("9161000001"), QStringLiteral("100"));
    if (!form)
        return Fail(QStringLiteral("no payment window"), dialogs);
    DescribeFields(form);
    form->findChild<QPushButton*>(QStringLiteral("applyPaymentButton"))->click();
    if (!WaitFor([&]() { return registered.count() == 1; }))
        return Fail(QStringLiteral("the payment was not taken"), dialogs);
    const int localId = registered.at(0).at(0).toInt();

    // "Обновить данные" sends it now; the peer accepts it.
    window->findChild<QToolButton*>(QStringLiteral("sendPaymentsToolButton"))->click();
    if (!WaitFor([&]() { return window->core->GetPaymentByLocalID(localId).CorvaneID != 0; }, 90000))
        return Fail(QStringLiteral("the peer did not accept payment %1").arg(localId), dialogs);
    const Payment payment = window->core->GetPaymentByLocalID(localId);
    QTextStream(stdout) << "payment " << localId << " accepted by the peer as " << payment.CorvaneID << "\n";

    if (!PrintXReport(window.get(), dialogs))
        return Fail(QStringLiteral("the printer emulator was not found"), dialogs);

    const QString screenshots = qEnvironmentVariable("TRYOUT_SCREENSHOTS");
    if (!screenshots.isEmpty())
        return Screenshots(window.get(), dialogs, provider, screenshots);

    // The wallet opens on a scanner waiting for a finger: no message.
    dialogs.Clear();
    window->findChild<QToolButton*>(QStringLiteral("kylToolButton"))->click();
    QTest::qWait(1000);
    if (!window->GetKylAuthWindow() || !window->GetKylAuthWindow()->isVisible())
        return Fail(QStringLiteral("the wallet sign-in did not open"), dialogs);
    if (!dialogs.Texts().isEmpty())
        return Fail(QStringLiteral("a message on opening the wallet"), dialogs);
    QTextStream(stdout) << "wallet opened without a message\n";

    // The demo customer's finger: the cabinet and its templates, a tile
    // each once the services' pictures are in.
    KylMainWindow* cabinet = OpenCabinet(window.get());
    if (!cabinet)
        return Fail(QStringLiteral("the wallet cabinet did not open"), dialogs);
    const int templates = peer::WalletServer::DemoCustomer().memos.size();
    WaitFor([&]() { return TemplateTiles(cabinet) == templates; }, 10000);
    QTextStream(stdout) << "wallet templates with a tile: " << TemplateTiles(cabinet) << " of " << templates << "\n";
    if (!PayByFinger(cabinet, dialogs))
        return Fail(QStringLiteral("the wallet payment by finger was not accepted"), dialogs);
    cabinet->close();
    QTest::qWait(200);
    return 0;
}
