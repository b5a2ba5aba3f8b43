#include "walletshell.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QToolTip>

#include "common/logentry.h"
#include "common/requestroads.h"
#include "ikylcore.h"
#include "kylmainwindow.h"
#include "operatordialogs.h"
#include "paymentfieldvalidator.h"
#include "shellservices.h"

namespace walletui {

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
    "QPushButton:default { border-color: navy; }\n";

IKylCore* Wallet()
{
    ShellServices* shell = Shell();
    return shell ? shell->Wallet() : nullptr;
}

AuthResponse& Session()
{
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
    if (IKylCore* wallet = Wallet())
        wallet->WriteLogEntry(LogEntry(level, text));
}

namespace {

quint64 sessionGeneration = 0;

} // namespace

void BeginSession(const AuthResponse& session)
{
    ++sessionGeneration;
    Session() = session;
}

void EndSession()
{
    ++sessionGeneration;
    Session() = AuthResponse();
}

quint64 SessionGeneration()
{
    return sessionGeneration;
}

WalletAsker::WalletAsker(QObject* owner, const QString& name) : owner(owner), name(name) {}

bool WalletAsker::Ask(const QString& kind, const Send& send, const Handle& handle)
{
    auto* ticket = new WalletTicket(this, kind, handle);
    ticket->setParent(owner);
    if (!send(ticket, "1OnReplyFinished()")) {
        delete ticket;
        return false;
    }
    if (WalletTicket* earlier = waiting.value(kind))
        Drop(earlier, QStringLiteral("a later request replaced it"));
    waiting.insert(kind, ticket);
    return true;
}

WalletAsker::Given WalletAsker::Drop(WalletTicket* ticket, const QString& why)
{
    ticket->dropReason = why;
    IKylCore* wallet = Wallet();
    if (wallet && wallet->Abandon(ticket) > 0) {
        // Stopped before it left: the transport never calls the ticket.
        Log(1, QStringLiteral("%1 request for %2 stopped before it was sent: %3").arg(ticket->kind, name, why));
        ticket->deleteLater();
        return Given::Stopped;
    }
    Log(1, QStringLiteral("%1 request for %2 already sent, its reply will reach nobody: %3")
               .arg(ticket->kind, name, why));
    return Given::AlreadySent;
}

WalletAsker::Given WalletAsker::GiveUp(const QString& kind)
{
    WalletTicket* ticket = waiting.take(kind);
    return ticket ? Drop(ticket, QStringLiteral("its request was given up")) : Given::Nothing;
}

void WalletAsker::GiveUpAll()
{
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
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // Read once: the ticket goes with its reply.
    deleteLater();
    if (asker->waiting.value(kind) == this && session == sessionGeneration) {
        asker->waiting.remove(kind);
        handle(reply);
        return;
    }
    if (asker->waiting.value(kind) == this)
        asker->waiting.remove(kind);
    Log(1, QStringLiteral("%1 reply for %2 dropped: %3")
               .arg(kind, asker->name,
                    session != sessionGeneration ? QStringLiteral("its session has ended")
                    : dropReason.isEmpty()       ? QStringLiteral("its request was given up")
                                                 : dropReason));
    if (reply)
        reply->deleteLater();
}

void SetScanRouting(bool forAuth, bool forPayment, bool forSettings)
{
    ShellServices* shell = Shell();
    KylMainWindow* cabinet = shell ? shell->GetKylMainWindow() : nullptr;
    if (!cabinet)
        return;
    cabinet->identifyForAuth = forAuth;
    cabinet->identifyForPayment = forPayment;
    cabinet->enrollForSettings = forSettings;
}

bool ReadReply(QObject* sender, const QString& operation, int level, const QString& noConnection,
               const QString& emptyReply, QString* text)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender);
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    IKylCore* wallet = Wallet();
    if (status == 0 || !wallet) {
        Log(QStringLiteral("Error while sending %1 request, possible no connection to network").arg(operation));
        if (!noConnection.isEmpty())
            Notify(level, noConnection);
        if (reply)
            reply->deleteLater();  // nobody reads it
        return false;
    }
    const QString body = wallet->ReadResponse(reply);
    if (body.isEmpty()) {
        Log(QStringLiteral("Server returned empty response for %1 request").arg(operation));
        if (!emptyReply.isEmpty())
            Notify(level, emptyReply);
        return false;
    }
    if (text)
        *text = body;
    return true;
}

