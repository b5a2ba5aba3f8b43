#include "updateinstaller.h"

#include "archiver.h"

#include "common/filecopy.h"
#include "common/ownfd.h"
#include "common/workownerlock.h"
#include "sandboxfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QVersionNumber>

#include <algorithm>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString ScriptName = QStringLiteral("db_script");
const QString BackupSuffix = QStringLiteral(".bak");
// Every file of the installer's own starts with this; leftovers of a cut
// attempt are recognised by it.
const QString OwnPrefix = QStringLiteral(".kestrum-");
const QString StagingPrefix = QStringLiteral(".kestrum-update-");
const QString AsidePrefix = QStringLiteral(".kestrum-aside-");
const QString CopyPrefix = QStringLiteral(".kestrum-copy-");
const QString JournalName = QStringLiteral(".kestrum-journal");
const QString LockName = QStringLiteral(".kestrum-lock");
// A journal names a few dozen files: one larger is not one.
constexpr qint64 kMaxJournalBytes = 1024 * 1024;
// The program folder as an update will leave it, where the new program is
// started before anything is replaced.
const QString TrialName = QStringLiteral(".kestrum-trial");
// The database script of each version an update brought, kept beside the
// program for every data folder whose database has not run it yet: the
// prefix, then the version.
const QString KeptScriptPrefix = QStringLiteral(".kestrum-script-");
// The copy of the database the new program's first start keeps beside it,
// until the start has reached its sign-in window; the file a copy is put
// back through; and the database's rollback journal's suffix (SQLite's).
const QString DatabaseCopyPrefix = QStringLiteral(".kestrum-before-update-");
const QString RestorePrefix = QStringLiteral(".kestrum-restore-");
// The files beside a database that hold part of it: its rollback journal
// (a program cut in a transaction) and its write-ahead log (a program's
// committed transactions not yet in the file). A database copied or put
// back goes with those it has, and none of another moment; the log's
// index (-shm) is SQLite's to rebuild, never copied, and goes with its log.
const QStringList LogSuffixes{QStringLiteral("-journal"), QStringLiteral("-wal")};
const QString IndexSuffix = QStringLiteral("-shm");
// The name an update gives its kept script: a version ("5.25").
bool IsVersionName(const QString& name)
{
    static const QRegularExpression version(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return version.match(name).hasMatch();
}

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// lstat: a dangling symbolic link still occupies the name.
bool Occupied(const QString& path, struct stat* info = nullptr)
{
    struct stat st;
    const bool present = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    if (present && info)
        *info = st;
    return present;
}

// rename(2) replaces an existing destination in one step, which QFile::rename refuses to do.
bool RenameOver(const QString& from, const QString& to, QString* error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = QStringLiteral("cannot move %1 to %2: %3").arg(from, to, ErrnoText());
    return false;
}

// Removes one of the installer's own names below `root` (the program
// folder) as every removal of the program is made: walked to from the root
// by descriptors, never through a link, a link at the name removed as a link.
bool RemoveName(const QString& root, const QString& path, QString* error)
{
    QString why;
    if (sandboxfs::RemoveFileOrLink(root, path, &why))
        return true;
    *error = QStringLiteral("cannot remove %1: %2").arg(path, why);
    return false;
}

void SyncFolder(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString SiblingPath(const QString& path, const QString& prefix)
{
    const QFileInfo info(path);
    return info.path() + QLatin1Char('/') + prefix + info.fileName();
}

// The folder `name` in the open folder `dir` (AT_FDCWD: a path, whose last
// name only is looked at), opened without following a link.
int OpenFolderAt(int dir, const QByteArray& name)
{
    return ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives the file `from` in the folder `fromDir` the new name `to` in
// `toDir`, `from` keeping its own: a hard link, or where the file system has
// none a copy (synced). A symbolic link is kept as a link, never followed.
// False with errno.
bool SecondName(int fromDir, const QByteArray& from, int toDir, const QByteArray& to)
{
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0)
        return true;
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS)
        return false;
    struct stat st;
    if (::fstatat(fromDir, from.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        char linkTarget[4096];
        const ssize_t n = ::readlinkat(fromDir, from.constData(), linkTarget, sizeof(linkTarget) - 1);
        if (n <= 0)
            return false;
        linkTarget[n] = '\0';
        return ::symlinkat(linkTarget, toDir, to.constData()) == 0;
    }
    return FileCopy::Copy(fromDir, from, toDir, to, st.st_mode & 0777);
}

// Makes `backup` a second name of the file at `path` while `path` keeps its
// own (SecondName), a copy put in place by one rename.
bool KeepBackup(const QString& root, const QString& path, const QString& backup, QString* error)
{
    const QByteArray from = QFile::encodeName(path);
    if (::link(from.constData(), QFile::encodeName(backup).constData()) == 0)
        return true;
    if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) {
        *error = QStringLiteral("cannot keep %1 as %2: %3").arg(path, backup, ErrnoText());
        return false;
    }
    const QString copy = SiblingPath(path, CopyPrefix);
    QString ignored;
    RemoveName(root, copy, &ignored);
    const bool copied = SecondName(AT_FDCWD, from, AT_FDCWD, QFile::encodeName(copy));
    if (!copied || !RenameOver(copy, backup, error)) {
        if (!copied)
            *error = QStringLiteral("cannot copy %1 to %2: %3").arg(path, copy, ErrnoText());
        RemoveName(root, copy, &ignored);
        return false;
    }
    return true;
}

// Whether `database` and `dataLock` are where a data folder keeps them: a
// file in the folder "db" of the folder whose lock is named (absolute, clean,
// bare names). Nothing else is ever copied or put back.
bool DatabasePlace(const QString& database, const QString& dataLock)
{
    const QFileInfo file(database);
    const QFileInfo lockFile(dataLock);
    return file.isAbsolute() && lockFile.isAbsolute() && Archiver::IsBareName(file.fileName())
           && Archiver::IsBareName(lockFile.fileName()) && QDir::cleanPath(database) == database
           && QDir::cleanPath(dataLock) == dataLock && file.path() == lockFile.path() + QStringLiteral("/db");
}

// SHA-256 by OpenSSL (its own code for the processor's instructions): a
// program file is proven while the window's thread waits, several times an
// update.
class Sha256
{
public:
    Sha256() : context(EVP_MD_CTX_new())
    {
        ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() { EVP_MD_CTX_free(context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Add(const char* data, size_t size) { ok = ok && EVP_DigestUpdate(context, data, size) == 1; }
    // Empty when it could not be made.
    QByteArray Result()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok || EVP_DigestFinal_ex(context, digest, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char*>(digest), int(length));
    }

private:
    EVP_MD_CTX* context;
    bool ok = false;
};

QByteArray Digest(const QByteArray& bytes)
{
    Sha256 hash;
    hash.Add(bytes.constData(), size_t(bytes.size()));
    return hash.Result();
}

// The file `name` in the open folder `dir` (at `path`, for the reason),
// opened without following a link and read whole through that descriptor:
// the descriptor, open, when it is a regular file holding exactly the bytes
// whose SHA-256 is `digest`; otherwise -1 with why.
int OpenProven(int dir, const QByteArray& name, const QByteArray& digest, const QString& path, QString* why)
{
    OwnFd file(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0) {
        *why = QStringLiteral("%1 cannot be opened: %2").arg(path, ErrnoText());
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("%1 is not a regular file").arg(path);
        return -1;
    }
    Sha256 hash;
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(file.get(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *why = QStringLiteral("%1 cannot be read: %2").arg(path, ErrnoText());
            return -1;
        }
        if (got == 0)
            break;
        hash.Add(buffer, size_t(got));
        at += got;
    }
    const QByteArray found = hash.Result();
    if (found.isEmpty() || found != digest) {
        *why = QStringLiteral("%1 does not hold the bytes of the signed archive").arg(path);
        return -1;
    }
    return file.release();
}

// Writes all of `data` to `fd` and syncs it; false with errno set by the
// call that failed.
bool WriteWhole(int fd, const QByteArray& data)
{
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return ::fsync(fd) == 0;
}

} // namespace

QString UpdateInstaller::SystemErrorText(int code)
{
    switch (code) {
    case EIO: return QStringLiteral("ошибка ввода-вывода диска");
    case ENOENT: return QStringLiteral("файл или папка не найдены");
    case EBUSY:
    case ETXTBSY: return QStringLiteral("файл занят другой программой");
    case EISDIR: return QStringLiteral("на месте файла папка");
    case ENOTDIR: return QStringLiteral("на месте папки файл");
    case ENAMETOOLONG: return QStringLiteral("слишком длинное имя файла");
    case EMFILE:
    case ENFILE: return QStringLiteral("открыто слишком много файлов");
    case EFBIG: return QStringLiteral("файл слишком велик");
    case EXDEV: return QStringLiteral("файл на другом диске");
    default: break;
    }
    return QStringLiteral("системная ошибка %1").arg(code);
}

namespace {

// The operator's words for what failed with errno.
QString WriteFailure(const QString& path)
{
    const int code = errno;
    if (code == ENOSPC || code == EDQUOT)
        return QStringLiteral("недостаточно места на диске для файла %1").arg(path);
    if (code == EACCES || code == EPERM || code == EROFS)
        return QStringLiteral("нет права записи в папку %1").arg(QFileInfo(path).path());
    return QStringLiteral("не удалось записать файл %1 (%2)").arg(path, UpdateInstaller::SystemErrorText(code));
}

// Puts `bytes` at `path` whole or not at all: written and synced beside it,
// then renamed over it. On failure `operatorText` says why in the operator's
// words (a full disk as a full disk), `logText` in the log's.
bool SaveWhole(const QString& root, const QString& path, const QByteArray& bytes, mode_t mode, QString* operatorText,
               QString* logText)
{
    const QString temporary = SiblingPath(path, CopyPrefix);
    const QByteArray name = QFile::encodeName(temporary);
    QString ignored;
    RemoveName(root, temporary, &ignored);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    const auto failed = [&](const QString& what) {
        const int code = errno;
        *logText = QStringLiteral("%1: %2").arg(what, ErrnoText());
        errno = code;
        *operatorText = WriteFailure(path);
        return false;
    };
    bool ok = fd >= 0 && WriteWhole(fd, bytes);
    if (!ok)
        failed(QStringLiteral("cannot write %1").arg(path));
    if (fd >= 0 && ::close(fd) != 0 && ok)
        ok = failed(QStringLiteral("cannot write %1").arg(path));
    if (ok && ::rename(name.constData(), QFile::encodeName(path).constData()) != 0)
        ok = failed(QStringLiteral("cannot move %1 to %2").arg(temporary, path));
    if (!ok)
        RemoveName(root, temporary, &ignored);
    return ok;
}

} // namespace

UpdateInstaller::UpdateInstaller(const QString& dir, QObject* parent)
    : QObject(parent)
    , programDir(QDir::cleanPath(QDir(dir).absolutePath()))
    , trust(programDir + QStringLiteral("/update_public.pem"))
{
}

void UpdateInstaller::SetTrust(const UpdateTrust& newTrust)
{
    trust = newTrust;
}

const UpdateTrust& UpdateInstaller::Trust() const
{
    return trust;
}

void UpdateInstaller::SetSignedArchive(const QByteArray& archive, const QByteArray& signature)
{
    signedArchive = archive;
    archiveSignature = signature;
}

void UpdateInstaller::SetProgramTrial(const QString& fileName, ProgramTrial trial)
{
    programFileName = fileName;
    programTrial = std::move(trial);
}

bool UpdateInstaller::ProgramFailed() const
{
    return programFailed;
}

bool UpdateInstaller::ProgramCheckStopped() const
{
    return programCheckStopped;
}

bool UpdateInstaller::ProgramCheckCut() const
{
    return programCheckCut;
}

UpdateInstaller::~UpdateInstaller()
{
    if (prepared && !cut)
        Discard();
    // Cut as a kill cuts it: the lock file stays, naming this process, and
    // its native lock is let go.
    if (cut && lock)
        lock->Abandon();
}

namespace {

// Whose the update of `programDir` is, in the operator's words, when it is
// not this program's to take or settle.
QString OwnerText(const QString& programDir, const WorkOwner& owner, bool elsewhere)
{
    if (elsewhere)
        return QStringLiteral("обновление программы в папке %1 начато на рабочем месте %2 и не завершено: запустите "
                              "программу на том рабочем месте, она завершит или отменит обновление")
            .arg(programDir, owner.WorkstationText());
    if (owner.IsKnown())
        return QStringLiteral("обновление программы в папке %1 выполняет другой экземпляр программы на этом рабочем "
                              "месте (процесс %2)")
            .arg(programDir)
            .arg(owner.process);
    return QStringLiteral("обновление программы в папке %1 выполняет другой экземпляр программы на этом рабочем месте")
        .arg(programDir);
}

} // namespace

QString UpdateInstaller::LockPath() const
{
    return programDir + QLatin1Char('/') + LockName;
}

bool UpdateInstaller::Lock()
{
    if (lock && lock->IsHeld())
        return true;
    auto file = std::make_unique<WorkOwnerLock>(LockPath());
    // A lock whose program has ended on this workstation is taken over at
    // once; one of a program that lives, or of another workstation, never.
    const WorkOwnerLock::Result taken = file->Take();
    switch (taken) {
    case WorkOwnerLock::Result::Taken:
        lock = std::move(file);
        return true;
    case WorkOwnerLock::Result::HeldHere:
    case WorkOwnerLock::Result::HeldElsewhere: {
        const bool elsewhere = taken == WorkOwnerLock::Result::HeldElsewhere;
        lastError = OwnerText(programDir, file->Holder(), elsewhere);
        Log(1, QStringLiteral("The update lock %1 is held by %2 (%3)")
                   .arg(LockPath(), file->Holder().IsKnown() ? file->Holder().Stored() : QStringLiteral("a process"),
                        elsewhere ? QStringLiteral("another workstation") : QStringLiteral("this workstation")));
        break;
    }
    case WorkOwnerLock::Result::Damaged:
        lastError = QStringLiteral("файл блокировки обновления %1 поврежден (%2): убедитесь, что программа из папки %3 "
                                   "не запущена ни на одном рабочем месте, и удалите этот файл")
                        .arg(LockPath(), file->Problem(), programDir);
        Log(2, QStringLiteral("The update lock %1 is damaged: it is left as it is").arg(LockPath()));
        break;
    case WorkOwnerLock::Result::ReadOnly:
        lastError = file->Problem();
        Log(2, QStringLiteral("The update lock %1 cannot be written").arg(LockPath()));
        break;
    case WorkOwnerLock::Result::Failed:
        lastError = QStringLiteral("не удалось занять файл блокировки обновления: %1").arg(file->Problem());
        Log(2, QStringLiteral("The update lock %1 cannot be taken").arg(LockPath()));
        break;
    }
    return false;
}

void UpdateInstaller::Unlock()
{
    lock.reset();
}

bool UpdateInstaller::LockLost()
{
    const QString lost = lock ? lock->LostReason() : QStringLiteral("файл блокировки обновления %1 не занят").arg(LockPath());
    if (lost.isEmpty())
        return false;
    lastError = QStringLiteral("%1: обновление остановлено, его могла начать другая программа").arg(lost);
    Log(2, QStringLiteral("Update stopped: its lock %1 was removed or replaced").arg(LockPath()));
    return true;
}

bool UpdateInstaller::JournalIsOurs()
{
    // The journal's owner; an earlier program's journal names none, and its
    // lock file named it. Neither: the earlier program's journal was kept
    // only under its lock file, which is gone: its program ended.
    const WorkOwner owner = journalNamesOwner ? WorkOwner::FromStored(journalOwner) : lock->Previous();
    if (!journalNamesOwner && !owner.IsKnown())
        return true;
    switch (WorkOwner::Of(owner)) {
    case WorkOwner::State::ThisProcess:
    case WorkOwner::State::Ended:
        return true;
    case WorkOwner::State::Lives:
    case WorkOwner::State::Elsewhere:
    case WorkOwner::State::CannotTell:
    case WorkOwner::State::Unknown:
        break;
    }
    // Another machine's, or one that cannot be shown to be this machine's.
    const bool elsewhere = WorkOwner::Of(owner) == WorkOwner::State::Elsewhere
                           || WorkOwner::Of(owner) == WorkOwner::State::CannotTell;
    lastError = OwnerText(programDir, owner, elsewhere);
    Log(1, QStringLiteral("The update of %1 in its journal is %2's, which %3; it is left to it")
               .arg(programDir, owner.Stored(),
                    elsewhere ? QStringLiteral("is another workstation") : QStringLiteral("still runs")));
    return false;
}

void UpdateInstaller::SetScriptRunner(ScriptRunner runner)
{
    if (!runner) {
        scriptRunner = nullptr;
        return;
    }
    scriptRunner = [runner](const QString&, const QString& script) {
        return runner(script) ? ScriptResult::Ran : ScriptResult::Failed;
    };
}

void UpdateInstaller::SetScriptRunner(RecordedScriptRunner runner)
{
    scriptRunner = std::move(runner);
}

void UpdateInstaller::SetUpdateName(const QString& name)
{
    updateName = name;
}

QString UpdateInstaller::UpdateId(const QString& name, const QString& script)
{
    const QByteArray digest = QCryptographicHash::hash(script.toUtf8(), QCryptographicHash::Sha256).toHex();
    return name.isEmpty() ? QString::fromLatin1(digest) : name + QLatin1Char(' ') + QString::fromLatin1(digest);
}

QString UpdateInstaller::ScriptPath() const
{
    return programDir + QLatin1Char('/') + KeptScriptPrefix + updateName;
}

UpdateInstaller::KeptScript UpdateInstaller::ReadKeptScript(const QString& path) const
{
    KeptScript kept;
    kept.path = path;
    const QString name = QFileInfo(path).fileName();
    kept.version = name.startsWith(KeptScriptPrefix) ? name.mid(KeptScriptPrefix.size()) : QString();
    if (!IsVersionName(kept.version)) {
        kept.problem = QStringLiteral("%1 is not named for an update's version").arg(path);
        return kept;
    }
    const UpdateTrust::Verdict verdict = trust.OpenKept(path, kept.version);
    if (!verdict.IsTrusted()) {
        kept.problem = verdict.reason;
        return kept;
    }
    bool found = false;
    for (const ArchiveEntry& entry : verdict.entries) {
        if (KindOf(entry.name) == Kind::DatabaseScript) {
            kept.script = ScriptText(entry.data);
            found = true;
        }
    }
    if (!found) {
        kept.problem = QStringLiteral("%1: the signed update %2 carries no database script").arg(path, kept.version);
        return kept;
    }
    kept.update = UpdateId(kept.version, kept.script);
    return kept;
}

QList<UpdateInstaller::KeptScript> UpdateInstaller::KeptScripts(const QString& programDir, const QString& upToVersion)
{
    qsizetype end = -1;
    const QVersionNumber limit = QVersionNumber::fromString(upToVersion, &end);
    QList<QPair<QVersionNumber, KeptScript>> found;
    const QDir dir(programDir);
    const QStringList names =
        dir.entryList({KeptScriptPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        KeptScript kept;
        kept.version = name.mid(KeptScriptPrefix.size());
        kept.path = dir.filePath(name);
        // A name no update gives (not a version) was put there by someone
        // else: it is listed with its problem, first, and stops the start.
        if (!IsVersionName(kept.version) || limit.isNull()) {
            kept.problem = QStringLiteral("%1 is not named for an update's version").arg(kept.path);
            found.append({QVersionNumber(), kept});
            continue;
        }
        // Only the versions up to the one running: a later version's script
        // belongs to a program that is not this one.
        const QVersionNumber number = QVersionNumber::fromString(kept.version);
        if (number > limit)
            continue;
        found.append({number, kept});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<KeptScript> scripts;
    for (const auto& item : found)
        scripts.append(item.second);
    return scripts;
}

bool UpdateInstaller::UpdateInFlight() const
{
    return Occupied(JournalPath());
}

bool UpdateInstaller::UpdateOfAnotherProgram()
{
    lastError.clear();
    if (!Occupied(JournalPath()))
        return false;
    if (!Lock())
        return true;
    Phase phase = Phase::Swap;
    // A journal that cannot be read is the recovery's to tell.
    const bool another = ReadJournal(&phase) && !JournalIsOurs();
    jobs.clear();
    Unlock();
    return another;
}

void UpdateInstaller::SetFaultInjector(FaultInjector injector)
{
    faultInjector = std::move(injector);
}

void UpdateInstaller::SetCrashPoint(CrashPoint point)
{
    crashPoint = std::move(point);
}

void UpdateInstaller::SetRunningProgramCheck(ProgramCheck check)
{
    programCheck = std::move(check);
}

bool UpdateInstaller::ProgramChanged() const
{
    return programChanged;
}

QString UpdateInstaller::LastError() const
{
    return lastError;
}

bool UpdateInstaller::WasCut() const
{
    return cut;
}

bool UpdateInstaller::Cut(const QString& step)
{
    if (!cut && crashPoint && crashPoint(step))
        cut = true;
    return cut;
}

UpdateInstaller::Kind UpdateInstaller::KindOf(const QString& name)
{
    if (name == ScriptName)
        return Kind::DatabaseScript;
    if (name.startsWith(QLatin1String("driver")))
        return Kind::Driver;
    if (name.startsWith(QLatin1String("Tav")) || name.startsWith(QLatin1String("libTav")))
        return Kind::Core;
    if (name.startsWith(QLatin1String("KestrumGUI")))
        return Kind::Application;
    return Kind::OtherFile;
}

QString UpdateInstaller::DriversDir() const
{
    return programDir + QStringLiteral("/drivers");
}

QString UpdateInstaller::JournalPath() const
{
    return programDir + QLatin1Char('/') + JournalName;
}

bool UpdateInstaller::IsInstallerFile(const QString& name)
{
    return name.startsWith(OwnPrefix);
}

QString UpdateInstaller::TargetPath(const QString& name) const
{
    if (!Archiver::IsBareName(name))
        return {};
    switch (KindOf(name)) {
    case Kind::DatabaseScript:
        return {};
    case Kind::Driver:
        return DriversDir() + QLatin1Char('/') + name;
    default:
        return programDir + QLatin1Char('/') + name;
    }
}

void UpdateInstaller::Log(int level, const QString& text)
{
    Q_EMIT LoggingNeeded(LogEntryContainer(level, text));
}

QString UpdateInstaller::SuccessText(Kind kind, const QString& name) const
{
    switch (kind) {
    case Kind::DatabaseScript: return QStringLiteral("Database updated successfuly");
    case Kind::Driver: return QStringLiteral("Driver %1 updated/added successfuly").arg(name);
    case Kind::Core: return QStringLiteral("Core updated successfuly");
    case Kind::Application: return QStringLiteral("Application executable updated successfuly");
    case Kind::OtherFile: break;
    }
    return QStringLiteral("File %1 added/updated successfuly").arg(name);
}

QString UpdateInstaller::FailureText(Kind kind, const QString& name) const
{
    switch (kind) {
    case Kind::DatabaseScript: return QStringLiteral("Error while updating database");
    case Kind::Driver:
        return QStringLiteral("Error while updating/adding driver %1. Will try to replace file after restart").arg(name);
    case Kind::Core: return QStringLiteral("Error while updating core");
    case Kind::Application: return QStringLiteral("Error while updating application executable");
    case Kind::OtherFile: break;
    }
    return QStringLiteral("Error while adding/updating file %1").arg(name);
}

void UpdateInstaller::Fail(const QString& operatorText, int failedIndex)
{
    if (lastError.isEmpty())
        lastError = operatorText;
    if (failedIndex >= 0 && failedIndex < pendingEntries.size()) {
        const QString& name = pendingEntries.at(failedIndex).name;
        Log(2, FailureText(KindOf(name), name));
    }
}

QString UpdateInstaller::ScriptText(const QByteArray& entry)
{
    const qsizetype zero = entry.indexOf('\0');
    return QString::fromUtf8(entry.constData(), zero < 0 ? entry.size() : zero);
}

bool UpdateInstaller::Apply(const QList<ArchiveEntry>& entries)
{
    return Prepare(entries) && Commit();
}

bool UpdateInstaller::Prepare(const QList<ArchiveEntry>& entries)
{
    const bool ok = PrepareLocked(entries);
    if (!ok && !cut)
        Unlock();
    return ok;
}

bool UpdateInstaller::PrepareLocked(const QList<ArchiveEntry>& entries)
{
    lastError.clear();
    jobs.clear();
    pendingEntries.clear();
    scriptIndex = -1;
    createdDrivers = false;
    prepared = false;
    programChanged = false;
    programFailed = false;
    programCheckStopped = false;
    programCheckCut = false;
    if (entries.isEmpty()) {
        lastError = QStringLiteral("архив обновления пуст");
        Log(2, QStringLiteral("Update archive holds no entries"));
        return false;
    }
    if (!Lock()) {
        Log(2, QStringLiteral("Update refused: the update lock of %1 is not this program's to take").arg(programDir));
        return false;
    }
    // A program on disk that is no longer the one running (its update
    // handed to the new program's start, or done) is another version's.
    if (programCheck) {
        const QString problem = programCheck();
        if (!problem.isEmpty()) {
            Unlock();
            programChanged = true;
            lastError = QStringLiteral("программа в папке %1 уже другой версии, чем запущенная").arg(programDir);
            Log(2, QStringLiteral("Update refused: the program on disk is not the version running (%1); "
                                  "another workstation has updated the folder")
                       .arg(problem));
            return false;
        }
    }

    if (Occupied(JournalPath())) {
        // Whose it is: another program's is its own to settle; this
        // workstation's settles it at its next start.
        Phase phase = Phase::Swap;
        const bool another = ReadJournal(&phase) && !JournalIsOurs();
        jobs.clear();
        Unlock();
        if (another)
            return false;
        lastError = QStringLiteral("предыдущее обновление не завершено, перезапустите программу");
        Log(2, QStringLiteral("Update refused: an earlier update left its journal %1").arg(JournalPath()));
        return false;
    }
    // 1. Plan: every name is checked before anything is touched.
    QSet<QString> seen;
    bool needDrivers = false;
    const auto refuse = [this](const QString& text) {
        lastError = QStringLiteral("архив обновления содержит недопустимые файлы");
        Log(2, text);
        jobs.clear();
        return false;
    };
    for (int i = 0; i < entries.size(); ++i) {
        const QString& name = entries.at(i).name;
        if (!Archiver::IsBareName(name))
            return refuse(QStringLiteral("Update refused: entry name \"%1\" is not a bare file name").arg(name));
        if (IsInstallerFile(name))
            return refuse(QStringLiteral("Update refused: entry name \"%1\" is reserved for the installer").arg(name));
        if (seen.contains(name))
            return refuse(QStringLiteral("Update refused: entry %1 appears twice").arg(name));
        seen.insert(name);
        const Kind kind = KindOf(name);
        if (kind == Kind::DatabaseScript) {
            scriptIndex = i;
            continue;
        }
        FileJob job;
        job.index = i;
        job.kind = kind;
        job.name = name;
        job.digest = Digest(entries.at(i).data);
        job.folder = kind == Kind::Driver ? DriversDir() : programDir;
        job.target = job.folder + QLatin1Char('/') + name;
        job.staging = job.folder + QLatin1Char('/') + StagingPrefix + name;
        job.aside = job.folder + QLatin1Char('/') + AsidePrefix + name;
        struct stat st;
        if (Occupied(job.target, &st) && S_ISDIR(st.st_mode))
            return refuse(QStringLiteral("Update refused: %1 is a folder").arg(job.target));
        needDrivers = needDrivers || kind == Kind::Driver;
        jobs.append(job);
    }
    pendingEntries = entries;
    // The script is kept as the signed archive it came in, for the version
    // its name gives: nothing else proves it when it runs.
    if (scriptIndex >= 0 && (!IsVersionName(updateName) || signedArchive.isEmpty() || archiveSignature.isEmpty()))
        return refuse(QStringLiteral("Update refused: its database script comes without the signed archive "
                                     "of a version to keep it in"));

    if (needDrivers && !QFileInfo(DriversDir()).isDir()) {
        if (!QDir().mkdir(DriversDir())) {
            for (const FileJob& job : jobs) {
                if (job.kind == Kind::Driver) {
                    Fail(QStringLiteral("не удалось создать папку драйверов %1").arg(DriversDir()), job.index);
                    break;
                }
            }
            Log(2, QStringLiteral("Update was not applied: cannot create the drivers folder %1").arg(DriversDir()));
            jobs.clear();
            return false;
        }
        createdDrivers = true;
    }
    // A folder that resolves elsewhere (a link) must still be the folder we mean.
    for (const FileJob& job : jobs) {
        const QString canonicalFolder = QFileInfo(job.folder).canonicalFilePath();
        if (canonicalFolder.isEmpty()
            || QFileInfo(canonicalFolder + QLatin1Char('/') + job.name).absolutePath() != canonicalFolder) {
            if (createdDrivers)
                DropMadeDriversFolder();
            return refuse(QStringLiteral("Update refused: %1 does not stay in its folder").arg(job.target));
        }
    }

    // 2. Stage every file in full.
    prepared = true;
    for (FileJob& job : jobs) {
        if (Cut(QStringLiteral("stage:") + job.name))
            return false;
        if (!Stage(job, entries.at(job.index).data)) {
            Fail(lastError, job.index);
            Discard();
            Log(2, QStringLiteral("Update was not applied; the previous files were restored"));
            return false;
        }
    }
    // 3. The new program starts on this machine, with its plug-ins.
    if (programTrial) {
        if (Cut(QStringLiteral("trial")))
            return false;
        const bool started = TryProgram();
        // A lock lost meanwhile (its file removed, another program started)
        // may have cost the trial its files: not the new program's fault.
        const bool lost = LockLost();
        if (lost)
            programFailed = programCheckStopped = programCheckCut = false;
        if (!started || lost) {
            Discard();
            return false;
        }
    }
    return true;
}

QString UpdateInstaller::TrialDir() const
{
    return programDir + QLatin1Char('/') + TrialName;
}

QStringList UpdateInstaller::TrialPlugins() const
{
    QStringList plugins;
    for (const FileJob& job : jobs) {
        if (job.kind == Kind::Driver)
            plugins << QStringLiteral("drivers/") + job.name;
    }
    return plugins;
}

void UpdateInstaller::RemoveTrialDir()
{
    // By its descriptors, never through a link: a link in its place is
    // removed as a link, and nothing it leads to is touched.
    QString why;
    if (!sandboxfs::RemoveFolderOrLink(programDir, TrialDir(), &why))
        Log(1, QStringLiteral("Cannot remove the trial folder %1: %2").arg(TrialDir(), why));
}

void UpdateInstaller::DropMadeDriversFolder()
{
    // Only when the update left it empty, and never through a link.
    QString why;
    sandboxfs::RemoveFolder(programDir, DriversDir(), &why);
}

bool UpdateInstaller::ProveInPlace(const QString& base, int* program)
{
    *program = -1;
    const OwnFd folder(OpenFolderAt(AT_FDCWD, QFile::encodeName(base)));
    const OwnFd drivers(folder.valid() ? OpenFolderAt(folder.get(), QByteArrayLiteral("drivers")) : -1);
    QString why = folder.valid() ? QString() : QStringLiteral("%1 cannot be opened: %2").arg(base, ErrnoText());
    OwnFd proven;
    for (const FileJob& job : std::as_const(jobs)) {
        if (!why.isEmpty())
            break;
        const bool driver = job.kind == Kind::Driver;
        const QString path = base + (driver ? QStringLiteral("/drivers/") : QStringLiteral("/")) + job.name;
        OwnFd file(OpenProven(driver ? drivers.get() : folder.get(), QFile::encodeName(job.name), job.digest, path, &why));
        if (file.valid() && job.kind == Kind::Application && job.name == programFileName)
            proven = std::move(file);
    }
    if (!why.isEmpty()) {
        lastError = QStringLiteral("файлы новой версии программы изменены после записи и не совпадают с подписанным "
                                   "архивом обновления; ничего из них не запущено");
        Log(2, QStringLiteral("Update stopped: %1; nothing of it is started").arg(why));
        return false;
    }
    *program = proven.release();
    return true;
}

bool UpdateInstaller::TryProgram()
{
    RemoveTrialDir();
    const QString trial = TrialDir();
    // A folder made new, every name put in it through its descriptor: a link
    // put in its place meanwhile is not followed.
    bool made = ::mkdir(QFile::encodeName(trial).constData(), 0700) == 0;
    const OwnFd trialFolder(made ? OpenFolderAt(AT_FDCWD, QFile::encodeName(trial)) : -1);
    made = trialFolder.valid();
    int error = made ? 0 : errno;
    // Second names (a copy where the file system has none) of what the
    // folder will hold: what stays, then what the update brings in its place.
    const auto place = [&](const QString& from, int into, const QString& name) {
        const QByteArray bytes = QFile::encodeName(name);
        if (made)
            ::unlinkat(into, bytes.constData(), 0);
        if (made && !SecondName(AT_FDCWD, QFile::encodeName(from), into, bytes)) {
            made = false;
            error = errno;
        }
    };
    const auto current = [&](const QString& folder, int into) {
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            if (!name.startsWith(QLatin1Char('.')) && !name.endsWith(BackupSuffix))
                place(folder + QLatin1Char('/') + name, into, name);
        }
    };
    current(programDir, trialFolder.get());
    OwnFd drivers;
    const auto driversFolder = [&]() {
        if (made && !drivers.valid()) {
            made = ::mkdirat(trialFolder.get(), "drivers", 0700) == 0;
            drivers = OwnFd(made ? OpenFolderAt(trialFolder.get(), QByteArrayLiteral("drivers")) : -1);
            made = drivers.valid();
            if (!made)
                error = errno;
        }
        return drivers.get();
    };
    if (made && QFileInfo(DriversDir()).isDir())
        current(DriversDir(), driversFolder());
    for (const FileJob& job : std::as_const(jobs)) {
        if (!made)
            break;
        place(job.staging, job.kind == Kind::Driver ? driversFolder() : trialFolder.get(), job.name);
    }
    if (!made) {
        RemoveTrialDir();
        lastError = QStringLiteral("не удалось подготовить пробный запуск новой версии программы в папке %1").arg(trial);
        Log(2, QStringLiteral("Update was not applied: cannot make the trial folder %1 (%2)")
                   .arg(trial, QString::fromLocal8Bit(std::strerror(error))));
        return false;
    }
    // What the update brings is proven right before the start, and the
    // program started is the file proven.
    int programFd = -1;
    if (!ProveInPlace(trial, &programFd)) {
        RemoveTrialDir();
        return false;
    }
    const OwnFd program(programFd);
    const UpdateTrust::StartVerdict verdict =
        programTrial(trial + QLatin1Char('/') + programFileName, TrialPlugins(), program.get());
    RemoveTrialDir();
    return TrialStarted(verdict, false);
}

bool UpdateInstaller::ProgramStartsInPlace()
{
    int programFd = -1;
    if (!ProveInPlace(programDir, &programFd))
        return false;
    const OwnFd program(programFd);
    const UpdateTrust::StartVerdict verdict =
        programTrial(programDir + QLatin1Char('/') + programFileName, TrialPlugins(), program.get());
    return TrialStarted(verdict, true);
}

bool UpdateInstaller::TrialStarted(const UpdateTrust::StartVerdict& verdict, bool inPlace)
{
    const QString undone = QStringLiteral("; восстановлена прежняя версия, база данных не изменена");
    switch (verdict.kind) {
    case UpdateTrust::StartVerdict::Kind::Starts:
        return true;
    case UpdateTrust::StartVerdict::Kind::Stopped:
        // Not shown to start: put back (or never begun) as one that does not.
        programCheckStopped = true;
        lastError = inPlace ? QStringLiteral("проверка запуска новой версии программы на своём месте прервана") + undone
                            : QStringLiteral("проверка запуска новой версии программы прервана");
        Log(1, (inPlace ? QStringLiteral("Update rolled back: the new program's first start in its place was stopped: %1")
                        : QStringLiteral("Update not applied: the new program's trial was stopped: %1"))
                   .arg(verdict.reason));
        return false;
    case UpdateTrust::StartVerdict::Kind::Machine:
        // Cut by this machine, not by the program: it is tried again.
        programCheckCut = true;
        lastError = QStringLiteral("проверка запуска новой версии программы прервана системой рабочего места (сигнал "
                                   "извне или истекло время)")
                    + (inPlace ? undone : QString());
        Log(1, (inPlace ? QStringLiteral("Update rolled back: the new program's first start in its place was cut by this "
                                         "machine: %1")
                        : QStringLiteral("Update not applied: the new program's trial was cut by this machine: %1"))
                   .arg(verdict.reason));
        return false;
    case UpdateTrust::StartVerdict::Kind::Fails:
        break;
    }
    programFailed = true;
    lastError = inPlace ? QStringLiteral("новая версия программы не запустилась на своём месте") + undone
                        : QStringLiteral("новая версия программы не запускается на этом рабочем месте");
    Log(2, (inPlace ? QStringLiteral("Update rolled back: the new program does not start in its place: %1")
                    : QStringLiteral("Update refused: the new program does not start on this machine: %1"))
               .arg(verdict.reason));
    return false;
}

bool UpdateInstaller::Stage(FileJob& job, const QByteArray& data)
{
    if (faultInjector && faultInjector(Step::Stage, job.index)) {
        lastError = QStringLiteral("не удалось записать файл %1").arg(job.target);
        return false;
    }

    // New programs must run; anything replaced keeps the mode it had.
    mode_t mode = job.kind == Kind::Application ? 0755 : 0644;
    struct stat st;
    if (::stat(QFile::encodeName(job.target).constData(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;

    const QByteArray path = QFile::encodeName(job.staging);
    QString ignored;
    RemoveName(programDir, job.staging, &ignored);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        lastError = WriteFailure(job.target);
        return false;
    }
    bool ok = WriteWhole(fd, data) && ::fchmod(fd, mode) == 0;
    if (!ok)
        lastError = WriteFailure(job.target);
    if (::close(fd) != 0 && ok) {
        lastError = WriteFailure(job.target);
        ok = false;
    }
    if (!ok)
        RemoveName(programDir, job.staging, &ignored);
    return ok;
}

void UpdateInstaller::Discard()
{
    QString error;
    for (const FileJob& job : jobs) {
        if (!RemoveName(programDir, job.staging, &error))
            Log(1, error);
    }
    if (createdDrivers)
        DropMadeDriversFolder();
    createdDrivers = false;
    prepared = false;
    Unlock();
}

bool UpdateInstaller::WriteJournal(Phase phase)
{
    QJsonArray files;
    for (const FileJob& job : jobs) {
        files.append(QJsonObject{{QStringLiteral("name"), job.name},
                                 {QStringLiteral("driver"), job.kind == Kind::Driver},
                                 {QStringLiteral("hadOriginal"), job.hadOriginal},
                                 {QStringLiteral("hadBackup"), job.hadBackup}});
    }
    static const char* const phases[] = {"swap", "script", "done"};
    const QJsonObject root{{QStringLiteral("phase"), QLatin1String(phases[int(phase)])},
                           {QStringLiteral("owner"), WorkOwner::ThisProcess().Stored()},
                           {QStringLiteral("start"), leftToStart},
                           {QStringLiteral("left"), handedToStart},
                           {QStringLiteral("database"), database},
                           {QStringLiteral("dataLock"), dataLock},
                           {QStringLiteral("copied"), databaseCopied},
                           {QStringLiteral("createdDrivers"), createdDrivers},
                           {QStringLiteral("updateName"), updateName},
                           {QStringLiteral("update"), updateId},
                           {QStringLiteral("keptScript"), keptScript},
                           {QStringLiteral("hadKeptScript"), hadKeptScript},
                           {QStringLiteral("files"), files}};
    QString operatorText;
    QString logText;
    if (!SaveWhole(programDir, JournalPath(), QJsonDocument(root).toJson(), 0600, &operatorText, &logText)) {
        lastError = operatorText;
        Log(2, QStringLiteral("Cannot write the update journal: %1").arg(logText));
        return false;
    }
    SyncFolder(programDir);
    return true;
}

bool UpdateInstaller::ReadJournal(Phase* phase)
{
    // A plain file of a journal's size: anything else (a link, a pipe that
    // would hold the start, a file grown past any journal) is not one.
    struct stat st;
    if (!Occupied(JournalPath(), &st) || !S_ISREG(st.st_mode) || st.st_size > kMaxJournalBytes)
        return false;
    QFile file(JournalPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject root = QJsonDocument::fromJson(file.read(kMaxJournalBytes)).object();
    const QString name = root.value(QStringLiteral("phase")).toString();
    if (name == QLatin1String("swap"))
        *phase = Phase::Swap;
    else if (name == QLatin1String("script"))
        *phase = Phase::Script;
    else if (name == QLatin1String("done"))
        *phase = Phase::Done;
    else
        return false;
    createdDrivers = root.value(QStringLiteral("createdDrivers")).toBool();
    updateName = root.value(QStringLiteral("updateName")).toString();
    updateId = root.value(QStringLiteral("update")).toString();
    keptScript = root.value(QStringLiteral("keptScript")).toBool();
    hadKeptScript = root.value(QStringLiteral("hadKeptScript")).toBool();
    // The program whose update it is; a journal of an earlier program names
    // none. One that names an owner that cannot be read is not trusted.
    journalNamesOwner = root.contains(QStringLiteral("owner"));
    journalOwner = root.value(QStringLiteral("owner")).toString();
    if (journalNamesOwner && !WorkOwner::FromStored(journalOwner).IsKnown())
        return false;
    leftToStart = root.value(QStringLiteral("start")).toBool();
    handedToStart = root.value(QStringLiteral("left")).toBool();
    // The database a start keeps a copy of: a file in the folder "db" of the
    // data folder whose lock is named; nothing else is ever put back.
    database = root.value(QStringLiteral("database")).toString();
    dataLock = root.value(QStringLiteral("dataLock")).toString();
    databaseCopied = root.value(QStringLiteral("copied")).toBool();
    if (!database.isEmpty() && !DatabasePlace(database, dataLock))
        return false;
    // The name becomes part of a file name: only a version is trusted.
    if (!updateName.isEmpty() && !QRegularExpression(QStringLiteral("^[0-9]+(\\.[0-9]+)*$")).match(updateName).hasMatch())
        return false;
    jobs.clear();
    for (const QJsonValue& value : root.value(QStringLiteral("files")).toArray()) {
        const QJsonObject entry = value.toObject();
        FileJob job;
        job.name = entry.value(QStringLiteral("name")).toString();
        // The journal names only bare files of the two folders the installer writes.
        if (!Archiver::IsBareName(job.name) || IsInstallerFile(job.name))
            return false;
        job.kind = entry.value(QStringLiteral("driver")).toBool() ? Kind::Driver : KindOf(job.name);
        job.folder = job.kind == Kind::Driver ? DriversDir() : programDir;
        job.target = job.folder + QLatin1Char('/') + job.name;
        job.staging = job.folder + QLatin1Char('/') + StagingPrefix + job.name;
        job.aside = job.folder + QLatin1Char('/') + AsidePrefix + job.name;
        job.hadOriginal = entry.value(QStringLiteral("hadOriginal")).toBool();
        job.hadBackup = entry.value(QStringLiteral("hadBackup")).toBool();
        job.index = jobs.size();
        jobs.append(job);
    }
    return true;
}

bool UpdateInstaller::Swap(FileJob& job)
{
    if (faultInjector && faultInjector(Step::Swap, job.index)) {
        lastError = QStringLiteral("не удалось заменить файл %1").arg(job.target);
        return false;
    }

    QString error;
    const QString backup = job.target + BackupSuffix;
    // The ".bak" of an earlier update waits aside until this one is whole.
    if (job.hadBackup) {
        if (Cut(QStringLiteral("aside:") + job.name))
            return false;
        if (!RenameOver(backup, job.aside, &error)) {
            lastError = WriteFailure(backup);
            Log(2, error);
            return false;
        }
    }
    // The current file gets its ".bak" name while keeping its own.
    if (job.hadOriginal) {
        if (Cut(QStringLiteral("backup:") + job.name))
            return false;
        if (!KeepBackup(programDir, job.target, backup, &error)) {
            lastError = WriteFailure(backup);
            Log(2, error);
            return false;
        }
    }
    // One rename puts the new content under the name: the file staged,
    // proven right before to hold the signed archive's bytes, and found
    // under the name right after (a file put in its place meanwhile is not
    // what the update installs).
    if (Cut(QStringLiteral("swap:") + job.name))
        return false;
    const OwnFd folder(OpenFolderAt(AT_FDCWD, QFile::encodeName(job.folder)));
    QString why = folder.valid() ? QString() : QStringLiteral("%1 cannot be opened: %2").arg(job.folder, ErrnoText());
    const QByteArray staged = QFile::encodeName(QFileInfo(job.staging).fileName());
    const QByteArray target = QFile::encodeName(job.name);
    const OwnFd proven(folder.valid() ? OpenProven(folder.get(), staged, job.digest, job.staging, &why) : -1);
    struct stat mine {};
    if (proven.valid() && ::fstat(proven.get(), &mine) != 0)
        why = QStringLiteral("%1: %2").arg(job.staging, ErrnoText());
    if (!why.isEmpty()) {
        lastError = QStringLiteral("файл %1 новой версии изменён после записи и не совпадает с подписанным архивом "
                                   "обновления")
                        .arg(job.staging);
        Log(2, QStringLiteral("Update stopped before %1 was replaced: %2").arg(job.target, why));
        return false;
    }
    if (::renameat(folder.get(), staged.constData(), folder.get(), target.constData()) != 0) {
        lastError = WriteFailure(job.target);
        Log(2, QStringLiteral("cannot move %1 to %2: %3").arg(job.staging, job.target, ErrnoText()));
        return false;
    }
    struct stat there {};
    if (::fstatat(folder.get(), target.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != mine.st_dev
        || there.st_ino != mine.st_ino) {
        lastError = QStringLiteral("файл %1 новой версии заменён во время установки").arg(job.staging);
        Log(2, QStringLiteral("Update stopped: what took the name %1 is not the file proven").arg(job.target));
        return false;
    }
    return true;
}

bool UpdateInstaller::Commit()
{
    const bool ok = CommitLocked();
    if (!cut)
        Unlock();
    return ok;
}

bool UpdateInstaller::CommitLocked()
{
    if (!prepared)
        return false;
    // What lies where right now is what the journal must describe.
    for (FileJob& job : jobs) {
        job.hadOriginal = Occupied(job.target);
        job.hadBackup = Occupied(job.target + BackupSuffix);
    }
    keptScript = scriptIndex >= 0;
    if (keptScript) {
        updateId = UpdateId(updateName, ScriptText(pendingEntries.at(scriptIndex).data));
        hadKeptScript = Occupied(ScriptPath());
    }

    if (Cut(QStringLiteral("journal")))
        return false;
    // The lock is still this installer's: no other program has taken the
    // folder while the update was staged.
    if (LockLost()) {
        Fail(lastError, -1);
        Discard();
        Log(2, QStringLiteral("Update was not applied; the previous files were restored"));
        return false;
    }
    if (!WriteJournal(Phase::Swap)) {
        // A journal that cannot be written (a full disk) is no entry's fault.
        Fail(lastError, -1);
        Discard();
        Log(2, QStringLiteral("Update was not applied; the previous files were restored"));
        return false;
    }
    prepared = false;

    bool ok = true;
    int failedIndex = -1;
    // The script is kept beside the program before the first file is
    // swapped: a workstation that finds the new program finds its script,
    // and runs it on its own database (KeptScripts). Kept, too, for this
    // update's own run below and for a recovery after a kill while it runs.
    if (keptScript) {
        if (Cut(QStringLiteral("keep")))
            return false;
        ok = KeepScript();
    }
    for (FileJob& job : jobs) {
        if (!ok)
            break;
        if (!Swap(job)) {
            if (cut)
                return false;
            ok = false;
            failedIndex = job.index;
            break;
        }
    }
    if (ok && !jobs.isEmpty()) {
        SyncFolder(programDir);
        if (QFileInfo(DriversDir()).isDir())
            SyncFolder(DriversDir());
    }
    // Nothing is started and the database is not touched by an installer
    // whose lock is no longer its own: what it swapped goes back.
    if (ok && LockLost())
        ok = false;
    // The new program's first start, in its place, before the database is
    // touched: one that does not start is put back with the rest.
    if (ok && programTrial) {
        if (Cut(QStringLiteral("first-start")))
            return false;
        if (!ProgramStartsInPlace()) {
            ok = false;
            for (const FileJob& job : jobs) {
                if (job.kind == Kind::Application && job.name == programFileName)
                    failedIndex = job.index;
            }
        }
    }
    // Handed to the new program's first start: the update is done once that
    // start has reached its sign-in window. Its script runs there, on a
    // database it keeps a copy of first (KeepDatabaseCopy), after everything
    // this program wrote; until then the previous files stay, and a start
    // that does not get there is rolled back, program and database.
    if (ok && Cut(QStringLiteral("hand-over")))
        return false;
    // Checked again after the first start: a program whose lock is no
    // longer its own hands nothing over.
    if (ok && LockLost())
        ok = false;
    if (ok) {
        handedToStart = true;
        if (!WriteJournal(Phase::Script)) {
            handedToStart = false;
            ok = false;
        }
    }

    if (!ok) {
        Fail(lastError, failedIndex);
        const bool restored = RollBack();
        if (cut)
            return false;
        if (restored) {
            ForgetUpdate();
            Log(2, QStringLiteral("Update was not applied; the previous files were restored"));
        } else {
            // The journal stays: the next start tries again.
            Log(2, QStringLiteral("Update was not applied and the previous files could not all be restored"));
        }
        return false;
    }

    for (int i = 0; i < pendingEntries.size(); ++i) {
        if (i != scriptIndex)
            Log(0, SuccessText(KindOf(pendingEntries.at(i).name), pendingEntries.at(i).name));
    }
    Log(1, QStringLiteral("Update %1 is in place; it is done once the new program's first start reaches its sign-in "
                          "window%2")
               .arg(updateName, keptScript ? QStringLiteral(", which runs its database script") : QString()));
    return true;
}

bool UpdateInstaller::KeepScript()
{
    QString operatorText;
    QString logText;
    if (!SaveWhole(programDir, ScriptPath(), UpdateTrust::KeptContent(archiveSignature, signedArchive), 0644, &operatorText,
                   &logText)) {
        lastError = operatorText;
        Log(2, QStringLiteral("Cannot keep the database script: %1").arg(logText));
        return false;
    }
    return true;
}

// One run of the script through the runner; true when the database holds it
// now (run now, or recorded by an earlier run).
bool UpdateInstaller::RunScript(const QString& script)
{
    if (!scriptRunner)
        return false;
    switch (scriptRunner(updateId, script)) {
    case ScriptResult::Ran:
        return true;
    case ScriptResult::AlreadyRun:
        Log(1, QStringLiteral("The database script of update %1 was run before; it is not run again").arg(updateId));
        return true;
    case ScriptResult::Failed:
        break;
    }
    return false;
}

// The update is over (whole or undone): its journal goes. The script it
// kept stays for the other data folders (an undone update removed it).
void UpdateInstaller::ForgetUpdate()
{
    QString error;
    if (!RemoveName(programDir, JournalPath(), &error))
        Log(2, error);
    SyncFolder(programDir);
    // Nothing needs the database copy any more (an undo put it back, or it
    // was dropped before the journal when the update was finished).
    RemoveDatabaseCopy();
}

// The older ".bak" copies give way to the new ones, as each update replaces them.
void UpdateInstaller::DropSetAside()
{
    for (const FileJob& job : jobs) {
        QString error;
        if (!RemoveName(programDir, job.aside, &error))
            Log(1, error);
    }
}

// Puts one file back as it was before the swap, from whatever point the swap
// (or an earlier undo) reached; taking it again from any point ends the same.
bool UpdateInstaller::UndoJob(const FileJob& job)
{
    QString error;
    bool ok = true;
    const QString backup = job.target + BackupSuffix;
    const auto step = [&ok, &error, this](bool done) {
        if (!done) {
            ok = false;
            Log(2, error);
        }
    };
    if (Occupied(job.staging)) {
        // Never swapped in: the target is the previous file.
        if (Occupied(job.aside))
            step(RenameOver(job.aside, backup, &error));
        else if (job.hadOriginal && !job.hadBackup)
            step(RemoveName(programDir, backup, &error)); // our own second name, if it was made
        step(RemoveName(programDir, job.staging, &error));
    } else if (!job.hadBackup || Occupied(job.aside)) {
        // Swapped in (or undone only part of the way).
        if (job.hadOriginal) {
            if (Occupied(backup))
                step(RenameOver(backup, job.target, &error));
        } else {
            step(RemoveName(programDir, job.target, &error));
        }
        if (job.hadBackup)
            step(RenameOver(job.aside, backup, &error));
    }
    step(RemoveName(programDir, SiblingPath(job.target, CopyPrefix), &error));
    return ok;
}

bool UpdateInstaller::RollBack()
{
    // The database first: the previous program is never put back over a
    // database it cannot work.
    if (!RestoreDatabase())
        return false;
    bool all = true;
    for (auto it = jobs.crbegin(); it != jobs.crend(); ++it) {
        if (Cut(QStringLiteral("undo:") + it->name))
            return false;
        all = UndoJob(*it) && all;
    }
    // The script of a version not installed is no data folder's to run.
    if (keptScript && !hadKeptScript) {
        if (Cut(QStringLiteral("undo:script")))
            return false;
        QString error;
        if (!RemoveName(programDir, ScriptPath(), &error)) {
            Log(2, error);
            all = false;
        }
    }
    SyncFolder(programDir);
    if (QFileInfo(DriversDir()).isDir())
        SyncFolder(DriversDir());
    if (createdDrivers)
        DropMadeDriversFolder();
    return all;
}

QStringList UpdateInstaller::Leftovers() const
{
    QStringList paths;
    for (const QString& folder : {programDir, DriversDir()}) {
        const QStringList names = QDir(folder).entryList({OwnPrefix + QLatin1Char('*')},
                                                          QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& name : names) {
            // The lock is the installer's; the ".rmlock" an earlier
            // program's take-over left when a kill cut it, and the lock
            // made beside its place by a take cut short, are leftovers like
            // the others.
            if (folder == programDir
                && (name == JournalName || name == LockName || name == TrialName || name.startsWith(KeptScriptPrefix)))
                continue;
            paths << folder + QLatin1Char('/') + name;
        }
    }
    return paths;
}

int UpdateInstaller::RemoveLeftovers()
{
    int removed = 0;
    // The trial folder as it stands: a link there removed as a link.
    if (Occupied(TrialDir())) {
        RemoveTrialDir();
        removed += Occupied(TrialDir()) ? 0 : 1;
    }
    for (const QString& path : Leftovers()) {
        QString error;
        if (RemoveName(programDir, path, &error))
            ++removed;
        else
            Log(1, error);
    }
    return removed;
}

UpdateInstaller::Recovery UpdateInstaller::Recover()
{
    Recovery result;
    lastError.clear();
    // Nothing to do (a read-only installation included): no lock is taken.
    // A lock file a killed program left is taken over and given back.
    if (!Occupied(JournalPath()) && Leftovers().isEmpty() && !Occupied(TrialDir()) && !Occupied(LockPath()))
        return result;
    // An update under way in another process is its own to finish.
    if (!Lock()) {
        Log(1, QStringLiteral("Another process is updating %1; its journal is left to it").arg(programDir));
        if (Occupied(JournalPath()))
            result.action = Recovery::Action::LeftToOwner;
        return result;
    }
    const Recovery recovery = RecoverLocked();
    if (!cut)
        Unlock();
    return recovery;
}

UpdateInstaller::Recovery UpdateInstaller::RecoverLocked()
{
    Recovery result;
    if (Occupied(JournalPath())) {
        Phase phase = Phase::Swap;
        if (!ReadRecoveryJournal(&phase, &result))
            return result;
        // A run of another program that lives, or of another workstation:
        // nothing of it (its staging files included) is touched.
        if (!JournalIsOurs()) {
            result.action = Recovery::Action::LeftToOwner;
            jobs.clear();
            return result;
        }
        for (const FileJob& job : jobs)
            result.targets << job.target;
        if (phase == Phase::Done) {
            // Everything was in place: only what undo needed was left to drop.
            if (!FinishForward(&result))
                return result;
            Log(1, QStringLiteral("Interrupted update finished: the new files were already in place"));
        } else if (phase == Phase::Script && handedToStart && leftToStart) {
            // Handed to its new program's first start, which ended without
            // getting to its sign-in window (a start of this process before
            // it started itself anew included): that program does not start
            // as a workstation here. It goes back with the database as that
            // start found it.
            if (!RecoveryRolledBack(&result))
                return result;
            result.action = Recovery::Action::RolledBack;
            result.startFailed = true;
            Log(2, QStringLiteral("Update rolled back: its new program ended its first start before its sign-in window; "
                                  "the previous files%1 were restored")
                       .arg(databaseCopied && !database.isEmpty() ? QStringLiteral(" and database") : QString()));
        } else if (phase == Phase::Script) {
            // Handed to a start not begun yet; or cut while an earlier
            // program ran its script, whether it committed known to the
            // database only: never put back before the database is asked.
            result.action = Recovery::Action::ScriptPending;
            Log(1, handedToStart ? QStringLiteral("The update is left to this start of its new program")
                                 : QStringLiteral("Interrupted update was cut while its database script ran; "
                                                  "it is settled once the database is open"));
            jobs.clear();
            return result;
        } else {
            if (!RecoveryRolledBack(&result))
                return result;
            result.action = Recovery::Action::RolledBack;
            Log(1, QStringLiteral("Interrupted update rolled back: the previous files were restored"));
        }
        if (phase != Phase::Done) {
            if (Cut(QStringLiteral("forget")))
                return result;
            ForgetUpdate();
        }
    }
    result.leftoversRemoved = RemoveLeftovers();
    if (result.leftoversRemoved > 0)
        Log(1, QStringLiteral("Removed %1 leftover file(s) of interrupted updates").arg(result.leftoversRemoved));
    jobs.clear();
    return result;
}

bool UpdateInstaller::ReadRecoveryJournal(Phase* phase, Recovery* result)
{
    if (ReadJournal(phase))
        return true;
    Log(2, QStringLiteral("Interrupted update: its journal %1 cannot be read; the program folder is left as it is")
               .arg(JournalPath()));
    result->action = Recovery::Action::Failed;
    return false;
}

bool UpdateInstaller::RecoveryRolledBack(Recovery* result)
{
    const bool restored = RollBack();
    if (cut)
        return false;
    if (!restored) {
        Log(2, QStringLiteral("Interrupted update could not be rolled back in full; "
                              "the journal %1 is kept for the next start")
                   .arg(JournalPath()));
        result->action = Recovery::Action::Failed;
        return false;
    }
    return true;
}

UpdateInstaller::Recovery UpdateInstaller::FinishPendingScript()
{
    Recovery result;
    lastError.clear();
    if (!Occupied(JournalPath()))
        return result;
    if (!Lock()) {
        Log(1, QStringLiteral("Another process is updating %1; its journal is left to it").arg(programDir));
        result.action = Recovery::Action::LeftToOwner;
        return result;
    }
    result = FinishPendingScriptLocked();
    if (!cut)
        Unlock();
    return result;
}

UpdateInstaller::Recovery UpdateInstaller::FinishPendingScriptLocked()
{
    Recovery result;
    Phase phase = Phase::Swap;
    if (!ReadRecoveryJournal(&phase, &result))
        return result;
    if (!JournalIsOurs()) {
        result.action = Recovery::Action::LeftToOwner;
        jobs.clear();
        return result;
    }
    if (phase != Phase::Script) {
        // Cut after this program's start had recovered (its owner lived
        // then): settled as Recover() settles it.
        jobs.clear();
        return RecoverLocked();
    }
    for (const FileJob& job : jobs)
        result.targets << job.target;
    // Handed to this start, the update is put back whole (its database copy
    // with it) when its script does not run; a script an earlier program's
    // kill cut is the database's to settle.
    const auto rollBack = [&]() {
        if (!RecoveryRolledBack(&result)) {
            if (!cut)
                jobs.clear();
            return false;
        }
        if (Cut(QStringLiteral("forget")))
            return false;
        ForgetUpdate();
        result.action = Recovery::Action::RolledBack;
        result.scriptFailed = true;
        result.leftoversRemoved = RemoveLeftovers();
        jobs.clear();
        return true;
    };
    const KeptScript kept = keptScript ? ReadKeptScript(ScriptPath()) : KeptScript();
    if (keptScript && (!kept.problem.isEmpty() || kept.update != updateId)) {
        if (handedToStart) {
            Log(2, QStringLiteral("Update rolled back: its database script %1 is missing or not the one its journal "
                                  "names")
                       .arg(ScriptPath()));
            rollBack();
            return result;
        }
        Log(2, QStringLiteral("Interrupted update: its database script %1 is missing or not the one its journal names; "
                              "the program folder and the database are left as they are")
                   .arg(ScriptPath()));
        result.action = Recovery::Action::Failed;
        // The new program got through its start: that is not what is wrong.
        if (leftToStart) {
            leftToStart = false;
            WriteJournal(Phase::Script);
        }
        jobs.clear();
        return result;
    }
    if (keptScript && !scriptRunner) {
        result.action = Recovery::Action::ScriptPending;
        jobs.clear();
        return result;
    }
    const bool ran = !keptScript || RunScript(kept.script);
    if (Cut(QStringLiteral("script-ran")))
        return result;
    if (!ran) {
        Log(2, FailureText(Kind::DatabaseScript, ScriptName));
        if (rollBack())
            Log(2, QStringLiteral("Update rolled back: its database script failed; the previous files%1 were restored")
                       .arg(databaseCopied && !database.isEmpty() ? QStringLiteral(" and database") : QString()));
        return result;
    }
    if (keptScript)
        Log(0, SuccessText(Kind::DatabaseScript, ScriptName));
    if (handedToStart) {
        // Done once this start has reached its sign-in window.
        result.action = Recovery::Action::AwaitsSignIn;
        jobs.clear();
        return result;
    }
    DropSetAside();
    if (Cut(QStringLiteral("forget")))
        return result;
    ForgetUpdate();
    result.action = Recovery::Action::Finished;
    Log(1, QStringLiteral("Interrupted update finished: its database script is in the database and the new files in place"));
    result.leftoversRemoved = RemoveLeftovers();
    jobs.clear();
    return result;
}

bool UpdateInstaller::LeaveToThisStart()
{
    lastError.clear();
    if (!Occupied(JournalPath()) || !Lock())
        return false;
    Phase phase = Phase::Swap;
    bool left = ReadJournal(&phase) && phase == Phase::Script && JournalIsOurs();
    if (left) {
        // Written whole and synced before the new program loads anything.
        leftToStart = true;
        left = WriteJournal(Phase::Script);
        if (left)
            Log(1, handedToStart ? QStringLiteral("The update is this start's: it is done once the start reaches its "
                                                  "sign-in window")
                                 : QStringLiteral("The update cut while its database script ran is left to this start "
                                                  "of its program"));
    }
    jobs.clear();
    if (!cut)
        Unlock();
    return left;
}

UpdateInstaller::Recovery UpdateInstaller::RollBackFailedStart()
{
    Recovery result;
    lastError.clear();
    if (!Occupied(JournalPath()))
        return result;
    if (!Lock()) {
        result.action = Recovery::Action::LeftToOwner;
        return result;
    }
    Phase phase = Phase::Swap;
    if (ReadRecoveryJournal(&phase, &result)) {
        if (phase != Phase::Script || !JournalIsOurs()) {
            // Not the update left to this start: nothing of it is touched.
            result.action = phase == Phase::Script ? Recovery::Action::LeftToOwner : Recovery::Action::Nothing;
        } else if (!handedToStart) {
            // Its script was cut in an earlier program: the database, which
            // cannot be opened now, may record it, and the previous program
            // is not put back over a database it cannot work.
            Log(1, QStringLiteral("The update cut while its database script ran is left as it is: whether its script "
                                  "is in the database is not known"));
        } else {
            for (const FileJob& job : jobs)
                result.targets << job.target;
            if (RecoveryRolledBack(&result) && !Cut(QStringLiteral("forget"))) {
                ForgetUpdate();
                result.action = Recovery::Action::RolledBack;
                result.startFailed = true;
                result.leftoversRemoved = RemoveLeftovers();
                Log(2, QStringLiteral("Update rolled back: its new program did not get through its start; the previous "
                                      "files%1 were restored")
                           .arg(databaseCopied && !database.isEmpty() ? QStringLiteral(" and database") : QString()));
            }
        }
    }
    jobs.clear();
    if (!cut)
        Unlock();
    return result;
}

void UpdateInstaller::SetDataFolderHeld(bool held)
{
    dataFolderHeld = held;
}

void UpdateInstaller::SetDatabaseCloser(std::function<void()> close)
{
    databaseCloser = std::move(close);
}

QString UpdateInstaller::DatabaseCopyPath() const
{
    const QFileInfo file(database);
    return file.path() + QLatin1Char('/') + DatabaseCopyPrefix + file.fileName();
}

bool UpdateInstaller::KeepDatabaseCopy(const QString& databasePath, const QString& dataLockPath)
{
    lastError.clear();
    if (!Occupied(JournalPath())) {
        // No update under way: a copy one left (cut between its end and the
        // copy's removal) is nobody's now.
        if (!databasePath.isEmpty()) {
            database = QDir::cleanPath(databasePath);
            RemoveDatabaseCopy();
            database.clear();
        }
        return true;
    }
    if (!Lock())
        return true;
    Phase phase = Phase::Swap;
    bool ok = true;
    if (ReadJournal(&phase) && phase == Phase::Script && handedToStart && leftToStart && !databaseCopied
        && WorkOwner::Of(WorkOwner::FromStored(journalOwner)) == WorkOwner::State::ThisProcess) {
        // Named before it is made: a copy cut short goes with the update.
        const bool there = Occupied(databasePath);
        database = there ? QDir::cleanPath(databasePath) : QString();
        dataLock = there ? QDir::cleanPath(dataLockPath) : QString();
        ok = database.isEmpty() || DatabasePlace(database, dataLock);
        if (!ok) {
            lastError = QStringLiteral("база данных %1 лежит не в папке db папки данных").arg(database);
            Log(2, QStringLiteral("No copy is kept of the database %1: it is not in the folder \"db\" of the data folder "
                                  "of the lock %2")
                       .arg(database, dataLock));
        }
        ok = ok && WriteJournal(Phase::Script);
        if (ok && Cut(QStringLiteral("copy-database")))
            return false;
        ok = ok && (!there || CopyDatabase());
        if (ok) {
            databaseCopied = true;
            ok = WriteJournal(Phase::Script);
        }
        if (ok)
            Log(1, there ? QStringLiteral("A copy of the database %1 is kept until this start reaches its sign-in window")
                               .arg(database)
                         : QStringLiteral("No database to keep a copy of before this start"));
    }
    jobs.clear();
    if (!cut)
        Unlock();
    return ok;
}

UpdateInstaller::Recovery UpdateInstaller::ConfirmStart()
{
    Recovery result;
    lastError.clear();
    if (!Occupied(JournalPath()) || !Lock())
        return result;
    Phase phase = Phase::Swap;
    if (ReadJournal(&phase) && phase == Phase::Script && handedToStart && leftToStart
        && WorkOwner::Of(WorkOwner::FromStored(journalOwner)) == WorkOwner::State::ThisProcess) {
        for (const FileJob& job : jobs)
            result.targets << job.target;
        // Recorded before anything undo needs goes: from here on the update
        // is only finished forward.
        if (!Cut(QStringLiteral("confirm"))) {
            if (!WriteJournal(Phase::Done)) {
                Log(1, QStringLiteral("Unable to record the end of the update in %1; the next start finishes it")
                           .arg(JournalPath()));
            } else if (FinishForward(&result)) {
                result.leftoversRemoved = RemoveLeftovers();
                Log(1, QStringLiteral("Update %1 done: its new program has reached its sign-in window").arg(updateName));
            }
        }
    }
    jobs.clear();
    if (!cut)
        Unlock();
    return result;
}

bool UpdateInstaller::FinishForward(Recovery* result)
{
    if (Cut(QStringLiteral("copy")))
        return false;
    RemoveDatabaseCopy();
    if (Cut(QStringLiteral("cleanup")))
        return false;
    DropSetAside();
    if (Cut(QStringLiteral("forget")))
        return false;
    ForgetUpdate();
    result->action = Recovery::Action::Finished;
    return true;
}

void UpdateInstaller::RemoveDatabaseCopy()
{
    if (database.isEmpty())
        return;
    const QString folder = QFileInfo(database).path();
    QStringList paths{DatabaseCopyPath(), DatabaseCopyPath() + IndexSuffix};
    for (const QString& suffix : LogSuffixes)
        paths << DatabaseCopyPath() + suffix;
    for (const QString& path : paths) {
        QString error;
        if (!RemoveName(folder, path, &error))
            Log(1, error);
    }
}

bool UpdateInstaller::CopyDatabase()
{
    const QString folder = QFileInfo(database).path();
    const OwnFd dir(OpenFolderAt(AT_FDCWD, QFile::encodeName(folder)));
    const QByteArray name = QFile::encodeName(QFileInfo(database).fileName());
    const QByteArray copy = QFile::encodeName(QFileInfo(DatabaseCopyPath()).fileName());
    QString why = dir.valid() ? QString() : QStringLiteral("%1: %2").arg(folder, ErrnoText());
    // The file, and beside it the rollback journal when a program was cut in
    // a transaction, the write-ahead log when a program ended without
    // taking it into the file (a kill): together they are the database as
    // it was. Nothing opens the database meanwhile (this start has not).
    if (why.isEmpty())
        FileCopy::CopyOver(dir.get(), name, copy, &why);
    for (const QString& suffix : LogSuffixes) {
        if (!why.isEmpty())
            break;
        const QByteArray end = suffix.toLatin1();
        struct stat st;
        if (::fstatat(dir.get(), (name + end).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            FileCopy::CopyOver(dir.get(), name + end, copy + end, &why);
        else if (errno != ENOENT)
            why = QStringLiteral("%1%2: %3").arg(database, suffix, ErrnoText());
        else
            RemoveName(folder, DatabaseCopyPath() + suffix, &why);
    }
    if (why.isEmpty())
        RemoveName(folder, DatabaseCopyPath() + IndexSuffix, &why);
    if (why.isEmpty() && ::fsync(dir.get()) != 0)
        why = QStringLiteral("%1: %2").arg(folder, ErrnoText());
    if (why.isEmpty())
        return true;
    lastError = QStringLiteral("не удалось сохранить копию базы данных %1 (%2)").arg(database, WriteFailure(database));
    Log(2, QStringLiteral("Cannot keep a copy of the database: %1").arg(why));
    return false;
}

bool UpdateInstaller::RestoreDatabase()
{
    if (!databaseCopied || database.isEmpty())
        return true;
    if (Cut(QStringLiteral("undo:database")))
        return false;
    // Put back only where no other program works the data folder.
    std::unique_ptr<WorkOwnerLock> held;
    if (!dataFolderHeld) {
        held = std::make_unique<WorkOwnerLock>(dataLock);
        if (held->Take() != WorkOwnerLock::Result::Taken) {
            lastError = QStringLiteral("база данных %1 занята другой программой, и прежняя версия не может быть "
                                       "восстановлена сейчас")
                            .arg(database);
            Log(2, QStringLiteral("The database %1 cannot be put back now: its data folder lock %2 is not this "
                                  "program's to take")
                       .arg(database, dataLock));
            return false;
        }
    }
    if (databaseCloser)
        databaseCloser();
    const QString folder = QFileInfo(database).path();
    const OwnFd dir(OpenFolderAt(AT_FDCWD, QFile::encodeName(folder)));
    const QByteArray name = QFile::encodeName(QFileInfo(database).fileName());
    const QByteArray copy = QFile::encodeName(QFileInfo(DatabaseCopyPath()).fileName());
    const QByteArray restoring = QFile::encodeName(RestorePrefix) + name;
    QString why = dir.valid() ? QString() : QStringLiteral("%1: %2").arg(folder, ErrnoText());
    struct stat st;
    QStringList with;
    if (why.isEmpty()) {
        // The copy must be there: without it nothing is put back, and the
        // files stay (the journal too, for the next start).
        if (::fstatat(dir.get(), copy.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            why = QStringLiteral("its copy %1 is missing").arg(DatabaseCopyPath());
        for (const QString& suffix : LogSuffixes) {
            if (::fstatat(dir.get(), (copy + suffix.toLatin1()).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                with << suffix;
        }
    }
    if (why.isEmpty())
        FileCopy::CopyOver(dir.get(), copy, restoring, &why);
    for (const QString& suffix : with) {
        if (why.isEmpty())
            FileCopy::CopyOver(dir.get(), copy + suffix.toLatin1(), restoring + suffix.toLatin1(), &why);
    }
    // The database's own journal, log and log index go first: left beside
    // the copy put back, they would be played into it.
    for (const QString& suffix : LogSuffixes + QStringList{IndexSuffix}) {
        if (why.isEmpty())
            RemoveName(folder, database + suffix, &why);
    }
    for (const QString& suffix : with) {
        const QByteArray end = suffix.toLatin1();
        if (why.isEmpty()
            && ::renameat(dir.get(), (restoring + end).constData(), dir.get(), (name + end).constData()) != 0)
            why = QStringLiteral("%1%2: %3").arg(database, suffix, ErrnoText());
    }
    if (why.isEmpty() && ::renameat(dir.get(), restoring.constData(), dir.get(), name.constData()) != 0)
        why = QStringLiteral("%1: %2").arg(database, ErrnoText());
    if (why.isEmpty() && ::fsync(dir.get()) != 0)
        why = QStringLiteral("%1: %2").arg(folder, ErrnoText());
    if (why.isEmpty()) {
        Log(1, QStringLiteral("The database %1 is put back as it was before the update").arg(database));
        return true;
    }
    lastError = QStringLiteral("не удалось восстановить базу данных %1 из копии").arg(database);
    Log(2, QStringLiteral("The database cannot be put back: %1").arg(why));
    return false;
}

void UpdateInstaller::ReleaseThisStart()
{
    if (!Occupied(JournalPath()) || !Lock())
        return;
    Phase phase = Phase::Swap;
    if (ReadJournal(&phase) && phase == Phase::Script && leftToStart
        && WorkOwner::Of(WorkOwner::FromStored(journalOwner)) == WorkOwner::State::ThisProcess) {
        leftToStart = false;
        if (WriteJournal(Phase::Script))
            Log(1, QStringLiteral("This start stopped before it settled the update left to it; the next start settles it"));
    }
    jobs.clear();
    if (!cut)
        Unlock();
}

#include "moc_updateinstaller.cpp"
