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
        break;
    }
    return AnswerMeaning::Refusals();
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
    // payment's id, the amount moved, a session).
    switch (request) {
    case Request::Payment:
        return {PinState(), Part{"payment", 0, 1, {Leaf("service"), Leaf("accepted")}}};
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

// Plain decimal digits (no sign, no blank), as every number of the protocol.
using AnswerMeaning::PlainNumber;

// A value the answer names once (Fits saw to that) and that must equal what
// was sent; true when it is absent.
bool NamesWhatWasSent(const KylXmlTree& tree, int group, const char* name, qint64 sent, QString* why)
{
    const int element = tree.FirstChild(group, QLatin1String(name));
    if (element == KylXmlTree::kNone)
        return true;
    qint64 value = 0;
    if (PlainNumber(tree.Text(element), &value) && value == sent)
        return true;
    *why = QStringLiteral("its <%1> is not the one sent").arg(QLatin1String(name));
    return false;
}

// The id a success gives: a plain number above 0 that no other request of
// the session was answered with.
bool NewId(const KylXmlTree& tree, int group, const Sent& sent, QString* why)
{
    qint64 id = 0;
    if (!PlainNumber(tree.ChildText(group, QLatin1String("id")), &id) || id <= 0 || id > INT_MAX) {
        *why = QStringLiteral("its id is not a number above 0");
        return false;
    }
    if (sent.takenIds.contains(int(id))) {
        *why = QStringLiteral("its id answers another request");
        return false;
    }
    return true;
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
        qint64 moved = 0;
        if (!PlainNumber(tree.ChildText(account, QLatin1String("transferwait")), &moved) || moved > INT_MAX) {
            *why = QStringLiteral("its amount moved is not a number");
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
        return payment == KylXmlTree::kNone
               || (NamesWhatWasSent(tree, payment, "service", sent.service, why)
                   && NamesWhatWasSent(tree, payment, "accepted", sent.accepted, why));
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

} // namespace

QList<Request> AllRequests()
{
    return {Request::Payment,      Request::Transfer,           Request::SaveTemplate, Request::RemoveTemplate,
            Request::Settings,     Request::Password,           Request::Fingerprint,  Request::FinanceFingerprint,
            Request::Account,      Request::Offer,              Request::RegistrationStart,
            Request::Registration, Request::PasswordReset};
}

QString Operation(Request request)
{
    switch (request) {
    case Request::Payment:
        return QStringLiteral("payment");
    case Request::Transfer:
        return QStringLiteral("transferwaittobalance");
    case Request::SaveTemplate:
        return QStringLiteral("memocreate");
    case Request::RemoveTemplate:
        return QStringLiteral("memodelete");
    case Request::Settings:
        return QStringLiteral("changesettings");
    case Request::Password:
        return QStringLiteral("changepin");
    case Request::Fingerprint:
        return QStringLiteral("changetemplate");
    case Request::FinanceFingerprint:
        return QStringLiteral("changetemplatefinance");
    case Request::Account:
        return QStringLiteral("accountcreate");
    case Request::Offer:
        return QStringLiteral("agree");
    case Request::RegistrationStart:
    case Request::Registration:
        return QStringLiteral("authbylogin");
    case Request::PasswordReset:
        return QStringLiteral("resetpin");
    }
    return QString();
}

QString Name(Request request)
{
    switch (request) {
    case Request::Payment:
        return QStringLiteral("Payment");
    case Request::Transfer:
        return QStringLiteral("TransferWait");
    case Request::SaveTemplate:
        return QStringLiteral("CreateMemo");
    case Request::RemoveTemplate:
        return QStringLiteral("DeleteMemo");
    case Request::Settings:
        return QStringLiteral("ChangeSettings");
    case Request::Password:
        return QStringLiteral("ChangePin");
    case Request::Fingerprint:
        return QStringLiteral("ChangeTemplate");
    case Request::FinanceFingerprint:
        return QStringLiteral("ChangeFinanceTemplate");
    case Request::Account:
        return QStringLiteral("CreateAccount");
    case Request::Offer:
        return QStringLiteral("AcceptAgreement");
    case Request::RegistrationStart:
    case Request::Registration:
        return QStringLiteral("AuthByLogin");
    case Request::PasswordReset:
        return QStringLiteral("ResetPassword");
    }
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

Answer Judge(Request request, const QString& reply, const Sent& sent)
{
    // The envelope's own code: the reply reader gives its digits instead of
    // a document. It says nothing was done only where a document would.
    qint64 envelopeCode = 0;
    if (PlainNumber(reply, &envelopeCode)) {
        const int code = envelopeCode > 9999 ? -1 : int(envelopeCode);
        if (code >= 0 && NothingDoneCodes(request).contains(code)) {
            Answer answer;
            answer.meaning = Meaning::Refused;
            answer.code = code;
            return answer;
        }
        return Unknown(QStringLiteral("the envelope carries the code %1").arg(code), code);
    }

    KylXmlTree tree;
    QString error;
    if (reply.isEmpty() || !tree.Parse(reply, &error))
        return Unknown(QStringLiteral("the reply is no document"));
    const int root = tree.Root();
    if (root == KylXmlTree::kNone)
        return Unknown(QStringLiteral("the reply is no document"));
    // The document element carries the dictionary versions at most.
    const int rootAttributes = (tree.HasAttribute(root, QLatin1String("service")) ? 1 : 0)
                               + (tree.HasAttribute(root, QLatin1String("commission")) ? 1 : 0);
    if (tree.AttributeCount(root) != rootAttributes)
        return Unknown(QStringLiteral("its document element carries attributes an answer does not carry"));
    // Exactly one answer, and nothing beside it.
    const QList<int> answers = tree.Children(root);
    const QString operationName = Operation(request);
    if (answers.size() != 1 || tree.Name(answers.first()) != operationName) {
        int own = 0;
        for (int element : answers)
            own += tree.Name(element) == operationName ? 1 : 0;
        return Unknown(own > 1    ? QStringLiteral("it carries %1 answers").arg(own)
                       : own == 0 ? QStringLiteral("it carries no <%1> answer").arg(operationName)
                                  : QStringLiteral("it carries elements beside its answer"));
    }
    if (!tree.OwnText(root).trimmed().isEmpty())
        return Unknown(QStringLiteral("it carries text beside its answer"));
    const int operation = answers.first();
    if (tree.AttributeCount(operation) != 1 || !tree.HasAttribute(operation, QLatin1String("error")))
        return Unknown(QStringLiteral("its answer carries no result code or other attributes beside it"));
    qint64 number = 0;
    if (!PlainNumber(tree.Attribute(operation, QLatin1String("error")), &number) || number > 9999)
        return Unknown(QStringLiteral("its result code is not a plain number"));
    const int code = int(number);
    if (!tree.OwnText(operation).trimmed().isEmpty())
        return Unknown(QStringLiteral("its answer holds text beside its elements"), code);

    QString why;
    switch (AnswerMeaning::Of(code, DoneCode(request), {kEveryChange, ExtraRefusals(request)})) {
    case Meaning::Done: {
        if (!Fits(tree, operation, DoneParts(request), &why) || !Proves(request, tree, operation, sent, &why))
            return Unknown(QStringLiteral("its success does not prove the request: ") + why, code);
        Answer answer;
        answer.meaning = Meaning::Done;
        answer.code = code;
        return answer;
    }
    case Meaning::Refused: {
        if (!Fits(tree, operation, RefusedParts(request), &why) || !RefusesThis(request, tree, operation, sent, &why))
            return Unknown(QStringLiteral("its refusal %1 does not fit the request: ").arg(code) + why, code);
        Answer answer;
        answer.meaning = Meaning::Refused;
        answer.code = code;
        return answer;
    }
    case Meaning::Unknown:
        break;
    }
    return Unknown(QStringLiteral("the code %1 does not say that nothing was done").arg(code), code);
}

} // namespace KylChange
