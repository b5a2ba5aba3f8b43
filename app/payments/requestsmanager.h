#ifndef REQUESTSMANAGER_H
#define REQUESTSMANAGER_H

#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

#include "common/records.h"
#include "serverrequest.h"

class ClockTimer;

// The main program's one outgoing queue to the processing server. Windows add
// requests with AddRequest and have them leave with OnRequestsProcessingNeeded;
// each request is prepared (signed and encrypted) by the core plug-in, posted,
// and its reply delivered to the receiver named in the request. The queue
// also owns the background exchange's three timers and the two payment queues.
class RequestsManager : public QObject
{
    Q_OBJECT

public:
    // Preparation attempts per request and pass; a request that cannot be
    // prepared stays queued for the next pass.
    static constexpr int kPrepareAttempts = 5;
    static constexpr int kStatisticsPeriodMs = 300000;
    // A request that has not finished within this time fails like any other
    // network error.
    static constexpr int kTransferTimeoutMs = 60000;

    RequestsManager(int requestsPeriodMs, int paymentsPeriodMs, int paymentsInRequest, QObject* parent = nullptr);
    ~RequestsManager() override;

    // Appends a copy at the tail of the pending list; nothing is sent before
    // the next pass (OnRequestsProcessingNeeded).
    void AddRequest(ServerRequest request);

    // Stops the requests and payments timers; the statistics timer goes on.
    void StopTimers();

    // Stores a new payment through the core, queues it and sends it at once.
    void RegisterPayment(Payment payment);
    // Queues the statistics message for the given encashment period.
    void SendStatistics(Encashment period);
    // Compares the dictionary versions of a reply with the stored ones and
    // queues a reference request for the out-of-date ones.
    void RequestDictionaryUpdates(QString replyText);
    // True when the reply explicitly carries the named dictionary.
    bool CheckDictionaryDocument(QString name, QString replyText);

    // The payments waiting to be sent and those whose status is still asked,
    // by local id.
    const QMap<int, Payment>& PaymentsToSend() const { return sendQueue; }
    const QMap<int, Payment>& PaymentsToCheck() const { return statusQueue; }
    // The requests still pending, in order.
    QList<ServerRequest> PendingRequests() const;

    // The envelope post of a prepared request: content type, explicit gzip
    // headers, the three envelope headers and the length, no redirects.
    static QNetworkRequest BuildEnvelopeRequest(const QUrl& url, const SignedRequest& signedRequest);
    // A preparation result that can be sent.
    static bool IsUsable(const SignedRequest& signedRequest);

signals:
    void OnDictionariesUpdated();
    void OnPaymentsSent();
    void OnPaymentsStatusChanged();
    void PaymentRegistered(int localId);

public slots:
    void OnPaymentsProcessingNeeded();
    void OnRequestsProcessingNeeded();
    void OnEncashmentResponseReceived();
    void OnStatisticsSendingNeeded();
    void ParseAndSaveDictionaries(QString replyText);
    void OnUnsentPaymentDeleted(int localId);

private slots:
    void OnPaymentsAccepted();
    void OnPaymentsStatusReceived();
    void OnDictionariesUpdatesReceived();
    void OnStatisticsResponseReceived();
    void OnDictionariesUpdateFinished();

private:
    struct Pending
    {
        ServerRequest request;
        // Watches the receiver, so a request whose receiver is gone is never
        // posted to it.
        QPointer<QObject> receiverGuard;
        bool hadReceiver = false;
    };

    QMap<int, Payment> sendQueue;
    QMap<int, Payment> statusQueue;
    QList<Pending> pending;
    ClockTimer* requestsTimer = nullptr;
    ClockTimer* paymentsTimer = nullptr;
    ClockTimer* statisticsTimer = nullptr;
    int requestsPeriodMs = 0;
    int paymentsPeriodMs = 0;
    int paymentsInRequest = 0;
    QMessageBox updateWaitBox;
};

#endif // REQUESTSMANAGER_H
