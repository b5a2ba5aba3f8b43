#include "recordingdialogs.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "authorizationwidget.h"
#include "mainwindow.h"

namespace guitest {

void RecordingDialogs::Notify(int level, const QString& text)
{
    NotifyTitled(level, TitleForLevel(level), text);
}

void RecordingDialogs::NotifyTitled(int level, const QString& title, const QString& text)
{
    notices.append({level, title, text});
    if (onNotice)
        onNotice(notices.last());
}

bool RecordingDialogs::Ask(const QString& title, const QString& text)
{
    questions.append(title + QStringLiteral(": ") + text);
    return answer;
}

int RecordingDialogs::Exec(QDialog* dialog)
{
    dialogs.append(dialog ? dialog->objectName() : QString());
    return exec ? exec(dialog) : execResult;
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

bool SignIn(MainWindow* window, const QString& password, int userIndex)
{
    AuthorizationWidget* signIn = window ? window->GetAuthorizationWidget() : nullptr;
    if (!signIn)
        return false;
    auto* users = signIn->findChild<QComboBox*>(QStringLiteral("userNameBox"));
    auto* box = signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
    auto* login = signIn->findChild<QPushButton*>(QStringLiteral("loginButton"));
    if (!users || !box || !login)
        return false;
    users->setCurrentIndex(userIndex);
    box->setText(password);
    login->click();
    return true;
}

} // namespace guitest
