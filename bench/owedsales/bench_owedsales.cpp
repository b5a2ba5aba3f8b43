// The owed fiscal sales at volume: 5,000 payments owing their sale (the
// register was off for days). What a new payment costs the journal's count of
// them, as it is now (owed_refresh_hidden_ms: the count alone while the list
// is not on screen) and as the list read every time would cost
// (owed_reload_ms: the whole list read and shown), with their ratio; the
// store's count (owed_count_ms) and list (owed_list_ms) apart.

#include <QApplication>

#include "benchfigures.h"
#include "benchsize.h"
#include "itavcore.h"
#include "owedsaleswindow.h"
#include "paymentstation.h"
#include "stationbench.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int owed = bench::Sized(5000, 50);
    const int runs = bench::Sized(15, 1);
    roadtest::PaymentStation station;
    if (!bench::StartStation(station) || !station.AddProvider(501, QStringLiteral("МегаСвязь")))
        return 0;
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < owed; ++i) {
        Payment payment(-1, 0, 501, QString(), 10000, 9800, QStringLiteral("916%1").arg(i, 7, 10, QLatin1Char('0')), 100,
                        100, now, now, false);
        payment.FiscalSale = SaleState::Owed;
        if (station.core->AddPayment(payment) < 0) {
            std::printf("error: payment %d not stored\n", i);
            return 0;
        }
    }
    OwedSalesWindow window;
    int seen = 0;
    const double count = bench::MedianNs(runs, [&]() { seen = station.core->CountPaymentsOwingFiscalSale(); }) / 1e6;
    const double list = bench::MedianNs(runs, [&]() { seen = int(station.core->GetPaymentsOwingFiscalSale().size()); }) / 1e6;
    const double refresh = bench::MedianNs(runs, [&]() { seen = window.Refresh(); }) / 1e6;
    const double reload = bench::MedianNs(runs, [&]() { seen = window.Reload(); }) / 1e6;
    bench::PrintFigure("owed_sales", seen, 0);
    bench::PrintFigure("owed_count_ms", count, 3);
    bench::PrintFigure("owed_list_ms", list, 3);
    bench::PrintFigure("owed_refresh_hidden_ms", refresh, 3);
    bench::PrintFigure("owed_reload_ms", reload, 3);
    bench::PrintFigure("owed_reload_over_refresh", refresh > 0 ? reload / refresh : 0, 1);
    return 0;
}
