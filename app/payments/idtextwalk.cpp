#include "idtextwalk.h"

#include <algorithm>

IdTextWalk::IdTextWalk(int low, int high, bool down, int piece)
    : lowest(std::max(1, low)), highest(high), descending(down), pieceIds(std::max(1, piece))
{
    if (highest < lowest)
        return;
    total = highest - lowest + 1;
    if (descending) {
        for (qint64 digit = 9; digit >= 1; --digit)
            Walk(digit);
    } else {
        for (qint64 digit = 1; digit <= 9; ++digit)
            Walk(digit);
    }
}

qint64 IdTextWalk::Count(qint64 prefix) const
{
    // The ids beginning with the prefix's digits: [p * 10^k, (p + 1) * 10^k)
    // for each count k of digits after them.
    qint64 count = 0;
    for (qint64 scale = 1; prefix * scale <= highest; scale *= 10) {
        const qint64 from = std::max(prefix * scale, lowest);
        const qint64 to = std::min((prefix + 1) * scale - 1, highest);
        if (to >= from)
            count += to - from + 1;
    }
    return count;
}

void IdTextWalk::Walk(qint64 prefix)
{
    const qint64 count = Count(prefix);
    if (count == 0)
        return;
    if (count <= pieceIds) {
        units.append({prefix, true, count});
        return;
    }
    // A text comes before every longer text it begins, and after them going
    // down.
    const bool itself = prefix >= lowest && prefix <= highest;
    if (!descending && itself)
        units.append({prefix, false, 1});
    for (int i = 0; i < 10; ++i)
        Walk(prefix * 10 + (descending ? 9 - i : i));
    if (descending && itself)
        units.append({prefix, false, 1});
}

QVector<IdTextWalk::Range> IdTextWalk::Next()
{
    QVector<Range> ranges;
    qint64 taken = 0;
    while (next < units.size() && (taken == 0 || taken + units.at(next).ids <= pieceIds * 2)
           && taken < pieceIds) {
        const Unit& unit = units.at(next++);
        taken += unit.ids;
        if (!unit.whole) {
            ranges.append({int(unit.prefix), int(unit.prefix)});
            continue;
        }
        for (qint64 scale = 1; unit.prefix * scale <= highest; scale *= 10) {
            const qint64 from = std::max(unit.prefix * scale, lowest);
            const qint64 to = std::min((unit.prefix + 1) * scale - 1, highest);
            if (to >= from)
                ranges.append({int(from), int(to)});
        }
    }
    walked += taken;
    // Neighbouring ranges as one: fewer reads.
    std::sort(ranges.begin(), ranges.end());
    QVector<Range> merged;
    for (const Range& range : ranges) {
        if (!merged.isEmpty() && qint64(merged.last().second) + 1 >= range.first)
            merged.last().second = std::max(merged.last().second, range.second);
        else
            merged.append(range);
    }
    return merged;
}

double IdTextWalk::Progress() const
{
    return total > 0 ? double(walked) / double(total) : 1.0;
}
