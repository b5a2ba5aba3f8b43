#include "database.h"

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

// The tables the engine reads and the kind of each column it reads: 's'
// text, 'i' integer, 'v' stream. A package whose table of this list does not
// read whole, or types one of these columns otherwise, is damaged.
const QHash<QString, QList<QPair<QString, char>>> &engineSchema()
{
    static const QHash<QString, QList<QPair<QString, char>>> schema = [] {
        QHash<QString, QList<QPair<QString, char>>> s;
        const auto add = [&s](const char *table, std::initializer_list<QPair<const char *, char>> columns) {
            QList<QPair<QString, char>> list;
            for (const auto &c : columns)
                list.append({QString::fromLatin1(c.first), c.second});
            s.insert(QString::fromLatin1(table), list);
        };
        add("Property", {{"Property", 's'}, {"Value", 's'}});
        add("Directory", {{"Directory", 's'}, {"Directory_Parent", 's'}, {"DefaultDir", 's'}});
        add("Component", {{"Component", 's'}, {"ComponentId", 's'}, {"Directory_", 's'}, {"Attributes", 'i'},
                          {"Condition", 's'}, {"KeyPath", 's'}});
        add("Feature", {{"Feature", 's'}, {"Feature_Parent", 's'}, {"Title", 's'}, {"Description", 's'},
                        {"Display", 'i'}, {"Level", 'i'}, {"Directory_", 's'}, {"Attributes", 'i'}});
        add("FeatureComponents", {{"Feature_", 's'}, {"Component_", 's'}});
        add("File", {{"File", 's'}, {"Component_", 's'}, {"FileName", 's'}, {"FileSize", 'i'},
                     {"Attributes", 'i'}, {"Sequence", 'i'}});
        add("Media", {{"DiskId", 'i'}, {"LastSequence", 'i'}, {"Cabinet", 's'}});
        add("InstallExecuteSequence", {{"Action", 's'}, {"Condition", 's'}, {"Sequence", 'i'}});
        add("InstallUISequence", {{"Action", 's'}, {"Condition", 's'}, {"Sequence", 'i'}});
        add("Upgrade", {{"UpgradeCode", 's'}, {"VersionMin", 's'}, {"VersionMax", 's'}, {"Attributes", 'i'},
                        {"ActionProperty", 's'}});
        add("Shortcut", {{"Shortcut", 's'}, {"Directory_", 's'}, {"Name", 's'}, {"Component_", 's'},
                         {"Target", 's'}});
        add("Registry", {{"Registry", 's'}, {"Root", 'i'}, {"Key", 's'}, {"Name", 's'}, {"Value", 's'},
                         {"Component_", 's'}});
        add("AppSearch", {{"Property", 's'}, {"Signature_", 's'}});
        add("RegLocator", {{"Signature_", 's'}, {"Root", 'i'}, {"Key", 's'}, {"Name", 's'}, {"Type", 'i'}});
        add("CustomAction", {{"Action", 's'}, {"Type", 'i'}, {"Source", 's'}, {"Target", 's'}});
        add("LaunchCondition", {{"Condition", 's'}, {"Description", 's'}});
        add("ActionText", {{"Action", 's'}, {"Description", 's'}, {"Template", 's'}});
        add("Binary", {{"Name", 's'}, {"Data", 'v'}});
        return s;
    }();
    return schema;
}

const char *kindName(char kind)
{
    return kind == 'i' ? "an integer" : kind == 'v' ? "a stream" : "text";
}

// A column type as libmsi gives it ("s72", "L0", "I2", "v0"): its kind, its
// width in a table stream and whether it may be null.
struct ColumnType {
    char kind = 's';
    int width = 0;
    bool nullable = false;
};

ColumnType columnType(const QString &type, int stringRefBytes)
{
    ColumnType t;
    const QChar letter = type.isEmpty() ? QLatin1Char('s') : type[0];
    t.nullable = letter.isUpper();
    const char c = char(letter.toLower().toLatin1());
    t.kind = c == 'i' ? 'i' : c == 'v' ? 'v' : 's';
    t.width = t.kind == 'i' ? (type.mid(1).toInt() == 2 ? 2 : 4) : t.kind == 'v' ? 2 : stringRefBytes;
    return t;
}

