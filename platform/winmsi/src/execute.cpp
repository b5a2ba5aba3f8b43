// ExecuteAction: install, remove, repair, modify and update inside the sandbox,
// all or nothing.
#include "execute.h"

#include "cabinet.h"
#include "sandboxfs.h"
#include "sandbox.h"
#include "session.h"
#include "uimessages.h"
#include "winmsierror.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <glib-object.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace winmsi_error;

namespace winmsi {

namespace {

const QSet<QString> &uiActionNames()
{
    static const QSet<QString> names = {
        QStringLiteral("AppSearch"),       QStringLiteral("LaunchConditions"),
        QStringLiteral("FindRelatedProducts"), QStringLiteral("CostInitialize"),
        QStringLiteral("FileCost"),        QStringLiteral("CostFinalize"),
        QStringLiteral("InstallValidate"), QStringLiteral("ValidateProductID"),
        QStringLiteral("MigrateFeatureStates"),
    };
    return names;
}

const QSet<QString> &executeActionNames()
{
    static const QSet<QString> names = {
        QStringLiteral("InstallInitialize"),  QStringLiteral("ProcessComponents"),
        QStringLiteral("RemoveExistingProducts"), QStringLiteral("RemoveShortcuts"),
        QStringLiteral("RemoveRegistryValues"), QStringLiteral("RemoveFiles"),
        QStringLiteral("RemoveFolders"),      QStringLiteral("CreateFolders"),
        QStringLiteral("InstallFiles"),       QStringLiteral("CreateShortcuts"),
        QStringLiteral("WriteRegistryValues"), QStringLiteral("RegisterProduct"),
        QStringLiteral("PublishFeatures"),    QStringLiteral("PublishProduct"),
        QStringLiteral("ScheduleReboot"),     QStringLiteral("InstallFinalize"),
    };
    return names;
}

QString rootName(int root)
{
    switch (root) {
    case 0:
        return QStringLiteral("HKCR");
    case 1:
        return QStringLiteral("HKCU");
    case 3:
        return QStringLiteral("HKU");
    default:
        return QStringLiteral("HKLM"); // 2, and -1 for a per-machine installation
    }
}

QString longName(const QString &name)
{
    return name.contains(QLatin1Char('|')) ? name.section(QLatin1Char('|'), 1) : name;
}

QString folderOf(const QString &windowsFile)
{
    return windowsFile.left(windowsFile.lastIndexOf(QLatin1Char('\\')) + 1);
}

QString fileNameOf(const QString &windowsFile)
{
    return windowsFile.mid(windowsFile.lastIndexOf(QLatin1Char('\\')) + 1);
}

// Makes the run's own `folders` (each below the one before) new: a folder
// that was there already (planted before the run made it) refuses them, and
// *made lists what was made, for the caller to take away.
bool makeNewFolders(const QStringList &folders, QStringList *made, QString *why)
{
    if (!sandbox::makeFolders(folders.last(), made, why))
        return false;
    for (const QString &folder : folders)
        if (!made->contains(folder)) {
            *why = QStringLiteral("%1 is there already; a run's folder is made new").arg(folder);
            return false;
        }
    return true;
}

// No cabinet beside a driver package is larger; one that says it is, is
// refused by its size.
constexpr qint64 kCabinetLimit = qint64(1) << 30;

QJsonArray toArray(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

QStringList toList(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << e.toString();
    return out;
}

} // namespace

GInputStream *Session::openCabinet(const QString &cab, QString *why, bool *missing) const
{
    *missing = false;
    if (cab.startsWith(QLatin1Char('#'))) {
        GInputStream *stream = db->openStream(cab.mid(1));
        *missing = !stream;
        return stream;
    }
    if (!sandbox::isBareName(cab)) {
        *why = QStringLiteral("the cabinet name %1 is not a bare name").arg(cab);
        return nullptr;
    }
    // Beside the package; else beside the setup program, where the package
    // itself lay before the program unpacked it into a folder of its run;
    // else in the other places the program names (CABINETPATH).
    QStringList folders = {QFileInfo(packagePath).absolutePath()};
    const QStringList named = QStringList{props.value(QStringLiteral("SETUPEXEDIR"))}
        + props.value(QStringLiteral("CABINETPATH")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &folder : named)
        if (!folder.isEmpty() && QFileInfo(folder).isAbsolute() && !folders.contains(QDir::cleanPath(folder)))
            folders << QDir::cleanPath(folder);
    for (const QString &folder : folders) {
        // A regular file only, its size looked at before anything of it is read.
        const QString file = folder + QLatin1Char('/') + cab;
        int fd = sandboxfs::OpenFile(folder, file, O_RDONLY, false, why);
        if (fd < 0 && errno == ENOENT)
            continue;
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > kCabinetLimit) {
            *why = QStringLiteral("%1 is longer than %2 bytes; it is not read").arg(file).arg(kCabinetLimit);
            ::close(fd);
            fd = -1;
        }
        return fd >= 0 ? cabinetFileStream(fd, why) : nullptr;
    }
    *missing = true;
    return nullptr;
}

QString Session::cabinetLies() const
{
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!db->selectIfPresent(QStringLiteral("Media"), QStringLiteral("SELECT `Cabinet` FROM `Media`"), &rows, &code,
                             &detail))
        return QString(); // the costing says what is wrong with the table
    for (const Record &r : rows) {
        const QString cab = r.text(1);
        if (cab.isEmpty())
            continue;
        QString why;
        bool missing = false;
        GInputStream *stream = openCabinet(cab, &why, &missing);
        if (!stream)
            continue; // told when the files are placed
        const QString lie = cabinetLayoutLies(stream);
        g_object_unref(stream);
        if (!lie.isEmpty())
            return QStringLiteral("the cabinet %1 does not hold what the package lists (%2)")
                .arg(cab.startsWith(QLatin1Char('#')) ? cab.mid(1) : cab, lie);
    }
    return QString();
}

unsigned Session::executeAction()
{
    Executor executor(*this);
    return executor.run();
}

Executor::Executor(Session &session)
    : s(session)
{
}

// ---- messages -------------------------------------------------------------

bool Executor::send(unsigned type, const Record &record)
{
    const int answer = s.message(type, record);
    if (answer == WINMSI_IDCANCEL)
        cancelled = true;
    return !cancelled;
}

bool Executor::progress(qint64 ticks)
{
    Record r(2);
    r.setInteger(1, 2);
    r.setInteger(2, int(qMin<qint64>(ticks, INT_MAX)));
    return send(INSTALLMESSAGE_PROGRESS, r);
}

bool Executor::actionStart(const QString &action)
{
    QString templ;
    const QString description = s.actionDescription(action, &templ);
    Record r(3);
    r.setText(1, action);
    r.setText(2, description);
    r.setText(3, templ);
    return send(INSTALLMESSAGE_ACTIONSTART, r);
}

bool Executor::actionData(const QString &a1, const QString &a9, const QString &a6, const QString &a2,
                          const QString &a3)
{
    const int count = !a9.isEmpty() ? 9 : !a6.isEmpty() ? 6 : !a3.isEmpty() ? 3 : !a2.isEmpty() ? 2 : 1;
    Record r(count);
    r.setText(1, a1);
    r.setText(2, a2);
    r.setText(3, a3);
    r.setText(6, a6);
    r.setText(9, a9);
    return send(INSTALLMESSAGE_ACTIONDATA, r);
}

unsigned Executor::fail(const QString &message, const QString &detail)
{
    // A path refused by the sandbox says why.
    Record r(refused.isEmpty() ? 1 : 2);
    r.setText(0, refused.isEmpty() ? message : message + QStringLiteral(": [2]"));
    r.setText(1, detail);
    if (!refused.isEmpty())
        r.setText(2, refused);
    refused.clear();
    s.message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, r);
    ui::log(QStringLiteral("ExecuteAction failed: %1 %2").arg(Formatter::formatRecord(r, &s), detail));
    error = detail;
    return ERROR_INSTALL_FAILURE;
}

// ---- the run ---------------------------------------------------------------

