#ifndef PAYMENTCHECKS_H
#define PAYMENTCHECKS_H

#include <QDateTime>
#include <QList>
#include <QString>

#include "common/records_payments.h"
#include "common/records_providers.h"

// The settings the payment checks read (from "config.xml").
struct PaymentCheckSettings
{
    bool confirmPayments = false;
    bool useSoftThreshold = false;
    int softThreshold = 0;
    bool useHardThreshold = false;
    int hardThreshold = 0;
    int checkType = 0;    // 0 none, 1 same payment data, 2 same data and amounts
    int checkPeriod = 0;  // days looked back, plus one
    bool discardDuplicates = false;
};

// The amounts a computation left in the payment window.
struct PaymentAmounts
{
    int entered = 0;
    int accounted = 0;
    int cost = 0;
};

// The checks of a payment before it is registered, in the payment window's
// order, without the window: each answers the refusal text, empty when the
// payment passes.
namespace PaymentChecks {

extern const QString kFieldInvalid;        // "Поле [%1] заполнено некорректно"
extern const QString kEnteredInvalid;
extern const QString kAccountedInvalid;
extern const QString kFavouriteChanged;
extern const QString kNotWholeRoubles;
extern const QString kBelowMinimum;
extern const QString kAboveMaximum;
extern const QString kAccountedAboveEntered;
extern const QString kFineDiffers;
extern const QString kConfirm;
extern const QString kSoftThreshold;
extern const QString kHardThreshold;
extern const QString kDuplicateRefused;
extern const QString kDuplicateQuestion;
extern const QString kRegistered;
extern const QString kQuestionTitle;       // "Подтверждение проведения платежа"

// The server id of the traffic-fine provider, whose last field carries the
// fine in roubles.
constexpr int kFineProviderID = 262;

// The first step of the amount checks: the entered box read as the amount
// typed (CommissionCalculator::ReadEnteredAmount), then the accounted box
// acceptable.
QString AmountBoxesRefusal(const QString& enteredText, const QString& accountedText);
// The amount checks: the boxes (AmountBoxesRefusal), whole roubles under a rounding
// rule, the provider's limits (on the accounted amount), accounted not above
// entered, and the fine.
QString AmountsRefusal(const Provider& provider, const QString& enteredText, const QString& accountedText,
                       const PaymentAmounts& amounts, const QString& lastFieldValue);
// Whether the soft threshold asks its question.
bool AsksSoftThreshold(const PaymentCheckSettings& settings, int entered);
QString HardThresholdRefusal(const PaymentCheckSettings& settings, int entered);

// The operator's cost registered: at most the fixed sum when there is one.
int RegisteredCost(const Provider& provider, int cost);
// The accounted amount stored: the credited amount plus the registered cost.
int StoredAccounted(const Provider& provider, const PaymentAmounts& amounts);
// Where the duplicate check looks: from now minus (period + 1) days to now.
QDateTime DuplicatesFrom(const PaymentCheckSettings& settings, const QDateTime& now);
// The first payment of the list that the new one repeats; -1 when none (or
// when the check is off). Cancelled payments never count.
int FindDuplicate(const PaymentCheckSettings& settings, const QList<Payment>& recent, const QString& paymentData,
                  const Provider& provider, const PaymentAmounts& amounts);

// The record handed to the request queue.
Payment MakePayment(const Provider& provider, const PaymentAmounts& amounts, const QString& paymentData,
                    const QDateTime& now);

} // namespace PaymentChecks

#endif // PAYMENTCHECKS_H
