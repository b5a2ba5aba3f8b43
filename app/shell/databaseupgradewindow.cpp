/*
 * Shows a modal progress dialog for database and program upgrade steps that the operator cannot
 * dismiss until Finish is called, since closeEvent and reject do nothing before then. The caller
 * drives it with ShowStep for numbered steps, and with ShowScript and ShowProgramCheck for timed
 * runs measured against a limit. While another program holds the database file it calls
 * ShowHeldFile, which reveals the Выход button whose click is passed on as QuitAsked. A one-second
 * ticker keeps the elapsed-time line current from construction until Finish.
 */
#include "databaseupgradewindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

const QString DatabaseUpgradeWindow::kTitle = QStringLiteral("Обновление базы данных");
const QString DatabaseUpgradeWindow::kHeading = QStringLiteral("Обновление базы данных…");
const QString DatabaseUpgradeWindow::kUndoing = QStringLiteral("Отмена прерванного шага…");
const QString DatabaseUpgradeWindow::kScriptHeading = QStringLiteral("Обновление базы данных по сценарию обновления…");
const QString DatabaseUpgradeWindow::kProgramCheckTitle = QStringLiteral("Обновление программы");
const QString DatabaseUpgradeWindow::kProgramCheckHeading = QStringLiteral("Проверка запуска новой версии программы…");
const QString DatabaseUpgradeWindow::kHeldTitle = QStringLiteral("Запуск программы");
const QString DatabaseUpgradeWindow::kHeldHeading = QStringLiteral("Файл базы данных занят другой программой");
const QString DatabaseUpgradeWindow::kScriptTrialHeading =
    QStringLiteral("Проверка сценария обновления базы данных…");

DatabaseUpgradeWindow::DatabaseUpgradeWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("databaseUpgradeWindow"));
    setWindowTitle(kTitle);
    setWindowModality(Qt::ApplicationModal);
    // No close button: the window goes when the steps are over.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Shown before the main window: its closing must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);

    // Kept as members because ShowScript, ShowHeldFile and ShowProgramCheck rewrite these texts
    // later.
    auto* heading = headingLabel = new QLabel(kHeading, this);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    auto* note = noteLabel = new QLabel(QStringLiteral("Программа обновлена, база данных переводится на новую версию. "
                                           "На большой истории платежей это может занять несколько минут. "
                                           "Не выключайте компьютер и не закрывайте программу."),
                            this);
    note->setWordWrap(true);
    stepLabel = new QLabel(this);
    stepLabel->setObjectName(QStringLiteral("upgradeStepLabel"));
    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("upgradeProgressBar"));
    bar->setTextVisible(false);
    elapsedLabel = new QLabel(this);
    elapsedLabel->setObjectName(QStringLiteral("upgradeElapsedLabel"));

    quitButton = new QPushButton(QStringLiteral("Выход"), this);
    quitButton->setObjectName(QStringLiteral("upgradeQuitButton"));
    // Without this the dialog could make Выход its default button, and Enter would press it.
    quitButton->setAutoDefault(false);
    // Stays hidden until ShowHeldFile, the only place that shows it.
    quitButton->hide();
    connect(quitButton, &QPushButton::clicked, this, &DatabaseUpgradeWindow::QuitAsked);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addWidget(stepLabel);
    layout->addWidget(bar);
    layout->addWidget(elapsedLabel);
    layout->addWidget(quitButton, 0, Qt::AlignRight);
    setMinimumWidth(420);

    // Elapsed time counts from construction, so it covers every step shown later; the immediate
    // ShowElapsed call keeps the label from being empty during the first second.
    clock.start();
    ShowElapsed();
    ticker.setInterval(1000);
    connect(&ticker, &QTimer::timeout, this, &DatabaseUpgradeWindow::ShowElapsed);
    ticker.start();
}

void DatabaseUpgradeWindow::ShowStep(int step, int steps, int permille)
{
    // A zero or negative step gives range 0..0, which turns the bar into a busy indicator.
    if (step <= 0) {
        // Before the first step: a change a stopped run left half made is
        // undone; how long that takes is not known.
        stepLabel->setText(kUndoing);
        bar->setRange(0, 0);
        return;
    }
    stepLabel->setText(QStringLiteral("Шаг %1 из %2").arg(step).arg(steps));
    // The bar counts the steps taken and the part of the running one done.
    bar->setRange(0, qMax(1, steps) * 1000);
    bar->setValue(qBound(0, (step - 1) * 1000 + qBound(0, permille, 1000), bar->maximum()));
}

