#ifndef BUTTONSTYLE_H
#define BUTTONSTYLE_H

// The style sheet rule the windows' grey gradient buttons share for their
// disabled state: a flat pale face with grey text, so a button that does
// nothing ("Тест", "X-Отчет" and "Z-Отчет" with system printing) does not
// look like one to press. A string literal, to be joined to the windows'
// style sheet literals after their "QPushButton" rule.
#define KESTRUM_DISABLED_BUTTON_STYLE \
    "QPushButton:disabled { color: #8c8c8c; background: #c9c9c9; border-color: #b4b4b4; }\n"

#endif // BUTTONSTYLE_H
