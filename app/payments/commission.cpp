/*
 * Computes one provider's commission on an entered amount in kopecks and builds the texts the
 * window shows. SetRates loads the provider record, a threshold scale sorted by threshold, and the
 * margin. Compute reads the text through ReadEnteredAmount and takes the agent's part from
 * ThresholdFor or TaxByDefault. It then subtracts any night or weekend margin, adds OperatorCost,
 * and fits the parts to the fixed sum, the minimum and the maximum before Finish rounds them and
 * formats them. Information describes the same rates as HTML, without any amount.
 */
#include "commission.h"

#include <QRegExp>

#include <algorithm>
#include <cmath>
#include <limits>

const QString CommissionCalculator::kAmountPattern = QStringLiteral("^[1-9]{1}[0-9]*(.[0-9]{1,2})?$");
const QString CommissionCalculator::kBareTaxLabel = QStringLiteral("Комиссия:");

namespace {

// Results are int, so every qint64 intermediate is checked or clamped against the int range before
// it is returned.
constexpr qint64 kMaxAmount = std::numeric_limits<int>::max();
constexpr qint64 kMinAmount = std::numeric_limits<int>::min();

bool FitsAmount(qint64 value)
{
    return value >= kMinAmount && value <= kMaxAmount;
}

// Whole roubles of kopecks, rounded down (toward minus infinity).
qint64 FloorRoubles(qint64 kopecks, qint64 unit)
{
    qint64 quotient = kopecks / unit;
    // Division truncates toward zero, so a negative value with a remainder takes one more step
    // down: -150 kopecks divide to -1 and become -2 here.
    if (kopecks % unit != 0 && kopecks < 0)
        --quotient;
    return quotient;
}

QString Percent(float percent)
{
    // Six significant digits hide the float's binary tail once it is widened to double, so 0.1f
    // prints as "0.1".
    return QString::number(double(percent), 'g', 6);
}

} // namespace

CommissionCalculator::CommissionCalculator(const Provider& provider, const QList<Tax>& scale,
                                           const PaymentMargin& margin)
{
    SetRates(provider, scale, margin);
}

void CommissionCalculator::SetRates(const Provider& provider, const QList<Tax>& scale, const PaymentMargin& margin)
{
    this->provider = provider;
    this->scale = scale;
    // ThresholdFor takes the first row that covers the amount, so the rows must ascend. The stable
    // sort keeps rows with equal thresholds in the order given.
    std::stable_sort(this->scale.begin(), this->scale.end(),
                     [](const Tax& a, const Tax& b) { return a.Threshold < b.Threshold; });
    this->margin = margin;
}

qint64 CommissionCalculator::RatePercent(float percent)
{
    // The product stays single precision, as the servers form it.
    const float hundredths = percent * 100.0f;
    // An overflowing or NaN percentage counts as no rate. For example, 2.5f gives 250.
    if (!std::isfinite(hundredths))
        return 0;
    return qint64(std::nearbyint(double(hundredths)));
}

qint64 CommissionCalculator::RateShare(qint64 amount, float percent)
{
    // Example: 100000 kopecks at 2.5% gives 100000 x 250 / 10000 = 2500.
    return amount * RatePercent(percent) / 10000;
}

qint64 CommissionCalculator::FloatShare(qint64 amount, float percent)
{
    // Both steps stay single precision, so large amounts can lose low digits before the division.
    const float product = percent * float(amount);
    const float share = product / 100.0f;
    if (!std::isfinite(share))
        return 0;
    return qint64(std::trunc(double(share)));
}

bool CommissionCalculator::IsAcceptableAmount(const QString& text)
{
    QRegExp pattern(kAmountPattern, Qt::CaseSensitive, QRegExp::RegExp);
    return pattern.exactMatch(text);
}

bool CommissionCalculator::ParseAmount(const QString& text, int* kopecks)
{
    // A decimal number only: a sign, digits and one separator. The general
    // number reader would also take "1e3" (1000), "inf" or spaces around it.
    qsizetype digits = 0;
    bool separator = false;
    // Each character must be a digit, the first separator, or a sign in first place; anything else
    // rejects the text.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            ++digits;
        else if ((c == QLatin1Char('.') || c == QLatin1Char(',')) && !separator)
            separator = true;
        else if (i != 0 || (c != QLatin1Char('-') && c != QLatin1Char('+')))
            return false;
    }
    if (digits == 0)
        return false;
    bool ok = false;
    const double value = QString(text).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return false;
    // Example: "12,5" reads as 12.5, which gives 1250 kopecks.
    const double rounded = std::nearbyint(value * 100.0);
    if (rounded > double(kMaxAmount) || rounded < double(kMinAmount))
        return false;
    if (kopecks)
        *kopecks = int(rounded);
    return true;
}

