// The HTTP/HTTPS transport: sending with a backup of every request in flight,
// failover to the next host of the list on a network error, the two reply
// readers, the key upload and the image requests.
//
// Every network object belongs to this object's thread (the GUI thread):
// sends asked for on another thread are carried over to it.

#include "protocolhandler.h"
#include "common/curltransport.h"
#include "secretmask.h"

#include "common/replycap.h"
#include "common/replylimits.h"
#include "common/requestroads.h"
#include "common/serverendpoints.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace {

const char kRequestIdProperty[] = "requestID";
// Position in the host list the request was sent to, set on resends so that
// a host named twice in the list cannot send the failover round in circles.
const char kHostIndexProperty[] = "hostIndex";
// The kind of reply a request waits for (ProtocolHandler::ReplyKind), kept on
// the request so that a resend to the next host keeps its bound.
constexpr QNetworkRequest::Attribute kReplyKindAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);
// Set once the request's bytes have been handed to the connection
// (QNetworkReply::requestSent): from then on the server may have it.
const char *const kSentProperty = kRequestSentProperty;
// Set on a request given up by Abandon before it left.
const char kAbandonedProperty[] = "abandoned";
// Set on a picture request that holds one of the picture slots.
const char kImageSlotProperty[] = "imageSlot";
// Why a reply was ended before its error came (its cap, its deadline, its
// certificate): the reason its request's failure is told with.
const char kFailureProperty[] = "failureReason";
// The request's name in its failure's line (RequestName).
const char kRequestNameProperty[] = "requestName";

// How a failed request is named in the log: its asker's name for it, the
// slot its reply goes to ("1OnBalanceReceived()" is "OnBalanceReceived"), or
// the address's path.
QString RequestName(const QNetworkRequest &request, const char *member)
{
    const QString named = request.attribute(kRequestNameAttribute).toString();
    if (!named.isEmpty())
        return named;
    if (member && *member) {
        QString slot = QString::fromLatin1(member + 1);
        const qsizetype paren = slot.indexOf(QLatin1Char('('));
        return paren >= 0 ? slot.left(paren) : slot;
    }
    return request.url().path();
}

const QString kKeyUploadTemplate = QStringLiteral(
    "<corvane><terminal>%1</terminal><login>%2</login><password>%3</password><key>%4</key></corvane>");

// A body as a dump shows it: text masked as a whole; anything else
// (encrypted envelopes, pictures) as its size and type, never its bytes.
// Text has no control characters but tab and line ends, no content coding,
// and is UTF-8 or says it is text (a KOI8-R document, say).
QString DumpBody(const QByteArray &bytes, const QByteArray &contentType, const QByteArray &contentEncoding)
{
    const QByteArray type = contentType.trimmed();
    const QByteArray coding = contentEncoding.trimmed().toLower();
    bool text = coding.isEmpty() || coding == "identity";
    for (qsizetype i = 0; text && i < bytes.size(); ++i) {
        const uchar c = uchar(bytes.at(i));
        text = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    }
    if (text && !QByteArrayView(bytes).isValidUtf8()) {
        const QByteArray lower = type.toLower();
        text = lower.startsWith("text/") || lower.contains("xml");
    }
    if (text)
        return ProtocolHandler::MaskSecrets(QString::fromUtf8(bytes));
    return QStringLiteral("[binary body: %1 bytes, %2]")
        .arg(bytes.size())
        .arg(type.isEmpty() ? QStringLiteral("no content type") : QString::fromLatin1(type));
}

QString HeaderLines(const QList<QNetworkReply::RawHeaderPair> &headers, const char *lineEnd)
{
    QString lines;
    for (const auto &header : headers)
        lines += QStringLiteral("%1: %2").arg(QString::fromLatin1(header.first),
                                              QString::fromLatin1(header.second))
                 + QLatin1String(lineEnd);
    return lines;
}

QString HeaderLines(const QNetworkRequest &request, const char *lineEnd)
{
    QList<QNetworkReply::RawHeaderPair> headers;
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names)
        headers.append({name, request.rawHeader(name)});
    return HeaderLines(headers, lineEnd);
}

