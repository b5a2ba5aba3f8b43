#include "fastpaymentwidget.h"

#include <QVBoxLayout>

#include "providerslistwidget.h"

FastPaymentWidget::FastPaymentWidget(QString dataPath, QWidget* parent) : QDockWidget(parent)
{
    setObjectName(QStringLiteral("FastPaymentWidget"));
    setWindowTitle(QStringLiteral("Быстрый платеж"));
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    providersListWidget = new ProvidersListWidget(dataPath, content);
    providersListWidget->setObjectName(QStringLiteral("providersListWidget"));
    layout->addWidget(providersListWidget);
    setWidget(content);
}
