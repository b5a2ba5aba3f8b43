// Receipts of the payments journal: the three receipt layouts and their text
// helpers, the choice of the printing road, the HTML receipt printed to a PDF
// file, and the fiscal sale of a registered payment; over the real core, a
// fake shell, the printer emulator and our stand-in register.
#include <QTest>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLibrary>
#include <QMainWindow>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTreeView>
#include <QTreeWidget>

#include <memory>

#include "DataFolderLock.h"
#include "devicedrivers.h"
#include "fiscalsale.h"
#include "owedsaleswindow.h"
#include "iskrawindriver.h"
#include "paymentsjournalmodel.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "processinganswer.h"
#include "printingconfigmanager.h"
#include "printsystem.h"
#include "receiptprinting.h"
#include "requestsmanager.h"
#include "testclock.h"

using namespace roadtest;

namespace {

// Provider id shared by StartStation, Store and the stored payments, so each stored payment
// resolves to the provider whose fields and receipt message StartStation sets.
const int kProvider = 501;
const QDate kToday(2026, 12, 14);
// Field descriptions are records split by CR with tab-separated columns, the field name in the
// fourth. The empty record between the first and second takes no value: paymentDetails maps the
// second value to "Фамилия". A record with fewer columns names nothing, and its value prints bare.
const QString kFields = QStringLiteral("0\t1\t2\tНомер телефона\t\\d{10}\r\r0\t1\t2\tФамилия\t.*\r0\t1\t2\tСумма долга\t.*\r");

// The stand-in register's controls, resolved once: the drivers under test
// load and unload the same library, which stays mapped meanwhile.
void (*resetRegister)() = nullptr;
// Filled by initTestCase; every test calls these directly, so both must resolve or the run stops
// there.
int (*callLog)(char*, int) = nullptr;

// The stand-in register's call log.
QStringList RegisterCalls()
{
    // The first call, with no buffer, sizes the log; the extra byte leaves room for the
    // terminator, so the second call can fill the whole text.
    QByteArray buffer(callLog(nullptr, 0) + 1, '\0');
    callLog(buffer.data(), int(buffer.size()));
    // Each logged call sits on its own line; SkipEmptyParts drops the trailing break, so an empty
    // log gives an empty list, which several tests check for.
    return QString::fromUtf8(buffer.constData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A receipt for the layouts, with every value set.
ReceiptPrinting::Receipt SampleReceipt()
{
    // Amounts are in hundredths: accepted 10000, accounted 9850 and cost 50 print as 100.00
    // accepted, 2.00 commission and 98.00 credited in every layout test.
    ReceiptPrinting::Receipt receipt;
    receipt.payment.ID = 42;
    receipt.payment.ProviderName = QStringLiteral("Связь Москва");
    receipt.payment.AcceptedAmount = 10000;
    receipt.payment.AccountedAmount = 9850;
    receipt.payment.Cost = 50;
    // "&#x9;" separates the values, matched in order against the names in kFields.
    receipt.payment.PaymentData = QStringLiteral("9161234567&#x9;Иванов&#x9;120.50");
    receipt.payment.DateCreated = QDateTime(kToday, QTime(9, 5, 7));
    receipt.provider.PaymentFields = kFields;
    receipt.provider.ReceiptMessage = QStringLiteral("Платеж зачисляется в течение суток");
    receipt.agent = AgentInfo(1, QStringLiteral("ООО Ромашка"), QStringLiteral("г. Москва, ул. Льва Толстого, д. 16"),
                              QStringLiteral("7701234567"), QStringLiteral("+7 495 000-00-00"), QStringLiteral("9-18"));
    // pointId, agent and header are also what StartStation puts on the shell, so receipts
    // collected from the station match those built here.
    receipt.pointId = QStringLiteral("4242");
    receipt.checkText = QStringLiteral("Абонент: Иванов И.И.");
    // The header's web address and support phone fill the lines under the layouts' first line.
    receipt.header = {QStringLiteral("www.corvane.ru"), QStringLiteral("8-800-000-00-00")};
    return receipt;
}

// Every wrapped line fits, and the lines with the dropped blanks give the
// text back.
QString WrapLoss(const QString& text, const QStringList& lines, int width)
{
    // pos walks the original text; at each break it skips exactly one blank, so runs of blanks
    // must stay inside lines to pass.
    qsizetype pos = 0;
    for (int i = 0; i < lines.size(); ++i) {
        // No line may exceed the width, whatever the text.
        if (lines.at(i).size() > width)
            return QStringLiteral("line %1 longer than %2").arg(i).arg(width);
        // Each line must be the next slice of the text verbatim: nothing reordered, changed or
        // trimmed inside.
        if (text.mid(pos, lines.at(i).size()) != lines.at(i))
            return QStringLiteral("line %1 differs").arg(i);
        pos += lines.at(i).size();
        // Only a single blank right at a break may be dropped. Example: 36 x's, " yz" at width 36
        // gives pos 36 after line one, the blank moves it to 37, "yz" brings it to 39, the text's
        // length.
        if (i + 1 < lines.size() && pos < text.size() && text.at(pos) == QLatin1Char(' '))
            ++pos;
    }
    // Any text left after the last line is reported as a count of lost characters; an empty result
    // means the wrap passed.
    return pos == text.size() ? QString() : QStringLiteral("%1 characters lost").arg(text.size() - pos);
}

// Answers "Да" to every question but those of one title.
class TitleAnswers : public guitest::RecordingDialogs
{
public:
    // Records the question through the base so tests can count and match asked titles, then
    // answers it.
    Answer AskQuestion(const Question& question) override
    {
        RecordingDialogs::AskQuestion(question);
        // Only a question whose title equals `no` gets "Нет"; with `no` empty every question gets
        // "Да".
        return question.title == no ? Answer::No : Answer::Yes;
    }
    // Title of the questions to refuse; cleared to let every question pass.
    QString no;
};

} // namespace

// Each test builds its station, print system and register from nothing and cleanup tears them
// down, so no test sees another's payments, devices or dialogs record.
class TestReceipts : public QObject
{
    Q_OBJECT

private slots:
    // Loads and resolves the register library's control functions once for the whole run.
    void initTestCase();
    // Runs after every test, including one that failed part way.
    void cleanup();

    // --- texts ---
    void wrapText_data();
    void wrapText();
    void wrapTextLosesNothing();
    void amounts_data();
    void amounts();
    void addressBlock_data();
    void addressBlock();
    void paymentDetails_data();
    void paymentDetails();
    void htmlLayout();
    void nonFiscalLayout();
    void fiscalLayout();

    // --- roads ---
    void printableCheckText_data();
    void printableCheckText();
    void outsideTextIsPrintableOnEveryRoad();
    void roads_data();
    void roads();
    void htmlReceiptPrintsToPdf();
    void buttonWithoutSelection();
    void registeredPaymentIsSoldOnTheRegister();
    void fiscalReceiptOnThePrinterIsTheSale();
    void owedListNamesAReceiptLeftOpen();
    void printerRoadOwedSaleSettledFromTheList_data();
    void printerRoadOwedSaleSettledFromTheList();
    void refusedPaymentAsksBeforeItsFiscalReceipt_data();
    void refusedPaymentAsksBeforeItsFiscalReceipt();
    void owedListAsksBeforeSellingARefusedPayment_data();
    void owedListAsksBeforeSellingARefusedPayment();
    void owedListMarksTheServersRefusals_data();
    void owedListMarksTheServersRefusals();
    void owedListChangesByItsRows();
    void owedListNamesWhoBeganASale();
    void owedListNamesAReceiptLeftOpenAfterARestart_data();
    void owedListNamesAReceiptLeftOpenAfterARestart();

private:
    // Fresh clock, temporary folder, station, provider and shell settings; returns false with a
    // warning on the first failed step.
    bool StartStation();
    // Stores a payment of kProvider created at a fixed time and returns its local id.
    int Store(double accepted, double accounted, int cost, const QString& data);
    // Builds the request queue, a main window and the payments journal widget on it.
    void OpenJournal();
    // Selects the journal row of a payment by its local id; false when no row has it.
    bool SelectRow(int localId);
    // Installs the printer emulator plugin and a device config, and puts the resulting print
    // system on the shell.
    bool PlantEmulator(const QString& model, int printMode);
    // The stand-in register in use, its settings in the data folder.
    bool UseRegister();
    // A function of the stand-in register's library (a control, or a call as
    // another program makes it).
    // Loaded anew for each use (a driver that unloads it may have unloaded it
    // whole); a QLibrary that goes leaves it loaded.
    template <typename F> F Azimuth(const char* name)
    {
        // A local QLibrary per call; its going away does not unload the library.
        QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
        // A library that fails to load gives a null function, and calling it fails the test at
        // once.
        return library.load() ? reinterpret_cast<F>(library.resolve(name)) : nullptr;
    }

    // Fixed test time; reset first in StartStation so everything built after it reads that time.
    std::unique_ptr<guitest::TestClock> clock;
    // The station whose shell holds the device, queue and dialog pointers the code under test
    // reads.
    std::unique_ptr<PaymentStation> station;
    std::unique_ptr<QMainWindow> mainWindow;
    std::unique_ptr<RequestsManager> queue;
    // The register driver put on the shell; owned here, so cleanup must null the shell's pointer
    // before destroying it.
    std::unique_ptr<IskraWinDriver> register_;
    std::unique_ptr<PrintSystem> printSystem;
    std::unique_ptr<QTemporaryDir> dir;
    // Kept loaded for the whole run so resetRegister and callLog stay mapped.
    QLibrary azimuth{QStringLiteral(AZIMUTH_LIBRARY)};
    // Raw pointer: the journal is a child of mainWindow, and cleanup deletes it before the window.
    PaymentsTableWidget* journal = nullptr;
};

void TestReceipts::initTestCase()
{
    // The error string names why the library failed to load.
    QVERIFY2(azimuth.load(), qPrintable(azimuth.errorString()));
    resetRegister = reinterpret_cast<void (*)()>(azimuth.resolve("AzimuthTest_Reset"));
    callLog = reinterpret_cast<int (*)(char*, int)>(azimuth.resolve("AzimuthTest_CallLog"));
    // Both controls are needed by StartStation and RegisterCalls in every test that follows.
    QVERIFY(resetRegister && callLog);
}

void TestReceipts::cleanup()
{
    // Deleted before the main window so the pointer is cleared before its parent would delete it.
    delete journal;
    journal = nullptr;
    mainWindow.reset();
    // The shell holds raw pointers into objects owned by this test; they are cleared first so
    // nothing in the station reads a destroyed queue, driver or print system while they go.
    if (station) {
        station->shell.requestQueue = nullptr;
        station->shell.iskraDriver = nullptr;
        station->shell.printSystem = nullptr;
    }
    // Queue, register and print system go before the station that pointed at them.
    queue.reset();
    register_.reset();
    printSystem.reset();
    station.reset();
    // The temporary folder goes after the station and print system that used files inside it.
    dir.reset();
    clock.reset();
}

bool TestReceipts::StartStation()
{
    // The clock is fixed at 15:00 of the test day; the stored payments are created earlier that
    // day.
    clock.reset(new guitest::TestClock(QDateTime(kToday, QTime(15, 0))));
    dir.reset(new QTemporaryDir);
    station.reset(new PaymentStation);
    QString error;
    // Start fills error on failure; it is printed and the test's QVERIFY fails.
    if (!station->Start(&error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    // The provider name carries "<", ">" and "&" so the HTML receipt must escape them while the
    // driver texts keep them as they are.
    if (!station->AddProvider(kProvider, QStringLiteral("Связь <Юг> & Ко"))) {
        qWarning("the provider was not stored");
        return false;
    }
    // The provider is read back and updated so its payment fields and receipt message reach
    // Collect through the core, as a real payment's would.
    Provider provider = station->core->GetProviderByID(kProvider);
    provider.PaymentFields = kFields;
    provider.ReceiptMessage = QStringLiteral("Платеж зачисляется в течение суток");
    if (!station->core->UpdateProvider(provider)) {
        qWarning("the provider was not updated");
        return false;
    }
    // The user name is what the register driver passes first to OpenDLLPlus, as
    // registeredPaymentIsSoldOnTheRegister expects.
    station->shell.user.Name = QStringLiteral("kassir");
    // The data folder under the station's folder; the register's settings file is written here by
    // roads and UseRegister.
    station->shell.dataPath = station->Folder() + QStringLiteral("/data");
    station->shell.settings.PointID = QStringLiteral("4242");
    station->shell.agentInfo = SampleReceipt().agent;
    station->shell.installation.SetReceiptHeader(QStringLiteral("www.corvane.ru"), QStringLiteral("8-800-000-00-00"));
    // Clears the register library's log and state, which survive from earlier tests since the
    // library stays loaded.
    resetRegister();
    return true;
}

int TestReceipts::Store(double accepted, double accounted, int cost, const QString& data)
{
    // All stored payments share this creation time.
    const QDateTime created(kToday, QTime(10, 5, 7));
    Payment payment(0, 0, kProvider, QString(), accepted, accounted, data, 100, 100, created, created, false);
    // Cost is set apart from the constructor; it adds to the commission and comes off the credited
    // amount.
    payment.Cost = cost;
    // AddPayment's result is used as the local id; registeredPaymentIsSoldOnTheRegister checks it
    // is positive.
    return station->core->AddPayment(payment);
}

void TestReceipts::OpenJournal()
{
    // The queue only carries PaymentRegistered here; the tests emit that signal on it by hand.
    queue.reset(new RequestsManager(3600000, 3600000, 10));
    // Set on the shell before the journal is created.
    station->shell.requestQueue = queue.get();
    mainWindow.reset(new QMainWindow);
    // The journal takes mainWindow as its parent.
    journal = new PaymentsTableWidget(mainWindow.get());
}

bool TestReceipts::SelectRow(int localId)
{
    // The sorted model has group rows at the top and payments as their children, so two levels are
    // walked.
    QAbstractItemModel* sorted = journal->SortedModel();
    for (int g = 0; g < sorted->rowCount(); ++g) {
        const QModelIndex group = sorted->index(g, 0);
        for (int r = 0; r < sorted->rowCount(group); ++r) {
            const QModelIndex row = sorted->index(r, 0, group);
            if (PaymentsJournalModel::LocalId(row) == localId) {
                // ClearAndSelect with Rows selects just this payment's whole row, as an operator's
                // click would.
                journal->View()->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect
                                                                   | QItemSelectionModel::Rows);
                return true;
            }
        }
    }
    return false;
}

// A print system over the printer emulator (or a model that is not there).
bool TestReceipts::PlantEmulator(const QString& model, int printMode)
{
    // Everything goes under the test's own temporary folder, so each test starts with no drivers
    // or config.
    const QString drivers = dir->filePath(QStringLiteral("drivers"));
    QDir().mkpath(drivers);
    // The plugin is copied under the file name the print system looks for; a model with no such
    // driver, as "Nobody", leaves the print system without a printer.
    QFile::copy(QStringLiteral(EMULATOR_PLUGIN), drivers + QStringLiteral("/driver.printer.PrinterEmulator.so"));
    const QString config = dir->filePath(QStringLiteral("devices.config.xml"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // printMode 2 writes NonFiscal; any other value writes Fiscal, so roads' 1 means the fiscal
    // receipt road.
    file.write(QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>\n<devices><printer><driver>%1</driver><port>none</port>"
                              "<baudrate>9600</baudrate><printMode>%2</printMode></printer></devices>\n")
                   .arg(model, printMode == 2 ? QStringLiteral("NonFiscal") : QStringLiteral("Fiscal"))
                   .toUtf8());
    file.close();
    // The print system reads the drivers folder and config given here; Init must run before the
    // shell uses it.
    printSystem.reset(new PrintSystem(drivers, config, nullptr));
    printSystem->Init();
    // From here ReceiptPrinting finds this print system on the shell.
    station->shell.printSystem = printSystem.get();
    return true;
}

// --- texts ---

void TestReceipts::wrapText_data()
{
    // Each row gives a text, a width and the exact lines WrapLines must return.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("lines");
    // Wrapped at 36 this breaks at blanks into three lines; fiscalLayout expects the same three
    // lines for the same text.
    const QString eighty = QStringLiteral("Оплата услуг связи зачисляется на лицевой счет абонента в течение одних суток ok");
    QTest::newRow("80 with blanks") << eighty << 36
                                    << QStringList{"Оплата услуг связи зачисляется на", "лицевой счет абонента в течение",
                                                   "одних суток ok"};
    // A word longer than the width is cut at the width: 40 letters give 36 and 4.
    QTest::newRow("40 without blanks") << QString(40, QChar(0x0416)) << 36
                                       << QStringList{QString(36, QChar(0x0416)), QString(4, QChar(0x0416))};
    // A text exactly the width stays one line.
    QTest::newRow("exactly the width") << QString(36, QLatin1Char('x')) << 36 << QStringList{QString(36, QLatin1Char('x'))};
    // A blank right after a full line is the one dropped at the break.
    QTest::newRow("blank right after the width")
        << QString(36, QLatin1Char('x')) + QStringLiteral(" yz") << 36 << QStringList{QString(36, QLatin1Char('x')), "yz"};
    // A leading blank is not dropped: it counts in the first line, which then takes only 35
    // letters.
    QTest::newRow("leading blank only") << QStringLiteral(" ") + QString(40, QLatin1Char('y')) << 36
                                        << QStringList{QStringLiteral(" ") + QString(35, QLatin1Char('y')), "yyyyy"};
    // A short word is not joined to a long one that cannot fit beside it: "Тел" stands alone, then
    // 50 letters split 36 and 14.
    QTest::newRow("long word after a short one")
        << QStringLiteral("Тел ") + QString(50, QChar(0x0430)) << 36
        << QStringList{"Тел", QString(36, QChar(0x0430)), QString(14, QChar(0x0430))};
    // An empty text still gives one empty line, so the joined text is empty too.
    QTest::newRow("empty") << QString() << 36 << QStringList{QString()};
}

void TestReceipts::wrapText()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QStringList, lines);
    // WrapText is expected to be WrapLines joined with the given separator.
    QCOMPARE(ReceiptPrinting::WrapLines(text, width), lines);
    QCOMPARE(ReceiptPrinting::WrapText(text, QStringLiteral("<br>"), width), lines.join(QStringLiteral("<br>")));
    // Each row's own lines must also pass WrapLoss, so a wrong expectation fails here.
    QCOMPARE(WrapLoss(text, lines, width), QString());
}

void TestReceipts::wrapTextLosesNothing()
{
    // Random Cyrillic words and blanks, blanks in runs too.
    QRandomGenerator random(20261214);
    // The two blanks at the end make blanks likelier and allow runs of them.
    const QString alphabet = QStringLiteral("абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВЖЯ0123456789  ");
    for (int round = 0; round < 500; ++round) {
        QString text;
        // Lengths from 0 to 199 and widths from 1 to 40 cover empty texts and widths far below a
        // word's length.
        const int length = int(random.bounded(200));
        for (int i = 0; i < length; ++i)
            text += alphabet.at(int(random.bounded(alphabet.size())));
        const int width = 1 + int(random.bounded(40));
        const QStringList lines = ReceiptPrinting::WrapLines(text, width);
        // The message carries the text and width that failed.
        QVERIFY2(WrapLoss(text, lines, width).isEmpty(), qPrintable(text + QStringLiteral(" / ") + QString::number(width)));
    }
}

void TestReceipts::amounts_data()
{
    // Amounts are in hundredths; the texts are in whole units with two decimals.
    QTest::addColumn<double>("accepted");
    QTest::addColumn<double>("accounted");
    QTest::addColumn<int>("cost");
    QTest::addColumn<QString>("acceptedText");
    QTest::addColumn<QString>("commission");
    QTest::addColumn<QString>("credited");
    // Commission is accepted minus accounted plus cost: 10000 minus 9850 is 150, shown as 1.50.
    QTest::newRow("no cost") << 10000.0 << 9850.0 << 0 << "100.00" << "1.50" << "98.50";
    // With cost 50: 150 plus 50 gives 2.00, and credited is 9850 minus 50, shown as 98.00.
    QTest::newRow("cost 50") << 10000.0 << 9850.0 << 50 << "100.00" << "2.00" << "98.00";
    QTest::newRow("no commission") << 15050.0 << 15050.0 << 0 << "150.50" << "0.00" << "150.50";
    // Large amounts: 150000000 minus 149000000 plus 1000 is 1001000, shown as 10010.00; credited
    // is 149000000 minus 1000, shown as 1489990.00, with no thousands separators.
    QTest::newRow("large") << 150000000.0 << 149000000.0 << 1000 << "1500000.00" << "10010.00" << "1489990.00";
}

void TestReceipts::amounts()
{
    QFETCH(double, accepted);
    QFETCH(double, accounted);
    QFETCH(int, cost);
    QFETCH(QString, acceptedText);
    QFETCH(QString, commission);
    QFETCH(QString, credited);
    Payment payment;
    payment.AcceptedAmount = accepted;
    payment.AccountedAmount = accounted;
    payment.Cost = cost;
    QCOMPARE(ReceiptPrinting::Accepted(payment), acceptedText);
    QCOMPARE(ReceiptPrinting::Commission(payment), commission);
    QCOMPARE(ReceiptPrinting::Credited(payment), credited);
}

void TestReceipts::addressBlock_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("block");
    // An address of up to 26 characters stays on the "Адрес:" line.
    QTest::newRow("26 characters") << "г. Москва, ул. Тверская, 1" << "Адрес: г. Москва, ул. Тверская, 1<br/>";
    // At 27 characters the address breaks after its 24th with a hyphen, the rest going on the next
    // line.
    QTest::newRow("27 characters") << "г. Москва, ул. Тверская, 12" << "Адрес: г. Москва, ул. Тверская,-<br/> 12<br/>";
    // Only one break is made: everything after the 24th character goes on the second line however
    // long.
    QTest::newRow("long, broken once")
        << "г. Москва, ул. Льва Толстого, д. 16, офис 1234, подъезд 5"
        << "Адрес: г. Москва, ул. Льва Толс-<br/>того, д. 16, офис 1234, подъезд 5<br/>";
    // The address is HTML-escaped.
    QTest::newRow("escaped") << "ул. <Садовая> & Ко" << "Адрес: ул. &lt;Садовая&gt; &amp; Ко<br/>";
}

void TestReceipts::addressBlock()
{
    QFETCH(QString, address);
    QFETCH(QString, block);
    QCOMPARE(ReceiptPrinting::AddressBlock(address), block);
}

void TestReceipts::paymentDetails_data()
{
    // Values come from the payment's data, names from the field descriptions.
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("details");
    // Each value is printed after its field's name, each followed by the separator.
    QTest::newRow("three fields") << "9161234567&#x9;Иванов&#x9;120.50" << kFields
                                  << "Номер телефона: 9161234567\nФамилия: Иванов\nСумма долга: 120.50\n";
    // An empty value keeps its line, with nothing after the name.
    QTest::newRow("empty value kept") << "9161234567&#x9;&#x9;1" << kFields
                                      << "Номер телефона: 9161234567\nФамилия: \nСумма долга: 1\n";
    // A value past the last named field is printed bare on its own line.
    QTest::newRow("value without a field") << "1&#x9;2&#x9;3&#x9;4" << kFields
                                           << "Номер телефона: 1\nФамилия: 2\nСумма долга: 3\n4\n";
    // A description with fewer than four columns names no field, so its value prints bare.
    QTest::newRow("short field description") << "1" << "0\t1\tНомер" << "1\n";
    // No data gives no lines at all, not an empty one.
    QTest::newRow("no data") << "" << kFields << "";
}

void TestReceipts::paymentDetails()
{
    QFETCH(QString, data);
    QFETCH(QString, fields);
    QFETCH(QString, details);
    Payment payment;
    payment.PaymentData = data;
    QCOMPARE(ReceiptPrinting::FormatPaymentDetails(payment, fields, QStringLiteral("\n")), details);
}

void TestReceipts::htmlLayout()
{
    ReceiptPrinting::Receipt receipt = SampleReceipt();
    // The name has HTML's special characters to check they are escaped in the HTML layout.
    receipt.payment.ProviderName = QStringLiteral("Связь <Юг> & Ко");
    // With no check text the HTML layout has no line for it.
    receipt.checkText.clear();
    // The HTML layout escapes outside values, shows the agent's address, broken as in
    // addressBlock, and working hours, and joins payment details with "<br>".
    const QString expected = QStringLiteral(
        "*********** Кассовый чек ***********<br/>"
        "Система электронных платежей Corvane<br/>"
        "www.corvane.ru<br/>"
        "Телефон системы: 8-800-000-00-00<br/>"
        "<br/>"
        "Агент: ООО Ромашка<br/>"
        "ИНН: 7701234567<br/>"
        "Адрес: г. Москва, ул. Льва Толс-<br/>того, д. 16<br/>Время работы: 9-18<br/>"
        "Номер терминала: 4242<br/>"
        "Дата: 14-12-2026 Время: 09:05:07<br/>"
        "Принято:.............100.00 руб.<br/>"
        "Комиссия:............2.00 руб.<br/>"
        "К зачислению:......98.00 руб.<br/>"
        "Оператор: Связь &lt;Юг&gt; &amp; Ко<br/>"
        "<br/>"
        "<b>Служба поддержки: +7 495 000-00-00</b><br/>"
        "<br/>"
        "Номер телефона: 9161234567<br>Фамилия: Иванов<br>Сумма долга: 120.50<br><br/>"
        "Код операции: 42<br/>"
        "<br/>"
        "Платеж зачисляется в течение суток<br/>"
        "<br/>"
        "Сохраняйте квитанцию до зачисления<br />"
        "денежных средств на Ваш счет.<br/>"
        "************* СПАСИБО! *************<br/>");
    // Compared whole, so any change of order, spacing or wording fails.
    QCOMPARE(ReceiptPrinting::HtmlReceipt(receipt), expected);
}

void TestReceipts::nonFiscalLayout()
{
    // The non-fiscal text has a 40-character star line, the agent's name and tax number without
    // labels, no address, and the check text after the operation code.
    const QString expected = QStringLiteral(
        "************* Кассовый чек *************\n"
        "Система электронных платежей Corvane\n"
        "www.corvane.ru\n"
        "Телефон системы: 8-800-000-00-00\n"
        "\n"
        "ООО Ромашка\n"
        "7701234567\n"
        "Номер терминала: 4242\n"
        "Дата: 14-12-2026 Время: 09:05:07\n"
        "Принято:.............100.00 руб.\n"
        "Комиссия:............2.00 руб.\n"
        "К зачислению:......98.00 руб.\n"
        "Оператор: Связь Москва\n"
        "Номер телефона: 9161234567\nФамилия: Иванов\nСумма долга: 120.50\n"
        "\n"
        "Код операции: 42\n"
        "Абонент: Иванов И.И.\n"
        "Платеж зачисляется в течение суток\n"
        "\n"
        "Сохраняйте квитанцию до зачисления\n"
        "денежных средств на Ваш счет.\n"
        "************* СПАСИБО! *************\n");
    // The sample's provider name has no special characters, so escaping is not exercised here.
    QCOMPARE(ReceiptPrinting::NonFiscalText(SampleReceipt()), expected);
}

void TestReceipts::fiscalLayout()
{
    ReceiptPrinting::Receipt receipt = SampleReceipt();
    // A message longer than the 36-character fiscal width, which must be wrapped.
    receipt.provider.ReceiptMessage =
        QStringLiteral("Оплата услуг связи зачисляется на лицевой счет абонента в течение одних суток ok");
    // The fiscal text has no star heading line, uses a two-digit year with colons in the date, and
    // puts the operation code before the payment details.
    const QString expected = QStringLiteral(
        "Система электронных платежей Corvane\n"
        "www.corvane.ru\n"
        "Телефон системы: 8-800-000-00-00\n"
        "\n"
        "ООО Ромашка\n"
        "7701234567\n"
        "Номер терминала: 4242\n"
        "Дата: 14:12:26 Время: 09:05:07\n"
        "Принято:.............100.00 руб.\n"
        "Комиссия:............2.00 руб.\n"
        "К зачислению:......98.00 руб.\n"
        "Оператор: Связь Москва\n"
        "Код операции: 42\n"
        "Номер телефона: 9161234567\nФамилия: Иванов\nСумма долга: 120.50\n"
        "\n"
        "Абонент: Иванов И.И.\n"
        "Оплата услуг связи зачисляется на\nлицевой счет абонента в течение\nодних суток ok\n"
        "Сохраняйте квитанцию до зачисления\n"
        "денежных средств на Ваш счет.\n"
        "************* СПАСИБО! *************\n");
    // The receipt message is wrapped into the same three lines as the first wrapText row.
    QCOMPARE(ReceiptPrinting::FiscalText(receipt), expected);
    const FiscalReceiptData data = ReceiptPrinting::FiscalData(receipt);
    // The sale amount is the accepted amount in hundredths, not the credited one.
    QCOMPARE(data.amount, 10000.0);
    QCOMPARE(data.itemText, QStringLiteral("Связь Москва"));
    // The register's receipt text is the same text the printer's fiscal road prints.
    QCOMPARE(data.receiptText, expected);
    // flag set and number 0 reach the printer as "flag=1", as roads expects.
    QVERIFY(data.flag);
    QCOMPARE(data.number, qint64(0));
    QVERIFY(data.text1.isEmpty() && data.text5.isEmpty() && data.preText.isEmpty());
}

// --- roads ---

void TestReceipts::printableCheckText_data()
{
    // Each row is a text from outside and what the receipts print of it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");
    QTest::newRow("plain") << "Абонент: Иванов И.И." << "Абонент: Иванов И.И.";
    QTest::newRow("lines") << "Абонент\nДолг: 0" << "Абонент\nДолг: 0";
    // CR LF becomes one line break.
    QTest::newRow("CR LF") << "Абонент\r\nДолг: 0\r\n" << "Абонент\nДолг: 0\n";
    // A lone CR becomes a line break too.
    QTest::newRow("lone CR") << "Итого: 100\rИтого: 0" << "Итого: 100\nИтого: 0";
    // CR then CR LF gives two breaks: the lone CR is one and the CR LF the other.
    QTest::newRow("CR CR LF") << "a\r\r\nb" << "a\n\nb";
    // A tab becomes one blank.
    QTest::newRow("tab") << "Долг:\t0" << "Долг: 0";
    // Control bytes go, the printable characters between them stay: ESC and GS go but "@", "V" and
    // "p" stay; 0xFA, printable, is kept.
    QTest::newRow("ESC/POS commands") << QStringLiteral("\x1b@\x1d" "V\x01" "Чек\x1bp\x00\x19\xfa") << "@VЧекp\u00fa";
    // The length is passed because the text holds a NUL; without it the string would end there.
    QTest::newRow("bell, form feed, NUL") << QString::fromUtf16(u"a\u0007b\u000cc\u0000d", 7) << "abcd";
    // DEL and C1 controls are dropped as the C0 ones are.
    QTest::newRow("DEL and C1") << QString::fromUtf16(u"a\u007fb\u009bc\u0085d") << "abcd";
    QTest::newRow("empty") << "" << "";
    // Characters outside ASCII that are printable are kept unchanged.
    QTest::newRow("Unicode kept") << "№ 5 — «да» €" << "№ 5 — «да» €";
}

void TestReceipts::printableCheckText()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(ReceiptPrinting::PrintableCheckText(text), printed);
}

