// The payments journal and the provider tree at volume: with 100,000
// payments stored, of which 5,000 were made today and are final, the time of
// one journal reload of today (the core's read, the rows, the sort and the
// view), and the time of one search of the provider tree over 10,000
// providers. Prints journal_reload_5000_ms and tree_search_10000_ms (the
// median of several runs each).

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "benchfigures.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "providerslistwidget.h"
#include "requestsmanager.h"
#include "stationbench.h"
#include "testclock.h"

namespace {

constexpr int kPayments = 100000;
constexpr int kToday = 5000;
constexpr int kProviders = 10000;
constexpr int kGroups = 40;
constexpr int kRuns = 7;

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDateTime now(QDate(2026, 12, 14), QTime(18, 0));
    guitest::TestClock clock(now);

    roadtest::PaymentStation station;
    if (!bench::StartStation(station))
        return 0;
    ITavCore* core = station.core.get();

    // Providers, in groups.
    const bool providersStored = core->RunInTransaction([&]() {
        for (int id = 1; id <= kProviders; ++id) {
            Provider provider;
            provider.ProviderID = id;
            provider.Name = QStringLiteral("Провайдер %1 %2").arg(id).arg(id % 3 == 0 ? "Связь" : "Интернет");
            provider.Group = id % kGroups + 1;
            provider.MinAmount = 100;
            provider.MaxAmount = 1500000;
            provider.SupportPhone = provider.Message = provider.ReceiptMessage = QStringLiteral("");
            provider.PaymentFields = QStringLiteral("1\t2\t3\tНомер\t\\d+");
            if (!core->AddProvider(provider))
                return false;
        }
        return true;
    });
    // Payments: 95,000 over the past months, then 5,000 made today, final.
    const bool paymentsStored = core->RunInTransaction([&]() {
        for (int i = 0; i < kPayments; ++i) {
            const bool today = i >= kPayments - kToday;
            const QDateTime created = today ? QDateTime(now.date(), QTime(8, 0)).addSecs((i % kToday) * 6)
                                            : now.addDays(-1).addSecs(-qint64(i) * 90);
            Payment payment(0, 100000 + i, i % kProviders + 1, QString(), 10000 + i % 700, 9800 + i % 700,
                            QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i), i % 50 == 0 ? 512 : 100,
                            i % 50 == 0 ? 0 : 100, created, created, false);
            payment.Cost = 100;
            if (core->AddPayment(payment) < 0)
                return false;
        }
        return true;
    });
    if (!providersStored || !paymentsStored) {
        std::printf("error: the data could not be stored: %s\n", qPrintable(station.LogText().right(600)));
        return 0;
    }

    RequestsManager queue(3600000, 3600000, 10);
    station.shell.requestQueue = &queue;
    QMainWindow window;
    window.resize(1280, 900);
    auto* journal = new PaymentsTableWidget(&window);
    window.addDockWidget(Qt::BottomDockWidgetArea, journal);
    window.show();
    QCoreApplication::processEvents();
    if (journal->Cache().processed.size() != kToday)
        std::printf("warning: %lld payments in the period, %d expected\n",
                    static_cast<long long>(journal->Cache().processed.size()), kToday);
    const double reloadNs = bench::MedianNs(kRuns, [&]() {
        journal->ReloadNow();
        QCoreApplication::processEvents();  // the view lays the rows out
    });
    bench::PrintFigure("journal_reload_5000_ms", reloadNs / 1e6, 1);

    // The tree's cache as the core gives it: the other providers by group.
    ProvidersCache cache;
    for (int group = 1; group <= kGroups; ++group) {
        for (int id = group; id <= kProviders; id += kGroups) {
            ProvidersCacheEntry entry;
            entry.ProviderID = id;
            entry.Name = QStringLiteral("Провайдер %1 %2").arg(id).arg(id % 3 == 0 ? "Связь" : "Интернет");
            entry.Group = group;
            entry.GroupName = QStringLiteral("Группа %1").arg(group);
            cache.others.append(entry);
        }
    }
    ProvidersListWidget tree(station.shell.dataPath);
    tree.resize(350, 900);
    tree.SetProviders(cache);
    tree.show();
    QCoreApplication::processEvents();
    // The search alone: each run starts from the full, collapsed tree.
    std::vector<double> searches;
    for (int i = 0; i < kRuns; ++i) {
        tree.SearchBox()->clear();
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        tree.SearchBox()->setText(QStringLiteral("связь"));
        QCoreApplication::processEvents();  // the view lays the rows out
        searches.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(searches.begin(), searches.end());
    bench::PrintFigure("tree_search_10000_ms", searches[searches.size() / 2], 1);

    station.shell.requestQueue = nullptr;
    return 0;
}