bool CommissionCalculator::ReadEnteredAmount(const QString& text, int* kopecks)
{
    // The pattern alone passes "1e3", and the reader alone takes "0.5" or "-5", so both must
    // accept the text.
    return IsAcceptableAmount(text) && ParseAmount(text, kopecks);
}

int CommissionCalculator::OperatorCost(int amount) const
{
    if (amount <= 0)
        return 0;
    // A provider with neither a maximum percentage nor a maximum sum takes no commission, so it
    // has no operator cost either.
    if (provider.MaxTaxPercents == 0 && provider.MaxTax == 0)
        return 0;
    // Example: PayCost 1000, PayCostAppend 500 and 1% of 100000 kopecks (1000) give max(1000,
    // 1500) = 1500.
    const qint64 cost = std::max<qint64>(provider.PayCost,
                                         qint64(provider.PayCostAppend) + RateShare(amount, provider.PayCostPercents));
    return int(std::clamp(cost, kMinAmount, kMaxAmount));
}

ThresholdOutcome CommissionCalculator::ThresholdFor(int amount) const
{
    ThresholdOutcome outcome;
    outcome.accounted = amount;
    for (const Tax& row : scale) {
        // Thresholds are whole roubles and are compared in kopecks. A threshold of 500 covers
        // 40000 kopecks, because 50000 is not below it.
        if (qint64(row.Threshold) * 100 < amount)
            continue;
        // A percentage row takes a share of the amount. Any other row takes its value as roubles:
        // 3% of 40000 takes 1200, and a row of 30 takes 3000.
        const qint64 taken = row.Type ? RateShare(amount, row.Value) : RatePercent(row.Value);
        const qint64 left = qint64(amount) - taken;
        if (left == amount) {
            outcome.kind = ThresholdOutcome::NoCommission;
        } else {
            outcome.kind = ThresholdOutcome::Commission;
            outcome.accounted = int(std::clamp(left, kMinAmount, kMaxAmount));
        }
        return outcome;
    }
    return outcome;
}

int CommissionCalculator::TaxByThreshold(int amount) const
{
    const ThresholdOutcome outcome = ThresholdFor(amount);
    switch (outcome.kind) {
    case ThresholdOutcome::NoRow:
        return amount;
    case ThresholdOutcome::NoCommission:
        return 0;
    case ThresholdOutcome::Commission:
        return outcome.accounted == 0 ? -1 : outcome.accounted;
    }
    return amount;
}

int CommissionCalculator::TaxByDefault(int amount) const
{
    return int(std::clamp(qint64(amount) - RateShare(amount, provider.DefaultTax), kMinAmount, kMaxAmount));
}

bool CommissionCalculator::InsideNight(const QTime& start, const QTime& end, const QTime& time)
{
    if (!start.isValid() || !end.isValid() || !time.isValid() || start == end)
        return false;
    // For a window from 22:00 to 06:00, both 23:00 and 05:00 are inside, but 22:00 itself is not.
    if (start < end)
        return start < time && time < end;
    return time > start || time < end;
}

qint64 CommissionCalculator::MarginPercent(const QDateTime& now) const
{
    if (margin.ProviderID < 0)
        return 0;
    // Qt numbers Monday as 1, so 6 and 7 are the weekend. The weekend margin is checked first, so
    // it wins on a weekend night.
    if (now.date().dayOfWeek() >= 6 && margin.HolidayMode)
        return RatePercent(margin.HolidayValue);
    if (margin.NightMode && InsideNight(margin.StartTime, margin.EndTime, now.time()))
        return RatePercent(margin.NightValue);
    return 0;
}

