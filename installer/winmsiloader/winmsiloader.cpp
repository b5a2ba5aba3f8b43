// The installer's calls into Windows Installer, for the Setrova program: the
// engine libWinMsi.so is loaded at run time by absolute path from the
// program's own folder, as Windows would find msi.dll in the system. A program
// file copied elsewhere (a packed installer) still starts and packs; without
// the engine every call fails with ERROR_INSTALL_SERVICE_FAILURE (1601) and the
// run reports it.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <dlfcn.h>

#include <mutex>

#include "msi.h"
#include "msiquery.h"
#include "winmsisandbox.h"

namespace {

// Warnings from the loader go to this category, so they can be filtered apart from the rest of the
// installer's logging.
Q_LOGGING_CATEGORY(lcLoader, "setrova.winmsi")

constexpr UINT kServiceFailure = 1601;  // ERROR_INSTALL_SERVICE_FAILURE

// Finds the engine's folder: the application's folder once a QCoreApplication exists, else the
// resolved target of /proc/self/exe, so a call made before the application object is built still
// looks beside the real executable.
QString ProgramFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // canonicalFilePath follows the /proc/self/exe link to the executable's real path, and
    // absolutePath then drops the file name.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

// Loads the engine at most once per process and keeps the handle for the rest of the run. A failed
// load is not retried: every later call sees null and fails.
void* Engine()
{
    static void* handle = nullptr;
    static std::once_flag once;
    // call_once makes concurrent first calls from several threads wait for a single dlopen instead
    // of racing to set the handle.
    std::call_once(once, [] {
        const QString path = ProgramFolder() + QStringLiteral("/libWinMsi.so");
        // RTLD_NOW binds all of the engine's symbols at load, so a missing dependency fails here
        // rather than in the middle of an install. RTLD_LOCAL keeps its symbols out of the global
        // scope, where they would meet the forwarders of the same names defined below.
        handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            qCWarning(lcLoader) << "The installer engine could not be loaded:" << ::dlerror();
    });
    return handle;
}

// Returns the engine's function of that name, or null when the engine or the name is missing. The
// missing-engine case has already been warned once in Engine, so only a missing name is warned
// here.
void* Resolve(const char* name)
{
    void* engine = Engine();
    // dlsym is asked through the engine's own handle, so the lookup starts in the engine and not
    // in this program, which exports forwarders under the same names.
    void* symbol = engine ? ::dlsym(engine, name) : nullptr;
    if (engine && !symbol)
        qCWarning(lcLoader) << "The installer engine has no" << name;
    return symbol;
}

} // namespace

