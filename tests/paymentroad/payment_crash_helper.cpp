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
// Mode "holdsale" works the data folder as the program does (its lock taken
// and held), registers two payments whose sales are owed, records the first
// sale as begun ("begun ID owed ID"), and then sells on the register the
// payments named on its standard input ("sell ID"), saying how each sale ended
// and what the operator was told; it runs until it is killed.
//
// With the stand-in register keeping its memory in FOLDER's "register.state"
// (as a register keeps it across the program's death): mode "fiscalkill"
// registers COUNT payments ("kill-0", "kill-1", ...), each sold on the
// register at once, and is killed by the register at the CALL-th call of
// FUNCTION, BEFORE or AFTER it did its work; mode "fiscalwork" works the owed
// sales' list through as an operator does: a sale not made is sold, a begun
// one is looked for on the control tape and settled from it, a receipt the
// register holds open is annulled on the register; it prints every question
// and message, then the tape.
//
//   payment_crash_helper MODE FOLDER PKI_FOLDER PORT [COUNT] [TAG]
//   payment_crash_helper fiscalkill FOLDER PKI_FOLDER PORT COUNT FUNCTION CALL BEFORE|AFTER
//   payment_crash_helper fiscalwork FOLDER PKI_FOLDER PORT
//   payment_crash_helper holdsale FOLDER PKI_FOLDER PORT
#include <QApplication>
#include <QSocketNotifier>
#include <QLibrary>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>

#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "DataFolderLock.h"
#include "fiscalsale.h"
#include "iskrawindriver.h"
#include "owedsaleswindow.h"
#include "paymentstation.h"
#include "requestsmanager.h"

namespace {

void Say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QStringList Tape()
{
    QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
    const auto tape = reinterpret_cast<int (*)(char*, int)>(library.resolve("AzimuthTest_Tape"));
    if (!tape)
        return {};
    QByteArray buffer(tape(nullptr, 0) + 1, '\0');
    tape(buffer.data(), int(buffer.size()));
    return QString::fromUtf8(buffer.constData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The operator works the owed sales' list through; the exit code.
int WorkTheList(roadtest::PaymentStation& station)
{
    QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
    const auto cancel = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_CancelReceipt"));
    OwedSalesWindow window;
    station.shell.dialogs.answer = true;  // the operator confirms what the tape showed
    for (int round = 0; round < 12 && window.Reload() > 0; ++round) {
        const int rows = window.View()->topLevelItemCount();
        for (int row = 0; row < rows; ++row) {
            const int id = window.View()->topLevelItem(row)->text(0).toInt();
            const Payment payment = station.core->GetPaymentByLocalID(id);
            const qsizetype notices = station.shell.dialogs.notices.size();
            if (payment.FiscalSale == SaleState::Started) {
                const QString line = QStringLiteral("Номер телефона: %1").arg(payment.PaymentData);
                bool found = false;
                for (const QString& receipt : Tape())
                    found = found || receipt.endsWith(line);
                Say(QStringLiteral("settle %1 %2").arg(id).arg(found ? "on-tape" : "not-on-tape"));
                window.Settle(found, id);
            } else {
                Say(QStringLiteral("sell %1").arg(id));
                window.Sell(id);
            }
            for (qsizetype i = notices; i < station.shell.dialogs.notices.size(); ++i) {
                const QString text = station.shell.dialogs.notices.at(i).text;
                if (text == FiscalSale::kReceiptLeftOpen.arg(id) && cancel && cancel())
                    Say(QStringLiteral("annulled the open receipt"));
            }
            window.Reload();
            if (window.View()->topLevelItemCount() != rows)
                break;  // the rows moved: read them again
        }
    }
    for (const QString& question : station.shell.dialogs.questions)
        Say(QStringLiteral("question %1").arg(question));
    for (const guitest::Notice& notice : station.shell.dialogs.notices)
        Say(QStringLiteral("notice %1").arg(notice.text));
    for (const QString& receipt : Tape())
        Say(QStringLiteral("tape %1").arg(receipt));
    Say(QStringLiteral("left %1").arg(window.Reload()));
    return 0;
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
    station.shell.user.Name = QStringLiteral("Кассир");
    if (mode == QLatin1String("holdsale")) {
        DataFolderLock lock(station.shell.dataPath);
        if (lock.Take() != DataFolderLock::Result::Taken || !driver.LoadSettings(args.at(2))) {
            Say(QStringLiteral("error: the data folder or the register settings: %1").arg(lock.Problem()));
            return 2;
        }
        int ids[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            const QDateTime now = QDateTime::currentDateTime();
            ids[i] = queue.RegisterPayment(Payment(-1, 0, 501, QString(), 10000 + i, 9800 + i,
                                                   QStringLiteral("held-%1").arg(i), -1, 0, now, now, false));
        }
        if (!station.core->ChangeFiscalSale(ids[0], SaleState::Owed, SaleState::Started)) {
            Say(QStringLiteral("error: the sale was not begun"));
            return 2;
        }
        Say(QStringLiteral("begun %1 owed %2").arg(ids[0]).arg(ids[1]));
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QByteArray pending;
        QObject::connect(&input, &QSocketNotifier::activated, [&]() {
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                input.setEnabled(false);
                return;
            }
            pending.append(buffer, int(got));
            qsizetype end = -1;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QString command = QString::fromUtf8(pending.left(end)).trimmed();
                pending.remove(0, end + 1);
                if (!command.startsWith(QLatin1String("sell ")))
                    continue;
                const int id = command.mid(5).toInt();
                const qsizetype notices = station.shell.dialogs.notices.size();
                const FiscalSale::Outcome outcome = FiscalSale(FiscalSale::ShellContext()).Run(id);
                for (qsizetype i = notices; i < station.shell.dialogs.notices.size(); ++i)
                    Say(QStringLiteral("notice %1").arg(station.shell.dialogs.notices.at(i).text));
                Say(QStringLiteral("sold %1 %2 %3")
                        .arg(id)
                        .arg(int(outcome.kind))
                        .arg(int(station.core->GetPaymentByLocalID(id).FiscalSale)));
            }
        });
        return app.exec();
    }
    if (mode == QLatin1String("fiscalkill") || mode == QLatin1String("fiscalwork")) {
        if (!driver.LoadSettings(args.at(2))) {
            Say(QStringLiteral("error: no register settings"));
            return 2;
        }
        if (mode == QLatin1String("fiscalwork"))
            return WorkTheList(station);
        QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
        const auto setKill = reinterpret_cast<void (*)(const char*, int, int)>(library.resolve("AzimuthTest_SetKill"));
        if (!setKill) {
            Say(QStringLiteral("error: no kill control"));
            return 2;
        }
        setKill(args.value(6).toLatin1().constData(), args.value(7).toInt(), args.value(8) == QLatin1String("after"));
        QObject::connect(&queue, &RequestsManager::PaymentRegistered,
                         [](int localId) { FiscalSale(FiscalSale::ShellContext()).Run(localId); });
        for (int i = 0; i < count; ++i) {
            const QDateTime now = QDateTime::currentDateTime();
            Payment payment(-1, 0, 501, QString(), 10000 + 100 * i, 9800 + 100 * i, QStringLiteral("kill-%1").arg(i), -1,
                            0, now, now, false);
            Say(QStringLiteral("registered %1").arg(queue.RegisterPayment(payment)));
        }
        Say(QStringLiteral("not killed"));
        return 0;
    }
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
