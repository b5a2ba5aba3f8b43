// Damaged packages: a corpus of several hundred variants of one package, made
// here from the test-package builder and its storage editor, each opened and
// installed by the engine in its own sandbox. Damage to what the engine reads
// ends the run with 1620 and the log says what is damaged: a table stream
// filled, given a wrong length, declared 0 bytes, missing from the directory
// tree, kept as a storage, renamed or with its name cut, in a loop of the
// tree; a catalogue row renamed; two string-pool lengths shifted; a key
// doubled in each table; each reference column naming nothing; a cabinet
// whose folder or file entry lies, or a File row that lists another length;
// columns typed otherwise. Damage elsewhere may pass; no run crashes, writes
// outside its sandbox, or leaves files or a product when it fails.
#include "msitestutil.h"
#include "testpackage.h"
#include "testsandbox.h"

#include <QTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>

using namespace winmsi_error;

namespace {

// What a variant's run must end with.
enum class Expect { Damaged, Fails, AnyEnd };

struct Variant {
    QString name;
    std::function<bool(const QString &path, QString *error)> damage; // applied to the built package
    TestPackage package;
    Expect expect = Expect::Damaged;
    QString reason; // what the log must say of the damage, when given
};

// The standard package with a launch condition and a custom action, so that
// every table the engine reads is present.
TestPackage basePackage()
{
    TestPackage p = TestPackage::standard();
    p.launchConditions = {{QStringLiteral("VersionNT"), QStringLiteral("Needs Windows NT.")}};
    p.customActions = {{QStringLiteral("SetMarker"), 51, QStringLiteral("MARKER"), QStringLiteral("[ProductName]")}};
    p.executeSequence = TestPackage::standardExecuteSequence();
    p.executeSequence.append({QStringLiteral("SetMarker"), 1450, QString()});
    // Two rows in every table that has a key of its own, so that a key can be
    // doubled in each.
    p.fileHashes = true;
    p.binaries = {{QStringLiteral("Icon"), QByteArray("icon bytes")}};
    p.spareDisks = 1;
    p.launchConditions.append({QStringLiteral("Installed OR VersionNT"), QStringLiteral("Needs Windows NT too.")});
    p.customActions.append({QStringLiteral("SetOther"), 51, QStringLiteral("OTHER"), QStringLiteral("[ProductCode]")});
    p.upgrades.append({p.upgradeCode, QStringLiteral("0.1"), p.productVersion, 0x100, QStringLiteral("OLDERFOUND")});
    p.registryValues.append({QStringLiteral("Tools"), 2, QStringLiteral("Software\\Kestrum\\Scanner"),
                             QStringLiteral("Tools"), QStringLiteral("[INSTALLLOCATION]")});
    return p;
}

// The streams of the tables the engine reads, with the catalogue and the
// string pool.
const QStringList &usedTableStreams()
{
    static const QStringList streams = {
        QStringLiteral("!_Tables"),       QStringLiteral("!_Columns"),      QStringLiteral("!_StringPool"),
        QStringLiteral("!_StringData"),   QStringLiteral("!Property"),      QStringLiteral("!Directory"),
        QStringLiteral("!Component"),     QStringLiteral("!FeatureComponents"), QStringLiteral("!File"),
        QStringLiteral("!Feature"),       QStringLiteral("!Media"),         QStringLiteral("!Shortcut"),
        QStringLiteral("!Registry"),      QStringLiteral("!InstallUISequence"),
        QStringLiteral("!InstallExecuteSequence"), QStringLiteral("!Upgrade"), QStringLiteral("!AppSearch"),
        QStringLiteral("!RegLocator"),    QStringLiteral("!LaunchCondition"), QStringLiteral("!CustomAction"),
        QStringLiteral("!Binary"),        QStringLiteral("!MsiFileHash"),
    };
    return streams;
}

// Integer columns of the base package, each of which the engine reads.
const QStringList &integerColumns()
{
    static const QStringList columns = {
        QStringLiteral("Component.Attributes"),   QStringLiteral("Feature.Display"),
        QStringLiteral("Feature.Level"),          QStringLiteral("Feature.Attributes"),
        QStringLiteral("File.FileSize"),          QStringLiteral("File.Attributes"),
        QStringLiteral("File.Sequence"),          QStringLiteral("Media.DiskId"),
        QStringLiteral("Media.LastSequence"),     QStringLiteral("InstallExecuteSequence.Sequence"),
        QStringLiteral("InstallUISequence.Sequence"), QStringLiteral("Upgrade.Attributes"),
        QStringLiteral("Registry.Root"),          QStringLiteral("RegLocator.Root"),
        QStringLiteral("RegLocator.Type"),        QStringLiteral("CustomAction.Type"),
    };
    return columns;
}

// The byte widths of the columns of each table of the base package, as the
// package writer types them (text and streams 2 bytes, i4 4 bytes), and how
// many of its first columns make its key.
struct Layout {
    QList<int> widths;
    int keys = 1;
};
const QMap<QString, Layout> &layouts()
{
    static const QMap<QString, Layout> l = {
        {QStringLiteral("Property"), {{2, 2}, 1}},
        {QStringLiteral("Directory"), {{2, 2, 2}, 1}},
        {QStringLiteral("Component"), {{2, 2, 2, 2, 2, 2}, 1}},
        {QStringLiteral("FeatureComponents"), {{2, 2}, 2}},
        {QStringLiteral("File"), {{2, 2, 2, 4, 2, 2, 2, 4}, 1}},
        {QStringLiteral("Feature"), {{2, 2, 2, 2, 2, 2, 2, 2}, 1}},
        {QStringLiteral("Shortcut"), {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 1}},
        {QStringLiteral("Registry"), {{2, 2, 2, 2, 2, 2}, 1}},
        {QStringLiteral("InstallUISequence"), {{2, 2, 2}, 1}},
        {QStringLiteral("InstallExecuteSequence"), {{2, 2, 2}, 1}},
        {QStringLiteral("Upgrade"), {{2, 2, 2, 2, 4, 2, 2}, 5}},
        {QStringLiteral("AppSearch"), {{2, 2}, 2}},
        {QStringLiteral("RegLocator"), {{2, 2, 2, 2, 2}, 1}},
        {QStringLiteral("LaunchCondition"), {{2, 2}, 1}},
        {QStringLiteral("CustomAction"), {{2, 2, 2, 2}, 1}},
        {QStringLiteral("Media"), {{2, 4, 2, 2, 2, 2}, 1}},
        {QStringLiteral("Binary"), {{2, 2}, 1}},
        {QStringLiteral("MsiFileHash"), {{2, 2, 4, 4, 4, 4}, 1}},
    };
    return l;
}

using Damage = std::function<bool(const QString &, QString *)>;

// The key of row 1 copied into row 0: two rows with one key.
Damage doubleKey(const QString &table)
{
    return [=](const QString &path, QString *error) {
        const Layout l = layouts().value(table);
        for (int c = 0; c < l.keys; ++c) {
            const qint64 v = TestPackage::cell(path, table, l.widths, c, 1);
            if (v < 0 || !TestPackage::setCell(path, table, l.widths, c, 0, quint32(v), error))
                return false;
        }
        return true;
    };
}

// A reference column of row `row` made to name a string no table keys on.
Damage dangle(const QString &table, int column, int row)
{
    return [=](const QString &path, QString *error) {
        const int bogus = TestPackage::stringIndex(path, QStringLiteral("Attributes"));
        return bogus > 0 && TestPackage::setCell(path, table, layouts().value(table).widths, column, row,
                                                 quint32(bogus), error);
    };
}

// The catalogue row of a table made to name another string.
Damage renameCatalogueRow(const QString &table)
{
    return [=](const QString &path, QString *error) {
        const int from = TestPackage::stringIndex(path, table);
        const int to = TestPackage::stringIndex(path, QStringLiteral("Attributes"));
        bool found = false;
        const bool ok = TestPackage::editStream(path, QStringLiteral("!_Tables"), [&](QByteArray *d) {
            for (int at = 0; at + 2 <= d->size(); at += 2)
                if ((uchar((*d)[at]) | uchar((*d)[at + 1]) << 8) == from) {
                    (*d)[at] = char(to & 0xFF);
                    (*d)[at + 1] = char(to >> 8);
                    found = true;
                }
        }, error);
        return ok && found && from > 0 && to > 0;
    };
}

// The pool's lengths of a string and the next one shifted by a byte against
// each other: the total is unchanged, the two strings are cut elsewhere.
Damage shiftPool(const QString &text)
{
    return [=](const QString &path, QString *error) {
        const int index = TestPackage::stringIndex(path, text);
        return index > 0 && TestPackage::editStream(path, QStringLiteral("!_StringPool"), [index](QByteArray *d) {
            const int at = 4 * index;
            const int a = uchar((*d)[at]) | uchar((*d)[at + 1]) << 8;
            const int b = uchar((*d)[at + 4]) | uchar((*d)[at + 5]) << 8;
            (*d)[at] = char((a - 1) & 0xFF);
            (*d)[at + 1] = char((a - 1) >> 8);
            (*d)[at + 4] = char((b + 1) & 0xFF);
            (*d)[at + 5] = char((b + 1) >> 8);
        }, error);
    };
}

// The string pool's entry of a text and where its bytes lie in the pool's
// text; false without it.
bool poolEntry(const QString &path, const QString &text, int *index, qsizetype *offset)
{
    *index = TestPackage::stringIndex(path, text);
    QByteArray pool;
    QString error;
    if (*index <= 0 || !TestPackage::editStream(path, QStringLiteral("!_StringPool"),
                                                 [&pool](QByteArray *d) { pool = *d; }, &error))
        return false;
    *offset = 0;
    for (int i = 1; i < *index; ++i)
        *offset += uchar(pool[4 * i]) | uchar(pool[4 * i + 1]) << 8;
    return true;
}

// The use count the pool keeps for a text set to `uses`.
Damage poolUses(const QString &text, int uses)
{
    return [=](const QString &path, QString *error) {
        int index = 0;
        qsizetype offset = 0;
        return poolEntry(path, text, &index, &offset)
            && TestPackage::editStream(path, QStringLiteral("!_StringPool"), [&](QByteArray *d) {
                   (*d)[4 * index + 2] = char(uses & 0xFF);
                   (*d)[4 * index + 3] = char(uses >> 8);
               }, error);
    };
}

// The first byte of a text in the pool set to `byte`, and the pool's code
// page (its header) to `codepage` when one is given.
Damage poolByte(const QString &text, char byte, int codepage = -1)
{
    return [=](const QString &path, QString *error) {
        int index = 0;
        qsizetype offset = 0;
        return poolEntry(path, text, &index, &offset)
            && TestPackage::editStream(path, QStringLiteral("!_StringData"),
                                       [&](QByteArray *d) { (*d)[offset] = byte; }, error)
            && (codepage < 0 || TestPackage::setCodePage(path, codepage, error));
    };
}

Damage entry(const QString &stream, const std::function<void(QByteArray *, int)> &edit)
{
    return [=](const QString &path, QString *error) { return TestPackage::editEntry(path, stream, edit, error); };
}

std::function<bool(const QString &, QString *)> fill(const QString &stream, char byte)
{
    return [=](const QString &path, QString *error) {
        return TestPackage::editStream(path, stream, [byte](QByteArray *d) { d->fill(byte); }, error);
    };
}

std::function<bool(const QString &, QString *)> declare(const QString &stream, qint64 delta, bool absolute = false)
{
    return [=](const QString &path, QString *error) {
        const qint64 size = TestPackage::streamSize(path, stream);
        return size >= 0 && TestPackage::cutStream(path, stream, quint32(absolute ? delta : size + delta), error);
    };
}

std::function<bool(const QString &, QString *)> flip(const QString &stream, quint32 seed)
{
    return [=](const QString &path, QString *error) {
        return TestPackage::editStream(path, stream,
                                       [seed](QByteArray *d) {
                                           if (d->isEmpty())
                                               return;
                                           QRandomGenerator g(seed);
                                           const int at = int(g.bounded(quint32(d->size())));
                                           (*d)[at] = char(uchar((*d)[at]) ^ (1u << g.bounded(8u)));
                                       },
                                       error);
    };
}

QStringList listing(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next().mid(folder.size());
    out.sort();
    return out;
}

} // namespace

