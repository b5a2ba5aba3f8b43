#include "statisticswidget.h"

#include "mainwindow.h"

StatisticsWidget::StatisticsWidget(MainWindow* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StatisticsWidget"));
}
