#include "operatordialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTranslator>

namespace {

// A question box that Escape and the close button only close: no button is
// taken as the answer then (a plain message box would click "Нет").
class ExplicitQuestionBox : public QMessageBox
{
protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Cancel)) {
            QDialog::reject();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
};

} // namespace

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

QString OperatorDialogs::RepeatedText(const QString& text, int repeats)
{
    if (repeats <= 0)
        return text;
    // "раз" after 1, 21, 5-20, 25-30...; "раза" after 2-4, 22-24...
    const int lastTwo = repeats % 100;
    const int last = repeats % 10;
    const bool few = last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14);
    return text + QStringLiteral("\n\n(повторилось %1 %2)").arg(repeats).arg(few ? QStringLiteral("раза")
                                                                                  : QStringLiteral("раз"));
}

void OperatorDialogs::NotifyTitled(int level, const QString& title, const QString& text)
{
    for (OpenNotice* open : std::as_const(openNotices)) {
        if (open->level == level && open->title == title && open->text == text) {
            ++open->repeats;
            if (open->box)
                SetPlainText(*open->box, RepeatedText(text, open->repeats));
            return;
        }
    }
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
    SetPlainText(box, text);
    OpenNotice open{level, title, text, 0, &box};
    openNotices.append(&open);
    box.exec();
    openNotices.removeOne(&open);
}

void OperatorDialogs::SetPlainText(QMessageBox& box, const QString& text)
{
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
}

bool OperatorDialogs::Ask(const QString& title, const QString& text)
{
    return AskWithIcon(QMessageBox::Question, title, text);
}

bool OperatorDialogs::AskInformation(const QString& title, const QString& text)
{
    return AskWithIcon(QMessageBox::Information, title, text);
}

bool OperatorDialogs::AskDefaultNo(const QString& title, const QString& text)
{
    return AskWithIcon(QMessageBox::Question, title, text, true);
}

bool OperatorDialogs::AskWithIcon(int icon, const QString& title, const QString& text, bool defaultNo)
{
    QMessageBox box;
    box.setWindowTitle(title);
    SetPlainText(box, text);
    box.setIcon(QMessageBox::Icon(icon));
    QPushButton* no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    QPushButton* yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    if (defaultNo) {
        box.setDefaultButton(no);
        box.setEscapeButton(no);
    }
    box.exec();
    return box.clickedButton() == yes;
}

OperatorDialogs::Answer OperatorDialogs::AskExplicitly(const QString& title, const QString& text)
{
    ExplicitQuestionBox box;
    box.setWindowTitle(title);
    SetPlainText(box, text);
    box.setIcon(QMessageBox::Question);
    QPushButton* no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    QPushButton* yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    box.exec();
    if (box.clickedButton() == yes)
        return Answer::Yes;
    if (box.clickedButton() == no)
        return Answer::No;
    return Answer::Dismissed;
}

int OperatorDialogs::Exec(QDialog* dialog)
{
    if (!dialog)
        return QDialog::Rejected;
    if (auto* box = qobject_cast<QMessageBox*>(dialog))
        box->setTextFormat(Qt::PlainText);
    return dialog->exec();
}

QString OperatorDialogs::StartFolder(const QString& folder) const
{
    if (!folder.isEmpty())
        return folder;
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir())
        return lastFolder;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

void OperatorDialogs::RememberChosen(const QString& file)
{
    if (!file.isEmpty())
        lastFolder = QFileInfo(file).absolutePath();
}

QString OperatorDialogs::GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter)
{
    const QString chosen = QFileDialog::getOpenFileName(parent, caption, StartFolder(folder), filter);
    RememberChosen(chosen);
    return chosen;
}

QString OperatorDialogs::GetSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter)
{
    const QString chosen = QFileDialog::getSaveFileName(parent, caption, StartFolder(folder), filter);
    RememberChosen(chosen);
    return chosen;
}

QTranslator* OperatorDialogs::InstallQtTranslations()
{
    auto* application = QCoreApplication::instance();
    if (!application)
        return nullptr;
    auto* translator = new QTranslator(application);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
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
