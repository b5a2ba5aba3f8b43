#include "common/logfilewriter.h"
#include "common/ownremoval.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>

namespace LogFileWriter {

namespace {

// The line's format for a level ("%1" the date, "%2" the text); empty for a
// level outside 0..2.
QString LineFormat(int level)
{
    switch (level) {
    case 0: return QCoreApplication::translate("TavCore", "<%1> [Information] - %2\r\n");
    case 1: return QCoreApplication::translate("TavCore", "<%1> [Warning] - %2\r\n");
    case 2: return QCoreApplication::translate("TavCore", "<%1> [Error] - %2\r\n");
    default: return QString();
    }
}

QString DateText(const QDateTime& now)
{
    return now.toString(Qt::TextDate);
}

// Lines come from the GUI thread and from workers: one writer at a time, so
// every line reaches the file whole.
QMutex g_appendMutex;

// The text is written in pieces of this many characters: a dump of a whole
// reply (megabytes) is neither copied into a line of its own nor converted
// in one go.
constexpr qsizetype kPiece = 256 * 1024;

// Writes `text` in the local 8-bit encoding. A piece never ends between the
// two halves of a surrogate pair, so the bytes are those of the whole text.
bool WriteText(QFile& file, QStringView text)
{
    qsizetype from = 0;
    while (from < text.size()) {
        qsizetype to = qMin(text.size(), from + kPiece);
        if (to < text.size() && text.at(to - 1).isHighSurrogate())
            ++to;
        const QByteArray bytes = text.mid(from, to - from).toLocal8Bit();
        if (file.write(bytes) != bytes.size())
            return false;
        from = to;
    }
    return true;
}

}  // namespace

QString FormatLine(const LogEntryContainer& entry)
{
    const QString format = LineFormat(entry.level);
    if (format.isEmpty())
        return QString();
    return format.arg(DateText(QDateTime::currentDateTime()), entry.text);
}

bool Append(const QString& path, const LogEntryContainer& entry)
{
    return Append(path, entry, QDateTime::currentDateTime());
}

bool Append(const QString& path, const LogEntryContainer& entry, const QDateTime& now)
{
    if (path.isEmpty())
        return false;
    // The line is FormatLine's: the date goes into the format and the text
    // is written between the format's two sides.
    const QString format = LineFormat(entry.level);
    const QString dated = format.isEmpty() ? QString() : format.arg(DateText(now));
    const qsizetype at = dated.indexOf(QLatin1String("%2"));
    const bool split = at >= 0 && dated.indexOf(QLatin1String("%2"), at + 2) < 0;
    const QString line = format.isEmpty() || split ? QString() : format.arg(DateText(now), entry.text);
    QMutexLocker lock(&g_appendMutex);
    QFile file(path);
    // A new log file is its owner's only, whatever the process's umask.
    // Unbuffered: a write that fails (a full disk) says so at once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const qint64 start = file.size();
    const bool ok = split ? WriteText(file, QStringView(dated).left(at)) && WriteText(file, entry.text)
                                && WriteText(file, QStringView(dated).mid(at + 2))
                          : WriteText(file, line);
    // A line is in the file whole or not at all: the part of one that did not
    // fit goes, so the next line, written when there is room again, starts a
    // line of its own instead of finishing this one.
    if (!ok)
        file.resize(start);
    file.close();
    return ok;
}

QDate DayOfLogFile(const QString& name)
{
    QString day = name;
    if (day.startsWith(QLatin1String("kyl_")))
        day.remove(0, 4);
    if (!day.endsWith(QLatin1String(".log")) || day.size() != 14)
        return QDate();
    day.chop(4);
    return QDate::fromString(day, QStringLiteral("dd-MM-yyyy"));
}

QString DayLogPath(const QString& path, const QDate& day)
{
    const QFileInfo file(path);
    const QString name = file.fileName();
    if (!DayOfLogFile(name).isValid() || !day.isValid())
        return path;
    const QString prefix = name.left(name.size() - 14);  // "kyl_" or nothing
    return path.left(path.size() - name.size()) + prefix + day.toString(QStringLiteral("dd-MM-yyyy"))
           + QStringLiteral(".log");
}

void DayLog::SetClock(std::function<QDateTime()> clock)
{
    now = std::move(clock);
}

QString DayLog::FileNow() const
{
    return DayLogPath(path, (now ? now() : QDateTime::currentDateTime()).date());
}

bool DayLog::Append(const LogEntryContainer& entry) const
{
    const QDateTime at = now ? now() : QDateTime::currentDateTime();
    return LogFileWriter::Append(DayLogPath(path, at.date()), entry, at);
}

QStringList TrimDayLogs(const QString& folder, qint64 maxBytes, int maxDays, const QDate& today)
{
    QStringList removed;
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return removed;
    struct Day
    {
        QStringList names;
        qint64 bytes = 0;
    };
    QMap<QDate, Day> days;  // oldest first
    qint64 total = 0;
    // Only plain files: a link in the folder is neither followed nor removed.
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.log")}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo& file : files) {
        const QDate day = DayOfLogFile(file.fileName());
        if (!day.isValid())
            continue;
        days[day].names.append(file.fileName());
        days[day].bytes += file.size();
        total += file.size();
    }
    const auto removeDay = [&](const Day& day) {
        for (const QString& name : day.names) {
            if (OwnRemoval::File(dir.filePath(name)))
                removed.append(name);
        }
        total -= day.bytes;
    };
    for (auto it = days.begin(); it != days.end();) {
        if (it.key() >= today)
            break;
        const bool tooOld = maxDays > 0 && it.key().daysTo(today) > maxDays;
        const bool tooMuch = maxBytes > 0 && total > maxBytes;
        if (!tooOld && !tooMuch)
            break;
        removeDay(it.value());
        it = days.erase(it);
    }
    return removed;
}

} // namespace LogFileWriter
