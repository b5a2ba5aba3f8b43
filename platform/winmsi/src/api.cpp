// The C entry points: argument checks, handles and buffers around the session.
#include "msiquery.h"
#include "winmsierror.h"
#include "winmsisandbox.h"

#include "apisupport.h"
#include "database.h"
#include "formatter.h"
#include "handles.h"
#include "registry.h"
#include "sandbox.h"
#include "session.h"
#include "uimessages.h"

#include "sandboxfs.h"

#include <QRegularExpression>

#include <atomic>

#include <cstring>

using namespace winmsi;
using namespace winmsi_error;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Asks getAs for the Package kind. Every caller answers a null result with its own invalid-handle
// value.
std::shared_ptr<Session> sessionOf(MSIHANDLE h)
{
    return handles::getAs<Session>(h, HandleObject::Package);
}

// Asks for the record kind, so a session or view handle given where a record is expected yields
// null.
std::shared_ptr<RecordObject> recordOf(MSIHANDLE h)
{
    return handles::getAs<RecordObject>(h, HandleObject::RecordKind);
}

// Reads the product registry for a query. One that cannot be read (a link, a
// damaged file) is not an empty one: the log and the handler are told why, and
// the caller answers "configuration damaged", never "not installed".
bool loadRegistry(SandboxRegistry *reg)
{
    QString why;
    if (reg->load(&why))
        return true;
    // Field 0 is the message template, and its [1] is filled from field 1, the reason load gave.
    Record r(1);
    r.setText(0, QStringLiteral("The product registry cannot be read: [1]"));
    r.setText(1, why);
    // No session is passed. The handler's answer is not used, because the caller's result is
    // already settled as a failure.
    ui::send(INSTALLMESSAGE_ERROR | WINMSI_MB_OK | WINMSI_MB_ICONERROR, r, nullptr);
    return false;
}

bool isGuid(const QString &s)
{
    // Only a braced GUID in 8-4-4-4-12 hex groups passes, in either letter case. One without
    // braces or with spaces fails, so the product queries reject it as an invalid argument.
    static const QRegularExpression re(QStringLiteral(
        "^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$"));
    return re.match(s).hasMatch();
}

// The tables a query reads (after FROM), as the package names them.
QStringList tablesOfQuery(const QString &sql)
{
    // The lazy capture runs from FROM to the first WHERE or ORDER word, or to the end. For
    // example, "SELECT * FROM `Binary`, Feature WHERE x=1" gives ["Binary", "Feature"]. A query
    // without FROM gives an empty list, so no table is checked for it.
    static const QRegularExpression from(QStringLiteral("\\bFROM\\s+(.+?)(?:\\s+WHERE\\b|\\s+ORDER\\b|$)"),
                                         QRegularExpression::CaseInsensitiveOption
                                             | QRegularExpression::DotMatchesEverythingOption);
    QStringList tables;
    const QRegularExpressionMatch m = from.match(sql);
    if (m.hasMatch())
        for (QString t : m.captured(1).split(QLatin1Char(','))) {
            t = t.trimmed();
            // Backquotes are removed only when they close both ends. A lone "`" of size 1 is kept
            // as it is.
            if (t.startsWith(QLatin1Char('`')) && t.endsWith(QLatin1Char('`')) && t.size() > 1)
                t = t.mid(1, t.size() - 2);
            tables << t;
        }
    return tables;
}

// A call on an install session: under the engine's lock, with the session
// the handle names; ERROR_INVALID_HANDLE when it names none.
template<typename Call>
UINT onSession(MSIHANDLE hInstall, Call call)
{
    // MsiCloseHandle takes the same recursive lock, so the session cannot be closed while call
    // runs. The shared_ptr also keeps the session alive until the call returns.
    Guard g(api::lock());
    const std::shared_ptr<Session> s = sessionOf(hInstall);
    return s ? call(s) : UINT(ERROR_INVALID_HANDLE);
}

} // namespace

