#include "generatekeyspage.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QProgressBar>
#include <QPushButton>
#include <QWizard>
#include <QVBoxLayout>

#include <cstdio>

#include "AtomicFile.h"
#include "InstallSettings.h"
#include "common/ownremoval.h"
#include "paymentfieldvalidator.h"
#include "firstrunwizard.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "shellservices.h"
#include "wizardsupport.h"

namespace {

const QString kWarningTitle = QStringLiteral("Предупреждение");

// Replaces `target` by `source` in one step (same folder).
bool MoveOver(const QString& source, const QString& target)
{
    return std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0;
}

} // namespace

const QString GenerateKeysPage::kRegistrationFailed =
    QStringLiteral("Ключ не зарегистрирован на сервере, повторите регистрацию");
const QString GenerateKeysPage::kMayBeRegistered = QStringLiteral(
    "Ключ мог быть зарегистрирован на сервере. Созданные ключи сохранены и не будут заменены новыми: нажмите "
    "«Сгенерировать» еще раз, чтобы отправить на сервер те же ключи, или узнайте в службе поддержки процессингового "
    "центра, зарегистрирован ли ключ.");
const QString GenerateKeysPage::kEarlierMayBeRegistered = QStringLiteral(
    "Ключ мог быть зарегистрирован на сервере при предыдущей попытке, ответ на которую не был получен. Созданные "
    "ключи сохранены и не будут заменены новыми: узнайте в службе поддержки процессингового центра, зарегистрирован "
    "ли ключ, и повторите регистрацию: будут отправлены те же ключи.");

const QString GenerateKeysPage::kBadPoint = QStringLiteral(
    "Номер точки может содержать только латинские буквы, цифры и знаки, без пробелов, не более %1 символов");
const QString GenerateKeysPage::kLongLogin = QStringLiteral("Логин агента не может быть длиннее %1 символов");

namespace {
// Printable ASCII without the blank, in the validator's dialect.
const QString kPointExpression = QStringLiteral("[!-~]*");
} // namespace

QString GenerateKeysPage::PointProblem(const QString& point)
{
    if (point.size() > kMaxPointLength || !PaymentFieldValidator(kPointExpression).Matches(point))
        return kBadPoint.arg(kMaxPointLength);
    return {};
}

QString GenerateKeysPage::LoginProblem(const QString& login)
{
    if (login.size() > kMaxLoginLength)
        return kLongLogin.arg(kMaxLoginLength);
    return PaymentFieldValidator::CharacterProblem(login);
}

