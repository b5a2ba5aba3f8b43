/*
 * Drives the installer's run on top of the engine's API: InitInstance parses the command line and
 * then packs or installs. RunInstall extracts the package, opens it, says where cabinets are
 * looked for, registers a UI handler and runs the UI sequence. SelectInstallMode then picks the
 * operation from the product state, by pages or silent switches, and ExecuteAction performs it.
 * Failures are exceptions caught in one place, which shows a page or box when not silent and sets
 * the exit code; after that every path releases the same resources and appends the outcome to the
 * log.
 */
#include "setrovaapp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "externalui.h"
#include "extraction.h"
#include "installersession.h"
#include "lasterror.h"
#include "msiexception.h"
#include "msiquery.h"
#include "msiwrappers.h"
#include "packmode.h"
#include "pagelook.h"
#include "pagerunner.h"
#include "sandboxfs.h"
#include "services.h"
#include "stringtable.h"
#include "unpackprogressdlg.h"
#include "winmsierror.h"

namespace {

Q_LOGGING_CATEGORY(lcSetrova, "setrova.install")

constexpr int kOutcomeSucceeded = 1;
// Outcomes handed to the finish page: 1 for a zero engine result, 2 for a user exit, 3 for
// anything else.
constexpr int kOutcomeCancelled = 2;
constexpr int kOutcomeInterrupted = 3;

void SetProperty(MSIHANDLE package, const QString& name, const QString& value)
{
    const UINT result = MsiSetPropertyW(package, Wide(name), Wide(value));
    // A non-zero result ends the run through the catch in RunInstall, with the engine's code as
    // the exit code.
    if (result != 0)
        throw CMsiException(int(result), package);
}

// The run's exit code from the engine's result: a damaged package (found
// while its files were placed), another run in progress and a package that
// is not the installed product's (another version, another build) keep the
// engine's own codes; any other failure is 1603.
int RunExitCode(UINT executed)
{
    switch (executed) {
    case winmsi_error::ERROR_SUCCESS:
    case winmsi_error::ERROR_INSTALL_USEREXIT:
    case winmsi_error::ERROR_INSTALL_PACKAGE_INVALID:
    case winmsi_error::ERROR_INSTALL_ALREADY_RUNNING:
    case winmsi_error::ERROR_PRODUCT_VERSION:
    case winmsi_error::ERROR_USER_EXISTS:
        return int(executed);
    default:
        return int(winmsi_error::ERROR_INSTALL_FAILURE);
    }
}

// The folder the program was started from, as it was named: beside a link to
// the program when it was started through one (the program's own folder is
// the link's target's). Empty when it cannot be told.
QString StartedFromFolder()
{
    const QStringList arguments = QCoreApplication::arguments();
    const QString named = arguments.isEmpty() ? QString() : arguments.first();
    // A name without a slash was found on the search path, so it is looked up there; a name not
    // found gives an empty path and so an empty result.
    const QString path = named.contains(QLatin1Char('/')) ? named : QStandardPaths::findExecutable(named);
    return named.isEmpty() || path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

bool IsInstalled(int productState)
{
    // Only these two states count as installed; SelectInstallMode stops on any other state except
    // unknown.
    return productState == INSTALLSTATE_LOCAL || productState == INSTALLSTATE_DEFAULT;
}

} // namespace

void CheckDialogResult(int result)
{
    // OK returns; cancel becomes the user-exit code, which RunInstall shows as a cancelled finish
    // page, and anything else the failure code, shown as interrupted.
    if (result == winplat::IDOK)
        return;
    if (result == winplat::IDCANCEL)
        throw CMsiException(int(winplat::ERROR_INSTALL_USEREXIT), 0);
    throw CMsiException(int(winplat::ERROR_INSTALL_FAILURE), 0);
}

bool RebootSystem()
{
    return winplat::ExitWindowsEx(winplat::EWX_REBOOT,
                                  winplat::SHTDN_REASON_MAJOR_APPLICATION | winplat::SHTDN_REASON_FLAG_PLANNED);
}

void RunInstallWizard(InstallerSession& session, CSetrovaApp& app)
{
    PageRunner& pages = Pages();
    // A simple install shows only the welcome page; the licence and setup type pages are skipped.
    if (session.simpleInstall) {
        const QString name = !session.specialProductName.isEmpty() ? session.specialProductName : session.productName;
        CheckDialogResult(pages.SimpleInstallWelcome(app.m_setupCaption, name));
        // m_pLastPage is set after each page, so it names the page shown last.
        app.m_pLastPage = pages.LastPage();
        return;
    }
    CheckDialogResult(pages.LicenseAgreement(app.m_setupCaption, session.licenseData));
    app.m_pLastPage = pages.LastPage();
    int setupType = -1;
    CheckDialogResult(pages.SetupType(app.m_setupCaption, &setupType));
    app.m_pLastPage = pages.LastPage();
    // Setup type 1 adds the custom product page with 0 as its last argument; the maintenance
    // Modify passes 1.
    if (setupType == 1) {
        CheckDialogResult(pages.CustomProduct(app.m_setupCaption, session, 0));
        app.m_pLastPage = pages.LastPage();
    }
}

void RunUpdateDialog(CSetrovaApp& app, InstallerSession& session)
{
    PageRunner& pages = Pages();
    CheckDialogResult(pages.UpdateProduct(app.m_setupCaption, session.olderVersion, session.productVersion));
    app.m_pLastPage = pages.LastPage();
}

void RunMaintenanceDialog(CSetrovaApp& app, InstallerSession& session, MSIHANDLE package)
{
    PageRunner& pages = Pages();
    int choice = 0;
    CheckDialogResult(pages.Maintenance(app.m_setupCaption, session.features.size() == 1, session.simpleInstall,
                                        &choice));
    app.m_pLastPage = pages.LastPage();
    // The choice is kept as the mode before its properties are set, so the later progress and
    // finish pages show the operation chosen.
    app.m_installMode = choice;
    switch (choice) {
    case CSetrovaApp::Repair:
        SetProperty(package, QStringLiteral("REINSTALL"), QStringLiteral("ALL"));
        SetProperty(package, QStringLiteral("REINSTALLMODE"), QStringLiteral("ecmus"));
        break;
    case CSetrovaApp::Modify:
        CheckDialogResult(pages.CustomProduct(app.m_setupCaption, session, 1));
        app.m_pLastPage = pages.LastPage();
        break;
    case CSetrovaApp::Remove:
        SetProperty(package, QStringLiteral("REMOVE"), QStringLiteral("ALL"));
        break;
    default:
        // The page ends with OK only after a choice; anything else is no operation.
        throw CMsiException(int(winplat::ERROR_INSTALL_FAILURE), 0);
    }
}

void SelectInstallMode(int productState, const InstallerCommandLine& commandLine, CSetrovaApp& app,
                       InstallerSession& session, MSIHANDLE package)
{
    const bool installed = IsInstalled(productState);
    // Any state that is neither installed nor unknown stops the run with the failure code before
    // any page is shown.
    if (!installed && productState != INSTALLSTATE_UNKNOWN)
        throw CMsiException(int(winplat::ERROR_INSTALL_FAILURE), package);

    if (!app.m_silent) {
        if (installed) {
            app.m_installMode = CSetrovaApp::Modify;
            RunMaintenanceDialog(app, session, package);
            // The old start menu folder is taken over after the maintenance pages, as the old
            // paths are after the update page.
            session.ApplyOldStartMenuFolder();
        } else if (session.olderFound) {
            app.m_installMode = CSetrovaApp::Update;
            RunUpdateDialog(app, session);
            session.ApplyOldPaths();
        } else {
            app.m_installMode = CSetrovaApp::Install;
            RunInstallWizard(session, app);
        }
        return;
    }

    // Silent with the product installed: a silent install is refused, remove or repair picks the
    // operation, and no switch at all fails; remove is checked first when both are given.
    if (installed) {
        if (commandLine.silentInstall)
            throw CMsiException(int(winplat::ERROR_FUNCTION_NOT_CALLED), package);
        if (commandLine.silentRemove) {
            app.m_installMode = CSetrovaApp::Remove;
            SetProperty(package, QStringLiteral("REMOVE"), QStringLiteral("ALL"));
            return;
        }
        if (commandLine.silentRepair) {
            app.m_installMode = CSetrovaApp::Repair;
            SetProperty(package, QStringLiteral("REINSTALL"), QStringLiteral("ALL"));
            SetProperty(package, QStringLiteral("REINSTALLMODE"), QStringLiteral("ecmus"));
            return;
        }
        throw CMsiException(int(winplat::ERROR_INSTALL_FAILURE), package);
    }
    // Silent with the product not installed: only a silent install goes on, and a remove or repair
    // ends with the unknown-product code.
    if (!commandLine.silentInstall)
        throw CMsiException(int(winplat::ERROR_UNKNOWN_PRODUCT), package);
    if (session.olderFound) {
        app.m_installMode = CSetrovaApp::Update;
        session.ApplyOldPaths();
        return;
    }
    app.m_installMode = CSetrovaApp::Install;
}

DisplayUse ChooseDisplayUse(const InstallerCommandLine& commandLine, bool displayAvailable)
{
    // Packing is a command-line act: its messages go to standard error
    // whatever the platform, and nothing waits on a box.
    Q_UNUSED(displayAvailable);
    if (commandLine.pack)
        return DisplayUse::Console;
    // Otherwise only the silent switch decides: offscreen for a silent run, the windowing system
    // for any other.
    return commandLine.silent ? DisplayUse::Offscreen : DisplayUse::Windows;
}

bool DisplayAvailable()
{
    // Any one of the three with a non-empty value is enough; a variable set to an empty value
    // counts as unset.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    return false;
}

int StandardErrorBoxes::Show(QWidget*, const QString& text, const QString& caption, unsigned type)
{
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stderr);
    // Only the button group of the type is looked at: OK for an OK box, No for a yes/no box,
    // Cancel for all others.
    switch (type & winplat::MB_TYPEMASK) {
    case winplat::MB_OK:
        return winplat::IDOK;
    case winplat::MB_YESNO:
        return winplat::IDNO;
    default:
        return winplat::IDCANCEL;
    }
}