unsigned Executor::run()
{
    if (sandbox::root().isEmpty())
        return fail(QStringLiteral("No sandbox root"), QString());
    if (!registry.load(&refused))
        return fail(QStringLiteral("The sandbox registry cannot be read"), QString());

    Record c(3);
    c.setInteger(1, 0);
    c.setInteger(2, 1033);
    c.setInteger(3, 1252);
    s.message(INSTALLMESSAGE_COMMONDATA, c);
    Record caption(2);
    caption.setInteger(1, 1);
    caption.setText(2, s.property(QStringLiteral("ProductName")));
    s.message(INSTALLMESSAGE_COMMONDATA, caption);
    Record cancelShown(2);
    cancelShown.setInteger(1, 2);
    cancelShown.setInteger(2, 1);
    s.message(INSTALLMESSAGE_COMMONDATA, cancelShown);

    QList<QPair<QString, QString>> sequence; // action, condition
    if (s.db->hasTable(QStringLiteral("InstallExecuteSequence"))) {
        QList<Record> rows;
        unsigned code = 0;
        QString detail;
        if (!s.db->select(QStringLiteral("SELECT `Action`, `Condition`, `Sequence` FROM `InstallExecuteSequence` "
                                         "ORDER BY `Sequence`"),
                          &rows, &code, &detail))
            return fail(QStringLiteral("The execute sequence cannot be read"), detail);
        for (const Record &r : rows)
            if (r.fields[3].kind == Field::Integer && r.fields[3].integer > 0)
                sequence.append({r.text(1), r.text(2)});
    }

    bool finalized = false;
    for (const auto &row : sequence) {
        const QString &action = row.first;
        if (!row.second.isEmpty()) {
            const ConditionEvaluator::Result c = ConditionEvaluator::evaluate(row.second, s);
            if (c == ConditionEvaluator::Error) {
                const unsigned r = fail(QStringLiteral("Bad condition of action [1]"), action);
                if (prepared)
                    rollback();
                return r;
            }
            if (c == ConditionEvaluator::False)
                continue;
        }
        s.formatRefusal.clear();
        const unsigned r = s.endAction(action, runAction(action));
        if (r == ERROR_FUNCTION_NOT_CALLED) {
            ui::log(QStringLiteral("Action %1 is not known; skipped").arg(action));
            continue;
        }
        if (cancelled || r == ERROR_INSTALL_USEREXIT) {
            if (prepared)
                rollback();
            return ERROR_INSTALL_USEREXIT;
        }
        if (r != ERROR_SUCCESS) {
            if (prepared)
                rollback();
            // A package found damaged while it is carried out says so.
            return r == ERROR_INSTALL_PACKAGE_INVALID ? r : ERROR_INSTALL_FAILURE;
        }
        if (action == QLatin1String("InstallFinalize"))
            finalized = true;
    }
    if (prepared && !finalized) {
        const unsigned r = commit();
        if (r != ERROR_SUCCESS)
            return r;
    }
    return ERROR_SUCCESS;
}

unsigned Executor::runAction(const QString &action)
{
    if (uiActionNames().contains(action)) {
        if (prepared)
            return ERROR_SUCCESS; // the plan is made; the sandbox is changing
        bool known = false;
        return s.runSequenceAction(action, &known);
    }
    if (!executeActionNames().contains(action)) {
        bool found = false;
        const unsigned r = s.runCustomAction(action, &found);
        return found ? r : ERROR_FUNCTION_NOT_CALLED;
    }
    if (action == QLatin1String("InstallInitialize")) {
        if (!actionStart(action))
            return ERROR_INSTALL_USEREXIT;
        return prepare();
    }
    if (!prepared) {
        const unsigned r = prepare();
        if (r != ERROR_SUCCESS)
            return r;
    }
    if (!actionStart(action))
        return ERROR_INSTALL_USEREXIT;
    if (action == QLatin1String("RemoveExistingProducts"))
        return removeExistingProducts();
    if (action == QLatin1String("RemoveShortcuts") || action == QLatin1String("RemoveFiles")
        || action == QLatin1String("RemoveRegistryValues"))
        return removeOwn(action);
    if (action == QLatin1String("InstallFiles"))
        return installFiles();
    if (action == QLatin1String("CreateShortcuts"))
        return createShortcuts();
    if (action == QLatin1String("WriteRegistryValues"))
        return writeRegistryValues();
    if (action == QLatin1String("RegisterProduct")) {
        const QString key = SandboxRegistry::uninstallKey(s.property(QStringLiteral("ProductCode")));
        if (!actionData(s.property(QStringLiteral("ProductName"))))
            return ERROR_INSTALL_USEREXIT;
        if (removing) {
            registry.removeKey(key);
        } else {
            registry.setValue(key, QStringLiteral("ProductCode"), s.property(QStringLiteral("ProductCode")));
            registry.setValue(key, QStringLiteral("UpgradeCode"), s.property(QStringLiteral("UpgradeCode")));
            registry.setValue(key, QStringLiteral("DisplayName"), s.property(QStringLiteral("ProductName")));
            registry.setValue(key, QStringLiteral("DisplayVersion"), s.property(QStringLiteral("ProductVersion")));
            registry.setValue(key, QStringLiteral("Publisher"), s.property(QStringLiteral("Manufacturer")));
            registry.setValue(key, QStringLiteral("Language"), s.property(QStringLiteral("ProductLanguage")));
            QString location = s.property(QStringLiteral("ARPINSTALLLOCATION"));
            if (location.isEmpty())
                location = s.resolvedTargets.value(QStringLiteral("INSTALLLOCATION"));
            registry.setValue(key, QStringLiteral("InstallLocation"), location);
            const QString date = s.manifest.value(QStringLiteral("installDate")).toString();
            registry.setValue(key, QStringLiteral("InstallDate"),
                              date.isEmpty() ? QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) : date);
            registry.setValue(key, QStringLiteral("WindowsInstaller"), QStringLiteral("1"));
        }
        return progress(1) ? ERROR_SUCCESS : ERROR_INSTALL_USEREXIT;
    }
    if (action == QLatin1String("ScheduleReboot")) {
        rebootLines << QStringLiteral("reboot\t%1").arg(s.property(QStringLiteral("ProductCode")));
        return ERROR_SUCCESS;
    }
    if (action == QLatin1String("InstallFinalize"))
        return commit();
    return ERROR_SUCCESS; // ProcessComponents, Publish*, CreateFolders, RemoveFolders: nothing more here
}

// ---- the plan --------------------------------------------------------------

