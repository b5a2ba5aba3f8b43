// The statement side of the "SQLITECIPHER" driver: one prepared SQLite
// statement, its bindings and the rows it yields.
#ifndef KESTRUM_SQLCIPHERRESULT_H
#define KESTRUM_SQLCIPHERRESULT_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>
#include <QtSql/QSqlResult>

#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace KestrumSqlCipher {

class SqlCipherDriver;

class SqlCipherResult : public QSqlResult
{
public:
    explicit SqlCipherResult(const SqlCipherDriver *driver);
    ~SqlCipherResult() override;

    QVariant handle() const override;

    // Called by the driver when its connection closes: the statement must go
    // before the connection can.
    void releaseStatement();

protected:
    bool prepare(const QString &query) override;
    bool exec() override;
    bool reset(const QString &query) override;

    QVariant data(int field) override;
    bool isNull(int field) override;
    bool fetch(int row) override;
    bool fetchFirst() override;
    bool fetchLast() override;
    int size() override;
    int numRowsAffected() override;
    QSqlRecord record() const override;
    QVariant lastInsertId() const override;
    void detachFromResultSet() override;

private:
    sqlite3 *connection() const;
    bool compile(const QString &failureText);
    bool run(bool withBindings);
    bool bindAll();
    void mapParameters(qsizetype slotCount);
    bool bindOne(int index, const QVariant &value);
    // Steps the statement once: 1 a row was read, 0 no more rows, -1 failed.
    int stepOne(const QString &failureText);
    // Reads the current row into `row` (its room kept).
    void readRow(QList<QVariant> &row) const;
    void buildRecord();
    void clearRows();
    void setStatementError(const QString &driverText, QSqlError::ErrorType type, int rc);

    sqlite3_stmt *m_stmt = nullptr;
    QString m_sql;
    bool m_compiled = false;
    // Which value slot each of the statement's parameters takes (-1: none),
    // and which slots some parameter takes, worked out once for the
    // statement and the number of slots Qt keeps (m_mappedSlots, -1 when
    // not yet): the slots' names do not change between executions.
    std::vector<qsizetype> m_slotOf;
    std::vector<char> m_slotUsed;
    qsizetype m_mappedSlots = -1;

    QSqlRecord m_record;
    bool m_recordBuilt = false;
    // Rows read from the statement so far are numbered 0..m_fetched-1; m_rows
    // holds the last m_rows.size() of them (all of them unless forward-only).
    QList<QList<QVariant>> m_rows;
    int m_fetched = 0;
    bool m_exhausted = true;

    int m_rowsAffected = -1;
    QVariant m_lastInsertId;
};

} // namespace KestrumSqlCipher

#endif // KESTRUM_SQLCIPHERRESULT_H
