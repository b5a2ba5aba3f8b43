#pragma once

// PaymentServer: the payment road of the processing server, on a TestPeer's
// envelope path. It reads each decoded request document and answers every
// element it knows in one reply document, in request order:
//
//   request element             reply element (inside "<corvane ...>")
//   <payment>                   <payment error="CODE"><localid>L</localid><paymentid>T</paymentid></payment>
//   <state>                     <state error="100"><localid>L</localid><state>S</state></state>
//   <check>                     <check error="E"><state>S</state><comment>C</comment><print>P</print></check>
//   <abandon>                   <abandon error="CODE"><transid>T</transid></abandon>
//   <statistics>                <statistics error="100"><hasmoney>H</hasmoney></statistics>
//   <balance>                   <balance error="100"><value>V</value><overdraft>O</overdraft></balance>
//   <collection>                <collection error="100"/>
//   <reference>                 the scripted reference reply (SetReferenceReply), else "<corvane/>"
//
// The reply's document element carries the dictionary versions set with
// SetVersions as attributes ("providers", "news", ...), as the server does in
// its replies to payments, status queries and statistics.
//
// Choices where the protocol leaves the server's behaviour open:
// - A payment is identified by its local id. The first time a local id comes,
//   its content (provider, amounts, payment data) is remembered. A later
//   element with the same local id and other content is answered 510 and
//   changes nothing.
// - Codes per attempt: the n-th send of a payment gets the n-th code of its
//   provider's script (the last one repeats; no script: 100). Once a payment
//   has had a final answer (anything but 300, 301, 303), an identical resend
//   is answered exactly as before and is not accepted again: AcceptedCount
//   stays 1 (or, with SetRepeatCode, answered with that code and no payment
//   id, as a server that reports a repeat does). A resend after a temporary
//   refusal is the next attempt.
// - A payment accepted (100 or 200) gets a transaction id, counting from 1000
//   in order of acceptance; refusals carry paymentid 0.
// - Status answers follow the payment's provider's state script, one state per
//   query (the last repeats; no script: 200, final). A status query for a local
//   id that was never accepted is answered error 520, without a state.
// - Abandon: the code is scripted per transaction id or as a default (100);
//   a payment cancelled once is answered 215 afterwards, also one it never
//   accepted itself (a transaction id the test stored at the workstation).
// - Balance, statistics and online check answers are one scripted value each
//   (online check per provider).
//
// - With a state file (SetStateFile) the payments it holds and the next
//   transaction id outlive the server: a restart on the same file continues
//   where it stopped, so no transaction id is given out twice and a payment
//   it accepted before is not accepted again.
//
// - The key upload ("/loadkeyxml" on the same peer, unless the test answers
//   it itself) is answered as the server answers it: the key taken, with the
//   highest local id it holds for the point and the highest collection id
//   it was told (KeyUploadAnswer), so that a workstation set up again goes on
//   after them.
//
// Replies can still fail on the wire after the server has done its work
// (FailNextReplies): the payments are then accepted but the workstation does
// not hear of it, as when a connection breaks after the server answered.

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

#include "testpeer.h"

namespace peer {

// One payment as the server holds it.
struct ServerPayment
{
    int localId = 0;
    int providerId = 0;
    qint64 accepted = 0;
    qint64 accounted = 0;
    QString payData;          // as sent, separators decoded to TAB
    int attempts = 0;         // sends received (identical resends included)
    int lastCode = 0;         // last answer
    bool final = false;       // had a final answer
    int transactionId = 0;    // 0 until accepted
    int acceptedCount = 0;    // times the server accepted it (must stay <= 1)
    int statusQueries = 0;
    bool cancelled = false;
};

// The online check's answer for a provider.
struct CheckAnswer
{
    int error = 100;
    int state = 100;
    QString comment;
    QString print;
};

class PaymentServer : public QObject
{
    Q_OBJECT

public:
    // Answers on the peer's path (default "/fcgixmld"); requests that are not
    // decoded envelopes keep the peer's own answers.
    explicit PaymentServer(TestPeer *peer, const QByteArray &path = QByteArrayLiteral("/fcgixmld"));
    // Serves another peer (another address of the same server) from the same
    // state: what one accepted, the other knows.
    void Attach(TestPeer *other, const QByteArray &path = QByteArrayLiteral("/fcgixmld"));
    // A payment the server accepted earlier (e.g. before the test started);
    // a transaction id of 0 takes the next one.
    void AddAcceptedPayment(int localId, int providerId, qint64 accepted, qint64 accounted,
                            const QString &payData, int transactionId = 0);
    // Keeps the payments and the next transaction id in `path` (JSON, written
    // whole after every request that changed them) and takes them from it
    // now when it exists. False, with the reason, when it cannot be read.
    bool SetStateFile(const QString &path, QString *error = nullptr);

