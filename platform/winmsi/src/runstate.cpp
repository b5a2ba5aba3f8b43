// One run at a time on a sandbox root, and the record that lets the next run
// undo one that was cut short.
#include "runstate.h"

#include "sandbox.h"
#include "uimessages.h"

#include "sandboxfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace winmsi {

namespace {

QString rollbackRoot()
{
    const QString r = sandbox::root();
    return r.isEmpty() ? QString() : r + QStringLiteral("/C/Config.Msi");
}

// Paths in a journal are relative to the root, so that a journal names
// nothing outside it.
QString relative(const QString &host)
{
    const QString r = sandbox::root() + QLatin1Char('/');
    return host.startsWith(r) ? host.mid(r.size()) : QString();
}

QString absolute(const QString &rel)
{
    if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')))
        return QString();
    for (const QString &part : rel.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
    return sandbox::root() + QLatin1Char('/') + rel;
}

// Each kind of change and the letter that starts its line in a journal.
constexpr struct {
    JournalOp::Kind kind;
    char letter;
} kLetters[] = {
    {JournalOp::Created, 'C'}, {JournalOp::Replaced, 'R'},      {JournalOp::Removed, 'D'},
    {JournalOp::Folder, 'F'},  {JournalOp::FolderRemoved, 'E'},
};

char letterOf(JournalOp::Kind kind)
{
    for (const auto &l : kLetters)
        if (l.kind == kind)
            return l.letter;
    return '?';
}

// The changes of a journal; *committed when its run wrote its records. A line
// cut short by a kill (the last one) or not understood is left out: a change
// is written to the journal before it is made, so a line that is not whole
// names a change that was not made.
QList<JournalOp> parseJournal(const QByteArray &bytes, bool *committed)
{
    QList<JournalOp> ops;
    *committed = false;
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) { // the part after the last newline is no line
        const QStringList f = QString::fromUtf8(lines[i]).split(QLatin1Char('\t'));
        if (f.value(0) == QLatin1String("commit")) {
            *committed = true;
            continue;
        }
        if (f.value(0).size() != 1)
            continue;
        JournalOp op;
        bool known = false;
        for (const auto &l : kLetters)
            if (f[0][0] == QLatin1Char(l.letter)) {
                op.kind = l.kind;
                known = true;
            }
        if (!known)
            continue;
        op.host = absolute(f.value(1));
        const bool needsBackup = op.kind == JournalOp::Replaced || op.kind == JournalOp::Removed;
        op.backup = needsBackup ? absolute(f.value(2)) : QString();
        if (op.host.isEmpty() || (needsBackup && op.backup.isEmpty()))
            continue;
        ops.append(op);
    }
    return ops;
}

} // namespace

// ---- the lock --------------------------------------------------------------

