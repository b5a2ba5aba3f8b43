// The payments import's runs and their records. A run is stored with all its
// records before its first payment; each payment registered from a record is
// stored in one transaction with the record's note, so what a run registered
// is known exactly after any stop, and a run cut short goes on from its
// records.

#include "core/store/dbmanager.h"
#include "core/store/dbmanager_batchquery.h"

using KestrumStoreBatch::BatchQuery;

namespace {

const QString& RecordInsert()
{
    static const QString statement = QStringLiteral(
        "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], [Money], "
        "[State]) VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
    return statement;
}

const QString& RegisteredNote()
{
    static const QString statement = QStringLiteral(
        "UPDATE [ImportRecords] SET [State]=1, [PaymentID]=?, [Reason]=NULL WHERE [RunID]=? AND [Line]=? AND "
        "[State]<>1");
    return statement;
}

const char kRunColumns[] = "SELECT [ID], [File], [Began], [Owner], [Operator], [Records], [Ended] FROM [ImportRuns] ";

ImportRun ReadRun(const QSqlQuery& query)
{
    ImportRun run;
    run.ID = query.value(0).toInt();
    run.File = query.value(1).toString();
    run.Began = DBManager::ReadDateTime(query.value(2));
    run.Owner = query.value(3).toString();
    run.Operator = query.value(4).toString();
    run.Records = query.value(5).toInt();
    run.Ended = DBManager::ReadDateTime(query.value(6));
    return run;
}

// The record columns in this order, then its payment's date (joined).
const char kRecordColumns[] = "SELECT [R].[RunID], [R].[Line], [R].[Number], [R].[ProviderID], [R].[PaymentData], "
                              "[R].[Amount], [R].[Money], [R].[State], [R].[PaymentID], [R].[Reason]";

ImportRecord ReadRecord(const QSqlQuery& query)
{
    ImportRecord record;
    record.RunID = query.value(0).toInt();
    record.Line = query.value(1).toInt();
    record.Number = query.value(2).toInt();
    record.ProviderID = query.value(3).toInt();
    record.PaymentData = query.value(4).toString();
    record.Amount = query.value(5).toString();
    record.Money = query.value(6).toLongLong();
    const int state = query.value(7).toInt();
    // A state this program does not know is taken as not registered.
    record.State = state >= 0 && state <= 3 ? ImportRecordState(state) : ImportRecordState::Waiting;
    record.PaymentID = query.value(8).isNull() ? -1 : query.value(8).toInt();
    record.Reason = query.value(9).toString();
    record.Registered = DBManager::ReadDateTime(query.value(10));
    return record;
}

} // namespace

int DBManager::AddImportRun(const ImportRun& run, const QList<ImportRecord>& records)
{
    KESTRUM_STORE_CARRY(-1, AddImportRun(run, records));
    if (!CheckOpen())
        return -1;
    int id = -1;
    const bool stored = RunInSavepoint(QStringLiteral("AddImportRun"), "AddImportRun", [&]() {
        QSqlQuery query = NewQuery();
        query.prepare(QStringLiteral("INSERT INTO [ImportRuns] ([File], [Began], [Owner], [Operator], [Records]) "
                                     "VALUES (:file, :began, :owner, :operator, :records)"));
        query.bindValue(QStringLiteral(":file"), run.File);
        query.bindValue(QStringLiteral(":began"), DateTimeValue(run.Began));
        query.bindValue(QStringLiteral(":owner"), run.Owner);
        query.bindValue(QStringLiteral(":operator"), run.Operator);
        query.bindValue(QStringLiteral(":records"), records.size());
        if (!Exec(query, "AddImportRun"))
            return false;
        id = query.lastInsertId().toInt();
        query.finish();
        if (id <= 0)
            return false;
        std::optional<QSqlQuery> fresh;
        QSqlQuery& insert = BatchQuery(this, fresh, RecordInsert());
        for (int line = 0; line < records.size(); ++line) {
            const ImportRecord& record = records.at(line);
            insert.bindValue(0, id);
            insert.bindValue(1, line);
            insert.bindValue(2, record.Number);
            insert.bindValue(3, record.ProviderID);
            insert.bindValue(4, record.PaymentData);
            insert.bindValue(5, record.Amount);
            insert.bindValue(6, record.Money);
            if (!Exec(insert, "AddImportRun"))
                return false;
        }
        insert.finish();
        return true;
    });
    return stored ? id : -1;
}

int DBManager::AddImportedPaymentToEncashmentPeriod(const Payment& payment, int runId, int line)
{
    KESTRUM_STORE_CARRY(-1, AddImportedPaymentToEncashmentPeriod(payment, runId, line));
    if (!CheckOpen())
        return -1;
    int id = -1;
    const bool stored = RunInSavepoint(QStringLiteral("AddImportedPayment"), "AddImportedPaymentToEncashmentPeriod", [&]() {
        id = AddPaymentToEncashmentPeriod(payment);
        if (id < 0)
            return false;
        std::optional<QSqlQuery> fresh;
        QSqlQuery& note = BatchQuery(this, fresh, RegisteredNote());
        note.bindValue(0, id);
        note.bindValue(1, runId);
        note.bindValue(2, line);
        const bool noted = Exec(note, "AddImportedPaymentToEncashmentPeriod") && note.numRowsAffected() == 1;
        note.finish();
        return noted;
    });
    return stored ? id : -1;
}

bool DBManager::NoteImportRecord(int runId, int line, ImportRecordState state, const QString& reason)
{
    KESTRUM_STORE_CARRY(false, NoteImportRecord(runId, line, state, reason));
    if (!CheckOpen() || state == ImportRecordState::Registered)
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [ImportRecords] SET [State]=:state, [Reason]=:reason WHERE [RunID]=:run AND "
                                 "[Line]=:line AND [State]<>1"));
    query.bindValue(QStringLiteral(":state"), int(state));
    query.bindValue(QStringLiteral(":reason"), reason.isEmpty() ? QVariant() : QVariant(reason));
    query.bindValue(QStringLiteral(":run"), runId);
    query.bindValue(QStringLiteral(":line"), line);
    return Exec(query, "NoteImportRecord") && query.numRowsAffected() == 1;
}

