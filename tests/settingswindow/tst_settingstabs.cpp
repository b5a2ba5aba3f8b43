// The roles, users, printing and fiscal register tabs of the settings window:
// over the real core (roles, rights, users and their passwords), the print
// system with the printer emulator, and the fiscal register driver's settings
// in a real "devices.config.xml".
#include <QTest>
#include <QThreadPool>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextCodec>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

#include "ConfigFile.h"
#include "applicationsettingswindow.h"
#include "devicedrivers.h"
#include "fakeshell.h"
#include "iskrawindriver.h"
#include "operatordialogs.h"
#include "paymentstation.h"
#include "printingconfigmanager.h"
#include "printsystem.h"
#include "serialports.h"
#include "permissions.h"
#include "settingsrules.h"
#include "typing.h"

using guitest::FakeShell;

namespace {

// Builds a map from object name to permission flags for one role, read back from the core. A role
// with no permissions gives an empty map. If two permissions share an object name, the later one
// replaces the earlier, because QMap::insert overwrites. Comparing the whole map catches rows that
// are missing or extra, not just wrong flags.
QMap<QString, int> Flags(ITavCore* core, int roleId)
{
    QMap<QString, int> flags;
    for (const Permission& permission : core->GetPermissions(roleId))
        flags.insert(permission.ObjectName, permission.PermissionFlags);
    return flags;
}

// Scans every role and returns the ID of the first whose name matches exactly. It returns -1 when
// none does, which the deletion checks rely on to prove a role is gone.
int RoleId(ITavCore* core, const QString& name)
{
    for (const Role& role : core->GetRoles()) {
        if (role.Name == name)
            return role.ID;
    }
    return -1;
}

// Matches exact text in column 0. Without Qt::MatchRecursive only top-level items are searched.
// Returns nullptr when nothing matches, so callers can assert that a user or role has left the
// list.
QTreeWidgetItem* Item(QTreeWidget* tree, const QString& text)
{
    const QList<QTreeWidgetItem*> items = tree->findItems(text, Qt::MatchExactly, 0);
    return items.isEmpty() ? nullptr : items.first();
}

// The read and write boxes of the permissions table's row for an object.
QCheckBox* Box(const SettingsForm& f, const QString& objectName, int column)
{
    // Column 0 shows each object's display name, not its internal name, so the internal name is
    // first mapped through the same rules the window builds the table from.
    const QString display = SettingsRules::FindPermissionObject(objectName)->displayName;
    // Walks the rows in order and returns the cell widget of the first row whose label matches.
    // The result is nullptr when no row matches or the cell holds something other than a check
    // box.
    for (int row = 0; row < f.rolePermissionsView->rowCount(); ++row) {
        if (f.rolePermissionsView->item(row, 0) && f.rolePermissionsView->item(row, 0)->text() == display)
            return qobject_cast<QCheckBox*>(f.rolePermissionsView->cellWidget(row, column));
    }
    return nullptr;
}

QString LastNotice(const FakeShell& shell)
{
    // Gives an empty string when no notice has been recorded yet, so a comparison fails with a
    // readable mismatch instead of touching an empty list.
    return shell.dialogs.notices.isEmpty() ? QString() : shell.dialogs.notices.last().text;
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    // Opening with WriteOnly truncates any earlier content. The result is true only when the file
    // opened and every byte was written, so a short write counts as failure.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray DevicesXml(const QString& printMode, const QString& iskraPort = QStringLiteral("COM1"),
                      const QString& iskraBaud = QStringLiteral("9600"))
{
    // Writes a printer section (emulator driver, port "none", passwords 30 and 31, non-fiscal mode
    // not allowed) and a fiscal-register section whose port and rate are the only filled fields.
    // The multi-argument arg() fills %1, %2 and %3 in one pass, so a value that itself contains
    // "%2" is not substituted again. For example, DevicesXml("NonFiscal") yields
    // <printMode>NonFiscal</printMode> with register port COM1 at 9600.
    return QStringLiteral(
               "<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n    <printer>\n"
               "        <driver>PrinterEmulator</driver>\n        <port>none</port>\n        <baudrate>9600</baudrate>\n"
               "        <parity>None</parity>\n        <databits>8</databits>\n        <stopbit>One</stopbit>\n"
               "        <portsrange></portsrange>\n        <operPass>30</operPass>\n        <adminPass>31</adminPass>\n"
               "        <nonFiscalModeAllowed>0</nonFiscalModeAllowed>\n        <printMode>%1</printMode>\n"
               "    </printer>\n    <iskra>\n        <port>%2</port>\n        <baudrate>%3</baudrate>\n"
               "        <oper></oper>\n        <operPass></operPass>\n        <roomId></roomId>\n"
               "        <placeId></placeId>\n        <accountId></accountId>\n        <sectionId></sectionId>\n"
               "    </iskra>\n</devices>\n")
        .arg(printMode, iskraPort, iskraBaud)
        .toUtf8();
}

// A shell whose operator may change the printing settings, with the fiscal
// register in use through `driver`.
void UseIskra(FakeShell* shell, const QString& dataPath, IskraWinDriver* driver)
{
    // The shell keeps only the path and the pointer. The caller owns `driver` and must keep it
    // alive as long as any window built over this shell exists.
    shell->dataPath = dataPath;
    shell->SetPermissions({{"Settings", 3}, {"Printing", 3}});
    // System printing off and the register on is the combination in which the fiscal register tab
    // is enabled, as the "fiscal register" row of the enable matrix shows.
    shell->settings.UseSystemPrinting = false;
    shell->settings.UseIskraDevice = true;
    shell->iskraDriver = driver;
}

QStringList Items(const QComboBox* box)
{
    // Collects the box's texts in display order, so a comparison checks both the entries and their
    // order.
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Applies the users tab and waits until the user, whose new password is
// hashed on a worker thread, is stored.
void ApplyUser(ApplicationSettingsWindow& window)
{
    // The click returns before hashing ends. QTRY polls while running the event loop, so the
    // queued completion is delivered within the 60-second limit before the test reads the notice
    // or the core.
    window.Form().usersTabApplyButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.IsStoringUser(), 60000);
}

QStringList Calls(IPrinterDriver* printer)
{
    // The emulator records each driver call as a string in its dynamic "calls" property. The
    // dynamic_cast needs the driver object to be a QObject, which is why `printer` must be the
    // loaded emulator.
    return dynamic_cast<QObject*>(printer)->property("calls").toStringList();
}

} // namespace

// Tests that call StartStation run over a full payment station with a real core. The others build
// their own FakeShell and print system in a temporary directory. QtTest calls cleanup after every
// test function, so no station survives from one test into the next.
class TestSettingsTabs : public QObject
{
    Q_OBJECT

private:
    // Owned by the test class and null between tests. StartStation replaces it and cleanup deletes
    // it.
    roadtest::PaymentStation* station = nullptr;
    // Points into the station's core and is not owned. It is reset together with `station`, so it
    // never outlives the object it points into.
    ITavCore* core = nullptr;

    void StartStation()
    {
        // Deleting first lets a test that calls StartStation twice begin from a fresh station
        // instead of leaking the earlier one.
        delete station;
        station = new roadtest::PaymentStation;
        QString error;
        // The error text filled by the station is passed on, so a failed start reports why it
        // failed.
        QVERIFY2(station->StartWithoutPeer(1, &error), qPrintable(error));
        core = station->core.get();
        // Flags 3 on both objects (read 2 plus write 1, as roleFlagTable shows) let the operator
        // use every write box and apply button the tests drive.
        station->shell.SetPermissions({{"Settings", 3}, {"Printing", 3}});
    }

private slots:
    void cleanup()
    {
        delete station;
        station = nullptr;
        core = nullptr;
    }

