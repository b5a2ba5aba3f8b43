/*
 * Makes the payments report window, which for now only sets its object name.
 */
#include "statisticswidget.h"


StatisticsWidget::StatisticsWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StatisticsWidget"));
}
