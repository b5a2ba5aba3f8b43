// One run at a time on a sandbox root, and the record that lets the next run
// undo one that was cut short.
#include "runstate.h"

#include "sandbox.h"
#include "uimessages.h"

#include "sandboxfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QCryptographicHash>
#include <QRegularExpression>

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

constexpr char kFormat[] = "winmsi-journal\t2";

// The check of a line: the first 128 bits of SHA-256 over the check of the
// line before it and the line's own bytes, in hex.
QByteArray checkOf(const QByteArray &previous, const QByteArray &payload)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(previous);
    h.addData(QByteArrayView("\n", 1));
    h.addData(payload);
    return h.result().left(16).toHex();
}

// Whether the engine itself ever names `host` in a journal: the package's
// files and folders on the sandbox's drives, files waiting for a restart, and
// its own records (the registry, the products' records, the restart list).
bool namedByEngine(const QString &host)
{
    const QString r = sandbox::root();
    const QString rollback = rollbackRoot();
    if (host == r + QStringLiteral("/registry.json") || host == sandbox::controlPath(QStringLiteral("reboot")))
        return true;
    if (host.startsWith(rollback + QStringLiteral("/Pending/")))
        return host.count(QLatin1Char('/')) == rollback.count(QLatin1Char('/')) + 2;
    if (host == rollback || host.startsWith(rollback + QLatin1Char('/')))
        return false;
    // "$ROOT/C", "$ROOT/C/...", and the other drive letters.
    const QString below = host.mid(r.size() + 1);
    return below.size() >= 1 && below[0].isUpper() && below[0].unicode() < 128
        && (below.size() == 1 || below[1] == QLatin1Char('/'));
}

} // namespace

bool RollbackJournal::isCopyName(const QString &name)
{
    static const QRegularExpression copy(QStringLiteral("^[0-9]+\\.rbf$"));
    return copy.match(name).hasMatch();
}

bool RollbackJournal::parse(const QByteArray &bytes, const QString &folder, QList<JournalOp> *ops, bool *committed,
                            bool *headed, QString *why)
{
    ops->clear();
    *committed = false;
    *headed = false;
    const QString folderName = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    // The part after the last newline is no whole line: a record torn by a
    // power cut while it was written, whose change was never made (a record
    // is synced before its change). Every whole line must pass its check.
    const QList<QByteArray> lines = bytes.split('\n');
    QByteArray chain;
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const int tab = line.lastIndexOf('\t');
        const QByteArray payload = tab < 0 ? QByteArray() : line.left(tab);
        if (tab < 0 || line.mid(tab + 1) != checkOf(chain, payload)) {
            *why = QStringLiteral("line %1 of the journal fails its check (changed, cut or not written by this "
                                  "engine)")
                       .arg(i + 1);
            return false;
        }
        chain = line.mid(tab + 1);
        const QStringList f = QString::fromUtf8(payload).split(QLatin1Char('\t'));
        if (i == 0) {
            if (!payload.startsWith(QByteArray(kFormat) + '\t') || f.value(2) != folderName) {
                *why = QStringLiteral("the journal's header does not name its own run folder %1").arg(folderName);
                return false;
            }
            *headed = true;
            continue;
        }
        if (*committed) {
            *why = QStringLiteral("line %1 of the journal follows its commit").arg(i + 1);
            return false;
        }
        if (f.size() == 1 && f[0] == QLatin1String("commit")) {
            *committed = true;
            continue;
        }
        JournalOp op;
        bool known = false;
        for (const auto &l : kLetters)
            if (f[0].size() == 1 && f[0][0] == QLatin1Char(l.letter)) {
                op.kind = l.kind;
                known = true;
            }
        const bool needsBackup = op.kind == JournalOp::Replaced || op.kind == JournalOp::Removed;
        if (known) {
            op.host = absolute(f.value(1));
            op.backup = needsBackup ? absolute(f.value(2)) : QString();
        }
        const QString backupName = op.backup.mid(op.backup.lastIndexOf(QLatin1Char('/')) + 1);
        if (!known || f.size() != (needsBackup ? 3 : 2) || op.host.isEmpty() || !namedByEngine(op.host)
            || (needsBackup && (op.backup != folder + QLatin1Char('/') + backupName || !isCopyName(backupName)))) {
            *why = QStringLiteral("line %1 of the journal names a change this engine never records").arg(i + 1);
            return false;
        }
        ops->append(op);
    }
    return true;
}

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
    chain.clear();
    held = dirty = false;
    fd = sandboxfs::OpenFile(sandbox::root(), folder + QLatin1Char('/') + journalName(),
                             O_WRONLY | O_CREAT | O_EXCL | O_APPEND, false, why);
    if (fd < 0)
        return false;
    const QString folderName = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    if (!write(QByteArray(kFormat) + '\t' + folderName.toUtf8() + '\t' + title.simplified().toUtf8(), why)
        || !sync(why)) {
        close();
        return false;
    }
    // The journal's name is on disk before the first change is made.
    const int dir = sandboxfs::OpenFolder(sandbox::root(), folder, false, why);
    const bool named = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    if (!named) {
        close();
        return false;
    }
    return true;
}

