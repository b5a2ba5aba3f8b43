#include "statisticsreader.h"

#include <QElapsedTimer>

#include <iterator>
#include <memory>
#include <utility>

#include "itavcore.h"

StatisticsReader::StatisticsReader(ITavCore* core, const QDateTime& start, const QDateTime& end, bool grouped)
    : core(core), start(start), end(end), grouped(grouped), slices(start, end, true)
{
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    clock = [since]() { return since->elapsed(); };
}

double StatisticsReader::Progress() const
{
    return Done() ? 1.0 : slices.Progress();
}

void StatisticsReader::Read(int ms)
{
    const qint64 turnStart = clock();
    while (!Done()) {
        const QDateTime from = slices.From();
        const QDateTime to = slices.To();
        const qint64 pieceStart = clock();
        QList<PaymentStatisticsRow> piece = core->GetPaymentsStatistics(from, to, grouped);
        cancelled += core->GetCancelledPayments(from, to);
        const qint64 pieceEnd = clock();
        slices.Advance(int(piece.size()), pieceEnd - pieceStart);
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
        } else if (!piece.isEmpty()) {
            rowCount += piece.size();
            pieces.append(std::move(piece));
        }
        // The next piece, about as long as this one, would end the turn
        // past its budget: it is left to the next turn.
        if (pieceEnd - turnStart + (pieceEnd - pieceStart) >= ms)
            break;
    }
}

QList<QList<PaymentStatisticsRow>> StatisticsReader::TakePieces()
{
    if (grouped) {
        pieces = {byProvider.values()};
        byProvider.clear();
    }
    rowCount = 0;
    return std::move(pieces);
}

QList<PaymentStatisticsRow> StatisticsReader::Joined(QList<QList<PaymentStatisticsRow>> pieces)
{
    if (pieces.size() == 1)
        return std::move(pieces.first());
    qsizetype total = 0;
    for (const QList<PaymentStatisticsRow>& piece : std::as_const(pieces))
        total += piece.size();
    QList<PaymentStatisticsRow> rows;
    rows.reserve(total);
    for (QList<PaymentStatisticsRow>& piece : pieces) {
        std::move(piece.begin(), piece.end(), std::back_inserter(rows));
        piece = {};
    }
    return rows;
}
