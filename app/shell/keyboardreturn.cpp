#include "keyboardreturn.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <utility>

const char* const KeyboardReturn::kReturnedByDialogs = "kestrumKeyboardReturnedByDialogs";

namespace {

// The widget whose window the window system has given the keyboard.
QWidget* WidgetOf(const QWindow* window)
{
    if (!window)
        return nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowHandle() == window)
            return top;
    }
    return nullptr;
}

} // namespace

KeyboardReturn::KeyboardReturn(QWidget* main, std::function<QWidget*()> firstField)
    : QObject(main), main(main), firstField(std::move(firstField))
{
    qApp->installEventFilter(this);
}

KeyboardReturn::~KeyboardReturn()
{
    qApp->removeEventFilter(this);
}

bool KeyboardReturn::eventFilter(QObject* watched, QEvent* event)
{
    // The first field, laid out but not yet shown when it was given the
    // keyboard (the workspace just made), takes it as it shows.
    if (event->type() == QEvent::Show && watched == waitingField) {
        QWidget* field = waitingField;
        waitingField.clear();
        if (field->isEnabled() && !QApplication::activeModalWidget())
            field->setFocus(Qt::OtherFocusReason);
        return false;
    }
    if ((event->type() != QEvent::Hide && event->type() != QEvent::Show) || event->spontaneous()
        || !watched->isWidgetType())
        return false;
    // A window opened after one closed takes the keyboard itself (as every
    // window of the program does when it opens): the close is not settled.
    if (event->type() == QEvent::Show) {
        auto* shown = static_cast<QWidget*>(watched);
        if (settleQueued && shown->isWindow() && shown != main && shown->windowType() != Qt::Popup
            && shown->windowType() != Qt::ToolTip)
            windowOpened = true;
        return false;
    }
    auto* closed = static_cast<QWidget*>(watched);
    if (!closed->isWindow() || closed == main || closed->property(kReturnedByDialogs).toBool())
        return false;
    switch (closed->windowType()) {
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
        return false;
    case Qt::Popup:
        break;
    default:
        // A box of no window's (OperatorDialogs' own) gives the keyboard back itself.
        if (!closed->parentWidget())
            return false;
        windowClosed = true;
        returnTo = closed->parentWidget()->window();
        break;
    }
    if (!settleQueued) {
        settleQueued = true;
        QTimer::singleShot(0, this, &KeyboardReturn::Settle);
    }
    return false;
}

void KeyboardReturn::Settle()
{
    settleQueued = false;
    if (!main || !main->isVisible() || std::exchange(windowOpened, false)) {
        windowClosed = false;
        returnTo.clear();
        return;
    }
    // A box or a popup on screen: it has the keyboard, and its close comes
    // here again.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return;
    const bool closedWindow = std::exchange(windowClosed, false);
    QWidget* back = returnTo.data();
    returnTo.clear();
    QWidget* active = QApplication::activeWindow();
    // An activation the window system gave while a popup was up (Qt takes
    // none in a popup's time) is taken now; the window a closed popup or
    // window leaves as the active one is no window at all.
    if (!active || !active->isVisible()) {
        QWidget* given = WidgetOf(QGuiApplication::focusWindow());
        if (given && given->isVisible() && given != main) {
            QApplication::setActiveWindow(given);
            return;
        }
        active = nullptr;
    }
    // Another window has it.
    if (active && active != main)
        return;
    // A window opened over another of the program's (the wallet's payment
    // window over its cabinet): back to that one.
    if (back && back != main && back->isVisible()) {
        back->raise();
        back->activateWindow();
        return;
    }
    // A popup closed over the main window, which has the keyboard where it
    // was.
    if (active == main && !closedWindow)
        return;
    ToFirstField();
}

void KeyboardReturn::ToFirstField()
{
    if (!main || !main->isVisible())
        return;
    QWidget* field = firstField ? firstField() : nullptr;
    main->raise();
    main->activateWindow();
    // The window system may hold the main window active already while Qt
    // names a window since closed (its activation came in a popup's time):
    // Qt is told.
    if (QGuiApplication::focusWindow() == main->windowHandle() && QApplication::activeWindow() != main)
        QApplication::setActiveWindow(main);
    if (!field || !field->isEnabled())
        return;
    if (field->isVisible())
        field->setFocus(Qt::OtherFocusReason);
    else
        waitingField = field;
}
