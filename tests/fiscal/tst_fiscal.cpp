/*
 * Drives the fiscal-register driver and the fiscal sale flow against a register library that the
 * driver loads and that Register also opens. Register reaches the library's test-control exports
 * to script answers, read the call log and tape, and reset or restart the register. Each test
 * writes a devices config into a fresh temporary directory and builds a configured IskraWinDriver
 * from it through Driver(). It then runs a FiscalSale whose context hooks read and record the
 * single test payment and collect log lines, notices, recorded state moves and operator questions
 * into the fixture's lists. init() resets the register and those lists before every test, so call
 * counts and logs show only that test's work. Later groups check settings reading and writing, and
 * how a recorded sale owner is judged live, ended or unknown.
 */
#include <climits>

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QThread>
#include <QTest>

#include "common/boundedxml.h"
#include "fakeshell.h"
#include "fiscalsale.h"
#include "iskrawindriver.h"
#include "processinganswer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The stand-in register's test controls, from the same library the driver loads.
struct Register
{
    // Loads the library at path and resolves each test-control export. A failed load or a missing
    // export leaves its pointer null; the constructor does not report it, and Ready() does.
    explicit Register(const QString& path) : library(path)
    {
        library.load();
        reset = reinterpret_cast<void (*)()>(library.resolve("AzimuthTest_Reset"));
        setResult = reinterpret_cast<void (*)(const char*, int, int)>(library.resolve("AzimuthTest_SetResult"));
        setCapacity = reinterpret_cast<void (*)(int)>(library.resolve("AzimuthTest_SetJournalCapacity"));
        callLog = reinterpret_cast<int (*)(char*, int)>(library.resolve("AzimuthTest_CallLog"));
        closed = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_ClosedReceipts"));
        setLost = reinterpret_cast<void (*)(const char*, int, int)>(library.resolve("AzimuthTest_SetLostAnswer"));
        setStateFile = reinterpret_cast<void (*)(const char*)>(library.resolve("AzimuthTest_SetStateFile"));
        restart = reinterpret_cast<void (*)()>(library.resolve("AzimuthTest_Restart"));
        cancel = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_CancelReceipt"));
        receiptOpen = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_ReceiptOpen"));
        tape = reinterpret_cast<int (*)(char*, int)>(library.resolve("AzimuthTest_Tape"));
    }
    // True only when all eleven exports resolved. initTestCase and libraryWithoutFreeDoc check it
    // before any pointer is called.
    bool Ready() const
    {
        return reset && setResult && setCapacity && callLog && closed && setLost && setStateFile && restart && cancel
               && receiptOpen && tape;
    }
    QStringList Tape() const
    {
        // A first call with no buffer gives the size, and one more byte is added for a terminating
        // zero before the buffer is filled. Printed receipts come back one per line, and blank
        // lines are dropped.
        QByteArray buffer(tape(nullptr, 0) + 1, '\0');
        tape(buffer.data(), int(buffer.size()));
        return QString::fromUtf8(buffer.constData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList Calls() const
    {
        // Same two-call read as Tape(). Each register call is logged as one line, its name
        // followed by its arguments in parentheses, such as CloseDLL().
        QByteArray buffer(callLog(nullptr, 0) + 1, '\0');
        callLog(buffer.data(), int(buffer.size()));
        return QString::fromUtf8(buffer.constData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int Count(const QString& function) const
    {
        // Matches the name followed by an opening parenthesis, so counting CloseReceipt does not
        // also count CloseReceiptNF.
        int count = 0;
        for (const QString& call : Calls())
            count += call.startsWith(function + QLatin1Char('('));
        return count;
    }

    // The opened library the pointers below were resolved from.
    QLibrary library;
    // Each pointer starts null and is set by the constructor only if its export is found.
    void (*reset)() = nullptr;
    void (*setResult)(const char*, int, int) = nullptr;
    void (*setCapacity)(int) = nullptr;
    int (*callLog)(char*, int) = nullptr;
    int (*closed)() = nullptr;
    void (*setLost)(const char*, int, int) = nullptr;
    void (*setStateFile)(const char*) = nullptr;
    void (*restart)() = nullptr;
    int (*cancel)() = nullptr;
    int (*receiptOpen)() = nullptr;
    int (*tape)(char*, int) = nullptr;
};

// The register section written to the devices file. %SECTION% is replaced by Driver() and by the
// data rows, and settingsRoundTrip drops the whole sectionId line instead. Its values reappear in
// the expected OpenDLLPlus and StartReceipt arguments: port COM3, baud 9600, password 0042, room,
// place 7 and account.
const QByteArray kIskraSection = "    <iskra>\n        <port>COM3</port>\n        <baudrate>9600</baudrate>\n"
                                 "        <oper>Кассир</oper>\n        <operPass>0042</operPass>\n"
                                 "        <roomId>Зал 1</roomId>\n        <placeId>7</placeId>\n"
                                 "        <accountId>Счет 9</accountId>\n        <sectionId>%SECTION%</sectionId>\n"
                                 "    </iskra>\n";

// Wraps a register section, possibly empty, in a devices document with a printer section ahead of
// it, so tests can check that other sections survive a save.
QByteArray DevicesFile(const QByteArray& iskra)
{
    return "<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n    <printer>\n        <driver>PrinterEmulator</driver>\n"
           "    </printer>\n"
           + iskra + "</devices>\n";
}

// The one payment readPayment can return, and every sale below runs with ID 17. PaymentData holds
// fields separated by &#x9;, and the first non-empty one becomes the phone number 9161234567 on
// the sale line. The accepted amount 15050.7 is sent to the register as 15050.
Payment SamplePayment()
{
    Payment payment;
    payment.ID = 17;
    payment.ProviderName = QStringLiteral("МегаФон Москва");
    payment.AcceptedAmount = 15050.7;
    payment.PaymentData = QStringLiteral("9161234567&#x9;Иванов");
    return payment;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each of its data rows.
class TestFiscal : public QObject
{
    Q_OBJECT

private:
    // Created anew in init(), so each test's devices file starts absent.
    QTemporaryDir* dir = nullptr;
    // Created once in initTestCase and reset before each test. Its call log records the calls the
    // drivers make through the same library.
    Register* reg = nullptr;
    // Driver log lines and sale log lines together, each as level, a space and the text, in
    // arrival order.
    QStringList log;
    QList<LogEntryContainer> notices;
    // The payment as the sale store holds it. readPayment returns it, and the record hooks change
    // its FiscalSale and date in place.
    Payment payment;
    QStringList records;    // "id from>to" per record asked for
    QStringList questions;  // "title|text" per question

    QString Devices() const { return dir->filePath(QStringLiteral("devices.config.xml")); }

    // Truncates the file and writes all of content. Returns false if the file cannot be opened or
    // fewer bytes are written.
    bool WriteDevices(const QByteArray& content)
    {
        QFile file(Devices());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }
    // Returns an empty array when the file is absent. This lets the no-file row of
    // unreadableSettingsChangeNothing compare equal to its empty content.
    QByteArray ReadDevices() const
    {
        QFile file(Devices());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A configured driver over the stand-in library, section as given.
    IskraWinDriver* Driver(const QString& section, QObject* parent)
    {
        // Builds the config first, then the driver, and returns null if the file cannot be written
        // or LoadSettings refuses it. The driver is owned by parent, so a test's local QObject
        // deletes it, and its destructor runs, at the end of the test.
        QByteArray iskra = kIskraSection;
        iskra.replace("%SECTION%", section.toUtf8());
        if (!WriteDevices(DevicesFile(iskra)))
            return nullptr;
        auto* driver = new IskraWinDriver(parent);
        driver->SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
        // Driver log lines go into the same list as the sale's, so a test can assert the whole
        // ordered sequence.
        connect(driver, &IskraWinDriver::LoggingNeeded, this,
                [this](LogEntryContainer entry) { log.append(QString::number(entry.level) + ' ' + entry.text); });
        return driver->LoadSettings(dir->path()) ? driver : nullptr;
    }

    // use=false gives a context with useIskraDevice off. saleOffDoesNothing checks that such a
    // sale leaves the register and every list untouched.
    FiscalSale Sale(IskraWinDriver* driver, bool use = true) { return FiscalSale(SaleContext(driver, use)); }
    FiscalSale::Context SaleContext(IskraWinDriver* driver, bool use = true)
    {
        FiscalSale::Context context;
        context.useIskraDevice = use;
        context.driver = driver;
        context.userName = QStringLiteral("Петров");
        // Any other id yields a default Payment, which the sale reports as not found;
        // saleOfAMissingPaymentOpensNoReceipt uses id 99.
        context.readPayment = [this](int id) { return id == payment.ID ? payment : Payment(); };
        context.log = [this](const LogEntryContainer& entry) {
            log.append(QString::number(entry.level) + ' ' + entry.text);
        };
        // Notices are kept whole, with their level, for NoticeTexts() to render.
        context.notify = [this](const LogEntryContainer& entry) { notices.append(entry); };
        return context;
    }

    // The same with the sale recorded on `payment` (a compare-and-set, as the
    // store does) and the operator's answer to a question (none: no question
    // service).
    FiscalSale RecordingSale(IskraWinDriver* driver, int answer) { return FiscalSale(RecordingContext(driver, answer)); }
    FiscalSale::Context RecordingContext(IskraWinDriver* driver, int answer)
    {
        FiscalSale::Context context = SaleContext(driver);
        // Compare-and-set: the move succeeds only for payment 17 while it is in state from, and a
        // success also stamps a fixed date. Every attempt, failed or not, is appended to records
        // as id from>to, e.g. 17 1>2 for owed to started.
        context.record = [this](int id, SaleState from, SaleState to) {
            records.append(QStringLiteral("%1 %2>%3").arg(id).arg(int(from)).arg(int(to)));
            if (id != payment.ID || payment.FiscalSale != from)
                return false;
            payment.FiscalSale = to;
            payment.FiscalSaleDate = QDateTime(QDate(2026, 12, 15), QTime(10, 30));
            return true;
        };
        // Same check, but the date passed in is stored as given. The rows for a repeated made sale
        // expect this form, and the first sale's date stays on the payment.
        context.recordDated = [this](int id, SaleState from, SaleState to, const QDateTime& date) {
            records.append(QStringLiteral("%1 %2>%3 dated").arg(id).arg(int(from)).arg(int(to)));
            if (id != payment.ID || payment.FiscalSale != from)
                return false;
            payment.FiscalSale = to;
            payment.FiscalSaleDate = date;
            return true;
        };
        // A negative answer leaves ask unset, which means there is no one to ask. Otherwise ask
        // records each question as title|text and returns true only for answer 1.
        if (answer >= 0) {
            context.ask = [this, answer](const QString& title, const QString& text) {
                questions.append(title + QLatin1Char('|') + text);
                return answer == 1;
            };
        }
        return context;
    }

    // Renders notices like log lines, level then text, e.g. "2 Ошибка при печати чека. ...".
    QStringList NoticeTexts() const
    {
        QStringList texts;
        for (const LogEntryContainer& entry : notices)
            texts.append(QString::number(entry.level) + ' ' + entry.text);
        return texts;
    }

private slots:
    // If any export is missing, the whole test case stops here, before any test calls a null
    // pointer.
    void initTestCase()
    {
        reg = new Register(QStringLiteral(AZIMUTH_LIBRARY));
        QVERIFY(reg->Ready());
    }
    void cleanupTestCase() { delete reg; }
    // Clears the register's state and every collected list, and restores the sample payment. No
    // test then sees another test's calls, records or payment state.
    void init()
    {
        dir = new QTemporaryDir;
        QVERIFY(dir->isValid());
        reg->reset();
        log.clear();
        notices.clear();
        records.clear();
        questions.clear();
        payment = SamplePayment();
    }
    // Deleting the directory removes the devices file and any register state file written in it.
    void cleanup()
    {
        delete dir;
        dir = nullptr;
    }

    void errorTexts_data()
    {
        // The table names codes 0 to 41. Any other code, 42 among them, gets the unknown text with
        // the code as it came.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Ошибок нет";
        QTest::newRow("1") << 1 << "Неверный формат сообщения";
        QTest::newRow("13") << 13 << "При данном состоянии документа эта команда недопустима";
        QTest::newRow("18") << 18 << "Недостаточно наличных для операции";
        QTest::newRow("21") << 21 << "Необходимо выполнить закрытие смены (Z-отчет)";
        QTest::newRow("37") << 37 << "Необходима команда открытия смены";
        QTest::newRow("38") << 38 << "Необходима команда печати электронного журнала";
        QTest::newRow("41") << 41 << "Смена уже открыта";
        QTest::newRow("42") << 42 << "Неизвестная ошибка. Код: 42";
        // A code past the table is named as it came, never as its low byte.
        QTest::newRow("256, not 0") << 256 << "Неизвестная ошибка. Код: 256";
        QTest::newRow("289, not 33") << 289 << "Неизвестная ошибка. Код: 289";
        QTest::newRow("294, not 38") << 294 << "Неизвестная ошибка. Код: 294";
        QTest::newRow("-1") << -1 << "Неизвестная ошибка. Код: -1";
        QTest::newRow("-2") << -2 << "Неизвестная ошибка. Код: -2";
    }
    void errorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(IskraWinDriver::ErrorText(code), text);
    }

    // Checks Classify and RefusedForState against the sets below for every code in a wide range
    // and at the int extremes.
    void answersClassified()
    {
        // Only the codes the register's documentation defines as "refused,
        // nothing done" are refusals; everything else is unknown.
        const QSet<int> refusals{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                 18, 19, 20, 21, 26, 27, 28, 29, 31, 32, 35, 36, 37, 38, 39, 41};
        // Refusals that say the register's present state forbids the step. RefusedForState must be
        // true for these and false for every other code, other refusals included.
        const QSet<int> forState{7, 8, 13, 20, 21, 26, 35, 37, 38};
        // Zero alone is Done.
        QCOMPARE(IskraWinDriver::Classify(0), IskraWinDriver::Answer::Done);
        // Every code from -1000 to 1000 except 0 is checked against the set. A refusal added to or
        // dropped from Classify fails here, with the code in the message.
        for (int code = -1000; code <= 1000; ++code) {
            if (code == 0)
                continue;
            const IskraWinDriver::Answer expected =
                refusals.contains(code) ? IskraWinDriver::Answer::Refused : IskraWinDriver::Answer::Unknown;
            QVERIFY2(IskraWinDriver::Classify(code) == expected, qPrintable(QString::number(code)));
            QCOMPARE(IskraWinDriver::RefusedForState(code), forState.contains(code));
        }
        // Codes past the table whose low bits match a refusal must stay Unknown: 269 is 256 plus
        // 13 and 65554 is 65536 plus 18. So must the int extremes.
        for (int code : {INT_MIN, INT_MAX, 256 + 13, 65536 + 18})
            QVERIFY(IskraWinDriver::Classify(code) == IskraWinDriver::Answer::Unknown);
    }

    // --- settings ---

    void loadSettingsAddsAMissingSection()
    {
        // With no register section in the file, loading still succeeds. The section is appended
        // after the printer with every element empty, and the driver counts as configured with
        // empty values.
        QVERIFY(WriteDevices(DevicesFile(QByteArray())));
        IskraWinDriver driver;
        QVERIFY(!driver.IsConfigured());
        QVERIFY(driver.LoadSettings(dir->path()));
        QVERIFY(driver.IsConfigured());
        QVERIFY(driver.GetPort().isEmpty() && driver.GetSectionId().isEmpty());
        const QByteArray text = ReadDevices();
        QVERIFY2(text.contains("    </printer>\n    <iskra>\n        <port/>\n        <baudrate/>\n        <oper/>\n"
                               "        <operPass/>\n        <roomId/>\n        <placeId/>\n        <accountId/>\n"
                               "        <sectionId/>\n    </iskra>\n</devices>"),
                 text.constData());
    }

    void settingsRoundTrip()
    {
        // Removes the sectionId line, so the save below can show that an element absent from the
        // file is not created, even though the driver then holds section 5.
        QByteArray iskra = kIskraSection;
        iskra.replace("        <sectionId>%SECTION%</sectionId>\n", "");
        QVERIFY(WriteDevices(DevicesFile(iskra)));
        IskraWinDriver driver;
        QVERIFY(driver.LoadSettings(dir->path()));
        QCOMPARE(driver.GetPort(), QStringLiteral("COM3"));
        QCOMPARE(driver.GetBaudrate(), QStringLiteral("9600"));
        QCOMPARE(driver.GetOper(), QStringLiteral("Кассир"));
        QCOMPARE(driver.GetOperPass(), QStringLiteral("0042"));
        QCOMPARE(driver.GetRoomId(), QStringLiteral("Зал 1"));
        QCOMPARE(driver.GetPlaceId(), QStringLiteral("7"));
        QCOMPARE(driver.GetAccountId(), QStringLiteral("Счет 9"));
        QCOMPARE(driver.GetSectionId(), QString());

        // The fields are set directly, then saved and read back by a second driver.
        driver.port = QStringLiteral("/dev/ttyUSB0");
        driver.oper = QStringLiteral("Старший кассир");
        driver.sectionId = QStringLiteral("5");
        QVERIFY(driver.SaveSettings(dir->path()));
        const QByteArray text = ReadDevices();
        QVERIFY(!text.contains("sectionId"));  // a missing element is not added
        // The printer section is kept through the save.
        QVERIFY(text.contains("<driver>PrinterEmulator</driver>"));
        IskraWinDriver again;
        QVERIFY(again.LoadSettings(dir->path()));
        QCOMPARE(again.GetPort(), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(again.GetOper(), QStringLiteral("Старший кассир"));
        QCOMPARE(again.GetRoomId(), QStringLiteral("Зал 1"));
    }

    void unreadableSettingsChangeNothing_data()
    {
        // Each row's file must make LoadSettings fail. The driver keeps its earlier values, and
        // neither the load nor the save changes a byte of the file.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("logged");   // the reason in the log, after the file's path
        // Empty content is never written, so this row has no file at all.
        QTest::newRow("no file") << QByteArray() << QString();
        QTest::newRow("not xml") << QByteArray("<devices><iskra><port>COM1</port>") << QString();
        QTest::newRow("empty") << QByteArray(" ") << QString();
        // "Штрих" in windows-1251 bytes under a declaration of UTF-8.
        QTest::newRow("windows-1251 bytes declared as UTF-8")
            << QByteArray("<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n    <printer>\n        <driver>\xd8\xf2"
                          "\xf0\xe8\xf5</driver>\n    </printer>\n" + kIskraSection).replace("%SECTION%", "1") + "</devices>\n"
            << QStringLiteral(" is not readable as UTF-8: it is left as it is");
        // "Касса" and a byte windows-1251 has no character for (0x98).
        QTest::newRow("a byte windows-1251 does not define")
            << QByteArray("<?xml version='1.0' encoding='windows-1251'?>\n<devices>\n    <printer>\n        <driver>"
                          "\xca\xe0\xf1\x98\xf1\xe0</driver>\n    </printer>\n</devices>\n")
            << QStringLiteral(" is not readable as windows-1251: it is left as it is");
        QTest::newRow("an unknown code page")
            << QByteArray("<?xml version='1.0' encoding='x-no-such-page'?>\n<devices>\n" + kIskraSection)
                       .replace("%SECTION%", "1") + "</devices>\n"
            << QStringLiteral(" names an unknown encoding \"x-no-such-page\"");
        // 5000 nested elements in place of the port, far past the 16 levels the reader accepts.
        QByteArray deep = DevicesFile(QByteArray(kIskraSection).replace("%SECTION%", "1"));
        deep.replace("<port>COM3</port>", QByteArray("<x>").repeated(5000) + QByteArray("</x>").repeated(5000));
        QTest::newRow("nested 5000 deep") << deep << QStringLiteral(" is refused: elements nested deeper than 16 levels");
        // 100000 attributes on the iskra tag. The expected log text comes from the bounded
        // reader's own long-tag message.
        QByteArray attributes;
        for (int i = 0; i < 100000; ++i)
            attributes += " a" + QByteArray::number(i) + "=\"\"";
        QTest::newRow("100000 attributes")
            << DevicesFile(QByteArray(kIskraSection).replace("%SECTION%", "1")).replace("<iskra>", "<iskra" + attributes + ">")
            << " is refused: " + BoundedXmlReader::LongTagMessage(QStringLiteral("iskra"));
        // A document type declaration ahead of the document, refused with the reader's own
        // message.
        QTest::newRow("a document type")
            << "<!DOCTYPE r SYSTEM \"[\">" + DevicesFile(QByteArray(kIskraSection).replace("%SECTION%", "1"))
            << " is refused: " + BoundedXmlReader::DocumentTypeMessage();
    }
    void unreadableSettingsChangeNothing()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, logged);
        // Rows with empty content leave the devices file absent.
        if (!content.isEmpty())
            QVERIFY(WriteDevices(content));
        IskraWinDriver driver;
        QStringList lines;
        connect(&driver, &IskraWinDriver::LoggingNeeded, this,
                [&lines](LogEntryContainer entry) { lines.append(QString::number(entry.level) + ' ' + entry.text); });
        // A value set before the failed load must survive it.
        driver.port = QStringLiteral("kept");
        QVERIFY(!driver.LoadSettings(dir->path()));
        QVERIFY(!driver.IsConfigured());
        QCOMPARE(driver.GetPort(), QStringLiteral("kept"));
        QCOMPARE(ReadDevices(), content);
        // Saving is refused too, so a file that could not be read is never overwritten.
        QVERIFY(!driver.SaveSettings(dir->path()));
        QCOMPARE(ReadDevices(), content);
        // The load and the save each log the same level-2 warning, with the file's path ahead of
        // the row's reason. Rows with no logged text skip this check.
        if (!logged.isEmpty()) {
            const QString line = QStringLiteral("2 ") + Devices() + logged;
            QCOMPARE(lines, (QStringList{line, line}));
        }
    }

    // A file copied from an older site, in windows-1251 with Cyrillic in
    // every section: read through its code page, and written back with
    // every other section's text whole.
    void foreignCodePageKeptWhole_data()
    {
        QTest::addColumn<bool>("withSection");
        QTest::newRow("with the register's section") << true;
        QTest::newRow("without it: the section is added") << false;
    }
    void foreignCodePageKeptWhole()
    {
        // Without the section, loading still succeeds and adds it, so oper and room read empty.
        // The save then writes the changed oper into the added section.
        QFETCH(bool, withSection);
        const QString iskra = QStringLiteral(
            "    <iskra>\n        <port>COM3</port>\n        <baudrate>9600</baudrate>\n"
            "        <oper>Кассир</oper>\n        <operPass>0042</operPass>\n        <roomId>Зал 1</roomId>\n"
            "        <placeId>7</placeId>\n        <accountId>Счет 9</accountId>\n        <sectionId>2</sectionId>\n"
            "    </iskra>\n");
        const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<devices>\n"
                                            "    <printer>\n        <driver>Штрих-М ФР-К</driver>\n    </printer>\n"
                                            "    <scanner>\n        <name>Сканер Гамма</name>\n    </scanner>\n")
                             + (withSection ? iskra : QString()) + QStringLiteral("</devices>\n");
        // The file is encoded through Qt's windows-1251 codec, so its declaration and its bytes
        // agree.
        QTextCodec* cp1251 = QTextCodec::codecForName("windows-1251");
        QVERIFY(cp1251);
        QVERIFY(WriteDevices(cp1251->fromUnicode(text)));
        IskraWinDriver driver;
        QVERIFY(driver.LoadSettings(dir->path()));
        QCOMPARE(driver.GetOper(), withSection ? QStringLiteral("Кассир") : QString());
        QCOMPARE(driver.GetRoomId(), withSection ? QStringLiteral("Зал 1") : QString());
        driver.oper = QStringLiteral("Старший кассир");
        QVERIFY(driver.SaveSettings(dir->path()));

        // The saved file is read as UTF-8. No replacement character means every Cyrillic text,
        // unchanged sections included, was decoded and re-encoded whole.
        const QString written = QString::fromUtf8(ReadDevices());
        QVERIFY2(!written.contains(QChar(0xFFFD)), qPrintable(written));
        QVERIFY2(written.contains(QStringLiteral("<driver>Штрих-М ФР-К</driver>")), qPrintable(written));
        QVERIFY2(written.contains(QStringLiteral("<name>Сканер Гамма</name>")), qPrintable(written));
        QVERIFY2(written.contains(QStringLiteral("<oper>Старший кассир</oper>")), qPrintable(written));
        // The file says what it now is.
        QVERIFY2(written.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
                     || written.startsWith(QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>")),
                 qPrintable(written));
        // A second driver reads the file back, which checks that the new declaration matches its
        // bytes.
        IskraWinDriver again;
        QVERIFY(again.LoadSettings(dir->path()));
        QCOMPARE(again.GetOper(), QStringLiteral("Старший кассир"));
        QCOMPARE(again.GetRoomId(), withSection ? QStringLiteral("Зал 1") : QString());
    }

    void saveSettingsNeedsTheSection()
    {
        // No register section and no prior load: SaveSettings fails and does not add the section.
        QVERIFY(WriteDevices(DevicesFile(QByteArray())));
        IskraWinDriver driver;
        driver.port = QStringLiteral("COM1");
        QVERIFY(!driver.SaveSettings(dir->path()));
        QVERIFY(!ReadDevices().contains("iskra"));
    }

    // --- library binding ---

    void missingLibraryMakesEveryCallFail()
    {
        QStringList lines;  // outlives the driver, which logs when destroyed
        IskraWinDriver driver;
        // A library path inside the empty temporary directory, so the load fails because the file
        // is missing.
        driver.SetLibraryPath(dir->filePath(QStringLiteral("libAzimuth.so")));
        connect(&driver, &IskraWinDriver::LoggingNeeded, this,
                [&lines](LogEntryContainer entry) { lines.append(QString::number(entry.level) + ' ' + entry.text); });
        // Init fails with exactly one warning. Every register call then returns -1, and
        // GetFunction gives null even for a null name.
        QVERIFY(!driver.Init());
        QCOMPARE(lines, QStringList{"2 No external Iskra driver found"});
        QCOMPARE(driver.OpenDLLPlus("a", "b", "COM1", "9600", 1), -1);
        QCOMPARE(driver.CloseDLL(), -1);
        QCOMPARE(driver.PrintEjournal(), -1);
        QVERIFY(!driver.IsOpened());
        QVERIFY(!driver.GetFunction("OpenDLLPlus"));
        QVERIFY(!driver.GetFunction(nullptr));

        // A file that is no library.
        QFile junk(driver.LibraryPath());
        // The same path now holds a plain text file. The load fails, and the loader's own error is
        // appended to the logged message.
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a library");
        junk.close();
        lines.clear();
        QVERIFY(!driver.Init());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("2 Error while loading external Iskra driver: "), qPrintable(lines.first()));
    }

    void libraryWithoutFreeDoc()
    {
        // A second build of the library that lacks FreeDoc. It gets its own Register handle, reset
        // here because init() resets only the main build.
        Register other(QStringLiteral(AZIMUTH_NOFREEDOC_LIBRARY));
        QVERIFY(other.Ready());
        other.reset();
        QStringList lines;  // outlives the driver, which logs when destroyed
        IskraWinDriver driver;
        driver.SetLibraryPath(QStringLiteral(AZIMUTH_NOFREEDOC_LIBRARY));
        connect(&driver, &IskraWinDriver::LoggingNeeded, this,
                [&lines](LogEntryContainer entry) { lines.append(QString::number(entry.level) + ' ' + entry.text); });
        // Init logs that the library loaded, then fails at the missing FreeDoc. Functions before
        // it stay bound, and those after it, such as PrintEjournal, are not.
        QVERIFY(!driver.Init());
        QCOMPARE(lines, (QStringList{"0 External Iskra driver successfuly loaded",
                                     "2 Unable to load [FreeDoc] function from driver"}));
        QVERIFY(driver.GetFunction("CloseReceiptNF"));
        QVERIFY(!driver.GetFunction("FreeDoc"));
        QVERIFY(!driver.GetFunction("PrintEjournal"));
        // Everything resolved before FreeDoc reaches the library.
        QCOMPARE(driver.OpenDLLPlus("Петров", "1", "COM1", "9600", 1), 0);
        QVERIFY(driver.IsOpened());
        QCOMPARE(driver.StartSeans(), 0);
        QCOMPARE(driver.StartReceipt(0, 2, "", "", ""), 0);
        QCOMPARE(driver.ItemReceiptPlus("x", "", "", "", "y", 100, 1000, 1), 0);
        QCOMPARE(driver.TotalReceipt(), 0);
        QCOMPARE(driver.TenderReceipt(0, 100, ""), 0);
        QCOMPARE(driver.CloseReceipt(), 0);
        // The unbound PrintEjournal returns -1 without reaching the library, whose log then shows
        // no such call.
        QCOMPARE(driver.PrintEjournal(), -1);
        QCOMPARE(other.closed(), 1);
        QCOMPARE(other.Count("PrintEjournal"), 0);
        // The other build's register saw nothing.
        QVERIFY(reg->Calls().isEmpty());
    }

    void destructionDisconnectsAndUnloads()
    {
        // The driver is deleted explicitly below, before its parent, so its destructor's effects
        // can be observed.
        QObject parent;
        IskraWinDriver* driver = Driver(QString(), &parent);
        QVERIFY(driver);
        QVERIFY(driver->Init());
        QCOMPARE(log, QStringList{"0 External Iskra driver successfuly loaded"});
        // Deleting an initialised driver logs the unload and calls CloseDLL. That is the only call
        // the register saw, since nothing else was called.
        delete driver;
        QCOMPARE(log.last(), QStringLiteral("0 Unloading Iskra driver"));
        QCOMPARE(reg->Calls(), QStringList{"CloseDLL()"});
    }

    // --- fiscal sale ---

    void saleCallLog_data()
    {
        // With an empty section, the plain sale line carries name and number as separate
        // arguments, plus a level-2 notice that the default section is used. With section 3, the
        // department sale line joins name and number with a bar. Both send 15050 for 15050.7.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("saleLine");
        QTest::addColumn<QStringList>("notices");
        QTest::newRow("default section")
            << "" << R"(ItemReceiptPlus("Оператор: МегаФон Москва", "", "", "", "Номер телефона: 9161234567", 15050, 1000, 1))"
            << QStringList{"2 В настройках приложения не указан номер секции, продажа будет произведена в секцию по умолчанию"};
        QTest::newRow("section 3")
            << "3" << R"(ItemDepReceiptPlus(3, 1, 15050, 1000, "", "", "Оператор: МегаФон Москва|Номер телефона: 9161234567"))"
            << QStringList();
    }
    void saleCallLog()
    {
        QFETCH(QString, section);
        QFETCH(QString, saleLine);
        QFETCH(QStringList, notices);
        QObject parent;
        IskraWinDriver* driver = Driver(section, &parent);
        QVERIFY(driver);
        // A successful sale makes exactly this call sequence ending in CloseDLL, closes one
        // receipt, and leaves the driver disconnected.
        Sale(driver).Run(17);
        QCOMPARE(reg->Calls(), (QStringList{R"(OpenDLLPlus("Петров", "0042", "COM3", "9600", 1))", "StartSeans()",
                                            R"(StartReceipt(0, 2, "Зал 1", "7", "Счет 9"))", saleLine,
                                            "TotalReceipt()", R"(TenderReceipt(0, 15050, ""))", "CloseReceipt()",
                                            "CloseDLL()"}));
        QCOMPARE(NoticeTexts(), notices);
        // Each step logs its result code at level 0, in call order.
        QCOMPARE(log, (QStringList{"0 External Iskra driver successfuly loaded", "0 Iskra device inited: 1",
                                   "0 Iskra device connected: 1. Result code: 0", "0 Start seance result code: 0",
                                   "0 Open receipt result: 0", "0 Sale result: 0", "0 Receipt total result: 0",
                                   "0 Tender receipt result: 0", "0 Receipt close result: 0",
                                   "0 Disconnect from result: 0"}));
        QCOMPARE(reg->closed(), 1);
        QVERIFY(!driver->IsOpened());
    }

    void journalFullIsPrintedAndTheReceiptRetried()
    {
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("2"), &parent);
        QVERIFY(driver);
        // The journal has room for one receipt. The first sale fills it, so the second sale's
        // StartReceipt answers 38.
        reg->setCapacity(1);
        Sale(driver).Run(17);
        QCOMPARE(reg->closed(), 1);
        // Only the second sale's lines are compared below. Four lines precede its receipt's
        // opening, so the slice starts at index 4.
        log.clear();
        Sale(driver).Run(17);
        QVERIFY(notices.isEmpty());
        QCOMPARE(reg->closed(), 2);
        // One journal print and one retried StartReceipt give three opens over the two sales, with
        // no notice.
        QCOMPARE(reg->Count("PrintEjournal"), 1);
        QCOMPARE(reg->Count("StartReceipt"), 3);
        QCOMPARE(log.mid(4, 3), (QStringList{"0 Open receipt result: 38", "0 PrintEJournal result: 0",
                                             "0 Open receipt result after printing e-journal: 0"}));
        QCOMPARE(log.last(), QStringLiteral("0 Disconnect from result: 0"));
    }

    void saleRecordedOnThePayment_data()
    {
        // The payment's recorded sale before, the operator's answer if asked
        // (-1: no question service), a register step that refuses; then the
        // receipts the register closed, the recorded sale after, and the
        // moves recorded (from>to, state numbers).
        QTest::addColumn<int>("before");
        // Moves are written with the state numbers 0 none due, 1 owed, 2 started and 3 made. So 17
        // 1>2 followed by 17 2>3 is a normal sale from owed.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("closed");
        QTest::addColumn<int>("after");
        QTest::addColumn<QStringList>("moves");
        QTest::addColumn<bool>("asked");
        const int none = int(SaleState::None), owed = int(SaleState::Owed), begun = int(SaleState::Started),
                  made = int(SaleState::Made);
        QTest::newRow("owed: sold, no question") << owed << 0 << "" << 1 << made << QStringList{"17 1>2", "17 2>3"} << false;
        QTest::newRow("none due: sold") << none << 0 << "" << 1 << made << QStringList{"17 0>2", "17 2>3"} << false;
        // A close refused with 16 puts the begun sale back with 2>1, and the payment stays owed.
        QTest::newRow("owed: receipt close refused, still owed")
            << owed << 0 << "CloseReceipt:16" << 0 << owed << QStringList{"17 1>2", "17 2>1"} << false;
        // A refused session stops the sale before anything is recorded.
        QTest::newRow("owed: session refused, never begun") << owed << 0 << "StartSeans:21" << 0 << owed << QStringList() << false;
        QTest::newRow("made: operator says no") << made << 0 << "" << 0 << made << QStringList() << true;
        QTest::newRow("made: no one to ask") << made << -1 << "" << 0 << made << QStringList() << false;
        // A repeated sale keeps the first sale's date, made or refused.
        QTest::newRow("made: operator says yes") << made << 1 << "" << 1 << made
                                                 << QStringList{"17 3>2", "17 2>3 dated"} << true;
        QTest::newRow("made: yes, tender refused") << made << 1 << "TenderReceipt:18" << 0 << made
                                                   << QStringList{"17 3>2", "17 2>3 dated"} << true;
        QTest::newRow("begun: operator says no") << begun << 0 << "" << 0 << begun << QStringList() << true;
        // A begun sale that is sold again moves 2>2 first, then to made through the plain record,
        // which sets a new date.
        QTest::newRow("begun: operator says yes") << begun << 1 << "" << 1 << made << QStringList{"17 2>2", "17 2>3"} << true;
    }
    void saleRecordedOnThePayment()
    {
        QFETCH(int, before);
        QFETCH(int, answer);
        QFETCH(QString, refusal);
        QFETCH(int, closed);
        QFETCH(int, after);
        QFETCH(QStringList, moves);
        QFETCH(bool, asked);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState(before);
        payment.FiscalSaleDate = QDateTime(QDate(2026, 12, 14), QTime(18, 5));
        // The refusal is written function:code and set on the register before the sale runs.
        if (!refusal.isEmpty())
            reg->setResult(refusal.section(':', 0, 0).toLatin1().constData(), refusal.section(':', 1).toInt(), 1);
        RecordingSale(driver, answer).Run(17);
        QCOMPARE(reg->closed(), closed);
        QCOMPARE(int(payment.FiscalSale), after);
        QCOMPARE(records, moves);
        QCOMPARE(questions.size(), asked ? 1 : 0);
        // A made payment keeps its earlier date in every row. A declined or unasked repeat records
        // nothing, and an accepted one records through recordDated.
        if (before == int(SaleState::Made))
            QCOMPARE(payment.FiscalSaleDate, QDateTime(QDate(2026, 12, 14), QTime(18, 5)));
        // Not asked, or refused: the register is not touched at all.
        if ((before == int(SaleState::Made) || before == int(SaleState::Started)) && answer != 1)
            QVERIFY2(reg->Calls().isEmpty(), qPrintable(reg->Calls().join('\n')));
        // A begun sale is recorded before the receipt opens.
        if (!moves.isEmpty())
            QVERIFY(reg->Count("StartReceipt") == 1);
    }

    void repeatedSaleQuestionNamesTheSale_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("question");
        // Only made and begun sales ask. The question names payment 17, its amount in roubles and
        // the recorded date; owed and none-due rows expect no question.
        QTest::newRow("made") << int(SaleState::Made)
                              << "Повторная фискальная продажа|Фискальная продажа платежа 17 на сумму 150.51 руб. уже "
                                 "проведена 14.12.2026 18:05. Провести продажу еще раз? Регистратор учтет платеж дважды.";
        QTest::newRow("begun") << int(SaleState::Started)
                               << "Повторная фискальная продажа|Фискальная продажа платежа 17 на сумму 150.51 руб. начата "
                                  "14.12.2026 18:05 и не завершена: проведена ли она, неизвестно. Сверьте с контрольной "
                                  "лентой регистратора. Провести продажу?";
        QTest::newRow("owed") << int(SaleState::Owed) << "";
        QTest::newRow("none due") << int(SaleState::None) << "";
    }
    void repeatedSaleQuestionNamesTheSale()
    {
        QFETCH(int, state);
        QFETCH(QString, question);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState(state);
        payment.FiscalSaleDate = QDateTime(QDate(2026, 12, 14), QTime(18, 5));
        // RepeatQuestion is empty exactly when no question is expected, and the sale run with
        // answer 0 asks exactly the expected text.
        QCOMPARE(FiscalSale::RepeatQuestion(payment).isEmpty(), question.isEmpty());
        RecordingSale(driver, 0).Run(17);
        QCOMPARE(questions, question.isEmpty() ? QStringList() : QStringList{question});
    }

    void saleBegunElsewhereIsNotMadeAgain()
    {
        // The payment's sale was begun by another caller after it was read
        // (the record refuses to begin it): no receipt is opened.
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState::Owed;
        FiscalSale::Context context = RecordingContext(driver, 0);
        const auto record = context.record;
        // The wrapper flips the payment to started just before the owed-to-started move. The inner
        // compare-and-set then fails, as if another caller had taken the sale.
        context.record = [this, record](int id, SaleState from, SaleState to) {
            if (from == SaleState::Owed)
                payment.FiscalSale = SaleState::Started;  // taken by the other caller
            return record(id, from, to);
        };
        FiscalSale(context).Run(17);
        QCOMPARE(NoticeTexts(), QStringList{"2 Ошибка при печати чека. Продажа платежа 17 уже проводится или проведена"});
        // The connection opened and closed, but no receipt was started, and the payment stays as
        // the other caller left it.
        QCOMPARE(reg->Count("StartReceipt"), 0);
        QCOMPARE(reg->Calls().last(), QStringLiteral("CloseDLL()"));
        QCOMPARE(payment.FiscalSale, SaleState::Started);
    }

    void saleFailures_data()
    {
        QTest::addColumn<QStringList>("script");  // function:code pairs, each once
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("lastRegisterCall");
        // Each row names the expected notice and the register call just before CloseDLL, matched
        // as a prefix.
        QTest::newRow("tender refused")
            << QStringList{"TenderReceipt:18"} << "2 Ошибка при печати чека. Недостаточно наличных для операции"
            << R"(TenderReceipt(0, 15050, ""))";
        // The first answer, 38, makes the sale print the journal and reopen. The second answer,
        // 37, is then the one reported.
        QTest::newRow("journal then shift")
            << QStringList{"StartReceipt:38", "StartReceipt:37"}
            << "2 Ошибка при печати чека. Необходима команда открытия смены" << "StartReceipt";
        QTest::newRow("journal print fails")
            << QStringList{"StartReceipt:38", "PrintEjournal:24"}
            << "2 Ошибка при печати чека, команда печати электронного журнала завершилась с ошибкой: 24"
            << "PrintEjournal()";
        QTest::newRow("sale line refused")
            << QStringList{"ItemDepReceiptPlus:9"} << "2 Ошибка при печати чека. Превышена максимальная длина строкового поля"
            << "ItemDepReceiptPlus";
        // The register refuses to start the session: its own reason, not the
        // "session needed" of the receipt that would follow.
        QTest::newRow("session refused: Z report due")
            << QStringList{"StartSeans:21"} << "2 Ошибка при печати чека. Необходимо выполнить закрытие смены (Z-отчет)"
            << "StartSeans()";
        QTest::newRow("session refused: clock moved by more than a day")
            << QStringList{"StartSeans:8"} << "2 Ошибка при печати чека. Время изменилось больше чем на 24 часа"
            << "StartSeans()";
        QTest::newRow("close refused")
            << QStringList{"CloseReceipt:16"} << "2 Ошибка при печати чека. Переполнение денежного счетчика"
            << "CloseReceipt()";
        // No receipt was opened: nothing can have been sold.
        QTest::newRow("answer to the receipt's opening lost")
            << QStringList{"StartReceipt:33"} << "2 Ошибка при печати чека. Тайм-аут приема" << "StartReceipt";
    }
    void saleFailures()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, notice);
        QFETCH(QString, lastRegisterCall);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        // Each function:code pair is set on the register before the sale.
        for (const QString& entry : script) {
            const QStringList parts = entry.split(':');
            reg->setResult(parts[0].toLatin1().constData(), parts[1].toInt(), 1);
        }
        Sale(driver).Run(17);
        QCOMPARE(NoticeTexts(), QStringList{notice});
        const QStringList calls = reg->Calls();
        // However the sale stopped, CloseDLL is called exactly once and last, and no receipt
        // closed.
        QCOMPARE(reg->Count("CloseDLL"), 1);
        QCOMPARE(calls.last(), QStringLiteral("CloseDLL()"));
        // The call before CloseDLL is the step where the sale stopped.
        QVERIFY2(calls.at(calls.size() - 2).startsWith(lastRegisterCall), qPrintable(calls.join('\n')));
        QCOMPARE(log.last(), QStringLiteral("0 Disconnect from result: 0"));
        QCOMPARE(reg->closed(), 0);
    }

    void saleRefusedBeforeTheRegister_data()
    {
        QTest::addColumn<int>("setup");  // 0 no driver, 1 not configured, 2 no port, 3 bad section, 4 no answer, 5 no library
        QTest::addColumn<QString>("notice");
        QTest::newRow("no driver") << 0 << "1 Печать чека невозможна, драйвер устройства не загружен";
        QTest::newRow("not configured") << 1 << "1 Печать чека невозможна, драйвер устройства не настроен";
        QTest::newRow("no port") << 2 << "1 Печать чека невозможна, отсутствует связь с устройством";
        QTest::newRow("section x3") << 3 << "2 В настройках приложения указан некорректный номер секции";
        QTest::newRow("register silent") << 4 << "1 Печать чека невозможна, отсутствует связь с устройством";
        QTest::newRow("no library") << 5 << "1 Печать чека невозможна, отсутствует связь с устройством";
    }
    void saleRefusedBeforeTheRegister()
    {
        QFETCH(int, setup);
        QFETCH(QString, notice);
        QObject parent;
        // Row 3 builds the driver with section x3. The other rows use an empty section, whose
        // notice does not appear because each of them stops before the sale line.
        IskraWinDriver* driver = Driver(setup == 3 ? QStringLiteral("x3") : QString(), &parent);
        QVERIFY(driver);
        if (setup == 0)
            driver = nullptr;
        // A fresh driver that never loaded settings, owned by the same parent.
        if (setup == 1)
            driver = new IskraWinDriver(&parent);
        if (setup == 2)
            driver->port.clear();
        // OpenDLLPlus answers 33, so that open is the only call made. With no connection, CloseDLL
        // is never called.
        if (setup == 4)
            reg->setResult("OpenDLLPlus", 33, 1);
        // The library path now names a missing file, so nothing reaches the register.
        if (setup == 5)
            driver->SetLibraryPath(dir->filePath(QStringLiteral("libAzimuth.so")));
        Sale(driver).Run(17);
        QCOMPARE(NoticeTexts(), QStringList{notice});
        const QStringList calls = reg->Calls();
        if (setup == 4)
            QCOMPARE(calls, QStringList{R"(OpenDLLPlus("Петров", "0042", "COM3", "9600", 1))"});
        else
            QCOMPARE(calls, QStringList());
        // No row reaches a connection, so no row disconnects.
        QCOMPARE(reg->Count("CloseDLL"), 0);
    }

    void saleOffDoesNothing()
    {
        QObject parent;
        IskraWinDriver* driver = Driver(QString(), &parent);
        QVERIFY(driver);
        // Whether a driver is given or not, a disabled sale logs nothing, notifies nothing and
        // calls nothing.
        Sale(driver, false).Run(17);
        Sale(nullptr, false).Run(17);
        QVERIFY(reg->Calls().isEmpty());
        QVERIFY(log.isEmpty());
        QVERIFY(notices.isEmpty());
    }

    void saleOfAMissingPaymentOpensNoReceipt()
    {
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        // Id 99 is not the sample's, so readPayment returns an empty payment. The connection opens
        // and closes, but no receipt starts.
        Sale(driver).Run(99);
        QCOMPARE(NoticeTexts(), QStringList{"2 Ошибка при печати чека. Платеж 99 не найден"});
        QCOMPARE(reg->Count("StartReceipt"), 0);
        QCOMPARE(reg->Calls().last(), QStringLiteral("CloseDLL()"));
    }

    void saleThroughTheShell()
    {
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        // The shell object's fields feed ShellContext: its driver, the user's name, and the
        // setting that turns the sale on.
        guitest::FakeShell shell;
        shell.iskraDriver = driver;
        shell.user.Name = QStringLiteral("Петров");
        shell.settings.UseIskraDevice = false;
        // With the setting off nothing happens, as in saleOffDoesNothing.
        FiscalSale(FiscalSale::ShellContext()).Run(17);
        QVERIFY(reg->Calls().isEmpty());
        QVERIFY(shell.dialogs.notices.isEmpty());

        // No core here: the payment cannot be read, and no receipt is opened.
        shell.settings.UseIskraDevice = true;
        FiscalSale(FiscalSale::ShellContext()).Run(17);
        QCOMPARE(reg->Calls(), (QStringList{R"(OpenDLLPlus("Петров", "0042", "COM3", "9600", 1))", "StartSeans()",
                                            "CloseDLL()"}));
        // The notice lands in the shell's dialogs, not in the fixture's list.
        QCOMPARE(shell.dialogs.notices.size(), 1);
        QCOMPARE(shell.dialogs.notices.first().level, 2);
        QCOMPARE(shell.dialogs.notices.first().text, QStringLiteral("Ошибка при печати чека. Платеж 17 не найден"));
    }

    void unknownAnswerLeavesTheSaleBegun_data()
    {
        // At each call after the receipt opened, the register answers with a
        // code that is no documented refusal: a lost answer (22, 33, 34, -1),
        // a printer fault, a code past the table, a negative one. It did the
        // work (`done`: the answer came after it) or not; `printed` whether
        // the receipt then closed (it is on the control tape).
        QTest::addColumn<QString>("step");
        // Rows are named by step, code and done or not done: four steps, seventeen codes and two
        // variants give 136 rows.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("done");
        const QList<int> codes{22, 23, 24, 25, 30, 33, 34, 40, 42, 99, 255, 256, 289, 294, 1000, -1, -2};
        for (const QString& step : {QStringLiteral("ItemDepReceiptPlus"), QStringLiteral("TotalReceipt"),
                                   QStringLiteral("TenderReceipt"), QStringLiteral("CloseReceipt")}) {
            for (int code : codes) {
                QTest::addRow("%s %d done", qPrintable(step), code) << step << code << true;
                QTest::addRow("%s %d not done", qPrintable(step), code) << step << code << false;
            }
        }
    }
    void unknownAnswerLeavesTheSaleBegun()
    {
        QFETCH(QString, step);
        QFETCH(int, code);
        QFETCH(bool, done);
        // Only a close the register carried out prints a receipt. Every other row leaves a receipt
        // open on the register.
        const bool close = step == QLatin1String("CloseReceipt");
        const bool printed = close && done;
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        // The register keeps its state in a file in the temporary directory, so restart() below
        // brings it back as it was left.
        reg->setStateFile(qPrintable(dir->filePath(QStringLiteral("register.state"))));
        payment.FiscalSale = SaleState::Owed;
        // done uses setLost, so the register performs the step before the answer goes wrong.
        // Otherwise setResult makes it answer with the code without doing the step.
        if (done)
            reg->setLost(step.toLatin1().constData(), code, 1);
        else
            reg->setResult(step.toLatin1().constData(), code, 1);
        // Run returns the outcome, and LastOutcome must report the same kind afterwards.
        const FiscalSale::Outcome outcome = RecordingSale(driver, 0).Run(17);
        QCOMPARE(reg->closed(), printed ? 1 : 0);
        // Begun and left so: not put back to "not made".
        QCOMPARE(payment.FiscalSale, SaleState::Started);
        QCOMPARE(records, QStringList{"17 1>2"});
        QCOMPARE(outcome.kind, FiscalSale::Outcome::Unknown);
        QCOMPARE(outcome.code, code);
        QCOMPARE(FiscalSale::LastOutcome().kind, FiscalSale::Outcome::Unknown);
        // Told as it came; "may be printed" only once the close was sent.
        const QString answer = IskraWinDriver::ErrorText(code);
        // Codes outside 0 to 41 are named with the code as it came; for example, 256 ends with
        // "Код: 256".
        if (code < 0 || code > 41)
            QVERIFY2(answer.endsWith(QStringLiteral("Код: %1").arg(code)), qPrintable(answer));
        // Before the close, the notice names the step, picked by its index in the order
        // ItemDepReceiptPlus, TotalReceipt, TenderReceipt.
        const QStringList steps{"строка продажи", "итог чека", "оплата"};
        const QString expected =
            close ? FiscalSale::kOutcomeUnknown.arg(17).arg(answer)
                  : FiscalSale::kNotClosed.arg(17).arg(steps.at(QStringList{"ItemDepReceiptPlus", "TotalReceipt",
                                                                           "TenderReceipt"}.indexOf(step)),
                                                       answer);
        QCOMPARE(NoticeTexts(), QStringList{"1 " + expected});
        QCOMPARE(NoticeTexts().first().contains(QStringLiteral("Чек мог быть напечатан")), close);
        // Every step except the close leaves the receipt open on the register.
        QCOMPARE(FiscalSale::ReceiptLeftOpen(), !close);
        QCOMPARE(reg->Calls().last(), QStringLiteral("CloseDLL()"));

        // The program dies; the next one's sale of the payment asks first,
        // and "Нет" (the default) touches nothing.
        reg->restart();
        // After the restart, the next sale asks the repeat question, gets no, and makes no
        // register call. A further run returns NotStarted, still without calls.
        notices.clear();
        const int calls = reg->Calls().size();
        RecordingSale(driver, 0).Run(17);
        QCOMPARE(questions.size(), 1);
        QVERIFY(questions.first().startsWith(FiscalSale::kRepeatTitle));
        QCOMPARE(reg->Calls().size(), calls);
        QCOMPARE(payment.FiscalSale, SaleState::Started);
        QCOMPARE(RecordingSale(driver, 0).Run(17).kind, FiscalSale::Outcome::NotStarted);
        QCOMPARE(reg->Calls().size(), calls);

        // The operator settles it from the tape: found, made with no second
        // receipt; not found, sold once (after annulling on the register the
        // receipt the answer left open).
        QCOMPARE(reg->Tape().size(), printed ? 1 : 0);
        // The tape holds the receipt only if the close was done; otherwise the register still has
        // a receipt open.
        QCOMPARE(bool(reg->receiptOpen()), !printed);
        if (printed) {
            // Found on the tape: the sale is settled as made with no new receipt, and the log
            // names the operator.
            QVERIFY(RecordingSale(driver, 0).SettleFromTape(17, true));
            QCOMPARE(payment.FiscalSale, SaleState::Made);
            QVERIFY(log.last().contains(QStringLiteral("found on the control tape by operator Петров")));
        } else {
            // Not found: the sale goes back to owed. The register still holds the open receipt, so
            // a level-2 notice says so and the last outcome is a refusal for state.
            QVERIFY(RecordingSale(driver, 0).SettleFromTape(17, false));
            QCOMPARE(NoticeTexts(), QStringList{"2 " + FiscalSale::kReceiptLeftOpen.arg(17)});
            QVERIFY(FiscalSale::ReceiptLeftOpen());
            QCOMPARE(FiscalSale::LastOutcome().kind, FiscalSale::Outcome::Refused);
            QVERIFY(FiscalSale::LastOutcome().refusedForState);
            QCOMPARE(payment.FiscalSale, SaleState::Owed);
            // Annulling the open receipt on the register lets the next run sell the payment once.
            QCOMPARE(reg->cancel(), 1);
            QCOMPARE(RecordingSale(driver, 0).Run(17).kind, FiscalSale::Outcome::Made);
            QCOMPARE(payment.FiscalSale, SaleState::Made);
            QVERIFY(!FiscalSale::ReceiptLeftOpen());
        }
        // There are two questions in all, from the two runs after the restart. The tape holds
        // exactly one receipt, and it carries the phone number.
        QCOMPARE(questions.size(), 2);
        QCOMPARE(reg->Tape().size(), 1);
        QVERIFY2(reg->Tape().first().contains(QStringLiteral("Номер телефона: 9161234567")), qPrintable(reg->Tape().first()));
    }

    void refusalAfterTheReceiptOpened_data()
    {
        // Every documented refusal at every call after the receipt opened:
        // nothing sold, the sale back to owed, the receipt left open.
        QTest::addColumn<QString>("step");
        // The 33 documented refusals at each of four steps give 132 rows; the codes are the same
        // refusal set as in answersClassified.
        QTest::addColumn<int>("code");
        const QList<int> codes{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                               18, 19, 20, 21, 26, 27, 28, 29, 31, 32, 35, 36, 37, 38, 39, 41};
        for (const QString& step : {QStringLiteral("ItemDepReceiptPlus"), QStringLiteral("TotalReceipt"),
                                   QStringLiteral("TenderReceipt"), QStringLiteral("CloseReceipt")}) {
            for (int code : codes)
                QTest::addRow("%s %d", qPrintable(step), code) << step << code;
        }
    }
    void refusalAfterTheReceiptOpened()
    {
        QFETCH(QString, step);
        QFETCH(int, code);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState::Owed;
        reg->setResult(step.toLatin1().constData(), code, 1);
        // A refusal returns the payment to owed through 2>1, and the notice carries the code's
        // text from the table.
        const FiscalSale::Outcome outcome = RecordingSale(driver, 0).Run(17);
        QCOMPARE(outcome.kind, FiscalSale::Outcome::Refused);
        QCOMPARE(outcome.code, code);
        QCOMPARE(outcome.refusedForState, IskraWinDriver::RefusedForState(code));
        QCOMPARE(payment.FiscalSale, SaleState::Owed);
        QCOMPARE(records, (QStringList{"17 1>2", "17 2>1"}));
        QCOMPARE(NoticeTexts(), QStringList{"2 Ошибка при печати чека. " + IskraWinDriver::ErrorText(code)});
        QCOMPARE(reg->closed(), 0);
        // The receipt opened before the refused step stays open, so ReceiptLeftOpen is set.
        QVERIFY(FiscalSale::ReceiptLeftOpen());
        QCOMPARE(reg->Calls().last(), QStringLiteral("CloseDLL()"));
    }

    void madeButNotRecordedIsTold()
    {
        // The receipt closed and the store did not take "made": the operator
        // is told not to sell it again, the log has a warning.
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState::Owed;
        FiscalSale::Context context = RecordingContext(driver, 0);
        const auto record = context.record;
        // The wrapper refuses only the move to made and passes other moves through. It captures
        // record by reference, which stays valid because the sale runs within this scope.
        context.record = [&](int id, SaleState from, SaleState to) {
            return to == SaleState::Made ? false : record(id, from, to);
        };
        // The outcome and the register agree that the sale was made; only the store's record stays
        // at started.
        QCOMPARE(FiscalSale(context).Run(17).kind, FiscalSale::Outcome::Made);
        QCOMPARE(reg->closed(), 1);
        QCOMPARE(payment.FiscalSale, SaleState::Started);
        QCOMPARE(NoticeTexts(), QStringList{"1 " + FiscalSale::kMadeNotRecorded.arg(17)});
        QVERIFY2(log.contains(QStringLiteral("1 Fiscal sale of payment ID=[17] made (its receipt closed) but not "
                                             "recorded as made: left begun")),
                 qPrintable(log.join('\n')));
    }

    void refusedPaymentAsksBeforeItsSale_data()
    {
        // stateCode and status are the payment's stored processing results, and answer -1 leaves
        // no ask hook.
        QTest::addColumn<int>("stateCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("answer");  // -1: no one to ask
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("sold");
        QTest::newRow("refused by its status, no") << 100 << 200 << 0 << true << false;
        QTest::newRow("refused at the send, no") << 516 << 0 << 0 << true << false;
        QTest::newRow("refused, yes") << 100 << 200 << 1 << true << true;
        QTest::newRow("refused, no one to ask") << 100 << 200 << -1 << false << false;
        QTest::newRow("accepted") << 100 << 100 << 0 << false << true;
        // Refused is what the processing road's one judge says it is: the
        // server's documented refusals for good and the workstation's own
        // give-up, nothing else.
        for (int code : ProcessingAnswer::PaymentRefusalCodes())
            QTest::addRow("refused for good %d, no", code) << code << 0 << 0 << true << false;
        // The give-up is recognised by its code whether or not its status was stored.
        QTest::newRow("given up after the send limit, no")
            << ProcessingAnswer::kGivenUpCode << ProcessingAnswer::kGivenUpStatus << 0 << true << false;
        QTest::newRow("given up, its status not stored, no") << ProcessingAnswer::kGivenUpCode << 0 << 0 << true << false;
        // A code no table holds (an older program stored it) says nothing
        // was refused.
        for (int code : {500, 515, 518, 599})
            QTest::addRow("undocumented %d", code) << code << 0 << 0 << false << true;
        // 510 on a payment's first send refuses it; held by the server for a
        // payment not shown to be this one, it is not shown paid: asked too.
        QTest::newRow("510 on its first send, no") << 510 << 0 << 0 << true << false;
        QTest::newRow("held for another, no")
            << ProcessingAnswer::kHeldCode << ProcessingAnswer::kHeldForAnother << 0 << true << false;
        QTest::newRow("held for another, yes")
            << ProcessingAnswer::kHeldCode << ProcessingAnswer::kHeldForAnother << 1 << true << true;
        QTest::newRow("held for another as stored before: -1, -510")
            << -1 << ProcessingAnswer::kHeldForAnother << 0 << true << false;
        // States outside the refusal rules, such as 300 or an unsent -1, sell without a question.
        QTest::newRow("refused for the time being") << 300 << 0 << 0 << false << true;
        QTest::newRow("not sent") << -1 << 0 << 0 << false << true;
        QTest::newRow("refused status of a payment never taken") << -1 << 200 << 0 << false << true;
        QTest::newRow("unresolved status") << 100 << 500 << 0 << false << true;
    }
    void refusedPaymentAsksBeforeItsSale()
    {
        QFETCH(int, stateCode);
        QFETCH(int, status);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, sold);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState::Owed;
        payment.StateCode = stateCode;
        payment.Status = status;
        // Any question comes before the register is touched, so a refused payment whose sale is
        // declined makes no register call at all.
        RecordingSale(driver, answer).Run(17);
        QCOMPARE(questions.size(), asked ? 1 : 0);
        // The recorded text is the refused title and RefusedQuestion joined by a bar, as the ask
        // hook stores it.
        if (asked)
            QCOMPARE(questions.first(), FiscalSale::kRefusedTitle + '|' + FiscalSale::RefusedQuestion(payment));
        QCOMPARE(reg->closed(), sold ? 1 : 0);
        QCOMPARE(payment.FiscalSale, sold ? SaleState::Made : SaleState::Owed);
        if (!sold)
            QVERIFY(reg->Calls().isEmpty());
    }

    void saleBegunByAnotherLiveProgramIsItsOwn()
    {
        // Begun by another program: while it lives this one neither sells
        // nor settles the sale; once it has ended, the sale is settled here.
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState::Started;
        payment.FiscalSaleDate = QDateTime(QDate(2026, 12, 14), QTime(18, 5));
        payment.FiscalSaleOwner = WorkOwner{QStringLiteral("KASSA-2"), 4321, 0, QString()};
        // Set to false below to end the other program without a real process.
        bool lives = true;
        const auto sale = [&](int answer) {
            FiscalSale::Context context = RecordingContext(driver, answer);
            // The owner check reports Lives only for workstation KASSA-2, process 4321, while
            // lives is true; otherwise it reports Ended.
            context.ownerState = [&](const WorkOwner& owner) {
                return lives && owner.workstation == QLatin1String("KASSA-2") && owner.process == 4321
                           ? WorkOwner::State::Lives
                           : WorkOwner::State::Ended;
            };
            return FiscalSale(context);
        };
        // The notice names the payment, the begun date, the workstation and the process.
        const QString told = "2 " + FiscalSale::kBegunByAnother.arg(17).arg(QStringLiteral("14.12.2026 18:05"),
                                                                            QStringLiteral("KASSA-2")).arg(4321);
        // While the owner lives, a sale and both tape answers do nothing but repeat the notice.
        QCOMPARE(sale(1).Run(17).kind, FiscalSale::Outcome::NotStarted);
        QVERIFY(!sale(1).SettleFromTape(17, true));
        QVERIFY(!sale(1).SettleFromTape(17, false));
        QCOMPARE(NoticeTexts(), (QStringList{told, told, told}));
        QVERIFY(questions.isEmpty());
        QVERIFY(records.isEmpty());
        QVERIFY(reg->Calls().isEmpty());
        QCOMPARE(FiscalSale::BegunText(payment), QStringLiteral("14.12.2026 18:05, KASSA-2, процесс 4321"));

        // Once the owner has ended, a found-on-tape answer settles the sale as made.
        lives = false;
        QVERIFY(sale(1).SettleFromTape(17, true));
        QCOMPARE(payment.FiscalSale, SaleState::Made);
        // Recorded by this program now.
        QVERIFY(!sale(1).BegunByAnother(payment));
    }

    void saleWhoseOwnerCannotBeToldIsSettledByAPerson_data()
    {
        // Begun by a program whose record cannot show which machine it ran
        // on: the earlier versions' "host/pid" of a process id now taken by
        // any running process, a host name this machine no longer has, or
        // the same host name in an earlier boot; and one of another machine.
        QTest::addColumn<QString>("owner");
        // byAPerson is true for the three records that cannot show their machine and false for
        // another machine's record.
        QTest::addColumn<bool>("byAPerson");
        QTest::newRow("an earlier version's form, its id running") << "old" << true;
        QTest::newRow("a host name this machine no longer has") << "renamed" << true;
        QTest::newRow("no machine, an earlier boot") << "lastboot" << true;
        QTest::newRow("another machine of the same host name") << "machine" << false;
    }
    void saleWhoseOwnerCannotBeToldIsSettledByAPerson()
    {
        // Never settled by itself, nor sold; told why, not as a program that
        // "still runs"; settled from the tape only by an operator who
        // answered for it. Another machine's sale is that machine's.
        QFETCH(QString, owner);
        QFETCH(bool, byAPerson);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        // A running sleep gives a live process id on this machine to name in the owner record. It
        // is killed at the end of the test.
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        const WorkOwner self = WorkOwner::ThisProcess();
        WorkOwner named = WorkOwner::ForProcess(sleeper.processId());
        // Clearing the machine gives a record that cannot show which machine it came from; the
        // last row sets another machine's id instead.
        named.machine.clear();
        if (owner == QLatin1String("old")) {
            // The old row parses the earlier host/pid text, with this host name and the sleeper's
            // id.
            named = WorkOwner::FromStored(QStringLiteral("%1/%2").arg(self.workstation).arg(sleeper.processId()));
        } else if (owner == QLatin1String("renamed")) {
            named.workstation = QStringLiteral("KASSA-OLD");
            named.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
        } else if (owner == QLatin1String("lastboot")) {
            named.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
        } else {
            named.machine = QStringLiteral("0123456789abcdef0123456789abcdef");
        }
        // Every form must still parse as a known owner, so the test exercises the judgement and
        // not the parsing.
        QVERIFY(named.IsKnown());
        payment.FiscalSale = SaleState::Started;
        payment.FiscalSaleDate = QDateTime(QDate(2026, 12, 14), QTime(18, 5));
        payment.FiscalSaleOwner = named;
        // BegunByAnother is true in all four rows. OwnerCannotBeTold chooses between
        // kOwnerCannotBeTold and kBegunOnAnotherMachine, filled with payment, date, workstation
        // text and process.
        const FiscalSale sale(RecordingContext(driver, 1));
        QVERIFY(sale.BegunByAnother(payment));
        QCOMPARE(sale.OwnerCannotBeTold(payment), byAPerson);
        const QString told =
            (byAPerson ? FiscalSale::kOwnerCannotBeTold : FiscalSale::kBegunOnAnotherMachine)
                .arg(17)
                .arg(QStringLiteral("14.12.2026 18:05"), named.WorkstationText())
                .arg(named.process);
        QCOMPARE(sale.BegunByAnotherText(payment), told);
        QVERIFY(!told.contains(QStringLiteral("еще работает")));
        // Neither a sale nor a tape answer given without the operator's confirmation has any
        // effect.
        QCOMPARE(RecordingSale(driver, 1).Run(17).kind, FiscalSale::Outcome::NotStarted);
        QVERIFY(!RecordingSale(driver, 1).SettleFromTape(17, true));
        QCOMPARE(NoticeTexts(), (QStringList{"2 " + told, "2 " + told}));
        QVERIFY(records.isEmpty());
        QVERIFY(reg->Calls().isEmpty());
        // The question names it; only an operator's answer settles it.
        const QString question = FiscalSale::OwnerQuestion(payment, true);
        QVERIFY(question.contains(named.WorkstationText()));
        QVERIFY(question.contains(QStringLiteral("найден на контрольной ленте")));
        // The third argument carries the operator's confirmation. It settles the three
        // unknown-owner rows as made and leaves another machine's sale started.
        QCOMPARE(RecordingSale(driver, 1).SettleFromTape(17, true, true), byAPerson);
        QCOMPARE(payment.FiscalSale, byAPerson ? SaleState::Made : SaleState::Started);
        QVERIFY(reg->Calls().isEmpty());
        sleeper.kill();
        sleeper.waitForFinished();
    }

    void ownerLivesOnlyWhileItsProcessRuns()
    {
        // The one owner check of shared work: this program's own sale, one
        // of no recorded owner and one whose process has ended are nobody
        // else's; a live process on this machine, or a program on another
        // machine (whatever its host name), still works on its sale, and one
        // whose record names no machine and not this boot can never be told.
        // A process that took the id of the one that ended (a later start) is
        // not it; nor is any process of an earlier boot of this machine.
        using State = WorkOwner::State;
        // This process must have a start time and a machine id, the fields the checks compare.
        const WorkOwner self = WorkOwner::ThisProcess();
        QVERIFY(self.started > 0);
        QVERIFY(!self.machine.isEmpty());
        // Neither this process's own sale nor an owner with nothing recorded counts as live for
        // OwnerLives.
        QCOMPARE(WorkOwner::Of(self), State::ThisProcess);
        QVERIFY(!FiscalSale::OwnerLives(self));
        QCOMPARE(WorkOwner::Of(WorkOwner()), State::Unknown);
        QVERIFY(!FiscalSale::OwnerLives(WorkOwner()));
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        const WorkOwner live = WorkOwner::ForProcess(sleeper.processId());
        QVERIFY(live.IsKnown() && live.started > 0);
        QCOMPARE(live.machine, self.machine);
        // Variants of the live owner, each changing one field. The table pairs each with the state
        // Of must return while the sleeper runs.
        WorkOwner earlier = live;
        // One unit off the recorded start means the id now belongs to a different start, so the
        // verdict is Ended.
        earlier.started -= 1;
        WorkOwner older = live;   // a sale recorded before the start was
        // With no start and no boot recorded, only the id is compared, so this owner reads as
        // Lives while the sleeper runs.
        older.started = 0;
        older.boot.clear();
        WorkOwner lastBoot = live;
        lastBoot.boot = QStringLiteral("00000000-0000-0000-0000-000000000000");
        WorkOwner renamed = live;  // this machine under another host name
        renamed.workstation += QStringLiteral("-renamed");
        WorkOwner clone = live;    // another machine of this host name
        clone.machine = QStringLiteral("0123456789abcdef0123456789abcdef");
        WorkOwner noMachine = live;  // an earlier version's record, this boot
        noMachine.machine.clear();
        WorkOwner noMachineLastBoot = lastBoot;
        noMachineLastBoot.machine.clear();
        // A host name that is not this one and process 77, with the remaining fields empty:
        // CannotTell.
        const WorkOwner elsewhere{self.workstation + QStringLiteral("-other"), 77, 0, QString()};
        const QList<QPair<WorkOwner, State>> table{
            {live, State::Lives},          {older, State::Lives},          {earlier, State::Ended},
            {lastBoot, State::Ended},      {renamed, State::Lives},        {clone, State::Elsewhere},
            {noMachine, State::Lives},     {noMachineLastBoot, State::CannotTell},
            {elsewhere, State::CannotTell}};
        for (const auto& row : table) {
            QCOMPARE(WorkOwner::Of(row.first), row.second);
            // OwnerLives holds for each state in which someone else may still work on the sale:
            // Lives, Elsewhere and CannotTell.
            QCOMPARE(FiscalSale::OwnerLives(row.first), row.second == State::Lives || row.second == State::Elsewhere
                                                            || row.second == State::CannotTell);
            // Stored and read back, the check says the same.
            QCOMPARE(WorkOwner::FromStored(row.first.Stored()), row.first);
            // The round trip must keep the machine id too, and it is compared on its own here.
            QCOMPARE(WorkOwner::FromStored(row.first.Stored()).machine, row.first.machine);
        }
        // The words name another machine of this host name as such.
        QVERIFY(clone.WorkstationText().contains(QStringLiteral("другой компьютер")));
        QCOMPARE(live.WorkstationText(), live.workstation);
        // The stored forms of earlier versions name no machine: only this
        // boot shows they are this machine's.
        QCOMPARE(WorkOwner::Of(QStringLiteral("%1/%2").arg(self.workstation).arg(sleeper.processId())), State::CannotTell);
        // The space-separated form with a start time also cannot be told. Only the four-part slash
        // form, whose boot matches this boot, reads as Lives.
        QCOMPARE(WorkOwner::Of(QStringLiteral("%1 %2 %3").arg(self.workstation).arg(sleeper.processId()).arg(live.started)),
                 State::CannotTell);
        QCOMPARE(WorkOwner::Of(QStringLiteral("%1/%2/%3/%4").arg(self.workstation).arg(sleeper.processId()).arg(live.started)
                                   .arg(live.boot)),
                 State::Lives);
        // After the sleeper ends, owners judged by id and start read Ended, while another
        // machine's owner stays Elsewhere.
        sleeper.kill();
        QVERIFY(sleeper.waitForFinished());
        QCOMPARE(WorkOwner::Of(live), State::Ended);
        QCOMPARE(WorkOwner::Of(older), State::Ended);
        QCOMPARE(WorkOwner::Of(noMachine), State::Ended);
        QCOMPARE(WorkOwner::Of(clone), State::Elsewhere);
        QVERIFY(!FiscalSale::OwnerLives(live));
        // Malformed stored texts, with non-numeric ids, missing parts or an empty host, all parse
        // as unknown.
        for (const char* garbled : {"host/x", "", "host", "/12", "host 12", "host/12/x/boot", "host 1 x", "/12/3//"})
            QVERIFY2(!WorkOwner::FromStored(QString::fromLatin1(garbled)).IsKnown(), garbled);
        // Parts are taken from the right, so a host name that contains slashes is kept whole.
        QCOMPARE(WorkOwner::FromStored(QStringLiteral("a/b/12//")).workstation, QStringLiteral("a/b"));
    }

    void endedProcessNotCollectedHasEnded()
    {
        // A process that has ended is ended, though its parent has not
        // collected it yet (a zombie keeps its id and start until then).
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        QVERIFY(child > 0);
        const WorkOwner owner = WorkOwner::ForProcess(child);
        QVERIFY(owner.IsKnown());
        // Before the kill the child is a live process with a known start.
        QCOMPARE(WorkOwner::Of(owner), WorkOwner::State::Lives);
        QCOMPARE(::kill(child, SIGKILL), 0);
        // Ended, and not collected: its state is Z.
        const auto state = [child]() {
            // The state letter follows the last ')' and a space in /proc/<pid>/stat. Searching
            // from the right skips any ')' in the command name.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
            const QByteArray text = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
            return text.mid(text.lastIndexOf(')') + 2, 1);
        };
        // Waits up to about ten seconds, 1 ms at a time, for the kernel to mark the child Z.
        for (int i = 0; i < 10000 && state() != "Z"; ++i)
            QThread::msleep(1);
        QCOMPARE(state(), QByteArray("Z"));
        // A zombie counts as Ended, and ForProcess no longer returns a known owner for it.
        QCOMPARE(WorkOwner::Of(owner), WorkOwner::State::Ended);
        QVERIFY(!WorkOwner::ForProcess(child).IsKnown());
        int status = 0;
        // Reaping the child does not change the verdict.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QCOMPARE(WorkOwner::Of(owner), WorkOwner::State::Ended);
    }

    void receiptLeftOpenIsNamedAfterARestart_data()
    {
        // What stopped the first sale with its receipt open.
        QTest::addColumn<QString>("stop");
        // Both stops come after StartReceipt, so the receipt is already open on the register.
        QTest::newRow("tender refused") << "TenderReceipt:18";
        QTest::newRow("total refused") << "TotalReceipt:36";
    }
    void receiptLeftOpenIsNamedAfterARestart()
    {
        QFETCH(QString, stop);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        // A state file, so restart() below brings the register back with its receipt still open.
        reg->setStateFile(qPrintable(dir->filePath(QStringLiteral("register.state"))));
        payment.FiscalSale = SaleState::Owed;
        reg->setResult(stop.section(':', 0, 0).toLatin1().constData(), stop.section(':', 1).toInt(), 1);
        RecordingSale(driver, 0).Run(17);
        // The refused step returns the payment to owed, but the receipt stays open on the
        // register.
        QCOMPARE(payment.FiscalSale, SaleState::Owed);
        QCOMPARE(reg->receiptOpen(), 1);

        // A new program, the register as it was left: the sale that finds
        // the receipt open says so, and what to do on the register.
        reg->restart();
        // After the restart the register still has the receipt open, read from its state file.
        QCOMPARE(reg->receiptOpen(), 1);
        notices.clear();
        // The next sale runs into the open receipt, gives the left-open notice and keeps the
        // payment owed.
        RecordingSale(driver, 0).Run(17);
        QCOMPARE(NoticeTexts(), QStringList{"2 " + FiscalSale::kReceiptLeftOpen.arg(17)});
        QVERIFY(FiscalSale::ReceiptLeftOpen());
        QCOMPARE(payment.FiscalSale, SaleState::Owed);
        QCOMPARE(reg->Calls().last(), QStringLiteral("CloseDLL()"));
        // Once the receipt is annulled on the register, the next sale is made and the tape holds
        // one receipt.
        QCOMPARE(reg->cancel(), 1);
        RecordingSale(driver, 0).Run(17);
        QCOMPARE(payment.FiscalSale, SaleState::Made);
        QCOMPARE(reg->Tape().size(), 1);
    }

    void secondCallerDuringASaleStartsNothing()
    {
        // The empty section's message is shown while the receipt is open;
        // whatever the turning event loop starts then starts nothing.
        QObject parent;
        // The empty section makes the sale send a notice mid-receipt, and that notice is where the
        // nested calls below are made.
        IskraWinDriver* driver = Driver(QString(), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState::Owed;
        FiscalSale::Context context = RecordingContext(driver, 1);
        // Guards the nested calls so they run once, on the first notice only.
        bool inside = false;
        const auto notify = context.notify;
        // A separate context whose notify is not wrapped, so the nested sales do not recurse into
        // the block below.
        FiscalSale::Context second = RecordingContext(driver, 1);
        context.notify = [&](const LogEntryContainer& entry) {
            notify(entry);
            if (inside)
                return;
            inside = true;
            // While the outer sale runs, SaleInProgress names its payment.
            QCOMPARE(FiscalSale::SaleInProgress(), 17);
            FiscalSale(second).Run(17);   // the same payment, begun
            FiscalSale(second).Run(18);   // another payment
            QVERIFY(!FiscalSale(second).SettleFromTape(17, true));
        };
        FiscalSale(context).Run(17);
        // After the sale returns the marker is back to -1, and the register saw one connection and
        // one receipt.
        QCOMPARE(FiscalSale::SaleInProgress(), -1);
        QCOMPARE(reg->Count("StartReceipt"), 1);
        QCOMPARE(reg->Count("OpenDLLPlus"), 1);
        QCOMPARE(reg->closed(), 1);
        QCOMPARE(payment.FiscalSale, SaleState::Made);
        QCOMPARE(records, (QStringList{"17 1>2", "17 2>3"}));
        QVERIFY(questions.isEmpty());
        // The nested run of 17 was told the sale is begun elsewhere, and the nested run of 18 was
        // told the register is busy with 17.
        QVERIFY(NoticeTexts().contains("2 " + FiscalSale::kBegunElsewhere.arg(17)));
        QVERIFY(NoticeTexts().contains("1 " + FiscalSale::kRegisterBusy.arg(18).arg(17)));
    }

    void settlingNeedsABegunSale_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("owed") << int(SaleState::Owed);
        QTest::newRow("made") << int(SaleState::Made);
        QTest::newRow("none due") << int(SaleState::None);
    }
    void settlingNeedsABegunSale()
    {
        QFETCH(int, state);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("1"), &parent);
        QVERIFY(driver);
        payment.FiscalSale = SaleState(state);
        // Only a begun sale can be settled. Both answers fail for owed, made and none due, and
        // nothing is recorded or called.
        QVERIFY(!RecordingSale(driver, 1).SettleFromTape(17, true));
        QVERIFY(!RecordingSale(driver, 1).SettleFromTape(17, false));
        QCOMPARE(int(payment.FiscalSale), state);
        QVERIFY(records.isEmpty());
        QVERIFY(reg->Calls().isEmpty());
    }

    void saleLineTexts_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("data");
        QTest::addColumn<double>("accepted");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("number");
        QTest::addColumn<int>("amount");
        // At 33 characters the provider's spaces become underscores; at 32 they are kept.
        QTest::newRow("33 characters") << "Российская сеть связи и интернета" << "79001112233" << 10000.0
                                       << "Российская_сеть_связи_и_интернета" << "79001112233" << 10000;
        QTest::newRow("32 characters") << "Российская сеть связи и интернет" << "79001112233" << 10000.0
                                       << "Российская сеть связи и интернет" << "79001112233" << 10000;
        // Leading empty fields are skipped, and the number is the first non-empty field.
        QTest::newRow("first field empty") << "Билайн" << "&#x9;&#x9;4951234567&#x9;x" << 15050.0 << "Билайн"
                                           << "4951234567" << 15050;
        // The amount is truncated, not rounded: 15050.999 gives 15050.
        QTest::newRow("fraction of a kopeck") << "Билайн" << "1" << 15050.999 << "Билайн" << "1" << 15050;
        QTest::newRow("no field") << "Билайн" << "" << 100.0 << "Билайн" << "" << 100;
        // ESC, U+0085 and NUL are removed, CR LF and tab each become one space, and bars become
        // slashes, giving "Билайн x/y" and "7900 111/2".
        QTest::newRow("control characters and bars")
            << QString::fromUtf16(u"Би\u001bлайн\r\nx|y\u0085") << QString::fromUtf16(u"7900\t111|2\u0000&#x9;x")
            << 100.0 << "Билайн x/y" << "7900 111/2" << 100;
    }
    void saleLineTexts()
    {
        QFETCH(QString, provider);
        QFETCH(QString, data);
        QFETCH(double, accepted);
        QFETCH(QString, name);
        QFETCH(QString, number);
        QFETCH(int, amount);
        // Checks the rows themselves: only the 33-character provider expects underscores.
        QCOMPARE(provider.size() == 33, name.contains('_'));
        payment.ProviderName = provider;
        payment.PaymentData = data;
        payment.AcceptedAmount = accepted;
        // The text helpers are checked directly, then the same values must reach the register in
        // section 4's sale line and in the tender.
        QCOMPARE(FiscalSale::NameText(payment), name);
        QCOMPARE(FiscalSale::NumberText(payment), number);
        QCOMPARE(FiscalSale::Amount(payment), amount);
        QObject parent;
        IskraWinDriver* driver = Driver(QStringLiteral("4"), &parent);
        QVERIFY(driver);
        Sale(driver).Run(17);
        QVERIFY(reg->Calls().contains(QStringLiteral(R"(ItemDepReceiptPlus(4, 1, %1, 1000, "", "", "Оператор: %2|Номер телефона: %3"))")
                                          .arg(amount)
                                          .arg(name, number)));
        QVERIFY(reg->Calls().contains(QStringLiteral(R"(TenderReceipt(0, %1, ""))").arg(amount)));
    }
};

// Qt Test's main creates the application and runs every private slot of TestFiscal, once for each
// data row.
QTEST_MAIN(TestFiscal)
#include "tst_fiscal.moc"
