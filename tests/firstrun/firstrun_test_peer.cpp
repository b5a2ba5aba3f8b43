// firstrun_test_peer: the local test peer set up for walking through a
// workstation's first run by hand (scripts/try-with-test-peer.sh starts it).
//
//   firstrun_test_peer --pki DIR [--address 127.0.0.1] [--processing-port N]
//       [--key-port N] [--image-port N] [--providers N] [--news N] [--wallet-port N]
//
// It makes a test CA, a TLS certificate and the processing server's key pair
// in DIR (or keeps those of an earlier start, with the key the workstation
// uploaded then), then: takes any key upload on HTTPS (and from then on reads the
// workstation's requests with the uploaded key), answers the reference
// request with N providers and their pictures, and answers the payment road
// (payments accepted, statuses final, online checks passed, abandons done) as
// the payment server of the test peer does by default, keeping the payments
// and the transaction ids it gave out in DIR/payments.json for a next start. With --wallet-port it
// also serves the wallet server on HTTPS (same test CA), with key pairs of its
// own in DIR/wallet (and the ids it gave out in DIR/wallet/ids.json, for a
// next start), one demo customer and six services; it prints the
// customer and every SMS code it sends, and writes the demo customer's finger
// template to DIR/wallet/demo.finger. Every request is printed to stdout.

#include <QCommandLineParser>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTextStream>

#include "peerpki.h"
#include "paymentserver.h"
#include "referencereplies.h"
#include "testpeer.h"
#include "walletserver.h"