// Defines an exported C function with the Windows calling convention that passes its arguments to
// the engine's function of the same name. The pointer is resolved on the first call and kept in a
// static local. A null result is kept too, so a function the engine lacks returns the given
// failure value on every call without another lookup or warning.
#define WINMSI_FORWARD(ret, name, failure, params, args)                                                      \
    extern "C" ret WINAPI name params                                                                         \
    {                                                                                                         \
        using Function = ret(WINAPI*) params;                                                                 \
        static const Function function = reinterpret_cast<Function>(Resolve(#name));                         \
        if (!function)                                                                                        \
            return failure;                                                                                   \
        return function args;                                                                                 \
    }

// Each failure value fits its return type. Status codes get 1601. Handle-returning calls get 0, no
// handle. MsiSetInternalUI gets NOCHANGE, MsiQueryProductStateW gets INVALIDARG, and the condition
// call gets its error value. MsiCloseAllHandles reports 0 handles. MsiRecordIsNull treats the
// field as null. MsiRecordGetInteger gets the most negative 32-bit int, and the field count gets
// the largest UINT.
WINMSI_FORWARD(UINT, MsiCloseHandle, kServiceFailure, (MSIHANDLE h), (h))
WINMSI_FORWARD(UINT, MsiCloseAllHandles, 0, (void), ())
WINMSI_FORWARD(UINT, MsiOpenPackageW, kServiceFailure, (LPCWSTR path, MSIHANDLE* product), (path, product))
WINMSI_FORWARD(INSTALLUILEVEL, MsiSetInternalUI, INSTALLUILEVEL_NOCHANGE, (INSTALLUILEVEL level, HWND* window),
               (level, window))
WINMSI_FORWARD(UINT, MsiSetExternalUIRecord, kServiceFailure,
               (INSTALLUI_HANDLER_RECORD handler, DWORD filter, LPVOID context, PINSTALLUI_HANDLER_RECORD previous),
               (handler, filter, context, previous))
WINMSI_FORWARD(UINT, MsiEnableLogW, kServiceFailure, (DWORD mode, LPCWSTR file, DWORD attributes),
               (mode, file, attributes))
WINMSI_FORWARD(INSTALLSTATE, MsiQueryProductStateW, INSTALLSTATE_INVALIDARG, (LPCWSTR product), (product))
WINMSI_FORWARD(UINT, MsiGetProductInfoW, kServiceFailure,
               (LPCWSTR product, LPCWSTR attribute, LPWSTR buffer, DWORD* length), (product, attribute, buffer, length))
WINMSI_FORWARD(UINT, MsiGetPropertyW, kServiceFailure, (MSIHANDLE h, LPCWSTR name, LPWSTR buffer, DWORD* length),
               (h, name, buffer, length))
WINMSI_FORWARD(UINT, MsiSetPropertyW, kServiceFailure, (MSIHANDLE h, LPCWSTR name, LPCWSTR value), (h, name, value))
WINMSI_FORWARD(MSIHANDLE, MsiGetActiveDatabase, 0, (MSIHANDLE h), (h))
WINMSI_FORWARD(MSICONDITION, MsiEvaluateConditionW, MSICONDITION_ERROR, (MSIHANDLE h, LPCWSTR condition),
               (h, condition))
WINMSI_FORWARD(UINT, MsiFormatRecordW, kServiceFailure, (MSIHANDLE h, MSIHANDLE record, LPWSTR buffer, DWORD* length),
               (h, record, buffer, length))
WINMSI_FORWARD(UINT, MsiDoActionW, kServiceFailure, (MSIHANDLE h, LPCWSTR action), (h, action))
WINMSI_FORWARD(int, MsiProcessMessage, -1, (MSIHANDLE h, INSTALLMESSAGE type, MSIHANDLE record), (h, type, record))
WINMSI_FORWARD(UINT, MsiGetTargetPathW, kServiceFailure, (MSIHANDLE h, LPCWSTR folder, LPWSTR buffer, DWORD* length),
               (h, folder, buffer, length))
WINMSI_FORWARD(UINT, MsiSetTargetPathW, kServiceFailure, (MSIHANDLE h, LPCWSTR folder, LPCWSTR path), (h, folder, path))
WINMSI_FORWARD(UINT, MsiGetFeatureStateW, kServiceFailure,
               (MSIHANDLE h, LPCWSTR feature, INSTALLSTATE* installed, INSTALLSTATE* action),
               (h, feature, installed, action))
WINMSI_FORWARD(UINT, MsiSetFeatureStateW, kServiceFailure, (MSIHANDLE h, LPCWSTR feature, INSTALLSTATE state),
               (h, feature, state))
WINMSI_FORWARD(UINT, MsiGetFeatureCostW, kServiceFailure,
               (MSIHANDLE h, LPCWSTR feature, MSICOSTTREE tree, INSTALLSTATE state, INT* cost),
               (h, feature, tree, state, cost))
WINMSI_FORWARD(UINT, MsiVerifyDiskSpace, kServiceFailure, (MSIHANDLE h), (h))
WINMSI_FORWARD(MSIHANDLE, MsiGetLastErrorRecord, 0, (void), ())
WINMSI_FORWARD(UINT, MsiDatabaseOpenViewW, kServiceFailure, (MSIHANDLE database, LPCWSTR query, MSIHANDLE* view),
               (database, query, view))
WINMSI_FORWARD(UINT, MsiViewExecute, kServiceFailure, (MSIHANDLE view, MSIHANDLE record), (view, record))
WINMSI_FORWARD(UINT, MsiViewFetch, kServiceFailure, (MSIHANDLE view, MSIHANDLE* record), (view, record))
WINMSI_FORWARD(UINT, MsiViewClose, kServiceFailure, (MSIHANDLE view), (view))
WINMSI_FORWARD(MSIHANDLE, MsiCreateRecord, 0, (UINT count), (count))
WINMSI_FORWARD(UINT, MsiRecordGetFieldCount, UINT(-1), (MSIHANDLE record), (record))
WINMSI_FORWARD(BOOL, MsiRecordIsNull, 1, (MSIHANDLE record, UINT field), (record, field))
WINMSI_FORWARD(UINT, MsiRecordGetStringW, kServiceFailure, (MSIHANDLE record, UINT field, LPWSTR buffer, DWORD* length),
               (record, field, buffer, length))
WINMSI_FORWARD(UINT, MsiRecordSetStringW, kServiceFailure, (MSIHANDLE record, UINT field, LPCWSTR value),
               (record, field, value))
WINMSI_FORWARD(int, MsiRecordGetInteger, int(0x80000000u), (MSIHANDLE record, UINT field), (record, field))
WINMSI_FORWARD(UINT, MsiRecordSetInteger, kServiceFailure, (MSIHANDLE record, UINT field, int value),
               (record, field, value))
WINMSI_FORWARD(UINT, MsiRecordDataSize, 0, (MSIHANDLE record, UINT field), (record, field))
WINMSI_FORWARD(UINT, MsiRecordReadStream, kServiceFailure, (MSIHANDLE record, UINT field, char* buffer, DWORD* length),
               (record, field, buffer, length))
WINMSI_FORWARD(UINT, WinMsiSandboxPath, kServiceFailure, (LPCWSTR path, char* buffer, DWORD* length),
               (path, buffer, length))
