#ifndef SETROVA_PAGELOOK_H
#define SETROVA_PAGELOOK_H

#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <cstdint>

class QPainter;
class QWidget;

// The installer's picture, read from a resource of type "PNG" of the running
// program and decoded by Qt. Empty when it could not be loaded.
class CPngBitmap
{
public:
    bool LoadFromResource(int id);
    void Attach(const QImage& image);  // for a picture from elsewhere
    void Clear() { m_image = QImage(); }
    bool IsNull() const { return m_image.isNull(); }
    const QImage& Image() const { return m_image; }

private:
    QImage m_image;  // opaque: the picture is copied, never blended
};

// What every page draws with, held once for the process: the picture, its
// size and whether the white control brush is in use (it is whenever the
// picture is). Loaded at start-up when the installer shows its own pages.
struct BackgroundResources
{
    CPngBitmap m_backgroundPicture;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;

    static BackgroundResources& Instance();
    // Loads the picture from resource "PNG" id (1028); false leaves it empty.
    bool Load(int id = 1028);
    void Set(const QImage& image);
    void Clear();
    bool HasPicture() const { return !m_backgroundPicture.IsNull(); }
};

// The header colour of the pages, RGB(42, 93, 198).
QColor HeaderColor();
// The ids of header controls (1002, 1023, 1028, 1035, 1045).
bool IsHeaderId(int id);

// Fills page with the colour of the picture's top-left pixel and puts the
// picture in its bottom-right corner (at the top or left edge when the page
// is smaller). False, drawing nothing, without a picture.
bool PaintPictureBackground(QPainter* painter, const QWidget* page);
// The colours of one control of a page with the picture: header ids get the
// header colour; plain labels (id -1) keep the default colours; every other
// control gets the white brush behind it. Nothing changes without a picture.
void PageCtlColor(QWidget* control);

// Derives a font from the control's own, with the given pixel height
// (negative: character height, as Windows takes it), weight (100-900) and,
// when given, face (at most 31 characters), keeps it in font and sets it.
void SetHeaderFont(QFont& font, const QString& faceName, QWidget* control, int height, int weight);

// The value and unit ("KB", "MB", "GB") of a byte count for the pages' "%d %s".
int FormatDiskSize(std::int64_t bytes, QString& unit);

// Puts a window in front of the others and gives it the focus.
void BringWindowToFront(QWidget* window);

// The common error box for an error of the installer session: string 1021
// with the code and the text ("none" when empty), captioned with the product
// name, owned by the page. The page stays as it was.
void ReportSessionError(QWidget* page, const QString& productName, unsigned code, const QString& text);

// The installer's icon of that id at size by size pixels; null when there is
// no such icon.
QPixmap LoadInstallerIcon(int id, int size = 64);

// printf-style formatting of the installer's string-table texts: "%s" and
// "%d" take the arguments in order, "%%" is "%"; the arguments are never
// read as formats themselves.
QString FormatText(const QString& format, const QStringList& arguments);

#endif // SETROVA_PAGELOOK_H
