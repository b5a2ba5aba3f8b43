/*
 * Drives the sign-in window as an operator would. PressSignIn finds the user list, password box
 * and login button by object name, fills them and clicks. SignIn then hands the widget to
 * WaitForSignInCheck, which turns the event loop until the check is over. A missing window or
 * child makes both return false before anything is changed.
 */
#include "recordingdialogs.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>

#include "authorizationwidget.h"
#include "mainwindow.h"

namespace guitest {

bool PressSignIn(MainWindow* window, const QString& password, int userIndex)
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

bool SignIn(MainWindow* window, const QString& password, int userIndex)
{
    if (!PressSignIn(window, password, userIndex))
        return false;
    // Not null here: PressSignIn returns true only after finding the window's sign-in widget.
    WaitForSignInCheck(window->GetAuthorizationWidget());
    return true;
}

void WaitForSignInCheck(AuthorizationWidget* signIn)
{
    // The password is checked on a worker; its outcome comes through the
    // event loop.
    const QPointer<AuthorizationWidget> watched(signIn);
    QElapsedTimer waited;
    waited.start();
    // Each turn sleeps for events for at most 10 ms, so the state is checked often; gives up after
    // two minutes even if still checking.
    while (watched && watched->IsChecking() && waited.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

} // namespace guitest
