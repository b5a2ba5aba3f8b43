/*
 * Helpers for the printing tests. LogRecorder collects the entries a print system logs and renders
 * them as "level text" lines. PlantDrivers copies built plug-ins into a drivers folder under
 * chosen names. WriteBytes and DevicesXml produce configuration files, and PrinterValue reads
 * single printer elements back from them, so tests can check what a save wrote.
 */
#include "printingtestsupport.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

QStringList LogRecorder::Texts() const
{
    QStringList texts;
    // Each entry becomes its level, a space and its text; level 2 with text "x" gives "2 x", the
    // form tests compare against.
    for (const LogEntryContainer& entry : entries)
        texts.append(QString::number(entry.level) + QLatin1Char(' ') + entry.text);
    return texts;
}

bool PlantDrivers(const QString& folder, const QList<QPair<QString, QString>>& files)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const auto& file : files) {
        const QString target = folder + QLatin1Char('/') + file.second;
        // QFile::copy does not overwrite an existing file, so a copy planted earlier under the
        // same name is removed first.
        QFile::remove(target);
        if (!QFile::copy(file.first, target))
            return false;
    }
    return true;
}

bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write fails the same way as a failed open, so callers need only the one result.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray DevicesXml(const QList<QPair<QString, QString>>& printer)
{
    QByteArray xml = "<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n    <printer>\n";
    for (const auto& element : printer)
        xml += "        <" + element.first.toUtf8() + ">" + element.second.toHtmlEscaped().toUtf8() + "</"
               + element.first.toUtf8() + ">\n";
    // The "iskra" section is always appended after the printer section with fixed contents, so
    // saves can be checked for leaving other sections alone.
    xml += "    </printer>\n    <iskra>\n        <port>COM7</port>\n        <baudrate></baudrate>\n"
           "        <oper></oper>\n        <operPass></operPass>\n        <roomId></roomId>\n"
           "        <placeId></placeId>\n        <accountId></accountId>\n        <sectionId></sectionId>\n"
           "    </iskra>\n</devices>\n";
    return xml;
}

QString PrinterValue(const QString& path, const QString& name)
{
    QFile file(path);
    QDomDocument document;
    // "<unreadable>" marks a file that cannot be opened or parsed, kept apart from "<missing>" for
    // an element that is absent.
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
        return QStringLiteral("<unreadable>");
    const QDomElement element =
        document.documentElement().firstChildElement(QStringLiteral("printer")).firstChildElement(name);
    return element.isNull() ? QStringLiteral("<missing>") : element.text();
}

#include "moc_printingtestsupport.cpp"