// The names and types of a table's columns, as libmsi read them from _Columns.
bool tableColumns(LibmsiDatabase *db, const QString &table, QStringList *names, QStringList *types)
{
    GError *err = nullptr;
    LibmsiQuery *q = libmsi_query_new(db, QByteArray("SELECT * FROM `" + table.toUtf8() + "`").constData(), &err);
    if (!q) {
        g_clear_error(&err);
        return false;
    }
    bool ok = libmsi_query_execute(q, nullptr, &err);
    for (int which = 0; ok && which < 2; ++which) {
        LibmsiRecord *info = libmsi_query_get_column_info(q, which == 0 ? LIBMSI_COL_INFO_NAMES
                                                                        : LIBMSI_COL_INFO_TYPES, &err);
        if (!info) {
            ok = false;
            break;
        }
        QStringList &out = which == 0 ? *names : *types;
        const guint n = libmsi_record_get_field_count(info);
        for (guint i = 1; i <= n; ++i) {
            gchar *v = libmsi_record_get_string(info, i);
            out << QString::fromUtf8(v ? v : "");
            g_free(v);
        }
        g_object_unref(info);
    }
    g_clear_error(&err);
    libmsi_query_close(q, nullptr);
    g_object_unref(q);
    return ok && names->size() == types->size();
}

