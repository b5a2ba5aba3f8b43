/*
 * Opens a Windows Installer package inside the sandbox and holds the run's state that conditions,
 * formatting and actions consult. open works through a fixed order: it takes the root lock, rolls
 * back an interrupted run, checks the package file, loads its Property table, adds the engine's
 * own properties and standard folders, and checks the cabinet layouts. When the product is already
 * installed, it then compares the package with the product's record, and only after that makes
 * drive C. Lookups of properties, feature and component states and file paths go through the index
 * hashes into the row lists. formatRefused and endAction share formatRefusal, so a refusal
 * recorded during an action turns that action's success into failure.
 */
#include "session.h"

#include "cabinet.h"

#include "formatter.h"
#include "registry.h"
#include "sandbox.h"
#include "uimessages.h"
#include "winmsierror.h"

#include "sandboxfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using namespace winmsi_error;

namespace winmsi {

namespace {

// The folders Windows Installer knows by name, where this sandbox puts them
// (a per-machine installation: the common Start menu and the public desktop).
const QList<QPair<QString, QString>> &standardFolders()
{
    // A function-local static, built once on first use. Several names share a path: the 64-bit and
    // 32-bit Program Files, Common Files and System folders are the same sandbox folders.
    static const QList<QPair<QString, QString>> folders = {
        {QStringLiteral("WindowsVolume"), QStringLiteral("C:\\")},
        {QStringLiteral("ProgramFilesFolder"), QStringLiteral("C:\\Program Files\\")},
        {QStringLiteral("ProgramFiles64Folder"), QStringLiteral("C:\\Program Files\\")},
        {QStringLiteral("CommonFilesFolder"), QStringLiteral("C:\\Program Files\\Common Files\\")},
        {QStringLiteral("CommonFiles64Folder"), QStringLiteral("C:\\Program Files\\Common Files\\")},
        {QStringLiteral("WindowsFolder"), QStringLiteral("C:\\Windows\\")},
        {QStringLiteral("SystemFolder"), QStringLiteral("C:\\Windows\\System32\\")},
        {QStringLiteral("System64Folder"), QStringLiteral("C:\\Windows\\System32\\")},
        {QStringLiteral("System16Folder"), QStringLiteral("C:\\Windows\\System\\")},
        {QStringLiteral("FontsFolder"), QStringLiteral("C:\\Windows\\Fonts\\")},
        {QStringLiteral("TempFolder"), QStringLiteral("C:\\Windows\\Temp\\")},
        {QStringLiteral("CommonAppDataFolder"), QStringLiteral("C:\\ProgramData\\")},
        {QStringLiteral("AppDataFolder"), QStringLiteral("C:\\Users\\Setrova\\AppData\\Roaming\\")},
        {QStringLiteral("LocalAppDataFolder"), QStringLiteral("C:\\Users\\Setrova\\AppData\\Local\\")},
        {QStringLiteral("PersonalFolder"), QStringLiteral("C:\\Users\\Setrova\\Documents\\")},
        {QStringLiteral("StartMenuFolder"), QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\")},
        {QStringLiteral("ProgramMenuFolder"),
         QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\")},
        {QStringLiteral("StartupFolder"),
         QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\")},
        {QStringLiteral("AdminToolsFolder"),
         QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Administrative Tools\\")},
        {QStringLiteral("DesktopFolder"), QStringLiteral("C:\\Users\\Public\\Desktop\\")},
    };
    return folders;
}

} // namespace

// Each standard path together with every folder above it. For "C:\Windows\System32\", the loop
// inserts that path, then chops the backslash and cuts back to the previous one, giving
// "C:\Windows\". It stops at "C:\", which is inserted after the loop. Paths shared by several
// folders collapse in the set.
QSet<QString> Session::standardFolderPaths()
{
    QSet<QString> out;
    for (const auto &f : standardFolders()) {
        QString p = f.second;
        // Size 3 is a drive root such as "C:\". The loop ends there so the cutting never runs past
        // the drive.
        while (p.size() > 3) {
            out.insert(p);
            p.chop(1);
            p = p.left(p.lastIndexOf(QLatin1Char('\\')) + 1);
        }
        out.insert(p);
    }
    return out;
}

// Codes with a separator or ".." are refused, so the record cannot lie outside the Installer
// folder. The code is upper-cased, so "{abc}" maps to "$ROOT/C/Windows/Installer/{ABC}.json"
// whatever its case.
QString Session::manifestPath(const QString &productCode)
{
    const QString r = sandbox::root();
    if (r.isEmpty() || productCode.isEmpty() || productCode.contains(QLatin1Char('/'))
        || productCode.contains(QLatin1Char('\\')) || productCode.contains(QLatin1String("..")))
        return QString();
    return r + QLatin1String("/C/Windows/Installer/") + productCode.toUpper() + QLatin1String(".json");
}

QJsonObject Session::readManifest(const QString &productCode)
{
    QByteArray bytes;
    bool exists = false;
    QString why;
    const QString path = manifestPath(productCode);
    // A missing record is no read failure: bytes stay empty and parse to no object. An empty path
    // leaves why empty, so nothing is logged.
    if (path.isEmpty() || !sandbox::readFile(path, &bytes, &exists, &why)) {
        if (!why.isEmpty())
            ui::log(QStringLiteral("The product's record is not read: %1").arg(why));
        return QJsonObject();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    // Unparsable or non-object JSON gives an empty object. checkInstalledPackage treats that as a
    // record that cannot be read.
    return doc.isObject() ? doc.object() : QJsonObject();
}

std::shared_ptr<Session> Session::open(const QString &path, unsigned *code, QString *detail)
{
    const QString root = sandbox::root();
    if (root.isEmpty()) {
        *code = ERROR_INSTALL_PACKAGE_OPEN_FAILED;
        *detail = QStringLiteral("No sandbox root: SETROVA_ROOT does not name a folder");
        return nullptr;
    }
    QString why;
    // One run at a time on a root: a second one ends at once and leaves the
    // first untouched. A run cut short before is rolled back first.
    bool busy = false;
    // The lock comes before the rollback, so only the run holding the root ever recovers an
    // interrupted one.
    std::shared_ptr<RootLock> lock = RootLock::acquire(&busy, &why);
    if (!lock) {
        *code = busy ? ERROR_INSTALL_ALREADY_RUNNING : ERROR_INSTALL_FAILURE;
        *detail = busy ? QStringLiteral("Another installation is in progress: %1").arg(why)
                       : QStringLiteral("The sandbox root cannot be locked: %1").arg(why);
        return nullptr;
    }
    if (!RollbackJournal::recoverInterrupted(&why)) {
        *code = ERROR_INSTALL_FAILURE;
        *detail = QStringLiteral("An interrupted installation could not be rolled back: %1").arg(why);
        return nullptr;
    }
    // The package is opened as every file the engine reads is: a regular
    // file only, no link at its name, nothing waited on.
    const int fd = path.isEmpty() ? -1 : sandboxfs::OpenFileInItsFolder(path, O_RDONLY, &why);
    if (fd < 0) {
        *code = ERROR_INSTALL_PACKAGE_OPEN_FAILED;
        *detail = why.isEmpty() ? QStringLiteral("The package %1 cannot be opened").arg(path)
                                : QStringLiteral("The package %1 cannot be opened: %2").arg(path, why);
        return nullptr;
    }
    ::close(fd);
    bool interrupted = false;
    // interrupted separates a check that did not finish from a package that failed it. Only the
    // latter is reported as an invalid package.
    std::shared_ptr<PackageDatabase> db = PackageDatabase::open(path, &why, &interrupted);
    if (!db && interrupted) {
        // Not a damaged package: a check that did not end says nothing of it.
        *code = ERROR_INSTALL_FAILURE;
        *detail = QStringLiteral("The package %1 was not checked: %2").arg(path, why);
        return nullptr;
    }
    if (!db) {
        *code = ERROR_INSTALL_PACKAGE_INVALID;
        *detail = QStringLiteral("%1 is not a Windows Installer package: %2").arg(path, why);
        return nullptr;
    }
    // The session keeps the root lock for as long as it lives. The early returns below drop the
    // session they have filled in so far.
    std::shared_ptr<Session> s(new Session);
    s->rootLock = lock;
    s->packagePath = QFileInfo(path).absoluteFilePath();
    s->db = db;

    QList<Record> rows;
    unsigned r = 0;
    if (!db->select(QStringLiteral("SELECT `Property`, `Value` FROM `Property`"), &rows, &r, &why)) {
        *code = ERROR_INSTALL_PACKAGE_INVALID;
        *detail = QStringLiteral("The package has no Property table: %1").arg(why);
        return nullptr;
    }
    // Rows with an empty name are skipped. With duplicate names the later row wins, because
    // QHash::insert replaces.
    for (const Record &row : rows)
        if (!row.text(1).isEmpty())
            s->props.insert(row.text(1), row.text(2));
    if (s->props.value(QStringLiteral("ProductCode")).isEmpty()) {
        *code = ERROR_INSTALL_PACKAGE_INVALID;
        *detail = QStringLiteral("The package has no ProductCode");
        return nullptr;
    }

    // The engine's own properties.
    for (const auto &f : standardFolders())
        s->props.insert(f.first, f.second);
    s->props.insert(QStringLiteral("ROOTDRIVE"), QStringLiteral("C:\\"));
    s->props.insert(QStringLiteral("VersionNT"), QStringLiteral("603"));
    s->props.insert(QStringLiteral("VersionNT64"), QStringLiteral("603"));
    s->props.insert(QStringLiteral("WindowsBuild"), QStringLiteral("9600"));
    s->props.insert(QStringLiteral("VersionMsi"), QStringLiteral("5.00"));
    s->props.insert(QStringLiteral("SystemLanguageID"), QStringLiteral("1033"));
    s->props.insert(QStringLiteral("UserLanguageID"), QStringLiteral("1033"));
    s->props.insert(QStringLiteral("Privileged"), QStringLiteral("1"));
    s->props.insert(QStringLiteral("AdminUser"), QStringLiteral("1"));
    s->props.insert(QStringLiteral("ComputerName"), QStringLiteral("SETROVA"));
    s->props.insert(QStringLiteral("LogonUser"), QStringLiteral("Setrova"));
    s->props.insert(QStringLiteral("OriginalDatabase"), s->packagePath);
    s->props.insert(QStringLiteral("DATABASE"), s->packagePath);
    s->props.insert(QStringLiteral("SourceDir"), QFileInfo(path).absolutePath() + QLatin1Char('/'));
    if (!s->props.contains(QStringLiteral("INSTALLLEVEL")))
        s->props.insert(QStringLiteral("INSTALLLEVEL"), QStringLiteral("1"));
    // Only the low four bits of the internal UI level are exposed.
    s->props.insert(QStringLiteral("UILevel"), QString::number(ui::internalLevel() & 0x0F));

    // A cabinet whose layout lies is a damaged package, found before
    // anything is done.
    const QString cabinetLie = s->cabinetLies();
    if (!cabinetLie.isEmpty()) {
        *code = ERROR_INSTALL_PACKAGE_INVALID;
        *detail = QStringLiteral("The package is damaged: %1.").arg(cabinetLie);
        return nullptr;
    }

    SandboxRegistry reg;
    // The product counts as installed only when the registry loads and holds its uninstall key.
    // The record is read only in that case.
    s->registered = reg.load() && reg.hasKey(SandboxRegistry::uninstallKey(s->props.value(QStringLiteral("ProductCode"))));
    if (s->registered)
        s->manifest = readManifest(s->props.value(QStringLiteral("ProductCode")));
    if (s->productInstalled()) {
        // A package that is not the one the product was installed from is
        // refused as it opens, before any choice is offered on it.
        QString refusal;
        const unsigned differs = s->checkInstalledPackage(&refusal);
        if (differs != ERROR_SUCCESS) {
            *code = differs;
            *detail = refusal;
            return nullptr;
        }
        // "00000000" stands in when the record has no installDate string.
        s->props.insert(QStringLiteral("Installed"), s->manifest.value(QStringLiteral("installDate")).toString(
                                                         QStringLiteral("00000000")));
        s->props.insert(QStringLiteral("ProductState"), QString::number(INSTALLSTATE_DEFAULT));
    } else {
        s->props.insert(QStringLiteral("ProductState"), QString::number(INSTALLSTATE_UNKNOWN));
    }
    // The drive is made once the package is known whole, by the run that
    // holds the root: a run refused before changes nothing on it.
    // A drive that cannot be made (a link standing there) fails the run with
    // the reason; the package itself opened well.
    if (!sandbox::makeFolders(root + QLatin1String("/C"), nullptr, &why)) {
        *code = ERROR_INSTALL_FAILURE;
        *detail = QStringLiteral("The sandbox's drive C cannot be made: %1").arg(why);
        return nullptr;
    }
    *code = ERROR_SUCCESS;
    return s;
}

// The checks run in order and the first difference found decides the result. An unreadable record,
// features or components that cannot be loaded, or a mismatched package code all use
// ERROR_USER_EXISTS. Only a version mismatch uses ERROR_PRODUCT_VERSION.
unsigned Session::checkInstalledPackage(QString *refusal)
{
    const QString product = props.value(QStringLiteral("ProductCode"));
    const QJsonObject &m = manifest;
    const QString version = props.value(QStringLiteral("ProductVersion"));
    const QString installedVersion = m.value(QStringLiteral("version")).toString();
    const auto listOf = [&m](const char *name) {
        QStringList out;
        for (const QJsonValue &v : m.value(QLatin1String(name)).toArray())
            out << v.toString();
        return out;
    };
    QString differs;
    unsigned code = ERROR_USER_EXISTS;
    unsigned loadCode = 0;
    QString loadDetail;
    if (m.isEmpty()) {
        differs = QStringLiteral("the product's record %1 cannot be read, so nothing tells which package it came "
                                 "from")
                      .arg(manifestPath(product));
    } else if (installedVersion != version) {
        code = ERROR_PRODUCT_VERSION;
        differs = QStringLiteral("version %1 is installed, the package is version %2").arg(installedVersion, version);
    } else if (!loadCostingTables(&loadCode, &loadDetail)) {
        differs = QStringLiteral("its features and components cannot be read (%1)").arg(loadDetail);
    } else {
        const QString packageCode = db->packageCode();
        const QString installedCode = m.value(QStringLiteral("packageCode")).toString();
        const QStringList knownFeatures = listOf("packageFeatures");
        const QStringList knownComponents = listOf("packageComponents");
        // Package codes are compared without case. An empty code in either place is a mismatch.
        if (packageCode.isEmpty() || installedCode.compare(packageCode, Qt::CaseInsensitive) != 0) {
            differs = QStringLiteral("the package %1 is not the one it was installed from (%2)")
                          .arg(packageCode.isEmpty() ? QStringLiteral("without a package code") : packageCode,
                               installedCode.isEmpty() ? QStringLiteral("not recorded") : installedCode);
        }
        // Names must match exactly. Only features and components the package adds are refused;
        // ones the record knows but the package lacks pass. Each loop stops once differs is set.
        for (int i = 0; differs.isEmpty() && i < features.size(); ++i)
            if (!knownFeatures.contains(features[i].name))
                differs = QStringLiteral("the package has the feature %1, which the installed product does not know")
                              .arg(features[i].name);
        for (int i = 0; differs.isEmpty() && i < components.size(); ++i)
            if (!knownComponents.contains(components[i].name))
                differs = QStringLiteral("the package has the component %1, which the installed product does not know")
                              .arg(components[i].name);
    }
    if (differs.isEmpty())
        return ERROR_SUCCESS;
    // [1] is the product code and [2] the difference. The same record goes to the handler, then is
    // formatted for *refusal and the log.
    Record r(2);
    r.setText(0, code == ERROR_PRODUCT_VERSION
                     ? QStringLiteral("Another version of this product is already installed. Installation of this "
                                      "version cannot continue: [2]. Nothing was changed.")
                     : QStringLiteral("This package is not the one the installed product [1] came from: [2]. "
                                      "Nothing was changed."));
    r.setText(1, product);
    r.setText(2, differs);
    message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, r);
    *refusal = Formatter::formatRecord(r, this);
    ui::log(QStringLiteral("The package is refused: %1").arg(*refusal));
    return code;
}

// Properties shadow folders: a property named like a Directory key hides that folder's resolved
// path.
QString Session::property(const QString &name) const
{
    const auto it = props.constFind(name);
    if (it != props.constEnd())
        return *it;
    return resolvedTargets.value(name); // a folder's property is its path
}

// An empty value removes the property rather than storing "". After that, property() falls back to
// a folder of that name, if there is one.
void Session::setProperty(const QString &name, const QString &value)
{
    if (value.isEmpty())
        props.remove(name);
    else
        props.insert(name, value);
}

// An unknown name gives INSTALLSTATE_UNKNOWN. With action true the requested state is returned,
// otherwise the installed one.
int Session::featureState(const QString &name, bool action) const
{
    auto it = featureIndex.find(name);
    if (it == featureIndex.end())
        return INSTALLSTATE_UNKNOWN;
    const FeatureRow &f = features[*it];
    return action ? f.action : f.installed;
}

int Session::componentState(const QString &name, bool action) const
{
    auto it = componentIndex.find(name);
    if (it == componentIndex.end())
        return INSTALLSTATE_UNKNOWN;
    const ComponentRow &c = components[*it];
    return action ? c.action : c.installed;
}

// The path is the component's resolved folder, which ends in "\", followed by the file's long
// name. For example, "C:\Program Files\X\" + "app.exe". It is empty while the folder is
// unresolved.
QString Session::fileTargetPath(const QString &fileKey) const
{
    auto it = fileIndex.find(fileKey);
    if (it == fileIndex.end())
        return QString();
    const FileRow &f = files[*it];
    const QString dir = componentDirectory(components[f.component].name);
    return dir.isEmpty() ? QString() : dir + f.name;
}

QString Session::componentDirectory(const QString &component) const
{
    auto it = componentIndex.find(component);
    if (it == componentIndex.end())
        return QString();
    return resolvedTargets.value(components[*it].directory);
}

// Only the first reason is kept. This is const because formatting works on a const context, which
// is why formatRefusal is mutable.
void Session::formatRefused(const QString &why) const
{
    if (formatRefusal.isEmpty())
        formatRefusal = why;
}

// The refusal is cleared on every call, so it never carries over to the next action. A failed
// result passes unchanged and drops the refusal. Only a success is turned into
// ERROR_INSTALL_FAILURE, with an error message.
unsigned Session::endAction(const QString &action, unsigned result)
{
    const QString why = formatRefusal;
    formatRefusal.clear();
    if (why.isEmpty() || result != ERROR_SUCCESS)
        return result;
    Record r(2);
    r.setText(0, QStringLiteral("Action [1] cannot format a text of the package: [2]"));
    r.setText(1, action);
    r.setText(2, why);
    message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, r);
    return ERROR_INSTALL_FAILURE;
}

int Session::message(UINT type, const Record &record)
{
    // The session is passed along, so the record's fields are formatted against its properties.
    return ui::send(type, record, this);
}

int Session::actionStart(const QString &action, const QString &description, const QString &templ)
{
    // Fields 1 to 3 carry the action, description and template. Field 0 is left unset.
    Record r(3);
    r.setText(1, action);
    r.setText(2, description);
    r.setText(3, templ);
    return message(INSTALLMESSAGE_ACTIONSTART, r);
}

} // namespace winmsi