class TestWinMsiDamaged : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void corpus_data();
    void corpus();
    void damageIsLogged();
    void longStringsReadWhole();
    void lyingCabinetRangesRefusedAtOpen_data();
    void lyingCabinetRangesRefusedAtOpen();

private:
    QTemporaryDir built; // the base package, built once
    QString basePath;
    QList<Variant> variants;

    void makeVariants();
    // Makes the variant's package at `path`; false when the damage could not be made.
    bool make(const Variant &variant, const QString &path, QString *error) const;
};

void TestWinMsiDamaged::initTestCase()
{
    QVERIFY(built.isValid());
    basePath = built.filePath(QStringLiteral("base.msi"));
    QString error;
    QVERIFY2(basePackage().build(basePath, &error), qPrintable(error));
    makeVariants();
    // The undamaged package installs: the corpus measures damage, not the package.
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("ok.msi"));
    QVERIFY(QFile::copy(basePath, path));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    MSIHANDLE h = 0;
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiDoActionW(h, u"INSTALL"), UINT(ERROR_SUCCESS));
    MsiCloseHandle(h);
    QVERIFY(QFileInfo::exists(sandbox.hostPath(QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll"))));
}

void TestWinMsiDamaged::makeVariants()
{
    variants.clear();
    const TestPackage base = basePackage();
    for (const QString &stream : usedTableStreams()) {
        variants.append({stream + QStringLiteral(" filled with 0xFF"), fill(stream, char(0xFF)), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" filled with zeros"), fill(stream, 0), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares 2 GB"), declare(stream, 0x80000000LL, true), {},
                         Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares a byte more"), declare(stream, 1), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares a byte less"), declare(stream, -1), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares 64 KiB more"), declare(stream, 65536), {},
                         Expect::Damaged});
        for (quint32 seed = 1; seed <= 8; ++seed)
            variants.append({stream + QStringLiteral(" with bit flip %1").arg(seed), flip(stream, seed * 7919u), {},
                             Expect::AnyEnd});
    }
    // The catalogue against the storage: a table stream declared empty, kept
    // as a storage, renamed or with its name cut, in a loop of the directory
    // tree.
    for (const QString &stream : usedTableStreams()) {
        const QString table = stream.mid(1);
        const bool pool = table.startsWith(QLatin1String("_String"));
        variants.append({stream + QStringLiteral(" declares 0 bytes"), declare(stream, 0, true), {}, Expect::Damaged,
                         pool ? QStringLiteral("string pool") : table});
        // A missing table reads as a table without rows; what shows the loss
        // is what the others say of it (strings no table uses any more, rows
        // naming its keys, the rows every run needs). The file hashes alone
        // share every string with the File table: without them the package
        // reads as one without hashes, and the lengths are still compared.
        variants.append({stream + QStringLiteral(" missing"),
                         [stream](const QString &path, QString *error) {
                             return TestPackage::removeStream(path, stream, error);
                         },
                         {}, stream == QLatin1String("!MsiFileHash") ? Expect::AnyEnd : Expect::Damaged, QString()});
        variants.append({stream + QStringLiteral(" typed as a storage"),
                         entry(stream, [](QByteArray *e, int) { (*e)[66] = 1; }), {}, Expect::Damaged,
                         pool ? QString() : QStringLiteral("kept as a storage")});
        variants.append({stream + QStringLiteral(" renamed"),
                         entry(stream, [](QByteArray *e, int) { (*e)[2] = char(uchar((*e)[2]) ^ 1); }), {},
                         Expect::Damaged, QString()});
        variants.append({stream + QStringLiteral(" with its name length cut"),
                         entry(stream, [](QByteArray *e, int) { (*e)[64] = char(uchar((*e)[64]) - 2); }), {},
                         Expect::Damaged, QStringLiteral("name of the storage's directory entry")});
        variants.append({stream + QStringLiteral(" in a directory loop"),
                         entry(stream, [](QByteArray *e, int index) {
                             for (int k = 0; k < 4; ++k)
                                 (*e)[68 + k] = char((index >> (8 * k)) & 0xFF);
                         }),
                         {}, Expect::Damaged, QStringLiteral("directory tree loops")});
        if (!table.startsWith(QLatin1Char('_'))) {
            variants.append({table + QStringLiteral(" renamed in the catalogue"), renameCatalogueRow(table), {},
                             Expect::Damaged, QStringLiteral("catalogue")});
            variants.append({table + QStringLiteral(" shifted in the string pool"), shiftPool(table), {},
                             Expect::Damaged, QStringLiteral("damaged")});
        }
    }
    for (auto it = layouts().cbegin(); it != layouts().cend(); ++it)
        variants.append({it.key() + QStringLiteral(" with a key twice"), doubleKey(it.key()), {}, Expect::Damaged,
                         QStringLiteral("the table %1 has two rows with the key").arg(it.key())});
    // Every reference column names something its table does not hold.
    const QList<std::tuple<QString, QString, int, int>> references = {
        {QStringLiteral("File"), QStringLiteral("Component_"), 1, 0},
        {QStringLiteral("FeatureComponents"), QStringLiteral("Feature_"), 0, 0},
        {QStringLiteral("FeatureComponents"), QStringLiteral("Component_"), 1, 0},
        {QStringLiteral("Component"), QStringLiteral("Directory_"), 2, 0},
        {QStringLiteral("Component"), QStringLiteral("KeyPath"), 5, 0},
        {QStringLiteral("Directory"), QStringLiteral("Directory_Parent"), 1, 1},
        {QStringLiteral("Feature"), QStringLiteral("Feature_Parent"), 1, 0},
        {QStringLiteral("Feature"), QStringLiteral("Directory_"), 6, 0},
        {QStringLiteral("Shortcut"), QStringLiteral("Directory_"), 1, 0},
        {QStringLiteral("Shortcut"), QStringLiteral("Component_"), 3, 0},
        {QStringLiteral("Registry"), QStringLiteral("Component_"), 5, 0},
        {QStringLiteral("AppSearch"), QStringLiteral("Signature_"), 1, 0},
        {QStringLiteral("MsiFileHash"), QStringLiteral("File_"), 0, 0},
    };
    for (const auto &[table, column, index, row] : references)
        variants.append({QStringLiteral("%1.%2 names nothing").arg(table, column), dangle(table, index, row), {},
                         Expect::Damaged, QStringLiteral("%1.%2").arg(table, column)});
    // Cabinet lies: what the package lists is not what the cabinet holds.
    const QString cab = QStringLiteral("cab1.cab");
    const auto cabinet = [cab](const std::function<void(QByteArray *)> &edit) -> Damage {
        return [=](const QString &path, QString *error) { return TestPackage::editStream(path, cab, edit, error); };
    };
    variants.append({QStringLiteral("cabinet folder says no compression"),
                     cabinet([](QByteArray *d) { (*d)[42] = 0; (*d)[43] = 0; }), {}, Expect::Damaged,
                     QStringLiteral("cab1.cab")});
    // An execute sequence whose action names turned into other strings of
    // the pool: the run would skip them and end with nothing done.
    for (const QString &action : {QStringLiteral("InstallFiles"), QStringLiteral("InstallFinalize")})
        variants.append({QStringLiteral("InstallExecuteSequence names %1 as a string that is no action").arg(action),
                         [action](const QString &path, QString *error) {
                             // A key cannot be updated: the row goes, one with the other name comes.
                             return TestPackage::editWithSql(
                                 path,
                                 {QStringLiteral("DELETE FROM `InstallExecuteSequence` WHERE `Action` = '%1'").arg(action),
                                  QStringLiteral("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
                                                 "VALUES ('Kestrum', 4000)")},
                                 error);
                         },
                         {}, Expect::Damaged, QStringLiteral("\"Kestrum\" is no action")});
    {
        // Without the files' hashes, only the cabinet's own layout shows it.
        TestPackage p = base;
        p.fileHashes = false;
        variants.append({QStringLiteral("cabinet folder says no compression, no file hashes"),
                         cabinet([](QByteArray *d) { (*d)[42] = 0; (*d)[43] = 0; }), p, Expect::Damaged,
                         QStringLiteral("says it is not compressed")});
    }
    for (const int size : {0, 1})
        variants.append({QStringLiteral("cabinet file entry declares %1 bytes").arg(size),
                         cabinet([size](QByteArray *d) {
                             const int files = uchar((*d)[16]) | uchar((*d)[17]) << 8;
                             (*d)[files] = char(size);
                             (*d)[files + 1] = (*d)[files + 2] = (*d)[files + 3] = 0;
                         }),
                         {}, Expect::Damaged, QStringLiteral("cab1.cab")});
    {
        // A stored cabinet with two bytes of its first file changed so that
        // its data block's checksum (a XOR of 32-bit words) still holds:
        // only the file's MD5, taken as it is unpacked, shows it.
        TestPackage p = base;
        p.compress = false;
        variants.append({QStringLiteral("two bytes of a file changed in a stored cabinet, its checksum still right"),
                         cabinet([](QByteArray *d) {
                             const int data = uchar((*d)[36]) | uchar((*d)[37]) << 8 | uchar((*d)[38]) << 16;
                             for (const int at : {data + 8 + 10, data + 8 + 14})
                                 (*d)[at] = char((*d)[at] ^ 1);
                         }),
                         p, Expect::Damaged,
                         QStringLiteral("The cabinet cab1.cab does not hold what the package lists: the file F1 in the "
                                        "cabinet does not have the MD5 hash the package lists")});
    }
    // A File row that lists another length than the cabinet holds.
    variants.append({QStringLiteral("File.FileSize a byte more than the cabinet holds"),
                     [](const QString &path, QString *error) {
                         const QList<int> widths = layouts().value(QStringLiteral("File")).widths;
                         const qint64 size = TestPackage::cell(path, QStringLiteral("File"), widths, 3, 0);
                         return size > 0
                             && TestPackage::setCell(path, QStringLiteral("File"), widths, 3, 0, quint32(size + 1),
                                                     error);
                     },
                     {}, Expect::Damaged, QStringLiteral("bytes for the file")});
    // An integer column whose type in _Columns is 0 (no type the library
    // reads): its table would read without rows.
    for (const QString &column : integerColumns())
        variants.append({column + QStringLiteral(" typed 0"),
                         [column](const QString &path, QString *error) {
                             const QList<int> widths = {2, 2, 2, 2}; // Table, Number, Name, Type
                             const int table = TestPackage::stringIndex(path, column.section(QLatin1Char('.'), 0, 0));
                             const int name = TestPackage::stringIndex(path, column.section(QLatin1Char('.'), 1));
                             const qint64 rows = TestPackage::streamSize(path, QStringLiteral("!_Columns")) / 8;
                             for (int row = 0; row < rows; ++row)
                                 if (TestPackage::cell(path, QStringLiteral("_Columns"), widths, 0, int(row)) == table
                                     && TestPackage::cell(path, QStringLiteral("_Columns"), widths, 2, int(row)) == name)
                                     return TestPackage::setCell(path, QStringLiteral("_Columns"), widths, 3, int(row),
                                                                 0x8000, error);
                             *error = QStringLiteral("no _Columns row for %1").arg(column);
                             return false;
                         },
                         {}, Expect::Damaged, QStringLiteral("has a type no table holds")});
    for (const QString &column : integerColumns()) {
        TestPackage p = base;
        p.columnTypes.insert(column, QStringLiteral("S72"));
        variants.append({column + QStringLiteral(" typed as text"), {}, p, Expect::Damaged});
        p.columnTypes.insert(column, QStringLiteral("s72"));
        variants.append({column + QStringLiteral(" typed as required text"), {}, p, Expect::Damaged});
    }
    // An integer one byte wide (i1, I1) is no type a package holds: the
    // library reads such a column otherwise than it is written (a feature's
    // level, an action's place in its sequence).
    for (const QString &column : integerColumns())
        for (const bool nullable : {false, true})
            variants.append({column + (nullable ? QStringLiteral(" typed as I1") : QStringLiteral(" typed as i1")),
                             [column, nullable](const QString &path, QString *error) {
                                 const QList<int> widths = {2, 2, 2, 2}; // Table, Number, Name, Type
                                 const int table =
                                     TestPackage::stringIndex(path, column.section(QLatin1Char('.'), 0, 0));
                                 const int name = TestPackage::stringIndex(path, column.section(QLatin1Char('.'), 1));
                                 const qint64 rows = TestPackage::streamSize(path, QStringLiteral("!_Columns")) / 8;
                                 for (int row = 0; row < rows; ++row)
                                     if (TestPackage::cell(path, QStringLiteral("_Columns"), widths, 0, row) == table
                                         && TestPackage::cell(path, QStringLiteral("_Columns"), widths, 2, row) == name) {
                                         // The stored type is the type plus 0x8000; its low byte the width.
                                         quint32 type = quint32(
                                             TestPackage::cell(path, QStringLiteral("_Columns"), widths, 3, row));
                                         type = (type & ~0x10FFu) | 1u | (nullable ? 0x1000u : 0u);
                                         return TestPackage::setCell(path, QStringLiteral("_Columns"), widths, 3, row,
                                                                     type, error);
                                     }
                                 *error = QStringLiteral("no _Columns row for %1").arg(column);
                                 return false;
                             },
                             {}, Expect::Damaged, QStringLiteral("has a type no table holds")});
    {
        TestPackage p = base;
        p.columnTypes.insert(QStringLiteral("Binary.Data"), QStringLiteral("S72"));
        variants.append({QStringLiteral("Binary.Data typed as text"), {}, p, Expect::Damaged});
    }
    // A string pool the package library cannot load whole: it reads the
    // strings it could not load as empty, and a run would go on with a
    // folder, a key or an action missing.
    // (An action name the library cannot load is also no action.)
    for (const QString &text : {QStringLiteral("Scanner"), QStringLiteral("INSTALLLOCATION"),
                                QStringLiteral("InstallFiles")}) {
        const QString reason = text == QLatin1String("InstallFiles") ? QString() : QStringLiteral("package library");
        variants.append({QStringLiteral("string pool keeps %1 with no use").arg(text), poolUses(text, 0), {},
                         Expect::Damaged, reason});
        variants.append({QStringLiteral("string pool text of %1 starts with a zero byte").arg(text),
                         poolByte(text, 0), {}, Expect::Damaged, reason});
        variants.append({QStringLiteral("string pool text of %1 is no UTF-8").arg(text), poolByte(text, char(0xFF), 65001),
                         {}, Expect::Damaged, reason});
        variants.append({QStringLiteral("string pool text of %1 is not in code page 1252").arg(text),
                         poolByte(text, char(0x81), 1252), {}, Expect::Damaged, reason});
    }
    // A code page the library does not know: it refuses the whole package.
    variants.append({QStringLiteral("string pool in an unknown code page"),
                     [](const QString &path, QString *error) { return TestPackage::setCodePage(path, 12345, error); },
                     {}, Expect::Damaged, QStringLiteral("package library")});
    // A folder name the pool keeps no text for (as wixl writes a name the
    // package's code page cannot carry): an entry of no length and no use.
    variants.append({QStringLiteral("Directory.DefaultDir names an empty entry of the string pool"),
                     [](const QString &path, QString *error) {
                         QByteArray pool;
                         if (!TestPackage::editStream(path, QStringLiteral("!_StringPool"),
                                                      [&pool](QByteArray *d) { pool = *d; }, error))
                             return false;
                         int empty = 0;
                         for (int i = 1; 4 * i + 4 <= pool.size() && empty == 0; ++i)
                             if (pool.mid(4 * i, 4) == QByteArray(4, '\0'))
                                 empty = i;
                         const QList<int> widths = layouts().value(QStringLiteral("Directory")).widths;
                         const int key = TestPackage::stringIndex(path, QStringLiteral("INSTALLLOCATION"));
                         for (int row = 0; empty > 0 && row < 16; ++row)
                             if (TestPackage::cell(path, QStringLiteral("Directory"), widths, 0, row) == key)
                                 return TestPackage::setCell(path, QStringLiteral("Directory"), widths, 2, row,
                                                             quint32(empty), error);
                         *error = QStringLiteral("no empty pool entry or no INSTALLLOCATION row");
                         return false;
                     },
                     {}, Expect::Damaged, QStringLiteral("Directory.DefaultDir")});
    {
        // A text of 64 KiB or more that the pool counts used twice (as
        // other package writers count): the library reads the entry of its
        // length otherwise than it is written, and loses the strings after it.
        TestPackage p = base;
        p.properties.insert(QStringLiteral("LONGVALUE"), QString(70000, QLatin1Char('x')));
        variants.append({QStringLiteral("string pool holds a long text used twice"),
                         [](const QString &path, QString *error) {
                             bool found = false;
                             const bool ok = TestPackage::editStream(path, QStringLiteral("!_StringPool"),
                                                                     [&found](QByteArray *d) {
                                 for (int at = 4; at + 8 <= d->size() && !found; at += 4)
                                     if ((*d)[at] == 0 && (*d)[at + 1] == 0 && (*d)[at + 2] != 0) {
                                         (*d)[at + 6] = 2;
                                         found = true;
                                     }
                             }, error);
                             return ok && found;
                         },
                         p, Expect::Damaged, QStringLiteral("package library")});
    }
    // The cabinet is read when the files are placed: a failed run, not a damaged table.
    variants.append({QStringLiteral("cabinet filled with 0xFF"), fill(QStringLiteral("cab1.cab"), char(0xFF)), {},
                     Expect::Fails});
    variants.append({QStringLiteral("cabinet declares 2 GB"), declare(QStringLiteral("cab1.cab"), 0x80000000LL, true),
                     {}, Expect::Fails});
    // Streams no install reads.
    for (const QString &stream : {QStringLiteral("\005SummaryInformation"), QStringLiteral("Binary.License")}) {
        variants.append({stream.mid(stream.startsWith(QLatin1Char('\005')) ? 1 : 0) + QStringLiteral(" filled with 0xFF"),
                         fill(stream, char(0xFF)), {}, Expect::AnyEnd});
        for (quint32 seed = 1; seed <= 4; ++seed)
            variants.append({stream.mid(stream.startsWith(QLatin1Char('\005')) ? 1 : 0)
                                 + QStringLiteral(" with bit flip %1").arg(seed),
                             flip(stream, seed * 104729u), {}, Expect::AnyEnd});
    }
}

