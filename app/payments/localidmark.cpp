/*
 * Keeps, for each point, the highest local payment id this workstation sent, as one JSON object in
 * a file beside the install settings, and moves the store's counter up to it. Raise reads the
 * file, replaces a point's id only when the new one is higher, and writes the whole object back at
 * once. Read and Highest accept only whole numbers from 1 to INT_MAX. Resume compares the mark
 * with the core's counter and explains any change or failure in its note.
 */
#include "localidmark.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "JsonFile.h"
#include "failwith.h"
#include "itavcore.h"

const QString LocalIdMark::kFileName = QStringLiteral("kestrum.localids");

QString LocalIdMark::PathBeside(const QString& installSettingsPath)
{
    // With no settings path there is no file: Raise then does nothing and Resume returns at once.
    if (installSettingsPath.isEmpty())
        return QString();
    return QFileInfo(installSettingsPath).absoluteDir().filePath(kFileName);
}

LocalIdMark::LocalIdMark(const QString& path) : path(path)
{
}

bool LocalIdMark::Read(QMap<QString, qint64>* marks, QString* error) const
{
    marks->clear();
    QJsonDocument document;
    if (!ReadJsonFile(path, kMaxBytes, &document, error))
        return false;
    // An empty document counts as no marks at all, not as damage.
    if (document.isNull())
        return true;
    if (!document.isObject())
        return FailWith(error, QStringLiteral("%1 is damaged: it holds no object").arg(path));
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const double value = it.value().toDouble(-1);
        if (!it.value().isDouble() || value < 1 || value > INT_MAX || std::floor(value) != value)
            return FailWith(error,
                            QStringLiteral("%1 is damaged: the id of point \"%2\" is no local id").arg(path, it.key()));
        marks->insert(it.key(), qint64(value));
    }
    return true;
}

qint64 LocalIdMark::Highest(const QString& point, QString* error) const
{
    QMap<QString, qint64> marks;
    if (!Read(&marks, error))
        return -1;
    // 0 means the point was never marked; -1 means only that the file could not be read.
    return marks.value(point, 0);
}

bool LocalIdMark::Raise(const QString& point, qint64 id, QString* error)
{
    if (path.isEmpty() || id <= 0)
        return true;
    QMap<QString, qint64> marks;
    QString unread;
    // A file that cannot be read is written anew: what it held counts for
    // nothing already.
    if (!Read(&marks, &unread))
        marks.clear();
    // Marks only rise: with 120 kept, raising to 100 writes nothing and still succeeds.
    if (marks.value(point, 0) >= id)
        return true;
    marks.insert(point, id);
    QJsonObject object;
    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
        object.insert(it.key(), double(it.value()));
    if (!AtomicFile::Write(path, QJsonDocument(object).toJson(QJsonDocument::Compact), AtomicFile::kOwnerOnly, error))
        return false;
    // The new name is on disk too, not only the new file's bytes.
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    // If the folder cannot be opened, the file is already written and Raise still succeeds.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool LocalIdMark::Resume(ITavCore* core, const QString& path, const QString& point, QString* note)
{
    if (!core || path.isEmpty() || point.isEmpty())
        return true;
    QString error;
    const qint64 highest = LocalIdMark(path).Highest(point, &error);
    if (highest < 0) {
        *note = QStringLiteral("The highest local payment id this workstation sent cannot be read (%1): the local ids "
                               "go on from the store's counter")
                    .arg(error);
        return false;
    }
    const int last = core->GetNextPaymentID();
    if (last < 0) {
        *note = QStringLiteral("The store's counter of local payment ids cannot be read: it is not checked against "
                               "the highest local id this workstation sent (%1)")
                    .arg(highest);
        return false;
    }
    // For example, a mark of 250 and a counter of 240 set the counter to 250. With a counter of
    // 260, nothing changes and the note is left as it was.
    if (highest <= last)
        return true;
    if (!core->SetLastPaymentID(int(highest))) {
        *note = QStringLiteral("The store's counter of local payment ids stands at %1, below %2, the highest local "
                               "id this workstation sent, and cannot be moved past it")
                    .arg(last)
                    .arg(highest);
        return false;
    }
    *note = QStringLiteral("Local payment ids go on after %1, the highest this workstation sent (kept in %2); the "
                           "store's counter stood at %3 (its data folder was restored or made anew)")
                .arg(highest)
                .arg(path)
                .arg(last);
    return true;
}