// Control characters in every text that came from outside reach no layout:
// the HTML receipt, the driver's plain and fiscal texts and the register's
// sale line.
void TestReceipts::outsideTextIsPrintableOnEveryRoad()
{
    // Seventeen characters with ESC, CR, tab, C1, DEL, NUL and form feed between letters; the
    // length is given because of the NUL.
    const QString hostile = QString::fromUtf16(u"a\u001b@\rb\tc\u0085d\u009be\u007ff\u0000g\u000ch", 17);
    ReceiptPrinting::Receipt receipt = SampleReceipt();
    // Every outside field of the receipt gets the same control-laden text, so a field any layout
    // forgets to clean shows up.
    receipt.payment.ProviderName = hostile;
    receipt.payment.PaymentData = hostile + QStringLiteral("&#x9;") + hostile;
    receipt.provider.Name = hostile;
    receipt.provider.ReceiptMessage = hostile;
    receipt.agent.Name = hostile;
    receipt.agent.Address = hostile;
    receipt.agent.TaxCode = hostile;
    receipt.agent.Phone = hostile;
    receipt.agent.PhoneTime = hostile;
    receipt.pointId = hostile;
    receipt.checkText = hostile;
    // The installation's own texts come from a settings file: outside too.
    receipt.header.webAddresses = hostile;
    receipt.header.supportPhone = hostile;

    // Collects every control but the line break: C0 below 0x20, DEL and C1 up to 0x9F.
    const auto controls = [](const QString& text) {
        QString found;
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if ((u < 0x20 && u != u'\n') || (u >= 0x7f && u <= 0x9f))
                found += QStringLiteral("U+%1 ").arg(int(u), 4, 16, QLatin1Char('0'));
        }
        return found;
    };
    // FiscalData is taken once; its receipt and item texts are two of the five outputs checked.
    const FiscalReceiptData fiscal = ReceiptPrinting::FiscalData(receipt);
    // Each output is paired with its name for the failure message.
    const QList<QPair<const char*, QString>> roads{
        {"HTML receipt", ReceiptPrinting::HtmlReceipt(receipt)},
        {"driver text", ReceiptPrinting::NonFiscalText(receipt)},
        {"driver fiscal", ReceiptPrinting::FiscalText(receipt)},
        {"register receipt text", fiscal.receiptText},
        {"register item text", fiscal.itemText},
    };
    for (const auto& road : roads) {
        // The message names the output and lists the control code points found in it.
        QVERIFY2(controls(road.second).isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(road.first), controls(road.second))));
        // "a@" shows the value was printed with ESC dropped, not left out.
        QVERIFY2(road.second.contains(QStringLiteral("a@")), road.first);   // the text is printed, without its controls
    }
    // One-line values stay on their line.
    QCOMPARE(fiscal.itemText, QStringLiteral("a@ b cdefgh"));
    QVERIFY(ReceiptPrinting::NonFiscalText(receipt).contains(QStringLiteral("Оператор: a@ b cdefgh\n")));
    QVERIFY(ReceiptPrinting::NonFiscalText(receipt).contains(QStringLiteral("Номер терминала: a@ b cdefgh\n")));
    QVERIFY(ReceiptPrinting::NonFiscalText(receipt).contains(QStringLiteral("Телефон системы: a@ b cdefgh\n")));
    // The fiscal text's header lines: the web address line, then the support phone line.
    QVERIFY(ReceiptPrinting::FiscalText(receipt).contains(QStringLiteral("\na@ b cdefgh\nТелефон системы: a@ b cdefgh\n")));
    // The multi-line check text keeps its lines.
    QVERIFY(ReceiptPrinting::NonFiscalText(receipt).contains(QStringLiteral("a@\nb cdefgh\n")));
}