bool TestWinMsiDamaged::make(const Variant &variant, const QString &path, QString *error) const
{
    if (!variant.damage)
        return variant.package.build(path, error);
    QFile::remove(path);
    // A damage to a package of its own, or to the base package.
    if (!variant.package.files.isEmpty())
        return variant.package.build(path, error) && variant.damage(path, error);
    return QFile::copy(basePath, path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner)
        && variant.damage(path, error);
}

void TestWinMsiDamaged::corpus_data()
{
    // The variants are made once in initTestCase; each row names one.
    // WINMSI_CORPUS_SHARD "k/n" runs every n-th variant from the k-th, so
    // that the corpus can run as n tests side by side.
    const QStringList shard = qEnvironmentVariable("WINMSI_CORPUS_SHARD").split(QLatin1Char('/'));
    const int count = shard.size() == 2 ? qMax(1, shard[1].toInt()) : 1;
    const int first = shard.size() == 2 ? shard[0].toInt() : 0;
    QTest::addColumn<int>("index");
    for (int i = first; i < variants.size(); i += count)
        QTest::newRow(qPrintable(variants[i].name)) << i;
}

void TestWinMsiDamaged::corpus()
{
    QFETCH(int, index);
    const Variant &variant = variants[index];
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid());
    const QString path = sandbox.packagePath(QStringLiteral("damaged.msi"));
    QString error;
    QVERIFY2(make(variant, path, &error), qPrintable(error));
    const QString outside = QFileInfo(path).absolutePath();
    const QStringList outsideBefore = listing(outside);
    QFile package(path);
    QVERIFY(package.open(QIODevice::ReadOnly));
    const QByteArray packageBefore = package.readAll();
    package.close();

    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    const QString logPath = sandbox.root() + QStringLiteral("/run.log");
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(logPath).c_str(), 0), UINT(ERROR_SUCCESS));
    MSIHANDLE h = 0;
    UINT result = MsiOpenPackageW(W(path).c_str(), &h);
    if (result == ERROR_SUCCESS) {
        result = MsiDoActionW(h, u"INSTALL");
        MsiCloseHandle(h);
    }
    MsiEnableLogW(0, nullptr, 0);
    // A damaged package says so; where a row knows more, the log names the
    // damage itself.
    const QString reason = variant.reason.isEmpty() && variant.expect == Expect::Damaged ? QStringLiteral("damaged")
                                                                                         : variant.reason;
    if (!reason.isEmpty()) {
        // The damage is named where the run's failure is.
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(reason), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(reason, text.right(1500))));
    }

    switch (variant.expect) {
    case Expect::Damaged:
        QCOMPARE(result, UINT(ERROR_INSTALL_PACKAGE_INVALID));
        break;
    case Expect::Fails:
        QVERIFY2(result != ERROR_SUCCESS, "a run that reads a damaged stream succeeded");
        break;
    case Expect::AnyEnd:
        QVERIFY2(result == ERROR_SUCCESS || result == ERROR_INSTALL_FAILURE
                     || result == ERROR_INSTALL_PACKAGE_INVALID,
                 qPrintable(QString::number(result)));
        break;
    }
    // Nothing changed outside the sandbox, the package included.
    QCOMPARE(listing(outside), outsideBefore);
    QVERIFY(package.open(QIODevice::ReadOnly));
    QVERIFY(package.readAll() == packageBefore);
    // A failed run leaves no product and none of its files.
    if (result != ERROR_SUCCESS) {
        QCOMPARE(int(MsiQueryProductStateW(W(TestPackage::standard().productCode).c_str())),
                 int(INSTALLSTATE_UNKNOWN));
        for (const QString &entry : sandbox.entries())
            QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/")), qPrintable(entry));
    }
}

