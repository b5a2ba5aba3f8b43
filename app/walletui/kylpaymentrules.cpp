/*
 * Computes what a wallet payment shows and checks for a typed amount, all in kopecks held in 64
 * bits. Estimate screens the text with IsAcceptableAmount and ParseRoubles, takes the operator's
 * part from OperatorCost, lets a fixed tax set the total of the operator's and agent's parts, then
 * holds that total between a minimum and a maximum from TruncatedShare, and finally rounds the
 * credited amount by RoundAmount. AmountRefusal explains a refused keystroke, while LimitsText and
 * RulesText build the service's label texts. Parsing, the pattern check and number formatting are
 * left to CommissionCalculator.
 */
#include "kylpaymentrules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "commission.h"
#include "walletshell.h"

const QString KylPaymentRules::kBareTaxLabel = QStringLiteral("Комиссия:");

namespace {

constexpr qint64 kIntMax = std::numeric_limits<int>::max();
constexpr qint64 kIntMin = std::numeric_limits<int>::min();
// Far beyond any sum of 32-bit amounts, far inside 64 bits.
constexpr double kShareLimit = 4.0e18;

// Guards the narrowing of 64-bit results into the int fields of KylEstimate.
bool FitsInt(qint64 value)
{
    return value >= kIntMin && value <= kIntMax;
}

// p x a / 100 in single precision, truncated toward zero.
qint64 TruncatedShare(qint64 amount, float percent)
{
    // Worked in float: 1.5 percent of 12345 kopecks is 185.175, which truncates to 185. A
    // non-finite product gives 0, and the clamp keeps the double within what qint64 can hold.
    const float share = percent * float(amount) / 100.0f;
    if (!std::isfinite(share))
        return 0;
    const double truncated = std::trunc(double(share));
    return qint64(std::clamp(truncated, -kShareLimit, kShareLimit));
}

// An early outcome with only the bare commission label; the amount-to-credit text stays empty.
KylEstimate Stopped(KylEstimate::Outcome outcome)
{
    KylEstimate estimate;
    estimate.outcome = outcome;
    estimate.taxText = KylPaymentRules::kBareTaxLabel;
    return estimate;
}

KylEstimate NothingToCredit(KylEstimate::Outcome outcome, qint64 amount)
{
    KylEstimate estimate;
    estimate.outcome = outcome;
    estimate.accountedText = QStringLiteral("0.00");
    estimate.taxText = QStringLiteral("Комиссия: %1 руб.").arg(walletui::Roubles(amount));
    return estimate;
}

} // namespace

// Integer arithmetic, so the percentage part truncates. With PayCostAppend 1000, 150 hundredths
// and amount 100000, the cost is 1000 + 1500 = 2500; a PayCost of 3000 would raise it to 3000.
qint64 KylPaymentRules::OperatorCost(const Service& service, qint64 amount)
{
    if (amount <= 0 || service.MaxTax == 0)
        return 0;
    const qint64 hundredths = CommissionCalculator::RatePercent(service.PayCostPercents);
    const qint64 cost = qint64(service.PayCostAppend) + amount * hundredths / 10000;
    return std::max(cost, qint64(service.PayCost));
}

bool KylPaymentRules::IsAcceptableAmount(const QString& text)
{
    return CommissionCalculator::IsAcceptableAmount(text);
}

bool KylPaymentRules::ParseRoubles(const QString& text, int* kopecks)
{
    return CommissionCalculator::ParseAmount(text, kopecks);
}

bool KylPaymentRules::AmountCanStand(const QString& text)
{
    // A default Service is passed because only whether a refusal exists matters here, never the
    // maximum it names.
    return AmountRefusal(text, Service()).isEmpty();
}

