#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QVariant>

// One encashment (cash collection) period (table Encashments). Amounts are
// kopecks, held in double so that running totals are never single precision.
struct Encashment
{
    int ID = -1;  // -1 = no period
    QDateTime StartDate;
    QDateTime EndDate;  // null while the period is open
    double Amount = 0;
    double Profit = 0;

    Encashment() = default;
    Encashment(int id, const QDateTime& startDate, const QDateTime& endDate, double amount,
               double profit)
        : ID(id), StartDate(startDate), EndDate(endDate), Amount(amount), Profit(profit)
    {
    }
};

// What the payments of a stretch of time add up to for encashment, counted
// by the store in one pass. Sums are whole kopecks, each amount truncated
// before it is added.
struct EncashmentFigures
{
    int total = 0;          // payments not cancelled
    int unsent = 0;         // of them, StateCode -1
    int erroneous = 0;      // of them, StateCode other than -1, 100, 200, or Status 200 or 201
    int cancelled = 0;      // cancelled payments
    qint64 returns = 0;     // their accepted amounts
    qint64 returnedCommission = 0;  // their accepted less accounted amounts
};

// A period's figures read a stretch of its payments at a time
// (ITavCore::ReadEncashmentFigures), so that a period of a million payments
// is read between turns of the event loop. The caller keeps it between
// stretches and does not change it; `figures` holds what was read so far and
// is whole once `done` is set. Payments that change between two stretches
// (a status answered, one cancelled) could be counted twice or not at all, so
// a read that sees the store changed starts again; after a few restarts the
// rest is read in one piece.
struct EncashmentFiguresRead
{
    EncashmentFigures figures;
    bool done = false;
    int restarts = 0;
    // Where the next stretch starts: after the last payment read, by the
    // order of the period's index (state, status, amounts, then local id).
    bool started = false;
    QVariant stateCode;
    QVariant status;
    QVariant accepted;
    QVariant accounted;
    qint64 id = 0;
    // The store's count of changed rows when the last stretch ended.
    qint64 changes = -1;
};

Q_DECLARE_METATYPE(Encashment)
