// A Qt plug-in that is no device driver: another interface identifier.
#include <QObject>
#include <QtPlugin>

class WrongIid : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Kestrum.Tests.NotADriver/1.0")

public:
    Q_INVOKABLE QString Name() const { return QStringLiteral("PrinterEmulator"); }
};

#include "wrongiid.moc"
