#ifndef BUTTONSTYLE_H
#define BUTTONSTYLE_H

// The style sheet rule the windows' grey gradient buttons share for their
// disabled state: a flat pale face with grey text, so a button that does
// nothing ("Тест", "X-Отчет" and "Z-Отчет" with system printing) does not
// look like one to press. A string literal, to be joined to the windows'
// style sheet literals after their "QPushButton" rule.
#define KESTRUM_DISABLED_BUTTON_STYLE \
    "QPushButton:disabled { color: #8c8c8c; background: #c9c9c9; border-color: #b4b4b4; }\n"

// The rule for the button the keyboard is on: a wide amber frame, seen at a
// glance on the grey gradient (the style's own focus line is lost there), so
// that an operator working by keyboard sees what Enter or Space will press.
// Joined last to a window's style sheet, so that it wins over the default
// button's frame.
#define KESTRUM_FOCUS_BUTTON_STYLE "QPushButton:focus { border: 3px solid #ffb000; }\n"

#endif // BUTTONSTYLE_H
