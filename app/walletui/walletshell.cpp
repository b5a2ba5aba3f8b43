/*
 * Shared plumbing for wallet windows. Accessors reach the plug-in and session through the shell
 * services and fall back to null or empty values when there is none. A session generation counter,
 * together with the WalletAsker and WalletTicket pair, delivers a reply only while its asker still
 * waits for that exact request in the same session. ReadReply, ReadOutcome and ReadChangeAnswer
 * classify a finished reply and decide who releases it. Box helpers keep a box's first refusal as
 * a dynamic property. A process-wide held-accounts record filters out answers naming accounts the
 * customer does not hold.
 */
#include "walletshell.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QToolTip>

#include <algorithm>

#include "buttonstyle.h"
#include "common/logentry.h"
#include "common/replycap.h"
#include "common/requestroads.h"
#include "ikylcore.h"
#include "kylmainwindow.h"
#include "operatordialogs.h"
#include "paymentfieldvalidator.h"
#include "shellservices.h"

namespace walletui {

// The object-name selectors confine the grey background to dialogs and five named wallet widgets,
// so their children keep their own backgrounds.
const char kStyleSheet[] =
    "QDialog, QWidget#KylAuthWindow, QWidget#KylAgreementWidget, QWidget#KylSettingsWidget, "
    "QWidget#KylAccountsWidget, QWidget#KylOperationsWidget { background-color: #dbd9d9; }\n"
    "QLabel { color: #1b1b1b; }\n"
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; color: #1b1b1b; }\n"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; }\n"
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; padding: 0 8px; background: white; "
    "selection-background-color: darkgray; }\n"
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); }\n"
    "QPushButton:pressed { background-color: #696969; }\n"
    "QPushButton:default { border-color: navy; }\n"
    // The button the keyboard is on, as in every window of the program.
    KESTRUM_FOCUS_BUTTON_STYLE;

IKylCore* Wallet()
{
    ShellServices* shell = Shell();
    return shell ? shell->Wallet() : nullptr;
}

AuthResponse& Session()
{
    // Without a shell the scratch record is reset on every call, so anything written through the
    // returned reference is lost by the next call.
    static AuthResponse scratch;
    ShellServices* shell = Shell();
    if (shell)
        return shell->WalletSession();
    scratch = AuthResponse();
    return scratch;
}

QString ErrorDescription(int code)
{
    IKylCore* wallet = Wallet();
    return wallet ? wallet->GetErrorDescription(code) : QString();
}

void Notify(int level, const QString& text)
{
    shell::Notify(level, text);
}

void Withdraw(const QString& text)
{
    ShellServices* shell = Shell();
    if (OperatorDialogs* dialogs = shell ? shell->Dialogs() : nullptr)
        dialogs->Withdraw(text);
}

void Log(const QString& text)
{
    Log(2, text);
}

void Log(int level, const QString& text)
{
    // Without the plug-in the line is dropped silently.
    if (IKylCore* wallet = Wallet())
        wallet->WriteLogEntry(LogEntry(level, text));
}

namespace {

// BeginSession and EndSession each raise this counter, and every ticket copies it when made. A
// ticket made at 3 whose reply lands after one EndSession (now 4) is dropped.
quint64 sessionGeneration = 0;
// Every asker alive, so that a session's end finds its changes on their way.
QList<WalletAsker*>& Askers()
{
    // As a function-local static, the list exists before the first asker registers. Each asker
    // adds itself in its constructor and removes itself in its destructor.
    static QList<WalletAsker*> askers;
    return askers;
}

} // namespace

void GiveUpChanges()
{
    // The loop runs over a copy, so it does not depend on the list staying unchanged while GiveUp
    // runs.
    const QList<WalletAsker*> askers = Askers();
    for (WalletAsker* asker : askers) {
        // Kinds are gathered first because GiveUp takes entries out of waiting, which would break
        // this iterator. Only tickets with a mayBeMade text (those made by AskChange) are given
        // up. Read requests stay, and the generation check drops their replies later.
        QStringList changes;
        for (auto it = asker->waiting.cbegin(); it != asker->waiting.cend(); ++it) {
            if (!it.value()->mayBeMade.isEmpty())
                changes << it.key();
        }
        for (const QString& kind : std::as_const(changes))
            asker->GiveUp(kind);
    }
}

