// The payments import's runs and their records. A run is stored with all its
// records before its first payment; each payment registered from a record is
// stored in one transaction with the record's note, so what a run registered
// is known exactly after any stop, and a run cut short goes on from its
// records.

#include "core/store/dbmanager.h"
#include "core/store/dbmanager_batchquery.h"

#include "common/importidentity.h"
#include "common/paymentdata.h"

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

// A record's identity, written only where it is another (a registration
// leaves the index as it was unless the payment sent otherwise than its
// record said: its provider's fields changed in between).
const QString& IdentityNote()
{
    static const QString statement = QStringLiteral(
        "UPDATE [ImportRecords] SET [Identity]=? WHERE [RunID]=? AND [Line]=? AND [Identity] IS NOT ?");
    return statement;
}

// The money a stored amount in kopecks is.
qint64 StoredMoney(const QVariant& amount)
{
    return qRound64(amount.toDouble());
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
// (Whether it is one of the payments stored before the records were kept:
// the run of those is named by its owner.)
const QString& PaymentColumns()
{
    static const QString columns =
        QStringLiteral(", [P].[DateCreated], [P].[EncashmentID], [E].[StartDate], [E].[EndDate], [P].[StateCode], "
                       "[P].[Status], [R].[RunID] IN (SELECT [ID] FROM [ImportRuns] WHERE [Owner]='%1')")
            .arg(QLatin1String(ImportRun::kEarlierPayments));
    return columns;
}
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
    if (joined >= 7) {
        record.StateCode = query.value(kRecordColumnCount + 4).toInt();
        record.Status = query.value(kRecordColumnCount + 5).toInt();
        record.Earlier = query.value(kRecordColumnCount + 6).toInt() != 0;
    }
    return record;
}
constexpr int kPaymentColumnCount = 7;

// The records of a run not taken yet (waiting or refused, not left out).
const char kNotTaken[] = "[State] IN (0, 2)";

} // namespace

int DBManager::AddImportRun(const ImportRun& run, const QList<ImportRecord>& records)
{
    KESTRUM_STORE_CARRY(-1, AddImportRun(run, records));
    if (!CheckOpen())
        return -1;
    int id = -1;
    // The fields of each provider named, read once.
    QHash<int, QList<PaymentFieldDefinition>> fields;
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
            insert.bindValue(7, ImportIdentity::Of(record, ImportFieldsOf(record.ProviderID, &fields)));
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
        if (!noted)
            return false;
        // Its identity is what its payment sent.
        std::optional<QSqlQuery> freshIdentity;
        QSqlQuery& identity = BatchQuery(this, freshIdentity, IdentityNote());
        const QByteArray sent =
            ImportIdentity::OfSent(payment.ProviderID, payment.PaymentData, qRound64(payment.AcceptedAmount));
        identity.bindValue(0, sent);
        identity.bindValue(1, runId);
        identity.bindValue(2, line);
        identity.bindValue(3, sent);
        const bool kept = Exec(identity, "AddImportedPaymentToEncashmentPeriod");
        identity.finish();
        return kept;
    });
    return stored ? id : -1;
}

QList<PaymentFieldDefinition> DBManager::ImportFieldsOf(int providerId, QHash<int, QList<PaymentFieldDefinition>>* known)
{
    auto found = known->constFind(providerId);
    if (found != known->constEnd())
        return *found;
    // As the payment window builds them; a provider not stored has none.
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT [PaymentFields] FROM [Providers] WHERE [ProviderID]=?"));
    query.bindValue(0, providerId);
    QList<PaymentFieldDefinition> fields;
    if (query.exec() && query.next())
        fields = PaymentFieldDefinition::Fields(query.value(0).toString());
    known->insert(providerId, fields);
    return fields;
}