// The reason of a damaged table reaches the caller's error record and the log.
void TestWinMsiDamaged::damageIsLogged()
{
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("damaged.msi"));
    QString error;
    QVERIFY(QFile::copy(basePath, path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY2(fill(QStringLiteral("!File"), char(0xFF))(path, &error), qPrintable(error));
    const QString logPath = sandbox.root() + QStringLiteral("/install.log");
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(logPath).c_str(), 0), UINT(ERROR_SUCCESS));
    MSIHANDLE h = 0;
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_INSTALL_PACKAGE_INVALID));
    const MSIHANDLE record = MsiGetLastErrorRecord();
    QVERIFY(record != 0);
    const QString reason = recordString(record, 2);
    MsiCloseHandle(record);
    MsiEnableLogW(0, nullptr, 0);
    QVERIFY2(reason.contains(QLatin1String("table File")), qPrintable(reason));
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY2(text.contains(QLatin1String("1620")) && text.contains(QLatin1String("table File")), qPrintable(text));
}

// A string of 64 KiB or more takes two entries of the string pool: the
// package is whole, and the strings after it keep their indexes.
void TestWinMsiDamaged::longStringsReadWhole()
{
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("long.msi"));
    TestPackage p = basePackage();
    p.properties.insert(QStringLiteral("LONGVALUE"), QString(70000, QLatin1Char('x')));
    QString error;
    QVERIFY2(p.build(path, &error), qPrintable(error));
    MSIHANDLE h = 0;
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_SUCCESS));
    QCOMPARE(msiProperty(h, QStringLiteral("LONGVALUE")), QString(70000, QLatin1Char('x')));
    QCOMPARE(msiProperty(h, QStringLiteral("ProductName")), p.productName);
    MsiCloseHandle(h);
}

