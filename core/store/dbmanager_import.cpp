// The payments import's runs and their records. A run is stored with all its
// records before its first payment; each payment registered from a record is
// stored in one transaction with the record's note, so what a run registered
// is known exactly after any stop, and a run cut short goes on from its
// records.

#include "core/store/dbmanager.h"
#include "core/store/dbmanager_batchquery.h"

#include "common/importidentity.h"

#include <QSet>

#include <algorithm>
#include <QElapsedTimer>

using KestrumStoreBatch::BatchQuery;

namespace {

const QString& RecordInsert()
{
    static const QString statement = QStringLiteral(
        "INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], [PaymentData], [Amount], [Money], "
        "[State], [Identity]) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)");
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

// The record columns in this order, then (where joined) its payment's date,
// the payment's encashment period and the period's start and end.
const char kRecordColumns[] = "SELECT [R].[RunID], [R].[Line], [R].[Number], [R].[ProviderID], [R].[PaymentData], "
                              "[R].[Amount], [R].[Money], [R].[State], [R].[PaymentID], [R].[Reason], [R].[Identity]";
const char kPaymentColumns[] = ", [P].[DateCreated], [P].[EncashmentID], [E].[StartDate], [E].[EndDate]";
const char kPaymentJoins[] = " JOIN [Payments] AS [P] ON [P].[ID]=[R].[PaymentID] LEFT JOIN [Encashments] AS [E] ON "
                             "[E].[ID]=[P].[EncashmentID]";
constexpr int kRecordColumnCount = 11;

// `joined`: how many of the payment's columns follow the record's.
ImportRecord ReadRecord(const QSqlQuery& query, int joined)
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
    record.Identity = query.value(10).toByteArray();
    if (joined >= 1)
        record.Registered = DBManager::ReadDateTime(query.value(kRecordColumnCount));
    if (joined >= 4) {
        const QVariant period = query.value(kRecordColumnCount + 1);
        record.Period = period.isNull() ? -1 : period.toInt();
        record.PeriodBegan = DBManager::ReadDateTime(query.value(kRecordColumnCount + 2));
        record.PeriodEnded = DBManager::ReadDateTime(query.value(kRecordColumnCount + 3));
    }
    return record;
}

// The records of a run not taken yet (waiting or refused, not left out).
const char kNotTaken[] = "[State] IN (0, 2)";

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
            insert.bindValue(7, ImportIdentity::Of(record));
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
    query.setForwardOnly(true);
    query.prepare(QLatin1String(kRecordColumns)
                  + QStringLiteral(", [P].[DateCreated] FROM [ImportRecords] AS [R] LEFT JOIN [Payments] AS [P] ON "
                                   "[P].[ID]=[R].[PaymentID] WHERE [R].[RunID]=:run ORDER BY [R].[Line]"));
    query.bindValue(QStringLiteral(":run"), runId);
    if (!Exec(query, "GetImportRecords"))
        return records;
    while (query.next())
        records.append(ReadRecord(query, 1));
    return records;
}

