/*
 * Reads and changes an install session through the Windows Installer API: properties, target
 * paths, features and their costs, the licence stream, disk space and the UI sequence. Each call's
 * result goes through Check, which turns a failure into a CMsiException. Where a failure is an
 * expected answer, such as a missing property or table, a refused folder or an action not called,
 * the last installer error is discarded and the method returns empty or false instead.
 * LoadProductInfo fills the cached fields in a single pass. The setters then keep installLocation,
 * feature costs and disk space in step with the session.
 */
#include "installersession.h"

#include "msiexception.h"
#include "msiquery.h"
#include "msiwrappers.h"
#include "winmsierror.h"

#include <new>

namespace {

// Closes an installer handle when it goes out of scope.
class ScopedHandle
{
public:
    ScopedHandle() = default;
    explicit ScopedHandle(MSIHANDLE h) : m_handle(h) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    void Reset(MSIHANDLE h = 0)
    {
        if (m_handle)
            MsiCloseHandle(m_handle);
        m_handle = h;
    }
    // Closes any handle already held before handing out its slot, so reusing one ScopedHandle for
    // every fetched record does not leak the one before.
    MSIHANDLE* Out()
    {
        Reset();
        return &m_handle;
    }
    MSIHANDLE Get() const { return m_handle; }

private:
    MSIHANDLE m_handle = 0;
};

// Any result other than ERROR_SUCCESS throws, carrying the result code and the handle given.
void Check(UINT result, MSIHANDLE handle)
{
    if (result != winmsi_error::ERROR_SUCCESS)
        throw CMsiException(int(result), handle);
}

// Opens and executes a query. False when the package has no such table
// (ERROR_BAD_QUERY_SYNTAX for our fixed queries): read as a table without rows.
bool OpenQuery(MSIHANDLE database, const QString& query, ScopedHandle& view, MSIHANDLE session)
{
    const UINT result = MsiDatabaseOpenViewW(database, Wide(query), view.Out());
    if (result == winmsi_error::ERROR_BAD_QUERY_SYNTAX) {
        DiscardLastInstallerError();
        return false;
    }
    Check(result, session);
    // The view is executed without a parameter record, because every query here is fixed text.
    Check(MsiViewExecute(view.Get(), 0), session);
    return true;
}

// The next row, false at the end; other failures throw.
bool Fetch(const ScopedHandle& view, ScopedHandle& record, MSIHANDLE session)
{
    const UINT result = MsiViewFetch(view.Get(), record.Out());
    if (result == winmsi_error::ERROR_NO_MORE_ITEMS)
        return false;
    Check(result, session);
    return true;
}

// Field numbers start at 1, in the order of the query's column list.
QString Field(const ScopedHandle& record, UINT field, MSIHANDLE session)
{
    QString text;
    Check(RecordGetString(field, record.Get(), text), session);
    return text;
}

} // namespace

// Reduces an installer state to three codes. Absent and local keep their own codes, and every
// other state, unknown included, becomes Other.
int FeatureInfo::StateCode(int installState)
{
    switch (installState) {
    case INSTALLSTATE_ABSENT: return Absent;
    case INSTALLSTATE_LOCAL: return Local;
    default: return Other;
    }
}

InstallerSession::InstallerSession(MSIHANDLE packageHandle)
    : handle(packageHandle)
{
}

InstallerSession::~InstallerSession() = default;

QString InstallerSession::RequiredProperty(const QString& name)
{
    QString value;
    Check(GetMsiProperty(name, handle, value), handle);
    return value;
}

QString InstallerSession::OptionalProperty(const QString& name)
{
    QString value;
    if (GetMsiProperty(name, handle, value) != winmsi_error::ERROR_SUCCESS) {
        DiscardLastInstallerError();
        return QString();
    }
    return value;
}

QString InstallerSession::GetProductName()
{
    // An empty name is not cached, so a product with an empty name re-reads the property on every
    // call.
    if (productName.isEmpty())
        productName = RequiredProperty(QStringLiteral("ProductName"));
    return productName;
}

