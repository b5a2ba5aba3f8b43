/*
 * Runs the operator's sign-in dialog. The constructor builds the form, fills the user list from
 * the core and wires each button to its on_..._clicked slot by object name. A sign-in builds its
 * password check on the window's thread, runs it on a worker, and answers in PasswordChecked,
 * which either fills the signed-in user and finishes or counts a wrong attempt. A reset compares
 * the typed code with the installation's reset code and hands the new password to PasswordWrite,
 * whose answer arrives in PasswordReset. The flags `finished` and `checking` and the count
 * `wrongPasswords` are shared by every handler, so a second click, a cancel during a check, or a
 * close after the end does nothing more.
 */
#include "authorizationwidget.h"

#include <QShowEvent>

#include <QComboBox>
#include <QFutureWatcher>
#include <QtConcurrent>
#include <QCryptographicHash>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "buttonstyle.h"
#include "InstallSettings.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "passwordwrite.h"
#include "shellservices.h"
#include "windowfit.h"

const QString AuthorizationWidget::kNoUser = QStringLiteral("Не выбран пользователь");
const QString AuthorizationWidget::kEmptyPassword = QStringLiteral("Использование пустого пароля запрещено");
const QString AuthorizationWidget::kWrongPassword = QStringLiteral("Пароль указан неверно");
const QString AuthorizationWidget::kTooManyAttempts =
    QStringLiteral("Превышено допустимое количество попыток ввода пароля");
const QString AuthorizationWidget::kResetSelectAdministrator =
    QStringLiteral("Выберите учетную запись администратора для сброса пароля");
const QString AuthorizationWidget::kResetEnterCode = QStringLiteral("Введите код сброса пароля в поле \"Пароль\"");
const QString AuthorizationWidget::kResetWrongCode = QStringLiteral("Код сброса пароля указан неверно");
const QString AuthorizationWidget::kResetNotConfigured = QStringLiteral(
    "Сброс пароля администратора не настроен для этой установки, обратитесь в службу технической поддержки");
const QString AuthorizationWidget::kResetDone = QStringLiteral(
    "Пароль администратора сброшен на пароль сброса, заданный в настройках установки. Войдите в систему с этим "
    "паролем");
const QString AuthorizationWidget::kResetFailed = QStringLiteral("Ошибка при сбросе пароля администратора");

namespace {

const char kStyleSheet[] =
    "QDialog { background-color: #dbd9d9; color: #1b1b1b; }\n"
    "QGroupBox, QLineEdit, QComboBox { border: 2px solid #585757; border-radius: 5px; }\n"
    "QLineEdit { background-color: white; }\n"
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); }\n"
    KESTRUM_DISABLED_BUTTON_STYLE
    "QPushButton:pressed { background-color: #696969; }\n"
    "QPushButton:default { border-color: navy; }\n"
    "QComboBox::down-arrow { image: url(:/icons/images/arrowDown.16x16.png); }\n"
    KESTRUM_FOCUS_BUTTON_STYLE;

// Compares two texts in a time that does not depend on where they differ.
bool SameSecret(const QString& a, const QString& b)
{
    // Hashing both texts first makes the two byte arrays the same length (32 bytes of SHA-256), so
    // the loop always runs 32 times whatever the texts' lengths.
    const QByteArray ha = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
    // Differences are OR-ed in and the loop never stops early, so the time does not depend on the
    // first differing byte.
    unsigned char diff = 0;
    for (int i = 0; i < ha.size(); ++i)
        diff |= static_cast<unsigned char>(ha.at(i) ^ hb.at(i));
    return diff == 0;
}

} // namespace

void AuthorizationWidget::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for instance on restoring a minimised
    // window; only the show the program asks for centres the dialog, so a window the operator
    // moved stays where it is.
    if (!event->spontaneous())
        WindowFit::Centre(this);
}

