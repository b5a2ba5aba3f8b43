#include "database.h"

#include "libraryprobe.h"

#include "packagecheck.h"
#include "storage.h"
#include "uimessages.h"
#include "winmsierror.h"

#include <libmsi.h>

#include <QElapsedTimer>
#include <QHash>

#include <functional>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace winmsi_error;

namespace winmsi {

namespace {

QString takeError(GError *&err)
{
    QString s = err ? QString::fromUtf8(err->message) : QString();
    g_clear_error(&err);
    return s;
}

LibmsiRecord *toLibmsi(const Record &r)
{
    LibmsiRecord *rec = libmsi_record_new(guint(r.count()));
    for (int i = 1; i <= r.count(); ++i) {
        const Field &f = r.fields[i];
        if (f.kind == Field::Integer)
            libmsi_record_set_int(rec, guint(i), f.integer);
        else if (f.kind == Field::String)
            libmsi_record_set_string(rec, guint(i), f.text.toUtf8().constData());
    }
    return rec;
}

bool readAll(GInputStream *in, QByteArray *out)
{
    out->clear();
    char buf[65536];
    for (;;) {
        GError *err = nullptr;
        const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
        if (n < 0) {
            g_clear_error(&err);
            return false;
        }
        if (n == 0)
            return true;
        out->append(buf, int(n));
    }
}

// libmsi reports what it finds odd (a query on a missing table, say) as
// warnings without a log domain; they belong in the installer's log, not on
// the terminal.
void routeLibmsiWarnings()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          [](const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
                              ui::log(QStringLiteral("libmsi: %1").arg(QString::fromUtf8(message)));
                          },
                          nullptr);
    });
}

// What the package library itself made of a package, read by the probe:
// whether its string pool loaded whole (the library says so only in its log)
// and, per table, how many cells of each column hold a value.
struct LibraryReading {
    QString poolRefusal;                   // the library's own words, empty when it loaded
    QHash<QString, QList<qint64>> filled; // per table, {-1} when the library could not read it
    bool read = false;                     // the probe read the package and said so
};

// The probe program beside this library; empty when it is not there.
// Looked up once, when the first package is opened.
QByteArray probeProgram()
{
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void *>(&probeProgram), &info) || !info.dli_fname)
        return QByteArray();
    // The library's own file, by its absolute path (never a name looked up
    // in the working folder).
    char *library = ::realpath(info.dli_fname, nullptr);
    if (!library)
        return QByteArray();
    QByteArray program(library);
    ::free(library);
    program = program.left(program.lastIndexOf('/') + 1) + "WinMsiProbe";
    struct stat st {};
    if (::stat(program.constData(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.constData(), X_OK) != 0)
        return QByteArray();
    return program;
}

// Starts the probe program on the package, its report going to `out`; -1
// when it cannot be started.
pid_t spawnProbe(const QByteArray &path, int out)
{
    static const QByteArray program = probeProgram();
    if (program.isEmpty())
        return -1;
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&files, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Signals as a new program has them: a crash ends it by its signal.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(path.constData()),
                    const_cast<char *>(parent.constData()), nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, program.constData(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? child : -1;
}

LibraryReading parseReading(const QByteArray &text)
{
    LibraryReading out;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("P ") && out.poolRefusal.isEmpty()) {
            out.poolRefusal = QString::fromUtf8(line.mid(2));
        } else if (line.startsWith("F ")) {
            out.filled.insert(QString::fromUtf8(line.mid(2)), {-1});
        } else if (line.startsWith("T ")) {
            const QList<QByteArray> parts = line.mid(2).split(' ');
            QList<qint64> counts;
            for (int i = 1; i < parts.size(); ++i)
                counts << parts[i].toLongLong();
            out.filled.insert(QString::fromUtf8(parts.value(0)), counts);
        }
    }
    return out;
}

// Whether a signal that ended the probe is one the library's own fault
// raises (a crash while reading a damaged package), rather than one sent from
// outside (a kill, a stop, a hang-up).
bool crashSignal(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT
        || signal == SIGSYS || signal == SIGTRAP;
}

QString signalName(int signal)
{
    const char *name = ::sigabbrev_np(signal);
    return name ? QStringLiteral("SIG%1").arg(QString::fromLatin1(name)) : QStringLiteral("signal %1").arg(signal);
}