// Host names compare without regard to case: QUrl hands them back in lower
// case whatever the list says.
bool SameHost(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Settings and helpers
// ---------------------------------------------------------------------------

int ProtocolHandler::NextRequestId()
{
    // Unique for the life of the process; ids are never drawn at random, so
    // two requests in flight can never share a backup.
    static std::atomic<int> counter{0};
    int id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id <= 0) {
        // Wrapped round after 2^31 requests: start again at 1.
        int expected = counter.load(std::memory_order_relaxed);
        if (counter.compare_exchange_weak(expected, 1, std::memory_order_relaxed))
            id = 1;
        else
            id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return id;
}

qint64 ProtocolHandler::MaxReplyBytes(Flavour flavour, ReplyKind kind)
{
    switch (kind) {
    case KeyUploadKind:
        // Plain KOI8-R XML read within the bound of a reply about one thing.
        return ReplyLimits::Single().maxChars;
    case ImageKind:
        return kMaxImageBytes;
    case EnvelopeKind:
        break;
    }
    const qint64 chars = flavour == WalletFlavour ? qint64(ReplyLimits::kWalletMaxChars)
                                                  : qint64(ReplyLimits::Reference().maxChars);
    // A text that does not shrink grows in zlib by well under a thousandth
    // (compressBound), the length prefix adds 4 bytes and the cipher's
    // padding up to 8: a thousandth and a kilobyte hold all of them.
    return chars + chars / 1024 + 1024;
}

void ProtocolHandler::SetTransferTimeout(int milliseconds)
{
    m_transferTimeout = milliseconds > 0 ? milliseconds : kDefaultTransferTimeout;
}

int ProtocolHandler::DefaultTransferDeadline(Flavour flavour, ReplyKind kind)
{
    switch (kind) {
    case KeyUploadKind:
        return kDefaultKeyUploadDeadline;
    case ImageKind:
        return kDefaultImageDeadline;
    case EnvelopeKind:
        break;
    }
    return flavour == WalletFlavour ? kDefaultWalletDeadline : kDefaultEnvelopeDeadline;
}

void ProtocolHandler::SetTransferDeadline(ReplyKind kind, int milliseconds)
{
    if (kind < EnvelopeKind || kind > ImageKind)
        return;
    m_deadlines[kind] = milliseconds > 0 ? milliseconds : 0;
}

int ProtocolHandler::GetTransferDeadline(ReplyKind kind) const
{
    if (kind < EnvelopeKind || kind > ImageKind)
        return DefaultTransferDeadline(m_flavour, EnvelopeKind);
    return m_deadlines[kind] > 0 ? m_deadlines[kind] : DefaultTransferDeadline(m_flavour, kind);
}

QString ProtocolHandler::DeadlineMessage(const QString &host, int milliseconds)
{
    return QStringLiteral("Request to [%1] stopped: no whole reply within %2 ms").arg(host).arg(milliseconds);
}

QString ProtocolHandler::MaskSecrets(const QString &text)
{
    return SecretMask::Apply(text);
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

bool ProtocolHandler::SendRequest(RequestJob job)
{
    if (QThread::currentThread() != thread()) {
        // The manager and its replies live on this object's thread; the
        // caller does not wait for the reply.
        if (job.method == 1 && job.body.isEmpty())
            return false;
        const bool hadReceiver = job.receiver != nullptr;
        const QPointer<QObject> receiver(job.receiver);
        const quint64 token = RegisterHandOver(job.receiver);
        return QMetaObject::invokeMethod(
            this,
            [this, job, hadReceiver, receiver, token]() {
                if (!TakeHandOver(token))
                    return;   // given up before the hand-over
                if (hadReceiver && !receiver)
                    return;   // the receiver went away before the hand-over
                SendRequest(job);
            },
            Qt::QueuedConnection);
    }
    return Dispatch(job) != nullptr;
}

quint64 ProtocolHandler::RegisterHandOver(QObject *receiver)
{
    const QMutexLocker lock(&m_handOverLock);
    const quint64 token = ++m_nextHandOver;
    m_handOvers.insert(token, receiver);
    return token;
}

bool ProtocolHandler::TakeHandOver(quint64 token)
{
    const QMutexLocker lock(&m_handOverLock);
    return m_handOvers.remove(token) > 0;
}

void ProtocolHandler::WatchReceiver(QObject *receiver)
{
    if (!receiver || m_watchedReceivers.contains(receiver))
        return;
    m_watchedReceivers.insert(receiver);
    // Matched by address: while it is destroyed no guard points to it any more.
    connect(receiver, &QObject::destroyed, this, [this](QObject *gone) {
        m_watchedReceivers.remove(gone);
        AbandonOf(gone, true);
    });
}

int ProtocolHandler::Abandon(QObject *receiver)
{
    if (QThread::currentThread() != thread())
        return -1;
    return AbandonOf(receiver, false);
}

int ProtocolHandler::AbandonOf(QObject *receiver, bool dying)
{
    if (!receiver)
        return 0;
    int stopped = 0;
    // Pictures still waiting for their turn never leave.
    stopped += int(m_waitingImages.removeIf([receiver](const WaitingImage &image) { return image.receiver == receiver; }));
    {
        const QMutexLocker lock(&m_handOverLock);
        for (auto it = m_handOvers.begin(); it != m_handOvers.end();) {
            if (it.value() == receiver) {
                it = m_handOvers.erase(it);
                ++stopped;
            } else {
                ++it;
            }
        }
    }

    const QList<int> ids = m_inFlight.keys();
    for (const int id : ids) {
        const auto found = m_inFlight.constFind(id);
        if (found == m_inFlight.constEnd() || found->receiver != receiver)
            continue;
        const InFlight entry = *found;
        QNetworkReply *reply = entry.reply.data();
        if (!reply || reply->isFinished())
            continue;
        const QString host = reply->url().host();
        if (reply->property(kSentProperty).toBool()) {
            Log(1, QStringLiteral("Request to [%1] has already been sent; its reply is delivered as usual")
                       .arg(host));
            continue;
        }
        // Nobody hears of it any more and nothing is resent: the abort ends
        // it as cancelled and the reply is released as an orphan.
        reply->setProperty(kAbandonedProperty, true);
        if (entry.member && !dying)
            disconnect(reply, SIGNAL(finished()), receiver, entry.member);
        m_receivers.remove(id);
        m_pendingRequests.remove(id);
        reply->abort();
        Log(1, QStringLiteral("Request to [%1] was given up before it was sent").arg(host));
        ++stopped;
    }
    return stopped;
}

QNetworkReply *ProtocolHandler::Dispatch(const RequestJob &job)
{
    QNetworkRequest request = job.request;
    // Explicit, so that the manager neither adds its own nor inflates the
    // reply: the envelope's "gzip" body is read by the decoder. Requests
    // whose replies are read raw set "identity" themselves.
    if (!request.hasRawHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "gzip");
    // A redirect ends the request with the redirect reply, as it always has.
    if (!request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid())
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
    if (request.transferTimeout() <= 0)
        request.setTransferTimeout(m_transferTimeout);

    if (Verbose()) {
        const QString body = DumpBody(job.body, request.rawHeader("Content-Type"),
                                      request.rawHeader("Content-Encoding"));
        if (m_flavour == WalletFlavour)
            Log(0, QStringLiteral("/*** New request ***/\n") + HeaderLines(request, "\n")
                       + QStringLiteral("\n") + body
                       + QStringLiteral("\n/*** End of request ***/\n"));
        else
            Log(0, HeaderLines(request, "\n") + QStringLiteral("\n") + body);
    }

    if (job.method == 1 && job.body.isEmpty())
        return nullptr;
    if (!m_exchanges)
        return nullptr;

    // libcurl rather than Qt's client: the bound is counted where the bytes
    // arrive, and connections are kept for the next request (curltransport.h).
    QNetworkReply *reply = m_exchanges->Send(job.method == 1 ? QNetworkAccessManager::PostOperation
                                                             : QNetworkAccessManager::GetOperation,
                                             request, job.body);

    // Bounded while it arrives: a reply past its kind's cap is aborted and
    // fails over like any network failure.
    const QVariant kindAttribute = request.attribute(kReplyKindAttribute);
    const ReplyKind kind = kindAttribute.isValid() ? ReplyKind(kindAttribute.toInt()) : EnvelopeKind;
    const qint64 cap = MaxReplyBytes(m_flavour, kind);
    // Either is a host's failure: told at the verbose levels as it happens,
    // and in the request's one line if it was the last host's.
    ReplyCap::Apply(reply, cap, [this](QNetworkReply *refused, qint64) {
        refused->setProperty(kFailureProperty, ReplyCap::Reason(refused));
        if (FailureTold(refused) && Verbose())
            Log(2, ReplyCap::Reason(refused));
    });

    // Whole-transfer deadline: ended like a network failure, so it fails over.
    const int deadline = GetTransferDeadline(kind);
    ReplyCap::ApplyDeadline(reply, deadline, [this, deadline](QNetworkReply *expired) {
        expired->setProperty(kFailureProperty, DeadlineMessage(expired->url().host(), deadline));
        if (FailureTold(expired) && Verbose())
            Log(2, DeadlineMessage(expired->url().host(), deadline));
    });
    reply->setProperty(kRequestNameProperty, RequestName(request, job.member));
    connect(reply, &QNetworkReply::requestSent, reply,
            [reply]() { reply->setProperty(kSentProperty, true); });

    const int id = NextRequestId();
    reply->setProperty(kRequestIdProperty, id);
    m_inFlight.insert(id, InFlight{reply, job.receiver, job.member});
    WatchReceiver(job.receiver);

    BackupRequest backup(job.body, job.receiver, job.member);
    backup.method = job.method;
    m_pendingRequests.insert(id, backup);

    // The receiver first, so that its slot runs before the backup is dropped.
    if (job.receiver && job.member
        && connect(reply, SIGNAL(finished()), job.receiver, job.member))
        m_receivers.insert(id, QPointer<QObject>(job.receiver));
    connect(reply, &QNetworkReply::finished, this, &ProtocolHandler::OnRequestFinished);
    connect(reply, &QNetworkReply::sslErrors, this, &ProtocolHandler::OnSSLErrorOccured);
    connect(reply, &QNetworkReply::errorOccurred, this, &ProtocolHandler::OnRequestErrorOccured);
    return reply;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

// What a reader says about a reply that ended with an error.
void ReportFailedReply(QNetworkReply *reply, bool wallet, bool verbose, bool notSilent,
                       const std::function<void(int, const QString &)> &log)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (ReplyCap::Refused(reply) || ReplyCap::Expired(reply))
        return;   // said when it was refused or stopped
    // The request's failure was told by the transport, in its one line:
    // the reader adds its view at the verbose levels only.
    if (status == 0) {
        if (notSilent && verbose)
            log(2, QStringLiteral("No connection to network"));
    } else if (wallet && verbose) {
        log(2, QStringLiteral("Response HTTP code: [%1]").arg(status));
    }
}

} // namespace

QString ProtocolHandler::ReadResponse(QNetworkReply *reply)
{
    if (!reply) {
        if (NotSilent())
            Log(2, QStringLiteral("Internal error while reading server response"));
        return QString();
    }
    const bool wallet = m_flavour == WalletFlavour;
    if (reply->error() != QNetworkReply::NoError || ReplyCap::Refused(reply)) {
        ReportFailedReply(reply, wallet, Verbose(), FailureTold(reply),
                          [this](int level, const QString &text) { Log(level, text); });
        reply->deleteLater();
        return QString();
    }

    const QString text = DecodeResponse(reply);

    if (Verbose() && (!wallet || !text.isEmpty())) {
        const QString headers = HeaderLines(reply->rawHeaderPairs(), "\n");
        const QString body = MaskSecrets(text);
        if (wallet)
            Log(0, QStringLiteral("/*** Server response ***/") + headers + body
                       + QStringLiteral("\n/*** End of server response ***/\n"));
        else
            Log(0, headers + body);
    }
    reply->deleteLater();
    return text;
}

QByteArray ProtocolHandler::ReadRawResponse(QNetworkReply *reply)
{
    const bool wallet = m_flavour == WalletFlavour;
    if (!reply) {
        if (NotSilent())
            Log(2, wallet ? QStringLiteral("Internal error while reading raw server response")
                          : QStringLiteral("Internal error while reading server response"));
        return QByteArray();
    }
    if (reply->error() != QNetworkReply::NoError || ReplyCap::Refused(reply)) {
        ReportFailedReply(reply, wallet, Verbose(), FailureTold(reply),
                          [this](int level, const QString &text) { Log(level, text); });
        reply->deleteLater();
        return QByteArray();
    }

    QByteArray body;
    bool numeric = false;
    const qint64 declared = QString::fromLatin1(reply->rawHeader("Content-Length"))
                                .trimmed()
                                .toLongLong(&numeric, 10);
    if (numeric && declared > 0) {
        // Never ask for more than the finished reply holds.
        const qint64 available = ReplyCap::Available(reply);
        body = ReplyCap::Read(reply, available >= 0 ? qMin(declared, available) : declared);
    } else {
        body = ReplyCap::Read(reply, ReplyCap::Available(reply));
    }

    if (Verbose()) {
        const QString headers = HeaderLines(reply->rawHeaderPairs(), "\n");
        const QString text = DumpBody(body, reply->rawHeader("Content-Type"), reply->rawHeader("Content-Encoding"));
        if (wallet)
            Log(0, QStringLiteral("/*** Raw server response ***/\n") + headers + text
                       + QStringLiteral("\n/*** End of raw response ***/\n"));
        else
            Log(0, headers + text);
    }
    reply->deleteLater();
    return body;
}

// ---------------------------------------------------------------------------
// Reply slots and failover
// ---------------------------------------------------------------------------

void ProtocolHandler::OnRequestFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    bool ok = false;
    const int id = reply->property(kRequestIdProperty).toInt(&ok);
    if (!ok)
        return;
    m_pendingRequests.remove(id);
    m_inFlight.remove(id);

    // With nobody left to read it (no receiver, or one destroyed meanwhile),
    // the reply is released here.
    const auto it = m_receivers.constFind(id);
    const bool orphaned = it == m_receivers.constEnd() || it->isNull();
    if (it != m_receivers.constEnd())
        m_receivers.erase(it);
    if (orphaned)
        reply->deleteLater();
}

