#include "recordingdialogs.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "authorizationwidget.h"
#include "mainwindow.h"

namespace guitest {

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
