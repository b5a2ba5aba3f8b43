// 2,000 payments waiting in the send queue are sent to the local test peer in
// batches of "PaymentsInRequest" (5, the default) and acknowledged.
//   send_2000_s               from the first send to the last stored answer
//   queue_cpu_ms_per_payment  CPU time of the program's thread (queue, core,
//                             store) per payment; the peer runs on a thread
//                             of its own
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

namespace {

const int kPayments = bench::Sized(2000, 100);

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
    return 0;
}
