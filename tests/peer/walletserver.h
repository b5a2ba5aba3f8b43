#pragma once

// WalletServer: a stateful wallet server on a TestPeer's "/kylxmld" path. It
// reads each decoded request document and answers it as the wallet server
// does, keeping customers, sessions, accounts, memos, operations, the two
// dictionaries and the payments it accepted:
//
//   request                          answer (inside <corvane service="V" commission="V"> for sign-ins
//                                    and the dictionary request, <corvane> otherwise)
//   authbylogin  login               registration: 714, an SMS with the permanent password
//   authbylogin  login, tpin         registration done with that password: 100 and a session
//   authbylogin  login, pin [, tpin] sign-in: 100 and a session; 714 when the customer confirms
//                                    sign-ins by SMS; 701/700/706/716 on failures
//   authbytemplate  template         sign-in by the sign-in fingerprint: 100 and a session, with the login
//   accountcreate, agree, getaccounts, getreports, memocreate, memodelete, changesettings,
//   changepin, resetpin, changetemplate, changetemplatefinance, transferwaittobalance, help
//   payment      pin / pin+tpin / templatefinance [+tpin]
//                                    100 with the payment id, recorded with what confirmed it;
//                                    714 and an SMS code when payments are confirmed by SMS
//   reference    the dictionaries asked for, with the current versions
//
// A test may have the server act on a request as above and then answer with
// a reply of its choosing (ActThenReply): a server that did the request and
// says it did not, or says it did in a way that proves nothing.
//
// Choices where the protocol leaves the server's behaviour open:
// - A session is the one session id of a customer. A new sign-in of the same
//   customer (here or "on another device", TakeOver) replaces it: requests
//   with the old id are answered 730; an id the server never gave, 701.
// - Attempts: a wrong password or fingerprint costs one of the customer's
//   three attempts (701 with the attempts left); the last one locks the
//   cabinet (700 with the lock date). A wrong SMS code costs one of the
//   code's three attempts (716 with the attempts left); the last one kills
//   the code (719). A right answer gives all attempts back.
// - SMS codes: six digits, one pending code per customer and purpose; the
//   test reads them with Sms()/LastCode().
// - A payment is taken from the customer's first enabled account holding the
//   amount (709 when none does); a service missing from the dictionary or
//   disabled there is refused 707; a payment above the customer's payment
//   limit 722. Accepted payments get ids from 5000 on and become outgoing
//   operations (state 100) of the report, newest first, ten to a page.
// - Dates are the server's texts "yyyy-MM-dd hh:mm:ss" of the local clock.
// - Replies travel in KOI8-R, as the server's do: a text with characters
//   outside it (e.g. guillemets) arrives with "?" in their place.
// - With an ids file (SetIdsFile) the ids it gives out (payments, templates,
//   operations, accounts) outlive it: a restart on the same file goes on
//   with the next ones, as a server never gives an id twice. Its customers
//   and what they hold are in memory only.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "testpeer.h"

