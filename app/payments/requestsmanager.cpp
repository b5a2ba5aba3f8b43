#include "requestsmanager.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QNetworkReply>

#include "apartwriter.h"
#include "clock.h"
#include "dictionaryupdate.h"
#include "paymentbatch.h"
#include "processinganswer.h"
#include "requestbodies.h"
#include "common/requestroads.h"
#include "itavcore.h"
#include "shellservices.h"

RequestsManager::RequestsManager(int requestsPeriodMs, int paymentsPeriodMs, int paymentsInRequest,
                                 QObject* parent, bool loadApart)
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
    ticksFrom = clock.Now();

    statisticsTimer = clock.NewTimer(this);
    statisticsTimer->setInterval(kStatisticsPeriodMs);
    connect(statisticsTimer, &ClockTimer::timeout, this, &RequestsManager::OnStatisticsSendingNeeded);
    statisticsTimer->start();

    connect(this, &RequestsManager::OnDictionariesUpdated, this, &RequestsManager::OnDictionariesUpdateFinished);
    // A store whose file was replaced under the program is copied out before
    // the program lets it go (PaymentsStopped).
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this]() { PaymentsStopped(); });

    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return;
    apart = new ApartWriter(core, ApartWriter::KeptPath(Shell()->GetDataPath()), this);
    // Apart, thousands of payments awaiting their status are read without
    // the window; the queues are then filled in a turn of their own.
    loading = loadApart && apart->ReadQueues(this, [this](bool read, QList<Payment> unsent, QList<Payment> unknown) {
        ITavCore* core = Shell() ? Shell()->Core() : nullptr;
        if (!read && core) {
            unsent = core->GetUnprocessedPayments();
            unknown = core->GetPaymentsWithUnknownStatus();
        }
        TakeLoaded(unsent, unknown);
        loading = false;
        // Every queued row anew.
        ForgetChanges();
        emit OnPaymentsSent();
        emit OnPaymentsStatusChanged();
    });
    if (!loading)
        TakeLoaded(core->GetUnprocessedPayments(), core->GetPaymentsWithUnknownStatus());
}

void RequestsManager::TakeLoaded(const QList<Payment>& unsent, const QList<Payment>& unknown)
{
    // Payments registered or deleted while they were read stay as they are.
    const auto take = [this](QMap<int, Payment>& queue, const Payment& payment) {
        if (!sendQueue.contains(payment.ID) && !statusQueue.contains(payment.ID) && !deletedWhileLoading.contains(payment.ID))
            queue.insert(payment.ID, payment);
    };
    QList<StoreOutcome> heldForAnother;
    for (const Payment& payment : unsent) {
        // Stored by an earlier version for a payment answered 510, whose
        // status it asked: no status tells which payment the server holds,
        // so it is kept as one held for another (not sent, not asked), in
        // the form that says so, stored apart.
        if (ProcessingAnswer::HeldForAnother(payment.StateCode, payment.Status)) {
            PaymentState state = PaymentState::Of(payment);
            state.StateCode = ProcessingAnswer::kHeldCode;
            state.Status = ProcessingAnswer::kHeldForAnother;
            heldForAnother.append(StoreOutcome::Of(state));
            shell::Log(1, QStringLiteral("Payment ID=[%1] is held by the server under its local id and cannot be "
                                         "shown to be this payment: not sent nor asked about again")
                              .arg(payment.ID));
            continue;
        }
        take(sendQueue, payment);
    }
    for (const Payment& payment : unknown)
        take(statusQueue, payment);
    deletedWhileLoading.clear();
    LoadWaits();
    StoreKeptAnswers();
    if (!heldForAnother.isEmpty() && apart)
        apart->Keep(heldForAnother, this, {});
}

void RequestsManager::ForgetChanges()
{
    ++changeMark;
    changes.clear();
}

