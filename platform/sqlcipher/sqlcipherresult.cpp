/*
 * Implements the query result: prepare() compiles the text into at most one sqlite3_stmt, exec()
 * or reset() binds values and takes the first step, and fetches step further rows on demand. Each
 * stepped row is copied into m_rows as a QVariant list; m_fetched counts rows stepped so far, so
 * the held rows are those numbered m_fetched - m_rows.size() up to m_fetched - 1, and forward-only
 * mode holds just the latest. The column record is built after the first step of each run. Each
 * result adds itself to its driver's list at construction and removes itself at destruction.
 */
#include "sqlcipherresult.h"

#include "sqlcipherdriver.h"
#include "sqlcipherhelpers.h"

#include <sqlcipher/sqlite3.h>

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QTime>
#include <QtSql/QSqlField>

#include <limits>

namespace KestrumSqlCipher {

namespace {

// Null in the sense of the SQL layer: nothing at all, or a null value of a
// type that knows one (a null QString binds as NULL, an empty one as '').
bool isSqlNull(const QVariant &value)
{
    // The type cases catch held values that are null or invalid, such as a default QDate or a null
    // QString, so they bind as NULL rather than as text.
    if (!value.isValid() || value.isNull())
        return true;
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().isNull();
    case QMetaType::QByteArray:
        return value.toByteArray().isNull();
    case QMetaType::QDateTime:
        return !value.toDateTime().isValid();
    case QMetaType::QDate:
        return !value.toDate().isValid();
    case QMetaType::QTime:
        return !value.toTime().isValid();
    default:
        return false;
    }
}

// Used by run() to report a last insert id when the rowid did not move; only the leading keyword
// after trimming is looked at.
bool startsWithInsert(const QString &sql)
{
    const QString head = sql.trimmed();
    return head.startsWith(QLatin1String("INSERT"), Qt::CaseInsensitive)
        || head.startsWith(QLatin1String("REPLACE"), Qt::CaseInsensitive);
}

QSqlError mismatchError()
{
    return QSqlError(QStringLiteral("Parameter count mismatch"), QString(),
                     QSqlError::StatementError);
}

QSqlError notOpenError()
{
    return QSqlError(QStringLiteral("Database is not open"), QString(),
                     QSqlError::ConnectionError);
}

} // namespace

SqlCipherResult::SqlCipherResult(const SqlCipherDriver *driver)
    : QSqlResult(driver)
{
    // Adds this result to the driver's list; the destructor removes it before finalizing the
    // statement.
    driver->attachResult(this);
}

SqlCipherResult::~SqlCipherResult()
{
    // Removal from the list happens only while a driver is still set.
    if (const auto *drv = static_cast<const SqlCipherDriver *>(driver()))
        drv->detachResult(this);
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

QVariant SqlCipherResult::handle() const
{
    if (!m_stmt)
        return QVariant();
    return QVariant::fromValue(static_cast<void *>(m_stmt));
}

sqlite3 *SqlCipherResult::connection() const
{
    const auto *drv = static_cast<const SqlCipherDriver *>(driver());
    return drv ? drv->connection() : nullptr;
}

// Returns the result to its state before prepare: no statement, not compiled, parameter map stale
// (-1 never equals a slot count), no rows, inactive.
void SqlCipherResult::releaseStatement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_compiled = false;
    m_mappedSlots = -1;
    clearRows();
    setActive(false);
    setAt(QSql::BeforeFirstRow);
}

// m_exhausted is set so stepOne() steps nothing until run() clears it after binding.
void SqlCipherResult::clearRows()
{
    m_rows.clear();
    m_fetched = 0;
    m_exhausted = true;
    m_record.clear();
    m_recordBuilt = false;
}

void SqlCipherResult::setStatementError(const QString &driverText, QSqlError::ErrorType type, int rc)
{
    setLastError(sqliteError(connection(), driverText, type, rc));
}

// The text stays in m_sql even when compiling fails, so exec() can compile it again and report the
// failure itself.
bool SqlCipherResult::prepare(const QString &query)
{
    releaseStatement();
    setSelect(false);
    m_sql = query;
    if (!connection()) {
        setLastError(notOpenError());
        return false;
    }
    return compile(QStringLiteral("Unable to prepare statement"));
}

