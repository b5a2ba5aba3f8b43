#ifndef USERSETTINGSPAGE_H
#define USERSETTINGSPAGE_H

#include <QWizardPage>

class QLineEdit;
class QPushButton;

// Last page of the first-run wizard: replaces the administrator's empty
// password. Finish is available once the new password is stored.
class UserSettingsPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit UserSettingsPage(QWidget* parent = nullptr);

    bool IsCompleted() const { return completed; }

private slots:
    void OnChangePasswordButtonClicked();

private:
    bool completed = false;
    QLineEdit* usersPageCompleted = nullptr;
    QLineEdit* passwordBox = nullptr;
    QLineEdit* confirmPasswordBox = nullptr;
    QPushButton* changePasswordButton = nullptr;
};

#endif // USERSETTINGSPAGE_H
