// Encashment (cash collection) periods: the open period is the row of
// Encashments whose EndDate is NULL; at most one is open at a time. Amounts
// are kopecks, bound and summed as double so that the running totals stay
// exact in whole kopecks.
//
// Which period holds a payment is decided once, when it is stored: the
// registration adds its amounts to the open period and writes that period's
// ID into the payment's EncashmentID, in one transaction. Its cancellation
// and every summary of the period go by that ID, never by the period's dates
// (stored to the second, so a collection and a payment in the same second
// would put the payment into two ranges or none).

#include "core/store/dbmanager.h"

namespace {

// How many seconds past "now" a new period's start may move when the start
// second is already taken (StartDate is unique, stored to the second).
const int kStartShiftLimit = 60;

const char kOpenPeriod[] = "SELECT * FROM [Encashments] WHERE [EndDate] IS NULL";
const char kOpenCount[] = "SELECT COUNT(*) FROM [Encashments] WHERE [EndDate] IS NULL";

// The current local time to the second, the precision the table keeps, so
// that a returned date equals the one read back from the row.
QDateTime Now()
{
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
}

Encashment ReadEncashment(const QSqlQuery& query, const QDateTime& endDate)
{
    return Encashment(query.value(0).toInt(), DBManager::ReadDateTime(query.value(1)), endDate,
                      query.value(3).toDouble(), query.value(4).toDouble());
}

}  // namespace

bool DBManager::AddPaymentPeriods(QString* errorText)
{
    if (!AddPaymentsColumn(QStringLiteral("EncashmentID"), QStringLiteral("INTEGER"), errorText))
        return false;
    const auto fail = [errorText](const QString& statement, const QSqlQuery& query) {
        if (errorText)
            *errorText = QStringLiteral("Statement: [%1]. Error: [%2]").arg(statement, ErrorText(query.lastError()));
        return false;
    };
    const QString range = QStringLiteral("SELECT MIN([ID]), MAX([ID]) FROM [Payments]");
    QSqlQuery bounds(db);
    if (!bounds.exec(range) || !bounds.next())
        return fail(range, bounds);
    const bool none = bounds.value(0).isNull();
    const qint64 first = bounds.value(0).toLongLong();
    const qint64 last = bounds.value(1).toLongLong();
    bounds.finish();
    if (none)
        return true;  // no payment
    // Payments stored before: the latest period that started at or before the
    // payment and had not ended before it. (Before this step a payment made in
    // the second one period closed and the next opened counted in both; it is
    // now the later one's.) A payment outside every period stays outside.
    // Taken a stretch of ids at a time, so that the progress can be told.
    const QString statement = QStringLiteral(
        "UPDATE [Payments] SET [EncashmentID]=(SELECT [E].[ID] FROM [Encashments] AS [E] "
        "WHERE [E].[StartDate]<=[Payments].[DateCreated] AND ([E].[EndDate] IS NULL OR "
        "[E].[EndDate]>=[Payments].[DateCreated]) ORDER BY [E].[StartDate] DESC LIMIT 1) "
        "WHERE [EncashmentID] IS NULL AND [ID]>=:from AND [ID]<:to");
    QSqlQuery update(db);
    if (!update.prepare(statement))
        return fail(statement, update);
    for (qint64 from = first; from <= last; from += kStepRows) {
        update.bindValue(QStringLiteral(":from"), from);
        update.bindValue(QStringLiteral(":to"), from + kStepRows);
        if (!update.exec())
            return fail(statement, update);
        StepPieceDone(qMin(from + kStepRows, last + 1) - first, last + 1 - first);
    }
    // Its index is in the index list, which every open takes after the steps.
    return true;
}

int DBManager::AddPaymentToEncashmentPeriod(const Payment& payment)
{
    KESTRUM_STORE_CARRY(-1, AddPaymentToEncashmentPeriod(payment));
    if (!CheckOpen())
        return -1;

    // The payment, its period's totals and its period's ID are one unit: a
    // stop anywhere in between leaves none of them.
    int id = -1;
    const auto body = [&]() {
        id = AddPayment(payment);
        if (id < 0
            || !AddRecordToEncashmentPeriod(payment.AcceptedAmount, payment.AcceptedAmount - payment.AccountedAmount))
            return false;
        QSqlQuery query = NewQuery();
        query.prepare(QStringLiteral("UPDATE [Payments] SET [EncashmentID]=(SELECT [ID] FROM [Encashments] WHERE "
                                     "[EndDate] IS NULL) WHERE [ID]=:id"));
        query.bindValue(QStringLiteral(":id"), id);
        return Exec(query, "AddPaymentToEncashmentPeriod") && query.numRowsAffected() == 1;
    };
    const bool stored =
        RunInSavepoint(QStringLiteral("AddPaymentToEncashmentPeriod"), "AddPaymentToEncashmentPeriod", body);
    return stored ? id : -1;
}

