// Features, components, files and the disk space they need.
#include "session.h"

#include "sandbox.h"
#include "winmsierror.h"

#include <QJsonArray>
#include <QSet>

#include <climits>

using namespace winmsi_error;

namespace winmsi {

namespace {
// Rounds up to 512-byte units and counts negatives as zero: 1 and 512 give 1, 513 gives 2, -5
// gives 0.
qint64 unitsOf(qint64 bytes)
{
    return (qMax<qint64>(bytes, 0) + 511) / 512;
}

// "A, B,,C" gives A, B and C: empty pieces are skipped and each piece is trimmed.
QStringList listProperty(const QString &value)
{
    QStringList out;
    for (const QString &p : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out << p.trimmed();
    return out;
}
} // namespace

bool Session::loadCostingTables(unsigned *code, QString *detail)
{
    // Later calls return at once, so the tables are read only once per session.
    if (costingLoaded)
        return true;
    // Everything is cleared first, and costingLoaded is set only at the end, so a failed call
    // leaves nothing half-read and a later call starts over.
    features.clear();
    featureIndex.clear();
    components.clear();
    componentIndex.clear();
    files.clear();
    fileIndex.clear();
    media.clear();
    QList<Record> rows;
    if (!db->selectIfPresent(QStringLiteral("Component"),
                             QStringLiteral("SELECT `Component`, `ComponentId`, `Directory_`, `Attributes`, "
                                            "`Condition`, `KeyPath` FROM `Component`"),
                             &rows, code, detail))
        return false;
    for (const Record &r : rows) {
        ComponentRow c;
        // Columns are read by their 1-based place in the SELECT, through text and fields alike:
        // column 4 here is Attributes.
        c.name = r.text(1);
        c.id = r.text(2);
        c.directory = r.text(3);
        c.attributes = r.fields[4].integer;
        c.condition = r.text(5);
        c.keyPath = r.text(6);
        // A repeated name keeps both rows in the list, but QHash::insert makes the index point at
        // the last one.
        componentIndex.insert(c.name, components.size());
        components.append(c);
    }
    if (!db->selectIfPresent(QStringLiteral("Feature"),
                             QStringLiteral("SELECT `Feature`, `Feature_Parent`, `Title`, `Description`, "
                                            "`Display`, `Level`, `Directory_`, `Attributes` FROM `Feature`"),
                             &rows, code, detail))
        return false;
    for (const Record &r : rows) {
        FeatureRow f;
        f.name = r.text(1);
        f.parent = r.text(2);
        f.title = r.text(3);
        f.description = r.text(4);
        f.display = r.fields[5].integer;
        f.level = r.fields[6].integer;
        f.directory = r.text(7);
        f.attributes = r.fields[8].integer;
        featureIndex.insert(f.name, features.size());
        features.append(f);
    }
    if (!db->selectIfPresent(QStringLiteral("FeatureComponents"),
                             QStringLiteral("SELECT `Feature_`, `Component_` FROM `FeatureComponents`"),
                             &rows, code, detail))
        return false;
    for (const Record &r : rows) {
        auto f = featureIndex.find(r.text(1));
        auto c = componentIndex.find(r.text(2));
        // Links that name an unknown feature or component are dropped without notice.
        if (f != featureIndex.end() && c != componentIndex.end())
            features[*f].components.append(*c);
    }
    if (!db->selectIfPresent(QStringLiteral("File"),
                             QStringLiteral("SELECT `File`, `Component_`, `FileName`, `FileSize`, `Attributes`, "
                                            "`Sequence` FROM `File`"),
                             &rows, code, detail))
        return false;
    files.reserve(rows.size());
    for (const Record &r : rows) {
        auto c = componentIndex.find(r.text(2));
        // A file whose component is unknown is skipped, so it is never indexed or counted in any
        // component's units.
        if (c == componentIndex.end())
            continue;
        FileRow f;
        f.key = r.text(1);
        f.component = *c;
        const QString name = r.text(3);
        // A "short|long" name keeps the part after the bar: "PROGRA~1.EXE|Program.exe" gives
        // "Program.exe".
        f.name = name.contains(QLatin1Char('|')) ? name.section(QLatin1Char('|'), 1) : name;
        f.size = r.fields[4].integer;
        f.attributes = r.fields[5].integer;
        f.sequence = r.fields[6].integer;
        fileIndex.insert(f.key, files.size());
        // files.size() is taken before the append, so it is the position this row is about to get.
        components[*c].files.append(files.size());
        components[*c].units += unitsOf(f.size);
        files.append(f);
    }
    if (!db->selectIfPresent(QStringLiteral("Media"),
                             QStringLiteral("SELECT `DiskId`, `LastSequence`, `Cabinet` FROM `Media`"),
                             &rows, code, detail))
        return false;
    for (const Record &r : rows)
        media.append(MediaRow{r.fields[1].integer, r.fields[2].integer, r.text(3)});

    // Installed states from the sandbox's record of an earlier install, each
    // name looked up in a set (a product has thousands of components).
    const auto namesOf = [this](const QString &key) {
        QSet<QString> names;
        for (const QJsonValue &v : manifest.value(key).toArray())
            names.insert(v.toString());
        return names;
    };
    const QSet<QString> installedFeatures = namesOf(QStringLiteral("features"));
    // Installed states are only LOCAL or ABSENT, according to whether the name appears in the
    // manifest's list.
    for (FeatureRow &f : features)
        f.installed = installedFeatures.contains(f.name) ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
    const QSet<QString> installedComponents = namesOf(QStringLiteral("components"));
    for (ComponentRow &c : components)
        c.installed = installedComponents.contains(c.name) ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
    costingLoaded = true;
    *code = ERROR_SUCCESS;
    return true;
}

void Session::applyRequestProperties()
{
    // A missing INSTALLLEVEL gives 1; a non-number gives 0, so no level test below can pass.
    const int installLevel = props.value(QStringLiteral("INSTALLLEVEL"), QStringLiteral("1")).toInt();
    const QStringList remove = listProperty(props.value(QStringLiteral("REMOVE")));
    const QStringList addLocal = listProperty(props.value(QStringLiteral("ADDLOCAL")));
    const QStringList reinstall = listProperty(props.value(QStringLiteral("REINSTALL")));
    const bool any = !remove.isEmpty() || !addLocal.isEmpty() || !reinstall.isEmpty();
    // After the first costing, states chosen since then (for example through setFeatureState)
    // survive a later costing that names no lists.
    if (costFinalized && !any)
        return; // states chosen since the first costing stay as they are
    for (FeatureRow &f : features) {
        if (any) {
            f.action = INSTALLSTATE_UNKNOWN;
            // Lists are applied in order and REMOVE comes last, so it wins: with ADDLOCAL=ALL and
            // REMOVE=Docs, Docs becomes ABSENT if installed and UNKNOWN if not. "ALL" matches only
            // in upper case.
            if (addLocal.contains(QLatin1String("ALL")) || addLocal.contains(f.name))
                f.action = INSTALLSTATE_LOCAL;
            if ((reinstall.contains(QLatin1String("ALL")) || reinstall.contains(f.name))
                && f.installed == INSTALLSTATE_LOCAL)
                f.action = INSTALLSTATE_LOCAL;
            if (remove.contains(QLatin1String("ALL")) || remove.contains(f.name))
                f.action = f.installed == INSTALLSTATE_LOCAL ? INSTALLSTATE_ABSENT : INSTALLSTATE_UNKNOWN;
        } else if (productInstalled()) {
            f.action = INSTALLSTATE_UNKNOWN; // maintenance: nothing changes unless asked
        } else if (f.level > 0 && f.level <= installLevel) {
            f.action = INSTALLSTATE_LOCAL;
        } else {
            f.action = INSTALLSTATE_UNKNOWN;
        }
    }
}

void Session::updateComponentActions()
{
    QVector<bool> wanted(components.size(), false);
    QVector<bool> kept(components.size(), false);
    for (const FeatureRow &f : features) {
        // A feature ends up local when it is being installed or is installed and left alone; kept
        // marks its components for staying, wanted marks them for being installed.
        const bool local = f.action == INSTALLSTATE_LOCAL
            || (f.action == INSTALLSTATE_UNKNOWN && f.installed == INSTALLSTATE_LOCAL);
        for (int c : f.components) {
            if (local)
                kept[c] = true;
            if (f.action == INSTALLSTATE_LOCAL)
                wanted[c] = true;
        }
    }
    for (int i = 0; i < components.size(); ++i) {
        ComponentRow &c = components[i];
        // A shared component is kept when any of its features keeps it. An installed component
        // that is not newly wanted stays as it is (UNKNOWN); one whose condition is now False is
        // removed even if its feature stays.
        if (kept[i] && !c.conditionFalse)
            c.action = (c.installed == INSTALLSTATE_LOCAL && !wanted[i]) ? INSTALLSTATE_UNKNOWN : INSTALLSTATE_LOCAL;
        else if (c.installed == INSTALLSTATE_LOCAL)
            c.action = INSTALLSTATE_ABSENT;
        else
            c.action = INSTALLSTATE_UNKNOWN;
    }
}

bool Session::costFinalize(QString *detail)
{
    unsigned code = 0;
    if (!loadCostingTables(&code, detail))
        return false;
    if (!resolveDirectories(detail))
        return false;
    // Conditions are evaluated before updateComponentActions, which reads conditionFalse.
    evaluateComponentConditions();
    applyRequestProperties();
    updateComponentActions();
    // The flag is set only after applyRequestProperties, so the first costing applies the
    // INSTALLLEVEL defaults and later ones keep the chosen states.
    costFinalized = true;
    updateSpaceProperties();
    return true;
}

void Session::evaluateComponentConditions()
{
    for (ComponentRow &c : components)
        c.conditionFalse = !c.condition.isEmpty()
            && ConditionEvaluator::evaluate(c.condition, *this) == ConditionEvaluator::False;
}

qint64 Session::requiredUnits() const
{
    qint64 units = 0;
    // Only components going local that are not already installed count; removals free nothing in
    // this sum.
    for (const ComponentRow &c : components)
        if (c.action == INSTALLSTATE_LOCAL && c.installed != INSTALLSTATE_LOCAL)
            units += c.units;
    return units;
}

QString Session::primaryFolderPath()
{
    // PRIMARYFOLDER names a directory key; when it is unset or unresolved, INSTALLLOCATION is
    // used, then TARGETDIR, and an empty path falls back to C:\.
    QString key = props.value(QStringLiteral("PRIMARYFOLDER"));
    if (key.isEmpty() || !resolvedTargets.contains(key))
        key = resolvedTargets.contains(QStringLiteral("INSTALLLOCATION")) ? QStringLiteral("INSTALLLOCATION")
                                                                          : QStringLiteral("TARGETDIR");
    const QString p = resolvedTargets.value(key);
    return p.isEmpty() ? QStringLiteral("C:\\") : p;
}

void Session::updateSpaceProperties()
{
    const QString primary = primaryFolderPath();
    // Free bytes are counted in whole 512-byte units, rounded down, so Remaining may go negative.
    const qint64 available = sandbox::freeBytes(primary) / 512;
    const qint64 required = requiredUnits();
    // left(2) keeps the drive, e.g. "C:" from "C:\Program Files".
    props.insert(QStringLiteral("PrimaryVolumePath"), primary.left(2));
    props.insert(QStringLiteral("PrimaryVolumeSpaceAvailable"), QString::number(available));
    props.insert(QStringLiteral("PrimaryVolumeSpaceRequired"), QString::number(required));
    props.insert(QStringLiteral("PrimaryVolumeSpaceRemaining"), QString::number(available - required));
}

unsigned Session::getFeatureState(const QString &feature, INSTALLSTATE *installed, INSTALLSTATE *action)
{
    unsigned code = 0;
    QString detail;
    // Costing runs lazily on the first query; its detail is dropped and only ERROR_FUNCTION_FAILED
    // reaches the caller.
    if (!costFinalized && !costFinalize(&detail))
        return ERROR_FUNCTION_FAILED;
    auto it = featureIndex.find(feature);
    if (it == featureIndex.end())
        return ERROR_UNKNOWN_FEATURE;
    (void)code;
    if (installed)
        *installed = INSTALLSTATE(features[*it].installed);
    if (action)
        *action = INSTALLSTATE(features[*it].action);
    return ERROR_SUCCESS;
}

unsigned Session::setFeatureState(const QString &feature, INSTALLSTATE state)
{
    QString detail;
    if (!costFinalized && !costFinalize(&detail))
        return ERROR_FUNCTION_FAILED;
    auto it = featureIndex.find(feature);
    if (it == featureIndex.end())
        return ERROR_UNKNOWN_FEATURE;
    // SOURCE and DEFAULT become LOCAL; any other state, such as ADVERTISED, is refused with
    // ERROR_INVALID_PARAMETER.
    if (state == INSTALLSTATE_SOURCE || state == INSTALLSTATE_DEFAULT)
        state = INSTALLSTATE_LOCAL; // everything is installed locally here
    if (state != INSTALLSTATE_LOCAL && state != INSTALLSTATE_ABSENT)
        return ERROR_INVALID_PARAMETER;
    // Only this feature changes, not its children; component actions and the space properties are
    // recomputed from it.
    features[*it].action = state;
    updateComponentActions();
    updateSpaceProperties();
    return ERROR_SUCCESS;
}

unsigned Session::featureCost(const QString &feature, MSICOSTTREE tree, INSTALLSTATE state, int *cost)
{
    QString detail;
    if (!costFinalized && !costFinalize(&detail))
        return ERROR_FUNCTION_FAILED;
    auto it = featureIndex.find(feature);
    if (it == featureIndex.end())
        return ERROR_UNKNOWN_FEATURE;
    if (tree != MSICOSTTREE_SELFONLY && tree != MSICOSTTREE_CHILDREN)
        return ERROR_INVALID_PARAMETER;
    QList<int> set{*it};
    if (tree == MSICOSTTREE_CHILDREN) {
        // Descendants are gathered breadth-first by parent name; the contains check stops a cycle
        // or duplicate from growing the list forever.
        for (int i = 0; i < set.size(); ++i)
            for (int j = 0; j < features.size(); ++j)
                if (features[j].parent == features[set[i]].name && !set.contains(j))
                    set.append(j);
    }
    qint64 units = 0;
    for (int fi : set) {
        const FeatureRow &f = features[fi];
        // UNKNOWN means each feature's own current action. Going LOCAL adds a feature's units
        // unless it is already installed, and ABSENT subtracts them if it is: an uninstalled
        // feature with 3 and 5 units costs 8. A component shared by two gathered features counts
        // once for each.
        const int s = state == INSTALLSTATE_UNKNOWN ? f.action : state;
        qint64 own = 0;
        for (int c : f.components)
            own += components[c].units;
        if (s == INSTALLSTATE_LOCAL)
            units += f.installed == INSTALLSTATE_LOCAL ? 0 : own;
        else if (s == INSTALLSTATE_ABSENT)
            units -= f.installed == INSTALLSTATE_LOCAL ? own : 0;
    }
    *cost = int(qBound<qint64>(qint64(INT_MIN), units, qint64(INT_MAX)));
    return ERROR_SUCCESS;
}

unsigned Session::verifyDiskSpace()
{
    QString detail;
    if (!costFinalized && !costFinalize(&detail))
        return ERROR_FUNCTION_FAILED;
    // The space properties are refreshed first so the check reflects the current free space and
    // actions; only a negative remainder gives ERROR_DISK_FULL.
    updateSpaceProperties();
    return props.value(QStringLiteral("PrimaryVolumeSpaceRemaining")).toLongLong() < 0 ? ERROR_DISK_FULL
                                                                                      : ERROR_SUCCESS;
}

} // namespace winmsi
