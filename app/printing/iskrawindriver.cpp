#include "iskrawindriver.h"

#include <QDomDocument>
#include <QFile>

IskraWinDriver::IskraWinDriver(QObject* parent) : QObject(parent)
{
}

bool IskraWinDriver::LoadSettings(QString dataPath)
{
    QFile file(dataPath + QStringLiteral("/devices.config.xml"));
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
        return false;
    const QDomElement section = document.documentElement().firstChildElement(QStringLiteral("iskra"));
    if (section.isNull())
        return false;
    auto value = [&section](const char* name) { return section.firstChildElement(QLatin1String(name)).text(); };
    port = value("port");
    baudRate = value("baudrate");
    oper = value("oper");
    roomId = value("roomId");
    placeId = value("placeId");
    accountId = value("accountId");
    sectionId = value("sectionId");
    return !port.isEmpty() && !baudRate.isEmpty();
}
