#include "AtomicFile.h"

#include <QFileInfo>
#include <QSaveFile>

#include "failwith.h"

bool AtomicFile::Write(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                       QString* error, const CommitHook& beforeCommit)
{
    // Renaming over a device, a pipe or a folder would replace it with a file
    // (or fail half-way): only regular files are written this way.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile())
        return FailWith(error, QStringLiteral("%1 is not a regular file").arg(path));
    QSaveFile file(path);
    // Never fall back to writing the target in place: that is exactly the
    // half-written file this class exists to prevent.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return FailWith(error, file.errorString());
    // The temporary file is narrowed before it receives anything, so a secret
    // is never readable by others, not even for a moment.
    if (!file.setPermissions(permissions)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return FailWith(error, reason);
    }
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return FailWith(error, reason);
    }
    if (beforeCommit && !beforeCommit()) {
        file.cancelWriting(); // the temporary file goes with the QSaveFile
        return FailWith(error, QStringLiteral("the write was interrupted"));
    }
    if (!file.commit())
        return FailWith(error, file.errorString());
    return true;
}