void TestReceipts::roads_data()
{
    // Each row sets the shell's printing settings and a printer, then lists what one Print call
    // must do.
    QTest::addColumn<bool>("system");
    QTest::addColumn<bool>("iskra");
    QTest::addColumn<QString>("model");   // printer configured in the print system
    QTest::addColumn<int>("printMode");
    QTest::addColumn<bool>("failPrinting");
    QTest::addColumn<QString>("printerCall");  // first word of the emulator's print call, or empty
    QTest::addColumn<QString>("notice");       // "level text", or empty
    QTest::addColumn<bool>("dialog");
    QTest::addColumn<bool>("sold");
    QTest::addColumn<QString>("failOutcome");  // the driver's outcome of a refused print
    // System printing wins even with the register on and a printer set: only the print dialog, no
    // printer or register call.
    QTest::newRow("system printer over everything") << true << true << "PrinterEmulator" << 2 << false << "" << "" << true << false << "";
    // With the register on, the sale goes to the register and the printer gets nothing.
    QTest::newRow("fiscal sale") << false << true << "PrinterEmulator" << 2 << false << "" << "" << false << true << "";
    // With neither, a NonFiscal printer (mode 2) gets PrintText and a level 0 notice.
    QTest::newRow("driver text") << false << false << "PrinterEmulator" << 2 << false << "PrintText"
                                 << "0 Чек успешно отправлен на печать" << false << false << "";
    // A Fiscal printer (mode 1) gets PrintFiscalReceipt.
    QTest::newRow("driver fiscal") << false << false << "PrinterEmulator" << 1 << false << "PrintFiscalReceipt"
                                   << "0 Чек успешно отправлен на печать" << false << false << "";
    // A refusal with no outcome given is a level 2 error.
    QTest::newRow("driver refuses") << false << false << "PrinterEmulator" << 2 << true << "PrintText"
                                    << "2 Ошибка при печати чека" << false << false << "";
    // The printer's answer did not come in time: it may have printed, so no
    // "error" that invites a retry, but what to check first.
    QTest::newRow("driver not known to have printed")
        << false << false << "PrinterEmulator" << 1 << true << "PrintFiscalReceipt"
        << "1 Неизвестно, напечатан ли чек: принтер не ответил вовремя. Проверьте, вышел ли чек из принтера, "
           "прежде чем печатать его снова"
        << false << false << "unknown";
    // A lost port adds what to check to the level 2 error.
    QTest::newRow("driver lost its port")
        << false << false << "PrinterEmulator" << 2 << true << "PrintText"
        << "2 Ошибка при печати чека. Нет связи с принтером: проверьте подключение принтера (кабель и питание)"
        << false << false << "disconnected";
    // A model with no driver leaves no emulator: no calls, and a level 1 notice that printing is
    // not ready.
    QTest::newRow("print system not ready") << false << false << "Nobody" << 1 << false << ""
                                            << "1 Печать чека невозможна, система печати не готова" << false << false << "";
}

