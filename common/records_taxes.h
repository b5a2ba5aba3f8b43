#pragma once

#include <QMetaType>
#include <QTime>

// One threshold of a provider's commission scale (tables LocalTaxes, GlobalTaxes).
// Provider 0 holds the default scale. Threshold and fixed sums are roubles.
struct Tax
{
    int ID = 0;
    int ProviderID = 0;
    int Threshold = 0;  // whole roubles; the column is a float
    bool Type = false;  // true: Value is a percentage; false: a fixed sum
    float Value = 0;
};

// A provider's night and holiday surcharges (table PaymentMargins).
struct PaymentMargin
{
    int ID = 0;
    int ProviderID = 0;
    bool NightMode = false;
    float NightValue = 0;
    QTime StartTime;
    QTime EndTime;
    bool HolidayMode = false;
    float HolidayValue = 0;

    PaymentMargin() = default;
    PaymentMargin(int id, int providerID, bool nightMode, float nightValue, const QTime& startTime,
                  const QTime& endTime, bool holidayMode, float holidayValue)
        : ID(id), ProviderID(providerID), NightMode(nightMode), NightValue(nightValue),
          StartTime(startTime), EndTime(endTime), HolidayMode(holidayMode),
          HolidayValue(holidayValue)
    {
    }
};

Q_DECLARE_METATYPE(Tax)
Q_DECLARE_METATYPE(PaymentMargin)
