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

#include <sqlcipher/sqlite3.h>

#include "core/store/journalrows.h"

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

// `count` payments not cancelled, of one state and status, added to the
// period's counts.
void AddCounted(EncashmentFigures* figures, int stateCode, int status, int count)
{
    figures->total += count;
    if (stateCode == -1)
        figures->unsent += count;
    if ((stateCode != -1 && stateCode != 100 && stateCode != 200) || status == 200 || status == 201)
        figures->erroneous += count;
}

// The cancelled payments' part of the figures, read apart from the rest.
void TakeReturns(EncashmentFigures* figures, const EncashmentFigures& returned)
{
    figures->cancelled = returned.cancelled;
    figures->returns = returned.returns;
    figures->returnedCommission = returned.returnedCommission;
}

// A value bound as the store's driver binds it: by its type (an integer, a
// number, a text, null).
bool BindStored(sqlite3_stmt* statement, const char* name, const QVariant& value)
{
    const int index = sqlite3_bind_parameter_index(statement, name);
    if (index <= 0)
        return false;
    if (value.isNull())
        return sqlite3_bind_null(statement, index) == SQLITE_OK;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return sqlite3_bind_int64(statement, index, value.toLongLong()) == SQLITE_OK;
    case QMetaType::Double:
        return sqlite3_bind_double(statement, index, value.toDouble()) == SQLITE_OK;
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return sqlite3_bind_blob64(statement, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT)
               == SQLITE_OK;
    }
    default: {
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text64(statement, index, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                                   SQLITE_UTF8)
               == SQLITE_OK;
    }
    }
}

// A column's value as the store's driver reads it: an integer, a number, a
// text, bytes or null.
QVariant StoredValue(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_TEXT:
        return QVariant(journalrows::ColumnText(statement, column));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                   sqlite3_column_bytes(statement, column)));
    default:
        return QVariant();
    }
}

// A column as a whole number, as the driver's value gives it (toInt).
int StoredInt(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_INTEGER)
        return QVariant(qlonglong(sqlite3_column_int64(statement, column))).toInt();
    return StoredValue(statement, column).toInt();
}

// The last row of a stretch, where the next one starts.
void KeepStretchEnd(sqlite3_stmt* statement, EncashmentFiguresRead* read)
{
    read->stateCode = StoredValue(statement, 0);
    read->status = StoredValue(statement, 1);
    read->accepted = StoredValue(statement, 2);
    read->accounted = StoredValue(statement, 3);
    read->id = sqlite3_column_int64(statement, 4);
}

// How many times a stretched read of a period's figures starts again because
// the store changed, before it reads the rest in one piece.
constexpr int kMostFigureRestarts = 3;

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
        AddCounted(&counted, query.value(1).toInt(), query.value(2).toInt(), query.value(3).toInt());
    }
    query.finish();
    const EncashmentFigures returned = ReadEncashmentReturns(encashmentID, "GetEncashmentFigures");
    if (returned.cancelled < 0)
        return figures;
    TakeReturns(&counted, returned);
    figures = counted;
    return figures;
}

EncashmentFigures DBManager::GetEncashmentReturns(int encashmentID)
{
    KESTRUM_STORE_CARRY(EncashmentFigures(), GetEncashmentReturns(encashmentID));
    if (!CheckOpen())
        return EncashmentFigures();
    EncashmentFigures figures = ReadEncashmentReturns(encashmentID, "GetEncashmentReturns");
    figures.cancelled = qMax(0, figures.cancelled);
    return figures;
}

EncashmentFigures DBManager::ReadEncashmentReturns(int encashmentID, const char* opName)
{
    // The period's cancelled payments only: the range of its index entries
    // that holds them (a handful, however many the period holds). CAST
    // truncates toward zero; integer sums are exact.
    EncashmentFigures figures;
    figures.cancelled = -1;
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(
        "SELECT COUNT(*), COALESCE(SUM(CAST([AcceptedAmount] AS INTEGER)), 0), "
        "COALESCE(SUM(CAST([AcceptedAmount] AS INTEGER) - CAST([AccountedAmount] AS INTEGER)), 0) "
        "FROM [Payments] WHERE [EncashmentID]=:encashmentID AND [Cancelled]='true'"));
    query.bindValue(QStringLiteral(":encashmentID"), encashmentID);
    if (!Exec(query, opName) || !query.next())
        return figures;
    figures.cancelled = query.value(0).toInt();
    figures.returns = query.value(1).toLongLong();
    figures.returnedCommission = query.value(2).toLongLong();
    return figures;
}