unsigned Executor::prepare()
{
    QString detail;
    if (!s.costFinalized) {
        if (!s.costFinalize(&detail))
            return fail(QStringLiteral("[1]"), detail);
    } else {
        if (!s.resolveDirectories(&detail))
            return fail(QStringLiteral("[1]"), detail);
        s.evaluateComponentConditions();
        s.applyRequestProperties();
        s.updateComponentActions();
        s.updateSpaceProperties();
    }

    removing = true;
    for (const FeatureRow &f : s.features)
        if (f.action == INSTALLSTATE_LOCAL || (f.installed == INSTALLSTATE_LOCAL && f.action != INSTALLSTATE_ABSENT))
            removing = false;
    if (!s.productInstalled() && removing)
        removing = false; // a package without features still registers

    if (!removing && s.props.value(QStringLiteral("PrimaryVolumeSpaceRemaining")).toLongLong() < 0) {
        Record r(0);
        r.setText(0, QStringLiteral("Out of disk space on [1]"));
        s.message(INSTALLMESSAGE_OUTOFDISKSPACE, r);
        return fail(QStringLiteral("Out of disk space"), s.props.value(QStringLiteral("PrimaryVolumePath")));
    }

    // Older products to replace.
    const QString own = s.property(QStringLiteral("ProductCode"));
    if (!removing && s.db->hasTable(QStringLiteral("Upgrade"))) {
        QList<Record> rows;
        unsigned code = 0;
        if (!s.db->select(QStringLiteral("SELECT `Attributes`, `ActionProperty` FROM `Upgrade`"), &rows, &code,
                          &detail))
            return fail(QStringLiteral("The Upgrade table cannot be read"), detail);
        for (const Record &r : rows) {
            if (r.fields[1].integer & 0x2) // detect only
                continue;
            for (const QString &p : s.property(r.text(2)).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                if (p.compare(own, Qt::CaseInsensitive) == 0 || olderProducts.contains(p))
                    continue;
                if (!registry.hasKey(SandboxRegistry::uninstallKey(p)))
                    continue;
                olderProducts << p;
                olderManifests.insert(p, Session::readManifest(p));
            }
        }
    }

    const bool reinstall = !s.property(QStringLiteral("REINSTALL")).isEmpty();
    const QJsonObject oldFiles = s.manifest.value(QStringLiteral("files")).toObject();
    const QJsonObject oldShortcuts = s.manifest.value(QStringLiteral("shortcuts")).toObject();
    for (int ci = 0; ci < s.components.size(); ++ci) {
        const ComponentRow &c = s.components[ci];
        const bool stays = c.action == INSTALLSTATE_LOCAL
            || (c.installed == INSTALLSTATE_LOCAL && c.action != INSTALLSTATE_ABSENT);
        if (stays && !removing)
            installedComponentsAfter.insert(c.name);
        if (c.action == INSTALLSTATE_ABSENT || (removing && c.installed == INSTALLSTATE_LOCAL)) {
            QList<RemoveItem> items;
            for (const QString &p : toList(oldFiles.value(c.name)) + toList(oldShortcuts.value(c.name)))
                items.append({p, false});
            ownRemovals.insert(c.name, items);
            continue;
        }
        if (c.action != INSTALLSTATE_LOCAL)
            continue;
        const QString dir = s.resolvedTargets.value(c.directory);
        if (dir.isEmpty() && !c.files.isEmpty())
            return fail(QStringLiteral("The folder of component [1] has no path"), c.name);
        for (int fi : c.files) {
            const QString target = sandbox::childPath(dir, s.files[fi].name, false);
            if (target.isEmpty())
                return fail(QStringLiteral("The file name [1] leaves its folder"), s.files[fi].name);
            const bool need = c.installed != INSTALLSTATE_LOCAL || reinstall
                || !QFileInfo::exists(sandbox::hostPath(target));
            if (need) {
                installs.append({fi, target, false});
                totalTicks += qMax<qint64>(s.files[fi].size, 1);
            }
        }
    }

    if (!removing && s.db->hasTable(QStringLiteral("Shortcut"))) {
        QList<Record> rows;
        unsigned code = 0;
        if (!s.db->select(QStringLiteral("SELECT `Shortcut`, `Directory_`, `Name`, `Component_`, `Target` FROM "
                                         "`Shortcut`"),
                          &rows, &code, &detail))
            return fail(QStringLiteral("The Shortcut table cannot be read"), detail);
        const QString desktop = s.resolvedTargets.value(QStringLiteral("DesktopFolder"),
                                                        s.property(QStringLiteral("DesktopFolder")));
        for (const Record &r : rows) {
            auto ci = s.componentIndex.find(r.text(4));
            if (ci == s.componentIndex.end())
                continue;
            const ComponentRow &c = s.components[*ci];
            if (c.action != INSTALLSTATE_LOCAL)
                continue;
            const QString dir = s.resolvedTargets.value(r.text(2));
            if (dir.isEmpty())
                return fail(QStringLiteral("The folder of shortcut [1] has no path"), r.text(1));
            // Desktop shortcuts only when the package's choice asks for them.
            if ((r.text(2) == QLatin1String("DesktopFolder") || dir.compare(desktop, Qt::CaseInsensitive) == 0)
                && s.property(QStringLiteral("INSTALLDESKTOPSHORTCUT")) != QLatin1String("1"))
                continue;
            const QString name = longName(r.text(3));
            const QString path = sandbox::childPath(dir, name + QStringLiteral(".lnk"), false);
            if (path.isEmpty())
                return fail(QStringLiteral("The shortcut name [1] leaves its folder"), name);
            shortcuts.append({c.name, name, Formatter::formatText(r.text(5), nullptr, &s), path});
            totalTicks += 1;
        }
    }

    if (!removing && s.db->hasTable(QStringLiteral("Registry"))) {
        QList<Record> rows;
        unsigned code = 0;
        if (!s.db->select(QStringLiteral("SELECT `Registry`, `Root`, `Key`, `Name`, `Value`, `Component_` FROM "
                                         "`Registry`"),
                          &rows, &code, &detail))
            return fail(QStringLiteral("The Registry table cannot be read"), detail);
        for (const Record &r : rows) {
            auto ci = s.componentIndex.find(r.text(6));
            if (ci == s.componentIndex.end() || s.components[*ci].action != INSTALLSTATE_LOCAL)
                continue;
            registryWrites.append({r.text(6),
                                   rootName(r.fields[2].integer) + QLatin1Char('\\')
                                       + Formatter::formatText(r.text(3), nullptr, &s),
                                   Formatter::formatText(r.text(4), nullptr, &s),
                                   Formatter::formatText(r.text(5), nullptr, &s)});
            totalTicks += 1;
        }
    }
    for (const QList<RemoveItem> &items : ownRemovals)
        totalTicks += items.size();
    for (const QJsonObject &m : olderManifests) {
        for (const QJsonValue &v : m.value(QStringLiteral("files")).toObject())
            totalTicks += v.toArray().size();
        totalTicks += 1;
    }

    const unsigned linked = checkPlannedPaths();
    if (linked != ERROR_SUCCESS)
        return linked;
    const unsigned inUse = checkFilesInUse();
    if (inUse != ERROR_SUCCESS)
        return inUse;

    const QString runName = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(
        QDateTime::currentMSecsSinceEpoch());
    rollbackDir = sandbox::root() + QStringLiteral("/C/Config.Msi/") + runName;
    // The root records this run as in progress before its folder is made:
    // only the journal of the run it names is ever undone.
    if (!RollbackJournal::markInProgress(runName, &refused))
        return fail(QStringLiteral("The run cannot be recorded as in progress"), RollbackJournal::markPath());
    // The run's folder and its stage are made new by the run: nothing planted
    // there before is written into or taken for the run's own.
    QStringList made;
    if (!makeNewFolders({rollbackDir, rollbackDir + QStringLiteral("/stage")}, &made, &refused)) {
        const unsigned r = fail(QStringLiteral("The rollback folder cannot be made"), rollbackDir);
        for (int i = made.size() - 1; i >= 0; --i)
            sandbox::removeFolder(made[i], nullptr);
        RollbackJournal::clearInProgress();
        return r;
    }
    // The run is recorded as in progress before its first change, and the
    // folders that hold its record are on disk.
    QSet<QString> parents;
    for (const QString &folder : std::as_const(made))
        parents.insert(folder.left(folder.lastIndexOf(QLatin1Char('/'))));
    if (!record.begin(rollbackDir,
                      QStringLiteral("%1 %2").arg(s.property(QStringLiteral("ProductCode")),
                                                  removing ? QStringLiteral("remove") : QStringLiteral("install")),
                      &token, &refused)
        || !RollbackJournal::syncFolders(parents, &refused)) {
        const unsigned r = fail(QStringLiteral("The run's journal cannot be made"), rollbackDir);
        record.close();
        RollbackJournal::cleanUp(rollbackDir, {}, token, RollbackJournal::Ended::NotBegun, nullptr);
        for (int i = made.size() - 1; i >= 0; --i)
            sandbox::removeFolder(made[i], nullptr);
        RollbackJournal::clearInProgress();
        return r;
    }
    prepared = true;

    // The script is generated, then run.
    static const QStringList scriptActions = {
        QStringLiteral("RemoveExistingProducts"), QStringLiteral("RemoveShortcuts"),
        QStringLiteral("RemoveRegistryValues"),  QStringLiteral("RemoveFiles"),
        QStringLiteral("InstallFiles"),          QStringLiteral("CreateShortcuts"),
        QStringLiteral("WriteRegistryValues"),   QStringLiteral("RegisterProduct"),
    };
    Record reset(4);
    reset.setInteger(1, 0);
    reset.setInteger(2, scriptActions.size());
    reset.setInteger(3, 0);
    reset.setInteger(4, 1);
    if (!send(INSTALLMESSAGE_PROGRESS, reset))
        return ERROR_INSTALL_USEREXIT;
    Record info(3);
    info.setInteger(1, 1);
    info.setInteger(2, 1);
    info.setInteger(3, 0);
    if (!send(INSTALLMESSAGE_PROGRESS, info))
        return ERROR_INSTALL_USEREXIT;
    for (int i = 0; i < scriptActions.size(); ++i)
        if (!progress(1))
            return ERROR_INSTALL_USEREXIT;
    Record run(4);
    run.setInteger(1, 0);
    run.setInteger(2, int(qMin<qint64>(totalTicks + 1, INT_MAX)));
    run.setInteger(3, 0);
    run.setInteger(4, 0);
    if (!send(INSTALLMESSAGE_PROGRESS, run))
        return ERROR_INSTALL_USEREXIT;
    return ERROR_SUCCESS;
}

