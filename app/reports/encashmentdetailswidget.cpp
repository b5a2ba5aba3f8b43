/*
 * Shows the summary of an encashment period in a read-only text view, with an apply button and a
 * cancel button below it. The constructor starts reading the summary in stretches and shows a
 * counting text until the callback stores the summary, marks it counted and emits SummaryShown.
 * The apply button checks the CloseEncashment permission and asks a default-no question built from
 * the summary. Only on yes does it emit OnPerformEncashmentNeeded and close. The cancel button, or
 * Escape, emits OnEncashmentCancelled and closes.
 */
#include "encashmentdetailswidget.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QShowEvent>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "clock.h"
#include "operatordialogs.h"
#include "permissions.h"
#include "reportstyle.h"
#include "shellservices.h"
#include "windowfit.h"

const QString EncashmentDetailsWidget::kCounting = QStringLiteral("Подсчет платежей за период...");
const QString EncashmentDetailsWidget::kCloseTitle = QStringLiteral("Закрытие периода инкассации");
const QString EncashmentDetailsWidget::kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");

EncashmentDetailsWidget::EncashmentDetailsWidget(Encashment period, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("EncashmentDetailsWidget"));
    setWindowTitle(QStringLiteral("Form"));
    resize(400, 300);
    setStyleSheet(ReportStyle::kWindow);

    auto* layout = new QVBoxLayout(this);
    detailsView = new QTextEdit(this);
    detailsView->setObjectName(QStringLiteral("EncashmentDetailsView"));
    detailsView->setReadOnly(true);
    // Tab goes on to the buttons.
    detailsView->setTabChangesFocus(true);
    layout->addWidget(detailsView);
    auto* row = new QHBoxLayout();
    row->addStretch();
    // Each button is 85 by 31 with a 24-pixel icon and is added after the stretch, so both buttons
    // sit at the right in the order they are made.
    auto makeButton = [this, row](const char* name, const char* icon) {
        auto* button = new QPushButton(this);
        button->setObjectName(QLatin1String(name));
        button->setFixedSize(85, 31);
        button->setIcon(QIcon(QLatin1String(icon)));
        button->setIconSize(QSize(24, 24));
        row->addWidget(button);
        return button;
    };
    performButton = makeButton("performEncashmentButton", ":/icons/images/applyButton.24x24.png");
    cancelButton = makeButton("cancelEncashmentButton", ":/icons/images/cancelButton.24x24.png");
    // The buttons show icons only: their words are in their tooltips and for
    // screen readers.
    performButton->setToolTip(QStringLiteral("Закрыть период инкассации (спросит подтверждение)"));
    performButton->setAccessibleName(QStringLiteral("Закрыть период инкассации"));
    cancelButton->setToolTip(QStringLiteral("Отмена (Esc)"));
    cancelButton->setAccessibleName(QStringLiteral("Отмена"));
    layout->addLayout(row);
    connect(performButton, &QPushButton::clicked, this, &EncashmentDetailsWidget::OnPerformEncashmentButtonClicked);
    connect(cancelButton, &QPushButton::clicked, this, &EncashmentDetailsWidget::OnCancelEncashmentButtonClicked);

    WindowFit::Fit(this, QSize(400, 300));
    // The period and end are set before the read starts, so Summary() already names the period
    // during counting; the read and the close question use this same end.
    summary.period = period;
    summary.end = Clock::Current().Now();
    // Set before the read starts because the read's first turn runs inside ReadInStretches and may
    // finish there, replacing this text at once.
    detailsView->setPlainText(kCounting);
    // Without a shell, the core passed is null and the read finishes in its first stretch with
    // default figures.
    EncashmentSummary::ReadInStretches(Shell() ? Shell()->Core() : nullptr, period, summary.end, this,
                                       [this](const EncashmentSummary& read) {
                                           summary = read;
                                           // Counted is set before SummaryShown is emitted, so a
                                           // receiver already sees Counted() as true.
                                           counted = true;
                                           detailsView->setPlainText(summary.Text());
                                           emit SummaryShown();
                                       });
}

void EncashmentDetailsWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only a show that the program requests recentres the window; a spontaneous show from the
    // window system leaves it where it is.
    if (!event->spontaneous())
        WindowFit::CentreOver(this, parentWidget());
}

void EncashmentDetailsWidget::keyPressEvent(QKeyEvent* event)
{
    // Enter presses the button the keyboard is on (the ✓ asks before it
    // closes anything); Escape is the ✗.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // When focus is on the text view or on any other widget that is not a button, Enter is
        // consumed and does nothing.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
            button->click();
    } else if (event->key() == Qt::Key_Escape && cancelButton->isEnabled()) {
        cancelButton->click();
    } else {
        QWidget::keyPressEvent(event);
    }
}

void EncashmentDetailsWidget::OnPerformEncashmentButtonClicked()
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    // Without the right, the operator is notified at level 1 and the window stays open.
    if (!shell->May(Permissions::Act::CloseEncashment)) {
        shell->Dialogs()->Notify(1, kNoRights);
        return;
    }
    // The close cannot be undone: asked, "Нет" the default; the summary stays
    // open on "Нет".
    if (!shell->Dialogs()->AskDefaultNo(kCloseTitle, summary.CloseQuestion()))
        return;
    emit OnPerformEncashmentNeeded();
    close();
}

void EncashmentDetailsWidget::OnCancelEncashmentButtonClicked()
{
    emit OnEncashmentCancelled();
    close();
}

#include "moc_encashmentdetailswidget.cpp"
