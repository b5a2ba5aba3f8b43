/*
 * Builds a tabbed settings window inside a given QTabWidget: seven pages for processing,
 * dictionaries and keys, user roles, users, printing, the Искра fiscal register and a server
 * console. SettingsForm::Build is the only entry point; it fills the form's widget pointer
 * members, which other code then reads and connects. The helpers in the unnamed namespace create a
 * widget with an object name, or place one in a layout. Every widget is created with a Qt parent,
 * and every layout is built on a widget or added to one, so the tab widget ends up owning
 * everything through Qt's parent-child tree. The stylesheet set on the tab widget reaches all
 * pages, and some rules pick out pages by the object names given here.
 */
#include "settingsform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "buttonstyle.h"

namespace {

// Adjacent string literals join into one stylesheet at compile time, so the two button style
// macros from buttonstyle.h must expand to plain string literals to sit between them. The first
// rule selects pages by object name. Only the five names listed get the grey background and dark
// text; iskraSettingsTab and consoleTab are not among them. Group boxes, push buttons, line edits,
// tabs and combo boxes are styled by type, so the rules reach every such widget on every page.
const char kStyleSheet[] =
    "QWidget#processingSettingsTab, QWidget#dataAndCryptographyTab, QWidget#usersRolesTab,"
    " QWidget#usersManagementTab, QWidget#printSettingsTab { background-color: #dbd9d9; color: #1b1b1b; }\n"
    "QLabel { color: #1b1b1b; }\n"
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; }\n"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; }\n"
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white;"
    " background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343);"
    " padding: 3px 8px; }\n"
    KESTRUM_DISABLED_BUTTON_STYLE
    "QPushButton:pressed { background-color: #696969; }\n"
    "QPushButton:default { border-color: navy; }\n"
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; padding: 0 8px; background: white;"
    " selection-background-color: darkgray; }\n"
    "QTabWidget::pane { border: 2px solid #585757; }\n"
    "QTabBar::tab { color: white; min-width: 8ex; padding: 4px;"
    " border-top-left-radius: 4px; border-top-right-radius: 4px;"
    " background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); }\n"
    "QTabBar QToolButton::right-arrow { image: url(:/icons/images/scrollTabsRightArrow.24x24.png); }\n"
    "QTabBar QToolButton::left-arrow { image: url(:/icons/images/scrollTabsLeftArrow.24x24.png); }\n"
    "QComboBox { border: 2px solid #585757; border-radius: 5px; min-width: 6em; padding: 1px 8px; }\n"
    "QComboBox::drop-down { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1,"
    " stop: 0 #747474, stop: 1 #434343); }\n"
    "QComboBox::down-arrow { image: url(:/icons/images/arrowDown.16x16.png); }\n"
    KESTRUM_FOCUS_BUTTON_STYLE;

// Qt resource paths for the icons on the ✓ and ✗ buttons at the foot of each page; ApplyCancelRow
// shows them on buttons that have no text.
const char kApplyIcon[] = ":/icons/images/applyButton.24x24.png";
const char kCancelIcon[] = ":/icons/images/cancelButton.24x24.png";

