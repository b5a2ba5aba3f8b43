#include "kyldialog.h"

#include <QCloseEvent>
#include <QHideEvent>
#include <QKeyEvent>

#include "operatordialogs.h"
#include "shellservices.h"

const QString KylDialog::kEscapeTitle = QStringLiteral("Закрытие окна");
const QString KylDialog::kTypedWorkLost = QStringLiteral("Введенные данные будут потеряны. Закрыть окно?");
const QString KylDialog::kChangeLeftUnseen = QStringLiteral(
    "Запрос отправлен на сервер, ответ еще не получен. Если закрыть окно, ответ не будет показан, а операция "
    "может быть выполнена. Закрыть окно?");

KylDialog::KylDialog(QWidget* parent) : QDialog(parent) {}

KylDialog::~KylDialog() = default;

void KylDialog::done(int result)
{
    Ended();
    QDialog::done(result);
}

void KylDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    // Escape is pressed to leave, and sometimes by mistake: what would be
    // lost is asked about, and one Enter keeps it.
    const QString question = EscapeQuestion();
    if (!question.isEmpty()) {
        ShellServices* shell = Shell();
        OperatorDialogs* dialogs = shell ? shell->Dialogs() : nullptr;
        if (!dialogs || !dialogs->AskDefaultNo(kEscapeTitle, question))
            return;
    }
    reject();
}

void KylDialog::closeEvent(QCloseEvent* event)
{
    // A shown dialog is rejected by QDialog's own handling, which comes
    // back through done(); a hidden one does not get that far.
    if (!isVisible())
        Ended();
    QDialog::closeEvent(event);
}

void KylDialog::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        Ended();
}

#include "moc_kyldialog.cpp"
