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

void Centre(QWidget* window)
{
    if (!window)
        return;
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame once the window system has given it one; before that, the
    // allowance every window is fitted with.
    const QRect frame = window->frameGeometry();
    const int extraWidth = qMax(frame.width() - window->width(), 0);
    const int extraHeight = qMax(frame.height() - window->height(), 0);
    const QSize outer = extraWidth + extraHeight > 0
                            ? frame.size()
                            : window->size() + QSize(kFrameWidth, kFrameHeight);
    int x = area.left() + (area.width() - outer.width()) / 2;
    int y = area.top() + (area.height() - outer.height()) / 2;
    x = qMax(area.left(), qMin(x, area.right() + 1 - outer.width()));
    y = qMax(area.top(), qMin(y, area.bottom() + 1 - outer.height()));
    window->move(x, y);
}

} // namespace WindowFit
