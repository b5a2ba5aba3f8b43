/*
 * Serves as the installer's external user-interface callback. All state lives in one
 * InstallUiContext that persists across calls. Each call runs BeginUiMessage, which copies the
 * record, splits the type, and creates or shows the progress window. DispatchUiMessage then routes
 * by type to a handler that sets context.result, and PumpUiMessages lets Qt events run before
 * returning that result. BeginExecuteProgress and SendDestroyProgressDlg bracket execution: the
 * first arms the window, the second sends a DestroyProgressDlg action that HandleActionStart turns
 * into deleting it. SilentUiObserver is a separate handler that only records reboot requests and
 * the final text.
 */
#include "externalui.h"

#include <QApplication>
#include <QCoreApplication>

#include "msiquery.h"
#include "msiwrappers.h"
#include "pagelook.h"
#include "pagerunner.h"
#include "progressdlg.h"
#include "services.h"
#include "stringtable.h"

namespace {

constexpr int kSetForeground = 0x10000;  // MB_SETFOREGROUND

// The leading decimal digits of a text, as the C library reads them (an
// optional sign, then digits; none gives 0).
int LeadingNumber(const QString& text)
{
    // Leading whitespace is skipped before the optional sign.
    int i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
        value = value * 10 + (text.at(i).unicode() - '0');
        // The value is clamped so the accumulator cannot overflow. For example, "12abc" gives 12,
        // "-5" gives -5, "-" gives 0, and "99999999999" gives 2147483647.
        if (value > 0x7FFFFFFF)
            value = 0x7FFFFFFF;
    }
    return int(negative ? -value : value);
}

QString Field(const InstallUiContext& context, int index)
{
    // A missing field reads as an empty string, which LeadingNumber turns into 0.
    return index < context.fields.size() ? context.fields.at(index) : QString();
}

} // namespace

InstallUiContext::InstallUiContext() = default;

InstallUiContext::~InstallUiContext()
{
    // A run that ended before the window was taken down takes it with it.
    delete progressDialog;
    progressDialog = nullptr;
}

int ExternalUiHandler(LPVOID context, UINT messageType, MSIHANDLE record)
{
    // The context pointer must be the InstallUiContext registered with the handler.
    auto& ui = *static_cast<InstallUiContext*>(context);
    BeginUiMessage(ui, messageType, record);
    DispatchUiMessage(ui);
    return PumpUiMessages(ui);
}

void BeginUiMessage(InstallUiContext& context, UINT messageType, MSIHANDLE record)
{
    context.record = record;
    // The window is created only once per context. After DestroyProgressDlg deletes it,
    // dialogCreated stays true, so it is never recreated and later window updates are skipped.
    if (!context.dialogCreated) {
        context.progressDialog = new CProgressDlg(nullptr);
        context.progressDialog->EnsureInitialised();
        context.dialogCreated = true;
    }
    // The window is shown only on the first message after BeginExecuteProgress, because
    // progressShown is never reset.
    if (context.showProgress && context.progressDialog && !context.progressShown) {
        context.progressDialog->show();
        BringWindowToFront(context.progressDialog);
        context.progressDialog->setWindowTitle(context.caption);
        context.progressDialog->SetMode(context.installMode);
        context.progressShown = true;
    }
    context.result = 0;
    // The high byte is the message type and the low 24 bits are the box flags. For example,
    // 0x01000034 gives type 0x01000000 and flags 0x34.
    context.messageType = int(messageType & 0xFF000000u);
    context.messageFlags = int(messageType & 0x00FFFFFFu);
    context.fields.clear();
    if (record) {
        const UINT count = MsiRecordGetFieldCount(record);
        if (count != UINT(-1)) {
            // Fields 0 through count are read inclusive. A field that fails to read is skipped,
            // which shifts every later index down by one.
            for (UINT field = 0; field <= count; ++field) {
                QString text;
                if (RecordGetString(field, record, text) == 0)
                    context.fields.append(text);
            }
        }
    }
}

