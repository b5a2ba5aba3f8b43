#ifndef PRINTINGTESTSUPPORT_H
#define PRINTINGTESTSUPPORT_H

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "common/logentry.h"

// Records the entries a print system sends to its log receiver.
class LogRecorder : public QObject
{
    Q_OBJECT

public:
    QList<LogEntryContainer> entries;
    QStringList Texts() const;

public slots:
    void LoggingNeeded(LogEntryContainer entry) { entries.append(entry); }
};

// Copies built plug-ins into `folder` under the given file names
// ({source path, file name} pairs); false when one cannot be copied.
bool PlantDrivers(const QString& folder, const QList<QPair<QString, QString>>& files);
// Writes a file of raw bytes.
bool WriteBytes(const QString& path, const QByteArray& bytes);
// A "devices.config.xml" whose printer section holds the given elements
// ({name, text} pairs, in order) followed by the default "iskra" section.
QByteArray DevicesXml(const QList<QPair<QString, QString>>& printer);
// The text of an element under "printer" in a file; "<missing>" when absent.
QString PrinterValue(const QString& path, const QString& name);

#endif // PRINTINGTESTSUPPORT_H
