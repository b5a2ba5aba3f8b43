#ifndef WALLETSHELL_H
#define WALLETSHELL_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>

#include "kylchangeanswer.h"

class IKylCore;
class QLineEdit;
class QNetworkReply;
struct Account;
struct AuthResponse;
struct Operation;

// What every wallet window uses of the main window (through the shell
// services) and the small routines their reply slots share.
namespace walletui {

// The look the wallet windows share; the button the keyboard is on has the
// program's wide amber frame (KESTRUM_FOCUS_BUTTON_STYLE).
extern const char kStyleSheet[];

// The wallet plug-in; null when there is none.
IKylCore* Wallet();
// The wallet session held by the main window (a scratch record when no
// shell exists, so a window never dereferences null).
AuthResponse& Session();
// The wallet session begins (a sign-in succeeded) or ends (the cabinet's
// end, a sign-in given up, a session taken over). Each raises the session's
// generation: a reply to a request asked in an earlier session reaches nobody;
// a change still on its way is given up first, and the customer told that it
// may have been made (WalletAsker::AskChange).
void BeginSession(const AuthResponse& session);
void EndSession();
quint64 SessionGeneration();
// A message to the customer: 0 information, 1 warning, 2 error.
void Notify(int level, const QString& text);
// A notice that told the customer to wait for an answer is taken off the
// screen when the answer comes, before its word is told.
void Withdraw(const QString& text);
// The wallet's description of an error code; empty without the wallet.
QString ErrorDescription(int code);
// The request slot of the operations report.
inline const QString kReportRequest = QStringLiteral("GetReport");
// An error line in the wallet log.
void Log(const QString& text);
// A line of the given level in the wallet log.
void Log(int level, const QString& text);
// Sets the three routing flags of the wallet cabinet before a scan starts,
// so the scanner's events reach the window that started it.
void SetScanRouting(bool forAuth, bool forPayment, bool forSettings);

// Why a wallet reply brought no answer, in the transport's words:
// "[host]: <reason>" (the transport's error, an HTTP status, the deadline,
// or the reply's bound). Names no value of the request.
QString FailureReason(const QNetworkReply* reply);

// The one line a failed wallet request writes, at every log level: the
// plug-in marks its requests as ones whose asker tells their failure, so the
// transport's own lines about it (each host's failure, the failover, the
// reply's head) are written at the verbose levels only (0 and 1). Each line
// below ends with " (<FailureReason>)".
//
// The common start of a wallet reply slot: the reply is the sender of the
// signal. HTTP status 0 (no connection) logs "Error while sending <operation>
// request, possible no connection to network" and shows `noConnection`; an
// empty text from IKylCore::ReadResponse logs "Server returned empty response
// for <operation> request" and shows `emptyReply` (either message at
// `level`; an empty message is not shown). True with the reply's text
// otherwise.
bool ReadReply(QObject* sender, const QString& operation, int level, const QString& noConnection,
               const QString& emptyReply, QString* text);

// What became of a request that changes something on the server (a
// payment, a transfer, a template saved or removed, settings changed).
enum class Outcome {
    Answered,  // a readable answer came: its text is the server's word
    NotMade,   // it failed before it left the workstation: nothing was done
    Unknown    // it was handed to its connection and no readable answer
               // came (time-out, deadline, reset or cut reply, an HTTP
               // error, an answer that cannot be read): it may have been made
};
// Whether a failed reply's request had been handed to its connection, so
// that the server may have acted on it.
bool MayHaveArrived(const QNetworkReply* reply);
// The start of such a reply slot: reads the reply (the sender) as ReadReply
// does, but shows nothing, since only the caller knows how to tell its
// customer; the wallet log gets "Error while sending <operation> request,
// possible no connection to network" (NotMade) or "No readable reply to
// the sent <operation> request, its outcome is unknown" (Unknown).
// `fromEnvelope` (optional) tells whether the text Answered is the envelope's
// own code (the header "Corv-Error", which the reader hands over in place
// of a document) rather than a document.
Outcome ReadOutcome(QObject* sender, const QString& operation, QString* text, bool* fromEnvelope = nullptr);
// What became of a request that changes something, its answer read: the
// one road by which every wallet window learns it. The transport tells
// whether the request left (ReadOutcome); the server's answer is judged by
// KylChange (kylchangeanswer.h), which alone decides which codes say that
// nothing was done and what proves a success: the envelope's own code by
// the envelope's table (JudgeEnvelope), a document by the document's
// (Judge). The ids the answer gives (payments, templates) are kept in the
// wallet's store whatever it means (IKylCore::KeepGivenIds), and an id kept
// from any earlier answer, of any session or run, proves nothing. A window
// acts on `code` only for Done and Refused; Unknown is told as "it may have
// been made".
struct ChangeAnswer
{
    enum class Meaning {
        Done,     // the server made it (the answer proves it)
        Refused,  // the server's code says nothing was done
        NotSent,  // it never left the workstation: nothing was done
        Unknown   // it left, and no answer says what became of it
    };
    Meaning meaning = Meaning::Unknown;
    int code = -1;  // Done and Refused: the result code
    QString text;   // Done and Refused: the reply, for the parser's details
};
// Reads the reply (the sender) of `request`; the wallet log gets the reason
// an answer was not taken as the server's word ("<Name> reply ... its
// outcome is unknown"), never a value of the customer's.
ChangeAnswer ReadChangeAnswer(QObject* sender, KylChange::Request request,
                              const KylChange::Sent& sent = KylChange::Sent());

// The one road of every wallet box that refuses what is typed or pasted
// into it (its validator refuses): the customer is told why beside the box,
// "Поле [caption]: reason" (the reason alone without a caption), where
// `why` is given the text the box would have held; a reason it cannot give
// is told as "значение не подходит для этого поля". The refusal also
// stands (StandingRefusal) until the box is emptied or its whole text is
// typed over, so that what is left of a refused entry is not taken for what
// the customer meant.
using RefusalReason = std::function<QString(const QString& wouldBe)>;
void ExplainRefusals(QLineEdit* box, const QString& caption, const RefusalReason& why);
// The refusal told for a box and not yet typed over (the box emptied, or
// its whole text selected and typed over); empty when none. A box made
// ready for a new entry forgets it.
QString StandingRefusal(const QLineEdit* box);
void ForgetRefusal(QLineEdit* box);
// Why a text cannot stand in one line that goes to the server: a line
// break, or what UnsendableText says; empty when it can.
QString LineProblem(const QString& text);

// A box whose text goes into a request as it is typed: what the server's
// code page cannot carry (and the payment data's separators) is refused as
// it is typed, with the reason beside the box, as the payment fields do.
void RefuseUnsendableText(QLineEdit* box);
// Why a text cannot go into a request as it is; empty when it can.
QString UnsendableText(const QString& text);

// The accounts the signed-in customer holds: those the sign-in named (the
// cabinet gives them when it shows the session), each known by its id and
// its number; where the sign-in named none (the main account was made after
// it), the one account the first accounts answer names, if it names exactly
// one. A read's answer (the accounts, the balance, the history) that names
// any other account is not the customer's and is not shown as theirs (a
// second host of the group, a server's fault): the wallet log says why.
void HoldAccounts(const QList<Account>& accounts);
// Whether an accounts answer names none but the customer's accounts (an
// account is theirs by its id, and by its number where both name one); the
// one main account is learnt from it here.
bool TheCustomersAccounts(const QString& operation, const QList<Account>& named);
// Whether every operation of a history answer that names an account names
// one of the customer's.
bool TheCustomersOperations(const QList<Operation>& operations);
// The rule itself: why `named` are not all among `held` (or, with
// `mayLearnOne` and nothing held, not exactly one); empty when they are.
QString NotTheCustomers(const QList<Account>& held, bool mayLearnOne, const QList<Account>& named);

// Kopecks as roubles with two decimals ("%.2f" of kopecks / 100, computed
// exactly): 2500 -> "25.00", -150 -> "-1.50".
QString Roubles(qint64 kopecks);

class WalletTicket;

// Who asks the wallet server: a window or a page, and which of its requests
// it still waits for. Every wallet request goes out through Ask, which gives
// the plug-in a ticket of its own as the reply's receiver; the ticket carries
// the session, the asker and the kind of the request, and the handler holds
// its own copy of what its reply needs (the login, the amount, the page), so
// that nothing typed or shown afterwards changes what the reply does.
//
// The reply reaches the asker's handler only while the asker still waits for
// that very request in that very session: an asker that has ended
// (GiveUpAll), asked again for the same kind of request, or whose session
// has ended or been replaced, gets nothing, and the reply is dropped with a
// level-1 line in the wallet log naming the kind of request, the asker and
// why (nothing of its content).
//
// A request given up (or replaced) before it has left the workstation is
// stopped in the transport (IKylCore::Abandon) and never sent; one already
// sent cannot be called back: it is logged, and its reply dropped.
class WalletAsker
{
public:
    // An IKylCore request operation, given the receiver and slot it must
    // pass; true when the request went out.
    using Send = std::function<bool(QObject* receiver, const char* member)>;
    // The asker's handling of its reply (the finished network reply).
    using Handle = std::function<void(QNetworkReply* reply)>;

