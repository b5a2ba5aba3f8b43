#ifndef UNCONFIRMEDPAYMENTS_H
#define UNCONFIRMEDPAYMENTS_H

#include <QDateTime>
#include <QList>
#include <QString>

class ITavCore;

// The payments typed in the payment window whose outcome the operator may
// not have seen. Each is noted in the data folder ("unconfirmed.json",
// written whole and synced) after the operator's "Да" and before it is
// registered, and let go once the operator has closed the notice that tells
// its outcome. What a stop (a kill, a power cut) leaves noted was cut between
// the two: the next start names it, with what the store holds of it
// (registered under which local id, or not registered at all), so that no
// one takes the cash again or pays again blind.
class UnconfirmedPayments
{
public:
    static const QString kFileName;  // "unconfirmed.json"
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    struct Entry
    {
        qint64 token = 0;
        // The local id the store was about to give it (a hint: the payment
        // is also found by what it is).
        int expectedId = 0;
        int providerId = 0;
        QString providerName;
        QString paymentData;  // as stored ("&#x9;" between the values)
        qint64 amount = 0;    // kopecks taken from the customer
        QDateTime noted;
    };

    explicit UnconfirmedPayments(const QString& dataPath);

    // Notes a payment about to be registered; its token, 0 (with why) when
    // it could not be noted.
    qint64 Note(Entry entry, QString* error = nullptr);
    // The operator has seen the payment's outcome: let go.
    void Seen(qint64 token);
    // What is noted; false (with why) when the file cannot be read.
    bool Left(QList<Entry>* entries, QString* error = nullptr) const;
    // Forgets the entries given (the start has named them); those noted
    // since stay.
    bool Forget(const QList<Entry>& named, QString* error = nullptr);

    // What the start tells of the entries left: each with the payment the
    // store holds for it (registered, its local id and state) or none (not
    // registered); empty when there are none. Read through the core.
    static QString Notice(ITavCore* core, const QList<Entry>& entries, const QDateTime& now);
    static const QString kNotice;         // %1 the payments, one a line
    static const QString kRegistered;     // %1 the payment, %2 its time, %3 its state
    static const QString kNotRegistered;  // %1 the payment, %2 its time

private:
    bool Write(const QList<Entry>& entries, QString* error) const;

    QString path;
};

#endif // UNCONFIRMEDPAYMENTS_H
