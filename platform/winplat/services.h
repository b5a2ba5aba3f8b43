#ifndef WINPLAT_SERVICES_H
#define WINPLAT_SERVICES_H

#include <QString>

class QWidget;

// What the installer shows and asks through the system: message boxes, the
// folder browser, and the request to restart the machine. Each is one
// replaceable service, so tests record and answer instead of a user.
namespace winplat {

// Message box types, combined with "|".
enum : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_ICONERROR = 0x10,
    MB_ICONSTOP = 0x10,
    MB_ICONHAND = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_ICONASTERISK = 0x40,
    MB_DEFBUTTON1 = 0x0,
    MB_DEFBUTTON2 = 0x100,
    MB_DEFBUTTON3 = 0x200,
    MB_TYPEMASK = 0xF,
    MB_ICONMASK = 0xF0,
    MB_DEFMASK = 0xF00,
};

// Dialog results (also the modal results of the installer's pages).
enum : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDABORT = 3,
    IDRETRY = 4,
    IDIGNORE = 5,
    IDYES = 6,
    IDNO = 7,
};

// ExitWindowsEx flags and reasons the installer uses.
enum : unsigned {
    EWX_REBOOT = 0x2,
    SHTDN_REASON_MAJOR_APPLICATION = 0x00040000,
    SHTDN_REASON_FLAG_PLANNED = 0x80000000,
};

class MessageBoxService
{
public:
    virtual ~MessageBoxService() = default;
    // Shows a modal box with the buttons and icon of type; returns the ID* of
    // the button pressed (IDCANCEL, or IDNO/IDOK where there is no Cancel,
    // when the box is closed otherwise).
    virtual int Show(QWidget* owner, const QString& text, const QString& caption, unsigned type);
};

class FolderBrowserService
{
public:
    virtual ~FolderBrowserService() = default;
    // The chosen folder, or empty when the user cancelled.
    virtual QString Browse(QWidget* owner, const QString& title, const QString& startFolder);
};

class RebootService
{
public:
    virtual ~RebootService() = default;
    // Inside the sandbox (SETROVA_ROOT set) the request is only recorded, as
    // one line in "$SETROVA_ROOT/reboot-requests.log"; the machine is never
    // restarted. Without a sandbox root it is refused (ERROR_PRIVILEGE_NOT_HELD).
    virtual bool Reboot(unsigned flags, unsigned reason);
};

// The services in use; setting null restores the default. The setters return
// the previous service (not owned).
MessageBoxService* SetMessageBoxService(MessageBoxService* service);
FolderBrowserService* SetFolderBrowserService(FolderBrowserService* service);
RebootService* SetRebootService(RebootService* service);

int MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type);
QString BrowseForFolder(QWidget* owner, const QString& title, const QString& startFolder);
bool ExitWindowsEx(unsigned flags, unsigned reason);

// The file the sandboxed reboot service records into (empty without a root).
QString RebootRecordPath();

} // namespace winplat

#endif // WINPLAT_SERVICES_H
