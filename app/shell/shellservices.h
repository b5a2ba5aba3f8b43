#ifndef SHELLSERVICES_H
#define SHELLSERVICES_H

#include <QMap>
#include <QString>
#include <QStringList>

#include "AppSettings.h"
#include "appversion.h"
#include "common/logentry.h"
#include "common/records.h"
#include "permissions.h"

class IKylCore;
class InstallSettings;
class ITavCore;
class KylAuthWindow;
class KylMainWindow;
class IskraWinDriver;
class OperatorDialogs;
class PaymentWindow;
class PrintSystem;
class QLabel;
class QMessageBox;
class QWidget;
class RequestsManager;
struct AuthResponse;

// What the payment, receipt, report and settings windows and the request
// queue use of the main window. The main window implements it; a test gives
// a small fake of its own (tests/guisupport/fakeshell.h), so each window and
// the queue can be exercised without a main window.
//
// The one instance of the process is reached through Shell(); everything here
// runs on the GUI thread.
class ShellServices
{
public:
    virtual ~ShellServices();

    // --- records ---
    // The settings of "config.xml"; SaveConfig writes them back.
    virtual AppSettings& Settings() = 0;
    virtual AppVersion Version() const = 0;
    // The signed-in operator (Name is the login).
    virtual const User& CurrentUser() const = 0;
    // The agent details, re-read by RefreshAgentInfo.
    virtual AgentInfo& CurrentAgentInfo() = 0;
    virtual ::ProvidersCache& ProvidersCache() = 0;
    // Print texts of the online check, by local payment id; never emptied.
    virtual QMap<int, QString>& CheckPrintTexts() = 0;
    // False when the agent's balance does not allow payments.
    virtual bool PaymentsAllowed() const = 0;
    virtual void SetPaymentsAllowed(bool allowed) = 0;
    // The installation settings beside the program (receipt header texts...).
    virtual const InstallSettings& Installation() const = 0;
    // The server groups' names and, at the same index, their hosts joined by ",".
    virtual QStringList ServerGroupNames() const = 0;
    virtual QStringList ServerGroupHosts() const = 0;

    // --- operations ---
    // The flags of the signed-in operator's permission for an object (2 read,
    // plus 1 write); 0 when there is none.
    virtual int HasPermission(const QString& objectName) = 0;
    // Whether the signed-in operator may do this: every road that checks a
    // right asks here (what each act needs is told in Permissions::NeedOf).
    bool May(Permissions::Act act);
    // A modal message to the operator, titled by its level.
    virtual void UserNotifyNeeded(LogEntryContainer entry) = 0;
    // Messages, questions and dialogs; never null.
    virtual OperatorDialogs* Dialogs() const = 0;
    // The data folder ".tavo5", without a trailing separator.
    virtual QString GetDataPath() const = 0;
    // The processing server's envelope address on a host.
    virtual QString ProcessingAddress(const QString& host) const = 0;
    virtual bool SaveConfig() = 0;
    // Re-reads the agent details and refreshes the title and status bar.
    virtual void RefreshAgentInfo() = 0;
    // Removes a folder tree, never following a link out of it (see
    // RemoveDirectoryTree); true when the folder is gone.
    virtual bool RemoveDirectory(const QString& path) = 0;
    // Empties the data folder for a new first run (a cancelled first-run
    // wizard, a registration reset): its folders through RemoveDirectory,
    // then its files and links. The folder itself stays: the owner may have
    // made it for the program, which could not make it again, and an empty
    // data folder is a first run. Whatever cannot be removed stays behind a
    // first-run marker, so the next start begins a new registration instead
    // of running on half a data folder.
    void EmptyDataFolder(const QString& dataPath);
    // Ends the program through its normal shutdown.
    virtual void Quit() = 0;

    // --- members ---
    // The core plug-in; null only before it is loaded.
    virtual ITavCore* Core() const = 0;
    // The wallet plug-in; null when it did not load.
    virtual IKylCore* Wallet() const = 0;
    // The request queue; null before sign-in.
    virtual RequestsManager* RequestQueue() const = 0;
    virtual PrintSystem* PrintingSystem() const = 0;
    // The fiscal register driver; null unless in use.
    virtual IskraWinDriver* IskraDriver() const = 0;
    // The news and balance block (an InfoWidget: qobject_cast it); null before
    // the workspace is built.
    virtual QWidget* InfoBlock() const = 0;
    // The one payment window; null until first needed. The shell owns it once
    // set (a widget child of Window()).
    virtual PaymentWindow* SharedPaymentWindow() const = 0;
    virtual void SetSharedPaymentWindow(PaymentWindow* window) = 0;
    // The shared "Ожидание" box of the windows that wait for a server reply.
    virtual QMessageBox& WaitBox() = 0;
    // The status-bar balance label; null before the workspace is built.
    virtual QLabel* BalanceLabel() const = 0;
    // The main window: the parent of the other windows and the receiver of
    // the picture replies, at its slots "OnProviderImageLoaded()" and
    // "OnNewsArticleImageLoaded()".
    virtual QWidget* Window() = 0;

    // --- wallet ---
    // The wallet session: assigned whole by a wallet sign-in, changed field
    // by field afterwards, replaced by an empty record when the cabinet ends.
    virtual AuthResponse& WalletSession() = 0;
    // The wallet sign-in window and the wallet cabinet; null when the wallet
    // did not start.
    virtual KylAuthWindow* GetKylAuthWindow() const = 0;
    virtual KylMainWindow* GetKylMainWindow() const = 0;
    // Shows the wallet cabinet for the current session.
    virtual void ShowKylMainWindow() = 0;

    // Writes a line to the core's log (0 information, 1 warning, 2 error);
    // nothing without a core.
    void Log(int level, const QString& text) const;
};

// The shell of the process: the main window, or a test's fake. Null before
// either exists.
ShellServices* Shell();
// Puts a shell in place (not owned); returns the one it replaces.
ShellServices* SetShell(ShellServices* shell);

namespace shell {
// A notice for the operator through the shell (0 information, 1 warning,
// 2 error); nothing before a shell exists.
void Notify(int level, const QString& text);
// A line in the core's log through the shell; nothing before a shell exists.
void Log(int level, const QString& text);
// Whether the signed-in operator may do this; false before a shell exists.
bool May(Permissions::Act act);
} // namespace shell

#endif // SHELLSERVICES_H