void BeginSession(const AuthResponse& session)
{
    // Changes are dropped and their notices shown while the old session record is still in place.
    GiveUpChanges();
    ++sessionGeneration;
    Session() = session;
}

void EndSession()
{
    GiveUpChanges();
    ++sessionGeneration;
    // With no shell, this writes into the scratch record.
    Session() = AuthResponse();
}

quint64 SessionGeneration()
{
    return sessionGeneration;
}

WalletAsker::WalletAsker(QObject* owner, const QString& name) : owner(owner), name(name)
{
    Askers().append(this);
}

WalletAsker::~WalletAsker()
{
    Askers().removeAll(this);
}

bool WalletAsker::Dispatch(WalletTicket* ticket, const QString& kind, const WalletAsker::Send& send)
{
    // Parenting to the owner frees the ticket with its window if no reply ever deletes it. The
    // member string carries the "1" prefix that Qt's SLOT macro adds.
    ticket->setParent(owner);
    if (!send(ticket, "1OnReplyFinished()")) {
        // A failed send deletes only the new ticket. An earlier ticket of the same kind stays
        // awaited.
        delete ticket;
        return false;
    }
    // The earlier ticket is replaced only after the new send succeeded. Drop leaves its map entry,
    // which the insert below overwrites.
    if (WalletTicket* earlier = waiting.value(kind))
        Drop(earlier, QStringLiteral("a later request replaced it"));
    waiting.insert(kind, ticket);
    return true;
}

bool WalletAsker::Ask(const QString& kind, const WalletAsker::Send& send, const Handle& handle)
{
    return Dispatch(new WalletTicket(this, kind, handle), kind, send);
}

bool WalletAsker::AskChange(const QString& kind, const QString& mayBeMade, const WalletAsker::Send& send,
                            const Handle& handle)
{
    // Any awaited request of this kind blocks the send, including one sent through Ask. No ticket
    // is made, and nothing is sent.
    if (waiting.contains(kind)) {
        // The one on its way is the customer's: its answer is awaited, and
        // another would do it twice.
        Log(1, QStringLiteral("%1 request for %2 not sent: one is on its way").arg(kind, name));
        return false;
    }
    auto* ticket = new WalletTicket(this, kind, handle);
    ticket->mayBeMade = mayBeMade;
    return Dispatch(ticket, kind, send);
}

WalletAsker::Given WalletAsker::Drop(WalletTicket* ticket, const QString& why)
{
    ticket->dropReason = why;
    IKylCore* wallet = Wallet();
    // A positive Abandon count means the transport stopped the request, so no reply will ever
    // delete the ticket. Otherwise the ticket lives on, and OnReplyFinished logs its dropReason
    // when the reply lands.
    if (wallet && wallet->Abandon(ticket) > 0) {
        // Stopped before it left: the transport never calls the ticket.
        Log(1, QStringLiteral("%1 request for %2 stopped before it was sent: %3").arg(ticket->kind, name, why));
        ticket->deleteLater();
        return Given::Stopped;
    }
    Log(1, QStringLiteral("%1 request for %2 already sent, its reply will reach nobody: %3")
               .arg(ticket->kind, name, why));
    // A change that has left may be made: its answer will reach nobody, so
    // the customer hears it now.
    if (!ticket->mayBeMade.isEmpty())
        Notify(1, ticket->mayBeMade);
    return Given::AlreadySent;
}

WalletAsker::Given WalletAsker::GiveUp(const QString& kind)
{
    WalletTicket* ticket = waiting.take(kind);
    // take removes the entry before Drop, so OnReplyFinished no longer finds this ticket awaited.
    return ticket ? Drop(ticket, QStringLiteral("its request was given up")) : Given::Nothing;
}

