/*
 * Checks that a package's storage reads whole before the engine relies on it, and puts the first
 * damage found as a sentence in *why. Checker::run first reads the string pool, since every text
 * cell is an index into it. It then reads the catalogue (_Tables and _Columns) and every table
 * listed there, through readTable, which decodes the column-major streams into rows of text and
 * counts how often the tables use each string. It then tests, over those decoded tables, key
 * uniqueness, references between tables and the actions of the execute sequence. Only when other
 * signs of a lost stream are present does it test the pool's use counts. On success
 * checkPackageWhole can also return how many cells of each column hold a value.
 */
#include "packagecheck.h"

#include "storage.h"

#include <QHash>
#include <QMap>
#include <QList>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace winmsi {

namespace {

// Column type bits as the package's _Columns keeps them.
constexpr int kTypeValid = 0x0100;
constexpr int kTypeString = 0x0800;
constexpr int kTypeNullable = 0x1000;
constexpr int kTypeKey = 0x2000;

// Reads a little-endian unsigned value of `width` bytes (at most 4) at `at`: bytes 0x34 0x12 with
// width 2 give 0x1234. The caller keeps at + width inside data.
quint32 cell(const QByteArray &data, qint64 at, int width)
{
    const auto *p = reinterpret_cast<const uchar *>(data.constData() + at);
    quint32 v = 0;
    for (int k = width - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

const char *kindName(char kind)
{
    return kind == 'i' ? "an integer" : kind == 'v' ? "a stream" : "text";
}

// The tables the engine reads and the kind of each column it reads: 's'
// text, 'i' integer, 'v' stream.
const QHash<QString, QList<QPair<QString, char>>> &engineSchema()
{
    // Built once, on first use; catalogue checks each listed table named here for these columns
    // with these kinds, and ignores other columns and other tables.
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
        add("MsiFileHash", {{"File_", 's'}, {"Options", 'i'}, {"HashPart1", 'i'}, {"HashPart2", 'i'},
                            {"HashPart3", 'i'}, {"HashPart4", 'i'}});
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

// A column as readTable decodes it: kind is 's', 'i' or 'v' as in the schema, and width is its
// bytes per cell in the table stream, 0 for a type no table can hold.
struct Column {
    QString name;
    int type = 0;
    char kind = 's';
    int width = 0;
    bool nullable = false;
    bool key = false;
};

// A table read from its stream: each cell as text ("" for null); string
// cells keep their pool index for the use count.
struct TableData {
    QList<Column> columns;
    // rows[r][c] is the decoded text of row r, column c.
    QList<QStringList> rows;
    QList<qint64> filled; // per column, the cells that hold a value
    // Linear search by name; -1 when the table has no such column, which every caller checks
    // before indexing a row.
    int indexOf(const QString &name) const
    {
        for (int i = 0; i < columns.size(); ++i)
            if (columns[i].name == name)
                return i;
        return -1;
    }
};

// One check of one storage: run fills the members below in order, pool first and tables after, and
// filledCells reads the tables afterwards.
class Checker {
public:
    explicit Checker(const PackageStorage &s) : storage(s) {}
    bool run(QString *why);
    void filledCells(FilledCells *out) const;

private:
    bool readPool(QString *why);
    Column makeColumn(const QString &name, int type) const;
    bool readTable(const QString &table, const QList<Column> &columns, TableData *out, QString *why);
    bool catalogue(QString *why);
    bool keysUnique(const QString &table, QString *why) const;
    bool references(QString *why) const;
    bool actionsKnown(QString *why) const;
    bool refersTo(const QString &table, const QString &column, const QStringList &targets, QString *why,
                  const std::function<bool(const QStringList &row)> &applies = {}) const;

    const PackageStorage &storage;
    // 2 or 3, set from the pool header; the byte width of each string cell.
    int stringRefBytes = 2;
    QList<QString> strings;  // by index; [0] is null
    // declaredUses[i] is the pool's own use count for string i, and uses[i] the count readTable
    // finds in the tables; both are indexed like strings.
    QList<qint64> declaredUses;
    QList<qint64> uses;
    QHash<QString, TableData> tables; // every table of the catalogue, read
    QStringList streamless;           // tables of the catalogue that have no stream
    QStringList order;                // catalogue order
};

bool Checker::readPool(QString *why)
{
    QByteArray pool, text;
    QString detail;
    // The pool stream must read whole and be a 4-byte header plus whole 4-byte entries; the text
    // stream fails here only when damaged.
    if (storage.read(QStringLiteral("!_StringPool"), &pool, &detail) != PackageStorage::Whole
        || storage.read(QStringLiteral("!_StringData"), &text, &detail) == PackageStorage::Damaged || pool.size() < 4
        || pool.size() % 4 != 0) {
        *why = QStringLiteral("the string pool does not read whole%1")
                   .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        return false;
    }
    // A header (code page, bit 31 for 3-byte references), then a length and a
    // use count per string; a string of 64 KiB or more takes two entries (one
    // index): the first a zero length and the high word of its length, the
    // second the low word and the use count.
    const quint32 header = cell(pool, 0, 4);
    // Bit 31 of the header widens string cells to 3 bytes; of the low 16 bits, 65001 or 0 decode
    // the text as UTF-8, any other value as Latin-1.
    stringRefBytes = (header & 0x80000000u) ? 3 : 2;
    const bool utf8 = (header & 0xFFFF) == 65001 || (header & 0xFFFF) == 0;
    // Index 0 stands for null, so the first pool entry becomes string 1.
    strings = {QString()};
    declaredUses = {0};
    quint64 offset = 0;
    for (qint64 at = 4; at + 4 <= pool.size(); at += 4) {
        quint32 length = cell(pool, at, 2);
        qint64 count = cell(pool, at + 2, 2);
        // A first entry of length 0 and high word 1, followed by a second of low word 0x2345 and
        // count 3, gives one string of 0x12345 bytes used 3 times; length 0 with count 0 is an
        // empty string.
        if (length == 0 && count != 0 && at + 8 <= pool.size()) {
            length = quint32(count) << 16 | cell(pool, at + 4, 2);
            count = cell(pool, at + 6, 2);
            at += 4;
        }
        // The strings lie end to end in the text stream, so each length moves the offset on; a
        // length that runs past the end fails rather than reading short.
        if (offset + length > quint64(text.size())) {
            *why = QStringLiteral("the string pool declares more text than the package holds (%1 bytes)")
                       .arg(text.size());
            return false;
        }
        const QByteArray bytes = text.mid(qsizetype(offset), qsizetype(length));
        strings << (utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes));
        declaredUses << count;
        offset += length;
    }
    // All text must be claimed: bytes left over after the last string also fail.
    if (offset != quint64(text.size())) {
        *why = QStringLiteral("the string pool declares %1 bytes of text, the package holds %2")
                   .arg(offset)
                   .arg(text.size());
        return false;
    }
    // One zero per index, raised by readTable as cells refer to strings.
    uses = QList<qint64>(strings.size(), 0);
    return true;
}

Column Checker::makeColumn(const QString &name, int type) const
{
    Column c;
    c.name = name;
    c.type = type;
    c.nullable = type & kTypeNullable;
    c.key = type & kTypeKey;
    // Nullable and key bits aside, a string type with no size is a stream column with a 2-byte
    // cell: nullable|string|valid (0x1900) gives 'v', while with size 72 (0x0948) it is text.
    if ((type & ~(kTypeNullable | kTypeKey)) == (kTypeString | kTypeValid)) {
        c.kind = 'v';
        c.width = 2;
    } else if (type & kTypeString) {
        c.kind = 's';
        c.width = stringRefBytes;
    } else {
        // An integer is 2 or 4 bytes wide, and its type is marked valid: the
        // package library reads no table with any other (a table it cannot
        // read would run as one without rows), and one typed 1 byte wide
        // (i1, I1) it reads otherwise than it is written.
        c.kind = 'i';
        const int size = type & 0xFF;
        // For example, 0x0104 (valid, size 4) gives width 4, while 0x0004 or valid with size 1
        // give 0, which readTable refuses.
        c.width = !(type & kTypeValid) ? 0 : size == 2 ? 2 : size == 4 ? 4 : 0;
    }
    return c;
}

bool Checker::readTable(const QString &table, const QList<Column> &columns, TableData *out, QString *why)
{
    out->columns = columns;
    out->rows.clear();
    // rowSize sums the cell widths; a column of width 0 stops the read before any stream is
    // opened.
    int rowSize = 0;
    for (const Column &c : columns) {
        if (c.width == 0) {
            *why = QStringLiteral("the column %1.%2 has a type no table holds (%3)").arg(table, c.name).arg(c.type);
            return false;
        }
        rowSize += c.width;
    }
    QByteArray data;
    QString detail;
    switch (storage.read(QLatin1Char('!') + table, &data, &detail)) {
    case PackageStorage::Missing: // a table without rows has no stream
        // Such a table reads with no rows and is remembered in streamless for the use-count test
        // in run.
        streamless << table;
        return true;
    case PackageStorage::Damaged:
        *why = QStringLiteral("the table %1 does not read whole: %2").arg(table, detail);
        return false;
    case PackageStorage::Whole:
        break;
    }
    if (data.isEmpty()) {
        // A package keeps no stream for a table without rows: a stream that
        // declares none has lost them.
        *why = QStringLiteral("the table %1 is declared 0 bytes long (its rows are lost)").arg(table);
        return false;
    }
    // The stream must hold whole rows: with widths 2 and 4 (rowSize 6), 30 bytes give 5 rows and
    // 32 bytes fail.
    if (rowSize == 0 || data.size() % rowSize != 0) {
        *why = QStringLiteral("the table %1 is %2 bytes, not a whole number of %3-byte rows")
                   .arg(table)
                   .arg(data.size())
                   .arg(rowSize);
        return false;
    }
    const qint64 rows = data.size() / rowSize;
    out->rows = QList<QStringList>(rows, QStringList());
    // filled is sized only here, so a table without a stream keeps an empty list.
    out->filled = QList<qint64>(columns.size(), 0);
    qint64 offset = 0;
    // Cells are stored column by column: with 5 rows and widths 2 and 4, column 0 is bytes 0-9 and
    // column 1 bytes 10-29, so offset moves by rows times width after each column.
    for (int c = 0; c < columns.size(); ++c) {
        const Column &t = columns[c];
        for (qint64 r = 0; r < rows; ++r) {
            const quint32 v = cell(data, offset + r * t.width, t.width);
            // A zero cell is null; it fails only in a column not marked nullable.
            if (v == 0 && !t.nullable) {
                *why = QStringLiteral("row %1 of the table %2 has no value in column %3, which needs one")
                           .arg(r + 1)
                           .arg(table)
                           .arg(c + 1);
                return false;
            }
            QString value;
            if (v != 0)
                ++out->filled[c];
            if (t.kind == 's') {
                // A string index is checked against the pool; the null index 0 gives strings[0],
                // an empty value, and is not counted as a use.
                if (v >= quint32(strings.size())) {
                    *why = QStringLiteral("row %1 of the table %2 refers to string %3 of %4 in column %5")
                               .arg(r + 1)
                               .arg(table)
                               .arg(v)
                               .arg(strings.size())
                               .arg(c + 1);
                    return false;
                }
                value = strings[int(v)];
                if (v != 0)
                    ++uses[int(v)];
            } else if (t.kind == 'i' && v != 0) {
                // Stored integers are offset: 2-byte 0x8005 reads 5 and 0x7FFF reads -1, while
                // 4-byte values flip bit 31, so 0x80000007 reads 7. A zero cell stays "", like a
                // null string.
                value = QString::number(t.width == 2 ? qint32(v) - 0x8000 : qint32(v ^ 0x80000000u));
            } else if (t.kind == 'v' && v != 0) {
                // A stream cell only gets a marker here; the stream itself is not read.
                value = QStringLiteral("stream");
            }
            out->rows[r] << value;
        }
        offset += rows * t.width;
    }
    return true;
}

bool Checker::catalogue(QString *why)
{
    // The catalogue's own two tables have a fixed layout.
    const int text = kTypeValid | kTypeString | 64;
    const int shortNumber = kTypeValid | 0x0400 | 2;
    const QList<Column> tl = {makeColumn(QStringLiteral("Name"), text | kTypeKey)};
    const QList<Column> cl = {makeColumn(QStringLiteral("Table"), text | kTypeKey),
                              makeColumn(QStringLiteral("Number"), shortNumber | kTypeKey),
                              makeColumn(QStringLiteral("Name"), text), makeColumn(QStringLiteral("Type"), shortNumber)};
    TableData tablesTable, columnsTable;
    // A table must be a stream: a sub-storage whose name begins with '!' fails at once.
    for (const QString &s : storage.storageNames())
        if (s.startsWith(QLatin1Char('!'))) {
            *why = QStringLiteral("the table %1 is kept as a storage, not as a stream").arg(s.mid(1));
            return false;
        }
    // Both catalogue tables need a stream with a declared size above 0.
    for (const QString &t : {QStringLiteral("_Tables"), QStringLiteral("_Columns")})
        if (storage.declaredSize(QLatin1Char('!') + t) <= 0) {
            *why = QStringLiteral("the table %1 is missing").arg(t);
            return false;
        }
    if (!readTable(QStringLiteral("_Tables"), tl, &tablesTable, why)
        || !readTable(QStringLiteral("_Columns"), cl, &columnsTable, why))
        return false;
    tables.insert(QStringLiteral("_Tables"), tablesTable);
    tables.insert(QStringLiteral("_Columns"), columnsTable);
    // With unique keys, each table is listed once and each (Table, Number) pair is described once,
    // so the map below loses no column.
    if (!keysUnique(QStringLiteral("_Tables"), why) || !keysUnique(QStringLiteral("_Columns"), why))
        return false;

    // described maps a table name to its columns ordered by number, since QMap keeps its keys
    // sorted.
    QHash<QString, QMap<int, Column>> described;
    for (const QStringList &row : columnsTable.rows) {
        const int n = row[1].toInt();
        // Number and Type arrive as decoded text and are turned back into integers here.
        described[row[0]].insert(n, makeColumn(row[2], row[3].toInt()));
    }
    for (const QStringList &row : tablesTable.rows)
        order << row[0];
    for (auto it = described.constBegin(); it != described.constEnd(); ++it)
        if (!order.contains(it.key())) {
            *why = QStringLiteral("the catalogue lists no table %1, whose columns are described (a catalogue row "
                                  "is renamed or lost)")
                       .arg(it.key());
            return false;
        }
    // The storage against the catalogue: every table stream belongs to a
    // listed table, no listed table is kept as a storage.
    static const QSet<QString> system = {QStringLiteral("_StringPool"), QStringLiteral("_StringData"),
                                         QStringLiteral("_Tables"), QStringLiteral("_Columns")};
    // Sorted, so which unlisted table stream gets reported does not depend on the storage's order.
    QStringList streams = storage.streamNames();
    streams.sort();
    for (const QString &s : streams)
        if (s.startsWith(QLatin1Char('!')) && !system.contains(s.mid(1)) && !order.contains(s.mid(1))) {
            *why = QStringLiteral("the storage holds a stream for the table %1, which the catalogue does not list "
                                  "(a table or a catalogue row is renamed)")
                       .arg(s.mid(1));
            return false;
        }

    for (const QString &table : order) {
        const auto it = described.constFind(table);
        if (it == described.constEnd() || it->isEmpty()) {
            *why = QStringLiteral("the catalogue lists the table %1 but describes none of its columns").arg(table);
            return false;
        }
        QList<Column> columns;
        int expected = 1;
        // Columns must run 1, 2, 3 and on without a gap: numbers 1, 2 and 4 fail when 4 arrives
        // where 3 is expected.
        for (auto c = it->constBegin(); c != it->constEnd(); ++c, ++expected) {
            if (c.key() != expected) {
                *why = QStringLiteral("the columns of the table %1 are not numbered 1 to %2")
                           .arg(table)
                           .arg(it->size());
                return false;
            }
            columns << c.value();
        }
        // The columns the engine reads, typed as it reads them.
        const auto schema = engineSchema().constFind(table);
        if (schema != engineSchema().constEnd()) {
            // Each column the engine reads must exist by name with the kind it is read as; extra
            // columns and their order do not matter.
            for (const auto &wanted : *schema) {
                const auto found = std::find_if(columns.cbegin(), columns.cend(),
                                                [&](const Column &c) { return c.name == wanted.first; });
                if (found == columns.cend()) {
                    *why = QStringLiteral("the table %1 has no column %2").arg(table, wanted.first);
                    return false;
                }
                if (found->kind != wanted.second) {
                    *why = QStringLiteral("the column %1.%2 is typed as %3 (%4), not as %5")
                               .arg(table, wanted.first, QLatin1String(kindName(found->kind)))
                               .arg(found->type)
                               .arg(QLatin1String(kindName(wanted.second)));
                    return false;
                }
            }
        }
        TableData data;
        // Tables are read in catalogue order, and the first damaged one ends the check.
        if (!readTable(table, columns, &data, why))
            return false;
        tables.insert(table, data);
    }
    return true;
}

bool Checker::keysUnique(const QString &table, QString *why) const
{
    // Rows are compared on all key columns joined by a separator character: a File table with two
    // rows keyed "a" fails, and a table with no key column passes.
    const TableData &t = tables[table];
    QList<int> keys;
    for (int c = 0; c < t.columns.size(); ++c)
        if (t.columns[c].key)
            keys << c;
    if (keys.isEmpty())
        return true;
    QSet<QString> seen;
    for (const QStringList &row : t.rows) {
        QStringList key;
        for (const int c : keys)
            key << row[c];
        const QString joined = key.join(QChar(0x1F));
        if (seen.contains(joined)) {
            *why = QStringLiteral("the table %1 has two rows with the key %2").arg(table, key.join(QLatin1String(", ")));
            return false;
        }
        seen.insert(joined);
    }
    return true;
}

bool Checker::refersTo(const QString &table, const QString &column, const QStringList &targets, QString *why,
                       const std::function<bool(const QStringList &row)> &applies) const
{
    // A table or column the package lacks has nothing to check, so it passes.
    const auto it = tables.constFind(table);
    if (it == tables.constEnd())
        return true;
    const int at = it->indexOf(column);
    if (at < 0)
        return true;
    QSet<QString> keys;
    for (const QString &target : targets) {
        const auto t = tables.constFind(target);
        if (t == tables.constEnd())
            continue;
        // Each target contributes the values of its first key column, or of column 0 when it has
        // none; targets the package lacks add nothing.
        int keyColumn = -1;
        for (int c = 0; c < t->columns.size() && keyColumn < 0; ++c)
            if (t->columns[c].key)
                keyColumn = c;
        for (const QStringList &row : t->rows)
            keys.insert(row[keyColumn < 0 ? 0 : keyColumn]);
    }
    for (const QStringList &row : it->rows) {
        const QString &value = row[at];
        // A row passes when its reference is null, when the value is found among the targets'
        // keys, or when `applies` rules the row out. The first other row fails, named by its
        // column 0.
        if (value.isEmpty() || keys.contains(value) || (applies && !applies(row)))
            continue;
        *why = QStringLiteral("the column %1.%2 of the row %3 names %4, which the table %5 does not hold")
                   .arg(table, column, row[0], value, targets.join(QLatin1String(" or ")));
        return false;
    }
    return true;
}

// Every action of the execute sequence is one Windows Installer knows (the
// standard actions), a custom action of the package, or a dialog: a name that
// is none of these is a string pool that no longer says what its tables hold,
// and a run would skip it, ending with success and nothing done.
bool Checker::actionsKnown(QString *why) const
{
    static const QSet<QString> standard = {
        QStringLiteral("ADMIN"), QStringLiteral("ADVERTISE"), QStringLiteral("INSTALL"),
        QStringLiteral("AllocateRegistrySpace"), QStringLiteral("AppSearch"), QStringLiteral("BindImage"),
        QStringLiteral("CCPSearch"), QStringLiteral("CostFinalize"), QStringLiteral("CostInitialize"),
        QStringLiteral("CreateFolders"), QStringLiteral("CreateShortcuts"), QStringLiteral("DeleteServices"),
        QStringLiteral("DisableRollback"), QStringLiteral("DuplicateFiles"), QStringLiteral("ExecuteAction"),
        QStringLiteral("FileCost"), QStringLiteral("FindRelatedProducts"), QStringLiteral("ForceReboot"),
        QStringLiteral("InstallAdminPackage"), QStringLiteral("InstallExecute"), QStringLiteral("InstallExecuteAgain"),
        QStringLiteral("InstallFiles"), QStringLiteral("InstallFinalize"), QStringLiteral("InstallInitialize"),
        QStringLiteral("InstallODBC"), QStringLiteral("InstallServices"), QStringLiteral("InstallSFPCatalogFile"),
        QStringLiteral("InstallValidate"), QStringLiteral("IsolateComponents"), QStringLiteral("LaunchConditions"),
        QStringLiteral("MigrateFeatureStates"), QStringLiteral("MoveFiles"), QStringLiteral("MsiConfigureServices"),
        QStringLiteral("MsiPublishAssemblies"), QStringLiteral("MsiUnpublishAssemblies"), QStringLiteral("PatchFiles"),
        QStringLiteral("ProcessComponents"), QStringLiteral("PublishComponents"), QStringLiteral("PublishFeatures"),
        QStringLiteral("PublishProduct"), QStringLiteral("RegisterClassInfo"), QStringLiteral("RegisterComPlus"),
        QStringLiteral("RegisterExtensionInfo"), QStringLiteral("RegisterFonts"), QStringLiteral("RegisterMIMEInfo"),
        QStringLiteral("RegisterProduct"), QStringLiteral("RegisterProgIdInfo"), QStringLiteral("RegisterTypeLibraries"),
        QStringLiteral("RegisterUser"), QStringLiteral("RemoveDuplicateFiles"),
        QStringLiteral("RemoveEnvironmentStrings"), QStringLiteral("RemoveExistingProducts"),
        QStringLiteral("RemoveFiles"), QStringLiteral("RemoveFolders"), QStringLiteral("RemoveIniValues"),
        QStringLiteral("RemoveODBC"), QStringLiteral("RemoveRegistryValues"), QStringLiteral("RemoveShortcuts"),
        QStringLiteral("ResolveSource"), QStringLiteral("RMCCPSearch"), QStringLiteral("ScheduleReboot"),
        QStringLiteral("SelfRegModules"), QStringLiteral("SelfUnregModules"), QStringLiteral("SetODBCFolders"),
        QStringLiteral("StartServices"), QStringLiteral("StopServices"), QStringLiteral("UnpublishComponents"),
        QStringLiteral("UnpublishFeatures"), QStringLiteral("UnregisterClassInfo"),
        QStringLiteral("UnregisterComPlus"), QStringLiteral("UnregisterExtensionInfo"),
        QStringLiteral("UnregisterFonts"), QStringLiteral("UnregisterMIMEInfo"),
        QStringLiteral("UnregisterProgIdInfo"), QStringLiteral("UnregisterTypeLibraries"),
        QStringLiteral("ValidateProductID"), QStringLiteral("WriteEnvironmentStrings"),
        QStringLiteral("WriteIniValues"), QStringLiteral("WriteRegistryValues"),
    };
    // The package's own action names come from column 0 of CustomAction and Dialog; a missing
    // table adds none.
    QSet<QString> own;
    for (const QString &table : {QStringLiteral("CustomAction"), QStringLiteral("Dialog")})
        for (const QStringList &row : tables.value(table).rows)
            own.insert(row.value(0));
    // Copied out with value(), so an absent sequence table reads as one without rows.
    const TableData sequence = tables.value(QStringLiteral("InstallExecuteSequence"));
    const int action = sequence.indexOf(QStringLiteral("Action"));
    for (const QStringList &row : sequence.rows) {
        // Without an Action column each row's name is empty, which neither set holds.
        const QString name = action < 0 ? QString() : row[action];
        if (!standard.contains(name) && !own.contains(name)) {
            *why = QStringLiteral("the InstallExecuteSequence action \"%1\" is no action: neither a standard one nor "
                                  "a custom action or dialog of the package")
                       .arg(name.left(64));
            return false;
        }
    }
    return true;
}

bool Checker::references(QString *why) const
{
    const QString component = QStringLiteral("Component");
    const QString directory = QStringLiteral("Directory");
    const QString feature = QStringLiteral("Feature");
    const TableData components = tables.value(component);
    const int attributes = components.indexOf(QStringLiteral("Attributes"));
    // A component's key path is a file, a registry row (attribute 4) or an
    // ODBC data source (attribute 32, not read here).
    const auto keyPathIs = [attributes](int bits) {
        // keyPathIs(0) holds for rows with neither bit 4 nor bit 32 set, whose KeyPath must be a
        // File. keyPathIs(4) holds for rows with bit 4 set, checked against Registry. So
        // Attributes 36 is checked against Registry only, and 32 against neither.
        return [attributes, bits](const QStringList &row) {
            const int a = attributes < 0 ? 0 : row[attributes].toInt();
            return bits == 0 ? (a & (4 | 32)) == 0 : (a & bits) != 0;
        };
    };
    // An AppSearch signature may name a row in any of these tables.
    const QStringList locators = {QStringLiteral("RegLocator"), QStringLiteral("DrLocator"),
                                  QStringLiteral("CompLocator"), QStringLiteral("IniLocator"),
                                  QStringLiteral("Signature")};
    if (!refersTo(QStringLiteral("File"), QStringLiteral("Component_"), {component}, why)
        || !refersTo(QStringLiteral("FeatureComponents"), QStringLiteral("Feature_"), {feature}, why)
        || !refersTo(QStringLiteral("FeatureComponents"), QStringLiteral("Component_"), {component}, why)
        || !refersTo(component, QStringLiteral("Directory_"), {directory}, why)
        || !refersTo(component, QStringLiteral("KeyPath"), {QStringLiteral("File")}, why, keyPathIs(0))
        || !refersTo(component, QStringLiteral("KeyPath"), {QStringLiteral("Registry")}, why, keyPathIs(4))
        || !refersTo(directory, QStringLiteral("Directory_Parent"), {directory}, why)
        || !refersTo(feature, QStringLiteral("Feature_Parent"), {feature}, why)
        || !refersTo(feature, QStringLiteral("Directory_"), {directory}, why)
        || !refersTo(QStringLiteral("Shortcut"), QStringLiteral("Directory_"), {directory}, why)
        || !refersTo(QStringLiteral("Shortcut"), QStringLiteral("Component_"), {component}, why)
        || !refersTo(QStringLiteral("Registry"), QStringLiteral("Component_"), {component}, why)
        || !refersTo(QStringLiteral("MsiFileHash"), QStringLiteral("File_"), {QStringLiteral("File")}, why)
        || !refersTo(QStringLiteral("AppSearch"), QStringLiteral("Signature_"), locators, why))
        return false;

    // Every component belongs to a feature.
    const TableData links = tables.value(QStringLiteral("FeatureComponents"));
    const int linked = links.indexOf(QStringLiteral("Component_"));
    QSet<QString> inFeatures;
    // inFeatures collects the components that FeatureComponents names, so without that table every
    // component fails.
    for (const QStringList &row : links.rows)
        inFeatures.insert(linked < 0 ? QString() : row[linked]);
    for (const QStringList &row : components.rows)
        if (!inFeatures.contains(row[0])) {
            *why = QStringLiteral("the component %1 belongs to no feature (no row of the table FeatureComponents "
                                  "names it)")
                       .arg(row[0]);
            return false;
        }
    // Every file lies on a medium; every Binary row has its stream.
    const TableData files = tables.value(QStringLiteral("File"));
    const int sequence = files.indexOf(QStringLiteral("Sequence"));
    // last is the highest LastSequence of any Media row, -1 when there is none; a file whose
    // sequence is above it lies on no medium.
    qint64 last = -1;
    const TableData media = tables.value(QStringLiteral("Media"));
    const int lastSequence = media.indexOf(QStringLiteral("LastSequence"));
    for (const QStringList &row : media.rows)
        last = qMax<qint64>(last, lastSequence < 0 ? -1 : row[lastSequence].toLongLong());
    for (const QStringList &row : files.rows)
        if (sequence >= 0 && row[sequence].toLongLong() > last) {
            *why = QStringLiteral("the file %1 has the sequence %2, which no row of the table Media holds")
                       .arg(row[0], row[sequence]);
            return false;
        }
    const TableData binary = tables.value(QStringLiteral("Binary"));
    // A Binary row's data is the stream "Binary.<name>"; a declared size below zero is taken as
    // its absence.
    for (const QStringList &row : binary.rows)
        if (storage.declaredSize(QStringLiteral("Binary.") + row[0]) < 0) {
            *why = QStringLiteral("the stream of the Binary row %1 is missing").arg(row[0]);
            return false;
        }
    return true;
}

bool Checker::run(QString *why)
{
    // Order matters: the pool must be read before any table, since readTable resolves string cells
    // through it.
    if (!readPool(why) || !catalogue(why))
        return false;
    // Key uniqueness for every listed table; the catalogue's own tables were checked while it was
    // read.
    for (const QString &table : order)
        if (!keysUnique(table, why))
            return false;
    // The rows every run needs.
    for (const QString &table : {QStringLiteral("Property"), QStringLiteral("InstallExecuteSequence")})
        if (tables.value(table).rows.isEmpty()) {
            *why = QStringLiteral("the table %1, which every run needs, has no rows").arg(table);
            return false;
        }
    // References are checked before actions; the first failing test's reason is the one reported.
    if (!references(why) || !actionsKnown(why))
        return false;
    // A string the pool says is used that no table uses shows rows lost when
    // a table of the catalogue has no stream and the storage holds sectors
    // no entry owns: the stream's entry went, its rows with it. Otherwise
    // such a count is no damage: a table without rows has no stream, the
    // package library's own UPDATE and DELETE leave a replaced string's count
    // one too high, and package writers do not keep the counts exact (libmsi
    // counts one use for many strings used several times).
    if (streamless.isEmpty() || storage.unownedSectors() == 0)
        return true;
    for (int i = 1; i < strings.size(); ++i)
        if (declaredUses[i] > 0 && uses[i] == 0) {
            *why = QStringLiteral("the string pool holds \"%1\" as used, but no table uses it, and the storage holds "
                                  "%2 sectors no stream owns (a table's rows are lost: its stream is missing)")
                       .arg(strings[i].left(64))
                       .arg(storage.unownedSectors());
            return false;
        }
    return true;
}

} // namespace

void Checker::filledCells(FilledCells *out) const
{
    // Every table read, the catalogue's own included, gets one entry per column in column order; a
    // stream column reports -1, and a table without a stream reports 0 per column.
    out->clear();
    for (auto it = tables.constBegin(); it != tables.constEnd(); ++it) {
        QList<FilledColumn> columns;
        for (int c = 0; c < it->columns.size(); ++c)
            columns.append({it->columns[c].name,
                            it->columns[c].kind == 'v' ? -1 : it->filled.value(c, 0)});
        out->insert(it.key(), columns);
    }
}

bool checkPackageWhole(const PackageStorage &storage, QString *why, FilledCells *filled)
{
    // A fresh Checker per call; filled is written only when the check passes.
    Checker checker(storage);
    if (!checker.run(why))
        return false;
    if (filled)
        checker.filledCells(filled);
    return true;
}

} // namespace winmsi
