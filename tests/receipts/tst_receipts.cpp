// Receipts of the payments journal: the fiscal sale run for a registered
// payment, over the real core, a fake shell and our stand-in register.
#include <QtTest>

#include <QFile>
#include <QLibrary>
#include <QMainWindow>

#include <memory>

#include "iskrawindriver.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "requestsmanager.h"

using namespace roadtest;

namespace {

const int kProvider = 501;

// The stand-in register's call log.
QStringList RegisterCalls(QLibrary& library)
{
    auto callLog = reinterpret_cast<int (*)(char*, int)>(library.resolve("AzimuthTest_CallLog"));
    if (!callLog)
        return {QStringLiteral("<no call log>")};
    QByteArray buffer(callLog(nullptr, 0) + 1, '\0');
    callLog(buffer.data(), int(buffer.size()));
    return QString::fromUtf8(buffer.constData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestReceipts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void registeredPaymentIsSoldOnTheRegister();

private:
    int Store(double accepted, double accounted, int cost, const QString& data);
    void Open();

    std::unique_ptr<PaymentStation> station;
    std::unique_ptr<QMainWindow> mainWindow;
    std::unique_ptr<RequestsManager> queue;
    std::unique_ptr<IskraWinDriver> register_;
    QLibrary azimuth{QStringLiteral(AZIMUTH_LIBRARY)};
    PaymentsTableWidget* journal = nullptr;
};

void TestReceipts::init()
{
    station.reset(new PaymentStation);
    QString error;
    QVERIFY2(station->Start(&error), qPrintable(error));
    QVERIFY(station->AddProvider(kProvider, QStringLiteral("Связь Москва")));
    station->shell.user.Name = QStringLiteral("kassir");
    station->shell.dataPath = station->Folder() + QStringLiteral("/data");
    QVERIFY(azimuth.load());
    reinterpret_cast<void (*)()>(azimuth.resolve("AzimuthTest_Reset"))();
}

void TestReceipts::cleanup()
{
    delete journal;
    journal = nullptr;
    mainWindow.reset();
    station->shell.requestQueue = nullptr;
    station->shell.iskraDriver = nullptr;
    queue.reset();
    register_.reset();
    station.reset();
}

int TestReceipts::Store(double accepted, double accounted, int cost, const QString& data)
{
    const QDateTime created(QDate(2026, 12, 14), QTime(10, 5, 7));
    Payment payment(0, 0, kProvider, QString(), accepted, accounted, data, 100, 100, created, created, false);
    payment.Cost = cost;
    return station->core->AddPayment(payment);
}

void TestReceipts::Open()
{
    queue.reset(new RequestsManager(3600000, 3600000, 10));
    station->shell.requestQueue = queue.get();
    mainWindow.reset(new QMainWindow);
    journal = new PaymentsTableWidget(mainWindow.get());
}

void TestReceipts::registeredPaymentIsSoldOnTheRegister()
{
    QFile devices(station->shell.dataPath + QStringLiteral("/devices.config.xml"));
    QVERIFY(devices.open(QIODevice::WriteOnly));
    devices.write("<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n <printer/>\n <iskra>\n  <port>COM2</port>\n"
                  "  <baudrate>19200</baudrate>\n  <operPass>7</operPass>\n  <sectionId>2</sectionId>\n </iskra>\n</devices>\n");
    devices.close();
    register_.reset(new IskraWinDriver);
    register_->SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY(register_->LoadSettings(station->shell.dataPath));
    station->shell.iskraDriver = register_.get();
    station->shell.settings.UseSystemPrinting = false;
    station->shell.settings.UseIskraDevice = true;
    const int id = Store(15050, 14800, 0, QStringLiteral("9161234567&#x9;Иванов"));
    QVERIFY(id > 0);
    Open();

    emit queue->PaymentRegistered(id);
    QCOMPARE(RegisterCalls(azimuth),
             (QStringList{R"(OpenDLLPlus("kassir", "7", "COM2", "19200", 1))", "StartSeans()",
                          R"(StartReceipt(0, 2, "", "", ""))",
                          R"(ItemDepReceiptPlus(2, 1, 15050, 1000, "", "", "Оператор: Связь Москва|Номер телефона: 9161234567"))",
                          "TotalReceipt()", R"(TenderReceipt(0, 15050, ""))", "CloseReceipt()", "CloseDLL()"}));
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QVERIFY(station->LogText().contains(QStringLiteral("Receipt close result: 0")));

    // With the register off, a registered payment reaches no register.
    reinterpret_cast<void (*)()>(azimuth.resolve("AzimuthTest_Reset"))();
    station->shell.settings.UseIskraDevice = false;
    emit queue->PaymentRegistered(id);
    QVERIFY(RegisterCalls(azimuth).isEmpty());
}

QTEST_MAIN(TestReceipts)
#include "tst_receipts.moc"
