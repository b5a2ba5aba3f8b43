#include "operatordialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPushButton>

QString OperatorDialogs::TitleForLevel(int level)
{
    switch (level) {
    case 0:
        return QStringLiteral("Сообщение");
    case 1:
        return QStringLiteral("Предупреждение");
    default:
        return QStringLiteral("Ошибка приложения");
    }
}

void OperatorDialogs::Notify(int level, const QString& text)
{
    NotifyTitled(level, TitleForLevel(level), text);
}

void OperatorDialogs::NotifyTitled(int level, const QString& title, const QString& text)
{
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok);
    switch (level) {
    case 0:
        box.setIcon(QMessageBox::Information);
        break;
    case 1:
        box.setIcon(QMessageBox::Warning);
        break;
    default:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.setWindowTitle(title);
    box.setText(text);
    box.exec();
}

bool OperatorDialogs::Ask(const QString& title, const QString& text)
{
    QMessageBox box;
    box.setWindowTitle(title);
    box.setText(text);
    box.setIcon(QMessageBox::Question);
    box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    QPushButton* yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    box.exec();
    return box.clickedButton() == yes;
}

int OperatorDialogs::Exec(QDialog* dialog)
{
    return dialog ? dialog->exec() : QDialog::Rejected;
}

QString OperatorDialogs::GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

QString OperatorDialogs::GetSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, caption, folder, filter);
}

bool OperatorDialogs::GetFont(QFont* chosen, const QFont& initial, QWidget* parent, const QString& caption)
{
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial, parent, caption);
    if (ok && chosen)
        *chosen = font;
    return ok;
}

bool OperatorDialogs::ChoosePrinter(QPrinter* printer, QWidget* parent)
{
    QPrintDialog dialog(printer, parent);
    return dialog.exec() == QDialog::Accepted;
}