int main(int argc, char** argv)
{
    // Pictures are drawn without a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("firstrun_test_peer"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local processing server for a first run by hand (127.0.0.x only)."));
    parser.addHelpOption();
    const QCommandLineOption pkiDir("pki", "Folder for the test CA and keys (made fresh).", "dir");
    const QCommandLineOption address("address", "Address to listen on (127.0.0.x).", "ip", "127.0.0.1");
    const QCommandLineOption processingPort("processing-port", "HTTP port of /fcgixmld.", "port", "18888");
    const QCommandLineOption keyPort("key-port", "HTTPS port of /loadkeyxml.", "port", "14444");
    const QCommandLineOption imagePort("image-port", "HTTP port of /image.php.", "port", "16721");
    const QCommandLineOption updatePort("update-port", "HTTP port of update downloads.", "port", "16722");
    const QCommandLineOption providers("providers", "Providers in the reference reply.", "n", "12");
    const QCommandLineOption news("news", "News articles in the reference reply.", "n", "2");
    const QCommandLineOption walletPort("wallet-port", "HTTPS port of the wallet server's /kylxmld (none when absent).",
                                        "port");
    const QCommandLineOption day("day", "An operator's day: the day's providers, one checked online, one refused, "
                                        "one answered \"later\" three times, one left in processing to abandon, "
                                        "and a providers update announced by the replies.");
    parser.addOptions({pkiDir, address, processingPort, keyPort, imagePort, updatePort, providers, news, walletPort, day});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!parser.isSet(pkiDir)) {
        err << "--pki is required\n";
        return 2;
    }
    auto number = [&](const QCommandLineOption& option, int max) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < 0 || value > max) {
            err << "invalid value for --" << option.names().constFirst() << ": " << parser.value(option) << "\n";
            ::exit(2);
        }
        return value;
    };

    const QString dir = parser.value(pkiDir);
    QDir().mkpath(dir);
    peer::Pki pki;
    QString error;
    const QDir folder(dir);
    if (QFileInfo::exists(folder.filePath(QStringLiteral("server_private.pem")))) {
        // A second start keeps the keys the workstation already trusts.
        pki.dir = dir;
        pki.caCertificate = folder.filePath(QStringLiteral("ca.pem"));
        pki.tlsCertificate = folder.filePath(QStringLiteral("tls.pem"));
        pki.tlsPrivateKey = folder.filePath(QStringLiteral("tls.key"));
        pki.serverPrivateKey = folder.filePath(QStringLiteral("server_private.pem"));
        pki.serverPublicKey = folder.filePath(QStringLiteral("server_public.pem"));
    } else if (!peer::MakePki(dir, &pki, &error)) {
        err << error << "\n";
        return 1;
    }

    peer::Config config = peer::Config::Standard(quint16(number(processingPort, 65535)), quint16(number(keyPort, 65535)),
                                                  quint16(number(imagePort, 65535)), quint16(number(updatePort, 65535)));
    config.address = QHostAddress(parser.value(address));
    config.serverPrivateKeyPath = pki.serverPrivateKey;
    config.tlsCertificatePath = pki.tlsCertificate;
    config.tlsPrivateKeyPath = pki.tlsPrivateKey;

    if (parser.isSet(walletPort)) {
        // The wallet has key pairs of its own; the TLS certificate is the same.
        const QString walletDir = folder.filePath(QStringLiteral("wallet"));
        peer::Pki walletPki;
        if (QFileInfo::exists(QDir(walletDir).filePath(QStringLiteral("server_private.pem")))) {
            walletPki.agentPublicKey = QDir(walletDir).filePath(QStringLiteral("agent_public.pem"));
            walletPki.serverPrivateKey = QDir(walletDir).filePath(QStringLiteral("server_private.pem"));
        } else if (!QDir().mkpath(walletDir) || !peer::MakePki(walletDir, &walletPki, &error)) {
            err << error << "\n";
            return 1;
        }
        config.listeners.append({QStringLiteral("wallet"), quint16(number(walletPort, 65535)), true});
        config.walletAgentPublicKeyPath = walletPki.agentPublicKey;
        config.walletServerPrivateKeyPath = walletPki.serverPrivateKey;
    }

    peer::TestPeer testPeer;
    if (!testPeer.Start(config, &error)) {
        err << error << "\n";
        return 1;
    }

    const int providerCount = number(providers, 100000);
    const bool aDay = parser.isSet(day);
    const QString reference = firstrun::TryOutReference(providerCount, number(news, 1000));
    // Every provider has a picture (those of the day included: ids 1 to 6).
    const QByteArray picture = firstrun::PngBytes(96);
    for (int id = 1; id <= qMax(providerCount, 6); ++id)
        testPeer.SetImage(false, id, picture);
    for (int id = 1; id <= number(news, 1000); ++id)
        testPeer.SetImage(true, id, picture);

    const QString uploaded = QDir(dir).filePath(QStringLiteral("uploaded_agent_public.pem"));
    if (QFileInfo::exists(uploaded))
        testPeer.SetEnvelopeKeys("/fcgixmld", uploaded, pki.serverPrivateKey);
    // The payment road (payments, status queries, online checks, abandon,
    // statistics, balance, collection) answers as the payment server does by
    // default: accepted, then final; its own handler sits on a path nobody asks.
    peer::PaymentServer payments(&testPeer, QByteArrayLiteral("/payment-road"));
    payments.SetDefaultStatusStates({100});
    // What it gave out outlives it: a second start goes on with the next
    // transaction id and knows the payments accepted before.
    if (!payments.SetStateFile(QDir(dir).filePath(QStringLiteral("payments.json")), &error)) {
        err << error << "\n";
        return 1;
    }
    testPeer.SetHandler("/loadkeyxml", [&](const peer::Received& request) {
        QDomDocument document;
        QString answer = QStringLiteral("<corvane><error>1</error><text>Ключ не прочитан</text></corvane>");
        if (document.setContent(QString::fromUtf8(request.body))) {
            const QByteArray key = document.documentElement().firstChildElement(QStringLiteral("key")).text().toUtf8();
            QFile file(uploaded);
            if (!key.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                file.write(key);
                file.close();
                // The server's last payment and collection ids for the
                // point: a workstation set up again goes on after them.
                if (testPeer.SetEnvelopeKeys("/fcgixmld", uploaded, pki.serverPrivateKey))
                    answer = payments.KeyUploadAnswer();
            }
        }
        peer::Reply reply;
        reply.text = answer;
        reply.raw = true;
        reply.contentType = "text/xml";
        return reply;
    });
    if (aDay) {
        payments.SetCheckAnswer(2, peer::CheckAnswer{100, 100, QString(), QStringLiteral("ЧЕК ИНТЕРНЕТ")});
        payments.SetPaymentCodes(3, {512});
        payments.SetPaymentCodes(4, {300, 301, 300, 100});
        payments.SetStatusStates(5, {300});
        payments.SetVersions({{QStringLiteral("providers"), firstrun::kDayProvidersVersion}});
    }
    testPeer.SetHandler("/fcgixmld", [&](const peer::Received& request) {
        if (!request.decoded)
            return peer::Reply::ServerError(200);
        if (request.decodedText.contains(QLatin1String("<reference>"))) {
            // A day's server answers with what it has now, whatever the
            // request asks (the workstation always asks for whole lists).
            return peer::Reply::Envelope(aDay ? firstrun::DayReferenceAnswer(request.decodedText) : reference);
        }
        return peer::Reply::Envelope(payments.Answer(request.decodedText));
    });

    peer::WalletServer* walletServer = nullptr;
    if (parser.isSet(walletPort)) {
        walletServer = new peer::WalletServer(&testPeer);
        // The ids it gave out outlive it, as a server's do: a second start
        // gives none of them again (the workstation keeps them and takes an
        // answer naming one for another request's).
        if (!walletServer->SetIdsFile(folder.filePath(QStringLiteral("wallet/ids.json")), &error)) {
            err << error << "\n";
            return 1;
        }
        walletServer->AddDemoData();
        QObject::connect(walletServer, &peer::WalletServer::SmsSent, [&out](const peer::WalletSms& sms) {
            out << "SMS to " << sms.login << " (" << sms.purpose << "): " << sms.code << "\n";
            out.flush();
        });
    }

    out << "test CA: " << pki.caCertificate << "\n"
        << "server public key: " << pki.serverPublicKey << "\n";
    if (walletServer) {
        // The demo customer's finger, for a scanner library that reads one
        // from a file (HLVAPI_SCANNER_DIR).
        const QString finger = folder.filePath(QStringLiteral("wallet/demo.finger"));
        QFile file(finger);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(peer::WalletServer::DemoFingerprint()) != peer::WalletServer::DemoFingerprint().size()) {
            err << "cannot write " << finger << "\n";
            return 1;
        }
        file.close();
        out << "wallet demo customer: login " << peer::WalletServer::DemoCustomer().login << ", password "
            << peer::WalletServer::DemoPassword() << ", finger " << finger << "\n";
    }
    for (const peer::ListenerConfig& l : config.listeners)
        out << l.name << ": " << testPeer.BaseUrl(l.name) << "\n";
    out.flush();

    QObject::connect(&testPeer, &peer::TestPeer::RequestReceived, [&out](const peer::Received& r) {
        out << "== " << r.listener << " " << r.method << " " << r.target << "\n";
        if (r.envelope)
            out << (r.decoded ? r.decodedText.left(2048) : QStringLiteral("(not decoded: %1)").arg(r.decodeError))
                << "\n";
        out.flush();
    });
    return app.exec();
}
