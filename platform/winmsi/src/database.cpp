#include "database.h"

#include "packagecheck.h"
#include "storage.h"
#include "uimessages.h"
#include "winmsierror.h"

#include <libmsi.h>

#include <mutex>

#include <csignal>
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

// Reads every table of the package once in a child process: libmsi reads
// some damaged packages through a null pointer, and that must end the child,
// not the installer. Returns false with the reason when the child did not
// end by itself; a package the child could read (or refused cleanly) passes.
bool readsWithoutCrash(const QByteArray &path, QString *why)
{
    const pid_t child = ::fork();
    if (child < 0)
        return true; // no probe possible: the package is read as it is
    if (child == 0) {
        // Only libmsi and plain exits here; nothing of the parent's logging
        // or crash reporting.
        for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            std::signal(signal, SIG_DFL);
        g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
        GError *err = nullptr;
        LibmsiDatabase *d = libmsi_database_new(path.constData(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
        if (!d)
            ::_exit(1);
        QList<QByteArray> tables;
        if (LibmsiQuery *q = libmsi_query_new(d, "SELECT `Name` FROM `_Tables`", &err)) {
            if (libmsi_query_execute(q, nullptr, &err)) {
                while (LibmsiRecord *r = libmsi_query_fetch(q, &err)) {
                    gchar *name = libmsi_record_get_string(r, 1);
                    if (name)
                        tables.append(QByteArray(name));
                    g_free(name);
                    g_object_unref(r);
                }
            }
            g_object_unref(q);
        }
        for (const QByteArray &table : tables) {
            if (table.contains('`'))
                continue;
            g_clear_error(&err);
            LibmsiQuery *q = libmsi_query_new(d, QByteArray("SELECT * FROM `" + table + "`").constData(), &err);
            if (!q)
                continue;
            if (libmsi_query_execute(q, nullptr, &err)) {
                while (LibmsiRecord *r = libmsi_query_fetch(q, &err)) {
                    const guint n = libmsi_record_get_field_count(r);
                    for (guint i = 1; i <= n; ++i)
                        if (!libmsi_record_is_null(r, i))
                            g_free(libmsi_record_get_string(r, i));
                    g_object_unref(r);
                }
            }
            g_object_unref(q);
        }
        ::_exit(0);
    }
    int status = 0;
    pid_t done = 0;
    // A probe that does not end within a minute is stopped: such a package
    // is no more readable than one that crashes.
    for (int waited = 0; (done = ::waitpid(child, &status, WNOHANG)) == 0 && waited < 6000; ++waited)
        ::usleep(10000);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        *why = QStringLiteral("reading its tables does not end (the package is damaged)");
        return false;
    }
    if (done < 0 || !WIFSIGNALED(status))
        return true;
    *why = QStringLiteral("its tables cannot be read (the package is damaged)");
    return false;
}

} // namespace

PackageDatabase::~PackageDatabase()
{
    if (db)
        g_object_unref(db);
}

std::shared_ptr<PackageDatabase> PackageDatabase::open(const QString &path, QString *error)
{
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
    QString damaged;
    if (!readsWithoutCrash(path.toLocal8Bit(), &damaged)) {
        if (error)
            *error = damaged;
        return nullptr;
    }
    GError *err = nullptr;
    LibmsiDatabase *d = libmsi_database_new(path.toLocal8Bit().constData(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
    if (!d) {
        // libmsi gives no text for a file that is not a package storage at
        // all (a truncated or foreign file): the reason is still said.
        QString why = takeError(err);
        // The storage itself may say which stream is broken.
        const QString damage = isStorage ? storage.firstDamage() : QString();
        if (!damage.isEmpty())
            why = QStringLiteral("the package is damaged: %1").arg(damage);
        if (error)
            *error = why.isEmpty() ? QStringLiteral("the file is not a package storage (damaged or truncated)") : why;
        return nullptr;
    }
    std::shared_ptr<PackageDatabase> p(new PackageDatabase);
    p->db = d;
    // The whole package is checked once, here, before anything reads it.
    QString damage = isStorage ? QString() : notStorage;
    if (isStorage)
        checkPackageWhole(storage, &damage);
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

bool PackageDatabase::readStream(const QString &name, QByteArray *data) const
{
    Record params(1);
    params.setText(1, name);
    QList<Record> rows;
    unsigned code = 0;
    QString detail;
    if (!select(QStringLiteral("SELECT `Name`, `Data` FROM `_Streams` WHERE `Name` = ?"), &rows, &code, &detail,
                &params)
        || rows.isEmpty())
        return false;
    *data = rows.first().fields[2].data;
    return rows.first().fields[2].kind == Field::Stream;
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