bool MayHaveArrived(const QNetworkReply* reply)
{
    return reply && reply->property(kRequestSentProperty).toBool();
}

Outcome ReadOutcome(QObject* sender, const QString& operation, QString* text)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender);
    IKylCore* wallet = Wallet();
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const bool arrived = MayHaveArrived(reply) || status != 0;
    if (!arrived || !wallet) {
        Log(QStringLiteral("Error while sending %1 request, possible no connection to network").arg(operation));
        if (reply)
            reply->deleteLater();  // nobody reads it
        return arrived ? Outcome::Unknown : Outcome::NotMade;
    }
    const QString body = wallet->ReadResponse(reply);
    if (body.isEmpty()) {
        Log(QStringLiteral("No readable reply to the sent %1 request, its outcome is unknown").arg(operation));
        return Outcome::Unknown;
    }
    if (text)
        *text = body;
    return Outcome::Answered;
}

bool ReadChange(QObject* sender, const QString& operation, const QString& noConnection, const QString& mayBeMade,
                QString* text)
{
    switch (ReadOutcome(sender, operation, text)) {
    case Outcome::Answered:
        return true;
    case Outcome::NotMade:
        Notify(2, noConnection);
        return false;
    case Outcome::Unknown:
        Notify(2, mayBeMade);
        return false;
    }
    return false;
}

namespace {

const char kStandingRefusal[] = "kylStandingRefusal";

// Watches what the customer puts into a box: the text it would hold after
// each keystroke or paste, so that a refusal can say why.
class RefusalWatcher : public QObject
{
public:
    RefusalWatcher(QLineEdit* box, const QString& caption, const RefusalReason& why)
        : QObject(box), box(box), caption(caption), why(why)
    {
        box->installEventFilter(this);
        QObject::connect(box, &QLineEdit::inputRejected, this, [this] { Refused(); });
        QObject::connect(box, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (text.isEmpty())
                this->box->setProperty(kStandingRefusal, QVariant());
        });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == box && event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            QString put;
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
        QString reason = known && why ? why(wouldBe) : QString();
        known = false;
        if (reason.isEmpty())
            reason = QStringLiteral("значение не подходит для этого поля");
        const QString told = caption.isEmpty() ? reason : QStringLiteral("Поле [%1]: %2").arg(caption, reason);
        // The first refusal of an entry stands: it is where it went wrong.
        if (StandingRefusal(box).isEmpty()) {
            box->setProperty(kStandingRefusal, told);
            pasteRefused = pasting;
        }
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
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        return QStringLiteral("перевод строки недопустим");
    return UnsendableText(text);
}

void RefuseUnsendableText(QLineEdit* box)
{
    box->setValidator(new PaymentFieldValidator(box));
    ExplainRefusals(box, QString(), [](const QString& wouldBe) { return UnsendableText(wouldBe); });
}

QString UnsendableText(const QString& text)
{
    return PaymentFieldValidator::CharacterProblem(text);
}

QString Roubles(qint64 kopecks)
{
    const quint64 magnitude = kopecks < 0 ? quint64(0) - quint64(kopecks) : quint64(kopecks);
    return QStringLiteral("%1%2.%3")
        .arg(kopecks < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 100)
        .arg(uint(magnitude % 100), 2, 10, QLatin1Char('0'));
}

} // namespace walletui

#include "moc_walletshell.cpp"
