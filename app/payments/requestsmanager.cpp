#include "requestsmanager.h"

#include <QNetworkReply>

#include "clock.h"
#include "paymentbatch.h"
#include "itavcore.h"
#include "shellservices.h"

RequestsManager::RequestsManager(int requestsPeriodMs, int paymentsPeriodMs, int paymentsInRequest,
                                 QObject* parent)
    : QObject(nullptr)
{
    if (parent)
        setParent(parent);
    this->requestsPeriodMs = requestsPeriodMs;
    this->paymentsPeriodMs = paymentsPeriodMs;
    this->paymentsInRequest = paymentsInRequest;

    Clock& clock = Clock::Current();
    requestsTimer = clock.NewTimer(this);
    requestsTimer->setInterval(requestsPeriodMs);
    connect(requestsTimer, &ClockTimer::timeout, this, &RequestsManager::OnRequestsProcessingNeeded);
    requestsTimer->start();

    paymentsTimer = clock.NewTimer(this);
    paymentsTimer->setInterval(paymentsPeriodMs);
    connect(paymentsTimer, &ClockTimer::timeout, this, &RequestsManager::OnPaymentsProcessingNeeded);
    paymentsTimer->start();

    statisticsTimer = clock.NewTimer(this);
    statisticsTimer->setInterval(kStatisticsPeriodMs);
    connect(statisticsTimer, &ClockTimer::timeout, this, &RequestsManager::OnStatisticsSendingNeeded);
    statisticsTimer->start();

    connect(this, &RequestsManager::OnDictionariesUpdated, this, &RequestsManager::OnDictionariesUpdateFinished);

    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (core) {
        const QList<Payment> unsent = core->GetUnprocessedPayments();
        for (const Payment& payment : unsent)
            sendQueue.insert(payment.ID, payment);
        const QList<Payment> unknown = core->GetPaymentsWithUnknownStatus();
        for (const Payment& payment : unknown)
            statusQueue.insert(payment.ID, payment);
    }
}

RequestsManager::~RequestsManager()
{
    // Pending requests are dropped unsent; payments are safe in the database
    // and the next start queues them again.
    requestsTimer->stop();
    paymentsTimer->stop();
    pending.clear();
    sendQueue.clear();
    statusQueue.clear();
}

void RequestsManager::AddRequest(ServerRequest request)
{
    Pending entry;
    entry.request = request;
    entry.receiverGuard = request.receiver;
    entry.hadReceiver = request.receiver != nullptr;
    pending.append(entry);
}

QList<ServerRequest> RequestsManager::PendingRequests() const
{
    QList<ServerRequest> requests;
    requests.reserve(pending.size());
    for (const Pending& entry : pending)
        requests.append(entry.request);
    return requests;
}

void RequestsManager::StopTimers()
{
    requestsTimer->stop();
    paymentsTimer->stop();
}

bool RequestsManager::IsUsable(const SignedRequest& signedRequest)
{
    return !signedRequest.point.isEmpty() && !signedRequest.sign.isEmpty() && !signedRequest.code.isEmpty()
        && !signedRequest.body.isEmpty();
}

