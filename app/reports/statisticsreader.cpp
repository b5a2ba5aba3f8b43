#include "statisticsreader.h"

#include <QElapsedTimer>

#include "itavcore.h"

StatisticsReader::StatisticsReader(ITavCore* core, const QDateTime& start, const QDateTime& end, bool grouped)
    : core(core), start(start), end(end), grouped(grouped), slices(start, end, true)
{
}

double StatisticsReader::Progress() const
{
    return Done() ? 1.0 : slices.Progress();
}

void StatisticsReader::Read(int ms)
{
    QElapsedTimer turn;
    turn.start();
    while (!Done()) {
        const QDateTime from = slices.From();
        const QDateTime to = slices.To();
        QElapsedTimer pieceTime;
        pieceTime.start();
        const QList<PaymentStatisticsRow> piece = core->GetPaymentsStatistics(from, to, grouped);
        cancelled += core->GetCancelledPayments(from, to);
        slices.Advance(int(piece.size()), pieceTime.elapsed());
        if (grouped) {
            for (const PaymentStatisticsRow& row : piece) {
                auto found = byProvider.find(row.ProviderID);
                if (found == byProvider.end()) {
                    byProvider.insert(row.ProviderID, row);
                    continue;
                }
                found->AcceptedAmount += row.AcceptedAmount;
                found->AccountedAmount += row.AccountedAmount;
                found->Difference += row.Difference;
                found->Cost += row.Cost;
            }
        } else {
            rows += piece;
        }
        if (turn.elapsed() >= ms)
            break;
    }
}

QList<PaymentStatisticsRow> StatisticsReader::TakeRows()
{
    if (grouped) {
        rows = byProvider.values();
        byProvider.clear();
    }
    return std::move(rows);
}
