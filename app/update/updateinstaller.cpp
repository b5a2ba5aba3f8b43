#include "updateinstaller.h"

#include "archiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString ScriptName = QStringLiteral("db_script");
const QString BackupSuffix = QStringLiteral(".bak");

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
    *error = QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool RemoveName(const QString& path, QString* error)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    *error = QStringLiteral("cannot remove %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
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

// A fresh, unused name in dir for a file of ours (staging or a held ".bak").
QString ReserveName(const QString& dir, const QString& tag)
{
    QTemporaryFile file(QStringLiteral("%1/.kestrum-%2-XXXXXX").arg(dir, tag));
    file.setAutoRemove(false);
    if (!file.open())
        return {};
    return file.fileName();
}

} // namespace

struct UpdateInstaller::FileJob
{
    int index = 0;
    Kind kind = Kind::OtherFile;
    QString name;
    QString folder;
    QString target;
    QString staging;     // the new content, until it is swapped in
    QString heldBackup;  // the older target.bak, moved aside until the end
    bool hadOriginal = false;  // the previous target now lies at target.bak
    bool swapped = false;      // the new content now lies at target
};

UpdateInstaller::UpdateInstaller(const QString& dir, QObject* parent)
    : QObject(parent)
    , programDir(QDir::cleanPath(QDir(dir).absolutePath()))
{
}

void UpdateInstaller::SetScriptRunner(ScriptRunner runner)
{
    scriptRunner = std::move(runner);
}

