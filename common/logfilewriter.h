#ifndef LOGFILEWRITER_H
#define LOGFILEWRITER_H

#include <QString>

#include "common/records.h"

// Formats and appends one log entry to a log file. The file is opened and
// closed for every entry, so nothing is lost when the program dies.
namespace LogFileWriter {

// The line for an entry: "<date> [Information|Warning|Error] - text\r\n";
// empty for a level outside 0..2.
QString FormatLine(const LogEntryContainer& entry);

// Appends the entry's line to the file; false when the file cannot be opened.
bool Append(const QString& path, const LogEntryContainer& entry);

} // namespace LogFileWriter

#endif // LOGFILEWRITER_H
