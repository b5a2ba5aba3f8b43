#include "journalpieces.h"

#include <utility>

JournalPieces::JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read)
    : model(model), walk(std::move(walk)), read(std::move(read))
{
    descending = this->walk.Descending();
}

JournalPieces::JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read,
                             std::vector<std::unique_ptr<IJournalReader>> readers, const QDateTime& from,
                             const QDateTime& to, std::function<void()> ready)
    : model(model), read(std::move(read))
{
    descending = walk.Descending();
    bool any = false;
    for (const std::unique_ptr<IJournalReader>& reader : readers)
        any = any || reader;
    if (any)
        ahead = std::make_unique<JournalReadAhead>(std::move(walk), std::move(readers), from, to, std::move(ready));
    else
        this->walk = std::move(walk);
}

int JournalPieces::ReadHere(const QVector<IdTextWalk::Range>& ranges)
{
    PaymentsCache piece;
    piece.minutesOnly = true;
    if (!read || !read(ranges, &piece))
        return -1;
    QVector<PaymentsJournalModel::Row> rows;
    rows.reserve(piece.processed.size());
    for (PaymentsCacheEntry& entry : piece.processed)
        rows.append(model->MakeRow(std::move(entry)));
    PaymentsJournalModel::SortRows(rows, 0, descending ? Qt::DescendingOrder : Qt::AscendingOrder, {});
    Keep(std::move(rows));
    return int(piece.processed.size());
}

void JournalPieces::Keep(QVector<PaymentsJournalModel::Row> rows)
{
    // Kept apart, and handed over as they are: a list that grew piece by
    // piece would be copied at every piece.
    waiting += rows.size();
    if (!rows.isEmpty())
        pending.append(std::move(rows));
}

int JournalPieces::ReadNext()
{
    if (!model)
        return 0;
    if (!ahead) {
        if (walk.Done())
            return 0;
        // In the order of the walk as read, so that the rows waiting are in
        // order already when they are handed over.
        return ReadHere(walk.Next());
    }
    JournalReadAhead::Piece piece;
    if (!ahead->TakeNext(&piece))
        return ahead->Done() ? 0 : kNotReadYet;
    aheadProgress = piece.progress;
    if (piece.failed) {
        // Read here instead, through the store, which says what fails.
        if (readerError.isEmpty())
            readerError = piece.error;
        return ReadHere(piece.ranges);
    }
    if (!piece.rows.isEmpty()) {
        // The names the rows point at, as the model's table holds them.
        const QStringList fresh = ahead->Names(int(modelNames.size()));
        for (const QString& name : fresh)
            modelNames.append(model->NameIndex(name));
        for (PaymentsJournalModel::Row& row : piece.rows)
            row.providerName = modelNames.at(row.providerName);
    }
    const int count = int(piece.rows.size());
    Keep(std::move(piece.rows));
    return count;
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
