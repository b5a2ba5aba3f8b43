#include "sqlcipherdriver.h"

#include "sqlcipherhelpers.h"
#include "sqlcipherresult.h"

// sqlite3_key is declared only for a library with its codec (SQLCipher).
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <openssl/crypto.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlField>
#include <QtSql/QSqlIndex>
#include <QtSql/QSqlRecord>

#include <algorithm>
#include <utility>

namespace KestrumSqlCipher {

namespace {

// Whether `path` names a file on disk (as opposed to an in-memory or
// temporary database or a URI).
bool isPlainFilePath(const QString &path)
{
    // An empty path gives SQLite a temporary database. ":memory:" and "file:" URIs are not files
    // at that path, so they get no owner-only file and no clean-up.
    return !path.isEmpty() && path != QLatin1String(":memory:")
        && !path.startsWith(QLatin1String("file:"));
}

// Asks the library for its SQLCipher version. Plain SQLite ignores the
// unknown pragma and answers nothing. The pragma reads no page of the file,
// so it is safe before the caller applies the key.
QString askCipherVersion(sqlite3 *db)
{
    QString version;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr) == SQLITE_OK && stmt
        && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        if (text)
            version = QString::fromUtf8(reinterpret_cast<const char *>(text)).trimmed();
    }
    sqlite3_finalize(stmt);
    return version;
}

} // namespace

bool registerDriver()
{
    // The mutex lets concurrent first calls register only once. Each call still returns whether
    // the driver is actually available.
    static QBasicMutex mutex;
    static bool registered = false;
    const QString name = QLatin1String(DriverName);
    QMutexLocker locker(&mutex);
    if (!registered) {
        QSqlDatabase::registerSqlDriver(name, new QSqlDriverCreator<SqlCipherDriver>);
        registered = true;
    }
    return QSqlDatabase::isDriverAvailable(name);
}

int applyKey(sqlite3 *db, const QString &key)
{
    // A null handle gives SQLITE_MISUSE without touching the library.
    if (!db)
        return SQLITE_MISUSE;
    QByteArray bytes = key.toUtf8();
    const int rc = sqlite3_key(db, bytes.constData(), int(bytes.size()));
    // Overwrites the temporary UTF-8 copy of the key once SQLite has taken it.
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return rc;
}

SqlCipherDriver::SqlCipherDriver(QObject *parent)
    : QSqlDriver(parent)
{
}

SqlCipherDriver::~SqlCipherDriver()
{
    // close must run while m_results still lists the results, so that each one gives up its
    // statement first.
    close();
    // Results that outlive the driver find it gone through QSqlResult's
    // guarded pointer; they no longer hold statements.
    m_results.clear();
}

bool SqlCipherDriver::hasFeature(DriverFeature feature) const
{
    switch (feature) {
    case Transactions:
    case BLOB:
    case Unicode:
    case PreparedQueries:
    case NamedPlaceholders:
    case PositionalPlaceholders:
    case LastInsertId:
    case LowPrecisionNumbers:
    case FinishQuery:
        return true;
    // SQLite cannot count a result's rows without stepping through them, so QuerySize is off.
    // Features not listed also fall through to false.
    case QuerySize:
    case SimpleLocking:
    case EventNotifications:
    case BatchOperations:
    case MultipleResultSets:
    case CancelQuery:
        return false;
    }
    return false;
}

