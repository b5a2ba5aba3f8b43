/*
 * Reads each wallet server reply into its wallet record. Every parser opens its text through
 * OpenReply, which parses the whole document, finds the operation element below the document
 * element and reads its "error" attribute as the result code; the parser then reads its groups by
 * name from the same tree. Nothing is shared between calls: each call builds its own tree, and
 * failures go out only through the reporter lambda, at level 2. Sign-in replies share ReadSession
 * and CheckSessionAccounts, the pin-state replies share ParsePinState, and the code-only replies
 * share ParseCode.
 */
#include "kylreplyparsers.h"

#include "xmltree.h"

using KylXmlText::kNone;
using KylXmlText::L;

namespace {

// What every reply parser knows of its reply: the operation element's name,
// the name in its "not XML" text and the name in its "document is empty" text.
struct ReplyKind
{
    // The name looked up below the document element.
    const char* element;
    // Goes into the "Error while parsing %1 response" text when the text is not XML.
    const char* parseName;
    // Goes into the "document is empty" text and into the sign-in "no accounts element" text.
    const char* emptyName;
};

// A reply opened up to its operation element.
struct OpenedReply
{
    // Owns the parsed document. The node ints below index into it, so they mean something only
    // while this tree lives.
    KylXmlTree tree;
    // Stays kNone until OpenReply finds the operation element.
    int operation = kNone;
    // Left at 0 unless OpenReply reaches the code, so it cannot tell an absent code from a written
    // 0.
    int code = 0;
};

}  // namespace

// Steps shared by every reply: an empty text fails quietly, a text that is
// not XML and a document without the operation element fail with their
// texts, a document without a document element fails quietly. The result
// code is the operation element's "error" attribute (absent or not a number: 0).
static bool OpenReply(const QString& xml, const ReplyKind& kind, OpenedReply* reply,
                      const std::function<void(const QString&)>& report)
{
    // An empty text fails quietly, with no report, unlike a text that does not parse.
    if (xml.isEmpty())
        return false;
    QString error;
    // No skip predicate is passed, so the whole document is kept and every group can be read
    // afterwards.
    if (!reply->tree.Parse(xml, &error)) {
        report(QStringLiteral("Error while parsing %1 response: %2").arg(QLatin1String(kind.parseName), error));
        return false;
    }
    const int root = reply->tree.Root();
    // A parse that gives no document element fails quietly.
    if (root == kNone)
        return false;
    reply->operation = reply->tree.FirstChild(root, QLatin1String(kind.element));
    if (reply->operation == kNone) {
        report(QStringLiteral("Error while parsing %1 response, document is empty").arg(QLatin1String(kind.emptyName)));
        return false;
    }
    // The code is read only after the operation element is found. An absent attribute or text that
    // is not a number reads as 0, so a caller sees 0 rather than -1 for it.
    reply->code = KylXmlTree::ToInt(reply->tree.Attribute(reply->operation, QLatin1String("error")));
    return true;
}

