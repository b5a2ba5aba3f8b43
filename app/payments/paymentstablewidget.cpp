#include "paymentstablewidget.h"

#include <QMainWindow>
#include <QNetworkReply>
#include <QTreeWidget>

#include "itavcore.h"
#include "mainwindow.h"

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
    if (!g_mainWindow || !g_mainWindow->core)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    g_mainWindow->core->FillPaymentsCache(paymentsCache, now.addDays(-1), now);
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
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && g_mainWindow && g_mainWindow->core)
        g_mainWindow->core->ReadResponse(reply);
}

void PaymentsTableWidget::OnAbandonResultReceived()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && g_mainWindow && g_mainWindow->core)
        g_mainWindow->core->ReadResponse(reply);
}
