/*
 * Holds the pages' shared look and small helpers. A single process-wide BackgroundResources keeps
 * the background picture in RGB32 and its size; PaintPictureBackground and PageCtlColor change
 * nothing while it holds no picture. The rest serve the pages directly: the header colour and ids,
 * header fonts, disk sizes with a unit string, raising a window, the session error box, icons from
 * the Qt resources and printf-like text formatting.
 */
#include "pagelook.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include "dialogtemplate.h"
#include "resources.h"
#include "services.h"
#include "stringtable.h"

bool CPngBitmap::LoadFromResource(int id)
{
    QByteArray bytes;
    // Cleared first, so a failed load leaves no earlier picture behind.
    m_image = QImage();
    if (!winplat::LoadResource(QString(), QStringLiteral("PNG"), id, &bytes))
        return false;
    QImage decoded;
    if (!decoded.loadFromData(bytes, "PNG"))
        return false;
    Attach(decoded);
    return !m_image.isNull();
}

void CPngBitmap::Attach(const QImage& image)
{
    // RGB32 keeps no alpha; a null image stays null.
    m_image = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGB32);
}

BackgroundResources& BackgroundResources::Instance()
{
    static BackgroundResources resources;
    return resources;
}

bool BackgroundResources::Load(int id)
{
    const bool loaded = m_backgroundPicture.LoadFromResource(id);
    m_pictureWidth = loaded ? m_backgroundPicture.Image().width() : 0;
    m_pictureHeight = loaded ? m_backgroundPicture.Image().height() : 0;
    return loaded;
}

void BackgroundResources::Set(const QImage& image)
{
    m_backgroundPicture.Attach(image);
    m_pictureWidth = m_backgroundPicture.Image().width();
    m_pictureHeight = m_backgroundPicture.Image().height();
}

void BackgroundResources::Clear()
{
    m_backgroundPicture.Clear();
    m_pictureWidth = 0;
    m_pictureHeight = 0;
}

QColor HeaderColor()
{
    return QColor(42, 93, 198);
}

bool IsHeaderId(int id)
{
    return id == 1002 || id == 1023 || id == 1028 || id == 1035 || id == 1045;
}

bool PaintPictureBackground(QPainter* painter, const QWidget* page)
{
    const BackgroundResources& look = BackgroundResources::Instance();
    if (!look.HasPicture())
        return false;
    const QImage& picture = look.m_backgroundPicture.Image();
    const int w = page->width();
    const int h = page->height();
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->fillRect(QRect(0, 0, w, h), picture.pixelColor(0, 0));
    // The picture sits in the bottom-right corner; qMax keeps its top-left inside the page.
    // Example: page 400 by 300, picture 164 by 314: drawn at (236, 0).
    painter->drawImage(QPoint(qMax(0, w - look.m_pictureWidth), qMax(0, h - look.m_pictureHeight)), picture);
    painter->restore();
    return true;
}

void PageCtlColor(QWidget* control)
{
    if (!BackgroundResources::Instance().HasPicture())
        return;
    // Push buttons, edits and lists paint themselves whole; the brush is
    // what is behind texts, check boxes and option buttons.
    if (!qobject_cast<QLabel*>(control) && !qobject_cast<QCheckBox*>(control)
        && !qobject_cast<QRadioButton*>(control) && !qobject_cast<QGroupBox*>(control))
        return;
    const int id = ControlId(control);
    if (id == -1) {
        // The system's default colours, painted over the picture.
        control->setAutoFillBackground(true);
        return;
    }
    QPalette palette = control->palette();
    // Header ids get the header colour in the text roles of labels, check boxes and group boxes.
    if (IsHeaderId(id)) {
        palette.setColor(QPalette::WindowText, HeaderColor());
        palette.setColor(QPalette::Text, HeaderColor());
        palette.setColor(QPalette::ButtonText, HeaderColor());
    }
    palette.setColor(QPalette::Window, Qt::white);
    control->setPalette(palette);
    control->setAutoFillBackground(true);
}

void SetHeaderFont(QFont& font, const QString& faceName, QWidget* control, int height, int weight)
{
    QFont derived = control->font();
    // The sign of height is dropped (-16 gives 16 pixels) and 0 keeps the control's size; a weight
    // of 0 or below keeps its weight, others are clamped to 1 to 1000; the face is cut to 31
    // characters.
    if (height != 0)
        derived.setPixelSize(qAbs(height));
    if (weight > 0)
        derived.setWeight(QFont::Weight(qBound(1, weight, 1000)));
    if (!faceName.isNull())
        derived.setFamilies({faceName.left(31)});
    font = derived;
    control->setFont(font);
    control->update();
}

int FormatDiskSize(std::int64_t bytes, QString& unit)
{
    const std::int64_t kb = bytes / 1024;
    const std::int64_t magnitude = kb < 0 ? -kb : kb;
    std::int64_t value = 0;
    unsigned unitId = 0;
    // The truncated kilobytes pick the unit: under 20480 the value stays in kilobytes (1010),
    // under 20971520 it is divided by 1024 (1011), else by 1048576 (1012). Example: 3221225472
    // bytes is 3145728, shown as 3072 with 1011.
    if (magnitude < 0x5000) {
        value = kb;
        unitId = 1010;
    } else if (magnitude < 0x1400000) {
        value = kb / 1024;
        unitId = 1011;
    } else {
        value = kb / 0x100000;
        unitId = 1012;
    }
    // Without that string, unit keeps what the caller put in it.
    if (winplat::HasString(unitId))
        unit = winplat::LoadString(unitId);
    return int(value);
}

void BringWindowToFront(QWidget* window)
{
    if (!window)
        return;
    const auto bring = [window] {
        window->raise();
        window->activateWindow();
        window->setFocus(Qt::ActiveWindowFocusReason);
    };
    // A window not yet visible is raised on a later event-loop turn, with the window as context so
    // the call is dropped if it is destroyed first.
    if (window->isVisible())
        bring();
    else
        QTimer::singleShot(0, window, bring);  // once the window is on screen
}

void ReportSessionError(QWidget* page, const QString& productName, unsigned code, const QString& text)
{
    const QString format = winplat::LoadString(1021);
    // Empty text falls back to string 1007; the code fills the format's first placeholder, the
    // description its second.
    const QString description = text.isEmpty() ? winplat::LoadString(1007) : text;
    winplat::MessageBox(page, FormatText(format, {QString::number(code), description}), productName,
                        winplat::MB_ICONERROR);
}

QPixmap LoadInstallerIcon(int id, int size)
{
    QPixmap icon(QStringLiteral(":/setrova/icons/%1.png").arg(id));
    if (icon.isNull())
        return icon;
    // Scaling keeps the aspect ratio, so a non-square icon ends up smaller than size on one side.
    return icon.size() == QSize(size, size) ? icon
                                            : icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QString FormatText(const QString& format, const QStringList& arguments)
{
    QString out;
    out.reserve(format.size() + 32);
    int next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out.append(c);
            continue;
        }
        const QChar conversion = format.at(i + 1);
        if (conversion == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            ++i;
        } else if (conversion == QLatin1Char('s') || conversion == QLatin1Char('d') || conversion == QLatin1Char('u')) {
            out.append(next < arguments.size() ? arguments.at(next) : QString());
            ++next;
            ++i;
        } else {
            // Any other % is copied and the following character is copied on the next pass; a
            // final % is copied by the check above.
            out.append(c);
        }
    }
    return out;
}
