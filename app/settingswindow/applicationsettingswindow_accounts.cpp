// The roles and users tabs of the settings window.

#include "applicationsettingswindow.h"

#include <algorithm>

#include <QKeyEvent>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>

#include "itavcore.h"
#include "operatordialogs.h"
#include "passwordwrite.h"
#include "settingsrules.h"
#include "shellservices.h"

namespace {

ITavCore* CoreOf()
{
    ShellServices* main = Shell();
    return main ? main->Core() : nullptr;
}

const int kSystemId = 1;

// A check box filling its table cell: a click anywhere in the cell toggles
// it (a plain one takes only its small square, and a click beside it would
// only select the row).
class CellCheckBox : public QCheckBox
{
public:
    explicit CellCheckBox(QWidget* parent) : QCheckBox(parent)
    {
        // The keyboard stays on the table: its cells are walked by the
        // arrows and Space ticks the box of the cell (RightsTableKeys).
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Space in the rights table ticks (or clears) the box of its current cell.
class RightsTableKeys : public QObject
{
public:
    explicit RightsTableKeys(QTableWidget* table) : QObject(table), table(table) { table->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != table || event->type() != QEvent::KeyPress
            || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space)
            return false;
        auto* box = qobject_cast<QCheckBox*>(table->cellWidget(table->currentRow(), table->currentColumn()));
        if (box && box->isEnabled())
            box->toggle();
        return true;
    }

private:
    QTableWidget* table;
};

} // namespace

// -------------------------------------------------------------------- roles

void ApplicationSettingsWindow::InitRolesTab()
{
    SettingsForm& f = *form;
    connect(f.rolesTabApplyButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnRolesTabApplyButtonClicked);
    connect(f.rolesTabCancelButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnRolesTabCancelButtonClicked);
    // "Сбросить" empties what was typed: asked first when it was not applied.
    connect(f.clearPermissionsButton, &QPushButton::clicked, this, [this]() {
        if (EditsMayGo(usersRolesTab, kClearQuestion))
            OnClearSelectedRoleButtonClicked();
    });
    connect(f.deleteRoleButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnDeleteRoleButtonClicked);

    permissionNames.clear();
    for (const SettingsRules::PermissionObject& object : SettingsRules::PermissionObjects())
        permissionNames.insert(object.name, object.displayName);

    QTreeWidget* tree = f.availableRolesView;
    // The row made current without being chosen is edited once it is chosen
    // (a click on it changes the selection, not the current row).
    connect(tree, &QTreeWidget::itemSelectionChanged, this, [this, tree]() {
        QTreeWidgetItem* current = tree->currentItem();
        auto* role = dynamic_cast<RoleTreeWidgetItem*>(current);
        if (role && current->isSelected() && role->RoleId() != editedRole.ID)
            on_availableRolesView_currentItemChanged(current, nullptr);
    });
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setHeaderLabels(QStringLiteral("Имя роли;Описание").split(QLatin1Char(';')));
    tree->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setColumnCount(2);
    tree->setColumnWidth(0, 200);
    tree->setColumnWidth(1, 450);

    QTableWidget* table = f.rolePermissionsView;
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels(QStringLiteral("Объект;Доступ;Изменение").split(QLatin1Char(';')));
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnWidth(0, 200);
    table->setColumnWidth(1, 100);
    table->setColumnWidth(2, 100);
    // One cell at a time, the keyboard's shown chosen.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    new RightsTableKeys(table);

    ReloadRolePermissions();
}

void ApplicationSettingsWindow::AddPermissionRow(int row, const QString& objectName, int flags)
{
    QTableWidget* table = form->rolePermissionsView;
    auto* caption = new QTableWidgetItem(permissionNames.value(objectName));
    if (const SettingsRules::PermissionObject* object = SettingsRules::FindPermissionObject(objectName))
        caption->setToolTip(object->hint);
    table->setItem(row, 0, caption);
    auto* read = new CellCheckBox(table);
    read->setChecked((flags & 2) != 0);
    table->setCellWidget(row, 1, read);
    readBoxes.insert(objectName, read);

    auto* write = new CellCheckBox(table);
    table->setCellWidget(row, 2, write);
    const SettingsRules::PermissionObject* object = SettingsRules::FindPermissionObject(objectName);
    const bool writable = object && object->write;
    if (!writable) {
        write->setEnabled(false);
        return;
    }
    writeBoxes.insert(objectName, write);
    connect(write, &QCheckBox::toggled, this, &ApplicationSettingsWindow::OnRoleWritePermissionChanged);
    write->setChecked((flags & 1) != 0);
}

void ApplicationSettingsWindow::ReloadRolePermissions()
{
    SettingsForm& f = *form;
    f.availableRolesView->clear();
    f.rolePermissionsView->clearContents();
    f.roleNameBox->clear();
    f.roleDescriptionBox->clear();

    if (ITavCore* core = CoreOf()) {
        for (const Role& role : core->GetRoles())
            f.availableRolesView->addTopLevelItem(new RoleTreeWidgetItem(role.ID, role.Name, role.Description));
    }
    editedRole = Role(-1, QString(), QString(), false);

    const QList<SettingsRules::PermissionObject>& objects = SettingsRules::PermissionObjects();
    f.rolePermissionsView->setRowCount(objects.size());
    readBoxes.clear();
    writeBoxes.clear();
    for (int row = 0; row < objects.size(); ++row)
        AddPermissionRow(row, objects.at(row).name, 0);
    tableOfStoredRole = false;
    TakeSaved(usersRolesTab);
}

void ApplicationSettingsWindow::on_availableRolesView_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    // A row made current without being chosen (the list taking the keyboard
    // on its way by Tab makes its first row current) leaves the form as it
    // is: only a role the operator picks is edited.
    if (!current || !current->isSelected())
        return;
    SettingsForm& f = *form;
    f.roleNameBox->setText(current->text(0));
    f.roleDescriptionBox->setText(current->text(1));
    f.roleDescriptionBox->setCursorPosition(0);
    auto* item = static_cast<RoleTreeWidgetItem*>(current);
    editedRole = Role(item->RoleId(), current->text(0), current->text(1), false);

