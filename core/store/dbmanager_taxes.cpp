// Commission thresholds (taxes) and payment margins.
//
// The thresholds exist twice: GlobalTaxes holds the server's dictionary
// (emptied and refilled by each update), LocalTaxes the workstation's own
// scales, which no clear operation touches; `local` picks LocalTaxes.
// Provider 0 holds the default scale and the default margin.
//
// Thresholds are whole roubles written into a FLOAT column and read back cut
// toward zero. The margins' night window is kept as "hh:mm:ss" text.

#include "core/store/dbmanager.h"
#include "core/store/dbmanager_batchquery.h"

#include <cmath>
#include <limits>

using KestrumStoreBatch::BatchQuery;

namespace {

QString TaxesTable(bool local)
{
    return local ? QStringLiteral("[LocalTaxes]") : QStringLiteral("[GlobalTaxes]");
}

// The insert of one threshold row, made once per table: a dictionary stores
// tens of thousands of rows, and the statement is not formatted again for
// each.
const QString& TaxInsert(bool local)
{
    static const QString text = QStringLiteral(
        "INSERT INTO %1 ([ProviderID], [Threshold], [Type], [Value]) VALUES (:providerID, :threshold, :type, "
        ":value);");
    static const QString global = text.arg(TaxesTable(false));
    static const QString localTable = text.arg(TaxesTable(true));
    return local ? localTable : global;
}

// The stored threshold cut toward zero. Read in double precision; a value
// beyond the range of int (only a hand-edited file can hold one) is held at
// the nearest bound rather than converted with undefined behaviour.
int ReadThreshold(const QVariant& value)
{
    const double stored = value.toDouble();
    if (std::isnan(stored))
        return 0;
    const double cut = std::trunc(stored);
    if (cut >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (cut <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(cut);
}

// A row of "[ID], [ProviderID], [Threshold], [Type], [Value]".
Tax ReadTax(const QSqlQuery& query)
{
    Tax tax;
    tax.ID = query.value(0).toInt();
    tax.ProviderID = query.value(1).toInt();
    tax.Threshold = ReadThreshold(query.value(2));
    tax.Type = DBManager::ReadBool(query.value(3));
    tax.Value = query.value(4).toFloat();
    return tax;
}

void BindTax(QSqlQuery& query, const Tax& tax)
{
    query.bindValue(QStringLiteral(":providerID"), tax.ProviderID);
    query.bindValue(QStringLiteral(":threshold"), tax.Threshold);
    query.bindValue(QStringLiteral(":type"), DBManager::BoolValue(tax.Type));
    query.bindValue(QStringLiteral(":value"), tax.Value);
}

// A PaymentMargins row of "SELECT *", in the table's column order.
PaymentMargin ReadMargin(const QSqlQuery& query)
{
    return PaymentMargin(query.value(0).toInt(), query.value(1).toInt(),
                         DBManager::ReadBool(query.value(2)), query.value(3).toFloat(),
                         DBManager::ReadTime(query.value(4)), DBManager::ReadTime(query.value(5)),
                         DBManager::ReadBool(query.value(6)), query.value(7).toFloat());
}

// What callers take for "this provider has no margin".
PaymentMargin NoMargin()
{
    PaymentMargin margin;
    margin.ProviderID = -1;
    return margin;
}

}  // namespace

// ---------------------------------------------------------------------------
// Payment margins

QList<PaymentMargin> DBManager::GetPaymentsMargins()
{
    KESTRUM_STORE_CARRY(QList<PaymentMargin>(), GetPaymentsMargins());
    QList<PaymentMargin> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query, QStringLiteral("SELECT * FROM [PaymentMargins]"), "GetPaymentsMargins"))
        return result;
    while (query.next())
        result.append(ReadMargin(query));
    return result;
}

PaymentMargin DBManager::GetPaymentMarginForProvider(int providerID)
{
    KESTRUM_STORE_CARRY(NoMargin(), GetPaymentMarginForProvider(providerID));
    if (!CheckOpen())
        return NoMargin();
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT * FROM [PaymentMargins] WHERE [ProviderID]=:providerID"));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    // No row is no failure: the caller then asks for provider 0's margin.
    if (!Exec(query, "GetPaymentMarginForProvider") || !query.next())
        return NoMargin();
    return ReadMargin(query);
}

