// Edits not yet applied: what each tab held when it was filled or last
// applied, and the question Escape asks before it drops edits.
#include "applicationsettingswindow.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

#include "operatordialogs.h"
#include "shellservices.h"

const QString ApplicationSettingsWindow::kUnsavedTitle = QStringLiteral("Параметры системы");
const QString ApplicationSettingsWindow::kUnsavedQuestion =
    QStringLiteral("Внесенные изменения не сохранены. Закрыть окно без сохранения изменений?");
const QString ApplicationSettingsWindow::kClearQuestion =
    QStringLiteral("Введенные данные не сохранены. Очистить форму без сохранения?");

namespace {

// The pages whose values an apply stores, shown or not (the console's
// request is sent, never stored).
QList<QWidget*> Pages(const SettingsForm& form)
{
    return {form.processingSettingsTab, form.dataAndCryptographyTab, form.usersRolesTab,
            form.usersManagementTab,    form.printSettingsTab,       form.iskraSettingsTab};
}

// The apply button of a page: its push button named "...ApplyButton".
QList<QPushButton*> ApplyButtons(QWidget* page)
{
    QList<QPushButton*> buttons;
    for (QPushButton* button : page->findChildren<QPushButton*>()) {
        if (button->objectName().endsWith(QLatin1String("ApplyButton")))
            buttons.append(button);
    }
    return buttons;
}

} // namespace

QStringList ApplicationSettingsWindow::PageValues(QWidget* page) const
{
    // Everything the operator can type or choose on the page, in the order
    // its widgets were made: what reads back the same was not edited.
    QStringList values;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        // A table's cells are read through the table (a row rebuilt leaves
        // its old boxes behind until they are deleted).
        bool inView = false;
        for (QWidget* up = widget->parentWidget(); up && up != page && !inView; up = up->parentWidget())
            inView = qobject_cast<QAbstractItemView*>(up) != nullptr;
        if (inView)
            continue;
        if (auto* table = qobject_cast<QTableWidget*>(widget)) {
            for (int row = 0; row < table->rowCount(); ++row) {
                for (int column = 0; column < table->columnCount(); ++column) {
                    auto* cell = qobject_cast<QAbstractButton*>(table->cellWidget(row, column));
                    if (cell && cell->isCheckable())
                        values.append(QStringLiteral("%1[%2,%3]=%4")
                                          .arg(table->objectName())
                                          .arg(row)
                                          .arg(column)
                                          .arg(cell->isChecked() ? 1 : 0));
                }
            }
        } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            // A spin box's or combo box's own line is read with its owner.
            if (!line->isReadOnly() && !qobject_cast<QAbstractSpinBox*>(line->parentWidget())
                && !qobject_cast<QComboBox*>(line->parentWidget()))
                values.append(line->objectName() + QLatin1Char('=') + line->text());
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
            values.append(spin->objectName() + QLatin1Char('=') + spin->text());
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            values.append(combo->objectName() + QLatin1Char('=') + QString::number(combo->currentIndex())
                          + QLatin1Char('|') + combo->currentText());
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isCheckable()) {
            values.append(button->objectName() + QLatin1Char('=')
                          + (button->isChecked() ? QLatin1Char('1') : QLatin1Char('0')));
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget); plain && !plain->isReadOnly()) {
            values.append(plain->objectName() + QLatin1Char('=') + plain->toPlainText());
        } else if (auto* rich = qobject_cast<QTextEdit*>(widget); rich && !rich->isReadOnly()) {
            values.append(rich->objectName() + QLatin1Char('=') + rich->toPlainText());
        }
    }
    // The processing tab's font is chosen in a dialog, not typed on the page.
    if (page == form->processingSettingsTab)
        values.append(QStringLiteral("font=") + chosenFont.toString());
    return values;
}

void ApplicationSettingsWindow::TakeSaved(QWidget* page)
{
    if (page)
        savedValues.insert(page, PageValues(page));
}

void ApplicationSettingsWindow::WatchEdits()
{
    for (QWidget* page : Pages(*form)) {
        TakeSaved(page);
        // An apply that stored what the page holds (it said so, with no
        // warning or error) makes those values the saved ones. Pressed comes
        // before the tab's own handling of the click, clicked after it.
        for (QPushButton* apply : ApplyButtons(page)) {
            connect(apply, &QAbstractButton::pressed, this, [this]() { applyNoticeLevel = -1; });
            connect(apply, &QAbstractButton::clicked, this, [this, page]() {
                if (applyNoticeLevel == 0)
                    TakeSaved(page);
            });
        }
    }
}

bool ApplicationSettingsWindow::HasUnsavedEdits() const
{
    for (QWidget* page : Pages(*form)) {
        // A page left out or read-only holds nothing the operator typed.
        if (indexOf(page) < 0 || !page->isEnabled())
            continue;
        if (savedValues.value(page) != PageValues(page))
            return true;
    }
    return false;
}

bool ApplicationSettingsWindow::EditsMayGo(QWidget* page, const QString& question) const
{
    // Edits not applied are dropped only when the operator says so; one
    // Enter keeps them.
    const bool edited = page ? page->isEnabled() && savedValues.value(page) != PageValues(page) : HasUnsavedEdits();
    return !edited || (Shell() && Shell()->Dialogs()->AskDefaultNo(kUnsavedTitle, question));
}

void ApplicationSettingsWindow::CloseAskingAboutEdits()
{
    if (!EditsMayGo(nullptr, kUnsavedQuestion))
        return;
    closingAsked = true;
    close();
    closingAsked = false;
}

void ApplicationSettingsWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel)) {
        CloseAskingAboutEdits();
        return;
    }
    QTabWidget::keyPressEvent(event);
}