// Creates a widget of any QWidget subclass as a child of parent, so the parent deletes it, and
// sets its object name. The stylesheet's #id selectors depend on these names, so a changed name
// string changes which rules apply.
template <typename T> T* Make(QWidget* parent, const char* name)
{
    auto* widget = new T(parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A named label with fixed text; callers add it to a layout themselves.
QLabel* Label(QWidget* parent, const char* name, const QString& text)
{
    auto* label = Make<QLabel>(parent, name);
    label->setText(text);
    return label;
}

// The icon is optional. With nullptr the button shows only its text. With a path, the icon is
// loaded from that resource and drawn at 24×24, whatever size the image file has.
QPushButton* Button(QWidget* parent, const char* name, const QString& text, const char* icon = nullptr)
{
    auto* button = Make<QPushButton>(parent, name);
    button->setText(text);
    if (icon) {
        button->setIcon(QIcon(QLatin1String(icon)));
        button->setIconSize(QSize(24, 24));
    }
    return button;
}

// The text defaults to empty. The printing page relies on that: it puts the text in a separate
// label placed by CheckRow.
QCheckBox* Check(QWidget* parent, const char* name, const QString& text = QString())
{
    auto* box = Make<QCheckBox>(parent, name);
    box->setText(text);
    return box;
}

// Text is aligned left and vertically centred. When password is true, the echo mode hides the
// characters typed, as in the proxy, user and operator password boxes.
QLineEdit* Edit(QWidget* parent, const char* name, bool password = false)
{
    auto* edit = Make<QLineEdit>(parent, name);
    edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// The spin box clamps its value to [minimum, maximum]. For example, paymentsSendingPeriodBox built
// with 30 and 3600 cannot be set below 30 or above 3600, and an entry outside the range is not
// accepted.
QSpinBox* Spin(QWidget* parent, const char* name, int minimum, int maximum)
{
    auto* spin = Make<QSpinBox>(parent, name);
    spin->setRange(minimum, maximum);
    spin->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    return spin;
}

// A named, titled group box. Its layout is added later through GroupLayout.
QGroupBox* Group(QWidget* parent, const char* name, const QString& title)
{
    auto* group = Make<QGroupBox>(parent, name);
    group->setTitle(title);
    return group;
}

// A read-only, sortable two-column list without expand decorations, shared by the dictionary, role
// and user lists. Editing is turned off, so entries change only through code.
QTreeWidget* Tree(QWidget* parent, const char* name)
{
    auto* tree = Make<QTreeWidget>(parent, name);
    // Fixes two columns here. Whatever fills the tree should supply its rows with that count in
    // mind.
    tree->setColumnCount(2);
    tree->setRootIsDecorated(false);
    tree->setSortingEnabled(true);
    tree->setWordWrap(true);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Stops either header section from being narrowed below 100 pixels by the user or by resizing.
    tree->header()->setMinimumSectionSize(100);
    return tree;
}

// A group box's layout with the form's top margin.
template <typename L> L* GroupLayout(QGroupBox* group, bool topMargin = true)
{
    // Building the layout with the group as its parent installs it as the group's layout at once,
    // so callers only add widgets to it.
    auto* layout = new L(group);
    if (topMargin) {
        // Only the top margin changes, to 15 pixels; the side and bottom margins keep the values
        // the style gave the layout. Passing false keeps the default top margin, as the "Прочее"
        // group and the printer group do.
        QMargins margins = layout->contentsMargins();
        margins.setTop(15);
        layout->setContentsMargins(margins);
    }
    return layout;
}

// The row at the bottom of a page: a stretching space, then the buttons.
void ButtonRow(QVBoxLayout* page, std::initializer_list<QWidget*> buttons, QWidget* leftmost = nullptr)
{
    // Built without a parent; page->addLayout below takes ownership of it.
    auto* row = new QHBoxLayout();
    // The optional leftmost widget comes before the stretch, so it stays at the left edge. On the
    // dictionaries page this is the "Аннулировать регистрацию" button.
    if (leftmost)
        row->addWidget(leftmost);
    // The stretch takes all spare width, pushing the buttons that follow to the right edge in the
    // order given.
    row->addStretch(1);
    for (QWidget* button : buttons)
        row->addWidget(button);
    page->addLayout(row);
}

// A label with its box below it, in one column of a grid (or `span` columns).
void Labelled(QGridLayout* grid, int row, int column, QWidget* label, QWidget* box, int span = 1)
{
    // The label goes on the given row and its box on the row below, so a grid of labelled boxes
    // advances two rows at a time. For example, rows 0 and 2 on the network group, or rows 1, 3
    // and 5 on the user form. A span above 1 widens both the label and the box to the right.
    grid->addWidget(label, row, column, 1, span);
    grid->addWidget(box, row + 1, column, 1, span);
}

// A group holding a list and, below it on the right, the button that deletes
// its chosen entry.
void ListWithDelete(QGroupBox* group, const char* viewName, const char* deleteName, QTreeWidget** view,
                    QPushButton** remove)
{
    // The results are written through the two out-pointers, so callers pass the addresses of the
    // form's members and get them filled here.
    auto* inner = GroupLayout<QVBoxLayout>(group);
    *view = Tree(group, viewName);
    *remove = Button(group, deleteName, QStringLiteral("Удалить"));
    inner->addWidget(*view);
    // A stretch factor of 0 with right alignment keeps the delete button at its natural size at
    // the right, below the list, while the list takes the rest of the group's height.
    inner->addWidget(*remove, 0, Qt::AlignRight);
}

// The apply and cancel buttons of a page, in its bottom row.
void ApplyCancelRow(QWidget* page, QVBoxLayout* layout, const char* applyName, const char* cancelName,
                    QPushButton** apply, QPushButton** cancel)
{
    *apply = Button(page, applyName, QString(), kApplyIcon);
    *cancel = Button(page, cancelName, QString(), kCancelIcon);
    // Both buttons are icon-only, made from kApplyIcon and kCancelIcon, and share the page's
    // bottom row, right-aligned after a stretch.
    ButtonRow(layout, {*apply, *cancel});
}

// Adds the page as the next tab. The order of Page calls in Build therefore fixes the tab order:
// processing is index 0, console is index 6.
QWidget* Page(QTabWidget* window, const char* name, const QString& title)
{
    auto* page = Make<QWidget>(window, name);
    window->addTab(page, title);
    return page;
}

// A check box without text and the label carrying its text, in one row.
QHBoxLayout* CheckRow(QCheckBox* box, QLabel* label)
{
    // The label gets stretch factor 1, so it takes the spare width beside the box; the box keeps
    // its natural size. The row has no parent until the caller adds it to a layout.
    auto* row = new QHBoxLayout();
    row->addWidget(box);
    row->addWidget(label, 1);
    return row;
}

} // namespace

// Fills every widget member of the form, page by page, and returns with the first page showing.
// Each page is built the same way: a QVBoxLayout on the page, group boxes created with Group and
// laid out with GroupLayout, and a button row at the bottom. Members are assigned as they are
// made, so later code that reads a member, such as a setTabOrder call, must come after its
// assignment.
void SettingsForm::Build(QTabWidget* window)
{
    // Set on the tab widget rather than on each page, so the rules cascade to every page and to
    // every widget added later.
    window->setStyleSheet(QLatin1String(kStyleSheet));

    // ---- processing ----
    {
        // The chained assignment stores the new page in the member and in a local that the layout
        // and group calls below use.
        QWidget* page = processingSettingsTab = Page(window, "processingSettingsTab", QStringLiteral("Платежи и процессинг"));
        auto* layout = new QVBoxLayout(page);

        amountsControlGroupBox = Group(page, "amountsControlGroupBox", QStringLiteral("Проверка сумм"));
        {
            auto* row = GroupLayout<QHBoxLayout>(amountsControlGroupBox);
            // Each threshold is a check box followed by a line edit, all four in one row. The row
            // shows which check box goes with which edit, but nothing here ties the edit's state
            // to its box.
            useSoftTresholdBox = Check(amountsControlGroupBox, "useSoftTresholdBox", QStringLiteral("Нежесткий порог"));
            softTresholdValueBox = Edit(amountsControlGroupBox, "softTresholdValueBox");
            // Sets a minimum height of 27 pixels for the threshold edits; the soft one here, the
            // hard one two lines below.
            softTresholdValueBox->setMinimumHeight(27);
            useHardTresholdBox = Check(amountsControlGroupBox, "useHardTresholdBox", QStringLiteral("Жесткий порог"));
            hardTresholdValueBox = Edit(amountsControlGroupBox, "hardTresholdValueBox");
            hardTresholdValueBox->setMinimumHeight(27);
            row->addWidget(useSoftTresholdBox);
            row->addWidget(softTresholdValueBox);
            row->addWidget(useHardTresholdBox);
            row->addWidget(hardTresholdValueBox);
        }
        layout->addWidget(amountsControlGroupBox);

        paymentDataControlGroupBox =
            Group(page, "paymentDataControlGroupBox", QStringLiteral("Проверка атрибутов платежа"));
        {
            auto* grid = GroupLayout<QGridLayout>(paymentDataControlGroupBox);
            QGroupBox* g = paymentDataControlGroupBox;
            checkFieldsLabel = Label(g, "checkFieldsLabel", QStringLiteral("Параметры проверки"));
            checkFieldsBox = Make<QComboBox>(g, "checkFieldsBox");
            // Three fixed entries in this order: index 0 no check, index 1 the number only, index
            // 2 all attributes. Code reading the current index relies on this order.
            checkFieldsBox->addItems({QStringLiteral("Не проверять"), QStringLiteral("Проверка номера"),
                                      QStringLiteral("Проверка всех атрибутов")});
            checkFieldsPeriodLabel = Label(g, "checkFieldsPeriodLabel", QStringLiteral("Период проверки"));
            checkFieldsPeriodBox = Make<QComboBox>(g, "checkFieldsPeriodBox");
            // The entries are the text for 1, 2 and 3 days at indexes 0 to 2; a caller that maps
            // index to days must add one.
            checkFieldsPeriodBox->addItems({QStringLiteral("1 день"), QStringLiteral("2 дня"), QStringLiteral("3 дня")});
            discardDuplicatePaymentsBox = Check(g, "discardDuplicatePaymentsBox",
                                                QStringLiteral("Запрещать платежи с дублирующимися реквизитами"));
            grid->addWidget(checkFieldsLabel, 0, 0);
            grid->addWidget(checkFieldsBox, 0, 1);
            grid->addWidget(checkFieldsPeriodLabel, 0, 2);
            grid->addWidget(checkFieldsPeriodBox, 0, 3);
            // The duplicate-payment check box sits on its own row and spans all four columns,
            // below the two label/combo pairs.
            grid->addWidget(discardDuplicatePaymentsBox, 1, 0, 1, 4);
        }
        layout->addWidget(paymentDataControlGroupBox);

        paymentsSettingsGroupBox = Group(page, "paymentsSettingsGroupBox", QStringLiteral("Отправка платежей"));
        {
            QGroupBox* g = paymentsSettingsGroupBox;
            auto* grid = GroupLayout<QGridLayout>(g);
            paymentsSendingPeriodLabel =
                Label(g, "paymentsSendingPeriodLabel", QStringLiteral("Периодичность отправки платежей (сек.)"));
            // The label gives seconds as the unit, so the range allows 30 seconds to one hour.
            paymentsSendingPeriodBox = Spin(g, "paymentsSendingPeriodBox", 30, 3600);
            paymentsQuantityLabel = Label(g, "paymentsQuantityLabel", QStringLiteral("Количество платежей в пакете"));
            // From 1 to 15 payments per packet.
            paymentsQuantityBox = Spin(g, "paymentsQuantityBox", 1, 15);
            confirmPaymentBox = Check(g, "confirmPaymentBox", QStringLiteral("Запрашивать подтверждение платежа"));
            Labelled(grid, 0, 0, paymentsSendingPeriodLabel, paymentsSendingPeriodBox);
            Labelled(grid, 0, 1, paymentsQuantityLabel, paymentsQuantityBox);
            // The two labelled boxes take rows 0 and 1, so the check box goes on row 2 and spans
            // both columns.
            grid->addWidget(confirmPaymentBox, 2, 0, 1, 2);
        }
        layout->addWidget(paymentsSettingsGroupBox);

        networkAndProcessingGroupBox =
            Group(page, "networkAndProcessingGroupBox", QStringLiteral("Сеть и процессинг"));
        {
            QGroupBox* g = networkAndProcessingGroupBox;
            auto* grid = GroupLayout<QGridLayout>(g);
            processingUrlLabel = Label(g, "processingUrlLabel", QStringLiteral("Процессинг"));
            // Created empty, as are proxyTypeBox and loggingLevelBox below. Nothing in Build adds
            // items to them.
            processingUrlBox = Make<QComboBox>(g, "processingUrlBox");
            proxyAddressLabel = Label(g, "proxyAddressLabel", QStringLiteral("Прокси-сервер"));
            proxyAddressBox = Edit(g, "proxyAddressBox");
            proxyPortLabel = Label(g, "proxyPortLabel", QStringLiteral("Порт"));
            proxyPortBox = Edit(g, "proxyPortBox");
            proxyLoginLabel = Label(g, "proxyLoginLabel", QStringLiteral("Логин на прокси"));
            proxyLoginBox = Edit(g, "proxyLoginBox");
            proxyPasswordLabel = Label(g, "proxyPasswordLabel", QStringLiteral("Пароль"));
            proxyPasswordBox = Edit(g, "proxyPasswordBox", true);
            proxyTypeLabel = Label(g, "proxyTypeLabel", QStringLiteral("Тип прокси"));
            proxyTypeBox = Make<QComboBox>(g, "proxyTypeBox");
            // A 2×3 arrangement: the processing address, the proxy address and the port on rows
            // 0–1, then the login, the password and the proxy type on rows 2–3.
            Labelled(grid, 0, 0, processingUrlLabel, processingUrlBox);
            Labelled(grid, 0, 1, proxyAddressLabel, proxyAddressBox);
            Labelled(grid, 0, 2, proxyPortLabel, proxyPortBox);
            Labelled(grid, 2, 0, proxyLoginLabel, proxyLoginBox);
            Labelled(grid, 2, 1, proxyPasswordLabel, proxyPasswordBox);
            Labelled(grid, 2, 2, proxyTypeLabel, proxyTypeBox);
        }
        layout->addWidget(networkAndProcessingGroupBox);

        otherSettingsGroupBox = Group(page, "otherSettingsGroupBox", QStringLiteral("Прочее"));
        {
            QGroupBox* g = otherSettingsGroupBox;
            // Built without the raised top margin, unlike the other groups on this page.
            auto* grid = GroupLayout<QGridLayout>(g, false);
            requestsSendingPeriodLabel =
                Label(g, "requestsSendingPeriodLabel", QStringLiteral("Периодичность отправки запросов (сек.)"));
            // Requests are sent at least every 60 seconds and at most every 3600 seconds; the
            // lower bound is twice that of payment sending.
            requestsSendingPeriodBox = Spin(g, "requestsSendingPeriodBox", 60, 3600);
            loggingLevelLabel = Label(g, "loggingLevelLabel", QStringLiteral("Уровень ведения журнала"));
            loggingLevelBox = Make<QComboBox>(g, "loggingLevelBox");
            useInfoBlockBox = Check(g, "useInfoBlockBox", QStringLiteral("Показывать новостной блок"));
            fontSelectionButton = Button(g, "fontSelectionButton", QStringLiteral("Шрифт"));
            Labelled(grid, 0, 0, requestsSendingPeriodLabel, requestsSendingPeriodBox);
            Labelled(grid, 0, 1, loggingLevelLabel, loggingLevelBox);
            // Row 2 comes after the two labelled pairs, which take rows 0 and 1.
            grid->addWidget(useInfoBlockBox, 2, 0);
            grid->addWidget(fontSelectionButton, 2, 1);
        }
        layout->addWidget(otherSettingsGroupBox);

        ApplyCancelRow(page, layout, "settingsApplyButton", "settingsCancelButton", &settingsApplyButton,
                       &settingsCancelButton);
        // Qt's setTabOrder puts the second widget right after the first in the focus chain. These
        // three calls make Tab go from the processing address to the payment count, then to ✓,
        // then to ✗. The other widgets on the page keep the order they were created in.
        QWidget::setTabOrder(processingUrlBox, paymentsQuantityBox);
        QWidget::setTabOrder(paymentsQuantityBox, settingsApplyButton);
        QWidget::setTabOrder(settingsApplyButton, settingsCancelButton);
    }

    // ---- dictionaries and keys ----
    {
        QWidget* page = dataAndCryptographyTab = Page(window, "dataAndCryptographyTab", QStringLiteral("Справочники и ключи"));
        auto* layout = new QVBoxLayout(page);
        dictionariesGroupBox = Group(page, "dictionariesGroupBox", QStringLiteral("Версии справочников"));
        // The dictionary page has a single group, holding only the version list, which takes the
        // page's height above the button row.
        auto* inner = GroupLayout<QVBoxLayout>(dictionariesGroupBox);
        dictionariesVersionsView = Tree(dictionariesGroupBox, "dictionariesVersionsView");
        inner->addWidget(dictionariesVersionsView);
        layout->addWidget(dictionariesGroupBox);
        cancelRegistrationButton = Button(page, "cancelRegistrationButton", QStringLiteral("Аннулировать регистрацию"));
        // This member's name starts with a capital letter, unlike the others; code that uses it
        // must spell it the same way.
        UpdateDictionariesButton = Button(page, "UpdateDictionariesButton", QStringLiteral("Обновить справочники"));
        dictionariesTabCancelButton = Button(page, "dictionariesTabCancelButton", QString(), kCancelIcon);
        // The cancel-registration button goes at the left of the bottom row. Updating dictionaries
        // and ✗ are at the right, and the page has no ✓ button.
        ButtonRow(layout, {UpdateDictionariesButton, dictionariesTabCancelButton}, cancelRegistrationButton);
    }

    // ---- roles ----
    {
        QWidget* page = usersRolesTab = Page(window, "usersRolesTab", QStringLiteral("Роли пользователей"));
        auto* layout = new QVBoxLayout(page);
        availableRolesGroupBox = Group(page, "availableRolesGroupBox", QStringLiteral("Доступные роли"));
        ListWithDelete(availableRolesGroupBox, "availableRolesView", "deleteRoleButton", &availableRolesView,
                       &deleteRoleButton);
        layout->addWidget(availableRolesGroupBox);
        manageRolesGroupBox = Group(page, "manageRolesGroupBox", QStringLiteral("Управление ролями"));
        {
            QGroupBox* g = manageRolesGroupBox;
            auto* inner = GroupLayout<QVBoxLayout>(g);
            // A grid without a parent; inner->addLayout takes it over, so the name and description
            // fields sit side by side above the rights table.
            auto* grid = new QGridLayout();
            roleNameLabel = Label(g, "roleNameLabel", QStringLiteral("Имя роли"));
            roleNameBox = Edit(g, "roleNameBox");
            roleDescriptionLabel = Label(g, "roleDescriptionLabel", QStringLiteral("Описание"));
            roleDescriptionBox = Edit(g, "roleDescriptionBox");
            Labelled(grid, 0, 0, roleNameLabel, roleNameBox);
            Labelled(grid, 0, 1, roleDescriptionLabel, roleDescriptionBox);
            inner->addLayout(grid);
            // The permissions table is created with no rows or columns; its shape is set by
            // whatever fills it.
            rolePermissionsView = Make<QTableWidget>(g, "rolePermissionsView");
            inner->addWidget(rolePermissionsView);
            clearPermissionsButton = Button(g, "clearPermissionsButton", QStringLiteral("Сбросить"));
            // "Сбросить" sits right-aligned under the table, inside the group, while ✓ and ✗ are
            // in the page's bottom row.
            inner->addWidget(clearPermissionsButton, 0, Qt::AlignRight);
        }
        layout->addWidget(manageRolesGroupBox);
        ApplyCancelRow(page, layout, "rolesTabApplyButton", "rolesTabCancelButton",
                       &rolesTabApplyButton, &rolesTabCancelButton);
        // The keyboard goes through the form as it reads, the rights table
        // once (Tab leaves it; the arrows walk its cells and Space ticks the
        // box of the cell), then ✓ and ✗; "Сбросить", which empties the
        // form, comes last.
        QWidget::setTabOrder(availableRolesView, deleteRoleButton);
        // Each call in this chain puts its second widget right after its first, so the calls must
        // run in this order to give one unbroken chain from the role list to "Сбросить".
        QWidget::setTabOrder(deleteRoleButton, roleNameBox);
        QWidget::setTabOrder(roleNameBox, roleDescriptionBox);
        QWidget::setTabOrder(roleDescriptionBox, rolePermissionsView);
        QWidget::setTabOrder(rolePermissionsView, rolesTabApplyButton);
        QWidget::setTabOrder(rolesTabApplyButton, rolesTabCancelButton);
        QWidget::setTabOrder(rolesTabCancelButton, clearPermissionsButton);
        rolePermissionsView->setTabKeyNavigation(false);
    }

    // ---- users ----
    {
        QWidget* page = usersManagementTab = Page(window, "usersManagementTab", QStringLiteral("Управление пользователями"));
        auto* layout = new QVBoxLayout(page);
        availableUsersGroupBox = Group(page, "availableUsersGroupBox", QStringLiteral("Список пользователей"));
        // Same layout as the role list above: a sortable two-column list with "Удалить" below it
        // on the right.
        ListWithDelete(availableUsersGroupBox, "availableUsersView", "deleteUserButton", &availableUsersView,
                       &deleteUserButton);
        layout->addWidget(availableUsersGroupBox);
        addEditUserGroupBox = Group(page, "addEditUserGroupBox", QStringLiteral("Добавление/изменение"));
        {
            QGroupBox* g = addEditUserGroupBox;
            auto* grid = GroupLayout<QGridLayout>(g);
            loginLabel = Label(g, "loginLabel", QStringLiteral("Имя пользователя"));
            loginBox = Edit(g, "loginBox");
            passwordLabel = Label(g, "passwordLabel", QStringLiteral("Пароль"));
            passwordBox = Edit(g, "passwordBox", true);
            duplicatePassLabel = Label(g, "duplicatePassLabel", QStringLiteral("Подтверждение пароля"));
            confirmPasswordBox = Edit(g, "confirmPasswordBox", true);
            lastNameLabel = Label(g, "lastNameLabel", QStringLiteral("Фамилия"));
            lastNameBox = Edit(g, "lastNameBox");
            firstNameLabel = Label(g, "firstNameLabel", QStringLiteral("Имя"));
            firstNameBox = Edit(g, "firstNameBox");
            surnameLabel = Label(g, "surnameLabel", QStringLiteral("Отчество"));
            surnameBox = Edit(g, "surnameBox");
            positionLabel = Label(g, "positionLabel", QStringLiteral("Должность"));
            positionBox = Edit(g, "positionBox");
            roleLabel = Label(g, "roleLabel", QStringLiteral("Роль"));
            userRoleBox = Make<QComboBox>(g, "userRoleBox");
            clearUserDataButton = Button(g, "clearUserDataButton", QStringLiteral("Сбросить"));
            // Starts with no text. Word wrap lets a long text grow the label's height instead of
            // widening the grid's first three columns.
            userEditModeLabel = Label(g, "userEditModeLabel", QString());
            userEditModeLabel->setWordWrap(true);
            // What the form edits heads it, in a row of its own, beside the
            // button that turns it to a new user.
            userEditModeLabel->setObjectName(QStringLiteral("userEditModeLabel"));
            // The mode label spans columns 0–2 of row 0, and "Сбросить" takes column 3.
            grid->addWidget(userEditModeLabel, 0, 0, 1, 3);
            grid->addWidget(clearUserDataButton, 0, 3);
            Labelled(grid, 1, 0, loginLabel, loginBox);
            Labelled(grid, 1, 1, passwordLabel, passwordBox);
            // A span of 2 widens the confirmation field over columns 2 and 3. The grid then stays
            // four columns wide and lines up with the clear button above. The patronymic field
            // below is widened the same way.
            Labelled(grid, 1, 2, duplicatePassLabel, confirmPasswordBox, 2);
            Labelled(grid, 3, 0, lastNameLabel, lastNameBox);
            Labelled(grid, 3, 1, firstNameLabel, firstNameBox);
            Labelled(grid, 3, 2, surnameLabel, surnameBox, 2);
            // Row 5 holds only two fields, so columns 2 and 3 stay empty there.
            Labelled(grid, 5, 0, positionLabel, positionBox);
            Labelled(grid, 5, 1, roleLabel, userRoleBox);
        }
        layout->addWidget(addEditUserGroupBox);
        ApplyCancelRow(page, layout, "usersTabApplyButton", "usersTabCancelButton",
                       &usersTabApplyButton, &usersTabCancelButton);
        // Field after field as the form reads, then ✓ and ✗; "Сбросить",
        // which empties the form, comes last.
        const QList<QWidget*> order{availableUsersView, deleteUserButton,   loginBox,          passwordBox,
                                    confirmPasswordBox, lastNameBox,        firstNameBox,      surnameBox,
                                    positionBox,        userRoleBox,        usersTabApplyButton, usersTabCancelButton,
                                    clearUserDataButton};
        // Chains each widget to the one before it. The 13 entries give 12 setTabOrder calls, from
        // the user list to "Сбросить". A widget added to the list joins the chain at its position,
        // with no other change needed.
        for (int i = 1; i < order.size(); ++i)
            QWidget::setTabOrder(order.at(i - 1), order.at(i));
    }

    // ---- printing ----
    {
        QWidget* page = printSettingsTab = Page(window, "printSettingsTab", QStringLiteral("Параметры печати"));
        auto* layout = new QVBoxLayout(page);
        fiscalPrinterSettingsGroupBox = Group(page, "fiscalPrinterSettingsGroupBox", QStringLiteral("Параметры ККМ"));
        QGroupBox* g = fiscalPrinterSettingsGroupBox;
        // A plain vertical stack with the default top margin. The printer group is the page's only
        // group and holds every widget on the page except ✓ and ✗.
        auto* rows = GroupLayout<QVBoxLayout>(g, false);
        deviceNameLabel = Label(g, "deviceNameLabel", QStringLiteral("Устройство"));
        deviceNameBox = Edit(g, "deviceNameBox");
        // The device name can't be typed in; it stays read-only for the user.
        deviceNameBox->setReadOnly(true);
        searchDeviceButton =
            Button(g, "searchDeviceButton", QStringLiteral("Поиск"), ":/icons/images/searchButtonIcon.24x24.png");
        rows->addWidget(deviceNameLabel);
        auto* nameRow = new QHBoxLayout();
        // The name edit takes stretch factor 1, so the search button keeps its natural width at
        // the right.
        nameRow->addWidget(deviceNameBox, 1);
        nameRow->addWidget(searchDeviceButton);
        rows->addLayout(nameRow);
        deviceInfoLabel = Label(g, "deviceInfoLabel", QStringLiteral("Состояние устройства"));
        deviceInfoBox = Make<QPlainTextEdit>(g, "deviceInfoBox");
        // Read-only, so the device status text can be selected and copied but not edited.
        deviceInfoBox->setReadOnly(true);
        queryDeviceButton =
            Button(g, "queryDeviceButton", QStringLiteral("Опросить"), ":/icons/images/refresh.24x24.png");
        rows->addWidget(deviceInfoLabel);
        rows->addWidget(deviceInfoBox);
        rows->addWidget(queryDeviceButton, 0, Qt::AlignRight);
        // The four mode check boxes are made without text. Each one's caption is a separate label
        // placed next to it by CheckRow.
        fiscalModeCheckBox = Check(g, "fiscalModeCheckBox");
        fiscalModeLabel = Label(g, "fiscalModeLabel", QStringLiteral("Фискальный режим"));
        rows->addLayout(CheckRow(fiscalModeCheckBox, fiscalModeLabel));
        nonFiscalModeAllowedCheckBox = Check(g, "nonFiscalModeAllowedCheckBox");
        nonFiscalModeAllowedLabel = Label(g, "nonFiscalModeAllowedLabel",
                                          QStringLiteral("Разрешить автоматический переход в нефискальный режим"));
        rows->addLayout(CheckRow(nonFiscalModeAllowedCheckBox, nonFiscalModeAllowedLabel));
        useSystemPrintingCheckBox = Check(g, "useSystemPrintingCheckBox");
        // This label belongs to useSystemPrintingCheckBox, even though its member name speaks of
        // the printer being enabled; the check box and label are paired by the CheckRow call
        // below.
        fiscalPrinterEnabledLabel = Label(g, "fiscalPrinterEnabledLabel",
                                          QStringLiteral("Не использовать ККМ, задействовать системную печать"));
        rows->addLayout(CheckRow(useSystemPrintingCheckBox, fiscalPrinterEnabledLabel));
        useIskraDeviceBox = Check(g, "useIskraDeviceBox");
        useIskraDeviceLabel = Label(g, "useIskraDeviceLabel", QStringLiteral("Использовать ККМ \"Искра\""));
        rows->addLayout(CheckRow(useIskraDeviceBox, useIskraDeviceLabel));
        testFiscalPrinterButton = Button(g, "testFiscalPrinterButton", QStringLiteral("Тест"));
        xReportButton = Button(g, "xReportButton", QStringLiteral("X-Отчет"));
        zReportButton = Button(g, "zReportButton", QStringLiteral("Z-Отчет"));
        // A stretch first, so the test, X-report and Z-report buttons line up at the right, inside
        // the group and above the page's ✓ and ✗ row.
        auto* reportRow = new QHBoxLayout();
        reportRow->addStretch(1);
        reportRow->addWidget(testFiscalPrinterButton);
        reportRow->addWidget(xReportButton);
        reportRow->addWidget(zReportButton);
        rows->addLayout(reportRow);
        // g is the local alias for fiscalPrinterSettingsGroupBox set above, so the group box is
        // added to the page once.
        layout->addWidget(g);
        ApplyCancelRow(page, layout, "printingTabApplyButton", "printingTabCancelButton",
                       &printingTabApplyButton, &printingTabCancelButton);
    }

    // ---- fiscal register ----
    {
        QWidget* page = iskraSettingsTab = Page(window, "iskraSettingsTab", QStringLiteral("ККМ Искра"));
        auto* layout = new QVBoxLayout(page);
        iskraDeviceOptionsGroupBox = Group(page, "iskraDeviceOptionsGroupBox", QStringLiteral("Параметры устройства"));
        {
            QGroupBox* g = iskraDeviceOptionsGroupBox;
            auto* grid = GroupLayout<QGridLayout>(g);
            iskraDevicePortLabel = Label(g, "iskraDevicePortLabel", QStringLiteral("Порт устройства"));
            // The port and baud-rate combo boxes are created empty; nothing in Build gives them
            // items.
            iskraDevicePortBox = Make<QComboBox>(g, "iskraDevicePortBox");
            iskraDevicePortBaudLabel = Label(g, "iskraDevicePortBaudLabel", QStringLiteral("Скорость порта"));
            iskraDevicePortBaudBox = Make<QComboBox>(g, "iskraDevicePortBaudBox");
            iskraOperLabel = Label(g, "iskraOperLabel", QStringLiteral("Имя оператора"));
            iskraOperBox = Edit(g, "iskraOperBox");
            iskraOperPass = Label(g, "iskraOperPass", QStringLiteral("Пароль оператора"));
            iskraOperPassBox = Edit(g, "iskraOperPassBox", true);
            // All four device options share rows 0–1, one labelled box per column, across four
            // columns.
            Labelled(grid, 0, 0, iskraDevicePortLabel, iskraDevicePortBox);
            Labelled(grid, 0, 1, iskraDevicePortBaudLabel, iskraDevicePortBaudBox);
            Labelled(grid, 0, 2, iskraOperLabel, iskraOperBox);
            Labelled(grid, 0, 3, iskraOperPass, iskraOperPassBox);
        }
        layout->addWidget(iskraDeviceOptionsGroupBox);
        saleOptionsGroupBox = Group(page, "saleOptionsGroupBox", QStringLiteral("Параметры регистрации"));
        {
            QGroupBox* g = saleOptionsGroupBox;
            auto* grid = GroupLayout<QGridLayout>(g);
            roomIdLabel = Label(g, "roomIdLabel", QStringLiteral("Номер стола (комнаты и т.д.)"));
            roomIdBox = Edit(g, "roomIdBox");
            // The label text ends in a space, kept as it stands.
            placeIdLabel = Label(g, "placeIdLabel", QStringLiteral("Номер места "));
            placeIdBox = Edit(g, "placeIdBox");
            accountNumberLabel = Label(g, "accountNumberLabel", QStringLiteral("Номер счета"));
            accountNumberBox = Edit(g, "accountNumberBox");
            sectionLabel = Label(g, "sectionLabel", QStringLiteral("Секция"));
            sectionBox = Edit(g, "sectionBox");
            iskraOptionsInfoLabel =
                Label(g, "iskraOptionsInfoLabel", QStringLiteral("* Поля в данном разделе могут быть незаполнены"));
            Labelled(grid, 0, 0, roomIdLabel, roomIdBox);
            Labelled(grid, 0, 1, placeIdLabel, placeIdBox);
            Labelled(grid, 0, 2, accountNumberLabel, accountNumberBox);
            Labelled(grid, 0, 3, sectionLabel, sectionBox);
            // The note about optional fields goes on row 2 under all four labelled boxes, spanning
            // the four columns.
            grid->addWidget(iskraOptionsInfoLabel, 2, 0, 1, 4);
        }
        layout->addWidget(saleOptionsGroupBox);
        // The error label starts empty. PlainText makes any text set on it show as written, with
        // no markup read from it. Word wrap keeps a long message inside the page width.
        iskraConfigErrorLabel = Label(page, "iskraConfigErrorLabel", QString());
        iskraConfigErrorLabel->setTextFormat(Qt::PlainText);
        iskraConfigErrorLabel->setWordWrap(true);
        // The label's own stylesheet gives it dark red text. This rule is more specific than the
        // window's QLabel rule, so it wins for this label.
        iskraConfigErrorLabel->setStyleSheet(QStringLiteral("color: #b00000;"));
        // Hidden until code shows it; while hidden it takes no space in the layout.
        iskraConfigErrorLabel->hide();
        layout->addWidget(iskraConfigErrorLabel);
        // The stretch is added before the button row, so spare height goes between the groups and
        // ✓/✗, keeping the buttons at the bottom of the page.
        layout->addStretch(1);
        ApplyCancelRow(page, layout, "iskraTabApplyButton", "iskraTabCancelButton",
                       &iskraTabApplyButton, &iskraTabCancelButton);
    }

    // ---- console ----
    {
        QWidget* page = consoleTab = Page(window, "consoleTab", QStringLiteral("Консоль"));
        auto* layout = new QVBoxLayout(page);
        requestGroupBox = Group(page, "requestGroupBox", QStringLiteral("Запрос к серверу"));
        {
            auto* inner = GroupLayout<QVBoxLayout>(requestGroupBox);
            urlBox = Edit(requestGroupBox, "urlBox");
            // The request text and the response box below are editable plain-text fields. Nothing
            // here makes the response box read-only.
            requestBox = Make<QPlainTextEdit>(requestGroupBox, "requestBox");
            sendRequestFromConsoleButton =
                Button(requestGroupBox, "sendRequestFromConsoleButton", QStringLiteral("Выполнить"));
            inner->addWidget(urlBox);
            inner->addWidget(requestBox);
            inner->addWidget(sendRequestFromConsoleButton, 0, Qt::AlignRight);
        }
        layout->addWidget(requestGroupBox);
        responseGroupBox = Group(page, "responseGroupBox", QStringLiteral("Ответ сервера"));
        {
            auto* inner = GroupLayout<QVBoxLayout>(responseGroupBox);
            responseBox = Make<QPlainTextEdit>(responseGroupBox, "responseBox");
            inner->addWidget(responseBox);
        }
        layout->addWidget(responseGroupBox);
        ApplyCancelRow(page, layout, "consoleTabApplyButton", "consoleTabCancelButton",
                       &consoleTabApplyButton, &consoleTabCancelButton);
    }

    // Seven tabs were added, so this shows the processing page, tab 0, each time Build finishes.
    window->setCurrentIndex(0);
}
