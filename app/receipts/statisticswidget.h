#ifndef STATISTICSWIDGET_H
#define STATISTICSWIDGET_H

#include <QWidget>


// The payments report window.
class StatisticsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit StatisticsWidget(QWidget* parent = nullptr);
};

#endif // STATISTICSWIDGET_H