// A launcher may leave SIGCHLD ignored (a disposition that survives exec):
// then the system reaps every child by itself and no wait can read how the
// probe ended. The default disposition is put back; it changes nothing else
// (a child's end is still not delivered as a signal).
void makeChildrenWaitable()
{
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0)
        return;
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT)) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        if (current.sa_handler != SIG_IGN) { // a handler of the program's own stays
            fallback = current;
            fallback.sa_flags &= ~SA_NOCLDWAIT;
        }
        ::sigaction(SIGCHLD, &fallback, nullptr);
        ui::log(QStringLiteral("SIGCHLD was left ignored by the program that started this one; its default is put "
                               "back so that the package's check can be waited for"));
    }
}

// How the probe's reading ended.
enum class ProbeEnd {
    Read,        // the probe read the package (or the library refused it) and said so
    Damaged,     // the library crashed on the package, or reading it does not end
    Interrupted, // the probe was killed or stopped from outside, or its verdict cannot be read
};

// The verdict line the probe writes last ("E <exit status>"); -1 when there is none.
int verdictOf(const QByteArray &text)
{
    if (!text.endsWith('\n'))
        return -1;
    const int before = text.lastIndexOf('\n', text.size() - 2);
    const int at = before + 1; // the last line's start
    if ((before < 0 && text.size() >= 64) || text.mid(at, 2) != "E ")
        return -1;
    bool ok = false;
    const int v = text.mid(at + 2, text.size() - at - 3).toInt(&ok);
    return ok ? v : -1;
}

// Reads every table of the package once in another process (the probe
// program, or a forked child where the program is missing): libmsi reads
// some damaged packages through a null pointer, and that must end the probe,
// not the installer. `meanwhile` runs in this process while the probe reads.
// A package passes only on the probe's own verdict: read (*reading says what
// the library made of it) or refused cleanly by the library. Otherwise the
// reason goes to *why: a crash or a reading that does not end is a damaged
// package; a probe killed or stopped from outside, or a verdict that cannot
// be read, is a check that was interrupted, never a pass.
ProbeEnd readsWithoutCrash(const QByteArray &path, const std::function<void()> &meanwhile, LibraryReading *reading,
                           QString *why)
{
    makeChildrenWaitable();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = QStringLiteral("the check was interrupted: no pipe for its probe (%1)")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return ProbeEnd::Interrupted;
    }
    pid_t child = spawnProbe(path, fds[1]);
    if (child > 0) {
        ::close(fds[1]);
        meanwhile();
    } else {
        // A fork shares this process's memory until it ends: this process
        // does its own work first, so that neither writes to pages the
        // other still holds.
        meanwhile();
        const pid_t parent = ::getpid();
        child = ::fork();
        if (child == 0) {
            // It ends with the engine (it holds the root's lock while it lives).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(2);
            ::close(fds[0]);
            holdWhileTestsSay();
            ::_exit(probeWithLibrary(path.constData(), fds[1]));
        }
        ::close(fds[1]);
        if (child < 0) {
            ::close(fds[0]);
            *why = QStringLiteral("the check was interrupted: its probe cannot be started (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return ProbeEnd::Interrupted;
        }
    }
    // The child's report, up to its end (the pipe closes when it exits). A
    // probe that does not end within a minute of reading is stopped: such a
    // package is no more readable than one that crashes. Only the time this
    // process itself runs counts (each wait is counted up to its own length),
    // and only while the probe runs: job control stopping both, or someone
    // stopping the probe and letting it go on (SIGSTOP, SIGCONT), uses up
    // nothing. A probe stopped from outside that does not go on within
    // kStoppedGrace is a check that was interrupted.
    constexpr qint64 kReadingLimit = 60000;
    constexpr qint64 kStoppedGrace = 5000;
    constexpr int kWait = 200;
    QByteArray text, tail;
    bool ended = false, reaped = false, stopped = false;
    qint64 running = 0, stoppedFor = 0;
    int status = 0, stopSignal = 0;
    QElapsedTimer wait;
    for (;;) {
        if (running >= kReadingLimit || (stopped && stoppedFor >= kStoppedGrace))
            break;
        pollfd p{fds[0], POLLIN, 0};
        wait.start();
        const int ready = ::poll(&p, 1, kWait);
        const qint64 waited = qMin<qint64>(wait.elapsed(), kWait);
        (stopped ? stoppedFor : running) += waited;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0) {
            if (!reaped) {
                int st = 0;
                const pid_t w = ::waitpid(child, &st, WNOHANG | WUNTRACED | WCONTINUED);
                if (w == child && WIFSTOPPED(st)) {
                    if (!stopped)
                        ui::log(QStringLiteral("The package's check was stopped from outside (%1); it waits for "
                                               "the check to go on")
                                    .arg(signalName(WSTOPSIG(st))));
                    stopped = true;
                    stopSignal = WSTOPSIG(st);
                } else if (w == child && WIFCONTINUED(st)) {
                    if (stopped)
                        ui::log(QStringLiteral("The package's check goes on"));
                    stopped = false;
                    stoppedFor = 0;
                } else if (w == child) {
                    reaped = true;
                    status = st;
                }
            }
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        if (text.size() < (1 << 20))
            text.append(buf, int(n));
        // The verdict is the last line, however long the report.
        tail = (tail + QByteArray(buf, int(n))).right(64);
    }
    ::close(fds[0]);
    if (stopped || !ended) {
        if (!reaped) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (stopped) {
            *why = QStringLiteral("the check was interrupted: its probe was stopped from outside (%1) and did not "
                                  "go on")
                       .arg(signalName(stopSignal));
            return ProbeEnd::Interrupted;
        }
        *why = QStringLiteral("reading its tables does not end (the package is damaged)");
        return ProbeEnd::Damaged;
    }
    // The pipe closed: the child has ended, or is ending now.
    bool known = reaped;
    while (!known) {
        const pid_t w = ::waitpid(child, &status, 0);
        if (w == child) {
            known = true;
        } else if (w < 0 && errno != EINTR) {
            break; // reaped by someone else: only the verdict line tells
        }
    }
    if (known && WIFSIGNALED(status)) {
        if (crashSignal(WTERMSIG(status))) {
            *why = QStringLiteral("its tables cannot be read (the package is damaged)");
            return ProbeEnd::Damaged;
        }
        *why = QStringLiteral("the check was interrupted: its probe was ended from outside (%1)")
                   .arg(signalName(WTERMSIG(status)));
        return ProbeEnd::Interrupted;
    }
    const int verdict = verdictOf(tail);
    if (verdict < 0 || verdict > 1 || (known && (!WIFEXITED(status) || WEXITSTATUS(status) != verdict))) {
        *why = known ? QStringLiteral("the check was interrupted: its probe ended without its verdict")
                     : QStringLiteral("the check was interrupted: its verdict cannot be read");
        return ProbeEnd::Interrupted;
    }
    if (verdict == 0) {
        *reading = parseReading(text);
        reading->read = true;
    }
    return ProbeEnd::Read;
}

