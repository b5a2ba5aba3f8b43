#ifndef JOURNALPIECES_H
#define JOURNALPIECES_H

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/records_payments.h"
#include "core/interface/ijournalreader.h"
#include "idtextwalk.h"
#include "journalreadahead.h"
#include "paymentsjournalmodel.h"

// A period's processed payments read into the journal a piece at a time in
// the order of the first column's text (IdTextWalk), so that the first
// screen of rows shows as soon as the first piece is read and the rest fill
// in below it. The pieces read gather until they are handed to the model
// together: every change of a year's rows lays the view's rows out again,
// so they are handed over less often as the rows grow.
//
// Given readers of the journal of their own, the pieces are read ahead on
// threads of theirs (JournalReadAhead) and ReadNext takes them as they come;
// a piece a reader could not read, or one no reader was ready for, is read
// through `read` instead. A piece `read` could not read either is never
// passed over in silence: it is kept (Unread) for the window to read again.
class JournalPieces
{
public:
    // Reads the journal's rows among the ranges of local ids given into
    // the cache's processed list; false when the store cannot.
    using Read = std::function<bool(const QVector<IdTextWalk::Range>& ranges, PaymentsCache* cache)>;
    // ReadNext: the next piece is being read ahead (the `ready` given is
    // called once it is).
    static constexpr int kNotReadYet = -2;

    JournalPieces() = default;
    JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read);
    // Read ahead through the readers given (one thread each; null ones are
    // left out, and with none the pieces are read through `read`) over the
    // period from `from` to `to`; `ready` is called on a reading thread.
    JournalPieces(PaymentsJournalModel* model, IdTextWalk walk, Read read,
                  std::vector<std::unique_ptr<IJournalReader>> readers, const QDateTime& from, const QDateTime& to,
                  std::function<void()> ready);
    JournalPieces(JournalPieces&&) = default;
    JournalPieces& operator=(JournalPieces&&) = default;

    bool Done() const { return first.isEmpty() && (ahead ? ahead->Done() : walk.Done()); }
    // Whether the pieces are read on threads of their own.
    bool ReadAhead() const { return ahead != nullptr; }
    // Reads (or takes) the next piece and returns how many rows it held:
    // -1 when the store failed (the walk goes on with the next piece, and
    // this one's ranges are kept in Unread), kNotReadYet when it is still
    // being read ahead.
    int ReadNext();
    // Whether the rows read so far should go to the model now: the first
    // ones at once, then when they are a quarter of the rows listed.
    bool HandDue() const;
    // Hands the rows read to the model, whole pieces up to `most` rows (at
    // least one piece; all of them when `most` is 0); returns how many.
    int Hand(qsizetype most = 0);
    // The ranges of the pieces neither a reader nor `read` could read, taken
    // (each piece's ranges apart).
    QVector<QVector<IdTextWalk::Range>> TakeUnread() { return std::exchange(unread, {}); }
    // Waits for a file another program holds: `ranges` (a piece taken back
    // from Unread) are the next ReadNext reads through `read`, and no reader
    // begins a piece meanwhile; once they are read the readers go on.
    void WaitWith(QVector<IdTextWalk::Range> ranges);
    bool WaitsForFile() const { return !first.isEmpty(); }
    int Waiting() const { return int(waiting); }
    double Progress() const { return ahead ? aheadProgress : walk.Progress(); }
    // How many readers of their own have their connection open, and how
    // many of their threads still run (0 without read-ahead).
    int ReadersOpen() const { return ahead ? ahead->ReadersOpen() : 0; }
    int ReadersRunning() const { return ahead ? ahead->ThreadsRunning() : 0; }
    // Why a reader of its own failed first, if one did (its pieces were read
    // through `read`); empty otherwise.
    QString ReaderError() const { return !readerError.isEmpty() || !ahead ? readerError : ahead->OpenError(); }

private:
    // Reads the ranges through `read` into rows in the walk's order (-1 when
    // the store failed).
    int ReadHere(const QVector<IdTextWalk::Range>& ranges);
    void Keep(QVector<PaymentsJournalModel::Row> rows);

    PaymentsJournalModel* model = nullptr;
    IdTextWalk walk;
    bool descending = true;
    Read read;
    // Read ahead: the pieces, the part read of those taken, and the model's
    // index of each name the pieces' rows point at.
    std::unique_ptr<JournalReadAhead> ahead;
    double aheadProgress = 0;
    QVector<int> modelNames;
    QString readerError;
    // The pieces read and not handed over yet, and their rows.
    QVector<QVector<PaymentsJournalModel::Row>> pending;
    qsizetype waiting = 0;
    QVector<QVector<IdTextWalk::Range>> unread;
    // The piece read before any other (WaitWith).
    QVector<IdTextWalk::Range> first;
    qint64 handed = 0;
};

#endif // JOURNALPIECES_H
