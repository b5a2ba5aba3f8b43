#ifndef LOGFILEWRITER_H
#define LOGFILEWRITER_H

#include <QDate>
#include <QString>
#include <QStringList>

#include "common/records.h"

// Formats and appends one log entry to a log file. The file is opened and
// closed for every entry, so nothing is lost when the program dies.
namespace LogFileWriter {

// The line for an entry: "<date> [Information|Warning|Error] - text\r\n";
// empty for a level outside 0..2.
QString FormatLine(const LogEntryContainer& entry);

// Appends the entry's line to the file, whole or not at all; false when the
// file cannot be opened or the line does not fit (a full disk).
bool Append(const QString& path, const LogEntryContainer& entry);

// Keeps a folder of day logs within a bound: the files named for a day
// ("dd-MM-yyyy.log", and the wallet's "kyl_dd-MM-yyyy.log") of days more than
// `maxDays` before `today` are removed, then the oldest days go, whole, while
// all of the day logs together hold more than `maxBytes`. The files of
// `today` and of later days always stay, and so does every other file. A
// bound of 0 or less is no bound. Returns the names of the files removed.
QStringList TrimDayLogs(const QString& folder, qint64 maxBytes, int maxDays, const QDate& today);

// The day a day log's file name is for; invalid for any other name.
QDate DayOfLogFile(const QString& name);

} // namespace LogFileWriter

#endif // LOGFILEWRITER_H
