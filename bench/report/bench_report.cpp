// The payments report at volume: with 100,000 payments stored over several
// months, of which 5,000 were made in the last month, the time from the
// "Показать" button to the report on screen for that month, and the time of
// an export of all 100,000 payments (the core's read, the text and the file).
// Prints report_5000_s and export_100k_s (the median of several runs each),
// and the floor of the export measured in the same run: the export must read
// its own fresh copy of the period's rows, so the floor is the core's two
// reads of the same period (export_100k_read_s) plus writing the same bytes
// to a file in the same folder the way the export writes them, a temporary
// file renamed into place (export_100k_write_s); export_100k_floor_s is their
// sum and export_100k_over_floor the ratio, what the export adds being the
// text it builds.

#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QPushButton>
#include <QTableView>

#include <cstdio>

#include "AtomicFile.h"
#include "benchfigures.h"
#include "paymentstation.h"
#include "stationbench.h"
#include "statisticswidget.h"
#include "testclock.h"

namespace {

constexpr int kPayments = 100000;
constexpr int kMonth = 5000;
constexpr int kProviders = 500;
constexpr int kRuns = 5;

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDateTime now(QDate(2026, 12, 14), QTime(18, 0));
    guitest::TestClock clock(now);

    roadtest::PaymentStation station;
    if (!bench::StartStation(station))
        return 0;
    ITavCore* core = station.core.get();
    station.shell.user.Name = QStringLiteral("operator");

    const QDateTime monthStart = now.addDays(-30);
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
        // 95,000 payments before the month, then 5,000 spread over it.
        for (int i = 0; i < kPayments; ++i) {
            const bool inMonth = i >= kPayments - kMonth;
            const QDateTime created = inMonth ? monthStart.addSecs(60 + qint64(i % kMonth) * 500)
                                              : monthStart.addSecs(-60 - qint64(i) * 300);
            Payment payment(0, 100000 + i, i % kProviders + 1, QString(), 10000 + i % 700, 9800 + i % 700,
                            QStringLiteral("%1&#x9;Иванов").arg(9000000000LL + i), 100, i % 50 == 0 ? 201 : 100,
                            created, created, i % 97 == 0);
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

    StatisticsWidget widget(&station.shell);
    widget.setWindowFlags(Qt::Window);
    widget.resize(1000, 800);
    widget.findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(monthStart);
    widget.findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->setDateTime(now);
    widget.show();
    QCoreApplication::processEvents();
    auto* show = widget.findChild<QPushButton*>(QStringLiteral("createReportButton"));
    const double reportNs = bench::MedianNs(kRuns, [&]() {
        show->click();
        QCoreApplication::processEvents();  // the view lays the rows out and paints
    });
    bench::PrintFigure("report_5000_s", reportNs / 1e9, 3);
    if (widget.ReportView()->model()->rowCount() != kMonth)
        std::printf("warning: %d payments in the month, %d expected\n", widget.ReportView()->model()->rowCount(),
                    kMonth);

    // The export of everything stored.
    widget.findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(now.addYears(-5));
    const QString path = station.Folder() + QStringLiteral("/export.csv");
    station.shell.dialogs.fileAnswer = path;
    auto* exportButton = widget.findChild<QPushButton*>(QStringLiteral("exportReportButton"));
    const double exportNs = bench::MedianNs(kRuns, [&]() { exportButton->click(); });
    bench::PrintFigure("export_100k_s", exportNs / 1e9, 3);
    QFile exported(path);
    const QByteArray bytes = exported.open(QIODevice::ReadOnly) ? exported.readAll() : QByteArray();
    if (station.shell.dialogs.Count(StatisticsWidget::kExportDone) != kRuns || bytes.size() < kPayments * 50) {
        std::printf("warning: the export did not complete (%lld bytes)\n", static_cast<long long>(bytes.size()));
        return 0;
    }
    const QDateTime start = widget.findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->dateTime();
    const QDateTime end = widget.findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->dateTime();
    const bool grouped = widget.findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->isChecked();
    qsizetype rowsRead = 0;
    const double readNs = bench::MedianNs(kRuns, [&]() {
        rowsRead = station.core->GetPaymentsStatistics(start, end, grouped).size()
                   + station.core->GetCancelledPayments(start, end).size();
    });
    const QString floorPath = station.Folder() + QStringLiteral("/floor.csv");
    const QFileDevice::Permissions permissions =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    bool written = true;
    const double writeNs = bench::MedianNs(kRuns, [&]() {
        written = AtomicFile::Write(floorPath, bytes, permissions, nullptr) && written;
    });
    if (!written || rowsRead < kPayments) {
        std::printf("warning: the floor could not be measured\n");
        return 0;
    }
    const double floorNs = readNs + writeNs;
    bench::PrintFigure("export_100k_bytes", double(bytes.size()), 0);
    bench::PrintFigure("export_100k_read_s", readNs / 1e9, 3);
    bench::PrintFigure("export_100k_write_s", writeNs / 1e9, 3);
    bench::PrintFigure("export_100k_floor_s", floorNs / 1e9, 3);
    bench::PrintFigure("export_100k_over_floor", exportNs / floorNs, 2);
    return 0;
}
