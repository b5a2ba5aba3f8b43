#pragma once

// The floor of storing a dictionaries reply: the program's own parse of the
// same reply text (the core's parsers), then every parsed row written into a
// fresh encrypted database with the store's tables and indexes, one prepared
// statement per table, all in one transaction. Nothing a store could do for
// the same rows costs less; a benchmark prints its figure against this floor.

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/records.h"
#include "sqlcipherdriver.h"

namespace bench {

class DictionaryFloor
{
public:
    // `folder` must exist; each Measure creates a new database file in it,
    // with the tables and indexes of the store's database at `storePath`
    // (opened with `storeKey`, read only for its schema), so the floor's
    // rows go into the same shape of database as the store's.
    DictionaryFloor(QString folder, const QString& storePath, const QString& storeKey)
        : folder_(std::move(folder))
    {
        KestrumSqlCipher::registerDriver();
        const QString name = QStringLiteral("bench_floor_schema");
        {
            QSqlDatabase store = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), name);
            store.setDatabaseName(storePath);
            store.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (store.open()) {
                QSqlQuery query(store);
                QString literal = storeKey;
                literal.replace(QLatin1Char('\''), QLatin1String("''"));
                // Tables before indexes; SQLite's own tables and the indexes
                // it makes for constraints (no text) come with the tables.
                if (query.exec(QStringLiteral("PRAGMA key='%1';").arg(literal))
                    && query.exec(QStringLiteral("SELECT [sql] FROM [sqlite_master] WHERE [sql] IS NOT NULL AND "
                                                 "[name] NOT LIKE 'sqlite_%' ORDER BY [type]='index', [rowid]"))) {
                    while (query.next())
                        schema_.append(query.value(0).toString());
                }
                schemaError_ = schema_.isEmpty() ? QStringLiteral("the store's schema could not be read: %1")
                                                       .arg(query.lastError().text())
                                                 : QString();
                query.finish();
            } else {
                schemaError_ = store.lastError().text();
            }
            store.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // Seconds of one `parse` (giving the parsed dictionaries: the lists
    // `versions`, `providers`, `order`, `favorites`, `taxes`, `margins`,
    // `accounts`, `news` and the record `agent`, as the program's own
    // readers of a reply keep them) plus one bulk insert of its rows into a
    // new database; -1 (and `error`) when the floor could not be measured.
    template <typename Parse>
    double Measure(const Parse& parse, QString* error)
    {
        if (schema_.isEmpty()) {
            *error = schemaError_;
            return -1;
        }
        QElapsedTimer timer;
        timer.start();
        const auto parsed = parse();
        const qint64 parseNs = timer.nsecsElapsed();

        const QString name = QStringLiteral("bench_floor_%1").arg(++runs_);
        double seconds = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), name);
            if (Create(db, folder_ + QStringLiteral("/floor%1.db").arg(runs_), error)) {
                timer.restart();
                if (Insert(db, parsed, error)) {
                    lastParseS = parseNs / 1e9;
                    lastInsertS = timer.nsecsElapsed() / 1e9;
                    seconds = lastParseS + lastInsertS;
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return seconds;
    }

    // The two parts of the last successful measure.
    double lastParseS = 0;
    double lastInsertS = 0;

    // The median of `runs` measures (at least one); -1 when any failed.
    template <typename Parse>
    double Median(int runs, const Parse& parse, QString* error)
    {
        std::vector<double> all;
        for (int i = 0; i < std::max(1, runs); ++i) {
            const double s = Measure(parse, error);
            if (s < 0)
                return -1;
            all.push_back(s);
        }
        std::sort(all.begin(), all.end());
        return all[all.size() / 2];
    }

private:
    static bool Fail(const QSqlQuery& query, QString* error)
    {
        *error = query.lastError().text();
        return false;
    }

    bool Create(QSqlDatabase& db, const QString& path, QString* error)
    {
        KestrumSqlCipher::registerDriver();
        db.setDatabaseName(path);
        if (!db.open()) {
            *error = db.lastError().text();
            return false;
        }
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("PRAGMA key='bench-floor';")))
            return Fail(query, error);
        if (!db.transaction()) {
            *error = db.lastError().text();
            return false;
        }
        for (const QString& statement : schema_) {
            if (!query.exec(statement))
                return Fail(query, error);
        }
        if (!db.commit()) {
            *error = db.lastError().text();
            return false;
        }
        return true;
    }

    // Rows of one table through one prepared statement. Named placeholders
    // (":p0", ":p1", ...): with Qt's SQL layer they cost less per value
    // than positional ones, which it names anew on every bind.
    template <typename Row>
    static bool Rows(QSqlQuery& query, const QString& table, const QStringList& columns, const QList<Row>& rows,
                     const std::function<QVariantList(const Row&)>& values, QString* error)
    {
        if (rows.isEmpty())
            return true;
        QStringList names;
        for (int i = 0; i < columns.size(); ++i)
            names.append(QStringLiteral(":p%1").arg(i));
        if (!query.prepare(QStringLiteral("INSERT INTO [%1] ([%2]) VALUES (%3)")
                               .arg(table, columns.join(QStringLiteral("], [")), names.join(QStringLiteral(", ")))))
            return Fail(query, error);
        for (const Row& row : rows) {
            const QVariantList bound = values(row);
            for (int i = 0; i < bound.size(); ++i)
                query.bindValue(names.at(i), bound.at(i));
            if (!query.exec())
                return Fail(query, error);
        }
        query.finish();
        return true;
    }

    static QVariant Bool(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    template <typename Parsed>
    static bool Insert(QSqlDatabase& db, const Parsed& p, QString* error)
    {
        if (!db.transaction()) {
            *error = db.lastError().text();
            return false;
        }
        QSqlQuery q(db);
        const QStringList list{QStringLiteral("ProviderID"), QStringLiteral("SortOrder")};
        const std::function<QVariantList(const ProviderOrder&)> orderRow = [](const ProviderOrder& o) {
            return QVariantList{o.ProviderID, o.SortOrder};
        };
        const bool ok =
            Rows<Provider>(q, QStringLiteral("Providers"),
                           QStringLiteral("ProviderID Name Group ImageVersion SupportPhone Message ReceiptMessage "
                                          "MinAmount MaxAmount RoundAmount MinTax MinTaxPercents FixedTax MaxTax "
                                          "MaxTaxPercents DefaultTax PayCost PayCostPercents PayCostAppend "
                                          "PaymentFields CheckPayData Deleted HasNoCommissionGate Abandon")
                               .split(QLatin1Char(' ')),
                           p.providers,
                           [](const Provider& v) {
                               return QVariantList{v.ProviderID,     v.Name,           v.Group,
                                                   v.ImageVersion,   v.SupportPhone,   v.Message,
                                                   v.ReceiptMessage, v.MinAmount,      v.MaxAmount,
                                                   v.RoundAmount,    v.MinTax,         v.MinTaxPercents,
                                                   v.FixedTax,       v.MaxTax,         v.MaxTaxPercents,
                                                   v.DefaultTax,     v.PayCost,        v.PayCostPercents,
                                                   v.PayCostAppend,  v.PaymentFields,  Bool(v.CheckPayData),
                                                   Bool(v.Deleted),  Bool(v.HasNoCommissionGate), Bool(v.Abandon)};
                           },
                           error)
            && Rows<ProviderOrder>(q, QStringLiteral("GlobalProvidersOrder"), list, p.order, orderRow, error)
            && Rows<ProviderOrder>(q, QStringLiteral("GlobalFavorites"), list, p.favorites, orderRow, error)
            && Rows<Tax>(q,
                         QStringLiteral("GlobalTaxes"),
                         QStringLiteral("ProviderID Threshold Type Value").split(QLatin1Char(' ')),
                         p.taxes,
                         [](const Tax& t) { return QVariantList{t.ProviderID, t.Threshold, Bool(t.Type), t.Value}; },
                         error)
            && Rows<PaymentMargin>(
                q,
                QStringLiteral("PaymentMargins"),
                QStringLiteral("ProviderID NightMode NightValue StartTime EndTime HolidayMode HolidayValue")
                    .split(QLatin1Char(' ')),
                p.margins,
                [](const PaymentMargin& m) {
                    return QVariantList{m.ProviderID, Bool(m.NightMode), m.NightValue,
                                        m.StartTime.toString(QStringLiteral("hh:mm:ss")),
                                        m.EndTime.toString(QStringLiteral("hh:mm:ss")), Bool(m.HolidayMode),
                                        m.HolidayValue};
                },
                error)
            && Rows<FavoriteAccount>(
                q, QStringLiteral("GlobalFavoriteAccounts"),
                QStringList{QStringLiteral("ProviderID"), QStringLiteral("Account")},
                p.accounts, [](const FavoriteAccount& a) { return QVariantList{a.ProviderID, a.Account}; }, error)
            && Rows<NewsArticle>(
                q,
                QStringLiteral("News"),
                QStringLiteral("ArticleID Created Type Status Title Body ImageVersion Deleted").split(QLatin1Char(' ')),
                p.news,
                [](const NewsArticle& n) {
                    return QVariantList{n.ArticleID, n.Created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
                                        Bool(n.Type),     Bool(n.Status), n.Title, n.Body, n.ImageVersion,
                                        Bool(n.Deleted)};
                },
                error)
            && Rows<AgentInfo>(
                q,
                QStringLiteral("AgentInfo"),
                QStringLiteral("Name Address TaxCode Phone PhoneTime").split(QLatin1Char(' ')),
                QList<AgentInfo>{p.agent},
                [](const AgentInfo& a) {
                    return QVariantList{a.Name.isNull() ? QStringLiteral("") : a.Name,
                                        a.Address.isNull() ? QStringLiteral("") : a.Address, a.TaxCode, a.Phone,
                                        a.PhoneTime};
                },
                error)
            && Rows<DictionaryVersion>(
                q, QStringLiteral("DictionaryVersions"), QStringList{QStringLiteral("Name"), QStringLiteral("Version")},
                p.versions,
                [](const DictionaryVersion& v) { return QVariantList{v.Name, v.Version}; }, error);
        if (!ok) {
            db.rollback();
            return false;
        }
        if (!db.commit()) {
            *error = db.lastError().text();
            return false;
        }
        return true;
    }

    QString folder_;
    QStringList schema_;
    QString schemaError_;
    int runs_ = 0;
};

}  // namespace bench