GenerateKeysPage::GenerateKeysPage(QWidget* parent) : QWizardPage(parent)
{
    setObjectName(QStringLiteral("GenerateKeysPage"));
    resize(472, 437);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setTitle(QStringLiteral("Шаг 2 из 4"));
    setSubTitle(QStringLiteral("Генерация криптографических ключей"));

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Регистрационные данные"), this);
    group->setObjectName(QStringLiteral("registrationDataGroupBox"));
    auto* grid = new QGridLayout(group);
    auto addRow = [group, grid](int row, const char* labelName, const QString& text, const char* editName) {
        auto* label = new QLabel(text, group);
        label->setObjectName(QLatin1String(labelName));
        auto* edit = new QLineEdit(group);
        edit->setObjectName(QLatin1String(editName));
        grid->addWidget(label, row * 2, 0);
        grid->addWidget(edit, row * 2 + 1, 0);
        return edit;
    };
    pointIDBox = addRow(0, "pointIDLabel", QStringLiteral("№ точки"), "pointIDBox");
    loginBox = addRow(1, "loginLabel", QStringLiteral("Логин"), "loginBox");
    passwordBox = addRow(2, "passwordLabel", QStringLiteral("Код регистрации ключей"), "passwordBox");
    passwordBox->setEchoMode(QLineEdit::Password);
    // What the header and the envelope cannot carry is refused as it is typed.
    pointIDBox->setMaxLength(kMaxPointLength);
    pointIDBox->setValidator(new PaymentFieldValidator(kPointExpression, pointIDBox));
    loginBox->setMaxLength(kMaxLoginLength);
    loginBox->setValidator(new PaymentFieldValidator(loginBox));
    // A character the point box refuses (Cyrillic, a blank) is not dropped
    // without a word: the reason shows under the box until the box is emptied.
    pointHint = new QLabel(group);
    pointHint->setObjectName(QStringLiteral("pointHintLabel"));
    pointHint->setTextFormat(Qt::PlainText);
    pointHint->setWordWrap(true);
    pointHint->setStyleSheet(QStringLiteral("color: #b00020;"));
    pointHint->hide();
    grid->addWidget(pointHint, 6, 0);
    connect(pointIDBox, &QLineEdit::inputRejected, this, [this]() {
        pointHint->setText(kBadPoint.arg(kMaxPointLength));
        pointHint->show();
    });
    connect(pointIDBox, &QLineEdit::textChanged, pointHint, [this](const QString& text) {
        if (text.isEmpty())
            pointHint->hide();
    });
    layout->addWidget(group);

    auto* hintGroup = new QGroupBox(QStringLiteral("Описание"), this);
    hintGroup->setObjectName(QStringLiteral("genKeysHintGroupBox"));
    auto* hintLayout = new QVBoxLayout(hintGroup);
    auto* hint = new QLabel(QStringLiteral("Регистрационные данные необходимо получить у менеджера. "), hintGroup);
    hint->setObjectName(QStringLiteral("genKeysHintLabel"));
    hint->setWordWrap(true);
    hintLayout->addWidget(hint);
    layout->addWidget(hintGroup);

    keysGenerationProgressBar = new QProgressBar(this);
    keysGenerationProgressBar->setObjectName(QStringLiteral("keysGenerationProgressBar"));
    keysGenerationProgressBar->setValue(0);
    keysGenerationProgressBar->setTextVisible(false);
    layout->addWidget(keysGenerationProgressBar);

    generateKeysButton = new QPushButton(QStringLiteral("Сгенерировать"), this);
    generateKeysButton->setObjectName(QStringLiteral("generateKeysButton"));
    generateKeysButton->setMinimumSize(121, 30);
    generateKeysButton->setMaximumWidth(130);
    layout->addWidget(generateKeysButton);
    layout->addStretch();

    // Hidden completion fields: never shown, never in a layout.
    pointIdField = new QLineEdit(this);
    pointIdField->setVisible(false);
    pageCompleted = new QLineEdit(this);
    pageCompleted->setVisible(false);
    registerField(QStringLiteral("pointID*"), pointIdField);
    registerField(QStringLiteral("pageCompleted*"), pageCompleted);
    completed = false;

    QMetaObject::connectSlotsByName(this);
}

QString GenerateKeysPage::PendingPath(const QString& keyPath)
{
    return keyPath + QStringLiteral(".pending");
}

QString GenerateKeysPage::SentMarkPath(const QString& dataPath)
{
    return dataPath + QStringLiteral("/keys/pending.sent");
}

QString GenerateKeysPage::PrivateKeyPath() const
{
    return Shell()->GetDataPath() + QStringLiteral("/keys/private.pem");
}

QString GenerateKeysPage::PublicKeyPath() const
{
    return Shell()->GetDataPath() + QStringLiteral("/keys/public.pem");
}

void GenerateKeysPage::Log(int level, const QString& text) const
{
    shell::Log(level, text);
}

void GenerateKeysPage::DropPending() const
{
    OwnRemoval::File(PendingPath(PrivateKeyPath()));
    OwnRemoval::File(PendingPath(PublicKeyPath()));
}

bool GenerateKeysPage::MovePendingIntoPlace() const
{
    // Two renames within one folder. The private key goes last: it is the
    // one requests are signed with, so it changes only once its public half
    // is in place. A move a kill cut short is finished: what is pending
    // still is moved, what was moved already is in place.
    for (const QString& key : {PublicKeyPath(), PrivateKeyPath()}) {
        if (QFile::exists(PendingPath(key)) && !MoveOver(PendingPath(key), key))
            return false;
    }
    return true;
}

bool GenerateKeysPage::WriteSentMark(QString* error) const
{
    return AtomicFile::Write(SentMarkPath(Shell()->GetDataPath()), QByteArrayLiteral("sent\n"), AtomicFile::kOwnerOnly,
                             error);
}