bool DBManager::RefreshImportIdentities(int runId)
{
    // The run's records not taken, each as its payment would be made now
    // (its provider's fields may have changed since the run was stored).
    QSqlQuery read = NewQuery();
    read.setForwardOnly(true);
    read.prepare(QStringLiteral("SELECT [Line], [ProviderID], [PaymentData], [Money], [Amount], [Identity] FROM "
                                "[ImportRecords] WHERE [RunID]=:run AND ")
                 + QLatin1String(kNotTaken));
    read.bindValue(QStringLiteral(":run"), runId);
    if (!Exec(read, "RefreshImportIdentities"))
        return false;
    QHash<int, QList<PaymentFieldDefinition>> fields;
    QList<QPair<int, QByteArray>> changed;
    while (read.next()) {
        const int provider = read.value(1).toInt();
        const QByteArray now = ImportIdentity::Of(provider, ImportFieldsOf(provider, &fields), read.value(2).toString(),
                                                  read.value(3).toLongLong(), read.value(4).toString());
        if (now != read.value(5).toByteArray())
            changed.append({read.value(0).toInt(), now});
    }
    read.finish();
    if (changed.isEmpty())
        return true;
    return RunInSavepoint(QStringLiteral("RefreshImportIdentities"), "RefreshImportIdentities", [&]() {
        QSqlQuery write = NewQuery();
        write.prepare(QStringLiteral("UPDATE [ImportRecords] SET [Identity]=? WHERE [RunID]=? AND [Line]=?"));
        for (const QPair<int, QByteArray>& line : std::as_const(changed)) {
            write.bindValue(0, line.second);
            write.bindValue(1, runId);
            write.bindValue(2, line.first);
            if (!Exec(write, "RefreshImportIdentities"))
                return false;
        }
        Report(1, QStringLiteral("Payments import run %1: %2 records' identities made again (their providers' fields "
                                 "changed since the run was stored)")
                      .arg(runId)
                      .arg(changed.size()));
        return true;
    });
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

QList<ImportAnswer> DBManager::GetImportAnswers(int runId, bool* ok, const ImportPaidNothing& paidNothing)
{
    KESTRUM_STORE_CARRY(QList<ImportAnswer>(), GetImportAnswers(runId, ok, paidNothing));
    if (ok)
        *ok = false;
    if (!CheckOpen())
        return {};
    // The run's records compared as their payments would be made now.
    if (!RefreshImportIdentities(runId))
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
        registered.prepare(QLatin1String(kRecordColumns) + PaymentColumns()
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
            answering.append(ReadRecord(registered, kPaymentColumnCount));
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
        answers = ImportIdentity::Answer(records, answering, paidNothing);
    }
    if (ok)
        *ok = true;
    return answers;
}

ImportRunSummary DBManager::GetImportRunSummary(int runId, const ImportPaidNothing& paidNothing)
{
    KESTRUM_STORE_CARRY(ImportRunSummary(), GetImportRunSummary(runId, paidNothing));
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
    // as many as there are registered records of it whose payment may have
    // paid, at most; the rest of an identity that only payments refused for
    // good have are counted apart.
    if (summary.Waiting + summary.Refused > 0) {
        // The run's identities in their order (a sort), each looked up in the
        // identities' index in that order (the index is walked once, page by
        // page, however long the history; the run's own records, beside each
        // identity's others there, are passed over): one row a registered
        // record of another run, with what its payment's stored codes are.
        QSqlQuery answered = NewQuery();
        answered.setForwardOnly(true);
        answered.prepare(QStringLiteral("SELECT [W].[I], [W].[N], [P].[StateCode], [P].[Status] FROM (SELECT [Identity] AS "
                                        "[I], COUNT(*) AS [N] FROM [ImportRecords] WHERE [RunID]=:run AND ")
                         + QLatin1String(kNotTaken)
                         + QStringLiteral(" GROUP BY [Identity] ORDER BY [Identity]) AS [W] CROSS JOIN [ImportRecords] AS "
                                          "[R] ON [R].[Identity]=[W].[I] AND [R].[RunID]<>:other AND [R].[State]=1 "
                                          "JOIN [Payments] AS [P] ON [P].[ID]=[R].[PaymentID]"));
        answered.bindValue(QStringLiteral(":run"), runId);
        answered.bindValue(QStringLiteral(":other"), runId);
        if (!Exec(answered, "GetImportRunSummary"))
            return summary;
        struct Matches
        {
            int records = 0;
            int paid = 0;
            bool refused = false;
        };
        QHash<QByteArray, Matches> byIdentity;
        while (answered.next()) {
            Matches& matches = byIdentity[answered.value(0).toByteArray()];
            matches.records = answered.value(1).toInt();
            if (paidNothing && paidNothing(answered.value(2).toInt(), answered.value(3).toInt()))
                matches.refused = true;
            else
                ++matches.paid;
        }
        for (const Matches& matches : std::as_const(byIdentity)) {
            const int answeredHere = std::min(matches.records, matches.paid);
            summary.Answered += answeredHere;
            if (matches.refused)
                summary.PaidNothing += matches.records - answeredHere;
        }
    }
    summary.Read = true;
    return summary;
}

bool DBManager::ImportTableExists(bool* exists, QString* errorText)
{
    QSqlQuery table(db);
    if (!table.exec(QStringLiteral("SELECT COUNT(*) FROM [sqlite_master] WHERE [type]='table' AND "
                                   "[name]='ImportRecords'"))
        || !table.next()) {
        if (errorText)
            *errorText = ErrorText(table.lastError());
        return false;
    }
    *exists = table.value(0).toInt() > 0;
    return true;
}

bool DBManager::AddImportIdentities(QString* errorText)
{
    // A file without import records yet: the table every open creates has
    // the column. The identities are computed by the step that made them
    // the values sent (AddSentIdentities), which follows.
    bool exists = false;
    if (!ImportTableExists(&exists, errorText))
        return false;
    return !exists || AddColumn(QStringLiteral("ImportRecords"), QStringLiteral("Identity"), QStringLiteral("BLOB"), errorText);
}

bool DBManager::AddSentIdentities(QString* errorText)
{
    const auto fail = [errorText](const QSqlQuery& query) {
        if (errorText)
            *errorText = ErrorText(query.lastError());
        return false;
    };
    // A file of a version that kept no import records gets their tables now
    // (as every open would make them), to hold its payments below.
    bool exists = false;
    if (!ImportTableExists(&exists, errorText))
        return false;
    if (!exists && !CreateImportTables(errorText))
        return false;

    // 1. Every record's identity: a registered one's is what its payment
    // sent; any other's what its payment would send, made from it as the
    // import makes it with its provider's fields.
    QSqlQuery read(db);
    read.setForwardOnly(true);
    if (!read.exec(QStringLiteral("SELECT [R].[ID], [R].[ProviderID], [R].[PaymentData], [R].[Money], [R].[Amount], "
                                  "[P].[ID], [P].[ProviderID], [P].[PaymentData], [P].[AcceptedAmount], "
                                  "[R].[Identity] FROM "
                                  "[ImportRecords] AS [R] LEFT JOIN [Payments] AS [P] ON [P].[ID]=[R].[PaymentID] AND "
                                  "[R].[State]=1")))
        return fail(read);
    QHash<int, QList<PaymentFieldDefinition>> fields;
    QList<QPair<qint64, QByteArray>> identities;
    while (read.next()) {
        QByteArray identity;
        if (!read.value(5).isNull()) {
            identity = ImportIdentity::OfSent(read.value(6).toInt(), read.value(7).toString(), StoredMoney(read.value(8)));
        } else {
            const int provider = read.value(1).toInt();
            identity = ImportIdentity::Of(provider, ImportFieldsOf(provider, &fields), read.value(2).toString(),
                                          read.value(3).toLongLong(), read.value(4).toString());
        }
        // (Only where it is another: a step taken again writes nothing.)
        if (identity != read.value(9).toByteArray())
            identities.append({read.value(0).toLongLong(), identity});
    }
    read.finish();

    // 2. The payments stored before the import's records were kept, or
    // before the first payment registered from one (any of them may have come
    // from an import of an earlier version): kept as the registered records
    // of a run of their own, so that every comparison knows them.
    QSqlQuery first(db);
    if (!first.exec(QStringLiteral("SELECT MIN([PaymentID]) FROM [ImportRecords] WHERE [State]=1")) || !first.next())
        return fail(first);
    const QVariant boundary = first.value(0);
    first.finish();
    QSqlQuery earlier(db);
    earlier.setForwardOnly(true);
    earlier.prepare(QStringLiteral("SELECT [ID], [ProviderID], [PaymentData], [AcceptedAmount], [DateCreated] FROM "
                                   "[Payments]")
                    + (boundary.isNull() ? QString() : QStringLiteral(" WHERE [ID]<:boundary"))
                    + QStringLiteral(" ORDER BY [ID]"));
    if (!boundary.isNull())
        earlier.bindValue(QStringLiteral(":boundary"), boundary.toLongLong());
    if (!earlier.exec())
        return fail(earlier);
    struct Earlier
    {
        int id;
        int provider;
        QString data;
        qint64 money;
        QDateTime created;
    };
    QList<Earlier> payments;
    while (earlier.next())
        payments.append({earlier.value(0).toInt(), earlier.value(1).toInt(), earlier.value(2).toString(),
                         StoredMoney(earlier.value(3)), ReadDateTime(earlier.value(4))});
    earlier.finish();

    const qint64 total = identities.size() + payments.size();
    QSqlQuery write(db);
    if (!write.prepare(QStringLiteral("UPDATE [ImportRecords] SET [Identity]=? WHERE [ID]=?")))
        return fail(write);
    for (qsizetype i = 0; i < identities.size(); ++i) {
        write.bindValue(0, identities.at(i).second);
        write.bindValue(1, identities.at(i).first);
        if (!write.exec())
            return fail(write);
        if ((i + 1) % 1000 == 0)
            StepPieceDone(i + 1, total);
    }
    write.finish();
    if (payments.isEmpty()) {
        StepPieceDone(total, total);
        return true;
    }
    QSqlQuery run(db);
    run.prepare(QStringLiteral("INSERT INTO [ImportRuns] ([File], [Began], [Owner], [Operator], [Records], [Ended]) "
                               "VALUES (:file, :began, :owner, NULL, :records, :ended)"));
    run.bindValue(QStringLiteral(":file"), QStringLiteral("платежи, принятые до учета записей импорта"));
    run.bindValue(QStringLiteral(":began"), DateTimeValue(payments.first().created.isValid()
                                                              ? payments.first().created
                                                              : QDateTime::currentDateTime()));
    run.bindValue(QStringLiteral(":owner"), QLatin1String(ImportRun::kEarlierPayments));
    run.bindValue(QStringLiteral(":records"), int(payments.size()));
    run.bindValue(QStringLiteral(":ended"), DateTimeValue(QDateTime::currentDateTime()));
    if (!run.exec())
        return fail(run);
    const int runId = run.lastInsertId().toInt();
    run.finish();
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO [ImportRecords] ([RunID], [Line], [Number], [ProviderID], "
                                       "[PaymentData], [Amount], [Money], [State], [PaymentID], [Identity]) VALUES "
                                       "(?, ?, ?, ?, ?, ?, ?, 1, ?, ?)")))
        return fail(insert);
    for (qsizetype line = 0; line < payments.size(); ++line) {
        const Earlier& payment = payments.at(line);
        QString details = payment.data;
        details.replace(PaymentData::kSeparator, QStringLiteral("|"));
        insert.bindValue(0, runId);
        insert.bindValue(1, int(line));
        insert.bindValue(2, payment.id);
        insert.bindValue(3, payment.provider);
        insert.bindValue(4, details);
        insert.bindValue(5, QStringLiteral("%1.%2").arg(payment.money / 100).arg(payment.money % 100, 2, 10, QLatin1Char('0')));
        insert.bindValue(6, payment.money);
        insert.bindValue(7, payment.id);
        insert.bindValue(8, ImportIdentity::OfSent(payment.provider, payment.data, payment.money));
        if (!insert.exec())
            return fail(insert);
        if ((identities.size() + line + 1) % 1000 == 0 || line + 1 == payments.size())
            StepPieceDone(identities.size() + line + 1, total);
    }
    return true;
}
