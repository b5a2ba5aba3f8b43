#ifndef JOURNALREADAHEAD_H
#define JOURNALREADAHEAD_H

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/interface/ijournalreader.h"
#include "idtextwalk.h"
#include "paymentsjournalmodel.h"

class QThread;

// The pieces of a period's walk read ahead, each thread through a journal
// reader of its own, and made into rows sorted as the walk goes, while the
// window takes in the pieces already read in the walk's order. Reading,
// making rows and sorting them (most of a long period's time) stay off the
// window's thread; the window only puts them in.
class JournalReadAhead
{
public:
    struct Piece
    {
        // In the walk's order; a row's providerName is an index into Names().
        QVector<PaymentsJournalModel::Row> rows;
        // Not read (the reader failed, `error` says why): its ranges are for
        // the window to read.
        bool failed = false;
        QString error;
        QVector<IdTextWalk::Range> ranges;
        // The part of the walk read once this piece is in, 0 to 1.
        double progress = 0;
    };

    // One thread for each reader given. `ready` is called on a reading thread
    // when the piece the window waits for (TakeNext found it missing) is read,
    // once for each such wait.
    JournalReadAhead(IdTextWalk walk, std::vector<std::unique_ptr<IJournalReader>> readers, QDateTime from,
                     QDateTime to, std::function<void()> ready);
    // Stops the reading (a piece being read is finished) and waits for the
    // threads; the readers are deleted on their threads.
    ~JournalReadAhead();
    JournalReadAhead(const JournalReadAhead&) = delete;
    JournalReadAhead& operator=(const JournalReadAhead&) = delete;

    // The next piece in the walk's order: false when it is not read yet
    // (`ready` follows once it is) or when every piece was taken.
    bool TakeNext(Piece* piece);
    // Whether every piece was taken.
    bool Done() const;
    // The providers' names the rows' indexes stand for, from `first` on.
    QStringList Names(int first) const;

private:
    void Read(IJournalReader* reader);

    const QDateTime from;
    const QDateTime to;
    const bool descending;
    const std::function<void()> ready;
    mutable QMutex mutex;
    // Under the mutex: the walk, the pieces handed out and taken, those read
    // and not taken, whether the window waits for the next one, the names.
    IdTextWalk walk;
    int issued = 0;
    int taken = 0;
    std::map<int, Piece> read;
    bool waiting = false;
    bool stopping = false;
    QStringList names;
    QHash<QString, int> nameIndex;
    std::vector<std::unique_ptr<QThread>> threads;
};

#endif // JOURNALREADAHEAD_H
