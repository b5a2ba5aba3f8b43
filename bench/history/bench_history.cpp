// A workstation with a year of history. A registered workstation is seeded
// with 100,000 and 1,000,000 payments over 400 days (98 % final, 2 % refused
// for good, 0.1 % abandoned, 200 waiting for their status, the encashment
// period open for all 400 days, 5,000 providers), in three layouts of their
// local ids against their dates (see Layout: "ordered", "ends", "set_back"),
// and the acts that read a period are run on the real main window with the
// core and wallet plug-ins, against the local test peer. For each act:
//   <act>_s               its time, from the operator's action until it is done
//   <act>_blocked_ms      the longest the window's thread did not answer (a
//                         timer on that thread every 5 ms records the longest gap)
//   <act>_blocked_cpu_ms  the most processor time that thread spent in one
//                         such gap, and <act>_cpu_ms in all: a machine busy
//                         with other work stretches the wall time, not these
//   <act>_process_cpu_ms  the processor time of all the process's threads in
//                         it (the readers' too): on one processor, its time
//   <act>_rss_mb          the process's memory (resident) after it
// and once a run cpu_reference_ms (cpu_reference_wall_ms): the processor time
// of a fixed piece of work on the same thread, which the figures scale with;
// prefixed by the size and the layout ("p1000000_ordered_"); the export also against
// its floor, writing the same bytes to a file (report_export_year_over_floor).
// First the start until the sign-in window is painted
// (start_before_signin_s), and until the turns it leaves for after that window
// are done (start_finished_s; start_before_signin_blocked_ms and _cpu_ms over
// all of it: goal under 200 ms of processor time), in each process that acts;
// and the start alone ten times over (starts_*: each run's longest block in
// processor time, and their largest and median; starts_own_turn_cpu_ms_*:
// the same of the start's own turn, which opens the store, apart from the
// turns it leaves for after the sign-in window). The machine's load average
// is printed beside the figures (load_average_1m, at each station and act
// run): the processor time of a thread grows on a busy machine.
// Among the acts: the year's journal chosen (journal_year; its first screen
// of rows in the view: journal_year_first_rows_s, goal under 0.5 s; the same
// read by its dates and sorted whole first, as the reference:
// journal_year_by_dates_*), read again with a sort by the provider's name
// asked for (journal_sort_during_year) and a search typed
// (journal_search_during_year) as soon as its first rows show, and with a
// newer period asked for then (journal_period_changed_mid_read: the older
// readers are let go, never waited for), each timed until the period is
// whole (goal: every block under 200 ms); the same acts again in a process
// pinned to one processor and to two (the figures of stations tagged
// "_cpu1" and "_cpu2": the readers run below the window's priority), sorted by each column
// (journal_sort_c0..8), a payment's status answered with the year shown
// (journal_status_answer_year) and 200 answered in one pass
// (journal_status_answers_year, _listed: how many reached the journal;
// _awaiting: how many awaited their answer when the act began, the
// workstation's own payments timer being held), the grouped report right after the detailed one in
// the same window (report_grouped_year), three year reports each opened,
// shown and closed with the memory after each closed
// (reports_closed_before_rss_mb, report_closed_1..3_rss_mb; goal: the third
// within 30 MB of before; report_close_1..3_after_blocked_ms: the longest
// block in the 3 s after each close, goal under 200 ms), the year read again
// and back to today with the memory after each (journal_year_again_rss_mb,
// journal_back_to_today_rss_mb, _settled_rss_mb), the year read while the
// file is held for reads and then freed (journal_notice_gone_s: from the
// file freed until the notice is gone, goal under 1 s; _period_whole_s:
// until the period is read whole), and the encashment period closed
// (encashment_close), and the sign-in of a workstation whose 5,000 provider
// pictures are missing, with a picture server that has none of them
// (signin_pictures_none: every request fails) and one that serves them all
// (signin_pictures_served); each done when every picture request has ended
// (_stored, _failed: how many; _after_open_blocked_ms: the longest block
// once the workspace was open). Then the file set back to the first version and the
// program started on it as after an update (upgrade_s, upgrade_blocked_ms,
// upgrade_window_painted_s: goal under 1 s from the start; a note instead
// when what was left of the upgrade ended before its window was painted), and again from the
// first version killed in the middle of a step, then started after the kill
// (upgrade_after_kill_*: its window too under 1 s), and killed as its third
// step begins (upgrade_after_kill_at_start_*). Then the memory of one
// process after 1,000 and after 10,000 payments registered and answered
// (soak_rss_after_1000_mb, soak_rss_after_10000_mb, soak_growth_mb).
//
//   bench_history                 both sizes in the three layouts, and the soak
//   bench_history --size 100000   one size (BENCH_HISTORY_SIZES="100000" too)
//   BENCH_HISTORY_LAYOUTS=a,b     only these layouts
//   BENCH_HISTORY_SOAK=0          no soak (or another number of payments)
//   BENCH_HISTORY_AWAITING=N      payments awaiting their status in the run
//                                 of its own (10,000)
//   BENCH_HISTORY_ACTS=0          no acts on the window (the upgrade only)
//   BENCH_HISTORY_STARTS=N        the start alone N times (10; 2 in the small
//                                 run; 0: none)
//   BENCH_HISTORY_PINNED=0        no runs pinned to one and two processors
//   BENCH_HISTORY_ONLY=a,b        only the acts whose names begin with one of
//                                 these (and what they stand on: the sign-in);
//                                 "signin_pictures", "soak" and "upgrade" name
//                                 the runs of their own
//   BENCH_HISTORY_CORE            another build of the core plug-in
//   BENCH_HISTORY_DIR, BENCH_HISTORY_KEEP=1   where the workstations go, and
//                                 whether they are kept afterwards
//   BENCH_HISTORY_STATIONS=DIR    the workstations in DIR, kept and used
//                                 again by the next run with the same DIR
//                                 (seeded only when missing; acts that change
//                                 the history, such as the encashment close,
//                                 change it for the next run too)
//
// Every part runs in a process of its own (the bench starts itself), so each
// memory figure is that of a program that did only this; the peer runs on a
// thread of the parent.
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPluginLoader>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

#include <sched.h>

#include "benchsize.h"
#include "AppPaths.h"
#include "benchfigures.h"
#include "authorizationwidget.h"
#include "databaseupgradewindow.h"
#include "encashmentsummary.h"
#include "encashmentwidget.h"
#include "imagefiles.h"
#include "ikylcore.h"
#include "itavcore.h"
#include "mainwindow.h"
#include "paymentserver.h"
#include "paymentsjournalmodel.h"
#include "paymentstablewidget.h"
#include "peerpki.h"
#include "recordingdialogs.h"
#include "requestsmanager.h"
#include "sqlcipherdriver.h"
#include "statisticswidget.h"
#include "testclock.h"
#include "testpeer.h"
#include "windowblock.h"
#include "workstationbench.h"

namespace {

const QString kDatabaseKey = QStringLiteral("bench-history-database-key");
const QString kPassword = QStringLiteral("bench operator 1");
constexpr int kDays = 400;
const int kProviders = bench::Sized(5000, 50);
constexpr int kFirstProvider = 1001;
constexpr int kWaiting = 200;
const int kActLimitMs = qEnvironmentVariableIsSet("BENCH_HISTORY_LIMIT_S")
                            ? qEnvironmentVariableIntValue("BENCH_HISTORY_LIMIT_S") * 1000
                            : 600000;

QString g_prefix;

// The orders a year's payments may be stored in: their local ids follow
// their dates; one payment out of order at each end (the first one stored
// today, before the history, as a try-out's first payment is, and the last
// one with the clock set back to the start of the year); or the clock set
// back by 60 days when nine tenths of the history were stored, the rest
// made from there to today.
enum class Layout
{
    Ordered,
    Ends,
    SetBack
};

const QStringList kLayoutNames{QStringLiteral("ordered"), QStringLiteral("ends"), QStringLiteral("set_back")};

Layout LayoutNamed(const QString& name)
{
    return Layout(qMax(0, kLayoutNames.indexOf(name)));
}

// The figures of one station: "p<size>_<layout>_".
QString PrefixOf(const QString& tag)
{
    return QStringLiteral("p%1_").arg(tag);
}

// Whether the act `name` runs: every act, unless BENCH_HISTORY_ONLY names
// some (an entry stands for every act whose name begins with it).
bool Wanted(const QString& name)
{
    static const QStringList only =
        qEnvironmentVariable("BENCH_HISTORY_ONLY").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (only.isEmpty())
        return true;
    for (const QString& entry : only)
        if (name.startsWith(entry.trimmed()))
            return true;
    return false;
}

double RssMb()
{
    return bench::ResidentBytes() / (1024.0 * 1024.0);
}

void Figure(const QString& name, double value, int decimals)
{
    bench::PrintFigure(qPrintable(g_prefix + name), value, decimals);
}

// The machine's load average of the last minute, as a figure.
void LoadFigure()
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        Figure(QStringLiteral("load_average_1m"), loadavg.readLine().split(' ').value(0).toDouble(), 2);
}

// The processor figures of a block watched (bench::PrintBlockCpu).
void BlockCpuFigures(const QString& name, const bench::WindowBlock& block)
{
    bench::PrintBlockCpu(qPrintable(g_prefix + name), block);
}

// The reference of this run's processor time (bench::PrintCpuReference).
void CpuReferenceFigures()
{
    bench::PrintCpuReference(qPrintable(g_prefix + QStringLiteral("cpu_reference")));
}

bool WaitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        bench::RunEventsAwhile();
    }
    return true;
}

// Runs the event loop until the window has answered within 30 ms for 300 ms
// on end (at most a minute), so that no earlier act's work is counted.
void Quiet()
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer calm;
    calm.start();
    QElapsedTimer tick;
    tick.start();
    while (calm.elapsed() < 300 && total.elapsed() < 60000) {
        bench::RunEventsAwhile();
        if (tick.restart() > 30)
            calm.restart();
    }
}