void DispatchUiMessage(InstallUiContext& context)
{
    // Types with no case here are answered 1.
    switch (unsigned(context.messageType)) {
    case INSTALLMESSAGE_FATALEXIT:
        context.messageFlags |= winplat::MB_ICONERROR;
        context.result = ShowInstallerMessageBox(1022, context);
        break;
    case INSTALLMESSAGE_ERROR:
        context.messageFlags |= winplat::MB_ICONERROR;
        context.result = ShowInstallerMessageBox(1023, context);
        break;
    case INSTALLMESSAGE_WARNING:
        context.messageFlags |= winplat::MB_ICONEXCLAMATION;
        context.result = ShowInstallerMessageBox(1024, context);
        break;
    case INSTALLMESSAGE_USER:
        context.result = HandleUserMessage(context);
        break;
    case INSTALLMESSAGE_FILESINUSE:
        context.result = HandleFilesInUse(context);
        break;
    case INSTALLMESSAGE_OUTOFDISKSPACE:
        context.result = ShowInstallerMessageBox(1045, context);
        break;
    case INSTALLMESSAGE_ACTIONSTART:
        context.result = HandleActionStart(context);
        break;
    case INSTALLMESSAGE_ACTIONDATA:
        context.result = HandleActionData(context);
        break;
    case INSTALLMESSAGE_PROGRESS:
        context.result = HandleProgress(context);
        break;
    case INSTALLMESSAGE_COMMONDATA:
        context.result = HandleCommonData(context);
        break;
    default:
        context.result = 1;
        break;
    }
}

int PumpUiMessages(InstallUiContext& context)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return context.result;
}

int ShowInstallerMessageBox(unsigned stringId, InstallUiContext& context)
{
    // A caption announced by COMMONDATA kind "1" takes priority over the string table entry.
    const QString caption = !context.commonCaption.isEmpty() ? context.commonCaption : winplat::LoadString(stringId);
    QString text;
    if (context.record) {
        // If formatting the record fails, field 0's text is used instead, or empty text when there
        // are no fields.
        if (FormatMsiRecord(context.record, 0, text) != 0)
            text = context.fields.isEmpty() ? QString() : context.fields.first();
    } else {
        text = winplat::LoadString(stringId);
    }
    context.messageFlags |= kSetForeground;
    // A beep sounds only when an icon flag is set, which here means fatal exit, error and warning.
    if (context.messageFlags & winplat::MB_ICONMASK)
        QApplication::beep();
    // The progress window owns the box; it may already be null.
    QWidget* owner = context.progressDialog;
    const unsigned type = unsigned(context.messageFlags) & (winplat::MB_TYPEMASK | winplat::MB_ICONMASK | winplat::MB_DEFMASK);
    return winplat::MessageBox(owner, text, caption, type);
}

int HandleUserMessage(InstallUiContext& context)
{
    // Needs at least two fields. Field 1 is the key and field 0 the value; the answer is always 1.
    if (context.fields.size() >= 2) {
        if (context.fields.at(1) == QLatin1String("FinalDlgResult"))
            context.finalText = context.fields.at(0);
        if (context.fields.at(1) == QLatin1String("RebootNeed") && context.fields.at(0) == QLatin1String("1"))
            context.rebootNeeded = true;
    }
    return 1;
}

int HandleFilesInUse(InstallUiContext& context)
{
    // An IDOK answer counts as needing a reboot. Every answer is returned unchanged.
    const int answer = Pages().FilesInUse(context.caption, context.fields);
    if (answer == winplat::IDOK)
        context.rebootNeeded = true;
    return answer;
}

int HandleActionStart(InstallUiContext& context)
{
    // Every action start turns ACTIONDATA stepping off until a PROGRESS message of kind "1" turns
    // it back on.
    context.actionDataStep = false;
    if (context.fields.size() < 3)
        return 1;
    const QString action = context.fields.at(1);
    // When the window is deleted here, the null check below keeps the action text from being set
    // on it.
    if (action == QLatin1String("DestroyProgressDlg") && context.progressDialog) {
        context.progressDialog->hide();
        delete context.progressDialog;
        context.progressDialog = nullptr;
    }
    if (!context.fields.at(2).isEmpty() && context.progressDialog)
        context.progressDialog->SetActionText(context.fields.at(2));
    if (action == QLatin1String("ScheduleReboot"))
        context.rebootScheduled = true;
    return 1;
}

int HandleActionData(InstallUiContext& context)
{
    // The bar steps only if all of these hold: a total is known, the script is running, the record
    // has fields, stepping is enabled and the window still exists.
    if (context.progressTotal != 0 && context.scriptInProgress && !context.fields.isEmpty()
        && context.actionDataStep && context.progressDialog)
        context.progressDialog->StepIt();
    return 1;
}

