#include "statisticsreader.h"

#include <QElapsedTimer>
#include <QHash>
#include <QThreadPool>
#include <QtConcurrent>

#include <cstdlib>
#include <malloc.h>
#include <iterator>
#include <memory>
#include <utility>

#include "itavcore.h"

namespace {

// The thread report rows are moved to: one, kept, so that a report's rows
// share one heap apart from the window's.
QThreadPool* RowsHome()
{
    static QThreadPool* const pool = []() {
        auto* home = new QThreadPool;
        home->setMaxThreadCount(1);
        home->setExpiryTimeout(-1);
        return home;
    }();
    return pool;
}

// A block freed at least this large makes the heap gather up its freed
// small blocks and give its empty end back (glibc: 64 KiB), while below
// the size that is mapped on its own.
constexpr size_t kGatherBlock = 96 * 1024;

} // namespace

StatisticsReader::StatisticsReader(ITavCore* core, const QDateTime& start, const QDateTime& end, bool grouped)
    : core(core), start(start), end(end), grouped(grouped), slices(start, end, true)
{
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    clock = [since]() { return since->elapsed(); };
}

StatisticsReader::~StatisticsReader()
{
    for (QFuture<QList<PaymentStatisticsRow>>& piece : pieces)
        piece.waitForFinished();
}

bool StatisticsReader::Done() const
{
    if (!core)
        return true;
    if (!slices.Done())
        return false;
    for (const QFuture<QList<PaymentStatisticsRow>>& piece : pieces) {
        if (!piece.isFinished())
            return false;
    }
    return true;
}

QList<PaymentStatisticsRow> StatisticsReader::Rehomed(QList<PaymentStatisticsRow> piece)
{
    QList<PaymentStatisticsRow> rows;
    rows.reserve(piece.size());
    QHash<int, QString> names;
    for (const PaymentStatisticsRow& row : std::as_const(piece)) {
        rows.append(row);
        PaymentStatisticsRow& copy = rows.last();
        auto name = names.find(row.ProviderID);
        if (name == names.end())
            name = names.insert(row.ProviderID, QString(row.ProviderName.constData(), row.ProviderName.size()));
        copy.ProviderName = *name;
        copy.PaymentData = QString(row.PaymentData.constData(), row.PaymentData.size());
    }
    piece = {};
    return rows;
}

void StatisticsReader::LetGoOnRowsHome(std::function<void()> drop)
{
    RowsHome()->start([drop = std::move(drop)]() mutable {
        drop();
        drop = nullptr;
        // The free pages amid the heaps are given back; the empty end of
        // this thread's heap only when a larger block of it is freed: one
        // is, here (through a volatile pointer, so that the compiler does
        // not drop the pair).
        malloc_trim(0);
        void* volatile block = malloc(kGatherBlock);
        free(block);
    });
}

double StatisticsReader::Progress() const
{
    return Done() ? 1.0 : slices.Progress();
}

void StatisticsReader::Read(int ms)
{
    const qint64 turnStart = clock();
    const bool firstTurn = !readBefore;
    readBefore = true;
    QList<QList<PaymentStatisticsRow>> turn;
    while (core && !slices.Done()) {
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
            turn.append(std::move(piece));
        }
        // The next piece, about as long as this one, would end the turn
        // past its budget: it is left to the next turn.
        if (pieceEnd - turnStart + (pieceEnd - pieceStart) >= ms)
            break;
    }
    // A period read whole in its first turn is short: its rows stay where
    // they were read, and the report is there when the turn ends.
    const bool keep = firstTurn && slices.Done();
    for (QList<PaymentStatisticsRow>& piece : turn) {
        pieces.append(keep ? QtFuture::makeReadyFuture(std::move(piece))
                           : QtConcurrent::run(RowsHome(), &StatisticsReader::Rehomed, std::move(piece)));
    }
}

QList<QList<PaymentStatisticsRow>> StatisticsReader::TakePieces()
{
    QList<QList<PaymentStatisticsRow>> taken;
    if (grouped) {
        taken = {byProvider.values()};
        byProvider.clear();
    }
    for (QFuture<QList<PaymentStatisticsRow>>& piece : pieces) {
        piece.waitForFinished();
        if (piece.resultCount() > 0)
            taken.append(piece.takeResult());
    }
    pieces.clear();
    rowCount = 0;
    return taken;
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