void DatabaseUpgradeWindow::HoldTheWindow(bool hold)
{
    // A trial takes nothing the operator works with: the note stands beside
    // the work, and takes neither the keyboard nor the clicks.
    const Qt::WindowModality wanted = hold ? Qt::ApplicationModal : Qt::NonModal;
    // Set before the early return, so it follows hold even when the modality is already right.
    setAttribute(Qt::WA_ShowWithoutActivating, !hold);
    if (windowModality() == wanted)
        return;
    // Qt applies a modality change to a visible window only after it is hidden and shown again.
    const bool shown = isVisible();
    if (shown)
        hide();
    setWindowModality(wanted);
    if (shown)
        show();
}

void DatabaseUpgradeWindow::ShowScript(bool keep, qint64 elapsedMs, qint64 limitMs)
{
    HoldTheWindow(keep);
    headingLabel->setText(keep ? kScriptHeading : kScriptTrialHeading);
    noteLabel->setText(keep ? QStringLiteral("Сценарий обновления выполняется на базе данных рабочего места. "
                                             "Не выключайте компьютер и не закрывайте программу.")
                            : QStringLiteral("Сценарий обновления пробуется на копии базы данных рабочего места; "
                                             "ничего из него не сохраняется, работу можно продолжать. Сценарий, "
                                             "не завершившийся за отведённое время, будет отклонён."));
    // Whole seconds with a minimum of 1: a 500 ms limit shows 1, and 90500 ms shows 90.
    stepLabel->setText(QStringLiteral("Отведено: %1 с").arg(qMax<qint64>(1, limitMs / 1000)));
    bar->setRange(0, 1000);
    // Elapsed 30000 ms against a 60000 ms limit gives 500; past the limit the value stays at 1000,
    // and a zero limit avoids the division.
    bar->setValue(limitMs > 0 ? int(qBound(qint64(0), elapsedMs * 1000 / limitMs, qint64(1000))) : 0);
}

void DatabaseUpgradeWindow::ShowHeldFile(const QString& file)
{
    setWindowTitle(kHeldTitle);
    headingLabel->setText(kHeldHeading);
    noteLabel->setText(QStringLiteral("Другая программа работает с файлом базы данных %1 (например, копирует или "
                                      "проверяет его). Запуск продолжится сам, как только файл освободится. "
                                      "Чтобы не ждать, нажмите «Выход».")
                           .arg(file));
    stepLabel->clear();
    // The wait has no known length, so the bar is left busy.
    bar->setRange(0, 0);
    quitButton->show();
}

void DatabaseUpgradeWindow::ShowProgramCheck(bool inPlace, qint64 elapsedMs, qint64 limitMs)
{
    HoldTheWindow(inPlace);
    setWindowTitle(kProgramCheckTitle);
    headingLabel->setText(kProgramCheckHeading);
    noteLabel->setText(inPlace ? QStringLiteral("Новая версия программы запускается на своём месте, прежде чем будет "
                                                "обновлена база данных. Не выключайте компьютер и не закрывайте "
                                                "программу.")
                               : QStringLiteral("Новая версия программы пробно запускается на этом рабочем месте; "
                                                "ничего из программы ещё не заменено, работу можно продолжать."));
    stepLabel->setText(QStringLiteral("Отведено: %1 с").arg(qMax<qint64>(1, limitMs / 1000)));
    bar->setRange(0, 1000);
    bar->setValue(limitMs > 0 ? int(qBound(qint64(0), elapsedMs * 1000 / limitMs, qint64(1000))) : 0);
}

void DatabaseUpgradeWindow::Finish()
{
    finished = true;
    ticker.stop();
    // On a busy bar (range 0..0) this sets 0 and the bar stays busy.
    bar->setValue(bar->maximum());
    // finished is set before this call, otherwise closeEvent would ignore the close.
    close();
}

QString DatabaseUpgradeWindow::StepText() const
{
    return stepLabel->text();
}

void DatabaseUpgradeWindow::closeEvent(QCloseEvent* event)
{
    if (!finished) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void DatabaseUpgradeWindow::reject()
{
    // Escape does not close it either while the steps run.
    if (finished)
        QDialog::reject();
}

void DatabaseUpgradeWindow::ShowElapsed()
{
    const qint64 seconds = clock.elapsed() / 1000;
    // 125 seconds shows "2:05"; minutes are not wrapped into hours, so 3700 seconds shows "61:40".
    elapsedLabel->setText(QStringLiteral("Прошло: %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

#include "moc_databaseupgradewindow.cpp"
