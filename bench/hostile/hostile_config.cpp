// The config readers' worst accepted inputs.

#include "hostile.h"

#include <QFile>
#include <QTemporaryDir>

#include "ConfigDocument.h"
#include "ConfigFile.h"
#include "printingconfigmanager.h"

namespace hostile {

namespace {

// Just under the readers' size bound, filled with the deepest and widest
// elements their bounds let through, as many as their element bound allows.
const qsizetype kTargetBytes = ConfigDocument::Limits().maxChars - 4096;

// Elements nested from `level` down to the deepest the bounds allow, each
// with as many attributes as they allow.
QByteArray Chain(int level)
{
    const XmlLimits bounds = ConfigDocument::Limits();
    QByteArray attributes;
    for (int i = 0; i < bounds.maxAttributes; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"значение\"";
    QByteArray open;
    QByteArray close;
    for (int depth = level; depth <= bounds.maxDepth; ++depth) {
        open += "<e" + attributes + ">";
        close.prepend("</e>");
    }
    return open + "текст" + close;
}

// `head` and `tail` around as many chains (starting at `level`) as reach the
// target size.
QByteArray Filled(const QByteArray& head, int level, const QByteArray& tail, double scale)
{
    const QByteArray chain = Chain(level);
    const qsizetype chainElements = chain.count("</");
    const qsizetype target = qsizetype(double(kTargetBytes) * scale);
    const qsizetype elements = qsizetype(double(ConfigDocument::Limits().maxElements) * scale) - 16;
    QByteArray text = head;
    text.reserve(target + chain.size() + tail.size());
    for (qsizetype made = 0; text.size() + chain.size() < target && made + chainElements <= elements;
         made += chainElements)
        text += chain;
    return text + tail;
}

bool WriteFile(const QString& path, const QByteArray& bytes, QString* error)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size())
        return true;
    *error = QStringLiteral("cannot write %1").arg(path);
    return false;
}

} // namespace

void AddConfigReaders()
{
    // config.xml: the settings section holds the fill, three levels in.
    AddScaled("config_xml", [](const TimedRun& time, double scale, QString* error) {
        QTemporaryDir dir;
        const QByteArray text = Filled("<?xml version='1.0' encoding='UTF-8'?>\n<pellix><TavoSettings>"
                                       "<PointID>12</PointID><Hosts>0</Hosts>",
                                       3, "</TavoSettings></pellix>\n", scale);
        if (!dir.isValid() || !WriteFile(dir.filePath(QStringLiteral("config.xml")), text, error))
            return false;
        ConfigFile config(dir.path(), {QStringLiteral("127.0.0.1")});
        AppSettings settings;
        QString reason;
        return time([&] { return config.Read(&settings, &reason) && settings.PointID == QLatin1String("12"); })
               || (*error = QStringLiteral("config.xml refused: ") + reason, false);
    });

    // One comment, CDATA section or instruction as long as the files may be,
    // in the settings and in the printer section.
    AddLongTokens(
        "config_xml", ConfigDocument::Limits().maxChars,
        [](const QString& token) {
            return QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>\n<pellix><TavoSettings><PointID>12</PointID>")
                   + token + QStringLiteral("<Hosts>0</Hosts></TavoSettings></pellix>\n");
        },
        [](const TimedRun& time, const QString& xml, QString* error) {
            QTemporaryDir dir;
            if (!dir.isValid() || !WriteFile(dir.filePath(QStringLiteral("config.xml")), xml.toUtf8(), error))
                return false;
            ConfigFile config(dir.path(), {QStringLiteral("127.0.0.1")});
            AppSettings settings;
            QString reason;
            return time([&] { return config.Read(&settings, &reason) && settings.PointID == QLatin1String("12"); })
                   || (*error = QStringLiteral("config.xml refused: ") + reason, false);
        });
    AddLongTokens(
        "devices_config", ConfigDocument::Limits().maxChars,
        [](const QString& token) {
            return QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>\n<devices><printer>"
                                  "<driver>PrinterEmulator</driver><port>/dev/ttyS0</port>")
                   + token + QStringLiteral("</printer><iskra><port/></iskra></devices>\n");
        },
        [](const TimedRun& time, const QString& xml, QString* error) {
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("devices.config.xml"));
            if (!dir.isValid() || !WriteFile(path, xml.toUtf8(), error))
                return false;
            PrintingConfigManager devices(path);
            return time([&] { return devices.Load() && devices.Status() == 2; })
                   || (*error = QStringLiteral("devices.config.xml refused: ") + devices.LastError(), false);
        });

    // devices.config.xml: the printer section holds the fill.
    AddScaled("devices_config", [](const TimedRun& time, double scale, QString* error) {
        QTemporaryDir dir;
        const QByteArray text = Filled("<?xml version='1.0' encoding='UTF-8'?>\n<devices><printer>"
                                       "<driver>PrinterEmulator</driver><port>/dev/ttyS0</port>",
                                       3, "</printer><iskra><port/></iskra></devices>\n", scale);
        const QString path = dir.filePath(QStringLiteral("devices.config.xml"));
        if (!dir.isValid() || !WriteFile(path, text, error))
            return false;
        PrintingConfigManager devices(path);
        return time([&] { return devices.Load() && devices.Status() == 2; })
               || (*error = QStringLiteral("devices.config.xml refused: ") + devices.LastError(), false);
    });
}

} // namespace hostile
