#include "processinganswer.h"

#include <QDomElement>

#include <algorithm>
#include <climits>

namespace ProcessingAnswer {

namespace {

using AnswerMeaning::Refusal;

// ---------------------------------------------------------------------------
// The codes of a payment's answer that say nothing was done.
//
// Only these are refusals. The rest say nothing of what the server did:
//   510 "Повтор идентификатора платежа"  the server holds a payment with this
//                                        local id already: it may be this one
//                                        (kHeldCode says what follows: a
//                                        refusal only on a first send)
//   517                                  the workstation's own mark of a
//                                        payment given up; no answer of the
//                                        server's
// and any code the server's table does not hold.

const Refusal kPaymentRefusals[] = {
    // For the time being: the payment was not taken and goes again.
    {300, "\"Не отправлен, технические проблемы на сервере\": the server could not take the payment now", true},
    {301, "\"Не отправлен, нет денег на счете\": the agent's account is empty, the payment was not taken", true},
    {303, "\"Не отправлен, недостаточно средств для платежа\": the agent's funds are short of it, it was not taken",
     true},
    // For good: the payment was checked and refused before anything was paid.
    {302, "\"Ошибка получения параметров агента\": the server could not read the agent's parameters and took "
          "nothing of the payment"},
    {511, "\"Неправильный провайдер\": no such provider, nothing was paid to it"},
    {512, "\"Сумма платежа меньше минимальной\": the amount was refused before it was paid"},
    {513, "\"Сумма платежа больше максимальной\": the amount was refused before it was paid"},
    {514, "\"Комиссия превышает допустимую\": the commission was refused before anything was paid"},
    {516, "\"Некорректные данные платежа\": the payment's details were refused before anything was paid"},
};

// The codes of an abandon's answer that say nothing was done.
const Refusal kAbandonRefusals[] = {
    {214, "\"Платеж в требуемом состоянии на сервере не найден\": there is nothing the server could cancel"},
    {215, "\"Платеж уже отменен\": cancelled before; this request cancelled nothing"},
    {300, "\"Технические проблемы на сервере, отмена платежа в данный момент невозможна\": nothing was cancelled"},
};

// The result codes of a payment taken by the server.
constexpr std::initializer_list<int> kAcceptedCodes = {100, 200};

// A plain number that fits an int.
bool PlainInt(const QString& text, int* value)
{
    qint64 number = 0;
    if (!AnswerMeaning::PlainNumber(text, &number, 10) || number > INT_MAX)
        return false;
    *value = int(number);
    return true;
}

// The children of `element` named `name`.
QList<QDomElement> Children(const QDomElement& element, const QString& name)
{
    QList<QDomElement> children;
    for (QDomElement child = element.firstChildElement(name); !child.isNull();
         child = child.nextSiblingElement(name))
        children.append(child);
    return children;
}

// The one child named `name`, read as a plain number that fits an int.
bool OneNumber(const QDomElement& element, const QString& name, int* value)
{
    const QList<QDomElement> children = Children(element, name);
    return children.size() == 1 && PlainInt(children.first().text(), value);
}

// The local id an answer is about, read as the server may write it: the
// first "localid", blanks around it allowed. Which payment an answer means
// is read leniently, so that two answers about one payment are seen as two
// however each is written; whether it proves anything is read strictly.
bool NamedLocalId(const QDomElement& answer, int* localId)
{
    const QDomElement element = answer.firstChildElement(QStringLiteral("localid"));
    bool ok = false;
    const int value = element.isNull() ? 0 : element.text().trimmed().toInt(&ok);
    if (ok)
        *localId = value;
    return ok;
}

// The "error" attribute in plain digits.
bool ReadCode(const QDomElement& answer, int* code)
{
    return answer.hasAttribute(QStringLiteral("error")) && PlainInt(answer.attribute(QStringLiteral("error")), code);
}

Answer Unknown(const QString& why, int code = -1)
{
    Answer answer;
    answer.code = code;
    answer.why = why;
    return answer;
}

// A readable answer: done or refused, with its code and the id it gives.
Answer Judged(Meaning meaning, int code, int serverId = 0)
{
    Answer answer;
    answer.meaning = meaning;
    answer.code = code;
    answer.serverId = serverId;
    return answer;
}

QList<int> Sorted(QList<int> codes)
{
    std::sort(codes.begin(), codes.end());
    return codes;
}

} // namespace

QMap<int, Answer> JudgePayments(const QDomElement& root)
{
    QMap<int, QList<QDomElement>> byLocalId;
    const QDomNodeList elements = root.elementsByTagName(QStringLiteral("payment"));
    for (int i = 0; i < elements.size(); ++i) {
        const QDomElement element = elements.at(i).toElement();
        int localId = 0;
        if (NamedLocalId(element, &localId))
            byLocalId[localId].append(element);
    }
    QMap<int, Answer> judged;
    for (auto it = byLocalId.cbegin(); it != byLocalId.cend(); ++it)
        judged.insert(it.key(), JudgePayment(it.key(), it.value()));
    return judged;
}

Answer JudgePayment(int localId, const QList<QDomElement>& answers)
{
    if (answers.isEmpty())
        return Unknown(QStringLiteral("no answer names it"));
    if (answers.size() > 1)
        return Unknown(QStringLiteral("%1 answers name it").arg(answers.size()));
    const QDomElement& element = answers.first();
    int code = -1;
    if (!ReadCode(element, &code))
        return Unknown(QStringLiteral("its result code is absent or not a plain number"));
    int named = 0;
    if (!OneNumber(element, QStringLiteral("localid"), &named) || named != localId)
        return Unknown(QStringLiteral("its local id is not named once in plain digits"), code);

    switch (AnswerMeaning::Of(code, kAcceptedCodes, {kPaymentRefusals})) {
    case Meaning::Done: {
        // An accepted payment carries the id the server gave it.
        int serverId = 0;
        if (!OneNumber(element, QStringLiteral("paymentid"), &serverId) || serverId <= 0)
            return Unknown(QStringLiteral("its acceptance %1 carries no server payment id above 0").arg(code), code);
        return Judged(Meaning::Done, code, serverId);
    }
    case Meaning::Refused: {
        // A refusal names no payment of the server's: one that does is
        // unknown (AnswerMeaning::NamesNothingMade says why).
        QStringList ids;
        for (const QDomElement& id : Children(element, QStringLiteral("paymentid")))
            ids.append(id.text());
        if (!AnswerMeaning::NamesNothingMade(ids))
            return Unknown(QStringLiteral("its refusal %1 carries a server payment id").arg(code), code);
        Answer answer = Judged(Meaning::Refused, code);
        answer.passes = AnswerMeaning::Find(code, {kPaymentRefusals})->passes;
        return answer;
    }
    case Meaning::Unknown:
        break;
    }
    Answer answer = Unknown(code == kHeldCode
                                ? QStringLiteral("the server holds a payment with this local id already")
                                : QStringLiteral("the code %1 does not say that nothing was done").arg(code),
                            code);
    answer.held = code == kHeldCode;
    return answer;
}

Answer JudgeAbandon(const QDomElement& abandon)
{
    if (abandon.isNull())
        return Unknown(QStringLiteral("it carries no answer"));
    int code = -1;
    if (!ReadCode(abandon, &code))
        return Unknown(QStringLiteral("its result code is absent or not a plain number"));
    switch (AnswerMeaning::Of(code, 100, {kAbandonRefusals})) {
    case Meaning::Done: {
        int transaction = 0;
        if (!OneNumber(abandon, QStringLiteral("transid"), &transaction) || transaction <= 0)
            return Unknown(QStringLiteral("its success carries no transaction above 0"), code);
        return Judged(Meaning::Done, code, transaction);
    }
    case Meaning::Refused:
        return Judged(Meaning::Refused, code);
    case Meaning::Unknown:
        break;
    }
    return Unknown(QStringLiteral("the code %1 does not say that nothing was done").arg(code), code);
}

Answer JudgeCollection(const QDomElement& collection)
{
    if (collection.isNull())
        return Unknown(QStringLiteral("it carries no answer"));
    int code = -1;
    if (!collection.hasAttribute(QStringLiteral("error"))
        || !PlainInt(collection.attribute(QStringLiteral("error")).trimmed(), &code))
        return Unknown(QStringLiteral("its result code is absent or not a number"));
    // No refusal table: no code says the notice was not taken.
    if (AnswerMeaning::Of(code, 100, {}) != Meaning::Done)
        return Unknown(QStringLiteral("the code %1 does not say the notice was taken").arg(code), code);
    return Judged(Meaning::Done, code);
}

bool Accepted(int stateCode)
{
    return AnswerMeaning::Of(stateCode, kAcceptedCodes, {}) == Meaning::Done;
}

bool Refused(int stateCode, int status)
{
    if (stateCode == kGivenUpCode)
        return true;
    // Refused on its first send; held without proof, it is no refusal.
    if (stateCode == kHeldCode)
        return status == 0;
    if (Accepted(stateCode))
        return status == kRefusedStatus;
    const Refusal* refusal = AnswerMeaning::Find(stateCode, {kPaymentRefusals});
    return refusal && !refusal->passes;
}

bool HeldForAnother(int stateCode, int status)
{
    return status == kHeldForAnother && (stateCode == kHeldCode || stateCode == -1);
}

QList<int> PaymentRefusalCodes()
{
    QList<int> codes;
    for (const Refusal& refusal : kPaymentRefusals) {
        if (!refusal.passes)
            codes.append(refusal.code);
    }
    return Sorted(codes);
}

QList<int> PaymentPassingCodes()
{
    QList<int> codes;
    for (const Refusal& refusal : kPaymentRefusals) {
        if (refusal.passes)
            codes.append(refusal.code);
    }
    return Sorted(codes);
}

QList<int> AbandonRefusalCodes()
{
    return Sorted(AnswerMeaning::Refusals(kAbandonRefusals).Codes());
}

} // namespace ProcessingAnswer
