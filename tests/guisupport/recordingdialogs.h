#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "operatordialogs.h"

class AuthorizationWidget;
class MainWindow;

namespace guitest {

// One message the program showed.
struct Notice
{
    int level = 0;
    QString title;
    QString text;
    // How many more times it came while it was on screen.
    int repeats = 0;
};

// One file chooser the program opened.
struct FileChoice
{
    bool save = false;
    bool withParent = false;
    QString caption;
    QString folder;
    QString filter;
};

// Records what the program shows and answers its questions and dialogs, so
// nothing ever waits for an operator.
class RecordingDialogs : public OperatorDialogs
{
public:
    void Notify(int level, const QString& text) override;
    void NotifyTitled(int level, const QString& title, const QString& text) override;
    // Recorded as one notice of what came while it was "on screen" (see
    // holdNotices): its text the one text, or GatheredText of several;
    // `repeats` counts the notices gathered into it after the first.
    void NotifyGathered(int level, const QString& title, const QString& text) override;
    // Every question: recorded (questions, questionIcons, questionDefaultNo,
    // questionButtons); an explicit-only one takes the first of
    // explicitAnswers, else Yes or No by `answer`.
    Answer AskQuestion(const Question& question) override;
    // Records the dialog's object name; a message box of several buttons
    // that names no default is recorded in implicitDefaults.
    int Exec(QDialog* dialog) override;
    bool GetFont(QFont* chosen, const QFont& initial, QWidget* parent, const QString& caption) override;
    // Both give fileAnswer (empty: the operator cancelled).
    QString GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                            const QString& filter) override;
    QString GetSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                            const QString& filter) override;

    // While true, each message stays "on screen" until CloseNotices(), as a
    // box the operator has not closed yet while the program goes on: the
    // same message then is counted in it (Notice::repeats), as the real
    // service counts it in its open box, and not recorded again.
    bool holdNotices = false;
    void CloseNotices()
    {
        openNotices.clear();
        openGathered.clear();
    }
    // A notice of that text still "on screen" is closed (recorded in
    // `withdrawn`).
    void Withdraw(const QString& text) override;
    // The texts of the notices still "on screen", innermost last.
    QStringList OpenTexts() const;

    QStringList Texts() const;
    int Count(const QString& text) const;
    void Clear()
    {
        notices.clear();
        openNotices.clear();
        openGathered.clear();
        withdrawn.clear();
    }

    QList<Notice> notices;
    QStringList withdrawn;  // the notices closed by the program, in order
    QStringList questions;
    QList<int> questionIcons;   // the QMessageBox::Icon of each question
    QList<bool> questionDefaultNo;  // whether each question's default is "Нет"
    QStringList questionButtons;    // each question's buttons, "no|yes"
    QStringList implicitDefaults;   // message boxes handed to Exec with no default named
    bool answer = false;
    QList<Answer> explicitAnswers;
    QStringList dialogs;
    // What Exec does; without it a dialog ends with execResult.
    std::function<int(QDialog*)> exec;
    int execResult = 1;  // QDialog::Accepted
    // The font dialog: the fonts it was opened with, and its answer (the
    // operator confirms fontChoice when fontAnswer is true).
    QList<QFont> fontInitials;
    bool fontAnswer = false;
    QFont fontChoice;
    QList<FileChoice> fileChoices;
    QString fileAnswer;
    // Runs on each message, as it is shown.
    std::function<void(const Notice&)> onNotice;

private:
    QList<int> openNotices;  // indexes into notices
    // The gathered notices "on screen", by index into notices, with their counts.
    QList<QPair<int, QList<QPair<QString, int>>>> openGathered;
};

// Picks the user at userIndex in the sign-in window, types the password and
// presses "Вход", then waits until the password has been checked (on a
// worker) and its outcome handled; false when there is no sign-in window.
bool SignIn(MainWindow* window, const QString& password, int userIndex = 0);
// The same without waiting: the check goes on while the event loop turns.
bool PressSignIn(MainWindow* window, const QString& password, int userIndex = 0);
// Runs the event loop until the sign-in window checks no password.
void WaitForSignInCheck(AuthorizationWidget* signIn);

} // namespace guitest

namespace guitest {

// One question as one Enter answered it on the real box.
struct WalkedQuestion
{
    QString title;
    QString text;
    QString buttons;                 // "no|yes"
    OperatorDialogs::Default byDefault = OperatorDialogs::Default::No;  // as the question named it
    // What the Enter answered; Dismissed when it answered nothing.
    OperatorDialogs::Answer enter = OperatorDialogs::Answer::Dismissed;
};

// Records like RecordingDialogs, and shows every question as the program
// would (the real service's box, offscreen) and presses Enter once where
// the keyboard is: what that Enter answered is kept in `walked`. The road
// then goes on by `answer` (or explicitAnswers), as with RecordingDialogs,
// so a test reaches the questions that come after one answered "Да".
class EnterWalker : public RecordingDialogs
{
public:
    Answer AskQuestion(const Question& question) override;

    QList<WalkedQuestion> walked;
};

} // namespace guitest