// The library's reading against the package's own: a string pool the
// library did not load whole, a table it cannot read, or a column of which it
// reads fewer (or more) values than the table holds.
QString readingDiffers(const LibraryReading &library, const FilledCells &package)
{
    if (!library.read)
        return QString();
    if (!library.poolRefusal.isEmpty())
        return QStringLiteral("the package library cannot load its string pool (%1)").arg(library.poolRefusal);
    QStringList tables = package.keys();
    tables.sort();
    for (const QString &table : tables) {
        if (table.startsWith(QLatin1Char('_')))
            continue;
        const auto it = library.filled.constFind(table);
        if (it == library.filled.constEnd())
            return QStringLiteral("the package library does not find the table %1 the catalogue lists (its name is "
                                  "a string the library cannot load)")
                .arg(table);
        if (it->value(0) < 0)
            return QStringLiteral("the package library cannot read the table %1").arg(table);
        const QList<FilledColumn> &ours = package.value(table);
        for (int c = 0; c < ours.size(); ++c) {
            const qint64 theirs = c < it->size() ? it->at(c) : 0;
            if (ours[c].count >= 0 && ours[c].count != theirs)
                return QStringLiteral("the package library reads %1 values in the column %2.%3, which holds %4 (its "
                                      "string pool holds text the library cannot load)")
                    .arg(theirs)
                    .arg(table, ours[c].name)
                    .arg(ours[c].count);
        }
    }
    return QString();
}

} // namespace

PackageDatabase::~PackageDatabase()
{
    if (db)
        g_object_unref(db);
}

