#pragma once

// What a suite needs to start a program under another account (run as root:
// the operator's account of an installation, an account that cannot write a
// folder), whatever the temporary folder, the home folder and the working
// folder of the suite are: a folder that account can reach, and the command
// that starts a program as it.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace guitest {

// The account a suite run as root starts programs as: nobody.
constexpr uid_t kOtherAccount = 65534;

// Whether every folder from the root down to `folder` lets others pass.
inline bool OthersPass(const QString& folder)
{
    QString path = QFileInfo(folder).canonicalFilePath();
    if (path.isEmpty())
        return false;
    for (;;) {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
            || (info.st_mode & S_IXOTH) == 0)
            return false;
        if (path == QLatin1String("/"))
            return true;
        path = QFileInfo(path).absolutePath();
    }
}

// A folder below which another account can reach what it is given: the
// temporary folder when others may pass through it and every folder above
// it, else the system's shared temporary folder (/tmp, /var/tmp: sticky and
// open to all); empty when there is none.
inline QString FolderOthersReach()
{
    if (OthersPass(QDir::tempPath()))
        return QDir::tempPath();
    for (const char* shared : {"/tmp", "/var/tmp"}) {
        struct stat info {};
        if (::stat(shared, &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0
            && (info.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH) && OthersPass(QLatin1String(shared)))
            return QLatin1String(shared);
    }
    return QString();
}

// Prepares `process` to run `program` with `arguments` as the other account
// (setpriv, its groups cleared), with `home` as its home, temporary and
// working folder: nothing of the suite's own environment that the account
// cannot reach (the suite's TMPDIR, HOME, XDG folders) is handed over.
inline void RunAsOtherAccount(QProcess* process, const QString& program, const QStringList& arguments,
                              const QString& home, QProcessEnvironment environment)
{
    for (const char* name : {"TMPDIR", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_DATA_HOME"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TMPDIR"), home);
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(home);
    const QString id = QString::number(kOtherAccount);
    process->setProgram(QStringLiteral("setpriv"));
    process->setArguments(QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                      QStringLiteral("--clear-groups"), program}
                          + arguments);
}

// Makes `path` (and, for a folder, everything below it) the other account's.
inline bool GiveToOtherAccount(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::lchown(name.constData(), kOtherAccount, kOtherAccount) != 0)
        return false;
    const QFileInfo info(path);
    if (!info.isDir() || info.isSymLink())
        return true;
    for (const QString& entry : QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!GiveToOtherAccount(path + QLatin1Char('/') + entry))
            return false;
    }
    return true;
}

} // namespace guitest
