/*
 * Checks the amounts and options of a new payment and builds the payment record to store. All
 * amounts are whole kopecks. The refusal functions return the first failing message, or an empty
 * string when everything passes. AmountsRefusal checks the amount boxes first, then the provider's
 * limits; AsksSoftThreshold and HardThresholdRefusal decide whether to ask or refuse by the
 * entered amount. FindDuplicate and MakePayment use the same stored accounted sum, which is the
 * accounted amount plus the capped cost from RegisteredCost.
 */
#include "paymentchecks.h"

#include "commission.h"

namespace PaymentChecks {

const QString kFieldInvalid = QStringLiteral("Поле [%1] заполнено некорректно");
const QString kEnteredInvalid = QStringLiteral("Поле [Внесенная сумма] заполнено некорректно");
const QString kAccountedInvalid = QStringLiteral("Поле [К зачислению] заполнено некорректно");
const QString kFavouriteChanged = QStringLiteral("Реквизиты платежа были изменены, будет произведен перерасчет комиссии");
const QString kNotWholeRoubles = QStringLiteral(
    "Поле [К зачислению] заполнено некорректно, для выбранного провайдера сумма должна быть целым числом");
const QString kBelowMinimum = QStringLiteral("Сумма платежа меньше минимально допустимой");
const QString kAboveMaximum = QStringLiteral("Сумма платежа превышает максимально допустимую");
const QString kAccountedAboveEntered = QStringLiteral("Сумма к зачислению превышает внесенную сумму");
const QString kFineDiffers = QStringLiteral("Сумма к зачислению не равна сумме штрафа");
const QString kConfirm = QStringLiteral("Вы действительно хотите провести платеж?");
const QString kSoftThreshold = QStringLiteral(
    "Сумма платежа равна или превышает указанный в настройках порог. Вы действительно хотите провести платеж?");
const QString kHardThreshold = QStringLiteral(
    "Сумма платежа равна или превышает установленый в настройках порог. Проведение платежа запрещено.");
const QString kDuplicateRefused = QStringLiteral(
    "За указанный в настройках период найден платеж с совпадающими реквизитами. Согласно настройкам проведение "
    "дублирующегося платежа запрещено.");
const QString kDuplicateQuestion = QStringLiteral(
    "За указанный в настройках период найден платеж с совпадающими реквизитами. Вы действительно хотите провести "
    "платеж?");
const QString kRegistered = QStringLiteral("Платеж успешно добавлен в обработку");
const QString kQuestionTitle = QStringLiteral("Подтверждение проведения платежа");

QString AmountBoxesRefusal(const QString& enteredText, const QString& accountedText)
{
    // An entered text that is no amount typed ("1e3") is refused at its own
    // box, before the accounted box it left empty.
    if (!CommissionCalculator::ReadEnteredAmount(enteredText, nullptr))
        return kEnteredInvalid;
    if (!CommissionCalculator::IsAcceptableAmount(accountedText))
        return kAccountedInvalid;
    return QString();
}

QString AmountsRefusal(const Provider& provider, const QString& enteredText, const QString& accountedText,
                       const PaymentAmounts& amounts, const QString& lastFieldValue)
{
    const QString boxes = AmountBoxesRefusal(enteredText, accountedText);
    if (!boxes.isEmpty())
        return boxes;
    // A provider that takes only whole roubles refuses any leftover kopecks. For example, an
    // accounted 15050 leaves 50 and is refused, while 15000 passes.
    if (provider.RoundAmount != 0 && amounts.accounted % 100 != 0)
        return kNotWholeRoubles;
    if (double(amounts.accounted) < provider.MinAmount)
        return kBelowMinimum;
    if (double(amounts.accounted) > provider.MaxAmount)
        return kAboveMaximum;
    if (amounts.accounted > amounts.entered)
        return kAccountedAboveEntered;
    // A fine must be paid in exactly the amount read from the last field. A last field that cannot
    // be read as an amount is refused too.
    if (provider.ProviderID == kFineProviderID) {
        int fine = 0;
        if (!CommissionCalculator::ParseAmount(lastFieldValue, &fine) || fine != amounts.accounted)
            return kFineDiffers;
    }
    return QString();
}

bool AsksSoftThreshold(const PaymentCheckSettings& settings, int entered)
{
    // The question is asked only below an active hard threshold. For example, with soft 10000 and
    // hard 50000, an entered 20000 asks, and 60000 is refused by HardThresholdRefusal instead.
    return settings.useSoftThreshold && entered >= settings.softThreshold
           && (!settings.useHardThreshold || entered < settings.hardThreshold);
}

QString HardThresholdRefusal(const PaymentCheckSettings& settings, int entered)
{
    return settings.useHardThreshold && entered >= settings.hardThreshold ? kHardThreshold : QString();
}

int RegisteredCost(const Provider& provider, int cost)
{
    // A non-zero FixedTax caps the cost. For example, FixedTax 500 with cost 700 gives 500; cost
    // 300 stays 300.
    return provider.FixedTax != 0 && cost > provider.FixedTax ? provider.FixedTax : cost;
}

int StoredAccounted(const Provider& provider, const PaymentAmounts& amounts)
{
    return amounts.accounted + RegisteredCost(provider, amounts.cost);
}

QDateTime DuplicatesFrom(const PaymentCheckSettings& settings, const QDateTime& now)
{
    // The window is one day wider than the period. For example, checkPeriod 0 looks back 1 day,
    // and 3 looks back 4 days.
    return now.addDays(-(qint64(settings.checkPeriod) + 1));
}

int FindDuplicate(const PaymentCheckSettings& settings, const QList<Payment>& recent, const QString& paymentData,
                  const Provider& provider, const PaymentAmounts& amounts)
{
    // checkType 0 turns the check off, 1 matches on details alone, and any other value also needs
    // both amounts to match. The result is an index into `recent`, or -1.
    if (settings.checkType == 0)
        return -1;
    const double stored = StoredAccounted(provider, amounts);
    for (int i = 0; i < recent.size(); ++i) {
        const Payment& payment = recent.at(i);
        // Cancelled payments never count as duplicates.
        if (payment.Cancelled || payment.PaymentData != paymentData)
            continue;
        if (settings.checkType == 1)
            return i;
        // Amounts are whole kopecks held in floating point: compare them whole.
        if (qRound64(payment.AcceptedAmount) == amounts.entered && qRound64(payment.AccountedAmount) == qRound64(stored))
            return i;
    }
    return -1;
}

Payment MakePayment(const Provider& provider, const PaymentAmounts& amounts, const QString& paymentData,
                    const QDateTime& now)
{
    Payment payment(0, 0, provider.ProviderID, provider.Name, amounts.entered, StoredAccounted(provider, amounts),
                    paymentData, -1, 0, now, now, false);
    // Cost is set after construction, so it holds the same capped cost that was added into the
    // stored accounted sum.
    payment.Cost = RegisteredCost(provider, amounts.cost);
    return payment;
}

} // namespace PaymentChecks
