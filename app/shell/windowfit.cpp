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

} // namespace WindowFit
