// The owed fiscal sales at volume: 5,000 payments owing their sale (the
// register was off for days) and their list on screen, as the main window
// opens it at start. A payment as the journal handles it (stored owing its
// sale, sold on the stand-in register, the list told) costs about what it
// costs with nothing owed: the list changes by the payment's row, never by
// reading itself again.
//
// Two workstations in the process, one with nothing owed (the floor) and one
// with 5,000 owed, each with its journal and its list open, take their
// payments in turns, so both are measured under the same load of the machine.
//
//   payment_none_owed_cpu_ms, payment_owed_cpu_ms, payment_owed_over_none: the
//     processor time of a payment the register sells, without and with 5,000
//     owed (medians), and their ratio (target 1.2 at most); the store's disk
//     syncs make the time on the clock wander, so it is printed beside
//     (payment_*_wall_ms);
//   payment_unsold_*: the same when the register refuses the sale (the
//     payment's row joins the list);
//   owed_open_ms: opening the list of 5,000 (read, shown, the register asked);
//   owed_reload_ms: what reading the whole list again would cost a payment;
//   owed_count_ms, owed_list_ms: the store's count and list apart.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLibrary>
#include <QMainWindow>

#include <memory>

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

// The process's processor time in nanoseconds.
double CpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// A workstation with the register in use, its journal and its owed list.
struct Workstation
{
    roadtest::PaymentStation station;
    IskraWinDriver driver;
    std::unique_ptr<RequestsManager> queue;
    std::unique_ptr<QMainWindow> mainWindow;
    PaymentsTableWidget* journal = nullptr;
    int serial = 0;
    std::vector<double> cpu;
    std::vector<double> wall;

    ~Workstation()
    {
        SetShell(&station.shell);
        delete journal;
        station.shell.requestQueue = nullptr;
        station.shell.iskraDriver = nullptr;
    }

    bool Start()
    {
        if (!bench::StartStation(station) || !station.AddProvider(kProvider, QStringLiteral("МегаСвязь")))
            return false;
        station.shell.dataPath = station.Folder() + QStringLiteral("/data");
        QFile devices(station.shell.dataPath + QStringLiteral("/devices.config.xml"));
        if (!devices.open(QIODevice::WriteOnly))
            return false;
        devices.write("<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n <printer/>\n <iskra>\n  <port>COM2</port>\n"
                      "  <baudrate>19200</baudrate>\n  <operPass>7</operPass>\n  <sectionId>1</sectionId>\n </iskra>\n"
                      "</devices>\n");
        devices.close();
        driver.SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
        if (!driver.LoadSettings(station.shell.dataPath))
            return false;
        station.shell.iskraDriver = &driver;
        station.shell.settings.UseSystemPrinting = false;
        station.shell.settings.UseIskraDevice = true;
        station.shell.user.Name = QStringLiteral("kassir");
        SetShell(&station.shell);
        queue = std::make_unique<RequestsManager>(3600000, 3600000, 10);
        station.shell.requestQueue = queue.get();
        mainWindow = std::make_unique<QMainWindow>();
        journal = new PaymentsTableWidget(mainWindow.get());
        return true;
    }

    int Store(const QDateTime& when)
    {
        Payment payment(-1, 0, kProvider, QString(), 10000, 9800,
                        QStringLiteral("916%1").arg(++serial, 7, 10, QLatin1Char('0')), 100, 100, when, when, false);
        payment.FiscalSale = SaleState::Owed;
        return station.core->AddPayment(payment);
    }

