#include "paymentwindow.h"

#include <QLabel>
#include <QVBoxLayout>

PaymentWindow::PaymentWindow(const Provider& provider, QWidget* parent) : QDialog(parent)
{
    BuildForm();
    SetProvider(provider);
}

PaymentWindow::PaymentWindow(QWidget* parent) : QDialog(parent)
{
    BuildForm();
}

void PaymentWindow::BuildForm()
{
    setObjectName(QStringLiteral("PaymentWindow"));
    auto* layout = new QVBoxLayout(this);
    providerMessageLabel = new QLabel(this);
    providerMessageLabel->setObjectName(QStringLiteral("providerMessageLabel"));
    providerMessageLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(providerMessageLabel);
}

void PaymentWindow::SetProvider(Provider provider)
{
    this->provider = provider;
    providerMessageLabel->setText(provider.Message);
}
