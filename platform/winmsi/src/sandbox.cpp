/*
 * Maps Windows drive paths onto host paths below a sandbox root taken from the SETROVA_ROOT
 * environment variable, and hands each file act to sandboxfs with that root so every act is
 * checked against it. Drive paths are checked component by component and rebuilt as
 * "$ROOT/<drive>/<component>/...". Small text files in "$ROOT/control" steer the run: free space
 * per drive, files held in use, writes that must fail, and an appended list of reboot lines.
 */
#include "sandbox.h"

#include "uimessages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTextStream>

#include "sandboxfs.h"

#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

namespace winmsi {
namespace sandbox {

QString root()
{
    // Every path the engine makes starts here: the root is looked at once
    // for each value the variable takes (a root that goes away later fails
    // the acts below it, which open it anew each time).
    static std::mutex mutex;
    // The last value of the variable that was accepted; `cleaned` is its cleaned absolute path.
    // Both are read and set only under `mutex`.
    static QByteArray named;
    static QString cleaned;
    std::lock_guard<std::mutex> lock(mutex);
    const QByteArray r = qgetenv("SETROVA_ROOT");
    // A value that is not an absolute folder is not cached, so it is looked at again on every
    // call.
    if (r.isEmpty())
        return QString();
    if (r == named && !cleaned.isEmpty())
        return cleaned;
    const QFileInfo fi(QFile::decodeName(r));
    if (!fi.isAbsolute() || !fi.isDir())
        return QString();
    named = r;
    cleaned = QDir::cleanPath(fi.absoluteFilePath());
    return cleaned;
}

static bool validComponent(QStringView c)
{
    if (c.isEmpty() || c == u"." || c == u"..")
        return false;
    // A trailing space or dot is refused, as in "name." or "name ", so two spellings of one name
    // cannot both be accepted.
    if (c.endsWith(u' ') || c.endsWith(u'.'))
        return false;
    for (const QChar ch : c) {
        switch (ch.unicode()) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return false;
        default:
            // Control characters (below 32) are refused along with the reserved characters above.
            if (ch.unicode() < 32)
                return false;
        }
    }
    return true;
}

// A well-formed drive path's drive letter (upper case) and each of its
// components in turn (to `each`); false when it is not well formed (see
// normaliseWindowsPath).
template<typename Each>
static bool forEachComponent(QStringView path, QChar *drive, Each each)
{
    // Only an ASCII drive letter is accepted (`isLetter` alone would also pass other scripts),
    // followed by ":\".
    if (path.size() < 3 || !path[0].isLetter() || path[0].unicode() > 127 || path[1] != u':' || path[2] != u'\\')
        return false;
    *drive = path[0].toUpper();
    QStringView rest = path.mid(3);
    // One trailing backslash is allowed, so "C:\a\" and "C:\a" give the same components. An empty
    // component, as in "C:\a\\b", fails the check below.
    if (rest.endsWith(u'\\'))
        rest.chop(1);
    if (rest.isEmpty())
        return true;
    qsizetype start = 0;
    // The loop runs one past the end so that the last component, which has no backslash after it,
    // is handed on as well.
    for (qsizetype i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != u'\\')
            continue;
        const QStringView component = rest.mid(start, i - start);
        if (!validComponent(component))
            return false;
        each(component);
        start = i + 1;
    }
    return true;
}

// The result always ends with a backslash and has an upper-case drive letter: "c:\Program
// Files\App" gives "C:\Program Files\App\". A bare drive "c:" gives "C:\". A malformed path gives
// an empty string.
QString normaliseWindowsPath(const QString &path)
{
    QString out;
    out.reserve(path.size() + 1);
    QChar drive;
    if (!forEachComponent(path, &drive, [&](QStringView component) {
            if (out.isEmpty())
                out.append(drive).append(QLatin1String(":\\"));
            out.append(component).append(QLatin1Char('\\'));
        }))
        return QString();
    // With no components the lambda never runs, so `out` is still empty and the bare drive is
    // built here.
    return out.isEmpty() ? QString(drive) + QLatin1String(":\\") : out;
}

QString hostPath(const QString &windowsPath)
{
    const QString r = root();
    if (r.isEmpty())
        return QString();
    // "$ROOT/<drive>/<component>/...", built as the path is checked.
    QString out;
    out.reserve(r.size() + windowsPath.size());
    out.append(r).append(QLatin1Char('/'));
    QChar drive;
    const qsizetype driveAt = out.size();
    // The drive letter is only known once forEachComponent runs, so a placeholder holds its place
    // and is filled in afterwards. With root "/sb", "c:\Windows\x.dll" gives
    // "/sb/C/Windows/x.dll".
    out.append(QLatin1Char('?'));
    if (!forEachComponent(windowsPath, &drive, [&](QStringView component) {
            out.append(QLatin1Char('/')).append(component);
        }))
        return QString();
    out[driveAt] = drive;
    return out;
}

bool driveExists(const QString &windowsPath)
{
    const QString r = root();
    const QString n = normaliseWindowsPath(windowsPath);
    if (r.isEmpty() || n.isEmpty())
        return false;
    return QFileInfo(r + QLatin1Char('/') + n[0]).isDir();
}

bool contains(const QString &host, QString *why)
{
    return !host.isEmpty() && sandboxfs::Check(root(), host, why);
}