void TestReceipts::roads()
{
    QFETCH(bool, system);
    QFETCH(bool, iskra);
    QFETCH(QString, model);
    QFETCH(int, printMode);
    QFETCH(bool, failPrinting);
    QFETCH(QString, printerCall);
    QFETCH(QString, notice);
    QFETCH(bool, dialog);
    QFETCH(bool, sold);
    QFETCH(QString, failOutcome);
    QVERIFY(StartStation());
    QVERIFY(PlantEmulator(model, printMode));
    // Null when the configured model has no driver, so every use of the emulator below is guarded.
    QObject* emulator = DriverObject(printSystem->GetPrinter());
    if (emulator) {
        // Cleared so only calls made by this Print are counted.
        emulator->setProperty("calls", QStringList());
        emulator->setProperty("failPrinting", failPrinting);
        emulator->setProperty("failOutcome", failOutcome);
    }
    // The register's settings file in the data folder; its own, not the print system's config
    // written by PlantEmulator.
    QFile devices(station->shell.dataPath + QStringLiteral("/devices.config.xml"));
    QVERIFY(devices.open(QIODevice::WriteOnly));
    devices.write("<devices><iskra><port>COM2</port><baudrate>9600</baudrate><sectionId>1</sectionId></iskra></devices>");
    devices.close();
    // A register driver is set up on every road, so each road can check that it stays untouched or
    // is sold on.
    register_.reset(new IskraWinDriver);
    register_->SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY(register_->LoadSettings(station->shell.dataPath));
    station->shell.iskraDriver = register_.get();
    station->shell.settings.UseSystemPrinting = system;
    station->shell.settings.UseIskraDevice = iskra;
    // Execution result 0 cancels the print dialog, so the system road shows the dialog but prints
    // nothing.
    station->shell.dialogs.execResult = 0;  // the print dialog is cancelled
    const int id = Store(10000, 9850, 50, QStringLiteral("9161234567&#x9;Иванов&#x9;120.50"));
    // The server's text with printer commands and line ends of every kind.
    station->shell.checkPrintTexts.insert(id, QStringLiteral("Абонент:\tИванов И.И.\x1b" "d\x05\r\nДолг: 0\rКонец\x07"));
    // Tab to blank, ESC and 0x05 dropped but "d" kept, CR LF and CR to breaks, BEL dropped.
    const QString cleanCheck = QStringLiteral("Абонент: Иванов И.И.d\nДолг: 0\nКонец");
    QTextEdit document;

    // The QTextEdit receives the HTML layout; it is read below on the dialog road.
    ReceiptPrinting::Print(id, &document);

    const QStringList calls = emulator ? emulator->property("calls").toStringList() : QStringList();
    if (printerCall.isEmpty()) {
        QVERIFY2(calls.isEmpty(), qPrintable(calls.join('\n')));
    } else {
        // Exactly one print call, and its first word names the driver function used.
        QCOMPARE(calls.size(), 1);
        QVERIFY(calls.first().startsWith(printerCall + ' '));
        // The printed text is the layout of the stored payment.
        ReceiptPrinting::Receipt receipt = ReceiptPrinting::Collect(id);
        QCOMPARE(receipt.payment.ProviderName, QStringLiteral("Связь <Юг> & Ко"));
        QCOMPARE(receipt.checkText, cleanCheck);
        QVERIFY(calls.first().contains(cleanCheck));
        for (const QChar c : calls.first())
            QVERIFY2(c == QLatin1Char('\n') || c.unicode() >= 0x20, qPrintable(calls.first()));
        if (printerCall == "PrintText")
            QCOMPARE(calls.first(), "PrintText " + ReceiptPrinting::NonFiscalText(receipt));
        else
            QCOMPARE(calls.first(), "PrintFiscalReceipt amount=10000 item=Связь <Юг> & Ко flag=1\n"
                                        + ReceiptPrinting::FiscalText(receipt));
    }
    QStringList notices;
    // Each notice is turned into "level text" to match the table.
    for (const guitest::Notice& shown : station->shell.dialogs.notices)
        notices.append(QString::number(shown.level) + ' ' + shown.text);
    QCOMPARE(notices, notice.isEmpty() ? QStringList() : QStringList{notice});
    // The print dialog is recorded by name only on the system road.
    QCOMPARE(station->shell.dialogs.dialogs, dialog ? QStringList{"receiptPrintDialog"} : QStringList());
    if (dialog) {
        QVERIFY(document.toPlainText().contains(QStringLiteral("Код операции: %1").arg(id)));
        // The document's HTML holds the cleaned check text and no ESC.
        QVERIFY(document.toHtml().contains(QStringLiteral("Абонент: Иванов И.И.d")));
        QVERIFY(!document.toHtml().contains(QChar(0x1b)));
    }
    const QStringList registerCalls = RegisterCalls();
    // A register sale ends in CloseReceipt; on every other road the register's log stays empty.
    QCOMPARE(registerCalls.contains(QStringLiteral("CloseReceipt()")), sold);
    if (!sold)
        QVERIFY(registerCalls.isEmpty());
}