extern "C" {

UINT WINAPI MsiCloseHandle(MSIHANDLE hAny)
{
    Guard g(api::lock());
    // Closing handle 0 does nothing and succeeds. Any other handle the table does not know fails.
    if (hAny == 0)
        return ERROR_SUCCESS;
    return handles::close(hAny) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

UINT WINAPI MsiCloseAllHandles(void)
{
    Guard g(api::lock());
    // closeAll's count is returned as the result.
    return UINT(handles::closeAll());
}

UINT WINAPI MsiOpenPackageW(LPCWSTR szPackagePath, MSIHANDLE *hProduct)
{
    Guard g(api::lock());
    // After these checks, *hProduct is cleared, so every later failure leaves 0 in it.
    if (!szPackagePath || !hProduct)
        return ERROR_INVALID_PARAMETER;
    *hProduct = 0;
    QString path = api::fromWide(szPackagePath);
    // A path that normalises as a Windows drive path is moved into the sandbox. Anything else is
    // opened as the host path it already is.
    if (!sandbox::normaliseWindowsPath(path).isEmpty())
        path = sandbox::hostPath(path);
    unsigned code = 0;
    QString detail;
    std::shared_ptr<Session> s = Session::open(path, &code, &detail);
    // open gives both a code and a detail text. The code is returned, and both are kept as the
    // last error.
    if (!s) {
        api::setLastError(code, detail);
        return code;
    }
    *hProduct = handles::add(s);
    return ERROR_SUCCESS;
}

INSTALLUILEVEL WINAPI MsiSetInternalUI(INSTALLUILEVEL dwUILevel, HWND *phWnd)
{
    Guard g(api::lock());
    (void)phWnd; // the engine never shows a window of its own
    return ui::setInternalLevel(dwUILevel);
}

UINT WINAPI MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD puiHandler, DWORD dwMessageFilter, LPVOID pvContext,
                                   PINSTALLUI_HANDLER_RECORD ppuiPrevHandler)
{
    Guard g(api::lock());
    ui::setHandler(puiHandler, dwMessageFilter, pvContext, ppuiPrevHandler);
    return ERROR_SUCCESS;
}

UINT WINAPI MsiEnableLogW(DWORD dwLogMode, LPCWSTR szLogFile, DWORD dwLogAttributes)
{
    Guard g(api::lock());
    QString path = api::fromWide(szLogFile);
    // Unlike MsiOpenPackageW, a Windows path that maps to no host path is rejected here.
    if (!sandbox::normaliseWindowsPath(path).isEmpty()) {
        path = sandbox::hostPath(path);
        if (path.isEmpty())
            return ERROR_INVALID_PARAMETER;
    }
    return ui::enableLog(dwLogMode, path, dwLogAttributes) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

INSTALLSTATE WINAPI MsiQueryProductStateW(LPCWSTR szProduct)
{
    Guard g(api::lock());
    const QString code = api::fromWide(szProduct);
    // Checks run from cheapest to costliest. A malformed code gives INVALIDARG, and no sandbox
    // root gives UNKNOWN. Only after that is the registry read, and an unreadable one gives
    // BADCONFIG.
    if (!isGuid(code))
        return INSTALLSTATE_INVALIDARG;
    if (sandbox::root().isEmpty())
        return INSTALLSTATE_UNKNOWN;
    SandboxRegistry reg;
    if (!loadRegistry(&reg))
        return INSTALLSTATE_BADCONFIG;
    // The product's uninstall key being present is all that makes it count as installed.
    return reg.hasKey(SandboxRegistry::uninstallKey(code)) ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN;
}

UINT WINAPI MsiGetProductInfoW(LPCWSTR szProduct, LPCWSTR szAttribute, LPWSTR lpValueBuf, DWORD *pcchValueBuf)
{
    Guard g(api::lock());
    const QString code = api::fromWide(szProduct);
    const QString attribute = api::fromWide(szAttribute);
    // A buffer without a size pointer is refused. A null buffer is let through to copyOut.
    if (!isGuid(code) || attribute.isEmpty() || (lpValueBuf && !pcchValueBuf))
        return ERROR_INVALID_PARAMETER;
    if (sandbox::root().isEmpty())
        return ERROR_UNKNOWN_PRODUCT;
    SandboxRegistry reg;
    if (!loadRegistry(&reg))
        return ERROR_BAD_CONFIGURATION;
    if (!reg.hasKey(SandboxRegistry::uninstallKey(code)))
        return ERROR_UNKNOWN_PRODUCT;
    // Maps each product-info attribute to its value name under the uninstall key. ProductName and
    // InstalledProductName both read DisplayName. The attribute is checked only after the product,
    // so an unknown product is reported before an unknown attribute.
    static const QHash<QString, QString> names = {
        {QStringLiteral("VersionString"), QStringLiteral("DisplayVersion")},
        {QStringLiteral("ProductName"), QStringLiteral("DisplayName")},
        {QStringLiteral("InstalledProductName"), QStringLiteral("DisplayName")},
        {QStringLiteral("InstallLocation"), QStringLiteral("InstallLocation")},
        {QStringLiteral("Publisher"), QStringLiteral("Publisher")},
        {QStringLiteral("Language"), QStringLiteral("Language")},
        {QStringLiteral("InstallDate"), QStringLiteral("InstallDate")},
    };
    if (!names.contains(attribute))
        return ERROR_UNKNOWN_PROPERTY;
    return api::copyOut(reg.value(SandboxRegistry::uninstallKey(code), names.value(attribute)), lpValueBuf,
                        pcchValueBuf);
}

UINT WINAPI MsiGetPropertyW(MSIHANDLE hInstall, LPCWSTR szName, LPWSTR szValueBuf, DWORD *pcchValueBuf)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        // The name is checked inside the lambda, so a bad session handle is reported before a
        // missing name.
        if (!szName || (szValueBuf && !pcchValueBuf))
            return ERROR_INVALID_PARAMETER;
        return api::copyOut(s->property(api::fromWide(szName)), szValueBuf, pcchValueBuf);
    });
}