unsigned Executor::checkPlannedPaths()
{
    // Each path the run would change, as a local path, with its Windows name.
    QList<QPair<QString, QString>> paths;
    const auto add = [&](const QString &windows) { paths.append({sandbox::hostPath(windows), windows}); };
    for (const InstallItem &i : std::as_const(installs))
        add(i.target);
    for (const QList<RemoveItem> &items : std::as_const(ownRemovals))
        for (const RemoveItem &r : items)
            add(r.target);
    for (const ShortcutItem &sc : std::as_const(shortcuts))
        add(sc.path);
    const QSet<QString> folders = [&] {
        QStringList all = toList(s.manifest.value(QStringLiteral("folders")));
        for (const ComponentRow &c : std::as_const(s.components))
            if (c.action == INSTALLSTATE_LOCAL || c.action == INSTALLSTATE_ABSENT)
                all << s.resolvedTargets.value(c.directory);
        for (const QJsonObject &m : std::as_const(olderManifests))
            all += toList(m.value(QStringLiteral("folders")));
        return QSet<QString>(all.begin(), all.end());
    }();
    for (const QString &f : folders)
        if (!f.isEmpty())
            add(f);
    for (const QJsonObject &m : std::as_const(olderManifests)) {
        for (const QJsonValue &v : m.value(QStringLiteral("files")).toObject())
            for (const QString &p : toList(v))
                add(p);
        for (const QJsonValue &v : m.value(QStringLiteral("shortcuts")).toObject())
            for (const QString &p : toList(v))
                add(p);
    }
    // The records: the product's, those of the products it replaces, the registry.
    paths.append({Session::manifestPath(s.property(QStringLiteral("ProductCode"))), QString()});
    for (const QString &older : std::as_const(olderProducts))
        paths.append({Session::manifestPath(older), QString()});
    paths.append({SandboxRegistry::path(), QString()});
    // A link at the path or at a folder above it is refused before anything
    // changes (nothing is read or written through a link). Each folder is
    // walked to once: where it is not there, nothing below it is.
    const QString root = sandbox::root();
    sandboxfs::HeldFolders held(root);
    QHash<QString, int> folderThere; // 1 there, 0 not, -1 refused
    for (const auto &path : std::as_const(paths)) {
        if (path.first.isEmpty())
            continue;
        const QString folder = path.first.left(path.first.lastIndexOf(QLatin1Char('/')));
        auto there = folderThere.find(folder);
        if (there == folderThere.end())
            there = folderThere.insert(folder, folder == root ? 1 : sandbox::probe(folder, &refused));
        if (*there < 0 || (*there > 0 && sandbox::probe(path.first, &refused, &held) < 0))
            return fail(QStringLiteral("Could not write to [1]"), path.second.isEmpty() ? path.first : path.second);
    }
    refused.clear();
    return ERROR_SUCCESS;
}

unsigned Executor::checkFilesInUse()
{
    for (;;) {
        QStringList apps;
        QSet<QString> held;
        const QHash<QString, QString> inUse = sandbox::applicationsInUse();
        auto check = [&](const QString &target) {
            if (inUse.isEmpty())
                return;
            const QString app = inUse.value(target.toCaseFolded());
            if (app.isEmpty() || !QFileInfo::exists(sandbox::hostPath(target)))
                return;
            held.insert(target.toLower());
            if (!apps.contains(app))
                apps << app;
        };
        for (const InstallItem &i : installs)
            check(i.target);
        for (const QList<RemoveItem> &items : ownRemovals)
            for (const RemoveItem &r : items)
                check(r.target);
        for (const QJsonObject &m : olderManifests)
            for (const QJsonValue &v : m.value(QStringLiteral("files")).toObject())
                for (const QJsonValue &p : v.toArray())
                    check(p.toString());
        if (apps.isEmpty())
            return ERROR_SUCCESS;
        // Each application as Windows names it: its process and its window title.
        Record r(apps.size() * 2);
        for (int i = 0; i < apps.size(); ++i) {
            r.setText(2 * i + 1, apps[i]);
            r.setText(2 * i + 2, apps[i]);
        }
        const int answer = s.message(INSTALLMESSAGE_FILESINUSE, r);
        if (answer == WINMSI_IDRETRY)
            continue;
        if (answer == WINMSI_IDCANCEL) {
            cancelled = true;
            return ERROR_INSTALL_USEREXIT;
        }
        // Continue: the held files are replaced or removed at the next restart.
        for (InstallItem &i : installs)
            if (held.contains(i.target.toLower()))
                i.atReboot = true;
        for (QList<RemoveItem> &items : ownRemovals)
            for (RemoveItem &item : items)
                if (held.contains(item.target.toLower()))
                    item.atReboot = true;
        heldAtReboot = held;
        return ERROR_SUCCESS;
    }
}

// ---- the changes -----------------------------------------------------------

namespace {
// The folders a batch keeps open, named to the executor while it lives.
class BatchFolders {
public:
    explicit BatchFolders(sandboxfs::HeldFolders **slot) : held(sandbox::root()), slot(slot) { *slot = &held; }
    ~BatchFolders() { *slot = nullptr; }
    BatchFolders(const BatchFolders &) = delete;
    BatchFolders &operator=(const BatchFolders &) = delete;
    sandboxfs::HeldFolders *get() { return &held; }

private:
    sandboxfs::HeldFolders held;
    sandboxfs::HeldFolders **slot;
};
} // namespace

QString Executor::nextBackup()
{
    return rollbackDir + QStringLiteral("/%1.rbf").arg(++backupCounter);
}

bool Executor::makeFolder(const QString &windowsFolder, bool journal)
{
    const QString n = sandbox::normaliseWindowsPath(windowsFolder);
    if (n.isEmpty())
        return false;
    static const QSet<QString> standard = Session::standardFolderPaths();
    const QString host = sandbox::hostPath(n);
    // One walk from the root, each folder opened without following a link.
    QStringList made;
    const bool ok = (!journal || journalMissingFolders(host)) && sandbox::makeFolders(host, &made, &refused);
    // From the first folder made on, what planning found missing may be there.
    foldersStillMissing.clear();
    for (const QString &folder : made) {
        // The made folder's Windows path: the same components below the drive.
        const QString below = folder.mid(host.size() - (n.size() - 4));
        const QString windows = n.left(3) + QString(below).replace(QLatin1Char('/'), QLatin1Char('\\'))
            + QLatin1Char('\\');
        if (!below.isEmpty() && !standard.contains(windows))
            createdFolders << windows;
    }
    return ok;
}

FileMark Executor::stagedMark(const QString &staged, const sandboxfs::Identity *made)
{
    // An unpacked file is known by what was made under its name: its inode
    // and birth time tell it the run's, and what arrives where it is placed
    // is checked against them (placedAsPlanned). Without a birth time, the
    // token it carries is read.
    const bool byBirth = made && made->born != 0;
    if (byBirth) {
        FileMark m = FileMark::ofIdentity(*made, true);
        m.token = token;
        return m;
    }
    FileMark m = FileMark::ofOwnFile(staged, &refused, true, batch);
    if (!m.isSet())
        return m;
    if (made && (m.inode != made->inode || m.born != made->born || m.size != made->size)) {
        refused = QStringLiteral("%1 is not the file the run unpacked there (it was replaced); it is not placed")
                      .arg(staged);
        return FileMark();
    }
    if (m.token != token) {
        refused = QStringLiteral("%1 does not carry the run's token: it is not a file the run made; it is not placed")
                      .arg(staged);
        return FileMark();
    }
    return m;
}

void Executor::moveBack(const QString &at, const QString &to, const sandboxfs::Identity &brought)
{
    if (brought.inode == 0)
        return; // nothing is known to have arrived
    // Moved as it stands (a link as a link), taking no name that is there;
    // then it must be what the run's rename brought: anything that took the
    // name meanwhile goes back where it was found.
    QString why;
    sandboxfs::Identity back;
    if (!sandbox::rename(at, to, &why, false, &back, nullptr, true)) {
        note(QStringLiteral("%1 could not be moved back to %2").arg(at, to), why);
        return;
    }
    if (back.inode == brought.inode && back.born == brought.born)
        return;
    if (!sandbox::rename(to, at, &why, false, nullptr, nullptr, true))
        note(QStringLiteral("What took the name %1 after the run's change could not be put back there; it is kept "
                            "in the rollback folder as %2")
                 .arg(at, to),
             why);
}

bool Executor::placedAsPlanned(const QString &from, const QString &host, const FileMark &planned,
                               const sandboxfs::Identity &id)
{
    if (id.regular && id.links == 1 && id.inode == planned.inode && id.born == planned.born && id.size == planned.size)
        return true;
    // Another file took the staged name after the change was planned, or the
    // placed one was given another name: what the rename brought goes back
    // where it came from, and the run stops.
    moveBack(host, from, id);
    refused = QStringLiteral("%1 is not what the run planned to place there (the staged file was replaced, or "
                             "given another name, after it was made); it was not left there")
                  .arg(host);
    return false;
}

