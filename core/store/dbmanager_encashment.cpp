// Encashment (cash collection) periods: the open period is the row of
// Encashments whose EndDate is NULL; at most one is open at a time. Amounts
// are kopecks, bound and summed as double so that the running totals stay
// exact in whole kopecks.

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

bool DBManager::InitEncashmentPeriod(double amount, double profit)
{
    KESTRUM_STORE_CARRY(false, InitEncashmentPeriod(amount, profit));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();

    // The period opens with the first payment made since the last period
    // closed (the one whose registration opens it), not after it: a payment
    // belongs to the period that was open when it was created, and the
    // period's range of dates must hold it.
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

EncashmentFigures DBManager::GetEncashmentFigures(const QDateTime& from, const QDateTime& to)
{
    KESTRUM_STORE_CARRY(EncashmentFigures(), GetEncashmentFigures(from, to));
    EncashmentFigures figures;
    if (!CheckOpen())
        return figures;
    // Every payment of the range counts, whatever became of its provider in
    // the dictionary. CAST truncates toward zero; integer sums are exact.
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral(
        "SELECT "
        "COUNT(CASE WHEN [Cancelled]='false' THEN 1 END), "
        "COUNT(CASE WHEN [Cancelled]='false' AND [StateCode]=-1 THEN 1 END), "
        "COUNT(CASE WHEN [Cancelled]='false' AND ([StateCode] NOT IN (-1, 100, 200) OR [Status] IN (200, 201)) "
        "THEN 1 END), "
        "COUNT(CASE WHEN [Cancelled]='true' THEN 1 END), "
        "COALESCE(SUM(CASE WHEN [Cancelled]='true' THEN CAST([AcceptedAmount] AS INTEGER) END), 0), "
        "COALESCE(SUM(CASE WHEN [Cancelled]='true' THEN CAST([AcceptedAmount] AS INTEGER) - "
        "CAST([AccountedAmount] AS INTEGER) END), 0) "
        "FROM [Payments] WHERE [DateCreated]>=:startDate AND [DateCreated]<=:endDate"));
    query.bindValue(QStringLiteral(":startDate"), DateTimeValue(from));
    query.bindValue(QStringLiteral(":endDate"), DateTimeValue(to));
    if (!Exec(query, "GetEncashmentFigures") || !query.next())
        return figures;
    figures.total = query.value(0).toInt();
    figures.unsent = query.value(1).toInt();
    figures.erroneous = query.value(2).toInt();
    figures.cancelled = query.value(3).toInt();
    figures.returns = query.value(4).toLongLong();
    figures.returnedCommission = query.value(5).toLongLong();
    return figures;
}