namespace peer {

struct WalletAccount
{
    int id = 0;
    QString bank;
    QString number;
    bool general = false;
    bool disabled = false;
    qint64 available = 0;
    qint64 processing = 0;
    qint64 wait = 0;
    qint64 turnoverDay = 0;
    qint64 turnoverMonth = 0;
};

struct WalletMemo
{
    int id = 0;
    int provider = 0;
    QString paydata;    // tabs as tabs
    QString comment;
};

struct WalletOperation
{
    int id = 0;
    QString created;
    QString checked;
    int account = 0;
    bool incoming = false;
    qint64 debit = 0;
    qint64 credit = 0;
    int service = 0;
    qint64 accepted = 0;
    qint64 accounted = 0;
    int state = 100;
    QString paydata;
};

struct WalletCustomer
{
    QString login;
    QString pinDigest;          // lower-case hex MD5 of the static password
    QString authTemplate;       // base64 text of the sign-in fingerprint; empty: none
    QString financeTemplate;    // base64 text of the payment fingerprint; empty: none
    bool useAuthTpin = false;
    bool useFinTpin = false;
    bool moderated = false;
    QString personalized = QStringLiteral("0");
    QString name;
    QString patronymic;
    QString surname;
    QString agree;              // empty until the offer is accepted
    int pinCount = 3;           // attempts left
    QString lockDate;           // non-empty: the cabinet is locked
    qint64 maxBalance = 1500000;
    qint64 maxRefill = 1500000;
    qint64 maxPayment = 1500000;
    qint64 maxTurnoverDay = 4000000;
    qint64 maxTurnoverMonth = 4000000;
    QList<WalletAccount> accounts;
    QList<WalletMemo> memos;
    QList<WalletOperation> operations;   // oldest first
    QString sid;                // current session; empty: none
    QStringList endedSids;      // sessions taken over
};

// One payment the server accepted.
struct WalletPayment
{
    int id = 0;
    QString login;
    QString sid;
    int service = 0;
    qint64 accepted = 0;
    QString paydata;            // tabs as tabs
    int account = 0;
    // What confirmed it: "pin", "pin+tpin", "template", "template+tpin".
    QString confirmedBy;
    QString pinDigest;          // as received (empty for a fingerprint)
    QString tpin;               // as received
    QString financeTemplate;    // as received
};

// One SMS the server "sent".
struct WalletSms
{
    QString login;
    // "registration" (the permanent password), "signin", "payment",
    // "template" (a payment fingerprint change), "reset" (a new password).
    QString purpose;
    QString code;
};

// One request the server answered.
struct WalletExchange
{
    QString operation;
    QString request;     // the decoded document
    int code = 0;        // the result code of what the server did (its usual answer)
    QString reply;       // the usual reply document
    // The test chose the reply that went instead (ActThenReply): the
    // server did what `code` says, and answered otherwise.
    bool replaced = false;
};

// One row of the services dictionary (the item's elements).
struct WalletServiceItem
{
    int service = 0;
    bool disabled = false;
    QString title;
    int group = 0;
    bool hasNoCommissionGate = false;
    bool checkPayData = false;
    QString fields;             // field definitions, one per line (CR between lines)
    qint64 minAmount = 100;
    qint64 maxAmount = 1500000;
    int round = 0;
    qint64 payCost = 0;
    QString payCostPercents = QStringLiteral("0");
    qint64 payCostAppend = 0;
    qint64 minTax = 0;
    QString minTaxPercents = QStringLiteral("0");
    qint64 fixTax = 0;
    QString maxTaxPercents = QStringLiteral("0");
    QString defaultTaxPercents = QStringLiteral("0");
};

// One row of the commission dictionary.
struct WalletThreshold
{
    int service = 0;
    QString threshold = QStringLiteral("0");
    bool type = false;
    QString value = QStringLiteral("0");
};

class WalletServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kReportPageSize = 10;

    // Answers on the peer's "/kylxmld"; requests that are not decoded
    // envelopes keep the peer's own answers. Scripts queued on the peer for
    // an operation (TestPeer::EnqueueOperation) still come first.
    explicit WalletServer(TestPeer *peer, const QByteArray &path = QByteArrayLiteral("/kylxmld"));

    // --- customers ---
    void AddCustomer(const WalletCustomer &customer);
    bool HasCustomer(const QString &login) const { return m_customers.contains(login); }
    WalletCustomer Customer(const QString &login) const { return m_customers.value(login); }
    // Changes a customer in place (false when there is none).
    bool Update(const QString &login, const std::function<void(WalletCustomer &)> &change);
    // Another device signs the customer in: the current session ends (730).
    QString TakeOver(const QString &login);
    // A new account with the next id and number; returns its id.
    int AddAccount(const QString &login, qint64 available, qint64 wait = 0);

    // --- dictionaries ---
    void SetServices(const QList<WalletServiceItem> &services);
    void SetThresholds(const QList<WalletThreshold> &thresholds);
    QList<WalletServiceItem> Services() const { return m_services; }
    void SetVersion(const QString &dictionary, int version);   // "service" or "commission"
    int Version(const QString &dictionary) const { return m_versions.value(dictionary); }
    // The dictionary reply for these dictionaries ("service", "commission").
    QString DictionaryReply(const QStringList &names) const;