    // A payment as the journal takes it: stored owing its sale, then sold
    // (or refused by the register) and the list told; its times kept.
    void Pay(bool sold, void (*refuse)(const char*, int, int), bool keep)
    {
        SetShell(&station.shell);
        QElapsedTimer clock;
        const double start = CpuNs();
        clock.start();
        const int id = Store(QDateTime::currentDateTime());
        if (!sold)
            refuse("StartSeans", 21, 1);
        journal->OnPaymentRegistered(id);
        if (keep) {
            wall.push_back(double(clock.nsecsElapsed()));
            cpu.push_back(CpuNs() - start);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int owed = bench::Sized(5000, 50);
    const int runs = bench::Sized(61, 3);
    QLibrary azimuth(QStringLiteral(AZIMUTH_LIBRARY));
    const auto refuse =
        reinterpret_cast<void (*)(const char*, int, int)>(azimuth.load() ? azimuth.resolve("AzimuthTest_SetResult") : nullptr);
    if (!refuse) {
        std::printf("error: the stand-in register's controls are missing\n");
        return 0;
    }
    Workstation none;
    Workstation many;
    if (!none.Start() || !many.Start()) {
        std::printf("error: a workstation did not start\n");
        return 0;
    }
    // The register off for days: their sales owed, dated before today.
    SetShell(&many.station.shell);
    const QDateTime before = QDateTime::currentDateTime().addDays(-3);
    for (int i = 0; i < owed; ++i) {
        if (many.Store(before.addSecs(i)) < 0) {
            std::printf("error: payment %d not stored\n", i);
            return 0;
        }
    }
    QElapsedTimer opening;
    opening.start();
    many.journal->ShowOwedSalesIfAny();
    QCoreApplication::processEvents();
    const double open = opening.nsecsElapsed() / 1e6;
    SetShell(&none.station.shell);
    none.journal->OwedSales()->Reload();
    none.journal->OwedSales()->show();
    QCoreApplication::processEvents();

    // In turns, each side first every other time.
    const auto measure = [&](bool sold, double* noneCpu, double* manyCpu, double* noneWall, double* manyWall) {
        for (Workstation* side : {&none, &many}) {
            side->cpu.clear();
            side->wall.clear();
            side->Pay(sold, refuse, false);  // warm
        }
        for (int i = 0; i < runs; ++i) {
            Workstation* first = i % 2 ? &many : &none;
            Workstation* second = i % 2 ? &none : &many;
            first->Pay(sold, refuse, true);
            second->Pay(sold, refuse, true);
        }
        *noneCpu = bench::Median(none.cpu) / 1e6;
        *manyCpu = bench::Median(many.cpu) / 1e6;
        *noneWall = bench::Median(none.wall) / 1e6;
        *manyWall = bench::Median(many.wall) / 1e6;
    };
    double noneSold = 0, manySold = 0, noneSoldWall = 0, manySoldWall = 0;
    measure(true, &noneSold, &manySold, &noneSoldWall, &manySoldWall);
    double noneUnsold = 0, manyUnsold = 0, noneUnsoldWall = 0, manyUnsoldWall = 0;
    measure(false, &noneUnsold, &manyUnsold, &noneUnsoldWall, &manyUnsoldWall);

    SetShell(&many.station.shell);
    OwedSalesWindow* list = many.journal->OwedSales();
    const int listed = list->Count();
    int seen = 0;
    const double count = bench::MedianNs(runs, [&]() { seen = many.station.core->CountPaymentsOwingFiscalSale(); }) / 1e6;
    const double whole =
        bench::MedianNs(runs, [&]() { seen = int(many.station.core->GetPaymentsOwingFiscalSale().size()); }) / 1e6;
    const double reload = bench::MedianNs(bench::Sized(9, 1), [&]() { seen = list->Reload(); }) / 1e6;
    Q_UNUSED(seen);

    bench::PrintFigure("owed_sales", listed, 0);
    bench::PrintFigure("payment_none_owed_cpu_ms", noneSold, 3);
    bench::PrintFigure("payment_owed_cpu_ms", manySold, 3);
    bench::PrintFigure("payment_owed_over_none", noneSold > 0 ? manySold / noneSold : -1, 2);
    bench::PrintFigure("payment_none_owed_wall_ms", noneSoldWall, 3);
    bench::PrintFigure("payment_owed_wall_ms", manySoldWall, 3);
    bench::PrintFigure("payment_unsold_none_owed_cpu_ms", noneUnsold, 3);
    bench::PrintFigure("payment_unsold_owed_cpu_ms", manyUnsold, 3);
    bench::PrintFigure("payment_unsold_owed_over_none", noneUnsold > 0 ? manyUnsold / noneUnsold : -1, 2);
    bench::PrintFigure("payment_unsold_none_owed_wall_ms", noneUnsoldWall, 3);
    bench::PrintFigure("payment_unsold_owed_wall_ms", manyUnsoldWall, 3);
    bench::PrintFigure("owed_open_ms", open, 1);
    bench::PrintFigure("owed_reload_ms", reload, 3);
    bench::PrintFigure("owed_count_ms", count, 3);
    bench::PrintFigure("owed_list_ms", whole, 3);
    return 0;
}
