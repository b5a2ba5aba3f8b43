/*
 * Helpers the first-run pages share: splitting a server group's host list, the fixed reference
 * request of the first load, building the proxy from the first page's fields, and connecting a
 * page to a signal of the shell window by its name.
 */
#include "wizardsupport.h"

#include <QWidget>

#include "shellservices.h"

namespace FirstRun {

QStringList GroupHosts(const QStringList& groupHosts, int index)
{
    QStringList hosts;
    if (index < 0 || index >= groupHosts.size())
        return hosts;
    // Example: " a , ,b" splits into " a ", " " and "b", and gives ["a", "b"].
    const QStringList parts = groupHosts.at(index).split(QLatin1Char(','));
    for (const QString& part : parts) {
        const QString host = part.trimmed();
        if (!host.isEmpty())
            hosts.append(host);
    }
    return hosts;
}

QString FirstHost(const QStringList& groupHosts, int index)
{
    const QStringList hosts = GroupHosts(groupHosts, index);
    return hosts.isEmpty() ? QString() : hosts.first();
}

QString ReferenceRequestBody()
{
    return QStringLiteral("<corvane><reference><providers full=\"1\">0</providers>"
                          "<news>0</news><commission>0</commission><margin>0</margin>"
                          "<fastprov>0</fastprov><firstprov>0</firstprov><mynumber>0</mynumber>"
                          "<userinfo>0</userinfo></reference></corvane>");
}

QNetworkProxy ProxyFromFields(const QString& address, const QString& port, const QString& login,
                              const QString& password, int type)
{
    bool ok = false;
    int number = port.toInt(&ok);
    // A port that is not a number or is out of range becomes 0: "8080x" gives 0, and so does
    // "70000".
    if (!ok || number < 0 || number > 65535)
        number = 0;
    return QNetworkProxy(type <= 0 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, address,
                         quint16(number), login, password);
}

} // namespace FirstRun

bool FirstRun::ConnectShellSignal(bool connect, const char* signal, QObject* page, const char* slot)
{
    ShellServices* shell = Shell();
    if (!shell)
        return false;
    QObject* window = shell->Window();
    // Returns Qt's own answer: false when no such connection existed.
    if (!connect)
        return QObject::disconnect(window, signal, page, slot);
    if (QObject::connect(window, signal, page, slot, Qt::UniqueConnection))
        return true;
    // signal + 1 skips the code character that SIGNAL() puts before the name, so the log shows the
    // plain signature.
    shell->Log(2, QStringLiteral("The first-run page could not follow the signal %1").arg(QLatin1String(signal + 1)));
    return false;
}
