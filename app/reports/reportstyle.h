#ifndef REPORTSTYLE_H
#define REPORTSTYLE_H

#include <QString>

#include "buttonstyle.h"

// The look the report windows share: grey background, dark labels, rounded
// group boxes, grey gradient buttons with white text, white line edits.
namespace ReportStyle {

inline const QString kWindow = QStringLiteral(
    "QWidget { background-color: #dbd9d9; } QLabel { color: #1b1b1b; } "
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; } "
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); } "
    KESTRUM_DISABLED_BUTTON_STYLE
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; background: white; } "
    "QTreeWidget, QTextEdit, QTextBrowser { background: white; } "
    KESTRUM_FOCUS_BUTTON_STYLE);

// The dock frame and title bar of the info block, added to the window look.
inline const QString kDock = QStringLiteral(
    "QDockWidget { border: 1px solid darkgray; border-radius: 5px; color: white; } "
    "QDockWidget::title { background: #585757; border-radius: 3px; text-align: left; padding-left: 5px; } "
    "QDockWidget::close-button, QDockWidget::float-button { border: none; } "
    "QDockWidget::close-button:hover, QDockWidget::float-button:hover { background: gray; } "
    "QDockWidget { titlebar-close-icon: url(:/icons/images/closeDockWidgetButton.16x16.png); "
    "titlebar-normal-icon: url(:/icons/images/floatDockWidgetButton.16x16.png); }");

} // namespace ReportStyle

#endif // REPORTSTYLE_H