// Prepares statements one after another, skipping empty ones, until a real one compiles, then
// requires that only blanks and comments follow. E.g. ";  SELECT 1; -- done" prepares SELECT 1,
// while "SELECT 1; SELECT 2" is refused.
bool SqlCipherResult::compile(const QString &failureText)
{
    sqlite3 *db = connection();
    const QByteArray sql = m_sql.toUtf8();
    // sqlite3_prepare_v2 takes the length as an int, so a text of INT_MAX bytes or more cannot be
    // passed.
    if (sql.size() >= std::numeric_limits<int>::max()) {
        setLastError(QSqlError(failureText, QStringLiteral("statement too long"),
                               QSqlError::StatementError));
        return false;
    }
    const char *begin = sql.constData();
    const char *end = begin + sql.size();
    const char *tail = begin;
    sqlite3_stmt *stmt = nullptr;
    // Empty statements (a lone ';', comments) are skipped up to the first real one.
    while (!stmt && tail < end && !isBlankSql(tail, end)) {
        const char *next = nullptr;
        const int rc = sqlite3_prepare_v2(db, tail, int(end - tail), &stmt, &next);
        if (rc != SQLITE_OK) {
            setStatementError(failureText, QSqlError::StatementError, rc);
            sqlite3_finalize(stmt);
            return false;
        }
        // A null or unmoved tail would loop forever; the loop stops with what was prepared so far.
        if (!next || next <= tail)
            break;
        tail = next;
    }
    // stmt stays null when the whole text was blank; that is accepted, and run() treats it as a
    // statement changing nothing.
    if (stmt && tail < end && !isBlankSql(tail, end)) {
        sqlite3_finalize(stmt);
        setLastError(QSqlError(QStringLiteral("Unable to execute multiple statements at a time"),
                               QString(), QSqlError::StatementError));
        return false;
    }
    // -1 makes bindAll() map placeholders afresh for the new statement.
    m_stmt = stmt;
    m_compiled = true;
    m_mappedSlots = -1;
    return true;
}

bool SqlCipherResult::exec()
{
    return run(true);
}

// reset() runs a text with no bound values, so run() refuses a statement that has placeholders.
bool SqlCipherResult::reset(const QString &query)
{
    if (!prepare(query))
        return false;
    return run(false);
}

// The first row is stepped here, so a statement without result columns (INSERT, UPDATE) is fully
// carried out before run() returns, and a query's first error shows here rather than at the first
// fetch.
bool SqlCipherResult::run(bool withBindings)
{
    clearRows();
    m_rowsAffected = -1;
    m_lastInsertId = QVariant();
    setActive(false);
    setAt(QSql::BeforeFirstRow);

    sqlite3 *db = connection();
    if (!db) {
        setLastError(notOpenError());
        return false;
    }
    // A statement that could not be prepared is prepared again here, so the
    // failure (a missing table, a wrong key) is reported by exec() too.
    if (!m_compiled && !compile(QStringLiteral("Unable to execute statement")))
        return false;
    // A blank text compiled to no statement; it succeeds as an action touching zero rows.
    if (!m_stmt) {
        setSelect(false);
        m_rowsAffected = 0;
        setActive(true);
        return true;
    }

    // Resetting and clearing bindings first lets a second exec() of the same statement start from
    // the top with no value of the earlier run left bound.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    if (withBindings) {
        if (!bindAll())
            return false;
    } else if (sqlite3_bind_parameter_count(m_stmt) > 0) {
        setLastError(mismatchError());
        return false;
    }

    // The total taken before the step tells whether this statement changed anything;
    // sqlite3_changes alone keeps the count of the last changing statement, so a SELECT or CREATE
    // would report a stale number.
    const int changesBefore = sqlite3_total_changes(db);
    const sqlite3_int64 rowIdBefore = sqlite3_last_insert_rowid(db);
    m_exhausted = false;
    if (stepOne(QStringLiteral("Unable to execute statement")) < 0)
        return false;
    if (!m_recordBuilt)
        buildRecord();

    const bool producesRows = sqlite3_column_count(m_stmt) > 0;
    setSelect(producesRows);
    if (!producesRows) {
        // E.g. a total of 10 before and 13 after an UPDATE of 3 rows gives changed 3 and
        // rowsAffected 3; a CREATE TABLE leaves the total alone and reports 0.
        const int changed = sqlite3_total_changes(db) - changesBefore;
        m_rowsAffected = changed > 0 ? sqlite3_changes(db) : 0;
        const sqlite3_int64 rowIdAfter = sqlite3_last_insert_rowid(db);
        // The id is reported when the rowid moved, or when an INSERT or REPLACE changed rows and
        // left it equal, e.g. replacing the row that already had that rowid.
        if (rowIdAfter != rowIdBefore || (changed > 0 && startsWithInsert(m_sql)))
            m_lastInsertId = QVariant(qlonglong(rowIdAfter));
    }
    setActive(true);
    return true;
}

