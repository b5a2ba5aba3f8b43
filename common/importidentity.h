#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "common/records_import.h"

// The identity of a payments import record: what decides where its money
// goes, compared as the provider compares it. Its provider; its details, each
// value with the spaces around it and doubled inside it dropped (spaces of
// every kind: no-break, thin, ideographic, zero-width...), letters of either
// case and the look-alike letters of the Latin and Cyrillic alphabets taken as
// one; and its amount as money ("150", "150.00" and "150,0" are one amount;
// an amount that is no money is compared as text, spelt alike). The line's
// number only names the line.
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
    // A text as the identity reads it (see above); its values are parted at
    // "|" and read one by one.
    static QString Spelling(const QString& text);
    // The identity: a digest of the provider, the details' spelling and the
    // amount as money.
    static QByteArray Of(int providerId, const QString& paymentData, qint64 money, const QString& amount);
    static QByteArray Of(const ImportRecord& record);

    // Which of a run's records (not taken, in the run's order) the registered
    // records answer for: each registered record answers for one record of
    // its identity, the first ones in the run's order. The identities are
    // those the records carry.
    static QList<ImportAnswer> Answer(const QList<ImportRecord>& records, const QList<ImportRecord>& registered);
};