void TestReceipts::htmlReceiptPrintsToPdf()
{
    QVERIFY(StartStation());
    // With system printing the print button opens the print dialog.
    station->shell.settings.UseSystemPrinting = true;
    // The surname value carries HTML markup and "&", which must print as typed, not as formatting.
    const int id = Store(10000, 9850, 0, QStringLiteral("9161234567&#x9;<b>Иванов</b> & сын&#x9;1"));
    OpenJournal();
    QVERIFY(SelectRow(id));
    const QString pdf = dir->filePath(QStringLiteral("receipt.pdf"));
    QString title;
    // The dialog hook sends the printer to a PDF file and accepts; any other dialog is answered 0.
    station->shell.dialogs.exec = [&](QDialog* dialog) {
        auto* printDialog = qobject_cast<QPrintDialog*>(dialog);
        if (!printDialog)
            return 0;
        title = printDialog->windowTitle();
        printDialog->printer()->setOutputFormat(QPrinter::PdfFormat);
        printDialog->printer()->setOutputFileName(pdf);
        return int(QDialog::Accepted);
    };
    // The print button acts on the row selected above.
    journal->findChild<QPushButton*>(QStringLiteral("printReceiptButton"))->click();
    QCOMPARE(title, QStringLiteral("Печать квитанции об оплате"));
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QVERIFY(QFile::exists(pdf));

    QProcess pdftotext;
    // pdftotext writes the PDF's text to standard output in UTF-8.
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf, QStringLiteral("-")});
    // A missing pdftotext fails the test here, not in a later comparison.
    QVERIFY2(pdftotext.waitForFinished(30000), "pdftotext (poppler-utils) did not run");
    QCOMPARE(pdftotext.exitCode(), 0);
    const QString text = QString::fromUtf8(pdftotext.readAllStandardOutput());
    QVERIFY2(text.contains(QStringLiteral("Код операции: %1").arg(id)), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Оператор: Связь <Юг> & Ко")), qPrintable(text));
    // The markup in the payment data shows as text, so it was escaped in the HTML.
    QVERIFY2(text.contains(QStringLiteral("Фамилия: <b>Иванов</b> & сын")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Принято:.............100.00 руб.")));

    // Cancelled: nothing printed, nothing said.
    QFile::remove(pdf);
    // No hook: the dialog gets execResult, 0 here, which cancels.
    station->shell.dialogs.exec = nullptr;
    station->shell.dialogs.execResult = 0;
    journal->findChild<QPushButton*>(QStringLiteral("printReceiptButton"))->click();
    // A cancelled print writes no file and shows no notice.
    QVERIFY(!QFile::exists(pdf));
    QVERIFY(station->shell.dialogs.notices.isEmpty());
}

void TestReceipts::buttonWithoutSelection()
{
    QVERIFY(StartStation());
    station->shell.settings.UseSystemPrinting = true;
    // A payment exists, so the journal has a group with a row, yet none is selected at first.
    Store(10000, 9850, 0, QStringLiteral("1"));
    OpenJournal();
    auto* button = journal->findChild<QPushButton*>(QStringLiteral("printReceiptButton"));
    // First click with nothing selected.
    button->click();
    // A group row selected is no payment either.
    journal->View()->selectionModel()->select(journal->SortedModel()->index(0, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Second click with the group row selected; both must give the same warning.
    button->click();
    QCOMPARE(station->shell.dialogs.notices.size(), 2);
    for (const guitest::Notice& notice : station->shell.dialogs.notices) {
        // Level 1 with the same text both times, and no dialog opened.
        QCOMPARE(notice.level, 1);
        QCOMPARE(notice.text, QStringLiteral("Выберите платеж для печати чека"));
    }
    QVERIFY(station->shell.dialogs.dialogs.isEmpty());
}

bool TestReceipts::UseRegister()
{
    // Replaces the register's settings file in the data folder before the driver reads it.
    QFile devices(station->shell.dataPath + QStringLiteral("/devices.config.xml"));
    if (!devices.open(QIODevice::WriteOnly))
        return false;
    // Port, baud rate, operator password and section here are what OpenDLLPlus and
    // ItemDepReceiptPlus are expected to receive.
    devices.write("<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n <printer/>\n <iskra>\n  <port>COM2</port>\n"
                  "  <baudrate>19200</baudrate>\n  <operPass>7</operPass>\n  <sectionId>2</sectionId>\n </iskra>\n</devices>\n");
    devices.close();
    // A new driver per call, so settings loaded earlier do not carry over.
    register_.reset(new IskraWinDriver);
    register_->SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    if (!register_->LoadSettings(station->shell.dataPath))
        return false;
    station->shell.iskraDriver = register_.get();
    // Register on and system printing off: the register is the road a sale takes.
    station->shell.settings.UseSystemPrinting = false;
    station->shell.settings.UseIskraDevice = true;
    return true;
}

void TestReceipts::registeredPaymentIsSoldOnTheRegister()
{
    QVERIFY(StartStation());
    QVERIFY(UseRegister());
    // Data with two values: only the first field's line is expected in the item text.
    const int id = Store(15050, 14800, 0, QStringLiteral("9161234567&#x9;Иванов"));
    QVERIFY(id > 0);
    OpenJournal();

    // A registered payment is sold at once, as if the queue had just had it confirmed.
    emit queue->PaymentRegistered(id);
    // The whole call order: open with user, password, port and speed, start a session, open the
    // receipt, add the item on section 2 for 15050, total, tender 15050, close the receipt, close
    // the library.
    QCOMPARE(RegisterCalls(),
             (QStringList{R"(OpenDLLPlus("kassir", "7", "COM2", "19200", 1))", "StartSeans()",
                          R"(StartReceipt(0, 2, "", "", ""))",
                          R"(ItemDepReceiptPlus(2, 1, 15050, 1000, "", "", "Оператор: Связь <Юг> & Ко|Номер телефона: 9161234567"))",
                          "TotalReceipt()", R"(TenderReceipt(0, 15050, ""))", "CloseReceipt()", "CloseDLL()"}));
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    // The driver logs the result of closing the receipt.
    QVERIFY(station->LogText().contains(QStringLiteral("Receipt close result: 0")));

    // With the register off, a registered payment reaches no register.
    resetRegister();
    station->shell.settings.UseIskraDevice = false;
    emit queue->PaymentRegistered(id);
    // The same registration with the register off makes no register call.
    QVERIFY(RegisterCalls().isEmpty());
}

void TestReceipts::fiscalReceiptOnThePrinterIsTheSale()
{
    // The printer driver's fiscal receipt is the payment's sale: recorded,
    // and printed again only when the operator says so; a print whose
    // outcome is not known leaves the sale begun, listed as unfinished.
    QVERIFY(StartStation());
    // Mode 1: the printer's fiscal road.
    QVERIFY(PlantEmulator(QStringLiteral("PrinterEmulator"), 1));
    QObject* emulator = DriverObject(printSystem->GetPrinter());
    emulator->setProperty("calls", QStringList());
    station->shell.settings.UseSystemPrinting = false;
    station->shell.settings.UseIskraDevice = false;
    const int id = Store(10000, 9850, 50, QStringLiteral("9161234567&#x9;Иванов&#x9;120.50"));
    QTextEdit document;
    // Counts print calls since the list was cleared above.
    const auto prints = [&]() { return emulator->property("calls").toStringList().size(); };

    ReceiptPrinting::Print(id, &document);
    // The first print is the sale: one call, recorded as made, no question asked.
    QCOMPARE(prints(), 1);
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
    QVERIFY(station->shell.dialogs.questions.isEmpty());

    // "Нет" to the repeat question.
    station->shell.dialogs.answer = false;
    ReceiptPrinting::Print(id, &document);
    // No second print after "Нет".
    QCOMPARE(prints(), 1);
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QVERIFY2(station->shell.dialogs.questions.first().startsWith(
                 FiscalSale::kRepeatTitle + QStringLiteral(": Фискальная продажа платежа %1 на сумму 100.00 руб. уже проведена").arg(id)),
             qPrintable(station->shell.dialogs.questions.first()));
    // The repeat question is asked with "Нет" as its default.
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});

    // Confirmed, and the printer's answer lost: begun, owed as unfinished.
    station->shell.dialogs.answer = true;
    // The next print reports an outcome the driver cannot know.
    emulator->setProperty("failPrinting", true);
    emulator->setProperty("failOutcome", QStringLiteral("unknown"));
    ReceiptPrinting::Print(id, &document);
    QCOMPARE(prints(), 2);
    // Not known to have printed: the sale stays begun and the payment is owed a fiscal sale.
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Started);
    QCOMPARE(station->core->GetPaymentsOwingFiscalSale().size(), 1);

    // Refused for sure: back to what it was (begun, as the lost answer left it).
    emulator->setProperty("failOutcome", QString());
    ReceiptPrinting::Print(id, &document);
    QCOMPARE(prints(), 3);
    // A refused reprint leaves the state the previous attempt set, still begun.
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Started);
}

