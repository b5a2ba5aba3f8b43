#ifndef WINMSI_SESSION_H
#define WINMSI_SESSION_H

#include "condition.h"
#include "database.h"
#include "folderpaths.h"
#include "formatter.h"
#include "handles.h"
#include "msiquery.h"
#include "runstate.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

typedef struct _GInputStream GInputStream;

namespace winmsi {

struct DirectoryRow {
    QString key;
    QString parent;
    QString defaultDir;
};

struct FeatureRow {
    QString name;
    QString parent;
    QString title;
    QString description;
    int display = 0;
    int level = 1;
    QString directory;
    int attributes = 0;
    int installed = INSTALLSTATE_ABSENT;
    int action = INSTALLSTATE_UNKNOWN;
    QList<int> components; // indexes into Session::components
};

struct ComponentRow {
    QString name;
    QString id;
    QString directory;
    int attributes = 0;
    QString condition;
    QString keyPath;
    bool conditionFalse = false;
    int installed = INSTALLSTATE_ABSENT;
    int action = INSTALLSTATE_UNKNOWN;
    QList<int> files; // indexes into Session::files
    qint64 units = 0; // 512-byte units of its files
};

struct FileRow {
    QString key;
    int component = -1;
    QString name; // the long name
    qint64 size = 0;
    int sequence = 0;
    int attributes = 0;
};

struct MediaRow {
    int diskId = 0;
    int lastSequence = 0;
    QString cabinet;
};

// One opened package: its properties, folders, features, costs and actions.
class Session : public HandleObject, public ConditionContext, public FormatContext {
public:
    Kind kind() const override { return Package; }

    // Opens a package inside the sandbox (SETROVA_ROOT); *code is the
    // installer's result on failure, *detail a reason for the error record.
    static std::shared_ptr<Session> open(const QString &path, unsigned *code, QString *detail);

    // Properties.
    QString property(const QString &name) const override;
    bool hasProperty(const QString &name) const { return props.contains(name) || resolvedTargets.contains(name); }
    void setProperty(const QString &name, const QString &value);

    // Condition and format lookups.
    int featureState(const QString &name, bool action) const override;
    int componentState(const QString &name, bool action) const override;
    QString fileTargetPath(const QString &fileKey) const override;
    QString componentDirectory(const QString &component) const override;
    // A refused formatting fails the action that asked for it: the first
    // reason is kept until the action ends (endAction).
    void formatRefused(const QString &why) const override;
    // The result of an action that has run: a formatting refused during it
    // turns success into failure, with the reason in an error message.
    unsigned endAction(const QString &action, unsigned result);
    mutable QString formatRefusal;

    std::shared_ptr<PackageDatabase> database() const { return db; }
    // Sends a message to the handler and the log, formatted against this session.
    int message(UINT type, const Record &record);
    int actionStart(const QString &action, const QString &description, const QString &templ = QString());

    // Folders (directories.cpp).
    unsigned targetPath(const QString &directory, QString *path);
    unsigned setTargetPath(const QString &directory, const QString &path, QString *detail);
    bool resolveDirectories(QString *detail);
    // The record of the product's folders for the sandbox's product record:
    // `earlier` with the resolved paths of the folders the product uses.
    QJsonObject directoryRecord(const QJsonObject &earlier) const;

    // Features and costs (costing.cpp).
    bool loadCostingTables(unsigned *code, QString *detail);
    bool costFinalize(QString *detail);
    void applyRequestProperties();
    void updateComponentActions();
    void updateSpaceProperties();
    unsigned getFeatureState(const QString &feature, INSTALLSTATE *installed, INSTALLSTATE *action);
    unsigned setFeatureState(const QString &feature, INSTALLSTATE state);
    unsigned featureCost(const QString &feature, MSICOSTTREE tree, INSTALLSTATE state, int *cost);
    unsigned verifyDiskSpace();
    QString primaryFolderPath();
    qint64 requiredUnits() const;

    // Actions (uiactions.cpp, execute.cpp).
    unsigned doAction(const QString &action);
    unsigned executeAction();
    // Opens a cabinet a Media row names: "#name" a stream of the package;
    // a bare file name beside the package, or else beside the setup program
    // that started the run (its folder in SETUPEXEDIR), or else in one of the
    // folders the program names in CABINETPATH (absolute, ';' between them).
    // Null with the reason; *missing when it is nowhere.
    GInputStream *openCabinet(const QString &cabinet, QString *why, bool *missing) const;
    // The layout of every cabinet the package names that can be found is
    // checked (cabinetLayoutLies); the first lie, or empty.
    QString cabinetLies() const;

    // What the sandbox knows about this product from an earlier install.
    bool productInstalled() const { return registered; }
    // A package opened on an installed product must be the one it was
    // installed from: the same package code and version, and no feature or
    // component the product's record does not know. ERROR_SUCCESS, or the
    // code that refuses it (1638 another version, 1316 another build) with
    // what differs in *differs.
    unsigned checkInstalledPackage(QString *differs);
    static QString manifestPath(const QString &productCode);
    static QJsonObject readManifest(const QString &productCode);

    QString packagePath;
    // The root is this session's from its opening to its closing: one run at
    // a time on a root.
    std::shared_ptr<RootLock> rootLock;
    std::shared_ptr<PackageDatabase> db;
    QHash<QString, QString> props;
    QJsonObject manifest;
    bool registered = false;

    QList<DirectoryRow> directoryRows;
    QHash<QString, int> directoryIndex;
    QHash<QString, QString> userTargets;     // set by MsiSetTargetPathW
    QHash<QString, QString> explicitTargets; // given as properties before the first resolution
    FolderPaths resolvedTargets; // Windows paths ending in "\"
    bool directoriesLoaded = false;
    bool directoriesResolved = false;

    QList<FeatureRow> features;
    QHash<QString, int> featureIndex;
    QList<ComponentRow> components;
    QHash<QString, int> componentIndex;
    QList<FileRow> files;
    QHash<QString, int> fileIndex;
    QList<MediaRow> media;
    bool costingLoaded = false;
    bool costFinalized = false;

    // One action of a sequence: the standard user-interface actions and the
    // custom actions; *known is false for anything else.
    unsigned runSequenceAction(const QString &action, bool *known);
    unsigned runCustomAction(const QString &action, bool *found);
    // The ActionText description and template of an action (or the engine's own).
    QString actionDescription(const QString &action, QString *templ = nullptr) const;
    void evaluateComponentConditions();
    // Standard folders and the folders above them: never removed as a product's own.
    static QSet<QString> standardFolderPaths();

private:
    bool loadDirectoryTable(QString *detail);
    QString fixedTarget(const QString &key, const QJsonObject &installedDirs) const;
    bool resolveOne(const QString &key, const QJsonObject &installedDirs);
    unsigned runUiAction(const QString &action);
    unsigned appSearch();
    unsigned launchConditions();
    unsigned findRelatedProducts();
};

} // namespace winmsi

#endif
