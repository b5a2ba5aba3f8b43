// Qt SQL driver over the SQLCipher library, registered as "SQLITECIPHER".
//
// The connection is opened plainly and keyed by the caller with
// "PRAGMA key = '...'" as its first statement. Opening refuses to go on when
// the SQLite library the process actually resolved is not SQLCipher, so a
// database can never be created or used unencrypted by mistake.
#ifndef KESTRUM_SQLCIPHERDRIVER_H
#define KESTRUM_SQLCIPHERDRIVER_H

#include <QtCore/qglobal.h>
#include <QtCore/QList>
#include <QtSql/QSqlDriver>

#if defined(KESTRUM_SQLCIPHER_BUILD)
#  define KESTRUM_SQLCIPHER_EXPORT Q_DECL_EXPORT
#else
#  define KESTRUM_SQLCIPHER_EXPORT Q_DECL_IMPORT
#endif

struct sqlite3;

namespace KestrumSqlCipher {

class SqlCipherResult;

// The name under which registerDriver() makes the driver known to QSqlDatabase.
inline constexpr char DriverName[] = "SQLITECIPHER";
// How long a statement waits for a file another connection holds, unless the
// connect options say otherwise.
inline constexpr int DefaultBusyTimeoutMs = 5000;

// Registers SqlCipherDriver with QSqlDatabase under DriverName. Safe to call
// any number of times from any thread; returns true when the name can be
// used with QSqlDatabase::addDatabase afterwards.
KESTRUM_SQLCIPHER_EXPORT bool registerDriver();

// The one road a key takes to SQLCipher: gives the connection its key (a pass
// phrase, or a raw key "x'<64 hex digits>'") as "PRAGMA key" would, but
// straight to SQLCipher (sqlite3_key), so that no statement's text, kept by Qt
// and SQLite, ever holds it; the copy made for the call is wiped. An SQLite
// result code; a wrong key shows at the connection's first read.
KESTRUM_SQLCIPHER_EXPORT int applyKey(sqlite3 *db, const QString &key);

class KESTRUM_SQLCIPHER_EXPORT SqlCipherDriver : public QSqlDriver
{
    Q_OBJECT

public:
    explicit SqlCipherDriver(QObject *parent = nullptr);
    ~SqlCipherDriver() override;

    bool hasFeature(DriverFeature feature) const override;
    // Opens (creating when missing) the file named by QSqlDatabase::databaseName.
    // User name, password, host and port are not used. Connect options:
    // "QSQLITE_BUSY_TIMEOUT=<ms>" (default 5000) and "QSQLITE_OPEN_READONLY".
    bool open(const QString &db, const QString &user, const QString &password,
              const QString &host, int port, const QString &connOpts) override;
    void close() override;
    QSqlResult *createResult() const override;

    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;

    QStringList tables(QSql::TableType type) const override;
    QSqlRecord record(const QString &tableName) const override;
    QSqlIndex primaryIndex(const QString &tableName) const override;

    QString escapeIdentifier(const QString &identifier, IdentifierType type) const override;
    bool isIdentifierEscaped(const QString &identifier, IdentifierType type) const override;

    // The sqlite3* of the open connection as a void*, or an invalid QVariant.
    QVariant handle() const override;
    // The open connection, or nullptr.
    sqlite3 *connection() const;
    // The SQLCipher version the open connection reported (e.g. "3.4.1").
    QString cipherVersion() const;

private:
    friend class SqlCipherResult;
    void attachResult(SqlCipherResult *result) const;
    void detachResult(SqlCipherResult *result) const;
    bool runTransactionStatement(const char *sql, const QString &failureText);

    sqlite3 *m_db = nullptr;
    QString m_cipherVersion;
    mutable QList<SqlCipherResult *> m_results;
};

} // namespace KestrumSqlCipher

#endif // KESTRUM_SQLCIPHERDRIVER_H
