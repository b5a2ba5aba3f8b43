#ifndef STATISTICSWIDGET_H
#define STATISTICSWIDGET_H

#include <QWidget>

class MainWindow;

// The payments report window.
class StatisticsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit StatisticsWidget(MainWindow* parent = nullptr);
};

#endif // STATISTICSWIDGET_H
