#ifndef OPERATORDIALOGS_H
#define OPERATORDIALOGS_H

#include <QFont>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class QAbstractButton;
class QDialog;
class QFileDialog;
class QMessageBox;
class QPrinter;
class QTranslator;
class QWidget;

// Everything the program shows the operator and waits for: messages,
// questions, modal dialogs, and the file, font and print choosers. All of the
// main program's windows go through the main window's one instance of this
// service, so a test can put a recording one in its place and answer without
// anything appearing on screen.
//
// Every message box it shows, its own and those a window hands to Exec,
// shows its text as plain text: the texts come from servers, files and
// customers, and are never taken for rich text.
class OperatorDialogs
{
public:
    virtual ~OperatorDialogs() = default;

    // The title a message of this level gets: 0 "Сообщение",
    // 1 "Предупреждение", 2 "Ошибка приложения".
    static QString TitleForLevel(int level);

    // A modal message with one OK button, titled by its level (0 information,
    // 1 warning, 2 error); returns when the operator has closed it.
    //
    // A notice already on screen is not opened again: the same level, title
    // and text while its box is open (a burst of one server failure reaching
    // the operator from the box's own event loop) are counted in the open
    // box ("повторилось N раз") and return at once, so boxes never stack.
    virtual void Notify(int level, const QString& text);
    // The same with a title of the caller's.
    virtual void NotifyTitled(int level, const QString& title, const QString& text);
    // A notice of a kind that gathers while it is on screen: while a box of
    // this level and title is open, every further notice of that level and
    // title, whatever its text, is counted in that box and returns at once.
    // The box lists each text with the number of times it came (GatheredText),
    // so a burst of mixed server errors is one box.
    virtual void NotifyGathered(int level, const QString& title, const QString& text);
    // Closes a notice of this text that is still on screen, when what it said
    // no longer holds (it told the customer to wait for an answer, and the
    // answer has come): the word that follows is never shown over a stale
    // one. Nothing when no such notice is open.
    virtual void Withdraw(const QString& text);
    // The text of a notice that came `repeats` more times while it was on
    // screen: the text itself when it came once.
    static QString RepeatedText(const QString& text, int repeats);
    // The text of a gathered notice: with one text, RepeatedText; with
    // several, one line each, "<text> — N раз(а)", in the order they came.
    static QString GatheredText(const QList<QPair<QString, int>>& counts);
    // "1 раз", "2 раза", "5 раз", "21 раз"...
    static QString TimesText(int times);

    // What one Enter (the default button) answers. Every question names it:
    // there is no question without one. A question whose "Да" pays, abandons,
    // deletes, sells or closes answers "Нет" to Enter. None: Enter answers
    // nothing, a button must be chosen (for a question whose either answer
    // binds, such as the refusal of an offer, whose "Нет" accepts it).
    enum class Default { No, Yes, None };
    // How a question ended.
    enum class Answer { No = 0, Yes = 1, Dismissed = -1 };

    // One question: a title, a text, its default, and how it looks.
    struct Question
    {
        Question(const QString& title, const QString& text, Default byDefault)
            : title(title), text(text), byDefault(byDefault)
        {
        }
        QString title;
        QString text;
        Default byDefault;
        int icon = 4;  // QMessageBox::Question; 1 is Information
        // The two buttons' texts: the one that says no, the one that says yes.
        QString noText = QStringLiteral("Нет");
        QString yesText = QStringLiteral("Да");
        // Only a button counts as an answer: Escape and the window's close
        // button give Dismissed (otherwise they answer no).
        bool explicitOnly = false;
    };

    // Every question of the program comes here: shows it modally and returns
    // the button chosen (Yes for the yes button, No for the no button,
    // Escape and closing the box No, or Dismissed for an explicit-only one).
    virtual Answer AskQuestion(const Question& question);

    // The usual forms of AskQuestion.
    // A question with the buttons "Нет" and "Да"; true when "Да" was chosen.
    bool Ask(const QString& title, const QString& text, Default byDefault);
    // The same question under the information icon instead of the question icon.
    bool AskInformation(const QString& title, const QString& text, Default byDefault);
    // A question whose "Да" does what cannot be undone (pays, abandons,
    // deletes, sells, closes): "Нет" is the default button, so one Enter
    // never says "Да".
    bool AskDefaultNo(const QString& title, const QString& text);
    // A question with the buttons "Нет" and "Да" where only a button counts
    // as an answer: Escape and the window's close button give Dismissed.
    Answer AskExplicitly(const QString& title, const QString& text, Default byDefault);

    // The box the real service shows for a question, not yet shown; `no` and
    // `yes` receive its two buttons. Its default and escape buttons are set
    // by the question's default.
    static QMessageBox* BuildQuestionBox(const Question& question, QAbstractButton** no, QAbstractButton** yes);
    // Runs a dialog modally and returns its result (QDialog::Accepted = 1).
    // A message box with more than one button that names no default button
    // gets its no, reject or cancel button as default and escape button: one
    // Enter never says yes to a box whose default nobody chose.
    virtual int Exec(QDialog* dialog);
    // Whether a message box would take a button nobody chose for Enter: more
    // than one button, none of them named the default.
    static bool HasImplicitDefault(const QMessageBox& box);

    // Choosers; an empty text or false means the operator cancelled.
    virtual QString GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                                    const QString& filter);
    virtual QString GetSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                    const QString& filter);
    virtual bool GetFont(QFont* chosen, const QFont& initial, QWidget* parent, const QString& caption);
    virtual bool ChoosePrinter(QPrinter* printer, QWidget* parent);

    // The folder a file chooser opens in when the caller names none: the
    // folder of the last file chosen, else the user's documents folder (the
    // home folder when there is none), never the folder the program was
    // started from.
    QString StartFolder(const QString& folder) const;
    // Remembers the folder of a chosen file for the next chooser.
    void RememberChosen(const QString& file);

    // Loads Qt's own Russian texts (the distribution's translations, in
    // QLibraryInfo's translations folder) into the application, so Qt's
    // dialogs (print, file, font) speak as the program does; false when the
    // file is not there (the dialogs stay in English). The translator
    // belongs to the application.
    static QTranslator* InstallQtTranslations();

    // The file chooser the service shows: Qt's own, its dates in Russian
    // (Qt writes them in the machine's language otherwise: "16 Dec 2026"
    // under the C locale). Not shown; the caller runs it.
    static QFileDialog* BuildFileDialog(QWidget* parent, bool save, const QString& caption, const QString& folder,
                                        const QString& filter);

    // Where the keyboard goes when a box closes and the window that had the
    // keyboard when it opened is gone (the main window's first field).
    void SetKeyboardHome(std::function<void()> home) { keyboardHome = std::move(home); }

private:
    class FocusReturn;
    QString lastFolder;
    std::function<void()> keyboardHome;

    // The notices on screen now, innermost last.
    struct OpenNotice
    {
        int level = 0;
        QString title;
        QString text;
        int repeats = 0;
        QMessageBox* box = nullptr;
        // A gathered notice: each text that came, with its count.
        bool gathered = false;
        QList<QPair<QString, int>> counts;
    };
    QList<OpenNotice*> openNotices;

    // Shows a notice box and waits until it is closed, its entry listed
    // among the open ones meanwhile.
    void ShowNotice(OpenNotice& open);
    // Runs the file chooser (open or save) and remembers the folder chosen.
    QString ChooseFile(QWidget* parent, bool save, const QString& caption, const QString& folder,
                       const QString& filter);
    // Sets the box's text as plain text.
    static void SetPlainText(QMessageBox& box, const QString& text);
};

#endif // OPERATORDIALOGS_H
