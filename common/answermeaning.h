#ifndef ANSWERMEANING_H
#define ANSWERMEANING_H

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <initializer_list>

// What an answer means for a request that changes something (a payment, a
// move of money, a sale on the fiscal register): done, refused with nothing
// done, or unknown. The one form every judge of such answers shares: the
// processing server's (ProcessingAnswer, app/payments/processinganswer.h),
// the wallet server's (KylChange::Judge, wallet/parsers/kylchangeanswer.h)
// and the fiscal register's (IskraWinDriver::Classify).
//
// Default deny. A code is a refusal only where the answering side's
// documentation says nothing was done; each road lists those codes in a
// table of its own, with the reason beside each. The code of success is done
// only when the road's judge has seen the answer prove it. Everything else,
// a code no table lists included, is unknown: it may have been done.
namespace AnswerMeaning {

enum class Meaning {
    Done,     // carried out, and the answer proves it
    Refused,  // the answer says nothing was done
    Unknown   // it may have been done
};

// A code the documentation gives for a request refused with nothing done.
struct Refusal
{
    int code;
    // Why the code says nothing was done (for the reader of the table).
    const char* why;
    // A refusal for the time being: the same request may go again later and
    // be taken then (a fault or a shortage that passes).
    bool passes = false;
};

// A table of refusals kept in a static array, read in place.
class Refusals
{
public:
    constexpr Refusals() = default;
    template <std::size_t N>
    constexpr Refusals(const Refusal (&table)[N]) : first(table), count(N)
    {
    }

    // The entry of `code`; null when the table does not list it.
    const Refusal* Find(int code) const;
    bool Lists(int code) const { return Find(code) != nullptr; }
    // The codes listed, in the table's order.
    QList<int> Codes() const;

private:
    const Refusal* first = nullptr;
    std::size_t count = 0;
};

// What a code read from an answer means: Done for `doneCode` (the caller has
// checked the rest of the proof), Refused where one of `tables` lists it,
// Unknown for every other code.
Meaning Of(int code, int doneCode, std::initializer_list<Refusals> tables);
// The same where more than one code says done.
Meaning Of(int code, std::initializer_list<int> doneCodes, std::initializer_list<Refusals> tables);

// The entry that lists `code` in the first of `tables` that does; null when
// none does.
const Refusal* Find(int code, std::initializer_list<Refusals> tables);

// Whether an answer whose code is a refusal still shows that nothing was
// done, given the texts of what it carries where the server writes the id of
// what it made for the request (the processing server's "paymentid" of a
// payment, the wallet server's "id" of a payment): only where it carries no
// such id, or exactly one written "0" (the processing server writes the
// element in every answer, 0 where it made nothing). Decided here once for
// every road, since the two servers' documentation says nothing of it: an id
// above 0 (or one that cannot be read as 0) names something the server made
// for this very request, so the refusal code no longer shows that nothing
// was done; such an answer is unknown. Reading it as refused would let the
// request be made again (a payment paid twice); reading it as unknown only
// asks (the processing road sends the payment again, which the server takes
// once by its local id, and follows its status; the wallet tells the customer
// to look at the history).
bool NamesNothingMade(const QStringList& ids);

// Plain decimal digits, nothing else (no sign, no blank), at most
// `maxDigits` of them: the form every number of the protocols is written in.
// An answer's code or id in any other form is not read.
bool PlainNumber(const QString& text, qint64* value, int maxDigits = 18);

} // namespace AnswerMeaning

#endif // ANSWERMEANING_H