bool AppendRunOutcome(const QString& logPath, int exitCode, const QString& reason)
{
    // Through the no-follow layer from the log's own folder (the run's private
    // temporary folder): a link, a FIFO or a device there is refused.
    const int fd = sandboxfs::OpenFileInItsFolder(logPath, O_WRONLY | O_APPEND, nullptr);
    if (fd < 0)
        return false;
    QFile log;
    // Once opened, the QFile closes the descriptor itself; only a failed open leaves it to be
    // closed here.
    if (!log.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    QString line = QStringLiteral("Setrova: the run ended with %1").arg(exitCode);
    // A reason of only white space adds nothing; simplified puts any other on one line, so exit
    // 1603 with "disk\n full" gives "Setrova: the run ended with 1603: disk full".
    if (!reason.trimmed().isEmpty())
        line += QStringLiteral(": ") + reason.simplified();
    // True only when at least one byte was written.
    return log.write((line + QLatin1Char('\n')).toUtf8()) > 0;
}

CSetrovaApp::CSetrovaApp() = default;

int CSetrovaApp::InitInstance(const QStringList& arguments)
{
    InstallerCommandLine commandLine;
    ParseCommandLine(arguments, &commandLine);
    // Pack mode never reaches the installer engine or its UI settings.
    if (commandLine.pack)
        return RunPackMode(commandLine);
    return RunInstall(commandLine);
}

int CSetrovaApp::RunInstall(const InstallerCommandLine& commandLine)
{
    m_silent = commandLine.silent;
    if (!m_silent) {
        BackgroundResources& background = BackgroundResources::Instance();
        // The picture size is taken only when the background loads; silent runs load none and keep
        // 0 by 0.
        if (background.Load(1028)) {
            m_pictureWidth = background.m_pictureWidth;
            m_pictureHeight = background.m_pictureHeight;
        }
    }

    auto context = std::make_unique<InstallUiContext>();
    // The engine's own UI is turned off for the run; the level returned is put back in the
    // clean-up.
    const INSTALLUILEVEL savedLevel = MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    m_installMode = Install;
    m_pLastPage = nullptr;
    // The thread object is made on every run but started only when not silent.
    auto progressThread = std::make_unique<CProgressThread>();
    MSIHANDLE package = 0;
    bool handlerSet = false;
    std::unique_ptr<InstallerSession> session;
    int exitCode = 0;
    QString logPath;
    QString outcomeText;

    // Checks Started, so it may run both before SelectInstallMode and again in a catch without
    // harm.
    const auto stopProgress = [&] {
        if (!m_silent && progressThread->Started())
            progressThread->ExitInstance();
    };

    try {
        if (!m_silent)
            progressThread->InitInstance();
        // Made before the steps that can fail, so their failures still end up in this log.
        logPath = MakeLogFilePath();
        MsiEnableLogW(INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_PROGRESS, Wide(logPath), 0);
        const QString packagePath = ExtractMsiToTemp(m_silent ? nullptr : progressThread.get());
        UINT result = MsiOpenPackageW(Wide(packagePath), &package);
        // package is put back to 0 so the clean-up closes no handle after a failed open.
        if (result != 0) {
            package = 0;
            throw CMsiException(int(result), 0);
        }
        // The package is unpacked into a folder of this run: a cabinet it
        // keeps outside itself lies beside this program, where it ran from;
        // or beside the link it was started through; or in the temporary
        // folder, where the package was unpacked before runs had folders of
        // their own.
        SetProperty(package, QStringLiteral("SETUPEXEDIR"), QCoreApplication::applicationDirPath());
        QStringList cabinetPlaces;
        if (const QString started = StartedFromFolder(); !started.isEmpty())
            cabinetPlaces << started;
        // The temporary folder is always the last place; with a started folder A and temporary
        // folder T the property is "A;T", with only T when A is unknown.
        cabinetPlaces << QDir::cleanPath(GetTempFolder());
        SetProperty(package, QStringLiteral("CABINETPATH"), cabinetPlaces.join(QLatin1Char(';')));
        if (!m_silent) {
            progressThread->SendStage(UnpackProgressDlg::Preparing);
            // context is the handler's state, so it is freed only after the handler is removed in
            // the clean-up.
            result = MsiSetExternalUIRecord(&ExternalUiHandler, 0x7FFF, context.get(), nullptr);
        } else {
            // Silent runs show nothing; the observer only notes reboot requests.
            result = MsiSetExternalUIRecord(&SilentUiObserver, kSilentObserverFilter, context.get(), nullptr);
        }
        if (result != 0)
            throw CMsiException(int(result), 0);
        // Lets the clean-up remove the handler only when one was registered.
        handlerSet = true;

        session = std::make_unique<InstallerSession>(package);
        m_productName = session->GetProductName();
        m_setupCaption = FormatText(winplat::LoadString(1006), {m_productName});
        session->RunUiSequence();
        session->LoadProductInfo();
        const int productState = session->QueryProductState();
        // The preparation progress window is closed before any page of SelectInstallMode is shown.
        stopProgress();

        SelectInstallMode(productState, commandLine, *this, *session, package);

        SetProperty(package, QStringLiteral("CLIENTUILEVEL"), QStringLiteral("0"));
        SetProperty(package, QStringLiteral("EXECUTEACTION"), QStringLiteral("INSTALL"));

        BeginExecuteProgress(m_installMode, m_setupCaption, *context);
        const UINT executed = MsiDoActionW(package, u"ExecuteAction");
        // The progress window is gone before the finish page or the reboot box appears.
        SendDestroyProgressDlg(*context, package);

        // A code kept by RunExitCode, such as the product-version one, still shows as interrupted
        // on the finish page.
        const int outcome = executed == 0 ? kOutcomeSucceeded
                            : executed == winplat::ERROR_INSTALL_USEREXIT ? kOutcomeCancelled
                                                                           : kOutcomeInterrupted;
        exitCode = RunExitCode(executed);
        qCInfo(lcSetrova) << "ExecuteAction ended with" << executed << "in mode" << m_installMode;
        if (!m_silent)
            Pages().Finish(m_setupCaption, m_productName, m_installMode, outcome, context->finalText);

        // Silent runs never reboot; a request then shows only in the exit code.
        const bool rebootWanted = context->rebootNeeded || context->rebootScheduled;
        bool rebooted = false;
        if (rebootWanted && !m_silent) {
            const int answer = winplat::MessageBox(nullptr, winplat::LoadString(1046), m_setupCaption,
                                                   winplat::MB_YESNO | winplat::MB_ICONEXCLAMATION);
            if (answer == winplat::IDYES) {
                if (!RebootSystem())
                    throw CMsiException(int(winplat::GetLastError()), 0);
                rebooted = true;
            }
        }
        // Only a run that succeeded becomes the reboot-required code: a declined reboot after
        // success gives 3010, a failed run keeps its own code.
        if (rebootWanted && !rebooted && exitCode == 0)
            exitCode = int(winplat::ERROR_SUCCESS_REBOOT_REQUIRED);
    } catch (const CMsiException& e) {
        stopProgress();
        exitCode = e.Code();
        outcomeText = e.Text();
        qCWarning(lcSetrova) << "Install run ended with" << e.Code() << e.Text();
        if (!m_silent) {
            // Failure and user exit end on the finish page as interrupted or cancelled; any other
            // code shows a box with the code and the text, or a stock text when the exception has
            // none.
            if (e.Code() == int(winplat::ERROR_INSTALL_FAILURE)) {
                Pages().Finish(m_setupCaption, m_productName, m_installMode, kOutcomeInterrupted, QString());
            } else if (e.Code() == int(winplat::ERROR_INSTALL_USEREXIT)) {
                Pages().Finish(m_setupCaption, m_productName, m_installMode, kOutcomeCancelled, QString());
            } else {
                const QString text = e.Text().isEmpty() ? winplat::LoadString(1007) : e.Text();
                winplat::MessageBox(nullptr,
                                    FormatText(winplat::LoadString(1021), {QString::number(e.Code()), text}),
                                    m_setupCaption, winplat::MB_OK | winplat::MB_ICONSTOP);
            }
        }
    } catch (const std::exception& e) {
        // Any other exception ends the run as failed, with its message kept for the log; nothing
        // is shown, even when not silent.
        stopProgress();
        qCWarning(lcSetrova) << "Install run ended by" << e.what();
        outcomeText = QString::fromLocal8Bit(e.what());
        exitCode = int(winplat::ERROR_INSTALL_FAILURE);
    }

    // Clean-up, once, on every path.
    session.reset();
    if (handlerSet)
        MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiSetInternalUI(savedLevel, nullptr);
    if (package)
        MsiCloseHandle(package);
    progressThread.reset();
    context.reset();
    Pages().ReleasePages();
    // The log ends with the run's outcome, whether or not the engine wrote
    // into it (a run cancelled during extraction opens no package).
    if (!logPath.isEmpty()) {
        // Engine logging is turned off first, so the engine no longer writes to the file while the
        // outcome line is appended.
        MsiEnableLogW(0, nullptr, 0);
        AppendRunOutcome(logPath, exitCode, outcomeText);
    }
    return exitCode;
}
