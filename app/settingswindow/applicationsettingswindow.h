#ifndef APPLICATIONSETTINGSWINDOW_H
#define APPLICATIONSETTINGSWINDOW_H

#include <QFont>
#include <QHash>
#include <QMap>
#include <QTabWidget>
#include <QTreeWidgetItem>

#include "AppSettings.h"
#include "common/records.h"
#include "settingsform.h"
#include "common/workinhand.h"

class QCheckBox;
class QTreeWidgetItem;
class IPrinterDriver;
class PrintSystem;

// The tree item of one role: the role's id beside its name and description.
class RoleTreeWidgetItem : public QTreeWidgetItem
{
public:
    RoleTreeWidgetItem(int roleId, const QString& name, const QString& description);
    int RoleId() const { return roleId; }

private:
    int roleId;
};

// The administration window: processing settings, dictionaries and keys,
// roles, users, printing, the fiscal register and the console, each tab shown,
// disabled or left out by the operator's "Settings" and "Printing" rights.
// Every tab is filled once when the window is built and applies only its own
// values, on its own apply button; the Cancel buttons only close the window.
class PasswordWrite;

class ApplicationSettingsWindow : public QTabWidget
{
    Q_OBJECT

public:
    explicit ApplicationSettingsWindow(QWidget* parent = nullptr);
    ~ApplicationSettingsWindow() override;

    // What an apply of the settings says.
    static const QString kConfigSaved;
    static const QString kConfigNotSaved;

    const SettingsForm& Form() const { return *form; }
    // The font the processing tab stores on apply.
    QFont ChosenFont() const { return chosenFont; }

    // The pages (also in Form()).
    QWidget* processingSettingsTab = nullptr;
    QWidget* dataAndCryptographyTab = nullptr;
    QWidget* usersRolesTab = nullptr;
    QWidget* usersManagementTab = nullptr;
    QWidget* printSettingsTab = nullptr;
    QWidget* iskraSettingsTab = nullptr;
    QWidget* consoleTab = nullptr;

    void ReloadRolePermissions();
    void ReloadUsers();
    // A user with a new password is being stored: its hash is being made.
    bool IsStoringUser() const;
    // What the register tab says when its settings were stored without a
    // loaded driver: that they are kept, and why the driver is not loaded.
    static QString DriverNotLoadedText(const AppSettings& settings);

    // Whether a tab shown and enabled holds values the operator changed and
    // did not apply. A tab's values count as applied when it was filled,
    // reloaded or its apply button stored them without a warning or error.
    bool HasUnsavedEdits() const;
    // The question Escape asks while there are unsaved edits ("Да" closes
    // the window and drops them; one Enter stays).
    static const QString kUnsavedTitle;
    static const QString kUnsavedQuestion;
    // The question "Сбросить" asks on the roles and users tabs while the
    // form holds what was typed and not applied.
    static const QString kClearQuestion;

public slots:
    void OnSettingsTabApplyButtonClicked();
    void OnSettingsTabCancelButtonClicked();
    void OnUseSoftTresholdBoxStateChanged(int state);
    void OnUseHardTresholdBoxStateChanged(int state);
    void OnDiscardDuplicatePaymentsBoxStateChanged(int state);
    void OnFontSelectionButtonClicked();
    void on_availableRolesView_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void OnRolesTabApplyButtonClicked();
    void OnRolesTabCancelButtonClicked();
    void OnClearSelectedRoleButtonClicked();
    void OnDeleteRoleButtonClicked();
    void OnRoleWritePermissionChanged(bool checked);
    void on_availableUsersView_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void OnUsersTabApplyButtonClicked();
    void OnUsersTabCancelButtonClicked();
    void OnClearSelectedUserButtonClicked();
    void OnDeleteUserButtonClicked();
    void OnUpdateDictionariesButtonClicked();
    void OnNullRegistrationButtonClicked();
    void OnDictionariesTabCancelButtonClicked();
    void OnSearchDeviceButtonClicked();
    void OnQueryDeviceButtonClicked();
    void OnTestDeviceButtonClicked();
    void GetXReportButtonClicked();
    void GetZReportButtonClicked();
    void OnPrintSettingsTabApplyButtonClicked();
    void OnPrintSettingsTabCancelButtonClicked();
    void OnUseSystemPrintingOptionChanged(int state);
    void OnUseIskraDeviceOptionChanged(int state);
    void OnIskraSettingsTabApplyButtonClicked();
    void OnIskraSettingsTabCancelButtonClicked();
    void OnConsoleTabApplyButtonClicked();
    void OnConsoleTabCancelButtonClicked();
    void OnConsoleSendRequestButtonClicked();
    void OnConsoleTabResponseReceived();
    void on_checkFieldsBox_currentIndexChanged(int index);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape closes the window, as it closes a dialog; with unsaved edits it
    // asks first.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void InitProcessingTab();
    void InitRolesTab();
    void InitUsersTab();
    void InitDictionariesTab();
    void InitPrintingTab();
    void InitIskraTab();
    void InitConsoleTab();