QString GenerateKeysPage::KeyToSend()
{
    ShellServices* shell = Shell();
    ITavCore* core = shell->Core();
    const QString privateKey = PrivateKeyPath();
    const QString publicKey = PublicKeyPath();
    sentBefore = QFile::exists(SentMarkPath(shell->GetDataPath()));
    if (sentBefore) {
        // An earlier upload of the pending pair got no answer that says what
        // became of it: the server may hold its public half. That pair goes
        // again, and no new one is made.
        if (QFile::exists(PendingPath(publicKey))) {
            Log(1, QStringLiteral("Sending the pending key pair again: an earlier upload of it may have been "
                                  "registered"));
            return PendingPath(publicKey);
        }
        // Its move into place was cut short after the server took it: the
        // pair in place is that pair.
        if (QFile::exists(publicKey) && MovePendingIntoPlace()) {
            Log(1, QStringLiteral("Sending the key pair in place again: its upload may have been registered"));
            return publicKey;
        }
        // No pair is left that the mark could speak for.
        Log(1, QStringLiteral("The mark of a sent key pair names no pair, it is removed"));
        OwnRemoval::File(SentMarkPath(shell->GetDataPath()));
        sentBefore = false;
    }

    Log(0, QStringLiteral("Starting to generate keys...\nPrivate key: %1\nPublic key: %2\nKey length: %3")
               .arg(privateKey, publicKey)
               .arg(kKeyBits));
    DropPending();
    QString passPhrase = shell->Installation().AgentKeyPassPhrase();
    const bool generated = core->GenerateKeys(PendingPath(privateKey), PendingPath(publicKey), passPhrase, kKeyBits);
    SecretMemory::Wipe(passPhrase);
    if (!generated) {
        DropPending();
        shell->Dialogs()->NotifyTitled(
            2, QStringLiteral("Ошибка"),
            QStringLiteral("Генерация ключей не выполнена, обратитесь в службу технической поддержки"));
        return QString();
    }
    Log(0, QStringLiteral("Keys successfuly generated, sending keys to server"));
    return PendingPath(publicKey);
}

void GenerateKeysPage::on_generateKeysButton_clicked()
{
    ShellServices* shell = Shell();
    if (!shell || !shell->Core() || waiting)
        return;
    ITavCore* core = shell->Core();
    OperatorDialogs* dialogs = shell->Dialogs();

    if (pointIDBox->text().isEmpty()) {
        dialogs->NotifyTitled(1, kWarningTitle, QStringLiteral("Не указан номер точки"));
        return;
    }
    if (loginBox->text().isEmpty()) {
        dialogs->NotifyTitled(1, kWarningTitle, QStringLiteral("Не указан логин агента"));
        return;
    }
    // Text put in without typing (pasted past the validators) is checked again.
    for (const QString& problem : {PointProblem(pointIDBox->text()), LoginProblem(loginBox->text())}) {
        if (!problem.isEmpty()) {
            dialogs->NotifyTitled(1, kWarningTitle, problem);
            return;
        }
    }
    if (passwordBox->text().isEmpty()) {
        dialogs->NotifyTitled(1, kWarningTitle, QStringLiteral("Не указан код регистрации ключей"));
        return;
    }
    const QString host = FirstRun::FirstHost(shell->ServerGroupHosts(), field(QStringLiteral("processingUrl")).toInt());
    if (host.isEmpty()) {
        dialogs->NotifyTitled(1, kWarningTitle,
                              QStringLiteral("В предыдущем диалоге не был указан адрес процессингового центра"));
        return;
    }
    core->SetServerHost(host);

    const QString proxyAddress = field(QStringLiteral("proxyAddress")).toString();
    if (!proxyAddress.isEmpty()) {
        QNetworkProxy::setApplicationProxy(FirstRun::ProxyFromFields(
            proxyAddress, field(QStringLiteral("proxyPort")).toString(), field(QStringLiteral("proxyLogin")).toString(),
            field(QStringLiteral("proxyPassword")).toString(), field(QStringLiteral("proxyType")).toInt()));
    }

    // The reply stores what was sent, whatever the page shows by then.
    sentPoint = pointIDBox->text();
    sentLogin = loginBox->text();
    sentGroup = field(QStringLiteral("processingUrl")).toInt();
    pointIdField->setText(sentPoint);

    FirstRun::ConnectShellSignal(true, SIGNAL(KeyUploadAnswered(int)), this, SLOT(OnKeyUploadAnswered(int)));
    waiting = true;
    LockInput(true);
    generateKeysButton->setEnabled(false);
    keysGenerationProgressBar->setMinimum(0);
    keysGenerationProgressBar->setMaximum(0);

    const QString keyToSend = KeyToSend();
    if (keyToSend.isEmpty()) {
        Finish();
        LockInput(false);
        generateKeysButton->setEnabled(true);
        return;
    }
    // On disk before the pair leaves: from then on the server may hold its
    // public half, and nothing deletes the pair but a refusal of it.
    QString markError;
    if (!WriteSentMark(&markError)) {
        Log(2, QStringLiteral("Key upload not sent: the mark of a sent key pair cannot be written: %1").arg(markError));
        Conclude(AnswerMeaning::Meaning::Refused);
        return;
    }
    if (!core->LoadKeyToServer(keyToSend, sentPoint, sentLogin, passwordBox->text(), shell->Window(),
                               "1OnKeySentToServer()")) {
        // Nothing went out, so no answer will come: end the step here.
        Log(2, QStringLiteral("Error while sending key to server, request was not sent"));
        Conclude(AnswerMeaning::Meaning::Refused);
        return;
    }
    Log(0, QStringLiteral("Keys successfuly sent to server"));
}

