// Store benchmark: dictionary replacement against a plain bulk insert of the
// same rows, and the journal, statistics and lookup queries at realistic sizes.
// Prints one "name: value" line per figure; always exits 0.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <functional>

#include "benchsize.h"
#include "benchfigures.h"
#include "common/metatypes.h"
#include "core/store/dbmanager.h"

namespace {

// Each count is the full-size figure unless the small run is on, in which case the second value is
// used. At full size there are 50,000 / 10,000 = 5 thresholds per provider.
const int kProviders = bench::Sized(10000, 100);
const int kThresholds = bench::Sized(50000, 500);
const int kFavorites = bench::Sized(200, 20);
const int kPayments = bench::Sized(100000, 1000);
const int kFavoriteAccounts = bench::Sized(50000, 500);

// Provider ids run from 1 to kProviders, and groups cycle through 1 to 14. For example, i = 13
// gives group 14 and i = 14 gives group 1 again.
Provider MakeProvider(int i)
{
    Provider p;
    p.ProviderID = i + 1;
    p.Name = QStringLiteral("Провайдер %1").arg(i + 1);
    p.Group = i % 14 + 1;
    p.ImageVersion = 1;
    p.MinAmount = 100;
    p.MaxAmount = 1500000;
    p.PaymentFields = QStringLiteral("account;Номер счета;[0-9]{10};1");
    return p;
}

// Thresholds are spread round-robin over the providers: provider i % kProviders + 1 gets threshold
// (i / kProviders) * 1000. At full size, i = 12345 gives provider 2346 with threshold 1000.
// Because kProviders is even, every threshold of one provider shares the same Type.
Tax MakeTax(int i)
{
    Tax t;
    t.ProviderID = i % kProviders + 1;
    t.Threshold = (i / kProviders) * 1000;
    t.Type = (i % 2) == 0;
    t.Value = 1.5f;
    return t;
}

// Wall time of a single run of `work`, in seconds.
double Seconds(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

// A figure with the four decimals this benchmark prints.
void Print(const char* name, double value)
{
    bench::PrintFigure(name, value, 4);
}

// The median of `runs` runs of `work`, in milliseconds.
double MedianMs(int runs, const std::function<void()>& work)
{
    return bench::MedianNs(runs, work) / 1e6;
}

// All four dictionaries are written inside one RunInTransaction call. Each loop stops at the first
// failed write, and that `false` becomes the lambda's result. Providers are not cleared first,
// only taxes, orders and favorites.
bool ReplaceDictionary(DBManager& store)
{
    return store.RunInTransaction([&]() {
        bool ok = store.ClearTaxes() && store.ClearProvidersOrders() && store.ClearFavoriteProviders();
        for (int i = 0; ok && i < kProviders; ++i) {
            const Provider p = MakeProvider(i);
            ok = store.AddProvider(p);
        }
        for (int i = 0; ok && i < kThresholds; ++i)
            ok = store.AddTax(MakeTax(i), false);
        for (int i = 0; ok && i < kProviders; ++i) {
            ProviderOrder order;
            order.ProviderID = i + 1;
            order.SortOrder = i;
            ok = store.AddProviderOrder(order, false);
        }
        for (int i = 0; ok && i < kFavorites; ++i) {
            ProviderOrder favorite;
            favorite.ProviderID = i + 1;
            favorite.SortOrder = i;
            ok = store.AddFavoriteProvider(favorite, false);
        }
        return ok;
    });
}

// The same rows written straight through the driver: the floor any
// replacement through the store is measured against.
bool PlainBulkInsert(const QString& connectionName)
{
    // Passing `false` takes the connection the DBManager already opened instead of opening it
    // again.
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.transaction())
        return false;
    QSqlQuery q(db);
    bool ok = q.prepare(QStringLiteral(
        "INSERT INTO [Providers] ([ProviderID], [Name], [Group], [ImageVersion], [SupportPhone], "
        "[Message], [ReceiptMessage], [MinAmount], [MaxAmount], [RoundAmount], [MinTax], "
        "[MinTaxPercents], [FixedTax], [MaxTaxPercents], [DefaultTax], [PayCost], [PayCostPercents], "
        "[PayCostAppend], [PaymentFields], [CheckPayData], [Deleted], [HasNoCommissionGate], "
        "[Abandon], [MaxTax]) VALUES (?, ?, ?, ?, '', '', '', ?, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, ?, "
        "'false', 'false', 'false', 'false', 0)"));
    for (int i = 0; ok && i < kProviders; ++i) {
        const Provider p = MakeProvider(i);
        // Ids are shifted by kProviders, so the floor's providers are kProviders + 1 to 2 *
        // kProviders. The order and favorite rows below use the same shift.
        q.addBindValue(p.ProviderID + kProviders);
        q.addBindValue(p.Name);
        q.addBindValue(p.Group);
        q.addBindValue(p.ImageVersion);
        q.addBindValue(p.MinAmount);
        q.addBindValue(p.MaxAmount);
        q.addBindValue(p.PaymentFields);
        ok = q.exec();
    }
    ok = ok && q.prepare(QStringLiteral(
                   "INSERT INTO [GlobalTaxes] ([ProviderID], [Threshold], [Type], [Value]) VALUES (?, ?, ?, ?)"));
    for (int i = 0; ok && i < kThresholds; ++i) {
        const Tax t = MakeTax(i);
        q.addBindValue(t.ProviderID);
        q.addBindValue(t.Threshold);
        // Booleans are bound as the text "true" or "false", like the literal columns in the
        // provider insert.
        q.addBindValue(t.Type ? QStringLiteral("true") : QStringLiteral("false"));
        q.addBindValue(t.Value);
        ok = q.exec();
    }
    ok = ok && q.prepare(QStringLiteral(
                   "INSERT INTO [GlobalProvidersOrder] ([ProviderID], [SortOrder]) VALUES (?, ?)"));
    for (int i = 0; ok && i < kProviders; ++i) {
        q.addBindValue(i + 1 + kProviders);
        q.addBindValue(i);
        ok = q.exec();
    }
    ok = ok && q.prepare(QStringLiteral(
                   "INSERT INTO [GlobalFavorites] ([ProviderID], [SortOrder]) VALUES (?, ?)"));
    for (int i = 0; ok && i < kFavorites; ++i) {
        q.addBindValue(i + 1 + kProviders);
        q.addBindValue(i);
        ok = q.exec();
    }
    // The last prepared statement is released before the commit.
    q.finish();
    // On failure, the comma expression rolls back and then yields false.
    return ok ? db.commit() : (db.rollback(), false);
}

// Payment i goes to provider i % kProviders + 1. Every tenth payment gets StateCode -1 and every
// seventh gets Status 300. The whole fill is one transaction that stops at the first AddPayment
// below zero, and its result is not checked.
void FillPayments(DBManager& store, const QDateTime& start)
{
    store.RunInTransaction([&]() {
        for (int i = 0; i < kPayments; ++i) {
            Payment p;
            p.ProviderID = i % kProviders + 1;
            p.AcceptedAmount = 10000 + i % 500;
            p.AccountedAmount = 9900 + i % 500;
            p.PaymentData = QStringLiteral("account=%1").arg(9000000000LL + i);
            p.StateCode = (i % 10 == 0) ? -1 : 100;
            p.Status = (i % 7 == 0) ? 300 : 200;
            // About 1,100 payments a day over three months.
            p.DateCreated = start.addSecs(qint64(i) * 78);
            p.DateUpdated = p.DateCreated;
            if (store.AddPayment(p) < 0)
                return false;
        }
        return true;
    });
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    RegisterCommonMetaTypes();
    QTemporaryDir dir;
    int level = 3;

    DBManager store;
    store.SetPasswordHashIterations(1000);
    // Opening fails with a printed error but still exit code 0, like every other outcome.
    if (!store.OpenDatabase(nullptr, &level, dir.filePath(QStringLiteral("tavo5")), QStringLiteral("benchkey"))) {
        std::printf("error: cannot open the database\n");
        return 0;
    }

    bool replaced = false;
    // The timed span includes the transaction's begin and commit.
    const double replaceS = Seconds([&]() { replaced = ReplaceDictionary(store); });
    if (!replaced)
        std::printf("warning: dictionary replacement reported failure\n");
    Print("dictionary_replace_s", replaceS);

    // A separate database file, so the floor's rows land beside no store rows; the
    // directly-written rows are timed against `replaceS`.
    DBManager floorStore;
    floorStore.OpenDatabase(nullptr, &level, dir.filePath(QStringLiteral("floor")), QStringLiteral("benchkey"));
    bool floorOk = false;
    const double floorS = Seconds([&]() { floorOk = PlainBulkInsert(floorStore.ConnectionName()); });
    if (!floorOk)
        std::printf("warning: plain bulk insert reported failure\n");
    Print("dictionary_replace_floor_s", floorS);

    // With payments 78 s apart, the full 100,000 span about 90 days from September 1. In the small
    // run, 1,000 payments cover less than one day.
    const QDateTime start(QDate(2026, 9, 1), QTime(0, 0));
    FillPayments(store, start);
    // October 15 starts 45 days in, which at full size is near payment 49,846; about 1,108
    // payments fall inside that day.
    const QDateTime day(QDate(2026, 10, 15), QTime(0, 0));
    Print("journal_day_ms", MedianMs(5, [&]() {
              PaymentsCache cache;
              store.FillPaymentsCache(&cache, day, day.addDays(1));
          }));
    // October holds 31 * 86400 / 78, or about 34,338, of the full-size payments.
    Print("statistics_month_ms", MedianMs(5, [&]() {
              store.GetPaymentsStatistics(QDateTime(QDate(2026, 10, 1), QTime(0, 0)),
                                          QDateTime(QDate(2026, 11, 1), QTime(0, 0)), true);
          }));
    // At full size provider 4321 has 5 tax rows, thresholds 0 to 4000. In the small run only
    // providers 1 to 100 exist.
    Print("taxes_lookup_ms", MedianMs(101, [&]() { store.GetTaxesForProvider(4321, false); }));

    // Account i is 9000000000 + i, held for provider i % kProviders + 1. The fill stops at the
    // first failed add.
    store.RunInTransaction([&]() {
        for (int i = 0; i < kFavoriteAccounts; ++i) {
            FavoriteAccount account;
            account.ProviderID = i % kProviders + 1;
            account.Account = QStringLiteral("%1").arg(9000000000LL + i);
            if (!store.AddFavoriteAccount(account))
                return false;
        }
        return true;
    });
    // At full size this lookup is a hit: i = 4320 gives provider 4321 and account 9000004320. With
    // the small 500 accounts it finds nothing.
    Print("favorites_lookup_ms", MedianMs(101, [&]() {
              store.IsAccountInFavorites(4321, QStringLiteral("9000004320"));
          }));
    return 0;
}
