#include "encashmentdetailswidget.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QShowEvent>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "clock.h"
#include "reportstyle.h"
#include "shellservices.h"
#include "windowfit.h"

const QString EncashmentDetailsWidget::kCounting = QStringLiteral("Подсчет платежей за период...");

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
    layout->addWidget(detailsView);
    auto* row = new QHBoxLayout();
    row->addStretch();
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
    layout->addLayout(row);
    connect(performButton, &QPushButton::clicked, this, &EncashmentDetailsWidget::OnPerformEncashmentButtonClicked);
    connect(cancelButton, &QPushButton::clicked, this, &EncashmentDetailsWidget::OnCancelEncashmentButtonClicked);

    WindowFit::Fit(this, QSize(400, 300));
    summary.period = period;
    summary.end = Clock::Current().Now();
    detailsView->setPlainText(kCounting);
    EncashmentSummary::ReadInStretches(Shell() ? Shell()->Core() : nullptr, period, summary.end, this,
                                       [this](const EncashmentSummary& read) {
                                           summary = read;
                                           counted = true;
                                           detailsView->setPlainText(summary.Text());
                                           emit SummaryShown();
                                       });
}

void EncashmentDetailsWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        WindowFit::Centre(this);
}

void EncashmentDetailsWidget::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && performButton->isEnabled())
        performButton->click();
    else if (event->key() == Qt::Key_Escape && cancelButton->isEnabled())
        cancelButton->click();
    else
        QWidget::keyPressEvent(event);
}

void EncashmentDetailsWidget::OnPerformEncashmentButtonClicked()
{
    emit OnPerformEncashmentNeeded();
    close();
}

void EncashmentDetailsWidget::OnCancelEncashmentButtonClicked()
{
    emit OnEncashmentCancelled();
    close();
}

#include "moc_encashmentdetailswidget.cpp"
