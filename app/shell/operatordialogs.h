#ifndef OPERATORDIALOGS_H
#define OPERATORDIALOGS_H

#include <QFont>
#include <QList>
#include <QString>

class QDialog;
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
    // The text of a notice that came `repeats` more times while it was on
    // screen: the text itself when it came once.
    static QString RepeatedText(const QString& text, int repeats);
    // A question with the buttons "Нет" and "Да"; true when "Да" was chosen.
    virtual bool Ask(const QString& title, const QString& text);
    // The same question under the information icon instead of the question icon.
    virtual bool AskInformation(const QString& title, const QString& text);
    // A question whose "Да" does what cannot be undone (deletes, sells or
    // pays again, closes a shift): "Нет" is the default button, so one Enter
    // never says "Да".
    virtual bool AskDefaultNo(const QString& title, const QString& text);
    // How a question that needs an explicit answer ended.
    enum class Answer { No = 0, Yes = 1, Dismissed = -1 };
    // A question with the buttons "Нет" and "Да" where only a button counts
    // as an answer: Escape and the window's close button give Dismissed.
    virtual Answer AskExplicitly(const QString& title, const QString& text);
    // Runs a dialog modally and returns its result (QDialog::Accepted = 1).
    virtual int Exec(QDialog* dialog);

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

private:
    QString lastFolder;

    // The notices on screen now, innermost last.
    struct OpenNotice
    {
        int level = 0;
        QString title;
        QString text;
        int repeats = 0;
        QMessageBox* box = nullptr;
    };
    QList<OpenNotice*> openNotices;

    static bool AskWithIcon(int icon, const QString& title, const QString& text, bool defaultNo = false);
    // Sets the box's text as plain text.
    static void SetPlainText(QMessageBox& box, const QString& text);
};

#endif // OPERATORDIALOGS_H
