// MsiDoActionW: the user-interface actions, and the engine's own small form of
// custom actions. No code from a package is ever run.
#include "session.h"

#include "registry.h"
#include "sandbox.h"
#include "uimessages.h"
#include "winmsierror.h"

#include <QFileInfo>
#include <QTime>
#include <QVersionNumber>

using namespace winmsi_error;

namespace winmsi {

namespace {

// Text pair for one action: the description passed to actionStart and the template passed along
// with it. Either may be empty, and an empty pair is what value() yields for an action not listed.
struct ActionText {
    QString description, templ;
};

// Defaults used when the package has no ActionText row for an action, built once on the first call
// as a function-local static. Actions listed with two empty strings have an entry here but no
// text.
const QHash<QString, ActionText> &builtInTexts()
{
    static const QHash<QString, ActionText> texts = {
        {QStringLiteral("AppSearch"), {QStringLiteral("Searching for installed applications"), QStringLiteral("Property: [1], Signature: [2]")}},
        {QStringLiteral("LaunchConditions"), {QStringLiteral("Evaluating launch conditions"), QString()}},
        {QStringLiteral("FindRelatedProducts"), {QStringLiteral("Searching for related applications"), QStringLiteral("Found application: [1]")}},
        {QStringLiteral("CostInitialize"), {QStringLiteral("Computing space requirements"), QString()}},
        {QStringLiteral("FileCost"), {QStringLiteral("Computing space requirements"), QString()}},
        {QStringLiteral("CostFinalize"), {QStringLiteral("Computing space requirements"), QString()}},
        {QStringLiteral("InstallValidate"), {QStringLiteral("Validating install"), QString()}},
        {QStringLiteral("ValidateProductID"), {QString(), QString()}},
        {QStringLiteral("MigrateFeatureStates"), {QStringLiteral("Migrating feature states from related applications"), QStringLiteral("Application: [1]")}},
        {QStringLiteral("InstallInitialize"), {QString(), QString()}},
        {QStringLiteral("ProcessComponents"), {QStringLiteral("Updating component registration"), QString()}},
        {QStringLiteral("RemoveExistingProducts"), {QStringLiteral("Removing applications"), QStringLiteral("Application: [1], Command line: [2]")}},
        {QStringLiteral("RemoveShortcuts"), {QStringLiteral("Removing shortcuts"), QStringLiteral("Shortcut: [1]")}},
        {QStringLiteral("RemoveRegistryValues"), {QStringLiteral("Removing system registry values"), QStringLiteral("Key: [1], Name: [2]")}},
        {QStringLiteral("RemoveFiles"), {QStringLiteral("Removing files"), QStringLiteral("File: [1], Directory: [9]")}},
        {QStringLiteral("RemoveFolders"), {QStringLiteral("Removing folders"), QStringLiteral("Folder: [1]")}},
        {QStringLiteral("CreateFolders"), {QStringLiteral("Creating folders"), QStringLiteral("Folder: [1]")}},
        {QStringLiteral("InstallFiles"), {QStringLiteral("Copying new files"), QStringLiteral("File: [1],  Directory: [9],  Size: [6]")}},
        {QStringLiteral("CreateShortcuts"), {QStringLiteral("Creating shortcuts"), QStringLiteral("Shortcut: [1]")}},
        {QStringLiteral("WriteRegistryValues"), {QStringLiteral("Writing system registry values"), QStringLiteral("Key: [1], Name: [2], Value: [3]")}},
        {QStringLiteral("RegisterProduct"), {QStringLiteral("Registering product"), QStringLiteral("[1]")}},
        {QStringLiteral("PublishFeatures"), {QStringLiteral("Publishing Product Features"), QStringLiteral("Feature: [1]")}},
        {QStringLiteral("PublishProduct"), {QStringLiteral("Publishing product information"), QString()}},
        {QStringLiteral("ScheduleReboot"), {QStringLiteral("Scheduling reboot operation"), QString()}},
        {QStringLiteral("InstallFinalize"), {QString(), QString()}},
        {QStringLiteral("Rollback"), {QStringLiteral("Rolling back action:"), QStringLiteral("[1]")}},
    };
    return texts;
}

// Versions compare as Windows Installer compares product versions: by
// their first three fields (major.minor.build); a fourth is not looked at.
int compareVersions(const QString &a, const QString &b)
{
    const auto threeFields = [](const QString &v) {
        const QVersionNumber n = QVersionNumber::fromString(v);
        return QVersionNumber(n.majorVersion(), n.minorVersion(), n.microVersion());
    };
    // Negative when a is lower, zero when equal, positive when higher.
    return QVersionNumber::compare(threeFields(a), threeFields(b));
}

} // namespace

// Entry point for one action name. ExecuteAction and INSTALL hand over to executeAction; any other
// name runs as one UI or custom action and is followed by an "Action ended" info message.
unsigned Session::doAction(const QString &action)
{
    if (action == QLatin1String("ExecuteAction") || action == QLatin1String("INSTALL"))
        return executeAction();
    static const QSet<QString> uiActions = {
        QStringLiteral("AppSearch"),       QStringLiteral("LaunchConditions"),
        QStringLiteral("FindRelatedProducts"), QStringLiteral("CostInitialize"),
        QStringLiteral("FileCost"),        QStringLiteral("CostFinalize"),
        QStringLiteral("InstallValidate"), QStringLiteral("ValidateProductID"),
        QStringLiteral("MigrateFeatureStates"),
    };
    (void)uiActions;
    // runSequenceAction sets known: true for a listed UI action or for a name found in the
    // CustomAction table.
    bool known = false;
    const unsigned result = runSequenceAction(action, &known);
    // A name that is neither is logged and reported as not called, and no end message is sent.
    if (!known) {
        ui::log(QStringLiteral("Action %1 is not known; not called").arg(action));
        return ERROR_FUNCTION_NOT_CALLED;
    }
    Record end(0);
    // Return value in the end message: 1 for success, 2 for a user exit (including a cancel at the
    // action's start), 3 for any other code; e.g. ERROR_INSTALL_FAILURE gives 3.
    const int returnValue = result == ERROR_SUCCESS ? 1 : result == ERROR_INSTALL_USEREXIT ? 2 : 3;
    end.setText(0, QStringLiteral("Action ended %1: %2. Return value %3.")
                       .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), action)
                       .arg(returnValue));
    message(INSTALLMESSAGE_INFO, end);
    return result;
}

