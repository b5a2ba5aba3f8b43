/*
 * Splits a set of ranges of ids into pieces that follow the order of the ids' text. The
 * constructor merges the ranges, keeps running counts, and walks the decimal prefix tree: a prefix
 * whose ids fit a piece becomes one unit, and a larger one splits into its ten children and the id
 * itself. Next gathers units into a piece and expands each into its numeric ranges, one for each
 * length; Progress reports the share of ids handed out.
 */
#include "idtextwalk.h"

#include <algorithm>

IdTextWalk::IdTextWalk(int low, int high, bool down, int piece)
    : IdTextWalk(QVector<Range>{{low, high}}, down, piece)
{
}

IdTextWalk::IdTextWalk(QVector<Range> given, bool down, int piece)
    : descending(down), pieceIds(std::max(1, piece))
{
    // Rising and apart, below 1 left out.
    for (Range& range : given)
        range.first = std::max(1, range.first);
    // Ranges left empty after the clamp, such as {-5, 0}, are dropped.
    given.removeIf([](const Range& range) { return range.second < range.first; });
    std::sort(given.begin(), given.end());
    for (const Range& range : std::as_const(given)) {
        // Widened to 64 bits so that an end of INT_MAX plus one cannot overflow; touching ranges
        // such as {1,5} and {6,9} merge into {1,9}.
        if (!ranges.isEmpty() && qint64(ranges.last().second) + 1 >= range.first)
            ranges.last().second = std::max(ranges.last().second, range.second);
        else
            ranges.append(range);
    }
    before.reserve(ranges.size());
    for (const Range& range : std::as_const(ranges)) {
        // before[i] holds the ids of all ranges ahead of i, so CountUpTo needs only one range's
        // share: for {5,9},{20,29} the values are 0 and 5.
        before.append(total);
        total += qint64(range.second) - range.first + 1;
    }
    if (ranges.isEmpty())
        return;
    highest = ranges.last().second;
    // Text order starts at the one-digit prefixes, 9 down to 1 when descending, because no id
    // begins with 0.
    if (descending) {
        for (qint64 digit = 9; digit >= 1; --digit)
            Walk(digit);
    } else {
        for (qint64 digit = 1; digit <= 9; ++digit)
            Walk(digit);
    }
}

qint64 IdTextWalk::CountUpTo(qint64 id) const
{
    // The last range beginning at or below the id.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), id,
                                        [](qint64 value, const Range& range) { return value < range.first; });
    if (after == ranges.begin())
        return 0;
    // With {5,9},{20,29}, id 25 lands in the second range and gives 5 + 25 - 20 + 1 = 11, while id
    // 15 gives 0 + 9 - 5 + 1 = 5.
    const int at = int(after - ranges.begin()) - 1;
    const Range& range = ranges.at(at);
    return before.at(at) + std::min<qint64>(id, range.second) - range.first + 1;
}

qint64 IdTextWalk::CountIn(qint64 from, qint64 to) const
{
    return to < from ? 0 : CountUpTo(to) - CountUpTo(from - 1);
}

qint64 IdTextWalk::Count(qint64 prefix) const
{
    // The ids beginning with the prefix's digits: [p * 10^k, (p + 1) * 10^k)
    // for each count k of digits after them.
    qint64 count = 0;
    // With highest 150, prefix 1 counts [1,1], [10,19] and [100,199], and the loop stops at scale
    // 1000.
    for (qint64 scale = 1; prefix * scale <= highest; scale *= 10)
        count += CountIn(prefix * scale, (prefix + 1) * scale - 1);
    return count;
}

void IdTextWalk::Walk(qint64 prefix)
{
    const qint64 count = Count(prefix);
    if (count == 0)
        return;
    // A subtree that fits a piece becomes one unit and is never split further.
    if (count <= pieceIds) {
        units.append({prefix, true, count});
        return;
    }
    // A text comes before every longer text it begins, and after them going
    // down.
    const bool itself = CountIn(prefix, prefix) == 1;
    if (!descending && itself)
        units.append({prefix, false, 1});
    for (int i = 0; i < 10; ++i)
        Walk(prefix * 10 + (descending ? 9 - i : i));
    if (descending && itself)
        units.append({prefix, false, 1});
}

void IdTextWalk::AppendParts(qint64 from, qint64 to, QVector<Range>* parts) const
{
    // The first range ending at or after `from`, then each one beginning
    // by `to`.
    auto at = std::lower_bound(ranges.begin(), ranges.end(), from,
                               [](const Range& range, qint64 value) { return range.second < value; });
    for (; at != ranges.end() && at->first <= to; ++at)
        parts->append({int(std::max<qint64>(at->first, from)), int(std::min<qint64>(at->second, to))});
}

QVector<IdTextWalk::Range> IdTextWalk::Next()
{
    QVector<Range> parts;
    qint64 taken = 0;
    // A piece always takes at least one unit, even if that unit alone is more than twice pieceIds;
    // after that, a unit is added only while the piece is still under pieceIds and stays within
    // twice pieceIds.
    while (next < units.size() && (taken == 0 || taken + units.at(next).ids <= pieceIds * 2)
           && taken < pieceIds) {
        const Unit& unit = units.at(next++);
        taken += unit.ids;
        if (!unit.whole) {
            parts.append({int(unit.prefix), int(unit.prefix)});
            continue;
        }
        // A whole unit expands to one span for each id length, clipped to the ranges by
        // AppendParts.
        for (qint64 scale = 1; unit.prefix * scale <= highest; scale *= 10)
            AppendParts(unit.prefix * scale, (unit.prefix + 1) * scale - 1, &parts);
    }
    walked += taken;
    // Neighbouring ranges as one: fewer reads.
    std::sort(parts.begin(), parts.end());
    QVector<Range> merged;
    for (const Range& range : std::as_const(parts)) {
        if (!merged.isEmpty() && qint64(merged.last().second) + 1 >= range.first)
            merged.last().second = std::max(merged.last().second, range.second);
        else
            merged.append(range);
    }
    return merged;
}

double IdTextWalk::Progress() const
{
    // With no ids at all, the walk counts as finished.
    return total > 0 ? double(walked) / double(total) : 1.0;
}
