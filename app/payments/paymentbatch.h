#ifndef PAYMENTBATCH_H
#define PAYMENTBATCH_H

#include <QObject>
#include <QPointer>

class RequestsManager;

// The receiver of one payment batch or status query: it tells the request
// queue which batch a reply answers, so a reply settles only the payments it
// was sent for. Goes away after its reply.
class PaymentBatch : public QObject
{
    Q_OBJECT

public:
    PaymentBatch(RequestsManager* manager, int batchId);
    int Id() const { return batchId; }

    // The batch left without a reply to come (refused by the transport or
    // dropped from the pending list).
    void Abandon();

public slots:
    void OnReply();

private:
    QPointer<RequestsManager> manager;
    int batchId = 0;
    bool done = false;
};

#endif // PAYMENTBATCH_H
