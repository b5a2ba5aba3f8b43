/*
 * Builds the four-page first-run wizard, restyles its buttons, and resumes an interrupted run from
 * the progress record. The pages share the wizard's FirstRunProgress through Progress() and write
 * it with SaveProgress as their steps succeed. OnPageChanged re-enables the forward button on
 * pages whose step already succeeded, because going Back clears their fields. reject asks the
 * operator before letting the wizard close as rejected.
 */
#include "firstrunwizard.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>

#include "generatekeyspage.h"
#include "operatordialogs.h"
#include "shellservices.h"
#include "loaddictionariespage.h"
#include "processingsettingspage.h"
#include "usersettingspage.h"
#include "windowfit.h"

namespace {

const char kStyleSheet[] =
    "QWizard { background-color: #dbd9d9; }\n"
    "QLabel { color: #1b1b1b; }\n"
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; color: #1b1b1b; }\n"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; }\n"
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; padding: 0 8px; background: white; "
    "selection-background-color: darkgray; }\n";

} // namespace

const QString FirstRunWizard::kAbortQuestion = QStringLiteral(
    "Прервать первоначальную настройку? Программа будет закрыта, а все, что создано в папке данных %1, удалено: "
    "ключи (в том числе уже зарегистрированные на сервере), база данных, справочники и журналы.");

FirstRunWizard::FirstRunWizard(QWidget* parent, const QString& path) : QWizard(parent), progressPath(path)
{
    setObjectName(QStringLiteral("FirstRunWizard"));
    resize(561, 404);
    setMaximumSize(524287, 524287);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setStyleSheet(QString::fromUtf8(kStyleSheet));
    setWizardStyle(QWizard::ClassicStyle);
    setWindowTitle(QStringLiteral("Мастер первого запуска"));

    setPixmap(QWizard::WatermarkPixmap, QPixmap(QStringLiteral(":/logos/images/WizardLogo.png")));

    // Each entry pairs a wizard button with its caption. The loop also gives every button the same
    // minimum size.
    const struct
    {
        QWizard::WizardButton which;
        const char* text;
    } buttons[] = {{QWizard::BackButton, "Назад"},
                   {QWizard::NextButton, "Далее"},
                   {QWizard::CancelButton, "Прервать"},
                   {QWizard::FinishButton, "Готово"}};
    for (const auto& entry : buttons) {
        QAbstractButton* b = button(entry.which);
        b->setMinimumSize(90, 30);
        setButtonText(entry.which, QString::fromUtf8(entry.text));
        if (entry.which == QWizard::NextButton)
            b->setLayoutDirection(Qt::RightToLeft);
    }

    processingPage = new ProcessingSettingsPage(this);
    keysPage = new GenerateKeysPage(this);
    dictionariesPage = new LoadDictionariesPage(this);
    passwordPage = new UserSettingsPage(this);
    // The page ids set here are the PageId values that setStartId and OnPageChanged rely on.
    setPage(ProcessingSettings, processingPage);
    setPage(GenerateKeys, keysPage);
    setPage(LoadDictionaries, dictionariesPage);
    setPage(UserSettings, passwordPage);

    connect(this, &QWizard::currentIdChanged, this, &FirstRunWizard::OnPageChanged);
    WindowFit::Fit(this, QSize(561, 404));

    // A first run cut short goes on at the first step not done.
    if (!progressPath.isEmpty()) {
        progress = FirstRunProgress::Load(progressPath);
        if (progress.keysRegistered) {
            // The key page reads the server group back from this field, so a resumed run keeps the
            // group the key was registered under.
            setField(QStringLiteral("processingUrl"), progress.group);
            keysPage->MarkRegistered(progress.point, progress.login);
            if (progress.dictionariesLoaded)
                dictionariesPage->MarkLoaded();
            // A registered key skips pages 0 and 1. It starts at page 3 if the dictionaries were
            // also loaded, otherwise at page 2.
            setStartId(progress.dictionariesLoaded ? UserSettings : LoadDictionaries);
        }
    }
}

FirstRunWizard::~FirstRunWizard() = default;

bool FirstRunWizard::SaveProgress()
{
    // Without a record path there is nothing to write, and this counts as success.
    if (progressPath.isEmpty())
        return true;
    QString error;
    if (progress.Save(progressPath, &error))
        return true;
    // A write failure is logged when a shell exists, and the caller learns of it only through the
    // false return.
    if (Shell())
        Shell()->Log(2, QStringLiteral("Unable to record the first run's progress: %1").arg(error));
    return false;
}

void FirstRunWizard::HandEnterToWayOn()
{
    // Tries Next before Finish and takes the first one that is visible and enabled. If neither
    // qualifies, the default button is left unchanged.
    for (QWizard::WizardButton which : {QWizard::NextButton, QWizard::FinishButton}) {
        auto* button = qobject_cast<QPushButton*>(this->button(which));
        if (button && !button->isHidden() && button->isEnabled()) {
            button->setDefault(true);
            button->setFocus();
            return;
        }
    }
}

void FirstRunWizard::reject()
{
    ShellServices* shell = Shell();
    // Without a shell or its dialogs the wizard closes with no question asked. An answer of no
    // keeps the wizard open.
    if (shell && shell->Dialogs()
        && !shell->Dialogs()->AskDefaultNo(QStringLiteral("Прервать"), kAbortQuestion.arg(shell->GetDataPath())))
        return;
    QWizard::reject();
}

void FirstRunWizard::OnPageChanged(int id)
{
    // Going Back empties a page's fields; a page whose step succeeded keeps
    // its flag, which opens the way forward again. This only ever enables.
    switch (id) {
    case GenerateKeys:
        // Only enables, never disables, so a page whose step is not done keeps whatever state the
        // wizard gave its button.
        if (auto* page = qobject_cast<GenerateKeysPage*>(currentPage()); page && page->IsCompleted())
            button(QWizard::NextButton)->setEnabled(true);
        break;
    case LoadDictionaries:
        if (auto* page = qobject_cast<LoadDictionariesPage*>(currentPage()); page && page->IsCompleted())
            button(QWizard::NextButton)->setEnabled(true);
        break;
    case UserSettings:
        if (auto* page = qobject_cast<UserSettingsPage*>(currentPage()); page && page->IsCompleted())
            button(QWizard::FinishButton)->setEnabled(true);
        break;
    default:
        break;
    }
}

#include "moc_firstrunwizard.cpp"