// Gets the description (returned) and the template (through templ, when given) of an action.
// Built-in texts come first. A matching ActionText row, if the table exists and the query
// succeeds, replaces both, even with empty fields. A failed query leaves the built-in texts.
QString Session::actionDescription(const QString &action, QString *templ) const
{
    const ActionText builtIn = builtInTexts().value(action);
    QString description = builtIn.description;
    if (templ)
        *templ = builtIn.templ;
    if (db->hasTable(QStringLiteral("ActionText"))) {
        Record p(1);
        p.setText(1, action);
        QList<Record> rows;
        unsigned code = 0;
        QString detail;
        if (db->select(QStringLiteral("SELECT `Description`, `Template` FROM `ActionText` WHERE `Action` = ?"), &rows,
                       &code, &detail, &p)
            && !rows.isEmpty()) {
            // Field 1 is Description and field 2 is Template, in the order of the SELECT.
            description = rows.first().text(1);
            if (templ)
                *templ = rows.first().text(2);
        }
    }
    return description;
}

// Runs one named action and sets known. Listed UI actions announce themselves with their texts
// before running. Any other name is tried as a custom action, and runCustomAction sets known from
// whether its CustomAction row exists.
unsigned Session::runSequenceAction(const QString &action, bool *known)
{
    static const QSet<QString> uiActions = {
        QStringLiteral("AppSearch"),       QStringLiteral("LaunchConditions"),
        QStringLiteral("FindRelatedProducts"), QStringLiteral("CostInitialize"),
        QStringLiteral("FileCost"),        QStringLiteral("CostFinalize"),
        QStringLiteral("InstallValidate"), QStringLiteral("ValidateProductID"),
        QStringLiteral("MigrateFeatureStates"),
    };
    *known = uiActions.contains(action);
    formatRefusal.clear();
    // Unknown names skip actionStart here: runCustomAction makes its own call, and only once a row
    // has been found.
    if (!*known)
        return endAction(action, runCustomAction(action, known));
    QString templ;
    const QString description = actionDescription(action, &templ);
    // Cancel from the handler stops the action, as at any other message.
    if (actionStart(action, description, templ) == WINMSI_IDCANCEL)
        return ERROR_INSTALL_USEREXIT;
    // Only reached when the start was not cancelled; a cancelled action returns without going
    // through endAction.
    return endAction(action, runUiAction(action));
}