QList<ImportAnswer> DBManager::GetImportAnswers(int runId, bool* ok)
{
    KESTRUM_STORE_CARRY(QList<ImportAnswer>(), GetImportAnswers(runId, ok));
    if (ok)
        *ok = false;
    if (!CheckOpen())
        return {};
    // The records registered from other runs, of every period, whose identity
    // one of the run's records not taken has: found by the identities' index,
    // however long the history. The runs before this one, then those after
    // it: each a range of the index, which never visits this run's own.
    QList<ImportRecord> answering;
    QSet<QByteArray> identities;
    for (const char* other : {"<", ">"}) {
        QSqlQuery registered = NewQuery();
        registered.setForwardOnly(true);
        registered.prepare(QLatin1String(kRecordColumns) + QLatin1String(kPaymentColumns)
                           + QStringLiteral(" FROM [ImportRecords] AS [R]") + QLatin1String(kPaymentJoins)
                           + QStringLiteral(" WHERE [R].[Identity] IN (SELECT [Identity] FROM [ImportRecords] WHERE "
                                            "[RunID]=:within AND ")
                           + QLatin1String(kNotTaken) + QStringLiteral(") AND [R].[RunID]") + QLatin1String(other)
                           + QStringLiteral(":run AND [R].[State]=1"));
        registered.bindValue(QStringLiteral(":within"), runId);
        registered.bindValue(QStringLiteral(":run"), runId);
        if (!Exec(registered, "GetImportAnswers"))
            return {};
        while (registered.next()) {
            answering.append(ReadRecord(registered, 4));
            identities.insert(answering.last().Identity);
        }
    }
    // The earliest registered answers first.
    std::stable_sort(answering.begin(), answering.end(), [](const ImportRecord& a, const ImportRecord& b) {
        return a.Registered != b.Registered ? a.Registered < b.Registered : a.RunID < b.RunID;
    });
    QList<ImportAnswer> answers;
    if (!answering.isEmpty()) {
        // The run's records not taken with those identities, in its order.
        QSqlQuery own = NewQuery();
        own.setForwardOnly(true);
        own.prepare(QLatin1String(kRecordColumns) + QStringLiteral(" FROM [ImportRecords] AS [R] WHERE [R].[RunID]=:run AND [R].")
                    + QLatin1String(kNotTaken) + QStringLiteral(" ORDER BY [R].[Line]"));
        own.bindValue(QStringLiteral(":run"), runId);
        if (!Exec(own, "GetImportAnswers"))
            return {};
        QList<ImportRecord> records;
        while (own.next()) {
            if (identities.contains(own.value(10).toByteArray()))
                records.append(ReadRecord(own, 0));
        }
        answers = ImportIdentity::Answer(records, answering);
    }
    if (ok)
        *ok = true;
    return answers;
}

ImportRunSummary DBManager::GetImportRunSummary(int runId)
{
    KESTRUM_STORE_CARRY(ImportRunSummary(), GetImportRunSummary(runId));
    ImportRunSummary summary;
    if (!CheckOpen())
        return summary;
    QSqlQuery states = NewQuery();
    states.prepare(QStringLiteral("SELECT [State], COUNT(*) FROM [ImportRecords] WHERE [RunID]=:run GROUP BY [State]"));
    states.bindValue(QStringLiteral(":run"), runId);
    if (!Exec(states, "GetImportRunSummary"))
        return summary;
    while (states.next()) {
        const int count = states.value(1).toInt();
        summary.Records += count;
        switch (states.value(0).toInt()) {
        case int(ImportRecordState::Registered):
            summary.Registered += count;
            break;
        case int(ImportRecordState::Refused):
            summary.Refused += count;
            break;
        case int(ImportRecordState::LeftOut):
            summary.LeftOut += count;
            break;
        default:
            // A state this program does not know is taken as not registered.
            summary.Waiting += count;
            break;
        }
    }
    states.finish();
    QSqlQuery first = NewQuery();
    first.prepare(QStringLiteral("SELECT [Number] FROM [ImportRecords] WHERE [RunID]=:run AND [State]<>1 AND "
                                 "[State]<>3 ORDER BY [Line] LIMIT 1"));
    first.bindValue(QStringLiteral(":run"), runId);
    if (!Exec(first, "GetImportRunSummary"))
        return summary;
    if (first.next())
        summary.FirstLeft = first.value(0).toInt();
    first.finish();

    if (summary.Refused > 0) {
        QSqlQuery refused = NewQuery();
        refused.prepare(QStringLiteral("SELECT [Number], [Reason] FROM [ImportRecords] WHERE [RunID]=:run AND "
                                       "[State]=2 ORDER BY [Line] LIMIT 21"));
        refused.bindValue(QStringLiteral(":run"), runId);
        if (!Exec(refused, "GetImportRunSummary"))
            return summary;
        while (refused.next())
            summary.RefusedLines.append({refused.value(0).toInt(), refused.value(1).toString()});
    }

    // How many of the records not taken registered records of other runs
    // answer for, counted as GetImportAnswers assigns them: of each identity,
    // as many as there are registered records of it, at most.
    if (summary.Waiting + summary.Refused > 0) {
        QSqlQuery answered = NewQuery();
        // The run's identities in their order (a sort), each looked up in the
        // identities' index in that order (the index is walked once, page by
        // page, however long the history) among the runs before this one and
        // those after it, never among its own records.
        const QString registered = QStringLiteral("(SELECT COUNT(*) FROM [ImportRecords] AS [R] JOIN [Payments] AS [P] "
                                                  "ON [P].[ID]=[R].[PaymentID] WHERE [R].[Identity]=[W].[I] AND "
                                                  "[R].[RunID]%1 AND [R].[State]=1)");
        answered.prepare(QStringLiteral("SELECT TOTAL(MIN([W].[N], %1 + %2)) FROM (SELECT [Identity] AS [I], COUNT(*) "
                                        "AS [N] FROM [ImportRecords] WHERE [RunID]=:run AND ")
                             .arg(registered.arg(QStringLiteral("<:before")), registered.arg(QStringLiteral(">:after")))
                         + QLatin1String(kNotTaken) + QStringLiteral(" GROUP BY [Identity]) AS [W]"));
        answered.bindValue(QStringLiteral(":before"), runId);
        answered.bindValue(QStringLiteral(":after"), runId);
        answered.bindValue(QStringLiteral(":run"), runId);
        if (!Exec(answered, "GetImportRunSummary") || !answered.next())
            return summary;
        summary.Answered = int(answered.value(0).toLongLong());
    }
    summary.Read = true;
    return summary;
}

