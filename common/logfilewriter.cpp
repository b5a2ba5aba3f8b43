#include "common/logfilewriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace LogFileWriter {

QString FormatLine(const LogEntryContainer& entry)
{
    QString format;
    switch (entry.level) {
    case 0: format = QCoreApplication::translate("TavCore", "<%1> [Information] - %2\r\n"); break;
    case 1: format = QCoreApplication::translate("TavCore", "<%1> [Warning] - %2\r\n"); break;
    case 2: format = QCoreApplication::translate("TavCore", "<%1> [Error] - %2\r\n"); break;
    default: return QString();
    }
    return format.arg(QDateTime::currentDateTime().toString(Qt::TextDate), entry.text);
}

namespace {
// Lines come from the GUI thread and from workers: one writer at a time, so
// every line reaches the file whole.
QMutex g_appendMutex;
}  // namespace

bool Append(const QString& path, const LogEntryContainer& entry)
{
    if (path.isEmpty())
        return false;
    const QByteArray bytes = FormatLine(entry).toLocal8Bit();
    QMutexLocker lock(&g_appendMutex);
    QFile file(path);
    // A new log file is its owner's only, whatever the process's umask.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok;
}

} // namespace LogFileWriter