bool Executor::movedAsidePlanned(const QString &host, const QString &backup, const FileMark &planned,
                                 const sandboxfs::Identity &id)
{
    if (id.regular && id.inode == planned.inode && id.born == planned.born && id.size == planned.size)
        return true;
    // What stood at the file's path when it was moved aside is not the file
    // planned (replaced after it was planned: a folder, another file): it
    // goes back to its place as it is, and the run stops.
    moveBack(backup, host, id);
    refused = QStringLiteral("%1 is not the file the run planned to remove (something else took its place after "
                             "the removal was planned); it was not removed")
                  .arg(host);
    return false;
}

bool Executor::planPlace(const QString &from, const QString &target, Planned *p, const sandboxfs::Identity *made)
{
    p->windowsFolder = folderOf(target);
    p->host = sandbox::hostPath(target);
    p->from = from;
    p->backup.clear();
    // The folder's place is the file's, without its name (the file's path
    // is well formed, and so is its folder's).
    if (p->host.isEmpty() || !journalMissingFolders(p->host.left(p->host.lastIndexOf(QLatin1Char('/')))))
        return false;
    // What the run finds there, and what it puts there: the undo removes or
    // puts back only these.
    int existing = 0;
    const FileMark found = foldersStillMissing.contains(p->host.left(p->host.lastIndexOf(QLatin1Char('/'))))
        ? FileMark()
        : FileMark::ofFile(p->host, &refused, &existing, batch);
    if (existing < 0)
        return false;
    const FileMark placed = stagedMark(from, made);
    if (!placed.isSet())
        return false;
    p->placed = placed;
    if (existing > 0) {
        p->backup = nextBackup();
        p->found = found;
        return journalled({Op::Replaced, p->host, p->backup, found, placed});
    }
    return journalled({Op::Created, p->host, QString(), FileMark(), placed});
}

bool Executor::planRemove(const QString &host, Planned *p, bool *planned)
{
    *planned = false;
    if (host.isEmpty())
        return false;
    sandboxfs::Identity id;
    const int existing = sandboxfs::Identify(sandbox::root(), host, &id, &refused, false, batch);
    if (existing <= 0)
        return existing == 0;
    // Only a file is moved aside: a folder (or anything but a regular file)
    // standing at the path of a file the product installed is not the
    // product's, and the run stops.
    if (!id.regular) {
        refused = QStringLiteral("%1 is not a file: a folder, or another kind of thing, stands where the product's "
                                 "file was; it is not removed")
                      .arg(host);
        return false;
    }
    const FileMark found = FileMark::ofIdentity(id);
    *p = Planned{QString(), host, nextBackup(), QString(), FileMark(), found};
    *planned = true;
    return journalled({Op::Removed, host, p->backup, found, FileMark()});
}

bool Executor::makePlanned(const Planned &p)
{
    // A folder is made (or found there) once; a folder that goes away later
    // fails the rename into it.
    if (!p.windowsFolder.isEmpty() && !foldersReady.contains(p.windowsFolder)) {
        if (!makeFolder(p.windowsFolder, false))
            return false;
        foldersReady.insert(p.windowsFolder);
    }
    // Neither name is taken from what stands there: a copy goes under a new
    // name, and a file placed never replaces one that appeared meanwhile at
    // its place (the run then stops, and its undo leaves that file).
    if (!p.backup.isEmpty()) {
        // What is moved aside must be what was planned to be.
        sandboxfs::Identity aside;
        if (!sandbox::rename(p.host, p.backup, &refused, false, &aside, batch)
            || !movedAsidePlanned(p.host, p.backup, p.found, aside))
            return false;
    }
    sandboxfs::Identity arrived;
    return p.from.isEmpty()
        || (sandbox::rename(p.from, p.host, &refused, false, &arrived, batch)
            && placedAsPlanned(p.from, p.host, p.placed, arrived));
}

bool Executor::placeFile(const QString &staged, const QString &target)
{
    // The placement's records (its missing folders' with it) are synced as one.
    Planned p;
    record.holdSync();
    return planPlace(staged, target, &p) && record.sync(&refused) && makePlanned(p);
}

bool Executor::journalled(const Op &op)
{
    if (!record.add(op, &refused))
        return false;
    journal.append(op);
    return true;
}

bool Executor::journalMissingFolders(const QString &hostFolder)
{
    const QString root = sandbox::root();
    if (hostFolder == root)
        return true;
    if (!hostFolder.startsWith(root + QLatin1Char('/')))
        return false;
    // A folder seen before had each folder above it looked at then.
    if (foldersJournalled.contains(hostFolder) || foldersPresent.contains(hostFolder))
        return true;
    QString walked = root;
    bool missing = false;
    for (const QString &part : hostFolder.mid(root.size() + 1).split(QLatin1Char('/'))) {
        walked += QLatin1Char('/') + part;
        // A folder recorded before (made, or to be made with its batch) is
        // this run's, and so is everything below it.
        if (foldersJournalled.contains(walked)) {
            missing = true;
            continue;
        }
        if (!missing && !foldersPresent.contains(walked)) {
            const int there = sandbox::probe(walked, &refused);
            if (there < 0)
                return false;
            missing = there == 0;
            if (!missing)
                foldersPresent.insert(walked);
        }
        if (missing) {
            if (!journalled({Op::Folder, walked, QString(), FileMark(), FileMark()}))
                return false;
            foldersJournalled.insert(walked);
            foldersStillMissing.insert(walked);
        }
    }
    return true;
}

bool Executor::replaceRecord(const QString &host, const QByteArray *bytes)
{
    // The records of the change (the folders first: an undo, walking back,
    // removes the file before them) are synced as one before it is made.
    record.holdSync();
    const QString folder = host.left(host.lastIndexOf(QLatin1Char('/')));
    if (bytes && !journalMissingFolders(folder))
        return false;
    QByteArray old;
    bool existed = false;
    QString backup;
    if (!journalRecordFile(host, bytes, &old, &existed, &backup) || !record.sync(&refused))
        return false;
    foldersStillMissing.clear();
    if (bytes && !sandbox::makeFolders(folder, nullptr, &refused))
        return false;
    // The copy is named by its record before it is written (until the copy is
    // whole, the undo finds no copy and leaves the record alone).
    if (!backup.isEmpty() && !sandbox::writeFile(backup, old, &refused, token))
        return false;
    if (!bytes)
        return sandbox::remove(host, &refused);
    // A record that was not there takes no place that something took
    // meanwhile, and the name leads to what the run wrote once it is there.
    const QString staged = rollbackDir + QStringLiteral("/%1.record").arg(++backupCounter);
    if (!sandbox::writeFile(staged, *bytes, &refused, token))
        return false;
    const FileMark written = stagedMark(staged);
    sandboxfs::Identity arrived;
    return written.isSet() && sandbox::rename(staged, host, &refused, existed, &arrived)
        && placedAsPlanned(staged, host, written, arrived);
}

bool Executor::journalRecordFile(const QString &host, const QByteArray *after, QByteArray *old, bool *existed,
                                 QString *backup)
{
    backup->clear();
    if (!sandbox::readFile(host, old, existed, &refused))
        return false;
    FileMark written = after ? FileMark::ofBytes(*after) : FileMark();
    written.own = written.isSet();
    written.token = token;
    if (!*existed)
        return !after || journalled({Op::Created, host, QString(), FileMark(), written});
    // A record with another name (a hard link) is not the engine's alone.
    sandboxfs::Identity id;
    if (sandboxfs::Identify(sandbox::root(), host, &id, &refused) <= 0)
        return false;
    if (id.links != 1) {
        refused = QStringLiteral("%1 has another name (a hard link); nothing is written over a file that another "
                                 "name shares")
                      .arg(host);
        return false;
    }
    *backup = nextBackup();
    return journalled({Op::Replaced, host, *backup, FileMark::ofBytes(*old), written});
}

bool Executor::moveToBackup(const QString &host)
{
    Planned p;
    bool planned = false;
    return planRemove(host, &p, &planned) && (!planned || makePlanned(p));
}

void Executor::note(const QString &text, const QString &reason)
{
    Record r(2);
    r.setText(0, text + QStringLiteral(": [1]"));
    r.setText(1, reason);
    s.message(INSTALLMESSAGE_INFO, r);
}

