// Payments table: registration, the server's answers, abandon and delete,
// the send and status queues, the journal, the statistics report, and the
// local id counters kept in SQLite's sqlite_sequence.
//
// Amounts are kopecks. They are bound and read as double (the FLOAT columns
// hold SQLite's 8-byte reals), so a sum of whole kopecks stays exact far
// beyond the 2^24 where single precision starts to drop them.

#include "core/store/dbmanager.h"

#include <QHash>

#include <algorithm>
#include <utility>
#include <limits>
#include <vector>

#include "core/store/dbmanager_text.h"
#include "core/store/journalrows.h"
#include "platform/sqlcipher/sqlcipherdriver.h"

#include <sqlcipher/sqlite3.h>

using storetext::Text;
using journalrows::ColumnText;
using journalrows::JournalRowsQuery;
using journalrows::JournalRowsWithoutNamesQuery;
using journalrows::JournalStatement;
using journalrows::ReadStoredDateTime;
using journalrows::StoredTimes;

namespace {

// The readers of whole payments select this list, followed by their condition.
const char kPaymentRow[] =
    "SELECT [Payments].[ID], [Payments].[CorvaneID], [Payments].[ProviderID], "
    "[Payments].[AcceptedAmount], [Payments].[AccountedAmount], [Payments].[PaymentData], "
    "[Payments].[StateCode], [Payments].[Status], [Payments].[DateCreated], "
    "[Payments].[DateUpdated], [Payments].[Cancelled], [Payments].[NextProcessingTime], "
    "[Payments].[TimesProcessed], [Providers].[Name], [Payments].[Cost], [Payments].[FiscalSale], "
    "[Payments].[FiscalSaleDate], [Payments].[FiscalSaleOwner] FROM [Payments] INNER JOIN [Providers] ON [Payments].[ProviderID]=[Providers].[ProviderID]";

// The counter of one AUTOINCREMENT table. The table name is bound rather than
// written as a double-quoted literal, which SQLite may read as an identifier.
const char kCounterRead[] = "SELECT [seq] FROM [sqlite_sequence] WHERE [name]=:name";
const char kCounterCount[] = "SELECT COUNT(*) FROM [sqlite_sequence] WHERE [name]=:name";
const char kCounterUpdate[] = "UPDATE [sqlite_sequence] SET [seq]=:id WHERE [name]=:name";
const char kCounterInsert[] = "INSERT INTO [sqlite_sequence] ([name], [seq]) VALUES (:name, :id)";

// The separator of payment-field values inside PaymentData, and its form in
// the detailed statistics.
const char kFieldSeparator[] = "&#x9;";
const char kShownSeparator[] = " | ";

QString TextColumn(sqlite3_stmt* statement, int column)
{
    return journalrows::ColumnText(statement, column);
}

// A boolean column as DBManager::ReadBool reads it: false for NULL, the
// texts "", "0" and "false" (any case) and the number 0.
bool BoolColumn(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return false;
    case SQLITE_INTEGER:
        return sqlite3_column_int64(statement, column) != 0;
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column) != 0.0;
    default: {
        const QString text = TextColumn(statement, column);
        return !(text.isEmpty() || text == QLatin1String("0")
                 || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
    }
    }
}

// A date-time column; `times`: the hours' offsets learnt over the rows read
// (a payment has four date-times; each made anew in local time would look at
// the time zone file).
QDateTime TimeColumn(sqlite3_stmt* statement, int column, StoredTimes& times)
{
    const bool null = sqlite3_column_type(statement, column) == SQLITE_NULL;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return times.Read(text, sqlite3_column_bytes(statement, column), null);
}

// One row of kPaymentRow, read from the statement's columns themselves.
Payment ReadPayment(sqlite3_stmt* row, StoredTimes& times)
{
    Payment payment(sqlite3_column_int(row, 0), sqlite3_column_int(row, 1), sqlite3_column_int(row, 2),
                    TextColumn(row, 13), sqlite3_column_double(row, 3), sqlite3_column_double(row, 4),
                    TextColumn(row, 5), sqlite3_column_int(row, 6), sqlite3_column_int(row, 7),
                    TimeColumn(row, 8, times), TimeColumn(row, 9, times), BoolColumn(row, 10));
    payment.NextProcessingTime = TimeColumn(row, 11, times);
    payment.TimesProcessed = sqlite3_column_int(row, 12);
    payment.Cost = sqlite3_column_int(row, 14);
    const int sale = sqlite3_column_int(row, 15);
    payment.FiscalSale = sale >= int(SaleState::None) && sale <= int(SaleState::Made) ? SaleState(sale) : SaleState::Owed;
    payment.FiscalSaleDate = TimeColumn(row, 16, times);
    payment.FiscalSaleOwner = WorkOwner::FromStored(TextColumn(row, 17));
    return payment;
}

enum class CounterStep { Done, CountFailed, WriteFailed };

