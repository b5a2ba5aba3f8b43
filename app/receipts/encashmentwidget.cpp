/*
 * Makes the encashment journal window, which for now only sets its object name.
 */
#include "encashmentwidget.h"

EncashmentWidget::EncashmentWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("EncashmentWidget"));
}
