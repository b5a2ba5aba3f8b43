/*
 * Declares a plain aggregate of widget pointers for the settings window, with forward declarations
 * only, because the header stores nothing but pointers and so needs no Qt widget headers. Every
 * member starts null and gets its widget only from Build, so any code that reads a member has to
 * run after Build. The members are grouped page by page, so each page's widgets can be found
 * together.
 */
#ifndef SETTINGSFORM_H
#define SETTINGSFORM_H

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTreeWidget;
class QWidget;

// The widgets of the settings window, by their object names. Build() makes
// them all as children of the tab widget, adds the seven pages in order with
// their titles and texts, and makes the first page current. The structure only
// points at the widgets: they belong to the window.
struct SettingsForm
{
    // The widgets made here get the tab widget as their parent, so they live as long as the window
    // and not as long as this struct; the struct has no destructor and deletes nothing it points
    // at.
    void Build(QTabWidget* window);

    // Pages, in their order.
    QWidget* processingSettingsTab = nullptr;
    QWidget* dataAndCryptographyTab = nullptr;
    QWidget* usersRolesTab = nullptr;
    QWidget* usersManagementTab = nullptr;
    QWidget* printSettingsTab = nullptr;
    QWidget* iskraSettingsTab = nullptr;
    QWidget* consoleTab = nullptr;

    // Processing.
    QGroupBox* amountsControlGroupBox = nullptr;
    // Each of the two threshold values pairs a check box with a line edit rather than a spin box,
    // so the value arrives as text that whoever reads it has to parse and check.
    QCheckBox* useSoftTresholdBox = nullptr;
    QLineEdit* softTresholdValueBox = nullptr;
    QCheckBox* useHardTresholdBox = nullptr;
    QLineEdit* hardTresholdValueBox = nullptr;
    QGroupBox* paymentDataControlGroupBox = nullptr;
    QLabel* checkFieldsLabel = nullptr;
    QComboBox* checkFieldsBox = nullptr;
    QLabel* checkFieldsPeriodLabel = nullptr;
    QComboBox* checkFieldsPeriodBox = nullptr;
    QCheckBox* discardDuplicatePaymentsBox = nullptr;
    QGroupBox* paymentsSettingsGroupBox = nullptr;
    QLabel* paymentsSendingPeriodLabel = nullptr;
    // Unlike the threshold edits, these are spin boxes, so they only ever give integers within the
    // spin box's range.
    QSpinBox* paymentsSendingPeriodBox = nullptr;
    QLabel* paymentsQuantityLabel = nullptr;
    QSpinBox* paymentsQuantityBox = nullptr;
    QCheckBox* confirmPaymentBox = nullptr;
    QGroupBox* networkAndProcessingGroupBox = nullptr;
    QLabel* processingUrlLabel = nullptr;
    QComboBox* processingUrlBox = nullptr;
    QLabel* proxyAddressLabel = nullptr;
    QLineEdit* proxyAddressBox = nullptr;
    QLabel* proxyPortLabel = nullptr;
    // The proxy port is line-edit text, so the widget type does not limit it to a number or to the
    // port range.
    QLineEdit* proxyPortBox = nullptr;
    QLabel* proxyLoginLabel = nullptr;
    QLineEdit* proxyLoginBox = nullptr;
    QLabel* proxyPasswordLabel = nullptr;
    QLineEdit* proxyPasswordBox = nullptr;
    QLabel* proxyTypeLabel = nullptr;
    QComboBox* proxyTypeBox = nullptr;
    QGroupBox* otherSettingsGroupBox = nullptr;
    QLabel* requestsSendingPeriodLabel = nullptr;
    QSpinBox* requestsSendingPeriodBox = nullptr;
    QLabel* loggingLevelLabel = nullptr;
    QComboBox* loggingLevelBox = nullptr;
    QCheckBox* useInfoBlockBox = nullptr;
    QPushButton* fontSelectionButton = nullptr;
    // Every page except the dictionaries page has an apply and cancel pair of its own; the
    // dictionaries page has only a cancel button.
    QPushButton* settingsApplyButton = nullptr;
    QPushButton* settingsCancelButton = nullptr;

    // Dictionaries and keys.
    QGroupBox* dictionariesGroupBox = nullptr;
    QTreeWidget* dictionariesVersionsView = nullptr;
    QPushButton* cancelRegistrationButton = nullptr;
    QPushButton* UpdateDictionariesButton = nullptr;
    QPushButton* dictionariesTabCancelButton = nullptr;

    // Roles.
    QGroupBox* availableRolesGroupBox = nullptr;
    QTreeWidget* availableRolesView = nullptr;
    QPushButton* deleteRoleButton = nullptr;
    QGroupBox* manageRolesGroupBox = nullptr;
    QLabel* roleNameLabel = nullptr;
    QLineEdit* roleNameBox = nullptr;
    QLabel* roleDescriptionLabel = nullptr;
    QLineEdit* roleDescriptionBox = nullptr;
    QTableWidget* rolePermissionsView = nullptr;
    QPushButton* clearPermissionsButton = nullptr;
    QPushButton* rolesTabApplyButton = nullptr;
    QPushButton* rolesTabCancelButton = nullptr;