// Sets the counter row of `table` to `id`: the row is updated when it exists
// and added when it does not.
CounterStep SetCounter(QSqlQuery& query, const QString& table, int id)
{
    query.prepare(Text(kCounterCount));
    query.bindValue(QStringLiteral(":name"), table);
    if (!query.exec())
        return CounterStep::CountFailed;
    const bool exists = query.next() && query.value(0).toLongLong() != 0;
    query.finish();
    query.prepare(Text(exists ? kCounterUpdate : kCounterInsert));
    query.bindValue(QStringLiteral(":id"), id);
    query.bindValue(QStringLiteral(":name"), table);
    return query.exec() ? CounterStep::Done : CounterStep::WriteFailed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Local id counters

int DBManager::GetNextPaymentID()
{
    KESTRUM_STORE_CARRY(-1, GetNextPaymentID());
    if (!CheckOpen())
        return -1;
    QSqlQuery query = NewQuery();
    query.prepare(Text(kCounterRead));
    query.bindValue(QStringLiteral(":name"), QStringLiteral("Payments"));
    if (!Exec(query, "GetNextPaymentID"))
        return -1;
    // No row: no payment was ever stored and no counter was set.
    return query.next() ? query.value(0).toInt() : 0;
}

bool DBManager::SetLastPaymentID(int id)
{
    KESTRUM_STORE_CARRY(false, SetLastPaymentID(id));
    return SetLastID(QStringLiteral("Payments"), id, "SetLastPaymentID");
}

bool DBManager::SetLastEncashmentID(int id)
{
    KESTRUM_STORE_CARRY(false, SetLastEncashmentID(id));
    return SetLastID(QStringLiteral("Encashments"), id, "SetLastEncashmentID");
}

bool DBManager::SetLastID(const QString& table, int id, const char* opName)
{
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    const CounterStep step = SetCounter(query, table, id);
    if (step == CounterStep::CountFailed)
        ReportQueryError(opName, query.lastError());
    return step == CounterStep::Done;
}

// ---------------------------------------------------------------------------
// Columns added by upgrade steps

bool DBManager::AddPaymentsColumn(const QString& name, const QString& definition, QString* errorText)
{
    return AddColumn(QStringLiteral("Payments"), name, definition, errorText);
}

bool DBManager::AddColumn(const QString& table, const QString& name, const QString& definition, QString* errorText)
{
    bool hasColumn = false;
    QSqlQuery columns(db);
    if (!columns.exec(QStringLiteral("PRAGMA table_info([%1])").arg(table))) {
        if (errorText)
            *errorText = ErrorText(columns.lastError());
        return false;
    }
    while (columns.next())
        hasColumn |= columns.value(1).toString() == name;
    columns.finish();
    if (hasColumn)
        return true;
    const QString statement = QStringLiteral("ALTER TABLE [%1] ADD COLUMN [%2] %3").arg(table, name, definition);
    QSqlQuery query(db);
    if (query.exec(statement))
        return true;
    if (errorText)
        *errorText = QStringLiteral("Statement: [%1]. Error: [%2]").arg(statement, ErrorText(query.lastError()));
    return false;
}

bool DBManager::AddFiscalSales(QString* errorText)
{
    // The owed sales' index is in the index list, which every open takes
    // after the steps.
    return AddPaymentsColumn(QStringLiteral("FiscalSale"), QStringLiteral("INTEGER NOT NULL DEFAULT 0"), errorText)
           && AddPaymentsColumn(QStringLiteral("FiscalSaleDate"), QStringLiteral("DATETIME"), errorText);
}

bool DBManager::AddFiscalSaleOwner(QString* errorText)
{
    return AddPaymentsColumn(QStringLiteral("FiscalSaleOwner"), QStringLiteral("TEXT"), errorText);
}

// ---------------------------------------------------------------------------
// Writing payments

bool DBManager::RunInSavepoint(const QString& name, const char* opName, const std::function<bool()>& body)
{
    // Inside the caller's transaction the savepoint is undone alone; outside
    // one it is the transaction, which takes the write lock as it begins (it
    // never fails half-way for another writer), and releasing it commits.
    const bool nested = InTransaction() || sqlite3_get_autocommit(Connection()) == 0;
    QSqlQuery control = NewQuery();
    if (!nested && !ExecDirect(control, QStringLiteral("BEGIN IMMEDIATE"), opName))
        return false;
    if (!ExecDirect(control, QStringLiteral("SAVEPOINT [%1]").arg(name), opName)) {
        if (!nested)
            control.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    const auto undo = [this, nested, &name]() {
        QSqlQuery rollback = NewQuery();
        if (nested) {
            rollback.exec(QStringLiteral("ROLLBACK TO SAVEPOINT [%1]").arg(name));
            rollback.exec(QStringLiteral("RELEASE SAVEPOINT [%1]").arg(name));
        } else {
            rollback.exec(QStringLiteral("ROLLBACK"));
        }
        return false;
    };
    if (!body())
        return undo();
    // A commit that did not happen (a lock held elsewhere, a full disk)
    // leaves nothing either.
    if (!ExecDirect(control, QStringLiteral("RELEASE SAVEPOINT [%1]").arg(name), opName)
        || (!nested && !ExecDirect(control, QStringLiteral("COMMIT"), opName)))
        return undo();
    return true;
}

int DBManager::AddPayment(const Payment& payment)
{
    KESTRUM_STORE_CARRY(-1, AddPayment(payment));
    if (!CheckOpen())
        return -1;

    // The insertion and the read of its id are one unit: the caller takes -1
    // for "not stored" and may register the payment again, so a row must never
    // stay behind a -1, and an id is only returned once the row is committed
    // (or belongs to the caller's own open transaction).
    int id = -1;
    const bool stored = RunInSavepoint(QStringLiteral("AddPayment"), "AddPayment", [&]() {
        QSqlQuery query = NewQuery();
        query.prepare(QStringLiteral(
            "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], "
            "[PaymentData], [StateCode], [Status], [DateCreated], [DateUpdated], [Cancelled], "
            "[NextProcessingTime], [TimesProcessed], [Cost], [FiscalSale])VALUES (:corvaneID, :providerID, "
            ":acceptedAmount, :accountedAmount, :paymentData, :stateCode, :status, :dateCreated, "
            ":dateUpdated, :cancelled, :nextProcessingTime, :timesProcessed, :cost, :fiscalSale);"));
        query.bindValue(QStringLiteral(":corvaneID"), payment.CorvaneID);
        query.bindValue(QStringLiteral(":providerID"), payment.ProviderID);
        query.bindValue(QStringLiteral(":acceptedAmount"), payment.AcceptedAmount);
        query.bindValue(QStringLiteral(":accountedAmount"), payment.AccountedAmount);
        query.bindValue(QStringLiteral(":paymentData"), payment.PaymentData);
        query.bindValue(QStringLiteral(":stateCode"), payment.StateCode);
        query.bindValue(QStringLiteral(":status"), payment.Status);
        query.bindValue(QStringLiteral(":dateCreated"), DateTimeValue(payment.DateCreated));
        query.bindValue(QStringLiteral(":dateUpdated"), DateTimeValue(payment.DateUpdated));
        query.bindValue(QStringLiteral(":cancelled"), BoolValue(payment.Cancelled));
        query.bindValue(QStringLiteral(":nextProcessingTime"), DateTimeValue(payment.NextProcessingTime));
        query.bindValue(QStringLiteral(":timesProcessed"), payment.TimesProcessed);
        query.bindValue(QStringLiteral(":cost"), payment.Cost);
        // A sale owed is recorded with the payment itself: no kill can leave
        // the one without the other.
        query.bindValue(QStringLiteral(":fiscalSale"), int(payment.FiscalSale));
        if (!Exec(query, "AddPayment"))
            return false;
        query.finish();

        query.prepare(Text(kCounterRead));
        query.bindValue(QStringLiteral(":name"), QStringLiteral("Payments"));
        if (!query.exec()) {
            Report(2, QStringLiteral("Error while getting payment ID from DB at {AddPayment}. Details: %1")
                          .arg(ErrorText(query.lastError())));
            return false;
        }
        if (!query.next())
            return false;
        id = query.value(0).toInt();
        return true;
    });
    return stored ? id : -1;
}

bool DBManager::UpdatePaymentStatus(int id, int stateCode, int status, int corvaneID,
                                    const QDateTime& nextProcessingTime, int timesProcessed)
{
    KESTRUM_STORE_CARRY(false, UpdatePaymentStatus(id, stateCode, status, corvaneID,
                                                   nextProcessingTime, timesProcessed));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral(
        "UPDATE [Payments] SET [CorvaneID]=:corvaneID, [StateCode]=:stateCode, [Status]=:status, "
        "[DateUpdated]=:dateUpdated, [NextProcessingTime]=:nextProcessingTime, "
        "[TimesProcessed]=:timesProcessed WHERE [ID]=:id"));
    query.bindValue(QStringLiteral(":corvaneID"), corvaneID);
    query.bindValue(QStringLiteral(":stateCode"), stateCode);
    query.bindValue(QStringLiteral(":status"), status);
    query.bindValue(QStringLiteral(":dateUpdated"), DateTimeValue(QDateTime::currentDateTime()));
    query.bindValue(QStringLiteral(":id"), id);
    query.bindValue(QStringLiteral(":nextProcessingTime"), DateTimeValue(nextProcessingTime));
    query.bindValue(QStringLiteral(":timesProcessed"), timesProcessed);
    return Exec(query, "UpdatePaymentStatus");
}

bool DBManager::CancellPayment(int id)
{
    KESTRUM_STORE_CARRY(false, CancellPayment(id));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("DELETE FROM [Payments] WHERE [ID]=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    return Exec(query, "CancellPayment");
}

bool DBManager::ChangeFiscalSale(int id, SaleState from, SaleState to)
{
    return ChangeFiscalSaleDated(id, from, to, QDateTime::currentDateTime());
}

bool DBManager::ChangeFiscalSaleDated(int id, SaleState from, SaleState to, const QDateTime& date)
{
    KESTRUM_STORE_CARRY(false, ChangeFiscalSaleDated(id, from, to, date));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // The program that records the move is named with it: a begun sale says
    // who began it.
    query.prepare(QStringLiteral("UPDATE [Payments] SET [FiscalSale]=:to, [FiscalSaleDate]=:date, "
                                 "[FiscalSaleOwner]=:owner WHERE [ID]=:id AND [FiscalSale]=:from"));
    query.bindValue(QStringLiteral(":to"), int(to));
    query.bindValue(QStringLiteral(":owner"), WorkOwner::ThisProcess().Stored());
    query.bindValue(QStringLiteral(":date"), DateTimeValue(date.isValid() ? date : QDateTime::currentDateTime()));
    query.bindValue(QStringLiteral(":id"), id);
    query.bindValue(QStringLiteral(":from"), int(from));
    return Exec(query, "ChangeFiscalSale") && query.numRowsAffected() == 1;
}

bool DBManager::AbandonPayment(int corvaneID)
{
    KESTRUM_STORE_CARRY(false, AbandonPayment(corvaneID));
    if (!CheckOpen())
        return false;
    if (corvaneID <= 0) {
        // Payments the server has not accepted carry no transaction id (0):
        // marking "every payment with id 0" would take all of them out of the
        // send queue, so such a request is refused.
        Report(2, QStringLiteral("Error while performing query at {AbandonPayment}. Details: "
                                 "invalid transaction id %1")
                      .arg(corvaneID));
        return false;
    }
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [Payments] SET [Cancelled]=:cancelled WHERE [CorvaneID]=:id"));
    query.bindValue(QStringLiteral(":id"), corvaneID);
    query.bindValue(QStringLiteral(":cancelled"), BoolValue(true));
    return Exec(query, "AbandonPayment");
}

// ---------------------------------------------------------------------------
// Reading payments

QList<Payment> DBManager::SelectPayments(const QString& condition,
                                         const QList<std::pair<QString, QVariant>>& binds, const char* opName)
{
    QList<Payment> result;
    if (!CheckOpen())
        return result;
    // Stepped on the connection's own statement: a start reads every
    // payment of the queues (thousands awaiting their status) through here.
    JournalStatement query(Connection(), Text(kPaymentRow) + QStringLiteral(" WHERE ") + condition);
    bool bound = query.Get() != nullptr;
    for (const auto& [name, value] : binds)
        bound = bound && query.Bind(name.toUtf8().constData(), value);
    if (!bound) {
        Report(2, QStringLiteral("Error while performing query at {%1}. Details: %2")
                      .arg(QLatin1String(opName), query.Get() ? QStringLiteral("a value could not be bound")
                                                              : query.Error()));
        return result;
    }
    StoredTimes times(journalOffsets.Current());
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(query.Get())) == SQLITE_ROW)
        result.append(ReadPayment(query.Get(), times));
    if (stepped != SQLITE_DONE) {
        const int code = stepped & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            holdsMet.fetch_add(1);
        Report(2, QStringLiteral("Error while performing query at {%1}. Details: %2")
                      .arg(QLatin1String(opName), QString::fromUtf8(sqlite3_errmsg(Connection()))));
        result.clear();
    }
    return result;
}

