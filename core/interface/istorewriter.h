#ifndef ISTOREWRITER_H
#define ISTOREWRITER_H

#include <QList>
#include <QString>

#include "common/records_payments.h"

// One payment's state as a server's answer leaves it (ITavCore::UpdatePaymentStatus).
struct PaymentState
{
    int ID = 0;
    int StateCode = 0;
    int Status = 0;
    int CorvaneID = 0;
    QDateTime NextProcessingTime;
    int TimesProcessed = 0;

    // The state a payment holds, and that state given back to a payment.
    static PaymentState Of(const Payment& payment)
    {
        PaymentState state;
        state.ID = payment.ID;
        state.StateCode = payment.StateCode;
        state.Status = payment.Status;
        state.CorvaneID = payment.CorvaneID;
        state.NextProcessingTime = payment.NextProcessingTime;
        state.TimesProcessed = payment.TimesProcessed;
        return state;
    }
    void ApplyTo(Payment* payment) const
    {
        payment->ID = ID;
        payment->StateCode = StateCode;
        payment->Status = Status;
        payment->CorvaneID = CorvaneID;
        payment->NextProcessingTime = NextProcessingTime;
        payment->TimesProcessed = TimesProcessed;
    }
};

// Writes of the store made on a connection of its own to the very file the
// store's connection holds, on the thread that calls them: never the
// window's. Each write waits while another program holds the file, until
// it is free, the time given (SetWaitLimit) has passed or Stop is called
// (from any thread); the window's connection meanwhile goes on. A write is
// whole or not made (one transaction), and a writer that cannot open reads
// and writes nothing. Opened, used and deleted on one thread.
class IStoreWriter
{
public:
    virtual ~IStoreWriter() = default;
    // Opens the connection now (it is opened once): false, with why, when
    // the file cannot be written through it (not the store's, a wrong key).
    virtual bool Open(QString* error) = 0;
    // How long each later write waits for the file at most, in ms; -1 (the
    // default) until it is free or Stop is called.
    virtual void SetWaitLimit(qint64 milliseconds) = 0;
    // Stops the wait of the write under way and of every later one (any
    // thread): they fail, told as held.
    virtual void Stop() = 0;
    // The payments' states (ITavCore::UpdatePaymentStatus) and the
    // abandons of the payments of these transaction ids
    // (ITavCore::AbandonPayment), in one transaction; false with nothing
    // stored.
    virtual bool StoreOutcomes(const QList<PaymentState>& states, const QList<int>& abandoned) = 0;
    // ITavCore::AddPaymentToEncashmentPeriod and AddImportedPaymentToEncashmentPeriod:
    // the new local id, or -1 with nothing stored (runId below 0: a payment of no import).
    virtual int AddPaymentToEncashmentPeriod(const Payment& payment, int runId, int line) = 0;
    // The payments the request queue starts with (ITavCore::GetUnprocessedPayments
    // and GetPaymentsWithUnknownStatus), read here: false when they could
    // not be read.
    virtual bool ReadQueues(QList<Payment>* unsent, QList<Payment>* awaiting) = 0;
    // Whether the last write met the file held by another program (and
    // waited for it), and why it failed (empty when it did not).
    virtual bool MetHold() const = 0;
    virtual QString LastError() const = 0;
    // The window's connection has written so much since the last
    // checkpoint that the file should take it in; Checkpoint does so
    // without waiting for anyone (what readers still read stays).
    virtual bool CheckpointDue() const = 0;
    virtual void Checkpoint() = 0;
};

#endif // ISTOREWRITER_H
