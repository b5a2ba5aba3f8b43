#ifndef SETROVA_INSTALLERSESSION_H
#define SETROVA_INSTALLERSESSION_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "msi.h"

class InstallerSession;

// One row of the package's Feature table with its states and cost.
struct FeatureInfo
{
    enum State { Other = 0, Absent = 1, Local = 2 };

    QString name;
    QString title;
    QString description;
    int installedState = Other;
    int requestedState = Other;
    std::int64_t cost = 0;  // bytes, the feature's own cost in the requested state
    InstallerSession* session = nullptr;

    // The code of an installer state (INSTALLSTATE_ABSENT 1, _LOCAL 2, 0 else).
    static int StateCode(int installState);
};

// The opened package, as the rest of the installer sees it: product
// properties, features, disk space, the licence text, target folders, the
// upgrade information, and the user-interface sequence up to the execution.
// Every failing installer call throws CMsiException with its code and the
// package handle, unless the operation says otherwise. The handle is not
// owned.
class InstallerSession
{
public:
    explicit InstallerSession(MSIHANDLE handle);
    ~InstallerSession();
    InstallerSession(const InstallerSession&) = delete;
    InstallerSession& operator=(const InstallerSession&) = delete;

    // The property ProductName, read on first need.
    QString GetProductName();
    // Fills every field below.
    void LoadProductInfo();
    // Rereads the three disk-space figures.
    void UpdateDiskSpace();
    // Points INSTALLLOCATION at path (a backslash is appended for the
    // installer when missing; the field keeps path as given). False, with
    // nothing changed, when the installer refuses the folder.
    bool SetInstallLocation(const QString& path);
    bool SetStartMenuFolder(const QString& path);
    void SelectFeatureLocal(FeatureInfo* feature);
    void DeselectFeature(FeatureInfo* feature);
    // Runs the package's user-interface sequence up to ExecuteAction, leaving
    // out the dialogs (the installer's own pages), then InstallValidate.
    void RunUiSequence();
    // MsiQueryProductStateW of the package's ProductCode.
    int QueryProductState();
    void ReadOlderFound();
    void ReadSimpleInstall();
    // OLDINSTALLPATH and OLDSTARTUPPATH, when set, before an update.
    void ApplyOldPaths();
    // OLDSTARTUPPATH, when set, after maintenance.
    void ApplyOldStartMenuFolder();

    MSIHANDLE Handle() const { return handle; }

    QString productName;
    QString installLocation;
    QString startMenuFolder;
    QString productVersion;
    bool desktopShortcut = false;
    bool hasDesktopShortcut = false;
    bool hasStartMenuFolder = false;
    std::vector<std::unique_ptr<FeatureInfo>> features;
    std::int64_t spaceRequired = 0;
    std::int64_t spaceAvailable = 0;
    std::int64_t spaceRemaining = 0;
    MSIHANDLE handle = 0;
    QByteArray licenseData;  // the Binary row "License" (rich text); empty when none
    int licenseSize = 0;
    QString olderVersion;
    bool olderFound = false;
    bool simpleInstall = false;
    QString specialProductName;

private:
    QString RequiredProperty(const QString& name);
    QString OptionalProperty(const QString& name);
    std::int64_t SpaceProperty(const QString& name);
    void SetFeatureState(FeatureInfo* feature, int state);
    void LoadFeatures(MSIHANDLE database);
    void LoadLicence(MSIHANDLE database);
    MSIHANDLE ActiveDatabase();
};

#endif // SETROVA_INSTALLERSESSION_H