QList<Payment> DBManager::SelectPaymentsCreated(const QDateTime& from, const QDateTime& to,
                                                const QString& condition,
                                                QList<std::pair<QString, QVariant>> binds, const char* opName)
{
    binds.append({QStringLiteral(":startDate"), DateTimeValue(from)});
    binds.append({QStringLiteral(":endDate"), DateTimeValue(to)});
    return SelectPayments(QStringLiteral("[Payments].[DateCreated]>=:startDate AND "
                                         "[Payments].[DateCreated]<=:endDate AND ")
                              + condition,
                          binds, opName);
}

Payment DBManager::GetPaymentByLocalID(int id)
{
    KESTRUM_STORE_CARRY(Payment(), GetPaymentByLocalID(id));
    const QList<Payment> found =
        SelectPayments(QStringLiteral("[Payments].[ID]=:id"), {{QStringLiteral(":id"), id}}, "GetPaymentByLocalID");
    return found.isEmpty() ? Payment() : found.first();
}

Payment DBManager::GetPaymentByTransID(int corvaneID)
{
    KESTRUM_STORE_CARRY(Payment(), GetPaymentByTransID(corvaneID));
    const QList<Payment> found = SelectPayments(QStringLiteral("[Payments].[CorvaneID]=:id"),
                                                {{QStringLiteral(":id"), corvaneID}}, "GetPaymentByTransID");
    return found.isEmpty() ? Payment() : found.first();
}

