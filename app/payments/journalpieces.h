#ifndef JOURNALPIECES_H
#define JOURNALPIECES_H

#include <functional>

#include "common/records_payments.h"
#include "idtextwalk.h"
#include "paymentsjournalmodel.h"

// A period's processed payments read into the journal a piece at a time in
// the order of the first column's text (IdTextWalk), so that the first
// screen of rows shows as soon as the first piece is read and the rest fill
// in below it. The pieces read gather until they are handed to the model
// together: every change of a year's rows lays the view's rows out again,
// so they are handed over less often as the rows grow.
class JournalPieces
{
public:
    // Reads the journal's rows among the ranges of local ids given into
    // the cache's processed list; false when the store cannot.
    using Read = std::function<bool(const QVector<IdTextWalk::Range>& ranges, PaymentsCache* cache)>;

    JournalPieces() = default;
    JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read);

    bool Done() const { return walk.Done(); }
    // Reads the next piece and returns how many rows it held (-1 when the
    // store failed: the walk goes on with the next piece).
    int ReadNext();
    // Whether the rows read so far should go to the model now: the first
    // ones at once, then when they are a quarter of the rows listed.
    bool HandDue() const;
    // Hands the rows read to the model; returns how many.
    int Hand();
    int Waiting() const { return int(waiting); }
    double Progress() const { return walk.Progress(); }

private:
    PaymentsJournalModel* model = nullptr;
    IdTextWalk walk;
    Read read;
    // The pieces read and not handed over yet, and their rows.
    QVector<QVector<PaymentsJournalModel::Row>> pending;
    qsizetype waiting = 0;
    qint64 handed = 0;
};

#endif // JOURNALPIECES_H
