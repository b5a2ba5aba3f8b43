// The payments report at volume. Payments are stored over 400 days (5,000 of
// them in the last month); then, with the report window shown:
//  - report_5000_*: "Показать" for the month;
//  - report_year_*, report_year_grouped_*: "Показать" for the last 365 days,
//    one line a payment and grouped by provider;
//  - export_all_*: "Экспорт" of everything stored, until ExportFinished;
// each with its time and the longest the window's thread did not answer
// (*_blocked_ms: a timer every 5 ms on that thread). Then the export's own
// writing against its floor, measured in the same run on the same bytes:
// export_write_s is the export's writer (the text formed and written a piece
// at a time, a temporary file renamed into place) with the report in memory,
// export_qfile_s writing the same bytes with one QFile write, and
// export_write_over_qfile their ratio (export_savefile_s and
// export_write_over_savefile: the same bytes through a temporary file synced
// and renamed into place, as the export must write them), each the median of
// rounds taken in turn, every run on a new file after the disk has taken the
// runs before it (export_form_one_thread_s: the text alone formed in one
// thread); export_read_s is the core's two reads
// of the period in one piece each, and export_over_read_and_write the whole
// export against reading and writing. The number of payments is the first
// argument (100000 by default).

#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTableView>

#include <cstdio>
#include <vector>

#include <unistd.h>

#include "benchsize.h"
#include "benchfigures.h"
#include "paymentstation.h"
#include "stationbench.h"
#include "statisticswidget.h"
#include "testclock.h"
#include "windowblock.h"

namespace {

constexpr int kMonth = 5000;
constexpr int kDays = 400;
constexpr int kProviders = 500;
const int kRuns = bench::Sized(3, 1);
const int kWriteRounds = bench::Sized(9, 3);

// Runs an act and waits for the signal it ends with; prints its time and the
// window's longest block.
template <typename Act>
double TimeAct(const char* name, QObject* sender, const char* signal, Act act)
{
    QSignalSpy finished(sender, signal);
    return bench::TimeWindowAct(name, act, [&]() { return !finished.isEmpty(); });
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int payments = argc > 1 ? qMax(kMonth * 2, atoi(argv[1])) : bench::Sized(100000, kMonth * 2);
    const QDateTime now(QDate(2026, 12, 14), QTime(18, 0));
    guitest::TestClock clock(now);

    roadtest::PaymentStation station;
    if (!bench::StartStation(station))
        return 0;
    ITavCore* core = station.core.get();
    station.shell.user.Name = QStringLiteral("operator");

    const QDateTime monthStart = now.addDays(-30);
    const qint64 spread = qint64(kDays - 30) * 86400 / qMax(1, payments - kMonth);
    const bool stored = core->RunInTransaction([&]() {
        for (int id = 1; id <= kProviders; ++id) {
            Provider provider;
            provider.ProviderID = id;
            provider.Name = QStringLiteral("Провайдер %1").arg(id);
            provider.Group = 1;
            provider.SupportPhone = provider.Message = provider.ReceiptMessage = QStringLiteral("");
            provider.PaymentFields = QStringLiteral("1\t2\t3\tНомер\t\\d+");
            if (!core->AddProvider(provider))
                return false;
        }
        // Over the 370 days before the month, then 5,000 spread over it.
        for (int i = 0; i < payments; ++i) {
            const bool inMonth = i >= payments - kMonth;
            const QDateTime created = inMonth ? monthStart.addSecs(60 + qint64(i % kMonth) * 500)
                                              : monthStart.addSecs(-60 - qint64(i) * spread);
            Payment payment(0, 100000 + i, i % kProviders + 1, QString(), 10000 + i % 700, 9800 + i % 700,
                            QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i), 100, i % 50 == 0 ? 201 : 100,
                            created, created, i % 997 == 0);
            payment.Cost = i % 3 == 0 ? 100 : 0;
            if (core->AddPayment(payment) < 0)
                return false;
        }
        return true;
    });
    if (!stored) {
        std::printf("error: the data could not be stored: %s\n", qPrintable(station.LogText().right(600)));
        return 0;
    }
    bench::PrintFigure("payments", payments, 0);

    StatisticsWidget widget(&station.shell);
    widget.setWindowFlags(Qt::Window);
    widget.resize(1000, 800);
    auto* startBox = widget.findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"));
    auto* endBox = widget.findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"));
    auto* groupedBox = widget.findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"));
    startBox->setDateTime(monthStart);
    endBox->setDateTime(now);
    widget.show();
    QCoreApplication::processEvents();
    auto* show = widget.findChild<QPushButton*>(QStringLiteral("createReportButton"));
    for (int i = 0; i < kRuns; ++i)
        TimeAct("report_5000", &widget, SIGNAL(LoadFinished()), [&]() { show->click(); });
    if (widget.ReportView()->model()->rowCount() != kMonth)
        std::printf("warning: %d payments in the month, %d expected\n", widget.ReportView()->model()->rowCount(),
                    kMonth);

