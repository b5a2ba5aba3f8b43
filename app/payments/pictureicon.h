#ifndef PICTUREICON_H
#define PICTUREICON_H

#include <QIcon>
#include <QString>

// The icon of a picture file, read when it is first drawn rather than when
// the icon is made. A QIcon made from a file name decodes the whole picture
// at once: the provider grid and list of a workstation with 5,000 provider
// pictures decoded them all (about a second) while the window waited, though
// only the few on screen are ever drawn. A picture that cannot be read draws
// nothing, as an empty icon does.
QIcon PictureIcon(const QString& path);

// Where the picture of the provider `id` is kept under the data folder.
QString ProviderPicturePath(const QString& dataPath, int id);

#endif // PICTUREICON_H
