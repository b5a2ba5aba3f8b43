// The payments import at volume: with 100,000 payments stored (10,000 a day
// over the last ten days, a collection at the end of each), every one
// registered from an import (a hundred runs of 1,000 records), files of lines
// are loaded and run. Prints import_cpu_ms_per_line: the processor time (user
// and system) the program spends per line of the run, from "Выполнить" to the
// summary, each line through the payment window's checks, the store and the
// hand-over to the request queue, with the installation's default settings
// (no duplicate check), the run's own record included: its records (and
// their identities) stored before the first payment, compared with every
// payment registered from an import, of every period (the 100,000 and every
// earlier round's lines), and each record's note written with its payment;
// its floor import_floor_cpu_ms_per_line: the same
// payments (same details, same amounts) registered straight through the
// request queue; and
// import_over_floor, their ratio. Each round takes a run and its floor one
// after the other; the figures are medians of the rounds, the ratio the
// median of the rounds' ratios.
//
// At the end, cut_run_start_ms and cut_run_records_read_ms (see there).
//
// Then duplicate_check_ms_per_payment: the duplicate check of one payment as
// the payment window makes it (look back two days, 20,000 payments in them),
// the median over payments of which half repeat a stored one; and
// import_cpu_ms_per_line_duplicate_check: a run with the check on and
// duplicates refused (no line repeats, so every line is registered).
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

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "benchsize.h"
#include "benchfigures.h"
#include "paymentchecks.h"
#include "paymentsimportwidget.h"
#include "paymentstation.h"
#include "requestsmanager.h"

