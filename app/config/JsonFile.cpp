/*
 * Reads a small JSON file whole, treats an absent path as no file, and otherwise fails with a
 * reason that names the path.
 */
#include "JsonFile.h"

#include <QFile>
#include <QFileInfo>

#include "failwith.h"

bool ReadJsonFile(const QString& path, qint64 maxBytes, QJsonDocument* document, QString* error)
{
    *document = QJsonDocument();
    const QFileInfo info(path);
    // A dangling symlink is not treated as absent: it goes on and fails the regular-file check.
    if (path.isEmpty() || (!info.exists() && !info.isSymLink()))
        return true;
    if (!info.isFile())
        return FailWith(error, QStringLiteral("%1 is not a regular file").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FailWith(error, QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    // Reading one byte past maxBytes is how an oversized file is caught: with a limit of 100, up
    // to 101 bytes are read, and 101 fails.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes)
        return FailWith(error, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
    QJsonParseError parseError;
    *document = QJsonDocument::fromJson(bytes, &parseError);
    if (document->isNull())
        return FailWith(error, QStringLiteral("%1 is damaged: %2").arg(path, parseError.errorString()));
    return true;
}
