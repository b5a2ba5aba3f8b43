#pragma once

#include <QDateTime>
#include <QMetaType>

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

Q_DECLARE_METATYPE(Encashment)
