#ifndef FASTPAYMENTWIDGET_H
#define FASTPAYMENTWIDGET_H

#include <QDockWidget>
#include <QString>

class ProvidersListWidget;

// The quick-payment dock "Быстрый платеж" with the provider tree.
class FastPaymentWidget : public QDockWidget
{
    Q_OBJECT

public:
    FastPaymentWidget(QString dataPath, QWidget* parent = nullptr);

    ProvidersListWidget* providersListWidget = nullptr;
};

#endif // FASTPAYMENTWIDGET_H
