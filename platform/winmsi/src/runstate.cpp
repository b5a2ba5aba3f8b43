// One run at a time on a sandbox root, and the record that lets the next run
// undo one that was cut short.
#include "runstate.h"

#include "sandbox.h"
#include "uimessages.h"

#include "sandboxfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winmsi {

namespace {

QString rollbackRoot()
{
    const QString r = sandbox::root();
    return r.isEmpty() ? QString() : r + QStringLiteral("/C/Config.Msi");
}

// The root as a journal names it: its path with links resolved, so that the
// same folder reached another way is still the same root.
QString rootIdentity()
{
    const QString r = sandbox::root();
    const QString canonical = QFileInfo(r).canonicalFilePath();
    return canonical.isEmpty() ? r : canonical;
}

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

// The folders whose entries `op` changes, added to *folders. A folder made
// holds its own entries: the changes made in it name it as their parent.
void addFoldersTouched(const JournalOp &op, QSet<QString> *folders)
{
    folders->insert(parentOf(op.host));
    if (!op.backup.isEmpty())
        folders->insert(parentOf(op.backup));
}

QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Whether a refusal's errno says a link, or what is no folder, stands at a
// path or on its way (see sandboxfs::Probe).
bool blockedBy(int error)
{
    return error == ELOOP || error == ENOTDIR;
}

// Paths in a journal are relative to the root, so that a journal names
// nothing outside it.
// `rootSlash` is the root with a '/' after it (a caller with many paths takes
// it once).
QString relative(const QString &host, const QString &rootSlash)
{
    return host.startsWith(rootSlash) ? host.mid(rootSlash.size()) : QString();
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

constexpr char kFormat[] = "winmsi-journal\t4";
constexpr char kRunMark[] = "winmsi-run";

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

// The journal's first line: "length", the number of lines after it that are
// whole on disk, the check of the last of them (zeros for none), and its own
// check. Always kLengthLine bytes, so that it is rewritten in place.
constexpr int kCountDigits = 10;
constexpr int kLengthLine = 6 + 1 + kCountDigits + 1 + 32 + 1 + 32 + 1;

QByteArray lengthLine(int lines, const QByteArray &chain)
{
    const QByteArray payload = "length\t" + QByteArray::number(lines).rightJustified(kCountDigits, '0') + '\t'
        + (chain.isEmpty() ? QByteArray(32, '0') : chain);
    return payload + '\t' + checkOf("length", payload) + '\n';
}

// The length line's count and check; false when it is not one.
bool readLengthLine(const QByteArray &line, int *lines, QByteArray *chain)
{
    const QList<QByteArray> f = line.split('\t');
    if (line.size() != kLengthLine - 1 || f.size() != 4 || f[0] != "length" || f[1].size() != kCountDigits
        || f[3] != checkOf("length", line.left(line.lastIndexOf('\t'))))
        return false;
    bool ok = false;
    *lines = f[1].toInt(&ok);
    *chain = f[2];
    return ok && *lines >= 0;
}

// Whether the engine itself ever names `host` in a journal: the package's
// files and folders on the sandbox's drives, files waiting for a restart, and
// its own records (the registry, the products' records, the restart list and
// its folder).
bool namedByEngine(const QString &host)
{
    const QString r = sandbox::root();
    const QString rollback = rollbackRoot();
    const QString restart = sandbox::controlPath(QStringLiteral("reboot"));
    if (host == r + QStringLiteral("/registry.json") || host == restart || host == parentOf(restart))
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

// The run the root's in-progress mark names; empty when there is none (or
// it names another root, or cannot be read: then no run is in progress).
QString runInProgress()
{
    QByteArray bytes;
    bool exists = false;
    QString why;
    if (!sandbox::readFile(RollbackJournal::markPath(), &bytes, &exists, &why, 4096)) {
        ui::log(QStringLiteral("The in-progress mark is not read: %1").arg(why));
        return QString();
    }
    const QList<QByteArray> f = bytes.trimmed().split('\t');
    if (!exists || f.size() != 3 || f[0] != kRunMark || QString::fromUtf8(QByteArray::fromPercentEncoding(f[2])) != rootIdentity())
        return QString();
    return QString::fromUtf8(f[1]);
}

} // namespace

// ---- marks -----------------------------------------------------------------

FileMark FileMark::ofBytes(const QByteArray &bytes)
{
    FileMark m;
    m.kind = Content;
    m.size = bytes.size();
    m.digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return m;
}

namespace {
// What stands at `host`, as FileMark::ofFile() gives it; *id its identity
// (with its token when `token`).
FileMark identityMarkOf(const QString &host, QString *why, int *found, sandboxfs::Identity *id, bool token = false,
                        sandboxfs::HeldFolders *held = nullptr)
{
    QString reason;
    const int there = sandboxfs::Identify(sandbox::root(), host, id, &reason, token, held);
    if (found)
        *found = there;
    if (there <= 0) {
        if (why)
            *why = there < 0 ? reason : QStringLiteral("%1 is not there").arg(host);
        return FileMark();
    }
    return FileMark::ofIdentity(*id);
}
} // namespace

FileMark FileMark::ofIdentity(const sandboxfs::Identity &id, bool own)
{
    FileMark m;
    m.kind = Identity;
    m.inode = id.inode;
    m.born = id.born;
    m.size = id.size;
    m.own = own;
    return m;
}

FileMark FileMark::ofFile(const QString &host, QString *why, int *found, sandboxfs::HeldFolders *held)
{
    sandboxfs::Identity id;
    return identityMarkOf(host, why, found, &id, false, held);
}

FileMark FileMark::ofOwnFile(const QString &host, QString *why, bool token, sandboxfs::HeldFolders *held)
{
    sandboxfs::Identity id;
    FileMark m = identityMarkOf(host, why, nullptr, &id, token, held);
    if (m.isSet() && (!id.regular || id.links != 1)) {
        if (why)
            *why = (id.regular ? QStringLiteral("%1 has another name (a hard link); it is not placed")
                               : QStringLiteral("%1 is not a regular file; it is not placed"))
                       .arg(host);
        return FileMark();
    }
    m.own = true;
    m.token = id.token;
    return m;
}

QByteArray FileMark::text() const
{
    switch (kind) {
    case Identity:
        return (own ? 'o' : 'i') + QByteArray::number(inode) + ':' + QByteArray::number(born) + ':'
            + QByteArray::number(size);
    case Content:
        return (own ? 'w' : 'h') + QByteArray::number(size) + ':' + digest.toHex();
    case None:
        break;
    }
    return "-";
}

bool FileMark::parse(const QByteArray &text, FileMark *mark)
{
    *mark = FileMark();
    if (text == "-")
        return true;
    const QList<QByteArray> f = text.mid(1).split(':');
    bool a = false, b = false, c = true;
    const char letter = text.isEmpty() ? 0 : text[0];
    if ((letter == 'i' || letter == 'o') && f.size() == 3) {
        mark->kind = Identity;
        mark->inode = f[0].toULongLong(&a);
        mark->born = f[1].toLongLong(&b);
        mark->size = f[2].toLongLong(&c);
    } else if ((letter == 'h' || letter == 'w') && f.size() == 2 && f[1].size() == 64) {
        mark->kind = Content;
        mark->size = f[0].toLongLong(&a);
        mark->digest = QByteArray::fromHex(f[1]);
        b = mark->digest.size() == 32;
    }
    mark->own = letter == 'o' || letter == 'w';
    return mark->kind != None && a && b && c && mark->size >= 0;
}

MarkCheck checkMark(const QString &host, const FileMark &mark, QString *why, bool live)
{
    const auto other = [&](const QString &what) {
        if (why)
            *why = QStringLiteral("%1 is not %2").arg(host, what);
        return MarkCheck::Other;
    };
    // The run's own file: a birth time that matched (with its inode: no later
    // file has both), or else its token, prove it the run's; without either
    // only the run that made it (holding the root since) may take it for its
    // own.
    const bool byBirth = mark.kind == FileMark::Identity && mark.born != 0;
    const auto proven = [&](const QByteArray &token) {
        if (byBirth)
            return MarkCheck::Match;
        if (!mark.token.isEmpty() && token != mark.token)
            return other(QStringLiteral("what the run found or left there (it does not carry the run's token)"));
        if (!mark.token.isEmpty() || live)
            return MarkCheck::Match;
        if (why)
            *why = QStringLiteral("%1 cannot be proven to be what the run left there (the file system keeps no "
                                  "birth time and no token with it; a later file could have its inode and size)")
                       .arg(host);
        return MarkCheck::Unproven;
    };
    sandboxfs::Identity id;
    QString reason;
    const bool withToken = mark.own && !byBirth && !mark.token.isEmpty();
    const int found = sandboxfs::Identify(sandbox::root(), host, &id, &reason, withToken);
    if (found < 0) {
        const bool blocked = blockedBy(errno);
        if (why)
            *why = reason;
        return blocked ? MarkCheck::Blocked : MarkCheck::Refused;
    }
    if (found == 0)
        return MarkCheck::Absent;
    if (mark.kind == FileMark::None)
        return other(QStringLiteral("expected there"));
    if (id.size != mark.size || (mark.kind == FileMark::Content && !id.regular))
        return other(QStringLiteral("what the run found or left there (another file, or one changed since)"));
    if (mark.kind == FileMark::Identity) {
        if (id.inode != mark.inode || id.born != mark.born)
            return other(QStringLiteral("what the run found or left there (another file)"));
        return mark.own ? proven(id.token) : MarkCheck::Match;
    }
    QByteArray bytes;
    bool exists = false;
    if (!sandbox::readFile(host, &bytes, &exists, &reason, qMax<qint64>(mark.size, 1))) {
        if (why)
            *why = reason;
        return MarkCheck::Refused;
    }
    if (!exists)
        return MarkCheck::Absent;
    if (bytes.size() != mark.size || QCryptographicHash::hash(bytes, QCryptographicHash::Sha256) != mark.digest)
        return other(QStringLiteral("what the run found or left there (its bytes differ)"));
    return mark.own ? proven(id.token) : MarkCheck::Match;
}

// ---- the journal's lines ---------------------------------------------------

bool RollbackJournal::isCopyName(const QString &name)
{
    static const QRegularExpression copy(QStringLiteral("^[0-9]+\\.rbf$"));
    return copy.match(name).hasMatch();
}

bool RollbackJournal::parse(const QByteArray &bytes, const QString &folder, QList<JournalOp> *ops, bool *committed,
                            bool *headed, QString *why, QByteArray *runToken)
{
    if (runToken)
        runToken->clear();
    ops->clear();
    *committed = false;
    *headed = false;
    const QString folderName = nameOf(folder);
    // The length line first: a journal cut while its first line was written
    // (at its making) has no line yet.
    const int firstEnd = bytes.indexOf('\n');
    if (firstEnd < 0) {
        if (bytes.size() < kLengthLine)
            return true;
        *why = QStringLiteral("the journal's length record fails its check");
        return false;
    }
    int recorded = 0;
    QByteArray lastCheck;
    if (!readLengthLine(bytes.left(firstEnd), &recorded, &lastCheck)) {
        *why = QStringLiteral("the journal's length record fails its check (changed, cut or not written by this "
                              "engine)");
        return false;
    }
    // The part after the last newline is no whole line: a record torn by a
    // power cut while it was written. Every whole line must pass its check;
    // those past the recorded length were never synced as a whole, and their
    // changes never made: they are not obeyed.
    const QList<QByteArray> lines = bytes.mid(firstEnd + 1).split('\n');
    const int whole = int(lines.size()) - 1;
    if (whole < recorded) {
        *why = QStringLiteral("the journal is cut: it records %1 lines, but holds %2").arg(recorded).arg(whole);
        return false;
    }
    if (recorded == 0 && lastCheck != QByteArray(32, '0')) {
        *why = QStringLiteral("the journal's length record fails its check");
        return false;
    }
    QByteArray chain;
    QByteArray token; // the run's, from the header
    for (int i = 0; i < whole; ++i) {
        const QByteArray &line = lines[i];
        const int tab = line.lastIndexOf('\t');
        const QByteArray payload = tab < 0 ? QByteArray() : line.left(tab);
        if (tab < 0 || line.mid(tab + 1) != checkOf(chain, payload)) {
            *why = QStringLiteral("line %1 of the journal fails its check (changed, cut or not written by this "
                                  "engine)")
                       .arg(i + 2);
            return false;
        }
        chain = line.mid(tab + 1);
        if (i + 1 == recorded && chain != lastCheck) {
            *why = QStringLiteral("the journal's length record does not name its line %1").arg(i + 2);
            return false;
        }
        if (i >= recorded)
            continue;
        const QStringList f = QString::fromUtf8(payload).split(QLatin1Char('\t'));
        if (i == 0) {
            if (!payload.startsWith(QByteArray(kFormat) + '\t') || f.size() < 6 || f[2] != folderName) {
                *why = QStringLiteral("the journal's header does not name its own run folder %1").arg(folderName);
                return false;
            }
            static const QRegularExpression tokenForm(QStringLiteral("^(-|[0-9a-f]{32})$"));
            if (!tokenForm.match(f[4]).hasMatch()) {
                *why = QStringLiteral("the journal's header names no run token this engine writes");
                return false;
            }
            token = f[4] == QLatin1String("-") ? QByteArray() : f[4].toLatin1();
            if (runToken)
                *runToken = token;
            const QString root = QString::fromUtf8(QByteArray::fromPercentEncoding(f[3].toUtf8()));
            if (root != rootIdentity()) {
                *why = QStringLiteral("the journal belongs to the sandbox root %1, not to this one (%2): it was "
                                      "brought from elsewhere")
                           .arg(root, rootIdentity());
                return false;
            }
            *headed = true;
            continue;
        }
        if (*committed) {
            *why = QStringLiteral("line %1 of the journal follows its commit").arg(i + 2);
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
        const int fields = op.kind == JournalOp::Replaced ? 5
            : op.kind == JournalOp::Removed              ? 4
            : op.kind == JournalOp::Created              ? 3
                                                         : 2;
        bool marked = true;
        if (known && f.size() == fields) {
            op.host = absolute(f[1]);
            op.backup = needsBackup ? absolute(f[2]) : QString();
            if (op.kind == JournalOp::Created)
                marked = FileMark::parse(f[2].toUtf8(), &op.after) && op.after.isSet();
            else if (op.kind == JournalOp::Replaced)
                marked = FileMark::parse(f[3].toUtf8(), &op.before) && op.before.isSet()
                    && FileMark::parse(f[4].toUtf8(), &op.after);
            else if (op.kind == JournalOp::Removed)
                marked = FileMark::parse(f[3].toUtf8(), &op.before) && op.before.isSet();
        }
        const QString backupName = nameOf(op.backup);
        if (!known || f.size() != fields || !marked || op.host.isEmpty() || !namedByEngine(op.host)
            || (needsBackup && (op.backup != folder + QLatin1Char('/') + backupName || !isCopyName(backupName)))) {
            *why = QStringLiteral("line %1 of the journal names a change this engine never records").arg(i + 2);
            return false;
        }
        if (op.after.own)
            op.after.token = token;
        // What a run puts somewhere is its own; what it finds never is.
        if ((op.after.isSet() && !op.after.own) || op.before.own) {
            *why = QStringLiteral("line %1 of the journal names a change this engine never records").arg(i + 2);
            return false;
        }
        ops->append(op);
    }
    *headed = recorded > 0;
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
    // Every act of the run below the root starts at the folder it locked.
    sandboxfs::PinRoot(r, fd);
    return std::unique_ptr<RootLock>(new RootLock(fd, r));
}

RootLock::~RootLock()
{
    sandboxfs::UnpinRoot(path);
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

QString RollbackJournal::markPath()
{
    const QString r = sandbox::root();
    return r.isEmpty() ? QString() : r + QStringLiteral("/run-in-progress");
}

bool RollbackJournal::markInProgress(const QString &run, QString *why)
{
    // Written whole under another name, synced, then given its name: a run
    // refused on the way (a full disk) leaves no mark, and a mark is never
    // empty or cut short. The start of every run removed the one before.
    const QByteArray bytes = QByteArray(kRunMark) + '\t' + run.toUtf8() + '\t'
        + rootIdentity().toUtf8().toPercentEncoding() + '\n';
    if (sandbox::probe(markPath(), why) != 0) {
        if (why && why->isEmpty())
            *why = QStringLiteral("%1 is there already").arg(markPath());
        return false;
    }
    return sandbox::writeFile(markPath(), bytes, why) && sandbox::syncFolder(sandbox::root(), why);
}

void RollbackJournal::clearInProgress()
{
    QString why;
    if (!sandbox::remove(markPath(), &why))
        ui::log(QStringLiteral("The in-progress mark was left: %1").arg(why));
}

bool RollbackJournal::begin(const QString &folder, const QString &title, QByteArray *token, QString *why)
{
    close();
    chain.clear();
    pending.clear();
    held = dirty = false;
    changedFolders.clear();
    batchFolders.clear();
    lines = 0;
    end = kLengthLine;
    path = folder + QLatin1Char('/') + journalName();
    // Made new: a file planted at its name is never written into.
    fd = sandboxfs::OpenFile(sandbox::root(), path, O_RDWR | O_CREAT | O_EXCL, false, why);
    if (fd < 0)
        return false;
    // The run's token: new for every run; whether the file system keeps one
    // is seen on the journal, made in the folder where the run stages every
    // file it places or writes.
    *token = QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0')
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
    const int kept = sandboxfs::SetToken(fd, *token);
    if (kept < 0) {
        if (why)
            *why = QStringLiteral("%1 cannot carry the run's token: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        close();
        return false;
    }
    if (kept == 0)
        token->clear();
    const QString header = QString::fromLatin1(kFormat) + QLatin1Char('\t') + nameOf(folder) + QLatin1Char('\t')
        + QString::fromLatin1(rootIdentity().toUtf8().toPercentEncoding()) + QLatin1Char('\t')
        + (token->isEmpty() ? QStringLiteral("-") : QString::fromLatin1(*token)) + QLatin1Char('\t')
        + title.simplified();
    if (!writeLength(why) || !write(header.toUtf8(), why) || !sync(why)
        || !sandbox::syncFolder(folder, why)) { // the journal's name is on disk before the first change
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
    // The lines are written as the batch is synced (flush): until then they
    // count for nothing, as a line written but not yet synced does not.
    const QByteArray check = checkOf(chain, payload);
    pending += payload + '\t' + check + '\n';
    ++lines;
    chain = check;
    dirty = true;
    return true;
}

bool RollbackJournal::flush(QString *why)
{
    if (pending.isEmpty())
        return true;
    // A journal that gained another name (a hard link) is written no more.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_nlink != 1) {
        if (why)
            *why = QStringLiteral("%1 has another name (a hard link); nothing more is written into it").arg(path);
        return false;
    }
    // The lines past the recorded length: a kill or a power cut may leave
    // any part of them, and a torn last line is left out when the journal
    // is read.
    if (!sandboxfs::WriteAll(fd, pending.constData(), pending.size(), end)) {
        if (why)
            *why = QStringLiteral("the run's journal cannot be written: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    end += pending.size();
    pending.clear();
    return true;
}

bool RollbackJournal::writeLength(QString *why)
{
    const QByteArray length = lengthLine(lines, chain);
    if (!sandboxfs::WriteAll(fd, length.constData(), length.size(), 0)) {
        if (why)
            *why = QStringLiteral("the run's journal cannot be written: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool RollbackJournal::sync(QString *why)
{
    held = false;
    if (!dirty)
        return true;
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("the run's journal is not open");
        return false;
    }
    // What the records before made is on disk before these records are: a
    // record written after a change (and found so by the undo) never stands
    // without it. Then the lines, then the length that counts them: a power
    // cut in between leaves lines past the recorded length, whose changes
    // were never made.
    if (!flush(why) || !syncChangedFolders({}, why) || !sandboxfs::SyncDescriptor(fd, path, why)
        || !writeLength(why) || !sandboxfs::SyncDescriptor(fd, path, why))
        return false;
    dirty = false;
    changedFolders += batchFolders;
    batchFolders.clear();
    return true;
}

bool RollbackJournal::syncChangedFolders(const QSet<QString> &more, QString *why)
{
    if (!syncFolders(changedFolders + more, why))
        return false;
    changedFolders.clear();
    return true;
}

bool RollbackJournal::add(const JournalOp &op, QString *why)
{
    const QString root = sandbox::root() + QLatin1Char('/');
    const QString host = relative(op.host, root);
    const QString backup = op.backup.isEmpty() ? QString() : relative(op.backup, root);
    if (host.isEmpty() || (!op.backup.isEmpty() && backup.isEmpty())) {
        if (why)
            *why = QStringLiteral("%1 lies outside the sandbox root").arg(op.host);
        return false;
    }
    QByteArray line(1, letterOf(op.kind));
    line += '\t' + host.toUtf8();
    if (!backup.isEmpty())
        line += '\t' + backup.toUtf8();
    if (op.kind == JournalOp::Replaced || op.kind == JournalOp::Removed)
        line += '\t' + op.before.text();
    if (op.kind == JournalOp::Replaced || op.kind == JournalOp::Created)
        line += '\t' + op.after.text();
    // Written ahead: on disk before the change is made (with its batch).
    if (!write(line, why))
        return false;
    addFoldersTouched(op, &batchFolders);
    return held || sync(why);
}

bool RollbackJournal::commit(QString *why)
{
    return write("commit", why) && sync(why);
}

// ---- the undo --------------------------------------------------------------

namespace {

bool sameMark(const FileMark &a, const FileMark &b)
{
    return a.kind == b.kind && a.size == b.size
        && (a.kind == FileMark::Content ? a.digest == b.digest : a.inode == b.inode && a.born == b.born);
}

// What an undo, walking back, will have left at the paths it changed so far
// (a mark of kind None: nothing); paths it has not changed are as they stand.
using Expected = QHash<QString, FileMark>;

MarkCheck lookAt(const QString &path, const FileMark &mark, const Expected *expected, QString *why)
{
    const auto it = expected ? expected->constFind(path) : Expected::const_iterator();
    if (!expected || it == expected->constEnd())
        return checkMark(path, mark, why);
    if (!it->isSet())
        return MarkCheck::Absent;
    if (sameMark(*it, mark))
        return MarkCheck::Match;
    if (why)
        *why = QStringLiteral("%1 is not what the run found or left there (another file)").arg(path);
    return MarkCheck::Other;
}

// 1 something at `path`, 0 nothing, -1 refused, -2 a link (or what is no
// folder) at it or on its way.
int probeAt(const QString &path, const Expected *expected, QString *why)
{
    const auto it = expected ? expected->constFind(path) : Expected::const_iterator();
    if (!expected || it == expected->constEnd()) {
        const int there = sandbox::probe(path, why);
        return there < 0 && blockedBy(errno) ? -2 : there;
    }
    return it->isSet() ? 1 : 0;
}

// Why `op` cannot be undone as the run left it, with the paths as `expected`
// says once the later changes are undone (null: as they stand); empty when it
// can, and then *expected learns what its undo leaves. `restored`: what the
// journal's earlier records put back at op's path when they are undone; an
// undo cut short after this op's step (and theirs) leaves one of them there.
QString mismatchOf(const JournalOp &op, Expected *expected, const QList<FileMark> &restored = {})
{
    QString why;
    switch (op.kind) {
    case JournalOp::Created:
        switch (lookAt(op.host, op.after, expected, &why)) {
        case MarkCheck::Absent:
        case MarkCheck::Match:
        case MarkCheck::Blocked: // the run's file is not reached through a link: left where it went
            if (expected)
                expected->insert(op.host, FileMark());
            return QString();
        case MarkCheck::Other:
        case MarkCheck::Unproven:
            if (!expected || !expected->contains(op.host))
                for (const FileMark &earlier : restored)
                    if (checkMark(op.host, earlier, nullptr) == MarkCheck::Match)
                        return QString(); // this step was done, and the earlier one put its file back
            return why;
        case MarkCheck::Refused:
            return why;
        }
        break;
    case JournalOp::Replaced:
    case JournalOp::Removed:
        switch (lookAt(op.backup, op.before, expected, &why)) {
        case MarkCheck::Absent:
            return QString(); // the original was never moved (or is back): nothing to undo
        case MarkCheck::Other:
        case MarkCheck::Unproven:
            return QStringLiteral("the copy of %1: %2").arg(op.host, why);
        case MarkCheck::Blocked:
        case MarkCheck::Refused:
            return why;
        case MarkCheck::Match:
            break;
        }
        {
            const int there = probeAt(op.host, expected, &why);
            if (there == -2)
                return QString(); // nothing goes back through a link: the copy stays, kept aside
            if (there < 0)
                return why;
            QString unproven;
            const bool fits = there == 0
                || (op.kind == JournalOp::Replaced
                    && ((op.after.isSet() && lookAt(op.host, op.after, expected, &unproven) == MarkCheck::Match)
                        || lookAt(op.host, op.before, expected, nullptr) == MarkCheck::Match));
            if (!fits)
                return QStringLiteral("%1 stands where the run would put back what it moved aside, and is not "
                                      "proven to be what the run put there%2")
                    .arg(op.host, unproven.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(unproven));
            if (expected) {
                expected->insert(op.host, op.before);
                expected->insert(op.backup, FileMark());
            }
            return QString();
        }
    case JournalOp::Folder:
    case JournalOp::FolderRemoved:
        return QString();
    }
    return QString();
}

} // namespace

QString RollbackJournal::mismatch(const QList<JournalOp> &ops)
{
    // For each path, what the records before each one put back there.
    QHash<QString, QList<FileMark>> restoredAt;
    QList<QList<FileMark>> restored(ops.size());
    for (int i = 0; i < ops.size(); ++i) {
        restored[i] = restoredAt.value(ops[i].host);
        if (ops[i].kind == JournalOp::Replaced || ops[i].kind == JournalOp::Removed)
            restoredAt[ops[i].host].append(ops[i].before);
    }
    Expected expected;
    for (int i = int(ops.size()) - 1; i >= 0; --i) {
        const QString why = mismatchOf(ops[i], &expected, restored[i]);
        if (!why.isEmpty())
            return why;
    }
    return QString();
}

bool undoStep(const JournalOp &op, bool live, QString *why, bool *left, bool *kept)
{
    *left = false;
    *kept = false;
    switch (op.kind) {
    case JournalOp::Created:
        switch (checkMark(op.host, op.after, why, live)) {
        case MarkCheck::Absent:
            return true;
        case MarkCheck::Match:
            return sandbox::remove(op.host, why);
        case MarkCheck::Other:
        case MarkCheck::Unproven:
        case MarkCheck::Blocked:
            // Not (proven) what the run placed: someone's file, or a link
            // (at it or on its way), left where it stands.
            *left = true;
            return true;
        case MarkCheck::Refused:
            return false;
        }
        return false;
    case JournalOp::Replaced:
    case JournalOp::Removed: {
        switch (checkMark(op.backup, op.before, why)) {
        case MarkCheck::Match:
            break;
        case MarkCheck::Blocked:
            return false; // the run's own folder lies behind a link: nothing is read through it
        default:
            return true; // the original was never moved (or is back already)
        }
        const int there = sandbox::probe(op.host, why);
        if (there < 0 && blockedBy(errno)) {
            // Nothing is put back through a link: the original stays in the
            // run's folder, which is kept aside.
            if (why)
                *why = QStringLiteral("%1 is not put back: %2; the original is kept in the rollback folder")
                           .arg(op.host, *why);
            *kept = true;
            return true;
        }
        if (there < 0)
            return false;
        if (there > 0) {
            // Only what the run put there, or the original itself (a record
            // copied, not yet replaced), gives way to the original.
            const bool ours = op.kind == JournalOp::Replaced
                && ((op.after.isSet() && checkMark(op.host, op.after, nullptr, live) == MarkCheck::Match)
                    || checkMark(op.host, op.before, nullptr) == MarkCheck::Match);
            if (!ours) {
                if (why)
                    *why = QStringLiteral("%1 stands where the run would put back what it moved aside, and is not "
                                          "proven to be what the run put there; the original is kept in the "
                                          "rollback folder")
                               .arg(op.host);
                return false;
            }
            if (!sandbox::remove(op.host, why))
                return false;
        }
        // Whatever appeared at the place meanwhile is never replaced.
        return sandbox::rename(op.backup, op.host, why, false);
    }
    case JournalOp::Folder:
        return sandbox::removeFolder(op.host, why);
    case JournalOp::FolderRemoved:
        if (sandbox::makeFolders(op.host, nullptr, why))
            return true;
        // An empty folder that a link now stands in the way of is not made
        // again (nothing of it is lost).
        *left = blockedBy(errno);
        return *left;
    }
    return false;
}

QSet<QString> RollbackJournal::foldersTouched(const QList<JournalOp> &ops)
{
    QSet<QString> folders;
    for (const JournalOp &op : ops)
        addFoldersTouched(op, &folders);
    return folders;
}

bool RollbackJournal::syncFolders(const QSet<QString> &folders, QString *why, bool pastLinks)
{
    QStringList sorted = folders.values();
    sorted.sort();
    // After an undo, a folder a link now stands at (or on the way to) holds
    // nothing the undo put back: it is passed over.
    if (pastLinks)
        sorted.removeIf([](const QString &folder) { return sandbox::probe(folder, nullptr) < 0 && blockedBy(errno); });
    return sandboxfs::SyncMany(sandbox::root(), sorted, sandboxfs::Act::SyncFolder, why);
}

namespace {

// Tells what the engine left (and why) to the log and the handler.
void tell(const QString &text)
{
    Record r(1);
    r.setText(0, QStringLiteral("[1]"));
    r.setText(1, text);
    ui::send(INSTALLMESSAGE_INFO, r, nullptr);
}

// The names a run gives the files it makes in its folder besides the copies:
// a record about to take its place, a shortcut, and what sandboxfs::WriteFile
// writes under another name before it renames it (a copy's, a record's or a
// shortcut's).
bool ownFileName(const QByteArray &name)
{
    static const QRegularExpression own(QStringLiteral("^([0-9]+\\.record|shortcut[0-9]+)$"));
    static const QRegularExpression written(
        QStringLiteral("^\\.([0-9]+\\.rbf|[0-9]+\\.record|shortcut[0-9]+)\\.new[0-9]+-[0-9]+$"));
    const QString n = QFile::decodeName(name);
    return own.match(n).hasMatch() || written.match(n).hasMatch();
}

bool allDigits(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Whether `id` is what `mark` records (a copy's original, as the run found it).
bool identityIs(const sandboxfs::Identity &id, const FileMark &mark)
{
    return mark.kind == FileMark::Identity && id.inode == mark.inode && id.born == mark.born && id.size == mark.size;
}

} // namespace

bool RollbackJournal::cleanUp(const QString &folder, const QList<JournalOp> &ops, const QByteArray &token,
                              Ended ended, QString *why)
{
    const QString root = sandbox::root();
    QList<QByteArray> entries;
    QString reason;
    const int listed = sandboxfs::List(root, folder, &entries, &reason);
    if (listed <= 0) {
        if (listed < 0 && why)
            *why = reason;
        return listed == 0;
    }
    const QSet<QByteArray> there(entries.begin(), entries.end());
    const bool byJournal = ended == Ended::Committed || ended == Ended::Undone;
    // What the run made itself carries its token; where the file system
    // keeps none, its name tells it.
    const auto made = [&token](qsizetype, const sandboxfs::Identity &id) { return token.isEmpty() || id.token == token; };
    QStringList left;
    const auto failed = [&] {
        if (why)
            *why = reason;
        return false;
    };
    const auto remove = [&](const QString &in, const QList<QByteArray> &names,
                            const std::function<bool(qsizetype, const sandboxfs::Identity &)> &mine, bool withToken) {
        if (names.isEmpty())
            return true;
        QList<QByteArray> kept;
        if (!sandboxfs::RemoveFiles(root, in, names, mine, withToken, &kept, &reason))
            return false;
        for (const QByteArray &name : std::as_const(kept))
            left << in + QLatin1Char('/') + QFile::decodeName(name);
        return true;
    };
    // The copies the journal names: once the run committed, each that is
    // what its record says it holds (a record's bytes are read here, a
    // file's identity is looked at as it is removed); a copy still there
    // after an undo is an original that was not put back, and stays.
    QList<QByteArray> copies;
    QList<FileMark> marks;
    for (const JournalOp &op : ops) {
        if (op.backup.isEmpty() || !op.backup.startsWith(folder + QLatin1Char('/')))
            continue;
        const QByteArray name = QFile::encodeName(nameOf(op.backup));
        if (!there.contains(name))
            continue;
        copies << name;
        marks << op.before;
    }
    bool copiesLeft = false;
    if (ended == Ended::Committed) {
        QVector<bool> heldBytes(copies.size(), false);
        for (qsizetype i = 0; i < copies.size(); ++i)
            if (marks[i].kind == FileMark::Content)
                heldBytes[i] = checkMark(folder + QLatin1Char('/') + QFile::decodeName(copies[i]), marks[i], nullptr)
                    == MarkCheck::Match;
        const qsizetype before = left.size();
        if (!remove(folder, copies,
                    [&](qsizetype i, const sandboxfs::Identity &id) {
                        return marks[i].kind == FileMark::Content ? heldBytes[i] : identityIs(id, marks[i]);
                    },
                    false))
            return failed();
        copiesLeft = left.size() > before;
    } else {
        for (const QByteArray &name : std::as_const(copies))
            left << folder + QLatin1Char('/') + QFile::decodeName(name);
        copiesLeft = !copies.isEmpty();
    }
    {
        // The files the run made beside its copies, and in its stage.
        if (byJournal) {
            QList<QByteArray> own;
            for (const QByteArray &name : std::as_const(entries))
                if (ownFileName(name))
                    own << name;
            if (!remove(folder, own, made, true))
                return failed();
        }
        const QString stage = folder + QStringLiteral("/stage");
        QList<QByteArray> stageFolders;
        if (there.contains("stage") && sandboxfs::List(root, stage, &stageFolders, &reason) < 0)
            return failed();
        for (const QByteArray &k : std::as_const(stageFolders)) {
            const QString stageFolder = stage + QLatin1Char('/') + QFile::decodeName(k);
            QList<QByteArray> files;
            if (!allDigits(k) || sandboxfs::List(root, stageFolder, &files, &reason) < 0)
                continue; // not the run's: left, and told below
            QList<QByteArray> unpacked;
            for (const QByteArray &name : std::as_const(files))
                if (allDigits(name))
                    unpacked << name;
            if (byJournal && !remove(stageFolder, unpacked, made, true))
                return failed();
            sandbox::removeFolder(stageFolder, nullptr);
        }
        if (there.contains("stage"))
            sandbox::removeFolder(stage, nullptr);
        // The journal names the copies: it goes once none of them is left.
        if (ended != Ended::Unknown && there.contains(QFile::encodeName(journalName())) && !copiesLeft
            && !sandbox::remove(folder + QLatin1Char('/') + journalName(), &reason))
            return failed();
        if (sandbox::removeFolder(folder, &reason))
            return true;
        // What is left: anything the run did not make, and what it keeps.
        QList<QByteArray> now;
        sandboxfs::List(root, folder, &now, nullptr);
        QStringList names;
        for (const QByteArray &name : std::as_const(now))
            names << QFile::decodeName(name);
        names.sort();
        if (why)
            *why = QStringLiteral("%1 holds what is not removed (%2%3)")
                       .arg(folder, QStringList(names.mid(0, 5)).join(QStringLiteral(", ")),
                            names.size() > 5 ? QStringLiteral(", ...") : QString());
        return false;
    }
}

bool RollbackJournal::keepAside(const QString &path, QString *where, QString *why)
{
    const QString kept = rollbackRoot() + QLatin1Char('/') + keptName();
    if (!sandbox::makeFolders(kept, nullptr, why))
        return false;
    const QString name = nameOf(path);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString to = kept + QLatin1Char('/') + (attempt == 0 ? name : QStringLiteral("%1-%2").arg(name).arg(attempt));
        if (sandbox::probe(to, nullptr) != 0)
            continue;
        // Moved as it stands (a link as a link), taking no name that is there.
        if (!sandbox::rename(path, to, why, false, nullptr, nullptr, true))
            return false;
        if (where)
            *where = to;
        return sandbox::syncFolder(rollbackRoot(), why) && sandbox::syncFolder(kept, why);
    }
    if (why)
        *why = QStringLiteral("%1 has no free name left").arg(kept);
    return false;
}

namespace {

// Keeps aside what stands at `path` in the rollback folder and tells why.
void keepAndTell(const QString &path, const QString &because)
{
    QString where, reason;
    if (RollbackJournal::keepAside(path, &where, &reason))
        tell(QStringLiteral("%1 is kept aside as %2: %3").arg(path, where, because));
    else
        tell(QStringLiteral("%1 is left where it stands (%2): %3").arg(path, reason, because));
}

// A folder (or anything else) in the rollback folder that no mark names: not
// an interrupted run of this root. A run that committed, cut short as it
// cleaned up, is cleaned up by its journal; a run's folder holding nothing
// but its empty folders goes; anything else is kept aside and told. Never
// stops the start.
void leftOver(const QString &path)
{
    const QString root = sandbox::root();
    QList<QByteArray> entries;
    QString reason;
    if (sandboxfs::List(root, path, &entries, &reason) < 0) {
        keepAndTell(path, QStringLiteral("it is no run's rollback folder (%1)").arg(reason));
        return;
    }
    QByteArray bytes;
    bool exists = false;
    QList<JournalOp> ops;
    bool committed = false, headed = false;
    QByteArray token;
    const QString journal = path + QLatin1Char('/') + RollbackJournal::journalName();
    if (!sandbox::readFile(journal, &bytes, &exists, &reason)) {
        keepAndTell(path, QStringLiteral("its journal cannot be read (%1)").arg(reason));
        return;
    }
    RollbackJournal::Ended ended = RollbackJournal::Ended::Unknown;
    if (exists) {
        if (!RollbackJournal::parse(bytes, path, &ops, &committed, &headed, &reason, &token)) {
            keepAndTell(path, QStringLiteral("no run in progress on this root has it as its folder, and its journal "
                                             "cannot be trusted (%1)")
                                  .arg(reason));
            return;
        }
        if (!headed || !committed) {
            keepAndTell(path, QStringLiteral("it is the folder of a run that is not the one recorded as in progress "
                                             "on this root (it ended, or it was brought from elsewhere)"));
            return;
        }
        ended = RollbackJournal::Ended::Committed;
    }
    if (RollbackJournal::cleanUp(path, ops, token, ended, &reason)) {
        ui::log(QStringLiteral("The rollback folder %1 of a finished run is removed").arg(path));
        return;
    }
    keepAndTell(path, exists ? QStringLiteral("the clean-up of the finished run's folder left something (%1)").arg(reason)
                             : QStringLiteral("no run in progress on this root has it as its folder (%1)").arg(reason));
}

// Whether a run's folder holds nothing but its journal and an empty staging
// folder: a run stopped before its journal's first line was whole.
bool nothingBegun(const QString &folder)
{
    const QString root = sandbox::root();
    QList<QByteArray> entries;
    if (sandboxfs::List(root, folder, &entries, nullptr) < 0)
        return false;
    for (const QByteArray &name : std::as_const(entries)) {
        if (name == QFile::encodeName(RollbackJournal::journalName()))
            continue;
        QList<QByteArray> staged;
        if (name != "stage" || sandboxfs::List(root, folder + QStringLiteral("/stage"), &staged, nullptr) <= 0
            || !staged.isEmpty())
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
    const QString inProgress = runInProgress();
    const int present = sandbox::probe(base, &reason);
    if (present < 0) {
        // A link planted there leads to no run's journal of ours: nothing is
        // read or undone through it, and the run refuses it when it makes its
        // own rollback folder.
        ui::log(QStringLiteral("The rollback folder is not looked at: %1").arg(reason));
        return true;
    }
    QList<QByteArray> listed;
    if (present > 0 && sandboxfs::List(sandbox::root(), base, &listed, &reason) < 0) {
        ui::log(QStringLiteral("The rollback folder is not looked at: %1").arg(reason));
        return true;
    }
    QStringList runs;
    for (const QByteArray &name : std::as_const(listed))
        runs << QFile::decodeName(name);
    runs.sort();
    for (const QString &name : std::as_const(runs)) {
        // Files waiting for a restart, and what earlier starts kept aside: not runs.
        if (name == QLatin1String("Pending") || name == keptName())
            continue;
        const QString folder = base + QLatin1Char('/') + name;
        // Only the run the root records as in progress is undone.
        if (name != inProgress) {
            leftOver(folder);
            continue;
        }
        QList<QByteArray> entries;
        if (sandboxfs::List(sandbox::root(), folder, &entries, &reason) < 0) {
            keepAndTell(folder, QStringLiteral("it is no run's rollback folder (%1)").arg(reason));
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
        QByteArray token;
        if (exists && !parse(bytes, folder, &ops, &committed, &headed, &reason, &token))
            return refuse(reason);
        // A folder without a whole journal header is a run stopped before its
        // first change: only then does it hold nothing else.
        if (!headed && !nothingBegun(folder))
            return refuse(exists ? QStringLiteral("the journal has no whole header, yet the run left files")
                                 : QStringLiteral("the journal is missing, yet the run left files"));
        // Every copy of an original is named by a record; one that is not
        // would be taken for none of the run's.
        QSet<QString> named;
        for (const JournalOp &op : ops)
            if (!op.backup.isEmpty())
                named.insert(op.backup);
        QStringList unnamed;
        for (const QByteArray &entry : std::as_const(entries)) {
            const QString n = QFile::decodeName(entry);
            if (isCopyName(n) && !named.contains(folder + QLatin1Char('/') + n))
                unnamed << n;
        }
        unnamed.sort();
        if (!unnamed.isEmpty())
            return refuse(QStringLiteral("its folder holds %1 copies that no record names (%2)")
                              .arg(unnamed.size())
                              .arg(QStringList(unnamed.mid(0, 5)).join(QStringLiteral(", "))));
        Ended ended = !headed ? Ended::NotBegun : committed ? Ended::Committed : Ended::Undone;
        bool keptCopies = false;
        if (ended == Ended::Undone) {
            // Every path is still what the run found or left there.
            const QString mismatched = mismatch(ops);
            if (!mismatched.isEmpty())
                return refuse(mismatched);
            ui::log(QStringLiteral("Rolling back the interrupted run %1 (%2 changes)").arg(name).arg(ops.size()));
            QStringList refused;
            const bool whole = undo(ops, false, [&](const JournalOp &op, bool done, const QString &r, bool left,
                                                    bool kept) {
                if (!done)
                    refused << QStringLiteral("%1: %2").arg(op.host, r);
                else if (kept || (left && !r.isEmpty()))
                    tell(QStringLiteral("Rollback of %1: %2").arg(op.host, r));
                keptCopies = keptCopies || kept;
            });
            if (!whole) {
                if (why)
                    *why = QStringLiteral("the interrupted run %1 cannot be rolled back: %2")
                               .arg(name, refused.join(QStringLiteral("; ")));
                return false;
            }
            for (const QString &r : std::as_const(refused))
                ui::log(QStringLiteral("Rollback left a folder: %1").arg(r));
            // What was put back is on disk before the journal naming the
            // copies goes.
            if (!syncFolders(foldersTouched(ops) + QSet<QString>{folder}, &reason, true)) {
                if (why)
                    *why = QStringLiteral("the rollback of the interrupted run %1 cannot be saved: %2").arg(name, reason);
                return false;
            }
        }
        // A run that committed, was rolled back, or never began to change
        // anything leaves its own files here: they go; what it keeps (an
        // original a link stood in the way of) and what it did not make are
        // kept aside, told.
        if (!cleanUp(folder, ops, token, ended, &reason))
            keepAndTell(folder, keptCopies ? QStringLiteral("it holds originals that could not be put back (%1)").arg(reason)
                                           : reason);
    }
    // The run the mark names has no folder left: it ended, or never made one.
    // A mark that names no run of this root is not the engine's: kept aside.
    if (!inProgress.isEmpty())
        clearInProgress();
    else if (sandbox::probe(markPath(), nullptr) != 0)
        keepAndTell(markPath(), QStringLiteral("it names no run of this root"));
    // A mark a run was still writing when it stopped never took its name.
    static const QRegularExpression unfinishedMark(QStringLiteral("^\\.run-in-progress\\.new[0-9]+-[0-9]+$"));
    QList<QByteArray> top;
    sandboxfs::List(sandbox::root(), sandbox::root(), &top, nullptr);
    for (const QByteArray &name : std::as_const(top))
        if (unfinishedMark.match(QFile::decodeName(name)).hasMatch())
            sandbox::remove(sandbox::root() + QLatin1Char('/') + QFile::decodeName(name), nullptr);
    if (present > 0) {
        sandbox::removeFolder(base + QStringLiteral("/Pending"), nullptr);
        sandbox::removeFolder(base, nullptr);
    }
    return true;
}

} // namespace winmsi