void GenerateKeysPage::Finish()
{
    waiting = false;
    // The bar shows what was done: full only once the server took the key.
    keysGenerationProgressBar->setMaximum(100);
    keysGenerationProgressBar->setValue(0);
    FirstRun::ConnectShellSignal(false, SIGNAL(KeyUploadAnswered(int)), this, SLOT(OnKeyUploadAnswered(int)));
}

void GenerateKeysPage::OnKeyUploadAnswered(int meaning)
{
    // A value no meaning has says nothing of the pair: it may be registered.
    const auto said = AnswerMeaning::Meaning(meaning);
    Conclude(said == AnswerMeaning::Meaning::Done || said == AnswerMeaning::Meaning::Refused
                 ? said
                 : AnswerMeaning::Meaning::Unknown);
}

void GenerateKeysPage::Conclude(AnswerMeaning::Meaning meaning)
{
    Finish();
    const QString mark = SentMarkPath(Shell() ? Shell()->GetDataPath() : QString());
    const auto tell = [](int level, const QString& text) {
        if (Shell())
            Shell()->UserNotifyNeeded(LogEntryContainer(level, text));
    };
    const auto again = [this]() {
        LockInput(false);
        generateKeysButton->setEnabled(true);
    };
    switch (meaning) {
    case AnswerMeaning::Meaning::Done:
        if (MovePendingIntoPlace())
            break;
        // The server holds the pair: it stays pending, and goes again.
        Log(2, QStringLiteral("Error while moving the registered keys into place: they stay pending and are sent "
                              "again with the next try"));
        again();
        tell(1, kMayBeRegistered);
        return;
    case AnswerMeaning::Meaning::Refused:
        if (sentBefore) {
            Log(1, QStringLiteral("Key upload refused or not sent, but an earlier upload of the same pair may have "
                                  "been registered: the pair is kept"));
            again();
            tell(1, kEarlierMayBeRegistered);
            return;
        }
        // Nothing of this pair reached a server that kept it: it goes, its
        // mark first, so that a mark never speaks for a pair half gone.
        OwnRemoval::File(mark);
        DropPending();
        again();
        tell(2, kRegistrationFailed);
        return;
    case AnswerMeaning::Meaning::Unknown:
        Log(1, QStringLiteral("Key upload outcome is unknown: the pending key pair is kept and sent again with the "
                              "next try"));
        again();
        tell(1, kMayBeRegistered);
        return;
    }
    // A kill from here on resumes at the next step: the key is registered.
    if (auto* firstRun = qobject_cast<FirstRunWizard*>(wizard())) {
        FirstRunProgress& progress = firstRun->Progress();
        progress.keysRegistered = true;
        progress.point = sentPoint;
        progress.login = sentLogin;
        progress.group = sentGroup;
        firstRun->SaveProgress();
    }
    OwnRemoval::File(mark);
    MarkRegistered(sentPoint, sentLogin);
}

void GenerateKeysPage::MarkRegistered(const QString& point, const QString& login)
{
    sentPoint = point;
    sentLogin = login;
    pointIDBox->setText(point);
    loginBox->setText(login);
    LockInput(true);
    generateKeysButton->setEnabled(false);
    keysGenerationProgressBar->setMaximum(100);
    keysGenerationProgressBar->setValue(100);
    pointIdField->setText(point);
    pageCompleted->setText(QStringLiteral("true"));
    completed = true;
    if (Shell())
        Shell()->Settings().PointID = point;
    // The way on is "Далее": Enter takes it (the disabled button would
    // otherwise hand the focus, and Enter, to "Назад").
    if (auto* next = wizard() ? qobject_cast<QPushButton*>(wizard()->button(QWizard::NextButton)) : nullptr) {
        next->setDefault(true);
        next->setFocus();
    }
}

void GenerateKeysPage::LockInput(bool locked)
{
    for (QLineEdit* edit : {pointIDBox, loginBox, passwordBox})
        edit->setReadOnly(locked);
    // Setting the completion field lets the wizard open Back again.
    if (wizard() && wizard()->currentPage() == this)
        wizard()->button(QWizard::BackButton)->setEnabled(!locked);
}

#include "moc_generatekeyspage.cpp"
