/*
 * Runs the operator's modal boxes and choosers (notices, yes/no questions, file, font and printer
 * dialogs) and gives the keyboard back afterwards through FocusReturn, which each run wraps around
 * its exec. A notice equal to one already on screen is not stacked: openNotices points at the
 * records of boxes still in exec, and a new call of the same kind rewrites that box's text with a
 * count. Questions are built by BuildQuestionBox and read back by AskQuestion. Exec makes the no
 * or reject button take Enter and Escape when a box names no default. File choosers use Qt's own
 * dialog with Russian dates and start in the last folder chosen.
 */
#include "operatordialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTranslator>

#include <memory>

#include "keyboardreturn.h"

namespace {

// A question box that Escape and the close button only close: no button is
// taken as the answer then (a plain message box would click "Нет").
class ExplicitQuestionBox : public QMessageBox
{
protected:
    // Escape rejects without clicking any button, so clickedButton stays null and AskQuestion
    // reports Answer::Dismissed.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Cancel)) {
            QDialog::reject();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    // Skips QMessageBox's own close handling, so closing the window also leaves clickedButton
    // null.
    void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
};

// The file chooser's list as the file system gives it, but for the dates:
// written in Russian (Qt writes them in the machine's language).
class RussianDates : public QIdentityProxyModel
{
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    // Only the display text of the date column is replaced; every other role and column passes
    // through unchanged.
    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (files && role == Qt::DisplayRole && index.column() == kDateColumn) {
            const QDateTime changed = files->lastModified(mapToSource(index));
            // An invalid date falls back to the source model's own text.
            if (changed.isValid())
                return QLocale(QLocale::Russian, QLocale::Russia).toString(changed, QStringLiteral("d MMM yyyy hh:mm"));
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    // QFileSystemModel's "Date Modified".
    static constexpr int kDateColumn = 3;
};

} // namespace

// Gives the keyboard back to the window that had it when a box opened: the
// box has no parent, and once it closes the window system would otherwise
// activate whichever window it likes (the main window under the settings
// window, where typed text would go unseen).
class OperatorDialogs::FocusReturn
{
public:
    // `shown` is the box or dialog run: the shell's own return of the
    // keyboard (KeyboardReturn) leaves it to this. `home` takes the keyboard
    // when the window that had it is gone.
    FocusReturn(QWidget* shown, const std::function<void()>& home)
        : window(QApplication::activeWindow()), focus(QApplication::focusWidget()), home(home)
    {
        if (shown)
            shown->setProperty(KeyboardReturn::kReturnedByDialogs, true);
    }
    // Runs once exec has returned. If the window that was active is gone or hidden, `home` picks
    // where the keyboard goes. Otherwise that window is activated again, and the old focus widget
    // gets the keyboard only if it is still visible, enabled and inside that same window.
    ~FocusReturn()
    {
        if (!window || !window->isVisible()) {
            if (home)
                home();
            return;
        }
        window->activateWindow();
        if (focus && focus->isVisible() && focus->isEnabled() && focus->window() == window)
            focus->setFocus(Qt::ActiveWindowFocusReason);
    }
    FocusReturn(const FocusReturn&) = delete;
    FocusReturn& operator=(const FocusReturn&) = delete;

private:
    // QPointer turns null if the widget is deleted while the box is open, so the destructor never
    // touches a dead widget.
    QPointer<QWidget> window;
    QPointer<QWidget> focus;
    const std::function<void()> home;
};

QString OperatorDialogs::TitleForLevel(int level)
{
    // Level 0 is a message and 1 a warning; any other value, 2 or negative alike, is titled as an
    // application error.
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

// Worked: 3 gives last 3 and lastTwo 3, so "3 раза"; 13 gives lastTwo 13, so "13 раз"; 22 gives
// "22 раза"; 112 gives lastTwo 12, so "112 раз". A negative count has a negative remainder and
// always takes "раз".
QString OperatorDialogs::TimesText(int times)
{
    // "раз" after 1, 21, 5-20, 25-30...; "раза" after 2-4, 22-24...
    const int lastTwo = times % 100;
    const int last = times % 10;
    const bool few = last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14);
    return QStringLiteral("%1 %2").arg(times).arg(few ? QStringLiteral("раза") : QStringLiteral("раз"));
}

QString OperatorDialogs::RepeatedText(const QString& text, int repeats)
{
    // `repeats` counts showings after the first, so zero or less leaves the text as it is; 2 adds
    // "(повторилось 2 раза)".
    if (repeats <= 0)
        return text;
    return text + QStringLiteral("\n\n(повторилось %1)").arg(TimesText(repeats));
}

QString OperatorDialogs::GatheredText(const QList<QPair<QString, int>>& counts)
{
    // With one text, its count includes the first showing, hence the minus one: a count of 3 reads
    // "повторилось 2 раза". With several, each line names its text and full count.
    if (counts.size() == 1)
        return RepeatedText(counts.first().first, counts.first().second - 1);
    QStringList lines;
    lines.reserve(counts.size());
    for (const auto& count : counts)
        lines.append(QStringLiteral("%1 — %2").arg(count.first, TimesText(count.second)));
    return lines.join(QLatin1Char('\n'));
}

void OperatorDialogs::NotifyTitled(int level, const QString& title, const QString& text)
{
    for (OpenNotice* open : std::as_const(openNotices)) {
        // Gathered notices are skipped, so a plain notice never merges into a gathered list.
        if (!open->gathered && open->level == level && open->title == title && open->text == text) {
            ++open->repeats;
            if (open->box)
                SetPlainText(*open->box, RepeatedText(text, open->repeats));
            return;
        }
    }
    OpenNotice open;
    open.level = level;
    open.title = title;
    open.text = text;
    ShowNotice(open);
}

void OperatorDialogs::NotifyGathered(int level, const QString& title, const QString& text)
{
    // At most one gathered box is joined per call, the first whose level and title match; the text
    // then either raises its count or is added with a count of 1.
    for (OpenNotice* open : std::as_const(openNotices)) {
        if (!open->gathered || open->level != level || open->title != title)
            continue;
        bool counted = false;
        for (auto& count : open->counts) {
            if (count.first == text) {
                ++count.second;
                counted = true;
                break;
            }
        }
        if (!counted)
            open->counts.append(qMakePair(text, 1));
        if (open->box)
            SetPlainText(*open->box, GatheredText(open->counts));
        return;
    }
    OpenNotice open;
    open.level = level;
    open.title = title;
    open.text = text;
    open.gathered = true;
    open.counts.append(qMakePair(text, 1));
    ShowNotice(open);
}

void OperatorDialogs::ShowNotice(OpenNotice& open)
{
    // exec below runs an event loop, so further notices can arrive while this box is open and find
    // it through openNotices.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok);
    switch (open.level) {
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
    box.setWindowTitle(open.title);
    SetPlainText(box, open.text);
    // Both `open` and `box` live on the stack, so these pointers are valid only until exec returns
    // and the record is removed below.
    open.box = &box;
    openNotices.append(&open);
    {
        const FocusReturn back(&box, keyboardHome);
        box.exec();
    }
    // Does nothing when Withdraw has already removed the record.
    openNotices.removeOne(&open);
}

void OperatorDialogs::Withdraw(const QString& text)
{
    // A copy is walked because the loop removes entries. Each open notice whose text matches is
    // closed; for a gathered one `text` is the first text it was opened with.
    const QList<OpenNotice*> open = openNotices;
    for (OpenNotice* notice : open) {
        if (notice->text != text)
            continue;
        // Its box leaves the screen now; its exec returns once the boxes
        // opened over it have closed.
        openNotices.removeOne(notice);
        if (notice->box)
            notice->box->done(QMessageBox::Ok);
    }
}

void OperatorDialogs::SetPlainText(QMessageBox& box, const QString& text)
{
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
}

QMessageBox* OperatorDialogs::BuildQuestionBox(const Question& question, QAbstractButton** no, QAbstractButton** yes)
{
    // The box is allocated on the heap and the caller owns it; `no` and `yes` may be null when the
    // buttons are not wanted.
    QMessageBox* box = question.explicitOnly ? new ExplicitQuestionBox : new QMessageBox;
    box->setWindowTitle(question.title);
    SetPlainText(*box, question.text);
    box->setIcon(QMessageBox::Icon(question.icon));
    QPushButton* noButton = box->addButton(question.noText, QMessageBox::NoRole);
    QPushButton* yesButton = box->addButton(question.yesText, QMessageBox::YesRole);
    if (question.byDefault == Default::None) {
        // No button takes Enter, not even the one the keyboard is on.
        for (QPushButton* button : {noButton, yesButton}) {
            button->setAutoDefault(false);
            button->setDefault(false);
        }
    } else {
        box->setDefaultButton(question.byDefault == Default::Yes ? yesButton : noButton);
    }
    // An explicit box gets no escape button, so Escape reaches ExplicitQuestionBox's reject and no
    // answer is made.
    if (!question.explicitOnly)
        box->setEscapeButton(noButton);
    if (no)
        *no = noButton;
    if (yes)
        *yes = yesButton;
    return box;
}

OperatorDialogs::Answer OperatorDialogs::AskQuestion(const Question& question)
{
    QAbstractButton* no = nullptr;
    QAbstractButton* yes = nullptr;
    const std::unique_ptr<QMessageBox> box(BuildQuestionBox(question, &no, &yes));
    {
        const FocusReturn back(box.get(), keyboardHome);
        box->exec();
    }
    // A click on yes answers Yes. A click on no, or a plain box ended any other way, answers No;
    // only an explicit box closed without a click is Dismissed.
    if (box->clickedButton() == yes)
        return Answer::Yes;
    if (box->clickedButton() == no || !question.explicitOnly)
        return Answer::No;
    return Answer::Dismissed;
}

bool OperatorDialogs::Ask(const QString& title, const QString& text, Default byDefault)
{
    return AskQuestion(Question(title, text, byDefault)) == Answer::Yes;
}

bool OperatorDialogs::AskInformation(const QString& title, const QString& text, Default byDefault)
{
    Question question(title, text, byDefault);
    question.icon = QMessageBox::Information;
    return AskQuestion(question) == Answer::Yes;
}

bool OperatorDialogs::AskDefaultNo(const QString& title, const QString& text)
{
    return Ask(title, text, Default::No);
}

OperatorDialogs::Answer OperatorDialogs::AskExplicitly(const QString& title, const QString& text, Default byDefault)
{
    Question question(title, text, byDefault);
    question.explicitOnly = true;
    return AskQuestion(question);
}

bool OperatorDialogs::HasImplicitDefault(const QMessageBox& box)
{
    // With fewer than two buttons there is nothing for Enter to choose wrongly.
    if (box.buttons().size() < 2)
        return false;
    // Only a button named the default counts: QMessageBox would otherwise
    // pick one on its own when shown.
    return box.defaultButton() == nullptr;
}

int OperatorDialogs::Exec(QDialog* dialog)
{
    // A null dialog is never shown and counts as rejected. The caller keeps ownership of the
    // dialog.
    if (!dialog)
        return QDialog::Rejected;
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        box->setTextFormat(Qt::PlainText);
        // Only the first button whose role is No or Reject is used. It becomes the default only if
        // it is a push button, but it always becomes the escape button.
        if (HasImplicitDefault(*box)) {
            // Default deny: the button that says no is what Enter presses.
            for (QAbstractButton* button : box->buttons()) {
                const QMessageBox::ButtonRole role = box->buttonRole(button);
                if (role == QMessageBox::NoRole || role == QMessageBox::RejectRole) {
                    if (auto* push = qobject_cast<QPushButton*>(button))
                        box->setDefaultButton(push);
                    box->setEscapeButton(button);
                    break;
                }
            }
        }
    }
    const FocusReturn back(dialog, keyboardHome);
    return dialog->exec();
}

QString OperatorDialogs::StartFolder(const QString& folder) const
{
    // Order: the folder given (not checked for existence), then the last chosen folder if it is
    // still a directory, then Documents, then the home folder.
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
    // A cancelled choice arrives empty and keeps the last folder.
    if (!file.isEmpty())
        lastFolder = QFileInfo(file).absolutePath();
}

QFileDialog* OperatorDialogs::BuildFileDialog(QWidget* parent, bool save, const QString& caption,
                                              const QString& folder, const QString& filter)
{
    auto* dialog = new QFileDialog(parent, caption, folder, filter);
    dialog->setObjectName(save ? QStringLiteral("saveFileDialog") : QStringLiteral("openFileDialog"));
    // Qt's own chooser: its list can be shown through the model below.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Opening accepts only an existing file; saving accepts any name.
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setProxyModel(new RussianDates(dialog));
    return dialog;
}

QString OperatorDialogs::ChooseFile(QWidget* parent, bool save, const QString& caption, const QString& folder,
                                    const QString& filter)
{
    // The dialog is deleted when this returns. The FocusReturn scope ends first, so the keyboard
    // goes back before the folder is remembered.
    const std::unique_ptr<QFileDialog> dialog(BuildFileDialog(parent, save, caption, StartFolder(folder), filter));
    QString chosen;
    {
        const FocusReturn back(dialog.get(), keyboardHome);
        // Only the first selected file is kept; a cancel leaves `chosen` empty.
        if (dialog->exec() == QDialog::Accepted)
            chosen = dialog->selectedFiles().value(0);
    }
    RememberChosen(chosen);
    return chosen;
}

QString OperatorDialogs::GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter)
{
    return ChooseFile(parent, false, caption, folder, filter);
}

QString OperatorDialogs::GetSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter)
{
    return ChooseFile(parent, true, caption, folder, filter);
}

QTranslator* OperatorDialogs::InstallQtTranslations()
{
    auto* application = QCoreApplication::instance();
    // Without an application object there is nothing to install into, and null is returned.
    if (!application)
        return nullptr;
    // Parented to the application, so the translator lives as long as it does; a failed load
    // deletes it and returns null.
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
    // `chosen` is written only when the operator accepted and the pointer is not null; the return
    // value tells whether the dialog was accepted.
    if (ok && chosen)
        *chosen = font;
    return ok;
}

bool OperatorDialogs::ChoosePrinter(QPrinter* printer, QWidget* parent)
{
    QPrintDialog dialog(printer, parent);
    return dialog.exec() == QDialog::Accepted;
}
