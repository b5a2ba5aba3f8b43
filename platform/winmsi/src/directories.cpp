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

// A folder's own path when it does not come from its parent: a path the user
// set, the earlier install's, a standard folder's, one given as a property,
// TARGETDIR's. Empty when the parent decides.
QString Session::fixedTarget(const QString &key, const QJsonObject &installedDirs) const
{
    if (userTargets.contains(key))
        return userTargets.value(key);
    if (installedDirs.contains(key))
        return sandbox::normaliseWindowsPath(installedDirs.value(key).toString());
    if (isStandardFolder(key))
        return props.value(key);
    if (explicitTargets.contains(key))
        return explicitTargets.value(key);
    if (key == QLatin1String("TARGETDIR")) {
        QString path = sandbox::normaliseWindowsPath(props.value(QStringLiteral("TARGETDIR")));
        if (path.isEmpty())
            path = sandbox::normaliseWindowsPath(props.value(QStringLiteral("ROOTDRIVE")));
        return path.isEmpty() ? QStringLiteral("C:\\") : path;
    }
    return QString();
}

// Resolves a folder and the unresolved folders above it, each once: the walk
// goes up the parents to a folder already resolved (or one with a path of its
// own), then notes each folder below as its parent and its name. No
// recursion and no path copied, so a chain of any length neither grows the
// stack nor repeats work.
bool Session::resolveOne(const QString &key, const QJsonObject &installedDirs)
{
    QStringList chain; // from `key` up to the last folder that needs its parent
    QSet<QString> onChain;
    QString top;       // the resolved folder the chain hangs from; empty for "C:\"
    QString current = key;
    for (;;) {
        if (resolvedTargets.contains(current)) {
            top = current;
            break;
        }
        if (onChain.contains(current)) // a cycle of parents
            return false;
        const QString fixed = fixedTarget(current, installedDirs);
        if (!fixed.isEmpty()) {
            resolvedTargets.setPath(current, fixed);
            top = current;
            break;
        }
        const auto it = directoryIndex.constFind(current);
        if (it == directoryIndex.constEnd())
            return false;
        chain.append(current);
        onChain.insert(current);
        const DirectoryRow &d = directoryRows[*it];
        if (d.parent.isEmpty())
            break;
        current = d.parent;
    }
    for (int i = int(chain.size()) - 1; i >= 0; --i) {
        const DirectoryRow &d = directoryRows[directoryIndex.value(chain[i])];
        QString name = targetName(d.defaultDir);
        if (name == QLatin1String("."))
            name.clear();
        if (!name.isEmpty() && !sandbox::isBareName(name)) // a name never leaves its parent
            return false;
        if (top.isEmpty())
            resolvedTargets.setPath(chain[i], name.isEmpty() ? QStringLiteral("C:\\")
                                                             : QStringLiteral("C:\\") + name + QLatin1Char('\\'));
        else
            resolvedTargets.setChild(chain[i], top, name);
        top = chain[i];
    }
    return true;
}

bool Session::resolveDirectories(QString *detail)
{
    if (!loadDirectoryTable(detail))
        return false;
    resolvedTargets.clear();
    const QJsonObject installedDirs = manifest.value(QStringLiteral("directories")).toObject();
    bool allOk = true;
    for (const DirectoryRow &d : directoryRows) {
        if (!resolveOne(d.key, installedDirs)) {
            allOk = false;
            if (detail)
                *detail = QStringLiteral("The folder %1 has no valid path").arg(d.key);
            continue;
        }
        // Each folder is a property with its path (Session::property asks the
        // folders); the short ones the engine itself reads stay in the table.
        if (isStandardFolder(d.key) || d.key == QLatin1String("TARGETDIR"))
            props.insert(d.key, resolvedTargets.value(d.key));
        else
            props.remove(d.key);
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
    if (!resolvedTargets.contains(directory))
        return ERROR_DIRECTORY;
    *path = resolvedTargets.value(directory);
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

namespace winmsi {

QJsonObject Session::directoryRecord(const QJsonObject &earlier) const
{
    // The folders the product places something in, and those whose paths
    // were chosen: enough to resolve every folder of the product again.
    QSet<QString> keys;
    for (const ComponentRow &c : components)
        keys.insert(c.directory);
    for (const FeatureRow &f : features)
        keys.insert(f.directory);
    for (auto it = userTargets.begin(); it != userTargets.end(); ++it)
        keys.insert(it.key());
    for (auto it = explicitTargets.begin(); it != explicitTargets.end(); ++it)
        keys.insert(it.key());
    keys.insert(QStringLiteral("INSTALLLOCATION"));
    keys.insert(QStringLiteral("TARGETDIR"));
    if (db->hasTable(QStringLiteral("Shortcut"))) {
        QList<Record> rows;
        unsigned code = 0;
        QString detail;
        if (db->select(QStringLiteral("SELECT `Directory_` FROM `Shortcut`"), &rows, &code, &detail))
            for (const Record &r : rows)
                keys.insert(r.text(1));
    }
    QJsonObject out = earlier;
    for (const QString &key : keys)
        if (resolvedTargets.contains(key))
            out.insert(key, resolvedTargets.value(key));
    return out;
}

} // namespace winmsi
