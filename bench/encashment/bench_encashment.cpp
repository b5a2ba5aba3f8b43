// The summary of an encashment period open for 400 days, as the summary
// window reads it (EncashmentSummary::Read over the real core), at the size a
// busy kiosk reaches: 1,000,000 payments (98 % final, 2 % refused for good,
// 0.1 % cancelled, the last 200 pending), all in the one open period.
//
//   bench_encashment [PAYMENTS]      (default 1000000)
//
//   encashment_seed_ms              the payments and the period stored, one transaction
//   encashment_summary_first_ms     the first summary after the seed
//   encashment_summary_400d_ms      EncashmentSummary::Read of the open period (best of runs; goal under 1000)
//   encashment_count_floor_ms       a bare COUNT(*) of the period's payments (best of runs)
//   encashment_summary_vs_floor     the summary's time over the floor's
//   encashment_payments             payments the summary counted
//   encashment_upgrade_ms           a file of the version before the periods were recorded on the
//                                   payments, opened (the upgrade step fills and indexes them)
//   encashment_upgrade_same_figures 1 when the summary after the upgrade equals the one before

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "benchsize.h"
#include "databasefile.h"
#include "encashmentsummary.h"
#include "paymentstation.h"

namespace {

const int kRuns = bench::Sized(5, 1);
constexpr int kDays = 400;
constexpr int kProvider = 501;

double Best(const std::function<void()>& act)
{
    double best = 1e12;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        act();
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

bool SameFigures(const EncashmentFigures& a, const EncashmentFigures& b)
{
    return a.total == b.total && a.unsent == b.unsent && a.erroneous == b.erroneous && a.cancelled == b.cancelled
           && a.returns == b.returns && a.returnedCommission == b.returnedCommission;
}

// Payments 1..n over the period, created `step` seconds apart from `start`
// (epoch seconds), with the shape above, all held by period 1, and the period
// with their totals: a few statements of SQL, so a million rows take seconds.
QString SeedScript(int n, qint64 start, double step)
{
    return QStringLiteral(
               "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], "
               "[PaymentData], [StateCode], [Status], [DateCreated], [DateUpdated], [Cancelled], "
               "[NextProcessingTime], [TimesProcessed], [EncashmentID]) "
               "WITH RECURSIVE [N]([I]) AS (SELECT 1 UNION ALL SELECT [I]+1 FROM [N] WHERE [I]<%1) "
               "SELECT CASE WHEN [I]>%1-200 THEN 0 ELSE 100000+[I] END, %4, 10000+[I]%700, 9800+[I]%700, 100, "
               "(9000000000+[I]) || '&#x9' || char(59) || 'Иванов', "
               "CASE WHEN [I]>%1-200 THEN -1 WHEN [I]%50=0 THEN 517 ELSE 100 END, "
               "CASE WHEN [I]>%1-200 THEN 0 WHEN [I]%50=0 THEN 201 ELSE 3 END, "
               "strftime('%Y-%m-%dT%H:%M:%S', %2+CAST(([I]-1)*%3 AS INTEGER), 'unixepoch', 'localtime'), "
               "strftime('%Y-%m-%dT%H:%M:%S', %2+CAST(([I]-1)*%3 AS INTEGER), 'unixepoch', 'localtime'), "
               "CASE WHEN [I]%1000=7 AND [I]<=%1-200 THEN 'true' ELSE 'false' END, NULL, 1, 1 FROM [N];\n"
               "INSERT INTO [Encashments] ([ID], [StartDate], [Amount], [Profit]) "
               "SELECT 1, MIN([DateCreated]), SUM([AcceptedAmount]), SUM([AcceptedAmount]-[AccountedAmount]) "
               "FROM [Payments];\n")
        .arg(n)
        .arg(start)
        .arg(step, 0, 'f', 6)
        .arg(kProvider);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int payments = argc > 1 ? std::max(1000, QByteArray(argv[1]).toInt()) : bench::Sized(1000000, 1000);

    roadtest::PaymentStation station;
    QString error;
    if (!station.Start(&error, 2) || !station.AddProvider(kProvider, QStringLiteral("Связь"))) {
        std::printf("error: %s\n", qPrintable(error));
        return 0;
    }
    ITavCore* core = station.core.get();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 start = now - qint64(kDays) * 86400;
    const double step = double(kDays) * 86400 / payments;

    QElapsedTimer seed;
    seed.start();
    // The script runs as one transaction of its own.
    const bool stored = core->ExecuteUpdateScript(SeedScript(payments, start, step));
    const double seedMs = seed.nsecsElapsed() / 1e6;
    const Encashment period = core->GetCurrentEncashmentPeriod();
    if (!stored || period.ID < 0) {
        std::printf("error: the payments could not be stored: %s\n", qPrintable(station.LogText().right(600)));
        return 0;
    }
    std::printf("encashment_seed_ms: %.1f\n", seedMs);

    const QDateTime end = QDateTime::fromSecsSinceEpoch(now);
    EncashmentSummary summary;
    QElapsedTimer first;
    first.start();
    summary = EncashmentSummary::Read(core, period, end);
    std::printf("encashment_summary_first_ms: %.1f\n", first.nsecsElapsed() / 1e6);
    const double summaryMs = Best([&]() { summary = EncashmentSummary::Read(core, period, end); });
    // The floor: the least any summary of the period reads, its payments'
    // index entries counted and nothing more.
    const double floorMs = Best([&]() {
        core->ExecuteUpdateScript(QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [EncashmentID]=%1;")
                                      .arg(period.ID));
    });
    std::printf("encashment_summary_400d_ms: %.1f\n", summaryMs);
    std::printf("encashment_count_floor_ms: %.1f\n", floorMs);
    std::printf("encashment_summary_vs_floor: %.2f\n", floorMs > 0 ? summaryMs / floorMs : 0.0);
    std::printf("encashment_payments: %d\n", summary.figures.total + summary.figures.cancelled);

    // The same file as the version before: no period on the payments, no
    // index; the next start upgrades it.
    core->CloseDatabase();
    const bool downgraded = guitest::ChangeDatabaseFile(
        station.DatabasePath(), roadtest::kDatabaseKey,
        QStringLiteral("DROP INDEX [IX_Payments_EncashmentID];\nUPDATE [Payments] SET [EncashmentID]=NULL;\n"
                       "PRAGMA user_version = 1;\n"),
        &error);
    QElapsedTimer upgrade;
    upgrade.start();
    const bool restarted = downgraded && station.RestartCore(&error);
    const double upgradeMs = upgrade.nsecsElapsed() / 1e6;
    if (!restarted) {
        std::printf("error: the upgrade could not be measured: %s\n", qPrintable(error));
        return 0;
    }
    core = station.core.get();
    const EncashmentSummary after = EncashmentSummary::Read(core, core->GetCurrentEncashmentPeriod(), end);
    std::printf("encashment_upgrade_ms: %.1f\n", upgradeMs);
    std::printf("encashment_upgrade_same_figures: %d\n", SameFigures(after.figures, summary.figures) ? 1 : 0);
    return 0;
}