QString KylPaymentRules::AmountRefusal(const QString& text, const Service& service)
{
    // An empty text is no refusal, so the box can always be emptied.
    if (text.isEmpty())
        return QString();
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        return QStringLiteral("перевод строки в сумме недопустим");
    if (text.contains(QLatin1Char('-')))
        return QStringLiteral("сумма не может быть отрицательной");
    int separators = 0;
    for (const QChar ch : text) {
        if (ch.isSpace())
            return QStringLiteral("пробел в сумме недопустим");
        if (ch == QLatin1Char('.') || ch == QLatin1Char(','))
            ++separators;
        else if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return QStringLiteral("сумма пишется цифрами, копейки отделяются точкой");
    }
    const QChar first = text.at(0);
    if (first == QLatin1Char('.') || first == QLatin1Char(','))
        return QStringLiteral("сумма начинается с цифры рублей");
    if (first == QLatin1Char('0'))
        return QStringLiteral("сумма не может начинаться с нуля");
    if (separators > 1)
        return QStringLiteral("в сумме может быть только одна точка");
    // At most one separator is left by this point, so one index is -1 and the larger index is that
    // separator's position.
    const qsizetype point = std::max(text.indexOf(QLatin1Char('.')), text.indexOf(QLatin1Char(',')));
    // For "12.345" the size is 6 and the point sits at 2, leaving 3 digits after it, so the text
    // is refused.
    if (point >= 0 && text.size() - point - 1 > 2)
        return QStringLiteral("копеек не может быть больше двух знаков");
    int kopecks = 0;
    // A trailing separator, as in "12.", is dropped so that a half-typed amount stands. The text
    // is digits with one separator by now, so a parse failure is reported as a sum above the
    // maximum.
    const QString whole = point == text.size() - 1 ? text.chopped(1) : text;
    if (!ParseRoubles(whole, &kopecks))
        return QStringLiteral("сумма превышает максимально допустимую (%1 руб.)")
            .arg(walletui::Roubles(service.MaxAmount));
    return QString();
}

KylEstimate KylPaymentRules::Estimate(const Service& service, const QString& enteredText)
{
    if (!IsAcceptableAmount(enteredText))
        return Stopped(KylEstimate::Refused);
    int parsed = 0;
    // The pattern's "." stands for any character: "1x5" passes it but is no
    // number, and a sum beyond 32-bit kopecks cannot be sent; neither is
    // computed with.
    if (!ParseRoubles(enteredText, &parsed))
        return Stopped(KylEstimate::Refused);
    const qint64 a = parsed;
    if (a < service.MinAmount)
        return Stopped(KylEstimate::BelowMinimum);

    // The operator's part.
    qint64 operatorPart = 0;
    if (!service.HasNoCommissionGate) {
        const qint64 cost = OperatorCost(service, a);
        // The operator's cost is at least the whole amount, so nothing is left to credit.
        if (cost > 0 && a - cost <= 0)
            return NothingToCredit(KylEstimate::CostTakesAll, a);
        if (cost > 0 && cost < a)
            operatorPart = cost;
    }

    // The agent's part; a fixed sum makes the two together.
    qint64 agentPart = 0;
    const qint64 fixedTax = service.FixedTax;
    // A fixed tax sets the total of the two parts. An operator part of 2500 against a fixed tax of
    // 2000 gives an agent part of -500, so the total is 2000; a smaller operator part is raised to
    // the fixed tax.
    if (operatorPart != 0 && fixedTax != 0) {
        if (operatorPart < fixedTax)
            operatorPart = fixedTax;
        else if (operatorPart > fixedTax)
            agentPart = fixedTax - operatorPart;
    }

    // The minimum.
    const qint64 minimum = std::max(TruncatedShare(a, service.MinTaxPercents), qint64(service.MinTax));
    // With an operator part, that part is raised so the total reaches the minimum; without one,
    // the agent part alone is set to the minimum.
    if (operatorPart != 0 && operatorPart + agentPart < minimum)
        operatorPart = minimum - agentPart;
    if (operatorPart == 0 && agentPart < minimum)
        agentPart = minimum;

    // The maximum.
    const qint64 maximum = TruncatedShare(a, service.MaxTax);
    // A maximum of 0 (MaxTax 0, or a share that truncates to nothing) drops the whole commission.
    if (maximum == 0) {
        operatorPart = 0;
        agentPart = 0;
    } else {
        // The total is capped by lowering the agent part, which may then go negative.
        if (operatorPart != 0 && operatorPart + agentPart > maximum)
            agentPart = maximum - operatorPart;
        if (operatorPart == 0 && agentPart > maximum)
            agentPart = maximum;
    }

    const qint64 credited = a - (operatorPart + agentPart);
    if (credited <= 0)
        return NothingToCredit(KylEstimate::NothingLeft, a);
    // Checked after the commission is known, because the int fields below would not hold larger
    // values.
    if (!FitsInt(credited) || !FitsInt(operatorPart))
        return Stopped(KylEstimate::Refused);

    KylEstimate estimate;
    estimate.outcome = KylEstimate::Credited;
    estimate.entered = int(a);
    estimate.operatorPart = int(operatorPart);
    // The credited amount is rounded down to whole roubles (unit 100) or tens of roubles (unit
    // 1000), and the remainder is added to the commission. With unit 1000, 123456 becomes 123000.
    if (service.RoundAmount == 1 || service.RoundAmount == 2) {
        // The kopecks (or roubles) left over go to the commission.
        const qint64 unit = service.RoundAmount == 1 ? 100 : 1000;
        const qint64 rounded = credited / unit * unit;
        estimate.accounted = int(rounded);
        estimate.commission = int(a - rounded);
        estimate.accountedText = GeneralRoubles(rounded);
        estimate.taxText = QStringLiteral("Комиссия: %1 руб.").arg(GeneralRoubles(a - rounded));
    } else {
        estimate.accounted = int(credited);
        estimate.commission = int(a - credited);
        estimate.accountedText = walletui::Roubles(credited);
        estimate.taxText = QStringLiteral("Комиссия: %1 руб.").arg(walletui::Roubles(a - credited));
    }
    return estimate;
}

