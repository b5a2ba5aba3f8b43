/*
 * Drives the piecewise load of the journal. Each ReadNext either reads the walk's next ranges
 * through the `read` callback or takes a piece the read-ahead threads finished, and Keep stores
 * those rows apart. HandDue and Hand then pass whole pieces to the model in batches. A piece put
 * back by WaitWith is read before any other.
 */
#include "journalpieces.h"

#include <utility>

JournalPieces::JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read)
    : model(model), walk(std::move(walk)), read(std::move(read))
{
    // Read from the member, because the parameter has already been moved from.
    descending = this->walk.Descending();
}

JournalPieces::JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read,
                             std::vector<std::unique_ptr<IJournalReader>> readers, const QDateTime& from,
                             const QDateTime& to, std::function<void()> ready)
    : model(model), read(std::move(read))
{
    // Read before `walk` is moved into the read-ahead or into the member.
    descending = walk.Descending();
    bool any = false;
    for (const std::unique_ptr<IJournalReader>& reader : readers)
        any = any || reader;
    // With only null readers, the walk stays here and every piece is read through `read`.
    if (any)
        ahead = std::make_unique<JournalReadAhead>(std::move(walk), std::move(readers), from, to, std::move(ready));
    else
        this->walk = std::move(walk);
}

int JournalPieces::ReadHere(const QVector<IdTextWalk::Range>& ranges)
{
    PaymentsCache piece;
    piece.minutesOnly = true;
    // A failed piece keeps its ranges in `unread`, and the walk moves on to the next piece.
    if (!read || !read(ranges, &piece)) {
        unread.append(ranges);
        return -1;
    }
    QVector<PaymentsJournalModel::Row> rows;
    rows.reserve(piece.processed.size());
    for (PaymentsCacheEntry& entry : piece.processed)
        rows.append(model->MakeRow(std::move(entry)));
    // Sorted by the first column in the walk's direction, so the piece's rows follow those of the
    // pieces before it.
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

void JournalPieces::WaitWith(QVector<IdTextWalk::Range> ranges)
{
    first = std::move(ranges);
    if (ahead)
        ahead->Hold(true);
}

int JournalPieces::ReadNext()
{
    if (!model)
        return 0;
    // A piece put first by WaitWith: the read-ahead stays held until it reads, and on failure its
    // ranges go back to unread.
    if (!first.isEmpty()) {
        const int count = ReadHere(std::exchange(first, {}));
        if (count >= 0 && ahead)
            ahead->Hold(false);
        return count;
    }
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
    if (piece.failed || piece.here) {
        // Read here instead, through the store, which says what fails.
        if (piece.failed && readerError.isEmpty())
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
    // After 400 rows have been handed over, 100 waiting rows make the next hand-over due, but 99
    // do not.
    return handed == 0 || waiting * 4 >= handed;
}

int JournalPieces::Hand(qsizetype most)
{
    if (waiting == 0 || !model)
        return 0;
    QVector<QVector<PaymentsJournalModel::Row>> batch;
    if (most <= 0 || waiting <= most) {
        batch = std::exchange(pending, {});
    } else {
        // Whole pieces, in their order, up to `most` rows.
        qsizetype rows = 0;
        qsizetype pieces = 0;
        // With pieces of 30, 50 and 40 rows and most 100, the first two are handed (80 rows); the
        // first piece always goes, even when it is larger than most.
        while (pieces < pending.size() && (pieces == 0 || rows + pending.at(pieces).size() <= most))
            rows += pending.at(pieces++).size();
        batch.reserve(pieces);
        for (qsizetype i = 0; i < pieces; ++i)
            batch.append(std::move(pending[i]));
        pending.remove(0, pieces);
    }
    qsizetype count = 0;
    for (const QVector<PaymentsJournalModel::Row>& piece : std::as_const(batch))
        count += piece.size();
    // The counts move from waiting to handed, so HandDue's quarter rule grows with the rows
    // already in the model.
    waiting -= count;
    handed += count;
    model->AppendLoaded(std::move(batch));
    return int(count);
}
