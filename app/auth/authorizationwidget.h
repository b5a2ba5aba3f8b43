#ifndef AUTHORIZATIONWIDGET_H
#define AUTHORIZATIONWIDGET_H

#include <QDialog>

#include "currentuser.h"

#include <functional>

class PasswordWrite;
class QComboBox;
class QLineEdit;
class QPushButton;

// The operator sign-in window: a local user from the list and the password,
// checked by the core against its salted hash. Three wrong passwords (or
// wrong administrator reset codes) end the sign-in. On a first run only the
// administrator's still empty password is accepted. The administrator's
// password can be reset with the installation's reset code.
//
// The password's hash takes a good part of a second to compute: it is
// checked on a worker thread while the window answers (the stored password
// read first, on the window's thread). Meanwhile the sign-in buttons take
// nothing more; a cancel drops the check's outcome. The administrator's
// reset hashes its new password the same way: the store keeps it only if
// the sign-in was not cancelled meanwhile.
class AuthorizationWidget : public QDialog
{
    Q_OBJECT

public:
    static constexpr int kMaxWrongPasswords = 3;

    static const QString kNoUser;
    static const QString kEmptyPassword;
    static const QString kWrongPassword;
    static const QString kTooManyAttempts;
    static const QString kResetSelectAdministrator;
    static const QString kResetEnterCode;
    static const QString kResetWrongCode;
    static const QString kResetNotConfigured;
    static const QString kResetDone;
    static const QString kResetFailed;

    AuthorizationWidget(bool firstRun, QWidget* parent = nullptr);
    ~AuthorizationWidget() override;

    bool IsFirstRun() const { return firstRun; }
    int WrongPasswords() const { return wrongPasswords; }
    bool IsFinished() const { return finished; }
    // A password is being checked, or a reset's new password hashed.
    bool IsChecking() const { return checking; }
    // The operator signed in, with role and permissions; set just before
    // OnUserAuthorized(true), empty before.
    const ::CurrentUser& AuthorizedUser() const { return authorizedUser; }

protected:
    // Opens in the middle of the screen (its parent, the main window, is not
    // shown yet when it opens).
    void showEvent(QShowEvent* event) override;

signals:
    void OnUserAuthorized(bool authorized);
    void OnAuthorizationCancelled();

private slots:
    void on_loginButton_clicked();
    void on_cancelButton_clicked();
    void on_resetPasswordButton_clicked();

private:
    // The sign-in's own messages: a warning titled "Предупреждение" or a
    // critical one titled "Ошибка".
    void Warn(const QString& text);
    void Notify(int level, const QString& text);
    // The check of the password typed for `name`, to run on a worker.
    std::function<bool()> PasswordCheck(const QString& name, const QString& password);
    void PasswordChecked(const QString& name, bool accepted);
    // The reset's answer from the store (0 when the password was reset).
    void PasswordReset(int result);
    // While a password is checked or hashed, the window shows it is busy
    // and its sign-in and reset buttons take nothing.
    void SetChecking(bool busy);
    // Counts one wrong password or reset code; at the third the sign-in ends.
    void WrongAttempt();
    void Finish(bool authorized);

    bool firstRun = false;
    int wrongPasswords = 0;
    bool finished = false;
    bool checking = false;
    ::CurrentUser authorizedUser;
    PasswordWrite* passwordReset = nullptr;
    QComboBox* userNameBox = nullptr;
    QLineEdit* passwordBox = nullptr;
    QPushButton* loginButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QPushButton* resetPasswordButton = nullptr;
};

#endif // AUTHORIZATIONWIDGET_H