bool SqlCipherDriver::open(const QString &db, const QString &user, const QString &password,
                           const QString &host, int port, const QString &connOpts)
{
    Q_UNUSED(user);
    Q_UNUSED(password);
    Q_UNUSED(host);
    Q_UNUSED(port);

    if (isOpen())
        close();

    int busyTimeout = DefaultBusyTimeoutMs;
    bool readOnly = false;
    // Options are separated by ';'. "QSQLITE_BUSY_TIMEOUT=2000;QSQLITE_OPEN_READONLY" gives a 2000
    // ms busy wait and a read-only open. A value such as "=-5" is warned about and the default
    // kept.
    const QStringList options = connOpts.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &raw : options) {
        const QString option = raw.trimmed();
        if (option.startsWith(QLatin1String("QSQLITE_BUSY_TIMEOUT"))) {
            bool ok = false;
            const int value = option.section(QLatin1Char('='), 1).trimmed().toInt(&ok);
            if (ok && value >= 0)
                busyTimeout = value;
            else
                qWarning("SQLITECIPHER: ignoring invalid option %s", qPrintable(option));
        } else if (option == QLatin1String("QSQLITE_OPEN_READONLY")) {
            readOnly = true;
        } else if (!option.isEmpty()) {
            qWarning("SQLITECIPHER: ignoring unknown option %s", qPrintable(option));
        }
    }

    const bool onDisk = isPlainFilePath(db);
    const bool existedBefore = onDisk && QFileInfo::exists(db);
    // No file is made for a read-only open, so opening a missing database read-only fails in
    // SQLite instead.
    if (onDisk && !existedBefore && !readOnly) {
        // A new database is its owner's only, whatever the process's umask;
        // its journals take the same mode from it.
        QFile created(db);
        // NewOnly fails if the file appeared in the meantime, so an existing database's mode is
        // never changed.
        if (created.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            created.close();
    }
    // A connection is used from the thread that opened it only (as every Qt
    // connection is): no lock around each call of SQLite, which a long read
    // pays some twenty times a row.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_NOMUTEX;

    sqlite3 *handle = nullptr;
    // SQLite usually returns a handle even on failure. The error text is read from it first and
    // the handle is closed afterwards.
    const int rc = sqlite3_open_v2(db.toUtf8().constData(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        setLastError(sqliteError(handle, QStringLiteral("Error opening database"),
                                 QSqlError::ConnectionError, rc));
        sqlite3_close(handle);
        setOpenError(true);
        return false;
    }

    const QString cipherVersion = askCipherVersion(handle);
    // An empty version means plain SQLite, which would store data unencrypted.
    if (cipherVersion.isEmpty()) {
        sqlite3_close(handle);
        // Leave no empty file behind: a later open would take it for an
        // existing database.
        if (onDisk && !existedBefore && QFileInfo(db).size() == 0)
            QFile::remove(db);
        setLastError(QSqlError(QStringLiteral("Linked SQLite library is not SQLCipher; "
                                              "refusing to open an unencrypted database"),
                               QString(), QSqlError::ConnectionError));
        setOpenError(true);
        return false;
    }

    // m_db is set only after every check has passed, so a failed open leaves the driver closed.
    sqlite3_busy_timeout(handle, busyTimeout);
    m_db = handle;
    m_cipherVersion = cipherVersion;
    setLastError(QSqlError());
    setOpen(true);
    setOpenError(false);
    return true;
}

void SqlCipherDriver::close()
{
    if (m_db) {
        // sqlite3_close refuses with SQLITE_BUSY while statements are unfinalized. The results
        // release theirs first; sqlite3_close_v2 is the fallback that defers closing until the
        // rest are finalized.
        for (SqlCipherResult *result : std::as_const(m_results))
            result->releaseStatement();
        if (sqlite3_close(m_db) != SQLITE_OK) {
            qWarning("SQLITECIPHER: closing with statements still open: %s", sqlite3_errmsg(m_db));
            sqlite3_close_v2(m_db);
        }
        m_db = nullptr;
        m_cipherVersion.clear();
    }
    if (isOpen())
        setOpen(false);
    setOpenError(false);
}

QSqlResult *SqlCipherDriver::createResult() const
{
    return new SqlCipherResult(this);
}

// A shared path for begin, commit and rollback. Without a handle it records a TransactionError
// instead of calling SQLite.
bool SqlCipherDriver::runTransactionStatement(const char *sql, const QString &failureText)
{
    if (!m_db) {
        setLastError(QSqlError(failureText, QStringLiteral("database is not open"),
                               QSqlError::TransactionError));
        return false;
    }
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        setLastError(sqliteError(m_db, failureText, QSqlError::TransactionError, rc));
        return false;
    }
    return true;
}

bool SqlCipherDriver::beginTransaction()
{
    // Every transaction the program opens writes: it takes the write lock
    // as it begins, so that it never fails half-way for another writer (nor,
    // in the write-ahead log, for a snapshot another writer made old).
    return runTransactionStatement("BEGIN IMMEDIATE", QStringLiteral("Unable to begin transaction"));
}

bool SqlCipherDriver::commitTransaction()
{
    return runTransactionStatement("COMMIT", QStringLiteral("Unable to commit transaction"));
}

bool SqlCipherDriver::rollbackTransaction()
{
    return runTransactionStatement("ROLLBACK", QStringLiteral("Unable to roll back transaction"));
}

QStringList SqlCipherDriver::tables(QSql::TableType type) const
{
    QStringList names;
    if (!m_db)
        return names;
    QStringList conditions;
    // The bits combine with OR: Tables|Views gives "(type = 'table' AND substr(...) <> 'sqlite_')
    // OR type = 'view'".
    if (type & QSql::Tables)
        conditions << QStringLiteral("(type = 'table' AND substr(name, 1, 7) <> 'sqlite_')");
    if (type & QSql::Views)
        conditions << QStringLiteral("type = 'view'");
    if (type & QSql::SystemTables) {
        conditions << QStringLiteral("(type = 'table' AND substr(name, 1, 7) = 'sqlite_')");
        // sqlite_master does not list itself, so it is added by name.
        names << QStringLiteral("sqlite_master");
    }
    if (conditions.isEmpty())
        return names;
    const QByteArray sql = QStringLiteral("SELECT name FROM sqlite_master WHERE %1 ORDER BY name")
                               .arg(conditions.join(QLatin1String(" OR ")))
                               .toUtf8();
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return names;
}

