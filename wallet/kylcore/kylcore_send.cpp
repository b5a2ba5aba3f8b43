// The road every wallet request shares once its document is built: the
// request line (levels 0 and 1, secrets masked), up to six envelope attempts,
// the post to the first host with the wallet's headers, marked with its road
// (a change, or a request that only reads).
#include "kylcore.h"

#include <QNetworkRequest>
#include <QUrl>

#include "common/requestroads.h"
#include "common/serverendpoints.h"
#include "protocolhandler.h"

bool KylCore::SendWalletRequest(const QString& logName, const QString& document, QObject* receiver,
                                const char* member, Road road)
{
    if (logLevel == 0 || logLevel == 1)
        Report(0, QStringLiteral("%1 request: \n%2\n").arg(logName, ProtocolHandler::MaskSecrets(document)));

    IKylCore* self = this;  // through the interface, as every caller sees it
    SignedRequest envelope;
    const auto complete = [](const SignedRequest& e) {
        return !e.point.isEmpty() && !e.sign.isEmpty() && !e.code.isEmpty() && !e.body.isEmpty();
    };
    for (int attempt = 0; attempt < kEnvelopeAttempts; ++attempt) {
        envelope = self->PrepareRequest(pointId, document);
        if (complete(envelope))
            break;
    }
    if (!complete(envelope)) {
        Report(2, QStringLiteral("%1 request failed, unable to create Corvane request").arg(logName));
        return false;
    }
    if (hosts.isEmpty()) {
        Report(2, QStringLiteral("%1 request failed, no wallet server host specified").arg(logName));
        return false;
    }

    QNetworkRequest request{QUrl(ServerEndpoints::WalletUrl(hosts.first()))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    request.setRawHeader("Accept-Encoding", "gzip");
    request.setRawHeader("Content-Encoding", "gzip");
    request.setRawHeader("Corv-Point", envelope.point.toLatin1());
    request.setRawHeader("Corv-Sign", envelope.sign.toLatin1());
    request.setRawHeader("Corv-Kod", envelope.code.toLatin1());
    request.setHeader(QNetworkRequest::ContentLengthHeader, quint64(envelope.bodyLength));
    // Its road (common/requestroads.h): a request that only reads may ride a
    // kept connection and be asked of the next host after a hang; one that
    // changes something goes on a connection of its own, once.
    RequestRoads::Mark(request, road == Road::OnlyReads ? RequestRoad::OnlyReads : RequestRoad::Changes);

    RequestJob job;
    job.receiver = receiver;
    job.member = member;
    job.method = 1;
    job.request = request;
    job.body = envelope.body;
    return self->SendRequest(job);
}