    // What became of a request given up.
    enum class Given { Nothing, Stopped, AlreadySent };

    // `owner` holds the tickets; `name` names the asker in the log.
    WalletAsker(QObject* owner, const QString& name);
    ~WalletAsker();
    WalletAsker(const WalletAsker&) = delete;
    WalletAsker& operator=(const WalletAsker&) = delete;

    // Sends a request of `kind` ("GetAccounts", "GetReport", ...) that only
    // reads: once sent, the asker waits for this request and no longer for
    // an earlier one of the same kind (which is stopped when it has not
    // left). The result of `send`.
    bool Ask(const QString& kind, const Send& send, const Handle& handle);
    // Sends a request that changes something. Its answer is never dropped
    // unseen: while one of `kind` is on its way another is never sent (false,
    // nothing sent: the window refuses its button first, with its word), and
    // when it is given up after it has left (its window ends, its session
    // ends) the customer is told `mayBeMade` (level 1) at once.
    bool AskChange(const QString& kind, const QString& mayBeMade, const Send& send, const Handle& handle);
    // The asker no longer waits for its request of `kind` / for any: Stopped
    // when the request had not left (it never will), AlreadySent when it had
    // (its outcome is the server's), Nothing when none was awaited.
    Given GiveUp(const QString& kind);
    void GiveUpAll();
    bool Waiting(const QString& kind) const;

private:
    friend class WalletTicket;

    // A ticket no longer waited for: `why` is what its drop line will say.
    Given Drop(WalletTicket* ticket, const QString& why);
    bool Dispatch(WalletTicket* ticket, const QString& kind, const Send& send);
    // Gives up the changes still on their way, in every asker (a session
    // ends or another begins): each one that has left is told.
    friend void GiveUpChanges();

    QObject* owner = nullptr;
    QString name;
    QHash<QString, WalletTicket*> waiting;  // kind -> the ticket of the request waited for
};

// One request in flight (see WalletAsker): the receiver of its reply.
class WalletTicket : public QObject
{
    Q_OBJECT

public:
    WalletTicket(WalletAsker* asker, const QString& kind, WalletAsker::Handle handle);

public slots:
    void OnReplyFinished();

private:
    friend class WalletAsker;
    friend void GiveUpChanges();

    WalletAsker* asker;
    QString kind;
    quint64 session;
    WalletAsker::Handle handle;
    QString dropReason;  // why the asker no longer waits for it; empty while it does
    QString mayBeMade;   // a change: what the customer is told when it is given up after leaving
};

} // namespace walletui

#endif // WALLETSHELL_H