void TestReceipts::owedListNamesAReceiptLeftOpen()
{
    // The register refused the tender and keeps the receipt open: the next
    // sale is refused for it, and both its message and the owed list say
    // what to do on the register.
    QVERIFY(StartStation());
    QVERIFY(UseRegister());
    // Loaded for this test: the drivers of earlier tests loaded and unloaded it.
    QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY(library.load());
    // SetResult gives a register call a chosen result; its number arguments are passed as the
    // library takes them.
    const auto setResult = reinterpret_cast<void (*)(const char*, int, int)>(library.resolve("AzimuthTest_SetResult"));
    // Cancel annuls the receipt the register keeps open and returns 1 when it did.
    const auto cancel = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_CancelReceipt"));
    QVERIFY(setResult && cancel);
    const int first = Store(15050, 14800, 0, QStringLiteral("9161234567"));
    const int second = Store(20000, 19800, 0, QStringLiteral("9167654321"));
    // Both payments owe a sale, so the window lists two.
    QVERIFY(station->core->ChangeFiscalSale(first, SaleState::None, SaleState::Owed));
    QVERIFY(station->core->ChangeFiscalSale(second, SaleState::None, SaleState::Owed));

    OwedSalesWindow window;
    // Reload returns the count it listed.
    QCOMPARE(window.Reload(), 2);
    // The left-open note shows only once a sale has been refused for an open receipt.
    QVERIFY(window.Note()->isHidden());
    // The next TenderReceipt fails, leaving the first sale's receipt open on the register.
    setResult("TenderReceipt", 18, 1);
    window.Sell(first);
    // The failed tender is reported with the register's reason.
    QCOMPARE(station->shell.dialogs.notices.last().text, QStringLiteral("Ошибка при печати чека. Недостаточно наличных для операции"));
    window.Sell(second);
    // The second sale is refused because of the receipt the first left open.
    QCOMPARE(station->shell.dialogs.notices.last().text, FiscalSale::kReceiptLeftOpen.arg(second));
    QCOMPARE(window.Count(), 2);
    QVERIFY(!window.Note()->isHidden());
    // The note tells the operator what to do on the register.
    QCOMPARE(window.Note()->text(), OwedSalesWindow::kLeftOpenNote);

    // Annulled on the register: both sold, the note gone.
    QCOMPARE(cancel(), 1);
    window.Sell(first);
    window.Sell(second);
    // Both sales go through and the list empties.
    QCOMPARE(window.Count(), 0);
    QVERIFY(window.Note()->isHidden());
}

void TestReceipts::printerRoadOwedSaleSettledFromTheList_data()
{
    // The fiscal printer's answer was lost: the sale is begun and listed.
    // The operator finds the receipt on the tape or not; `prints` the
    // receipts printed by the settling.
    QTest::addColumn<bool>("onTape");
    // Print calls made while settling.
    QTest::addColumn<int>("prints");
    QTest::newRow("found on the tape: made, nothing printed") << true << 0;
    QTest::newRow("not on the tape: printed once") << false << 1;
}

void TestReceipts::printerRoadOwedSaleSettledFromTheList()
{
    QFETCH(bool, onTape);
    QFETCH(int, prints);
    // Each row starts from a fresh station.
    QVERIFY(StartStation());
    QVERIFY(PlantEmulator(QStringLiteral("PrinterEmulator"), 1));
    QObject* emulator = DriverObject(printSystem->GetPrinter());
    station->shell.printSystem = printSystem.get();
    station->shell.settings.UseSystemPrinting = false;
    station->shell.settings.UseIskraDevice = false;
    const int id = Store(10000, 9850, 50, QStringLiteral("9161234567&#x9;Иванов"));
    // The first print fails with an unknown outcome, leaving the sale begun and listed.
    emulator->setProperty("failPrinting", true);
    emulator->setProperty("failOutcome", QStringLiteral("unknown"));
    ReceiptPrinting::Print(id, nullptr);
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Started);
    emulator->setProperty("failPrinting", false);
    emulator->setProperty("failOutcome", QString());
    // Failure cleared and calls reset so only the settling's prints are counted.
    emulator->setProperty("calls", QStringList());

    OwedSalesWindow window;
    QCOMPARE(window.Reload(), 1);
    // Both settling buttons are enabled for a begun sale.
    QVERIFY(window.OnTapeButton()->isEnabled());
    QVERIFY(window.NotOnTapeButton()->isEnabled());
    // "Нет" (the default) to the settling question changes nothing.
    station->shell.dialogs.answer = false;
    // Settle with "Нет" answered changes nothing.
    window.Settle(onTape);
    QCOMPARE(window.Count(), 1);
    QCOMPARE(station->shell.dialogs.questionDefaultNo.last(), true);
    station->shell.dialogs.answer = true;
    (onTape ? window.OnTapeButton() : window.NotOnTapeButton())->click();
    QCOMPARE(emulator->property("calls").toStringList().size(), prints);
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
    QCOMPARE(window.Count(), 0);
    // No payment is left owing a sale.
    QCOMPARE(station->core->CountPaymentsOwingFiscalSale(), 0);
    if (onTape)
        QVERIFY(station->LogText().contains(
            QStringLiteral("Fiscal sale of payment ID=[%1] found on the control tape by operator kassir").arg(id)));

    // A sale owed on the printer road is sold from the list through the
    // printer, once; in the non-fiscal mode it is refused, pointing at "Чек".
    const int owed = Store(20000, 19850, 50, QStringLiteral("9160000000&#x9;Петров"));
    QVERIFY(station->core->ChangeFiscalSale(owed, SaleState::None, SaleState::Owed));
    // Switched to non-fiscal, the printer cannot make a fiscal sale.
    printSystem->GetConfiguration()->SetPrintMode(PrintingConfigManager::NonFiscal);
    QCOMPARE(window.Reload(), 1);
    window.Sell(owed);
    // The refusal text points the operator at the receipt button.
    QVERIFY2(station->shell.dialogs.Texts().last().contains(QStringLiteral("«Чек»")),
             qPrintable(station->shell.dialogs.Texts().last()));
    QCOMPARE(window.Count(), 1);
    // Back to the fiscal mode (1) the config started with.
    printSystem->GetConfiguration()->SetPrintMode(1);
    const int before = emulator->property("calls").toStringList().size();
    // The sale button sells the selected, only listed, row.
    window.SaleButton()->click();
    // One print for the sale.
    QCOMPARE(emulator->property("calls").toStringList().size(), before + 1);
    QCOMPARE(window.Count(), 0);
    QCOMPARE(station->core->GetPaymentByLocalID(owed).FiscalSale, SaleState::Made);
}

void TestReceipts::refusedPaymentAsksBeforeItsFiscalReceipt_data()
{
    // stateCode and status are the server's answer stored on the payment.
    QTest::addColumn<int>("stateCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("asked");
    // Rows with asked true are the server's refusals and holds; the others print with no question.
    QTest::newRow("refused by its status") << 100 << 200 << true;
    QTest::newRow("refused at the send") << 516 << 0 << true;
    QTest::newRow("agent's parameters not read") << 302 << 0 << true;
    QTest::newRow("given up after the send limit")
        << ProcessingAnswer::kGivenUpCode << ProcessingAnswer::kGivenUpStatus << true;
    QTest::newRow("accepted") << 100 << 100 << false;
    // No refusal the server's table documents.
    QTest::newRow("undocumented 599") << 599 << 0 << false;
    QTest::newRow("510 on its first send") << 510 << 0 << true;
    // A payment held for another is asked about with its own wording.
    QTest::newRow("held for another") << ProcessingAnswer::kHeldCode << ProcessingAnswer::kHeldForAnother << true;
}

void TestReceipts::refusedPaymentAsksBeforeItsFiscalReceipt()
{
    QFETCH(int, stateCode);
    QFETCH(int, status);
    QFETCH(bool, asked);
    QVERIFY(StartStation());
    QVERIFY(PlantEmulator(QStringLiteral("PrinterEmulator"), 1));
    QObject* emulator = DriverObject(printSystem->GetPrinter());
    emulator->setProperty("calls", QStringList());
    station->shell.settings.UseSystemPrinting = false;
    station->shell.settings.UseIskraDevice = false;
    const int id = Store(10000, 9850, 50, QStringLiteral("9161234567&#x9;Иванов"));
    // 77 and 1 are passed through as stored values; only the state code and status decide the
    // question.
    QVERIFY(station->core->UpdatePaymentStatus(id, stateCode, status, 77, QDateTime(), 1));
    const auto prints = [&]() { return emulator->property("calls").toStringList().size(); };

    // "Нет" first, to see that a refused payment is not printed without consent.
    station->shell.dialogs.answer = false;
    ReceiptPrinting::Print(id, nullptr);
    QCOMPARE(station->shell.dialogs.questions.size(), asked ? 1 : 0);
    // Asked: nothing printed. Not asked: printed at once.
    QCOMPARE(prints(), asked ? 0 : 1);
    if (!asked)
        return;
    // A hold reads "не подтвержден сервером"; a refusal reads "отклонен сервером".
    const bool held = ProcessingAnswer::HeldForAnother(stateCode, status);
    QVERIFY(station->shell.dialogs.questions.first().startsWith(
        FiscalSale::kRefusedTitle
        + QStringLiteral(": Платеж %1 на сумму 100.00 руб. %2").arg(id).arg(held ? QStringLiteral("не подтвержден сервером")
                                                                               : QStringLiteral("отклонен сервером"))));
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    // Refusing the question leaves no sale state behind.
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::None);
    station->shell.dialogs.answer = true;
    // "Да": printed once and recorded as made.
    ReceiptPrinting::Print(id, nullptr);
    QCOMPARE(prints(), 1);
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
}

void TestReceipts::owedListAsksBeforeSellingARefusedPayment_data()
{
    // The road the list sells on, and how it comes to the sale: "Провести
    // продажу", or "Нет на ленте" for a sale left begun.
    QTest::addColumn<bool>("onRegister");
    QTest::addColumn<bool>("settle");
    QTest::newRow("register, sale") << true << false;
    QTest::newRow("register, not on the tape") << true << true;
    QTest::newRow("fiscal printer, sale") << false << false;
    QTest::newRow("fiscal printer, not on the tape") << false << true;
}

