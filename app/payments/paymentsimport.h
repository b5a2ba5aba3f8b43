#ifndef PAYMENTSIMPORT_H
#define PAYMENTSIMPORT_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "common/records.h"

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
    // The same for a file; a file that cannot be opened gives the failure
    // kOpenFailed.
    static Result ReadFile(const QString& path, const QString& encoding, const QString& delimiter);

    static const QString kOpenFailed;
};

// Whether an import record was registered before, whatever the file's name,
// order or spelling. A record's identity is its provider, its details and
// its amount as money ("150", "150.00" and "150,0" are one amount); the
// line's number only names the line, so renumbered lines are the same
// records. Two equal records of a file are two payments: each registered
// payment with an identity answers for one record with it, the first ones
// in the file's order.
class ImportIdentity
{
public:
    // The amount in kopecks, read as the entered-amount box reads it; -1
    // when the text is no amount.
    static qint64 Money(const QString& amount);
    // The identity of a record (an amount that is no money is kept as text).
    static QString Key(const ImportRecord& record);
    // The entries as records of a run (Money filled, Line their place).
    static QList<ImportRecord> Records(const QList<PaymentsImportEntry>& entries);

    struct Match
    {
        // The places (in `candidates`' values) of the records that some
        // registered payment answers for, in order.
        QList<int> matched;
        // When the payments that answered were registered: the first and
        // the last.
        QDateTime first;
        QDateTime last;
    };
    // Which of the records at the lines `candidates` (places in `records`)
    // registered payments already answer for.
    static Match Registered(const QList<ImportRecord>& records, const QList<int>& candidates,
                            const QList<ImportRecord>& registered);
};

// Who runs an import run: the workstation and the process. A run cut short
// is continued only where its owner no longer runs: a run of another
// workstation is never taken (whether its program still runs cannot be told
// from here), one of this workstation only when its process is gone.
class ImportRunOwner
{
public:
    // This process: "host pid start" (start: the process's start time, so a
    // later process that got the same pid is not taken for it).
    static QString Current();
    // The same for the process `pid` of this workstation; empty when there
    // is no such process.
    static QString ForProcess(qint64 pid);
    // The workstation of an owner text.
    static QString Host(const QString& owner);
    enum class State { ThisProcess, Gone, Running, Elsewhere };
    static State Of(const QString& owner);
};

// Whether a run goes on after the fiscal sale of a payment it registered:
// with the register in use, only a sale made lets the run take the next
// record; a sale refused, left unknown or not reached stops it, since every
// further sale would meet the same register. Empty when the run goes on,
// otherwise why it stops. (The one place where the import reads what the
// sale's end means.)
QString ImportSaleStop(bool registerInUse, const Payment& payment, bool receiptLeftOpen);

#endif // PAYMENTSIMPORT_H