QList<Payment> DBManager::GetUnprocessedPayments()
{
    KESTRUM_STORE_CARRY(QList<Payment>(), GetUnprocessedPayments());
    return SelectPayments(QStringLiteral("([Payments].[StateCode]=-1 OR [Payments].[StateCode]=300 OR "
                                         "[Payments].[StateCode]=301 OR [Payments].[StateCode]=303) AND "
                                         "[Payments].[Cancelled]='false'"),
                          {}, "GetUnprocessedPayments");
}

QList<Payment> DBManager::GetPaymentsWithUnknownStatus()
{
    KESTRUM_STORE_CARRY(QList<Payment>(), GetPaymentsWithUnknownStatus());
    // Most payments are final, and every refusal for good shares status 0
    // with the few accepted payments still waiting for theirs: the status and
    // the state code together find them in the awaiting index, which holds
    // only payments not abandoned.
    return SelectPayments(QStringLiteral("[Payments].[Status] IN (0, 300, 400) AND [Payments].[StateCode] IN (100, 200) "
                                         "AND [Payments].[Cancelled]='false'"),
                          {}, "GetPaymentsWithUnknownStatus");
}

QList<Payment> DBManager::GetPaymentsOwingFiscalSale()
{
    KESTRUM_STORE_CARRY(QList<Payment>(), GetPaymentsOwingFiscalSale());
    // The condition is the owed sales' index's own: only those rows are read.
    return SelectPayments(QStringLiteral("[Payments].[FiscalSale] IN (1, 2) AND [Payments].[Cancelled]='false' "
                                         "ORDER BY [Payments].[ID]"),
                          {}, "GetPaymentsOwingFiscalSale");
}