unsigned Executor::removeExistingProducts()
{
    for (const QString &code : olderProducts) {
        const QJsonObject m = olderManifests.value(code);
        if (!actionData(code, QString(), QString(), QStringLiteral("REMOVE=ALL")))
            return ERROR_INSTALL_USEREXIT;
        QStringList paths;
        for (const QJsonValue &v : m.value(QStringLiteral("files")).toObject())
            paths += toList(v);
        for (const QJsonValue &v : m.value(QStringLiteral("shortcuts")).toObject())
            paths += toList(v);
        const unsigned r = removeInBatches(paths.size(), [&](int i) { return paths[i]; },
                                           [&](int i) { return heldAtReboot.contains(paths[i].toLower()); }, false);
        if (r != ERROR_SUCCESS)
            return r;
        for (const QJsonValue &v : m.value(QStringLiteral("registry")).toObject())
            for (const QJsonValue &e : v.toArray())
                registry.removeValue(e.toArray().at(0).toString(), e.toArray().at(1).toString());
        registry.removeKey(SandboxRegistry::uninstallKey(code));
        if (!moveToBackup(Session::manifestPath(code)))
            return fail(QStringLiteral("Could not unregister [1]"), code);
        for (const QString &f : toList(m.value(QStringLiteral("folders"))))
            olderFolders << f;
        if (!progress(1))
            return ERROR_INSTALL_USEREXIT;
    }
    return ERROR_SUCCESS;
}

unsigned Executor::removeOwn(const QString &action)
{
    const QJsonObject oldRegistry = s.manifest.value(QStringLiteral("registry")).toObject();
    const QJsonObject oldShortcuts = s.manifest.value(QStringLiteral("shortcuts")).toObject();
    // The files of all components are removed in the same batches: each
    // batch's records are synced once, however few files a component has.
    QList<const RemoveItem *> items;
    for (auto it = ownRemovals.begin(); it != ownRemovals.end(); ++it) {
        if (action == QLatin1String("RemoveRegistryValues")) {
            for (const QJsonValue &e : oldRegistry.value(it.key()).toArray()) {
                const QString key = e.toArray().at(0).toString(), name = e.toArray().at(1).toString();
                if (!actionData(key, QString(), QString(), name))
                    return ERROR_INSTALL_USEREXIT;
                registry.removeValue(key, name);
            }
            continue;
        }
        const QStringList shortcutPaths = toList(oldShortcuts.value(it.key()));
        for (const RemoveItem &item : *it)
            if (shortcutPaths.contains(item.target) == (action == QLatin1String("RemoveShortcuts")))
                items << &item;
    }
    return removeInBatches(items.size(), [&](int i) { return items[i]->target; },
                           [&](int i) { return items[i]->atReboot; }, true);
}

unsigned Executor::removeInBatches(int count, const std::function<QString(int)> &target,
                                   const std::function<bool(int)> &atReboot, bool tellEach)
{
    // The records of a batch are written and synced as one, then its files
    // are moved aside.
    const BatchFolders held(&batch);
    QSet<QString> seen;
    seen.reserve(count);
    journal.reserve(journal.size() + count);
    for (int first = 0; first < count; first += kBatch) {
        const int end = qMin(count, first + kBatch);
        QList<Planned> plan;
        QList<bool> planned;
        plan.reserve(end - first);
        planned.reserve(end - first);
        record.holdSync();
        for (int i = first; i < end; ++i) {
            Planned p;
            bool there = false;
            const QString host = sandbox::hostPath(target(i));
            // A path listed twice is moved aside once.
            if (!atReboot(i) && !seen.contains(host) && !planRemove(host, &p, &there))
                return fail(QStringLiteral("Could not remove [1]"), target(i));
            seen.insert(host);
            plan << p;
            planned << there;
        }
        if (!record.sync(&refused))
            return fail(QStringLiteral("Could not remove [1]"), target(first));
        for (int i = first; i < end; ++i) {
            const QString t = target(i);
            if (tellEach && !actionData(fileNameOf(t), folderOf(t)))
                return ERROR_INSTALL_USEREXIT;
            if (atReboot(i))
                rebootLines << QStringLiteral("delete\t%1").arg(sandbox::hostPath(t));
            else if (planned[i - first] && !makePlanned(plan[i - first]))
                return fail(QStringLiteral("Could not remove [1]"), t);
            if ((tellEach || !atReboot(i)) && !progress(1))
                return ERROR_INSTALL_USEREXIT;
        }
    }
    return ERROR_SUCCESS;
}


unsigned Executor::installFiles()
{
    Record info(3);
    info.setInteger(1, 1);
    info.setInteger(2, 0);
    info.setInteger(3, 0);
    if (!send(INSTALLMESSAGE_PROGRESS, info))
        return ERROR_INSTALL_USEREXIT;
    if (installs.isEmpty())
        return ERROR_SUCCESS;

    // Each cabinet is read once, extracting only what this run installs.
    const QString stage = rollbackDir + QStringLiteral("/stage");
    BatchFolders held(&batch);
    QHash<QString, QHash<QString, CabinetEntry>> byCabinet;
    for (int i = 0; i < installs.size(); ++i) {
        const FileRow &f = s.files[installs[i].file];
        QString cabinet;
        int best = INT_MAX;
        for (const MediaRow &m : s.media)
            if (m.lastSequence >= f.sequence && m.lastSequence < best) {
                best = m.lastSequence;
                cabinet = m.cabinet;
            }
        if (cabinet.isEmpty())
            return fail(QStringLiteral("No cabinet holds [1]"), f.name);
        byCabinet[cabinet].insert(f.key, {i, f.size, QByteArray()});
    }
    // What is placed is what the package lists: each file's length (and its
    // MD5 where MsiFileHash has one) is compared as it is unpacked.
    {
        QList<Record> rows;
        unsigned code = 0;
        QString detail;
        if (!s.db->selectIfPresent(QStringLiteral("MsiFileHash"),
                                   QStringLiteral("SELECT `File_`, `Options`, `HashPart1`, `HashPart2`, `HashPart3`, "
                                                  "`HashPart4` FROM `MsiFileHash`"),
                                   &rows, &code, &detail))
            return fail(QStringLiteral("The table MsiFileHash cannot be read"), detail);
        for (const Record &r : rows) {
            QByteArray md5(16, 0);
            for (int k = 0; k < 4; ++k)
                qToLittleEndian(quint32(r.fields[3 + k].integer), md5.data() + 4 * k);
            for (auto &cabinet : byCabinet) {
                const auto entry = cabinet.find(r.text(1));
                if (entry != cabinet.end())
                    entry->md5 = md5;
            }
        }
    }
    // The stage's folders the unpacked files lie in are made new by the run,
    // like the stage itself.
    for (int k = 0; k < qMin<int>(kStageFolders, installs.size()); ++k) {
        const QString folder = stageFolderOf(stage, k);
        QStringList made;
        if (!makeNewFolders({folder}, &made, &refused))
            return fail(QStringLiteral("Could not write to [1]"), folder);
        stageFolders.insert(folder);
    }
    QHash<int, sandboxfs::Identity> extracted; // each unpacked file, as it was made
    for (auto it = byCabinet.begin(); it != byCabinet.end(); ++it) {
        // The cabinet is read where it lies as it is unpacked, never whole.
        const QString cab = it.key();
        QString why;
        bool missing = false;
        GInputStream *stream = s.openCabinet(cab, &why, &missing);
        if (!stream) {
            if (missing)
                return fail(QStringLiteral("The cabinet [1] is missing"), cab);
            // The refusal says what stands there; it is told as the reason.
            refused = why;
            return fail(QStringLiteral("The cabinet [1] cannot be read"), cab);
        }
        bool lies = false;
        // Each piece of the unpacking reports (no ticks: the bar moves as
        // files are placed), so the window answers and a Cancel is seen here,
        // also within one large file.
        const bool unpacked = extractCabinet(stream, it.value(), stage, token, &extracted, &why, &lies,
                                             [this] { return progress(0); }, held.get());
        g_object_unref(stream);
        if (!unpacked) {
            if (cancelled)
                return ERROR_INSTALL_USEREXIT;
            // The cabinet's name in the sentence (a stream's without its
            // mark), the reason after it.
            refused = why;
            const unsigned r = fail(lies ? QStringLiteral("The cabinet [1] does not hold what the package lists")
                                         : QStringLiteral("The cabinet [1] cannot be read"),
                                    cab.startsWith(QLatin1Char('#')) ? cab.mid(1) : cab);
            // A cabinet of the package that cannot be read, or holds other
            // files than it lists, is a damaged package.
            return lies ? unsigned(ERROR_INSTALL_PACKAGE_INVALID) : r;
        }
    }

    // What was unpacked is on disk before the first record that names it:
    // a power cut then leaves each placed file whole, or not placed. The
    // disk is waited for once the first records are planned.
    std::unique_ptr<sandboxfs::BackgroundSync> unpackedSynced;
    {
        QList<int> numbers = extracted.keys();
        std::sort(numbers.begin(), numbers.end());
        QStringList unpacked;
        for (const int i : std::as_const(numbers))
            unpacked << stagedFile(stage, i);
        unpackedSynced = sandboxfs::SyncManyInBackground(sandbox::root(), unpacked, sandboxfs::Act::SyncFile,
                                                         &refused, held.get());
        if (!unpackedSynced)
            return fail(QStringLiteral("Could not write to [1]"), stage);
    }

    // The files are placed in batches: the records of a batch are written and
    // synced as one, then its changes are made.
    for (int first = 0; first < installs.size(); first += kBatch) {
        const int end = qMin<int>(installs.size(), first + kBatch);
        QList<Planned> plan;
        plan.reserve(end - first);
        journal.reserve(journal.size() + 2 * (end - first));
        // The files whose writing must fail (a test's control file) are read
        // once for the batch, and again as a failing one is retried.
        const QSet<QString> failing = sandbox::filesThatMustFail();
        record.holdSync();
        for (int i = first; i < end; ++i) {
            const InstallItem &item = installs[i];
            const FileRow &f = s.files[item.file];
            const QString staged = stagedFile(stage, i);
            if (!extracted.contains(i))
                return fail(QStringLiteral("The file [1] is missing from its cabinet"), f.key);
            Planned p;
            if (item.atReboot) {
                const QString pendingDir = sandbox::root() + QStringLiteral("/C/Config.Msi/Pending");
                const QString pending = pendingDir + QStringLiteral("/%1-%2")
                                                         .arg(QDateTime::currentMSecsSinceEpoch())
                                                         .arg(i);
                const FileMark placed = stagedMark(staged, &extracted[i]);
                if (!placed.isSet() || !sandbox::makeFolders(pendingDir, nullptr, &refused)
                    || !journalled({Op::Created, pending, QString(), FileMark(), placed}))
                    return fail(QStringLiteral("Could not write [1]"), item.target);
                p = Planned{QString(), pending, QString(), staged, placed, FileMark()};
                rebootLines << QStringLiteral("replace\t%1\t%2").arg(pending, sandbox::hostPath(item.target));
            } else {
                int attempts = 0;
                for (bool mustFail = !failing.isEmpty() && failing.contains(item.target.toCaseFolded()); mustFail;
                     mustFail = sandbox::writeMustFail(item.target)) {
                    Record r(1);
                    r.setText(0, QStringLiteral("Could not write to [1]. Verify that you have access to that folder."));
                    r.setText(1, item.target);
                    const int answer = s.message(INSTALLMESSAGE_ERROR | WINMSI_MB_RETRYCANCEL | WINMSI_MB_ICONERROR, r);
                    if (answer == WINMSI_IDCANCEL) {
                        // The user chose to stop: a cancelled run, not a failed one.
                        cancelled = true;
                        error = item.target;
                        return ERROR_INSTALL_USEREXIT;
                    }
                    if (answer != WINMSI_IDRETRY || ++attempts > 100) {
                        error = item.target;
                        return ERROR_INSTALL_FAILURE;
                    }
                }
                if (!planPlace(staged, item.target, &p, &extracted[i]))
                    return fail(QStringLiteral("Could not write to [1]"), item.target);
            }
            plan << p;
        }
        if (unpackedSynced) {
            const bool synced = unpackedSynced->wait(&refused);
            unpackedSynced.reset();
            if (!synced)
                return fail(QStringLiteral("Could not write to [1]"), stage);
        }
        if (!record.sync(&refused))
            return fail(QStringLiteral("Could not write to [1]"), installs[first].target);
        for (int i = first; i < end; ++i) {
            const InstallItem &item = installs[i];
            const FileRow &f = s.files[item.file];
            if (!actionData(f.name, folderOf(item.target), QString::number(f.size)))
                return ERROR_INSTALL_USEREXIT;
            if (!makePlanned(plan[i - first]))
                return fail(item.atReboot ? QStringLiteral("Could not write [1]") : QStringLiteral("Could not write to [1]"),
                            item.target);
            if (!progress(qMax<qint64>(f.size, 1)))
                return ERROR_INSTALL_USEREXIT;
        }
    }
    return ERROR_SUCCESS;
}

