#ifndef JOURNALREADAHEAD_H
#define JOURNALREADAHEAD_H

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

#include "core/interface/ijournalreader.h"
#include "idtextwalk.h"
#include "paymentsjournalmodel.h"

// The pieces of a period's walk read ahead, each thread through a journal
// reader of its own, and made into rows sorted as the walk goes, while the
// window takes in the pieces already read in the walk's order. Reading,
// making rows and sorting them (most of a long period's time) stay off the
// window's thread; the window only puts them in.
//
// The reading threads run below the window's priority (a higher nice value
// of their own), so that on a processor they share the window keeps it. They
// are plain threads, without an event loop of Qt's: a thread needs no
// descriptor of its own to start, and a reader that cannot open its
// connection (no descriptors left, a file it may not read) leaves its pieces
// to the window. Until a reader has its connection open, the window reads
// the next pieces itself: the first screen of rows does not wait for the
// readers' keys.
class JournalReadAhead
{
public:
    struct Piece
    {
        // In the walk's order; a row's providerName is an index into Names().
        QVector<PaymentsJournalModel::Row> rows;
        // For the window to read (`ranges`): a reader failed on it (`error`
        // says why), or no reader had its connection open yet (`here`).
        bool failed = false;
        bool here = false;
        QString error;
        QVector<IdTextWalk::Range> ranges;
        // The part of the walk read once this piece is in, 0 to 1.
        double progress = 0;
    };

    // One thread for each reader given (null ones are left out). `ready` is
    // called on a reading thread when the piece the window waits for
    // (TakeNext found it missing) is read, once for each such wait; never
    // once this object is gone.
    JournalReadAhead(IdTextWalk walk, std::vector<std::unique_ptr<IJournalReader>> readers, QDateTime from,
                     QDateTime to, std::function<void()> ready);
    // Stops the reading without waiting for it: each thread finishes the
    // piece it reads, deletes its reader there and ends on its own.
    ~JournalReadAhead();
    JournalReadAhead(const JournalReadAhead&) = delete;
    JournalReadAhead& operator=(const JournalReadAhead&) = delete;

    // The next piece in the walk's order: false when it is being read
    // (`ready` follows once it is) or when every piece was taken.
    bool TakeNext(Piece* piece);
    // Whether every piece was taken.
    bool Done() const;
    // The providers' names the rows' indexes stand for, from `first` on.
    QStringList Names(int first) const;
    // While held, no reader begins a piece (those begun are finished): the
    // window waits for a file another program holds.
    void Hold(bool held);
    // How many readers have their connection open, and how many threads
    // still run.
    int ReadersOpen() const;
    int ThreadsRunning() const;
    // Why the first reader that could not open its connection could not
    // (its pieces were the window's); empty when none failed so.
    QString OpenError() const;

    // How much higher a reading thread's nice value is than the window's:
    // on a processor the window shares with two readers it gets some three
    // fifths of it (a third at the same value), and the readers still get a
    // third of what a program of the window's value gets on a busy machine
    // (at 10, a tenth: the year took half as long again under load).
    static constexpr int kNiceAboveWindow = 5;
    // Waits for every reading thread the program started to end (those of
    // read-aheads still going are stopped first): before the program's
    // libraries go.
    static void StopAll();

    struct Shared;

private:
    std::shared_ptr<Shared> shared;
};

#endif // JOURNALREADAHEAD_H
