// The payments journal and the provider tree at volume. Payments are stored
// over 400 days in the shape of a busy kiosk (98 % final, 2 % refused for
// good, 0.1 % abandoned), 5,000 of them today; then, with the journal in a
// main window:
//  - journal_reload_5000_*: one reload of today;
//  - journal_year_*: the journal asked for the last 365 days, until its rows
//    are all in (LoadFinished);
//  - journal_registered_*: one payment registered while the year is shown
//    (its row only; the reload count is printed too, it must not move);
//  - journal_search_year_*, journal_search_cleared_*: a phrase typed into
//    the search box with the year shown, then the box emptied, until the
//    model shows the rows the search keeps (SearchFinished);
// each with its time, the longest the window's thread did not answer
// (*_blocked_ms: a timer every 5 ms on that thread) and, for the year, the
// process's memory per row held (journal_year_bytes_per_row: resident memory
// after the load less before it, divided by the rows). Then the time of one
// search of the provider tree over 10,000 providers (tree_search_10000_ms).
// The number of payments is the first argument (100000 by default; the issue
// speaks of 1000000 too).

#include <QApplication>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

#include "benchsize.h"
#include "benchfigures.h"
#include "paymentsjournalmodel.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "providerslistwidget.h"
#include "requestsmanager.h"
#include "stationbench.h"
#include "testclock.h"
#include "windowblock.h"

namespace {

constexpr int kToday = 5000;
constexpr int kDays = 400;
const int kProviders = bench::Sized(10000, 100);
constexpr int kGroups = 40;
const int kRuns = bench::Sized(7, 1);

// Runs the act, then waits for the journal's LoadFinished when the act
// started a load; prints the time and the window's longest block.
template <typename Act>
double TimeAct(const char* name, PaymentsTableWidget* journal, Act act, bool waitLoad)
{
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    return bench::TimeWindowAct(name, act, [&]() { return !waitLoad || !finished.isEmpty(); });
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int payments = argc > 1 ? qMax(kToday * 2, atoi(argv[1])) : bench::Sized(100000, kToday * 2);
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
    // Payments: over 400 days before today, then 5,000 made today.
    const qint64 spread = qint64(kDays) * 86400 / qMax(1, payments - kToday);
    const bool paymentsStored = core->RunInTransaction([&]() {
        for (int i = 0; i < payments; ++i) {
            const bool today = i >= payments - kToday;
            const QDateTime created = today ? QDateTime(now.date(), QTime(8, 0)).addSecs((i % kToday) * 6)
                                            : now.addDays(-kDays).addSecs(qint64(i) * spread);
            const bool refused = i % 50 == 0;
            Payment payment(0, 100000 + i, i % 500 + 1, QString(), 10000 + i % 700, 9800 + i % 700,
                            QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i), refused ? 512 : 100,
                            refused ? 0 : 100, created, created, i % 1000 == 7);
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
    bench::PrintFigure("payments", payments, 0);

    RequestsManager queue(3600000, 3600000, 10);
    station.shell.requestQueue = &queue;
    QMainWindow window;
    window.resize(1280, 900);
    auto* journal = new PaymentsTableWidget(&window);
    window.addDockWidget(Qt::BottomDockWidgetArea, journal);
    window.show();
    QSignalSpy firstLoad(journal, &PaymentsTableWidget::LoadFinished);
    while (journal->IsLoading())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    const int todayRows = journal->Model()->Rows(PaymentsJournalModel::Processed).size();
    // Today's abandoned ones are not listed.
    if (todayRows < kToday - kToday / 100)
        std::printf("warning: %d payments in the period, about %d expected\n", todayRows, kToday);
    std::vector<double> reloads;
    for (int i = 0; i < kRuns; ++i)
        reloads.push_back(TimeAct("journal_reload_5000", journal, [&]() { journal->ReloadNow(); }, true));
    bench::PrintFigure("journal_reload_5000_median_s", bench::Median(reloads), 3);

    // The year.
    malloc_trim(0);
    const qint64 before = bench::ResidentBytes();
    TimeAct("journal_year", journal, [&]() {
        journal->Filter()->startDateBox->setDateTime(QDateTime(now.date().addDays(-365), QTime(0, 0)));
    }, true);
    malloc_trim(0);
    const qint64 after = bench::ResidentBytes();
    const int yearRows = journal->Model()->Rows(PaymentsJournalModel::Processed).size();
    bench::PrintFigure("journal_year_rows", yearRows, 0);
    bench::PrintFigure("journal_year_memory_mb", (after - before) / 1e6, 1);
    bench::PrintFigure("journal_year_bytes_per_row", yearRows > 0 ? double(after - before) / yearRows : 0, 0);

    // One payment registered with the year shown.
    const int reloadsBefore = journal->ReloadCount();
    Payment payment(0, 0, 1, QString(), 10000, 9800, QStringLiteral("9123456789&#x9;Петров"), -1, 0, now, now,
                    false);
    TimeAct("journal_registered", journal, [&]() { queue.RegisterPayment(payment); }, false);
    bench::PrintFigure("journal_registered_reloads", journal->ReloadCount() - reloadsBefore, 0);

    // The search over the year: a phrase few rows hold, then the box
    // emptied (every row shown again), each until SearchFinished.
    for (const QString& phrase : {QStringLiteral("9000012345"), QString()}) {
        QSignalSpy searched(journal, &PaymentsTableWidget::SearchFinished);
        bench::TimeWindowAct(phrase.isEmpty() ? "journal_search_cleared" : "journal_search_year", [&]() {
            journal->Filter()->findPaymentBox->setText(phrase);
            emit journal->Filter()->findPaymentBox->textEdited(phrase);
        }, [&]() { return !searched.isEmpty(); });
    }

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