UINT WINAPI MsiSetPropertyW(MSIHANDLE hInstall, LPCWSTR szName, LPCWSTR szValue)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        const QString name = api::fromWide(szName);
        // Only an empty name is refused. The value goes on as fromWide gives it.
        if (name.isEmpty())
            return ERROR_INVALID_PARAMETER;
        s->setProperty(name, api::fromWide(szValue));
        return ERROR_SUCCESS;
    });
}

MSIHANDLE WINAPI MsiGetActiveDatabase(MSIHANDLE hInstall)
{
    Guard g(api::lock());
    std::shared_ptr<Session> s = sessionOf(hInstall);
    // Returns 0 rather than an error code when the handle names no session.
    if (!s)
        return 0;
    // Each call adds the session's database to the handle table again.
    return handles::add(s->database());
}

MSICONDITION WINAPI MsiEvaluateConditionW(MSIHANDLE hInstall, LPCWSTR szCondition)
{
    Guard g(api::lock());
    std::shared_ptr<Session> s = sessionOf(hInstall);
    if (!s)
        return MSICONDITION_ERROR;
    // The evaluator's number is cast straight to MSICONDITION, so it must use that enum's values:
    // 0 for false through 3 for error.
    return MSICONDITION(ConditionEvaluator::evaluate(api::fromWide(szCondition), *s));
}

UINT WINAPI MsiFormatRecordW(MSIHANDLE hInstall, MSIHANDLE hRecord, LPWSTR szResultBuf, DWORD *pcchResultBuf)
{
    Guard g(api::lock());
    // The record handle is checked first. A session is optional: hInstall 0 formats with a null
    // session, but a non-zero handle that names no session fails.
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<Session> s;
    if (hInstall != 0) {
        s = sessionOf(hInstall);
        if (!s)
            return ERROR_INVALID_HANDLE;
    }
    if (szResultBuf && !pcchResultBuf)
        return ERROR_INVALID_PARAMETER;
    QString error;
    const QString text = Formatter::formatRecord(r->record, s.get(), &error);
    // Any formatter error text fails the call, even though some text was produced. That error text
    // is kept as the last error.
    if (!error.isEmpty()) {
        api::setLastError(ERROR_INVALID_PARAMETER, error);
        return ERROR_INVALID_PARAMETER;
    }
    return api::copyOut(text, szResultBuf, pcchResultBuf);
}

