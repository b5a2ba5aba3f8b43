/*
 * Opens the file through the SQLCipher driver on a connection with a fixed name, keys it, and runs
 * the script's statements in one transaction. It commits, or rolls back on the first failure, then
 * drops the connection.
 */
#include "databasefile.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include "sqlcipherdriver.h"

namespace guitest {

bool ChangeDatabaseFile(const QString& path, const QString& key, const QString& script, QString* error)
{
    KestrumSqlCipher::registerDriver();
    const QString name = QStringLiteral("test file change");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), name);
        db.setDatabaseName(path);
        QString literal = key;
        // Doubling single quotes keeps the key a single SQL literal, so it's becomes 'it''s'.
        literal.replace(QLatin1Char('\''), QLatin1String("''"));
        QSqlQuery query(db);
        ok = db.open() && query.exec(QStringLiteral("PRAGMA key='%1';").arg(literal)) && db.transaction();
        for (const QString& statement : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            if (ok && !statement.trimmed().isEmpty())
                ok = query.exec(statement);
        }
        ok = ok && db.commit();
        if (!ok) {
            *error = query.lastError().text() + QLatin1Char(' ') + db.lastError().text();
            db.rollback();
        }
        query.clear();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace guitest
