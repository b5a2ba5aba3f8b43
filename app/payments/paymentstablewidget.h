#ifndef PAYMENTSTABLEWIDGET_H
#define PAYMENTSTABLEWIDGET_H

#include <QDateTime>
#include <QDockWidget>

#include "common/records_payments.h"

class QMainWindow;
class QTreeWidget;

// The payments journal dock: unsent payments and payments in processing from
// the request queue, processed ones from the core database.
class PaymentsTableWidget : public QDockWidget
{
    Q_OBJECT

public:
    explicit PaymentsTableWidget(QMainWindow* parent = nullptr);
    ~PaymentsTableWidget() override;

    const PaymentsCache& Cache() const { return *paymentsCache; }

signals:
    void OnUnsentPaymentDeleted(int localId);

public slots:
    void ReloadPayments();
    void OnPaymentRegistered(int localId);
    void OnAbandonCheckResultReceived();
    void OnAbandonResultReceived();

private:
    QTreeWidget* paymentsView = nullptr;
    PaymentsCache* paymentsCache = nullptr;
};

#endif // PAYMENTSTABLEWIDGET_H
