// Wallet store benchmark: storing a whole dictionary update (5,000 services,
// 20,000 thresholds) in one transaction, and the services list at that size.
// Prints one "name: value" line per figure; always exits 0.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

#include "benchsize.h"
#include "kylcore.h"

namespace {

// Builds a dictionary update in memory, stores it twice through the core in a fresh temporary
// folder and times each store, then times reading the services summary back. Each figure is -1
// when its step fails or returns nothing.
const int kServices = bench::Sized(5000, 50);
const int kTaxes = bench::Sized(20000, 200);
const int kSummaryRuns = bench::Sized(20, 2);

Service MakeService(int i)
{
    // Identifiers start at 1, and every fiftieth service (i = 0, 50, 100, ...) is disabled.
    Service s;
    s.ServiceID = i + 1;
    s.Title = QStringLiteral("Услуга %1").arg(i + 1);
    s.Group = i % 14 + 1;
    s.Disabled = i % 50 == 0;
    s.MinAmount = 100;
    s.MaxAmount = 1500000;
    s.MinTaxPercents = 0.5f;
    s.MaxTax = 3.5f;
    s.DefaultTax = 1.5f;
    s.PayCostPercents = 0.75f;
    s.PaymentFields = QStringLiteral("0\t1\t2\tНомер телефона\t[0-9]{10}\t\t");
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    KylCore core;
    if (!dir.isValid()
        || !core.Init(2, dir.filePath(QStringLiteral("kyl.log")), dir.filePath(QStringLiteral("kyl")), {},
                      QStringLiteral("11"), QString(), QStringLiteral("benchkey"))) {
        // On a failed start only two of the three figures are printed.
        std::printf("store_5k_services_20k_taxes_s: -1\nservices_summary_5k_ms: -1\n");
        return 0;
    }

    KylDictionaryUpdate update;
    update.hasServices = true;
    update.hasTaxes = true;
    update.versions = {DictionaryVersion(0, QStringLiteral("service"), 2),
                       DictionaryVersion(0, QStringLiteral("commission"), 2)};
    for (int i = 0; i < kServices; ++i)
        update.services.append(MakeService(i));
    for (int i = 0; i < kTaxes; ++i) {
        TaxForService t;
        // Thresholds map onto the services in turn. At full size, 20,000 / 5,000 gives thresholds
        // 0, 1000, 2000 and 3000 for each service, and Type alternates from one threshold to the
        // next.
        t.ServiceID = i % kServices + 1;
        t.Threshold = float(i / kServices * 1000);
        t.Type = i % 2 == 0;
        t.Value = 1.5f;
        update.taxes.append(t);
    }

    // The first store inserts every service; the second (an update of a
    // filled database, as on a later sign-in) updates them.
    QElapsedTimer timer;
    timer.start();
    // Both stores are timed even if the first fails; a failure only shows as -1 when printed.
    const bool first = core.StoreDictionaryUpdate(update);
    const double insertSeconds = timer.nsecsElapsed() / 1e9;
    timer.restart();
    const bool second = core.StoreDictionaryUpdate(update);
    const double updateSeconds = timer.nsecsElapsed() / 1e9;

    int listed = 0;
    timer.restart();
    for (int i = 0; i < kSummaryRuns; ++i)
        listed = int(core.GetServicesSummary().size());
    // A mean over kSummaryRuns calls, unlike the single timed stores above; listed keeps the last
    // call's count.
    const double summaryMs = timer.nsecsElapsed() / 1e6 / kSummaryRuns;

    std::printf("store_5k_services_20k_taxes_s: %.3f\n", first ? insertSeconds : -1.0);
    std::printf("store_5k_services_20k_taxes_again_s: %.3f\n", second ? updateSeconds : -1.0);
    std::printf("services_summary_5k_ms: %.2f\n", listed > 0 ? summaryMs : -1.0);
    return 0;
}