// Dispatches the listed UI actions. Search and condition actions have their own methods, costing
// actions either load the costing tables or finalize them, and the rest succeed untouched.
unsigned Session::runUiAction(const QString &action)
{
    QString detail;
    unsigned code = ERROR_SUCCESS;
    if (action == QLatin1String("AppSearch"))
        return appSearch();
    if (action == QLatin1String("LaunchConditions"))
        return launchConditions();
    if (action == QLatin1String("FindRelatedProducts"))
        return findRelatedProducts();
    // Both names do the same work, so running either or both sets CostingComplete to "1" once the
    // tables load. A load failure is logged, not shown to the user.
    if (action == QLatin1String("CostInitialize") || action == QLatin1String("FileCost")) {
        if (!loadCostingTables(&code, &detail)) {
            ui::log(QStringLiteral("%1 failed: %2").arg(action, detail));
            return ERROR_INSTALL_FAILURE;
        }
        props.insert(QStringLiteral("CostingComplete"), QStringLiteral("1"));
        return ERROR_SUCCESS;
    }
    // Both names run costFinalize. A failure is shown to the user as an error whose whole text is
    // the detail, through the template "[1]".
    if (action == QLatin1String("CostFinalize") || action == QLatin1String("InstallValidate")) {
        if (!costFinalize(&detail)) {
            Record r(1);
            r.setText(0, QStringLiteral("[1]"));
            r.setText(1, detail);
            message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, r);
            return ERROR_INSTALL_FAILURE;
        }
        return ERROR_SUCCESS;
    }
    return ERROR_SUCCESS; // ValidateProductID, MigrateFeatureStates: nothing to do here
}

// Sets properties from sandboxed registry values found through AppSearch joined with RegLocator on
// Signature_. Without either table it does nothing and succeeds; a failed query fails the action.
unsigned Session::appSearch()
{
    if (!db->hasTable(QStringLiteral("AppSearch")) || !db->hasTable(QStringLiteral("RegLocator")))
        return ERROR_SUCCESS;
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!db->select(QStringLiteral("SELECT `AppSearch`.`Property`, `RegLocator`.`Root`, `RegLocator`.`Key`, "
                                   "`RegLocator`.`Name`, `RegLocator`.`Type` FROM `AppSearch`, `RegLocator` "
                                   "WHERE `AppSearch`.`Signature_` = `RegLocator`.`Signature_`"),
                    &rows, &code, &detail)) {
        ui::log(QStringLiteral("AppSearch: %1").arg(detail));
        return ERROR_INSTALL_FAILURE;
    }
    SandboxRegistry reg;
    reg.load();
    // The Root field, 0 to 3, indexes this array; a row with any other root is skipped.
    static const char *const roots[] = {"HKCR", "HKCU", "HKLM", "HKU"};
    for (const Record &r : rows) {
        const int root = r.fields[2].integer;
        if (root < 0 || root > 3)
            continue;
        // Key and value name are formatted text, so they may hold property references resolved
        // against this session.
        const QString key = QLatin1String(roots[root]) + QLatin1Char('\\') + Formatter::formatText(r.text(3), nullptr, this);
        const QString name = Formatter::formatText(r.text(4), nullptr, this);
        bool found = false;
        const QString value = reg.value(key, name, &found);
        // An absent or empty value leaves the property untouched rather than clearing it.
        if (!found || value.isEmpty())
            continue;
        // Only the low four bits choose the kind, and other bits are ignored. Kinds other than 0,
        // 1 and 2 set nothing.
        const int type = r.fields[5].integer & 0x0F;
        if (type == 2) { // the raw value
            props.insert(r.text(1), value);
        } else if (type == 0) { // a folder that must exist
            // A folder is stored in normalised form, and only when it exists as a directory on the
            // host side.
            const QString n = sandbox::normaliseWindowsPath(value);
            if (!n.isEmpty() && QFileInfo(sandbox::hostPath(n)).isDir())
                props.insert(r.text(1), n);
        } else if (type == 1) { // a file that must exist
            // A file must exist on the host side, but the property keeps the value as it was read.
            const QString host = sandbox::hostPath(value);
            if (!host.isEmpty() && QFileInfo(host).isFile())
                props.insert(r.text(1), value);
        }
    }
    return ERROR_SUCCESS;
}