bool DBManager::EndImportRun(int runId, const QDateTime& ended)
{
    KESTRUM_STORE_CARRY(false, EndImportRun(runId, ended));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [ImportRuns] SET [Ended]=:ended WHERE [ID]=:run AND [Ended] IS NULL"));
    query.bindValue(QStringLiteral(":ended"), DateTimeValue(ended));
    query.bindValue(QStringLiteral(":run"), runId);
    return Exec(query, "EndImportRun") && query.numRowsAffected() == 1;
}

bool DBManager::TakeImportRun(int runId, const QString& from, const QString& to)
{
    KESTRUM_STORE_CARRY(false, TakeImportRun(runId, from, to));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [ImportRuns] SET [Owner]=:to WHERE [ID]=:run AND [Owner]=:from AND [Ended] IS "
                                 "NULL"));
    query.bindValue(QStringLiteral(":to"), to);
    query.bindValue(QStringLiteral(":run"), runId);
    query.bindValue(QStringLiteral(":from"), from);
    return Exec(query, "TakeImportRun") && query.numRowsAffected() == 1;
}

QList<ImportRun> DBManager::GetUnendedImportRuns()
{
    KESTRUM_STORE_CARRY(QList<ImportRun>(), GetUnendedImportRuns());
    QList<ImportRun> runs;
    if (!CheckOpen())
        return runs;
    QSqlQuery query = NewQuery();
    query.prepare(QLatin1String(kRunColumns) + QStringLiteral("WHERE [Ended] IS NULL ORDER BY [ID] DESC"));
    if (!Exec(query, "GetUnendedImportRuns"))
        return runs;
    while (query.next())
        runs.append(ReadRun(query));
    return runs;
}

ImportRun DBManager::GetImportRun(int runId)
{
    KESTRUM_STORE_CARRY(ImportRun(), GetImportRun(runId));
    if (!CheckOpen())
        return ImportRun();
    QSqlQuery query = NewQuery();
    query.prepare(QLatin1String(kRunColumns) + QStringLiteral("WHERE [ID]=:run"));
    query.bindValue(QStringLiteral(":run"), runId);
    if (!Exec(query, "GetImportRun") || !query.next())
        return ImportRun();
    return ReadRun(query);
}

QList<ImportRecord> DBManager::GetImportRecords(int runId)
{
    KESTRUM_STORE_CARRY(QList<ImportRecord>(), GetImportRecords(runId));
    QList<ImportRecord> records;
    if (!CheckOpen())
        return records;
    QSqlQuery query = NewQuery();
    query.prepare(QLatin1String(kRecordColumns)
                  + QStringLiteral(", [P].[DateCreated] FROM [ImportRecords] AS [R] LEFT JOIN [Payments] AS [P] ON "
                                   "[P].[ID]=[R].[PaymentID] WHERE [R].[RunID]=:run ORDER BY [R].[Line]"));
    query.bindValue(QStringLiteral(":run"), runId);
    if (!Exec(query, "GetImportRecords"))
        return records;
    while (query.next())
        records.append(ReadRecord(query));
    return records;
}

QList<ImportRecord> DBManager::GetImportedInOpenPeriod(bool* ok)
{
    KESTRUM_STORE_CARRY(QList<ImportRecord>(), GetImportedInOpenPeriod(ok));
    if (ok)
        *ok = false;
    QList<ImportRecord> records;
    if (!CheckOpen())
        return records;
    // The records of the runs that may have registered in the open period
    // (not ended, or ended after a day before it began: a clock set back a
    // little does not hide one), each joined to its payment by the payment's
    // key. No index of the records by payment: a registration writes no
    // page more than it must.
    QSqlQuery query = NewQuery();
    query.prepare(QLatin1String(kRecordColumns)
                  + QStringLiteral(", [P].[DateCreated] FROM [ImportRuns] AS [U] JOIN [ImportRecords] AS [R] ON "
                                   "[R].[RunID]=[U].[ID] JOIN [Payments] AS [P] ON [P].[ID]=[R].[PaymentID] WHERE "
                                   "[R].[State]=1 AND ([U].[Ended] IS NULL OR [U].[Ended]>=(SELECT "
                                   "strftime('%Y-%m-%dT%H:%M:%S', [StartDate], '-1 day') FROM [Encashments] WHERE "
                                   "[EndDate] IS NULL)) AND [P].[EncashmentID]=(SELECT [ID] FROM [Encashments] WHERE "
                                   "[EndDate] IS NULL)"));
    if (!Exec(query, "GetImportedInOpenPeriod"))
        return records;
    while (query.next())
        records.append(ReadRecord(query));
    if (ok)
        *ok = true;
    return records;
}
