#pragma once

// Points the program's server addresses in this process at a local test
// peer: the ports in force (common/serverendpoints.h) while a route lives,
// the well-known ports again once it goes. The program itself takes its ports
// from its installation settings only, never from the environment; a test
// that drives the program's libraries in its own process reaches its peer
// through a route, one that starts the program or loads its plug-ins as built
// through the settings it writes ([ports] of kestrum.ini) or MainWindowOptions.

#include "common/serverendpoints.h"
#include "testpeer.h"

namespace peer {

class Route
{
public:
    Route() = default;
    // Every server the peer listens for (its "processing", "key", "image",
    // "update" and "wallet" listeners).
    explicit Route(const TestPeer &peer) { To(peer); }
    Route(ServerEndpoints::Service service, int port) { To(service, port); }
    ~Route() { ServerEndpoints::Use(ServerEndpoints::Ports::WellKnown()); }
    Route(const Route &) = delete;
    Route &operator=(const Route &) = delete;

    Route &To(ServerEndpoints::Service service, int port)
    {
        ServerEndpoints::Ports ports;
        ports.Set(service, port);
        ServerEndpoints::Use(ports);
        return *this;
    }
    Route &To(const TestPeer &peer)
    {
        ServerEndpoints::Use(PortsOf(peer));
        return *this;
    }

    // The peer's ports by server (0 where it has no such listener).
    static ServerEndpoints::Ports PortsOf(const TestPeer &peer)
    {
        ServerEndpoints::Ports ports;
        ports.processing = peer.Port(QStringLiteral("processing"));
        ports.keys = peer.Port(QStringLiteral("key"));
        ports.images = peer.Port(QStringLiteral("image"));
        ports.updates = peer.Port(QStringLiteral("update"));
        ports.wallet = peer.Port(QStringLiteral("wallet"));
        return ports;
    }
};

} // namespace peer