bool DBManager::ReadEncashmentFigures(int encashmentID, EncashmentFiguresRead* read, int rows)
{
    KESTRUM_STORE_CARRY(false, ReadEncashmentFigures(encashmentID, read, rows));
    if (!read || read->done)
        return read != nullptr;
    const auto fail = [read]() {
        *read = EncashmentFiguresRead();
        read->done = true;
        return false;
    };
    if (!CheckOpen())
        return fail();
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    // Rows changed since the last stretch (on this, the only connection)
    // may have moved within the index across the place the read stopped.
    const auto changes = [&query]() {
        return query.exec(QStringLiteral("SELECT total_changes()")) && query.next() ? query.value(0).toLongLong()
                                                                                    : qint64(-1);
    };
    const qint64 before = changes();
    query.finish();
    if (before < 0)
        return fail();
    if (read->started && before != read->changes) {
        const int restarts = read->restarts + 1;
        *read = EncashmentFiguresRead();
        read->restarts = restarts;
        if (restarts > kMostFigureRestarts) {
            // Still changing: the rest in one piece, as one read gives it.
            read->figures = GetEncashmentFigures(encashmentID);
            read->done = true;
            return true;
        }
    }
    rows = qMax(1, rows);
    int left = rows;
    // The payments not cancelled in the order of the period's index: first
    // the rest of those that share the last key read but for the local id
    // (their order), then those after that key. Each is a range of the
    // index that starts where the last stretch stopped.
    if (read->started) {
        query.prepare(QStringLiteral(
            "SELECT COUNT(*), MAX([ID]) FROM (SELECT [ID] FROM [Payments] WHERE [EncashmentID]=:encashmentID "
            "AND [Cancelled]='false' AND [StateCode]=:stateCode AND [Status]=:status "
            "AND [AcceptedAmount]=:accepted AND [AccountedAmount]=:accounted AND [ID]>:id ORDER BY [ID] "
            "LIMIT :rows)"));
        query.bindValue(QStringLiteral(":encashmentID"), encashmentID);
        query.bindValue(QStringLiteral(":stateCode"), read->stateCode);
        query.bindValue(QStringLiteral(":status"), read->status);
        query.bindValue(QStringLiteral(":accepted"), read->accepted);
        query.bindValue(QStringLiteral(":accounted"), read->accounted);
        query.bindValue(QStringLiteral(":id"), read->id);
        query.bindValue(QStringLiteral(":rows"), left);
        if (!Exec(query, "ReadEncashmentFigures") || !query.next())
            return fail();
        const int count = query.value(0).toInt();
        if (count > 0) {
            AddCounted(&read->figures, read->stateCode.toInt(), read->status.toInt(), count);
            read->id = query.value(1).toLongLong();
            left -= count;
        }
        query.finish();
    }
    if (left > 0) {
        // Stepped on the connection's own statement: a period of a million
        // payments goes through here a row at a time, and only the last
        // row's values are kept.
        journalrows::JournalStatement rest(
            Connection(), QStringLiteral("SELECT [StateCode], [Status], [AcceptedAmount], [AccountedAmount], [ID] "
                                         "FROM [Payments] WHERE [EncashmentID]=:encashmentID AND [Cancelled]='false' %1"
                                         "ORDER BY [StateCode], [Status], [AcceptedAmount], [AccountedAmount], [ID] "
                                         "LIMIT :rows")
                              .arg(read->started ? QStringLiteral("AND ([StateCode], [Status], [AcceptedAmount], "
                                                                  "[AccountedAmount])>(:stateCode, :status, :accepted, "
                                                                  ":accounted) ")
                                                 : QString()));
        sqlite3_stmt* const statement = rest.Get();
        bool bound = statement && BindStored(statement, ":encashmentID", encashmentID)
                     && BindStored(statement, ":rows", left);
        if (bound && read->started) {
            bound = BindStored(statement, ":stateCode", read->stateCode) && BindStored(statement, ":status", read->status)
                    && BindStored(statement, ":accepted", read->accepted)
                    && BindStored(statement, ":accounted", read->accounted);
        }
        if (!bound) {
            Report(2, QStringLiteral("Error while performing query at {ReadEncashmentFigures}. Details: %1")
                          .arg(statement ? QStringLiteral("a value could not be bound") : rest.Error()));
            return fail();
        }
        int count = 0;
        // Rows of one state and status follow each other in the index: they
        // are counted by runs.
        int runState = 0;
        int runStatus = 0;
        int run = 0;
        int stepped = SQLITE_ROW;
        bool any = false;
        while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
            const int stateCode = StoredInt(statement, 0);
            const int status = StoredInt(statement, 1);
            if (run > 0 && (stateCode != runState || status != runStatus)) {
                AddCounted(&read->figures, runState, runStatus, run);
                run = 0;
            }
            runState = stateCode;
            runStatus = status;
            ++run;
            ++count;
            any = true;
            // The last row's values as stored, so that the next stretch
            // starts exactly after it whatever their type: taken before the
            // next step, which would replace them.
            if (count == left)
                KeepStretchEnd(statement, read);
        }
        if (stepped != SQLITE_DONE) {
            const int code = stepped & 0xff;
            if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
                holdsMet.fetch_add(1);
            Report(2, QStringLiteral("Error while performing query at {ReadEncashmentFigures}. Details: %1")
                          .arg(QString::fromUtf8(sqlite3_errmsg(Connection()))));
            return fail();
        }
        if (run > 0)
            AddCounted(&read->figures, runState, runStatus, run);
        if (any)
            read->started = true;
        if (count < left) {
            // The payments not cancelled are all read; the cancelled ones
            // are few, read in one piece.
            const EncashmentFigures returned = ReadEncashmentReturns(encashmentID, "ReadEncashmentFigures");
            if (returned.cancelled < 0)
                return fail();
            TakeReturns(&read->figures, returned);
            read->done = true;
            return true;
        }
    }
    read->started = true;
    read->changes = before;
    return true;
}