// m_slotOf gives, for each SQLite parameter (index - 1), the Qt value slot to bind or -1;
// m_slotUsed marks slots some parameter consumes. E.g. ":a, :b, :a" has three Qt slots but two
// SQLite parameters: :a takes slot 0 and marks slots 0 and 2, :b takes slot 1. Nameless "?" and
// "?NNN" parameters take the slot at their own position.
void SqlCipherResult::mapParameters(qsizetype slotCount)
{
    const int parameters = sqlite3_bind_parameter_count(m_stmt);
    m_slotOf.assign(size_t(parameters), -1);
    m_slotUsed.assign(size_t(slotCount), 0);
    for (int index = 1; index <= parameters; ++index) {
        const char *rawName = sqlite3_bind_parameter_name(m_stmt, index);
        qsizetype position = -1;
        if (rawName && rawName[0] != '?') {
            // A named placeholder (":name"): Qt keeps one value slot per
            // occurrence in the text, SQLite one parameter per distinct name.
            const QString name = QString::fromUtf8(rawName);
            for (qsizetype slot = 0; slot < slotCount; ++slot) {
                if (boundValueName(int(slot)) == name) {
                    if (position < 0)
                        position = slot;
                    m_slotUsed[size_t(slot)] = 1;
                }
            }
        } else if (index - 1 < slotCount) {
            position = index - 1;
            m_slotUsed[size_t(position)] = 1;
        }
        m_slotOf[size_t(index - 1)] = position;
    }
    m_mappedSlots = slotCount;
}

// The map is rebuilt only when the number of bound values differs from the last mapping, so
// repeated exec() with the same count reuses it.
bool SqlCipherResult::bindAll()
{
    const QList<QVariant> &values = boundValues();
    if (m_mappedSlots != values.size())
        mapParameters(values.size());

    for (size_t parameter = 0; parameter < m_slotOf.size(); ++parameter) {
        const qsizetype position = m_slotOf[parameter];
        // A parameter with no slot (fewer values than positional placeholders, or a name never
        // bound) is a count mismatch.
        if (position < 0) {
            setLastError(mismatchError());
            return false;
        }
        if (!bindOne(int(parameter) + 1, values.at(position)))
            return false;
    }
    // A slot no parameter consumed is a mismatch too when it holds a valid value; slots never set
    // are tolerated.
    for (qsizetype slot = 0; slot < values.size(); ++slot) {
        if (!m_slotUsed[size_t(slot)] && values.at(slot).isValid()) {
            setLastError(mismatchError());
            return false;
        }
    }
    return true;
}