int DBManager::CountPaymentsOwingFiscalSale()
{
    KESTRUM_STORE_CARRY(-1, CountPaymentsOwingFiscalSale());
    if (!CheckOpen())
        return -1;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM [Payments] WHERE [FiscalSale] IN (1, 2) AND [Cancelled]='false'"));
    if (!Exec(query, "CountPaymentsOwingFiscalSale") || !query.next())
        return -1;
    return query.value(0).toInt();
}

QList<Payment> DBManager::GetPayments(const QDateTime& from, const QDateTime& to, int status)
{
    KESTRUM_STORE_CARRY(QList<Payment>(), GetPayments(from, to, status));
    // The status test is kept off the Status index ('+'), so the range of the
    // DateCreated index bounds the work rather than every payment of a status.
    if (status == -1)
        return SelectPaymentsCreated(from, to, QStringLiteral("[Payments].[Cancelled]='false'"), {}, "GetPayments");
    return SelectPaymentsCreated(from, to,
                                 QStringLiteral("[Payments].[Cancelled]='false' AND +[Payments].[Status]=:status"),
                                 {{QStringLiteral(":status"), status}}, "GetPayments");
}

QList<Payment> DBManager::GetCancelledPayments(const QDateTime& from, const QDateTime& to)
{
    KESTRUM_STORE_CARRY(QList<Payment>(), GetCancelledPayments(from, to));
    // The index of abandoned payments holds only them: a year of payments
    // costs what the few abandoned ones cost. In creation order, as the
    // period index gave them.
    return SelectPaymentsCreated(from, to,
                                 QStringLiteral("[Payments].[Cancelled]='true' ORDER BY [Payments].[DateCreated], "
                                                "[Payments].[ID]"),
                                 {}, "GetCancelledPayments");
}

PaymentCounts DBManager::CountPayments(const QDateTime& from, const QDateTime& to)
{
    KESTRUM_STORE_CARRY(PaymentCounts(), CountPayments(from, to));
    PaymentCounts counts;
    if (!CheckOpen())
        return counts;
    // The payments GetPayments(from, to, -1) reads (not abandoned, with a
    // stored provider), counted by the database over the period index alone.
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral(
        "SELECT COUNT(*), "
        "COUNT(CASE WHEN [StateCode] NOT IN (-1, 100, 200) OR [Status] IN (200, 201) THEN 1 END), "
        "COUNT(CASE WHEN [StateCode]=-1 THEN 1 END) "
        "FROM [Payments] WHERE [DateCreated]>=:startDate AND "
        "[DateCreated]<=:endDate AND [Cancelled]='false' AND "
        "[ProviderID] IN (SELECT [ProviderID] FROM [Providers])"));
    query.bindValue(QStringLiteral(":startDate"), DateTimeValue(from));
    query.bindValue(QStringLiteral(":endDate"), DateTimeValue(to));
    if (!Exec(query, "CountPayments") || !query.next())
        return counts;
    counts.all = query.value(0).toInt();
    counts.err = query.value(1).toInt();
    counts.fresh = query.value(2).toInt();
    return counts;
}

PaymentCounts DBManager::CountPeriodPayments(int encashmentID, qint64 fromId, qint64 toId, qint64* firstId)
{
    KESTRUM_STORE_CARRY(PaymentCounts(), CountPeriodPayments(encashmentID, fromId, toId, firstId));
    PaymentCounts counts;
    if (firstId)
        *firstId = 0;
    if (!CheckOpen() || toId < fromId)
        return counts;
    // The range of local ids bounds the work ('+' keeps the period's index
    // out: it would walk every payment of the period for each stretch). The
    // ids never change, so stretches read one after another count each
    // payment once, whatever its state became in between.
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(
        "SELECT COUNT(*), "
        "COUNT(CASE WHEN [StateCode] NOT IN (-1, 100, 200) OR [Status] IN (200, 201) THEN 1 END), "
        "COUNT(CASE WHEN [StateCode]=-1 THEN 1 END), MIN([ID]) "
        "FROM [Payments] WHERE [ID]>=:fromId AND [ID]<=:toId AND +[EncashmentID]=:encashmentID AND "
        "[Cancelled]='false' AND [ProviderID] IN (SELECT [ProviderID] FROM [Providers])"));
    query.bindValue(QStringLiteral(":fromId"), fromId);
    query.bindValue(QStringLiteral(":toId"), toId);
    query.bindValue(QStringLiteral(":encashmentID"), encashmentID);
    if (!Exec(query, "CountPeriodPayments") || !query.next())
        return counts;
    counts.all = query.value(0).toInt();
    counts.err = query.value(1).toInt();
    counts.fresh = query.value(2).toInt();
    if (firstId)
        *firstId = query.value(3).toLongLong();
    return counts;
}