AuthorizationWidget::AuthorizationWidget(bool firstRun, QWidget* parent)
    : QDialog(parent), firstRun(firstRun)
{
    setObjectName(QStringLiteral("AuthorizationWidget"));
    setWindowModality(Qt::ApplicationModal);
    setModal(true);
    // The height is pinned at 212 and the width may range only from 408 to 450.
    resize(450, 212);
    setMinimumSize(408, 212);
    setMaximumSize(450, 212);
    setStyleSheet(QString::fromUtf8(kStyleSheet));

    auto* grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setMinimumSize(128, 128);
    logo->setMaximumSize(170, 160);
    logo->setPixmap(QPixmap(QStringLiteral(":/icons/images/logo.png")));
    grid->addWidget(logo, 0, 0);

    auto* credentials = new QGroupBox(QStringLiteral("Авторизация"), this);
    credentials->setObjectName(QStringLiteral("credentialsGroupBox"));
    credentials->setFixedHeight(151);
    auto* fields = new QVBoxLayout(credentials);
    fields->setObjectName(QStringLiteral("verticalLayout"));
    fields->setContentsMargins(fields->contentsMargins().left(), 15, fields->contentsMargins().right(),
                               fields->contentsMargins().bottom());
    auto* loginLabel = new QLabel(QStringLiteral("Имя пользователя"), credentials);
    loginLabel->setObjectName(QStringLiteral("loginLabel"));
    fields->addWidget(loginLabel);
    userNameBox = new QComboBox(credentials);
    userNameBox->setObjectName(QStringLiteral("userNameBox"));
    userNameBox->setEditable(false);
    fields->addWidget(userNameBox);
    auto* passwordLabel = new QLabel(QStringLiteral("Пароль"), credentials);
    passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    fields->addWidget(passwordLabel);
    passwordBox = new QLineEdit(credentials);
    passwordBox->setObjectName(QStringLiteral("passwordBox"));
    passwordBox->setEchoMode(QLineEdit::Password);
    fields->addWidget(passwordBox);
    grid->addWidget(credentials, 0, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setObjectName(QStringLiteral("horizontalLayout"));
    resetPasswordButton = new QPushButton(QStringLiteral("Сбросить пароль"), this);
    // The object names of the three buttons must match the slot names, because connectSlotsByName
    // below connects their clicked signals by name; renaming one silently unhooks its handler.
    resetPasswordButton->setObjectName(QStringLiteral("resetPasswordButton"));
    resetPasswordButton->setMinimumSize(137, 30);
    loginButton = new QPushButton(QStringLiteral("Вход"), this);
    loginButton->setObjectName(QStringLiteral("loginButton"));
    loginButton->setMinimumSize(85, 30);
    // Enter signs in; without this the first button of the row, the reset,
    // would be the one Enter presses.
    loginButton->setDefault(true);
    cancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setMinimumSize(85, 30);
    buttons->addWidget(resetPasswordButton);
    buttons->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(loginButton);
    buttons->addWidget(cancelButton);
    grid->addLayout(buttons, 1, 0, 1, 2);

    setTabOrder(userNameBox, passwordBox);
    setTabOrder(passwordBox, loginButton);
    setTabOrder(loginButton, cancelButton);
    setTabOrder(cancelButton, resetPasswordButton);

    QMetaObject::connectSlotsByName(this);

    // The writer is a child of the dialog, so it is destroyed with it.
    passwordReset = new PasswordWrite(this);
    connect(passwordReset, &PasswordWrite::Stored, this, &AuthorizationWidget::PasswordReset);

    wrongPasswords = 0;
    finished = false;
    // Without a shell or a core the list stays empty, and any sign-in then stops at the kNoUser
    // warning.
    if (Shell() && Shell()->Core())
        userNameBox->addItems(Shell()->Core()->GetUserNames());
    if (userNameBox->count() > 0)
        userNameBox->setCurrentIndex(0);

    // What the operator types at the start of a shift is the password.
    passwordBox->setFocus();

    // Both handlers can be reached twice, once by a button and once by the dialog's accepted or
    // rejected, for example through the rejection that close() causes; the `finished` guard makes
    // the second call do nothing.
    connect(this, &QDialog::accepted, this, &AuthorizationWidget::on_loginButton_clicked);
    connect(this, &QDialog::rejected, this, &AuthorizationWidget::on_cancelButton_clicked);
    WindowFit::Fit(this, QSize(450, 212));
}

AuthorizationWidget::~AuthorizationWidget() = default;

void AuthorizationWidget::Warn(const QString& text)
{
    if (Shell())
        Shell()->Dialogs()->NotifyTitled(1, QStringLiteral("Предупреждение"), text);
}

void AuthorizationWidget::Notify(int level, const QString& text)
{
    shell::Notify(level, text);
}

void AuthorizationWidget::Finish(bool authorized)
{
    // Marked and closed before anyone hears of it: the closing rejects the
    // dialog, which then reports nothing more, and the first-run wizard that
    // may follow is not held behind this application-modal window.
    finished = true;
    close();
    emit OnUserAuthorized(authorized);
}

std::function<bool()> AuthorizationWidget::PasswordCheck(const QString& name, const QString& password)
{
    // Precondition: the shell and its core exist; on_loginButton_clicked checks both before
    // calling this.
    ITavCore* core = Shell()->Core();
    // A core that returns no check function is given one that always answers false, so the
    // password is rejected rather than the empty function being called on the worker.
    const auto check = [core, &name](const QString& typed) -> std::function<bool()> {
        PasswordCheckFn made = core->PasswordCheck(name, typed);
        if (!made)
            return []() { return false; };
        return made;
    };
    if (!firstRun)
        return check(password);
    // A first run lets the administrator in with the empty password the new
    // database gives him, but only while it really is empty. Where a password
    // was set already (a wizard stopped after its last page, or a reset), it
    // is that password that opens the workstation.
    const std::function<bool()> storedEmpty = check(QString());
    // Example on a first run: stored password empty and box empty gives storedEmpty(), which is
    // true, so the administrator gets in; stored "abc" and box empty gives false.
    if (password.isEmpty())
        return storedEmpty;
    const std::function<bool()> typed = check(password);
    // Both checks run on the worker. If the stored password is still empty, a typed "abc" is
    // refused; only once a password is set does the typed one decide, and `typed` is not called
    // when `storedEmpty()` is true.
    return [storedEmpty, typed]() { return !storedEmpty() && typed(); };
}

void AuthorizationWidget::WrongAttempt()
{
    // Example: counts 1 and 2 return at once; the third reaches kMaxWrongPasswords (3), shows the
    // error and ends the sign-in with Finish(false).
    ++wrongPasswords;
    if (wrongPasswords < kMaxWrongPasswords)
        return;
    if (Shell())
        Shell()->Dialogs()->NotifyTitled(2, QStringLiteral("Ошибка"), kTooManyAttempts);
    Finish(false);
}

void AuthorizationWidget::on_loginButton_clicked()
{
    // While a password is being checked nothing more is taken.
    if (finished || checking || !Shell() || !Shell()->Core())
        return;
    // The text is empty when the list has no users.
    const QString name = userNameBox->currentText();
    if (name.isEmpty()) {
        Warn(kNoUser);
        return;
    }
    const QString password = passwordBox->text();
    // An empty password is refused before any check, except on a first run, where it is the one
    // the administrator is expected to type.
    if (!firstRun && password.isEmpty()) {
        Warn(kEmptyPassword);
        return;
    }

    // The watcher is a child of the dialog; it deletes itself later once the result has been read
    // in its finished handler.
    SetChecking(true);
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, name]() {
        watcher->deleteLater();
        SetChecking(false);
        // Cancelled (or closed) meanwhile: the outcome goes to nobody.
        if (!finished)
            PasswordChecked(name, watcher->result());
    });
    // PasswordCheck(name, password) is evaluated here on the window's thread; only the function it
    // returns runs on the pool.
    watcher->setFuture(QtConcurrent::run(PasswordCheck(name, password)));
}

