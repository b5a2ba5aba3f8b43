#include "kylchangeanswer.h"

#include <QHash>

#include <algorithm>
#include <climits>
#include <vector>

#include "xmltree.h"

namespace KylChange {

namespace {

// ---------------------------------------------------------------------------
// The codes that say nothing was done.
//
// Only these are refusals; every other code (and 100 where the answer does
// not prove the request) may come from a server that has done the request:
//   203 "Ошибка функции"              the server's function failed: how far it got is not said
//   205, 207-211, 704, 705            no meaning of their own
//   300 "Технические проблемы"        a fault on the server's side, after which anything may have been done
//   710 "Повтор номера транзакции"    the server already holds a transaction of that number: it may be this one
//   713 "Транзакция не найдена"       says nothing of what this request did
//   726 "Кабинет уже идентифицирован",
//   727 "Данные кабинета ожидают модерации"
//                                     the cabinet's state, not a refusal of these requests
// and any code the server's table does not hold.

using NothingDone = AnswerMeaning::Refusal;

// The envelope's own codes (the header "Corv-Error") that say nothing was
// done, whatever the request: the server refused the request before reading
// it. Its other documented codes, 203 ("function error": how far the function
// got is not said) and 300 ("server fault"), and every code it does not
// document ("unknown server error"; 212 and 213 among them) may come after
// the request was done.
const NothingDone kEnvelope[] = {
    {200, "\"server authorization error\": the server did not authorise the request, it was not taken"},
    {201, "\"agent point locked\": the server takes no request from the point"},
    {202, "\"certificate error\": the request's signature was refused, it was not taken"},
    {204, "\"data structure error\": the server could not read the request"},
    {206, "\"invalid data error\": the request's data were refused before anything was done"},
};

// The codes of the document's "error" attribute (the wallet's table).
// Refusals of every change: the server did not take the request, or took it
// and refused it before doing anything.
const NothingDone kEveryChange[] = {
    {200, "the server did not authorise the workstation's request: it was not taken"},
    {201, "the point is locked: the server takes no request from it"},
    {202, "the request's certificate was refused: it was not taken"},
    {204, "the server could not read the request's structure"},
    {206, "the request's data were refused as invalid"},
    {212, "refused for the workstation's clock"},
    {213, "refused for the workstation's address"},
    {700, "the cabinet is locked: nothing is done in it"},
    {701, "the customer is not signed in, or the password (or fingerprint) that confirms it is wrong"},
    {702, "the customer has no right to do it"},
    {706, "there is no such customer"},
    {708, "the cabinet is disabled"},
    {711, "there is no such cabinet"},
    {714, "the server has sent an SMS code and does nothing before the request comes again with it"},
    {715, "the SMS code has expired: nothing is done without a valid one"},
    {716, "the SMS code is wrong: nothing is done without the right one"},
    {717, "no SMS code could be sent: nothing is done without one"},
    {719, "the SMS code is blocked: nothing is done without one"},
    {720, "the public offer is not accepted: the server does nothing for the customer before it is"},
    {730, "the session was taken over on another device: the request was not taken in it"},
};

// Refusals of one kind of request besides those.
const NothingDone kPayment[] = {
    {707, "the service is forbidden: nothing is paid to it"},
    {709, "no active account holds the amount: nothing is taken"},
    {712, "the account is missing or blocked: nothing is taken from it"},
    {722, "the amount is above the allowed one"},
    {723, "the day's turnover would be above the allowed one"},
    {724, "the month's turnover would be above the allowed one"},
    {725, "the balance would be above the allowed one"},
};

const NothingDone kTransfer[] = {
    {712, "the account is missing or blocked: nothing is moved in it"},
    {722, "the amount is above the allowed one"},
    {723, "the day's turnover would be above the allowed one"},
    {724, "the month's turnover would be above the allowed one"},
    {725, "the balance would be above the allowed one"},
    {728, "there is nothing to move"},
    {729, "the amount to move is below the allowed one"},
};

const NothingDone kSaveTemplate[] = {
    {707, "the service is forbidden: no template is kept for it"},
};

const NothingDone kRegistration[] = {
    {703, "the customer already exists: no wallet is made"},
    {718, "there is no registration to finish"},
    {721, "registration is closed for now"},
};

const NothingDone kRegistrationStart[] = {
    {703, "the customer already exists: no password is sent"},
    {721, "registration is closed for now"},
};

// The refusals of one kind of request beside those of every change.
AnswerMeaning::Refusals ExtraRefusals(Request request)
{
    switch (request) {
    case Request::Payment:
        return kPayment;
    case Request::Transfer:
        return kTransfer;
    case Request::SaveTemplate:
        return kSaveTemplate;
    case Request::Registration:
        return kRegistration;
    case Request::RegistrationStart:
        return kRegistrationStart;
    case Request::RemoveTemplate:
    case Request::Settings:
    case Request::Password:
    case Request::Fingerprint:
    case Request::FinanceFingerprint:
    case Request::Account:
    case Request::Offer:
    case Request::PasswordReset:
    case Request::SignIn:
    case Request::FingerprintSignIn:
        break;
    }
    return AnswerMeaning::Refusals();
}

// The answers that carry a session, whose texts (names, templates' details,
// banks) may hold references.
bool CarriesSession(Request request)
{
    return request == Request::Registration || request == Request::RegistrationStart || request == Request::SignIn
           || request == Request::FingerprintSignIn;
}

// ---------------------------------------------------------------------------
// What an answer of each kind may carry inside its operation element.

struct Part;
using Parts = std::vector<Part>;

// An element an answer may carry: between `least` and `most` of its name
// (most -1: any number), holding the parts `inside` (none: a value, which
// holds text and no element).
struct Part
{
    const char* name;
    int least;
    int most;
    Parts inside;
};

// The attempts left and the lock date, which any answer may tell.
Part PinState()
{
    return {"auth", 0, 1, {{"pincount", 0, 1, {}}, {"lockdate", 0, 1, {}}}};
}

Part Leaf(const char* name, int least = 0, int most = 1)
{
    return {name, least, most, {}};
}

// What a sign-in reply carries (its session). A registration's success
// opens a session: its id, and its accounts list (`opened`); the answer of
// its first step (the password sent by SMS) opens none.
Parts Session(bool opened)
{
    const Part turnover{"turnover", 0, 1, {Leaf("day"), Leaf("month")}};
    const Part auth{"auth",
                    opened ? 1 : 0,
                    1,
                    {Leaf("login"), Leaf("sid", opened ? 1 : 0), Leaf("agree"), Leaf("personalized"),
                     Part{"person", 0, 1, {Leaf("surname"), Leaf("patronymic"), Leaf("name")}}, Leaf("moderated"),
                     Leaf("useauthtpin"), Leaf("usefintpin"), Leaf("hasfintemplate"), Leaf("pincount"),
                     Leaf("lockdate"),
                     Part{"max", 0, 1, {Leaf("balance"), Leaf("refill"), Leaf("payment"), turnover}}}};
    const Part account{"account",
                       0,
                       -1,
                       {Leaf("id"), Leaf("bank"), Leaf("number"), Leaf("general"), Leaf("disabled"),
                        Part{"limit", 0, 1, {Leaf("available"), Leaf("processing"), Leaf("wait")}}, turnover}};
    const Part memo{"memo", 0, -1, {Leaf("id"), Leaf("provider"), Leaf("paydata"), Leaf("comment")}};
    // Only a list given, even an empty one, says which accounts the
    // customer has: without it the window would take the customer for one
    // who has none and make another.
    return {auth, Part{"accounts", opened ? 1 : 0, 1, {account}}, Part{"memos", 0, 1, {memo}}};
}

Parts DoneParts(Request request)
{
    switch (request) {
    case Request::Payment:
        return {PinState(), Part{"payment", 1, 1, {Leaf("id", 1), Leaf("service"), Leaf("accepted")}}};
    case Request::Transfer:
        return {PinState(), Part{"account", 1, 1, {Leaf("id", 1), Leaf("transferwait", 1)}}};
    case Request::SaveTemplate:
        return {PinState(), Part{"memo", 1, 1, {Leaf("id", 1)}}};
    case Request::Offer:
        return {Part{"auth", 1, 1, {Leaf("agree", 1), Leaf("pincount"), Leaf("lockdate")}}};
    case Request::Registration:
    case Request::SignIn:
    case Request::FingerprintSignIn:
        return Session(true);
    case Request::RegistrationStart:
        return Session(false);
    case Request::RemoveTemplate:
    case Request::Settings:
    case Request::Password:
    case Request::Fingerprint:
    case Request::FinanceFingerprint:
    case Request::Account:
    case Request::PasswordReset:
        break;
    }
    return {PinState()};
}

Parts RefusedParts(Request request)
{
    // A refusal may name what it refuses, never what a success names (a
    // payment the server made, the amount moved, a session).
    switch (request) {
    case Request::Payment:
        // An id, where it stands, must name no payment: 0
        // (AnswerMeaning::NamesNothingMade, in RefusesThis).
        return {PinState(), Part{"payment", 0, 1, {Leaf("id"), Leaf("service"), Leaf("accepted")}}};
    case Request::Transfer:
        return {PinState(), Part{"account", 0, 1, {Leaf("id")}}};
    default:
        return {PinState()};
    }
}

QString Shorten(const QString& name)
{
    return name.size() > 40 ? name.left(40) + QStringLiteral("...") : name;
}

// Whether the elements inside `node` are those `parts` allow, each as often
// as it may be, without attributes, and with no text beside elements.
bool Fits(const KylXmlTree& tree, int node, const Parts& parts, QString* why)
{
    QHash<QString, int> counts;
    for (int child : tree.Children(node)) {
        const QString name = tree.Name(child);
        const auto part = std::find_if(parts.begin(), parts.end(),
                                       [&](const Part& p) { return name == QLatin1String(p.name); });
        if (part == parts.end()) {
            *why = QStringLiteral("it carries an element <%1> its answer does not carry").arg(Shorten(name));
            return false;
        }
        if (tree.AttributeCount(child) > 0) {
            *why = QStringLiteral("its element <%1> carries attributes").arg(name);
            return false;
        }
        ++counts[name];
        if (part->inside.empty()) {
            if (!tree.Children(child).isEmpty()) {
                *why = QStringLiteral("its value <%1> holds elements").arg(name);
                return false;
            }
        } else {
            if (!tree.OwnText(child).trimmed().isEmpty()) {
                *why = QStringLiteral("its element <%1> holds text beside its elements").arg(name);
                return false;
            }
            if (!Fits(tree, child, part->inside, why))
                return false;
        }
    }
    for (const Part& part : parts) {
        const int count = counts.value(QLatin1String(part.name));
        if (count < part.least || (part.most >= 0 && count > part.most)) {
            *why = QStringLiteral("it carries <%1> %2 times").arg(QLatin1String(part.name)).arg(count);
            return false;
        }
    }
    return true;
}

// A number as the protocol writes it: decimal digits (no sign, no blank) and
// no leading zero (0 itself excepted).
bool Written(const QString& text, qint64* value, int maxDigits = 18)
{
    return AnswerMeaning::PlainNumber(text, value, maxDigits)
           && (text.size() == 1 || text.at(0) != QLatin1Char('0'));
}

// A value the answer names once (Fits saw to that) and that must equal what
// was sent; true when it is absent.
bool NamesWhatWasSent(const KylXmlTree& tree, int group, const char* name, qint64 sent, QString* why)
{
    const int element = tree.FirstChild(group, QLatin1String(name));
    if (element == KylXmlTree::kNone)
        return true;
    qint64 value = 0;
    if (Written(tree.Text(element), &value) && value == sent)
        return true;
    *why = QStringLiteral("its <%1> is not the one sent").arg(QLatin1String(name));
    return false;
}

// The id a success gives: a number above 0 that no other request was
// answered with, in this session or any earlier one.
bool NewId(const KylXmlTree& tree, int group, const Sent& sent, QString* why)
{
    qint64 id = 0;
    if (!Written(tree.ChildText(group, QLatin1String("id")), &id) || id <= 0 || id > INT_MAX) {
        *why = QStringLiteral("its id is not a number above 0");
        return false;
    }
    if (sent.takenIds.contains(int(id)) || (sent.givenBefore && sent.givenBefore(id))) {
        *why = QStringLiteral("its id was given in an earlier answer");
        return false;
    }
    return true;
}

// Every id of `kind` the reply gives, read however it is written.
QList<qint64> GivenIds(const KylXmlTree& tree, const QString& kind)
{
    QList<qint64> ids;
    if (kind.isEmpty())
        return ids;
    const QByteArray group = kind.toLatin1();
    for (int element : tree.Descendants(tree.Root(), QLatin1String(group))) {
        for (int id : tree.Children(element)) {
            if (tree.Name(id) != QLatin1String("id"))
                continue;
            QString digits = tree.Text(id).trimmed();
            while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
                digits.remove(0, 1);
            bool ok = false;
            const qint64 value = digits.toLongLong(&ok);
            if (ok && value > 0 && !ids.contains(value))
                ids.append(value);
        }
    }
    return ids;
}

// What a done answer must prove beyond its shape: the request's own identity.
bool Proves(Request request, const KylXmlTree& tree, int operation, const Sent& sent, QString* why)
{
    switch (request) {
    case Request::Payment: {
        const int payment = tree.FirstChild(operation, QLatin1String("payment"));
        return NewId(tree, payment, sent, why) && NamesWhatWasSent(tree, payment, "service", sent.service, why)
               && NamesWhatWasSent(tree, payment, "accepted", sent.accepted, why);
    }
    case Request::Transfer: {
        const int account = tree.FirstChild(operation, QLatin1String("account"));
        // A success moves something: the server's word for nothing to move
        // is 728.
        qint64 moved = 0;
        if (!Written(tree.ChildText(account, QLatin1String("transferwait")), &moved) || moved <= 0
            || moved > INT_MAX) {
            *why = QStringLiteral("its amount moved is not a number above 0");
            return false;
        }
        return NamesWhatWasSent(tree, account, "id", sent.account, why);
    }
    case Request::SaveTemplate:
        return NewId(tree, tree.FirstChild(operation, QLatin1String("memo")), sent, why);
    case Request::Offer: {
        const QString agreed =
            tree.ChildText(tree.FirstChild(operation, QLatin1String("auth")), QLatin1String("agree")).trimmed();
        if (agreed.isEmpty() || agreed == QLatin1String("0000-00-00 00:00:00")) {
            *why = QStringLiteral("it gives no date of acceptance");
            return false;
        }
        return true;
    }
    case Request::Registration:
    case Request::SignIn:
    case Request::FingerprintSignIn:
        if (tree.ChildText(tree.FirstChild(operation, QLatin1String("auth")), QLatin1String("sid")).trimmed().isEmpty()) {
            *why = QStringLiteral("it gives no session");
            return false;
        }
        return true;
    default:
        return true;
    }
}

// What a refusal must not contradict: where it names what it refuses, it is
// what was sent.
bool RefusesThis(Request request, const KylXmlTree& tree, int operation, const Sent& sent, QString* why)
{
    switch (request) {
    case Request::Payment: {
        const int payment = tree.FirstChild(operation, QLatin1String("payment"));
        if (payment == KylXmlTree::kNone)
            return true;
        const int id = tree.FirstChild(payment, QLatin1String("id"));
        if (!AnswerMeaning::NamesNothingMade(id == KylXmlTree::kNone ? QStringList() : QStringList{tree.Text(id)})) {
            *why = QStringLiteral("it carries a payment id");
            return false;
        }
        return NamesWhatWasSent(tree, payment, "service", sent.service, why)
               && NamesWhatWasSent(tree, payment, "accepted", sent.accepted, why);
    }
    case Request::Transfer: {
        const int account = tree.FirstChild(operation, QLatin1String("account"));
        return account == KylXmlTree::kNone || NamesWhatWasSent(tree, account, "id", sent.account, why);
    }
    default:
        return true;
    }
}

Answer Unknown(const QString& why, int code = -1)
{
    Answer answer;
    answer.meaning = Meaning::Unknown;
    answer.code = code;
    answer.why = why;
    return answer;
}

// Every request that changes something, in its order: the operation the
// server reads and the name of its call.
const struct
{
    Request request;
    const char* operation;
    const char* name;
} kRequests[] = {
    {Request::Payment, "payment", "Payment"},
    {Request::Transfer, "transferwaittobalance", "TransferWait"},
    {Request::SaveTemplate, "memocreate", "CreateMemo"},
    {Request::RemoveTemplate, "memodelete", "DeleteMemo"},
    {Request::Settings, "changesettings", "ChangeSettings"},
    {Request::Password, "changepin", "ChangePin"},
    {Request::Fingerprint, "changetemplate", "ChangeTemplate"},
    {Request::FinanceFingerprint, "changetemplatefinance", "ChangeFinanceTemplate"},
    {Request::Account, "accountcreate", "CreateAccount"},
    {Request::Offer, "agree", "AcceptAgreement"},
    {Request::RegistrationStart, "authbylogin", "AuthByLogin"},
    {Request::Registration, "authbylogin", "AuthByLogin"},
    {Request::PasswordReset, "resetpin", "ResetPassword"},
    {Request::SignIn, "authbylogin", "AuthByLogin"},
    {Request::FingerprintSignIn, "authbytemplate", "AuthByTemplate"},
};

} // namespace

QList<Request> AllRequests()
{
    QList<Request> all;
    for (const auto& known : kRequests)
        all.append(known.request);
    return all;
}

QString Operation(Request request)
{
    for (const auto& known : kRequests)
        if (known.request == request)
            return QString::fromLatin1(known.operation);
    return QString();
}

QString Name(Request request)
{
    for (const auto& known : kRequests)
        if (known.request == request)
            return QString::fromLatin1(known.name);
    return QString();
}

int DoneCode(Request request)
{
    return request == Request::RegistrationStart ? 714 : 100;
}

QList<int> NothingDoneCodes(Request request)
{
    QList<int> codes = AnswerMeaning::Refusals(kEveryChange).Codes() + ExtraRefusals(request).Codes();
    codes.removeAll(DoneCode(request));
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

QList<int> EnvelopeRefusalCodes()
{
    QList<int> codes = AnswerMeaning::Refusals(kEnvelope).Codes();
    std::sort(codes.begin(), codes.end());
    return codes;
}

QString IdKind(Request request)
{
    switch (request) {
    case Request::Payment:
        return QStringLiteral("payment");
    case Request::SaveTemplate:
        return QStringLiteral("memo");
    default:
        return QString();
    }
}

Answer JudgeEnvelope(Request request, const QString& code)
{
    Q_UNUSED(request);
    qint64 number = 0;
    if (!Written(code, &number, 4))
        return Unknown(QStringLiteral("the envelope carries a code that is not a plain number"));
    if (AnswerMeaning::Find(int(number), {kEnvelope})) {
        Answer answer;
        answer.meaning = Meaning::Refused;
        answer.code = int(number);
        return answer;
    }
    return Unknown(QStringLiteral("the envelope carries the code %1").arg(number), int(number));
}

Answer Judge(Request request, const QString& reply, const Sent& sent)
{
    KylXmlTree tree;
    QString error;
    if (reply.isEmpty() || !tree.Parse(reply, &error))
        return Unknown(QStringLiteral("the reply is no document"));
    const int root = tree.Root();
    if (root == KylXmlTree::kNone)
        return Unknown(QStringLiteral("the reply is no document"));
    // What the reply gives is kept whatever it means.
    const QList<qint64> given = GivenIds(tree, IdKind(request));
    auto unknown = [&given](const QString& why, int code = -1) {
        Answer answer = Unknown(why, code);
        answer.given = given;
        return answer;
    };

    // The documented form: the document element "corvane" first in the text
    // (an XML declaration may stand before it: it says nothing of the
    // answer), nothing but elements, attributes and text.
    static const QString kRoot = QStringLiteral("corvane");
    QStringView body(reply);
    if (body.startsWith(QLatin1String("<?xml "))) {
        const qsizetype end = body.indexOf(QLatin1String("?>"));
        body = end < 0 ? QStringView() : body.mid(end + 2);
    }
    if (tree.Name(root) != kRoot || !body.startsWith(QString(QLatin1Char('<') + kRoot)))
        return unknown(QStringLiteral("its document element is not the first thing in it or not <corvane>"));
    if (body.contains(QLatin1String("<!")) || body.contains(QLatin1String("<?")))
        return unknown(QStringLiteral("it carries a comment, a CDATA section or a processing instruction"));
    if (!CarriesSession(request) && reply.contains(QLatin1Char('&')))
        return unknown(QStringLiteral("it carries a reference where its answer carries plain text"));

    // The document element carries the dictionary versions at most.
    const int rootAttributes = (tree.HasAttribute(root, QLatin1String("service")) ? 1 : 0)
                               + (tree.HasAttribute(root, QLatin1String("commission")) ? 1 : 0);
    if (tree.AttributeCount(root) != rootAttributes)
        return unknown(QStringLiteral("its document element carries attributes an answer does not carry"));
    // Exactly one answer, and nothing beside it.
    const QList<int> answers = tree.Children(root);
    const QString operationName = Operation(request);
    if (answers.size() != 1 || tree.Name(answers.first()) != operationName) {
        int own = 0;
        for (int element : answers)
            own += tree.Name(element) == operationName ? 1 : 0;
        return unknown(own > 1    ? QStringLiteral("it carries %1 answers").arg(own)
                       : own == 0 ? QStringLiteral("it carries no <%1> answer").arg(operationName)
                                  : QStringLiteral("it carries elements beside its answer"));
    }
    if (!tree.OwnText(root).trimmed().isEmpty())
        return unknown(QStringLiteral("it carries text beside its answer"));
    const int operation = answers.first();
    if (tree.AttributeCount(operation) != 1 || !tree.HasAttribute(operation, QLatin1String("error")))
        return unknown(QStringLiteral("its answer carries no result code or other attributes beside it"));
    const QString written = tree.Attribute(operation, QLatin1String("error"));
    qint64 number = 0;
    if (!Written(written, &number, 4)
        || !reply.contains(QStringLiteral("<%1 error=\"%2\"").arg(operationName, written)))
        return unknown(QStringLiteral("its result code is not written as plain digits"));
    const int code = int(number);
    if (!tree.OwnText(operation).trimmed().isEmpty())
        return unknown(QStringLiteral("its answer holds text beside its elements"), code);

    QString why;
    switch (AnswerMeaning::Of(code, DoneCode(request), {kEveryChange, ExtraRefusals(request)})) {
    case Meaning::Done: {
        if (!Fits(tree, operation, DoneParts(request), &why) || !Proves(request, tree, operation, sent, &why))
            return unknown(QStringLiteral("its success does not prove the request: ") + why, code);
        Answer answer;
        answer.meaning = Meaning::Done;
        answer.code = code;
        answer.given = given;
        return answer;
    }
    case Meaning::Refused: {
        if (!Fits(tree, operation, RefusedParts(request), &why) || !RefusesThis(request, tree, operation, sent, &why))
            return unknown(QStringLiteral("its refusal %1 does not fit the request: ").arg(code) + why, code);
        Answer answer;
        answer.meaning = Meaning::Refused;
        answer.code = code;
        answer.given = given;
        return answer;
    }
    case Meaning::Unknown:
        break;
    }
    return unknown(QStringLiteral("the code %1 does not say that nothing was done").arg(code), code);
}

} // namespace KylChange
