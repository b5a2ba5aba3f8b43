#pragma once

#include <QString>

// The addresses of the processing server and its siblings. Each keeps its
// well-known port unless the installation settings name another one
// (kestrum.ini, [ports]: the local test peers cannot bind ports below 1024
// without root). The process environment never moves one.
//
// Each binary holds its own ports in force (the program and each plug-in link
// this apart): the program puts the installation's in force at start and
// hands them to the plug-ins (CoreSettings::ports, IKylCore::SetServerPorts).
namespace ServerEndpoints {

enum class Service { Processing, Keys, Images, Updates, Wallet };

// A port per service; 0: not given.
struct Ports
{
    int processing = 0;
    int keys = 0;
    int images = 0;
    int updates = 0;
    int wallet = 0;

    int Of(Service service) const;
    void Set(Service service, int port);
    // 888, 444, 6721, 6722, 444.
    static Ports WellKnown();
    bool operator==(const Ports &other) const;
};

int WellKnownPort(Service service);
// Puts the given ports (each one from 1 to 65535) in force; a port not given
// leaves the one in force. Safe from any thread.
void Use(const Ports &ports);
// The ports in force, every one of them.
Ports InForce();
int Port(Service service);

// "http://%1:888/fcgixmld"
QString ProcessingUrl(const QString &host);
// "https://%1:444/loadkeyxml"
QString KeyUploadUrl(const QString &host);
// "http://%1:6721/image.php?provider=%2" or "...?news=%2"
QString ImageUrl(const QString &host, bool news, int id);
// "https://%1:444/kylxmld"
QString WalletUrl(const QString &host);

} // namespace ServerEndpoints