    // Every known object gets its row, also one the role has no stored row
    // for yet (saving adds it).
    QMap<QString, int> flags;
    if (ITavCore* core = CoreOf()) {
        for (const Permission& permission : core->GetPermissions(editedRole.ID)) {
            if (!flags.contains(permission.ObjectName))
                flags.insert(permission.ObjectName, permission.PermissionFlags);
        }
    }
    f.rolePermissionsView->clearContents();
    readBoxes.clear();
    writeBoxes.clear();
    const QList<SettingsRules::PermissionObject>& objects = SettingsRules::PermissionObjects();
    f.rolePermissionsView->setRowCount(objects.size());
    for (int row = 0; row < objects.size(); ++row)
        AddPermissionRow(row, objects.at(row).name, flags.value(objects.at(row).name, 0));
    tableOfStoredRole = true;
    TakeSaved(usersRolesTab);
}

void ApplicationSettingsWindow::OnRoleWritePermissionChanged(bool checked)
{
    auto* box = qobject_cast<QCheckBox*>(sender());
    if (!box || !checked)
        return;
    for (auto it = writeBoxes.cbegin(); it != writeBoxes.cend(); ++it) {
        if (it.value() == box) {
            if (QCheckBox* read = readBoxes.value(it.key()))
                read->setChecked(true);
            return;
        }
    }
}

QList<Permission> ApplicationSettingsWindow::PermissionsFromTable(int roleId) const
{
    QList<Permission> permissions;
    QTableWidget* table = form->rolePermissionsView;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* item = table->item(row, 0);
        const QString objectName = SettingsRules::ObjectNameForDisplayName(item ? item->text() : QString());
        auto* read = qobject_cast<QCheckBox*>(table->cellWidget(row, 1));
        auto* write = qobject_cast<QCheckBox*>(table->cellWidget(row, 2));
        permissions.append(Permission(0, roleId, objectName,
                                      SettingsRules::PermissionFlags(read && read->isChecked(),
                                                                     write && write->isEnabled() && write->isChecked())));
    }
    return permissions;
}

