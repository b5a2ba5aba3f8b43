#ifndef PROCESSINGANSWER_H
#define PROCESSINGANSWER_H

#include <QList>
#include <QMap>
#include <QString>

#include "common/answermeaning.h"

class QDomElement;

// What the processing server's answer means for a request that changes
// something: done, refused with nothing done (for good, or for the time
// being: sent again), or unknown. The one place that decides it on the
// processing road; the shared form of such judges is common/answermeaning.h.
//
// Default deny. A code is a refusal only where the server's documentation
// says nothing was done (the tables and the reason for each stand in the
// source). Success is done only when the answer proves it: a result code in
// plain digits, the request's own identity named once, and the id the
// server gives what it did. Every other answer is unknown: another code
// (510 included: see kHeldCode), a code that is absent or not plain
// digits (blank around it, a sign), an identity named twice or not at all,
// more than one answer for one request, a payment's refusal that names a
// server payment id above 0.
//
// The requests of the road and what each needs (those that change nothing
// need no judge):
//   a payment of a batch            JudgePayments: taken once by its local id
//   the abandon ("<abandon>")       JudgeAbandon: the payment cancelled on
//                                   the server and the money returned; its
//                                   check step answers in the same form
//   the collection notice           JudgeCollection: done only on error
//                                   100; no code refuses it, so every other
//                                   answer keeps the notice, which is sent
//                                   again (the server takes a period's
//                                   notice once by its id)
//   the statistics message          a report sent again every few minutes
//                                   with fresh counts; nothing waits on its
//                                   outcome but the "hasmoney" flag
//   the online check of details     reads only: the server registers
//                                   nothing; the payment it lets through is
//                                   registered and sent as any other
//   status queries, balance,        read only
//   dictionaries
namespace ProcessingAnswer {

using Meaning = AnswerMeaning::Meaning;

// 510 "Повтор идентификатора платежа": the server already holds a payment
// with this local id. Which payment it holds, no answer of the server's
// says: a status query is about the local id, whatever payment holds it.
// So the answer is read by what this payment's own sends were:
//   - its first send (no earlier send of it may have reached the server,
//     nor an earlier try of this very batch on another host): the payment
//     held is another one, and this one was refused for good, nothing paid,
//     as the server's table says. Stored with the state code 510 and the
//     status 0.
//   - a send after one that may have reached the server unanswered: the
//     payment held may be this one (taken, its answer lost) or another (a
//     local id given again). Nothing the server answers can tell which, so
//     it is neither done nor refused: stored with the state code 510 and
//     the status kHeldForAnother, never sent again nor asked about, shown
//     to the operator as a payment whose local id the server holds for
//     another payment, to be settled with the processing centre; nothing
//     of it counts as paid.
// A repeat the server answers as it answered the first send (100 or 200
// with its payment id) proves the payment is this one: that is an
// acceptance as any other.
constexpr int kHeldCode = 510;
// The status stored with kHeldCode for a payment the server's payment under
// its local id cannot be shown to be. Earlier versions stored every payment
// answered 510 as (-1, kHeldForAnother) and asked its status; the queue
// stores such a row in the form above when it finds it. A negative number,
// so that no status a server tells is ever taken for it.
constexpr int kHeldForAnother = -510;

// The state code and status (Payments.StateCode, Payments.Status) the
// workstation stores for a payment it gave up: refused for the time being
// again and again until the send limit. Nothing was paid.
constexpr int kGivenUpCode = 517;
constexpr int kGivenUpStatus = 201;
// The status the server tells of a payment it took and its provider refused
// ("Отклонен"): nothing was credited.
constexpr int kRefusedStatus = 200;

// What an answer says of one request.
struct Answer
{
    Meaning meaning = Meaning::Unknown;
    // Refused for the time being: the request goes again later.
    bool passes = false;
    // Unknown, and the server says it holds a payment with this local id
    // (kHeldCode says what follows).
    bool held = false;
    // The result code when it was plain digits, -1 otherwise.
    int code = -1;
    // The server's id of what it did: the payment id of an accepted payment,
    // the transaction of an abandon; 0 for a payment's refusal (one that
    // names a payment id is unknown: AnswerMeaning::NamesNothingMade).
    int serverId = 0;
    // Unknown: why, in English, for the log (codes and element names only).
    QString why;
};

// What a payments reply says of each payment it names, by local id. Every
// element named "payment" at any depth below `root` is an answer about the
// local id its "localid" names; a local id named by more than one answer
// gets Unknown. Elements whose local id cannot be read answer nothing.
QMap<int, Answer> JudgePayments(const QDomElement& root);

// One payment's answer (the elements that name its local id, in document
// order).
Answer JudgePayment(int localId, const QList<QDomElement>& answers);

// The "abandon" element of an abandon reply (the check step and the
// abandon itself answer alike: done means "can be cancelled" there).
Answer JudgeAbandon(const QDomElement& abandon);

// The "collection" element of a collection notice's answer (null when the
// answer has none). Done on "error" 100, blanks around it allowed. The
// server's documentation gives no code that says a notice was not taken, so
// every other answer is unknown, whatever its code (kept in `code` when
// plain digits), never refused.
Answer JudgeCollection(const QDomElement& collection);

// What the codes stored for a payment (Payments.StateCode and
// Payments.Status, as the judge above had them stored) say of it. Every
// reader that decides "accepted" or "refused" from them asks here: the
// register's owed sales and its question before a sale, the journal's
// colours, the statistics' counts.
//
// Whether the server took the payment: its state code is one of the codes of
// an acceptance.
bool Accepted(int stateCode);
// Whether the payment was refused for good, nothing paid: its state code a
// refusal for good of the table or the workstation's give-up (kGivenUpCode),
// kHeldCode on its first send, or the server took it and tells its provider
// refused it (kRefusedStatus). Nothing else is: a payment not answered yet,
// refused for the time being (it goes again), held by the server under its
// local id without proof that it is this one (HeldForAnother), or stored
// with a code no table holds (an older program's) may yet be, or may have
// been, paid.
bool Refused(int stateCode, int status);
// Whether the server holds a payment under this payment's local id that
// cannot be shown to be this one (kHeldForAnother): neither done nor
// refused; the operator settles it with the processing centre. The form
// earlier versions stored (-1, kHeldForAnother) counts too.
bool HeldForAnother(int stateCode, int status);

// The codes that say a payment was refused with nothing done, ascending:
// for good, and for the time being.
QList<int> PaymentRefusalCodes();
QList<int> PaymentPassingCodes();
// The codes that say an abandon did nothing, ascending.
QList<int> AbandonRefusalCodes();

} // namespace ProcessingAnswer

#endif // PROCESSINGANSWER_H
