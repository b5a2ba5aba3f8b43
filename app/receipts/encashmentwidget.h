#ifndef ENCASHMENTWIDGET_H
#define ENCASHMENTWIDGET_H

#include <QWidget>

// The encashment journal window.
class EncashmentWidget : public QWidget
{
    Q_OBJECT

public:
    explicit EncashmentWidget(QWidget* parent = nullptr);
};

#endif // ENCASHMENTWIDGET_H
