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
#include <limits>
#include <vector>

#include "core/store/dbmanager_text.h"

#include <sqlcipher/sqlite3.h>

using storetext::Text;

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

// The journal and the statistics read thousands of date-times: the store's
// own form (yyyy-MM-ddTHH:mm:ss, local time) is read as ISO 8601, several
// times faster than a parse by format; anything else takes the general reader.
QDateTime ReadStoredDateTime(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text.size() == 19 && text.at(10) == QLatin1Char('T')) {
            const QDateTime result = QDateTime::fromString(text, Qt::ISODate);
            if (result.isValid() && result.timeSpec() == Qt::LocalTime)
                return result;
        }
    }
    return DBManager::ReadDateTime(value);
}

// The store's own form of many rows' date-times read as the instants they
// name, each hour's offset from UTC learnt once. A date-time in local time
// looks at the system's time zone file each time one is made (a file status
// call), which took a third of reading a year of the journal; these carry
// the offset of their hour instead (the same instant, date and time). An
// hour whose offset changes within it (a clock change), and any other
// form, is read by ReadStoredDateTime.
class StoredTimes
{
public:
    StoredTimes() : offsets(&own) {}
    // The hours' offsets kept in `kept` (for as long as its owner trusts them).
    explicit StoredTimes(QHash<qint64, int>* kept) : offsets(kept) {}
    StoredTimes(const StoredTimes&) = delete;
    StoredTimes& operator=(const StoredTimes&) = delete;

    QDateTime Read(const QVariant& value)
    {
        int fields[6];
        if (value.typeId() == QMetaType::QString) {
            const QString text = value.toString();
            if (Parse(text.size(), [&](int i) { return text.at(i).unicode(); }, fields)) {
                const QDateTime read = FromFields(fields);
                if (read.isValid())
                    return read;
            }
        }
        return ReadStoredDateTime(value);
    }

    // The text of a column as SQLite holds it (UTF-8), without making a
    // string of it first; `null`: the column is NULL.
    QDateTime Read(const char* text, int size, bool null)
    {
        int fields[6];
        if (text && Parse(size, [&](int i) { return char16_t(static_cast<unsigned char>(text[i])); }, fields)) {
            const QDateTime read = FromFields(fields);
            if (read.isValid())
                return read;
        }
        if (null)
            return QDateTime();
        return ReadStoredDateTime(QVariant(text ? QString::fromUtf8(text, size) : QString(QLatin1String(""))));
    }

    // The minutes PackedMinutes(Read(text, size, null)) gives, taken from
    // the text itself where Read would make a date-time of its fields.
    qint64 ReadMinutes(const char* text, int size, bool null)
    {
        int fields[6];
        if (text && Parse(size, [&](int i) { return char16_t(static_cast<unsigned char>(text[i])); }, fields)
            && Offset(fields) != kChanging && QTime::isValid(fields[3], fields[4], fields[5]))
            return (((qint64(fields[0]) * 100 + fields[1]) * 100 + fields[2]) * 100 + fields[3]) * 100 + fields[4];
        return PackedMinutes(Read(text, size, null));
    }

private:
    static constexpr int kChanging = std::numeric_limits<int>::min();

    // The offset of the fields' hour (kChanging: none to trust).
    int Offset(const int* fields)
    {
        const qint64 hour = ((qint64(fields[0]) * 100 + fields[1]) * 100 + fields[2]) * 100 + fields[3];
        auto known = offsets->constFind(hour);
        if (known == offsets->constEnd())
            known = offsets->insert(hour, OffsetOf(fields));
        return *known;
    }

    // "yyyy-MM-ddTHH:mm:ss" into year, month, day, hour, minute, second.
    QDateTime FromFields(const int* fields)
    {
        const int offset = Offset(fields);
        const QTime time(fields[3], fields[4], fields[5]);
        if (offset != kChanging && time.isValid())
            return QDateTime(QDate(fields[0], fields[1], fields[2]), time, Qt::OffsetFromUTC, offset);
        return QDateTime();
    }

