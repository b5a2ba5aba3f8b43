// A workstation in a process of its own, for the crash tests: it registers
// payments through the request queue (mode "register", then runs until it is
// killed), registers one payment and dies the moment the sale on the fiscal
// register would start (mode "sale", SIGKILL from the PaymentRegistered slot),
// registers one payment and dies in the middle of its sale on the stand-in
// register, the receipt opened and not closed (mode "midsale", SIGKILL when
// the tender is logged; the register's settings are FOLDER's
// "devices.config.xml"), or sends what its database holds until both queues
// are empty (mode "finish", exit code 0 and "done" on standard output). The
// first three use the fiscal register, so every payment owes its sale.
//
//   payment_crash_helper MODE FOLDER PKI_FOLDER PORT [COUNT] [TAG]
#include <QApplication>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include "fiscalsale.h"
#include "iskrawindriver.h"
#include "paymentstation.h"
#include "requestsmanager.h"

namespace {

void Say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        Say(QStringLiteral("usage: MODE FOLDER PKI_FOLDER PORT [COUNT] [TAG]"));
        return 2;
    }
    const QString mode = args.at(1);
    const quint16 port = quint16(args.at(4).toUInt());
    const int count = args.value(5).toInt();
    const QString tag = args.value(6, QStringLiteral("p"));
    if (!roadtest::UsePkiFolder(args.at(3))) {
        Say(QStringLiteral("error: no keys in %1").arg(args.at(3)));
        return 2;
    }
    roadtest::PaymentStation station(args.at(2));
    QString error;
    if (!station.StartWithoutPeer(port, &error)) {
        Say(QStringLiteral("error: %1").arg(error));
        return 2;
    }
    station.AddProvider(501, QStringLiteral("МегаСвязь"));

    // Short periods: the real clock runs here.
    RequestsManager queue(100, 100, 4);
    queue.SetTransferTimeout(2000);
    station.shell.requestQueue = &queue;
    Say(QStringLiteral("started %1 %2").arg(queue.PaymentsToSend().size()).arg(queue.PaymentsToCheck().size()));

    if (mode == QLatin1String("register")) {
        int registered = 0;
        QTimer next;
        QObject::connect(&next, &QTimer::timeout, [&]() {
            if (registered == count) {
                next.stop();
                Say(QStringLiteral("all registered"));
                return;
            }
            const QDateTime now = QDateTime::currentDateTime();
            Payment payment(-1, 0, 501, QString(), 1000 + registered, 900 + registered,
                            QStringLiteral("%1-%2").arg(tag).arg(registered), -1, 0, now, now, false);
            const int id = queue.RegisterPayment(payment);
            ++registered;
            Say(QStringLiteral("registered %1 %2-%3").arg(id).arg(tag).arg(registered - 1));
        });
        next.start(30);
        return app.exec();
    }
    station.shell.settings.UseIskraDevice = mode != QLatin1String("finish");
    IskraWinDriver driver;
    driver.SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    station.shell.iskraDriver = &driver;
    if (mode == QLatin1String("midsale")) {
        if (!driver.LoadSettings(args.at(2))) {
            Say(QStringLiteral("error: no register settings"));
            return 2;
        }
        QObject::connect(&queue, &RequestsManager::PaymentRegistered, [](int localId) {
            FiscalSale::Context context = FiscalSale::ShellContext();
            const auto log = context.log;
            context.log = [log, localId](const LogEntryContainer& entry) {
                log(entry);
                if (entry.text.startsWith(QLatin1String("Tender receipt result"))) {
                    Say(QStringLiteral("sale of %1 cut").arg(localId));
                    std::raise(SIGKILL);
                }
            };
            FiscalSale(context).Run(localId);
        });
    }
    if (mode == QLatin1String("sale") || mode == QLatin1String("midsale")) {
        if (mode == QLatin1String("sale")) {
            QObject::connect(&queue, &RequestsManager::PaymentRegistered, [](int localId) {
                Say(QStringLiteral("sale of %1").arg(localId));
                std::raise(SIGKILL);
            });
        }
        const QDateTime now = QDateTime::currentDateTime();
        Payment payment(-1, 0, 501, QString(), 15050, 14800, tag, -1, 0, now, now, false);
        queue.RegisterPayment(payment);
        Say(QStringLiteral("not killed"));
        return 1;
    }
    if (mode == QLatin1String("finish")) {
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&]() {
            if (queue.PaymentsToSend().isEmpty() && queue.PaymentsToCheck().isEmpty()) {
                Say(QStringLiteral("done"));
                app.quit();
            }
        });
        check.start(50);
        QTimer::singleShot(60000, &app, [&]() {
            Say(QStringLiteral("gave up: %1 to send, %2 to check")
                    .arg(queue.PaymentsToSend().size())
                    .arg(queue.PaymentsToCheck().size()));
            app.exit(1);
        });
        return app.exec();
    }
    Say(QStringLiteral("unknown mode"));
    return 2;
}
