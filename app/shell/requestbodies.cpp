/*
 * Builds the processing server's request documents as single strings with no declaration or
 * spacing. Reference filters stored dictionary names before putting them into markup, and
 * Statistics and ConnectionCheck share one template that differs only in how the period's sum is
 * written.
 */
#include "requestbodies.h"

#include <QRegularExpression>

#include <cmath>

#include "processinganswer.h"

namespace RequestBodies {

QString Balance()
{
    return QStringLiteral("<corvane><balance/></corvane>");
}

QString DocumentName(const QString& document)
{
    // Only the first 128 characters are searched and the name is capped at 64, so a long document
    // costs no more than its head; "  <corvane><balance/>" gives "balance", anything else gives
    // empty.
    static const QRegularExpression first(QStringLiteral("^\\s*<corvane>\\s*<([A-Za-z_][A-Za-z0-9_.-]{0,63})"));
    return first.match(document.left(128)).captured(1);
}

bool IsPlainElementName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
    // Empty names fail the pattern, and names beginning with "xml" in any case are reserved by
    // XML, so both are refused.
    return plain.match(name).hasMatch() && !name.startsWith(QLatin1String("xml"), Qt::CaseInsensitive);
}

QString Reference(const QList<DictionaryVersion>& localVersions, bool useInfoBlock)
{
    QString items;
    for (const DictionaryVersion& version : localVersions) {
        if (!useInfoBlock && version.Name == QLatin1String("news"))
            continue;
        if (!IsPlainElementName(version.Name))
            continue;
        // The name serves as both the opening and the closing tag through the repeated %1.
        items += QStringLiteral("<%1 full=\"1\">%2</%1>").arg(version.Name).arg(version.Version);
    }
    if (items.isEmpty())
        return QString();
    return QStringLiteral("<corvane><reference>%1</reference></corvane>").arg(items);
}

PaymentCounts CountPayments(const QList<Payment>& payments)
{
    PaymentCounts counts;
    for (const Payment& payment : payments) {
        ++counts.all;
        // Not yet answered, or taken by the server (the processing road's one
        // reading of a stored code).
        const bool accepted = payment.StateCode == -1 || ProcessingAnswer::Accepted(payment.StateCode);
        // An error is a payment the server refused, or any payment whose Status is 200 or 201 even
        // when accepted; a fresh one (StateCode -1) counts as accepted, so it is an error only
        // through its Status.
        if (!accepted || payment.Status == 200 || payment.Status == 201)
            ++counts.err;
        if (payment.StateCode == -1)
            ++counts.fresh;
    }
    return counts;
}

qint64 EncashmentSum(const Encashment& period)
{
    if (period.ID < 0 || !std::isfinite(period.Amount))
        return 0;
    // Beyond what 64 bits hold the amount is nonsense anyway; keep it defined.
    constexpr double kLimit = 9.0e18;
    // 9e18 stays below the largest qint64, about 9.22e18, so the cast after trunc is defined;
    // trunc cuts toward zero, so 987.9 gives 987 and -987.9 gives -987.
    if (period.Amount >= kLimit || period.Amount <= -kLimit)
        return 0;
    return static_cast<qint64>(std::trunc(period.Amount));
}

namespace {

// Only the version, sum and three counts vary; every other element is written as fixed text.
QString StatisticsDocument(const AppVersion& version, const QString& sum, const PaymentCounts& counts)
{
    return QStringLiteral("<corvane><statistics><stat><ver>%1</ver>"
                          "<dev><acc>1</acc><prn>1</prn><hdd>1</hdd><ts>1</ts></dev><bct>100</bct>"
                          "<pay><sum>%2</sum><cnt>0</cnt><all>%3</all><err>%4</err><new>%5</new></pay>"
                          "</stat><cmd>0</cmd></statistics></corvane>")
        .arg(version.ToString(), sum)
        .arg(counts.all)
        .arg(counts.err)
        .arg(counts.fresh);
}

} // namespace

QString Statistics(const AppVersion& version, const Encashment& period, const PaymentCounts& counts)
{
    // The whole kopecks are divided by 100 and written with two decimals: 987 gives "9.87".
    return StatisticsDocument(version, QString::asprintf("%.2f", EncashmentSum(period) / 100.0), counts);
}

QString ConnectionCheck(const AppVersion& version, const Encashment& period, const PaymentCounts& counts)
{
    // The connection check writes the whole kopecks unchanged: 987 gives "987".
    return StatisticsDocument(version, QString::number(EncashmentSum(period)), counts);
}

} // namespace RequestBodies
