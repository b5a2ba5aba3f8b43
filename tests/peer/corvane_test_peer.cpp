// corvane_test_peer: runs the local test peer by hand.
//
//   corvane_test_peer --make-pki /tmp/peer            # fresh keys and test CA, then serve
//   corvane_test_peer --address 127.0.0.2 --processing-port 8888
//       --agent-public-key agent_public.pem --server-private-key server_private.pem
//       --tls-certificate tls.pem --tls-key tls.key --update-folder ./updates
//   (one command line)
//   corvane_test_peer --make-pki /tmp/peer --wallet     # also the wallet server, HTTPS /kylxmld
//   corvane_test_peer --wallet --wallet-port 4444 --wallet-agent-public-key kyl_agent_public.pem
//       --wallet-server-private-key kyl_server_private.pem --tls-certificate tls.pem --tls-key tls.key
//   (the workstation reaches it with "wallet = 4444" in [ports] of its kestrum.ini and the peer's
//   address as wallet host)
//
// With --wallet the wallet listener is a stateful wallet server (walletserver.h)
// holding one demo customer and six services; it prints the customer and
// every SMS code it sends (registration, sign-in and payment confirmation).
//
// Every request is printed (method, path, headers, decoded text) to stdout.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include "peerpki.h"
#include "testpeer.h"
#include "walletserver.h"

