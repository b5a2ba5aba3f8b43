#include "windowfit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace WindowFit {

QSize Room(const QScreen* screen)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QSize(1024 - kFrameWidth, 768 - kFrameHeight);
    const QSize available = screen->availableGeometry().size();
    return QSize(qMax(1, available.width() - kFrameWidth), qMax(1, available.height() - kFrameHeight));
}

void Fit(QWidget* window, QSize design, double share)
{
    if (!window)
        return;
    const QSize room = Room(window->screen());
    QSize size = design.expandedTo(window->minimumSizeHint());
    if (share > 0) {
        const double part = qMin(share, 1.0);
        size = size.expandedTo(QSize(int(std::lround(room.width() * part)), int(std::lround(room.height() * part))));
    }
    size = size.boundedTo(room).boundedTo(window->maximumSize());
    window->setMinimumSize(window->minimumSize().boundedTo(room));
    window->resize(size);
}

namespace {

// The size of a window with its frame: the frame once the window system has
// given it one; before that, the allowance every window is fitted with.
QSize Outer(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const int extraWidth = qMax(frame.width() - window->width(), 0);
    const int extraHeight = qMax(frame.height() - window->height(), 0);
    return extraWidth + extraHeight > 0 ? frame.size() : window->size() + QSize(kFrameWidth, kFrameHeight);
}

// Moves a window so that its frame's middle is at `middle`, the frame kept
// whole inside `area`.
void MoveMiddleTo(QWidget* window, const QPoint& middle, const QRect& area)
{
    const QSize outer = Outer(window);
    int x = middle.x() - outer.width() / 2;
    int y = middle.y() - outer.height() / 2;
    x = qMax(area.left(), qMin(x, area.right() + 1 - outer.width()));
    y = qMax(area.top(), qMin(y, area.bottom() + 1 - outer.height()));
    window->move(x, y);
}

} // namespace

void Centre(QWidget* window)
{
    if (!window)
        return;
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    MoveMiddleTo(window, area.center(), area);
}

void CentreOver(QWidget* window, const QWidget* over)
{
    if (!window)
        return;
    const QWidget* top = over ? over->window() : nullptr;
    if (!top || top == window || !top->isVisible()) {
        Centre(window);
        return;
    }
    const QScreen* screen = top->screen() ? top->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        Centre(window);
        return;
    }
    MoveMiddleTo(window, top->frameGeometry().center(), screen->availableGeometry());
}

void Present(QWidget* window, const QWidget* over)
{
    if (!window)
        return;
    const bool first = !window->isVisible();
    if (first)
        CentreOver(window, over);
    window->show();
    // Placed again once shown: its frame may be known now, and differ from
    // the allowance it was placed with.
    if (first)
        CentreOver(window, over);
    window->raise();
    window->activateWindow();
}

} // namespace WindowFit
