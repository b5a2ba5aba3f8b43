// Envelope and transport operations: the shared ProtocolHandler in its wallet
// flavour does the work (texts, levels, masking of dumps, host failover).
#include "kylcore.h"

#include "protocolhandler.h"

bool KylCore::LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password,
                              QObject* receiver, const char* member)
{
    // The key goes to the first host of the list, as every wallet request does.
    if (hosts.isEmpty()) {
        Report(2, QStringLiteral("LoadKeyToServer request failed, no wallet server host specified"));
        return false;
    }
    transport->SetServerHost(hosts.first());
    return transport->LoadKeyToServer(keyFilePath, terminal, login, password, receiver, member);
}

SignedRequest KylCore::PrepareRequest(QString point, QString xml)
{
    return transport->PrepareRequest(point, xml);
}

bool KylCore::SendRequest(RequestJob job)
{
    return transport->SendRequest(job);
}

QString KylCore::ReadResponse(QNetworkReply* reply)
{
    return transport->ReadResponse(reply);
}

QByteArray KylCore::ReadRawResponse(QNetworkReply* reply)
{
    return transport->ReadRawResponse(reply);
}

int KylCore::Abandon(QObject* receiver)
{
    // A negative answer (another thread) stopped nothing.
    return qMax(0, transport->Abandon(receiver));
}
