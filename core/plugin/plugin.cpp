// The plug-in entry: Qt's loader asks this library for its one instance.
#include <QtPlugin>

#include "tavcore.h"

class TavCorePlugin : public TavCore
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ITavCore_iid)
    Q_INTERFACES(ITavCore)
};

#include "plugin.moc"