UINT WINAPI MsiDoActionW(MSIHANDLE hInstall, LPCWSTR szAction)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        const QString action = api::fromWide(szAction);
        if (action.isEmpty())
            return ERROR_INVALID_PARAMETER;
        return s->doAction(action);
    });
}

int WINAPI MsiProcessMessage(MSIHANDLE hInstall, INSTALLMESSAGE eMessageType, MSIHANDLE hRecord)
{
    Guard g(api::lock());
    std::shared_ptr<Session> s = sessionOf(hInstall);
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    // Either bad handle gives -1 rather than an error code, since this function returns the
    // handler's int answer.
    if (!s || !r)
        return -1;
    // The record handle is passed along with the record itself.
    return ui::send(UINT(eMessageType), r->record, s.get(), hRecord);
}

UINT WINAPI MsiGetTargetPathW(MSIHANDLE hInstall, LPCWSTR szFolder, LPWSTR szPathBuf, DWORD *pcchPathBuf)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        if (!szFolder || (szPathBuf && !pcchPathBuf))
            return ERROR_INVALID_PARAMETER;
        QString path;
        const QString folder = api::fromWide(szFolder);
        const UINT r = s->targetPath(folder, &path);
        if (r != ERROR_SUCCESS) {
            // The caller's error names the folder the package lacks; a
            // caller that asks for an optional folder does not fill the log
            // with it (one that needs it reports this record).
            api::setLastError(r, QStringLiteral("The package has no folder %1 in its Directory table").arg(folder),
                              false);
            return r;
        }
        return api::copyOut(path, szPathBuf, pcchPathBuf);
    });
}

UINT WINAPI MsiSetTargetPathW(MSIHANDLE hInstall, LPCWSTR szFolder, LPCWSTR szFolderPath)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        if (!szFolder || !szFolderPath)
            return ERROR_INVALID_PARAMETER;
        QString detail;
        const UINT r = s->setTargetPath(api::fromWide(szFolder), api::fromWide(szFolderPath), &detail);
        if (r != ERROR_SUCCESS)
            api::setLastError(r, detail);
        return r;
    });
}

UINT WINAPI MsiGetFeatureStateW(MSIHANDLE hInstall, LPCWSTR szFeature, INSTALLSTATE *piInstalled,
                                INSTALLSTATE *piAction)
{
    // piInstalled and piAction are passed on unchecked. Only the feature name is required here.
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        if (!szFeature)
            return ERROR_INVALID_PARAMETER;
        return s->getFeatureState(api::fromWide(szFeature), piInstalled, piAction);
    });
}

UINT WINAPI MsiSetFeatureStateW(MSIHANDLE hInstall, LPCWSTR szFeature, INSTALLSTATE iState)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        if (!szFeature)
            return ERROR_INVALID_PARAMETER;
        return s->setFeatureState(api::fromWide(szFeature), iState);
    });
}

UINT WINAPI MsiGetFeatureCostW(MSIHANDLE hInstall, LPCWSTR szFeature, MSICOSTTREE iCostTree, INSTALLSTATE iState,
                               INT *piCost)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        // Unlike the state getter, this function requires the cost pointer.
        if (!szFeature || !piCost)
            return ERROR_INVALID_PARAMETER;
        return s->featureCost(api::fromWide(szFeature), iCostTree, iState, piCost);
    });
}

UINT WINAPI MsiVerifyDiskSpace(MSIHANDLE hInstall)
{
    return onSession(hInstall, [&](const std::shared_ptr<Session> &s) -> UINT {
        return s->verifyDiskSpace();
    });
}