std::shared_ptr<PackageDatabase> PackageDatabase::open(const QString &path, QString *error, bool *interrupted)
{
    if (interrupted)
        *interrupted = false;
    routeLibmsiWarnings();
    // The storage first, read on its own: a directory tree that loops or
    // holds entries of no known kind is refused before any reader walks it.
    PackageStorage storage;
    QString notStorage;
    const bool isStorage = storage.open(path, &notStorage);
    if (storage.fileRefused()) {
        if (error)
            *error = notStorage;
        return nullptr;
    }
    if (!storage.directoryDamage().isEmpty()) {
        if (error)
            *error = QStringLiteral("the package is damaged: %1").arg(storage.directoryDamage());
        return nullptr;
    }
    // The package is checked whole on its own storage while the probe reads
    // it through the library; then what the library read is held against it.
    QString damage = isStorage ? QString() : notStorage;
    FilledCells filled;
    const auto check = [&] {
        if (isStorage)
            checkPackageWhole(storage, &damage, &filled);
    };
    LibraryReading reading;
    QString damaged;
    const ProbeEnd end = readsWithoutCrash(path.toLocal8Bit(), check, &reading, &damaged);
    if (end != ProbeEnd::Read) {
        if (error)
            *error = damaged;
        if (interrupted)
            *interrupted = end == ProbeEnd::Interrupted;
        return nullptr;
    }
    // Where the probe opened the package, this process's open would too: a
    // damage found is said before the library reads the package here.
    if (reading.read) {
        if (damage.isEmpty() && isStorage)
            damage = readingDiffers(reading, filled);
        if (!damage.isEmpty()) {
            if (error)
                *error = QStringLiteral("the package is damaged: %1").arg(damage);
            return nullptr;
        }
    }
    GError *err = nullptr;
    LibmsiDatabase *d = libmsi_database_new(path.toLocal8Bit().constData(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
    if (!d) {
        // libmsi gives no text for a file that is not a package storage at
        // all (a truncated or foreign file): the reason is still said.
        QString why = takeError(err);
        // The storage itself may say which stream is broken, or the check
        // what is damaged; a whole storage the library still refuses has a
        // class or a string pool it does not read (an unknown code page).
        const QString streamDamage = isStorage ? storage.firstDamage() : QString();
        if (!streamDamage.isEmpty())
            why = QStringLiteral("the package is damaged: %1").arg(streamDamage);
        else if (isStorage && !damage.isEmpty())
            why = QStringLiteral("the package is damaged: %1").arg(damage);
        else if (isStorage && why.isEmpty())
            why = QStringLiteral("the package is damaged: the package library cannot open it (its storage is not "
                                 "marked as a package, or its string pool has a code page the library does not "
                                 "know)");
        if (error)
            *error = why.isEmpty() ? QStringLiteral("the file is not a package storage (damaged or truncated)") : why;
        return nullptr;
    }
    std::shared_ptr<PackageDatabase> p(new PackageDatabase);
    p->db = d;
    if (!damage.isEmpty()) {
        if (error)
            *error = QStringLiteral("the package is damaged: %1").arg(damage);
        return nullptr;
    }
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!p->select(QStringLiteral("SELECT `Name` FROM `_Tables`"), &rows, &code, &detail)) {
        if (error)
            *error = detail;
        return nullptr;
    }
    for (const Record &r : rows)
        p->tables << r.text(1);
    return p;
}

QString PackageDatabase::packageCode() const
{
    GError *err = nullptr;
    LibmsiSummaryInfo *si = libmsi_summary_info_new(db, 0, &err);
    QString code;
    if (si) {
        const gchar *text = libmsi_summary_info_get_string(si, LIBMSI_PROPERTY_UUID, &err);
        if (text)
            code = QString::fromUtf8(text).trimmed();
        g_object_unref(si);
    }
    g_clear_error(&err);
    return code;
}

bool PackageDatabase::hasTable(const QString &table) const
{
    return tables.contains(table);
}

bool PackageDatabase::selectIfPresent(const QString &table, const QString &sql, QList<Record> *rows, unsigned *code,
                                      QString *detail) const
{
    rows->clear();
    return !hasTable(table) || select(sql, rows, code, detail);
}

bool PackageDatabase::select(const QString &sql, QList<Record> *rows, unsigned *code, QString *detail,
                             const Record *params) const
{
    std::shared_ptr<PackageDatabase> self(const_cast<PackageDatabase *>(this), [](PackageDatabase *) {});
    std::shared_ptr<PackageView> view = PackageView::open(self, sql, code, detail);
    if (!view)
        return false;
    unsigned r = view->execute(params, detail);
    if (r != ERROR_SUCCESS) {
        *code = r;
        return false;
    }
    for (;;) {
        Record row;
        r = view->fetch(&row, detail);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS) {
            *code = r;
            return false;
        }
        rows->append(std::move(row));
    }
    *code = ERROR_SUCCESS;
    return true;
}