// Evaluates each LaunchCondition row in order and stops at the first one that is false or cannot
// be evaluated. With no table, or with every condition true, it succeeds.
unsigned Session::launchConditions()
{
    if (!db->hasTable(QStringLiteral("LaunchCondition")))
        return ERROR_SUCCESS;
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!db->select(QStringLiteral("SELECT `Condition`, `Description` FROM `LaunchCondition`"), &rows, &code,
                    &detail))
        return ERROR_INSTALL_FAILURE;
    for (const Record &r : rows) {
        QString why;
        const ConditionEvaluator::Result result = ConditionEvaluator::evaluate(r.text(1), *this, &why);
        if (result == ConditionEvaluator::Error) {
            // A condition that cannot be evaluated stops the install, said as such.
            Record m(2);
            m.setText(0, QStringLiteral("The launch condition [1] cannot be evaluated: [2]"));
            // At most 80 characters of the condition are quoted.
            m.setText(1, r.text(1).left(80));
            m.setText(2, why);
            message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, m);
            return ERROR_INSTALL_FAILURE;
        }
        // Any result other than False and Error lets the check go on to the next row.
        if (result != ConditionEvaluator::False)
            continue;
        Record m(0);
        // The row's Description, formatted, is the message itself, shown with a warning icon.
        m.setText(0, Formatter::formatText(r.text(2), nullptr, this));
        message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONWARNING, m);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Fills each Upgrade row's ActionProperty with the product codes of installed products in the
// sandboxed registry that share its UpgradeCode and lie in its version range. This session's own
// ProductCode and entries without a ProductCode are never listed.
unsigned Session::findRelatedProducts()
{
    if (!db->hasTable(QStringLiteral("Upgrade")))
        return ERROR_SUCCESS;
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!db->select(QStringLiteral("SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, "
                                   "`ActionProperty` FROM `Upgrade`"),
                    &rows, &code, &detail))
        return ERROR_INSTALL_FAILURE;
    SandboxRegistry reg;
    reg.load();
    const QString uninstall = SandboxRegistry::uninstallKey(QString());
    // uninstallKey for an empty product, less its last character, names the key whose subkeys are
    // taken as installed products.
    const QStringList products = reg.subKeys(uninstall.left(uninstall.size() - 1));
    const QString own = props.value(QStringLiteral("ProductCode"));
    for (const Record &r : rows) {
        const QString upgradeCode = r.text(1);
        const QString min = r.text(2), max = r.text(3);
        const int attributes = r.fields[4].integer;
        const QString property = r.text(5);
        QStringList found;
        for (const QString &p : products) {
            const QString key = SandboxRegistry::uninstallKey(p);
            const QString code = reg.value(key, QStringLiteral("ProductCode"));
            if (code.isEmpty() || code.compare(own, Qt::CaseInsensitive) == 0)
                continue;
            if (reg.value(key, QStringLiteral("UpgradeCode")).compare(upgradeCode, Qt::CaseInsensitive) != 0)
                continue;
            const QString version = reg.value(key, QStringLiteral("DisplayVersion"));
            if (!min.isEmpty()) {
                const int c = compareVersions(version, min);
                if (c < 0 || (c == 0 && !(attributes & 0x100)))
                    continue;
            }
            // In the same way, bit 0x200 includes a version equal to VersionMax; a higher one is
            // always excluded.
            if (!max.isEmpty()) {
                const int c = compareVersions(version, max);
                if (c > 0 || (c == 0 && !(attributes & 0x200)))
                    continue;
            }
            found << code;
        }
        if (!found.isEmpty() && !property.isEmpty()) {
            // Codes are added to what the property already holds, as a semicolon list without
            // repeats; e.g. "A;B" with B and C found becomes "A;B;C". Matching here is
            // case-sensitive, unlike the registry comparisons above.
            QStringList all = props.value(property).split(QLatin1Char(';'), Qt::SkipEmptyParts);
            for (const QString &c : found)
                if (!all.contains(c))
                    all << c;
            props.insert(property, all.join(QLatin1Char(';')));
        }
    }
    return ERROR_SUCCESS;
}