CommissionResult CommissionCalculator::Compute(const QString& enteredText, bool favourite, const QDateTime& now) const
{
    const CommissionResult reset;
    int parsed = 0;
    if (!ReadEnteredAmount(enteredText, &parsed))
        return reset;
    const qint64 c = parsed;
    if (c < qint64(provider.MinAmount))
        return reset;

    const qint64 fixedTax = provider.FixedTax;
    if (favourite) {
        // A favourite account pays only the operator's cost.
        if (provider.HasNoCommissionGate)
            return Finish(c, c, 0, 0, true);
        // When there is no operator cost, nothing is charged. Otherwise the cost must leave
        // something for the account.
        qint64 m = OperatorCost(int(c));
        if (m <= 0)
            return Finish(c, c, 0, 0, true);
        if (c - m <= 0)
            return reset;
        // A fixed sum that differs from the operator's cost becomes the whole commission in its
        // place.
        if (fixedTax != 0 && m != fixedTax)
            return Finish(c, c - fixedTax, fixedTax, fixedTax, true);
        // The cost is raised to the minimum and then lowered to the maximum, so the maximum wins
        // if the two cross.
        m = std::max(m, std::max<qint64>(provider.MinTax, FloatShare(c, provider.MinTaxPercents)));
        m = std::min(m, std::max<qint64>(provider.MaxTax, FloatShare(c, provider.MaxTaxPercents)));
        return Finish(c, c - m, m, m, true);
    }

    // The agent's commission: the threshold scale, else the default percentage.
    qint64 accounted = 0;
    const ThresholdOutcome threshold = ThresholdFor(int(c));
    switch (threshold.kind) {
    case ThresholdOutcome::NoRow:
        accounted = TaxByDefault(int(c));
        break;
    case ThresholdOutcome::NoCommission:
        accounted = c;
        break;
    case ThresholdOutcome::Commission:
        accounted = threshold.accounted;
        break;
    }
    // A rate that takes the whole amount or more leaves nothing to credit.
    if (accounted <= 0)
        return reset;

    // The night or weekend margin, unless the commission is a fixed sum.
    const qint64 marginPercent = MarginPercent(now);
    if (marginPercent != 0) {
        // Example: 100000 kopecks under a margin of 150 take 1500 more. A fixed sum leaves the
        // margin out.
        const qint64 m = c * marginPercent / 10000;
        if (m > 0 && fixedTax == 0) {
            accounted -= m;
            if (accounted <= 0)
                return reset;
        }
    }

    qint64 u = c - accounted;
    qint64 cost = 0;
    // With HasNoCommissionGate set and nothing taken by the agent, no operator cost is charged.
    if (!(provider.HasNoCommissionGate && accounted == c)) {
        const qint64 k = OperatorCost(int(c));
        if (k > 0 && accounted - k <= 0)
            return reset;
        cost = k > 0 ? k : 0;
    }

    // The two parts are fitted to the fixed sum. With fixedTax 5000, u 1000 and cost 2000, cost is
    // raised to 4000. With u 4000 and cost 2000, u is lowered to 3000.
    if (cost != 0 && fixedTax != 0) {
        if (u + cost < fixedTax)
            cost = fixedTax - u;
        if (u + cost > fixedTax)
            u = fixedTax - cost;
    }

    // The minimum raises the operator's part when there is one, and otherwise the agent's part.
    const qint64 minimum = std::max<qint64>(provider.MinTax, FloatShare(c, provider.MinTaxPercents));
    if (cost != 0) {
        if (u + cost < minimum)
            cost = minimum - u;
    } else {
        u = std::max(u, minimum);
    }

    const qint64 maximum = std::max<qint64>(provider.MaxTax, FloatShare(c, provider.MaxTaxPercents));
    // A maximum of zero cancels both parts, so the whole entered amount is credited.
    if (maximum == 0) {
        u = 0;
        cost = 0;
    } else if (cost != 0) {
        if (u + cost > maximum)
            u = maximum - cost;
    } else {
        u = std::min(u, maximum);
    }

    // The accounted amount is rebuilt from the final parts, so the clamps above reach it.
    accounted = c - cost - u;
    if (accounted <= 0)
        return reset;
    return Finish(c, accounted, cost, u + cost, false);
}

CommissionResult CommissionCalculator::Finish(qint64 entered, qint64 accounted, qint64 cost, qint64 total,
                                              bool favourite) const
{
    CommissionResult result;
    // RoundAmount 1 floors to whole roubles and 2 floors to tens of roubles, and the commission
    // absorbs the difference. Example: 123456 kopecks become 123400 under 1, and 123000 under 2
    // (123 x 10 roubles).
    if (provider.RoundAmount == 1 || provider.RoundAmount == 2) {
        const qint64 roubles = provider.RoundAmount == 1 ? FloorRoubles(accounted, 100)
                                                         : FloorRoubles(accounted, 1000) * 10;
        accounted = roubles * 100;
        total = entered - accounted;
        result.accountedText = ShortRoubles(double(roubles));
    } else {
        result.accountedText = QString::asprintf("%.2f", double(accounted) / 100.0);
    }
    // A part outside the int range turns the whole result into the unserved default.
    if (!FitsAmount(accounted) || !FitsAmount(cost) || !FitsAmount(total))
        return CommissionResult();
    result.taxText = QStringLiteral("Комиссия: %1 руб.")
                         .arg(provider.RoundAmount == 1 || provider.RoundAmount == 2
                                  ? ShortRoubles(double(total) / 100.0)
                                  : QString::asprintf("%.2f", double(total) / 100.0));
    result.served = true;
    result.entered = int(entered);
    result.accounted = int(accounted);
    result.operatorCost = int(cost);
    result.total = int(total);
    result.favourite = favourite;
    return result;
}