void ApplicationSettingsWindow::OnRolesTabApplyButtonClicked()
{
    ITavCore* core = CoreOf();
    if (!core)
        return;
    SettingsForm& f = *form;
    if (editedRole.ID == kSystemId) {
        Notify(1, QStringLiteral("Данная роль является системной и не может быть отредактирована"));
        return;
    }
    const QString name = f.roleNameBox->text();
    const QString description = f.roleDescriptionBox->text();
    if (name.isEmpty()) {
        Notify(1, QStringLiteral("Не указано имя роли"));
        return;
    }
    if (description.isEmpty()) {
        Notify(1, QStringLiteral("Не указано описание роли"));
        return;
    }

    if (editedRole.ID == -1) {
        const int id = core->AddRole(Role(0, name, description, false));
        if (id == -2) {
            Notify(2, QStringLiteral("Роль с указанным именем существует"));
            return;
        }
        if (id < 0) {
            Notify(2, QStringLiteral("Ошибка при добавлении роли"));
            return;
        }
        if (core->AddPermissions(PermissionsFromTable(id)))
            Notify(0, QStringLiteral("Роль \"%1\" успешно добавлена").arg(name));
        else
            Notify(2, QStringLiteral("Ошибка при добавлении роли"));
    } else {
        const int result = core->UpdateRole(Role(editedRole.ID, name, description, false));
        if (result == -2) {
            Notify(2, QStringLiteral("Роль с указанным именем существует"));
            return;
        }
        if (result != 0) {
            Notify(2, QStringLiteral("Ошибка при обновлении роли"));
            return;
        }
        // Rows the role has are updated; a row it lacks (a role stored
        // before that object existed) is added, so what is shown is saved.
        QSet<QString> stored;
        for (const Permission& permission : core->GetPermissions(editedRole.ID))
            stored.insert(permission.ObjectName);
        QList<Permission> updates;
        QList<Permission> additions;
        for (const Permission& permission : PermissionsFromTable(editedRole.ID)) {
            if (permission.ObjectName.isEmpty())
                continue;
            (stored.contains(permission.ObjectName) ? updates : additions).append(permission);
        }
        const bool saved = core->UpdatePermissions(updates) && (additions.isEmpty() || core->AddPermissions(additions));
        if (saved)
            Notify(0, QStringLiteral("Роль \"%1\" успешно отредактирована").arg(editedRole.Name));
        else
            Notify(2, QStringLiteral("Ошибка при редактировании роли"));
    }
    ReloadRolePermissions();
    ReloadUsers();
}

void ApplicationSettingsWindow::OnRolesTabCancelButtonClicked()
{
    CloseAskingAboutEdits();
}

void ApplicationSettingsWindow::OnClearSelectedRoleButtonClicked()
{
    SettingsForm& f = *form;
    editedRole = Role(-1, QString(), QString(), false);
    f.availableRolesView->clearSelection();
    f.roleNameBox->clear();
    f.roleDescriptionBox->clear();
    for (QCheckBox* box : readBoxes)
        box->setChecked(false);
    for (int row = 0; row < f.rolePermissionsView->rowCount(); ++row) {
        if (auto* write = qobject_cast<QCheckBox*>(f.rolePermissionsView->cellWidget(row, 2)))
            write->setChecked(false);
    }
    TakeSaved(usersRolesTab);
}

void ApplicationSettingsWindow::OnDeleteRoleButtonClicked()
{
    ShellServices* main = Shell();
    ITavCore* core = CoreOf();
    if (!main || !core)
        return;
    if (form->availableRolesView->selectedItems().isEmpty()) {
        Notify(1, QStringLiteral("Не выбрана роль для удаления"));
        return;
    }
    if (editedRole.ID == kSystemId) {
        Notify(1, QStringLiteral("Данная роль является системной и не может быть удалена"));
        return;
    }
    if (!main->Dialogs()->AskDefaultNo(QStringLiteral("Удаление роли"),
                              QStringLiteral("Удаление выбранной роли приведет к блокировке связанных с ней "
                                             "пользователей, продолжить?")))
        return;
    if (core->DeleteRole(editedRole.ID))
        Notify(0, QStringLiteral("Роль \"%1\" успешно удалена").arg(editedRole.Name));
    else
        Notify(2, QStringLiteral("Ошибка при удалении роли"));
    ReloadRolePermissions();
}

// -------------------------------------------------------------------- users

void ApplicationSettingsWindow::InitUsersTab()
{
    SettingsForm& f = *form;
    connect(f.usersTabApplyButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnUsersTabApplyButtonClicked);
    connect(f.usersTabCancelButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnUsersTabCancelButtonClicked);
    connect(f.clearUserDataButton, &QPushButton::clicked, this, [this]() {
        if (EditsMayGo(usersManagementTab, kClearQuestion))
            OnClearSelectedUserButtonClicked();
    });
    connect(f.deleteUserButton, &QPushButton::clicked, this, &ApplicationSettingsWindow::OnDeleteUserButtonClicked);
    userWrite = new PasswordWrite(this);
    connect(userWrite, &PasswordWrite::Stored, this, &ApplicationSettingsWindow::UserStored);
    // Shown while no role is chosen (a new user's box).
    f.userRoleBox->setPlaceholderText(QStringLiteral("Выберите роль"));

    QTreeWidget* tree = f.availableUsersView;
    // The row made current without being chosen is edited once it is
    // chosen (a click on it changes the selection, not the current row).
    connect(tree, &QTreeWidget::itemSelectionChanged, this, [this, tree]() {
        QTreeWidgetItem* current = tree->currentItem();
        if (current && current->isSelected() && current->text(0) != editedUser.Name)
            on_availableUsersView_currentItemChanged(current, nullptr);
    });
    tree->setColumnCount(6);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setHeaderLabels(QStringLiteral("Логин;Фамилия;Имя;Отчество;Должность;Роль").split(QLatin1Char(';')));
    tree->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int column = 0; column < 6; ++column)
        tree->setColumnWidth(column, 150);

    ReloadUsers();
}