unsigned Executor::createShortcuts()
{
    for (int i = 0; i < shortcuts.size(); ++i) {
        const ShortcutItem &sc = shortcuts[i];
        if (!actionData(sc.name))
            return ERROR_INSTALL_USEREXIT;
        const QString staged = rollbackDir + QStringLiteral("/shortcut%1").arg(i);
        const QByteArray body = QStringLiteral("[Shortcut]\r\nName=%1\r\nTarget=%2\r\n").arg(sc.name, sc.target).toUtf8();
        if (!sandbox::writeFile(staged, body, &refused, token))
            return fail(QStringLiteral("Could not write to [1]"), sc.path);
        if (sandbox::writeMustFail(sc.path) || !placeFile(staged, sc.path))
            return fail(QStringLiteral("Could not write to [1]"), sc.path);
        if (!progress(1))
            return ERROR_INSTALL_USEREXIT;
    }
    return ERROR_SUCCESS;
}

unsigned Executor::writeRegistryValues()
{
    for (const RegistryItem &r : registryWrites) {
        if (!actionData(r.key, QString(), QString(), r.name, r.value))
            return ERROR_INSTALL_USEREXIT;
        registry.setValue(r.key, r.name, r.value);
        if (!progress(1))
            return ERROR_INSTALL_USEREXIT;
    }
    return ERROR_SUCCESS;
}

// ---- commit and rollback ---------------------------------------------------

QJsonObject Executor::newManifest() const
{
    const QJsonObject old = s.manifest;
    QJsonObject m;
    m.insert(QStringLiteral("productCode"), s.property(QStringLiteral("ProductCode")));
    m.insert(QStringLiteral("productName"), s.property(QStringLiteral("ProductName")));
    m.insert(QStringLiteral("version"), s.property(QStringLiteral("ProductVersion")));
    const QString date = old.value(QStringLiteral("installDate")).toString();
    m.insert(QStringLiteral("installDate"),
             date.isEmpty() ? QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) : date);
    QStringList features;
    for (const FeatureRow &f : s.features)
        if (f.action == INSTALLSTATE_LOCAL || (f.installed == INSTALLSTATE_LOCAL && f.action != INSTALLSTATE_ABSENT))
            features << f.name;
    m.insert(QStringLiteral("features"), toArray(features));
    QStringList comps = installedComponentsAfter.values();
    comps.sort();
    m.insert(QStringLiteral("components"), toArray(comps));
    // What the package the product came from is: a later opening on the
    // product must be of the same one (Session::checkInstalledPackage).
    m.insert(QStringLiteral("packageCode"), s.db->packageCode());
    QStringList packageFeatures, packageComponents;
    for (const FeatureRow &f : s.features)
        packageFeatures << f.name;
    for (const ComponentRow &c : s.components)
        packageComponents << c.name;
    packageFeatures.sort();
    packageComponents.sort();
    m.insert(QStringLiteral("packageFeatures"), toArray(packageFeatures));
    m.insert(QStringLiteral("packageComponents"), toArray(packageComponents));

    QJsonObject files, shortcutMap, registryMap;
    const QJsonObject oldFiles = old.value(QStringLiteral("files")).toObject();
    const QJsonObject oldShortcuts = old.value(QStringLiteral("shortcuts")).toObject();
    const QJsonObject oldRegistry = old.value(QStringLiteral("registry")).toObject();
    for (const QString &c : comps) {
        const ComponentRow &row = s.components[s.componentIndex.value(c)];
        if (row.action != INSTALLSTATE_LOCAL) { // unchanged
            if (oldFiles.contains(c))
                files.insert(c, oldFiles.value(c));
            if (oldShortcuts.contains(c))
                shortcutMap.insert(c, oldShortcuts.value(c));
            if (oldRegistry.contains(c))
                registryMap.insert(c, oldRegistry.value(c));
            continue;
        }
        QStringList paths;
        const QString dir = s.resolvedTargets.value(row.directory);
        for (int fi : row.files)
            paths << sandbox::childPath(dir, s.files[fi].name, false);
        if (!paths.isEmpty())
            files.insert(c, toArray(paths));
    }
    for (const ShortcutItem &sc : shortcuts) {
        QJsonArray a = shortcutMap.value(sc.component).toArray();
        a.append(sc.path);
        shortcutMap.insert(sc.component, a);
    }
    for (const RegistryItem &r : registryWrites) {
        QJsonArray a = registryMap.value(r.component).toArray();
        a.append(QJsonArray{r.key, r.name});
        registryMap.insert(r.component, a);
    }
    m.insert(QStringLiteral("files"), files);
    m.insert(QStringLiteral("shortcuts"), shortcutMap);
    m.insert(QStringLiteral("registry"), registryMap);
    m.insert(QStringLiteral("directories"), s.directoryRecord(old.value(QStringLiteral("directories")).toObject()));
    // The folders this product made, and those of the products it replaces:
    // they are its own now, and go with it.
    QStringList folders = toList(old.value(QStringLiteral("folders")));
    for (const QString &f : olderFolders + createdFolders)
        if (!folders.contains(f))
            folders << f;
    m.insert(QStringLiteral("folders"), toArray(folders));
    return m;
}