void TestWinMsiDamaged::lyingCabinetRangesRefusedAtOpen_data()
{
    QTest::addColumn<bool>("compress");
    QTest::addColumn<int>("field"); // 0 the length, 4 the offset in its folder
    QTest::addColumn<int>("change");
    QTest::addColumn<int>("file"); // which file entry of the cabinet
    for (const bool compress : {true, false})
        for (const int field : {0, 4})
            for (const int change : {1, -1})
                for (const int file : {1, 2})
                    QTest::addRow("%s, file %d's %s %s", compress ? "compressed" : "stored", file + 1,
                                  field ? "offset" : "length", change > 0 ? "a byte more" : "a byte less")
                        << compress << field << change << file;
}

// A cabinet whose file entry says a range one byte off (its offset in its
// folder, or its length), in a package without file hashes, where nothing but
// the cabinet's layout can show it: the open ends 1620 naming the cabinet,
// before anything is done.
void TestWinMsiDamaged::lyingCabinetRangesRefusedAtOpen()
{
    QFETCH(bool, compress);
    QFETCH(int, field);
    QFETCH(int, change);
    QFETCH(int, file);
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid());
    TestPackage p = basePackage();
    p.fileHashes = false;
    p.compress = compress;
    const QString path = sandbox.packagePath(QStringLiteral("lies.msi"));
    QString error;
    QVERIFY2(p.build(path, &error), qPrintable(error));
    bool edited = false;
    QVERIFY2(TestPackage::editStream(path, QStringLiteral("cab1.cab"), [&](QByteArray *d) {
                 qsizetype at = uchar((*d)[16]) | uchar((*d)[17]) << 8 | uchar((*d)[18]) << 16;
                 for (int i = 0; i < file && at > 0; ++i) {
                     const qsizetype end = d->indexOf('\0', at + 16);
                     at = end < 0 ? -1 : end + 1;
                 }
                 if (at <= 0 || at + 8 > d->size())
                     return;
                 quint32 v = 0;
                 for (int k = 3; k >= 0; --k)
                     v = v << 8 | uchar((*d)[at + field + k]);
                 v = quint32(qint64(v) + change);
                 for (int k = 0; k < 4; ++k)
                     (*d)[at + field + k] = char((v >> (8 * k)) & 0xFF);
                 edited = true;
             }, &error),
             qPrintable(error));
    QVERIFY(edited);
    const QStringList before = sandbox.entries(true);
    MSIHANDLE h = 0;
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_INSTALL_PACKAGE_INVALID));
    const MSIHANDLE record = MsiGetLastErrorRecord();
    QVERIFY(record);
    const QString why = recordString(record, 2);
    MsiCloseHandle(record);
    QVERIFY2(why.contains(QLatin1String("the cabinet cab1.cab does not hold what the package lists")), qPrintable(why));
    QCOMPARE(sandbox.entries(true), before);
}

QTEST_GUILESS_MAIN(TestWinMsiDamaged)
#include "tst_winmsi_damaged.moc"
