#ifndef SETROVA_EXTERNALUI_H
#define SETROVA_EXTERNALUI_H

#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "msi.h"

class CProgressDlg;

// What the installer's user-interface handler knows during one run. Owned by
// the application's run; passed to the installer as the handler's context.
// Destroying it destroys a progress window still alive.
struct InstallUiContext
{
    InstallUiContext();
    ~InstallUiContext();
    InstallUiContext(const InstallUiContext&) = delete;
    InstallUiContext& operator=(const InstallUiContext&) = delete;

    QStringList fields;          // the current record's fields 0..n as text
    bool dialogCreated = false;
    int result = 0;              // the answer to the current message
    int messageType = 0;         // the type with the low 24 bits cleared
    int messageFlags = 0;        // the low 24 bits: buttons, icon, default button
    bool actionDataStep = false;
    QString commonCaption;
    std::uint16_t languageId = 0;
    int progressTotal = 0;
    int progressStart = 0;
    int progressCurrent = 0;
    bool forward = false;
    bool scriptInProgress = false;
    CProgressDlg* progressDialog = nullptr;
    int installMode = 0;
    QString caption;
    bool showProgress = false;
    bool progressShown = false;
    MSIHANDLE record = 0;        // not owned
    bool rebootNeeded = false;
    bool rebootScheduled = false;
    QString finalText;
};

// The handler given to MsiSetExternalUIRecord (filter 0x7FFF).
int ExternalUiHandler(LPVOID context, UINT messageType, MSIHANDLE record);

void BeginUiMessage(InstallUiContext& context, UINT messageType, MSIHANDLE record);
void DispatchUiMessage(InstallUiContext& context);
// Lets the GUI thread's queued events run (windows repaint and answer), then
// gives the context's result.
int PumpUiMessages(InstallUiContext& context);

// A message box for the current message through winplat's message-box
// service; its caption is the announced caption or the string stringId.
int ShowInstallerMessageBox(unsigned stringId, InstallUiContext& context);
int HandleUserMessage(InstallUiContext& context);
int HandleFilesInUse(InstallUiContext& context);
int HandleActionStart(InstallUiContext& context);
int HandleActionData(InstallUiContext& context);
int HandleProgress(InstallUiContext& context);
int HandleCommonData(InstallUiContext& context);

// Right before ExecuteAction: the next message shows the progress window.
void BeginExecuteProgress(int installMode, const QString& caption, InstallUiContext& context);
// Right after ExecuteAction: the handler destroys the progress window.
void SendDestroyProgressDlg(InstallUiContext& context, MSIHANDLE package);

// The handler of silent runs: it shows nothing and answers nothing (0 leaves
// every decision to the installer); it only notes the package's requests for
// a reboot, so a silent run can report them in its exit code. Files in use
// are left to the installer, which replaces or deletes them at the next
// restart: that too needs a reboot.
int SilentUiObserver(LPVOID context, UINT messageType, MSIHANDLE record);
// The message filter of the silent observer (USER, FILESINUSE and ACTIONSTART).
constexpr DWORD kSilentObserverFilter = (1u << (INSTALLMESSAGE_USER >> 24))
                                        | (1u << (INSTALLMESSAGE_FILESINUSE >> 24))
                                        | (1u << (INSTALLMESSAGE_ACTIONSTART >> 24));

#endif // SETROVA_EXTERNALUI_H
