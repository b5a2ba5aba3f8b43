#include "paymentstablewidget.h"

#include <QMainWindow>
#include <QNetworkReply>
#include <QTreeWidget>

#include "itavcore.h"
#include "clock.h"
#include "shellservices.h"

PaymentsTableWidget::PaymentsTableWidget(QMainWindow* parent)
    : QDockWidget(parent), paymentsCache(new PaymentsCache)
{
    setObjectName(QStringLiteral("PaymentsTableWidget"));
    setWindowTitle(QStringLiteral("Журнал платежей"));
    paymentsView = new QTreeWidget(this);
    paymentsView->setObjectName(QStringLiteral("paymentsView"));
    setWidget(paymentsView);
}

PaymentsTableWidget::~PaymentsTableWidget()
{
    delete paymentsCache;
}

void PaymentsTableWidget::ReloadPayments()
{
    *paymentsCache = PaymentsCache();
    ShellServices* shell = Shell();
    if (!shell || !shell->Core())
        return;
    const QDateTime now = Clock::Current().Now();
    shell->Core()->FillPaymentsCache(paymentsCache, now.addDays(-1), now);
    paymentsView->clear();
    auto* processed = new QTreeWidgetItem(paymentsView, QStringList{QStringLiteral("Обработанные")});
    for (const PaymentsCacheEntry& entry : paymentsCache->processed)
        new QTreeWidgetItem(processed, QStringList{entry.ProviderName});
}

void PaymentsTableWidget::OnPaymentRegistered(int localId)
{
    Q_UNUSED(localId);
}

void PaymentsTableWidget::OnAbandonCheckResultReceived()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && Shell() && Shell()->Core())
        Shell()->Core()->ReadResponse(reply);
}

void PaymentsTableWidget::OnAbandonResultReceived()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && Shell() && Shell()->Core())
        Shell()->Core()->ReadResponse(reply);
}