void WalletAsker::GiveUpAll()
{
    // Keys are copied because each GiveUp removes one of them from waiting.
    const QStringList kinds = waiting.keys();
    for (const QString& kind : kinds)
        GiveUp(kind);
}

bool WalletAsker::Waiting(const QString& kind) const
{
    return waiting.contains(kind);
}

WalletTicket::WalletTicket(WalletAsker* asker, const QString& kind, WalletAsker::Handle handle)
    : asker(asker), kind(kind), session(sessionGeneration), handle(std::move(handle))
{
}

void WalletTicket::OnReplyFinished()
{
    // A null reply is still handed on: the handler and the release below check for it.
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // Read once: the ticket goes with its reply.
    deleteLater();
    // Both conditions must hold. A ticket still in waiting but made at generation 5 while the
    // counter reads 6 is dropped, with "its session has ended".
    if (asker->waiting.value(kind) == this && session == sessionGeneration) {
        asker->waiting.remove(kind);
        handle(reply);
        return;
    }
    // A stale entry from an older session is removed as well, so it cannot keep blocking AskChange
    // for this kind.
    if (asker->waiting.value(kind) == this)
        asker->waiting.remove(kind);
    Log(1, QStringLiteral("%1 reply for %2 dropped: %3")
               .arg(kind, asker->name,
                    session != sessionGeneration ? QStringLiteral("its session has ended")
                    : dropReason.isEmpty()       ? QStringLiteral("its request was given up")
                                                 : dropReason));
    // On the delivered path the handler has the reply. Here nobody reads it, so it is released.
    if (reply)
        reply->deleteLater();
}

void SetScanRouting(bool forAuth, bool forPayment, bool forSettings)
{
    ShellServices* shell = Shell();
    KylMainWindow* cabinet = shell ? shell->GetKylMainWindow() : nullptr;
    // No shell or no main window leaves the routing flags unchanged.
    if (!cabinet)
        return;
    cabinet->identifyForAuth = forAuth;
    cabinet->identifyForPayment = forPayment;
    cabinet->enrollForSettings = forSettings;
}

QString FailureReason(const QNetworkReply* reply)
{
    // Checks run in a fixed order: the bound, the deadline, an HTTP status other than 0 or 200,
    // the transport error, then a generic text. A 503 reply that also carries an error reads
    // "[host]: HTTP 503".
    if (!reply)
        return QStringLiteral("no reply");
    // A reply past its bound names its host itself.
    if (ReplyCap::Refused(reply))
        return ReplyCap::Reason(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString why;
    if (ReplyCap::Expired(reply))
        why = QStringLiteral("no whole reply within its deadline");
    else if (status != 0 && status != 200)
        why = QStringLiteral("HTTP %1").arg(status);
    else if (reply->error() != QNetworkReply::NoError)
        why = reply->errorString();
    else
        why = QStringLiteral("the reply could not be read");
    // Only the host is named, never the path or the query.
    return QStringLiteral("[%1]: %2").arg(reply->url().host(), why);
}

namespace {

// The one line of a request's failure: its words, then why.
void LogFailure(const QString& line, const QNetworkReply* reply)
{
    Log(QStringLiteral("%1 (%2)").arg(line, FailureReason(reply)));
}

} // namespace

bool ReadReply(QObject* sender, const QString& operation, int level, const QString& noConnection,
               const QString& emptyReply, QString* text)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender);
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    IKylCore* wallet = Wallet();
    // Status 0 means no HTTP answer came at all. It is treated as no connection whatever the
    // reply's error says, and the reply is released here.
    if (status == 0 || !wallet) {
        LogFailure(QStringLiteral("Error while sending %1 request, possible no connection to network").arg(operation),
                   reply);
        if (!noConnection.isEmpty())
            Notify(level, noConnection);
        if (reply)
            reply->deleteLater();  // nobody reads it
        return false;
    }
    // Why, before the reader releases the reply.
    const QString why = FailureReason(reply);
    const QString body = wallet->ReadResponse(reply);
    if (body.isEmpty()) {
        Log(QStringLiteral("Server returned empty response for %1 request (%2)").arg(operation, why));
        if (!emptyReply.isEmpty())
            Notify(level, emptyReply);
        // On this path the reply was already handed to ReadResponse, so it is not deleted here.
        return false;
    }
    if (text)
        *text = body;
    return true;
}

