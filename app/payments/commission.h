#ifndef COMMISSION_H
#define COMMISSION_H

#include <QDateTime>
#include <QList>
#include <QString>

#include "common/records_providers.h"
#include "common/records_taxes.h"

// What one computation of the commission gives for an entered amount. When
// the amount cannot be served ("served" false) the window empties its
// accounted-amount box, shows the bare "Комиссия:" and keeps the amounts of
// the last computation.
struct CommissionResult
{
    bool served = false;
    int entered = 0;       // kopecks handed over
    int accounted = 0;     // kopecks credited to the payer's account
    int operatorCost = 0;  // the operator's part of the commission
    int total = 0;         // the whole commission: entered - accounted
    bool favourite = false;
    QString accountedText;  // the accounted-amount box
    QString taxText;        // the commission label
};

// How the threshold scale answers for an amount.
struct ThresholdOutcome
{
    enum Kind
    {
        NoRow,         // no scale, or the amount is above every threshold
        NoCommission,  // the row found takes nothing
        Commission     // the row found leaves "accounted"
    };
    Kind kind = NoRow;
    int accounted = 0;
};

// The commission of one provider, without widgets: the agent's commission by
// the threshold scale or the default percentage, the night and weekend
// margins, the operator's cost, the fixed sum, the minimum and maximum, and
// the provider's rounding rule. All amounts are kopecks; the server checks
// them, so every step keeps its precision: percentages are taken by the rate
// rule (p x 100 in single precision, rounded half to even, then a x P / 10000
// truncated) except the minimum and maximum, taken by the float rule (p x a /
// 100 in single precision, truncated toward zero).
class CommissionCalculator
{
public:
    // The pattern of both amount boxes; its "." stands for any character, so
    // "12,50" is acceptable and read as 12.50.
    static const QString kAmountPattern;
    static const QString kBareTaxLabel;  // "Комиссия:"

    CommissionCalculator() = default;
    CommissionCalculator(const Provider& provider, const QList<Tax>& scale, const PaymentMargin& margin);

    // The rates of another provider: its record, its threshold scale (any
    // order) and the margin in force for it (ProviderID -1: none).
    void SetRates(const Provider& provider, const QList<Tax>& scale, const PaymentMargin& margin);
    const Provider& Rates() const { return provider; }
    const QList<Tax>& Scale() const { return scale; }
    const PaymentMargin& Margin() const { return margin; }

    // p x 100 in single precision, rounded to the nearest whole number, a
    // value halfway going to the even neighbour.
    static qint64 RatePercent(float percent);
    // a x RatePercent(p) / 10000, truncated toward zero.
    static qint64 RateShare(qint64 amount, float percent);
    // p x a / 100 in single precision, truncated toward zero.
    static qint64 FloatShare(qint64 amount, float percent);

    // Whether a text is acceptable input for an amount box.
    static bool IsAcceptableAmount(const QString& text);
    // The kopecks of an amount text ("," read as "."), rounded half to even;
    // false for a text that is no decimal number (an exponent, a space or a
    // second separator included) or whose kopecks do not fit a signed 32-bit
    // amount.
    static bool ParseAmount(const QString& text, int* kopecks);
    // The one reader of an entered amount (the payment window's box, the
    // import's amount): acceptable input that reads as the decimal amount
    // typed, its kopecks in `kopecks`. "1e3" fits the pattern, whose "."
    // stands for any character, but is no amount typed: false.
    static bool ReadEnteredAmount(const QString& text, int* kopecks);

    // The operator's cost for an amount: 0 for a non-positive amount and for a
    // provider without a maximum; otherwise the larger of PayCost and
    // PayCostAppend plus the PayCostPercents share.
    int OperatorCost(int amount) const;
    // The amount left by the threshold scale.
    ThresholdOutcome ThresholdFor(int amount) const;
    // The same in the window's old form: the amount itself when no row
    // applies, 0 when the row takes nothing, else what the row leaves (a row
    // that takes the whole amount leaves 0 - so it answers -1 there, never the
    // "no commission" 0).
    int TaxByThreshold(int amount) const;
    // The amount left by the default percentage.
    int TaxByDefault(int amount) const;

    // The margin percentage in force at a moment (rate rule), 0 for none:
    // the weekend one on Saturdays and Sundays when set, otherwise the night
    // one strictly inside the night window.
    qint64 MarginPercent(const QDateTime& now) const;
    // Whether a time lies strictly inside a night window; a window whose end
    // is before its start crosses midnight, one whose start equals its end is
    // empty.
    static bool InsideNight(const QTime& start, const QTime& end, const QTime& time);

    // The commission of an entered amount text. "favourite" tells whether the
    // provider and the first field's text are a favourite account pair.
    CommissionResult Compute(const QString& enteredText, bool favourite, const QDateTime& now) const;

    // The commission information shown under the amounts (HTML), empty when
    // the provider takes no commission.
    QString Information(const QDateTime& now) const;

    // Roubles in the general form with up to six significant digits, never in
    // exponent form.
    static QString ShortRoubles(double roubles);

private:
    CommissionResult Finish(qint64 entered, qint64 accounted, qint64 cost, qint64 total, bool favourite) const;

    Provider provider;
    QList<Tax> scale;
    PaymentMargin margin{0, -1, false, 0, QTime(), QTime(), false, 0};
};

#endif // COMMISSION_H
