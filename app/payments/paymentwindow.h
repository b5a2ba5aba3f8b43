#ifndef PAYMENTWINDOW_H
#define PAYMENTWINDOW_H

#include <QDialog>

#include "common/records_providers.h"

class QLabel;

// The payment dialog for one provider.
class PaymentWindow : public QDialog
{
    Q_OBJECT

public:
    PaymentWindow(const Provider& provider, QWidget* parent = nullptr);
    explicit PaymentWindow(QWidget* parent = nullptr);

    // Re-initialises the window for another provider.
    void SetProvider(Provider provider);
    Provider CurrentProvider() const { return provider; }

signals:
    void OnPaymentAdded();

private:
    void BuildForm();

    Provider provider;
    QLabel* providerMessageLabel = nullptr;
};

#endif // PAYMENTWINDOW_H