MSIHANDLE InstallerSession::ActiveDatabase()
{
    // MsiGetActiveDatabase gives 0 on failure, and that is turned into an exception here.
    const MSIHANDLE database = MsiGetActiveDatabase(handle);
    if (!database)
        throw CMsiException(int(winmsi_error::ERROR_INVALID_HANDLE), handle);
    return database;
}

void InstallerSession::LoadProductInfo()
{
    GetProductName();
    // The install folder is required and throws when missing. The start-menu folder is optional,
    // and hasStartMenuFolder records whether it was found.
    Check(GetMsiTargetPath(QStringLiteral("INSTALLLOCATION"), handle, installLocation), handle);
    QString startMenu;
    hasStartMenuFolder =
        GetMsiTargetPath(QStringLiteral("PRODUCTSTARTMENUFOLDER"), handle, startMenu) == winmsi_error::ERROR_SUCCESS;
    if (hasStartMenuFolder)
        startMenuFolder = startMenu;
    else
        DiscardLastInstallerError();
    const QString shortcut = OptionalProperty(QStringLiteral("INSTALLDESKTOPSHORTCUT"));
    // If the property is absent, hasDesktopShortcut stays unchanged. "1" means the shortcut is on,
    // and any other non-empty value means it is off.
    if (!shortcut.isEmpty()) {
        hasDesktopShortcut = true;
        desktopShortcut = shortcut == QLatin1String("1");
    }
    // The database handle is closed when LoadProductInfo returns, after the features and the
    // licence have been read from it.
    ScopedHandle database(ActiveDatabase());
    LoadFeatures(database.Get());
    LoadLicence(database.Get());
    productVersion = RequiredProperty(QStringLiteral("ProductVersion"));
    UpdateDiskSpace();
    ReadOlderFound();
    ReadSimpleInstall();
    specialProductName = OptionalProperty(QStringLiteral("SPECIALPRODUCTNAME"));
}

void InstallerSession::LoadFeatures(MSIHANDLE database)
{
    features.clear();
    ScopedHandle view;
    if (!OpenQuery(database, QStringLiteral("SELECT `Feature`, `Title`, `Description` FROM `Feature`"), view,
                   handle))
        return;
    ScopedHandle record;
    while (Fetch(view, record, handle)) {
        auto feature = std::make_unique<FeatureInfo>();
        feature->session = this;
        feature->name = Field(record, 1, handle);
        feature->title = Field(record, 2, handle);
        feature->description = Field(record, 3, handle);
        INSTALLSTATE installed = INSTALLSTATE_UNKNOWN;
        INSTALLSTATE requested = INSTALLSTATE_UNKNOWN;
        // Installed and requested states come from the session, not from the Feature table. An
        // unknown state maps to Other.
        Check(MsiGetFeatureStateW(handle, Wide(feature->name), &installed, &requested), handle);
        feature->installedState = FeatureInfo::StateCode(installed);
        feature->requestedState = FeatureInfo::StateCode(requested);
        INT cost = 0;
        Check(MsiGetFeatureCostW(handle, Wide(feature->name), MSICOSTTREE_SELFONLY, requested, &cost), handle);
        // Costs come in 512-byte units: a cost of 2048 gives 1048576 bytes.
        feature->cost = std::int64_t(cost) * 512;
        features.push_back(std::move(feature));
    }
}