    void Notify(int level, const QString& text) const;
    void Log(int level, const QString& text) const;

    // Unsaved edits (applicationsettingswindow_edits.cpp): the values of each
    // page as last filled or applied, taken again after each apply that
    // stored them.
    void WatchEdits();
    // Whether edits not applied on a page (every page: null) may be dropped:
    // none there, or the operator said "Да" to `question` ("Нет" the default).
    bool EditsMayGo(QWidget* page, const QString& question) const;
    // What every Cancel button, Escape and the window's own close button do:
    // close the window, asking first while edits are not applied.
    void CloseAskingAboutEdits();
    bool closingAsked = false;
    void TakeSaved(QWidget* page);
    QStringList PageValues(QWidget* page) const;
    QHash<QWidget*, QStringList> savedValues;
    // The worst notice shown since an apply button was pressed; -1 for none.
    mutable int applyNoticeLevel = -1;

    // Roles tab: one row of the permissions table.
    void AddPermissionRow(int row, const QString& objectName, int flags);
    QList<Permission> PermissionsFromTable(int roleId) const;

    // Printing tab.
    QList<QWidget*> DeviceControls() const;
    // Enables or disables the device controls together; those that work on
    // the loaded printer stay disabled while none is loaded.
    void SetDeviceControlsEnabled(bool enabled);
    // Enables the fiscal register page unless the "Printing" right keeps the
    // printing pages read-only.
    void SetIskraPageEnabled(bool enabled);
    // The print system's driver when the print system is ready; tells the
    // operator otherwise.
    IPrinterDriver* ReadyPrinter();
    void PrintReport(bool z);
    // The print mode and permission boxes as the tab showed them from the
    // configuration: apply changes only what the operator changed.
    void ShowPrinterConfiguration();
    // Whether receipts stay fiscal, or the operator confirms they will not
    // ("Нет" the default); true when no question is due.
    bool NonFiscalReceiptsConfirmed(bool useSystemPrinting, bool useIskra, int printModeBefore, int printModeAfter);
    bool shownFiscalMode = false;
    bool shownNonFiscalAllowed = false;

    SettingsForm* form = nullptr;
    QFont chosenFont;
    bool printingReadOnly = false;

    Role editedRole;
    User editedUser;
    // Tells on the form whether apply adds a user or changes the chosen one.
    void ShowUserEditMode();
    // The users tab while a user's new password is hashed: busy, its apply
    // button resting.
    void ShowUserStoring(bool storing);
    // The store's answer for the user applied (see PasswordWrite::Stored).
    void UserStored(int result);
    PasswordWrite* userWrite = nullptr;
    QString storedUserName;
    bool storingAdded = false;
    QMap<QString, QString> permissionNames;
    QMap<QString, QCheckBox*> readBoxes;
    QMap<QString, QCheckBox*> writeBoxes;
    // Whether the table shows a stored role's rows (read on apply, so a role
    // missing a row gets it added).
    bool tableOfStoredRole = false;
    // Settings not yet applied hold the self-update while the window is shown.
    WorkInHand workInHand{this};
};

#endif // APPLICATIONSETTINGSWINDOW_H
