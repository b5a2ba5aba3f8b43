#include "core/store/journalreader.h"

#include <utility>

#include "core/store/dbmanager.h"
#include "core/store/journalrows.h"
#include "core/store/keyedconnection.h"
#include "core/store/readaheadvfs.h"

#include <sqlcipher/sqlite3.h>

namespace {

const char kOperation[] = "FillPaymentsCacheByIds";
// How long a read waits for the file while the core's connection writes it.
constexpr int kBusyTimeoutMs = 5000;

// The first column of a statement's first row, as an integer (-1 when it
// gives none).
qint64 FirstInteger(sqlite3* connection, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

} // namespace

JournalReader::JournalReader(QString path, SecretText key, std::shared_ptr<const journalrows::StoreFile> store)
    : path(std::move(path)), key(std::move(key)), store(std::move(store))
{
}

JournalReader::~JournalReader()
{
    rows.reset();
    if (connection)
        sqlite3_close(connection);
}

QString JournalReader::Failure(const QString& what) const
{
    return QStringLiteral("Error while performing query at {%1}. Details: %2").arg(QLatin1String(kOperation), what);
}

bool JournalReader::Open(QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (connection)
        return true;
    if (!openError.isEmpty()) {
        *error = openError;
        return false;
    }
    const auto unable = [this](const QString& why) {
        return QStringLiteral("Unable to open database at [%1]. Error: [%2]").arg(path, why);
    };
    if (!store || !store->held.load()) {
        openError = unable(QStringLiteral("the store holds no file"));
        *error = openError;
        return false;
    }
    // The very file the store's connection holds, before it is keyed or
    // read: the same device and inode as the store's own descriptor (and a
    // descriptor of its own beside the store's).
    const auto theStoresFile = [this](sqlite3* handle) {
        journalrows::HeldFile mine;
        QString unknown;
        if (!journalrows::ReadHeldFile(handle, &mine, &unknown))
            return unknown;
        if (!mine.SameFile(store->file) || mine.descriptor == store->file.descriptor)
            return QStringLiteral("the file at this path is not the one the store holds "
                                  "(it was replaced since the store opened it)");
        return QString();
    };
    QString failed;
    // Whether the failure may pass (the file held by another program): the
    // next read tries again, with the key kept for it.
    bool passing = false;
    // Read in long runs of pages: through the layer that reads a span of
    // the file at once.
    sqlite3* handle = KeyedConnection::Open(path, key, true, kBusyTimeoutMs, &failed, theStoresFile, &passing,
                                            journalrows::ReadAheadVfs());
    // Read once: the log it reads the last transactions from is the store's.
    if (handle)
        failed = journalrows::OtherLog(handle, *store);
    if (handle && failed.isEmpty()) {
        auto statement = std::make_unique<journalrows::JournalStatement>(handle, journalrows::JournalRowsByIdsQuery());
        if (!statement->Get())
            failed = Failure(statement->Error());
        else
            rows = std::move(statement);
    }
    if (!failed.isEmpty()) {
        if (handle)
            sqlite3_close(handle);
        if (!passing) {
            openError = failed;
            key.Clear();
        }
        *error = failed;
        return false;
    }
    key.Clear();
    connection = handle;
    return true;
}

bool JournalReader::ReadNames(QString* error)
{
    // Changed by another connection when the file's data version moved.
    const qint64 version = FirstInteger(connection, "PRAGMA data_version;");
    if (version >= 0 && version == namesVersion)
        return true;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, journalrows::kProviderNamesQuery, -1, &statement, nullptr)
        != SQLITE_OK) {
        *error = Failure(QString::fromUtf8(sqlite3_errmsg(connection)));
        sqlite3_finalize(statement);
        return false;
    }
    QHash<int, QString> read;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW)
        read.insert(sqlite3_column_int(statement, 0), journalrows::ColumnText(statement, 1));
    sqlite3_finalize(statement);
    if (stepped != SQLITE_DONE) {
        *error = Failure(QString::fromUtf8(sqlite3_errstr(stepped)));
        return false;
    }
    names = std::move(read);
    named = journalrows::NamedIds(names);
    namesVersion = version;
    return true;
}

bool JournalReader::FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime& from, const QDateTime& to,
                                           const QVector<QPair<int, int>>& idRanges, QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (!cache) {
        *error = Failure(QStringLiteral("no payments cache given"));
        return false;
    }
    if (!Open(error))
        return false;
    // The store's file only while the store holds it.
    if (!store->held.load()) {
        *error = Failure(QStringLiteral("the store has closed its file"));
        return false;
    }
    if (!ReadNames(error))
        return false;
    if (!rows->Bind(":startDate", DBManager::DateTimeValue(from)) || !rows->Bind(":endDate", DBManager::DateTimeValue(to))) {
        *error = Failure(QStringLiteral("the dates could not be bound"));
        return false;
    }
    for (const QPair<int, int>& range : idRanges) {
        if (!rows->Bind(":lowest", range.first) || !rows->Bind(":highest", range.second)) {
            *error = Failure(QStringLiteral("the ids could not be bound"));
            return false;
        }
        const int stepped = journalrows::StepJournalRows(rows->Get(), cache, &names, offsets.Current(), &named);
        if (stepped != SQLITE_DONE) {
            *error = Failure(QString::fromUtf8(sqlite3_errstr(stepped)));
            return false;
        }
    }
    return true;
}
