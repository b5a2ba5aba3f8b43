/*
 * Builds Windows Installer test packages from a TestPackage description, and changes built
 * packages for tests. build turns the description into Table rows and writes each table as a
 * tab-separated .idt file in a temporary folder. It packs the file data into a cabinet with
 * libgcab, imports the tables into a new libmsi database, adds the licence, binaries and embedded
 * cabinet as streams through SQL, then sets the summary information and commits. editWithSql
 * changes a finished package through libmsi. The byte-level helpers parse the compound file into a
 * Storage and write the whole file back through withStorage, at its old length. setCodePage,
 * stringIndex, cell and setCell are built on editStream.
 */
#include "testpackage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QtEndian>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>

#include <libgcab.h>
#include <libmsi.h>

namespace {

// One table as build collects it: columns, types and keys become the three header lines of its
// .idt file, and each row holds one value per column, in column order.
struct Table {
    QString name;
    QStringList columns, types, keys;
    QList<QStringList> rows;
};

// Name-based version 5 UUID under a fixed namespace, returned as an upper-case string in braces,
// so the same seed always gives the same GUID; build uses it for component ids and the package
// code.
QString guidFor(const QString &seed)
{
    static const QUuid ns(QStringLiteral("{6ba7b811-9dad-11d1-80b4-00c04fd430c8}"));
    return QUuid::createUuidV5(ns, seed).toString().toUpper();
}

// Keeps ASCII letters, digits and '_' and turns every other character into '_', so
// "C_Tools_My-Dir" becomes "C_Tools_My_Dir".
QString identifier(const QString &s)
{
    QString out;
    for (const QChar c : s)
        out += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('_') ? c : QLatin1Char('_');
    return out;
}

// Writes <dir>/<name>.idt: a column-name line, a type line, then a line with the table name
// followed by its keys, then one line per row, every line ending in CRLF.
bool writeIdt(const QString &dir, const Table &t, QString *error)
{
    QFile f(dir + QLatin1Char('/') + t.name + QLatin1String(".idt"));
    if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1").arg(f.fileName());
        return false;
    }
    // Values are joined by tabs without escaping, so a tab or line break inside a value would
    // split its row; the loop below rejects such values before anything is written.
    QByteArray out = t.columns.join(QLatin1Char('\t')).toUtf8() + "\r\n";
    out += t.types.join(QLatin1Char('\t')).toUtf8() + "\r\n";
    out += (QStringList{t.name} + t.keys).join(QLatin1Char('\t')).toUtf8() + "\r\n";
    for (const QStringList &row : t.rows) {
        for (const QString &v : row)
            if (v.contains(QLatin1Char('\t')) || v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char('\r'))) {
                *error = QStringLiteral("value with a tab or a line break in %1").arg(t.name);
                return false;
            }
        out += row.join(QLatin1Char('\t')).toUtf8() + "\r\n";
    }
    // A short write gives false; the file is closed when f goes out of scope.
    return f.write(out) == out.size();
}

// Takes the message out of a GError and clears the pointer to null, so the same GError* can be
// passed to the next call; a null error gives "unknown error".
QString takeError(GError *&err)
{
    const QString s = err ? QString::fromUtf8(err->message) : QStringLiteral("unknown error");
    g_clear_error(&err);
    return s;
}

// Writes every entry into one cabinet folder, MSZIP-compressed or stored. Entry names are the File
// table keys, so each cabinet member matches its File row.
bool writeCabinet(const QString &path, const QList<QPair<QString, QByteArray>> &entries, bool compress,
                  QString *error)
{
    GCabCabinet *cab = gcab_cabinet_new();
    GCabFolder *folder = gcab_folder_new(compress ? GCAB_COMPRESSION_MSZIP : GCAB_COMPRESSION_NONE);
    GError *err = nullptr;
    bool ok = true;
    for (const auto &e : entries) {
        GBytes *bytes = g_bytes_new(e.second.constData(), gsize(e.second.size()));
        GCabFile *file = gcab_file_new_with_bytes(e.first.toUtf8().constData(), bytes);
        g_bytes_unref(bytes);
        // The first failing add stops the loop, and its GError stays in err for the message
        // written below.
        ok = gcab_folder_add_file(folder, file, FALSE, nullptr, &err);
        g_object_unref(file);
        if (!ok)
            break;
    }
    ok = ok && gcab_cabinet_add_folder(cab, folder, &err);
    GFile *out = g_file_new_for_path(path.toLocal8Bit().constData());
    // The output file is only created or replaced once the folder has been added to the cabinet
    // without error.
    GFileOutputStream *stream = ok ? g_file_replace(out, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &err) : nullptr;
    ok = ok && stream;
    ok = ok && gcab_cabinet_write_simple(cab, G_OUTPUT_STREAM(stream), nullptr, nullptr, nullptr, &err);
    if (stream) {
        // The stream is closed even after an earlier failure, but a close error is only recorded
        // when nothing failed before, so err keeps the first error.
        ok = g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr, ok ? &err : nullptr) && ok;
        g_object_unref(stream);
    }
    // On every path, failing or not, out, folder and cab are released below.
    if (!ok)
        *error = QStringLiteral("cabinet: %1").arg(takeError(err));
    g_object_unref(out);
    g_object_unref(folder);
    g_object_unref(cab);
    return ok;
}

// Prepares one SQL statement, runs it with params as its bound values (null when it takes none),
// then closes and releases the query. On failure the message starts with the SQL text.
bool runSql(LibmsiDatabase *db, const char *sql, LibmsiRecord *params, QString *error)
{
    GError *err = nullptr;
    LibmsiQuery *q = libmsi_query_new(db, sql, &err);
    bool ok = q && libmsi_query_execute(q, params, &err);
    if (q) {
        libmsi_query_close(q, nullptr);
        g_object_unref(q);
    }
    if (!ok)
        *error = QStringLiteral("%1: %2").arg(QString::fromUtf8(sql), takeError(err));
    return ok;
}

} // namespace

// Zero-filled data of the given size in the Driver feature and INSTALLLOCATION. Only the first
// byte of each 4096-byte block is set, from a linear congruential sequence that always starts from
// 80, so the same size always gives the same bytes. For a size of 10000, only offsets 0, 4096 and
// 8192 are set.
TestPackage::File TestPackage::largeFile(const QString &name, qsizetype size)
{
    File f{QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), name, QByteArray(size, 0), QString()};
    quint32 state = 80;
    for (qsizetype at = 0; at < size; at += 4096) {
        state = state * 1103515245u + 12345u;
        f.data[at] = char(state >> 16);
    }
    return f;
}

