/*
 * Routes the installer's message boxes, folder picking and restart requests through three
 * replaceable service pointers, each starting at a default object defined here. MessageBox,
 * BrowseForFolder and ExitWindowsEx forward to whichever service is current, and each Set*
 * function swaps one pointer and returns the old one so a test can put it back. The default box
 * turns the MB_* bits into Qt buttons, icon and default button, then turns the pressed Qt button
 * back into an ID* result. The default reboot service only appends a line under the sandbox root
 * and maps errno to a last-error code.
 */
#include "services.h"

#include "lasterror.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "sandboxfs.h"

namespace winplat {

namespace {

MessageBoxService g_defaultMessageBoxes;
FolderBrowserService g_defaultFolderBrowser;
RebootService g_defaultReboot;
// The current services are never null, because every setter falls back to the matching default
// above.
MessageBoxService* g_messageBoxes = &g_defaultMessageBoxes;
FolderBrowserService* g_folderBrowser = &g_defaultFolderBrowser;
RebootService* g_reboot = &g_defaultReboot;

// Pairs a Qt button with the ID* result it reports. A button's position in the list is the index
// that MB_DEFBUTTONn selects.
struct ButtonSpec
{
    QMessageBox::StandardButton button;
    int result;
};

// Any low-nibble value other than the five listed kinds, MB_OK included, gives the single Ok
// button.
QList<ButtonSpec> ButtonsFor(unsigned type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default: return {{QMessageBox::Ok, IDOK}};
    }
}

} // namespace

int MessageBoxService::Show(QWidget* owner, const QString& text, const QString& caption, unsigned type)
{
    QMessageBox box(owner);
    box.setWindowTitle(caption);
    box.setText(text);
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    const QList<ButtonSpec> buttons = ButtonsFor(type);
    QMessageBox::StandardButtons standard;
    for (const ButtonSpec& b : buttons)
        standard |= b.button;
    box.setStandardButtons(standard);
    // MB_DEFBUTTONn sits in bits 8-11, so MB_YESNO|MB_DEFBUTTON2 (0x104) gives index 1, the No
    // button. An index past the list leaves Qt's own default.
    const int defaultIndex = int((type & MB_DEFMASK) >> 8);
    if (defaultIndex < buttons.size())
        box.setDefaultButton(buttons.at(defaultIndex).button);
    // exec() returns the StandardButton that was pressed, which is matched against the list.
    const int pressed = box.exec();
    for (const ButtonSpec& b : buttons) {
        if (b.button == pressed)
            return b.result;
    }
    // Closed without a button: Cancel where there is one, else the last button.
    for (const ButtonSpec& b : buttons) {
        if (b.result == IDCANCEL)
            return IDCANCEL;
    }
    // Every one-button list is Ok, hence IDOK. Otherwise MB_YESNO ends in No and
    // MB_ABORTRETRYIGNORE in Ignore.
    return buttons.size() == 1 ? IDOK : buttons.last().result;
}

QString FolderBrowserService::Browse(QWidget* owner, const QString& title, const QString& startFolder)
{
    // ShowDirsOnly limits the dialog to folders. Qt returns an empty string on cancel.
    return QFileDialog::getExistingDirectory(owner, title, startFolder, QFileDialog::ShowDirsOnly);
}

// An unset or empty SETROVA_ROOT gives an empty path, which Reboot takes as having no sandbox.
QString RebootRecordPath()
{
    const QString root = qEnvironmentVariable("SETROVA_ROOT");
    if (root.isEmpty())
        return QString();
    return QDir(root).filePath(QStringLiteral("reboot-requests.log"));
}

// A record reads like "<UTC ISO time> reboot flags=0x2 reason=0x80040000" for EWX_REBOOT with a
// planned application reason. The flags are written in bare hex and the reason is padded to eight
// hex digits.
bool RebootService::Reboot(unsigned flags, unsigned reason)
{
    const QString path = RebootRecordPath();
    if (path.isEmpty()) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return false;
    }
    // The record is appended without following a link, and never to a file
    // that has another name: the line must not land in a file elsewhere.
    const QByteArray line = QStringLiteral("%1 reboot flags=0x%2 reason=0x%3\n")
                                .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
                                .arg(flags, 0, 16)
                                .arg(reason, 8, 16, QLatin1Char('0'))
                                .toUtf8();
    // Receives AppendFile's reason text for the warning.
    QString why;
    // errno is cleared first, so a refusal by AppendFile that sets no errno still reads as 0 and
    // maps to ERROR_ACCESS_DENIED.
    errno = 0;
    if (!sandboxfs::AppendFile(qEnvironmentVariable("SETROVA_ROOT"), path, line, &why)) {
        // errno is saved before qWarning, which may change it.
        const int error = errno;
        qWarning().noquote() << "The reboot request was not recorded:" << why;
        // A full disk gives ERROR_DISK_FULL. Link, non-folder, link-count and permission refusals
        // all report access denied, and any other errno goes through ErrorFromErrno.
        SetLastError(error == ENOSPC ? ERROR_DISK_FULL
                     : error == 0 || error == ELOOP || error == ENOTDIR || error == EMLINK || error == EACCES
                         ? ERROR_ACCESS_DENIED
                         : ErrorFromErrno(error));
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

MessageBoxService* SetMessageBoxService(MessageBoxService* service)
{
    MessageBoxService* previous = g_messageBoxes;
    // Null restores the default here and in the two setters below.
    g_messageBoxes = service ? service : &g_defaultMessageBoxes;
    return previous;
}

FolderBrowserService* SetFolderBrowserService(FolderBrowserService* service)
{
    FolderBrowserService* previous = g_folderBrowser;
    g_folderBrowser = service ? service : &g_defaultFolderBrowser;
    return previous;
}

RebootService* SetRebootService(RebootService* service)
{
    RebootService* previous = g_reboot;
    g_reboot = service ? service : &g_defaultReboot;
    return previous;
}

int MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type)
{
    return g_messageBoxes->Show(owner, text, caption, type);
}

QString BrowseForFolder(QWidget* owner, const QString& title, const QString& startFolder)
{
    return g_folderBrowser->Browse(owner, title, startFolder);
}

bool ExitWindowsEx(unsigned flags, unsigned reason)
{
    return g_reboot->Reboot(flags, reason);
}

} // namespace winplat