void UpdateInstaller::SetFaultInjector(FaultInjector injector)
{
    faultInjector = std::move(injector);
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

bool UpdateInstaller::Apply(const QList<ArchiveEntry>& entries)
{
    if (entries.isEmpty()) {
        Log(2, QStringLiteral("Update archive holds no entries"));
        return false;
    }

    // 1. Plan: every name is checked before anything is touched.
    QList<FileJob> jobs;
    QSet<QString> seen;
    int scriptIndex = -1;
    bool needDrivers = false;
    for (int i = 0; i < entries.size(); ++i) {
        const QString& name = entries.at(i).name;
        if (!Archiver::IsBareName(name)) {
            Log(2, QStringLiteral("Update refused: entry name \"%1\" is not a bare file name").arg(name));
            return false;
        }
        if (seen.contains(name)) {
            Log(2, QStringLiteral("Update refused: entry %1 appears twice").arg(name));
            return false;
        }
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
        job.folder = kind == Kind::Driver ? DriversDir() : programDir;
        job.target = job.folder + QLatin1Char('/') + name;
        struct stat st;
        if (Occupied(job.target, &st) && S_ISDIR(st.st_mode)) {
            Log(2, QStringLiteral("Update refused: %1 is a folder").arg(job.target));
            return false;
        }
        needDrivers = needDrivers || kind == Kind::Driver;
        jobs.append(job);
    }

    bool createdDrivers = false;
    if (needDrivers && !QFileInfo(DriversDir()).isDir()) {
        if (!QDir().mkdir(DriversDir())) {
            for (const FileJob& job : jobs) {
                if (job.kind == Kind::Driver) {
                    Log(2, FailureText(job.kind, job.name));
                    break;
                }
            }
            Log(2, QStringLiteral("Update was not applied: cannot create the drivers folder %1").arg(DriversDir()));
            return false;
        }
        createdDrivers = true;
    }
    // A folder that resolves elsewhere (a link) must still be the folder we mean.
    for (const FileJob& job : jobs) {
        const QString canonicalFolder = QFileInfo(job.folder).canonicalFilePath();
        if (canonicalFolder.isEmpty()
            || QFileInfo(canonicalFolder + QLatin1Char('/') + job.name).absolutePath() != canonicalFolder) {
            Log(2, QStringLiteral("Update refused: %1 does not stay in its folder").arg(job.target));
            if (createdDrivers)
                QDir().rmdir(DriversDir());
            return false;
        }
    }

    // 2. Stage every file in full; 3. swap them in; 4. run the script.
    bool ok = true;
    int failedIndex = -1;
    for (FileJob& job : jobs) {
        if (!Stage(job, entries.at(job.index).data)) {
            ok = false;
            failedIndex = job.index;
            break;
        }
    }
    if (ok) {
        for (FileJob& job : jobs) {
            if (!Swap(job)) {
                ok = false;
                failedIndex = job.index;
                break;
            }
        }
    }
    if (ok && !jobs.isEmpty()) {
        SyncFolder(programDir);
        if (needDrivers)
            SyncFolder(DriversDir());
    }
    if (ok && scriptIndex >= 0) {
        const QByteArray& data = entries.at(scriptIndex).data;
        const qsizetype zero = data.indexOf('\0');
        const QString script = QString::fromUtf8(data.constData(), zero < 0 ? data.size() : zero);
        if (!scriptRunner || !scriptRunner(script)) {
            ok = false;
            failedIndex = scriptIndex;
        }
    }

    if (!ok) {
        const ArchiveEntry& failed = entries.at(failedIndex);
        Log(2, FailureText(KindOf(failed.name), failed.name));
        const bool restored = Restore(jobs);
        if (createdDrivers)
            QDir().rmdir(DriversDir()); // only when we left it empty
        if (restored)
            Log(2, QStringLiteral("Update was not applied; the previous files were restored"));
        else
            Log(2, QStringLiteral("Update was not applied and the previous files could not all be restored"));
        return false;
    }

    // The older ".bak" copies give way to the new ones, as each update replaces them.
    for (const FileJob& job : jobs) {
        QString error;
        if (!job.heldBackup.isEmpty() && !RemoveName(job.heldBackup, &error))
            Log(1, error);
    }
    for (int i = 0; i < entries.size(); ++i)
        Log(0, SuccessText(KindOf(entries.at(i).name), entries.at(i).name));
    return true;
}

bool UpdateInstaller::Stage(FileJob& job, const QByteArray& data)
{
    if (faultInjector && faultInjector(Step::Stage, job.index))
        return false;

    // New programs must run; anything replaced keeps the mode it had.
    mode_t mode = job.kind == Kind::Application ? 0755 : 0644;
    struct stat st;
    if (::stat(QFile::encodeName(job.target).constData(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;

    QTemporaryFile file(job.folder + QStringLiteral("/.kestrum-update-XXXXXX"));
    file.setAutoRemove(false);
    if (!file.open())
        return false;
    job.staging = file.fileName();
    if (file.write(data) != data.size() || !file.flush() || ::fsync(file.handle()) != 0
        || ::fchmod(file.handle(), mode) != 0) {
        file.close();
        QString ignored;
        RemoveName(job.staging, &ignored);
        job.staging.clear();
        return false;
    }
    file.close();
    return true;
}

bool UpdateInstaller::Swap(FileJob& job)
{
    if (faultInjector && faultInjector(Step::Swap, job.index))
        return false;

    QString error;
    const QString backup = job.target + BackupSuffix;
    if (Occupied(backup)) {
        const QString held = ReserveName(job.folder, QStringLiteral("held"));
        if (held.isEmpty() || !RenameOver(backup, held, &error)) {
            if (!held.isEmpty())
                RemoveName(held, &error);
            Log(2, error.isEmpty() ? QStringLiteral("cannot set aside %1").arg(backup) : error);
            return false;
        }
        job.heldBackup = held;
    }
    if (Occupied(job.target)) {
        if (!RenameOver(job.target, backup, &error)) {
            Log(2, error);
            return false;
        }
        job.hadOriginal = true;
    }
    if (!RenameOver(job.staging, job.target, &error)) {
        Log(2, error);
        return false;
    }
    job.staging.clear();
    job.swapped = true;
    return true;
}

bool UpdateInstaller::Restore(QList<FileJob>& jobs)
{
    bool all = true;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        FileJob& job = *it;
        QString error;
        const QString backup = job.target + BackupSuffix;
        if (job.hadOriginal) {
            if (RenameOver(backup, job.target, &error)) {
                job.hadOriginal = false;
                job.swapped = false;
            } else {
                all = false;
                Log(2, error);
            }
        } else if (job.swapped) {
            if (RemoveName(job.target, &error)) {
                job.swapped = false;
            } else {
                all = false;
                Log(2, error);
            }
        }
        if (!job.heldBackup.isEmpty() && job.hadOriginal) {
            // The ".bak" name still holds the previous file: leave the older copy where it is.
            all = false;
            Log(2, QStringLiteral("Older copy of %1 left at %2").arg(backup, job.heldBackup));
        } else if (!job.heldBackup.isEmpty()) {
            if (RenameOver(job.heldBackup, backup, &error)) {
                job.heldBackup.clear();
            } else {
                all = false;
                Log(2, error);
            }
        }
        if (!job.staging.isEmpty()) {
            if (RemoveName(job.staging, &error))
                job.staging.clear();
            else
                Log(1, error);
        }
    }
    return all;
}