bool DBManager::InitEncashmentPeriod(double amount, double profit)
{
    KESTRUM_STORE_CARRY(false, InitEncashmentPeriod(amount, profit));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();

    // The period opens with the first payment made since the last period
    // closed (the one whose registration opens it), not after it, so that the
    // dates shown and sent with the collection span the payments it holds
    // (which payments those are is recorded on them, not read from the dates).
    QDateTime start = Now();
    if (!ExecDirect(query, QStringLiteral("SELECT MAX([EndDate]) FROM [Encashments]"), "InitEncashmentPeriod"))
        return false;
    const QVariant lastEnd = query.next() ? query.value(0) : QVariant();
    query.finish();
    query.prepare(lastEnd.isNull()
                      ? QStringLiteral("SELECT MIN([DateCreated]) FROM [Payments]")
                      : QStringLiteral("SELECT MIN([DateCreated]) FROM [Payments] WHERE [DateCreated]>:lastEnd"));
    if (!lastEnd.isNull())
        query.bindValue(QStringLiteral(":lastEnd"), lastEnd);
    if (!Exec(query, "InitEncashmentPeriod"))
        return false;
    const QDateTime firstPayment = query.next() ? ReadDateTime(query.value(0)) : QDateTime();
    query.finish();
    if (firstPayment.isValid() && firstPayment < start)
        start = firstPayment;

    // A period closed and a payment registered within the same second would
    // otherwise collide on the unique start and leave the payment's amount in
    // no period: take the next free second instead.
    for (int shift = 0; shift < kStartShiftLimit; ++shift, start = start.addSecs(1)) {
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM [Encashments] WHERE [StartDate]=:startDate"));
        query.bindValue(QStringLiteral(":startDate"), DateTimeValue(start));
        if (!Exec(query, "InitEncashmentPeriod"))
            return false;
        const bool taken = query.next() && query.value(0).toLongLong() != 0;
        query.finish();
        if (!taken)
            break;
    }

    query.prepare(QStringLiteral(
        "INSERT INTO [Encashments] ([StartDate], [Amount], [Profit]) VALUES (:startDate, :amount, :profit)"));
    query.bindValue(QStringLiteral(":startDate"), DateTimeValue(start));
    query.bindValue(QStringLiteral(":amount"), amount);
    query.bindValue(QStringLiteral(":profit"), profit);
    return Exec(query, "InitEncashmentPeriod");
}

bool DBManager::AddRecordToEncashmentPeriod(double amount, double profit)
{
    KESTRUM_STORE_CARRY(false, AddRecordToEncashmentPeriod(amount, profit));
    if (!CheckOpen())
        return false;
    // The count and the write run together on the connection's thread, so no
    // other call can open a second period in between.
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QLatin1String(kOpenCount), "AddRecordToEncashmentPeriod"))
        return false;
    const bool open = query.next() && query.value(0).toLongLong() != 0;
    query.finish();
    if (!open)
        return InitEncashmentPeriod(amount, profit);

    query.prepare(QStringLiteral("UPDATE [Encashments] SET [Amount]=[Amount]+:amount , "
                                 "[Profit]=[Profit]+:profit WHERE [EndDate] IS NULL"));
    query.bindValue(QStringLiteral(":amount"), amount);
    query.bindValue(QStringLiteral(":profit"), profit);
    return Exec(query, "AddRecordToEncashmentPeriod");
}

bool DBManager::RemoveRecordFromEncashmentPeriod(double amount, double profit)
{
    KESTRUM_STORE_CARRY(false, RemoveRecordFromEncashmentPeriod(amount, profit));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QLatin1String(kOpenCount), "RemoveRecordFromEncashmentPeriod"))
        return false;
    const bool open = query.next() && query.value(0).toLongLong() != 0;
    query.finish();
    if (!open)
        return false;

    query.prepare(QStringLiteral("UPDATE [Encashments] SET [Amount]=[Amount]-:amount , "
                                 "[Profit]=[Profit]-:profit WHERE [EndDate] IS NULL"));
    query.bindValue(QStringLiteral(":amount"), amount);
    query.bindValue(QStringLiteral(":profit"), profit);
    return Exec(query, "RemoveRecordFromEncashmentPeriod");
}