    // `at(i)`: the i-th of `size` characters.
    template <typename At>
    static bool Parse(int size, const At& at, int* fields)
    {
        if (size != 19)
            return false;
        static const int kStarts[6] = {0, 5, 8, 11, 14, 17};
        static const int kLengths[6] = {4, 2, 2, 2, 2, 2};
        static const char kSeparators[5] = {'-', '-', 'T', ':', ':'};
        for (int i = 0; i < 5; ++i) {
            if (at(kStarts[i] + kLengths[i]) != char16_t(kSeparators[i]))
                return false;
        }
        for (int i = 0; i < 6; ++i) {
            int number = 0;
            for (int j = kStarts[i]; j < kStarts[i] + kLengths[i]; ++j) {
                const char16_t digit = at(j);
                if (digit < u'0' || digit > u'9')
                    return false;
                number = number * 10 + (digit - u'0');
            }
            fields[i] = number;
        }
        return true;
    }

    // The hour's offset, when the clocks change neither within it nor an
    // hour either side of it: then each of its times names one instant, the
    // one a date-time in local time names.
    static int OffsetOf(const int* fields)
    {
        const QDate date(fields[0], fields[1], fields[2]);
        const QTime first(fields[3], 0, 0);
        if (!date.isValid() || !first.isValid())
            return kChanging;
        const QDateTime begins(date, first);
        if (!begins.isValid() || begins.time() != first)
            return kChanging;
        const int offset = begins.offsetFromUtc();
        const qint64 start = begins.toSecsSinceEpoch();
        for (const qint64 at : {start - 3600, start + 2 * 3600 - 1}) {
            if (QDateTime::fromSecsSinceEpoch(at, Qt::LocalTime).offsetFromUtc() != offset)
                return kChanging;
        }
        return offset;
    }

    QHash<qint64, int> own;
    QHash<qint64, int>* offsets;
};

