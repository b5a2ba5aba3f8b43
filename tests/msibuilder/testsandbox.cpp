/*
 * Gives each test a temporary folder that stands in for the engine's root, named by SETROVA_ROOT
 * while the object lives and restored when it is destroyed. Windows paths map onto that folder by
 * drive letter. A "control" subfolder holds test control files and is left out of listings, and
 * registry.json holds the Uninstall keys that registerProduct writes. Static helpers record any
 * folder's contents and make fifos, devices, sockets and symbolic links for tests on special
 * files.
 */
#include "testsandbox.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

TestSandbox::TestSandbox()
{
    // The flag is kept apart from the value because an unset variable and an empty one both read
    // as an empty QByteArray, and the destructor must restore the exact earlier state.
    hadPrevious = qEnvironmentVariableIsSet("SETROVA_ROOT");
    previous = qgetenv("SETROVA_ROOT");
    // When the temporary folder could not be made, SETROVA_ROOT keeps its old value; callers check
    // isValid.
    if (dir.isValid())
        qputenv("SETROVA_ROOT", QFile::encodeName(dir.path()));
}

TestSandbox::~TestSandbox()
{
    if (hadPrevious)
        qputenv("SETROVA_ROOT", previous);
    else
        qunsetenv("SETROVA_ROOT");
}

QString TestSandbox::root() const
{
    return QDir::cleanPath(dir.path());
}

QString TestSandbox::hostPath(const QString &windowsPath) const
{
    QString p = windowsPath;
    // Only drive-letter paths map. Anything else, such as a relative name or one without a colon
    // second, gives an empty string.
    if (p.size() < 2 || p[1] != QLatin1Char(':'))
        return QString();
    // Example: "c:\Program Files\Kestrum\" gives rest "/Program Files/Kestrum" once trailing
    // slashes are chopped, then ROOT/C/Program Files/Kestrum. Only the drive letter is
    // upper-cased.
    QString rest = p.mid(2).replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    return root() + QLatin1Char('/') + p[0].toUpper() + rest;
}

QString TestSandbox::packagePath(const QString &name) const
{
    return packages.path() + QLatin1Char('/') + name;
}

bool TestSandbox::writeControl(const QString &name, const QString &text) const
{
    QDir().mkpath(root() + QLatin1String("/control"));
    QFile f(root() + QLatin1String("/control/") + name);
    // The folder is made on demand; if it cannot be made, this open fails and false is returned.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray b = text.toUtf8();
    return f.write(b) == b.size();
}

bool TestSandbox::removeControl(const QString &name) const
{
    return QFile::remove(root() + QLatin1String("/control/") + name);
}

QString TestSandbox::readControl(const QString &name) const
{
    QFile f(root() + QLatin1String("/control/") + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList TestSandbox::entries(bool includeFolders) const
{
    QStringList out;
    const QString base = root() + QLatin1Char('/');
    // Hidden entries are included. The iterator's order is not fixed, so the list is sorted at the
    // end.
    QDirIterator it(root(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QString rel = p.mid(base.size());
        // Skips the control folder itself and everything below it.
        if (rel == QLatin1String("control") || rel.startsWith(QLatin1String("control/")))
            continue;
        if (it.fileInfo().isDir()) {
            if (includeFolders)
                out << rel + QLatin1Char('/');
        } else {
            out << rel;
        }
    }
    out.sort();
    return out;
}

QByteArray TestSandbox::readFile(const QString &windowsPath) const
{
    QFile f(hostPath(windowsPath));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool TestSandbox::registerProduct(const QString &productCode, const QString &upgradeCode, const QString &version,
                                  const QString &name, const QString &installLocation) const
{
    QFile f(root() + QLatin1String("/registry.json"));
    QJsonObject data;
    // A missing or unparsable registry.json starts an empty object, so the first registration
    // creates the file. Registering the same product code again replaces its key.
    if (f.open(QIODevice::ReadOnly))
        data = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    QJsonObject key;
    key.insert(QStringLiteral("productcode"), productCode);
    key.insert(QStringLiteral("upgradecode"), upgradeCode);
    key.insert(QStringLiteral("displayversion"), version);
    key.insert(QStringLiteral("displayname"), name);
    if (!installLocation.isEmpty())
        key.insert(QStringLiteral("installlocation"), installLocation);
    // The product code is lower-cased in the key name, so codes that differ only in case share one
    // entry.
    data.insert(QStringLiteral("hklm\\software\\microsoft\\windows\\currentversion\\uninstall\\")
                    + productCode.toLower(),
                key);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(QJsonDocument(data).toJson()) > 0;
}

QMap<QString, QByteArray> TestSandbox::snapshot(const QString &folder)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Symbolic links are recorded as "link:" plus their target and never followed, and folders
        // as "folder". Fifos, sockets, devices and unreadable files get empty bytes.
        QByteArray bytes = info.isSymLink() ? "link:" + QFile::encodeName(info.symLinkTarget())
                           : info.isDir()   ? QByteArray("folder")
                                            : QByteArray();
        if (!info.isSymLink() && info.isFile()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                bytes = file.readAll();
        }
        // Keys keep the separator after the folder prefix: folder "/tmp/x" and path "/tmp/x/a"
        // give "/a".
        out.insert(path.mid(folder.size()), bytes);
    }
    return out;
}

bool TestSandbox::makeSpecial(const QString &kind, const QString &path, QString *why, const QString &linkTarget)
{
    const QByteArray p = QFile::encodeName(path);
    int r = -1;
    // Preset so that an unknown kind, which makes no call and leaves r at -1, reports EINVAL.
    errno = EINVAL;
    if (kind == QLatin1String("fifo")) {
        r = ::mkfifo(p.constData(), 0600);
    } else if (kind == QLatin1String("device")) {
        // Major 1, minor 5 are the device numbers of /dev/zero on Linux.
        r = ::mknod(p.constData(), S_IFCHR | 0600, makedev(1, 5));
    } else if (kind == QLatin1String("socket")) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit in sun_path with room for the terminating zero that address{}
        // supplies; a longer path leaves r at -1.
        if (fd >= 0 && size_t(p.size()) < sizeof address.sun_path) {
            memcpy(address.sun_path, p.constData(), size_t(p.size()));
            r = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
        // Closing the descriptor leaves the bound socket file in place.
        if (fd >= 0)
            ::close(fd);
    } else if (kind == QLatin1String("link")) {
        r = ::symlink(QFile::encodeName(linkTarget).constData(), p.constData());
    }
    if (r != 0 && why)
        *why = QStringLiteral("cannot make a %1 at %2: %3").arg(kind, path, QString::fromLocal8Bit(strerror(errno)));
    return r == 0;
}