bool DBManager::GetPaymentIdBounds(qint64* first, qint64* last)
{
    KESTRUM_STORE_CARRY(false, GetPaymentIdBounds(first, last));
    if (first)
        *first = 0;
    if (last)
        *last = 0;
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    // Both ends of the table's own order: two seeks.
    query.prepare(QStringLiteral("SELECT (SELECT MIN([ID]) FROM [Payments]), (SELECT MAX([ID]) FROM [Payments])"));
    if (!Exec(query, "GetPaymentIdBounds") || !query.next())
        return false;
    if (first)
        *first = query.value(0).toLongLong();
    if (last)
        *last = query.value(1).toLongLong();
    return true;
}

QList<Payment> DBManager::GetPaymentsWithData(const QDateTime& from, const QDateTime& to,
                                              const QString& paymentData)
{
    KESTRUM_STORE_CARRY(QList<Payment>(), GetPaymentsWithData(from, to, paymentData));
    // One range of the PaymentData index (details, then date): only the
    // payments that repeat the details are read, however many the days hold.
    return SelectPaymentsCreated(from, to,
                                 QStringLiteral("[Payments].[PaymentData]=:paymentData AND "
                                                "[Payments].[Cancelled]='false'"),
                                 {{QStringLiteral(":paymentData"), paymentData}}, "GetPaymentsWithData");
}

bool DBManager::ReadNameMarks(qint64 (&marks)[3])
{
    QSqlQuery state = NewQuery();
    state.setForwardOnly(true);
    const char* statements[3] = {"SELECT total_changes()", "PRAGMA data_version", "PRAGMA schema_version"};
    for (int i = 0; i < 3; ++i) {
        if (!ExecDirect(state, QLatin1String(statements[i]), "ProviderNames") || !state.next())
            return false;
        marks[i] = state.value(0).toLongLong();
        state.finish();
    }
    return true;
}

bool DBManager::ProviderNamesCurrent()
{
    qint64 marks[3] = {-1, -1, -1};
    return providerNamesRead && ReadNameMarks(marks)
           && std::equal(std::begin(marks), std::end(marks), std::begin(providerNamesMarks));
}

const QHash<int, QString>* DBManager::ProviderNames()
{
    // Valid while neither this connection nor another has changed anything
    // since (a change of a payment too: read again, it is a few milliseconds).
    qint64 marks[3] = {-1, -1, -1};
    if (!ReadNameMarks(marks))
        return nullptr;
    if (providerNamesRead && std::equal(std::begin(marks), std::end(marks), std::begin(providerNamesMarks)))
        return &providerNames;
    QSqlQuery names = NewQuery();
    names.setForwardOnly(true);
    if (!ExecDirect(names, QLatin1String(journalrows::kProviderNamesQuery), "ProviderNames"))
        return nullptr;
    providerNames.clear();
    while (names.next())
        providerNames.insert(names.value(0).toInt(), names.value(1).toString());
    std::copy(std::begin(marks), std::end(marks), std::begin(providerNamesMarks));
    providerNamesRead = true;
    return &providerNames;
}

bool DBManager::ReadWithoutWaiting(const std::function<bool()>& acts, bool* busy, QString* error)
{
    KESTRUM_STORE_CARRY(false, ReadWithoutWaiting(acts, busy, error));
    if (busy)
        *busy = false;
    if (!CheckOpen()) {
        if (error)
            *error = LastEntry().text;
        return false;
    }
    // A file held elsewhere is met by the busy handler: counted, and (on
    // any thread, for these) not waited for.
    const qint64 holds = holdsMet.load();
    const qint64 failures = failuresReported.load();
    const bool waits = std::exchange(waitsForFile, false);
    const bool ok = acts && acts() && failuresReported.load() == failures;
    waitsForFile = waits;
    if (busy)
        *busy = holdsMet.load() != holds;
    if (!ok && error)
        *error = LastEntry().text;
    return ok;
}

sqlite3* DBManager::Connection() const
{
    return static_cast<sqlite3*>(db.driver()->handle().value<void*>());
}

bool DBManager::ReadJournalRows(sqlite3_stmt* statement, PaymentsCache* cache, const char* operation,
                                const QHash<int, QString>* names)
{
    const int stepped = journalrows::StepJournalRows(statement, cache, names, journalOffsets.Current());
    if (stepped != SQLITE_DONE) {
        Report(2, QStringLiteral("Error while performing query at {%1}. Details: %2")
                      .arg(QLatin1String(operation), QString::fromUtf8(sqlite3_errstr(stepped))));
        return false;
    }
    return true;
}

