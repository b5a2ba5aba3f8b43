// The plug-in entry: Qt's loader asks this library for its one instance
// (created on the first call, the same object while it lives).
#include <QtPlugin>

#include "kylcore.h"

class KylCorePlugin : public KylCore
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IKylCore_iid)
    Q_INTERFACES(IKylCore)
};

#include "plugin.moc"