QString KylPaymentRules::LimitsText(const Service& service)
{
    // Integer division drops the kopecks of both limits.
    QString text = QObject::tr("Минимальная сумма: %1 руб. Максимальная сумма: %2 руб.")
                       .arg(service.MinAmount / 100)
                       .arg(service.MaxAmount / 100);
    if (service.RoundAmount == 1)
        text += QObject::tr("<br/>Сумма платежа будет округлена до большего целого");
    if (service.RoundAmount == 2)
        text += QObject::tr("<br/>Сумма платежа будет округлена до десятков рублей");
    if (service.CheckPayData)
        text += QObject::tr("<br/>Для введенных реквизитов будет произведена дополнительная проверка");
    return text;
}

QString KylPaymentRules::RulesText(const Service& service)
{
    const QString maxLine = QObject::tr("Максимальная сумма комиссии: %1%<br/>");
    // Without a positive maximum, only the maximum line is shown.
    if (service.MaxTax <= 0)
        return maxLine.arg(GeneralNumber(service.MaxTax));

    QString operatorLine = QObject::tr("<b>Комиссия оператора: ");
    if (service.PayCostPercents > 0)
        operatorLine += QObject::tr("%1%").arg(GeneralNumber(service.PayCostPercents));
    if (service.PayCostAppend > 0 && service.PayCostPercents > 0)
        operatorLine += QObject::tr(" + %1 руб.").arg(GeneralRoubles(service.PayCostAppend));
    // With no percentage but a fixed addition, the larger of the addition and PayCost is shown as
    // the operator's cost.
    if (service.PayCostPercents == 0 && service.PayCostAppend > 0) {
        operatorLine += QObject::tr("%1 руб.").arg(GeneralRoubles(std::max(service.PayCostAppend, service.PayCost)));
    } else if (service.PayCost > 0) {
        if (service.PayCostPercents > 0)
            operatorLine += QObject::tr(", но не менее %1 руб.").arg(GeneralRoubles(service.PayCost));
        else
            operatorLine += QObject::tr("%1 руб.").arg(GeneralRoubles(service.PayCost));
    }

    QString text;
    // The operator's line appears only when some operator cost is set.
    if (service.PayCost > 0 || service.PayCostPercents > 0 || service.PayCostAppend > 0)
        text = QObject::tr("%1, если взимается комиссия агента</b><br/>").arg(operatorLine);
    // A fixed tax takes the place of the minimum and maximum lines.
    if (service.FixedTax != 0) {
        text += QObject::tr("Фиксированная сумма комиссии: %1 руб.<br/>").arg(GeneralRoubles(service.FixedTax));
    } else {
        if (service.MinTax > 0)
            text += QObject::tr("Минимальная сумма комиссии: %1 руб.<br/>").arg(GeneralRoubles(service.MinTax));
        if (service.MinTaxPercents > 0)
            text += QObject::tr("Минимальная сумма комиссии: %1%<br/>").arg(GeneralNumber(service.MinTaxPercents));
        if (service.MaxTax < 100)
            text += maxLine.arg(GeneralNumber(service.MaxTax));
    }
    return text;
}

QString KylPaymentRules::JoinPaymentData(const QStringList& values)
{
    QStringList parts;
    parts.reserve(values.size());
    for (const QString& value : values)
        parts << (value.isEmpty() ? QStringLiteral(" ") : value);
    return parts.join(QLatin1Char('\t'));
}

QString KylPaymentRules::GeneralRoubles(qint64 kopecks)
{
    // Kopecks become roubles as a double before formatting, so 12345 is passed as 123.45.
    return CommissionCalculator::ShortRoubles(double(kopecks) / 100.0);
}

QString KylPaymentRules::GeneralNumber(double value)
{
    return CommissionCalculator::ShortRoubles(value);
}
