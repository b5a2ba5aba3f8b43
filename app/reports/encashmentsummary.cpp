/*
 * Builds the summary of an encashment period from its stored record, an end time and the counted
 * payment figures. It renders that summary as screen text, a close question, a collection request
 * body and journal rows. The figures come either from a single call (Read, ReadReturns) or spread
 * over event-loop turns by a StretchedRead. A StretchedRead asks the core for a bounded number of
 * rows at a time and adapts that number so each stretch takes about kStretchMs. It then hands the
 * finished summary to the caller's callback and deletes itself. Amounts are in kopecks and are
 * shown as roubles with two decimals.
 */
#include "encashmentsummary.h"

#include <QElapsedTimer>
#include <QObject>

#include <cmath>

#include "itavcore.h"
#include "periodslices.h"

namespace {

// Date format for the screen text and the rows; kSentDate is the format used in the collection
// request.
const QString kShownDate = QStringLiteral("dd.MM.yyyy hh:mm");
const QString kSentDate = QStringLiteral("yyyy-MM-dd hh:mm:ss");

// A float amount of kopecks truncated toward zero to whole kopecks.
qint64 Kopecks(double amount)
{
    // For example, 1234.9 gives 1234 and -1234.9 gives -1234.
    return qint64(std::trunc(amount));
}

// How long one turn of the event loop goes on reading, and how long one
// stretch should take.
constexpr qint64 kTurnMs = 25;
constexpr qint64 kStretchMs = 10;
// Rows per stretch start at 2048 and, while adapting, stay between 64 and 2^20.
constexpr int kFirstRows = 2048;
constexpr int kFewestRows = 64;
constexpr int kMostRows = 1 << 20;
// A nonzero value fixes the rows per stretch for every read in the process and allows one stretch
// per turn; zero lets each read adapt.
int g_fixedRows = 0;

// One summary read in stretches; a child of the asker's context, so it goes
// with it.
class StretchedRead : public QObject
{
public:
    StretchedRead(ITavCore* core, EncashmentSummary summary, QObject* context,
                  std::function<void(const EncashmentSummary&)> done)
        : QObject(context), core(core), summary(std::move(summary)), done(std::move(done))
    {
    }

    void Turn()
    {
        QElapsedTimer turn;
        turn.start();
        // The fixed count is applied again at each turn, overriding the change the previous
        // stretch made.
        if (g_fixedRows > 0)
            rows = g_fixedRows;
        do {
            QElapsedTimer stretch;
            stretch.start();
            if (!core || !core->ReadEncashmentFigures(summary.period.ID, &read, rows))
                read.done = true;  // as Read gives it: zeros when the store cannot be read
            // About kStretchMs a stretch, whatever the machine.
            const qint64 ms = stretch.elapsed();
            // For example, 2048 rows read in 3 ms (under 5) double to 4096. If 2048 rows take 40
            // ms (over 20), the count becomes max(64, 2048*10/40) = 512. Between 5 and 20 ms the
            // count stays the same.
            if (ms < kStretchMs / 2)
                rows = qMin(rows * 2, kMostRows);
            else if (ms > kStretchMs * 2)
                rows = qMax(kFewestRows, int(rows * kStretchMs / ms));
        } while (!read.done && g_fixedRows <= 0 && turn.elapsed() < kTurnMs);
        // If the read is unfinished after about kTurnMs, this turn returns and the read goes on in
        // the turn given to RunNextTurn.
        if (!read.done) {
            RunNextTurn(this, [this]() { Turn(); });
            return;
        }
        summary.figures = read.figures;
        // The callback is first moved into a local, so it runs only once, from its own copy, after
        // this object is already marked for deletion.
        const auto finish = std::move(done);
        deleteLater();
        if (finish)
            finish(summary);
    }

private:
    ITavCore* core;
    EncashmentSummary summary;
    std::function<void(const EncashmentSummary&)> done;
    EncashmentFiguresRead read;
    int rows = kFirstRows;
};

} // namespace