Payment ReadPayment(const QSqlQuery& query)
{
    Payment payment(query.value(0).toInt(), query.value(1).toInt(), query.value(2).toInt(),
                    query.value(13).toString(), query.value(3).toDouble(),
                    query.value(4).toDouble(), query.value(5).toString(), query.value(6).toInt(),
                    query.value(7).toInt(), ReadStoredDateTime(query.value(8)),
                    ReadStoredDateTime(query.value(9)), DBManager::ReadBool(query.value(10)));
    payment.NextProcessingTime = ReadStoredDateTime(query.value(11));
    payment.TimesProcessed = query.value(12).toInt();
    payment.Cost = query.value(14).toInt();
    const int sale = query.value(15).toInt();
    payment.FiscalSale = sale >= int(SaleState::None) && sale <= int(SaleState::Made) ? SaleState(sale) : SaleState::Owed;
    payment.FiscalSaleDate = ReadStoredDateTime(query.value(16));
    payment.FiscalSaleOwner = SaleOwner::FromStored(query.value(17).toString());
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
    bool hasColumn = false;
    QSqlQuery columns(db);
    if (!columns.exec(QStringLiteral("PRAGMA table_info([Payments])"))) {
        if (errorText)
            *errorText = ErrorText(columns.lastError());
        return false;
    }
    while (columns.next())
        hasColumn |= columns.value(1).toString() == name;
    columns.finish();
    if (hasColumn)
        return true;
    const QString statement = QStringLiteral("ALTER TABLE [Payments] ADD COLUMN [%1] %2").arg(name, definition);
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
    // one it is the transaction, and releasing it commits.
    const bool nested = InTransaction();
    QSqlQuery control = NewQuery();
    if (!ExecDirect(control, QStringLiteral("SAVEPOINT [%1]").arg(name), opName))
        return false;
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
    if (!ExecDirect(control, QStringLiteral("RELEASE SAVEPOINT [%1]").arg(name), opName))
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
    query.bindValue(QStringLiteral(":owner"), SaleOwner::ThisProcess().Stored());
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
    QSqlQuery query = NewQuery();
    query.setForwardOnly(true);
    query.prepare(Text(kPaymentRow) + QStringLiteral(" WHERE ") + condition);
    for (const auto& [name, value] : binds)
        query.bindValue(name, value);
    if (!Exec(query, opName))
        return result;
    while (query.next())
        result.append(ReadPayment(query));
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

namespace {

// The journal's processed rows: the not abandoned payments of a range that
// are final, neither waiting to be sent (not sent yet, or refused for now)
// nor accepted with a status still open. Refusals for good stay listed
// whatever status they carry (a payment given up after the send limit is 517
// with status 201). The unary '+' keeps the code columns off their indexes:
// without it SQLite may read through the StateCode and Status indexes, i.e.
// nearly every payment ever stored, instead of the one range it is given.
QString JournalRowsQuery(const QString& range)
{
    return QStringLiteral(
               "SELECT [Payments].[ID], [Payments].[CorvaneID], [Payments].[ProviderID], "
               "[Payments].[PaymentData], [Payments].[StateCode], [Payments].[Status], "
               "[Payments].[DateUpdated], [Payments].[AcceptedAmount], [Payments].[AccountedAmount], "
               "[Providers].[Name], [Payments].[Cost] FROM [Payments] INNER JOIN [Providers] ON "
               "[Payments].[ProviderID]=[Providers].[ProviderID] WHERE (%1 AND "
               "[Payments].[Cancelled]='false') AND +[Payments].[StateCode] NOT IN (-1, 300, 301, 303) AND "
               "NOT ((+[Payments].[StateCode]=100 OR +[Payments].[StateCode]=200) AND "
               "+[Payments].[Status] IN (0, 300, 400))")
        .arg(range);
}

// The same rows without the providers' names (column 9 is the provider's
// id again): the names are looked up in the store's own table of them
// (DBManager::ProviderNames), which leaves out what the join leaves out.
// Joined, each row was two more seeks of pages the rows read before had
// pushed out of the cache: half the reading of a year.
QString JournalRowsWithoutNamesQuery(const QString& range)
{
    return QStringLiteral(
               "SELECT [ID], [CorvaneID], [ProviderID], [PaymentData], [StateCode], [Status], [DateUpdated], "
               "[AcceptedAmount], [AccountedAmount], [ProviderID], [Cost] FROM [Payments] WHERE (%1 AND "
               "[Cancelled]='false') AND +[StateCode] NOT IN (-1, 300, 301, 303) AND "
               "NOT ((+[StateCode]=100 OR +[StateCode]=200) AND +[Status] IN (0, 300, 400))")
        .arg(range);
}

} // namespace

const QHash<int, QString>* DBManager::ProviderNames()
{
    // Valid while neither this connection nor another has changed anything
    // since (a change of a payment too: read again, it is a few milliseconds).
    QSqlQuery state = NewQuery();
    state.setForwardOnly(true);
    qint64 marks[3] = {-1, -1, -1};
    const char* statements[3] = {"SELECT total_changes()", "PRAGMA data_version", "PRAGMA schema_version"};
    for (int i = 0; i < 3; ++i) {
        if (!ExecDirect(state, QLatin1String(statements[i]), "ProviderNames") || !state.next())
            return nullptr;
        marks[i] = state.value(0).toLongLong();
        state.finish();
    }
    if (providerNamesRead && std::equal(std::begin(marks), std::end(marks), std::begin(providerNamesMarks)))
        return &providerNames;
    QSqlQuery names = NewQuery();
    names.setForwardOnly(true);
    if (!ExecDirect(names, QStringLiteral("SELECT [ProviderID], [Name] FROM [Providers]"), "ProviderNames"))
        return nullptr;
    providerNames.clear();
    while (names.next())
        providerNames.insert(names.value(0).toInt(), names.value(1).toString());
    std::copy(std::begin(marks), std::end(marks), std::begin(providerNamesMarks));
    providerNamesRead = true;
    return &providerNames;
}

namespace {

// A statement of the journal's rows prepared on the connection itself: a
// year is a million rows, and a row read through QSqlQuery is a list of
// QVariants made and copied column by column, a third of the reading.
class JournalStatement
{
public:
    JournalStatement(sqlite3* connection, const QString& sql)
    {
        const QByteArray text = sql.toUtf8();
        if (connection && sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &statement, nullptr)
                              != SQLITE_OK) {
            error = QString::fromUtf8(sqlite3_errmsg(connection));
            sqlite3_finalize(statement);
            statement = nullptr;
        } else if (!connection) {
            error = QStringLiteral("no connection");
        }
    }
    ~JournalStatement() { sqlite3_finalize(statement); }
    JournalStatement(const JournalStatement&) = delete;
    JournalStatement& operator=(const JournalStatement&) = delete;

    sqlite3_stmt* Get() const { return statement; }
    const QString& Error() const { return error; }

    // Binds a parameter by its name as the driver would bind `value` (an
    // integer, or the store's text of a date-time; NULL when null).
    bool Bind(const char* name, const QVariant& value)
    {
        const int index = sqlite3_bind_parameter_index(statement, name);
        if (index <= 0)
            return false;
        if (value.isNull())
            return sqlite3_bind_null(statement, index) == SQLITE_OK;
        if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong)
            return sqlite3_bind_int64(statement, index, value.toLongLong()) == SQLITE_OK;
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text64(statement, index, text.constData(), sqlite3_uint64(text.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8)
               == SQLITE_OK;
    }

private:
    sqlite3_stmt* statement = nullptr;
    QString error;
};

QString ColumnText(sqlite3_stmt* statement, int column)
{
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString(QLatin1String(""));
}

} // namespace

