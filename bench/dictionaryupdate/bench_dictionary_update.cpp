// A dictionary update of 5,000 providers and 20,000 commission thresholds,
// asked from the local test peer by the request queue and applied.
//   update_apply_s     from the reference request leaving to the signal that
//                      the update is applied
//   gui_stall_max_ms   the longest time the event loop was blocked meanwhile
//                      (the gap between ticks of a 1 ms timer)
//   update_apply_floor_s  the floor of the same reply, measured in the same
//                      run: the queue's parse of its text plus one plain
//                      bulk insert of its rows in one transaction, into a
//                      database of the store's shape (median)
//   update_apply_over_floor  update_apply_s against that floor
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "benchsize.h"
#include "benchfigures.h"
#include "dictionaryfloor.h"
#include "dictionaryupdate.h"
#include "paymentstation.h"
#include "referencereply.h"
#include "requestsmanager.h"
#include "stationbench.h"

namespace {

const int kProviders = bench::Sized(5000, 50);
const int kThresholds = bench::Sized(20000, 200);
const int kFloorRuns = bench::Sized(3, 1);

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    roadtest::PaymentStation station;
    if (!bench::StartStation(station))
        return 0;
    station.shell.settings.UseInfoBlock = false;
    station.core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("providers"), 1));
    station.core->AddDictionaryVersion(DictionaryVersion(0, QStringLiteral("commission"), 1));

    roadtest::ReferenceBuilder builder;
    QString providers;
    providers.reserve(kProviders * 400);
    for (int i = 0; i < kProviders; ++i)
        providers += roadtest::ReferenceBuilder::ProviderItem(10000 + i, QStringLiteral("Провайдер %1").arg(i), 0, 1 + i % 12);
    QString taxes;
    taxes.reserve(kThresholds * 100);
    for (int i = 0; i < kThresholds; ++i)
        taxes += roadtest::ReferenceBuilder::TaxItem(10000 + i % kProviders, 100 * (i / kProviders + 1), 1.5);
    builder.Add(QStringLiteral("providers"), 2, providers);
    builder.Add(QStringLiteral("commission"), 2, taxes);
    const QString reply = builder.Text();
    station.server->SetReferenceReply([&reply](const QString&) { return reply; });

    RequestsManager queue(600000, 600000, 5);
    station.shell.requestQueue = &queue;
    queue.StopTimers();
    bool applied = false;
    QObject::connect(&queue, &RequestsManager::OnDictionariesUpdated, [&applied]() { applied = true; });

    // The queue's own road: a reply with newer versions asks for the update.
    queue.RequestDictionaryUpdates(QStringLiteral("<corvane providers=\"2\" commission=\"2\"/>"));

    QElapsedTimer tick;
    qint64 stall = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&]() {
        stall = qMax(stall, tick.elapsed());
        tick.restart();
    });
    QElapsedTimer wall;
    wall.start();
    tick.start();
    probe.start(1);
    queue.OnRequestsProcessingNeeded();
    QDeadlineTimer deadline(300000);
    while (!applied && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = wall.nsecsElapsed() / 1e9;
    probe.stop();
    if (!applied)
        std::printf("warning: the update was not applied\n");
    if (station.core->GetProviders().size() != kProviders || station.core->GetAllTaxes().size() != kThresholds)
        std::printf("warning: %d providers, %d thresholds stored\n", int(station.core->GetProviders().size()),
                    int(station.core->GetAllTaxes().size()));

    QTemporaryDir floorDir;
    QString error;
    const double floor =
        bench::DictionaryFloor(floorDir.path(), station.DatabasePath(), roadtest::kDatabaseKey)
            .Median(
                kFloorRuns,
                [&]() { return DictionaryUpdate::Parse(station.core.get(), reply, station.shell.settings.UseInfoBlock); },
                &error);

    bench::PrintFigure("update_apply_s", seconds, 3);
    bench::PrintFigure("gui_stall_max_ms", double(stall), 3);
    if (floor > 0) {
        bench::PrintFigure("update_apply_floor_s", floor, 3);
        bench::PrintFigure("update_apply_over_floor", seconds / floor, 2);
    } else {
        std::printf("update_apply_floor_s: n/a (%s)\n", qPrintable(error));
    }
    station.shell.requestQueue = nullptr;
    return 0;
}
