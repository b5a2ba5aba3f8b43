#include "recordingdialogs.h"

#include <QDialog>
#include <QMessageBox>

namespace guitest {

void RecordingDialogs::Notify(int level, const QString& text)
{
    NotifyTitled(level, TitleForLevel(level), text);
}

void RecordingDialogs::NotifyTitled(int level, const QString& title, const QString& text)
{
    for (int index : std::as_const(openNotices)) {
        Notice& open = notices[index];
        if (open.level == level && open.title == title && open.text == text) {
            ++open.repeats;
            return;
        }
    }
    notices.append({level, title, text, 0});
    if (holdNotices)
        openNotices.append(int(notices.size()) - 1);
    if (onNotice)
        onNotice(notices.last());
}

bool RecordingDialogs::Ask(const QString& title, const QString& text)
{
    questions.append(title + QStringLiteral(": ") + text);
    questionIcons.append(QMessageBox::Question);
    questionDefaultNo.append(false);
    return answer;
}

bool RecordingDialogs::AskDefaultNo(const QString& title, const QString& text)
{
    questions.append(title + QStringLiteral(": ") + text);
    questionIcons.append(QMessageBox::Question);
    questionDefaultNo.append(true);
    return answer;
}

bool RecordingDialogs::AskInformation(const QString& title, const QString& text)
{
    questions.append(title + QStringLiteral(": ") + text);
    questionIcons.append(QMessageBox::Information);
    questionDefaultNo.append(false);
    return answer;
}

OperatorDialogs::Answer RecordingDialogs::AskExplicitly(const QString& title, const QString& text)
{
    questions.append(title + QStringLiteral(": ") + text);
    questionIcons.append(QMessageBox::Question);
    questionDefaultNo.append(false);
    if (!explicitAnswers.isEmpty())
        return explicitAnswers.takeFirst();
    return answer ? Answer::Yes : Answer::No;
}

int RecordingDialogs::Exec(QDialog* dialog)
{
    dialogs.append(dialog ? dialog->objectName() : QString());
    return exec ? exec(dialog) : execResult;
}

QString RecordingDialogs::GetOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                                          const QString& filter)
{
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
    if (fontAnswer && chosen)
        *chosen = fontChoice;
    return fontAnswer;
}

} // namespace guitest
