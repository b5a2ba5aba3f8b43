#include "encashmentsummary.h"

#include <cmath>

#include "itavcore.h"

namespace {

const QString kShownDate = QStringLiteral("dd.MM.yyyy hh:mm");
const QString kSentDate = QStringLiteral("yyyy-MM-dd hh:mm:ss");

// A float amount of kopecks truncated toward zero to whole kopecks.
qint64 Kopecks(double amount)
{
    return qint64(std::trunc(amount));
}

} // namespace

EncashmentSummary EncashmentSummary::Read(ITavCore* core, const Encashment& period, const QDateTime& end)
{
    EncashmentSummary summary;
    summary.period = period;
    summary.end = end;
    if (core)
        summary.figures = core->GetEncashmentFigures(period.ID);
    return summary;
}

QString EncashmentSummary::Roubles(double kopecks)
{
    return QString::asprintf("%.2f", kopecks / 100.0);
}

QString EncashmentSummary::Text() const
{
    return QStringLiteral("Период инкассации: %1 - %2\nКоличество платежей за период: %3\nОшибочных платежей: %4\n"
                          "Неотправленых платежей: %5\nОтмененных платежей: %6\nСумма инкассации: %7 руб.\n"
                          "Сумма возвратов: %8 руб.\nСумма комиссии отмененных платежей: %9 руб.\nДоход: %10 руб.")
        .arg(period.StartDate.toString(kShownDate), end.toString(kShownDate))
        .arg(figures.total)
        .arg(figures.erroneous)
        .arg(figures.unsent)
        .arg(figures.cancelled)
        .arg(Roubles(period.Amount), Roubles(double(figures.returns)), Roubles(double(figures.returnedCommission)),
             Roubles(period.Profit));
}

qint64 EncashmentSummary::Balance() const
{
    // Amounts are whole kopecks far below 2^53: the double difference is exact.
    return Kopecks(period.Amount - double(figures.returns));
}

QString EncashmentSummary::CollectionRequest() const
{
    return QStringLiteral("<corvane><collection><id>%1</id><begin>%2</begin><end>%3</end><balance>%4</balance>"
                          "<nominals>0-0</nominals></collection></corvane>")
        .arg(period.ID)
        .arg(period.StartDate.toString(kSentDate), period.EndDate.toString(kSentDate))
        .arg(Balance());
}

QStringList EncashmentSummary::NetRow() const
{
    return {QString::number(period.ID), period.StartDate.toString(kShownDate), period.EndDate.toString(kShownDate),
            QStringLiteral("%1 руб.").arg(Roubles(period.Amount - double(figures.returns))),
            QStringLiteral("%1 руб.").arg(Roubles(period.Profit - double(figures.returnedCommission)))};
}

QStringList EncashmentSummary::StoredRow(const Encashment& period)
{
    return {QString::number(period.ID), period.StartDate.toString(kShownDate), period.EndDate.toString(kShownDate),
            QStringLiteral("%1 руб.").arg(Roubles(period.Amount)), QStringLiteral("%1 руб.").arg(Roubles(period.Profit))};
}