namespace {

const ReplyKind kAuthByTemplate{"authbytemplate", "AuthByTemplate", "AuthByTemplate"};
const ReplyKind kAuthByLogin{"authbylogin", "AuthByLogin", "AuthByLogin"};
const ReplyKind kCreateAccount{"accountcreate", "CreateAccount", "CreateAccount"};
const ReplyKind kAcceptAgreement{"agree", "AcceptAgreement", "AcceptAgreement"};
const ReplyKind kPayment{"payment", "Payment", "Payment"};
// The only kind whose two texts differ: "GetReport" when the text is not XML, "GetReports" when
// the element is missing.
const ReplyKind kGetReport{"getreports", "GetReport", "GetReports"};
const ReplyKind kGetAccounts{"getaccounts", "GetAccounts", "GetAccounts"};
const ReplyKind kCreateMemo{"memocreate", "CreateMemo", "CreateMemo"};
const ReplyKind kChangeSettings{"changesettings", "ChangeSettings", "ChangeSettings"};
const ReplyKind kChangePin{"changepin", "ChangePin", "ChangePin"};
const ReplyKind kDeleteMemo{"memodelete", "DeleteMemo", "DeleteMemo"};
const ReplyKind kResetPassword{"resetpin", "ResetPassword", "ResetPassword"};
const ReplyKind kChangeTemplate{"changetemplate", "ChangeTemplate", "ChangeTemplate"};
const ReplyKind kChangeFinanceTemplate{"changetemplatefinance", "ChangeFinanceTemplate", "ChangeFinanceTemplate"};
const ReplyKind kTransfer{"transferwaittobalance", "TransferWaitToBalance", "TransferWaitToBalance"};

Account ReadAccount(const KylXmlTree& t, int item)
{
    Account a;
    a.id = t.ChildInt(item, L("id"));
    a.bank = t.ChildText(item, L("bank"));
    a.number = t.ChildText(item, L("number"));
    a.general = t.ChildFlag(item, L("general"));
    a.disabled = t.ChildFlag(item, L("disabled"));
    // The limit and turnover groups are optional. When one is missing, its fields keep the values
    // Account starts with.
    const int limit = t.FirstChild(item, L("limit"));
    if (limit != kNone) {
        a.available = t.ChildInt(limit, L("available"));
        a.processing = t.ChildInt(limit, L("processing"));
        a.wait = t.ChildInt(limit, L("wait"));
    }
    const int turnover = t.FirstChild(item, L("turnover"));
    if (turnover != kNone) {
        a.turnoverDay = t.ChildInt(turnover, L("day"));
        a.turnoverMonth = t.ChildInt(turnover, L("month"));
    }
    return a;
}

QList<Account> ReadAccounts(const KylXmlTree& t, int list)
{
    QList<Account> accounts;
    // Accounts are collected at any depth below the list, in document order.
    for (int item : t.Descendants(list, L("account")))
        accounts.append(ReadAccount(t, item));
    return accounts;
}

Operation ReadOperation(const KylXmlTree& t, int item)
{
    Operation o;
    o.id = t.ChildInt(item, L("id"));
    o.created = t.ChildText(item, L("created"));
    o.checked = t.ChildText(item, L("checked"));
    o.account = t.ChildInt(item, L("account"));
    o.type = t.ChildFlag(item, L("type"));
    o.debit = t.ChildInt(item, L("debit"));
    o.credit = t.ChildInt(item, L("credit"));
    o.service = t.ChildInt(item, L("service"));
    o.accepted = t.ChildInt(item, L("accepted"));
    o.accounted = t.ChildInt(item, L("accounted"));
    o.state = t.ChildInt(item, L("state"));
    o.paydata = t.ChildText(item, L("paydata"));
    return o;
}

// The sign-in replies: "auth" with its groups, then "accounts" and "memos",
// whatever the result code.
void ReadSession(const KylXmlTree& t, int op, bool fingerprint, AuthResponse* r)
{
    const int auth = t.FirstChild(op, L("auth"));
    if (auth != kNone) {
        // Only the fingerprint sign-in takes the login from the reply. The login sign-in leaves
        // r->login as it was.
        if (fingerprint)
            r->login = t.ChildText(auth, L("login"));
        r->sid = t.ChildText(auth, L("sid"));
        r->agree = t.ChildText(auth, L("agree"));
        r->personalized = t.ChildText(auth, L("personalized"));
        const int person = t.FirstChild(auth, L("person"));
        if (person != kNone) {
            r->surname = t.ChildText(person, L("surname"));
            r->patronymic = t.ChildText(person, L("patronymic"));
            r->name = t.ChildText(person, L("name"));
        }
        r->moderated = t.ChildFlag(auth, L("moderated"));
        r->useauthtpin = t.ChildFlag(auth, L("useauthtpin"));
        r->usefintpin = t.ChildFlag(auth, L("usefintpin"));
        r->hasfintemplate = t.ChildFlag(auth, L("hasfintemplate"));
        const int pincount = t.FirstChild(auth, L("pincount"));
        // Tells an absent count from a written one. No "pincount" gives -1, while "pincount"
        // holding text that is not a number gives 0 through ToInt.
        r->pincount = pincount == kNone ? -1 : KylXmlTree::ToInt(t.Text(pincount));
        r->lockdate = t.ChildText(auth, L("lockdate"));
        const int max = t.FirstChild(auth, L("max"));
        if (max != kNone) {
            r->maxBalance = t.ChildInt(max, L("balance"));
            r->maxRefill = t.ChildInt(max, L("refill"));
            r->maxPayment = t.ChildInt(max, L("payment"));
            const int turnover = t.FirstChild(max, L("turnover"));
            if (turnover != kNone) {
                r->maxTurnoverDay = t.ChildInt(turnover, L("day"));
                r->maxTurnoverMonth = t.ChildInt(turnover, L("month"));
            }
        }
    }
    const int accounts = t.FirstChild(op, L("accounts"));
    if (accounts != kNone)
        r->accounts = ReadAccounts(t, accounts);
    const int memos = t.FirstChild(op, L("memos"));
    if (memos != kNone) {
        // Memos are appended, not replaced, so the response must start with no memos for the list
        // to hold only this reply's.
        for (int item : t.Descendants(memos, L("memo")))
            r->memos.append(Memo(t.ChildInt(item, L("id")), t.ChildInt(item, L("provider")),
                                 t.ChildText(item, L("paydata")), t.ChildText(item, L("comment"))));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies without values

static int ParseCode(const QString& xml, const ReplyKind& kind, const std::function<void(const QString&)>& report)
{
    OpenedReply reply;
    // -1 when the reply cannot be opened (empty, not XML, no operation element); otherwise the
    // code, 0 when absent or not a number.
    if (!OpenReply(xml, kind, &reply, report))
        return -1;
    return reply.code;
}

// Wraps Report in the std::function that the static helpers take. The lambda captures this, so it
// is used only inside member functions.
#define KYL_REPORTER [this](const QString& text) { Report(text); }

int KylReplyParsers::ParseCreateAccountResponse(const QString& xml) const
{
    return ParseCode(xml, kCreateAccount, KYL_REPORTER);
}

int KylReplyParsers::ParseChangePinResponse(const QString& xml) const
{
    return ParseCode(xml, kChangePin, KYL_REPORTER);
}

int KylReplyParsers::ParseDeleteMemoResponse(const QString& xml) const
{
    return ParseCode(xml, kDeleteMemo, KYL_REPORTER);
}

int KylReplyParsers::ParseResetPasswordResponse(const QString& xml) const
{
    return ParseCode(xml, kResetPassword, KYL_REPORTER);
}

// ---------------------------------------------------------------------------
// Sign-in

// A session without its accounts list is a broken reply, not a customer
// without accounts: only an explicit list, even an empty one, says which
// accounts there are (an empty one has the main account made).
static void CheckSessionAccounts(const OpenedReply& reply, const ReplyKind& kind, AuthResponse* session,
                                 const std::function<void(const QString&)>& report)
{
    // Acts only on code 100. Any other code, or any "accounts" element (even an empty one), leaves
    // the result as it is.
    if (session->error != 100 || reply.tree.FirstChild(reply.operation, L("accounts")) != kNone)
        return;
    report(QStringLiteral("Error while parsing %1 response, no accounts element").arg(QLatin1String(kind.emptyName)));
    // Only the code is changed. The sid, person and other fields ReadSession filled stay in the
    // result. For example, code 100 with "auth" but no "accounts" gives error -1 with sid still
    // set.
    session->error = -1;
}

AuthResponse KylReplyParsers::ParseAuthByTemplateResponse(const QString& xml) const
{
    AuthResponse result;
    // Error -1 and pincount -1 are set before opening, so a reply that cannot be opened reads as
    // broken with no count.
    result.error = -1;
    result.pincount = -1;
    result.authKind = 1;
    OpenedReply reply;
    if (!OpenReply(xml, kAuthByTemplate, &reply, KYL_REPORTER))
        return result;
    result.error = reply.code;
    // The session is read whatever the code, so a refused sign-in can still carry pincount and
    // lockdate.
    ReadSession(reply.tree, reply.operation, true, &result);
    CheckSessionAccounts(reply, kAuthByTemplate, &result, KYL_REPORTER);
    return result;
}

AuthResponse KylReplyParsers::ParseAuthByLoginResponse(const QString& xml) const
{
    AuthResponse result;
    result.error = -1;
    result.pincount = -1;
    result.authKind = 2;
    OpenedReply reply;
    if (!OpenReply(xml, kAuthByLogin, &reply, KYL_REPORTER))
        return result;
    result.error = reply.code;
    ReadSession(reply.tree, reply.operation, false, &result);
    CheckSessionAccounts(reply, kAuthByLogin, &result, KYL_REPORTER);
    return result;
}

// ---------------------------------------------------------------------------
// The other replies

AgreeResponse KylReplyParsers::ParseAcceptAgreementResponse(const QString& xml) const
{
    AgreeResponse result;
    result.error = -1;
    OpenedReply reply;
    if (!OpenReply(xml, kAcceptAgreement, &reply, KYL_REPORTER))
        return result;
    // A code other than 100 is passed on as it is, without looking for "auth".
    if (reply.code != 100) {
        result.error = reply.code;
        return result;
    }
    const int auth = reply.tree.FirstChild(reply.operation, L("auth"));
    // Code 100 without "auth" keeps error -1 and is reported, so the offer is never taken as
    // accepted without its date group.
    if (auth == kNone) {
        Report(QStringLiteral("Error while parsing AcceptAgreement response, no auth element"));
        return result;
    }
    // Error is set to 100 only after the auth group is found.
    result.error = reply.code;
    result.agree = reply.tree.ChildText(auth, L("agree"));
    return result;
}

PaymentResponse KylReplyParsers::ParsePaymentResponse(const QString& xml) const
{
    PaymentResponse result;
    result.error = -1;
    result.pincount = -1;
    OpenedReply reply;
    if (!OpenReply(xml, kPayment, &reply, KYL_REPORTER))
        return result;
    // The code is stored whatever it is, and the groups below are read for any code.
    result.error = reply.code;
    const KylXmlTree& t = reply.tree;
    const int auth = t.FirstChild(reply.operation, L("auth"));
    if (auth != kNone)
        result.pincount = t.ChildInt(auth, L("pincount"));
    const int payment = t.FirstChild(reply.operation, L("payment"));
    if (payment != kNone) {
        result.id = t.ChildInt(payment, L("id"));
        // Named only where the reply carries them, so that the window can
        // tell a reply to another payment.
        result.serviceNamed = t.FirstChild(payment, L("service")) != kNone;
        // Service and accepted are read even when absent. The Named flags tell a value missing
        // from the reply apart from a written 0.
        result.service = t.ChildInt(payment, L("service"));
        result.acceptedNamed = t.FirstChild(payment, L("accepted")) != kNone;
        result.accepted = t.ChildInt(payment, L("accepted"));
    }
    return result;
}

ReportsResponse KylReplyParsers::ParseGetReportResponse(const QString& xml) const
{
    ReportsResponse result;
    result.error = -1;
    OpenedReply reply;
    if (!OpenReply(xml, kGetReport, &reply, KYL_REPORTER))
        return result;
    // A code other than 100 returns without the list.
    if (reply.code != 100) {
        result.error = reply.code;
        return result;
    }
    const int reports = reply.tree.FirstChild(reply.operation, L("reports"));
    if (reports == kNone) {
        // Success without the list is a broken reply, not an empty report.
        Report(QStringLiteral("Error while parsing GetReports response, no reports element"));
        return result;
    }
    // Error becomes 100 only once the list is there, so an empty "reports" element gives 100 with
    // no operations.
    result.error = reply.code;
    // Operations are taken at any depth below "reports", in document order.
    const QList<int> items = reply.tree.Descendants(reports, L("operation"));
    result.operations.reserve(items.size());
    for (int item : items)
        result.operations.append(ReadOperation(reply.tree, item));
    return result;
}

AccountsResponse KylReplyParsers::ParseGetAccountsResponse(const QString& xml) const
{
    AccountsResponse result;
    result.error = -1;
    OpenedReply reply;
    if (!OpenReply(xml, kGetAccounts, &reply, KYL_REPORTER))
        return result;
    // Same order as the reports reply: a code other than 100 returns at once, and 100 counts only
    // with its list.
    if (reply.code != 100) {
        result.error = reply.code;
        return result;
    }
    const int accounts = reply.tree.FirstChild(reply.operation, L("accounts"));
    if (accounts == kNone) {
        // Success without the list is a broken reply, not a balance of 0.00.
        Report(QStringLiteral("Error while parsing GetAccounts response, no accounts element"));
        return result;
    }
    result.error = reply.code;
    result.accounts = ReadAccounts(reply.tree, accounts);
    return result;
}

int KylReplyParsers::ParseCreateMemoResponse(const QString& xml) const
{
    OpenedReply reply;
    // Any failure and any code other than 100 give the same -1, so the server's own code is not
    // passed on.
    if (!OpenReply(xml, kCreateMemo, &reply, KYL_REPORTER) || reply.code != 100)
        return -1;
    const int memo = reply.tree.FirstChild(reply.operation, L("memo"));
    if (memo == kNone)
        return -1;
    // An id that is not a number reads as 0, which is not -1 and so does not read as a failure.
    return reply.tree.ChildInt(memo, L("id"));
}

static PinStateResponse ParsePinState(const QString& xml, const ReplyKind& kind,
                                      const std::function<void(const QString&)>& report)
{
    PinStateResponse result;
    result.error = -1;
    result.pincount = -1;
    OpenedReply reply;
    if (!OpenReply(xml, kind, &reply, report))
        return result;
    // The code is stored whatever it is. Pincount and lockdate come only from an "auth" group.
    result.error = reply.code;
    const int auth = reply.tree.FirstChild(reply.operation, L("auth"));
    if (auth != kNone) {
        result.pincount = reply.tree.ChildInt(auth, L("pincount"));
        result.lockdate = reply.tree.ChildText(auth, L("lockdate"));
    }
    return result;
}

PinStateResponse KylReplyParsers::ParseChangeSettingsResponse(const QString& xml) const
{
    return ParsePinState(xml, kChangeSettings, KYL_REPORTER);
}

PinStateResponse KylReplyParsers::ParseChangeTemplateResponse(const QString& xml) const
{
    return ParsePinState(xml, kChangeTemplate, KYL_REPORTER);
}

PinStateResponse KylReplyParsers::ParseChangeFinanceTemplateResponse(const QString& xml) const
{
    return ParsePinState(xml, kChangeFinanceTemplate, KYL_REPORTER);
}

TransferResponse KylReplyParsers::ParseTransferWaitToBalanceResponse(const QString& xml) const
{
    TransferResponse result;
    result.error = -1;
    OpenedReply reply;
    if (!OpenReply(xml, kTransfer, &reply, KYL_REPORTER))
        return result;
    result.error = reply.code;
    const int account = reply.tree.FirstChild(reply.operation, L("account"));
    if (account != kNone) {
        // Set as soon as "account" is present, even when its "id" is missing (0). This lets the
        // window tell a reply naming no account from one naming another.
        result.accountNamed = true;
        result.account = reply.tree.ChildInt(account, L("id"));
        result.transferwait = reply.tree.ChildInt(account, L("transferwait"));
    }
    return result;
}