bool MayHaveArrived(const QNetworkReply* reply)
{
    // A reply without the property counts as not sent.
    return reply && reply->property(kRequestSentProperty).toBool();
}

Outcome ReadOutcome(QObject* sender, const QString& operation, QString* text, bool* fromEnvelope)
{
    if (fromEnvelope)
        *fromEnvelope = false;
    auto* reply = qobject_cast<QNetworkReply*>(sender);
    IKylCore* wallet = Wallet();
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // A request that was refused a connection has status 0 and no sent mark, so it is NotMade. One
    // that timed out after being handed over carries the mark, so it is Unknown.
    const bool arrived = MayHaveArrived(reply) || status != 0;
    if (!arrived || !wallet) {
        LogFailure(QStringLiteral("Error while sending %1 request, possible no connection to network").arg(operation),
                   reply);
        if (reply)
            reply->deleteLater();  // nobody reads it
        // Without the plug-in, a request that may have arrived is still Unknown, never NotMade.
        return arrived ? Outcome::Unknown : Outcome::NotMade;
    }
    const QString why = FailureReason(reply);
    const QString body = wallet->ReadResponse(reply);
    // An arrived request with no readable body may have been carried out, so it is Unknown rather
    // than NotMade.
    if (body.isEmpty()) {
        Log(QStringLiteral("No readable reply to the sent %1 request, its outcome is unknown (%2)")
                .arg(operation, why));
        return Outcome::Unknown;
    }
    if (text)
        *text = body;
    // The reader marks the reply whose text is the envelope's code (the
    // reply itself goes only after this slot).
    if (fromEnvelope)
        *fromEnvelope = reply->property(kEnvelopeCodeProperty).isValid();
    return Outcome::Answered;
}

ChangeAnswer ReadChangeAnswer(QObject* sender, KylChange::Request request, const KylChange::Sent& sent)
{
    ChangeAnswer answer;
    QString text;
    bool fromEnvelope = false;
    switch (ReadOutcome(sender, KylChange::Name(request), &text, &fromEnvelope)) {
    case Outcome::NotMade:
        answer.meaning = ChangeAnswer::Meaning::NotSent;
        return answer;
    case Outcome::Unknown:
        answer.meaning = ChangeAnswer::Meaning::Unknown;
        return answer;
    case Outcome::Answered:
        break;
    }
    // An id the server gave in any earlier answer (of any session, before a
    // restart) answers another request; a store that cannot tell counts it
    // as given.
    IKylCore* wallet = Wallet();
    const QString kind = KylChange::IdKind(request);
    // The caller's Sent is copied so its own record stays unchanged. givenBefore is installed only
    // for requests whose ids have a kind.
    KylChange::Sent proof = sent;
    if (!kind.isEmpty())
        proof.givenBefore = [wallet, kind](qint64 id) { return !wallet || wallet->IdGiven(kind, id) != 0; };
    const KylChange::Answer judged =
        fromEnvelope ? KylChange::JudgeEnvelope(request, text) : KylChange::Judge(request, text, proof);
    // What this answer gave is kept before anything is told of it.
    if (!judged.given.isEmpty() && wallet && !wallet->KeepGivenIds(kind, judged.given))
        Log(QStringLiteral("%1 reply gave ids the wallet's store could not keep: they count as given until the "
                           "program ends")
                .arg(KylChange::Name(request)));
    switch (judged.meaning) {
    case KylChange::Meaning::Done:
        answer.meaning = ChangeAnswer::Meaning::Done;
        break;
    case KylChange::Meaning::Refused:
        answer.meaning = ChangeAnswer::Meaning::Refused;
        break;
    // Returns early, so code stays -1 and text stays empty for Unknown.
    case KylChange::Meaning::Unknown:
        Log(1, QStringLiteral("%1 reply does not say what became of the request (%2), its outcome is unknown")
                   .arg(KylChange::Name(request), judged.why));
        answer.meaning = ChangeAnswer::Meaning::Unknown;
        return answer;
    }
    answer.code = judged.code;
    answer.text = text;
    return answer;
}