MSIHANDLE WINAPI MsiGetLastErrorRecord(void)
{
    Guard g(api::lock());
    Record r;
    // Returns 0 when no last error is recorded. Otherwise the record goes into a new record
    // handle.
    if (!api::takeLastError(&r))
        return 0;
    return handles::add(std::make_shared<RecordObject>(r));
}

UINT WINAPI MsiDatabaseOpenViewW(MSIHANDLE hDatabase, LPCWSTR szQuery, MSIHANDLE *phView)
{
    Guard g(api::lock());
    // Only a Database-kind handle is accepted, such as one from MsiGetActiveDatabase.
    std::shared_ptr<PackageDatabase> db = handles::getAs<PackageDatabase>(hDatabase, HandleObject::Database);
    if (!db)
        return ERROR_INVALID_HANDLE;
    if (!szQuery || !phView)
        return ERROR_INVALID_PARAMETER;
    *phView = 0;
    unsigned code = 0;
    QString detail;
    const QString query = api::fromWide(szQuery);
    // A table the package does not have (an optional one, such as Binary) is
    // the caller's answer to report, said as such; the library is not asked.
    // (The library's own tables, "_Tables" and the like, are its to know.)
    QStringList missing;
    // Names starting with '_' are skipped. For example, "SELECT * FROM Binary, _Tables" on a
    // package without Binary fails with "the package has no table Binary".
    for (const QString &table : tablesOfQuery(query))
        if (!table.startsWith(QLatin1Char('_')) && !db->hasTable(table))
            missing << table;
    if (!missing.isEmpty()) {
        api::setLastError(ERROR_BAD_QUERY_SYNTAX,
                          QStringLiteral("the package has no table %1").arg(missing.join(QStringLiteral(", "))), false);
        return ERROR_BAD_QUERY_SYNTAX;
    }
    // The table check has passed. Syntax and other failures now come from open, with its own code
    // and detail.
    std::shared_ptr<PackageView> v = PackageView::open(db, query, &code, &detail);
    if (!v) {
        api::setLastError(code, detail);
        return code;
    }
    *phView = handles::add(v);
    return ERROR_SUCCESS;
}

UINT WINAPI MsiViewExecute(MSIHANDLE hView, MSIHANDLE hRecord)
{
    Guard g(api::lock());
    std::shared_ptr<PackageView> v = handles::getAs<PackageView>(hView, HandleObject::View);
    if (!v)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<RecordObject> params;
    // Handle 0 executes without parameters. A non-zero handle that names no record fails rather
    // than being ignored.
    if (hRecord) {
        params = recordOf(hRecord);
        if (!params)
            return ERROR_INVALID_HANDLE;
    }
    QString detail;
    const UINT r = v->execute(params ? &params->record : nullptr, &detail);
    if (r != ERROR_SUCCESS)
        api::setLastError(r, detail);
    return r;
}

UINT WINAPI MsiViewFetch(MSIHANDLE hView, MSIHANDLE *phRecord)
{
    Guard g(api::lock());
    std::shared_ptr<PackageView> v = handles::getAs<PackageView>(hView, HandleObject::View);
    if (!v)
        return ERROR_INVALID_HANDLE;
    if (!phRecord)
        return ERROR_INVALID_PARAMETER;
    *phRecord = 0;
    Record row;
    QString detail;
    const UINT r = v->fetch(&row, &detail);
    // ERROR_NO_MORE_ITEMS is the normal end of the rows, so it sets no last error. Only a fetched
    // row gets a handle.
    if (r == ERROR_SUCCESS)
        *phRecord = handles::add(std::make_shared<RecordObject>(std::move(row)));
    else if (r != ERROR_NO_MORE_ITEMS)
        api::setLastError(r, detail);
    return r;
}

UINT WINAPI MsiViewClose(MSIHANDLE hView)
{
    Guard g(api::lock());
    std::shared_ptr<PackageView> v = handles::getAs<PackageView>(hView, HandleObject::View);
    if (!v)
        return ERROR_INVALID_HANDLE;
    // Only the view is closed. Its handle stays in the table until MsiCloseHandle.
    v->close();
    return ERROR_SUCCESS;
}

