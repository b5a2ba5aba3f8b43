#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// One run of the payments import as the store keeps it (table ImportRuns):
// which file, who ran it where and when, and whether it came to its end. A
// run not ended was cut short (a kill, a register that stopped it, a cancel)
// and can be continued from its records.
struct ImportRun
{
    // The owner of the run that holds, as registered records, the payments
    // stored before this version kept the import's records (any of them may
    // have come from an import): made when it first opened the file, ended.
    static constexpr const char* kEarlierPayments = "earlier-payments";

    int ID = -1;
    QString File;        // the file's name, without its folder
    QDateTime Began;
    // The workstation and process that run it (WorkOwner::Stored(); older
    // runs "host pid start").
    QString Owner;
    QString Operator;
    int Records = 0;
    QDateTime Ended;     // null while the run is not ended
};

// What became of one record of a run.
enum class ImportRecordState : int {
    Waiting = 0,     // not taken yet (or its refusal could not be kept)
    Registered = 1,  // its payment is stored: written in the payment's own transaction
    Refused = 2,     // the payment window or the store refused it (Reason)
    LeftOut = 3,     // matched a payment registered from an import before; the operator left it out
};

// One record of a run (table ImportRecords): a line of the file as read,
// its amount as money, and what became of it.
struct ImportRecord
{
    int RunID = -1;
    int Line = 0;          // its place in the run, from 0
    int Number = 0;        // the payment number of the line (names it)
    int ProviderID = 0;
    QString PaymentData;   // the field values separated by "|", as read
    QString Amount;        // as read
    qint64 Money = -1;     // the amount in kopecks; -1 when the text is no amount
    ImportRecordState State = ImportRecordState::Waiting;
    int PaymentID = -1;
    QString Reason;        // why it was refused
    // What decides where its money goes (ImportIdentity::Of), kept with it
    // so that it is found among every run's records by an index.
    QByteArray Identity;
    // Read only: when its payment was registered, and the encashment period
    // that holds it (-1: none; its end null while it is open).
    QDateTime Registered;
    int Period = -1;
    QDateTime PeriodBegan;
    QDateTime PeriodEnded;
    // Read only, where its payment is read: the payment's state code and
    // status as stored (what the server said of it), and whether it is a
    // payment stored before the import's records were kept (see
    // ImportRun::kEarlierPayments).
    int StateCode = -1;
    int Status = 0;
    bool Earlier = false;
};

// Whether a payment, by the state code and status stored for it, was refused
// for good: nothing paid (the processing road's judge says so).
using ImportPaidNothing = std::function<bool(int stateCode, int status)>;

// A record of a run not taken yet that a payment registered from another
// run's record answers for: the same identity (ImportIdentity).
struct ImportAnswer
{
    int Line = 0;         // the run's record
    int Number = 0;
    QString PaymentData;  // as the run's record reads
    ImportRecord By;      // the registered record (its payment's date and period)
    // Every payment registered before with its identity was refused for good:
    // nothing was paid for it (By is the latest of them).
    bool PaidNothing = false;
};

// What a run stands at, from its records' states and identities, without
// reading its records.
struct ImportRunSummary
{
    bool Read = false;   // false: the store could not be read
    int Records = 0;
    int Registered = 0;
    int Refused = 0;
    int LeftOut = 0;
    int Waiting = 0;
    // Of the records not taken (waiting or refused), those payments
    // registered from other runs' records answer for: nothing is left to
    // pay for them unless the operator says so.
    int Answered = 0;
    // Of the others, those whose identity only payments refused for good
    // have: registered before, and nothing paid (they are unpaid).
    int PaidNothing = 0;
    // The first record not taken (its number; -1: none).
    int FirstLeft = -1;
    // The first refused records: number and why.
    QList<QPair<int, QString>> RefusedLines;

    int NotTaken() const { return Waiting + Refused; }
    // What its records' identities say is still unpaid.
    int Unpaid() const { return NotTaken() - Answered; }
};