    // --- what it holds and received ---
    QList<WalletPayment> Payments() const { return m_payments; }
    QList<WalletSms> Sms() const { return m_sms; }
    // The last code sent to a customer (any purpose when empty); empty: none.
    QString LastCode(const QString &login, const QString &purpose = QString()) const;
    QList<WalletExchange> Exchanges() const { return m_exchanges; }
    // The operations answered, in order.
    QStringList Operations() const;
    // The dictionary requests: per request, the dictionaries asked for with
    // the local versions sent ("service=0").
    QList<QStringList> DictionaryRequests() const { return m_dictionaryRequests; }
    void ClearRecords();
    // Keeps the next ids in `path` (read now when it exists, written with
    // every id given out); false when an existing file cannot be read.
    bool SetIdsFile(const QString &path, QString *error = nullptr);

    // The answer document for a decoded request text.
    QString Answer(const QString &requestText, int *code = nullptr);

    // The next request of `operation` is acted on as the server acts on it
    // (the payment made, the money moved, the password changed, the
    // template saved), and then answered with the reply `reply` makes of the
    // usual answer document instead: the server did it, and says whatever
    // the test chooses. Queued per operation, used in order. (A reply
    // scripted on the peer for the operation comes first and acts on
    // nothing.)
    using ReplyAfterActing = std::function<Reply(const QString &usualAnswer)>;
    void ActThenReply(const QString &operation, const ReplyAfterActing &reply);
    // The same with a fixed document (in the envelope).
    void ActThenAnswer(const QString &operation, const QString &document);
    int PendingActThenReply(const QString &operation) const { return int(m_actThenReply.value(operation).size()); }

    // A demo customer and dictionaries (corvane_test_peer, the try-out
    // script): login 9001234567, password 1234, one finger (DemoFingerprint)
    // for sign-ins and payments, one account of 1500.00 with 25.00 waiting,
    // two memos; six services in three groups.
    static WalletCustomer DemoCustomer();
    static QString DemoPassword() { return QStringLiteral("1234"); }
    // The template our scanner library hands back for the demo customer's
    // finger, the sign-in and the payment finger alike.
    static QByteArray DemoFingerprint() { return QByteArrayLiteral("demo finger of 9001234567"); }
    // One payment-field line as the servers send it (tab-separated parts,
    // the caption fourth, the pattern fifth): "0\t0\t0\tCaption\tPattern\t\t".
    static QString FieldLine(const QString &caption, const QString &pattern);
    // The demo services: a phone number is ten digits beginning with 9, an
    // account number five digits.
    static QList<WalletServiceItem> DemoServices();
    static QList<WalletThreshold> DemoThresholds();
    void AddDemoData();

    static QString PinDigest(const QString &password);

signals:
    // Emitted for every SMS the server sends (a peer run by hand prints it).
    void SmsSent(const peer::WalletSms &sms);

private:
    struct Pending
    {
        QString code;
        int attempts = 3;
    };

    Reply Handle(const Received &request);
    QString Now() const;
    QString NewSid();
    QString SendSms(const QString &login, const QString &purpose);
    QString StartSession(WalletCustomer &customer);
    // The next id of a counter, the ids file written.
    int TakeId(int &next);
    void SaveIds() const;

    TestPeer *m_peer = nullptr;
    QMap<QString, WalletCustomer> m_customers;
    QHash<QString, Pending> m_pending;   // login + '/' + purpose
    QList<WalletServiceItem> m_services;
    QList<WalletThreshold> m_thresholds;
    QHash<QString, int> m_versions;
    QList<WalletPayment> m_payments;
    QList<WalletSms> m_sms;
    QList<WalletExchange> m_exchanges;
    QList<QStringList> m_dictionaryRequests;
    QHash<QString, QList<ReplyAfterActing>> m_actThenReply;
    int m_nextAccount = 700;
    int m_nextMemo = 300;
    int m_nextOperation = 9000;
    int m_nextPayment = 5000;
    quint64 m_sidCounter = 0;
    QString m_idsFile;

    friend class WalletRequest;
};

} // namespace peer

Q_DECLARE_METATYPE(peer::WalletSms)
