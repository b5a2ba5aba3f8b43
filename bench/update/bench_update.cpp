// Self-update benchmark. Prints one "name: value" line per figure; always
// exits 0.
//   - a script that never ends, tried and run on a store of many payments:
//     when its time limit stopped it, and the longest time the window's
//     thread did not run its events meanwhile (its ratio to the limit: far
//     below 1 when the script runs apart);
//   - a long legitimate script (every payment rewritten), tried and run: the
//     window's longest block against the script's own time, measured on a
//     connection of its own (the floor);
//   - a start that finds five large kept files of versions the database
//     records: the time to judge them (by their names, nothing read) against
//     the time to read and prove one of them.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

#include "benchfigures.h"
#include "benchsize.h"
#include "common/metatypes.h"
#include "core/store/dbmanager.h"
#include "updateinstaller.h"
#include "updatetestsupport.h"
#include "updatetrust.h"
#include "windowblock.h"

namespace {

const int kPayments = bench::Sized(200000, 2000);
const qint64 kLimitMs = bench::Sized<qint64>(10000, 1000);
const qint64 kKeptBytes = bench::Sized<qint64>(60LL * 1024 * 1024, 1024 * 1024);
const char kKey[] = "bench-update-database-key";

bool FillPayments(DBManager& store)
{
    QSqlQuery query(QSqlDatabase::database(store.ConnectionName(), false));
    return query.exec(QStringLiteral(
        "INSERT INTO [Payments] ([ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], [PaymentData], "
        "[StateCode], [Status], [DateCreated], [Cancelled]) "
        "WITH RECURSIVE [n]([x]) AS (SELECT 1 UNION ALL SELECT [x] + 1 FROM [n] LIMIT %1) "
        "SELECT [x] % 100, 10000, 9900, 100, 'account;' || [x], 100, 0, '2026-12-13T10:00:00', 'false' FROM [n]")
                          .arg(kPayments));
}

struct Watched
{
    int result = 0;
    double tookMs = 0;
    double blockMs = 0;
};

Watched Watch(const std::function<int()>& work)
{
    bench::WindowBlock block;
    QElapsedTimer clock;
    block.Start();
    clock.start();
    Watched watched;
    watched.result = work();
    watched.tookMs = clock.nsecsElapsed() / 1e6;
    watched.blockMs = block.Stop();
    return watched;
}

// NAME_ran: 1 when the script ran whole; NAME_refused: 1 when it was
// refused as the script's fault (its time limit passed).
void PrintWatched(const char* name, const Watched& watched, double floorMs)
{
    char figure[160];
    std::snprintf(figure, sizeof figure, "%s_ran", name);
    bench::PrintFigure(figure, watched.result == 1 ? 1 : 0, 0);
    std::snprintf(figure, sizeof figure, "%s_refused", name);
    bench::PrintFigure(figure, watched.result == -1 ? 1 : 0, 0);
    std::snprintf(figure, sizeof figure, "%s_ms", name);
    bench::PrintFigure(figure, watched.tookMs, 1);
    std::snprintf(figure, sizeof figure, "%s_window_block_ms", name);
    bench::PrintFigure(figure, watched.blockMs, 1);
    std::snprintf(figure, sizeof figure, "%s_window_block_to_script", name);
    bench::PrintFigure(figure, floorMs > 0 ? watched.blockMs / floorMs : 0, 4);
}

// The same statement on a connection of its own, nothing watched: the
// script's own time.
double FloorMs(const QString& path, const QString& statement)
{
    QElapsedTimer clock;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("floor"));
        db.setDatabaseName(path);
        if (!db.open())
            return -1;
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA key='%1';").arg(QLatin1String(kKey)));
        clock.start();
        const bool ran = query.exec(QStringLiteral("BEGIN")) && query.exec(statement) && query.exec(QStringLiteral("ROLLBACK"));
        if (!ran)
            return -1;
    }
    QSqlDatabase::removeDatabase(QStringLiteral("floor"));
    return clock.nsecsElapsed() / 1e6;
}