// Handles the CustomAction row named by action without running package code. found is true once
// the row exists, whatever the outcome. Type 51 sets a property, a row whose Source is WinMsi
// carries one of the engine's verbs in Target, and every other row is logged and treated as
// success.
unsigned Session::runCustomAction(const QString &action, bool *found)
{
    *found = false;
    if (!db->hasTable(QStringLiteral("CustomAction")))
        return ERROR_FUNCTION_NOT_CALLED;
    Record p(1);
    p.setText(1, action);
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!db->select(QStringLiteral("SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction` WHERE `Action` = ?"),
                    &rows, &code, &detail, &p)
        || rows.isEmpty())
        return ERROR_FUNCTION_NOT_CALLED;
    *found = true;
    const Record &row = rows.first();
    // Only the low six bits are compared, so flag bits above them do not change which kind runs.
    const int type = row.fields[2].integer & 0x3F;
    const QString source = row.text(3);
    const QString target = row.text(4);
    // Every custom action that is found is announced, with an empty description, before its kind
    // is checked.
    actionStart(action, QString());
    if (type == 51) { // set a property from a formatted text: data, not code
        // Source names the property and Target, formatted, is its value. An empty Source sets
        // nothing but still succeeds.
        if (!source.isEmpty())
            setProperty(source, Formatter::formatText(target, nullptr, this));
        return ERROR_SUCCESS;
    }
    if (source != QLatin1String("WinMsi")) {
        ui::log(QStringLiteral("Custom action %1 (type %2) not run: this engine never runs package code")
                    .arg(action)
                    .arg(type));
        return ERROR_SUCCESS;
    }
    // The engine's own verbs: "User NAME|TEXT", "Fail TEXT", "ScheduleReboot".
    const QString verb = target.section(QLatin1Char(' '), 0, 0);
    const QString args = target.section(QLatin1Char(' '), 1);
    if (verb == QLatin1String("User")) {
        Record m(1);
        // NAME goes into field 1 unformatted. TEXT, everything after the first "|", is formatted
        // into field 0.
        m.setText(1, args.section(QLatin1Char('|'), 0, 0));
        m.setText(0, Formatter::formatText(args.section(QLatin1Char('|'), 1), nullptr, this));
        message(INSTALLMESSAGE_USER, m);
        return ERROR_SUCCESS;
    }
    if (verb == QLatin1String("Fail")) {
        Record m(0);
        m.setText(0, Formatter::formatText(args, nullptr, this));
        message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, m);
        // Fail always ends the action with a failure after showing its text.
        return ERROR_INSTALL_FAILURE;
    }
    if (verb == QLatin1String("ScheduleReboot")) {
        // A second action start, under the name ScheduleReboot, follows the custom action's own
        // start.
        actionStart(QStringLiteral("ScheduleReboot"), QStringLiteral("Scheduling reboot operation"));
        QString why;
        // The recorded line is "reboot", a tab, then this session's ProductCode. A failure to
        // record it is shown and fails the action.
        if (!sandbox::recordReboot(QStringLiteral("reboot\t%1").arg(props.value(QStringLiteral("ProductCode"))),
                                   &why)) {
            Record m(1);
            m.setText(0, QStringLiteral("Could not schedule the reboot: [1]"));
            m.setText(1, why);
            message(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, m);
            return ERROR_INSTALL_FAILURE;
        }
        return ERROR_SUCCESS;
    }
    // An unknown verb fails the action, unlike a row from another Source, which is only logged.
    ui::log(QStringLiteral("Custom action %1: unknown verb %2").arg(action, verb));
    return ERROR_INSTALL_FAILURE;
}

} // namespace winmsi
