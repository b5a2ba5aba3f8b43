/*
 * Sorts an answer's code into Done, Refused or Unknown by scanning refusal tables in place, and
 * reads ids and codes written as plain digits. Done codes are matched before any table, so a code
 * both done and listed reads Done.
 */
#include "answermeaning.h"

namespace AnswerMeaning {

const Refusal* Refusals::Find(int code) const
{
    for (std::size_t i = 0; i < count; ++i) {
        if (first[i].code == code)
            return first + i;
    }
    return nullptr;
}

QList<int> Refusals::Codes() const
{
    QList<int> codes;
    codes.reserve(qsizetype(count));
    for (std::size_t i = 0; i < count; ++i)
        codes.append(first[i].code);
    return codes;
}

const Refusal* Find(int code, std::initializer_list<Refusals> tables)
{
    for (const Refusals& table : tables) {
        // The first table listing the code wins; a later table's entry for it is never reached.
        if (const Refusal* found = table.Find(code))
            return found;
    }
    return nullptr;
}

Meaning Of(int code, int doneCode, std::initializer_list<Refusals> tables)
{
    if (code == doneCode)
        return Meaning::Done;
    return Find(code, tables) ? Meaning::Refused : Meaning::Unknown;
}

Meaning Of(int code, std::initializer_list<int> doneCodes, std::initializer_list<Refusals> tables)
{
    for (int done : doneCodes) {
        if (code == done)
            return Meaning::Done;
    }
    return Find(code, tables) ? Meaning::Refused : Meaning::Unknown;
}

bool NamesNothingMade(const QStringList& ids)
{
    // Only the exact text "0" counts: {"00"} or {"0", "0"} name something made.
    return ids.isEmpty() || (ids.size() == 1 && ids.first() == QLatin1String("0"));
}

bool PlainNumber(const QString& text, qint64* value, int maxDigits)
{
    // Capping digits at 18 keeps number below 10^18, inside qint64, so the loop cannot overflow;
    // "007" reads as 7.
    if (text.isEmpty() || text.size() > maxDigits || maxDigits > 18)
        return false;
    qint64 number = 0;
    for (const QChar ch : text) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
        number = number * 10 + (ch.unicode() - '0');
    }
    *value = number;
    // The value is written only here, so any refusal leaves it untouched.
    return true;
}

} // namespace AnswerMeaning
