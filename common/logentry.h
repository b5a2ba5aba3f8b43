#pragma once

#include <QMetaType>
#include <QString>

// One log or notification entry. Every component's logging signal carries one;
// the core plug-in writes it to the day's log file and the main window shows
// it to the operator.
struct LogEntryContainer
{
    int level = 0;  // 0 information, 1 warning, 2 error
    QString text;

    LogEntryContainer() = default;
    LogEntryContainer(int level, const QString& text) : level(level), text(text) {}
    // Texts given as 8-bit strings are UTF-8, the process-wide 8-bit conversion.
    LogEntryContainer(int level, const char* text) : level(level), text(QString::fromUtf8(text)) {}
};

Q_DECLARE_METATYPE(LogEntryContainer)