int main(int argc, char **argv)
{
    // The application object must exist before the parser reads the arguments and before the event
    // loop runs at the end.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane_test_peer"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Local stand-in of the processing server (127.0.0.x only)."));
    parser.addHelpOption();
    // Options that name a value take an argument; the last field is the default used when the
    // option is absent.
    const QCommandLineOption address({"a", "address"}, "Address to listen on (127.0.0.x).", "ip",
                                     "127.0.0.1");
    const QCommandLineOption processingPort("processing-port", "HTTP port of /fcgixmld.", "port", "888");
    const QCommandLineOption keyPort("key-port", "HTTPS port of /loadkeyxml.", "port", "444");
    const QCommandLineOption imagePort("image-port", "HTTP port of /image.php.", "port", "6721");
    const QCommandLineOption updatePort("update-port", "HTTP port of update downloads.", "port", "6722");
    const QCommandLineOption agentKey("agent-public-key", "Agent public key (PEM).", "file");
    const QCommandLineOption serverKey("server-private-key", "Server private key (PEM).", "file");
    const QCommandLineOption serverPassEnv("server-key-passphrase-env",
                                           "Environment variable holding the server key pass phrase.",
                                           "name");
    const QCommandLineOption tlsCert("tls-certificate", "TLS certificate (PEM) for HTTPS.", "file");
    const QCommandLineOption tlsKey("tls-key", "TLS private key (PEM) for HTTPS.", "file");
    const QCommandLineOption updateFolder("update-folder", "Folder served on the update port.", "dir");
    const QCommandLineOption makePki("make-pki",
                                     "Make a test CA, TLS certificate and key pairs in dir and use them.",
                                     "dir");
    // --wallet names no value, so it is a plain flag tested with isSet.
    const QCommandLineOption wallet("wallet", "Also serve the wallet server (HTTPS /kylxmld).");
    const QCommandLineOption walletPort("wallet-port", "HTTPS port of /kylxmld.", "port", "4444");
    const QCommandLineOption walletAgentKey("wallet-agent-public-key", "Wallet agent public key (PEM).", "file");
    const QCommandLineOption walletServerKey("wallet-server-private-key", "Wallet server private key (PEM).",
                                             "file");
    const QCommandLineOption walletPassEnv("wallet-server-key-passphrase-env",
                                           "Environment variable holding the wallet server key pass phrase.",
                                           "name");
    parser.addOptions({address, processingPort, keyPort, imagePort, updatePort, agentKey, serverKey,
                       serverPassEnv, tlsCert, tlsKey, updateFolder, makePki, wallet, walletPort,
                       walletAgentKey, walletServerKey, walletPassEnv});
    // Handles --help and unknown options itself, exiting before any of the code below runs.
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);

    // Parses one port option: text that is not a whole number, or a value such as 70000 that is
    // above 65535, ends the program with code 2, apart from the code 1 used when keys or listeners
    // fail.
    auto port = [&](const QCommandLineOption &option) {
        bool ok = false;
        const uint value = parser.value(option).toUInt(&ok);
        if (!ok || value > 65535) {
            err << "invalid port: " << parser.value(option) << "\n";
            ::exit(2);
        }
        return quint16(value);
    };

    // Every standard port is checked here, before anything is started. The wallet port is only
    // parsed when --wallet is given, so a bad value there goes unnoticed otherwise.
    peer::Config config = peer::Config::Standard(port(processingPort), port(keyPort), port(imagePort),
                                                  port(updatePort));
    config.address = QHostAddress(parser.value(address));
    config.agentPublicKeyPath = parser.value(agentKey);
    config.serverPrivateKeyPath = parser.value(serverKey);
    // The pass phrase is read from the environment variable named by the option, so it never
    // appears on the command line; an unset variable gives an empty value.
    if (parser.isSet(serverPassEnv))
        config.serverKeyPassphrase = qgetenv(parser.value(serverPassEnv).toLocal8Bit().constData());
    config.tlsCertificatePath = parser.value(tlsCert);
    config.tlsPrivateKeyPath = parser.value(tlsKey);
    config.updateFolder = parser.value(updateFolder);
    if (parser.isSet(wallet)) {
        // The wallet listener is added with TLS on, so it is also dropped below when no
        // certificate is configured.
        config.listeners.append({QStringLiteral("wallet"), port(walletPort), true});
        config.walletAgentPublicKeyPath = parser.value(walletAgentKey);
        config.walletServerPrivateKeyPath = parser.value(walletServerKey);
        if (parser.isSet(walletPassEnv))
            config.walletServerKeyPassphrase = qgetenv(parser.value(walletPassEnv).toLocal8Bit().constData());
    }

    // Generated keys are applied after the paths taken from the options, so with --make-pki they
    // take the place of any paths given explicitly.
    if (parser.isSet(makePki)) {
        const QString dir = parser.value(makePki);
        QDir().mkpath(dir);
        peer::Pki pki;
        QString error;
        if (!peer::MakePki(dir, &pki, &error)) {
            err << error << "\n";
            return 1;
        }
        config.UseKeys(pki);
        out << "test CA: " << pki.caCertificate << "\n"
            << "agent private key: " << pki.agentPrivateKey << " (pass phrase "
            << QString::fromUtf8(pki.agentPassphrase) << ")\n"
            << "server public key: " << pki.serverPublicKey << "\n";
        // The wallet's pairs go into a "wallet" subfolder so that the second MakePki run keeps its
        // files apart from the first.
        if (parser.isSet(wallet)) {
            // The wallet has key pairs of its own.
            const QString walletDir = QDir(dir).filePath(QStringLiteral("wallet"));
            QDir().mkpath(walletDir);
            peer::Pki walletPki;
            if (!peer::MakePki(walletDir, &walletPki, &error)) {
                err << error << "\n";
                return 1;
            }
            config.walletAgentPublicKeyPath = walletPki.agentPublicKey;
            config.walletServerPrivateKeyPath = walletPki.serverPrivateKey;
            out << "wallet agent private key (kyl_priv.key): " << walletPki.agentPrivateKey << " (pass phrase "
                << QString::fromUtf8(walletPki.agentPassphrase) << ")\n"
                << "wallet server public key (kyl_pub.pem): " << walletPki.serverPublicKey << "\n";
        }
    }
    // This drops every TLS listener, the wallet one included. With --wallet but no certificate,
    // Port("wallet") below is then 0 and no wallet server is made.
    if (config.tlsCertificatePath.isEmpty() || config.tlsPrivateKeyPath.isEmpty()) {
        // No certificate: no HTTPS listener.
        config.listeners.removeIf([](const peer::ListenerConfig &l) { return l.tls; });
    }

    peer::TestPeer testPeer;
    QString error;
    if (!testPeer.Start(config, &error)) {
        err << error << "\n";
        return 1;
    }
    // Printed after Start, once each listener is up, so every base URL belongs to a running
    // listener.
    for (const peer::ListenerConfig &l : config.listeners)
        out << l.name << ": " << testPeer.BaseUrl(l.name) << "\n";
    peer::WalletServer *walletServer = nullptr;
    if (testPeer.Port(QStringLiteral("wallet")) != 0) {
        // Parented to testPeer, so it is deleted along with it; testPeer lives on main's stack
        // until exec returns.
        walletServer = new peer::WalletServer(&testPeer);
        walletServer->AddDemoData();
        const peer::WalletCustomer demo = peer::WalletServer::DemoCustomer();
        out << "wallet demo customer: login " << demo.login << ", password " << peer::WalletServer::DemoPassword()
            << "\n";
        // The lambda captures out by reference, which holds because out lives until main returns.
        // The flush after each line makes codes show at once even when stdout is a pipe.
        QObject::connect(walletServer, &peer::WalletServer::SmsSent, [&out](const peer::WalletSms &sms) {
            out << "SMS to " << sms.login << " (" << sms.purpose << "): " << sms.code << "\n";
            out.flush();
        });
    }
    out.flush();

    // An envelope prints either its decoded text or the reason decoding failed. Any other body
    // prints only its first 4096 bytes, read as Latin-1 so that binary data never fails to
    // convert.
    QObject::connect(&testPeer, &peer::TestPeer::RequestReceived, [&out](const peer::Received &r) {
        out << "== " << r.listener << " " << r.method << " " << r.target << "\n";
        for (const auto &h : r.headers)
            out << h.first << ": " << h.second << "\n";
        if (!r.operation.isEmpty())
            out << "operation: " << r.operation << "\n";
        if (r.envelope)
            out << (r.decoded ? r.decodedText
                              : QStringLiteral("(not decoded: %1)").arg(r.decodeError))
                << "\n";
        else
            out << QString::fromLatin1(r.body.left(4096)) << "\n";
        out.flush();
    });
    return app.exec();
}
