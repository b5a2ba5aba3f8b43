#pragma once

#include <QString>

#include <utility>

// Who does a piece of work that other programs on the same data can see: a
// sale begun on the fiscal register, an import run, the data folder itself.
// A workstation is the machine (its machine id: kiosks made from one image
// share a host name, which only names the workstation to the operator) and a
// process on it; the process's start (clock ticks since the boot) and the
// boot tell it from a later process that got the same process id.
//
// Of() is the one check of whether such work may be taken over here: work of
// this process is its own; work of another process of this machine only once
// that process is known to have ended (another boot of this machine, a
// process gone or ended and not yet collected, another process with its id);
// work of another machine never here (whether its program still runs cannot
// be told from here). A record that names no machine (an earlier version's)
// is this machine's only where it names this very boot: otherwise whether its
// program still runs can never be told, and a person settles it.
struct WorkOwner
{
    WorkOwner() = default;
    WorkOwner(QString workstation, qint64 process, qint64 started, QString boot, QString program = QString(),
              QString machine = QString())
        : workstation(std::move(workstation))
        , process(process)
        , started(started)
        , boot(std::move(boot))
        , program(std::move(program))
        , machine(std::move(machine))
    {
    }

    QString workstation;  // the host name: the operator's word for the machine
    qint64 process = 0;
    qint64 started = 0;  // the process's start, clock ticks since the boot; 0: not recorded
    QString boot;        // the boot it ran in; empty: not recorded
    // The program's file name ("KestrumGUI"); empty: not recorded. Not part
    // of Stored(): a lock file names it (as QLockFile does), and a record
    // that names no start is told from a later process of another program
    // that got the same id by it.
    QString program;
    // The machine id (machine-id(5): 32 hexadecimal digits); empty: not
    // recorded (an earlier version's record) or not readable there.
    QString machine;

    bool IsKnown() const { return !workstation.isEmpty() && process > 0; }
    // "host/pid/start/boot/machine"; empty when not known.
    QString Stored() const;
    // Reads Stored(), and the forms older records hold: "host/pid/start/boot"
    // (no machine), "host/pid" (a sale) and "host pid start" (an import run).
    // Anything else is not known.
    static WorkOwner FromStored(const QString& text);
    // The workstation as the operator reads it: its host name, and where
    // another machine bears this one's host name, which machine it is.
    QString WorkstationText() const;

    // This program.
    static WorkOwner ThisProcess();
    // The process `pid` of this workstation as it is now; not known when
    // there is none.
    static WorkOwner ForProcess(qint64 pid);
    // The file name of the program the process `pid` of this workstation
    // runs; empty when it cannot be read.
    static QString ProgramOf(qint64 pid);
    bool IsThisProcess() const;

    enum class State {
        ThisProcess,  // this program
        Ended,        // a process of this machine that is known to have ended
        Lives,        // a process of this machine that still runs (or may: it cannot be told)
        Elsewhere,    // another machine's
        // A record that names no machine and not this boot (an earlier
        // version's): whether its program still runs can never be told, here
        // or anywhere; a person settles it from the evidence.
        CannotTell,
        Unknown,      // no owner recorded, or one that cannot be read
    };
    static State Of(const WorkOwner& owner);
    static State Of(const QString& stored) { return Of(FromStored(stored)); }

    // This workstation's name (the host name; "localhost" when it has none).
    static QString ThisWorkstation();
    // This machine's id (QSysInfo::machineUniqueId); empty when it has none.
    static QString ThisMachine();
    // Tests play a second workstation in one process: the host name and the
    // machine id this process gives itself from now on (empty: its own again).
    static void SetWorkstationForTests(const QString& name);
    static void SetMachineForTests(const QString& machine);

    // Equal owners are the same process: on the same machine (where both name
    // one; else on the same host name), with the same id, start and boot. The
    // program's name only describes it, and so does the host name of a
    // machine both name.
    bool operator==(const WorkOwner& other) const
    {
        const bool sameMachine = !machine.isEmpty() && !other.machine.isEmpty()
                                     ? machine == other.machine
                                     : machine == other.machine && workstation == other.workstation;
        return sameMachine && process == other.process && started == other.started && boot == other.boot;
    }
    bool operator!=(const WorkOwner& other) const { return !(*this == other); }
};
