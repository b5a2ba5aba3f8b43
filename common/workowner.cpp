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

// A /proc file's first bytes (they are all small).
QByteArray ReadProc(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    return file.read(1024);
}

// The start of a process in clock ticks since the boot (field 22 of its
// stat); 0 when it cannot be read, -1 when there is no such process.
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
    bool ok = false;
    const qint64 start = fields.size() > 19 ? fields.at(19).toLongLong(&ok) : 0;
    return ok && start > 0 ? start : 0;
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

QString WorkOwner::Stored() const
{
    if (!IsKnown())
        return QString();
    return QStringLiteral("%1/%2/%3/%4")
        .arg(workstation)
        .arg(process)
        .arg(started > 0 ? QString::number(started) : QString(), boot);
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
    owner.process = QCoreApplication::applicationPid();
    owner.started = ThisStart();
    owner.boot = ThisBoot();
    return owner;
}

WorkOwner WorkOwner::ForProcess(qint64 pid)
{
    WorkOwner owner;
    const qint64 start = pid > 0 ? ProcessStart(pid) : -1;
    if (start < 0)
        return owner;
    owner.workstation = ThisWorkstation();
    owner.process = pid;
    owner.started = start;
    owner.boot = ThisBoot();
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
    if (owner.workstation != ThisWorkstation())
        return State::Elsewhere;
    // Recorded in another boot of this workstation: every process of it ended.
    if (!owner.boot.isEmpty() && !ThisBoot().isEmpty() && owner.boot != ThisBoot())
        return State::Ended;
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
    // came later. Without a start to compare, it may be the owner.
    if (owner.started > 0 && start > 0 && start != owner.started)
        return State::Ended;
    return State::Lives;
}