bool ProtocolHandler::AskerTellsFailures(const QNetworkReply *reply)
{
    return reply && reply->request().attribute(kAskerLogsFailuresAttribute).toBool();
}

bool ProtocolHandler::FailureTold(const QNetworkReply *reply) const
{
    return NotSilent() && (!AskerTellsFailures(reply) || Verbose());
}

void ProtocolHandler::OnSSLErrorOccured(QList<QSslError> errors)
{
    // Never ignored: the handshake fails, the reply ends with an error and
    // takes the failover road.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    QStringList texts;
    for (const QSslError &error : errors)
        texts.append(error.errorString());
    const QString text = QStringLiteral("SSL error on request to [%1]: %2")
                             .arg(reply ? reply->url().host() : QString(), texts.join(QStringLiteral("; ")));
    if (reply)
        reply->setProperty(kFailureProperty, text);
    if (NotSilent() && Verbose())
        Log(2, text);
}

void ProtocolHandler::OnRequestErrorOccured(QNetworkReply::NetworkError code)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || code == QNetworkReply::NoError)
        return;
    if (reply->property(kAbandonedProperty).toBool())
        return;   // given up by its asker: nothing to resend

    const QString host = reply->url().host();
    bool ok = false;
    const int id = reply->property(kRequestIdProperty).toInt(&ok);
    // Each host's failure and the failover's steps are told at the verbose
    // levels (a reply past its cap or its deadline has said so already).
    // A request's failure is one line at the default level, written when no
    // host is left to try (FailedForGood), unless its asker tells it.
    const bool told = FailureTold(reply) && Verbose();
    const bool failoverTold = NotSilent() && Verbose();
    if (told && !ReplyCap::Refused(reply) && !ReplyCap::Expired(reply))
        Log(1, QStringLiteral("Request to [%1] failed: %2").arg(host, reply->errorString()));
    const auto failedForGood = [this, reply, &host](const QString &after) {
        if (!NotSilent() || AskerTellsFailures(reply))
            return;
        const QString why = reply->property(kFailureProperty).toString();
        Log(2, QStringLiteral("Request %1 to [%2] failed: %3; %4%5")
                   .arg(reply->property(kRequestNameProperty).toString(), host,
                        why.isEmpty() ? reply->errorString() : why, after,
                        RequestRoads::MayHaveArrived(reply) ? QString()
                                                            : QStringLiteral("; it did not reach the server")));
    };

    // Which requests may go to the next host, by their road
    // (common/requestroads.h). One that cannot have reached its server (no
    // connection made, a failed handshake, its bytes not yet handed to the
    // connection) may, on every road. One handed to its connection may have
    // been acted on, whatever ended it afterwards (the idle time-out, the
    // deadline, a reset, a cut or refused reply, an HTTP error), so it goes
    // again only where a repeat does no harm:
    //   - the processing road's payment batches (ChangesRepeatSafe): the
    //     server accepts a payment once by its local id;
    //   - requests that only read (OnlyReads: the wallet's balance, history
    //     and dictionaries, the processing road's status queries; a GET: a
    //     picture, an update file): they change nothing.
    // Every other request carries nothing a server could tell a repeat by:
    // the wallet's requests that change something (a second host would pay,
    // transfer or save again), the key upload, the processing road's other
    // envelopes. Its failure after sending is the outcome, unknown, and
    // reaches the receiver as it is.
    const RequestRoad road
        = RequestRoads::RoadOf(reply->request(), reply->operation() == QNetworkAccessManager::GetOperation);
    if (reply->property(kSentProperty).toBool() && !RequestRoads::MayGoAgainAfterSent(road)) {
        if (ok)
            m_pendingRequests.remove(id);
        if (failoverTold)
            Log(1, QStringLiteral("Request to [%1] failed after it was sent, the server may have it: "
                                  "it is not resent to another host")
                       .arg(host));
        failedForGood(QStringLiteral("it was sent, the server may have it: not sent to another host"));
        return;
    }

    if (failoverTold)
        Log(1, QStringLiteral("Request to [%1] was failed, trying to resend request to another host").arg(host));

    bool indexOk = false;
    int index = reply->property(kHostIndexProperty).toInt(&indexOk);
    if (!indexOk || index < 0 || index >= m_hosts.size() || !SameHost(m_hosts.at(index), host)) {
        index = -1;
        for (int i = 0; i < m_hosts.size(); ++i) {
            if (SameHost(m_hosts.at(i), host)) {
                index = i;
                break;
            }
        }
    }

    if (index < 0) {
        if (ok)
            m_pendingRequests.remove(id);
        if (failoverTold)
            Log(2, QStringLiteral("Unable to find current host at hosts list, resending request is impossible"));
        failedForGood(QStringLiteral("the host is not in the group's list: no other host tried"));
        return;
    }
    if (index == m_hosts.size() - 1) {
        if (ok)
            m_pendingRequests.remove(id);
        if (failoverTold)
            Log(2, QStringLiteral("No backup hosts left, resending request is impossible"));
        failedForGood(m_hosts.size() > 1 ? QStringLiteral("the last host of the group tried")
                                         : QStringLiteral("the group's only host"));
        return;
    }
    if (!ok || !m_pendingRequests.contains(id)) {
        if (failoverTold)
            Log(2, QStringLiteral("Unable to find backup request object, resending request is impossible"));
        failedForGood(QStringLiteral("it cannot be sent to another host"));
        return;
    }

    const BackupRequest backup = m_pendingRequests.take(id);
    if (backup.receiver && m_receivers.value(id).isNull())
        return;   // the receiver is gone; nobody would read the resent reply

    const QString next = m_hosts.at(index + 1);
    QNetworkRequest request = reply->request();
    QUrl url = request.url();
    url.setHost(next);
    request.setUrl(url);

    RequestJob job;
    job.receiver = backup.receiver;
    job.member = backup.member;
    job.method = backup.method;
    job.request = request;
    job.body = backup.body;
    QNetworkReply *resent = Dispatch(job);
    if (!resent) {
        failedForGood(QStringLiteral("it could not be sent to the next host"));
        return;   // the failed reply still reaches the receiver: it is the outcome
    }
    if (reply->property(kImageSlotProperty).toBool()) {
        reply->setProperty(kImageSlotProperty, false);
        --m_imagesOut;
        HoldImageSlot(resent);
    }
    resent->setProperty(kHostIndexProperty, index + 1);
    // Its asker learns that an earlier try may have reached the server.
    resent->setProperty(kRequestSentBeforeProperty,
                        reply->property(kSentProperty).toBool() || RequestRoads::MayHaveArrivedBefore(reply));

    // The receiver hears of the request once, with its final outcome: the
    // failed reply is released here and only the resent one reaches it.
    if (job.receiver && job.member)
        disconnect(reply, SIGNAL(finished()), job.receiver, job.member);
    m_receivers.remove(id);
    if (failoverTold)
        Log(1, QStringLiteral("Failed request was resent to [%1]").arg(next));
}

