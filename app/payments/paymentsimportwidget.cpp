#include "paymentsimportwidget.h"

PaymentsImportWidget::PaymentsImportWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PaymentsImportWidget"));
}
