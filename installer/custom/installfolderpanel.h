#ifndef SETROVA_INSTALLFOLDERPANEL_H
#define SETROVA_INSTALLFOLDERPANEL_H

#include <QFont>

#include "bitmapdialog.h"
#include "panelsupport.h"

class InstallerSession;
class QLabel;
class QLineEdit;

// The install folder panel (template 1008): every well-formed "X:\..." path
// typed into the edit moves the installation target at once; "Browse..."
// picks a folder of the sandbox through the folder-browser service. The
// disk-space lines show the installer's figures after each change.
class CInstallFolderPanel : public CPanelDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    CInstallFolderPanel(InstallerSession* session, QWidget* parent);

    void OnInitDialog();
    void UpdateDiskSpaceTexts();
    void OnPathChanged();
    void OnBrowse();
    bool NotEnoughSpace() const { return m_notEnoughSpace; }
    QLineEdit* PathEdit() const { return m_pathEdit; }

protected:
    void OnShowWindow(bool show) override;

private:
    QLabel* m_header;
    QFont m_headerFont;
    InstallerSession* m_session;
    QLabel* m_intro;
    QLineEdit* m_pathEdit;
    QLabel* m_spaceRequired;
    QLabel* m_spaceAvailable;
    QLabel* m_spaceRemaining;
    bool m_notEnoughSpace = false;
};

#endif // SETROVA_INSTALLFOLDERPANEL_H
