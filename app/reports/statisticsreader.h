#ifndef STATISTICSREADER_H
#define STATISTICSREADER_H

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QMap>

#include <functional>
#include <memory>

#include "common/records_payments.h"
#include "periodslices.h"

class ITavCore;

// Reads the rows of the payments report of a period a piece at a time, so
// that the window answers between pieces: each piece is a stretch of whole
// seconds, read with the core's own report query, the latest stretch first.
// The rows come out as one read of the whole period gives them: one a
// payment, latest first; or, grouped, one a provider with the database's
// sums over the stretches added up, in the order of the provider ids.
//
// The rows are kept in the pieces they were read in: one list grown to a
// year's rows would move every row read so far each time it grows (a
// quarter of a second at a million rows, in one turn). They are joined
// once, by Joined, where the caller chooses (off the window's thread for a
// long report).
//
// Each piece of payments read is moved to a heap of its own: a thread kept
// for report rows copies it there (the rows of one provider sharing one
// name) and lets go of what the core read on the window's thread. A year's
// rows made on the window's thread would leave, once freed, millions of
// small free blocks in the heap that thread takes its memory from, and
// gathering them up (on the window's next larger request, or while the
// freed memory is given back to the system, which holds that heap
// meanwhile) can hold the window for a good part of a second; moved, they
// never burden that heap, and only a piece's worth passes through it,
// taken again by the next piece. A period read
// whole in one turn is short, and its rows stay where they were read.
class StatisticsReader
{
public:
    StatisticsReader(ITavCore* core, const QDateTime& start, const QDateTime& end, bool grouped);
    // Pieces still being moved are waited for, and let go here.
    ~StatisticsReader();

    // The period is read and every piece moved to its heap.
    bool Done() const;
    // Reads pieces until the period is read or about `ms` milliseconds are
    // spent (0: one piece). A piece is not begun when one as long as the
    // last would end past `ms`: it waits for the next turn, so a turn is not
    // a budget's worth of pieces plus one more.
    void Read(int ms);
    // The clock turns and pieces are timed by, in milliseconds (a monotonic
    // one unless set; tests give their own).
    void SetClock(std::function<qint64()> now) { clock = std::move(now); }
    // The part of the period read, 0 to 1.
    double Progress() const;

    QDateTime Start() const { return start; }
    QDateTime End() const { return end; }
    bool Grouped() const { return grouped; }
    // The rows read so far.
    qsizetype RowCount() const { return grouped ? byProvider.size() : rowCount; }
    // What was read, in its pieces (Joined makes them the rows); call once,
    // when Done. Taken before then, it is what was read so far (the pieces
    // still being moved are waited for).
    QList<QList<PaymentStatisticsRow>> TakePieces();
    // The copy of a piece's rows in the heap of the thread calling it, each
    // provider's name held once; `piece` is let go.
    static QList<PaymentStatisticsRow> Rehomed(QList<PaymentStatisticsRow> piece);
    // Runs `drop` (the letting go of report rows) on the thread the rows
    // were moved to, after every piece handed to it before; then gives that
    // heap's free memory back to the system.
    static void LetGoOnRowsHome(std::function<void()> drop);

    QList<Payment> TakeCancelled() { return std::move(cancelled); }
    // The pieces as one list, in their order; each piece is let go as soon
    // as its rows are moved.
    static QList<PaymentStatisticsRow> Joined(QList<QList<PaymentStatisticsRow>> pieces);

private:
    ITavCore* core;
    QDateTime start;
    QDateTime end;
    bool grouped;
    PeriodSlices slices;
    QList<QFuture<QList<PaymentStatisticsRow>>> pieces;
    qsizetype rowCount = 0;
    bool readBefore = false;
    QMap<int, PaymentStatisticsRow> byProvider;
    QList<Payment> cancelled;
    std::function<qint64()> clock;
};

// Lets go of a value holding report rows (a report, a reader) on the thread
// the rows were moved to, and gives their memory back from there: nothing
// of the window's heap is held meanwhile.
template <typename T>
void LetGoOfReportRows(T&& value)
{
    StatisticsReader::LetGoOnRowsHome(
        [held = std::make_shared<std::decay_t<T>>(std::forward<T>(value))]() mutable { held.reset(); });
}

#endif // STATISTICSREADER_H