bool makeFolders(const QString &host, QStringList *made, QString *why)
{
    // The descriptor is only needed to prove that the folders stand, so it is closed at once.
    const int fd = sandboxfs::OpenFolder(root(), host, true, why, made);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool writeFile(const QString &host, const QByteArray &bytes, QString *why, const QByteArray &token)
{
    return sandboxfs::WriteFile(root(), host, bytes, why, token);
}

bool readFile(const QString &host, QByteArray *bytes, bool *exists, QString *why, qint64 limit)
{
    QString reason;
    const int r = sandboxfs::ReadFile(root(), host, limit, bytes, &reason);
    *exists = r == 1;
    if (r < 0 && why)
        *why = reason;
    return r >= 0;
}

int probe(const QString &host, QString *why, sandboxfs::HeldFolders *held)
{
    return sandboxfs::Probe(root(), host, why, held);
}

bool rename(const QString &fromHost, const QString &toHost, QString *why, bool replace, sandboxfs::Identity *arrived,
            sandboxfs::HeldFolders *held, bool linkItself)
{
    return sandboxfs::Rename(root(), fromHost, toHost, why, replace, arrived, held, linkItself);
}

bool syncFolder(const QString &host, QString *why)
{
    return sandboxfs::SyncFolder(root(), host, why);
}

bool remove(const QString &host, QString *why, sandboxfs::HeldFolders *held)
{
    return sandboxfs::Remove(root(), host, why, held);
}

bool removeFolder(const QString &host, QString *why)
{
    return sandboxfs::RemoveFolder(root(), host, why);
}

QString childPath(const QString &folder, const QString &name, bool asFolder)
{
    // The name is checked on its own first, so a name holding a backslash cannot add extra
    // components once it is joined to the folder.
    if (!validComponent(name))
        return QString();
    QString f = folder;
    if (!f.endsWith(QLatin1Char('\\')))
        f += QLatin1Char('\\');
    const QString p = normaliseWindowsPath(f + name);
    if (p.isEmpty())
        return QString();
    // `asFolder` keeps the trailing backslash of the normalised path. Otherwise it is cut: folder
    // "C:\a" with name "b" gives "C:\a\b".
    return asFolder ? p : p.left(p.size() - 1);
}

bool isBareName(const QString &name)
{
    return validComponent(name);
}

QString controlPath(const QString &name)
{
    const QString r = root();
    return r.isEmpty() ? QString() : r + QLatin1String("/control/") + name;
}

QStringList controlLines(const QString &name)
{
    const QString p = controlPath(name);
    QByteArray bytes;
    bool exists = false;
    QString why;
    // A missing control file gives no reason and is passed over silently; only a read that failed
    // is logged.
    if (p.isEmpty() || !readFile(p, &bytes, &exists, &why, kControlFileLimit)) {
        if (!why.isEmpty())
            ui::log(QStringLiteral("The control file %1 is not read: %2").arg(name, why));
        return {};
    }
    QStringList out;
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    for (const QString &l : lines) {
        const QString t = l.trimmed();
        if (!t.isEmpty() && !t.startsWith(QLatin1Char('#')))
            out << t;
    }
    return out;
}

qint64 freeBytes(const QString &windowsPath)
{
    const QString n = normaliseWindowsPath(windowsPath);
    if (n.isEmpty())
        return 0;
    for (const QString &l : controlLines(QStringLiteral("volumes"))) {
        const QStringList parts = l.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line reads "<drive> <bytes>", as in "C 1048576". The first such line for the drive,
        // matched case-insensitively, whose number parses, wins.
        if (parts.size() == 2 && parts[0].compare(n.left(1), Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 v = parts[1].toLongLong(&ok);
            if (ok)
                return v;
        }
    }
    // Without a line, the free space of the drive's folder is used, then that of the root, then 0.
    QStorageInfo info(root() + QLatin1Char('/') + n[0]);
    if (!info.isValid())
        info = QStorageInfo(root());
    return info.isValid() ? info.bytesAvailable() : 0;
}

QHash<QString, QString> applicationsInUse()
{
    QHash<QString, QString> held;
    for (const QString &l : controlLines(QStringLiteral("inuse"))) {
        const int tab = l.indexOf(QLatin1Char('\t'));
        // A line reads "<path>\t<holder>". Paths are case-folded so lookups ignore case, and a
        // line with no tab is held by "Application".
        const QString path = (tab < 0 ? l : l.left(tab)).trimmed().toCaseFolded();
        if (!held.contains(path)) // the first line naming a file says who holds it
            held.insert(path, tab < 0 ? QStringLiteral("Application") : l.mid(tab + 1).trimmed());
    }
    return held;
}

QSet<QString> filesThatMustFail()
{
    QSet<QString> files;
    for (const QString &l : controlLines(QStringLiteral("failwrite")))
        files.insert(l.toCaseFolded());
    return files;
}

bool writeMustFail(const QString &windowsPath)
{
    // The control file is read again on every call. The path is matched case-folded but otherwise
    // exactly as written, without normalising.
    return filesThatMustFail().contains(windowsPath.toCaseFolded());
}

bool recordReboot(const QString &line, QString *why)
{
    const QString p = controlPath(QStringLiteral("reboot"));
    if (p.isEmpty()) {
        if (why)
            *why = QStringLiteral("there is no sandbox root");
        return false;
    }
    return sandboxfs::AppendFile(root(), p, line.toUtf8() + '\n', why);
}

} // namespace sandbox
} // namespace winmsi