void TestReceipts::owedListAsksBeforeSellingARefusedPayment()
{
    QFETCH(bool, onRegister);
    QFETCH(bool, settle);
    QVERIFY(StartStation());
    // Null on the register road, where the library's count is read instead.
    QObject* emulator = nullptr;
    if (onRegister) {
        QVERIFY(UseRegister());
    } else {
        QVERIFY(PlantEmulator(QStringLiteral("PrinterEmulator"), 1));
        emulator = DriverObject(printSystem->GetPrinter());
        emulator->setProperty("calls", QStringList());
        station->shell.settings.UseSystemPrinting = false;
        station->shell.settings.UseIskraDevice = false;
    }
    // Sales made: receipts the register closed, or fiscal print calls on the printer road.
    const auto sold = [&]() {
        return onRegister ? Azimuth<int (*)()>("AzimuthTest_ClosedReceipts")()
                          : int(emulator->property("calls").toStringList().size());
    };
    const int refused = Store(10000, 9850, 50, QStringLiteral("9161234567"));
    const int accepted = Store(20000, 19850, 50, QStringLiteral("9167654321"));
    // The first payment is refused by its status; the second stays accepted.
    QVERIFY(station->core->UpdatePaymentStatus(refused, 100, 200, 77, QDateTime(), 1));
    // Both owe a sale, left begun for the tape's buttons or owed for the sale button.
    for (int id : {refused, accepted})
        QVERIFY(station->core->ChangeFiscalSale(id, SaleState::None, settle ? SaleState::Started : SaleState::Owed));

    OwedSalesWindow window;
    QCOMPARE(window.Reload(), 2);
    // The list says which payment the server refused.
    const auto row = [&](int id) {
        for (int i = 0; i < window.View()->topLevelItemCount(); ++i) {
            if (window.View()->topLevelItem(i)->text(0) == QString::number(id))
                return window.View()->topLevelItem(i);
        }
        return static_cast<QTreeWidgetItem*>(nullptr);
    };
    // The refused payment's row is marked; the accepted one's column is empty.
    QCOMPARE(row(refused)->text(OwedSalesWindow::PaymentColumn), OwedSalesWindow::kRefusedText);
    QCOMPARE(row(accepted)->text(OwedSalesWindow::PaymentColumn), QString());

    // "Нет", the default, to the refused payment's question (the tape's
    // question answered "Да"): not sold, still owed.
    TitleAnswers dialogs;
    dialogs.no = FiscalSale::kRefusedTitle;
    station->shell.dialogsService = &dialogs;
    const auto sell = [&](int id) {
        // Settling as "not on the tape" asks its own question before the refusal one.
        if (settle)
            window.Settle(false, id);
        else
            window.Sell(id);
    };
    sell(refused);
    // The refusal question is asked once with its full wording.
    QCOMPARE(dialogs.questions.filter(FiscalSale::kRefusedTitle + QStringLiteral(": Платеж %1 на сумму 100.00 руб. отклонен "
                                                                                 "сервером").arg(refused)).size(), 1);
    // Settling asks two questions, selling one.
    QCOMPARE(dialogs.questions.size(), settle ? 2 : 1);
    // Every question has "Нет" as its default.
    QVERIFY(!dialogs.questionDefaultNo.contains(false));
    QCOMPARE(sold(), 0);
    // Refused: nothing sold and the payment left owed, even from a begun sale.
    QCOMPARE(station->core->GetPaymentByLocalID(refused).FiscalSale, SaleState::Owed);
    QCOMPARE(window.Count(), 2);

    // "Да": sold once; the accepted payment is sold with no such question.
    dialogs.no.clear();
    dialogs.questions.clear();
    if (settle) {
        // Back to begun so the tape's button applies again; Reload shows the new state.
        QVERIFY(station->core->ChangeFiscalSale(refused, SaleState::Owed, SaleState::Started));
        window.Reload();
    }
    sell(refused);
    QCOMPARE(sold(), 1);
    // "Да" to the refusal question: sold once and made.
    QCOMPARE(station->core->GetPaymentByLocalID(refused).FiscalSale, SaleState::Made);
    dialogs.questions.clear();
    sell(accepted);
    QCOMPARE(dialogs.questions.filter(FiscalSale::kRefusedTitle).size(), 0);
    // The accepted payment is sold with no refusal question.
    QCOMPARE(sold(), 2);
    QCOMPARE(window.Count(), 0);
    // Restores the shell's own dialogs before the local TitleAnswers goes away.
    station->shell.dialogsService = &station->shell.dialogs;
}

// The list marks, and asks before selling, exactly the payments the
// processing road's one judge calls refused.
void TestReceipts::owedListMarksTheServersRefusals_data()
{
    QTest::addColumn<int>("stateCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("refused");
    // The marks must match what the processing road's judge returns for each pair.
    QTest::newRow("302, agent's parameters not read") << 302 << 0 << true;
    QTest::newRow("517, given up after the send limit")
        << ProcessingAnswer::kGivenUpCode << ProcessingAnswer::kGivenUpStatus << true;
    QTest::newRow("511, no such provider") << 511 << 0 << true;
    QTest::newRow("provider refused it (status 200)") << 100 << 200 << true;
    QTest::newRow("undocumented 515") << 515 << 0 << false;
    QTest::newRow("undocumented 599") << 599 << 0 << false;
    QTest::newRow("510, refused on its first send") << 510 << 0 << true;
    QTest::newRow("held for another") << ProcessingAnswer::kHeldCode << ProcessingAnswer::kHeldForAnother << true;
    QTest::newRow("accepted, made") << 100 << 100 << false;
}

void TestReceipts::owedListMarksTheServersRefusals()
{
    QFETCH(int, stateCode);
    QFETCH(int, status);
    QFETCH(bool, refused);
    QVERIFY(StartStation());
    QVERIFY(UseRegister());
    const int id = Store(10000, 9850, 50, QStringLiteral("9161234567"));
    // Status set before owing the sale, so Reload reads it.
    QVERIFY(station->core->UpdatePaymentStatus(id, stateCode, status, 77, QDateTime(), 1));
    QVERIFY(station->core->ChangeFiscalSale(id, SaleState::None, SaleState::Owed));

    OwedSalesWindow window;
    QCOMPARE(window.Reload(), 1);
    // A held payment gets the hold text, a refused one the refusal text, any other an empty
    // column.
    QCOMPARE(window.View()->topLevelItem(0)->text(OwedSalesWindow::PaymentColumn),
             ProcessingAnswer::HeldForAnother(stateCode, status) ? OwedSalesWindow::kHeldText
             : refused                                           ? OwedSalesWindow::kRefusedText
                                                                 : QString());

    // "Нет" to the refused payment's question: a refused payment is not sold;
    // any other is sold with no question.
    TitleAnswers dialogs;
    dialogs.no = FiscalSale::kRefusedTitle;
    station->shell.dialogsService = &dialogs;
    // With "Нет" to the refusal title, only a payment not judged refused reaches the register.
    window.Sell(id);
    QCOMPARE(dialogs.questions.filter(FiscalSale::kRefusedTitle).size(), refused ? 1 : 0);
    // The register's closed receipts count the sales made.
    QCOMPARE(Azimuth<int (*)()>("AzimuthTest_ClosedReceipts")(), refused ? 0 : 1);
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, refused ? SaleState::Owed : SaleState::Made);
    station->shell.dialogsService = &station->shell.dialogs;
}

void TestReceipts::owedListChangesByItsRows()
{
    // The list on screen with many sales owed: a payment changes it by its
    // own row (added when its sale is owed, left out when made), never by
    // reading the whole list again.
    QVERIFY(StartStation());
    QVERIFY(UseRegister());
    // Many rows, so a change made by reading the list again would show in the reset count.
    const int owed = 300;
    QList<int> ids;
    for (int i = 0; i < owed; ++i) {
        // Amounts differ by one and data has seven-digit zero-padded numbers, so each row is
        // distinct.
        ids.append(Store(10000 + i, 9850, 50, QStringLiteral("916%1").arg(i, 7, 10, QLatin1Char('0'))));
        QVERIFY(station->core->ChangeFiscalSale(ids.last(), SaleState::None, SaleState::Owed));
    }
    OpenJournal();
    // Opens the owed list because sales are owed.
    journal->ShowOwedSalesIfAny();
    OwedSalesWindow* window = journal->OwedSales();
    QVERIFY(window->isVisible());
    QCOMPARE(window->View()->topLevelItemCount(), owed);
    // Kept to check that the same item object is still first, which a rebuild would replace.
    QTreeWidgetItem* first = window->View()->topLevelItem(0);
    // A rebuild would reset the model; no reset may happen until the abandon below.
    QSignalSpy resets(window->View()->model(), &QAbstractItemModel::modelReset);
    QSignalSpy counts(window, &OwedSalesWindow::CountChanged);
    // Stores a payment already owing a sale and announces its registration, as the queue would.
    const auto registered = [&](double accepted) {
        Payment payment(0, 0, kProvider, QString(), accepted, accepted - 150, QStringLiteral("9160000001"), 100, 100,
                        QDateTime(kToday, QTime(11, 0)), QDateTime(kToday, QTime(11, 0)), false);
        payment.FiscalSale = SaleState::Owed;
        const int id = station->core->AddPayment(payment);
        emit queue->PaymentRegistered(id);
        return id;
    };
    // Sold at once: the list keeps its rows.
    const int sold = registered(5000);
    // Sold at once on registration: the list gains no row.
    QCOMPARE(station->core->GetPaymentByLocalID(sold).FiscalSale, SaleState::Made);
    QCOMPARE(window->View()->topLevelItemCount(), owed);
    // The register refuses: the payment's row joins the list, in id order.
    Azimuth<void (*)(const char*, int, int)>("AzimuthTest_SetResult")("StartSeans", 21, 1);
    const int unsold = registered(6000);
    QCOMPARE(window->View()->topLevelItemCount(), owed + 1);
    // The new payment has the highest id, so it is appended at the end.
    QCOMPARE(window->View()->topLevelItem(owed)->text(0), QString::number(unsold));
    QCOMPARE(window->Count(), owed + 1);
    // The journal's button shows the owed count.
    QCOMPARE(journal->OwedSalesButton()->text(), QStringLiteral("Продажи: %1").arg(owed + 1));
    // Sold from the list: its row leaves.
    window->Sell(ids.at(5));
    QCOMPARE(window->View()->topLevelItemCount(), owed);
    QCOMPARE(window->Count(), owed);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(window->View()->topLevelItem(0), first);
    // Three CountChanged emissions over the three changes above.
    QCOMPARE(counts.size(), 3);

    // What it shows is what a whole read shows.
    const auto rows = [&]() {
        QStringList texts;
        for (int i = 0; i < window->View()->topLevelItemCount(); ++i) {
            QStringList cells;
            for (int column = 0; column < OwedSalesWindow::ColumnCount; ++column)
                cells << window->View()->topLevelItem(i)->text(column);
            texts << cells.join('|');
        }
        return texts;
    };
    const QStringList shown = rows();
    window->Reload();
    // The rows kept up by the changes equal those a whole Reload shows.
    QCOMPARE(rows(), shown);

    // An abandon reads the list whole.
    QVERIFY(station->core->UpdatePaymentStatus(ids.at(0), 100, 0, 901, QDateTime(), 1));
    QVERIFY(station->core->AbandonPayment(901));
    resets.clear();
    window->Refresh();
    // After an abandon the window reloads whole: one model reset, one fewer owed.
    QCOMPARE(resets.size(), 1);
    QCOMPARE(window->Count(), owed - 1);
}

