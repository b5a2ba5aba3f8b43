#pragma once

#include <QString>

// Who does a piece of work that other programs on the same data can see: a
// sale begun on the fiscal register, an import run, the data folder itself.
// A workstation (its host name) and a process on it; the process's start
// (clock ticks since the boot) and the boot tell it from a later process that
// got the same process id.
//
// Of() is the one check of whether such work may be taken over here: work of
// this process is its own; work of another process of this workstation only
// once that process is known to have ended; work of another workstation never
// here (whether its program still runs cannot be told from here).
struct WorkOwner
{
    QString workstation;
    qint64 process = 0;
    qint64 started = 0;  // the process's start, clock ticks since the boot; 0: not recorded
    QString boot;        // the boot it ran in; empty: not recorded

    bool IsKnown() const { return !workstation.isEmpty() && process > 0; }
    // "host/pid/start/boot"; empty when not known.
    QString Stored() const;
    // Reads Stored(), and the forms older records hold: "host/pid" (a sale)
    // and "host pid start" (an import run). Anything else is not known.
    static WorkOwner FromStored(const QString& text);

    // This program.
    static WorkOwner ThisProcess();
    // The process `pid` of this workstation as it is now; not known when
    // there is none.
    static WorkOwner ForProcess(qint64 pid);
    bool IsThisProcess() const;

    enum class State {
        ThisProcess,  // this program
        Ended,        // a process of this workstation that is known to have ended
        Lives,        // a process of this workstation that still runs (or may: it cannot be told)
        Elsewhere,    // another workstation's
        Unknown,      // no owner recorded, or one that cannot be read
    };
    static State Of(const WorkOwner& owner);
    static State Of(const QString& stored) { return Of(FromStored(stored)); }

    // This workstation's name (the host name; "localhost" when it has none).
    static QString ThisWorkstation();
    // Tests play a second workstation in one process: the name this process
    // gives itself from now on (empty: the host name again).
    static void SetWorkstationForTests(const QString& name);

    bool operator==(const WorkOwner& other) const
    {
        return workstation == other.workstation && process == other.process && started == other.started
               && boot == other.boot;
    }
    bool operator!=(const WorkOwner& other) const { return !(*this == other); }
};