MSIHANDLE WINAPI MsiCreateRecord(UINT cParams)
{
    Guard g(api::lock());
    // More than 65535 fields yields handle 0. This also keeps the count within int for the Record
    // constructor.
    if (cParams > 65535)
        return 0;
    return handles::add(std::make_shared<RecordObject>(Record(int(cParams))));
}

UINT WINAPI MsiRecordGetFieldCount(MSIHANDLE hRecord)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    // A bad handle gives UINT(-1), that is 0xFFFFFFFF, rather than 0.
    return r ? UINT(r->record.count()) : UINT(-1);
}

BOOL WINAPI MsiRecordIsNull(MSIHANDLE hRecord, UINT iField)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    // A bad handle reads as null (1). The field index is passed to isNull unchecked.
    return r ? r->record.isNull(int(iField)) : 1;
}

UINT WINAPI MsiRecordGetStringW(MSIHANDLE hRecord, UINT iField, LPWSTR szValueBuf, DWORD *pcchValueBuf)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r)
        return ERROR_INVALID_HANDLE;
    if (szValueBuf && !pcchValueBuf)
        return ERROR_INVALID_PARAMETER;
    // A stream field is refused as a string. An index that is not valid skips this test and goes
    // to text() as it is.
    if (r->record.valid(int(iField)) && r->record.fields[int(iField)].kind == Field::Stream)
        return ERROR_INVALID_DATATYPE;
    return api::copyOut(r->record.text(int(iField)), szValueBuf, pcchValueBuf);
}

UINT WINAPI MsiRecordSetStringW(MSIHANDLE hRecord, UINT iField, LPCWSTR szValue)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r)
        return ERROR_INVALID_HANDLE;
    // Unlike the string getter, the setter refuses an index outside the record.
    if (!r->record.valid(int(iField)))
        return ERROR_INVALID_PARAMETER;
    r->record.setText(int(iField), api::fromWide(szValue));
    return ERROR_SUCCESS;
}

int WINAPI MsiRecordGetInteger(MSIHANDLE hRecord, UINT iField)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r || !r->record.valid(int(iField)))
        return MSI_NULL_INTEGER;
    const Field &f = r->record.fields[int(iField)];
    // An integer field is returned as stored. A string field yields a number only if toInt parses
    // the whole text: "42" gives 42, while "4x" or "" give MSI_NULL_INTEGER. Streams and other
    // kinds give it too.
    if (f.kind == Field::Integer)
        return f.integer;
    bool ok = false;
    const int v = f.text.toInt(&ok);
    return f.kind == Field::String && ok ? v : MSI_NULL_INTEGER;
}

UINT WINAPI MsiRecordSetInteger(MSIHANDLE hRecord, UINT iField, int iValue)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r)
        return ERROR_INVALID_HANDLE;
    if (!r->record.valid(int(iField)))
        return ERROR_INVALID_PARAMETER;
    // The null marker resets the field to a default Field instead of being stored as a number.
    if (iValue == MSI_NULL_INTEGER)
        r->record.fields[int(iField)] = Field();
    else
        r->record.setInteger(int(iField), iValue);
    return ERROR_SUCCESS;
}

UINT WINAPI MsiRecordDataSize(MSIHANDLE hRecord, UINT iField)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r || !r->record.valid(int(iField)))
        return 0;
    const Field &f = r->record.fields[int(iField)];
    // Each kind reports its own unit: sizeof(int) for integers, UTF-16 code units (QString::size)
    // for strings, and bytes for streams. For example, "héllo" gives 5. Other kinds, a bad handle
    // or a bad index give 0.
    switch (f.kind) {
    case Field::Integer:
        return sizeof(int);
    case Field::String:
        return UINT(f.text.size());
    case Field::Stream:
        return UINT(f.data.size());
    default:
        return 0;
    }
}

