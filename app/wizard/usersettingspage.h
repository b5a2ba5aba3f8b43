#ifndef USERSETTINGSPAGE_H
#define USERSETTINGSPAGE_H

#include <QWizardPage>

class PasswordWrite;
class QLineEdit;
class QPushButton;

// Last page of the first-run wizard: replaces the administrator's empty
// password. Finish is available once the new password is stored. Its hash
// is made on a worker thread; leaving the page (Back, the wizard closed)
// meanwhile gives it up.
class UserSettingsPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit UserSettingsPage(QWidget* parent = nullptr);

    bool IsCompleted() const { return completed; }
    // A new password is being hashed, not yet stored.
    bool IsStoring() const;

    void initializePage() override;
    // Back while a new password is hashed gives that change up.
    void cleanupPage() override;

private slots:
    void OnChangePasswordButtonClicked();
    void PasswordStored(int result);

private:
    // While a new password is hashed: the page busy, its button and Finish
    // resting.
    void ShowStoring(bool storing);
    // Drops a change whose password is still being hashed.
    void GiveUp();

    bool completed = false;
    QLineEdit* usersPageCompleted = nullptr;
    QLineEdit* passwordBox = nullptr;
    QLineEdit* confirmPasswordBox = nullptr;
    QPushButton* changePasswordButton = nullptr;
    PasswordWrite* passwordWrite = nullptr;
};

#endif // USERSETTINGSPAGE_H