void Scripts(const QString& folder)
{
    DBManager store;
    const QString path = folder + QStringLiteral("/tavo5");
    int level = 2;
    if (!store.OpenDatabase(nullptr, &level, path, QLatin1String(kKey)) || !FillPayments(store)) {
        std::printf("scripts_error: the store cannot be made\n");
        return;
    }
    store.SetScriptTimeLimit(kLimitMs);
    bench::PrintFigure("payments", kPayments, 0);
    bench::PrintFigure("script_limit_ms", double(kLimitMs), 0);

    const QString endless = QStringLiteral(
        "INSERT INTO [DictionaryVersions] ([Name], [Version]) "
        "WITH RECURSIVE [n]([x]) AS (SELECT 1 UNION ALL SELECT [x] + 1 FROM [n]) SELECT 'endless', MAX([x]) FROM [n];");
    QString reason;
    PrintWatched("endless_trial", Watch([&]() { return store.CheckUpdateScript(QStringLiteral("5.25 a"), endless, &reason); }),
                 double(kLimitMs));
    PrintWatched("endless_run", Watch([&]() { return store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 a"), endless); }),
                 double(kLimitMs));

    const QString rewrite = QStringLiteral("UPDATE [Payments] SET [Cost] = [Cost] + 1, [PaymentData] = [PaymentData] || ';'");
    store.CloseDatabase();
    const double floor = FloorMs(path, rewrite);
    bench::PrintFigure("rewrite_floor_ms", floor, 1);
    if (!store.OpenDatabase(nullptr, &level, path, QLatin1String(kKey))) {
        std::printf("rewrite_error: the store cannot be opened again\n");
        return;
    }
    store.SetScriptTimeLimit(kLimitMs * 30);
    PrintWatched("rewrite_trial", Watch([&]() { return store.CheckUpdateScript(QStringLiteral("5.25 b"), rewrite, &reason); }),
                 floor);
    PrintWatched("rewrite_run", Watch([&]() { return store.ExecuteUpdateScriptOnce(QStringLiteral("5.25 b"), rewrite); }),
                 floor);
}

void KeptFiles(const QString& folder)
{
    const UpdateTest::TestKey key = UpdateTest::TestKey::Ed25519();
    if (!UpdateTest::WriteFile(folder + QStringLiteral("/update_public.pem"), key.PublicPem(), 0644)) {
        std::printf("kept_error: no key\n");
        return;
    }
    // A script with a blob that does not compress, as large as the file is to be.
    QByteArray filler(kKeptBytes, '\0');
    quint64 state = 20261216;
    for (char& byte : filler) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = char(state >> 56);
    }
    const QList<ArchiveEntry> entries{{QStringLiteral("db_script"), QByteArrayLiteral("SELECT 1;")},
                                      {QStringLiteral("KestrumGUI"), filler}};
    const QByteArray kept = UpdateTest::KeptFile(key, entries, QStringLiteral("5.20"));
    const QStringList versions{QStringLiteral("5.20"), QStringLiteral("5.21"), QStringLiteral("5.22"),
                               QStringLiteral("5.23"), QStringLiteral("5.24")};
    for (const QString& version : versions) {
        if (!UpdateTest::WriteFile(folder + QStringLiteral("/.kestrum-script-") + version, kept, 0644)) {
            std::printf("kept_error: cannot write the kept files\n");
            return;
        }
    }
    bench::PrintFigure("kept_files", versions.size(), 0);
    bench::PrintFigure("kept_file_mb", kept.size() / 1048576.0, 1);
    // What a start does when the database records every version: the names only.
    const double judged = bench::MedianNs(5, [&]() {
        const QList<UpdateInstaller::KeptScript> named = UpdateInstaller::KeptScripts(folder, QStringLiteral("5.24"));
        if (named.size() != versions.size())
            std::printf("kept_error: %lld kept files named\n", qint64(named.size()));
    }) / 1e6;
    bench::PrintFigure("kept_judged_by_name_ms", judged, 3);
    // One read and proven (what the first start of a data folder that has
    // not recorded it does).
    const UpdateInstaller installer(folder);
    QString problem;
    const double proven = bench::MedianNs(3, [&]() {
        problem = installer.ReadKeptScript(folder + QStringLiteral("/.kestrum-script-5.20")).problem;
    }) / 1e6;
    if (!problem.isEmpty())
        std::printf("kept_error: %s\n", qPrintable(problem));
    bench::PrintFigure("kept_one_proven_ms", proven, 1);
    bench::PrintFigure("kept_judged_to_one_proven", proven > 0 ? judged / proven : 0, 5);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    RegisterCommonMetaTypes();
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::printf("error: no temporary folder\n");
        return 0;
    }
    Scripts(folder.path());
    KeptFiles(folder.path());
    bench::PrintCpuReference("cpu_reference");
    return 0;
}
