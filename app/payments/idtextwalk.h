#ifndef IDTEXTWALK_H
#define IDTEXTWALK_H

#include <QPair>
#include <QVector>

// The local ids from `lowest` to `highest` walked in the order of their text
// (the journal's first column sorts by it: "999" comes before "1000" going
// down), a piece at a time. All the ids beginning with the same digits are
// neighbours in that order and a few ranges of numbers (one for each length),
// so each piece is a handful of ranges the store reads by its key; sorting a
// piece's rows by their text puts them right after the pieces before.
class IdTextWalk
{
public:
    using Range = QPair<int, int>;  // both ends included

    IdTextWalk() = default;
    // About `pieceIds` ids a piece (a piece may hold fewer, never many more
    // than twice as many). Ids below 1 are not walked.
    IdTextWalk(int lowest, int highest, bool descending, int pieceIds);

    bool Done() const { return next >= units.size(); }
    // The ranges of the next piece, rising and apart; empty when done.
    QVector<Range> Next();
    // The part of the ids walked, 0 to 1.
    double Progress() const;

private:
    // The ids beginning with `prefix` (the whole subtree), or the one id
    // `prefix` itself.
    struct Unit
    {
        qint64 prefix = 0;
        bool whole = false;
        qint64 ids = 0;
    };
    qint64 Count(qint64 prefix) const;
    void Walk(qint64 prefix);

    qint64 lowest = 1;
    qint64 highest = 0;
    bool descending = true;
    qint64 pieceIds = 1;
    QVector<Unit> units;
    int next = 0;
    qint64 walked = 0;
    qint64 total = 0;
};

#endif // IDTEXTWALK_H
