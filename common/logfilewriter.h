#ifndef LOGFILEWRITER_H
#define LOGFILEWRITER_H

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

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
// The same, the line dated `now`.
bool Append(const QString& path, const LogEntryContainer& entry, const QDateTime& now);

// The file a log named by `path` writes on `day`: a day log's path
// ("<folder>/dd-MM-yyyy.log", "<folder>/kyl_dd-MM-yyyy.log") moves to that
// day's file in the same folder; any other path is the path itself. A
// program that runs across midnight so writes the new day's file.
QString DayLogPath(const QString& path, const QDate& day);

// A log that follows its clock from day to day: every entry is dated by the
// clock and written to DayLogPath(path, that date). The clock is the
// system's until one is set.
class DayLog
{
public:
    void SetPath(const QString& path) { this->path = path; }
    QString Path() const { return path; }
    void SetClock(std::function<QDateTime()> now);
    // The file the next entry would be written to.
    QString FileNow() const;
    bool Append(const LogEntryContainer& entry) const;

private:
    QString path;
    std::function<QDateTime()> now;
};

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