// Runs `act` from the window's event loop, then runs the loop until `done`
// holds; prints its time, the longest block and the memory after it.
// `finishedAt` may give the moment (ns since the act started) it really
// ended, when `done` can only be known later.
void Measure(const QString& name, const std::function<void()>& act, const std::function<bool()>& done,
             const std::function<qint64(qint64)>& finishedAt = nullptr)
{
    Quiet();
    bench::WindowBlock watch;
    QElapsedTimer timer;
    bool started = false;
    // The processor time of every thread of the process (the readers', the
    // pool's, the window's): on one processor the act's wall time is that.
    const auto processCpuNs = []() {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    qint64 processCpuStart = 0;
    watch.Start();
    QTimer::singleShot(0, [&]() {
        timer.start();
        processCpuStart = processCpuNs();
        act();
        started = true;
    });
    const bool ok = WaitFor([&]() { return started && done(); }, kActLimitMs);
    const qint64 processCpu = processCpuNs() - processCpuStart;
    qint64 elapsed = timer.nsecsElapsed();
    if (finishedAt)
        elapsed = finishedAt(elapsed);
    const double blocked = watch.Stop();
    if (!ok)
        std::printf("warning: %s did not finish within %d s\n", qPrintable(name), kActLimitMs / 1000);
    Figure(name + QStringLiteral("_s"), elapsed / 1e9, 3);
    Figure(name + QStringLiteral("_blocked_ms"), blocked, 1);
    BlockCpuFigures(name, watch);
    Figure(name + QStringLiteral("_process_cpu_ms"), processCpu / 1e6, 1);
    Figure(name + QStringLiteral("_rss_mb"), RssMb(), 1);
}

// ---------------------------------------------------------------------------
// The workstation

QString ProgramDir(const QString& root)
{
    return root + QStringLiteral("/program");
}

// The schema, the providers and the administrator's password through the
// core itself.
bool CreateDatabase(const QString& root, QString* error)
{
    QPluginLoader loader;
    ITavCore* core = bench::StartCore(loader, ProgramDir(root), kDatabaseKey, error);
    if (!core)
        return false;
    const bool stored = core->RunInTransaction([core]() {
        for (int i = 0; i < kProviders; ++i) {
            Provider provider;
            provider.ProviderID = kFirstProvider + i;
            provider.Name = QStringLiteral("Провайдер %1").arg(i + 1);
            provider.Group = 1 + i % 12;
            provider.ImageVersion = 1;  // each has a picture (see StorePictures)
            provider.MinAmount = 100;
            provider.MaxAmount = 1500000;
            provider.SupportPhone = provider.Message = provider.ReceiptMessage = QStringLiteral("");
            provider.PaymentFields = QStringLiteral("0\t1\t2\tНомер телефона\t[0-9]{10}\t\t");
            if (!core->AddProvider(provider))
                return false;
        }
        return true;
    });
    // The administrator has a password, as on a workstation in use.
    User administrator = core->GetUserByName(QStringLiteral("Администратор"));
    administrator.Password = kPassword;
    const bool signable = core->UpdateUser(administrator) >= 0;
    core->CloseDatabase();
    delete core;
    if (!stored || !signable)
        *error = QStringLiteral("cannot store the providers or the password");
    return stored && signable;
}

// When the i-th of `count` payments was made, in a layout: a history of
// 400 days up to a minute before now.
QDateTime CreatedAt(int i, int count, const QDateTime& now, Layout layout)
{
    const QDateTime start = now.addDays(-kDays);
    const qint64 span = start.secsTo(now) - 60;
    switch (layout) {
    case Layout::Ordered:
        break;
    case Layout::Ends:
        if (i == 0)
            return now.addSecs(-600);
        // The last before the payments still awaiting their status; two
        // days inside the year, so that a station kept for later runs
        // still has it in its year.
        if (i == count - kWaiting - 1)
            return now.addYears(-1).addDays(2);
        break;
    case Layout::SetBack: {
        const int setBack = int(qint64(count) * 9 / 10);
        const qint64 before = span * 9 / 10;
        if (i < setBack)
            return start.addSecs(before * i / setBack);
        const qint64 from = before - qint64(60) * 24 * 3600;
        return start.addSecs(from + (span - from) * (i - setBack) / qMax(1, count - setBack));
    }
    }
    return start.addSecs(span * i / count);
}

// Whether the i-th payment is one a layout stores out of its order.
bool OutOfOrder(int i, int count, Layout layout)
{
    return layout == Layout::Ends && (i == 0 || i == count - kWaiting - 1);
}

// The payments, in one transaction through one prepared statement, their
// local ids and dates in the layout given.
bool SeedPayments(const QString& root, int count, const QDateTime& now, Layout layout, QString* error,
                  int awaiting = kWaiting)
{
    const AppPaths paths(ProgramDir(root));
    KestrumSqlCipher::registerDriver();
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("bench-seed"));
        db.setDatabaseName(paths.DatabasePath());
        QSqlQuery key(db);
        ok = db.open() && key.exec(QStringLiteral("PRAGMA key='%1';").arg(kDatabaseKey)) && db.transaction();
        QSqlQuery insert(db);
        ok = ok
             && insert.prepare(QStringLiteral(
                 "INSERT INTO [Payments] ([CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], "
                 "[PaymentData], [StateCode], [Status], [DateCreated], [DateUpdated], [Cancelled], "
                 "[NextProcessingTime], [TimesProcessed]) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, 1)"));
        const QDateTime start = now.addDays(-kDays);
        double amount = 0;
        double profit = 0;
        for (int i = 0; ok && i < count; ++i) {
            const QDateTime created = CreatedAt(i, count, now, layout);
            const QString stamp = created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
            int stateCode = 200;   // final, paid
            int status = 100;
            bool cancelled = false;
            QString next;
            if (i >= count - awaiting) {
                stateCode = 100;   // accepted, its status still to be asked
                status = 0;
                next = now.addDays(1).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
            } else if (OutOfOrder(i, count, layout)) {
                // final and listed, as the others mostly are
            } else if (i % 50 == 1) {
                stateCode = 512;   // refused for good
                status = 0;
            } else if (i % 1000 == 7) {
                cancelled = true;  // abandoned on the server
            }
            const double accepted = 10000 + (i % 4000) * 25;
            const double accounted = accepted - 150;
            amount += accepted;
            profit += accepted - accounted;
            insert.bindValue(0, 2000000 + i);
            insert.bindValue(1, kFirstProvider + (i * 7) % kProviders);
            insert.bindValue(2, accepted);
            insert.bindValue(3, accounted);
            insert.bindValue(4, QStringLiteral("79%1&#x9;Иванов И.И.").arg(100000000 + i * 13 % 899999999, 9, 10,
                                                                          QLatin1Char('0')));
            insert.bindValue(5, stateCode);
            insert.bindValue(6, status);
            insert.bindValue(7, stamp);
            insert.bindValue(8, stamp);
            insert.bindValue(9, cancelled ? QStringLiteral("true") : QStringLiteral("false"));
            insert.bindValue(10, next.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(next));
            ok = insert.exec();
        }
        if (!ok)
            *error = QStringLiteral("seeding: %1").arg(insert.lastError().text());
        // The encashment period, open since the first payment, holding them all.
        QSqlQuery period(db);
        ok = ok
             && period.exec(QStringLiteral("INSERT INTO [Encashments] ([StartDate], [EndDate], [Amount], [Profit]) "
                                           "VALUES ('%1', NULL, %2, %3)")
                                .arg(start.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")))
                                .arg(amount, 0, 'f', 0)
                                .arg(profit, 0, 'f', 0))
             // Every payment is the open period's, as registration records it.
             && period.exec(QStringLiteral("UPDATE [Payments] SET [EncashmentID]=(SELECT [ID] FROM [Encashments] "
                                           "WHERE [EndDate] IS NULL)"))
             && db.commit();
        if (!ok && error->isEmpty())
            *error = QStringLiteral("seeding: %1").arg(db.lastError().text());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-seed"));
    return ok;
}

// ---------------------------------------------------------------------------
// The parts, each in a process of its own

struct Window
{
    guitest::RecordingDialogs dialogs;
    std::unique_ptr<MainWindow> window;

    bool Start(const QString& root, int port)
    {
        dialogs.answer = true;
        MainWindowOptions options;
        options.programDir = ProgramDir(root);
        options.dialogs = &dialogs;
        options.processingPort = port;
        // The peer's picture server, as the parent names it.
        options.imagePort = qEnvironmentVariableIntValue("BENCH_HISTORY_IMAGE_PORT");
        options.checkForUpdates = false;
        options.quit = [] {};
        window = std::make_unique<MainWindow>(options);
        return window->GetAuthorizationWidget() != nullptr;
    }
    bool Ready() const { return window->WorkspaceReady() && window->requestsManager && window->PaymentsTable(); }
};

// ---------------------------------------------------------------------------
// Provider pictures

// A small PNG picture, as the picture server sends.
QByteArray PictureBytes()
{
    QImage image(24, 24, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Every provider's picture in the data folder, as on a workstation in use
// (the sign-in then asks for none).
bool StorePictures(const QString& root, QString* error)
{
    const QString folder = AppPaths(ProgramDir(root)).ProviderImagesDir();
    const QByteArray bytes = PictureBytes();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the pictures folder");
        return false;
    }
    for (int i = 0; i < kProviders; ++i) {
        QFile file(ImageFiles::PathFor(folder, QString::number(kFirstProvider + i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            *error = QStringLiteral("cannot write the pictures");
            return false;
        }
    }
    return true;
}

// The sign-in of a workstation none of whose provider pictures are stored:
// the workspace opens and every picture is asked for. Done when the journal
// has loaded and every picture request has ended, stored or told as failed.
// `variant` names what the picture server does ("pictures_none": it has
// none, so every request fails; "pictures_served": it sends them all).
int RunSignInPictures(const QString& root, int port, const QString& tag, const QString& variant)
{
    g_prefix = PrefixOf(tag);
    QDir(AppPaths(ProgramDir(root)).ProviderImagesDir()).removeRecursively();
    Window w;
    if (!w.Start(root, port)) {
        std::printf("error: no sign-in window: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    MainWindow& window = *w.window;
    int stored = 0;
    int failed = 0;
    QObject::connect(&window, &MainWindow::UpdateOperationProgress, [&](int count) { stored += count; });
    QObject::connect(&window, &MainWindow::PictureFailed, [&]() { ++failed; });
    const QString name = QStringLiteral("signin_") + variant;
    // Also the longest block from the moment the workspace is open: the
    // pictures' part, the sign-in's own turn left out.
    bench::WindowBlock afterOpen;
    bool open = false;
    Measure(name, [&]() { guitest::PressSignIn(&window, kPassword, 0); },
            [&]() {
                if (!open && w.Ready()) {
                    open = true;
                    afterOpen.Start();
                }
                return w.Ready() && !window.PaymentsTable()->IsLoading() && stored + failed >= kProviders;
            });
    Figure(name + QStringLiteral("_after_open_blocked_ms"), open ? afterOpen.Stop() : -1, 1);
    if (open)
        BlockCpuFigures(name + QStringLiteral("_after_open"), afterOpen);
    if (!w.Ready())
        std::printf("error: the workspace did not open: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
    Figure(name + QStringLiteral("_stored"), stored, 0);
    Figure(name + QStringLiteral("_failed"), failed, 0);
    return 0;
}

// A payment's status answered while the journal shows the year: the newest
// payment waiting for its status (the one registered with the year shown) is
// asked about with a clock some hours ahead, so that its query alone falls
// due (the seeded ones wait a day); done when its row is among the processed
// and the view has laid the rows out.
// The window is shown meanwhile, so that the journal's view lays out its
// rows as on a screen (a hidden view lays out nothing).
void JournalStatusAnswerYear(RequestsManager* queue, PaymentsTableWidget* journal)
{
    QWidget* window = journal->window();
    window->show();
    WaitFor([&]() { return queue->PaymentsInFlight().isEmpty() && queue->StatusQueriesInFlight().isEmpty(); },
            kActLimitMs);
    const QList<int> waiting = queue->PaymentsToCheck().keys();
    if (waiting.isEmpty()) {
        std::printf("warning: no payment waits for its status\n");
        window->hide();
        return;
    }
    const int localId = waiting.last();
    std::unique_ptr<guitest::TestClock> ahead;
    // Its row is seen arriving rather than looked for: a look through a
    // year's rows after every event would count as the window's own time.
    // Done a few turns after it arrived, so that the view's layout of the
    // rows and its paint are counted too.
    PaymentsJournalModel* model = journal->Model();
    int turnsSinceArrived = -1;
    const QMetaObject::Connection watch =
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex& parent, int first, int last) {
            for (int row = first; row <= last; ++row) {
                if (PaymentsJournalModel::LocalId(model->index(row, 0, parent)) == localId)
                    turnsSinceArrived = 0;
            }
        });
    // It must still await its answer when the act begins (the payments
    // timer is held).
    bool awaiting = false;
    Measure(QStringLiteral("journal_status_answer_year"),
            [&]() {
                awaiting = queue->PaymentsToCheck().contains(localId) && !queue->StatusQueriesInFlight().contains(localId)
                           && journal->Model()->FindGroup(localId) != PaymentsJournalModel::Processed;
                ahead = std::make_unique<guitest::TestClock>(QDateTime::currentDateTime().addSecs(3 * 3600));
                queue->OnPaymentsProcessingNeeded();
            },
            [&]() { return turnsSinceArrived >= 0 && ++turnsSinceArrived > 3; });
    QObject::disconnect(watch);
    ahead.reset();
    Figure(QStringLiteral("journal_status_answer_year_awaiting"), awaiting ? 1 : 0, 0);
    if (!awaiting)
        std::printf("warning: the payment did not await its status when the act began\n");
    if (journal->Model()->FindGroup(localId) != PaymentsJournalModel::Processed)
        std::printf("warning: the status answer did not reach the journal\n");
    window->hide();
}

// Many payments answered in one pass while the journal shows the year: 200
// payments registered and accepted, then asked about with a clock some
// hours ahead, so that all their queries fall due at once (the seeded ones
// wait a day). Done when every one is among the processed and the view has
// had a few turns to lay out and paint the rows.
void JournalStatusAnswersYear(RequestsManager* queue, PaymentsTableWidget* journal)
{
    QWidget* window = journal->window();
    window->show();
    const QDateTime now = QDateTime::currentDateTime();
    QList<int> ids;
    for (int i = 0; i < kWaiting; ++i) {
        Payment payment(-1, 0, kFirstProvider + i % kProviders, QString(), 15000 + i, 14850 + i,
                        QStringLiteral("7916000002&#x9;Сидоров С.С."), -1, 0, now, now, false);
        const int id = queue->RegisterPayment(payment);
        if (id > 0)
            ids << id;
    }
    WaitFor([&]() { return queue->PaymentsToSend().isEmpty() && queue->PaymentsInFlight().isEmpty(); }, kActLimitMs);
    PaymentsJournalModel* model = journal->Model();
    // What the act times must still be to do when it begins: every one of
    // the payments accepted, awaiting its status, not asked about yet (the
    // workstation's own payments timer is held, see HoldPaymentsTimer).
    int awaiting = 0;
    const auto countAwaiting = [&]() {
        awaiting = 0;
        for (int id : std::as_const(ids)) {
            if (queue->PaymentsToCheck().contains(id) && !queue->StatusQueriesInFlight().contains(id)
                && model->FindGroup(id) != PaymentsJournalModel::Processed)
                ++awaiting;
        }
    };
    auto processed = [&]() {
        for (int id : std::as_const(ids)) {
            if (queue->PaymentsToCheck().contains(id))
                return false;
        }
        return true;
    };
    std::unique_ptr<guitest::TestClock> ahead;
    int turnsSinceDone = -1;
    Measure(QStringLiteral("journal_status_answers_year"),
            [&]() {
                countAwaiting();
                ahead = std::make_unique<guitest::TestClock>(now.addSecs(3 * 3600));
                queue->OnPaymentsProcessingNeeded();
            },
            [&]() {
                if (turnsSinceDone < 0 && processed())
                    turnsSinceDone = 0;
                return turnsSinceDone >= 0 && ++turnsSinceDone > 3;
            });
    ahead.reset();
    int listed = 0;
    for (int id : std::as_const(ids))
        listed += model->FindGroup(id) == PaymentsJournalModel::Processed ? 1 : 0;
    Figure(QStringLiteral("journal_status_answers_year_awaiting"), awaiting, 0);
    Figure(QStringLiteral("journal_status_answers_year_listed"), listed, 0);
    if (awaiting != ids.size() || ids.size() != kWaiting)
        std::printf("warning: %d of %d payments awaited their status when the act began: it timed the rest\n",
                    awaiting, kWaiting);
    window->hide();
}

int RunActs(const QString& root, int port, const QString& tag, const QElapsedTimer& sinceStart)
{
    g_prefix = PrefixOf(tag);
    LoadFigure();
    // The start: from the process's start until the sign-in window is
    // shown and painted (start_before_signin_s), and the longest the
    // window's thread did not answer from the main window's making on
    // (start_before_signin_blocked_ms, goal under 200 ms).
    bench::WindowBlock startBlock;
    startBlock.Start();
    Window w;
    if (!w.Start(root, port)) {
        std::printf("error: no sign-in window: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    MainWindow& window = *w.window;
    QWidget* signIn = window.GetAuthorizationWidget();
    WaitFor([&]() { return signIn && signIn->isVisible(); }, kActLimitMs);
    QCoreApplication::processEvents();  // painted
    Figure(QStringLiteral("start_before_signin_s"), sinceStart.nsecsElapsed() / 1e9, 3);
    // The blocks of the whole start, the turns it leaves for after the
    // sign-in window shows (the core's dictionaries, the wallet) included.
    WaitFor([&]() { return window.StartFinished(); }, kActLimitMs);
    QCoreApplication::processEvents();
    Figure(QStringLiteral("start_finished_s"), sinceStart.nsecsElapsed() / 1e9, 3);
    Figure(QStringLiteral("start_before_signin_blocked_ms"), startBlock.Stop(), 1);
    BlockCpuFigures(QStringLiteral("start_before_signin"), startBlock);
    Figure(QStringLiteral("start_rss_mb"), RssMb(), 1);
    // The reference beside this run's figures, after the start it would
    // have slowed.
    CpuReferenceFigures();

    Measure(QStringLiteral("signin"), [&]() { guitest::PressSignIn(&window, kPassword, 0); },
            [&]() { return w.Ready() && !window.PaymentsTable()->IsLoading(); });
    if (!w.Ready()) {
        std::printf("error: the workspace did not open: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    // Let the exchange that follows the sign-in end, and the statistics
    // count it begins (a year's payments counted in stretches): the acts
    // after it are timed alone (the small run, which only checks that
    // every figure is printed, lets them a shorter while).
    WaitFor([]() { return false; }, bench::Sized(1000, 300));
    RequestsManager* queue = window.requestsManager;
    WaitFor([&]() { return !queue->Counting(); }, kActLimitMs);
    PaymentsTableWidget* journal = window.PaymentsTable();
    const QDateTime now = QDateTime::currentDateTime();

    // Counted in stretches: done when the message is queued.
    if (Wanted(QStringLiteral("statistics_message")))
    Measure(QStringLiteral("statistics_message"), [&]() { queue->OnStatisticsSendingNeeded(); },
            [&]() { return !queue->Counting(); });

    const int answersBefore = w.dialogs.Count(QStringLiteral("Связь с сервером успешно установлена"))
                              + w.dialogs.Count(QStringLiteral("Связь с сервером отсутствует"));
    if (Wanted(QStringLiteral("check_connection")))
    Measure(QStringLiteral("check_connection"),
            [&]() { QMetaObject::invokeMethod(&window, "OnCheckConnectionToolButtonClicked", Qt::DirectConnection); },
            [&]() {
                return w.dialogs.Count(QStringLiteral("Связь с сервером успешно установлена"))
                           + w.dialogs.Count(QStringLiteral("Связь с сервером отсутствует"))
                       > answersBefore;
            });

    // The journal for a year.
    int loads = 0;
    QObject::connect(journal, &PaymentsTableWidget::LoadFinished, [&]() { ++loads; });
    int loadsBefore = loads;
    // Twice: first read by its dates and sorted whole, as a short period
    // is (the reference), then as a year is, in pieces in the order shown.
    for (const bool byDates : {true, false}) {
        if (!Wanted(QStringLiteral("journal_year")) && !(Wanted(QStringLiteral("journal_sort")) && !byDates))
            continue;
        const QString act = byDates ? QStringLiteral("journal_year_by_dates") : QStringLiteral("journal_year");
        journal->SetPiecesFrom(byDates ? std::numeric_limits<int>::max() : 20000);
        loadsBefore = loads;
        // Shown, so that the view lays out and paints its rows as on a
        // screen; the first screen of rows is in when the processed group
        // holds as many rows as the view has room for (or every row).
        QWidget* shown = journal->window();
        shown->show();
        WaitFor([]() { return false; }, 300);
        QTreeView* view = journal->View();
        auto* model = journal->Model();
        QElapsedTimer sinceChosen;
        qint64 firstRowsNs = -1;
        // The window thread's processor time until then.
        qint64 chosenCpuNs = 0;
        qint64 firstRowsCpuNs = -1;
        const int reloadsBefore = journal->ReloadCount();
        const auto processedRows = [&]() {
            for (int position = 0; position < model->rowCount(); ++position) {
                if (model->GroupAt(position) == PaymentsJournalModel::Processed)
                    return model->rowCount(model->index(position, 0));
            }
            return 0;
        };
        const auto screenFilled = [&]() {
            const int rowHeight = qMax(1, view->fontMetrics().height());
            const int room = qMax(1, view->viewport()->height() / rowHeight);
            return processedRows() >= room || (!journal->IsLoading() && processedRows() > 0);
        };
        Measure(act,
                [&]() {
                    sinceChosen.start();
                    chosenCpuNs = bench::ThreadCpuNs();
                    journal->Filter()->endDateBox->setDateTime(now.addSecs(3600));
                    journal->Filter()->startDateBox->setDateTime(now.addYears(-1).addSecs(byDates ? -120 : 0));
                },
                [&]() {
                    if (firstRowsNs < 0 && sinceChosen.isValid() && journal->ReloadCount() > reloadsBefore
                        && screenFilled()) {
                        // In the view once it has had a turn to lay them out.
                        QCoreApplication::processEvents();
                        firstRowsNs = sinceChosen.nsecsElapsed();
                        firstRowsCpuNs = bench::ThreadCpuNs() - chosenCpuNs;
                    }
                    return loads > loadsBefore && !journal->IsLoading();
                });
        Figure(act + QStringLiteral("_first_rows_s"), firstRowsNs < 0 ? -1 : firstRowsNs / 1e9, 3);
        Figure(act + QStringLiteral("_first_rows_cpu_ms"), firstRowsCpuNs < 0 ? -1 : firstRowsCpuNs / 1e6, 1);
        shown->hide();
    }

    // The year's journal sorted by each column in turn, as header clicks
    // do; done when the new order is in place.
    {
        QAbstractItemModel* sorted = journal->SortedModel();
        auto* model = qobject_cast<PaymentsJournalModel*>(sorted);
        for (int column = 0; model && Wanted(QStringLiteral("journal_sort")) && column < PaymentsJournalModel::kColumns;
             ++column) {
            int finished = 0;
            const QMetaObject::Connection watch =
                QObject::connect(model, &PaymentsJournalModel::SortFinished, [&]() { ++finished; });
            bool offThread = false;
            Measure(QStringLiteral("journal_sort_c%1").arg(column),
                    [&]() {
                        journal->View()->sortByColumn(column, column % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
                        offThread = model->IsSorting();
                    },
                    [&]() { return !offThread || finished > 0; });
            QObject::disconnect(watch);
        }
        if (model)
            journal->View()->sortByColumn(0, Qt::DescendingOrder);
        WaitFor([&]() { return !model || !model->IsSorting(); }, kActLimitMs);
    }

    // One payment registered while the journal shows the year: done when the
    // window has been quiet for 200 ms after the registration.
    // The status answer is asked for the payment registered here: the
    // seeded ones wait a day.
    // The workstation's own payments timer is held from here on: the acts
    // that time status answers ask for them themselves, so no answer comes
    // before its act begins.
    queue->StopTimers();
    if (Wanted(QStringLiteral("register_with_year")) || Wanted(QStringLiteral("journal_status_answer_year"))) {
        QElapsedTimer sinceStart;
        qint64 lastActivity = 0;
        bool registered = false;
        const QMetaObject::Connection watch = QObject::connect(journal, &PaymentsTableWidget::LoadFinished, [&]() {
            lastActivity = sinceStart.nsecsElapsed();
        });
        Measure(QStringLiteral("register_with_year"),
                [&]() {
                    sinceStart.start();
                    Payment payment(-1, 0, kFirstProvider, QString(), 15000, 14850,
                                    QStringLiteral("7916000001&#x9;Петров П.П."), -1, 0, now, now, false);
                    registered = queue->RegisterPayment(payment) > 0;
                    lastActivity = sinceStart.nsecsElapsed();
                },
                [&]() { return registered && !journal->IsLoading() && sinceStart.nsecsElapsed() - lastActivity > 200000000; },
                [&](qint64) { return lastActivity; });
        QObject::disconnect(watch);
        if (!registered)
            std::printf("warning: the payment was not registered\n");
    }
    if (Wanted(QStringLiteral("journal_status_answer_year")))
        JournalStatusAnswerYear(queue, journal);
    if (Wanted(QStringLiteral("journal_status_answers_year")))
        JournalStatusAnswersYear(queue, journal);

    // The year read again with something asked for as soon as its first
    // rows show: a sort by the providers' names, a search, a newer period.
    // Timed from the year chosen until the period is whole (and sorted, or
    // searched); the window shown, so that the view lays out its rows.
    for (const QString& during : {QStringLiteral("journal_sort_during_year"),
                                  QStringLiteral("journal_search_during_year"),
                                  QStringLiteral("journal_period_changed_mid_read")}) {
        if (!Wanted(during))
            continue;
        // (The small run's year is read in pieces too, one a turn, so that
        // what is asked for comes in the middle of it.)
        journal->SetPiecesFrom(bench::Sized(20000, 100), bench::Sized(2000, 50));
        if (bench::Small())
            journal->SetReadBudget(0, 0);
        QWidget* shown = journal->window();
        shown->show();
        WaitFor([]() { return false; }, 300);
        PaymentsJournalModel* model = journal->Model();
        QLineEdit* search = journal->Filter()->findPaymentBox;
        bool asked = false;
        bool searched = false;
        int searches = 0;
        const QMetaObject::Connection searchWatch =
            QObject::connect(journal, &PaymentsTableWidget::SearchFinished, [&]() { ++searches; });
        // The reload whose period ended last, and the one asked for.
        int finishedReload = -1;
        int reloadAsked = -1;
        const QMetaObject::Connection loadWatch = QObject::connect(
            journal, &PaymentsTableWidget::LoadFinished, [&]() { finishedReload = journal->ReloadCount(); });
        const int loadsAtStart = loads;
        const int reloadsBefore = journal->ReloadCount();
        const QDateTime yearStart = now.addYears(-1).addSecs(-60 * (1 + reloadsBefore % 50));
        Measure(during,
                [&]() {
                    journal->Filter()->endDateBox->setDateTime(now.addSecs(3600));
                    journal->Filter()->startDateBox->setDateTime(yearStart);
                },
                [&]() {
                    if (!asked && journal->ReloadCount() > reloadsBefore && journal->IsLoadingPieces()
                        && !model->Rows(PaymentsJournalModel::Processed).isEmpty()) {
                        asked = true;
                        if (during == QLatin1String("journal_sort_during_year")) {
                            journal->View()->sortByColumn(2, Qt::AscendingOrder);
                        } else if (during == QLatin1String("journal_search_during_year")) {
                            searched = true;
                            search->setText(QStringLiteral("79"));
                            emit search->textEdited(search->text());
                        } else {
                            reloadAsked = journal->ReloadCount() + 1;
                            journal->Filter()->startDateBox->setDateTime(now.addMonths(-3));
                        }
                    }
                    if (reloadAsked >= 0)
                        return finishedReload >= reloadAsked && !journal->IsLoading();
                    // (A period replaced does not tell it ended: one load in each act.)
                    if (!asked)
                        return loads > loadsAtStart && !journal->IsLoading();
                    return loads > loadsAtStart && !journal->IsLoading() && !model->IsSorting()
                           && (!searched || (searches > 0 && !journal->IsSearching()));
                });
        QObject::disconnect(searchWatch);
        QObject::disconnect(loadWatch);
        Figure(during + QStringLiteral("_rows"), model->Rows(PaymentsJournalModel::Processed).size(), 0);
        if (!asked)
            std::printf("warning: %s: the period was whole before its first rows were seen\n", qPrintable(during));
        if (searched) {
            search->clear();
            emit search->textEdited(QString());
            WaitFor([&]() { return !journal->IsSearching(); }, kActLimitMs);
        }
        if (model->SortColumn() != 0)
            journal->View()->sortByColumn(0, Qt::DescendingOrder);
        WaitFor([&]() { return !model->IsSorting() && !journal->IsLoading(); }, kActLimitMs);
        shown->hide();
        journal->SetPiecesFrom(20000);
        journal->SetReadBudget(40, 25);
    }

    // The statistics report for a year: detail, its export, grouped.
    const bool reportWanted = Wanted(QStringLiteral("report_detail_year"))
                              || Wanted(QStringLiteral("report_export_year"))
                              || Wanted(QStringLiteral("report_grouped_year"));
    if (reportWanted)
        QMetaObject::invokeMethod(&window, "OnShowStatisticsToolButtonClicked", Qt::DirectConnection);
    const QList<StatisticsWidget*> reports = window.findChildren<StatisticsWidget*>();
    StatisticsWidget* report = reports.isEmpty() || !reportWanted ? nullptr : reports.last();
    if (report) {
        report->findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->setDateTime(now.addSecs(3600));
        report->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(now.addYears(-1));
        int shown = 0;
        QObject::connect(report, &StatisticsWidget::LoadFinished, [&]() { ++shown; });
        auto* create = report->findChild<QPushButton*>(QStringLiteral("createReportButton"));
        Measure(QStringLiteral("report_detail_year"), [&]() { create->click(); },
                [&]() { return shown == 1 && !report->IsLoading(); });

        QTemporaryDir exportDir;
        w.dialogs.fileAnswer = exportDir.filePath(QStringLiteral("year.csv"));
        int exports = 0;
        bool exported = false;
        QObject::connect(report, &StatisticsWidget::ExportFinished, [&](bool ok) {
            ++exports;
            exported = ok;
        });
        qint64 exportNs = 0;
        Measure(QStringLiteral("report_export_year"),
                [&]() { report->findChild<QPushButton*>(QStringLiteral("exportReportButton"))->click(); },
                [&]() { return exports == 1; }, [&](qint64 elapsed) { return exportNs = elapsed; });
        QFile written(w.dialogs.fileAnswer);
        if (!exported || !written.open(QIODevice::ReadOnly)) {
            std::printf("warning: the export was not written\n");
        } else {
            // The floor: the same bytes written to a file of their own.
            const QByteArray bytes = written.readAll();
            Figure(QStringLiteral("report_export_bytes"), bytes.size(), 0);
            const double floorNs = bench::MedianNs(3, [&]() {
                QFile copy(exportDir.filePath(QStringLiteral("floor.csv")));
                if (copy.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    copy.write(bytes);
                    copy.flush();
                }
            });
            Figure(QStringLiteral("report_export_floor_s"), floorNs / 1e9, 3);
            Figure(QStringLiteral("report_export_year_over_floor"), exportNs / qMax(floorNs, 1.0), 1);
        }

        report->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->setChecked(true);
        Measure(QStringLiteral("report_grouped_year"), [&]() { create->click(); },
                [&]() { return shown == 2 && !report->IsLoading(); });
        Figure(QStringLiteral("report_grouped_rows"), report->ShownReport().Rows().size(), 0);
        report->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } else if (reportWanted) {
        std::printf("warning: no statistics window\n");
    }

    // Three year reports, each in a window opened, shown and closed; the
    // memory after each is closed (a closed window gives its memory back).
    // The report's rows are let go off the window's thread.
    const bool roundsWanted = Wanted(QStringLiteral("report_open")) || Wanted(QStringLiteral("report_close"));
    if (roundsWanted) {
        WaitFor([]() { return false; }, bench::Sized(2000, 300));
        Figure(QStringLiteral("reports_closed_before_rss_mb"), RssMb(), 1);
    }
    for (int round = 1; roundsWanted && round <= 3; ++round) {
        QMetaObject::invokeMethod(&window, "OnShowStatisticsToolButtonClicked", Qt::DirectConnection);
        const QList<StatisticsWidget*> open = window.findChildren<StatisticsWidget*>();
        StatisticsWidget* again = open.isEmpty() ? nullptr : open.last();
        if (!again) {
            std::printf("warning: no statistics window\n");
            break;
        }
        again->findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->setDateTime(now.addSecs(3600));
        again->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(now.addYears(-1));
        int shownAgain = 0;
        QObject::connect(again, &StatisticsWidget::LoadFinished, [&]() { ++shownAgain; });
        auto* show = again->findChild<QPushButton*>(QStringLiteral("createReportButton"));
        Measure(QStringLiteral("report_open_%1").arg(round), [&]() { show->click(); },
                [&]() { return shownAgain == 1 && !again->IsLoading(); });
        QPointer<StatisticsWidget> closing = again;
        Measure(QStringLiteral("report_close_%1").arg(round), [&]() { closing->close(); },
                [&]() {
                    // What deleteLater left (the loop here is no exec's).
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    return !closing;
                });
        // The report's rows are let go off the window's thread, and its
        // memory given back meanwhile: the window is watched for 3 s (half
        // a second in the small run).
        bench::WindowBlock afterClose;
        afterClose.Start();
        WaitFor([]() { return false; }, bench::Sized(3000, 500));
        Figure(QStringLiteral("report_close_%1_after_blocked_ms").arg(round), afterClose.Stop(), 1);
        BlockCpuFigures(QStringLiteral("report_close_%1_after").arg(round), afterClose);
        Figure(QStringLiteral("report_closed_%1_rss_mb").arg(round), RssMb(), 1);
    }

    // The year read, then back to today: the memory the year's rows took
    // is given back once they are no longer shown (the year's:
    // journal_year_again_rss_mb; today's: journal_back_to_today_rss_mb, and
    // a few seconds on, _settled_rss_mb).
    if (Wanted(QStringLiteral("journal_back_to_today"))) {
        loadsBefore = loads;
        Measure(QStringLiteral("journal_year_again"),
                [&]() {
                    journal->Filter()->endDateBox->setDateTime(now.addSecs(3600));
                    journal->Filter()->startDateBox->setDateTime(now.addYears(-1).addSecs(-180));
                },
                [&]() { return loads > loadsBefore && !journal->IsLoading(); });
        Measure(QStringLiteral("journal_back_to_today"), [&]() { journal->ClearSearchAndPeriod(); },
                [&]() { return !journal->IsLoading(); });
        WaitFor([]() { return false; }, 3000);
        Figure(QStringLiteral("journal_back_to_today_settled_rss_mb"), RssMb(), 1);
    }

    // The "incomplete" notice: the year read while the file is held so
    // that the window's reads fail (held through the journal's hook, as a
    // program locking the file for itself holds it), tried again for a few
    // seconds, then the file freed: journal_notice_gone_s, from the file
    // freed until the notice is gone (goal under 1 s), _period_whole_s until
    // the period is read whole, and
    // journal_notice_longest_wait_ms, the longest wait between two reads.
    if (Wanted(QStringLiteral("journal_notice"))) {
        bool held = true;
        journal->SetFileHeldHook([&held]() { return held; });
        journal->Filter()->endDateBox->setDateTime(now.addSecs(3600));
        journal->Filter()->startDateBox->setDateTime(now.addYears(-1).addSecs(-240));
        WaitFor([&]() { return !journal->IsComplete() && journal->RereadsTried() >= 4; }, 60000);
        const int tries = journal->RereadsTried();
        QElapsedTimer freed;
        held = false;
        freed.start();
        WaitFor([&]() { return journal->IsComplete(); }, 600000);
        Figure(QStringLiteral("journal_notice_gone_s"), freed.elapsed() / 1000.0, 3);
        WaitFor([&]() { return journal->IsComplete() && !journal->IsLoading(); }, 600000);
        Figure(QStringLiteral("journal_notice_period_whole_s"), freed.elapsed() / 1000.0, 3);
        Figure(QStringLiteral("journal_notice_reads_after_freed"), journal->RereadsTried() - tries, 0);
        Figure(QStringLiteral("journal_notice_longest_wait_ms"), journal->LongestRereadWaitMs(), 0);
        journal->SetFileHeldHook({});
        journal->ClearSearchAndPeriod();
        WaitFor([&]() { return !journal->IsLoading(); }, 600000);
    }

    // The core's readers of a few rows among many.
    ITavCore* core = window.core;
    // (Their counts only where the act ran.)
    int waiting = 0;
    if (Wanted(QStringLiteral("awaiting_status"))) {
        Measure(QStringLiteral("awaiting_status"), [&]() { waiting = int(core->GetPaymentsWithUnknownStatus().size()); },
                []() { return true; });
        Figure(QStringLiteral("awaiting_status_rows"), waiting, 0);
    }
    int cancelled = 0;
    if (Wanted(QStringLiteral("cancelled_year"))) {
        Measure(QStringLiteral("cancelled_year"),
                [&]() { cancelled = int(core->GetCancelledPayments(now.addYears(-1), now.addSecs(3600)).size()); },
                []() { return true; });
        Figure(QStringLiteral("cancelled_year_rows"), cancelled, 0);
    }
    // Read a stretch at a time, as the summary window reads it.
    int total = -1;
    if (Wanted(QStringLiteral("encashment_summary"))) {
        Measure(QStringLiteral("encashment_summary"),
                [&]() {
                    EncashmentSummary::ReadInStretches(core, core->GetCurrentEncashmentPeriod(),
                                                       QDateTime::currentDateTime(), &window,
                                                       [&](const EncashmentSummary& summary) {
                                                           total = summary.figures.total;
                                                       });
                },
                [&]() { return total >= 0; });
        Figure(QStringLiteral("encashment_summary_payments"), total, 0);
    }

    // The open period closed through the encashment window, as the operator
    // does it; done when the window says so.
    if (!Wanted(QStringLiteral("encashment_close")))
        return 0;
    QMetaObject::invokeMethod(&window, "OnEncashToolButtonClicked", Qt::DirectConnection);
    EncashmentWidget* encashment = window.findChild<EncashmentWidget*>();
    if (encashment) {
        // Either message that the period is closed (its notice kept on disk
        // to be sent, or not kept).
        const auto closed = [&]() {
            return w.dialogs.Count(EncashmentWidget::kClosed) + w.dialogs.Count(EncashmentWidget::kClosedNotKept);
        };
        const int closedBefore = closed();
        Measure(QStringLiteral("encashment_close"), [&]() { encashment->OnEncashmentPerformed(); },
                [&]() { return closed() > closedBefore; });
        encashment->close();
    } else {
        std::printf("warning: no encashment window\n");
    }
    return 0;
}

// The start alone: from the main window's making until the turns the start
// leaves for after the sign-in window are done; the longest block in
// processor time (start_blocked_cpu_ms), and in wall time.
// A workstation with `awaiting` payments accepted and awaiting their
// status (the peer holds them, and answers "in processing" twice, then
// final): the sign-in, whose first pass asks them all (awaiting_signin), a
// pass an hour or two later with the window idle (awaiting_idle), and the
// pass that settles them all (awaiting_settled). Each done when every
// answer of its pass is stored; the figures as every act's (the window's
// longest block, goal under 200 ms). The store writes the answers apart:
// none of them waits on the window's thread.
int RunAwaiting(const QString& root, int port, int awaiting)
{
    g_prefix = QStringLiteral("awaiting_");
    Figure(QStringLiteral("payments"), awaiting, 0);
    // The seeded payments are next asked a day after they were stored.
    guitest::TestClock clock(QDateTime::currentDateTime().addDays(2));
    bench::WindowBlock startBlock;
    startBlock.Start();
    Window w;
    if (!w.Start(root, port)) {
        std::printf("error: no sign-in window: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    MainWindow& window = *w.window;
    WaitFor([&]() { return window.GetAuthorizationWidget()->isVisible() && window.StartFinished(); }, kActLimitMs);
    Figure(QStringLiteral("start_blocked_ms"), startBlock.Stop(), 1);
    Figure(QStringLiteral("start_blocked_cpu_ms"), startBlock.LongestCpuMs(), 1);

    RequestsManager* queue = nullptr;
    int documents = 0;
    int answered = 0;
    const int perPass = (awaiting + RequestsManager::kMaxEntriesPerDocument - 1) / RequestsManager::kMaxEntriesPerDocument;
    const auto passDone = [&]() {
        return queue && answered - documents >= perPass && queue->StatusQueriesInFlight().isEmpty()
               && queue->AnswersNotStored() == 0;
    };
    const auto ask = [&]() {
        documents = answered;
        queue->OnPaymentsProcessingNeeded();
    };
    Measure(QStringLiteral("signin"), [&]() { guitest::PressSignIn(&window, kPassword, 0); },
            [&]() {
                if (!queue && w.Ready() && !window.requestsManager->Loading()) {
                    queue = window.requestsManager;
                    QObject::connect(queue, &RequestsManager::OnPaymentsStatusChanged, [&]() { ++answered; });
                    Figure(QStringLiteral("signin_awaiting"), queue->PaymentsToCheck().size(), 0);
                    ask();
                }
                return passDone() && !window.PaymentsTable()->IsLoading();
            });
    if (!queue) {
        std::printf("error: the workspace did not open: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    // The workstation's own timer is held: each pass is asked for here.
    queue->StopTimers();
    Figure(QStringLiteral("signin_still_awaiting"), queue->PaymentsToCheck().size(), 0);
    for (const QString& act : {QStringLiteral("idle"), QStringLiteral("settled")}) {
        Measure(act,
                [&]() {
                    clock.Advance(2 * 3600 * 1000);
                    ask();
                },
                [&]() { return passDone() && !window.PaymentsTable()->IsLoading(); });
        Figure(act + QStringLiteral("_still_awaiting"), queue->PaymentsToCheck().size(), 0);
    }
    return 0;
}

int RunStart(const QString& root, int port, const QString& tag)
{
    g_prefix = PrefixOf(tag);
    bench::WindowBlock startBlock;
    startBlock.Start();
    Window w;
    // The start's own turn (the window made, the store opened), apart from
    // the turns it leaves for after the sign-in window shows.
    const qint64 ownTurnCpuNs = bench::ThreadCpuNs();
    const bool started = w.Start(root, port);
    Figure(QStringLiteral("start_own_turn_cpu_ms"), (bench::ThreadCpuNs() - ownTurnCpuNs) / 1e6, 1);
    if (!started) {
        std::printf("error: no sign-in window: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    QWidget* signIn = w.window->GetAuthorizationWidget();
    WaitFor([&]() { return signIn && signIn->isVisible(); }, kActLimitMs);
    WaitFor([&]() { return w.window->StartFinished(); }, kActLimitMs);
    QCoreApplication::processEvents();
    Figure(QStringLiteral("start_blocked_ms"), startBlock.Stop(), 1);
    Figure(QStringLiteral("start_blocked_cpu_ms"), startBlock.LongestCpuMs(), 1);
    return 0;
}

// ---------------------------------------------------------------------------
// The start after the program is updated onto a file of the first version

// Turns the station's file into what the first version of the program made:
// the payments without their period and fiscal sale columns (the table is
// rebuilt: this SQLite cannot drop a column), their index list of then, and
// version 1. The next start takes every upgrade step over all the payments.
int RunMakeVersion1(const QString& root)
{
    const AppPaths paths(ProgramDir(root));
    KestrumSqlCipher::registerDriver();
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("bench-version1"));
        db.setDatabaseName(paths.DatabasePath());
        QSqlQuery query(db);
        bool ok = db.open() && query.exec(QStringLiteral("PRAGMA key='%1';").arg(kDatabaseKey)) && db.transaction();
        const QString columns = QStringLiteral(
            "[ID], [CorvaneID], [ProviderID], [AcceptedAmount], [AccountedAmount], [Cost], [PaymentData], [StateCode], "
            "[Status], [DateCreated], [DateUpdated], [Cancelled], [NextProcessingTime], [TimesProcessed]");
        const QStringList statements{
            QStringLiteral("CREATE TABLE [PaymentsOfVersion1] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
                           "[CorvaneID] INTEGER, [ProviderID] INTEGER NOT NULL, [AcceptedAmount] FLOAT NOT NULL, "
                           "[AccountedAmount] FLOAT NOT NULL, [Cost] INTEGER NOT NULL, [PaymentData] TEXT NOT NULL, "
                           "[StateCode] INTEGER NOT NULL, [Status] INTEGER NOT NULL, [DateCreated] DATETIME NOT NULL, "
                           "[DateUpdated] DATETIME, [Cancelled] BOOL NOT NULL DEFAULT 0, [NextProcessingTime] DATETIME, "
                           "[TimesProcessed] INTEGER)"),
            QStringLiteral("INSERT INTO [PaymentsOfVersion1] (%1) SELECT %1 FROM [Payments] ORDER BY [ID]").arg(columns),
            QStringLiteral("DROP TABLE [Payments]"),
            QStringLiteral("ALTER TABLE [PaymentsOfVersion1] RENAME TO [Payments]"),
            QStringLiteral("CREATE INDEX [IX_Payments_DateCreated] ON [Payments] ([DateCreated])"),
            QStringLiteral("CREATE INDEX [IX_Payments_StateCode] ON [Payments] ([StateCode])"),
            QStringLiteral("CREATE INDEX [IX_Payments_Status] ON [Payments] ([Status])"),
            QStringLiteral("CREATE INDEX [IX_Payments_CorvaneID] ON [Payments] ([CorvaneID])"),
            QStringLiteral("CREATE INDEX [IX_Payments_PaymentData] ON [Payments] ([PaymentData], [DateCreated])"),
            QStringLiteral("PRAGMA user_version = 1"),
        };
        for (const QString& statement : statements) {
            if (ok && !query.exec(statement)) {
                error = QStringLiteral("%1: %2").arg(statement.left(60), query.lastError().text());
                ok = false;
            }
        }
        if (ok && !db.commit())
            error = db.lastError().text();
        if (!ok && error.isEmpty())
            error = db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-version1"));
    if (!error.isEmpty())
        std::printf("error: the file of the first version was not made: %s\n", qPrintable(error));
    return 0;
}

// The program started on that file, as after an update: the time until the
// sign-in window is there (upgrade_s), the longest the window's thread did
// not answer meanwhile (upgrade_blocked_ms; the longest from the upgrade
// window's first paint on: upgrade_blocked_after_painted_ms), the time from
// the start of the process until that window was first painted
// (upgrade_window_painted_s, goal under 1 s) and the steps it showed.
int RunUpgrade(const QString& root, int port, const QString& tag, const QElapsedTimer& sinceStart, const QString& how)
{
    g_prefix = PrefixOf(tag);
    // "killed": this run is killed in the middle of a step (it says "inside"
    // once the window shows a step under way, and waits); "killed_at_start":
    // as soon as the window shows the third step begun; "after_kill",
    // "after_kill_at_start": the run after such a one, its figures named
    // upgrade_after_kill_* and upgrade_after_kill_at_start_*.
    const bool toBeKilled = how == QLatin1String("killed");
    const bool toBeKilledAtStart = how == QLatin1String("killed_at_start");
    const QString name = how.startsWith(QLatin1String("after_kill")) ? QStringLiteral("upgrade_") + how
                                                                    : QStringLiteral("upgrade");
    // The first paint of the upgrade window, and the steps it showed.
    struct PaintWatch : QObject
    {
        const QElapsedTimer* clock = nullptr;
        qint64 firstPaintNs = -1;
        QStringList steps;
        bench::WindowBlock shown;  // from the first paint on
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* window = qobject_cast<DatabaseUpgradeWindow*>(watched);
            if (window && event->type() == QEvent::Paint) {
                if (firstPaintNs < 0) {
                    firstPaintNs = clock->nsecsElapsed();
                    shown.Start();
                }
                if (!steps.contains(window->StepText()))
                    steps.append(window->StepText());
                auto* bar = window->findChild<QProgressBar*>(QStringLiteral("upgradeProgressBar"));
                const bool inside = killInside && bar && bar->maximum() > 0 && bar->value() % 1000 > 0;
                const bool thirdBegun = killAtThird && bar && bar->maximum() >= 3000 && bar->value() >= 2000;
                if (inside || thirdBegun) {
                    // A step under way, its transaction open: the parent
                    // kills this run now.
                    std::printf("inside\n");
                    std::fflush(stdout);
                    for (;;)
                        QThread::sleep(60);
                }
            }
            return false;
        }
        bool killInside = false;
        bool killAtThird = false;
    } watch;
    watch.clock = &sinceStart;
    watch.killInside = toBeKilled;
    watch.killAtThird = toBeKilledAtStart;
    qApp->installEventFilter(&watch);
    bench::WindowBlock block;
    block.Start();
    Window w;
    const bool started = w.Start(root, port);
    QCoreApplication::processEvents();  // the sign-in window is painted
    const double seconds = sinceStart.nsecsElapsed() / 1e9;
    // The turns the start leaves for after the sign-in window shows.
    if (started)
        WaitFor([&]() { return w.window->StartFinished(); }, kActLimitMs);
    const double blocked = block.Stop();
    const double blockedShown = watch.firstPaintNs < 0 ? -1 : watch.shown.Stop();
    qApp->removeEventFilter(&watch);
    if (!started) {
        std::printf("error: no sign-in window after the upgrade: %s\n",
                    qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    Figure(name + QStringLiteral("_s"), seconds, 3);
    Figure(name + QStringLiteral("_blocked_ms"), blocked, 1);
    BlockCpuFigures(name, block);
    if (watch.firstPaintNs >= 0) {
        Figure(name + QStringLiteral("_window_painted_s"), watch.firstPaintNs / 1e9, 3);
        Figure(name + QStringLiteral("_blocked_after_painted_ms"), blockedShown, 1);
        BlockCpuFigures(name + QStringLiteral("_after_painted"), watch.shown);
    } else {
        // What was left of the upgrade (a small file's last step) ended
        // before its window was first painted: the sign-in window came
        // instead, at the time above.
        std::printf("note: %s: the upgrade ended before its window was first painted\n", qPrintable(g_prefix + name));
    }
    Figure(name + QStringLiteral("_steps_shown"), watch.steps.size(), 0);
    Figure(name + QStringLiteral("_rss_mb"), RssMb(), 1);
    CpuReferenceFigures();
    return 0;
}

// Payments registered through the request queue, answered by the peer (sent,
// accepted, their status asked and answered), in bursts as a busy point
// takes them; the memory after the first 1,000 and after all.
int RunSoak(const QString& root, int port, int count)
{
    g_prefix = QStringLiteral("soak_");
    // One working day: the journal shows that day, and so holds every
    // payment of the run, as it would at a busy point.
    guitest::TestClock clock(QDateTime(QDate::currentDate(), QTime(8, 0)));
    Window w;
    if (!w.Start(root, port) || !guitest::SignIn(w.window.get(), kPassword, 0)
        || !WaitFor([&]() { return w.Ready(); }, kActLimitMs)) {
        std::printf("error: the workspace did not open: %s\n", qPrintable(w.dialogs.Texts().join(QStringLiteral("; "))));
        return 0;
    }
    RequestsManager* queue = w.window->requestsManager;
    // The payments of a burst are answered when none of them waits to be
    // sent or asked about any more.
    QList<int> burst;
    const auto settled = [&]() {
        for (const int id : std::as_const(burst)) {
            if (queue->PaymentsToSend().contains(id) || queue->PaymentsToCheck().contains(id))
                return false;
        }
        return true;
    };
    const auto answerAll = [&]() {
        for (int round = 0; round < 20 && !settled(); ++round) {
            WaitFor([&]() { return queue->PaymentsInFlight().isEmpty() && queue->StatusQueriesInFlight().isEmpty(); },
                    60000);
            if (settled())
                break;
            clock.Advance(1000);  // the status queries fall due
            queue->OnPaymentsProcessingNeeded();
        }
        return settled();
    };
    WaitFor([]() { return false; }, 1000);
    Figure(QStringLiteral("start_rss_mb"), RssMb(), 1);
    constexpr int kBurst = 50;
    QElapsedTimer timer;
    timer.start();
    double after1000 = -1;
    for (int done = 0; done < count;) {
        burst.clear();
        for (int i = 0; i < kBurst && done < count; ++i, ++done) {
            const QDateTime now = clock.Now();
            Payment payment(-1, 0, kFirstProvider + done % kProviders, QString(), 10000 + done % 500, 9850 + done % 500,
                            QStringLiteral("79%1&#x9;Сидоров С.С.").arg(300000000 + done, 9, 10, QLatin1Char('0')), -1,
                            0, now, now, false);
            const int id = queue->RegisterPayment(payment);
            if (id < 0) {
                std::printf("warning: payment %d was not registered\n", done);
                return 0;
            }
            burst.append(id);
        }
        if (!answerAll()) {
            std::printf("warning: payments were not answered after %d\n", done);
            return 0;
        }
        clock.Advance(2000);
        if (done % 1000 == 0 && done < count) {
            WaitFor([]() { return false; }, 200);
            const double rss = RssMb();
            if (done == 1000)
                after1000 = rss;
            Figure(QStringLiteral("rss_after_%1_mb").arg(done), rss, 1);
        }
    }
    WaitFor([]() { return false; }, 200);
    const double after = RssMb();
    Figure(QStringLiteral("rss_after_%1_mb").arg(count), after, 1);
    if (after1000 >= 0)
        Figure(QStringLiteral("growth_mb"), after - after1000, 1);
    Figure(QStringLiteral("s"), timer.nsecsElapsed() / 1e9, 1);
    return 0;
}

// The wallet's database made by the wallet plug-in itself, and its keys in
// the data folder, as after the workstation's first start.
bool CreateWalletDatabase(const QString& root, QString* error)
{
    const AppPaths paths(ProgramDir(root));
    const QString keys = ProgramDir(root) + QStringLiteral("/keys/");
    if (!QFile::copy(keys + QStringLiteral("kyl_priv.key"), paths.WalletPrivateKeyPath())
        || !QFile::copy(keys + QStringLiteral("kyl_pub.pem"), paths.DataDir() + QStringLiteral("/keys/kyl_pub.pem"))) {
        *error = QStringLiteral("cannot copy the wallet keys");
        return false;
    }
    QPluginLoader loader(ProgramDir(root) + QStringLiteral("/libKylCore.so"));
    IKylCore* wallet = qobject_cast<IKylCore*>(loader.instance());
    if (!wallet) {
        *error = QStringLiteral("cannot load the wallet: %1").arg(loader.errorString());
        return false;
    }
    const bool ok = wallet->Init(2, paths.DataDir() + QStringLiteral("/logs/kyl_prepare.log"),
                                 paths.DataDir() + QStringLiteral("/db/kyl"), {QStringLiteral("127.0.0.1")},
                                 QStringLiteral("11"), QStringLiteral("x"), QStringLiteral("bench-wallet-key"));
    wallet->CloseDatabase();
    delete wallet;
    if (!ok)
        *error = QStringLiteral("the wallet did not start");
    return ok;
}

int RunPrepare(const QString& root, const QString& pkiDir, int size, const QString& tag, Layout layout,
               int awaiting = kWaiting)
{
    QString error;
    QElapsedTimer timer;
    timer.start();
    if (!bench::PrepareWorkstation(ProgramDir(root),
                                   qEnvironmentVariable("BENCH_HISTORY_CORE", QStringLiteral(TAVCORE_PLUGIN_PATH)),
                                   kDatabaseKey, pkiDir + QStringLiteral("/agent_private.pem"),
                                   pkiDir + QStringLiteral("/server_public.pem"), &error)
        || !bench::ProvisionWallet(ProgramDir(root), QStringLiteral(KYLCORE_PLUGIN_PATH),
                                   pkiDir + QStringLiteral("/wallet/agent_private.pem"),
                                   pkiDir + QStringLiteral("/wallet/server_public.pem"), &error)
        || !CreateDatabase(root, &error) || !CreateWalletDatabase(root, &error)
        || !SeedPayments(root, size, QDateTime::currentDateTime(), layout, &error, awaiting)
        || !StorePictures(root, &error)) {
        std::printf("error: %s\n", qPrintable(error));
        return 0;
    }
    g_prefix = PrefixOf(tag);
    Figure(QStringLiteral("seed_s"), timer.nsecsElapsed() / 1e9, 1);
    return 0;
}

// Runs this program in another mode and passes its figures on (kept in
// `lines` too when given); `environment`: variables set for it alone.
void RunChild(const QStringList& arguments, const QByteArray& killAt = QByteArray(),
              const QList<QPair<QString, QString>>& environment = {}, QStringList* lines = nullptr)
{
    QProcess child;
    bench::PrepareChild(child);
    if (!environment.isEmpty()) {
        QProcessEnvironment variables = child.processEnvironment();
        for (const auto& variable : environment)
            variables.insert(variable.first, variable.second);
        child.setProcessEnvironment(variables);
    }
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForStarted(30000)) {
        std::printf("error: %s did not start\n", qPrintable(arguments.value(0)));
        return;
    }
    // The peer answers on this thread's event loop's neighbour: only wait here.
    QByteArray pending;
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        child.waitForReadyRead(100);
        pending += child.readAllStandardOutput();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (!killAt.isEmpty() && line == killAt) {
                child.kill();
                child.waitForFinished(30000);
                return;
            }
            std::printf("%s\n", line.constData());
            std::fflush(stdout);
            if (lines)
                lines->append(QString::fromUtf8(line));
        }
    }
    if (!pending.isEmpty())
        std::printf("%s\n", pending.constData());
    if (!killAt.isEmpty())
        std::printf("error: %s was not killed in a step: it ended first\n", qPrintable(arguments.value(0)));
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        std::printf("error: %s ended abnormally (%d)\n", qPrintable(arguments.value(0)), child.exitCode());
}

// The sign-in with the provider pictures missing: first with a picture
// server that has none of them, then with one that serves them all.
void RunSignInChildren(const QString& station, const QString& port, const QString& tag, peer::TestPeer* testPeer,
                       QObject* peerContext)
{
    RunChild({QStringLiteral("--signin"), station, port, tag, QStringLiteral("pictures_none")});
    const QByteArray bytes = PictureBytes();
    QMetaObject::invokeMethod(
        peerContext,
        [&]() {
            for (int i = 0; i < kProviders; ++i)
                testPeer->SetImage(false, kFirstProvider + i, bytes);
        },
        Qt::BlockingQueuedConnection);
    RunChild({QStringLiteral("--signin"), station, port, tag, QStringLiteral("pictures_served")});
    // The next size's first sign-in again meets a server without pictures.
    QMetaObject::invokeMethod(peerContext, [&]() { testPeer->ClearImages(); }, Qt::BlockingQueuedConnection);
}

// The station's file set back to the first version, then the start that
// upgrades it.
void MeasureUpgrade(const QString& station, const QString& port, const QString& tag)
{
    RunChild({QStringLiteral("--version1"), station});
    RunChild({QStringLiteral("--upgrade"), station, port, tag});
    // Once more from the first version, killed in the middle of a step; then
    // the start after the kill, which undoes the step cut short first.
    if (!Wanted(QStringLiteral("upgrade_after_kill")))
        return;
    RunChild({QStringLiteral("--version1"), station});
    RunChild({QStringLiteral("--upgrade"), station, port, tag, QStringLiteral("killed")},
             QByteArrayLiteral("inside"));
    RunChild({QStringLiteral("--upgrade"), station, port, tag, QStringLiteral("after_kill")});
    // And killed as the third step begins.
    RunChild({QStringLiteral("--version1"), station});
    RunChild({QStringLiteral("--upgrade"), station, port, tag, QStringLiteral("killed_at_start")},
             QByteArrayLiteral("inside"));
    RunChild({QStringLiteral("--upgrade"), station, port, tag, QStringLiteral("after_kill_at_start")});
}

QList<int> Sizes(const QStringList& arguments)
{
    QString text = qEnvironmentVariable("BENCH_HISTORY_SIZES",
                                        bench::Sized(QStringLiteral("100000,1000000"), QStringLiteral("2000")));
    const int at = arguments.indexOf(QStringLiteral("--size"));
    if (at >= 0)
        text = arguments.value(at + 1);
    QList<int> sizes;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int size = part.trimmed().toInt();
        if (size > kWaiting)
            sizes.append(size);
    }
    return sizes;
}

} // namespace

int main(int argc, char* argv[])
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Pinned to the processor it runs on and the next ones, before any
    // thread starts: every thread of the process shares them.
    if (const int processors = qEnvironmentVariableIntValue("BENCH_HISTORY_PIN"); processors > 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            const int here = sched_getcpu();
            int taken = 0;
            for (int i = 0; i < CPU_SETSIZE && taken < processors; ++i) {
                const int cpu = (qMax(0, here) + i) % CPU_SETSIZE;
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &pinned);
                    ++taken;
                }
            }
            sched_setaffinity(0, sizeof pinned, &pinned);
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const QString mode = arguments.value(0);
    if (mode == QLatin1String("--prepare"))
        return RunPrepare(arguments.value(1), arguments.value(2), arguments.value(3).toInt(), arguments.value(4),
                          LayoutNamed(arguments.value(5)),
                          arguments.size() > 6 ? arguments.value(6).toInt() : kWaiting);
    if (mode == QLatin1String("--awaiting"))
        return RunAwaiting(arguments.value(1), arguments.value(2).toInt(), arguments.value(3).toInt());
    if (mode == QLatin1String("--acts"))
        return RunActs(arguments.value(1), arguments.value(2).toInt(), arguments.value(3), sinceStart);
    if (mode == QLatin1String("--start"))
        return RunStart(arguments.value(1), arguments.value(2).toInt(), arguments.value(3));
    if (mode == QLatin1String("--version1"))
        return RunMakeVersion1(arguments.value(1));
    if (mode == QLatin1String("--upgrade"))
        return RunUpgrade(arguments.value(1), arguments.value(2).toInt(), arguments.value(3), sinceStart,
                          arguments.value(4));
    if (mode == QLatin1String("--signin"))
        return RunSignInPictures(arguments.value(1), arguments.value(2).toInt(), arguments.value(3),
                                 arguments.value(4));
    if (mode == QLatin1String("--soak"))
        return RunSoak(arguments.value(1), arguments.value(2).toInt(), arguments.value(3).toInt());

    // The workstations' folder: a fixed one kept for the next run, or a
    // temporary one.
    const QString stations = qEnvironmentVariable("BENCH_HISTORY_STATIONS");
    QTemporaryDir temporaryRoot(stations.isEmpty() ? qEnvironmentVariable("BENCH_HISTORY_DIR", QDir::tempPath())
                                                         + QStringLiteral("/bench_history-XXXXXX")
                                                   : QDir::tempPath() + QStringLiteral("/bench_history-unused-XXXXXX"));
    temporaryRoot.setAutoRemove(stations.isEmpty() ? !qEnvironmentVariableIsSet("BENCH_HISTORY_KEEP") : true);
    struct
    {
        QString dir;
        bool autoRemove;
        QString path() const { return dir; }
        bool isValid() const { return !dir.isEmpty() && QDir().mkpath(dir); }
    } root{stations.isEmpty() ? temporaryRoot.path() : QDir(stations).absolutePath(),
           stations.isEmpty() && temporaryRoot.autoRemove()};
    QString error;
    peer::Pki pki;
    const QString pkiDir = root.path() + QStringLiteral("/pki");
    // Kept workstations keep the keys they were made with.
    const bool pkiKept = !stations.isEmpty() && QFile::exists(pkiDir + QStringLiteral("/server_private.pem"));
    if (pkiKept) {
        pki.dir = pkiDir;
        pki.agentPublicKey = pkiDir + QStringLiteral("/agent_public.pem");
        pki.serverPrivateKey = pkiDir + QStringLiteral("/server_private.pem");
    }
    // The wallet's keys apart (their pass phrase is the installation
    // settings' "x").
    peer::Pki walletPki;
    if (!root.isValid() || !QDir().mkpath(pkiDir)
        || (!pkiKept && !peer::MakePki(pkiDir, &pki, &error, kDatabaseKey.toUtf8()))
        || (!QFile::exists(pkiDir + QStringLiteral("/wallet/agent_private.pem"))
            && (!QDir().mkpath(pkiDir + QStringLiteral("/wallet"))
                || !peer::MakePki(pkiDir + QStringLiteral("/wallet"), &walletPki, &error, QByteArrayLiteral("x"))))) {
        std::printf("error: no test keys: %s\n", qPrintable(error));
        return 0;
    }

    // The peer on a thread of its own; what it received is dropped as it
    // goes, so a long run does not grow it.
    QThread peerThread;
    QObject peerContext;
    peerContext.moveToThread(&peerThread);
    peerThread.start();
    peer::TestPeer* testPeer = nullptr;
    peer::PaymentServer* paymentServer = nullptr;
    bool started = false;
    QMetaObject::invokeMethod(
        &peerContext,
        [&]() {
            testPeer = new peer::TestPeer;
            peer::Config config;
            config.listeners = {{QStringLiteral("processing"), 0, false}, {QStringLiteral("image"), 0, false}};
            config.agentPublicKeyPath = pki.agentPublicKey;
            config.serverPrivateKeyPath = pki.serverPrivateKey;
            started = testPeer->Start(config, &error);
            paymentServer = new peer::PaymentServer(testPeer);
            auto* trim = new QTimer(testPeer);
            QObject::connect(trim, &QTimer::timeout, testPeer, [peer = testPeer]() { peer->ClearReceived(); });
            trim->start(1000);
        },
        Qt::BlockingQueuedConnection);
    const auto stopPeer = [&]() {
        QMetaObject::invokeMethod(&peerContext, [&]() { delete testPeer; }, Qt::BlockingQueuedConnection);
        peerThread.quit();
        peerThread.wait();
    };
    if (!started) {
        std::printf("error: the peer did not start: %s\n", qPrintable(error));
        stopPeer();
        return 0;
    }
    const QString port = QString::number(testPeer->Port(QStringLiteral("processing")));
    // The children ask the peer for pictures (Window::Start).
    qputenv("BENCH_HISTORY_IMAGE_PORT", QByteArray::number(testPeer->Port(QStringLiteral("image"))));

    const QList<int> sizes = Sizes(arguments);
    const int soak = qEnvironmentVariableIsSet("BENCH_HISTORY_SOAK") ? qEnvironmentVariableIntValue("BENCH_HISTORY_SOAK")
                                                                      : bench::Sized(10000, 100);
    // Every size in every layout asked for (BENCH_HISTORY_LAYOUTS, all three
    // by default), each a station of its own.
    QStringList layouts;
    for (const QString& name : qEnvironmentVariable("BENCH_HISTORY_LAYOUTS", kLayoutNames.join(QLatin1Char(',')))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (kLayoutNames.contains(name.trimmed()))
            layouts << name.trimmed();
    }
    bool soaked = false;
    for (int i = 0; i < sizes.size(); ++i) {
        for (const QString& layout : std::as_const(layouts)) {
            const QString tag = QStringLiteral("%1_%2").arg(sizes.at(i)).arg(layout);
            const QString station = root.path() + QStringLiteral("/station") + tag;
            if (stations.isEmpty() || !QFile::exists(AppPaths(ProgramDir(station)).DatabasePath()))
                RunChild({QStringLiteral("--prepare"), station, pkiDir, QString::number(sizes.at(i)), tag, layout});
            g_prefix = PrefixOf(tag);
            LoadFigure();
            // The start alone, run after run.
            const int starts = qEnvironmentVariableIsSet("BENCH_HISTORY_STARTS")
                                   ? qEnvironmentVariableIntValue("BENCH_HISTORY_STARTS")
                                   : bench::Sized(10, 2);
            std::vector<double> startCpu;
            std::vector<double> ownTurnCpu;
            for (int run = 1; run <= starts && Wanted(QStringLiteral("starts")); ++run) {
                QStringList lines;
                RunChild({QStringLiteral("--start"), station, port, QStringLiteral("%1_start%2").arg(tag).arg(run)}, {}, {},
                         &lines);
                for (const QString& line : std::as_const(lines)) {
                    if (line.contains(QLatin1String("_start_blocked_cpu_ms: ")))
                        startCpu.push_back(line.section(QLatin1String(": "), 1).toDouble());
                    else if (line.contains(QLatin1String("_start_own_turn_cpu_ms: ")))
                        ownTurnCpu.push_back(line.section(QLatin1String(": "), 1).toDouble());
                }
            }
            if (!startCpu.empty()) {
                g_prefix = PrefixOf(tag);
                Figure(QStringLiteral("starts"), double(startCpu.size()), 0);
                Figure(QStringLiteral("starts_blocked_cpu_ms_max"), *std::max_element(startCpu.begin(), startCpu.end()), 1);
                Figure(QStringLiteral("starts_blocked_cpu_ms_median"), bench::Median(startCpu), 1);
                Figure(QStringLiteral("starts_over_200_ms"),
                       double(std::count_if(startCpu.begin(), startCpu.end(), [](double ms) { return ms >= 200; })), 0);
                if (!ownTurnCpu.empty()) {
                    Figure(QStringLiteral("starts_own_turn_cpu_ms_max"),
                           *std::max_element(ownTurnCpu.begin(), ownTurnCpu.end()), 1);
                    Figure(QStringLiteral("starts_own_turn_cpu_ms_median"), bench::Median(ownTurnCpu), 1);
                }
                LoadFigure();
            }
            if (qEnvironmentVariable("BENCH_HISTORY_ACTS") != QLatin1String("0")) {
                RunChild({QStringLiteral("--acts"), station, port, tag});
                // The year's acts in a process pinned to one processor, and
                // to two.
                if (qEnvironmentVariable("BENCH_HISTORY_PINNED") != QLatin1String("0")) {
                    for (const int processors : {1, 2}) {
                        const QString only = qEnvironmentVariable(
                            "BENCH_HISTORY_ONLY",
                            QStringLiteral("journal_year,journal_sort_during_year,journal_search_during_year,"
                                           "journal_period_changed_mid_read"));
                        RunChild({QStringLiteral("--acts"), station, port, QStringLiteral("%1_cpu%2").arg(tag).arg(processors)},
                                 {}, {{QStringLiteral("BENCH_HISTORY_PIN"), QString::number(processors)},
                                      {QStringLiteral("BENCH_HISTORY_ONLY"), only}});
                    }
                }
                if (Wanted(QStringLiteral("signin_pictures")))
                    RunSignInChildren(station, port, tag, testPeer, &peerContext);
            }
            if (!soaked && soak > 0 && Wanted(QStringLiteral("soak"))) {
                soaked = true;
                RunChild({QStringLiteral("--soak"), station, port, QString::number(soak)});
            }
            if (Wanted(QStringLiteral("upgrade")))
                MeasureUpgrade(station, port, tag);
            if (root.autoRemove)
                QDir(station).removeRecursively();
        }
    }
    // Payments awaiting their status at the sign-in and after (a station of
    // its own: a history of 50,000 payments, 10,000 of them awaiting), after
    // the other stations: the peer it leaves holding its payments (their
    // local ids, answered "in processing" twice) is no other station's.
    if (Wanted(QStringLiteral("awaiting"))) {
        const int awaiting = qEnvironmentVariableIsSet("BENCH_HISTORY_AWAITING")
                                 ? qEnvironmentVariableIntValue("BENCH_HISTORY_AWAITING")
                                 : bench::Sized(10000, 300);
        const int size = bench::Sized(60000, 1000);
        const QString station = root.path() + QStringLiteral("/stationawaiting");
        if (stations.isEmpty() || !QFile::exists(AppPaths(ProgramDir(station)).DatabasePath()))
            RunChild({QStringLiteral("--prepare"), station, pkiDir, QString::number(size), QStringLiteral("awaiting"),
                      kLayoutNames.first(), QString::number(awaiting)});
        // The server holds them (their local ids and providers as seeded).
        QMetaObject::invokeMethod(
            &peerContext,
            [&]() {
                for (int i = size - awaiting; i < size; ++i)
                    paymentServer->AddAcceptedPayment(i + 1, kFirstProvider + (i * 7) % kProviders, 10000, 9850,
                                                      QStringLiteral("x"));
                paymentServer->SetDefaultStatusStates({300, 300, 100});
            },
            Qt::BlockingQueuedConnection);
        RunChild({QStringLiteral("--awaiting"), station, port, QString::number(awaiting)});
        QMetaObject::invokeMethod(&peerContext, [&]() { paymentServer->SetDefaultStatusStates({}); },
                                  Qt::BlockingQueuedConnection);
        if (root.autoRemove)
            QDir(station).removeRecursively();
    }

    stopPeer();
    return 0;
}