GInputStream *PackageDatabase::openStream(const QString &name) const
{
    GError *err = nullptr;
    LibmsiQuery *q = libmsi_query_new(db, "SELECT `Data` FROM `_Streams` WHERE `Name` = ?", &err);
    LibmsiRecord *params = libmsi_record_new(1);
    libmsi_record_set_string(params, 1, name.toUtf8().constData());
    LibmsiRecord *row = q && libmsi_query_execute(q, params, &err) ? libmsi_query_fetch(q, &err) : nullptr;
    GInputStream *in = row ? libmsi_record_get_stream(row, 1) : nullptr;
    if (row)
        g_object_unref(row);
    g_object_unref(params);
    if (q)
        g_object_unref(q);
    g_clear_error(&err);
    if (in && !G_IS_SEEKABLE(in)) {
        g_object_unref(in);
        return nullptr;
    }
    return in;
}

PackageView::~PackageView()
{
    close();
}

std::shared_ptr<PackageView> PackageView::open(std::shared_ptr<PackageDatabase> db, const QString &sql,
                                               unsigned *code, QString *detail)
{
    GError *err = nullptr;
    LibmsiQuery *q = libmsi_query_new(db->raw(), sql.toUtf8().constData(), &err);
    if (!q) {
        if (detail)
            *detail = takeError(err);
        *code = ERROR_BAD_QUERY_SYNTAX;
        return nullptr;
    }
    std::shared_ptr<PackageView> v(new PackageView);
    v->database = std::move(db);
    v->query = q;
    *code = ERROR_SUCCESS;
    return v;
}

unsigned PackageView::execute(const Record *params, QString *detail)
{
    if (!query)
        return ERROR_INVALID_HANDLE_STATE;
    GError *err = nullptr;
    LibmsiRecord *rec = params ? toLibmsi(*params) : nullptr;
    const gboolean ok = libmsi_query_execute(query, rec, &err);
    if (rec)
        g_object_unref(rec);
    if (!ok) {
        const QString d = takeError(err);
        if (detail)
            *detail = d;
        return ERROR_FUNCTION_FAILED;
    }
    if (columnTypes.isEmpty()) {
        LibmsiRecord *types = libmsi_query_get_column_info(query, LIBMSI_COL_INFO_TYPES, &err);
        g_clear_error(&err);
        if (types) {
            const guint n = libmsi_record_get_field_count(types);
            for (guint i = 1; i <= n; ++i) {
                gchar *t = libmsi_record_get_string(types, i);
                const char letter = t && *t ? char(g_ascii_tolower(t[0])) : 's';
                columnTypes += QLatin1Char(letter == 'l' ? 's' : letter);
                g_free(t);
            }
            g_object_unref(types);
        }
    }
    executed = true;
    return ERROR_SUCCESS;
}

unsigned PackageView::fetch(Record *row, QString *detail)
{
    if (!query || !executed)
        return ERROR_FUNCTION_FAILED;
    GError *err = nullptr;
    LibmsiRecord *rec = libmsi_query_fetch(query, &err);
    if (!rec) {
        const QString d = takeError(err);
        if (d.isEmpty())
            return ERROR_NO_MORE_ITEMS;
        if (detail)
            *detail = d;
        return ERROR_FUNCTION_FAILED;
    }
    const int n = int(libmsi_record_get_field_count(rec));
    Record out(n);
    for (int i = 1; i <= n; ++i) {
        const QChar type = i - 1 < columnTypes.size() ? columnTypes[i - 1] : QLatin1Char('s');
        if (type == QLatin1Char('v')) {
            GInputStream *in = libmsi_record_get_stream(rec, guint(i));
            if (in) {
                QByteArray data;
                if (readAll(in, &data))
                    out.setStream(i, data);
                g_object_unref(in);
            }
            continue;
        }
        if (libmsi_record_is_null(rec, guint(i)))
            continue;
        if (type == QLatin1Char('i')) {
            out.setInteger(i, libmsi_record_get_int(rec, guint(i)));
        } else {
            gchar *s = libmsi_record_get_string(rec, guint(i));
            out.setText(i, s ? QString::fromUtf8(s) : QString()); // libmsi's NULL for "" becomes ""
            g_free(s);
        }
    }
    g_object_unref(rec); // the row is ours, copied out
    *row = std::move(out);
    return ERROR_SUCCESS;
}

void PackageView::close()
{
    if (query) {
        GError *err = nullptr;
        libmsi_query_close(query, &err);
        g_clear_error(&err);
        g_object_unref(query);
        query = nullptr;
    }
    executed = false;
}

} // namespace winmsi