void TestReceipts::owedListNamesWhoBeganASale()
{
    // A sale begun by another program: the list names the workstation, the
    // process and when, and says why the sale is not this program's. One
    // whose program can never be told ended (an earlier version's record
    // "host/pid", whose id any process may run now; or a host name this
    // machine no longer bears) is settled from the control tape by an
    // operator who answers for it ("Нет" the default), never sold by itself.
    // One of another machine is settled only there, whatever is answered.
    QVERIFY(StartStation());
    QVERIFY(UseRegister());
    const int id = Store(10000, 9850, 50, QStringLiteral("9161234567"));
    // Writes the sale state, its date and its owner directly, as a record left by another program.
    const auto begunBy = [&](const QString& owner) {
        return station->core->ExecuteUpdateScript(
            QStringLiteral("UPDATE [Payments] SET [FiscalSale]=2, [FiscalSaleDate]='2026-12-14T09:30:00', "
                           "[FiscalSaleOwner]='%1' WHERE [ID]=%2;")
                .arg(owner)
                .arg(id));
    };
    // A "host/pid" owner: its process can never be told to have ended.
    QVERIFY(begunBy(QStringLiteral("KASSA-2/4321")));
    OwedSalesWindow window;
    QCOMPARE(window.Reload(), 1);
    QTreeWidgetItem* row = window.View()->topLevelItem(0);
    // The row shows the sale begun with an unknown outcome, and who began it and when.
    QCOMPARE(row->text(OwedSalesWindow::SaleColumn), QStringLiteral("Начата, исход неизвестен"));
    QCOMPARE(row->text(OwedSalesWindow::BegunColumn), QStringLiteral("14.12.2026 09:30, KASSA-2, процесс 4321"));
    const QString untold =
        FiscalSale::kOwnerCannotBeTold.arg(id).arg(QStringLiteral("14.12.2026 09:30"), QStringLiteral("KASSA-2")).arg(4321);
    // Such a sale cannot be sold from the list, only settled from the tape.
    QVERIFY(!window.SaleButton()->isEnabled());
    QVERIFY(window.OnTapeButton()->isEnabled());
    QVERIFY(window.NotOnTapeButton()->isEnabled());
    QCOMPARE(window.BegunNote()->text(), untold);
    QVERIFY(window.BegunNote()->isVisibleTo(&window));
    // Asked to sell anyway: refused, saying why (not that it "still runs").
    station->shell.dialogs.answer = true;
    // Asking to sell anyway is refused with the same text as the note, with no question and no
    // register call.
    window.Sell(id);
    QCOMPARE(station->shell.dialogs.Texts().last(), untold);
    QVERIFY(RegisterCalls().isEmpty());
    QVERIFY(station->shell.dialogs.questions.isEmpty());
    // Settled from the tape: the question names the program, "Нет" the
    // default; its "Нет" leaves the sale as it was.
    Payment payment = station->core->GetPaymentByLocalID(id);
    station->shell.dialogs.answer = false;
    window.OnTapeButton()->click();
    QCOMPARE(station->shell.dialogs.questions,
             QStringList{FiscalSale::kOwnerCannotBeToldTitle + QStringLiteral(": ") + FiscalSale::OwnerQuestion(payment, true)});
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    // "Нет" leaves the sale begun.
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Started);
    station->shell.dialogs.answer = true;
    window.OnTapeButton()->click();
    // "Да" marks it made without touching the register.
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
    QVERIFY(RegisterCalls().isEmpty());
    QCOMPARE(window.Count(), 0);

    // Begun under a host name this machine no longer bears, in another boot,
    // by a version that named no machine: the same road, "Нет на ленте"
    // selling it now.
    WorkOwner renamed = WorkOwner::ThisProcess();
    renamed.workstation = QStringLiteral("KASSA-OLD");
    // A boot id of all zeros with no machine named.
    renamed.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
    renamed.machine.clear();
    QVERIFY(begunBy(renamed.Stored()));
    QCOMPARE(window.Reload(), 1);
    QVERIFY(window.NotOnTapeButton()->isEnabled());
    station->shell.dialogs.questions.clear();
    payment = station->core->GetPaymentByLocalID(id);
    // Settled as not on the tape, it is sold on the register after the owner question.
    window.NotOnTapeButton()->click();
    QCOMPARE(station->shell.dialogs.questions.first(),
             FiscalSale::kOwnerCannotBeToldTitle + QStringLiteral(": ") + FiscalSale::OwnerQuestion(payment, false));
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
    QVERIFY(!RegisterCalls().isEmpty());

    // Another machine's (kiosks made from one image share a host name): its
    // own, whatever this operator answers, and holding the data folder
    // changes nothing.
    WorkOwner clone = WorkOwner::ThisProcess();
    // A machine id unlike this machine's: its sale is settled only on that machine.
    clone.machine = QStringLiteral("0123456789abcdef0123456789abcdef");
    clone.process = 4321;
    QVERIFY(begunBy(clone.Stored()));
    DataFolderLock lock(station->shell.dataPath);
    // Taking the data folder's lock does not change that.
    QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
    QCOMPARE(window.Reload(), 1);
    QVERIFY(!window.SaleButton()->isEnabled());
    // Every sale button is disabled for another machine's sale.
    QVERIFY(!window.OnTapeButton()->isEnabled());
    QVERIFY(!window.NotOnTapeButton()->isEnabled());
    QCOMPARE(window.BegunNote()->text(), FiscalSale::kBegunOnAnotherMachine.arg(id)
                                             .arg(QStringLiteral("14.12.2026 09:30"), clone.WorkstationText())
                                             .arg(4321));
    QVERIFY(window.View()->topLevelItem(0)->text(OwedSalesWindow::BegunColumn).contains(QStringLiteral("другой компьютер")));
    const int calls = int(RegisterCalls().size());
    // Settling from the tape is refused even when called directly.
    QVERIFY(!FiscalSale(FiscalSale::ShellContext()).SettleFromTape(id, true, true));
    window.Sell(id);
    // Selling makes no register call, and the sale stays begun.
    QCOMPARE(int(RegisterCalls().size()), calls);
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Started);

    // Begun by a program of this machine that has ended: settled here.
    QProcess ended;
    // A short process that has ended gives a pid of this machine whose owner is surely gone.
    ended.start(QStringLiteral("true"), QStringList());
    QVERIFY(ended.waitForStarted());
    const qint64 pid = ended.processId();
    QVERIFY(ended.waitForFinished());
    // Owner with this workstation, boot and machine and the ended pid.
    const WorkOwner owner{WorkOwner::ThisWorkstation(), pid, 1, WorkOwner::ThisProcess().boot, QString(),
                          WorkOwner::ThisMachine()};
    // The owner is known to have ended, so the sale is this program's to settle.
    QCOMPARE(WorkOwner::Of(owner), WorkOwner::State::Ended);
    QVERIFY(begunBy(owner.Stored()));
    window.Reload();
    QVERIFY(window.OnTapeButton()->isEnabled());
    // No owner note for an ended owner.
    QVERIFY(!window.BegunNote()->isVisibleTo(&window));
    station->shell.dialogs.answer = true;
    window.OnTapeButton()->click();
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
    // Settling makes this process the sale's owner.
    QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSaleOwner, WorkOwner::ThisProcess());
    QCOMPARE(window.Count(), 0);
}

void TestReceipts::owedListNamesAReceiptLeftOpenAfterARestart_data()
{
    QTest::addColumn<bool>("leftOpen");
    QTest::newRow("a receipt left open") << true;
    QTest::newRow("no receipt open") << false;
}

void TestReceipts::owedListNamesAReceiptLeftOpenAfterARestart()
{
    // A program stopped in the middle of a sale (here: another program's
    // calls leave the receipt open). At the next start the list asks the
    // register and says it holds a receipt left open, before any sale is
    // refused for it.
    QFETCH(bool, leftOpen);
    QVERIFY(StartStation());
    QVERIFY(UseRegister());
    // The register keeps its memory across the restart.
    Azimuth<void (*)(const char*)>("AzimuthTest_SetStateFile")(qPrintable(dir->filePath(QStringLiteral("register.state"))));
    const int first = Store(10000, 9850, 50, QStringLiteral("9161234567"));
    QVERIFY(station->core->ChangeFiscalSale(first, SaleState::None, SaleState::Owed));
    OpenJournal();
    // Sold at registration; the register's closed receipts now count one.
    emit queue->PaymentRegistered(first);  // sold: this process saw no receipt left open
    QCOMPARE(station->core->GetPaymentByLocalID(first).FiscalSale, SaleState::Made);
    const int owed = Store(20000, 19850, 50, QStringLiteral("9167654321"));
    QVERIFY(station->core->ChangeFiscalSale(owed, SaleState::None, SaleState::Owed));
    if (leftOpen) {
        // Calls made as another program would: log in, start a session, open a receipt, close the
        // library, leaving the receipt open.
        QCOMPARE(Azimuth<int (*)(const char*, const char*, const char*, const char*, int)>("OpenDLLPlus")("x", "7", "COM2", "19200", 1), 0);
        QCOMPARE(Azimuth<int (*)()>("StartSeans")(), 0);
        QCOMPARE(Azimuth<int (*)(int, int, const char*, const char*, const char*)>("StartReceipt")(0, 2, "", "", ""), 0);
        QCOMPARE(Azimuth<int (*)()>("CloseDLL")(), 0);
    }
    // The register restarts, reading back its state file.
    Azimuth<void (*)()>("AzimuthTest_Restart")();
    // Calls before this point are left out of the comparison.
    const int calls = RegisterCalls().size();
    // Showing the owed list checks the register's status first.
    journal->ShowOwedSalesIfAny();
    OwedSalesWindow* window = journal->OwedSales();
    QVERIFY(window->isVisible());
    // The note shows only when the register reports an open receipt.
    QCOMPARE(window->Note()->isVisible(), leftOpen);
    // Only the status check reaches the register: no sale is tried.
    QCOMPARE(RegisterCalls().mid(calls), (QStringList{R"(OpenDLLPlus("kassir", "7", "COM2", "19200", 1))", "StartSeans()",
                                                      "GetStatusPlus()", "CloseDLL()"}));
    // Still only the first sale closed: the owed one was not attempted.
    QCOMPARE(Azimuth<int (*)()>("AzimuthTest_ClosedReceipts")(), 1);
    // The owed payment stays owed.
    QCOMPARE(station->core->GetPaymentByLocalID(owed).FiscalSale, SaleState::Owed);
}

QTEST_MAIN(TestReceipts)
#include "tst_receipts.moc"
