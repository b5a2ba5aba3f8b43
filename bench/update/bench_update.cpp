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
//     the time to read and prove one of them;
//   - a whole update of the real program (its core plug-in and a script):
//     the longest time the window's thread did not run its events while the
//     update ran, its two self-checks (from the trial folder and in place)
//     included, and while the self-checks ran, against the time of one
//     self-check alone (what a wait on the window's thread would block it
//     for); then the new program's first start, which keeps a copy of the
//     database, runs the script and ends the update: its time and the
//     window's longest block meanwhile.
#include <QCoreApplication>
#include <QDir>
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
#include "updater.h"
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
    // The thread's processor time in its longest block, and the most it
    // spent in any one block: the program's share of a block, however busy
    // the machine.
    double blockCpuMs = 0;
    double longestCpuMs = 0;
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
    watched.blockCpuMs = block.CpuOfLongestMs();
    watched.longestCpuMs = block.LongestCpuMs();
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

void WholeUpdate(const QString& folder)
{
#ifdef KESTRUM_GUI_PATH
    const QString program = folder + QStringLiteral("/program");
    const QString state = folder + QStringLiteral("/state");
    const UpdateTest::TestKey key = UpdateTest::TestKey::Ed25519();
    const QByteArray core = UpdateTest::ReadFile(QStringLiteral(TAVCORE_PLUGIN_PATH));
    const QByteArray running = UpdateTest::BuiltProgram(QStringLiteral(KESTRUM_GUI_PATH), QStringLiteral("5.24"));
    const QByteArray next = UpdateTest::BuiltProgram(QStringLiteral(KESTRUM_GUI_PATH), QStringLiteral("5.25"));
    if (!QDir().mkpath(program) || !QDir().mkpath(state + QStringLiteral("/db")) || core.isEmpty() || running.isEmpty()
        || next.isEmpty()
        || !UpdateTest::WriteFile(program + QStringLiteral("/KestrumGUI"), running, 0755)
        || !UpdateTest::WriteFile(program + QStringLiteral("/libTavCore.so"), core, 0755)
        || !UpdateTest::WriteFile(program + QStringLiteral("/libkestrum_sqlcipher.so"),
                                  UpdateTest::ReadFile(QStringLiteral(SQLCIPHER_LIBRARY_PATH)), 0755)
        || !UpdateTest::WriteFile(program + QStringLiteral("/update_public.pem"), key.PublicPem(), 0644)) {
        std::printf("update_error: the program folder cannot be made\n");
        return;
    }
    // One self-check of the program in place, alone.
    UpdateTrust::StartVerdict alone;
    const double aloneMs = bench::MedianNs(3, [&]() {
        alone = UpdateTrust::SelfCheck(program + QStringLiteral("/KestrumGUI"), QStringLiteral("5.24"), {}, 60000);
    }) / 1e6;
    if (!alone.IsStarted()) {
        std::printf("update_error: the program does not start: %s\n", qPrintable(alone.reason));
        return;
    }
    bench::PrintFigure("self_check_alone_ms", aloneMs, 1);

    const QByteArray archive = UpdateTest::Pack({{"db_script", "UPDATE [DictionaryVersions] SET [Version] = [Version];"},
                                                 {"libTavCore.so", core},
                                                 {"KestrumGUI", next}});
    // The database judges and runs the script as the program's does: apart
    // from the window's thread (DBManager, the core's store).
    DBManager store;
    int level = 2;
    if (!store.OpenDatabase(nullptr, &level, state + QStringLiteral("/db/tavo5"), QLatin1String(kKey))) {
        std::printf("update_error: the store cannot be made\n");
        return;
    }
    UpdaterConfig config;
    config.programDir = program;
    config.stateDir = state;
    Updater updater(config);
    updater.SetScriptCheck([&store](const QString& update, const QString& script) {
        Updater::ScriptVerdict verdict;
        const int judged = store.CheckUpdateScript(update, script, &verdict.reason);
        verdict.kind = judged > 0    ? Updater::ScriptVerdict::Kind::Runs
                       : judged == 0 ? Updater::ScriptVerdict::Kind::Recorded
                       : judged == -1 ? Updater::ScriptVerdict::Kind::Refused
                                      : Updater::ScriptVerdict::Kind::CannotRun;
        return verdict;
    });
    int scriptRan = 0;
    // The self-checks' own time, and the longest the window's thread did
    // not run its events while one ran.
    QElapsedTimer checking;
    bench::WindowBlock duringCheck;
    double checksMs = 0;
    double checkBlockMs = 0;
    int checks = 0;
    QObject::connect(&updater, &Updater::ProgramCheckProgress, [&](bool, qint64 elapsedMs, qint64, bool finished) {
        if (!finished && elapsedMs == 0) {
            checking.start();
            duringCheck.Start();
        }
        if (finished) {
            checksMs += checking.nsecsElapsed() / 1e6;
            checkBlockMs = qMax(checkBlockMs, duringCheck.Stop());
            ++checks;
        }
    });
    Updater::Outcome outcome = Updater::Outcome::None;
    const Watched watched = Watch([&]() {
        outcome = updater.ApplyUpdate(archive, key.SignUpdate(archive));
        return 0;
    });
    if (outcome != Updater::Outcome::Applied)
        std::printf("update_error: the update was not applied (%d)\n", int(outcome));
    // The new program's first start: it keeps a copy of the database, runs
    // the script and, at its sign-in window, ends the update.
    const Watched started = Watch([&]() {
        UpdateInstaller first(program);
        first.SetScriptRunner([&store, &scriptRan](const QString& update, const QString& script) {
            const int ran = store.ExecuteUpdateScriptOnce(update, script);
            scriptRan = ran > 0 ? 1 : 0;
            return ran > 0 ? UpdateInstaller::ScriptResult::Ran
                           : ran == 0 ? UpdateInstaller::ScriptResult::AlreadyRun : UpdateInstaller::ScriptResult::Failed;
        });
        return UpdateTest::FirstStart(first, state + QStringLiteral("/db/tavo5"), state + QStringLiteral("/kestrum.lock"))
                           .action
                       == UpdateInstaller::Recovery::Action::Finished
                   ? 1
                   : 0;
    });
    if (started.result != 1)
        std::printf("update_error: the new program's first start did not end the update\n");
    bench::PrintFigure("update_archive_mb", archive.size() / 1048576.0, 1);
    bench::PrintFigure("update_self_checks", checks, 0);
    bench::PrintFigure("update_script_ran", scriptRan, 0);
    bench::PrintFigure("update_self_checks_ms", checksMs, 1);
    bench::PrintFigure("update_self_check_window_block_ms", checkBlockMs, 1);
    bench::PrintFigure("update_ms", watched.tookMs, 1);
    bench::PrintFigure("update_window_block_ms", watched.blockMs, 1);
    bench::PrintFigure("update_window_block_cpu_ms", watched.blockCpuMs, 1);
    bench::PrintFigure("update_window_blocked_cpu_ms", watched.longestCpuMs, 1);
    bench::PrintFigure("update_window_block_to_self_check", aloneMs > 0 ? watched.blockMs / aloneMs : 0, 4);
    bench::PrintFigure("update_first_start_ms", started.tookMs, 1);
    bench::PrintFigure("update_first_start_window_block_ms", started.blockMs, 1);
#else
    Q_UNUSED(folder);
    std::printf("update_error: the program is not built here\n");
#endif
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
    WholeUpdate(folder.path());
    bench::PrintCpuReference("cpu_reference");
    return 0;
}
