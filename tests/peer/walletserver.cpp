/*
 * Simulates the server of a wallet service for tests. TestPeer hands each request for one path to
 * Handle, which parses the XML through WalletRequest and lets Answer dispatch on the operation
 * element. The resulting document goes back through Reply::Envelope, unless a reply queued by
 * ActThenReply replaces it. Answer keeps customers, sessions, pending SMS codes, accounts, memos
 * and operations in memory. It records answered exchanges, payments, SMS and dictionary requests
 * for tests to inspect until ClearRecords. Ids come from counters that AddCustomer and SetIdsFile
 * raise and that SaveIds writes after every id taken.
 */
#include "walletserver.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QRandomGenerator>
#include <QXmlStreamReader>

namespace peer {

namespace {

// Text content. A carriage return goes as a character reference: an XML
// reader turns a literal one into a line feed, and the payment fields of a
// service are separated by carriage returns.
QString Esc(const QString &text)
{
    // toHtmlEscaped turns &, <, > and double quotes into entities, so any stored string can sit
    // between tags or inside an attribute value.
    return text.toHtmlEscaped().replace(QLatin1Char('\r'), QLatin1String("&#13;"));
}

QString Flag(bool value)
{
    // Booleans go out as 1 or 0; changesettings reads its flags back the same way, with only "1"
    // meaning true.
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

QString Num(qint64 value)
{
    return QString::number(value);
}

QString El(const QString &name, const QString &content)
{
    // Neither name nor content is escaped, so content must already be Esc output or nested El
    // output. The two-argument arg fills both placeholders in one pass, so a "%1" inside content
    // is left as it is.
    return QStringLiteral("<%1>%2</%1>").arg(name, content);
}

// Sent as the agree value while a customer's agree is still empty.
const QString kNotAgreed = QStringLiteral("0000-00-00 00:00:00");

} // namespace

// A decoded request: the operation element and the text of every element
// below it by its path ("auth/login", "payment/service", "change/pin"), and
// for the dictionary request the dictionaries asked for.
class WalletRequest
{
public:
    // path holds the open elements: depth 1 is the document element, depth 2 the operation, and
    // every deeper element becomes a key made of its path below the operation. For document
    // element > payment > auth > pin with text x, operation is "payment" and values["auth/pin"] is
    // "x", while values["auth"] gets only text lying directly inside auth. If several depth-2
    // elements occur, the last one wins. Returns false for malformed XML or when no operation
    // element was seen.
    bool Read(const QString &text)
    {
        QXmlStreamReader reader(text);
        QStringList path;
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement()) {
                path.append(reader.name().toString());
                if (path.size() == 2)
                    operation = path.at(1);
                if (path.size() >= 3) {
                    const QString key = path.mid(2).join(QLatin1Char('/'));
                    // Inserting at the start tag makes an empty element count as present, which
                    // Has relies on: authbylogin tells an empty auth/pin apart from a missing one.
                    values.insert(key, QString());
                    if (path.size() == 3)
                        children.append(path.at(2));
                }
            } else if (reader.isCharacters() && path.size() >= 3) {
                // Text can arrive as several character tokens, so it is appended to the key
                // instead of assigned.
                values[path.mid(2).join(QLatin1Char('/'))] += reader.text();
            } else if (reader.isEndElement()) {
                path.removeLast();
            }
        }
        return !reader.hasError() && !operation.isEmpty();
    }

    QString Value(const QString &key) const { return values.value(key); }
    bool Has(const QString &key) const { return values.contains(key); }
    // A missing key gives an empty string here, and 0 from Int or Long; text is trimmed first, and
    // non-numeric text also gives 0.
    int Int(const QString &key) const { return values.value(key).trimmed().toInt(); }
    qint64 Long(const QString &key) const { return values.value(key).trimmed().toLongLong(); }

    QString operation;
    QHash<QString, QString> values;
    QStringList children;   // element names directly inside the operation element
};

// The server is a child of peer, and every request sent to path reaches Handle. Both dictionary
// versions start at 1 until SetVersion changes them. Registering WalletSms lets SmsSent carry it
// over queued connections.
WalletServer::WalletServer(TestPeer *peer, const QByteArray &path) : QObject(peer), m_peer(peer)
{
    qRegisterMetaType<peer::WalletSms>("peer::WalletSms");
    m_versions.insert(QStringLiteral("service"), 1);
    m_versions.insert(QStringLiteral("commission"), 1);
    peer->SetHandler(path, [this](const Received &request) { return Handle(request); });
}

bool WalletServer::SetIdsFile(const QString &path, QString *error)
{
    // The path is kept even when the file is absent or unreadable, so later ids are still saved
    // there. An absent file leaves the counters unchanged and succeeds; a file that does not parse
    // as a JSON object fails. A missing key reads as 0, and qMax then leaves that counter as it
    // is.
    m_idsFile = path;
    QFile file(path);
    if (!file.exists())
        return true;
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("cannot read the wallet server's ids %1").arg(path);
        return false;
    }
    const QJsonObject ids = document.object();
    // Never below an id already given out.
    m_nextPayment = qMax(m_nextPayment, ids.value(QStringLiteral("next_payment")).toInt());
    m_nextMemo = qMax(m_nextMemo, ids.value(QStringLiteral("next_memo")).toInt());
    m_nextOperation = qMax(m_nextOperation, ids.value(QStringLiteral("next_operation")).toInt());
    m_nextAccount = qMax(m_nextAccount, ids.value(QStringLiteral("next_account")).toInt());
    return true;
}