QString CommissionCalculator::ShortRoubles(double roubles)
{
    QString text = QString::number(roubles, 'g', 6);
    // Example: 1234567 prints as "1.23457e+06", so it is redone as "1234567.00" and trimmed to
    // "1234567".
    if (!text.contains(QLatin1Char('e')))
        return text;
    // Large sums keep their digits instead of an exponent.
    text = QString::number(roubles, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QString CommissionCalculator::Information(const QDateTime& now) const
{
    const Provider& p = provider;
    if (!(p.MaxTaxPercents > 0 || p.MaxTax > 0))
        return QString();
    QString info;
    auto roubles = [](qint64 kopecks) { return ShortRoubles(double(kopecks) / 100.0); };

    // The operator line shows a percentage, optionally plus the appended sum; a bare sum (the
    // larger of PayCostAppend and PayCost); or, with a percentage, PayCost as a floor.
    if (p.PayCost > 0 || p.PayCostPercents > 0 || p.PayCostAppend > 0) {
        QString operatorPart = QStringLiteral("<b>Комиссия оператора: ");
        if (p.PayCostPercents > 0)
            operatorPart += QStringLiteral("%1%").arg(Percent(p.PayCostPercents));
        if (p.PayCostAppend > 0 && p.PayCostPercents > 0)
            operatorPart += QStringLiteral(" + %1 руб.").arg(roubles(p.PayCostAppend));
        if (p.PayCostPercents == 0 && p.PayCostAppend > 0)
            operatorPart += QStringLiteral("%1 руб.").arg(roubles(p.PayCostAppend > p.PayCost ? p.PayCostAppend : p.PayCost));
        else if (p.PayCost > 0)
            operatorPart += (p.PayCostPercents > 0 ? QStringLiteral(", но не менее %1 руб.")
                                                   : QStringLiteral("%1 руб."))
                                .arg(roubles(p.PayCost));
        info += QStringLiteral("%1, если взимается комиссия агента</b><br/>").arg(operatorPart);
    }
    // A fixed sum ends the text here, so the minimum, maximum, scale and margin lines are not
    // shown.
    if (p.FixedTax != 0)
        return info + QStringLiteral("Фиксированная сумма комиссии: %1 руб.<br/>").arg(roubles(p.FixedTax));
    if (p.MinTax > 0)
        info += QStringLiteral("Минимальная сумма комиссии: %1 руб.<br/>").arg(roubles(p.MinTax));
    if (p.MinTaxPercents > 0)
        info += QStringLiteral("Минимальная сумма комиссии: %1%<br/>").arg(Percent(p.MinTaxPercents));
    // A maximum percentage of exactly 100 hides both maximum lines.
    if (p.MaxTaxPercents != 100) {
        if (p.MaxTaxPercents > 0)
            info += QStringLiteral("Максимальная сумма комиссии: %1%<br/>").arg(Percent(p.MaxTaxPercents));
        if (p.MaxTax > 0)
            info += QStringLiteral("Максимальная сумма комиссии: %1 руб.<br/>").arg(roubles(p.MaxTax));
    }
    for (const Tax& row : scale)
        info += QStringLiteral("До %1 руб. - %2 ").arg(row.Threshold).arg(Percent(row.Value))
                + (row.Type ? QStringLiteral("%<br/>") : QStringLiteral("руб.<br/>"));
    // MaxAmount is in kopecks. The default rate's line appears only when the scale stops short of
    // that amount in roubles.
    const qint64 maxRoubles = qint64(p.MaxAmount / 100.0);
    if (p.DefaultTax > 0 && (scale.isEmpty() || scale.last().Threshold < maxRoubles))
        info += QStringLiteral("До %1 руб. - %2 %<br/>").arg(maxRoubles).arg(Percent(p.DefaultTax));
    if (margin.ProviderID >= 0) {
        if (now.date().dayOfWeek() >= 6 && margin.HolidayMode)
            info += QStringLiteral("Наценка выходного дня: %1%<br/>").arg(Percent(margin.HolidayValue));
        else if (margin.NightMode && InsideNight(margin.StartTime, margin.EndTime, now.time()))
            info += QStringLiteral("Ночная наценка: %1%<br/>").arg(Percent(margin.NightValue));
    }
    return info;
}