    // --- scripts ---
    // Codes for the 1st, 2nd, ... send of each payment of a provider.
    void SetPaymentCodes(int providerId, const QList<int> &codesPerAttempt);
    void SetDefaultPaymentCodes(const QList<int> &codesPerAttempt);
    // The code an identical resend of a payment that had its final answer
    // gets (e.g. 510, "the local id is taken"), with payment id 0; 0 (the
    // default): answered as before.
    void SetRepeatCode(int code) { m_repeatCode = code; }
    // States for the 1st, 2nd, ... status query of each payment of a provider.
    void SetStatusStates(int providerId, const QList<int> &states);
    void SetDefaultStatusStates(const QList<int> &states);
    void SetCheckAnswer(int providerId, const CheckAnswer &answer);
    void SetDefaultCheckAnswer(const CheckAnswer &answer);
    void SetAbandonCode(int transactionId, int code);
    void SetDefaultAbandonCode(int code);
    void SetHasMoney(int hasMoney);
    void SetBalance(qint64 value, qint64 overdraft);
    // Dictionary versions put on every reply's document element; empty: none.
    void SetVersions(const QMap<QString, int> &versions);
    // The reply to a reference request (handler gets the request text).
    void SetReferenceReply(std::function<QString(const QString &requestText)> reply);
    // The next `count` replies are processed as usual but fail on the wire
    // with these faults (e.g. Fault::CloseSocket, Fault::Http500) or are held
    // back `delayMs` (time-outs).
    void FailNextReplies(Faults faults, int count = 1, int delayMs = 0);
    // The same for the replies to requests of one operation only (e.g.
    // "payment"); replies to other requests go out as usual meanwhile.
    void FailNextRepliesTo(const QString &operation, Faults faults, int count = 1, int delayMs = 0);

    // --- what it holds and received ---
    QMap<int, ServerPayment> Payments() const { return m_payments; }
    ServerPayment Payment(int localId) const { return m_payments.value(localId); }
    // Requests answered, in order (decoded texts).
    QStringList Documents() const { return m_documents; }
    // Every payment element received, in order: (local id, code answered).
    QList<QPair<int, int>> PaymentAnswers() const { return m_paymentAnswers; }
    QList<int> StatusQueries() const { return m_statusQueries; }   // local ids asked
    int StatisticsCount() const { return m_statisticsCount; }
    int BalanceCount() const { return m_balanceCount; }
    QStringList Collections() const { return m_collections; }
    QStringList Checks() const { return m_checks; }                 // check elements' paydata
    QList<QPair<int, int>> Abandons() const { return m_abandons; }  // (transid, check flag)
    int ReferenceCount() const { return m_referenceCount; }
    // Largest number of times any one payment was accepted.
    int MaxAcceptedCount() const;
    // The highest local id it holds a payment under, and the highest
    // collection (encashment period) id it was told of; 0 when none.
    int LastLocalId() const;
    int LastCollectionId() const { return m_lastCollection; }
    // What it answers to a key upload (raw XML, no envelope).
    QString KeyUploadAnswer() const;
    void Reset();

    // The answer document for a decoded request text (what a reply carries).
    QString Answer(const QString &requestText);

private:
    Reply Handle(const Received &request);
    void ServeKeyUpload(TestPeer *peer);
    void SaveState() const;

    TestPeer *m_peer = nullptr;
    QMap<int, ServerPayment> m_payments;
    QHash<int, QList<int>> m_codes;
    QList<int> m_defaultCodes{100};
    int m_repeatCode = 0;
    QHash<int, QList<int>> m_states;
    QList<int> m_defaultStates{200};
    QHash<int, CheckAnswer> m_checkAnswers;
    CheckAnswer m_defaultCheck;
    QHash<int, int> m_abandonCodes;
    // Transactions cancelled that name no payment this server accepted.
    QSet<int> m_cancelledElsewhere;
    int m_defaultAbandon = 100;
    int m_hasMoney = 1;
    qint64 m_balanceValue = 0;
    qint64 m_balanceOverdraft = 0;
    QMap<QString, int> m_versions;
    std::function<QString(const QString &)> m_reference;
    Faults m_failFaults;
    int m_failCount = 0;
    int m_failDelayMs = 0;
    QString m_failOperation;  // empty: any request
    int m_nextTransaction = 1000;
    QString m_stateFile;  // empty: memory only

    QStringList m_documents;
    QList<QPair<int, int>> m_paymentAnswers;
    QList<int> m_statusQueries;
    int m_statisticsCount = 0;
    int m_balanceCount = 0;
    QStringList m_collections;
    QStringList m_checks;
    QList<QPair<int, int>> m_abandons;
    int m_referenceCount = 0;
    int m_lastCollection = 0;
};

} // namespace peer
