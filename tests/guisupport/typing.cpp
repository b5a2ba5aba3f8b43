/*
 * Sends each character as its own key press and release, with Qt::Key_unknown and the character as
 * the event's text, delivered synchronously by sendEvent.
 */
#include "typing.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace guitest {

void Type(QWidget* widget, const QString& text)
{
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace guitest