bool RollbackJournal::write(const QByteArray &payload, QString *why)
{
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("the run's journal is not open");
        return false;
    }
    const QByteArray check = checkOf(chain, payload);
    const QByteArray line = payload + '\t' + check + '\n';
    // One write a line: a kill leaves a line whole or not there at all (a
    // torn last line is left out when the journal is read).
    if (!sandboxfs::WriteAll(fd, line.constData(), line.size())) {
        if (why)
            *why = QStringLiteral("the run's journal cannot be written: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    chain = check;
    dirty = true;
    return true;
}

bool RollbackJournal::sync(QString *why)
{
    held = false;
    if (!dirty)
        return true;
    if (fd < 0 || ::fdatasync(fd) != 0) {
        if (why)
            *why = QStringLiteral("the run's journal cannot be saved: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(fd < 0 ? EBADF : errno)));
        return false;
    }
    dirty = false;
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
    // Written ahead: on disk before the change is made (with its batch).
    return write(line, why) && (held || sync(why));
}

bool RollbackJournal::commit(QString *why)
{
    return write("commit", why) && sync(why);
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

bool RollbackJournal::removeFolder(const QString &folder, QString *why)
{
    const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                       | QDir::System, QDir::Name);
    for (const QString &name : entries) {
        if (name == journalName())
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        const QFileInfo info(path);
        if (!(info.isDir() && !info.isSymLink() ? sandbox::removeTree(path, why) : sandbox::remove(path, why)))
            return false;
    }
    return sandbox::remove(folder + QLatin1Char('/') + journalName(), why) && sandbox::removeFolder(folder, why);
}

namespace {

// Whether a run's folder holds nothing but its journal and an empty staging
// folder: a run stopped before its journal's first line was whole.
bool nothingBegun(const QString &folder)
{
    const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                       | QDir::System);
    for (const QString &name : entries) {
        if (name == RollbackJournal::journalName())
            continue;
        const QFileInfo info(folder + QLatin1Char('/') + name);
        if (name != QLatin1String("stage") || !info.isDir() || info.isSymLink()
            || !QDir(info.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            return false;
    }
    return true;
}

} // namespace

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
        // A journal that cannot be trusted is not obeyed: nothing in its
        // folder is undone or deleted, and the folder stays for a person.
        const auto refuse = [&](const QString &what) {
            if (why)
                *why = QStringLiteral("the journal of the interrupted run %1 cannot be trusted: %2. Nothing was "
                                      "undone or deleted; its rollback folder %3 is kept for a person to look at")
                           .arg(name, what, folder);
            ui::log(QStringLiteral("Refused to roll back: %1").arg(*why));
            return false;
        };
        QByteArray bytes;
        bool exists = false;
        if (!sandbox::readFile(folder + QLatin1Char('/') + journalName(), &bytes, &exists, &reason)) {
            if (why)
                *why = QStringLiteral("the journal of the interrupted run %1 cannot be read: %2").arg(name, reason);
            return false;
        }
        QList<JournalOp> ops;
        bool committed = false, headed = false;
        if (exists && !parse(bytes, folder, &ops, &committed, &headed, &reason))
            return refuse(reason);
        // A folder without a whole journal header is a run stopped before its
        // first change: only then does it hold nothing else.
        if (!headed && !nothingBegun(folder))
            return refuse(exists ? QStringLiteral("the journal has no whole header, yet the run left files")
                                 : QStringLiteral("the journal is missing, yet the run left files"));
        // Every copy of an original is named by a record; one that is not
        // would be deleted with the folder.
        QSet<QString> named;
        for (const JournalOp &op : ops)
            if (!op.backup.isEmpty())
                named.insert(op.backup);
        QStringList unnamed;
        for (const QString &entry : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
            if (isCopyName(entry) && !named.contains(folder + QLatin1Char('/') + entry))
                unnamed << entry;
        if (!unnamed.isEmpty())
            return refuse(QStringLiteral("its folder holds %1 copies that no record names (%2)")
                              .arg(unnamed.size())
                              .arg(QStringList(unnamed.mid(0, 5)).join(QStringLiteral(", "))));
        if (headed && !committed) {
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
        // anything leaves only copies and staged files here.
        if (!removeFolder(folder, &reason)) {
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