void AuthorizationWidget::PasswordChecked(const QString& name, bool accepted)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return;
    if (accepted) {
        // The role is looked up from the user's ID and the permissions from the role's ID, so
        // these three lines must keep this order.
        authorizedUser = ::CurrentUser();
        authorizedUser.user = core->GetUserByName(name);
        authorizedUser.role = core->GetUserRole(authorizedUser.user.ID);
        authorizedUser.permissions = core->GetPermissions(authorizedUser.role.ID);
        Finish(true);
        return;
    }

    // The warning is shown only when this attempt is not the last. With two earlier misses, 2 + 1
    // < 3 fails, so WrongAttempt's "too many attempts" error is the only message.
    if (wrongPasswords + 1 < kMaxWrongPasswords) {
        Warn(kWrongPassword);
        if (firstRun)
            passwordBox->clear();
    }
    WrongAttempt();
}

void AuthorizationWidget::SetChecking(bool busy)
{
    // The buttons that start a check or a reset rest meanwhile; "Отмена"
    // stays, and gives the check or the reset up.
    checking = busy;
    loginButton->setEnabled(!busy);
    resetPasswordButton->setEnabled(!busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// A password check still running is not stopped here; its result is dropped by the `finished` test
// in the watcher's handler.
void AuthorizationWidget::on_cancelButton_clicked()
{
    if (finished)
        return;
    finished = true;
    // A reset given up before its new password is stored changes nothing.
    if (passwordReset->Busy()) {
        passwordReset->Drop();
        SetChecking(false);
    }
    close();
    emit OnAuthorizationCancelled();
}

void AuthorizationWidget::on_resetPasswordButton_clicked()
{
    if (finished || checking || !Shell() || !Shell()->Core())
        return;
    // The reset works only with the first entry of the list selected, the account the reset
    // rewrites with ID 1.
    if (userNameBox->currentIndex() != 0) {
        Notify(1, kResetSelectAdministrator);
        return;
    }
    // The reset code is typed into the password field.
    const QString code = passwordBox->text();
    if (code.isEmpty()) {
        Notify(1, kResetEnterCode);
        return;
    }
    const InstallSettings& installation = Shell()->Installation();
    if (!installation.AdminResetConfigured()) {
        Notify(1, kResetNotConfigured);
        return;
    }
    ITavCore* core = Shell()->Core();
    // The local copy of the reset code is handed to SecretMemory::Wipe right after the comparison,
    // whatever its outcome.
    QString resetCode = installation.AdminResetCode();
    const bool same = SameSecret(code, resetCode);
    SecretMemory::Wipe(resetCode);
    if (!same) {
        // Each wrong code is written to the core's log before it counts as a wrong attempt.
        core->LoggingNeeded(LogEntryContainer(1, QStringLiteral("Wrong administrator password reset code entered")));
        // A wrong code is a wrong password: the reset cannot be used to try
        // codes without end.
        if (wrongPasswords + 1 < kMaxWrongPasswords)
            Notify(1, kResetWrongCode);
        WrongAttempt();
        return;
    }

    // The new password's salted hash is made on a worker thread, the window
    // answering meanwhile; the store then keeps it (PasswordReset).
    const User administrator(1, QStringLiteral("Администратор"), installation.AdminResetPassword(), QString(),
                             QString(), QString(), QString(), 1, QString(), false);
    // Start refuses while an earlier write still runs or without a core; the buttons then stay
    // enabled and nothing is shown.
    if (passwordReset->Start(core, administrator, PasswordWrite::Kind::Update))
        SetChecking(true);
}

// Called only for a write that was not dropped; a cancel disconnects the writer before its Stored
// signal.
void AuthorizationWidget::PasswordReset(int result)
{
    SetChecking(false);
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (result != 0) {
        Notify(2, kResetFailed);
        return;
    }
    // Without a core the success is not logged, but the operator is still told.
    if (core)
        core->LoggingNeeded(
            LogEntryContainer(0, QStringLiteral("Administrator password was reset with the reset code")));
    Notify(0, kResetDone);
}

#include "moc_authorizationwidget.cpp"