// The default InstallExecuteSequence, used by build when executeSequence is empty. Actions run by
// their Sequence numbers, not by their place in this list.
QList<TestPackage::SequenceRow> TestPackage::standardExecuteSequence()
{
    return {
        {QStringLiteral("FindRelatedProducts"), 25, QString()},
        {QStringLiteral("AppSearch"), 50, QString()},
        {QStringLiteral("LaunchConditions"), 100, QString()},
        {QStringLiteral("CostInitialize"), 800, QString()},
        {QStringLiteral("FileCost"), 900, QString()},
        {QStringLiteral("CostFinalize"), 1000, QString()},
        {QStringLiteral("InstallValidate"), 1400, QString()},
        {QStringLiteral("InstallInitialize"), 1500, QString()},
        {QStringLiteral("RemoveExistingProducts"), 1510, QString()},
        {QStringLiteral("ProcessComponents"), 1600, QString()},
        {QStringLiteral("RemoveShortcuts"), 3200, QString()},
        {QStringLiteral("RemoveRegistryValues"), 2600, QString()},
        {QStringLiteral("RemoveFiles"), 3500, QString()},
        {QStringLiteral("RemoveFolders"), 3600, QString()},
        {QStringLiteral("CreateFolders"), 3700, QString()},
        {QStringLiteral("InstallFiles"), 4000, QString()},
        {QStringLiteral("CreateShortcuts"), 4500, QString()},
        {QStringLiteral("WriteRegistryValues"), 5000, QString()},
        {QStringLiteral("RegisterProduct"), 6100, QString()},
        {QStringLiteral("PublishFeatures"), 6300, QString()},
        {QStringLiteral("PublishProduct"), 6400, QString()},
        {QStringLiteral("InstallFinalize"), 6600, QString()},
    };
}

