#pragma once

// Prepared statements kept for the length of a dictionary batch.
//
// A dictionary update writes tens of thousands of rows, one store operation
// per row, all inside one transaction. Preparing the same statement anew for
// every row costs more than running it, so while a transaction is open the
// row writers take their query from here: prepared on first use, then only
// re-bound. Outside a transaction every call gets a fresh query, as any other
// operation does.
//
// The kept queries belong to the thread that runs the store's operations
// (always the connection's own thread) and to one driver instance: when the
// connection is dropped and opened again, the driver is a new one and the
// kept queries are thrown away. A query that outlives its driver holds no
// statement any more, so stale entries are harmless until then.

#include "core/store/dbmanager.h"

#include <QPointer>
#include <QSqlDriver>

#include <memory>
#include <optional>
#include <unordered_map>

namespace KestrumStoreBatch {

struct KeptQueries
{
    QPointer<QSqlDriver> driver;
    std::unordered_map<QString, std::unique_ptr<QSqlQuery>> queries;
    // The statement asked for last and its query: a batch asks for the same
    // statement row after row. The kept copy holds the text's data, so the
    // same data address is the same text.
    QString lastStatement;
    QSqlQuery* lastQuery = nullptr;
};

inline std::unordered_map<const DBManager*, KeptQueries>& KeptByStore()
{
    thread_local std::unordered_map<const DBManager*, KeptQueries> kept;
    return kept;
}

// The query to run `statement` with, on the store's connection. `fresh`
// receives the query when none is kept (outside a transaction); the result
// refers to it or to a kept query. Bind every placeholder before each exec:
// kept queries carry the previous row's values.
inline QSqlQuery& BatchQuery(const DBManager* store, std::optional<QSqlQuery>& fresh,
                             const QString& statement)
{
    QSqlDriver* const driver = store->ConnectionDriver();
    if (!store->InTransaction() || !driver) {
        fresh.emplace(QSqlDatabase::database(store->ConnectionName(), false));
        fresh->prepare(statement);
        return *fresh;
    }
    KeptQueries& kept = KeptByStore()[store];
    if (kept.driver.isNull() || kept.driver.data() != driver) {
        kept.queries.clear();
        kept.lastStatement = QString();
        kept.lastQuery = nullptr;
        kept.driver = driver;
    }
    if (kept.lastQuery && statement.constData() == kept.lastStatement.constData()
        && statement.size() == kept.lastStatement.size())
        return *kept.lastQuery;
    std::unique_ptr<QSqlQuery>& query = kept.queries[statement];
    if (!query) {
        query = std::make_unique<QSqlQuery>(QSqlDatabase::database(store->ConnectionName(), false));
        query->prepare(statement);
    }
    kept.lastStatement = statement;
    kept.lastQuery = query.get();
    return *query;
}

}  // namespace KestrumStoreBatch
