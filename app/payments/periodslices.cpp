#include "periodslices.h"

#include <QtGlobal>

namespace {

constexpr qint64 kPieceMs = 25;
constexpr qint64 kLongestSeconds = 24 * 3600;
// Fewer rows than this in a slow stretch: the store was slow for reasons of
// its own, not for the stretch's length.
constexpr int kFewRows = 16;
// However slowly the store answers, a period is walked in at most about this
// many stretches.
constexpr qint64 kMostStretches = 1000;

} // namespace

PeriodSlices::PeriodSlices(const QDateTime& start, const QDateTime& end, bool latestFirst)
    : first(WholeSecond(start)), last(WholeSecond(end)), latestFirst(latestFirst)
{
    cursor = latestFirst ? last : first;
    done = !start.isValid() || !end.isValid() || last < first;
    if (!done)
        shortest = qMax<qint64>(1, (first.secsTo(last) + kMostStretches) / kMostStretches);
    longest = qMax(kLongestSeconds, shortest);
    seconds = qMax(seconds, shortest);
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
    // A stretch is shortened in proportion to its time only when it held
    // enough rows for the time to be theirs: a busy store (a machine under
    // load, another thread writing) makes even an empty stretch slow, and
    // shortening for that walked a year a second at a time, without end.
    // A stretch of few rows grows, slow or not: when the store's time is
    // not the rows', fewer stretches take less of it. Even rows enough never
    // make a period more than a bounded number of stretches.
    if (rows < kFewRows)
        seconds = qMin(seconds * 2, longest);
    else
        seconds = qBound<qint64>(shortest, seconds * kPieceMs / ms, longest);
}

double PeriodSlices::Progress() const
{
    if (done)
        return 1.0;
    const double whole = double(qMax<qint64>(1, first.secsTo(last) + 1));
    return double(latestFirst ? cursor.secsTo(last) : first.secsTo(cursor)) / whole;
}