    // Users.
    QGroupBox* availableUsersGroupBox = nullptr;
    QTreeWidget* availableUsersView = nullptr;
    QPushButton* deleteUserButton = nullptr;
    QGroupBox* addEditUserGroupBox = nullptr;
    QLabel* loginLabel = nullptr;
    QLineEdit* loginBox = nullptr;
    QLabel* passwordLabel = nullptr;
    QLineEdit* passwordBox = nullptr;
    QLabel* duplicatePassLabel = nullptr;
    // The confirm field is listed after duplicatePassLabel, whose name does not follow the
    // field's, and userRoleBox likewise sits after roleLabel.
    QLineEdit* confirmPasswordBox = nullptr;
    QLabel* lastNameLabel = nullptr;
    QLineEdit* lastNameBox = nullptr;
    QLabel* firstNameLabel = nullptr;
    QLineEdit* firstNameBox = nullptr;
    QLabel* surnameLabel = nullptr;
    QLineEdit* surnameBox = nullptr;
    QLabel* positionLabel = nullptr;
    QLineEdit* positionBox = nullptr;
    QLabel* roleLabel = nullptr;
    QComboBox* userRoleBox = nullptr;
    QPushButton* clearUserDataButton = nullptr;
    // Says whether "Применить" adds a user or changes the one chosen.
    QLabel* userEditModeLabel = nullptr;
    QPushButton* usersTabApplyButton = nullptr;
    QPushButton* usersTabCancelButton = nullptr;

    // Printing.
    QGroupBox* fiscalPrinterSettingsGroupBox = nullptr;
    QLabel* deviceNameLabel = nullptr;
    QLineEdit* deviceNameBox = nullptr;
    QPushButton* searchDeviceButton = nullptr;
    QLabel* deviceInfoLabel = nullptr;
    QPlainTextEdit* deviceInfoBox = nullptr;
    QPushButton* queryDeviceButton = nullptr;
    // These check boxes each come with a separate QLabel listed after them instead of text of
    // their own; useSystemPrintingCheckBox is followed by fiscalPrinterEnabledLabel, the one pair
    // whose names differ.
    QCheckBox* fiscalModeCheckBox = nullptr;
    QLabel* fiscalModeLabel = nullptr;
    QCheckBox* nonFiscalModeAllowedCheckBox = nullptr;
    QLabel* nonFiscalModeAllowedLabel = nullptr;
    QCheckBox* useSystemPrintingCheckBox = nullptr;
    QLabel* fiscalPrinterEnabledLabel = nullptr;
    QCheckBox* useIskraDeviceBox = nullptr;
    QLabel* useIskraDeviceLabel = nullptr;
    QPushButton* testFiscalPrinterButton = nullptr;
    QPushButton* xReportButton = nullptr;
    QPushButton* zReportButton = nullptr;
    QPushButton* printingTabApplyButton = nullptr;
    QPushButton* printingTabCancelButton = nullptr;

    // Fiscal register.
    QGroupBox* iskraDeviceOptionsGroupBox = nullptr;
    QLabel* iskraDevicePortLabel = nullptr;
    // Port and baud are combo boxes, so the operator picks from a list instead of typing.
    QComboBox* iskraDevicePortBox = nullptr;
    QLabel* iskraDevicePortBaudLabel = nullptr;
    QComboBox* iskraDevicePortBaudBox = nullptr;
    QLabel* iskraOperLabel = nullptr;
    QLineEdit* iskraOperBox = nullptr;
    // A label, despite lacking the Label suffix; the text itself goes in iskraOperPassBox.
    QLabel* iskraOperPass = nullptr;
    QLineEdit* iskraOperPassBox = nullptr;
    QGroupBox* saleOptionsGroupBox = nullptr;
    QLabel* roomIdLabel = nullptr;
    QLineEdit* roomIdBox = nullptr;
    QLabel* placeIdLabel = nullptr;
    QLineEdit* placeIdBox = nullptr;
    QLabel* accountNumberLabel = nullptr;
    QLineEdit* accountNumberBox = nullptr;
    QLabel* sectionLabel = nullptr;
    QLineEdit* sectionBox = nullptr;
    QLabel* iskraOptionsInfoLabel = nullptr;
    // Shown only when the devices file could not be read.
    QLabel* iskraConfigErrorLabel = nullptr;
    QPushButton* iskraTabApplyButton = nullptr;
    QPushButton* iskraTabCancelButton = nullptr;

    // Console.
    QGroupBox* requestGroupBox = nullptr;
    // Free address text; it has to become a QUrl before SettingsRules::ConsoleAddressAllowed can
    // judge it.
    QLineEdit* urlBox = nullptr;
    QPlainTextEdit* requestBox = nullptr;
    QPushButton* sendRequestFromConsoleButton = nullptr;
    QGroupBox* responseGroupBox = nullptr;
    // A plain text edit, so a long or multi-line response is shown whole.
    QPlainTextEdit* responseBox = nullptr;
    QPushButton* consoleTabApplyButton = nullptr;
    QPushButton* consoleTabCancelButton = nullptr;
};

#endif // SETTINGSFORM_H