void EncashmentSummary::ReadInStretches(ITavCore* core, const Encashment& period, const QDateTime& end,
                                        QObject* context, std::function<void(const EncashmentSummary&)> done)
{
    (new StretchedRead(core, Made(period, end, EncashmentFigures()), context, std::move(done)))->Turn();
}

void EncashmentSummary::SetStretchRows(int rows)
{
    // A negative count becomes 0, which selects the adaptive mode.
    g_fixedRows = qMax(0, rows);
}

EncashmentSummary EncashmentSummary::Read(ITavCore* core, const Encashment& period, const QDateTime& end)
{
    // A null core gives empty figures; ReadReturns below does the same.
    return Made(period, end, core ? core->GetEncashmentFigures(period.ID) : EncashmentFigures());
}

EncashmentSummary EncashmentSummary::ReadReturns(ITavCore* core, const Encashment& period, const QDateTime& end)
{
    return Made(period, end, core ? core->GetEncashmentReturns(period.ID) : EncashmentFigures());
}

EncashmentSummary EncashmentSummary::Made(const Encashment& period, const QDateTime& end,
                                          const EncashmentFigures& figures)
{
    EncashmentSummary summary;
    summary.period = period;
    summary.end = end;
    summary.figures = figures;
    return summary;
}

QString EncashmentSummary::Roubles(double kopecks)
{
    // For example, 12345 kopecks give "123.45".
    return QString::asprintf("%.2f", kopecks / 100.0);
}

QString EncashmentSummary::Text() const
{
    // The first arg fills %1 and %2, the next four fill %3 to %6 with counts, and the last fills
    // %7 to %10. The collection sum shown is the stored amount before returns.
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

QString EncashmentSummary::CloseQuestion() const
{
    QString sum = QStringLiteral("%1 руб.").arg(Roubles(period.Amount));
    // For example, an amount of 150000 with returns of 20000 appends 200.00 and the balance
    // 1300.00. With no returns, only the amount is named.
    if (figures.returns != 0)
        sum += QStringLiteral(" (за вычетом возвратов %1 руб.: %2 руб.)")
                   .arg(Roubles(double(figures.returns)), Roubles(double(Balance())));
    return QStringLiteral("Закрыть период инкассации № %1 с %2 по %3, сумма инкассации %4? Закрытый период нельзя "
                          "открыть снова.")
        .arg(QString::number(period.ID), period.StartDate.toString(kShownDate), end.toString(kShownDate), sum);
}

qint64 EncashmentSummary::Balance() const
{
    // Amounts are whole kopecks far below 2^53: the double difference is exact.
    return Kopecks(period.Amount - double(figures.returns));
}

QString EncashmentSummary::CollectionRequest() const
{
    // The dates are the period's stored start and end, not the summary's end. The balance is in
    // whole kopecks, and nominals is the constant 0-0.
    return QStringLiteral("<corvane><collection><id>%1</id><begin>%2</begin><end>%3</end><balance>%4</balance>"
                          "<nominals>0-0</nominals></collection></corvane>")
        .arg(period.ID)
        .arg(period.StartDate.toString(kSentDate), period.EndDate.toString(kSentDate))
        .arg(Balance());
}

QStringList EncashmentSummary::NetRow() const
{
    // Gives the amount less returns and the profit less returned commission, while StoredRow gives
    // the stored amount and profit unchanged.
    return {QString::number(period.ID), period.StartDate.toString(kShownDate), period.EndDate.toString(kShownDate),
            QStringLiteral("%1 руб.").arg(Roubles(period.Amount - double(figures.returns))),
            QStringLiteral("%1 руб.").arg(Roubles(period.Profit - double(figures.returnedCommission)))};
}

QStringList EncashmentSummary::StoredRow(const Encashment& period)
{
    return {QString::number(period.ID), period.StartDate.toString(kShownDate), period.EndDate.toString(kShownDate),
            QStringLiteral("%1 руб.").arg(Roubles(period.Amount)), QStringLiteral("%1 руб.").arg(Roubles(period.Profit))};
}
