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

Q_DECLARE_METATYPE(Encashment)