void InstallerSession::LoadLicence(MSIHANDLE database)
{
    licenseData.clear();
    licenseSize = 0;
    ScopedHandle view;
    if (!OpenQuery(database,
                   QStringLiteral("SELECT `Name`, `Data` FROM `Binary` WHERE `Binary`.`Name`='License'"), view,
                   handle))
        return;
    ScopedHandle record;
    if (!Fetch(view, record, handle))
        return;
    // For a stream field this is the stream's length in bytes, and the buffer is sized to it.
    const UINT size = MsiRecordDataSize(record.Get(), 2);
    QByteArray data;
    try {
        // An allocation failure is reported as ERROR_NOT_ENOUGH_MEMORY through the usual
        // exception.
        data.resize(qsizetype(size));
    } catch (const std::bad_alloc&) {
        throw CMsiException(int(winmsi_error::ERROR_NOT_ENOUGH_MEMORY), handle);
    }
    // The stream is read a block at a time until it gives no more.
    DWORD filled = 0;
    while (filled < size) {
        DWORD chunk = size - filled;
        Check(MsiRecordReadStream(record.Get(), 2, data.data() + filled, &chunk), handle);
        // A read that returns nothing ends the loop, so a stream shorter than its reported size
        // cannot loop forever. The buffer is then cut to what was actually read.
        if (chunk == 0)
            break;
        filled += chunk;
    }
    data.truncate(qsizetype(filled));
    licenseData = data;
    licenseSize = int(filled);
}

std::int64_t InstallerSession::SpaceProperty(const QString& name)
{
    // Space properties are in 512-byte units. A value that is not a number gives 0.
    return RequiredProperty(name).toLongLong() * 512;
}

void InstallerSession::UpdateDiskSpace()
{
    spaceAvailable = SpaceProperty(QStringLiteral("PrimaryVolumeSpaceAvailable"));
    spaceRemaining = SpaceProperty(QStringLiteral("PrimaryVolumeSpaceRemaining"));
    spaceRequired = SpaceProperty(QStringLiteral("PrimaryVolumeSpaceRequired"));
}

bool InstallerSession::SetInstallLocation(const QString& path)
{
    if (path.isEmpty())
        throw CMsiException(int(winmsi_error::ERROR_INVALID_PARAMETER), 0);
    QString target = path;
    // The installer is given a trailing backslash, but installLocation keeps the path as passed:
    // "D:\Drv" is set as "D:\Drv\" and stored as "D:\Drv".
    if (!target.endsWith(QLatin1Char('\\')))
        target += QLatin1Char('\\');
    const UINT result = MsiSetTargetPathW(handle, u"INSTALLLOCATION", Wide(target));
    if (result == winmsi_error::ERROR_FUNCTION_FAILED) {
        // The installer refuses the folder (not a full path on an existing
        // drive): the last accepted location stays.
        DiscardLastInstallerError();
        return false;
    }
    Check(result, handle);
    // Disk space is read again because a new target changes what the volume needs. installLocation
    // changes only once the installer has accepted the folder.
    UpdateDiskSpace();
    installLocation = path;
    return true;
}

bool InstallerSession::SetStartMenuFolder(const QString& path)
{
    // Any failure throws, so this method never returns false.
    Check(MsiSetTargetPathW(handle, u"PRODUCTSTARTMENUFOLDER", Wide(path)), handle);
    startMenuFolder = path;
    return true;
}

void InstallerSession::SetFeatureState(FeatureInfo* feature, int state)
{
    // A new state changes both the feature's cost and the volume totals, so both are read again
    // after the state is set.
    Check(MsiSetFeatureStateW(handle, Wide(feature->name), INSTALLSTATE(state)), handle);
    UpdateDiskSpace();
    INT cost = 0;
    Check(MsiGetFeatureCostW(handle, Wide(feature->name), MSICOSTTREE_SELFONLY, INSTALLSTATE(state), &cost), handle);
    feature->cost = std::int64_t(cost) * 512;
}

void InstallerSession::SelectFeatureLocal(FeatureInfo* feature)
{
    SetFeatureState(feature, INSTALLSTATE_LOCAL);
}

void InstallerSession::DeselectFeature(FeatureInfo* feature)
{
    SetFeatureState(feature, INSTALLSTATE_ABSENT);
}

int InstallerSession::QueryProductState()
{
    const QString productCode = RequiredProperty(QStringLiteral("ProductCode"));
    // The state of the product code on this machine. INSTALLSTATE_UNKNOWN means it is not
    // installed.
    return int(MsiQueryProductStateW(Wide(productCode)));
}

