#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

// Where the keyboard goes when a window of the program closes, so that what
// the operator types next never goes nowhere: back to the window it was
// opened over, and when that is the main window, into the main window's first
// field (the "Быстрый платеж" filter), which shows the amber frame while it
// has the keyboard. It is the one place every window's close passes (an event
// filter on the application: a window's Hide). The dialogs and boxes
// OperatorDialogs runs give the keyboard back themselves (to the window that
// had it) and are left to it; a popup (the wait box, a list) is followed only
// when it leaves no window with the keyboard, or a window already closed.
class KeyboardReturn : public QObject
{
public:
    // Watches the application for `main`; `firstField` names the main
    // window's first field (null while there is none).
    KeyboardReturn(QWidget* main, std::function<QWidget*()> firstField);
    ~KeyboardReturn() override;

    // Activates the main window with the keyboard in its first field (when
    // the main window is shown and has one).
    void ToFirstField();

    // The property OperatorDialogs sets on a dialog whose keyboard it gives
    // back itself: such a window is left alone here.
    static const char* const kReturnedByDialogs;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // In the turn after a close: whoever should have the keyboard gets it.
    void Settle();

    QPointer<QWidget> main;
    std::function<QWidget*()> firstField;
    // The window the closed one was opened over, and whether a window of the
    // program (not a popup) closed since the last settling.
    QPointer<QWidget> returnTo;
    bool windowClosed = false;
    // Whether a window opened after the close (it took the keyboard).
    bool windowOpened = false;
    // The first field given the keyboard before it was shown.
    QPointer<QWidget> waitingField;
    bool settleQueued = false;
};