// ---------------------------------------------------------------------------
// Key upload and images
// ---------------------------------------------------------------------------

bool ProtocolHandler::LoadKeyToServer(QString keyFilePath, QString terminal, QString login,
                                      QString password, QObject *receiver, const char *member)
{
    if (!QFileInfo::exists(keyFilePath))
        return false;
    QFile file(keyFilePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString key = QString::fromUtf8(file.readAll());
    file.close();

    // Every value is escaped, so none can change the document's structure;
    // all four are filled in at once.
    const QString escapedTerminal = EscapeXml(terminal);
    const QString escapedLogin = EscapeXml(login);
    const QString escapedKey = EscapeXml(key);
    const QString text
        = kKeyUploadTemplate.arg(escapedTerminal, escapedLogin, EscapeXml(password), escapedKey);

    // The registration code never reaches the log.
    if (Verbose())
        Log(0, kKeyUploadTemplate.arg(escapedTerminal, escapedLogin, QString(), escapedKey));

    QNetworkRequest request(QUrl(ServerEndpoints::KeyUploadUrl(m_currentHost)));
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    // The reply is read raw: a compressing server must send it as it is.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(kReplyKindAttribute, int(KeyUploadKind));
    // It changes the server's key of the point: a connection of its own,
    // never sent again after it left.
    RequestRoads::Mark(request, RequestRoad::Changes);

    RequestJob job;
    job.receiver = receiver;
    job.member = member;
    job.method = 1;
    job.request = request;
    job.body = text.toUtf8();   // the process's 8-bit encoding
    return SendRequest(job);
}

bool ProtocolHandler::RequestImage(bool news, QObject *receiver, const char *member, int id)
{
    if (QThread::currentThread() != thread()) {
        // Asked for by the dictionaries worker: the address is built and the
        // request sent on this object's thread; the caller does not wait.
        const bool hadReceiver = receiver != nullptr;
        const QPointer<QObject> guard(receiver);
        const quint64 token = RegisterHandOver(receiver);
        return QMetaObject::invokeMethod(
            this,
            [this, news, guard, hadReceiver, member, id, token]() {
                if (!TakeHandOver(token))
                    return;
                if (hadReceiver && !guard)
                    return;
                RequestImage(news, guard.data(), member, id);
            },
            Qt::QueuedConnection);
    }

    const WaitingImage image{news, receiver, member, id};
    if (m_imagesOut >= kImagesInFlight) {
        // Its turn comes when one out ends; a receiver destroyed before
        // then takes it out of the line (AbandonOf).
        WatchReceiver(receiver);
        m_waitingImages.append(image);
        return true;
    }
    return DispatchImage(image) != nullptr;
}

QNetworkReply *ProtocolHandler::DispatchImage(const WaitingImage &image)
{
    RequestJob job;
    job.receiver = image.receiver;
    job.member = image.member;
    job.method = 0;
    job.request = QNetworkRequest(QUrl(ServerEndpoints::ImageUrl(m_currentHost, image.news, image.id)));
    // The picture is read raw: a compressing server must send it as it is.
    job.request.setRawHeader("Accept-Encoding", "identity");
    job.request.setAttribute(kReplyKindAttribute, int(ImageKind));
    RequestRoads::Mark(job.request, RequestRoad::OnlyReads);
    QNetworkReply *reply = Dispatch(job);
    if (reply)
        HoldImageSlot(reply);
    return reply;
}

void ProtocolHandler::HoldImageSlot(QNetworkReply *reply)
{
    reply->setProperty(kImageSlotProperty, true);
    ++m_imagesOut;
    connect(reply, &QNetworkReply::finished, this, [this, reply]() {
        if (!reply->property(kImageSlotProperty).toBool())
            return;   // resent: the resend holds the slot
        reply->setProperty(kImageSlotProperty, false);
        --m_imagesOut;
        SendWaitingImages();
    });
}

void ProtocolHandler::SendWaitingImages()
{
    while (m_imagesOut < kImagesInFlight && !m_waitingImages.isEmpty())
        DispatchImage(m_waitingImages.takeFirst());
}
