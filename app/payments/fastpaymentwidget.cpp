#include "fastpaymentwidget.h"

#include <QVBoxLayout>

#include "providerslistwidget.h"

FastPaymentWidget::FastPaymentWidget(QString dataPath, QWidget* parent) : QDockWidget(parent)
{
    setObjectName(QStringLiteral("FastPaymentWidget"));
    resize(250, 413);
    setMinimumSize(200, 250);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    setWindowTitle(QStringLiteral("Быстрый платеж"));
    setStyleSheet(QStringLiteral("QDockWidget::title { background: #585757; color: white; } "
                                 "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
                                 "QLineEdit { border: 2px solid #585757; border-radius: 5px; background: white; } "
                                 // The filter with the keyboard in it shows the amber frame of the
                                 // field the keyboard is on, as the buttons do: it is the main
                                 // window's first field, where the keyboard comes back.
                                 "QLineEdit:focus { border: 3px solid #ffb000; }"));
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("centralWidget"));
    auto* layout = new QVBoxLayout(content);
    providersListWidget = new ProvidersListWidget(dataPath, content);
    providersListWidget->setObjectName(QStringLiteral("providersListWidget"));
    layout->addWidget(providersListWidget);
    setWidget(content);
}

#include "moc_fastpaymentwidget.cpp"