sqlite3* DBManager::Connection() const
{
    return static_cast<sqlite3*>(db.driver()->handle().value<void*>());
}

bool DBManager::ReadJournalRows(sqlite3_stmt* statement, PaymentsCache* cache, const char* operation,
                                const QHash<int, QString>* names)
{
    // The hours' offsets are kept from one read to the next for a while (a
    // year is read a piece at a time), and learnt again after it: the time
    // zone may change under a long-running program.
    if (!journalOffsetsAge.isValid() || journalOffsetsAge.hasExpired(60 * 1000)) {
        journalOffsets.clear();
        journalOffsetsAge.start();
    }
    StoredTimes times(&journalOffsets);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        PaymentsCacheEntry entry;
        if (names) {
            // A payment whose provider has no row is left out, as the join does.
            const auto found = names->constFind(sqlite3_column_int(statement, 9));
            if (found == names->constEnd())
                continue;
            entry.ProviderName = *found;
        } else {
            entry.ProviderName = ColumnText(statement, 9);
        }
        entry.ID = sqlite3_column_int(statement, 0);
        entry.CorvaneID = sqlite3_column_int(statement, 1);
        entry.ProviderID = sqlite3_column_int(statement, 2);
        entry.PaymentData = ColumnText(statement, 3);
        entry.StateCode = sqlite3_column_int(statement, 4);
        entry.Status = sqlite3_column_int(statement, 5);
        const bool updatedNull = sqlite3_column_type(statement, 6) == SQLITE_NULL;
        const char* updated = reinterpret_cast<const char*>(sqlite3_column_text(statement, 6));
        const int updatedSize = sqlite3_column_bytes(statement, 6);
        if (cache->minutesOnly)
            entry.UpdatedMinutes = times.ReadMinutes(updated, updatedSize, updatedNull);
        else
            entry.DateUpdated = times.Read(updated, updatedSize, updatedNull);
        entry.AcceptedAmount = sqlite3_column_double(statement, 7);
        entry.AccountedAmount = sqlite3_column_double(statement, 8);
        entry.Cost = sqlite3_column_int(statement, 10);
        cache->processed.append(std::move(entry));
    }
    sqlite3_reset(statement);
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
    const QHash<int, QString>* names = ProviderNames();
    if (!names)
        return false;
    // Ranges of the key; the date is only compared ('+' keeps it off its
    // index, which would read the whole period for each range). One
    // statement for all of them.
    JournalStatement query(Connection(), JournalRowsWithoutNamesQuery(QStringLiteral(
        "[ID]>=:lowest AND [ID]<=:highest AND +[DateCreated]>=:startDate AND +[DateCreated]<=:endDate")));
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
