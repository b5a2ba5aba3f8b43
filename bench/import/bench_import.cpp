// The payments import at volume: with 100,000 payments stored, a file of
// 1,000 lines is loaded and run. Prints import_cpu_ms_per_line: the
// processor time (user and system) the program spends per line of the run,
// from "Выполнить" to the summary, each line through the payment window's
// checks, the store and the hand-over to the request queue, with the
// installation's default settings (no duplicate check). Then
// import_cpu_ms_per_line_duplicate_check: the same for 300 lines with the
// duplicate check on (same details and amounts, today and yesterday), which
// reads every payment of those two days (about 2,900 here) for each line.
//
// The pause between lines is taken out (it costs no processor time, and 1,000
// lines at the real pace would take 100 seconds), and the processing server
// is an address that refuses connections, so the figure counts the program's
// own work and not a test server's in the same process.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>

#include <sys/resource.h>

#include <cstdio>

#include "paymentsimportwidget.h"
#include "paymentstation.h"
#include "requestsmanager.h"

namespace {

constexpr int kStored = 100000;
constexpr int kLines = 1000;
constexpr int kProviders = 100;
constexpr int kFirstProvider = 101;   // clear of the ids the choosers hide
constexpr int kCheckedLines = 300;

double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        port = probe.serverPort();
    }
    roadtest::PaymentStation station;
    QString error;
    if (!station.StartWithoutPeer(port, &error, 2)) {
        std::printf("error: %s\n", qPrintable(error));
        return 0;
    }
    ITavCore* core = station.core.get();
    station.shell.SetPermissions({{QStringLiteral("Payments"), 3}});

    const QDateTime now = QDateTime::currentDateTime();
    const bool stored = core->RunInTransaction([&]() {
        for (int id = kFirstProvider; id < kFirstProvider + kProviders; ++id) {
            Provider provider;
            provider.ProviderID = id;
            provider.Name = QStringLiteral("Провайдер %1").arg(id);
            provider.Group = 1;
            provider.SupportPhone = provider.Message = provider.ReceiptMessage = QStringLiteral("");
            provider.MinAmount = 100;
            provider.MaxAmount = 1500000;
            provider.MaxTaxPercents = 100;
            provider.DefaultTax = 2;
            provider.PaymentFields = QStringLiteral("1\t2\t3\tНомер счета\t\\d{10}\r1\t2\t3\tФИО\t.*");
            if (!core->UpdateProvider(provider))
                return false;
        }
        // Settled payments over the past months, the last ones today.
        for (int i = 0; i < kStored; ++i) {
            const QDateTime created = now.addSecs(-qint64(kStored - i) * 60);
            Payment payment(0, 100000 + i, kFirstProvider + i % kProviders, QString(), 10000 + i % 700, 9800 + i % 700,
                            QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i), 100, 100, created, created,
                            false);
            if (core->AddPayment(payment) < 0)
                return false;
        }
        return true;
    });
    if (!stored) {
        std::printf("error: the data could not be stored: %s\n", qPrintable(station.LogText().right(600)));
        return 0;
    }

    RequestsManager queue(3600000, 3600000, 10);
    station.shell.requestQueue = &queue;

    // One run over a file of `lines` lines; the processor time per line, -1
    // when the run could not be made.
    int serial = 0;
    const auto run = [&](int lines) -> double {
        QByteArray file;
        for (int i = 0; i < lines; ++i, ++serial)
            file += QStringLiteral("%1;%2;%3|Петров Петр;%4\n")
                        .arg(serial + 1)
                        .arg(kFirstProvider + serial % kProviders)
                        .arg(8000000000LL + serial)
                        .arg(100 + serial % 50)
                        .toUtf8();
        const QString path = station.Folder() + QStringLiteral("/import%1.csv").arg(serial);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size()) {
            std::printf("error: cannot write %s\n", qPrintable(path));
            return -1;
        }
        out.close();

        PaymentsImportWidget widget(&station.shell);
        widget.setWindowFlags(Qt::Window);
        widget.show();
        widget.SetPace(0);
        station.shell.dialogs.fileAnswer = path;
        widget.findChild<QPushButton*>(QStringLiteral("browseButton"))->click();
        widget.findChild<QLineEdit*>(QStringLiteral("delimiterBox"))->setText(QStringLiteral(";"));
        widget.findChild<QPushButton*>(QStringLiteral("importButton"))->click();
        if (widget.Entries().size() != lines) {
            std::printf("error: %lld lines loaded\n", static_cast<long long>(widget.Entries().size()));
            return -1;
        }
        bool finished = false;
        QObject::connect(&widget, &PaymentsImportWidget::ImportFinished, &widget, [&]() { finished = true; },
                         Qt::QueuedConnection);
        const double before = CpuMs();
        QElapsedTimer wall;
        wall.start();
        widget.findChild<QPushButton*>(QStringLiteral("applyImportButton"))->click();
        while (!finished && wall.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const double used = CpuMs() - before;
        if (!widget.Errors().isEmpty())
            std::printf("warning: %lld lines refused, the first: %s\n",
                        static_cast<long long>(widget.Errors().size()), qPrintable(widget.Errors().first()));
        return used / lines;
    };

    const double plain = run(kLines);
    if (plain >= 0)
        std::printf("import_cpu_ms_per_line: %.2f\n", plain);
    std::fflush(stdout);
    station.shell.settings.PaymentCheckType = 2;
    station.shell.settings.PaymentCheckPeriod = 1;
    const double checked = run(kCheckedLines);
    if (checked >= 0)
        std::printf("import_cpu_ms_per_line_duplicate_check: %.2f\n", checked);
    station.shell.requestQueue = nullptr;
    return 0;
}
