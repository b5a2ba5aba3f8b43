/*
 * Builds the last wizard page, where the administrator's new password is entered twice and stored.
 * A press of the button checks both entries and then hands an administrator User to PasswordWrite.
 * PasswordWrite hashes it off the window's thread and reports back through Stored. A hidden edit,
 * registered as a mandatory field, holds "true" only while a stored password stands and no new one
 * is pending, and that is what lets Finish be pressed. Going Back or closing the wizard while
 * hashing drops the pending write.
 */
#include "usersettingspage.h"

#include "firstrunwizard.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "itavcore.h"
#include "passwordwrite.h"
#include "shellservices.h"

UserSettingsPage::UserSettingsPage(QWidget* parent) : QWizardPage(parent)
{
    setObjectName(QStringLiteral("UserSettingsPage"));
    resize(708, 370);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setTitle(QStringLiteral("Смена пароля администратора"));
    setSubTitle(QStringLiteral("Шаг 4 из 4"));

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Смена пароля администратора"), this);
    group->setObjectName(QStringLiteral("changePasswordGroupBox"));
    group->setMaximumHeight(101);
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(row->contentsMargins().left(), 15, row->contentsMargins().right(),
                            row->contentsMargins().bottom());
    // Adds one column (a label over a password edit) to the row and returns the edit. Both widgets
    // are parented to the group.
    auto column = [group, row](const char* labelName, const QString& text, const char* editName) {
        auto* box = new QVBoxLayout;
        auto* label = new QLabel(text, group);
        label->setObjectName(QLatin1String(labelName));
        auto* edit = new QLineEdit(group);
        edit->setObjectName(QLatin1String(editName));
        edit->setFixedSize(200, 31);
        edit->setEchoMode(QLineEdit::Password);
        box->addWidget(label);
        box->addWidget(edit);
        row->addLayout(box);
        return edit;
    };
    passwordBox = column("passwordLabel", QStringLiteral("Пароль"), "passwordBox");
    confirmPasswordBox = column("duplicatePassLabel", QStringLiteral("Подтверждение пароля"), "confirmPasswordBox");
    auto* buttonColumn = new QVBoxLayout;
    buttonColumn->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    changePasswordButton = new QPushButton(QStringLiteral("Сменить"), group);
    changePasswordButton->setObjectName(QStringLiteral("changePasswordButton"));
    changePasswordButton->setFixedSize(85, 31);
    buttonColumn->addWidget(changePasswordButton);
    row->addLayout(buttonColumn);
    row->addSpacerItem(new QSpacerItem(152, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addWidget(group);

    auto* help = new QGroupBox(QStringLiteral("Описание"), this);
    help->setObjectName(QStringLiteral("helpGroupBox"));
    help->setMinimumHeight(94);
    auto* helpLayout = new QVBoxLayout(help);
    helpLayout->setContentsMargins(helpLayout->contentsMargins().left(), 15, helpLayout->contentsMargins().right(),
                                   helpLayout->contentsMargins().bottom());
    auto* hint = new QLabel(QStringLiteral("Внимание! Использование пустых паролей запрещено. На данный момент все "
                                           "необходимые настройки внесены. Смените пароль администратора системы и "
                                           "перезапустите приложение."),
                            help);
    hint->setObjectName(QStringLiteral("hintLabel"));
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint->setWordWrap(true);
    helpLayout->addWidget(hint);
    layout->addWidget(help);
    layout->addSpacerItem(new QSpacerItem(20, 142, QSizePolicy::Minimum, QSizePolicy::Expanding));

    // The trailing "*" makes the field mandatory, so QWizard keeps Finish disabled while this
    // hidden edit's text is empty. ShowStoring is what writes to it.
    usersPageCompleted = new QLineEdit(this);
    usersPageCompleted->setVisible(false);
    registerField(QStringLiteral("usersPageCompleted*"), usersPageCompleted);
    completed = false;

    connect(changePasswordButton, &QPushButton::clicked, this, &UserSettingsPage::OnChangePasswordButtonClicked);
    // By keyboard: Enter in the password goes on to its confirmation, Enter
    // in the confirmation presses "Сменить". Once the password is stored
    // Enter is the wizard's: it finishes.
    connect(passwordBox, &QLineEdit::returnPressed, this, [this]() {
        if (!completed)
            confirmPasswordBox->setFocus(Qt::TabFocusReason);
    });
    connect(confirmPasswordBox, &QLineEdit::returnPressed, this, [this]() {
        if (!completed && changePasswordButton->isEnabled())
            changePasswordButton->click();
    });
    passwordWrite = new PasswordWrite(this);
    // PasswordStored receives the result of the write; 0 means the password was stored.
    connect(passwordWrite, &PasswordWrite::Stored, this, &UserSettingsPage::PasswordStored);
}

void UserSettingsPage::OnChangePasswordButtonClicked()
{
    ShellServices* window = Shell();
    // While a new password is hashed a second press takes nothing.
    if (!window || !window->Core() || passwordWrite->Busy())
        return;
    const QString password = passwordBox->text();
    const QString confirmation = confirmPasswordBox->text();
    // The checks run in order: empty password, then empty confirmation, then a mismatch. Each one
    // posts its own notice and stops before anything is started.
    if (password.isEmpty()) {
        window->UserNotifyNeeded(LogEntryContainer(1, QStringLiteral("Не указан пароль")));
        return;
    }
    if (confirmation.isEmpty()) {
        window->UserNotifyNeeded(LogEntryContainer(1, QStringLiteral("Повторите введенный пароль")));
        return;
    }
    if (password != confirmation) {
        window->UserNotifyNeeded(LogEntryContainer(1, QStringLiteral("Введенные пароли не совпадают")));
        return;
    }

    // The store keeps a salted hash of the password, made on a worker
    // thread while the page shows it is busy.
    const User administrator(1, QStringLiteral("Администратор"), password, QString(), QString(), QString(), QString(),
                             1, QString(), false);
    // If Start refuses, the page is left as it was and no busy state is shown.
    if (!passwordWrite->Start(window->Core(), administrator, PasswordWrite::Kind::Update))
        return;
    ShowStoring(true);
}

void UserSettingsPage::ShowStoring(bool storing)
{
    changePasswordButton->setEnabled(!storing);
    // Finish waits for the password being stored; a password stored before
    // opens it again when this one is given up or refused.
    usersPageCompleted->setText(!storing && completed ? QStringLiteral("true") : QString());
    if (storing)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void UserSettingsPage::PasswordStored(int result)
{
    // completed must be set before ShowStoring(false), because that call reads it to fill the
    // field. In the other order Finish would stay disabled after a success.
    if (result == 0)
        completed = true;
    ShowStoring(false);
    if (result == 0) {
        // Only on success, and only when the page sits in a FirstRunWizard.
        if (auto* firstRun = qobject_cast<FirstRunWizard*>(wizard()))
            firstRun->HandEnterToWayOn();
    }
    ShellServices* window = Shell();
    // The page state is already updated; without a shell only the notice is skipped.
    if (!window)
        return;
    // A failure leaves completed as it was, so an earlier stored password still enables Finish.
    if (result != 0) {
        window->UserNotifyNeeded(LogEntryContainer(2, QStringLiteral("Ошибка при смене пароля")));
        return;
    }
    window->UserNotifyNeeded(LogEntryContainer(0, QStringLiteral("Пароль успешно изменен")));
}

bool UserSettingsPage::IsStoring() const
{
    return passwordWrite->Busy();
}

void UserSettingsPage::initializePage()
{
    QWizardPage::initializePage();
    // initializePage runs every time the page is entered, and UniqueConnection stops the wizard's
    // finished signal from reaching GiveUp more than once.
    if (wizard())
        connect(wizard(), &QDialog::finished, this, &UserSettingsPage::GiveUp, Qt::UniqueConnection);
}

void UserSettingsPage::cleanupPage()
{
    GiveUp();
    QWizardPage::cleanupPage();
}

void UserSettingsPage::GiveUp()
{
    // Left (Back, or the wizard closed) before the new password was stored:
    // the change is given up and the password stays as it was.
    if (!passwordWrite->Busy())
        return;
    passwordWrite->Drop();
    ShowStoring(false);
}

#include "moc_usersettingspage.cpp"