UINT WINAPI MsiRecordReadStream(MSIHANDLE hRecord, UINT iField, char *szDataBuf, DWORD *pcbDataBuf)
{
    Guard g(api::lock());
    std::shared_ptr<RecordObject> r = recordOf(hRecord);
    if (!r)
        return ERROR_INVALID_HANDLE;
    // The size pointer is required even when the caller only asks for the length.
    if (!pcbDataBuf)
        return ERROR_INVALID_PARAMETER;
    if (!r->record.valid(int(iField)) || r->record.fields[int(iField)].kind != Field::Stream)
        return ERROR_INVALID_DATATYPE;
    Field &f = r->record.fields[int(iField)];
    // readPos carries over between calls, so a stream is read in order. Ten bytes read with a
    // 4-byte buffer give 4, then 4, then 2, then 0, each call returning ERROR_SUCCESS.
    const qint64 left = f.data.size() - f.readPos;
    // A null buffer reports the bytes left and leaves readPos where it is.
    if (!szDataBuf) {
        *pcbDataBuf = DWORD(left);
        return ERROR_SUCCESS;
    }
    const qint64 n = qMin<qint64>(left, *pcbDataBuf);
    if (n > 0)
        std::memcpy(szDataBuf, f.data.constData() + f.readPos, size_t(n));
    f.readPos += n;
    *pcbDataBuf = DWORD(n);
    return ERROR_SUCCESS;
}

UINT WINAPI WinMsiSandboxPath(LPCWSTR szWindowsPath, char *szHostPath, DWORD *pcchHostPath)
{
    Guard g(api::lock());
    const QString host = sandbox::hostPath(api::fromWide(szWindowsPath));
    // An empty mapping covers both a malformed path and a missing sandbox root.
    if (host.isEmpty() || !pcchHostPath)
        return ERROR_INVALID_PARAMETER;
    const QByteArray bytes = host.toUtf8();
    const DWORD length = DWORD(bytes.size());
    if (!szHostPath) {
        *pcchHostPath = length;
        return ERROR_SUCCESS;
    }
    // Lengths exclude the terminator, and the buffer must be larger than the length. For a 6-byte
    // path, a size of 7 or more copies all 7 bytes, null included, and returns 6. A size of 6
    // copies 5 bytes plus a null and returns ERROR_MORE_DATA with 6. A size of 0 copies nothing.
    if (*pcchHostPath > length) {
        std::memcpy(szHostPath, bytes.constData(), length + 1);
        *pcchHostPath = length;
        return ERROR_SUCCESS;
    }
    if (*pcchHostPath > 0) {
        std::memcpy(szHostPath, bytes.constData(), *pcchHostPath - 1);
        szHostPath[*pcchHostPath - 1] = 0;
    }
    *pcchHostPath = length;
    return ERROR_MORE_DATA;
}

} // extern "C"

namespace {
// The hook is set outside the engine's lock and read at each sandbox act, so it is kept atomic.
std::atomic<WinMsiSandboxHook> testSandboxHook{nullptr};

// Adapts sandboxfs's callback to the C hook and passes the act as its int value. The hook is
// loaded at every call, so once it is cleared the calls stop.
void forwardSandboxHook(sandboxfs::Act act, const char *path, const char *to)
{
    const WinMsiSandboxHook hook = testSandboxHook.load();
    if (hook)
        hook(int(act), path, to);
}
} // namespace

void WINAPI WinMsiTestSetSandboxHook(WinMsiSandboxHook hook)
{
    testSandboxHook = hook;
    // The forwarder is installed only while a hook is set. With no hook, sandboxfs has no race
    // hook at all.
    sandboxfs::SetRaceHook(hook ? &forwardSandboxHook : nullptr);
}

void WINAPI WinMsiTestSetFileSystem(int birthTimes, int tokens)
{
    // Any non-zero argument means that feature of the file system is kept.
    sandboxfs::SimulateFileSystem(birthTimes != 0, tokens != 0);
}
