#ifndef KESTRUM_TESTPACKAGE_H
#define KESTRUM_TESTPACKAGE_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

// A Windows Installer package described in a few lines, built into a real
// .msi file: properties, folders, features, files (one component per feature
// and folder, packed into an embedded cabinet), shortcuts, a Binary "License",
// sequences, upgrade rows, launch conditions, registry searches and writes,
// and custom actions.
struct TestPackage {
    struct Directory {
        QString key, parent, name; // name "." for the parent itself
    };
    struct Feature {
        QString name, title, description;
        int level = 1;
        QString parent;
        int display = 1;
    };
    struct File {
        QString feature, directory, name;
        QByteArray data;
        QString key; // made from the position when empty
    };
    struct Shortcut {
        QString feature, directory, name, targetFile; // targetFile: a File's name
        QString condition; // the component's condition, e.g. INSTALLDESKTOPSHORTCUT="1"
        QString target;    // the Target text as written; "[#file]" of targetFile when empty
    };
    struct SequenceRow {
        QString action;
        int sequence = 0;
        QString condition;
    };
    struct Upgrade {
        QString upgradeCode, versionMin, versionMax;
        int attributes = 0;
        QString actionProperty;
    };
    struct CustomAction {
        QString action;
        int type = 1;
        QString source, target;
    };
    struct RegistrySearch {
        QString property;
        int root = 2;
        QString key, name;
        int type = 2;
    };
    struct RegistryValue {
        QString feature;
        int root = 2;
        QString key, name, value;
    };

    QString productCode = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
    QString upgradeCode = QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
    QString productName = QStringLiteral("Kestrum Scanner Driver");
    QString productVersion = QStringLiteral("1.0.0");
    QString manufacturer = QStringLiteral("Kestrum");
    // The package code (the summary's revision number); empty: one made from
    // the package's contents, the same for the same description.
    QString packageCode;
    QMap<QString, QString> properties;
    QList<Directory> directories;
    QList<Feature> features;
    QList<File> files;
    QList<Shortcut> shortcuts;
    bool hasLicense = false;
    QByteArray license;
    bool hasUiSequence = false;
    QList<SequenceRow> uiSequence;
    QList<SequenceRow> executeSequence; // the standard one when empty
    QList<Upgrade> upgrades;
    QList<CustomAction> customActions;
    QList<QPair<QString, QString>> launchConditions; // condition, description
    QList<RegistrySearch> registrySearches;
    QList<RegistryValue> registryValues;
    bool omitFeatureTable = false;
    // Column types that differ from the usual schema, "Table.Column" -> the
    // type in the package's own notation ("s72", "i2", ...).
    QMap<QString, QString> columnTypes;
    bool compress = true;
    // An MsiFileHash row (the MD5 of its bytes) for every file.
    bool fileHashes = false;
    // More Binary rows beside the licence (name, bytes).
    QList<QPair<QString, QByteArray>> binaries;
    // When set, the cabinet is written beside the package under this name
    // (its Media row names it) instead of into the package.
    QString cabinetBeside;
    // Media rows after the cabinet's for disks no file lies on (no cabinet).
    int spareDisks = 0;

    // The usual driver package: INSTALLLOCATION in Program Files (Kestrum,
    // Scanner), PRODUCTSTARTMENUFOLDER in the Start menu, INSTALLDESKTOPSHORTCUT,
    // features "Driver" and "Tools" with a few files, a licence, the standard
    // user-interface sequence with two dialogs and an Upgrade row that fills
    // OLDERFOUND.
    static TestPackage standard();
    // The standard execute sequence.
    static QList<SequenceRow> standardExecuteSequence();
    // A file of `size` bytes of feature "Driver" in INSTALLLOCATION whose
    // bytes vary (one in every 4 KiB), so that a cabinet packs it small
    // while it unpacks into many data blocks.
    static File largeFile(const QString &name, qsizetype size);

    // Writes the package; false with a reason.
    bool build(const QString &path, QString *error = nullptr) const;

    // Edits a built package as its maker might afterwards (msibuild -q): each
    // query runs through the package library's own SQL, then the package is
    // committed.
    static bool editWithSql(const QString &path, const QStringList &queries, QString *error = nullptr);

    // Damages a built package file the way a broken copy would: the length
    // recorded for one of its streams becomes `size` (a table's stream is
    // named "!Table", e.g. "!_Columns"; others by their plain name).
    static bool cutStream(const QString &path, const QString &stream, quint32 size, QString *error = nullptr);
    // The length a stream's directory entry declares; -1 without the stream.
    static qint64 streamSize(const QString &path, const QString &stream);
    // Rewrites a stream's bytes in place: `edit` gets them and may change
    // them; the stream keeps its length and its sectors.
    static bool editStream(const QString &path, const QString &stream,
                           const std::function<void(QByteArray *)> &edit, QString *error = nullptr);
    // Rewrites the bytes of a stream's directory entry (128 bytes: the name,
    // its length at 64, the type at 66, the siblings at 68 and 72, the child
    // at 76, the start at 116, the length at 120); `edit` also gets the
    // entry's index in the directory.
    static bool editEntry(const QString &path, const QString &stream,
                          const std::function<void(QByteArray *entry, int index)> &edit, QString *error = nullptr);
    // Takes a stream out of the storage's directory tree (its entry becomes
    // unused), as a copy that lost it would: the stream is missing.
    static bool removeStream(const QString &path, const QString &stream, QString *error = nullptr);
    // Writes `codePage` into the string pool's header (its low 16 bits),
    // leaving the strings' bytes as they are.
    static bool setCodePage(const QString &path, int codePage, QString *error = nullptr);
    // The index of a text in the package's string pool; -1 without it.
    static int stringIndex(const QString &path, const QString &text);
    // A cell of a table stream whose columns are `widths` bytes wide (rows
    // are kept column by column): read it, or write it (false with a reason).
    static qint64 cell(const QString &path, const QString &table, const QList<int> &widths, int column, int row);
    static bool setCell(const QString &path, const QString &table, const QList<int> &widths, int column, int row,
                        quint32 value, QString *error = nullptr);
};

#endif
