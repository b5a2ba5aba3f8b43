// Small conversions shared by the "SQLITECIPHER" driver and its results.
#ifndef KESTRUM_SQLCIPHERHELPERS_H
#define KESTRUM_SQLCIPHERHELPERS_H

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtSql/QSqlError>

struct sqlite3;

namespace KestrumSqlCipher {

// An error whose text() reads "<SQLite's message> <driverText>".
QSqlError sqliteError(sqlite3 *db, const QString &driverText, QSqlError::ErrorType type, int rc);

// The Qt type a column declared as `declared` reads back as.
QMetaType::Type typeFromDeclaration(const QString &declared);

// The value a single-precision amount is stored with: the shortest decimal
// that reads back as the same float (0.1f is stored as 0.1, not as
// 0.100000001490116), so sums made in SQL and what other tools show are the
// amounts the program meant.
double widenFloat(float value);

// True when [begin, end) holds nothing but white space, ';' and comments.
bool isBlankSql(const char *begin, const char *end);

} // namespace KestrumSqlCipher

#endif // KESTRUM_SQLCIPHERHELPERS_H
