/*
 * Implements the driver's shared helpers: turning an SQLite result code into a QSqlError, mapping
 * a column's declared type to a Qt type by substring tests, widening a float to the shortest
 * decimal double that reads back as it, and telling whether the rest of a statement text is only
 * blanks, semicolons and comments.
 */
#include "sqlcipherhelpers.h"

#include <sqlcipher/sqlite3.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace KestrumSqlCipher {

QSqlError sqliteError(sqlite3 *db, const QString &driverText, QSqlError::ErrorType type, int rc)
{
    // With a connection, sqlite3_errmsg gives the message of its latest failure; without one, only
    // SQLite's generic text for rc is available. The result code becomes the error's native code
    // string.
    const QString databaseText = db ? QString::fromUtf8(sqlite3_errmsg(db))
                                    : QString::fromUtf8(sqlite3_errstr(rc));
    return QSqlError(driverText, databaseText, type, QString::number(rc));
}

// Tests run in order and the first match wins: "BOOLEAN" hits BOOL before INT, "BIGINT" and also
// "POINT" hit INT, "DECIMAL" hits DEC. An empty declaration gives UnknownType; anything matching
// nothing reads as a string.
QMetaType::Type typeFromDeclaration(const QString &declared)
{
    const QString t = declared.trimmed().toUpper();
    if (t.isEmpty())
        return QMetaType::UnknownType;
    if (t.contains(QLatin1String("BOOL")))
        return QMetaType::Bool;
    if (t.contains(QLatin1String("INT")))
        return QMetaType::LongLong;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("CLOB"))
        || t.contains(QLatin1String("TEXT")))
        return QMetaType::QString;
    if (t.contains(QLatin1String("BLOB")))
        return QMetaType::QByteArray;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA"))
        || t.contains(QLatin1String("DOUB")))
        return QMetaType::Double;
    // Dates and times are kept as ISO 8601 text.
    if (t.contains(QLatin1String("DATE")) || t.contains(QLatin1String("TIME")))
        return QMetaType::QString;
    if (t.contains(QLatin1String("NUM")) || t.contains(QLatin1String("DEC")))
        return QMetaType::Double;
    return QMetaType::QString;
}

double widenFloat(float value)
{
    const double exact = static_cast<double>(value);
    if (!std::isfinite(value))
        return exact;
    // Without a precision, to_chars writes the shortest text that gives back the same float, e.g.
    // 0.1f as "0.1"; from_chars then reads that text as the nearest double, 0.1. Infinities and
    // NaN skip this and widen directly.
    char buffer[64];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (written.ec != std::errc())
        return exact;
    double decimal = 0.0;
    const std::from_chars_result read = std::from_chars(buffer, written.ptr, decimal);
    if (read.ec != std::errc())
        return exact;
    // A very few decimals land on a float rounding boundary once widened;
    // those keep the exact binary value.
    return static_cast<float>(decimal) == value ? decimal : exact;
}

bool isBlankSql(const char *begin, const char *end)
{
    const char *p = begin;
    while (p < end && *p) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ';') {
            ++p;
        } else if (c == '-' && p + 1 < end && p[1] == '-') {
            while (p < end && *p && *p != '\n')
                ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            p += 2;
            while (p < end && *p && !(*p == '*' && p + 1 < end && p[1] == '/'))
                ++p;
            p = (p < end && *p) ? p + 2 : end;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace KestrumSqlCipher