int WalletServer::TakeId(int &next)
{
    // Post-increment: with next at 702 the caller gets 702, and 703 is saved at once, so a server
    // restarted on the same file never hands out 702 again.
    const int id = next++;
    SaveIds();
    return id;
}

void WalletServer::SaveIds() const
{
    // Without an ids file the counters live only in memory. QSaveFile writes a temporary file and
    // replaces the target on commit, so a reader never sees a half-written file; if opening fails,
    // nothing is saved and nothing is reported.
    if (m_idsFile.isEmpty())
        return;
    const QJsonObject ids{{QStringLiteral("next_payment"), m_nextPayment},
                          {QStringLiteral("next_memo"), m_nextMemo},
                          {QStringLiteral("next_operation"), m_nextOperation},
                          {QStringLiteral("next_account"), m_nextAccount}};
    QSaveFile file(m_idsFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(ids).toJson());
        file.commit();
    }
}

QString WalletServer::PinDigest(const QString &password)
{
    // Lowercase hex MD5 of the UTF-8 bytes. Requests carry this digest, not the password, in
    // auth/pin and change/oldpin, and the checks are plain string equality, so letter case
    // matters.
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

void WalletServer::AddCustomer(const WalletCustomer &customer)
{
    // A customer with the same login is replaced. Each counter rises to one past the highest id
    // given: the demo account 701, memos 301–302 and operation 9001 lift the counters to at least
    // 702, 303 and 9002. The payment counter is not touched.
    m_customers.insert(customer.login, customer);
    for (const WalletAccount &account : customer.accounts)
        m_nextAccount = qMax(m_nextAccount, account.id + 1);
    for (const WalletMemo &memo : customer.memos)
        m_nextMemo = qMax(m_nextMemo, memo.id + 1);
    for (const WalletOperation &operation : customer.operations)
        m_nextOperation = qMax(m_nextOperation, operation.id + 1);
}

bool WalletServer::Update(const QString &login, const std::function<void(WalletCustomer &)> &change)
{
    // Lets a test change a stored customer in place; for an unknown login the function is never
    // called.
    auto it = m_customers.find(login);
    if (it == m_customers.end())
        return false;
    change(*it);
    return true;
}

QString WalletServer::TakeOver(const QString &login)
{
    // Issues a fresh sid as if the customer had signed in elsewhere. The old sid moves to
    // endedSids, so requests still using it get 730. An unknown login gives an empty string.
    auto it = m_customers.find(login);
    if (it == m_customers.end())
        return QString();
    return StartSession(*it);
}

int WalletServer::AddAccount(const QString &login, qint64 available, qint64 wait)
{
    auto it = m_customers.find(login);
    // An unknown login gives 0; otherwise the new id, which TakeId has already saved.
    if (it == m_customers.end())
        return 0;
    WalletAccount account;
    account.id = TakeId(m_nextAccount);
    account.bank = QStringLiteral("ВЕСКО Банк");
    // Eight fixed digits, then the id padded with zeros to 12 digits: id 702 gives
    // "40914810000000000702", the same pattern as the demo account 701.
    account.number = QStringLiteral("40914810%1").arg(account.id, 12, 10, QLatin1Char('0'));
    // Only a customer's first account becomes the general one.
    account.general = it->accounts.isEmpty();
    account.available = available;
    account.wait = wait;
    it->accounts.append(account);
    return account.id;
}

void WalletServer::SetServices(const QList<WalletServiceItem> &services)
{
    m_services = services;
}

void WalletServer::SetThresholds(const QList<WalletThreshold> &thresholds)
{
    m_thresholds = thresholds;
}

void WalletServer::SetVersion(const QString &dictionary, int version)
{
    m_versions.insert(dictionary, version);
}

QString WalletServer::LastCode(const QString &login, const QString &purpose) const
{
    // Searches newest first, so after a code is resent the latest one is returned. An empty
    // purpose matches any purpose, and no match gives an empty string. ClearRecords empties this
    // list even though the pending codes stay valid.
    for (int i = int(m_sms.size()) - 1; i >= 0; --i) {
        const WalletSms &sms = m_sms.at(i);
        if (sms.login == login && (purpose.isEmpty() || sms.purpose == purpose))
            return sms.code;
    }
    return QString();
}

QStringList WalletServer::Operations() const
{
    // Listed in the order answered, reference requests included; requests that failed to parse
    // were never recorded.
    QStringList operations;
    for (const WalletExchange &exchange : m_exchanges)
        operations << exchange.operation;
    return operations;
}

void WalletServer::ClearRecords()
{
    // Customers, sessions, pending SMS codes and id counters survive; only the records and the
    // queued replies go.
    m_payments.clear();
    m_sms.clear();
    m_exchanges.clear();
    m_dictionaryRequests.clear();
    m_actThenReply.clear();
}

QString WalletServer::Now() const
{
    // Local time, in the same format as lock dates and kNotAgreed.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QString WalletServer::NewSid()
{
    // Unique and unguessable enough for a test server; never derived from the login.
    ++m_sidCounter;
    const quint64 a = QRandomGenerator::global()->generate64();
    // 16 hex digits of randomness followed by 8 hex digits of the counter, uppercased: 24
    // characters. The counter keeps two sids apart even if the random part repeats.
    return QStringLiteral("%1%2").arg(a, 16, 16, QLatin1Char('0')).arg(m_sidCounter, 8, 16, QLatin1Char('0')).toUpper();
}

QString WalletServer::SendSms(const QString &login, const QString &purpose)
{
    // The upper bound is exclusive, so the code always has six digits, from 100000 to 999999.
    const QString code = QString::number(QRandomGenerator::global()->bounded(100000, 1000000));
    // A new code for the same login and purpose replaces the pending one, with a fresh count of 3
    // attempts.
    m_pending.insert(login + QLatin1Char('/') + purpose, Pending{code, 3});
    const WalletSms sms{login, purpose, code};
    m_sms.append(sms);
    emit SmsSent(sms);
    return code;
}

QString WalletServer::StartSession(WalletCustomer &customer)
{
    // The old sid is kept so that sessionCustomer can tell an ended session (730) from an unknown
    // sid (701).
    if (!customer.sid.isEmpty())
        customer.endedSids.append(customer.sid);
    customer.sid = NewSid();
    return customer.sid;
}

// Builds one element for each requested name that is "service" or "commission". Any other name is
// skipped entirely and gets no element, and with no services the service element is empty. The
// document element carries both versions, and the reference element always has error 100.
QString WalletServer::DictionaryReply(const QStringList &names) const
{
    QString inner;
    for (const QString &name : names) {
        QString items;
        if (name == QLatin1String("service")) {
            for (const WalletServiceItem &s : m_services) {
                items += QStringLiteral("<item>") + El(QStringLiteral("service"), Num(s.service))
                         + El(QStringLiteral("disabled"), Flag(s.disabled)) + El(QStringLiteral("title"), Esc(s.title))
                         + El(QStringLiteral("group"), Num(s.group))
                         + El(QStringLiteral("hasnocommissiongate"), Flag(s.hasNoCommissionGate))
                         + El(QStringLiteral("checkpaydata"), Flag(s.checkPayData))
                         + El(QStringLiteral("fields"), Esc(s.fields))
                         + El(QStringLiteral("payment"), El(QStringLiteral("min"), Num(s.minAmount))
                                                             + El(QStringLiteral("max"), Num(s.maxAmount))
                                                             + El(QStringLiteral("round"), Num(s.round)))
                         + El(QStringLiteral("paymentcost"),
                              El(QStringLiteral("costforpayer"), Num(s.payCost))
                                  + El(QStringLiteral("costforpayer_p"), Esc(s.payCostPercents))
                                  + El(QStringLiteral("costforpayer_append"), Num(s.payCostAppend)))
                         + El(QStringLiteral("commission"), El(QStringLiteral("min"), Num(s.minTax))
                                                                + El(QStringLiteral("min_p"), Esc(s.minTaxPercents))
                                                                + El(QStringLiteral("fix"), Num(s.fixTax))
                                                                + El(QStringLiteral("max_p"), Esc(s.maxTaxPercents))
                                                                + El(QStringLiteral("default_p"), Esc(s.defaultTaxPercents)))
                         + QStringLiteral("</item>");
            }
        } else if (name == QLatin1String("commission")) {
            for (const WalletThreshold &t : m_thresholds) {
                items += QStringLiteral("<item>") + El(QStringLiteral("service"), Num(t.service))
                         + El(QStringLiteral("threshold"), Esc(t.threshold)) + El(QStringLiteral("type"), Flag(t.type))
                         + El(QStringLiteral("value"), Esc(t.value)) + QStringLiteral("</item>");
            }
        } else {
            continue;
        }
        inner += El(name, items);
    }
    return QStringLiteral("<corvane service=\"%1\" commission=\"%2\"><reference error=\"100\">%3</reference></corvane>")
        .arg(Num(Version(QStringLiteral("service"))), Num(Version(QStringLiteral("commission"))), inner);
}

Reply WalletServer::Handle(const Received &request)
{
    // Checks run in order: a bad signature gives 200, an undecoded body 204, and text that Answer
    // cannot parse or that has no operation also 204.
    if (!request.signatureValid)
        return Reply::ServerError(200);
    if (!request.decoded)
        return Reply::ServerError(204);
    int code = 0;
    const QString answer = Answer(request.decodedText, &code);
    if (answer.isEmpty())
        return Reply::ServerError(204);
    // Answer has already run, so the operation's effects (sessions, payments, SMS) happen even
    // when the client gets a different reply. Queued replies are looked up by request.operation
    // and used first in, first out, one per request.
    auto chosen = m_actThenReply.find(request.operation);
    if (chosen != m_actThenReply.end() && !chosen->isEmpty()) {
        const ReplyAfterActing reply = chosen->takeFirst();
        // Marks the exchange Answer has just recorded, so tests can tell that the client never saw
        // that document.
        if (!m_exchanges.isEmpty())
            m_exchanges.last().replaced = true;
        return reply(answer);
    }
    return Reply::Envelope(answer);
}

void WalletServer::ActThenReply(const QString &operation, const ReplyAfterActing &reply)
{
    // Each call queues one more reply for the operation; the function receives the document Answer
    // built.
    m_actThenReply[operation].append(reply);
}

void WalletServer::ActThenAnswer(const QString &operation, const QString &document)
{
    // The built answer is thrown away, but the request's effects on the server state remain.
    ActThenReply(operation, [document](const QString &) { return Reply::Envelope(document); });
}

QString WalletServer::Answer(const QString &requestText, int *codeOut)
{
    WalletRequest rq;
    // Unparseable text returns empty and is not recorded as an exchange.
    if (!rq.Read(requestText))
        return QString();
    const QString op = rq.operation;
    // Each branch may overwrite code and inner; at the end they are wrapped in the operation
    // element and recorded. Operations handled before the session block need no session. Every
    // other operation passes sessionCustomer first, so an unknown operation gets the session's
    // error code when the session is invalid, and 203 when it is valid.
    int code = 100;
    QString inner;            // inside the operation element
    bool versions = false;    // the document element carries the dictionary versions

    // The remaining attempts and the lock date, the reply to pin checks and to locked customers.
    auto pinState = [](const WalletCustomer &c) {
        return El(QStringLiteral("auth"), El(QStringLiteral("pincount"), Num(c.pinCount))
                                              + El(QStringLiteral("lockdate"), Esc(c.lockDate)));
    };
    auto accountXml = [](const WalletAccount &a) {
        return El(QStringLiteral("account"),
                  El(QStringLiteral("id"), Num(a.id)) + El(QStringLiteral("bank"), Esc(a.bank))
                      + El(QStringLiteral("number"), Esc(a.number)) + El(QStringLiteral("general"), Flag(a.general))
                      + El(QStringLiteral("disabled"), Flag(a.disabled))
                      + El(QStringLiteral("limit"), El(QStringLiteral("available"), Num(a.available))
                                                        + El(QStringLiteral("processing"), Num(a.processing))
                                                        + El(QStringLiteral("wait"), Num(a.wait)))
                      + El(QStringLiteral("turnover"), El(QStringLiteral("day"), Num(a.turnoverDay))
                                                           + El(QStringLiteral("month"), Num(a.turnoverMonth))));
    };
    auto accountsXml = [&](const WalletCustomer &c) {
        QString list;
        for (const WalletAccount &a : c.accounts)
            list += accountXml(a);
        return El(QStringLiteral("accounts"), list);
    };
    auto memosXml = [](const WalletCustomer &c) {
        QString list;
        for (const WalletMemo &m : c.memos)
            list += El(QStringLiteral("memo"), El(QStringLiteral("id"), Num(m.id))
                                                   + El(QStringLiteral("provider"), Num(m.provider))
                                                   + El(QStringLiteral("paydata"), Esc(m.paydata))
                                                   + El(QStringLiteral("comment"), Esc(m.comment)));
        return El(QStringLiteral("memos"), list);
    };
    // withLogin is used only by authbytemplate, where the request carries no login. hasfintemplate
    // says whether a finance template exists without sending it.
    auto session = [&](const WalletCustomer &c, bool withLogin) {
        QString auth;
        if (withLogin)
            auth += El(QStringLiteral("login"), Esc(c.login));
        auth += El(QStringLiteral("sid"), Esc(c.sid)) + El(QStringLiteral("agree"), c.agree.isEmpty() ? kNotAgreed : Esc(c.agree))
                + El(QStringLiteral("personalized"), Esc(c.personalized))
                + El(QStringLiteral("person"), El(QStringLiteral("surname"), Esc(c.surname))
                                                   + El(QStringLiteral("patronymic"), Esc(c.patronymic))
                                                   + El(QStringLiteral("name"), Esc(c.name)))
                + El(QStringLiteral("moderated"), Flag(c.moderated)) + El(QStringLiteral("useauthtpin"), Flag(c.useAuthTpin))
                + El(QStringLiteral("usefintpin"), Flag(c.useFinTpin))
                + El(QStringLiteral("hasfintemplate"), Flag(!c.financeTemplate.isEmpty()))
                + El(QStringLiteral("pincount"), Num(c.pinCount)) + El(QStringLiteral("lockdate"), Esc(c.lockDate))
                + El(QStringLiteral("max"), El(QStringLiteral("balance"), Num(c.maxBalance))
                                                + El(QStringLiteral("refill"), Num(c.maxRefill))
                                                + El(QStringLiteral("payment"), Num(c.maxPayment))
                                                + El(QStringLiteral("turnover"), El(QStringLiteral("day"), Num(c.maxTurnoverDay))
                                                                                     + El(QStringLiteral("month"), Num(c.maxTurnoverMonth))));
        return El(QStringLiteral("auth"), auth) + accountsXml(c) + memosXml(c);
    };
    // A wrong password or fingerprint: one attempt less; the last locks.
    auto wrongSecret = [&](WalletCustomer &c) {
        // From pinCount 3 the calls go to 2 (701), 1 (701), then 0 (700, lock date an hour ahead);
        // it never goes below 0. Only resetpin clears the lock date.
        c.pinCount = qMax(0, c.pinCount - 1);
        if (c.pinCount == 0) {
            c.lockDate = QDateTime::currentDateTime().addSecs(3600).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
            code = 700;
        } else {
            code = 701;
        }
        inner = pinState(c);
    };
    // An SMS code: empty when none was given yet (714 sends one), else
    // checked against the pending one. True when it is right.
    auto checkCode = [&](WalletCustomer &c, const QString &purpose, const QString &given) {
        const QString key = c.login + QLatin1Char('/') + purpose;
        if (given.isEmpty()) {
            SendSms(c.login, purpose);
            code = 714;
            // The fresh code starts with 3 attempts, which the reply reports as pincount.
            inner = El(QStringLiteral("auth"), El(QStringLiteral("pincount"), Num(3)));
            return false;
        }
        // With 3 attempts, wrong codes give 2 (716), 1 (716), then 0 (719), and the pending entry
        // is removed. After that, any further non-empty code gets 715.
        auto pending = m_pending.find(key);
        if (pending == m_pending.end()) {
            code = 715;
            return false;
        }
        if (pending->code != given) {
            pending->attempts -= 1;
            code = pending->attempts > 0 ? 716 : 719;
            inner = El(QStringLiteral("auth"), El(QStringLiteral("pincount"), Num(qMax(0, pending->attempts))));
            if (pending->attempts <= 0)
                m_pending.erase(pending);
            return false;
        }
        m_pending.erase(pending);
        return true;
    };
    // The customer of a session request; null with the code set when the
    // session is not (or no longer) valid.
    auto sessionCustomer = [&]() -> WalletCustomer * {
        auto it = m_customers.find(rq.Value(QStringLiteral("auth/login")));
        if (it == m_customers.end()) {
            code = 706;
            return nullptr;
        }
        const QString sid = rq.Value(QStringLiteral("auth/sid"));
        // An empty customer sid never matches, so a customer without a session rejects every sid,
        // even an empty one.
        if (!it->sid.isEmpty() && sid == it->sid)
            return &*it;
        // A sid ended by a later sign-in or TakeOver gives 730; any other sid gives 701.
        code = it->endedSids.contains(sid) ? 730 : 701;
        return nullptr;
    };
    auto locked = [&](WalletCustomer &c) {
        // locked tests only that lockDate is non-empty, not the time written in it. When it is
        // set, code 700 and the pin state are the reply, and the caller skips the operation.
        if (c.lockDate.isEmpty())
            return false;
        code = 700;
        inner = pinState(c);
        return true;
    };

    // The auth elements present choose the form. With neither pin nor tpin, it is a registration
    // request; with tpin only, it completes a registration; with pin, it is a sign-in. All three
    // forms put the versions on the document element.
    if (op == QLatin1String("authbylogin")) {
        const QString login = rq.Value(QStringLiteral("auth/login"));
        const bool hasPin = rq.Has(QStringLiteral("auth/pin"));
        const QString tpin = rq.Value(QStringLiteral("auth/tpin"));
        auto it = m_customers.find(login);
        versions = true;
        if (!hasPin && !rq.Has(QStringLiteral("auth/tpin"))) {
            // Registration: the permanent password goes out by SMS.
            if (it != m_customers.end()) {
                code = 703;
            } else {
                SendSms(login, QStringLiteral("registration"));
                code = 714;
            }
        } else if (!hasPin) {
            // Registration with the password received.
            auto pending = m_pending.find(login + QStringLiteral("/registration"));
            // An existing login is refused with 703 before the pending code is checked, so such a
            // request never uses up attempts.
            if (it != m_customers.end()) {
                code = 703;
            } else if (pending == m_pending.end()) {
                code = 718;
            } else if (pending->code != tpin) {
                pending->attempts -= 1;
                code = pending->attempts > 0 ? 716 : 719;
                inner = El(QStringLiteral("auth"), El(QStringLiteral("pincount"), Num(qMax(0, pending->attempts))));
                if (pending->attempts <= 0)
                    m_pending.erase(pending);
            } else {
                WalletCustomer customer;
                customer.login = login;
                // The SMS code itself becomes the permanent password, stored as its digest, so
                // later sign-ins send PinDigest of that code.
                customer.pinDigest = PinDigest(pending->code);
                m_pending.erase(pending);
                m_customers.insert(login, customer);
                // A reference into the hash, so the session StartSession sets is the stored one.
                WalletCustomer &c = m_customers[login];
                StartSession(c);
                inner = session(c, false);
            }
        } else if (it == m_customers.end()) {
            code = 706;
        } else if (!locked(*it)) {
            WalletCustomer &c = *it;
            if (rq.Value(QStringLiteral("auth/pin")) != c.pinDigest) {
                wrongSecret(c);
            } else {
                // Attempts are reset once the password matches, even if the SMS step then fails.
                c.pinCount = 3;
                // With useAuthTpin set, a first sign-in with an empty tpin gets 714 and an SMS;
                // repeating it with that code completes the sign-in.
                if (!c.useAuthTpin || checkCode(c, QStringLiteral("signin"), tpin)) {
                    code = 100;
                    StartSession(c);
                    inner = session(c, false);
                }
            }
        }
    } else if (op == QLatin1String("authbytemplate")) {
        versions = true;
        const QString print = rq.Value(QStringLiteral("auth/template"));
        WalletCustomer *found = nullptr;
        // An empty template never matches, because the loop does not run; if several customers
        // share a template, the last in hash order wins.
        for (auto it = m_customers.begin(); it != m_customers.end() && !print.isEmpty(); ++it)
            if (it->authTemplate == print)
                found = &*it;
        if (!found) {
            code = 711;
        } else if (!locked(*found)) {
            StartSession(*found);
            inner = session(*found, true);
        }
    } else if (op == QLatin1String("resetpin")) {
        auto it = m_customers.find(rq.Value(QStringLiteral("auth/login")));
        if (it == m_customers.end()) {
            code = 706;
        } else {
            // The new password is the SMS code and is not in the reply, which is code 100 with
            // nothing inside. Attempts and the lock are reset along with it.
            it->pinDigest = PinDigest(SendSms(it->login, QStringLiteral("reset")));
            it->pinCount = 3;
            it->lockDate.clear();
        }
    } else if (op == QLatin1String("reference")) {
        versions = true;
        QStringList asked;
        QStringList names;
        // Each child is recorded as name=value: a request child service with text 3 is recorded as
        // "service=3", and only known names get a dictionary.
        for (const QString &name : rq.children) {
            asked << QStringLiteral("%1=%2").arg(name, rq.Value(name));
            names << name;
        }
        m_dictionaryRequests.append(asked);
        QString document = DictionaryReply(names);
        m_exchanges.append({op, requestText, 100, document});
        if (codeOut)
            *codeOut = 100;
        // Returns early because DictionaryReply builds the whole document; the shared assembly
        // below is skipped.
        return document;
    } else if (op == QLatin1String("help")) {
        code = 100;
    } else if (WalletCustomer *c = sessionCustomer()) {
        if (op == QLatin1String("accountcreate")) {
            // The reply is empty; the new account, with 0 available, shows up in getaccounts.
            AddAccount(c->login, 0);
        } else if (op == QLatin1String("agree")) {
            // Set only once, so repeated agree requests keep the first timestamp.
            if (c->agree.isEmpty())
                c->agree = Now();
            inner = El(QStringLiteral("auth"), El(QStringLiteral("agree"), Esc(c->agree)));
        } else if (op == QLatin1String("getaccounts")) {
            inner = accountsXml(*c);
        } else if (op == QLatin1String("getreports")) {
            // A negative page becomes 0. i counts from the newest operation: with page size N,
            // page p covers i from pN to pN+N−1, that is, stored indexes count−1−pN downward. A
            // page beyond the end gives an empty reports element.
            const int page = qMax(0, rq.Int(QStringLiteral("page")));
            QString list;
            const int count = int(c->operations.size());
            for (int i = page * kReportPageSize; i < (page + 1) * kReportPageSize && i < count; ++i) {
                const WalletOperation &o = c->operations.at(count - 1 - i);
                list += El(QStringLiteral("operation"),
                           El(QStringLiteral("id"), Num(o.id)) + El(QStringLiteral("created"), Esc(o.created))
                               + El(QStringLiteral("checked"), Esc(o.checked)) + El(QStringLiteral("account"), Num(o.account))
                               + El(QStringLiteral("type"), Flag(o.incoming)) + El(QStringLiteral("debit"), Num(o.debit))
                               + El(QStringLiteral("credit"), Num(o.credit)) + El(QStringLiteral("service"), Num(o.service))
                               + El(QStringLiteral("accepted"), Num(o.accepted))
                               + El(QStringLiteral("accounted"), Num(o.accounted)) + El(QStringLiteral("state"), Num(o.state))
                               + El(QStringLiteral("paydata"), Esc(o.paydata)));
            }
            inner = El(QStringLiteral("reports"), list);
        } else if (op == QLatin1String("memocreate")) {
            WalletMemo memo;
            // The id is taken and saved before the fields are read; a non-numeric provider is
            // stored as 0.
            memo.id = TakeId(m_nextMemo);
            memo.provider = rq.Int(QStringLiteral("memo/provider"));
            memo.paydata = rq.Value(QStringLiteral("memo/paydata"));
            memo.comment = rq.Value(QStringLiteral("memo/comment"));
            c->memos.append(memo);
            inner = El(QStringLiteral("memo"), El(QStringLiteral("id"), Num(memo.id)));
        } else if (op == QLatin1String("memodelete")) {
            const int id = rq.Int(QStringLiteral("delete/memoid"));
            const auto removed = c->memos.removeIf([id](const WalletMemo &m) { return m.id == id; });
            // removeIf returns how many memos it removed; none with that id gives 713.
            code = removed > 0 ? 100 : 713;
        } else if (op == QLatin1String("changesettings")) {
            if (!locked(*c)) {
                if (rq.Value(QStringLiteral("auth/pin")) != c->pinDigest) {
                    wrongSecret(*c);
                } else {
                    c->pinCount = 3;
                    // Only "1" turns a flag on; a missing element or any other text turns it off.
                    c->useAuthTpin = rq.Value(QStringLiteral("change/useauthtpin")) == QLatin1String("1");
                    c->useFinTpin = rq.Value(QStringLiteral("change/usefintpin")) == QLatin1String("1");
                    inner = pinState(*c);
                }
            }
        } else if (op == QLatin1String("changepin")) {
            if (!locked(*c)) {
                if (rq.Value(QStringLiteral("change/oldpin")) != c->pinDigest) {
                    wrongSecret(*c);
                } else {
                    c->pinCount = 3;
                    // The new pin is stored exactly as sent, so it must already be a digest in the
                    // form PinDigest gives. The reply has nothing inside.
                    c->pinDigest = rq.Value(QStringLiteral("change/pin"));
                }
            }
        } else if (op == QLatin1String("changetemplate") || op == QLatin1String("changetemplatefinance")) {
            const bool finance = op == QLatin1String("changetemplatefinance");
            if (!locked(*c)) {
                if (rq.Value(QStringLiteral("auth/pin")) != c->pinDigest) {
                    wrongSecret(*c);
                } else {
                    c->pinCount = 3;
                    // The sign-in template changes with the password alone. The finance template
                    // also needs an SMS code with purpose "template", so a first request with an
                    // empty tpin gets 714.
                    if (!finance) {
                        c->authTemplate = rq.Value(QStringLiteral("change/template"));
                        inner = pinState(*c);
                    } else if (checkCode(*c, QStringLiteral("template"), rq.Value(QStringLiteral("auth/tpin")))) {
                        c->financeTemplate = rq.Value(QStringLiteral("change/templatefinance"));
                        inner = pinState(*c);
                    }
                }
            }
        } else if (op == QLatin1String("transferwaittobalance")) {
            const int id = rq.Int(QStringLiteral("account/id"));
            // Stays 712 when no enabled account has the id.
            code = 712;
            for (WalletAccount &a : c->accounts) {
                if (a.id != id || a.disabled)
                    continue;
                if (a.wait <= 0) {
                    code = 728;
                    break;
                }
                const qint64 moved = a.wait;
                a.available += moved;
                a.wait = 0;
                WalletOperation o;
                o.id = TakeId(m_nextOperation);
                o.created = o.checked = Now();
                o.account = a.id;
                o.incoming = true;
                // Money coming in is recorded in debit; the payment branch records money going out
                // in credit.
                o.debit = moved;
                o.state = 100;
                c->operations.append(o);
                code = 100;
                inner = El(QStringLiteral("account"), El(QStringLiteral("id"), Num(a.id))
                                                          + El(QStringLiteral("transferwait"), Num(moved)));
                break;
            }
        } else if (op == QLatin1String("payment")) {
            // Checks run in order: lock, secret, service (707), amount (206), payment limit (722),
            // then funds (709) and the SMS code. A maxPayment of 0 means no limit. A pin element,
            // even an empty one, selects the pin check. Without one, the finance template must be
            // non-empty and equal to the stored one.
            const bool byPin = rq.Has(QStringLiteral("auth/pin"));
            const QString pin = rq.Value(QStringLiteral("auth/pin"));
            const QString tpin = rq.Value(QStringLiteral("auth/tpin"));
            const QString print = rq.Value(QStringLiteral("auth/templatefinance"));
            const int serviceId = rq.Int(QStringLiteral("payment/service"));
            const qint64 amount = rq.Long(QStringLiteral("payment/accepted"));
            const WalletServiceItem *service = nullptr;
            // std::as_const stops the implicitly shared list from detaching, and the pointer stays
            // valid because m_services is not changed during the request. If ids repeat, the last
            // match wins.
            for (const WalletServiceItem &s : std::as_const(m_services))
                if (s.service == serviceId)
                    service = &s;
            // Left empty on purpose: locked has already set code 700 and the pin state.
            if (locked(*c)) {
            } else if (byPin ? pin != c->pinDigest : (print.isEmpty() || print != c->financeTemplate)) {
                wrongSecret(*c);
            } else if (!service || service->disabled) {
                code = 707;
            } else if (amount <= 0) {
                code = 206;
            } else if (c->maxPayment > 0 && amount > c->maxPayment) {
                code = 722;
            } else {
                c->pinCount = 3;
                WalletAccount *from = nullptr;
                // The first enabled account that can cover the whole amount is used; an amount is
                // never split across accounts. The demo account's 150000 covers one payment of
                // 100000, but then a second one gets 709.
                for (WalletAccount &a : c->accounts)
                    if (!from && !a.disabled && a.available >= amount)
                        from = &a;
                if (!from) {
                    code = 709;
                } else if (!c->useFinTpin || checkCode(*c, QStringLiteral("payment"), tpin)) {
                    from->available -= amount;
                    from->turnoverDay += amount;
                    from->turnoverMonth += amount;
                    WalletPayment payment;
                    payment.id = TakeId(m_nextPayment);
                    payment.login = c->login;
                    payment.sid = c->sid;
                    payment.service = serviceId;
                    payment.accepted = amount;
                    payment.paydata = rq.Value(QStringLiteral("payment/paydata"));
                    payment.account = from->id;
                    // For example "pin" or "template+tpin"; "+tpin" is added whenever a tpin was
                    // sent, even when useFinTpin is off.
                    payment.confirmedBy = QString(byPin ? QStringLiteral("pin") : QStringLiteral("template"))
                                          + (tpin.isEmpty() ? QString() : QStringLiteral("+tpin"));
                    payment.pinDigest = pin;
                    payment.tpin = tpin;
                    payment.financeTemplate = print;
                    m_payments.append(payment);
                    WalletOperation o;
                    o.id = TakeId(m_nextOperation);
                    o.created = o.checked = Now();
                    o.account = from->id;
                    o.service = serviceId;
                    o.accepted = amount;
                    // accepted, accounted and credit all equal the amount, so no commission is
                    // taken.
                    o.accounted = amount;
                    o.credit = amount;
                    o.state = 100;
                    o.paydata = payment.paydata;
                    c->operations.append(o);
                    code = 100;
                    inner = El(QStringLiteral("auth"), El(QStringLiteral("pincount"), Num(c->pinCount)))
                            + El(QStringLiteral("payment"), El(QStringLiteral("id"), Num(payment.id)));
                }
            }
        } else {
            code = 203;
        }
    }

    // Only requests that set versions carry the dictionary versions on the document element.
    QString root = QStringLiteral("<corvane>");
    if (versions)
        root = QStringLiteral("<corvane service=\"%1\" commission=\"%2\">")
                   .arg(Num(Version(QStringLiteral("service"))), Num(Version(QStringLiteral("commission"))));
    // The operation element repeats the request's operation name, with the final code as its error
    // attribute.
    const QString document = root + QStringLiteral("<%1 error=\"%2\">%3</%1></corvane>").arg(op, Num(code), inner);
    m_exchanges.append({op, requestText, code, document});
    if (codeOut)
        *codeOut = code;
    return document;
}

// ---------------------------------------------------------------------------
// Demo data
// ---------------------------------------------------------------------------

WalletCustomer WalletServer::DemoCustomer()
{
    WalletCustomer c;
    c.login = QStringLiteral("9001234567");
    c.pinDigest = PinDigest(DemoPassword());
    c.name = QStringLiteral("Анна");
    c.patronymic = QStringLiteral("Сергеевна");
    c.surname = QStringLiteral("Демина");
    c.moderated = true;
    c.personalized = QStringLiteral("1");
    c.agree = QStringLiteral("2024-03-01 12:00:00");
    c.authTemplate = QString::fromLatin1(DemoFingerprint().toBase64());
    // The same finger confirms payments: the try-out's one command puts it on
    // the scanner for both.
    c.financeTemplate = c.authTemplate;
    WalletAccount account;
    // Fixed ids: AddCustomer raises the counters past them, so TakeId does not reissue them.
    account.id = 701;
    account.bank = QStringLiteral("ВЕСКО Банк");
    account.number = QStringLiteral("40914810000000000701");
    account.general = true;
    account.available = 150000;
    account.wait = 2500;
    c.accounts = {account};
    c.memos = {WalletMemo{301, 1, QStringLiteral("9031112233"), QStringLiteral("Мой телефон")},
               WalletMemo{302, 4, QStringLiteral("77001\tИванов"), QStringLiteral("Квартплата")}};
    WalletOperation refill;
    refill.id = 9001;
    refill.created = refill.checked = QStringLiteral("2024-03-01 12:05:00");
    refill.account = 701;
    refill.incoming = true;
    // The refill equals the 150000 available plus the 2500 still waiting.
    refill.debit = 152500;
    refill.state = 100;
    c.operations = {refill};
    return c;
}

QString WalletServer::FieldLine(const QString &caption, const QString &pattern)
{
    // "0\t1\t2\tCaption\tPattern\tBeginnings\tPrefix;flag"; the lines of a
    // service's fields are separated by CR.
    return QStringLiteral("0\t0\t0\t%1\t%2\t\t").arg(caption, pattern);
}

QList<WalletServiceItem> WalletServer::DemoServices()
{
    const QString phone = FieldLine(QStringLiteral("Номер телефона"), QStringLiteral("^9[0-9]{9}$"));
    const QString account = FieldLine(QStringLiteral("Лицевой счет"), QStringLiteral("^[0-9]{5}$"));
    const QString name = FieldLine(QStringLiteral("Фамилия"), QStringLiteral("^.{1,40}$"));
    QList<WalletServiceItem> list;
    // One percentage fills the payment cost and the maximum and default commission; the other
    // amounts and limits keep their defaults.
    auto add = [&](int id, const QString &title, int group, const QString &fields, qint64 payCost,
                   const QString &percents, bool disabled = false) {
        WalletServiceItem s;
        s.service = id;
        s.title = title;
        s.group = group;
        s.fields = fields;
        s.payCost = payCost;
        s.payCostPercents = percents;
        s.maxTaxPercents = percents;
        s.defaultTaxPercents = percents;
        s.disabled = disabled;
        list << s;
    };
    add(1, QStringLiteral("Мобильная связь \"Волна\""), 1, phone, 0, QStringLiteral("0"));
    add(2, QStringLiteral("Мобильная связь \"Пульс\""), 1, phone, 0, QStringLiteral("1.5"));
    add(3, QStringLiteral("Домашний интернет \"Сеть\""), 2, account, 500, QStringLiteral("0"));
    // The two field lines are joined by a carriage return, which Esc sends as &#13; so the reader
    // keeps it.
    add(4, QStringLiteral("Квартплата \"ЖКХ-Сервис\""), 10, account + QLatin1Char('\r') + name, 0, QStringLiteral("1"));
    add(5, QStringLiteral("Водоканал"), 10, account, 0, QStringLiteral("0"));
    // Sent with disabled 1, and a payment to it gets 707.
    add(6, QStringLiteral("Старый провайдер"), 2, account, 0, QStringLiteral("0"), true);
    return list;
}

QList<WalletThreshold> WalletServer::DemoThresholds()
{
    return {WalletThreshold{0, QStringLiteral("0"), false, QStringLiteral("0")},
            WalletThreshold{2, QStringLiteral("100000"), false, QStringLiteral("1")}};
}

void WalletServer::AddDemoData()
{
    // Replaces any services and thresholds set before, and raises the id counters past the demo
    // customer's ids.
    AddCustomer(DemoCustomer());
    SetServices(DemoServices());
    SetThresholds(DemoThresholds());
}

} // namespace peer

#include "moc_walletserver.cpp"