Encashment DBManager::CloseEncashmentPeriod()
{
    KESTRUM_STORE_CARRY(Encashment(), CloseEncashmentPeriod());
    if (!CheckOpen())
        return Encashment();
    const QDateTime end = Now();  // both the end written and the end returned

    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QLatin1String(kOpenPeriod), "CloseEncashmentPeriod"))
        return Encashment();
    Encashment closed;
    if (query.next())
        closed = ReadEncashment(query, end);
    query.finish();

    query.prepare(QStringLiteral("UPDATE [Encashments] SET [EndDate]=:endDate WHERE [EndDate] IS NULL"));
    query.bindValue(QStringLiteral(":endDate"), DateTimeValue(end));
    if (!Exec(query, "CloseEncashmentPeriod"))
        return Encashment();
    return closed;
}

Encashment DBManager::GetCurrentEncashmentPeriod()
{
    KESTRUM_STORE_CARRY(Encashment(), GetCurrentEncashmentPeriod());
    if (!CheckOpen())
        return Encashment();
    // The open period from its start until now, usable as a date range.
    const QDateTime now = Now();
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QLatin1String(kOpenPeriod), "GetCurrentEncashmentPeriod")
        || !query.next())
        return Encashment();
    return ReadEncashment(query, now);
}

QList<Encashment> DBManager::GetEncashments()
{
    KESTRUM_STORE_CARRY(QList<Encashment>(), GetEncashments());
    QList<Encashment> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    if (!ExecDirect(query, QStringLiteral("SELECT * FROM [Encashments] WHERE [EndDate] NOT NULL"),
                    "GetEncashments"))
        return result;
    while (query.next())
        result.append(ReadEncashment(query, ReadDateTime(query.value(2))));
    return result;
}

EncashmentFigures DBManager::GetEncashmentFigures(int encashmentID)
{
    KESTRUM_STORE_CARRY(EncashmentFigures(), GetEncashmentFigures(encashmentID));
    EncashmentFigures figures;
    if (!CheckOpen())
        return figures;
    // Every payment of the period counts, whatever became of its provider in
    // the dictionary. Both reads walk the period's entries of its covering
    // index and nothing else: the first counts them by their state (a handful
    // of groups, in index order), the second sums the few cancelled ones. CAST
    // truncates toward zero; integer sums are exact.
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT [Cancelled], [StateCode], [Status], COUNT(*) FROM [Payments] "
                                 "WHERE [EncashmentID]=:encashmentID GROUP BY [Cancelled], [StateCode], [Status]"));
    query.bindValue(QStringLiteral(":encashmentID"), encashmentID);
    if (!Exec(query, "GetEncashmentFigures"))
        return figures;
    EncashmentFigures counted;
    while (query.next()) {
        // Compared as the stored text, as a condition on the column would.
        if (query.value(0).toString() != QLatin1String("false"))
            continue;
        const int stateCode = query.value(1).toInt();
        const int status = query.value(2).toInt();
        const int count = query.value(3).toInt();
        counted.total += count;
        if (stateCode == -1)
            counted.unsent += count;
        if ((stateCode != -1 && stateCode != 100 && stateCode != 200) || status == 200 || status == 201)
            counted.erroneous += count;
    }
    query.finish();
    query.prepare(QStringLiteral(
        "SELECT COUNT(*), COALESCE(SUM(CAST([AcceptedAmount] AS INTEGER)), 0), "
        "COALESCE(SUM(CAST([AcceptedAmount] AS INTEGER) - CAST([AccountedAmount] AS INTEGER)), 0) "
        "FROM [Payments] WHERE [EncashmentID]=:encashmentID AND [Cancelled]='true'"));
    query.bindValue(QStringLiteral(":encashmentID"), encashmentID);
    if (!Exec(query, "GetEncashmentFigures") || !query.next())
        return figures;
    counted.cancelled = query.value(0).toInt();
    counted.returns = query.value(1).toLongLong();
    counted.returnedCommission = query.value(2).toLongLong();
    figures = counted;
    return figures;
}