// A complete sample package. The desktop shortcut's condition tests INSTALLDESKTOPSHORTCUT, which
// is set to "1" here. OLDERFOUND, filled by the Upgrade row, is listed in SecureCustomProperties
// and is used inside the first registry search's key. The second search reads the value the
// registry row writes.
TestPackage TestPackage::standard()
{
    TestPackage p;
    p.properties.insert(QStringLiteral("INSTALLDESKTOPSHORTCUT"), QStringLiteral("1"));
    p.properties.insert(QStringLiteral("SecureCustomProperties"), QStringLiteral("OLDERFOUND"));
    p.directories = {
        {QStringLiteral("ProgramFilesFolder"), QStringLiteral("TARGETDIR"), QStringLiteral(".")},
        {QStringLiteral("KestrumDir"), QStringLiteral("ProgramFilesFolder"), QStringLiteral("Kestrum")},
        {QStringLiteral("INSTALLLOCATION"), QStringLiteral("KestrumDir"), QStringLiteral("Scanner")},
        {QStringLiteral("DriversDir"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("drivers")},
        {QStringLiteral("ProgramMenuFolder"), QStringLiteral("TARGETDIR"), QStringLiteral(".")},
        {QStringLiteral("PRODUCTSTARTMENUFOLDER"), QStringLiteral("ProgramMenuFolder"),
         QStringLiteral("Kestrum Scanner")},
        {QStringLiteral("DesktopFolder"), QStringLiteral("TARGETDIR"), QStringLiteral(".")},
    };
    p.features = {
        {QStringLiteral("Driver"), QStringLiteral("Scanner driver"), QStringLiteral("The fingerprint scanner driver."), 1,
         QString(), 1},
        {QStringLiteral("Tools"), QStringLiteral("Tools"), QStringLiteral("Diagnostic tools."), 1, QString(), 1},
    };
    p.files = {
        {QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("HLVAPI.dll"),
         QByteArray(3000, 'd'), QString()},
        {QStringLiteral("Driver"), QStringLiteral("DriversDir"), QStringLiteral("scanner.inf"),
         QByteArray("[Version]\r\nSignature=\"$Windows NT$\"\r\n"), QString()},
        {QStringLiteral("Tools"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("scantest.exe"),
         QByteArray(1500, 't'), QString()},
        {QStringLiteral("Tools"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("readme.txt"),
         QByteArray("Scanner tools\r\n"), QString()},
    };
    p.shortcuts = {
        {QStringLiteral("Tools"), QStringLiteral("PRODUCTSTARTMENUFOLDER"), QStringLiteral("Scanner test"),
         QStringLiteral("scantest.exe"), QString()},
        {QStringLiteral("Tools"), QStringLiteral("DesktopFolder"), QStringLiteral("Scanner test"),
         QStringLiteral("scantest.exe"), QStringLiteral("INSTALLDESKTOPSHORTCUT=\"1\"")},
    };
    p.hasLicense = true;
    p.license = QByteArray("{\\rtf1\\ansi Licence agreement for the scanner driver.\\par}");
    p.hasUiSequence = true;
    p.uiSequence = {
        {QStringLiteral("FindRelatedProducts"), 25, QString()},
        {QStringLiteral("AppSearch"), 50, QString()},
        {QStringLiteral("LaunchConditions"), 100, QString()},
        {QStringLiteral("ValidateProductID"), 700, QString()},
        {QStringLiteral("CostInitialize"), 800, QString()},
        {QStringLiteral("FileCost"), 900, QString()},
        {QStringLiteral("CostFinalize"), 1000, QString()},
        {QStringLiteral("WelcomeDlg"), 1230, QStringLiteral("NOT Installed")},
        {QStringLiteral("MaintenanceWelcomeDlg"), 1250, QStringLiteral("Installed")},
        {QStringLiteral("ExecuteAction"), 1300, QString()},
    };
    // Matches packages with this package's own upgrade code, with productVersion as the maximum
    // version, and puts what is found into OLDERFOUND.
    p.upgrades = {{p.upgradeCode, QString(), p.productVersion, 0x100, QStringLiteral("OLDERFOUND")}};
    p.registrySearches = {
        {QStringLiteral("OLDINSTALLPATH"), 2,
         QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\[OLDERFOUND]"),
         QStringLiteral("InstallLocation"), 0},
        {QStringLiteral("OLDSTARTUPPATH"), 2, QStringLiteral("Software\\Kestrum\\Scanner"),
         QStringLiteral("StartMenuFolder"), 2},
    };
    p.registryValues = {
        {QStringLiteral("Driver"), 2, QStringLiteral("Software\\Kestrum\\Scanner"), QStringLiteral("StartMenuFolder"),
         QStringLiteral("[PRODUCTSTARTMENUFOLDER]")},
    };
    return p;
}

bool TestPackage::build(const QString &path, QString *errorOut) const
{
    QString localError;
    // Callers may pass null for the error; messages then go to a local string, so the code below
    // can always write through error.
    QString *error = errorOut ? errorOut : &localError;
    // The folder and its .idt, licence, binary and embedded cabinet files are removed when work
    // goes out of scope, on every return path.
    QTemporaryDir work;
    if (!work.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = work.path();
    QList<Table> tables;

    Table property{QStringLiteral("Property"), {QStringLiteral("Property"), QStringLiteral("Value")},
                   {QStringLiteral("s72"), QStringLiteral("l0")}, {QStringLiteral("Property")}, {}};
    // The fixed properties are inserted after the caller's, so a caller value with the same name
    // is replaced. The QMap gives rows sorted by property name.
    QMap<QString, QString> props = properties;
    props.insert(QStringLiteral("ProductCode"), productCode);
    props.insert(QStringLiteral("UpgradeCode"), upgradeCode);
    props.insert(QStringLiteral("ProductName"), productName);
    props.insert(QStringLiteral("ProductVersion"), productVersion);
    props.insert(QStringLiteral("Manufacturer"), manufacturer);
    props.insert(QStringLiteral("ProductLanguage"), QStringLiteral("1033"));
    for (auto it = props.begin(); it != props.end(); ++it)
        property.rows << QStringList{it.key(), it.value()};
    tables << property;

    // TARGETDIR is always the first row, with an empty parent, so every directory in directories
    // can hang below it.
    Table directory{QStringLiteral("Directory"),
                    {QStringLiteral("Directory"), QStringLiteral("Directory_Parent"), QStringLiteral("DefaultDir")},
                    {QStringLiteral("s72"), QStringLiteral("S72"), QStringLiteral("l255")},
                    {QStringLiteral("Directory")},
                    {{QStringLiteral("TARGETDIR"), QString(), QStringLiteral("SourceDir")}}};
    for (const Directory &d : directories)
        directory.rows << QStringList{d.key, d.parent, d.name};
    tables << directory;

    // One component per feature and folder, one per shortcut.
    Table component{QStringLiteral("Component"),
                    {QStringLiteral("Component"), QStringLiteral("ComponentId"), QStringLiteral("Directory_"),
                     QStringLiteral("Attributes"), QStringLiteral("Condition"), QStringLiteral("KeyPath")},
                    {QStringLiteral("s72"), QStringLiteral("S38"), QStringLiteral("s72"), QStringLiteral("i2"),
                     QStringLiteral("S255"), QStringLiteral("S72")},
                    {QStringLiteral("Component")},
                    {}};
    Table featureComponents{QStringLiteral("FeatureComponents"),
                            {QStringLiteral("Feature_"), QStringLiteral("Component_")},
                            {QStringLiteral("s38"), QStringLiteral("s72")},
                            {QStringLiteral("Feature_"), QStringLiteral("Component_")},
                            {}};
    Table file{QStringLiteral("File"),
               {QStringLiteral("File"), QStringLiteral("Component_"), QStringLiteral("FileName"),
                QStringLiteral("FileSize"), QStringLiteral("Version"), QStringLiteral("Language"),
                QStringLiteral("Attributes"), QStringLiteral("Sequence")},
               {QStringLiteral("s72"), QStringLiteral("s72"), QStringLiteral("l255"), QStringLiteral("i4"),
                QStringLiteral("S72"), QStringLiteral("S20"), QStringLiteral("I2"), QStringLiteral("i4")},
               {QStringLiteral("File")},
               {}};
    // madeComponents makes sure each (feature, directory) component is added only once.
    // fileKeyByName lets shortcuts name their target by file name; when two files share a name,
    // the later one wins.
    QSet<QString> madeComponents;
    QHash<QString, QString> fileKeyByName;
    QList<QPair<QString, QByteArray>> cabEntries;
    int sequence = 0;
    for (const File &f : files) {
        const QString comp = identifier(QStringLiteral("C_%1_%2").arg(f.feature, f.directory));
        // Files without a key get F<n>, where n is their 1-based place in files. The hash table
        // below rebuilds the same keys.
        const QString key = f.key.isEmpty() ? QStringLiteral("F%1").arg(sequence + 1) : f.key;
        if (!madeComponents.contains(comp)) {
            madeComponents.insert(comp);
            // The first file of a (feature, directory) pair becomes the component's KeyPath. The
            // ComponentId is seeded with productCode, so it only stays the same across builds with
            // the same product code.
            component.rows << QStringList{comp, guidFor(productCode + comp), f.directory, QStringLiteral("0"),
                                          QString(), key};
            featureComponents.rows << QStringList{f.feature, comp};
        }
        // Sequence numbers follow the order of files and start at 1, the order the entries are
        // added to the cabinet. After the loop, sequence holds the number of files, which the
        // Media row uses.
        ++sequence;
        file.rows << QStringList{key, comp, f.name, QString::number(f.data.size()), QString(), QString(),
                                 QStringLiteral("512"), QString::number(sequence)};
        fileKeyByName.insert(f.name, key);
        cabEntries << qMakePair(key, f.data);
    }
    Table shortcut{QStringLiteral("Shortcut"),
                   {QStringLiteral("Shortcut"), QStringLiteral("Directory_"), QStringLiteral("Name"),
                    QStringLiteral("Component_"), QStringLiteral("Target"), QStringLiteral("Arguments"),
                    QStringLiteral("Description"), QStringLiteral("Hotkey"), QStringLiteral("Icon_"),
                    QStringLiteral("IconIndex"), QStringLiteral("ShowCmd"), QStringLiteral("WkDir")},
                   {QStringLiteral("s72"), QStringLiteral("s72"), QStringLiteral("l128"), QStringLiteral("s72"),
                    QStringLiteral("s72"), QStringLiteral("S255"), QStringLiteral("L255"), QStringLiteral("I2"),
                    QStringLiteral("S72"), QStringLiteral("I2"), QStringLiteral("I2"), QStringLiteral("S72")},
                   {QStringLiteral("Shortcut")},
                   {}};
    // Each shortcut gets its own component SC<n>, carrying the shortcut's condition and no
    // KeyPath, so a conditional shortcut can be left out without leaving out any files.
    for (int i = 0; i < shortcuts.size(); ++i) {
        const Shortcut &s = shortcuts[i];
        const QString comp = QStringLiteral("SC%1").arg(i + 1);
        component.rows << QStringList{comp, guidFor(productCode + comp), s.directory, QStringLiteral("0"),
                                      s.condition, QString()};
        featureComponents.rows << QStringList{s.feature, comp};
        shortcut.rows << QStringList{QStringLiteral("S%1").arg(i + 1), s.directory, s.name, comp,
                                     s.target.isEmpty() ? QStringLiteral("[#%1]").arg(fileKeyByName.value(s.targetFile))
                                                        : s.target,
                                     QString(),
                                     QString(), QString(), QString(), QString(), QString(), QString()};
    }
    Table registry{QStringLiteral("Registry"),
                   {QStringLiteral("Registry"), QStringLiteral("Root"), QStringLiteral("Key"), QStringLiteral("Name"),
                    QStringLiteral("Value"), QStringLiteral("Component_")},
                   {QStringLiteral("s72"), QStringLiteral("i2"), QStringLiteral("l255"), QStringLiteral("L255"),
                    QStringLiteral("L0"), QStringLiteral("s72")},
                   {QStringLiteral("Registry")},
                   {}};
    // Each registry value gets its own component RG<n> in TARGETDIR, whose KeyPath is its Registry
    // row R<n>.
    for (int i = 0; i < registryValues.size(); ++i) {
        const RegistryValue &r = registryValues[i];
        const QString comp = QStringLiteral("RG%1").arg(i + 1);
        component.rows << QStringList{comp, guidFor(productCode + comp), QStringLiteral("TARGETDIR"),
                                      QStringLiteral("4"), QString(), QStringLiteral("R%1").arg(i + 1)};
        featureComponents.rows << QStringList{r.feature, comp};
        registry.rows << QStringList{QStringLiteral("R%1").arg(i + 1), QString::number(r.root), r.key, r.name,
                                     r.value, comp};
    }
    // Components are complete only here, after the file, shortcut and registry loops, so this is
    // the first point where they can be added.
    tables << component << featureComponents << file;
    if (fileHashes) {
        Table hash{QStringLiteral("MsiFileHash"),
                   {QStringLiteral("File_"), QStringLiteral("Options"), QStringLiteral("HashPart1"),
                    QStringLiteral("HashPart2"), QStringLiteral("HashPart3"), QStringLiteral("HashPart4")},
                   {QStringLiteral("s72"), QStringLiteral("i2"), QStringLiteral("i4"), QStringLiteral("i4"),
                    QStringLiteral("i4"), QStringLiteral("i4")},
                   {QStringLiteral("File_")},
                   {}};
        // Keys are built as in the file loop: sequence was i + 1 when file i was handled.
        for (int i = 0; i < files.size(); ++i) {
            const QByteArray md5 = QCryptographicHash::hash(files[i].data, QCryptographicHash::Md5);
            QStringList row{files[i].key.isEmpty() ? QStringLiteral("F%1").arg(i + 1) : files[i].key,
                            QStringLiteral("0")};
            for (int k = 0; k < 4; ++k)
                row << QString::number(qFromLittleEndian<qint32>(md5.constData() + 4 * k));
            hash.rows << row;
        }
        tables << hash;
    }
    if (!shortcuts.isEmpty())
        tables << shortcut;
    if (!registryValues.isEmpty())
        tables << registry;

    if (!omitFeatureTable) {
        // Left out when omitFeatureTable is set, so a test can build a package without a Feature
        // table. Every feature row names INSTALLLOCATION as its directory.
        Table feature{QStringLiteral("Feature"),
                      {QStringLiteral("Feature"), QStringLiteral("Feature_Parent"), QStringLiteral("Title"),
                       QStringLiteral("Description"), QStringLiteral("Display"), QStringLiteral("Level"),
                       QStringLiteral("Directory_"), QStringLiteral("Attributes")},
                      {QStringLiteral("s38"), QStringLiteral("S38"), QStringLiteral("L64"), QStringLiteral("L255"),
                       QStringLiteral("I2"), QStringLiteral("i2"), QStringLiteral("S72"), QStringLiteral("i2")},
                      {QStringLiteral("Feature")},
                      {}};
        for (const Feature &f : features)
            feature.rows << QStringList{f.name, f.parent, f.title, f.description, QString::number(f.display),
                                        QString::number(f.level), QStringLiteral("INSTALLLOCATION"),
                                        QStringLiteral("0")};
        tables << feature;
    }

    Table mediaTable{QStringLiteral("Media"),
                     {QStringLiteral("DiskId"), QStringLiteral("LastSequence"), QStringLiteral("DiskPrompt"),
                      QStringLiteral("Cabinet"), QStringLiteral("VolumeLabel"), QStringLiteral("Source")},
                     {QStringLiteral("i2"), QStringLiteral("i4"), QStringLiteral("L64"), QStringLiteral("S255"),
                      QStringLiteral("S32"), QStringLiteral("S72")},
                     {QStringLiteral("DiskId")},
                     {}};
    // "#cab1.cab" names the stream added to _Streams further down. With cabinetBeside, the row
    // names the external cabinet instead. A package without files gets no disk 1 row.
    if (!files.isEmpty())
        mediaTable.rows << QStringList{QStringLiteral("1"), QString::number(sequence), QString(),
                                       cabinetBeside.isEmpty() ? QStringLiteral("#cab1.cab") : cabinetBeside,
                                       QString(), QString()};
    // Spare disks have no cabinet and take the next sequence numbers: with 4 files and spareDisks
    // 2, the rows are (1,4), (2,5), (3,6).
    for (int d = 0; d < spareDisks; ++d)
        mediaTable.rows << QStringList{QString::number(d + 2), QString::number(sequence + d + 1), QString(), QString(),
                                       QString(), QString()};
    tables << mediaTable;

    // Every sequence table shares the same three columns and is keyed by action name.
    auto sequenceTable = [](const QString &name, const QList<SequenceRow> &rows) {
        Table t{name,
                {QStringLiteral("Action"), QStringLiteral("Condition"), QStringLiteral("Sequence")},
                {QStringLiteral("s72"), QStringLiteral("S255"), QStringLiteral("I2")},
                {QStringLiteral("Action")},
                {}};
        for (const SequenceRow &r : rows)
            t.rows << QStringList{r.action, r.condition, QString::number(r.sequence)};
        return t;
    };
    if (hasUiSequence)
        tables << sequenceTable(QStringLiteral("InstallUISequence"), uiSequence);
    // The execute sequence is always written. When none is given, standardExecuteSequence is used.
    tables << sequenceTable(QStringLiteral("InstallExecuteSequence"),
                            executeSequence.isEmpty() ? standardExecuteSequence() : executeSequence);

    if (!upgrades.isEmpty()) {
        Table upgrade{QStringLiteral("Upgrade"),
                      {QStringLiteral("UpgradeCode"), QStringLiteral("VersionMin"), QStringLiteral("VersionMax"),
                       QStringLiteral("Language"), QStringLiteral("Attributes"), QStringLiteral("Remove"),
                       QStringLiteral("ActionProperty")},
                      {QStringLiteral("s38"), QStringLiteral("S20"), QStringLiteral("S20"), QStringLiteral("S255"),
                       QStringLiteral("i4"), QStringLiteral("S255"), QStringLiteral("s72")},
                      {QStringLiteral("UpgradeCode"), QStringLiteral("VersionMin"), QStringLiteral("VersionMax"),
                       QStringLiteral("Language"), QStringLiteral("Attributes")},
                      {}};
        for (const Upgrade &u : upgrades)
            upgrade.rows << QStringList{u.upgradeCode, u.versionMin, u.versionMax, QString(),
                                        QString::number(u.attributes), QString(), u.actionProperty};
        tables << upgrade;
    }
    if (!customActions.isEmpty()) {
        Table ca{QStringLiteral("CustomAction"),
                 {QStringLiteral("Action"), QStringLiteral("Type"), QStringLiteral("Source"), QStringLiteral("Target")},
                 {QStringLiteral("s72"), QStringLiteral("i2"), QStringLiteral("S72"), QStringLiteral("S255")},
                 {QStringLiteral("Action")},
                 {}};
        for (const CustomAction &c : customActions)
            ca.rows << QStringList{c.action, QString::number(c.type), c.source, c.target};
        tables << ca;
    }
    if (!launchConditions.isEmpty()) {
        Table lc{QStringLiteral("LaunchCondition"),
                 {QStringLiteral("Condition"), QStringLiteral("Description")},
                 {QStringLiteral("s255"), QStringLiteral("l255")},
                 {QStringLiteral("Condition")},
                 {}};
        // Each pair is (condition, description).
        for (const auto &c : launchConditions)
            lc.rows << QStringList{c.first, c.second};
        tables << lc;
    }
    if (!registrySearches.isEmpty()) {
        Table as{QStringLiteral("AppSearch"),
                 {QStringLiteral("Property"), QStringLiteral("Signature_")},
                 {QStringLiteral("s72"), QStringLiteral("s72")},
                 {QStringLiteral("Property"), QStringLiteral("Signature_")},
                 {}};
        Table rl{QStringLiteral("RegLocator"),
                 {QStringLiteral("Signature_"), QStringLiteral("Root"), QStringLiteral("Key"), QStringLiteral("Name"),
                  QStringLiteral("Type")},
                 {QStringLiteral("s72"), QStringLiteral("i2"), QStringLiteral("s255"), QStringLiteral("S255"),
                  QStringLiteral("I2")},
                 {QStringLiteral("Signature_")},
                 {}};
        // Signature RegSearch<n> links the AppSearch row, which names the property to fill, with
        // the RegLocator row, which says where to read.
        for (int i = 0; i < registrySearches.size(); ++i) {
            const RegistrySearch &r = registrySearches[i];
            const QString sig = QStringLiteral("RegSearch%1").arg(i + 1);
            as.rows << QStringList{r.property, sig};
            rl.rows << QStringList{sig, QString::number(r.root), r.key, r.name, QString::number(r.type)};
        }
        tables << as << rl;
    }
    // The Binary table is imported empty. Its rows hold streams, so they are added later through
    // SQL.
    Table binary{QStringLiteral("Binary"),
                 {QStringLiteral("Name"), QStringLiteral("Data")},
                 {QStringLiteral("s72"), QStringLiteral("v0")},
                 {QStringLiteral("Name")},
                 {}};
    // The licence file is written before any import, so a failure here stops the build before the
    // package file is touched.
    const QString licensePath = dir + QLatin1String("/License.rtf");
    if (hasLicense) {
        QFile lic(licensePath);
        if (!lic.open(QIODevice::WriteOnly) || lic.write(license) != license.size()) {
            *error = QStringLiteral("cannot write the licence");
            return false;
        }
        lic.close();
    }
    tables << binary;

    // The columnTypes overrides, keyed "Table.Column", are applied last. They therefore reach the
    // .idt files and the package-code hash, whatever table built the column.
    for (Table &t : tables)
        for (int c = 0; c < t.columns.size(); ++c)
            t.types[c] = columnTypes.value(t.name + QLatin1Char('.') + t.columns[c], t.types[c]);
    for (const Table &t : tables)
        if (!writeIdt(dir, t, error))
            return false;
    // An embedded cabinet is written into the temporary folder. A cabinetBeside cabinet goes next
    // to the package, under that name, and stays there.
    const QString cabPath = cabinetBeside.isEmpty() ? dir + QLatin1String("/cab1.cab")
                                                    : QFileInfo(path).absolutePath() + QLatin1Char('/') + cabinetBeside;
    if (!files.isEmpty() && !writeCabinet(cabPath, cabEntries, compress, error))
        return false;

    // Any old package at this path is removed first, so the database is always created from
    // scratch.
    QFile::remove(path);
    GError *err = nullptr;
    LibmsiDatabase *db = libmsi_database_new(path.toLocal8Bit().constData(), LIBMSI_DB_FLAGS_CREATE, nullptr, &err);
    if (!db) {
        *error = QStringLiteral("database: %1").arg(takeError(err));
        return false;
    }
    bool ok = true;
    // Tables are imported in the order they were added. The first failing import stops the loop,
    // with its table named in the message.
    for (const Table &t : tables) {
        const QString idt = dir + QLatin1Char('/') + t.name + QLatin1String(".idt");
        if (!libmsi_database_import(db, idt.toLocal8Bit().constData(), &err)) {
            *error = QStringLiteral("import %1: %2").arg(t.name, takeError(err));
            ok = false;
            break;
        }
    }
    if (ok && hasLicense) { // streams go in through SQL, read from an absolute path
        // Field 1 is the row's Name, and field 2 is loaded from the licence file as the stream
        // value.
        LibmsiRecord *rec = libmsi_record_new(2);
        libmsi_record_set_string(rec, 1, "License");
        ok = libmsi_record_load_stream(rec, 2, licensePath.toLocal8Bit().constData())
            && runSql(db, "INSERT INTO `Binary` (`Name`, `Data`) VALUES (?, ?)", rec, error);
        // runSql already sets a message when it fails, so this generic one only covers a failure
        // to load the stream.
        if (!ok && error->isEmpty())
            *error = QStringLiteral("cannot add the licence");
        g_object_unref(rec);
    }
    // The loop condition stops at the first failure. Each binary goes through a file in the
    // temporary folder, because record streams are loaded from a path.
    for (int i = 0; ok && i < binaries.size(); ++i) {
        const QString binaryPath = dir + QStringLiteral("/binary%1").arg(i);
        QFile out(binaryPath);
        ok = out.open(QIODevice::WriteOnly) && out.write(binaries[i].second) == binaries[i].second.size();
        out.close();
        LibmsiRecord *rec = libmsi_record_new(2);
        libmsi_record_set_string(rec, 1, binaries[i].first.toUtf8().constData());
        // A failed file write leaves ok false, so the stream load and the insert are skipped, but
        // the record is still released.
        ok = ok && libmsi_record_load_stream(rec, 2, binaryPath.toLocal8Bit().constData())
            && runSql(db, "INSERT INTO `Binary` (`Name`, `Data`) VALUES (?, ?)", rec, error);
        if (!ok && error->isEmpty())
            *error = QStringLiteral("cannot add the Binary row %1").arg(binaries[i].first);
        g_object_unref(rec);
    }
    // The stream is named cab1.cab, matching "#cab1.cab" in the Media row. With cabinetBeside
    // nothing is embedded.
    if (ok && !files.isEmpty() && cabinetBeside.isEmpty()) {
        LibmsiRecord *rec = libmsi_record_new(2);
        libmsi_record_set_string(rec, 1, "cab1.cab");
        ok = libmsi_record_load_stream(rec, 2, cabPath.toLocal8Bit().constData())
            && runSql(db, "INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", rec, error);
        if (!ok && error->isEmpty())
            *error = QStringLiteral("cannot add the cabinet");
        g_object_unref(rec);
    }
    if (ok) {
        // The package code: the one given, or one made from what the package
        // holds, so that the same description built twice is the same build
        // (as a package file copied is), and any difference makes another.
        QString code = packageCode;
        // The hash covers each table's name, types and rows, every file's data, the licence, the
        // binaries, the compress flag and cabinetBeside, in that order. guidFor then turns the hex
        // digest into a GUID.
        if (code.isEmpty()) {
            QCryptographicHash content(QCryptographicHash::Sha256);
            for (const Table &t : std::as_const(tables)) {
                content.addData(t.name.toUtf8() + '\n' + t.types.join(QLatin1Char('\t')).toUtf8() + '\n');
                for (const QStringList &row : t.rows)
                    content.addData(row.join(QLatin1Char('\t')).toUtf8() + '\n');
            }
            for (const File &f : files)
                content.addData(f.data + '\n');
            content.addData(license + '\n');
            for (const auto &b : binaries)
                content.addData(b.first.toUtf8() + '\n' + b.second + '\n');
            content.addData(QByteArray::number(compress) + cabinetBeside.toUtf8());
            code = guidFor(QString::fromLatin1(content.result().toHex()));
        }
        // Opened for up to 10 properties. The chain stops at the first failing setter, and persist
        // only runs when every setter succeeded.
        LibmsiSummaryInfo *si = libmsi_summary_info_new(db, 10, &err);
        ok = si && libmsi_summary_info_set_string(si, LIBMSI_PROPERTY_TEMPLATE, "Intel;1033", &err)
            && libmsi_summary_info_set_string(si, LIBMSI_PROPERTY_UUID, code.toUtf8().constData(), &err)
            && libmsi_summary_info_set_string(si, LIBMSI_PROPERTY_SUBJECT, productName.toUtf8().constData(), &err)
            && libmsi_summary_info_set_int(si, LIBMSI_PROPERTY_VERSION, 200, &err)
            && libmsi_summary_info_set_int(si, LIBMSI_PROPERTY_SOURCE, 2, &err)
            && libmsi_summary_info_persist(si, &err);
        if (!ok)
            *error = QStringLiteral("summary: %1").arg(takeError(err));
        if (si)
            g_object_unref(si);
    }
    // Nothing is committed after a failure; db is released on every path after it was opened.
    if (ok && !libmsi_database_commit(db, &err)) {
        *error = QStringLiteral("commit: %1").arg(takeError(err));
        ok = false;
    }
    g_object_unref(db);
    return ok;
}

// Opens an existing package in transaction mode and runs the queries in order, without bound
// values. The first failing query stops the run, and commit is only called when every query
// succeeded.
bool TestPackage::editWithSql(const QString &path, const QStringList &queries, QString *error)
{
    QString ignored;
    QString *why = error ? error : &ignored;
    GError *err = nullptr;
    LibmsiDatabase *db = libmsi_database_new(path.toLocal8Bit().constData(), LIBMSI_DB_FLAGS_TRANSACT, nullptr, &err);
    if (!db) {
        *why = QStringLiteral("database: %1").arg(takeError(err));
        return false;
    }
    bool ok = true;
    for (const QString &query : queries)
        if (!(ok = runSql(db, query.toUtf8().constData(), nullptr, why)))
            break;
    if (ok && !libmsi_database_commit(db, &err)) {
        *why = QStringLiteral("commit: %1").arg(takeError(err));
        ok = false;
    }
    g_object_unref(db);
    return ok;
}

namespace {
// A stream name as the package's storage keeps it: characters 0x3800..0x47FF
// hold two characters of "0-9A-Za-z._", 0x4800..0x483F one, 0x4840 marks a
// table ("!").
QString DecodeStreamName(const QString &stored)
{
    // The place of a character in this 64-character table is its 6-bit code. For a two-character
    // value, the low 6 bits give the first character: 0x3800 + 1 + 2*64 gives "12", and 0x4800 +
    // 10 gives "A". Any other character is copied unchanged.
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
    QString out;
    for (const QChar ch : stored) {
        const ushort c = ch.unicode();
        if (c == 0x4840) {
            out += QLatin1Char('!');
        } else if (c >= 0x3800 && c < 0x4800) {
            out += QLatin1Char(alphabet[(c - 0x3800) & 0x3F]);
            out += QLatin1Char(alphabet[((c - 0x3800) >> 6) & 0x3F]);
        } else if (c >= 0x4800 && c < 0x4840) {
            out += QLatin1Char(alphabet[c - 0x4800]);
        } else {
            out += ch;
        }
    }
    return out;
}

// Little-endian 32-bit read. A read past either end gives 0xFFFFFFFF, which is larger than any
// table index, so chainOf and the sector walks stop on it.
quint32 Le32(const QByteArray &b, qsizetype at)
{
    if (at < 0 || at + 4 > b.size())
        return 0xFFFFFFFFu;
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
} // namespace

namespace {
// The compound file of a built package, enough to find a stream's directory
// entry and the file offsets of its bytes (regular or small sectors).
struct Storage {
    // The whole file. Every method reads offsets in it, and the editing helpers change it in
    // place, keeping its length.
    QByteArray bytes;
    qsizetype sectorSize = 512;
    QList<quint32> fat, miniFat;
    // Offsets of every 128-byte directory entry, in directory order; the place in this list is the
    // entry number used by the tree links.
    QList<qsizetype> entries; // offsets of the directory entries
    qsizetype rootEntry = -1;

    // The 512-byte header comes first, so sector n starts at 512 + n * sectorSize.
    qsizetype sectorAt(quint32 sector) const { return 512 + qsizetype(sector) * sectorSize; }

    // Follows a chain of links from start until a value falls outside the table. The size guard
    // stops a looping chain after table.size() + 1 steps.
    QList<quint32> chainOf(const QList<quint32> &table, quint32 start) const
    {
        QList<quint32> out;
        for (quint32 s = start; s < quint32(table.size()) && out.size() <= table.size(); s = table[int(s)])
            out << s;
        return out;
    }

    bool parse(QString *error)
    {
        if (bytes.size() < 512) {
            *error = QStringLiteral("not a package storage");
            return false;
        }
        // The sector shift is read at 0x1E; a value of 9 gives 512-byte sectors.
        sectorSize = qsizetype(1) << (uchar(bytes[0x1E]) | uchar(bytes[0x1F]) << 8);
        // The allocation table's sectors: up to 109 listed in the header,
        // the rest in a chain of extension sectors (a package of more than
        // about 7 MB), each ending with the next one's number.
        const quint32 fatSectors = Le32(bytes, 0x2C);
        QList<quint32> fatList;
        for (quint32 i = 0; i < fatSectors && i < 109; ++i)
            fatList << Le32(bytes, 0x4C + 4 * i);
        // The extension chain starts at 0x44. Each extension sector holds sectorSize/4 - 1
        // numbers, 127 for 512-byte sectors, and its last 4 bytes give the next sector. The walk
        // stops once all fatSectors are known, or when a sector lies past the end of the file.
        for (quint32 dif = Le32(bytes, 0x44); quint32(fatList.size()) < fatSectors && sectorAt(dif) < bytes.size();
             dif = Le32(bytes, sectorAt(dif) + sectorSize - 4))
            for (qsizetype k = 0; k < sectorSize / 4 - 1 && quint32(fatList.size()) < fatSectors; ++k)
                fatList << Le32(bytes, sectorAt(dif) + 4 * k);
        for (const quint32 sector : fatList) {
            const qsizetype at = sectorAt(sector);
            for (qsizetype k = 0; k < sectorSize / 4; ++k)
                fat.append(Le32(bytes, at + 4 * k));
        }
        // The directory chain starts at the sector read at 0x30. Each directory sector holds
        // sectorSize/128 entries, and an entry whose type byte at 66 is 5 is taken as the root.
        for (const quint32 sector : chainOf(fat, Le32(bytes, 0x30)))
            for (qsizetype entry = sectorAt(sector); entry < sectorAt(sector) + sectorSize; entry += 128) {
                if (bytes[entry + 66] == 5)
                    rootEntry = entry;
                entries << entry;
            }
        // The small-sector allocation table is stored as an ordinary chain, starting at the sector
        // read at 0x3C.
        for (const quint32 sector : chainOf(fat, Le32(bytes, 0x3C)))
            for (qsizetype k = 0; k < sectorSize / 4; ++k)
                miniFat.append(Le32(bytes, sectorAt(sector) + 4 * k));
        return true;
    }

    qsizetype find(const QString &stream) const
    {
        // The name length at 64 counts bytes, including the 2-byte terminator, so a length below 2
        // or above 64 marks an empty or unusable entry. Entries cleared by removeStream are
        // skipped this way. The first match is returned.
        for (const qsizetype entry : entries) {
            const int nameBytes = uchar(bytes[entry + 64]) | uchar(bytes[entry + 65]) << 8;
            if (nameBytes < 2 || nameBytes > 64)
                continue;
            const QString name = QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + entry),
                                                    nameBytes / 2 - 1);
            if (DecodeStreamName(name) == stream)
                return entry;
        }
        return -1;
    }

    // File offsets of each byte run of a stream, in order.
    QList<QPair<qsizetype, qsizetype>> runs(qsizetype entry) const
    {
        // The size is read at 120 and the start sector at 116. Streams of 4096 bytes or more use
        // full sectors. A 1100-byte stream with 512-byte sectors gives runs of 512, 512 and 76
        // bytes.
        QList<QPair<qsizetype, qsizetype>> out;
        const quint32 size = Le32(bytes, entry + 120);
        qsizetype left = size;
        if (size >= 4096) {
            for (const quint32 s : chainOf(fat, Le32(bytes, entry + 116))) {
                if (left <= 0)
                    break;
                out << qMakePair(sectorAt(s), qMin(left, sectorSize));
                left -= sectorSize;
            }
            return out;
        }
        // Small streams live in 64-byte sectors of the root entry's stream.
        const QList<quint32> container = chainOf(fat, Le32(bytes, rootEntry + 116));
        for (const quint32 s : chainOf(miniFat, Le32(bytes, entry + 116))) {
            if (left <= 0)
                break;
            // Small sector s lies at byte s*64 of the root's container stream. With 512-byte
            // sectors, s = 10 is at 640, which is container sector 1 at offset 128.
            const qsizetype inContainer = qsizetype(s) * 64;
            const int big = int(inContainer / sectorSize);
            if (big >= container.size())
                break;
            // The last run is cut to what is left: a 150-byte stream gives 64, 64 and 22.
            out << qMakePair(sectorAt(container[big]) + inContainer % sectorSize, qMin<qsizetype>(left, 64));
            left -= 64;
        }
        return out;
    }
};

// Reads the whole file, parses it and hands the Storage to change. The bytes are written back from
// offset 0 only when both steps succeed; otherwise the file is left as it was. The helpers keep
// the length, so no truncation is needed.
bool withStorage(const QString &path, QString *error, const std::function<bool(Storage &)> &change)
{
    QFile file(path);
    QString local;
    QString *err = error ? error : &local;
    if (!file.open(QIODevice::ReadWrite)) {
        *err = file.errorString();
        return false;
    }
    Storage storage;
    storage.bytes = file.readAll();
    if (!storage.parse(err) || !change(storage))
        return false;
    file.seek(0);
    return file.write(storage.bytes) == storage.bytes.size();
}
} // namespace

// Overwrites only the size field (bytes 120-123, little-endian) of the stream's directory entry.
// The stream's data and sectors are not touched, so the stream can be made to look shorter or
// longer than its data.
bool TestPackage::cutStream(const QString &path, const QString &stream, quint32 size, QString *error)
{
    return withStorage(path, error, [&](Storage &storage) {
        const qsizetype entry = storage.find(stream);
        if (entry < 0) {
            if (error)
                *error = QStringLiteral("no stream %1").arg(stream);
            return false;
        }
        for (int k = 0; k < 4; ++k)
            storage.bytes[entry + 120 + k] = char((size >> (8 * k)) & 0xFF);
        return true;
    });
}

// The size recorded in the directory entry, or -1 when the file cannot be opened or parsed, or has
// no such stream.
qint64 TestPackage::streamSize(const QString &path, const QString &stream)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    Storage storage;
    storage.bytes = file.readAll();
    QString error;
    if (!storage.parse(&error))
        return -1;
    const qsizetype entry = storage.find(stream);
    return entry < 0 ? -1 : qint64(Le32(storage.bytes, entry + 120));
}

// Collects the stream's bytes from its runs, passes them to edit, and puts them back run by run.
// The callback may change the bytes but not the stream's length, so each run is replaced with the
// same number of bytes.
bool TestPackage::editStream(const QString &path, const QString &stream,
                             const std::function<void(QByteArray *)> &edit, QString *error)
{
    return withStorage(path, error, [&](Storage &storage) {
        const qsizetype entry = storage.find(stream);
        if (entry < 0) {
            if (error)
                *error = QStringLiteral("no stream %1").arg(stream);
            return false;
        }
        const auto runs = storage.runs(entry);
        QByteArray data;
        for (const auto &run : runs)
            data += storage.bytes.mid(run.first, run.second);
        const qsizetype size = data.size();
        edit(&data);
        // Bytes appended by edit are dropped, and a shortened buffer is brought back to its old
        // length before writing.
        data.resize(size); // the stream keeps its length
        qsizetype at = 0;
        for (const auto &run : runs) {
            storage.bytes.replace(run.first, run.second, data.mid(at, run.second));
            at += run.second;
        }
        return true;
    });
}

// Writes the code page into the first two bytes of !_StringPool, little-endian: 1252 (0x04E4) is
// stored as 0xE4, 0x04.
bool TestPackage::setCodePage(const QString &path, int codePage, QString *error)
{
    return editStream(path, QStringLiteral("!_StringPool"), [codePage](QByteArray *d) {
        (*d)[0] = char(codePage & 0xFF);
        (*d)[1] = char((codePage >> 8) & 0xFF);
    }, error);
}

// Passes a 128-byte copy of the stream's directory entry, with its entry number, to edit. Only the
// first 128 bytes of the edited copy are written back over the entry.
bool TestPackage::editEntry(const QString &path, const QString &stream,
                            const std::function<void(QByteArray *entry, int index)> &edit, QString *error)
{
    return withStorage(path, error, [&](Storage &storage) {
        const qsizetype entry = storage.find(stream);
        if (entry < 0) {
            if (error)
                *error = QStringLiteral("no stream %1").arg(stream);
            return false;
        }
        // The entry number is its place in Storage::entries, the same number the tree links in
        // other entries use.
        QByteArray bytes = storage.bytes.mid(entry, 128);
        edit(&bytes, int(storage.entries.indexOf(entry)));
        storage.bytes.replace(entry, 128, bytes.left(128));
        return true;
    });
}

// Reads both string streams through editStream with a callback that only copies, so the file is
// rewritten with its bytes unchanged. Returns the 1-based number of the first string whose UTF-8
// bytes equal text, or -1.
int TestPackage::stringIndex(const QString &path, const QString &text)
{
    QByteArray pool, data;
    QString error;
    const auto take = [&](const QString &stream, QByteArray *out) {
        return editStream(path, stream, [out](QByteArray *d) { *out = *d; }, &error);
    };
    if (!take(QStringLiteral("!_StringPool"), &pool) || !take(QStringLiteral("!_StringData"), &data))
        return -1;
    qsizetype offset = 0;
    int index = 1;
    // After a 4-byte header, each 4-byte pool entry starts with a 16-bit length. The strings lie
    // back to back in !_StringData. With lengths 3 and 5, string 1 is data[0..3) and string 2 is
    // data[3..8).
    for (qsizetype at = 4; at + 4 <= pool.size(); at += 4, ++index) {
        const quint32 length = quint32(uchar(pool[at])) | quint32(uchar(pool[at + 1])) << 8;
        if (data.mid(offset, length) == text.toUtf8())
            return index;
        offset += length;
    }
    return -1;
}

namespace {
// Where a cell lies in a table stream of `size` bytes kept column by column.
qsizetype cellOffset(qsizetype size, const QList<int> &widths, int column, int row)
{
    // The number of rows comes from the stream size divided by the sum of the widths. Widths
    // {2,2,4} with 40 bytes give 5 rows, and column 2, row 3 lies at 2*5 + 2*5 + 3*4 = 32. Zero
    // widths give no rows, so the result is -1.
    int rowSize = 0;
    for (const int w : widths)
        rowSize += w;
    const qsizetype rows = rowSize ? size / rowSize : 0;
    if (row >= rows || column >= widths.size())
        return -1;
    qsizetype at = 0;
    for (int c = 0; c < column; ++c)
        at += widths[c] * rows;
    return at + row * widths[column];
}
} // namespace

// Reads one cell as a little-endian unsigned value of widths[column] bytes: bytes 0x34, 0x12 give
// 0x1234. A missing stream or a cell out of range gives -1. The file is rewritten unchanged on the
// way.
qint64 TestPackage::cell(const QString &path, const QString &table, const QList<int> &widths, int column, int row)
{
    qint64 value = -1;
    editStream(path, QLatin1Char('!') + table, [&](QByteArray *d) {
        const qsizetype at = cellOffset(d->size(), widths, column, row);
        if (at < 0)
            return;
        value = 0;
        for (int k = widths[column] - 1; k >= 0; --k)
            value = value << 8 | uchar((*d)[at + k]);
    });
    return value;
}

// Writes the low widths[column] bytes of value, little-endian. found tells a cell out of range
// apart from a failed open or parse, so the caller gets a message for each case.
bool TestPackage::setCell(const QString &path, const QString &table, const QList<int> &widths, int column, int row,
                          quint32 value, QString *error)
{
    bool found = false;
    const bool ok = editStream(path, QLatin1Char('!') + table, [&](QByteArray *d) {
        const qsizetype at = cellOffset(d->size(), widths, column, row);
        if (at < 0)
            return;
        found = true;
        for (int k = 0; k < widths[column]; ++k)
            (*d)[at + k] = char((value >> (8 * k)) & 0xFF);
    }, error);
    if (ok && !found && error)
        *error = QStringLiteral("the table %1 has no cell %2 in row %3").arg(table).arg(column).arg(row);
    return ok && found;
}

// Unhooks the stream's directory entry from the sibling tree and clears it. The stream's sectors
// are left allocated.
bool TestPackage::removeStream(const QString &path, const QString &stream, QString *error)
{
    return withStorage(path, error, [&](Storage &storage) {
        const qsizetype entry = storage.find(stream);
        if (entry < 0) {
            if (error)
                *error = QStringLiteral("no stream %1").arg(stream);
            return false;
        }
        const auto set = [&storage](qsizetype at, quint32 value) {
            for (int k = 0; k < 4; ++k)
                storage.bytes[at + k] = char((value >> (8 * k)) & 0xFF);
        };
        constexpr quint32 none = 0xFFFFFFFFu;
        const quint32 index = quint32(storage.entries.indexOf(entry));
        // Byte 68 holds the left sibling, 72 the right sibling and 76 the child, each as an entry
        // number, or none.
        const quint32 left = Le32(storage.bytes, entry + 68);
        const quint32 right = Le32(storage.bytes, entry + 72);
        // What takes its place in the tree: one side, or the left side with
        // the right one hung below its last right entry (the order kept).
        quint32 replacement = left == none ? right : left;
        if (left != none && right != none) {
            // Walks down the right links of the left subtree to its last entry. The right subtree
            // is attached there, so entries keep their order. With left = 3, entry 3's right = 7
            // and entry 7's right = none, entry 7 takes right.
            quint32 last = left;
            while (last < quint32(storage.entries.size()) && Le32(storage.bytes, storage.entries[last] + 72) != none)
                last = Le32(storage.bytes, storage.entries[last] + 72);
            if (last >= quint32(storage.entries.size()))
                return false;
            set(storage.entries[last] + 72, right);
        }
        // Every link in any other entry, whether parent-to-child or sibling, that pointed at the
        // removed entry now points at the replacement. If the entry had no siblings, those links
        // become none.
        for (const qsizetype e : storage.entries)
            for (const int field : {68, 72, 76})
                if (e != entry && Le32(storage.bytes, e + field) == index)
                    set(e + field, replacement);
        // The zeroed name length makes find skip this entry from now on, and the three links are
        // set to none so no walk passes through it.
        storage.bytes.replace(entry, 128, QByteArray(128, 0));
        set(entry + 68, none);
        set(entry + 72, none);
        set(entry + 76, none);
        return true;
    });
}
