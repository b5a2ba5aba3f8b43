// 2,000 payments waiting in the send queue are sent to the local test peer in
// batches of "PaymentsInRequest" (5, the default) and acknowledged.
//   send_2000_s               from the first send to the last stored answer
//   queue_cpu_ms_per_payment  CPU time of the program's thread (queue, core,
//                             store) per payment; the peer runs on a thread
//                             of its own
// Then an outage at the default log level: 1,000 payments waiting, no host of
// two answering, the payments timer passing again and again.
//   outage_log_bytes_per_payment_per_pass  log bytes a waiting payment costs
//                                          a pass (one line a pass in all)
//   outage_log_lines_per_pass              lines a pass writes
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>

#include <cstdio>
#include <ctime>

#include "benchsize.h"
#include "benchfigures.h"
#include "paymentstation.h"
#include "requestsmanager.h"
#include "testclock.h"

namespace {

const int kPayments = bench::Sized(2000, 100);
const int kWaiting = bench::Sized(1000, 100);
constexpr int kOutagePasses = 3;

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

template <typename Done>
bool WaitFor(Done done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    peer::TestPeer* peer = nullptr;
    peer::PaymentServer* server = nullptr;
    QString error;
    const peer::Pki* pki = roadtest::SharedPki(&error);
    if (!pki) {
        std::printf("error: %s\n", qPrintable(error));
        return 0;
    }

    // The peer on its own thread, so its cryptography is not counted.
    QThread peerThread;
    QObject peerContext;
    peerContext.moveToThread(&peerThread);
    peerThread.start();
    const auto stopPeer = [&]() {
        QMetaObject::invokeMethod(&peerContext, [&]() { delete peer; }, Qt::BlockingQueuedConnection);
        peerThread.quit();
        peerThread.wait();
    };
    bool started = false;
    QMetaObject::invokeMethod(
        &peerContext,
        [&]() {
            peer = new peer::TestPeer;
            peer::Config config;
            config.listeners = {{QStringLiteral("processing"), 0, false}};
            config.agentPublicKeyPath = pki->agentPublicKey;
            config.serverPrivateKeyPath = pki->serverPrivateKey;
            started = peer->Start(config, &error);
            server = new peer::PaymentServer(peer);
        },
        Qt::BlockingQueuedConnection);
    if (!started) {
        std::printf("error: %s\n", qPrintable(error));
        stopPeer();
        return 0;
    }

    roadtest::PaymentStation station;
    if (!station.StartWithoutPeer(peer->Port(QStringLiteral("processing")), &error, 2)) {
        std::printf("error: %s\n", qPrintable(error));
        stopPeer();
        return 0;
    }
    station.AddProvider(501, QStringLiteral("МегаСвязь"));
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < kPayments; ++i) {
        Payment payment(-1, 0, 501, QString(), 10000 + i, 9800 + i, QStringLiteral("7903%1").arg(i, 7, 10, QLatin1Char('0')),
                        -1, 0, now, now, false);
        payment.NextProcessingTime = now.addSecs(-1);
        station.core->AddPayment(payment);
    }

    RequestsManager queue(600000, 600000, station.shell.settings.PaymentsInRequest);
    station.shell.requestQueue = &queue;
    if (queue.PaymentsToSend().size() != kPayments)
        std::printf("warning: %d payments queued\n", int(queue.PaymentsToSend().size()));

    QElapsedTimer wall;
    wall.start();
    const double cpuStart = ThreadCpuMs();
    queue.OnPaymentsProcessingNeeded();
    const bool finished = WaitFor([&]() { return queue.PaymentsToSend().isEmpty(); }, 600000);
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double cpuMs = ThreadCpuMs() - cpuStart;
    if (!finished)
        std::printf("warning: %d payments still unsent\n", int(queue.PaymentsToSend().size()));

    bench::PrintFigure("send_2000_s", seconds, 3);
    bench::PrintFigure("queue_cpu_ms_per_payment", cpuMs / kPayments, 3);

    station.shell.requestQueue = nullptr;
    Q_UNUSED(server);
    stopPeer();

    // The outage: the waiting payments sent again at each pass, to no avail.
    // Its own clock, from now: the timer's passes come in no time.
    guitest::TestClock clock(QDateTime::currentDateTime());
    roadtest::PaymentStation down;
    down.hosts = {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")};
    if (!down.StartWithoutPeer(roadtest::DeadPort(), &error, 2)) {
        std::printf("error: %s\n", qPrintable(error));
        return 0;
    }
    down.AddProvider(501, QStringLiteral("МегаСвязь"));
    for (int i = 0; i < kWaiting; ++i) {
        Payment payment(-1, 0, 501, QString(), 10000 + i, 9800 + i, QStringLiteral("7904%1").arg(i, 7, 10, QLatin1Char('0')),
                        -1, 0, now, now, false);
        payment.NextProcessingTime = now.addSecs(-1);
        down.core->AddPayment(payment);
    }
    {
        RequestsManager outage(600000, 30000, down.shell.settings.PaymentsInRequest);
        down.shell.requestQueue = &outage;
        const auto settled = [&]() {
            return WaitFor([&]() { return outage.PaymentsInFlight().isEmpty(); }, 120000);
        };
        outage.OnPaymentsProcessingNeeded();  // each payment's first send
        settled();
        const qsizetype before = down.LogText().toUtf8().size();
        const int linesBefore = int(down.LogText().count(QStringLiteral("\r\n")));
        int passes = 0;
        for (int tick = 0; tick < 2000 && passes < kOutagePasses; ++tick) {
            const int begun = outage.PassesBegun();
            clock.Advance(30000);
            settled();
            passes += outage.PassesBegun() - begun;
        }
        const QString log = down.LogText();
        const double bytes = double(log.toUtf8().size() - before);
        const int lines = int(log.count(QStringLiteral("\r\n"))) - linesBefore;
        if (passes != kOutagePasses)
            std::printf("warning: %d outage passes\n", passes);
        bench::PrintFigure("outage_log_bytes_per_payment_per_pass", bytes / qMax(1, passes) / kWaiting, 3);
        bench::PrintFigure("outage_log_lines_per_pass", double(lines) / qMax(1, passes), 2);
        down.shell.requestQueue = nullptr;
    }
    return 0;
}
