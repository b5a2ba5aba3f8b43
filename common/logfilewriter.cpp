#include "common/logfilewriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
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

QString Now()
{
    return QDateTime::currentDateTime().toString(Qt::TextDate);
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
    return format.arg(Now(), entry.text);
}

bool Append(const QString& path, const LogEntryContainer& entry)
{
    if (path.isEmpty())
        return false;
    // The line is FormatLine's: the date goes into the format and the text
    // is written between the format's two sides.
    const QString format = LineFormat(entry.level);
    const QString dated = format.isEmpty() ? QString() : format.arg(Now());
    const qsizetype at = dated.indexOf(QLatin1String("%2"));
    const bool split = at >= 0 && dated.indexOf(QLatin1String("%2"), at + 2) < 0;
    const QString line = format.isEmpty() || split ? QString() : format.arg(Now(), entry.text);
    QMutexLocker lock(&g_appendMutex);
    QFile file(path);
    // A new log file is its owner's only, whatever the process's umask.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const bool ok = split ? WriteText(file, QStringView(dated).left(at)) && WriteText(file, entry.text)
                                && WriteText(file, QStringView(dated).mid(at + 2))
                          : WriteText(file, line);
    file.close();
    return ok;
}

} // namespace LogFileWriter