quint32 cell(const QByteArray &data, qint64 at, int width)
{
    const auto *p = reinterpret_cast<const uchar *>(data.constData() + at);
    quint32 v = 0;
    for (int k = width - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

// Whether the stream of a table reads whole: a whole number of rows, each
// text a string of the pool, no null where the column takes none. Table
// streams keep their rows column by column.
bool tableStreamWhole(const QString &table, const QByteArray &data, const QList<ColumnType> &columns,
                      quint32 stringCount, QString *why)
{
    int rowSize = 0;
    for (const ColumnType &c : columns)
        rowSize += c.width;
    if (rowSize == 0 || data.size() % rowSize != 0) {
        *why = QStringLiteral("the table %1 is %2 bytes, not a whole number of %3-byte rows")
                   .arg(table)
                   .arg(data.size())
                   .arg(rowSize);
        return false;
    }
    const qint64 rows = data.size() / rowSize;
    qint64 offset = 0;
    for (int c = 0; c < columns.size(); ++c) {
        const ColumnType &t = columns[c];
        for (qint64 r = 0; r < rows; ++r) {
            const quint32 v = cell(data, offset + r * t.width, t.width);
            if (v == 0 && !t.nullable) {
                *why = QStringLiteral("row %1 of the table %2 has no value in column %3, which needs one")
                           .arg(r + 1)
                           .arg(table)
                           .arg(c + 1);
                return false;
            }
            if (t.kind == 's' && v >= stringCount) {
                *why = QStringLiteral("row %1 of the table %2 refers to string %3 of %4 in column %5")
                           .arg(r + 1)
                           .arg(table)
                           .arg(v)
                           .arg(stringCount)
                           .arg(c + 1);
                return false;
            }
        }
        offset += rows * t.width;
    }
    return true;
}

// Checks, on the package's storage itself, that every table the engine reads
// reads whole and types its columns as the engine reads them.
bool tablesWhole(LibmsiDatabase *db, const QString &path, const QStringList &tables, QString *why)
{
    PackageStorage storage;
    if (!storage.open(path, why))
        return false;
    QByteArray pool, strings;
    QString detail;
    if (storage.read(QStringLiteral("!_StringPool"), &pool, &detail) != PackageStorage::Whole
        || storage.read(QStringLiteral("!_StringData"), &strings, &detail) == PackageStorage::Damaged
        || pool.size() < 4 || pool.size() % 4 != 0) {
        *why = QStringLiteral("the string pool does not read whole%1")
                   .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        return false;
    }
    // The pool: a header (code page, bit 31 for 3-byte references), then a
    // length and a use count per string; a string of 64 KiB or more takes two
    // entries.
    const int stringRefBytes = (cell(pool, 0, 4) & 0x80000000u) ? 3 : 2;
    const quint32 stringCount = quint32(pool.size() / 4);
    quint64 textBytes = 0;
    for (qint64 at = 4; at + 4 <= pool.size(); at += 4) {
        quint32 length = cell(pool, at, 2);
        const quint32 uses = cell(pool, at + 2, 2);
        if (length == 0 && uses != 0 && at + 8 <= pool.size()) {
            length = uses << 16 | cell(pool, at + 4, 2);
            at += 4;
        }
        textBytes += length;
    }
    if (textBytes != quint64(strings.size())) {
        *why = QStringLiteral("the string pool declares %1 bytes of text, the package holds %2")
                   .arg(textBytes)
                   .arg(strings.size());
        return false;
    }

    // The catalogue tables, then the tables the engine reads.
    const ColumnType text = columnType(QStringLiteral("s72"), stringRefBytes);
    const ColumnType number = columnType(QStringLiteral("i2"), stringRefBytes);
    QList<QPair<QString, QList<ColumnType>>> layouts = {
        {QStringLiteral("_Tables"), {text}},
        {QStringLiteral("_Columns"), {text, number, text, number}},
    };
    const auto &schema = engineSchema();
    for (const QString &table : tables) {
        const auto expected = schema.find(table);
        if (expected == schema.end())
            continue;
        QStringList names, types;
        if (!tableColumns(db, table, &names, &types)) {
            *why = QStringLiteral("the columns of the table %1 cannot be read").arg(table);
            return false;
        }
        for (const auto &column : *expected) {
            const int at = names.indexOf(column.first);
            if (at < 0) {
                *why = QStringLiteral("the table %1 has no column %2").arg(table, column.first);
                return false;
            }
            const ColumnType t = columnType(types[at], stringRefBytes);
            if (t.kind != column.second) {
                *why = QStringLiteral("the column %1.%2 is typed as %3 (%4), not as %5")
                           .arg(table, column.first, QLatin1String(kindName(t.kind)), types[at],
                                QLatin1String(kindName(column.second)));
                return false;
            }
        }
        QList<ColumnType> layout;
        for (const QString &type : types)
            layout << columnType(type, stringRefBytes);
        layouts.append({table, layout});
    }
    for (const auto &table : layouts) {
        QByteArray data;
        detail.clear();
        switch (storage.read(QLatin1Char('!') + table.first, &data, &detail)) {
        case PackageStorage::Missing: // a table without rows has no stream
            if (table.first == QLatin1String("_Tables") || table.first == QLatin1String("_Columns")) {
                *why = QStringLiteral("the table %1 is missing").arg(table.first);
                return false;
            }
            continue;
        case PackageStorage::Damaged:
            *why = QStringLiteral("the table %1 does not read whole: %2").arg(table.first, detail);
            return false;
        case PackageStorage::Whole:
            if (!tableStreamWhole(table.first, data, table.second, stringCount, why))
                return false;
            break;
        }
    }
    return true;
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
        PackageStorage storage;
        QString notStorage;
        const QString damage = storage.open(path, &notStorage) ? storage.firstDamage() : QString();
        if (!damage.isEmpty())
            why = QStringLiteral("the package is damaged: %1").arg(damage);
        if (error)
            *error = why.isEmpty() ? QStringLiteral("the file is not a package storage (damaged or truncated)") : why;
        return nullptr;
    }
    std::shared_ptr<PackageDatabase> p(new PackageDatabase);
    p->db = d;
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
    QString damage;
    if (!tablesWhole(d, path, p->tables, &damage)) {
        if (error)
            *error = QStringLiteral("the package is damaged: %1").arg(damage);
        return nullptr;
    }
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
