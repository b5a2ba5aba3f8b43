#include "periodslices.h"

#include <QtGlobal>

namespace {

constexpr qint64 kPieceMs = 25;
constexpr qint64 kLongestSeconds = 24 * 3600;

} // namespace

PeriodSlices::PeriodSlices(const QDateTime& start, const QDateTime& end, bool latestFirst)
    : first(WholeSecond(start)), last(WholeSecond(end)), latestFirst(latestFirst)
{
    cursor = latestFirst ? last : first;
    done = !start.isValid() || !end.isValid() || last < first;
}

QDateTime PeriodSlices::WholeSecond(const QDateTime& dateTime)
{
    const QTime time = dateTime.time();
    return QDateTime(dateTime.date(), QTime(time.hour(), time.minute(), time.second()), dateTime.timeSpec());
}

QDateTime PeriodSlices::From() const
{
    if (!latestFirst)
        return cursor;
    const QDateTime from = cursor.addSecs(-(seconds - 1));
    return from < first ? first : from;
}

QDateTime PeriodSlices::To() const
{
    if (latestFirst)
        return cursor;
    const QDateTime to = cursor.addSecs(seconds - 1);
    return to > last ? last : to;
}

void PeriodSlices::Advance(int rows, qint64 ms)
{
    if (done)
        return;
    const QDateTime from = From();
    const QDateTime to = To();
    if (latestFirst ? from <= first : to >= last)
        done = true;
    else
        cursor = latestFirst ? from.addSecs(-1) : to.addSecs(1);
    ms = qMax<qint64>(1, ms);
    if (rows < 16 && ms < kPieceMs)
        seconds = qMin(seconds * 2, kLongestSeconds);
    else
        seconds = qBound<qint64>(1, seconds * kPieceMs / ms, kLongestSeconds);
}

double PeriodSlices::Progress() const
{
    if (done)
        return 1.0;
    const double whole = double(qMax<qint64>(1, first.secsTo(last) + 1));
    return double(latestFirst ? cursor.secsTo(last) : first.secsTo(cursor)) / whole;
}
