// Wallet dictionary update benchmark: a reply of 5,000 services and 20,000
// thresholds handed to the cabinet, parsed by its worker and stored in one
// transaction, then the services tree refilled. Figures: the whole update
// (reply text to refilled tree), the longest time the GUI thread did not run
// its events meanwhile (a 5 ms timer's largest gap), and the tree's refill
// with 5,000 services alone. Prints one "name: value" line per figure;
// always exits 0.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

#include "benchsize.h"
#include "fakeshell.h"
#include "fastpaymentwidget.h"
#include "kylcore.h"
#include "kylmainwindow.h"
#include "providerslistwidget.h"

namespace {

// Drives the whole cabinet window offscreen. Each run builds a reply, hands it to the window and
// spins the event loop until the window reports no updates in flight, while a 5 ms timer records
// the longest gap between its timeouts. The fastest run's time and the worst gap over all runs are
// kept. A check on the filled tree and the cabinet's service list decides whether the figures are
// printed. The tree's refill is then timed on its own, with the services read back from the core.
const int kServices = bench::Sized(5000, 50);
const int kTaxes = bench::Sized(20000, 200);
const int kRuns = bench::Sized(3, 1);

QString Reply(int version)
{
    // Both dictionary versions equal the run number, so the runs offer versions 1, 2 and 3 in turn
    // rather than repeating the one already stored.
    QString xml = QStringLiteral("<kyl service=\"%1\" commission=\"%1\"><reference error=\"100\"><service>").arg(version);
    // Reserving 8 M characters up front keeps the appends from reallocating as the reply grows.
    xml.reserve(8 * 1024 * 1024);
    for (int i = 1; i <= kServices; ++i)
        xml += QStringLiteral(
                   "<item><service>%1</service><disabled>%2</disabled><title>Услуга номер %1</title><group>%3</group>"
                   "<hasnocommissiongate>0</hasnocommissiongate><checkpaydata>1</checkpaydata>"
                   "<fields>0\t1\t2\tНомер телефона\t[0-9]{10}\t\t</fields>"
                   "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                   "<paymentcost><costforpayer>5</costforpayer><costforpayer_p>0.5</costforpayer_p>"
                   "<costforpayer_append>0</costforpayer_append></paymentcost>"
                   "<commission><min>10</min><min_p>0.5</min_p><fix>0</fix><max_p>5</max_p><default_p>1.5</default_p>"
                   "</commission></item>")
                   .arg(i)
                   .arg(i % 50 == 0 ? 1 : 0)
                   .arg(i % 14 + 1);
    xml += QStringLiteral("</service><commission>");
    for (int t = 0; t < kTaxes; ++t)
        xml += QStringLiteral("<item><service>%1</service><threshold>%2</threshold><type>1</type><value>1.5</value></item>")
                   .arg(t % kServices + 1)
                   .arg(t / kServices * 1000);
    xml += QStringLiteral("</commission></reference></kyl>");
    return xml;
}

void Fail()
{
    std::printf("update_apply_s: -1\ngui_stall_max_ms: -1\nservices_tree_5k_ms: -1\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // When no platform is set, offscreen lets the window run with no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    KylCore core;
    if (!dir.isValid()
        || !core.Init(2, dir.filePath(QStringLiteral("kyl.log")), dir.filePath(QStringLiteral("kyl")), {},
                      QStringLiteral("11"), QString(), QStringLiteral("benchkey"))) {
        Fail();
        return 0;
    }
    guitest::FakeShell shell;
    shell.wallet = &core;
    shell.dataPath = dir.path();
    KylMainWindow cabinet;
    shell.kylMainWindow = &cabinet;

    double bestApply = -1;
    double worstStall = 0;
    for (int run = 0; run < kRuns; ++run) {
        const QString reply = Reply(run + 1);
        QElapsedTimer clock;
        // lastTick starts at 0, the clock's start, so the wait until the first tick also counts as
        // a gap.
        qint64 lastTick = 0;
        qint64 largestGap = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            largestGap = std::max(largestGap, now - lastTick);
            lastTick = now;
        });
        clock.start();
        ticker.start();
        cabinet.StartDictionariesUpdate(reply);
        // Each pass runs events for at most 5 ms, matching the ticker's interval, until the
        // window's count of updates in flight falls to zero.
        while (cabinet.UpdatesInFlight() > 0)
            app.processEvents(QEventLoop::AllEvents, 5);
        const double seconds = clock.nsecsElapsed() / 1e9;
        // The gap up to the refill's end counts too.
        largestGap = std::max(largestGap, clock.elapsed() - lastTick);
        ticker.stop();
        if (bestApply < 0 || seconds < bestApply)
            bestApply = seconds;
        worstStall = std::max(worstStall, double(largestGap));
    }
    const int shown = cabinet.ServicesDock()->providersListWidget->Tree()->topLevelItemCount();
    // With 5,000 services the window must hold at least 4,500 and show some top-level item;
    // otherwise every figure is printed as -1.
    if (shown == 0 || cabinet.Services().size() < kServices * 9 / 10) {
        Fail();
        return 0;
    }

    const QList<ServiceSummary> services = core.GetServicesSummary();
    double bestTree = -1;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        // A direct call with no event loop running, so this times the refill alone; the best of
        // kRuns is kept.
        cabinet.ServicesDock()->providersListWidget->SetServices(services);
        const double ms = timer.nsecsElapsed() / 1e6;
        if (bestTree < 0 || ms < bestTree)
            bestTree = ms;
    }

    std::printf("update_apply_s: %.3f\n", bestApply);
    std::printf("gui_stall_max_ms: %.1f\n", worstStall);
    std::printf("services_tree_5k_ms: %.2f\n", bestTree);
    return 0;
}
