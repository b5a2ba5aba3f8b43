#ifndef WINDOWFIT_H
#define WINDOWFIT_H

#include <QSize>

class QScreen;
class QWidget;

// How a top-level window takes its size from the screen it opens on, so that
// every window fits a 1024x768 screen whole (its buttons included) and a
// window whose content would use more room (tables, reports, the wallet
// cabinet) grows on a larger screen.
namespace WindowFit {

// The part of the room a window whose content would use it takes.
constexpr double kRoomyShare = 0.75;

// What a window frame (title bar and borders) takes beside the window.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 40;

// The room a top-level window has on `screen` (the primary screen when
// null): the screen's available area less a window frame.
QSize Room(const QScreen* screen);

// Sizes a top-level window for the screen it opens on: `design`, or what its
// layout needs when that is more (nothing cut where there is room), or
// `share` (0 to 1) of the room in each direction when that is more (for a
// window whose content would use it); never more than the room. Its minimum
// size is brought within the room too, and its maximum size is kept.
void Fit(QWidget* window, QSize design, double share = 0);

// Puts a top-level window in the middle of the available area of the screen
// it opens on, its frame (title bar and borders) whole inside that area: a
// window the window system would place at its parent's corner, or partly off
// a small screen, opens where it is seen whole.
void Centre(QWidget* window);

// Puts a top-level window over the middle of another window (the main
// window), its frame kept whole inside the available area of the screen;
// in the middle of the screen when there is no such window on screen.
void CentreOver(QWidget* window, const QWidget* over);

// Brings a top-level window up for the operator: placed over the middle of
// `over` the first time it is shown (a window already on screen stays where
// the operator put it), shown, raised, and given the keyboard, so that what
// is typed next goes to it and not to the window under it.
void Present(QWidget* window, const QWidget* over);

} // namespace WindowFit

#endif // WINDOWFIT_H
