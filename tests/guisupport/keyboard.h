#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QEvent;
class QWidget;

namespace guitest {

// Counts every mouse event the application sees while it lives: a walk by
// keyboard makes none.
class MouseWatch : public QObject
{
public:
    MouseWatch();
    ~MouseWatch() override;
    int events = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Whether `widget`'s window is (or soon becomes) the active one: the window
// system's activation comes as an event.
bool ActiveSoon(QWidget* widget);

// The keys a person presses, each to the widget that has the keyboard (the
// focus widget of the active window): nothing is clicked.
class Keyboard
{
public:
    static QWidget* Target();
    static bool Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    static bool Type(const QString& text);
    // Tab (or Shift+Tab) until `widget` has the keyboard; the widgets passed
    // on the way are kept in `path`.
    bool TabTo(QWidget* widget, bool forward = true, int most = 60);

    QStringList path;
};

// The pixels of the program's focus frame (KESTRUM_FOCUS_BUTTON_STYLE's
// amber) the widget shows as drawn now.
int AmberPixels(QWidget* widget);
// Whether the widget shows the focus frame: amber at least once round it.
bool Framed(QWidget* widget);

} // namespace guitest