bool DBManager::AddPaymentMargin(const PaymentMargin& margin)
{
    KESTRUM_STORE_CARRY(false, AddPaymentMargin(margin));
    if (!CheckOpen())
        return false;
    std::optional<QSqlQuery> fresh;
    QSqlQuery& query = BatchQuery(this, fresh, QStringLiteral(
        "INSERT INTO [PaymentMargins] ([ProviderID], [NightMode], [NightValue], [StartTime], "
        "[EndTime], [HolidayMode], [HolidayValue]) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    // Bound by position (the statement's placeholders are positional).
    query.bindValue(0, margin.ProviderID);
    query.bindValue(1, BoolValue(margin.NightMode));
    query.bindValue(2, margin.NightValue);
    query.bindValue(3, TimeValue(margin.StartTime));
    query.bindValue(4, TimeValue(margin.EndTime));
    query.bindValue(5, BoolValue(margin.HolidayMode));
    query.bindValue(6, margin.HolidayValue);
    const bool ok = Exec(query, "AddPaymentMargin");
    query.finish();
    return ok;
}

bool DBManager::UpdatePaymentMargin(const PaymentMargin& margin)
{
    KESTRUM_STORE_CARRY(false, UpdatePaymentMargin(margin));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(
        QStringLiteral("SELECT COUNT(*) FROM [PaymentMargins] WHERE [ProviderID]=:providerID"));
    query.bindValue(QStringLiteral(":providerID"), margin.ProviderID);
    // A count that fails is not reported: the insert then reports what is wrong.
    const bool stored = query.exec() && query.next() && query.value(0).toLongLong() != 0;
    query.finish();
    if (!stored)
        return AddPaymentMargin(margin);

    query.prepare(QStringLiteral(
        "UPDATE [PaymentMargins] SET [NightMode]=:nightMode, [NightValue]=:nightValue, "
        "[StartTime]=:startTime, [EndTime]=:endTime, [HolidayMode]=:holidayMode, "
        "[HolidayValue]=:holidayValue WHERE [ProviderID]=:providerID"));
    query.bindValue(QStringLiteral(":providerID"), margin.ProviderID);
    query.bindValue(QStringLiteral(":nightMode"), BoolValue(margin.NightMode));
    query.bindValue(QStringLiteral(":nightValue"), margin.NightValue);
    query.bindValue(QStringLiteral(":startTime"), TimeValue(margin.StartTime));
    query.bindValue(QStringLiteral(":endTime"), TimeValue(margin.EndTime));
    query.bindValue(QStringLiteral(":holidayMode"), BoolValue(margin.HolidayMode));
    query.bindValue(QStringLiteral(":holidayValue"), margin.HolidayValue);
    return Exec(query, "UpdatePaymentMargin");
}

bool DBManager::DeletePaymentMargin(int providerID)
{
    KESTRUM_STORE_CARRY(false, DeletePaymentMargin(providerID));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("DELETE FROM [PaymentMargins] WHERE [ProviderID]=:providerID"));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    return Exec(query, "DeletePaymentMargin");
}

bool DBManager::ClearPaymentMargins()
{
    KESTRUM_STORE_CARRY(false, ClearPaymentMargins());
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    return ExecDirect(query, QStringLiteral("DELETE FROM [PaymentMargins]"), "ClearPaymentMargins");
}

// ---------------------------------------------------------------------------
// Commission thresholds

QList<Tax> DBManager::GetTaxesForProvider(int providerID, bool local)
{
    KESTRUM_STORE_CARRY(QList<Tax>(), GetTaxesForProvider(providerID, local));
    QList<Tax> result;
    if (!CheckOpen())
        return result;
    const QString table = TaxesTable(local);

    // The provider's own scale, or else the default scale of provider 0 from
    // the same table. Both statements are answered from the ProviderID index.
    QSqlQuery query = NewQuery();
    query.prepare(
        QStringLiteral("SELECT COUNT(*) FROM %1 WHERE [ProviderID]=:providerID").arg(table));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    const qlonglong count = query.exec() && query.next() ? query.value(0).toLongLong() : 0;
    query.finish();

    query.prepare(QStringLiteral("SELECT [ID], [ProviderID], [Threshold], [Type], [Value] FROM %1 "
                                 "WHERE [ProviderID]=:providerID ORDER BY [Threshold] ASC")
                      .arg(table));
    query.bindValue(QStringLiteral(":providerID"), count != 0 ? providerID : 0);
    if (!Exec(query, "GetTaxesForProvider"))
        return result;
    while (query.next())
        result.append(ReadTax(query));
    return result;
}

QList<Tax> DBManager::GetAllTaxes()
{
    KESTRUM_STORE_CARRY(QList<Tax>(), GetAllTaxes());
    QList<Tax> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    query.prepare(
        QStringLiteral("SELECT [ID], [ProviderID], [Threshold], [Type], [Value] FROM [GlobalTaxes]"));
    if (!Exec(query, "GetAllTaxes"))
        return result;
    while (query.next())
        result.append(ReadTax(query));
    return result;
}

bool DBManager::AddTax(const Tax& tax, bool local)
{
    KESTRUM_STORE_CARRY(false, AddTax(tax, local));
    if (!CheckOpen())
        return false;
    std::optional<QSqlQuery> fresh;
    QSqlQuery& query = BatchQuery(this, fresh, TaxInsert(local));
    BindTax(query, tax);
    const bool ok = Exec(query, "AddTax");
    query.finish();
    return ok;
}

bool DBManager::UpdateTax(const Tax& tax, bool local)
{
    KESTRUM_STORE_CARRY(false, UpdateTax(tax, local));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Rows are chosen by provider alone: every step of the provider's scale
    // takes the record's values.
    query.prepare(QStringLiteral("UPDATE %1 SET [Threshold]=:threshold, [Type]=:type, "
                                 "[Value]=:value WHERE [ProviderID]=:providerID")
                      .arg(TaxesTable(local)));
    BindTax(query, tax);
    return Exec(query, "UpdateTax");
}

bool DBManager::DeleteTax(int providerID, bool local)
{
    KESTRUM_STORE_CARRY(false, DeleteTax(providerID, local));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(
        QStringLiteral("DELETE FROM %1 WHERE [ProviderID]=:providerID").arg(TaxesTable(local)));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    return Exec(query, "DeleteTax");
}

bool DBManager::ClearTaxes()
{
    KESTRUM_STORE_CARRY(false, ClearTaxes());
    if (!CheckOpen())
        return false;
    // The server's scales only: the workstation's own stay.
    QSqlQuery query = NewQuery();
    return ExecDirect(query, QStringLiteral("DELETE FROM [GlobalTaxes]"), "ClearTaxes");
}
