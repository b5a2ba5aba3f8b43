#ifndef IDTEXTWALK_H
#define IDTEXTWALK_H

#include <QPair>
#include <QVector>

// Local ids walked in the order of their text (the journal's first column
// sorts by it: "999" comes before "1000" going down), a piece at a time. All
// the ids beginning with the same digits are neighbours in that order and a
// few ranges of numbers (one for each length), so each piece is a handful of
// ranges the store reads by its key; sorting a piece's rows by their text
// puts them right after the pieces before.
//
// The ids walked are those of a set of ranges: a period's payments made in
// the order of their dates lie in one range, while those made with the clock
// set back, or in any order at all, make several; only the ids of the ranges
// count towards a piece.
class IdTextWalk
{
public:
    using Range = QPair<int, int>;  // both ends included

    IdTextWalk() = default;
    // About `pieceIds` ids a piece (a piece may hold fewer, never many more
    // than twice as many). Ids below 1 are not walked.
    IdTextWalk(int lowest, int highest, bool descending, int pieceIds);
    // The ids of the ranges given (in any order, overlapping or not).
    IdTextWalk(QVector<Range> ranges, bool descending, int pieceIds);

    bool Done() const { return next >= units.size(); }
    // The ranges of the next piece, rising and apart; empty when done.
    QVector<Range> Next();
    // The part of the ids walked, 0 to 1.
    double Progress() const;
    // How many ids are walked in all.
    qint64 Total() const { return total; }
    bool Descending() const { return descending; }

private:
    // The ids beginning with `prefix` (the whole subtree), or the one id
    // `prefix` itself.
    struct Unit
    {
        qint64 prefix = 0;
        bool whole = false;
        qint64 ids = 0;
    };
    // The ids of the ranges from `from` to `to`.
    qint64 CountIn(qint64 from, qint64 to) const;
    // The ids of the ranges up to `id`.
    qint64 CountUpTo(qint64 id) const;
    qint64 Count(qint64 prefix) const;
    void Walk(qint64 prefix);
    // Appends the parts of the ranges from `from` to `to`.
    void AppendParts(qint64 from, qint64 to, QVector<Range>* parts) const;

    // The ranges rising and apart, and the ids of those before each.
    QVector<Range> ranges;
    QVector<qint64> before;
    qint64 highest = 0;
    bool descending = true;
    qint64 pieceIds = 1;
    QVector<Unit> units;
    int next = 0;
    qint64 walked = 0;
    qint64 total = 0;
};

#endif // IDTEXTWALK_H