void ApplicationSettingsWindow::ReloadUsers()
{
    SettingsForm& f = *form;
    f.availableUsersView->clear();
    OnClearSelectedUserButtonClicked();
    ITavCore* core = CoreOf();
    if (!core)
        return;
    for (const User& user : core->GetUsersList()) {
        f.availableUsersView->addTopLevelItem(new QTreeWidgetItem(
            QStringList{user.Name, user.LastName, user.FirstName, user.Surname, user.Position, user.RoleName}));
    }
}

void ApplicationSettingsWindow::OnClearSelectedUserButtonClicked()
{
    SettingsForm& f = *form;
    for (QLineEdit* edit : {f.loginBox, f.passwordBox, f.confirmPasswordBox, f.lastNameBox, f.firstNameBox,
                            f.surnameBox, f.positionBox})
        edit->clear();
    f.userRoleBox->clear();
    f.availableUsersView->clearSelection();
    editedUser = User();
    editedUser.ID = -1;
    if (ITavCore* core = CoreOf()) {
        // The system role (the administrators') comes last: the first Down
        // in a new user's box, which chooses the first role, chooses another.
        QList<Role> roles = core->GetRoles();
        std::stable_partition(roles.begin(), roles.end(), [](const Role& role) { return role.ID != kSystemId; });
        for (const Role& role : std::as_const(roles))
            f.userRoleBox->addItem(QIcon(), role.Name, role.ID);
    }
    // A new user has no role until the operator chooses one: a role taken
    // by default would make an owner who never opened the box add a user of
    // a role not meant for him.
    f.userRoleBox->setCurrentIndex(-1);
    ShowUserEditMode();
    TakeSaved(usersManagementTab);
}

void ApplicationSettingsWindow::ShowUserEditMode()
{
    SettingsForm& f = *form;
    const bool adding = editedUser.ID == -1;
    f.userEditModeLabel->setText(
        adding ? QStringLiteral("Новый пользователь: ✓ добавит его")
               : QStringLiteral("Изменяется пользователь «%1»: ✓ сохранит изменения; чтобы добавить нового, "
                                "нажмите «Сбросить»")
                     .arg(editedUser.Name));
    // The system user keeps the system role: its box is not offered.
    f.userRoleBox->setEnabled(editedUser.ID != kSystemId);
}

void ApplicationSettingsWindow::on_availableUsersView_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    ITavCore* core = CoreOf();
    // A row made current without being chosen (the list taking the focus
    // makes its first row current) leaves the form as it is: only a row the
    // operator picks is edited.
    if (!current || !core || !current->isSelected())
        return;
    SettingsForm& f = *form;
    // Read back without its password: saving it never touches the stored one
    // unless a new password is typed.
    editedUser = core->GetUserByName(current->text(0));
    editedUser.Password.clear();
    f.loginBox->setText(editedUser.Name);
    f.firstNameBox->setText(editedUser.FirstName);
    f.surnameBox->setText(editedUser.Surname);
    f.lastNameBox->setText(editedUser.LastName);
    f.positionBox->setText(editedUser.Position);
    const int index = f.userRoleBox->findText(editedUser.RoleName, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        f.userRoleBox->setCurrentIndex(index);
    ShowUserEditMode();
    TakeSaved(usersManagementTab);
}

