/*
 * Keeps one atomic port per service, starting at its well-known port, and builds each server's
 * address from the port in force at the moment it is called. Use writes only ports from 1 to
 * 65535, so a Ports value with zeros or out-of-range entries leaves those services as they were;
 * InForce reads all of them back. Loads and stores are relaxed and each port is read on its own,
 * so a reader running alongside Use may see some ports old and some new.
 */
#include "serverendpoints.h"

#include <atomic>

namespace ServerEndpoints {

namespace {

constexpr int kServices = 5;

// Indexed by the enum's value, so the array's order must match the declaration order of Service
// (Processing is 0, Wallet is 4); the function-local static is set to the well-known ports on its
// first call.
std::atomic<int> &InForceOf(Service service)
{
    static std::atomic<int> ports[kServices] = {{WellKnownPort(Service::Processing)},
                                                {WellKnownPort(Service::Keys)},
                                                {WellKnownPort(Service::Images)},
                                                {WellKnownPort(Service::Updates)},
                                                {WellKnownPort(Service::Wallet)}};
    return ports[int(service)];
}

// Every service once, in the enum's order; WellKnown, Use and InForce all loop over it, so a new
// service needs an entry here, in kServices and in each switch.
constexpr Service kAll[kServices] = {Service::Processing, Service::Keys, Service::Images, Service::Updates,
                                     Service::Wallet};

} // namespace

int Ports::Of(Service service) const
{
    switch (service) {
    case Service::Processing: return processing;
    case Service::Keys: return keys;
    case Service::Images: return images;
    case Service::Updates: return updates;
    case Service::Wallet: return wallet;
    }
    // Reached only for a value outside the enum; 0 reads as not given.
    return 0;
}

void Ports::Set(Service service, int port)
{
    switch (service) {
    case Service::Processing: processing = port; break;
    case Service::Keys: keys = port; break;
    case Service::Images: images = port; break;
    case Service::Updates: updates = port; break;
    case Service::Wallet: wallet = port; break;
    }
}

Ports Ports::WellKnown()
{
    Ports ports;
    for (const Service service : kAll)
        ports.Set(service, WellKnownPort(service));
    return ports;
}

bool Ports::operator==(const Ports &other) const
{
    return processing == other.processing && keys == other.keys && images == other.images
           && updates == other.updates && wallet == other.wallet;
}

int WellKnownPort(Service service)
{
    switch (service) {
    case Service::Processing: return 888;
    case Service::Keys: return 444;
    case Service::Images: return 6721;
    case Service::Updates: return 6722;
    case Service::Wallet: return 444;
    }
    return 0;
}

void Use(const Ports &ports)
{
    for (const Service service : kAll) {
        const int port = ports.Of(service);
        // Example: Ports with only processing set to 8888 changes only processing; the other
        // fields are 0, fail this test and keep their ports in force.
        if (port > 0 && port < 65536)
            InForceOf(service).store(port, std::memory_order_relaxed);
    }
}

Ports InForce()
{
    Ports ports;
    for (const Service service : kAll)
        ports.Set(service, Port(service));
    return ports;
}

int Port(Service service)
{
    return InForceOf(service).load(std::memory_order_relaxed);
}

QString ProcessingUrl(const QString &host)
{
    // The port is read at each call, so an address built before a later Use keeps the port that
    // was in force then.
    return QStringLiteral("http://%1:%2/fcgixmld").arg(host).arg(Port(Service::Processing));
}

QString KeyUploadUrl(const QString &host)
{
    return QStringLiteral("https://%1:%2/loadkeyxml").arg(host).arg(Port(Service::Keys));
}

QString ImageUrl(const QString &host, bool news, int id)
{
    return QStringLiteral("http://%1:%2/image.php?%3=%4")
        .arg(host)
        .arg(Port(Service::Images))
        .arg(news ? QStringLiteral("news") : QStringLiteral("provider"))
        .arg(id);
}

QString WalletUrl(const QString &host)
{
    return QStringLiteral("https://%1:%2/kylxmld").arg(host).arg(Port(Service::Wallet));
}

} // namespace ServerEndpoints
