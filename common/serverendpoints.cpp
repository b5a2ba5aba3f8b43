#include "serverendpoints.h"

#include <QtGlobal>

namespace ServerEndpoints {

namespace {

struct ServiceInfo
{
    const char* variable;
    int defaultPort;
};

ServiceInfo Info(Service service)
{
    switch (service) {
    case Service::Processing: return {"KESTRUM_PORT_PROCESSING", 888};
    case Service::Keys: return {"KESTRUM_PORT_KEYS", 444};
    case Service::Images: return {"KESTRUM_PORT_IMAGES", 6721};
    case Service::Updates: return {"KESTRUM_PORT_UPDATES", 6722};
    case Service::Wallet: return {"KESTRUM_PORT_WALLET", 444};
    }
    return {"", 0};
}

} // namespace

int Port(Service service)
{
    const ServiceInfo info = Info(service);
    bool ok = false;
    const int port = qEnvironmentVariableIntValue(info.variable, &ok);
    return ok && port > 0 && port < 65536 ? port : info.defaultPort;
}

QString ProcessingUrl(const QString& host)
{
    return QStringLiteral("http://%1:%2/fcgixmld").arg(host).arg(Port(Service::Processing));
}

QString KeyUploadUrl(const QString& host)
{
    return QStringLiteral("https://%1:%2/loadkeyxml").arg(host).arg(Port(Service::Keys));
}

QString ImageUrl(const QString& host, bool news, int id)
{
    return QStringLiteral("http://%1:%2/image.php?%3=%4")
        .arg(host)
        .arg(Port(Service::Images))
        .arg(news ? QStringLiteral("news") : QStringLiteral("provider"))
        .arg(id);
}

QString WalletUrl(const QString& host)
{
    return QStringLiteral("https://%1:%2/kylxmld").arg(host).arg(Port(Service::Wallet));
}

} // namespace ServerEndpoints
