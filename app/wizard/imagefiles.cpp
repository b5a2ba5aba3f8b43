/*
 * Turns an image server reply into a stored picture: RequestedId takes the id from the query of
 * the request that was sent, PathFor builds a file name only from such an id, and Replace writes
 * the body through QSaveFile so that any earlier picture stays until the new one is committed.
 * IsDigits is the one check that both RequestedId and PathFor rely on, so no id can bring a slash
 * or a dot into a path.
 */
#include "imagefiles.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUrlQuery>

namespace ImageFiles {

namespace {

// Accepts 1 to 18 ASCII decimal digits: "042" passes, while "", "4a" and "../1" fail, as does any
// digit from another script, whose code is above '9'.
bool IsDigits(const QString& text)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

QString RequestedId(const QNetworkReply* reply, bool news)
{
    if (!reply)
        return QString();
    const QUrlQuery query(reply->request().url());
    const QString id = query.queryItemValue(news ? QStringLiteral("news") : QStringLiteral("provider"),
                                            QUrl::FullyDecoded);
    return IsDigits(id) ? id : QString();
}

bool LooksLikePng(const QByteArray& body)
{
    return body.size() > 20 && body.startsWith(QByteArrayLiteral("\x89\x50\x4E\x47"));
}

QString PathFor(const QString& folder, const QString& id)
{
    if (!IsDigits(id))
        return QString();
    return folder + QLatin1Char('/') + id + QStringLiteral(".png");
}

bool Replace(const QString& path, const QByteArray& body)
{
    if (path.isEmpty())
        return false;
    // The result of mkpath is not checked here; if the folder cannot be made, open fails below and
    // false is returned.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Files of the data folder are readable by their owner only.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(body) != body.size()) {
        // Drops the temporary file, so a picture already at path stays as it was.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace ImageFiles
