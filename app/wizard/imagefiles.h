#ifndef IMAGEFILES_H
#define IMAGEFILES_H

#include <QByteArray>
#include <QString>

class QNetworkReply;

// Provider and news pictures as the image server sends them, saved one file
// per server id.
namespace ImageFiles {

// The id the request of this reply asked for: the query item "provider" (or
// "news") of the address the request was made with. The reply's own address
// is never used. Empty unless it is a plain run of decimal digits, so no
// reply can choose where its picture is written.
QString RequestedId(const QNetworkReply* reply, bool news);

// Whether a body is a provider picture: longer than 20 bytes and starting
// with the first four bytes of the PNG signature.
bool LooksLikePng(const QByteArray& body);

// "<folder>/<id>.png"; empty when the id is not a plain run of digits.
QString PathFor(const QString& folder, const QString& id);

// Writes the whole body as the file at `path`, replacing an earlier one only
// once the new content is complete on disk.
bool Replace(const QString& path, const QByteArray& body);

} // namespace ImageFiles

#endif // IMAGEFILES_H
