#pragma once

#include <QDateTime>
#include <QString>

// One run of the payments import as the store keeps it (table ImportRuns):
// which file, who ran it where and when, and whether it came to its end. A
// run not ended was cut short (a kill, a register that stopped it, a cancel)
// and can be continued from its records.
struct ImportRun
{
    int ID = -1;
    QString File;        // the file's name, without its folder
    QDateTime Began;
    // The workstation and process that run it: "host pid start", where start
    // tells this process from a later one that got the same pid.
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
    QDateTime Registered;  // read only: when its payment was registered
};
