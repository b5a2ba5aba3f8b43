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

// The two files around their fill (config.xml: the settings section holds
// it, three levels in; devices.config.xml: the printer section).
const char* const kConfigHead = "<?xml version='1.0' encoding='UTF-8'?>\n<pellix><TavoSettings>"
                                "<PointID>12</PointID><Hosts>0</Hosts>";
const char* const kConfigTail = "</TavoSettings></pellix>\n";
const char* const kDevicesHead = "<?xml version='1.0' encoding='UTF-8'?>\n<devices><printer>"
                                 "<driver>PrinterEmulator</driver><port>/dev/ttyS0</port>";
const char* const kDevicesTail = "</printer><iskra><port/></iskra></devices>\n";

bool ReadConfigXml(const TimedRun& time, const QByteArray& text, QString* error)
{
    QTemporaryDir dir;
    if (!dir.isValid() || !WriteFile(dir.filePath(QStringLiteral("config.xml")), text, error))
        return false;
    ConfigFile config(dir.path(), {QStringLiteral("127.0.0.1")});
    AppSettings settings;
    QString reason;
    return time([&] { return config.Read(&settings, &reason) && settings.PointID == QLatin1String("12"); })
           || (*error = QStringLiteral("config.xml refused: ") + reason, false);
}

bool ReadDevicesConfig(const TimedRun& time, const QByteArray& text, QString* error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devices.config.xml"));
    if (!dir.isValid() || !WriteFile(path, text, error))
        return false;
    PrintingConfigManager devices(path);
    return time([&] { return devices.Load() && devices.Status() == 2; })
           || (*error = QStringLiteral("devices.config.xml refused: ") + devices.LastError(), false);
}

} // namespace

void AddConfigReaders()
{
    AddScaled("config_xml", [](const TimedRun& time, double scale, QString* error) {
        return ReadConfigXml(time, Filled(kConfigHead, 3, kConfigTail, scale), error);
    });
    AddScaled("devices_config", [](const TimedRun& time, double scale, QString* error) {
        return ReadDevicesConfig(time, Filled(kDevicesHead, 3, kDevicesTail, scale), error);
    });

    // One comment, CDATA section or instruction as long as the files may be,
    // where the fill stands.
    AddLongTokens(
        "config_xml", ConfigDocument::Limits().maxChars,
        [](const QString& token) { return QLatin1String(kConfigHead) + token + QLatin1String(kConfigTail); },
        [](const TimedRun& time, const QString& xml, QString* error) {
            return ReadConfigXml(time, xml.toUtf8(), error);
        });
    AddLongTokens(
        "devices_config", ConfigDocument::Limits().maxChars,
        [](const QString& token) { return QLatin1String(kDevicesHead) + token + QLatin1String(kDevicesTail); },
        [](const TimedRun& time, const QString& xml, QString* error) {
            return ReadDevicesConfig(time, xml.toUtf8(), error);
        });
}

} // namespace hostile