// The lambda binds UTF-8 with SQLITE_TRANSIENT, so SQLite copies the bytes before the temporary
// QByteArray is freed.
bool SqlCipherResult::bindOne(int index, const QVariant &value)
{
    const auto bindText = [this, index](const QString &text) {
        const QByteArray utf8 = text.toUtf8();
        return sqlite3_bind_text64(m_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    };

    int rc = SQLITE_OK;
    if (isSqlNull(value)) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else {
        switch (value.typeId()) {
        case QMetaType::Bool:
            // Booleans are kept as the texts "true" and "false".
            rc = bindText(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::Long:
        case QMetaType::LongLong:
            rc = sqlite3_bind_int64(m_stmt, index, sqlite3_int64(value.toLongLong()));
            break;
        case QMetaType::ULong:
        // Values above the largest signed 64-bit integer do not fit SQLite's INTEGER and are bound
        // as decimal text, e.g. 18446744073709551615 as that string.
        case QMetaType::ULongLong: {
            const qulonglong unsignedValue = value.toULongLong();
            if (unsignedValue <= qulonglong(std::numeric_limits<sqlite3_int64>::max()))
                rc = sqlite3_bind_int64(m_stmt, index, sqlite3_int64(unsignedValue));
            else
                rc = bindText(QString::number(unsignedValue));
            break;
        }
        case QMetaType::Double:
            rc = sqlite3_bind_double(m_stmt, index, value.toDouble());
            break;
        case QMetaType::Float:
            rc = sqlite3_bind_double(m_stmt, index, widenFloat(value.toFloat()));
            break;
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            // An empty but non-null array binds as a zero-length blob, so it stays distinct from
            // NULL.
            if (bytes.isEmpty())
                rc = sqlite3_bind_zeroblob(m_stmt, index, 0);
            else
                rc = sqlite3_bind_blob64(m_stmt, index, bytes.constData(),
                                         sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::QDateTime:
            // ISO 8601; a local time carries no zone suffix.
            rc = bindText(value.toDateTime().toString(Qt::ISODate));
            break;
        case QMetaType::QDate:
            rc = bindText(value.toDate().toString(Qt::ISODate));
            break;
        case QMetaType::QTime:
            rc = bindText(value.toTime().toString(Qt::ISODate));
            break;
        case QMetaType::QString:
            rc = bindText(value.toString());
            break;
        // Other types bind as their QString conversion when Qt has one; types without one fail,
        // naming the type in the error.
        default:
            if (!value.canConvert<QString>()) {
                setLastError(QSqlError(QStringLiteral("Unable to bind parameters"),
                                       QStringLiteral("unsupported value type %1")
                                           .arg(QString::fromLatin1(value.typeName())),
                                       QSqlError::StatementError));
                return false;
            }
            rc = bindText(value.toString());
            break;
        }
    }
    if (rc != SQLITE_OK) {
        setStatementError(QStringLiteral("Unable to bind parameters"), QSqlError::StatementError, rc);
        return false;
    }
    return true;
}

// Returns 1 when a row was read, 0 when no row remains (or the statement is already exhausted or
// absent) and -1 on error. Both the end and an error reset the statement and set m_exhausted, so
// later calls do not step again.
int SqlCipherResult::stepOne(const QString &failureText)
{
    if (m_exhausted || !m_stmt)
        return 0;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        if (!m_recordBuilt)
            buildRecord();
        // Forward only, the one row held is read over (no list made and
        // dropped for every row of a long read).
        if (isForwardOnly() && m_rows.size() == 1) {
            readRow(m_rows.first());
        } else {
            m_rows.append(QList<QVariant>());
            readRow(m_rows.last());
        }
        ++m_fetched;
        // When more than one row is held only the latest stays; m_fetched still counts every row,
        // so the first held row's number remains m_fetched - m_rows.size().
        if (isForwardOnly() && m_rows.size() > 1)
            m_rows.remove(0, m_rows.size() - 1);
        return 1;
    }
    m_exhausted = true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(m_stmt);
        return 0;
    }
    // The message belongs to this failure; take it before reset() runs.
    setStatementError(failureText, QSqlError::StatementError, rc);
    sqlite3_reset(m_stmt);
    return -1;
}

// Each field also carries the column name and, when SQLite knows it, the source table name.
void SqlCipherResult::buildRecord()
{
    m_record.clear();
    const int columns = sqlite3_column_count(m_stmt);
    // Right after a step that produced a row the stored types are known too;
    // they type the columns that have no declared type (expressions).
    const bool haveRow = sqlite3_data_count(m_stmt) > 0;
    for (int column = 0; column < columns; ++column) {
        const char *declared = sqlite3_column_decltype(m_stmt, column);
        QMetaType::Type type = typeFromDeclaration(QString::fromUtf8(declared));
        if (type == QMetaType::UnknownType && haveRow) {
            switch (sqlite3_column_type(m_stmt, column)) {
            case SQLITE_INTEGER:
                type = QMetaType::LongLong;
                break;
            case SQLITE_FLOAT:
                type = QMetaType::Double;
                break;
            case SQLITE_BLOB:
                type = QMetaType::QByteArray;
                break;
            case SQLITE_TEXT:
                type = QMetaType::QString;
                break;
            default:
                break;
            }
        }
        const char *table = sqlite3_column_table_name(m_stmt, column);
        QSqlField field(QString::fromUtf8(sqlite3_column_name(m_stmt, column)), QMetaType(type),
                        QString::fromUtf8(table));
        m_record.append(field);
    }
    m_recordBuilt = true;
}

// Values follow the type SQLite stored in each cell, not the record's declared type, so a TEXT
// column holding an integer reads back as a number.
void SqlCipherResult::readRow(QList<QVariant> &row) const
{
    const int columns = sqlite3_data_count(m_stmt);
    const QSql::NumericalPrecisionPolicy policy = numericalPrecisionPolicy();
    row.clear();
    row.reserve(columns);
    for (int column = 0; column < columns; ++column) {
        switch (sqlite3_column_type(m_stmt, column)) {
        case SQLITE_INTEGER: {
            // The precision policy is about fractional numbers (its default is
            // LowPrecisionDouble); integers keep all 64 bits unless asked for 32.
            const qlonglong value = sqlite3_column_int64(m_stmt, column);
            if (policy == QSql::LowPrecisionInt32)
                row << QVariant(int(value));
            else
                row << QVariant(value);
            break;
        }
        case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(m_stmt, column);
            // Under the low-precision policies a real is truncated toward zero, e.g. 2.9 reads as
            // 2.
            if (policy == QSql::LowPrecisionInt32)
                row << QVariant(int(value));
            else if (policy == QSql::LowPrecisionInt64)
                row << QVariant(qlonglong(value));
            else
                row << QVariant(value);
            break;
        }
        case SQLITE_BLOB: {
            const char *bytes = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
            const int size = sqlite3_column_bytes(m_stmt, column);
            // A zero-length blob comes back as a null pointer; it is read as an empty array.
            row << QVariant(QByteArray(bytes ? bytes : "", size));
            break;
        }
        case SQLITE_NULL:
            // A NULL cell becomes a null QVariant of the column's record type, so the type is
            // still known to the caller.
            row << QVariant(m_record.field(column).metaType());
            break;
        default: {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
            const int size = sqlite3_column_bytes(m_stmt, column);
            row << QVariant(text ? QString::fromUtf8(text, size) : QString(QLatin1String("")));
            break;
        }
        }
    }
}