namespace {

// The dynamic property name under which the standing refusal is stored on the box.
const char kStandingRefusal[] = "kylStandingRefusal";

// Watches what the customer puts into a box: the text it would hold after
// each keystroke or paste, so that a refusal can say why.
class RefusalWatcher : public QObject
{
public:
    // The watcher is a child of the box and dies with it.
    RefusalWatcher(QLineEdit* box, const QString& caption, const RefusalReason& why)
        : QObject(box), box(box), caption(caption), why(why)
    {
        box->installEventFilter(this);
        // inputRejected is emitted when the box's validator refuses an edit.
        QObject::connect(box, &QLineEdit::inputRejected, this, [this] { Refused(); });
        QObject::connect(box, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Emptying the box by any means clears the standing refusal.
            if (text.isEmpty())
                this->box->setProperty(kStandingRefusal, QVariant());
        });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter never consumes a key, because it returns false. It only records what the
        // keystroke would produce before the line edit handles it, so the refusal that follows can
        // name a reason.
        if (watched == box && event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            QString put;
            // Keys with no printable text, such as arrows or Backspace, leave put empty, so
            // nothing is recorded.
            const bool paste = key->matches(QKeySequence::Paste);
            if (paste)
                put = QGuiApplication::clipboard()->text();
            else if (!key->text().isEmpty() && key->text().at(0).isPrint())
                put = key->text();
            if (!put.isEmpty()) {
                // Typing over the whole text starts the entry afresh; so
                // does typing into a box a refused paste left empty
                // (nothing of it is left to continue).
                if ((!box->text().isEmpty() && box->selectedText() == box->text())
                    || (box->text().isEmpty() && pasteRefused))
                    box->setProperty(kStandingRefusal, QVariant());
                pasting = paste;
                QString text = box->text();
                int at = box->cursorPosition();
                // With "abcd" and "bc" selected from position 1, typing "x" gives wouldBe "axd".
                if (box->hasSelectedText()) {
                    at = box->selectionStart();
                    text.remove(at, box->selectedText().size());
                }
                wouldBe = text.insert(at, put);
                known = true;
            }
        }
        return false;
    }

private:
    void Refused()
    {
        // known is reset after each refusal. A later refusal with no recorded keystroke gets the
        // generic reason.
        QString reason = known && why ? why(wouldBe) : QString();
        known = false;
        if (reason.isEmpty())
            reason = QStringLiteral("значение не подходит для этого поля");
        const QString told = caption.isEmpty() ? reason : QStringLiteral("Поле [%1]: %2").arg(caption, reason);
        // The first refusal of an entry stands: it is where it went wrong.
        if (StandingRefusal(box).isEmpty()) {
            box->setProperty(kStandingRefusal, told);
            // pasteRefused lets the next keystroke into a box left empty by a refused paste start
            // a fresh entry.
            pasteRefused = pasting;
        }
        // The tooltip is anchored at the box's bottom-left corner.
        QToolTip::showText(box->mapToGlobal(QPoint(0, box->height())), told, box);
    }

    QLineEdit* box;
    QString caption;
    RefusalReason why;
    QString wouldBe;
    bool known = false;
    bool pasting = false;       // the text put last was pasted
    bool pasteRefused = false;  // the standing refusal was of a paste
};

} // namespace

void ExplainRefusals(QLineEdit* box, const QString& caption, const RefusalReason& why)
{
    new RefusalWatcher(box, caption, why);
}

