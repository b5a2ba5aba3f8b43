/*
 * Builds a QIcon whose engine loads its picture file on the first pixmap, paint or actualSize
 * request and keeps it in memory for later calls. Pictures are never scaled up: Fitted only
 * shrinks them to the requested size, keeping their shape. Disabled mode draws the result at 40%
 * opacity.
 */
#include "pictureicon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace {

// The picture's own size, or smaller to fit `room`, keeping its shape.
QSize Fitted(const QSize& own, const QSize& room)
{
    if (own.width() <= room.width() && own.height() <= room.height())
        return own;
    return own.scaled(room, Qt::KeepAspectRatio);
}

class PictureIconEngine : public QIconEngine
{
public:
    explicit PictureIconEngine(const QString& path) : path(path) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QPixmap shown = pixmap(rect.size(), mode, state);
        if (!shown.isNull())
            painter->drawPixmap(rect, shown);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        Q_UNUSED(state);
        const QPixmap& read = Picture();
        // An unreadable picture or an empty requested size gives a null pixmap, which paint then
        // skips.
        if (read.isNull() || size.isEmpty())
            return QPixmap();
        const QSize fitted = Fitted(read.size(), size);
        // Scales only when Fitted shrank the picture; a smaller picture keeps its own size, and
        // paint stretches it to rect.
        QPixmap scaled =
            fitted == read.size() ? read : read.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (mode == QIcon::Disabled) {
            // Drawn faded, as Qt's own icons are when disabled.
            QPixmap faded(scaled.size());
            faded.fill(Qt::transparent);
            QPainter painter(&faded);
            painter.setOpacity(0.4);
            painter.drawPixmap(0, 0, scaled);
            painter.end();
            return faded;
        }
        return scaled;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const QPixmap& read = Picture();
        return read.isNull() ? QSize() : Fitted(read.size(), size);
    }

    // The copy takes the path, the read flag and the pixmap, so a clone made after loading does
    // not read the file again.
    QIconEngine* clone() const override { return new PictureIconEngine(*this); }
    QString key() const override { return QStringLiteral("PictureIconEngine"); }
    // Known without reading it: the callers make icons of files that exist.
    bool isNull() override { return path.isEmpty(); }

private:
    const QPixmap& Picture()
    {
        // read is set before loading, so a file that fails to load is tried once and stays a null
        // picture for every later call.
        if (!read) {
            read = true;
            picture.load(path);
        }
        return picture;
    }

    QString path;
    bool read = false;
    QPixmap picture;
};

} // namespace

QIcon PictureIcon(const QString& path)
{
    return QIcon(new PictureIconEngine(path));
}

QString ProviderPicturePath(const QString& dataPath, int id)
{
    // Example: dataPath "/data" and id 7 give "/data/images/providers/7.png".
    return QStringLiteral("%1/images/providers/%2.png").arg(dataPath).arg(id);
}