QNetworkRequest RequestsManager::BuildEnvelopeRequest(const QUrl& url, const SignedRequest& signedRequest,
                                                      int transferTimeoutMs)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    // Set explicitly: left to itself the network layer would add and strip
    // gzip on its own and the envelope would not come through intact.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("gzip"));
    request.setRawHeader(QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip"));
    request.setRawHeader(QByteArrayLiteral("Corv-Point"), signedRequest.point.toLatin1());
    request.setRawHeader(QByteArrayLiteral("Corv-Sign"), signedRequest.sign.toLatin1());
    request.setRawHeader(QByteArrayLiteral("Corv-Kod"), signedRequest.code.toLatin1());
    request.setHeader(QNetworkRequest::ContentLengthHeader, signedRequest.bodyLength);
    // A signed request goes to the address it was meant for and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

void RequestsManager::OnRequestsProcessingNeeded()
{
    ShellServices* shell = Shell();
    if (pending.isEmpty() || !shell || !shell->Core())
        return;
    ITavCore* core = shell->Core();
    const QString point = shell->Settings().PointID;

    // Every entry present now is visited once; entries that stay keep their
    // order, and anything added meanwhile follows them.
    QList<Pending> visiting;
    visiting.swap(pending);
    QList<Pending> kept;

    for (const Pending& entry : visiting) {
        const ServerRequest& request = entry.request;
        if (request.body.isEmpty())
            continue;
        if (entry.hadReceiver && entry.receiverGuard.isNull())
            continue;

        const QString text = QString::fromUtf8(request.body);
        SignedRequest signedRequest;
        bool usable = false;
        for (int attempt = 0; attempt < kPrepareAttempts && !usable; ++attempt) {
            signedRequest = core->PrepareRequest(point, text);
            usable = IsUsable(signedRequest);
        }
        if (!usable) {
            kept.append(entry);
            continue;
        }

        QUrl url = request.url;
        if (url.isEmpty()) {
            const QStringList hosts = shell->Settings().HostList;
            url = QUrl(shell->ProcessingAddress(hosts.isEmpty() ? QString() : hosts.first()));
        }

        RequestJob job;
        job.receiver = request.receiver;
        job.member = request.member;
        job.method = 1;
        job.request = BuildEnvelopeRequest(url, signedRequest, transferTimeoutMs);
        job.body = signedRequest.body;
        if (!core->SendRequest(job)) {
            // Refused without a reply to come: a payment batch frees its
            // payments for the next tick.
            if (auto* batch = qobject_cast<PaymentBatch*>(request.receiver))
                batch->Abandon();
        }
    }

    kept.append(pending);
    pending.swap(kept);
}

// Statistics and dictionary updates are filled in with their own part of the
// payments subsystem; until then these keep the queue's shape. Those that are
// handed something to keep say loudly that they could not keep it.

namespace {

void LogError(const QString& text)
{
    if (Shell())
        Shell()->Log(2, text);
}

} // namespace

void RequestsManager::SendStatistics(Encashment period)
{
    Q_UNUSED(period);
}

void RequestsManager::RequestDictionaryUpdates(QString replyText)
{
    Q_UNUSED(replyText);
}

bool RequestsManager::CheckDictionaryDocument(QString name, QString replyText)
{
    Q_UNUSED(name);
    Q_UNUSED(replyText);
    return false;
}

void RequestsManager::OnEncashmentResponseReceived()
{
}

void RequestsManager::OnStatisticsSendingNeeded()
{
}

void RequestsManager::ParseAndSaveDictionaries(QString replyText)
{
    LogError(QStringLiteral("Dictionaries update of %1 characters was not stored: dictionary updates are not available")
                 .arg(replyText.size()));
}

void RequestsManager::OnUnsentPaymentDeleted(int localId)
{
    sendQueue.remove(localId);
}

void RequestsManager::OnPaymentsAccepted()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && Shell() && Shell()->Core())
        Shell()->Core()->ReadResponse(reply);
}

void RequestsManager::OnPaymentsStatusReceived()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && Shell() && Shell()->Core())
        Shell()->Core()->ReadResponse(reply);
}

void RequestsManager::OnDictionariesUpdatesReceived()
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    if (shell->WaitBox().isVisible())
        shell->WaitBox().close();
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || !shell->Core())
        return;
    const QString text = shell->Core()->ReadResponse(reply);
    if (!text.isEmpty())
        ParseAndSaveDictionaries(text);
}

void RequestsManager::OnStatisticsResponseReceived()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()); reply && Shell() && Shell()->Core())
        Shell()->Core()->ReadResponse(reply);
}

void RequestsManager::OnDictionariesUpdateFinished()
{
    updateWaitBox.hide();
}