    startBox->setDateTime(now.addDays(-365));
    TimeAct("report_year", &widget, SIGNAL(LoadFinished()), [&]() { show->click(); });
    bench::PrintFigure("report_year_rows", widget.ReportView()->model()->rowCount(), 0);
    groupedBox->setChecked(true);
    TimeAct("report_year_grouped", &widget, SIGNAL(LoadFinished()), [&]() { show->click(); });
    bench::PrintFigure("report_year_grouped_rows", widget.ReportView()->model()->rowCount(), 0);
    groupedBox->setChecked(false);

    // The export of everything stored.
    startBox->setDateTime(now.addYears(-5));
    const QString path = station.Folder() + QStringLiteral("/export.csv");
    station.shell.dialogs.fileAnswer = path;
    auto* exportButton = widget.findChild<QPushButton*>(QStringLiteral("exportReportButton"));
    const double exportSeconds =
        TimeAct("export_all", &widget, SIGNAL(ExportFinished(bool)), [&]() { exportButton->click(); });
    QFile exported(path);
    const QByteArray bytes = exported.open(QIODevice::ReadOnly) ? exported.readAll() : QByteArray();
    exported.close();
    if (station.shell.dialogs.Count(StatisticsWidget::kExportDone) != 1 || bytes.size() < payments * 50) {
        std::printf("warning: the export did not complete (%lld bytes)\n", static_cast<long long>(bytes.size()));
        return 0;
    }
    bench::PrintFigure("export_all_bytes", double(bytes.size()), 0);

    // The floor, on the same period and the same bytes.
    const QDateTime start = startBox->dateTime();
    const QDateTime end = endBox->dateTime();
    QList<PaymentStatisticsRow> rows;
    QList<Payment> cancelled;
    const double readNs = bench::MedianNs(1, [&]() {
        rows = station.core->GetPaymentsStatistics(start, end, false);
        cancelled = station.core->GetCancelledPayments(start, end);
    });
    const StatisticsReport report(start, end, false, station.shell.user.Name, rows, cancelled);
    const QString writePath = station.Folder() + QStringLiteral("/writer.csv");
    const QString floorPath = station.Folder() + QStringLiteral("/floor.csv");
    bool written = true;
    QByteArray formed;
    const double formNs = bench::MedianNs(kRuns, [&]() { formed = report.CsvBytes(); });
    if (formed != bytes)
        std::printf("warning: the text formed differs from the file exported\n");
    // The writer and its floors take turns, round after round, each on a
    // file that does not exist yet and with every earlier write already on
    // the disk: no run pays for freeing the pages of the file it replaces or
    // for the write-back of the run before it, so the ratios compare the
    // writing alone, whatever else the machine's disk is doing meanwhile.
    const auto settled = [&](const QString& target) {
        QFile::remove(target);
        ::sync();
    };
    std::vector<double> writerTimes, qfileTimes, atomicTimes;
    const auto timed = [](std::vector<double>& times, const auto& run) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(double(timer.nsecsElapsed()));
    };
    for (int round = 0; round < kWriteRounds; ++round) {
        settled(writePath);
        timed(writerTimes, [&]() {
            written = StatisticsWidget::WriteExport(writePath, report, {}, nullptr) && written;
        });
        settled(floorPath);
        timed(qfileTimes, [&]() {
            QFile file(floorPath);
            written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
                      && written;
        });
        // The same bytes written the way the export must write a regular
        // file: a temporary file flushed to disk and renamed into place.
        settled(floorPath);
        timed(atomicTimes, [&]() {
            QSaveFile file(floorPath);
            written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()
                      && written;
        });
    }
    const double writeNs = bench::Median(writerTimes);
    const double qfileNs = bench::Median(qfileTimes);
    const double atomicNs = bench::Median(atomicTimes);
    if (!written) {
        std::printf("warning: the floor could not be measured\n");
        return 0;
    }
    bench::PrintFigure("export_write_s", writeNs / 1e9, 3);
    bench::PrintFigure("export_qfile_s", qfileNs / 1e9, 3);
    bench::PrintFigure("export_form_one_thread_s", formNs / 1e9, 3);
    bench::PrintFigure("export_write_over_qfile", writeNs / qfileNs, 2);
    bench::PrintFigure("export_savefile_s", atomicNs / 1e9, 3);
    bench::PrintFigure("export_write_over_savefile", writeNs / atomicNs, 2);
    bench::PrintFigure("export_read_s", readNs / 1e9, 3);
    bench::PrintFigure("export_over_read_and_write", exportSeconds * 1e9 / (readNs + qfileNs), 2);
    return 0;
}