    void roleFlagTable()
    {
        StartStation();
        FakeShell& shell = station->shell;
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // The table has one row per permission object. With six objects, "Баланс агента" comes
        // first and "Статистика" last.
        QCOMPARE(f.rolePermissionsView->rowCount(), 6);
        QCOMPARE(f.rolePermissionsView->item(0, 0)->text(), QStringLiteral("Баланс агента"));
        QCOMPARE(f.rolePermissionsView->item(5, 0)->text(), QStringLiteral("Статистика"));

        // A new role: the write boxes of the objects whose write flag an act
        // needs (closing the encashment period, changing printing and the
        // settings); "Платежи" has none: its read right takes and abandons
        // payments.
        const QStringList objects{"Balance", "Encashment", "Payments", "Printing", "Settings", "Statistics"};
        // Every read box is enabled. Only the three objects that some act needs written
        // (encashment, printing, settings) get an enabled write box.
        for (const QString& object : objects) {
            QVERIFY(Box(f, object, 1)->isEnabled());
            QCOMPARE(Box(f, object, 2)->isEnabled(), object == "Encashment" || object == "Printing" || object == "Settings");
        }
        // Write implies read.
        Box(f, "Settings", 2)->setChecked(true);
        QVERIFY(Box(f, "Settings", 1)->isChecked());
        // Ticking every read box here means the stored role ends up with the read flag on all six
        // objects.
        for (const QString& object : objects)
            Box(f, object, 1)->setChecked(true);
        Box(f, "Printing", 2)->setChecked(true);

        // The checks before anything is stored.
        f.rolesTabApplyButton->click();
        // Checks run in a fixed order: the missing name is reported first, and only after a name
        // is typed is the missing description reported.
        QCOMPARE(LastNotice(shell), QStringLiteral("Не указано имя роли"));
        f.roleNameBox->setText(QStringLiteral("Кассир"));
        f.rolesTabApplyButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Не указано описание роли"));
        // A single space passes the description check, so the check rejects only empty text, not
        // blank text.
        f.roleDescriptionBox->setText(QStringLiteral(" "));
        f.rolesTabApplyButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Роль \"Кассир\" успешно добавлена"));
        // Level 0 marks a success notice. The refusals later in this test carry level 2.
        QCOMPARE(shell.dialogs.notices.last().level, 0);
        const int id = RoleId(core, QStringLiteral("Кассир"));
        // The new role's ID is above 1 because ID 1 belongs to the system "Администратор" role.
        QVERIFY(id > 1);
        // Each flag value traced: read alone is 2; read plus write is 3 (Printing and Settings);
        // no row is missing.
        QCOMPARE(Flags(core, id), (QMap<QString, int>{{"Balance", 2}, {"Encashment", 2}, {"Payments", 2},
                                                      {"Printing", 3}, {"Settings", 3}, {"Statistics", 2}}));
        // Back to a new role with fresh lists.
        QCOMPARE(f.roleNameBox->text(), QString());
        // After adding, the form returns to a new, empty role and the roles list is reloaded to
        // include the one just stored.
        QVERIFY(Item(f.availableRolesView, QStringLiteral("Кассир")));

        // The stored role: the encashment write box is there; a write box
        // left without its read box is saved as write alone.
        f.availableRolesView->setCurrentItem(Item(f.availableRolesView, QStringLiteral("Кассир")));
        QCOMPARE(f.roleNameBox->text(), QStringLiteral("Кассир"));
        for (const QString& object : objects)
            QCOMPARE(Box(f, object, 2)->isEnabled(), object == "Encashment" || object == "Printing" || object == "Settings");
        QVERIFY(Box(f, "Printing", 2)->isChecked());
        // Unticking read and then ticking write ticks read again, because write implies read.
        Box(f, "Encashment", 1)->setChecked(false);
        Box(f, "Encashment", 2)->setChecked(true);
        QVERIFY(Box(f, "Encashment", 1)->isChecked());
        // The reverse does not hold: unticking read leaves write ticked, and the row is stored as
        // 1, write alone.
        Box(f, "Printing", 1)->setChecked(false);
        QVERIFY(Box(f, "Printing", 2)->isChecked());
        // With both boxes unticked, the Statistics row is still stored, with flags 0, rather than
        // dropped.
        Box(f, "Statistics", 1)->setChecked(false);
        // Renaming a chosen role edits that role: the ID checked below stays the same rather than
        // a second role being added.
        f.roleNameBox->setText(QStringLiteral("Старший кассир"));
        f.rolesTabApplyButton->click();
        // The message names the role as it was chosen.
        QCOMPARE(LastNotice(shell), QStringLiteral("Роль \"Кассир\" успешно отредактирована"));
        QCOMPARE(RoleId(core, QStringLiteral("Старший кассир")), id);
        // Each flag value traced: Encashment is read plus write, 3; Printing is write alone, 1;
        // Statistics is 0.
        QCOMPARE(Flags(core, id), (QMap<QString, int>{{"Balance", 2}, {"Encashment", 3}, {"Payments", 2},
                                                      {"Printing", 1}, {"Settings", 3}, {"Statistics", 0}}));

        // A name another role has.
        f.availableRolesView->setCurrentItem(Item(f.availableRolesView, QStringLiteral("Старший кассир")));
        // Taking the name of another role is refused with level 2, and the chosen role keeps its
        // own name and ID.
        f.roleNameBox->setText(QStringLiteral("Администратор"));
        f.rolesTabApplyButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Роль с указанным именем существует"));
        QCOMPARE(shell.dialogs.notices.last().level, 2);
        QCOMPARE(RoleId(core, QStringLiteral("Старший кассир")), id);
    }

    // Every right a check of the program asks for is one this tab can give:
    // an act that needs an object's write flag finds that object's write box
    // offered, and no write box is offered that gates nothing.
    void everyRightAskedCanBeGiven()
    {
        // Collects every object that at least one act needs written. It is then compared with the
        // objects the table offers a write box for.
        QSet<QString> written;
        // Checks each act against the rules the tab is built from, so an act added later without a
        // matching row fails here.
        for (Permissions::Act act : Permissions::AllActs()) {
            const Permissions::Need need = Permissions::NeedOf(act);
            const SettingsRules::PermissionObject* object = SettingsRules::FindPermissionObject(need.object);
            // Every object an act checks must appear in the permissions table, or no role could
            // ever be given that right.
            QVERIFY2(object, qPrintable(need.object));
            if (need.flags & Permissions::kWrite) {
                QVERIFY2(object->write, qPrintable(need.object));
                written.insert(need.object);
            }
            // A role saved with the read box alone may do what asks only read.
            if (!(need.flags & Permissions::kWrite))
                QVERIFY(Permissions::Allows(2, act));
            // Flags 0, a row with both boxes unticked, must refuse every act.
            QVERIFY(!Permissions::Allows(0, act));
        }
        // Offering a write box exactly for the objects in `written` rules out both a missing box
        // and a box that gates nothing.
        for (const SettingsRules::PermissionObject& object : SettingsRules::PermissionObjects())
            QCOMPARE(object.write, written.contains(object.name));
        // Abandoning a payment is the work of a role that takes payments.
        QCOMPARE(Permissions::NeedOf(Permissions::Act::AbandonPayment).object, Permissions::kPayments);
        QVERIFY(Permissions::Allows(2, Permissions::Act::AbandonPayment));
    }

    // The roles and users tabs by keyboard: Tab goes through each form as it
    // reads and leaves the rights table (its cells walked by the arrows, a
    // box ticked by Space); "Сбросить" comes after ✓ and ✗, and asks before
    // it empties what was typed.
    void rolesAndUsersByKeyboard()
    {
        StartStation();
        FakeShell& shell = station->shell;
        ApplicationSettingsWindow window(&shell);
        // The Qt::Tool flag shows the window on its own, as the main window does. It must be
        // active, or key clicks would not move the focus.
        window.setWindowFlags(Qt::Tool);
        window.setCurrentWidget(window.usersRolesTab);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const SettingsForm& f = window.Form();
        // Sends Tab, or Shift+Backtab, to whatever holds the focus and returns the new focus
        // widget, so each comparison checks one step of the tab chain.
        const auto tab = [](bool forward = true) {
            QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                            forward ? Qt::NoModifier : Qt::ShiftModifier);
            return QApplication::focusWidget();
        };

        f.roleNameBox->setFocus();
        // Typing text makes the role form count as filled, which is what later makes "Сбросить"
        // ask before emptying it.
        guitest::Type(f.roleNameBox, QStringLiteral("Кассир"));
        QCOMPARE(tab(), f.roleDescriptionBox);
        guitest::Type(f.roleDescriptionBox, QStringLiteral("Касса"));
        QCOMPARE(tab(), static_cast<QWidget*>(f.rolePermissionsView));
        // "Платежи", column "Доступ": the third row.
        QTableWidget* table = f.rolePermissionsView;
        // Row 0 is "Баланс агента" and column 1 is the read column. Two Downs land on row 2,
        // "Платежи".
        table->setCurrentCell(0, 1);
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Down);
        // Space toggles the box in the current cell while the keyboard stays on the table.
        QTest::keyClick(table, Qt::Key_Space);
        QVERIFY(Box(f, "Payments", 1)->isChecked());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        // The "Изменение" box of "Платежи" gives nothing: Space leaves it.
        QTest::keyClick(table, Qt::Key_Right);
        QTest::keyClick(table, Qt::Key_Space);
        QVERIFY(!Box(f, "Payments", 2)->isChecked());
        // Tab leaves the table: ✓, ✗, then "Сбросить"; Shift+Tab comes back.
        QCOMPARE(tab(), f.rolesTabApplyButton);
        QCOMPARE(tab(), f.rolesTabCancelButton);
        QCOMPARE(tab(), f.clearPermissionsButton);
        QCOMPARE(tab(false), f.rolesTabCancelButton);
        QCOMPARE(tab(false), f.rolesTabApplyButton);
        QCOMPARE(tab(false), static_cast<QWidget*>(table));
        QCOMPARE(tab(false), f.roleDescriptionBox);

        // "Сбросить" with the form typed: asked, "Нет" keeps it.
        shell.dialogs.answer = false;
        f.clearPermissionsButton->setFocus();
        QTest::keyClick(f.clearPermissionsButton, Qt::Key_Space);
        QCOMPARE(shell.dialogs.questions.size(), 1);
        // True here means the question opened with "Нет" as its default button, so a single Enter
        // keeps what was typed.
        QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});
        QCOMPARE(f.roleNameBox->text(), QStringLiteral("Кассир"));

        // ✓ by keyboard stores the role with the read right of "Платежи".
        f.rolesTabApplyButton->setFocus();
        // Space on the focused button applies, just as a click does.
        QTest::keyClick(f.rolesTabApplyButton, Qt::Key_Space);
        QCOMPARE(LastNotice(shell), QStringLiteral("Роль \"Кассир\" успешно добавлена"));
        const int roleId = RoleId(core, QStringLiteral("Кассир"));
        // Only the read box of "Платежи" was ticked, so the stored flags are 2.
        QCOMPARE(Flags(core, roleId).value("Payments"), 2);

        // The users tab: field after field, the role, ✓, ✗, "Сбросить".
        window.setCurrentWidget(window.usersManagementTab);
        // The users tab's chain starts at the list and runs through the delete button into the
        // fields in reading order.
        f.availableUsersView->setFocus();
        QCOMPARE(tab(), f.deleteUserButton);
        QCOMPARE(tab(), f.loginBox);
        guitest::Type(f.loginBox, QStringLiteral("kassa"));
        QCOMPARE(tab(), f.passwordBox);
        guitest::Type(f.passwordBox, QStringLiteral("пароль 1"));
        QCOMPARE(tab(), f.confirmPasswordBox);
        guitest::Type(f.confirmPasswordBox, QStringLiteral("пароль 1"));
        QCOMPARE(tab(), f.lastNameBox);
        QCOMPARE(tab(), f.firstNameBox);
        QCOMPARE(tab(), f.surnameBox);
        QCOMPARE(tab(), f.positionBox);
        QCOMPARE(tab(), static_cast<QWidget*>(f.userRoleBox));
        // The role chosen by typing its name in the box.
        guitest::Type(f.userRoleBox, QStringLiteral("Кассир"));
        QCOMPARE(f.userRoleBox->currentText(), QStringLiteral("Кассир"));
        QCOMPARE(tab(), f.usersTabApplyButton);
        QCOMPARE(tab(), f.usersTabCancelButton);
        QCOMPARE(tab(), f.clearUserDataButton);
        // "Сбросить" asks before it empties the typed form.
        shell.dialogs.questions.clear();
        QTest::keyClick(f.clearUserDataButton, Qt::Key_Space);
        QCOMPARE(shell.dialogs.questions.size(), 1);
        QCOMPARE(f.loginBox->text(), QStringLiteral("kassa"));
        QCOMPARE(tab(false), f.usersTabCancelButton);
        QCOMPARE(tab(false), f.usersTabApplyButton);
        QTest::keyClick(f.usersTabApplyButton, Qt::Key_Space);
        // The same wait as ApplyUser: the user is stored only after the worker thread has hashed
        // the password.
        QTRY_VERIFY_WITH_TIMEOUT(!window.IsStoringUser(), 60000);
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"kassa\" успешно добавлен"));
        // The new user is linked to the role added by keyboard earlier in this test.
        QCOMPARE(core->GetUserByName(QStringLiteral("kassa")).RoleID, roleId);
        // Nothing typed now: "Сбросить" asks nothing.
        shell.dialogs.questions.clear();
        // Adding empties the form, so with nothing typed "Сбросить" clears without asking.
        f.clearUserDataButton->click();
        QVERIFY(shell.dialogs.questions.isEmpty());

        // Escape with nothing typed closes the window.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!window.isVisible());
    }

    // A role stored before the "Статистика" row existed still opens with all six rows, and
    // applying it stores the missing row.
    void roleMissingARowGetsIt()
    {
        StartStation();
        // The five permissions added below leave out Statistics, standing for a role stored before
        // that row existed.
        const int id = core->AddRole(Role(0, QStringLiteral("Старая"), QStringLiteral("без строки статистики"), false));
        QVERIFY(id > 1);
        QVERIFY(core->AddPermissions({Permission(0, id, "Balance", 2), Permission(0, id, "Encashment", 3),
                                      Permission(0, id, "Payments", 2), Permission(0, id, "Printing", 0),
                                      Permission(0, id, "Settings", 2)}));
        ApplicationSettingsWindow window(&station->shell);
        const SettingsForm& f = window.Form();
        f.availableRolesView->setCurrentItem(Item(f.availableRolesView, QStringLiteral("Старая")));
        // The table shows all six rows even though only five are stored. The missing row shows
        // unticked.
        QCOMPARE(f.rolePermissionsView->rowCount(), 6);
        QVERIFY(Box(f, "Encashment", 2)->isChecked());
        QVERIFY(!Box(f, "Statistics", 1)->isChecked());
        Box(f, "Statistics", 1)->setChecked(true);
        f.rolesTabApplyButton->click();
        QCOMPARE(LastNotice(station->shell), QStringLiteral("Роль \"Старая\" успешно отредактирована"));
        // Applying writes the sixth row, so the role then has one permission per object.
        QCOMPARE(core->GetPermissions(id).size(), 6);
        QCOMPARE(Flags(core, id), (QMap<QString, int>{{"Balance", 2}, {"Encashment", 3}, {"Payments", 2},
                                                      {"Printing", 0}, {"Settings", 2}, {"Statistics", 2}}));

        // Cleared after choosing it, then applied: a new role with the rows shown.
        f.availableRolesView->setCurrentItem(Item(f.availableRolesView, QStringLiteral("Старая")));
        // Clearing after choosing a role drops the edit mode, so the apply below adds a new role
        // instead of changing "Старая".
        f.clearPermissionsButton->click();
        QCOMPARE(f.roleNameBox->text(), QString());
        QVERIFY(!Box(f, "Encashment", 2)->isChecked());
        Box(f, "Encashment", 2)->setChecked(true);
        f.roleNameBox->setText(QStringLiteral("Инкассатор"));
        f.roleDescriptionBox->setText(QStringLiteral("сдает кассу"));
        f.rolesTabApplyButton->click();
        QCOMPARE(LastNotice(station->shell), QStringLiteral("Роль \"Инкассатор\" успешно добавлена"));
        // Ticking only the write box gives 3, because write implies read.
        QCOMPARE(Flags(core, RoleId(core, QStringLiteral("Инкассатор"))).value("Encashment"), 3);
    }

    void systemRoleAndUserAreRefused()
    {
        StartStation();
        FakeShell& shell = station->shell;
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();

        // With no role chosen, delete only says so.
        f.deleteRoleButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Не выбрана роль для удаления"));
        QTreeWidgetItem* admin = Item(f.availableRolesView, QStringLiteral("Администратор"));
        QVERIFY(admin);
        // The administrators' role has ID 1, the one the window treats as the system role.
        QCOMPARE(static_cast<RoleTreeWidgetItem*>(admin)->RoleId(), 1);
        f.availableRolesView->setCurrentItem(admin);
        // Any edit of the system role is refused, even a description-only one, and refusals ask no
        // question.
        f.roleDescriptionBox->setText(QStringLiteral("changed"));
        f.rolesTabApplyButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Данная роль является системной и не может быть отредактирована"));
        f.deleteRoleButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Данная роль является системной и не может быть удалена"));
        QVERIFY(shell.dialogs.questions.isEmpty());
        QCOMPARE(RoleId(core, QStringLiteral("Администратор")), 1);

        f.deleteUserButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Не выбран пользователь для удаления"));
        // User ID 1 is the system user and cannot be deleted.
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("Администратор")));
        f.deleteUserButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Данный пользователь является системным и не может быть удален"));
        QVERIFY(shell.dialogs.questions.isEmpty());
        QCOMPARE(core->GetUserByName(QStringLiteral("Администратор")).ID, 1);

        // A deletable role: "Нет" keeps it, "Да" removes it.
        const int id = core->AddRole(Role(0, QStringLiteral("Временная"), QStringLiteral("x"), false));
        window.ReloadRolePermissions();
        f.availableRolesView->setCurrentItem(Item(f.availableRolesView, QStringLiteral("Временная")));
        // The fake's answer has not been set to true yet, and the role survives the question, so
        // that answer worked as "Нет".
        f.deleteRoleButton->click();
        QCOMPARE(shell.dialogs.questions.size(), 1);
        QCOMPARE(RoleId(core, QStringLiteral("Временная")), id);
        shell.dialogs.answer = true;
        f.deleteRoleButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Роль \"Временная\" успешно удалена"));
        QCOMPARE(RoleId(core, QStringLiteral("Временная")), -1);
    }

    void systemUserKeepsTheSystemRole()
    {
        // Every road of the users form that could turn the system user into
        // another role: none does; the form says what apply will do.
        StartStation();
        FakeShell& shell = station->shell;
        const int cashier = core->AddRole(Role(0, QStringLiteral("Кассир"), QStringLiteral("касса"), false));
        QVERIFY(cashier > 1);
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // Selects the system user in the list, putting the form into edit mode for it.
        const auto chooseAdmin = [&]() {
            f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("Администратор")));
        };
        // Fills the login, both password fields and the role. findText returns -1 for an unknown
        // role, and setting index -1 leaves no role chosen.
        const auto type = [&](const QString& login, const QString& role) {
            f.loginBox->setText(login);
            f.passwordBox->setText(QStringLiteral("секрет"));
            f.confirmPasswordBox->setText(QStringLiteral("секрет"));
            f.userRoleBox->setCurrentIndex(f.userRoleBox->findText(role));
        };
        // The system user keeps ID 1 and role 1, and is still the only user, so no other user was
        // added in its place.
        const auto adminIntact = [&]() {
            const User admin = core->GetUserByName(QStringLiteral("Администратор"));
            return admin.ID == 1 && admin.RoleID == 1 && core->GetUserNames().size() == 1;
        };
        QCOMPARE(f.userEditModeLabel->text(), QStringLiteral("Новый пользователь: ✓ добавит его"));
        QVERIFY(f.userRoleBox->isEnabled());

        chooseAdmin();
        QCOMPARE(f.userEditModeLabel->text(),
                 QStringLiteral("Изменяется пользователь «Администратор»: ✓ сохранит изменения; чтобы "
                                "добавить нового, нажмите «Сбросить»"));
        // While the system user is chosen, its role box is disabled.
        QVERIFY(!f.userRoleBox->isEnabled());
        const QString refused = QStringLiteral("Пользователь \"Администратор\" является системным, его роль не может "
                                               "быть изменена. Чтобы добавить нового пользователя, нажмите «Сбросить»");

        // A new operator typed over the chosen administrator (the fault's road).
        type(QStringLiteral("kassir"), QStringLiteral("Кассир"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), refused);
        QVERIFY(adminIntact());
        QVERIFY(shell.dialogs.questions.isEmpty());

        // Only the role changed.
        chooseAdmin();
        // Keeping the system user's login but choosing another role is refused too.
        type(QStringLiteral("Администратор"), QStringLiteral("Кассир"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), refused);
        QVERIFY(adminIntact());

        // A new login in the system role: asked, "Нет" changes nothing.
        chooseAdmin();
        type(QStringLiteral("kassir"), QStringLiteral("Администратор"));
        shell.dialogs.answer = false;
        ApplyUser(window);
        QCOMPARE(shell.dialogs.questions.size(), 1);
        // The question names both the old login and the new one, so the operator sees which user
        // is being renamed.
        QVERIFY2(shell.dialogs.questions.first().contains(QStringLiteral("\"Администратор\" на \"kassir\"")),
                 qPrintable(shell.dialogs.questions.first()));
        QVERIFY(adminIntact());
        // After "Нет", the system user's stored password is unchanged.
        QVERIFY(core->PasswordValid(QStringLiteral("Администратор"), QString()));

        // Its own password, in its own role: changed.
        chooseAdmin();
        // The system user's own login and role with a new password is the one edit that goes
        // through.
        type(QStringLiteral("Администратор"), QStringLiteral("Администратор"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"Администратор\" успешно отредактирован"));
        QVERIFY(adminIntact());
        QVERIFY(core->PasswordValid(QStringLiteral("Администратор"), QStringLiteral("секрет")));

        // "Сбросить" after choosing it: the same typing adds a cashier.
        chooseAdmin();
        // "Сбросить" leaves edit mode and re-enables the role box, so the same typing now adds a
        // new user.
        f.clearUserDataButton->click();
        QCOMPARE(f.userEditModeLabel->text(), QStringLiteral("Новый пользователь: ✓ добавит его"));
        QVERIFY(f.userRoleBox->isEnabled());
        type(QStringLiteral("kassir"), QStringLiteral("Кассир"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"kassir\" успешно добавлен"));
        QCOMPARE(core->GetUserByName(QStringLiteral("kassir")).RoleID, cashier);
        QCOMPARE(core->GetUserByName(QStringLiteral("Администратор")).RoleID, 1);
        QCOMPARE(core->GetUserByName(QStringLiteral("Администратор")).ID, 1);
    }

    // After a role is added the users form still says it adds a new user:
    // a row the list makes current on its own (taking the focus, reloading)
    // is not taken for one the operator chose.
    void usersFormEditsOnlyAChosenUser()
    {
        StartStation();
        FakeShell& shell = station->shell;
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        const QString adding = QStringLiteral("Новый пользователь: ✓ добавит его");
        // A window of its own, as the main window opens it.
        window.setWindowFlags(Qt::Tool);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setCurrentWidget(window.usersRolesTab);
        f.roleNameBox->setText(QStringLiteral("Кассир"));
        f.roleDescriptionBox->setText(QStringLiteral("касса"));
        f.rolesTabApplyButton->click();
        // Adding a role reloads the users tab's role box as well.
        QVERIFY(f.userRoleBox->findText(QStringLiteral("Кассир")) >= 0);
        window.setCurrentWidget(window.usersManagementTab);
        // Focusing the list by Tab can make it set a current row by itself. processEvents lets
        // that happen before the label is checked.
        f.availableUsersView->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QCOMPARE(f.userEditModeLabel->text(), adding);
        // NoUpdate moves the current item without selecting it, and that is not taken as the
        // operator's choice.
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("Администратор")), 0,
                                             QItemSelectionModel::NoUpdate);
        QCOMPARE(f.userEditModeLabel->text(), adding);
        QVERIFY(f.loginBox->text().isEmpty());
        // Chosen: edited, and said so.
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("Администратор")), 0,
                                             QItemSelectionModel::ClearAndSelect);
        QVERIFY(f.userEditModeLabel->text().startsWith(QStringLiteral("Изменяется пользователь «Администратор»")));
        QCOMPARE(f.loginBox->text(), QStringLiteral("Администратор"));
    }

    // A new user starts with no role: one that nobody chose is never the
    // administrators' (the first of the list), and "Применить" refuses a user
    // without one.
    void newUserHasNoRoleUntilChosen()
    {
        StartStation();
        FakeShell& shell = station->shell;
        const int cashier = core->AddRole(Role(0, QStringLiteral("Кассир"), QStringLiteral("касса"), false));
        QVERIFY(cashier > 1);
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // Two roles: the system one and the one added above.
        QCOMPARE(f.userRoleBox->count(), 2);
        // Index -1 means no role is chosen, and the placeholder text shows instead.
        QCOMPARE(f.userRoleBox->currentIndex(), -1);
        QCOMPARE(f.userRoleBox->placeholderText(), QStringLiteral("Выберите роль"));
        f.loginBox->setText(QStringLiteral("kassir"));
        f.passwordBox->setText(QStringLiteral("ключ"));
        f.confirmPasswordBox->setText(QStringLiteral("ключ"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Не выбрана роль пользователя"));
        // GetUserByName returns a user with an empty name when the login is unknown, which these
        // checks use to prove nothing was stored.
        QVERIFY(core->GetUserByName(QStringLiteral("kassir")).Name.isEmpty());

        f.userRoleBox->setCurrentIndex(f.userRoleBox->findText(QStringLiteral("Кассир")));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"kassir\" успешно добавлен"));
        QCOMPARE(core->GetUserByName(QStringLiteral("kassir")).RoleID, cashier);
        // The form is new again, without a role.
        QCOMPARE(f.userRoleBox->currentIndex(), -1);
        // A user chosen shows its role; "Сбросить" takes it away again.
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("Администратор")));
        // Choosing a user puts that user's role into the box.
        QCOMPARE(f.userRoleBox->currentText(), QStringLiteral("Администратор"));
        f.clearUserDataButton->click();
        QCOMPARE(f.userRoleBox->currentIndex(), -1);
        // The first Down in the box of a new user chooses a role that is not
        // the administrators'; they come last.
        QTest::keyClick(f.userRoleBox, Qt::Key_Down);
        QCOMPARE(f.userRoleBox->currentText(), QStringLiteral("Кассир"));
        // The administrators' role is ordered last, so a single Down from no choice never reaches
        // it.
        QCOMPARE(f.userRoleBox->itemText(f.userRoleBox->count() - 1), QStringLiteral("Администратор"));
        // The button the form's heading names is there: its ✓.
        f.clearUserDataButton->click();
        QVERIFY(f.userEditModeLabel->text().contains(QStringLiteral("✓")));
        // The apply button has no text, only an icon, matching the ✓ the heading names.
        QCOMPARE(f.usersTabApplyButton->text(), QString());
        QVERIFY(!f.usersTabApplyButton->icon().isNull());
    }

    // Escape drops edits not applied only when the operator says so (one
    // Enter stays); a window whose values are as filled or applied closes at
    // once. A choice that fills the form is not an edit.
    void escapeWithUnsavedEditsAsks()
    {
        StartStation();
        FakeShell& shell = station->shell;
        // A server group to apply the processing tab with.
        shell.serverGroupNames = {QStringLiteral("0")};
        shell.serverGroupHosts = {QStringLiteral("127.0.0.1")};
        shell.settings.Hosts = 0;
        QVERIFY(core->AddRole(Role(0, QStringLiteral("Кассир"), QStringLiteral("касса"), false)) > 1);
        // The fake records a question as its title, ": " and the text, so the expected string is
        // built the same way.
        const QString question = ApplicationSettingsWindow::kUnsavedTitle + QStringLiteral(": ")
                                 + ApplicationSettingsWindow::kUnsavedQuestion;
        const auto escape = [](ApplicationSettingsWindow& window) {
            // Escape goes to the focused widget, or to the window itself when nothing in it has
            // focus.
            QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
            QTest::keyClick(target, Qt::Key_Escape);
        };
        {
            ApplicationSettingsWindow window(&shell);
            window.setWindowFlags(Qt::Tool);
            window.show();
            QVERIFY(!window.HasUnsavedEdits());
            // Choosing fills the forms: nothing typed.
            const SettingsForm& f = window.Form();
            // Choosing a user and a role fills both forms from stored values. That does not count
            // as an edit, so Escape asks nothing.
            f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("Администратор")));
            f.availableRolesView->setCurrentItem(Item(f.availableRolesView, QStringLiteral("Кассир")));
            QVERIFY(!window.HasUnsavedEdits());
            escape(window);
            QVERIFY(!window.isVisible());
            QVERIFY(shell.dialogs.questions.isEmpty());
        }
        // Each row changes one kind of input (line edit, check box, combo box, spin box,
        // permission box, password), so every kind of field is shown to mark the window as edited.
        const struct
        {
            const char* what;
            std::function<void(const SettingsForm&)> edit;
        } edits[] = {
            {"a line", [](const SettingsForm& f) { f.proxyAddressBox->setText(QStringLiteral("proxy.local")); }},
            {"a check box", [](const SettingsForm& f) { f.confirmPaymentBox->toggle(); }},
            {"a list", [](const SettingsForm& f) { f.checkFieldsBox->setCurrentIndex(2); }},
            {"a number", [](const SettingsForm& f) { f.paymentsQuantityBox->setValue(7); }},
            {"a role's access", [](const SettingsForm& f) { Box(f, QStringLiteral("Payments"), 1)->toggle(); }},
            {"a user's password", [](const SettingsForm& f) { f.passwordBox->setText(QStringLiteral("x")); }},
        };
        // Each row gets a fresh window and cleared records, so the exact comparisons below see one
        // question only.
        for (const auto& row : edits) {
            shell.dialogs.questions.clear();
            shell.dialogs.questionDefaultNo.clear();
            ApplicationSettingsWindow window(&shell);
            window.setWindowFlags(Qt::Tool);
            window.show();
            row.edit(window.Form());
            QVERIFY2(window.HasUnsavedEdits(), row.what);
            // "Нет" keeps the window open with the edit still in place. A second Escape with "Да"
            // closes it.
            shell.dialogs.answer = false;
            escape(window);
            QVERIFY2(window.isVisible(), row.what);
            QCOMPARE(shell.dialogs.questions, QStringList{question});
            QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});
            shell.dialogs.answer = true;
            escape(window);
            QVERIFY2(!window.isVisible(), row.what);
        }
        // Applied: Escape closes without a question.
        {
            shell.dialogs.questions.clear();
            ApplicationSettingsWindow window(&shell);
            window.setWindowFlags(Qt::Tool);
            window.show();
            const SettingsForm& f = window.Form();
            f.paymentsQuantityBox->setValue(7);
            QVERIFY(window.HasUnsavedEdits());
            // A successful apply makes the current values the saved ones, and the unsaved flag
            // drops.
            f.settingsApplyButton->click();
            QCOMPARE(LastNotice(shell), ApplicationSettingsWindow::kConfigSaved);
            QVERIFY(!window.HasUnsavedEdits());
            // An apply refused keeps the edits unsaved.
            shell.saveConfigResult = false;
            f.paymentsQuantityBox->setValue(8);
            f.settingsApplyButton->click();
            QCOMPARE(LastNotice(shell), ApplicationSettingsWindow::kConfigNotSaved);
            QVERIFY(window.HasUnsavedEdits());
            shell.saveConfigResult = true;
            f.settingsApplyButton->click();
            QVERIFY(!window.HasUnsavedEdits());
            escape(window);
            QVERIFY(!window.isVisible());
            QVERIFY(shell.dialogs.questions.isEmpty());
        }
    }

    // After "Применить" and its message the keyboard is back in the settings
    // window, where it was, not in the main window under it.
    void messageGivesTheKeyboardBack()
    {
        StartStation();
        FakeShell& shell = station->shell;
        // A real OperatorDialogs opens an actual modal QMessageBox, which is what can move the
        // keyboard away from the window.
        OperatorDialogs real;
        shell.dialogsService = &real;
        QMainWindow main;
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // The settings window is a child of `main`, so when the message box closes the keyboard
        // could go back to either window.
        ApplicationSettingsWindow window(&main);
        window.setWindowFlags(Qt::Tool);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const SettingsForm& f = window.Form();
        f.proxyAddressBox->setFocus();
        // Focus is delivered through events, so the check polls until it arrives.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.proxyAddressBox));
        bool shown = false;
        // The box runs its own event loop while the click has not yet returned. The timer fires
        // inside that loop, finds the box, and closes it.
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&]() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = true;
                // The box has the keyboard while it is open.
                main.activateWindow();
                box->done(QDialog::Accepted);
            }
        });
        probe.start(10);
        f.settingsApplyButton->click();
        probe.stop();
        // The fake is put back before `real` goes out of scope, because the shell belongs to the
        // station, which lives until cleanup.
        shell.dialogsService = &shell.dialogs;
        QVERIFY(shown);
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&window));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.proxyAddressBox));
    }

    // A click anywhere in a "Доступ" or "Изменение" cell toggles its box,
    // also in a row not selected (a plain box took only its small square).
    void accessBoxTogglesOnAClickInItsCell()
    {
        StartStation();
        ApplicationSettingsWindow window(&station->shell);
        window.setWindowFlags(Qt::Tool);
        window.show();
        window.setCurrentWidget(window.usersRolesTab);
        // processEvents lets the table lay out and size its cell widgets before their geometry is
        // used for clicks.
        QCoreApplication::processEvents();
        const SettingsForm& f = window.Form();
        QCheckBox* read = Box(f, QStringLiteral("Statistics"), 1);
        QVERIFY(read && !read->isChecked());
        QVERIFY(f.rolePermissionsView->selectionModel()->selectedRows().isEmpty());
        // Right of the square, in the middle of the cell.
        QTest::mouseClick(read, Qt::LeftButton, Qt::NoModifier, QPoint(read->width() - 4, read->height() / 2));
        QVERIFY(read->isChecked());
        QCheckBox* write = Box(f, QStringLiteral("Settings"), 2);
        QTest::mouseClick(write, Qt::LeftButton, Qt::NoModifier, QPoint(write->width() - 4, write->height() / 2));
        QVERIFY(write->isChecked());
        // Ticking a write box by a click ticks its read box too.
        QVERIFY(Box(f, QStringLiteral("Settings"), 1)->isChecked());
    }

    void passwordSetHereSignsIn()
    {
        StartStation();
        FakeShell& shell = station->shell;
        const int role = core->AddRole(Role(0, QStringLiteral("Кассир"), QStringLiteral("касса"), false));
        QVERIFY(role > 1);
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        QCOMPARE(f.userRoleBox->count(), 2);
        // Both password fields echo as password dots.
        QCOMPARE(f.passwordBox->echoMode(), QLineEdit::Password);
        QCOMPARE(f.confirmPasswordBox->echoMode(), QLineEdit::Password);

        struct Step
        {
            QString login, password, confirm, notice;
        };
        // Each step leaves exactly one check failing, in the order the window checks them: login,
        // password, confirmation, match.
        const QList<Step> steps{
            {"", "a", "a", "Не указан логин пользователя (имя пользователя)"},
            {"ivanova", "", "a", "Не указан пароль"},
            {"ivanova", "a", "", "Повторите введенный пароль"},
            {"ivanova", "a", "b", "Введенные пароли не совпадают"},
        };
        for (const Step& step : steps) {
            f.loginBox->setText(step.login);
            f.passwordBox->setText(step.password);
            f.confirmPasswordBox->setText(step.confirm);
            ApplyUser(window);
            QCOMPARE(LastNotice(shell), step.notice);
            // Every one of these refusals carries level 1.
            QCOMPARE(shell.dialogs.notices.last().level, 1);
        }
        QVERIFY(core->GetUserByName(QStringLiteral("ivanova")).Name.isEmpty());

        f.loginBox->setText(QStringLiteral("ivanova"));
        f.passwordBox->setText(QStringLiteral("пароль 1"));
        f.confirmPasswordBox->setText(QStringLiteral("пароль 1"));
        f.lastNameBox->setText(QStringLiteral("Иванова"));
        f.userRoleBox->setCurrentIndex(f.userRoleBox->findText(QStringLiteral("Кассир")));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"ivanova\" успешно добавлен"));
        QVERIFY(core->PasswordValid(QStringLiteral("ivanova"), QStringLiteral("пароль 1")));
        QVERIFY(!core->PasswordValid(QStringLiteral("ivanova"), QStringLiteral("пароль 2")));
        const User stored = core->GetUserByName(QStringLiteral("ivanova"));
        QCOMPARE(stored.RoleID, role);
        QCOMPARE(stored.LastName, QStringLiteral("Иванова"));
        // After adding, the form is emptied and the new login appears in the list.
        QCOMPARE(f.loginBox->text(), QString());
        QVERIFY(Item(f.availableUsersView, QStringLiteral("ivanova")));

        // Chosen again: no password shown, none saved without one typed.
        f.passwordBox->setText(QStringLiteral("typed before"));
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("ivanova")));
        QCOMPARE(f.loginBox->text(), QStringLiteral("ivanova"));
        QCOMPARE(f.passwordBox->text(), QStringLiteral("typed before"));
        QCOMPARE(f.userRoleBox->currentText(), QStringLiteral("Кассир"));
        // An edit with an empty password field is refused, so the stored password is never
        // replaced by nothing.
        f.passwordBox->clear();
        f.positionBox->setText(QStringLiteral("старший кассир"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Не указан пароль"));
        QVERIFY(core->PasswordValid(QStringLiteral("ivanova"), QStringLiteral("пароль 1")));

        // Typing and confirming a new password replaces the old one, so the old one stops
        // matching.
        f.passwordBox->setText(QStringLiteral("новый"));
        f.confirmPasswordBox->setText(QStringLiteral("новый"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"ivanova\" успешно отредактирован"));
        QVERIFY(core->PasswordValid(QStringLiteral("ivanova"), QStringLiteral("новый")));
        QVERIFY(!core->PasswordValid(QStringLiteral("ivanova"), QStringLiteral("пароль 1")));
        QCOMPARE(core->GetUserByName(QStringLiteral("ivanova")).Position, QStringLiteral("старший кассир"));

        // A login another user has.
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("ivanova")));
        // Renaming to a login another user has is refused, and the stored password is untouched.
        f.loginBox->setText(QStringLiteral("Администратор"));
        f.passwordBox->setText(QStringLiteral("x"));
        f.confirmPasswordBox->setText(QStringLiteral("x"));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell),
                 QStringLiteral("Ошибка при редактировании пользователя, пользователь с данным именем существует"));
        QVERIFY(core->PasswordValid(QStringLiteral("ivanova"), QStringLiteral("новый")));

        // Deleted; the login stays taken.
        f.availableUsersView->setCurrentItem(Item(f.availableUsersView, QStringLiteral("ivanova")));
        // The fake answers "Да" to the delete question.
        shell.dialogs.answer = true;
        f.deleteUserButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Пользователь \"ivanova\" успешно удален"));
        QVERIFY(!Item(f.availableUsersView, QStringLiteral("ivanova")));
        // Adding the deleted login again fails with a generic error, so a deleted login cannot be
        // reused through this form.
        f.loginBox->setText(QStringLiteral("ivanova"));
        f.passwordBox->setText(QStringLiteral("x"));
        f.confirmPasswordBox->setText(QStringLiteral("x"));
        f.userRoleBox->setCurrentIndex(f.userRoleBox->findText(QStringLiteral("Кассир")));
        ApplyUser(window);
        QCOMPARE(LastNotice(shell), QStringLiteral("Ошибка при добавлении пользователя"));
    }

    // A user's new password is hashed on a worker thread: the tab shows it
    // is busy and takes no second apply; the window closed meanwhile stores
    // nothing.
    void userStoredOffTheWindowsThread_data()
    {
        // Each row runs the same apply, either waiting for it to finish or closing the window
        // while the worker thread hashes.
        QTest::addColumn<bool>("closed");
        QTest::newRow("waited for") << false;
        QTest::newRow("closed") << true;
    }

    void userStoredOffTheWindowsThread()
    {
        QFETCH(bool, closed);
        StartStation();
        FakeShell& shell = station->shell;
        ApplicationSettingsWindow window(&shell);
        // The window is shown, so closing it below is a real close.
        window.setWindowFlags(Qt::Tool);  // as the main window shows it
        window.show();
        const SettingsForm& f = window.Form();
        f.loginBox->setText(QStringLiteral("petrova"));
        f.passwordBox->setText(QStringLiteral("пароль"));
        f.confirmPasswordBox->setText(QStringLiteral("пароль"));
        // Index 0 is the only role in the box, the system one, since no other role is added here.
        f.userRoleBox->setCurrentIndex(0);
        f.usersTabApplyButton->click();
        // Right after the click the store is running, the apply button is disabled and the tab
        // shows a busy cursor.
        QVERIFY(window.IsStoringUser());
        QVERIFY(!f.usersTabApplyButton->isEnabled());
        QCOMPARE(window.usersManagementTab->cursor().shape(), Qt::BusyCursor);
        // A second apply while storing is ignored: the notices below hold one entry at most.
        window.OnUsersTabApplyButtonClicked();
        if (closed)
            window.close();
        // waitForDone blocks until the hashing job has ended. The posted result is then delivered,
        // so the check sees the final state.
        QThreadPool::globalInstance()->waitForDone();
        QTRY_VERIFY_WITH_TIMEOUT(!window.IsStoringUser(), 60000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        const QStringList added{QStringLiteral("Пользователь \"petrova\" успешно добавлен")};
        QStringList notices;
        for (const auto& notice : shell.dialogs.notices)
            notices << notice.text;
        // Waited for, exactly one success notice. Closed, none at all, with no user and no
        // password stored.
        QCOMPARE(notices.join(QLatin1Char('|')), closed ? QString() : added.join(QLatin1Char('|')));
        QCOMPARE(core->PasswordValid(QStringLiteral("petrova"), QStringLiteral("пароль")), !closed);
        QCOMPARE(core->GetUserByName(QStringLiteral("petrova")).Name.isEmpty(), closed);
        // The apply button is enabled again in both cases.
        QVERIFY(f.usersTabApplyButton->isEnabled());
    }

    void printingEnableMatrix_data()
    {
        // The first three columns are the starting settings; the last three are the expected
        // enabled states of the register box, the system printing box and the register page.
        QTest::addColumn<bool>("systemPrinting");
        QTest::addColumn<bool>("iskra");
        QTest::addColumn<bool>("devices");
        QTest::addColumn<bool>("iskraBox");
        QTest::addColumn<bool>("systemBox");
        QTest::addColumn<bool>("iskraPage");
        QTest::newRow("system printing") << true << false << false << false << true << false;
        QTest::newRow("system printing wins over the register") << true << true << false << false << true << false;
        QTest::newRow("fiscal register") << false << true << false << true << false << true;
        QTest::newRow("printer driver") << false << false << true << true << true << false;
    }
    void printingEnableMatrix()
    {
        QFETCH(bool, systemPrinting);
        QFETCH(bool, iskra);
        QFETCH(bool, devices);
        QFETCH(bool, iskraBox);
        QFETCH(bool, systemBox);
        QFETCH(bool, iskraPage);
        // No print system is set on this shell, so no printer is loaded.
        FakeShell shell;
        shell.SetPermissions({{"Settings", 3}, {"Printing", 3}});
        shell.settings.UseSystemPrinting = systemPrinting;
        shell.settings.UseIskraDevice = iskra;
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // The printer driver's controls. They are enabled only when printing goes through a
        // printer driver, meaning neither system printing nor the register is in use.
        const QList<QWidget*> nine{f.deviceNameBox, f.searchDeviceButton, f.deviceInfoBox,
                                   f.queryDeviceButton, f.testFiscalPrinterButton, f.xReportButton,
                                   f.zReportButton, f.fiscalModeCheckBox, f.nonFiscalModeAllowedCheckBox};
        // No printer is loaded: what works on one stays disabled whatever
        // the boxes say ("Поиск" loads it).
        const QList<QWidget*> onPrinter{f.queryDeviceButton, f.testFiscalPrinterButton, f.xReportButton,
                                        f.zReportButton};
        // A control is expected enabled only when the row enables the printer controls and the
        // control does not need a loaded printer. The four in `onPrinter` stay disabled here.
        const auto expected = [&](QWidget* control, bool enabled) { return enabled && !onPrinter.contains(control); };
        for (QWidget* control : nine)
            QCOMPARE(control->isEnabled(), expected(control, devices));
        QCOMPARE(f.useIskraDeviceBox->isEnabled(), iskraBox);
        QCOMPARE(f.useSystemPrintingCheckBox->isEnabled(), systemBox);
        QCOMPARE(window.iskraSettingsTab->isEnabled(), iskraPage);
        QCOMPARE(f.deviceNameBox->text(), QStringLiteral("Устройство не найдено"));

        // Unticking system printing enables the printer controls, the register box and the
        // register page.
        if (systemPrinting) {
            f.useSystemPrintingCheckBox->setChecked(false);
            for (QWidget* control : nine)
                QCOMPARE(control->isEnabled(), expected(control, true));
            QVERIFY(f.useIskraDeviceBox->isEnabled());
            QVERIFY(window.iskraSettingsTab->isEnabled());
        } else {
            // Toggling the register box flips which path is active. For example, with "printer
            // driver" (register false) the box becomes ticked, so all nine controls are disabled,
            // system printing is disabled and the register page is enabled.
            f.useIskraDeviceBox->setChecked(!iskra);
            for (QWidget* control : nine)
                QCOMPARE(control->isEnabled(), expected(control, iskra));
            QCOMPARE(f.useSystemPrintingCheckBox->isEnabled(), iskra);
            QCOMPARE(window.iskraSettingsTab->isEnabled(), !iskra);
        }
    }

    void zReportQuestionCountsOwedSales()
    {
        // The Z report closes the shift: its question, "Нет" by default, says
        // how many payments still owe their fiscal sale.
        StartStation();
        FakeShell& shell = station->shell;
        QTemporaryDir dir;
        const QString drivers = dir.filePath(QStringLiteral("drivers"));
        QVERIFY(QDir().mkpath(drivers));
        // The print system looks for the emulator plugin in the drivers folder under the file name
        // the test gives it.
        QVERIFY(QFile::copy(QStringLiteral(EMULATOR_PLUGIN), drivers + QStringLiteral("/driver.printer.PrinterEmulator.so")));
        const QString devices = dir.filePath(QStringLiteral("devices.config.xml"));
        QVERIFY(WriteFile(devices, DevicesXml(QStringLiteral("Fiscal"))));
        shell.dataPath = dir.path();
        shell.settings.UseSystemPrinting = false;
        PrintSystem system(drivers, devices, nullptr);
        shell.printSystem = &system;
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // The search loads the printer. State 2 is the value the print system reports after the
        // emulator is found.
        f.searchDeviceButton->click();
        QCOMPARE(system.GetState(), 2);
        QVERIFY(station->AddProvider(501, QStringLiteral("МегаСвязь")));
        const QDateTime now = QDateTime::currentDateTime();
        // One payment each whose fiscal sale is owed, started or made. The question counts the
        // first two and not the third, giving 2.
        for (const SaleState sale : {SaleState::Owed, SaleState::Started, SaleState::Made}) {
            Payment payment(-1, 0, 501, QString(), 10000, 9800, QStringLiteral("1"), 100, 100, now, now, false);
            payment.FiscalSale = sale;
            QVERIFY(core->AddPayment(payment) > 0);
        }
        shell.dialogs.Clear();
        shell.dialogs.questions.clear();
        shell.dialogs.questionDefaultNo.clear();
        // With "Нет", nothing prints and no notice follows the question.
        shell.dialogs.answer = false;
        f.zReportButton->click();
        QCOMPARE(shell.dialogs.questions.size(), 1);
        QVERIFY2(shell.dialogs.questions.first().contains(
                     QStringLiteral("Фискальных продаж не проведено или не завершено: 2 (список «Продажи»")),
                 qPrintable(shell.dialogs.questions.first()));
        QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});
        QVERIFY(shell.dialogs.notices.isEmpty());
        // `system` is local and the station's shell outlives it, so the pointer is cleared before
        // `system` is destroyed.
        shell.printSystem = nullptr;
    }

    void printingOperations()
    {
        QTemporaryDir dir;
        const QString drivers = dir.filePath(QStringLiteral("drivers"));
        QVERIFY(QDir().mkpath(drivers));
        QVERIFY(QFile::copy(QStringLiteral(EMULATOR_PLUGIN), drivers + QStringLiteral("/driver.printer.PrinterEmulator.so")));
        const QString devices = dir.filePath(QStringLiteral("devices.config.xml"));
        QVERIFY(WriteFile(devices, DevicesXml(QStringLiteral("Fiscal"))));

        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", 3}, {"Printing", 3}});
        shell.settings.UseSystemPrinting = false;
        // The print system is built but not started, so no printer is loaded until the search.
        PrintSystem system(drivers, devices, nullptr);

        // Not ready: what works on the printer is not offered, and refused
        // should it be reached all the same.
        {
            shell.printSystem = &system;
            ApplicationSettingsWindow window(&shell);
            const SettingsForm& f = window.Form();
            QCOMPARE(f.deviceNameBox->text(), QStringLiteral("Устройство не найдено"));
            const QList<QPushButton*> onPrinter{f.queryDeviceButton, f.testFiscalPrinterButton, f.xReportButton,
                                                f.zReportButton};
            for (QPushButton* button : onPrinter) {
                QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
                shell.dialogs.Clear();
                // Emitting clicked through the meta-object reaches the handler even while the
                // button is disabled, proving the handler refuses on its own.
                QVERIFY(QMetaObject::invokeMethod(button, "clicked", Q_ARG(bool, false)));
                QCOMPARE(shell.dialogs.notices.size(), 1);
                QCOMPARE(shell.dialogs.notices.first().level, 2);
                QCOMPARE(shell.dialogs.notices.first().text,
                         QStringLiteral("Система печати не настроена или остановлена из-за ошибки"));
            }
            // The search finds the emulator, and its buttons are offered.
            f.searchDeviceButton->click();
            QCOMPARE(system.GetState(), 2);
            for (QPushButton* button : onPrinter)
                QVERIFY2(button->isEnabled(), qPrintable(button->text()));
            QCOMPARE(f.deviceNameBox->text(), QStringLiteral("PrinterEmulator"));
            QVERIFY(!f.deviceInfoBox->toPlainText().isEmpty());
            QVERIFY(f.fiscalModeCheckBox->isChecked());
        }

        // A second window over the same print system finds the printer already loaded by the first
        // window's search.
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        IPrinterDriver* printer = system.GetPrinter();
        QVERIFY(printer);
        QCOMPARE(f.deviceNameBox->text(), QStringLiteral("PrinterEmulator"));
        shell.dialogs.Clear();
        f.queryDeviceButton->click();
        // The query puts the driver's device information into the box, with no notice.
        QCOMPARE(f.deviceInfoBox->toPlainText(), printer->GetDeviceInfo());
        QVERIFY(shell.dialogs.notices.isEmpty());

        struct Operation
        {
            QPushButton* button;
            QString call;
            QString failure;
            QString document;  // as the "not known whether it printed" warning names it
        };
        const QList<Operation> operations{
            {f.testFiscalPrinterButton, "PrintText", "Ошибка при выполнении тестовой печати", "тестовый текст"},
            {f.xReportButton, "PrintXReport", "Ошибка при запросе X-Отчета", "X-отчет"},
            {f.zReportButton, "PrintZReport", "Ошибка при запросе Z-Отчета", "Z-отчет"},
        };
        // The emulator's dynamic properties steer its next calls: failPrinting makes them fail,
        // and failOutcome chooses how.
        QObject* emulator = dynamic_cast<QObject*>(printer);

        // The Z report closes the fiscal shift: asked first, "Нет" prints nothing.
        shell.dialogs.Clear();
        shell.dialogs.questions.clear();
        shell.dialogs.answer = false;
        // The call count before the Z report. It must stay the same after "Нет".
        const int beforeQuestion = Calls(printer).size();
        f.zReportButton->click();
        QCOMPARE(shell.dialogs.questions,
                 QStringList{QStringLiteral("Z-Отчет: Z-отчет закроет фискальную смену на принтере, после него продажи "
                                            "пойдут в новую смену. Снять Z-отчет?")});
        QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});  // one Enter says "Нет"
        QVERIFY(shell.dialogs.notices.isEmpty());
        QCOMPARE(Calls(printer).size(), beforeQuestion);
        // The X report and the test page ask nothing.
        f.xReportButton->click();
        f.testFiscalPrinterButton->click();
        QCOMPARE(shell.dialogs.questions.size(), 1);
        // The X report and the test page each add one call with no question.
        QCOMPARE(Calls(printer).size(), beforeQuestion + 2);
        shell.dialogs.answer = true;  // the operator says "Да" to every Z report below

        // For each operation, in turn: success, plain failure (level 2), unknown outcome (level 1,
        // naming the document twice through %1), and lost connection (the failure text plus a
        // connection hint, level 2).
        for (const Operation& operation : operations) {
            shell.dialogs.Clear();
            const int before = Calls(printer).size();
            operation.button->click();
            QCOMPARE(LastNotice(shell), QStringLiteral("Операция успешно выполнена"));
            QCOMPARE(Calls(printer).size(), before + 1);
            QVERIFY2(Calls(printer).last().startsWith(operation.call), qPrintable(Calls(printer).last()));
            emulator->setProperty("failPrinting", true);
            operation.button->click();
            QCOMPARE(LastNotice(shell), operation.failure);
            QCOMPARE(shell.dialogs.notices.last().level, 2);
            // The printer did not answer in time: a warning of what to check,
            // not an error that invites printing it again.
            emulator->setProperty("failOutcome", QStringLiteral("unknown"));
            operation.button->click();
            QCOMPARE(LastNotice(shell), QStringLiteral("Неизвестно, напечатан ли %1: принтер не ответил вовремя. "
                                                       "Проверьте, вышел ли %1 из принтера, прежде чем печатать "
                                                       "его снова")
                                            .arg(operation.document));
            QCOMPARE(shell.dialogs.notices.last().level, 1);
            // Its port is gone: the refusal and the connection to check.
            emulator->setProperty("failOutcome", QStringLiteral("disconnected"));
            operation.button->click();
            QCOMPARE(LastNotice(shell), operation.failure
                                            + QStringLiteral(". Нет связи с принтером: проверьте подключение "
                                                             "принтера (кабель и питание)"));
            QCOMPARE(shell.dialogs.notices.last().level, 2);
            // The properties are reset so the next operation starts from a working printer.
            emulator->setProperty("failOutcome", QString());
            emulator->setProperty("failPrinting", false);
        }
        // The test page sends this fixed text to the driver.
        QVERIFY(Calls(printer).contains(
            QStringLiteral("PrintText Если Вы видите этот текст, значит система печати настроена и корректно работает")));

        // Reports follow the stored print mode, not the unapplied box.
        system.GetConfiguration()->SetPrintMode(2);
        f.fiscalModeCheckBox->setChecked(true);
        for (QPushButton* button : {f.xReportButton, f.zReportButton}) {
            const int before = Calls(printer).size();
            button->click();
            QCOMPARE(LastNotice(shell), QStringLiteral("Данная функция недоступна в нефискальном режиме"));
            QCOMPARE(shell.dialogs.notices.last().level, 1);
            QCOMPARE(Calls(printer).size(), before);
        }
        // The test page prints in either mode.
        f.testFiscalPrinterButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Операция успешно выполнена"));
    }

    void printingApplyWritesBothFiles()
    {
        QTemporaryDir dir;
        // Writes the default config.xml, so the apply below has a real file to rewrite.
        QVERIFY(ConfigFile::CreateDefaults(dir.path()));
        const QString devices = dir.filePath(QStringLiteral("devices.config.xml"));
        QVERIFY(WriteFile(devices, DevicesXml(QStringLiteral("Fiscal"))));
        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", 3}, {"Printing", 3}});
        shell.serverGroupHosts = {"127.0.0.1"};
        shell.settings.Hosts = 0;
        shell.settings.HostList = {"127.0.0.1"};
        shell.settings.UseSystemPrinting = true;
        shell.settings.UseIskraDevice = false;
        // Saving goes to a real ConfigFile in the temporary directory, so what apply stored can be
        // read back.
        shell.saveConfig = [&]() { return ConfigFile(dir.path(), shell.serverGroupHosts).SaveConfig(shell.settings); };
        PrintSystem system(dir.filePath(QStringLiteral("drivers")), devices, nullptr);
        // Init loads the devices file, so the fiscal box starts ticked from the file's "Fiscal"
        // mode.
        system.Init();
        shell.printSystem = &system;

        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        QVERIFY(f.fiscalModeCheckBox->isChecked());
        f.useSystemPrintingCheckBox->setChecked(false);
        f.useIskraDeviceBox->setChecked(true);
        f.fiscalModeCheckBox->setChecked(false);
        f.nonFiscalModeAllowedCheckBox->setChecked(true);
        // The printer's fiscal mode turned off is asked about ("Нет" the
        // default, which saves nothing).
        shell.dialogs.answer = false;
        f.printingTabApplyButton->click();
        QCOMPARE(shell.dialogs.questions.size(), 1);
        QVERIFY2(shell.dialogs.questions.first().startsWith(QStringLiteral("Нефискальные чеки: Принтер будет печатать чеки "
                                                                           "в нефискальном режиме")),
                 qPrintable(shell.dialogs.questions.first()));
        QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});
        // After "Нет", neither file is written.
        QCOMPARE(shell.saveConfigCalls, 0);
        QVERIFY(shell.dialogs.notices.isEmpty());
        shell.dialogs.answer = true;
        f.printingTabApplyButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral(
            "Конфигурация успешно сохранена, для вступления всех изменений в силу необходимо перезапустить приложение"));
        QCOMPARE(shell.saveConfigCalls, 1);

        AppSettings read;
        QVERIFY(ConfigFile(dir.path(), shell.serverGroupHosts).Read(&read));
        QVERIFY(!read.UseSystemPrinting);
        QVERIFY(read.UseIskraDevice);
        PrintingConfigManager stored(devices);
        QVERIFY(stored.Load());
        // Unticking the fiscal box stores mode 2, and the non-fiscal permission is stored as
        // allowed.
        QCOMPARE(stored.GetPrintMode(), 2);
        QVERIFY(stored.IsNonFiscalModeAllowed());
        // Written whole and private, nothing left beside them.
        for (const QString& file : {devices, dir.filePath(QStringLiteral("config.xml"))})
            QCOMPARE(QFile::permissions(file) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        // Only the two files remain in the directory, so no temporary file was left behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

        // Without the devices file, "config.xml" is still written and the
        // operator is told the devices file could not be read.
        QVERIFY(QFile::remove(devices));
        // A folder at the devices path makes that file impossible to read or replace, while
        // config.xml can still be written.
        QVERIFY(QDir().mkpath(devices));   // a folder in its place can be neither read nor replaced
        f.useIskraDeviceBox->setChecked(false);
        f.printingTabApplyButton->click();
        // config.xml is saved a second time even though the devices file fails, with a level 2
        // notice naming the path in native separators.
        QCOMPARE(shell.saveConfigCalls, 2);
        QCOMPARE(LastNotice(shell),
                 QStringLiteral("Не удалось прочитать файл конфигурации устройств %1, изменения в нем не сохранены")
                     .arg(QDir::toNativeSeparators(devices)));
        QCOMPARE(shell.dialogs.notices.last().level, 2);
        QVERIFY(ConfigFile(dir.path(), shell.serverGroupHosts).Read(&read));
        QVERIFY(!read.UseIskraDevice);
    }

    void uncheckingTheRegisterKeepsThePrinter_data()
    {
        // The register in use at start, so the print system never read the
        // printer's section; the operator unticks the register and applies.
        QTest::addColumn<QString>("printMode");
        QTest::addColumn<bool>("asked");
        QTest::newRow("fiscal printer: receipts stay fiscal") << "Fiscal" << false;
        QTest::newRow("non-fiscal printer: asked") << "NonFiscal" << true;
    }
    void uncheckingTheRegisterKeepsThePrinter()
    {
        QFETCH(QString, printMode);
        QFETCH(bool, asked);
        QTemporaryDir dir;
        QVERIFY(ConfigFile::CreateDefaults(dir.path()));
        const QString devices = dir.filePath(QStringLiteral("devices.config.xml"));
        // `written` is kept to build the file the window starts from.
        const QByteArray written = DevicesXml(printMode);
        QVERIFY(WriteFile(devices, written));
        FakeShell shell;
        IskraWinDriver driver;
        // The driver reads its section from the same devices file.
        QVERIFY(driver.LoadSettings(dir.path()));
        UseIskra(&shell, dir.path(), &driver);
        shell.serverGroupHosts = {"127.0.0.1"};
        shell.settings.HostList = {"127.0.0.1"};
        shell.saveConfig = [&]() { return ConfigFile(dir.path(), shell.serverGroupHosts).SaveConfig(shell.settings); };
        // The print system is not started, so it has not read the printer's section. The window
        // must take it from the file.
        PrintSystem system(dir.filePath(QStringLiteral("drivers")), devices, nullptr);
        shell.printSystem = &system;

        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // The tab shows the printer's section as the file has it.
        QCOMPARE(f.fiscalModeCheckBox->isChecked(), printMode == QLatin1String("Fiscal"));
        QVERIFY(!f.nonFiscalModeAllowedCheckBox->isChecked());
        f.useIskraDeviceBox->setChecked(false);
        shell.dialogs.answer = false;
        f.printingTabApplyButton->click();
        // A fiscal printer keeps receipts fiscal and is not asked about. A non-fiscal printer gets
        // one question, with "Нет" as the default.
        QCOMPARE(shell.dialogs.questions.size(), asked ? 1 : 0);
        QCOMPARE(shell.dialogs.questionDefaultNo, asked ? QList<bool>{true} : QList<bool>());
        if (asked) {
            // "Нет": receipts stay on the register, nothing written.
            QVERIFY2(shell.dialogs.questions.first().contains(QStringLiteral("принтером в нефискальном режиме")),
                     qPrintable(shell.dialogs.questions.first()));
            QCOMPARE(shell.saveConfigCalls, 0);
            // After "Нет", the register stays in use and nothing is saved.
            QVERIFY(shell.settings.UseIskraDevice);
            shell.dialogs.answer = true;
            f.printingTabApplyButton->click();
        }
        QCOMPARE(LastNotice(shell), ApplicationSettingsWindow::kConfigSaved);
        QVERIFY(!shell.settings.UseIskraDevice);
        // Every printer setting as it was: driver, port, rate, passwords,
        // permission and mode; the register's section too.
        QFile file(devices);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        // Each printer element and the register's section survive the rewrite as they were
        // written.
        for (const char* element : {"<driver>PrinterEmulator</driver>", "<port>none</port>", "<baudrate>9600</baudrate>",
                                    "<operPass>30</operPass>", "<adminPass>31</adminPass>",
                                    "<nonFiscalModeAllowed>0</nonFiscalModeAllowed>", "<iskra>"})
            QVERIFY2(now.contains(element), element);
        QVERIFY(now.contains(QStringLiteral("<printMode>%1</printMode>").arg(printMode).toUtf8()));
        PrintingConfigManager stored(devices);
        QVERIFY(stored.Load());
        // The stored passwords read back as 30 and 31, the values DevicesXml writes.
        QCOMPARE(stored.GetOperPass(), 30);
        QCOMPARE(stored.GetAdminPass(), 31);
    }

    void nonFiscalReceiptsOnlyByExplicitChoice_data()
    {
        // From a fiscal road to one without fiscal receipts: asked, "Нет"
        // the default; a change that keeps receipts fiscal is not asked.
        QTest::addColumn<bool>("iskra");          // the register in use before
        QTest::addColumn<QString>("printMode");
        QTest::addColumn<QString>("change");      // "system", "unfiscal", "unfiscal, iskra on", "iskra off", "iskra on"
        QTest::addColumn<QString>("asked");       // a piece of the question, empty: none
        QTest::newRow("register to system printing") << true << "Fiscal" << "system" << "системной печатью";
        QTest::newRow("fiscal printer to system printing") << false << "Fiscal" << "system" << "системной печатью";
        QTest::newRow("fiscal printer to non-fiscal") << false << "Fiscal" << "unfiscal" << "принтером в нефискальном режиме";
        QTest::newRow("to the register, the printer to non-fiscal")
            << false << "Fiscal" << "unfiscal, iskra on" << "Принтер будет печатать чеки в нефискальном режиме";
        QTest::newRow("register off, fiscal printer") << true << "Fiscal" << "iskra off" << "";
        QTest::newRow("non-fiscal printer to the register") << false << "NonFiscal" << "iskra on" << "";
    }
    void nonFiscalReceiptsOnlyByExplicitChoice()
    {
        QFETCH(bool, iskra);
        QFETCH(QString, printMode);
        QFETCH(QString, change);
        QFETCH(QString, asked);
        QTemporaryDir dir;
        QVERIFY(ConfigFile::CreateDefaults(dir.path()));
        const QString devices = dir.filePath(QStringLiteral("devices.config.xml"));
        QVERIFY(WriteFile(devices, DevicesXml(printMode)));
        FakeShell shell;
        shell.dataPath = dir.path();
        shell.SetPermissions({{"Settings", 3}, {"Printing", 3}});
        shell.settings.UseSystemPrinting = false;
        shell.settings.UseIskraDevice = iskra;
        PrintSystem system(dir.filePath(QStringLiteral("drivers")), devices, nullptr);
        shell.printSystem = &system;
        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        // "system" turns the register off and system printing on. "unfiscal" unticks the fiscal
        // box, and its "iskra on" form also turns the register on. The other values tick or untick
        // the register box alone.
        if (change == "system") {
            f.useIskraDeviceBox->setChecked(false);
            f.useSystemPrintingCheckBox->setChecked(true);
        } else if (change.startsWith("unfiscal")) {
            f.fiscalModeCheckBox->setChecked(false);
            if (change.endsWith("iskra on"))
                f.useIskraDeviceBox->setChecked(true);
        } else {
            f.useIskraDeviceBox->setChecked(change == "iskra on");
        }
        shell.dialogs.answer = false;
        f.printingTabApplyButton->click();
        // For example, "register off, fiscal printer" keeps receipts fiscal, so there is no
        // question and the save runs once.
        QCOMPARE(shell.dialogs.questions.size(), asked.isEmpty() ? 0 : 1);
        if (!asked.isEmpty()) {
            QVERIFY2(shell.dialogs.questions.first().contains(asked), qPrintable(shell.dialogs.questions.first()));
            QCOMPARE(shell.dialogs.questionDefaultNo, QList<bool>{true});
            // "Нет": nothing changed, nothing written.
            QCOMPARE(shell.saveConfigCalls, 0);
            // After "Нет", the settings in memory and the stored print mode (1 for Fiscal, 2 for
            // NonFiscal) are unchanged, and no notice follows.
            QCOMPARE(shell.settings.UseIskraDevice, iskra);
            QVERIFY(!shell.settings.UseSystemPrinting);
            PrintingConfigManager stored(devices);
            QVERIFY(stored.Load());
            QCOMPARE(stored.GetPrintMode(), printMode == QLatin1String("Fiscal") ? 1 : 2);
            QVERIFY(shell.dialogs.notices.isEmpty());
        } else {
            QCOMPARE(shell.saveConfigCalls, 1);
        }
    }

    // The port box offers the machine's serial ports; a stored port or rate
    // is shown as stored (kept when the lists lack it), an empty one shows
    // empty and is stored empty unless the operator picks one.
    void iskraPortAndRateAsStored_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<bool>("pickRate");   // the operator presses Down in the rate box
        QTest::addColumn<QString>("storedRate");
        QTest::newRow("new installation: both empty") << "" << "" << false << "";
        QTest::newRow("empty, the operator picks a rate") << "" << "" << true << "300";
        QTest::newRow("an older site's port") << "COM3" << "9600" << false << "9600";
        QTest::newRow("a rate the list lacks") << "/dev/ttyUSB0" << "115200" << false << "115200";
    }
    void iskraPortAndRateAsStored()
    {
        QFETCH(QString, port);
        QFETCH(QString, rate);
        QFETCH(bool, pickRate);
        QFETCH(QString, storedRate);
        QTemporaryDir dir;
        // The port and rate of the row go into the register section that the driver and the window
        // read.
        QVERIFY(WriteFile(dir.filePath(QStringLiteral("devices.config.xml")), DevicesXml(QStringLiteral("Fiscal"), port, rate)));
        IskraWinDriver driver;
        QVERIFY(driver.LoadSettings(dir.path()));
        FakeShell shell;
        UseIskra(&shell, dir.path(), &driver);

        ApplicationSettingsWindow window(&shell);
        window.show();
        const SettingsForm& f = window.Form();
        // The port list is the machine's serial ports combined with the stored port through
        // SerialPorts::Choices, so a stored port the machine lacks is still offered.
        QCOMPARE(Items(f.iskraDevicePortBox), SerialPorts::Choices(SerialPorts::SystemPortNames(), port));
        QCOMPARE(f.iskraDevicePortBox->currentText(), port);
        QCOMPARE(f.iskraDevicePortBaudBox->currentText(), rate);
        if (pickRate) {
            // With no rate shown, Down picks the list's first entry, which the row expects to be
            // stored as "300".
            f.iskraDevicePortBaudBox->setFocus();
            QTest::keyClick(f.iskraDevicePortBaudBox, Qt::Key_Down);
        }
        f.iskraTabApplyButton->click();
        QCOMPARE(LastNotice(shell), QStringLiteral("Конфигурация успешно сохранена, для вступления всех изменений в "
                                                   "силу необходимо перезапустить приложение"));
        IskraWinDriver reread;
        QVERIFY(reread.LoadSettings(dir.path()));
        // Reloading a fresh driver from disk shows what apply stored, not what the window holds in
        // memory.
        QCOMPARE(reread.port, port);
        QCOMPARE(reread.baudrate, storedRate);
    }

    // A devices file that cannot be read: the fiscal tab says so instead of
    // standing empty, apply tells the operator the file could not be read,
    // and nothing is written over it.
    void iskraTabOverUnreadableFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTextCodec* cp1251 = QTextCodec::codecForName("windows-1251");
        // The file is converted to windows-1251 with a Cyrillic operator name, and its encoding
        // declaration is changed to match.
        QByteArray undefinedByte = cp1251->fromUnicode(QString::fromUtf8(DevicesXml(QStringLiteral("Fiscal"))).replace(
            QStringLiteral("<oper></oper>"), QStringLiteral("<oper>Кассир</oper>")));
        undefinedByte.replace("UTF-8", "windows-1251");
        undefinedByte.replace("<roomId></roomId>", "<roomId>\x98</roomId>");  // no character in windows-1251
        QTest::newRow("a byte its code page does not define") << undefinedByte;
        // A truncated document with unclosed elements.
        QTest::newRow("not xml") << QByteArray("<devices><iskra><port>COM1</port>");
        QTest::newRow("UTF-8 declared, windows-1251 bytes")
            << QByteArray("<?xml version='1.0' encoding='UTF-8'?>\n<devices><iskra><oper>\xca\xe0\xf1\xf1\xe0</oper>"
                          "</iskra></devices>\n");
    }
    void iskraTabOverUnreadableFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("devices.config.xml"));
        QVERIFY(WriteFile(path, content));
        IskraWinDriver driver;
        // Loading must already fail for each row's content before the window opens.
        QVERIFY(!driver.LoadSettings(dir.path()));
        FakeShell shell;
        UseIskra(&shell, dir.path(), &driver);

        ApplicationSettingsWindow window(&shell);
        window.show();
        const SettingsForm& f = window.Form();
        // The error label is visible within the register tab and names the path in native
        // separators.
        QVERIFY(f.iskraConfigErrorLabel->isVisibleTo(window.iskraSettingsTab));
        QCOMPARE(f.iskraConfigErrorLabel->text(),
                 QStringLiteral("Не удалось прочитать файл конфигурации устройств %1: параметры ККМ не загружены и не "
                                "могут быть сохранены")
                     .arg(QDir::toNativeSeparators(path)));

        f.iskraOperBox->setText(QStringLiteral("Кассир 2"));
        // A mouse click is used so the apply runs through real input.
        QTest::mouseClick(f.iskraTabApplyButton, Qt::LeftButton);
        QCOMPARE(LastNotice(shell),
                 QStringLiteral("Не удалось прочитать файл конфигурации устройств %1, изменения в нем не сохранены")
                     .arg(QDir::toNativeSeparators(path)));
        QCOMPARE(shell.dialogs.notices.last().level, 2);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is byte for byte as written, and the directory still holds only that one file.
        QCOMPARE(file.readAll(), content);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

        // Mended by hand: the same window saves, and stops warning.
        QVERIFY(WriteFile(path, DevicesXml(QStringLiteral("Fiscal"))));
        QTest::mouseClick(f.iskraTabApplyButton, Qt::LeftButton);
        QCOMPARE(shell.dialogs.notices.last().level, 0);
        QVERIFY(f.iskraConfigErrorLabel->isHidden());
        IskraWinDriver reread;
        QVERIFY(reread.LoadSettings(dir.path()));
        QCOMPARE(reread.oper, QStringLiteral("Кассир 2"));
    }

    void iskraTabSavesAllEight()
    {
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath(QStringLiteral("devices.config.xml")),
                          DevicesXml(QStringLiteral("Fiscal"), QStringLiteral("/dev/ttyUSB0"), QStringLiteral("115200"))));
        IskraWinDriver driver;
        QVERIFY(driver.LoadSettings(dir.path()));
        // The stored port is read as written, even though it is not a Windows port name.
        QCOMPARE(driver.port, QStringLiteral("/dev/ttyUSB0"));
        FakeShell shell;
        UseIskra(&shell, dir.path(), &driver);

        ApplicationSettingsWindow window(&shell);
        const SettingsForm& f = window.Form();
        QVERIFY(window.iskraSettingsTab->isEnabled());
        QVERIFY(f.iskraConfigErrorLabel->isHidden());
        QCOMPARE(Items(f.iskraDevicePortBox),
                 SerialPorts::Choices(SerialPorts::SystemPortNames(), QStringLiteral("/dev/ttyUSB0")));
        // Index 8 of the rate list is "57600". 115200 is shown as current even though the list may
        // lack it, as iskraPortAndRateAsStored checks.
        QCOMPARE(f.iskraDevicePortBaudBox->itemText(8), QStringLiteral("57600"));
        QCOMPARE(f.iskraOperPassBox->echoMode(), QLineEdit::Password);
        QCOMPARE(f.iskraDevicePortBox->currentText(), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(f.iskraDevicePortBaudBox->currentText(), QStringLiteral("115200"));

        f.iskraOperBox->setText(QStringLiteral("Кассир 1"));
        f.iskraOperPassBox->setText(QStringLiteral("0042"));
        f.roomIdBox->setText(QStringLiteral("12"));
        // Spaces are stored as typed: " 3 " reads back untrimmed.
        f.placeIdBox->setText(QStringLiteral(" 3 "));
        f.accountNumberBox->setText(QStringLiteral("A-7"));
        f.sectionBox->setText(QStringLiteral("2"));
        f.iskraTabApplyButton->click();
        QCOMPARE(shell.dialogs.notices.last().level, 0);

        IskraWinDriver reread;
        QVERIFY(reread.LoadSettings(dir.path()));
        // All eight register fields read back in one comparison, in the order the section lists
        // them.
        QCOMPARE(QStringList({reread.port, reread.baudrate, reread.oper, reread.operPass, reread.roomId,
                              reread.placeId, reread.accountId, reread.sectionId}),
                 QStringList({"/dev/ttyUSB0", "115200", "Кассир 1", "0042", "12", " 3 ", "A-7", "2"}));

        // Another choice from the lists.
        f.iskraDevicePortBaudBox->setCurrentIndex(f.iskraDevicePortBaudBox->findText(QStringLiteral("19200")));
        f.iskraTabApplyButton->click();
        QVERIFY(reread.LoadSettings(dir.path()));
        QCOMPARE(reread.port, QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(reread.baudrate, QStringLiteral("19200"));

        // No driver loaded (the register turned on after the start): what
        // was typed is kept for the next start, and the notice says why the
        // driver is not in use.
        shell.iskraDriver = nullptr;
        f.iskraOperBox->setText(QStringLiteral("Кассир 2"));
        f.iskraTabApplyButton->click();
        QCOMPARE(LastNotice(shell), ApplicationSettingsWindow::DriverNotLoadedText(shell.Settings()));
        QVERIFY2(LastNotice(shell).contains(QStringLiteral("Драйвер устройства не загружен: ")),
                 qPrintable(LastNotice(shell)));
        QCOMPARE(shell.dialogs.notices.last().level, 0);
        QVERIFY(reread.LoadSettings(dir.path()));
        QCOMPARE(reread.oper, QStringLiteral("Кассир 2"));
        QCOMPARE(reread.baudrate, QStringLiteral("19200"));
    }
};

// Creates the application object and runs every private slot of the class as a test, each one
// followed by cleanup.
QTEST_MAIN(TestSettingsTabs)
#include "tst_settingstabs.moc"