bool DBManager::AddImportIdentities(QString* errorText)
{
    const auto fail = [errorText](const QSqlQuery& query) {
        if (errorText)
            *errorText = ErrorText(query.lastError());
        return false;
    };
    // A file without import records yet: the table every open creates has
    // the column.
    QSqlQuery table(db);
    if (!table.exec(QStringLiteral("SELECT COUNT(*) FROM [sqlite_master] WHERE [type]='table' AND "
                                   "[name]='ImportRecords'"))
        || !table.next())
        return fail(table);
    const bool exists = table.value(0).toInt() > 0;
    table.finish();
    if (!exists)
        return true;
    if (!AddColumn(QStringLiteral("ImportRecords"), QStringLiteral("Identity"), QStringLiteral("BLOB"), errorText))
        return false;
    // Each record stored before gets the identity the import compares now.
    QSqlQuery read(db);
    read.setForwardOnly(true);
    if (!read.exec(QStringLiteral("SELECT [ID], [ProviderID], [PaymentData], [Money], [Amount] FROM [ImportRecords] "
                                  "WHERE [Identity] IS NULL")))
        return fail(read);
    QList<QPair<qint64, QByteArray>> identities;
    while (read.next())
        identities.append({read.value(0).toLongLong(),
                           ImportIdentity::Of(read.value(1).toInt(), read.value(2).toString(),
                                              read.value(3).toLongLong(), read.value(4).toString())});
    read.finish();
    QSqlQuery write(db);
    if (!write.prepare(QStringLiteral("UPDATE [ImportRecords] SET [Identity]=? WHERE [ID]=?")))
        return fail(write);
    for (qsizetype i = 0; i < identities.size(); ++i) {
        write.bindValue(0, identities.at(i).second);
        write.bindValue(1, identities.at(i).first);
        if (!write.exec())
            return fail(write);
        if ((i + 1) % 1000 == 0 || i + 1 == identities.size())
            StepPieceDone(i + 1, identities.size());
    }
    return true;
}
