// Target folders: the Directory table resolved inside the sandbox.
#include "session.h"

#include "sandbox.h"
#include "winmsierror.h"

using namespace winmsi_error;

namespace winmsi {

namespace {

// The target name of a DefaultDir value: "target:source", "short|long", "."
QString targetName(const QString &defaultDir)
{
    QString t = defaultDir.section(QLatin1Char(':'), 0, 0);
    if (t.contains(QLatin1Char('|')))
        t = t.section(QLatin1Char('|'), 1);
    return t;
}

bool isStandardFolder(const QString &key)
{
    static const QSet<QString> names = {
        QStringLiteral("WindowsVolume"),       QStringLiteral("ProgramFilesFolder"),
        QStringLiteral("ProgramFiles64Folder"), QStringLiteral("CommonFilesFolder"),
        QStringLiteral("CommonFiles64Folder"), QStringLiteral("WindowsFolder"),
        QStringLiteral("SystemFolder"),        QStringLiteral("System64Folder"),
        QStringLiteral("System16Folder"),      QStringLiteral("FontsFolder"),
        QStringLiteral("TempFolder"),          QStringLiteral("CommonAppDataFolder"),
        QStringLiteral("AppDataFolder"),       QStringLiteral("LocalAppDataFolder"),
        QStringLiteral("PersonalFolder"),      QStringLiteral("StartMenuFolder"),
        QStringLiteral("ProgramMenuFolder"),   QStringLiteral("StartupFolder"),
        QStringLiteral("AdminToolsFolder"),    QStringLiteral("DesktopFolder"),
    };
    return names.contains(key);
}

} // namespace

bool Session::loadDirectoryTable(QString *detail)
{
    if (directoriesLoaded)
        return true;
    directoryRows.clear();
    directoryIndex.clear();
    if (db->hasTable(QStringLiteral("Directory"))) {
        QList<Record> rows;
        unsigned code = 0;
        if (!db->select(QStringLiteral("SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`"),
                        &rows, &code, detail))
            return false;
        for (const Record &r : rows) {
            DirectoryRow d{r.text(1), r.text(2), r.text(3)};
            if (d.parent == d.key)
                d.parent.clear();
            directoryIndex.insert(d.key, directoryRows.size());
            directoryRows.append(d);
        }
    }
    // Folders given as properties before the first resolution keep those paths.
    for (const DirectoryRow &d : directoryRows) {
        if (isStandardFolder(d.key) || d.key == QLatin1String("TARGETDIR"))
            continue;
        const QString n = sandbox::normaliseWindowsPath(props.value(d.key));
        if (!n.isEmpty())
            explicitTargets.insert(d.key, n);
    }
    directoriesLoaded = true;
    return true;
}

QString Session::resolveOne(const QString &key, QSet<QString> *visiting, bool *ok)
{
    auto done = resolvedTargets.find(key);
    if (done != resolvedTargets.end())
        return *done;
    if (visiting->contains(key)) {
        *ok = false;
        return QString();
    }
    visiting->insert(key);
    QString path;
    const QJsonObject installedDirs = manifest.value(QStringLiteral("directories")).toObject();
    if (userTargets.contains(key)) {
        path = userTargets.value(key);
    } else if (installedDirs.contains(key)) {
        path = sandbox::normaliseWindowsPath(installedDirs.value(key).toString());
    } else if (isStandardFolder(key)) {
        path = props.value(key);
    } else if (explicitTargets.contains(key)) {
        path = explicitTargets.value(key);
    } else if (key == QLatin1String("TARGETDIR")) {
        path = sandbox::normaliseWindowsPath(props.value(QStringLiteral("TARGETDIR")));
        if (path.isEmpty())
            path = sandbox::normaliseWindowsPath(props.value(QStringLiteral("ROOTDRIVE")));
        if (path.isEmpty())
            path = QStringLiteral("C:\\");
    } else {
        auto it = directoryIndex.find(key);
        if (it == directoryIndex.end()) {
            *ok = false;
            visiting->remove(key);
            return QString();
        }
        const DirectoryRow &d = directoryRows[*it];
        const QString parentPath = d.parent.isEmpty() ? QStringLiteral("C:\\") : resolveOne(d.parent, visiting, ok);
        if (!*ok) {
            visiting->remove(key);
            return QString();
        }
        const QString name = targetName(d.defaultDir);
        if (name.isEmpty() || name == QLatin1String("."))
            path = parentPath;
        else
            path = sandbox::childPath(parentPath, name, true); // a name never leaves its parent
    }
    visiting->remove(key);
    if (path.isEmpty()) {
        *ok = false;
        return QString();
    }
    resolvedTargets.insert(key, path);
    return path;
}

bool Session::resolveDirectories(QString *detail)
{
    if (!loadDirectoryTable(detail))
        return false;
    resolvedTargets.clear();
    bool allOk = true;
    for (const DirectoryRow &d : directoryRows) {
        QSet<QString> visiting;
        bool ok = true;
        const QString p = resolveOne(d.key, &visiting, &ok);
        if (!ok) {
            allOk = false;
            if (detail)
                *detail = QStringLiteral("The folder %1 has no valid path").arg(d.key);
            continue;
        }
        props.insert(d.key, p);
    }
    directoriesResolved = allOk;
    return allOk;
}

unsigned Session::targetPath(const QString &directory, QString *path)
{
    if (!directoriesResolved) {
        QString detail;
        resolveDirectories(&detail);
    }
    auto it = resolvedTargets.find(directory);
    if (it == resolvedTargets.end())
        return ERROR_DIRECTORY;
    *path = *it;
    return ERROR_SUCCESS;
}

unsigned Session::setTargetPath(const QString &directory, const QString &path, QString *detail)
{
    if (!loadDirectoryTable(detail))
        return ERROR_FUNCTION_FAILED;
    if (!directoryIndex.contains(directory) && !isStandardFolder(directory)
        && directory != QLatin1String("TARGETDIR"))
        return ERROR_DIRECTORY;
    const QString n = sandbox::normaliseWindowsPath(path);
    if (n.isEmpty()) {
        *detail = QStringLiteral("%1 is not a full path on a drive").arg(path);
        return ERROR_FUNCTION_FAILED;
    }
    if (!sandbox::driveExists(n)) {
        *detail = QStringLiteral("The drive of %1 does not exist").arg(path);
        return ERROR_FUNCTION_FAILED;
    }
    userTargets.insert(directory, n);
    if (isStandardFolder(directory))
        props.insert(directory, n);
    resolveDirectories(detail);
    if (costFinalized)
        updateSpaceProperties();
    return ERROR_SUCCESS;
}

} // namespace winmsi