QString StandingRefusal(const QLineEdit* box)
{
    return box->property(kStandingRefusal).toString();
}

void ForgetRefusal(QLineEdit* box)
{
    box->setProperty(kStandingRefusal, QVariant());
}

QString LineProblem(const QString& text)
{
    // Both \n and \r are refused before the character check.
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        return QStringLiteral("перевод строки недопустим");
    return UnsendableText(text);
}

void RefuseUnsendableText(QLineEdit* box)
{
    // The validator is a child of the box.
    box->setValidator(new PaymentFieldValidator(box));
    // With no caption, the reason is shown alone.
    ExplainRefusals(box, QString(), [](const QString& wouldBe) { return UnsendableText(wouldBe); });
}

QString UnsendableText(const QString& text)
{
    return PaymentFieldValidator::CharacterProblem(text);
}

namespace {

// What HoldAccounts keeps.
struct HeldAccounts
{
    QList<Account> accounts;
    bool mayLearnOne = false;
};

HeldAccounts& Held()
{
    static HeldAccounts held;
    return held;
}

} // namespace

void HoldAccounts(const QList<Account>& accounts)
{
    Held().accounts = accounts;
    // Learning is allowed only when the sign-in named no accounts.
    Held().mayLearnOne = accounts.isEmpty();
}

QString NotTheCustomers(const QList<Account>& held, bool mayLearnOne, const QList<Account>& named)
{
    // Nothing is held and learning is allowed, so exactly one named account is accepted. With two
    // named, the loop below finds neither held and refuses. An empty list passes.
    if (held.isEmpty() && mayLearnOne && named.size() == 1)
        return QString();
    for (const Account& account : named) {
        const auto own = std::find_if(held.begin(), held.end(), [&](const Account& h) {
            // Numbers are compared only when both sides have one. Held {5, "A"} matches named {5,
            // ""} but not {5, "B"}.
            return h.id == account.id
                   && (h.number.isEmpty() || account.number.isEmpty() || h.number == account.number);
        });
        if (own == held.end())
            return QStringLiteral("names an account the customer does not hold (id %1)").arg(account.id);
    }
    return QString();
}

bool TheCustomersAccounts(const QString& operation, const QList<Account>& named)
{
    HeldAccounts& held = Held();
    const QString why = NotTheCustomers(held.accounts, held.mayLearnOne, named);
    if (!why.isEmpty()) {
        Log(QStringLiteral("%1 reply %2: not shown").arg(operation, why));
        return false;
    }
    // The rule above lets only a single account through while nothing is held, so exactly one is
    // adopted. An empty answer keeps learning open.
    if (held.mayLearnOne && !named.isEmpty()) {
        held.accounts = named;
        held.mayLearnOne = false;
    }
    return true;
}

bool TheCustomersOperations(const QList<Operation>& operations)
{
    QList<Account> named;
    for (const Operation& operation : operations) {
        // An operation with account 0 names none and is skipped.
        if (operation.account != 0) {
            Account account;
            account.id = operation.account;
            named.append(account);
        }
    }
    // Learning is off here, so while nothing is held, any operation that names an account is
    // refused.
    const QString why = NotTheCustomers(Held().accounts, false, named);
    if (why.isEmpty())
        return true;
    Log(QStringLiteral("GetReport reply %1: not shown").arg(why));
    return false;
}

QString Roubles(qint64 kopecks)
{
    // The magnitude is negated in unsigned arithmetic, so the most negative qint64 does not
    // overflow. For 5: magnitude 5, so "0" and "05" give "0.05".
    const quint64 magnitude = kopecks < 0 ? quint64(0) - quint64(kopecks) : quint64(kopecks);
    return QStringLiteral("%1%2.%3")
        .arg(kopecks < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 100)
        .arg(uint(magnitude % 100), 2, 10, QLatin1Char('0'));
}

} // namespace walletui

#include "moc_walletshell.cpp"