void InstallerSession::ReadOlderFound()
{
    const QString older = OptionalProperty(QStringLiteral("OLDERFOUND"));
    if (older.isEmpty())
        return;
    olderFound = true;
    // When an older product is found, its version must be readable, or the whole load throws.
    Check(GetProductVersionString(older, olderVersion), handle);
}

void InstallerSession::ReadSimpleInstall()
{
    // Any non-empty value turns on simpleInstall; nothing here turns it off.
    if (!OptionalProperty(QStringLiteral("SIMPLEINSTALL")).isEmpty())
        simpleInstall = true;
}

void InstallerSession::ApplyOldPaths()
{
    const QString oldInstall = OptionalProperty(QStringLiteral("OLDINSTALLPATH"));
    // An earlier install folder that the installer refuses is an error here, whereas the same
    // refusal for a user's choice only returns false. The start-menu folder is applied only after
    // the install folder succeeds.
    if (!oldInstall.isEmpty() && !SetInstallLocation(oldInstall))
        throw CMsiException(int(winmsi_error::ERROR_FUNCTION_FAILED),
                            QStringLiteral("The earlier install folder %1 is not valid").arg(oldInstall));
    ApplyOldStartMenuFolder();
}

void InstallerSession::ApplyOldStartMenuFolder()
{
    const QString oldStartup = OptionalProperty(QStringLiteral("OLDSTARTUPPATH"));
    if (!oldStartup.isEmpty())
        SetStartMenuFolder(oldStartup);
}

// Runs the non-dialog actions of InstallUISequence in sequence order until ExecuteAction, then
// runs InstallValidate.
void InstallerSession::RunUiSequence()
{
    const int productState = QueryProductState();
    ScopedHandle database(ActiveDatabase());
    ScopedHandle view;
    if (OpenQuery(database.Get(),
                  QStringLiteral("SELECT `Action`, `Sequence`, `Condition` FROM `InstallUISequence` "
                                 "ORDER BY `Sequence`"),
                  view, handle)) {
        ScopedHandle record;
        while (Fetch(view, record, handle)) {
            const QString action = Field(record, 1, handle);
            if (action == QLatin1String("ExecuteAction"))
                break;
            // Dialogs are the installer's own pages.
            const int dlg = action.indexOf(QLatin1String("Dlg"));
            // An action counts as a dialog when the first "Dlg" in its name is at the end:
            // "WelcomeDlg" is skipped, but "DlgHelper" runs.
            if (dlg >= 0 && dlg == action.size() - 3)
                continue;
            // Actions with a negative sequence number are skipped.
            if (Field(record, 2, handle).startsWith(QLatin1Char('-')))
                continue;
            // FindRelatedProducts runs only when the product is not yet installed on this machine.
            if (action == QLatin1String("FindRelatedProducts") && productState != INSTALLSTATE_UNKNOWN)
                continue;
            const QString condition = Field(record, 3, handle);
            if (!condition.isEmpty()) {
                const MSICONDITION value = MsiEvaluateConditionW(handle, Wide(condition));
                if (value == MSICONDITION_FALSE)
                    continue;
                // An empty condition (MSICONDITION_NONE) counts as true. A condition that cannot
                // be evaluated throws.
                if (value != MSICONDITION_TRUE && value != MSICONDITION_NONE)
                    throw CMsiException(int(winmsi_error::ERROR_INVALID_PARAMETER), 0);
            }
            const UINT result = MsiDoActionW(handle, Wide(action));
            // ERROR_FUNCTION_NOT_CALLED is accepted as an action that did nothing, and its error
            // record is discarded.
            if (result != winmsi_error::ERROR_SUCCESS && result != winmsi_error::ERROR_FUNCTION_NOT_CALLED)
                throw CMsiException(int(result), handle);
            if (result == winmsi_error::ERROR_FUNCTION_NOT_CALLED)
                DiscardLastInstallerError();
        }
    }
    // InstallValidate runs even when the package has no InstallUISequence table.
    Check(MsiDoActionW(handle, u"InstallValidate"), handle);
}
