#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "common/paymentfielddefinition.h"
#include "common/records_import.h"

// The identity of a payments import record: what decides where its money
// goes, compared as the provider compares it. Its provider; the value its
// payment sends, made from the record by the same code that makes the
// payment (PaymentData::SentFromImport: the provider's fields put the
// details back, their prefixes added, and make the payment's string), so
// that "9172000001" and "+79172000001" for a field that prepends "+7" are one
// record; each value of it with the spaces around it and doubled inside it
// dropped (spaces of every kind: no-break, thin, ideographic, zero-width...),
// letters of either case taken as one, and a Latin letter taken as the
// Cyrillic one it looks like in the case it is written (a, c, e, o, p, x,
// y... in both cases; B, H, K, M, T only as capitals: "TOH" is "ТОН", while
// "toh" is not "тон"); and its amount as money ("150", "150.00" and "150,0"
// are one amount; an amount that is no money is compared as text, spelt
// alike). The line's number only names the line. Details that fill no payment
// (another number of values than the provider has fields, an unknown
// provider) are taken as written.
//
// A registered payment's identity is the same of what it sent (OfSent).
//
// Every road that compares records takes it from here: the store keeps it with
// each record (and gave it to the records of earlier versions when it first
// opened their file), so a run's comparison before it starts, its
// continuation and what is left of it all find the same records. A change of
// what the identity holds is a change of the stored identities: it needs an
// upgrade step of the store that computes them again.
class ImportIdentity
{
public:
    // One value as the identity reads it (see above).
    static QString Spelling(const QString& value);
    // The identity of an import record whose provider has these fields.
    static QByteArray Of(int providerId, const QList<PaymentFieldDefinition>& fields, const QString& details,
                         qint64 money, const QString& amount);
    static QByteArray Of(const ImportRecord& record, const QList<PaymentFieldDefinition>& fields);
    // The identity of a payment: its provider, the payment-data string it
    // sent and its amount as money.
    static QByteArray OfSent(int providerId, const QString& sentData, qint64 money);

    // Which of a run's records (not taken, in the run's order) the registered
    // records answer for: each registered record whose payment may have paid
    // answers for one record of its identity, the first ones in the run's
    // order; a record left without one whose identity only payments that
    // paid nothing have (`paidNothing`: refused for good) is answered by the
    // latest of them, marked PaidNothing. The identities are those the
    // records carry.
    static QList<ImportAnswer> Answer(const QList<ImportRecord>& records, const QList<ImportRecord>& registered,
                                      const ImportPaidNothing& paidNothing = {});
};
