// The summary of an encashment period of 100,000 payments (2% of them
// cancelled), as the summary window reads and adds it up, over the real core.
//
//   encashment_summary_100k_ms  EncashmentSummary::Read of the open period (best of runs; target under 300)
//   encashment_payments         payments of the period counted

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

#include "encashmentsummary.h"
#include "paymentstation.h"

namespace {

constexpr int kPayments = 100000;
constexpr int kRuns = 5;

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    roadtest::PaymentStation station;
    QString error;
    if (!station.Start(&error, 2) || !station.AddProvider(501, QStringLiteral("Связь"))) {
        std::printf("error: %s\n", qPrintable(error));
        return 0;
    }
    ITavCore* core = station.core.get();
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    const bool stored = core->RunInTransaction([&]() {
        for (int i = 0; i < kPayments; ++i) {
            const QDateTime created = now.addSecs(-kPayments + i);
            const bool cancelled = i % 50 == 0;
            Payment payment(0, cancelled ? 100000 + i : 0, 501, QString(), 10000 + i % 700, 9800 + i % 700,
                            QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i), i % 20 == 0 ? -1 : 100, 0,
                            created, created, cancelled);
            payment.Cost = 100;
            if (core->AddPayment(payment) < 0 || !core->AddRecordToEncashmentPeriod(payment.AcceptedAmount, 200))
                return false;
        }
        return true;
    });
    const Encashment period = core->GetCurrentEncashmentPeriod();
    if (!stored || period.ID < 0) {
        std::printf("error: the payments could not be stored: %s\n", qPrintable(station.LogText().right(600)));
        return 0;
    }

    double best = 1e9;
    EncashmentSummary summary;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        summary = EncashmentSummary::Read(core, period, now);
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    std::printf("encashment_summary_100k_ms: %.1f\n", best);
    std::printf("encashment_payments: %d\n", summary.figures.total + summary.figures.cancelled);
    return 0;
}
