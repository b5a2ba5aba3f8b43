// Build step: attaches Setrova's default resources to the program file: the
// package ("MSI" 1027), the picture of its pages ("PNG" 1028) and its version
// block (RT_VERSION 1).
//   setrova_resources <program file> <package file>
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

#include "lasterror.h"
#include "resources.h"
#include "versioninfo.h"

namespace {

// Room, in characters with the terminating zero, left in each version string
// so that packing can write longer names than the defaults.
constexpr int kVersionStringRoom = 64;
constexpr quint16 kLanguage = 0x0409;  // English (United States)
constexpr quint16 kCodePage = 1200;    // Unicode

// The picture in the pages' bottom-right corner: a fingerprint's ridges on the
// page colour, which the pages take from its top-left pixel.
QByteArray MakePicture()
{
    QImage image(180, 220, QImage::Format_RGB32);
    image.fill(QColor(246, 248, 252));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(95, 125);
    for (int i = 0; i < 9; ++i) {
        const qreal rx = 12 + i * 8;
        const qreal ry = 15 + i * 9.5;
        QPen pen(QColor(42 + i * 10, 93 + i * 8, 198), 3.0);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        QPainterPath arc;
        const QRectF box(centre.x() - rx, centre.y() - ry, 2 * rx, 2 * ry);
        arc.arcMoveTo(box, 200 - i * 4);
        arc.arcTo(box, 200 - i * 4, -(220 - i * 8));
        painter.drawPath(arc);
    }
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray MakeVersionBlock()
{
    winplat::FixedFileInfo fixed;
    fixed.fileVersionMS = (1u << 16) | 0u;
    fixed.fileVersionLS = 0;
    fixed.productVersionMS = fixed.fileVersionMS;
    fixed.productVersionLS = 0;
    const QList<QPair<QString, QString>> strings = {
        {QStringLiteral("CompanyName"), QStringLiteral("Halvaron")},
        {QStringLiteral("FileDescription"), QStringLiteral("Halvaron Setup")},
        {QStringLiteral("FileVersion"), QStringLiteral("1.0.0.0")},
        {QStringLiteral("InternalName"), QStringLiteral("Setrova")},
        {QStringLiteral("OriginalFilename"), QStringLiteral("Setrova")},
        {QStringLiteral("ProductName"), QStringLiteral("Halvaron Driver")},
        {QStringLiteral("ProductVersion"), QStringLiteral("1.0.0.0")},
    };
    return winplat::BuildVersionBlock(fixed, kLanguage, kCodePage, strings, kVersionStringRoom);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <program file> <package file>\n", argv[0]);
        return 2;
    }
    const QString program = QFile::decodeName(argv[1]);
    QFile packageFile(QFile::decodeName(argv[2]));
    if (!packageFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read the package %s\n", argv[2]);
        return 1;
    }
    const QByteArray package = packageFile.readAll();
    winplat::ResourceUpdate* update = winplat::BeginUpdateResource(program, true);
    const bool ok = update && winplat::UpdateResource(update, QStringLiteral("MSI"), 1027, 0, package)
                    && winplat::UpdateResource(update, QStringLiteral("PNG"), 1028, 0, MakePicture())
                    && winplat::UpdateResource(update, QString::fromLatin1(winplat::RT_VERSION), 1, kLanguage,
                                               MakeVersionBlock());
    if (!ok) {
        if (update)
            winplat::EndUpdateResource(update, true);
        std::fprintf(stderr, "cannot attach the resources: error %u\n", unsigned(winplat::GetLastError()));
        return 1;
    }
    if (!winplat::EndUpdateResource(update, false)) {
        std::fprintf(stderr, "cannot write %s: error %u\n", argv[1], unsigned(winplat::GetLastError()));
        return 1;
    }
    return 0;
}