RequestsManager::~RequestsManager()
{
    // Pending requests are dropped unsent; payments are safe in the database
    // and the next start queues them again.
    requestsTimer->stop();
    paymentsTimer->stop();
    if (waitsSaveScheduled)
        SaveWaits();
    pending.clear();
    sendQueue.clear();
    statusQueue.clear();
    // A parse still running uses the core: wait for it, then drop what was
    // not stored (the server's versions still differ, so it is asked again).
    for (QObject* watcher : std::as_const(parseWatchers))
        static_cast<QFutureWatcherBase*>(watcher)->waitForFinished();
    qDeleteAll(applyQueue);
    applyQueue.clear();
}

void RequestsManager::AddRequest(ServerRequest request)
{
    // The queue's own statistics message and dictionary request wait at most
    // once each: a newer one takes the place of the one still waiting.
    const PendingKind kind = KindOf(request);
    if (kind != PendingKind::Other) {
        for (Pending& waiting : pending) {
            if (waiting.kind == kind) {
                waiting.request = request;
                waiting.failedPasses = 0;
                return;
            }
        }
    }
    Pending entry;
    entry.kind = kind;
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

    for (Pending entry : visiting) {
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
            // Kept for the next pass, but not for ever: the list must not grow
            // without bound behind a request that can never be prepared.
            if (++entry.failedPasses < kMaxPreparePasses) {
                kept.append(entry);
            } else {
                Log(2, QStringLiteral("Request dropped after %1 passes, it could not be prepared: %2")
                           .arg(kMaxPreparePasses)
                           .arg(QString::fromLatin1(request.member ? request.member + 1 : "")));
                if (auto* batch = qobject_cast<PaymentBatch*>(request.receiver))
                    batch->Abandon();
            }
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
        // The request's road (common/requestroads.h): a payment batch changes
        // something but may go to the next host even after it reached one
        // (the server accepts a payment once by its local id); a batch of
        // status queries only reads. Either way a payment batch rides a
        // connection of its own, and its failures are told by the queue, a
        // line a pass. Everything else this queue sends (the statistics
        // message, a collection notice, the console's requests...) is a
        // change: a connection of its own, and to another host only when it
        // cannot have left.
        if (auto* batch = qobject_cast<PaymentBatch*>(request.receiver)) {
            const bool status = batches.value(batch->Id()).status;
            RequestRoads::Mark(job.request, status ? RequestRoad::OnlyReads : RequestRoad::ChangesRepeatSafe);
            job.request.setAttribute(kAskerLogsFailuresAttribute, true);
        }
        // Named in the log by its document ("balance", "reference"...).
        job.request.setAttribute(kRequestNameAttribute, RequestBodies::DocumentName(text));
        job.body = signedRequest.body;
        const bool sent = core->SendRequest(job);
        if (sent && entry.kind == PendingKind::Reference)
            referenceSentAt = Clock::Current().Now();
        if (!sent) {
            // Refused without a reply to come: a payment batch frees its
            // payments for the next tick.
            if (auto* batch = qobject_cast<PaymentBatch*>(request.receiver))
                batch->Abandon();
        }
    }

    kept.append(pending);
    pending.swap(kept);
}

void RequestsManager::OnEncashmentResponseReceived()
{
    // The answer to the collection request changes nothing here; it is only
    // released.
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        reply->deleteLater();
}

void RequestsManager::OnUnsentPaymentDeleted(int localId)
{
    if (loading)
        deletedWhileLoading.insert(localId);
    if (sendQueue.remove(localId) > 0)
        NoteChanged(localId);
}

void RequestsManager::NoteChanged(int localId)
{
    changes.append({++changeMark, localId});
    if (changes.size() > kChangesKept)
        changes.remove(0, changes.size() - kChangesKept);
}

bool RequestsManager::ChangedSince(quint64 mark, QList<int>* ids) const
{
    ids->clear();
    if (mark > changeMark || (mark < changeMark && (changes.isEmpty() || changes.first().first > mark + 1)))
        return false;
    QSet<int> seen;
    for (auto it = changes.crbegin(); it != changes.crend() && it->first > mark; ++it) {
        if (!seen.contains(it->second)) {
            seen.insert(it->second);
            ids->append(it->second);
        }
    }
    return true;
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

#include "moc_requestsmanager.cpp"
