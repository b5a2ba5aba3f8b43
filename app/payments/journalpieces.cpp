#include "journalpieces.h"

#include <utility>

JournalPieces::JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read)
    : model(model), walk(std::move(walk)), read(std::move(read))
{
}

int JournalPieces::ReadNext()
{
    if (walk.Done() || !model || !read)
        return 0;
    const QVector<IdTextWalk::Range> ranges = walk.Next();
    PaymentsCache piece;
    piece.minutesOnly = true;
    if (!read(ranges, &piece))
        return -1;
    // In the order of the walk as read, so that the rows waiting are in
    // order already when they are handed over.
    QVector<PaymentsJournalModel::Row> rows;
    rows.reserve(piece.processed.size());
    for (PaymentsCacheEntry& entry : piece.processed)
        rows.append(model->MakeRow(std::move(entry)));
    PaymentsJournalModel::SortRows(rows, 0, walk.Descending() ? Qt::DescendingOrder : Qt::AscendingOrder, {});
    waiting += rows.size();
    // Kept apart, and handed over as they are: a list that grew piece by
    // piece would be copied at every piece.
    if (!rows.isEmpty())
        pending.append(std::move(rows));
    return int(piece.processed.size());
}

bool JournalPieces::HandDue() const
{
    if (waiting == 0)
        return false;
    return handed == 0 || waiting * 4 >= handed;
}

int JournalPieces::Hand()
{
    const int count = int(waiting);
    if (count == 0 || !model)
        return 0;
    waiting = 0;
    handed += count;
    model->AppendLoaded(std::exchange(pending, {}));
    return count;
}
