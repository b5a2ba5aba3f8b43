/*
 * Owner-draws the tab bar: each paint fills the whole control with the brush, then each tab's
 * rectangle from 2 pixels below its top, and draws the tab's text there in black on one line,
 * aligned by TextAlignment.
 */
#include "backgroundtabctrl.h"

#include <QPainter>

namespace {

// The height of a sunken edge (SM_CYEDGE).
constexpr int kEdgeHeight = 2;

} // namespace

CBackgroundTabCtrl::CBackgroundTabCtrl(QWidget* parent)
    : QTabBar(parent)
    , m_backgroundBrush(Qt::white)
{
    // No base line under the tabs, and tabs keep their own widths instead of stretching across the
    // bar.
    setDrawBase(false);
    setExpanding(false);
}

void CBackgroundTabCtrl::SetBackgroundBrush(const QBrush& brush)
{
    m_backgroundBrush = brush;
    update();
}

Qt::Alignment CBackgroundTabCtrl::TextAlignment(int index) const
{
    return index == currentIndex() ? Qt::AlignHCenter | Qt::AlignVCenter : Qt::AlignHCenter | Qt::AlignBottom;
}

void CBackgroundTabCtrl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_backgroundBrush);
    painter.setPen(Qt::black);
    for (int i = 0; i < count(); ++i) {
        QRect item = tabRect(i);
        item.setTop(item.top() + kEdgeHeight);
        painter.fillRect(item, m_backgroundBrush);
        painter.drawText(item, int(TextAlignment(i)) | Qt::TextSingleLine, tabText(i));
    }
}

#include "moc_backgroundtabctrl.cpp"
