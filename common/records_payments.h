#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QSysInfo>

#include <limits>

#include "common/workowner.h"

// What is recorded of a payment's sale on the fiscal cash register
// (Payments.FiscalSale), so that a sale is never lost nor made twice unseen.
enum class SaleState : int {
    None = 0,     // no sale is due: no register was in use when the payment was stored
    Owed = 1,     // stored while the register was in use; its sale is not made yet
    Started = 2,  // a sale was begun and its end never recorded: the register may hold it
    Made = 3,     // the register closed the sale's receipt (at FiscalSaleDate)
};

// One payment (table Payments) with its provider's name. Amounts are kopecks,
// held in double so that no sum is ever built in single precision.
struct Payment
{
    int ID = -1;  // -1 before the payment is stored
    int CorvaneID = 0;
    int ProviderID = 0;
    QString ProviderName;  // joined in when read
    double AcceptedAmount = 0;
    double AccountedAmount = 0;
    int Cost = 0;
    QString PaymentData;
    int StateCode = 0;  // -1 before the payment is sent
    int Status = 0;
    QDateTime DateCreated;
    QDateTime DateUpdated;
    bool Cancelled = false;
    QDateTime NextProcessingTime;  // null when nothing is due
    int TimesProcessed = 0;
    // Its fiscal sale: what is owed or made, when it was begun or made, and
    // by which program (Payments.FiscalSaleOwner, the program that recorded
    // the sale as it stands; not known for the sales recorded before it was).
    SaleState FiscalSale = SaleState::None;
    QDateTime FiscalSaleDate;
    WorkOwner FiscalSaleOwner;

    Payment() = default;
    // NextProcessingTime starts null; Cost and TimesProcessed are assigned after construction.
    Payment(int id, int corvaneID, int providerID, const QString& providerName,
            double acceptedAmount, double accountedAmount, const QString& paymentData,
            int stateCode, int status, const QDateTime& dateCreated,
            const QDateTime& dateUpdated, bool cancelled)
        : ID(id), CorvaneID(corvaneID), ProviderID(providerID), ProviderName(providerName),
          AcceptedAmount(acceptedAmount), AccountedAmount(accountedAmount),
          PaymentData(paymentData), StateCode(stateCode), Status(status),
          DateCreated(dateCreated), DateUpdated(dateUpdated), Cancelled(cancelled)
    {
    }
};

// The payment counts of the statistics message over the payments of a range
// that are not abandoned.
struct PaymentCounts
{
    int all = 0;
    int err = 0;    // state code other than -1, 100 and 200, or status 200 or 201
    int fresh = 0;  // state code -1 (not yet sent)
};

// A date-time's local date and time to the minute as one number,
// yyyyMMddhhmm; -1 when it is not valid or its year has not four digits.
inline qint64 PackedMinutes(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return -1;
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    if (date.year() < 0 || date.year() > 9999)
        return -1;
    return (((qint64(date.year()) * 100 + date.month()) * 100 + date.day()) * 100 + time.hour()) * 100
           + time.minute();
}

// One row of the payments journal.
struct PaymentsCacheEntry
{
    int ID = 0;
    int CorvaneID = 0;
    int ProviderID = 0;
    QString ProviderName;
    QString PaymentData;
    double AcceptedAmount = 0;
    double AccountedAmount = 0;
    int Cost = 0;
    int StateCode = 0;
    int Status = 0;
    QDateTime DateUpdated;
    // The update time to the minute as the number yyyyMMddhhmm of its local
    // date and time (PackedMinutes), filled in place of DateUpdated where
    // the cache asks for it (PaymentsCache::minutesOnly); kNotRead otherwise.
    static constexpr qint64 kNotRead = std::numeric_limits<qint64>::min();
    qint64 UpdatedMinutes = kNotRead;

    PaymentsCacheEntry() = default;
    // AcceptedAmount, AccountedAmount and Cost are assigned after construction.
    PaymentsCacheEntry(int id, int corvaneID, int providerID, const QString& providerName,
                       const QString& paymentData, int stateCode, int status,
                       const QDateTime& dateUpdated)
        : ID(id), CorvaneID(corvaneID), ProviderID(providerID), ProviderName(providerName),
          PaymentData(paymentData), StateCode(stateCode), Status(status), DateUpdated(dateUpdated)
    {
    }
};
// Moved as bytes when a list of a period's rows grows.
Q_DECLARE_TYPEINFO(PaymentsCacheEntry, Q_RELOCATABLE_TYPE);

// The payments journal's three lists; the journal owns it and the store
// appends to "processed" only.
struct PaymentsCache
{
    // Update times only as the minutes the journal keeps (UpdatedMinutes;
    // DateUpdated is left unset): no date-time is made for each row.
    bool minutesOnly = false;
    // Providers' names not copied into each row where the store reads them
    // from its table of names: such a row's ProviderName is left null and
    // its name is `names`' under its ProviderID (the table as the rows were
    // read; for a cache filled by one read). Rows read with the names
    // joined carry their own.
    bool namesApart = false;
    QHash<int, QString> names;
    QList<PaymentsCacheEntry> unsent;
    QList<PaymentsCacheEntry> inProcessing;
    QList<PaymentsCacheEntry> processed;
};

// One row of the statistics report. In the grouped report only ProviderName
// to Cost carry values.
struct PaymentStatisticsRow
{
    int ProviderID = 0;
    QString ProviderName;
    double AcceptedAmount = 0;
    double AccountedAmount = 0;
    double Difference = 0;
    qint64 Cost = 0;  // a grouped sum: 64-bit so it never wraps
    QDateTime DateCreated;
    int Status = 0;
    int ID = 0;
    int CorvaneID = 0;
    QString PaymentData;
    bool Cancelled = false;
};

// Where the file the store's connection holds stands against the file at the
// path the store opened (ITavCore::StoreFileAt).
enum class StoreFilePlace {
    Same = 0,      // the same file (or the store is closed, or its file cannot be known)
    Replaced = 1,  // another file lies at the path
    Gone = 2,      // nothing lies there that the program can reach: the file, or a folder above it, moved or removed
};

Q_DECLARE_METATYPE(Payment)
Q_DECLARE_METATYPE(PaymentsCacheEntry)
Q_DECLARE_METATYPE(PaymentStatisticsRow)
