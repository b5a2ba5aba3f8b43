#ifndef PAYMENTSIMPORT_H
#define PAYMENTSIMPORT_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "common/importidentity.h"
#include "common/records.h"
#include "common/workowner.h"

// One valid line of a payments import file.
struct PaymentsImportEntry
{
    int Number = 0;        // the payment number of the line (names it in the error list)
    int ProviderID = 0;    // the provider's server id
    QString PaymentData;   // the field values separated by "|", as read
    QString Amount;        // the amount handed over, in roubles, as text
};

// Reads a payments import file into records, without any window: one payment
// a line, four fields split at the delimiter text (empty fields kept), lines
// ended by LF or CR LF, decoded with the chosen code page.
//
// A file that is not text in that code page (a UTF-8 sequence cut at the end
// included), that holds a line longer than kMaxLineLength characters, more
// than kMaxLines lines or that is larger than kMaxFileSize is refused whole:
// nothing is loaded from it. A UTF-8 byte-order mark at the start is dropped
// whatever the code page.
class PaymentsImportReader
{
public:
    static constexpr int kMaxLineLength = 4096;
    static constexpr qint64 kMaxFileSize = 32 * 1024 * 1024;
    // Far above a day's payments of one point (the run takes 100 ms a line,
    // so this many lines are hours of work).
    static constexpr int kMaxLines = 100000;

    // The code pages the window offers, in its order.
    static QStringList Encodings();
    // The code page of the encoding box's index: 1 "KOI8-R", 2 "Windows-1251",
    // anything else "UTF-8".
    static QString EncodingForIndex(int index);

    struct Result
    {
        // Empty when the file was read; otherwise why nothing was loaded.
        QString failure;
        QList<PaymentsImportEntry> entries;
        // The four texts of each entry, as read (for the table).
        QList<QStringList> rows;
        // The 1-based numbers of the lines skipped for not having four fields.
        QList<int> badLines;
    };

    static Result Read(const QByteArray& bytes, const QString& encoding, const QString& delimiter);
    // The amount in kopecks, read as the entered-amount box reads it; -1
    // when the text is no amount.
    static qint64 Money(const QString& amount);
    // The entries as records of a run (Money filled, Line their place; the
    // store gives each its identity, ImportIdentity).
    static QList<ImportRecord> Records(const QList<PaymentsImportEntry>& entries);
    // The same for a file; a file that cannot be opened gives the failure
    // kOpenFailed.
    static Result ReadFile(const QString& path, const QString& encoding, const QString& delimiter);

    static const QString kOpenFailed;
};

// Whether a run goes on after the fiscal sale of a payment it registered:
// with the register in use, only a sale made lets the run take the next
// record; a sale refused, left unknown or not reached stops it, since every
// further sale would meet the same register. Empty when the run goes on,
// otherwise why it stops. (The one place where the import reads what the
// sale's end means.)
QString ImportSaleStop(bool registerInUse, const Payment& payment, bool receiptLeftOpen);

#endif // PAYMENTSIMPORT_H
