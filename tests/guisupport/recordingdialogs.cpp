/*
 * Records what the code under test asks of the operator dialogs instead of showing them. Notices
 * go into one ordered list, and held duplicates are collapsed into repeats or gathered texts.
 * Questions, dialogs, and file and font choices are logged and given canned answers. openNotices
 * and openGathered hold indices into notices while holdNotices is set. A walker variant builds the
 * real question box to see which button the Return key would choose.
 */
#include "recordingdialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>

#include <memory>

namespace guitest {

void RecordingDialogs::Notify(int level, const QString& text)
{
    NotifyTitled(level, TitleForLevel(level), text);
}

void RecordingDialogs::NotifyTitled(int level, const QString& title, const QString& text)
{
    // A held notice with the same level, title and text gains a repeat instead of a new entry, and
    // onNotice does not run for it.
    for (int index : std::as_const(openNotices)) {
        Notice& open = notices[index];
        if (open.level == level && open.title == title && open.text == text) {
            ++open.repeats;
            return;
        }
    }
    notices.append({level, title, text, 0});
    // Without holdNotices nothing stays open, so every call appends a new entry.
    if (holdNotices)
        openNotices.append(int(notices.size()) - 1);
    if (onNotice)
        onNotice(notices.last());
}

void RecordingDialogs::Withdraw(const QString& text)
{
    // Walks backwards so removeAt does not shift indices still to be visited. Every open match is
    // removed, and withdrawn gets the text once per match, while the entries stay in notices.
    for (int i = int(openNotices.size()) - 1; i >= 0; --i) {
        if (notices.at(openNotices.at(i)).text == text) {
            openNotices.removeAt(i);
            withdrawn.append(text);
        }
    }
}

QStringList RecordingDialogs::OpenTexts() const
{
    QStringList texts;
    for (int index : openNotices)
        texts << notices.at(index).text;
    return texts;
}

void RecordingDialogs::NotifyGathered(int level, const QString& title, const QString& text)
{
    for (auto& open : openGathered) {
        Notice& notice = notices[open.first];
        // Gathering matches on level and title only, whatever the text.
        if (notice.level != level || notice.title != title)
            continue;
        bool counted = false;
        for (auto& count : open.second) {
            if (count.first == text) {
                ++count.second;
                counted = true;
                break;
            }
        }
        // For example, A, A, then B gives counts (A,2),(B,1) and repeats 2; after the two As the
        // text was still A.
        if (!counted)
            open.second.append(qMakePair(text, 1));
        ++notice.repeats;
        // One text repeated reads as a repeated notice does: the text, its
        // repeats counted apart.
        notice.text = open.second.size() == 1 ? open.second.first().first : GatheredText(open.second);
        return;
    }
    notices.append({level, title, text, 0});
    if (holdNotices)
        openGathered.append(qMakePair(int(notices.size()) - 1, QList<QPair<QString, int>>{qMakePair(text, 1)}));
    if (onNotice)
        onNotice(notices.last());
}

OperatorDialogs::Answer RecordingDialogs::AskQuestion(const Question& question)
{
    questions.append(question.title + QStringLiteral(": ") + question.text);
    questionIcons.append(question.icon);
    questionDefaultNo.append(question.byDefault == Default::No);
    questionButtons.append(question.noText + QLatin1Char('|') + question.yesText);
    // Explicit-only questions take queued answers in order first; once those run out, or for other
    // questions, the answer flag picks Yes or No.
    if (question.explicitOnly && !explicitAnswers.isEmpty())
        return explicitAnswers.takeFirst();
    return answer ? Answer::Yes : Answer::No;
}

int RecordingDialogs::Exec(QDialog* dialog)
{
    // A null dialog is recorded as an empty name.
    dialogs.append(dialog ? dialog->objectName() : QString());
    if (auto* box = qobject_cast<QMessageBox*>(dialog); box && HasImplicitDefault(*box))
        implicitDefaults.append(box->windowTitle() + QStringLiteral(": ") + box->text());
    return exec ? exec(dialog) : execResult;
}

QString RecordingDialogs::GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                                          const QString& filter)
{
    // The first field tells a save (true) from an open (false); the second records whether a
    // parent was given.
    fileChoices.append({false, parent != nullptr, caption, folder, filter});
    return fileAnswer;
}

QString RecordingDialogs::GetSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                          const QString& filter)
{
    fileChoices.append({true, parent != nullptr, caption, folder, filter});
    return fileAnswer;
}

QStringList RecordingDialogs::Texts() const
{
    QStringList texts;
    for (const Notice& notice : notices)
        texts.append(notice.text);
    return texts;
}

int RecordingDialogs::Count(const QString& text) const
{
    return int(Texts().count(text));
}

} // namespace guitest

namespace guitest {

bool RecordingDialogs::GetFont(QFont* chosen, const QFont& initial, QWidget*, const QString&)
{
    fontInitials.append(initial);
    // A refused choice leaves chosen untouched.
    if (fontAnswer && chosen)
        *chosen = fontChoice;
    return fontAnswer;
}

} // namespace guitest

namespace guitest {

OperatorDialogs::Answer EnterWalker::AskQuestion(const Question& question)
{
    WalkedQuestion seen;
    seen.title = question.title;
    seen.text = question.text;
    seen.buttons = question.noText + QLatin1Char('|') + question.yesText;
    seen.byDefault = question.byDefault;
    QAbstractButton* no = nullptr;
    QAbstractButton* yes = nullptr;
    const std::unique_ptr<QMessageBox> box(BuildQuestionBox(question, &no, &yes));
    box->show();
    box->activateWindow();
    // Events are processed once so the shown box can take focus before the key is sent.
    QCoreApplication::processEvents();
    // Where the keyboard is in the box, as a real key press goes.
    QWidget* target = box->focusWidget() ? box->focusWidget() : box.get();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
    // When Return clicks neither button, enter keeps its initial value.
    if (box->clickedButton() == yes)
        seen.enter = Answer::Yes;
    else if (box->clickedButton() == no)
        seen.enter = Answer::No;
    box->hide();
    walked.append(seen);
    // The answer returned comes from the recording base, not from the box, so the walk only
    // observes what Return would pick.
    return RecordingDialogs::AskQuestion(question);
}

} // namespace guitest