void ApplicationSettingsWindow::OnUsersTabApplyButtonClicked()
{
    ITavCore* core = CoreOf();
    // While a user's new password is hashed a second press takes nothing.
    if (!core || userWrite->Busy())
        return;
    SettingsForm& f = *form;
    if (f.loginBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Не указан логин пользователя (имя пользователя)"));
        return;
    }
    if (f.passwordBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Не указан пароль"));
        return;
    }
    if (f.confirmPasswordBox->text().isEmpty()) {
        Notify(1, QStringLiteral("Повторите введенный пароль"));
        return;
    }
    if (f.passwordBox->text() != f.confirmPasswordBox->text()) {
        Notify(1, QStringLiteral("Введенные пароли не совпадают"));
        return;
    }
    if (f.userRoleBox->currentIndex() < 0) {
        Notify(1, QStringLiteral("Не выбрана роль пользователя"));
        return;
    }

    // The store keeps only the password's salted hash, made on a worker
    // thread (UserStored follows).
    const bool adding = editedUser.ID == -1;
    const int roleId = f.userRoleBox->currentData(Qt::UserRole).toInt();
    if (editedUser.ID == kSystemId) {
        // Without the system user in the system role nobody could open the
        // settings again: its role is never changed here, and a new login
        // typed over it (most likely meant for a new user) is asked about.
        if (roleId != editedUser.RoleID) {
            Notify(1, QStringLiteral("Пользователь \"%1\" является системным, его роль не может быть изменена. Чтобы "
                                     "добавить нового пользователя, нажмите «Сбросить»")
                          .arg(editedUser.Name));
            return;
        }
        if (f.loginBox->text() != editedUser.Name
            && !(Shell() && Shell()->Dialogs()->AskDefaultNo(
                    QStringLiteral("Изменение системного пользователя"),
                    QStringLiteral("Изменить логин системного пользователя \"%1\" на \"%2\"? Чтобы добавить нового "
                                   "пользователя, ответьте «Нет» и нажмите «Сбросить».")
                        .arg(editedUser.Name, f.loginBox->text()))))
            return;
    }
    const User user(adding ? 0 : editedUser.ID, f.loginBox->text(), f.passwordBox->text(), f.firstNameBox->text(),
                    f.surnameBox->text(), f.lastNameBox->text(), f.positionBox->text(),
                    roleId, QString(), false);
    if (!userWrite->Start(core, user, adding ? PasswordWrite::Kind::Add : PasswordWrite::Kind::Update))
        return;
    storedUserName = user.Name;
    storingAdded = adding;
    ShowUserStoring(true);
}

void ApplicationSettingsWindow::ShowUserStoring(bool storing)
{
    SettingsForm& f = *form;
    f.usersTabApplyButton->setEnabled(!storing);
    if (storing)
        usersManagementTab->setCursor(Qt::BusyCursor);
    else
        usersManagementTab->unsetCursor();
}

bool ApplicationSettingsWindow::IsStoringUser() const
{
    return userWrite->Busy();
}

void ApplicationSettingsWindow::UserStored(int result)
{
    ShowUserStoring(false);
    const QString name = storedUserName;
    if (storingAdded) {
        if (result == 0) {
            Notify(0, QStringLiteral("Пользователь \"%1\" успешно добавлен").arg(name));
            ReloadUsers();
        } else {
            Notify(2, QStringLiteral("Ошибка при добавлении пользователя"));
        }
        return;
    }
    if (result == 0) {
        Notify(0, QStringLiteral("Пользователь \"%1\" успешно отредактирован").arg(name));
        ReloadUsers();
    } else if (result == -1) {
        Notify(2, QStringLiteral("Ошибка при редактировании пользователя"));
    } else if (result == -2) {
        Notify(2, QStringLiteral("Ошибка при редактировании пользователя, пользователь с данным именем существует"));
    }
}

void ApplicationSettingsWindow::OnUsersTabCancelButtonClicked()
{
    CloseAskingAboutEdits();
}

void ApplicationSettingsWindow::OnDeleteUserButtonClicked()
{
    ShellServices* main = Shell();
    ITavCore* core = CoreOf();
    if (!main || !core)
        return;
    if (form->availableUsersView->selectedItems().isEmpty()) {
        Notify(1, QStringLiteral("Не выбран пользователь для удаления"));
        return;
    }
    if (editedUser.ID == kSystemId) {
        Notify(1, QStringLiteral("Данный пользователь является системным и не может быть удален"));
        return;
    }
    if (!main->Dialogs()->AskDefaultNo(QStringLiteral("Удаление пользователя"),
                              QStringLiteral("Вы действительно хотите удалить выбранного пользователя?")))
        return;
    if (core->DeleteUser(editedUser.Name))
        Notify(0, QStringLiteral("Пользователь \"%1\" успешно удален").arg(editedUser.Name));
    else
        Notify(2, QStringLiteral("Ошибка при удалении пользователя"));
    ReloadUsers();
}


void ApplicationSettingsWindow::closeEvent(QCloseEvent* event)
{
    // The window system's close button drops edits only as a Cancel button does.
    if (event->spontaneous() && !closingAsked && !EditsMayGo(nullptr, kUnsavedQuestion)) {
        event->ignore();
        return;
    }
    // Closed before a user's new password was stored: the change is given
    // up, nothing is stored.
    if (userWrite->Busy()) {
        userWrite->Drop();
        ShowUserStoring(false);
    }
    QTabWidget::closeEvent(event);
}
