#ifndef PAYMENTSIMPORTWIDGET_H
#define PAYMENTSIMPORTWIDGET_H

#include <QWidget>

// The window that imports payments from a CSV file.
class PaymentsImportWidget : public QWidget
{
    Q_OBJECT

public:
    explicit PaymentsImportWidget(QWidget* parent = nullptr);
};

#endif // PAYMENTSIMPORTWIDGET_H
