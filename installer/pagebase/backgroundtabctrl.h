#ifndef SETROVA_BACKGROUNDTABCTRL_H
#define SETROVA_BACKGROUNDTABCTRL_H

#include <QBrush>
#include <QTabBar>

// The owner-drawn tab control of the custom install dialog: the control and
// each tab are filled with its brush (its owner gives it the white one), the
// tab texts are black, the selected tab's text is centred both ways, every
// other tab's text sits on the bottom edge of its tab.
class CBackgroundTabCtrl : public QTabBar
{
    Q_OBJECT

public:
    explicit CBackgroundTabCtrl(QWidget* parent = nullptr);

    void SetBackgroundBrush(const QBrush& brush);
    QBrush BackgroundBrush() const { return m_backgroundBrush; }
    // The alignment a tab's text is drawn with.
    Qt::Alignment TextAlignment(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QBrush m_backgroundBrush;
};

#endif // SETROVA_BACKGROUNDTABCTRL_H