bool DBManager::FillPaymentsCache(PaymentsCache* cache, const QDateTime& from, const QDateTime& to)
{
    KESTRUM_STORE_CARRY(false, FillPaymentsCache(cache, from, to));
    if (!CheckOpen())
        return false;
    if (!cache) {
        Report(2, QStringLiteral("Error while performing query at {FillPaymentsCache}. Details: "
                                 "no payments cache given"));
        return false;
    }
    // One range of the DateCreated index.
    JournalStatement query(Connection(), JournalRowsQuery(QStringLiteral(
        "[Payments].[DateCreated]>=:startDate AND [Payments].[DateCreated]<=:endDate")));
    if (!query.Get() || !query.Bind(":startDate", DateTimeValue(from)) || !query.Bind(":endDate", DateTimeValue(to))) {
        Report(2, QStringLiteral("Error while performing query at {FillPaymentsCache}. Details: %1").arg(query.Error()));
        return false;
    }
    return ReadJournalRows(query.Get(), cache, "FillPaymentsCache");
}

bool DBManager::FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime& from, const QDateTime& to,
                                       const QVector<QPair<int, int>>& idRanges)
{
    KESTRUM_STORE_CARRY(false, FillPaymentsCacheByIds(cache, from, to, idRanges));
    if (!CheckOpen())
        return false;
    if (!cache) {
        Report(2, QStringLiteral("Error while performing query at {FillPaymentsCacheByIds}. Details: "
                                 "no payments cache given"));
        return false;
    }
    // A few ids (the payments a reply settled, say) are read with their
    // providers' names joined, unless the names read before still hold:
    // each change of a payment makes them old, and reading every provider's
    // name again would cost more than the rows.
    qint64 span = 0;
    for (const QPair<int, int>& range : idRanges)
        span += qMax(0, range.second - range.first + 1);
    const QHash<int, QString>* names = nullptr;
    if (span > kJoinedIdsMost || ProviderNamesCurrent()) {
        names = ProviderNames();
        if (!names)
            return false;
    }
    // One statement for all the ranges.
    JournalStatement query(Connection(), names ? journalrows::JournalRowsByIdsQuery()
                                               : journalrows::JournalRowsByIdsJoinedQuery());
    if (!query.Get() || !query.Bind(":startDate", DateTimeValue(from)) || !query.Bind(":endDate", DateTimeValue(to))) {
        Report(2, QStringLiteral("Error while performing query at {FillPaymentsCacheByIds}. Details: %1")
                      .arg(query.Error()));
        return false;
    }
    for (const QPair<int, int>& range : idRanges) {
        if (!query.Bind(":lowest", range.first) || !query.Bind(":highest", range.second)) {
            Report(2, QStringLiteral("Error while performing query at {FillPaymentsCacheByIds}. Details: "
                                     "the ids could not be bound"));
            return false;
        }
        if (!ReadJournalRows(query.Get(), cache, "FillPaymentsCacheByIds", names))
            return false;
    }
    return true;
}

bool DBManager::PeriodIdShare(const QDateTime& from, const QDateTime& to, int samples, int* lowest, int* highest,
                              double* share)
{
    KESTRUM_STORE_CARRY(false, PeriodIdShare(from, to, samples, lowest, highest, share));
    if (lowest)
        *lowest = 0;
    if (highest)
        *highest = -1;
    if (share)
        *share = 0;
    qint64 first = 0;
    qint64 last = 0;
    if (!GetPaymentIdBounds(&first, &last))
        return false;
    if (first < 1 || last < first)
        return true;
    if (lowest)
        *lowest = int(first);
    if (highest)
        *highest = int(last);
    // Each sample one seek of the key.
    QSqlQuery sample = NewQuery();
    sample.setForwardOnly(true);
    if (!sample.prepare(QStringLiteral("SELECT [DateCreated]>=:startDate AND [DateCreated]<=:endDate FROM "
                                       "[Payments] WHERE [ID]>=:id ORDER BY [ID] LIMIT 1"))) {
        Report(2, QStringLiteral("Error while performing query at {PeriodIdShare}. Details: %1")
                      .arg(sample.lastError().text()));
        return false;
    }
    const qint64 count = qBound<qint64>(1, qint64(samples), last - first + 1);
    qint64 inside = 0;
    for (qint64 i = 0; i < count; ++i) {
        sample.bindValue(QStringLiteral(":startDate"), DateTimeValue(from));
        sample.bindValue(QStringLiteral(":endDate"), DateTimeValue(to));
        sample.bindValue(QStringLiteral(":id"), first + (last - first) * i / qMax<qint64>(1, count - 1));
        if (!Exec(sample, "PeriodIdShare"))
            return false;
        if (sample.next() && sample.value(0).toInt() == 1)
            ++inside;
        sample.finish();
    }
    if (share)
        *share = double(inside) / double(count);
    return true;
}

