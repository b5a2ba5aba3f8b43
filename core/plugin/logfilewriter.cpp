/*
 * Formats log entries as lines tagged with the time and level, and appends them to a file. Append
 * reports failure for an empty path, a file that cannot be opened, or a short write.
 */
#include "logfilewriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

namespace LogFileWriter {

QString FormatLine(const LogEntryContainer& entry)
{
    QString format;
    // Only levels 0, 1 and 2 have a format; any other level gives an empty line.
    switch (entry.level) {
    case 0: format = QCoreApplication::translate("TavCore", "<%1> [Information] - %2\r\n"); break;
    case 1: format = QCoreApplication::translate("TavCore", "<%1> [Warning] - %2\r\n"); break;
    case 2: format = QCoreApplication::translate("TavCore", "<%1> [Error] - %2\r\n"); break;
    default: return QString();
    }
    // The timestamp is taken when the line is formatted, not when the entry was made.
    return format.arg(QDateTime::currentDateTime().toString(Qt::TextDate), entry.text);
}

bool Append(const QString& path, const LogEntryContainer& entry)
{
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray bytes = FormatLine(entry).toLocal8Bit();
    // A partial write counts as a failure.
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok;
}

} // namespace LogFileWriter