int HandleProgress(InstallUiContext& context)
{
    CProgressDlg* dialog = context.progressDialog;
    if (context.fields.size() >= 2 && dialog) {
        const QString kind = context.fields.at(1);
        // Kind "0" reads the total from field 2 and the direction from field 3, where "0" means
        // forward. Field 4, the script flag, is stored only after the bar has been set, and the
        // running count restarts at 0.
        if (kind == QLatin1String("0")) {
            if (context.fields.size() >= 5) {
                context.progressTotal = LeadingNumber(Field(context, 2));
                context.forward = Field(context, 3) == QLatin1String("0");
                context.progressStart = context.forward ? context.progressTotal : 0;
                dialog->SetRange(0, context.progressStart);
                dialog->SetProgressPos(context.scriptInProgress ? context.progressTotal : context.progressStart);
                context.progressCurrent = 0;
                context.scriptInProgress = Field(context, 4) != QLatin1String("0");
            }
        } else if (kind == QLatin1String("1")) {
            if (context.fields.size() >= 4) {
                // Kind "1": a field 3 of "0" disables stepping. Otherwise field 2 is the step,
                // negated when not forward; for example, "25" going backward sets a step of -25.
                if (Field(context, 3) == QLatin1String("0")) {
                    context.actionDataStep = false;
                } else {
                    const int step = LeadingNumber(Field(context, 2));
                    dialog->SetStep(context.forward ? step : -step);
                    context.actionDataStep = true;
                }
            }
        } else if (kind == QLatin1String("2")) {
            // Kind "2" adds field 2 to the running count. For example, 100 and then 150 gives
            // position 250, and SetProgressPos clamps it into the range.
            if (context.progressTotal != 0 && context.fields.size() >= 3) {
                context.progressCurrent += LeadingNumber(Field(context, 2));
                dialog->SetProgressPos(context.forward ? context.progressCurrent : -context.progressCurrent);
            }
        }
    }
    // The user's confirmed cancel reaches the installer only through this answer, which is given
    // for every PROGRESS message, even ones ignored above.
    return context.progressDialog && context.progressDialog->Cancelled() ? winplat::IDCANCEL : winplat::IDOK;
}

int HandleCommonData(InstallUiContext& context)
{
    // Kind "0" sets the language id, cut to 16 bits. Kind "1" sets the message-box caption. Kind
    // "2" shows the close button only for "1" and hides it for any other value.
    if (context.fields.size() >= 3) {
        const QString kind = context.fields.at(1);
        if (kind == QLatin1String("0"))
            context.languageId = std::uint16_t(LeadingNumber(context.fields.at(2)));
        else if (kind == QLatin1String("1"))
            context.commonCaption = context.fields.at(2);
        else if (kind == QLatin1String("2") && context.progressDialog)
            context.progressDialog->ShowCancel(context.fields.at(2) == QLatin1String("1"));
    }
    return 1;
}

void BeginExecuteProgress(int installMode, const QString& caption, InstallUiContext& context)
{
    // This only arms the window; it appears on the next message that reaches BeginUiMessage.
    context.installMode = installMode;
    context.caption = caption;
    context.showProgress = true;
}

void SendDestroyProgressDlg(InstallUiContext& context, MSIHANDLE package)
{
    // Cleared first, so a window that was armed but never shown is not shown by the message below
    // just before being destroyed.
    context.showProgress = false;
    const MSIHANDLE record = MsiCreateRecord(3);
    // Fields 1 to 3 all carry the name, so HandleActionStart finds at least three fields and the
    // name in field 1.
    for (UINT field = 1; field <= 3; ++field)
        MsiRecordSetStringW(record, field, u"DestroyProgressDlg");
    MsiProcessMessage(package, INSTALLMESSAGE_ACTIONSTART, record);
    MsiCloseHandle(record);
}

int SilentUiObserver(LPVOID context, UINT messageType, MSIHANDLE record)
{
    auto& ui = *static_cast<InstallUiContext*>(context);
    QStringList fields;
    // A null record gives no fields at all.
    const UINT count = record ? MsiRecordGetFieldCount(record) : UINT(-1);
    if (count != UINT(-1)) {
        for (UINT field = 0; field <= count; ++field) {
            QString text;
            if (RecordGetString(field, record, text) == 0)
                fields.append(text);
        }
    }
    const unsigned type = messageType & 0xFF000000u;
    if (type == INSTALLMESSAGE_USER && fields.size() >= 2) {
        if (fields.at(1) == QLatin1String("FinalDlgResult"))
            ui.finalText = fields.at(0);
        if (fields.at(1) == QLatin1String("RebootNeed") && fields.at(0) == QLatin1String("1"))
            ui.rebootNeeded = true;
    } else if (type == INSTALLMESSAGE_FILESINUSE) {
        ui.rebootNeeded = true;
    } else if (type == INSTALLMESSAGE_ACTIONSTART && fields.size() >= 3
               && fields.at(1) == QLatin1String("ScheduleReboot")) {
        ui.rebootScheduled = true;
    }
    // Answering 0 leaves every decision to the installer.
    return 0;
}