unsigned Executor::commit()
{
    if (!prepared)
        return ERROR_SUCCESS;
    const QString code = s.property(QStringLiteral("ProductCode"));
    const QString manifestFile = Session::manifestPath(code);
    QByteArray oldManifestBytes;
    bool hadManifest = false;
    // The old record is read through the no-follow layer: anything but a
    // regular file there refuses the commit before anything is registered.
    if (!sandbox::readFile(manifestFile, &oldManifestBytes, &hadManifest, &refused)) {
        fail(QStringLiteral("The product's record cannot be read"), manifestFile);
        rollback();
        return ERROR_INSTALL_FAILURE;
    }
    // Folders the product (or the product it replaced) made go once empty;
    // each is journalled first (the records synced as one batch), so that an
    // undo makes it again.
    QStringList folders = toList(s.manifest.value(QStringLiteral("folders"))) + olderFolders + createdFolders;
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    folders.removeDuplicates();
    QStringList kept;
    QList<QPair<QString, QString>> present; // Windows path, local path
    bool ok = true;
    record.holdSync();
    for (const QString &f : folders) {
        const QString host = sandbox::hostPath(f);
        if (host.isEmpty()) {
            kept << f;
            continue;
        }
        if (sandbox::probe(host, nullptr) <= 0)
            continue;
        if (!journalled({Op::FolderRemoved, host, QString(), FileMark(), FileMark()})) {
            ok = false;
            break;
        }
        present.append({f, host});
    }
    ok = record.sync(&refused) && ok;
    for (int i = 0; ok && i < present.size(); ++i)
        if (!sandbox::removeFolder(present[i].second, nullptr))
            kept << present[i].first;

    // Each record is copied into the journal before it is replaced, and the
    // new one is written in the rollback folder and renamed into place: a run
    // cut short between two of them is undone whole by the next run, and
    // leaves no half-written file beside them.
    QJsonObject manifest;
    ok = ok && sandbox::contains(manifestFile, &refused);
    if (!ok) {
        // The product record's place passes a link: nothing is registered.
    } else if (removing) {
        registry.removeKey(SandboxRegistry::uninstallKey(code));
        ok = replaceRecord(manifestFile, nullptr);
    } else {
        manifest = newManifest();
        QStringList still;
        for (const QString &f : toList(manifest.value(QStringLiteral("folders"))))
            if (kept.contains(f))
                still << f;
        manifest.insert(QStringLiteral("folders"), toArray(still));
        const QByteArray bytes = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
        ok = replaceRecord(manifestFile, &bytes);
    }
    // Files waiting for a restart are recorded before the registry is saved,
    // so a record that cannot be written leaves the product as it was.
    if (ok && !rebootLines.isEmpty()) {
        const QString restart = sandbox::controlPath(QStringLiteral("reboot"));
        QByteArray bytes;
        bool exists = false;
        ok = sandbox::readFile(restart, &bytes, &exists, &refused, sandbox::kControlFileLimit);
        for (const QString &line : std::as_const(rebootLines))
            bytes += line.toUtf8() + '\n';
        ok = ok && replaceRecord(restart, &bytes);
    }
    if (ok) {
        const QByteArray bytes = registry.serialised();
        ok = replaceRecord(SandboxRegistry::path(), bytes.isEmpty() ? nullptr : &bytes);
    }
    // Every file placed and every folder whose entries changed is on disk
    // (the files' bytes were, before their records), then the run is done:
    // its journal says so last.
    ok = ok && record.syncChangedFolders(QSet<QString>{rollbackDir, rollbackDir + QStringLiteral("/stage")} + stageFolders,
                                         &refused);
    if (!ok || !record.commit(&refused)) {
        fail(QStringLiteral("Could not register [1]"), code);
        rollback();
        return ERROR_INSTALL_FAILURE;
    }

    // The change is made: what is left over is cleaned up, the copies last.
    // A clean-up that cannot be done (a folder replaced by a link meanwhile)
    // is told and leaves things where they are; it undoes nothing of the
    // installation (the next run removes what is left of a committed run's
    // folder).
    QString why;
    record.close();
    RollbackJournal::clearInProgress();
    if (!RollbackJournal::cleanUp(rollbackDir, journal, token, RollbackJournal::Ended::Committed, &why))
        note(QStringLiteral("The rollback folder was left"), why);
    sandbox::removeFolder(sandbox::root() + QStringLiteral("/C/Config.Msi"), nullptr);

    // The session now sees what is installed.
    for (FeatureRow &f : s.features) {
        const bool stays = f.action == INSTALLSTATE_LOCAL
            || (f.installed == INSTALLSTATE_LOCAL && f.action != INSTALLSTATE_ABSENT);
        f.installed = stays && !removing ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
        f.action = INSTALLSTATE_UNKNOWN;
    }
    for (ComponentRow &c : s.components) {
        c.installed = installedComponentsAfter.contains(c.name) ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
        c.action = INSTALLSTATE_UNKNOWN;
    }
    s.manifest = removing ? QJsonObject() : manifest;
    s.registered = !removing;
    prepared = false;
    return ERROR_SUCCESS;
}

void Executor::rollback()
{
    Record start(3);
    start.setText(1, QStringLiteral("Rollback"));
    start.setText(2, s.actionDescription(QStringLiteral("Rollback")));
    start.setText(3, QStringLiteral("[1]"));
    s.message(INSTALLMESSAGE_ACTIONSTART, start);
    Record reset(4);
    reset.setInteger(1, 0);
    reset.setInteger(2, journal.size());
    reset.setInteger(3, 1);
    reset.setInteger(4, 0);
    s.message(INSTALLMESSAGE_PROGRESS, reset);
    // Each step acts through the folders' descriptors like every change; a
    // step refused (a folder replaced by a link meanwhile) is told, and the
    // backups stay in the rollback folder with the journal: the next run
    // tries again before it does anything else.
    // A file at a place the run created that is not the one it put there
    // (it appeared meanwhile) is someone else's: it is left, and told.
    // A link standing where an original would go back (it appeared during
    // the run) leaves the original in the rollback folder, which the next
    // start keeps aside: the run still ends, and the next run refuses the
    // link up front.
    bool keptCopies = false;
    const bool whole = RollbackJournal::undo(journal, true, [&](const Op &op, bool done, const QString &why, bool left,
                                                                bool kept) {
        if (!done)
            note(QStringLiteral("Rollback could not restore %1").arg(op.host), why);
        else if (kept)
            note(QStringLiteral("Rollback could not put back %1").arg(op.host), why);
        else if (left)
            note(QStringLiteral("Rollback left a file it did not place"), why);
        keptCopies = keptCopies || kept;
        Record r(2);
        r.setInteger(1, 2);
        r.setInteger(2, 1);
        s.message(INSTALLMESSAGE_PROGRESS, r);
    });
    // What was put back is on disk before the journal naming the copies goes;
    // the root's in-progress mark goes with the run's folder (or once what is
    // left of it is kept aside).
    QString why;
    const bool saved = whole
        && RollbackJournal::syncFolders(RollbackJournal::foldersTouched(journal) + QSet<QString>{rollbackDir}, &why,
                                        true);
    if (whole && !saved)
        note(QStringLiteral("The rollback could not be saved to disk"), why);
    record.close();
    if (!rollbackDir.isEmpty() && saved) {
        // Undone: the mark goes whatever the clean-up leaves (the next start
        // keeps it aside, as a folder no mark names).
        if (!RollbackJournal::cleanUp(rollbackDir, journal, token, RollbackJournal::Ended::Undone, &why))
            note(QStringLiteral("The rollback folder was left"),
                 keptCopies ? QStringLiteral("it holds what could not be put back (%1)").arg(why) : why);
        RollbackJournal::clearInProgress();
    }
    journal.clear();
    sandbox::removeFolder(sandbox::root() + QStringLiteral("/C/Config.Msi/Pending"), nullptr);
    sandbox::removeFolder(sandbox::root() + QStringLiteral("/C/Config.Msi"), nullptr);
    prepared = false;
}

} // namespace winmsi
