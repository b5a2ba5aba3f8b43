#include "workowner.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>

#include <signal.h>

namespace {

QMutex g_workstationMutex;
QString g_workstationForTests;
QString g_machineForTests;

// A /proc file's first bytes (they are all small).
QByteArray ReadProc(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    return file.read(1024);
}

// The start of a process in clock ticks since the boot (field 22 of its
// stat); 0 when it cannot be read, -1 when there is no such process or it
// has ended (a zombie its parent has not collected yet: its id and start
// stay until then, its files and locks are let go already).
qint64 ProcessStart(qint64 pid)
{
    const QByteArray stat = ReadProc(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty()) {
        // No stat to read: gone, or /proc hides it; the signal tells which.
        if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            return 0;
        return -1;
    }
    // The name in parentheses may hold spaces and parentheses: the fields
    // count from after its last one.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // After the name come the state (field 3) and the rest: field 22 is the 20th.
    const QByteArray state = fields.value(0);
    if (state == "Z" || state == "X" || state == "x")
        return -1;
    bool ok = false;
    const qint64 start = fields.size() > 19 ? fields.at(19).toLongLong(&ok) : 0;
    return ok && start > 0 ? start : 0;
}

// The file name of a process's program: its executable's link, without the
// mark the kernel adds once the file has been replaced (an updated program).
QString ExecutableName(qint64 pid)
{
    QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target.section(QLatin1Char('/'), -1);
}

QString ThisBoot()
{
    static const QString boot = QString::fromLatin1(ReadProc(QStringLiteral("/proc/sys/kernel/random/boot_id")).trimmed());
    return boot;
}

qint64 ThisStart()
{
    static const qint64 start = ProcessStart(QCoreApplication::applicationPid());
    return start > 0 ? start : 0;
}

// machine-id(5): 32 hexadecimal digits.
bool IsMachineId(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) && !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

// A boot id: its UUID's text (36 characters of hexadecimal digits and dashes).
bool IsBootId(const QString& text)
{
    if (text.size() != 36)
        return false;
    for (const QChar c : text) {
        if (c != QLatin1Char('-') && !c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            && !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

} // namespace

QString WorkOwner::ThisWorkstation()
{
    {
        QMutexLocker locked(&g_workstationMutex);
        if (!g_workstationForTests.isEmpty())
            return g_workstationForTests;
    }
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("localhost") : host;
}

void WorkOwner::SetWorkstationForTests(const QString& name)
{
    QMutexLocker locked(&g_workstationMutex);
    g_workstationForTests = name;
}

QString WorkOwner::ThisMachine()
{
    {
        QMutexLocker locked(&g_workstationMutex);
        if (!g_machineForTests.isEmpty())
            return g_machineForTests;
    }
    static const QString machine = [] {
        const QString id = QString::fromLatin1(QSysInfo::machineUniqueId()).trimmed();
        // Only an id of the form the system gives one: anything else names no machine.
        return IsMachineId(id) ? id.toLower() : QString();
    }();
    return machine;
}

void WorkOwner::SetMachineForTests(const QString& machine)
{
    QMutexLocker locked(&g_workstationMutex);
    g_machineForTests = machine;
}

QString WorkOwner::Stored() const
{
    if (!IsKnown())
        return QString();
    return QStringLiteral("%1/%2/%3/%4/%5")
        .arg(workstation)
        .arg(process)
        .arg(started > 0 ? QString::number(started) : QString(), boot, machine);
}

QString WorkOwner::WorkstationText() const
{
    // The same host name on another machine (kiosks made from one image):
    // named with the start of that machine's id.
    if (!machine.isEmpty() && !ThisMachine().isEmpty() && machine != ThisMachine()
        && workstation.compare(ThisWorkstation(), Qt::CaseInsensitive) == 0)
        return QStringLiteral("%1 (другой компьютер с тем же именем, идентификатор машины %2)")
            .arg(workstation, machine.left(8));
    return workstation;
}

WorkOwner WorkOwner::FromStored(const QString& text)
{
    WorkOwner owner;
    const auto number = [](const QString& part, qint64* value) {
        bool ok = false;
        *value = part.toLongLong(&ok);
        return ok && *value > 0;
    };
    QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() >= 5) {
        // "host/pid/start/boot/machine": the host is what stands before the
        // last four. A machine and a boot only of their forms, so that an
        // older record whose host holds a "/" is read as it was written.
        const QString machine = parts.at(parts.size() - 1);
        const QString boot = parts.at(parts.size() - 2);
        const QString start = parts.at(parts.size() - 3);
        const QString pid = parts.at(parts.size() - 4);
        qint64 started = 0;
        if ((machine.isEmpty() || IsMachineId(machine)) && (boot.isEmpty() || IsBootId(boot))
            && number(pid, &owner.process) && (start.isEmpty() || number(start, &started))) {
            owner.workstation = parts.mid(0, parts.size() - 4).join(QLatin1Char('/'));
            owner.started = started;
            owner.boot = boot;
            owner.machine = machine.toLower();
            if (owner.workstation.isEmpty())
                owner.process = 0;
            return owner;
        }
        owner.process = 0;
    }
    if (parts.size() >= 4) {
        // "host/pid/start/boot": the host is what stands before the last three.
        const QString boot = parts.takeLast();
        const QString start = parts.takeLast();
        const QString pid = parts.takeLast();
        qint64 started = 0;
        if (!number(pid, &owner.process) || (!start.isEmpty() && !number(start, &started))) {
            owner.process = 0;
            return owner;
        }
        owner.workstation = parts.join(QLatin1Char('/'));
        owner.started = started;
        owner.boot = boot;
    } else if (parts.size() >= 2) {
        // An older sale's "host/pid".
        const QString pid = parts.takeLast();
        if (!number(pid, &owner.process)) {
            owner.process = 0;
            return owner;
        }
        owner.workstation = parts.join(QLatin1Char('/'));
    } else {
        // An older import run's "host pid start".
        const QStringList words = text.split(QLatin1Char(' '));
        qint64 started = 0;
        if (words.size() != 3 || !number(words.at(1), &owner.process) || !number(words.at(2), &started)) {
            owner.process = 0;
            return owner;
        }
        owner.workstation = words.at(0);
        owner.started = started;
    }
    if (owner.workstation.isEmpty())
        owner.process = 0;
    return owner;
}

WorkOwner WorkOwner::ThisProcess()
{
    WorkOwner owner;
    owner.workstation = ThisWorkstation();
    owner.machine = ThisMachine();
    owner.process = QCoreApplication::applicationPid();
    owner.started = ThisStart();
    owner.boot = ThisBoot();
    static const QString program = [] {
        const QString name = ExecutableName(QCoreApplication::applicationPid());
        return name.isEmpty() ? QCoreApplication::applicationName() : name;
    }();
    owner.program = program;
    return owner;
}

QString WorkOwner::ProgramOf(qint64 pid)
{
    return pid > 0 ? ExecutableName(pid) : QString();
}

WorkOwner WorkOwner::ForProcess(qint64 pid)
{
    WorkOwner owner;
    const qint64 start = pid > 0 ? ProcessStart(pid) : -1;
    if (start < 0)
        return owner;
    owner.workstation = ThisWorkstation();
    owner.machine = ThisMachine();
    owner.process = pid;
    owner.started = start;
    owner.boot = ThisBoot();
    owner.program = ExecutableName(pid);
    return owner;
}

bool WorkOwner::IsThisProcess() const
{
    return Of(*this) == State::ThisProcess;
}

WorkOwner::State WorkOwner::Of(const WorkOwner& owner)
{
    if (!owner.IsKnown())
        return State::Unknown;
    const QString machine = ThisMachine();
    if (!owner.machine.isEmpty() && !machine.isEmpty()) {
        // The machine decides, whatever host name either bears now.
        if (owner.machine != machine)
            return State::Elsewhere;
        // Recorded in another boot of this machine: every process of it ended.
        if (!owner.boot.isEmpty() && !ThisBoot().isEmpty() && owner.boot != ThisBoot())
            return State::Ended;
    } else if (owner.boot.isEmpty() || ThisBoot().isEmpty() || owner.boot != ThisBoot()) {
        // No machine to compare: a host name is shared by kiosks made from one
        // image, and a machine renamed no longer bears the one recorded. Only
        // this very boot (a boot's id is drawn at random) shows the record is
        // this machine's; otherwise no one can ever tell whether its program
        // still runs.
        return State::CannotTell;
    }
    if (owner.process == QCoreApplication::applicationPid()) {
        // The same process id with another start was an earlier process
        // (exec keeps both: a program that started itself anew is this one).
        if (owner.started > 0 && ThisStart() > 0 && owner.started != ThisStart())
            return State::Ended;
        return State::ThisProcess;
    }
    const qint64 start = ProcessStart(owner.process);
    if (start < 0)
        return State::Ended;
    // A process with that id runs: it is the owner unless its start says it
    // came later. Without a start to compare, it may be the owner, unless it
    // runs another program than the one named (QLockFile's own test).
    if (owner.started > 0 && start > 0 && start != owner.started)
        return State::Ended;
    if (owner.started <= 0 && !owner.program.isEmpty()) {
        const QString running = ExecutableName(owner.process);
        if (!running.isEmpty() && running != owner.program)
            return State::Ended;
    }
    return State::Lives;
}
