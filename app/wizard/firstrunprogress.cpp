/*
 * Reads and writes the first-run progress record as five text lines. Load starts from defaults and
 * overwrites only the fields whose names it recognises, so unknown lines are ignored and a
 * repeated name keeps its last value. Save always writes all five fields through an atomic
 * owner-only write.
 */
#include "firstrunprogress.h"

#include <QFile>
#include <QStringList>
#include <QUrl>

#include "AtomicFile.h"

// One "name=value" line each; values percent-encoded, so that no typed text
// can add a line of its own.
FirstRunProgress FirstRunProgress::Load(const QString& path)
{
    FirstRunProgress progress;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return progress;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const qsizetype equals = line.indexOf('=');
        // Skips lines with no '=' (-1) and lines whose name is empty (0).
        if (equals <= 0)
            continue;
        const QByteArray name = line.left(equals).trimmed();
        // The value is trimmed before decoding, so an encoded blank such as "%20" survives while
        // raw padding does not.
        const QString value = QUrl::fromPercentEncoding(line.mid(equals + 1).trimmed());
        if (name == "keys")
            progress.keysRegistered = value == QLatin1String("1");
        else if (name == "group")
            progress.group = value.toInt();
        else if (name == "point")
            progress.point = value;
        else if (name == "login")
            progress.login = value;
        else if (name == "dictionaries")
            progress.dictionariesLoaded = value == QLatin1String("1");
    }
    // A point is what makes the registration usable.
    if (progress.point.isEmpty())
        progress.keysRegistered = progress.dictionariesLoaded = false;
    return progress;
}

bool FirstRunProgress::Save(const QString& path, QString* error) const
{
    QByteArray data;
    data += "keys=" + QByteArray(keysRegistered ? "1" : "0") + '\n';
    data += "group=" + QByteArray::number(group) + '\n';
    // Percent-encoding turns a newline inside a point or login into "%0A", so each field stays on
    // its own line. Example: "A B" is written as "A%20B".
    data += "point=" + QUrl::toPercentEncoding(point) + '\n';
    data += "login=" + QUrl::toPercentEncoding(login) + '\n';
    data += "dictionaries=" + QByteArray(dictionariesLoaded ? "1" : "0") + '\n';
    return AtomicFile::Write(path, data, AtomicFile::kOwnerOnly, error);
}
