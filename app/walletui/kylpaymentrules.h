#ifndef KYLPAYMENTRULES_H
#define KYLPAYMENTRULES_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "kylrecords.h"

// What the wallet payment window shows and checks for an entered amount.
// `accountedText` and `taxText` are the texts of the amount-to-credit box and
// the commission label; the amounts are set only for Credited.
struct KylEstimate
{
    enum Outcome
    {
        Refused,       // not acceptable input, no number, or too large: box emptied
        BelowMinimum,  // below the service's minimum: box emptied
        CostTakesAll,  // the operator's cost takes the whole amount: "0.00"
        NothingLeft,   // the commission leaves nothing to credit: "0.00"
        Credited       // a positive amount to credit
    };
    Outcome outcome = Refused;
    int entered = 0;       // kopecks handed over
    int accounted = 0;     // kopecks credited (after the service's rounding)
    int operatorPart = 0;  // the operator's part of the commission
    int commission = 0;    // entered - accounted
    QString accountedText;
    QString taxText;
};

// The rules of a wallet payment without its window: the estimate of the
// commission, the limits and commission texts of a service, the payment data
// and the fine check. Amounts are kopecks in 64 bits; the percentages of the
// minimum and maximum are taken in single precision and truncated toward
// zero, as the wallet server takes them.
class KylPaymentRules
{
public:
    static const QString kBareTaxLabel;  // "Комиссия:"
    static constexpr int kFineService = 262;

    // The operator's cost of an amount: 0 for a non-positive amount or a
    // service without a maximum (MaxTax 0); otherwise PayCostAppend plus
    // amount x hundredths / 10000 (hundredths: PayCostPercents x 100 rounded),
    // but not less than PayCost.
    static qint64 OperatorCost(const Service& service, qint64 amount);
    // The estimate for the text of the entered-amount box.
    static KylEstimate Estimate(const Service& service, const QString& enteredText);

    // Whether a text is acceptable in an amount box: "^[1-9]{1}[0-9]*(.[0-9]{1,2})?$".
    static bool IsAcceptableAmount(const QString& text);
    // Roubles text ("," read as ".") as kopecks; false for no number or a sum
    // that does not fit 32-bit kopecks.
    static bool ParseRoubles(const QString& text, int* kopecks);
    // Whether an amount box may hold a text as it is typed: digits with one
    // point or comma before at most two more, on the way to an acceptable
    // amount that fits 32-bit kopecks.
    static bool AmountCanStand(const QString& text);
    // Why an amount box refuses a text, in words for the customer (the
    // maximum named is the service's); empty when it does not.
    static QString AmountRefusal(const QString& text, const Service& service);

    // The limits text under the commission box.
    static QString LimitsText(const Service& service);
    // The commission rules text (rich text).
    static QString RulesText(const Service& service);

    // The payment data of field values: values joined with tab characters,
    // an empty value as a single blank. The request writes each tab as the
    // character reference "&#x09;".
    static QString JoinPaymentData(const QStringList& values);
    // Roubles of kopecks in the general number form (no exponent).
    static QString GeneralRoubles(qint64 kopecks);
    // A percentage in the general number form (six significant digits).
    static QString GeneralNumber(double value);
};

#endif // KYLPAYMENTRULES_H
