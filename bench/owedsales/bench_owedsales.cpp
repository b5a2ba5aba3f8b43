// The owed fiscal sales at volume: 5,000 payments owing their sale (the
// register was off for days) and their list on screen, as the main window
// opens it at start. A payment as the journal handles it (stored owing its
// sale, sold on the stand-in register, the list told) costs about what it
// costs with nothing owed: the list changes by the payment's row, never by
// reading itself again.
//
//   payment_none_owed_cpu_ms, payment_owed_cpu_ms, payment_owed_over_none: the
//     processor time of a payment the register sells, with the list open,
//     without and with 5,000 owed (medians), and their ratio (target 1.2 at
//     most); the store's disk syncs make the time on the clock wander with
//     the machine's load, so it is printed beside (payment_*_wall_ms);
//   payment_unsold_*: the same when the register refuses the sale (the
//     payment's row joins the list);
//   owed_open_ms: opening the list of 5,000 (read, shown, the register asked);
//   owed_reload_ms: what reading the whole list again would cost a payment;
//   owed_count_ms, owed_list_ms: the store's count and list apart.

#include <QApplication>
#include <QFile>
#include <QLibrary>
#include <QMainWindow>

#include <time.h>

#include "benchfigures.h"
#include "benchsize.h"
#include "iskrawindriver.h"
#include "itavcore.h"
#include "owedsaleswindow.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "requestsmanager.h"
#include "stationbench.h"

namespace {

const int kProvider = 501;

int StorePayment(roadtest::PaymentStation& station, int serial, const QDateTime& when)
{
    Payment payment(-1, 0, kProvider, QString(), 10000, 9800, QStringLiteral("916%1").arg(serial, 7, 10, QLatin1Char('0')),
                    100, 100, when, when, false);
    payment.FiscalSale = SaleState::Owed;
    return station.core->AddPayment(payment);
}

// The process's processor time in nanoseconds.
double CpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

struct Figures
{
    double cpu = 0;
    double wall = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int owed = bench::Sized(5000, 50);
    const int runs = bench::Sized(61, 3);
    roadtest::PaymentStation station;
    if (!bench::StartStation(station) || !station.AddProvider(kProvider, QStringLiteral("МегаСвязь")))
        return 0;
    station.shell.dataPath = station.Folder() + QStringLiteral("/data");
    QFile devices(station.shell.dataPath + QStringLiteral("/devices.config.xml"));
    if (!devices.open(QIODevice::WriteOnly)) {
        std::printf("error: no devices file\n");
        return 0;
    }
    devices.write("<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n <printer/>\n <iskra>\n  <port>COM2</port>\n"
                  "  <baudrate>19200</baudrate>\n  <operPass>7</operPass>\n  <sectionId>1</sectionId>\n </iskra>\n</devices>\n");
    devices.close();
    IskraWinDriver driver;
    driver.SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    if (!driver.LoadSettings(station.shell.dataPath)) {
        std::printf("error: register settings not read\n");
        return 0;
    }
    QLibrary azimuth(QStringLiteral(AZIMUTH_LIBRARY));
    const auto refuse = reinterpret_cast<void (*)(const char*, int, int)>(azimuth.load() ? azimuth.resolve("AzimuthTest_SetResult") : nullptr);
    if (!refuse) {
        std::printf("error: the stand-in register's controls are missing\n");
        return 0;
    }
    station.shell.iskraDriver = &driver;
    station.shell.settings.UseSystemPrinting = false;
    station.shell.settings.UseIskraDevice = true;
    station.shell.user.Name = QStringLiteral("kassir");
    RequestsManager queue(3600000, 3600000, 10);
    station.shell.requestQueue = &queue;
    QMainWindow mainWindow;
    auto* journal = new PaymentsTableWidget(&mainWindow);
    OwedSalesWindow* list = journal->OwedSales();
    list->Reload();
    list->show();
    QCoreApplication::processEvents();

    int serial = 0;
    const QDateTime today = QDateTime::currentDateTime();
    // A payment as the journal takes it: stored owing its sale, then sold (or
    // refused by the register) and the list told.
    const auto payment = [&](bool sold) {
        const int id = StorePayment(station, ++serial, today);
        if (!sold)
            refuse("StartSeans", 21, 1);
        journal->OnPaymentRegistered(id);
    };
    const auto measure = [&](bool sold) {
        payment(sold);  // warm
        std::vector<double> cpu;
        std::vector<double> wall;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer clock;
            const double start = CpuNs();
            clock.start();
            payment(sold);
            wall.push_back(double(clock.nsecsElapsed()));
            cpu.push_back(CpuNs() - start);
        }
        return Figures{bench::Median(cpu) / 1e6, bench::Median(wall) / 1e6};
    };
    const Figures noneSold = measure(true);
    const Figures noneUnsold = measure(false);

    // The register off for days: their sales owed, dated before today.
    const QDateTime before = today.addDays(-3);
    for (int i = 0; i < owed; ++i) {
        if (StorePayment(station, ++serial, before.addSecs(i)) < 0) {
            std::printf("error: payment %d not stored\n", i);
            return 0;
        }
    }
    list->hide();
    QElapsedTimer opening;
    opening.start();
    journal->ShowOwedSalesIfAny();
    QCoreApplication::processEvents();
    const double open = opening.nsecsElapsed() / 1e6;
    const int listed = list->Count();
    const Figures owedSold = measure(true);
    const Figures owedUnsold = measure(false);

    int seen = 0;
    const double count = bench::MedianNs(runs, [&]() { seen = station.core->CountPaymentsOwingFiscalSale(); }) / 1e6;
    const double whole = bench::MedianNs(runs, [&]() { seen = int(station.core->GetPaymentsOwingFiscalSale().size()); }) / 1e6;
    const double reload = bench::MedianNs(bench::Sized(9, 1), [&]() { seen = list->Reload(); }) / 1e6;

    bench::PrintFigure("owed_sales", listed, 0);
    bench::PrintFigure("payment_none_owed_cpu_ms", noneSold.cpu, 3);
    bench::PrintFigure("payment_owed_cpu_ms", owedSold.cpu, 3);
    bench::PrintFigure("payment_owed_over_none", noneSold.cpu > 0 ? owedSold.cpu / noneSold.cpu : -1, 2);
    bench::PrintFigure("payment_none_owed_wall_ms", noneSold.wall, 3);
    bench::PrintFigure("payment_owed_wall_ms", owedSold.wall, 3);
    bench::PrintFigure("payment_unsold_none_owed_cpu_ms", noneUnsold.cpu, 3);
    bench::PrintFigure("payment_unsold_owed_cpu_ms", owedUnsold.cpu, 3);
    bench::PrintFigure("payment_unsold_owed_over_none", noneUnsold.cpu > 0 ? owedUnsold.cpu / noneUnsold.cpu : -1, 2);
    bench::PrintFigure("payment_unsold_none_owed_wall_ms", noneUnsold.wall, 3);
    bench::PrintFigure("payment_unsold_owed_wall_ms", owedUnsold.wall, 3);
    bench::PrintFigure("owed_open_ms", open, 1);
    bench::PrintFigure("owed_reload_ms", reload, 3);
    bench::PrintFigure("owed_count_ms", count, 3);
    bench::PrintFigure("owed_list_ms", whole, 3);
    station.shell.requestQueue = nullptr;
    station.shell.iskraDriver = nullptr;
    delete journal;
    Q_UNUSED(seen);
    return 0;
}
