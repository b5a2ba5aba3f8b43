/*
 * Drives and inspects widgets as a keyboard user would. Key presses go to the focus widget, or
 * else to the active window. Tabbing walks the focus and logs each stop, while an application-wide
 * event filter counts mouse input to show none was used. The focus frame is detected by counting
 * amber pixels in a grab of the widget.
 */
#include "keyboard.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QImage>
#include <QTest>
#include <QWidget>

#include "typing.h"

namespace guitest {

MouseWatch::MouseWatch()
{
    qApp->installEventFilter(this);
}

MouseWatch::~MouseWatch()
{
    qApp->removeEventFilter(this);
}

// Only presses, releases, double clicks and wheel turns are counted, not mouse moves; returning
// false lets every event be delivered as usual.
bool MouseWatch::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        ++events;
        break;
    default:
        break;
    }
    return false;
}

bool ActiveSoon(QWidget* widget)
{
    // Polls for up to 5000 ms for the activation event to arrive; a null widget gives false at
    // once.
    return widget && QTest::qWaitFor([widget]() { return QApplication::activeWindow() == widget->window(); }, 5000);
}

QWidget* Keyboard::Target()
{
    if (QWidget* focus = QApplication::focusWidget())
        return focus;
    return QApplication::activeWindow();
}

bool Keyboard::Press(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QWidget* target = Target();
    if (!target)
        return false;
    QTest::keyClick(target, key, modifiers);
    return true;
}

bool Keyboard::Type(const QString& text)
{
    QWidget* target = Target();
    if (!target)
        return false;
    guitest::Type(target, text);
    return true;
}

bool Keyboard::TabTo(QWidget* widget, bool forward, int most)
{
    // Focus is checked before each press, so a widget that already has it takes no press, and one
    // more check after the last press also counts.
    for (int step = 0; step < most; ++step) {
        if (QApplication::focusWidget() == widget)
            return true;
        if (!Press(forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier))
            return false;
        if (QWidget* now = QApplication::focusWidget())
            path << (now->objectName().isEmpty() ? QString::fromLatin1(now->metaObject()->className())
                                                 : now->objectName());
    }
    return QApplication::focusWidget() == widget;
}

int AmberPixels(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    int pixels = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            // Red and green must each be within 23 of ff and b0, and blue must be below 40.
            if (qAbs(colour.red() - 0xff) < 24 && qAbs(colour.green() - 0xb0) < 24 && colour.blue() < 40)
                ++pixels;
        }
    }
    return pixels;
}

bool Framed(QWidget* widget)
{
    // The threshold is two pixels per unit of width plus height, a one-pixel ring round the edge:
    // a 100 by 30 widget needs 260.
    return AmberPixels(widget) >= 2 * (widget->width() + widget->height());
}

} // namespace guitest
