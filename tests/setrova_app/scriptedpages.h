#ifndef SCRIPTEDPAGES_H
#define SCRIPTEDPAGES_H

#include <QMap>
#include <QString>
#include <QStringList>

#include "pagerunner.h"

// Answers the installer's pages from a script and records each page shown
// ("Finish outcome=2 mode=1 name=... text=..."). Installs itself for its
// lifetime.
class ScriptedPages : public PageRunner
{
public:
    ScriptedPages();
    ~ScriptedPages() override;

    int SimpleInstallWelcome(const QString& caption, const QString& productName) override;
    int LicenseAgreement(const QString& caption, const QByteArray& licence) override;
    int SetupType(const QString& caption, int* setupType) override;
    int CustomProduct(const QString& caption, InstallerSession& session, int flag) override;
    int UpdateProduct(const QString& caption, const QString& installedVersion, const QString& newVersion) override;
    int Maintenance(const QString& caption, bool hideAddRemove, bool removeOnly, int* choice) override;
    int FilesInUse(const QString& caption, const QStringList& fields) override;
    int Finish(const QString& caption, const QString& productName, int mode, int outcome,
               const QString& finalText) override;

    // Result by page name ("License", "SetupType", ...); IDOK when absent.
    QMap<QString, int> results;
    int setupType = 0;
    int maintenanceChoice = 2;
    QStringList shown;     // page names in order
    QStringList details;   // one line per page
    QStringList captions;
    QStringList filesInUseFields;
    int finishOutcome = 0;
    int finishMode = 0;
    QString finishName;
    QString finishText;

private:
    int Answer(const QString& page, const QString& caption, const QString& detail);
    PageRunner* m_previous;
};

#endif // SCRIPTEDPAGES_H