namespace {

struct ColumnInfo
{
    QSqlField field;
    int keyPosition = 0;
};

QList<ColumnInfo> tableColumns(sqlite3 *db, const QString &table, const QString &escapedTable)
{
    QList<ColumnInfo> columns;
    if (!db)
        return columns;
    const QByteArray sql = QStringLiteral("PRAGMA table_info(%1)").arg(escapedTable).toUtf8();
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &stmt, nullptr) == SQLITE_OK) {
        // Columns of table_info: cid, name, type, notnull, dflt_value, pk.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto text = [stmt](int column) {
                return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)));
            };
            const QString declared = text(2);
            const QMetaType::Type type = typeFromDeclaration(declared);
            ColumnInfo info;
            info.field = QSqlField(text(1), QMetaType(type), table);
            info.field.setRequired(sqlite3_column_int(stmt, 3) != 0);
            if (sqlite3_column_type(stmt, 4) != SQLITE_NULL)
                info.field.setDefaultValue(text(4));
            // The pk column is the 1-based position in the primary key, or 0 for a column outside
            // it.
            info.keyPosition = sqlite3_column_int(stmt, 5);
            // A key column declared exactly INTEGER, ignoring case and surrounding blanks, is
            // marked as filled automatically. "INT" and "INTEGER NOT NULL" are not.
            info.field.setAutoValue(info.keyPosition > 0 && declared.trimmed().toUpper() == QLatin1String("INTEGER"));
            columns << info;
        }
    }
    sqlite3_finalize(stmt);
    return columns;
}

} // namespace

QSqlRecord SqlCipherDriver::record(const QString &tableName) const
{
    QSqlRecord result;
    const QString table = isIdentifierEscaped(tableName, TableName)
        ? stripDelimiters(tableName, TableName)
        : tableName;
    for (const ColumnInfo &info : tableColumns(m_db, table, escapeIdentifier(tableName, TableName)))
        result.append(info.field);
    return result;
}

QSqlIndex SqlCipherDriver::primaryIndex(const QString &tableName) const
{
    const QString table = isIdentifierEscaped(tableName, TableName)
        ? stripDelimiters(tableName, TableName)
        : tableName;
    QList<ColumnInfo> keyColumns;
    for (const ColumnInfo &info : tableColumns(m_db, table, escapeIdentifier(tableName, TableName)))
        if (info.keyPosition > 0)
            keyColumns << info;
    // Sorting by key position follows PRIMARY KEY(b, a) rather than column order, so the index
    // lists b before a.
    std::sort(keyColumns.begin(), keyColumns.end(),
              [](const ColumnInfo &a, const ColumnInfo &b) { return a.keyPosition < b.keyPosition; });
    QSqlIndex index(table);
    for (const ColumnInfo &info : std::as_const(keyColumns))
        index.append(info.field);
    return index;
}

QString SqlCipherDriver::escapeIdentifier(const QString &identifier, IdentifierType type) const
{
    if (identifier.isEmpty() || isIdentifierEscaped(identifier, type))
        return identifier;
    QString escaped = identifier;
    // Inner quotes are doubled: my"tab becomes "my""tab".
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

bool SqlCipherDriver::isIdentifierEscaped(const QString &identifier, IdentifierType type) const
{
    Q_UNUSED(type);
    // A single character cannot be both opening and closing delimiter.
    if (identifier.size() < 2)
        return false;
    const QChar first = identifier.front();
    const QChar last = identifier.back();
    return (first == QLatin1Char('"') && last == QLatin1Char('"'))
        || (first == QLatin1Char('[') && last == QLatin1Char(']'))
        || (first == QLatin1Char('`') && last == QLatin1Char('`'));
}

QVariant SqlCipherDriver::handle() const
{
    if (!m_db)
        return QVariant();
    // The raw sqlite3 pointer is wrapped as void*. An unopened driver gives an invalid QVariant.
    return QVariant::fromValue(static_cast<void *>(m_db));
}

sqlite3 *SqlCipherDriver::connection() const
{
    return m_db;
}

QString SqlCipherDriver::cipherVersion() const
{
    return m_cipherVersion;
}

void SqlCipherDriver::attachResult(SqlCipherResult *result) const
{
    m_results.append(result);
}

void SqlCipherDriver::detachResult(SqlCipherResult *result) const
{
    m_results.removeAll(result);
}

} // namespace KestrumSqlCipher

#include "moc_sqlcipherdriver.cpp"