std::unique_ptr<RootLock> RootLock::acquire(bool *busy, QString *why)
{
    *busy = false;
    const QString r = sandbox::root();
    if (r.isEmpty()) {
        *why = QStringLiteral("there is no sandbox root");
        return nullptr;
    }
    const int fd = ::open(QFile::encodeName(r).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("the sandbox root %1 cannot be opened: %2").arg(r, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        *busy = error == EWOULDBLOCK;
        *why = *busy ? QStringLiteral("another installation is in progress on %1").arg(r)
                     : QStringLiteral("the sandbox root %1 cannot be locked: %2")
                           .arg(r, QString::fromLocal8Bit(std::strerror(error)));
        return nullptr;
    }
    return std::unique_ptr<RootLock>(new RootLock(fd));
}

RootLock::~RootLock()
{
    if (fd >= 0)
        ::close(fd); // frees the lock
}

// ---- the journal -----------------------------------------------------------

RollbackJournal::~RollbackJournal()
{
    close();
}

void RollbackJournal::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool RollbackJournal::begin(const QString &folder, const QString &title, QString *why)
{
    close();
    fd = sandboxfs::OpenFile(sandbox::root(), folder + QLatin1Char('/') + journalName(),
                             O_WRONLY | O_CREAT | O_EXCL | O_APPEND, false, why);
    if (fd < 0)
        return false;
    if (!write("run\t" + title.simplified().toUtf8() + '\n', why)) {
        close();
        return false;
    }
    // The journal's name is on disk before the first change is made.
    ::fsync(fd);
    return true;
}

bool RollbackJournal::write(const QByteArray &line, QString *why)
{
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("the run's journal is not open");
        return false;
    }
    // One write a line: a kill leaves a line whole or not there at all (a
    // torn last line is left out when the journal is read).
    if (!sandboxfs::WriteAll(fd, line.constData(), line.size())) {
        if (why)
            *why = QStringLiteral("the run's journal cannot be written: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool RollbackJournal::add(const JournalOp &op, QString *why)
{
    const QString host = relative(op.host);
    const QString backup = op.backup.isEmpty() ? QString() : relative(op.backup);
    if (host.isEmpty() || (!op.backup.isEmpty() && backup.isEmpty())) {
        if (why)
            *why = QStringLiteral("%1 lies outside the sandbox root").arg(op.host);
        return false;
    }
    QByteArray line(1, letterOf(op.kind));
    line += '\t' + host.toUtf8();
    if (!backup.isEmpty())
        line += '\t' + backup.toUtf8();
    return write(line + '\n', why);
}

bool RollbackJournal::commit(QString *why)
{
    if (!write("commit\n", why))
        return false;
    ::fsync(fd);
    return true;
}

bool undoStep(const JournalOp &op, QString *why)
{
    switch (op.kind) {
    case JournalOp::Created:
        return sandbox::remove(op.host, why);
    case JournalOp::Replaced: {
        const int backup = sandbox::probe(op.backup, why);
        if (backup <= 0)
            return backup == 0; // the original was never moved
        return sandbox::remove(op.host, why) && sandbox::rename(op.backup, op.host, why);
    }
    case JournalOp::Removed: {
        const int backup = sandbox::probe(op.backup, why);
        if (backup <= 0)
            return backup == 0;
        return sandbox::rename(op.backup, op.host, why);
    }
    case JournalOp::Folder:
        return sandbox::removeFolder(op.host, why);
    case JournalOp::FolderRemoved:
        return sandbox::makeFolders(op.host, nullptr, why);
    }
    return false;
}

bool RollbackJournal::recoverInterrupted(QString *why)
{
    const QString base = rollbackRoot();
    if (base.isEmpty())
        return true;
    QString reason;
    const int present = sandbox::probe(base, &reason);
    if (present < 0) {
        // A link planted there leads to no run's journal of ours: nothing is
        // read or undone through it, and the run refuses it when it makes its
        // own rollback folder.
        ui::log(QStringLiteral("The rollback folder is not looked at: %1").arg(reason));
        return true;
    }
    if (present == 0)
        return true;
    const QStringList runs = QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                  | QDir::System, QDir::Name);
    for (const QString &name : runs) {
        if (name == QLatin1String("Pending")) // files waiting for a restart: not a run
            continue;
        const QString folder = base + QLatin1Char('/') + name;
        const QFileInfo info(folder);
        if (!info.isDir() || info.isSymLink()) {
            ui::log(QStringLiteral("%1 is no run's rollback folder; left").arg(folder));
            continue;
        }
        QByteArray bytes;
        bool exists = false;
        if (!sandbox::readFile(folder + QLatin1Char('/') + journalName(), &bytes, &exists, &reason)) {
            if (why)
                *why = QStringLiteral("the journal of the interrupted run %1 cannot be read: %2").arg(name, reason);
            return false;
        }
        bool committed = false;
        const QList<JournalOp> ops = exists ? parseJournal(bytes, &committed) : QList<JournalOp>();
        if (exists && !committed) {
            ui::log(QStringLiteral("Rolling back the interrupted run %1 (%2 changes)").arg(name).arg(ops.size()));
            QStringList refused;
            const bool whole = undo(ops, [&](const JournalOp &op, bool done, const QString &r) {
                if (!done)
                    refused << QStringLiteral("%1: %2").arg(op.host, r);
            });
            if (!whole) {
                if (why)
                    *why = QStringLiteral("the interrupted run %1 cannot be rolled back: %2")
                               .arg(name, refused.join(QStringLiteral("; ")));
                return false;
            }
            for (const QString &r : refused)
                ui::log(QStringLiteral("Rollback left a folder: %1").arg(r));
        }
        // A run that committed, was rolled back, or never began to change
        // anything (no journal) leaves only copies and staged files here. The
        // journal goes first: what is left of the folder after a kill here
        // has no journal, and goes at the next start.
        if (!sandbox::remove(folder + QLatin1Char('/') + journalName(), &reason)
            || !sandbox::removeTree(folder, &reason)) {
            if (why)
                *why = QStringLiteral("the rollback folder %1 cannot be removed: %2").arg(folder, reason);
            return false;
        }
    }
    sandbox::removeFolder(base + QStringLiteral("/Pending"), nullptr);
    sandbox::removeFolder(base, nullptr);
    return true;
}

} // namespace winmsi