namespace {

const int kStored = bench::Sized(100000, 1000);
const int kLines = bench::Sized(400, 40);
const int kRounds = bench::Sized(5, 1);
constexpr qint64 kSpacingMs = 8640;   // 10,000 payments a day
const int kPerDay = bench::Sized(10000, 100);
const int kRunRecords = bench::Sized(1000, 100);
constexpr int kProviders = 100;
constexpr int kFirstProvider = 101;   // clear of the ids the choosers hide
const int kCheckedLines = bench::Sized(300, 30);
const int kCutRecords = bench::Sized(99999, 999);

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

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
        // Settled payments over the past days, the last ones today, each
        // registered from a record of an import run; a collection a day.
        for (int first = 0; first < kStored; first += kRunRecords) {
            QList<ImportRecord> records;
            for (int i = first; i < first + kRunRecords && i < kStored; ++i) {
                ImportRecord record;
                record.Number = i - first + 1;
                record.ProviderID = kFirstProvider + i % kProviders;
                record.PaymentData = QStringLiteral("%1|Иванов").arg(9000000000LL + i);
                record.Amount = QString::number(100 + i % 7);
                record.Money = (100 + i % 7) * 100;
                records.append(record);
            }
            ImportRun run;
            run.File = QStringLiteral("day%1.csv").arg(first / kRunRecords);
            run.Began = now.addMSecs(-qint64(kStored - first) * kSpacingMs);
            run.Owner = QStringLiteral("bench/1//");
            run.Records = int(records.size());
            const int runId = core->AddImportRun(run, records);
            if (runId < 0)
                return false;
            for (int line = 0; line < records.size(); ++line) {
                const int i = first + line;
                const QDateTime created = now.addMSecs(-qint64(kStored - i) * kSpacingMs);
                Payment payment(0, 100000 + i, records.at(line).ProviderID, QString(), records.at(line).Money,
                                records.at(line).Money - 200, QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i),
                                100, 100, created, created, false);
                if (core->AddImportedPaymentToEncashmentPeriod(payment, runId, line) < 0)
                    return false;
                if ((i + 1) % kPerDay == 0 && core->CloseEncashmentPeriod().ID < 0)
                    return false;
            }
            if (!core->EndImportRun(runId, now))
                return false;
        }
        return true;
    });
    if (!stored) {
        std::printf("error: the data could not be stored: %s\n", qPrintable(station.LogText().right(600)));
        return 0;
    }

    // Each measured part starts with an empty send queue: the payments of the
    // part before are settled and a new queue is made (it loads the unsent
    // ones), so no part pays for the waiting payments of another.
    std::unique_ptr<RequestsManager> queue;
    const auto freshQueue = [&]() {
        station.shell.requestQueue = nullptr;
        queue.reset();
        const QList<Payment> unsent = core->GetUnprocessedPayments();
        core->RunInTransaction([&]() {
            for (const Payment& payment : unsent)
                core->UpdatePaymentStatus(payment.ID, 100, 100, 0, QDateTime(), 1);
            return true;
        });
        queue.reset(new RequestsManager(3600000, 3600000, 10));
        station.shell.requestQueue = queue.get();
    };
    freshQueue();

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
        freshQueue();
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

    // The floor: the payments such lines make (details, amounts, cost as the
    // window computes them for the default 2 %), built beforehand and handed
    // straight to the request queue.
    const auto floor = [&](int lines) -> double {
        QList<Payment> payments;
        for (int i = 0; i < lines; ++i, ++serial) {
            const int entered = (100 + serial % 50) * 100;
            Payment payment(0, 0, kFirstProvider + serial % kProviders, QString(), entered, entered - entered / 50,
                            QStringLiteral("%1&#x9;Петров Петр").arg(8000000000LL + serial), -1, 0, now, now, false);
            payments.append(payment);
        }
        freshQueue();
        // Between two payments the GUI thread returns to its event loop, as
        // it does between two lines of the import (the answers of the refused
        // sends arrive there).
        const double before = CpuMs();
        for (Payment& payment : payments) {
            payment.DateCreated = payment.DateUpdated = QDateTime::currentDateTime();
            if (queue->RegisterPayment(payment) < 0)
                return -1;
            QCoreApplication::processEvents();
        }
        return (CpuMs() - before) / lines;
    };

    // Each round measures a run and its floor one right after the other (the
    // first of the two in turns), so both meet the machine as it is then; the
    // ratio is the median of the rounds' own ratios.
    std::vector<double> runs;
    std::vector<double> floors;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        double f = 0;
        double r = 0;
        if (round % 2 == 0) {
            f = floor(kLines);
            r = run(kLines);
        } else {
            r = run(kLines);
            f = floor(kLines);
        }
        if (f <= 0 || r < 0) {
            std::printf("error: round %d could not be made\n", round);
            return 0;
        }
        floors.push_back(f);
        runs.push_back(r);
        ratios.push_back(r / f);
    }
    bench::PrintFigure("import_cpu_ms_per_line", Median(runs), 2);
    bench::PrintFigure("import_floor_cpu_ms_per_line", Median(floors), 2);
    bench::PrintFigure("import_over_floor", Median(ratios), 2);

    // The duplicate check as the payment window makes it: two days looked back.
    PaymentCheckSettings check;
    check.checkType = 2;
    check.checkPeriod = 1;
    Provider provider = core->GetProviderByID(kFirstProvider);
    std::vector<double> checks;
    int found = 0;
    for (int i = 0; i < 200; ++i) {
        // Every other one repeats a stored payment of yesterday.
        const int stored = kStored - 1 - (i % 2 == 0 ? 12000 + i : 0);
        const QString data = i % 2 == 0 ? QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + stored)
                                        : QStringLiteral("%1&#x9;Нет такого").arg(i);
        PaymentAmounts amounts;
        amounts.entered = (100 + stored % 7) * 100;
        amounts.accounted = amounts.entered - 200;
        QElapsedTimer timer;
        timer.start();
        const QDateTime at = QDateTime::currentDateTime();
        const QList<Payment> candidates =
            core->GetPaymentsWithData(PaymentChecks::DuplicatesFrom(check, at), at, data);
        if (PaymentChecks::FindDuplicate(check, candidates, data, provider, amounts) >= 0)
            ++found;
        checks.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    bench::PrintFigure("duplicate_check_ms_per_payment", Median(checks), 3);
    if (found != 100)
        std::printf("warning: %d duplicates found of 100\n", found);

    station.shell.settings.PaymentCheckType = 2;
    station.shell.settings.PaymentCheckPeriod = 1;
    station.shell.settings.DiscardDuplicatePayments = true;
    const double checked = run(kCheckedLines);
    if (checked >= 0)
        bench::PrintFigure("import_cpu_ms_per_line_duplicate_check", checked, 2);

    // A run of 99,999 records cut after its first payment, by a program that
    // ended: the start asks whether a run waits and opens the import window
    // on it (cut_run_start_ms), from the run's summary; beside it the read of
    // the run's records, which the start no longer makes (cut_run_records_read_ms).
    QList<ImportRecord> cut;
    for (int i = 0; i < kCutRecords; ++i) {
        ImportRecord record;
        record.Number = i + 1;
        record.ProviderID = kFirstProvider + i % kProviders;
        record.PaymentData = QStringLiteral("%1|Сидоров").arg(7000000000LL + i);
        record.Amount = QStringLiteral("100");
        record.Money = 10000;
        cut.append(record);
    }
    ImportRun cutRun;
    cutRun.File = QStringLiteral("cut.csv");
    cutRun.Began = QDateTime::currentDateTime();
    WorkOwner ended = WorkOwner::ThisProcess();
    ended.started -= 1;  // this process id, an earlier start: ended
    cutRun.Owner = ended.Stored();
    cutRun.Records = int(cut.size());
    const int cutId = core->AddImportRun(cutRun, cut);
    Payment first(0, 0, kFirstProvider, QString(), 10000, 9800, QStringLiteral("7000000000&#x9;Сидоров"), -1, 0,
                  QDateTime::currentDateTime(), QDateTime::currentDateTime(), false);
    if (cutId < 0 || core->AddImportedPaymentToEncashmentPeriod(first, cutId, 0) < 0) {
        std::printf("error: the cut run could not be stored\n");
        return 0;
    }
    QElapsedTimer start;
    start.start();
    bool waiting = PaymentsImportWidget::CutRunWaiting();
    qint64 shown = -1;
    {
        PaymentsImportWidget window(&station.shell);
        waiting = waiting && window.LoadedRun().ID == cutId && window.LoadedRunSummary().Unpaid() == kCutRecords - 1;
        shown = start.elapsed();
    }
    if (!waiting)
        std::printf("warning: the cut run was not found waiting\n");
    bench::PrintFigure("cut_run_start_ms", double(shown), 0);
    QElapsedTimer read;
    read.start();
    const qsizetype records = core->GetImportRecords(cutId).size();
    bench::PrintFigure("cut_run_records_read_ms", double(read.elapsed()), 0);
    if (records != kCutRecords)
        std::printf("warning: %lld records read of %d\n", static_cast<long long>(records), kCutRecords);
    station.shell.requestQueue = nullptr;
    return 0;
}