bool DBManager::PeriodIdRuns(const QDateTime& from, const QDateTime& to, QVector<QPair<int, int>>* runs,
                             int* payments)
{
    KESTRUM_STORE_CARRY(false, PeriodIdRuns(from, to, runs, payments));
    if (payments)
        *payments = 0;
    if (!CheckOpen())
        return false;
    if (!runs) {
        Report(2, QStringLiteral("Error while performing query at {PeriodIdRuns}. Details: no runs given"));
        return false;
    }
    // The range of the DateCreated index, which carries the key: the
    // table itself is not read.
    const auto inRange = [&](const QString& columns) {
        QSqlQuery query = NewQuery();
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT %1 FROM [Payments] WHERE [DateCreated]>=:startDate AND "
                                     "[DateCreated]<=:endDate")
                          .arg(columns));
        query.bindValue(QStringLiteral(":startDate"), DateTimeValue(from));
        query.bindValue(QStringLiteral(":endDate"), DateTimeValue(to));
        return query;
    };
    QSqlQuery bounds = inRange(QStringLiteral("MIN([ID]), MAX([ID]), COUNT(*)"));
    if (!Exec(bounds, "PeriodIdRuns") || !bounds.next())
        return false;
    const int count = bounds.value(2).toInt();
    if (payments)
        *payments = count;
    if (count == 0)
        return true;
    const qint64 lowest = bounds.value(0).toLongLong();
    const qint64 highest = bounds.value(1).toLongLong();
    bounds.finish();
    // Payments made one after another: their ids are neighbours, with few
    // others among them (those of other dates cost a read each, and are
    // left out by their dates).
    if (highest - lowest + 1 - count <= count / 4) {
        runs->append({int(lowest), int(highest)});
        return true;
    }
    // Made in another order (the clock set back, or ids taken apart from
    // the dates): the runs of neighbouring ids, each apart. Put in order
    // here, so the range is read through its index whatever the planner
    // would make of an order asked for.
    QSqlQuery ids = inRange(QStringLiteral("[ID]"));
    if (!Exec(ids, "PeriodIdRuns"))
        return false;
    std::vector<int> found;
    found.reserve(size_t(count));
    while (ids.next())
        found.push_back(ids.value(0).toInt());
    std::sort(found.begin(), found.end());
    for (const int id : found) {
        if (!runs->isEmpty() && qint64(runs->last().second) + 1 == id)
            runs->last().second = id;
        else
            runs->append({id, id});
    }
    return true;
}

QList<PaymentStatisticsRow> DBManager::GetPaymentsStatistics(const QDateTime& from,
                                                             const QDateTime& to, bool grouped)
{
    KESTRUM_STORE_CARRY(QList<PaymentStatisticsRow>(), GetPaymentsStatistics(from, to, grouped));
    QList<PaymentStatisticsRow> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    if (grouped) {
        query.prepare(QStringLiteral(
            "SELECT [Payments].[ProviderID], [Providers].[Name], SUM([Payments].[AcceptedAmount]), "
            "SUM([Payments].[AccountedAmount]),  SUM([Payments].[AcceptedAmount] - "
            "[Payments].[AccountedAmount]), SUM([Payments].[Cost]) FROM [Payments] INNER JOIN "
            "[Providers] ON [Payments].[ProviderID]=[Providers].[ProviderID]  WHERE "
            "[Payments].[DateCreated]>=:startDate AND [Payments].[DateCreated]<=:endDate GROUP BY "
            "[Payments].[ProviderID] ORDER BY [Payments].[ProviderID] ASC"));
    } else {
        query.prepare(QStringLiteral(
            "SELECT [Payments].[ProviderID], [Providers].[Name], [Payments].[AcceptedAmount], "
            "[Payments].[AccountedAmount],  [Payments].[AcceptedAmount] - "
            "[Payments].[AccountedAmount], [Payments].[DateCreated], [Payments].[Status], "
            "[Payments].[ID], [Payments].[CorvaneID], [Payments].[PaymentData], [Payments].[Cost], "
            "[Payments].[Cancelled] FROM [Payments] INNER JOIN [Providers] ON "
            "[Payments].[ProviderID]=[Providers].[ProviderID]  WHERE "
            "[Payments].[DateCreated]>=:startDate AND [Payments].[DateCreated]<=:endDate ORDER BY "
            "[Payments].[DateCreated] DESC"));
    }
    query.bindValue(QStringLiteral(":startDate"), DateTimeValue(from));
    query.bindValue(QStringLiteral(":endDate"), DateTimeValue(to));
    if (!Exec(query, "GetPaymentsStatistics"))
        return result;

    const QString separator = QLatin1String(kFieldSeparator);
    const QString shown = QLatin1String(kShownSeparator);
    StoredTimes times;
    while (query.next()) {
        PaymentStatisticsRow row;
        row.ProviderID = query.value(0).toInt();
        row.ProviderName = query.value(1).toString();
        row.AcceptedAmount = query.value(2).toDouble();
        row.AccountedAmount = query.value(3).toDouble();
        row.Difference = query.value(4).toDouble();
        if (grouped) {
            row.Cost = query.value(5).toLongLong();
        } else {
            row.DateCreated = times.Read(query.value(5));
            row.Status = query.value(6).toInt();
            row.ID = query.value(7).toInt();
            row.CorvaneID = query.value(8).toInt();
            row.PaymentData = query.value(9).toString();
            row.PaymentData.replace(separator, shown, Qt::CaseSensitive);
            row.Cost = query.value(10).toLongLong();
            row.Cancelled = ReadBool(query.value(11));
        }
        result.append(row);
    }
    return result;
}