// Rows are stepped until row has been fetched; a row no longer held cannot be returned. E.g. with
// m_fetched 5 and one row held, the first held row is 4, so fetch(3) fails and fetch(4) succeeds.
bool SqlCipherResult::fetch(int row)
{
    if (!isActive() || !isSelect() || row < 0)
        return false;
    while (m_fetched <= row) {
        if (stepOne(QStringLiteral("Unable to fetch row")) <= 0)
            return false;
    }
    const int firstHeld = m_fetched - int(m_rows.size());
    if (row < firstHeld)
        return false;
    setAt(row);
    return true;
}

bool SqlCipherResult::fetchFirst()
{
    return fetch(0);
}

// Steps to the end, then positions on the last row fetched; no rows or a step error make it fail.
bool SqlCipherResult::fetchLast()
{
    if (!isActive() || !isSelect())
        return false;
    int step = 0;
    while ((step = stepOne(QStringLiteral("Unable to fetch row"))) > 0) {
    }
    if (step < 0 || m_fetched == 0)
        return false;
    return fetch(m_fetched - 1);
}

QVariant SqlCipherResult::data(int field)
{
    // Turns the row number at() into an index in m_rows: with m_fetched 10 and 3 rows held, row 8
    // is m_rows[1].
    const int index = at() - (m_fetched - int(m_rows.size()));
    if (index < 0 || index >= m_rows.size() || field < 0 || field >= m_rows.at(index).size()) {
        qWarning("SQLITECIPHER: no value at row %d, column %d", at(), field);
        return QVariant();
    }
    return m_rows.at(index).at(field);
}

bool SqlCipherResult::isNull(int field)
{
    const int index = at() - (m_fetched - int(m_rows.size()));
    if (index < 0 || index >= m_rows.size() || field < 0 || field >= m_rows.at(index).size())
        return true;
    const QVariant &value = m_rows.at(index).at(field);
    return !value.isValid() || value.isNull();
}

// The row count is not known before every row is stepped, so it is reported as unknown.
int SqlCipherResult::size()
{
    return -1;
}

int SqlCipherResult::numRowsAffected()
{
    return m_rowsAffected;
}

QSqlRecord SqlCipherResult::record() const
{
    if (!isActive() || !isSelect())
        return QSqlRecord();
    return m_record;
}

QVariant SqlCipherResult::lastInsertId() const
{
    return m_lastInsertId;
}

// Resetting ends SQLite's read on the statement but keeps it compiled for another exec(); held
// rows are dropped and m_exhausted stops further steps.
void SqlCipherResult::detachFromResultSet()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
    m_rows.clear();
    m_exhausted = true;
}

} // namespace KestrumSqlCipher
