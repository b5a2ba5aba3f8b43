#ifndef KYLCHANGEANSWER_H
#define KYLCHANGEANSWER_H

#include <QList>
#include <QSet>
#include <QString>

#include <functional>

#include "common/answermeaning.h"

// What the wallet server's answer means for a request that changes
// something: done, refused (nothing was done) or unknown (it may have been
// made). The one place that decides it: every wallet window that sends a
// change reads its answer here, and acts on a result code only when this
// says the code is the server's word on that very request.
//
// A code is read by the table of the part of the reply that carries it: the
// envelope's own code (the header "Corv-Error", which the reply reader hands
// over in place of a document) by the envelope's table (JudgeEnvelope), a
// document's code by the document's table (Judge). A body that is not a
// document (digits alone included) is no answer.
//
// Default deny. An answer is a refusal only when it carries one of the codes
// that say nothing was done (the list and the reason for each stand beside
// the list, in the source), for this kind of request. It is done only when it
// carries exactly one answer, the code of success and, where the request has
// one, the request's own identity (the payment's id, the account moved, the
// template saved), each value named once and equal to what was sent, and an
// id the server has given in no earlier answer. Either is read only in the
// form the server's documentation writes: the document element "corvane"
// first in the text (nothing before it but an XML declaration: no byte order
// mark, no blank), no
// comment, CDATA section or processing instruction, the code written
// error="DIGITS" on the answer, numbers in decimal digits without leading
// zeros, and (outside a session's texts) no character or entity reference.
// Every other answer is unknown: another code, a code that is not plain
// digits (absent, blank around it, signed), a reply with more than one
// answer, an element or attribute an answer of its kind does not carry, an
// identity that is another request's, a reply that is no document at all.
//
// The meanings, the tables of refusals and the reading of a code are the
// shared form of every judge of such answers (common/answermeaning.h).
namespace KylChange {

// Every request of the wallet that changes something on the server.
enum class Request {
    Payment,             // "payment": money paid from the wallet
    Transfer,            // "transferwaittobalance": waiting funds moved ("<<")
    SaveTemplate,        // "memocreate"
    RemoveTemplate,      // "memodelete"
    Settings,            // "changesettings": the SMS confirmations
    Password,            // "changepin"
    Fingerprint,         // "changetemplate": the sign-in fingerprint
    FinanceFingerprint,  // "changetemplatefinance": the payment fingerprint
    Account,             // "accountcreate": the main account
    Offer,               // "agree": the public offer accepted
    RegistrationStart,   // "authbylogin" with the login alone: the permanent password sent by SMS
    Registration,        // "authbylogin" with the login and the password from the SMS: the wallet made
    PasswordReset,       // "resetpin": a new password sent by SMS
    // A sign-in changes nothing itself, but its success leads to changes:
    // the main account is made when its accounts list is empty, the offer
    // accepted when its date is missing. Its success is read by the same
    // rule: one answer, one session, one accounts list.
    SignIn,              // "authbylogin" with the login and the password
    FingerprintSignIn,   // "authbytemplate"
};

// Every request above, in their order.
QList<Request> AllRequests();

// Done: the server made it (the code of success and the proof); Refused:
// the server says nothing was done (`code` says why); Unknown: it may have
// been made.
using Meaning = AnswerMeaning::Meaning;

// What the request carried that its answer must give back where it names it.
struct Sent
{
    int service = 0;       // Payment: the service id
    qint64 accepted = 0;   // Payment: the amount in kopecks
    int account = 0;       // Transfer: the account id
    // SaveTemplate: the ids of the session's templates. An answer naming
    // one of them answers another request.
    QSet<int> takenIds;
    // Payment, SaveTemplate: whether the server gave this id (of the kind
    // IdKind names) in an earlier answer, whatever that answer meant, in
    // this session or an earlier one (the wallet's store keeps them). An
    // answer naming such an id answers another request. A store that cannot
    // tell answers true.
    std::function<bool(qint64 id)> givenBefore;
};

struct Answer
{
    Meaning meaning = Meaning::Unknown;
    // The result code when it was read (Done and Refused; Unknown when the
    // code was plain digits but does not decide), -1 otherwise.
    int code = -1;
    // Unknown: why, in English, for the wallet log (names elements and
    // codes, never a value of the customer's).
    QString why;
    // Every id the reply gives of the kind IdKind names, whatever it means
    // and however it is written (read as a number above 0): kept by the
    // caller, so that no later answer proves another request with it.
    QList<qint64> given;
};

// The operation element of a request's answer ("payment", "authbylogin").
QString Operation(Request request);
// The request's name in log lines ("Payment", "ChangePin").
QString Name(Request request);
// The code its success is answered with: 100, and 714 for the
// registration's first step (the password is on its way by SMS).
int DoneCode(Request request);
// The codes that say nothing was done for this request, in the document's
// "error" attribute, ascending.
QList<int> NothingDoneCodes(Request request);
// The envelope's codes that say nothing was done (for every request),
// ascending.
QList<int> EnvelopeRefusalCodes();
// The kind of id the request's success gives ("payment", "memo"); empty
// when it gives none.
QString IdKind(Request request);

// What a document (the text IKylCore::ReadResponse gave for a reply whose
// envelope said 100) means for `request`.
Answer Judge(Request request, const QString& document, const Sent& sent = Sent());
// What the envelope's own code (the header "Corv-Error" as the reply reader
// handed it over) means for `request`.
Answer JudgeEnvelope(Request request, const QString& code);

} // namespace KylChange

#endif // KYLCHANGEANSWER_H
