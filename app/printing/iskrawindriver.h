#ifndef ISKRAWINDRIVER_H
#define ISKRAWINDRIVER_H

#include <QObject>
#include <QString>

// The fiscal cash register driver; the vendor library is loaded only when a
// receipt is registered.
class IskraWinDriver : public QObject
{
    Q_OBJECT

public:
    explicit IskraWinDriver(QObject* parent = nullptr);

    // Reads the register section of "<dataPath>/devices.config.xml"; whether
    // the settings are available.
    bool LoadSettings(QString dataPath);

    QString Port() const { return port; }

private:
    QString port;
    QString baudRate;
    QString oper;
    QString roomId;
    QString placeId;
    QString accountId;
    QString sectionId;
};

#endif // ISKRAWINDRIVER_H
